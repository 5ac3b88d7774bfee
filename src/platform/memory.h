// The allocator's upkeep: how the process's heap is set up, handing the
// memory it holds free back to the system, and the process's CPU time by
// which the caller can tell a quiet moment to do that.
//
// The client's threads come and go (a reader and a heartbeat sender per
// gateway connection, a thread per handler call), and each TLS handshake
// leaves a burst of freed memory behind on the thread that made it. Left to
// itself the allocator keeps that memory, spread over one pool per thread
// that ever ran at the same time as others, so the resident size creeps up
// with reconnections even where nothing is leaked.
#pragma once

#include <chrono>

namespace platform {

// Sets the allocator up for such a program. Call once, first thing in main,
// before any other thread exists (a thread that allocates before it may get
// a pool of its own). Cannot fail; where there is nothing to set it does
// nothing.
void TuneAllocator();

// Hands back to the system the whole free pages the allocator holds, in
// every pool. It holds each pool's lock while it walks the pool: about
// 0.1 ms on the idle bot, but tens of milliseconds right after a burst, so
// call it at quiet moments. Safe on any thread. Cannot fail.
void ReleaseFreeMemory();

// CPU time used so far by the whole process, all its threads (ended ones
// included). Zero where the system cannot tell.
std::chrono::microseconds ProcessCpuTime();

}  // namespace platform
