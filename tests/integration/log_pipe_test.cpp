// The built program with a standard error that nobody reads: a small pipe, full of its
// log lines. It still answers, and a stop signal still ends it with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "integration/http_client.h"
#include "integration/process.h"
#include "wait/wait_until.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UnreadStandardError : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tavrin-log-pipe-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    // The access point's tool, never the real one: it fails at once.
    std::ofstream sudo(root_ / "bin" / "sudo");
    sudo << "#!/bin/sh\nexit 1\n";
    sudo.close();
    fs::permissions(root_ / "bin" / "sudo", fs::perms::owner_all);
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    page_ = static_cast<int>(::sysconf(_SC_PAGESIZE));
    (void)::fcntl(pipe_[1], F_SETPIPE_SZ, 2 * page_);
    capacity_ = ::fcntl(pipe_[1], F_GETPIPE_SZ);
    ASSERT_GE(capacity_, 2 * page_);
  }
  void TearDown() override {
    server_.reset();
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  int Unread() const {
    int bytes = 0;
    return ::ioctl(pipe_[0], FIONREAD, &bytes) == 0 ? bytes : -1;
  }

  // Whether the pipe takes no more, not even a short line: a write longer than the pipe
  // has filled every page but the first (the start-up lines and the write's first bytes),
  // and waits.
  bool Full() const { return Unread() > capacity_ - page_; }

  fs::path root_;
  int pipe_[2] = {-1, -1};
  int page_ = 0;
  int capacity_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(UnreadStandardError, HoldsUpNeitherTheRequestsNorTheStop) {
  int port = FreeLoopbackPort();
  ProcessOptions options;
  options.arguments = {"-p", std::to_string(port), "-d", (root_ / "data").string()};
  options.environment = {{"PATH", (root_ / "bin").string()},
                         {"HOME", root_.string()},
                         {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                         {"WAYLAND_DISPLAY", std::nullopt}};
  options.stderr_fd = pipe_[1];
  server_ = std::make_unique<Process>(options);
  ASSERT_TRUE(server_->started()) << server_->start_error();
  ::close(pipe_[1]);
  pipe_[1] = -1;
  // Its lines are never read: the port tells when it serves.
  ASSERT_TRUE(WaitUntil([&] { return HttpExchange(port, "GET", "/api/texts").status == 200; }, 20s));

  // The handler logs the name whole, a line longer than the pipe holds: the pipe is full.
  const std::string body = "{\"ssid\":\"" + std::string(static_cast<size_t>(capacity_) * 2, 'x') + "\",\"password\":\"12345678\"}";
  EXPECT_EQ(HttpExchange(port, "POST", "/api/wifi/ap", body).status, 500);
  ASSERT_TRUE(WaitUntil([&] { return Full(); }, 20s)) << Unread() << " of " << capacity_;
  // Later lines wait in the log, not in the handlers.
  EXPECT_EQ(HttpExchange(port, "POST", "/api/wifi/ap", body).status, 500);

  ASSERT_TRUE(server_->Signal(SIGTERM));
  // Generous for busy machines: what counts is that it ends while the pipe stays full.
  EXPECT_EQ(server_->Wait(20s), 0);
}

}  // namespace
}  // namespace tavrin::testing
