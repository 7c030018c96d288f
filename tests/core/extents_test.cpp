/*
 * Tests lists of half-open ranges, given as start and length, for merging, measuring and
 * intersecting. A TExtentList accepts extents in any order and tracks whether they are already
 * sorted and apart; asking for results brings them into that form. Expected answers come from
 * hand-written tables and from a model with one flag per position. TClaimedRanges works the other
 * way round: it collects ranges that must not overlap and raises when they do.
 */
#include "engine/core/extents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/core/errors.h"

namespace pelmor {
namespace {

// The largest end an extent may have, so the limits below are built from it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ExtentList, NormalizeMergesTouchingAndOverlapping) {
  struct Case {
    const char* name;
    std::vector<TExtent> add;
    bool normalizedAfterAdd;
    TExtentArray want;
  };
  const Case cases[] = {
      {"ascending apart", {{0, 10}, {11, 5}, {100, 1}}, true, {{0, 10}, {11, 5}, {100, 1}}},
      {"touching", {{0, 10}, {10, 5}}, false, {{0, 15}}},
      {"unordered with overlap", {{20, 5}, {0, 10}, {5, 3}}, false, {{0, 10}, {20, 5}}},
      {"contained", {{0, 100}, {10, 5}, {50, 50}}, false, {{0, 100}}},
      {"chain of touches out of order", {{30, 10}, {10, 10}, {20, 10}, {0, 10}}, false, {{0, 40}}},
      {"same start", {{5, 1}, {5, 10}, {5, 3}}, false, {{5, 10}}},
      {"zero lengths ignored", {{5, 0}, {7, 0}}, true, {}},
      {"up to the largest end", {{kMax - 10, 10}, {0, 1}}, false, {{0, 1}, {kMax - 10, 10}}},
  };
  for (const Case& c : cases) {
    TExtentList list;
    for (const TExtent& e : c.add) list.Add(e.Start, e.Length);
    // Read before ToArray, because that call normalizes the list and would hide the earlier state.
    // Touching extents count as not normalized, since {0, 10} and {10, 5} have to become {0, 15};
    // {11, 5} leaves position 10 free and stays separate.
    EXPECT_EQ(list.Normalized(), c.normalizedAfterAdd) << c.name;
    EXPECT_EQ(list.ToArray(), c.want) << c.name;
    EXPECT_TRUE(list.Normalized()) << c.name;
    // Counts merged extents, not calls to Add.
    EXPECT_EQ(list.Count(), static_cast<int32_t>(c.want.size())) << c.name;
  }
}

TEST(ExtentList, InvalidExtentsRaise) {
  struct Case {
    int64_t start, length;
    std::string want;
  };
  // The last two cases have an end of kMax + 1, which an int64_t cannot hold; the sum must be
  // refused, not wrapped.
  const Case cases[] = {
      {-1, 4, "Invalid extent -1+4"},
      {0, -1, "Invalid extent 0+-1"},
      {kMax, 1, "Invalid extent 9223372036854775807+1"},
      {2, kMax - 1, "Invalid extent 2+9223372036854775806"},
  };
  for (const Case& c : cases) {
    TExtentList list;
    try {
      list.Add(c.start, c.length);
      ADD_FAILURE() << c.want;
    } catch (const EPmrError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_EQ(e.Reason(), TReasonKind::rkOther);
    }
    // A refused extent leaves nothing behind in the list.
    EXPECT_EQ(list.Count(), 0);
  }
  TExtentList edge;
  // 1 + (kMax - 1) is exactly kMax, the last end allowed.
  EXPECT_NO_THROW(edge.Add(1, kMax - 1));
  EXPECT_EQ(edge.TotalLength(), kMax - 1);
}

TEST(ExtentList, TotalOverlapsAndCoverage) {
  TExtentList list;
  list.Add(20, 5);
  list.Add(0, 10);
  list.Add(5, 3);
  // The extent {5, 3} lies inside {0, 10}, so the list covers [0, 10) and [20, 25), 15 in total.
  EXPECT_EQ(list.TotalLength(), 15);

  struct OverlapCase {
    int64_t start, length;
    bool want;
  };
  // Unlike Add, a query may start below zero or end past kMax. {-5, 5} stops just short of 0 and
  // misses, while {-5, 6} hits position 0. A length of zero overlaps nothing, even inside an
  // extent.
  const OverlapCase overlaps[] = {{10, 10, false}, {9, 1, true},  {0, 0, false},      {5, 0, false},
                                  {25, 100, false}, {24, 1, true}, {-5, 6, true},      {-5, 5, false},
                                  {15, 5, false},  {15, 6, true},  {kMax - 1, 1, false}, {1, kMax, true}};
  for (const OverlapCase& c : overlaps) EXPECT_EQ(list.Overlaps(c.start, c.length), c.want) << c.start << "+" << c.length;

  struct CoverCase {
    int64_t start, length, want;
  };
  // {9, 12} spans [9, 21) and so takes one position from each extent, 2 in all. {3, kMax - 3}
  // takes 7 and 5.
  const CoverCase covers[] = {{5, 20, 10}, {0, 25, 15}, {10, 10, 0}, {9, 12, 2}, {-100, 1000, 15}, {22, 0, 0}, {3, kMax - 3, 12}};
  for (const CoverCase& c : covers) EXPECT_EQ(list.CoveredBytes(c.start, c.length), c.want) << c.start << "+" << c.length;
}

TEST(ExtentList, QueriesMatchABruteForceModel) {
  std::mt19937_64 rng(1);
  TExtentList list;
  std::vector<bool> used(2000);
  for (int i = 0; i < 150; ++i) {
    // The highest possible end is 1899 + 29 = 1928, so the model's 2000 flags are enough. Lengths
    // of zero occur as well.
    int64_t s = static_cast<int64_t>(rng() % 1900);
    int64_t l = static_cast<int64_t>(rng() % 30);
    list.Add(s, l);
    for (int64_t k = s; k < s + l; ++k) used[static_cast<size_t>(k)] = true;
  }
  int64_t total = 0;
  for (bool b : used) total += b;
  EXPECT_EQ(list.TotalLength(), total);
  const TExtentArray arr = list.ToArray();
  // Strictly less: equal values would mean two touching extents that were not merged.
  for (size_t i = 1; i < arr.size(); ++i) ASSERT_LT(arr[i - 1].End(), arr[i].Start);
  for (int64_t s = 0; s < 2000; s += 13) {
    for (int64_t l : {1, 5, 40, 300}) {
      int64_t want = 0;
      // Queries near the end reach beyond the flags, for example 1989 + 300; positions from 2000
      // on count as free.
      for (int64_t k = s; k < s + l && k < 2000; ++k) want += used[static_cast<size_t>(k)];
      ASSERT_EQ(list.CoveredBytes(s, l), want) << s << "+" << l;
      ASSERT_EQ(list.Overlaps(s, l), want > 0) << s << "+" << l;
    }
  }
}

TEST(ExtentList, CoveredBytesNormalizesAnUnsortedList) {
  TExtentList list;
  list.Add(20, 5);
  list.Add(0, 10);
  list.Add(5, 10);
  // No other query has run yet, so this one must merge by itself. [0, 10) and [5, 15) give 15, and
  // [20, 25) adds 5; plain addition would count the overlap twice.
  EXPECT_EQ(list.CoveredBytes(0, 100), 20);
}

TEST(IntersectExtents, Cases) {
  struct Case {
    TExtentArray a, b, want;
  };
  // In the first case [5, 25) cuts both extents, leaving [5, 10) and [20, 25). Ranges that only
  // touch share nothing, and a gap in one input stays a gap in the result.
  const Case cases[] = {
      {{{0, 10}, {20, 10}}, {{5, 20}}, {{5, 5}, {20, 5}}},
      {{{0, 10}}, {}, {}},
      {{}, {{0, 10}}, {}},
      {{{0, 10}}, {{10, 10}}, {}},
      {{{0, 100}}, {{10, 5}, {20, 5}, {99, 10}}, {{10, 5}, {20, 5}, {99, 1}}},
      {{{0, 10}, {10 + 1, 9}}, {{0, 20}}, {{0, 10}, {11, 9}}},
      {{{5, 5}}, {{5, 5}}, {{5, 5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntersectExtents(c.a, c.b), c.want);
    // Swapping the arguments must not change the result.
    EXPECT_EQ(IntersectExtents(c.b, c.a), c.want);
  }
}

TEST(ClaimedRanges, TouchingPassesOverlappingRaises) {
  TClaimedRanges ok;
  ok.Claim(0, 512);
  ok.Claim(512, 512);
  // An empty claim adds nothing to the total.
  ok.Claim(4096, 0);
  EXPECT_EQ(ok.CheckNoOverlap(), 1024);
  EXPECT_EQ(ok.Total(), 1024);

  TClaimedRanges bad;
  bad.Claim(0, 512);
  // Claim accepts this overlap of [256, 512); only CheckNoOverlap compares the ranges and raises.
  bad.Claim(256, 512);
  try {
    bad.CheckNoOverlap();
    FAIL();
  } catch (const EParseError& e) {
    EXPECT_STREQ(e.what(), "A block or table overlaps another structure");
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
  }

  // Totals that would overflow can only come from overlapping claims.
  TClaimedRanges huge;
  huge.Claim(0, kMax);
  huge.Claim(0, kMax);
  huge.Claim(0, 1);
  EXPECT_THROW(huge.CheckNoOverlap(), EParseError);
  TClaimedRanges invalid;
  // A malformed range is refused at once by Claim, without waiting for the check.
  EXPECT_THROW(invalid.Claim(-1, 2), EPmrError);
}

}  // namespace
}  // namespace pelmor
