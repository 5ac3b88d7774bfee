// Requests from outside to stop the program: SIGTERM and SIGINT on POSIX
// systems (a service manager's stop, Ctrl+C); on Windows the console's
// control events (Ctrl+C, Ctrl+Break, closing the console window, log-off,
// shut-down).
//
// Without CatchStopRequests such a request ends the process at once. With
// it, the first request is held for WaitForStopRequest, so that the program
// can end cleanly; a second request ends the process at once, as a way out
// of a stop that takes too long.
#pragma once

namespace platform {

// Call once, early in main. A request that arrives before anyone waits is
// kept and makes the next WaitForStopRequest return at once.
void CatchStopRequests();

// Blocks the calling thread until the first stop request has arrived.
void WaitForStopRequest();

}  // namespace platform
