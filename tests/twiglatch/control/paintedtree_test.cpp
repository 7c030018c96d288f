// The painted tree on an image surface, without a display: the header band, each row's
// background at its own y-range under the header, the selection on the selected row only,
// the expand button in its row, and the text ink inside its cells.
#include "twiglatch/control/paintedtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace twiglatch;

constexpr int kWidth = 320, kHeight = 200, kRowHeight = 22, kRows = 4;
constexpr uint32_t kWhite = 0xffffff;

// A tree with the focus, so that the selection shows in its focused colour (unless a test
// takes the focus away).
class TFocusedTree : public TTwigPaintedTree {
 public:
  bool Focused = true;

 protected:
  bool ControlFocused() const override { return Focused; }
};

// A painted bitmap on a white theme and what the tests read of it.
struct TBitmap {
  int Width, Height;
  cairo_surface_t* Surface;
  TBitmap(int width, int height)
      : Width(width), Height(height), Surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {}
  ~TBitmap() { cairo_surface_destroy(Surface); }
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;
  void Paint(TTwigPaintedTree& tree) {
    cairo_t* cr = cairo_create(Surface);
    TTwigPaintTheme theme;
    theme.Background = kWhite;
    theme.Foreground = 0x000000;
    tree.PaintTree(cr, Width, Height, theme);
    cairo_destroy(cr);
    cairo_surface_flush(Surface);
  }
  uint32_t Pixel(int x, int y) const {
    uint32_t value;
    std::memcpy(&value, cairo_image_surface_get_data(Surface) + y * cairo_image_surface_get_stride(Surface) + x * 4, 4);
    return value & 0xffffff;
  }
  // The smallest rectangle holding every pixel in r that the test accepts; empty when none.
  template <typename Accept>
  TTwigRect Bounds(const TTwigRect& r, Accept accept) const {
    TTwigRect b{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int y = std::max(r.Top, 0); y < std::min(r.Bottom, Height); ++y)
      for (int x = std::max(r.Left, 0); x < std::min(r.Right, Width); ++x)
        if (accept(Pixel(x, y))) b = {std::min(b.Left, x), std::min(b.Top, y), std::max(b.Right, x + 1),
                                      std::max(b.Bottom, y + 1)};
    return b.Left == INT32_MAX ? TTwigRect{} : b;
  }
};

struct TPaintedFixture {
  TFocusedTree tree;
  TBitmap bitmap{kWidth, kHeight};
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
  void Paint() { bitmap.Paint(tree); }
  uint32_t Pixel(int x, int y) const { return bitmap.Pixel(x, y); }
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

// ---- Cell text: multi-line nodes, the font OnPaintText gives, hot tracking ---------------

// A focused painted tree whose text events the test sets; it records every text drawn.
class TTextEventTree : public TTwigPaintedTree {
 public:
  std::function<void(TTwigTextCanvas&, PTwigNode, TColumnIndex, TTwigTextType)> PaintText;
  std::vector<std::string> Drawn;

 protected:
  bool ControlFocused() const override { return true; }
  void FirePaintText(TTwigTextCanvas& canvas, PTwigNode node, TColumnIndex column, TTwigTextType type) override {
    if (PaintText) PaintText(canvas, node, column, type);
  }
  void FireDrawText(cairo_t*, PTwigNode, TColumnIndex, const std::string& text, const TTwigRect&, bool&) override {
    Drawn.push_back(text);
  }
};


bool NotWhite(uint32_t p) { return p != kWhite; }
// Text ink: clearly darker than the white background.
bool Dark(uint32_t p) { return ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) < 3 * 160; }

TEST(TwigPaintedTree, MultiLineNodesWrapInTheirCellAndEndInAnEllipsis) {
  TTextEventTree tree;
  tree.SetFontDescription("DejaVu Sans 12px");
  tree.SetClientSize(300, 400);
  tree.SetIndent(18);
  tree.SetMargin(4);
  tree.SetTextMargin(4);
  tree.Header().Columns().Add().SetWidth(160);
  tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toVariableNodeHeight});
  const std::string text = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda";
  // a: multi-line, as high as its text; b: the same text on one line; c: multi-line, two and
  // a half lines high; d: two words, multi-line, five lines high.
  PTwigNode a = nullptr, b = nullptr, c = nullptr, d = nullptr;
  tree.OnGetText = [&](TBaseTwigTree*, PTwigNode node, TColumnIndex, TTwigTextType type, std::string& cell) {
    cell = type != TTwigTextType::ttNormal ? "" : node == d ? "two words" : text;
  };
  const int32_t line = tree.TextHeight();
  ASSERT_GT(line, 8);
  tree.OnMeasureItem = [&](TBaseTwigTree*, TCanvas*, PTwigNode node, int32_t& height) {
    height = node == a ? tree.MultilineHeight(node, 0) : node == b ? 22 : node == c ? 2 * line + line * 6 / 10 : 5 * line;
  };
  a = tree.AddChildNode(nullptr);
  b = tree.AddChildNode(nullptr);
  c = tree.AddChildNode(nullptr);
  d = tree.AddChildNode(nullptr);
  for (PTwigNode n : {a, c, d}) n->States.Include(TTwigNodeState::vsMultiline);
  // Added nodes were measured before they were multi-line.
  for (PTwigNode n : {a, b, c, d}) n->States.Exclude(TTwigNodeState::vsHeightMeasured);
  TBitmap bitmap(300, 400);
  bitmap.Paint(tree);
  const int32_t textLeft = 4 + 18 + 4, textRight = 160 - 4;
  auto row = [&](PTwigNode node) { return tree.NodeDisplayRect(node, NoColumn, false); };
  auto ink = [&](PTwigNode node) { return bitmap.Bounds(row(node), Dark); };
  // a: several lines, all inside the cell between its text margins.
  ASSERT_GE(row(a).Height(), 3 * line);
  const TTwigRect inkA = ink(a);
  EXPECT_GT(inkA.Height(), 2 * line) << "the text is wrapped";
  EXPECT_GE(inkA.Left, textLeft - 1);
  EXPECT_LE(inkA.Right, textRight + 1);
  // b: one line, cut at the cell.
  EXPECT_LT(ink(b).Height(), line + 2);
  // c: the two lines that fit, and nothing of the third, whose top would show in the row's
  // last half line: the second line ends in "..." instead.
  const TTwigRect inkC = ink(c);
  EXPECT_GT(inkC.Height(), line);
  EXPECT_LE(inkC.Bottom, row(c).Top + 2 * line + 1);
  // d: one line, centred in the five-line row.
  const TTwigRect inkD = ink(d);
  EXPECT_LT(inkD.Height(), line + 2);
  EXPECT_GE(inkD.Top, row(d).Top + 2 * line - 2);
  EXPECT_LE(inkD.Bottom, row(d).Bottom - 2 * line + 2);
}

TEST(TwigPaintedTree, AFontChangedByOnPaintTextIsMeasuredAgainBeforeTheTextIsCut) {
  TTextEventTree tree;
  tree.SetFontDescription("DejaVu Sans 12px");
  tree.SetClientSize(320, 100);
  tree.SetIndent(18);
  tree.SetMargin(4);
  tree.SetTextMargin(4);
  const std::string text = "Wide words here";
  tree.OnGetText = [&](TBaseTwigTree*, PTwigNode, TColumnIndex, TTwigTextType type, std::string& cell) {
    cell = type == TTwigTextType::ttNormal ? text : "";
  };
  bool bold = false;
  tree.PaintText = [&](TTwigTextCanvas& canvas, PTwigNode, TColumnIndex, TTwigTextType) {
    if (bold) canvas.Font.SetStyle({TTwigFontStyle::fsBold});
  };
  PTwigNode node = tree.AddChildNode(nullptr);
  const int32_t regular = tree.CellTextWidth(node, 0, text);
  bold = true;
  const int32_t wide = tree.CellTextWidth(node, 0, text);
  bold = false;
  ASSERT_GT(wide, regular + 4) << "measuring asks OnPaintText for the font";
  // A column the regular text fits exactly.
  tree.Header().Columns().Add().SetWidth(4 + 18 + regular);
  TBitmap bitmap(320, 100);
  bitmap.Paint(tree);
  ASSERT_EQ(tree.CachedTextWidth(node), regular);
  EXPECT_EQ(tree.Drawn, std::vector<std::string>{text});
  // Now the handler makes it bold while the cached width still says it fits: the paint
  // measures it again and cuts it.
  bold = true;
  tree.Drawn.clear();
  bitmap.Paint(tree);
  ASSERT_EQ(tree.Drawn.size(), 1u);
  EXPECT_NE(tree.Drawn[0], text);
  EXPECT_EQ(tree.Drawn[0].substr(tree.Drawn[0].size() - 3), "...");
  // A colour alone changes nothing of the size: the text is drawn whole.
  bold = false;
  tree.PaintText = [](TTwigTextCanvas& canvas, PTwigNode, TColumnIndex, TTwigTextType) { canvas.Font.Color = 0x0000ff; };
  tree.Drawn.clear();
  bitmap.Paint(tree);
  EXPECT_EQ(tree.Drawn, std::vector<std::string>{text});
}

// A single-line text holding a line feed is drawn as one paragraph: it is measured so, and
// cut with "..." where it does not fit, not clipped mid-word. The measuring events get the
// canvas measured with.
TEST(TwigPaintedTree, ASingleLineTextWithALineFeedIsMeasuredAsDrawnAndCut) {
  TTextEventTree tree;
  tree.SetFontDescription("DejaVu Sans 12px");
  tree.SetClientSize(320, 100);
  tree.SetIndent(18);
  tree.SetMargin(4);
  tree.SetTextMargin(4);
  const std::string text = "Alpha\nBravo Charlie";
  tree.OnGetText = [&](TBaseTwigTree*, PTwigNode, TColumnIndex, TTwigTextType type, std::string& cell) {
    cell = type == TTwigTextType::ttNormal ? text : "";
  };
  std::vector<TCanvas*> canvases;
  tree.OnMeasureTextWidth = [&](TBaseTwigTree*, TCanvas* canvas, PTwigNode, TColumnIndex, const std::string&,
                                int32_t&) { canvases.push_back(canvas); };
  tree.OnShortenString = [&](TBaseTwigTree*, TCanvas* canvas, PTwigNode, TColumnIndex, const std::string&, int32_t,
                             std::string&, bool&) { canvases.push_back(canvas); };
  PTwigNode node = tree.AddChildNode(nullptr);
  const int32_t widestLine = tree.CellTextWidth(node, 0, "Bravo Charlie");
  const int32_t measured = tree.CellTextWidth(node, 0, text);
  EXPECT_GT(measured, widestLine + tree.CellTextWidth(node, 0, "Alpha") - 2 * tree.TextMargin());
  // A column the widest line fits but the whole paragraph does not.
  tree.Header().Columns().Add().SetWidth(4 + 18 + widestLine + 10);
  TBitmap bitmap(320, 100);
  canvases.clear();
  bitmap.Paint(tree);
  ASSERT_EQ(tree.Drawn.size(), 1u);
  EXPECT_EQ(tree.Drawn[0].substr(tree.Drawn[0].size() - 3), "...") << tree.Drawn[0];
  EXPECT_EQ(tree.Drawn[0].compare(0, 5, "Alpha"), 0) << tree.Drawn[0];
  ASSERT_FALSE(canvases.empty());
  for (TCanvas* canvas : canvases) {
    ASSERT_NE(canvas, nullptr);
    EXPECT_NE(static_cast<TTwigTextCanvas*>(canvas)->Handle, nullptr);
  }
}

// The canvas the measuring events get names the font measured in: the tree font, or for a
// text what a paint-text handler made of it; never an empty name or a zero size.
TEST(TwigPaintedTree, TheMeasuringCanvasCarriesTheTreeFont) {
  const struct {
    const char* Font;
    int32_t HandlerSize;  // 0: the handler leaves the font alone
    std::string Name;
    int32_t TextSize, RowSize;  // for the texts' events, for OnMeasureItem
    bool Bold;
  } cases[] = {
      {"DejaVu Sans 12px", 0, "DejaVu Sans", 12, 12, false},
      {"DejaVu Sans 9", 0, "DejaVu Sans", 12, 12, false},  // 9 pt at 96 dpi
      {"DejaVu Serif Bold 14px", 0, "DejaVu Serif", 14, 14, true},
      {"DejaVu Sans 12px", 20, "DejaVu Sans", 20, 12, false},
  };
  for (const auto& c : cases) {
    TTextEventTree tree;
    tree.SetFontDescription(c.Font);
    tree.SetClientSize(300, 100);
    if (c.HandlerSize > 0)
      tree.PaintText = [&](TTwigTextCanvas& canvas, PTwigNode, TColumnIndex, TTwigTextType) {
        canvas.Font.SetSize(c.HandlerSize);
      };
    tree.OnGetText = [](TBaseTwigTree*, PTwigNode, TColumnIndex, TTwigTextType type, std::string& cell) {
      cell = type == TTwigTextType::ttNormal ? "A text far too long for its narrow column" : "";
    };
    std::vector<std::pair<std::string, TTwigCanvasFont>> seen;
    const auto keep = [&](const char* event, TCanvas* canvas) {
      ASSERT_NE(canvas, nullptr) << event;
      seen.emplace_back(event, static_cast<TTwigTextCanvas*>(canvas)->Font);
    };
    tree.OnMeasureTextWidth = [&](TBaseTwigTree*, TCanvas* canvas, PTwigNode, TColumnIndex, const std::string&,
                                  int32_t&) { keep("width", canvas); };
    tree.OnMeasureTextHeight = [&](TBaseTwigTree*, TCanvas* canvas, PTwigNode, TColumnIndex, const std::string&,
                                   int32_t&) { keep("height", canvas); };
    tree.OnShortenString = [&](TBaseTwigTree*, TCanvas* canvas, PTwigNode, TColumnIndex, const std::string&, int32_t,
                               std::string&, bool&) { keep("shorten", canvas); };
    tree.OnMeasureItem = [&](TBaseTwigTree*, TCanvas* canvas, PTwigNode, int32_t&) { keep("item", canvas); };
    tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toVariableNodeHeight});
    tree.Header().Columns().Add().SetWidth(60);
    tree.AddChildNode(nullptr);
    TBitmap bitmap(300, 100);
    bitmap.Paint(tree);
    tree.CellTextWidth(tree.FirstNode(), 0, "Measured alone");
    for (const char* event : {"width", "height", "shorten", "item"})
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.first == event; }))
          << c.Font << ": no " << event;
    for (const auto& [event, font] : seen) {
      EXPECT_EQ(font.Name(), c.Name) << c.Font << ", " << event;
      EXPECT_EQ(font.Size(), event == "item" ? c.RowSize : c.TextSize) << c.Font << ", " << event;
      EXPECT_EQ(font.Style().Contains(TTwigFontStyle::fsBold), c.Bold) << c.Font << ", " << event;
    }
  }
}

TEST(TwigPaintedTree, TheHotNodesTextIsUnderlinedInTheHotColour) {
  TTextEventTree tree;
  tree.SetFontDescription("DejaVu Sans 14px");
  tree.SetClientSize(200, 60);
  tree.SetDefaultNodeHeight(24);
  tree.SetPaintOptions(tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toHotTrack});
  // Upright strokes only, so no pixel row of the text itself is inked from end to end.
  tree.OnGetText = [](TBaseTwigTree*, PTwigNode, TColumnIndex, TTwigTextType, std::string& cell) { cell = "ill ill ill"; };
  PTwigNode node = tree.AddChildNode(nullptr);
  tree.Colors().SetColor(TTwigColorSlot::HotColor, static_cast<TColor>(0x0000c0));  // red, stored blue-green-red
  // Pixel rows of the text inked over at least nine tenths of its width.
  auto fullRows = [&](TBitmap& bitmap, const TTwigRect& text) {
    std::vector<int> rows;
    for (int y = 0; y < 24; ++y) {
      int inked = 0;
      for (int x = text.Left; x < text.Right; ++x) inked += NotWhite(bitmap.Pixel(x, y)) ? 1 : 0;
      if (inked * 10 >= text.Width() * 9) rows.push_back(y);
    }
    return rows;
  };
  TBitmap plain(200, 60), hot(200, 60);
  plain.Paint(tree);
  const TTwigRect text = plain.Bounds({0, 0, 200, 24}, NotWhite);
  ASSERT_GT(text.Width(), 20);
  EXPECT_TRUE(fullRows(plain, text).empty());
  tree.HotNode = node;
  hot.Paint(tree);
  const std::vector<int> underline = fullRows(hot, text);
  ASSERT_FALSE(underline.empty());
  EXPECT_GE(underline.front(), text.Bottom - 3) << "under the text";
  // The line is drawn in the hot colour (smoothed where it falls between pixel rows).
  ASSERT_EQ(tree.Rgb(tree.Colors().Color(TTwigColorSlot::HotColor)), 0xc00000u);
  auto reddish = [](uint32_t p) {
    const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    return r - g > 60 && r - b > 60;
  };
  int hotPixels = 0;
  for (int x = text.Left; x < text.Right; ++x) hotPixels += reddish(hot.Pixel(x, underline.front())) ? 1 : 0;
  EXPECT_GT(hotPixels * 10, text.Width() * 9);
}

// ---- The hint over a cut text: the cell's font ------------------------------------------

// A text tree whose hint popup the test paints itself.
class THintPaintTree : public TTextEventTree {
 public:
  using TTwigPaintedTree::PaintHint;
};

// One 60-px column cutting a long text, rows 24 high; the handler's font goes to every text.
struct THintFixture {
  THintPaintTree tree;
  PTwigNode node = nullptr;
  const std::string text = "Wide words here and more";
  std::function<void(TTwigCanvasFont&)> font;
  struct TCall {
    PTwigNode Node;
    TColumnIndex Column;
    TTwigTextType Type;
  };
  std::vector<TCall> calls;
  static constexpr int32_t kRow = 24;
  THintFixture() {
    tree.SetFontDescription("DejaVu Sans 12px");
    tree.SetClientSize(300, 100);
    tree.SetDefaultNodeHeight(kRow);
    tree.SetIndent(18);
    tree.SetMargin(4);
    tree.SetTextMargin(4);
    tree.Header().Columns().Add().SetWidth(60);
    tree.OnGetText = [this](TBaseTwigTree*, PTwigNode, TColumnIndex, TTwigTextType type, std::string& cell) {
      cell = type == TTwigTextType::ttNormal ? text : "";
    };
    tree.PaintText = [this](TTwigTextCanvas& canvas, PTwigNode n, TColumnIndex column, TTwigTextType type) {
      calls.push_back({n, column, type});
      if (font) font(canvas.Font);
    };
    tree.AddChildNode(nullptr);
    node = tree.AddChildNode(nullptr);
    TBitmap bitmap(300, 100);
    bitmap.Paint(tree);  // the hint takes the theme's colours of the last paint
  }
  // The line height of the tree's font changed as the handler changes it.
  int32_t LineHeight(const std::string& description) {
    TTwigPaintedTree other;
    other.SetFontDescription(description);
    return other.TextHeight();
  }
};

TEST(TwigPaintedTree, TextInfoGivesTheCellsFontAndTheTextsRectangleCentredOnTheRow) {
  THintFixture f;
  const TTwigRect display = f.tree.NodeDisplayRect(f.node, 0, true, true);
  ASSERT_EQ(display.Height(), THintFixture::kRow);
  ASSERT_GT(display.Right, 60) << "the text is cut by its column";
  const int32_t plainLine = f.tree.TextHeight(), bigLine = f.LineHeight("DejaVu Sans Bold 36px");
  ASSERT_LT(plainLine, THintFixture::kRow);
  ASSERT_GT(bigLine, THintFixture::kRow + 10);
  const struct {
    const char* Name;
    std::function<void(TTwigCanvasFont&)> Handler;
    bool GridLines;
    bool TakesFont;
    int32_t Line;
  } cases[] = {
      {"no change", nullptr, false, false, plainLine},
      {"colour only", [](TTwigCanvasFont& font) { font.Color = 0xff0000; }, false, false, plainLine},
      {"larger and bold",
       [](TTwigCanvasFont& font) {
         font.SetSize(36);
         font.SetStyle({TTwigFontStyle::fsBold});
         font.Color = 0xff0000;
       },
       false, true, bigLine},
      {"grid lines", nullptr, true, false, plainLine},
  };
  for (const auto& c : cases) {
    f.font = c.Handler;
    f.calls.clear();
    TTwigPaintOptions options = f.tree.PaintOptions() - TTwigPaintOptions{TTwigPaintOption::toShowHorzGridLines};
    if (c.GridLines) options.Include(TTwigPaintOption::toShowHorzGridLines);
    f.tree.SetPaintOptions(options);
    TTwigCanvasFont font;
    font.Color = 0x123456;
    TTwigRect r;
    std::string text;
    f.tree.TextInfo(f.node, 0, font, r, text);
    ASSERT_EQ(f.calls.size(), 1u) << c.Name;
    EXPECT_EQ(f.calls[0].Node, f.node);
    EXPECT_EQ(f.calls[0].Column, 0);
    EXPECT_EQ(f.calls[0].Type, TTwigTextType::ttNormal);
    EXPECT_EQ(text, f.text) << c.Name;
    // The font takes the handler's only when its face, size or style changed.
    EXPECT_EQ(font.Size(), c.TakesFont ? 36 : 0) << c.Name;
    EXPECT_EQ(font.Style().Contains(TTwigFontStyle::fsBold), c.TakesFont) << c.Name;
    EXPECT_EQ(font.Color, c.TakesFont ? 0xff0000u : 0x123456u) << c.Name;
    // The whole text's width; one line of the font high, centred on the row (less its grid
    // line).
    const int32_t bottom = display.Bottom - (c.GridLines ? 1 : 0);
    const int32_t grow = (c.Line - (bottom - display.Top)) / 2;
    EXPECT_EQ(r, (TTwigRect{display.Left, display.Top - grow, display.Right, bottom + grow})) << c.Name;
  }
  // A multi-line node's rectangle is cut at its cell.
  f.font = nullptr;
  f.node->States.Include(TTwigNodeState::vsMultiline);
  TTwigCanvasFont font;
  TTwigRect r;
  std::string text;
  f.tree.TextInfo(f.node, 0, font, r, text);
  const TTwigRect clipped = f.tree.NodeDisplayRect(f.node, 0, true, false);
  EXPECT_EQ(r.Left, clipped.Left);
  EXPECT_EQ(r.Right, clipped.Right);
  EXPECT_LE(r.Right, 60);
}

TEST(TwigPaintedTree, ACutTextsHintShowsInTheCellsFontAndTheHintsOwnColour) {
  THintFixture f;
  const TTwigRect display = f.tree.NodeDisplayRect(f.node, 0, true, true);
  struct THint {
    TTwigHintRequest Request;
    TTwigRect Bounds;
    TTwigRect Ink;
    int Reddish = 0;
  };
  auto show = [&](TTwigHintMode mode) {
    THint hint;
    f.tree.HintMode = mode;
    f.tree.ClearLastHintRect();
    EXPECT_EQ(f.tree.HintShow(display.Left + 5, display.Top + 5, hint.Request), TTwigHintResult::hrShow);
    f.calls.clear();
    hint.Bounds = f.tree.HintBounds(hint.Request);
    TBitmap bitmap(hint.Bounds.Width(), hint.Bounds.Height());
    cairo_t* cr = cairo_create(bitmap.Surface);
    f.tree.PaintHint(cr, bitmap.Width, bitmap.Height, hint.Request);
    cairo_destroy(cr);
    cairo_surface_flush(bitmap.Surface);
    // The text's ink, inside the popup's one-pixel border.
    const TTwigRect inside{2, 2, bitmap.Width - 2, bitmap.Height - 2};
    hint.Ink = bitmap.Bounds(inside, Dark);
    hint.Reddish = 0;
    for (int y = inside.Top; y < inside.Bottom; ++y)
      for (int x = inside.Left; x < inside.Right; ++x) {
        const uint32_t p = bitmap.Pixel(x, y);
        hint.Reddish += ((p >> 16) & 0xff) - (p & 0xff) > 60 ? 1 : 0;
      }
    return hint;
  };
  const THint plain = show(TTwigHintMode::hmTooltip);
  EXPECT_EQ(plain.Request.Node, f.node);
  EXPECT_EQ(plain.Request.Text, f.text);
  EXPECT_EQ(plain.Bounds.Left, display.Left);
  // Bold and red: the tooltip's text is bold, measured bold, and drawn in the hint's colour.
  f.font = [](TTwigCanvasFont& font) {
    font.SetStyle({TTwigFontStyle::fsBold});
    font.Color = 0xff0000;
  };
  const THint bold = show(TTwigHintMode::hmTooltip);
  ASSERT_FALSE(f.calls.empty()) << "the hint asks OnPaintText";
  for (const auto& call : f.calls) {
    EXPECT_EQ(call.Node, f.node);
    EXPECT_EQ(call.Column, 0);
    EXPECT_EQ(call.Type, TTwigTextType::ttNormal);
  }
  EXPECT_GT(bold.Bounds.Width(), plain.Bounds.Width() + 4);
  EXPECT_GT(bold.Ink.Width(), plain.Ink.Width() + 4);
  EXPECT_LE(bold.Ink.Right, bold.Bounds.Width() - 1) << "the popup holds the whole bold text";
  EXPECT_EQ(bold.Reddish, 0);
  // A larger font: the popup is as high as its line and centred on the row.
  f.font = [](TTwigCanvasFont& font) { font.SetSize(36); };
  const THint big = show(TTwigHintMode::hmTooltip);
  const int32_t bigLine = f.LineHeight("DejaVu Sans 36px");
  EXPECT_GE(big.Bounds.Height(), bigLine);
  EXPECT_LE(std::abs(big.Bounds.Top + big.Bounds.Bottom - (display.Top + display.Bottom)), 1);
  EXPECT_GT(big.Ink.Height(), plain.Ink.Height() * 2);
  // A node hint (not a tooltip) keeps the tree's font.
  f.tree.Hint = f.text;
  const THint nodeHint = show(TTwigHintMode::hmHint);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(nodeHint.Ink.Height(), plain.Ink.Height());
}

TEST(TwigPaintedTree, AMultiLineNodesHintWrapsInTheCellsFontWithinItsTextRectangle) {
  THintFixture f;
  f.tree.Header().Columns()[0].SetWidth(160);
  f.node->States.Include(TTwigNodeState::vsMultiline);
  f.font = [](TTwigCanvasFont& font) { font.SetSize(20); };
  const TTwigRect text = f.tree.NodeDisplayRect(f.node, 0, true);
  TTwigHintRequest request;
  ASSERT_EQ(f.tree.HintShow(text.Left + 5, text.Top + 5, request), TTwigHintResult::hrShow);
  ASSERT_EQ(request.LineBreakStyle, TTwigTooltipLineBreakStyle::hlbForceMultiLine);
  ASSERT_EQ(request.MaxWidth, text.Width());
  const TTwigRect bounds = f.tree.HintBounds(request);
  // As wide as the node's text rectangle; its lines in the 20-px font, centred on the row.
  EXPECT_EQ(bounds.Left, text.Left);
  EXPECT_EQ(bounds.Width(), text.Width());
  EXPECT_GE(bounds.Height(), 2 * f.LineHeight("DejaVu Sans 20px"));
  EXPECT_LE(std::abs(bounds.Top + bounds.Bottom - (text.Top + text.Bottom)), 1);
}

// ---- Right-to-left rows ---------------------------------------------------------------------

// Row 0: a collapsed parent with a check box, a state image (blue), a normal image (red) and
// a text; row 1: a check box alone. Indent 18, margin 4, text margin 4, no tree lines.
struct TMirrorFixture {
  TTextEventTree tree;
  PTwigNode full = nullptr, checkOnly = nullptr;
  int32_t cellLeft = 0, cellRight = kWidth;
  static constexpr int kRow = 24;

  static std::vector<TSurfacePtr> Solid(uint32_t rgb) {
    std::vector<TSurfacePtr> list;
    list.emplace_back(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16));
    cairo_t* cr = cairo_create(list.back().get());
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    return list;
  }

  // withColumn: one column [0, 200) reading right to left; else the tree reads right to left.
  TMirrorFixture(bool rightToLeft, bool withColumn) {
    tree.SetFontDescription("DejaVu Sans 12px");
    tree.SetClientSize(kWidth, kHeight);
    tree.SetDefaultNodeHeight(kRow);
    tree.SetIndent(18);
    tree.SetMargin(4);
    tree.SetTextMargin(4);
    tree.SetPaintOptions(tree.PaintOptions() - TTwigPaintOptions{TTwigPaintOption::toShowTreeLines} +
                         TTwigPaintOptions{TTwigPaintOption::toShowButtons, TTwigPaintOption::toShowRoot});
    tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport});
    tree.SetImageList(Solid(0xff0000), 16, 16);
    tree.SetStateImageList(Solid(0x0000ff), 16, 16);
    if (withColumn) {
      TTwigTreeColumn& column = tree.Header().Columns().Add();
      column.SetWidth(200);
      if (rightToLeft) column.SetBiDiMode(TBiDiMode::bdRightToLeft);
      cellRight = 200;
    } else if (rightToLeft) {
      tree.BiDiMode = TBiDiMode::bdRightToLeft;
    }
    full = tree.AddChildNode(nullptr);
    checkOnly = tree.AddChildNode(nullptr);
    tree.AddChildNode(full);
    tree.SetCheckType(full, TCheckType::ctCheckBox);
    tree.SetCheckType(checkOnly, TCheckType::ctCheckBox);
    tree.OnGetText = [this](TBaseTwigTree*, PTwigNode node, TColumnIndex, TTwigTextType type, std::string& cell) {
      cell = type == TTwigTextType::ttNormal && node == full ? "Text" : "";
    };
    tree.OnGetImageIndex = [this](TTwigTree*, PTwigNode node, TTwigImageKind kind, TColumnIndex, bool&, int32_t& index) {
      if (node == full && kind != TTwigImageKind::ikOverlay) index = 0;
    };
  }
  // A rectangle of the cell mirrored about the cell's middle.
  TTwigRect Mirror(const TTwigRect& r) const {
    return {cellLeft + cellRight - r.Right, r.Top, cellLeft + cellRight - r.Left, r.Bottom};
  }
};

TEST(TwigPaintedTree, RightToLeftRowsPaintTheCellLayersMirrored) {
  for (const bool withColumn : {false, true}) {
    SCOPED_TRACE(withColumn ? "a right-to-left column" : "a right-to-left tree");
    TMirrorFixture ltr(false, withColumn), rtl(true, withColumn);
    TBitmap left(kWidth, kHeight), right(kWidth, kHeight);
    left.Paint(ltr.tree);
    right.Paint(rtl.tree);
    const int32_t L = rtl.cellLeft, R = rtl.cellRight, row = TMirrorFixture::kRow;
    const int32_t check = rtl.tree.CheckBoxWidth();
    const TTwigRect firstRow{0, 0, kWidth, row};
    auto red = [](uint32_t p) { return p == 0xff0000; };
    auto blue = [](uint32_t p) { return p == 0x0000ff; };
    // The images: right to left the state image right of the normal one, each the exact
    // mirror of its left-to-right place.
    const TTwigRect redL = left.Bounds(firstRow, red), blueL = left.Bounds(firstRow, blue);
    const TTwigRect redR = right.Bounds(firstRow, red), blueR = right.Bounds(firstRow, blue);
    ASSERT_EQ(blueL.Width(), 16);
    ASSERT_EQ(redL.Width(), 16);
    EXPECT_EQ(blueL.Left, L + 4 + 18 + check + 2);
    EXPECT_EQ(redL.Left, blueL.Right + 2);
    EXPECT_EQ(blueR, ltr.Mirror(blueL));
    EXPECT_EQ(redR, ltr.Mirror(redL));
    EXPECT_EQ(blueR.Right, R - 4 - 18 - check - 2);
    // The check box in its slot right of the state image, none in the left-to-right slot.
    const TTwigRect slotL{L + 4 + 18, 0, L + 4 + 18 + check, row};
    EXPECT_FALSE(left.Bounds(slotL, NotWhite) == TTwigRect{});
    EXPECT_FALSE(right.Bounds(ltr.Mirror(slotL), NotWhite) == TTwigRect{});
    EXPECT_EQ(right.Bounds(slotL, NotWhite), TTwigRect{});
    // The expand button at the right end of the indentation, none at the left end.
    const int32_t bx = rtl.tree.ButtonX(1), size = rtl.tree.ButtonSize();
    const TTwigRect buttonL{L + bx, 0, L + bx + size, row};
    EXPECT_GT(left.Bounds(buttonL, Dark).Width(), size / 2);
    EXPECT_GT(right.Bounds(ltr.Mirror(buttonL), Dark).Width(), size / 2);
    EXPECT_EQ(right.Bounds({L, 0, L + 4 + 18, row}, NotWhite), TTwigRect{});
    // The text left of the images, right-aligned 2 px and the text margin from them.
    const TTwigRect textL = left.Bounds({redL.Right, 0, R, row}, Dark);
    const TTwigRect textR = right.Bounds({L, 0, redR.Left, row}, Dark);
    ASSERT_GT(textR.Width(), 10);
    EXPECT_NEAR(textL.Left, redL.Right + 2 + 4, 2);
    EXPECT_NEAR(textR.Right, redR.Left - 2 - 4, 2);
    EXPECT_LT(textR.Left, redR.Left - 20);
  }
}

TEST(TwigPaintedTree, AClickOnTheCheckBoxPaintedRightToLeftTogglesIt) {
  for (const bool withColumn : {false, true}) {
    SCOPED_TRACE(withColumn ? "a right-to-left column" : "a right-to-left tree");
    TMirrorFixture f(true, withColumn);
    TBitmap before(kWidth, kHeight), after(kWidth, kHeight);
    before.Paint(f.tree);
    // The second row holds nothing but its check box.
    const int row = TMirrorFixture::kRow;
    const TTwigRect box = before.Bounds({0, row, kWidth, 2 * row}, NotWhite);
    ASSERT_GE(box.Width(), f.tree.CheckBoxWidth() / 2);
    EXPECT_GT(box.Left, (f.cellLeft + f.cellRight) / 2) << "on the right";
    const int32_t x = (box.Left + box.Right) / 2, y = (box.Top + box.Bottom) / 2;
    const THitInfo hit = f.tree.GetHitTestInfoAt(x, y);
    EXPECT_EQ(hit.Node, f.checkOnly);
    EXPECT_TRUE(hit.Positions.Contains(THitPosition::hiOnItemCheckbox));
    ASSERT_EQ(f.checkOnly->CheckState, TCheckState::csUncheckedNormal);
    f.tree.MouseDown(x, y, 1, {});
    f.tree.MouseUp(x, y, 1, {});
    EXPECT_EQ(f.checkOnly->CheckState, TCheckState::csCheckedNormal);
    // The box repaints checked where it was.
    after.Paint(f.tree);
    int changed = 0;
    for (int py = box.Top; py < box.Bottom; ++py)
      for (int px = box.Left; px < box.Right; ++px) changed += before.Pixel(px, py) != after.Pixel(px, py) ? 1 : 0;
    EXPECT_GT(changed, 4);
  }
}

}  // namespace

namespace {

// A tree whose right-to-left offset the test sets.
class TOffsetTree : public TTwigPaintedTree {
 public:
  int32_t Offset = 0;
  int32_t RightToLeftOffset() const override { return Offset; }
};

TEST(TwigPaintedTree, RightToLeftTheHeaderPaintsItsColumnsWhereItsHitTestsFindThem) {
  TOffsetTree plain, shifted;
  shifted.Offset = 60;
  for (TOffsetTree* tree : {&plain, &shifted}) {
    tree->SetFontDescription("DejaVu Sans 12px");
    tree->SetClientSize(kWidth, kHeight);
    tree->BiDiMode = TBiDiMode::bdRightToLeft;
    for (const char* caption : {"Name", "Size"}) tree->Header().Columns().Add().SetText(caption);
    tree->Header().Columns()[0].SetWidth(120);
    tree->Header().Columns()[1].SetWidth(100);
    tree->Header().SetOptions(tree->Header().Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
  }
  TBitmap before(kWidth, kHeight), after(kWidth, kHeight);
  before.Paint(plain);
  after.Paint(shifted);
  // The cells, captions and edges, moved right by the offset.
  const int32_t header = shifted.HeaderHeight();
  int moved = 0;
  for (int y = 0; y < header; ++y)
    for (int x = 0; x < 220; ++x) moved += after.Pixel(x + 60, y) == before.Pixel(x, y) ? 0 : 1;
  EXPECT_EQ(moved, 0);
  ASSERT_GT(before.Bounds({0, 0, 120, header}, Dark).Width(), 10);  // the first caption shows
  // There the clicks and splitters meet them: the second column from 180, its splitter at
  // that left edge.
  TTwigHeader& h = shifted.Header();
  int32_t left = 0, right = 0;
  EXPECT_EQ(h.Columns().GetColumnAndBounds(179, left, right, true), 0);
  EXPECT_EQ(h.Columns().GetColumnAndBounds(181, left, right, true), 1);
  EXPECT_EQ(left, 180);
  EXPECT_EQ(right, 280);
  EXPECT_EQ(h.DetermineSplitterIndex(176, 5), 1);
  EXPECT_EQ(h.DetermineSplitterIndex(182, 5), 1);
  EXPECT_EQ(h.DetermineSplitterIndex(56, 5), 0);
  EXPECT_EQ(h.DetermineSplitterIndex(120, 5), NoColumn);
}

}  // namespace

namespace {

// A right-to-left tree narrower than its client: its columns (without columns, its one cell
// spanning the client) end at the client's right edge, each caption above its cells, and a
// click on what the rows paint there finds it.
TEST(TwigPaintedTree, ARightToLeftTreeNarrowerThanItsClientSitsAtTheRightEdge) {
  struct TCase {
    const char* Name;
    std::vector<int32_t> Widths;
    bool FirstFixed;
  };
  const TCase cases[] = {{"no columns", {}, false},
                         {"one column", {200}, false},
                         {"a fixed column beside a scrolling one", {120, 100}, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMirrorFixture f(false, false);
    f.tree.BiDiMode = TBiDiMode::bdRightToLeft;
    int32_t total = 0;
    for (size_t i = 0; i < c.Widths.size(); ++i) {
      TTwigTreeColumn& column = f.tree.Header().Columns().Add();
      column.SetText(i == 0 ? "Name" : "Size");
      column.SetWidth(c.Widths[i]);
      if (i == 0 && c.FirstFixed) column.SetFixed(true);
      total += c.Widths[i];
    }
    if (!c.Widths.empty())
      f.tree.Header().SetOptions(f.tree.Header().Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
    // Where the content starts, and the right edge of the cell holding the tree.
    const int32_t start = c.Widths.empty() ? 0 : kWidth - total;
    const int32_t right = c.Widths.empty() ? kWidth : start + c.Widths[0];
    const int32_t header = f.tree.HeaderHeight(), row = TMirrorFixture::kRow, check = f.tree.CheckBoxWidth();
    TBitmap bitmap(kWidth, kHeight);
    bitmap.Paint(f.tree);

    // Nothing in the rows left of the content.
    EXPECT_EQ(bitmap.Bounds({0, header, start, header + 2 * row}, NotWhite), TTwigRect{});
    // The second row's check box right of the indentation's step at the cell's right edge.
    const TTwigRect box = bitmap.Bounds({0, header + row, kWidth, header + 2 * row}, NotWhite);
    ASSERT_GE(box.Width(), check / 2);
    EXPECT_GE(box.Left, right - 4 - 18 - check);
    EXPECT_LE(box.Right, right - 4 - 18);
    // The first row's expand button in that step, its text left of its images.
    const TTwigRect button = bitmap.Bounds({right - 4 - 18, header, right, header + row}, Dark);
    ASSERT_GE(button.Width(), f.tree.ButtonSize() / 2);
    EXPECT_EQ(button.Right, right - f.tree.ButtonX(1));
    const TTwigRect red = bitmap.Bounds({start, header, right, header + row}, [](uint32_t p) { return p == 0xff0000; });
    ASSERT_EQ(red.Width(), 16);
    const TTwigRect text = bitmap.Bounds({start, header, red.Left, header + row}, Dark);
    ASSERT_GT(text.Width(), 10);

    // The hit tests find each of them where it is painted.
    auto centre = [](const TTwigRect& r) { return TTwigPoint{(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2}; };
    const TColumnIndex main = c.Widths.empty() ? NoColumn : 0;
    THitInfo hit = f.tree.GetHitTestInfoAt(centre(button).X, centre(button).Y);
    EXPECT_EQ(hit.Node, f.full);
    EXPECT_EQ(hit.Column, main);
    EXPECT_TRUE(hit.Positions.Contains(THitPosition::hiOnItemButton));
    hit = f.tree.GetHitTestInfoAt(centre(text).X, centre(text).Y);
    EXPECT_EQ(hit.Node, f.full);
    EXPECT_TRUE(hit.Positions.Contains(THitPosition::hiOnItemLabel));
    hit = f.tree.GetHitTestInfoAt(centre(red).X, centre(red).Y);
    EXPECT_TRUE(hit.Positions.Contains(THitPosition::hiOnNormalIcon));
    const TTwigPoint click = centre(box);
    hit = f.tree.GetHitTestInfoAt(click.X, click.Y);
    EXPECT_EQ(hit.Node, f.checkOnly);
    EXPECT_TRUE(hit.Positions.Contains(THitPosition::hiOnItemCheckbox));
    f.tree.MouseDown(click.X, click.Y, 1, {});
    f.tree.MouseUp(click.X, click.Y, 1, {});
    EXPECT_EQ(f.checkOnly->CheckState, TCheckState::csCheckedNormal);
    EXPECT_EQ(f.tree.NodeDisplayRect(f.checkOnly, main, false).Right, main == NoColumn ? kWidth : right - 1);

    // Each caption inside its column's bounds, right-aligned there, and each column's text
    // in the first row under it.
    int32_t left = start;
    for (size_t i = 0; i < c.Widths.size(); ++i) {
      SCOPED_TRACE(i);
      const TColumnIndex column = static_cast<TColumnIndex>(i);
      int32_t l = 0, r = 0;
      f.tree.Header().Columns().GetColumnBounds(column, l, r);
      EXPECT_EQ(l, left);
      EXPECT_EQ(r, left + c.Widths[i]);
      EXPECT_EQ(f.tree.Header().Columns().ColumnFromPosition(l + 4, header / 2, true), column);
      const TTwigRect caption = bitmap.Bounds({l + 3, 3, r - 3, header - 3}, Dark);
      ASSERT_GT(caption.Width(), 10);
      EXPECT_GT(caption.Right, r - 16);
      const TTwigRect cellText = bitmap.Bounds({l, header, r, header + row}, Dark);
      EXPECT_GE(cellText.Left, l);
      EXPECT_LE(cellText.Right, r);
      EXPECT_GT(cellText.Width(), 10);
      left = r;
    }
  }
}

}  // namespace

namespace {

// Scrolled horizontally, a fixed first column stays where its header cell and its hit tests
// are, the scrolling columns move by the offset and are cut at the fixed column's edge, and a
// click on the painted check box of the fixed cell toggles it. Both reading directions.
TEST(TwigPaintedTree, AFixedColumnStaysStillWhileTheOthersScrollUnderIt) {
  struct TCase {
    const char* Name;
    TBiDiMode BiDi;
    int64_t OffsetBefore, OffsetAfter;  // OffsetX of the two paints compared
  };
  // Columns 120 (fixed) + 150 + 300 = 570 in a client of 320: 250 to scroll.
  const TCase cases[] = {{"left to right", TBiDiMode::bdLeftToRight, 0, -100},
                         {"right to left", TBiDiMode::bdRightToLeft, -250, -150}};
  constexpr uint32_t kGreen = 0x00ff00;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMirrorFixture f(false, false);
    f.tree.BiDiMode = c.BiDi;
    const int32_t widths[] = {120, 150, 300};
    for (int i = 0; i < 3; ++i) {
      TTwigTreeColumn& column = f.tree.Header().Columns().Add();
      column.SetText(i == 0 ? "Name" : i == 1 ? "Size" : "Date");
      column.SetWidth(widths[i]);
    }
    f.tree.Header().Columns()[0].SetFixed(true);
    f.tree.Header().Columns()[1].SetColor(kGreen);
    f.tree.Header().SetOptions(f.tree.Header().Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
    f.tree.UpdateHorizontalRange();
    const int32_t header = f.tree.HeaderHeight(), row = TMirrorFixture::kRow, rows = header + 2 * row;

    TBitmap before(kWidth, kHeight), after(kWidth, kHeight);
    f.tree.SetOffsetX(c.OffsetBefore);
    ASSERT_EQ(f.tree.EffectiveOffsetX(), 0);
    before.Paint(f.tree);
    f.tree.SetOffsetX(c.OffsetAfter);
    ASSERT_EQ(f.tree.EffectiveOffsetX(), 100);
    after.Paint(f.tree);

    // The fixed column keeps its bounds under its caption, and its cells, header included,
    // are painted as before the scroll.
    int32_t l = 0, r = 0;
    f.tree.Header().Columns().GetColumnBounds(0, l, r);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, 120);
    int changed = 0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < 120; ++x) changed += after.Pixel(x, y) == before.Pixel(x, y) ? 0 : 1;
    EXPECT_EQ(changed, 0);
    EXPECT_GT(after.Bounds({3, 3, 117, header - 3}, Dark).Width(), 10);  // its caption
    EXPECT_GT(after.Bounds({0, header, 120, header + row}, Dark).Width(), 10);  // its text
    // The green column scrolled under the fixed one is cut at its edge ...
    EXPECT_EQ(after.Bounds({0, header, 120, rows}, [](uint32_t p) { return p == kGreen; }), TTwigRect{});
    EXPECT_EQ(after.Bounds({120, header, 170, rows}, [](uint32_t p) { return p == kGreen; }),
              (TTwigRect{120, header, 170, rows}));
    // ... and the scrolling cells, a text with them, moved left by 100.
    int unmoved = 0;
    for (int y = header; y < rows; ++y)
      for (int x = 120; x < 220; ++x) unmoved += after.Pixel(x, y) == before.Pixel(x + 100, y) ? 0 : 1;
    EXPECT_EQ(unmoved, 0);
    EXPECT_GT(after.Bounds({120, header, 220, header + row}, Dark).Width(), 10);

    // The check box the second row paints in the fixed cell is where a click finds it.
    const int32_t check = f.tree.CheckBoxWidth();
    const TTwigRect box = after.Bounds({0, header + row, 120, header + 2 * row}, NotWhite);
    ASSERT_GE(box.Width(), check / 2);
    ASSERT_LE(box.Width(), check);
    const TTwigPoint click{(box.Left + box.Right) / 2, (box.Top + box.Bottom) / 2};
    const THitInfo hit = f.tree.GetHitTestInfoAt(click.X, click.Y);
    EXPECT_EQ(hit.Node, f.checkOnly);
    EXPECT_EQ(hit.Column, 0);
    EXPECT_TRUE(hit.Positions.Contains(THitPosition::hiOnItemCheckbox));
    f.tree.MouseDown(click.X, click.Y, 1, {});
    f.tree.MouseUp(click.X, click.Y, 1, {});
    EXPECT_EQ(f.checkOnly->CheckState, TCheckState::csCheckedNormal);
  }
}

// ---- Selection layers: colours with and without the focus, borders, corners, blending,
// the drop target, grid lines at the right end, the rubber band and the hot button --------

// Plain colours are stored blue-green-red; these read back as their own in Rgb.
constexpr TColor kUnfocusedColor = 0x80a040, kUnfocusedBorder = 0x000080, kFocusedBorder = 0x0000ff,
                 kDropColor = 0x00a000, kGridColor = 0xff0000;

TEST(TwigPaintedTree, TheSelectionKeepsItsOwnColourAndBorderWithAndWithoutTheFocus) {
  const struct {
    bool FullRow, Focused;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    TPaintedFixture f;
    f.tree.Focused = c.Focused;
    if (!c.FullRow)
      f.tree.SetSelectionOptions(f.tree.SelectionOptions() -
                                 TTwigSelectionOptions{TTwigSelectionOption::toFullRowSelect});
    TTwigColors& colors = f.tree.Colors();
    colors.SetColor(TTwigColorSlot::UnfocusedSelectionColor, kUnfocusedColor);
    colors.SetColor(TTwigColorSlot::UnfocusedSelectionBorderColor, kUnfocusedBorder);
    colors.SetColor(TTwigColorSlot::FocusedSelectionBorderColor, kFocusedBorder);
    f.Paint();
    const uint32_t brush = f.tree.Rgb(c.Focused ? colors.Color(TTwigColorSlot::FocusedSelectionColor) : kUnfocusedColor);
    const uint32_t pen = f.tree.Rgb(c.Focused ? kFocusedBorder : kUnfocusedBorder);
    const std::string at = std::string(c.FullRow ? "full row" : "text only") + (c.Focused ? ", focused" : "");
    const int top = f.RowTop(2), middle = top + kRowHeight / 2;
    // Inside: the brush, left of the text (after margin and indentation) and, for the full row,
    // right of the columns; the outline in the pen's colour.
    const int inside = f.tree.Margin() + f.tree.Indent() + 2;
    EXPECT_EQ(f.Pixel(inside, middle), brush) << at;
    EXPECT_EQ(f.Pixel(inside, top), pen) << at;
    EXPECT_EQ(f.Pixel(inside, top + kRowHeight - 1), pen) << at;
    if (c.FullRow) {
      EXPECT_EQ(f.Pixel(kWidth - 10, middle), brush) << at;
      EXPECT_EQ(f.Pixel(0, middle), pen) << at;
    } else {
      EXPECT_EQ(f.Pixel(kWidth - 10, middle), kWhite) << at;
      EXPECT_EQ(f.Pixel(inside - 2, middle), pen) << at;  // the text rectangle's left edge
    }
  }
}

TEST(TwigPaintedTree, SelectionCornersFollowTheCurveRadiusAndABlendedSelectionIsNotFullRow) {
  TPaintedFixture f;
  f.tree.SetSelectionCurveRadius(6);
  f.Paint();
  const uint32_t selection = f.tree.Rgb(f.tree.Colors().Color(TTwigColorSlot::FocusedSelectionColor));
  const int top = f.RowTop(2), middle = top + kRowHeight / 2;
  EXPECT_EQ(f.Pixel(0, top), kWhite);  // the corner is cut
  EXPECT_EQ(f.Pixel(0, middle), selection);
  EXPECT_EQ(f.Pixel(10, top), selection);
  // Blended, the text's selection is the brush over the background at the blend factor.
  f.tree.SetSelectionCurveRadius(0);
  f.tree.SetSelectionOptions(f.tree.SelectionOptions() - TTwigSelectionOptions{TTwigSelectionOption::toFullRowSelect});
  f.tree.SetPaintOptions(f.tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toUseBlendedSelection});
  f.Paint();
  const uint32_t p = f.Pixel(f.tree.Margin() + f.tree.Indent() + 2, middle);
  const double a = f.tree.SelectionBlendFactor / 255.0;
  for (int shift : {0, 8, 16})
    EXPECT_NEAR(static_cast<int>((p >> shift) & 0xff), 255 * (1 - a) + ((selection >> shift) & 0xff) * a, 2.0)
        << shift;
  EXPECT_EQ(f.Pixel(kWidth - 10, middle), kWhite);
}

TEST(TwigPaintedTree, TheDropTargetTakesItsColourAsTheSelectionBrush) {
  TPaintedFixture f;
  f.tree.Colors().SetColor(TTwigColorSlot::DropTargetColor, kDropColor);
  const int top = f.RowTop(3), middle = top + kRowHeight / 2;
  f.tree.DragOver(&f.tree, 40, middle, TDragState::dsDragEnter, {});
  ASSERT_EQ(f.tree.DropTargetNode, f.plain);
  ASSERT_EQ(f.tree.LastDropMode(), TDropMode::dmOnNode);
  f.Paint();
  const uint32_t drop = f.tree.Rgb(kDropColor);
  for (int x : {1, 100, 200}) EXPECT_EQ(f.Pixel(x, middle), drop) << x;
  // The selected row keeps its own colour; the rows beside the target their background.
  EXPECT_EQ(f.Pixel(kWidth - 10, f.RowTop(2) + 3),
            f.tree.Rgb(f.tree.Colors().Color(TTwigColorSlot::FocusedSelectionColor)));
  EXPECT_EQ(f.Pixel(kWidth - 10, f.RowTop(1) + 3), kWhite);
  f.tree.DragLeave();
}

TEST(TwigPaintedTree, NoVerticalGridLineAtTheRightEndOfTheRows) {
  // Columns 120 and w in a 320-pixel row; where the second column's line would be.
  const struct {
    int32_t Width;
    bool Fixed, AutoResize, Line;
  } cases[] = {{100, false, false, true},   // inside the window
               {200, false, false, false},  // a scrolling column ending at the window's edge
               {200, true, false, true},    // a fixed one keeps it
               {100, true, true, false}};   // the last column under hoAutoResize
  for (const auto& c : cases) {
    TPaintedFixture f;
    TTwigTreeColumns& columns = f.tree.Header().Columns();
    columns[1].SetWidth(c.Width);
    if (c.Fixed)
      for (int i : {0, 1}) columns[i].SetOptions(columns[i].Options() + TTwigColumnOptions{TTwigColumnOption::coFixed});
    if (c.AutoResize) {
      f.tree.Header().SetAutoSizeIndex(1);
      f.tree.Header().SetOptions(f.tree.Header().Options() + TTwigHeaderOptions{TTwigHeaderOption::hoAutoResize});
    }
    f.tree.Colors().SetColor(TTwigColorSlot::GridLineColor, kGridColor);
    f.tree.SetPaintOptions(f.tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toShowVertGridLines});
    f.Paint();
    const int32_t right = columns[1].Left() + columns[1].Width();
    const uint32_t grid = f.tree.Rgb(kGridColor);
    int first = 0, second = 0;
    for (int y = f.RowTop(3); y < f.RowTop(3) + kRowHeight; ++y) {
      first += f.Pixel(119, y) == grid;
      second += f.Pixel(right - 1, y) == grid;
    }
    const std::string at = std::to_string(c.Width) + (c.Fixed ? " fixed" : "") + (c.AutoResize ? " auto" : "");
    EXPECT_GT(first, 5) << at;
    EXPECT_EQ(second > 5, c.Line) << at << ": " << second;
  }
}

TEST(TwigPaintedTree, TheRubberBandIsBlendedOrDottedByDrawSelectionMode) {
  const struct {
    bool ThemeAware;
    TTwigDrawSelectionMode Mode;
    bool Blended;
  } cases[] = {{true, TTwigDrawSelectionMode::smDottedRectangle, true},
               {false, TTwigDrawSelectionMode::smDottedRectangle, false},
               {false, TTwigDrawSelectionMode::smBlendedRectangle, true}};
  for (const auto& c : cases) {
    TPaintedFixture f;
    f.tree.SetSelectionOptions(f.tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect});
    TTwigPaintOptions po = f.tree.PaintOptions();
    if (c.ThemeAware)
      po.Include(TTwigPaintOption::toThemeAware);
    else
      po.Exclude(TTwigPaintOption::toThemeAware);
    f.tree.SetPaintOptions(po);
    f.tree.DrawSelectionMode = c.Mode;
    // From the empty space below the rows.
    f.tree.MouseDown(200, 150, 1, {});
    f.tree.MouseMove(280, 190, {});
    ASSERT_TRUE(f.tree.TreeStates().Contains(TTwigTreeState::tsDrawSelecting));
    f.Paint();
    const std::string at = std::string(c.ThemeAware ? "themed " : "") + std::to_string(static_cast<int>(c.Mode));
    EXPECT_EQ(f.Pixel(240, 170) != kWhite, c.Blended) << at;
    if (!c.Blended) {
      // The frame's dots: black and white by turns along its top edge.
      int black = 0, white = 0;
      for (int x = 202; x < 278; ++x) {
        black += f.Pixel(x, 150) == 0;
        white += f.Pixel(x, 150) == kWhite;
      }
      EXPECT_GT(black, 30) << at;
      EXPECT_GT(white, 30) << at;
    }
    f.tree.MouseUp(280, 190, 1, {});
  }
}

TEST(TwigPaintedTree, TheExpandButtonIsHotOnlyWhileThePointerIsOnIt) {
  TPaintedFixture f;
  f.tree.SetPaintOptions(f.tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toHotTrack});
  int32_t vAlign = 0, buttonY = 0;
  f.tree.ComputeNodeAlignment(f.parent, vAlign, buttonY);
  TLineImage lines;
  f.tree.ComputeLineImage(f.parent, lines);
  const int bx = f.tree.ButtonX(lines.size()), size = f.tree.ButtonSize(), by = f.RowTop(0) + buttonY;
  auto button = [&] {
    f.Paint();
    std::vector<uint32_t> pixels;
    for (int y = by; y < by + size; ++y)
      for (int x = bx; x < bx + size; ++x) pixels.push_back(f.Pixel(x, y));
    return pixels;
  };
  const std::vector<uint32_t> plain = button();
  f.tree.MouseMove(80, f.RowTop(0) + 5, {});  // the row's text: the row is hot, its button not
  ASSERT_EQ(f.tree.HotNode, f.parent);
  EXPECT_FALSE(f.tree.HotButtonHit());
  EXPECT_EQ(button(), plain);
  f.tree.MouseMove(bx + size / 2, by + size / 2, {});
  ASSERT_EQ(f.tree.HotNode, f.parent);
  EXPECT_TRUE(f.tree.HotButtonHit());
  EXPECT_NE(button(), plain);
  f.tree.MouseMove(80, f.RowTop(1) + 5, {});
  EXPECT_FALSE(f.tree.HotButtonHit());
}

// A right-to-left column's caption reads right to left: "!" leads it, so it stands at the
// caption's right end (only the "!" rises above the x-height of the "x"s).
TEST(TwigPaintedTree, ARightToLeftColumnsCaptionReadsRightToLeft) {
  for (const bool rightToLeft : {false, true}) {
    TPaintedFixture f;
    TTwigTreeColumn& column = f.tree.Header().Columns()[1];
    column.SetText("!xxxxxx");
    if (rightToLeft) column.SetBiDiMode(TBiDiMode::bdRightToLeft);
    f.Paint();
    const int header = f.tree.HeaderHeight();
    const TTwigRect ink = f.bitmap.Bounds({122, 2, 218, header - 2}, Dark);
    ASSERT_GT(ink.Width(), 20) << rightToLeft;
    int markX = -1;
    for (int x = ink.Left; x < ink.Right && markX < 0; ++x)
      if (Dark(f.Pixel(x, ink.Top))) markX = x;
    ASSERT_GE(markX, 0);
    const int middle = (ink.Left + ink.Right) / 2;
    EXPECT_EQ(markX > middle, rightToLeft) << markX << " in " << ink.Left << ".." << ink.Right;
  }
}

// A header in the rows' font leaves its font to the tree on a rescale; its height scales.
TEST(TwigPaintedTree, ARescaleLeavesAHeaderInTheTreesFontToTheTree) {
  TPaintedFixture f;
  f.tree.SetFontDescription("DejaVu Sans 8px");
  f.tree.Header().SetParentFont(true);
  ASSERT_EQ(f.tree.Header().Font(), "DejaVu Sans 8px");
  const int32_t height = f.tree.Header().Height();
  f.tree.Header().ChangeScale(2, 1);
  EXPECT_EQ(f.tree.Header().Font(), "DejaVu Sans 8px");
  EXPECT_EQ(f.tree.Header().Height(), 2 * height);
}

}  // namespace
