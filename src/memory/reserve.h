// A reserve of small blocks for the moments when the system has no memory to give. The
// program's allocation functions (operator_new.cpp) fall back on it, so that the small
// records the network library makes inside destructors, where a failure ends the process,
// can still be had while a shortage lasts. A block goes back to the reserve when freed.
//
// Thread rules: any thread, at any time; nothing here allocates, blocks or waits.
#pragma once

#include <cstddef>

namespace tavrin::memory {

// The largest request the reserve serves, and the alignment every block has.
inline constexpr std::size_t kReserveBlock = 256;
// How many blocks there are: a megabyte, which costs nothing until a shortage touches it.
inline constexpr std::size_t kReserveBlocks = 4096;

// A block of at least `size` bytes aligned to `alignment`, or nullptr when the request is
// larger than a block or every block is taken.
void* TakeFromReserve(std::size_t size, std::size_t alignment) noexcept;

// Whether `pointer` is a block of the reserve; if it is, the block is free again.
bool GiveBackToReserve(void* pointer) noexcept;

}  // namespace tavrin::memory
