// The network event loops of the live connections: a few one-threaded loops, each
// connection pinned to one of them (in turn), so that nothing of a connection is ever
// touched by two threads and none of it needs a strand. After a broadcast the hub hands
// each loop one job that wakes all of its idle writers in place.
//
// Only the connection's client file includes this header.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "log/log.h"
#include "ws/hub_internal.h"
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
  ~EventShard() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  EventShard(const EventShard&) = delete;
  EventShard& operator=(const EventShard&) = delete;

  boost::asio::io_context& io() { return io_; }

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
        // network operation from ending the loop.
        log::Failure("ws connection failed", std::current_exception());
      }
    }
  }

  boost::asio::io_context io_{1};  // run by one thread
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

struct Shards {
  explicit Shards(unsigned count) {
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<EventShard>());
  }

  // The loop of the next connection.
  EventShard& Next() { return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }

  std::vector<std::unique_ptr<EventShard>> loops;
  std::atomic<size_t> next{0};
};

// The hub's loops, made by its first live connection.
inline Shards& ShardsOf(Hub::Impl& hub) {
  std::call_once(hub.shards_made, [&hub] { hub.shards = std::make_shared<Shards>(ShardCount()); });
  return *hub.shards;
}

}  // namespace tavrin::ws
