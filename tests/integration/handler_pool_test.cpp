// The built program while tools hang: no request waits for another request's handler, the
// stop route's timer and each restart run on their own, and a stop signal does not wait
// for stuck work beyond the stop's deadline. Its PATH holds only a folder of ours with a
// fake `sudo` (it stands for nmcli and for the restart's systemd-run) that blocks until the
// test lets it go.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/http_client.h"
#include "integration/process.h"
#include "integration/server_under_test.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int FilesStartingWith(const fs::path& folder, const std::string& prefix) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    count += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
  }
  return count;
}

// Each run of the fake `sudo` marks itself as started, then waits for the release (or for
// the test's folder to go, or a minute).
const char* const kHangingSudo =
    ": > '@ROOT@/started-'$$\n"
    "i=0; while [ -d '@ROOT@' ] && [ ! -e '@ROOT@/release' ] && [ $i -lt 1200 ]; do\n"
    "  /bin/sleep 0.05; i=$((i+1))\n"
    "done\n";

class HangingTools : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) Release();
    server_.reset();
  }

  void StartServer() {
    server_ = std::make_unique<ServerUnderTest>(
        std::string("hang-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        std::map<std::string, std::string>{{"sudo", kHangingSudo}});
    ASSERT_TRUE(server_->listening()) << server_->process().Stderr();
    root_ = server_->root();
    port_ = server_->port();
  }

  int Started() { return FilesStartingWith(root_, "started-"); }
  void Release() { std::ofstream(root_ / "release").put('x'); }
  Process& process() { return server_->process(); }

  fs::path root_;
  int port_ = 0;
  std::unique_ptr<ServerUnderTest> server_;
};

TEST_F(HangingTools, RequestsBeyondManyHungOnesAreAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr int kHung = 40;
  std::vector<int> statuses(kHung, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kHung; ++i) {
    clients.emplace_back([&, i] {
      HttpConnection connection(port_, 60);
      statuses[i] = connection.Exchange("GET", "/api/wifi/status").status;
    });
  }
  // Every one of them runs its tool at once: none waits for a worker.
  ASSERT_TRUE(WaitUntil([&] { return Started() == kHung; }, 30s)) << Started();

  // While all of them hang, the text list and the start page are answered.
  HttpReply texts = HttpExchange(port_, "GET", "/api/texts");
  EXPECT_EQ(texts.status, 200);
  EXPECT_EQ(texts.body, "[]\n");
  HttpReply page = HttpExchange(port_, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(Started(), kHung);

  Release();
  for (auto& client : clients) client.join();
  for (int i = 0; i < kHung; ++i) EXPECT_EQ(statuses[i], 200) << "request " << i;

  process().Signal(SIGTERM);
  EXPECT_EQ(process().Wait(20s), 0) << process().Stderr();
}

TEST_F(HangingTools, RestartsAndTheStopTimerDoNotWaitForEachOther) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (int i = 1; i <= 3; ++i) {
    HttpReply restart = HttpExchange(port_, "POST", "/api/restart");
    EXPECT_EQ(restart.status, 200);
    EXPECT_EQ(restart.body, "{\"status\":\"restarting\"}\n");
    // Each restart's command starts while the ones before it still hang.
    EXPECT_TRUE(WaitUntil([&] { return Started() == i; }, 20s)) << "restart " << i << ": " << Started();
  }
  HttpReply stop = HttpExchange(port_, "POST", "/api/shutdown");
  EXPECT_EQ(stop.body, "{\"status\":\"shutting_down\"}\n");
  // The process ends while the three commands still hang.
  EXPECT_EQ(process().Wait(20s), 0) << process().Stderr();
  EXPECT_FALSE(fs::exists(root_ / "release"));
}

TEST_F(HangingTools, AStopSignalLeavesAStuckHandlerAndClosesTheRest) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The text library has been written to: its log file stands beside it while it is open.
  ASSERT_EQ(HttpExchange(port_, "POST", "/api/texts", R"({"title":"a","content":"b"})").status, 201);
  ASSERT_TRUE(fs::exists(root_ / "data" / "tavrin.db-wal"));

  std::thread stuck([&] {
    HttpConnection connection(port_, 60);
    (void)connection.Exchange("GET", "/api/wifi/status");
  });
  ASSERT_TRUE(WaitUntil([&] { return Started() == 1; }, 20s));
  ASSERT_TRUE(process().Signal(SIGTERM));
  EXPECT_EQ(process().Wait(30s), 0) << process().Stderr();
  // The handler still hangs in its tool, yet the text library was closed.
  EXPECT_FALSE(fs::exists(root_ / "release"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "tavrin.db-wal"));
  Release();
  stuck.join();
}

}  // namespace
}  // namespace tavrin::testing
