// The process runner: posix_spawn with an argument list, no shell.
//
// Every descriptor the runner opens is close-on-exec, so programs started at the same time
// by other threads never inherit another run's pipe, and the start closes every descriptor
// above standard error in the child: a descriptor that anything in the process opened
// without the flag (a library, a socket) never reaches the program, which would otherwise
// keep it open after the server has ended (a listening port held by a tool).
#include "proc/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "posix/descriptor.h"
#include "text/text.h"

extern char** environ;

namespace tavrin::proc {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the program ended, for a grandchild that holds the
// pipe open: its output is dropped after this, and the run ends.
constexpr std::chrono::milliseconds kDrainAfterExit{200};

// Output beyond this is read and dropped, so a chatty program cannot exhaust memory.
constexpr std::size_t kMaxOutput = 16 * 1024 * 1024;

using posix::Descriptor;
using text::ErrnoText;

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// The path to execute, or an error naming only the program.
Result<std::string> LookPath(const std::string& executable) {
  if (executable.empty()) return MakeError("exec: no command");
  if (executable.find('/') != std::string::npos) return executable;
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    if (!directory.empty()) {
      std::string candidate(directory);
      candidate += '/';
      candidate += executable;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  return MakeError("exec: \"" + executable + "\": executable file not found in $PATH");
}

std::string SignalName(int number) {
  switch (number) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    case SIGQUIT: return "quit";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    default: break;
  }
  const char* name = ::strsignal(number);
  if (name == nullptr) return "signal " + std::to_string(number);
  return text::LowerFirst(name);
}

std::optional<Error> StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return MakeError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return MakeError("signal: " + SignalName(WTERMSIG(status)));
  return MakeError("exit status unknown");
}

int OpenPidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Reaps the child when it has ended; true once reaped.
bool TryReap(pid_t pid, int* status) {
  while (true) {
    pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (SIGCHLD ignored); treat as ended without a status.
    *status = 0;
    return true;
  }
}

void ReapBlocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) {
      *status = 0;
      return;
    }
  }
}

// Reads what is available; false at end of file or on an error.
bool ReadSome(int fd, std::string* output) {
  char buffer[65536];
  while (true) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      std::size_t room = kMaxOutput - std::min(kMaxOutput, output->size());
      output->append(buffer, std::min(room, static_cast<std::size_t>(count)));
      return true;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// The attributes and file actions of one start, released on every way out.
class StartPlan {
 public:
  StartPlan() = default;
  StartPlan(const StartPlan&) = delete;
  StartPlan& operator=(const StartPlan&) = delete;
  ~StartPlan() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
  }

  // Zero, or the error number of the step that failed.
  int Prepare(int input, int output, int error) {
    int number = ::posix_spawnattr_init(&attributes_);
    if (number != 0) return number;
    attributes_ready_ = true;
    // A process group of its own, so a time-out kills the program and what it started. No
    // signal blocked, and SIGPIPE at its default action: the server ignores it, and an
    // ignored signal would stay ignored across the exec.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if ((number = ::posix_spawnattr_setflags(&attributes_, flags)) != 0) return number;
    if ((number = ::posix_spawnattr_setpgroup(&attributes_, 0)) != 0) return number;
    if ((number = ::posix_spawnattr_setsigmask(&attributes_, &none)) != 0) return number;
    if ((number = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) != 0) return number;

    if ((number = ::posix_spawn_file_actions_init(&actions_)) != 0) return number;
    actions_ready_ = true;
    if ((number = ::posix_spawn_file_actions_adddup2(&actions_, input, 0)) != 0) return number;
    if ((number = ::posix_spawn_file_actions_adddup2(&actions_, output, 1)) != 0) return number;
    if ((number = ::posix_spawn_file_actions_adddup2(&actions_, error, 2)) != 0) return number;
    return CloseAboveStandardStreams();
  }

  // Starts the program; zero and its process id, or the error number of the start or of
  // the exec (the C library has then reaped the child).
  int Start(const char* path, char* const argv[], char* const envp[], pid_t* pid) {
    return ::posix_spawn(pid, path, &actions_, &attributes_, argv, envp);
  }

 private:
  // The program starts with 0, 1 and 2 alone: a descriptor that anything in the process
  // opened without close-on-exec (a library, a socket) would otherwise keep a listening
  // port or a pipe open in a tool that outlives the server.
  int CloseAboveStandardStreams() { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

  posix_spawnattr_t attributes_{};
  posix_spawn_file_actions_t actions_{};
  bool attributes_ready_ = false;
  bool actions_ready_ = false;
};

}  // namespace

Outcome Run(const Options& options) {
  Outcome outcome;

  Result<std::string> path = LookPath(options.executable);
  if (!path.ok()) {
    outcome.error = path.error();
    return outcome;
  }

  // A text with a NUL byte would reach the program cut at that byte, a different argument or
  // entry than asked for: such a run is refused, naming only the program.
  auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (std::any_of(options.arguments.begin(), options.arguments.end(), holds_nul) ||
      (options.environment && std::any_of(options.environment->begin(), options.environment->end(), holds_nul))) {
    outcome.error = MakeError("fork/exec " + *path + ": invalid argument");
    return outcome;
  }

  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(const_cast<char*>(options.executable.c_str()));
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    envp.reserve(options.environment->size() + 1);
    for (const std::string& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  char** environment = options.environment ? envp.data() : environ;

  Descriptor null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Descriptor null_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_input.valid() || !null_output.valid()) {
    outcome.error = MakeError("open /dev/null: " + ErrnoText(errno));
    return outcome;
  }

  Descriptor output_read, output_write;
  if (options.capture != Capture::None) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      outcome.error = MakeError("pipe: " + ErrnoText(errno));
      return outcome;
    }
    output_read.Reset(fds[0]);
    output_write.Reset(fds[1]);
  }

  const int stdout_target =
      (options.capture == Capture::Stdout || options.capture == Capture::Combined) ? output_write.get() : null_output.get();
  const int stderr_target =
      (options.capture == Capture::Stderr || options.capture == Capture::Combined) ? output_write.get() : null_output.get();

  // posix_spawn rather than fork: the child shares the server's memory until its exec, so
  // no page tables are copied and no fork handlers run (the C library's take the allocator's
  // locks, which held up every other thread while many programs started at once). The call
  // returns once the program runs or its exec failed.
  pid_t pid = -1;
  {
    StartPlan plan;
    int number = plan.Prepare(null_input.get(), stdout_target, stderr_target);
    if (number == 0) number = plan.Start(path->c_str(), argv.data(), environment, &pid);
    if (number != 0) {
      outcome.error = MakeError("fork/exec " + *path + ": " + ErrnoText(number));
      return outcome;
    }
  }
  output_write.Close();
  null_input.Close();
  null_output.Close();

  if (output_read.valid()) ::fcntl(output_read.get(), F_SETFL, O_NONBLOCK);
  Descriptor pid_descriptor(OpenPidDescriptor(pid));

  const bool has_deadline = options.timeout.has_value();
  const Clock::time_point deadline = has_deadline ? Clock::now() + *options.timeout : Clock::time_point::max();
  bool draining = false;
  Clock::time_point drain_until{};
  bool reaped = false;
  bool timed_out = false;
  int status = 0;

  while (true) {
    if (!reaped) reaped = TryReap(pid, &status);
    if (reaped && !draining) {
      draining = true;
      drain_until = Clock::now() + kDrainAfterExit;
    }
    if (reaped && !output_read.valid()) break;
    if (reaped && Clock::now() >= drain_until) break;

    if (!reaped && has_deadline && Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ReapBlocking(pid, &status);
      reaped = true;
      timed_out = true;
      draining = true;
      drain_until = Clock::now() + kDrainAfterExit;
      continue;
    }

    pollfd fds[2];
    nfds_t count = 0;
    int output_index = -1;
    if (output_read.valid()) {
      output_index = static_cast<int>(count);
      fds[count++] = pollfd{output_read.get(), POLLIN, 0};
    }
    if (!reaped && pid_descriptor.valid()) fds[count++] = pollfd{pid_descriptor.get(), POLLIN, 0};

    int wait_ms;
    if (reaped) {
      wait_ms = MillisecondsUntil(drain_until);
    } else if (!pid_descriptor.valid()) {
      wait_ms = 10;  // No process descriptor on this kernel: look at the child now and then.
      if (has_deadline) wait_ms = std::min(wait_ms, MillisecondsUntil(deadline));
    } else {
      wait_ms = has_deadline ? MillisecondsUntil(deadline) : -1;
    }

    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      // Never leave the loop before the child is reaped; a failing poll only slows it down.
      if (errno != EINTR) ::usleep(10000);
      continue;
    }
    if (ready > 0 && output_index >= 0 && (fds[output_index].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!ReadSome(output_read.get(), &outcome.output)) output_read.Close();
    }
  }
  // A grandchild that still holds the pipe gets nothing more read; the pipe closes here.
  output_read.Close();

  if (timed_out) {
    outcome.error = MakeError("signal: killed");
  } else {
    outcome.error = StatusError(status);
  }
  return outcome;
}

}  // namespace tavrin::proc
