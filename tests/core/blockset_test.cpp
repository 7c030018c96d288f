/*
 * Feeds the same ranges to a TBlockSet and a TBitVector and requires equal answers, so the bit
 * vector serves as the reference. ExpectSame compares the two, once while the set still holds runs
 * and once after it has gone over to bits. The remaining tests cover a block count too large for a
 * practical bit vector, and the messages raised for ranges outside the set.
 */
#include "engine/core/blockset.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/core/errors.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::Raised;

// Every query of the set agrees with a bit vector given the same ranges.
void ExpectSame(const TBlockSet& set, const TBitVector& bits) {
  // A fatal check, because the loops below take their limits from the bit vector.
  ASSERT_EQ(set.Count(), bits.Count());
  EXPECT_EQ(set.CountAll(), bits.CountAll());
  for (int64_t i = 0; i < bits.Count(); ++i) {
    ASSERT_EQ(set.Get(i), bits.Get(i)) << i;
    ASSERT_EQ(set.FindNext(i), bits.FindNext(i, true)) << i;
  }
  for (int64_t first = 0; first < bits.Count(); first += 7)
    for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{5}, int64_t{64}, bits.Count() - first}) {
      // A range past the end would raise, so it is skipped: with 100000 blocks and first = 99995,
      // n = 64 is dropped while 5 still fits.
      if (n > bits.Count() - first) continue;
      ASSERT_EQ(set.AnySet(first, n), bits.AnySet(first, n)) << first << "+" << n;
      ASSERT_EQ(set.CountSet(first, n), bits.CountSet(first, n)) << first << "+" << n;
    }
}

TEST(BlockSet, RunsMergeAndAgreeWithABitVector) {
  TBlockSet set(100000);
  TBitVector bits(100000);
  // Overlapping, touching and nested ranges in no order.
  const std::pair<int64_t, int64_t> ranges[] = {{10, 5},   {15, 5}, {30, 10}, {25, 6},
                                                {99990, 10}, {0, 1}, {32, 2},  {1, 9}};
  for (const auto& [first, n] : ranges) {
    set.Add(first, n);
    bits.SetRange(first, n, true);
  }
  EXPECT_FALSE(set.UsesBits());  // [0, 20), [25, 40), [99990, 100000)
  ExpectSame(set, bits);
  EXPECT_EQ(set.FindNext(40), 99990);
  // A start equal to the count is allowed and finds nothing, whereas a negative start raises.
  EXPECT_EQ(set.FindNext(100000), -1);
  // 20 + 15 + 10 blocks, with overlaps counted once.
  EXPECT_EQ(set.CountSet(0, 100000), 45);
}

TEST(BlockSet, SwitchesToBitsWhenRunsWouldCostMore) {
  std::mt19937_64 random(7);
  TBlockSet set(20000);
  TBitVector bits(20000);
  for (int k = 0; k < 3000; ++k) {
    const int64_t first = static_cast<int64_t>(random() % 20000);
    // Lengths run from 0 to 3, cut so that a start of 19999 takes at most one block.
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(random() % 4), 20000 - first);
    set.Add(first, n);
    bits.SetRange(first, n, true);
  }
  EXPECT_TRUE(set.UsesBits());
  ExpectSame(set, bits);
}

TEST(BlockSet, HugeCountsCostNothingUntilFilled) {
  TBlockSet set(int64_t{1} << 40);
  // One bit per block would need 2^37 bytes; as a run, the whole set is a single entry.
  set.Add(0, int64_t{1} << 40);
  set.Add(5, 10);
  EXPECT_EQ(set.CountAll(), int64_t{1} << 40);
  EXPECT_FALSE(set.UsesBits());
  EXPECT_EQ(set.FindNext((int64_t{1} << 40) - 1), (int64_t{1} << 40) - 1);
}

TEST(BlockSet, RangesOutsideRaiseAsForBitVectors) {
  TBlockSet set(10);
  EXPECT_EQ(Raised<EPmrError>([&] { set.Add(8, 3); }).Message(), "Bit range 8+3 exceeds 10 bits");
  // A single block is reported as a range of length one.
  EXPECT_EQ(Raised<EPmrError>([&] { set.Get(10); }).Message(), "Bit range 10+1 exceeds 10 bits");
  EXPECT_EQ(Raised<EPmrError>([&] { set.AnySet(-1, 1); }).Message(),
            "Bit range -1+1 exceeds 10 bits");
  EXPECT_EQ(Raised<EPmrError>([&] { set.FindNext(-1); }).Message(), "Negative bit index -1");
  EXPECT_EQ(Raised<EPmrError>([] { TBlockSet bad(-1); }).Message(), "Negative bit count -1");
}

}  // namespace
}  // namespace pelmor
