// The checks that a WebSocket upgrade request must pass before the handshake is answered,
// free of the HTTP transport.
//
// Plain functions; safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::ws {

struct UpgradeRefusal {
  int status;          // 400, 403 or 405
  std::string reason;  // for the log line
};

// `headers` are the request's header lines, in order, names in any letter case.
std::optional<UpgradeRefusal> CheckUpgrade(std::string_view method,
                                           const std::vector<std::pair<std::string, std::string>>& headers);

// Whether the Origin header (when present) names the same host and port as Host, without
// regard to letter case.
bool SameOrigin(std::string_view origin, std::string_view host);

// The origin rule of the live channel and of every request that changes something: a
// request without an Origin header, or whose first Origin names the same host and port as
// its first Host header, comes from the appliance's own pages.
bool OriginAllowed(const std::vector<std::pair<std::string, std::string>>& headers);

// The bytes of an HTTP reply without the Server field lines of its header; the rest (the
// status line, the other fields, the body) as it is.
std::string WithoutServerField(std::string_view reply);

}  // namespace tavrin::ws
