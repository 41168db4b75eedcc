// The listen address of the server taken apart before any socket is opened. Plain C++.
//
// Thread rules: any thread.
#pragma once

#include <string>

#include "result/result.h"

namespace tavrin::server {

struct ListenAddress {
  std::string host;  // empty for every interface; an IPv6 literal without its brackets
  std::string port;  // a number or a service name, as given
};

// Splits "host:port", "[v6]:port" or ":port". The error reads "listen tcp <address>: ..."
// for a missing port or a numeric port beyond 16 bits.
Result<ListenAddress> ParseListenAddress(const std::string& address);

}  // namespace tavrin::server
