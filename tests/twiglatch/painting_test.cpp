// The rules rows are painted by, without a window: the line image of each row under the
// line options, the vertical anchor of lines and buttons, the button's place, and the zebra
// colour shared by a top-level row and its children.
#include <gtest/gtest.h>

#include <string>

#include "twiglatch/twigtree.h"

namespace {

using namespace twiglatch;
using PO = TTwigPaintOption;

// R0 (C0, C1 (G0)), R1, R2.
struct TLineTree {
  TTwigTree tree;
  PTwigNode r0, r1, r2, c0, c1, g0;
  TLineTree() {
    r0 = tree.AddChildNode(nullptr);
    r1 = tree.AddChildNode(nullptr);
    r2 = tree.AddChildNode(nullptr);
    c0 = tree.AddChildNode(r0);
    c1 = tree.AddChildNode(r0);
    g0 = tree.AddChildNode(c1);
  }
  // Turns a row's line image into text, one name per indent level from the left. An image with no
  // cells gives an empty string, which differs from "-", a cell without a line.
  std::string Lines(PTwigNode n) {
    // Indexed by the numeric value of TTwigLineType, so the order must follow that enum.
    static const char* names[] = {"-", "BR", "TD", "TDR", "R", "TR", "L", "LB"};
    TLineImage image;
    tree.ComputeLineImage(n, image);
    std::string s;
    for (TTwigLineType t : image) s += std::string(s.empty() ? "" : " ") + names[static_cast<int>(t)];
    return s;
  }
};

TEST(TwigPainting, LineImagesUnderTheLineOptions) {
  // Each case starts from the default options. With root lines G0 gives "TD - TR": R1 follows R0,
  // so its line passes through; C1 is the last child, so its level is blank; G0 ends its own
  // branch. Removing toShowRoot drops the leftmost cell. With children above, the parent lies
  // below, so the last child C1 gets TDR rather than TR.
  const struct {
    TTwigPaintOptions Add, Remove;
    const char *R0, *R1, *R2, *C0, *C1, *G0;
  } cases[] = {
      {{}, {}, "-", "-", "-", "- TDR", "- TR", "- - TR"},
      {{PO::toShowRootTreeLines}, {}, "BR", "TDR", "TR", "TD TDR", "TD TR", "TD - TR"},
      {{}, {PO::toShowRoot}, "", "", "", "TDR", "TR", "- TR"},
      {{}, {PO::toShowTreeLines}, "-", "-", "-", "- -", "- -", "- - -"},
      {{PO::toChildrenAbove}, {}, "BR", "TDR", "TR", "- BR", "- TDR", "- TD BR"},
  };
  for (const auto& c : cases) {
    TLineTree f;
    f.tree.SetPaintOptions(f.tree.PaintOptions() + c.Add - c.Remove);
    EXPECT_EQ(f.Lines(f.r0), c.R0) << c.Add.ToBits() << "/" << c.Remove.ToBits();
    EXPECT_EQ(f.Lines(f.r1), c.R1);
    EXPECT_EQ(f.Lines(f.r2), c.R2);
    EXPECT_EQ(f.Lines(f.c0), c.C0);
    EXPECT_EQ(f.Lines(f.c1), c.C1);
    EXPECT_EQ(f.Lines(f.g0), c.G0);
  }
  // A single top-level row with root lines has a line to the right only.
  TTwigTree single;
  single.SetPaintOptions(single.PaintOptions() + TTwigPaintOptions{PO::toShowRootTreeLines});
  PTwigNode only = single.AddChildNode(nullptr);
  TLineImage image;
  single.ComputeLineImage(only, image);
  // With no sibling above or below, neither vertical half is drawn.
  EXPECT_EQ(image, TLineImage{TTwigLineType::ltRight});
}

TEST(TwigPainting, VerticalAnchorOfLinesButtonsAndImages) {
  // Align is a percentage in naProportional but a pixel distance in the other modes: 7 from the
  // bottom of a 25 px row gives 25 - 7 = 18. ButtonY is five less than VAlign throughout, so at
  // Align 0 it becomes -1, above the row's top.
  const struct {
    uint16_t Height;
    uint8_t Align;
    TTwigNodeAlignment Mode;
    bool Buttons, Images;
    int32_t VAlign, ButtonY;
  } cases[] = {
      {25, 50, TTwigNodeAlignment::naProportional, true, false, 12, 7},  // (25 - 9) / 2 + 4
      {24, 50, TTwigNodeAlignment::naProportional, true, false, 12, 7},  // 7.5 rounds away from zero
      {25, 50, TTwigNodeAlignment::naProportional, false, false, 13, 8},  // the middle, 12.5 up
      {25, 50, TTwigNodeAlignment::naProportional, true, true, 13, 8},   // the image's middle
      {25, 0, TTwigNodeAlignment::naProportional, true, false, 4, -1},
      {25, 7, TTwigNodeAlignment::naFromTop, true, false, 7, 2},
      {25, 7, TTwigNodeAlignment::naFromBottom, true, false, 18, 13},
  };
  for (const auto& c : cases) {
    TTwigTree tree;
    TTwigPaintOptions po = tree.PaintOptions();
    po.Set(PO::toShowButtons, c.Buttons);
    tree.SetPaintOptions(po);
    if (c.Images) tree.Images = {16, 16, 1};
    tree.NodeAlignment = c.Mode;
    PTwigNode n = tree.AddChildNode(nullptr);
    // Height and alignment are set directly on the node, which leaves the tree's height totals as
    // they were; the expected values depend on this row alone.
    n->NodeHeight = c.Height;
    n->Align = c.Align;
    int32_t vAlign = 0, buttonY = 0;
    tree.ComputeNodeAlignment(n, vAlign, buttonY);
    // Align is a uint8_t, which a stream would print as a character, hence the conversion to int.
    EXPECT_EQ(vAlign, c.VAlign) << c.Height << " " << int{c.Align};
    EXPECT_EQ(buttonY, c.ButtonY) << c.Height << " " << int{c.Align};
  }
}

TEST(TwigPainting, ButtonPlaceAndZebraRows) {
  TTwigTree tree;
  EXPECT_EQ(tree.ButtonX(1), 5);  // (18 - 9) / 2 = 4.5 rounds to the even 4, plus 1
  // Each level past the first adds one indent of 18 px: 36 + 5 = 41.
  EXPECT_EQ(tree.ButtonX(3), 2 * 18 + 5);
  tree.SetIndent(17);
  // (17 - 9) / 2 is exactly 4, plus 1, so the narrower indent gives the same place without
  // rounding.
  EXPECT_EQ(tree.ButtonX(1), 5);
  tree.SetPaintOptions(tree.PaintOptions() + TTwigPaintOptions{PO::toFixedIndent});
  // With a fixed indent the level no longer moves the button, so level 3 matches level 1.
  EXPECT_EQ(tree.ButtonX(3), 5);
  // Odd colour on even top-level rows only; children share their top-level row's colour.
  PTwigNode rows[4];
  for (PTwigNode& r : rows) r = tree.AddChildNode(nullptr);
  PTwigNode child = tree.AddChildNode(rows[2]);
  const TColor tint = 0x00e0e0e0;
  tree.Colors().SetColor(TTwigColorSlot::OddRowColor, tint);
  EXPECT_EQ(tree.RowColor(rows[0]), tint);
  // EvenRowColor is still clNone, so these rows fall back to the window colour until it is set
  // below.
  EXPECT_EQ(tree.RowColor(rows[1]), clWindow);
  EXPECT_EQ(tree.RowColor(rows[2]), tint);
  EXPECT_EQ(tree.RowColor(child), tint);
  EXPECT_EQ(tree.RowColor(rows[3]), clWindow);
  tree.Colors().SetColor(TTwigColorSlot::EvenRowColor, 0x00d0d0d0);
  EXPECT_EQ(tree.RowColor(rows[3]), 0x00d0d0d0);
}

TEST(TwigPainting, ImageTextComesFromItsEvent) {
  TTwigTree tree;
  PTwigNode node = tree.AddChildNode(nullptr);
  // Without a handler the text is empty.
  EXPECT_EQ(tree.FireGetImageText(node, TTwigImageKind::ikNormal, 0), "");
  tree.OnGetImageText = [](TTwigTree*, PTwigNode, TTwigImageKind kind, TColumnIndex column, std::string& text) {
    text = (kind == TTwigImageKind::ikState ? "state " : "image ") + std::to_string(column);
  };
  EXPECT_EQ(tree.FireGetImageText(node, TTwigImageKind::ikState, 2), "state 2");
  EXPECT_EQ(tree.FireGetImageText(node, TTwigImageKind::ikNormal, NoColumn), "image -1");
}

TEST(TwigPainting, BandsRewriteTheLineImageFromTheRight) {
  using LT = TTwigLineType;
  // Collapsed, the rightmost cell with a line becomes LeftBottom and the cells before it become
  // Left, even one that was None; an image without lines stays unchanged. Expanded, None and
  // tree-line cells become LeftBottom, while a cell already Left is kept.
  const struct {
    bool Expanded;
    TLineImage In, Out;
  } cases[] = {
      {false, {LT::ltTopDown, LT::ltTopDownRight}, {LT::ltLeft, LT::ltLeftBottom}},
      {false, {LT::ltNone, LT::ltNone}, {LT::ltNone, LT::ltNone}},
      {false, {LT::ltNone, LT::ltTopDown, LT::ltTopRight}, {LT::ltLeft, LT::ltLeft, LT::ltLeftBottom}},
      {true, {LT::ltTopDown, LT::ltTopRight}, {LT::ltLeftBottom, LT::ltLeftBottom}},
      {true, {LT::ltNone, LT::ltLeft}, {LT::ltLeftBottom, LT::ltLeft}},
  };
  TLineTree f;
  for (const auto& c : cases) {
    // One tree serves all the cases, so the expanded state is set each time. R0 has children,
    // which lets it expand.
    f.tree.SetNodeExpanded(f.r0, c.Expanded);
    // The image is rewritten in place, so each case works on a copy of its input.
    TLineImage image = c.In;
    f.tree.ComputeBandLineImage(f.r0, image);
    EXPECT_EQ(image, c.Out) << c.Expanded << " " << c.In.size();
  }
}

}  // namespace
