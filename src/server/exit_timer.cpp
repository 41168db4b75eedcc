#include "server/exit_timer.h"


#include "posix/exit_now.h"

namespace tavrin::server {

ExitTimer::ExitTimer() {
  try {
    thread_ = std::thread([this] { Wait(); });
  } catch (...) {
    // Arm makes do without it.
  }
}

ExitTimer::~ExitTimer() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExitTimer::Arm(std::chrono::milliseconds delay) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mutex_);
    if (at_) return;
    at = std::chrono::steady_clock::now() + delay;
    at_ = at;
  }
  changed_.notify_all();
  if (thread_.joinable()) return;
  // No thread of its own could be had when the server started: one now, or the end at once
  // rather than a stop that was promised and never comes.
  try {
    std::thread([at] {
      std::this_thread::sleep_until(at);
      posix::ExitNow(0);
    }).detach();
  } catch (...) {
    posix::ExitNow(0);
  }
}

void ExitTimer::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return at_.has_value() || ending_; });
  if (!at_) return;
  // Armed: nothing calls it off.
  auto at = *at_;
  while (std::chrono::steady_clock::now() < at) changed_.wait_until(lock, at);
  // No wait for the log: its writer had the delay for the lines before, and the end comes
  // at its time whatever standard error does.
  posix::ExitNow(0);
}

}  // namespace tavrin::server
