// The process runner: fork and exec with an argument list, no shell.
//
// Between fork and exec the child only calls async-signal-safe functions, so the runner is
// safe in a program with many threads. Every descriptor the runner opens is close-on-exec,
// so programs started at the same time by other threads never inherit another run's pipe,
// and the child marks every descriptor above standard error close-on-exec before it
// executes the program: a descriptor that anything in the process opened without the flag
// (a library, a socket) never reaches the program, which would otherwise keep it open after
// the server has ended (a listening port held by a tool).
#include "proc/run.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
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

// Child only, after fork: marks every descriptor above standard error close-on-exec, so the
// program starts with 0, 1 and 2 alone. Marking rather than closing keeps the exec report
// pipe usable until the exec itself. Async-signal-safe: system calls only, no allocation.
void CloseOnExecAboveStandardStreams() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels before 5.11: the open descriptors as /proc lists them, read with the raw call.
  int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    struct Entry {
      std::uint64_t inode;
      std::int64_t offset;
      unsigned short length;
      unsigned char type;
      char name[1];
    };
    alignas(8) char buffer[4096];
    bool complete = false;
    while (true) {
      long count = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
      if (count == 0) complete = true;
      if (count <= 0) break;
      for (long at = 0; at < count;) {
        const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
        int number = 0;
        bool digits = entry->name[0] != '\0';
        for (const char* c = entry->name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') digits = false;
          else number = number * 10 + (*c - '0');
        }
        if (digits && number > 2 && number != folder) ::fcntl(number, F_SETFD, FD_CLOEXEC);
        at += entry->length;
      }
    }
    ::close(folder);
    if (complete) return;
  }
  // No /proc: every number below the limit.
  rlimit limit{};
  rlim_t end = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) end = limit.rlim_cur;
  for (rlim_t number = 3; number < end; ++number) ::fcntl(static_cast<int>(number), F_SETFD, FD_CLOEXEC);
}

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

  // Everything the child needs is built before fork: it may not allocate afterwards.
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
  // The child writes its exec failure here; the pipe closes by itself on a successful exec.
  Descriptor report_read, report_write;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      outcome.error = MakeError("pipe: " + ErrnoText(errno));
      return outcome;
    }
    report_read.Reset(fds[0]);
    report_write.Reset(fds[1]);
  }

  const int stdout_target =
      (options.capture == Capture::Stdout || options.capture == Capture::Combined) ? output_write.get() : null_output.get();
  const int stderr_target =
      (options.capture == Capture::Stderr || options.capture == Capture::Combined) ? output_write.get() : null_output.get();
  const char* exec_path = path->c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    outcome.error = MakeError("fork/exec " + options.executable + ": " + ErrnoText(errno));
    return outcome;
  }
  if (pid == 0) {
    // Child: its own process group, so a time-out kills the program and what it started.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(null_input.get(), 0) < 0 || ::dup2(stdout_target, 1) < 0 || ::dup2(stderr_target, 2) < 0) {
      int number = errno;
      (void)!::write(report_write.get(), &number, sizeof number);
      ::_exit(127);
    }
    CloseOnExecAboveStandardStreams();
    ::execve(exec_path, argv.data(), environment);
    int number = errno;
    (void)!::write(report_write.get(), &number, sizeof number);
    ::_exit(127);
  }

  // Parent.
  ::setpgid(pid, pid);  // Also from here, so the group exists before any kill below.
  output_write.Close();
  report_write.Close();
  null_input.Close();
  null_output.Close();

  int exec_errno = 0;
  {
    ssize_t count;
    do {
      count = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
    } while (count < 0 && errno == EINTR);
    if (count != static_cast<ssize_t>(sizeof exec_errno)) exec_errno = 0;
  }
  report_read.Close();
  if (exec_errno != 0) {
    int status = 0;
    ReapBlocking(pid, &status);
    outcome.error = MakeError("fork/exec " + *path + ": " + ErrnoText(exec_errno));
    return outcome;
  }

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
