/*
 * Callers queue lines with Put, and a thread started by the constructor writes them one by one in
 * Run. Both share the queue, its byte count and two line counters under one mutex. Flush waits
 * until the written count reaches the put count it saw. The destructor's ending flag lets Run
 * return only once the queue is empty.
 */
#include "log/writer.h"

#include "posix/write_all.h"

namespace tavrin::log {

Writer::Writer(int fd, size_t queue_bytes) : fd_(fd), queue_bytes_(queue_bytes) {
  thread_ = std::thread([this] { Run(); });
}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  thread_.join();
}

bool Writer::Put(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Subtraction keeps the sum from overflowing: with 4 MiB allowed and 3 MiB held, a 1.5 MiB
    // line is dropped.
    if (line.size() > queue_bytes_ - bytes_) return false;
    const size_t size = line.size();
    queue_.push_back(std::move(line));  // may throw: counted only once queued
    bytes_ += size;
    ++put_count_;
  }
  queued_.notify_one();
  return true;
}

bool Writer::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const uint64_t wanted = put_count_;
  return written_.wait_until(lock, deadline, [&] { return done_count_ >= wanted; });
}

void Writer::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return !queue_.empty() || ending_; });
    if (queue_.empty()) return;
    size_t size;
    {
      // Written and freed without the lock: callers only ever wait for each other.
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      size = line.size();
      (void)posix::WriteAll(fd_, line);
    }
    lock.lock();
    bytes_ -= size;
    ++done_count_;
    written_.notify_all();
  }
}

}  // namespace tavrin::log
