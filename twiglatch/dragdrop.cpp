// The tree as a drop target: the node under the pointer, the drop mode above, on or below
// it, auto-scrolling and expanding while hovering, and the events that decide the drop.
#include <chrono>

#include "twiglatch/internal.h"
#include "twiglatch/twigtree.h"

namespace twiglatch {

// Tracks a drag over the tree and reports it through events. DragOver scrolls near an edge, finds
// the node and drop mode, keeps them in DropTargetNode, FLastDropTarget and FLastDropMode, and
// asks OnDragOver for acceptance. DragDrop reuses that stored result instead of hit-testing its
// own point, so it relies on an earlier DragOver. Hovering arms kExpandTimer, which DragExpand
// stops before it opens the node. Both DragDrop and DoEndDrag finish through FinishDrag.
uint64_t TTwigTree::TickCount() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

TDropMode TTwigTree::ComputeDropMode(int32_t /*x*/, int32_t y, const THitInfo& hit, const TTwigRect& nodeRect) {
  if (!hit.Node) return TDropMode::dmNowhere;
  if (hit.Positions.Contains(THitPosition::hiOnItemLabel) || hit.Positions.Contains(THitPosition::hiOnNormalIcon) ||
      hit.Positions.Contains(THitPosition::hiOnStateIcon) || !PaintOptions().Contains(TTwigPaintOption::toShowDropmark))
    return TDropMode::dmOnNode;
  // With Top 40 and Bottom 60 the middle is 50: y 49 gives dmAbove, y 50 gives dmBelow.
  return y < (nodeRect.Top + nodeRect.Bottom) / 2 ? TDropMode::dmAbove : TDropMode::dmBelow;
}

bool TTwigTree::DragOver(TTwigTree* source, int32_t x, int32_t y, TDragState state, TTwigShiftState shift) {
  if (state == TDragState::dsDragLeave) {
    DragLeave();
    return false;
  }
  if (state == TDragState::dsDragEnter) ChangeTreeStates({TS::tsDragging}, {});
  // Held still near an edge, the timer goes on scrolling.
  if (CanAutoScroll()) StartAutoScroll(x, y);
  // Near an edge the tree scrolls one step at once.
  const TScrollDirections directions = ComputeScrollDirections(x, y - HeaderHeight(), TickCount());
  if (!directions.Empty()) {
    int64_t dx = 0, dy = 0;
    // The step is capped at the client height: an increment of 40 in a view 30 high scrolls 30, so
    // no row is skipped unseen.
    const int64_t vertical = std::min<int64_t>(FScrollBarOptions.VerticalIncrement(), ClientHeight());
    if (directions.Contains(TScrollDirection::sdUp)) dy = vertical;
    if (directions.Contains(TScrollDirection::sdDown)) dy = -vertical;
    if (directions.Contains(TScrollDirection::sdLeft)) dx = FScrollBarOptions.HorizontalIncrement();
    if (directions.Contains(TScrollDirection::sdRight)) dx = -FScrollBarOptions.HorizontalIncrement();
    SetScrollOffset(OffsetX + dx, OffsetY + dy);
  }
  // Hit-testing comes after the scroll, so the node is looked up at the new offset.
  const THitInfo hit = GetHitTestInfoAt(x, y, true);
  const TTwigRect r = hit.Node ? NodeDisplayRect(hit.Node, NoColumn, false) : TTwigRect{};
  const TDropMode mode = ComputeDropMode(x, y, hit, r);
  // Repaints happen only when the node or mode changes. A mode change on the same node leaves the
  // expand timer running.
  if (hit.Node != DropTargetNode || mode != FLastDropMode) {
    FLastDropMode = mode;
    if (hit.Node == DropTargetNode) {
      if (hit.Node) RepaintNode(hit.Node);
    } else {
      StopTreeTimer(kExpandTimer);
      if (DropTargetNode) RepaintNode(DropTargetNode);
      DropTargetNode = hit.Node;
      if (ColumnsInUse() && !FHeader->Columns().IsValidColumn(FocusColumn()))
        SetFocusColumn(FHeader->MainColumn());
      if (DropTargetNode) RepaintNode(DropTargetNode);
      if (DropTargetNode && AutoOptions().Contains(TTwigAutoOption::toAutoDropExpand) &&
          Has(DropTargetNode, NS::vsHasChildren))
        StartTreeTimer(kExpandTimer, AutoExpandDelay);
    }
  }
  // DragLeave clears DropTargetNode but not this copy, so DragDrop can still find the target after
  // a leave.
  FLastDropTarget = DropTargetNode;
  bool accept = false;
  // accept starts as false, so without a handler the drop is refused.
  if (OnDragOver) OnDragOver(this, source, shift, state, {x, y}, FLastDropMode, accept);
  return accept;
}

void TTwigTree::DragLeave() {
  StopTreeTimer(kExpandTimer);
  StopAutoScroll();
  ChangeTreeStates({TS::tsDragFinished}, {TS::tsDragging});
  if (DropTargetNode) RepaintNode(DropTargetNode);
  DropTargetNode = nullptr;
  bool accept = false;
  // The handler gets a null source here, and its answer is discarded.
  if (OnDragOver) OnDragOver(this, nullptr, {}, TDragState::dsDragLeave, {0, 0}, FLastDropMode, accept);
}

void TTwigTree::DragDrop(TTwigTree* source, int32_t x, int32_t y, TTwigShiftState shift) {
  StopTreeTimer(kExpandTimer);
  if (DropTargetNode) RepaintNode(DropTargetNode);
  // Restored before the event, so the handler can read the target from the tree.
  DropTargetNode = FLastDropTarget;
  if (OnDragDrop) OnDragDrop(this, source, shift, {x, y}, FLastDropMode);
  if (DropTargetNode) RepaintNode(DropTargetNode);
  DropTargetNode = nullptr;
  FLastDropTarget = nullptr;
  FinishDrag();
}

void TTwigTree::DragExpand() {
  StopTreeTimer(kExpandTimer);
  // ToggleExpansion would close an open node, hence the test for vsExpanded.
  if (DropTargetNode && Has(DropTargetNode, NS::vsHasChildren) && !Has(DropTargetNode, NS::vsExpanded))
    ToggleExpansion(DropTargetNode);
}

void TTwigTree::DoStartDrag() {
  // Cleared first, so an object from an earlier drag cannot set tsUserDragObject.
  FDragObject = nullptr;
  if (OnStartDrag) OnStartDrag(this, FDragObject);
  if (FDragObject) ChangeTreeStates({TS::tsUserDragObject}, {});
}

void TTwigTree::DoEndDrag(TTwigTree* target, int32_t x, int32_t y) {
  if (OnEndDrag) OnEndDrag(this, target, x, y);
  FDragObject = nullptr;
  FinishDrag();
}

void TTwigTree::FinishDrag() {
  const TTwigTreeStates s = TreeStates();
  // Tested first, so the click states tsClearPending and tsLeftButtonDown survive when no drag was
  // under way. A second call finds nothing to clear and merely stops the timers again.
  if (s.Contains(TS::tsDragging) || s.Contains(TS::tsDragPending) || s.Contains(TS::tsDragFinished))
    ChangeTreeStates({}, {TS::tsDragging, TS::tsDragPending, TS::tsDragFinished, TS::tsUserDragObject,
                          TS::tsClearPending, TS::tsLeftButtonDown});
  StopTreeTimer(kExpandTimer);
  StopAutoScroll();
}

}  // namespace twiglatch
