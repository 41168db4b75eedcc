#include "server/work_pool.h"

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace tavrin::server {

// Every piece in `handed_` has a worker of its own: a free one, or one the starter is to
// make (handed_.size() <= free_ + wanted_). The counts change only under the lock.

namespace {

// Runs a piece's function on a worker: what it throws is logged, never let out (memory
// running out ends the process).
void RunLogged(const std::function<void()>& function, std::string_view context) noexcept {
  try {
    function();
  } catch (...) {
    log::Escaped(context, std::current_exception());
  }
}

}  // namespace

WorkPool::WorkPool(std::size_t ceiling, std::chrono::milliseconds idle_limit, ThreadMaker make_thread)
    : ceiling_(ceiling > 0 ? ceiling : 1), idle_limit_(idle_limit), make_thread_(std::move(make_thread)) {
  try {
    starter_thread_ = std::thread([this] { RunStarter(); });
  } catch (...) {
    // Without its starter the pool can make no worker: it takes no work.
    closing_ = true;
  }
}

WorkPool::~WorkPool() { Join(); }

bool WorkPool::TryRun(std::function<void()> work, std::function<void()> refused) {
  std::lock_guard lock(mutex_);
  if (closing_ || handed_.size() + running_ >= ceiling_) return false;
  handed_.push_back(Piece{std::move(work), std::move(refused)});
  if (handed_.size() > free_ + wanted_) {
    ++wanted_;
    starter_.notify_one();
  } else {
    wake_.notify_one();
  }
  return true;
}

std::size_t WorkPool::Busy() {
  std::lock_guard lock(mutex_);
  return handed_.size() + running_;
}

std::size_t WorkPool::Threads() {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkPool::Join() {
  std::unique_lock lock(mutex_);
  if (joined_) return;
  closing_ = true;
  wake_.notify_all();
  // Work taken before the end still runs: wait for it. The starter makes the workers that
  // pieces still wait for, or refuses them.
  changed_.wait(lock, [this] { return handed_.empty() && running_ == 0 && making_ == 0; });
  starter_ends_ = true;
  starter_.notify_all();
  lock.unlock();
  if (starter_thread_.joinable()) starter_thread_.join();
  lock.lock();
  // The starter has made every thread wanted; a new worker may still be making the last.
  changed_.wait(lock, [this] { return making_ == 0; });
  Workers all;
  all.splice(all.end(), workers_);
  all.splice(all.end(), ended_);
  free_ = 0;
  joined_ = true;
  wake_.notify_all();
  lock.unlock();
  for (auto& worker : all) {
    if (worker.joinable()) worker.join();
  }
}

void WorkPool::RunStarter() {
  std::unique_lock lock(mutex_);
  while (true) {
    starter_.wait(lock, [this] { return wanted_ > 0 || CanJoinEnded() || starter_ends_; });
    if (CanJoinEnded()) {
      Workers ended;
      ended.splice(ended.end(), ended_);
      lock.unlock();
      for (auto& worker : ended) {
        if (worker.joinable()) worker.join();
      }
      ended.clear();
      lock.lock();
      continue;
    }
    if (wanted_ == 0) return;  // the end, with nothing left to make
    MakeWorker(lock);
  }
}

bool WorkPool::CanJoinEnded() const {
  // A worker whose thread is still being made may have ended already: its maker stores the
  // thread in the worker's place afterwards, so none is joined while a thread is being made.
  return !ended_.empty() && making_ == 0;
}

void WorkPool::MakeWorker(std::unique_lock<std::mutex>& lock) {
  --wanted_;
  // The worker counts as free from now on, so that it may take a piece the moment it runs.
  ++free_;
  ++making_;
  // Its place comes first, so that the worker knows it from its first moment; the thread is
  // stored there, under the lock, once it is made.
  std::optional<Workers::iterator> self;
  try {
    self = workers_.emplace(workers_.end());
  } catch (...) {
  }
  bool made = false;
  if (self) {
    lock.unlock();
    std::thread thread;
    try {
      auto body = [this, self = *self] { Work(self); };
      thread = make_thread_ ? make_thread_(body) : std::thread(body);
    } catch (...) {
      // No thread, whatever the reason (none from the system, no memory, the maker's own
      // failure): the piece is refused below.
    }
    lock.lock();
    made = thread.joinable();
    if (made) {
      **self = std::move(thread);
    } else {
      workers_.erase(*self);
    }
  }
  --making_;
  changed_.notify_all();
  if (CanJoinEnded()) starter_.notify_one();
  if (made) return;
  --free_;
  // No thread for a piece taken: it is refused rather than left waiting.
  if (handed_.size() > free_ + wanted_) {
    Pieces piece;
    piece.splice(piece.end(), handed_, std::prev(handed_.end()));
    lock.unlock();
    if (piece.front().refused) RunLogged(piece.front().refused, "server: refusing work failed");
    piece.clear();
    lock.lock();
    changed_.notify_all();
  }
}

void WorkPool::Work(Workers::iterator self) {
  std::unique_lock lock(mutex_);
  // A new worker first makes one more of those still wanted, beside the starter, so that
  // the threads of a burst are made side by side rather than one after another.
  if (wanted_ > 0) MakeWorker(lock);
  while (true) {
    wake_.wait_for(lock, idle_limit_, [this] { return closing_ || !handed_.empty(); });
    if (handed_.empty()) {
      if (closing_) return;  // Join holds every worker's thread and joins this one
      // Nothing came in time: this worker goes, and the starter joins it.
      --free_;
      ended_.splice(ended_.end(), workers_, self);
      starter_.notify_one();
      return;
    }
    // The piece keeps its place until it has run: its memory, made by the thread that
    // handed it over, is freed here only once the lock is let go.
    Pieces piece;
    piece.splice(piece.end(), handed_, handed_.begin());
    --free_;
    ++running_;
    lock.unlock();
    RunLogged(piece.front().work, "server: work failed");
    // The work's captures go before the lock is taken again.
    piece.clear();
    lock.lock();
    --running_;
    ++free_;
    changed_.notify_all();
  }
}

}  // namespace tavrin::server
