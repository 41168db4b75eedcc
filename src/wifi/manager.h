// The appliance's Wi-Fi access point through NetworkManager.
//
// Thread rules: the manager has no state; every method may be called from any thread and
// blocks it while nmcli runs.
#pragma once

#include <string>

#include "result/result.h"

namespace tavrin::wifi {

struct Status {
  std::string Mode;
  std::string SSID;
  std::string IP;
};

class Manager {
 public:
  // Never fails.
  Result<Status> GetStatus();
  tavrin::Status CreateAP(const std::string& ssid, const std::string& passphrase);
};

}  // namespace tavrin::wifi
