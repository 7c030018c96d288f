#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tavra/layout/floats.h"
#include "tavra/layout/renderitem.h"

namespace tavra {
namespace {

TTavraFloatedBox Float(TTavraElementFloat side, float x, float y, float w, float h,
                       TTavraElementClear clear = TTavraElementClear::ecNone) {
  TTavraFloatedBox f;
  f.Box = MakePosition(x, y, w, h);
  f.Float = side;
  f.Clear = clear;
  f.UsedWidth = w;
  return f;
}

constexpr auto L = TTavraElementFloat::efLeft;
constexpr auto R = TTavraElementFloat::efRight;

TEST(Floats, WithoutFloatsTheSpanIsTheWholeWidth) {
  TTavraFormattingContext c;
  EXPECT_EQ(c.LeftEdgeAt(10), 0);
  EXPECT_EQ(c.RightEdgeAt(10, 300), 300);
  EXPECT_EQ(c.FindYForWidth(7, 1000, 300), 7);
  EXPECT_EQ(c.ClearY(TTavraElementClear::ecLeft, TTavraElementFloat::efNone, 5), 5);
}

TEST(Floats, TopEdgeCoversAndBottomEdgeDoesNot) {
  TTavraFormattingContext c;
  c.AddFloat(Float(L, 0, 10, 50, 20));
  c.AddFloat(Float(R, 250, 10, 50, 20));
  EXPECT_EQ(c.LeftEdgeAt(10), 50);
  EXPECT_EQ(c.RightEdgeAt(10, 300), 250);
  EXPECT_EQ(c.LeftEdgeAt(30), 0);
  EXPECT_EQ(c.RightEdgeAt(30, 300), 300);
  EXPECT_EQ(c.LeftEdgeAt(9.5f), 0);
}

TEST(Floats, EqualRightEdgesKeepFilingOrder) {
  TTavraFormattingContext c;
  TTavraRenderItem a(nullptr), b(nullptr);
  TTavraFloatedBox first = Float(L, 0, 0, 40, 10), second = Float(L, 10, 0, 30, 10);
  first.Item = &a;
  second.Item = &b;
  c.AddFloat(first);
  c.AddFloat(second);
  ASSERT_EQ(c.LeftFloats.size(), 2u);
  EXPECT_EQ(c.LeftFloats[0].Item, &a);
  EXPECT_EQ(c.LeftFloats[1].Item, &b);
}

TEST(Floats, CachedRightEdgeKeepsTheNarrowerWidth) {
  TTavraFormattingContext c;
  c.AddFloat(Float(R, 250, 0, 50, 20));
  EXPECT_EQ(c.RightEdgeAt(5, 200), 200);
  // Same y, wider: the cached edge was limited by the first call's width.
  EXPECT_EQ(c.RightEdgeAt(5, 400), 200);
  EXPECT_EQ(c.RightEdgeAt(6, 400), 250);
}

TEST(Floats, ClearanceAndFloatEdges) {
  TTavraFormattingContext c;
  c.AddFloat(Float(L, 0, 0, 50, 40));
  c.AddFloat(Float(R, 200, 0, 50, 70, TTavraElementClear::ecRight));
  EXPECT_EQ(c.ClearY(TTavraElementClear::ecLeft, TTavraElementFloat::efNone, 0), 40);
  EXPECT_EQ(c.ClearY(TTavraElementClear::ecRight, TTavraElementFloat::efNone, 0), 70);
  EXPECT_EQ(c.ClearY(TTavraElementClear::ecBoth, TTavraElementFloat::efNone, 0), 70);
  EXPECT_EQ(c.ClearY(TTavraElementClear::ecBoth, TTavraElementFloat::efNone, 90), 90);
  // A floated box starts no higher than earlier floats whose clear covers its side.
  c.AddFloat(Float(R, 100, 30, 50, 5, TTavraElementClear::ecRight));
  EXPECT_EQ(c.ClearY(TTavraElementClear::ecNone, R, 0), 30);
  EXPECT_EQ(c.ClearY(TTavraElementClear::ecNone, L, 0), 0);
  // Origins: a box whose content starts 10 lower sees everything 10 higher.
  c.Shift(0, 10);
  EXPECT_EQ(c.ClearY(TTavraElementClear::ecLeft, TTavraElementFloat::efNone, 0), 30);
  c.Unshift(0, 10);
}

TEST(Floats, FloatThatFitsNowhereGoesToTheLargestEdge) {
  TTavraFormattingContext c;
  c.AddFloat(Float(L, 0, 0, 100, 30));
  c.AddFloat(Float(R, 100, 10, 100, 50));
  EXPECT_EQ(c.FindYForWidth(0, 500, 200), 60);
  EXPECT_EQ(c.FindYForWidth(0, 150, 200), 60);
  EXPECT_EQ(c.FindYForWidth(0, 101, 200), 60);
  // The first candidate at or below y where the span is wide enough.
  EXPECT_EQ(c.FindYForWidth(5, 100, 200), 30);
  EXPECT_EQ(c.FindYForWidth(0, 100, 200), 0);
}

TEST(Floats, RemovingByDepthAndBySubtree) {
  TTavraFormattingContext c;
  TTavraRenderItem parent(nullptr);
  TTavraRenderItem* child = parent.AddChild(std::make_unique<TTavraRenderItem>(nullptr));
  TTavraFloatedBox a = Float(L, 0, 0, 10, 10), b = Float(R, 90, 0, 10, 10);
  a.Depth = 1;
  b.Depth = 3;
  b.Item = child;
  c.AddFloat(a);
  c.AddFloat(b);
  EXPECT_EQ(c.LeftEdgeAt(0), 10);
  c.RemoveFloatsOf(&parent);
  EXPECT_TRUE(c.RightFloats.empty());
  EXPECT_EQ(c.LeftFloats.size(), 1u);
  c.RemoveFloatsAtDepth(-1);
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_FALSE(c.LeftCache.Valid);
  EXPECT_FALSE(c.RightCache.Valid);
  EXPECT_EQ(c.LeftEdgeAt(0), 0);
}

// Both kinds of removal on both sides, with each side's edge asked at the same y before and
// after: a side that loses a float must answer anew, not from its cached edge or old bands.
TEST(Floats, RemovalRefreshesTheEdgesOfEachSide) {
  TTavraRenderItem parent(nullptr);
  TTavraRenderItem* child = parent.AddChild(std::make_unique<TTavraRenderItem>(nullptr));
  TTavraRenderItem* other = parent.AddChild(std::make_unique<TTavraRenderItem>(nullptr));
  enum TBy { byDepth, bySubtree };
  struct TCase {
    const char* Name;
    TBy By;
    int32_t Depth;
    const TTavraRenderItem* Box;
    float Left, Right;  // the edges at y 5 after the removal
    size_t LeftCount, RightCount;
  } cases[] = {
      {"from depth 3", byDepth, 3, nullptr, 20, 60, 1, 1},
      {"from depth 4: right only", byDepth, 4, nullptr, 50, 60, 2, 1},
      {"from depth 2", byDepth, 2, nullptr, 20, 100, 1, 0},
      {"from depth 5: none", byDepth, 5, nullptr, 50, 60, 2, 2},
      {"every depth", byDepth, -1, nullptr, 0, 100, 0, 0},
      {"of child: left only", bySubtree, 0, child, 20, 60, 1, 2},
      {"of other: right only", bySubtree, 0, other, 50, 100, 2, 0},
      {"of parent", bySubtree, 0, &parent, 20, 100, 1, 0},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    TTavraFormattingContext c;
    // Left: a (depth 1, no box) and b (depth 3, child's); right: d (depth 2) and e (depth 4),
    // both other's, d the nearer to the left.
    TTavraFloatedBox a = Float(L, 0, 0, 20, 10), b = Float(L, 20, 0, 30, 10);
    TTavraFloatedBox d = Float(R, 60, 0, 40, 10), e = Float(R, 70, 0, 30, 10);
    a.Depth = 1;
    b.Depth = 3;
    d.Depth = 2;
    e.Depth = 4;
    b.Item = child;
    d.Item = e.Item = other;
    for (const TTavraFloatedBox& f : {a, b, e, d}) c.AddFloat(f);
    ASSERT_EQ(c.LeftEdgeAt(5), 50);
    ASSERT_EQ(c.RightEdgeAt(5, 100), 60);
    if (t.By == byDepth) c.RemoveFloatsAtDepth(t.Depth);
    else c.RemoveFloatsOf(t.Box);
    EXPECT_EQ(c.LeftFloats.size(), t.LeftCount);
    EXPECT_EQ(c.RightFloats.size(), t.RightCount);
    EXPECT_EQ(c.LeftEdgeAt(5), t.Left);
    EXPECT_EQ(c.RightEdgeAt(5, 100), t.Right);
  }
}

TEST(Floats, StackedWidthsAtADepth) {
  TTavraFormattingContext c;
  TTavraFloatedBox a = Float(L, 0, 0, 30, 10), b = Float(L, 30, 0, 20, 10), d = Float(R, 80, 0, 20, 10);
  a.Depth = b.Depth = d.Depth = 2;
  c.AddFloat(a);
  c.AddFloat(b);
  c.AddFloat(d);
  EXPECT_EQ(c.LeftFloatsWidthAt(2, 5), 50);
  EXPECT_EQ(c.LeftFloatsWidthAt(3, 5), 0);
  EXPECT_EQ(c.RightFloatsWidthAt(2, 5), 20);
  EXPECT_EQ(c.RightFloatsWidthAt(3, 5), 0);
}

// The sweep gives the answer of trying each candidate edge in turn, and leaves the edge
// caches as those lookups would, on random float sets (some of no or negative height).
TEST(Floats, SweepEqualsTrialOnRandomFloatSets) {
  std::mt19937 rng(12345);
  auto pick = [&rng](int lo, int hi) { return static_cast<float>(std::uniform_int_distribution<int>(lo, hi)(rng)); };
  for (int round = 0; round < 3000; ++round) {
    TTavraFormattingContext c;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) {
      const bool left = rng() % 2 == 0;
      c.AddFloat(Float(left ? L : R, pick(-20, 300), pick(-20, 200), pick(0, 200), pick(-5, 80)));
    }
    c.Shift(pick(-30, 30), pick(-30, 30));
    // Warm the caches with a lookup at a candidate y, as layout does before a search.
    float l, r;
    c.FreeSpanAt(pick(-10, 100), pick(50, 400), l, r);
    TTavraFormattingContext trial = c;
    const float y = pick(-50, 150), needed = pick(0, 350), width = pick(50, 400);
    const float swept = c.FindYForWidth(y, needed, width);
    const float tried = FindYForWidthByTrial(trial, y, needed, width);
    ASSERT_EQ(swept, tried) << "round " << round;
    ASSERT_EQ(c.LeftCache.Valid, trial.LeftCache.Valid);
    ASSERT_EQ(c.LeftCache.Value1, trial.LeftCache.Value1);
    ASSERT_EQ(c.LeftCache.Value2, trial.LeftCache.Value2);
    ASSERT_EQ(c.RightCache.Value1, trial.RightCache.Value1);
    ASSERT_EQ(c.RightCache.Value2, trial.RightCache.Value2);
    ASSERT_EQ(c.RightCache.Valid2, trial.RightCache.Valid2);
  }
}


// Floats filed the way block layout files them: each searched for from the top of the
// context, placed where it fits, filed. size gives the i-th float's width, height and side.
template <class TSize>
void PlaceFloats(TTavraFormattingContext& c, int count, float width, const TSize& size) {
  for (int i = 0; i < count; ++i) {
    float w, h;
    bool left;
    size(i, w, h, left);
    float l, r;
    c.FreeSpanAt(0, width, l, r);
    float y = 0;
    if (l + w > r) {
      y = c.FindYForWidth(0, w, width);
      c.FreeSpanAt(y, width, l, r);
    }
    c.AddFloat(Float(left ? L : R, left ? l : r - w, y, w, h));
    c.LeftFloatsWidthAt(0, 0);
    c.ClearY(TTavraElementClear::ecNone, left ? L : R, 0);
  }
}

void PlaceGrid(TTavraFormattingContext& c, int count, float width, float w, float h, bool alternate) {
  PlaceFloats(c, count, width, [&](int i, float& fw, float& fh, bool& left) {
    fw = w;
    fh = h;
    left = !alternate || i % 2 == 0;
  });
}

// Widths 1-37 px, heights 1-13 px, every third float on the right: rows of ragged gaps that
// later, narrower floats fill from the top.
void PlaceRagged(TTavraFormattingContext& c, int count, float width, uint32_t seed) {
  std::mt19937 rng(seed);
  PlaceFloats(c, count, width, [&](int i, float& w, float& h, bool& left) {
    w = static_cast<float>(std::uniform_int_distribution<int>(1, 37)(rng));
    h = static_cast<float>(std::uniform_int_distribution<int>(1, 13)(rng));
    left = i % 3 != 2;
  });
}

// Thousands of floats in rows, even or ragged: each placement looks at a few float edges,
// not at every earlier float.
TEST(Floats, PlacingManyFloatsLooksAtFewEdgesEach) {
  struct TCase {
    float W, H;
    bool Alternate;
  } cases[] = {{100, 20, false}, {100, 20, true}, {30, 7, true}, {800, 10, false}, {900, 10, true}};
  for (const TCase& k : cases) {
    constexpr int kFloats = 5000;
    TTavraFormattingContext c;
    PlaceGrid(c, kFloats, 800, k.W, k.H, k.Alternate);
    EXPECT_LT(c.EdgesLooked, 128u * kFloats) << k.W << " " << k.Alternate;
    // Rows of floats, filled in order: the last float sits in the last row.
    const int perRow = std::max(1, static_cast<int>(800 / k.W));
    EXPECT_EQ(c.FloatEdgeFor(0), ((kFloats + perRow - 1) / perRow) * k.H) << k.W << " " << k.Alternate;
  }
  // Ragged floats: the work per float stays the same at four times the count.
  for (const float width : {800.0f, 333.0f}) {
    uint64_t looked[2];
    for (int k = 0; k < 2; ++k) {
      const int count = k == 0 ? 5000 : 20000;
      TTavraFormattingContext c;
      PlaceRagged(c, count, width, 7);
      looked[k] = c.EdgesLooked;
      EXPECT_LT(c.EdgesLooked, 128u * count) << width << " " << count;
    }
    EXPECT_LT(looked[1], 5 * looked[0]) << width;
  }
}

// On contexts of thousands of ragged floats, many chunks of bands deep, the search gives
// the answer of trying every candidate edge in turn, whatever the origin, the width and
// the width needed.
TEST(Floats, SweepEqualsTrialAmongThousandsOfRaggedFloats) {
  std::mt19937 rng(99);
  auto pick = [&rng](int lo, int hi) { return static_cast<float>(std::uniform_int_distribution<int>(lo, hi)(rng)); };
  for (const float width : {800.0f, 200.0f}) {
    TTavraFormattingContext c;
    PlaceRagged(c, 3000, width, static_cast<uint32_t>(width));
    // A few floats out of line: hanging out on either side and over the whole width.
    c.AddFloat(Float(L, -30, pick(0, 300), 50, 4));
    c.AddFloat(Float(R, width - 10, pick(0, 300), 40, 6));
    c.AddFloat(Float(L, 0, pick(0, 300), width + 20, 3));
    for (int round = 0; round < 400; ++round) {
      const float dx = pick(-40, 40), dy = pick(-20, 20);
      c.Shift(dx, dy);
      const float y = pick(-30, 600), needed = round % 50 == 0 ? pick(-5, 0) : pick(1, 60) + pick(0, 9) / 10;
      const float w = width + pick(-60, 60);
      TTavraFormattingContext trial = c;
      ASSERT_EQ(c.FindYForWidth(y, needed, w), FindYForWidthByTrial(trial, y, needed, w))
          << "width " << width << " round " << round;
      c.Unshift(dx, dy);
    }
  }
}

// Every answer of c, asked at its floats' edges and between them, against a context in
// which the same floats were filed where they now are. Work spent here is not counted.
void ExpectAnswersOfFreshFiling(TTavraFormattingContext& c, float width, const std::string& what) {
  const uint64_t looked = c.EdgesLooked;
  TTavraFormattingContext fresh;
  for (const auto* list : {&c.LeftFloats, &c.RightFloats})
    for (const TTavraFloatedBox& f : *list) fresh.AddFloat(f);
  std::vector<float> ys{-1000, 1e6};
  for (const auto* list : {&c.LeftFloats, &c.RightFloats})
    for (const TTavraFloatedBox& f : *list) {
      ys.push_back(f.Box.Y);
      ys.push_back(f.Box.Bottom());
      ys.push_back(f.Box.Y + f.Box.Height * 0.5f);
      ys.push_back(f.Box.Y - 0.5f);
    }
  for (int mode = 0; mode < 3; ++mode) ASSERT_EQ(c.FloatEdgeFor(mode), fresh.FloatEdgeFor(mode)) << what;
  ASSERT_EQ(c.LeftFloatsBottom(), fresh.LeftFloatsBottom()) << what;
  ASSERT_EQ(c.RightFloatsBottom(), fresh.RightFloatsBottom()) << what;
  for (const float y : ys) {
    ASSERT_EQ(c.LeftEdgeAt(y), fresh.LeftEdgeAt(y)) << what << " at " << y;
    ASSERT_EQ(c.RightEdgeAt(y, width), fresh.RightEdgeAt(y, width)) << what << " at " << y;
    for (int32_t depth = 0; depth < 3; ++depth) {
      ASSERT_EQ(c.LeftFloatsWidthAt(depth, y), fresh.LeftFloatsWidthAt(depth, y)) << what << " at " << y;
      ASSERT_EQ(c.RightFloatsWidthAt(depth, y), fresh.RightFloatsWidthAt(depth, y)) << what << " at " << y;
    }
    for (const float needed : {5.0f, 30.0f, width - 15, width})
      ASSERT_EQ(c.FindYForWidth(y, needed, width), fresh.FindYForWidth(y, needed, width))
          << what << " at " << y << " needing " << needed;
  }
  c.EdgesLooked = looked;
}

// Floats move with the box that placed them when auto margins centre it or its top margin
// collapses: the moved floats leave and rejoin the bands they touch, so a page of boxes
// that each move their floats costs work in proportion to its floats, and every answer
// stays that of floats filed where they ended up.
TEST(Floats, MovingFloatsCostsWhatTheyCoverAndAnswersAsIfFiledThere) {
  struct TCase {
    const char* Name;
    bool Right;     // a right float beside each left one
    float Dy;       // the box's move down after its layout (up when negative)
    float Dx;       // and across
    bool Nested;    // each box's floats also move with an inner box first
    bool TallFirst; // a float over every box, filed before them and never moved
  } cases[] = {
      {"centred boxes", false, 0, 195, false, false},
      {"centred boxes, floats on both sides", true, 0, 100, false, false},
      {"top margins collapsing upwards", false, -10, 0, false, false},
      {"moved down over the next box's place", true, 15, 3, false, false},
      {"moved by an inner and an outer box", true, -4, 50, true, false},
      {"beside a float over every box", true, -5, 20, false, true},
  };
  constexpr int kBoxes = 3000;
  constexpr float kWidth = 800;
  for (const TCase& k : cases) {
    TTavraFormattingContext c;
    if (k.TallFirst) c.AddFloat(Float(R, kWidth - 5, -50, 5, 20.0f * kBoxes));
    for (int i = 0; i < kBoxes; ++i) {
      const float top = 20.0f * i;
      float l, r;
      c.FreeSpanAt(top, kWidth, l, r);
      const TTavraFloatMark outer = c.Mark();
      c.AddFloat(Float(L, l, top, 10, 12, i % 7 == 0 ? TTavraElementClear::ecLeft : TTavraElementClear::ecNone));
      if (k.Right) c.AddFloat(Float(R, r - 10, top + 2, 10, 9 + static_cast<float>(i % 5)));
      if (k.Nested) {
        const TTavraFloatMark inner = c.Mark();
        c.AddFloat(Float(L, l + 10, top, 5, 4));
        c.ShiftFloatsSince(inner, k.Dx * 0.5f, -k.Dy);
      }
      c.ShiftFloatsSince(outer, k.Dx, k.Dy);
      c.ClearY(TTavraElementClear::ecBoth, TTavraElementFloat::efNone, top);
      if (i == 500 || i + 1 == kBoxes)
        ExpectAnswersOfFreshFiling(c, kWidth, std::string(k.Name) + " after box " + std::to_string(i));
    }
    EXPECT_LT(c.EdgesLooked, 64u * kBoxes) << k.Name;
  }
  // Random floats, some of no or negative height, moved in random runs from random marks.
  std::mt19937 rng(4242);
  auto pick = [&rng](int lo, int hi) { return static_cast<float>(std::uniform_int_distribution<int>(lo, hi)(rng)); };
  for (int round = 0; round < 300; ++round) {
    TTavraFormattingContext c;
    std::vector<TTavraFloatMark> marks{c.Mark()};
    const int steps = std::uniform_int_distribution<int>(1, 25)(rng);
    for (int i = 0; i < steps; ++i) {
      if (rng() % 3 == 0) marks.push_back(c.Mark());
      TTavraFloatedBox f = Float(rng() % 2 ? L : R, pick(-20, 300), pick(-20, 200), pick(0, 120), pick(-5, 60));
      f.Depth = static_cast<int32_t>(rng() % 3);
      f.Clear = static_cast<TTavraElementClear>(rng() % 4);
      c.AddFloat(f);
      if (rng() % 2) {
        const TTavraFloatMark mark = marks[rng() % marks.size()];
        c.ShiftFloatsSince(mark, pick(-40, 40), pick(-40, 40));
      }
    }
    ExpectAnswersOfFreshFiling(c, 300, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace tavra
