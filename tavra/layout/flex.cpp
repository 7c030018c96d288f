// The flex container: its items, their lines, the lines' cross placement and the
// container's content height, measure and baselines.
#include <algorithm>

#include "tavra/dom/element.h"
#include "tavra/dom/htmltag.h"
#include "tavra/layout/flex.h"

namespace tavra {

namespace {

bool OutOfFlow(const TTavraRenderItem& r) {
  if (!r.Element) return false;
  const uint8_t p = r.Element->GetCss().Position;
  return p == kPositionAbsolute || p == kPositionFixed;
}

// An anonymous block for element's content, handed to the document (which frees it when
// the render tree is built again). Without a document the block has no element of its own.
std::unique_ptr<TTavraRenderItem> AnonymousBlock(TTavraElement* element) {
  TTavraElement* anonymous = nullptr;
  const TTavraDocumentServices& services = DocumentServices();
  if (element && element->GetDocument() && services.AddElement) {
    std::unique_ptr<TTavraHtmlTag> anon = TTavraHtmlTag::CreateAnonymous(element, "display: block");
    anon->IsAnonymous = true;
    anonymous = anon.get();
    services.AddElement(element->GetDocument(), std::move(anon));
  }
  return std::make_unique<TTavraRenderBlock>(anonymous ? anonymous : element);
}

// The box that takes child's place once it built its own children.
std::unique_ptr<TTavraRenderItem> Built(std::unique_ptr<TTavraRenderItem> child, TTavraRenderItem* parent) {
  child->Parent = parent;
  if (std::unique_ptr<TTavraRenderItem> replacement = child->BuildChildren()) {
    replacement->Parent = parent;
    return replacement;
  }
  return child;
}

}  // namespace

float GapNumber(const TTavraCssLength& gap) {
  if (gap.IsKeyword()) return 0;
  const float v = ClampCssValue(gap.NumberValue());
  return v > 0 ? v : 0;
}

TTavraContainingBlock SizedBlock(const TTavraContainingBlock& cb, uint32_t flags, float width, float height) {
  TTavraContainingBlock sized = cb.WithWidth(flags, width);
  sized.Height = {height, skFixed};
  return sized;
}

TTavraContainingBlock MeasuringBlock(const TTavraContainingBlock& cb, float width) {
  TTavraContainingBlock measuring = cb.WithWidth(4, width);
  measuring.Height = {0, skAuto};
  measuring.MinHeight = measuring.MaxHeight = {0, skNone};
  return measuring;
}

TTavraContainingBlock ItemContainingBlock(const TTavraRenderItem& container, const TTavraContainingBlock& cb) {
  TTavraContainingBlock items = cb;
  // What the container's caller uses of its layout is no part of its items'.
  items.SizeMode &= ~(TTavraContainingBlock::kGeometryOnly | TTavraContainingBlock::kWidthOnly |
                      TTavraContainingBlock::kSizeOnly);
  items.Width = cb.RenderWidth;
  if (items.Width.Value < 0) items.RenderWidth.Value = items.Width.Value = 0;
  if (items.Height.Kind == skAuto) items.Height.Value = 0;  // an auto height has no value to tell layouts apart
  else if (container.Element && container.Element->GetCss().BoxSizing == kBoxSizingBorderBox)
    items.Height.Value -= container.Paddings.Height() + container.Borders.Height();
  return items;
}

void BuildItemChildren(TTavraRenderItem& container) {
  std::vector<std::unique_ptr<TTavraRenderItem>> kids = std::move(container.Children);
  container.Children.clear();
  std::vector<std::unique_ptr<TTavraRenderItem>> fresh, run;
  auto flush = [&]() {
    if (run.empty()) return;
    size_t keep = run.size();
    while (keep > 0 && run[keep - 1]->Element && run[keep - 1]->Element->IsWhiteSpace()) --keep;
    if (keep > 0) {
      run.resize(keep);  // trailing white space is freed
      std::unique_ptr<TTavraRenderItem> block = AnonymousBlock(container.Element);
      for (auto& item : run) block->AddChild(std::move(item));
      fresh.push_back(Built(std::move(block), &container));
    }
    run.clear();
  };
  for (auto& child : kids) {
    const TTavraElement* e = child->Element;
    if (e && e->GetCss().Display == kDisplayInlineText) {
      if (run.empty() && e->IsCollapsibleSpace()) continue;  // freed
      run.push_back(std::move(child));
      continue;
    }
    flush();
    if (!e || e->IsBlockLevel()) {
      fresh.push_back(Built(std::move(child), &container));
      continue;
    }
    std::unique_ptr<TTavraRenderItem> block = AnonymousBlock(child->Element);
    block->AddChild(Built(std::move(child), nullptr));
    fresh.push_back(Built(std::move(block), &container));
  }
  flush();
  for (auto& item : fresh) container.AddChild(std::move(item));
  if (container.Element) container.Element->AddRenderItem(&container);
}

TTavraRenderFlex::TTavraRenderFlex(TTavraElement* element) : TTavraRenderBlock(element) {}

TTavraRenderFlex::~TTavraRenderFlex() = default;

std::unique_ptr<TTavraRenderItem> TTavraRenderFlex::BuildChildren() {
  BuildItemChildren(*this);
  return nullptr;
}

float TTavraRenderFlex::ClampHeightToLimits(const TTavraContainingBlock& cb, float v) const {
  if (cb.MaxHeight.Kind != skNone && v > cb.MaxHeight.Value) v = cb.MaxHeight.Value;
  if (cb.MinHeight.Kind != skNone && v < cb.MinHeight.Value) v = cb.MinHeight.Value;
  return v;
}

int32_t TTavraRenderFlex::CompareFlexItems(const TTavraFlexItem& a, const TTavraFlexItem& b) {
  if (a.Order != b.Order) return a.Order < b.Order ? -1 : 1;
  if (a.SourceIndex != b.SourceIndex) return a.SourceIndex < b.SourceIndex ? -1 : 1;
  return 0;
}

std::vector<std::unique_ptr<TTavraFlexLine>> TTavraRenderFlex::BuildLines(const TTavraContainingBlock& cb,
                                                                          TTavraFormattingContext* fc, bool row,
                                                                          bool noWrap, float available) {
  const TTavraCssProperties& c = Element->GetCss();
  const bool mainReversed =
      c.FlexDirection == kFlexDirectionRowReverse || c.FlexDirection == kFlexDirectionColumnReverse;
  const bool wrapReverse = c.FlexWrap == kFlexWrapWrapReverse;
  const float gap = GapNumber(row ? c.ColumnGap : c.RowGap);
  std::vector<std::unique_ptr<TTavraFlexItem>> items;
  for (auto& child : Children) {
    if (!child->Element || OutOfFlow(*child)) continue;
    std::unique_ptr<TTavraFlexItem> item;
    if (row) item = std::make_unique<TTavraFlexItemRow>(child.get());
    else item = std::make_unique<TTavraFlexItemColumn>(child.get());
    item->AsksForContent = MeasureAsked;
    item->Init(cb, fc, c.AlignItems);
    item->SourceIndex = static_cast<int32_t>(items.size());
    items.push_back(std::move(item));
  }
  const bool reorder = std::any_of(items.begin(), items.end(), [&](const auto& i) { return i->Order != items[0]->Order; });
  if (reorder)
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return CompareFlexItems(*a, *b) < 0; });
  std::vector<std::unique_ptr<TTavraFlexLine>> lines;
  auto open = [&]() {
    lines.push_back(std::make_unique<TTavraFlexLine>(mainReversed, wrapReverse));
    lines.back()->MainGap = gap;
  };
  open();
  for (auto& item : items) {
    TTavraFlexLine* line = lines.back().get();
    if (item->RenderItem->Element->IsBreak()) {
      if (!line->Items.empty()) open();
      continue;  // the break item is freed with the temporary list
    }
    if (!line->Items.empty() && !noWrap &&
        static_cast<double>(line->MainTotal) + line->MainGap + item->TargetSize > static_cast<double>(available) + 0.01) {
      open();
      line = lines.back().get();
    }
    if (!line->Items.empty()) {
      line->BaseTotal += line->MainGap;
      line->MainTotal += line->MainGap;
    }
    line->BaseTotal += item->BaseSize;
    line->MainTotal += item->TargetSize;
    if (item->MainStartAutoMargin.Kind() == 0) ++line->MainStartAutoCount;
    if (item->MainEndAutoMargin.Kind() == 0) ++line->MainEndAutoCount;
    line->Items.push_back(std::move(item));
  }
  if (lines.back()->Items.empty()) lines.pop_back();
  return lines;
}

float TTavraRenderFlex::LayoutContent(bool, const TTavraContainingBlock& containerCb, TTavraFormattingContext* fc,
                                      float x, float y) {
  const TTavraCssProperties& c = Element->GetCss();
  const TTavraContainingBlock cb = ItemContainingBlock(*this, containerCb);
  // What the items add to a box sized to its content is measured only when the container's
  // caller asks for it.
  MeasureAsked = !(containerCb.SizeMode & TTavraContainingBlock::kGeometryOnly);
  // 1. Read the axes: which one is main, whether lines wrap, and which ends are reversed.
  const bool row = c.FlexDirection != kFlexDirectionColumn && c.FlexDirection != kFlexDirectionColumnReverse;
  bool noWrap = c.FlexWrap == kFlexWrapNowrap;
  const bool wrapReverse = c.FlexWrap == kFlexWrapWrapReverse;
  const bool mainReversed =
      c.FlexDirection == kFlexDirectionRowReverse || c.FlexDirection == kFlexDirectionColumnReverse;
  // 2. The room along the main axis: the width for a row; for a column its definite height,
  // else its max-height when the lines wrap, else none at all (one line).
  float available;
  bool autoMain = false;
  if (row) {
    available = cb.RenderWidth.Value;
  } else if (cb.Height.Kind != skAuto) {
    available = ClampHeightToLimits(cb, cb.Height.Value);
  } else {
    autoMain = true;
    if (!noWrap && cb.MaxHeight.Kind != skNone) {
      available = ClampHeightToLimits(cb, cb.MaxHeight.Value);
    } else {
      available = 0;
      noWrap = true;
    }
  }
  // 3. Collect the items into lines.
  Lines.clear();
  Lines = BuildLines(cb, fc, row, noWrap, available);
  if (row && MeasureAsked)
    for (auto& line : Lines)
      for (auto& item : line->Items)
        static_cast<TTavraFlexItemRow*>(item.get())->MeasureIntrinsic(cb, fc, c.AlignItems);
  // 4. A column of auto height is as long as its longest line, within min- and max-height.
  if (autoMain) {
    float largest = 0;
    for (const auto& line : Lines) largest = std::max(largest, line->MainTotal);
    available = ClampHeightToLimits(cb, largest);
  }
  // 5. Lay out each line (its items' flexible lengths, its cross size), gather the measures the
  // container reports, and reverse the items of a reversed main axis.
  ContentWidth = 0;
  double measure = 0, crossTotal = 0, contentCross = 0, lineMins = 0;
  size_t itemCount = 0;
  // A single column line takes the container's width, as a block takes its containing
  // block's, unless that width is the one being measured.
  const bool definiteCross = !row && noWrap && !(cb.SizeMode & 4);
  float largestMain = 0;
  for (auto& line : Lines) {
    if (row) {
      float mins = 0, widest = 0;
      for (const auto& item : line->Items) {
        mins += item->IntrinsicMin;
        widest = std::max(widest, item->IntrinsicMin);
        measure += item->IntrinsicBase;
      }
      itemCount += line->Items.size();
      ContentWidth = std::max(ContentWidth, noWrap ? mins + line->GapTotal() : widest);
      lineMins = std::max(lineMins, static_cast<double>(mins + line->GapTotal()));
    }
    // A max-content measurement keeps the items at their hypothetical sizes.
    const bool unbounded = (cb.SizeMode & 4) && IsMaxContentWidth(available);
    if (definiteCross) line->DefiniteCross = std::max(cb.RenderWidth.Value, 0.0f);
    line->LayoutItems(unbounded || (autoMain && line->MainTotal == available), row, cb, fc, available);
    crossTotal += line->CrossSize;
    contentCross += definiteCross ? line->ContentCross : line->CrossSize;
    largestMain = std::max(largestMain, line->MainTotal);
    if (mainReversed) std::reverse(line->Items.begin(), line->Items.end());
  }
  // 6. A main size still unknown is that of the longest line.
  if (available == 0) available = largestMain;
  // 7. The lines' cross sizes together, with the gaps between them.
  const float crossGap = GapNumber(row ? c.RowGap : c.ColumnGap);
  const size_t n = Lines.size();
  if (n > 1) {
    crossTotal += static_cast<double>(crossGap) * static_cast<double>(n - 1);
    contentCross += static_cast<double>(crossGap) * static_cast<double>(n - 1);
  }
  // 8. The free cross space: what a definite (or min-) height leaves for rows, what the width
  // leaves for columns.
  double free = 0;
  if (row) {
    if (cb.Height.Kind != skAuto) free = ClampHeightToLimits(cb, cb.Height.Value) - crossTotal;
    else if (cb.MinHeight.Kind != skNone && cb.MinHeight.Value > crossTotal) free = cb.MinHeight.Value - crossTotal;
  } else {
    free = cb.RenderWidth.Value - crossTotal;
    measure = contentCross;
  }
  // 9. Settle align-content: a single unwrapped line stretches, the spacing values fall back
  // with one line or too little room, and stretch shares the free space among the lines.
  int32_t align = c.AlignContent;
  if (noWrap && n == 1) align = kAlignContentStretch;
  if (align == kAlignContentSpaceBetween && (n == 1 || free < 0)) align = kAlignContentFlexStart;
  if ((align == kAlignContentSpaceAround || align == kAlignContentSpaceEvenly) && (n == 1 || free < 0))
    align = kAlignContentCenter;
  if (align == kAlignContentStretch && free > 0 && n > 0) {
    const double share = free / static_cast<double>(n);
    for (auto& line : Lines) line->CrossSize = static_cast<float>(line->CrossSize + share);
    free = 0;
  }
  // 10. wrap-reverse stacks the lines from the cross end.
  if (wrapReverse) std::reverse(Lines.begin(), Lines.end());
  // 11. Share out the free cross space: an offset before the first line and room around each.
  double start = 0, before = 0, after = 0;
  switch (align) {
    case kAlignContentFlexStart: start = wrapReverse ? free : 0; break;
    case kAlignContentFlexEnd: start = wrapReverse ? 0 : free; break;
    case kAlignContentEnd: start = free; break;
    case kAlignContentCenter: start = free / 2; break;
    case kAlignContentSpaceBetween: after = n > 1 ? free / static_cast<double>(n - 1) : 0; break;
    case kAlignContentSpaceAround: before = after = free / (2.0 * static_cast<double>(n)); break;
    case kAlignContentSpaceEvenly: before = free / static_cast<double>(n + 1); break;
    default: start = wrapReverse ? free : 0; break;
  }
  // 12. Place the lines one after another along the cross axis.
  double p = start;
  for (size_t i = 0; i < n; ++i) {
    p += before;
    if (i > 0 && crossGap > 0) p += crossGap;
    Lines[i]->CrossStart = static_cast<float>(p);
    p += Lines[i]->CrossSize + after;
  }
  // 13. Justify the items along each line (left and right mean start in a column) and align
  // them across it; the content is as tall as the lowest item.
  int32_t justify = c.JustifyContent;
  if (!row && (justify == kJustifyContentLeft || justify == kJustifyContentRight)) justify = kJustifyContentStart;
  // When only the container's size is asked, its stretched items are only sized: it is laid
  // out again, and so are they, at its own stretched size; laid out at each height it is
  // tried at, a nest of such containers would lay everything out once more on every level.
  TTavraContainingBlock placing = cb;
  placing.SizeMode |= containerCb.SizeMode & TTavraContainingBlock::kSizeOnly;
  float height = 0;
  for (auto& line : Lines) height = std::max(height, line->PlaceItems(justify, row, placing, fc, available));
  Pos.Height = height;
  // 14. Out-of-flow children are placed by the positioned pass; a measurement leaves them.
  if (!(cb.SizeMode & 4))
    for (auto& child : Children)
      if (OutOfFlow(*child)) LayOutOfFlowAt(*child, cb, fc, 0, 0);
  // 15. Place the content box inside the margin, border and padding.
  Pos.X = x + LeftEdges();
  Pos.Y = y + TopEdges();
  // 16. A row asks for all its items side by side, as a box sized to its content wants it.
  // Measured, it asks for no more than the room it is tried at, as wrapping text does: at no
  // width that is its min-content width, which a flex:1 column takes as its minimum. Never
  // less than what a line's items cannot shrink below: items whose bases are smaller than
  // their content or their width (flex:1) would shrink the container they size to nothing.
  if (row) {
    // Side by side, every item has a gap to its neighbour, across the lines too.
    const float gap = GapNumber(c.ColumnGap);
    if (itemCount > 1) measure += static_cast<double>(gap) * static_cast<double>(itemCount - 1);
    if (cb.SizeMode & 4) measure = std::min(measure, static_cast<double>(cb.RenderWidth.Value));
    measure = std::max({measure, lineMins, static_cast<double>(ContentWidth)});
  }
  return static_cast<float>(measure);
}

float TTavraRenderFlex::Baseline(bool last) {
  SettlePending();
  const float top = Margins.Top + Paddings.Top + Borders.Top;
  const bool row = Element && Element->GetCss().FlexDirection != kFlexDirectionColumn &&
                   Element->GetCss().FlexDirection != kFlexDirectionColumnReverse;
  if (row && !Lines.empty()) {
    const TTavraFlexLine& line = *Lines.front();
    const TTavraTypedSingle& a = last ? line.LastBaseline : line.FirstBaseline;
    const TTavraTypedSingle& b = last ? line.FirstBaseline : line.LastBaseline;
    if (a.Kind() != 0) return top + line.CrossStart + line.ReadBaseline(a);
    if (b.Kind() != 0) return top + line.CrossStart + line.ReadBaseline(b);
  }
  if (Lines.empty() || Lines.front()->Items.empty()) return OuterHeight();
  TTavraRenderItem& item = *Lines.front()->Items.front()->RenderItem;
  return top + (last ? item.GetLastBaseline() : item.GetFirstBaseline());
}

float TTavraRenderFlex::GetFirstBaseline() { return Baseline(false); }
float TTavraRenderFlex::GetLastBaseline() { return Baseline(true); }

}  // namespace tavra
