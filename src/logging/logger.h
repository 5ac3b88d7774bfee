// The standard logger: every line is "YYYY/MM/DD HH:MM:SS message\n" in local
// time, written to standard error in one write under one lock, so lines from
// concurrent threads never interleave. A line feed is added only when the
// message does not already end with one.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace logging {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Defaults: standard error and the system clock.
  Logger();
  Logger(Sink sink, Clock clock);

  void Print(std::string_view message);

  // The line Print writes for a message at a given moment (local time).
  static std::string FormatLine(std::chrono::system_clock::time_point when,
                                std::string_view message);

 private:
  Sink sink_;
  Clock clock_;
  std::mutex mu_;  // held while a line is written
};

// The process-wide standard logger.
Logger& Standard();

// Writes one line with the error's text through the standard logger and ends
// the process at once with exit status 1: no clean-up runs.
[[noreturn]] void Fatal(const base::Error& error);

}  // namespace logging
