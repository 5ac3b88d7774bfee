// The inflater's memory kept between gateway messages: one scratch, lent to
// one decoding at a time, a second made while it is out, and a buffer that
// a large message grew not kept.
#include "discord/gateway/inflate_shelf.h"

#include <gtest/gtest.h>

namespace discord::gateway {
namespace {

TEST(InflateShelf, KeepsOneScratchAndLendsItToOneDecodingAtATime) {
  InflateShelf shelf;
  const InflateShelf::Scratch* first = nullptr;
  {
    InflateShelf::Lease lease(shelf);
    first = &*lease.operator->();
    lease->inflated.assign(1000, 'x');
  }
  {
    // The kept one comes back, its buffer's memory with it.
    InflateShelf::Lease again(shelf);
    EXPECT_EQ(again.operator->(), first);
    EXPECT_GE(again->inflated.capacity(), 1000u);
    // While it is out, another decoding gets a scratch of its own.
    InflateShelf::Lease other(shelf);
    EXPECT_NE(other.operator->(), first);
    other->inflated.assign(500, 'y');
  }
  // Of the two put back, one is kept: it comes back with its buffer, and
  // the next lease gets a new, empty one. (Told by the buffers, not by
  // addresses: a freed scratch's address may be handed out again.)
  InflateShelf::Lease one(shelf), two(shelf);
  EXPECT_FALSE(one->inflated.empty());
  EXPECT_TRUE(two->inflated.empty());
}

TEST(InflateShelf, ABufferGrownLargeIsNotKept) {
  InflateShelf shelf;
  {
    InflateShelf::Lease lease(shelf);
    lease->inflated.assign(1 << 20, 'x');  // a rare large message
  }
  InflateShelf::Lease lease(shelf);
  EXPECT_LT(lease->inflated.capacity(), size_t{1} << 20);
}

}  // namespace
}  // namespace discord::gateway
