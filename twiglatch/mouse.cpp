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
  const PTwigNode oldFocus = FocusNode();
  const bool plainChange = (!anyHit && multiSelect && shiftEmpty) ||
                           (anyHit && !nodeSelected && (!multiSelect || shiftEmpty));
  if (plainChange && FireFocusChanging(oldFocus, hit.Node, FocusColumn(), newColumn)) {
    if (!(so.Contains(SO::toAlwaysSelectNode) && !hit.Node)) DeselectAll();
  }
  if (!anyHit || hit.Positions.Contains(HP::hiNowhere)) return;
  FocusNodeAndColumn(hit.Node, newColumn);
  if (FocusNode() != hit.Node) return;
  if (multiSelect && !shiftEmpty) {
    TTwigShiftState s = shift;
    ApplyClickSelection(oldFocus, hit.Node, s, false);
  } else if (!TreeStates().Contains(TS::tsClearPending)) {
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
  ChangeTreeStates({}, {TS::tsToggleFocusedSelection, TS::tsClearPending, TS::tsDrawSelPending, TS::tsScrolling,
                        TS::tsScrollPending, TS::tsDragPending});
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

void TTwigTree::MouseMove(int32_t x, int32_t y, TTwigShiftState /*shift*/) {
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
