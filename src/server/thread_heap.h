// Memory made ready for a thread before it is needed.
//
// Under a burst of requests that start programs, the process's memory map changes all the
// time (the programs' start-up stacks, new workers' stacks), and a thread that grows its
// heap or touches a fresh page of it waits for those changes. The network threads must not:
// each one readies a reserve of its heap once, at its start, and takes its buffers from it.
#pragma once

#include <cstddef>

namespace tavrin::server {

// Grows the calling thread's heap by about `bytes`, with every page touched, and keeps the
// allocator from handing that memory back to the system. Costs `bytes` of resident memory
// for the life of the process.
void ReserveThreadHeap(std::size_t bytes);

}  // namespace tavrin::server
