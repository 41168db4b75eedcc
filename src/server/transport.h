// The inside of the HTTP server, shared by the listener (listener.cpp) and the connections
// (http_session.cpp). Sees Boost.Asio; only those two files include it.
//
// Each connection is a coroutine on a strand of its own; the io threads only move bytes.
// Every request's handler runs on a worker of the handler pool, so a handler that blocks
// (screen tools, voice switching) never holds up another connection while workers are
// free; the work after a reply (restart, stop) has a pool of its own. A failure inside one
// connection ends that connection only: nothing may escape an io thread.
//
// Thread rules: the acceptor only on `accept_strand`, each connection only on its strand;
// `sessions`, `handlers_running` and `accepting` under `mutex`; the two pools take work from
// any thread and are joined only by the transport's end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/router.h"
#include "server/server.h"
#include "server/thread_runner.h"

namespace tavrin::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One open connection (http_session.cpp).
struct Session;

// Workers for the request handlers. Handlers spend their time waiting on programs (screen
// and Wi-Fi tools, most with time-outs of their own) and on voice switching rather than on
// the processor, so the bound is well above the core count; it keeps a flood of slow
// requests from starting threads without end. A request beyond it is not refused: it waits
// in line for a free worker, and its reply still has to go out within the write time-out.
inline constexpr std::size_t kHandlerThreads = 32;

// Workers for the work after a reply. Apart from the handlers, so that a stop is never held
// up behind handlers that block: each such task is a 500 ms wait and at most one short
// command (a restart's systemd-run does not wait for the units), so a stop waits at most
// for the few restarts asked for just before it.
inline constexpr std::size_t kAfterReplyThreads = 2;

// One line for a failure that ended a connection (or the listener's loop).
void LogFailure(std::exception_ptr failure);

struct Server::Transport {
  explicit Transport(Server& owner) : server(owner) {}

  ~Transport();

  Server& server;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  // The acceptor is touched only on its own strand.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(io);
  tcp::acceptor acceptor{accept_strand};
  std::unique_ptr<Router> router;
  WorkPool handlers{kHandlerThreads};
  WorkPool after_reply{kAfterReplyThreads};

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Session>> sessions;  // under mutex
  int handlers_running = 0;                     // handed to `handlers`, not yet done; under mutex
  bool accepting = false;                       // under mutex
  std::atomic<bool> shutting_down{false};

  // Forgets a connection that ended or was handed over.
  void Forget(const std::shared_ptr<Session>& session);

  // Closes the connections that wait for a request (all of them when `everything`).
  void CloseSessions(bool everything);

  // Runs the work on a worker of the handler pool (in line behind the requests before it
  // when all are busy) and resumes the coroutine on its strand after.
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
          // std::function wants a copyable target; the completion handler is move-only.
          auto shared = std::make_shared<decltype(task)>(std::move(task));
          handlers.Run([shared] { (*shared)(); });
        },
        asio::use_awaitable, std::move(function));
  }

  asio::awaitable<void> Accept();
  // Takes a new connection: keeps it in `sessions` and serves it on its own strand.
  void StartSession(tcp::socket socket);
  // One connection from its first byte to its end; Serve closes it however the requests
  // end.
  asio::awaitable<void> Serve(std::shared_ptr<Session> session);
  asio::awaitable<void> ServeRequests(std::shared_ptr<Session> session);
};

}  // namespace tavrin::server
