// The built program on a machine without the appliance's tools: its PATH is an empty
// folder, so no screen or network tool (and no sudo) can ever run.
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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

  // The listening line comes just before the socket is bound: retry the first request.
  Reply modes;
  for (int attempt = 0; attempt < 200 && modes.status == 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    modes = Exchange(port, "GET", "/api/display/modes");
  }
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

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(10s), 0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
