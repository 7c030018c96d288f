// The table grid on its own: where cells land, the slot caps (the hostile span page under
// a memory cap), smallest borders, spreading spanning cells, column widths, table height
// and the placement of columns and rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavra/layout/table.h"
#include "tests/tavra/support/documenttest.h"
#include "tests/tavra/support/layoutdump.h"
#include "tests/tavra/support/memorycap.h"

namespace tavra {
namespace {

TTavraCssLength Auto() { return MakeKeywordLength(0); }
TTavraCssLength Px(float v) { return MakeCssLength(cssUnitsPx, v); }
TTavraCssLength Pct(float v) { return MakeCssLength(cssUnitsPercentage, v); }

// A grid fed with stand-in boxes.
struct TGridBuilder {
  TTavraTableGrid Grid;
  std::vector<std::unique_ptr<TTavraRenderItem>> Boxes;
  TTavraRenderItem* Box() { return Boxes.emplace_back(std::make_unique<TTavraRenderItem>(nullptr)).get(); }
  void Row() { Grid.AddRow(Box(), Auto()); }
  TTavraRenderItem* Cell(int32_t colSpan = 1, int32_t rowSpan = 1, TTavraCssLength width = Auto(),
                         TTavraMargins borders = {}) {
    TTavraRenderItem* item = Box();
    Grid.AddCell(item, colSpan, rowSpan, width, Auto(), borders);
    return item;
  }
  // The column of a cell in a row, -1 when it is not there.
  int32_t ColumnOf(int32_t row, const TTavraRenderItem* item) const {
    const TTavraTableCellList& list = Grid.CellRows[static_cast<size_t>(row)];
    for (size_t c = 0; c < list.size(); ++c)
      if (list[c].Item == item) return static_cast<int32_t>(c);
    return -1;
  }
};

TEST(TableGrid, SpanAttributes) {
  testing::TStyledDocument d(
      "<table><tr><td id=a rowspan=0 colspan=5000><td id=b rowspan=-2 colspan=99999999999>"
      "<td id=c rowspan=word colspan=' 3 '><td id=d rowspan=70000 colspan=2x><td id=e></tr></table>");
  struct TCase {
    const char* Id;
    int32_t Col, Row;
  };
  const TCase cases[] = {{"a", 1000, 1}, {"b", 1, 1}, {"c", 3, 1}, {"d", 1, 65534}, {"e", 1, 1}};
  for (const TCase& c : cases) {
    EXPECT_EQ(TTavraRenderTable::GetSpanAttribute(d.ById(c.Id), "colspan", 1000), c.Col) << c.Id;
    EXPECT_EQ(TTavraRenderTable::GetSpanAttribute(d.ById(c.Id), "rowspan", 65534), c.Row) << c.Id;
  }
}

TEST(TableGrid, RowSpansSkipCoveredSlotsAndEndAtTheirGroup) {
  TGridBuilder b;
  b.Grid.CloseRowGroup();
  b.Row();
  TTavraRenderItem* tall = b.Cell(1, 2);
  b.Cell();
  b.Row();
  TTavraRenderItem* next = b.Cell();  // column 0 is covered
  b.Row();
  TTavraRenderItem* deep = b.Cell(1, 3);  // second-to-last row of the group
  b.Row();
  TTavraRenderItem* wide = b.Cell(2, 1);  // column 0 is covered by deep
  b.Grid.CloseRowGroup();
  b.Row();
  TTavraRenderItem* after = b.Cell();  // a new group: nothing covered
  b.Grid.CloseRowGroup();
  b.Grid.Finish();
  EXPECT_EQ(b.ColumnOf(1, next), 1);
  EXPECT_EQ(b.ColumnOf(3, wide), 1);
  EXPECT_EQ(b.Grid.GetCell(0, 2)->RowSpan, 2);  // cut at the group's end
  EXPECT_EQ(b.ColumnOf(4, after), 0);
  EXPECT_EQ(b.Grid.RowCount, 5);
  EXPECT_EQ(b.Grid.ColCount, 3);
  EXPECT_EQ(b.Grid.GetCell(0, 0)->Item, tall);
  EXPECT_EQ(b.Grid.GetCell(0, 2)->Item, deep);
  EXPECT_EQ(b.Grid.GetCell(2, 0)->Item, nullptr);  // filled up
  EXPECT_EQ(b.Grid.GetCell(3, 0), nullptr);
  EXPECT_EQ(b.Grid.GetCell(0, 5), nullptr);
}

TEST(TableGrid, ColumnSpanOverACoveredSlotClaimsBoth) {
  TGridBuilder b;
  b.Row();
  b.Cell();
  b.Cell(1, 2);  // covers column 1 of the next row
  b.Row();
  TTavraRenderItem* wide = b.Cell(2, 1);
  b.Grid.Finish();
  EXPECT_EQ(b.ColumnOf(1, wide), 0);
  EXPECT_EQ(b.Grid.GetCell(0, 1)->ColSpan, 2);
  EXPECT_EQ(b.Grid.ColCount, 2);
}

TEST(TableGrid, LongRowsAreCutToTheSlotCap) {
  TGridBuilder b;
  for (int r = 0; r < 2000; ++r) {
    b.Row();
    if (r == 0) {
      for (int c = 0; c < 599; ++c) b.Cell();
      b.Cell();
    } else if (r == 1) {
      for (int c = 0; c < 498; ++c) b.Cell();
      b.Cell(5);  // reaches past column 500
    } else {
      b.Cell();
    }
  }
  b.Grid.Finish();
  EXPECT_EQ(b.Grid.ColCount, 500);
  EXPECT_EQ(b.Grid.GetCell(498, 1)->ColSpan, 2);
  EXPECT_LE(b.Grid.SlotCount(), 1000000);
  for (const TTavraTableCellList& row : b.Grid.CellRows) EXPECT_EQ(row.size(), 500u);
}

// One cell spanning 1000 columns and 65534 rows, then 65533 one-cell rows: each covered
// slot skipped is an extra slot, so the whole table stays within the budget instead of
// making some 65 million slots.
TEST(TableGrid, HostileRowSpanPageStaysWithinTheSlotBudget) {
  if (!testing::InMemoryCap(200)) return;
  TGridBuilder b;
  TTavraRenderItem* cell = b.Box();  // one stand-in serves every cell
  b.Grid.CloseRowGroup();
  b.Grid.AddRow(nullptr, Auto());
  b.Grid.AddCell(cell, 1000, 65534, Auto(), Auto(), {});
  for (int r = 1; r < 65534; ++r) {
    b.Grid.AddRow(nullptr, Auto());
    b.Grid.AddCell(cell, 1, 1, Auto(), Auto(), {});
  }
  EXPECT_LE(b.Grid.ExtraSpanTotal, kMaxTableExtraSlots);
  EXPECT_LE(b.Grid.SlotCount(), int64_t{kMaxTableExtraSlots} + 65534);
  b.Grid.CloseRowGroup();
  b.Grid.Finish();
  EXPECT_EQ(b.Grid.RowCount, 65534);
  EXPECT_EQ(b.Grid.ColCount, 1000000 / 65534);
  EXPECT_LE(b.Grid.SlotCount(), int64_t{kMaxTableSlots});
  EXPECT_EQ(b.Grid.GetCell(0, 0)->ColSpan, 1000000 / 65534);
}

TEST(TableGrid, SmallestBordersAndColumnWidthLengths) {
  TGridBuilder b;
  const float lefts[] = {0, 2, 1};
  const TTavraCssLength widths[] = {Pct(30), Px(100), Auto()};
  for (int r = 0; r < 3; ++r) {
    b.Row();
    b.Cell(1, 1, widths[r], {lefts[r], 4, 0, 3});
    b.Cell(2, 1, Px(70), {0, 0, 0, 5});  // spanning: no column width
  }
  b.Grid.Finish();
  const TTavraTableColumn& c0 = b.Grid.ColumnAt(0);
  EXPECT_EQ(c0.MinLeftBorder, 1);  // 0 replaced by 2, then 2 and 1 give 1
  EXPECT_EQ(c0.MinRightBorder, 4);
  EXPECT_EQ(b.Grid.RowAt(0).MinBottomBorder, 3);
  EXPECT_EQ(c0.WidthLength.UnitKind(), cssUnitsPercentage);
  EXPECT_EQ(c0.WidthLength.NumberValue(), 30);
  EXPECT_TRUE(b.Grid.ColumnAt(1).WidthLength.IsKeyword());
  EXPECT_EQ(ClampTableLength(Px(3e9f)).NumberValue(), 10000000);
  EXPECT_EQ(ClampTableLength(Pct(-3e9f)).NumberValue(), -10000000);
}

TEST(TableGrid, SpreadingWeighsByMaximumWidths) {
  struct TCase {
    float Max0, Max1, Amount, Want0, Want1;
  };
  const TCase cases[] = {{100, 300, 200, 150, 450}, {0, 0, 200, 100, 100}};
  for (const TCase& c : cases) {
    TGridBuilder b;
    b.Row();
    b.Cell();
    b.Cell();
    b.Grid.Finish();
    b.Grid.ColumnAt(0).MaxWidth = c.Max0;
    b.Grid.ColumnAt(1).MaxWidth = c.Max1;
    b.Grid.SpreadMaxOverColumns(0, 1, c.Amount);
    EXPECT_FLOAT_EQ(b.Grid.ColumnAt(0).MaxWidth, c.Want0);
    EXPECT_FLOAT_EQ(b.Grid.ColumnAt(1).MaxWidth, c.Want1);
    b.Grid.SpreadMinOverColumns(0, 1, 40);  // weighed by the maxima too
    EXPECT_FLOAT_EQ(b.Grid.ColumnAt(0).MinWidth + b.Grid.ColumnAt(1).MinWidth, 40);
    b.Grid.SpreadMaxOverColumns(1, 2, 1000);  // out of range: nothing
    EXPECT_FLOAT_EQ(b.Grid.ColumnAt(1).MaxWidth, c.Want1);
  }
}

// The grid a laid-out page's first table gathered.
const TTavraTableGrid* FirstGrid(const TTavraRenderItem* root) {
  std::vector<const TTavraRenderItem*> pending{root};
  while (!pending.empty()) {
    const TTavraRenderItem* item = pending.back();
    pending.pop_back();
    if (const auto* table = dynamic_cast<const TTavraRenderTable*>(item)) return table->Grid.get();
    for (const auto& child : item->Children) pending.push_back(child.get());
  }
  return nullptr;
}

TEST(TableGrid, ColumnWidthAttributesFillOnlyUnsizedColumns) {
  struct TCase {
    const char* Name;
    const char* Columns;
    const char* Cells;
    std::vector<const char*> Want;  // per column: "auto", "N px" or "N %"
  };
  const std::vector<TCase> cases = {
      {"cells win over col", "<col width=80><col width=80>", "<td style='width:30%'>a<td>b",
       {"30 %", "80 px"}},
      {"first sized cell from the top", "", "<td style='width:30%'>a</tr><tr><td style='width:100px'>b",
       {"30 %"}},
      {"col span sets several", "<col span=3 width=50%>", "<td>a<td>b<td>c<td>d", {"50 %", "50 %", "50 %", "auto"}},
      {"group without columns", "<colgroup span=2 width=40></colgroup><col width='12em'>", "<td>a<td>b<td>c",
       {"40 px", "40 px", "12 px"}},
      {"group with columns ignores its own", "<colgroup span=2 width=40><col width=7></colgroup>", "<td>a<td>b",
       {"7 px", "auto"}},
      {"malformed widths are ignored", "<col width=-5><col width='1.2.3'><col width=' 9 '>", "<td>a<td>b<td>c",
       {"auto", "auto", "9 px"}},
  };
  for (const TCase& c : cases) {
    testing::TLaidOutDocument d(std::string("<table>") + c.Columns + "<tr>" + c.Cells + "</table>");
    const TTavraTableGrid* grid = FirstGrid(d.Document->GetRootRenderItem());
    ASSERT_NE(grid, nullptr) << c.Name;
    ASSERT_EQ(grid->ColCount, static_cast<int32_t>(c.Want.size())) << c.Name;
    for (int32_t i = 0; i < grid->ColCount; ++i) {
      const TTavraCssLength& l = grid->ColumnAt(i).WidthLength;
      const std::string got = l.IsKeyword() ? "auto"
                                            : testing::LayoutNumber(l.NumberValue()) +
                                                  (l.UnitKind() == cssUnitsPercentage ? " %" : " px");
      EXPECT_EQ(got, c.Want[static_cast<size_t>(i)]) << c.Name << " column " << i;
    }
  }
}

struct TColumnCase {
  const char* Name;
  bool Fixed, Shrink;
  float Available;
  std::vector<TTavraCssLength> Lengths;
  std::vector<float> Min, Max;
  std::vector<float> Want;
  float Total;
};

TEST(TableGrid, ColumnWidths) {
  const std::vector<TColumnCase> cases = {
      {"fixed 100 px, 50 %, auto", true, false, 300, {Px(100), Pct(50), Auto()}, {0, 0, 0}, {0, 0, 0}, {100, 150, 50},
       300},
      {"fixed too wide overflows", true, false, 300, {Px(200), Px(200)}, {0, 0}, {0, 0}, {200, 200}, 300},
      {"auto table keeps its content width", false, true, 500, {Auto(), Auto()}, {10, 20}, {40, 60}, {40, 60}, 100},
      {"fixed-width container fills", false, false, 200, {Auto(), Auto()}, {10, 20}, {40, 60}, {80, 120}, 200},
      {"percentages normalised", false, true, 200, {Pct(50), Pct(50)}, {300, 100}, {300, 100}, {300, 300}, 600},
      {"between min and max", false, true, 100, {Auto(), Auto()}, {20, 20}, {80, 40}, {65, 35}, 100},
      // Percentages that add up to less than the table grow in proportion to them, as a
      // browser grows them (the first took most of the rest: it asked for the most content).
      {"percentages alone keep their proportions", false, false, 400, {Pct(40), Pct(10), Pct(25)}, {5, 5, 5},
       {60, 10, 10}, {213.33f, 53.33f, 133.33f}, 400},
      // The percentage column's max-content width is a quarter of the table (80), as a
      // browser sizes it; the room does not enter.
      {"percentage share of the content's width", false, true, 400, {Pct(25), Auto()}, {10, 10}, {20, 20}, {20, 60},
       80},
  };
  for (const TColumnCase& c : cases) {
    TGridBuilder b;
    b.Row();
    for (size_t i = 0; i < c.Lengths.size(); ++i) b.Cell(1, 1, c.Lengths[i]);
    b.Grid.Finish();
    for (size_t i = 0; i < c.Lengths.size(); ++i) {
      b.Grid.ColumnAt(static_cast<int32_t>(i)).MinWidth = c.Min[i];
      b.Grid.ColumnAt(static_cast<int32_t>(i)).MaxWidth = c.Max[i];
    }
    float maxTotal = 0;
    EXPECT_FLOAT_EQ(b.Grid.ComputeColumnWidths(c.Available, c.Shrink, c.Fixed, maxTotal), c.Total) << c.Name;
    for (size_t i = 0; i < c.Want.size(); ++i)
      EXPECT_NEAR(b.Grid.ColumnAt(static_cast<int32_t>(i)).Width, c.Want[i], 0.01) << c.Name << " column " << i;
  }
}

TEST(TableGrid, TableHeightDistribution) {
  struct TCase {
    const char* Name;
    std::vector<TTavraCssLength> Lengths;
    std::vector<float> Heights;
    float Target;
    std::vector<float> Want;
  };
  const std::vector<TCase> cases = {
      {"auto rows share", {Auto(), Auto()}, {50, 30}, 200, {110, 90}},
      {"percentage row first", {Pct(50), Auto()}, {50, 30}, 200, {100, 100}},
      {"excess taken back from the last row", {Pct(80), Pct(80)}, {10, 10}, 100, {80, 20}},
      {"no room: only fixed heights", {Px(40), Pct(90)}, {10, 10}, 30, {40, 10}},
      {"no auto row: all rows share", {Px(20), Px(20)}, {10, 10}, 100, {50, 50}},
  };
  for (const TCase& c : cases) {
    TTavraTableGrid g;
    for (size_t i = 0; i < c.Lengths.size(); ++i) g.AddRow(nullptr, c.Lengths[i]);
    g.Finish();
    for (size_t i = 0; i < c.Heights.size(); ++i) g.RowAt(static_cast<int32_t>(i)).Height = c.Heights[i];
    g.DistributeTableHeight(c.Target);
    for (size_t i = 0; i < c.Want.size(); ++i) EXPECT_FLOAT_EQ(g.RowAt(static_cast<int32_t>(i)).Height, c.Want[i]) << c.Name;
  }
}

TEST(TableGrid, PlacingColumnsAndRows) {
  TGridBuilder b;
  b.Row();
  for (int i = 0; i < 3; ++i) b.Cell(1, 1, Auto(), {1, 2, 1, 1});
  b.Row();
  for (int i = 0; i < 3; ++i) b.Cell(1, 1, Auto(), {1, 2, 2, 1});
  b.Grid.Finish();
  const float widths[] = {10, 20, 30};
  for (int i = 0; i < 3; ++i) b.Grid.ColumnAt(i).Width = widths[i];
  b.Grid.RowAt(0).Height = 10.5f;
  b.Grid.RowAt(1).Height = 10;
  b.Grid.PlaceColumns(true, {}, 2);
  const float separated[][2] = {{2, 12}, {14, 34}, {36, 66}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.Grid.ColumnAt(i).Left, separated[i][0]);
    EXPECT_EQ(b.Grid.ColumnAt(i).Right, separated[i][1]);
  }
  b.Grid.PlaceRows(true, {}, 2);
  EXPECT_EQ(b.Grid.RowAt(0).Bottom, 12);  // 12.5 rounds to even
  EXPECT_EQ(b.Grid.RowAt(1).Top, 14);     // from the rounded bottom
  // Collapsed: the table's left border 3 and cell borders 1 overlap by 1; between columns
  // the right border 2 and left border 1 overlap by 1.
  b.Grid.PlaceColumns(false, {3, 3, 3, 3}, 0);
  EXPECT_EQ(b.Grid.ColumnAt(0).Left, -1);
  EXPECT_EQ(b.Grid.ColumnAt(0).Right, 9);
  EXPECT_EQ(b.Grid.ColumnAt(1).Left, 8);
  b.Grid.PlaceRows(false, {3, 3, 0, 3}, 0);
  EXPECT_EQ(b.Grid.RowAt(0).Top, 0);  // a table without a top border
  EXPECT_EQ(b.Grid.RowAt(1).Top, 9);  // 10.5 rounds to 10, less the overlap of 1
  EXPECT_EQ(TTavraTableGrid::RoundCoordinate(2.5f), 2);
  EXPECT_EQ(TTavraTableGrid::RoundCoordinate(3.5f), 4);
  EXPECT_EQ(TTavraTableGrid::RoundCoordinate(4e7f), 10000000);
  EXPECT_EQ(TTavraTableGrid::RoundCoordinate(-4e7f), -10000000);
}

}  // namespace
}  // namespace tavra
