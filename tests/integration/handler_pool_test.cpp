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

int FilesStartingWith(const fs::path& folder, const std::string& prefix) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    count += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
  }
  return count;
}

class HangingTools : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tavrin-hang-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "data");
    // Each run marks itself as started, then waits for the release (or a minute, should the
    // test be gone).
    std::ofstream sudo(root_ / "bin" / "sudo");
    const std::string r = root_.string();
    sudo << "#!/bin/sh\n"
         << ": > '" << r << "/started-'$$\n"
         << "i=0; while [ ! -e '" << r << "/release' ] && [ $i -lt 1200 ]; do /bin/sleep 0.05; i=$((i+1)); done\n";
    sudo.close();
    fs::permissions(root_ / "bin" / "sudo", fs::perms::owner_all);
  }

  void TearDown() override {
    Release();
    server_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void StartServer() {
    port_ = FreeLoopbackPort();
    ProcessOptions options;
    options.arguments = {"-p", std::to_string(port_), "-d", (root_ / "data").string()};
    options.environment["PATH"] = (root_ / "bin").string();
    options.environment["HOME"] = root_.string();
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    options.environment["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    server_ = std::make_unique<Process>(options);
    ASSERT_TRUE(server_->WaitForStderr("server: listening on :" + std::to_string(port_), 20s).has_value())
        << server_->Stderr();
    ASSERT_TRUE(WaitUntil([&] { return HttpConnection(port_).connected(); }, 20s));
  }

  int Started() { return FilesStartingWith(root_, "started-"); }
  void Release() { std::ofstream(root_ / "release").put('x'); }

  fs::path root_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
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

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(20s), 0) << server_->Stderr();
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
  EXPECT_EQ(server_->Wait(20s), 0) << server_->Stderr();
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
  ASSERT_TRUE(server_->Signal(SIGTERM));
  EXPECT_EQ(server_->Wait(30s), 0) << server_->Stderr();
  // The handler still hangs in its tool, yet the text library was closed.
  EXPECT_FALSE(fs::exists(root_ / "release"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "tavrin.db-wal"));
  Release();
  stuck.join();
}

}  // namespace
}  // namespace tavrin::testing
