// Placeholder until the access point lands.
#include "wifi/manager.h"

namespace tavrin::wifi {

Result<Status> Manager::GetStatus() { return Status{"unknown", "", ""}; }

tavrin::Status Manager::CreateAP(const std::string&, const std::string&) {
  return MakeError("create AP: not available");
}

}  // namespace tavrin::wifi
