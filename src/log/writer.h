// Whole lines to one descriptor, written by a thread of the writer's own from a queue
// bounded in bytes, so that no caller ever waits for a descriptor that is slow or that
// nobody reads. The thread is the descriptor's only writer: lines never interleave, even
// when the descriptor takes a line in several pieces (a pipe, a stream socket), and they
// are written in the order they were put.
//
// Thread rules: Put and Flush from any thread; the destructor from a thread that neither
// puts nor flushes. The log's own writer is never destroyed (see log.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin::log {

class Writer {
 public:
  // Starts the thread; throws std::system_error when no thread can be had.
  Writer(int fd, size_t queue_bytes);
  // Writes what is still queued, then ends the thread: this waits as long as the
  // descriptor takes.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues one line, its line feed included, and never waits for the descriptor. False
  // when the line is dropped: the lines not yet written (the one being written counts)
  // would then hold more than the queue's bytes.
  bool Put(std::string line);

  // Waits until every line put before the call has been written, or given up on because
  // the descriptor failed, or until the deadline. True when none of them is left.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  void Run();

  const int fd_;
  const size_t queue_bytes_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  std::deque<std::string> queue_;
  size_t bytes_ = 0;  // the queue's lines and the one being written
  uint64_t put_count_ = 0;
  uint64_t done_count_ = 0;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace tavrin::log
