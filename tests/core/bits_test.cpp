/*
 * Exercises a bit vector, and a map that claims byte ranges in fixed-size units and exposes them
 * as such a vector. Range edits, counts and searches are compared with a slow vector<bool> model,
 * which receives the same edits as the real object before the two are queried. Other tests pin
 * exact error texts, byte layouts, copying between vectors and the rounding of claims to units.
 * Sizes and offsets cluster around multiples of 64 and 8, where word and byte handling changes.
 * The tests share helpers but no state, so they can run in any order.
 */
#include "engine/core/bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/core/errors.h"

namespace pelmor {
namespace {

// Straightforward bit-by-bit model to compare the word-at-a-time code with.
struct TModel {
  std::vector<bool> bits;
  // Bits start clear. The model checks no ranges, so callers must keep every index below n.
  explicit TModel(int64_t n) : bits(static_cast<size_t>(n)) {}
  int64_t CountSet(int64_t s, int64_t c) const {
    int64_t n = 0;
    for (int64_t i = s; i < s + c; ++i) n += bits[static_cast<size_t>(i)];
    return n;
  }
  int64_t FindNext(int64_t from, bool value, int64_t limit) const {
    // The limit is exclusive; a negative one, or one past the end, means the whole vector. A start
    // at or past the limit skips the loop and yields -1.
    int64_t lim = (limit < 0 || limit > static_cast<int64_t>(bits.size())) ? static_cast<int64_t>(bits.size()) : limit;
    for (int64_t i = from; i < lim; ++i)
      if (bits[static_cast<size_t>(i)] == value) return i;
    return -1;
  }
};

// Turns the error into text so that a table of cases can compare exact messages. A call that
// raises nothing gives "(no error)", which matches no expected message; exceptions not caught as
// EPmrError pass through and fail the test.
std::string PmrMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const EPmrError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(BitVector, EmptyVector) {
  TBitVector v(0);
  EXPECT_EQ(v.Count(), 0);
  EXPECT_EQ(v.CountAll(), 0);
  EXPECT_EQ(v.FindNext(0, true, -1), -1);
  EXPECT_EQ(v.FindNext(0, false, -1), -1);
  EXPECT_NO_THROW(v.SetRange(0, 0, true));
  EXPECT_EQ(PmrMessage([] { TBitVector bad(-1); }), "Negative bit count -1");
}

TEST(BitVector, RangeErrorsAtTheEdge) {
  TBitVector v(100);
  struct Case {
    std::function<void()> op;
    std::string want;
  };
  // The count of int64 max would wrap if simply added to the start, so the bounds check must cope
  // without that sum. An empty range is still refused when it starts past the end (101+0), whereas
  // 100+0 is accepted below.
  const Case cases[] = {
      {[&] { v.Get(100); }, "Bit range 100+1 exceeds 100 bits"},
      {[&] { v.Get(-1); }, "Bit range -1+1 exceeds 100 bits"},
      {[&] { v.SetBit(100); }, "Bit range 100+1 exceeds 100 bits"},
      {[&] { v.SetRange(90, 11, true); }, "Bit range 90+11 exceeds 100 bits"},
      {[&] { v.CountSet(1, std::numeric_limits<int64_t>::max()); },
       "Bit range 1+9223372036854775807 exceeds 100 bits"},
      {[&] { v.AnySet(101, 0); }, "Bit range 101+0 exceeds 100 bits"},
      {[&] { v.FindNext(-5, true, -1); }, "Negative bit index -5"},
  };
  for (const Case& c : cases) EXPECT_EQ(PmrMessage(c.op), c.want);
  EXPECT_NO_THROW(v.SetRange(100, 0, true));
  EXPECT_NO_THROW(v.Get(99));
  EXPECT_EQ(v.CountAll(), 0);
  EXPECT_EQ(v.FindNext(100, true, -1), -1);
  // A start past the end finds nothing rather than raising, unlike the negative start in the
  // table.
  EXPECT_EQ(v.FindNext(1000, true, -1), -1);
}

TEST(BitVector, SetRangeAndCountsMatchTheModel) {
  TBitVector small(32);
  small.SetRange(5, 20, true);
  EXPECT_EQ(small.CountSet(0, 32), 20);
  EXPECT_FALSE(small.Get(4));
  EXPECT_TRUE(small.Get(5));
  EXPECT_TRUE(small.Get(24));
  EXPECT_FALSE(small.Get(25));

  // Ranges inside one word, across one boundary and across many, set and cleared.
  const int64_t n = 1000;
  struct Op {
    int64_t start, count;
    bool value;
  };
  // The order matters, as later entries clear or overlap bits set by earlier ones. For instance,
  // 63+2 straddles bit 64, 937+63 ends exactly at 1000, and 301+398 clears all but the two end
  // bits of 300+400.
  const Op ops[] = {{0, 1, true},   {63, 2, true},    {60, 200, true}, {100, 64, false}, {127, 130, true},
                    {128, 1, false}, {0, 64, true},   {64, 64, false}, {999, 1, true},   {937, 63, true},
                    {5, 0, false},   {300, 400, true}, {301, 398, false}};
  TBitVector v(n);
  TModel m(n);
  for (const Op& op : ops) {
    v.SetRange(op.start, op.count, op.value);
    for (int64_t i = op.start; i < op.start + op.count; ++i) m.bits[static_cast<size_t>(i)] = op.value;
    // Counting after each step stops at the first operation that goes wrong and also reads the
    // total between changes.
    ASSERT_EQ(v.CountAll(), m.CountSet(0, n)) << op.start << "+" << op.count;
  }
  for (int64_t s : {0, 1, 63, 64, 65, 127, 128, 500, 999}) {
    for (int64_t c : {0, 1, 2, 63, 64, 65, 129, 300}) {
      if (s + c > n) continue;
      EXPECT_EQ(v.CountSet(s, c), m.CountSet(s, c)) << s << "+" << c;
      EXPECT_EQ(v.AnySet(s, c), m.CountSet(s, c) > 0) << s << "+" << c;
    }
  }
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(v.Get(i), m.bits[static_cast<size_t>(i)]) << i;
}

// CountAll is read between the edits, so a total remembered from before an edit would show up as a
// wrong number. The final copy refills bits 10 to 19, taking 190 back to 200.
TEST(BitVector, CountCacheFollowsEveryChange) {
  TBitVector v(200);
  EXPECT_EQ(v.CountAll(), 0);
  v.SetBit(7);
  EXPECT_EQ(v.CountAll(), 1);
  v.SetRange(0, 200, true);
  EXPECT_EQ(v.CountAll(), 200);
  v.SetRange(10, 10, false);
  EXPECT_EQ(v.CountAll(), 190);
  TBitVector src(10);
  src.SetRange(0, 10, true);
  v.CopySetBits(10, src, 0, 10);
  EXPECT_EQ(v.CountAll(), 200);
}

TEST(BitVector, FindNext) {
  TBitVector v(200);
  v.SetBit(130);
  EXPECT_EQ(v.FindNext(0, true, -1), 130);
  // The limit is exclusive: 130 hides bit 130 and 131 reveals it.
  EXPECT_EQ(v.FindNext(0, true, 130), -1);
  EXPECT_EQ(v.FindNext(0, true, 131), 130);
  EXPECT_EQ(v.FindNext(130, false, -1), 131);
  EXPECT_EQ(v.FindNext(131, true, -1), -1);
  EXPECT_EQ(v.FindNext(0, false, -1), 0);

  // All set: seeking a clear bit must not return the padding past Count.
  TBitVector full(130);
  full.SetRange(0, 130, true);
  EXPECT_EQ(full.FindNext(0, false, -1), -1);
  EXPECT_EQ(full.FindNext(0, false, 500), -1);
  full.SetRange(129, 1, false);
  EXPECT_EQ(full.FindNext(3, false, -1), 129);
  EXPECT_EQ(full.FindNext(3, false, 129), -1);

  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(42);
  const int64_t n = 777;
  TBitVector r(n);
  TModel m(n);
  for (int i = 0; i < 40; ++i) {
    int64_t s = static_cast<int64_t>(rng() % n);
    // The first remainder keeps s + c within n, since it is at most n - s; the second caps the
    // length at 89. The divisor is never zero because s is below n.
    int64_t c = static_cast<int64_t>(rng() % (n - s + 1) % 90);
    r.SetRange(s, c, true);
    for (int64_t j = s; j < s + c; ++j) m.bits[static_cast<size_t>(j)] = true;
  }
  // 777 is a multiple of 7, so the last start equals n and must give -1. Limits such as from + 200
  // run past the end there and must be cut back to n.
  for (int64_t from = 0; from <= n; from += 7)
    for (int64_t limit : {int64_t{-1}, from + 1, from + 64, from + 200, n})
      for (bool value : {true, false})
        ASSERT_EQ(r.FindNext(from, value, limit), m.FindNext(from, value, limit))
            << from << " " << value << " " << limit;
}

TEST(BitVector, FromBytesKeepsOnlyCountBits) {
  TBitVector v = TBitVector::CreateFromBytes({0xFF}, 3);
  EXPECT_EQ(v.Count(), 3);
  EXPECT_EQ(v.CountAll(), 3);
  // Three bits keep only the low part of 0xFF, so the bytes written back are 0x07.
  EXPECT_EQ(v.ToBytes(), TBytes{0x07});

  // 80 bits need ten bytes; the eleventh is surplus and must be dropped. Bit i sits in byte i / 8
  // at position i % 8, lowest bit first.
  TBytes bytes(11);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA5 ^ i);
  TBitVector w = TBitVector::CreateFromBytes(bytes, 80);
  EXPECT_EQ(w.ByteCount(), 10);
  for (int64_t i = 0; i < 80; ++i) ASSERT_EQ(w.Get(i), ((bytes[static_cast<size_t>(i / 8)] >> (i % 8)) & 1) != 0);
  EXPECT_EQ(w.ToBytes(), TBytes(bytes.begin(), bytes.begin() + 10));

  try {
    TBitVector::CreateFromBytes({0xFF}, 9);
    FAIL();
  } catch (const EParseError& e) {
    EXPECT_STREQ(e.what(), "Bitmap of 1 bytes cannot hold 9 bits");
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
  }
  EXPECT_THROW(TBitVector::CreateFromBytes({}, -1), EParseError);
  EXPECT_EQ(TBitVector::CreateFromBytes({}, 0).Count(), 0);
}

TEST(BitVector, FromMsbBytesReversesEachByte) {
  TBitVector v = TBitVector::CreateFromMsbBytes({0x80}, 8);
  EXPECT_TRUE(v.Get(0));
  EXPECT_EQ(v.CountAll(), 1);
  // The lowest bit of byte 0 comes last in this order, at index 7. The top two bits of 0xC0 become
  // indexes 8 and 9, the last two of the ten.
  TBitVector w = TBitVector::CreateFromMsbBytes({0x01, 0xC0}, 10);
  EXPECT_TRUE(w.Get(7));
  EXPECT_TRUE(w.Get(8));
  EXPECT_TRUE(w.Get(9));
  EXPECT_EQ(w.CountAll(), 3);
}

TEST(BitVector, CopySetBitsOnlySetsAtAnyAlignment) {
  std::mt19937_64 rng(7);
  const int64_t n = 500;
  TBitVector src(n);
  for (int i = 0; i < 30; ++i) {
    int64_t s = static_cast<int64_t>(rng() % n);
    // The length is cut to n - s so that a run starting near the end stays in range.
    src.SetRange(s, std::min<int64_t>(static_cast<int64_t>(rng() % 40), n - s), true);
  }
  struct Case {
    int64_t dest, source, count;
  };
  // The pairs vary the distance between source and destination in both directions, including equal
  // offsets, a single last bit and an empty copy.
  const Case cases[] = {{0, 0, 500},     {3, 0, 497}, {1, 0, 499}, {65, 2, 300}, {0, 61, 300},
                        {64, 1, 200},    {130, 127, 250}, {499, 0, 1}, {10, 20, 0}};
  for (const Case& c : cases) {
    TBitVector dst(n);
    dst.SetRange(0, 5, true);  // must survive: the copy never clears
    dst.CopySetBits(c.dest, src, c.source, c.count);
    for (int64_t i = 0; i < n; ++i) {
      bool want = i < 5;
      // Destination bit i comes from source bit c.source + (i - c.dest), ORed with what was
      // already there.
      if (i >= c.dest && i < c.dest + c.count) want = want || src.Get(c.source + i - c.dest);
      ASSERT_EQ(dst.Get(i), want) << c.dest << " " << c.source << " " << c.count << " at " << i;
    }
  }
  TBitVector dst(10);
  // Either side can fail: 5 + 6 exceeds the 10 destination bits, and below 495 + 6 exceeds the 500
  // source bits.
  EXPECT_THROW(dst.CopySetBits(5, src, 0, 6), EPmrError);
  EXPECT_THROW(dst.CopySetBits(0, src, 495, 6), EPmrError);

  // Copying a vector onto itself does not smear bits set on the way.
  TBitVector self(100);
  self.SetBit(0);
  // Among source bits 0 to 98 only bit 0 is set, so only bit 1 is added. A low-to-high loop
  // reading its own output would set all 100.
  self.CopySetBits(1, self, 0, 99);
  EXPECT_EQ(self.CountAll(), 2);
  EXPECT_TRUE(self.Get(1));
  EXPECT_FALSE(self.Get(2));
}

TEST(BitVector, CloneAndSliceAreIndependentCopies) {
  TBitVector v(300);
  v.SetRange(60, 10, true);
  v.SetBit(299);
  TBitVector c = v.Clone();
  TBitVector s = v.Slice(65, 235);
  // Clearing the original after both copies shows that neither shares its storage. The slice
  // starts at 65, so bits 65 to 69 become 0 to 4 and bit 299 becomes 234, six in total.
  v.SetRange(0, 300, false);
  EXPECT_EQ(c.Count(), 300);
  EXPECT_EQ(c.CountAll(), 11);
  EXPECT_EQ(s.Count(), 235);
  EXPECT_EQ(s.CountAll(), 6);
  EXPECT_TRUE(s.Get(0));
  EXPECT_TRUE(s.Get(4));
  EXPECT_FALSE(s.Get(5));
  EXPECT_TRUE(s.Get(234));
  EXPECT_THROW(v.Slice(100, 201), EPmrError);
}

TEST(BitVector, LargeRangesStayFast) {
  // 2^28 bits: bit-by-bit loops under the sanitizers would take far longer than this.
  const int64_t n = int64_t{1} << 28;
  TBitVector v(n);
  // This sets bits 3 to n - 5, so the first clear one is n - 4. Clearing 5 to n - 6 afterwards
  // leaves 3, 4 and n - 5.
  v.SetRange(3, n - 7, true);
  EXPECT_EQ(v.CountAll(), n - 7);
  EXPECT_EQ(v.FindNext(3, false, -1), n - 4);
  v.SetRange(5, n - 10, false);
  EXPECT_EQ(v.CountSet(0, n), 3);
  EXPECT_FALSE(v.AnySet(5, n - 10));
}

TEST(ClaimMap, OverlapsAreDamage) {
  TClaimMap map(1 << 20, 4096);
  EXPECT_EQ(map.Units().Count(), 256);
  map.Claim(0, 4096, "Header");
  EXPECT_NO_THROW(map.Claim(4096, 4096, "Table"));
  try {
    // Bytes 4095 and 4096 fall in units 0 and 1, both already claimed.
    map.Claim(4095, 2, "BAT");
    FAIL();
  } catch (const EParseError& e) {
    EXPECT_STREQ(e.what(), "BAT at 0xFFF (2 bytes) overlaps another structure");
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
  }
  // A failed claim claims nothing, even of its free units.
  EXPECT_THROW(map.Claim(8192 - 1, 4097, "Block"), EParseError);
  EXPECT_FALSE(map.Units().Get(2));
  EXPECT_EQ(map.FindNextClaimed(0), 0);
  EXPECT_EQ(map.FindNextClaimed(2), -1);
  // The claim starts in unit 255 and ends 100 bytes past the map, so it needs units 255 and 256,
  // and the vector's range error surfaces.
  EXPECT_EQ(PmrMessage([&] { map.Claim((1 << 20) - 100, 200, "Tail"); }), "Bit range 255+2 exceeds 256 bits");
  EXPECT_THROW(map.Claim(-1, 1, "Negative"), EPmrError);
  EXPECT_THROW(map.Claim(std::numeric_limits<int64_t>::max(), 2, "Wrap"), EPmrError);
  EXPECT_EQ(PmrMessage([] { TClaimMap bad(10, 0); }), "Invalid claim unit 0");
}

TEST(ClaimMap, ZeroLengthClaimsFollowTheUnitRule) {
  // One byte beyond ten units rounds up to an eleventh.
  TClaimMap map(10 * 512 + 1, 512);
  EXPECT_EQ(map.Units().Count(), 11);
  map.Claim(1024, 0, "Empty at a boundary");
  EXPECT_EQ(map.Units().CountAll(), 0);
  // The three results agree with a last unit of (offset + length - 1) / 512, truncated toward
  // zero. Offset 1024 gives 1, before its first unit 2, so nothing is claimed; offset 0 gives 0
  // and 1500 gives 2, one unit each.
  map.Claim(0, 0, "Empty at 0");
  EXPECT_TRUE(map.Units().Get(0));
  map.Claim(1500, 0, "Empty inside");
  EXPECT_TRUE(map.Units().Get(2));
  EXPECT_EQ(map.Units().CountAll(), 2);
}

TEST(ClaimMap, CopyToSetsClaimedUnits) {
  TClaimMap map(100 * 4096, 4096);
  map.Claim(0, 3 * 4096, "A");
  // The extra byte takes a second unit, so 70 and 71 are claimed. With units 0 to 2 and the
  // target's own bit 127, which the copy must keep, that makes six.
  map.Claim(70 * 4096, 4096 + 1, "B");
  TBitVector target(128);
  target.SetBit(127);
  map.CopyTo(target);
  EXPECT_EQ(target.CountAll(), 6);
  EXPECT_TRUE(target.Get(71));
  EXPECT_FALSE(target.Get(72));
  TBitVector tooSmall(50);
  EXPECT_THROW(map.CopyTo(tooSmall), EPmrError);
}

}  // namespace
}  // namespace pelmor

namespace pelmor {
namespace {

TEST(BitVectorFilled, FillWritesTheBytesInPlaceAndBitsPastTheCountAreCleared) {
  int64_t asked = -1;
  const TBitVector v = TBitVector::CreateFilled(70, [&](uint8_t* bytes, int64_t count) {
    asked = count;
    for (int64_t i = 0; i < count; ++i) bytes[i] = 0xFF;
  });
  // 70 bits round up to nine bytes, the size handed to the callback.
  EXPECT_EQ(asked, 9);
  EXPECT_EQ(v.Count(), 70);
  EXPECT_EQ(v.CountAll(), 70);  // the two bits past 70 in the last byte were cleared
  EXPECT_TRUE(v.Get(69));
  // With no bits the callback must not run at all; FAIL inside it would report the call.
  const TBitVector empty = TBitVector::CreateFilled(0, [&](uint8_t*, int64_t) { FAIL() << "nothing to fill"; });
  EXPECT_EQ(empty.Count(), 0);
  // Same layout as CreateFromBytes.
  const TBitVector a = TBitVector::CreateFromBytes({0x05, 0x80}, 16);
  const TBitVector b = TBitVector::CreateFilled(16, [](uint8_t* bytes, int64_t) {
    bytes[0] = 0x05;
    bytes[1] = 0x80;
  });
  for (int64_t i = 0; i < 16; ++i) EXPECT_EQ(a.Get(i), b.Get(i)) << i;
}

}  // namespace
}  // namespace pelmor
