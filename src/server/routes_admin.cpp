// Placeholder until the Wi-Fi and screen-mode routes land.
#include "server/server.h"

namespace tavrin::server {

std::vector<Route> AdminRoutes(Server&) { return {}; }

}  // namespace tavrin::server
