// Detached threads with a chosen stack size.
//
// The client runs each event handler call on a short-lived thread of its own.
// Those threads get a modest stack so that a burst of events costs little
// address space, and starting one can fail when the system is short of
// threads or memory: the caller learns of it and keeps the task.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace platform {

// Starts task on a new detached thread with a stack of at least stack_bytes
// (raised to the system minimum; four times larger in sanitizer builds, whose
// frames are bigger). On success task has been moved to the new thread; on
// failure it is left as it was and the error names the system's reason.
base::Status StartDetachedThread(std::function<void()>& task, size_t stack_bytes);

}  // namespace platform
