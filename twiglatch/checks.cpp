// Range selection, click selection and the check states with their propagation between
// tri-state parents and their children and between radio buttons.
#include <algorithm>

#include "twiglatch/basetree.h"
#include "twiglatch/internal.h"

namespace twiglatch {

using CS = TCheckState;
using CT = TCheckType;

namespace {

// Normal and pressed variants count alike. The functions below treat a state that is neither
// checked nor mixed as unchecked.
bool IsChecked(CS s) { return s == CS::csCheckedNormal || s == CS::csCheckedPressed; }
bool IsMixed(CS s) { return s == CS::csMixedNormal || s == CS::csMixedPressed; }
// Radio buttons and other check types stay out of the propagation between parents and children.
bool IsBox(CT t) { return t == CT::ctTriStateCheckBox || t == CT::ctCheckBox; }

}  // namespace

// ---- Range and click selection --------------------------------------------------------

void TBaseTwigTree::SelectAllNodes(bool visibleOnly) {
  if (!FSelectionOptions.Contains(TTwigSelectionOption::toMultiSelect)) return;
  TTwigOpGuard guard(*this);
  std::vector<PTwigNode> gathered;
  // The nodes are gathered first and selected in one batch afterwards, so the walk doesn't run
  // over a selection that is changing. Nodes already selected are left out of the batch.
  for (PTwigNode run = visibleOnly ? FirstVisibleNode() : FirstNode(); run;
       run = visibleOnly ? NextVisibleNode(run) : NextNode(run))
    if (!Has(run, NS::vsSelected)) gathered.push_back(run);
  SelectNodes(std::move(gathered), false);
  Invalidate();
}

// Selects the visible nodes from startNode to endNode, both included, in either order. With
// addOnly false the range replaces the selection, otherwise it is added to it.
void TBaseTwigTree::SelectRange(PTwigNode startNode, PTwigNode endNode, bool addOnly) {
  TTwigOpGuard guard(*this);
  // A hidden start gives way to the visible node before it. Without a start, or with nothing
  // visible before it, the range begins at the first visible node.
  if (!startNode || !IsNodeFullyShown(startNode)) {
    startNode = startNode ? PreviousVisibleNode(startNode, true) : nullptr;
    if (!startNode) startNode = FirstVisibleNodeNoInit(nullptr, true, false);
  }
  if (!startNode || !endNode) return;
  // Read before the clearing and selecting below, so that the old anchor can be put back at the
  // end whatever those calls do to FAnchorNode. It returns only if it is still selected, and a
  // later range then grows from the same node.
  const PTwigNode anchor = FAnchorNode;
  if (!addOnly) ClearSelectionArray();
  PTwigNode first = startNode, last = endNode;
  if (CompareNodeOrder(first, last, true) > 0) std::swap(first, last);
  std::vector<PTwigNode> gathered;
  for (PTwigNode run = first; run; run = NextVisibleNode(run, true)) {
    gathered.push_back(run);
    if (run == last) break;
  }
  SelectNodes(std::move(gathered), false);
  if (anchor && Has(anchor, NS::vsSelected)) FAnchorNode = anchor;
}

// Flips the selection of the visible nodes between the two ends. The ends themselves depend on the
// anchor: with the anchor on node 2 and the range 2 to 4, node 2 is left alone because it isn't
// before the anchor, node 3 is flipped, and node 4 is flipped because it lies after the anchor.
void TBaseTwigTree::InvertRange(PTwigNode startNode, PTwigNode endNode) {
  TTwigOpGuard guard(*this);
  if (!startNode)
    startNode = FirstChildNode(FRoot);
  else if (!IsNodeFullyShown(startNode))
    startNode = PreviousVisibleNode(startNode, true);
  if (!startNode || !endNode || startNode == endNode) return;
  PTwigNode first = startNode, last = endNode;
  if (CompareNodeOrder(first, last, true) > 0) std::swap(first, last);
  std::vector<PTwigNode> gathered;
  // Deselecting takes effect during the walk, while nodes to be selected wait in gathered until
  // PackSelection has run.
  auto toggle = [&](PTwigNode n) {
    if (Has(n, NS::vsSelected))
      DeselectNodeDeferred(n);
    else
      gathered.push_back(n);
  };
  // Both comparisons are made before the first toggle, so they see the anchor as it was on entry.
  const bool firstBeforeAnchor = FAnchorNode && CompareNodeOrder(first, FAnchorNode, true) < 0;
  const bool lastAfterAnchor = FAnchorNode && CompareNodeOrder(last, FAnchorNode, true) > 0;
  if (firstBeforeAnchor) toggle(first);
  for (PTwigNode run = NextVisibleNode(first, true); run && run != last; run = NextVisibleNode(run, true)) toggle(run);
  if (lastAfterAnchor) toggle(last);
  PackSelection();
  // The walk may have deselected the anchor, in which case it joins the batch and is selected
  // again.
  if (FAnchorNode && !Has(FAnchorNode, NS::vsSelected)) gathered.push_back(FAnchorNode);
  SelectNodes(std::move(gathered), false);
}

void TBaseTwigTree::DeselectRange(PTwigNode startNode, PTwigNode endNode) {
  TTwigOpGuard guard(*this);
  if (!startNode)
    startNode = FirstChildNode(FRoot);
  else if (!IsNodeFullyShown(startNode))
    startNode = PreviousVisibleNode(startNode, true);
  if (!startNode || !endNode) return;
  PTwigNode first = startNode, last = endNode;
  if (CompareNodeOrder(first, last, true) > 0) std::swap(first, last);
  for (PTwigNode run = first; run; run = NextVisibleNode(run, true)) {
    DeselectNodeDeferred(run);
    if (run == last) break;
  }
  // One PackSelection closes the whole run of deferred deselections. The count is tested after it,
  // and the anchor goes once nothing is selected.
  PackSelection();
  if (FSelectedCount == 0) ResetAnchor();
}

// Ctrl with Shift adds the range from the anchor, Ctrl alone flips the node, Shift alone replaces
// the selection with the range, and a plain click selects the node and makes it the anchor.
void TBaseTwigTree::ApplyClickSelection(PTwigNode /*previousFocus*/, PTwigNode node, TTwigShiftState shift,
                                        bool dragPending) {
  if (!node || node == FRoot) return;
  TTwigOpGuard guard(*this);
  const bool ctrl = shift.Contains(TTwigShiftKey::ssCtrl), withShift = shift.Contains(TTwigShiftKey::ssShift);
  if (ctrl) {
    if (withShift) {
      SelectRange(FAnchorNode, node, true);
    } else {
      // Under the sibling constraint a Ctrl click keeps the old anchor.
      if (!FSelectionOptions.Contains(TTwigSelectionOption::toSiblingSelectConstraint)) FAnchorNode = node;
      // While a drag may follow, the selection isn't touched here. The flag only records that the
      // toggle is still due.
      if (dragPending)
        ChangeTreeStates({TS::tsToggleFocusedSelection}, {});
      else if (Has(node, NS::vsSelected))
        DeselectNode(node);
      else
        SelectNode(node);
    }
    Invalidate();
  } else if (withShift) {
    // Shift without an earlier anchor starts the range at the first top-level node.
    if (!FAnchorNode) FAnchorNode = FirstChildNode(FRoot);
    SelectRange(FAnchorNode, node, false);
    Invalidate();
  } else {
    // Clicking a node that is already selected leaves the selection alone, but the anchor still
    // moves to it.
    if (!Has(node, NS::vsSelected)) {
      SelectNode(node);
      RepaintNode(node);
    }
    FAnchorNode = node;
  }
}

void TBaseTwigTree::EnsureFocusNode() {
  if (!FFocusNode) SetFocusNode(FirstVisibleNode(nullptr, true, false));
}

// Moves node and column focus together. A column that can't take the focus is replaced by the
// current one, so the node can still move.
void TBaseTwigTree::FocusNodeAndColumn(PTwigNode node, TColumnIndex column) {
  TTwigOpGuard guard(*this);
  if (!ColumnFocusable(column)) column = FFocusColumn;
  const PTwigNode oldNode = FFocusNode;
  const TColumnIndex oldColumn = FFocusColumn;
  // The column is stored before MoveFocus so that code running during the move already sees the
  // new one. It is rolled back below if the focus didn't arrive at the node.
  FFocusColumn = column;
  MoveFocus(node, true);
  // The root stands for no focus, so FFocusNode must be null in that case for the move to count as
  // done.
  if (FFocusNode != (node == FRoot ? nullptr : node)) {
    FFocusColumn = oldColumn;
  } else if (FFocusNode != oldNode || FFocusColumn != oldColumn) {
    FireFocusChanged(FFocusNode, FFocusColumn);
  }
}

void TBaseTwigTree::SetFocusColumn(TColumnIndex column) {
  if (column == FFocusColumn) return;
  TTwigOpGuard guard(*this);
  // The handler can refuse here, before any field has changed, so a refusal needs no undoing.
  if (!FireFocusChanging(FFocusNode, FFocusNode, FFocusColumn, column)) return;
  FFocusColumn = column;
  if (FFocusNode) {
    ScrollIntoView(FFocusNode, FSelectionOptions.Contains(TTwigSelectionOption::toCenterScrollIntoView), true);
    RepaintNode(FFocusNode);
  }
  if (DropTargetNode) RepaintNode(DropTargetNode);
  FireFocusChanged(FFocusNode, FFocusColumn);
}

// ---- Check states ---------------------------------------------------------------------

TCheckState TBaseTwigTree::NextCheckState(TCheckType type, TCheckState state) const {
  // A tri-state box cycles from checked to mixed to unchecked and back to checked. A radio button
  // yields checked whatever its state, since it is only cleared when a sibling is chosen.
  switch (type) {
    case CT::ctTriStateCheckBox:
      if (IsChecked(state)) return CS::csMixedNormal;
      if (IsMixed(state)) return CS::csUncheckedNormal;
      return CS::csCheckedNormal;
    case CT::ctCheckBox: return state == CS::csCheckedNormal ? CS::csUncheckedNormal : CS::csCheckedNormal;
    case CT::ctRadioButton: return CS::csCheckedNormal;
    default: return CS::csMixedNormal;
  }
}

void TBaseTwigTree::SetCheckType(PTwigNode node, TCheckType type) {
  if (!node || node == FRoot || node->CheckType == type) return;
  node->CheckType = type;
  RepaintNode(node);
}

// Asks whether a node may change, and a read-only tree refuses without calling the handler.
// newState is a reference and both callers go on with its value after the call, so a state
// replaced by the handler is the one applied.
bool TBaseTwigTree::FireChecking(PTwigNode node, TCheckState& newState) {
  if (FMiscOptions.Contains(TTwigMiscOption::toReadOnly)) return false;
  bool allowed = true;
  if (OnChecking) {
    TTwigEventScope scope(*this);
    OnChecking(this, node, newState, allowed);
  }
  return allowed;
}

void TBaseTwigTree::FireChecked(PTwigNode node) {
  if (!OnChecked) return;
  TTwigEventScope scope(*this);
  OnChecked(this, node);
}

// Entry point for a requested change: FireChecking may veto, ClickCheck stores the state through
// ApplyCheckState and then reports it. Disabled nodes and nodes already in that state are skipped
// without an event.
void TBaseTwigTree::SetNodeCheckState(PTwigNode node, TCheckState state) {
  if (!node || node == FRoot || node->CheckState == state || Has(node, NS::vsDisabled)) return;
  TTwigOpGuard guard(*this);
  if (FireChecking(node, state)) ClickCheck(node, state);
}

void TBaseTwigTree::ClickCheck(PTwigNode node, TCheckState state) {
  if (ApplyCheckState(node, state)) FireChecked(node);
}

// Stores a state and carries it down to the children and up to the parent. vsChecking marks nodes
// whose change is under way, which stops the recursion from entering the same node twice.
bool TBaseTwigTree::ApplyCheckState(PTwigNode node, TCheckState state) {
  if (!node || node == FRoot || Has(node, NS::vsChecking)) return false;
  if (Has(node, NS::vsInitialized)) {
    if (node->CheckState == state) return false;
  } else {
    // A node initialized only now isn't compared with the requested state, so the change goes
    // through even if the two are equal.
    InitializeNode(node);
  }
  TTwigOpGuard guard(*this);
  node->States.Include(NS::vsChecking);
  // Propagation nests through children and parents. Only the outermost call sets
  // tsCheckPropagation, and only its end clears it.
  if (FCheckNesting++ == 0) ChangeTreeStates({TS::tsCheckPropagation}, {});
  // The destructor undoes counter and flag on each way out, including an exception from a handler.
  // As leave is declared after guard, it runs before the guard ends.
  struct TLeave {
    TBaseTwigTree& Tree;
    PTwigNode Node;
    ~TLeave() {
      if (--Tree.FCheckNesting == 0) Tree.ChangeTreeStates({}, {TS::tsCheckPropagation});
      Node->States.Exclude(NS::vsChecking);
    }
  } leave{*this, node};

  const bool tracking = FAutoOptions.Contains(TTwigAutoOption::toAutoTristateTracking);
  if (node->CheckType == CT::ctTriStateCheckBox && tracking &&
      (state == CS::csUncheckedNormal || state == CS::csCheckedNormal) && NodeChildCount(node) > 0) {
    InitializeChildren(node);
    for (PTwigNode child = FirstChildNode(node); child; child = NextSiblingNode(child))
      if (IsBox(child->CheckType)) SetNodeCheckState(child, state);
    // Children may be disabled or refused by the handler, so the parent's state is worked out
    // again from what they really hold. With two children now checked and a disabled one
    // unchecked, a request for checked ends as mixed. Without box children the request stands.
    bool anyMixed = false, anyChecked = false, anyUnchecked = false;
    for (PTwigNode child = node->FirstChild; child; child = child->NextSibling) {
      if (!IsBox(child->CheckType)) continue;
      if (IsMixed(child->CheckState))
        anyMixed = true;
      else if (IsChecked(child->CheckState))
        anyChecked = true;
      else
        anyUnchecked = true;
    }
    if (anyMixed)
      state = CS::csMixedNormal;
    else if (anyChecked)
      state = anyUnchecked ? CS::csMixedNormal : CS::csCheckedNormal;
  }
  // Radio siblings under the same parent are cleared by writing the field, so they raise no events
  // of their own. The whole tree is invalidated because several rows may look different.
  if (node->CheckType == CT::ctRadioButton && state == CS::csCheckedNormal) {
    for (PTwigNode sibling = node->Parent->FirstChild; sibling; sibling = sibling->NextSibling)
      if (sibling != node && sibling->CheckType == CT::ctRadioButton) sibling->CheckState = CS::csUncheckedNormal;
    Invalidate();
  }
  node->CheckState = state;
  bool result = true;
  PTwigNode parent = node->Parent;
  // The parent's check type is read next, so the parent has to be initialized first.
  if (parent != FRoot && !Has(parent, NS::vsInitialized)) InitializeNode(parent);
  // A parent marked vsChecking is itself handing its state down and sums up its children
  // afterwards, so they must not update it in between.
  if (tracking && IsBox(node->CheckType) && parent != FRoot && !Has(parent, NS::vsChecking) &&
      !Has(parent, NS::vsDisabled) && parent->CheckType == CT::ctTriStateCheckBox)
    result = UpdateParentCheckState(node, state);
  RepaintNode(node);
  return result;
}

// Derives the parent's state from its box children: all checked gives checked, none checked or
// mixed gives unchecked, anything else mixed. One checked and one unchecked child set any but not
// all, hence mixed.
bool TBaseTwigTree::UpdateParentCheckState(PTwigNode node, TCheckState newState) {
  bool any = false, all = true;
  for (PTwigNode sibling = node->Parent->FirstChild; sibling; sibling = sibling->NextSibling) {
    if (!IsBox(sibling->CheckType)) continue;
    const CS s = sibling == node ? newState : sibling->CheckState;
    if (IsChecked(s) || IsMixed(s)) any = true;
    if (!IsChecked(s)) all = false;
  }
  CS parentState = CS::csUncheckedNormal;
  if (any) parentState = all ? CS::csCheckedNormal : CS::csMixedNormal;
  PTwigNode parent = node->Parent;
  if (!FireChecking(parent, parentState)) return false;
  // This climbs level by level through ApplyCheckState, and ends where a parent already has the
  // computed state.
  ClickCheck(parent, parentState);
  return true;
}

}  // namespace twiglatch

namespace twiglatch {

// ---- Option side effects --------------------------------------------------------------

void TBaseTwigTree::SetAutoOptions(TTwigAutoOptions value) {
  if (value == FAutoOptions) return;
  // Adding both differences gives the options that were switched either way: from {A, B} to {B, C}
  // they are C and A.
  const TTwigAutoOptions changed = (value - FAutoOptions) + (FAutoOptions - value);
  FAutoOptions = value;
  if (changed.Contains(TTwigAutoOption::toAutoSpanColumns) && !FLoading && HandleAllocated()) Invalidate();
}

void TBaseTwigTree::SetMiscOptions(TTwigMiscOptions value) {
  if (value == FMiscOptions) return;
  const TTwigMiscOptions changed = (value - FMiscOptions) + (FMiscOptions - value);
  FMiscOptions = value;
  // The value is stored before this return, so options set during loading or without a window
  // still hold later.
  if (FLoading || !HandleAllocated()) return;
  if (changed.Contains(TTwigMiscOption::toCheckSupport)) Invalidate();
  if (changed.Contains(TTwigMiscOption::toFullRepaintOnResize) && !FDesigning) RecreateWindow();
}

void TBaseTwigTree::SetSelectionOptions(TTwigSelectionOptions value) {
  using SO = TTwigSelectionOption;
  if (value == FSelectionOptions) return;
  const TTwigSelectionOptions old = FSelectionOptions;
  const TTwigSelectionOptions added = value - old, removed = old - value;
  FSelectionOptions = value;
  // Switching multi-selection either way clears the selection. The two constraints do so only when
  // switched on, since nodes selected earlier may not satisfy them.
  if ((added + removed).Contains(SO::toMultiSelect) || added.Contains(SO::toLevelSelectConstraint) ||
      added.Contains(SO::toSiblingSelectConstraint))
    DeselectAll();
  // This test has to come before the last line, which resets FFocusColumn and would hide that a
  // repaint is needed.
  if (removed.Contains(SO::toExtendedFocus) && FFocusColumn > 0 && HandleAllocated()) {
    FFocusColumn = HeaderMainColumn();
    Invalidate();
  }
  if (!value.Contains(SO::toExtendedFocus)) FFocusColumn = HeaderMainColumn();
}

}  // namespace twiglatch
