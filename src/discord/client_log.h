// The client's log lines. A line is written through the standard logger when
// its level is at or below the client's threshold, and reads
//   "[RB<level>] <file>:<line>:<Function>() <message>\n"
// where file is the base name of the source file of the call and Function the
// unqualified name of the calling function. Levels: 0 error, 1 warning,
// 2 informational, 3 debug.
//
// Formats are filled type-safely: "%s" a text or an error's text, "%d" an
// integer, "%v" any argument in its natural form (a span of time as
// "1.5s"), "%#v" a record's debug form, "%%" a percent sign. Arguments are
// never read as formats, so a percent sign in a value prints as it is.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace discord {

enum LogLevel : int { kLogError = 0, kLogWarning = 1, kLogInformational = 2, kLogDebug = 3 };

// One argument of a log format.
class LogArg {
 public:
  enum class Kind { kText, kInt, kDuration, kRecord };

  LogArg(std::string_view s) : kind_(Kind::kText), text_(s) {}              // NOLINT
  LogArg(const std::string& s) : kind_(Kind::kText), text_(s) {}            // NOLINT
  LogArg(const char* s) : kind_(Kind::kText), text_(s) {}                   // NOLINT
  LogArg(const base::Error& e) : kind_(Kind::kText), text_(e.text()) {}     // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  LogArg(I v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}         // NOLINT
  template <class R, class P>
  LogArg(std::chrono::duration<R, P> d)                                      // NOLINT
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  // Records print through their DebugString() under "%#v".
  template <class T, class = decltype(std::declval<const T&>().DebugString())>
  LogArg(const T& record) : kind_(Kind::kRecord), owned_(record.DebugString()) {  // NOLINT
    text_ = owned_;
  }

  LogArg(const LogArg& o) : kind_(o.kind_), text_(o.text_), int_(o.int_), owned_(o.owned_) {
    if (kind_ == Kind::kRecord) text_ = owned_;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t number() const { return int_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  std::string owned_;
};

// Where a log call was made. The compilers' built-ins give the file, the
// line and the unqualified name of the calling function.
struct LogPlace {
  const char* file;
  int line;
  const char* function;
};

// A format together with the place of the call that gave it.
struct LogFormat {
  template <class S, std::enable_if_t<std::is_convertible_v<const S&, std::string_view>, int> = 0>
  LogFormat(const S& f, const char* file = __builtin_FILE(), int line = __builtin_LINE(),  // NOLINT
            const char* function = __builtin_FUNCTION())
      : format(f), loc{file, line, function} {}
  std::string_view format;
  LogPlace loc;
};

// The message of a line: the format with its arguments filled in.
std::string FormatLogMessage(std::string_view format, std::span<const LogArg> args);

// The whole message handed to the standard logger, tag and place included.
std::string FormatClientLine(int level, const LogPlace& loc, std::string_view message);

// The unqualified name of a function from a compiler-given signature:
// "void discord::DiscordClient::ConnectGateway(int)" gives "ConnectGateway".
std::string_view UnqualifiedFunctionName(std::string_view signature);

// mark: written before the message (e.g. "shard 2/4: "); may be empty.
void WriteClientLog(int level, const LogFormat& fmt, std::span<const LogArg> args, std::string_view mark = {});

// Writes the line when level <= threshold.
template <class... A>
void ClientLog(int threshold, int level, LogFormat fmt, const A&... args) {
  if (level > threshold) return;
  const std::array<LogArg, sizeof...(A)> list{LogArg(args)...};
  WriteClientLog(level, fmt, list);
}

// The same, with mark before the message.
template <class... A>
void ClientLogMarked(int threshold, int level, std::string_view mark, LogFormat fmt, const A&... args) {
  if (level > threshold) return;
  const std::array<LogArg, sizeof...(A)> list{LogArg(args)...};
  WriteClientLog(level, fmt, list, mark);
}

}  // namespace discord
