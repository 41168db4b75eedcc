/*
 * Tests proc::Run, which starts a program described by Options and returns an Outcome. Options
 * give the executable, its arguments, an optional replacement environment, which streams to
 * capture, and an optional timeout; the Outcome holds the captured text and, on failure, an error
 * message. The tests run real programs such as sh, printf, cat and ls. They check verbatim
 * arguments, stream capture, environment replacement, PATH lookup, failure messages free of
 * argument text, and timeouts that kill the whole process group. They also check the clean
 * descriptor and signal state the child starts in. Tests that change process-wide state
 * (environment, PATH, signal mask, SIGPIPE) restore it right after the call.
 */
#include "proc/run.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/descriptor_listing.h"

namespace tavrin::proc {
namespace {

using namespace std::chrono_literals;

// The script is passed as a single argument to sh -c, so the shell interprets it while Run passes
// it through untouched. Stdout is captured unless another Capture is given.
Options Shell(std::string script, Capture capture = Capture::Stdout) {
  Options options;
  options.executable = "sh";
  options.arguments = {"-c", std::move(script)};
  options.capture = capture;
  return options;
}

TEST(Run, PassesArgumentsVerbatimWithoutAShell) {
  Options options;
  options.executable = "printf";
  // No shell is involved, so printf gets each argument unchanged: no word splitting, no $HOME
  // expansion, no split at ";", and quotes are kept. The empty argument still counts, as the final
  // "[]" shows.
  options.arguments = {"[%s]\\n", "two words", "$HOME", "a;b", "'q'", ""};
  options.capture = Capture::Stdout;
  Outcome outcome = proc::Run(options);
  ASSERT_TRUE(outcome.ok()) << outcome.error->message;
  EXPECT_EQ(outcome.output, "[two words]\n[$HOME]\n[a;b]\n['q']\n[]\n");
}

TEST(Run, RefusesATextWithANulByteInsteadOfCuttingIt) {
  // The program would see only the part before the NUL: a different argument or entry.
  using namespace std::string_literals;
  Options argument;
  argument.executable = "printf";
  // The s suffix builds a std::string that keeps the NUL and the text after it; a plain literal
  // would end at the NUL.
  argument.arguments = {"[%s]", "12345678\0secret"s};
  argument.capture = Capture::Stdout;
  Options entry = argument;
  entry.arguments = {"[%s]", "plain"};
  // Here the arguments are clean and only an environment entry holds a NUL, so the refusal must
  // come from the entry.
  entry.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "NAME=value\0secret"s};
  for (const Options& options : {argument, entry}) {
    Outcome outcome = proc::Run(options);
    ASSERT_FALSE(outcome.ok()) << outcome.output;
    EXPECT_EQ(outcome.output, "");
    // The message must not echo the text after the NUL, and it must name the reason as invalid
    // argument.
    EXPECT_EQ(outcome.error->message.find("secret"), std::string::npos) << outcome.error->message;
    EXPECT_NE(outcome.error->message.find("invalid argument"), std::string::npos) << outcome.error->message;
  }
}

TEST(Run, CapturesTheChosenStreams) {
  struct Case {
    Capture capture;
    std::string expected;
  };
  const Case cases[] = {
      {Capture::None, ""},
      {Capture::Stdout, "out1\nout2\n"},
      {Capture::Stderr, "err1\n"},
      {Capture::Combined, "out1\nerr1\nout2\n"},
  };
  for (const Case& c : cases) {
    // The script writes to stdout, then stderr, then stdout, and Combined must keep that order in
    // the captured text.
    Outcome outcome = proc::Run(Shell("echo out1; echo err1 >&2; echo out2", c.capture));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.output, c.expected) << static_cast<int>(c.capture);
  }
}

TEST(Run, StandardInputIsTheNullDevice) {
  Options options;
  options.executable = "cat";
  options.capture = Capture::Stdout;
  // The timeout only bounds the test; an empty successful output shows that cat met end of file on
  // standard input at once.
  options.timeout = 10s;
  Outcome outcome = proc::Run(options);
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.output, "");
}

TEST(Run, EnvironmentReplacesTheServersOwn) {
  ::setenv("TAVRIN_RUN_TEST_INHERITED", "yes", 1);
  // Without Options::environment, the child inherits this process's environment.
  Outcome inherited = proc::Run(Shell("printf '%s' \"$TAVRIN_RUN_TEST_INHERITED\""));
  EXPECT_EQ(inherited.output, "yes");

  Options options = Shell("printf '%s|%s' \"$TAVRIN_RUN_TEST_INHERITED\" \"$WAYLAND_DISPLAY\"");
  // With an environment given, the child sees only those entries, so the inherited variable is
  // empty and the output begins with "|".
  options.environment = std::vector<std::string>{"WAYLAND_DISPLAY=wayland-1", "PATH=/usr/bin:/bin"};
  Outcome replaced = proc::Run(options);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced.output, "|wayland-1");
}

TEST(Run, ReportsFailuresWithoutTheArguments) {
  struct Case {
    Options options;
    std::string message;
    std::string output;
  };
  Options missing;
  missing.executable = "tavrin-no-such-program";
  missing.arguments = {"secret-passphrase"};
  Options missing_path;
  missing_path.executable = "/nonexistent/tool";
  missing_path.arguments = {"secret-passphrase"};
  // A bare name missing from PATH and an absolute path that does not exist give different
  // messages. An exit status and a signal are reported as text, and output written before the
  // failure is kept.
  const Case cases[] = {
      {missing, "exec: \"tavrin-no-such-program\": executable file not found in $PATH", ""},
      {missing_path, "fork/exec /nonexistent/tool: no such file or directory", ""},
      {Shell("echo partial; exit 3 # secret-passphrase"), "exit status 3", "partial\n"},
      {Shell("kill -TERM $$ # secret-passphrase"), "signal: terminated", ""},
  };
  for (const Case& c : cases) {
    Outcome outcome = proc::Run(c.options);
    ASSERT_FALSE(outcome.ok()) << c.message;
    EXPECT_EQ(outcome.error->message, c.message);
    // The secret appears in the arguments or in the script text, and must appear in no message.
    EXPECT_EQ(outcome.error->message.find("secret-passphrase"), std::string::npos);
    EXPECT_EQ(outcome.output, c.output);
  }
}

TEST(Run, ReportsAProgramThatCannotStartAndLeavesNoChildBehind) {
  auto dir = std::filesystem::temp_directory_path() / ("tavrin-run-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string not_executable = (dir / "not-executable").string();
  const std::string not_a_program = (dir / "not-a-program").string();
  std::ofstream(not_executable) << "#!/bin/sh\necho ran\n";
  std::ofstream(not_a_program) << "\x7f\x01 neither a script nor a program\n";
  // The file is read and write only, so exec fails with permission denied.
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // This file is executable, but its content is in no format the kernel runs, which gives exec
  // format error.
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_all);
  struct Case {
    std::string executable;
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {not_executable, {}, "fork/exec " + not_executable + ": permission denied"},
      {not_a_program, {}, "fork/exec " + not_a_program + ": exec format error"},
      // One argument beyond what the kernel takes for a single string.
      {"/bin/true", {std::string(256 * 1024, 'a')}, "fork/exec /bin/true: argument list too long"},
  };
  for (const Case& c : cases) {
    Options options;
    options.executable = c.executable;
    options.arguments = c.arguments;
    // Combined capture shows that nothing from a child that never started reaches the output.
    options.capture = Capture::Combined;
    Outcome outcome = proc::Run(options);
    ASSERT_FALSE(outcome.ok()) << c.message;
    EXPECT_EQ(outcome.error->message, c.message);
    EXPECT_EQ(outcome.output, "");
    // The failed child was reaped: this process has no child left, running or ended.
    int status = 0;
    errno = 0;
    // With WNOHANG, waitpid(-1) fails with ECHILD only when there are no children at all. An
    // unreaped child would make it return 0 or a pid instead.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << c.message;
    EXPECT_EQ(errno, ECHILD) << c.message;
  }
  std::filesystem::remove_all(dir);
}

TEST(Run, LooksUpThePathOfTheServerNotOfTheChildEnvironment) {
  auto dir = std::filesystem::temp_directory_path() / ("tavrin-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream script(dir / "tavrin-fake-tool");
    script << "#!/bin/sh\necho fake \"$@\"\n";
  }
  std::filesystem::permissions(dir / "tavrin-fake-tool", std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  Options options;
  options.executable = "tavrin-fake-tool";
  options.arguments = {"-x"};
  options.environment = std::vector<std::string>{"PATH=/bin"};
  options.capture = Capture::Stdout;
  Outcome outcome = proc::Run(options);
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.output, "fake -x\n");
}

TEST(Run, KillsAtTheTimeOutKeepingEarlierOutput) {
  // The echo reaches the pipe before sleep starts, so its output must survive the kill.
  Options options = Shell("echo started; sleep 30");
  options.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = proc::Run(options);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome.ok());
  // The timeout kill is reported as a signal, with SIGKILL shown as killed.
  EXPECT_EQ(outcome.error->message, "signal: killed");
  EXPECT_EQ(outcome.output, "started\n");
  EXPECT_LT(elapsed, 20s);  // Far below the program's own 30 s: it was killed, not waited for.
}

TEST(Run, DoesNotWaitForAGrandchildHoldingThePipe) {
  // The shell ends at once; its background child keeps standard output open for 120 s,
  // unless the test ends it first (by the id the shell printed).
  for (bool with_timeout : {false, true}) {
    // $! prints the background sleep's pid on the line after "done". The sleep inherits stdout, so
    // the pipe stays open after the shell exits.
    Options options = Shell("echo done; sleep 120 & echo $!; exit 0");
    // Run must return once the shell exits, both with no timeout and with a timeout far longer
    // than the run.
    if (with_timeout) options.timeout = 600s;
    auto start = std::chrono::steady_clock::now();
    Outcome outcome = proc::Run(options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(outcome.ok());
    ASSERT_TRUE(outcome.output.starts_with("done\n")) << outcome.output;
    // Skipping the 5 characters of "done\n" leaves the pid text, and atoi stops at the newline
    // that follows it.
    pid_t grandchild = std::atoi(outcome.output.c_str() + 5);
    // The grandchild is killed here so it does not outlive the test by up to 120 s.
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    EXPECT_GT(grandchild, 0) << outcome.output;
    // Well under the 120 s sleep, which shows Run did not wait for the pipe to close.
    EXPECT_LT(elapsed, 60s);
  }
}

TEST(Run, TimeOutAlsoKillsWhatTheProgramStarted) {
  // Both the shell and its background sleep hold the pipe; the whole group is killed.
  Options options = Shell("sleep 30 & sleep 30");
  options.timeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = proc::Run(options);
  // Had only the shell been killed, the background sleep would hold the pipe for 30 s; the 20 s
  // bound catches that.
  EXPECT_EQ(outcome.error->message, "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Run, TheProgramStartsWithOnlyTheStandardStreams) {
  // Descriptors of the server's own that lack close-on-exec, as a library or an accepted
  // socket may have them: a file, a pipe and a socket, one of them at a high number.
  int file = ::open("/dev/null", O_RDONLY);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // dup2 places a copy at 200, well above the low numbers, so closing only the first few
  // descriptors would not pass.
  int high = ::dup2(file, 200);
  // None of these has close-on-exec, so only Run can keep them from reaching the child.
  ASSERT_TRUE(file >= 0 && socket_fd >= 0 && high == 200);

  for (Capture capture : {Capture::Stdout, Capture::Combined}) {
    Options options;
    options.executable = "ls";
    options.arguments = {"-l", "/proc/self/fd/"};
    options.capture = capture;
    Outcome outcome = proc::Run(options);
    ASSERT_TRUE(outcome.ok()) << outcome.output;
    std::vector<std::string> descriptors = testing::ListedDescriptors(outcome.output);
    // For both capture modes, ls must see exactly three descriptors, numbered 0, 1 and 2 in order.
    ASSERT_EQ(descriptors.size(), 3u) << outcome.output;
    for (std::size_t i = 0; i < descriptors.size(); ++i)
      EXPECT_TRUE(descriptors[i].starts_with(std::to_string(i) + " -> ")) << outcome.output;
  }
  for (int fd : {file, pipe_ends[0], pipe_ends[1], socket_fd, high}) ::close(fd);
}

TEST(Run, TheProgramStartsInAGroupOfItsOwnWithNoSignalBlockedAndSigpipeAtDefault) {
  // As in the server: SIGPIPE ignored, and this thread blocking a signal.
  struct sigaction ignore {}, previous_action {};
  ignore.sa_handler = SIG_IGN;
  // A blocked signal mask and ignored dispositions survive exec. Setting both here checks that Run
  // resets them for the child.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_action), 0);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  Options options;
  options.executable = "cat";
  options.arguments = {"/proc/self/status"};
  options.capture = Capture::Stdout;
  Outcome outcome = proc::Run(options);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous_action, nullptr);
  ASSERT_TRUE(outcome.ok()) << outcome.error->message;

  auto field = [&](const std::string& name) {
    // Each status line reads "Name:\tvalue". The leading newline keeps a name that ends another
    // name from matching. Skipping the name plus 3 characters passes the newline, colon and tab;
    // for "Pid" that is 6 characters to reach the value.
    std::size_t at = outcome.output.find("\n" + name + ":\t");
    if (at == std::string::npos) return std::string();
    at += name.size() + 3;
    return outcome.output.substr(at, outcome.output.find('\n', at) - at);
  };
  const std::string pid = field("Pid");
  ASSERT_FALSE(pid.empty()) << outcome.output;
  // An NSpgid equal to Pid means the child leads its own group. A value different from getpgrp
  // shows it has left this test's group.
  EXPECT_EQ(field("NSpgid"), pid);
  EXPECT_NE(field("NSpgid"), std::to_string(::getpgrp()));
  // SigBlk and SigIgn are hexadecimal masks in which bit n-1 stands for signal n. No signal may be
  // blocked, and the SIGPIPE bit must be clear in the ignored set.
  EXPECT_EQ(std::stoull(field("SigBlk"), nullptr, 16), 0u) << outcome.output;
  EXPECT_EQ(std::stoull(field("SigIgn"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << outcome.output;
}

TEST(Run, LargeOutputIsReadWhole) {
  Outcome outcome = proc::Run(Shell("i=0; while [ $i -lt 20000 ]; do echo 0123456789abcdef; i=$((i+1)); done"));
  ASSERT_TRUE(outcome.ok());
  // 20000 lines of 16 characters plus a newline make 340000 bytes, far more than a pipe buffers.
  // Run must therefore read while the child is still writing.
  EXPECT_EQ(outcome.output.size(), 20000u * 17u);
}

}  // namespace
}  // namespace tavrin::proc
