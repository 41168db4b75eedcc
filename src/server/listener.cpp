// The listening side of the HTTP server: the listening socket, the accepting loop, the
// network threads and the graceful shutdown.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "log/log.h"
#include "server/listen_address.h"
#include "server/static_files.h"
#include "server/transport.h"
#include "text/text.h"

namespace tavrin::server {

namespace {

// Connections taken at one wake-up of the accepting loop at most: the loop then lets the
// network thread go (and looks for the stop) before it takes more, so that a flood of new
// connections never holds a thread or the stop.
constexpr int kAcceptBatch = 64;

// How many connections wait in the listening socket's queue now; the queue's bound when
// the system does not say.
int QueuedConnections(int listening) {
  tcp_info info{};
  socklen_t length = sizeof info;
  // For a listening socket the system counts its accept queue in this field.
  if (::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      length >= offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked) {
    return static_cast<int>(std::min<uint32_t>(info.tcpi_unacked, INT_MAX));
  }
  return SOMAXCONN;
}

// Network threads of the HTTP side: they only move the bytes of requests and files (the
// handlers run on the handler pool, the live channel on its own loops), so two suffice.
constexpr unsigned kIoThreads = 2;

// An io thread. Every connection catches its own failures; this only keeps a failure
// inside a network operation from ending the process (memory running out ends it).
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

using text::LowerFirst;

Result<void> Listen(tcp::acceptor& acceptor, asio::io_context& io, const std::string& address) {
  Result<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed) return parsed.error();
  const std::string& host = parsed->host;
  const std::string& port = parsed->port;
  std::string context = "listen tcp " + address;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code error;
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
      boost::system::error_code ignored;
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
      boost::system::error_code ignored;
      acceptor.close(ignored);
      continue;
    }
    // A wake-up whose connection is already gone must not block the accepting loop.
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);
    return {};
  }
  return MakeError(context + ": " + last_error);
}

}  // namespace

void LogFailure(std::exception_ptr failure) { log::Escaped("server: connection failed", failure); }

Server::Transport::~Transport() {
  handlers.Join();
  after_reply.Join();
  work.reset();
  io.stop();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

using Transport = Server::Transport;

Transport::Running::Running(Transport& owner) : transport(owner) {
  std::lock_guard lock(transport.mutex);
  ++transport.running;
}

Transport::Running::~Running() {
  std::lock_guard lock(transport.mutex);
  --transport.running;
  transport.changed.notify_all();
}

int Transport::TakePending(const tcp& protocol, int most) {
  int taken = 0;
  // The listening socket does not block: this ends once none waits. Connections are taken
  // with accept4, so that each socket is closed on exec from its first moment: no program
  // the server starts inherits a client's connection.
  while (taken < most) {
    int accepted = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? taken : -errno;
    }
    Adopt(protocol, accepted);
    ++taken;
  }
  return taken;
}

void Transport::CloseAcceptor() noexcept {
  boost::system::error_code ignored;
  if (acceptor.is_open()) {
    const tcp protocol = acceptor.local_endpoint(ignored).protocol();
    // Out of descriptors leaves the rest to be reset by the close.
    (void)TakePending(protocol, QueuedConnections(acceptor.native_handle()));
  }
  acceptor.close(ignored);
}

void Transport::Adopt(const tcp& protocol, int accepted) noexcept {
  try {
    tcp::socket socket(asio::make_strand(io));
    boost::system::error_code error;
    socket.assign(protocol, accepted, error);
    if (error) {
      ::close(accepted);
      return;
    }
    accepted = -1;
    StartSession(std::move(socket));
  } catch (...) {
    if (accepted >= 0) ::close(accepted);
    LogFailure(std::current_exception());
  }
}

asio::awaitable<void> Transport::Accept() {
  // However the loop ends (the stop, or a failure), the connections already waiting are
  // taken before the loop counts as ended, so that the stop's wait covers them and nothing
  // is adopted once it is over.
  struct Ended {
    Transport& transport;
    ~Ended() {
      // A frame destroyed with the io context (never the case after a stop that saw the loop
      // end) has nothing left to take.
      if (transport.io.stopped()) return;
      transport.CloseAcceptor();
      std::lock_guard lock(transport.mutex);
      transport.accepting = false;
      transport.changed.notify_all();
    }
  } ended{*this};
  int failures = 0;
  bool more = false;  // the last batch was full: more may wait
  boost::system::error_code ignored;
  const tcp protocol = acceptor.local_endpoint(ignored).protocol();
  asio::steady_timer pause(accept_strand);
  while (!shutting_down && acceptor.is_open()) {
    int taken = 0;
    if (more) {
      // Other work of the network threads first; no new wake-up comes for what already waits.
      co_await asio::post(accept_strand, asio::use_awaitable);
    } else {
      auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_error == asio::error::operation_aborted) break;
      if (wait_error) taken = -wait_error.value();
    }
    if (!acceptor.is_open() || shutting_down) break;
    if (taken == 0) taken = TakePending(protocol, kAcceptBatch);
    more = taken == kAcceptBatch;
    if (taken >= 0) {
      failures = 0;
      continue;
    }
    // Out of descriptors and the like: wait a little, as the condition may pass.
    ++failures;
    pause.expires_after(std::chrono::milliseconds(std::min(1000, 5 << std::min(failures, 8))));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Result<void> Start(Server& server) {
  std::vector<Route> routes;
  if (server.hub != nullptr) routes.push_back({"GET /ws", nullptr});  // served by the transport
  for (auto* group : {&TextRoutes, &AdminRoutes, &VoiceRoutes, &ServiceRoutes}) {
    for (auto& route : group(server)) routes.push_back(std::move(route));
  }
  const embedded::FS* tree = server.staticFS;
  // The client's files come from memory: served without a worker.
  routes.push_back({"/",
                    [tree](const Request& request, Response& response) {
                      static const embedded::FS kEmpty;
                      handleSPA(tree != nullptr ? *tree : kEmpty, request, response);
                    },
                    /*never_blocks=*/true});

  auto transport = std::make_shared<Transport>(server);
  transport->router = std::make_unique<Router>(std::move(routes));
  std::string address = server.cfg->Get().ListenAddr;
  {
    std::lock_guard lock(server.transport_mutex);
    // A stop that came before the server was built: nothing is served.
    if (server.stopped) return MakeError("http: Server closed");
    if (server.transport) return MakeError("http: Server already started");
    server.transport = transport;
  }
  // The socket is opened before the line is written, so that anyone who waits for the line
  // finds the port taking connections; a failure is still reported after the line.
  Result<void> listening = Listen(transport->acceptor, transport->io, address);
  log::Line("server: listening on " + log::Plain(address));
  if (!listening) return listening;

  std::unique_lock lock(transport->mutex);
  if (transport->shutting_down) return MakeError("http: Server closed");
  try {
    for (unsigned i = 0; i < kIoThreads; ++i) {
      transport->threads.emplace_back([raw = transport.get()] { RunNetwork(raw->io); });
    }
    transport->accepting = true;
    asio::co_spawn(transport->accept_strand, transport->Accept(), LogFailure);
  } catch (const std::exception& failure) {
    // Nothing accepts: the network threads made so far are ended, and then the listening
    // socket is closed, so that clients are refused rather than left waiting. The stop
    // finds nothing to wait for.
    transport->accepting = false;
    lock.unlock();
    transport->io.stop();
    for (auto& thread : transport->threads) thread.join();
    transport->threads.clear();
    boost::system::error_code ignored;
    transport->acceptor.close(ignored);
    return MakeError(std::string("http: ") + failure.what());
  }
  transport->changed.wait(lock, [&] { return !transport->accepting; });
  return MakeError("http: Server closed");
}

bool Shutdown(Server& server, std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(server.transport_mutex);
    server.stopped = true;
    transport = server.transport;
  }
  // Downloads still transferring are called off; none is waited for.
  if (server.modelsMgr) server.modelsMgr->Close();
  if (!transport) return true;
  {
    std::lock_guard lock(transport->mutex);
    transport->shutting_down = true;
  }
  transport->stopping.request_stop();
  asio::post(transport->accept_strand, [raw = transport.get()] { raw->CloseAcceptor(); });
  transport->StopSessions(Transport::SessionStop::CallOffWaits);
  std::unique_lock lock(transport->mutex);
  // The requests in progress keep their connections until the deadline, and a restart's
  // command that has begun gets until then too. The accepting loop takes the connections
  // that waited when the stop began before it counts as ended; once it has, and no
  // connection is left, no new work can come: the count stays at zero.
  bool finished = transport->changed.wait_until(lock, deadline, [&] {
    return transport->sessions.empty() && transport->running == 0 && !transport->accepting;
  });
  lock.unlock();
  // Past the deadline the requests still running lose their connections. Work stuck in a
  // tool is not waited for.
  if (!finished) transport->StopSessions(Transport::SessionStop::CloseAll);
  return finished;
}

}  // namespace tavrin::server
