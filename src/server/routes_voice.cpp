// Placeholder until the voice and model routes land.
#include "server/server.h"

namespace tavrin::server {

std::vector<Route> VoiceRoutes(Server&) { return {}; }

}  // namespace tavrin::server
