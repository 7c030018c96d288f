// Mouse input on the header: column widths tracked at their splitters, the header's height
// tracked at its bottom edge, columns dragged to a new place, and clicks that sort.
#include <algorithm>
#include <cstdlib>

#include "twiglatch/columns.h"

namespace twiglatch {

using CO = TTwigColumnOption;
using HO = TTwigHeaderOption;

// Turns mouse presses, moves and releases on the header into width tracking, height tracking,
// column dragging and clicks. MouseDown arms a pending mode or marks a pressed column, MouseMove
// makes the pending mode a running one and applies it, and MouseUp or CancelInput ends it and
// clears the flags. The modes share TrackIndex, DownIndex, DragIndex, DropTarget and the track
// point. The splitter queries write TrackIndex and the track point while they search, so a query
// made for another purpose has to save and restore them. The font setters stand apart from this.
bool TTwigHeader::InHeader(int32_t x, int32_t y) const {
  return FOptions.Contains(HO::hoVisible) && x >= 0 && x < FOwner.ClientWidth() && y >= 0 && y < FHeight;
}

// The band covers both sides of the bottom edge: with a height of 20 it takes y from 18 to 22. At
// 20 to 22 InHeader is already false, so callers must not take a hit here for a point in the
// header.
bool TTwigHeader::InHeaderSplitterArea(int32_t x, int32_t y) const {
  return FOptions.Contains(HO::hoVisible) && x >= 0 && x < FOwner.ClientWidth() && y >= FHeight - 2 &&
         y <= FHeight + 2;
}

// Besides the result this leaves TrackIndex set to the column found, or NoColumn, and on a hit the
// track point set to the edge that stays put. MouseDown relies on both when it arms a width track.
TColumnIndex TTwigHeader::DetermineSplitterIndex(int32_t x, int32_t y) {
  TTwigTreeColumns& columns = *FColumns;
  columns.TrackIndex = NoColumn;
  const int32_t fixedWidth = columns.GetVisibleFixedWidth();
  const std::vector<int32_t>& order = columns.PositionToIndex();
  auto takes = [&](TColumnIndex index, int32_t edge, int32_t before, int32_t past) {
    const TTwigTreeColumn& column = columns[index];
    // Edges of scrolled columns count only right of the fixed area.
    if (!column.Fixed() && edge < fixedWidth) return false;
    // The owner is asked last, so its answer is wanted only for a resizable column whose zone
    // holds the pointer. The zone is half open: left to right, an edge at 100 takes x from 97 to
    // 104.
    return x >= edge - before && x < edge + past && column.Options().Contains(CO::coResizable) &&
           FOwner.HeaderCanSplitterResizeColumn({x, y}, index);
  };
  if (FOwner.UseRightToLeftAlignment()) {
    // Right to left a column is sized at its left edge, so the zone and the walk are mirrored:
    // the columns are met from the left, the first one laid out at the right-to-left offset.
    const int32_t shift = FOwner.RightToLeftOffset();
    for (int32_t index : order) {
      const TTwigTreeColumn& column = columns[index];
      if (!column.Visible()) continue;
      const int32_t edge = column.Left() + shift;
      // The reach is swapped against left to right: an edge at 100 takes x from 95 to 102.
      if (takes(index, edge, 5, 3)) {
        columns.TrackIndex = index;
        // The right edge stays while the left one is moved, so the later width is this point minus
        // the pointer's x.
        FTrackPointX = edge + column.Width();
        FTrackPointY = y;
        return index;
      }
    }
    return NoColumn;
  }
  // The walk goes from the last position to the first, so where several edges fall together the
  // later column wins. A column of zero width can thus be pulled open again instead of its
  // predecessor being sized.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const TTwigTreeColumn& column = columns[*it];
    if (!column.Visible()) continue;
    if (takes(*it, column.Left() + column.Width(), 3, 5)) {
      columns.TrackIndex = *it;
      FTrackPointX = column.Left();
      FTrackPointY = y;
      return *it;
    }
  }
  return NoColumn;
}

// With hoColumnResize off this returns before the search and leaves TrackIndex as it was;
// otherwise TrackIndex agrees with the result on return.
TColumnIndex TTwigHeader::ColumnSplitterAt(int32_t x, int32_t y) {
  if (!FOptions.Contains(HO::hoColumnResize)) return NoColumn;
  const TColumnIndex column = DetermineSplitterIndex(x, y);
  if (column < 0 || !IsFixedColumn(column)) return column;
  // Past the end of the content the zone of a fixed column's edge lies over the scrolling
  // columns' side: there it tracks nothing.
  // (Right to left the content starts at the right-to-left offset.)
  const TColumnIndex next = FColumns->GetNextVisibleColumn(column);
  const int64_t start = FOwner.UseRightToLeftAlignment() ? FOwner.RightToLeftOffset() : 0;
  if (next >= 0 && !IsFixedColumn(next) && x - start >= FOwner.HorizontalRange()) {
    // DetermineSplitterIndex has already stored the column, so a refusal has to take it back.
    FColumns->TrackIndex = NoColumn;
    return NoColumn;
  }
  return column;
}

// The handler behind DoCanSplitterResizeHeader is consulted only for a point in the band and with
// hoHeightResize on; the answer starts as yes.
bool TTwigHeader::HeightSplitterAt(int32_t x, int32_t y) {
  if (!InHeaderSplitterArea(x, y) || !FOptions.Contains(HO::hoHeightResize)) return false;
  bool allowed = true;
  DoCanSplitterResizeHeader({x, y}, allowed);
  return allowed;
}

// With group text the upper half of the header belongs to the groups: a height of 41 gives them y
// below 20, the rest stays with the columns.
bool TTwigHeader::InGroupRow(int32_t y) const { return FColumns->HasGroupText() && y < FHeight / 2; }

// Marks the pressed column for the click that MouseUp may deliver. A press in the group row, or on
// a column that is not clickable or not enabled, leaves DownIndex unchanged.
void TTwigHeader::DetermineDownIndex(int32_t x, int32_t y) {
  TTwigTreeColumns& columns = *FColumns;
  columns.CheckBoxHit = false;
  if (InGroupRow(y)) return;
  int32_t left, right;
  const TColumnIndex column = columns.GetColumnAndBounds(x, left, right, true);
  if (column != columns.DownIndex && column >= 0 && columns[column].Options().Contains(CO::coAllowClick) &&
      columns[column].Options().Contains(CO::coEnabled)) {
    // The old column is invalidated before DownIndex moves on, the new one after, so both are
    // repainted in their new state.
    FOwner.InvalidateHeader(columns.DownIndex);
    columns.DownIndex = column;
    FOwner.InvalidateHeader(column);
  }
  if (column >= 0) {
    const TTwigTreeColumn& c = columns[column];
    const TTwigRect& r = c.ImageRect;
    // The right and bottom sides of the image are outside it. This test does not depend on the
    // column having become DownIndex.
    columns.CheckBoxHit = c.CheckBox && c.HasImage && x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom;
  }
}

// Returns whether the header takes the press. The result can be true just below the header, where
// the height splitter's band still reaches.
bool TTwigHeader::MouseDown(int32_t x, int32_t y, int button, bool doubleClick, TTwigShiftState shift) {
  if (!FOptions.Contains(HO::hoVisible)) return false;
  TTwigTreeColumns& columns = *FColumns;
  const bool inHeader = InHeader(x, y);
  if (doubleClick) {
    if (InHeaderSplitterArea(x, y) && FOptions.Contains(HO::hoHeightDblClickResize) && FDefaultHeight > 0) {
      // The press before the double click armed a height track; the pointer slipping a pixel
      // before the release would then undo the reset.
      FHeightTrackPending = FHeightTracking = false;
      TTwigPoint p{x, y};
      if (DoHeightDblClickResize(p, shift)) SetHeight(FDefaultHeight);
      return true;
    }
    if (button == 1 && inHeader && FOptions.Contains(HO::hoDblClickResize) && ColumnSplitterAt(x, y) >= 0) {
      // ColumnSplitterAt has just stored the column in TrackIndex. It is copied and cleared at
      // once, because no tracking follows a double click.
      const TColumnIndex tracked = columns.TrackIndex;
      columns.TrackIndex = NoColumn;
      if (DoColumnWidthDblClickResize(tracked, {x, y}, shift)) {
        // AutoFitColumnRange is given positions, not column indexes, and the same position twice
        // means this one column.
        const int32_t position = columns[tracked].Position();
        FOwner.AutoFitColumnRange(position, position);
      }
      return true;
    }
    if (inHeader && button != 1) {
      HandleClick(x, y, button, true, true, shift);
      return true;
    }
    // A double click with button 1 away from the splitters is taken without a click of its own, so
    // it does not sort here.
    return inHeader;
  }
  if (button != 1) {
    if (inHeader) FOwner.HeaderMouseDown(button, shift, x, y);
    return inHeader;
  }
  // The height splitter is asked before the column splitters, so where the zones overlap in the
  // header's bottom corner rows the height wins.
  if (HeightSplitterAt(x, y)) {
    FHeightTrackPending = true;
    FTrackPointX = x;
    FTrackPointY = y;
    DoBeforeHeightTracking(shift);
  } else if (inHeader && ColumnSplitterAt(x, y) >= 0) {
    FWidthTrackPending = true;
    DoBeforeColumnWidthTracking(columns.TrackIndex, shift);
  } else {
    if (!inHeader) return false;
    DetermineDownIndex(x, y);
    int32_t left, right;
    const TColumnIndex column = columns.GetColumnAndBounds(x, left, right, true);
    // Comparing with DownIndex ties dragging to a column that DetermineDownIndex accepted. The
    // drag itself waits in MouseMove until the pointer has gone far enough.
    if (FOptions.Contains(HO::hoDrag) && column >= 0 && column == columns.DownIndex &&
        columns[column].Options().Contains(CO::coDraggable)) {
      FDragPending = true;
      FDragStartX = x;
      FDragStartY = y;
    }
  }
  // The height splitter can be hit below the header; the owner then hears no header press, though
  // the press is still taken.
  if (inHeader) FOwner.HeaderMouseDown(1, shift, x, y);
  return true;
}

bool TTwigHeader::MouseMove(int32_t x, int32_t y, TTwigShiftState shift) {
  TTwigTreeColumns& columns = *FColumns;
  // The first move starts the tracking, without a threshold. A press and release with no move
  // between them leaves FWidthTracking false, and MouseUp then reports no finished tracking.
  if (FWidthTrackPending) {
    FWidthTrackPending = false;
    FWidthTracking = true;
  }
  if (FHeightTrackPending) {
    FHeightTrackPending = false;
    FHeightTracking = true;
  }
  if (FWidthTracking && columns.IsValidColumn(columns.TrackIndex)) {
    TTwigTreeColumn& tracked = columns[columns.TrackIndex];
    TTwigPoint trackPoint{FTrackPointX, FTrackPointY};
    // The handler gets a copy of the track point, written back only when it agrees. A refusal
    // skips the width change, but the move still counts as taken.
    if (DoColumnWidthTracking(columns.TrackIndex, shift, trackPoint, {x, y})) {
      FTrackPointX = trackPoint.X;
      FTrackPointY = trackPoint.Y;
      // The track point is the edge that stays: the left one, or the right one right to left,
      // where the column grows as the pointer moves leftwards.
      const bool rightToLeft = FOwner.UseRightToLeftAlignment();
      // Left to right with the left edge at 100 and the pointer at 180 the width is 80; right to
      // left with the right edge at 300 and the pointer at 220 it is 80 too.
      const int32_t width = rightToLeft ? FTrackPointX - x : x - FTrackPointX;
      const TColumnIndex neighbour = rightToLeft ? columns.GetPreviousVisibleColumn(columns.TrackIndex)
                                                 : columns.GetNextVisibleColumn(columns.TrackIndex);
      if (FOptions.Contains(HO::hoAutoResize) && columns.TrackIndex == FAutoSizeIndex && neighbour >= 0 &&
          columns[neighbour].Options().Contains(CO::coResizable) && width > tracked.MinWidth() &&
          width < tracked.MaxWidth()) {
        // The neighbour gives what the auto-size column takes.
        columns[neighbour].SetWidth(columns[neighbour].Width() + tracked.Width() - width);
      } else {
        tracked.SetWidth(width);
      }
    }
    FOwner.HeaderMouseMove(shift, x, y);
    return true;
  }
  if (FHeightTracking) {
    // The header's bottom edge follows the pointer.
    TTwigPoint p{x, y};
    // The height is read from the point after the call, not from y, so it is the point as the
    // handler left it.
    if (DoHeightTracking(p, shift)) SetHeight(p.Y);
    FOwner.HeaderMouseMove(shift, x, y);
    return true;
  }
  if (FDragPending) {
    const int32_t threshold = FOwner.DragThreshold();
    // The distance must exceed the threshold on one axis: with 5 and a start at x 50, 55 still
    // waits and 56 starts the drag.
    if (std::abs(x - FDragStartX) > threshold || std::abs(y - FDragStartY) > threshold) {
      int32_t left, right;
      // The column is looked up at the press, because the pointer may have left it by now.
      const TColumnIndex dragged = columns.GetColumnAndBounds(FDragStartX, left, right, true);
      // Cleared before the owner is asked, so a refused drag is not offered again until the next
      // press.
      FDragPending = false;
      if (FOptions.Contains(HO::hoDrag) && dragged >= 0 && FOwner.HeaderDraggingAllowed(dragged)) {
        columns.DownIndex = columns.HoverIndex = NoColumn;
        columns.DragIndex = dragged;
        FDragging = true;
        FOwner.InvalidateHeader(NoColumn);
      }
    }
  }
  // Not an else branch: the move that starts a drag also sets its first drop target.
  if (FDragging) {
    int32_t left = 0, right = 0;
    const TColumnIndex candidate = columns.GetColumnAndBounds(x, left, right, true);
    // The middle of the column divides the two sides: for 100 to 160 an x of 129 drops before it
    // and 130 after it.
    const bool before = x < (left + right) / 2;
    if (candidate != columns.DropTarget || before != columns.DropBefore) {
      columns.DropTarget = candidate;
      columns.DropBefore = before;
      FOwner.InvalidateHeader(NoColumn);
    }
    FOwner.HeaderMouseMove(shift, x, y);
    return true;
  }
  if (InHeader(x, y)) {
    int32_t left, right;
    const TColumnIndex hover = InGroupRow(y) ? NoColumn : columns.GetColumnAndBounds(x, left, right, true);
    // The repaint is asked for only on a change, since this runs on each move over the header.
    if (hover != columns.HoverIndex) {
      columns.HoverIndex = hover;
      FOwner.InvalidateHeader(NoColumn);
    }
    FOwner.HeaderMouseMove(shift, x, y);
  } else if (columns.HoverIndex != NoColumn || columns.DownIndex != NoColumn) {
    // Leaving the header also gives up the pressed column, so a release outside is no click on it.
    columns.HoverIndex = columns.DownIndex = columns.ClickIndex = NoColumn;
    columns.CheckBoxHit = false;
    FOwner.InvalidateHeader(NoColumn);
  }
  // A move the header does not take goes on to the rows, which drop their hot node.
  return InputActive() || CursorAt(x, y) != crDefault;
}

// Running and armed modes decide the cursor before any position does, so it stays the same when a
// tracking pointer strays from its splitter.
TTwigCursor TTwigHeader::CursorAt(int32_t x, int32_t y) {
  TTwigCursor cursor = crDefault;
  if (FWidthTracking || FWidthTrackPending)
    cursor = crHSplit;
  else if (FHeightTracking || FHeightTrackPending)
    cursor = crVSplit;
  else if (FDragging)
    cursor = crDrag;
  else if (FDragPending || !FOptions.Contains(HO::hoVisible))
    return crDefault;
  else if (HeightSplitterAt(x, y))
    cursor = crVSplit;
  else if (InHeader(x, y)) {
    // Asking for the splitter must not disturb a column being tracked.
    const TColumnIndex kept = FColumns->TrackIndex;
    const int32_t keptX = FTrackPointX, keptY = FTrackPointY;
    if (ColumnSplitterAt(x, y) >= 0) cursor = crHSplit;
    FColumns->TrackIndex = kept;
    FTrackPointX = keptX;
    FTrackPointY = keptY;
  }
  if (!InHeader(x, y) && !InputActive() && cursor == crDefault) return crDefault;
  FOwner.HeaderGetCursor(cursor);
  return cursor;
}

// The end of each mode runs in a fixed order: drop or click, the owner's mouse-up, clearing of the
// state, then the events for finished tracking.
bool TTwigHeader::MouseUp(int32_t x, int32_t y, int button, TTwigShiftState shift) {
  TTwigTreeColumns& columns = *FColumns;
  // Taken before anything is cleared, as it decides the owner's call, the repaint and the result.
  const bool active = InputActive() || columns.DownIndex >= 0;
  if (button != 1) {
    if (!InHeader(x, y)) return false;
    // Forced, because MouseDown sets DownIndex for button 1 alone and the comparison with it would
    // reject this click.
    HandleClick(x, y, button, true, false, shift);
    FOwner.HeaderMouseUp(button, shift, x, y);
    columns.DownIndex = NoColumn;
    if (button == 3) {
      // The header's own menu, else the one the tree gives for the column.
      int32_t left, right;
      TTwigPopupMenu* menu = PopupMenu ? PopupMenu : DoGetPopupMenu(columns.GetColumnAndBounds(x, left, right, true), {x, y});
      if (menu) FOwner.ShowHeaderPopupMenu(menu, {x, y});
    }
    return true;
  }
  const bool widthTracking = FWidthTracking, heightTracking = FHeightTracking;
  if (FDragging) {
    const TColumnIndex dragged = columns.DragIndex, target = columns.DropTarget;
    // The area below the header counts as inside too, down to the height of the client area.
    const bool inside = x >= 0 && x < FOwner.ClientWidth() && y >= 0 && y < FHeight + FOwner.ClientHeight();
    if (target >= 0 && target != dragged && inside) {
      const int32_t oldPosition = columns[dragged].Position(), targetPosition = columns[target].Position();
      // A column coming from the left vacates a place, so those after it move down by one. Moving
      // position 1 before 4 gives 3 and after 4 gives 4; moving 4 before 1 gives 1 and after 1
      // gives 2.
      const bool fromLeft = oldPosition < targetPosition;
      int32_t position;
      if (columns.DropBefore)
        position = fromLeft ? std::max(0, targetPosition - 1) : targetPosition;
      else
        position = fromLeft ? targetPosition : targetPosition + 1;
      columns[dragged].SetPosition(position);
      FOwner.HeaderDragged(dragged, oldPosition);
    } else {
      FOwner.HeaderDraggedOut(dragged, x, y);
    }
    columns.DropTarget = NoColumn;
    columns.DragIndex = NoColumn;
  } else if (columns.DownIndex >= 0) {
    // Not forced: the click counts for a column only if the release is over the one that was
    // pressed. DownIndex is therefore cleared later.
    HandleClick(x, y, 1, false, false, shift);
  }
  if (active) FOwner.HeaderMouseUp(1, shift, x, y);
  const TColumnIndex tracked = columns.TrackIndex;
  columns.DownIndex = columns.TrackIndex = NoColumn;
  columns.CheckBoxHit = false;
  // Cleared before the events below, so their handlers meet a header with no mode running.
  FWidthTrackPending = FWidthTracking = FHeightTrackPending = FHeightTracking = FDragPending = FDragging = false;
  if (widthTracking && tracked >= 0) DoAfterColumnWidthTracking(tracked);
  if (heightTracking) DoAfterHeightTracking();
  if (active) FOwner.InvalidateHeader(NoColumn);
  return active;
}

// Ends a mode without a click or a drop. A width or height already tracked is kept, and its
// finishing event still comes.
void TTwigHeader::CancelInput() {
  TTwigTreeColumns& columns = *FColumns;
  if (FDragging) {
    columns.DropTarget = NoColumn;
    FOwner.InvalidateHeader(NoColumn);
  }
  const bool widthTracking = FWidthTracking, heightTracking = FHeightTracking;
  const TColumnIndex tracked = columns.TrackIndex;
  FWidthTrackPending = FWidthTracking = FHeightTrackPending = FHeightTracking = FDragPending = FDragging = false;
  columns.DownIndex = columns.TrackIndex = columns.DragIndex = NoColumn;
  columns.CheckBoxHit = false;
  if (widthTracking && tracked >= 0) DoAfterColumnWidthTracking(tracked);
  if (heightTracking) DoAfterHeightTracking();
}

void TTwigHeader::SetFont(const std::string& value) {
  // Comes before the comparison: even setting the same font stops the header from following the
  // tree's.
  FParentFont = false;
  if (value == FFont) return;
  FFont = value;
  FOwner.InvalidateHeader(NoColumn);
}

void TTwigHeader::SetParentFont(bool value) {
  if (value == FParentFont) return;
  FParentFont = value;
  ParentFontChanged();
}

// Also called by SetParentFont. Switching the following off lands in the early return, so the
// header keeps the font it has.
void TTwigHeader::ParentFontChanged() {
  if (!FParentFont) return;
  const std::string font = FOwner.TreeFontDescription();
  if (font == FFont) return;
  FFont = font;
  FOwner.InvalidateHeader(NoColumn);
}

void TTwigHeader::MouseLeft() {
  TTwigTreeColumns& columns = *FColumns;
  // Remembered before the clearing, to repaint only if something was shown. Tracking and dragging
  // flags are left alone, so those modes outlive the pointer's leaving.
  const bool any = columns.HoverIndex != NoColumn || columns.DownIndex != NoColumn || columns.CheckBoxHit;
  columns.HoverIndex = columns.ClickIndex = columns.DownIndex = NoColumn;
  columns.CheckBoxHit = false;
  if (any) FOwner.InvalidateHeader(NoColumn);
}

// Reports a click and applies its effects. The force argument skips the comparison with DownIndex
// but not coAllowClick; a click that fails the test is still reported, with NoColumn.
void TTwigHeader::HandleClick(int32_t x, int32_t y, int button, bool force, bool doubleClick, TTwigShiftState shift) {
  TTwigTreeColumns& columns = *FColumns;
  int32_t left, right;
  const TColumnIndex column = columns.GetColumnAndBounds(x, left, right, true);
  TTwigHeaderHitInfo info;
  info.X = x;
  info.Y = y;
  info.Button = button;
  info.DoubleClick = doubleClick;
  info.Shift = shift.Contains(TTwigShiftKey::ssShift);
  info.Ctrl = shift.Contains(TTwigShiftKey::ssCtrl);
  info.Alt = shift.Contains(TTwigShiftKey::ssAlt);
  const TColumnIndex previous = columns.ClickIndex;
  bool onCheckBox = false;
  if (column >= 0 && columns[column].Options().Contains(CO::coAllowClick) && (force || column == columns.DownIndex)) {
    columns.ClickIndex = column;
    info.Column = column;
    info.HitPosition = {TTwigHeaderHitPosition::hhiOnColumn};
    const TTwigTreeColumn& c = columns[column];
    const TTwigRect& r = c.ImageRect;
    if (c.HasImage && x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom) {
      info.HitPosition.Include(TTwigHeaderHitPosition::hhiOnIcon);
      if (c.CheckBox) {
        info.HitPosition.Include(TTwigHeaderHitPosition::hhiOnCheckbox);
        onCheckBox = true;
        // The check state changes before HeaderClicked is called. Such a click is kept out of the
        // sorting below.
        if (button == 1) FOwner.UpdateColumnCheckState(column);
      }
    }
  } else {
    columns.ClickIndex = NoColumn;
    info.Column = NoColumn;
    info.HitPosition = {TTwigHeaderHitPosition::hhiNoWhere};
  }
  if (FOptions.Contains(HO::hoHeaderClickAutoSort) && button == 1 && !doubleClick && info.Column >= 0 &&
      !onCheckBox) {
    if (info.Column == FSortColumn) {
      // A repeated click flips the direction; anything other than descending becomes descending.
      SetSortDirection(FSortDirection == TSortDirection::sdDescending ? TSortDirection::sdAscending
                                                                       : TSortDirection::sdDescending);
    } else {
      // Both change before one sort runs.
      FSortDirection = columns[info.Column].DefaultSortDirection;
      SetSortColumn(info.Column);
    }
  }
  // Called after the sort settings have changed, so a handler sees the new column and direction.
  FOwner.HeaderClicked(info);
  if (previous != columns.ClickIndex) FOwner.InvalidateHeader(previous);
  FOwner.InvalidateHeader(columns.ClickIndex);
}

}  // namespace twiglatch
