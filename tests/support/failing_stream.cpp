/*
 * Both stream operations draw from one shared counter before touching the wrapped stream.
 */
#include "failing_stream.h"

namespace testsupport {

std::optional<base::Error> FailCount::Next() {
  // fetch_add returns the old count: with fail_at_ 2, operations 0 and 1 pass and 2 fails.
  if (count_.fetch_add(1) >= fail_at_) return error_;
  return std::nullopt;
}

base::Result<size_t> FailingStream::Read(char* buf, size_t n, platform::Deadline deadline) {
  if (auto err = count_->Next()) return *err;
  return inner_->Read(buf, n, deadline);
}

base::Status FailingStream::Write(std::string_view bytes, platform::Deadline deadline) {
  if (auto err = count_->Next()) return *err;
  return inner_->Write(bytes, deadline);
}

}  // namespace testsupport
