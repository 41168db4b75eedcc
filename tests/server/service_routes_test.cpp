// The network-information rules over a made-up interface list, and the service replies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "config/config.h"
#include "proc/run.h"
#include "server/routes.h"
#include "server/server.h"

namespace tavrin::server {
namespace {

// Builds a getifaddrs-shaped list; entries stay valid for the builder's life.
class InterfaceList {
 public:
  // Appends one entry and links the previous entry's ifa_next to it. With no address, ifa_addr
  // stays null. A string that parses as neither IPv4 nor IPv6 gets an AF_UNSPEC address. The last
  // entry's ifa_next stays null from value-initialisation.
  InterfaceList& Add(const char* name, unsigned flags, const char* address = nullptr) {
    Node& node = nodes_.emplace_back();
    node.name = name;
    // ifa_name points into the node's own string, which stays put because deque elements never
    // move.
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
  // Null for an empty builder, the same as a system with no interfaces.
  const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_.front().entry; }

 private:
  // Holds storage for each address family, so ifa_addr can point at whichever one the address
  // parsed into.
  struct Node {
    std::string name;
    ifaddrs entry{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    sockaddr packet{};
  };
  // A deque, because emplace_back never relocates existing elements, so the name and address
  // pointers and the ifa_next links in earlier entries stay valid.
  std::deque<Node> nodes_;
};

// Both flags are set, as a live interface reports them; the down interface below has neither.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

TEST(NetworkInfoTest, OnlyUsableIPv4AddressesOfLiveInterfaces) {
  InterfaceList list;
  // Left out below are lo as loopback, down0 for lacking the flags, v6only for having only IPv6,
  // the unparsable entry and ::1. eth0 still comes first, even though wlan0's address is listed
  // before any of eth0's.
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
      .Add("eth0:web", kUp, "10.0.0.7")       // a labelled address of eth0
      .Add("eth0", kUp, "::1");
  std::vector<ifaceInfo> interfaces = CollectInterfaces(list.head());
  ASSERT_EQ(interfaces.size(), 2u);
  // The system's order of interfaces and of addresses.
  EXPECT_EQ(interfaces[0].Name, "eth0");
  // The mapped address is given in dotted IPv4 form, and the eth0:web address joins eth0 at its
  // place in the list, after 172.16.0.9.
  EXPECT_EQ(interfaces[0].IPs, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "172.16.0.9", "10.0.0.7"}));
  EXPECT_EQ(interfaces[1].Name, "wlan0");
  EXPECT_EQ(interfaces[1].IPs, (std::vector<std::string>{"192.168.4.1"}));
  // Compact JSON with no trailing newline; the route's reply adds one.
  EXPECT_EQ(EncodeInterfaces(interfaces),
            R"([{"name":"eth0","ips":["10.0.0.5","10.0.0.6","172.16.0.9","10.0.0.7"]},)"
            R"({"name":"wlan0","ips":["192.168.4.1"]}])");
}

TEST(NetworkInfoTest, NothingQualifyingGivesAnEmptyArray) {
  InterfaceList loopback_only;
  loopback_only.Add("lo", kUp | IFF_LOOPBACK, "127.0.0.1");
  // A loopback-only list, a null list and an empty vector each give nothing, and nothing encodes
  // as [].
  EXPECT_TRUE(CollectInterfaces(loopback_only.head()).empty());
  EXPECT_TRUE(CollectInterfaces(nullptr).empty());
  EXPECT_EQ(EncodeInterfaces({}), "[]");
}

// The reply of the network-information route in a network namespace of the test's own,
// with interfaces made by `ip`; "skip: …" when the machine allows no such namespace.
std::string NetworkInfoInANamespaceOfItsOwn(const std::vector<std::vector<std::string>>& commands) {
  // O_CLOEXEC keeps the write end out of programs the child execs, so a lingering one cannot hold
  // the pipe open and delay the parent's end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  // Only the forked child enters the new namespace, so the test process keeps the machine's
  // network.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string answer;
    // When the kernel refuses a new network namespace, the answer becomes a skip rather than a
    // failure.
    if (::unshare(CLONE_NEWNET) != 0) {
      answer = std::string("skip: unshare(CLONE_NEWNET): ") + std::strerror(errno);
    } else {
      for (const auto& command : commands) {
        // Compared by address, so this is true only for the first command, the one that creates
        // the veth pair.
        bool first = &command == &commands.front();
        proc::Options options;
        options.executable = "ip";
        options.arguments = command;
        options.capture = proc::Capture::Combined;
        options.timeout = std::chrono::seconds(30);
        proc::Outcome outcome = proc::Run(options);
        if (!outcome.ok()) {
          std::string line = "ip";
          for (const std::string& argument : command) line += " " + argument;
          // No `ip`, or a kernel without veth interfaces, leaves nothing to test with.
          bool unavailable = first || outcome.error->message.starts_with("exec:");
          // A failure after the first command that is not an exec error is reported as failed, and
          // the caller's EXPECT_EQ then shows it.
          answer = (unavailable ? "skip: " : "failed: ") + line + ": " + outcome.error->message + " " +
                   outcome.output;
          break;
        }
      }
      // The route's handler runs only when every ip command succeeded, and it gets an empty
      // request and a default Server.
      if (answer.empty()) {
        Server server;
        for (Route& route : ServiceRoutes(server)) {
          if (route.pattern != "GET /api/network/info") continue;
          Request request;
          Response response;
          route.handler(request, response);
          answer = response.body;
        }
      }
    }
    (void)!::write(report[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string answer;
  if (child < 0) answer = std::string("fork: ") + std::strerror(errno);
  char buffer[4096];
  pollfd readable{report[0], POLLIN, 0};
  // Reads until end of file, a read error, or 60 seconds without data. After a failed fork the
  // loop never runs and the fork message is returned.
  while (child > 0 && ::poll(&readable, 1, 60000) == 1) {
    ssize_t count = ::read(report[0], buffer, sizeof buffer);
    if (count <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(report[0]);
  if (child > 0) {
    ::kill(child, SIGKILL);  // only when it still hangs
    // Reaps the child, whether it had exited or was just killed, so no zombie remains.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return answer;
}

TEST(NetworkInfoTest, AnAddressWithALabelBelongsToItsInterface) {
  // v0 is brought up and v1 is not, so only v0's two addresses should be reported, the labelled
  // one included.
  std::string reply = NetworkInfoInANamespaceOfItsOwn({
      {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
      {"link", "set", "v0", "up"},
      {"addr", "add", "10.9.9.8/24", "dev", "v0"},
      {"addr", "add", "10.9.9.9/24", "dev", "v0", "label", "v0:1"},
      {"addr", "add", "10.9.7.7/24", "dev", "v1"},  // down: left out
  });
  // substr(6) drops the six-character "skip: " prefix.
  if (reply.starts_with("skip: ")) GTEST_SKIP() << "no network namespace of our own: " << reply.substr(6);
  // Unlike EncodeInterfaces, the route's body ends with a newline.
  EXPECT_EQ(reply, "[{\"name\":\"v0\",\"ips\":[\"10.9.9.8\",\"10.9.9.9\"]}]\n");
}

TEST(ServiceRoutesTest, RepliesAndTheirDeferredWork) {
  Server server;
  std::map<std::string, Handler> routes;
  // Maps each pattern to its handler so routes can be called by name; a duplicate pattern would be
  // dropped and fail the count.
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
  // The stop needs no worker: the server's own timer ends the process after the reply.
  EXPECT_FALSE(static_cast<bool>(shutdown.after_flush));
  // The server's timer ends the process 500 ms after the reply is flushed.
  EXPECT_EQ(shutdown.stop_after_flush, std::optional<std::chrono::milliseconds>(500));

  Response info;
  routes["GET /api/network/info"](request, info);
  EXPECT_EQ(info.status, 200);
  // The machine's real interfaces vary, so only the array shape and the absence of loopback are
  // checked.
  EXPECT_TRUE(info.body.starts_with("[")) << info.body;
  EXPECT_EQ(info.body.find("\"lo\""), std::string::npos);
}

TEST(ServiceRoutesTest, AStopDuringARestartsWaitCallsItOff) {
  // A fake sudo of our own, first and alone on PATH, marks each run.
  std::string folder = ::testing::TempDir() + "tavrin-restart-" + std::to_string(::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  {
    std::ofstream sudo(folder + "/sudo");
    // The script creates an empty ran file each time it runs.
    sudo << "#!/bin/sh\n: > '" << folder << "/ran'\n";
  }
  // owner_all includes execute permission, so the shell can run the script.
  std::filesystem::permissions(folder + "/sudo", std::filesystem::perms::owner_all);
  // PATH is saved, then set to the folder alone, so the restart's sudo resolves to the script.
  std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", folder.c_str(), 1);

  Server server;
  Handler restart;
  for (Route& route : ServiceRoutes(server)) {
    if (route.pattern == "POST /api/restart") restart = route.handler;
  }
  Request request;
  Response response;
  restart(request, response);
  ASSERT_TRUE(static_cast<bool>(response.after_flush));

  // The stop comes while the restart waits: it ends at once, its command not run.
  std::stop_source stopping;
  // The deferred work runs on its own thread so this thread can request the stop while it waits.
  std::thread waiting([&] { response.after_flush(stopping.get_token()); });
  stopping.request_stop();
  waiting.join();
  // There is no ran file, so the stop ended the wait before the command.
  EXPECT_FALSE(std::filesystem::exists(folder + "/ran"));

  // With no stop, the command runs after the wait.
  response.after_flush(std::stop_source().get_token());
  // The second call used a token nobody stops, so it waited in full and then ran the script.
  EXPECT_TRUE(std::filesystem::exists(folder + "/ran"));

  ::setenv("PATH", saved_path.c_str(), 1);
  std::filesystem::remove_all(folder);
}

TEST(ServerLifeTest, AStopBeforeTheServerIsBuiltKeepsItFromServing) {
  std::string folder = ::testing::TempDir() + "tavrin-server-life-" + std::to_string(::getpid());
  // The folder does not exist, yet Load still succeeds, as the ASSERT requires.
  auto loaded = config::Config::Load(folder + "/settings.json");
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::unique_ptr<config::Config> settings = std::move(loaded).value();
  // Port 0 lets the system pick a free port.
  settings->UnsafeFields().ListenAddr = "127.0.0.1:0";
  Server server;
  server.cfg = settings.get();

  // Shutdown before Start returns true, and the later Start fails at once with the closed-server
  // message instead of listening.
  EXPECT_TRUE(Shutdown(server));  // the stop signal came first
  Result<void> started = Start(server);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "http: Server closed");
}

}  // namespace
}  // namespace tavrin::server
