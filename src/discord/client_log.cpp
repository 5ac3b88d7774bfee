#include "discord/client_log.h"

#include "logging/logger.h"
#include "timeutil/duration.h"

namespace discord {
namespace {

void AppendArg(std::string& out, char verb, bool sharp, const LogArg& arg) {
  switch (arg.kind()) {
    case LogArg::Kind::kText:
    case LogArg::Kind::kRecord:
      if (verb == 'd') {
        out += "%!d(string=";
        out += arg.text();
        out += ")";
      } else {
        out += arg.text();
      }
      return;
    case LogArg::Kind::kInt:
      out += std::to_string(arg.number());
      return;
    case LogArg::Kind::kDuration:
      // %d and %#v give the bare nanosecond count; plain %v and %s give the readable form.
      if (verb == 'd' || sharp) {
        out += std::to_string(arg.number());
      } else {
        out += timeutil::FormatDuration(std::chrono::nanoseconds(arg.number()));
      }
      return;
  }
}

}  // namespace

std::string FormatLogMessage(std::string_view format, std::span<const LogArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    size_t j = i + 1;
    bool sharp = false;
    if (format[j] == '#' && j + 1 < format.size()) {
      sharp = true;
      ++j;
    }
    char verb = format[j];
    if (verb == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    // An unknown verb takes no argument: only the '%' is copied here, and the next rounds copy
    // what follows, so "%x" comes out as "%x".
    if (verb != 's' && verb != 'd' && verb != 'v') {
      out.push_back(c);
      continue;
    }
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, verb, sharp, args[next++]);
  }
  // Leftover arguments are appended: "done" with the integer 5 becomes "done%!(EXTRA 5)".
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (; next < args.size(); ++next) {
      out.push_back(' ');
      AppendArg(out, 'v', false, args[next]);
    }
    out += ")";
  }
  return out;
}

// For example, "void a::B::Call(int)" is cut to "void a::B::Call", then "a::B::Call", then "Call".
std::string_view UnqualifiedFunctionName(std::string_view sig) {
  // Cut the parameter list (and, for lambdas, everything after the enclosing
  // function's parameters), then the return type and the qualifiers.
  size_t paren = sig.find('(');
  std::string_view name = sig.substr(0, paren);
  if (size_t sp = name.rfind(' '); sp != std::string_view::npos) name.remove_prefix(sp + 1);
  if (size_t q = name.rfind("::"); q != std::string_view::npos) name.remove_prefix(q + 2);
  if (size_t lt = name.find('<'); lt != std::string_view::npos && lt > 0) name = name.substr(0, lt);
  return name;
}

std::string FormatClientLine(int level, const LogPlace& loc, std::string_view message) {
  std::string_view file = loc.file;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = "[RB";
  // One digit keeps the prefix width fixed; a level outside 0 to 9 shows as 9.
  line += static_cast<char>('0' + (level >= 0 && level <= 9 ? level : 9));
  line += "] ";
  line += file;
  line += ':';
  line += std::to_string(loc.line);
  line += ':';
  line += UnqualifiedFunctionName(loc.function);
  line += "() ";
  line += message;
  line += '\n';
  return line;
}

void WriteClientLog(int level, const LogFormat& fmt, std::span<const LogArg> args, std::string_view mark) {
  std::string message = FormatLogMessage(fmt.format, args);
  if (!mark.empty()) message.insert(0, mark);
  logging::Standard().Print(FormatClientLine(level, fmt.loc, message));
}

}  // namespace discord
