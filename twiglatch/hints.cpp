// Hints and tooltips: the control's hint, a hint per node, and the tooltip of a cell whose
// text is cut, each valid for the area it was asked for.
#include <algorithm>

#include "twiglatch/internal.h"
#include "twiglatch/twigtree.h"

namespace twiglatch {

namespace {
// Left and top edges belong to the rectangle, right and bottom edges do not, so an empty rectangle
// such as {} contains no point.
bool Inside(const TTwigRect& r, int32_t x, int32_t y) {
  return x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom;
}
}  // namespace

// The handler starts from the control's Hint and changes the text in place; with no handler the
// Hint itself is the answer.
std::string TTwigTree::FireGetNodeHint(PTwigNode node, TColumnIndex column) {
  std::string text = Hint;
  if (OnGetHint) OnGetHint(this, node, column, text);
  return text;
}

std::string TTwigTree::FireGetNodeTooltip(PTwigNode node, TColumnIndex column) {
  std::string text = Hint;
  if (OnGetHint) OnGetHint(this, node, column, text);
  return text;
}

// Fills request step by step and remembers its CursorRect in FLastHintRect. With hrUnchanged the
// request is left as it came in; with hrNone it may be partly filled, so its fields count only
// after hrShow.
TTwigHintResult TTwigTree::HintShow(int32_t x, int32_t y, TTwigHintRequest& request) {
  // While the mouse stays in the area of the last answer nothing is asked again, so handlers do
  // not run on each move. An empty FLastHintRect never matches.
  if (Inside(FLastHintRect, x, y)) return TTwigHintResult::hrUnchanged;
  request = TTwigHintRequest{};
  const TTwigTreeStates states = TreeStates();
  // A held button captures the mouse (a press, a row's height being dragged): no hint then.
  const bool captured = states.Contains(TS::tsLeftButtonDown) || states.Contains(TS::tsMiddleButtonDown) ||
                        states.Contains(TS::tsRightButtonDown) || states.Contains(TS::tsNodeHeightTracking) ||
                        states.Contains(TS::tsNodeHeightTrackPending);
  const bool allowed = !captured && (ControlFocused() || ApplicationActive()) && ShowHint &&
                       !states.Contains(TS::tsDragging) &&
                       !states.Contains(TS::tsDrawSelecting) && !states.Contains(TS::tsScrolling) &&
                       !states.Contains(TS::tsPainting) && !FHeader->InputActive();
  // Refusals from here on go through this: forgetting the area makes the next mouse position be
  // judged afresh, and tsHint must not outlive the hint.
  auto none = [&] {
    FLastHintRect = {};
    ChangeTreeStates({}, {TS::tsHint});
    return TTwigHintResult::hrNone;
  };
  if (!allowed) return none();
  const int32_t header = HeaderHeight();
  std::string defaultHint;
  // Header hints: the column's own hint over its caption.
  if (ColumnsInUse() && FHeader->Options().Contains(TTwigHeaderOption::hoShowHint) && header > 0 && y >= 0 &&
      y < header) {
    int32_t left, right;
    const TColumnIndex column = FHeader->Columns().GetColumnAndBounds(x, left, right, true);
    if (column < 0 || FHeader->Columns()[column].Hint.empty()) return none();
    request.Text = FHeader->Columns()[column].Hint;
    request.Column = column;
    // The area is the whole caption, so moving within one column keeps its hint, while crossing
    // into the next column asks again.
    request.CursorRect = {left, 0, right, header};
    request.Position = {x, header};
  } else if (HintMode == TTwigHintMode::hmDefault) {
    if (Hint.empty()) return none();
    request.Text = Hint;
    request.CursorRect = {0, 0, ClientWidth(), header + ClientHeight()};
    request.Position = {x, y};
  } else {
    const THitInfo hit = GetHitTestInfoAt(x, y, true);
    if (!hit.Node || hit.Column < NoColumn) {
      if (HintMode != TTwigHintMode::hmHintAndDefault || Hint.empty()) return none();
      request.Text = Hint;
      // Outside the nodes the answer holds for a single pixel, because a node may begin right
      // beside it; the next move asks again.
      request.CursorRect = {x, y, x + 1, y + 1};
      request.Position = {x, y};
    } else {
      request.Node = hit.Node;
      request.Column = hit.Column;
      request.Kind = FireGetHintKind(hit.Node, hit.Column);
      if (request.Kind == TTwigHintKind::vhkOwnerDraw) {
        // An owner-drawn hint has its size from the application instead of from a text; a size
        // without width or height means no hint.
        request.HintRect = FireGetHintSize(hit.Node, hit.Column);
        if (request.HintRect.Width() <= 0 || request.HintRect.Height() <= 0) return none();
      }
      const bool multiline = Has(hit.Node, NS::vsMultiline);
      // The cell's horizontal bounds, over following empty cells when columns span.
      int32_t cellLeft = 0, cellRight = ClientWidth();
      if (hit.Column >= 0) {
        FHeader->Columns().GetColumnBounds(hit.Column, cellLeft, cellRight);
        if (AutoOptions().Contains(TTwigAutoOption::toAutoSpanColumns))
          for (TColumnIndex next = FHeader->Columns().GetNextVisibleColumn(hit.Column);
               next >= 0 && FireGetCellIsEmpty(hit.Node, next); next = FHeader->Columns().GetNextVisibleColumn(next))
            cellRight += FHeader->Columns()[next].Width();
      }
      if (HintMode == TTwigHintMode::hmTooltip && multiline) {
        // A multi-line node's text may be cut at its end: offered over its label.
        if (!hit.Positions.Contains(THitPosition::hiOnItemLabel)) return none();
        const TTwigRect r = NodeDisplayRect(hit.Node, hit.Column, true);
        request.Text = FireGetNodeTooltip(hit.Node, hit.Column);
        request.CursorRect = r;
        request.Position = {r.Left, r.Top};
      } else if (HintMode == TTwigHintMode::hmTooltip) {
        // The text sits where a cell-paint handler's margins put it.
        TTwigRect r = NodeDisplayRect(hit.Node, hit.Column, true, true);
        const TTwigPoint topLeft = GetCellContentMargin(hit.Node, hit.Column, TCellMarginSides::cmsTopLeft);
        const TTwigPoint bottomRight = GetCellContentMargin(hit.Node, hit.Column, TCellMarginSides::cmsBottomRight);
        // Left and right move by the same margin, so the text keeps its width and only its place
        // changes.
        r.Left += topLeft.X;
        r.Right += topLeft.X;
        r.Top += topLeft.Y;
        // The mouse must be over the text itself and within its cell, since the text's rectangle
        // can reach past the cell's bounds.
        if (!Inside(r, x, y) || x < cellLeft || x >= cellRight) return none();
        // The cell's last pixel column does not count as room: for a cell from 100 to 200 in a
        // client area 300 wide the limit is 199, so text ending at 200 is cut and text ending at
        // 199 is not.
        const bool cut = r.Right + bottomRight.X > std::min(cellRight - 1, ClientWidth()) ||
                         r.Left < std::max(cellLeft, 0) || r.Bottom + bottomRight.Y > header + ClientHeight() ||
                         r.Top < header;
        if (!cut) return none();
        request.Text = FireGetNodeTooltip(hit.Node, hit.Column);
        request.CursorRect = r;
        request.Position = {r.Left, r.Top};
      } else {
        TTwigRect row = NodeDisplayRect(hit.Node, hit.Column, false);
        // The hint belongs to the whole cell, not just its text, so the row's rectangle is
        // narrowed or widened to the cell's bounds.
        row.Left = cellLeft;
        row.Right = cellRight;
        request.Text = FireGetNodeHint(hit.Node, hit.Column);
        request.CursorRect = row;
        request.Position = {x, row.Bottom + 2};
      }
    }
  }
  // An empty text shows nothing, whether no Hint was set or the handler emptied it; an owner-drawn
  // hint needs no text.
  if (request.Text.empty() && request.Kind != TTwigHintKind::vhkOwnerDraw) return none();
  // A multi-line node's hint keeps to its text's width.
  if (request.Node && Has(request.Node, NS::vsMultiline) &&
      request.LineBreakStyle == TTwigTooltipLineBreakStyle::hlbDefault) {
    request.LineBreakStyle = TTwigTooltipLineBreakStyle::hlbForceMultiLine;
    request.MaxWidth = NodeDisplayRect(request.Node, request.Column, true).Width();
  }
  // Remembered only when a hint is really shown, which is what lets the test at the top answer
  // hrUnchanged.
  FLastHintRect = request.CursorRect;
  ChangeTreeStates({TS::tsHint}, {});
  return TTwigHintResult::hrShow;
}

// Moves the hint without resizing it. Negative sizes count as zero, and each axis is handled on
// its own.
TTwigRect KeepHintInWorkArea(const TTwigRect& hint, const TTwigRect& workArea) {
  auto shift = [](int32_t start, int32_t size, int32_t areaStart, int32_t areaEnd) {
    // 64 bits: a far-off start and a large size must not wrap.
    const int64_t end = int64_t{start} + size;
    int64_t moved = start;
    // The far edge is corrected first and the near edge last, so a hint larger than the area keeps
    // its start in view. In an area from 0 to 1000, start 900 with size 200 moves to 800; size
    // 1500 would move to -500 and is put back to 0.
    if (end > areaEnd) moved -= end - areaEnd;
    if (moved < areaStart) moved = areaStart;
    return static_cast<int32_t>(moved);
  };
  const int32_t width = std::max(0, hint.Width()), height = std::max(0, hint.Height());
  const int32_t left = shift(hint.Left, width, workArea.Left, workArea.Right);
  const int32_t top = shift(hint.Top, height, workArea.Top, workArea.Bottom);
  return {left, top, left + width, top + height};
}

}  // namespace twiglatch
