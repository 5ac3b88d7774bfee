// The allocator's upkeep: how the process's heap is set up, and handing the
// memory it holds free back to the system.
//
// The client's threads come and go (a reader and a heartbeat sender per
// gateway connection, a thread per handler call), and each TLS handshake
// leaves a burst of freed memory behind on the thread that made it. Left to
// itself the allocator keeps that memory, spread over one pool per thread
// that ever ran at the same time as others, so the resident size creeps up
// with every reconnection although nothing is leaked.
#pragma once

namespace platform {

// Sets the allocator up for such a program. Call once, first thing in main,
// before any other thread exists (a thread that allocates before it may get
// a pool of its own). Cannot fail; where there is nothing to set it does
// nothing.
void TuneAllocator();

// Hands back to the system the whole free pages the allocator holds, in
// every pool. Takes well under a millisecond when little is free; safe on
// any thread at any time. Cannot fail.
void ReleaseFreeMemory();

}  // namespace platform
