// The appliance's Wi-Fi access point through NetworkManager: its command-line tool, always
// run through sudo, and the one connection profile "Tavrin-AP" (192.168.4.1/24, shared).
//
// Thread rules: the manager has no state; every method may be called from any thread and
// blocks it while nmcli runs. Concurrent calls are not serialised.
#pragma once

#include <string>

#include "result/result.h"

namespace tavrin::wifi {

struct Status {
  std::string Mode;  // "ap", "disconnected" or "unknown"
  std::string SSID;  // the active Wi-Fi connection's network name; empty unless "ap"
  std::string IP;    // the first address the machine reports; may be empty
};

class Manager {
 public:
  // Never fails: a failed listing gives mode "unknown".
  Result<Status> GetStatus();
  // Updates the profile (or creates it anew) and brings it up. The passphrase never
  // appears in a log line or an error text.
  Result<void> CreateAP(const std::string& ssid, const std::string& passphrase);
};

}  // namespace tavrin::wifi
