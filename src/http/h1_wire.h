// HTTP/1.1 on the wire (RFC 9112), as a client speaks it: the bytes of a
// request, and a reader that takes an answer apart as its bytes arrive.
// Pure functions over bytes; the connection that carries them is
// elsewhere (h1_conn.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace http::h1 {

// The request: "<method> <target> HTTP/1.1", Host, the caller's fields in
// their order, Content-Length (for a body, and 0 for POST, PUT and PATCH
// without one), "Accept-Encoding: gzip", the blank line, the body. The
// fields must have passed net::CheckHeaderField.
std::string RequestBytes(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<Header>& fields, std::optional<std::string_view> body);

// Reads one answer. Interim answers (1xx) are skipped; the body is framed
// by chunked transfer coding, by Content-Length, or by the end of the
// connection; answers to HEAD, 204 and 304 have none.
//
//   ResponseReader r(false);
//   while (auto ev = r.Next(in); ev.ok() && ev->kind != Event::kNeedMore) ...
//
// Failures: "malformed HTTP response \"<line>\"", "malformed HTTP response
// header \"<line>\"", "http: response head larger than <n> bytes",
// "http: invalid Content-Length \"<value>\"", "http: malformed chunk",
// "unexpected EOF"; after one, every call fails the same way.
class ResponseReader {
 public:
  explicit ResponseReader(bool head_request = false) : head_request_(head_request) {}

  struct Event {
    enum Kind { kNeedMore, kHead, kBody, kEnd } kind = kNeedMore;
    std::string_view body;  // kBody: bytes of the body, a view into the input
  };

  // Takes bytes from the front of `in` (removing those it used) and gives
  // the next event: the final head (then head() is whole), a piece of the
  // body, the end of the answer, or kNeedMore once `in` is used up.
  base::Result<Event> Next(std::string_view& in);
  // The connection ended: kEnd when the body runs until it does, else
  // "unexpected EOF".
  base::Result<Event> End();

  const ResponseHead& head() const { return head_; }
  ResponseHead TakeHead() { return std::move(head_); }
  // Once kEnd has come: whether the connection may carry another request.
  bool keep_alive() const { return keep_alive_; }
  // Whether any byte of an answer has arrived.
  bool started() const { return started_; }

  // The longest head accepted, and the longest line of a chunked body's
  // framing (sizes, extensions, trailers).
  static constexpr size_t kMaxHead = 256 * 1024;
  static constexpr size_t kMaxChunkLine = 4096;

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailers, kUntilClose, kDone, kFailed };
  base::Result<Event> Fail(std::string text);
  base::Status ParseHead(std::string_view head);
  // A line of the chunked framing, taken from `in` into line_; nullopt
  // while its end has not arrived.
  base::Result<std::optional<std::string_view>> Line(std::string_view& in);

  bool head_request_;
  State state_ = State::kHead;
  ResponseHead head_;
  std::string buf_;  // the head, or a framing line, being gathered
  uint64_t left_ = 0;  // bytes of the body (Content-Length) or chunk still to come
  bool keep_alive_ = false;
  bool started_ = false;
  std::string failure_;
};

}  // namespace http::h1
