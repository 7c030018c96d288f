// Columns and the header's width keeping: positions, fixed area, auto-size, hit columns,
// index bookkeeping on deletion, resize sharing, springs and the header's constraints.
#include "twiglatch/columns.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>

namespace {

using namespace twiglatch;
using CO = TTwigColumnOption;
using HO = TTwigHeaderOption;

class TTestOwner : public TTwigHeaderOwner {
 public:
  int32_t Client = 900, Total = 425;  // the client height shrinks as the header grows
  const TTwigHeader* Header = nullptr;
  int64_t Offset = 0;
  bool Window = true, IsLoading = false;
  TColumnIndex Focus = NoColumn;
  std::vector<TColumnIndex> Resized;
  int Structure = 0;
  int32_t ClientWidth() const override { return Client; }
  // Client height plus header height stays 425 here, so percentage limits measured on that sum do
  // not shift while the header height changes. Without a header the default height of 25 is
  // assumed, which gives 400.
  int32_t ClientHeight() const override { return Total - (Header ? Header->Height() : 25); }
  int64_t HorizontalOffset() const override { return Offset; }
  bool Loading() const override { return IsLoading; }
  bool HasWindow() const override { return Window; }
  TColumnIndex FocusedColumn() const override { return Focus; }
  void SetFocusedColumn(TColumnIndex c) override { Focus = c; }
  void ColumnResized(TColumnIndex c) override { Resized.push_back(c); }
  void ColumnsStructureChanged() override { ++Structure; }
};

// Declaration order matters: the header takes a reference to the owner, and columns is a reference
// into the header, so each is built after the thing it refers to and destroyed before it.
struct Fixture {
  TTestOwner owner;
  TTwigHeader header{owner};
  TTwigTreeColumns& columns = header.Columns();
  // The pointer back to the header is set once both members exist. While the header is being
  // constructed the owner still sees null and answers with the fallback height.
  Fixture() { owner.Header = &header; }
  // The main window's five columns.
  void AddFive() {
    // The widths add up to 896, four pixels less than the 900 of the default client. The auto-size
    // test depends on that gap.
    const int32_t widths[] = {320, 90, 100, 100, 286};
    for (int32_t w : widths) columns.Add().SetWidth(w);
  }
  // Listed by column index, not by display position, so after a move the values need not ascend.
  std::vector<int32_t> Lefts() {
    std::vector<int32_t> l;
    for (TColumnIndex i = 0; i < columns.Count(); ++i) l.push_back(columns[i].StoredLeft());
    return l;
  }
  // Also by index, so an expected list stays in creation order whatever the display order is.
  std::vector<int32_t> Widths() {
    std::vector<int32_t> w;
    for (TColumnIndex i = 0; i < columns.Count(); ++i) w.push_back(columns[i].Width());
    return w;
  }
  // The invariant outside updates.
  void ExpectLaidOut() {
    // The assertion keeps the loop from looking up positions that do not exist. A fatal failure in
    // this helper leaves the helper, while the calling test goes on.
    ASSERT_EQ(static_cast<int32_t>(columns.PositionToIndex().size()), columns.Count());
    int32_t running = 0;
    for (int32_t p = 0; p < columns.Count(); ++p) {
      const TTwigTreeColumn& c = columns[columns.ColumnAtPosition(p)];
      EXPECT_EQ(c.Position(), p);
      EXPECT_EQ(c.StoredLeft(), running);
      // A hidden column still gets a left edge but adds no width, so it shares that edge with the
      // column that follows it. Widths 100, 50 (hidden) and 80 would give lefts 0, 100 and 100.
      if (c.Visible()) running += c.Width();
    }
  }
};

TEST(TwigColumns, DefaultsAndNames) {
  Fixture f;
  TTwigTreeColumn& c = f.columns.Add();
  EXPECT_EQ(c.Options(), kDefaultColumnOptions);
  // Pins the numeric form of the default set as well as the set itself, so renumbering an option
  // shows up even if the named constant moves along with it.
  EXPECT_EQ(c.Options().ToBits(), 0x48ff);
  EXPECT_EQ(c.Width(), 50);
  EXPECT_EQ(c.MinWidth(), 10);
  EXPECT_EQ(c.MaxWidth(), 10000);
  EXPECT_EQ(c.Margin(), 4);
  EXPECT_EQ(c.Spacing, 3);
  // Without a text the display name is built from the column index; a text, once set, replaces it.
  EXPECT_EQ(c.GetDisplayName(), "Column 0");
  c.SetText("Name");
  EXPECT_EQ(c.GetDisplayName(), "Name");
  EXPECT_EQ(f.header.MainColumn(), 0);
  EXPECT_EQ(f.header.Options().ToBits(), 0x22a);
  EXPECT_EQ(f.header.Height(), 25);
}

// Walks the two limits and the width through their dependencies in sequence; each expectation
// builds on the state left by the calls before it.
TEST(TwigColumns, WidthLimitSetters) {
  Fixture f;
  TTwigTreeColumn& c = f.columns.Add();
  c.SetMinWidth(-5);
  EXPECT_EQ(c.MinWidth(), 0);
  c.SetMinWidth(40);
  // A maximum below the minimum is raised to it: 20 becomes 40. Both limits are then 40, which is
  // why the widths 5 and 70 below both end as 40.
  c.SetMaxWidth(20);
  EXPECT_EQ(c.MaxWidth(), 40);
  c.SetMargin(-1);
  // The negative margin is ignored and the default of 4 stays, unlike the negative minimum width
  // above, which becomes 0.
  EXPECT_EQ(c.Margin(), 4);
  c.SetWidth(5);
  EXPECT_EQ(c.Width(), 40);
  c.SetWidth(70);
  EXPECT_EQ(c.Width(), 40);
  // Opens the range to 40..100 so that the width can change again and the remembered width can be
  // seen.
  c.SetMaxWidth(100);
  c.SetWidth(70);
  // The last width is the one in force before the latest change. Going 40, 70, 90 it is first 40
  // and then 70, and the restore brings 70 back.
  EXPECT_EQ(c.LastWidth(), 40);
  c.SetWidth(90);
  c.RestoreLastWidth();
  EXPECT_EQ(c.Width(), 70);
  c.SetMinWidth(80);  // raises the width with it
  EXPECT_EQ(c.Width(), 80);
}

// Display order and column index are separate: PositionToIndex lists the column index found at
// each position, and the neighbour searches walk that list rather than the indexes.
TEST(TwigColumns, PositionsAndMoves) {
  Fixture f;
  f.AddFive();
  EXPECT_EQ(f.Lefts(), (std::vector<int32_t>{0, 320, 410, 510, 610}));
  EXPECT_EQ(f.columns.TotalWidth(), 896);
  f.columns[4].SetPosition(1);
  // Column 4 is taken out and put in at position 1, which shifts columns 1, 2 and 3 one place to
  // the right; their indexes do not change.
  EXPECT_EQ(f.columns.PositionToIndex(), (std::vector<int32_t>{0, 4, 1, 2, 3}));
  f.ExpectLaidOut();
  f.columns[0].SetPosition(99);  // capped at the last position
  EXPECT_EQ(f.columns.PositionToIndex(), (std::vector<int32_t>{4, 1, 2, 3, 0}));
  f.ExpectLaidOut();
  f.columns[2].SetVisible(false);
  f.ExpectLaidOut();
  // The order is now 4 1 2 3 0 with column 2 hidden, so the step from 1 lands on 3, and the step
  // back from 3 lands on 1.
  EXPECT_EQ(f.columns.GetNextVisibleColumn(1), 3);
  EXPECT_EQ(f.columns.GetPreviousVisibleColumn(3), 1);
  // Column 0 stands last in display order, so nothing follows it although its index is the lowest.
  EXPECT_EQ(f.columns.GetNextVisibleColumn(0), InvalidColumn);
  EXPECT_EQ(f.columns.GetFirstVisibleColumn(), 4);
  EXPECT_EQ(f.columns.GetLastVisibleColumn(), 0);
  EXPECT_EQ(f.columns.GetNextColumn(-1), InvalidColumn);
  // Puts the columns back in index order, with true giving the descending one. Hidden column 2
  // takes part as well and gets position 2.
  f.columns.ReorderColumns(true);
  EXPECT_EQ(f.columns.PositionToIndex(), (std::vector<int32_t>{4, 3, 2, 1, 0}));
  f.ExpectLaidOut();
}

// Fixed columns form one block at the left. A move across the edge of that block changes the moved
// column's fixed flag instead of splitting the block.
TEST(TwigColumns, FixedAreaStaysContiguous) {
  Fixture f;
  f.AddFive();
  f.columns[0].SetFixed(true);
  f.columns[1].SetFixed(true);
  // A non-fixed column moved in front of a fixed one becomes fixed.
  f.columns[3].SetPosition(0);
  EXPECT_TRUE(f.columns[3].Fixed());
  // A fixed column moved behind a non-fixed one loses it.
  f.columns[0].SetPosition(4);
  EXPECT_FALSE(f.columns[0].Fixed());
  // The order is now 3 1 2 4 0. Columns 3 and 1 are the fixed ones, with widths of 100 and 90.
  EXPECT_EQ(f.columns.GetVisibleFixedWidth(), 100 + 90);
  f.ExpectLaidOut();
}

// The auto-size column takes what the others leave of the client width. The other four need 320 +
// 90 + 100 + 100 = 610, so 900 leaves 290 and 1000 leaves 390.
TEST(TwigColumns, AutoSizeColumnFollowsTheClient) {
  Fixture f;
  f.AddFive();
  f.header.SetAutoSizeIndex(4);
  // Choosing the index alone is not the whole setup; the option is added here, and the width goes
  // from 286 to 290 without a separate call to adjust it.
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoAutoResize});
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{320, 90, 100, 100, 290}));
  f.owner.Client = 1000;
  // Writing the client field notifies nobody, so the new width has to be applied by this call.
  f.columns.AdjustAutoSize(InvalidColumn);
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{320, 90, 100, 100, 390}));
  // The auto-size column's own width is not set directly.
  f.columns[4].SetWidth(100);
  EXPECT_EQ(f.columns[4].Width(), 390);
  // Another column's change is taken from the auto-size column.
  f.columns[1].SetWidth(140);
  // Column 1 grew by 50, from 90 to 140, and column 4 gave up the same 50, from 390 to 340.
  EXPECT_EQ(f.columns[4].Width(), 340);
  f.ExpectLaidOut();
  // Beyond the last index: the last column sizes.
  f.header.SetAutoSizeIndex(9);
  f.owner.Client = 700;
  f.columns.AdjustAutoSize(InvalidColumn);
  // The other columns take 660, which leaves 40 of the 700.
  EXPECT_EQ(f.columns[4].Width(), 700 - 320 - 140 - 100 - 100);
  // Never below the minimum width.
  f.owner.Client = 100;
  f.columns.AdjustAutoSize(InvalidColumn);
  // The remainder would be 100 - 660, a negative width, so the default minimum of 10 applies and
  // the columns together become wider than the client.
  EXPECT_EQ(f.columns[4].Width(), 10);
}

// Hit testing works in client coordinates. Fixed columns stay where they are, while the others
// move left by the scroll offset and disappear beneath the fixed area.
TEST(TwigColumns, ColumnFromPosition) {
  Fixture f;
  f.AddFive();
  f.columns[0].SetFixed(true);
  f.owner.Offset = 50;
  struct Case {
    int32_t X, Y;
    TColumnIndex Expected;
  } cases[] = {
      {-1, 5, InvalidColumn}, {0, -1, InvalidColumn}, {10, 401, InvalidColumn},
      {0, 5, 0},              {319, 5, 0},
      {320, 5, 1},            // fixed area ends; the rest is scrolled by 50: column 1 spans 270..360
      {359, 5, 1},            {360, 5, 2}, {845, 5, 4}, {846, 5, InvalidColumn},
  };
  for (const auto& c : cases) EXPECT_EQ(f.columns.ColumnFromPosition(c.X, c.Y), c.Expected) << c.X << "," << c.Y;
  // Unscrolled: the edge of a column belongs to the next one.
  f.owner.Offset = 0;
  EXPECT_EQ(f.columns.ColumnFromPosition(410, 5), 2);
  EXPECT_EQ(f.columns.ColumnFromPosition(409, 5), 1);
  // A group row takes the upper half.
  f.columns[2].GroupText = "Sizes";
  EXPECT_EQ(f.columns.ColumnFromPosition(10, 5), InvalidColumn);
  EXPECT_EQ(f.columns.ColumnFromPosition(10, 13), 0);
  int32_t l, r;
  // An index that names no column yields the whole client width as bounds.
  f.columns.GetColumnBounds(-1, l, r);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(r, 900);
  f.owner.Offset = 30;
  f.columns.GetColumnBounds(1, l, r);
  // Column 1 is stored at 320..410, and the offset of 30 is subtracted from both edges.
  EXPECT_EQ(l, 290);
  EXPECT_EQ(r, 380);
  f.columns.GetColumnBounds(0, l, r);  // fixed: not scrolled
  EXPECT_EQ(l, 0);
}

// The header and the owner hold column indexes, and a deletion renumbers the columns behind the
// deleted one. Each stored index must follow its column, or be cleared or reassigned when its own
// column goes.
TEST(TwigColumns, DeletingAdjustsIndexes) {
  Fixture f;
  f.AddFive();
  f.header.SetSortColumn(2);
  f.header.SetAutoSizeIndex(4);
  f.owner.Focus = 1;
  f.columns.Delete(1);  // a smaller index: sort and auto-size move down
  EXPECT_EQ(f.header.SortColumn(), 1);
  EXPECT_EQ(f.header.AutoSizeIndex(), 3);
  // The focused column itself was deleted, so the focus is cleared rather than passed to the
  // column that now has index 1.
  EXPECT_EQ(f.owner.Focus, NoColumn);
  f.ExpectLaidOut();
  f.columns.Delete(1);  // the sort column itself
  EXPECT_EQ(f.header.SortColumn(), NoColumn);
  f.header.SetMainColumn(0);
  f.columns.Delete(0);
  // The main column is treated differently from the sort column: index 0 stays valid and now names
  // the next column. It becomes NoColumn once the last column is gone.
  EXPECT_EQ(f.header.MainColumn(), 0);
  EXPECT_EQ(f.columns.Count(), 2);
  f.ExpectLaidOut();
  f.columns.Delete(0);
  f.columns.Delete(0);
  EXPECT_EQ(f.header.MainColumn(), NoColumn);
  EXPECT_EQ(f.columns.TotalWidth(), 0);
  EXPECT_EQ(f.columns.GetFirstVisibleColumn(), InvalidColumn);
}

// Mixes moves, hiding, resizing, deletion and insertion and checks the layout after each step, to
// catch combinations the single tests do not reach.
TEST(TwigColumns, RandomMovesKeepTheLayout) {
  Fixture f;
  f.AddFive();
  for (int i = 0; i < 3; ++i) f.columns.Add();
  // The fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 random(11);
  for (int step = 0; step < 400; ++step) {
    const TColumnIndex c = static_cast<TColumnIndex>(random() % f.columns.Count());
    switch (random() % 4) {
      // Positions go up to 9 and so may lie past the last column, which exercises the cap.
      case 0: f.columns[c].SetPosition(static_cast<int32_t>(random() % 10)); break;
      case 1: f.columns[c].SetVisible(random() % 2); break;
      // Widths start at 0, below the default minimum of 10, so the clamping is exercised too.
      case 2: f.columns[c].SetWidth(static_cast<int32_t>(random() % 300)); break;
      default:
        // Deletes in about one of five draws, and otherwise adds. The two bounds keep the count
        // between 2 and 10, so the modulo above never divides by zero.
        if (f.columns.Count() > 2 && random() % 5 == 0)
          f.columns.Delete(c);
        else if (f.columns.Count() < 10)
          f.columns.Add();
    }
    f.ExpectLaidOut();
    // Sorts a copy, since the header's own order must stay as it is. Sorted, it has to read 0, 1,
    // 2 and so on: each index once, with no gap left by a deletion.
    std::vector<int32_t> order = f.columns.PositionToIndex();
    std::sort(order.begin(), order.end());
    std::vector<int32_t> expected(static_cast<size_t>(f.columns.Count()));
    std::iota(expected.begin(), expected.end(), 0);
    ASSERT_EQ(order, expected) << step;
  }
}

// ResizeColumns spreads a change over a range of columns and returns the part it could apply,
// which is less than asked when the width limits stop it.
TEST(TwigHeader, ResizeColumnsSharesAndRotatesPixels) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.columns.Add().SetWidth(100);
  EXPECT_EQ(f.header.ResizeColumns(31, 0, 2), 31);
  // 31 over three columns is 10 each with one pixel over, which goes to column 0 first. The single
  // pixel of the next call goes to column 1, so small repeated changes do not pile up on one
  // column.
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{111, 110, 110}));
  // The next leftover pixel goes to another column.
  EXPECT_EQ(f.header.ResizeColumns(1, 0, 2), 1);
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{111, 111, 110}));
  // Shrinking stops at the minimum widths.
  EXPECT_EQ(f.header.ResizeColumns(-1000, 0, 2), 10 * 3 - 332);
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{10, 10, 10}));
  // Growing stops at the maximum of the column that has one.
  f.columns[0].SetMaxWidth(20);
  // Column 0 is 10 wide and may reach 20, so 10 of the 100 pixels are applied.
  EXPECT_EQ(f.header.ResizeColumns(100, 0, 0), 10);
  EXPECT_EQ(f.header.ResizeColumns(0, 0, 2), 0);
}

// The limits are percentages of the client width of 900, and changing one resizes the fixed
// columns at once: 30 % is 270, 40 % is 360 and 10 % is 90.
TEST(TwigHeader, FixedAreaConstraints) {
  Fixture f;
  f.AddFive();
  f.columns[0].SetFixed(true);
  f.columns[1].SetFixed(true);  // fixed width 410 of 900
  f.header.FixedAreaConstraints.SetMaxWidthPercent(30);  // 270
  EXPECT_EQ(f.columns.GetVisibleFixedWidth(), 270);
  f.ExpectLaidOut();
  // A fixed column cannot grow past the limit either.
  f.columns[1].SetWidth(500);
  EXPECT_EQ(f.columns.GetVisibleFixedWidth(), 270);
  // A minimum above the maximum raises the maximum.
  f.header.FixedAreaConstraints.SetMinWidthPercent(40);
  EXPECT_EQ(f.header.FixedAreaConstraints.MaxWidthPercent(), 40);
  EXPECT_EQ(f.columns.GetVisibleFixedWidth(), 360);
  // A maximum below the minimum lowers the minimum.
  f.header.FixedAreaConstraints.SetMaxWidthPercent(10);
  EXPECT_EQ(f.header.FixedAreaConstraints.MinWidthPercent(), 10);
  EXPECT_EQ(f.columns.GetVisibleFixedWidth(), 90);
}

// Each case starts from a new fixture, so limits from one row cannot affect the next. Percentages
// are taken of client height plus header height and rounded down: 10 % of 425 is 42, 1 % is 4.
TEST(TwigHeader, HeightConstraints) {
  struct Case {
    uint8_t MinPct, MaxPct;
    int32_t MinH, MaxH, Value, Expected;
  } cases[] = {
      {0, 0, 10, 10000, 40, 40},   {0, 0, 10, 10000, 5, 10},  {0, 0, 10, 30, 40, 30},
      {0, 10, 10, 10000, 100, 42},  // 10 % of 400 + 25
      {20, 0, 10, 10000, 30, 85},   // 20 % of 425
      {0, 1, 10, 10000, 2, 4},      // a percentage below the minimum height wins
  };
  for (const auto& c : cases) {
    Fixture f;
    f.header.SetMaxHeight(c.MaxH);
    f.header.SetMinHeight(c.MinH);
    f.header.FixedAreaConstraints.SetMaxHeightPercent(c.MaxPct);
    f.header.FixedAreaConstraints.SetMinHeightPercent(c.MinPct);
    f.header.SetHeight(25);
    f.header.SetHeight(c.Value);
    EXPECT_EQ(f.header.Height(), c.Expected) << c.Value;
  }
  Fixture g;
  // Without a window there is no usable client size for the limits, so even 3, below the minimum
  // of 10, is kept and the rescale is marked as pending.
  g.owner.Window = false;
  g.header.SetHeight(3);
  EXPECT_EQ(g.header.Height(), 3);  // stored as is until there is a window
  EXPECT_TRUE(g.header.RescalePending());
  Fixture h;
  // The group view needs a second row: switching it on doubles the height from 25 to 50, and
  // switching it off halves it again.
  h.header.SetOptions(h.header.Options() + TTwigHeaderOptions{HO::hoGroupView});
  EXPECT_EQ(h.header.Height(), 50);
  h.header.SetOptions(h.header.Options() - TTwigHeaderOptions{HO::hoGroupView});
  EXPECT_EQ(h.header.Height(), 25);
  h.header.SetDefaultHeight(30);
  EXPECT_EQ(h.header.Height(), 30);
}

// Columns 0 and 2 carry the spring option and split each change of the client width evenly; column
// 1 keeps its width. The header option has to be on as well as those of the columns.
TEST(TwigHeader, SpringColumnsShareTheChange) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.columns.Add().SetWidth(100);
  f.columns[0].SetOptions(f.columns[0].Options() + TTwigColumnOptions{CO::coAutoSpring});
  f.columns[2].SetOptions(f.columns[2].Options() + TTwigColumnOptions{CO::coAutoSpring});
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoAutoSpring});
  f.header.UpdateSpringColumns(300);  // only remembers the width
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{100, 100, 100}));
  f.header.UpdateSpringColumns(311);
  // 11 pixels over two columns is 5.5 each: 5 are applied and a half is carried over. One more
  // pixel adds another half to each, which makes the full pixel seen in the next step.
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{105, 100, 105}));
  f.header.UpdateSpringColumns(312);  // the halves owed add up
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{106, 100, 106}));
  f.header.UpdateSpringColumns(302);
  // Ten pixels less takes exactly five from each spring column.
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{101, 100, 101}));
  f.header.RestoreColumns();
  // Column 1 had its default width before it was set to 100.
  EXPECT_EQ(f.Widths(), (std::vector<int32_t>{106, 50, 106}));
}

}  // namespace

namespace {

// The source differs from the defaults in many values, so one that Assign leaves out shows up as a
// default in the target.
TEST(TwigHeader, AssignCopiesColumnsOrderSortStateImagesAndConstraints) {
  Fixture from, to;
  from.AddFive();
  TTwigTreeColumn& c = from.columns[2];
  c.SetText("Size");
  c.Hint = "bytes";
  c.GroupText = "Disk";
  // The limits 30..200 enclose the width of 100, so setting them does not alter it.
  c.SetMinWidth(30);
  c.SetMaxWidth(200);
  c.SetMargin(7);
  c.Spacing = 5;
  c.ImageIndex = 3;
  c.Layout = TTwigHeaderColumnLayout::blGlyphRight;
  c.Alignment = TAlignment::taRightJustify;
  c.SetCaptionAlignment(TAlignment::taCenter);
  c.SetColor(0x123456);
  c.Tag = 42;
  c.SetOptions(c.Options() + TTwigColumnOptions{CO::coWrapCaption} - TTwigColumnOptions{CO::coResizable});
  from.columns[4].SetPosition(0);  // display order 4 0 1 2 3
  from.columns[3].SetVisible(false);
  const TTwigImageListInfo glyphs{20, 20, 4};
  from.header.SetImages(&glyphs);
  from.header.SetImagesWidth(32);
  from.header.SetAutoSizeIndex(1);
  from.header.SetMainColumn(2);
  from.header.SetSortColumn(2);
  from.header.SetSortDirection(TSortDirection::sdDescending);
  from.header.SetStyle(TTwigHeaderStyle::hsPlates);
  from.header.SetBackground(0x00ff00);
  from.header.FixedAreaConstraints.SetMaxWidthPercent(40);
  from.header.SetOptions(from.header.Options() + TTwigHeaderOptions{HO::hoShowImages, HO::hoGroupView});
  from.header.SetHeight(50);
  // A column the target had before. The count of 5 below shows that Assign replaces the columns
  // instead of appending to them.
  to.columns.Add().SetText("gone");
  to.header.Assign(from.header);
  ASSERT_EQ(to.columns.Count(), 5);
  EXPECT_EQ(to.columns.PositionToIndex(), from.columns.PositionToIndex());
  to.ExpectLaidOut();
  for (TColumnIndex i = 0; i < 5; ++i) {
    EXPECT_EQ(to.columns[i].Width(), from.columns[i].Width()) << i;
    EXPECT_EQ(to.columns[i].StoredLeft(), from.columns[i].StoredLeft()) << i;
    EXPECT_EQ(to.columns[i].Options(), from.columns[i].Options()) << i;
  }
  const TTwigTreeColumn& d = to.columns[2];
  EXPECT_EQ(d.Text(), "Size");
  EXPECT_EQ(d.Hint, "bytes");
  EXPECT_EQ(d.GroupText, "Disk");
  EXPECT_EQ(d.MinWidth(), 30);
  EXPECT_EQ(d.MaxWidth(), 200);
  EXPECT_EQ(d.Margin(), 7);
  EXPECT_EQ(d.Spacing, 5);
  EXPECT_EQ(d.ImageIndex, 3);
  EXPECT_EQ(d.Layout, TTwigHeaderColumnLayout::blGlyphRight);
  EXPECT_EQ(d.Alignment, TAlignment::taRightJustify);
  EXPECT_EQ(d.GetEffectiveCaptionAlignment(), TAlignment::taCenter);
  EXPECT_EQ(d.Color(), 0x123456);  // coParentColor, absent in the source, did not undo it
  EXPECT_EQ(d.Tag, 42);
  // The image list is shared by pointer and not duplicated, so it has to live as long as a header
  // uses it.
  EXPECT_EQ(to.header.Images(), &glyphs);
  EXPECT_EQ(to.header.ImagesWidth(), 32);
  EXPECT_EQ(to.header.AutoSizeIndex(), 1);
  EXPECT_EQ(to.header.MainColumn(), 2);
  EXPECT_EQ(to.header.SortColumn(), 2);
  EXPECT_EQ(to.header.SortDirection(), TSortDirection::sdDescending);
  EXPECT_EQ(to.header.Style(), TTwigHeaderStyle::hsPlates);
  EXPECT_EQ(to.header.Background(), 0x00ff00);
  EXPECT_EQ(to.header.FixedAreaConstraints.MaxWidthPercent(), 40);
  EXPECT_EQ(to.header.Options(), from.header.Options());
  // If the copied group view doubled an already copied height, this would be 100.
  EXPECT_EQ(to.header.Height(), 50);  // the group view switched on by the copy keeps it
}

// Two column sets made alike are equal; each patch of one value of one column makes them
// differ, and so does another display order or count.
TEST(TwigColumns, EqualsComparesEveryCopiedValueAndTheOrder) {
  using TPatch = std::function<void(TTwigTreeColumn&)>;
  // The values are picked to differ from the starting state without touching the width: a maximum
  // of 500 and a minimum of 20 both still allow 100.
  const std::vector<std::pair<const char*, TPatch>> patches = {
      {"BiDiMode", [](TTwigTreeColumn& c) { c.SetBiDiMode(TBiDiMode::bdRightToLeft); }},
      {"ImageIndex", [](TTwigTreeColumn& c) { c.ImageIndex = 2; }},
      {"Layout", [](TTwigTreeColumn& c) { c.Layout = TTwigHeaderColumnLayout::blGlyphRight; }},
      {"Margin", [](TTwigTreeColumn& c) { c.SetMargin(9); }},
      {"MaxWidth", [](TTwigTreeColumn& c) { c.SetMaxWidth(500); }},
      {"MinWidth", [](TTwigTreeColumn& c) { c.SetMinWidth(20); }},
      {"Spacing", [](TTwigTreeColumn& c) { c.Spacing = 6; }},
      {"Style", [](TTwigTreeColumn& c) { c.Style = TTwigTreeColumnStyle::vsOwnerDraw; }},
      {"Text", [](TTwigTreeColumn& c) { c.SetText("Other"); }},
      {"GroupText", [](TTwigTreeColumn& c) { c.GroupText = "Group"; }},
      {"Hint", [](TTwigTreeColumn& c) { c.Hint = "hint"; }},
      {"Width", [](TTwigTreeColumn& c) { c.SetWidth(77); }},
      {"Alignment", [](TTwigTreeColumn& c) { c.Alignment = TAlignment::taCenter; }},
      {"CaptionAlignment", [](TTwigTreeColumn& c) { c.SetCaptionAlignment(TAlignment::taRightJustify); }},
      {"Color", [](TTwigTreeColumn& c) { c.SetColor(0x102030); }},
      {"Tag", [](TTwigTreeColumn& c) { c.Tag = 5; }},
      {"Options", [](TTwigTreeColumn& c) { c.SetOptions(c.Options() - TTwigColumnOptions{CO::coResizable}); }},
      {"Position", [](TTwigTreeColumn& c) { c.SetPosition(0); }},
  };
  for (const auto& [name, patch] : patches) {
    // A new pair for each patch, so that earlier patches cannot be the cause of a difference.
    Fixture a, b;
    for (Fixture* f : {&a, &b})
      for (const char* text : {"Name", "Size", "Kind"}) {
        TTwigTreeColumn& c = f->columns.Add();
        c.SetText(text);
        c.SetWidth(100);
      }
    // Both must be equal before the patch, otherwise the inequality below would say nothing about
    // the patched value.
    ASSERT_TRUE(a.columns[1].Equals(b.columns[1]));
    ASSERT_TRUE(a.columns.Equals(b.columns));
    patch(b.columns[1]);
    EXPECT_FALSE(a.columns[1].Equals(b.columns[1])) << name;
    // Asked the other way round as well, because a comparison that looks at one side's state could
    // pass in one direction.
    EXPECT_FALSE(b.columns[1].Equals(a.columns[1])) << name;
    EXPECT_FALSE(a.columns.Equals(b.columns)) << name;
  }
  Fixture a, b;
  a.columns.Add();
  EXPECT_FALSE(a.columns.Equals(b.columns));
  b.columns.Add();
  // Two columns with untouched defaults compare equal, so the earlier difference came from the
  // count.
  EXPECT_TRUE(a.columns.Equals(b.columns));
}

// The rectangle comes from the stored left edge, the width and the header height. Column 2 starts
// at 320 + 90 = 410 in spite of the offset of 40.
TEST(TwigColumns, GetRectIsTheColumnsHeaderCellWithoutTheScrollOffset) {
  Fixture f;
  f.AddFive();
  f.owner.Offset = 40;
  f.header.SetHeight(30);
  EXPECT_EQ(f.columns[2].GetRect(), (TTwigRect{410, 0, 510, 30}));
  f.columns[2].SetPosition(0);
  EXPECT_EQ(f.columns[2].GetRect(), (TTwigRect{0, 0, 100, 30}));
  // Column 2, 100 wide, now stands in front, so column 0 runs from 100 to 420.
  EXPECT_EQ(f.columns[0].GetRect(), (TTwigRect{100, 0, 420, 30}));
}

}  // namespace
