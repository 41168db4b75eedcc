// The worker pool of the request handlers and of the work after a reply: its bound, the
// order in which waiting work is taken, and its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "server/thread_runner.h"

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;

// Work that records its start and then waits until the test lets one piece of work go.
class Gate {
 public:
  std::function<void()> Work(int index) {
    return [this, index] {
      std::unique_lock lock(mutex_);
      started_.push_back(index);
      max_running_ = std::max(max_running_, ++running_);
      changed_.notify_all();
      changed_.wait(lock, [this] { return permits_ > 0; });
      --permits_;
      --running_;
    };
  }
  void LetOneGo() {
    std::lock_guard lock(mutex_);
    ++permits_;
    changed_.notify_all();
  }
  // The indexes that have started, once `count` have (or after a generous deadline).
  std::vector<int> StartedOnce(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return started_.size() >= count; });
    return started_;
  }
  int MaxRunning() {
    std::lock_guard lock(mutex_);
    return max_running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> started_;
  int running_ = 0;
  int max_running_ = 0;
  int permits_ = 0;
};

TEST(WorkPool, RunsNoMoreThanItsBoundAndTakesWaitingWorkInOrder) {
  for (std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
    constexpr int kWork = 10;
    Gate gate;
    WorkPool pool(limit);
    for (int i = 0; i < kWork; ++i) pool.Run(gate.Work(i));
    // Each piece of work that ends lets exactly one more start, and always the oldest
    // waiting one: the started ones are the first ones handed in.
    for (std::size_t count = limit; count <= kWork; ++count) {
      std::vector<int> started = gate.StartedOnce(count);
      ASSERT_EQ(started.size(), count) << "limit " << limit;
      std::sort(started.begin(), started.end());
      std::vector<int> first(count);
      std::iota(first.begin(), first.end(), 0);
      EXPECT_EQ(started, first) << "limit " << limit;
      gate.LetOneGo();
    }
    for (std::size_t i = 0; i < limit; ++i) gate.LetOneGo();
    pool.Join();
    EXPECT_EQ(gate.MaxRunning(), static_cast<int>(limit));
  }
}

TEST(WorkPool, JoinRunsEveryWaitingPieceAndLaterWorkRunsOnTheCaller) {
  std::atomic<int> ran{0};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  {
    WorkPool pool(2);
    for (int i = 0; i < 50; ++i) {
      pool.Run([&] {
        std::this_thread::yield();
        ++ran;
      });
    }
    pool.Join();
    EXPECT_EQ(ran.load(), 50);
    pool.Run([&] { on_caller = std::this_thread::get_id() == caller; });
    EXPECT_TRUE(on_caller.load());
  }
  // Work handed in and not yet taken when the pool ends still runs.
  ran = 0;
  {
    Gate gate;
    WorkPool pool(1);
    pool.Run(gate.Work(0));
    for (int i = 0; i < 5; ++i) pool.Run([&] { ++ran; });
    ASSERT_EQ(gate.StartedOnce(1).size(), 1u);
    gate.LetOneGo();
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace tavrin::server
