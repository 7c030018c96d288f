// The node store: node blocks, the hidden root, creating nodes, child counts, lazy
// initialisation, linking, and the tree's construction and destruction.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "twiglatch/basetree.h"
#include "twiglatch/internal.h"

namespace twiglatch {

namespace {

// Fits a height into the 16-bit node field. 70000 becomes 65535, where a plain cast would wrap it
// to 4464; negative values become 0.
uint16_t ClampHeight(int64_t height) {
  return static_cast<uint16_t>(std::clamp<int64_t>(height, 0, UINT16_MAX));
}

// Matches blocks made by calloc or realloc with placement new: the destructor is called by hand
// and the memory goes back with free, not delete.
void FreeBlock(PTwigNode node) {
  node->~TTwigNode();
  std::free(node);
}

}  // namespace

// The default height must be set first, since ResizeRootNode makes the root and copies that height
// into it.
TBaseTwigTree::TBaseTwigTree() {
  FDefaultNodeHeight = static_cast<uint32_t>(FontScaled(25));
  ResizeRootNode(0);
  RecomputeHeightRange();
}

// Tears down in stages: clear the nodes, run the deletions that were put off, free whatever a
// failed Clear left under the root, and the root block last, because the other nodes' parent links
// lead to it.
TBaseTwigTree::~TBaseTwigTree() {
  FDestroying = true;
  StopValidation();
  FMiscOptions.Exclude(TTwigMiscOption::toReadOnly);
  // Every node still passes through OnFreeNode; a failing handler cannot stop the rest.
  try {
    Clear();
  } catch (...) {
  }
  // A throwing handler only ends one round. The loop ends when the queue is empty, so
  // RunDeferredDeletions has to take an entry off before it can throw.
  while (!FDeferred.empty()) {
    try {
      RunDeferredDeletions();
    } catch (...) {
    }
  }
  if (FRoot) {
    std::exception_ptr ignored;
    if (FRoot->FirstChild) FreeSubtreeOf(FRoot, ignored);
    FreeBlock(FRoot);
  }
}

// Makes an unlinked node in one block: header, internal data, then user data. It carries vsVisible
// but not vsInitialized, so the application is asked about it later, through DoInitializeNode.
PTwigNode TBaseTwigTree::AllocateNode() {
  uint32_t user = 0;
  if (!FDesigning) {
    // A size of -1 means not known yet: the handler is asked, starting from 8, and its answer is
    // kept for the following nodes. If it answers -1 the node gets no user data and the question
    // comes again with the next node.
    if (FNodeDataSize == -1) {
      int32_t size = 8;
      FireGetNodeDataSize(size);
      FNodeDataSize = size < -1 ? -1 : size;
    }
    user = FNodeDataSize > 0 ? static_cast<uint32_t>(FNodeDataSize) : 0;
  }
  const size_t size = size_t{kTwigNodeHeaderSize} + FTotalInternalDataSize + user;
  // The zeroing matters for the data behind the header, which the constructor of the record does
  // not reach.
  void* block = std::calloc(1, size);
  if (!block) throw std::bad_alloc();
  PTwigNode node = new (block) TTwigNode();
  node->TotalCount = 1;
  node->NodeHeight = ClampHeight(FDefaultNodeHeight);
  node->TotalHeight = node->NodeHeight;
  node->States = {NS::vsVisible};
  node->Align = 50;
  return node;
}

// The root is its own previous and next sibling, so these links have to be renewed whenever its
// block moves. The totals are reset to the root alone, which is right only while no nodes hang
// under it.
void TBaseTwigTree::SetRootDefaults() {
  FRoot->Parent = nullptr;
  FRoot->PrevSibling = FRoot;
  FRoot->NextSibling = FRoot;
  FRoot->States = {NS::vsInitialized, NS::vsExpanded, NS::vsHasChildren, NS::vsVisible};
  FRoot->TotalCount = 1;
  FRoot->NodeHeight = ClampHeight(FDefaultNodeHeight);
  FRoot->TotalHeight = FRoot->NodeHeight;
  FRoot->Align = 50;
}

// Creates the root, or grows its block after FTotalInternalDataSize has changed. On a failed
// realloc the old block is still valid and FRoot still points to it.
void TBaseTwigTree::ResizeRootNode(uint32_t oldSize) {
  const uint32_t size = kTwigNodeHeaderSize + FTotalInternalDataSize;
  if (FRoot) {
    void* block = std::realloc(FRoot, size);
    if (!block) throw std::bad_alloc();
    FRoot = static_cast<PTwigNode>(block);
    // realloc leaves the added bytes undefined, while internal data is expected to start as zeros.
    if (size > oldSize) std::memset(reinterpret_cast<char*>(FRoot) + oldSize, 0, size - oldSize);
  } else {
    void* block = std::calloc(1, size);
    if (!block) throw std::bad_alloc();
    FRoot = new (block) TTwigNode();
  }
  FRootSize = size;
  SetRootDefaults();
}

// Returns the offset from the start of a node block at which the caller finds its data in each
// node, the root included.
uint32_t TBaseTwigTree::ReserveInternalData(uint32_t size) {
  // Nodes that exist keep their layout; data reserved later would lie outside their blocks.
  if (FRoot->TotalCount > 1 || FRoot->FirstChild)
    throw ETwigTreeError("Internal data can only be reserved while the tree holds no nodes.");
  const uint32_t offset = kTwigNodeHeaderSize + FTotalInternalDataSize;
  // Rounded up to a multiple of 8, so 5 takes 8 bytes and 12 takes 16, and the next reservation
  // starts aligned again.
  FTotalInternalDataSize += (size + 7u) & ~7u;
  // During loading SetRootNodeCount stores the wanted number here before any node exists, and
  // Loaded reads it later, so it has to survive the resize. The test above looks at real nodes for
  // the same reason.
  const uint32_t count = FRoot->ChildCount;
  ResizeRootNode(offset);
  FRoot->ChildCount = count;
  return offset;
}

// Null when there is no user data: no size known or set, design mode, no node, or the root.
// Handing out the pointer marks the node as needing its OnFreeNode call, since the caller may now
// store something there.
void* TBaseTwigTree::NodeDataPointer(PTwigNode node) {
  if (FNodeDataSize <= 0 || !node || node == FRoot || FDesigning) return nullptr;
  node->States.Include(NS::vsOnFreeNodeCallRequired);
  return reinterpret_cast<char*>(node) + kTwigNodeHeaderSize + FTotalInternalDataSize;
}

// The hidden root is not shown to callers: a top-level node has no parent here, although its
// Parent field points to the root.
PTwigNode TBaseTwigTree::NodeParent(PTwigNode node) const {
  if (!node || node == FRoot || node->Parent == FRoot) return nullptr;
  return node->Parent;
}

uint32_t TBaseTwigTree::NodeChildCount(PTwigNode node) const {
  if (!node || node == FRoot) return FRoot->ChildCount;
  return node->ChildCount;
}

// Changes the count of the node and of each ancestor up to and including the root. Relative, 3
// adds 3 to all of them; absolute, 10 on a node that holds 7 also adds 3.
void TBaseTwigTree::ShiftTotalCount(PTwigNode node, int64_t value, bool relative) {
  if (!node) return;
  const int64_t difference = relative ? value : value - static_cast<int64_t>(node->TotalCount);
  if (difference == 0) return;
  for (PTwigNode run = node; run; run = (run == FRoot ? nullptr : run->Parent))
    run->TotalCount = static_cast<uint32_t>(static_cast<int64_t>(run->TotalCount) + difference);
}

void TBaseTwigTree::SetNodeChildCount(PTwigNode node, uint32_t count) {
  TTwigOpGuard guard(*this);
  DoSetNodeChildCount(node, count);
}

// Grows or shrinks a child list at its end. Growing links the nodes first and then adds their
// heights and counts to the ancestors in one step; shrinking goes through DoDeleteNode. A null
// node means the root, and a read-only tree, a dying node or a running sort leaves everything as
// it was.
void TBaseTwigTree::DoSetNodeChildCount(PTwigNode node, uint32_t count) {
  if (FMiscOptions.Contains(TTwigMiscOption::toReadOnly)) return;
  if (!node) node = FRoot;
  // Handled before the equality test, so a request for zero reaches DoDeleteChildNodes even when
  // the count is zero already.
  if (count == 0) {
    DoDeleteChildNodes(node, false);
    return;
  }
  if (count == node->ChildCount) return;
  if (IsNodeDying(node) || FSortNesting > 0) return;
  // Inside an event handler nodes are not removed at once, since the code that fired the event may
  // still hold them; the request is queued. Growing goes ahead directly.
  if (count < node->ChildCount && FInEvent > 0) {
    DeferDeletion(TDeferredDelete::Kind::SetCount, node, false, count);
    return;
  }
  StopValidation();
  if (count > node->ChildCount) {
    const uint32_t wanted = count - node->ChildCount;
    uint32_t index = node->LastChild ? node->LastChild->Index + 1 : 0;
    if (!node->LastChild) node->States.Include(NS::vsHasChildren);
    node->States.Exclude(NS::vsAllChildrenHidden);
    node->States.Exclude(NS::vsHeightMeasured);
    const bool variable = FMiscOptions.Contains(TTwigMiscOption::toVariableNodeHeight);
    uint32_t made = 0;
    uint64_t sum = 0;
    // Points to a child that is linked but whose height is not yet in the sum. If OnMeasureItem
    // throws, the catch block adds that height; if AllocateNode throws it is null and nothing is
    // missing.
    PTwigNode unmeasured = nullptr;
    std::exception_ptr failure;
    try {
      for (; made < wanted;) {
        PTwigNode child = AllocateNode();
        child->Index = index++;
        child->Parent = node;
        child->PrevSibling = node->LastChild;
        if (node->LastChild) node->LastChild->NextSibling = child;
        node->LastChild = child;
        if (!node->FirstChild) node->FirstChild = child;
        ++node->ChildCount;
        ++made;
        unmeasured = child;
        if (variable) {
          // Measured once here; the flag keeps OnMeasureItem from asking again.
          child->States.Include(NS::vsHeightMeasured);
          // The handler works on a 32-bit copy, so an answer outside the field's range is clamped
          // instead of wrapped.
          int32_t height = child->NodeHeight;
          FireMeasureItem(TreeCanvas(), child, height);
          child->NodeHeight = ClampHeight(height);
          child->TotalHeight = child->NodeHeight;
        }
        unmeasured = nullptr;
        sum += child->TotalHeight;
      }
    } catch (...) {
      // The nodes already linked are counted, so the totals stay true.
      failure = std::current_exception();
      if (unmeasured) sum += unmeasured->TotalHeight;
    }
    // Heights count only below an expanded node, and rows count as visible only if the whole chain
    // above is open. Three new children of 25 pixels add 75 to the height and 3 to the visible
    // rows.
    if (Has(node, NS::vsExpanded)) {
      ShiftTotalHeight(node, static_cast<int64_t>(sum), true);
      if (IsNodeFullyShown(node)) FVisibleNodeCount += made;
    }
    // The subtree count is raised whether or not the node is expanded.
    ShiftTotalCount(node, made, true);
    // Thrown on only after the totals are right. Sorting and the change notice are skipped for a
    // list that was not completed.
    if (failure) {
      InvalidatePositionMarks();
      std::rethrow_exception(failure);
    }
    if (FUpdateNesting == 0 && FAutoOptions.Contains(TTwigAutoOption::toAutoSort) &&
        AutoSortColumn())
      DoSortChildNodes(node, HeaderSortColumn(), HeaderSortDirection(), true);
    InvalidatePositionMarks();
  } else {
    // Removes from the end: going from 10 to 7 deletes the last three. The test of LastChild stops
    // the loop if the list runs out early.
    for (uint32_t n = node->ChildCount - count; n > 0 && node->LastChild; --n) DoDeleteNode(node->LastChild, true);
  }
  if (FUpdateNesting == 0) {
    DoValidatePositionMarks();
    UpdateScrollBars(true);
    Invalidate();
  }
  StructureChanged(node == FRoot ? nullptr : node, TChangeReason::crChildAdded);
}

// Adds one child at the end and returns it, or null if the parent is dying, a sort is running or
// the count did not grow by exactly one.
PTwigNode TBaseTwigTree::AddChildNode(PTwigNode parent, void* userValue) {
  if (FMiscOptions.Contains(TTwigMiscOption::toReadOnly)) return nullptr;
  return Watched([&]() -> PTwigNode {
    if (!parent) parent = FRoot;
    if (IsNodeDying(parent) || FSortNesting > 0) return nullptr;
    // The parent's initialisation runs application code that may add children or delete the
    // parent, so the dying test is repeated and the count is read only afterwards.
    if (!Has(parent, NS::vsInitialized)) DoInitializeNode(parent);
    if (IsNodeDying(parent)) return nullptr;
    const uint32_t before = parent->ChildCount;
    {
      TNestingRestore nesting(FUpdateNesting);
      DoSetNodeChildCount(parent, before + 1);
      parent->States.Exclude(NS::vsAllChildrenHidden);
    }
    if (parent->ChildCount != before + 1) return nullptr;
    // New children are linked last, so the node is picked up here, before the sort further down
    // can move it away from the end.
    PTwigNode result = parent->LastChild;
    if (userValue) {
      // The value is a pointer copied into the user data, which therefore needs room for 8 bytes.
      if (FNodeDataSize < 8 || FDesigning)
        throw ETwigTreeError("Cannot set initial user data because there is not enough user data space allocated.");
      std::memcpy(NodeDataPointer(result), &userValue, sizeof userValue);
    }
    InvalidatePositionMarks();
    if (FUpdateNesting == 0) {
      DoValidatePositionMarks();
      if (FStates.Contains(TS::tsStructureChangePending))
        StructureChanged(parent == FRoot ? nullptr : parent, TChangeReason::crChildAdded);
      if (FAutoOptions.Contains(TTwigAutoOption::toAutoSort) && AutoSortColumn())
        DoSortChildNodes(parent, HeaderSortColumn(), HeaderSortDirection(), true);
      InvalidateFromNode(parent);
      if (HandleAllocated()) UpdateVerticalScrollBar(true);
    }
    return result;
  });
}

void TBaseTwigTree::InitializeNode(PTwigNode node) {
  TTwigOpGuard guard(*this);
  DoInitializeNode(node);
}

// Asks the application for a node's starting states and applies them. On later calls the handler
// sees ivsReInit, and flags such as disabled or multiline are only added, not removed, by the
// answer.
void TBaseTwigTree::DoInitializeNode(PTwigNode node) {
  if (!node || node == FRoot) return;
  // A node whose deletion is under way is not handed out again.
  if (IsNodeDying(node)) return;
  TTwigNodeInitStates initial;
  if (Has(node, NS::vsInitialized)) initial.Include(TTwigNodeInitState::ivsReInit);
  // Set before the handler runs, so code in the handler that checks the flag does not start the
  // same initialisation again.
  node->States.Include(NS::vsInitialized);
  FireInitNode(node->Parent == FRoot ? nullptr : node->Parent, node, initial);
  if (initial.Contains(TTwigNodeInitState::ivsDisabled)) node->States.Include(NS::vsDisabled);
  if (initial.Contains(TTwigNodeInitState::ivsHasChildren)) node->States.Include(NS::vsHasChildren);
  if (initial.Contains(TTwigNodeInitState::ivsSelected) && !Has(node, NS::vsSelected)) {
    std::vector<PTwigNode> one{node};
    AddToSelectedNodes(one, false);
  }
  if (initial.Contains(TTwigNodeInitState::ivsMultiline)) node->States.Include(NS::vsMultiline);
  // A node filtered already is not taken out of the totals a second time.
  if (initial.Contains(TTwigNodeInitState::ivsFiltered) && !Has(node, NS::vsFiltered)) {
    // Must be read before the filtered flag is set, while the node still counts as a shown row.
    const bool shown = IsNodeFullyShown(node) && IsNodeVisible(node);
    node->States.Include(NS::vsFiltered);
    if (!FPaintOptions.Contains(TTwigPaintOption::toShowFilteredNodes)) {
      // Only the node's own height is taken out, for example 25 pixels of a branch of 100.
      ShiftTotalHeight(node, -static_cast<int64_t>(node->NodeHeight), true);
      if (shown) --FVisibleNodeCount;
      InvalidatePositionMarks();
      UpdateScrollBars(true);
    }
  }
  const bool askExpanded = initial.Contains(TTwigNodeInitState::ivsExpanded);
  // A node that is asked to be expanded is toggled open. One that is neither asked to be nor
  // already expanded keeps its children for later; that is what makes large trees lazy.
  if (askExpanded != Has(node, NS::vsExpanded)) {
    if (askExpanded)
      DoToggleExpansion(node);
    else if (Has(node, NS::vsHasChildren))
      DoInitializeChildren(node);
  }
}

void TBaseTwigTree::InitializeChildren(PTwigNode node) {
  TTwigOpGuard guard(*this);
  DoInitializeChildren(node);
}

// The handler receives the present count and may change it. Without a handler nothing is touched,
// so vsHasChildren stays; an answer of zero removes it, and with it the claim that there is
// something to expand. The root is left out, as its count comes from SetRootNodeCount.
void TBaseTwigTree::DoInitializeChildren(PTwigNode node) {
  if (!node || node == FRoot || !Has(node, NS::vsHasChildren)) return;
  uint32_t count = node->ChildCount;
  if (!FireInitChildren(node, count)) return;
  DoSetNodeChildCount(node, count);
  if (count == 0) node->States.Exclude(NS::vsHasChildren);
}

void TBaseTwigTree::InitializeChildNodes(PTwigNode node, bool recursive) {
  TTwigOpGuard guard(*this);
  if (!node) node = FRoot;
  if (Has(node, NS::vsHasChildren) && node->ChildCount == 0) DoInitializeChildren(node);
  // Subtrees are walked with the node links, not the call stack: trees can be deep.
  PTwigNode child = node->FirstChild;
  // Each node is initialised before its children are looked at, because initialising may create
  // them. After a last sibling the walk climbs until there is a next one, and it ends on coming
  // back to the start node.
  while (child) {
    if (!Has(child, NS::vsInitialized)) DoInitializeNode(child);
    if (recursive) {
      if (Has(child, NS::vsHasChildren) && child->ChildCount == 0) DoInitializeChildren(child);
      if (child->FirstChild) {
        child = child->FirstChild;
        continue;
      }
    }
    while (child != node && !child->NextSibling) child = child->Parent;
    child = child == node ? nullptr : child->NextSibling;
  }
}

// vsInitialized is left set, which is how the handler learns that this is a repeat. Clearing
// vsHeightMeasured lets the height be measured anew.
void TBaseTwigTree::ReinitializeNode(PTwigNode node, bool recursive) {
  TTwigOpGuard guard(*this);
  if (!node || node == FRoot || IsNodeDying(node)) return;
  node->States.Exclude(NS::vsChecking);
  node->States.Exclude(NS::vsDeleting);
  node->States.Exclude(NS::vsHeightMeasured);
  DoInitializeNode(node);
  if (recursive) ReinitializeChildren(node, true);
}

// For the root only the existing top-level nodes are gone through, since DoInitializeChildren
// ignores it. In the recursive walk each child is reinitialised without recursion and its child
// count asked again before the loop descends, so depth costs no call stack.
void TBaseTwigTree::ReinitializeChildren(PTwigNode node, bool recursive) {
  TTwigOpGuard guard(*this);
  if (!node) node = FRoot;
  DoInitializeChildren(node);
  if (!recursive) {
    for (PTwigNode child = node->FirstChild; child; child = child->NextSibling) ReinitializeNode(child, false);
    return;
  }
  PTwigNode child = node->FirstChild;
  while (child) {
    ReinitializeNode(child, false);
    DoInitializeChildren(child);
    if (child->FirstChild) {
      child = child->FirstChild;
      continue;
    }
    while (child != node && !child->NextSibling) child = child->Parent;
    child = child == node ? nullptr : child->NextSibling;
  }
}

void TBaseTwigTree::SetRootNodeCount(uint32_t count) {
  if (FLoading) {
    // While loading, only the number is kept; Loaded creates the nodes.
    FRoot->ChildCount = count;
    FStates.Include(TS::tsNeedRootCountUpdate);
    return;
  }
  if (count == FRoot->ChildCount) return;
  TTwigOpGuard guard(*this);
  BeginUpdate();
  try {
    StopValidation();
    DoSetNodeChildCount(FRoot, count);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TBaseTwigTree::Loaded() {
  FLoading = false;
  if (FStates.Contains(TS::tsNeedRootCountUpdate) && FRoot->ChildCount > 0) {
    TTwigOpGuard guard(*this);
    FStates.Exclude(TS::tsNeedRootCountUpdate);
    // DoSetNodeChildCount does nothing in a read-only tree, so the option is lifted for this step
    // and put back on success and on failure.
    const bool readOnly = FMiscOptions.Contains(TTwigMiscOption::toReadOnly);
    FMiscOptions.Exclude(TTwigMiscOption::toReadOnly);
    const uint32_t count = FRoot->ChildCount;
    // The stored number stands for nodes not made yet. Left in place, it would equal the wanted
    // count and DoSetNodeChildCount would return without creating any.
    FRoot->ChildCount = 0;
    BeginUpdate();
    try {
      DoSetNodeChildCount(FRoot, count);
    } catch (...) {
      EndUpdate();
      if (readOnly) FMiscOptions.Include(TTwigMiscOption::toReadOnly);
      throw;
    }
    EndUpdate();
    if (readOnly) FMiscOptions.Include(TTwigMiscOption::toReadOnly);
  }
}

// The data size is fixed when a block is allocated, so a change throws all nodes away and creates
// the same number of fresh top-level ones. Their data, children and states are lost. While loading
// or designing only the value is stored.
void TBaseTwigTree::SetNodeDataSize(int32_t value) {
  if (value < -1) value = -1;
  if (value == FNodeDataSize) return;
  if (FLoading || FDesigning) {
    FNodeDataSize = value;
    return;
  }
  TTwigOpGuard guard(*this);
  // Read before Clear, which empties the tree.
  const uint32_t count = RootNodeCount();
  FNodeDataSize = value;
  Clear();
  SetRootNodeCount(count);
}

// Puts a node that is in no list at its place, renumbers the siblings and adds the node's whole
// subtree to the totals above. It checks neither for cycles nor for dying nodes; MoveTo and
// InsertNode do what is needed before calling. A null target means the root, which cannot have
// siblings.
void TBaseTwigTree::LinkNode(PTwigNode node, PTwigNode target, TTwigNodeAttachMode mode) {
  if (!node || mode == TTwigNodeAttachMode::amNoWhere) return;
  if (!target) target = FRoot;
  PTwigNode parent = nullptr;
  switch (mode) {
    case TTwigNodeAttachMode::amInsertBefore: {
      if (target == FRoot) return;
      parent = target->Parent;
      node->Parent = parent;
      node->PrevSibling = target->PrevSibling;
      node->NextSibling = target;
      if (target->PrevSibling)
        target->PrevSibling->NextSibling = node;
      else
        parent->FirstChild = node;
      target->PrevSibling = node;
      // The node takes the target's index and everything from the target on moves up by one:
      // before a target at 2, the node becomes 2 and the target 3.
      node->Index = target->Index;
      for (PTwigNode run = target; run; run = run->NextSibling) ++run->Index;
      break;
    }
    case TTwigNodeAttachMode::amInsertAfter: {
      if (target == FRoot) return;
      parent = target->Parent;
      node->Parent = parent;
      node->PrevSibling = target;
      node->NextSibling = target->NextSibling;
      if (target->NextSibling)
        target->NextSibling->PrevSibling = node;
      else
        parent->LastChild = node;
      target->NextSibling = node;
      uint32_t index = target->Index + 1;
      for (PTwigNode run = node; run; run = run->NextSibling) run->Index = index++;
      break;
    }
    case TTwigNodeAttachMode::amAddChildFirst: {
      parent = target;
      node->Parent = parent;
      node->PrevSibling = nullptr;
      node->NextSibling = parent->FirstChild;
      if (parent->FirstChild)
        parent->FirstChild->PrevSibling = node;
      else
        parent->LastChild = node;
      parent->FirstChild = node;
      uint32_t index = 0;
      for (PTwigNode run = node; run; run = run->NextSibling) run->Index = index++;
      break;
    }
    case TTwigNodeAttachMode::amAddChildLast: {
      parent = target;
      node->Parent = parent;
      node->NextSibling = nullptr;
      node->PrevSibling = parent->LastChild;
      node->Index = parent->LastChild ? parent->LastChild->Index + 1 : 0;
      if (parent->LastChild)
        parent->LastChild->NextSibling = node;
      else
        parent->FirstChild = node;
      parent->LastChild = node;
      break;
    }
    case TTwigNodeAttachMode::amNoWhere:
      return;
  }
  ++parent->ChildCount;
  parent->States.Include(NS::vsHasChildren);
  ShiftTotalCount(parent, node->TotalCount, true);
  // A hidden node, or one under a collapsed parent, brings its count but no height.
  if (Has(parent, NS::vsExpanded) && Has(node, NS::vsVisible)) {
    ShiftTotalHeight(parent, static_cast<int64_t>(node->TotalHeight), true);
    // Only nodes that are really shown count: the new parent may itself lie in a
    // collapsed branch.
    if (IsNodeFullyShown(node)) FVisibleNodeCount += CountShownChildren(node) + (IsNodeVisible(node) ? 1 : 0);
  }
  node->States.Exclude(NS::vsChecking);
  node->States.Exclude(NS::vsDeleting);
  node->States.Exclude(NS::vsClearing);
  if (parent != FRoot) {
    // One visible child is enough to clear the flag. A hidden child sets it only when it is the
    // sole child; otherwise the flag already describes the others and stays.
    if (IsNodeVisible(node))
      parent->States.Exclude(NS::vsAllChildrenHidden);
    else if (parent->ChildCount == 1)
      parent->States.Include(NS::vsAllChildrenHidden);
  }
}

bool TBaseTwigTree::IsAncestorOrSelf(PTwigNode ancestor, PTwigNode node) const {
  for (PTwigNode run = node; run; run = (run == FRoot ? nullptr : run->Parent))
    if (run == ancestor) return true;
  return false;
}

PTwigNode TBaseTwigTree::InsertNode(PTwigNode target, TTwigNodeAttachMode mode, void* userValue) {
  if (FMiscOptions.Contains(TTwigMiscOption::toReadOnly) || mode == TTwigNodeAttachMode::amNoWhere) return nullptr;
  return Watched([&]() -> PTwigNode {
    if (!target) target = FRoot;
    const bool sibling = mode == TTwigNodeAttachMode::amInsertBefore || mode == TTwigNodeAttachMode::amInsertAfter;
    if (sibling && target == FRoot) return nullptr;
    PTwigNode parent = sibling ? target->Parent : target;
    if (IsNodeDying(parent) || FSortNesting > 0) return nullptr;
    // Tested before anything is allocated, so a failure leaves the tree unchanged.
    if (userValue && (FNodeDataSize < 8 || FDesigning))
      throw ETwigTreeError("Cannot set initial user data because there is not enough user data space allocated.");
    StopValidation();
    PTwigNode node = AllocateNode();
    if (userValue) std::memcpy(NodeDataPointer(node), &userValue, sizeof userValue);
    LinkNode(node, target, mode);
    InvalidatePositionMarks();
    if (FUpdateNesting == 0) {
      DoValidatePositionMarks();
      UpdateScrollBars(true);
      InvalidateFromNode(parent);
    }
    StructureChanged(node, TChangeReason::crNodeAdded);
    return node;
  });
}

bool TBaseTwigTree::MoveTo(PTwigNode node, PTwigNode target, TTwigNodeAttachMode mode) {
  if (!node || node == FRoot || FMiscOptions.Contains(TTwigMiscOption::toReadOnly) ||
      mode == TTwigNodeAttachMode::amNoWhere)
    return false;
  TTwigOpGuard guard(*this);
  if (!target) target = FRoot;
  const bool sibling = mode == TTwigNodeAttachMode::amInsertBefore || mode == TTwigNodeAttachMode::amInsertAfter;
  if (sibling && target == FRoot) return false;
  PTwigNode parent = sibling ? target->Parent : target;
  // Never into its own subtree, and never while either side is being deleted or sorted.
  if (target == node || IsAncestorOrSelf(node, parent) || IsNodeDying(node) || IsNodeDying(parent) ||
      FSortNesting > 0)
    return false;
  StopValidation();
  // Unlinking comes first, so the old place's indexes and totals are corrected before LinkNode
  // reads the target's neighbours and index, which may lie in the same list.
  UnlinkNode(node, true, true);
  LinkNode(node, target, mode);
  InvalidatePositionMarks();
  if (FUpdateNesting == 0) {
    DoValidatePositionMarks();
    UpdateScrollBars(true);
    Invalidate();
  }
  StructureChanged(node, TChangeReason::crNodeMoved);
  return true;
}

// The answer starts as true, so a move goes ahead without a handler or when the handler leaves it
// alone. FireNodeCopying works the same way.
bool TBaseTwigTree::FireNodeMoving(PTwigNode node, PTwigNode target) {
  bool allowed = true;
  if (OnNodeMoving) {
    TTwigEventScope scope(*this);
    OnNodeMoving(this, node, target, allowed);
  }
  return allowed;
}

void TBaseTwigTree::FireNodeMoved(PTwigNode node) {
  if (!OnNodeMoved) return;
  TTwigEventScope scope(*this);
  OnNodeMoved(this, node);
}

bool TBaseTwigTree::FireNodeCopying(PTwigNode node, PTwigNode target) {
  bool allowed = true;
  if (OnNodeCopying) {
    TTwigEventScope scope(*this);
    OnNodeCopying(this, node, target, allowed);
  }
  return allowed;
}

void TBaseTwigTree::FireNodeCopied(PTwigNode node) {
  if (!OnNodeCopied) return;
  TTwigEventScope scope(*this);
  OnNodeCopied(this, node);
}

// ---- Dispatchers of the node store ------------------------------------------------------

void TBaseTwigTree::FireInitNode(PTwigNode parentNode, PTwigNode node, TTwigNodeInitStates& initialStates) {
  if (!OnInitNode) return;
  TTwigEventScope scope(*this);
  OnInitNode(this, parentNode, node, initialStates);
}

// False means that nobody was asked, which DoInitializeChildren must tell apart from an answer of
// zero children.
bool TBaseTwigTree::FireInitChildren(PTwigNode node, uint32_t& childCount) {
  if (!OnInitChildren) return false;
  TTwigEventScope scope(*this);
  OnInitChildren(this, node, childCount);
  return true;
}

void TBaseTwigTree::FireGetNodeDataSize(int32_t& size) {
  if (!OnGetNodeDataSize) return;
  TTwigEventScope scope(*this);
  OnGetNodeDataSize(this, size);
}

void TBaseTwigTree::SetPaintOptions(TTwigPaintOptions value) {
  // Done before the comparison, so a set that differs only by the implied option counts as
  // unchanged.
  if (value.Contains(TTwigPaintOption::toFixedIndent)) value.Include(TTwigPaintOption::toShowRoot);
  if (value == FPaintOptions) return;
  const TTwigPaintOptions old = FPaintOptions;
  FPaintOptions = value;
  const bool showFiltered = value.Contains(TTwigPaintOption::toShowFilteredNodes);
  if (!FLoading && showFiltered != old.Contains(TTwigPaintOption::toShowFilteredNodes)) {
    TTwigOpGuard guard(*this);
    BeginUpdate();
    StopValidation();
    // Switching the display of filtered nodes adds or takes out each one's own height and row, the
    // counterpart of what DoInitializeNode does for a newly filtered node. The walk uses the
    // variants that do not initialise, so changing an option does not create the rest of a lazy
    // tree.
    for (PTwigNode run = FirstNodeNoInit(); run; run = NextNodeNoInit(run)) {
      if (!Has(run, NS::vsFiltered)) continue;
      const bool shown = IsNodeFullyShown(run);
      if (showFiltered) {
        if (shown) ++FVisibleNodeCount;
        ShiftTotalHeight(run, run->NodeHeight, true);
      } else {
        if (shown) --FVisibleNodeCount;
        ShiftTotalHeight(run, -static_cast<int64_t>(run->NodeHeight), true);
      }
    }
    InvalidatePositionMarks();
    EndUpdate();
  }
  if (!HandleAllocated() || FLoading) return;
  Invalidate();
}

}  // namespace twiglatch
