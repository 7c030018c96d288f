// Walking the tree in every order, sorting children, and the position marks.
#include <algorithm>

#include "twiglatch/basetree.h"
#include "twiglatch/internal.h"

namespace twiglatch {

// Both the caller's wish and the paint option are needed; without toChildrenAbove the walks run
// with children below whatever the caller passes.
bool TBaseTwigTree::ChildrenAboveActive(bool childrenAbove) const {
  return childrenAbove && FPaintOptions.Contains(TTwigPaintOption::toChildrenAbove);
}

// Null and the root are accepted and left alone, so callers can pass a link such as FirstChild
// without testing it.
void TBaseTwigTree::EnsureInitialized(PTwigNode node) {
  if (node && node != FRoot && !Has(node, NS::vsInitialized)) DoInitializeNode(node);
}

void TBaseTwigTree::EnsureChildren(PTwigNode node) {
  // A node is initialised before its children are asked for: its answer may name them.
  EnsureInitialized(node);
  // Only a node that claims children but has none yet is asked; once children exist this does
  // nothing.
  if (node && Has(node, NS::vsHasChildren) && node->ChildCount == 0) DoInitializeChildren(node);
}

// Follows first children down to the node that a children-above walk visits first in this subtree.
// Each level is initialised before its FirstChild is read, because that may create the children.
PTwigNode TBaseTwigTree::DeepestFirst(PTwigNode node, bool init) {
  while (node) {
    if (init) {
      EnsureInitialized(node);
      EnsureChildren(node);
    }
    if (!node->FirstChild) break;
    node = node->FirstChild;
  }
  return node;
}

// The mirror of DeepestFirst: the last node of the subtree when children come below their parent.
PTwigNode TBaseTwigTree::DeepestLast(PTwigNode node, bool init) {
  while (node) {
    if (init) {
      EnsureInitialized(node);
      EnsureChildren(node);
    }
    if (!node->LastChild) break;
    node = node->LastChild;
  }
  return node;
}

// ---- All nodes --------------------------------------------------------------------------

// One step of a walk over all nodes. Forward with children below (and backward with children
// above) enters a node's children first; the other two go to the sibling's deepest end.
PTwigNode TBaseTwigTree::WalkStep(PTwigNode node, bool forward, bool intoChildren, bool init) {
  if (!node || node == FRoot) return nullptr;
  PTwigNode result = nullptr;
  auto sibling = [forward](PTwigNode n) { return forward ? n->NextSibling : n->PrevSibling; };
  if (intoChildren) {
    if (init) EnsureChildren(node);
    if (PTwigNode child = forward ? node->FirstChild : node->LastChild) {
      result = child;
    } else {
      // No children, so climb until a level has a sibling. With A holding a1 and a2, followed by
      // B, the step after a2 climbs to A and gives B. Reaching the root means the walk is over.
      PTwigNode run = node;
      while (run != FRoot && !sibling(run)) run = run->Parent;
      result = run == FRoot ? nullptr : sibling(run);
    }
  } else if (PTwigNode next = sibling(node)) {
    result = forward ? DeepestFirst(next, init) : DeepestLast(next, init);
  } else {
    // In this order a parent comes after its children in walking direction, so with no sibling
    // left the parent is next; the root itself is never handed out.
    result = node->Parent == FRoot ? nullptr : node->Parent;
  }
  if (init) EnsureInitialized(result);
  return result;
}

PTwigNode TBaseTwigTree::NextNodeStep(PTwigNode node, bool childrenAbove, bool init) {
  return WalkStep(node, true, !ChildrenAboveActive(childrenAbove), init);
}

// Walking backward reverses the order, so the choice is the opposite of NextNodeStep: with
// children above, the node before a parent is its last child.
PTwigNode TBaseTwigTree::PreviousNodeStep(PTwigNode node, bool childrenAbove, bool init) {
  return WalkStep(node, false, ChildrenAboveActive(childrenAbove), init);
}

PTwigNode TBaseTwigTree::FirstNode(bool childrenAbove) {
  // Initialising can run application handlers that ask for deletions. Watched holds these back
  // until the work is done and keeps the result registered while they run.
  return Watched([&]() -> PTwigNode {
    PTwigNode first = FRoot->FirstChild;
    if (!first) return nullptr;
    if (ChildrenAboveActive(childrenAbove)) return DeepestFirst(first, true);
    EnsureInitialized(first);
    return first;
  });
}

// Finds the same starting node as FirstNode among the nodes that exist now, creating and
// initialising none.
PTwigNode TBaseTwigTree::FirstNodeNoInit(bool childrenAbove) const {
  PTwigNode first = FRoot->FirstChild;
  if (first && ChildrenAboveActive(childrenAbove))
    while (first->FirstChild) first = first->FirstChild;
  return first;
}

// Uninitialised nodes are passed over, not initialised, so this can return null in a tree that has
// nodes.
PTwigNode TBaseTwigTree::FirstInitializedNode(bool childrenAbove) const {
  PTwigNode run = FirstNodeNoInit(childrenAbove);
  while (run && !Has(run, NS::vsInitialized)) run = NextNodeNoInit(run, childrenAbove);
  return run;
}

PTwigNode TBaseTwigTree::NextNode(PTwigNode node, bool childrenAbove) {
  return Watched([&]() -> PTwigNode {
    return NextNodeStep(node, childrenAbove, true);
  });
}

PTwigNode TBaseTwigTree::NextNodeNoInit(PTwigNode node, bool childrenAbove) const {
  // Casting const away is sound here because a step with init false only follows links and changes
  // nothing.
  return const_cast<TBaseTwigTree*>(this)->NextNodeStep(node, childrenAbove, false);
}

PTwigNode TBaseTwigTree::NextInitializedNode(PTwigNode node, bool childrenAbove) const {
  PTwigNode run = NextNodeNoInit(node, childrenAbove);
  while (run && !Has(run, NS::vsInitialized)) run = NextNodeNoInit(run, childrenAbove);
  return run;
}

PTwigNode TBaseTwigTree::PreviousNode(PTwigNode node, bool childrenAbove) {
  return Watched([&]() -> PTwigNode {
    return PreviousNodeStep(node, childrenAbove, true);
  });
}

PTwigNode TBaseTwigTree::PreviousNodeNoInit(PTwigNode node, bool childrenAbove) const {
  return const_cast<TBaseTwigTree*>(this)->PreviousNodeStep(node, childrenAbove, false);
}

PTwigNode TBaseTwigTree::FirstChildNode(PTwigNode node) {
  return Watched([&]() -> PTwigNode {
    // Null stands for the root, so this gives the first top-level node.
    if (!node) node = FRoot;
    EnsureChildren(node);
    EnsureInitialized(node->FirstChild);
    // The link is read again after initialising instead of being kept from before, so it reflects
    // what the handlers left in place.
    return node->FirstChild;
  });
}

PTwigNode TBaseTwigTree::LastChildNode(PTwigNode node) {
  return Watched([&]() -> PTwigNode {
    if (!node) node = FRoot;
    EnsureChildren(node);
    EnsureInitialized(node->LastChild);
    return node->LastChild;
  });
}

PTwigNode TBaseTwigTree::LastChildNodeNoInit(PTwigNode node) const { return (node ? node : FRoot)->LastChild; }

// Gives the last node within the subtree of node, or of the whole tree for null.
PTwigNode TBaseTwigTree::LastNode(PTwigNode node, bool childrenAbove) {
  return Watched([&]() -> PTwigNode {
    if (!node) node = FRoot;
    EnsureChildren(node);
    PTwigNode last = node->LastChild;
    if (!last) return nullptr;
    // With children above, a parent follows its whole subtree, so the last child itself is the end
    // and no descent is needed.
    if (ChildrenAboveActive(childrenAbove)) {
      EnsureInitialized(last);
      return last;
    }
    return DeepestLast(last, true);
  });
}

PTwigNode TBaseTwigTree::LastNodeNoInit(PTwigNode node, bool childrenAbove) const {
  PTwigNode last = (node ? node : FRoot)->LastChild;
  if (last && !ChildrenAboveActive(childrenAbove))
    while (last->LastChild) last = last->LastChild;
  return last;
}

PTwigNode TBaseTwigTree::NextSiblingNode(PTwigNode node) {
  // The root has no siblings and is not a node for callers, so it is answered like null.
  if (!node || node == FRoot) return nullptr;
  return Watched([&]() -> PTwigNode {
    EnsureInitialized(node->NextSibling);
    return node->NextSibling;
  });
}

PTwigNode TBaseTwigTree::PreviousSiblingNode(PTwigNode node) {
  if (!node || node == FRoot) return nullptr;
  return Watched([&]() -> PTwigNode {
    EnsureInitialized(node->PrevSibling);
    return node->PrevSibling;
  });
}

// ---- Selected nodes ---------------------------------------------------------------------

PTwigNode TBaseTwigTree::FirstSelectedNode(bool childrenAbove) {
  // The count spares a walk over the whole tree when nothing is selected.
  if (FSelectedCount == 0) return nullptr;
  return Watched([&]() -> PTwigNode {
    // The search runs without initialising, so looking for a selection does not initialise the
    // nodes it passes; only the one found is initialised.
    PTwigNode run = FirstNodeNoInit(childrenAbove);
    while (run && !Has(run, NS::vsSelected)) run = NextNodeNoInit(run, childrenAbove);
    EnsureInitialized(run);
    return run;
  });
}

PTwigNode TBaseTwigTree::NextSelectedNode(PTwigNode node, bool childrenAbove) {
  if (FSelectedCount == 0) return nullptr;
  // Null starts from the beginning, so a loop can begin with null and feed each result back in.
  if (!node) return FirstSelectedNode(childrenAbove);
  return Watched([&]() -> PTwigNode {
    PTwigNode run = NextNodeNoInit(node, childrenAbove);
    while (run && !Has(run, NS::vsSelected)) run = NextNodeNoInit(run, childrenAbove);
    EnsureInitialized(run);
    return run;
  });
}

// ---- Visible nodes ----------------------------------------------------------------------

PTwigNode TBaseTwigTree::VisibleAncestor(PTwigNode node, bool includeFiltered) const {
  // Climbs to the nearest ancestor that is itself shown and whose own ancestors are too. The root
  // ends the climb and is also the answer when nothing nearer fits; null comes back only for null
  // or the root.
  if (!node || node == FRoot) return nullptr;
  for (PTwigNode run = node->Parent; run; run = run == FRoot ? nullptr : run->Parent)
    if (IsNodeFullyShown(run) && (includeFiltered || run == FRoot || !IsFilteredOut(run)) &&
        (run == FRoot || AncestorsShown(run)))
      return run;
  return FRoot;
}

namespace {

// Tests the given node first and then its siblings in the walking direction, so a node already
// marked visible is returned as it is.
PTwigNode VisibleFrom(PTwigNode node, bool forward) {
  while (node && !Has(node, NS::vsVisible)) node = forward ? node->NextSibling : node->PrevSibling;
  return node;
}

}  // namespace

// One step of a walk over the shown nodes, entering children or a sibling's deepest shown
// end as WalkStep does; filtered nodes are passed over unless asked for.
PTwigNode TBaseTwigTree::VisibleWalkStep(PTwigNode node, bool forward, bool intoChildren, bool init,
                                         bool includeFiltered) {
  if (!node || node == FRoot) return nullptr;
  // A step from a hidden node starts at its nearest shown ancestor. Filtered ancestors are
  // accepted here because the loop below does its own filtering on the results.
  if (!IsNodeFullyShown(node)) {
    node = VisibleAncestor(node, true);
    if (!node || node == FRoot) return nullptr;
  }
  auto sibling = [forward](PTwigNode n) { return VisibleFrom(forward ? n->NextSibling : n->PrevSibling, forward); };
  for (;;) {
    PTwigNode result = nullptr;
    if (intoChildren) {
      // A collapsed node's children are skipped, and with init set they are not even created.
      if (Has(node, NS::vsExpanded)) {
        if (init) EnsureChildren(node);
        result = VisibleFrom(forward ? node->FirstChild : node->LastChild, forward);
      }
      // Runs only while no child was found: first the node's own next sibling, then that of each
      // ancestor, stopping before the root.
      for (PTwigNode run = node; !result && run != FRoot; run = run->Parent) result = sibling(run);
    } else if (PTwigNode next = sibling(node)) {
      result = DeepestShownFrom(next, forward, init);
    } else {
      result = node->Parent == FRoot ? nullptr : node->Parent;
    }
    if (!result) return nullptr;
    if (init) EnsureInitialized(result);
    if (includeFiltered || !IsFilteredOut(result)) return result;
    // A filtered node is not returned but the walk goes on from it, so unfiltered nodes among its
    // shown children are still found.
    node = result;
  }
}

PTwigNode TBaseTwigTree::NextVisibleStep(PTwigNode node, bool childrenAbove, bool init, bool includeFiltered) {
  return VisibleWalkStep(node, true, !ChildrenAboveActive(childrenAbove), init, includeFiltered);
}

// As in PreviousNodeStep, children are entered when they lie above their parent, since they then
// come right before it.
PTwigNode TBaseTwigTree::PreviousVisibleStep(PTwigNode node, bool childrenAbove, bool init, bool includeFiltered) {
  return VisibleWalkStep(node, false, ChildrenAboveActive(childrenAbove), init, includeFiltered);
}

// The node itself or, while it is expanded, its first (or last) shown child, down to the
// deepest one: where a visible walk enters a subtree.
PTwigNode TBaseTwigTree::DeepestShownFrom(PTwigNode node, bool first, bool init) {
  for (;;) {
    // Initialising comes before the vsExpanded test, because a node's initialisation may decide
    // whether it is expanded.
    if (init) EnsureInitialized(node);
    if (!Has(node, NS::vsExpanded)) return node;
    if (init) EnsureChildren(node);
    PTwigNode child = VisibleFrom(first ? node->FirstChild : node->LastChild, first);
    // An expanded node whose children are all hidden is itself the deepest shown one. The result
    // may be filtered; VisibleWalkStep checks that.
    if (!child) return node;
    node = child;
  }
}

PTwigNode TBaseTwigTree::NextVisibleNode(PTwigNode node, bool childrenAbove) {
  return Watched([&]() -> PTwigNode {
    return NextVisibleStep(node, childrenAbove, true, false);
  });
}

PTwigNode TBaseTwigTree::NextVisibleNodeNoInit(PTwigNode node, bool childrenAbove) const {
  return const_cast<TBaseTwigTree*>(this)->NextVisibleStep(node, childrenAbove, false, false);
}

PTwigNode TBaseTwigTree::PreviousVisibleNode(PTwigNode node, bool childrenAbove) {
  return Watched([&]() -> PTwigNode {
    return PreviousVisibleStep(node, childrenAbove, true, false);
  });
}

PTwigNode TBaseTwigTree::PreviousVisibleNodeNoInit(PTwigNode node, bool childrenAbove) const {
  return const_cast<TBaseTwigTree*>(this)->PreviousVisibleStep(node, childrenAbove, false, false);
}

PTwigNode TBaseTwigTree::FirstVisibleNode(PTwigNode node, bool childrenAbove, bool includeFiltered) {
  return Watched([&]() -> PTwigNode {
    if (!node) node = FRoot;
    EnsureChildren(node);
    PTwigNode result = VisibleFrom(node->FirstChild, true);
    if (!result) return nullptr;
    EnsureInitialized(result);
    // With children above, the first row is the deepest shown first child, so expanded nodes are
    // followed down before anything is returned.
    if (ChildrenAboveActive(childrenAbove)) {
      while (Has(result, NS::vsExpanded)) {
        EnsureChildren(result);
        PTwigNode child = VisibleFrom(result->FirstChild, true);
        if (!child) break;
        result = child;
        EnsureInitialized(result);
      }
    }
    if (!includeFiltered && IsFilteredOut(result)) result = NextVisibleStep(result, childrenAbove, true, false);
    return result;
  });
}

// Follows the same path as FirstVisibleNode over existing nodes only, relying on their flags as
// they stand.
PTwigNode TBaseTwigTree::FirstVisibleNodeNoInit(PTwigNode node, bool childrenAbove, bool includeFiltered) const {
  if (!node) node = FRoot;
  PTwigNode result = VisibleFrom(node->FirstChild, true);
  if (!result) return nullptr;
  if (ChildrenAboveActive(childrenAbove)) {
    while (Has(result, NS::vsExpanded)) {
      PTwigNode child = VisibleFrom(result->FirstChild, true);
      if (!child) break;
      result = child;
    }
  }
  if (!includeFiltered && IsFilteredOut(result))
    result = const_cast<TBaseTwigTree*>(this)->NextVisibleStep(result, childrenAbove, false, false);
  return result;
}

// Looks at direct children only and does not ask whether node is expanded.
PTwigNode TBaseTwigTree::FirstVisibleChildNode(PTwigNode node, bool includeFiltered) {
  return Watched([&]() -> PTwigNode {
    if (!node) node = FRoot;
    EnsureChildren(node);
    for (PTwigNode run = node->FirstChild; run; run = run->NextSibling) {
      // Each child is initialised before its flags are tested, as that may change whether it is
      // visible or filtered.
      EnsureInitialized(run);
      if (Has(run, NS::vsVisible) && (includeFiltered || !IsFilteredOut(run))) return run;
    }
    return nullptr;
  });
}

PTwigNode TBaseTwigTree::LastVisibleNodeNoInit(PTwigNode node, bool childrenAbove, bool includeFiltered) const {
  if (!node) node = FRoot;
  // A collapsed node shows no descendants, so there is no last one; the root counts as open
  // whatever its flags say.
  if (node != FRoot && !Has(node, NS::vsExpanded)) return nullptr;
  PTwigNode result = VisibleFrom(node->LastChild, false);
  if (!result) return nullptr;
  if (!ChildrenAboveActive(childrenAbove)) {
    while (Has(result, NS::vsExpanded)) {
      PTwigNode child = VisibleFrom(result->LastChild, false);
      if (!child) break;
      result = child;
    }
  }
  if (!includeFiltered && IsFilteredOut(result)) {
    result = const_cast<TBaseTwigTree*>(this)->PreviousVisibleStep(result, childrenAbove, false, false);
    // Stepping back onto node itself means that nothing unfiltered was found inside it, and node
    // is not its own descendant.
    if (result == node) result = nullptr;
  }
  return result;
}

PTwigNode TBaseTwigTree::LastVisibleNode(PTwigNode node, bool childrenAbove, bool includeFiltered) {
  return Watched([&]() -> PTwigNode {
    if (!node) node = FRoot;
    if (node != FRoot && !Has(node, NS::vsExpanded)) return nullptr;
    EnsureChildren(node);
    PTwigNode result = VisibleFrom(node->LastChild, false);
    if (!result) return nullptr;
    EnsureInitialized(result);
    if (!ChildrenAboveActive(childrenAbove)) {
      while (Has(result, NS::vsExpanded)) {
        // Children are created level by level on the way down, only along the last shown branch,
        // so the rest of the tree stays uninitialised.
        EnsureChildren(result);
        PTwigNode child = VisibleFrom(result->LastChild, false);
        if (!child) break;
        result = child;
        EnsureInitialized(result);
      }
    }
    if (!includeFiltered && IsFilteredOut(result)) {
      result = PreviousVisibleStep(result, childrenAbove, true, false);
      if (result == node) result = nullptr;
    }
    return result;
  });
}

// Tries the following siblings in turn, initialising each before its flags are read; filtered
// siblings count only when asked for.
PTwigNode TBaseTwigTree::NextVisibleSiblingNode(PTwigNode node, bool includeFiltered) {
  if (!node || node == FRoot) return nullptr;
  return Watched([&]() -> PTwigNode {
    for (PTwigNode run = node->NextSibling; run; run = run->NextSibling) {
      EnsureInitialized(run);
      if (Has(run, NS::vsVisible) && (includeFiltered || !IsFilteredOut(run))) return run;
    }
    return nullptr;
  });
}

PTwigNode TBaseTwigTree::PreviousVisibleSiblingNode(PTwigNode node, bool includeFiltered) {
  if (!node || node == FRoot) return nullptr;
  return Watched([&]() -> PTwigNode {
    for (PTwigNode run = node->PrevSibling; run; run = run->PrevSibling) {
      EnsureInitialized(run);
      if (Has(run, NS::vsVisible) && (includeFiltered || !IsFilteredOut(run))) return run;
    }
    return nullptr;
  });
}

// Unlike PreviousVisibleSiblingNode it trusts the flags as they are, so a sibling not yet
// initialised is judged by its current state.
PTwigNode TBaseTwigTree::PreviousVisibleSiblingNodeNoInit(PTwigNode node, bool includeFiltered) const {
  if (!node || node == FRoot) return nullptr;
  for (PTwigNode run = node->PrevSibling; run; run = run->PrevSibling)
    if (Has(run, NS::vsVisible) && (includeFiltered || !IsFilteredOut(run))) return run;
  return nullptr;
}

// ---- Levels and order -------------------------------------------------------------------

uint32_t TBaseTwigTree::NodeLevel(PTwigNode node) const {
  if (!node || node == FRoot) return 0;
  uint32_t level = 0;
  for (PTwigNode run = node->Parent; run && run != FRoot; run = run->Parent) ++level;
  return level;
}

// Positive when node2 lies deeper: levels 1 and 3 give 2, the other way round -2.
int32_t TBaseTwigTree::LevelDistance(PTwigNode node1, PTwigNode node2) const {
  return static_cast<int32_t>(NodeLevel(node2)) - static_cast<int32_t>(NodeLevel(node1));
}

// Negative when node1 comes first, positive when node2 does, zero for the same node. Both must be
// real nodes of this tree, as their parents are followed without a null test.
int32_t TBaseTwigTree::CompareNodeOrder(PTwigNode node1, PTwigNode node2, bool childrenAbove) const {
  if (node1 == node2) return 0;
  const bool above = ChildrenAboveActive(childrenAbove);
  uint32_t level1 = NodeLevel(node1), level2 = NodeLevel(node2);
  PTwigNode a = node1, b = node2;
  // The deeper node is lifted to the level of the other, so that both can then climb in step.
  while (level1 > level2) {
    a = a->Parent;
    --level1;
  }
  while (level2 > level1) {
    b = b->Parent;
    --level2;
  }
  if (a == node2) return above ? -1 : 1;  // node2 is an ancestor of node1
  if (b == node1) return above ? 1 : -1;  // node1 is an ancestor of node2
  // Same level but different branches: climbing together ends at two siblings, whose indexes
  // decide the order.
  while (a->Parent != b->Parent) {
    a = a->Parent;
    b = b->Parent;
  }
  // Subtracting in 64 bits keeps the sign right for far-apart indexes, and the clamp fits the
  // result into the return type. Indexes 2 and 5 give -3.
  const int64_t difference = int64_t{a->Index} - int64_t{b->Index};
  return static_cast<int32_t>(std::clamp<int64_t>(difference, INT32_MIN, INT32_MAX));
}

// ---- Sorting ----------------------------------------------------------------------------

int32_t TBaseTwigTree::FireCompareNodes(PTwigNode node1, PTwigNode node2, TColumnIndex column) {
  int32_t result = 0;
  if (OnCompareNodes) {
    TTwigEventScope scope(*this);
    OnCompareNodes(this, node1, node2, column, result);
  }
  return result;
}

// Top-down merge sort of a NextSibling chain of count nodes; the recursion follows the
// halving, so its depth is the logarithm of the sibling count.
PTwigNode TBaseTwigTree::MergeSortChain(PTwigNode head, uint32_t count, TColumnIndex column, TSortDirection direction) {
  if (count <= 1) {
    if (head) head->NextSibling = nullptr;
    return head;
  }
  // Five nodes split into two and three. With at least two nodes here neither half is empty, and
  // cutting after mid gives two separate chains.
  const uint32_t leftCount = count / 2;
  PTwigNode mid = head;
  for (uint32_t i = 1; i < leftCount; ++i) mid = mid->NextSibling;
  PTwigNode right = mid->NextSibling;
  mid->NextSibling = nullptr;
  PTwigNode left = MergeSortChain(head, leftCount, column, direction);
  right = MergeSortChain(right, count - leftCount, column, direction);
  // A temporary node in front of the merged chain lets the first real node be appended like the
  // others.
  TTwigNode anchor;
  PTwigNode tail = &anchor;
  while (left && right) {
    bool takeRight = false;
    // Once cancelled, no more comparisons run and left nodes are taken first; merging still
    // finishes, so no node drops out of the chain.
    if (!OperationCanceled()) {
      int32_t result = 0;
      try {
        result = FireCompareNodes(left, right, column);
      } catch (...) {
        // The chain must stay whole: a failed comparison ends the sorting, the
        // failure is passed on once the list is linked again.
        if (!FSortFailure) FSortFailure = std::current_exception();
        CancelOperation();
      }
      // Equal nodes take the left one in both directions, so the sort is stable and descending is
      // not simply ascending reversed.
      takeRight = direction == TSortDirection::sdAscending ? result > 0 : result < 0;
    }
    if (takeRight) {
      tail->NextSibling = right;
      right = right->NextSibling;
    } else {
      tail->NextSibling = left;
      left = left->NextSibling;
    }
    tail = tail->NextSibling;
  }
  // One side is used up; the rest of the other is already in order and ends in null, so it is
  // attached whole.
  tail->NextSibling = left ? left : right;
  return anchor.NextSibling;
}

void TBaseTwigTree::SortChildNodes(PTwigNode node, TColumnIndex column, TSortDirection direction, bool doInit) {
  // The outer guard keeps requested deletions waiting until DoSortChildNodes has finished
  // entirely, including its relinking.
  TTwigOpGuard guard(*this);
  DoSortChildNodes(node, column, direction, doInit);
}

void TBaseTwigTree::DoSortChildNodes(PTwigNode node, TColumnIndex column, TSortDirection direction, bool doInit) {
  StopValidation();
  if (!node) node = FRoot;
  if (!Has(node, NS::vsHasChildren)) return;
  // Never re-entered from a comparison, and never on a list that is being deleted.
  if (FSortNesting > 0 || IsNodeDying(node)) return;
  TTwigOpGuard guard(*this);
  // Comparisons should see initialised nodes, so existing children are initialised first; a node
  // that has none yet is asked to create them.
  if (doInit) {
    if (node->ChildCount == 0) {
      DoInitializeChildren(node);
    } else {
      for (PTwigNode child = node->FirstChild; child; child = child->NextSibling) EnsureInitialized(child);
    }
  }
  if (node->ChildCount >= 2) {
    BeginOperation(TTwigOperationKind::okSortNode);
    // A failed comparison cancels the operation just to stop the merging. The earlier value is
    // kept so that the failure is not mistaken for a cancellation afterwards.
    const bool canceledBefore = FOperationCanceled;
    {
      // While this is raised, a handler that asks for another child sort returns at the nesting
      // test above, instead of relinking a chain that is being merged.
      TNestingRestore sorting(FSortNesting);
      PTwigNode head = MergeSortChain(node->FirstChild, node->ChildCount, column, direction);
      node->FirstChild = head;
      PTwigNode previous = nullptr;
      uint32_t index = 0;
      // One pass over the sorted chain restores the back links and numbers the children from 0;
      // the last node reached becomes LastChild.
      for (PTwigNode run = head; run; run = run->NextSibling) {
        run->PrevSibling = previous;
        run->Index = index++;
        previous = run;
      }
      node->LastChild = previous;
    }
    std::exception_ptr failure = FSortFailure;
    // Cleared before the failure is passed on, so the next sort does not report it again.
    FSortFailure = nullptr;
    if (failure) FOperationCanceled = canceledBefore;
    EndOperation(TTwigOperationKind::okSortNode);
    // Done before rethrowing, because the order of the nodes may have changed even when the sort
    // failed part-way.
    InvalidatePositionMarks();
    if (failure) std::rethrow_exception(failure);
  }
  // Skipped during an update. DoSortNodes relies on this to repaint once instead of after each
  // parent.
  if (FUpdateNesting == 0) {
    DoValidatePositionMarks();
    Invalidate();
  }
}

void TBaseTwigTree::SortNodes(TColumnIndex column, TSortDirection direction, bool doInit) {
  TTwigOpGuard guard(*this);
  DoSortNodes(column, direction, doInit);
}

void TBaseTwigTree::DoSortNodes(TColumnIndex column, TSortDirection direction, bool doInit) {
  if (FRoot->TotalCount <= 2) return;
  TTwigOpGuard guard(*this);
  {
    // Raises the update counter for the whole sort, so each DoSortChildNodes call leaves the marks
    // and repainting to the end of this method.
    TNestingRestore nesting(FUpdateNesting);
    if (column > InvalidColumn) {
      BeginOperation(TTwigOperationKind::okSortTree);
      try {
        DoSortChildNodes(FRoot, column, direction, doInit);
        // With toAutoSort set, collapsed nodes are not entered, and neither are the nodes below
        // them.
        const bool onlyExpanded = FAutoOptions.Contains(TTwigAutoOption::toAutoSort);
        PTwigNode run = FRoot->FirstChild;
        while (run && !OperationCanceled()) {
          if (doInit) EnsureInitialized(run);
          const bool enter = Has(run, NS::vsInitialized) && (!onlyExpanded || Has(run, NS::vsExpanded));
          if (enter) {
            DoSortChildNodes(run, column, direction, doInit);
            // FirstChild is read after the sort, so the walk follows the new order: each parent is
            // sorted first and its children are visited afterwards.
            if (run->FirstChild) {
              run = run->FirstChild;
              continue;
            }
          }
          while (run != FRoot && !run->NextSibling) run = run->Parent;
          // The climb above stops at a node with a following sibling, or at the root when the last
          // subtree is done.
          run = run == FRoot ? nullptr : run->NextSibling;
        }
      } catch (...) {
        // The end of the operation is announced on failure too, so that it stays paired with
        // BeginOperation.
        EndOperation(TTwigOperationKind::okSortTree);
        throw;
      }
      EndOperation(TTwigOperationKind::okSortTree);
    }
    InvalidatePositionMarks();
  }
  // Read after the counter is restored: an outer update still in progress keeps the tree from
  // validating and repainting here.
  if (FUpdateNesting == 0) {
    DoValidatePositionMarks();
    Invalidate();
  }
}

// ---- Position marks ---------------------------------------------------------------------

void TBaseTwigTree::ValidatePositionMarks() {
  TTwigOpGuard guard(*this);
  DoValidatePositionMarks();
}

void TBaseTwigTree::DoValidatePositionMarks() {
  StopValidation();
  // Zero makes BuildPositionMarks drop the old marks and start at the first shown node.
  FMarkStart = 0;
  ChangeTreeStates({}, {TS::tsStopValidation});
  // Without tsValidationNeeded the marks are left alone, so calling this repeatedly costs little.
  if (!FStates.Contains(TS::tsValidationNeeded)) return;
  // So few rows can be walked directly without marks; tsValidationNeeded stays set here.
  if (FVisibleNodeCount <= kCacheThreshold) return;
  ChangeTreeStates({TS::tsValidating}, {});
  const TTwigTreeStates done = {TS::tsValidating, TS::tsValidationNeeded, TS::tsStopValidation};
  try {
    // The marks are put to use only after a complete build; a stopped one returns false.
    if (BuildPositionMarks()) ChangeTreeStates({TS::tsUseCache}, {});
  } catch (...) {
    // The progress states must not stay set after a failure, or the tree would go on looking as if
    // it were validating.
    ChangeTreeStates({}, done);
    throw;
  }
  ChangeTreeStates({}, done);
}

// Walks the shown nodes from top to bottom, adding up their heights, and notes every
// kCacheThreshold-th node with the height above it. Lookups can then start near their target
// instead of at the first node.
bool TBaseTwigTree::BuildPositionMarks() {
  if (FStates.Contains(TS::tsStopValidation)) return false;
  if (FMarkStart == 0) FPositionMarks.clear();
  // One mark per started group of kCacheThreshold nodes, rounded up: kCacheThreshold nodes need
  // one mark, one node more needs two.
  const size_t capacity =
      FVisibleNodeCount < 2 ? 0 : (size_t{FVisibleNodeCount} + kCacheThreshold - 1) / kCacheThreshold;
  FPositionMarks.resize(capacity);
  FMarkStart = std::min<uint32_t>(static_cast<uint32_t>(capacity), FMarkStart);
  PTwigNode node;
  uint64_t top;
  size_t index;
  // A start above zero resumes at the mark before it, whose node and top are already known, and so
  // saves the walk from the first node.
  if (FMarkStart > 0 && FPositionMarks[FMarkStart - 1].Node) {
    node = FPositionMarks[FMarkStart - 1].Node;
    top = FPositionMarks[FMarkStart - 1].Top;
    index = FMarkStart - 1;
  } else {
    node = FirstVisibleNodeNoInit(nullptr, true, false);
    top = 0;
    index = 0;
  }
  uint64_t count = 0;
  while (node) {
    if (FPositionMarks.size() < index || FStates.Contains(TS::tsStopValidation)) break;
    if (count % kCacheThreshold == 0) {
      if (index >= FPositionMarks.size()) break;
      // Recorded before this node's own height is added, so Top is where the node begins. Two
      // nodes of height 20 before it give 40.
      FPositionMarks[index] = {node, top};
      ++index;
    }
    top += EffectiveNodeHeight(node);
    ++count;
    PTwigNode next = NextVisibleNodeNoInit(node, true);
    if (!next) break;
    node = next;
  }
  const bool stopped = FStates.Contains(TS::tsStopValidation);
  if (!stopped && index < FPositionMarks.size()) {
    FPositionMarks.resize(index + 1);
    FPositionMarks[index] = {node, top};
  }
  // A walk of fewer than two nodes, or one told to stop, does not count as a usable set of marks.
  const bool result = count > 1 && !stopped;
  if (result && FMiscOptions.Contains(TTwigMiscOption::toVariableNodeHeight)) UpdateScrollBars(true);
  return result;
}

// Finds the last mark that begins at or above offset: with tops 0, 500 and 1100, both 500 and 700
// give the mark at 500. The search needs the tops in ascending order.
TTwigPositionMark TBaseTwigTree::MarkBeforeOffset(uint64_t offset) const {
  const auto at = std::upper_bound(FPositionMarks.begin(), FPositionMarks.end(), offset,
                                   [](uint64_t value, const TTwigPositionMark& mark) { return value < mark.Top; });
  // No mark begins early enough, as when there are no marks at all; the caller gets one with its
  // default values.
  if (at == FPositionMarks.begin()) return {};
  return *(at - 1);
}

// A binary search: low ends one past the last mark that compared as not after node, so low 0 means
// there is none and an empty mark is returned.
TTwigPositionMark TBaseTwigTree::MarkBeforeNode(PTwigNode node) const {
  size_t low = 0, high = FPositionMarks.size();
  while (low < high) {
    const size_t mid = (low + high) / 2;
    if (CompareNodeOrder(FPositionMarks[mid].Node, node, false) <= 0)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == 0) return {};
  return FPositionMarks[low - 1];
}

// Counts only visible top-level nodes: with A, a hidden B and C, C has index 1. Nodes deeper down,
// hidden ones and null give 0, the same as the first row.
uint32_t TBaseTwigTree::TopLevelRowIndex(PTwigNode node) {
  if (!node || node == FRoot || node->Parent != FRoot) return 0;
  // The map is filled for all top-level nodes at once and kept until marked stale, so repeated
  // queries need only a lookup.
  if (FRowIndexStale) {
    // Initialising may run handlers; the guard delays deletions they ask for, so the sibling chain
    // is not freed under the loop.
    TTwigOpGuard guard(*this);
    FRowIndexMap.clear();
    uint32_t index = 0;
    for (PTwigNode run = FRoot->FirstChild; run; run = run->NextSibling) {
      EnsureInitialized(run);
      if (Has(run, NS::vsVisible)) FRowIndexMap[run] = index++;
    }
    FRowIndexStale = false;
  }
  const auto found = FRowIndexMap.find(node);
  return found == FRowIndexMap.end() ? 0 : found->second;
}

}  // namespace twiglatch
