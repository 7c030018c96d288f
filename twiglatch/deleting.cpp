// Deleting, clearing and resetting nodes. Every freed node passes through ReleaseNode.
//
// Subtrees are freed with a loop over the node links, not by recursion, so deep trees do
// not exhaust the stack. Deletions asked for from inside an application event (OnFreeNode,
// OnStructureChange, OnChange and the others) wait until the operation that raised the
// event has finished: the operation still holds pointers into the tree.
#include <cstdlib>

#include "twiglatch/basetree.h"
#include "twiglatch/internal.h"

namespace twiglatch {

namespace {

// Keeps the first failure of a handler while the rest of a deletion goes on.
template <typename F>
void Guarded(std::exception_ptr& failure, F&& work) {
  try {
    work();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

// Raises a counter for the length of a scope; the destructor lowers it again even when an
// exception leaves the scope. It counts instead of storing an old value, so nested deletions add
// up in FDyingCount. A copy would lower the counter twice, hence the deleted copy operations.
class TCountRestore {
 public:
  explicit TCountRestore(uint32_t& value) : FValue(value) { ++FValue; }
  ~TCountRestore() { --FValue; }
  TCountRestore(const TCountRestore&) = delete;
  TCountRestore& operator=(const TCountRestore&) = delete;

 private:
  uint32_t& FValue;
};

}  // namespace

// Walks from the node up to and including FRoot, because a node is doomed as soon as one of its
// ancestors is being deleted or cleared. FDyingCount answers the common case without a walk. The
// walk stops at FRoot without following its Parent.
bool TBaseTwigTree::IsNodeDying(PTwigNode node) const {
  if (FDyingCount == 0 || !node) return false;
  for (PTwigNode run = node; run; run = (run == FRoot ? nullptr : run->Parent))
    if (Has(run, NS::vsDeleting) || Has(run, NS::vsClearing)) return true;
  return false;
}

// Queues a request in the order it was made. Duplicates are accepted: the run that frees the node
// marks the other entries for it dead in ReleaseNode. count matters for SetCount alone.
bool TBaseTwigTree::DeferDeletion(TDeferredDelete::Kind what, PTwigNode node, bool flag, uint32_t count) {
  FDeferred.push_back({what, node, flag, count, true});
  return true;
}

void TBaseTwigTree::RunDeferredDeletions() {
  TTwigOpGuard guard(*this);
  std::exception_ptr failure;
  // Counts by index and reads the size afresh each time, since a handler may append requests while
  // an entry runs; those run in this same loop.
  for (size_t i = 0; i < FDeferred.size(); ++i) {
    // A copy, not a reference: an append to FDeferred can move its storage while this entry is
    // being worked on.
    const TDeferredDelete entry = FDeferred[i];
    if (!entry.Alive) continue;
    FDeferred[i].Alive = false;
    Guarded(failure, [&] {
      switch (entry.What) {
        case TDeferredDelete::Kind::Delete: DoDeleteNode(entry.Node, entry.Flag); break;
        case TDeferredDelete::Kind::DeleteChildren: DoDeleteChildNodes(entry.Node, entry.Flag); break;
        case TDeferredDelete::Kind::Clear: DoClear(); break;
        case TDeferredDelete::Kind::Reset: DoResetNode(entry.Node); break;
        case TDeferredDelete::Kind::SetCount: DoSetNodeChildCount(entry.Node, entry.Count); break;
        case TDeferredDelete::Kind::Selection: DeleteSelection(); break;
      }
    });
  }
  FDeferred.clear();
  if (failure) std::rethrow_exception(failure);
}

// ---- DeleteNode -------------------------------------------------------------------------

void TBaseTwigTree::DeleteNode(PTwigNode node, bool reindex) {
  TTwigOpGuard guard(*this);
  DoDeleteNode(node, reindex);
}

// Works in two halves. Up to the first catch block a failure calls the deletion off and the node
// survives. After that the steps run under Guarded, so a failing handler cannot leave the node
// half removed; the first failure is thrown at the end.
void TBaseTwigTree::DoDeleteNode(PTwigNode node, bool reindex) {
  if (!node || node == FRoot || FMiscOptions.Contains(TTwigMiscOption::toReadOnly)) return;
  // Tested before IsNodeDying, so a request for a node already on its way out is queued too.
  // ReleaseNode kills that entry before it could run on a freed block.
  if (FInEvent > 0) {
    DeferDeletion(TDeferredDelete::Kind::Delete, node, reindex);
    return;
  }
  if (IsNodeDying(node)) return;  // its deletion is already running
  TTwigOpGuard guard(*this);
  TCountRestore dying(FDyingCount);
  // Read now because the parent is still needed after ReleaseNode has freed the node.
  PTwigNode parent = node->Parent;
  node->States.Include(NS::vsDeleting);
  const int64_t offsetX = OffsetX, offsetY = OffsetY;
  try {
    // Announced while the node is still linked, unlike in ClearChildren, which reports after the
    // children are gone. Top-level nodes report nullptr, not FRoot.
    StructureChanged(parent == FRoot ? nullptr : parent, TChangeReason::crChildDeleted);
    if (!Has(node, NS::vsSelected)) {
      InvalidateFromNode(parent);
    } else if (FUpdateNesting > 0) {
      DeselectNodeDeferred(node);
    } else {
      // Synch mode is switched on for the deselection and switched off again, on failure too,
      // unless it was already on before.
      const bool synch = FStates.Contains(TS::tsSynchMode);
      ChangeTreeStates({TS::tsSynchMode}, {});
      try {
        DeselectNode(node);
      } catch (...) {
        if (!synch) ChangeTreeStates({}, {TS::tsSynchMode});
        throw;
      }
      if (!synch) ChangeTreeStates({}, {TS::tsSynchMode});
      InvalidateFromNode(parent);
    }
    if (FStates.Contains(TS::tsHint)) {
      CancelHint();
      ChangeTreeStates({}, {TS::tsHint});
    }
    StopValidation();
  } catch (...) {
    // Nothing was deleted: the node stays as it was.
    node->States.Exclude(NS::vsDeleting);
    throw;
  }
  std::exception_ptr failure;
  // The order matters: the children go first, so that UnlinkNode takes a childless node's totals
  // from the parent, and the block is freed last because both steps before it read the node.
  Guarded(failure, [&] { ClearChildren(node, false); });
  Guarded(failure, [&] { UnlinkNode(node, false, reindex); });
  Guarded(failure, [&] { ReleaseNode(node); });
  Guarded(failure, [&] {
    UpdateHiddenChildrenFlag(parent);
    InvalidatePositionMarks();
    if (FUpdateNesting == 0) {
      DoValidatePositionMarks();
      UpdateScrollBars(true);
      // If updating the scroll bars moved the view, everything on screen has shifted and a partial
      // repaint is not enough.
      if (OffsetX != offsetX || OffsetY != offsetY) Invalidate();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// ---- DeleteChildNodes -------------------------------------------------------------------

void TBaseTwigTree::DeleteChildNodes(PTwigNode node, bool resetHasChildren) {
  TTwigOpGuard guard(*this);
  DoDeleteChildNodes(node, resetHasChildren);
}

void TBaseTwigTree::DoDeleteChildNodes(PTwigNode node, bool resetHasChildren) {
  if (!node) return;
  // Waits only if there is something to free. Without children the call goes on to ClearChildren,
  // which at most drops vsHasChildren.
  if (FInEvent > 0 && node->FirstChild && !FMiscOptions.Contains(TTwigMiscOption::toReadOnly)) {
    DeferDeletion(TDeferredDelete::Kind::DeleteChildren, node, resetHasChildren);
    return;
  }
  if (IsNodeDying(node)) return;
  ClearChildren(node, resetHasChildren);
}

// Frees everything below the node but keeps the node itself. Without children, or in a read-only
// tree, nothing is freed, yet resetHasChildren still takes effect.
void TBaseTwigTree::ClearChildren(PTwigNode node, bool resetHasChildren) {
  if (!node->FirstChild || FMiscOptions.Contains(TTwigMiscOption::toReadOnly)) {
    if (resetHasChildren) node->States.Exclude(NS::vsHasChildren);
    return;
  }
  TTwigOpGuard guard(*this);
  std::exception_ptr failure;
  const int64_t offsetX = OffsetX, offsetY = OffsetY;
  {
    // This block ends before FUpdateNesting is tested below, so that test sees the caller's
    // nesting and not the one held during the freeing.
    TNestingRestore nesting(FUpdateNesting);
    TCountRestore dying(FDyingCount);
    StopValidation();
    // Counted before anything is freed or vsExpanded is dropped, since the count needs both the
    // children and the flag. The root counts as expanded whatever its flags say.
    const bool shown = node == FRoot || (IsNodeFullyShown(node) && Has(node, NS::vsExpanded));
    if (shown) FVisibleNodeCount -= CountShownChildren(node);
    node->States.Include(NS::vsClearing);
    FreeSubtreeOf(node, failure);
    node->States.Exclude(NS::vsClearing);
    if (resetHasChildren) node->States.Exclude(NS::vsHasChildren);
    if (node != FRoot) node->States.Exclude(NS::vsExpanded);
    node->ChildCount = 0;
    node->FirstChild = nullptr;
    node->LastChild = nullptr;
    if (node == FRoot) {
      // The root counts itself, so an empty tree has a TotalCount of 1. It has no ancestors to
      // adjust, so its totals are written directly.
      node->TotalCount = 1;
      node->TotalHeight = node->NodeHeight;
      RecomputeHeightRange();
    } else {
      ShiftTotalHeight(node, OwnHeight(node), false);
      ShiftTotalCount(node, 1, false);
    }
  }
  InvalidatePositionMarks();
  Guarded(failure, [&] {
    if (FUpdateNesting == 0) {
      PackSelection();
      DoValidatePositionMarks();
      UpdateScrollBars(true);
      if (OffsetX == offsetX && OffsetY == offsetY)
        InvalidateFromNode(node);
      else
        Invalidate();
    }
    StructureChanged(node, TChangeReason::crChildDeleted);
  });
  if (failure) std::rethrow_exception(failure);
}

// What deleting one node inside a clearing parent does before its children go.
void TBaseTwigTree::DeletingNodePrepare(PTwigNode node, std::exception_ptr& failure) {
  node->States.Include(NS::vsDeleting);
  Guarded(failure, [&] {
    // Uses the deferred deselection whatever the nesting; ClearChildren calls PackSelection once
    // for the whole list if no update is open.
    if (Has(node, NS::vsSelected))
      DeselectNodeDeferred(node);
    else
      InvalidateFromNode(node->Parent);
    if (FStates.Contains(TS::tsHint)) {
      CancelHint();
      ChangeTreeStates({}, {TS::tsHint});
    }
  });
  if (node->FirstChild) {
    // Also serves as a note for DeletingNodeFinish that this node had children: by then
    // FreeSubtreeOf has emptied its list.
    node->States.Include(NS::vsClearing);
    Guarded(failure, [&] { StopValidation(); });
  }
}

// ... and after them: its own children's notification, focus and anchor, then the block.
void TBaseTwigTree::DeletingNodeFinish(PTwigNode node, std::exception_ptr& failure) {
  if (Has(node, NS::vsClearing)) {
    node->States.Exclude(NS::vsClearing);
    Guarded(failure, [&] {
      InvalidatePositionMarks();
      QueueChangeEvent(true, node, TChangeReason::crChildDeleted);
    });
  }
  // Focus, anchor and release are guarded one by one, so a throwing focus handler does not keep
  // the block from being freed.
  Guarded(failure, [&] {
    if (node == FFocusNode) {
      MoveFocus(nullptr, false);
      FireFocusChanged(FFocusNode, FFocusColumn);
    }
  });
  Guarded(failure, [&] {
    if (node == FAnchorNode) ResetAnchor();
  });
  Guarded(failure, [&] { ReleaseNode(node); });
}

// With children A and B under top, and B1 and B2 under B, the nodes are prepared in the order B,
// B2, B1, A and finished in the order B2, B1, B, A.
void TBaseTwigTree::FreeSubtreeOf(PTwigNode top, std::exception_ptr& failure) {
  // Children from the last to the first, each subtree before its own root: the order in
  // which deleting the children one by one would free them.
  PTwigNode current = top->LastChild;
  if (!current) return;
  DeletingNodePrepare(current, failure);
  for (;;) {
    while (current->LastChild) {
      current = current->LastChild;
      DeletingNodePrepare(current, failure);
    }
    // Both links must be read before DeletingNodeFinish frees the block that holds them.
    PTwigNode parent = current->Parent;
    PTwigNode previous = current->PrevSibling;
    DeletingNodeFinish(current, failure);
    if (previous) {
      previous->NextSibling = nullptr;
      current = previous;
      DeletingNodePrepare(current, failure);
      continue;
    }
    // The first child is gone, so the parent's list is empty. Clearing LastChild keeps the inner
    // loop from descending into freed nodes when the parent becomes current and is finished in
    // turn.
    parent->FirstChild = nullptr;
    parent->LastChild = nullptr;
    parent->ChildCount = 0;
    if (parent == top) break;
    current = parent;
  }
}

// ---- UnlinkNode and ReleaseNode ---------------------------------------------------------

void TBaseTwigTree::UnlinkNode(PTwigNode node, bool keepFocus, bool reindex) {
  if (!node || node == FRoot) return;
  PTwigNode parent = node->Parent;
  std::exception_ptr failure;
  if (node == FFocusNode && !keepFocus) {
    Guarded(failure, [&] {
      MoveFocus(nullptr, false);
      FireFocusChanged(FFocusNode, FFocusColumn);
    });
  }
  if (node == FAnchorNode) ResetAnchor();
  if (parent != FRoot && !Has(parent, NS::vsClearing)) {
    if (FUpdateNesting > 0)
      FStates.Include(TS::tsUpdateHiddenChildrenNeeded);
    else
      UpdateHiddenChildrenFlag(parent);
  }
  // A node of a parent that drops its whole list stays linked.
  if (Has(node, NS::vsDeleting) && Has(parent, NS::vsClearing)) {
    if (failure) std::rethrow_exception(failure);
    return;
  }
  // Saved because removing the last child clears vsExpanded further down. If an expanded parent
  // loses its one child of height 20, its TotalHeight must still drop by 20; a collapsed parent's
  // height is left alone.
  const bool wasExpanded = Has(parent, NS::vsExpanded);
  const bool fullyShown = IsNodeFullyShown(node);
  uint32_t shown = 0;
  // Taken while the node is still linked and the parent's flags are unchanged; it covers the node
  // itself and what is shown below it.
  if (fullyShown) shown = CountShownChildren(node) + (IsNodeVisible(node) ? 1 : 0);
  node->States.Exclude(NS::vsChecking);
  if (parent->ChildCount-- == 1) {
    parent->States.Exclude(NS::vsHasChildren);
    parent->States.Exclude(NS::vsAllChildrenHidden);
    if (parent != FRoot) parent->States.Exclude(NS::vsExpanded);
  }
  ShiftTotalCount(parent, -static_cast<int64_t>(node->TotalCount), true);
  if (wasExpanded && Has(node, NS::vsVisible)) ShiftTotalHeight(parent, -static_cast<int64_t>(node->TotalHeight), true);
  FVisibleNodeCount -= shown;
  if (node->PrevSibling)
    node->PrevSibling->NextSibling = node->NextSibling;
  else
    parent->FirstChild = node->NextSibling;
  if (node->NextSibling)
    node->NextSibling->PrevSibling = node->PrevSibling;
  else
    parent->LastChild = node->PrevSibling;
  // Removing index 1 of 0 to 4 turns 2, 3, 4 into 1, 2, 3. Without reindex the gap stays, and the
  // caller must close it with a later call, as DeleteSelection does.
  if (reindex) {
    uint32_t index = node->Index;
    for (PTwigNode run = node->NextSibling; run; run = run->NextSibling) run->Index = index++;
  }
  // Cleared after the renumbering, which starts from NextSibling. Parent is kept, as ReleaseNode
  // still asks for the node's parent.
  node->PrevSibling = nullptr;
  node->NextSibling = nullptr;
  if (failure) std::rethrow_exception(failure);
}

void TBaseTwigTree::ReleaseNode(PTwigNode node) {
  // Frees this one block and not its children, which must be gone already. These pointers are
  // dropped before the handlers below run and once more afterwards, as a handler may set them
  // again.
  if (FPendingChangeNode == node) FPendingChangeNode = nullptr;
  if (HotNode == node) HotNode = nullptr;
  if (DropTargetNode == node) DropTargetNode = nullptr;
  if (FPendingStructureNode == node) FPendingStructureNode = nullptr;
  if (FFallbackSelectNode == node) FFallbackSelectNode = nullptr;
  for (TDeferredDelete& entry : FDeferred)
    if (entry.Node == node) entry.Alive = false;
  std::exception_ptr failure;
  // When the first selected node goes and a selection must remain, the selection passes to the
  // remembered fallback node or, failing that, to the parent.
  if (FUpdateNesting == 0 && FSelectionOptions.Contains(TTwigSelectionOption::toAlwaysSelectNode) &&
      Has(node, NS::vsSelected) && FirstSelectedNoInit() == node) {
    Guarded(failure, [&] {
      if (FFallbackSelectNode) {
        SetNodeSelected(FFallbackSelectNode, true);
      } else {
        FFallbackSelectNode = NodeParent(node);
        if (FFallbackSelectNode) SetNodeSelected(FFallbackSelectNode, true);
      }
    });
  }
  // The handler runs while the node is still intact. Its failure is kept until the block has been
  // freed.
  if (OnFreeNode && (Has(node, NS::vsInitialized) || Has(node, NS::vsOnFreeNodeCallRequired))) {
    TTwigEventScope scope(*this);
    Guarded(failure, [&] { OnFreeNode(this, node); });
  }
  // Whatever a handler did meanwhile, the tree keeps no pointer to a freed block.
  if (FFocusNode == node) FFocusNode = nullptr;
  // Must follow the line above: otherwise the anchor could take over a focus pointer to the very
  // node being freed.
  if (FAnchorNode == node) FAnchorNode = FFocusNode;
  if (FPendingChangeNode == node) FPendingChangeNode = nullptr;
  if (FPendingStructureNode == node) FPendingStructureNode = nullptr;
  if (FFallbackSelectNode == node) FFallbackSelectNode = nullptr;
  if (HotNode == node) HotNode = nullptr;
  if (DropTargetNode == node) DropTargetNode = nullptr;
  uint32_t index;
  if (Has(node, NS::vsSelected) || LocateSelected(node, index)) {
    // index is valid only when the search succeeds. An entry left in FSelection would point to a
    // freed block.
    if (LocateSelected(node, index)) {
      FSelection.erase(FSelection.begin() + index);
      --FSelectedCount;
    }
  }
  // Repeated because OnFreeNode may itself have asked to delete this node, which queues a new
  // entry.
  for (TDeferredDelete& entry : FDeferred)
    if (entry.Node == node) entry.Alive = false;
  // FWatched holds the addresses of node pointers kept elsewhere; their owners learn from the null
  // that the node is gone.
  for (PTwigNode* slot : FWatched)
    if (*slot == node) *slot = nullptr;
  node->~TTwigNode();
  std::free(node);
  if (FUpdateNesting == 0) Guarded(failure, [&] { EnsureSelection(); });
  if (failure) std::rethrow_exception(failure);
}

// ---- DeleteSelection, Clear, ResetNode --------------------------------------------------

void TBaseTwigTree::DeleteSelection() {
  if (FSelectedCount == 0 || FMiscOptions.Contains(TTwigMiscOption::toReadOnly)) return;
  if (FInEvent > 0) {
    DeferDeletion(TDeferredDelete::Kind::Selection, nullptr, false);
    return;
  }
  TTwigOpGuard guard(*this);
  BeginUpdate();
  try {
    // A list of its own, since each deletion changes the selection.
    const std::vector<PTwigNode> nodes = SelectedNodesInOrder(true);
    // Goes backwards, so nodes[i - 1] is still alive when its Parent is read. Neighbours under one
    // parent are renumbered once, with the frontmost: for 1, 3 and 4 selected out of 0 to 5,
    // deleting 4 and 3 leaves gaps, and deleting 1 turns the remaining 2 and 5 into 1 and 2.
    for (size_t i = nodes.size(); i-- > 1;) DoDeleteNode(nodes[i], nodes[i - 1]->Parent != nodes[i]->Parent);
    if (!nodes.empty()) DoDeleteNode(nodes[0], true);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TBaseTwigTree::Clear() {
  if (FMiscOptions.Contains(TTwigMiscOption::toReadOnly) && !FDestroying) return;
  if (FInEvent > 0) {
    DeferDeletion(TDeferredDelete::Kind::Clear, nullptr, false);
    return;
  }
  TTwigOpGuard guard(*this);
  DoClear();
}

void TBaseTwigTree::DoClear() {
  if (FMiscOptions.Contains(TTwigMiscOption::toReadOnly) && !FDestroying) return;
  if (IsNodeDying(FRoot)) return;
  TTwigOpGuard guard(*this);
  BeginUpdate();
  try {
    StopValidation();
    DeselectAll();
    // Dropped before the nodes are freed, so DeletingNodeFinish finds no focused node and fires no
    // focus change along the way.
    FFocusNode = nullptr;
    HotNode = nullptr;
    DropTargetNode = nullptr;
    FPendingChangeNode = nullptr;
    FAnchorNode = nullptr;
    ClearChildren(FRoot, true);
    OffsetX = 0;
    OffsetY = 0;
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// Null and the root both mean the whole tree. Clear does its own check for a running event, so
// that case comes first.
void TBaseTwigTree::ResetNode(PTwigNode node) {
  if (!node || node == FRoot) {
    Clear();
    return;
  }
  if (FInEvent > 0) {
    DeferDeletion(TDeferredDelete::Kind::Reset, node, false);
    return;
  }
  TTwigOpGuard guard(*this);
  DoResetNode(node);
}

void TBaseTwigTree::DoResetNode(PTwigNode node) {
  if (!node || node == FRoot) {
    DoClear();
    return;
  }
  if (IsNodeDying(node)) return;
  TTwigOpGuard guard(*this);
  // Fired before the children are freed, so the handler can still read them.
  FireResetNode(node);
  // Passes false because the loop below drops vsHasChildren anyway, together with the other states
  // that initialization and expansion left behind.
  DoDeleteChildNodes(node, false);
  for (NS state : {NS::vsInitialized, NS::vsChecking, NS::vsDeleting, NS::vsExpanded, NS::vsHasChildren,
                   NS::vsHeightMeasured})
    node->States.Exclude(state);
  RepaintNode(node);
}

void TBaseTwigTree::FireResetNode(PTwigNode node) {
  if (!OnResetNode) return;
  // Within this scope, deletions the handler asks for are queued, so the node is still there when
  // DoResetNode goes on.
  TTwigEventScope scope(*this);
  OnResetNode(this, node);
}

}  // namespace twiglatch
