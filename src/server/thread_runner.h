// Worker threads for the work that must not run on the network threads: the request
// handlers and what follows a reply (restart, stop). Plain C++.
//
// Thread rules: TryRun, Busy and WaitIdle from any thread; Join and the destructor from one
// thread that is not one of the pool's workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tavrin::server {

// Worker threads that grow with the work: a piece of work goes to an idle worker, or to a
// new one when every worker is busy, so no piece ever waits for another. A worker that
// has had nothing to do for `idle_limit` ends. Beyond `ceiling` pieces running at once
// the pool takes no more work: nothing waits in line for a worker.
class WorkPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WorkPool(std::size_t ceiling, std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  // Joins.
  ~WorkPool();

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Starts the work on a worker at once. False, and the work does not run, when `ceiling`
  // pieces already run, when no thread can be had, or after Join. The work must not throw.
  bool TryRun(std::function<void()> work);

  // Pieces of work taken and not yet done.
  std::size_t Busy();
  // Worker threads that exist now, busy or idle.
  std::size_t Threads();
  // Waits until no work runs, at most until `deadline`. True when none does.
  bool WaitIdle(Clock::time_point deadline);

  // Takes no more work, waits until every piece taken has run, then joins the workers.
  void Join();

 private:
  using Workers = std::list<std::thread>;
  void Work(Workers::iterator self);
  // Joins the workers that ended for want of work; called without the lock.
  void Reap(Workers& ended);

  const std::size_t ceiling_;
  const std::chrono::milliseconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;     // a worker: work came, or the pool closes
  std::condition_variable changed_;  // WaitIdle: a piece of work ended
  std::deque<std::function<void()>> handed_;  // taken, not yet picked up by a worker
  Workers workers_;                           // every live worker
  Workers ended_;                             // workers that ended idle, to be joined
  std::size_t free_ = 0;                      // workers waiting for work or starting up
  bool closing_ = false;
};

}  // namespace tavrin::server
