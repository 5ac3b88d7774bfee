// Waiting in tests for something other threads bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls until done() holds; false once `patience` has passed (generous: a
// pass never comes near it).
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
