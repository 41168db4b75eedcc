// The worker pool of the request handlers and of the work after a reply: nothing waits for
// a worker, its ceiling, idle workers' end, and the pool's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "server/work_pool.h"
#include "wait/wait_until.h"

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::WaitUntil;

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

TEST(WorkPool, EveryPieceStartsAtOnceUpToTheCeilingAndBeyondItNoneIsTaken) {
  for (std::size_t ceiling : {std::size_t{1}, std::size_t{3}, std::size_t{40}}) {
    Gate gate;
    WorkPool pool(ceiling);
    for (std::size_t i = 0; i < ceiling; ++i) ASSERT_TRUE(pool.TryRun(gate.Work(static_cast<int>(i))));
    // None waits for another: all of them run together.
    EXPECT_EQ(gate.StartedOnce(ceiling).size(), ceiling);
    EXPECT_EQ(pool.Busy(), ceiling);
    std::atomic<bool> ran{false};
    EXPECT_FALSE(pool.TryRun([&] { ran = true; })) << "ceiling " << ceiling;
    // A piece that ends frees its worker for the next one, without a new thread.
    gate.LetOneGo();
    ASSERT_TRUE(WaitUntil([&] { return pool.Busy() == ceiling - 1; }));
    EXPECT_TRUE(pool.TryRun(gate.Work(-1)));
    EXPECT_EQ(pool.Threads(), ceiling);
    for (std::size_t i = 0; i < ceiling; ++i) gate.LetOneGo();
    pool.Join();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(gate.MaxRunning(), static_cast<int>(ceiling));
  }
}

TEST(WorkPool, IdleWorkersEndAndLaterWorkStartsNewOnes) {
  WorkPool pool(4, 20ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TryRun([&] { ++ran; }));
  ASSERT_TRUE(WaitUntil([&] { return ran == 3 && pool.Threads() == 0; })) << pool.Threads();
  ASSERT_TRUE(pool.TryRun([&] { ++ran; }));
  EXPECT_TRUE(WaitUntil([&] { return ran == 4; }));
}

TEST(WorkPool, JoinWaitsForTheRunningWorkAndTakesNoMore) {
  Gate gate;
  WorkPool pool(2);
  ASSERT_TRUE(pool.TryRun(gate.Work(0)));
  ASSERT_EQ(gate.StartedOnce(1).size(), 1u);
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    pool.Join();
    joined = true;
  });
  // Once closing, the pool takes no more work.
  ASSERT_TRUE(WaitUntil([&] { return !pool.TryRun([] {}); }));
  EXPECT_FALSE(joined.load());
  EXPECT_GE(pool.Busy(), 1u);
  gate.LetOneGo();
  joiner.join();
  EXPECT_TRUE(joined.load());
  EXPECT_EQ(pool.Busy(), 0u);
}

// The making of a thread can wait for locks that other threads hold (a process start in
// glibc takes the allocator's): handing work over never waits for it.
TEST(WorkPool, HandingWorkOverNeverWaitsForTheMakingOfAThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool let_make = false;
  int makes_waiting = 0;
  WorkPool pool(8, 30s, [&](std::function<void()> body) {
    std::unique_lock lock(mutex);
    ++makes_waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return let_make; });
    return std::thread(std::move(body));
  });
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.TryRun([&] { ++ran; }));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return makes_waiting == 1; }));
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(pool.Busy(), 3u);
  {
    std::lock_guard lock(mutex);
    let_make = true;
  }
  changed.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return ran == 3; }));
  pool.Join();
}

// The ways the making of a thread fails: the system gives no thread, there is no memory for
// one (std::thread's constructor allocates), or the maker fails in some other way.
struct MakeFailure {
  const char* name;
  void (*raise)();
};
const MakeFailure kMakeFailures[] = {
    {"no thread", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
    {"no memory", [] { throw std::bad_alloc(); }},
    {"other failure", [] { throw std::runtime_error("no thread today"); }},
};

// A piece whose thread cannot be made is refused, once, and counts as done; the pool keeps
// no thread for it and goes on taking work.
TEST(WorkPool, APieceWithoutAThreadIsRefusedAndLeavesNothingBehind) {
  for (const auto& failure : kMakeFailures) {
    SCOPED_TRACE(failure.name);
    std::atomic<int> fail_next{2};
    WorkPool pool(8, 30s, [&](std::function<void()> body) {
      if (fail_next.fetch_sub(1) > 0) failure.raise();
      return std::thread(std::move(body));
    });
    std::atomic<int> ran{0}, refused{0};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.TryRun([&] { ++ran; }, [&] { ++refused; }));
    ASSERT_TRUE(WaitUntil([&] { return refused == 2 && pool.Busy() == 0; })) << refused << " " << pool.Busy();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool.Threads(), 0u);
    ASSERT_TRUE(pool.TryRun([&] { ++ran; }, [&] { ++refused; }));
    EXPECT_TRUE(WaitUntil([&] { return ran == 1; }));
    EXPECT_EQ(refused.load(), 2);
    pool.Join();
  }
}

// A new worker first helps make the threads still wanted: when it cannot make one, it
// refuses a piece itself and then goes on with the other, and the pool still makes
// threads afterwards.
TEST(WorkPool, ANewWorkerThatCannotMakeAThreadRefusesAPieceAndGoesOn) {
  for (const auto& failure : kMakeFailures) {
    SCOPED_TRACE(failure.name);
    std::mutex mutex;
    std::condition_variable changed;
    bool both_handed = false;
    int makes = 0;
    WorkPool pool(8, 30s, [&](std::function<void()> body) {
      std::unique_lock lock(mutex);
      int make = ++makes;
      changed.notify_all();
      if (make == 2) failure.raise();
      if (make > 1) return std::thread(std::move(body));
      // The starter's first worker starts once both pieces wait, and the starter stays here
      // until that worker has tried to make the second thread itself.
      changed.wait_for(lock, 20s, [&] { return both_handed; });
      std::thread thread(std::move(body));
      changed.wait_for(lock, 20s, [&] { return makes >= 2; });
      return thread;
    });
    std::atomic<int> ran{0}, refused{0};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.TryRun([&] { ++ran; }, [&] { ++refused; }));
    {
      std::lock_guard lock(mutex);
      both_handed = true;
    }
    changed.notify_all();
    ASSERT_TRUE(WaitUntil([&] { return ran == 1 && refused == 1 && pool.Busy() == 0; }))
        << ran << " " << refused << " " << pool.Busy();
    EXPECT_EQ(pool.Threads(), 1u);
    // While the one worker is held, the next piece needs a thread of its own: the pool
    // still makes one.
    Gate gate;
    ASSERT_TRUE(pool.TryRun(gate.Work(0)));
    ASSERT_EQ(gate.StartedOnce(1).size(), 1u);
    ASSERT_TRUE(pool.TryRun([&] { ++ran; }, [&] { ++refused; }));
    EXPECT_TRUE(WaitUntil([&] { return ran == 2; }));
    EXPECT_EQ(pool.Threads(), 2u);
    gate.LetOneGo();
    pool.Join();
    EXPECT_EQ(refused.load(), 1);
  }
}

// A new worker's thread goes into the worker's place only once its maker has it back, and
// by then the worker may have run out of work and ended: it is still joined, and the place
// is not given up before its thread has been stored there.
TEST(WorkPool, AWorkerThatEndsBeforeItsThreadIsStoredIsStillJoined) {
  std::mutex mutex;
  std::condition_variable changed;
  bool both_handed = false;
  int makes = 0;
  std::atomic<int> ran{0};
  WorkPool pool(8, 1ms, [&](std::function<void()> body) {
    std::unique_lock lock(mutex);
    int make = ++makes;
    changed.notify_all();
    if (make == 1) {
      // As above: the starter's first worker makes the second thread.
      changed.wait_for(lock, 20s, [&] { return both_handed; });
      std::thread thread(std::move(body));
      changed.wait_for(lock, 20s, [&] { return makes >= 2; });
      return thread;
    }
    std::thread thread(std::move(body));
    if (make > 2) return thread;
    lock.unlock();
    // The second worker runs both pieces and ends idle while its maker still holds its thread.
    EXPECT_TRUE(WaitUntil([&] { return ran == 2 && pool.Threads() == 1; }));
    // Two more pieces: one waits for the worker that is busy here, the other needs a new
    // thread, which the starter makes once it has dealt with the worker that ended.
    EXPECT_TRUE(pool.TryRun([&] { ++ran; }));
    EXPECT_TRUE(pool.TryRun([&] { ++ran; }));
    lock.lock();
    changed.wait_for(lock, 20s, [&] { return makes >= 3; });
    return thread;
  });
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.TryRun([&] { ++ran; }));
  {
    std::lock_guard lock(mutex);
    both_handed = true;
  }
  changed.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return ran == 4 && pool.Threads() == 0; })) << ran << " " << pool.Threads();
  pool.Join();
}

// A piece that throws counts as done: its worker takes the next one.
TEST(WorkPool, AThrowingPieceCountsAsDone) {
  WorkPool pool(1);
  ASSERT_TRUE(pool.TryRun([] { throw std::runtime_error("broken"); }));
  ASSERT_TRUE(WaitUntil([&] { return pool.Busy() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.TryRun([&] { ran = true; }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(pool.Threads(), 1u);
}

}  // namespace
}  // namespace tavrin::server
