// The built program under a flood of slow requests: no more handlers run at once than the
// server's bound, the requests beyond it wait their turn, and every one gets its reply.
// Its PATH holds only a folder of ours with a fake `sudo` that stands for nmcli and blocks
// until the test lets it go.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/http_client.h"
#include "integration/process.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's bound on handlers running at once.
constexpr int kHandlerThreads = 32;

int FilesStartingWith(const fs::path& folder, const std::string& prefix) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    count += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
  }
  return count;
}

TEST(HandlerPool, AFloodOfSlowRequestsRunsWithinTheBoundAndEveryOneIsAnswered) {
  fs::path root = fs::temp_directory_path() / ("tavrin-pool-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "data");
  // Each run marks itself as running, notes how many runs it sees running (never more than
  // there are), and waits for the release (or a minute, should the test be gone).
  {
    std::ofstream sudo(root / "bin" / "sudo");
    const std::string r = root.string();
    sudo << "#!/bin/sh\n"
         << ": > '" << r << "/running-'$$\n"
         << ": > '" << r << "/started-'$$\n"
         << "set -- '" << r << "'/running-*\n"
         << "echo $# >> '" << r << "/peaks'\n"
         << "i=0; while [ ! -e '" << r << "/release' ] && [ $i -lt 1200 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
         << "/bin/rm -f '" << r << "/running-'$$\n";
  }
  fs::permissions(root / "bin" / "sudo", fs::perms::owner_all);
  int port = FreeLoopbackPort();
  ProcessOptions options;
  options.arguments = {"-p", std::to_string(port), "-d", (root / "data").string()};
  options.environment["PATH"] = (root / "bin").string();
  options.environment["HOME"] = root.string();
  options.environment["WAYLAND_DISPLAY"] = std::nullopt;
  options.environment["XDG_RUNTIME_DIR"] = (root / "run").string();
  auto server = std::make_unique<Process>(options);
  ASSERT_TRUE(server->WaitForStderr("server: listening on :" + std::to_string(port), 20s).has_value())
      << server->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return HttpConnection(port).connected(); }, 20s));

  constexpr int kRequests = kHandlerThreads + 8;
  std::vector<int> statuses(kRequests, -1);
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      HttpConnection connection(port, 60);
      connection.SendRaw("GET /api/wifi/status HTTP/1.1\r\nHost: x\r\n\r\n");
      ++sent;
      statuses[i] = connection.ReadReply().status;
    });
  }
  // Once the server has read every request and the bound's worth of handlers wait in the
  // tool, the rest wait for a worker: none of them has started its tool.
  EXPECT_TRUE(WaitUntil([&] { return FilesStartingWith(root, "started-") >= kHandlerThreads; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return sent == kRequests && DrainedConnectionsTo(port) >= kRequests; }, 30s));
  EXPECT_EQ(FilesStartingWith(root, "started-"), kHandlerThreads);

  std::ofstream(root / "release").put('x');
  for (auto& client : clients) client.join();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(statuses[i], 200) << "request " << i;
  EXPECT_EQ(FilesStartingWith(root, "started-"), kRequests);
  int peak = 0;
  std::ifstream peaks(root / "peaks");
  for (int seen; peaks >> seen;) peak = std::max(peak, seen);
  EXPECT_EQ(peak, kHandlerThreads);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s), 0) << server->Stderr();
  server.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace tavrin::testing
