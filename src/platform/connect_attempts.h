// The order and pacing of connection attempts to a name with several
// addresses, in the manner of RFC 8305 ("Happy Eyeballs"): address families
// alternate, and each attempt has a short time alone before the next one
// starts beside it, so an address whose route drops packets silently
// delays the connection by that time, not by the whole dial's limit. Pure
// logic without system calls, shared by the platforms' socket files.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace platform {

// How long an attempt runs alone before the next address's attempt starts.
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// The order in which to try addresses, given their families in the
// resolver's order (e.g. AF_INET6, AF_INET6, AF_INET): indexes into that
// list, families taking turns starting with the first address's family,
// each family in the resolver's order; what one family has left over comes
// last. More than two families take turns in order of first appearance.
std::vector<size_t> InterleaveFamilies(const std::vector<int>& families);

// Says when to start each of `count` attempts, numbered in order: the first
// at once, each further one when every earlier attempt has failed or when
// `delay` has passed since the latest start, whichever comes first.
class AttemptPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AttemptPacer(size_t count, Clock::duration delay = kConnectionAttemptDelay);

  // The number of the attempt to start now, if one is due, counted as
  // started; call again until nothing is due.
  std::optional<size_t> Due(Clock::time_point now);
  // A started attempt ended without a connection.
  void Failed();
  // When the next attempt falls due if nothing fails first; nullopt once
  // every attempt has started.
  std::optional<Clock::time_point> NextStart() const;
  // Every attempt has started, and every one has failed.
  bool AllFailed() const { return started_ == count_ && running_ == 0; }

 private:
  size_t count_;
  Clock::duration delay_;
  size_t started_ = 0;
  size_t running_ = 0;
  Clock::time_point last_start_{};
};

}  // namespace platform
