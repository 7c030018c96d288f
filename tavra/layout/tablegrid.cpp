// The table grid: placing cells with their spans, finishing the grid within its slot caps,
// spreading spanning cells over columns, and the column-width, row-height and placement
// arithmetic of table layout.
#include <algorithm>
#include <cmath>

#include "tavra/css/computed.h"
#include "tavra/dom/element.h"
#include "tavra/layout/renderitem.h"
#include "tavra/layout/table.h"

namespace tavra {

namespace {

constexpr float kLengthLimit = 10000000;

bool IsPercent(const TTavraCssLength& l) { return !l.IsKeyword() && l.UnitKind() == cssUnitsPercentage; }
// A percentage length's value, never below 0; 0 for any other length.
double PercentOf(const TTavraCssLength& l) { return IsPercent(l) ? std::max(0.0f, l.NumberValue()) : 0.0; }
bool IsFixedLength(const TTavraCssLength& l) { return !l.IsKeyword() && l.UnitKind() != cssUnitsPercentage; }

// A stored smallest border: 0 counts as not yet set.
void TakeSmaller(float& stored, float value) { stored = stored == 0 ? value : std::min(stored, value); }

bool Near(double a, double b) { return std::fabs(a - b) <= 1e-3 * std::max(1.0, std::fabs(b)); }

}  // namespace

void InitTableRow(TTavraTableRow& row, TTavraRenderItem* item, const TTavraCssLength& heightLength, float height) {
  row = TTavraTableRow();
  row.Height = height;
  row.RowItem = item;
  row.HeightLength = ClampTableLength(heightLength);
}

void InitTableColumn(TTavraTableColumn& column, float minWidth, float maxWidth) {
  column = TTavraTableColumn();
  column.MinWidth = minWidth;
  column.MaxWidth = maxWidth;
  column.WidthLength = MakeKeywordLength(0);
}

void InitTableCell(TTavraTableCell& cell) { cell = TTavraTableCell(); }

TTavraCssLength ClampTableLength(const TTavraCssLength& length) {
  if (length.IsKeyword() || length.IsCalc() || length.HasMathFunction()) return length;
  const float v = length.NumberValue();
  if (v >= kLengthLimit) return MakeCssLength(length.UnitKind(), kLengthLimit);
  if (v < -kLengthLimit) return MakeCssLength(length.UnitKind(), -kLengthLimit);
  return length;
}

TTavraTableGrid::TTavraTableGrid() = default;

const TTavraTableCellDetail& TTavraTableGrid::DetailOf(const TTavraTableCell& cell) const {
  static const TTavraTableCellDetail empty{{}, MakeKeywordLength(0), MakeKeywordLength(0)};
  if (cell.Detail < 0 || static_cast<size_t>(cell.Detail) >= CellDetails.size()) return empty;
  return CellDetails[static_cast<size_t>(cell.Detail)];
}

void TTavraTableGrid::AddRow(TTavraRenderItem* rowItem, const TTavraCssLength& heightLength) {
  CellRows.emplace_back();
  TTavraTableRow row;
  InitTableRow(row, rowItem, heightLength, 0);
  Rows.push_back(row);
}

void TTavraTableGrid::AddCell(TTavraRenderItem* cellItem, int32_t colSpan, int32_t rowSpan,
                              const TTavraCssLength& widthLength, const TTavraCssLength& heightLength,
                              const TTavraMargins& borders) {
  if (CellRows.empty()) return;
  colSpan = std::max(1, std::min(colSpan, kMaxTableExtraSlots - ExtraSpanTotal));
  ExtraSpanTotal += colSpan - 1;
  TTavraTableCell cell;
  InitTableCell(cell);
  cell.Item = cellItem;
  cell.ColSpan = colSpan;
  cell.RowSpan = std::max(1, rowSpan);
  TTavraTableCellDetail detail;
  detail.Borders = borders;
  detail.WidthLength = ClampTableLength(widthLength);
  detail.HeightLength = ClampTableLength(heightLength);
  cell.Detail = static_cast<int32_t>(CellDetails.size());
  CellDetails.push_back(detail);
  const int32_t r = static_cast<int32_t>(CellRows.size()) - 1;
  TTavraTableCellList& row = CellRows.back();
  TTavraTableCell empty;
  InitTableCell(empty);
  // Slots covered by a row span from above are skipped; they are extra slots like those of
  // a column span, and once the budget is spent a cell lands on a covered slot instead.
  while (ExtraSpanTotal < kMaxTableExtraSlots && IsCovered(r, static_cast<int32_t>(row.size()))) {
    row.push_back(empty);
    ++ExtraSpanTotal;
  }
  const int32_t c = static_cast<int32_t>(row.size());
  row.push_back(cell);
  for (int32_t k = 1; k < colSpan; ++k) row.push_back(empty);
  if (cell.RowSpan >= 2) {
    const size_t end = static_cast<size_t>(c) + static_cast<size_t>(colSpan);
    if (CoveredUntil.size() < end) {
      CoveredUntil.resize(end, 0);
      CoveredGroup.resize(end, 0);
    }
    const int64_t until = std::min<int64_t>(INT32_MAX, int64_t{r} + cell.RowSpan);
    for (size_t k = static_cast<size_t>(c); k < end; ++k) {
      if (CoveredGroup[k] != GroupStartRow) CoveredUntil[k] = 0;
      CoveredGroup[k] = GroupStartRow;
      CoveredUntil[k] = std::max(CoveredUntil[k], static_cast<int32_t>(until));
    }
  }
}

int64_t TTavraTableGrid::SlotCount() const {
  int64_t n = 0;
  for (const TTavraTableCellList& row : CellRows) n += static_cast<int64_t>(row.size());
  return n;
}

bool TTavraTableGrid::IsCovered(int32_t row, int32_t column) const {
  if (column < 0 || static_cast<size_t>(column) >= CoveredUntil.size()) return false;
  const size_t k = static_cast<size_t>(column);
  return CoveredGroup[k] == GroupStartRow && row < CoveredUntil[k];
}

void TTavraTableGrid::CloseRowGroup() {
  const int32_t n = static_cast<int32_t>(Rows.size());
  // Coverage ends here: every entry set so far belongs to an earlier group from now on.
  for (int32_t j = GroupStartRow; j < n; ++j)
    for (TTavraTableCell& slot : CellRows[static_cast<size_t>(j)])
      if (int64_t{j} + slot.RowSpan > n) slot.RowSpan = n - j;
  GroupStartRow = n;
}

void TTavraTableGrid::Finish() {
  RowCount = static_cast<int32_t>(Rows.size());
  size_t longest = 0;
  for (const TTavraTableCellList& row : CellRows) longest = std::max(longest, row.size());
  ColCount = static_cast<int32_t>(std::min<size_t>(longest, INT32_MAX));
  if (RowCount > 0 && ColCount > kMaxTableSlots / RowCount) {
    ColCount = std::max(1, kMaxTableSlots / RowCount);
    for (TTavraTableCellList& row : CellRows) {
      if (row.size() <= static_cast<size_t>(ColCount)) continue;
      for (int32_t j = 0; j < ColCount; ++j)
        if (int64_t{j} + row[static_cast<size_t>(j)].ColSpan > ColCount) row[static_cast<size_t>(j)].ColSpan = ColCount - j;
      row.resize(static_cast<size_t>(ColCount));
      row.shrink_to_fit();
    }
  }
  TTavraTableCell empty;
  InitTableCell(empty);
  for (TTavraTableCellList& row : CellRows)
    if (row.size() < static_cast<size_t>(ColCount)) {
      row.reserve(static_cast<size_t>(ColCount));
      row.resize(static_cast<size_t>(ColCount), empty);
    }
  // The lists grew by doubling as the table was read, and a large table keeps them as long
  // as it is shown.
  CellDetails.shrink_to_fit();
  CellRows.shrink_to_fit();
  Rows.shrink_to_fit();
  // The coverage is only needed while cells are placed.
  std::vector<int32_t>().swap(CoveredUntil);
  std::vector<int32_t>().swap(CoveredGroup);
  Columns.assign(static_cast<size_t>(ColCount), TTavraTableColumn());
  for (TTavraTableColumn& column : Columns) InitTableColumn(column, 0, 0);
  for (int32_t k = 0; k < ColCount; ++k) {
    TTavraTableColumn& column = Columns[static_cast<size_t>(k)];
    for (int32_t l = 0; l < RowCount; ++l) {
      const TTavraTableCell& s = CellRows[static_cast<size_t>(l)][static_cast<size_t>(k)];
      if (!s.Item) continue;
      const TTavraTableCellDetail& d = DetailOf(s);
      TTavraTableRow& row = Rows[static_cast<size_t>(l)];
      TakeSmaller(column.MinLeftBorder, d.Borders.Left);
      TakeSmaller(column.MinRightBorder, d.Borders.Right);
      TakeSmaller(row.MinTopBorder, d.Borders.Top);
      TakeSmaller(row.MinBottomBorder, d.Borders.Bottom);
      if (s.ColSpan <= 1 && !d.WidthLength.IsKeyword() && column.WidthLength.IsKeyword()) {
        column.WidthLength = d.WidthLength;
        const TTavraElement* e = s.Item->Element;
        if (e && !IsPercent(d.WidthLength) && e->GetCss().BoxSizing != kBoxSizingBorderBox) {
          const TTavraCssProperties& css = e->GetCss();
          column.WidthEdges = ItemToPixels(e, css.PaddingLeft, 0) + ItemToPixels(e, css.PaddingRight, 0) +
                              d.Borders.Left + d.Borders.Right;
        }
      }
    }
  }
}

TTavraTableCell* TTavraTableGrid::GetCell(int32_t column, int32_t row) {
  if (column < 0 || column >= ColCount || row < 0 || row >= RowCount) return nullptr;
  return &CellRows[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

const TTavraTableCell* TTavraTableGrid::GetCell(int32_t column, int32_t row) const {
  return const_cast<TTavraTableGrid*>(this)->GetCell(column, row);
}

void TTavraTableGrid::SpreadOverColumns(int32_t first, int32_t last, bool max, float amount) {
  if (first < 0 || first >= ColCount || last < 0 || last >= ColCount || last < first) return;
  if (max && SpreadMaxOverPercentColumns(first, last, amount)) return;
  double weightSum = 0;
  for (int32_t i = first; i <= last; ++i) weightSum += ColumnAt(i).MaxWidth;
  const double equal = double{amount} / (last - first + 1);
  double total = 0;
  for (int32_t i = first; i <= last; ++i) {
    TTavraTableColumn& column = ColumnAt(i);
    const double share = weightSum != 0 ? double{amount} * column.MaxWidth / weightSum : equal;
    float& value = max ? column.MaxWidth : column.MinWidth;
    value = static_cast<float>(value + share);
    total += share;
  }
  if (total < amount) {
    float& value = max ? ColumnAt(first).MaxWidth : ColumnAt(first).MinWidth;
    value = static_cast<float>(value + (amount - total));
  }
}

bool TTavraTableGrid::SpreadMaxOverPercentColumns(int32_t first, int32_t last, float amount) {
  // A spanning cell's max-content width goes to the percentage columns it spans as their
  // shares of the whole width: each is asked for its percentage of the cell, and the columns
  // without one share what is left (all percentages, they share it in proportion). The
  // width a table with percentage columns asks for follows from these.
  double percent = 0, others = 0, total = amount;
  int32_t plain = 0;
  for (int32_t i = first; i <= last; ++i) {
    const TTavraTableColumn& column = ColumnAt(i);
    total += column.MaxWidth;
    if (IsPercent(column.WidthLength)) {
      percent += PercentOf(column.WidthLength);
    } else {
      others += column.MaxWidth;
      ++plain;
    }
  }
  if (!(percent > 0)) return false;
  const double whole = plain == 0 ? percent : std::max(percent, 100.0);
  double given = 0;
  for (int32_t i = first; i <= last; ++i) {
    TTavraTableColumn& column = ColumnAt(i);
    if (!IsPercent(column.WidthLength)) continue;
    const double share = total * PercentOf(column.WidthLength) / whole;
    column.MaxWidth = static_cast<float>(std::max<double>(column.MaxWidth, share));
    given += column.MaxWidth;
  }
  const double rest = total - given - others;
  if (plain == 0 || rest <= 0) return true;
  for (int32_t i = first; i <= last; ++i) {
    TTavraTableColumn& column = ColumnAt(i);
    if (IsPercent(column.WidthLength)) continue;
    const double share = others > 0 ? rest * column.MaxWidth / others : rest / plain;
    column.MaxWidth = static_cast<float>(column.MaxWidth + share);
  }
  return true;
}

float TTavraTableGrid::PercentMaxWidth() const {
  // Each percentage column asks for a table that gives its max-content width that share,
  // and the other columns together for one that leaves them theirs. The shares are taken
  // in column order from 100 %: a column that finds none left, or columns without one when
  // none is left, ask for a table as wide as any.
  double sum = 0, others = 0, left = 100, widest = 0;
  for (const TTavraTableColumn& column : Columns) {
    sum += column.MaxWidth;
    if (IsPercent(column.WidthLength)) {
      const double p = std::min<double>(std::max<double>(column.WidthLength.NumberValue(), 0), left);
      left -= p;
      if (p > 0) widest = std::max(widest, column.MaxWidth * 100 / p);
      else if (column.MaxWidth > 0) widest = kMaxTableCoordinate;
    } else {
      others += column.MaxWidth;
    }
  }
  if (!ScalesForPercentages) return static_cast<float>(sum);
  double result = std::max(sum, widest);
  if (others > 0) result = std::max(result, left > 0 ? others * 100 / left : double{kMaxTableCoordinate});
  return static_cast<float>(std::min(result, double{kMaxTableCoordinate}));
}

float TTavraTableGrid::ComputeColumnWidths(float available, bool shrink, bool fixed, float& maxTotal) {
  HasPercentColumns = false;
  const double a = available;
  if (fixed) {
    double sum = 0;
    int32_t keywords = 0;
    for (TTavraTableColumn& column : Columns) {
      if (IsPercent(column.WidthLength)) {
        column.Width = column.WidthLength.Resolve(available);
        HasPercentColumns = true;
        sum += column.Width;
      } else if (!column.WidthLength.IsKeyword()) {
        column.Width = column.WidthLength.Resolve(available) + column.WidthEdges;
        sum += column.Width;
      } else {
        column.Width = 0;
        ++keywords;
      }
    }
    if (keywords > 0 && sum < a)
      for (TTavraTableColumn& column : Columns)
        if (column.WidthLength.IsKeyword()) column.Width = static_cast<float>((a - sum) / keywords);
    maxTotal = available;
    return available;
  }
  if (shrink) {
    // A table of automatic width with percentage columns is as wide as gives each column its
    // share and the others their max-content widths, when the room allows: its percentages
    // are shares of that width, not of the room.
    const bool percent = std::any_of(Columns.begin(), Columns.end(),
                                     [](const TTavraTableColumn& column) { return IsPercent(column.WidthLength); });
    const float wanted = percent ? PercentMaxWidth() : available;
    if (wanted < available) return ComputeColumnWidths(wanted, false, false, maxTotal);
  }
  double total = 0, autoMin = 0, autoMax = 0, maxSum = 0;
  for (TTavraTableColumn& column : Columns) {
    maxSum += column.MaxWidth;
    if (!column.WidthLength.IsKeyword()) {
      column.Width = std::max(column.WidthLength.Resolve(available) + column.WidthEdges, column.MinWidth);
      if (IsPercent(column.WidthLength)) HasPercentColumns = true;
    } else {
      column.Width = column.MinWidth;
      autoMin += column.MinWidth;
      autoMax += column.MaxWidth;
    }
    total += column.Width;
  }
  maxTotal = static_cast<float>(maxSum);
  auto sumWidths = [this]() {
    double t = 0;
    for (const TTavraTableColumn& column : Columns) t += column.Width;
    return t;
  };
  if (static_cast<float>(total) == available) return available;
  if (total > a) {
    double p = 0, rest = 0;
    for (const TTavraTableColumn& column : Columns) {
      if (IsPercent(column.WidthLength)) p += column.WidthLength.NumberValue();
      else rest += column.Width;
    }
    if (p > 0) {
      const double scale = 100 / p;
      double u = a - rest;
      for (const TTavraTableColumn& column : Columns) {
        if (!IsPercent(column.WidthLength)) continue;
        const double q = column.WidthLength.NumberValue() * scale;
        if (q > 0) u = std::max(u, column.MinWidth * 100 / q);
      }
      double t = rest;
      for (TTavraTableColumn& column : Columns) {
        if (!IsPercent(column.WidthLength)) continue;
        column.Width = static_cast<float>(column.WidthLength.NumberValue() * scale / 100 * u);
        t += column.Width;
      }
      total = t;
    }
    return static_cast<float>(total);
  }
  if (ColCount > 0) {
    if (a < total - autoMin + autoMax) {
      DistributeExtraWidth(0, ColCount - 1, static_cast<float>(a - total));
    } else {
      for (TTavraTableColumn& column : Columns)
        if (column.WidthLength.IsKeyword()) column.Width = column.MaxWidth;
      total = sumWidths();
      if (static_cast<float>(total) == available || (shrink && !HasPercentColumns)) return static_cast<float>(total);
      GrowAutoColumns(0, ColCount - 1, static_cast<float>(a - total));
    }
  }
  return static_cast<float>(sumWidths());
}

void TTavraTableGrid::DistributeExtraWidth(int32_t first, int32_t last, float amountIn) {
  if (first < 0 || first >= ColCount || last < 0 || last >= ColCount || last < first) return;
  double amount = amountIn;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<int32_t> candidates;
    for (int32_t i = first; i <= last; ++i) {
      const TTavraCssLength& l = ColumnAt(i).WidthLength;
      if (pass == 2 || (pass == 0 && l.IsKeyword()) || (pass == 1 && IsPercent(l))) candidates.push_back(i);
    }
    double given = 0;
    if (!candidates.empty()) {
      double room = 0;
      for (int32_t i : candidates) room += double{ColumnAt(i).MaxWidth} - ColumnAt(i).MinWidth;
      if (room == 0) {
        TTavraTableColumn& column = ColumnAt(candidates.back());
        column.Width = static_cast<float>(column.Width + amount);
        given = amount;
      } else {
        for (int32_t i : candidates) {
          TTavraTableColumn& column = ColumnAt(i);
          const double share = amount * (double{column.MaxWidth} - column.MinWidth) / room;
          if (column.Width + share >= column.MinWidth) {
            column.Width = static_cast<float>(column.Width + share);
            given += share;
          } else {
            given += double{column.MinWidth} - column.Width;
            column.Width = column.MinWidth;
          }
        }
        if (pass >= 1 && given < amount) {
          TTavraTableColumn& column = ColumnAt(candidates.front());
          column.Width = static_cast<float>(column.Width + (amount - given));
          given = amount;
        }
      }
    }
    if (Near(given, amount)) return;
    amount -= given;
  }
}

void TTavraTableGrid::GrowAutoColumns(int32_t first, int32_t last, float amount) {
  if (first < 0 || first >= ColCount || last < 0 || last >= ColCount || last < first) return;
  double s = 0;
  int32_t lastKeyword = -1;
  for (int32_t i = first; i <= last; ++i)
    if (ColumnAt(i).WidthLength.IsKeyword()) {
      s += ColumnAt(i).MaxWidth;
      lastKeyword = i;
    }
  if (lastKeyword < 0) {
    // Only percentage columns: they keep their proportions, as a browser grows them.
    double percent = 0;
    bool allPercent = true;
    for (int32_t i = first; i <= last; ++i) {
      percent += PercentOf(ColumnAt(i).WidthLength);
      allPercent = allPercent && IsPercent(ColumnAt(i).WidthLength);
    }
    if (allPercent && percent > 0) {
      for (int32_t i = first; i <= last; ++i) {
        TTavraTableColumn& column = ColumnAt(i);
        column.Width = static_cast<float>(column.Width + amount * PercentOf(column.WidthLength) / percent);
      }
      return;
    }
  }
  if (lastKeyword < 0 || s <= 0) {
    DistributeExtraWidth(first, last, amount);
    return;
  }
  double given = 0;
  for (int32_t i = first; i <= last; ++i) {
    TTavraTableColumn& column = ColumnAt(i);
    if (!column.WidthLength.IsKeyword()) continue;
    const double share = double{amount} * column.MaxWidth / s;
    column.Width = static_cast<float>(column.Width + share);
    given += share;
  }
  if (given < amount) ColumnAt(lastKeyword).Width = static_cast<float>(ColumnAt(lastKeyword).Width + (amount - given));
}

void TTavraTableGrid::DistributeTableHeight(float target) {
  double sum = 0;
  for (TTavraTableRow& row : Rows) {
    if (IsFixedLength(row.HeightLength) && row.Height < row.HeightLength.NumberValue())
      row.Height = row.HeightLength.NumberValue();
    row.BaseHeight = row.Height;
    sum += row.Height;
  }
  if (!(sum < target)) return;
  double extra = target - sum;
  int32_t autoRows = 0;
  for (TTavraTableRow& row : Rows) {
    if (IsPercent(row.HeightLength)) {
      row.Height = std::max(row.HeightLength.Resolve(target), row.BaseHeight);
      extra -= double{row.Height} - row.BaseHeight;
    } else if (row.HeightLength.IsKeyword()) {
      ++autoRows;
    }
    if (extra <= 0) break;
  }
  if (extra < 0) {
    double excess = -extra;
    for (auto it = Rows.rbegin(); it != Rows.rend() && excess > 0; ++it) {
      const double above = double{it->Height} - it->BaseHeight;
      if (above <= 0) continue;
      const double give = std::min(above, excess);
      it->Height = static_cast<float>(it->Height - give);
      excess -= give;
    }
  } else if (extra > 0 && RowCount > 0) {
    for (TTavraTableRow& row : Rows) {
      if (autoRows == 0) row.Height = static_cast<float>(row.Height + extra / RowCount);
      else if (row.HeightLength.IsKeyword()) row.Height = static_cast<float>(row.Height + extra / autoRows);
    }
  }
}

float TTavraTableGrid::RoundCoordinate(float v) {
  if (v >= kMaxTableCoordinate) return kMaxTableCoordinate;
  if (v < -kMaxTableCoordinate) return -kMaxTableCoordinate;
  if (!(v == v)) return 0;
  return static_cast<float>(std::nearbyint(double{v}));
}

void TTavraTableGrid::PlaceColumns(bool separate, const TTavraMargins& tableBorders, float spacing) {
  if (separate) {
    double x = spacing;
    for (TTavraTableColumn& column : Columns) {
      column.Left = RoundCoordinate(static_cast<float>(x));
      x += column.Width;
      column.Right = RoundCoordinate(static_cast<float>(x));
      x += spacing;
    }
    return;
  }
  double x = ColCount > 0 ? -std::min(tableBorders.Left, Columns.front().MinLeftBorder) : 0;
  for (int32_t i = 0; i < ColCount; ++i) {
    TTavraTableColumn& column = ColumnAt(i);
    if (i > 0) x -= std::min(ColumnAt(i - 1).MinRightBorder, column.MinLeftBorder);
    column.Left = RoundCoordinate(static_cast<float>(x));
    x += column.Width;
    column.Right = RoundCoordinate(static_cast<float>(x));
  }
}

void TTavraTableGrid::PlaceRows(bool separate, const TTavraMargins& tableBorders, float spacing) {
  if (separate) {
    double y = spacing;
    for (TTavraTableRow& row : Rows) {
      row.Top = RoundCoordinate(static_cast<float>(y));
      row.Bottom = RoundCoordinate(static_cast<float>(y + row.Height));
      y = double{row.Bottom} + spacing;
    }
    return;
  }
  double y = RowCount > 0 ? -std::min(tableBorders.Top, Rows.front().MinTopBorder) : 0;
  for (int32_t i = 0; i < RowCount; ++i) {
    TTavraTableRow& row = RowAt(i);
    if (i > 0) y -= std::min(row.MinTopBorder, RowAt(i - 1).MinBottomBorder);
    row.Top = RoundCoordinate(static_cast<float>(y));
    row.Bottom = RoundCoordinate(static_cast<float>(y + row.Height));
    y = row.Bottom;
  }
}

}  // namespace tavra
