// The built program with a standard error that nobody reads: a small pipe, full of its
// log lines. It still answers, and a stop signal still ends it with status 0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "integration/http_client.h"
#include "integration/process.h"
#include "wait/wait_until.h"

extern char** environ;

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program with its standard error the write end of `stderr_pipe`, its standard input
// and output the null device, and PATH only `bin`.
pid_t SpawnWithStderr(int stderr_pipe, const std::vector<std::string>& arguments, const fs::path& root) {
  std::vector<std::string> texts{TAVRIN_BINARY};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("PATH=") && !text.starts_with("HOME=") && !text.starts_with("WAYLAND_DISPLAY=") &&
        !text.starts_with("XDG_RUNTIME_DIR="))
      environment.emplace_back(text);
  }
  environment.push_back("PATH=" + (root / "bin").string());
  environment.push_back("HOME=" + root.string());
  environment.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stderr_pipe, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  if (::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return child;
}

// The exit status, minus the signal number when a signal ended it; std::nullopt while it
// still runs.
std::optional<int> Reaped(pid_t child) {
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done != child) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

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
    if (child_ > 0 && !status_) {
      ::kill(child_, SIGKILL);
      int ignored;
      while (::waitpid(child_, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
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
  pid_t child_ = -1;
  std::optional<int> status_;
};

TEST_F(UnreadStandardError, HoldsUpNeitherTheRequestsNorTheStop) {
  int port = FreeLoopbackPort();
  child_ = SpawnWithStderr(pipe_[1], {"-p", std::to_string(port), "-d", (root_ / "data").string()}, root_);
  ASSERT_GT(child_, 0);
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

  ASSERT_EQ(::kill(child_, SIGTERM), 0);
  // Generous for busy machines: what counts is that it ends while the pipe stays full.
  EXPECT_TRUE(WaitUntil([&] { return (status_ = Reaped(child_)).has_value(); }, 20s));
  EXPECT_EQ(status_, std::optional<int>(0));
}

}  // namespace
}  // namespace tavrin::testing
