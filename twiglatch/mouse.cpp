// Mouse presses on the rows: expand buttons, check presses, click selection with Shift and
// Ctrl, the column focus a click moves, double clicks and hot tracking.
#include <algorithm>

#include "twiglatch/internal.h"
#include "twiglatch/twigtree.h"

namespace twiglatch {

namespace {
using HP = THitPosition;
using SO = TTwigSelectionOption;
}  // namespace

// Picks the row whose height a press or pointer on a row edge concerns. The upper edge belongs to
// the row above, so the answer there is the previous visible node, which may be null; the lower
// edge belongs to the hit row itself. If both flags are set the upper one wins.
PTwigNode TTwigTree::SplitterNode(const THitInfo& hit) {
  if (!hit.Node) return nullptr;
  if (hit.Positions.Contains(HP::hiUpperSplitter)) return PreviousVisibleNode(hit.Node);
  if (hit.Positions.Contains(HP::hiLowerSplitter)) return hit.Node;
  return nullptr;
}

// Works out a default answer from the options, node and column, then lets the handler overrule it
// either way: it runs even when the default is false. MouseDown and UpdateCursor both ask here, so
// the splitter cursor and the press that starts a resize follow the same rule.
bool TTwigTree::CanSplitterResizeNode(TTwigPoint p, PTwigNode node, TColumnIndex column) {
  // A row's height is taken at the edge of a fixed column only: elsewhere a press there
  // selects or drags as on the rest of the row.
  bool allowed = MiscOptions().Contains(TTwigMiscOption::toNodeHeightResize) && node && node != RootNode() &&
                 ColumnsInUse() && FHeader->Columns().IsValidColumn(column) &&
                 FHeader->Columns()[column].Options().Contains(TTwigColumnOption::coFixed);
  if (OnCanSplitterResizeNode) OnCanSplitterResizeNode(this, p, node, column, allowed);
  return allowed;
}

// Sorts a press into one outcome, tried in this order: double click, row edge, expand button,
// check box, then selection and focus. The earlier ones return, so a press on a button or box does
// not move the focus or change the selection here. Work that needs the release is left as a
// pending state for MouseMove and HandleMouseUp.
void TTwigTree::MouseDown(int32_t x, int32_t y, int button, TTwigShiftState shift) {
  const TTwigSelectionOptions so = SelectionOptions();
  FPressMayDrag = false;
  // Buttons count 1 left, 2 middle, 3 right. The down state is set before the option tests return,
  // and MouseUp takes it off whether or not that button may select.
  if (button == 2) ChangeTreeStates({TS::tsMiddleButtonDown}, {});
  if (button == 3) ChangeTreeStates({TS::tsRightButtonDown}, {});
  if (button == 2 && !so.Contains(SO::toMiddleClickSelect)) return;
  if (button == 3 && !so.Contains(SO::toRightClickSelect)) return;
  if (button == 1) ChangeTreeStates({TS::tsLeftButtonDown}, {});
  THitInfo hit = GetHitTestInfoAt(x, y, true);
  if (shift.Contains(TTwigShiftKey::ssDouble)) {
    // A second press ends here unless it is on a check box. That is why an expand button is
    // toggled once per press: the first press through the code below, the second inside
    // HandleMouseDblClick.
    HandleMouseDblClick(x, y, button, shift, hit);
    // A check box is pressed again as by a single press.
    if (!hit.Node || !hit.Positions.Contains(HP::hiOnItemCheckbox)) return;
    shift.Exclude(TTwigShiftKey::ssDouble);
  }
  // Remembered for the release: HandleMouseUp reports a column click only when the pointer is
  // still over this column.
  if (ColumnsInUse()) FHeader->Columns().ClickIndex = hit.Column;
  TColumnIndex newColumn = FocusColumn();
  if (hit.Positions.Contains(HP::hiOnItemLabel) || so.Contains(SO::toFullRowSelect) ||
      MiscOptions().Contains(TTwigMiscOption::toGridExtensions)) {
    // Without extended focus a click moves the column focus to the main column whichever cell was
    // hit. A column that cannot take the focus leaves the focused column as it was.
    newColumn = ExtendedFocus() ? hit.Column : HeaderMainColumn();
    if (ColumnsInUse() && !ColumnFocusable(newColumn)) newColumn = FocusColumn();
  }
  // Read before the key is taken out of the set. Alt makes both labelHit and cellHit false, so
  // with multiple selection on a band can start even from a node's text.
  const bool altPressed = shift.Contains(TTwigShiftKey::ssAlt);
  shift.Exclude(TTwigShiftKey::ssAlt);
  const bool labelHit = !altPressed && !so.Contains(SO::toSimpleDrawSelection) &&
                        (hit.Positions.Contains(HP::hiOnItemLabel) || hit.Positions.Contains(HP::hiOnNormalIcon));
  const bool cellHit = !altPressed && !labelHit && hit.Node && !hit.Positions.Contains(HP::hiOnItemButton) &&
                       !hit.Positions.Contains(HP::hiOnItemCheckbox) &&
                       (so.Contains(SO::toFullRowSelect) ||
                        (MiscOptions().Contains(TTwigMiscOption::toGridExtensions) && hit.Column >= 0));
  const bool anyHit = labelHit || cellHit;
  const bool nodeSelected = anyHit && IsNodeSelected(hit.Node);
  const bool multiSelect = so.Contains(SO::toMultiSelect);
  const bool shiftEmpty = !shift.Contains(TTwigShiftKey::ssShift) && !shift.Contains(TTwigShiftKey::ssCtrl);
  // Dragging a whole row instead of drawing a band from it.
  bool fullRowDrag = MiscOptions().Contains(TTwigMiscOption::toFullRowDrag);
  // With band selection possible, only a row that is already selected is dragged by its full
  // width; a press on an unselected row can still start a band.
  if (fullRowDrag && multiSelect && !so.Contains(SO::toDisableDrawSelection))
    fullRowDrag = hit.Node && !hit.Positions.Contains(HP::hiNowhere) && (cellHit || labelHit) &&
                  IsNodeSelected(hit.Node);
  bool autoDrag = false;
  if (DragMode == TTwigDragMode::dmAutomatic || TreeStates().Contains(TS::tsDragging)) {
    // In automatic mode a press on a cell outside the label drags only if fullRowDrag holds. In
    // manual mode the default is false and OnDragAllowed has to grant the drag.
    autoDrag = !cellHit || fullRowDrag;
  } else if (hit.Node && (labelHit || fullRowDrag)) {
    autoDrag = false;
    if (OnDragAllowed) OnDragAllowed(this, hit.Node, hit.Column, autoDrag);
  }
  FPressMayDrag = autoDrag && anyHit;

  // A press on a row's edge starts changing its height.
  if (button == 1) {
    if (PTwigNode edgeNode = SplitterNode(hit)) {
      if (CanSplitterResizeNode({x, y}, edgeNode, hit.Column)) {
        const TTwigRect r = NodeDisplayRect(edgeNode, NoColumn, false, true);
        FHeightTrackNode = edgeNode;
        FHeightTrackColumn = hit.Column;
        // Keeps the row's top, not the press point, because MouseMove takes the new height as the
        // pointer's y minus this y. With a top of 40 and the pointer at 70 the row becomes 30
        // high.
        FHeightTrackPoint = {r.Left, r.Top};
        // Only pending until the first MouseMove, so a press and release without a move leaves the
        // height alone.
        ChangeTreeStates({TS::tsNodeHeightTrackPending}, {});
        FPressMayDrag = false;
        return;
      }
    }
  }
  if (hit.Node && hit.Positions.Contains(HP::hiOnItemButton) && Has(hit.Node, NS::vsHasChildren)) {
    ToggleExpansion(hit.Node);
    return;
  }
  if (hit.Node && hit.Positions.Contains(HP::hiOnItemCheckbox)) {
    PTwigNode node = hit.Node;
    // One check press is handled at a time: FCheckNode and FPendingCheckState hold a single node
    // and state, and a second press would overwrite them before the release.
    if (TreeStates().Contains(TS::tsKeyCheckPending) || TreeStates().Contains(TS::tsMouseCheckPending) ||
        Has(node, NS::vsDisabled) || button != 1)
      return;
    // The next state is computed and offered to FireChecking now but only stored. The node gets
    // the pressed form of its present state, and HandleMouseUp applies the stored one if the
    // release is over the same box.
    TCheckState newState = NextCheckState(node->CheckType, node->CheckState);
    if (FireChecking(node, newState)) {
      ChangeTreeStates({TS::tsMouseCheckPending}, {});
      FCheckNode = node;
      FPendingCheckState = newState;
      node->CheckState = PressedState[static_cast<int>(node->CheckState)];
      RepaintNode(node);
    }
    return;
  }
  // Pressing one of several selected rows must not drop the others yet, or a drag starting here
  // would carry a single row. HandleMouseUp reduces the selection to the focused row if the state
  // is still set by then.
  if (shiftEmpty && multiSelect && anyHit && nodeSelected && SelectedCount() > 1)
    ChangeTreeStates({TS::tsClearPending}, {});
  // The rubber band starts at the press point, in tree coordinates.
  const bool drawSelection =
      multiSelect && !labelHit && !fullRowDrag && !so.Contains(SO::toDisableDrawSelection) && button == 1;
  if (drawSelection) {
    ChangeTreeStates({TS::tsDrawSelPending}, {});
    FDrawSelCtrl = shift.Contains(TTwigShiftKey::ssCtrl);
    // Taking off the header and the offset makes the point independent of scrolling. With y 120, a
    // header of 20 and OffsetY -300 the band starts at tree y 400.
    const int32_t tx = static_cast<int32_t>(x + EffectiveOffsetX());
    const int32_t ty = static_cast<int32_t>(y - HeaderHeight() - OffsetY);
    FSelectionRect = {tx, ty, tx, ty};
    FLastSelectionRect = {};
  }
  const PTwigNode oldFocus = FocusNode();
  // The old selection goes for a plain press beside the rows in multiple selection, or on an
  // unselected row when no Shift or Ctrl asks to extend it. Presses on a selected row are left to
  // the clear-pending state above.
  const bool plainChange = (!anyHit && multiSelect && shiftEmpty) ||
                           (anyHit && !nodeSelected && (!multiSelect || shiftEmpty));
  // A refused focus change also keeps the selection. With toAlwaysSelectNode a press that hits no
  // node keeps it too, so the tree is not left without a selected row.
  if (plainChange && FireFocusChanging(oldFocus, hit.Node, FocusColumn(), newColumn)) {
    if (!(so.Contains(SO::toAlwaysSelectNode) && !hit.Node)) DeselectAll();
  }
  if (!anyHit || hit.Positions.Contains(HP::hiNowhere)) return;
  if (drawSelection && !cellHit) return;
  FocusNodeAndColumn(hit.Node, newColumn);
  // If the focus did not arrive at the hit node, its selection and the anchor stay untouched.
  if (FocusNode() != hit.Node) return;
  if (multiSelect && !shiftEmpty) {
    TTwigShiftState s = shift;
    ApplyClickSelection(oldFocus, hit.Node, s, false);
  } else {
    if (!IsNodeSelected(hit.Node)) SetNodeSelected(hit.Node, true);
    SetAnchorNode(hit.Node);
  }
}

// Undoes the down state of each button and passes on to HandleMouseUp, for the middle and right
// buttons only if they may select. The right button then opens a menu: the tree's PopupMenu if
// set, otherwise one obtained through PopupNodeMenu.
void TTwigTree::MouseUp(int32_t x, int32_t y, int button, TTwigShiftState shift) {
  const TTwigSelectionOptions so = SelectionOptions();
  switch (button) {
    case 1:
      ChangeTreeStates({}, {TS::tsLeftButtonDown, TS::tsNodeHeightTracking, TS::tsNodeHeightTrackPending});
      FHeightTrackNode = nullptr;
      HandleMouseUp(x, y, shift);
      break;
    case 2:
      ChangeTreeStates({}, {TS::tsMiddleButtonDown});
      if (so.Contains(SO::toMiddleClickSelect)) HandleMouseUp(x, y, shift);
      break;
    case 3: {
      ChangeTreeStates({}, {TS::tsRightButtonDown, TS::tsPopupMenuShown});
      if (FHeader->InputActive()) return;
      CancelHint();
      if (PopupMenu) {
        // A band begun earlier is dropped before the menu opens, so later moves do not go on
        // drawing it.
        ChangeTreeStates({}, {TS::tsDrawSelPending, TS::tsDrawSelecting});
        Invalidate();
      }
      if (so.Contains(SO::toRightClickSelect)) HandleMouseUp(x, y, shift);
      // Tested again after HandleMouseUp, since click and check handlers run there and the rows
      // may have changed under the pointer.
      const THitInfo hit = GetHitTestInfoAt(x, y, true);
      if (PopupMenu) {
        ChangeTreeStates({TS::tsPopupMenuShown}, {});
        ShowPopupMenu(PopupMenu, {x, y});
      } else {
        PopupNodeMenu(hit.Node, hit.Column, {x, y});
      }
      break;
    }
    default: HandleMouseUp(x, y, shift);
  }
}

// Finishes what MouseDown left pending, in a fixed order: the delayed deselection, the band and
// drag states, the check box, then the click events. The handlers therefore see the tree with the
// selection and check already settled.
void TTwigTree::HandleMouseUp(int32_t x, int32_t y, TTwigShiftState shift) {
  if (TreeStates().Contains(TS::tsClearPending)) {
    PTwigNode focus = FocusNode();
    // Read before DeselectAll, which would make it false. The focused row is selected again only
    // if it was part of the selection.
    const bool wasSelected = IsNodeSelected(focus);
    DeselectAll();
    if (focus && wasSelected) SetNodeSelected(focus, true);
  }
  if (TreeStates().Contains(TS::tsDrawSelecting)) Invalidate();
  ChangeTreeStates({}, {TS::tsToggleFocusedSelection, TS::tsClearPending, TS::tsDrawSelPending, TS::tsDrawSelecting,
                        TS::tsScrolling, TS::tsScrollPending, TS::tsDragPending});
  StopAutoScroll();
  const THitInfo hit = GetHitTestInfoAt(x, y, true);
  if (TreeStates().Contains(TS::tsMouseCheckPending)) {
    ChangeTreeStates({}, {TS::tsMouseCheckPending});
    if (PTwigNode node = FCheckNode) {
      FCheckNode = nullptr;
      // The pressed look is undone in any case, also when the release is elsewhere, so the box
      // falls back to its old state before ClickCheck may change it.
      node->CheckState = UnpressedState[static_cast<int>(node->CheckState)];
      // The check changes only when released over the same box.
      if (hit.Node == node && hit.Positions.Contains(HP::hiOnItemCheckbox)) ClickCheck(node, FPendingCheckState);
      RepaintNode(node);
    }
  }
  if (ColumnsInUse() && FHeader->Columns().ClickIndex >= 0 && FHeader->Columns().ClickIndex == hit.Column &&
      OnColumnClick)
    OnColumnClick(this, hit.Column, shift);
  if (hit.Node && OnNodeClick) OnNodeClick(this, hit);
}

void TTwigTree::HandleMouseDblClick(int32_t x, int32_t y, int button, TTwigShiftState shift, const THitInfo& hit) {
  const TTwigSelectionOptions so = SelectionOptions();
  const TS dblState = button == 2 ? TS::tsMiddleDblClick : button == 3 ? TS::tsRightDblClick : TS::tsLeftDblClick;
  ChangeTreeStates({dblState}, {});
  // Takes the double click state off on every way out, including the early returns and an
  // exception from a handler.
  struct TLeave {
    TTwigTree& Tree;
    TS State;
    ~TLeave() { Tree.ChangeTreeStates({}, {State}); }
  } leave{*this, dblState};
  shift.Exclude(TTwigShiftKey::ssDouble);
  if (ColumnsInUse() && FHeader->Columns().ClickIndex == hit.Column && hit.Column >= 0 && OnColumnDblClick)
    OnColumnDblClick(this, hit.Column, shift);
  // The string tree reports double clicks on the item, not on its check box.
  if (hit.Node && hit.Positions.Contains(HP::hiOnItem) && !hit.Positions.Contains(HP::hiOnItemCheckbox) &&
      OnNodeDblClick)
    OnNodeDblClick(this, hit);
  if (!hit.Node) return;
  if (PTwigNode edgeNode = SplitterNode(hit)) {
    const bool fixedColumn = ColumnsInUse() && FHeader->Columns().IsValidColumn(hit.Column) &&
                             FHeader->Columns()[hit.Column].Options().Contains(TTwigColumnOption::coFixed);
    if (MiscOptions().Contains(TTwigMiscOption::toNodeHeightDblClickResize) && fixedColumn) {
      bool allowed = true;
      if (OnNodeHeightDblClickResize) OnNodeHeightDblClickResize(this, edgeNode, hit.Column, shift, {x, y}, allowed);
      if (allowed) {
        ChangeNodeHeight(edgeNode, DefaultNodeHeight());
        Invalidate();
      }
      // An edge double click ends here even if the handler refused it, so it does not also expand
      // or collapse the row.
      return;
    }
  }
  if (hit.Positions.Contains(HP::hiOnItemCheckbox)) return;  // pressed again by the caller
  const bool onButton = hit.Positions.Contains(HP::hiOnItemButton);
  const bool toggle = MiscOptions().Contains(TTwigMiscOption::toToggleOnDblClick) &&
                      (onButton || hit.Positions.Contains(HP::hiOnItemLabel) ||
                       hit.Positions.Contains(HP::hiOnNormalIcon) || hit.Positions.Contains(HP::hiOnStateIcon) ||
                       so.Contains(SO::toFullRowSelect));
  // A double click on the expand button toggles without any option; the label, icons and full row
  // need toToggleOnDblClick.
  if (Has(hit.Node, NS::vsHasChildren) && (onButton || toggle)) ToggleExpansion(hit.Node);
}

// Moves the free corner of the band to the pointer and tells whether it changed. Left and Top stay
// at the press point, so Right or Bottom can be smaller and users must go through OrderRect. The
// previous rectangle is saved before the change, because HandleDrawSelection compares the two.
bool TTwigTree::CalculateSelectionRect(int32_t x, int32_t y) {
  y -= HeaderHeight();
  if (TreeStates().Contains(TS::tsDrawSelecting)) FLastSelectionRect = FSelectionRect;
  // The band may reach the end of the content or of the window, whichever is larger, but not
  // beyond.
  const int64_t maxX = std::max<int64_t>(ClientWidth(), RangeX()), maxY = std::max<int64_t>(ClientHeight(), RangeY());
  const TTwigRect before = FSelectionRect;
  FSelectionRect.Right = static_cast<int32_t>(std::clamp<int64_t>(x + EffectiveOffsetX(), 0, maxX));
  FSelectionRect.Bottom = static_cast<int32_t>(std::clamp<int64_t>(y - OffsetY, 0, maxY));
  return !(before == FSelectionRect);
}

// Updates the selection from the last band to the present one. It walks the rows spanned by both
// together and touches only those that entered or left, so a band growing from 0-100 to 0-150
// leaves rows inside both as they are. Returns whether any selection changed.
bool TTwigTree::HandleDrawSelection() {
  if (!TreeStates().Contains(TS::tsDrawSelecting)) return false;
  const TTwigRect oldRect = OrderRect(FLastSelectionRect), newRect = OrderRect(FSelectionRect);
  const bool oldEmpty = FLastSelectionRect == TTwigRect{};
  const int64_t top = oldEmpty ? newRect.Top : std::min(oldRect.Top, newRect.Top);
  const int64_t bottom = oldEmpty ? newRect.Bottom : std::max(oldRect.Bottom, newRect.Bottom);
  const bool showRoot = PaintOptions().Contains(TTwigPaintOption::toShowRoot);
  const int64_t right = std::max<int64_t>(ClientWidth(), RangeX());
  // Right to left the areas are mirrored: from the left end to where the text starts, counted
  // from the right edge of the main column's cell as painted (the rectangle is in the hit
  // tests' coordinates, where the columns lie at the right-to-left offset).
  const bool rightToLeft = BiDiMode != TBiDiMode::bdLeftToRight;
  int64_t mirrorRight = right;
  if (rightToLeft && ColumnsInUse() && FHeader->Columns().IsValidColumn(HeaderMainColumn()) &&
      FHeader->Columns()[HeaderMainColumn()].Visible()) {
    int32_t l = 0, r = 0;
    FHeader->Columns()[HeaderMainColumn()].GetAbsoluteBounds(l, r);
    mirrorRight = int64_t{r} + RowShiftX();
  }
  // Vertically a shared edge does not count: a band from 25 to 40 meets the row 25-50 but not the
  // row 0-25. Horizontally touching is enough.
  auto meets = [](const TTwigRect& r, int64_t left, int64_t rowRight, int64_t rowTop, int64_t rowBottom) {
    return r.Left <= rowRight && r.Right >= left && r.Top < rowBottom && r.Bottom > rowTop;
  };
  bool changed = false;
  int64_t nodeTop = 0;
  for (PTwigNode node = NodeAtY(top, false, &nodeTop); node && nodeTop <= bottom; node = NextVisibleNode(node, true)) {
    const int64_t h = EffectiveNodeHeight(node);
    // The row from where its text starts to the right end.
    int64_t left = FMargin + int64_t{Indent()} * (NodeLevel(node) + (showRoot ? 1 : 0));
    if (ChecksShown() && node->CheckType != TCheckType::ctNone) left += CheckBoxWidth() + 2;
    if (HasStateImages() && FetchImageIndex(node, TTwigImageKind::ikState, NoColumn) >= 0) left += ImageSize(TTwigImageKind::ikState).Width + 2;
    if (HasImages() && FetchImageIndex(node, TTwigImageKind::ikNormal, NoColumn) >= 0) left += ImageSize(TTwigImageKind::ikNormal).Width + 2;
    const int64_t areaLeft = rightToLeft ? 0 : left, areaRight = rightToLeft ? mirrorRight - left : right;
    const bool inNew = meets(newRect, areaLeft, areaRight, nodeTop, nodeTop + h);
    const bool inOld = !oldEmpty && meets(oldRect, areaLeft, areaRight, nodeTop, nodeTop + h);
    if (inNew != inOld) {
      // With Ctrl a row is flipped on entering the band and flipped back on leaving it, so
      // sweeping over it and returning restores it. Without Ctrl the selection simply follows the
      // band.
      const bool select = FDrawSelCtrl ? !IsNodeSelected(node) : inNew;
      if (select != IsNodeSelected(node)) {
        SetNodeSelected(node, select);
        changed = true;
      }
    }
    nodeTop += h;
  }
  // One notice with no node stands for all the rows changed in this pass.
  if (changed) NodeChanged(nullptr);
  return changed;
}

void TTwigTree::UpdateCursor(int32_t x, int32_t y) {
  // The cursor: the row-edge splitter, or the hot cursor over a hot node.
  TTwigCursor cursor = crDefault;
  if (MiscOptions().Contains(TTwigMiscOption::toNodeHeightResize) || FHeightTrackNode) {
    const THitInfo hit = GetHitTestInfoAt(x, y, true);
    PTwigNode edgeNode = SplitterNode(hit);
    // While a height is tracked the splitter cursor stays, even when the pointer has left the
    // row's edge.
    if (FHeightTrackNode || (edgeNode && CanSplitterResizeNode({x, y}, edgeNode, hit.Column))) cursor = crVSplit;
  }
  if (cursor == crDefault && PaintOptions().Contains(TTwigPaintOption::toHotTrack) && HotNode) cursor = HotCursor;
  if (OnGetCursor) OnGetCursor(this, cursor);
  if (cursor != FCursor) {
    FCursor = cursor;
    ApplyCursor(cursor);
  }
}

// Serves one activity at a time: height tracking first, then a pending band, then a drawn band,
// and hot tracking only when none of these is on.
void TTwigTree::MouseMove(int32_t x, int32_t y, TTwigShiftState shift) {
  FPointer = {x, y};
  FPointerOver = true;
  if (TreeStates().Contains(TS::tsNodeHeightTrackPending)) {
    CancelHint();
    StopTreeTimer(kExpandTimer);
    StopTreeTimer(kScrollTimer);
    StopTreeTimer(kSearchTimer);
    FSearchBuffer.clear();
    // The first move turns the pending height press into tracking and ends search, scrolling and
    // drag states that would compete for the following moves.
    ChangeTreeStates({TS::tsNodeHeightTracking},
                     {TS::tsNodeHeightTrackPending, TS::tsIncrementalSearching, TS::tsScrolling, TS::tsScrollPending,
                      TS::tsDragPending});
  }
  if (TreeStates().Contains(TS::tsNodeHeightTracking)) {
    if (FHeightTrackNode) {
      bool allowed = true;
      TTwigPoint track = FHeightTrackPoint;
      if (OnNodeHeightTracking)
        OnNodeHeightTracking(this, FHeightTrackNode, FHeightTrackColumn, shift, track, {x, y}, allowed);
      FHeightTrackPoint = track;
      if (allowed) {
        // A pointer above the row's top gives a negative difference; the lower limit of 1 keeps it
        // from wrapping to a huge unsigned height. The handler may have moved the point it is
        // measured from.
        ChangeNodeHeight(FHeightTrackNode, static_cast<uint32_t>(std::max(1, y - FHeightTrackPoint.Y)));
        Invalidate();
      }
    }
    UpdateCursor(x, y);
    return;
  }
  if (TreeStates().Contains(TS::tsDrawSelPending)) {
    CalculateSelectionRect(x, y);
    const TTwigRect r = OrderRect(FSelectionRect);
    // A band of 4 by 4 pixels is still taken as a click; at 5 in either direction it starts.
    if (r.Width() > 4 || r.Height() > 4) {
      if (!FDrawSelCtrl) DeselectAll();
      // The clear-pending state must go as well, or the release would cut the band's selection
      // down to the focused row. The empty last rectangle set next tells HandleDrawSelection to
      // treat each row it meets as newly entered.
      ChangeTreeStates({TS::tsDrawSelecting}, {TS::tsDrawSelPending, TS::tsClearPending});
      FLastSelectionRect = {};
      HandleDrawSelection();
      Invalidate();
    }
    if (CanAutoScroll()) StartAutoScroll(x, y);
    return;
  }
  if (TreeStates().Contains(TS::tsDrawSelecting)) {
    if (CanAutoScroll()) StartAutoScroll(x, y);
    // While the timer scrolls it also follows the band.
    if (!TreeStates().Contains(TS::tsScrolling)) {
      if (CalculateSelectionRect(x, y)) HandleDrawSelection();
      Invalidate();
    }
    return;
  }
  UpdateHotNode(x, y);
  UpdateCursor(x, y);
}

// The handler is called before HotNode changes, so it still finds the old node there. Passing the
// node that is already hot does nothing.
void TTwigTree::SetHotNode(PTwigNode node, bool repaint) {
  if (node == HotNode) return;
  PTwigNode old = HotNode;
  if (OnHotChange) OnHotChange(this, old, node);
  if (old && repaint) RepaintNode(old);
  HotNode = node;
  if (node && repaint) RepaintNode(node);
}

void TTwigTree::UpdateHotNode(int32_t x, int32_t y) {
  const THitInfo hit = GetHitTestInfoAt(x, y, true);
  PTwigNode hot = nullptr;
  if (hit.Node && (hit.Positions.Contains(HP::hiOnItemLabel) || hit.Positions.Contains(HP::hiOnItemCheckbox) ||
                   (SelectionOptions().Contains(SO::toFullRowSelect) && !hit.Positions.Contains(HP::hiNowhere))))
    hot = hit.Node;
  const bool repaint = PaintOptions().Contains(TTwigPaintOption::toHotTrack) ||
                       MiscOptions().Contains(TTwigMiscOption::toCheckSupport);
  // This and hintChanged compare with the previous values, so both have to be computed before the
  // fields are overwritten below.
  const bool changed = hot != HotNode;
  // A new row or cell under the pointer wants its own hint, also when rows scrolled under a
  // pointer at rest (which no move reports to the platform).
  const bool hintChanged = hit.Node != FLastHintNode || hit.Column != FHotColumn;
  FLastHintNode = hit.Node;
  FHotColumn = hit.Column;
  SetHotNode(hot, repaint);
  if (hintChanged && ShowHint) RestartHint();
  const bool buttonHit = hot && hit.Positions.Contains(HP::hiOnItemButtonExact) &&
                         PaintOptions().Contains(TTwigPaintOption::toHotTrack);
  // Moving on or off the expand button within the same row changes no hot node, so the row needs
  // its own repaint here.
  if (buttonHit != FHotButtonHit || (changed && repaint)) {
    FHotButtonHit = buttonHit;
    if (HotNode) RepaintNode(HotNode);
  }
}

// Leaves p unwritten when the pointer is outside; callers must test the result first.
bool TTwigTree::PointerPosition(TTwigPoint& p) const {
  if (FPointerOver) p = FPointer;
  return FPointerOver;
}

// Repeats the hot tracking of MouseMove for a pointer at rest, from its last known position. The
// area below the header counts: with a header of 20 and a client height of 300 that is y 20 to
// 319.
void TTwigTree::HotTrackPointer() {
  // Not while a move itself would not hot-track: a band, a drag or a height being tracked.
  const TTwigTreeStates s = TreeStates();
  if (s.Contains(TS::tsDrawSelPending) || s.Contains(TS::tsDrawSelecting) || s.Contains(TS::tsDragging) ||
      s.Contains(TS::tsNodeHeightTracking) || FHeader->InputActive())
    return;
  TTwigPoint p;
  if (!PointerPosition(p)) return;
  const int32_t top = HeaderHeight();
  if (p.X < 0 || p.X >= ClientWidth() || p.Y < top || p.Y >= top + ClientHeight()) return;
  UpdateHotNode(p.X, p.Y);
  UpdateCursor(p.X, p.Y);
}

// Forgetting the pointer first keeps HotTrackPointer idle until the next move. Resetting the hint
// node and column makes a return to the same row count as a new one.
void TTwigTree::FireMouseLeave() {
  FPointerOver = false;
  ClearLastHintRect();
  FLastHintNode = nullptr;
  FHotColumn = NoColumn;
  SetHotNode(nullptr, true);
  FHotButtonHit = false;
  if (OnMouseLeave) OnMouseLeave(this);
}

TTwigPopupMenu* TTwigTree::FireGetPopupMenu(PTwigNode node, TColumnIndex column, TTwigPoint p) {
  if (!OnGetPopupMenu) return nullptr;
  TTwigPopupMenu* menu = nullptr;
  bool askParent = true;
  if (!node) {
    OnGetPopupMenu(this, nullptr, NoColumn, p, askParent, menu);
    return menu;
  }
  // Climbs from the node towards the root until a handler supplies a menu or clears askParent. The
  // hidden root is not offered; a press on no node was asked once above, with no column.
  for (PTwigNode n = node; n && n != RootNode() && askParent && !menu; n = n->Parent)
    OnGetPopupMenu(this, n, column, p, askParent, menu);
  return menu;
}

// Without a PopupMenu this runs the OnGetPopupMenu handler, which is called again when the menu is
// really opened, so it should give the same answer both times.
bool TTwigTree::HasPopupMenu(PTwigNode node, TColumnIndex column, TTwigPoint p) {
  return PopupMenu || FireGetPopupMenu(node, column, p);
}

void TTwigTree::PopupNodeMenu(PTwigNode node, TColumnIndex column, TTwigPoint p) {
  TTwigPopupMenu* menu = FireGetPopupMenu(node, column, p);
  if (!menu) return;
  ChangeTreeStates({TS::tsPopupMenuShown}, {});
  ShowPopupMenu(menu, p);
}

}  // namespace twiglatch
