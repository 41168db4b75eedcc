// The send queue of one client: up to 256 encoded messages waiting for the client's
// writer, and the client as the hub sees it.
//
// Thread rules: the hub's event loop alone pushes and closes; the client's writer alone
// takes and releases. Both sides may run on different threads at once.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ws/protocol.h"

namespace tavrin::ws {

inline constexpr size_t kSendQueueCapacity = 256;

class SendQueue {
 public:
  // QueuedForIdleWriter: queued, and the writer found the queue empty last time and now
  // waits to be woken.
  enum class Offer { Queued, QueuedForIdleWriter, Full, Closed };
  enum class Kind { Message, Closed, Empty };
  struct Next {
    Kind kind;
    Encoded message;
  };

  explicit SendQueue(size_t capacity = kSendQueueCapacity) : capacity_(capacity) {}

  // Offers a message without waiting.
  Offer TryPush(Encoded message) {
    std::lock_guard lock(mu_);
    if (closed_) return Offer::Closed;
    // Messages the writer has taken but not yet written still hold their places.
    if (queue_.size() + in_flight_ >= capacity_) return Offer::Full;
    queue_.push_back(std::move(message));
    bool idle = armed_;
    armed_ = false;
    return idle ? Offer::QueuedForIdleWriter : Offer::Queued;
  }

  // Closes the queue; messages already queued are still taken first. Gives whether the
  // writer waits to be woken.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    bool wake_needed = armed_;
    armed_ = false;
    return wake_needed;
  }

  // Moves up to `most` messages, oldest first, to the end of `batch`; they keep their
  // places in the queue until Release. Gives Message when it moved any; Closed once the
  // queue is closed and empty; Empty otherwise, which arms the wake-up for the next push
  // or close.
  Kind Take(std::vector<Encoded>& batch, size_t most) {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      size_t count = std::min(most, queue_.size());
      for (size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      in_flight_ += count;
      return Kind::Message;
    }
    if (closed_) return Kind::Closed;
    armed_ = true;
    return Kind::Empty;
  }

  // Gives back the places of `count` taken messages once they are written (or dropped).
  void Release(size_t count) {
    std::lock_guard lock(mu_);
    in_flight_ -= std::min(count, in_flight_);
  }

  // Takes and releases one message at once.
  Next Pop() {
    std::vector<Encoded> one;
    Kind kind = Take(one, 1);
    if (kind != Kind::Message) return {kind, nullptr};
    Release(1);
    return {Kind::Message, std::move(one.front())};
  }

  // Messages waiting or taken and not yet released.
  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size() + in_flight_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Encoded> queue_;
  size_t in_flight_ = 0;
  bool closed_ = false;
  bool armed_ = false;
};

struct Client;

// One of the network event loops that connections are spread over. The hub's loop hands
// it the clients whose writers it has to wake, all at once after a broadcast.
class Shard {
 public:
  virtual ~Shard() = default;
  // Wakes the writers of the clients (each of which lives on this shard) on the shard's
  // own thread. Any thread may call it.
  virtual void Wake(std::vector<std::shared_ptr<Client>> clients) = 0;
};

// One connection as the hub sees it. The network side derives from it.
struct Client {
  virtual ~Client() = default;

  SendQueue send;
  // Where the writer runs; none for a client without a writer of its own (the tests).
  Shard* shard = nullptr;

  // Called on the shard's thread: the writer has something to do.
  virtual void WakeWriter() {}
  // Called once the shard's thread has ended for good: lets go of the handlers that the
  // connection keeps for itself (a waiting writer), which would otherwise keep it alive.
  virtual void Abandon() {}
};

}  // namespace tavrin::ws
