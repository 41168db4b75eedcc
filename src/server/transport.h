// The inside of the HTTP server, shared by the listener (listener.cpp) and the connections
// (http_session.cpp). Sees Boost.Asio; only those two files include it.
//
// Each connection is a coroutine on a strand of its own; the io threads only move bytes.
// Every request's handler runs on a worker of its own from the handler pool, so a handler
// that blocks (screen tools, voice switching) never holds up another request; the work
// after a reply (restart, stop) has a pool of its own. A failure inside one connection ends
// that connection only: nothing may escape an io thread.
//
// Thread rules: the acceptor only on `accept_strand`, each connection only on its strand;
// `sessions`, the two running counts and `accepting` under `mutex`; the two pools take work
// from any thread and are joined only by the transport's end, once nothing runs on them.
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
#include <stop_token>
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

// Running request handlers at most. Handlers spend their time waiting on programs (screen
// and Wi-Fi tools, some with no time-out of their own) and on voice switching rather than
// on the processor, so a handler never waits for another: the pool grows while every
// worker is busy. The ceiling is far above any real use; a request beyond it is answered
// at once with 503, never held back until its client has gone.
inline constexpr std::size_t kHandlerCeiling = 512;

// The work after a reply (a restart's delay and command, the stop's delay) runs on workers
// apart from the handlers, each piece on its own, so that the stop's timer never waits for
// a restart or a slow handler.
inline constexpr std::size_t kAfterReplyCeiling = 512;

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
  WorkPool handlers{kHandlerCeiling};
  WorkPool after_reply{kAfterReplyCeiling};
  // Raised by Shutdown: a restart that has not run its command yet does not run it.
  std::stop_source stopping;

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Session>> sessions;  // under mutex
  int handlers_running = 0;                     // handed to `handlers`, not yet done; under mutex
  int after_reply_running = 0;                  // handed to `after_reply`, not yet done; under mutex
  bool accepting = false;                       // under mutex
  std::atomic<bool> shutting_down{false};

  // Forgets a connection that ended or was handed over.
  void Forget(const std::shared_ptr<Session>& session);

  // Closes the connections that wait for a request (all of them when `everything`).
  void CloseSessions(bool everything);

  // Runs the work on a worker of the handler pool and resumes the coroutine on its strand
  // after, with true; with false at once, without running the work, when the pool is at its
  // ceiling or no thread can be had.
  template <class Function>
  auto RunOnThread(Function function) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this](auto completion, Function work) {
          {
            std::lock_guard lock(mutex);
            ++handlers_running;
          }
          using Completion = decltype(completion);
          struct Job {
            Function work;
            Completion completion;
          };
          auto job = std::make_shared<Job>(Job{std::move(work), std::move(completion)});
          auto finish = [this](std::shared_ptr<Job> done, bool ran) {
            auto executor = asio::get_associated_executor(done->completion);
            asio::post(executor, [done, ran]() mutable { std::move(done->completion)(ran); });
            std::lock_guard lock(mutex);
            --handlers_running;
            changed.notify_all();
          };
          if (!handlers.TryRun([job, finish] {
                job->work();
                finish(job, true);
              })) {
            finish(job, false);
          }
        },
        asio::use_awaitable, std::move(function));
  }

  // Starts the work after a reply on a worker of its own; it is handed the stop token.
  void RunAfterReply(std::function<void(std::stop_token)> work);

  asio::awaitable<void> Accept();
  // Takes a new connection: keeps it in `sessions` and serves it on its own strand.
  void StartSession(tcp::socket socket);
  // One connection from its first byte to its end; Serve closes it however the requests
  // end.
  asio::awaitable<void> Serve(std::shared_ptr<Session> session);
  asio::awaitable<void> ServeRequests(std::shared_ptr<Session> session);
};

}  // namespace tavrin::server
