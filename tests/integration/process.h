// A child process for integration tests: start the built program with arguments and an
// environment, read its standard error line by line until a pattern shows up, send it a
// signal, and wait for its exit status, every wait bounded by a time-out.
//
//   tavrin::testing::Process server({.arguments = {"-p", std::to_string(port), "-d", dir}});
//   ASSERT_TRUE(server.started()) << server.start_error();
//   ASSERT_TRUE(server.WaitForStderr("server: listening on", std::chrono::seconds(10)));
//   ... connect to the port, talk to the server ...
//   server.Signal(SIGTERM);
//   std::optional<int> status = server.Wait(std::chrono::seconds(10));  // 0
//
// Until the program has started its HTTP server a stop signal ends it at once (status
// -15); from then on it stops in order. Wait for the server's "server: listening on" line
// (or its "server: ..." error) before sending one.
//
// The child's output is read by a background thread as it comes, so a chatty child never
// blocks on a full pipe. The destructor kills (SIGKILL) and reaps a child that still runs;
// it only ever signals the one process it started, by its pid.
//
// Thread rules: one test thread uses a Process; the reader thread is internal.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wait/wait_until.h"

extern char** environ;

namespace tavrin::testing {

struct ProcessOptions {
  // The program to run; the built tavrin by default.
  std::string executable =
#ifdef TAVRIN_BINARY
      TAVRIN_BINARY;
#else
      "";
#endif
  // What the child sees as argument zero; the executable's path when empty.
  std::string argv0{};
  // The arguments after argument zero.
  std::vector<std::string> arguments{};
  // Environment changes over the test's own environment: a value sets the variable,
  // std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment{};
  // The child's working folder; the test's own when empty.
  std::string working_directory{};
  // When set, the child's standard error is this descriptor of the test's, not captured.
  int stderr_fd = -1;
};

class Process {
 public:
  explicit Process(const ProcessOptions& options) { Spawn(options); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (reader_.joinable()) {
      // A grandchild may still hold the pipes open: stop reading after a short grace.
      {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(2), [this] { return streams_open_ == 0; });
      }
      char byte = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
      reader_.join();
    }
    for (int fd : {stdout_fd_, stderr_fd_, wake_pipe_[0], wake_pipe_[1]})
      if (fd >= 0) ::close(fd);
  }

  bool started() const { return pid_ > 0; }
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  // Waits until a complete line of standard error contains `pattern`; returns that line
  // (without its line feed), or std::nullopt at the time-out or when the stream ended
  // without it. Lines already seen are searched too.
  std::optional<std::string> WaitForStderr(std::string_view pattern, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      size_t line_start = 0;
      while (true) {
        size_t end = stderr_text_.find('\n', line_start);
        if (end == std::string::npos) break;
        std::string_view line(stderr_text_.data() + line_start, end - line_start);
        if (line.find(pattern) != std::string_view::npos) return std::string(line);
        line_start = end + 1;
      }
      if (streams_open_ == 0) {
        // The last line may lack its line feed.
        std::string_view rest(stderr_text_.data() + line_start, stderr_text_.size() - line_start);
        if (!rest.empty() && rest.find(pattern) != std::string_view::npos) return std::string(rest);
        return std::nullopt;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
    }
  }

  // Whether the child has a handler of its own installed for every one of the signals, as
  // the kernel reports it ("SigCgt" of /proc/<pid>/status).
  bool Catches(std::initializer_list<int> signal_numbers) const {
    if (pid_ <= 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      for (int number : signal_numbers)
        if ((caught & (1ULL << (number - 1))) == 0) return false;
      return true;
    }
    return false;
  }

  // Sends a signal to the child, if it still runs. Returns whether it was sent.
  bool Signal(int signal_number) {
    if (pid_ <= 0 || exit_status_) return false;
    return ::kill(pid_, signal_number) == 0;
  }

  // Waits for the child to end. Returns its exit status, or minus the signal number when a
  // signal ended it; std::nullopt when it still runs at the time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        // Let the reader drain what the child wrote before it ended.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [this] { return streams_open_ == 0; });
        return exit_status_;
      }
      if (done < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Everything the child has written so far.
  std::string Stdout() const {
    std::lock_guard lock(mutex_);
    return stdout_text_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mutex_);
    return stderr_text_;
  }

 private:
  void Spawn(const ProcessOptions& options) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      start_error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      start_error_ = std::string("pipe: ") + std::strerror(errno);
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return;
    }

    std::vector<std::string> argument_texts;
    argument_texts.push_back(options.argv0.empty() ? options.executable : options.argv0);
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::string name(text.substr(0, text.find('=')));
      if (options.environment.count(name) == 0) environment_texts.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment)
      if (value) environment_texts.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd >= 0 ? options.stderr_fd : err_pipe[1], STDERR_FILENO);
    if (!options.working_directory.empty())
      posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    // The child starts with the default signal dispositions and an empty mask, whatever
    // the test process has set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = -1;
    int spawned = ::posix_spawn(&child, options.executable.c_str(), &actions, &attributes, argv.data(),
                                envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
      start_error_ = "spawn " + options.executable + ": " + std::strerror(spawned);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      return;
    }
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
    pid_ = child;
    stdout_fd_ = out_pipe[0];
    stderr_fd_ = err_pipe[0];
    streams_open_ = 2;
    reader_ = std::thread([this] { ReadOutput(); });
  }

  void ReadOutput() {
    pollfd fds[3] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    std::string* targets[2] = {&stdout_text_, &stderr_text_};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;  // the owner stops reading
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (got <= 0) {
          fds[i].fd = -1;
          --open;
          --streams_open_;
        } else {
          targets[i]->append(buffer, static_cast<size_t>(got));
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    streams_open_ = 0;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::string start_error_;
  std::optional<int> exit_status_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_text_;
  std::string stderr_text_;
  int streams_open_ = 0;
};

// The result of a child that was run to its end.
struct Finished {
  std::optional<int> status;  // std::nullopt: it did not end in time (and was killed)
  std::string out;
  std::string err;
};

// Runs the child to its end, waiting at most `timeout`.
inline Finished RunToEnd(const ProcessOptions& options,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Process process(options);
  Finished finished;
  if (!process.started()) {
    finished.err = process.start_error();
    return finished;
  }
  finished.status = process.Wait(timeout);
  finished.out = process.Stdout();
  finished.err = process.Stderr();
  return finished;
}

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice for port 0).
inline int FreeLoopbackPort() {
  int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int port = -1;
  socklen_t length = sizeof address;
  if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(socket_fd);
  return port;
}

}  // namespace tavrin::testing
