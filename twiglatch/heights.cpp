// Row heights and densities, the height totals, expansion and collapse, and visibility.
#include <algorithm>
#include <cmath>
#include <thread>

#include "twiglatch/basetree.h"
#include "twiglatch/internal.h"

namespace twiglatch {

namespace {

// Keeps row heights, the height totals above them and the count of visible rows in step while rows
// are measured, resized, expanded and collapsed. A node's TotalHeight takes in the children shown
// below it, and ShiftTotalHeight carries a change upwards as far as it shows, then recomputes the
// scroll range. A collapsed or invisible node stops the change, and expanding adds what was held
// back below. Work inside BeginUpdate and EndUpdate adjusts the totals but leaves the repainting
// out.
const std::thread::id kMainThread = std::this_thread::get_id();

// NodeHeight has 16 bits: 70000 becomes 65535 and -3 becomes 0, where a plain cast would wrap
// around.
uint16_t ClampHeight(int64_t height) { return static_cast<uint16_t>(std::clamp<int64_t>(height, 0, UINT16_MAX)); }

}  // namespace

// kMainThread is taken when the program's static objects are set up, so the thread that does this
// counts as the main one.
bool TBaseTwigTree::OnMainThread() const { return std::this_thread::get_id() == kMainThread; }

// Scales a size given for 96 pixels per inch: 25 at 144 is 37.5 and becomes 38, and -25 becomes
// -38. The product is 64 bits wide so that it cannot overflow.
int TBaseTwigTree::FontScaled(int value) const {
  const int64_t product = int64_t{value} * FontPixelsPerInch();
  // Nearest, halves away from zero.
  return static_cast<int>(product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96));
}

// ---- Visibility -------------------------------------------------------------------------

bool TBaseTwigTree::IsFilteredOut(PTwigNode node) const {
  return node && Has(node, NS::vsFiltered) && !FPaintOptions.Contains(TTwigPaintOption::toShowFilteredNodes);
}

bool TBaseTwigTree::IsNodeVisible(PTwigNode node) const {
  return node && Has(node, NS::vsVisible) && !IsFilteredOut(node);
}

// Looks at the ancestors alone, not at the node itself, and does not ask whether one of them is
// filtered out.
bool TBaseTwigTree::AncestorsShown(PTwigNode node) const {
  if (!node || node == FRoot) return true;
  for (PTwigNode run = node->Parent; run && run != FRoot; run = run->Parent)
    if (!Has(run, NS::vsExpanded) || !Has(run, NS::vsVisible)) return false;
  return true;
}

// The filter is not considered here either, so callers for whom it matters have to ask
// IsFilteredOut too.
bool TBaseTwigTree::IsNodeFullyShown(PTwigNode node) const {
  return node && Has(node, NS::vsVisible) && (node == FRoot || AncestorsShown(node));
}

// What the node adds to the totals by itself; a filtered-out row keeps its NodeHeight but adds
// nothing.
uint32_t TBaseTwigTree::OwnHeight(PTwigNode node) const {
  if (node == FRoot) return node->NodeHeight;
  return IsFilteredOut(node) ? 0 : node->NodeHeight;
}

// The node itself is not counted, and a collapsed node gives 0, so a collapse must count before it
// drops vsExpanded. Whether the node's own ancestors are shown is left to the caller.
uint32_t TBaseTwigTree::CountShownChildren(PTwigNode node) {
  if (!node || !Has(node, NS::vsExpanded)) return 0;
  uint32_t count = 0;
  // Walks the shown part of the subtree through the links.
  PTwigNode run = node->FirstChild;
  while (run) {
    bool descend = false;
    if (Has(run, NS::vsVisible)) {
      // A filtered-out row is not counted, but the walk still goes into its children.
      if (!IsFilteredOut(run)) ++count;
      descend = Has(run, NS::vsExpanded) && run->FirstChild;
    }
    if (descend) {
      run = run->FirstChild;
      continue;
    }
    while (run != node && !run->NextSibling) run = run->Parent;
    run = run == node ? nullptr : run->NextSibling;
  }
  return count;
}

void TBaseTwigTree::UpdateHiddenChildrenFlag(PTwigNode node) {
  if (!node) return;
  if (node->FirstChild) {
    bool anyVisible = false;
    for (PTwigNode child = node->FirstChild; child && !anyVisible; child = child->NextSibling)
      anyVisible = IsNodeVisible(child);
    node->States.Set(NS::vsAllChildrenHidden, !anyVisible);
  } else {
    // Children that are announced but not yet created do not count as hidden.
    node->States.Set(NS::vsAllChildrenHidden, !Has(node, NS::vsHasChildren));
  }
}

void TBaseTwigTree::UpdateHiddenChildrenFlags() {
  for (PTwigNode run = FirstNodeNoInit(); run; run = NextNodeNoInit(run)) UpdateHiddenChildrenFlag(run);
}

// ---- Totals -----------------------------------------------------------------------------

void TBaseTwigTree::ShiftTotalHeight(PTwigNode node, int64_t value, bool relative) {
  if (node) {
    const int64_t difference = relative ? value : value - static_cast<int64_t>(node->TotalHeight);
    if (difference != 0) {
      PTwigNode run = node;
      for (;;) {
        run->TotalHeight = static_cast<uint64_t>(static_cast<int64_t>(run->TotalHeight) + difference);
        // The root is tested first, before its parent would be used. A collapsed parent's total
        // leaves out its children, so the change must stop below it.
        if (run == FRoot || !Has(run, NS::vsVisible) || !Has(run->Parent, NS::vsExpanded)) break;
        run = run->Parent;
      }
    }
  }
  RecomputeHeightRange();
}

void TBaseTwigTree::RecomputeHeightRange() {
  // An empty tree still keeps the height of one default row.
  if (FRoot->TotalHeight < FDefaultNodeHeight) FRoot->TotalHeight = FDefaultNodeHeight;
  // The root's own height is in its total but is no row. Three rows of 18 under a root of 18 make
  // 72, and a bottom space of 10 gives a range of 64.
  FRangeY = static_cast<int64_t>(FRoot->TotalHeight) + FBottomSpace - FRoot->NodeHeight;
}

void TBaseTwigTree::SetBottomSpace(uint32_t value) {
  if (value == FBottomSpace) return;
  FBottomSpace = value;
  RecomputeHeightRange();
  UpdateVerticalScrollBar(true);
}

// ---- Heights ----------------------------------------------------------------------------

uint32_t TBaseTwigTree::EffectiveNodeHeight(PTwigNode node) {
  if (!node || node == FRoot) return 0;
  if (FMiscOptions.Contains(TTwigMiscOption::toVariableNodeHeight) && !Has(node, NS::vsDeleting)) {
    TTwigOpGuard guard(*this);
    if (!Has(node, NS::vsInitialized)) DoInitializeNode(node);
    MeasureNodeHeight(TreeCanvas(), node);
  }
  return node->NodeHeight;
}

void TBaseTwigTree::MeasureNodeHeight(TCanvas* canvas, PTwigNode node) {
  // Off the main thread nothing is marked, so the node can still be measured later.
  if (!node || node == FRoot || Has(node, NS::vsHeightMeasured) || !OnMainThread()) return;
  TTwigOpGuard guard(*this);
  // Set before the event, so a handler that asks for this node's height does not start the
  // measuring again.
  node->States.Include(NS::vsHeightMeasured);
  if (FMiscOptions.Contains(TTwigMiscOption::toVariableNodeHeight)) {
    int32_t height = node->NodeHeight;
    FireMeasureItem(canvas, node, height);
    ChangeNodeHeight(node, static_cast<uint32_t>(std::max<int32_t>(height, 0)));
  }
}

void TBaseTwigTree::ChangeNodeHeight(PTwigNode node, uint32_t height) {
  if (!node || node == FRoot || FMiscOptions.Contains(TTwigMiscOption::toReadOnly)) return;
  const uint16_t value = ClampHeight(height);
  if (value == node->NodeHeight) return;
  const int64_t difference = int64_t{value} - node->NodeHeight;
  node->NodeHeight = value;
  // The height is stored, but the totals stay as they are because a filtered-out row is not in
  // them.
  if (IsFilteredOut(node)) return;
  ShiftTotalHeight(node, difference, true);
  InvalidatePositionMarks();
  // Moving the display is left out for a row that is not shown, during an update, and while
  // positions are validated, painted or sized.
  if (!FStates.Contains(TS::tsValidating) && IsNodeFullyShown(node) && FUpdateNesting == 0 &&
      !FStates.Contains(TS::tsPainting) && !FStates.Contains(TS::tsSizing)) {
    DoValidatePositionMarks();
    InvalidateFromNode(node);
    UpdateScrollBars(true);
  }
}

// Zero stands for the font-scaled standard of 25. Existing rows keep their heights; only the
// root's share changes.
void TBaseTwigTree::SetDefaultNodeHeight(uint32_t height) {
  if (height == 0) height = static_cast<uint32_t>(FontScaled(25));
  height = ClampHeight(height);
  if (height == FDefaultNodeHeight) return;
  const int64_t difference = int64_t{height} - FDefaultNodeHeight;
  // Total and own height of the root move together, so the rows' range stays the same: 72 with 18
  // becomes 78 with 24, and both leave 54.
  FRoot->TotalHeight = static_cast<uint64_t>(static_cast<int64_t>(FRoot->TotalHeight) + difference);
  FRoot->NodeHeight = ClampHeight(int64_t{FRoot->NodeHeight} + difference);
  FDefaultNodeHeight = height;
  InvalidatePositionMarks();
  RecomputeHeightRange();
  if (FUpdateNesting == 0 && HandleAllocated() && !FLoading) {
    TTwigOpGuard guard(*this);
    DoValidatePositionMarks();
    UpdateScrollBars(true);
    if (FFocusNode)
      ScrollIntoView(FFocusNode, FSelectionOptions.Contains(TTwigSelectionOption::toCenterScrollIntoView), true);
    Invalidate();
  }
}

void TBaseTwigTree::SetDensity(TTwigDensity density) {
  if (density == FDensity) return;
  FDensity = density;
  static constexpr int kHeights[] = {18, 24, 30};
  // The enumerator's value is the index, so the table needs one entry per density in the same
  // order. At 144 pixels per inch 18 becomes 27.
  const uint16_t height = ClampHeight(FontScaled(kHeights[static_cast<int>(density)]));
  TTwigOpGuard guard(*this);
  // Keeps repainting out until the rows have all been changed. Each way out has to match it with
  // EndUpdate, hence the catch below.
  BeginUpdate();
  try {
    for (PTwigNode run = FirstNodeNoInit(); run; run = NextNodeNoInit(run)) {
      if (run->NodeHeight == height) continue;
      const int64_t difference = int64_t{height} - run->NodeHeight;
      run->NodeHeight = height;
      // A row filtered out is not in the totals, as in ChangeNodeHeight.
      if (!IsFilteredOut(run)) ShiftTotalHeight(run, difference, true);
    }
    // Needs the root's old NodeHeight, so it has to come before the next assignment.
    FRoot->TotalHeight = static_cast<uint64_t>(static_cast<int64_t>(FRoot->TotalHeight) + height - FRoot->NodeHeight);
    FRoot->NodeHeight = height;
    FDefaultNodeHeight = height;
    RecomputeHeightRange();
    InvalidatePositionMarks();
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TBaseTwigTree::ChangeScale(int multiplier, int divider) {
  if (multiplier == divider || divider == 0 || !FAutoOptions.Contains(TTwigAutoOption::toAutoChangeScale)) return;
  // The division drops the fraction: 25 * 120 / 96 gives 31. A result of 0 would be taken by
  // SetDefaultNodeHeight as its request for the standard height.
  SetDefaultNodeHeight(static_cast<uint32_t>(int64_t{FDefaultNodeHeight} * multiplier / divider));
  ScaleHeader(multiplier, divider);
}

// Only raises the default height, so a larger one is kept.
void TBaseTwigTree::FitNodeHeightToFont() {
  if (!HandleAllocated() || !FAutoOptions.Contains(TTwigAutoOption::toAutoChangeScale)) return;
  const int height = MeasureTextHeight("Tg");
  if (height > 0 && FDefaultNodeHeight < static_cast<uint32_t>(height)) SetDefaultNodeHeight(height);
}

// ---- Expansion --------------------------------------------------------------------------

bool TBaseTwigTree::IsNodeExpanded(PTwigNode node) const { return node && Has(node, NS::vsExpanded); }

void TBaseTwigTree::SetNodeExpanded(PTwigNode node, bool expanded) {
  if (!node || node == FRoot || Has(node, NS::vsExpanded) == expanded) return;
  ToggleExpansion(node);
}

void TBaseTwigTree::ToggleExpansion(PTwigNode node) {
  TTwigOpGuard guard(*this);
  DoToggleExpansion(node);
}

void TBaseTwigTree::DoToggleExpansion(PTwigNode node) {
  // vsToggling stops a handler from toggling the same node again while its change is under way.
  if (!node || node == FRoot || Has(node, NS::vsToggling) || Has(node, NS::vsDeleting)) return;
  if (IsNodeDying(node) || FSortNesting > 0) return;
  TTwigOpGuard guard(*this);
  // A handler may toggle another node; only the outermost call may then clear the tree's state.
  const bool wasToggling = FStates.Contains(TS::tsToggling);
  ChangeTreeStates({TS::tsToggling}, {});
  node->States.Include(NS::vsToggling);
  bool happened = false;
  try {
    if (Has(node, NS::vsExpanded)) {
      if (FireCollapsing(node)) {
        happened = true;
        // Counted while the node is still expanded, since CountShownChildren gives 0 afterwards.
        const uint32_t shown = IsNodeFullyShown(node) ? CountShownChildren(node) : 0;
        // The total falls back to the node's own height. A row of 18 with three shown rows of 18
        // goes from 72 to 18, and the 54 are also taken from the ancestors it shows in.
        ShiftTotalHeight(node, OwnHeight(node), false);
        FVisibleNodeCount -= shown;
        node->States.Exclude(NS::vsExpanded);
        FireCollapsed(node);
        if (FAutoOptions.Contains(TTwigAutoOption::toAutoFreeOnCollapse) && node->ChildCount > 0) {
          DoDeleteChildNodes(node, false);
          // Set again after the deletion, so the next expansion finds children announced but
          // absent and initialises them anew.
          node->States.Include(NS::vsHasChildren);
        }
      }
    } else if (FireExpanding(node)) {
      happened = true;
      if (!Has(node, NS::vsInitialized)) DoInitializeNode(node);
      if (Has(node, NS::vsHasChildren) && node->ChildCount == 0) DoInitializeChildren(node);
      // Initialisation may have expanded the node already (an answer with ivsExpanded).
      if (node->ChildCount > 0 && !Has(node, NS::vsExpanded)) {
        uint64_t sum = 0;
        for (PTwigNode child = node->FirstChild; child; child = child->NextSibling) {
          if (!Has(child, NS::vsVisible)) continue;
          // Measured before its total is added. The parent is not yet expanded, so the height
          // change stops at the child and is not counted twice.
          MeasureNodeHeight(TreeCanvas(), child);
          sum += child->TotalHeight;
        }
        if (FAutoOptions.Contains(TTwigAutoOption::toAutoSort))
          DoSortChildNodes(node, HeaderSortColumn(), HeaderSortDirection(), false);
        // Must precede the counting below, which gives 0 for a collapsed node.
        node->States.Include(NS::vsExpanded);
        ShiftTotalHeight(node, static_cast<int64_t>(sum), true);
        if (IsNodeFullyShown(node)) FVisibleNodeCount += CountShownChildren(node);
        FireExpanded(node);
      }
    }
    if (happened) {
      InvalidatePositionMarks();
      if (FUpdateNesting > 0) {
        RecomputeHeightRange();
      } else {
        DoValidatePositionMarks();
        if (node->ChildCount > 0) {
          RecomputeHeightRange();
          UpdateScrollBars(true);
          InvalidateFromNode(node);
        } else {
          RepaintNode(node);
        }
      }
    }
  } catch (...) {
    // Without this a failing handler would leave the node marked, and the check at the top would
    // refuse each later toggle.
    node->States.Exclude(NS::vsToggling);
    if (!wasToggling) ChangeTreeStates({}, {TS::tsToggling});
    throw;
  }
  node->States.Exclude(NS::vsToggling);
  if (!wasToggling) ChangeTreeStates({}, {TS::tsToggling});
}

// Null or the root means the whole tree. Nodes are initialised on the way.
void TBaseTwigTree::ExpandAll(PTwigNode node) {
  if (FRoot->TotalCount <= 1) return;
  TTwigOpGuard guard(*this);
  if (node == FRoot) node = nullptr;
  ChangeTreeStates({TS::tsExpanding}, {});
  BeginUpdate();
  try {
    PTwigNode stop = nullptr;
    PTwigNode run = node;
    if (node) {
      for (PTwigNode up = node; up && up != FRoot; up = up->Parent)
        if (up->NextSibling) {
          // The first node behind the subtree, where the walk has to end. If the node is the last
          // child of A and A is followed by B, this is B; without one the walk runs to the end of
          // the tree.
          stop = up->NextSibling;
          break;
        }
      if (!Has(node, NS::vsInitialized)) DoInitializeNode(node);
    } else {
      run = FirstNode();
    }
    while (run && run != stop) {
      if (!Has(run, NS::vsExpanded)) DoToggleExpansion(run);
      // Taken after the toggle, so children created by the expansion are visited too.
      run = NextNode(run);
    }
  } catch (...) {
    EndUpdate();
    ChangeTreeStates({}, {TS::tsExpanding});
    throw;
  }
  EndUpdate();
  ChangeTreeStates({}, {TS::tsExpanding});
}

void TBaseTwigTree::CollapseAll(PTwigNode node) {
  if (FRoot->TotalCount <= 1) return;
  TTwigOpGuard guard(*this);
  if (node == FRoot) node = nullptr;
  ChangeTreeStates({TS::tsCollapsing}, {});
  BeginUpdate();
  try {
    const auto collapsible = [](PTwigNode n) { return Has(n, NS::vsHasChildren) && Has(n, NS::vsExpanded); };
    // Goes backwards, so inner nodes are collapsed before those that contain them.
    PTwigNode run = LastVisibleNodeNoInit(node, true, false);
    while (run && run != node) {
      // Taken before the toggle. It lies before run and so outside the subtree that a collapse may
      // delete.
      PTwigNode previous = PreviousNodeNoInit(run, true);
      if (collapsible(run)) DoToggleExpansion(run);
      run = previous;
    }
    // The loop stops at the given node, so it is collapsed last, here.
    if (node && collapsible(node)) DoToggleExpansion(node);
  } catch (...) {
    EndUpdate();
    ChangeTreeStates({}, {TS::tsCollapsing});
    throw;
  }
  EndUpdate();
  ChangeTreeStates({}, {TS::tsCollapsing});
}

// ---- Dispatchers ------------------------------------------------------------------------

bool TBaseTwigTree::FireExpanding(PTwigNode node) {
  bool allowed = true;
  if (OnExpanding) {
    TTwigEventScope scope(*this);
    OnExpanding(this, node, allowed);
  }
  return allowed;
}

bool TBaseTwigTree::FireCollapsing(PTwigNode node) {
  bool allowed = true;
  if (OnCollapsing) {
    TTwigEventScope scope(*this);
    OnCollapsing(this, node, allowed);
  }
  return allowed;
}

void TBaseTwigTree::FireExpanded(PTwigNode node) {
  if (!OnExpanded) return;
  TTwigEventScope scope(*this);
  OnExpanded(this, node);
}

void TBaseTwigTree::FireCollapsed(PTwigNode node) {
  if (OnCollapsed) {
    TTwigEventScope scope(*this);
    OnCollapsed(this, node);
  }
  // Runs even without a handler, and before DoToggleExpansion may delete the children, so a
  // selected child still exists here.
  if (FSelectionOptions.Contains(TTwigSelectionOption::toAlwaysSelectNode)) {
    PTwigNode first = FirstSelectedNoInit();
    if (first && !IsNodeFullyShown(first)) {
      PTwigNode ancestor = VisibleAncestor(first, false);
      // The ancestor is selected before the hidden node is dropped, so the selection does not
      // become empty between the two calls.
      if (ancestor && ancestor != FRoot) SetNodeSelected(ancestor, true);
      SetNodeSelected(first, false);
    }
    if (FSelectedCount == 0) EnsureSelection();
  }
}

void TBaseTwigTree::FireMeasureItem(TCanvas* canvas, PTwigNode node, int32_t& height) {
  // Without a handler the height stays as passed in, and ChangeNodeHeight then finds nothing to
  // change.
  if (!OnMeasureItem) return;
  TTwigEventScope scope(*this);
  OnMeasureItem(this, canvas, node, height);
}

}  // namespace twiglatch
