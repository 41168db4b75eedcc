#include "server/after_reply.h"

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

}  // namespace tavrin::server
