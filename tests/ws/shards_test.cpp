#include "ws/shards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tavrin::ws {
namespace {

// How many connections each loop holds, in the loops' order.
std::vector<size_t> Spread(Shards& shards) {
  std::lock_guard lock(shards.mu);
  std::vector<size_t> counts;
  for (const auto& loop : shards.loops) counts.push_back(loop->connections);
  return counts;
}

TEST(EventLoops, ConnectionsFillAFewPerLoopThenSpreadEvenly) {
  auto shards = std::make_shared<Shards>(4);
  std::vector<std::unique_ptr<LoopSeat>> seats;
  // Five connections to a loop, then the next loop: ten browsers have two threads. Once
  // every loop is in use, each new connection goes to the least busy one.
  const struct {
    size_t open;
    std::vector<size_t> spread;
  } cases[] = {
      {1, {1, 0, 0, 0}},  {5, {5, 0, 0, 0}},  {6, {5, 1, 0, 0}},   {10, {5, 5, 0, 0}},
      {12, {5, 5, 2, 0}}, {20, {5, 5, 5, 5}}, {23, {6, 6, 6, 5}}, {30, {8, 8, 7, 7}},
  };
  for (const auto& c : cases) {
    while (seats.size() < c.open) seats.push_back(std::make_unique<LoopSeat>(shards));
    EXPECT_EQ(Spread(*shards), c.spread) << c.open << " connections";
  }

  // Connections that end leave their places to the next ones: those of the second loop
  // end, and the next three go there.
  EventShard* second = shards->loops[1].get();
  std::erase_if(seats, [&](const auto& seat) { return &seat->loop() == second; });
  EXPECT_EQ(Spread(*shards), (std::vector<size_t>{8, 0, 7, 7}));
  for (int i = 0; i < 3; ++i) {
    seats.push_back(std::make_unique<LoopSeat>(shards));
    EXPECT_EQ(&seats.back()->loop(), second);
  }
  EXPECT_EQ(Spread(*shards), (std::vector<size_t>{8, 3, 7, 7}));
}

}  // namespace
}  // namespace tavrin::ws
