// Header cell layout by alignment and glyph layout, the sort glyph keeping the caption off
// its area, the group row's shared cells and the button edge table.
#include "twiglatch/headerpaint.h"

#include <gtest/gtest.h>

#include "twiglatch/stringtree.h"

namespace {

using namespace twiglatch;
using HL = TTwigHeaderColumnLayout;

THeaderLayoutRequest Request(int32_t width, int32_t height) {
  THeaderLayoutRequest q;
  q.Cell = {10, 0, 10 + width, height};
  q.Spacing = 3;
  q.Margin = 4;
  return q;
}

TEST(TwigHeaderLayout, SortColumnCaptionIsCutBeforeTheSortGlyph) {
  THeaderLayoutRequest q = Request(100, 25);
  q.HasText = true;
  q.TextWidth = 120;
  q.TextHeight = 15;
  q.ShowSortGlyph = true;
  const THeaderLayout l = ComputeHeaderLayout(q);
  ASSERT_FALSE(l.Empty);
  // The 29-px sort area ends Margin from the right edge; the caption ends Spacing before it.
  EXPECT_EQ(l.SortGlyphPos, (TTwigPoint{10 + 100 - 4 - 29, (25 - 9) / 2}));
  EXPECT_EQ(l.TextRect, (TTwigRect{10 + 4, 5, 10 + 100 - 4 - 29 - 3, 20}));
  // A right-to-left column has the sort glyph at the reading end (left) and the text after it.
  q.RightToLeft = true;
  const THeaderLayout r = ComputeHeaderLayout(q);
  EXPECT_EQ(r.SortGlyphPos.X, 10 + 4);
  EXPECT_EQ(r.TextRect.Left, 10 + 4 + 29 + 3);
  EXPECT_EQ(r.TextRect.Right, 10 + 100 - 4);
}

TEST(TwigHeaderLayout, PlacesGlyphAndTextByAlignmentAndLayout) {
  struct Case {
    TAlignment Align;
    HL Layout;
    bool Main;
    TTwigPoint Glyph;
    TTwigRect Text;
  };
  // Cell 100 x 40 at x 10; glyph 16 x 16, text 40 x 15, Spacing 3, Margin 4. A glyph moves
  // 2 px left unless it is the main column's image.
  const Case cases[] = {
      {TAlignment::taLeftJustify, HL::blGlyphLeft, true, {10 + 4, 12}, {10 + 23, 12, 10 + 63, 27}},
      {TAlignment::taLeftJustify, HL::blGlyphRight, false, {10 + 4 + 40 + 3 - 2, 12}, {10 + 4, 12, 10 + 44, 27}},
      {TAlignment::taCenter, HL::blGlyphLeft, true, {10 + 20, 12}, {10 + 39, 12, 10 + 79, 27}},
      {TAlignment::taCenter, HL::blGlyphRight, true, {10 + 20 + 40 + 3, 12}, {10 + 20, 12, 10 + 60, 27}},
      {TAlignment::taRightJustify, HL::blGlyphLeft, false, {10 + 96 - 40 - 3 - 16 - 2, 12}, {10 + 56, 12, 10 + 96, 27}},
      {TAlignment::taCenter, HL::blGlyphTop, true, {10 + 42, 3}, {10 + 30, 22, 10 + 70, 37}},
      {TAlignment::taCenter, HL::blGlyphBottom, true, {10 + 42, 3 + 15 + 3}, {10 + 30, 3, 10 + 70, 18}},
  };
  for (const Case& c : cases) {
    THeaderLayoutRequest q = Request(100, 40);
    q.HasText = true;
    q.TextWidth = 40;
    q.TextHeight = 15;
    q.ShowGlyph = true;
    q.GlyphWidth = q.GlyphHeight = 16;
    q.MainColumn = c.Main;
    q.Alignment = c.Align;
    q.Layout = c.Layout;
    const THeaderLayout l = ComputeHeaderLayout(q);
    EXPECT_EQ(l.GlyphPos, c.Glyph) << static_cast<int>(c.Align) << " " << static_cast<int>(c.Layout);
    EXPECT_EQ(l.TextRect, c.Text) << static_cast<int>(c.Align) << " " << static_cast<int>(c.Layout);
  }
}

TEST(TwigHeaderLayout, EmptyCellsAndALoneSortGlyph) {
  THeaderLayoutRequest q = Request(100, 25);
  EXPECT_TRUE(ComputeHeaderLayout(q).Empty);
  q.ShowSortGlyph = true;
  // Right-to-left it stays centred; left-to-right it goes to the reading end like always.
  q.RightToLeft = true;
  EXPECT_EQ(ComputeHeaderLayout(q).SortGlyphPos.X, 10 + (100 - 29) / 2);
  q.RightToLeft = false;
  EXPECT_EQ(ComputeHeaderLayout(q).SortGlyphPos.X, 10 + 100 - 4 - 29);
  // A cell narrower than its margins and glyph never places the glyph left of the margin.
  THeaderLayoutRequest narrow = Request(20, 25);
  narrow.ShowGlyph = true;
  narrow.GlyphIsCheckBox = true;
  narrow.GlyphWidth = narrow.GlyphHeight = 16;
  EXPECT_EQ(ComputeHeaderLayout(narrow).GlyphPos.X, 10 + 4 - 2);
}

TEST(TwigHeaderLayout, RequestOfAColumnMeasuresItsCaption) {
  TCustomTwigStringTree tree;
  TTwigTreeColumn& column = tree.Header().Columns().Add();
  column.SetText("Size");
  column.SetWidth(80);
  column.Alignment = TAlignment::taRightJustify;
  const THeaderLayoutRequest q = HeaderLayoutRequestOf(
      column, {0, 0, 80, 25}, false, true, 0, 0, true, [](const std::string& s) { return int32_t(s.size() * 7); }, 15);
  EXPECT_TRUE(q.HasText);
  EXPECT_EQ(q.TextWidth, 4 * 7 + 2);
  EXPECT_EQ(q.Alignment, TAlignment::taRightJustify);
  EXPECT_EQ(q.Margin, column.Margin());
}

TEST(TwigHeaderLayout, WrappedCaptionsAreWrappedToTheCellThenToTheirTextRectangle) {
  // 7 px a byte, 15 px a line; Margin 4, Spacing 3, the sort glyph area 29 wide.
  auto measure = [](const std::string& s) { return int32_t(s.size() * 7); };
  struct Case {
    std::string Text;
    int32_t Width;
    bool Wrap, Sort;
    std::string Caption;
    TTwigRect TextRect;  // in a cell 25 high at x 0
  } cases[] = {
      // Two words too wide together: one a line, the block as wide as the wider line.
      {"Free space", 60, true, false, "Free\nspace", {4, -2, 4 + 35, -2 + 30}},
      // Fits the cell on one line, but not what the sort glyph leaves: wrapped again there.
      {"Used space", 100, true, true, "Used\nspace", {4, 5, 100 - 4 - 29 - 3, 20}},
      // One long word is cut by bytes: 7 bytes fit the cell, 6 the text rectangle.
      {"Allocation", 50, true, false, "Alloca\ntion", {4, -2, 46, 28}},
      // Without coWrapCaption the caption is the text, measured with 2 px more.
      {"Free space", 60, false, false, "Free space", {4, 5, 56, 20}},
      {"", 60, true, false, "", {4, 5, 4, 5}},
  };
  for (const Case& c : cases) {
    TCustomTwigStringTree tree;
    TTwigTreeColumn& column = tree.Header().Columns().Add();
    column.SetWidth(c.Width);
    column.SetText(c.Text);
    column.SetOptions(c.Wrap ? column.Options() + TTwigColumnOptions{TTwigColumnOption::coWrapCaption}
                             : column.Options() - TTwigColumnOptions{TTwigColumnOption::coWrapCaption});
    const THeaderLayout l =
        LayoutColumnHeader(column, {0, 0, c.Width, 25}, false, c.Sort, 0, 0, true, measure, 15);
    EXPECT_EQ(column.CaptionText(), c.Caption) << c.Text << " " << c.Width;
    EXPECT_EQ(ShownCaption(column), c.Wrap ? c.Caption : c.Text);
    if (!c.Text.empty()) {
      EXPECT_EQ(l.TextRect, c.TextRect) << c.Text << " " << c.Width;
    }
  }
  // The measured block of a wrapped caption: its widest line, a line height per line.
  TCustomTwigStringTree tree;
  TTwigTreeColumn& column = tree.Header().Columns().Add();
  column.SetText("Free space");
  column.SetOptions(column.Options() + TTwigColumnOptions{TTwigColumnOption::coWrapCaption});
  const THeaderLayoutRequest q =
      HeaderLayoutRequestOf(column, {0, 0, 60, 25}, false, false, 0, 0, true, measure, 15);
  EXPECT_EQ(q.TextWidth, 35);
  EXPECT_EQ(q.TextHeight, 30);
  // The wrapped caption stays until the text changes; setting the same text keeps it.
  column.SetText("Free space");
  EXPECT_EQ(column.CaptionText(), "Free\nspace");
  column.SetText("Other");
  EXPECT_EQ(column.CaptionText(), "");
  EXPECT_EQ(ShownCaption(column), "");
}

TEST(TwigHeaderGroups, AdjacentColumnsWithEqualGroupTextShareACell) {
  TCustomTwigStringTree tree;
  TTwigTreeColumns& columns = tree.Header().Columns();
  const char* groups[] = {"Disk", "Disk", "Saving", "Disk"};
  for (int i = 0; i < 4; ++i) {
    TTwigTreeColumn& c = columns.Add();
    c.SetWidth(50 + 10 * i);
    c.GroupText = groups[i];
  }
  std::vector<THeaderGroupCell> cells = HeaderGroupCells(columns);
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].Text, "Disk");
  EXPECT_EQ(cells[0].Left, 0);
  EXPECT_EQ(cells[0].Right, 50 + 60);
  EXPECT_EQ(cells[0].Last, 1);
  EXPECT_EQ(cells[1].Text, "Saving");
  EXPECT_EQ(cells[2].Left, 50 + 60 + 70);
  // A hidden column between two equal ones does not split their cell.
  columns[2].SetVisible(false);
  cells = HeaderGroupCells(columns);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].Right, 50 + 60 + 80);
}

TEST(TwigHeaderEdges, EdgeTableByStyleDownAndHot) {
  constexpr uint32_t kAll = efLeft | efTop | efRight | efBottom;
  struct Case {
    TTwigHeaderStyle Style;
    bool Down, Hot, Right;
    THeaderEdge Edge;
  };
  const Case cases[] = {
      {TTwigHeaderStyle::hsThickButtons, false, false, true,
       {THeaderEdgeKind::ekRaised, efLeft | efTop | efBottom | efFill | efSoft | efAdjust | efRight}},
      {TTwigHeaderStyle::hsThickButtons, true, false, false,
       {THeaderEdgeKind::ekRaised, kAll | efFill | efSoft | efAdjust | efFlat}},
      {TTwigHeaderStyle::hsFlatButtons, false, true, false,
       {THeaderEdgeKind::ekInnerRaised, efLeft | efTop | efBottom | efFill | efAdjust}},
      {TTwigHeaderStyle::hsFlatButtons, true, false, true, {THeaderEdgeKind::ekOuterSunken, kAll | efFill | efAdjust}},
      {TTwigHeaderStyle::hsPlates, false, false, false,
       {THeaderEdgeKind::ekInnerRaised, kAll | efFill | efSoft | efAdjust}},
      {TTwigHeaderStyle::hsPlates, false, true, true,
       {THeaderEdgeKind::ekInnerRaised, efLeft | efTop | efBottom | efFill | efAdjust | efRight}},
      {TTwigHeaderStyle::hsPlates, true, true, true, {THeaderEdgeKind::ekOuterSunken, kAll | efFill | efAdjust}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HeaderButtonEdge(c.Style, c.Down, c.Hot, c.Right), c.Edge)
        << static_cast<int>(c.Style) << c.Down << c.Hot << c.Right;
}

}  // namespace
