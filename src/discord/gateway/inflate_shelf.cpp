/*
 * Moves one scratch between the shelf and its leases, holding the mutex for the pointer moves but
 * not for allocating.
 */
#include "discord/gateway/inflate_shelf.h"

#include <cstddef>

namespace discord::gateway {
namespace {

constexpr size_t kKeptBufferBytes = 256 * 1024;

}  // namespace

std::unique_ptr<InflateShelf::Scratch> InflateShelf::Take() {
  std::unique_ptr<Scratch> scratch;
  {
    std::lock_guard lock(mu_);
    scratch = std::move(kept_);
  }
  if (!scratch) scratch = std::make_unique<Scratch>();
  return scratch;
}

void InflateShelf::PutBack(std::unique_ptr<Scratch> scratch) {
  // Swapping with an empty string releases the memory; clear() would keep the capacity.
  if (scratch->inflated.capacity() > kKeptBufferBytes) std::string().swap(scratch->inflated);
  std::unique_ptr<Scratch> spare;  // freed outside the guard
  std::lock_guard lock(mu_);
  // Of two overlapping leases, the first returned is kept.
  if (kept_) {
    spare = std::move(scratch);
  } else {
    kept_ = std::move(scratch);
  }
}

}  // namespace discord::gateway
