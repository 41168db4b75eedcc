/*
 * Splits a listen address at its last colon into host and port, strips the brackets of an IPv6
 * host, and refuses a port of only signs and digits unless it is plain digits up to 65535; names
 * pass unchecked.
 */
#include "server/listen_address.h"

namespace tavrin::server {

Result<ListenAddress> ParseListenAddress(const std::string& address) {
  std::string context = "listen tcp " + address;
  // The last colon, so "[::1]:80" splits before 80.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return MakeError(context + ": missing port in address");
  ListenAddress parsed;
  parsed.host = address.substr(0, colon);
  parsed.port = address.substr(colon + 1);
  std::string& host = parsed.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A numeric port must fit 16 bits; the resolver would silently wrap 70000 to 4464.
  const std::string& port = parsed.port;
  if (!port.empty() && port.find_first_not_of("+-0123456789") == std::string::npos) {
    bool digits = port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || port.size() > 5 || std::stoul(port) > 65535) {
      return MakeError(context + ": address " + port + ": invalid port");
    }
  }
  return parsed;
}

}  // namespace tavrin::server
