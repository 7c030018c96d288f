// Deleting, clearing and resetting nodes, and deletions asked for from inside the tree's
// own events (run under ASan: a dangling node would be reported).
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tests/twiglatch/twig_check.h"
#include "twiglatch/basetree.h"

using namespace twiglatch;
using namespace twigtest;
using NS = TTwigNodeState;

namespace {

// Three top-level nodes with three children each, all expanded and numbered in tree order.
void Build(TBaseTwigTree& tree) {
  // Values run 1 to 12 in tree order: the top nodes get 1, 5 and 9, their children 2 to 4, 6 to 8
  // and 10 to 12. The tests rely on these numbers. With the root itself, the root's TotalCount is
  // 13.
  uint64_t next = 1;
  for (int i = 0; i < 3; ++i) {
    PTwigNode top = tree.AddChildNode(nullptr, Value(next++));
    for (int j = 0; j < 3; ++j) tree.AddChildNode(top, Value(next++));
    tree.SetNodeExpanded(top, true);
  }
}

// Linear walk using the NoInit calls, so that looking a node up does not initialise the nodes it
// passes. Returns null when no node holds the value.
PTwigNode Find(TBaseTwigTree& tree, uint64_t value) {
  for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n))
    if (ValueOf(tree, n) == value) return n;
  return nullptr;
}

}  // namespace

TEST(TwigDeleting, OnlyChildOfACollapsedParent) {
  TBaseTwigTree tree;
  PTwigNode parent = tree.AddChildNode(nullptr);
  PTwigNode child = tree.AddChildNode(parent);
  tree.AddChildNode(child);
  // TotalCount includes the node itself: parent, child and grandchild make 3. Deleting child takes
  // its subtree along, leaving 1 here and 2 at the root (root plus parent).
  EXPECT_EQ(parent->TotalCount, 3u);
  tree.DeleteNode(child);
  EXPECT_FALSE(parent->States.Contains(NS::vsHasChildren));
  EXPECT_FALSE(tree.IsNodeExpanded(parent));
  EXPECT_EQ(parent->TotalCount, 1u);
  EXPECT_EQ(tree.RootNode()->TotalCount, 2u);
  ExpectConsistent(tree);
}

TEST(TwigDeleting, ReindexRenumbersTheLaterSiblings) {
  for (bool reindex : {true, false}) {
    TBaseTwigTree tree;
    tree.SetRootNodeCount(3);
    PTwigNode second = tree.FirstNodeNoInit()->NextSibling;
    PTwigNode third = second->NextSibling;
    tree.DeleteNode(second, reindex);
    // Without reindexing the last node keeps its old index 2 although just two nodes remain, so
    // Index is then no longer the position among the siblings.
    EXPECT_EQ(third->Index, reindex ? 1u : 2u);
    EXPECT_EQ(tree.RootNodeCount(), 2u);
  }
}

TEST(TwigDeleting, FreeNodeOnlyForNodesThatWereLookedAt) {
  // The captured locals are declared before the tree and so outlive it; the tree's destructor can
  // still raise OnFreeNode into them.
  int freed = 0;
  std::vector<PTwigNode> seen;
  TBaseTwigTree tree;
  tree.OnFreeNode = [&](TBaseTwigTree*, PTwigNode node) {
    ++freed;
    seen.push_back(node);
  };
  tree.SetRootNodeCount(5);
  tree.Clear();
  // These five nodes were neither initialised nor asked for their data, so freeing them raises no
  // event.
  EXPECT_EQ(freed, 0);
  tree.SetRootNodeCount(5);
  PTwigNode first = tree.FirstNode();  // initialised
  PTwigNode last = tree.LastNodeNoInit();
  tree.NodeDataPointer(last);  // data handed out
  tree.Clear();
  // Two of the five nodes qualify, one by initialisation and one by its data pointer alone. The
  // order shows that a clear frees siblings from last to first.
  EXPECT_EQ(seen, (std::vector<PTwigNode>{last, first}));
  EXPECT_EQ(tree.RootNode()->TotalCount, 1u);
  EXPECT_EQ(tree.RangeY(), 0);
}

TEST(TwigDeleting, SelectedNodeRaisesItsChangeBeforeTheDeleteReturns) {
  std::vector<PTwigNode> changes;
  TBaseTwigTree tree;
  // With a delay set, the change from selecting would normally come later. The delete has to
  // deliver it at once, while the pointer still names the node.
  tree.SetChangeDelay(500);
  tree.SetRootNodeCount(3);
  PTwigNode node = tree.FirstNode();
  tree.SetNodeSelected(node, true);
  tree.OnChange = [&](TBaseTwigTree*, PTwigNode n) { changes.push_back(n); };
  tree.DeleteNode(node);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], node);  // the pointer only, never read
  EXPECT_EQ(tree.SelectedCount(), 0u);
  // Inside an update the selection shrinks at the end.
  PTwigNode other = tree.FirstNode();
  tree.SetChangeDelay(0);
  tree.SetNodeSelected(other, true);
  // Drops what selecting the node reported, so the checks below see just the events of the delete
  // and of EndUpdate.
  changes.clear();
  tree.BeginUpdate();
  tree.DeleteNode(other);
  EXPECT_TRUE(changes.empty());
  tree.EndUpdate();
  EXPECT_EQ(tree.SelectedCount(), 0u);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], nullptr);  // the node it named is gone
}

TEST(TwigDeleting, FocusedNodeLeavesNoFocus) {
  std::vector<PTwigNode> focus;
  TBaseTwigTree tree;
  tree.SetRootNodeCount(2);
  PTwigNode node = tree.FirstNode();
  tree.SetFocusNode(node);
  EXPECT_EQ(tree.FocusNode(), node);
  // Attached after the focus was set, so the single null recorded below comes from the delete.
  tree.OnFocusChanged = [&](TBaseTwigTree*, PTwigNode n, TColumnIndex) { focus.push_back(n); };
  tree.DeleteNode(node);
  EXPECT_EQ(tree.FocusNode(), nullptr);
  EXPECT_EQ(focus, (std::vector<PTwigNode>{nullptr}));
}

TEST(TwigDeleting, DeleteSelectionFreesASelectedSubtreeOnce) {
  std::vector<uint64_t> freed;
  TBaseTwigTree tree;
  TTwigSelectionOptions selection = tree.SelectionOptions();
  selection.Include(TTwigSelectionOption::toMultiSelect);
  tree.SetSelectionOptions(selection);
  Build(tree);
  // The handler reads the node's value, so the node's data must still be intact when OnFreeNode is
  // raised.
  tree.OnFreeNode = [&](TBaseTwigTree* t, PTwigNode n) { freed.push_back(ValueOf(*t, n)); };
  tree.SetNodeSelected(Find(tree, 1), true);
  tree.SetNodeSelected(Find(tree, 3), true);   // inside the first subtree
  tree.SetNodeSelected(Find(tree, 10), true);  // a child of the third
  tree.DeleteSelection();
  // Node 10 goes first, then the subtree of 1 with its children last to first and the parent at
  // the end. Node 3 is selected and also lies in that subtree, yet appears once. Five of 13 are
  // gone, which leaves the 8 checked below.
  EXPECT_EQ(freed, (std::vector<uint64_t>{10, 4, 3, 2, 1}));
  EXPECT_EQ(tree.SelectedCount(), 0u);
  EXPECT_EQ(tree.RootNode()->TotalCount, 8u);
  ExpectConsistent(tree);
}

TEST(TwigDeleting, ResetNodeAsksForItsChildrenAgain) {
  int inits = 0, childInits = 0, resets = 0;
  TBaseTwigTree tree;
  tree.OnInitNode = [&](TBaseTwigTree*, PTwigNode parent, PTwigNode, TTwigNodeInitStates& states) {
    ++inits;
    // Top-level nodes arrive with a null parent. Limiting the flag to them stops the tree at one
    // level of children.
    if (!parent) states.Include(TTwigNodeInitState::ivsHasChildren);
  };
  tree.OnInitChildren = [&](TBaseTwigTree*, PTwigNode, uint32_t& count) {
    ++childInits;
    count = 2;
  };
  tree.OnResetNode = [&](TBaseTwigTree*, PTwigNode) { ++resets; };
  tree.SetRootNodeCount(1);
  PTwigNode top = tree.FirstNode();
  tree.SetNodeExpanded(top, true);
  EXPECT_EQ(top->ChildCount, 2u);
  const int initsBefore = inits, childBefore = childInits;
  tree.ResetNode(top);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(top->ChildCount, 0u);
  EXPECT_FALSE(top->States.Contains(NS::vsInitialized));
  EXPECT_FALSE(tree.IsNodeExpanded(top));
  // This call does the work counted below: it initialises top again, asks for its child count,
  // then initialises the first child but not the second.
  EXPECT_NE(tree.FirstChildNode(top), nullptr);
  EXPECT_EQ(childInits, childBefore + 1);
  EXPECT_EQ(inits, initsBefore + 2);  // the node itself and its first child
  ExpectConsistent(tree);
}

TEST(TwigDeleting, ReadOnlyTreeKeepsItsNodesUntilDestroyed) {
  int freed = 0;
  {
    TBaseTwigTree tree;
    tree.OnFreeNode = [&](TBaseTwigTree*, PTwigNode) { ++freed; };
    Build(tree);
    TTwigMiscOptions misc = tree.MiscOptions();
    misc.Include(TTwigMiscOption::toReadOnly);
    tree.SetMiscOptions(misc);
    tree.DeleteNode(tree.FirstNodeNoInit());
    tree.DeleteChildNodes(tree.FirstNodeNoInit());
    tree.Clear();
    EXPECT_EQ(tree.RootNode()->TotalCount, 13u);
    EXPECT_EQ(freed, 0);
  }
  // The refused calls freed nothing; leaving the block destroys the tree, and its destructor frees
  // all 12 nodes despite the read-only option.
  EXPECT_EQ(freed, 12);
}

// Deletions asked for from inside events: each handler below would leave the running
// delete, walk or sort with a freed node if the deletion happened at once.
TEST(TwigDeleting, DeletesInsideEventsWaitForTheRunningOperation) {
  // Arm prepares the built tree and installs the handlers; Run then starts the one operation
  // during which they fire.
  struct TCase {
    const char* Name;
    std::function<void(TBaseTwigTree&)> Arm;
    std::function<void(TBaseTwigTree&)> Run;
  };
  const TCase cases[] = {
      {"free node deletes its next sibling during a clear",
       [](TBaseTwigTree& t) {
         t.OnFreeNode = [](TBaseTwigTree* s, PTwigNode n) {
           // A clear frees siblings from last to first, so the previous sibling is the one due to
           // be freed next.
           if (n->PrevSibling) s->DeleteNode(n->PrevSibling);
         };
       },
       [](TBaseTwigTree& t) { t.Clear(); }},
      {"free node deletes its parent and itself",
       [](TBaseTwigTree& t) {
         t.OnFreeNode = [](TBaseTwigTree* s, PTwigNode n) {
           s->DeleteNode(n);
           if (s->NodeParent(n)) s->DeleteNode(s->NodeParent(n));
         };
       },
       [](TBaseTwigTree& t) { t.DeleteNode(Find(t, 5)); }},
      {"free node clears the whole tree",
       [](TBaseTwigTree& t) { t.OnFreeNode = [](TBaseTwigTree* s, PTwigNode) { s->Clear(); }; },
       [](TBaseTwigTree& t) { t.DeleteNode(Find(t, 7)); }},
      {"structure change deletes the parent of the deleted node",
       [](TBaseTwigTree& t) {
         t.OnStructureChange = [](TBaseTwigTree* s, PTwigNode n, TChangeReason r) {
           if (n && r == TChangeReason::crChildDeleted) s->DeleteNode(n);
         };
       },
       [](TBaseTwigTree& t) { t.DeleteNode(Find(t, 3)); }},
      {"change of a deselected node deletes it",
       [](TBaseTwigTree& t) {
         // Selected before OnChange is attached, so the handler first runs when the delete
         // deselects the node.
         t.SetNodeSelected(Find(t, 6), true);
         t.OnChange = [](TBaseTwigTree* s, PTwigNode n) {
           if (n) s->DeleteNode(n);
         };
       },
       [](TBaseTwigTree& t) { t.DeleteNode(Find(t, 6)); }},
      {"collapsed deletes the collapsing node",
       [](TBaseTwigTree& t) {
         TTwigAutoOptions a = t.AutoOptions();
         a.Include(TTwigAutoOption::toAutoFreeOnCollapse);
         t.SetAutoOptions(a);
         t.OnCollapsed = [](TBaseTwigTree* s, PTwigNode n) { s->DeleteNode(n); };
       },
       [](TBaseTwigTree& t) { t.SetNodeExpanded(Find(t, 1), false); }},
      {"init node deletes the node being walked to",
       [](TBaseTwigTree& t) {
         // Makes node 9 uninitialised again, so the walk raises OnInitNode on reaching it. Its
         // children go too, before the loop below takes its count.
         t.ResetNode(Find(t, 9));
         t.OnInitNode = [](TBaseTwigTree* s, PTwigNode, PTwigNode n, TTwigNodeInitStates&) { s->DeleteNode(n); };
       },
       [](TBaseTwigTree& t) {
         // Writing to Align touches the memory of each node the walk returns, so a node freed too
         // early by the handler shows up under ASan.
         for (PTwigNode n = t.FirstNode(); n; n = t.NextNode(n)) n->Align = 7;
       }},
      {"compare deletes and adds during a sort",
       [](TBaseTwigTree& t) {
         t.OnCompareNodes = [](TBaseTwigTree* s, PTwigNode a, PTwigNode b, TColumnIndex, int32_t& r) {
           s->DeleteNode(a);
           EXPECT_EQ(s->AddChildNode(a), nullptr);  // the list is being relinked
           // Ordering by address gives a nonzero result for two different nodes and reads nothing
           // from them.
           r = a < b ? 1 : -1;
         };
       },
       [](TBaseTwigTree& t) { t.SortNodes(0, TSortDirection::sdAscending, true); }},
      {"free node adds children to a node being deleted",
       [](TBaseTwigTree& t) {
         t.OnFreeNode = [](TBaseTwigTree* s, PTwigNode n) {
           EXPECT_EQ(s->AddChildNode(n), nullptr);
           // Node 9 is top-level and has no parent here; AddChildNode(nullptr) would add a
           // top-level node instead of being refused.
           if (s->NodeParent(n)) {
             EXPECT_EQ(s->AddChildNode(s->NodeParent(n)), nullptr);
           }
         };
       },
       [](TBaseTwigTree& t) { t.DeleteNode(Find(t, 9)); }},
      {"focus change during a clear focuses a node being freed",
       [](TBaseTwigTree& t) {
         t.SetFocusNode(Find(t, 12));
         // Node 12 is freed early in the clear, and losing the focus raises this event. The
         // handler then picks node 1, which the same clear has yet to free.
         t.OnFocusChanged = [](TBaseTwigTree* s, PTwigNode, TColumnIndex) { s->SetFocusNode(s->FirstNodeNoInit()); };
       },
       [](TBaseTwigTree& t) { t.Clear(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int freed = 0;
    TBaseTwigTree tree;
    Build(tree);
    c.Arm(tree);
    // Taken after Arm, since arming may already remove nodes. The root is subtracted because its
    // TotalCount includes itself.
    const uint32_t count = tree.RootNode()->TotalCount - 1;
    auto freeHandler = tree.OnFreeNode;
    // Wraps the case's own handler, held by copy because this assignment replaces it, and counts
    // before calling it.
    tree.OnFreeNode = [&, freeHandler](TBaseTwigTree* s, PTwigNode n) {
      ++freed;
      if (freeHandler) freeHandler(s, n);
    };
    c.Run(tree);
    ExpectConsistent(tree);
    // Nodes freed plus nodes left must equal the start count, so none is lost or freed twice.
    // Deleting 3 and then its parent 1 frees 4 and leaves a TotalCount of 9: 4 + 9 - 1 = 12.
    EXPECT_EQ(static_cast<uint32_t>(freed) + tree.RootNode()->TotalCount - 1, count);
    // A focused node must still be linked into the tree.
    EXPECT_EQ(tree.FocusNode() == nullptr || tree.FocusNode()->Parent != nullptr, true);
    // From here the handlers no longer interfere, so the final clear frees whatever the case left
    // over.
    tree.OnFreeNode = [&](TBaseTwigTree*, PTwigNode) { ++freed; };
    tree.OnInitNode = nullptr;
    tree.OnCompareNodes = nullptr;
    tree.Clear();
    EXPECT_EQ(static_cast<uint32_t>(freed), count);
  }
}

TEST(TwigDeleting, FailingFreeHandlerStillFreesEverything) {
  int freed = 0;
  TBaseTwigTree tree;
  Build(tree);
  tree.OnFreeNode = [&](TBaseTwigTree*, PTwigNode) {
    ++freed;
    throw std::runtime_error("free");
  };
  EXPECT_THROW(tree.DeleteNode(Find(tree, 1)), std::runtime_error);
  // Node 1 and its three children each got their event although every call threw; the exception
  // reaches the caller only after the subtree is freed.
  EXPECT_EQ(freed, 4);
  ExpectConsistent(tree);
  // The update level must return to zero on the exception path too, or the tree would stay locked
  // in an update.
  EXPECT_EQ(tree.UpdateNesting(), 0u);
  EXPECT_THROW(tree.Clear(), std::runtime_error);
  EXPECT_EQ(freed, 12);
  // With no nodes left, the tree's destructor has none to pass to the throwing handler.
  EXPECT_EQ(tree.RootNode()->TotalCount, 1u);
  EXPECT_EQ(tree.UpdateNesting(), 0u);
}
