// The service routes: network information, restart of the appliance's services, stop.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stop_token>
#include <string_view>

#include "json/json.h"
#include "proc/run.h"
#include "server/routes.h"
#include "server/server.h"

namespace tavrin::server {

namespace {

constexpr auto kDelayAfterReply = std::chrono::milliseconds(500);

// The IPv4 address held by a socket address, plain or mapped into IPv6.
std::optional<std::string> IPv4Text(const sockaddr* address) {
  unsigned char bytes[4];
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(bytes, &v4->sin_addr.s_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const unsigned char* raw = v6->sin6_addr.s6_addr;
    for (int i = 0; i < 10; ++i) {
      if (raw[i] != 0) return std::nullopt;
    }
    if (raw[10] != 0xff || raw[11] != 0xff) return std::nullopt;
    std::memcpy(bytes, raw + 12, 4);
  } else {
    return std::nullopt;
  }
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}

// The interface an entry of the list belongs to. An IPv4 address given a label ("ip addr
// add 10.0.0.2/24 dev eth0 label eth0:1") is listed under its label, not under its
// interface. Interface names never hold a colon, and a label is the interface's name, a
// colon and a suffix (the kernel keeps it so when the interface is renamed), so a name with
// a colon belongs to the interface named before the colon when the list holds that
// interface.
std::string_view InterfaceOf(std::string_view name, const std::set<std::string_view>& devices) {
  std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return name;
  std::string_view device = name.substr(0, colon);
  return devices.contains(device) ? device : name;
}

void handleNetworkInfo(Server&, const Request&, Response& response) {
  ifaddrs* list = nullptr;
  std::vector<ifaceInfo> interfaces;
  if (::getifaddrs(&list) == 0) {
    interfaces = CollectInterfaces(list);
    ::freeifaddrs(list);
  }
  writeJSON(response, 200, EncodeInterfaces(interfaces));
}

void handleRestart(Server&, const Request&, Response& response) {
  writeStatus(response, 200, "restarting");
  response.after_flush = [](std::stop_token stopping) {
    // A stop of the server during the wait calls the restart off.
    std::mutex mutex;
    std::condition_variable_any wake;
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stopping, kDelayAfterReply, [] { return false; });
    }
    if (stopping.stop_requested()) return;
    proc::Options options;
    options.executable = "sudo";
    options.arguments = {"systemd-run", "--no-block", "sh", "-c",
                         "systemctl restart tavrin-setcap; sleep 1; systemctl restart tavrin; sleep 1; "
                         "systemctl restart tavrin-kiosk"};
    options.capture = proc::Capture::None;
    // The client has been told already; a failure here has nobody to go to.
    (void)proc::Run(options);
  };
}

void handleShutdown(Server&, const Request&, Response& response) {
  writeStatus(response, 200, "shutting_down");
  // The orderly stop follows: the requests in progress then are answered, none comes after.
  response.stop_after_flush = kDelayAfterReply;
}

}  // namespace

std::vector<ifaceInfo> CollectInterfaces(const ifaddrs* list) {
  // The list holds one entry per address; an interface keeps the place of its first entry.
  std::set<std::string_view> devices;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name != nullptr && std::strchr(entry->ifa_name, ':') == nullptr) devices.insert(entry->ifa_name);
  }
  std::vector<ifaceInfo> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    std::string_view name = InterfaceOf(entry->ifa_name, devices);
    ifaceInfo* target = nullptr;
    for (auto& existing : interfaces) {
      if (existing.Name == name) target = &existing;
    }
    if (target == nullptr) target = &interfaces.emplace_back(ifaceInfo{std::string(name), {}});
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0) continue;
    if (entry->ifa_addr == nullptr) continue;
    if (auto address = IPv4Text(entry->ifa_addr)) target->IPs.push_back(*address);
  }
  std::erase_if(interfaces, [](const ifaceInfo& interface) { return interface.IPs.empty(); });
  return interfaces;
}

std::string EncodeInterfaces(const std::vector<ifaceInfo>& interfaces) {
  json::Writer writer;
  writer.BeginArray();
  for (const auto& interface : interfaces) {
    writer.BeginObject();
    writer.Key("name").String(interface.Name);
    writer.Key("ips").BeginArray();
    for (const auto& ip : interface.IPs) writer.String(ip);
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  return writer.Take();
}

std::vector<Route> ServiceRoutes(Server& server) {
  auto bind = [&server](void (*handler)(Server&, const Request&, Response&)) {
    return [&server, handler](const Request& request, Response& response) { handler(server, request, response); };
  };
  return {
      {"GET /api/network/info", bind(handleNetworkInfo)},
      {"POST /api/restart", bind(handleRestart)},
      {"POST /api/shutdown", bind(handleShutdown), /*never_blocks=*/true},
  };
}

}  // namespace tavrin::server
