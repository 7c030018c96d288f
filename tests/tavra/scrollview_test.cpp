/*
 * Checks how TTavraScrollView keeps its offsets between zero and the content size less the view
 * size, and that its scrolling calls return the distance really moved.
 */
#include <gtest/gtest.h>

#include "tavra/layout/scrollview.h"

namespace tavra {
namespace {

TEST(ScrollView, ContentSmallerThanViewNeverScrolls) {
  TTavraScrollView v(0, 0, 100, 100, 80, 50);
  EXPECT_EQ(v.MaxScrollX(), 0);
  EXPECT_EQ(v.MaxScrollY(), 0);
  EXPECT_FALSE(v.CanScrollY(10));
  EXPECT_FALSE(v.CanScrollY(-10));
  EXPECT_EQ(v.ScrollYBy(40), 0);
}

TEST(ScrollView, ScrollingStopsAtTheEnd) {
  // Content 125 high in a view of 100 leaves 25 to scroll, so asking for 40 moves 25.
  TTavraScrollView v(0, 0, 100, 100, 100, 125);
  EXPECT_TRUE(v.CanScrollY(40));
  EXPECT_FALSE(v.CanScrollY(-40));
  EXPECT_EQ(v.ScrollYBy(40), 25);
  EXPECT_EQ(v.ScrollY(), 25);
  EXPECT_EQ(v.ScrollYBy(40), 0);
  EXPECT_FALSE(v.CanScrollY(1));
  EXPECT_EQ(v.ScrollYBy(-100), -25);
}

TEST(ScrollView, ShrinkingContentPullsTheOffsetBack) {
  TTavraScrollView v(0, 0, 100, 100, 300, 300);
  v.ScrollXBy(150);
  v.ScrollYBy(200);
  v.SetGeometry(0, 0, 100, 100, 200, 150);
  EXPECT_EQ(v.ScrollX(), 100);
  EXPECT_EQ(v.ScrollY(), 50);
}

TEST(ScrollView, NoHorizontalScrollWithoutContentWidth) {
  // Plain subtraction would give 0 - (-50) = 50 to scroll, yet nothing may move sideways.
  TTavraScrollView v(0, 0, -50, 100, 0, 300);
  EXPECT_FALSE(v.CanScrollX(10));
  EXPECT_EQ(v.ScrollXBy(10), 0);
  EXPECT_EQ(v.ScrollX(), 0);
  EXPECT_TRUE(v.CanScrollY(10));
}

}  // namespace
}  // namespace tavra
