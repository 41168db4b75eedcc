// The network event loops of the live connections: a few one-threaded loops, each
// connection pinned to one of them, so that nothing of a connection is ever
// touched by two threads and none of it needs a strand. After a broadcast the hub hands
// each loop one job that wakes all of its idle writers in place.
//
// Only the connection's client file and the hub's face include this header.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "ws/send_queue.h"

namespace tavrin::ws {

// How many loops: half the cores (the other half is left to the hub's loop, the HTTP
// requests and everything else on the machine), at least 2 and at most 4. bench/README.md
// has the figures behind it; TAVRIN_WS_SHARDS fixes the number at build time.
inline unsigned ShardCount() {
#ifdef TAVRIN_WS_SHARDS
  return TAVRIN_WS_SHARDS;
#else
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores / 2, 2u, 4u);
#endif
}

class EventShard final : public Shard {
 public:
  EventShard() : thread_([this] { Run(); }) {}
  // The connections still on the loop are destroyed with it, once its thread has ended.
  ~EventShard() override { Stop(); }
  EventShard(const EventShard&) = delete;
  EventShard& operator=(const EventShard&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Keeps track of a connection of the loop, so that stopping the loop can let go of it.
  void Adopt(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(members_mu_);
    if (members_.size() >= prune_at_) {
      std::erase_if(members_, [](const std::weak_ptr<Client>& member) { return member.expired(); });
      prune_at_ = std::max<size_t>(64, 2 * members_.size());
    }
    members_.push_back(client);
  }

  // Ends the loop's thread, then lets go of what its connections keep for themselves:
  // nothing of them runs afterwards, and they go with the loop.
  void Stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::vector<std::weak_ptr<Client>> members;
    {
      std::lock_guard lock(members_mu_);
      members.swap(members_);
    }
    for (const auto& member : members)
      if (auto client = member.lock()) client->Abandon();
  }

  // The connections pinned to this loop; kept by Shards under its lock.
  size_t connections = 0;

  void Wake(std::vector<std::shared_ptr<Client>> clients) override {
    boost::asio::post(io_, [clients = std::move(clients)] {
      for (const auto& client : clients) client->WakeWriter();
    });
  }

 private:
  void Run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // Every connection catches its own failures; this only keeps a failure inside a
        // network operation from ending the loop (memory running out ends the process).
        log::Escaped("ws connection failed", std::current_exception());
      }
    }
  }

  std::mutex members_mu_;
  std::vector<std::weak_ptr<Client>> members_;  // under members_mu_; some may have ended
  size_t prune_at_ = 64;
  boost::asio::io_context io_{1};  // run by one thread
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// A loop takes this many connections before the next one is brought in: a few browsers
// share one thread, which wakes once per broadcast, and ten already have two threads to
// write their frames. Every loop in use from the first connection on wrote faster still
// at full speed, but its 99th percentile at a steady 100 updates/s was mostly above 2 ms,
// against about 1 ms with two loops (bench/README.md has the figures).
inline constexpr size_t kConnectionsPerLoop = 5;

struct Shards {
  explicit Shards(unsigned count) {
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<EventShard>());
  }

  // The loop of a new connection: the least busy of as many loops as the connections
  // need. Any thread may call it.
  EventShard& Take() {
    std::lock_guard lock(mu);
    size_t open = 0;
    for (const auto& loop : loops) open += loop->connections;
    size_t usable = std::min(loops.size(), open / kConnectionsPerLoop + 1);
    EventShard* chosen = loops.front().get();
    for (size_t i = 1; i < usable; ++i)
      if (loops[i]->connections < chosen->connections) chosen = loops[i].get();
    ++chosen->connections;
    return *chosen;
  }

  // A connection of the loop has ended.
  void Release(EventShard& loop) {
    std::lock_guard lock(mu);
    if (loop.connections > 0) --loop.connections;
  }

  void StopAll() {
    for (auto& loop : loops) loop->Stop();
  }

  std::vector<std::unique_ptr<EventShard>> loops;
  std::mutex mu;
};

// A connection's place on a loop, given back when the connection ends.
class LoopSeat {
 public:
  explicit LoopSeat(const std::shared_ptr<Shards>& shards) : shards_(shards), loop_(&shards->Take()) {}
  ~LoopSeat() {
    // The loops may be going away themselves (their connections end with them).
    if (auto shards = shards_.lock(); shards && loop_ != nullptr) shards->Release(*loop_);
  }
  LoopSeat(LoopSeat&& other) noexcept : shards_(std::move(other.shards_)), loop_(std::exchange(other.loop_, nullptr)) {}
  LoopSeat(const LoopSeat&) = delete;
  LoopSeat& operator=(const LoopSeat&) = delete;
  LoopSeat& operator=(LoopSeat&&) = delete;

  EventShard& loop() const { return *loop_; }

 private:
  std::weak_ptr<Shards> shards_;
  EventShard* loop_;
};

}  // namespace tavrin::ws
