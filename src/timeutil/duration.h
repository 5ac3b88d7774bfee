// Spans of time written with unit letters: "3m26.25s", "1.5s", "350ms",
// "1h0m0s", "0s". Leading units are left out when zero; the smallest unit
// carries up to nine decimals with trailing zeros dropped; spans under one
// second use "ms", "µs" or "ns".
#pragma once

#include <chrono>
#include <string>

namespace timeutil {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace timeutil
