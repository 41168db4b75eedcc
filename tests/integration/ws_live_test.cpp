// The live channel of the built program, spoken to over real WebSocket connections on
// loopback. The connection intervals are shortened through the program's test-only
// environment variables so that ping, pong and deadline behaviour takes seconds.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>

#include "integration/process.h"
#include "integration/ws_client.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPongWaitMs = 900;

class LiveChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-ws-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/no-tools");
  }

  void TearDown() override {
    if (server_ && HasFailure()) std::fprintf(stderr, "server log:\n%s\n", server_->Stderr().c_str());
    if (server_) StopServer();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // `pong_wait_ms`: how long the server waits for a pong before it cuts a client off;
  // `write_wait_ms`: how long one frame may take to go out.
  void StartServer(int pong_wait_ms = kPongWaitMs, int write_wait_ms = 1000) {
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    ProcessOptions options;
    options.arguments = {"-p", std::to_string(port_), "-d", folder_ + "/data"};
    options.environment = {{"PATH", folder_ + "/no-tools"},
                           {"TAVRIN_TEST_WS_PING_MS", "300"},
                           {"TAVRIN_TEST_WS_PONG_WAIT_MS", std::to_string(pong_wait_ms)},
                           {"TAVRIN_TEST_WS_WRITE_WAIT_MS", std::to_string(write_wait_ms)}};
    server_ = std::make_unique<Process>(options);
    ASSERT_TRUE(server_->started()) << server_->start_error();
    ASSERT_TRUE(server_->WaitForStderr("server: listening on", 20s)) << server_->Stderr();
    // The line comes just before the listener opens: wait until it takes connections.
    bool accepting = false;
    for (int i = 0; i < 200 && !accepting; ++i) {
      net::io_context ioc;
      tcp::socket probe(ioc);
      beast::error_code error;
      probe.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), error);
      accepting = !error;
      if (!accepting) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(accepting) << server_->Stderr();
  }

  void StopServer() {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(20s), std::optional<int>(0)) << server_->Stderr();
    stopped_log_ = server_->Stderr();
    server_.reset();
  }

  std::string SettingsText() {
    std::ifstream in(folder_ + "/data/settings.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  size_t CountInStderr(std::string_view pattern) { return CountIn(server_->Stderr(), pattern); }

  static size_t CountIn(const std::string& text, std::string_view pattern) {
    size_t count = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) ++count;
    return count;
  }

  // Waits until the log holds the pattern at least `count` times.
  bool WaitForCount(std::string_view pattern, size_t count, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (CountInStderr(pattern) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string folder_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::string stopped_log_;  // the whole log of the last server stopped
};

std::string Position(double position) {
  std::ostringstream data;
  data << R"({"position":)" << position << "}";
  return LiveMessage("scroll.position", data.str());
}

double PositionOf(const boost::json::object& state) { return state.at("position").to_number<double>(); }

TEST_F(LiveChannel, FirstFrameIsTheStateAndBroadcastsReachEveryClientInOrder) {
  StartServer();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<WsClient>(port_));
    ASSERT_TRUE(clients.back()->ok()) << clients.back()->error().message();
    boost::json::value first = clients.back()->ReadJson();
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.at("type"), "state");
    EXPECT_EQ(first.at("data").as_object().size(), 22u);
    EXPECT_EQ(first.at("data").at("speed"), 3);
  }
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(clients[0]->Write(Position(i / 100.0)));
  for (auto& client : clients) {
    double last = 0;
    boost::json::value final_state = client->ReadStateUntil([&last](const boost::json::object& state) {
      double position = PositionOf(state);
      EXPECT_GE(position, last);
      last = position;
      return position == 0.5;
    });
    EXPECT_TRUE(final_state.is_object()) << "a client, the sender included, missed the last position";
  }
}

TEST_F(LiveChannel, MessageOverOneMebibyteClosesWith1009AndTheLimitItselfIsAccepted) {
  // A client answers no ping while it writes a mebibyte, which on a busy machine can take
  // longer than the short pong wait of the other tests.
  StartServer(60000);
  WsClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(client.Read());

  const std::string head = R"({"type":"text.content","data":{"content":")";
  const std::string tail = R"("}})";
  std::string exact = head + std::string(1048576 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 1048576u);
  ASSERT_TRUE(client.Write(exact));
  boost::json::value state = client.ReadStateUntil(
      [](const boost::json::object& state) { return state.at("textContent").as_string().size() > 1000000; });
  ASSERT_TRUE(state.is_object());

  std::string over = exact;
  over.insert(head.size(), "a");
  client.Write(over);
  while (client.Read()) {
  }
  EXPECT_EQ(client.close_code(), 1009);
  EXPECT_EQ(client.error(), websocket::error::closed) << client.error().message();
}

TEST_F(LiveChannel, UpgradesFromOtherOriginsOrWithoutHandshakeAreRefused) {
  StartServer();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  WsClient same_origin(port_, {.headers = {{"Origin", "http://" + host}}});
  EXPECT_TRUE(same_origin.ok()) << same_origin.error().message();
  // The 101, like every other reply, names no software.
  EXPECT_EQ(same_origin.handshake_status(), 101);
  EXPECT_EQ(same_origin.handshake_response().count(http::field::server), 0u)
      << same_origin.handshake_response()[http::field::server];

  WsClient other_origin(port_, {.headers = {{"Origin", "http://evil.example:" + std::to_string(port_)}}});
  EXPECT_FALSE(other_origin.ok());
  EXPECT_EQ(other_origin.handshake_status(), 403);
  const websocket::response_type& forbidden = other_origin.handshake_response();

  auto plain = HttpExchange(port_, http::verb::get, "/ws");
  EXPECT_EQ(plain.result_int(), 400u);
  EXPECT_EQ(plain.body().rfind("Bad Request", 0), 0u) << plain.body();

  auto head = HttpExchange(port_, http::verb::head, "/ws", "",
                                {{"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(head.result_int(), 405u);

  // Refusals carry the version header and, like every reply but the 101, the cross-origin
  // headers.
  for (const http::fields* refusal : {&static_cast<const http::fields&>(forbidden),
                                      &static_cast<const http::fields&>(plain), &static_cast<const http::fields&>(head)}) {
    EXPECT_EQ(std::string((*refusal)["Sec-WebSocket-Version"]), "13");
    EXPECT_EQ(std::string((*refusal)["Access-Control-Allow-Origin"]), "*");
    EXPECT_EQ(std::string((*refusal)["Access-Control-Allow-Methods"]), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(std::string((*refusal)["Access-Control-Allow-Headers"]), "Content-Type");
    EXPECT_EQ(refusal->count(http::field::server), 0u);
  }

  EXPECT_TRUE(WaitForCount("ws upgrade error: ", 3)) << server_->Stderr();
  EXPECT_EQ(CountInStderr("ws upgrade error: "), 3u) << server_->Stderr();
}

// A client's close frame of code 1000, masked with the key 0, as a browser might send it just
// before it ends the TCP connection.
const std::string kRawNormalClose("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);

TEST_F(LiveChannel, ClosesAreAnsweredInKindAndOnlyAbnormalOnesAreLogged) {
  StartServer();
  struct Case {
    const char* what;
    std::function<void(WsClient&)> end;
    std::optional<uint16_t> answer;  // the code of the server's close frame, when one is awaited
    const char* logged;              // the log line's close text, or none
  };
  const Case cases[] = {
      {"going away", [](WsClient& c) { c.Close(websocket::close_code::going_away); }, 1001, nullptr},
      {"normal closure", [](WsClient& c) { c.Close(websocket::close_code::normal); }, 1000, nullptr},
      {"a close frame without a code", [](WsClient& c) { c.Close(websocket::close_code::none); },
       websocket::close_code::none, "close 1005 (no status)"},
      {"an application's code", [](WsClient& c) { c.Close(websocket::close_reason(websocket::close_code(4000), "bye")); }, 4000, "close 4000: bye"},
      // The reason is written as it is, with only line breaks and other controls escaped.
      {"a reason with a line break",
       [](WsClient& c) {
         c.Close(websocket::close_reason(websocket::close_code(4001), "bye\n2026/01/01 00:00:00 FORGED"));
       },
       4001, R"(close 4001: bye\n2026/01/01 00:00:00 FORGED)"},
      {"a reason that ends with a line break",
       [](WsClient& c) { c.Close(websocket::close_reason(websocket::close_code(4002), "bye\r\n")); }, 4002,
       R"(close 4002: bye\r\n)"},
      {"a reason with quotes and a backslash",
       [](WsClient& c) { c.Close(websocket::close_reason(websocket::close_code(4003), R"(say "hi" \)")); }, 4003,
       R"(close 4003: say "hi" \)"},
      {"normal closure, then a FIN at once",
       [](WsClient& c) {
         c.WriteRaw(kRawNormalClose);
         c.Drop();
       },
       std::nullopt, nullptr},
      {"normal closure, then a reset at once",
       [](WsClient& c) {
         c.WriteRaw(kRawNormalClose);
         c.Drop(true);
       },
       std::nullopt, nullptr},
      {"no close frame", [](WsClient& c) { c.Drop(); }, std::nullopt, "close 1006 (abnormal closure)"},
  };
  size_t logged = 0;
  for (const Case& test : cases) {
    WsClient client(port_);
    ASSERT_TRUE(client.ok()) << test.what << ": " << client.error().message();
    ASSERT_TRUE(client.Read()) << test.what;
    test.end(client);
    if (test.answer) {
      EXPECT_FALSE(client.error()) << test.what << ": " << client.error().message();
      EXPECT_EQ(client.close_code(), *test.answer) << test.what;
    }
    if (test.logged) {
      ++logged;
      EXPECT_TRUE(WaitForCount(std::string("ws read error: websocket: ") + test.logged, 1)) << test.what;
    }
  }
  // What is not logged would be by the time the server has stopped.
  StopServer();
  std::string log = stopped_log_;
  EXPECT_EQ(CountIn(log, "ws read error: "), logged) << log;
  EXPECT_EQ(CountIn(log, "1006"), 1u) << log;
}

TEST_F(LiveChannel, PingsKeepAnsweringClientsAndSilentOnesAreCutOff) {
  StartServer();
  WsClient answering(port_);
  WsClient silent(port_);
  WsClient sender(port_);
  ASSERT_TRUE(answering.ok() && silent.ok() && sender.ok());
  std::atomic<int> pings{0};
  answering.stream().control_callback([&pings](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });

  // The answering client reads (and so answers pings) until it has seen ten pings, more
  // than three read deadlines' worth, while positions keep coming at a walking pace (well
  // under the 256 messages a silent client's queue holds).
  constexpr int kPingsWanted = 10;
  std::atomic<bool> enough{false};
  std::atomic<int> sent{0};
  std::thread sending([&] {
    for (int i = 1; i <= 200 && !enough; ++i) {
      sender.Write(Position(i / 1000.0));
      double wanted = i / 1000.0;
      sender.ReadStateUntil([wanted](const boost::json::object& state) { return PositionOf(state) == wanted; });
      sent = i;
      std::this_thread::sleep_for(100ms);  // pacing only
    }
  });
  boost::json::value last = answering.ReadStateUntil(
      [&](const boost::json::object&) {
        enough = pings >= kPingsWanted;
        return enough.load();
      },
      60s);
  enough = true;
  sending.join();
  EXPECT_TRUE(last.is_object()) << answering.error().message();
  EXPECT_GE(pings.load(), kPingsWanted);

  // The silent one never read, so it never answered a ping: the server ended it long ago.
  int received = 0;
  while (silent.Read(5s)) ++received;
  EXPECT_LT(received, sent.load());
  EXPECT_NE(silent.error(), beast::error::timeout) << silent.error().message();
  EXPECT_EQ(CountInStderr("ws read error: "), 0u) << server_->Stderr();
}

TEST_F(LiveChannel, ClientThatStopsReadingIsCutOffWhileOthersContinue) {
  // The stalled client is cut off by its full queue (300 states are more than it holds);
  // the wide waits only keep a slow machine from cutting off the fast one, which reads
  // only every 50 positions.
  StartServer(10000, 5000);
  WsClient stalled(port_, {.receive_buffer = 4096});
  WsClient fast(port_);
  ASSERT_TRUE(stalled.ok() && fast.ok());
  ASSERT_TRUE(fast.Write(LiveMessage("text.content", R"({"content":")" + std::string(100 * 1024, 'w') + "\"}")));
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(fast.Write(Position(i / 1000.0)));
    if (i % 50 == 0) {
      double wanted = i / 1000.0;
      ASSERT_TRUE(fast.ReadStateUntil([wanted](const boost::json::object& s) { return PositionOf(s) == wanted; })
                      .is_object());
    }
  }
  int received = 0;
  while (stalled.Read(5s)) ++received;
  EXPECT_LT(received, 301);
  EXPECT_NE(stalled.error(), beast::error::timeout) << stalled.error().message();

  // The hub goes on serving everybody else.
  WsClient later(port_);
  ASSERT_TRUE(later.ok()) << later.error().message();
  boost::json::value state = later.ReadJson();
  EXPECT_EQ(state.at("data").at("position").to_number<double>(), 0.3);
}

TEST_F(LiveChannel, DisplaySettingsAndTheSavedTextSurviveARestart) {
  StartServer();
  auto created = HttpExchange(port_, http::verb::post, "/api/texts", R"({"title":"Keynote","content":"Stored words"})",
                              {{"Content-Type", "application/json"}});
  ASSERT_EQ(created.result_int() / 100, 2u) << created.body();
  int64_t id = boost::json::parse(created.body()).at("id").as_int64();
  {
    WsClient panel(port_);
    ASSERT_TRUE(panel.ok()) << panel.error().message();
    for (const std::string& message : {
             LiveMessage("font.size", R"({"size":120})"),
             LiveMessage("mirror.toggle"),
             LiveMessage("display.bgHue", R"({"value":200})"),
             LiveMessage("font.align", R"({"align":"justify"})"),
             LiveMessage("text.load", R"({"id":)" + std::to_string(id) + "}"),
             LiveMessage("text.content", R"({"content":"live edit"})"),
             Position(0.5),
             LiveMessage("scroll.start"),
         })
      ASSERT_TRUE(panel.Write(message));
    ASSERT_TRUE(panel.ReadStateUntil([](const boost::json::object& s) { return s.at("scrolling").as_bool(); })
                    .is_object());
  }
  StopServer();

  StartServer();
  EXPECT_TRUE(server_->WaitForStderr(
      "settings: loaded (speed=3, fontSize=120, mirror=true, textId=" + std::to_string(id) + ")", 1s))
      << server_->Stderr();
  WsClient display(port_);
  ASSERT_TRUE(display.ok()) << display.error().message();
  boost::json::value first = display.ReadJson();
  ASSERT_TRUE(first.is_object());
  const boost::json::value& state = first.at("data");
  EXPECT_EQ(state.at("fontSize"), 120);
  EXPECT_EQ(state.at("mirror"), true);
  EXPECT_EQ(state.at("bgHue"), 200);
  EXPECT_EQ(state.at("textAlign"), "justify");
  EXPECT_EQ(state.at("textId"), id);
  EXPECT_EQ(state.at("textTitle"), "Keynote");
  EXPECT_EQ(state.at("textContent"), "Stored words");
  EXPECT_EQ(state.at("position").to_number<double>(), 0.0);
  EXPECT_EQ(state.at("scrolling"), false);
}

TEST_F(LiveChannel, ManyClientsChangingSettingsWhileTextsAreEditedLeaveAWholeSettingsFile) {
  StartServer();
  constexpr int kClients = 16;
  constexpr int kCommands = 40;
  std::atomic<bool> running{true};
  std::atomic<int> torn{0};
  std::atomic<int> checked{0};
  std::thread checker([&] {
    while (running) {
      std::string text = SettingsText();
      if (!text.empty()) {
        boost::system::error_code error;
        boost::json::parse(text, error);
        if (error) ++torn;
        ++checked;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // Meanwhile the texts are written and read over REST, and the panels load them into the
  // hub: the library must never answer busy (or anything but success) under this load.
  auto created = HttpExchange(port_, http::verb::post, "/api/texts", R"({"title":"shared","content":"x"})");
  ASSERT_EQ(created.result_int(), 201u) << created.body();
  const int64_t shared_id = boost::json::parse(created.body()).at("id").as_int64();
  std::atomic<int> rest_failures{0};
  std::atomic<int> rest_requests{0};
  std::vector<std::thread> editors;
  for (int e = 0; e < 4; ++e) {
    editors.emplace_back([&, e] {
      for (int i = 0; running && i < 200; ++i) {
        const std::string body = R"({"title":"editor )" + std::to_string(e) + R"(","content":"take )" +
                                 std::to_string(i) + "\"}";
        auto made = HttpExchange(port_, http::verb::post, "/api/texts", body);
        auto saved = HttpExchange(port_, http::verb::put, "/api/texts/" + std::to_string(shared_id), body);
        auto read = HttpExchange(port_, http::verb::get, "/api/texts/" + std::to_string(shared_id));
        auto listed = HttpExchange(port_, http::verb::get, "/api/texts");
        for (const auto* reply : {&made, &saved, &read, &listed}) {
          ++rest_requests;
          if (reply->result_int() / 100 != 2) ++rest_failures;
        }
      }
    });
  }
  std::vector<std::thread> panels;
  std::atomic<int> finished{0};
  for (int t = 0; t < kClients; ++t) {
    panels.emplace_back([&, t] {
      WsClient panel(port_);
      if (!panel.ok()) return;
      bool all_seen = true;
      for (int i = 0; i < kCommands && all_seen; ++i) {
        panel.Write(LiveMessage("font.size", R"({"size":)" + std::to_string(16 + (t * kCommands + i) % 480) + "}"));
        panel.Write(LiveMessage("display.bgHue", R"({"value":)" + std::to_string((t * 7 + i) % 361) + "}"));
        panel.Write(LiveMessage("mirror.toggle"));
        if (i % 8 == 0) panel.Write(LiveMessage("text.load", R"({"id":)" + std::to_string(shared_id) + "}"));
        // Messages from one connection are applied in order: once this marker comes back,
        // the client's commands before it have been applied and saved. Reading on also
        // keeps the client from falling behind (and answers the server's pings).
        std::string marker = "panel-" + std::to_string(t) + "-" + std::to_string(i);
        panel.Write(LiveMessage("text.content", R"({"content":")" + marker + "\"}"));
        all_seen = panel
                       .ReadStateUntil(
                           [&marker](const boost::json::object& s) { return s.at("textContent").as_string() == marker; },
                           30s)
                       .is_object();
      }
      if (all_seen) ++finished;
    });
  }
  for (auto& panel : panels) panel.join();
  running = false;
  checker.join();
  for (auto& editor : editors) editor.join();
  EXPECT_EQ(finished.load(), kClients);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(rest_failures.load(), 0) << "of " << rest_requests.load() << " REST requests";
  EXPECT_GT(rest_requests.load(), 0);

  WsClient observer(port_);
  ASSERT_TRUE(observer.ok()) << observer.error().message();
  boost::json::value state = observer.ReadJson().at("data");
  boost::json::value saved = boost::json::parse(SettingsText());
  for (const char* key : {"fontSize", "bgHue", "mirror", "speed", "textBrightness"})
    EXPECT_EQ(saved.at(key), state.at(key)) << key;
  EXPECT_EQ(state.at("mirror"), false);  // an even number of toggles
}

}  // namespace
}  // namespace tavrin::testing
