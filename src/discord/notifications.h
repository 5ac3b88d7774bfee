// Notifications the client raises through its event delivery beside
// Discord's own events.
#pragma once

#include <chrono>
#include <string>

namespace discord {

// The gateway connection was opened (end of a successful ConnectGateway).
struct Connected {};
// A gateway connection was closed (end of every CloseGateway).
struct Disconnected {};

// The body of a 429 answer.
struct TooManyRequests {
  std::string Bucket;
  std::string Message;
  std::chrono::milliseconds RetryAfter{0};  // whole ms, fraction truncated
};

// A request was rate limited and will be sent again after the wait.
struct RateLimit {
  std::string URL;
  TooManyRequests Answer;
};

}  // namespace discord
