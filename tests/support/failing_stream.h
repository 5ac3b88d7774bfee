// A net::Stream that fails on purpose, in the manner of Boost.Beast's
// fail_count: it passes operations through to the stream it wraps until
// operation number N (counting Reads and Writes together from 0), which
// fails with the given error, as does every operation after it. A test runs
// its scenario for N = 0, 1, 2 ... until a run no longer reaches the
// failure, and so meets every point of failure once:
//
//   for (size_t n = 0;; ++n) {
//     auto count = std::make_shared<FailCount>(n, base::Error("write: broken pipe"));
//     auto conn = websocket::Conn::FromStream(
//         std::make_unique<FailingStream>(std::move(stream), count));
//     ... run the scenario, check what it does on failure ...
//     if (!count->Reached()) break;  // the scenario went through whole
//   }
//
// CloseNow is passed through and not counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "net/stream.h"

namespace testsupport {

// Which operation fails, and how; shared by the test and the stream, and
// safe to use from several threads.
class FailCount {
 public:
  FailCount(size_t fail_at, base::Error error) : fail_at_(fail_at), error_(std::move(error)) {}
  // Counts one operation: the error when it is number fail_at or later.
  std::optional<base::Error> Next();
  // Whether an operation has failed yet.
  bool Reached() const { return count_.load() > fail_at_; }
  // Operations counted so far.
  size_t count() const { return count_.load(); }

 private:
  const size_t fail_at_;
  const base::Error error_;
  std::atomic<size_t> count_{0};
};

class FailingStream final : public net::Stream {
 public:
  FailingStream(std::unique_ptr<net::Stream> inner, std::shared_ptr<FailCount> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}

  base::Result<size_t> Read(char* buf, size_t n, platform::Deadline deadline) override;
  base::Status Write(std::string_view bytes, platform::Deadline deadline) override;
  void CloseNow() override { inner_->CloseNow(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  std::shared_ptr<FailCount> count_;
};

}  // namespace testsupport
