// Which node and which part of a cell lie under a point, where a node is shown, and the
// node at a vertical position: hidden and taller rows, scrolled, with columns and a header,
// at device scale 1 and 2 (the geometry is in logical pixels either way).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "twiglatch/stringtree.h"

namespace {

using namespace twiglatch;
using HP = THitPosition;

// A: expanded with children A0 (no children) and A1; B; C. Every text is 6 px a byte.
struct TGeometryTree {
  TCustomTwigStringTree tree;
  PTwigNode a = nullptr, a0 = nullptr, a1 = nullptr, b = nullptr, c = nullptr;
  std::map<PTwigNode, std::string> names;

  explicit TGeometryTree(double scale = 1, bool hideA1 = false) {
    if (hideA1)
      tree.OnInitNode = [this](TBaseTwigTree*, PTwigNode parent, PTwigNode n, TTwigNodeInitStates& states) {
        if (parent == a && n->Index == 1) states.Include(TTwigNodeInitState::ivsFiltered);
      };
    tree.TextWidthFunction = [](const std::string& s) { return static_cast<int32_t>(s.size()) * 6; };
    tree.OnGetText = [this](TBaseTwigTree*, PTwigNode n, TColumnIndex column, TTwigTextType, std::string& text) {
      text = names[n] + (column > 0 ? ":" + std::to_string(column) : "");
    };
    a = tree.AddChildNode(nullptr);
    b = tree.AddChildNode(nullptr);
    c = tree.AddChildNode(nullptr);
    a0 = tree.AddChildNode(a);
    a1 = tree.AddChildNode(a);
    names = {{a, "A"}, {a0, "A0"}, {a1, "A1"}, {b, "B"}, {c, "C"}};
    tree.SetNodeExpanded(a, true);
    tree.SetPixelScale(scale);
    tree.SetClientSize(400, 300);
  }
};

struct THitCase {
  int32_t X, Y;
  const char* Node;  // nullptr: none
  THitPositions Positions;
};

std::string NameOf(TGeometryTree& f, PTwigNode n) { return n ? f.names[n] : "-"; }

std::string Describe(THitPositions p) {
  static const char* names[] = {"Above", "Below", "Nowhere", "OnItem", "Button", "ButtonExact", "Checkbox", "Indent",
                                "Label", "Left", "Right", "NormalIcon", "StateIcon", "ToLeft", "ToRight", "Upper",
                                "Lower"};
  std::string s;
  for (int i = 0; i <= static_cast<int>(HP::hiLowerSplitter); ++i)
    if (p.Contains(static_cast<HP>(i))) s += std::string(s.empty() ? "" : ",") + names[i];
  return s;
}

class TwigHitTest : public ::testing::TestWithParam<double> {};

// Rows are 25 px: A 0-25, A0 25-50, A1 50-75, B 75-100, C 100-125; client 400 x 300; indent
// 18 with the root shown, margin 4, button 9, text margin 4 on each side of the text.
TEST_P(TwigHitTest, PartsOfRowsWithoutColumns) {
  TGeometryTree f(GetParam());
  const THitCase cases[] = {
      {10, 10, "A", {HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact}},
      {8, 10, "A", {HP::hiOnItem, HP::hiOnItemButton}},  // the indentation step, left of the button
      {9, 10, "A", {HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact}},  // 18 - 9: the button
      {21, 10, "A", {HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact}},  // margin still counts
      {22, 10, "A", {HP::hiOnItem, HP::hiOnItemLabel}},                          // text starts: 18 + 4
      {35, 24, "A", {HP::hiOnItem, HP::hiOnItemLabel}},                          // "A" is 6 + 8 wide
      {36, 0, "A", {HP::hiOnItem, HP::hiOnItemRight}},
      {10, 25, "A0", {HP::hiOnItem}},  // a child's indentation without children: nothing more
      {30, 30, "A0", {HP::hiOnItem}},  // the parent's step is still indentation (36 + 4)
      {40, 49, "A0", {HP::hiOnItem, HP::hiOnItemLabel}},
      {10, 124, "C", {HP::hiOnItem}},  // a leaf's indentation
      {10, 125, nullptr, {HP::hiNowhere}},  // below the last row, inside the client
      {10, 300, nullptr, {HP::hiNowhere}},
      {10, 301, nullptr, {HP::hiBelow}},  // below the client: no row is looked for
      {-1, 10, nullptr, {HP::hiToLeft}},
      {401, 10, nullptr, {HP::hiToRight}},
      {-1, 301, nullptr, {HP::hiToLeft, HP::hiBelow}},
  };
  for (const THitCase& c : cases) {
    const THitInfo hit = f.tree.GetHitTestInfoAt(c.X, c.Y);
    EXPECT_EQ(NameOf(f, hit.Node), c.Node ? c.Node : "-") << c.X << "," << c.Y;
    EXPECT_EQ(Describe(hit.Positions), Describe(c.Positions)) << c.X << "," << c.Y;
    EXPECT_EQ(hit.Column, NoColumn);
  }
}

TEST_P(TwigHitTest, HiddenTallerAndScrolledRows) {
  TGeometryTree f(GetParam(), true);
  // A1 filtered out, B 40 px tall: A 0-25, A0 25-50, B 50-90, C 90-115.
  f.tree.InitializeNode(f.a1);
  f.tree.ChangeNodeHeight(f.b, 40);
  ASSERT_EQ(f.tree.RangeY(), 115);
  f.tree.SetClientSize(400, 60);  // 55 px can scroll
  const struct {
    int64_t OffsetY;
    int32_t Y;
    const char* Node;
    int64_t Top;  // the node's top in client coordinates
  } cases[] = {
      {0, 49, "A0", 25},  {0, 50, "B", 50},     {0, 89, "B", 50},     {-30, 0, "A0", -5},
      {-30, 20, "B", 20}, {-30, 59, "B", 20}, {-55, 59, "C", 35}, {-55, 60, nullptr, 0},
  };
  for (const auto& c : cases) {
    f.tree.SetOffsetY(c.OffsetY);
    ASSERT_EQ(f.tree.OffsetYValue(), c.OffsetY);
    int64_t top = 0;
    PTwigNode n = f.tree.NodeAtY(c.Y, true, &top);
    EXPECT_EQ(NameOf(f, n), c.Node ? c.Node : "-") << c.OffsetY << " " << c.Y;
    if (n) {
      EXPECT_EQ(top, c.Top) << c.OffsetY << " " << c.Y;
    }
    const THitInfo hit = f.tree.GetHitTestInfoAt(50, c.Y);
    EXPECT_EQ(hit.Node, n) << c.OffsetY << " " << c.Y;
  }
  // The display rectangle follows the scroll; a filtered node and one under a collapsed parent have none.
  f.tree.SetOffsetY(-30);
  EXPECT_EQ(f.tree.NodeDisplayRect(f.b, NoColumn, false), (TTwigRect{0, 20, 400, 60}));
  EXPECT_EQ(f.tree.NodeDisplayRect(f.a1, NoColumn, false), TTwigRect{});
  f.tree.SetNodeExpanded(f.a, false);
  EXPECT_EQ(f.tree.NodeDisplayRect(f.a0, NoColumn, false), TTwigRect{});
}

TEST_P(TwigHitTest, ColumnsHeaderAndSplitters) {
  TGeometryTree f(GetParam());
  TTwigHeader& header = f.tree.Header();
  for (int32_t w : {100, 80, 120}) header.Columns().Add().SetWidth(w);
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible});
  f.tree.SetMiscOptions(f.tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toNodeHeightResize});
  f.tree.UpdateRanges();
  const struct {
    int32_t X, Y;
    const char* Node;
    TColumnIndex Column;
    THitPositions Positions;
  } cases[] = {
      {10, 24, nullptr, NoColumn, {HP::hiAbove}},  // the header band
      {10, 25, "A", 0, {HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact, HP::hiUpperSplitter}},
      {10, 26, "A", 0, {HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact, HP::hiUpperSplitter}},
      {10, 27, "A", 0, {HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact}},
      {10, 46, "A", 0, {HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact}},
      {10, 47, "A", 0, {HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact, HP::hiLowerSplitter}},
      {99, 30, "A", 0, {HP::hiOnItem, HP::hiOnItemRight}},
      {100, 30, "A", 1, {HP::hiOnItem, HP::hiOnItemLabel}},  // another column: no indentation
      {129, 30, "A", 1, {HP::hiOnItem, HP::hiOnItemLabel}},  // "A:1" is 18 + 8 wide after the margin
      {130, 30, "A", 1, {HP::hiOnItem, HP::hiOnItemRight}},
      {299, 30, "A", 2, {HP::hiOnItem, HP::hiOnItemRight}},
      {300, 30, "A", InvalidColumn, {HP::hiNowhere}},  // right of the last column
  };
  for (const auto& c : cases) {
    const THitInfo hit = f.tree.GetHitTestInfoAt(c.X, c.Y);
    EXPECT_EQ(NameOf(f, hit.Node), c.Node ? c.Node : "-") << c.X << "," << c.Y;
    EXPECT_EQ(hit.Column, c.Column) << c.X << "," << c.Y;
    EXPECT_EQ(Describe(hit.Positions), Describe(c.Positions)) << c.X << "," << c.Y;
  }
  // A cell's text rectangle: below the header, inside its column.
  EXPECT_EQ(f.tree.NodeDisplayRect(f.a0, 0, true), (TTwigRect{40, 50, 60, 75}));
  EXPECT_EQ(f.tree.NodeDisplayRect(f.a0, 1, true), (TTwigRect{104, 50, 136, 75}));
  EXPECT_EQ(f.tree.NodeDisplayRect(f.a0, 2, false), (TTwigRect{180, 50, 299, 75}));
}

INSTANTIATE_TEST_SUITE_P(Scales, TwigHitTest, ::testing::Values(1.0, 2.0));

TEST(TwigGeometry, FixedIndentAndRightToLeftCells) {
  TGeometryTree f;
  f.tree.SetPaintOptions(f.tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toFixedIndent});
  // Every level's text starts one indent in; the button is tested against that one step.
  EXPECT_EQ(f.tree.NodeDisplayRect(f.a0, NoColumn, true).Left, 22);
  EXPECT_EQ(f.tree.NodeDisplayRect(f.a, NoColumn, true).Left, 22);
  EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(23, 30).Positions), Describe({HP::hiOnItem, HP::hiOnItemLabel}));
  EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(10, 5).Positions),
            Describe({HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact}));
  // Right to left: the indentation is at the right end of the cell.
  f.tree.SetPaintOptions(f.tree.PaintOptions() - TTwigPaintOptions{TTwigPaintOption::toFixedIndent});
  f.tree.BiDiMode = TBiDiMode::bdRightToLeft;
  EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(395, 5).Positions), Describe({HP::hiOnItem, HP::hiOnItemButton}));
  EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(385, 5).Positions),
            Describe({HP::hiOnItem, HP::hiOnItemButton, HP::hiOnItemButtonExact}));
  EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(370, 5).Positions), Describe({HP::hiOnItem, HP::hiOnItemLabel}));
  EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(100, 5).Positions), Describe({HP::hiOnItem, HP::hiOnItemLeft}));
}

TEST(TwigGeometry, CheckBoxesAndImagesComeBeforeTheLabel) {
  TGeometryTree f;
  f.tree.SetMiscOptions(f.tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport});
  f.tree.SetCheckType(f.a, TCheckType::ctCheckBox);
  f.tree.Images = {16, 16, 2};
  f.tree.OnGetImageIndex = [&](TTwigTree*, PTwigNode n, TTwigImageKind, TColumnIndex, bool&, int32_t& index) {
    index = n == f.a || n == f.b ? 1 : -1;
  };
  // A: text at 22, check box 22-40, image 40-58, label from 58; B has no check box.
  const struct {
    int32_t X, Y;
    THitPositions Positions;
  } cases[] = {
      {22, 5, {HP::hiOnItem, HP::hiOnItemCheckbox}}, {39, 5, {HP::hiOnItem, HP::hiOnItemCheckbox}},
      {40, 5, {HP::hiOnItem, HP::hiOnNormalIcon}},   {57, 5, {HP::hiOnItem, HP::hiOnNormalIcon}},
      {58, 5, {HP::hiOnItem, HP::hiOnItemLabel}},    {22, 80, {HP::hiOnItem, HP::hiOnNormalIcon}},
      {40, 80, {HP::hiOnItem, HP::hiOnItemLabel}},   {42, 55, {HP::hiOnItem, HP::hiOnItemLabel}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(c.X, c.Y).Positions), Describe(c.Positions)) << c.X << "," << c.Y;
  EXPECT_EQ(f.tree.NodeDisplayRect(f.a, NoColumn, true).Left, 58);
}

TEST(TwigGeometry, ManyRowsAreFoundThroughThePositionMarks) {
  TCustomTwigStringTree tree;
  tree.SetRootNodeCount(100000);
  tree.SetClientSize(300, 200);
  int64_t top = 0;
  PTwigNode n = tree.NodeAtY(25 * 77777 + 3, false, &top);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Index, 77777u);
  EXPECT_EQ(top, 25 * 77777);
  EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsUseCache));
  EXPECT_EQ(tree.NodeDisplayRect(n, NoColumn, false).Top, 25 * 77777);
  EXPECT_EQ(tree.NodeAtY(25 * 100000, false), nullptr);
}

TEST(TwigGeometry, MaxColumnWidthCountsImagesFromTheFirstNodeThatHasOne) {
  TGeometryTree f;
  EXPECT_EQ(f.tree.MaxColumnWidth(NoColumn), 40 + 12 + 8);  // A0 / A1: 36 + 4 + "A0"
  f.tree.Images = {16, 16, 1};
  f.tree.OnGetImageIndex = [&](TTwigTree*, PTwigNode n, TTwigImageKind, TColumnIndex, bool&, int32_t& index) {
    index = n == f.b ? 0 : -1;
  };
  // Only B has an image, but C after it is measured as if it had one too.
  f.tree.SetNodeExpanded(f.a, false);
  EXPECT_EQ(f.tree.MaxColumnWidth(NoColumn), 22 + 18 + 14);
  TCustomTwigStringTree empty;
  EXPECT_EQ(empty.MaxColumnWidth(NoColumn), 0);
  empty.SetPaintOptions(empty.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toShowVertGridLines});
  EXPECT_EQ(empty.MaxColumnWidth(NoColumn), 1);
}

TEST(TwigGeometry, StateImagesComeBetweenTheCheckBoxAndTheNormalImage) {
  TGeometryTree f;
  f.tree.SetMiscOptions(f.tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport});
  f.tree.SetCheckType(f.a, TCheckType::ctCheckBox);
  f.tree.Images = {16, 16, 2};
  f.tree.StateImages = {10, 10, 1};
  // A has all three; B only a state image; C only a normal image.
  f.tree.OnGetImageIndex = [&](TTwigTree*, PTwigNode n, TTwigImageKind kind, TColumnIndex, bool&, int32_t& index) {
    if (kind == TTwigImageKind::ikState) index = n == f.a || n == f.b ? 0 : -1;
    else index = n == f.a || n == f.c ? 1 : -1;
  };
  // A: check box 22-40, state image 40-52, image 52-70, label from 70.
  const struct {
    int32_t X, Y;
    THitPositions Positions;
  } cases[] = {
      {39, 5, {HP::hiOnItem, HP::hiOnItemCheckbox}}, {40, 5, {HP::hiOnItem, HP::hiOnStateIcon}},
      {51, 5, {HP::hiOnItem, HP::hiOnStateIcon}},    {52, 5, {HP::hiOnItem, HP::hiOnNormalIcon}},
      {69, 5, {HP::hiOnItem, HP::hiOnNormalIcon}},   {70, 5, {HP::hiOnItem, HP::hiOnItemLabel}},
      {22, 80, {HP::hiOnItem, HP::hiOnStateIcon}},   {34, 80, {HP::hiOnItem, HP::hiOnItemLabel}},
      {22, 105, {HP::hiOnItem, HP::hiOnNormalIcon}}, {40, 105, {HP::hiOnItem, HP::hiOnItemLabel}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(c.X, c.Y).Positions), Describe(c.Positions)) << c.X << "," << c.Y;
  EXPECT_EQ(f.tree.NodeDisplayRect(f.a, NoColumn, true).Left, 70);
  EXPECT_EQ(f.tree.NodeDisplayRect(f.b, NoColumn, true).Left, 34);
  // Right to left the same zones are measured from the right edge.
  f.tree.BiDiMode = TBiDiMode::bdRightToLeft;
  EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(400 - 41, 5).Positions), Describe({HP::hiOnItem, HP::hiOnStateIcon}));
  EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(400 - 53, 5).Positions), Describe({HP::hiOnItem, HP::hiOnNormalIcon}));
}

TEST(TwigGeometry, ImageZonesFollowTheWidthSettingsPixelsPerInchAndScale) {
  // A has a state and a normal image; at level 0 with toShowRoot its content starts at 22.
  struct Case {
    int32_t ImagesWidth, StateImagesWidth;
    bool Scaled;
    int Ppi;
    double Scale;
    int32_t StateWidth, NormalWidth;
  } cases[] = {
      {0, 0, false, 96, 1, 10, 16},  {0, 0, false, 96, 2, 10, 16},   {24, 0, false, 96, 2, 10, 24},
      {0, 20, false, 96, 1, 20, 16}, {20, 0, false, 96, 1, 10, 20},  {0, 0, true, 144, 1, 10, 24},
      {0, 0, false, 144, 2, 10, 16}, {32, 20, true, 120, 2, 20, 40},
  };
  for (const Case& c : cases) {
    TGeometryTree f(c.Scale);
    f.tree.Images = {16, 16, 2};
    f.tree.Images.Resolutions = {{32, 32}, {24, 24}};
    f.tree.Images.Scaled = c.Scaled;
    f.tree.StateImages = {10, 10, 1};
    f.tree.StateImages.Resolutions = {{20, 20}};
    f.tree.SetImagesWidth(c.ImagesWidth);
    f.tree.SetStateImagesWidth(c.StateImagesWidth);
    f.tree.SetFontPixelsPerInch(c.Ppi);
    f.tree.OnGetImageIndex = [&](TTwigTree*, PTwigNode n, TTwigImageKind, TColumnIndex, bool&, int32_t& index) {
      index = n == f.a ? 0 : -1;
    };
    const int32_t normalX = 22 + c.StateWidth + 2, label = normalX + c.NormalWidth + 2;
    const std::string what = std::to_string(c.ImagesWidth) + "/" + std::to_string(c.StateImagesWidth) + " " +
                             std::to_string(c.Ppi) + " dpi x" + std::to_string(c.Scale);
    // The text starts 2 px after the last image: what the painting's content rectangle does.
    EXPECT_EQ(f.tree.NodeDisplayRect(f.a, NoColumn, true).Left, label) << what;
    const struct {
      int32_t X;
      HP Zone;
    } zones[] = {{22, HP::hiOnStateIcon},      {normalX - 1, HP::hiOnStateIcon}, {normalX, HP::hiOnNormalIcon},
                 {label - 1, HP::hiOnNormalIcon}, {label, HP::hiOnItemLabel}};
    for (const auto& z : zones)
      EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(z.X, 5).Positions), Describe({HP::hiOnItem, z.Zone}))
          << what << " at " << z.X;
  }
}

TEST(TwigGeometry, TheExtendedImageEventAloneIsAskedAndMayNameItsOwnList) {
  TGeometryTree f;
  f.tree.Images = {16, 16, 1};
  f.tree.StateImages = {10, 10, 1};
  const TTwigImageListInfo other{20, 20, 8};
  std::string asked;
  f.tree.OnGetImageIndex = [&](TTwigTree*, PTwigNode, TTwigImageKind, TColumnIndex, bool&, int32_t& index) {
    asked += "plain;";
    index = 0;
  };
  f.tree.OnGetImageIndexEx = [&](TTwigTree*, PTwigNode n, TTwigImageKind kind, TColumnIndex column, bool& ghosted,
                                 int32_t& index, const TTwigImageListInfo*& list) {
    asked += f.names[n] + (kind == TTwigImageKind::ikState ? ":state" : ":normal") + std::to_string(column) + ";";
    if (n == f.b && kind == TTwigImageKind::ikNormal) {
      index = 5;  // beyond the tree's own list, within the named one
      list = &other;
      ghosted = true;
    } else if (n == f.c && kind == TTwigImageKind::ikNormal) {
      index = 5;  // beyond the tree's own list and no other named
    }
  };
  bool ghosted = false;
  const TTwigImageListInfo* list = nullptr;
  EXPECT_EQ(f.tree.FetchImageIndex(f.b, TTwigImageKind::ikNormal, 2, &ghosted, &list), 5);
  EXPECT_EQ(list, &other);
  EXPECT_TRUE(ghosted);
  EXPECT_EQ(f.tree.FetchImageIndex(f.c, TTwigImageKind::ikNormal, NoColumn, &ghosted, &list), -1);
  EXPECT_EQ(list, &f.tree.Images);
  EXPECT_FALSE(ghosted);
  EXPECT_EQ(f.tree.FetchImageIndex(f.a, TTwigImageKind::ikState, NoColumn, nullptr, &list), -1);
  EXPECT_EQ(list, &f.tree.StateImages);
  EXPECT_EQ(asked, "B:normal2;C:normal-1;A:state-1;");
  // Hit testing asks state then normal, and only B's normal image takes room.
  asked.clear();
  EXPECT_EQ(Describe(f.tree.GetHitTestInfoAt(22, 80).Positions), Describe({HP::hiOnItem, HP::hiOnNormalIcon}));
  EXPECT_EQ(asked, "B:state-1;B:normal-1;");
  EXPECT_TRUE(f.tree.HasNodeImage(f.b, TTwigImageKind::ikNormal, NoColumn));
  EXPECT_FALSE(f.tree.HasNodeImage(f.a, TTwigImageKind::ikNormal, NoColumn));
  // Without the extended event the plain one is asked again.
  f.tree.OnGetImageIndexEx = nullptr;
  asked.clear();
  EXPECT_EQ(f.tree.FetchImageIndex(f.b, TTwigImageKind::ikNormal, NoColumn, nullptr, &list), 0);
  EXPECT_EQ(asked, "plain;");
}

// A tree turned right to left after its columns exist: the columns that follow it read right
// to left (their cells hit-test mirrored), one with its own direction keeps it, and under
// toAutoBidiColumnOrdering the display order is reversed and back.
TEST(TwigGeometry, ABiDiModeChangeReachesTheColumnsThatFollowTheTree) {
  TGeometryTree f;
  TTwigTreeColumns& columns = f.tree.Header().Columns();
  for (int32_t w : {100, 80, 120}) columns.Add().SetWidth(w);
  columns[2].SetBiDiMode(TBiDiMode::bdLeftToRight);  // a direction of its own
  ASSERT_FALSE(columns[2].Options().Contains(TTwigColumnOption::coParentBidiMode));
  f.tree.SetAutoOptions(f.tree.AutoOptions() + TTwigAutoOptions{TTwigAutoOption::toAutoBidiColumnOrdering});
  f.tree.BiDiMode = TBiDiMode::bdRightToLeft;
  EXPECT_EQ(columns[0].BiDiMode(), TBiDiMode::bdRightToLeft);
  EXPECT_EQ(columns[1].BiDiMode(), TBiDiMode::bdRightToLeft);
  EXPECT_EQ(columns[2].BiDiMode(), TBiDiMode::bdLeftToRight);
  EXPECT_EQ(columns.PositionToIndex(), (std::vector<int32_t>{2, 1, 0}));
  // 300 pixels of columns at the right of 400: 2 at 100..220, 1 at 220..300, 0 at 300..400.
  // Column 0's text "A" (6 px) sits at its right end, after margin and indentation.
  const THitInfo text = f.tree.GetHitTestInfoAt(400 - 4 - 18 - 3, 5);
  EXPECT_EQ(text.Column, 0);
  EXPECT_TRUE(text.Positions.Contains(HP::hiOnItemLabel)) << Describe(text.Positions);
  EXPECT_FALSE(f.tree.GetHitTestInfoAt(300 + 4 + 18 + 3, 5).Positions.Contains(HP::hiOnItemLabel));
  f.tree.BiDiMode = TBiDiMode::bdLeftToRight;
  EXPECT_EQ(columns[0].BiDiMode(), TBiDiMode::bdLeftToRight);
  EXPECT_EQ(columns.PositionToIndex(), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_TRUE(f.tree.GetHitTestInfoAt(4 + 18 + 3, 5).Positions.Contains(HP::hiOnItemLabel));
}

}  // namespace
