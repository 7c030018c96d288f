// The scroll state: offsets and ranges, the scroll bars' settings, scroll requests and the
// wheel, bringing nodes and columns into view, and the edge zones of auto-scrolling.
#include <algorithm>
#include <cmath>

#include "twiglatch/internal.h"
#include "twiglatch/twigtree.h"

namespace twiglatch {

// Gives the scroll distance from the left end of the content, never negative while OffsetX is in
// its range. Right to left, OffsetX 0 shows the right end: with a range of 1000 and a client of
// 400, OffsetX 0 gives 600 and OffsetX -600 gives 0.
int64_t TTwigTree::EffectiveOffsetX() const {
  // Right to left, content narrower than the client has nothing to scroll.
  if (BiDiMode != TBiDiMode::bdLeftToRight) return std::max<int64_t>(0, FRangeX + OffsetX - ClientWidth());
  return -OffsetX;
}

// The gap to the left of right-to-left content that is narrower than the client: a client of 400
// and a range of 300 give 100. Wider content has no gap.
int32_t TTwigTree::RightToLeftOffset() const {
  // The header spans the client alone (the scroll bars lie beside it), so no bar width enters.
  const int64_t width = ClientWidth();
  return width >= FRangeX ? static_cast<int32_t>(width - FRangeX) : 0;
}

// Moves the content to the given offsets, which are zero or negative, and returns true only if the
// clamped offsets differ from the current ones. Inside an update the offsets still change and
// OnScroll still fires; only the window content, the header and the bars are left alone.
bool TTwigTree::SetScrollOffset(int64_t x, int64_t y) {
  // The inner maximum comes first so that the outer minimum wins when everything fits. With a
  // client of 400, a range of 1000 allows -600 to 0, while a range of 300 gives a lower bound of
  // 100, which the minimum turns into 0.
  x = std::min<int64_t>(0, std::max<int64_t>(x, int64_t{ClientWidth()} - FRangeX));
  y = std::min<int64_t>(0, std::max<int64_t>(y, int64_t{ClientHeight()} - RangeY()));
  int64_t dx = x - OffsetX;
  if (BiDiMode != TBiDiMode::bdLeftToRight) dx = -dx;
  const int64_t dy = y - OffsetY;
  if (dx == 0 && dy == 0) return false;
  // Stored before the bars are updated below, because those updates read the offsets to place the
  // thumb.
  OffsetX = x;
  OffsetY = y;
  CancelHint();
  if (UpdateNesting() == 0) {
    if (!TreeStates().Contains(TS::tsToggling)) ScrollWindowContent(dx, dy);
    if (dx != 0) {
      InvalidateHeaderArea();
      if (!TreeStates().Contains(TS::tsSizing)) UpdateHorizontalScrollBar(false);
    }
    if (dy != 0 && !TreeStates().Contains(TS::tsSizing) && !TreeStates().Contains(TS::tsThumbTracking)) {
      UpdateVerticalScrollBar(false);
      // Without columns the horizontal range is measured from the rows in view, so scrolling
      // vertically can change it.
      if (!ColumnsInUse() && !TreeStates().Contains(TS::tsDrawSelecting)) UpdateHorizontalScrollBar(false);
    }
  }
  if (!TreeStates().Contains(TS::tsWheelScrolling)) HotTrackPointer();
  if (OnScroll) OnScroll(this, dx, dy);
  return true;
}

void TTwigTree::UpdateHorizontalRange() {
  if (ColumnsInUse()) {
    FRangeX = FHeader->Columns().TotalWidth();
    return;
  }
  // The rows under a shown horizontal bar count too: otherwise the bar, once shown, could
  // hide the row that needed it, be hidden, show that row again, and so on for ever.
  const int32_t covered = FHorizontalBarShown ? HorizontalBarHeight() : 0;
  FRangeX = covered > 0 ? RightExtentOver(covered) : MaxRightExtent();
}

void TTwigTree::UpdateRanges() {
  RecomputeHeightRange();
  UpdateHorizontalRange();
}

int32_t TTwigTree::MaxRightExtent() { return RightExtentOver(0); }

// Walks the visible nodes from the top of the client down to its bottom edge plus extraHeight and
// returns the widest right end, margin included. Rows out of view don't count, so the result
// changes with the vertical offset. An empty tree gives just the margin.
int32_t TTwigTree::RightExtentOver(int32_t extraHeight) {
  int64_t nodeTop = 0;
  PTwigNode node = NodeAtY(0, true, &nodeTop);
  if (!node) return FMargin;
  const bool showRoot = PaintOptions().Contains(TTwigPaintOption::toShowRoot);
  // x is the left edge of the current node's content, kept up to date along the walk instead of
  // being computed anew per row. A node at level 2 with the root shown and an indent of 18 starts
  // at 54.
  int64_t x = int64_t{Indent()} * (int64_t{NodeLevel(node)} + (showRoot ? 1 : 0));
  if (HasStateImages()) x += ImageSize(TTwigImageKind::ikState).Width + 2;
  if (HasImages()) x += ImageSize(TTwigImageKind::ikNormal).Width + 2;
  const int64_t checkW = ChecksShown() ? CheckBoxWidth() + 2 : 0;
  const int64_t bottom = int64_t{ClientHeight()} + std::max(0, extraHeight);
  int64_t result = 0, top = nodeTop;
  while (node) {
    // Initialized before its check type, width and height are read, as these may not be set up
    // until then.
    if (!Has(node, NS::vsInitialized)) InitializeNode(node);
    const int64_t check = node->CheckType != TCheckType::ctNone ? checkW : 0;
    result = std::max(result, x + check + FireGetNodeWidth(node, NoColumn) + FireGetNodeExtraWidth(node, NoColumn));
    top += EffectiveNodeHeight(node);
    // Tested after the row has been measured, so a row cut off by the bottom edge still counts.
    if (top > bottom) break;
    PTwigNode next = NextVisibleNode(node, true);
    if (next) x += int64_t{LevelDistance(node, next)} * Indent();
    node = next;
  }
  // The sum is kept in 64 bits and capped here so that the narrowing cannot overflow, with room
  // left for later additions.
  return static_cast<int32_t>(std::min<int64_t>(result + FMargin, INT32_MAX / 2));
}

// Stores the bar's data and returns the position held to what can be scrolled: a Max of 1000 and a
// Page of 400 allow 0 to 600. The callers turn the result back into an offset.
int64_t TTwigTree::SetScrollBarInfo(int32_t bar, const TScrollBarInfo& info) {
  FBarInfo[bar == kVerticalBar ? 1 : 0] = info;
  return std::clamp<int64_t>(info.Position, 0, std::max<int64_t>(0, info.Max - info.Page));
}

namespace {

// The auto styles count the same as their plain counterparts here, and ssNone allows neither bar.
bool AllowsBar(TScrollStyle style, int32_t bar) {
  using enum TScrollStyle;
  if (style == ssBoth || style == ssAutoBoth) return true;
  return bar == kVerticalBar ? style == ssVertical || style == ssAutoVertical
                             : style == ssHorizontal || style == ssAutoHorizontal;
}

}  // namespace

void TTwigTree::SetBarShown(int32_t bar, bool show) {
  bool& shown = bar == kVerticalBar ? FVerticalBarShown : FHorizontalBarShown;
  if (show == shown) return;
  // The flag changes before the calls below, so ShowScrollBars gets the new state of both bars,
  // and a handler that leads back here with the same value returns at once.
  shown = show;
  ShowScrollBars(FHorizontalBarShown, FVerticalBarShown);
  if (OnShowScrollBar) OnShowScrollBar(this, bar, show);
}

void TTwigTree::UpdateVerticalScrollBar(bool /*repaint*/) {
  // The range is brought up to date even during an update or without a window; only the bar itself
  // has to wait.
  RecomputeHeightRange();
  if (TreeStates().Contains(TS::tsUpdating) || !HandleAllocated()) return;
  if (!AllowsBar(FScrollBarOptions.ScrollBars(), kVerticalBar)) {
    SetBarShown(kVerticalBar, false);
    SetScrollBarInfo(kVerticalBar, {});
    // The range may have shrunk under the offset: the clamp puts it back in place.
    SetOffsetY(OffsetY);
    return;
  }
  TScrollBarInfo info;
  const bool needed = ClientHeight() < RangeY();
  if (needed || FScrollBarOptions.AlwaysVisible())
    info = {true, needed, RangeY(), std::max(0, ClientHeight()), -OffsetY};
  SetBarShown(kVerticalBar, info.Shown);
  // The bar's position is the negated offset, so an offset of -700 with 600 left to scroll comes
  // back as -600.
  SetOffsetY(-SetScrollBarInfo(kVerticalBar, info));
}

void TTwigTree::UpdateHorizontalScrollBar(bool /*repaint*/) {
  UpdateHorizontalRange();
  if (TreeStates().Contains(TS::tsUpdating) || !HandleAllocated()) return;
  if (!AllowsBar(FScrollBarOptions.ScrollBars(), kHorizontalBar)) {
    SetBarShown(kHorizontalBar, false);
    SetScrollBarInfo(kHorizontalBar, {});
    SetOffsetX(OffsetX);
    return;
  }
  TScrollBarInfo info;
  const bool needed = ClientWidth() < FRangeX;
  if (needed || FScrollBarOptions.AlwaysVisible())
    info = {true, needed, FRangeX, std::max(0, ClientWidth()), EffectiveOffsetX()};
  const bool wasShown = FHorizontalBarShown;
  SetBarShown(kHorizontalBar, info.Shown);
  // The rows the bar covers or gives back count for the range from now on.
  if (wasShown != info.Shown && !ColumnsInUse()) {
    // Measured again because the bar's own height now adds rows to the walk or takes them away.
    // The new Max must be in place before the position is clamped against it.
    UpdateHorizontalRange();
    if (info.Shown) info.Max = FRangeX;
  }
  const int64_t position = SetScrollBarInfo(kHorizontalBar, info);
  // Right to left this inverts EffectiveOffsetX: with a client of 400 and a range of 1000,
  // position 0 becomes OffsetX -600 and position 600 becomes 0.
  SetOffsetX(BiDiMode != TBiDiMode::bdLeftToRight ? int64_t{ClientWidth()} + position - FRangeX : -position);
}

void TTwigTree::UpdateScrollBars(bool repaint) {
  if (UpdateNesting() > 0 || !HandleAllocated()) return;
  // Vertical first: without columns the horizontal range depends on which rows the vertical offset
  // brings into view.
  UpdateVerticalScrollBar(repaint);
  UpdateHorizontalScrollBar(repaint);
}

// Expands the collapsed parents, then scrolls just far enough, or to the middle with center.
// Returns true if something scrolled or the node was already fully in view, and false without a
// window or for a null node, the root or a node with an empty rectangle.
bool TTwigTree::ScrollNodeIntoView(PTwigNode node, bool center, bool horizontally) {
  if (!HandleAllocated() || !node || node == RootNode()) return false;
  for (PTwigNode run = node->Parent; run && run != RootNode(); run = run->Parent)
    if (!Has(run, NS::vsExpanded)) ToggleExpansion(run);
  const TColumnIndex column = ColumnsInUse() && FHeader->Columns().IsValidColumn(FocusColumn()) ? FocusColumn()
                                                                                                 : NoColumn;
  TTwigRect r =
      NodeDisplayRect(node, column, !MiscOptions().Contains(TTwigMiscOption::toGridExtensions));
  if (r.Bottom == r.Top) return false;
  // The rectangle counts from above the header, whereas the offsets and ClientHeight concern the
  // area below it.
  r.Top -= HeaderHeight();
  r.Bottom -= HeaderHeight();
  const int64_t h = ClientHeight();
  bool scrolled = false;
  if (r.Top < 0) {
    // A top at -30 with OffsetY -100 gives -70, which puts the node's top edge at 0.
    scrolled = SetScrollOffset(OffsetX, center ? OffsetY + h / 2 - r.Top : OffsetY - r.Top);
  } else if (center || r.Bottom > h) {
    // Noted before scrolling, since the scroll itself may bring the bar in.
    const bool barThere = FHorizontalBarShown || (AllowsBar(FScrollBarOptions.ScrollBars(), kHorizontalBar) &&
                                                   (FScrollBarOptions.AlwaysVisible() || FRangeX > ClientWidth()));
    scrolled = SetScrollOffset(OffsetX, center ? OffsetY + h / 2 - r.Bottom : OffsetY + h - r.Bottom);
    // The rows now in view are wider than the client: the horizontal bar is about to come
    // and would cover the node.
    if (!ColumnsInUse() && !barThere && FRangeX > ClientWidth() &&
        AllowsBar(FScrollBarOptions.ScrollBars(), kHorizontalBar))
      scrolled = SetScrollOffset(OffsetX, OffsetY - HorizontalBarHeight()) || scrolled;
  }
  // The call stands on the left of the "or" so that it runs even if the node has already scrolled.
  if (horizontally) scrolled = ScrollColumnIntoView(FocusColumn(), center) || scrolled;
  return scrolled || (r.Top >= 0 && r.Bottom <= h);
}

// Returns true for a valid column even if nothing had to move. The work is done on n, the
// effective offset from the left, which is converted back to OffsetX at the end.
bool TTwigTree::ScrollColumnIntoView(TColumnIndex column, bool center) {
  if (!ColumnsInUse() || !FHeader->Columns().IsValidColumn(column)) return false;
  TTwigTreeColumns& columns = FHeader->Columns();
  int32_t l, r;
  columns[column].GetAbsoluteBounds(l, r);
  const int64_t fixed = columns.GetVisibleFixedWidth();
  const int64_t width = r - l;
  int64_t n = EffectiveOffsetX();
  const int64_t old = n;
  const int64_t left = l - n, right = left + width;  // header coordinates
  if (center) {
    // Puts the column's middle halfway between the fixed columns and the right edge. With 100
    // fixed, a client of 500 and a column 80 wide at 600, n grows by 340; the column then starts
    // at 260 and its middle lies at 300.
    n += left - fixed / 2 - ClientWidth() / 2 + width / 2;
  } else {
    if (columns[column].Fixed()) return true;
    // The right edge is tested first, so a column too wide for the free space is aligned to the
    // right edge.
    if (right > ClientWidth())
      n = right + n - ClientWidth();
    else if (left < fixed)
      n = n + left - fixed;
  }
  if (n == old) return true;
  if (BiDiMode == TBiDiMode::bdLeftToRight)
    SetOffsetX(-n);
  else
    SetOffsetX(n + ClientWidth() - FRangeX);
  return true;
}

PTwigNode TTwigTree::TopNode() { return NodeAtY(0, true); }

// Expands the collapsed parents so that the node has a rectangle, then shifts the offset by the
// node's distance from the header's lower edge. Near the end of the tree the scroll limit can keep
// the node from reaching the top.
void TTwigTree::SetTopNode(PTwigNode node) {
  if (!node || node == RootNode()) return;
  for (PTwigNode run = node->Parent; run && run != RootNode(); run = run->Parent)
    if (!Has(run, NS::vsExpanded)) ToggleExpansion(run);
  const TTwigRect r = NodeDisplayRect(node, NoColumn, true);
  if (r.Bottom == r.Top) return;
  SetOffsetY(OffsetY - (r.Top - HeaderHeight()));
}

PTwigNode TTwigTree::BottomNode() { return NodeAtY(std::max(0, ClientHeight() - 1), true); }

// Unlike SetTopNode this expands no parents; a node with an empty rectangle leaves the offset
// unchanged.
void TTwigTree::ScrollNodeToBottom(PTwigNode node) {
  if (!node || node == RootNode()) return;
  const TTwigRect r = NodeDisplayRect(node, NoColumn, false);
  if (r.Bottom == r.Top) return;
  SetOffsetY(OffsetY + ClientHeight() - (r.Bottom - HeaderHeight()));
}

// Offsets run from 0 downwards, so scrolling up adds and scrolling down subtracts.
void TTwigTree::HandleScroll(bool vertical, TScrollCode code, int64_t trackPosition) {
  if (vertical) {
    const int64_t inc = FScrollBarOptions.VerticalIncrement(), page = ClientHeight();
    switch (code) {
      case TScrollCode::scLineUp: SetOffsetY(OffsetY + inc); break;
      case TScrollCode::scLineDown: SetOffsetY(OffsetY - inc); break;
      case TScrollCode::scPageUp: SetOffsetY(OffsetY + page); break;
      case TScrollCode::scPageDown: SetOffsetY(OffsetY - page); break;
      case TScrollCode::scPosition:
      case TScrollCode::scTrack:
        // Set before the offset changes, because SetScrollOffset leaves the vertical bar alone in
        // this state; scEndScroll clears it and updates the bars.
        ChangeTreeStates({TS::tsThumbTracking}, {});
        SetOffsetY(-trackPosition);
        break;
      case TScrollCode::scTop: SetOffsetY(0); break;
      // Deliberately further than the content can go; the clamp on the offset stops it at the last
      // page.
      case TScrollCode::scBottom: SetOffsetY(-static_cast<int64_t>(RootNode()->TotalHeight)); break;
      case TScrollCode::scEndScroll:
        ChangeTreeStates({}, {TS::tsThumbTracking});
        UpdateScrollBars(true);
        Invalidate();
        break;
    }
    return;
  }
  // Right to left a larger OffsetX means further from the left end, so the steps change sign.
  const int64_t dir = BiDiMode != TBiDiMode::bdLeftToRight ? -1 : 1;
  const int64_t inc = FScrollBarOptions.HorizontalIncrement();
  // The fixed columns cover part of the client, so a page is only the part that scrolls.
  const int64_t page = ClientWidth() - (ColumnsInUse() ? FHeader->Columns().GetVisibleFixedWidth() : 0);
  switch (code) {
    case TScrollCode::scLineUp: SetOffsetX(OffsetX + dir * inc); break;
    case TScrollCode::scLineDown: SetOffsetX(OffsetX - dir * inc); break;
    case TScrollCode::scPageUp: SetOffsetX(OffsetX + dir * page); break;
    case TScrollCode::scPageDown: SetOffsetX(OffsetX - dir * page); break;
    case TScrollCode::scPosition:
    case TScrollCode::scTrack:
      ChangeTreeStates({TS::tsThumbTracking}, {});
      SetOffsetX(dir < 0 ? ClientWidth() + trackPosition - FRangeX : -trackPosition);
      break;
    case TScrollCode::scTop: SetOffsetX(0); break;
    case TScrollCode::scBottom: SetOffsetX(-FRangeX); break;
    case TScrollCode::scEndScroll:
      ChangeTreeStates({}, {TS::tsThumbTracking});
      UpdateHorizontalScrollBar(false);
      break;
  }
}

// Scrolls sideways when all rows fit or Shift is held, otherwise vertically. The state set here
// keeps SetScrollOffset from hot-tracking at each step, and it is cleared on an exception too so
// that it cannot stick.
void TTwigTree::HandleMouseWheel(int32_t wheelDelta, bool shift, bool ctrl, int32_t wheelLines) {
  ChangeTreeStates({TS::tsWheelScrolling}, {});
  try {
    // One wheel notch is 120; finer wheels send less, so 60 with 3 lines of 18 pixels scrolls 27
    // pixels. A positive delta raises the offset, towards the top.
    const double f = wheelDelta / 120.0;
    if (ClientHeight() >= RangeY() || shift) {
      const int64_t fixed = ColumnsInUse() ? FHeader->Columns().GetVisibleFixedWidth() : 0;
      const int64_t amount = ctrl ? static_cast<int64_t>(f * static_cast<double>(ClientWidth() - fixed))
                                  : static_cast<int64_t>(f * wheelLines * FHeader->Columns().GetScrollWidth());
      const int64_t dir = BiDiMode != TBiDiMode::bdLeftToRight ? -1 : 1;
      SetOffsetX(dir * amount + OffsetX);
    } else {
      // A line count of -1 is the platform's setting for a page per notch.
      const int64_t amount = ctrl || wheelLines == -1
                                 ? static_cast<int64_t>(f * ClientHeight())
                                 : static_cast<int64_t>(f * wheelLines * static_cast<double>(DefaultNodeHeight()));
      SetOffsetY(OffsetY + amount);
    }
    // The content moved under the pointer: the next hint request is a new one.
    if (ShowHint) ClearLastHintRect();
  } catch (...) {
    ChangeTreeStates({}, {TS::tsWheelScrolling});
    throw;
  }
  ChangeTreeStates({}, {TS::tsWheelScrolling});
}

// Names the edges whose zone, one default row deep, the point lies in, but only where there is
// content left to scroll that way. Expects y counted from below the header.
TScrollDirections TTwigTree::EdgeDirections(int32_t x, int32_t y) const {
  TScrollDirections result;
  const int32_t zone = static_cast<int32_t>(DefaultNodeHeight());
  if (x < zone && EffectiveOffsetX() != 0) result.Include(TScrollDirection::sdLeft);
  if (ClientWidth() + EffectiveOffsetX() < FRangeX && x > ClientWidth() - zone)
    result.Include(TScrollDirection::sdRight);
  if (int64_t{ClientHeight()} - OffsetY < RangeY() && y > ClientHeight() - zone)
    result.Include(TScrollDirection::sdDown);
  // Above the rows too: a rubber band pulled out over the top keeps scrolling up.
  if (y < zone && OffsetY != 0 && (y > 0 || TreeStates().Contains(TS::tsDrawSelecting)))
    result.Include(TScrollDirection::sdUp);
  return result;
}

TScrollDirections TTwigTree::ComputeScrollDirections(int32_t x, int32_t y, uint64_t now) {
  TScrollDirections result = EdgeDirections(x, y);
  if (!result.Empty()) {
    // A start of 0 means not set yet. Until AutoScrollDelay has passed since the start, the result
    // stays empty.
    if (AutoScrollStart == 0) AutoScrollStart = now;
    if (now - AutoScrollStart < AutoScrollDelay) result = {};
  }
  return result;
}

bool TTwigTree::CanAutoScroll() const {
  const TTwigTreeStates s = TreeStates();
  return AutoOptions().Contains(TTwigAutoOption::toAutoScroll) && !FHeader->InputActive() &&
         (s.Contains(TS::tsDrawSelPending) || s.Contains(TS::tsDrawSelecting) || s.Contains(TS::tsDragging));
}

void TTwigTree::StartAutoScroll(int32_t x, int32_t y) {
  // Kept with the header included, as CalculateSelectionRect gets it later; the edge tests
  // subtract the header first.
  FAutoScrollPoint = {x, y};
  const int32_t cy = y - HeaderHeight();
  ScrollDirections = ComputeScrollDirections(x, cy, TickCount());
  // The pointer may stay where it is: the timer waits the delay even when this move came
  // before the delay was over, and looks again when it fires.
  const bool wanted = !ScrollDirections.Empty() || !EdgeDirections(x, cy).Empty();
  const TTwigTreeStates s = TreeStates();
  const bool running = s.Contains(TS::tsScrolling) || s.Contains(TS::tsScrollPending);
  // Further moves while the timer runs only refresh the point and directions, so they don't
  // restart the delay.
  if (wanted && !running) {
    ChangeTreeStates({TS::tsScrollPending}, {});
    StartTreeTimer(kScrollTimer, AutoScrollDelay);
  } else if (!wanted && running) {
    StopAutoScroll();
  }
}

void TTwigTree::StopAutoScroll() {
  StopTreeTimer(kScrollTimer);
  ScrollDirections = {};
  ChangeTreeStates({}, {TS::tsScrolling, TS::tsScrollPending});
}

void TTwigTree::AutoScrollTimer() {
  // The first firing ends the delay: the same timer is restarted at the shorter-lived scrolling
  // interval and the state moves from pending to scrolling.
  if (TreeStates().Contains(TS::tsScrollPending)) {
    CancelHint();
    StartTreeTimer(kScrollTimer, AutoScrollInterval());
    ChangeTreeStates({TS::tsScrolling}, {TS::tsScrollPending});
  }
  TimerScroll();
}

void TTwigTree::TimerScroll() {
  const int32_t header = HeaderHeight();
  const int32_t x = FAutoScrollPoint.X, y = FAutoScrollPoint.Y - header;
  const bool drawing = TreeStates().Contains(TS::tsDrawSelecting);
  // Worked out anew at each tick, since the last step may have reached an end of the content.
  ScrollDirections = ComputeScrollDirections(x, y, TickCount());
  const bool inside = x >= 0 && x < ClientWidth() && y >= 0 && y < ClientHeight();
  // Outside the client only a rubber band goes on scrolling. The return skips the stop below, so
  // the timer stays on.
  if (!inside && !drawing) return;
  int64_t dx = 0, dy = 0;
  // Capped at the client height so that a basic step doesn't jump past rows unseen.
  const int64_t vertical = std::min<int64_t>(FScrollBarOptions.VerticalIncrement(), ClientHeight());
  const int64_t horizontal = FScrollBarOptions.HorizontalIncrement();
  // Outside the window the speed grows with the distance.
  if (ScrollDirections.Contains(TScrollDirection::sdUp)) {
    if (OffsetY == 0)
      ScrollDirections.Exclude(TScrollDirection::sdUp);
    else
      dy = vertical * (y < 0 ? -y : 1);
  }
  if (ScrollDirections.Contains(TScrollDirection::sdDown)) {
    if (int64_t{ClientHeight()} - OffsetY >= RangeY())
      ScrollDirections.Exclude(TScrollDirection::sdDown);
    else
      dy = -vertical * (y >= ClientHeight() ? y - ClientHeight() + 1 : 1);
  }
  if (ScrollDirections.Contains(TScrollDirection::sdLeft)) {
    if (EffectiveOffsetX() == 0)
      ScrollDirections.Exclude(TScrollDirection::sdLeft);
    else
      dx = horizontal * (x < 0 ? -x : 1);
  }
  if (ScrollDirections.Contains(TScrollDirection::sdRight)) {
    if (ClientWidth() + EffectiveOffsetX() >= FRangeX)
      ScrollDirections.Exclude(TScrollDirection::sdRight);
    else
      dx = -horizontal * (x >= ClientWidth() ? x - ClientWidth() + 1 : 1);
  }
  // The steps were worked out as movement of the content, while OffsetX runs the other way right
  // to left.
  if (BiDiMode != TBiDiMode::bdLeftToRight) dx = -dx;
  // The selection is recalculated after the scroll, as other rows now lie under the same point,
  // and even when nothing moved.
  if (drawing) {
    SetScrollOffset(OffsetX + dx, OffsetY + dy);
    if (CalculateSelectionRect(FAutoScrollPoint.X, FAutoScrollPoint.Y)) HandleDrawSelection();
    Invalidate();
  } else if (dx != 0 || dy != 0) {
    SetScrollOffset(OffsetX + dx, OffsetY + dy);
    Invalidate();
  }
  // The directions dropped above at an end of the content may leave none, and then the timer has
  // nothing more to do.
  if (ScrollDirections.Empty()) StopAutoScroll();
}

void TTwigTree::TimerFired(int id) {
  switch (id) {
    case kScrollTimer: AutoScrollTimer(); break;
    case kSearchTimer: StopIncrementalSearch(); break;
    case kExpandTimer:
      DragExpand();
      Invalidate();
      break;
    default: TBaseTwigTree::TimerFired(id);
  }
}

}  // namespace twiglatch
