/*
 * Formats time-stamped lines and hands them to a sink, by default standard error. Print reads the
 * clock, builds the line with FormatLine and only then takes the lock for the sink call. Standard
 * creates the shared logger on first use, and Fatal prints through it before ending the process.
 */
#include "logging/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/console.h"
#include "timeutil/local_time.h"

namespace logging {

Logger::Logger()
    : Logger([](std::string_view line) { platform::WriteStderr(line); },
             [] { return std::chrono::system_clock::now(); }) {}

Logger::Logger(Sink sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

std::string Logger::FormatLine(std::chrono::system_clock::time_point when,
                               std::string_view message) {
  timeutil::CivilTime t = timeutil::ToLocal(when);
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                        t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(message);
  // The empty test comes first because back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Print(std::string_view message) {
  auto now = clock_();  // the time is taken at the moment of the call
  std::string line = FormatLine(now, message);
  // Covers the sink call alone, so two threads may write their lines in the opposite order to
  // their time stamps.
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

Logger& Standard() {
  // Never destroyed: threads may still log while the process ends.
  static Logger* logger = new Logger();
  return *logger;
}

void Fatal(const base::Error& error) {
  Standard().Print(error.text());
  std::_Exit(1);
}

}  // namespace logging
