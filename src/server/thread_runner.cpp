#include "server/thread_runner.h"

#include <system_error>
#include <utility>

namespace tavrin::server {

WorkPool::WorkPool(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}

WorkPool::~WorkPool() { Join(); }

void WorkPool::Run(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      bool queued = true;
      if (queue_.size() + 1 > idle_ && workers_.size() < limit_) {
        try {
          workers_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
          // No thread to be had: a worker already there takes the work in its turn; with
          // none, it runs here below.
          queued = !workers_.empty();
        }
      }
      if (queued) {
        queue_.push_back(std::move(work));
        wake_.notify_one();
        return;
      }
    }
  }
  work();
}

void WorkPool::Join() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& worker : workers) worker.join();
}

void WorkPool::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    // Work handed in before Join still runs.
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    // The work's captures go before the lock is taken again.
    work = nullptr;
    lock.lock();
  }
}

}  // namespace tavrin::server
