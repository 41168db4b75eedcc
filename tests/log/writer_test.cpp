/*
 * Tests the log Writer on descriptors that are read, not yet read, or failing. Each test builds a
 * Writer on a descriptor with a byte bound, calls Put from one or many threads, then Flush with a
 * deadline, and reads what came out through PipeReader. Put returns false for a line it dropped,
 * and Flush returns false if the queue has not drained by the deadline.
 */
#include "log/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/long_lines.h"

namespace tavrin::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 1 MiB; a LongLine is about 102 KiB with its line feed, so at most ten fit at once.
constexpr size_t kBound = size_t{1} << 20;

TEST(Writer, LongLinesFromManyThreadsAreWrittenWholeAndInOrder) {
  long_lines::PipeReader pipe;
  pipe.StartReading();
  {
    // 64 MiB is more than all 48 lines (about 4.9 MB), so no Put should be refused.
    Writer writer(pipe.write_end(), size_t{64} << 20);
    std::vector<std::thread> putters;
    for (int thread = 0; thread < long_lines::kThreads; ++thread) {
      putters.emplace_back([&writer, thread] {
        for (int index = 0; index < long_lines::kLinesEach; ++index) {
          EXPECT_TRUE(writer.Put(long_lines::LongLine(thread, index) + "\n"));
        }
      });
    }
    for (auto& putter : putters) putter.join();
    EXPECT_TRUE(writer.Flush(Clock::now() + 60s));
  }
  // A prefix length of 0, since the Writer writes lines exactly as put, with no time prefix.
  long_lines::ExpectWholeLines(pipe.Finish(), 0);
}

TEST(Writer, ADescriptorThatNobodyReadsHoldsUpNoCallerAndLosesOnlyWhatDoesNotFit) {
  long_lines::PipeReader pipe;
  std::vector<std::string> taken;
  {
    Writer writer(pipe.write_end(), kBound);
    // The writer's thread stalls in its first line; every put still returns, and once the
    // queue is full the lines are dropped.
    constexpr int kPuts = 40;
    for (int index = 0; index < kPuts; ++index) {
      std::string line = long_lines::LongLine(0, index) + "\n";
      if (writer.Put(line)) taken.push_back(std::move(line));
    }
    ASSERT_GT(taken.size(), 1u);
    EXPECT_LT(taken.size(), static_cast<size_t>(kPuts));
    EXPECT_LE(taken.size() * taken.front().size(), kBound);
    // Nothing reads the pipe yet, so the short deadline passes with lines still queued.
    EXPECT_FALSE(writer.Flush(Clock::now() + 50ms));

    // Once read, every line that was taken comes out whole, in order.
    pipe.StartReading();
    EXPECT_TRUE(writer.Flush(Clock::now() + 60s));
  }
  std::string expected;
  for (const std::string& line : taken) expected += line;
  std::string written = pipe.Finish();
  EXPECT_EQ(written.size(), expected.size());
  // The output holds every taken line in order, and none of the refused ones.
  EXPECT_TRUE(written == expected);
}

TEST(Writer, ADescriptorThatFailsLosesItsLinesAndHoldsUpNothing) {
  // As the program does: a pipe whose reader is gone fails the write instead of ending us.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int no_reader[2];
  ASSERT_EQ(::pipe2(no_reader, O_CLOEXEC), 0);
  ::close(no_reader[0]);
  // A descriptor number that is already closed when the Writer gets it.
  int closed = ::dup(no_reader[1]);
  ::close(closed);
  const std::pair<const char*, int> cases[] = {
      {"closed descriptor", closed}, {"pipe without reader", no_reader[1]}, {"null device", null_device}};
  for (const auto& [name, fd] : cases) {
    Writer writer(fd, size_t{4} << 20);
    for (int index = 0; index < 100; ++index) {
      // Every tenth line is long, so failing writes are tried with both short and long lines.
      std::string line = index % 10 == 0 ? long_lines::LongLine(1, index) : "line " + std::to_string(index);
      EXPECT_TRUE(writer.Put(line + "\n")) << name;
    }
    // Flush still succeeds, so lines whose write fails must be let go rather than kept queued.
    EXPECT_TRUE(writer.Flush(Clock::now() + 60s)) << name;
  }
  ::close(no_reader[1]);
  ::close(null_device);
  ::sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
}  // namespace tavrin::log
