// The selection array and the focus, as far as creating and deleting nodes keep them
// consistent: selected nodes ascending by address, entries marked for removal inside an
// update through their lowest address bit, packed at the end.
#include <algorithm>

#include "twiglatch/basetree.h"
#include "twiglatch/internal.h"

namespace twiglatch {

namespace {

// Keeps three records of the selection in step: the vsSelected flag on the nodes, the sorted array
// FSelection and the number FSelectedCount. Additions pass through AddToSelectedNodes, which
// filters candidates, sets the flag, raises the event and merges the new nodes into the array.
// Removals either erase an entry at once or mark it, and marked entries stay until PackSelection
// drops them. When the selection becomes empty, the anchor falls back to the focus node. MoveFocus
// changes the focus, and SetFocusNode wraps it to report a change that took effect.
constexpr uintptr_t kRemovalMark = 1;

// The mark must come off before the cast: entry 0x1001 stands for the node at 0x1000.
PTwigNode EntryNode(uintptr_t entry) { return reinterpret_cast<PTwigNode>(entry & ~kRemovalMark); }

}  // namespace

// Binary search that ignores the removal mark, so marking an entry does not disturb the order.
// When the result is false, index is where the key would go or where a marked entry sits, so
// callers may use it only after true.
bool TBaseTwigTree::LocateSelected(PTwigNode node, uint32_t& index) const {
  const uintptr_t key = reinterpret_cast<uintptr_t>(node);
  const auto at = std::lower_bound(FSelection.begin(), FSelection.end(), key,
                                   [](uintptr_t entry, uintptr_t value) { return (entry & ~kRemovalMark) < value; });
  index = static_cast<uint32_t>(at - FSelection.begin());
  return at != FSelection.end() && EntryNode(*at) == node && (*at & kRemovalMark) == 0;
}

bool TBaseTwigTree::IsNodeSelected(PTwigNode node) const { return node && node != FRoot && Has(node, NS::vsSelected); }

// Compacts without changing the order, which the binary search relies on. The count is set from
// the array here because deferred removals leave it untouched: 5 entries with 2 marked give a
// count of 3.
void TBaseTwigTree::PackSelection() {
  FSelection.erase(std::remove_if(FSelection.begin(), FSelection.end(),
                                  [](uintptr_t entry) { return (entry & kRemovalMark) != 0; }),
                   FSelection.end());
  FSelection.shrink_to_fit();
  FSelectedCount = static_cast<uint32_t>(FSelection.size());
}

// On success nodes is replaced by the newly selected ones, sorted by address, and callers use its
// size to decide what to repaint. On false it is left as it was. With force, disabled nodes and
// both constraints are ignored, but dying and already selected nodes are still skipped.
bool TBaseTwigTree::AddToSelectedNodes(std::vector<PTwigNode>& nodes, bool force) {
  std::vector<PTwigNode> added;
  added.reserve(nodes.size());
  const bool levelConstraint = FSelectionOptions.Contains(TTwigSelectionOption::toLevelSelectConstraint);
  const bool siblingConstraint = FSelectionOptions.Contains(TTwigSelectionOption::toSiblingSelectConstraint);
  if (!force && !nodes.empty()) {
    // A level of -1 means none is fixed yet, so the first candidate sets it. ResetAnchor puts -1
    // back once the selection is empty.
    if (levelConstraint && FSelectionLevel == -1) FSelectionLevel = static_cast<int32_t>(NodeLevel(nodes[0]));
    if (siblingConstraint && !FAnchorNode) FAnchorNode = nodes[0];
  }
  for (PTwigNode node : nodes) {
    if (!node || node == FRoot || IsNodeDying(node)) continue;
    if (!force) {
      if (Has(node, NS::vsSelected) || Has(node, NS::vsDisabled)) continue;
      if (levelConstraint && static_cast<int32_t>(NodeLevel(node)) != FSelectionLevel) continue;
      if (siblingConstraint && FAnchorNode && node->Parent != FAnchorNode->Parent) continue;
    } else if (Has(node, NS::vsSelected)) {
      continue;
    }
    // Setting the flag before the next round also filters duplicates: a node listed twice is
    // skipped the second time.
    node->States.Include(NS::vsSelected);
    added.push_back(node);
    FireAddToSelection(node);
  }
  // A handler may have deleted nothing (deletions wait), but may have selected some again.
  added.erase(std::remove_if(added.begin(), added.end(), [&](PTwigNode n) {
                uint32_t i;
                return LocateSelected(n, i);
              }),
              added.end());
  if (added.empty()) return false;
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  // Merges two ascending lists in one pass: entries 0x10, 0x30 and added 0x20, 0x40 become 0x10,
  // 0x20, 0x30, 0x40. Comparing without the mark keeps marked entries in their place.
  std::vector<uintptr_t> merged;
  merged.reserve(FSelection.size() + added.size());
  size_t a = 0;
  for (uintptr_t entry : FSelection) {
    while (a < added.size() && reinterpret_cast<uintptr_t>(added[a]) < (entry & ~kRemovalMark))
      merged.push_back(reinterpret_cast<uintptr_t>(added[a++]));
    merged.push_back(entry);
  }
  while (a < added.size()) merged.push_back(reinterpret_cast<uintptr_t>(added[a++]));
  FSelection.swap(merged);
  FSelectedCount += static_cast<uint32_t>(added.size());
  nodes = added;
  return true;
}

void TBaseTwigTree::SelectNode(PTwigNode node) {
  TTwigOpGuard guard(*this);
  std::vector<PTwigNode> one{node};
  if (AddToSelectedNodes(one, false)) {
    RepaintNode(node);
    NodeChanged(node);
  }
}

void TBaseTwigTree::SelectNodes(std::vector<PTwigNode> nodes, bool force) {
  TTwigOpGuard guard(*this);
  if (!AddToSelectedNodes(nodes, force)) return;
  if (nodes.size() == 1) {
    RepaintNode(nodes[0]);
    NodeChanged(nodes[0]);
  } else {
    Invalidate();
    NodeChanged(nullptr);
  }
}

void TBaseTwigTree::SetNodeSelected(PTwigNode node, bool selected) {
  // A node already in the wanted state returns here, so no event is raised and the anchor stays.
  if (!node || node == FRoot || Has(node, NS::vsSelected) == selected) return;
  TTwigOpGuard guard(*this);
  if (selected) {
    if (IsNodeDying(node)) return;
    if (FSelectedCount == 0)
      FAnchorNode = node;
    else if (!FSelectionOptions.Contains(TTwigSelectionOption::toMultiSelect))
      DeselectAll();
    SelectNode(node);
    // A selection needs a column to show in: the main column, else the first one that takes focus.
    const TColumnIndex main = HeaderMainColumn();
    if ((FFocusColumn < 0 || !ColumnFocusable(FFocusColumn)) && main >= 0)
      FFocusColumn = ColumnFocusable(main) ? main : FirstFocusableColumn();
    // DeselectAll sets the anchor to the focus node, which may be null; the new node then takes
    // that role.
    if (!FAnchorNode) FAnchorNode = node;
  } else {
    DeselectNode(node);
    if (FSelectedCount == 0) ResetAnchor();
  }
  if (IsNodeFullyShown(node) && IsNodeVisible(node)) RepaintNode(node);
}

// Flag, array and count are updated before the handler runs, so it sees the node as already
// deselected.
void TBaseTwigTree::DeselectNode(PTwigNode node) {
  uint32_t index;
  if (!node || !Has(node, NS::vsSelected)) return;
  TTwigOpGuard guard(*this);
  node->States.Exclude(NS::vsSelected);
  if (LocateSelected(node, index)) {
    FSelection.erase(FSelection.begin() + index);
    --FSelectedCount;
  }
  if (FSelectedCount == 0) ResetAnchor();
  // The neighbours are read while the node is still linked in the tree. Going from two selected
  // nodes to one already prepares a replacement for EnsureSelection.
  if (FSelectedCount <= 1) PickFallbackSelection(node);
  FireRemoveFromSelection(node);
  NodeChanged(node);
}

// Marks the entry instead of erasing it, so no other entry moves. FSelectedCount still includes it
// until PackSelection runs.
void TBaseTwigTree::DeselectNodeDeferred(PTwigNode node) {
  uint32_t index;
  if (!LocateSelected(node, index)) return;
  TTwigOpGuard guard(*this);
  node->States.Exclude(NS::vsSelected);
  FSelection[index] |= kRemovalMark;
  FireRemoveFromSelection(node);
  QueueChangeEvent(false, node, TChangeReason::crIgnore);
}

void TBaseTwigTree::ClearSelectionArray() {
  TTwigOpGuard guard(*this);
  if (FUpdateNesting > 0) PackSelection();
  std::vector<uintptr_t> entries;
  // The member array is emptied before the first event, so handlers meet an empty selection while
  // the loop works on its own copy.
  entries.swap(FSelection);
  FSelectedCount = 0;
  for (size_t i = entries.size(); i-- > 0;) {
    // Marked nodes had their flag cleared and their event raised in DeselectNodeDeferred; handling
    // them again would report them twice.
    if (entries[i] & kRemovalMark) continue;
    PTwigNode node = EntryNode(entries[i]);
    node->States.Exclude(NS::vsSelected);
    FireRemoveFromSelection(node);
  }
  ResetAnchor();
  ChangeTreeStates({}, {TS::tsClearPending});
}

void TBaseTwigTree::DeselectAll() {
  if (FSelectedCount == 0 || FDestroying) return;
  TTwigOpGuard guard(*this);
  if (FUpdateNesting == 0 && HandleAllocated()) Invalidate();
  ClearSelectionArray();
  NodeChanged(nullptr);
}

// FSelection is sorted by address, which says nothing about tree order, so the first selected node
// has to be found by walking the tree.
PTwigNode TBaseTwigTree::FirstSelectedNoInit() const {
  if (FSelectedCount == 0) return nullptr;
  for (PTwigNode run = FirstNodeNoInit(); run; run = NextNodeNoInit(run))
    if (Has(run, NS::vsSelected)) return run;
  return nullptr;
}

// Walks in tree order and stops as soon as FSelectedCount nodes are found, sparing the rest of the
// tree.
std::vector<PTwigNode> TBaseTwigTree::SelectedNodesInOrder(bool skipInsideSelected) const {
  std::vector<PTwigNode> result;
  if (FSelectedCount == 0) return result;
  result.reserve(FSelectedCount);
  PTwigNode run = FRoot->FirstChild;
  while (run && result.size() < FSelectedCount) {
    if (Has(run, NS::vsSelected)) {
      result.push_back(run);
      // Jumps past the whole subtree by climbing until a next sibling exists. With A, its child A1
      // and A's sibling B all selected, the result is A, B.
      if (skipInsideSelected) {
        while (run != FRoot && !run->NextSibling) run = run->Parent;
        run = run == FRoot ? nullptr : run->NextSibling;
        continue;
      }
    }
    run = NextNodeNoInit(run);
  }
  return result;
}

void TBaseTwigTree::ResetAnchor() {
  FAnchorNode = FFocusNode;
  FSelectionLevel = -1;
}

// Tries the next sibling, the previous sibling, the parent, then the first child. A dying
// candidate is dropped rather than replaced by the next choice.
void TBaseTwigTree::PickFallbackSelection(PTwigNode node) {
  if (!FSelectionOptions.Contains(TTwigSelectionOption::toAlwaysSelectNode) || !node) return;
  if (node->NextSibling)
    FFallbackSelectNode = node->NextSibling;
  else if (node->PrevSibling)
    FFallbackSelectNode = node->PrevSibling;
  else if (node->Parent != FRoot)
    FFallbackSelectNode = node->Parent;
  else
    FFallbackSelectNode = node->FirstChild;
  if (IsNodeDying(FFallbackSelectNode)) FFallbackSelectNode = nullptr;
}

void TBaseTwigTree::EnsureSelection() {
  if (!FSelectionOptions.Contains(TTwigSelectionOption::toAlwaysSelectNode) || FSelectedCount > 0) return;
  PTwigNode node = FFallbackSelectNode;
  if (!node) {
    if (!ControlFocused()) return;
    node = FirstVisibleNode(nullptr, true, false);
  }
  // FirstVisibleNode may find nothing; SetNodeSelected returns at once on null.
  SetNodeSelected(node, true);
}

// The root stands for no focus. With ask false the OnFocusChanging handler is not consulted.
void TBaseTwigTree::MoveFocus(PTwigNode node, bool ask) {
  if (node == FRoot) node = nullptr;
  if (node && IsNodeDying(node)) return;
  TTwigOpGuard guard(*this);
  if (node != FFocusNode && (!ask || FireFocusChanging(FFocusNode, node, FFocusColumn, FFocusColumn))) {
    PTwigNode previous = FFocusNode;
    // Under toAutoExpand, moving between siblings collapses the one being left.
    if (previous && FAutoOptions.Contains(TTwigAutoOption::toAutoExpand) && node &&
        previous->Parent == node->Parent && Has(previous, NS::vsExpanded))
      DoToggleExpansion(previous);
    else if (previous)
      RepaintNode(previous);
    FFocusNode = node;
  }
  // Also runs when the focus did not change, so focusing the same node again still scrolls it into
  // view.
  if (FFocusNode) {
    if (HeaderHasColumns() && !HeaderColumnValid(FFocusColumn)) FFocusColumn = HeaderMainColumn();
    if (FAutoOptions.Contains(TTwigAutoOption::toAutoExpand) && !Has(FFocusNode, NS::vsExpanded))
      DoToggleExpansion(FFocusNode);
    RepaintNode(FFocusNode);
    // FFocusNode is tested again because the expansion and repaint calls above may have changed
    // it.
    if (FUpdateNesting == 0 && FFocusNode)
      ScrollIntoView(FFocusNode, FSelectionOptions.Contains(TTwigSelectionOption::toCenterScrollIntoView),
                     !FSelectionOptions.Contains(TTwigSelectionOption::toFullRowSelect));
  }
  if (FSelectedCount == 0) ResetAnchor();
}

void TBaseTwigTree::SetFocusNode(PTwigNode node) {
  TTwigOpGuard guard(*this);
  PTwigNode before = FFocusNode;
  MoveFocus(node, true);
  // A refused move leaves the focus equal to before, and one redirected elsewhere fails the second
  // test; neither raises the event.
  if (FFocusNode != before && FFocusNode == (node == FRoot ? nullptr : node)) FireFocusChanged(FFocusNode, FFocusColumn);
}

void TBaseTwigTree::FireAddToSelection(PTwigNode node) {
  if (!OnAddToSelection) return;
  TTwigEventScope scope(*this);
  OnAddToSelection(this, node);
}

void TBaseTwigTree::FireRemoveFromSelection(PTwigNode node) {
  if (!OnRemoveFromSelection) return;
  TTwigEventScope scope(*this);
  OnRemoveFromSelection(this, node);
}

void TBaseTwigTree::FireFocusChanged(PTwigNode node, TColumnIndex column) {
  if (!OnFocusChanged) return;
  TTwigEventScope scope(*this);
  OnFocusChanged(this, node, column);
}

bool TBaseTwigTree::FireFocusChanging(PTwigNode oldNode, PTwigNode newNode, TColumnIndex oldColumn,
                                      TColumnIndex newColumn) {
  // The handler receives this as its preset answer: yes for a move within one column, no when the
  // column changes. Without a handler the move is allowed either way.
  bool allowed = oldColumn == newColumn;
  if (!OnFocusChanging) return true;
  TTwigEventScope scope(*this);
  OnFocusChanging(this, oldNode, newNode, oldColumn, newColumn, allowed);
  return allowed;
}

}  // namespace twiglatch
