// Mouse input on the header: column widths tracked at their splitters, the header's height
// tracked at its bottom edge, columns dragged to a new place, and clicks that sort.
#include <algorithm>
#include <cstdlib>

#include "twiglatch/columns.h"

namespace twiglatch {

using CO = TTwigColumnOption;
using HO = TTwigHeaderOption;

bool TTwigHeader::InHeader(int32_t x, int32_t y) const {
  return FOptions.Contains(HO::hoVisible) && x >= 0 && x < FOwner.ClientWidth() && y >= 0 && y < FHeight;
}

bool TTwigHeader::InHeaderSplitterArea(int32_t x, int32_t y) const {
  return FOptions.Contains(HO::hoVisible) && x >= 0 && x < FOwner.ClientWidth() && y >= FHeight - 2 &&
         y <= FHeight + 2;
}

TColumnIndex TTwigHeader::DetermineSplitterIndex(int32_t x, int32_t /*y*/) {
  TTwigTreeColumns& columns = *FColumns;
  columns.TrackIndex = NoColumn;
  const int32_t fixedWidth = columns.GetVisibleFixedWidth();
  const std::vector<int32_t>& order = columns.PositionToIndex();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    TTwigTreeColumn& column = columns[*it];
    if (!column.Visible()) continue;
    const int32_t edge = column.Left() + column.Width();
    // Edges of scrolled columns count only right of the fixed area.
    if (!column.Fixed() && edge < fixedWidth) continue;
    if (x >= edge - 3 && x < edge + 5 && column.Options().Contains(CO::coResizable)) {
      columns.TrackIndex = *it;
      FTrackPointX = column.Left();
      return *it;
    }
  }
  return NoColumn;
}

bool TTwigHeader::MouseDown(int32_t x, int32_t y, int button, bool doubleClick) {
  if (!FOptions.Contains(HO::hoVisible)) return false;
  TTwigTreeColumns& columns = *FColumns;
  if (doubleClick) {
    if (InHeaderSplitterArea(x, y) && FOptions.Contains(HO::hoHeightDblClickResize) && FDefaultHeight > 0) {
      SetHeight(FDefaultHeight);
      return true;
    }
    if (button == 1 && InHeader(x, y) && FOptions.Contains(HO::hoDblClickResize) &&
        DetermineSplitterIndex(x, y) >= 0) {
      const int32_t position = columns[columns.TrackIndex].Position();
      FOwner.AutoFitColumnRange(position, position);
      columns.TrackIndex = NoColumn;
      return true;
    }
    if (InHeader(x, y) && button != 1) {
      HandleClick(x, y, button, true, true);
      return true;
    }
    return InHeader(x, y);
  }
  if (button != 1) return InHeader(x, y);
  if (InHeaderSplitterArea(x, y) && FOptions.Contains(HO::hoHeightResize)) {
    FHeightTrackPending = true;
    return true;
  }
  if (InHeader(x, y) && FOptions.Contains(HO::hoColumnResize) && DetermineSplitterIndex(x, y) >= 0) {
    FWidthTrackPending = true;
    return true;
  }
  if (!InHeader(x, y)) return false;
  // The pressed column.
  int32_t left, right;
  const TColumnIndex column = columns.GetColumnAndBounds(x, left, right, true);
  columns.DownIndex = NoColumn;
  if (column >= 0 && columns[column].Options().Contains(CO::coAllowClick) &&
      columns[column].Options().Contains(CO::coEnabled))
    columns.DownIndex = column;
  if (FOptions.Contains(HO::hoDrag) && column >= 0 && columns[column].Options().Contains(CO::coDraggable)) {
    FDragPending = true;
    FDragStartX = x;
    FDragStartY = y;
  }
  FOwner.InvalidateHeader(NoColumn);
  return true;
}

bool TTwigHeader::MouseMove(int32_t x, int32_t y) {
  TTwigTreeColumns& columns = *FColumns;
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
    const int32_t width = x - FTrackPointX;
    const TColumnIndex neighbour = columns.GetNextVisibleColumn(columns.TrackIndex);
    if (FOptions.Contains(HO::hoAutoResize) && columns.TrackIndex == FAutoSizeIndex && neighbour >= 0 &&
        columns[neighbour].Options().Contains(CO::coResizable) && width > tracked.MinWidth() &&
        width < tracked.MaxWidth()) {
      // The neighbour gives what the auto-size column takes.
      columns[neighbour].SetWidth(columns[neighbour].Width() + tracked.Width() - width);
    } else {
      tracked.SetWidth(width);
    }
    return true;
  }
  if (FHeightTracking) {
    SetHeight(y);
    return true;
  }
  if (FDragPending) {
    const int32_t threshold = FOwner.DragThreshold();
    if (std::abs(x - FDragStartX) > threshold || std::abs(y - FDragStartY) > threshold) {
      columns.DownIndex = columns.HoverIndex = NoColumn;
      int32_t left, right;
      columns.DragIndex = columns.GetColumnAndBounds(FDragStartX, left, right, true);
      FDragPending = false;
      FDragging = columns.DragIndex >= 0;
    }
  }
  if (FDragging) {
    int32_t left = 0, right = 0;
    const TColumnIndex candidate = columns.GetColumnAndBounds(x, left, right, true);
    const bool before = x < (left + right) / 2;
    if (candidate != columns.DropTarget || before != columns.DropBefore) {
      columns.DropTarget = candidate;
      columns.DropBefore = before;
      FOwner.InvalidateHeader(NoColumn);
    }
    return true;
  }
  if (InHeader(x, y)) {
    int32_t left, right;
    const TColumnIndex hover = columns.GetColumnAndBounds(x, left, right, true);
    if (hover != columns.HoverIndex) {
      columns.HoverIndex = hover;
      FOwner.InvalidateHeader(NoColumn);
    }
    return true;
  }
  if (columns.HoverIndex != NoColumn || columns.DownIndex != NoColumn) {
    columns.HoverIndex = columns.DownIndex = columns.ClickIndex = NoColumn;
    FOwner.InvalidateHeader(NoColumn);
  }
  return false;
}

bool TTwigHeader::MouseUp(int32_t x, int32_t y, int button) {
  TTwigTreeColumns& columns = *FColumns;
  const bool active = InputActive() || columns.DownIndex >= 0;
  if (button != 1) {
    if (!InHeader(x, y)) return false;
    HandleClick(x, y, button, true, false);
    return true;
  }
  if (FDragging) {
    const TColumnIndex dragged = columns.DragIndex, target = columns.DropTarget;
    const bool inside = x >= 0 && x < FOwner.ClientWidth() && y >= 0 && y < FHeight + FOwner.ClientHeight();
    if (target >= 0 && target != dragged && inside) {
      const int32_t oldPosition = columns[dragged].Position(), targetPosition = columns[target].Position();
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
    HandleClick(x, y, 1, false, false);
  }
  if (FWidthTracking && columns.TrackIndex >= 0) FOwner.ColumnWidthTracked(columns.TrackIndex);
  columns.DownIndex = columns.TrackIndex = NoColumn;
  FWidthTrackPending = FWidthTracking = FHeightTrackPending = FHeightTracking = FDragPending = FDragging = false;
  if (active) FOwner.InvalidateHeader(NoColumn);
  return active;
}

void TTwigHeader::CancelInput() {
  TTwigTreeColumns& columns = *FColumns;
  if (FDragging) {
    columns.DropTarget = NoColumn;
    FOwner.InvalidateHeader(NoColumn);
  }
  if (FWidthTracking && columns.TrackIndex >= 0) FOwner.ColumnWidthTracked(columns.TrackIndex);
  FWidthTrackPending = FWidthTracking = FHeightTrackPending = FHeightTracking = FDragPending = FDragging = false;
  columns.DownIndex = columns.TrackIndex = columns.DragIndex = NoColumn;
}

void TTwigHeader::MouseLeft() {
  TTwigTreeColumns& columns = *FColumns;
  const bool any = columns.HoverIndex != NoColumn || columns.DownIndex != NoColumn || columns.CheckBoxHit;
  columns.HoverIndex = columns.ClickIndex = columns.DownIndex = NoColumn;
  columns.CheckBoxHit = false;
  if (any) FOwner.InvalidateHeader(NoColumn);
}

void TTwigHeader::HandleClick(int32_t x, int32_t y, int button, bool force, bool doubleClick) {
  TTwigTreeColumns& columns = *FColumns;
  int32_t left, right;
  const TColumnIndex column = columns.GetColumnAndBounds(x, left, right, true);
  TTwigHeaderHitInfo info;
  info.X = x;
  info.Y = y;
  info.Button = button;
  info.DoubleClick = doubleClick;
  const TColumnIndex previous = columns.ClickIndex;
  if (column >= 0 && columns[column].Options().Contains(CO::coAllowClick) && (force || column == columns.DownIndex)) {
    columns.ClickIndex = column;
    info.Column = column;
    info.HitPosition = {TTwigHeaderHitPosition::hhiOnColumn};
  } else {
    columns.ClickIndex = NoColumn;
    info.Column = NoColumn;
    info.HitPosition = {TTwigHeaderHitPosition::hhiNoWhere};
  }
  if (FOptions.Contains(HO::hoHeaderClickAutoSort) && button == 1 && !doubleClick && info.Column >= 0) {
    if (info.Column == FSortColumn) {
      SetSortDirection(FSortDirection == TSortDirection::sdDescending ? TSortDirection::sdAscending
                                                                       : TSortDirection::sdDescending);
    } else {
      // Both change before one sort runs.
      FSortDirection = columns[info.Column].DefaultSortDirection;
      SetSortColumn(info.Column);
    }
  }
  FOwner.HeaderClicked(info);
  if (previous != columns.ClickIndex) FOwner.InvalidateHeader(previous);
  FOwner.InvalidateHeader(columns.ClickIndex);
}

}  // namespace twiglatch
