#include "server/after_reply.h"

#include <system_error>

#include "posix/exit_now.h"

namespace tavrin::server {

void AfterReply::BeginAndWaitForReply() {
  std::unique_lock lock(mutex_);
  state_ = State::Begun;
  changed_.notify_all();
  changed_.wait(lock, [this] { return written_; });
}

void AfterReply::Refuse() {
  std::lock_guard lock(mutex_);
  state_ = State::Refused;
  changed_.notify_all();
}

bool AfterReply::WaitSecured() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return state_ != State::Pending; });
  return state_ == State::Begun;
}

void AfterReply::Written() {
  std::lock_guard lock(mutex_);
  written_ = true;
  changed_.notify_all();
}

ExitTimer::ExitTimer() {
  try {
    thread_ = std::thread([this] { Wait(); });
  } catch (const std::system_error&) {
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
  } catch (const std::system_error&) {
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
