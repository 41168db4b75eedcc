// The Host field of a request: a host with an optional port (RFC 9112, section 3.2).
#pragma once

#include <string_view>

namespace tavrin::server {

// Whether the value is a valid Host field: a registered name (possibly empty), an IPv4
// address or a bracketed IP literal, then an optional ":" and decimal port; no user
// information, no spaces.
bool ValidHostField(std::string_view value);

}  // namespace tavrin::server
