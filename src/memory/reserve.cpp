#include "memory/reserve.h"

#include <atomic>
#include <cstdint>

namespace tavrin::memory {

namespace {

// Zero-initialised storage: its pages are the system's until a block is first used.
alignas(4096) unsigned char blocks[kReserveBlocks][kReserveBlock];

// Blocks never used yet are handed out in order; freed ones go on a stack of indexes,
// linked through `next`. The stack's top packs a change count above the index (plus one,
// zero for an empty stack), so that a pop that raced with others fails its exchange
// instead of taking a stale link.
std::atomic<std::size_t> first_unused{0};
std::atomic<std::uint32_t> next[kReserveBlocks];
std::atomic<std::uint64_t> top{0};

constexpr std::uint64_t kIndexBits = 0xffffffffu;

std::uint64_t Packed(std::uint64_t changes, std::uint32_t index_plus_one) {
  return (changes << 32) | index_plus_one;
}

void* Pop() noexcept {
  std::uint64_t seen = top.load(std::memory_order_acquire);
  while (true) {
    const auto index_plus_one = static_cast<std::uint32_t>(seen & kIndexBits);
    if (index_plus_one == 0) return nullptr;
    const std::uint32_t below = next[index_plus_one - 1].load(std::memory_order_relaxed);
    if (top.compare_exchange_weak(seen, Packed((seen >> 32) + 1, below), std::memory_order_acquire,
                                  std::memory_order_acquire)) {
      return blocks[index_plus_one - 1];
    }
  }
}

void Push(std::size_t index) noexcept {
  std::uint64_t seen = top.load(std::memory_order_relaxed);
  while (true) {
    next[index].store(static_cast<std::uint32_t>(seen & kIndexBits), std::memory_order_relaxed);
    if (top.compare_exchange_weak(seen, Packed((seen >> 32) + 1, static_cast<std::uint32_t>(index + 1)),
                                  std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
}

}  // namespace

void* TakeFromReserve(std::size_t size, std::size_t alignment) noexcept {
  if (size > kReserveBlock || alignment > kReserveBlock) return nullptr;
  if (void* freed = Pop()) return freed;
  // Past the end once all have been handed out; the count stops growing there.
  std::size_t index = first_unused.load(std::memory_order_relaxed);
  while (index < kReserveBlocks) {
    if (first_unused.compare_exchange_weak(index, index + 1, std::memory_order_relaxed)) return blocks[index];
  }
  return nullptr;
}

bool GiveBackToReserve(void* pointer) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  const auto begin = reinterpret_cast<std::uintptr_t>(&blocks[0][0]);
  if (address < begin || address >= begin + sizeof blocks) return false;
  Push((address - begin) / kReserveBlock);
  return true;
}

}  // namespace tavrin::memory
