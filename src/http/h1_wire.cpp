/*
 * Writes a request as HTTP/1.1 bytes and takes the answer apart with a state machine. Next gathers
 * the head in buf_, ParseHead fills head_ from it, and the status and fields then choose the
 * framing: a counted length, chunks, or all bytes until the connection ends. Body bytes go out as
 * views into the caller's input; head and chunk lines may arrive split, so they are copied into
 * buf_, which must be cleared before the next line or head is gathered. The caller repeats Next
 * until kNeedMore or kEnd, and calls End when the connection closes.
 */
#include "http/h1_wire.h"

#include <algorithm>

#include "text/ascii.h"

namespace http::h1 {
namespace {

// The characters a field name may have. A space is not one, so "Name : x" is refused in ParseHead.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether a comma-separated field value lists `token` (ASCII case ignored).
bool ListsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // Without a comma the item is the whole rest of the value: "keep-alive, Close" is compared as
    // "keep-alive", then as "Close", which matches "close".
    if (text::EqualsIgnoreAsciiCase(text::TrimAsciiSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// For error texts: a line from the server may be nearly as long as kMaxHead, so at most 200 bytes
// of it are shown.
std::string Quoted(std::string_view line) {
  if (line.size() > 200) line = line.substr(0, 200);
  return "\"" + std::string(line) + "\"";
}

}  // namespace

std::string RequestBytes(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<Header>& fields, std::optional<std::string_view> body) {
  std::string out;
  out.reserve(128 + (body ? body->size() : 0));
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  for (const Header& f : fields) out.append(f.name).append(": ").append(f.value).append("\r\n");
  if (body || method == "POST" || method == "PUT" || method == "PATCH") {
    out.append("Content-Length: ").append(std::to_string(body ? body->size() : 0)).append("\r\n");
  }
  // Sent with every request; Exchange::TakeHead sets up the unpacking when the server makes use of
  // it.
  out.append("Accept-Encoding: gzip\r\n\r\n");
  if (body) out.append(*body);
  return out;
}

// Keeps the text, so that later calls of Next and End repeat the same failure.
base::Result<ResponseReader::Event> ResponseReader::Fail(std::string text) {
  state_ = State::kFailed;
  failure_ = std::move(text);
  return base::Error(failure_);
}

base::Status ResponseReader::ParseHead(std::string_view head) {
  // An interim head may have been parsed before this one; its fields must not show up in the final
  // head.
  head_ = ResponseHead{};
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  // "HTTP/1.1 404 Not Found": version, three digits, the phrase.
  const std::string_view status_line = lines.empty() ? std::string_view() : lines[0];
  // The length is tested first, which makes the fixed positions after it readable. "HTTP/1.1 200"
  // passes without a phrase; "HTTP/1.1 2000" fails, as its thirteenth byte is not a space.
  const bool shaped = status_line.size() >= 12 && status_line.starts_with("HTTP/1.") && status_line[7] >= '0' &&
                      status_line[7] <= '9' && status_line[8] == ' ' &&
                      std::all_of(status_line.begin() + 9, status_line.begin() + 12,
                                  [](char c) { return c >= '0' && c <= '9'; }) &&
                      (status_line.size() == 12 || status_line[12] == ' ');
  if (!shaped) return base::Error("malformed HTTP response " + Quoted(status_line));
  head_.version = std::string(status_line.substr(0, 8));
  head_.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  const std::string_view phrase = status_line.size() > 12 ? text::TrimAsciiSpace(status_line.substr(13)) : "";
  head_.status_text = StatusText(head_.status, phrase);

  std::vector<Header>& fields = head_.headers.fields();
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      // An obsolete folded line continues the field before it.
      if (fields.empty()) return base::Error("malformed HTTP response header " + Quoted(line));
      // The fold becomes one space: "a: x" followed by a line "<tab>y" gives the value "x y".
      fields.back().value.append(1, ' ').append(text::TrimAsciiSpace(line));
      continue;
    }
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // Without a colon, name is the whole line, hence the separate test. Only the first colon
    // divides: "X: a:b" has the value "a:b".
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return base::Error("malformed HTTP response header " + Quoted(line));
    }
    head_.headers.Add(std::string(name), std::string(text::TrimAsciiSpace(line.substr(colon + 1))));
  }
  return base::OkStatus();
}

// A line split over several inputs collects in buf_ across calls. The view returned points into
// buf_, so a caller must be finished with it before clearing buf_, and must clear it before asking
// for the next line.
base::Result<std::optional<std::string_view>> ResponseReader::Line(std::string_view& in) {
  const size_t nl = in.find('\n');
  const size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
  // The count includes the line's own newline and whatever earlier calls gathered, so a line that
  // never ends fails instead of growing.
  if (buf_.size() + take > kMaxChunkLine) return base::Error("http: malformed chunk");
  buf_.append(in.substr(0, take));
  in.remove_prefix(take);
  if (nl == std::string_view::npos) return std::optional<std::string_view>();
  std::string_view line(buf_);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::optional<std::string_view>(line);
}

// States that yield nothing themselves, such as a chunk size, go round the loop again, so a single
// call can cross several of them before it has an event to give.
base::Result<ResponseReader::Event> ResponseReader::Next(std::string_view& in) {
  for (;;) {
    switch (state_) {
      case State::kFailed:
        return base::Error(failure_);
      case State::kDone:
        return Event{};
      case State::kHead: {
        if (in.empty()) return Event{};
        started_ = true;
        const size_t old = buf_.size();
        // The blank line may be split between inputs. When buf_ ends in "\n\r" and the next input
        // starts with "\n", the first newline lies two bytes before the old end.
        const size_t scan_from = old >= 2 ? old - 2 : 0;
        // Never holds more than kMaxHead + 1 bytes; the one byte extra is what proves that the
        // head is too long.
        buf_.append(in.substr(0, std::min(in.size(), kMaxHead + 1 - std::min(old, kMaxHead))));
        // The head ends at an empty line: "\n\r\n" or "\n\n".
        size_t end = std::string::npos;
        for (size_t i = buf_.find('\n', scan_from); i != std::string::npos; i = buf_.find('\n', i + 1)) {
          if (i + 1 < buf_.size() && buf_[i + 1] == '\n') {
            end = i + 2;
            break;
          }
          if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') {
            end = i + 3;
            break;
          }
        }
        if (end == std::string::npos) {
          if (buf_.size() > kMaxHead) {
            return Fail("http: response head larger than " + std::to_string(kMaxHead) + " bytes");
          }
          in.remove_prefix(buf_.size() - old);
          return Event{};
        }
        // buf_ may have taken bytes of the body along with the head. Only the head's share is
        // removed from `in`: with 10 bytes held before and the end at 50, that is 40.
        in.remove_prefix(end - old);
        buf_.resize(end);
        base::Status parsed = ParseHead(buf_);
        buf_.clear();
        if (!parsed.ok()) return Fail(parsed.text());
        const int status = head_.status;
        if (status >= 100 && status < 200) {
          // After a 101 the connection speaks another protocol, which this reader cannot frame.
          if (status == 101) return Fail("malformed HTTP response: unexpected 101 Switching Protocols");
          continue;  // an interim answer; the real one follows
        }
        // An HTTP/1.0 answer is not kept open, whatever its Connection field says.
        keep_alive_ = head_.version == "HTTP/1.1";
        std::vector<std::string_view> encodings, lengths;
        for (const Header& f : head_.headers.fields()) {
          if (text::EqualsIgnoreAsciiCase(f.name, "Connection") && ListsToken(f.value, "close")) keep_alive_ = false;
          if (text::EqualsIgnoreAsciiCase(f.name, "Transfer-Encoding")) encodings.push_back(f.value);
          if (text::EqualsIgnoreAsciiCase(f.name, "Content-Length")) lengths.push_back(f.value);
        }
        // These are tested before the framing fields, because an answer to HEAD may carry the
        // Content-Length of a body that does not come. With left_ at 0, the next call gives kEnd
        // without needing input.
        if (head_request_ || status == 204 || status == 304) {
          left_ = 0;
          state_ = State::kBody;
        } else if (!encodings.empty()) {
          // Chunked when it is the last coding; anything else runs until
          // the connection ends.
          std::string_view last = encodings.back();
          // In "gzip, chunked" the last item is " chunked", trimmed before it is compared. A
          // Content-Length beside a Transfer-Encoding is not looked at.
          if (size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
          if (text::EqualsIgnoreAsciiCase(text::TrimAsciiSpace(last), "chunked")) {
            state_ = State::kChunkSize;
          } else {
            state_ = State::kUntilClose;
            keep_alive_ = false;
          }
        } else if (!lengths.empty()) {
          // Every value, and every item of a list, must name the same length.
          std::optional<uint64_t> length;
          for (std::string_view field : lengths) {
            while (true) {
              const size_t comma = field.find(',');
              const std::string_view item = text::TrimAsciiSpace(field.substr(0, comma));
              uint64_t n = 0;
              // Eighteen digits stay below 10^18, so n cannot overflow for an accepted item. "5,
              // 5" gives 5; "5, 6" and "5," fail.
              bool valid = !item.empty() && item.size() <= 18;
              for (char c : item) {
                valid = valid && c >= '0' && c <= '9';
                n = n * 10 + static_cast<uint64_t>(c - '0');
              }
              if (!valid || (length && *length != n)) return Fail("http: invalid Content-Length " + Quoted(item));
              length = n;
              if (comma == std::string_view::npos) break;
              field.remove_prefix(comma + 1);
            }
          }
          left_ = *length;
          state_ = State::kBody;
        } else {
          state_ = State::kUntilClose;
          keep_alive_ = false;
        }
        return Event{Event::kHead, {}};
      }
      case State::kBody: {
        // Tested before the input, so that a body of length 0, or one just completed, ends without
        // waiting for more bytes.
        if (left_ == 0) {
          state_ = State::kDone;
          return Event{Event::kEnd, {}};
        }
        if (in.empty()) return Event{};
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        const std::string_view piece = in.substr(0, take);
        in.remove_prefix(take);
        left_ -= take;
        return Event{Event::kBody, piece};
      }
      // Nothing in the bytes can end this body; only End does.
      case State::kUntilClose: {
        if (in.empty()) return Event{};
        const std::string_view piece = in;
        in.remove_prefix(in.size());
        return Event{Event::kBody, piece};
      }
      case State::kChunkSize: {
        auto line = Line(in);
        if (!line.ok()) return Fail(line.error().text());
        if (!line->has_value()) return Event{};
        // A chunk extension is dropped: "1a;x=y" leaves "1a", which is 1 * 16 + 10 = 26 bytes.
        std::string_view size = text::TrimAsciiSpace((**line).substr(0, (**line).find(';')));
        uint64_t n = 0;
        // Fifteen hex digits fit in 60 bits, so an accepted size cannot overflow n.
        bool valid = !size.empty() && size.size() <= 15;
        for (char c : size) {
          const char l = text::AsciiLower(c);
          const int digit = c >= '0' && c <= '9' ? c - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
          valid = valid && digit >= 0;
          n = n * 16 + static_cast<uint64_t>(digit < 0 ? 0 : digit);
        }
        // `size` is a view into buf_, so this waits until the digits have been read.
        buf_.clear();
        if (!valid) return Fail("http: malformed chunk");
        left_ = n;
        // The last chunk leaves left_ at 0, and kTrailers counts its lines up from there.
        state_ = n == 0 ? State::kTrailers : State::kChunkData;
        continue;
      }
      case State::kChunkData: {
        if (in.empty()) return Event{};
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        const std::string_view piece = in.substr(0, take);
        in.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) state_ = State::kChunkEnd;
        return Event{Event::kBody, piece};
      }
      // Each chunk's data is followed by an empty line of its own. A size of 3 before "abcd"
      // leaves "d" here, and the answer fails.
      case State::kChunkEnd: {
        auto line = Line(in);
        if (!line.ok()) return Fail(line.error().text());
        if (!line->has_value()) return Event{};
        const bool empty = (**line).empty();
        buf_.clear();
        if (!empty) return Fail("http: malformed chunk");
        state_ = State::kChunkSize;
        continue;
      }
      case State::kTrailers: {
        auto line = Line(in);
        if (!line.ok()) return Fail(line.error().text());
        if (!line->has_value()) return Event{};
        const bool empty = (**line).empty();
        buf_.clear();
        if (!empty) {
          // A trailer field: read and forgotten, within the head's limit.
          left_ += 1;
          // 256 * 1024 / 4096 = 64 trailer lines are accepted; the 65th fails.
          if (left_ > kMaxHead / kMaxChunkLine) return Fail("http: malformed chunk");
          continue;
        }
        state_ = State::kDone;
        return Event{Event::kEnd, {}};
      }
    }
  }
}

base::Result<ResponseReader::Event> ResponseReader::End() {
  switch (state_) {
    case State::kFailed:
      return base::Error(failure_);
    case State::kUntilClose:
      state_ = State::kDone;
      keep_alive_ = false;
      return Event{Event::kEnd, {}};
    case State::kDone:
      return Event{Event::kEnd, {}};
    case State::kBody:
      // The whole body was handed out but kEnd was not asked for yet: the answer is complete.
      if (left_ == 0) {
        state_ = State::kDone;
        return Event{Event::kEnd, {}};
      }
      return Fail("unexpected EOF");
    default:
      // A plain "EOF" tells that the connection closed before a single byte of an answer came. An
      // interim answer counts as a start.
      return Fail(started_ ? "unexpected EOF" : "EOF");
  }
}

}  // namespace http::h1
