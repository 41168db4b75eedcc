// The hub's four queues and the event loop that serves them, one item at a time.
#include <array>
#include <future>
#include <vector>

#include "log/log.h"
#include "ws/hub_internal.h"

namespace tavrin::ws {

bool Hub::Impl::OfferIncoming(Encoded message, std::function<void()> resumed) {
  return offerIncoming(Incoming{std::move(message), std::nullopt}, std::move(resumed));
}

bool Hub::Impl::offerIncoming(Incoming message, std::function<void()> resumed) {
  std::lock_guard lock(mu);
  // The waiting list must also be empty, so a new message never overtakes one that found the queue
  // full earlier.
  if (incoming.size() < kIncomingCapacity && incoming_waiting.empty()) {
    incoming.push_back(std::move(message));
    ready.notify_one();
    return true;
  }
  incoming_waiting.push_back({std::move(message), std::move(resumed)});
  return false;
}

// Blocks the caller until the message is on the incoming queue. The promise can live on this stack
// because the wait returns only after `resumed` has set it. Calling this on the hub's loop while
// the queue is full would wait forever, since only the loop's serving of an incoming item runs
// `resumed`.
void Hub::Impl::PutIncoming(Incoming message) {
  std::promise<void> queued;
  if (offerIncoming(std::move(message), [&queued] { queued.set_value(); })) return;
  queued.get_future().wait();
}

void Hub::Impl::Register(std::shared_ptr<Client> client, std::function<void()> taken) {
  std::lock_guard lock(mu);
  registering.push_back({std::move(client), std::move(taken)});
  ready.notify_one();
}

void Hub::Impl::Unregister(std::shared_ptr<Client> client, std::function<void()> taken) {
  std::lock_guard lock(mu);
  unregistering.push_back({std::move(client), std::move(taken)});
  ready.notify_one();
}

// Blocks until some queue has an item or Stop is called. After Stop it returns false even if items
// are still queued.
bool Hub::Impl::ServeOne() {
  std::unique_lock lock(mu);
  ready.wait(lock, [this] {
    return stopping || !registering.empty() || !unregistering.empty() || !broadcast.empty() || !incoming.empty();
  });
  if (stopping) return false;
  serveLocked(lock);
  return true;
}

void Hub::Impl::Stop() {
  std::lock_guard lock(mu);
  stopping = true;
  ready.notify_all();
}

// Never waits. It gives false when all four queues are empty.
bool Hub::Impl::TryServeOne() {
  std::unique_lock lock(mu);
  return serveLocked(lock);
}

bool Hub::Impl::serveLocked(std::unique_lock<std::mutex>& lock) {
  enum Queue { kRegister, kUnregister, kBroadcast, kIncoming, kQueues };
  std::array<bool, kQueues> has = {!registering.empty(), !unregistering.empty(), !broadcast.empty(),
                                   !incoming.empty()};
  int chosen = -1;
  // Round robin, so no queue starves. Example: with next_queue 2 and only register and incoming
  // non-empty, step 0 checks broadcast (empty) and step 1 checks incoming. So incoming is chosen
  // and next_queue becomes 0.
  for (unsigned step = 0; step < kQueues; ++step) {
    unsigned queue = (next_queue + step) % kQueues;
    if (has[queue]) {
      chosen = static_cast<int>(queue);
      break;
    }
  }
  if (chosen < 0) return false;
  next_queue = (static_cast<unsigned>(chosen) + 1) % kQueues;

  switch (chosen) {
    case kRegister: {
      Handover handover = std::move(registering.front());
      registering.pop_front();
      // The mutex is dropped before the item is served, so producers can keep queuing. `clients`
      // and `to_wake` are used only on the loop and need no lock.
      lock.unlock();
      clients.insert(handover.client);
      sendStateTo(handover.client);
      if (handover.taken) handover.taken();
      break;
    }
    case kUnregister: {
      Handover handover = std::move(unregistering.front());
      unregistering.pop_front();
      lock.unlock();
      // A client that deliver already cut off is no longer in `clients`, so it is not closed
      // twice. Close gives true only when its writer waits to be woken.
      if (clients.erase(handover.client) > 0 && handover.client->send.Close()) {
        to_wake.Add(handover.client);
        to_wake.Flush();
      }
      if (handover.taken) handover.taken();
      break;
    }
    case kBroadcast: {
      Encoded message = std::move(broadcast.front());
      broadcast.pop_front();
      lock.unlock();
      deliver(message);
      break;
    }
    case kIncoming: {
      Incoming message = std::move(incoming.front());
      incoming.pop_front();
      std::function<void()> resumed;
      // Each incoming item served lets one waiting message take its place, in arrival order. That
      // message's `resumed` runs after unlocking, so it may offer again without blocking on `mu`.
      if (!incoming_waiting.empty()) {
        incoming.push_back(std::move(incoming_waiting.front().message));
        resumed = std::move(incoming_waiting.front().resumed);
        incoming_waiting.pop_front();
      }
      lock.unlock();
      if (resumed) resumed();
      handleMessage(std::move(message));
      break;
    }
  }
  return true;
}

void WakeList::Add(const std::shared_ptr<Client>& client) {
  // A client without a shard has no writer to wake.
  if (client->shard == nullptr) return;
  for (auto& [shard, clients] : by_shard_) {
    if (shard == client->shard) {
      clients.push_back(client);
      // A loop with many writers to wake starts on the first of them while the hub is
      // still queuing for the rest.
      if (clients.size() >= kWakeBatch) {
        shard->Wake(std::move(clients));
        clients.clear();
      }
      return;
    }
  }
  // The first client of a shard starts that shard's list. Lists are found by a linear search, one
  // entry per shard.
  by_shard_.emplace_back(client->shard, std::vector<std::shared_ptr<Client>>{client});
}

void WakeList::Flush() {
  for (auto& [shard, clients] : by_shard_) {
    // Lists emptied by an earlier batch or flush stay in by_shard_ but are skipped.
    if (clients.empty()) continue;
    shard->Wake(std::move(clients));
    clients.clear();
  }
}

void Hub::Impl::deliver(const Encoded& message) {
  for (auto it = clients.begin(); it != clients.end();) {
    SendQueue::Offer offer = (*it)->send.TryPush(message);
    if (offer == SendQueue::Offer::Queued || offer == SendQueue::Offer::QueuedForIdleWriter) {
      if (offer == SendQueue::Offer::QueuedForIdleWriter) to_wake.Add(*it);
      ++it;
      continue;
    }
    // A client that does not keep up is cut off; the others are not held up.
    if ((*it)->send.Close()) to_wake.Add(*it);
    // Full and Closed both end the client's membership. The erase gives the next iterator, so the
    // loop does not advance `it` again.
    it = clients.erase(it);
  }
  // After the whole broadcast, each shard gets one Wake for whatever is left in its list.
  to_wake.Flush();
}

void Hub::Impl::queueBroadcast(Encoded message) {
  if (broadcast.size() >= kBroadcastCapacity) {
    // The loop is the only reader of this queue, so it never waits on it: it delivers
    // what is queued, oldest first, and then queues the new message.
    while (!broadcast.empty()) {
      Encoded queued = std::move(broadcast.front());
      broadcast.pop_front();
      deliver(queued);
    }
  }
  broadcast.push_back(std::move(message));
}

void Hub::Impl::broadcastState() {
  // The loop holds the state's lock here (it applies a message).
  auto message = state_encoder.Encode(state);
  // Encoding fails for a NaN or infinite float. In that case nothing is broadcast and only a log
  // line is written.
  if (!message) {
    log::Line("broadcast state error: " + log::Plain(message.error().message));
    return;
  }
  queueBroadcast(std::move(message).value());
}

void Hub::Impl::sendStateTo(const std::shared_ptr<Client>& client) {
  std::shared_lock lock(state.mu);
  auto message = state_encoder.Encode(state);
  if (!message) return;
  // Only a writer that found its queue empty needs waking. On a Queued result the writer finds the
  // snapshot on its next take.
  if (client->send.TryPush(std::move(message).value()) == SendQueue::Offer::QueuedForIdleWriter) {
    to_wake.Add(client);
    to_wake.Flush();
  }
}
}  // namespace tavrin::ws
