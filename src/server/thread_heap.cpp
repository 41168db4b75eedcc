#include "server/thread_heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavrin::server {

namespace {

// Pieces small enough that the allocator takes them from the thread's heap, not from a
// mapping of their own (its threshold for those is 128 KiB and up).
constexpr std::size_t kPiece = 16 * 1024;

// The blocks that hold each reserve in place, kept for the life of the process (reachable,
// so that a leak checker does not count them).
constexpr int kMostPins = 16;
std::atomic<void*> pins[kMostPins];
std::atomic<int> pinned{0};

}  // namespace

void ReserveThreadHeap(std::size_t bytes) {
  int slot = pinned.fetch_add(1);
  if (slot >= kMostPins) return;
  std::vector<void*> pieces;
  pieces.reserve(bytes / kPiece);
  for (std::size_t i = 0; i < bytes / kPiece; ++i) {
    void* piece = std::malloc(kPiece);
    if (piece == nullptr) break;
    std::memset(piece, 0, kPiece);
    pieces.push_back(piece);
  }
  // A small block above the pieces: freed, they make one free block under it, in the middle
  // of the heap, which the allocator keeps (it gives back only a free top of the heap).
  pins[slot].store(std::malloc(64));
  for (void* piece : pieces) std::free(piece);
}

}  // namespace tavrin::server
