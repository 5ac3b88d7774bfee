/*
 * Checks one header field, the name first and then the value, and returns the first problem found.
 */
#include "net/header_field.h"

#include <string>

#include "text/quote.h"

namespace net {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

base::Status CheckHeaderField(std::string_view name, std::string_view value) {
  bool name_ok = !name.empty();
  for (unsigned char c : name) name_ok = name_ok && IsTokenChar(c);
  if (!name_ok) return base::Error("net/http: invalid header field name " + text::Quote(name));
  // The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
  // stop before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Error("net/http: invalid header field value for " + text::Quote(name));
  }
  return base::OkStatus();
}

}  // namespace net
