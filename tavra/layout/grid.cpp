// Grid placement: items, tracks from the templates, line numbers, and sparse row-by-row
// auto-placement within a work budget.
#include "tavra/layout/grid.h"

#include <algorithm>
#include <cmath>

#include "tavra/dom/element.h"

namespace tavra {

namespace {

// Halves go to the even neighbour in the default rounding mode, so 2.5 gives 2. Callers clamp
// first, which keeps the cast in range.
int32_t Nearest(float v) { return static_cast<int32_t>(std::nearbyint(v)); }

}  // namespace

// --- Occupancy ----------------------------------------------------------------------------

void TTavraGridOccupancy::Clear() {
  // The capacities are zeroed with the cells so that the next Ensure allocates a fresh map instead
  // of returning early over an empty vector.
  Cells.clear();
  Cells.shrink_to_fit();
  RowCount = ColCount = RowCapacity = ColCapacity = 0;
}

// Widens the extent at once but reallocates only when a capacity is exceeded, doubling just that
// dimension: with a capacity of 4 rows, asking for 5 gives 8. Cells between extent and capacity
// are already zero.
void TTavraGridOccupancy::Ensure(int32_t rows, int32_t cols) {
  RowCount = std::max(RowCount, rows);
  ColCount = std::max(ColCount, cols);
  if (RowCount <= RowCapacity && ColCount <= ColCapacity) return;
  const int32_t newRows = RowCount > RowCapacity ? std::max(RowCapacity * 2, RowCount) : RowCapacity;
  const int32_t newCols = ColCount > ColCapacity ? std::max(ColCapacity * 2, ColCount) : ColCapacity;
  std::vector<uint8_t> cells(static_cast<size_t>(newRows) * static_cast<size_t>(newCols), 0);
  // ColCapacity is the row stride, so a wider map moves cells to new offsets; the old capacities
  // must stay in force until the copy is done.
  for (int32_t r = 0; r < RowCapacity; ++r)
    for (int32_t c = 0; c < ColCapacity; ++c)
      cells[static_cast<size_t>(r) * newCols + c] = Cells[static_cast<size_t>(r) * ColCapacity + c];
  Cells = std::move(cells);
  RowCapacity = newRows;
  ColCapacity = newCols;
}

// Ensure comes first because it may replace Cells and change the stride used by the writes.
void TTavraGridOccupancy::Mark(int32_t rowStart, int32_t colStart, int32_t rowEnd, int32_t colEnd) {
  Ensure(rowEnd, colEnd);
  for (int32_t r = std::max(rowStart, 0); r < rowEnd; ++r)
    for (int32_t c = std::max(colStart, 0); c < colEnd; ++c) Cells[static_cast<size_t>(r) * ColCapacity + c] = 1;
}

bool TTavraGridOccupancy::Overlaps(int32_t rowStart, int32_t colStart, int32_t rowEnd, int32_t colEnd) const {
  // Clipping keeps reads inside Cells and lets a search find room past the last column, which is
  // how implicit columns arise.
  const int32_t r1 = std::min(rowEnd, RowCount), c1 = std::min(colEnd, ColCount);
  for (int32_t r = std::max(rowStart, 0); r < r1; ++r)
    for (int32_t c = std::max(colStart, 0); c < c1; ++c)
      if (Cells[static_cast<size_t>(r) * ColCapacity + c]) return true;
  return false;
}

// --- The container's placement ------------------------------------------------------------

TTavraRenderGrid::TTavraRenderGrid(TTavraElement* element) : TTavraRenderBlock(element) {}

TTavraRenderGrid::~TTavraRenderGrid() = default;

std::unique_ptr<TTavraRenderItem> TTavraRenderGrid::BuildChildren() {
  BuildItemChildren(*this);
  return nullptr;
}

// A plain 3 becomes index 2 and a plain -3 a span of 3. A negative number in fr is a line counted
// from the end: -1fr gives -100001, well clear of the spans, which stop at -1000. Numbers between
// -1 and 1 and positive fr values count as auto, and a span of 1 shares auto's -1.
int32_t TTavraRenderGrid::ToLineIndex(const TTavraCssLength& length) {
  if (length.IsKeyword()) return -1;
  const float v = length.NumberValue();
  if (length.UnitKind() == cssUnitsFr) return v <= -1 ? Nearest(std::max(v, -1001.0f)) - 100000 : -1;
  if (v >= 1) return Nearest(std::min(v, 1001.0f)) - 1;
  if (v <= -1) return Nearest(std::max(v, -1000.0f));
  return -1;
}

// On return either both lines are set, with 0 <= start < end <= kGridMaxLine, or both are still
// negative and the axis is left to auto-placement.
void TTavraRenderGrid::ResolveLines(int32_t& start, int32_t& end, int32_t explicitCount) {
  // With 3 explicit tracks, -100001 becomes 3, the line after the last track, and -100005 stops at
  // 0. This must precede the span cases, which would take the code for a huge span.
  for (int32_t* v : {&start, &end})
    if (*v <= -100000) *v = std::max(0, *v + 100000 + explicitCount + 1);
  if (start >= 0 && end < 0) {
    // The negative end is a span: start 2 with end -3 gives end 5.
    end = start - end;
  } else if (end >= 0 && start < 0) {
    // Counts back from the end line; end 1 with a span of 3 stops at 0 and keeps one track.
    start = std::max(0, end + start);
  } else if (start >= 0 && end >= 0 && end < start) {
    std::swap(start, end);
  }
  if (start >= 0) {
    start = std::min(start, kGridMaxLine - 1);
    end = std::min(end, kGridMaxLine);
    // Equal lines still take one track, 4 and 4 becoming 4 and 5. Start is capped one below the
    // limit, so this cannot pass it.
    if (end <= start) end = start + 1;
  }
}

// A span on the start side wins over one on the end side; with start -1 the end decides, so -1 and
// -3 give 3.
int32_t TTavraRenderGrid::SpanOf(int32_t start, int32_t end) {
  if (start >= 0) return end - start;
  if (start <= -2) return -start;
  return end < 0 ? -end : 1;
}

void TTavraRenderGrid::EnsureTrackCount(TTavraGridTracks& tracks, int32_t n) {
  if (n <= static_cast<int32_t>(tracks.size())) return;
  TTavraGridTrack implicit;
  implicit.Size = MakeKeywordLength(0);  // auto
  tracks.resize(static_cast<size_t>(n), implicit);
}

// Makes the items afresh in child order, which auto-placement follows; layout results cached on
// the old items go with them.
void TTavraRenderGrid::CollectItems() {
  if (!Items) Items = std::make_unique<std::vector<std::unique_ptr<TTavraGridItem>>>();
  Items->clear();
  const TTavraCssProperties& gc = Element->GetCss();
  for (auto& child : Children) {
    if (!child->Element || child->Element->GetCss().Display == kDisplayNone) continue;
    const TTavraCssProperties& c = child->Element->GetCss();
    auto item = std::make_unique<TTavraGridItem>(child.get());
    item->ColStart = ToLineIndex(c.GridColumnStart);
    item->ColEnd = ToLineIndex(c.GridColumnEnd);
    item->RowStart = ToLineIndex(c.GridRowStart);
    item->RowEnd = ToLineIndex(c.GridRowEnd);
    auto self = [](int32_t own, int32_t container) {
      const int32_t v = (own & 0xFF) == kAlignAuto ? (container & 0xFF) : (own & 0xFF);
      return v == kAlignNormal ? static_cast<int32_t>(kAlignStretch) : v;
    };
    item->JustifySelf = self(c.JustifySelf, gc.JustifyItems);
    item->AlignSelf = self(c.AlignSelf, gc.AlignItems);
    const bool left = c.MarginLeft.IsKeyword(), right = c.MarginRight.IsKeyword();
    const bool top = c.MarginTop.IsKeyword(), bottom = c.MarginBottom.IsKeyword();
    item->HorizontalAutoMargin = left || right;
    item->VerticalAutoMargin = top || bottom;
    item->StretchWidth = item->JustifySelf == kAlignStretch && !item->HorizontalAutoMargin;
    item->StretchHeight = c.Height.IsKeyword() && item->AlignSelf == kAlignStretch && !item->VerticalAutoMargin;
    if (item->VerticalAutoMargin) item->AlignSelf = top && bottom ? kAlignCenter : top ? kAlignEnd : kAlignStart;
    if (item->HorizontalAutoMargin)
      item->JustifySelf = left && right ? kAlignCenter : left ? kAlignEnd : kAlignStart;
    Items->push_back(std::move(item));
  }
}

// Must run before each PlaceItems, which takes these list sizes as the explicit counts; implicit
// tracks left from an earlier placement would shift lines counted from the end.
void TTavraRenderGrid::BuildTracks() {
  const TTavraCssProperties& c = Element->GetCss();
  for (auto [list, tracks] : {std::pair{c.GridTemplateColumns.get(), &Columns}, std::pair{c.GridTemplateRows.get(), &Rows}}) {
    if (!*tracks) *tracks = std::make_unique<TTavraGridTracks>();
    (*tracks)->clear();
    if (!list) continue;
    size_t i = 0;
    while (i < list->size() && (*tracks)->size() < static_cast<size_t>(kGridMaxLine)) {
      TTavraGridTrack track;
      const TTavraCssLength& entry = (*list)[i];
      // A minmax track uses three entries, so minmax, 100px, 1fr, auto makes two tracks.
      if (entry.IsKeyword() && entry.KeywordValue() == kMinMaxKeyword && i + 2 < list->size()) {
        track.IsMinMax = true;
        track.Min = (*list)[i + 1];
        track.Max = track.Size = (*list)[i + 2];
        i += 3;
      } else {
        track.Size = entry;
        i += 1;
      }
      (*tracks)->push_back(track);
    }
  }
}

// A refused request costs nothing, so a smaller one may still succeed afterwards.
bool TTavraRenderGrid::ConsumeBudget(int64_t rows, int64_t cols) {
  const int64_t cost = rows * cols;
  if (budget_ < cost) return false;
  budget_ -= cost;
  return true;
}

void TTavraRenderGrid::Reserve(TTavraGridItem& item) {
  EnsureTrackCount(*Columns, item.ColEnd);
  EnsureTrackCount(*Rows, item.RowEnd);
  const int64_t rows = std::max<int64_t>(Occupancy->RowCount, item.RowEnd);
  const int64_t cols = std::max<int64_t>(Occupancy->ColCount, item.ColEnd);
  // Past the cell limit or the budget the item keeps its lines and tracks, but its cells stay
  // unmarked and later items may land on them.
  if (rows * cols > kGridMaxCells) return;
  if (ConsumeBudget(item.RowEnd - item.RowStart, item.ColEnd - item.ColStart))
    Occupancy->Mark(item.RowStart, item.ColStart, item.RowEnd, item.ColEnd);
}

void TTavraRenderGrid::PlaceItems() {
  // 1. Resolve each item's lines (numbers counted from the end, spans, swapped pairs) to track
  // indices; a side still auto stays negative.
  if (!Occupancy) Occupancy = std::make_unique<TTavraGridOccupancy>();
  Occupancy->Clear();
  const int32_t explicitCols = static_cast<int32_t>(Columns->size());
  const int32_t explicitRows = static_cast<int32_t>(Rows->size());
  for (auto& item : *Items) {
    ResolveLines(item->ColStart, item->ColEnd, explicitCols);
    ResolveLines(item->RowStart, item->RowEnd, explicitRows);
  }
  budget_ = kGridWorkBudget;
  // 2. Items with both lines known.
  for (auto& item : *Items)
    if (item->RowStart >= 0 && item->ColStart >= 0) Reserve(*item);
  // 3. Known row, auto column: the first free columns of that row.
  int32_t columns = std::max<int32_t>(1, static_cast<int32_t>(Columns->size()));
  for (auto& item : *Items) {
    if (item->RowStart < 0 || item->ColStart >= 0) continue;
    const int32_t s = SpanOf(item->ColStart, item->ColEnd);
    const int32_t rs = item->RowEnd - item->RowStart;
    int32_t j = 0;
    while (j < columns && ConsumeBudget(rs, s) && Occupancy->Overlaps(item->RowStart, j, item->RowEnd, j + s)) ++j;
    // Keeps the end within kGridMaxLine: column 999 with a span of 2 moves back to 998.
    j = std::min(j, kGridMaxLine - s);
    item->ColStart = j;
    item->ColEnd = j + s;
    Reserve(*item);
    columns = std::max(columns, static_cast<int32_t>(Columns->size()));
  }
  // 4. Auto rows, in item order behind a cursor.
  int32_t cursorRow = 0, cursorCol = 0;
  for (auto& item : *Items) {
    if (item->RowStart >= 0) continue;
    const int32_t cs = SpanOf(item->ColStart, item->ColEnd);
    const int32_t rs = SpanOf(item->RowStart, item->RowEnd);
    // An item wider than the grid widens it here; otherwise no column would fit and the search
    // would run down to the row limit.
    columns = std::max(columns, cs);
    // 250 columns allow 40000 rows, while 50 would allow 200000 and are held to 100000.
    const int32_t rowLimit = std::clamp<int32_t>(static_cast<int32_t>(kGridWorkBudget / columns), 1000, 100000);
    int32_t row = cursorRow;
    int32_t j;
    if (item->ColStart >= 0) {
      j = item->ColStart;
      // A column before the cursor's can only be met on a later row if item order is to hold.
      if (j < cursorCol) ++row;
      while (row + rs < rowLimit && ConsumeBudget(rs, cs) && Occupancy->Overlaps(row, j, row + rs, item->ColEnd)) ++row;
    } else {
      j = cursorCol;
      bool found = false, exhausted = false;
      // With 3 columns and spans 2, 2, 1, the first item takes row 0, the second finds no room
      // beside it and opens row 1, and the third lands in row 1, column 2. The hole in row 0 stays
      // empty.
      while (row + rs < rowLimit && !exhausted) {
        while (j + cs <= columns) {
          if (!ConsumeBudget(rs, cs)) {
            exhausted = true;
            break;
          }
          if (!Occupancy->Overlaps(row, j, row + rs, j + cs)) break;
          ++j;
        }
        if (exhausted) break;
        if (j + cs <= columns) {
          found = true;
          break;
        }
        j = 0;
        ++row;
      }
      // Reached with the cursor's column when the row limit stops the search before it starts.
      if (!found && j + cs > columns) j = 0;
      item->ColStart = j;
      item->ColEnd = j + cs;
    }
    if (row + rs > rowLimit) row = rowLimit - rs;
    item->RowStart = row;
    item->RowEnd = row + rs;
    Reserve(*item);
    columns = std::max(columns, static_cast<int32_t>(Columns->size()));
    // The cursor stays on the item's start, not its end; the marked cells push the next item past
    // it.
    cursorRow = row;
    cursorCol = j;
  }
}

}  // namespace tavra
