#pragma once
// Tables. The table box keeps its rows, columns and cells in one grid, gathered from its
// part of the render tree when the tree is built: header groups first, then body groups,
// stray rows and captions, then footer groups; row spans end at their group. The grid
// caps its slots (spans, and the slots a row span covers, share one budget) and finishes
// with the column width lengths and the smallest border widths per column and row.
//
// Layout measures every cell (minimum and maximum widths), spreads spanning cells over
// their columns, shares the width among the columns (automatic or fixed), places columns
// and rows in the separated or collapsed border model, sizes rows (row spans add their
// shortfall to their last row), shares a specified table height, places the cells,
// captions, rows, row groups and columns, all relative to the table's content box.
// Painting and point queries walk the captions and the grid directly (tablepaint.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tavra/css/lengths.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

struct TTavraTableRow {
  float Height = 0;
  float MinTopBorder = 0, MinBottomBorder = 0;
  float Top = 0, Bottom = 0;  // relative to the table's content box, before the caption offset
  float BaseHeight = 0;
  TTavraRenderItem* RowItem = nullptr;
  TTavraCssLength HeightLength;
};

struct TTavraTableColumn {
  float MinWidth = 0, MaxWidth = 0;
  float Width = 0;
  float MinLeftBorder = 0, MinRightBorder = 0;
  float Left = 0, Right = 0;  // relative to the table's content box
  TTavraCssLength WidthLength;
  // Added to a length WidthLength takes from a cell: that cell's paddings and borders,
  // since its width sizes its content box (0 for border-box cells and percentages).
  float WidthEdges = 0;
};

// One slot of the grid. What only a real cell has (its borders and specified sizes) is
// kept apart, so that the many empty slots a hostile table may have stay small.
struct TTavraTableCell {
  TTavraRenderItem* Item = nullptr;  // null in a slot that continues a span or fills a row
  int32_t ColSpan = 1, RowSpan = 1;
  float MinWidth = 0, MaxWidth = 0;
  int32_t Detail = -1;  // index into the grid's CellDetails; -1 in an empty slot
  float MeasuredMax = 0;  // the content's maximum width before the table's room limits it
  float MeasuredMaxHeight = -1;  // its outer height at that width; -1 when not measured so
};
struct TTavraTableCellDetail {
  TTavraMargins Borders{};  // left, right, top, bottom at the time the cell was added
  TTavraCssLength WidthLength, HeightLength;
};

void InitTableRow(TTavraTableRow& row, TTavraRenderItem* item, const TTavraCssLength& heightLength, float height);
void InitTableColumn(TTavraTableColumn& column, float minWidth, float maxWidth);
void InitTableCell(TTavraTableCell& cell);
// Numbers beyond ten million either way are cut to it; keywords and math stay.
TTavraCssLength ClampTableLength(const TTavraCssLength& length);

using TTavraTableCellList = std::vector<TTavraTableCell>;
using TTavraTableRowList = std::vector<TTavraTableRow>;
using TTavraTableColumnList = std::vector<TTavraTableColumn>;

// Extra slots a table may have beyond one per cell: column spans and the slots skipped
// under row spans together.
constexpr int32_t kMaxTableExtraSlots = 1000000;
// The finished grid holds at most this many slots (unless it has more rows).
constexpr int32_t kMaxTableSlots = 1000000;
constexpr float kMaxTableCoordinate = 10000000;

class TTavraTableGrid {
 public:
  TTavraTableGrid();

  void AddRow(TTavraRenderItem* rowItem, const TTavraCssLength& heightLength);
  void AddCell(TTavraRenderItem* cellItem, int32_t colSpan, int32_t rowSpan, const TTavraCssLength& widthLength,
               const TTavraCssLength& heightLength, const TTavraMargins& borders);
  bool IsCovered(int32_t row, int32_t column) const;
  void CloseRowGroup();
  void Finish();

  TTavraTableCell* GetCell(int32_t column, int32_t row);
  const TTavraTableCell* GetCell(int32_t column, int32_t row) const;
  TTavraTableColumn GetColumn(int32_t index) const { return Columns[static_cast<size_t>(index)]; }
  TTavraTableColumn& ColumnAt(int32_t index) { return Columns[static_cast<size_t>(index)]; }
  const TTavraTableColumn& ColumnAt(int32_t index) const { return Columns[static_cast<size_t>(index)]; }
  void SetColumn(int32_t index, const TTavraTableColumn& column) { Columns[static_cast<size_t>(index)] = column; }
  TTavraTableRow GetRow(int32_t index) const { return Rows[static_cast<size_t>(index)]; }
  TTavraTableRow& RowAt(int32_t index) { return Rows[static_cast<size_t>(index)]; }
  const TTavraTableRow& RowAt(int32_t index) const { return Rows[static_cast<size_t>(index)]; }
  void SetRow(int32_t index, const TTavraTableRow& row) { Rows[static_cast<size_t>(index)] = row; }
  // A slot's borders and lengths (zero borders and auto for an empty slot).
  const TTavraTableCellDetail& DetailOf(const TTavraTableCell& cell) const;

  void SpreadOverColumns(int32_t first, int32_t last, bool max, float amount);
  // The max-content share of spanned percentage columns and the rest's; false when the
  // span holds none.
  bool SpreadMaxOverPercentColumns(int32_t first, int32_t last, float amount);
  void SpreadMinOverColumns(int32_t first, int32_t last, float amount) { SpreadOverColumns(first, last, false, amount); }
  void SpreadMaxOverColumns(int32_t first, int32_t last, float amount) { SpreadOverColumns(first, last, true, amount); }

  // Column widths for an available width; returns the total, maxTotal the sum of maxima.
  float ComputeColumnWidths(float available, bool shrink, bool fixed, float& maxTotal);
  // The max-content width of the columns when some have percentage widths: each such
  // column at its share of it, the others together at what is left (their sum alone when
  // the table does not scale for them, see ScalesForPercentages).
  float PercentMaxWidth() const;
  void DistributeExtraWidth(int32_t first, int32_t last, float amount);
  void GrowAutoColumns(int32_t first, int32_t last, float amount);
  void DistributeTableHeight(float target);
  void PlaceColumns(bool separate, const TTavraMargins& tableBorders, float spacing);
  void PlaceRows(bool separate, const TTavraMargins& tableBorders, float spacing);
  static float RoundCoordinate(float v);

  // Slots held, empty ones included (tests of hostile tables read it).
  int64_t SlotCount() const;

  int32_t RowCount = 0, ColCount = 0;
  std::vector<TTavraTableCellList> CellRows;
  std::vector<TTavraTableCellDetail> CellDetails;
  TTavraTableColumnList Columns;
  TTavraTableRowList Rows;
  std::vector<TTavraRenderItem*> Captions;  // not owned
  float TopCaptionHeight = 0, BottomCaptionHeight = 0;
  bool HasPercentColumns = false;
  // Whether the table's max-content width grows so that its percentage columns get their
  // shares (see TTavraRenderTable::ScalesForPercentages).
  bool ScalesForPercentages = true;
  std::vector<int32_t> CoveredUntil;
  // The GroupStartRow at which each CoveredUntil entry was set: an entry from an earlier
  // row group covers nothing any more (closing a group thus costs nothing per column).
  std::vector<int32_t> CoveredGroup;
  int32_t GroupStartRow = 0;
  int32_t ExtraSpanTotal = 0;  // extra slots used: column spans and covered slots
  // The layout pass and containing block the cells' intrinsic widths were measured at: a
  // parent lays a table out several times a pass, and the cells keep no layout memory of
  // their measures (a large table had two entries a cell for them).
  uint64_t MeasuredPass = 0;
  TTavraContainingBlock MeasuredAt{};
};

// The box of a table or inline table.
class TTavraRenderTable : public TTavraRenderItem {
 public:
  using TTavraRenderItem::TTavraRenderItem;
  const char* KindName() const override { return "TTavraRenderTable"; }
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override { return std::make_unique<TTavraRenderTable>(Element); }
  float Layout(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x,
               float y) override;
  std::unique_ptr<TTavraRenderItem> BuildChildren() override;
  float GetTopCaptionHeight() const override { return Grid ? Grid->TopCaptionHeight : 0; }
  float GetBottomCaptionHeight() const override { return Grid ? Grid->BottomCaptionHeight : 0; }

  // 1 for a missing or malformed value and anything below 2, at most cap.
  static int32_t GetSpanAttribute(const TTavraElement* element, const char* name, int32_t cap);
  static bool IsAnonymousColumnWrapper(const TTavraRenderItem* item);

  enum class TColumnWalk { ApplyWidths, PlaceBoxes, PaintGroupBackgrounds, PaintColumnBackgrounds };
  // Visits the column groups and columns in order with a running column index; visit is
  // called in the paint modes for each box to paint.
  void WalkColumns(TColumnWalk mode, float offsetY, const std::function<void(TTavraRenderItem&)>& visit = {});

  std::unique_ptr<TTavraTableGrid> Grid;
  float SpacingX = 0, SpacingY = 0;

 private:
  void AddRowGroup(TTavraRenderItem& group);
  void AddRow(TTavraRenderItem& row);
  void AddCell(TTavraRenderItem& row, size_t index);
  void ApplyColumnWidthAttribute(const TTavraElement* element, int32_t index, int32_t span);
  void PlaceColumnBox(TTavraRenderItem& box, int32_t first, int32_t span, float offsetY);
  void MeasureCells(const TTavraContainingBlock& b, float h, TTavraFormattingContext* fc);
  // Whether the table asks for the width that gives its percentage columns their shares, as
  // a browser's does: not when its own width is a percentage of a table cell's (through
  // blocks of automatic width). It then asks for its columns' max-content widths.
  bool ScalesForPercentages() const;
  void ApplySpanningCells();
};

// A table row: its box rectangles are its cells' border boxes grown by its own top and
// bottom paddings and borders, in the table's content coordinates.
class TTavraRenderTableRow : public TTavraRenderItem {
 public:
  using TTavraRenderItem::TTavraRenderItem;
  const char* KindName() const override { return "TTavraRenderTableRow"; }
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override {
    return std::make_unique<TTavraRenderTableRow>(Element);
  }
  void GetBoxRects(std::vector<TTavraPosition>& rects) const override;
};

// The display of a box, none without an element.
uint8_t TableDisplayOf(const TTavraRenderItem* item);

}  // namespace tavra
