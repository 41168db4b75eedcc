// Worker threads for the work that must not run on the network threads: the request
// handlers and what follows a reply (restart, stop). Plain C++.
//
// Thread rules: Run from any thread; Join and the destructor from one thread that is not
// one of the pool's workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::server {

// A bounded set of worker threads that take the work in the order it was handed in.
// Workers are started as work arrives, up to the bound, and kept until Join; work beyond
// the bound waits in line until a worker is free.
class WorkPool {
 public:
  explicit WorkPool(std::size_t limit);
  // Joins.
  ~WorkPool();

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Hands the work to the pool. When no worker thread can be had at all, or after Join,
  // the work runs on the calling thread rather than not at all. The work must not throw.
  void Run(std::function<void()> work);

  // Waits until every piece of work handed in has run, then ends the workers.
  void Join();

 private:
  void Work();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // under mutex_
  std::vector<std::thread> workers_;         // under mutex_
  std::size_t idle_ = 0;                     // workers waiting for work, under mutex_
  bool closing_ = false;                     // under mutex_
};

}  // namespace tavrin::server
