// One connection of the HTTP server: reading requests with their time-outs, running the
// handler, writing the reply, and handing the live channel over. The only file of the
// server that sees Boost.Beast's HTTP side.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <string>

#include "log/log.h"
#include "server/host_field.h"
#include "server/static_files.h"
#include "server/transport.h"
#include "ws/serve_ws.h"

namespace tavrin::server {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Where a connection stands, as the stop sees it.
enum class Phase {
  // Reading a request, running its handler or writing its reply. A new connection is here
  // too: until its first request has been read it counts as in progress, as its client may
  // have sent the request already.
  Request,
  // Kept alive between requests, waiting for the first byte of the next one.
  Waiting,
  // Its last reply written and its sending side shut down: what the client still sends is
  // read and dropped until the client closes too.
  Lingering,
  // The live channel took the stream over; it is no longer ours to close.
  HandedOver,
};

// One open connection, as Shutdown sees it.
struct Session {
  explicit Session(tcp::socket socket)
      : executor(socket.get_executor()), stream(std::move(socket)), wait_timer(executor) {}
  // The connection's strand: everything below is touched only there.
  const asio::any_io_executor executor;
  beast::tcp_stream stream;
  Phase phase = Phase::Request;
  // Bounds the wait for a request's first byte, which holds no read buffer and so is not
  // one of the stream's own (timed) reads. `waits` tells each wait from the next, so that a
  // timer's end queued behind a finished wait does not call off a later one.
  asio::steady_timer wait_timer;
  uint64_t waits = 0;
  bool waiting = false;
  bool wait_timed_out = false;
};

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr uint32_t kHeaderLimit = 1 << 20;
// Request bodies are texts and small settings records; this bound only keeps a client from
// filling the memory.
constexpr uint64_t kBodyLimit = uint64_t{64} << 20;
// Beast keeps each header line with 16-bit offsets: a longer name or value cannot be held,
// in a request or in a reply.
constexpr size_t kFieldLimit = std::numeric_limits<uint16_t>::max() - 2;

using Transport = Server::Transport;

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// How many bytes wait to be read on the connection.
std::size_t BytesPending(beast::tcp_stream& stream) {
  beast::error_code error;
  std::size_t pending = stream.socket().available(error);
  return error ? 0 : pending;
}

// The one rule for which connections end at the stop: one kept alive between requests
// whose next request has not begun to arrive. Every other is in progress (a request has
// begun to arrive, is being read, handled or answered) and is served to its end, or
// lingers to its close.
bool EndsAtStop(Session& session) {
  return session.phase == Phase::Waiting && BytesPending(session.stream) == 0;
}

// How long a closing connection drains what its client still sends, at most. A close with
// bytes unread makes the kernel answer with a reset, which destroys the end of a reply
// still on its way to the client: the standard lingering close shuts our sending side
// down after the last reply, reads and drops until the client closes its side too (as it
// does once it has read the reply), then closes. Well within the stop's grace period.
constexpr auto kLingerTime = std::chrono::seconds(2);

// The lingering close of a connection that may still send (its client's next request on
// its way, a body not read after an error reply, the stop).
asio::awaitable<void> Linger(beast::tcp_stream& stream) {
  beast::error_code error;
  stream.socket().shutdown(tcp::socket::shutdown_send, error);
  if (error) co_return;
  stream.expires_after(kLingerTime);
  std::array<char, 1024> dropped;
  do {
    auto [read_error, count] =
        co_await stream.async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
    (void)count;
    error = read_error;
  } while (!error);
}

enum class Waited { Readable, TimedOut, Failed };

// Waits until the connection has bytes to read (or its client closed it), the deadline
// passes, or the stop calls the wait off, without a read buffer: a connection that sends
// nothing costs only its own few records.
asio::awaitable<Waited> WaitForBytes(std::shared_ptr<Session> session, Clock::time_point deadline) {
  Session& s = *session;
  // Most requests come with their connection, or right behind the last reply.
  if (BytesPending(s.stream) > 0) co_return Waited::Readable;
  const uint64_t wait = ++s.waits;
  s.waiting = true;
  s.wait_timed_out = false;
  s.wait_timer.expires_at(deadline);
  s.wait_timer.async_wait([session, wait](beast::error_code error) {
    if (error || !session->waiting || session->waits != wait) return;
    session->wait_timed_out = true;
    beast::error_code ignored;
    session->stream.socket().cancel(ignored);
  });
  auto [error] = co_await s.stream.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  s.waiting = false;
  s.wait_timer.cancel();
  if (s.wait_timed_out) co_return Waited::TimedOut;
  // Called off by the stop: the caller looks at what has arrived.
  if (!error || error == asio::error::operation_aborted) co_return Waited::Readable;
  co_return Waited::Failed;
}

template <class Fields>
bool AcceptableHost(const http::request_header<Fields>& header) {
  std::size_t count = header.count(http::field::host);
  if (count == 0) return header.version() < 11;
  return count == 1 && ValidHostField(header[http::field::host]);
}

bool FitsInField(std::string_view name, std::string_view value) {
  return name.size() <= kFieldLimit && value.size() <= kFieldLimit;
}

// The request parser, with a check Beast leaves to an exception: a header line too long
// to be held fails the read like a header over the limit (and gets 431).
class RequestParser final : public http::request_parser<http::string_body> {
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     beast::error_code& error) override {
    if (!FitsInField(name_text, value)) {
      error = http::error::header_limit;
      return;
    }
    get().insert(name, name_text, value);
  }
};

// A reply to a request that could not be read, written as the connection ends.
asio::awaitable<void> WritePlainError(beast::tcp_stream& stream, std::string_view status_line) {
  std::string reply = "HTTP/1.1 " + std::string(status_line) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::string(status_line);
  stream.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

// Answers a request that could not be read, when the client can still be told why; true
// when it was told (the rest of what it sends is then left unread).
asio::awaitable<bool> AnswerReadError(beast::tcp_stream& stream, beast::error_code error) {
  if (error == http::error::header_limit) {
    co_await WritePlainError(stream, "431 Request Header Fields Too Large");
  } else if (error == http::error::body_limit) {
    co_await WritePlainError(stream, "413 Request Entity Too Large");
  } else if (error.category() == beast::error_code(http::error::bad_method).category() &&
             error != http::error::end_of_stream && error != http::error::partial_message) {
    co_await WritePlainError(stream, "400 Bad Request");
  } else {
    co_return false;
  }
  co_return true;
}

// A reply with a header line too long to be written (a redirect to a very long target)
// becomes an error reply, so that the client still gets an answer.
void FitHeaders(Response& response) {
  bool fits = true;
  for (const auto& [name, value] : response.headers) fits = fits && FitsInField(name, value);
  if (fits) return;
  std::erase_if(response.headers, [](const auto& header) { return !FitsInField(header.first, header.second); });
  writeError(response, 500, "reply header too large");
}

template <class Message>
void CopyHeaders(const Response& response, Message& message) {
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.set(http::field::date, HttpDate());
}

asio::awaitable<beast::error_code> WriteResponse(beast::tcp_stream& stream,
                                                 const http::request<http::string_body>& request,
                                                 Response& response, bool keep_alive) {
  bool no_body = response.status == 204 || response.status == 304 || (response.status >= 100 && response.status < 200);
  if (no_body) response.body.clear();
  if (!no_body && !response.body.empty()) {
    bool has_type = false;
    for (const auto& header : response.headers) {
      has_type = has_type || beast::iequals(header.first, "Content-Type");
    }
    if (!has_type) response.SetHeader("Content-Type", SniffContentType(response.body));
  }
  if (request.method() == http::verb::head) {
    http::response<http::empty_body> reply;
    reply.version(request.version());
    reply.result(static_cast<unsigned>(response.status));
    CopyHeaders(response, reply);
    if (!no_body) reply.content_length(response.body.size());
    reply.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer(reply);
    serializer.split(true);
    auto [error, written] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return error;
  }
  http::response<http::string_body> reply;
  reply.version(request.version());
  reply.result(static_cast<unsigned>(response.status));
  CopyHeaders(response, reply);
  reply.body() = std::move(response.body);
  if (!no_body) reply.content_length(reply.body().size());
  reply.keep_alive(keep_alive);
  auto [error, written] = co_await http::async_write(stream, reply, asio::as_tuple(asio::use_awaitable));
  (void)written;
  co_return error;
}

}  // namespace

void Transport::StartSession(tcp::socket socket) {
  auto executor = socket.get_executor();
  auto session = std::make_shared<Session>(std::move(socket));
  {
    std::lock_guard lock(mutex);
    sessions.insert(session);
  }
  // Posted, not dispatched: the new strand would otherwise start on the accepting loop's
  // thread at once, and a burst of connections would wait for that one thread.
  asio::post(executor, [this, session] { asio::co_spawn(session->executor, Serve(session), LogFailure); });
}

std::shared_ptr<AfterReply> Transport::SecureAfterReply(std::function<void(std::stop_token)> work) {
  auto gate = std::make_shared<AfterReply>();
  auto counted = std::make_shared<Running>(*this);
  bool taken = after_reply.TryRun(
      [gate, counted, work = std::move(work), token = stopping.get_token()] {
        gate->BeginAndWaitForReply();
        work(token);
      },
      [gate, counted] { gate->Refuse(); });
  if (!taken || !gate->WaitSecured()) return nullptr;
  return gate;
}

void Transport::Forget(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex);
  sessions.erase(session);
  changed.notify_all();
}

void Transport::StopSessions(SessionStop step) {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mutex);
    open.assign(sessions.begin(), sessions.end());
  }
  for (auto& session : open) {
    asio::post(session->executor, [session, step] {
      beast::error_code ignored;
      if (session->phase == Phase::HandedOver) return;
      if (step == SessionStop::CloseAll) {
        session->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        session->stream.socket().close(ignored);
      } else if (session->phase == Phase::Waiting) {
        // The wait for the next request is called off, not the connection closed: a request
        // whose first bytes are already here is served, and the connection sees by the rule
        // of the stop what else has arrived before it ends.
        session->stream.socket().cancel(ignored);
      }
    });
  }
}

asio::awaitable<void> Transport::Serve(std::shared_ptr<Session> session) {
  const Clock::time_point connected = Clock::now();
  bool may_send = false;
  try {
    // The first request's first byte is waited for here, before the records for reading and
    // answering requests are made: a connection that sends nothing costs only its session
    // and this wait.
    if (co_await WaitForBytes(session, connected + kReadTimeout) == Waited::Readable) {
      may_send = co_await ServeRequests(session, connected);
    }
  } catch (...) {
    LogFailure(std::current_exception());
  }
  // Every way out closes the connection, unless the live channel took it over. One that may
  // still have the client's bytes on their way (its last reply said the connection closes,
  // or bytes wait unread) lingers first; one left idle, or that its client closed, closes at
  // once.
  if (session->phase != Phase::HandedOver) {
    if (may_send || BytesPending(session->stream) > 0) {
      session->phase = Phase::Lingering;
      co_await Linger(session->stream);
    }
    session->stream.close();
  }
  Forget(session);
}

asio::awaitable<bool> Transport::ServeRequests(std::shared_ptr<Session> session, Clock::time_point connected) {
  beast::tcp_stream& stream = session->stream;
  beast::flat_buffer buffer;
  bool first = true;
  Clock::time_point read_start = connected;
  while (true) {
    if (buffer.size() == 0) {
      // Wait for the first byte of the next request: between requests idle until it comes.
      // (The first one's has come already.)
      if (!first) {
        session->phase = Phase::Waiting;
        if (shutting_down && EndsAtStop(*session)) co_return false;
        Waited waited = co_await WaitForBytes(session, Clock::now() + kIdleTimeout);
        if (waited != Waited::Readable || (shutting_down && EndsAtStop(*session))) co_return false;
        // The next request has begun to arrive: it is in progress from here on, and the stop
        // no longer calls off what it reads.
        session->phase = Phase::Request;
        read_start = Clock::now();
      }
      // The buffer is taken now that the request has begun to arrive, as large as what is
      // here (within bounds); the reads of the request make it grow as they need.
      std::size_t pending = std::clamp<std::size_t>(BytesPending(stream), 512, 16 * 1024);
      stream.expires_at(read_start + kReadTimeout);
      auto [error, count] = co_await stream.async_read_some(buffer.prepare(pending), asio::as_tuple(asio::use_awaitable));
      if (error) co_return false;
      buffer.commit(count);
    }
    first = false;

    stream.expires_at(read_start + kReadTimeout);
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [header_error, header_count] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)header_count;
    if (header_error) co_return co_await AnswerReadError(stream, header_error);
    Clock::time_point headers_read = Clock::now();
    // A request names its host at most once and in the form of a host and port; an
    // HTTP/1.1 request must name it (RFC 9112, section 3.2).
    if (!AcceptableHost(parser.get())) {
      co_await WritePlainError(stream, "400 Bad Request");
      co_return true;
    }
    if (beast::iequals(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [continue_error, continue_count] = co_await asio::async_write(
          stream, asio::buffer(kContinue.data(), kContinue.size()), asio::as_tuple(asio::use_awaitable));
      (void)continue_count;
      if (continue_error) co_return false;
    }
    if (!parser.is_done()) {
      auto [body_error, body_count] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)body_count;
      if (body_error) co_return co_await AnswerReadError(stream, body_error);
    }
    stream.expires_never();
    http::request<http::string_body> message = parser.release();
    // The connection was ended past the stop's deadline while the request was read: it can
    // no longer be answered, so it is not carried out.
    if (!stream.socket().is_open()) co_return false;
    // While the handler runs the connection holds no read buffer (unless the next request is
    // already in it), so that many waiting requests hold little of the network threads'
    // memory.
    if (buffer.size() == 0) buffer.shrink_to_fit();

    Request request;
    request.method = std::string(message.method_string());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    Response response;
    Routed routed = RouteRequest(*router, message.target(), request, response);
    if (routed.disposition == Disposition::WebSocket && server.hub != nullptr) {
      // The live channel takes the connection over; it is no longer ours to close. Its
      // refusals carry the same cross-origin headers as every other reply. Serve forgets
      // the connection on its way out.
      session->phase = Phase::HandedOver;
      ws::ServeWs(*server.hub, std::move(stream), std::move(message), std::move(response.headers));
      co_return false;
    }
    // The work after the reply has its worker before the reply goes out (or the request is
    // refused); it starts once the write is over, whatever became of it, as this request
    // ends on every way out: the request was accepted, and a client that left at once does
    // not call it off.
    std::shared_ptr<AfterReply> after_reply_work;
    struct ReleaseAfterReply {
      std::shared_ptr<AfterReply>& work;
      ~ReleaseAfterReply() {
        if (work) work->Written();
      }
    } release_after_reply{after_reply_work};
    if (routed.disposition == Disposition::Handler) {
      request.body = std::move(message.body());
      const Route* route = routed.route;
      auto run = [this, route, &request, &response, &after_reply_work] {
        auto fail = [&response](const std::string& line) {
          log::Line(line);
          response.body.clear();
          response.after_flush = nullptr;
          response.stop_after_flush.reset();
          writeError(response, 500, "internal server error");
        };
        try {
          route->handler(request, response);
        } catch (const std::exception& failure) {
          fail("server: panic serving " + log::Quote(request.path) + ": " + log::Plain(failure.what()));
        } catch (...) {
          fail("server: panic serving " + log::Quote(request.path));
        }
        if (response.after_flush) {
          after_reply_work = SecureAfterReply(std::move(response.after_flush));
          response.after_flush = nullptr;
          if (!after_reply_work) {
            response.body.clear();
            response.stop_after_flush.reset();
            writeError(response, 503, "server busy");
          }
        }
      };
      if (route->never_blocks) {
        // Needs no worker: runs here, whatever the number of handlers running.
        run();
      } else if (!co_await RunOnThread(std::move(run))) {
        writeError(response, 503, "server busy");
      }
    }
    FitHeaders(response);
    // A target that could not be read ends the connection after its 400.
    bool keep_alive = message.keep_alive() && !shutting_down &&
                      !(routed.disposition == Disposition::Replied && response.status == 400);
    std::optional<std::chrono::milliseconds> stop_after = response.stop_after_flush;
    // A reply that comes after the write time-out is lost with the connection.
    Clock::time_point write_deadline = headers_read + kWriteTimeout;
    beast::error_code write_error = beast::error::timeout;
    std::exception_ptr write_failure;
    if (Clock::now() < write_deadline) {
      stream.expires_at(write_deadline);
      try {
        write_error = co_await WriteResponse(stream, message, response, keep_alive);
      } catch (...) {
        write_failure = std::current_exception();
      }
    }
    if (stop_after) stop_timer.Arm(*stop_after);
    if (write_failure) std::rethrow_exception(write_failure);
    if (write_error) co_return false;
    // A reply that closes the connection: the client's next request may be on its way.
    if (!keep_alive) co_return true;
  }
}

}  // namespace tavrin::server
