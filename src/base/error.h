// Errors are values. An Error carries the text that people read and a code
// that callers branch on; control flow never compares texts. Status is the
// outcome of an operation that returns nothing, Result<T> of one that
// returns a T. Both read the same way: ok() is true on success. Nothing is
// thrown across a module boundary.
//
//   base::Status st = conn.WriteText(payload);
//   if (!st.ok()) Log("write failed, %s", st.error());
//   base::Result<int32_t> n = text::ParseInt32(s);
//   if (!n.ok()) return n.error();
//   use(*n);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// The kinds of failure that some caller acts on. Everything else is
// kUnknown: its text says what happened, and no caller needs more.
enum class ErrorCode : uint8_t {
  kUnknown = 0,
  kAlreadyOpen,   // a gateway connection is already held
  kTimeout,       // a deadline passed ("i/o timeout")
  kClosed,        // the connection was closed on this side ("use of closed network connection")
  kCloseSent,     // a WebSocket write after this side's close frame ("websocket: close sent")
  kTooBig,        // a message over the size limit
  kPeerClosed,    // the peer sent a WebSocket close frame
  kStopping,      // the client is being stopped
  kNotResolved,   // a name could not be looked up, for a cause not known yet
  kShardingRequired,  // Discord refused the session: the bot needs more shards (close 4011)
};

class Error {
 public:
  explicit Error(std::string text, ErrorCode code = ErrorCode::kUnknown) : text_(std::move(text)), code_(code) {}
  const std::string& text() const { return text_; }
  ErrorCode code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }
  bool operator==(const Error& other) const = default;

 private:
  std::string text_;
  ErrorCode code_;
};

// Success, or the Error that stopped an operation.
class [[nodiscard]] Status {
 public:
  Status() = default;                                      // success
  Status(Error error) : error_(std::move(error)) {}        // NOLINT: implicit on purpose
  bool ok() const { return !error_.has_value(); }
  // The error; only when !ok().
  const Error& error() const { return *error_; }
  // The error's text; "" on success.
  const std::string& text() const {
    static const std::string kNone;
    return error_ ? error_->text() : kNone;
  }
  bool Is(ErrorCode code) const { return error_ && error_->Is(code); }
  bool operator==(const Status& other) const = default;

 private:
  std::optional<Error> error_;
};

inline Status OkStatus() { return Status(); }

// A T, or the Error that stopped the operation.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}      // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; only when !ok().
  const Error& error() const { return std::get<1>(v_); }
  // Success, or the error.
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
