// Update brackets, tree states and the queued change notifications.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tests/twiglatch/twig_check.h"
#include "twiglatch/basetree.h"

using namespace twiglatch;
using namespace twigtest;
using TS = TTwigTreeState;

namespace {

// Records the timer calls a window would get.
class TTimedTree : public TBaseTwigTree {
 public:
  // Each entry pairs the timer id with its delay in milliseconds, in call order, so a test can
  // check both which timer was asked for and for how long.
  std::vector<std::pair<int, uint32_t>> Started;
  std::vector<int> Stopped;

 protected:
  // The overrides only record, so no real time passes: a test decides when a timer elapses by
  // calling TimerFired itself.
  void StartTreeTimer(int id, uint32_t ms) override { Started.push_back({id, ms}); }
  void StopTreeTimer(int id) override { Stopped.push_back(id); }
};

}  // namespace

// Selecting three nodes inside one bracket must queue a single OnChange, delivered by EndUpdate
// and carrying the node selected last. Multi-selection is switched on first because otherwise each
// selection would replace the one before and the final count would be 1, not 3.
TEST(TwigUpdates, SelectionChangesInsideAnUpdateRaiseOneChange) {
  TBaseTwigTree tree;
  TTwigSelectionOptions selection = tree.SelectionOptions();
  selection.Include(TTwigSelectionOption::toMultiSelect);
  tree.SetSelectionOptions(selection);
  tree.SetRootNodeCount(3);
  std::vector<PTwigNode> changes;
  std::vector<TTwigUpdateState> updating;
  tree.OnChange = [&](TBaseTwigTree*, PTwigNode node) { changes.push_back(node); };
  tree.OnUpdating = [&](TBaseTwigTree*, TTwigUpdateState state) { updating.push_back(state); };
  tree.BeginUpdate();
  PTwigNode last = nullptr;
  for (PTwigNode n = tree.FirstNode(); n; n = tree.NextNode(n)) {
    tree.SetNodeSelected(n, true);
    last = n;
  }
  EXPECT_TRUE(changes.empty());
  tree.EndUpdate();
  // Asserted rather than expected, since the next line indexes the first element.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], last);
  EXPECT_EQ(updating, (std::vector<TTwigUpdateState>{TTwigUpdateState::usBegin, TTwigUpdateState::usEnd}));
  EXPECT_EQ(tree.SelectedCount(), 3u);
}

TEST(TwigUpdates, NestedUpdatesReportTheirLevels) {
  TBaseTwigTree tree;
  std::vector<TTwigUpdateState> updating;
  tree.OnUpdating = [&](TBaseTwigTree*, TTwigUpdateState state) { updating.push_back(state); };
  tree.BeginUpdate();
  tree.BeginUpdate();
  EXPECT_TRUE(tree.TreeStates().Contains(TS::tsUpdating));
  tree.EndUpdate();
  EXPECT_TRUE(tree.TreeStates().Contains(TS::tsUpdating));
  tree.EndUpdate();
  EXPECT_FALSE(tree.TreeStates().Contains(TS::tsUpdating));
  using U = TTwigUpdateState;
  // Only the outermost pair reports usBegin and usEnd. The level goes 0, 1, 2, 1, 0, and the two
  // inner steps (1 to 2 and 2 to 1) both report usUpdate.
  EXPECT_EQ(updating, (std::vector<U>{U::usBegin, U::usUpdate, U::usUpdate, U::usEnd}));
  tree.EndUpdate();  // unmatched: the level stays at 0
  EXPECT_EQ(tree.UpdateNesting(), 0u);
}

TEST(TwigUpdates, StateChangeIsRaisedOnlyForRealChanges) {
  TBaseTwigTree tree;
  int raised = 0;
  tree.OnStateChange = [&](TBaseTwigTree*, TTwigTreeStates enter, TTwigTreeStates leave) {
    ++raised;
    // Each raise must name the state that was toggled, in one set or the other.
    EXPECT_TRUE(enter.Contains(TS::tsHint) || leave.Contains(TS::tsHint));
  };
  tree.ChangeTreeStates({TS::tsHint}, {});
  EXPECT_EQ(raised, 1);
  tree.ChangeTreeStates({TS::tsHint}, {});  // already set
  EXPECT_EQ(raised, 1);
  tree.ChangeTreeStates({}, {TS::tsHint});
  tree.ChangeTreeStates({}, {TS::tsHint});  // not set
  EXPECT_EQ(raised, 2);
  // Only the resulting state is checked here, not how many times the event was raised.
  tree.ChangeTreeStates({TS::tsHint}, {TS::tsHint});  // named in both: ends up left
  EXPECT_FALSE(tree.TreeStates().Contains(TS::tsHint));
}

TEST(TwigUpdates, StructureChangesCollapseIntoOneAtTheEnd) {
  struct TCase {
    const char* Name;
    bool DeleteOne;
    TChangeReason Reason;
  };
  // In both cases the last change adds a child to b. Two changes with the same reason keep that
  // reason; a deletion followed by an addition has two different ones, which merge into
  // crAccumulated.
  const TCase cases[] = {{"two adds", false, TChangeReason::crChildAdded},
                         {"add and delete", true, TChangeReason::crAccumulated}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBaseTwigTree tree;
    PTwigNode a = tree.AddChildNode(nullptr);
    PTwigNode b = tree.AddChildNode(nullptr);
    PTwigNode gone = tree.AddChildNode(a);
    std::vector<std::pair<PTwigNode, TChangeReason>> raised;
    // Attached after the three nodes are built, so their own additions are not recorded.
    tree.OnStructureChange = [&](TBaseTwigTree*, PTwigNode node, TChangeReason reason) {
      raised.push_back({node, reason});
    };
    tree.BeginUpdate();
    if (c.DeleteOne) {
      tree.DeleteNode(gone);
      tree.AddChildNode(b);
    } else {
      tree.AddChildNode(a);
      tree.AddChildNode(b);
    }
    EXPECT_TRUE(raised.empty());
    tree.EndUpdate();
    ASSERT_EQ(raised.size(), 1u);
    // The node reported for an addition is the parent that received the child, and the last change
    // in the bracket decides it.
    EXPECT_EQ(raised[0].first, b);
    EXPECT_EQ(raised[0].second, c.Reason);
  }
}

TEST(TwigUpdates, ChangeDelayWaitsForTheTimerAndKeepsTheLastNode) {
  TTimedTree tree;
  tree.SetChangeDelay(100);
  tree.SetRootNodeCount(2);
  std::vector<PTwigNode> changes;
  tree.OnChange = [&](TBaseTwigTree*, PTwigNode node) { changes.push_back(node); };
  PTwigNode first = tree.FirstNode();
  PTwigNode second = tree.NextNode(first);
  tree.SetNodeSelected(first, true);
  EXPECT_TRUE(changes.empty());
  ASSERT_EQ(tree.Started.size(), 1u);
  // The first selection starts the change timer with the configured delay instead of raising
  // OnChange.
  EXPECT_EQ(tree.Started[0], std::make_pair(kChangeTimer, 100u));
  tree.SetNodeSelected(second, true);  // single selection: the first is deselected
  EXPECT_TRUE(changes.empty());
  // Stands for the delay running out: the queued change is raised once, for the second node, and
  // then both the pending state and the pending node are cleared.
  tree.TimerFired(kChangeTimer);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], second);
  EXPECT_FALSE(tree.TreeStates().Contains(TS::tsChangePending));
  EXPECT_EQ(tree.PendingChangeNode(), nullptr);
}

// An exception from OnChange must reach the caller of EndUpdate, yet leave the nesting level at 0
// and the pending sort done.
TEST(TwigUpdates, FailingChangeHandlerStillEndsTheUpdate) {
  TBaseTwigTree tree;
  tree.SetRootNodeCount(3);
  tree.SetHeaderSort(0, TSortDirection::sdDescending);
  int order = 0;
  // Stores 0, 1, 2 in node order. No data size is set, so the tree's default node data must have
  // room for an int.
  for (PTwigNode n = tree.FirstNode(); n; n = tree.NextNode(n)) *static_cast<int*>(tree.NodeDataPointer(n)) = order++;
  tree.OnCompareNodes = [](TBaseTwigTree* t, PTwigNode a, PTwigNode b, TColumnIndex, int32_t& result) {
    // Compares in ascending order; the tree applies the descending direction, which brings the
    // node holding 2 to the front.
    result = *static_cast<int*>(t->NodeDataPointer(a)) - *static_cast<int*>(t->NodeDataPointer(b));
  };
  std::vector<TTwigUpdateState> updating;
  tree.OnUpdating = [&](TBaseTwigTree*, TTwigUpdateState state) { updating.push_back(state); };
  tree.OnChange = [](TBaseTwigTree*, PTwigNode) { throw std::runtime_error("handler"); };
  tree.BeginUpdate();
  tree.SetNodeSelected(tree.FirstNode(), true);
  EXPECT_THROW(tree.EndUpdate(), std::runtime_error);
  EXPECT_EQ(tree.UpdateNesting(), 0u);
  EXPECT_EQ(*static_cast<int*>(tree.NodeDataPointer(tree.FirstNode())), 2);  // the sort ran
  EXPECT_EQ(updating.back(), TTwigUpdateState::usBegin);                     // no usEnd
}

// Cancelling from inside a comparison stops the sort after that call, where sorting 50 nodes in
// full would take at least 49. The start and end events still come as a pair, and the cancel flag
// does not outlast the operation.
TEST(TwigUpdates, OperationsBracketSortingAndCanBeCanceled) {
  TBaseTwigTree tree;
  tree.SetRootNodeCount(50);
  std::vector<std::pair<char, TTwigOperationKind>> operations;
  tree.OnStartOperation = [&](TBaseTwigTree*, TTwigOperationKind k) { operations.push_back({'+', k}); };
  tree.OnEndOperation = [&](TBaseTwigTree*, TTwigOperationKind k) { operations.push_back({'-', k}); };
  int compared = 0;
  tree.OnCompareNodes = [&](TBaseTwigTree* t, PTwigNode, PTwigNode, TColumnIndex, int32_t& result) {
    ++compared;
    result = 1;  // would reverse every pair
    t->CancelOperation();
  };
  EXPECT_FALSE(tree.OperationCanceled());
  tree.SortChildNodes(nullptr, 0, TSortDirection::sdAscending, false);
  EXPECT_EQ(compared, 1);
  EXPECT_FALSE(tree.OperationCanceled());
  using K = TTwigOperationKind;
  EXPECT_EQ(operations, (std::vector<std::pair<char, K>>{{'+', K::okSortNode}, {'-', K::okSortNode}}));
  // An interrupted sort must still leave sibling links, indexes and totals intact.
  ExpectConsistent(tree);
}
