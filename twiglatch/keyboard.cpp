// Keyboard navigation with Shift and Ctrl, the Space check press, and incremental search.
#include <algorithm>

#include "twiglatch/internal.h"
#include "twiglatch/twigtree.h"

namespace twiglatch {

namespace {
using K = TTwigKey;
using SK = TTwigShiftKey;
}  // namespace

// Returns true when the key was dealt with here. Keys fall into three groups: navigation keys work
// out a target node and column first and then apply focus and selection in one shared step;
// command keys act at once; keys that may be text set tsIncrementalSearchPending, without which
// KeyChar drops the character that follows. A Space press on a check box is only half done here,
// since KeyUp completes it.
bool TTwigTree::KeyDown(TTwigKey key, TTwigShiftState shift) {
  // The application sees the key first and may change it or take it.
  if (OnKeyAction) {
    bool doDefault = true;
    OnKeyAction(this, key, shift, doDefault);
    if (!doDefault) return true;
  }
  // Another key during a Space press abandons it: the check image goes back to its unpressed state
  // and the flag is cleared, so the later KeyUp of Space changes nothing. This comes after
  // OnKeyAction, so a key the application takes leaves the press pending.
  if (TreeStates().Contains(TS::tsKeyCheckPending) && key != K::vkSpace) {
    ChangeTreeStates({}, {TS::tsKeyCheckPending});
    if (FCheckNode) {
      FCheckNode->CheckState = UnpressedState[static_cast<int>(FCheckNode->CheckState)];
      RepaintNode(FCheckNode);
    }
    FCheckNode = nullptr;
  }
  const bool ctrl = shift.Contains(SK::ssCtrl), withShift = shift.Contains(SK::ssShift);
  const bool alt = shift.Contains(SK::ssAlt);
  const TTwigSelectionOptions so = SelectionOptions();
  const bool searching = TreeStates().Contains(TS::tsIncrementalSearching);
  switch (key) {
    case K::vkBack: case K::vkTab: case K::vkPrior: case K::vkNext: case K::vkEnd: case K::vkHome:
    case K::vkLeft: case K::vkUp: case K::vkRight: case K::vkDown: {
      if (RootNodeCount() == 0 && !FirstVisibleNode()) return false;
      // While a search runs, Backspace shortens the search text instead of moving to the parent.
      // The flag lets KeyChar pass the "\b" on.
      if (key == K::vkBack && searching) {
        ChangeTreeStates({TS::tsIncrementalSearchPending}, {});
        return true;
      }
      const bool multi = withShift && so.Contains(TTwigSelectionOption::toMultiSelect);
      const bool extend = multi && (key == K::vkPrior || key == K::vkNext || key == K::vkEnd || key == K::vkHome);
      // Must be worked out before the move. With three nodes selected, a plain Down leaves one,
      // and a test made afterwards would skip the repaint.
      const bool needInvalidate = extend || SelectedCount() > 1;
      // Whether the move starts a new selection instead of adding to the old one. Backspace and
      // Tab do so even with Shift held, because Shift+Tab only reverses the direction.
      const bool replace = shift.Empty() ||
                           (MiscOptions().Contains(TTwigMiscOption::toGridExtensions) && !withShift) ||
                           !so.Contains(TTwigSelectionOption::toMultiSelect) || key == K::vkBack ||
                           key == K::vkTab;
      PTwigNode lastFocused = FocusNode();
      // With a modifier held and nothing focused, the first visible node stands in as the near end
      // of the range that InvertRange gets below.
      if (!lastFocused && !shift.Empty()) lastFocused = FirstVisibleNode();
      if (!AnchorNode()) SetAnchorNode(FirstSelectedNode() ? FirstSelectedNode() : FirstNode());
      // Right-to-left layout mirrors horizontal scrolling and the meaning of Left, Right, Home and
      // End for columns.
      const int64_t dir = BiDiMode != TBiDiMode::bdLeftToRight ? -1 : 1;
      PTwigNode target = FocusNode();
      TColumnIndex column = FocusColumn();
      // Cleared by keys that only scroll or toggle expansion, which skips the whole focus and
      // selection step after the switch.
      bool moveNode = true;
      bool invertStep = false;
      switch (key) {
        case K::vkBack:
          // A top-level node has RootNode() as its parent, which must not receive the focus, so
          // such a node keeps it.
          if (target && target->Parent != RootNode()) target = target->Parent;
          break;
        case K::vkTab:
          if (ExtendedFocus() && ColumnsInUse()) {
            TTwigTreeColumns& columns = FHeader->Columns();
            TColumnIndex c = withShift ? columns.GetPreviousVisibleColumn(column, true)
                                       : columns.GetNextVisibleColumn(column, true);
            // Past the last column the focus wraps to the first column of the next visible node,
            // and with Shift to the last column of the previous one. If there is no such node, c
            // stays negative and the column is left alone.
            if (c < 0 && target) {
              PTwigNode n = withShift ? PreviousVisibleNode(target) : NextVisibleNode(target);
              if (n) {
                target = n;
                c = withShift ? columns.GetLastVisibleColumn(true) : columns.GetFirstVisibleColumn(true);
              }
            }
            if (c >= 0) column = c;
          }
          break;
        case K::vkPrior:
        case K::vkNext: {
          const bool down = key == K::vkNext;
          if (ctrl && !withShift) {
            // Offsets shrink as the view moves down: at OffsetY -100 with a client height of 400,
            // Ctrl+Next asks for -500.
            SetOffsetY(OffsetY + (down ? -1 : 1) * int64_t{ClientHeight()});
            moveNode = false;
          } else if (ctrl && withShift) {
            SetOffsetX(OffsetX + (down ? -1 : 1) * dir * int64_t{ClientWidth()});
            moveNode = false;
          } else if (withShift && alt && ColumnsInUse()) {
            TTwigTreeColumns& columns = FHeader->Columns();
            // Moves by as many columns as fit in the client width. With 300 to spend and next
            // columns of 120, 100 and 90, room drops to 180, then 80, and the 90 no longer fits,
            // so the focus moves two columns. A fixed column also ends the walk.
            int64_t room = ClientWidth();
            TColumnIndex c = column;
            for (;;) {
              const TColumnIndex n = down ? columns.GetNextVisibleColumn(c, true) : columns.GetPreviousVisibleColumn(c, true);
              if (n < 0 || columns[n].Fixed() || columns[n].Width() > room) break;
              room -= columns[n].Width();
              c = n;
            }
            column = c < 0 ? columns.GetFirstVisibleColumn(true) : c;
          } else {
            if (!target) target = down ? FirstVisibleNode() : LastVisibleNode();
            // Sums the heights of the nodes passed, not counting the starting one, and stops
            // before the sum reaches the client height. With height 100 and rows of 20 the sums 20
            // to 80 pass and 100 does not, so the focus moves four rows and the old row stays
            // within one page of the new one.
            int64_t sum = 0;
            for (;;) {
              PTwigNode n = down ? NextVisibleNode(target) : PreviousVisibleNode(target);
              if (!n) break;
              sum += EffectiveNodeHeight(n);
              if (sum >= ClientHeight()) break;
              target = n;
            }
          }
          break;
        }
        case K::vkHome:
        case K::vkEnd: {
          const bool first = (key == K::vkHome) == (dir > 0);
          if (ctrl && !MiscOptions().Contains(TTwigMiscOption::toGridExtensions)) {
            ScrollNodeIntoView(FocusNode(), so.Contains(TTwigSelectionOption::toCenterScrollIntoView), true);
            SetOffsetX(key == K::vkHome ? 0 : -RangeX());
            moveNode = false;
          } else {
            // With grid extensions, plain Home and End stay in the row and change only the column;
            // Ctrl adds the jump to the first or last visible node.
            if (!MiscOptions().Contains(TTwigMiscOption::toGridExtensions) || ctrl)
              target = key == K::vkHome ? FirstVisibleNode() : LastVisibleNode();
            if (ColumnsInUse() && MiscOptions().Contains(TTwigMiscOption::toGridExtensions) &&
                !so.Contains(TTwigSelectionOption::toFullRowSelect))
              column = first ? FHeader->Columns().GetFirstVisibleColumn(true)
                             : FHeader->Columns().GetLastVisibleColumn(true);
          }
          break;
        }
        case K::vkLeft:
        case K::vkRight: {
          const bool left = (key == K::vkLeft) == (dir > 0);
          if (ctrl) {
            const int64_t w = FHeader->Columns().GetScrollWidth();
            SetOffsetX(OffsetX + (key == K::vkLeft ? 1 : -1) * dir * w);
            moveNode = false;
          } else if (ExtendedFocus() && MiscOptions().Contains(TTwigMiscOption::toGridExtensions) && ColumnsInUse()) {
            const TColumnIndex c = left ? FHeader->Columns().GetPreviousVisibleColumn(column, true)
                                        : FHeader->Columns().GetNextVisibleColumn(column, true);
            if (c >= 0) column = c;
          } else if (target) {
            const bool hasChildren = Has(target, NS::vsHasChildren);
            if (left) {
              if (hasChildren && Has(target, NS::vsExpanded) && shift.Empty()) {
                ToggleExpansion(target);
                moveNode = false;
              } else if (target->Parent != RootNode()) {
                // Tested before target becomes the parent. A previous sibling means the jump to
                // the parent passes over other nodes, so the range in between has to be inverted
                // too; without one, selecting the parent is enough.
                if (multi && target->PrevSibling) invertStep = true;
                target = target->Parent;
              }
            } else {
              if (hasChildren && !Has(target, NS::vsExpanded)) {
                ToggleExpansion(target);
                moveNode = false;
              } else if (PTwigNode child = FirstVisibleChildNode(target)) {
                target = child;
              }
            }
          }
          break;
        }
        case K::vkUp:
        case K::vkDown: {
          const bool down = key == K::vkDown;
          if (ctrl) {
            SetOffsetY(OffsetY + (down ? -1 : 1) * int64_t{DefaultNodeHeight()});
            moveNode = false;
          } else if (!target) {
            target = down ? FirstVisibleNode() : LastVisibleNode();
          } else {
            PTwigNode n = down ? NextVisibleNode(target) : PreviousVisibleNode(target);
            if (n) {
              // Going back towards the anchor gives up the node being left.
              if (multi && IsNodeSelected(n) && n != AnchorNode()) DeselectNode(target);
              // The anchor counts as the way back even when it is not selected itself. Example:
              // anchor A, selection A to C, focus on C; Shift+Up to B drops C, and the next one to
              // A drops B.
              if (multi && n == AnchorNode()) DeselectNode(target);
              target = n;
            } else {
              RepaintNode(target);
            }
          }
          if (ColumnsInUse() && !FHeader->Columns().IsValidColumn(column)) column = HeaderMainColumn();
          break;
        }
        default: break;
      }
      const bool focusWas = FocusNode() != nullptr;
      bool cleared = false;
      if (moveNode) {
        PTwigNode before = FocusNode();
        // Also to the node already focused: the move brings it into view.
        if (target || column != FocusColumn() || target != before) FocusNodeAndColumn(target, column);
        // The focus is read back after the call, so the selection follows where it really ended
        // up. A change of column alone does not count as a move.
        const bool moved = FocusNode() != before || !focusWas;
        // Also clears when the focus could not move but several nodes are selected: Up on the
        // first node with three selected leaves just that node selected.
        if (replace && (moved || SelectedCount() != 1)) {
          DeselectAll();
          cleared = true;
        }
        // Moves with a modifier leave the anchor in place, so repeated Shift moves keep measuring
        // from the same node.
        if (shift.Empty() && FocusNode()) SetAnchorNode(FocusNode());
        if (FocusNode()) {
          if (extend) {
            InvertRange(lastFocused, FocusNode());
          } else if (invertStep) {
            InvertRange(lastFocused, FocusNode());
          }
          // Comes after InvertRange, which may have switched the newly focused node off.
          if (cleared || moved) SetNodeSelected(FocusNode(), true);
        }
      }
      if (needInvalidate) Invalidate();
      // Tab is reported as not handled even when it moved the focus.
      return key != K::vkTab;
    }
    case K::vkEscape:
      ChangeTreeStates({}, {TS::tsDrawSelPending, TS::tsDrawSelecting});
      Invalidate();
      return true;
    case K::vkSpace:
      if (ChecksShown() && FocusNode() && FocusNode()->CheckType != TCheckType::ctNone) {
        PTwigNode node = FocusNode();
        // A repeated Space while the key is held, or a press already begun with the mouse, is
        // swallowed so that a second press cannot start.
        if (TreeStates().Contains(TS::tsKeyCheckPending) || TreeStates().Contains(TS::tsMouseCheckPending) ||
            Has(node, NS::vsDisabled))
          return true;
        TCheckState newState = NextCheckState(node->CheckType, node->CheckState);
        if (FireChecking(node, newState)) {
          ChangeTreeStates({TS::tsKeyCheckPending}, {});
          FCheckNode = node;
          // The new state is only stored for now. The node shows the pressed form of its old state
          // until KeyUp hands the stored one to ClickCheck.
          FPendingCheckState = newState;
          node->CheckState = PressedState[static_cast<int>(node->CheckState)];
          RepaintNode(node);
        }
        return true;
      }
      ChangeTreeStates({TS::tsIncrementalSearchPending}, {});
      return false;
    case K::vkA:
      if (ctrl && !alt) {
        SelectAllNodes(true);
        return true;
      }
      ChangeTreeStates({TS::tsIncrementalSearchPending}, {});
      return false;
    case K::vkMultiply:
      // During a search this key may be part of the text, so it leaves the switch for the code at
      // the end, which sets the pending flag. The other three arithmetic keys do the same.
      if (searching) break;
      if (FocusNode()) ExpandAll(FocusNode());
      return true;
    case K::vkDivide:
      if (searching) break;
      if (FocusNode()) CollapseAll(FocusNode());
      return true;
    case K::vkAdd:
    case K::vkSubtract: {
      if (searching) break;
      const bool add = key == K::vkAdd;
      if (ctrl) {
        if (withShift && !MiscOptions().Contains(TTwigMiscOption::toReverseFullExpandHotKey)) {
          add ? ExpandAll(nullptr) : CollapseAll(nullptr);
        } else {
          add ? AutoFitColumns(TTwigAutoFitType::twaUseColumnOption) : FHeader->RestoreColumns();
        }
      } else if (FocusNode() && Has(FocusNode(), NS::vsExpanded) != add) {
        ToggleExpansion(FocusNode());
      }
      return true;
    }
    case K::vkApps:
      if (PTwigNode node = FocusNode()) {
        // The middle of the row's text.
        const TTwigRect r = NodeDisplayRect(node, FocusColumn(), true);
        int32_t room = ClientWidth();
        if (ColumnsInUse() && FHeader->Columns().IsValidColumn(FocusColumn()))
          room = FHeader->Columns()[FocusColumn()].Width();
        // Text wider than its column is cut to the column, so the menu opens over the cell. With
        // Left 40, a text width of 100 and a column of 60, x becomes 70.
        const int32_t width = std::min(FireGetNodeWidth(node, FocusColumn()), room);
        PopupNodeMenu(node, FocusColumn(), {r.Left + width / 2, (r.Top + r.Bottom) / 2});
      } else {
        PopupNodeMenu(nullptr, NoColumn, {-1, -1});
      }
      return true;
    case K::vkF1: {
      int32_t context = 0;
      if (OnGetHelpContext)
        for (PTwigNode node = FocusNode(); node && node != RootNode() && context == 0; node = node->Parent)
          OnGetHelpContext(this, node, std::max(FocusColumn(), 0), context);
      if (context == 0) context = HelpContext;
      if (context == 0 || !OnHelp) return false;
      OnHelp(this, context);
      return true;
    }
    case K::vkOther:
      // Ctrl or Alt alone marks a shortcut, but both together can be AltGr, which types characters
      // on many keyboard layouts.
      if (!(alt || ctrl) || (alt && ctrl)) ChangeTreeStates({TS::tsIncrementalSearchPending}, {});
      return false;
    default: return false;
  }
  ChangeTreeStates({TS::tsIncrementalSearchPending}, {});
  return false;
}

bool TTwigTree::KeyUp(TTwigKey key, TTwigShiftState /*shift*/) {
  if (key == K::vkTab) EnsureFocusNode();
  if (key == K::vkSpace && TreeStates().Contains(TS::tsKeyCheckPending)) {
    ChangeTreeStates({}, {TS::tsKeyCheckPending});
    if (PTwigNode node = FCheckNode) {
      FCheckNode = nullptr;
      node->CheckState = UnpressedState[static_cast<int>(node->CheckState)];
      // The press takes effect only if the node still has the focus; otherwise it just returns to
      // its unpressed look.
      if (node == FocusNode()) ClickCheck(node, FPendingCheckState);
      RepaintNode(node);
    }
    return true;
  }
  return false;
}

void TTwigTree::KeyChar(const std::string& text) {
  if (!TreeStates().Contains(TS::tsIncrementalSearchPending)) return;
  // The flag is used up here, so one KeyDown admits one KeyChar.
  ChangeTreeStates({}, {TS::tsIncrementalSearchPending});
  HandleIncrementalSearch(text);
}

void TTwigTree::StopIncrementalSearch() {
  StopTreeTimer(kSearchTimer);
  ChangeTreeStates({}, {TS::tsIncrementalSearching});
  FSearchBuffer.clear();
  FLastSearchNode = nullptr;
}

void TTwigTree::HandleIncrementalSearch(const std::string& text) {
  // Stopped first and started again at the end, so the timeout counts from the latest keystroke,
  // even one that finds nothing.
  StopTreeTimer(kSearchTimer);
  if (FIncrementalSearch == TTwigIncrementalSearch::isNone) return;
  if (!text.empty()) {
    ChangeTreeStates({TS::tsIncrementalSearching}, {});
    const bool isBackspace = text == "\b";
    if (!(isBackspace && FSearchBuffer.empty())) {
      PTwigNode start = nullptr;
      switch (IncrementalSearchStart) {
        case TTwigSearchStart::ssAlwaysStartOver: start = nullptr; break;
        case TTwigSearchStart::ssLastHit: start = FLastSearchNode; break;
        case TTwigSearchStart::ssFocusedNode: start = FocusNode(); break;
      }
      // A start node that step() would never return must be dropped. The walk below ends only on
      // coming back to its first node, so it would otherwise circle without end when nothing
      // matches.
      if (start && FIncrementalSearch == TTwigIncrementalSearch::isInitializedOnly && !Has(start, NS::vsInitialized))
        start = nullptr;
      if (start && FIncrementalSearch == TTwigIncrementalSearch::isVisibleOnly &&
          (!IsNodeFullyShown(start) || IsFilteredOut(start)))
        start = nullptr;
      bool forward = IncrementalSearchDirection == TTwigSearchDirection::sdForward;
      if (isBackspace) forward = !forward;
      // Typing the same single character again moves to the next hit, unless the start node
      // matches the doubled text. With "a" in the buffer, a second "a" searches for "aa" if the
      // start node fits it, and for the next "a" otherwise.
      const bool repeat = Utf8Length(FSearchBuffer) == 1 && FSearchBuffer == text && !isBackspace &&
                          !(start && FireIncrementalSearch(start, FSearchBuffer + text) == 0);
      auto step = [&](PTwigNode n) -> PTwigNode {
        switch (FIncrementalSearch) {
          case TTwigIncrementalSearch::isInitializedOnly: return forward ? NextNodeNoInit(n) : PreviousNodeNoInit(n);
          case TTwigIncrementalSearch::isVisibleOnly: return forward ? NextVisibleNode(n) : PreviousVisibleNode(n);
          default: return forward ? NextNode(n) : PreviousNode(n);
        }
      };
      auto first = [&]() -> PTwigNode {
        switch (FIncrementalSearch) {
          case TTwigIncrementalSearch::isInitializedOnly: return forward ? FirstNodeNoInit() : LastNodeNoInit();
          case TTwigIncrementalSearch::isVisibleOnly: return forward ? FirstVisibleNode() : LastVisibleNode();
          default: return forward ? FirstNode() : LastNode();
        }
      };
      std::string searchText;
      if (repeat)
        searchText = FSearchBuffer;
      else if (isBackspace)
        searchText = Utf8Prefix(FSearchBuffer, Utf8Length(FSearchBuffer) - 1);
      else
        searchText = FSearchBuffer + text;
      PTwigNode run = start;
      // A longer text may still fit the current hit, so the search then begins at start itself. In
      // the other cases it begins one step further on, and start is tried last, after the wrap.
      if (FSearchBuffer.empty() || !start || repeat || isBackspace) {
        run = start ? step(start) : nullptr;
        if (!run) run = first();
      }
      PTwigNode const begin = run;
      PTwigNode found = nullptr;
      // One round at most: the walk wraps once and ends where it began.
      while (run) {
        if (FireIncrementalSearch(run, searchText) == 0) {
          found = run;
          break;
        }
        run = step(run);
        if (!run) run = first();
        if (run == begin) break;
      }
      if (found) {
        DeselectAll();
        FSearchBuffer = searchText;
        FLastSearchNode = found;
        SetFocusNode(found);
        SetNodeSelected(found, true);
      } else {
        // The buffer keeps its old text after a miss, so the character that failed is dropped and
        // typing can go on.
        Beep();
      }
    }
  }
  StartTreeTimer(kSearchTimer, IncrementalSearchTimeout);
}

void TTwigTree::FocusGained() {
  EnsureSelection();
  Invalidate();
}

void TTwigTree::FocusLost() {
  CancelHint();
  StopTreeTimer(kSearchTimer);
  StopTreeTimer(kScrollTimer);
  FSearchBuffer.clear();
  FLastSearchNode = nullptr;
  // Besides ending the search, this drops button, scroll and drag states, since the matching
  // button release may go to another window.
  ChangeTreeStates({}, {TS::tsNodeHeightTracking, TS::tsNodeHeightTrackPending, TS::tsIncrementalSearching,
                        TS::tsLeftButtonDown, TS::tsMiddleButtonDown, TS::tsRightButtonDown, TS::tsScrolling,
                        TS::tsScrollPending, TS::tsDragPending});
  Invalidate();
}

}  // namespace twiglatch
