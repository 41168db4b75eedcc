// The built program on a machine short of threads or memory: a start-up that cannot make
// a thread ends with one line and status 1, or runs on refusing what it cannot serve; a
// moment without memory closes the connections that arrive meanwhile (or answers them once
// memory is back), a live client is closed or served again, and the program serves again
// afterwards. Never an abort, never a port that takes connections and stays
// mute, and the stop still works.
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
#include <vector>

#include "integration/http_client.h"
#include "integration/process.h"
#include "integration/server_under_test.h"
#include "integration/short_machine.h"
#include "integration/ws_client.h"
#include "wait/wait_until.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// Whether the port answers a request (200, or 503 when no worker can be had) or refuses the
// connection; false while it takes connections and answers nothing.
bool AnswersOrRefuses(int port) {
  HttpConnection connection(port, 3);
  if (!connection.connected()) return true;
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
// and the first ones of the HTTP server.
TEST(ShortOfThreads, TheStartEndsWithOneLineOrTheServerRefusesWhatItCannotServe) {
  for (int from = 1; from <= 12; ++from) {
    SCOPED_TRACE("threads fail from number " + std::to_string(from));
    Folder folder;
    int port = FreeLoopbackPort();
    auto process = StartProgram(folder, port,
                                Preloading(FAILING_THREADS_LIBRARY, {{"TAVRIN_FAIL_THREADS_FROM", std::to_string(from)}}));
    ASSERT_TRUE(process->started()) << process->start_error();
    // The HTTP server's task has begun (or could not be started), or the start-up ended.
    if (!process->WaitForStderr("server: ", 20s)) {
      // A thread the start-up needs: the one line of a start-up failure, and status 1.
      EXPECT_EQ(process->Wait(20s), 1) << process->Stderr();
      EXPECT_NE(process->Stderr().find(" hub: Resource temporarily unavailable\n"), std::string::npos)
          << process->Stderr();
      continue;
    }
    EXPECT_TRUE(WaitUntil([&] { return AnswersOrRefuses(port); }, 20s)) << process->Stderr();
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

// Every allocation of the program's threads but its main one fails for a moment, while
// connections arrive and live clients move the text: those of 256 bytes or more (what a connection's buffers and replies
// need), or every one, down to the network library's own small records, some of which are
// made inside destructors, where a failure would end the process.
class ShortOfMemory : public ::testing::TestWithParam<const char*> {
 protected:
  // The program, serving, with its allocations failing as the parameter says from SIGUSR1
  // until SIGUSR2.
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's run-time keeps the allocation functions for itself";
    server_ = std::make_unique<ServerUnderTest>(
        "memory", std::map<std::string, std::string>{},
        Preloading(FAILING_ALLOCATIONS_LIBRARY, {{"TAVRIN_FAIL_ALLOCATIONS_FROM", GetParam()}}));
    ASSERT_TRUE(server_->listening()) << server_->process().Stderr();
    ASSERT_EQ(server_->Send("GET", "/api/texts").status, 200);
  }

  std::unique_ptr<ServerUnderTest> server_;
};

INSTANTIATE_TEST_SUITE_P(Allocations, ShortOfMemory, ::testing::Values("256", "0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "0" ? "Every" : "FromBytes" + std::string(info.param);
                         });

TEST_P(ShortOfMemory, ConnectionsThatArriveMeanwhileAreClosedAndTheServerServesAgainAfter) {
  ServerUnderTest& server = *server_;
  // Live clients that move the text while memory is short, each move sent to all of them.
  std::vector<std::unique_ptr<WsClient>> live;
  for (int i = 0; i < 10; ++i) {
    live.push_back(std::make_unique<WsClient>(server.port()));
    ASSERT_TRUE(live.back()->ok());
  }
  ASSERT_TRUE(server.process().Signal(SIGUSR1));
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < 30; ++i) {
    connections.push_back(std::make_unique<HttpConnection>(server.port(), 20));
    (void)connections.back()->SendRaw("GET /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    (void)live[i % live.size()]->Write(LiveMessage("scroll.position", "{\"position\":0." + std::to_string(10 + i) + "}"));
  }
  // Every request has been taken in (read, or its connection closed) before memory is back.
  EXPECT_TRUE(WaitUntil([&] { return ConnectionsTo(server.port(), /*unread=*/true) == 0; }, 20s));
  ASSERT_TRUE(server.process().Signal(SIGUSR2));
  // Each is answered (once memory is back) or was closed; none is left waiting.
  int mute = 0;
  for (auto& connection : connections) {
    HttpReply reply = connection->ReadReply();
    mute += reply.status == 0 && connection->timed_out() ? 1 : 0;
  }
  EXPECT_EQ(mute, 0) << server.process().Stderr();
  EXPECT_TRUE(WaitUntil([&] { return server.Send("GET", "/api/texts").status == 200; }, 20s))
      << server.process().Stderr();
  // Each live client still connected is served again: its move comes back to it.
  int live_mute = 0;
  for (auto& client : live) {
    if (!client->Write(LiveMessage("scroll.position", R"({"position":0.777})"))) continue;
    boost::json::value state = client->ReadStateUntil(
        [](const boost::json::object& data) { return data.at("position").to_number<double>() == 0.777; }, 10s);
    // A read past its time ends with Beast's time-out; a closed connection with another error.
    live_mute += state.is_null() && client->error() == boost::beast::error::timeout ? 1 : 0;
  }
  EXPECT_EQ(live_mute, 0) << server.process().Stderr();
  WsClient later(server.port());
  EXPECT_TRUE(later.ok() && !later.ReadStateUntil([](const auto&) { return true; }).is_null())
      << server.process().Stderr();
  EXPECT_FALSE(server.process().Wait(0ms).has_value()) << server.process().Stderr();
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  EXPECT_EQ(server.process().Wait(20s), 0) << server.process().Stderr();
}

// The first live clients come while memory is short: they are closed or served, and those
// that come afterwards are served.
TEST_P(ShortOfMemory, TheFirstLiveClientsArrivingMeanwhileAreClosedOrServed) {
  ServerUnderTest& server = *server_;
  // Upgrades on their way as memory runs out, and more once it has.
  std::vector<std::unique_ptr<HttpConnection>> upgrading;
  for (int i = 0; i < 5; ++i) {
    upgrading.push_back(std::make_unique<HttpConnection>(server.port(), 20));
    (void)upgrading.back()->SendRaw(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }
  ASSERT_TRUE(server.process().Signal(SIGUSR1));
  std::vector<std::unique_ptr<WsClient>> meanwhile;
  for (int i = 0; i < 5; ++i) meanwhile.push_back(std::make_unique<WsClient>(server.port()));
  ASSERT_TRUE(server.process().Signal(SIGUSR2));
  EXPECT_TRUE(WaitUntil(
      [&] {
        WsClient later(server.port());
        return later.ok() && !later.ReadStateUntil([](const auto&) { return true; }, 5s).is_null();
      },
      20s))
      << server.process().Stderr();
  EXPECT_FALSE(server.process().Wait(0ms).has_value()) << server.process().Stderr();
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  EXPECT_EQ(server.process().Wait(20s), 0) << server.process().Stderr();
}

}  // namespace
}  // namespace tavrin::testing
