// Worker threads for the work that must not run on the network threads: the request
// handlers and what follows a reply (restart). Plain C++.
//
// Thread rules: TryRun, Busy and Threads from any thread, the network threads included: they
// never start a thread and hold the pool's lock only to hand a piece over. Join and the
// destructor from one thread that is not one of the pool's workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tavrin::server {

// Worker threads that grow with the work: a piece of work goes to an idle worker, or to a
// new one when every worker is busy, so no piece ever waits for another. New workers are
// made by the pool's own starter thread (helped by the workers it has just made, so that a
// burst's threads are made side by side), never by the caller of TryRun, so that handing
// work over never waits for the making of a thread (which can wait for locks that other
// threads hold while they start programs). A worker that has had nothing to do for `idle_limit`
// ends. Beyond `ceiling` pieces taken and not done the pool takes no more work: nothing
// waits in line for a worker.
class WorkPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes the thread of a new worker: std::thread's own unless given (tests give theirs).
  using ThreadMaker = std::function<std::thread(std::function<void()>)>;

  explicit WorkPool(std::size_t ceiling, std::chrono::milliseconds idle_limit = std::chrono::seconds(30),
                    ThreadMaker make_thread = nullptr);
  // Joins.
  ~WorkPool();

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Takes the piece at once: an idle worker runs `work`, or one that the starter makes for
  // it. False, and nothing runs, when `ceiling` pieces are taken and not done, or after Join.
  // When no thread can be made for a piece taken, `refused` runs instead of its work, on the
  // pool's thread that failed to make one: the starter, or a worker it has just made (which
  // helps make the threads still wanted). A piece that throws is logged and counts as done
  // like any other; memory running out ends the process.
  bool TryRun(std::function<void()> work, std::function<void()> refused = nullptr);

  // Pieces of work taken and not yet done (or refused).
  std::size_t Busy();
  // Worker threads that exist now, busy or idle.
  std::size_t Threads();

  // Takes no more work, waits until every piece taken has run (or was refused), then joins
  // the starter and the workers.
  void Join();

 private:
  struct Piece {
    std::function<void()> work;
    std::function<void()> refused;
  };
  using Pieces = std::list<Piece>;
  using Workers = std::list<std::thread>;
  void Work(Workers::iterator self);
  // The starter thread's loop, until Join ends it: makes the threads wanted and joins the
  // workers that ended idle.
  void RunStarter();
  // Makes a worker for one wanted thread, letting go of the lock while the thread is made;
  // when none can be made, refuses a piece that has no worker then.
  void MakeWorker(std::unique_lock<std::mutex>& lock);
  // Ended workers that the starter may join now.
  bool CanJoinEnded() const;

  const std::size_t ceiling_;
  const std::chrono::milliseconds idle_limit_;
  const ThreadMaker make_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;     // a worker: work came, or the pool closes
  std::condition_variable starter_;  // the starter: a thread is wanted, an ended worker can be joined, or the end
  std::condition_variable changed_;  // Join: a piece of work ended
  Pieces handed_;                    // taken, not yet picked up by a worker
  Workers workers_;                  // every live worker
  Workers ended_;                    // workers that ended idle, to be joined by the starter
  std::size_t free_ = 0;             // workers waiting for work, or being made
  std::size_t running_ = 0;          // workers running a piece
  std::size_t wanted_ = 0;           // threads to make, by the starter or a new worker
  std::size_t making_ = 0;           // threads being made now
  bool closing_ = false;
  bool starter_ends_ = false;
  bool joined_ = false;
  std::thread starter_thread_;
};

}  // namespace tavrin::server
