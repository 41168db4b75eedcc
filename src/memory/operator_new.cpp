// The program's allocation functions: the C library's memory first and, when it has none,
// a block of the reserve (reserve.h) for a small request, before the failure is reported.
// Linked into the program only: the test programs and the sanitizers keep their own.
#include <cstdlib>
#include <new>

#include "memory/reserve.h"

namespace {

// Tries the C library first and the reserve second. On failure it calls the installed new-handler
// and tries again, so the loop ends only with memory, with an exception thrown by the handler, or
// with std::bad_alloc once no handler is set.
void* Allocate(std::size_t size, std::size_t alignment) {
  // A zero-byte request still gets a distinct non-null block. Otherwise a null from malloc(0)
  // would be read as running out.
  if (size == 0) size = 1;
  while (true) {
    void* memory = nullptr;
    // For a larger alignment the size is rounded up to a multiple of it: 100 bytes at alignment 64
    // asks for (100 + 63) / 64 * 64 = 128.
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      memory = std::malloc(size);
    } else {
      // The C library asks for a size that is a multiple of the alignment.
      memory = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    // The reserve is the fallback only. It gives nullptr for requests or alignments above its
    // block size, so large allocations go straight to the handler.
    if (memory == nullptr) memory = tavrin::memory::TakeFromReserve(size, alignment);
    if (memory != nullptr) return memory;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // The handler may free memory and return, and then the loop retries both sources.
    handler();
  }
}

// Gives nullptr for any exception Allocate lets out, including one thrown by a new-handler.
void* AllocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return Allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void Free(void* memory) noexcept {
  // Reserve blocks are recognised by their address and go back on its free stack. Anything else,
  // null included, goes to std::free, which also frees aligned_alloc memory.
  if (!tavrin::memory::GiveBackToReserve(memory)) std::free(memory);
}

constexpr std::size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

std::size_t Alignment(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

// Every allocation form funnels into Allocate, with or without a requested alignment.
void* operator new(std::size_t size) { return Allocate(size, kDefault); }
void* operator new[](std::size_t size) { return Allocate(size, kDefault); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size, kDefault); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size, kDefault); }
void* operator new(std::size_t size, std::align_val_t alignment) { return Allocate(size, Alignment(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return Allocate(size, Alignment(alignment)); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, Alignment(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, Alignment(alignment));
}

// Every delete form ignores the size and alignment it is given, since Free finds a block's source
// from its address alone.
void operator delete(void* memory) noexcept { Free(memory); }
void operator delete[](void* memory) noexcept { Free(memory); }
void operator delete(void* memory, std::size_t) noexcept { Free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { Free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { Free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { Free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { Free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { Free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { Free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { Free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { Free(memory); }
