// The painted tree on an image surface, without a display: the header band, each row's
// background at its own y-range under the header, the selection on the selected row only,
// the expand button in its row, and the text ink inside its cells.
#include "twiglatch/control/paintedtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace twiglatch;

constexpr int kWidth = 320, kHeight = 200, kRowHeight = 22, kRows = 4;
constexpr uint32_t kWhite = 0xffffff;

// A tree with the focus, so that the selection shows in its focused colour.
class TFocusedTree : public TTwigPaintedTree {
 protected:
  bool ControlFocused() const override { return true; }
};

struct TPaintedFixture {
  TFocusedTree tree;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  PTwigNode parent = nullptr, selected = nullptr, plain = nullptr;

  // Rows 0..3: row 0 has a child (collapsed), row 2 is selected. Two columns of 120 and 100.
  TPaintedFixture() {
    tree.SetFontDescription("DejaVu Sans 12px");
    tree.SetClientSize(kWidth, kHeight);
    tree.SetDefaultNodeHeight(kRowHeight);
    for (const char* caption : {"Name", "Size"}) {
      TTwigTreeColumn& column = tree.Header().Columns().Add();
      column.SetText(caption);
    }
    tree.Header().Columns()[0].SetWidth(120);
    tree.Header().Columns()[1].SetWidth(100);
    tree.Header().SetOptions(tree.Header().Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
    tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toFullRowSelect});
    tree.OnGetText = [](TBaseTwigTree*, PTwigNode node, TColumnIndex column, TTwigTextType, std::string& text) {
      text = column == 0 ? "Row " + std::to_string(node->Index) : "x";
    };
    tree.SetRootNodeCount(kRows);
    parent = tree.FirstNode();
    tree.AddChildNode(parent);
    selected = tree.NextSiblingNode(tree.NextSiblingNode(parent));
    plain = tree.NextSiblingNode(selected);
    tree.SetNodeSelected(selected, true);
  }
  ~TPaintedFixture() { cairo_surface_destroy(surface); }

  void Paint() {
    cairo_t* cr = cairo_create(surface);
    TTwigPaintTheme theme;
    theme.Background = kWhite;
    theme.Foreground = 0x000000;
    tree.PaintTree(cr, kWidth, kHeight, theme);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
  }
  uint32_t Pixel(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    uint32_t value;
    std::memcpy(&value, data + y * stride + x * 4, 4);
    return value & 0xffffff;
  }
  // Pixels in [left, right) x [top, bottom) darker than mid-grey: text and glyph ink.
  std::vector<std::pair<int, int>> Ink(int left, int top, int right, int bottom) const {
    std::vector<std::pair<int, int>> ink;
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) {
        const uint32_t p = Pixel(x, y);
        if (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) < 3 * 128) ink.emplace_back(x, y);
      }
    return ink;
  }
  int RowTop(int row) const { return tree.HeaderHeight() + row * kRowHeight; }
};

TEST(TwigPaintedTree, RowsSitUnderTheHeaderAndOnlyTheSelectedOneShowsTheSelection) {
  TPaintedFixture f;
  f.Paint();
  const int header = f.tree.HeaderHeight();
  ASSERT_GT(header, 10);
  const uint32_t face = f.tree.Rgb(f.tree.Header().Background());
  const uint32_t selection = f.tree.Rgb(f.tree.Colors().Color(TTwigColorSlot::FocusedSelectionColor));
  ASSERT_NE(face, kWhite);
  ASSERT_NE(selection, kWhite);
  ASSERT_NE(selection, face);
  EXPECT_EQ(f.tree.RowsPainted(), kRows);
  // Right of the columns, down the whole client: the header's face (inside its edges), the
  // rows' background, the selection colour exactly on the selected row's pixels, then the
  // background below the last row.
  const int x = kWidth - 10;
  const int selectedTop = f.RowTop(2);
  for (int y = 0; y < kHeight; ++y) {
    uint32_t expected = kWhite;
    if (y < header)
      expected = y >= 2 && y < header - 2 ? face : f.Pixel(x, y);  // the edge lines may differ
    else if (y >= selectedTop && y < selectedTop + kRowHeight)
      expected = selection;
    EXPECT_EQ(f.Pixel(x, y), expected) << "y " << y;
  }
  // Across the selected row the selection fills every cell; the row above keeps the background.
  for (int column = 0; column < kWidth; column += 7) {
    EXPECT_EQ(f.Pixel(column, selectedTop + 1), selection) << "x " << column;
    EXPECT_EQ(f.Pixel(column, selectedTop - 2), kWhite) << "x " << column;
  }
  // Every caption is drawn in its own header cell.
  EXPECT_FALSE(f.Ink(2, 0, 120, header).empty());
  EXPECT_FALSE(f.Ink(122, 0, 220, header).empty());
  EXPECT_TRUE(f.Ink(222, 0, kWidth, header).empty());
}

TEST(TwigPaintedTree, TextInkAndTheButtonStayInTheirCells) {
  TPaintedFixture f;
  f.Paint();
  // The plain row (3): its main text starts after the indentation and the margins, stays in
  // the first column and in the row; the second column's text in the second column.
  const int top = f.RowTop(3);
  const auto row = f.Ink(0, top, kWidth, top + kRowHeight);
  ASSERT_FALSE(row.empty());
  const int textLeft = f.tree.Margin() + f.tree.Indent() + f.tree.TextMargin();
  int inFirst = 0, inSecond = 0;
  for (const auto& [x, y] : row) {
    EXPECT_TRUE((x >= textLeft && x < 120) || (x >= 120 + f.tree.Margin() && x < 220)) << x << "," << y;
    (x < 120 ? inFirst : inSecond) += 1;
  }
  EXPECT_GT(inFirst, 10);
  EXPECT_GT(inSecond, 2);
  // Nothing is inked in the row's top and bottom three pixels: the text is centred in it.
  for (const auto& [x, y] : row) EXPECT_TRUE(y >= top + 3 && y < top + kRowHeight - 3) << x << "," << y;
  // The collapsed parent's button sits in row 0 at its place; the childless rows have none.
  int32_t vAlign = 0, buttonY = 0;
  f.tree.ComputeNodeAlignment(f.parent, vAlign, buttonY);
  TLineImage lines;
  f.tree.ComputeLineImage(f.parent, lines);
  const int bx = f.tree.ButtonX(lines.size()), size = f.tree.ButtonSize();
  EXPECT_GT(f.Ink(bx, f.RowTop(0) + buttonY, bx + size, f.RowTop(0) + buttonY + size).size(), 4u);
  EXPECT_TRUE(f.Ink(bx, f.RowTop(1), bx + size, f.RowTop(1) + kRowHeight).empty());
  EXPECT_TRUE(f.Ink(bx, f.RowTop(3), bx + size, f.RowTop(3) + kRowHeight).empty());
}

TEST(TwigPaintedTree, ScrolledRowsMoveWithTheOffset) {
  TPaintedFixture f;
  // Scrolled down by one row: row 1 paints at the top under the header, the selection (row
  // 2) one row higher than unscrolled.
  f.tree.SetClientSize(kWidth, f.tree.HeaderHeight() + kRowHeight * 2);
  f.tree.SetOffsetY(-kRowHeight);
  ASSERT_EQ(f.tree.OffsetYValue(), -kRowHeight);
  f.Paint();
  const int x = kWidth - 10, selectedTop = f.RowTop(1);
  for (int y = f.tree.HeaderHeight(); y < kHeight; ++y)
    EXPECT_EQ(f.Pixel(x, y) == f.tree.Rgb(f.tree.Colors().Color(TTwigColorSlot::FocusedSelectionColor)),
              y >= selectedTop && y < selectedTop + kRowHeight)
        << "y " << y;
}

}  // namespace
