// Option sets with their side effects, the colour table and the scroll-bar settings.
#include "twiglatch/options.h"

#include <gtest/gtest.h>

#include "twiglatch/basetree.h"

namespace {

using namespace twiglatch;
using SO = TTwigSelectionOption;
using PO = TTwigPaintOption;

// The hexadecimal masks pin which options are on by default and also the bit each option maps to,
// so reordering an option enum can fail here even when the same options stay on.
TEST(TwigOptions, Defaults) {
  TBaseTwigTree tree;
  EXPECT_EQ(tree.PaintOptions().ToBits(), 0x1ab1u);
  EXPECT_EQ(tree.AutoOptions().ToBits(), 0x359u);
  EXPECT_EQ(tree.SelectionOptions().ToBits(), 0x244u);
  EXPECT_EQ(tree.MiscOptions().ToBits(), 0xau);
  EXPECT_TRUE(tree.AnimationOptions().Empty());
}

TEST(TwigOptions, PaintOptionSideEffects) {
  TBaseTwigTree tree;
  // Only toFixedIndent is asked for; the setter itself adds toShowRoot, as the next check expects.
  tree.SetPaintOptions(TTwigPaintOptions{PO::toFixedIndent});
  EXPECT_EQ(tree.PaintOptions(), (TTwigPaintOptions{PO::toFixedIndent, PO::toShowRoot}));
  // Filtered nodes leave and rejoin the visible count and the heights.
  tree.SetPaintOptions(TTwigPaintOptions{PO::toShowFilteredNodes});
  for (int i = 0; i < 6; ++i) {
    PTwigNode n = tree.AddChildNode(nullptr);
    // The state is written straight into the node, so no tree method adjusts the totals. They
    // still hold because toShowFilteredNodes is on, and filtered nodes count as visible.
    if (i % 2) n->States.Include(TTwigNodeState::vsFiltered);
  }
  EXPECT_EQ(tree.VisibleNodeCount(), 6u);
  const uint64_t full = tree.RootNode()->TotalHeight;
  // Nodes 1, 3 and 5 are filtered, so clearing the option takes 6 visible nodes to 3 and removes
  // three rows of 25 px.
  tree.SetPaintOptions({});
  EXPECT_EQ(tree.VisibleNodeCount(), 3u);
  EXPECT_EQ(tree.RootNode()->TotalHeight, full - 3 * 25);
  tree.SetPaintOptions(TTwigPaintOptions{PO::toShowFilteredNodes});
  EXPECT_EQ(tree.VisibleNodeCount(), 6u);
  EXPECT_EQ(tree.RootNode()->TotalHeight, full);
}

TEST(TwigOptions, SelectionOptionSideEffects) {
  // Switching toMultiSelect either way, or adding a level or sibling constraint, drops the
  // selection. Adding an unrelated option or lifting a constraint keeps it.
  struct Case {
    TTwigSelectionOptions From, To;
    bool Clears;
  } cases[] = {
      {{SO::toMultiSelect}, {}, true},
      {{}, {SO::toMultiSelect}, true},
      {{SO::toMultiSelect}, {SO::toMultiSelect, SO::toCenterScrollIntoView}, false},
      {{SO::toMultiSelect}, {SO::toMultiSelect, SO::toLevelSelectConstraint}, true},
      {{SO::toMultiSelect}, {SO::toMultiSelect, SO::toSiblingSelectConstraint}, true},
      {{SO::toMultiSelect, SO::toLevelSelectConstraint}, {SO::toMultiSelect}, false},
  };
  for (const auto& c : cases) {
    TBaseTwigTree tree;
    tree.SetSelectionOptions(c.From);
    PTwigNode a = tree.AddChildNode(nullptr);
    tree.AddChildNode(nullptr);
    tree.SetNodeSelected(a, true);
    // Without this guard, the cases that expect a cleared selection would also pass if nothing had
    // been selected.
    ASSERT_EQ(tree.SelectedCount(), 1u);
    tree.SetSelectionOptions(c.To);
    EXPECT_EQ(tree.SelectedCount(), c.Clears ? 0u : 1u) << c.To.ToBits();
  }
}

TEST(TwigOptions, ColoursAndScrollBars) {
  int tree = 0, window = 0, recreated = 0;
  bool loading = false;
  TTwigOptionsHost host;
  // The flag is captured by reference, so flipping it later changes what the colours and bars see
  // without rebuilding the host.
  host.Loading = [&] { return loading; };
  host.HasWindow = [] { return true; };
  host.InvalidateTree = [&] { ++tree; };
  host.InvalidateWindowNoErase = [&] { ++window; };
  host.RecreateWindow = [&] { ++recreated; };
  TTwigColors colors(host);
  EXPECT_EQ(colors.Color(TTwigColorSlot::DisabledColor), clGrayText);
  EXPECT_EQ(colors.Color(TTwigColorSlot::HotColor), clWindowText);
  EXPECT_EQ(colors.Color(TTwigColorSlot::SelectionTextColor), clHighlightText);
  EXPECT_EQ(colors.Color(TTwigColorSlot::EvenRowColor), clNone);
  // A border colour repaints the window frame through its own callback and leaves the tree
  // callback alone.
  colors.SetColor(TTwigColorSlot::BorderColor, 0x123456);
  EXPECT_EQ(window, 1);
  EXPECT_EQ(tree, 0);
  colors.SetColor(TTwigColorSlot::OddRowColor, 0x654321);
  EXPECT_EQ(tree, 1);
  colors.SetColor(TTwigColorSlot::OddRowColor, 0x654321);  // unchanged
  EXPECT_EQ(tree, 1);
  loading = true;
  colors.SetColor(TTwigColorSlot::OddRowColor, 0x111111);
  colors.SetColor(TTwigColorSlot::BorderColor, 0x111111);
  // Still one call from each callback: neither change made while loading asks for a repaint.
  EXPECT_EQ(tree + window, 2);
  TScrollBarOptions bars(host);
  bars.SetScrollBars(TScrollStyle::ssVertical);  // loading: no recreation
  EXPECT_EQ(recreated, 0);
  loading = false;
  bars.SetScrollBars(TScrollStyle::ssBoth);
  bars.SetAlwaysVisible(true);
  // One recreation comes from the style change and one from the always-visible switch.
  EXPECT_EQ(recreated, 2);
  EXPECT_EQ(bars.VerticalIncrement(), 20);
  // Increments are clamped to a range: 0 becomes 1, and below 60000 becomes 10000.
  bars.SetVerticalIncrement(0);
  EXPECT_EQ(bars.VerticalIncrement(), 1);
  bars.SetHorizontalIncrement(60000);
  EXPECT_EQ(bars.HorizontalIncrement(), 10000);
}

}  // namespace
