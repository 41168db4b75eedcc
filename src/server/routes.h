// Pieces of the REST handlers that are worth reaching on their own: the id rule of the
// text routes and the interface list of the network-information route.
//
// Thread rules: plain functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

namespace tavrin::server {

// A text id from a path: an optional sign, then decimal digits, within 64 bits.
std::optional<int64_t> ParseTextID(std::string_view text);

// One network interface of the network-information reply.
struct ifaceInfo {
  std::string Name;
  std::vector<std::string> IPs;  // IPv4 in dotted-decimal form, in the system's order
};

// The interfaces that are up, not loopback and have at least one IPv4 address (plain or
// IPv4-mapped), in the order the list first names them. An address listed under a label
// ("eth0:1") counts for its interface ("eth0").
std::vector<ifaceInfo> CollectInterfaces(const ifaddrs* list);

// The JSON array of the reply: [{"name":…,"ips":[…]}, …].
std::string EncodeInterfaces(const std::vector<ifaceInfo>& interfaces);

}  // namespace tavrin::server
