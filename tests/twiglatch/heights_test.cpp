// Row heights, densities, the height totals, expansion and collapse.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/twiglatch/twig_check.h"
#include "twiglatch/basetree.h"

using namespace twiglatch;
using namespace twigtest;
using NS = TTwigNodeState;

// Exercises TBaseTwigTree through its public calls, reading row heights, totals and flags back
// after each change. Each test builds its own tree, shapes it with counts, inserts or callbacks,
// then compares RangeY with a sum worked out by hand from the rows that should count. A new row is
// 25 high by default; children under a collapsed node and rows filtered out add nothing until they
// show. Callbacks count events or refuse changes, so order matters: a handler must be set before
// the call that triggers it. ExpectConsistent closes the tests that change heights in several
// steps.
TEST(TwigHeights, RangeFollowsRowsExpansionAndBottomSpace) {
  TBaseTwigTree tree;
  tree.SetRootNodeCount(3);
  EXPECT_EQ(tree.RangeY(), 75);
  tree.SetBottomSpace(10);
  EXPECT_EQ(tree.RangeY(), 85);
  PTwigNode first = tree.FirstNode();
  tree.SetNodeChildCount(first, 2);
  // The two new children sit under a collapsed node, so the range stays 3 * 25 + 10 = 85.
  EXPECT_EQ(tree.RangeY(), 85);
  tree.SetNodeExpanded(first, true);
  // Five rows now count: 5 * 25 + 10 = 135.
  EXPECT_EQ(tree.RangeY(), 135);
  EXPECT_EQ(tree.VisibleNodeCount(), 5u);
  tree.SetNodeExpanded(first, false);
  EXPECT_EQ(tree.RangeY(), 85);
  EXPECT_EQ(tree.VisibleNodeCount(), 3u);
}

TEST(TwigHeights, DensitySetsEveryRowAndOnlyWhenChanged) {
  TBaseTwigTree tree;
  tree.SetRootNodeCount(7);
  PTwigNode parent = tree.FirstNode();
  tree.SetNodeChildCount(parent, 3);  // collapsed: 10 nodes, 7 shown
  EXPECT_EQ(tree.Density(), TTwigDensity::vdStandard);
  tree.SetDensity(TTwigDensity::vdStandard);  // unchanged: rows stay 25
  EXPECT_EQ(tree.RangeY(), 7 * 25);
  tree.SetDensity(TTwigDensity::vdCompact);
  for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n)) EXPECT_EQ(n->NodeHeight, 18u);
  EXPECT_EQ(tree.RangeY(), 7 * 18);
  EXPECT_EQ(tree.DefaultNodeHeight(), 18u);
  tree.SetDensity(TTwigDensity::vdStandard);
  // Standard density sets 24, one less than the 25 a fresh tree starts with, which is how the
  // skipped call above can be told from one that ran: 168 against 175.
  EXPECT_EQ(tree.RangeY(), 7 * 24);
  // The three children were collapsed during both density changes. Reaching 10 * 24 = 240 requires
  // that hidden rows were resized too.
  tree.SetNodeExpanded(parent, true);
  EXPECT_EQ(tree.RangeY(), 10 * 24);
  ExpectConsistent(tree);
}

TEST(TwigHeights, RefusedToggleChangesNothing) {
  std::vector<char> events;
  TBaseTwigTree tree;
  PTwigNode node = tree.AddChildNode(nullptr);
  tree.AddChildNode(node);
  tree.OnExpanding = [&](TBaseTwigTree*, PTwigNode, bool& allowed) {
    events.push_back('e');
    allowed = false;
  };
  tree.OnExpanded = [&](TBaseTwigTree*, PTwigNode) { events.push_back('E'); };
  tree.SetNodeExpanded(node, true);
  EXPECT_FALSE(tree.IsNodeExpanded(node));
  EXPECT_EQ(events, std::vector<char>{'e'});
  // Without a handler the expansion goes ahead. It adds only 'E' to the events, leaving the node
  // open for the refused collapse that follows.
  tree.OnExpanding = nullptr;
  tree.SetNodeExpanded(node, true);
  tree.OnCollapsing = [&](TBaseTwigTree*, PTwigNode, bool& allowed) {
    events.push_back('c');
    allowed = false;
  };
  tree.OnCollapsed = [&](TBaseTwigTree*, PTwigNode) { events.push_back('C'); };
  tree.SetNodeExpanded(node, false);
  EXPECT_TRUE(tree.IsNodeExpanded(node));
  EXPECT_EQ(events, (std::vector<char>{'e', 'E', 'c'}));
  // Parent and child both still count, 2 * 25, so the refused collapse did not touch the totals
  // either.
  EXPECT_EQ(tree.RangeY(), 50);
}

TEST(TwigHeights, ExpandingANodeWithoutChildrenLeavesItCollapsed) {
  std::vector<char> events;
  TBaseTwigTree tree;
  // The node promises children, but OnInitChildren then delivers none. The promise is only put to
  // the test on expansion, after OnExpanding has already been raised.
  tree.OnInitNode = [](TBaseTwigTree*, PTwigNode, PTwigNode, TTwigNodeInitStates& states) {
    states.Include(TTwigNodeInitState::ivsHasChildren);
  };
  tree.OnInitChildren = [](TBaseTwigTree*, PTwigNode, uint32_t& count) { count = 0; };
  tree.OnExpanding = [&](TBaseTwigTree*, PTwigNode, bool&) { events.push_back('e'); };
  tree.OnExpanded = [&](TBaseTwigTree*, PTwigNode) { events.push_back('E'); };
  tree.SetRootNodeCount(1);
  PTwigNode node = tree.FirstNode();
  EXPECT_TRUE(node->States.Contains(NS::vsHasChildren));
  tree.ToggleExpansion(node);
  EXPECT_EQ(events, std::vector<char>{'e'});
  EXPECT_FALSE(tree.IsNodeExpanded(node));
  // The broken promise is withdrawn, so the node no longer claims children it cannot produce.
  EXPECT_FALSE(node->States.Contains(NS::vsHasChildren));
  EXPECT_EQ(tree.RangeY(), 25);
  EXPECT_EQ(node->TotalHeight, 25u);
}

TEST(TwigHeights, AutoFreeOnCollapseFreesTheChildren) {
  int freed = 0;
  TBaseTwigTree tree;
  TTwigAutoOptions options = tree.AutoOptions();
  options.Include(TTwigAutoOption::toAutoFreeOnCollapse);
  tree.SetAutoOptions(options);
  tree.OnFreeNode = [&](TBaseTwigTree*, PTwigNode) { ++freed; };
  PTwigNode node = tree.AddChildNode(nullptr);
  tree.AddChildNode(node, Value(1));
  tree.AddChildNode(node, Value(2));
  tree.AddChildNode(node);  // never looked at: no event
  tree.SetNodeExpanded(node, true);
  tree.SetNodeExpanded(node, false);
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(node->ChildCount, 0u);
  // The flag outlives the freed children, so the node still counts as having children although
  // ChildCount is 0.
  EXPECT_TRUE(node->States.Contains(NS::vsHasChildren));
  ExpectConsistent(tree);
  tree.OnFreeNode = nullptr;
}

TEST(TwigHeights, DefaultHeightZeroRestoresTheScaledDefault) {
  TBaseTwigTree tree;
  tree.SetRootNodeCount(2);
  tree.SetDefaultNodeHeight(40);
  EXPECT_EQ(tree.DefaultNodeHeight(), 40u);
  PTwigNode added = tree.AddChildNode(nullptr);
  EXPECT_EQ(added->NodeHeight, 40u);
  EXPECT_EQ(tree.FirstNodeNoInit()->NodeHeight, 25u);  // existing rows keep theirs
  // Zero is not taken as a height: it brings back 25. The row made at 40 keeps its height, as a
  // new default reaches only rows added later.
  tree.SetDefaultNodeHeight(0);
  EXPECT_EQ(tree.DefaultNodeHeight(), 25u);
  EXPECT_EQ(tree.RangeY(), 25 + 25 + 40);
}

TEST(TwigHeights, FontScaledValuesRoundHalvesAwayFromZero) {
  class TScaled : public TBaseTwigTree {
   public:
    int Dpi = 96;

   protected:
    int FontPixelsPerInch() const override { return Dpi; }
  };
  TScaled tree;
  // Pairs of pixels per inch and the expected result for 25, computed as 25 * dpi / 96: 144 gives
  // 37.5, rounded to 38, and 120 gives 31.25, rounded to 31.
  const std::pair<int, int> cases[] = {{96, 25}, {144, 38}, {120, 31}, {192, 50}};
  for (auto [dpi, expected] : cases) {
    tree.Dpi = dpi;
    EXPECT_EQ(tree.FontScaled(25), expected) << dpi;
  }
  tree.Dpi = 144;
  // -37.5 must become -38. Truncating, or adding a half and rounding down, would give -37.
  EXPECT_EQ(tree.FontScaled(-25), -38);
}

TEST(TwigHeights, MeasureItemIsAskedOnceUntilReinitialised) {
  int asked = 0;
  TBaseTwigTree tree;
  TTwigMiscOptions misc = tree.MiscOptions();
  misc.Include(TTwigMiscOption::toVariableNodeHeight);
  tree.SetMiscOptions(misc);
  tree.OnMeasureItem = [&](TBaseTwigTree*, TCanvas*, PTwigNode, int32_t& height) {
    ++asked;
    height = 40;
  };
  tree.SetRootNodeCount(2);  // new rows are measured as they are made
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(tree.RangeY(), 80);
  PTwigNode node = tree.FirstNode();
  EXPECT_EQ(tree.EffectiveNodeHeight(node), 40u);
  EXPECT_EQ(asked, 2);
  // Drops the measured state, so the next height query on this thread has to ask again.
  tree.ReinitializeNode(node, false);
  // Joining at once means asked is read only after the thread has ended, so the counter needs no
  // lock.
  std::thread([&] { tree.EffectiveNodeHeight(node); }).join();
  EXPECT_EQ(asked, 2);  // never from another thread
  // The query from the other thread left the measurement pending; this one carries it out and
  // raises the count to 3.
  EXPECT_EQ(tree.EffectiveNodeHeight(node), 40u);
  EXPECT_EQ(asked, 3);
}

TEST(TwigHeights, SetNodeExpandedIgnoresNilAndUnchangedStates) {
  int toggles = 0;
  TBaseTwigTree tree;
  PTwigNode node = tree.AddChildNode(nullptr);
  tree.AddChildNode(node);
  tree.OnExpanding = [&](TBaseTwigTree*, PTwigNode, bool&) { ++toggles; };
  tree.SetNodeExpanded(nullptr, true);
  // The root stays expanded whatever is asked. The counter sees only expansions, so the last check
  // reads the root's state directly.
  tree.SetNodeExpanded(tree.RootNode(), false);
  tree.SetNodeExpanded(node, true);
  tree.SetNodeExpanded(node, true);
  EXPECT_EQ(toggles, 1);
  EXPECT_TRUE(tree.IsNodeExpanded(tree.RootNode()));
}

TEST(TwigHeights, TotalsOfTallRowsDoNotWrap) {
  TBaseTwigTree tree;
  tree.SetRootNodeCount(70000);
  tree.BeginUpdate();
  // 100000 does not fit a 16-bit height; cutting it would leave 34464. At 65535 a row, 70000 rows
  // come to 4,587,450,000, more than an unsigned 32-bit total can hold.
  for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n)) tree.ChangeNodeHeight(n, 100000);
  tree.EndUpdate();
  PTwigNode first = tree.FirstNodeNoInit();
  EXPECT_EQ(first->NodeHeight, 65535u);  // clamped, not cut to 16 bits
  // The root's total includes 25 for itself, which RangeY leaves out. The 64-bit suffixes keep the
  // expected products from overflowing as well.
  EXPECT_EQ(tree.RootNode()->TotalHeight, 70000ull * 65535 + 25);
  EXPECT_EQ(tree.RangeY(), 70000ll * 65535);
  EXPECT_GT(tree.PositionMarks().size(), 0u);
  // 35 marks over 70000 rows is one every 2000, so the last stands at row 34 * 2000 = 68000. An
  // offset at row 69000 therefore falls back to that mark. The assertion stops the test before
  // back() could be called on an empty list.
  ASSERT_EQ(tree.PositionMarks().size(), 35u);
  EXPECT_EQ(tree.PositionMarks().back().Top, 68000ull * 65535);
  EXPECT_EQ(tree.MarkBeforeOffset(69000ull * 65535).Top, 68000ull * 65535);
}

TEST(TwigHeights, FilteredRowsLeaveTheTotalsAndComeBack) {
  TBaseTwigTree tree;
  tree.OnInitNode = [](TBaseTwigTree* t, PTwigNode, PTwigNode n, TTwigNodeInitStates& states) {
    if (n == t->RootNode()->FirstChild) states.Include(TTwigNodeInitState::ivsFiltered);
  };
  tree.SetRootNodeCount(3);
  PTwigNode first = tree.FirstNodeNoInit();
  tree.SetNodeChildCount(first, 2);
  // Four rows count: the two children and the two other top-level rows.
  tree.SetNodeExpanded(first, true);  // initialises it: filtered, its children still shown
  EXPECT_EQ(tree.VisibleNodeCount(), 4u);
  EXPECT_EQ(tree.RangeY(), 4 * 25);
  EXPECT_EQ(tree.FirstVisibleNode(), first->FirstChild);
  tree.ChangeNodeHeight(first, 60);  // not in the totals while filtered out
  EXPECT_EQ(tree.RangeY(), 4 * 25);
  TTwigPaintOptions paint = tree.PaintOptions();
  paint.Include(TTwigPaintOption::toShowFilteredNodes);
  // Showing filtered rows adds the first row at its current height, so the 60 set while it was out
  // of the totals must have been stored: 100 + 60 = 160.
  tree.SetPaintOptions(paint);
  EXPECT_EQ(tree.VisibleNodeCount(), 5u);
  EXPECT_EQ(tree.RangeY(), 4 * 25 + 60);
  // Resizes the first row from 60 to 18 while it is shown. Hiding it again must take off the
  // current height, 5 * 18 - 18 = 72; taking off the old 60 would leave 30.
  tree.SetDensity(TTwigDensity::vdCompact);
  paint.Exclude(TTwigPaintOption::toShowFilteredNodes);
  tree.SetPaintOptions(paint);
  EXPECT_EQ(tree.RangeY(), 4 * 18);
  ExpectConsistent(tree);
}

TEST(TwigHeights, AllChildrenHiddenFollowsTheVisibleChildren) {
  TBaseTwigTree tree;
  // Top-level nodes arrive with a null parent and stay visible; every child is filtered out, but
  // only once it is initialised.
  tree.OnInitNode = [](TBaseTwigTree*, PTwigNode parent, PTwigNode, TTwigNodeInitStates& states) {
    if (parent) states.Include(TTwigNodeInitState::ivsFiltered);
  };
  PTwigNode parent = tree.AddChildNode(nullptr);
  PTwigNode hidden = tree.AddChildNode(parent);
  PTwigNode shown = tree.InsertNode(parent, TTwigNodeAttachMode::amAddChildLast);
  tree.InitializeNode(hidden);
  // The second child is not initialised yet and so still counts as visible, which keeps the flag
  // off.
  tree.UpdateHiddenChildrenFlag(parent);
  EXPECT_FALSE(parent->States.Contains(NS::vsAllChildrenHidden));
  tree.InitializeNode(shown);  // now every child is filtered out
  tree.UpdateHiddenChildrenFlag(parent);
  EXPECT_TRUE(parent->States.Contains(NS::vsAllChildrenHidden));
  PTwigNode other = tree.AddChildNode(nullptr);
  // Within an update the move only records that the flags are out of date; EndUpdate recomputes
  // them and clears the tree state. The moved child keeps its filtered state, so its new parent
  // has only hidden children.
  tree.BeginUpdate();
  tree.MoveTo(shown, other, TTwigNodeAttachMode::amAddChildLast);
  EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsUpdateHiddenChildrenNeeded));
  tree.EndUpdate();
  EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsUpdateHiddenChildrenNeeded));
  EXPECT_TRUE(other->States.Contains(NS::vsAllChildrenHidden));
  // This was the last child left after the move, so the parent loses vsHasChildren.
  tree.DeleteNode(hidden);
  EXPECT_FALSE(parent->States.Contains(NS::vsHasChildren));
  EXPECT_TRUE(parent->States.Contains(NS::vsAllChildrenHidden));  // no children and none to come
}
