// The live channel's writers under load, checked on the wire: many clients and long states,
// pings and pongs between the states of a paused reader, a slow reader under the write
// deadline, clients that stop reading, and a shutdown while writes are under way. The
// clients here read raw frames (ws_raw_client.h), so a frame that is fragmented, torn or
// mixed with another shows up as such.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "integration/process.h"
#include "integration/ws_client.h"
#include "integration/ws_raw_client.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The connection intervals a test runs the server with, in milliseconds.
struct Intervals {
  int ping = 60000;
  int pong_wait = 60000;
  int write_wait = 20000;
};

struct StateStream;

class LiveWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-writers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/no-tools");
  }

  void TearDown() override {
    if (server_ && HasFailure()) std::fprintf(stderr, "server log:\n%s\n", server_->Stderr().c_str());
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void StartServer(Intervals intervals) {
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    ProcessOptions options;
    options.arguments = {"-p", std::to_string(port_), "-d", folder_ + "/data"};
    options.environment = {{"PATH", folder_ + "/no-tools"},
                           {"TAVRIN_TEST_WS_PING_MS", std::to_string(intervals.ping)},
                           {"TAVRIN_TEST_WS_PONG_WAIT_MS", std::to_string(intervals.pong_wait)},
                           {"TAVRIN_TEST_WS_WRITE_WAIT_MS", std::to_string(intervals.write_wait)}};
    server_ = std::make_unique<Process>(options);
    ASSERT_TRUE(server_->started()) << server_->start_error();
    ASSERT_TRUE(server_->WaitForStderr("server: listening on", 20s)) << server_->Stderr();
    // The line comes just before the listener opens: wait until it takes connections.
    ASSERT_TRUE(WaitUntil([this] { return Accepting(); }, 20s)) << server_->Stderr();
  }

  bool Accepting() const {
    net::io_context ioc;
    tcp::socket probe(ioc);
    beast::error_code error;
    probe.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), error);
    return !error;
  }

  // Connects `readers` clients, then `slow` more with a receive buffer of `slow_buffer`
  // bytes, each past its first state (which shows that it is registered before anything
  // is broadcast).
  void Connect(int readers, int slow, int slow_buffer);

  std::string folder_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::vector<std::unique_ptr<RawWsClient>> clients_;
  std::vector<std::unique_ptr<StateStream>> streams_;
};

// A long text of numbered words, so that a torn or shifted frame cannot pass for a whole
// one.
std::string Words(size_t size) {
  std::string words;
  for (int i = 0; words.size() < size; ++i) words += "w" + std::to_string(i) + " ";
  return words.substr(0, size);
}

// The long text of most tests: 100 KiB.
const std::string& LongText() {
  static const std::string text = Words(100 * 1024);
  return text;
}

std::string LoadText(const std::string& text) {
  return LiveMessage("text.content", R"({"content":")" + text + "\"}");
}

double PositionNumber(int index) { return index / 1000.0; }

std::string Position(int index) {
  std::ostringstream data;
  data << R"({"position":)" << PositionNumber(index) << "}";
  return LiveMessage("scroll.position", data.str());
}

// What is wrong with a state message that should be the `index`-th one a client gets, or
// "" when nothing is. Every test connects its clients before it loads its long text, so a
// client gets, in this order: the state on connecting (0), the state with the long text
// (1), then one state per position sent (1 + the position's number).
std::string StateProblem(const std::string& payload, int index, const std::string& text) {
  const std::string which = "state " + std::to_string(index);
  boost::system::error_code error;
  boost::json::value message = boost::json::parse(payload, error);
  if (error) return which + " is not JSON: " + error.message();
  const boost::json::object* object = message.if_object();
  if (object == nullptr || !object->contains("type") || object->at("type") != "state" || !object->contains("data") ||
      !object->at("data").is_object())
    return which + " is not a state message";
  const boost::json::object& data = object->at("data").as_object();
  if (data.size() != 22) return which + " has " + std::to_string(data.size()) + " keys";
  if (index == 0) return "";
  const boost::json::value* content = data.if_contains("textContent");
  if (content == nullptr || !content->is_string() || content->as_string() != text)
    return which + " lacks the long text";
  const boost::json::value* position = data.if_contains("position");
  if (position == nullptr || !position->is_number() || position->to_number<double>() != PositionNumber(index - 1))
    return which + " has position " + (position ? boost::json::serialize(*position) : "none") + ", not " +
           std::to_string(PositionNumber(index - 1));
  return "";
}

// Reads one raw client's frames as these tests want them: checks every frame's form and
// every state against the sequence above, answers the server's pings and hands pongs on.
struct StateStream {
  explicit StateStream(RawWsClient& client, const std::string& text = LongText()) : client(client), text(text) {}

  // Reads up to the next state. False when the connection ended, the time ran out or
  // something was wrong (then `problem` says what).
  bool Next(std::chrono::milliseconds timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      Got got = left.count() > 0 ? Step(left) : Got::Nothing;
      if (got == Got::State) return true;
      if (got == Got::Nothing) return false;
    }
  }

  // Reads frames until `done` holds; false when the connection ended, something was wrong
  // or the time ran out first.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (Step(std::min<std::chrono::milliseconds>(left, 50ms)) == Got::Nothing && !client.timed_out()) return false;
    }
    return true;
  }

  enum class Got { State, Control, Nothing };

  // Reads and checks one frame.
  Got Step(std::chrono::milliseconds timeout) {
    std::optional<RawFrame> frame = client.ReadFrame(timeout);
    if (!frame) return Got::Nothing;
    if (std::string wrong = ServerFrameProblem(*frame); !wrong.empty()) return Fail(wrong);
    switch (frame->opcode) {
      case 0x1:
        if (std::string wrong = StateProblem(frame->payload, received, text); !wrong.empty()) return Fail(wrong);
        ++received;
        last_frame_size = frame->payload.size();
        return Got::State;
      case 0x9:
        ++server_pings;
        client.WriteFrame(0xA, frame->payload);
        return Got::Control;
      case 0xA:
        if (on_pong) on_pong(frame->payload);
        return Got::Control;
      default:  // a close frame
        closed = true;
        return Got::Nothing;
    }
  }

  // Reads on until `count` states have come; false as for Next.
  bool ReadStates(int count, std::chrono::milliseconds timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    while (received < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !Next(left)) return false;
    }
    return true;
  }

  // Reads until the connection ends; false when it did not end within the time-out or a
  // frame before the end was wrong.
  bool ReadToEnd(std::chrono::milliseconds timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (!Next(left)) return problem.empty() && (closed || client.ended());
    }
  }

  Got Fail(std::string what) {
    if (problem.empty()) problem = std::move(what);
    return Got::Nothing;
  }

  RawWsClient& client;
  const std::string& text;
  int received = 0;  // states read, all of them right
  size_t last_frame_size = 0;
  int server_pings = 0;
  bool closed = false;  // the server's close frame came
  std::string problem;
  std::function<void(const std::string&)> on_pong;

  // Watches the pongs: each must answer a ping already sent ("ping-<n>", with n counted by
  // `pings_sent` before the ping goes), in the order of the pings. `last_pong` is the
  // latest ping answered; `pongs_before` counts the pongs read before the `states`th state.
  template <class Count>
  void WatchPongs(const Count& pings_sent, int states) {
    on_pong = [this, &pings_sent, states](const std::string& payload) {
      if (received < states) ++pongs_before;
      int number = payload.starts_with("ping-") ? std::atoi(payload.c_str() + 5) : 0;
      if (number <= last_pong || number > static_cast<int>(pings_sent))
        Fail("pong \"" + payload + "\" after pong " + std::to_string(last_pong));
      last_pong = std::max(last_pong, number);
    };
  }
  int last_pong = 0;
  int pongs_before = 0;
};

void LiveWriters::Connect(int readers, int slow, int slow_buffer) {
  for (int i = 0; i < readers + slow; ++i) {
    RawWsClient::Options options;
    if (i >= readers) options = {.receive_buffer = slow_buffer, .max_segment = 1024};
    clients_.push_back(std::make_unique<RawWsClient>(port_, options));
    ASSERT_TRUE(clients_.back()->ok()) << clients_.back()->error();
    streams_.push_back(std::make_unique<StateStream>(*clients_.back()));
    ASSERT_TRUE(streams_.back()->Next()) << streams_.back()->problem;
  }
}

// Reads the sender's echo of the position after `echoed` and counts it.
bool ReadEcho(WsClient& sender, int& echoed) {
  boost::json::value state = sender.ReadStateUntil([](const boost::json::object&) { return true; }, 20s);
  const boost::json::value* position = state.is_object() ? state.as_object().if_contains("position") : nullptr;
  if (position == nullptr || !position->is_number() || position->to_number<double>() != PositionNumber(echoed + 1))
    return false;
  ++echoed;
  return true;
}

// Sends positions 1 to `count` as fast as the readers keep up: a position goes out only
// once the slowest reader (`slowest` gives the number of positions it has read) is fewer
// than `ahead` behind and the sender itself, which reads its own echoes as it goes, fewer
// than `own_ahead` (by default `ahead`). The sender has read its echo of the long text.
// False when a write or read failed, a message was no JSON, `stop` was raised, or a reader
// fell behind for 20 s.
bool SendPositions(WsClient& sender, int count, int ahead, const std::function<int()>& slowest,
                   const std::atomic<bool>* stop = nullptr, int own_ahead = 0) try {
  if (own_ahead <= 0) own_ahead = ahead;
  int echoed = 0;
  for (int i = 1; i <= count; ++i) {
    // The sender's own echoes first: while it waits for slow readers without reading, the
    // server's writes to it would stall and its write deadline would cut it off.
    while (echoed < i - own_ahead)
      if (!ReadEcho(sender, echoed)) return false;
    auto deadline = Clock::now() + 20s;
    while (slowest() < i - ahead) {
      if (Clock::now() >= deadline || (stop != nullptr && *stop)) return false;
      std::this_thread::sleep_for(200us);
    }
    if ((stop != nullptr && *stop) || !sender.Write(Position(i))) return false;
  }
  while (echoed < count)
    if (!ReadEcho(sender, echoed)) return false;
  return true;
} catch (const std::exception&) {
  return false;
}

// A sender that is connected, has loaded `text` and read its own echo of it.
std::unique_ptr<WsClient> SenderWithText(int port, const std::string& text) {
  auto sender = std::make_unique<WsClient>(port);
  if (!sender->ok() || !sender->Read() || !sender->Write(LoadText(text))) return nullptr;
  int none = -1;  // the echo of the text carries position 0
  if (!ReadEcho(*sender, none)) return nullptr;
  return sender;
}

bool LogLooksLikeACrash(const std::string& log) {
  for (const char* sign : {"ws connection failed", "AddressSanitizer", "LeakSanitizer", "runtime error:",
                           "terminate called", "Segmentation fault", "Aborted"})
    if (log.find(sign) != std::string::npos) return true;
  return false;
}

TEST_F(LiveWriters, ManyReadersGetEveryStateInOrderWhileStalledClientsAreCutOff) {
  // Readers answer the frequent pings as they read; the stalled clients never read, so
  // the write deadline (or their full queue) ends them long before the pong wait would.
  StartServer({.ping = 200, .pong_wait = 20000, .write_wait = 3000});
  constexpr int kReaders = 24;
  constexpr int kStalled = 4;
  // More states than a send queue holds, so a stalled client cannot get them all whatever
  // the kernel buffers take; the readers never fall 64 behind, far from a full queue.
  constexpr int kPositions = 300;
  constexpr int kStates = kPositions + 2;

  ASSERT_NO_FATAL_FAILURE(Connect(kReaders, kStalled, 4096));
  auto& clients = clients_;
  auto& streams = streams_;
  std::unique_ptr<WsClient> sender = SenderWithText(port_, LongText());
  ASSERT_TRUE(sender);

  std::vector<std::atomic<int>> progress(kReaders);
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      StateStream& stream = *streams[i];
      while (stream.received < kStates && stream.Next()) progress[i] = stream.received - 2;
    });
  }
  auto slowest = [&] {
    int least = kPositions;
    for (auto& count : progress) least = std::min(least, count.load());
    return least;
  };
  // The sender keeps within 8 states of its own echoes (800 KB, well inside the socket
  // buffers), so a slow machine never holds its reading up past the write deadline.
  bool sent = SendPositions(*sender, kPositions, 64, slowest, nullptr, 8);
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(sent);
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(streams[i]->received, kStates) << "reader " << i << ": " << streams[i]->problem;
    EXPECT_EQ(streams[i]->problem, "") << "reader " << i;
  }

  // The server gives up on the stalled ones: their connections leave the established
  // state on the server's side. What they got before is a run of whole states in order,
  // and then the end.
  for (int i = kReaders; i < kReaders + kStalled; ++i) {
    uint16_t client_port = clients[i]->local_port();
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto server_side = FindLoopbackSocket(static_cast<uint16_t>(port_), client_port);
          return !server_side || server_side->state != 1;
        },
        20s))
        << "stalled client " << i - kReaders << " is still connected";
    StateStream& stream = *streams[i];
    EXPECT_TRUE(stream.ReadToEnd()) << "stalled client " << i - kReaders << ": " << stream.problem;
    EXPECT_LT(stream.received, kStates) << "stalled client " << i - kReaders;
  }
  EXPECT_FALSE(LogLooksLikeACrash(server_->Stderr())) << server_->Stderr();
}

TEST_F(LiveWriters, PingsWhileTheReaderPausesGetTheirPongsBetweenWholeStates) {
  // The server pings too, so its pings, its pongs and the states all share the stream.
  // The deadlines are far above the reader's pauses.
  StartServer({.ping = 100, .pong_wait = 20000, .write_wait = 20000});
  // Fewer states than a send queue holds: the paused reader can never be dropped.
  constexpr int kPositions = 150;
  constexpr int kStates = kPositions + 2;
  // A small receive window keeps most of the stream in the server while the reader pauses.
  RawWsClient reader(port_, {.receive_buffer = 8192, .max_segment = 1024});
  ASSERT_TRUE(reader.ok()) << reader.error();
  StateStream stream(reader);
  ASSERT_TRUE(stream.Next()) << stream.problem;
  std::unique_ptr<WsClient> sender = SenderWithText(port_, LongText());
  ASSERT_TRUE(sender);

  // The pinger counts a ping before it sends it, so an answer never outruns the count.
  std::atomic<int> pings_sent{0};
  std::jthread pinger([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!reader.WriteFrame(0x9, "ping-" + std::to_string(++pings_sent))) return;
      std::this_thread::sleep_for(2ms);
    }
  });
  // Every pong answers a ping, and they come in the order of the pings.
  stream.WatchPongs(pings_sent, kStates);
  bool sent = false;
  std::jthread sending([&] { sent = SendPositions(*sender, kPositions, 64, [&] { return kPositions; }); });

  // The reader pauses twice while states stream; its pings go on meanwhile.
  for (int pause_after : {20, 80, kStates}) {
    EXPECT_TRUE(stream.ReadStates(pause_after)) << stream.problem;
    if (pause_after < kStates) std::this_thread::sleep_for(800ms);
  }
  sending.join();
  pinger.request_stop();
  pinger.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(stream.received, kStates) << stream.problem;

  // The last ping is answered too.
  const int last_ping = pings_sent;
  ASSERT_GT(last_ping, 0);
  EXPECT_TRUE(stream.ReadUntil([&] { return stream.last_pong == last_ping; })) << stream.problem;
  EXPECT_EQ(stream.last_pong, last_ping) << stream.problem;
  EXPECT_EQ(stream.problem, "");
  EXPECT_GT(stream.pongs_before, 0) << "no pong came while states were streaming";
  EXPECT_GT(stream.server_pings, 0);
  EXPECT_FALSE(LogLooksLikeACrash(server_->Stderr())) << server_->Stderr();
}

TEST_F(LiveWriters, PingsOfAReaderOfLongStatesAreAnsweredWhileTheStreamLasts) {
  // A reader that keeps reading 100 KiB states sends a ping after every fourth one. Its pong
  // may wait for the state being written, no longer: the writer pauses the states between
  // two frames to let it out, so nearly every ping is answered while states still stream.
  // A writer that let it out only once its batch of up to 32 states had gone would answer
  // at most one ping per batch, an eighth of them. The pings follow the states read rather
  // than a clock, so the share is the same on a fast machine and a loaded one.
  // The server pings too (every 50 ms), so its own pings take the same way out.
  StartServer({.ping = 50, .pong_wait = 20000, .write_wait = 20000});
  constexpr int kPositions = 400;
  constexpr int kStates = kPositions + 2;
  constexpr int kStatesPerPing = 4;
  constexpr auto kPace = 2ms;
  // A small receive window keeps most of the stream in the server's send queue, where the
  // batches are taken (the kernel still holds about ten states), and leaves a pong little to
  // queue behind on its way to the reader.
  RawWsClient reader(port_, {.receive_buffer = 8192, .max_segment = 1024});
  ASSERT_TRUE(reader.ok()) << reader.error();
  StateStream stream(reader);
  ASSERT_TRUE(stream.Next()) << stream.problem;
  std::unique_ptr<WsClient> sender = SenderWithText(port_, LongText());
  ASSERT_TRUE(sender);

  int pings_sent = 0;
  stream.WatchPongs(pings_sent, kStates);
  // A window of 64 states keeps the send queue well over a batch.
  std::atomic<int> progress{0};
  bool sent = false;
  std::jthread sending([&] { sent = SendPositions(*sender, kPositions, 64, [&] { return progress.load(); }, nullptr, 8); });
  while (stream.received < kStates && stream.Next()) {
    // A short pause after each state makes the reader the slower of the two clients (the
    // sender reads its echoes at full speed), so that its queue is the one that fills. No
    // figure depends on how long the pause takes.
    std::this_thread::sleep_for(kPace);
    progress = stream.received - 2;
    if (stream.received > 2 && stream.received < kStates && (stream.received - 2) % kStatesPerPing == 0 &&
        !reader.WriteFrame(0x9, "ping-" + std::to_string(++pings_sent)))
      break;
  }
  const int answered_while_streaming = stream.pongs_before;
  sending.join();
  EXPECT_TRUE(sent);
  ASSERT_EQ(stream.received, kStates) << stream.problem;
  ASSERT_EQ(pings_sent, kPositions / kStatesPerPing - 1);

  // The rest are answered once the stream is over, in order.
  EXPECT_TRUE(stream.ReadUntil([&] { return stream.last_pong == pings_sent; })) << stream.problem;
  EXPECT_EQ(stream.problem, "");
  EXPECT_GE(2 * answered_while_streaming, pings_sent)
      << answered_while_streaming << " of " << pings_sent << " pings answered while the states streamed";
  EXPECT_FALSE(LogLooksLikeACrash(server_->Stderr())) << server_->Stderr();
}

// The most the kernel can hold of one connection's stream: the server's send buffer, which
// the kernel sizes on its own up to the third value of tcp_wmem (4 MiB by default; 8 MiB
// is assumed when the setting cannot be read), plus what this side's receive buffer holds.
uint64_t KernelBufferBound(const RawWsClient& client) {
  uint64_t send_most = 8u << 20;
  std::ifstream setting("/proc/sys/net/ipv4/tcp_wmem");
  uint64_t least = 0, initial = 0, most = 0;
  if (setting >> least >> initial >> most) send_most = most;
  return send_most + static_cast<uint64_t>(client.receive_buffer_size());
}

TEST_F(LiveWriters, WriteDeadlineCountsPerMessageNotPerBurst) {
  // A slow but steady reader takes a burst of long states, each frame well inside the
  // write deadline, the whole burst far outside it:
  //   - The reader takes one frame, then waits kPace. A frame completes on the server one
  //     reader's step after the one before: kPace plus the frame's transfer and checks, 110
  //     ms on an idle machine, under 250 ms seen with a sanitizer build on a loaded one,
  //     against the 1500 ms of kDeadline.
  //   - The states are half a mebibyte, so 32 of them (16 MiB) are four times what the
  //     kernel can hold of the stream (the server's send buffer, which the kernel grows to
  //     at most 4 MiB with default settings, and the small receive buffer). A writer that
  //     sent 32 queued states as one batch under one deadline would wait for at least 22
  //     of the reader's steps, over 2200 ms from the waits alone, whatever the machine's
  //     load. The test checks this bound on the times it measured, so it cannot pass
  //     without telling the two apart. (With 100 KiB states the kernel, which grows the
  //     server's send buffer to a few MiB on loopback, can hold a whole batch, and no
  //     reading pace would tell.)
  //   - kBurst is over 32 and under a send queue's 256: the first frame keeps the writer
  //     busy while the rest of the burst is queued, so later batches are full ones.
  constexpr int kDeadline = 1500;
  constexpr auto kPace = 100ms;
  constexpr int kBurst = 40;
  constexpr int kBatch = 32;
  StartServer({.write_wait = kDeadline});
  const std::string text = Words(512 * 1024);
  RawWsClient reader(port_, {.receive_buffer = 8192, .max_segment = 1024});
  ASSERT_TRUE(reader.ok()) << reader.error();
  StateStream stream(reader, text);
  ASSERT_TRUE(stream.Next()) << stream.problem;
  std::unique_ptr<WsClient> sender = SenderWithText(port_, text);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(stream.Next()) << stream.problem;

  bool sent = false;
  std::jthread sending([&] { sent = SendPositions(*sender, kBurst, kBurst, [&] { return kBurst; }); });
  // For each position of the burst: when the reader began to take its frame and when it had
  // it; entry 0 is the state with the text, read before the burst.
  std::vector<Clock::time_point> began(kBurst + 1), done(kBurst + 1);
  done[0] = Clock::now();
  uint64_t most_held = 0;  // the most the kernel was seen to hold, as a check of the bound
  size_t smallest_frame = stream.last_frame_size;
  for (int k = 1; k <= kBurst; ++k) {
    std::this_thread::sleep_for(kPace);
    auto server_side = FindLoopbackSocket(static_cast<uint16_t>(port_), reader.local_port());
    auto client_side = FindLoopbackSocket(reader.local_port(), static_cast<uint16_t>(port_));
    if (server_side && client_side)
      most_held = std::max(most_held, server_side->unacknowledged_and_unsent + client_side->unread);
    began[k] = Clock::now();
    ASSERT_TRUE(stream.Next()) << "position " << k << ": " << stream.problem
                               << (reader.ended() ? " (the server ended the connection)" : "");
    done[k] = Clock::now();
    smallest_frame = std::min(smallest_frame, stream.last_frame_size);
  }
  sending.join();
  EXPECT_TRUE(sent);
  // Still connected: the next state comes as usual.
  ASSERT_TRUE(sender->Write(Position(kBurst + 1)));
  EXPECT_TRUE(stream.Next()) << stream.problem;

  // The bound. A batch of positions j to j+31 begins after position j-1 is written, so
  // before the reader has it (done[j-1]); it ends when position j+31 is in the kernel, when
  // all but what the kernel holds has been read, so not before the reader began to take
  // position j+32-held (began[...]), where held counts the frames the kernel can hold,
  // rounded up, plus one.
  const uint64_t bound = KernelBufferBound(reader);
  const int held = static_cast<int>((std::max(bound, most_held) + smallest_frame - 1) / smallest_frame) + 1;
  ASSERT_LT(held, kBatch) << "the kernel holds too much of the stream for this test";
  auto shortest = std::chrono::milliseconds::max();
  for (int j = 2; j + kBatch - 1 <= kBurst; ++j) {
    auto least = std::chrono::duration_cast<std::chrono::milliseconds>(began[j + kBatch - held] - done[j - 1]);
    shortest = std::min(shortest, least);
  }
  EXPECT_GT(shortest.count(), kDeadline) << "a batch of " << kBatch << " states could be written within one deadline"
                                         << " (the kernel held up to " << most_held << " bytes)";
  EXPECT_FALSE(LogLooksLikeACrash(server_->Stderr())) << server_->Stderr();
}

TEST_F(LiveWriters, TermEndsTheServerCleanlyWhileWritesAreUnderWay) {
  // The deadlines are long, so the paused clients' writes are still waiting when the
  // signal comes.
  StartServer({.ping = 100, .pong_wait = 20000, .write_wait = 20000});
  constexpr int kReaders = 3;
  constexpr int kPaused = 3;
  // Fewer states than a send queue holds, so no paused client is dropped before the end.
  constexpr int kPositions = 200;
  ASSERT_NO_FATAL_FAILURE(Connect(kReaders, kPaused, 8192));
  auto& clients = clients_;
  auto& streams = streams_;
  std::unique_ptr<WsClient> sender = SenderWithText(port_, LongText());
  ASSERT_TRUE(sender);

  std::vector<std::atomic<int>> progress(kReaders);
  std::vector<std::jthread> readers;
  std::vector<char> ended(kReaders, 0);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      StateStream& stream = *streams[i];
      while (stream.Next(30s)) progress[i] = stream.received - 2;
      ended[i] = stream.problem.empty() && (stream.closed || clients[i]->ended());
    });
  }
  std::atomic<bool> stop{false};
  std::jthread sending([&] {
    SendPositions(*sender, kPositions, 64, [&] {
      int least = kPositions;
      for (auto& count : progress) least = std::min(least, count.load());
      return least;
    }, &stop);
  });

  // The signal comes once every reader has had 40 states and the writers of the paused
  // clients wait with frames half written and more states queued behind them.
  bool streaming = WaitUntil(
      [&] {
        for (auto& count : progress)
          if (count < 40) return false;
        for (int i = kReaders; i < kReaders + kPaused; ++i) {
          auto server_side = FindLoopbackSocket(static_cast<uint16_t>(port_), clients[i]->local_port());
          if (!server_side || server_side->unacknowledged_and_unsent == 0) return false;
        }
        return true;
      },
      20s);
  EXPECT_TRUE(streaming);
  EXPECT_TRUE(server_->Signal(SIGTERM));
  EXPECT_EQ(server_->Wait(20s), std::optional<int>(0));
  stop = true;
  sending.join();
  for (auto& reader : readers) reader.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_TRUE(ended[i]) << "reader " << i << ": " << streams[i]->problem;
  }
  std::string log = server_->Stderr();
  EXPECT_NE(log.find("shutting down..."), std::string::npos) << log;
  EXPECT_FALSE(LogLooksLikeACrash(log)) << log;
}

}  // namespace
}  // namespace tavrin::testing
