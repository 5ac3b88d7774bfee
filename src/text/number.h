// Numbers read from protocol texts (rate-limit headers), with the error
// texts the client shows for them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace text {

// Base-10 integer within the signed 32-bit range, with an optional sign.
// Errors: strconv.ParseInt: parsing "<text>": invalid syntax
//         strconv.ParseInt: parsing "<text>": value out of range
base::Result<int32_t> ParseInt32(std::string_view s);

// A decimal floating-point number ("2.5", "-1", "1e3", ".5", "inf", "NaN")
// or a hexadecimal one with a binary exponent ("0x1p-2").
// Errors: strconv.ParseFloat: parsing "<text>": invalid syntax
//         strconv.ParseFloat: parsing "<text>": value out of range  (beyond ±max double)
base::Result<double> ParseFloat64(std::string_view s);

}  // namespace text
