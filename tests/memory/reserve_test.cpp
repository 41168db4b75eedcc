// The memory reserve: what it serves, that a spent reserve says so, and that blocks given
// back (from any thread, while others take) are served again and never twice at once.
#include "memory/reserve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace tavrin::memory {
namespace {

TEST(Reserve, ServesSmallRequestsAlignedAndRefusesLargerOnes) {
  struct Case {
    std::size_t size, alignment;
    bool served;
  };
  for (const Case& c : {Case{1, 8, true}, Case{kReserveBlock, 16, true}, Case{64, kReserveBlock, true},
                        Case{kReserveBlock + 1, 16, false}, Case{16, kReserveBlock * 2, false}}) {
    void* block = TakeFromReserve(c.size, c.alignment);
    EXPECT_EQ(block != nullptr, c.served) << c.size << " bytes aligned to " << c.alignment;
    if (block == nullptr) continue;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.alignment, 0u);
    std::memset(block, 0xa5, c.size);
    EXPECT_TRUE(GiveBackToReserve(block));
  }
  int elsewhere = 0;
  EXPECT_FALSE(GiveBackToReserve(&elsewhere));
  EXPECT_FALSE(GiveBackToReserve(nullptr));
}

// Takes every block the reserve has, from `threads` threads at once, handing some back and
// taking again on the way; returns them all, each once.
std::vector<void*> TakeAll(int threads) {
  std::vector<std::vector<void*>> taken(threads);
  std::vector<std::thread> takers;
  for (int t = 0; t < threads; ++t) {
    takers.emplace_back([&taken, t] {
      while (void* block = TakeFromReserve(32, 16)) {
        // Written through, as a user of the block would; another holder would see it torn.
        std::memset(block, t, kReserveBlock);
        if (taken[t].size() % 3 == 2) {
          EXPECT_TRUE(GiveBackToReserve(block));
          block = TakeFromReserve(32, 16);
          if (block == nullptr) break;
          std::memset(block, t, kReserveBlock);
        }
        taken[t].push_back(block);
      }
      for (void* block : taken[t]) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        EXPECT_TRUE(std::all_of(bytes, bytes + kReserveBlock, [t](unsigned char b) { return b == t; }));
      }
    });
  }
  for (auto& taker : takers) taker.join();
  std::vector<void*> all;
  for (auto& list : taken) all.insert(all.end(), list.begin(), list.end());
  return all;
}

TEST(Reserve, EveryBlockIsServedOnceUntilSpentAndAgainOnceGivenBack) {
  for (int round = 0; round < 2; ++round) {
    std::vector<void*> all = TakeAll(8);
    EXPECT_EQ(all.size(), kReserveBlocks) << "round " << round;
    EXPECT_EQ(std::set<void*>(all.begin(), all.end()).size(), all.size()) << "a block served twice";
    EXPECT_EQ(TakeFromReserve(1, 1), nullptr);
    for (void* block : all) EXPECT_TRUE(GiveBackToReserve(block));
  }
}

}  // namespace
}  // namespace tavrin::memory
