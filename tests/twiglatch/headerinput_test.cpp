// Mouse input on the header: width tracking at splitters (and the auto-size neighbour),
// height tracking and its double click, dragging a column to a new place or out, and clicks
// that sort.
#include <gtest/gtest.h>

#include "twiglatch/twigtree.h"

namespace {

using namespace twiglatch;
using HO = TTwigHeaderOption;

// Columns 100, 80, 120 wide under a visible 25-px header in a 400 x 300 control.
struct THeaderTree {
  TTwigTree tree;
  TTwigHeader& header = tree.Header();
  TTwigTreeColumns& columns = header.Columns();
  THeaderTree() {
    for (int32_t w : {100, 80, 120}) columns.Add().SetWidth(w);
    header.SetOptions(header.Options() + TTwigHeaderOptions{HO::hoVisible});
    tree.SetClientSize(400, 300);
  }
  void Drag(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    header.MouseDown(x0, y0, 1);
    header.MouseMove((x0 + x1) / 2, (y0 + y1) / 2);
    header.MouseMove(x1, y1);
    header.MouseUp(x1, y1, 1);
  }
};

TEST(TwigHeaderInput, SplitterZonesAndWidthTracking) {
  THeaderTree f;
  // The zone runs from 3 pixels before a right edge to 5 past it; the last column wins.
  const struct {
    int32_t X;
    TColumnIndex Column;
  } zones[] = {{96, NoColumn}, {97, 0}, {104, 0}, {105, NoColumn}, {177, 1}, {184, 1}, {297, 2}, {304, 2}, {305, NoColumn}};
  for (const auto& z : zones) EXPECT_EQ(f.header.DetermineSplitterIndex(z.X, 10), z.Column) << z.X;
  // A press on the splitter and a move to 140: the first column is 140 wide.
  TColumnIndex tracked = NoColumn;
  f.tree.OnAfterColumnWidthTracking = [&](TTwigHeader*, TColumnIndex c) { tracked = c; };
  f.Drag(101, 10, 140, 10);
  EXPECT_EQ(f.columns[0].Width(), 140);
  EXPECT_EQ(f.columns[1].Width(), 80);
  EXPECT_EQ(tracked, 0);
  // Without hoColumnResize a press there is an ordinary press.
  f.header.SetOptions(f.header.Options() - TTwigHeaderOptions{HO::hoColumnResize});
  f.Drag(141, 10, 200, 10);
  EXPECT_EQ(f.columns[0].Width(), 140);
}

TEST(TwigHeaderInput, TrackingTheAutoSizeColumnNarrowsItsNeighbour) {
  THeaderTree f;
  f.header.SetAutoSizeIndex(0);
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoAutoResize});
  const int32_t autoWidth = f.columns[0].Width(), neighbour = f.columns[1].Width();
  ASSERT_EQ(autoWidth, 400 - 80 - 120);
  f.Drag(autoWidth, 10, autoWidth + 30, 10);
  EXPECT_EQ(f.columns[1].Width(), neighbour - 30);
  EXPECT_EQ(f.columns[0].Width(), autoWidth + 30);  // the neighbour's loss goes back to it
}

TEST(TwigHeaderInput, HeightTrackingAndItsDoubleClick) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeightResize, HO::hoHeightDblClickResize});
  f.Drag(50, 24, 50, 40);
  EXPECT_EQ(f.header.Height(), 40);
  f.Drag(50, 41, 50, 3);  // below the minimum of 10
  EXPECT_EQ(f.header.Height(), 10);
  EXPECT_TRUE(f.header.MouseDown(50, 11, 1, true));
  EXPECT_EQ(f.header.Height(), 25);
  f.header.SetHeight(30);
  f.header.SetMinHeight(0);
  f.header.SetDefaultHeight(0);
  f.header.MouseDown(50, 31, 1, true);
  EXPECT_EQ(f.header.Height(), 30);  // a default height of 0 changes nothing
}

TEST(TwigHeaderInput, DraggingAColumnToANewPlaceOrOut) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoDrag});
  int32_t oldPosition = -1;
  int outs = 0;
  f.tree.OnHeaderDragged = [&](TTwigHeader*, TColumnIndex, int32_t old) { oldPosition = old; };
  f.tree.OnHeaderDraggedOut = [&](TTwigHeader*, TColumnIndex, int32_t, int32_t) { ++outs; };
  // Column 0 dropped on the right half of column 2: after it.
  f.Drag(50, 10, 280, 10);
  EXPECT_EQ(f.columns[0].Position(), 2);
  EXPECT_EQ(f.columns[1].Position(), 0);
  EXPECT_EQ(oldPosition, 0);
  // Now 1 (0-80), 2 (80-200), 0 (200-300): column 0 dropped on the left half of column 1.
  f.Drag(250, 10, 10, 10);
  EXPECT_EQ(f.columns[0].Position(), 0);
  EXPECT_EQ(f.columns[1].Position(), 1);
  EXPECT_EQ(oldPosition, 2);
  // Released outside the control: the order stays.
  f.Drag(50, 10, 50, 500);
  EXPECT_EQ(outs, 1);
  EXPECT_EQ(f.columns[0].Position(), 0);
  // A move within the drag threshold is a click, not a drag.
  f.Drag(50, 10, 53, 12);
  EXPECT_EQ(outs, 1);
  EXPECT_EQ(f.columns.ClickIndex, 0);
}

TEST(TwigHeaderInput, ClicksSortByTheColumnAndDoubleClicksDoNot) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeaderClickAutoSort});
  f.columns[1].DefaultSortDirection = TSortDirection::sdDescending;
  int clicks = 0, doubles = 0;
  f.tree.OnHeaderClick = [&](TTwigHeader*, const TTwigHeaderHitInfo& info) {
    ++clicks;
    EXPECT_EQ(info.Column, 1);
    EXPECT_EQ(info.HitPosition, TTwigHeaderHitPositions{TTwigHeaderHitPosition::hhiOnColumn});
  };
  f.tree.OnHeaderDblClick = [&](TTwigHeader*, const TTwigHeaderHitInfo&) { ++doubles; };
  const struct {
    bool Double;
    TColumnIndex Column;
    TSortDirection Direction;
  } steps[] = {
      {false, 1, TSortDirection::sdDescending},  // its default direction first
      {false, 1, TSortDirection::sdAscending},
      {false, 1, TSortDirection::sdDescending},
  };
  for (const auto& s : steps) {
    f.header.MouseDown(150, 10, 1, s.Double);
    f.header.MouseUp(150, 10, 1);
    EXPECT_EQ(f.header.SortColumn(), s.Column);
    EXPECT_EQ(f.header.SortDirection(), s.Direction);
  }
  EXPECT_EQ(clicks, 3);
  // A right double click reports a double click and leaves the sort alone.
  f.header.MouseDown(150, 10, 3, true);
  EXPECT_EQ(doubles, 1);
  EXPECT_EQ(f.header.SortDirection(), TSortDirection::sdDescending);
}

}  // namespace
