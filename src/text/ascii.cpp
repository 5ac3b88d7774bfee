/*
 * Trims and case-folds byte by byte without consulting the locale; both trimmers share one
 * template and differ only in the predicate they pass.
 */
#include "text/ascii.h"

namespace text {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the storage behind s and must not outlive it; input made up wholly of
// dropped characters comes back empty.
template <class Pred>
std::string_view Trim(std::string_view s, Pred drop) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string ToAsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view TrimBlanks(std::string_view s) { return Trim(s, IsBlank); }

std::string_view TrimAsciiSpace(std::string_view s) { return Trim(s, IsAsciiSpace); }

}  // namespace text
