#include "server/stop_timer.h"

#include <signal.h>
#include <unistd.h>

namespace tavrin::server {

namespace {

// The stop goes the way of a stop signal, so that it is the one the program runs on SIGTERM.
void StartStop() { (void)::kill(::getpid(), SIGTERM); }

}  // namespace

StopTimer::StopTimer() {
  try {
    thread_ = std::thread([this] { Wait(); });
  } catch (...) {
    // Arm makes do without it.
  }
}

StopTimer::~StopTimer() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StopTimer::Arm(std::chrono::milliseconds delay) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mutex_);
    if (at_) return;
    at = std::chrono::steady_clock::now() + delay;
    at_ = at;
  }
  changed_.notify_all();
  if (thread_.joinable()) return;
  // No thread of its own could be had when the server started: one now, or the stop at once
  // rather than one that was promised and never comes.
  try {
    std::thread([at] {
      std::this_thread::sleep_until(at);
      StartStop();
    }).detach();
  } catch (...) {
    StartStop();
  }
}

void StopTimer::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return at_.has_value() || ending_; });
  if (!at_) return;
  // Armed: nothing calls it off. The server ends only within the stop, which then runs
  // already.
  auto at = *at_;
  while (!ending_ && std::chrono::steady_clock::now() < at) changed_.wait_until(lock, at);
  if (!ending_) StartStop();
}

}  // namespace tavrin::server
