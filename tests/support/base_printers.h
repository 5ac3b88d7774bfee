// How GoogleTest shows base::Error, base::Status and base::Result<T> in a
// failure message: the error's text (escaped) and its code, in place of
// "16-byte object <...>".
//
//   EXPECT_EQ(conn.WriteText("x"), base::Status(base::Error("websocket: close sent")));
//   // Expected equality ... Which is: error "i/o timeout" (kTimeout)
//
// The overloads are found by argument-dependent lookup, so they live in
// namespace base; include this header in a test that compares or prints
// these types.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "base/error.h"
#include "escaped.h"

namespace base {

inline const char* ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kUnknown: return "kUnknown";
    case ErrorCode::kAlreadyOpen: return "kAlreadyOpen";
    case ErrorCode::kTimeout: return "kTimeout";
    case ErrorCode::kClosed: return "kClosed";
    case ErrorCode::kCloseSent: return "kCloseSent";
    case ErrorCode::kTooBig: return "kTooBig";
    default: return nullptr;  // a code added since; shown as its number
  }
}

inline void PrintTo(ErrorCode code, std::ostream* os) {
  const char* name = ErrorCodeName(code);
  if (name != nullptr) {
    *os << name;
  } else {
    *os << "ErrorCode " << static_cast<int>(code);
  }
}

inline void PrintTo(const Error& error, std::ostream* os) {
  *os << "error " << testsupport::Escaped(error.text()) << " (";
  PrintTo(error.code(), os);
  *os << ")";
}

inline void PrintTo(const Status& status, std::ostream* os) {
  if (status.ok()) {
    *os << "ok";
  } else {
    PrintTo(status.error(), os);
  }
}

template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.ok()) {
    *os << "ok: " << ::testing::PrintToString(result.value());
  } else {
    PrintTo(result.error(), os);
  }
}

}  // namespace base
