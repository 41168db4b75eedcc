#include "server/thread_runner.h"

#include <system_error>
#include <utility>

namespace tavrin::server {

WorkPool::WorkPool(std::size_t ceiling, std::chrono::milliseconds idle_limit)
    : ceiling_(ceiling > 0 ? ceiling : 1), idle_limit_(idle_limit) {}

WorkPool::~WorkPool() { Join(); }

bool WorkPool::TryRun(std::function<void()> work) {
  Workers ended;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    ended.splice(ended.end(), ended_);
    if (!closing_) {
      // Each piece handed in and not yet picked up has a free worker of its own.
      if (handed_.size() < free_) {
        taken = true;
      } else if (workers_.size() < ceiling_) {
        try {
          auto self = workers_.emplace(workers_.end());
          try {
            *self = std::thread([this, self] { Work(self); });
            ++free_;
            taken = true;
          } catch (const std::system_error&) {
            workers_.erase(self);
          }
        } catch (const std::bad_alloc&) {
        }
      }
      if (taken) {
        handed_.push_back(std::move(work));
        wake_.notify_one();
      }
    }
  }
  Reap(ended);
  return taken;
}

std::size_t WorkPool::Busy() {
  std::lock_guard lock(mutex_);
  return handed_.size() + (workers_.size() - free_);
}

std::size_t WorkPool::Threads() {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

bool WorkPool::WaitIdle(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return handed_.empty() && workers_.size() == free_; });
}

void WorkPool::Join() {
  Workers all;
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    // Work taken before the end still runs: wait for it, then every worker is on its way out.
    changed_.wait(lock, [this] { return handed_.empty() && workers_.size() == free_; });
    all.splice(all.end(), workers_);
    all.splice(all.end(), ended_);
    free_ = 0;
  }
  wake_.notify_all();
  Reap(all);
}

void WorkPool::Reap(Workers& ended) {
  for (auto& worker : ended) {
    if (worker.joinable()) worker.join();
  }
  ended.clear();
}

void WorkPool::Work(Workers::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait_for(lock, idle_limit_, [this] { return closing_ || !handed_.empty(); });
    if (handed_.empty()) {
      if (closing_) return;  // Join holds every worker's thread and joins this one
      // Nothing came in time: this worker goes, and the next TryRun or Join joins it.
      --free_;
      ended_.splice(ended_.end(), workers_, self);
      changed_.notify_all();
      return;
    }
    std::function<void()> work = std::move(handed_.front());
    handed_.pop_front();
    --free_;
    lock.unlock();
    work();
    // The work's captures go before the lock is taken again.
    work = nullptr;
    lock.lock();
    ++free_;
    changed_.notify_all();
  }
}

}  // namespace tavrin::server
