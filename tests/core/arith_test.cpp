/*
 * Checks overflow-checked int64 arithmetic, power-of-two and rounding-up helpers, and ASCII-only
 * case handling at the edges of their ranges; each test stands alone and shares no state.
 */
#include "engine/core/arith.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelmor {
namespace {

TEST(Arith, CheckedSumsAndProductsRaiseOnOverflowWithTheirName) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(CheckedAdd(kMax - 1, 1, "x"), kMax);
  EXPECT_EQ(CheckedMul(1 << 20, 1 << 20, "x"), int64_t{1} << 40);
  try {
    CheckedAdd(kMax, 1, "Table end");
    FAIL() << "no overflow raised";
  } catch (const EPmrError& e) {
    EXPECT_STREQ(e.what(), "Table end overflows: 9223372036854775807 + 1");
  }
  // kMax / 2 + 1 is 2^62, so doubling it gives 2^63, one past the maximum. Negating the minimum on
  // the next line lands on the same value.
  EXPECT_THROW(CheckedMul(kMax / 2 + 1, 2, "y"), EPmrError);
  EXPECT_THROW(CheckedMul(std::numeric_limits<int64_t>::min(), -1, "y"), EPmrError);
}

TEST(Arith, PowersOfTwoAndRoundingUp) {
  EXPECT_FALSE(IsPowerOfTwo(0));
  EXPECT_TRUE(IsPowerOfTwo(1));
  EXPECT_TRUE(IsPowerOfTwo(uint64_t{1} << 63));
  EXPECT_FALSE(IsPowerOfTwo(6));
  EXPECT_EQ(CeilDiv(0, 512), 0);
  EXPECT_EQ(CeilDiv(1, 512), 1);
  EXPECT_EQ(CeilDiv(1024, 512), 2);
  // The usual (a + b - 1) / b would overflow here, yet the result, 2^62, fits.
  EXPECT_EQ(CeilDiv(std::numeric_limits<int64_t>::max(), 2), int64_t{1} << 62);
}

TEST(Arith, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(LowerAscii("VMDK.Ä"), "vmdk.Ä");
  EXPECT_EQ(UpperAscii("qcow2"), "QCOW2");
  EXPECT_TRUE(SameTextAscii("LABELONE", "labelOne"));
  EXPECT_FALSE(SameTextAscii("abc", "abd"));
  EXPECT_FALSE(SameTextAscii("abc", "ab"));
}

}  // namespace
}  // namespace pelmor
