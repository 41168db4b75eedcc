// What starting an external program costs in a process shaped like the server: many idle
// threads with touched stacks and some heap, as the server has under load.
//
//   proc_start [--threads N] [--heap-mb M] [--runs R] [--concurrent C] [--seconds S]
//
// First R runs of /bin/true one after another through proc::Run: the time of each run,
// start to reaped end. Then C threads run /bin/true back to back for S seconds while one
// more thread, the bystander, allocates and frees 64 KiB and starts and joins a thread in a
// loop, as a request handler does: the figures are the runs a second and the bystander's
// times for each, which grow when starting programs holds locks that allocation or thread
// creation need.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc/run.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "proc_start: %s\nusage: proc_start [--threads N] [--heap-mb M] [--runs R] [--concurrent C] "
               "[--seconds S]\n",
               why);
  std::exit(2);
}

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
  double p50 = 0, p99 = 0, max = 0;
};

Summary Summarise(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.p50 = values[values.size() / 2];
  s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  s.max = values.back();
  return s;
}

bool RunTrue() {
  tavrin::proc::Options options;
  options.executable = "/bin/true";
  return tavrin::proc::Run(options).ok();
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 300;
  int heap_mb = 64;
  int runs = 2000;
  int concurrent = 16;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Usage("missing value");
    const char* value = argv[++i];
    if (flag == "--threads") threads = std::atoi(value);
    else if (flag == "--heap-mb") heap_mb = std::atoi(value);
    else if (flag == "--runs") runs = std::atoi(value);
    else if (flag == "--concurrent") concurrent = std::atoi(value);
    else if (flag == "--seconds") seconds = std::atof(value);
    else Usage("unknown flag");
  }

  // Idle threads, each with 64 KiB of its stack touched, waiting for the end.
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::vector<std::thread> idle;
  for (int i = 0; i < threads; ++i) {
    idle.emplace_back([&] {
      volatile char stack[64 * 1024];
      for (std::size_t at = 0; at < sizeof stack; at += 4096) stack[at] = 1;
      std::unique_lock lock(mutex);
      done_signal.wait(lock, [&] { return done; });
    });
  }
  std::vector<std::vector<char>> heap;
  for (int i = 0; i < heap_mb; ++i) heap.emplace_back(1 << 20, 'x');

  std::vector<double> sequential;
  sequential.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!RunTrue()) {
      std::fprintf(stderr, "proc_start: /bin/true failed\n");
      return 1;
    }
    sequential.push_back(Microseconds(Clock::now() - start));
  }
  Summary one = Summarise(sequential);
  std::printf("threads %d, heap %d MiB: one run of /bin/true after another, %d runs: p50 %.0f us, p99 %.0f us, max %.0f us\n",
              threads, heap_mb, runs, one.p50, one.p99, one.max);

  if (concurrent > 0) {
    std::atomic<bool> stop{false};
    std::atomic<long> finished{0};
    std::vector<std::thread> runners;
    for (int i = 0; i < concurrent; ++i) {
      runners.emplace_back([&] {
        while (!stop.load()) {
          RunTrue();
          finished.fetch_add(1);
        }
      });
    }
    std::vector<double> allocations, starts;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
      auto step = Clock::now();
      void* block = std::malloc(64 * 1024);
      std::memset(block, 1, 64);
      std::free(block);
      auto allocated = Clock::now();
      std::thread([] {}).join();
      allocations.push_back(Microseconds(allocated - step));
      starts.push_back(Microseconds(Clock::now() - allocated));
    }
    stop = true;
    for (std::thread& runner : runners) runner.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Summary allocation = Summarise(allocations);
    Summary thread_start = Summarise(starts);
    std::printf("%d threads running /bin/true: %.0f runs/s; the bystander's %zu steps: malloc and free p50 %.1f us, "
                "p99 %.1f us, max %.0f us; thread start and join p50 %.0f us, p99 %.0f us, max %.0f us\n",
                concurrent, finished.load() / elapsed, allocations.size(), allocation.p50, allocation.p99,
                allocation.max, thread_start.p50, thread_start.p99, thread_start.max);
  }

  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_signal.notify_all();
  for (std::thread& thread : idle) thread.join();
  return 0;
}
