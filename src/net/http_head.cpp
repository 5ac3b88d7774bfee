/*
 * Turns the raw bytes of an HTTP response head into a status, a reason and a list of fields. A
 * caller collects bytes until FindHeadEnd gives a length, passes the head to ParseResponseHead,
 * then looks fields up with Header.
 */
#include "net/http_head.h"

#include "text/ascii.h"

namespace net {

std::optional<std::string> ResponseHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualsIgnoreAsciiCase(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<size_t> FindHeadEnd(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  // The 4 covers both line ends: for "HTTP/1.1 200 OK\r\n\r\n" find gives 15 and the result is 19.
  return end + 4;
}

base::Result<ResponseHead> ParseResponseHead(std::string_view head) {
  auto fail = [](std::string_view line) { return base::Error("malformed HTTP response " + std::string(line)); };
  ResponseHead out;
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.x SP 3DIGIT [SP reason]"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') return fail(status_line);
  // The size test above makes indexes 9 to 11 valid.
  for (size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) return fail(status_line);
  }
  if (status_line.size() > 12 && status_line[12] != ' ') return fail(status_line);
  out.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  out.reason = std::string(text::TrimBlanks(status_line.size() > 12 ? status_line.substr(13) : std::string_view()));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    // The blank line ends the fields; whatever follows it is ignored.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(line);
    out.headers.emplace_back(std::string(text::TrimBlanks(line.substr(0, colon))),
                             std::string(text::TrimBlanks(line.substr(colon + 1))));
  }
  return out;
}

}  // namespace net
