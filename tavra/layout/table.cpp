// The table box: gathering the grid from the render tree, the column walk, measuring the
// cells and laying the table out.
#include <algorithm>
#include <cmath>
#include <string>

#include "tavra/base/strutils.h"
#include "tavra/dom/element.h"
#include "tavra/layout/blocks.h"
#include "tavra/layout/floats.h"
#include "tavra/layout/table.h"

namespace tavra {

namespace {

bool IsRowGroup(uint8_t d) {
  return d == kDisplayTableRowGroup || d == kDisplayTableHeaderGroup || d == kDisplayTableFooterGroup;
}

bool IsPercent(const TTavraCssLength& l) { return !l.IsKeyword() && l.UnitKind() == cssUnitsPercentage; }

bool Quirks(const TTavraElement* e) {
  const TTavraDocumentServices& services = DocumentServices();
  return e && e->GetDocument() && services.QuirksMode && services.QuirksMode(e->GetDocument()) == 1;
}

// A box built again in place: the replacement takes the old box's slot, which frees it.
void BuildInPlace(TTavraRenderItem& parent, size_t index) {
  std::unique_ptr<TTavraRenderItem> replacement = parent.Children[index]->BuildChildren();
  if (replacement) {
    replacement->Parent = &parent;
    parent.Children[index] = std::move(replacement);
  }
}

// Wide enough for any content a page lays out on one line.
constexpr float kUnconstrainedWidth = 1000000;

// Parts of the table do not build children of their own, but their elements know their
// boxes like every other element.
void RegisterPart(TTavraRenderItem& box) {
  if (box.Element) box.Element->AddRenderItem(&box);
}

float HorizontalEdges(const TTavraRenderItem& item) { return item.LeftEdges() + item.RightEdges(); }
float VerticalEdges(const TTavraRenderItem& item) { return item.TopEdges() + item.BottomEdges(); }

}  // namespace

uint8_t TableDisplayOf(const TTavraRenderItem* item) {
  return item && item->Element ? item->Element->GetCss().Display : static_cast<uint8_t>(kDisplayNone);
}

int32_t TTavraRenderTable::GetSpanAttribute(const TTavraElement* element, const char* name, int32_t cap) {
  std::string value = "1";
  if (element) element->GetAttr(value, name, "1");
  int32_t n = ListStartValue(TrimSet(value, " \t\n\r\f"));
  if (n < 2) n = 1;
  return std::min(n, cap);
}

bool TTavraRenderTable::IsAnonymousColumnWrapper(const TTavraRenderItem* item) {
  // Wrappers nest only as deep as the table repair made them; walk them without recursion.
  std::vector<const TTavraRenderItem*> pending{item};
  while (!pending.empty()) {
    const TTavraRenderItem* box = pending.back();
    pending.pop_back();
    if (!box->Element || !box->Element->IsAnonymous || box->Children.empty()) return false;
    for (const auto& child : box->Children) {
      const uint8_t d = TableDisplayOf(child.get());
      if (d == kDisplayTableColumn || d == kDisplayTableColumnGroup) continue;
      pending.push_back(child.get());
    }
  }
  return true;
}

std::unique_ptr<TTavraRenderItem> TTavraRenderTable::BuildChildren() {
  Grid = std::make_unique<TTavraTableGrid>();
  for (auto& child : Children)
    if (TableDisplayOf(child.get()) == kDisplayTableHeaderGroup) AddRowGroup(*child);
  for (size_t i = 0; i < Children.size(); ++i) {
    const uint8_t d = TableDisplayOf(Children[i].get());
    if (d == kDisplayTableRowGroup) {
      AddRowGroup(*Children[i]);
    } else if (d == kDisplayTableRow) {
      AddRow(*Children[i]);
    } else if (d == kDisplayTableCaption) {
      BuildInPlace(*this, i);
      Grid->Captions.push_back(Children[i].get());
    }
  }
  for (auto& child : Children)
    if (TableDisplayOf(child.get()) == kDisplayTableFooterGroup) AddRowGroup(*child);
  Grid->Finish();
  WalkColumns(TColumnWalk::ApplyWidths, 0);
  SpacingX = SpacingY = 0;
  if (Element && Element->GetCss().BorderCollapse == kBorderCollapseSeparate) {
    const TTavraCssProperties& c = Element->GetCss();
    SpacingX = ItemToPixels(Element, c.BorderSpacingX, 0);
    SpacingY = ItemToPixels(Element, c.BorderSpacingY, 0);
  }
  if (Element) Element->AddRenderItem(this);
  return nullptr;
}

void TTavraRenderTable::AddRowGroup(TTavraRenderItem& group) {
  RegisterPart(group);
  Grid->CloseRowGroup();
  for (auto& child : group.Children)
    if (TableDisplayOf(child.get()) == kDisplayTableRow) AddRow(*child);
  Grid->CloseRowGroup();
}

void TTavraRenderTable::AddRow(TTavraRenderItem& row) {
  if (IsAnonymousColumnWrapper(&row)) return;
  RegisterPart(row);
  Grid->AddRow(&row, row.Element ? row.Element->GetCss().Height : MakeKeywordLength(0));
  for (size_t i = 0; i < row.Children.size(); ++i)
    if (TableDisplayOf(row.Children[i].get()) == kDisplayTableCell) AddCell(row, i);
}

void TTavraRenderTable::AddCell(TTavraRenderItem& row, size_t index) {
  BuildInPlace(row, index);
  TTavraRenderItem& cell = *row.Children[index];
  const int32_t colSpan = GetSpanAttribute(cell.Element, "colspan", 1000);
  const int32_t rowSpan = GetSpanAttribute(cell.Element, "rowspan", 65534);
  const TTavraCssProperties& c = cell.Element->GetCss();
  Grid->AddCell(&cell, colSpan, rowSpan, c.Width, c.Height, cell.Borders);
}

void TTavraRenderTable::ApplyColumnWidthAttribute(const TTavraElement* element, int32_t index, int32_t span) {
  std::string text;
  if (element) element->GetAttr(text, "width", "");
  if (text.empty()) return;
  std::string value = TrimSet(text, " \n\r\t\f");
  bool percent = false;
  if (!value.empty() && value.back() == '%') {
    percent = true;
    value.pop_back();
  }
  const std::string number = NumericPrefix(value);
  if (number.empty() || std::count(number.begin(), number.end(), '.') > 1 || number == ".") return;
  double v = std::strtod(number.c_str(), nullptr);
  v = std::clamp(v, -10000000.0, 10000000.0);
  const TTavraCssLength length = MakeCssLength(percent ? cssUnitsPercentage : cssUnitsPx, static_cast<float>(v));
  for (int32_t j = 0; j < span; ++j) {
    const int64_t k = int64_t{index} + j;
    if (k >= Grid->ColCount) break;
    TTavraTableColumn& column = Grid->ColumnAt(static_cast<int32_t>(k));
    if (column.WidthLength.IsKeyword()) column.WidthLength = length;
  }
}

void TTavraRenderTable::PlaceColumnBox(TTavraRenderItem& box, int32_t first, int32_t span, float offsetY) {
  box.Pos = TTavraPosition();
  if (first >= Grid->ColCount || Grid->RowCount == 0 || first < 0) return;
  const int32_t last = static_cast<int32_t>(std::min<int64_t>(int64_t{first} + span, Grid->ColCount)) - 1;
  if (last < first) return;
  const float x = Grid->ColumnAt(first).Left;
  box.Pos.X = x;
  box.Pos.Width = Grid->ColumnAt(last).Right - x;
  box.Pos.Y = offsetY + Grid->RowAt(0).Top;
  box.Pos.Height = Grid->RowAt(Grid->RowCount - 1).Bottom - Grid->RowAt(0).Top;
}

void TTavraRenderTable::WalkColumns(TColumnWalk mode, float offsetY,
                                    const std::function<void(TTavraRenderItem&)>& visit) {
  if (!Grid) return;
  const bool painting = mode == TColumnWalk::PaintGroupBackgrounds || mode == TColumnWalk::PaintColumnBackgrounds;
  int64_t index = 0;
  auto column = [&](TTavraRenderItem& box) {
    const int32_t span = GetSpanAttribute(box.Element, "span", 1000);
    const int32_t at = static_cast<int32_t>(std::min<int64_t>(index, INT32_MAX));
    if (mode == TColumnWalk::ApplyWidths) {
      RegisterPart(box);
      ApplyColumnWidthAttribute(box.Element, at, span);
    }
    else if (mode == TColumnWalk::PlaceBoxes) PlaceColumnBox(box, at, span, offsetY);
    else if (mode == TColumnWalk::PaintColumnBackgrounds && visit) visit(box);
    if (!painting) index = std::min<int64_t>(index + span, INT32_MAX);
  };
  // Anonymous wrappers are entered through a stack of (box, next child) frames.
  std::vector<std::pair<TTavraRenderItem*, size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& [box, next] = stack.back();
    if (next >= box->Children.size()) {
      stack.pop_back();
      continue;
    }
    TTavraRenderItem& child = *box->Children[next++];
    const uint8_t d = TableDisplayOf(&child);
    if (d == kDisplayTableColumnGroup) {
      bool hasColumns = false;
      for (const auto& k : child.Children) hasColumns = hasColumns || TableDisplayOf(k.get()) == kDisplayTableColumn;
      if (!hasColumns) {
        if (mode == TColumnWalk::PaintGroupBackgrounds && visit) visit(child);
        else if (!painting) column(child);
        continue;
      }
      if (mode == TColumnWalk::PaintGroupBackgrounds) {
        if (visit) visit(child);
        continue;
      }
      const int32_t first = static_cast<int32_t>(std::min<int64_t>(index, INT32_MAX));
      if (mode == TColumnWalk::ApplyWidths) RegisterPart(child);
      for (auto& k : child.Children)
        if (TableDisplayOf(k.get()) == kDisplayTableColumn) column(*k);
      if (mode == TColumnWalk::PlaceBoxes)
        PlaceColumnBox(child, first, static_cast<int32_t>(std::min<int64_t>(index - first, INT32_MAX)), offsetY);
    } else if (d == kDisplayTableColumn) {
      column(child);
    } else if (child.Element && child.Element->IsAnonymous && IsAnonymousColumnWrapper(&child)) {
      stack.emplace_back(&child, 0);
    }
  }
}

namespace {

// The width a cell laid out at width w asks for: its layout's answer where that fits w. More
// than w is checked against the min-content width, and the cell grows no further than
// that: a layout may ask for more than its content needs (a wrapping row asks for its
// items side by side).
float WidthAsked(TTavraRenderItem& cell, const TTavraContainingBlock& b, float w, TTavraFormattingContext* fc) {
  const float asked = cell.LayoutOnce(b.WithWidth(0, w), fc, false, 0, 0);
  if (asked <= w) return asked;
  cell.ResolveEdges(0);
  const float least = cell.LayoutOnce(b.WithWidth(4, HorizontalEdges(cell)), fc, false, 0, 0);
  cell.ResolveEdges(w);
  return std::max(w, least);
}

}  // namespace

void TTavraRenderTable::MeasureCells(const TTavraContainingBlock& b, float h, TTavraFormattingContext* fc) {
  TTavraTableGrid& g = *Grid;
  if (g.ColCount == 1 && b.Width.Kind != skAuto) {
    for (int32_t r = 0; r < g.RowCount; ++r) {
      TTavraTableCell* s = g.GetCell(0, r);
      if (!s || !s->Item) continue;
      const float w = WidthAsked(*s->Item, b, b.RenderWidth.Value - h, fc);
      s->MinWidth = s->MaxWidth = w;
      s->Item->Pos.Width = w - HorizontalEdges(*s->Item);
    }
    // The cells' widths are this width's now, not the measurements kept for the pass.
    g.MeasuredPass = 0;
  } else {
    // A table measures its cells' maximum widths at one width whatever room its parent
    // gives it this time (a width of its own too: a percentage of the room is as changing),
    // and limits them to the room: a parent lays the table out at several widths, and each
    // of those would otherwise measure every cell (and the tables inside it) afresh, which
    // multiplies with every level of nesting.
    const float room = b.RenderWidth.Value - h;
    const float maxAt = b.Width.Kind == skAuto || (b.SizeMode & 4) ? std::max(room, kUnconstrainedWidth) : room;
    const TTavraContainingBlock maxCb = b.WithWidth(4, maxAt);
    const bool measured = g.MeasuredPass == CurrentLayoutPass() && SameMeasuringCb(g.MeasuredAt, maxCb);
    for (int32_t r = 0; r < g.RowCount; ++r)
      for (int32_t c = 0; c < g.ColCount; ++c) {
        TTavraTableCell* s = g.GetCell(c, r);
        if (!s->Item) continue;
        TTavraRenderItem& cell = *s->Item;
        const TTavraCssLength& wl = g.ColumnAt(c).WidthLength;
        if (!wl.IsKeyword() && !IsPercent(wl)) {
          const float w = wl.Resolve(b.Width.Value) + g.ColumnAt(c).WidthEdges;
          s->MinWidth = s->MaxWidth = std::max(w, WidthAsked(cell, b, w, fc));
          cell.Pos.Width = s->MinWidth - HorizontalEdges(cell);
          s->MeasuredMaxHeight = -1;
        } else {
          if (!measured) {
            cell.ResolveEdges(0);
            s->MinWidth = cell.LayoutOnce(b.WithWidth(4, HorizontalEdges(cell)), fc, false, 0, 0);
            s->MeasuredMax = cell.LayoutOnce(maxCb, fc, false, 0, 0);
            s->MeasuredMaxHeight = cell.OuterHeight();
          }
          // Limited to the room, but never below what the cell cannot do without: measured
          // at no room, a table still asks for its cells' min-content widths. A spanning
          // cell's room holds the spacing between the columns it spans too: limited to the
          // table's room alone, a table laid out again at its own width lost that spacing.
          const int32_t last = static_cast<int32_t>(std::min<int64_t>(int64_t{c} + s->ColSpan, g.ColCount)) - 1;
          const float spanned = room + SpacingX * static_cast<float>(last - c);
          s->MaxWidth = std::max(s->MinWidth, std::min(s->MeasuredMax, spanned));
        }
      }
    g.MeasuredPass = CurrentLayoutPass();
    g.MeasuredAt = maxCb;
  }
  for (int32_t c = 0; c < g.ColCount; ++c) {
    TTavraTableColumn& column = g.ColumnAt(c);
    column.MinWidth = column.MaxWidth = 0;
    for (int32_t r = 0; r < g.RowCount; ++r) {
      const TTavraTableCell* s = g.GetCell(c, r);
      if (!s->Item || s->ColSpan > 1) continue;
      column.MinWidth = std::max(column.MinWidth, s->MinWidth);
      column.MaxWidth = std::max(column.MaxWidth, s->MaxWidth);
    }
  }
}

bool TTavraRenderTable::ScalesForPercentages() const {
  if (!IsPercent(Element->GetCss().Width)) return true;
  for (const TTavraRenderItem* box = Parent; box && box->Element; box = box->Parent) {
    if (TableDisplayOf(box) == kDisplayTableCell) return false;
    const TTavraCssProperties& c = box->Element->GetCss();
    if (!c.Width.IsKeyword() || c.Position == kPositionAbsolute || c.Position == kPositionFixed) return true;
  }
  return true;
}

void TTavraRenderTable::ApplySpanningCells() {
  TTavraTableGrid& g = *Grid;
  for (int32_t c = 0; c < g.ColCount; ++c)
    for (int32_t r = 0; r < g.RowCount; ++r) {
      const TTavraTableCell* s = g.GetCell(c, r);
      if (!s->Item || s->ColSpan <= 1) continue;
      const int32_t last = static_cast<int32_t>(std::min<int64_t>(int64_t{c} + s->ColSpan, g.ColCount)) - 1;
      double sumMin = 0, sumMax = 0;
      for (int32_t k = c; k <= last; ++k) {
        sumMin += g.ColumnAt(k).MinWidth;
        sumMax += g.ColumnAt(k).MaxWidth;
      }
      // The spacing between the columns it spans is the cell's already.
      const double inner = double{SpacingX} * (last - c);
      const double wantMin = s->MinWidth - inner, wantMax = s->MaxWidth - inner;
      if (sumMin < wantMin) g.SpreadMinOverColumns(c, last, static_cast<float>(wantMin - sumMin));
      if (sumMax < wantMax) g.SpreadMaxOverColumns(c, last, static_cast<float>(wantMax - sumMax));
    }
}

float TTavraRenderTable::Layout(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool, float x,
                                float y) {
  if (!Grid || !Element) return 0;
  TTavraTableGrid& g = *Grid;
  const TTavraCssProperties& css = Element->GetCss();
  const bool separate = css.BorderCollapse == kBorderCollapseSeparate;
  TTavraContainingBlock b = BuildContainingBlock(cb);
  if ((cb.SizeMode & 4) && !(cb.SizeMode & 1) && b.Width.Kind == skPercent && IsMaxContentWidth(cb.Width.Value)) {
    // Measured for its max-content width, a percentage of the width being measured is none:
    // the table asks for what its columns ask for, as one of automatic width does.
    b.Width = {cb.Width.Value - HorizontalEdges(*this), skAuto};
    b.RenderWidth = b.Width;
  }
  // The spacing the columns and rows do not use.
  double h = 0, v = 0;
  if (separate) {
    h = double{SpacingX} * (g.ColCount + 1);
    v = double{SpacingY} * (g.RowCount + 1);
  } else {
    if (g.ColCount > 0) {
      h -= std::min(Borders.Left, g.ColumnAt(0).MinLeftBorder);
      h -= std::min(Borders.Right, g.ColumnAt(g.ColCount - 1).MinRightBorder);
      for (int32_t i = 1; i < g.ColCount; ++i)
        h -= std::min(g.ColumnAt(i - 1).MinRightBorder, g.ColumnAt(i).MinLeftBorder);
    }
    if (g.RowCount > 0) {
      v -= std::min(Borders.Top, g.RowAt(0).MinTopBorder);
      v -= std::min(Borders.Bottom, g.RowAt(g.RowCount - 1).MinBottomBorder);
      for (int32_t i = 1; i < g.RowCount; ++i) v -= std::min(g.RowAt(i - 1).MinBottomBorder, g.RowAt(i).MinTopBorder);
    }
  }
  const float hf = static_cast<float>(h), vf = static_cast<float>(v);
  // Cells, column bounds, spanning cells.
  MeasureCells(b, hf, fc);
  ApplySpanningCells();
  // Width.
  g.ScalesForPercentages = true;
  for (int32_t c = 0; c < g.ColCount; ++c)
    if (IsPercent(g.ColumnAt(c).WidthLength)) {
      g.ScalesForPercentages = ScalesForPercentages();
      break;
    }
  float maxTotal = 0;
  const float w = g.ComputeColumnWidths(b.RenderWidth.Value - hf, b.Width.Kind == skAuto,
                                        css.TableLayout == kTableLayoutFixed, maxTotal) + hf;
  maxTotal += hf;
  g.PlaceColumns(separate, Borders, SpacingX);
  // A cell is laid out at the sum of its columns' widths and spacing, unless that falls
  // short of the distance between its columns' edges (d) or passes it by a pixel or more.
  auto cellWidth = [&g, this](int32_t c, int32_t colSpan, float& d) {
    const int32_t last = static_cast<int32_t>(std::min<int64_t>(int64_t{c} + colSpan, g.ColCount)) - 1;
    d = g.ColumnAt(last).Right - g.ColumnAt(c).Left;
    double sum = double{SpacingX} * (last - c);
    for (int32_t k = c; k <= last; ++k) sum += g.ColumnAt(k).Width;
    const float width = static_cast<float>(sum);
    return width < d || width - d >= 1 ? d : width;
  };
  // Row heights.
  const bool quirks = Quirks(Element);
  const bool measuring = (cb.SizeMode & 4) != 0;
  bool spans = false;
  for (int32_t r = 0; r < g.RowCount; ++r) {
    TTavraTableRow& row = g.RowAt(r);
    row.Height = 0;
    for (int32_t c = 0; c < g.ColCount; ++c) {
      TTavraTableCell* s = g.GetCell(c, r);
      if (!s->Item) continue;
      TTavraRenderItem& cell = *s->Item;
      float d;
      const float width = cellWidth(c, s->ColSpan, d);
      float outerHeight;
      if (measuring && s->MeasuredMaxHeight >= 0) {
        // Measured, the table asks for widths, which its cells' measurements tell; its rows
        // are as high as its cells were measured at their max-content widths, whatever
        // widths its columns take. Laid out at each width a measurement tries instead, a
        // nest of tables laid every cell below out at one more width a level.
        outerHeight = s->MeasuredMaxHeight;
      } else {
        // Each table layout lays its cells out afresh, their out-of-flow boxes put at their
        // static places (to be moved by the cell's alignment); the table's own memory answers
        // the layouts asked again.
        cell.LayoutOnce(b.WithWidth(0, width), fc, false, g.ColumnAt(c).Left, 0);
        outerHeight = cell.OuterHeight();
      }
      cell.Pos.Width = d - HorizontalEdges(cell);
      float h0 = 0;
      const TTavraCssLength& heightLength = g.DetailOf(*s).HeightLength;
      if (!heightLength.IsKeyword() && !IsPercent(heightLength)) {
        h0 = heightLength.NumberValue();
        if (!quirks && cell.Element->GetCss().BoxSizing != kBoxSizingBorderBox) h0 += VerticalEdges(cell);
      }
      if (s->RowSpan < 2) row.Height = std::max({row.Height, outerHeight, h0});
      else spans = true;
    }
  }
  if (spans)
    for (int32_t c = 0; c < g.ColCount; ++c)
      for (int32_t r = 0; r < g.RowCount; ++r) {
        const TTavraTableCell* s = g.GetCell(c, r);
        if (!s->Item) continue;
        const int32_t last = static_cast<int32_t>(std::min<int64_t>(int64_t{r} + s->RowSpan, g.RowCount)) - 1;
        if (last == r) continue;
        double sum = 0;
        for (int32_t k = r; k <= last; ++k) sum += g.RowAt(k).Height;
        const float outer = s->Item->OuterHeight();
        if (sum < outer) g.RowAt(last).Height = static_cast<float>(g.RowAt(last).Height + (outer - sum));
      }
  // Table height: the containing block holds the specified height without the table's
  // paddings and borders already.
  float target = 0;
  if (b.Height.Kind != skAuto && b.Height.Value > 0) target = b.Height.Value;
  float minHeight = 0;
  if (IsPercent(css.MinHeight)) minHeight = css.MinHeight.Resolve(cb.Height.Value);
  else if (!css.MinHeight.IsKeyword()) minHeight = ItemToPixels(Element, css.MinHeight, 0);
  g.DistributeTableHeight(std::max(target, minHeight) - vf);
  g.PlaceRows(separate, Borders, SpacingY);
  // Cells vertically.
  float rowsBottom = 0;
  for (int32_t c = 0; c < g.ColCount; ++c)
    for (int32_t r = 0; r < g.RowCount; ++r) {
      const TTavraTableCell* s = g.GetCell(c, r);
      if (!s->Item) continue;
      TTavraRenderItem& cell = *s->Item;
      const int32_t last = static_cast<int32_t>(std::min<int64_t>(int64_t{r} + s->RowSpan, g.RowCount)) - 1;
      cell.Pos.Y = g.RowAt(r).Top + cell.TopEdges();
      cell.Pos.Height = g.RowAt(last).Bottom - g.RowAt(r).Top - VerticalEdges(cell);
      rowsBottom = std::max(rowsBottom, g.RowAt(last).Bottom);
      cell.AlignCellContent();
    }
  if (separate) rowsBottom += SpacingY;
  else if (g.RowCount > 0) rowsBottom -= std::min(g.RowAt(g.RowCount - 1).MinBottomBorder, Borders.Bottom);
  // Captions, outside the table's border box: from its left border edge across its
  // paddings and borders, above its top border edge and below its bottom one.
  const TTavraContainingBlock captionCb =
      b.WithWidth(0, w + Borders.Left + Borders.Right + Paddings.Left + Paddings.Right);
  const float captionX = -(Borders.Left + Paddings.Left);
  double t = -(Borders.Top + Paddings.Top);
  for (TTavraRenderItem* caption : g.Captions) {
    if (!caption->Element || caption->Element->GetCss().CaptionSide != kCaptionSideTop) continue;
    caption->DoLayout(captionCb, fc, false, captionX, static_cast<float>(t));
    t += caption->OuterHeight();
  }
  t += Borders.Top + Paddings.Top;
  const float top = static_cast<float>(t);
  g.TopCaptionHeight = top;
  for (int32_t r = 0; r < g.RowCount; ++r)
    for (int32_t c = 0; c < g.ColCount; ++c)
      if (TTavraTableCell* s = g.GetCell(c, r); s->Item) s->Item->Pos.Y += top;
  double bottom = 0;
  for (TTavraRenderItem* caption : g.Captions) {
    if (!caption->Element || caption->Element->GetCss().CaptionSide != kCaptionSideBottom) continue;
    caption->DoLayout(captionCb, fc, false, captionX,
                      static_cast<float>(rowsBottom + t + Paddings.Bottom + Borders.Bottom + bottom));
    bottom += caption->OuterHeight();
  }
  g.BottomCaptionHeight = static_cast<float>(bottom);
  // Rows, row groups, columns.
  if (g.ColCount > 0 && g.RowCount > 0) {
    const float left = g.ColumnAt(0).Left, right = g.ColumnAt(g.ColCount - 1).Right;
    for (const TTavraTableRow& row : g.Rows)
      if (row.RowItem) row.RowItem->Pos = MakePosition(left, top + row.Top, right - left, row.Bottom - row.Top);
  }
  for (auto& child : Children) {
    if (!IsRowGroup(TableDisplayOf(child.get()))) continue;
    const TTavraRenderItem *first = nullptr, *lastRow = nullptr;
    for (const auto& k : child->Children)
      if (TableDisplayOf(k.get()) == kDisplayTableRow) {
        if (!first) first = k.get();
        lastRow = k.get();
      }
    if (first)
      child->Pos = MakePosition(first->Pos.X, first->Pos.Y, first->Pos.Width,
                                lastRow->Pos.Y + lastRow->Pos.Height - first->Pos.Y);
  }
  WalkColumns(TColumnWalk::PlaceBoxes, top);
  // The table's own box.
  Pos = MakePosition(x + LeftEdges(), y + TopEdges(), w, static_cast<float>(t + rowsBottom + bottom));
  const float edges = LeftEdges() + RightEdges();
  if (b.Width.Kind == skFixed) return w + edges;
  // Measured, percentage columns ask for the width that gives each its share, not for all
  // the width they were tried at.
  if (g.HasPercentColumns) return ((cb.SizeMode & 4) ? std::min(w, g.PercentMaxWidth() + hf) : w) + edges;
  return std::min(w, maxTotal) + edges;
}

void TTavraRenderTableRow::GetBoxRects(std::vector<TTavraPosition>& rects) const {
  for (const auto& child : Children) {
    if (TableDisplayOf(child.get()) != kDisplayTableCell) continue;
    const TTavraPosition box = child->BorderBox();
    rects.push_back(MakePosition(box.X, box.Y - Paddings.Top - Borders.Top, box.Width,
                                 box.Height + Paddings.Height() + Borders.Height()));
  }
}

}  // namespace tavra
