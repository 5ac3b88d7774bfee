#include <windows.h>

#include <atomic>

#include "platform/stop_request.h"

namespace platform {
namespace {

// Set by the console's control handler; WaitForStopRequest waits on it.
HANDLE stop_event = nullptr;
std::atomic<bool> requested{false};

// Runs on a thread Windows starts for each control event.
BOOL WINAPI OnControlEvent(DWORD type) {
  // A second request goes on to the default handling, which ends the
  // process at once.
  if (requested.exchange(true)) return FALSE;
  SetEvent(stop_event);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process as soon as this returns (and after about
    // five seconds in any case): wait here so that the clean stop can run;
    // the process's end ends this thread too.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  if (stop_event != nullptr) return;
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset: a request is kept
  if (stop_event == nullptr) return;  // requests then end the process, as before
  if (!SetConsoleCtrlHandler(&OnControlEvent, TRUE)) {
    CloseHandle(stop_event);
    stop_event = nullptr;
  }
}

void WaitForStopRequest() {
  for (;;) {
    // Without a handler there is nothing to wait for but the default ending.
    if (stop_event != nullptr && WaitForSingleObject(stop_event, INFINITE) == WAIT_OBJECT_0) return;
    Sleep(INFINITE);
  }
}

bool WaitForStopRequest(std::chrono::milliseconds limit) {
  const DWORD ms = limit.count() <= 0 ? 0 : static_cast<DWORD>(limit.count() > 0x7fffffff ? 0x7fffffff : limit.count());
  if (stop_event == nullptr) {
    Sleep(ms);
    return false;
  }
  return WaitForSingleObject(stop_event, ms) == WAIT_OBJECT_0;
}

}  // namespace platform
