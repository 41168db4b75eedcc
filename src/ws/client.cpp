// One browser connection: the WebSocket upgrade, the reader that feeds the hub's incoming
// queue and the writer that drains the client's send queue.
//
// A connection lives on one of the live channel's one-threaded event loops (shards.h):
// its stream, its timers and the flags below are touched by that thread alone. The hub's
// loop reaches them only through jobs posted there. A failure that escapes a task is
// logged and ends that connection only (memory running out ends the process).
//
// The writer takes up to 32 queued messages at a time and writes them with one gather
// write of their frames: a server's frames are not masked, so a frame is a header of its
// own and the shared message bytes, and nothing is copied. Only what the socket does not
// take at once is written as it becomes writable. Beast keeps the upgrade, the reading,
// the message limit, pings, pongs and the closing handshake (shared_socket.h keeps its
// frames and ours apart).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "ws/connection_rules.h"
#include "ws/hub.h"
#include "ws/hub_link.h"
#include "ws/serve_ws.h"
#include "ws/shards.h"
#include "ws/shared_socket.h"
#include "ws/upgrade.h"

namespace tavrin::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

constexpr size_t kMaxMessageBytes = 1048576;

// A failure that escaped a connection's task: one line, or the end of the process when
// memory ran out.
void LogFailure(std::exception_ptr failure) { log::Escaped("ws connection failed", failure); }

// A wait for the hub's loop: the loop's callback posts onto the connection's loop and
// ends the wait.
struct Signal {
  explicit Signal(const net::any_io_executor& executor) : timer(executor) {}
  net::steady_timer timer;
  bool done = false;
};

// Messages written with one gather write, at most.
constexpr size_t kBatch = 32;

struct Session final : Client, std::enable_shared_from_this<Session> {
  Session(HubLink& hub, LoopSeat seat, tcp::socket socket)
      : hub(hub),
        seat(std::move(seat)),
        executor(socket.get_executor()),
        ws(std::move(socket)),
        read_deadline(executor),
        write_deadline(executor),
        ticker(executor),
        reader_signal(std::make_shared<Signal>(executor)) {
    shard = &this->seat.loop();
  }

  HubLink& hub;
  LoopSeat seat;
  net::any_io_executor executor;  // the connection's loop
  websocket::stream<SharedSocket> ws;
  net::steady_timer read_deadline;
  net::steady_timer write_deadline;
  net::steady_timer ticker;
  std::shared_ptr<Signal> reader_signal;
  bool closed_by_server = false;
  // The closing handshake: whether a close frame of ours is on its way, whether this side
  // began the handshake, and the code of the peer's close frame once one has come.
  bool close_sent = false;
  bool server_began_close = false;
  std::optional<uint16_t> peer_close_code;

  // The writer's wait: the handler of a writer with nothing to do, and what it has to do
  // once woken.
  SharedSocket::WaitHandler writer_waiting;
  bool wake_pending = false;
  bool ping_due = false;

  // The write deadline, kept lazily: one timer checks the write in progress instead of a
  // timer set and cancelled for every frame. A write that the socket takes at once never
  // involves it.
  bool writing = false;
  Clock::time_point write_started;  // when the frame being written began
  bool watchdog_armed = false;

  // The batch being written: the messages, their frame headers and the buffers of both.
  std::vector<Encoded> batch;
  std::array<FrameHeader, kBatch> headers{};
  std::array<net::const_buffer, 2 * kBatch> buffers{};

  tcp::socket& socket() { return ws.next_layer().socket(); }

  void WakeWriter() override {
    wake_pending = true;
    if (!writer_waiting) return;
    SharedSocket::WaitHandler resume;
    resume.swap(writer_waiting);
    net::post(executor, std::move(resume));
  }

  void Abandon() override {
    SharedSocket::WaitHandler dropped;
    dropped.swap(writer_waiting);
    ws.next_layer().DropWaiting();
  }

  // Waits until WakeWriter is called, unless it has been since the last wait.
  auto WaitForWork() {
    return net::async_initiate<const net::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          SharedSocket::WaitHandler erased(std::move(handler));
          if (wake_pending || closed_by_server) {
            net::post(executor, std::move(erased));
            return;
          }
          writer_waiting.swap(erased);
        },
        net::use_awaitable);
  }

  // Closes the connection (a second close has no effect), stops the timers and lets the
  // writer end.
  void CloseConnection() {
    closed_by_server = true;
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    read_deadline.cancel();
    write_deadline.cancel();
    ticker.cancel();
    WakeWriter();
  }

  // The peer's close frame has been read, and the WebSocket layer answers it next. The
  // answer carries the peer's code, but for a frame without a code the layer would send
  // 1000; such a frame is answered here first, with an empty close frame, and the layer
  // then sends nothing more of its own.
  void PeerClosed() {
    peer_close_code = ws.reason().code;
    if (ws.reason().code != websocket::close_code::none || close_sent) return;
    close_sent = true;
    ws.async_close(websocket::close_code::none, [self = shared_from_this()](beast::error_code) {});
  }

  // The end of a task: a failure that escaped it ends the connection.
  auto Ending() {
    return [self = shared_from_this()](std::exception_ptr failure) {
      if (!failure) return;
      LogFailure(failure);
      self->CloseConnection();
    };
  }

  // The read deadline: the connection ends when no pong has come for the pong wait.
  void ArmReadDeadline() {
    read_deadline.expires_after(Timings().pong_wait);
    read_deadline.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error) self->CloseConnection();
    });
  }

  // The ping ticker: every ping period the writer has a ping to send.
  void ArmTicker() {
    ticker.expires_after(Timings().ping_period);
    ticker.async_wait([self = shared_from_this()](beast::error_code error) {
      if (error || self->closed_by_server) return;
      self->ping_due = true;
      self->WakeWriter();
      self->ArmTicker();
    });
  }

  // A write that has to wait for the socket: from now on the frame under way has the
  // write wait to finish.
  void BeginWrite() {
    writing = true;
    write_started = Clock::now();
    if (!watchdog_armed) ArmWatchdog(write_started + Timings().write_wait);
  }

  void EndWrite() { writing = false; }

  void ArmWatchdog(Clock::time_point at) {
    watchdog_armed = true;
    write_deadline.expires_at(at);
    write_deadline.async_wait([self = shared_from_this()](beast::error_code error) {
      self->watchdog_armed = false;
      if (error || !self->writing) return;
      Clock::time_point due = self->write_started + Timings().write_wait;
      if (Clock::now() >= due) {
        self->CloseConnection();
      } else {
        self->ArmWatchdog(due);
      }
    });
  }

  // Lays out the batch as frames: a header of its own and the message bytes for each.
  // Gives the number of buffers.
  size_t LayOutBatch() {
    size_t count = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string& payload = *batch[i];
      FrameHeader& header = headers[i];
      size_t used = WriteTextFrameHeader(payload.size(), header);
      buffers[count++] = net::const_buffer(header.data(), used);
      buffers[count++] = net::const_buffer(payload.data(), payload.size());
    }
    return count;
  }

  // A callback for the hub's loop that ends the reader's current wait.
  std::function<void()> ResumeReader() {
    std::shared_ptr<Signal> signal = reader_signal;
    signal->done = false;
    net::any_io_executor loop = executor;
    return [signal, loop] {
      net::post(loop, [signal] {
        signal->done = true;
        signal->timer.cancel();
      });
    };
  }

  net::awaitable<void> AwaitReader() {
    std::shared_ptr<Signal> signal = reader_signal;
    while (!signal->done) {
      signal->timer.expires_at(Clock::time_point::max());
      co_await signal->timer.async_wait(kAwait);
    }
  }
};

// The client of one upgraded connection, with a new send queue of 256 messages.
std::shared_ptr<Session> NewClient(HubLink& hub, LoopSeat seat, tcp::socket socket) {
  return std::make_shared<Session>(hub, std::move(seat), std::move(socket));
}

// Reads messages onto the hub's incoming queue until a read fails.
net::awaitable<void> ReadMessages(std::shared_ptr<Session> session) {
  auto& ws = session->ws;
  ws.read_message_max(kMaxMessageBytes);
  session->ArmReadDeadline();
  Session* raw = session.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) raw->ArmReadDeadline();
    if (kind == websocket::frame_type::close) raw->PeerClosed();
  });

  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await ws.async_read(buffer, kAwait);
    if (error) {
      // Only what the peer did is logged: a close code other than 1000 and 1001, or the
      // connection ending without a close frame. Once the peer's close frame has come, the
      // end of the stream right after it is part of a normal close.
      if (!session->closed_by_server && !session->server_began_close) {
        if (session->peer_close_code) {
          uint16_t code = *session->peer_close_code == websocket::close_code::none ? 1005 : *session->peer_close_code;
          if (code != 1000 && code != 1001) {
            const auto& reason = ws.reason().reason;
            log::Line("ws read error: " + CloseText(code, log::Plain(std::string_view(reason.data(), reason.size()))));
          }
        } else if (error == net::error::eof || error == net::error::connection_reset ||
                   error == net::error::broken_pipe || error == http::error::end_of_stream) {
          log::Line("ws read error: " + CloseText(1006, "unexpected EOF"));
        }
      }
      co_return;
    }
    Encoded message = std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (!session->hub.OfferIncoming(std::move(message), session->ResumeReader())) co_await session->AwaitReader();
  }
}

net::awaitable<void> ReadPump(std::shared_ptr<Session> session) {
  try {
    co_await ReadMessages(session);
  } catch (...) {
    LogFailure(std::current_exception());
  }
  // On the way out, always: hand the client to the loop, then close the connection.
  session->ws.control_callback();
  session->hub.Unregister(session, session->ResumeReader());
  co_await session->AwaitReader();
  session->CloseConnection();
}

// How a batch's write ended.
enum class Written { All, Paused, Failed };

// Writes the session's batch as text frames, with one system call when the socket takes
// it all. A ping that is due or a frame of Beast's that waits (a pong, a close) goes out
// after at most the frame being written: from then on only the rest of that frame is
// written, the batch pauses after it, and the messages written so far leave the batch. The
// batch's first frame always goes, so that a stream of pongs cannot hold the messages back.
net::awaitable<Written> WriteBatch(Session& session) {
  SharedSocket& shared = session.ws.next_layer();
  if (!shared.TryBeginGather()) co_await shared.async_begin_gather(net::use_awaitable);
  if (session.closed_by_server) {
    shared.EndGather();
    co_return Written::Failed;
  }
  // Beast's close frame may have gone out meanwhile; nothing may follow it.
  if (!session.ws.is_open()) {
    shared.EndGather();
    co_return Written::Paused;
  }
  size_t count = session.LayOutBatch();
  size_t first = 0;  // the first buffer not yet written whole; a frame is buffers 2k and 2k+1
  Written result = Written::All;
  for (;;) {
    size_t end = count;
    if (session.ping_due || shared.BeastWaiting()) {
      bool frame_begun = first % 2 == 1 || session.buffers[first].data() != session.headers[first / 2].data();
      if (!frame_begun && first > 0) {
        result = Written::Paused;
        break;
      }
      end = first - first % 2 + 2;  // the end of the frame under way (or of the first one)
    }
    beast::error_code error;
    size_t written = session.socket().write_some(std::span(session.buffers.data() + first, end - first), error);
    if (error == net::error::would_block || error == net::error::try_again) error = {};
    if (error) {
      result = Written::Failed;
      break;
    }
    bool frame_done = false;
    while (first < end) {
      net::const_buffer& next = session.buffers[first];
      if (written < next.size()) {
        next += written;
        break;
      }
      written -= next.size();
      ++first;
      if (first % 2 == 0) frame_done = true;  // a message's bytes are the odd buffers
    }
    if (first == count) break;
    if (first == end) {
      // The frame under way is out and a control frame waits for it.
      result = Written::Paused;
      break;
    }
    // The deadline holds for each frame: it starts again whenever one has gone out.
    if (!session.writing || frame_done) session.BeginWrite();
    auto [wait_error] = co_await session.socket().async_wait(tcp::socket::wait_write, kAwait);
    if (wait_error || session.closed_by_server) {
      result = Written::Failed;
      break;
    }
  }
  session.EndWrite();
  shared.EndGather();
  size_t sent = result == Written::All ? session.batch.size() : first / 2;
  session.batch.erase(session.batch.begin(), session.batch.begin() + static_cast<std::ptrdiff_t>(sent));
  session.send.Release(sent);
  co_return result;
}

net::awaitable<void> WritePump(std::shared_ptr<Session> session) {
  auto& ws = session->ws;
  session->ArmTicker();
  session->batch.reserve(kBatch);

  while (!session->closed_by_server) {
    if (!ws.is_open()) {
      // The closing handshake is under way on the reading side (the peer's close frame, a
      // message over the limit): nothing more may be written, and the connection is the
      // reader's to end once the handshake is over, so that the peer gets it whole. What
      // comes meanwhile is let go until the hub has the client's end.
      session->send.Release(session->batch.size());
      session->batch.clear();
      session->ping_due = false;
      session->wake_pending = false;
      SendQueue::Kind kind = session->send.Take(session->batch, kBatch);
      session->send.Release(session->batch.size());
      session->batch.clear();
      if (kind == SendQueue::Kind::Closed) break;
      if (kind == SendQueue::Kind::Empty) co_await session->WaitForWork();
      continue;
    }
    if (session->ping_due) {
      session->ping_due = false;
      session->BeginWrite();
      auto [error] = co_await ws.async_ping({}, kAwait);
      session->EndWrite();
      if (error && ws.is_open()) break;
      continue;
    }
    // The rest of a paused batch goes first.
    SendQueue::Kind kind = SendQueue::Kind::Message;
    if (session->batch.empty()) {
      session->wake_pending = false;
      kind = session->send.Take(session->batch, kBatch);
    }
    if (kind == SendQueue::Kind::Message) {
      if (co_await WriteBatch(*session) == Written::Failed) break;
      continue;
    }
    if (kind == SendQueue::Kind::Closed) {
      // Everything queued before the close has been written; now the close frame.
      if (ws.is_open() && !session->close_sent) {
        session->close_sent = true;
        session->server_began_close = true;
        session->BeginWrite();
        co_await ws.async_close(websocket::close_code::none, kAwait);
        session->EndWrite();
      }
      break;
    }
    co_await session->WaitForWork();
  }
  // Messages taken and never written give their places back.
  session->send.Release(session->batch.size());
  session->batch.clear();
  session->CloseConnection();
}

net::awaitable<void> Start(std::shared_ptr<Session> session, http::request<http::string_body> request) {
  session->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Beast adds a Server field to the handshake's reply whatever it is told: no reply of the
  // server names its software.
  session->ws.next_layer().RewriteNextWrite([](std::string reply) { return WithoutServerField(reply); });
  auto [error] = co_await session->ws.async_accept(request, kAwait);
  session->ws.next_layer().RewriteNextWrite(nullptr);
  if (error) {
    log::Line("ws upgrade error: " + error.message());
    session->CloseConnection();
    co_return;
  }
  // The gather writer only ever tries what the socket takes at once.
  beast::error_code ignored;
  session->socket().non_blocking(true, ignored);
  session->hub.Register(session, session->ResumeReader());
  co_await session->AwaitReader();
  net::co_spawn(session->executor, WritePump(session), session->Ending());
  net::co_spawn(session->executor, ReadPump(session), session->Ending());
}

net::awaitable<void> Refuse(beast::tcp_stream stream, int status, unsigned version, bool head,
                            std::vector<std::pair<std::string, std::string>> reply_headers) {
  http::response<http::string_body> response{static_cast<http::status>(status), version};
  for (const auto& [name, value] : reply_headers) response.set(name, value);
  response.set(http::field::sec_websocket_version, "13");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  if (head) response.body().clear();
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, response, kAwait);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace

void ServeWs(Hub& hub, beast::tcp_stream stream, http::request<http::string_body> request,
             std::vector<std::pair<std::string, std::string>> reply_headers) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : request) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  net::any_io_executor executor = stream.get_executor();
  if (auto refusal = CheckUpgrade(request.method_string(), headers)) {
    log::Line("ws upgrade error: " + refusal->reason);
    net::co_spawn(executor,
                  Refuse(std::move(stream), refusal->status, request.version(), request.method() == http::verb::head,
                         std::move(reply_headers)),
                  LogFailure);
    return;
  }

  // The connection moves onto one of the live channel's loops.
  tcp::socket given = stream.release_socket();
  beast::error_code error;
  tcp::endpoint local = given.local_endpoint(error);
  if (error) {
    log::Line("ws upgrade error: " + error.message());
    return;
  }
  HubLink& link = hub.link();
  LoopSeat seat(link.Loops());
  tcp::socket socket(seat.loop().io());
  // Once released, the descriptor is ours to close until the new socket holds it.
  int descriptor = given.release(error);
  if (error) {
    log::Line("ws upgrade error: " + error.message());
    return;
  }
  socket.assign(local.protocol(), descriptor, error);
  if (error) {
    ::close(descriptor);
    log::Line("ws upgrade error: " + error.message());
    return;
  }
  // Small live messages go out at once instead of waiting for the peer's acknowledgement.
  socket.set_option(tcp::no_delay(true), error);
  EventShard& loop = seat.loop();
  std::shared_ptr<Session> session = NewClient(link, std::move(seat), std::move(socket));
  loop.Adopt(session);
  net::co_spawn(session->executor, Start(session, std::move(request)), session->Ending());
}

}  // namespace tavrin::ws
