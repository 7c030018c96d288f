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

void TTwigTree::MouseDown(int32_t x, int32_t y, int button, TTwigShiftState shift) {
  const TTwigSelectionOptions so = SelectionOptions();
  if (button == 2 && !so.Contains(SO::toMiddleClickSelect)) return;
  if (button == 3 && !so.Contains(SO::toRightClickSelect)) return;
  if (button == 1) ChangeTreeStates({TS::tsLeftButtonDown}, {});
  THitInfo hit = GetHitTestInfoAt(x, y, true);
  if (shift.Contains(TTwigShiftKey::ssDouble)) {
    // Double click: a check box is pressed again, a button or label toggles the node.
    if (!hit.Node) return;
    if (hit.Positions.Contains(HP::hiOnItemCheckbox)) {
      shift.Exclude(TTwigShiftKey::ssDouble);
    } else {
      const bool onButton = hit.Positions.Contains(HP::hiOnItemButton);
      const bool toggle = MiscOptions().Contains(TTwigMiscOption::toToggleOnDblClick) &&
                          (onButton || hit.Positions.Contains(HP::hiOnItemLabel) ||
                           hit.Positions.Contains(HP::hiOnNormalIcon) || hit.Positions.Contains(HP::hiOnStateIcon) ||
                           so.Contains(SO::toFullRowSelect));
      if (Has(hit.Node, NS::vsHasChildren) && (onButton || toggle)) ToggleExpansion(hit.Node);
      return;
    }
  }
  if (ColumnsInUse()) FHeader->Columns().ClickIndex = hit.Column;
  TColumnIndex newColumn = FocusColumn();
  if (hit.Positions.Contains(HP::hiOnItemLabel) || so.Contains(SO::toFullRowSelect) ||
      MiscOptions().Contains(TTwigMiscOption::toGridExtensions)) {
    newColumn = ExtendedFocus() ? hit.Column : HeaderMainColumn();
    if (ColumnsInUse() && !ColumnFocusable(newColumn)) newColumn = FocusColumn();
  }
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

  if (hit.Node && hit.Positions.Contains(HP::hiOnItemButton) && Has(hit.Node, NS::vsHasChildren)) {
    ToggleExpansion(hit.Node);
    return;
  }
  if (hit.Node && hit.Positions.Contains(HP::hiOnItemCheckbox)) {
    PTwigNode node = hit.Node;
    if (TreeStates().Contains(TS::tsKeyCheckPending) || TreeStates().Contains(TS::tsMouseCheckPending) ||
        Has(node, NS::vsDisabled) || button != 1)
      return;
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
  if (shiftEmpty && multiSelect && anyHit && nodeSelected && SelectedCount() > 1)
    ChangeTreeStates({TS::tsClearPending}, {});
  // The rubber band starts at the press point, in tree coordinates.
  const bool drawSelection = multiSelect && !labelHit && !so.Contains(SO::toDisableDrawSelection) && button == 1;
  if (drawSelection) {
    ChangeTreeStates({TS::tsDrawSelPending}, {});
    FDrawSelCtrl = shift.Contains(TTwigShiftKey::ssCtrl);
    const int32_t tx = static_cast<int32_t>(x + EffectiveOffsetX());
    const int32_t ty = static_cast<int32_t>(y - HeaderHeight() - OffsetY);
    FSelectionRect = {tx, ty, tx, ty};
    FLastSelectionRect = {};
  }
  const PTwigNode oldFocus = FocusNode();
  const bool plainChange = (!anyHit && multiSelect && shiftEmpty) ||
                           (anyHit && !nodeSelected && (!multiSelect || shiftEmpty));
  if (plainChange && FireFocusChanging(oldFocus, hit.Node, FocusColumn(), newColumn)) {
    if (!(so.Contains(SO::toAlwaysSelectNode) && !hit.Node)) DeselectAll();
  }
  if (!anyHit || hit.Positions.Contains(HP::hiNowhere)) return;
  if (drawSelection && !cellHit) return;
  FocusNodeAndColumn(hit.Node, newColumn);
  if (FocusNode() != hit.Node) return;
  if (multiSelect && !shiftEmpty) {
    TTwigShiftState s = shift;
    ApplyClickSelection(oldFocus, hit.Node, s, false);
  } else {
    if (!IsNodeSelected(hit.Node)) SetNodeSelected(hit.Node, true);
    SetAnchorNode(hit.Node);
  }
}

void TTwigTree::MouseUp(int32_t x, int32_t y, int button, TTwigShiftState /*shift*/) {
  if (button == 1) ChangeTreeStates({}, {TS::tsLeftButtonDown, TS::tsNodeHeightTracking, TS::tsNodeHeightTrackPending});
  if (TreeStates().Contains(TS::tsClearPending)) {
    PTwigNode focus = FocusNode();
    const bool wasSelected = IsNodeSelected(focus);
    DeselectAll();
    if (focus && wasSelected) SetNodeSelected(focus, true);
  }
  if (TreeStates().Contains(TS::tsDrawSelecting)) Invalidate();
  ChangeTreeStates({}, {TS::tsToggleFocusedSelection, TS::tsClearPending, TS::tsDrawSelPending, TS::tsDrawSelecting,
                        TS::tsScrolling, TS::tsScrollPending, TS::tsDragPending});
  StopAutoScroll();
  if (TreeStates().Contains(TS::tsMouseCheckPending)) {
    ChangeTreeStates({}, {TS::tsMouseCheckPending});
    if (PTwigNode node = FCheckNode) {
      FCheckNode = nullptr;
      node->CheckState = UnpressedState[static_cast<int>(node->CheckState)];
      // The check changes only when released over the same box.
      const THitInfo hit = GetHitTestInfoAt(x, y, true);
      if (hit.Node == node && hit.Positions.Contains(HP::hiOnItemCheckbox)) ClickCheck(node, FPendingCheckState);
      RepaintNode(node);
    }
  }
}

bool TTwigTree::CalculateSelectionRect(int32_t x, int32_t y) {
  y -= HeaderHeight();
  if (TreeStates().Contains(TS::tsDrawSelecting)) FLastSelectionRect = FSelectionRect;
  const int64_t maxX = std::max<int64_t>(ClientWidth(), RangeX()), maxY = std::max<int64_t>(ClientHeight(), RangeY());
  const TTwigRect before = FSelectionRect;
  FSelectionRect.Right = static_cast<int32_t>(std::clamp<int64_t>(x + EffectiveOffsetX(), 0, maxX));
  FSelectionRect.Bottom = static_cast<int32_t>(std::clamp<int64_t>(y - OffsetY, 0, maxY));
  return !(before == FSelectionRect);
}

bool TTwigTree::HandleDrawSelection() {
  if (!TreeStates().Contains(TS::tsDrawSelecting)) return false;
  const TTwigRect oldRect = OrderRect(FLastSelectionRect), newRect = OrderRect(FSelectionRect);
  const bool oldEmpty = FLastSelectionRect == TTwigRect{};
  const int64_t top = oldEmpty ? newRect.Top : std::min(oldRect.Top, newRect.Top);
  const int64_t bottom = oldEmpty ? newRect.Bottom : std::max(oldRect.Bottom, newRect.Bottom);
  const bool showRoot = PaintOptions().Contains(TTwigPaintOption::toShowRoot);
  const int64_t right = std::max<int64_t>(ClientWidth(), RangeX());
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
    const bool inNew = meets(newRect, left, right, nodeTop, nodeTop + h);
    const bool inOld = !oldEmpty && meets(oldRect, left, right, nodeTop, nodeTop + h);
    if (inNew != inOld) {
      const bool select = FDrawSelCtrl ? !IsNodeSelected(node) : inNew;
      if (select != IsNodeSelected(node)) {
        SetNodeSelected(node, select);
        changed = true;
      }
    }
    nodeTop += h;
  }
  if (changed) NodeChanged(nullptr);
  return changed;
}

void TTwigTree::MouseMove(int32_t x, int32_t y, TTwigShiftState /*shift*/) {
  if (TreeStates().Contains(TS::tsDrawSelPending)) {
    CalculateSelectionRect(x, y);
    const TTwigRect r = OrderRect(FSelectionRect);
    if (r.Width() > 4 || r.Height() > 4) {
      if (!FDrawSelCtrl) DeselectAll();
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
  if (!PaintOptions().Contains(TTwigPaintOption::toHotTrack)) return;
  const THitInfo hit = GetHitTestInfoAt(x, y, true);
  PTwigNode hot = hit.Positions.Contains(HP::hiOnItem) ? hit.Node : nullptr;
  if (hot != HotNode) {
    if (HotNode) RepaintNode(HotNode);
    HotNode = hot;
    if (HotNode) RepaintNode(HotNode);
  }
}

}  // namespace twiglatch
