// Flex lines and items: base sizes and limits, flexible lengths with freezing, the line's
// cross size and baseline groups, main-axis placement and cross alignment.
#include <algorithm>
#include <cmath>

#include "tavra/css/keywords.h"
#include "tavra/dom/element.h"
#include "tavra/layout/flex.h"

namespace tavra {

namespace {

const TTavraCssProperties& CssOf(const TTavraRenderItem& r) { return r.Element->GetCss(); }

bool BorderBox(const TTavraRenderItem& r) { return CssOf(r).BoxSizing == kBoxSizingBorderBox; }

float HEdges(const TTavraRenderItem& r) { return r.Margins.Width() + r.Borders.Width() + r.Paddings.Width(); }
float VEdges(const TTavraRenderItem& r) { return r.Margins.Height() + r.Borders.Height() + r.Paddings.Height(); }
// Margins, plus borders and paddings unless the box sizes its border box.
float HSizingEdges(const TTavraRenderItem& r) {
  return BorderBox(r) ? r.Margins.Width() : HEdges(r);
}
float VSizingEdges(const TTavraRenderItem& r) {
  return BorderBox(r) ? r.Margins.Height() : VEdges(r);
}
// What is added to a content size handed to a border-box item.
float HBoxAdjust(const TTavraRenderItem& r) { return BorderBox(r) ? r.Borders.Width() + r.Paddings.Width() : 0; }
float VBoxAdjust(const TTavraRenderItem& r) { return BorderBox(r) ? r.Borders.Height() + r.Paddings.Height() : 0; }

float Px(const TTavraRenderItem& r, const TTavraCssLength& l, float base) { return ItemToPixels(r.Element, l, base); }

// A box that clips its overflow in either axis scrolls it: its content sets no automatic
// minimum, so it shrinks like an empty box (the truncated-with-ellipsis item).
bool IsScrollContainer(const TTavraRenderItem& r) {
  auto clips = [](uint8_t o) { return o >= kOverflowHidden && o <= kOverflowAuto; };
  return clips(CssOf(r).Overflow) || clips(CssOf(r).OverflowX);
}

int32_t LowByte(int32_t align) { return align & 0xFF; }

// Whether a row item's width, basis, limits or horizontal edges are shares of the
// container's width.
bool ResolvesPercentages(const TTavraRenderItem& r) {
  const TTavraCssProperties& c = CssOf(r);
  const TTavraCssLength* lengths[] = {&c.Width,       &c.MinWidth,   &c.MaxWidth,     &c.FlexBasis,
                                      &c.MarginLeft,  &c.MarginRight, &c.PaddingLeft, &c.PaddingRight};
  return std::any_of(std::begin(lengths), std::end(lengths),
                     [](const TTavraCssLength* l) { return !l->IsKeyword() && l->DependsOnBase(); });
}

// Lays the item out again where its margin box is now.
float Relayout(TTavraRenderItem& r, const TTavraContainingBlock& cb, TTavraFormattingContext* fc) {
  return r.DoLayout(cb, fc, false, r.Pos.X - r.LeftEdges(), r.Pos.Y - r.TopEdges());
}

}  // namespace

int32_t FlexFactorThousandths(double factor, int32_t fallback) {
  if (!(factor >= 0)) return fallback;  // negative or NaN
  const double scaled = std::nearbyint(std::min(factor * 1000.0, static_cast<double>(kMaxFlexFactor)));
  return static_cast<int32_t>(scaled);
}

// --- TTavraFlexLine -----------------------------------------------------------------------

TTavraFlexLine::TTavraFlexLine(bool mainReversed, bool wrapReverse)
    : MainReversed(mainReversed), WrapReverse(wrapReverse) {
  FirstBaseline.Init(0, 0);
  LastBaseline.Init(0, 0);
}

TTavraFlexLine::~TTavraFlexLine() = default;

float TTavraFlexLine::GapTotal() const {
  if (MainGap > 0 && Items.size() > 1) return static_cast<float>(static_cast<double>(MainGap) * (Items.size() - 1));
  return 0;
}

void TTavraFlexLine::ResolveFlexibleLengths(float available) {
  FlexItems(available, MainTotal - GapTotal() < available);
}

void TTavraFlexLine::FlexItems(float available, bool grow) {
  auto factor = [grow](const TTavraFlexItem& item) -> int64_t { return grow ? item.Grow : item.Shrink; };
  // 1. Items that cannot flex (no factor, or held by min or max against the way the line
  // flexes) are frozen at their hypothetical size; the rest count at their base sizes.
  double initial = available;
  bool any = false;
  for (auto& item : Items) {
    const bool inflexible =
        factor(*item) == 0 || (grow ? item->BaseSize > item->TargetSize : item->BaseSize < item->TargetSize);
    item->Frozen = inflexible;
    item->Violation = inflexible ? 1 : 0;
    initial -= inflexible ? item->TargetSize : item->BaseSize;
    any = any || !inflexible;
  }
  if (!any) return;
  // 2. Share the free space by the flex factors, clamp to min and max sizes and freeze the
  // violators, in passes until none is left; each pass freezes at least one item.
  for (size_t pass = 0; pass <= Items.size(); ++pass) {
    double remaining = available, scaledSum = 0;
    int64_t factors = 0;  // 64 bits: a million clamped factors cannot overflow
    for (auto& item : Items) {
      if (item->Frozen) {
        remaining -= item->TargetSize;
      } else {
        remaining -= item->BaseSize;
        factors += factor(*item);
        scaledSum += item->ScaledShrink;
      }
    }
    if (factors < 1000) {
      const double e = initial * static_cast<double>(factors) / 1000.0;
      if (grow ? e < remaining : e > remaining) remaining = e;
    }
    if (remaining != 0) {
      for (auto& item : Items) {
        if (item->Frozen) continue;
        if (grow && factors > 0)
          item->TargetSize =
              static_cast<float>(item->BaseSize + remaining * static_cast<double>(item->Grow) / static_cast<double>(factors));
        else if (!grow && scaledSum != 0)
          item->TargetSize = static_cast<float>(item->BaseSize + remaining * item->ScaledShrink / scaledSum);
      }
    }
    if (FreezeViolations()) return;
  }
}

bool TTavraFlexLine::FreezeViolations() {
  double total = 0;
  for (auto& item : Items) {
    if (item->Frozen) continue;
    if (item->TargetSize < item->MinMainSize) {
      total += static_cast<double>(item->MinMainSize) - item->TargetSize;
      item->TargetSize = item->MinMainSize;
      item->Violation = 2;
    } else if (item->MaxMainSize.Kind() == 0 && item->TargetSize > item->MaxMainSize.Value()) {
      total += static_cast<double>(item->MaxMainSize.Value()) - item->TargetSize;
      item->TargetSize = item->MaxMainSize.Value();
      item->Violation = 3;
    }
  }
  if (total == 0) {
    for (auto& item : Items) item->Frozen = true;
    return true;
  }
  const uint8_t kind = total > 0 ? 2 : 3;
  bool others = false;
  for (auto& item : Items) {
    if (item->Frozen) continue;
    if (item->Violation == kind) {
      item->Frozen = true;
    } else {
      item->Violation = 0;
      others = true;
    }
  }
  return !others;
}

void TTavraFlexLine::LayoutItems(bool skipFlex, bool row, const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                                 float available) {
  if (!skipFlex) ResolveFlexibleLengths(available - GapTotal());
  CrossSize = 0;
  MainTotal = 0;
  FirstBaseline.Init(0, 0);
  LastBaseline.Init(0, 0);
  bool hasLimit = false;
  float limit = 0;
  if (row) {
    if (cb.Height.Kind != skAuto) {
      limit = cb.Height.Value;
      hasLimit = true;
    }
    if (cb.MaxHeight.Kind != skNone) {
      limit = hasLimit ? std::min(limit, cb.MaxHeight.Value) : cb.MaxHeight.Value;
      hasLimit = true;
    }
    if (hasLimit && cb.MinHeight.Kind != skNone) limit = std::max(limit, cb.MinHeight.Value);
    float ascent[2] = {0, 0}, descent[2] = {0, 0}, plain = 0;
    bool used[2] = {false, false};
    for (auto& item : Items) {
      TTavraRenderItem& r = *item->RenderItem;
      // An item stretched below is laid out again there: only its size is read here.
      const uint32_t sizeOnly = item->Stretches() && CssOf(r).Height.IsKeyword() && !(cb.SizeMode & 4)
                                    ? TTavraContainingBlock::kSizeOnly
                                    : 0;
      r.DoLayout(cb.WithWidth(1 | sizeOnly, item->TargetSize - HSizingEdges(r)), fc, false, 0, 0);
      if (LowByte(item->Align) == kAlignBaseline) {
        const int g = (item->Align & kAlignLastBaseline) ? 1 : 0;
        const float b = g ? r.GetLastBaseline() : r.GetFirstBaseline();
        ascent[g] = used[g] ? std::max(ascent[g], b) : b;
        descent[g] = used[g] ? std::max(descent[g], r.OuterHeight() - b) : r.OuterHeight() - b;
        used[g] = true;
      } else {
        plain = std::max(plain, r.OuterHeight());
      }
      MainTotal = static_cast<float>(static_cast<double>(MainTotal) + r.OuterWidth());
    }
    CrossSize = std::max({ascent[0] + descent[0], ascent[1] + descent[1], plain});
    if (hasLimit && CrossSize > limit) CrossSize = limit;
    // First group: kind 1 normally, 2 under wrap-reverse; the last group the other way round.
    for (int g = 0; g < 2; ++g) {
      if (!used[g]) continue;
      const uint8_t kind = (g == 0) != WrapReverse ? 1 : 2;
      (g == 0 ? FirstBaseline : LastBaseline).Init(kind == 1 ? ascent[g] : descent[g], kind);
    }
    return;
  }
  // A measuring pass has no width for a percentage to take: such a width or max-width sets
  // no limit there. Nor does it to what the items ask for, which a box sized to its
  // content measures before it has a width.
  const bool measuring = (cb.SizeMode & 4) != 0;
  bool contentLimit = false;
  float ownLimit = 0;
  if (cb.Width.Kind != skAuto && !(measuring && cb.Width.Kind == skPercent)) {
    limit = cb.Width.Value;
    hasLimit = true;
  }
  if (cb.MaxWidth.Kind != skNone && !(measuring && cb.MaxWidth.Kind == skPercent)) {
    limit = hasLimit ? std::min(limit, cb.MaxWidth.Value) : cb.MaxWidth.Value;
    hasLimit = true;
  }
  if (cb.Width.Kind == skFixed) {
    ownLimit = cb.Width.Value;
    contentLimit = true;
  }
  if (cb.MaxWidth.Kind == skFixed) {
    ownLimit = contentLimit ? std::min(ownLimit, cb.MaxWidth.Value) : cb.MaxWidth.Value;
    contentLimit = true;
  }
  ContentCross = 0;
  for (auto& item : Items) {
    TTavraRenderItem& r = *item->RenderItem;
    // The width the item asks for at the container's width, laid out at the height it has
    // now: at its own height instead, its content would see one more height at every level
    // (each level's own percentage height and edges make it differ from the flexed one).
    auto* column = static_cast<TTavraFlexItemColumn*>(item.get());
    if (column->FitsContent(cb, fc)) {
      // Its width is that of its content, measured: laid out at the container's width first,
      // everything inside would be laid out at one more width on every level of a nest.
      ContentCross = std::max(ContentCross, column->MaxContentWidth());
      r.DoLayout(column->SettledBlock(cb, 3, column->FittedBlock(cb, fc).Width.Value), fc, false, 0, 0);
      MainTotal = static_cast<float>(static_cast<double>(MainTotal) + r.OuterHeight());
      CrossSize = std::max(CrossSize, r.OuterWidth());
      continue;
    }
    const float preferred = r.DoLayout(column->SettledBlock(cb, 2, cb.Width.Value), fc, false, 0, 0);
    ContentCross = std::max(ContentCross, preferred - PercentageEdgesWidth(r));
    if (DefiniteCross >= 0 && item->Stretches()) {
      // It takes the line's size: laid out there straight away, never at a width of its
      // own that its percentages would then follow.
      r.DoLayout(column->StretchedBlock(DefiniteCross, cb), fc, false, 0, 0);
    } else {
      const float outer = column->FitToLine(preferred, cb, fc);
      r.DoLayout(column->SettledBlock(cb, 3, outer - HEdges(r) + HBoxAdjust(r)), fc, false, 0, 0);
    }
    MainTotal = static_cast<float>(static_cast<double>(MainTotal) + r.OuterHeight());
    CrossSize = std::max(CrossSize, r.OuterWidth());
  }
  if (hasLimit && CrossSize > limit) CrossSize = limit;
  if (contentLimit && ContentCross > ownLimit) ContentCross = ownLimit;
  if (DefiniteCross >= 0) CrossSize = DefiniteCross;
}

bool TTavraFlexLine::DistributeAutoMargins(float free) {
  const int32_t count = MainStartAutoCount + MainEndAutoCount;
  if (!(free > 0) || count <= 0) return false;
  const float share = free / static_cast<float>(count);
  for (auto& item : Items) {
    if (item->MainStartAutoMargin.Kind() == 0) {
      item->MainStartAutoMargin.SetValue(share);
      item->TargetSize += share;
    }
    if (item->MainEndAutoMargin.Kind() == 0) {
      item->MainEndAutoMargin.SetValue(share);
      item->TargetSize += share;
    }
  }
  MainTotal += free;
  return true;
}

float TTavraFlexLine::PlaceItems(int32_t justify, bool row, const TTavraContainingBlock& cb,
                                 TTavraFormattingContext* fc, float available) {
  const size_t n = Items.size();
  if (n == 0) return 0;
  float free = available - MainTotal - GapTotal();
  DistributeAutoMargins(free);
  free = available - MainTotal - GapTotal();
  if (justify == kJustifyContentSpaceBetween && (n == 1 || free < 0)) justify = kJustifyContentFlexStart;
  if ((justify == kJustifyContentSpaceAround || justify == kJustifyContentSpaceEvenly) && (n == 1 || free < 0))
    justify = kJustifyContentCenter;
  if (!row && (justify == kJustifyContentLeft || justify == kJustifyContentRight)) justify = kJustifyContentStart;
  float start = 0, before = 0, after = 0, remainder = 0;
  const float count = static_cast<float>(n);
  switch (justify) {
    case kJustifyContentFlexEnd: start = MainReversed ? 0 : free; break;
    case kJustifyContentCenter: start = free / 2; break;
    case kJustifyContentSpaceBetween:
      after = free / (count - 1);
      remainder = free - after * (count - 1);
      break;
    case kJustifyContentSpaceAround:
      before = after = free / (2 * count);
      remainder = free - before * count * 2;
      break;
    case kJustifyContentStart:
    case kJustifyContentLeft: start = 0; break;
    case kJustifyContentEnd:
    case kJustifyContentRight: start = free; break;
    case kJustifyContentSpaceEvenly:
      before = free / (count + 1);
      remainder = free - before * (count + 1);
      break;
    default: start = MainReversed ? free : 0; break;
  }
  // Only whole pixels left over by the shares move items; a rounding residue moves none.
  int64_t extra = remainder >= 1 ? static_cast<int64_t>(std::min<double>(std::floor(remainder), 2.0 * count + 1)) : 0;
  double p = start;
  float lowest = 0;
  for (size_t i = 0; i < n; ++i) {
    TTavraFlexItem& item = *Items[i];
    p += before;
    if (before > 0 && extra > 0) {
      p += 1;
      --extra;
    }
    if (i > 0 && MainGap > 0) p += MainGap;
    item.PlaceInLine(static_cast<float>(p), *this, cb, fc);
    p += static_cast<double>(item.OuterMainSize()) + after;
    if (after > 0 && extra > 0) {
      p += 1;
      --extra;
    }
    const TTavraRenderItem& r = *item.RenderItem;
    lowest = std::max(lowest, r.Pos.Y - r.TopEdges() + r.OuterHeight());
  }
  return lowest;
}

// --- TTavraFlexItem -----------------------------------------------------------------------

TTavraFlexItem::TTavraFlexItem(TTavraRenderItem* renderItem) : RenderItem(renderItem) {
  MaxMainSize.Init(0, 1);
  MainStartAutoMargin.Init(0, 1);
  MainEndAutoMargin.Init(0, 1);
}

TTavraFlexItem::~TTavraFlexItem() = default;

float TTavraFlexItem::Measure(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, uint32_t flags,
                              float contentWidth) {
  // The edges as the measuring pass takes them: percentages are 0 there, so the width
  // handed down holds none of the container's own width.
  RenderItem->ResolveEdges(0);
  const float width = std::max(contentWidth, 0.0f) + HEdges(*RenderItem);
  TTavraContainingBlock measuring = MeasuringBlock(cb.WithWidth(flags, width), width);
  measuring.SizeMode |= flags & (TTavraContainingBlock::kContentWidth | TTavraContainingBlock::kContentHeight |
                                 TTavraContainingBlock::kBasisIgnored);
  const float result = RenderItem->DoLayout(measuring, fc, false, 0, 0);
  RenderItem->ResolveEdges(EdgeBase);
  return result;
}

TTavraFlexItem* TTavraFlexItem::Init(const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                                     int32_t containerAlignItems) {
  const TTavraCssProperties& c = CssOf(*RenderItem);
  Grow = FlexFactorThousandths(c.FlexGrow, 0);
  Shrink = FlexFactorThousandths(c.FlexShrink, 1000);
  // Inside a measuring pass the item's percentage edges are 0, like everyone else's there:
  // resolved against the width being tried they would feed back into what it measures.
  EdgeBase = (cb.SizeMode & 4) ? 0 : cb.RenderWidth.Value;
  RenderItem->ResolveEdges(EdgeBase);
  Order = c.Order;
  Align = c.AlignSelf == kAlignAuto ? containerAlignItems : c.AlignSelf;
  IntrinsicBase = -1;
  ComputeSizes(cb, fc);
  if (IntrinsicBase < 0) IntrinsicBase = BaseSize;
  IntrinsicMin = MinContribution;
  if (BaseSize < MinMainSize) {
    TargetSize = MinMainSize;
  } else {
    TargetSize = BaseSize;
    MaxMainSize.ClampToMax(TargetSize);
  }
  Frozen = false;
  return this;
}

bool TTavraFlexItem::Stretches() const {
  if (CrossStartAuto || CrossEndAuto || !CrossSizeIsAuto()) return false;
  const int32_t a = LowByte(Align);
  return a != kAlignBaseline && a != kAlignCenter && a != kAlignStart && a != kAlignEnd && a != kAlignFlexStart &&
         a != kAlignFlexEnd;
}

void TTavraFlexItem::PlaceInLine(float mainPosition, TTavraFlexLine& line, const TTavraContainingBlock& cb,
                                 TTavraFormattingContext* fc) {
  ApplyMainAutoMargins();
  SetMainPosition(mainPosition);
  if (!ApplyCrossAutoMargins(line.CrossStart, line.CrossSize)) {
    int32_t a = LowByte(Align);
    const bool aligned = a == kAlignBaseline || a == kAlignCenter || a == kAlignStart || a == kAlignEnd ||
                         a == kAlignFlexStart || a == kAlignFlexEnd;
    // Stretching keeps to the start of the line what it does not stretch.
    if (!aligned && !Stretches()) a = kAlignFlexStart;
    if (aligned || a == kAlignFlexStart) FitCrossSize(line, cb, fc);
    const float atStart = line.CrossStart;
    const float atEnd = line.CrossStart + line.CrossSize - OuterCrossSize();
    switch (a) {
      case kAlignBaseline: AlignBaseline(line); break;
      case kAlignCenter: SetCrossPosition(line.CrossStart + line.CrossSize * 0.5f - OuterCrossSize() * 0.5f); break;
      case kAlignStart: SetCrossPosition(atStart); break;
      case kAlignEnd: SetCrossPosition(atEnd); break;
      case kAlignFlexStart: SetCrossPosition(line.WrapReverse ? atEnd : atStart); break;
      case kAlignFlexEnd: SetCrossPosition(line.WrapReverse ? atStart : atEnd); break;
      default: Stretch(line, cb, fc); break;
    }
  }
  RenderItem->ApplyRelativeOffset(cb);
}

// --- Row items ----------------------------------------------------------------------------

void TTavraFlexItemRow::ApplyMainAutoMargins() {
  TTavraRenderItem& r = *RenderItem;
  if (MainStartAutoMargin.Kind() == 0) {
    r.Pos.X += MainStartAutoMargin.Value() - r.Margins.Left;
    r.Margins.Left = MainStartAutoMargin.Value();
  }
  if (MainEndAutoMargin.Kind() == 0) r.Margins.Right = MainEndAutoMargin.Value();
}

bool TTavraFlexItemRow::ApplyCrossAutoMargins(float lineCrossStart, float lineCrossSize) {
  if (!CrossStartAuto && !CrossEndAuto) return false;
  TTavraRenderItem& r = *RenderItem;
  float share = (lineCrossSize - OuterCrossSize()) / ((CrossStartAuto && CrossEndAuto) ? 2.0f : 1.0f);
  if (share < 0) share = 0;
  if (CrossStartAuto) r.Margins.Top = share;
  if (CrossEndAuto) r.Margins.Bottom = share;
  r.Pos.Y = lineCrossStart + r.TopEdges();
  return true;
}

void TTavraFlexItemRow::SetMainPosition(float p) { RenderItem->Pos.X = p + RenderItem->LeftEdges(); }
void TTavraFlexItemRow::SetCrossPosition(float p) { RenderItem->Pos.Y = p + RenderItem->TopEdges(); }
float TTavraFlexItemRow::OuterMainSize() const { return RenderItem->OuterWidth(); }
float TTavraFlexItemRow::OuterCrossSize() const { return RenderItem->OuterHeight(); }

void TTavraFlexItemRow::ComputeSizes(const TTavraContainingBlock& cb, TTavraFormattingContext* fc) {
  TTavraRenderItem& r = *RenderItem;
  const TTavraCssProperties& c = CssOf(r);
  const float base = cb.RenderWidth.Value;
  if (c.MarginLeft.IsKeyword()) MainStartAutoMargin.SetValue(0);
  if (c.MarginRight.IsKeyword()) MainEndAutoMargin.SetValue(0);
  CrossStartAuto = c.MarginTop.IsKeyword();
  CrossEndAuto = c.MarginBottom.IsKeyword();
  // A measuring pass has no width for percentages to take: a width, or a basis, that
  // depends on one counts as auto there, not as a share of the width being tried.
  const bool measuring = (cb.SizeMode & 4) != 0;
  // The preferred outer width at a zero content width, measured at most once.
  bool zeroDone = false;
  float zeroResult = 0;
  auto measureZero = [&]() {
    if (!zeroDone) {
      // A percentage width counts as auto here, as the automatic minimum's measurement
      // below takes it: asked alike, the two are one layout.
      const bool asAuto = measuring && !c.Width.IsKeyword() && c.Width.DependsOnBase();
      zeroResult = Measure(cb, fc, asAuto ? 4 | TTavraContainingBlock::kContentWidth : 4, 0);
      zeroDone = true;
    }
    return zeroResult;
  };
  const bool ownWidth = !c.Width.IsKeyword() && !(measuring && c.Width.DependsOnBase());
  if (c.MinWidth.IsKeyword() && IsScrollContainer(r)) {
    MinMainSize = HEdges(r);
    if (ownWidth) {
      MinContribution = Px(r, c.Width, base) + HSizingEdges(r);
    } else {
      measureZero();
      MinContribution = r.GetContentWidth() + HEdges(r);
    }
  } else if (c.MinWidth.IsKeyword() && ownWidth) {
    // The automatic minimum of an item with a width is the smaller of that width and its
    // content's own minimum, measured as if its width were auto.
    Measure(cb, fc, 4 | TTavraContainingBlock::kContentWidth, 0);
    const float content = r.GetContentWidth() + HEdges(r);
    MinContribution = Px(r, c.Width, base) + HSizingEdges(r);
    MinMainSize = std::min(MinContribution, content);
  } else if (c.MinWidth.IsKeyword()) {
    measureZero();
    MinMainSize = MinContribution = r.GetContentWidth() + HEdges(r);
  } else {
    MinMainSize = MinContribution = Px(r, c.MinWidth, base) + HSizingEdges(r);
    // What it adds to its container's min-content width is its own: its width, or its
    // content's min-content width, within its limits. A min-width below that (0) lets it
    // shrink in a line, but asks for no less room.
    if (ownWidth) {
      MinContribution = std::max(MinContribution, Px(r, c.Width, base) + HSizingEdges(r));
    } else if (AsksForContent) {
      measureZero();
      MinContribution = std::max(MinContribution, r.GetContentWidth() + HEdges(r));
    }
  }
  if (!c.MaxWidth.IsKeyword()) {
    MaxMainSize.Init(Px(r, c.MaxWidth, base) + HSizingEdges(r), 0);
    if (c.MinWidth.IsKeyword()) {
      MinMainSize = std::min(MinMainSize, MaxMainSize.Value());
      MinContribution = std::min(MinContribution, MaxMainSize.Value());
    } else {
      // The minimum wins over the maximum.
      MinContribution = std::max(MinMainSize, std::min(MinContribution, MaxMainSize.Value()));
    }
  }
  enum { bAuto, bContent, bFitContent, bMinContent, bMaxContent, bNumber };
  const TTavraCssLength& basis = c.FlexBasis;
  int32_t kind = basis.IsKeyword() ? basis.KeywordValue() : bNumber;
  if (kind == bNumber && basis.NumberValue() < 0 && !basis.DependsOnBase()) kind = bAuto;
  if (kind == bNumber && measuring && basis.DependsOnBase()) kind = bAuto;
  if (kind == bAuto && !ownWidth) kind = bMaxContent;
  switch (kind) {
    case bAuto: BaseSize = std::max(Px(r, c.Width, base), HBoxAdjust(r)) + HSizingEdges(r); break;
    case bContent:
    case bFitContent:
    case bMinContent: BaseSize = measureZero(); break;
    case bMaxContent:
      // Its content at its max-content width: a percentage basis counted as auto here says
      // nothing of its width.
      Measure(cb, fc, 4 | TTavraContainingBlock::kBasisIgnored, kUnboundedWidth);
      BaseSize = r.Pos.Width + HEdges(r);
      break;
    // A border box is never smaller than its paddings and borders.
    case bNumber: BaseSize = std::max(Px(r, basis, base), HBoxAdjust(r)) + HSizingEdges(r); break;
    default: BaseSize = 0; break;
  }
  // Shrinking goes by the content size, whatever the box sizes.
  ScaledShrink = std::max(BaseSize - HEdges(r), 0.0f) * static_cast<float>(Shrink);
  // What the item adds to a box sized to its content is its width, or its content's
  // max-content width, whatever basis it flexes from (a flex:1 item asks for its content, not
  // for nothing); a basis it cannot shrink below counts as a minimum.
  if (kind == bAuto || kind == bMaxContent || !AsksForContent) return;
  float asked;
  if (ownWidth) {
    asked = std::max(Px(r, c.Width, base), HBoxAdjust(r)) + HSizingEdges(r);
  } else {
    Measure(cb, fc, 4 | TTavraContainingBlock::kBasisIgnored, kUnboundedWidth);
    asked = r.Pos.Width + HEdges(r);
  }
  if (Shrink == 0) asked = std::max(asked, BaseSize);
  MaxMainSize.ClampToMax(asked);
  if (!c.MinWidth.IsKeyword()) asked = std::max(asked, MinMainSize);
  IntrinsicBase = asked;
}

void TTavraFlexItemRow::MeasureIntrinsic(const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                                         int32_t containerAlignItems) {
  if ((cb.SizeMode & 4) || !ResolvesPercentages(*RenderItem)) return;
  TTavraFlexItemRow measured(RenderItem);
  measured.Init(cb.WithWidth(4, cb.Width.Value), fc, containerAlignItems);
  IntrinsicBase = measured.BaseSize;
  IntrinsicMin = measured.MinContribution;
  RenderItem->ResolveEdges(EdgeBase);
}

void TTavraFlexItemRow::Stretch(TTavraFlexLine& line, const TTavraContainingBlock& cb, TTavraFormattingContext* fc) {
  SetCrossPosition(line.CrossStart);
  TTavraRenderItem& r = *RenderItem;
  // A measuring container wants its width and content height, which stretching changes
  // neither of; skipping it keeps nested measurements from multiplying.
  if (!CssOf(r).Height.IsKeyword() || (cb.SizeMode & 4)) return;
  // An item as tall as its line keeps its height as it is: taken from the line's size less
  // its edges it may differ in the last bit, one more height for everything inside.
  float height =
      line.CrossSize == r.OuterHeight() ? r.Pos.Height + VBoxAdjust(r) : line.CrossSize - VEdges(r) + VBoxAdjust(r);
  // Stretched within its own min-height and max-height (the height imposed passes over
  // them); a percentage of a height that depends on the content counts as none.
  const TTavraCssProperties& c = CssOf(r);
  auto limits = [&](const TTavraCssLength& l) {
    return !l.IsKeyword() && !(l.DependsOnBase() && cb.Height.Kind == skAuto);
  };
  if (limits(c.MaxHeight)) height = std::min(height, Px(r, c.MaxHeight, cb.Height.Value));
  if (limits(c.MinHeight)) height = std::max(height, Px(r, c.MinHeight, cb.Height.Value));
  Relayout(r, SizedBlock(cb, 3 | (cb.SizeMode & TTavraContainingBlock::kSizeOnly), r.Pos.Width + HBoxAdjust(r), height),
           fc);
  ApplyMainAutoMargins();
}

void TTavraFlexItemRow::AlignBaseline(TTavraFlexLine& line) {
  const bool last = (Align & kAlignLastBaseline) != 0;
  const TTavraTypedSingle& group = last ? line.LastBaseline : line.FirstBaseline;
  const float b = last ? RenderItem->GetLastBaseline() : RenderItem->GetFirstBaseline();
  SetCrossPosition(line.CrossStart + line.ReadBaseline(group) - b);
}

// --- Column items -------------------------------------------------------------------------

void TTavraFlexItemColumn::ApplyMainAutoMargins() {
  TTavraRenderItem& r = *RenderItem;
  if (MainStartAutoMargin.Kind() == 0) {
    r.Pos.Y += MainStartAutoMargin.Value() - r.Margins.Top;
    r.Margins.Top = MainStartAutoMargin.Value();
  }
  if (MainEndAutoMargin.Kind() == 0) r.Margins.Bottom = MainEndAutoMargin.Value();
}

bool TTavraFlexItemColumn::ApplyCrossAutoMargins(float lineCrossStart, float lineCrossSize) {
  if (!CrossStartAuto && !CrossEndAuto) return false;
  TTavraRenderItem& r = *RenderItem;
  float share = (lineCrossSize - OuterCrossSize()) / ((CrossStartAuto && CrossEndAuto) ? 2.0f : 1.0f);
  if (share < 0) share = 0;
  if (CrossStartAuto) r.Margins.Left = share;
  if (CrossEndAuto) r.Margins.Right = share;
  r.Pos.X = lineCrossStart + r.LeftEdges();
  return true;
}

bool TTavraFlexItemColumn::CrossSizeIsAuto() const {
  const TTavraCssLength& width = CssOf(*RenderItem).Width;
  return width.IsKeyword() && width.KeywordValue() == kSizeAuto;
}

void TTavraFlexItemColumn::SetMainPosition(float p) { RenderItem->Pos.Y = p + RenderItem->TopEdges(); }
void TTavraFlexItemColumn::SetCrossPosition(float p) { RenderItem->Pos.X = p + RenderItem->LeftEdges(); }
float TTavraFlexItemColumn::OuterMainSize() const { return RenderItem->OuterHeight(); }
float TTavraFlexItemColumn::OuterCrossSize() const { return RenderItem->OuterWidth(); }

void TTavraFlexItemColumn::ComputeSizes(const TTavraContainingBlock& cb, TTavraFormattingContext* fc) {
  TTavraRenderItem& r = *RenderItem;
  const TTavraCssProperties& c = CssOf(r);
  const bool autoHeight = cb.Height.Kind == skAuto;
  MinContentHeight = BaseContentHeight = -1;
  const float base = cb.Height.Value;
  if (c.MarginTop.IsKeyword()) MainStartAutoMargin.SetValue(0);
  if (c.MarginBottom.IsKeyword()) MainEndAutoMargin.SetValue(0);
  CrossStartAuto = c.MarginLeft.IsKeyword();
  CrossEndAuto = c.MarginRight.IsKeyword();
  if (c.MinHeight.IsKeyword() && IsScrollContainer(r)) {
    MinMainSize = VEdges(r);
  } else if (c.MinHeight.IsKeyword()) {
    // As in a row: the smaller of a definite height and the content's own height, measured
    // as if the height were auto.
    // The content's height is that at the width the item has, the container's: laid out
    // there as for its base size (with a definite height, as if it were auto). A measuring
    // pass at that width instead would be one more width for everything inside at every
    // level, and each level's differs with its percentage edges.
    const bool definite = !c.Height.IsKeyword() && !(c.Height.DependsOnBase() && autoHeight);
    TTavraContainingBlock content = FittedBlock(cb, fc);
    if (definite) content.SizeMode |= TTavraContainingBlock::kContentHeight;
    r.DoLayout(content, fc, false, 0, 0);
    MinContentHeight = r.Pos.Height;
    MinMainSize = r.Pos.Height + VEdges(r);
    if (definite) MinMainSize = std::min(MinMainSize, Px(r, c.Height, base) + VSizingEdges(r));
  } else {
    MinMainSize = Px(r, c.MinHeight, base) + VSizingEdges(r);
  }
  if (!c.MaxHeight.IsKeyword() && !(c.MaxHeight.DependsOnBase() && autoHeight)) {
    MaxMainSize.Init(Px(r, c.MaxHeight, base) + VSizingEdges(r), 0);
    if (c.MinHeight.IsKeyword()) MinMainSize = std::min(MinMainSize, MaxMainSize.Value());
  }
  enum { bAuto, bContent, bFitContent, bMinContent, bMaxContent, bNumber };
  const TTavraCssLength& basis = c.FlexBasis;
  int32_t kind = basis.IsKeyword() ? basis.KeywordValue() : bNumber;
  if (kind == bNumber && basis.NumberValue() < 0 && !basis.DependsOnBase()) kind = bAuto;
  if (kind == bNumber && autoHeight && (basis.DependsOnBase() || basis.NumberValue() == 0)) kind = bFitContent;
  if (kind == bAuto && (c.Height.IsKeyword() || (c.Height.DependsOnBase() && autoHeight))) kind = bFitContent;
  switch (kind) {
    case bAuto: BaseSize = std::max(Px(r, c.Height, base), VBoxAdjust(r)) + VSizingEdges(r); break;
    case bContent:
    case bFitContent:
    case bMaxContent:
      BaseBlock = FittedBlock(cb, fc);
      RenderItem->DoLayout(BaseBlock, fc, false, 0, 0);
      BaseContentHeight = r.Pos.Height;
      BaseContentWidth = r.Pos.Width;
      BaseSize = r.Pos.Height + VEdges(r);
      break;
    case bMinContent: BaseSize = MinMainSize; break;
    case bNumber:
      if (basis.DependsOnBase()) BaseSize = std::max(Px(r, basis, base), VBoxAdjust(r)) + VSizingEdges(r);
      else BaseSize = std::max(std::nearbyint(Px(r, basis, base)), VBoxAdjust(r)) + VSizingEdges(r);
      break;
    default: BaseSize = 0; break;
  }
  ScaledShrink = std::max(BaseSize - VEdges(r), 0.0f) * static_cast<float>(Shrink);
  // Only a size that is that content height and the edges.
  if (MinMainSize != MinContentHeight + VEdges(r)) MinContentHeight = -1;
  if (BaseSize != BaseContentHeight + VEdges(r)) BaseContentHeight = -1;
}

TTavraContainingBlock TTavraFlexItemColumn::FittedBlock(const TTavraContainingBlock& cb, TTavraFormattingContext* fc) {
  TTavraRenderItem& r = *RenderItem;
  const TTavraCssLength& width = CssOf(r).Width;
  // Only an item that is not stretched has a width of its content's, and only a keyword
  // width follows it (min-content its min-content width, the others its max-content width).
  if (Stretches() || !width.IsKeyword()) return cb;
  if (FittedDone) return Fitted;
  FittedDone = true;
  Fits = true;
  // What it asks for is its max-content width, measured: a measurement is the same at every
  // container width, where a layout at the container's width would lay everything inside
  // out at yet another width on every level of a nest.
  // The measurement counts the item's percentage edges as 0, as a box sized to its content
  // wants it; in the line they are shares of the container's width.
  if (width.KeywordValue() == kSizeMinContent) {
    Measure(cb, fc, 4, 0);
    MaxContent = r.GetContentWidth() + HEdges(r) - PercentageEdgesWidth(r);
  } else {
    MaxContent = Measure(cb, fc, 4, kUnboundedWidth);
  }
  const float content = FitToLine(MaxContent + PercentageEdgesWidth(r), cb, fc) - HEdges(r);
  Fitted = cb.WithWidth(1, std::max(content, 0.0f) + HBoxAdjust(r));
  return Fitted;
}

float TTavraFlexItemColumn::FitToLine(float preferred, const TTavraContainingBlock& cb, TTavraFormattingContext* fc) {
  TTavraRenderItem& r = *RenderItem;
  const TTavraCssProperties& c = CssOf(r);
  // Only an automatic or fit-content width gives way to the room: a width of its own holds,
  // and min-content and max-content widths ask for exactly that content, within the limits.
  const bool fits = c.Width.IsKeyword() && c.Width.KeywordValue() <= kSizeFitContent;
  float outer = preferred;
  const float room = cb.Width.Value;
  if (fits && outer > room) {
    // What it holds takes the room there is, as a block's content does, but no less than
    // its own min-content width: a wrapping row inside wraps at the line's width.
    Measure(cb, fc, 4, 0);
    outer = std::max(room, r.GetContentWidth() + HEdges(r));
  }
  // The width imposed below passes over the item's own limits: they apply here. A
  // percentage has the container's width to resolve against, but none in a measuring pass.
  const bool measuring = (cb.SizeMode & 4) != 0;
  auto limit = [&](const TTavraCssLength& l) { return !l.IsKeyword() && !(measuring && l.DependsOnBase()); };
  if (limit(c.MaxWidth)) outer = std::min(outer, Px(r, c.MaxWidth, cb.Width.Value) + HSizingEdges(r));
  if (limit(c.MinWidth)) outer = std::max(outer, Px(r, c.MinWidth, cb.Width.Value) + HSizingEdges(r));
  return outer;
}

float TTavraFlexItemColumn::ImposedHeight() const {
  const TTavraRenderItem& r = *RenderItem;
  // A size that is a measured content height and the edges hands that height down as it
  // was measured: taken apart again it may differ in the last bit, and be one more height
  // for everything inside, on every level.
  if (MinContentHeight >= 0 && TargetSize == MinMainSize) return MinContentHeight + VBoxAdjust(r);
  if (BaseContentHeight >= 0 && TargetSize == BaseSize) return BaseContentHeight + VBoxAdjust(r);
  return TargetSize - VEdges(r) + VBoxAdjust(r);
}

TTavraContainingBlock TTavraFlexItemColumn::SettledBlock(const TTavraContainingBlock& cb, uint32_t flags,
                                                         float width) const {
  const TTavraRenderItem& r = *RenderItem;
  // In a column of auto height an item that kept the content height of its base size
  // layout, at the width of that layout, is that layout: its size is not definite there,
  // so what it holds sees no height either, and every level asks for one layout, not one
  // more for each content height measured above it.
  if (cb.Height.Kind == skAuto && BaseContentHeight >= 0 && TargetSize == BaseSize &&
      (!(flags & 1) || width - HBoxAdjust(r) == BaseContentWidth))
    return BaseBlock;
  return SizedBlock(cb, flags, width, ImposedHeight());
}

TTavraContainingBlock TTavraFlexItemColumn::StretchedBlock(float crossSize, const TTavraContainingBlock& cb) const {
  const TTavraRenderItem& r = *RenderItem;
  // An item with a width of its own resolves it against the container's width, as its
  // edges were.
  const TTavraCssProperties& c = CssOf(r);
  if (!c.Width.IsKeyword()) return SettledBlock(cb, 2, cb.Width.Value);
  // Stretched within its own min-width and max-width (the width imposed passes over them).
  float width = crossSize - HEdges(r) + HBoxAdjust(r);
  const bool measuring = (cb.SizeMode & 4) != 0;
  auto limits = [&](const TTavraCssLength& l) { return !l.IsKeyword() && !(measuring && l.DependsOnBase()); };
  if (limits(c.MaxWidth)) width = std::min(width, Px(r, c.MaxWidth, cb.Width.Value));
  if (limits(c.MinWidth)) width = std::max(width, Px(r, c.MinWidth, cb.Width.Value));
  return SettledBlock(cb, 3, width);
}

void TTavraFlexItemColumn::Stretch(TTavraFlexLine& line, const TTavraContainingBlock& cb,
                                   TTavraFormattingContext* fc) {
  TTavraRenderItem& r = *RenderItem;
  if (cb.SizeMode & 4) {
    SetCrossPosition(line.CrossStart);
    return;
  }
  r.DoLayout(StretchedBlock(line.CrossSize, cb), fc, false, line.CrossStart, r.Pos.Y - r.TopEdges());
  ApplyMainAutoMargins();
}

void TTavraFlexItemColumn::FitCrossSize(TTavraFlexLine& line, const TTavraContainingBlock& cb,
                                        TTavraFormattingContext* fc) {
  TTavraRenderItem& r = *RenderItem;
  if (CssOf(r).Width.IsKeyword()) return;
  Relayout(r, StretchedBlock(line.CrossSize, cb), fc);
}

void TTavraFlexItemColumn::AlignBaseline(TTavraFlexLine& line) {
  const bool last = (Align & kAlignLastBaseline) != 0;
  if (last == line.WrapReverse) SetCrossPosition(line.CrossStart);
  else SetCrossPosition(line.CrossStart + line.CrossSize - OuterCrossSize());
}

}  // namespace tavra
