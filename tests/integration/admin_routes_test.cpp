// The built program with the administration routes: on a machine without the appliance's
// tools (its PATH an empty folder, so no screen or network tool and no sudo can ever run),
// and with stand-ins of our own that show what a started tool inherits.
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/descriptor_listing.h"
#include "integration/process.h"

namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 exchange on loopback, bounded by a 20 s receive time-out.
Reply Exchange(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, request.data(), request.size());
  std::string raw;
  char buffer[4096];
  for (int reads = 0; reads < 10000; ++reads) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) reply.status = std::atoi(raw.c_str() + 9);
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end != std::string::npos) reply.body = raw.substr(head_end + 4);
  return reply;
}

TEST(AdminIntegration, AdministrationRoutesWithoutTheAppliancesTools) {
  auto root = std::filesystem::temp_directory_path() / ("tavrin-admin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "empty-path");
  int port = tavrin::testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);

  tavrin::testing::Process server({.arguments = {"-p", std::to_string(port), "-d", (root / "data").string()},
                                   .environment = {{"PATH", (root / "empty-path").string()},
                                                   {"HOME", root.string()},
                                                   {"WAYLAND_DISPLAY", std::nullopt},
                                                   {"XDG_RUNTIME_DIR", std::nullopt}}});
  ASSERT_TRUE(server.started()) << server.start_error();
  ASSERT_TRUE(server.WaitForStderr("server: listening on", 20s)) << server.Stderr();

  // The listening line comes once the socket takes connections.
  Reply modes = Exchange(port, "GET", "/api/display/modes");
  EXPECT_EQ(modes.status, 200);
  boost::json::value list = boost::json::parse(modes.body);
  ASSERT_TRUE(list.is_array()) << modes.body;
  ASSERT_FALSE(list.as_array().empty());
  for (const auto& mode : list.as_array()) {
    ASSERT_TRUE(mode.is_object());
    EXPECT_TRUE(mode.as_object().contains("resolution"));
    EXPECT_EQ(mode.at("refresh"), "60");  // the kernel's files or the fixed list
    EXPECT_TRUE(mode.at("current").is_bool());
  }
  EXPECT_EQ(list.as_array()[0].at("current"), true);

  Reply status = Exchange(port, "GET", "/api/wifi/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"mode\":\"unknown\",\"ssid\":\"\",\"ip\":\"\"}\n");

  Reply ap = Exchange(port, "POST", "/api/wifi/ap", "{}");
  EXPECT_EQ(ap.status, 500);
  EXPECT_EQ(ap.body, "{\"error\":\"create AP: : exec: \\\"sudo\\\": executable file not found in $PATH\"}\n");
  EXPECT_TRUE(server.WaitForStderr("wifi: Tavrin-AP profile not found, creating new", 5s));

  ASSERT_TRUE(tavrin::testing::WaitUntil([&] { return server.Catches({SIGTERM}); }, 20s));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The descriptors in a listing besides the standard streams.
std::vector<std::string> ExtraDescriptors(const std::string& listing) {
  std::vector<std::string> extra = tavrin::testing::ListedDescriptors(listing);
  std::erase_if(extra, [](const std::string& entry) {
    return entry.starts_with("0 -> ") || entry.starts_with("1 -> ") || entry.starts_with("2 -> ");
  });
  return extra;
}

// A tool started by the server, on a request's own task or on the restart task, sees none
// of the server's descriptors: not the listening socket, not the open connections.
TEST(AdminIntegration, ToolsStartWithOnlyTheStandardStreams) {
  auto root = std::filesystem::temp_directory_path() / ("tavrin-admin-fds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "bin");
  // Each stand-in lists its own descriptors, then puts the listing in place at once.
  for (const char* tool : {"xrandr", "wlr-randr", "sudo"}) {
    std::filesystem::path listing = root / (std::string(tool) + ".fds");
    std::ofstream script(root / "bin" / tool);
    script << "#!/bin/sh\n/bin/ls -l /proc/self/fd/ >'" << listing.string() << ".part'\n/bin/mv '"
           << listing.string() << ".part' '" << listing.string() << "'\n";
    script.close();
    std::filesystem::permissions(root / "bin" / tool, std::filesystem::perms::owner_all);
  }
  int port = tavrin::testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  tavrin::testing::Process server({.arguments = {"-p", std::to_string(port), "-d", (root / "data").string()},
                                   .environment = {{"PATH", (root / "bin").string()},
                                                   {"HOME", root.string()},
                                                   {"WAYLAND_DISPLAY", std::nullopt},
                                                   {"XDG_RUNTIME_DIR", std::nullopt}}});
  ASSERT_TRUE(server.started()) << server.start_error();
  ASSERT_TRUE(server.WaitForStderr("server: listening on", 20s)) << server.Stderr();

  // A connection the server has taken and keeps open while the tools run.
  int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET /api/network/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(idle, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  timeval timeout{20, 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[4096];
  ASSERT_GT(::read(idle, buffer, sizeof buffer), 0);  // answered; the connection stays open

  EXPECT_EQ(Exchange(port, "GET", "/api/display/modes").status, 200);
  // xrandr, or wlr-randr on a machine with a Wayland socket.
  std::string screen = ReadFile(root / (std::filesystem::exists(root / "xrandr.fds") ? "xrandr.fds" : "wlr-randr.fds"));
  ASSERT_NE(screen.find(" 2 -> "), std::string::npos) << "the screen tool did not run\n" << server.Stderr();
  EXPECT_EQ(ExtraDescriptors(screen), std::vector<std::string>{}) << screen;

  EXPECT_EQ(Exchange(port, "POST", "/api/restart").status, 200);
  ASSERT_TRUE(tavrin::testing::WaitUntil([&] { return std::filesystem::exists(root / "sudo.fds"); }, 20s));
  std::string sudo = ReadFile(root / "sudo.fds");
  EXPECT_EQ(ExtraDescriptors(sudo), std::vector<std::string>{}) << sudo;

  ::close(idle);
  ASSERT_TRUE(tavrin::testing::WaitUntil([&] { return server.Catches({SIGTERM}); }, 20s));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
