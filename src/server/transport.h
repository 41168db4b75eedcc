// The inside of the HTTP server, shared by the listener (listener.cpp) and the connections
// (http_session.cpp). Sees Boost.Asio; only those two files include it.
//
// Each connection is a coroutine on a strand of its own; the io threads only move bytes.
// Every request's handler runs on a worker of its own from the handler pool, so a handler
// that blocks (screen tools, voice switching) never holds up another request; the handlers
// that never block (the client's files, the stop route) run where the request was read and
// need no worker. The work after a reply (restart) has a pool of its own, and the stop
// route's timer a thread of its own. A failure inside one connection ends that connection
// only: nothing may escape an io thread.
//
// Thread rules: the acceptor only on `accept_strand`, each connection only on its strand;
// `sessions`, `running` and `accepting` under `mutex`; the two pools take work from any
// thread and are joined only by the transport's end, once nothing runs on them.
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
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "server/after_reply.h"
#include "server/stop_timer.h"
#include "server/router.h"
#include "server/server.h"
#include "server/work_pool.h"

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

// The work after a reply (a restart's delay and command) runs on workers apart from the
// handlers, each piece on its own, secured before the reply goes out.
inline constexpr std::size_t kAfterReplyCeiling = 512;

// One line for a failure that ended a connection (or the listener's loop); memory running out
// ends the process.
void LogFailure(std::exception_ptr failure);

struct Server::Transport {
  explicit Transport(Server& owner) : server(owner) {}

  // Only after a Shutdown that saw everything end (nothing runs on the pools then).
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
  // The stop route's stop of the process: a thread of its own, so that no pool or handler
  // can hold it up.
  StopTimer stop_timer;
  // Raised by Shutdown: a restart that has not run its command yet does not run it.
  std::stop_source stopping;

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Session>> sessions;  // under mutex
  // The one count of running work the stop waits for: request handlers and the work after
  // replies, from the moment each is handed to its pool until it has ended (or was
  // refused). A handler's work after its reply is counted before the handler's own count
  // ends, so the count never passes through zero while work goes on. Under mutex.
  int running = 0;
  bool accepting = false;  // under mutex
  std::atomic<bool> shutting_down{false};

  // Counts a piece of work for as long as it lives: made when the work is handed over,
  // ended when the last copy of the work goes (it ran, was refused, or was never taken).
  struct Running {
    explicit Running(Transport& transport);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Transport& transport;
  };

  // Forgets a connection that ended or was handed over.
  void Forget(const std::shared_ptr<Session>& session);

  // The two steps of the stop for the open connections (those the live channel took over
  // are no longer ours).
  enum class SessionStop {
    // At the stop's start: the connections kept alive between requests have their wait
    // called off, so that each ends unless its next request has begun to arrive (which is
    // served); nothing is closed.
    CallOffWaits,
    // Past the stop's deadline: every connection is closed, whatever it was doing.
    CloseAll,
  };
  void StopSessions(SessionStop step);

  // Runs the work on a worker of the handler pool and resumes the coroutine on its strand
  // after, with true; with false, without running the work, when the pool is at its
  // ceiling or no thread can be had. Never waits on the calling (network) thread.
  template <class Function>
  auto RunOnThread(Function function) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this](auto completion, Function work) {
          using Completion = decltype(completion);
          struct Job {
            Function work;
            Completion completion;
            bool finished = false;
            // Resumes the coroutine once, with whether the work ran.
            void Finish(bool ran) {
              if (finished) return;
              finished = true;
              auto executor = asio::get_associated_executor(completion);
              asio::post(executor, [completion = std::move(completion), ran]() mutable { std::move(completion)(ran); });
            }
          };
          auto job = std::make_shared<Job>(Job{std::move(work), std::move(completion)});
          auto counted = std::make_shared<Running>(*this);
          bool taken = handlers.TryRun(
              [job, counted] {
                // The coroutine resumes however the work ends.
                struct Resume {
                  Job& job;
                  ~Resume() { job.Finish(true); }
                } resume{*job};
                job->work();
              },
              [job, counted] { job->Finish(false); });
          if (!taken) job->Finish(false);
        },
        asio::use_awaitable, std::move(function));
  }

  // On a handler's worker, before its reply is written: secures a worker of the after-reply
  // pool for the work, which starts there once the reply has been written (Written) and is
  // handed the stop token. None when no worker can be had: the request is then refused.
  std::shared_ptr<AfterReply> SecureAfterReply(std::function<void(std::stop_token)> work);

  // The accepting loop, on `accept_strand` until the stop. Once it has ended (`accepting`
  // cleared), the connections that waited to be accepted when the stop began have been
  // taken and the listening socket is closed.
  asio::awaitable<void> Accept();
  // Takes at most `most` of the connections waiting to be accepted; how many, or -errno
  // when accepting failed for another reason than none being left.
  int TakePending(const tcp& protocol, int most);
  // Takes the connections waiting to be accepted now, and no more (a client whose request
  // is on its way is served, not reset, and a flood of new ones does not hold the stop),
  // then closes the listening socket.
  void CloseAcceptor() noexcept;
  // Takes an accepted descriptor as a connection on a strand of its own (closes it when it
  // cannot), and starts serving it.
  void Adopt(const tcp& protocol, int accepted) noexcept;
  // Takes a new connection: keeps it in `sessions` and starts serving it on its own strand
  // from the io context's queue, so that any network thread can take it up.
  void StartSession(tcp::socket socket);
  // One connection from its first byte to its end; Serve closes it however the requests
  // end. ServeRequests begins once the first request's first byte has come, and tells
  // whether the client may still be sending when it ends.
  asio::awaitable<void> Serve(std::shared_ptr<Session> session);
  asio::awaitable<bool> ServeRequests(std::shared_ptr<Session> session, std::chrono::steady_clock::time_point connected);
};

}  // namespace tavrin::server
