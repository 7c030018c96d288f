// Walking, sorting, node order and position marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/twiglatch/twig_check.h"
#include "twiglatch/basetree.h"

using namespace twiglatch;
using namespace twigtest;
using TS = TTwigTreeState;

namespace {

// The upper 32 bits of a node's value are its sort key; the lower half is ignored, so nodes with
// the same key compare as equal. Plain subtraction gives the sign and is enough for the small keys
// used here (0 to 39); keys far apart could overflow it.
int32_t KeyCompare(TBaseTwigTree* tree, PTwigNode a, PTwigNode b) {
  return static_cast<int32_t>(ValueOf(*tree, a) >> 32) - static_cast<int32_t>(ValueOf(*tree, b) >> 32);
}

}  // namespace

// Both handlers share one counter, so a single zero at the end covers the four lookups as well as
// the sort.
TEST(TwigIteration, EmptyTreeWalksNothingAndRaisesNothing) {
  int events = 0;
  TBaseTwigTree tree;
  tree.OnInitNode = [&](TBaseTwigTree*, PTwigNode, PTwigNode, TTwigNodeInitStates&) { ++events; };
  tree.OnCompareNodes = [&](TBaseTwigTree*, PTwigNode, PTwigNode, TColumnIndex, int32_t&) { ++events; };
  EXPECT_EQ(tree.FirstNode(), nullptr);
  EXPECT_EQ(tree.FirstVisibleNode(), nullptr);
  EXPECT_EQ(tree.LastNode(), nullptr);
  EXPECT_EQ(tree.FirstSelectedNode(), nullptr);
  tree.SortNodes(0, TSortDirection::sdAscending, true);
  EXPECT_EQ(events, 0);
}

// The handler leaves its result untouched, since only the number of calls matters: a single node
// has no partner to be compared with, while two need at least one call.
TEST(TwigIteration, SortingOneNodeComparesNothingAndTwoCompare) {
  for (uint32_t count : {1u, 2u}) {
    int compared = 0;
    TBaseTwigTree tree;
    tree.OnCompareNodes = [&](TBaseTwigTree*, PTwigNode, PTwigNode, TColumnIndex, int32_t&) { ++compared; };
    tree.SetRootNodeCount(count);
    tree.SortNodes(0, TSortDirection::sdAscending, true);
    EXPECT_EQ(compared > 0, count == 2) << count;
  }
}

// With every comparison answering 0, a sort may not move anything. Descending order therefore
// can't be had by reversing an ascending result, which would turn the three nodes round.
TEST(TwigIteration, EqualNodesKeepTheirOrderBothWays) {
  for (auto direction : {TSortDirection::sdAscending, TSortDirection::sdDescending, TSortDirection::sdNone}) {
    TBaseTwigTree tree;
    tree.OnCompareNodes = [](TBaseTwigTree*, PTwigNode, PTwigNode, TColumnIndex, int32_t& r) { r = 0; };
    tree.SetRootNodeCount(3);
    std::vector<PTwigNode> before;
    for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n)) before.push_back(n);
    tree.SortNodes(0, direction, true);
    std::vector<PTwigNode> after;
    for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n)) after.push_back(n);
    EXPECT_EQ(after, before);
  }
}

TEST(TwigIteration, SortMatchesStableSortAndStaysWithinNLogN) {
  // The fixed seed makes the generator produce the same keys on every run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  for (uint32_t count : {2u, 3u, 17u, 1000u, 4097u}) {
    for (auto direction : {TSortDirection::sdAscending, TSortDirection::sdDescending}) {
      TBaseTwigTree tree;
      std::vector<uint64_t> values;
      for (uint32_t i = 0; i < count; ++i) {
        // Only 40 keys exist, so the larger counts must hold many duplicates. Key 5 added third
        // becomes 0x0000000500000002: the low half makes each value unique and so shows whether
        // equal keys kept their insertion order.
        const uint64_t value = (uint64_t{random() % 40} << 32) | i;  // key above, position below
        values.push_back(value);
        tree.AddChildNode(nullptr, Value(value));
      }
      uint64_t compared = 0;
      // The column is only handed through to the handler: 3 arrives unchanged although the tree
      // was given no columns.
      tree.OnCompareNodes = [&](TBaseTwigTree* t, PTwigNode a, PTwigNode b, TColumnIndex column, int32_t& r) {
        EXPECT_EQ(column, 3);
        ++compared;
        r = KeyCompare(t, a, b);
      };
      tree.SortChildNodes(nullptr, 3, direction, false);
      // The expected descending order comes from a stable sort with the opposite comparison, not
      // from reversing the ascending one, so equal keys stay in insertion order here too.
      if (direction == TSortDirection::sdAscending)
        std::stable_sort(values.begin(), values.end(), [](uint64_t a, uint64_t b) { return (a >> 32) < (b >> 32); });
      else
        std::stable_sort(values.begin(), values.end(), [](uint64_t a, uint64_t b) { return (a >> 32) > (b >> 32); });
      std::vector<uint64_t> sorted;
      for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n)) sorted.push_back(ValueOf(tree, n));
      EXPECT_EQ(sorted, values) << count;
      // The bound is count times log2(count) rounded up: 3 nodes may take 3 * 2 = 6 comparisons,
      // 17 nodes 17 * 5 = 85 and 4097 nodes 4097 * 13 = 53261.
      EXPECT_LE(compared, count * static_cast<uint64_t>(std::ceil(std::log2(count))));
      ExpectConsistent(tree);
    }
  }
}

// The exception strikes in the middle of the sort, when the sibling links may be half rebuilt. It
// must reach the caller, and all 100 nodes must still be linked and counted afterwards.
TEST(TwigIteration, FailingCompareLeavesEveryNodeInTheList) {
  int compared = 0;
  TBaseTwigTree tree;
  tree.SetRootNodeCount(100);
  tree.OnCompareNodes = [&](TBaseTwigTree*, PTwigNode, PTwigNode, TColumnIndex, int32_t& r) {
    if (++compared == 20) throw std::runtime_error("compare");
    r = 1;
  };
  EXPECT_THROW(tree.SortChildNodes(nullptr, 0, TSortDirection::sdAscending, false), std::runtime_error);
  // No further comparison is made once the handler has thrown, and the next check shows that a
  // failed sort doesn't count as a cancelled operation.
  EXPECT_EQ(compared, 20);
  EXPECT_FALSE(tree.OperationCanceled());
  ExpectConsistent(tree);
  EXPECT_EQ(tree.RootNodeCount(), 100u);
}

TEST(TwigIteration, SortingWithoutAColumnStillInvalidatesTheMarks) {
  int compared = 0, invalidated = 0;
  TBaseTwigTree tree;
  tree.SetRootNodeCount(2001);  // enough rows for marks
  tree.OnCompareNodes = [&](TBaseTwigTree*, PTwigNode, PTwigNode, TColumnIndex, int32_t&) { ++compared; };
  tree.OnStateChange = [&](TBaseTwigTree*, TTwigTreeStates enter, TTwigTreeStates) {
    if (enter.Contains(TS::tsValidationNeeded)) ++invalidated;
  };
  // Validating first clears the flag, so the sort below has to enter the state anew for the
  // handler to see it.
  tree.ValidatePositionMarks();
  EXPECT_FALSE(tree.TreeStates().Contains(TS::tsValidationNeeded));
  tree.SortNodes(InvalidColumn, TSortDirection::sdAscending, true);
  EXPECT_EQ(compared, 0);
  EXPECT_GE(invalidated, 1);
  tree.OnStateChange = nullptr;
}

TEST(TwigIteration, AutoSortEntersOnlyExpandedNodesAndSortsOnExpansion) {
  TBaseTwigTree tree;
  tree.OnCompareNodes = [](TBaseTwigTree* t, PTwigNode a, PTwigNode b, TColumnIndex, int32_t& r) {
    r = KeyCompare(t, a, b);
  };
  PTwigNode top = tree.AddChildNode(nullptr, Value(uint64_t{1} << 32));
  PTwigNode other = tree.AddChildNode(nullptr, Value(uint64_t{2} << 32));
  for (uint64_t key : {3, 1, 2}) tree.AddChildNode(top, Value(key << 32));
  tree.SortNodes(0, TSortDirection::sdDescending, true);
  EXPECT_EQ(tree.FirstNodeNoInit(), other);  // the top level is sorted
  EXPECT_EQ(ValueOf(tree, top->FirstChild) >> 32, 3u);  // the collapsed node's children are not
  // The header now names a sort column, so expanding the node is enough to bring its children,
  // added as 3, 1, 2, into the order 1, 2, 3 without another sort call.
  tree.SetHeaderSort(0, TSortDirection::sdAscending);
  tree.SetNodeExpanded(top, true);
  std::vector<uint64_t> keys;
  for (PTwigNode c = top->FirstChild; c; c = c->NextSibling) keys.push_back(ValueOf(tree, c) >> 32);
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 2, 3}));
  // With a sort column, adding a child sorts its parent's children at once.
  tree.AddChildNode(top, Value(uint64_t{0} << 32));
  EXPECT_EQ(ValueOf(tree, top->FirstChild) >> 32, 0u);
}

TEST(TwigIteration, SelectedNodesAreFoundInsideCollapsedParents) {
  TBaseTwigTree tree;
  PTwigNode top = tree.AddChildNode(nullptr);
  PTwigNode child = tree.AddChildNode(top);
  PTwigNode grandchild = tree.AddChildNode(child);
  tree.SetNodeSelected(grandchild, true);
  // The selection walk goes by the tree's structure, not by what is shown: neither ancestor was
  // expanded, yet the grandchild is found.
  EXPECT_EQ(tree.FirstSelectedNode(), grandchild);
  EXPECT_EQ(tree.NextSelectedNode(grandchild), nullptr);
  EXPECT_EQ(tree.NodeLevel(top), 0u);
  EXPECT_EQ(tree.NodeLevel(child), 1u);
  EXPECT_EQ(tree.NodeLevel(nullptr), 0u);
  EXPECT_EQ(tree.LevelDistance(top, grandchild), 2);
  // Both ancestors are collapsed, so the climb goes past child and ends at top, the only node with
  // a shown row.
  EXPECT_EQ(tree.VisibleAncestor(grandchild), top);
  EXPECT_EQ(tree.NextVisibleNodeNoInit(grandchild), nullptr);  // walks on from top
}

TEST(TwigIteration, CompareNodeOrderInBothOrders) {
  TBaseTwigTree tree;
  TTwigPaintOptions paint = tree.PaintOptions();
  paint.Include(TTwigPaintOption::toChildrenAbove);
  // The option is switched on, yet the cases passing false still expect parents before their
  // children: the third argument decides, not the tree's setting.
  tree.SetPaintOptions(paint);
  PTwigNode a = tree.AddChildNode(nullptr);
  PTwigNode a1 = tree.AddChildNode(a);
  PTwigNode a2 = tree.AddChildNode(a);
  PTwigNode b = tree.AddChildNode(nullptr);
  PTwigNode b1 = tree.AddChildNode(b);
  struct TCase {
    PTwigNode First, Second;
    bool Above;
    int Sign;
  };
  // A positive sign means First comes after Second. With Above false the order is a, a1, a2, b,
  // b1; with Above true it is a1, a2, a, b1, b.
  const TCase cases[] = {{a, a, false, 0},   {a1, a, false, 1},  {a, a1, false, -1}, {a1, a, true, -1},
                         {a, a1, true, 1},   {a2, a1, false, 1}, {a1, b1, false, -1}, {b1, a2, true, 1},
                         {b, a2, false, 1}};
  for (const TCase& c : cases) {
    const int32_t result = tree.CompareNodeOrder(c.First, c.Second, c.Above);
    EXPECT_EQ((result > 0) - (result < 0), c.Sign);
  }
}

TEST(TwigIteration, PositionMarksStartAboveTwoThousandShownRows) {
  TBaseTwigTree tree;
  tree.SetRootNodeCount(2000);
  EXPECT_TRUE(tree.PositionMarks().empty());
  EXPECT_FALSE(tree.TreeStates().Contains(TS::tsUseCache));
  tree.AddChildNode(nullptr);
  // The 2001st row brings in the marks: one at row 0 and one at row 2000, whose top is 2000 * 25 =
  // 50000.
  ASSERT_EQ(tree.PositionMarks().size(), 2u);
  EXPECT_TRUE(tree.TreeStates().Contains(TS::tsUseCache));
  EXPECT_EQ(tree.PositionMarks()[0].Node, tree.FirstNodeNoInit());
  EXPECT_EQ(tree.PositionMarks()[0].Top, 0u);
  EXPECT_EQ(tree.PositionMarks()[1].Node, tree.LastNodeNoInit());
  EXPECT_EQ(tree.PositionMarks()[1].Top, 2000u * 25);
  // A mark's own top already belongs to it: offset 49999 still falls to the first mark, 50000 to
  // the second. The same holds for nodes, where row 1999 gets the first mark and row 2000 its own.
  EXPECT_EQ(tree.MarkBeforeOffset(2000 * 25 - 1).Top, 0u);
  EXPECT_EQ(tree.MarkBeforeOffset(2000 * 25).Node, tree.LastNodeNoInit());
  EXPECT_EQ(tree.MarkBeforeNode(tree.LastNodeNoInit()->PrevSibling).Node, tree.FirstNodeNoInit());
  EXPECT_EQ(tree.MarkBeforeNode(tree.LastNodeNoInit()).Top, 2000u * 25);
  tree.ChangeNodeHeight(tree.FirstNodeNoInit(), 100);
  // Growing the first row from 25 to 100 pushes the second mark down by 75, from 50000 to 50075.
  EXPECT_EQ(tree.PositionMarks()[1].Top, 1999u * 25 + 100);
}

TEST(TwigIteration, TopLevelRowIndexCountsVisibleTopLevelNodes) {
  TBaseTwigTree tree;
  tree.SetRootNodeCount(3);
  PTwigNode third = tree.LastNodeNoInit();
  PTwigNode child = tree.AddChildNode(third);
  EXPECT_EQ(tree.TopLevelRowIndex(third), 2u);
  // A node below the top level has no such index and yields 0, the same result as the first row,
  // so 0 alone doesn't identify a row.
  EXPECT_EQ(tree.TopLevelRowIndex(child), 0u);
  tree.DeleteNode(tree.FirstNodeNoInit());
  EXPECT_EQ(tree.TopLevelRowIndex(third), 1u);
}

TEST(TwigIteration, InitialisingWalksCreateChildrenOnDemand) {
  int inits = 0;
  TBaseTwigTree tree;
  tree.OnInitNode = [&](TBaseTwigTree*, PTwigNode parent, PTwigNode, TTwigNodeInitStates& states) {
    ++inits;
    // Only top-level nodes announce children, which ends the growth at the second level: 2 nodes
    // plus 2 * 2 children make the 6 walked and initialised below.
    if (!parent) states.Include(TTwigNodeInitState::ivsHasChildren);
  };
  tree.OnInitChildren = [](TBaseTwigTree*, PTwigNode, uint32_t& count) { count = 2; };
  tree.SetRootNodeCount(2);
  // The count includes the root itself; the children don't exist until the walk reaches their
  // parents.
  EXPECT_EQ(tree.RootNode()->TotalCount, 3u);
  int walked = 0;
  for (PTwigNode n = tree.FirstNode(); n; n = tree.NextNode(n)) ++walked;
  EXPECT_EQ(walked, 6);
  EXPECT_EQ(inits, 6);
  // The NoInit walk sees only what exists and raises nothing.
  TBaseTwigTree lazy;
  // The copied handler still refers to the same inits variable, so the counter has to be reset
  // before the second tree is measured.
  lazy.OnInitNode = tree.OnInitNode;
  lazy.OnInitChildren = tree.OnInitChildren;
  lazy.SetRootNodeCount(2);
  inits = 0;
  walked = 0;
  for (PTwigNode n = lazy.FirstNodeNoInit(); n; n = lazy.NextNodeNoInit(n)) ++walked;
  EXPECT_EQ(walked, 2);
  EXPECT_EQ(inits, 0);
  EXPECT_EQ(lazy.FirstInitializedNode(), nullptr);
  // Asking for the first visible node initialises that one alone; the second row stays
  // uninitialised, so the walk over initialised nodes ends after one.
  PTwigNode visible = lazy.FirstVisibleNode();
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(lazy.FirstInitializedNode(), visible);
  EXPECT_EQ(lazy.NextInitializedNode(visible), nullptr);
}
