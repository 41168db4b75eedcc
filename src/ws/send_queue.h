// The send queue of one client: up to 256 encoded messages waiting for the client's
// writer.
//
// Thread rules: the hub's event loop alone pushes and closes; the client's writer alone
// pops. Both sides may run on different threads at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ws/protocol.h"

namespace tavrin::ws {

inline constexpr size_t kSendQueueCapacity = 256;

class SendQueue {
 public:
  enum class Offer { Queued, Full, Closed };
  enum class Kind { Message, Closed, Empty };
  struct Next {
    Kind kind;
    Encoded message;
  };

  explicit SendQueue(size_t capacity = kSendQueueCapacity) : capacity_(capacity) {}

  // The writer's wake-up: called (from the loop's thread) after a push or a close that
  // follows a Pop that found the queue empty. Set once, before the client is registered.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // Offers a message without waiting. With `wake_needed`, a wake-up that is due is left
  // to the caller (who calls Wake, perhaps together with other clients'); without it, the
  // wake-up happens here.
  Offer TryPush(Encoded message, bool* wake_needed = nullptr) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offer::Closed;
      if (queue_.size() >= capacity_) return Offer::Full;
      queue_.push_back(std::move(message));
      wake = armed_;
      armed_ = false;
    }
    if (wake_needed != nullptr) {
      *wake_needed = wake;
    } else if (wake) {
      Wake();
    }
    return Offer::Queued;
  }

  void Wake() {
    if (wake_) wake_();
  }

  // Closes the queue; messages already queued are still popped first.
  void Close() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      wake = armed_;
      armed_ = false;
    }
    if (wake && wake_) wake_();
  }

  // The next message; Closed once the queue is closed and empty; Empty otherwise, which
  // arms the wake-up for the next push or close.
  Next Pop() {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      Next next{Kind::Message, std::move(queue_.front())};
      queue_.pop_front();
      return next;
    }
    if (closed_) return {Kind::Closed, nullptr};
    armed_ = true;
    return {Kind::Empty, nullptr};
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Encoded> queue_;
  bool closed_ = false;
  bool armed_ = false;
  std::function<void()> wake_;
};

// One connection as the hub sees it. The transport keeps its socket beside it.
struct Client;
using WakeTogether = std::function<void(const std::vector<std::shared_ptr<Client>>& clients)>;

struct Client {
  SendQueue send;
  // Wakes the writers of several clients at once after a broadcast (the transport hands
  // them to its io threads in one go). When empty, each client's own wake-up is called.
  WakeTogether wake_together;
};

}  // namespace tavrin::ws
