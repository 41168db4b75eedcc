// The built program's stop while work is stuck or still arriving: at the ceiling of running
// handlers the client's pages and the stop route are still served, restarts beyond their
// ceiling are refused before their reply, requests that have arrived but not been read are
// answered, kept-alive connections left idle close at once, the stop route answers what it
// carries out, replies written at the stop reach their clients whole, a flood of new
// connections does not hold the stop, and a stop signal ends the process with status 0
// however the text library or the speech library hold their callers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/http_client.h"
#include "integration/process.h"
#include "integration/server_under_test.h"
#include "integration/short_machine.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's ceilings of running handlers and of waiting work after replies.
constexpr int kCeiling = 512;

// How many texts the stopped server's library holds.
int StoredTexts(ServerUnderTest& server) {
  sqlite3* library = nullptr;
  if (sqlite3_open((server.root() / "data" / "tavrin.db").c_str(), &library) != SQLITE_OK) return -1;
  int stored = -1;
  sqlite3_exec(
      library, "SELECT count(*) FROM texts",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
      },
      &stored, nullptr);
  sqlite3_close(library);
  return stored;
}

// A fake `sudo` (standing for nmcli and for the restart's systemd-run) that marks itself as
// started and then sleeps, as one stuck process with its own pid, until the test ends it
// (or a minute passes).
const char* const kSleepingSudo = ": > '@ROOT@/started-'$$\nexec /bin/sleep 60\n";

class StuckTools : public ::testing::Test {
 protected:
  void TearDown() override {
    EndSleepers();
    server_.reset();
  }

  void StartServer() {
    server_ = std::make_unique<ServerUnderTest>(
        std::string("stop-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        std::map<std::string, std::string>{{"sudo", kSleepingSudo}});
    ASSERT_TRUE(server_->listening()) << server_->process().Stderr();
  }

  int Started() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(server_->root())) {
      count += entry.path().filename().string().starts_with("started-") ? 1 : 0;
    }
    return count;
  }

  // Ends the sleeping tools, each by the pid it wrote.
  void EndSleepers() {
    if (!server_) return;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(server_->root(), ignored)) {
      std::string name = entry.path().filename().string();
      if (!name.starts_with("started-")) continue;
      pid_t pid = std::stoi(name.substr(8));
      if (pid > 1) ::kill(pid, SIGTERM);
    }
  }

  // Sends `count` requests at once, each on a connection of its own, in the background.
  void SendMany(int count, const std::string& method, const std::string& target) {
    for (int i = 0; i < count; ++i) {
      clients_.emplace_back([this, method, target] {
        HttpConnection connection(server_->port(), 90);
        HttpReply reply = connection.Exchange(method, target);
        std::lock_guard lock(mutex_);
        replies_.push_back(reply);
      });
    }
  }
  std::vector<HttpReply> Replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  void JoinClients() {
    for (auto& client : clients_) client.join();
    clients_.clear();
  }
  int CountReplies(int status, const std::string& body) {
    auto replies = Replies();
    return static_cast<int>(
        std::count_if(replies.begin(), replies.end(), [&](const HttpReply& r) { return r.status == status && r.body == body; }));
  }

  std::unique_ptr<ServerUnderTest> server_;
  std::vector<std::thread> clients_;
  std::mutex mutex_;
  std::vector<HttpReply> replies_;
};

TEST_F(StuckTools, AtTheCeilingThePagesAndTheStopRouteAreStillServed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr int kOver = 8;
  SendMany(kCeiling + kOver, "GET", "/api/wifi/status");
  ASSERT_TRUE(WaitUntil([&] { return Started() == kCeiling; }, 120s)) << Started();
  // The requests beyond the ceiling are refused at once.
  const std::string busy = "{\"error\":\"server busy\"}\n";
  ASSERT_TRUE(WaitUntil([&] { return CountReplies(503, busy) == kOver; }, 60s)) << CountReplies(503, busy);
  EXPECT_EQ(HttpExchange(server_->port(), "GET", "/api/texts").status, 503);

  // The client's files need no worker.
  for (const char* page : {"/", "/display"}) {
    HttpReply reply = HttpExchange(server_->port(), "GET", page);
    EXPECT_EQ(reply.status, 200) << page;
    EXPECT_NE(reply.body.find("<html"), std::string::npos) << page;
  }
  HttpReply stop = HttpExchange(server_->port(), "POST", "/api/shutdown");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"status\":\"shutting_down\"}\n");
  EXPECT_EQ(server_->process().Wait(20s), 0) << server_->process().Stderr();
  EndSleepers();
  JoinClients();
}

TEST_F(StuckTools, RestartsBeyondTheirCeilingAreRefusedBeforeTheirReply) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr int kOver = 8;
  SendMany(kCeiling + kOver, "POST", "/api/restart");
  JoinClients();
  EXPECT_EQ(CountReplies(200, "{\"status\":\"restarting\"}\n"), kCeiling);
  EXPECT_EQ(CountReplies(503, "{\"error\":\"server busy\"}\n"), kOver);
  // Every restart that was told "restarting" runs its command; nothing runs on the
  // network threads, so other requests are answered meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return Started() == kCeiling; }, 120s)) << Started();
  HttpReply texts = HttpExchange(server_->port(), "GET", "/api/texts");
  EXPECT_EQ(texts.status, 200);
  EXPECT_EQ(texts.body, "[]\n");
  // The stop does not wait for the stuck commands beyond its deadline.
  ASSERT_TRUE(server_->process().Signal(SIGTERM));
  EXPECT_EQ(server_->process().Wait(20s), 0) << server_->process().Stderr();
}

TEST(Stop, RequestsThatHaveArrivedButNotBeenReadAreAnswered) {
  ServerUnderTest server("stop-arrived");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  constexpr int kClients = 40;
  // Requests side by side first, so that the workers for the ones below exist already and
  // a slow machine's making of threads does not eat into the stop's deadline.
  {
    std::vector<std::thread> warming;
    for (int i = 0; i < kClients; ++i) {
      warming.emplace_back([&server] { (void)server.Send("GET", "/api/texts"); });
    }
    for (auto& thread : warming) thread.join();
  }
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < kClients; ++i) {
    connections.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(connections.back()->connected());
  }
  for (auto& connection : connections) {
    ASSERT_TRUE(connection->SendRaw("GET /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // At once: some connections are still waiting to be accepted, others not yet read.
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  int answered = 0;
  for (auto& connection : connections) {
    HttpReply reply = connection->ReadReply();
    answered += reply.status == 200 && reply.body == "[]\n" ? 1 : 0;
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_EQ(server.process().Wait(20s), 0) << server.process().Stderr();
}

// Kept-alive connections whose next requests arrive as the stop begins: each request that
// has arrived is carried out and answered, so that no client is left to guess whether its
// text was stored.
TEST(Stop, RequestsOnKeptAliveConnectionsAreAnsweredOrNotCarriedOut) {
  ServerUnderTest server("stop-kept-alive");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < kClients; ++i) {
    connections.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_EQ(connections.back()->Exchange("GET", "/api/texts").status, 200);
  }
  const std::string body = R"({"title":"t","content":"c"})";
  for (auto& connection : connections) {
    ASSERT_TRUE(connection->SendRaw("POST /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  int acknowledged = 0;
  for (auto& connection : connections) {
    acknowledged += connection->ReadReply().status == 201 ? 1 : 0;
  }
  ASSERT_EQ(server.process().Wait(20s), 0) << server.process().Stderr();
  // Every request had arrived before the signal: all are in progress, so all are answered.
  EXPECT_EQ(acknowledged, kClients);
  EXPECT_EQ(StoredTexts(server), acknowledged);
}

// Browsers keep their connections open between requests, and do not close them when they
// see the server's close: kept-alive connections with nothing on their way close at once
// at the stop, instead of lingering for their clients' close.
TEST(Stop, IdleKeptAliveConnectionsDoNotHoldTheStop) {
  ServerUnderTest server("stop-idle");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_EQ(idle.back()->Exchange("GET", i % 2 == 0 ? "/api/texts" : "/display").status, 200);
  }
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  // None of the clients reads or closes: a lingering close would hold the stop its 2 s.
  EXPECT_EQ(server.process().Wait(20s), 0) << server.process().Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1500ms);
  for (auto& connection : idle) EXPECT_TRUE(connection->ClosedByPeer());
}

// Clients storing texts while the stop route is called: each request that the server
// carries out is answered, so that stored and acknowledged are the same, and a client that
// sends again after a lost reply never stores a text twice.
TEST(Stop, TheStopRouteAnswersEveryRequestItCarriesOut) {
  ServerUnderTest server("stop-route-writers");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  constexpr int kWriters = 10;
  const std::string body = R"({"title":"t","content":"c"})";
  std::atomic<int> acknowledged{0};
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      // On a new connection whenever one ends, until none is taken any more.
      while (std::chrono::steady_clock::now() < give_up) {
        HttpConnection connection(server.port(), 20);
        if (!connection.connected()) return;
        for (;;) {
          HttpReply reply = connection.Exchange("POST", "/api/texts", body);
          if (reply.status != 201) break;
          ++acknowledged;
          if (reply.Header("Connection") == "close") break;
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return acknowledged >= 50; }, 30s)) << server.process().Stderr();
  HttpReply stop = HttpExchange(server.port(), "POST", "/api/shutdown");
  EXPECT_EQ(stop.body, "{\"status\":\"shutting_down\"}\n");
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(server.process().Wait(20s), 0) << server.process().Stderr();
  EXPECT_EQ(StoredTexts(server), acknowledged.load());
}

// Large replies written at the stop while each client's next request is on its way: the
// connection closes only once the client has had the whole reply (a close with the next
// request unread would reset the connection and destroy the reply's end).
TEST(Stop, RepliesWrittenAtTheStopReachTheirClientsWhole) {
  ServerUnderTest server("stop-large-replies");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  constexpr int kClients = 20;
  // Each reply is four times the client's receive buffer, so that most of it still waits in
  // the server when the next request comes; the work after the signal (20 texts stored and
  // sent back) stays far inside the stop's deadline on a busy machine with a sanitizer.
  constexpr std::size_t kTextSize = 256 * 1024;
  const std::string body = R"({"title":"t","content":")" + std::string(kTextSize, 'x') + R"("})";
  const std::string request =
      "POST /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < kClients; ++i) {
    // A small receive buffer: most of each reply still waits in the server when it is done.
    connections.push_back(std::make_unique<HttpConnection>(server.port(), 20, 64 * 1024));
    ASSERT_TRUE(connections.back()->SendRaw(request.substr(0, request.size() - 1)));
  }
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  // Each request completes after the signal, and the next one follows while its reply is
  // being written: every reply is written at the stop.
  // Each reply is read as soon as its next request is out, so that a busy machine's replies
  // are not left waiting for their reader past the stop's deadline.
  for (auto& connection : connections) ASSERT_TRUE(connection->SendRaw(request.substr(request.size() - 1)));
  int whole = 0;
  for (auto& connection : connections) {
    ASSERT_TRUE(connection->WaitForBytes());
    (void)connection->SendRaw("GET /api/texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    HttpReply reply = connection->ReadReply();
    auto length = reply.Header("Content-Length");
    whole += reply.status == 201 && length && reply.body.size() == std::stoul(*length) && reply.body.size() > kTextSize
                 ? 1
                 : 0;
    connection.reset();  // read: the server's side of the close may end
  }
  ASSERT_EQ(server.process().Wait(20s), 0) << server.process().Stderr();
  EXPECT_EQ(whole, kClients);
  EXPECT_EQ(StoredTexts(server), kClients);
}

// Clients that connect without pause, faster than a slow machine accepts them: the stop
// takes the connections that waited when it began, not the flood that follows.
TEST(Stop, AFloodOfNewConnectionsDoesNotHoldTheStop) {
  ServerUnderTest server("stop-flood", {}, Preloading(FAILING_THREADS_LIBRARY, {{"TAVRIN_SLOW_ACCEPT_US", "200"}}));
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  const auto flood_end = std::chrono::steady_clock::now() + 60s;
  std::atomic<bool> stopped{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 16; ++i) {
    flood.emplace_back([&] {
      while (!stopped && std::chrono::steady_clock::now() < flood_end) {
        HttpConnection connection(server.port(), 5);
        if (connection.connected()) ++connected;
        connection.Reset();  // no time-wait state left behind: the ports last the flood
      }
    });
  }
  bool flooding = WaitUntil([&] { return connected > 1000; }, 30s);
  bool signalled = server.process().Signal(SIGTERM);
  std::optional<int> status = server.process().Wait(50s);
  const bool ended_within_the_flood = std::chrono::steady_clock::now() < flood_end;
  stopped = true;
  for (auto& thread : flood) thread.join();
  ASSERT_TRUE(flooding && signalled);
  EXPECT_EQ(status, 0) << server.process().Stderr();
  EXPECT_TRUE(ended_within_the_flood);
}

// Another program holds the text library's lock while requests wait for it.
TEST(Stop, ATextLibraryLockedByAnotherProgramDoesNotHoldTheStop) {
  ServerUnderTest server("stop-locked");
  ASSERT_TRUE(server.listening()) << server.process().Stderr();
  ASSERT_EQ(server.Send("POST", "/api/texts", R"({"title":"kept","content":"text"})").status, 201);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((server.root() / "data" / "tavrin.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  constexpr int kWriters = 12;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&server] {
      HttpConnection connection(server.port(), 90);
      (void)connection.Exchange("POST", "/api/texts", R"({"title":"queued","content":"text"})");
    });
  }
  // Every request has been read: each waits for the library in its handler.
  ASSERT_TRUE(WaitUntil([&] { return DrainedConnectionsTo(server.port()) >= kWriters; }, 30s));
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  // One statement alone may wait 5 s for the lock, and these wait in turn: the stop ends
  // by its deadline instead.
  EXPECT_EQ(server.process().Wait(20s), 0) << server.process().Stderr();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  for (auto& writer : writers) writer.join();
}

// The real models of the catalogue take tens of seconds to load; a stop does not wait.
TEST(Stop, ASpeechModelStillLoadingDoesNotHoldTheStop) {
  char pattern[] = "/tmp/tavrin-stop-voice-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  // The program with a speech library beside it whose model load does not return.
  fs::copy_file(TAVRIN_BINARY, root / "tavrin");
  fs::copy_file(FAKE_VOSK_LIBRARY, root / "libvosk.so");
  fs::path data = root / "data";
  fs::path model = data / "models" / "vosk-model-small-ru-0.22";
  fs::create_directories(model / "conf");
  std::ofstream(model / "conf" / "model.conf") << "--sample-frequency=16000\n";
  std::ofstream(data / "settings.json") << R"({"voice": {"enabled": true}})";
  int port = FreeLoopbackPort();
  Process server({.executable = (root / "tavrin").string(),
                  .arguments = {"-p", std::to_string(port), "-d", data.string()},
                  .environment = {{"FAKE_VOSK_HOLD_MODEL_LOAD", "1"}}});
  ASSERT_TRUE(server.started()) << server.start_error();
  ASSERT_TRUE(server.WaitForStderr("server: listening on", 20s)) << server.Stderr();
  ASSERT_TRUE(server.WaitForStderr("vosk: model found, loading...", 20s)) << server.Stderr();
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(20s), 0) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("vosk: started"), std::string::npos) << server.Stderr();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace tavrin::testing
