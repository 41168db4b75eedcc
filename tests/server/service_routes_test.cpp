// The network-information rules over a made-up interface list, and the service replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>

#include "server/routes.h"
#include "server/server.h"

namespace tavrin::server {
namespace {

// Builds a getifaddrs-shaped list; entries stay valid for the builder's life.
class InterfaceList {
 public:
  InterfaceList& Add(const char* name, unsigned flags, const char* address = nullptr) {
    Node& node = nodes_.emplace_back();
    node.name = name;
    node.entry.ifa_name = node.name.data();
    node.entry.ifa_flags = flags;
    if (address != nullptr) {
      if (inet_pton(AF_INET, address, &node.v4.sin_addr) == 1) {
        node.v4.sin_family = AF_INET;
        node.entry.ifa_addr = reinterpret_cast<sockaddr*>(&node.v4);
      } else if (inet_pton(AF_INET6, address, &node.v6.sin6_addr) == 1) {
        node.v6.sin6_family = AF_INET6;
        node.entry.ifa_addr = reinterpret_cast<sockaddr*>(&node.v6);
      } else {
        node.packet.sa_family = AF_UNSPEC;
        node.entry.ifa_addr = &node.packet;
      }
    }
    if (nodes_.size() > 1) nodes_[nodes_.size() - 2].entry.ifa_next = &node.entry;
    return *this;
  }
  const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_.front().entry; }

 private:
  struct Node {
    std::string name;
    ifaddrs entry{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    sockaddr packet{};
  };
  std::deque<Node> nodes_;
};

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

TEST(NetworkInfoTest, OnlyUsableIPv4AddressesOfLiveInterfaces) {
  InterfaceList list;
  list.Add("lo", kUp | IFF_LOOPBACK)
      .Add("eth0", kUp)  // the link-layer entry, no address yet
      .Add("wlan0", kUp)
      .Add("down0", 0)
      .Add("v6only", kUp)
      .Add("lo", kUp | IFF_LOOPBACK, "127.0.0.1")
      .Add("wlan0", kUp, "192.168.4.1")
      .Add("down0", 0, "10.9.9.9")
      .Add("eth0", kUp, "10.0.0.5")
      .Add("eth0", kUp, "bogus")
      .Add("eth0", kUp, "10.0.0.6")
      .Add("v6only", kUp, "fe80::1")
      .Add("eth0", kUp, "::ffff:172.16.0.9")  // IPv4-mapped counts
      .Add("eth0", kUp, "::1");
  std::vector<ifaceInfo> interfaces = CollectInterfaces(list.head());
  ASSERT_EQ(interfaces.size(), 2u);
  // The system's order of interfaces and of addresses.
  EXPECT_EQ(interfaces[0].Name, "eth0");
  EXPECT_EQ(interfaces[0].IPs, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "172.16.0.9"}));
  EXPECT_EQ(interfaces[1].Name, "wlan0");
  EXPECT_EQ(interfaces[1].IPs, (std::vector<std::string>{"192.168.4.1"}));
  EXPECT_EQ(EncodeInterfaces(interfaces),
            R"([{"name":"eth0","ips":["10.0.0.5","10.0.0.6","172.16.0.9"]},{"name":"wlan0","ips":["192.168.4.1"]}])");
}

TEST(NetworkInfoTest, NothingQualifyingGivesAnEmptyArray) {
  InterfaceList loopback_only;
  loopback_only.Add("lo", kUp | IFF_LOOPBACK, "127.0.0.1");
  EXPECT_TRUE(CollectInterfaces(loopback_only.head()).empty());
  EXPECT_TRUE(CollectInterfaces(nullptr).empty());
  EXPECT_EQ(EncodeInterfaces({}), "[]");
}

TEST(ServiceRoutesTest, RepliesAndTheirDeferredWork) {
  Server server;
  std::map<std::string, Handler> routes;
  for (Route& route : ServiceRoutes(server)) routes.emplace(route.pattern, route.handler);
  ASSERT_EQ(routes.size(), 3u);

  Request request;
  request.body = "{broken";  // never read
  Response restart;
  routes["POST /api/restart"](request, restart);
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.body, "{\"status\":\"restarting\"}\n");
  EXPECT_TRUE(static_cast<bool>(restart.after_flush));  // the command waits for the flushed reply

  Response shutdown;
  routes["POST /api/shutdown"](request, shutdown);
  EXPECT_EQ(shutdown.body, "{\"status\":\"shutting_down\"}\n");
  EXPECT_TRUE(static_cast<bool>(shutdown.after_flush));

  Response info;
  routes["GET /api/network/info"](request, info);
  EXPECT_EQ(info.status, 200);
  EXPECT_TRUE(info.body.starts_with("[")) << info.body;
  EXPECT_EQ(info.body.find("\"lo\""), std::string::npos);
}

}  // namespace
}  // namespace tavrin::server
