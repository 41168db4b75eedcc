// The built program on a machine short of threads: a start-up that cannot make a thread it
// needs ends with one line and status 1, or the program runs on refusing what it cannot
// serve. Never an abort, never a port that takes connections and stays mute, and the stop
// still works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "integration/http_client.h"
#include "integration/process.h"
#include "integration/short_machine.h"
#include "wait/wait_until.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// Whether the port answers a request: 200, or 503 when no worker can be had.
bool Answers(int port) {
  HttpConnection connection(port, 3);
  if (!connection.connected()) return false;
  HttpReply reply = connection.Exchange("GET", "/api/texts");
  return reply.status == 200 || reply.status == 503;
}

// A folder of the test's own, removed with it.
class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/tavrin-short-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The program on a port of its own over a data folder of its own, with no tools on its
// PATH (nothing of the machine's is ever run) and `environment` besides.
std::unique_ptr<Process> StartProgram(const Folder& folder, int port,
                                      std::map<std::string, std::optional<std::string>> environment, int stderr_fd = -1) {
  ProcessOptions options;
  options.arguments = {"-p", std::to_string(port), "-d", folder.path() + "/data"};
  environment["PATH"] = folder.path();
  environment["HOME"] = folder.path();
  options.environment = std::move(environment);
  options.stderr_fd = stderr_fd;
  return std::make_unique<Process>(options);
}

// Every thread from the n-th on cannot be made, for each n through the start-up's threads
// and the HTTP server's, up to its first workers.
TEST(ShortOfThreads, TheStartEndsWithOneLineOrTheServerRefusesWhatItCannotServe) {
  for (int from = 1; from <= 14; ++from) {
    SCOPED_TRACE("threads fail from number " + std::to_string(from));
    Folder folder;
    int port = FreeLoopbackPort();
    auto process = StartProgram(folder, port,
                                Preloading(FAILING_THREADS_LIBRARY, {{"TAVRIN_FAIL_THREADS_FROM", std::to_string(from)}}));
    ASSERT_TRUE(process->started()) << process->start_error();
    // The program serves (refusing what it has no worker for), or its start-up ended.
    std::optional<int> ended;
    ASSERT_TRUE(WaitUntil(
        [&] {
          ended = process->Wait(0ms);
          return ended.has_value() || Answers(port);
        },
        20s))
        << process->Stderr();
    if (ended) {
      // A thread the start-up needs (the hub's loops, the HTTP server's task or its network
      // threads): the one line of a start-up failure, and status 1.
      EXPECT_EQ(*ended, 1) << process->Stderr();
      const std::string log = process->Stderr();
      int lines = 0;
      for (const char* line : {" hub: Resource temporarily unavailable\n", " server: Resource temporarily unavailable\n",
                               " server: http: Resource temporarily unavailable\n"}) {
        lines += log.find(line) != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(lines, 1) << log;
      continue;
    }
    ASSERT_TRUE(process->Signal(SIGTERM));
    EXPECT_EQ(process->Wait(20s), 0) << process->Stderr();
  }
}

// Without its writer thread the log writes each line itself, and gives a line up rather
// than wait for good on a standard error that nobody reads.
TEST(ShortOfThreads, WithoutTheLogsThreadAStandardErrorThatNobodyReadsDoesNotHoldTheStop) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  Folder folder;
  int port = FreeLoopbackPort();
  // The log's thread is the program's first.
  auto process = StartProgram(
      folder, port,
      Preloading(FAILING_THREADS_LIBRARY, {{"TAVRIN_FAIL_THREADS_FROM", "1"}, {"TAVRIN_FAIL_THREADS_COUNT", "1"}}),
      ends[1]);
  ::close(ends[1]);
  ASSERT_TRUE(process->started()) << process->start_error();
  ASSERT_TRUE(WaitUntil([&] { return HttpExchange(port, "GET", "/api/texts").status == 200; }, 20s));
  // A line longer than the pipe holds fills it; nobody reads it.
  const std::string body = "{\"ssid\":\"" + std::string(16 * 1024, 'x') + "\",\"password\":\"12345678\"}";
  EXPECT_EQ(HttpExchange(port, "POST", "/api/wifi/ap", body).status, 500);
  EXPECT_EQ(HttpExchange(port, "POST", "/api/wifi/ap", body).status, 500);
  ASSERT_TRUE(process->Signal(SIGTERM));
  EXPECT_EQ(process->Wait(20s), 0);
  process.reset();
  ::close(ends[0]);
}

}  // namespace
}  // namespace tavrin::testing
