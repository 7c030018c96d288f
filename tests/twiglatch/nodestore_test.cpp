// Node store: blocks, root, creation, child counts, linking and lazy initialisation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/twiglatch/twig_check.h"
#include "twiglatch/basetree.h"

using namespace twiglatch;
using namespace twigtest;
using NS = TTwigNodeState;
using IS = TTwigNodeInitState;

// The root counts itself, so an empty tree has a total of 1 and the height of one default row. It
// is never handed out as a parent: a top-level node reports nil.
TEST(TwigNodeStore, FreshTreeHasOnlyTheRoot) {
  TBaseTwigTree tree;
  EXPECT_EQ(tree.RootNodeCount(), 0u);
  EXPECT_EQ(tree.RootNode()->TotalCount, 1u);
  EXPECT_EQ(tree.RootNode()->TotalHeight, 25u);
  EXPECT_EQ(tree.RootNode()->States.ToBits(), 0x71);
  EXPECT_EQ(tree.NodeDataPointer(nullptr), nullptr);
  EXPECT_EQ(tree.NodeDataPointer(tree.RootNode()), nullptr);
  EXPECT_EQ(tree.FirstNode(), nullptr);
  PTwigNode top = tree.AddChildNode(nullptr);
  EXPECT_EQ(tree.NodeParent(top), nullptr);
  EXPECT_EQ(tree.NodeParent(tree.AddChildNode(top)), top);
}

// The size is -1 until the first node is made. Storing a value also marks the node as needing its
// free event, although it was not initialised.
TEST(TwigNodeStore, FirstNodeDecidesTheDataSizeAndStoresTheValue) {
  TBaseTwigTree tree;
  EXPECT_EQ(tree.NodeDataSize(), -1);
  PTwigNode node = tree.AddChildNode(nullptr, Value(0x1122334455667788ull));
  EXPECT_EQ(tree.NodeDataSize(), 8);
  EXPECT_EQ(ValueOf(tree, node), 0x1122334455667788ull);
  EXPECT_TRUE(node->States.Contains(NS::vsOnFreeNodeCallRequired));
}

TEST(TwigNodeStore, DataSizeEventIsAskedOnce) {
  TBaseTwigTree tree;
  int asked = 0;
  // The handler is offered the default of 8 and may replace it. Three nodes are made but it is
  // asked once, since the answer then holds for all of them.
  tree.OnGetNodeDataSize = [&](TBaseTwigTree*, int32_t& size) {
    EXPECT_EQ(size, 8);
    ++asked;
    size = 32;
  };
  tree.SetRootNodeCount(3);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(tree.NodeDataSize(), 32);
  char* data = static_cast<char*>(tree.NodeDataPointer(tree.FirstNodeNoInit()));
  std::memset(data, 0xab, 32);  // the whole block is the node's (ASan checks the bounds)
}

// A value needs 8 bytes and only 4 are set aside. The error comes after the node is linked, so the
// count stays at 1, and the update nesting must be back at 0 or the tree would remain locked in an
// update.
TEST(TwigNodeStore, TooSmallDataBlockRefusesTheValueButKeepsTheNode) {
  TBaseTwigTree tree;
  tree.SetNodeDataSize(4);
  try {
    tree.AddChildNode(nullptr, Value(7));
    FAIL() << "no error";
  } catch (const ETwigTreeError& e) {
    EXPECT_STREQ(e.what(), "Cannot set initial user data because there is not enough user data space allocated.");
  }
  EXPECT_EQ(tree.RootNodeCount(), 1u);
  EXPECT_EQ(tree.UpdateNesting(), 0u);
  // Starts at 1 so that reading 0 afterwards proves the data block was cleared and not merely left
  // uncopied.
  uint32_t zero = 1;
  std::memcpy(&zero, tree.NodeDataPointer(tree.FirstNodeNoInit()), 4);
  EXPECT_EQ(zero, 0u);
}

// Setting a count makes nodes that are visible but not initialised, and they already count for
// rows and height: 3 * 25 = 75. Only FirstNode initialises, and only the node it returns.
TEST(TwigNodeStore, RootCountMakesUninitialisedNodesAndFirstNodeInitialisesOne) {
  TBaseTwigTree tree;
  std::vector<std::pair<PTwigNode, PTwigNode>> inits;
  tree.OnInitNode = [&](TBaseTwigTree*, PTwigNode parent, PTwigNode node, TTwigNodeInitStates&) {
    inits.push_back({parent, node});
  };
  tree.SetRootNodeCount(3);
  uint32_t index = 0;
  for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n)) {
    EXPECT_EQ(n->Index, index++);
    EXPECT_EQ(n->States, TTwigNodeStates{NS::vsVisible});
  }
  EXPECT_EQ(index, 3u);
  EXPECT_TRUE(inits.empty());
  PTwigNode first = tree.FirstNode();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].first, nullptr);
  EXPECT_EQ(inits[0].second, first);
  EXPECT_EQ(tree.VisibleNodeCount(), 3u);
  EXPECT_EQ(tree.RangeY(), 75);
}

TEST(TwigNodeStore, ChildCountGrowsAndShrinks) {
  TBaseTwigTree tree;
  PTwigNode top = tree.AddChildNode(nullptr);
  PTwigNode parent = tree.AddChildNode(top);
  // Opens top so that parent is a shown row. Parent itself stays collapsed, which is why its new
  // children must change the counts up to the root but no heights.
  tree.SetNodeExpanded(top, true);
  const uint64_t rootHeight = tree.RootNode()->TotalHeight;
  const uint32_t visible = tree.VisibleNodeCount();
  tree.SetNodeChildCount(parent, 2);  // collapsed: counts grow, heights do not
  EXPECT_TRUE(parent->States.Contains(NS::vsHasChildren));
  EXPECT_EQ(parent->TotalCount, 3u);
  EXPECT_EQ(top->TotalCount, 4u);
  EXPECT_EQ(tree.RootNode()->TotalCount, 5u);
  EXPECT_EQ(tree.RootNode()->TotalHeight, rootHeight);
  EXPECT_EQ(tree.VisibleNodeCount(), visible);
  tree.SetNodeChildCount(parent, 0);
  EXPECT_EQ(parent->ChildCount, 0u);
  // Dropping to zero children does not clear the flag; only the counts fall back, to root, top and
  // parent, which makes 3.
  EXPECT_TRUE(parent->States.Contains(NS::vsHasChildren));
  EXPECT_EQ(tree.RootNode()->TotalCount, 3u);
  ExpectConsistent(tree);
}

TEST(TwigNodeStore, InitNodeAnswersTakeEffect) {
  TBaseTwigTree tree;
  tree.OnInitNode = [&](TBaseTwigTree*, PTwigNode parent, PTwigNode, TTwigNodeInitStates& states) {
    // Only top-level nodes answer expanded with children. FirstNode initialises the first of the
    // two, so the shown rows are 2 top-level nodes plus 4 children, 6 in all.
    if (!parent) states = {IS::ivsHasChildren, IS::ivsExpanded};
  };
  tree.OnInitChildren = [](TBaseTwigTree*, PTwigNode, uint32_t& count) { count = 4; };
  tree.SetRootNodeCount(2);
  PTwigNode first = tree.FirstNode();
  EXPECT_TRUE(tree.IsNodeExpanded(first));
  EXPECT_EQ(first->ChildCount, 4u);
  EXPECT_EQ(tree.VisibleNodeCount(), 6u);
  EXPECT_EQ(tree.RangeY(), 6 * 25);
  ExpectConsistent(tree);
}

// Every initialised node answers filtered, but only top is initialised; the second node keeps its
// row. One of two rows of 25 leaves 25, and taking top out twice would leave 0.
TEST(TwigNodeStore, FilteredAnswerLeavesTheTotalsOnceEvenWhenRepeated) {
  TBaseTwigTree tree;
  tree.OnInitNode = [](TBaseTwigTree*, PTwigNode, PTwigNode, TTwigNodeInitStates& states) {
    states.Include(IS::ivsFiltered);
  };
  PTwigNode top = tree.AddChildNode(nullptr);
  tree.AddChildNode(nullptr);
  tree.InitializeNode(top);
  EXPECT_EQ(tree.VisibleNodeCount(), 1u);
  EXPECT_EQ(tree.RangeY(), 25);
  // A node answered filtered again is not taken out a second time.
  tree.ReinitializeNode(top, false);
  EXPECT_EQ(tree.VisibleNodeCount(), 1u);
  EXPECT_EQ(tree.RangeY(), 25);
  ExpectConsistent(tree);
}

TEST(TwigNodeStore, NewDataSizeReplacesEveryNode) {
  TBaseTwigTree tree;
  int freed = 0;
  tree.OnFreeNode = [&](TBaseTwigTree*, PTwigNode) { ++freed; };
  tree.SetRootNodeCount(5);
  tree.InitializeNode(tree.FirstNodeNoInit());
  tree.NodeDataPointer(tree.LastNodeNoInit());
  // A new size needs new blocks, so node pointers taken before this call must not be used after
  // it. The three nodes that were neither initialised nor had their data read are replaced without
  // a free event.
  tree.SetNodeDataSize(16);
  EXPECT_EQ(freed, 2);  // the initialised one and the one whose data was handed out
  EXPECT_EQ(tree.RootNodeCount(), 5u);
  for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n))
    EXPECT_FALSE(n->States.Contains(NS::vsInitialized));
}

// Reservations are rounded up to 8 bytes: 5 takes 8, so the second area starts 8 past the header
// and the total is 8 + 8 = 16. User data follows that.
TEST(TwigNodeStore, InternalDataLiesBeforeTheUserData) {
  TBaseTwigTree tree;
  const uint32_t first = tree.ReserveInternalData(5);
  const uint32_t second = tree.ReserveInternalData(8);
  EXPECT_EQ(first, kTwigNodeHeaderSize);
  EXPECT_EQ(second, kTwigNodeHeaderSize + 8);
  EXPECT_EQ(tree.TotalInternalDataSize(), 16u);
  PTwigNode node = tree.AddChildNode(nullptr, Value(99));
  EXPECT_EQ(static_cast<char*>(tree.NodeDataPointer(node)) - reinterpret_cast<char*>(node), kTwigNodeHeaderSize + 16);
  // Fills both internal areas to the last byte; the user value right behind them must survive.
  std::memset(reinterpret_cast<char*>(node) + first, 1, 16);
  EXPECT_EQ(ValueOf(tree, node), 99u);
  // Nodes made earlier could not hold data reserved now.
  EXPECT_THROW(tree.ReserveInternalData(8), ETwigTreeError);
}

// Nodes made before the option was set stay. Afterwards an add returns nil and both count setters
// do nothing, so the total remains the root plus 2.
TEST(TwigNodeStore, ReadOnlyTreeMakesNoNodes) {
  TBaseTwigTree tree;
  tree.SetRootNodeCount(2);
  TTwigMiscOptions misc = tree.MiscOptions();
  misc.Include(TTwigMiscOption::toReadOnly);
  tree.SetMiscOptions(misc);
  EXPECT_EQ(tree.AddChildNode(nullptr), nullptr);
  tree.SetRootNodeCount(5);
  tree.SetNodeChildCount(tree.FirstNodeNoInit(), 3);
  EXPECT_EQ(tree.RootNode()->TotalCount, 3u);
}

// While loading, the count is only remembered, with a state flag to mark it. Loaded makes the
// nodes and clears the flag; the total of 5 is the 4 nodes and the root.
TEST(TwigNodeStore, RootCountSetWhileLoadingIsAppliedWhenLoaded) {
  TBaseTwigTree tree;
  tree.BeginLoading();
  tree.SetRootNodeCount(4);
  EXPECT_EQ(tree.RootNode()->FirstChild, nullptr);
  EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsNeedRootCountUpdate));
  tree.Loaded();
  EXPECT_EQ(tree.RootNode()->TotalCount, 5u);
  EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsNeedRootCountUpdate));
  ExpectConsistent(tree);
}

TEST(TwigNodeStore, LinkingIntoACollapsedBranchCountsNoShownRows) {
  TBaseTwigTree tree;
  // Builds a, b and a leaf in a chain, with b left expanded inside the collapsed a. Only a and c
  // are shown, and moving c below b hides it. Looking at b's own expanded state alone would still
  // count c as shown.
  PTwigNode a = tree.AddChildNode(nullptr);
  PTwigNode b = tree.AddChildNode(a);  // a stays collapsed
  tree.AddChildNode(b);
  tree.SetNodeExpanded(a, true);
  tree.SetNodeExpanded(b, true);
  tree.SetNodeExpanded(a, false);  // b is expanded inside a collapsed parent
  PTwigNode c = tree.AddChildNode(nullptr);
  EXPECT_EQ(tree.VisibleNodeCount(), 2u);
  ASSERT_TRUE(tree.MoveTo(c, b, TTwigNodeAttachMode::amAddChildLast));
  EXPECT_EQ(tree.VisibleNodeCount(), 1u);
  ExpectConsistent(tree);
  EXPECT_FALSE(tree.MoveTo(a, b, TTwigNodeAttachMode::amAddChildFirst));  // into its own subtree
}

// A move raises no move events: a veto in OnNodeMoving does not stop the tree's own MoveTo,
// which reports the structure change alone. The dispatchers raise the events for an
// application that calls them.
TEST(TwigNodeStore, MovingANodeRaisesNoMoveEventsButTheirDispatchersDo) {
  TBaseTwigTree tree;
  PTwigNode a = tree.AddChildNode(nullptr);
  PTwigNode b = tree.AddChildNode(nullptr);
  PTwigNode c = tree.AddChildNode(nullptr);
  std::vector<std::string> log;
  tree.OnNodeMoving = [&](TBaseTwigTree*, PTwigNode node, PTwigNode target, bool& allowed) {
    EXPECT_TRUE(allowed);
    // Writes two digits, one for the node and one for the target, so "moving 11" means both were
    // the expected ones.
    log.push_back("moving " + std::to_string(node == c) + std::to_string(target == a));
    allowed = false;
  };
  tree.OnNodeMoved = [&](TBaseTwigTree*, PTwigNode node) { log.push_back("moved " + std::to_string(node == c)); };
  tree.OnStructureChange = [&](TBaseTwigTree*, PTwigNode, TChangeReason reason) {
    if (reason == TChangeReason::crNodeMoved) log.push_back("structure");
  };
  // The move succeeds although the handler would refuse it, and the log holds only the structure
  // entry, which proves the handler was not asked.
  EXPECT_TRUE(tree.MoveTo(c, a, TTwigNodeAttachMode::amAddChildLast));
  EXPECT_EQ(tree.NodeParent(c), a);
  EXPECT_EQ(tree.NextSiblingNode(a), b);
  EXPECT_EQ(log, std::vector<std::string>{"structure"});
  ExpectConsistent(tree);
  // A move into its own subtree is still refused, silently.
  log.clear();
  // After the first move c is a child of a, so a cannot go below it.
  EXPECT_FALSE(tree.MoveTo(a, c, TTwigNodeAttachMode::amAddChildFirst));
  EXPECT_TRUE(log.empty());
  // The dispatchers: the handler's answer, then the report.
  EXPECT_FALSE(tree.FireNodeMoving(c, a));
  tree.FireNodeMoved(c);
  EXPECT_EQ(log, (std::vector<std::string>{"moving 11", "moved 1"}));
}

TEST(TwigNodeStore, DeepChainsAreBuiltWalkedAndFreedWithoutRecursion) {
  // Static, so the lambda can use it by reference in the checks without capturing it.
  static constexpr uint32_t kDepth = 5000;
  OnSmallStack([] {
    TBaseTwigTree tree;
    tree.OnInitNode = [](TBaseTwigTree*, PTwigNode, PTwigNode, TTwigNodeInitStates& states) {
      states.Include(IS::ivsHasChildren);
    };
    uint32_t made = 0;
    // Answers 1 for the first 5000 calls and then 0, which ends the chain. That gives 5001 nodes,
    // or kDepth + 2 with the root, and the last one sits at level 5000.
    tree.OnInitChildren = [&](TBaseTwigTree*, PTwigNode, uint32_t& count) { count = made++ < kDepth ? 1 : 0; };
    tree.SetRootNodeCount(1);
    // From here on each operation covers the whole chain. One that called itself for each level
    // would need 5000 nested frames on the stack.
    tree.InitializeChildNodes(nullptr, true);
    EXPECT_EQ(tree.RootNode()->TotalCount, kDepth + 2);
    EXPECT_EQ(tree.NodeLevel(tree.LastNodeNoInit()), kDepth);
    tree.ExpandAll(nullptr);
    EXPECT_EQ(tree.VisibleNodeCount(), kDepth + 1);
    EXPECT_EQ(tree.RangeY(), (kDepth + 1) * 25);
    tree.SortNodes(0, TSortDirection::sdAscending, true);
    tree.CollapseAll(nullptr);
    EXPECT_EQ(tree.VisibleNodeCount(), 1u);
    int freed = 0;
    tree.OnFreeNode = [&](TBaseTwigTree*, PTwigNode) { ++freed; };
    // Deleting the top node alone must free all 5001 nodes, each reported once, and leave only the
    // root.
    tree.DeleteNode(tree.FirstNodeNoInit());
    EXPECT_EQ(freed, static_cast<int>(kDepth + 1));
    EXPECT_EQ(tree.RootNode()->TotalCount, 1u);
  });
}
