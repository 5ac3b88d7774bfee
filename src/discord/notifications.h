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
  std::string bucket;
  std::string message;
  std::chrono::milliseconds retry_after{0};  // whole ms, fraction truncated
};

// A request was rate limited and will be sent again after the wait.
struct RateLimit {
  std::string url;
  TooManyRequests answer;
};

}  // namespace discord
