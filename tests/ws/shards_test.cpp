#include "ws/shards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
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

TEST(EventLoops, ConnectionsAreSpreadOverEveryLoopFromTheFirstOnes) {
  constexpr size_t kLoops = 4;
  auto shards = std::make_shared<Shards>(kLoops);
  std::vector<std::unique_ptr<LoopSeat>> seats;
  // From the first connection on, each new one goes to a loop with the fewest: a handful of
  // browsers gets a thread each, and no loop ever holds two more than another.
  for (size_t open = 1; open <= 30; ++open) {
    seats.push_back(std::make_unique<LoopSeat>(shards));
    std::vector<size_t> counts = Spread(*shards);
    auto [least, most] = std::minmax_element(counts.begin(), counts.end());
    EXPECT_LE(*most - *least, 1u) << open << " connections";
    std::set<EventShard*> used;
    for (const auto& seat : seats) used.insert(&seat->loop());
    EXPECT_EQ(used.size(), std::min(open, kLoops)) << open << " connections";
  }

  // Connections that end leave their places to the next ones: the three of the second loop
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
