// The listening HTTP/1.1 server: connections, time-outs, graceful shutdown, and the
// hand-over of the live channel. The only file of the server that sees Boost.Beast.
//
// Each connection is a coroutine on a strand of its own; the io threads only move bytes.
// Every request's handler runs on a thread of its own, so a handler that blocks (screen
// tools, voice switching) never holds up another connection. A failure inside one
// connection ends that connection only: nothing may escape an io thread.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "server/router.h"
#include "server/server.h"
#include "server/static_files.h"
#include "text/text.h"
#include "ws/serve_ws.h"

namespace tavrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kShutdownDeadline = std::chrono::seconds(5);
constexpr uint32_t kHeaderLimit = 1 << 20;
// Request bodies are texts and small settings records; this bound only keeps a client from
// filling the memory.
constexpr uint64_t kBodyLimit = uint64_t{64} << 20;
// Beast keeps each header line with 16-bit offsets: a longer name or value cannot be held,
// in a request or in a reply.
constexpr size_t kFieldLimit = std::numeric_limits<uint16_t>::max() - 2;
// Network threads of the HTTP side: they only move the bytes of requests and files (the
// handlers run on threads of their own, the live channel on its own loops), so two suffice.
constexpr unsigned kIoThreads = 2;

// One open connection, as Shutdown sees it.
struct Session {
  explicit Session(tcp::socket socket) : executor(socket.get_executor()), stream(std::move(socket)) {}
  // The connection's strand: everything below is touched only there.
  const asio::any_io_executor executor;
  beast::tcp_stream stream;
  // True while the connection waits for the first byte of a request.
  bool idle = true;
  // Set when the live channel took the stream over; it is no longer ours to close.
  bool handed_over = false;
};

// Mutable only under the mutex: guards Server::transport, read by Shutdown on the main
// thread and written by Start on the serving thread.
std::mutex transport_mutex;

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// One line for a failure that ended a connection (or the listener's loop).
void LogFailure(std::exception_ptr failure) { log::Failure("server: connection failed", failure); }

// An io thread. Every connection catches its own failures; this only keeps a failure
// inside a network operation from ending the process.
void RunNetwork(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (...) {
      LogFailure(std::current_exception());
    }
  }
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

// Starts the work that follows a reply (restart, stop) on a thread of its own.
void StartAfterReply(std::function<void()> work) {
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  try {
    std::thread([shared] { (*shared)(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work runs here rather than not at all.
    (*shared)();
  }
}

}  // namespace

struct Server::Transport {
  explicit Transport(Server& owner) : server(owner) {}

  ~Transport() {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return handlers_running == 0; });
    }
    work.reset();
    io.stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  Server& server;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  // The acceptor is touched only on its own strand.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(io);
  tcp::acceptor acceptor{accept_strand};
  std::unique_ptr<Router> router;

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Session>> sessions;  // under mutex
  int handlers_running = 0;                     // under mutex
  bool accepting = false;                       // under mutex
  std::atomic<bool> shutting_down{false};

  void Forget(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex);
    sessions.erase(session);
    changed.notify_all();
  }

  // Closes the connections that wait for a request (all of them when `everything`).
  void CloseSessions(bool everything) {
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(mutex);
      open.assign(sessions.begin(), sessions.end());
    }
    for (auto& session : open) {
      asio::post(session->executor, [session, everything] {
        if (!session->handed_over && (everything || session->idle)) {
          beast::error_code ignored;
          session->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          session->stream.socket().close(ignored);
        }
      });
    }
  }

  // Runs the work on a thread of its own and resumes the coroutine on its strand after.
  template <class Function>
  auto RunOnThread(Function function) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto completion, Function work) {
          {
            std::lock_guard lock(mutex);
            ++handlers_running;
          }
          auto task = [this, work = std::move(work), completion = std::move(completion)]() mutable {
            work();
            auto executor = asio::get_associated_executor(completion);
            asio::post(executor, std::move(completion));
            std::lock_guard lock(mutex);
            --handlers_running;
            changed.notify_all();
          };
          auto shared = std::make_shared<decltype(task)>(std::move(task));
          try {
            std::thread([shared] { (*shared)(); }).detach();
          } catch (const std::system_error&) {
            // No thread to be had: the work runs here rather than not at all.
            (*shared)();
          }
        },
        asio::use_awaitable, std::move(function));
  }

  asio::awaitable<void> Accept();
  // One connection from its first byte to its end; Serve closes it however the requests
  // end.
  asio::awaitable<void> Serve(std::shared_ptr<Session> session);
  asio::awaitable<void> ServeRequests(std::shared_ptr<Session> session);
};

namespace {

using Transport = Server::Transport;

// A reply to a request that could not be read, written as the connection ends.
asio::awaitable<void> WritePlainError(beast::tcp_stream& stream, std::string_view status_line) {
  std::string reply = "HTTP/1.1 " + std::string(status_line) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::string(status_line);
  stream.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

// Answers a request that could not be read, when the client can still be told why.
asio::awaitable<void> AnswerReadError(beast::tcp_stream& stream, beast::error_code error) {
  if (error == http::error::header_limit) {
    co_await WritePlainError(stream, "431 Request Header Fields Too Large");
  } else if (error == http::error::body_limit) {
    co_await WritePlainError(stream, "413 Request Entity Too Large");
  } else if (error.category() == beast::error_code(http::error::bad_method).category() &&
             error != http::error::end_of_stream && error != http::error::partial_message) {
    co_await WritePlainError(stream, "400 Bad Request");
  }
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

asio::awaitable<void> Transport::Serve(std::shared_ptr<Session> session) {
  try {
    co_await ServeRequests(session);
  } catch (...) {
    LogFailure(std::current_exception());
  }
  // Every way out closes the connection, unless the live channel took it over.
  if (!session->handed_over) {
    beast::error_code ignored;
    session->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    session->stream.close();
  }
  Forget(session);
}

asio::awaitable<void> Transport::ServeRequests(std::shared_ptr<Session> session) {
  beast::tcp_stream& stream = session->stream;
  beast::flat_buffer buffer;
  bool first = true;
  Clock::time_point read_start = Clock::now();
  while (true) {
    // Wait for the first byte of the next request: idle until it comes.
    if (buffer.size() == 0) {
      session->idle = true;
      if (shutting_down) co_return;
      if (first) {
        stream.expires_at(read_start + kReadTimeout);
      } else {
        stream.expires_after(kIdleTimeout);
      }
      auto [error, count] =
          co_await stream.async_read_some(buffer.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      buffer.commit(count);
      if (!first) read_start = Clock::now();
    }
    session->idle = false;
    first = false;

    stream.expires_at(read_start + kReadTimeout);
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [header_error, header_count] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)header_count;
    if (header_error) {
      co_await AnswerReadError(stream, header_error);
      co_return;
    }
    Clock::time_point headers_read = Clock::now();
    if (beast::iequals(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [continue_error, continue_count] = co_await asio::async_write(
          stream, asio::buffer(kContinue.data(), kContinue.size()), asio::as_tuple(asio::use_awaitable));
      (void)continue_count;
      if (continue_error) co_return;
    }
    if (!parser.is_done()) {
      auto [body_error, body_count] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)body_count;
      if (body_error) {
        co_await AnswerReadError(stream, body_error);
        co_return;
      }
    }
    stream.expires_never();
    http::request<http::string_body> message = parser.release();

    Request request;
    request.method = std::string(message.method_string());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    Response response;
    Routed routed = RouteRequest(*router, message.target(), request, response);
    if (routed.disposition == Disposition::WebSocket && server.hub != nullptr) {
      // The live channel takes the connection over; it is no longer ours to close. Its
      // refusals carry the same cross-origin headers as every other reply.
      session->handed_over = true;
      Forget(session);
      ws::ServeWs(*server.hub, std::move(stream), std::move(message), std::move(response.headers));
      co_return;
    }
    if (routed.disposition == Disposition::Handler) {
      request.body = std::move(message.body());
      const Route* route = routed.route;
      co_await RunOnThread([route, &request, &response] {
        auto fail = [&response](const std::string& line) {
          log::Line(line);
          response.body.clear();
          response.after_flush = nullptr;
          writeError(response, 500, "internal server error");
        };
        try {
          route->handler(request, response);
        } catch (const std::exception& failure) {
          fail("server: panic serving " + log::Quote(request.path) + ": " + failure.what());
        } catch (...) {
          fail("server: panic serving " + log::Quote(request.path));
        }
      });
    }
    FitHeaders(response);
    // A target that could not be read ends the connection after its 400.
    bool keep_alive = message.keep_alive() && !shutting_down &&
                      !(routed.disposition == Disposition::Replied && response.status == 400);
    auto after_flush = std::move(response.after_flush);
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
    // The work after the reply starts whatever became of the write: the request was
    // accepted, and a client that left at once does not call it off.
    if (after_flush) StartAfterReply(std::move(after_flush));
    if (write_failure) std::rethrow_exception(write_failure);
    if (write_error || !keep_alive) co_return;
  }
}

asio::awaitable<void> Transport::Accept() {
  int failures = 0;
  beast::error_code ignored;
  const tcp protocol = acceptor.local_endpoint(ignored).protocol();
  while (true) {
    // Connections are taken with accept4, so that each socket is closed on exec from its
    // first moment: no program the server starts inherits a client's connection.
    auto [wait_error] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open() || wait_error == asio::error::operation_aborted || shutting_down) break;
    int accepted = -1;
    int accept_errno = 0;
    if (!wait_error) {
      accepted = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      accept_errno = errno;
    }
    if (accepted < 0) {
      // Nothing left to take (another wake-up got it, or the peer gave up): wait again.
      if (!wait_error && (accept_errno == EAGAIN || accept_errno == EWOULDBLOCK || accept_errno == EINTR ||
                          accept_errno == ECONNABORTED)) {
        continue;
      }
      // Out of descriptors and the like: wait a little, as the condition may pass.
      ++failures;
      asio::steady_timer pause(accept_strand, std::chrono::milliseconds(std::min(1000, 5 << std::min(failures, 8))));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failures = 0;
    auto strand = asio::make_strand(io);
    tcp::socket socket(strand);
    beast::error_code error;
    socket.assign(protocol, accepted, error);
    if (error) {
      ::close(accepted);
      continue;
    }
    auto session = std::make_shared<Session>(std::move(socket));
    {
      std::lock_guard lock(mutex);
      sessions.insert(session);
    }
    asio::co_spawn(strand, Serve(session), LogFailure);
  }
  std::lock_guard lock(mutex);
  accepting = false;
  changed.notify_all();
}

namespace {

using text::LowerFirst;

// Splits "host:port", "[v6]:port" or ":port".
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

Status Listen(tcp::acceptor& acceptor, asio::io_context& io, const std::string& address) {
  std::string host;
  std::string port;
  std::string context = "listen tcp " + address;
  if (!SplitHostPort(address, host, port)) return MakeError(context + ": missing port in address");
  // A numeric port must fit 16 bits; the resolver would silently wrap 70000 to 4464.
  if (!port.empty() && port.find_first_not_of("+-0123456789") == std::string::npos) {
    bool digits = port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || port.size() > 5 || std::stoul(port) > 65535) {
      return MakeError(context + ": address " + port + ": invalid port");
    }
  }
  std::vector<tcp::endpoint> endpoints;
  beast::error_code error;
  if (host.empty()) {
    tcp::resolver resolver(io);
    auto results = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, error);
    if (error) return MakeError(context + ": unknown port");
    unsigned short number = results.begin()->endpoint().port();
    endpoints = {tcp::endpoint(asio::ip::address_v6::any(), number), tcp::endpoint(asio::ip::address_v4::any(), number)};
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, error);
    if (error) return MakeError(context + ": " + LowerFirst(error.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  std::string last_error = "no address";
  for (const auto& endpoint : endpoints) {
    // Opened closed-on-exec, so that no program the server starts holds the port.
    int listening = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listening < 0) {
      last_error = "socket: " + LowerFirst(std::error_code(errno, std::system_category()).message());
      continue;
    }
    acceptor.assign(endpoint.protocol(), listening, error);
    if (error) {
      ::close(listening);
      last_error = "socket: " + LowerFirst(error.message());
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), error);
    acceptor.bind(endpoint, error);
    if (error) {
      last_error = "bind: " + LowerFirst(error.message());
      beast::error_code ignored;
      acceptor.close(ignored);
      // Only a missing IPv6 stack moves on to the IPv4 wildcard.
      if (host.empty() && error != asio::error::address_family_not_supported &&
          error != boost::system::errc::address_not_available) {
        break;
      }
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      last_error = "listen: " + LowerFirst(error.message());
      beast::error_code ignored;
      acceptor.close(ignored);
      continue;
    }
    // A wake-up whose connection is already gone must not block the accepting loop.
    beast::error_code ignored;
    acceptor.non_blocking(true, ignored);
    return {};
  }
  return MakeError(context + ": " + last_error);
}

}  // namespace

Status Start(Server& server) {
  std::vector<Route> routes;
  if (server.hub != nullptr) routes.push_back({"GET /ws", nullptr});  // served by the transport
  for (auto* group : {&TextRoutes, &AdminRoutes, &VoiceRoutes, &ServiceRoutes}) {
    for (auto& route : group(server)) routes.push_back(std::move(route));
  }
  const embedded::FS* tree = server.staticFS;
  routes.push_back({"/", [tree](const Request& request, Response& response) {
                      static const embedded::FS kEmpty;
                      handleSPA(tree != nullptr ? *tree : kEmpty, request, response);
                    }});

  auto transport = std::make_shared<Transport>(server);
  transport->router = std::make_unique<Router>(std::move(routes));
  std::string address = server.cfg->Get().ListenAddr;
  {
    std::lock_guard lock(transport_mutex);
    if (server.transport) return MakeError("http: Server already started");
    server.transport = transport;
  }
  // The socket is opened before the line is written, so that anyone who waits for the line
  // finds the port taking connections; a failure is still reported after the line.
  Status listening = Listen(transport->acceptor, transport->io, address);
  log::Line("server: listening on " + address);
  if (!listening) return listening;

  std::unique_lock lock(transport->mutex);
  if (transport->shutting_down) return MakeError("http: Server closed");
  transport->accepting = true;
  asio::co_spawn(transport->accept_strand, transport->Accept(), LogFailure);
  for (unsigned i = 0; i < kIoThreads; ++i) {
    transport->threads.emplace_back([raw = transport.get()] { RunNetwork(raw->io); });
  }
  transport->changed.wait(lock, [&] { return !transport->accepting; });
  return MakeError("http: Server closed");
}

void Shutdown(Server& server) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(transport_mutex);
    transport = server.transport;
  }
  if (!transport) return;
  {
    std::lock_guard lock(transport->mutex);
    transport->shutting_down = true;
  }
  asio::post(transport->accept_strand, [raw = transport.get()] {
    beast::error_code ignored;
    raw->acceptor.close(ignored);
  });
  transport->CloseSessions(false);
  std::unique_lock lock(transport->mutex);
  bool drained = transport->changed.wait_for(lock, kShutdownDeadline, [&] { return transport->sessions.empty(); });
  lock.unlock();
  // Past the deadline the requests still running lose their connections.
  if (!drained) transport->CloseSessions(true);
}

}  // namespace tavrin::server
