// One browser connection: the WebSocket upgrade, the reader that feeds the hub's incoming
// queue and the writer that drains the client's send queue. The only file of the hub that
// includes Boost.Beast.
//
// Both tasks of a connection run as coroutines on one strand of the HTTP server's
// io_context, so the stream, its timers and the flags below are touched by one task at a
// time. The hub's loop reaches them only through posts onto that strand. A failure that
// escapes a task is logged and ends that connection only.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "ws/hub_internal.h"
#include "ws/serve_ws.h"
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

// The connection's intervals. Tests shorten them through the environment, read once.
struct Timing {
  Clock::duration ping_period = std::chrono::seconds(54);
  Clock::duration pong_wait = std::chrono::seconds(60);
  Clock::duration write_wait = std::chrono::seconds(10);
};

Clock::duration FromEnvironment(const char* name, Clock::duration fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long long milliseconds = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || milliseconds <= 0) return fallback;
  return std::chrono::milliseconds(milliseconds);
}

const Timing& Timings() {
  static const Timing timing = [] {
    Timing defaults;
    return Timing{FromEnvironment("TAVRIN_TEST_WS_PING_MS", defaults.ping_period),
                  FromEnvironment("TAVRIN_TEST_WS_PONG_WAIT_MS", defaults.pong_wait),
                  FromEnvironment("TAVRIN_TEST_WS_WRITE_WAIT_MS", defaults.write_wait)};
  }();
  return timing;
}

std::string CloseName(uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

std::string CloseText(uint16_t code, const std::string& reason) {
  std::string text = "websocket: close " + std::to_string(code);
  std::string name = CloseName(code);
  if (!name.empty()) text += " (" + name + ")";
  if (!reason.empty()) text += ": " + reason;
  return text;
}

// One line for a failure that escaped a connection's task.
void LogFailure(std::exception_ptr failure) { log::Failure("ws connection failed", failure); }

// A wait for the hub's loop: the loop's callback posts onto the strand and ends the wait.
struct Signal {
  explicit Signal(const net::any_io_executor& executor) : timer(executor) {}
  net::steady_timer timer;
  bool done = false;
};

struct Session : std::enable_shared_from_this<Session> {
  Session(Hub::Impl& hub, const net::any_io_executor& io, const net::any_io_executor& strand, tcp::socket socket)
      : hub(hub),
        io(io),
        strand(strand),
        ws(std::move(socket)),
        read_deadline(strand),
        write_deadline(strand),
        wake(strand),
        reader_signal(std::make_shared<Signal>(strand)),
        client(std::make_shared<Client>()) {}

  Hub::Impl& hub;
  net::any_io_executor io;  // the HTTP server's io_context
  net::any_io_executor strand;
  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer read_deadline;
  net::steady_timer write_deadline;
  net::steady_timer wake;  // the writer's wait on its send queue and its ticker at once
  std::shared_ptr<Signal> reader_signal;
  std::shared_ptr<Client> client;
  bool closed_by_server = false;
  // The closing handshake: whether a close frame of ours is on its way, whether this side
  // began the handshake, and the code of the peer's close frame once one has come.
  bool close_sent = false;
  bool server_began_close = false;
  std::optional<uint16_t> peer_close_code;
  // The write deadline, kept lazily: one timer checks the write in progress instead of a
  // timer set and cancelled for every message.
  bool writing = false;
  Clock::time_point write_started;
  bool watchdog_armed = false;

  // Closes the connection (a second close has no effect) and stops the timers.
  void CloseConnection() {
    closed_by_server = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
    read_deadline.cancel();
    write_deadline.cancel();
    wake.cancel();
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

  // A callback for the hub's loop that ends the reader's current wait.
  std::function<void()> ResumeReader() {
    std::shared_ptr<Signal> signal = reader_signal;
    signal->done = false;
    net::any_io_executor executor = strand;
    return [signal, executor] {
      net::post(executor, [signal] {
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
std::shared_ptr<Session> NewClient(Hub::Impl& hub, const net::any_io_executor& io, const net::any_io_executor& strand,
                                   tcp::socket socket) {
  return std::make_shared<Session>(hub, io, strand, std::move(socket));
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
          if (code != 1000 && code != 1001)
            log::Line("ws read error: " +
                      CloseText(code, ws.reason().reason.empty() ? "" : log::Quote(ws.reason().reason.c_str())));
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
  session->hub.Unregister(session->client, session->ResumeReader());
  co_await session->AwaitReader();
  session->CloseConnection();
}

net::awaitable<void> WritePump(std::shared_ptr<Session> session) {
  auto& ws = session->ws;
  const Timing& timing = Timings();
  Clock::time_point next_ping = Clock::now() + timing.ping_period;
  ws.text(true);
  ws.auto_fragment(false);

  for (;;) {
    if (Clock::now() >= next_ping) {
      next_ping += timing.ping_period;
      if (next_ping <= Clock::now()) next_ping = Clock::now() + timing.ping_period;
      session->BeginWrite();
      auto [error] = co_await ws.async_ping({}, kAwait);
      session->EndWrite();
      if (error) break;
      continue;
    }
    SendQueue::Next next = session->client->send.Pop();
    if (next.kind == SendQueue::Kind::Message) {
      session->BeginWrite();
      auto [error, written] = co_await ws.async_write(net::buffer(*next.message), kAwait);
      session->EndWrite();
      if (error) break;
      continue;
    }
    if (next.kind == SendQueue::Kind::Closed) {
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
    session->wake.expires_at(next_ping);
    co_await session->wake.async_wait(kAwait);
  }
  session->CloseConnection();
}

net::awaitable<void> Start(std::shared_ptr<Session> session, http::request<http::string_body> request) {
  beast::get_lowest_layer(session->ws).expires_never();
  session->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  auto [error] = co_await session->ws.async_accept(request, kAwait);
  if (error) {
    log::Line("ws upgrade error: " + error.message());
    session->CloseConnection();
    co_return;
  }
  std::weak_ptr<Session> weak = session;
  net::any_io_executor executor = session->strand;
  session->client->send.SetWake([weak, executor] {
    if (auto alive = weak.lock()) net::post(executor, [alive] { alive->wake.cancel(); });
  });
  // After a broadcast the loop hands every writer to wake to the io threads at once.
  net::any_io_executor io = session->io;
  session->client->wake_together = [io](const std::vector<std::shared_ptr<Client>>& clients) {
    net::post(io, [clients] {
      for (const auto& client : clients) client->send.Wake();
    });
  };
  session->hub.Register(session->client, session->ResumeReader());
  co_await session->AwaitReader();
  net::co_spawn(session->strand, WritePump(session), session->Ending());
  net::co_spawn(session->strand, ReadPump(session), session->Ending());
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

  // The connection moves onto a strand of its own, shared by its reader and writer.
  tcp::socket given = stream.release_socket();
  beast::error_code error;
  tcp::endpoint local = given.local_endpoint(error);
  if (error) {
    log::Line("ws upgrade error: " + error.message());
    return;
  }
  net::any_io_executor strand = net::make_strand(executor);
  tcp::socket socket(strand);
  socket.assign(local.protocol(), given.release(error), error);
  if (error) {
    log::Line("ws upgrade error: " + error.message());
    return;
  }
  // Small live messages go out at once instead of waiting for the peer's acknowledgement.
  socket.set_option(tcp::no_delay(true), error);
  std::shared_ptr<Session> session = NewClient(hub.impl(), executor, strand, std::move(socket));
  net::co_spawn(strand, Start(session, std::move(request)), session->Ending());
}

}  // namespace tavrin::ws
