// The header's own events, raised by the tree for its header: the steps of width and height
// tracking and the questions they ask, the header's mouse events and cursor, its menu and
// the check boxes of its columns.
#include "twiglatch/internal.h"
#include "twiglatch/twigtree.h"

namespace twiglatch {

void TTwigTree::HeaderBeforeColumnWidthTracking(TColumnIndex column, TTwigShiftState shift) {
  // The handler is optional throughout these methods; an unset one makes the notification do
  // nothing.
  if (OnBeforeColumnWidthTracking) OnBeforeColumnWidthTracking(FHeader.get(), column, shift);
}

bool TTwigTree::HeaderColumnWidthTracking(TColumnIndex column, TTwigShiftState shift, TTwigPoint& trackPoint,
                                          TTwigPoint p) {
  // Starts as true, so tracking goes on when no handler is set; a handler has to clear it to
  // refuse. The other questions in these methods follow the same pattern.
  bool allowed = true;
  if (OnColumnWidthTracking) OnColumnWidthTracking(FHeader.get(), column, shift, trackPoint, p, allowed);
  return allowed;
}

void TTwigTree::HeaderBeforeHeightTracking(TTwigShiftState shift) {
  if (OnBeforeHeaderHeightTracking) OnBeforeHeaderHeightTracking(FHeader.get(), shift);
}

bool TTwigTree::HeaderHeightTracking(TTwigPoint& p, TTwigShiftState shift) {
  bool allowed = true;
  if (OnHeaderHeightTracking) OnHeaderHeightTracking(FHeader.get(), p, shift, allowed);
  return allowed;
}

void TTwigTree::HeaderAfterHeightTracking() {
  if (OnAfterHeaderHeightTracking) OnAfterHeaderHeightTracking(FHeader.get());
}

bool TTwigTree::HeaderColumnWidthDblClickResize(TColumnIndex column, TTwigPoint p, TTwigShiftState shift) {
  bool allowed = true;
  // The event takes shift before the point, the reverse of this method's own order.
  if (OnColumnWidthDblClickResize) OnColumnWidthDblClickResize(FHeader.get(), column, shift, p, allowed);
  return allowed;
}

bool TTwigTree::HeaderHeightDblClickResize(TTwigPoint& p, TTwigShiftState shift) {
  bool allowed = true;
  if (OnHeaderHeightDblClickResize) OnHeaderHeightDblClickResize(FHeader.get(), p, shift, allowed);
  return allowed;
}

bool TTwigTree::HeaderCanSplitterResizeColumn(TTwigPoint p, TColumnIndex column) {
  bool allowed = true;
  if (OnCanSplitterResizeColumn) OnCanSplitterResizeColumn(FHeader.get(), p, column, allowed);
  return allowed;
}

bool TTwigTree::HeaderCanSplitterResizeHeader(TTwigPoint p) {
  bool allowed = true;
  if (OnCanSplitterResizeHeader) OnCanSplitterResizeHeader(FHeader.get(), p, allowed);
  return allowed;
}

bool TTwigTree::HeaderDraggingAllowed(TColumnIndex column) {
  bool allowed = true;
  // A refusal applies to the one column asked about, since the question is put for each column
  // separately.
  if (OnHeaderDragging) OnHeaderDragging(FHeader.get(), column, allowed);
  return allowed;
}

void TTwigTree::HeaderGetCursor(TTwigCursor& cursor) {
  // Without a handler the caller's cursor stays as it was, so the caller must fill it in
  // beforehand.
  if (OnGetHeaderCursor) OnGetHeaderCursor(FHeader.get(), cursor);
}

void TTwigTree::HeaderMouseDown(int button, TTwigShiftState shift, int32_t x, int32_t y) {
  if (OnHeaderMouseDown) OnHeaderMouseDown(FHeader.get(), button, shift, x, y);
}

void TTwigTree::HeaderMouseMove(TTwigShiftState shift, int32_t x, int32_t y) {
  if (OnHeaderMouseMove) OnHeaderMouseMove(FHeader.get(), shift, x, y);
}

void TTwigTree::HeaderMouseUp(int button, TTwigShiftState shift, int32_t x, int32_t y) {
  if (OnHeaderMouseUp) OnHeaderMouseUp(FHeader.get(), button, shift, x, y);
}

// Asks the tree's general menu event, with a null node to show that no node is concerned. Null
// comes back when there is no handler or it supplies no menu, so the caller has to check. The
// askParent answer is not passed on.
TTwigPopupMenu* TTwigTree::HeaderPopupMenuFor(TColumnIndex column, TTwigPoint p) {
  if (!OnGetPopupMenu) return nullptr;
  TTwigPopupMenu* menu = nullptr;
  bool askParent = false;
  OnGetPopupMenu(this, nullptr, column, p, askParent, menu);
  return menu;
}

void TTwigTree::ShowHeaderPopupMenu(TTwigPopupMenu* menu, TTwigPoint p) {
  // The menu takes the mouse: the tree's button states end here.
  ChangeTreeStates({TS::tsPopupMenuShown}, {TS::tsLeftButtonDown, TS::tsMiddleButtonDown, TS::tsRightButtonDown,
                                            TS::tsClearPending, TS::tsDragPending, TS::tsDrawSelPending,
                                            TS::tsDrawSelecting});
  // Follows the state change, so whatever runs while the menu opens already finds tsPopupMenuShown
  // set and no button or pending drag left over.
  ShowPopupMenu(menu, p);
}

// Moves the column's check box on one step; the next state depends on both the check type and the
// current state. An index that names no column, such as NoColumn, is ignored, which also protects
// the access below.
void TTwigTree::UpdateColumnCheckState(TColumnIndex column) {
  if (!FHeader->Columns().IsValidColumn(column)) return;
  TTwigTreeColumn& c = FHeader->Columns()[column];
  c.CheckState = NextCheckState(c.CheckType, c.CheckState);
  // Only this column's part of the header is repainted, as the nodes are not touched.
  InvalidateHeader(column);
}

}  // namespace twiglatch
