#include "tavra/layout/renderitem.h"

#include <cstring>

#include "tavra/dom/element.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/floats.h"
#include "tavra/layout/scrollview.h"

namespace tavra {

namespace {

thread_local TTavraLayoutStats stats;
thread_local uint64_t layoutPass = 1;
thread_local bool answersFromMemory = true;

bool IsTableInternal(uint8_t d) {
  return d == kDisplayTableCell || d == kDisplayTableColumn || d == kDisplayTableColumnGroup ||
         d == kDisplayTableFooterGroup || d == kDisplayTableHeaderGroup || d == kDisplayTableRow ||
         d == kDisplayTableRowGroup;
}

// A box reads of its containing block's width only the value, and of its height the value
// and whether it is auto: a fixed and a percentage height, or a width imposed on the parent
// and one the parent took from its own, lay the box out alike.
bool SameWidth(const TTavraSizeValue& a, const TTavraSizeValue& b) { return a.Value == b.Value; }
bool SameHeight(const TTavraSizeValue& a, const TTavraSizeValue& b) {
  return a.Value == b.Value && (a.Kind == skAuto) == (b.Kind == skAuto);
}

// Bit for bit, so that an entry without its own starting edges starts exactly where it left.
bool SameEdges(const TTavraMargins& a, const TTavraMargins& b) {
  return std::memcmp(&a, &b, sizeof(TTavraMargins)) == 0;
}

// Whether an entry was made from the edges the box holds now: a container that imposes a
// box's size resolves its edges itself, against its own width, before laying it out.
bool StartsFrom(const TTavraLayoutMemoEntry& m, const TTavraRenderItem& item) {
  if (m.InEdges)
    return SameEdges(m.InEdges->Margins, item.Margins) && SameEdges(m.InEdges->Paddings, item.Paddings) &&
           SameEdges(m.InEdges->Borders, item.Borders);
  return SameEdges(m.Margins, item.Margins) && SameEdges(m.Paddings, item.Paddings) &&
         SameEdges(m.Borders, item.Borders);
}

bool IsFlexDisplay(uint8_t d) { return d == kDisplayFlex || d == kDisplayInlineFlex; }
bool IsGridDisplay(uint8_t d) { return d == kDisplayGrid || d == kDisplayInlineGrid; }

// A side whose style is none or hidden has no width, whatever its width property says
// (text runs keep the initial 3 px of a style they never compute).
float BorderWidth(const TTavraElement* element, const TTavraCssBorder& side, float base) {
  if (side.Style <= kBorderStyleHidden) return 0;
  return ItemToPixels(element, side.Width, base);
}

// An item of a column flex container: its container lays it out at a dozen or two
// containing blocks, again and again, and a memory of eight forgot each before it came
// back, so the work doubled with every nested column.
bool KeepsEveryLayout(const TTavraRenderItem& item) {
  const TTavraRenderItem* parent = item.Parent;
  if (!parent || !parent->Element) return false;
  const TTavraCssProperties& c = parent->Element->GetCss();
  return IsFlexDisplay(c.Display) &&
         (c.FlexDirection == kFlexDirectionColumn || c.FlexDirection == kFlexDirectionColumnReverse);
}

// Overflow hidden, scroll or auto.
bool ClipsOverflow(uint8_t overflow) { return overflow >= kOverflowHidden && overflow <= kOverflowAuto; }

}  // namespace

TTavraLayoutStats& LayoutStats() { return stats; }
void BeginLayoutPass() { ++layoutPass; }
uint64_t CurrentLayoutPass() { return layoutPass; }
void SetLayoutMemoryAnswers(bool on) { answersFromMemory = on; }

float ItemToPixels(const TTavraElement* element, const TTavraCssLength& length, float base) {
  if (length.IsKeyword()) return 0;
  const TTavraDocumentServices& services = DocumentServices();
  if (element && element->GetDocument() && services.ToPixels)
    return services.ToPixels(element->GetDocument(), length, element->GetCss().FontMetrics, base);
  // Computed lengths are pixels, percentages or calc already.
  if (length.UnitKind() == cssUnitsPercentage || length.UnitKind() == cssUnitsCalc || length.HasMathFunction())
    return ClampCssValue(length.Resolve(base));
  return ClampCssValue(length.NumberValue());
}

TTavraRenderItem::TTavraRenderItem(TTavraElement* element) : Element(element) {
  if (!element) return;
  const TTavraCssProperties& c = element->GetCss();
  auto px = [element](const TTavraCssLength& l) { return ItemToPixels(element, l, 0); };
  Margins = {px(c.MarginLeft), px(c.MarginRight), px(c.MarginTop), px(c.MarginBottom)};
  if (IsTableInternal(c.Display)) Margins.Clear();
  Paddings = {px(c.PaddingLeft), px(c.PaddingRight), px(c.PaddingTop), px(c.PaddingBottom)};
  Borders = {BorderWidth(element, c.BorderLeft, 0), BorderWidth(element, c.BorderRight, 0),
             BorderWidth(element, c.BorderTop, 0), BorderWidth(element, c.BorderBottom, 0)};
}

TTavraRenderItem::~TTavraRenderItem() {
  // Children are freed from a work list so a deep tree cannot exhaust the stack.
  std::vector<std::unique_ptr<TTavraRenderItem>> pending;
  for (auto& child : Children) pending.push_back(std::move(child));
  Children.clear();
  while (!pending.empty()) {
    std::unique_ptr<TTavraRenderItem> item = std::move(pending.back());
    pending.pop_back();
    for (auto& child : item->Children) pending.push_back(std::move(child));
    item->Children.clear();
  }
}

float TTavraRenderItem::Layout(const TTavraContainingBlock&, TTavraFormattingContext*, bool, float, float) {
  return 0;
}

std::unique_ptr<TTavraRenderItem> TTavraRenderItem::BuildChildren() {
  if (Element) Element->AddRenderItem(this);
  const size_t count = Children.size();
  for (size_t i = 0; i < count && i < Children.size(); ++i) {
    std::unique_ptr<TTavraRenderItem> replacement = Children[i]->BuildChildren();
    if (replacement) {
      replacement->Parent = this;
      Children[i] = std::move(replacement);  // frees the old child
    }
  }
  return nullptr;
}

float TTavraRenderItem::GetFirstBaseline() {
  return Pos.Height + Margins.Height() + Paddings.Height() + Borders.Height() - Margins.Bottom;
}

float TTavraRenderItem::GetLastBaseline() { return GetFirstBaseline(); }

std::unique_ptr<TTavraRenderItem> TTavraRenderItem::CloneEmpty() const {
  return std::make_unique<TTavraRenderItem>(Element);
}

TTavraRenderItem* TTavraRenderItem::AddChild(std::unique_ptr<TTavraRenderItem> child) {
  if (!child) return nullptr;
  child->Parent = this;
  Children.push_back(std::move(child));
  return Children.back().get();
}

TTavraPosition TTavraRenderItem::AbsolutePosition() const { return DocumentPosition(this); }

TTavraPosition TTavraRenderItem::BorderBox() const {
  TTavraPosition box = Pos;
  box.Grow(Paddings);
  box.Grow(Borders);
  return box;
}

float TTavraRenderItem::DoLayout(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x,
                                 float y) {
  return LayoutRemembering(cb, fc, relayout, x, y, true);
}

float TTavraRenderItem::LayoutOnce(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout,
                                   float x, float y) {
  return LayoutRemembering(cb, fc, relayout, x, y, false);
}

// What a box's layout reads of the containing block it is given: the limits belong to the
// parent and are not handed down, so two blocks differing only there lay a box out alike.
// A full layout (neither partial bit) answers a request for either part of it too.
bool SameLayoutCb(const TTavraContainingBlock& a, const TTavraContainingBlock& b) {
  constexpr uint32_t partial =
      TTavraContainingBlock::kGeometryOnly | TTavraContainingBlock::kWidthOnly | TTavraContainingBlock::kSizeOnly;
  const bool modeFits = a.SizeMode == b.SizeMode || (!(a.SizeMode & partial) && (a.SizeMode | (b.SizeMode & partial)) == b.SizeMode);
  return SameWidth(a.Width, b.Width) && SameWidth(a.RenderWidth, b.RenderWidth) && SameHeight(a.Height, b.Height) &&
         a.Depth == b.Depth && modeFits;
}

TTavraLayoutMemo& TTavraRenderItem::MemoOfPass() {
  if (!Memo) Memo = std::make_unique<TTavraLayoutMemo>();
  TTavraLayoutMemo& memo = *Memo;
  if (memo.Pass != layoutPass) {
    memo.More.clear();  // keeps its room for this pass
    memo.Count = memo.Next = 0;
    memo.Current = memo.Pending = -1;
    if (memo.Measured) memo.Measured->HasMin = memo.Measured->HasMax = false;
    memo.Pass = layoutPass;
  }
  return memo;
}

namespace {

// A measuring block with its width taken out: measurements at any width of it compare.
TTavraContainingBlock MeasuringKey(const TTavraContainingBlock& measuring) {
  TTavraContainingBlock key = measuring;
  key.Width.Value = 0;
  key.RenderWidth.Value = measuring.RenderWidth.Value - measuring.Width.Value;
  return key;
}

}  // namespace

bool SameMeasuringCb(const TTavraContainingBlock& a, const TTavraContainingBlock& b) {
  if (a.Height.Kind != skAuto || b.Height.Kind != skAuto) return SameLayoutCb(a, b);
  TTavraContainingBlock c = b;
  c.Height.Value = a.Height.Value;
  return SameLayoutCb(a, c);
}

bool TTavraRenderItem::RecallMeasurement(const TTavraContainingBlock& measuring, bool maxContent, float& result) {
  if (!answersFromMemory || !Memo || Memo->Pass != layoutPass || !Memo->Measured) return false;
  const TTavraMeasuredWidths& m = *Memo->Measured;
  if (!(maxContent ? m.HasMax : m.HasMin) || !SameMeasuringCb(m.Cb, MeasuringKey(measuring))) return false;
  result = maxContent ? m.Max : m.Min;
  return true;
}

void TTavraRenderItem::RememberMeasurement(const TTavraContainingBlock& measuring, bool maxContent, float result) {
  TTavraLayoutMemo& memo = MemoOfPass();
  if (!memo.Measured) memo.Measured = std::make_unique<TTavraMeasuredWidths>();
  TTavraMeasuredWidths& m = *memo.Measured;
  const TTavraContainingBlock key = MeasuringKey(measuring);
  if ((m.HasMin || m.HasMax) && !SameMeasuringCb(m.Cb, key)) m.HasMin = m.HasMax = false;  // another block: forget
  m.Cb = key;
  if (maxContent) {
    m.Max = result;
    m.HasMax = true;
  } else {
    m.Min = result;
    m.HasMin = true;
  }
}

float TTavraRenderItem::LayoutRemembering(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout,
                                          float x, float y, bool remember) {
  if ((cb.SizeMode & TTavraContainingBlock::kSizeOnly) && !ReadsSizeOnly() && !SizedWithoutContent(cb)) {
    // A box that lays out as much for its size as for its geometry: one layout for both.
    TTavraContainingBlock full = cb;
    full.SizeMode &= ~TTavraContainingBlock::kSizeOnly;
    return LayoutRemembering(full, fc, relayout, x, y, remember);
  }
  ++stats.DoLayoutCalls;
  if (cb.SizeMode & 4) ResolveEdges(0);
  else if (!(cb.SizeMode & 3)) ResolveEdges(cb.Width.Value);
  const bool ownContext = !fc || (Element && Element->EstablishesBfc());
  // A box's layout depends only on its containing block when it has a context of its own
  // or the shared one holds no float (and it files none).
  const bool mayRemember = ownContext || fc->IsEmpty();
  if ((cb.SizeMode & TTavraContainingBlock::kSizeOnly) && SizedWithoutContent(cb)) {
    // Nothing inside is laid out: the subtree keeps the layout its memory says it holds.
    Pos = MakePosition(x + LeftEdges(), y + TopEdges(), 0, 0);
    RelativeApplied = false;
    TTavraFormattingContext context;
    return Layout(cb, &context, relayout, x, y);
  }
  // A layout its container does not ask to be remembered needs no memory; answers may still
  // come from entries of this pass, and afterwards the subtree's geometry is no entry's.
  if (!remember && (!Memo || Memo->Pass != layoutPass)) return LayoutAfresh(cb, fc, relayout, x, y, ownContext);
  TTavraLayoutMemo& memo = MemoOfPass();
  if (mayRemember && answersFromMemory)
    for (int i = 0; i < memo.Count; ++i) {
      const TTavraLayoutMemoEntry& m = memo.Entry(i);
      if (m.Relayout != relayout || !SameLayoutCb(m.Cb, cb)) continue;
      if (!StartsFrom(m, *this)) continue;
      Margins = m.Margins;
      Paddings = m.Paddings;
      Borders = m.Borders;
      Pos = MakePosition(x + LeftEdges(), y + TopEdges(), m.Width, m.Height);
      ContentWidth = m.ContentWidth;
      RelativeApplied = false;
      // A caller that wants only the width or the size leaves the subtree as it is: its
      // container lays it out again for the geometry.
      if (!(cb.SizeMode & (TTavraContainingBlock::kWidthOnly | TTavraContainingBlock::kSizeOnly))) {
        memo.Pending = i == memo.Current ? -1 : i;
        if (memo.Pending >= 0) ++stats.Deferred;
      }
      return m.Result;
    }
  memo.Current = memo.Pending = -1;
  const TTavraMargins inMargins = Margins, inPaddings = Paddings, inBorders = Borders;
  const float result = LayoutAfresh(cb, fc, relayout, x, y, ownContext);
  if (remember && mayRemember && (ownContext || fc->IsEmpty())) {
    const int most = KeepsEveryLayout(*this) ? TTavraLayoutMemo::kMaxEntries : TTavraLayoutMemo::kEntries;
    const int i = memo.Count < most ? memo.Count++ : memo.Next;
    memo.Next = (i + 1) % most;
    if (i > 0 && static_cast<size_t>(i) > memo.More.size()) {
      if (i <= TTavraLayoutMemo::kEntries) memo.More.reserve(static_cast<size_t>(i));  // no room to spare
      memo.More.resize(static_cast<size_t>(i));
    }
    std::unique_ptr<TTavraLayoutEdges> in;
    if (!SameEdges(inMargins, Margins) || !SameEdges(inPaddings, Paddings) || !SameEdges(inBorders, Borders))
      in = std::make_unique<TTavraLayoutEdges>(TTavraLayoutEdges{inMargins, inPaddings, inBorders});
    memo.Entry(i) = {cb, relayout, Pos.Width, Pos.Height, result, ContentWidth, Margins, Paddings, Borders, std::move(in)};
    memo.Current = i;
  }
  return result;
}

float TTavraRenderItem::LayoutAfresh(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout,
                                     float x, float y, bool ownContext) {
  ++stats.Layouts;
  Pos = MakePosition(x, y, 0, 0);
  RelativeApplied = false;
  const float dx = LeftEdges(), dy = TopEdges();
  Pos.X += dx;
  Pos.Y += dy;
  float result;
  if (ownContext) {
    TTavraFormattingContext context;
    result = Layout(cb, &context, relayout, x, y);
    context.FinishLayout();
  } else {
    const float originX = fc->OriginX, originY = fc->OriginY;
    fc->Shift(x + dx, y + dy);
    const TTavraFloatMark mark = fc->Mark();
    result = Layout(cb, fc, relayout, x, y);
    // Back exactly where it was: undone by a subtraction the origin may be off by a
    // rounding, and a box beside no float would seem to stand beside one.
    fc->OriginX = originX;
    fc->OriginY = originY;
    // The content box may have ended up elsewhere than where its floats were filed from: a
    // top margin grows when a child's collapses through it.
    fc->ShiftFloatsSince(mark, Pos.X - (x + dx), Pos.Y - (y + dy));
  }
  return result;
}

void TTavraRenderItem::LayoutPending() {
  if (!Memo || Memo->Pass != layoutPass || Memo->Pending < 0) return;
  // Copies: the subtree's layout below may add entries.
  const TTavraLayoutMemoEntry& entry = Memo->Entry(Memo->Pending);
  const TTavraLayoutMemoEntry m{entry.Cb,      entry.Relayout, entry.Width,    entry.Height, entry.Result,
                                entry.ContentWidth, entry.Margins, entry.Paddings, entry.Borders, nullptr};
  const TTavraLayoutEdges in = entry.InEdges ? *entry.InEdges : TTavraLayoutEdges{m.Margins, m.Paddings, m.Borders};
  // The parent may have moved the box and changed its margins since: keep those.
  const TTavraPosition pos = Pos;
  const TTavraMargins margins = Margins;
  const bool relative = RelativeApplied;
  Margins = in.Margins;
  Paddings = in.Paddings;
  Borders = in.Borders;
  const float x = pos.X - m.Margins.Left - m.Borders.Left - m.Paddings.Left;
  const float y = pos.Y - m.Margins.Top - m.Borders.Top - m.Paddings.Top;
  Pos = MakePosition(x + LeftEdges(), y + TopEdges(), 0, 0);
  RelativeApplied = false;
  ++stats.Layouts;
  {
    TTavraFormattingContext context;
    Layout(m.Cb, &context, m.Relayout, x, y);
  }
  Pos = pos;
  Margins = margins;
  RelativeApplied = relative;
  Memo->Current = Memo->Pending;
  Memo->Pending = -1;
}

namespace {

// Calls visit on every box of the subtree, parents before their children.
template <typename Visit>
void VisitParentsFirst(TTavraRenderItem* root, Visit visit) {
  std::vector<TTavraRenderItem*> pending;
  if (root) pending.push_back(root);
  while (!pending.empty()) {
    TTavraRenderItem* item = pending.back();
    pending.pop_back();
    visit(*item);
    for (auto& child : item->Children) pending.push_back(child.get());
  }
}

}  // namespace

void FinishLayoutPass(TTavraRenderItem* root) {
  VisitParentsFirst(root, [](TTavraRenderItem& item) { item.LayoutPending(); });
}

void ReleaseLayoutMemory(TTavraRenderItem* root) {
  VisitParentsFirst(root, [](TTavraRenderItem& item) { item.Memo.reset(); });
}

void TTavraRenderItem::ResolveEdges(float base) {
  if (!Element) return;
  const TTavraCssProperties& c = Element->GetCss();
  auto r = [base](const TTavraCssLength& l) { return l.IsKeyword() ? 0.0f : ClampCssValue(l.Resolve(base)); };
  Paddings.Left = r(c.PaddingLeft);
  Paddings.Right = r(c.PaddingRight);
  Borders.Left = c.BorderLeft.Style <= kBorderStyleHidden ? 0 : r(c.BorderLeft.Width);
  Borders.Right = c.BorderRight.Style <= kBorderStyleHidden ? 0 : r(c.BorderRight.Width);
  if (IsTableInternal(c.Display)) {
    Margins.Clear();
  } else {
    Margins = {r(c.MarginLeft), r(c.MarginRight), r(c.MarginTop), r(c.MarginBottom)};
  }
  Paddings.Top = r(c.PaddingTop);
  Paddings.Bottom = r(c.PaddingBottom);
}

float PercentageEdgesWidth(const TTavraRenderItem& item) {
  if (!item.Element) return 0;
  const TTavraCssProperties& c = item.Element->GetCss();
  auto share = [](const TTavraCssLength& l, float used) { return !l.IsKeyword() && l.DependsOnBase() ? used : 0.0f; };
  return share(c.MarginLeft, item.Margins.Left) + share(c.MarginRight, item.Margins.Right) +
         share(c.PaddingLeft, item.Paddings.Left) + share(c.PaddingRight, item.Paddings.Right);
}

bool TTavraRenderItem::ResolveCbLength(const TTavraCssLength& length, TTavraSizeValue& pair, float base) const {
  if (length.IsKeyword()) return false;
  if (length.IsCalc() || length.HasMathFunction()) {
    pair.Value = ClampCssValue(length.Resolve(base));
    pair.Kind = length.DependsOnBase() ? skPercent : skFixed;
  } else if (length.UnitKind() == cssUnitsPercentage) {
    pair.Value = ClampCssValue(length.Resolve(base));
    pair.Kind = skPercent;
  } else {
    pair.Value = ItemToPixels(Element, length, 0);
    pair.Kind = skFixed;
  }
  return true;
}

TTavraContainingBlock TTavraRenderItem::BuildContainingBlock(const TTavraContainingBlock& p) const {
  TTavraContainingBlock cb;
  cb.Init();
  cb.Depth = p.Depth + 1;
  cb.SizeMode = p.SizeMode & 4;
  if (!Element) return cb;
  const TTavraCssProperties& c = Element->GetCss();
  const float hEdges = Margins.Width() + Paddings.Width() + Borders.Width();
  const float vEdges = Margins.Height() + Paddings.Height() + Borders.Height();
  cb.Width.Value = p.Width.Value - hEdges;
  cb.MaxWidth.Value = cb.Width.Value;
  if (c.Position != kPositionAbsolute && c.Position != kPositionFixed) cb.Height.Value = p.Height.Value - vEdges;
  const uint8_t parentDisplay =
      Parent && Parent->Element ? Parent->Element->GetCss().Display : static_cast<uint8_t>(kDisplayBlock);
  const TTavraCssProperties* pc = Parent && Parent->Element ? &Parent->Element->GetCss() : nullptr;
  const bool definiteBasis = pc && IsFlexDisplay(parentDisplay) && !c.FlexBasis.IsKeyword() &&
                             c.FlexBasis.NumberValue() >= 0;
  if (c.Display == kDisplayTableCell) {
    if (!c.Height.IsKeyword() && c.Height.UnitKind() != cssUnitsPercentage) {
      ResolveCbLength(c.Height, cb.Height, p.Height.Value);
      const TTavraDocumentServices& services = DocumentServices();
      const bool quirks = services.QuirksMode && Element->GetDocument() &&
                          services.QuirksMode(Element->GetDocument()) == 1;
      if (cb.Height.Kind != skAuto && c.BoxSizing == kBoxSizingContentBox && quirks) cb.Height.Value -= vEdges;
    }
  } else {
    if (p.SizeMode & 1) {
      cb.Width = {p.Width.Value, skFixed};
    } else if ((p.SizeMode & TTavraContainingBlock::kContentWidth) ||
               (definiteBasis && pc->FlexDirection <= kFlexDirectionRowReverse &&
                !(p.SizeMode & TTavraContainingBlock::kBasisIgnored))) {
      cb.Width = {0, skAuto};
    } else {
      ResolveCbLength(c.Width, cb.Width, p.Width.Value);
    }
    if (p.SizeMode & 2) {
      cb.Height = {p.Height.Value, skFixed};
    } else if ((p.SizeMode & TTavraContainingBlock::kContentHeight) ||
               (definiteBasis && pc->FlexDirection >= kFlexDirectionColumn)) {
      cb.Height = {0, skAuto};
    } else if (!(c.Height.DependsOnBase() && p.Height.Kind == skAuto)) {
      ResolveCbLength(c.Height, cb.Height, p.Height.Value);
    }
    if (c.AspectRatio > 0 && cb.Height.Kind == skAuto && cb.Width.Kind != skAuto && cb.Width.Value > 0)
      cb.Height = {ClampCssValue(cb.Width.Value / c.AspectRatio), skFixed};
    if (c.Display == kDisplayTable || Element->IsRoot()) {
      if (cb.Width.Kind != skAuto) cb.Width.Value -= hEdges;
      if (cb.Height.Kind != skAuto) cb.Height.Value -= vEdges;
    }
  }
  cb.RenderWidth = cb.Width;
  if (!(p.SizeMode & 1)) {
    ResolveCbLength(c.MinWidth, cb.MinWidth, p.Width.Value);
    ResolveCbLength(c.MaxWidth, cb.MaxWidth, p.Width.Value);
  }
  if (!(p.SizeMode & 2)) {
    if (!(c.MinHeight.DependsOnBase() && p.Height.Kind == skAuto))
      ResolveCbLength(c.MinHeight, cb.MinHeight, p.Height.Value);
    if (!(c.MaxHeight.DependsOnBase() && p.Height.Kind == skAuto))
      ResolveCbLength(c.MaxHeight, cb.MaxHeight, p.Height.Value);
  }
  if (c.BoxSizing == kBoxSizingBorderBox) {
    const float h = Paddings.Width() + Borders.Width();
    const float v = Paddings.Height() + Borders.Height();
    if (cb.Width.Kind != skAuto) cb.RenderWidth.Value = cb.Width.Value - h;
    if (cb.MinWidth.Kind != skNone) cb.MinWidth.Value -= h;
    if (cb.MaxWidth.Kind != skNone) cb.MaxWidth.Value -= h;
    if (cb.MinHeight.Kind != skNone) cb.MinHeight.Value -= v;
    if (cb.MaxHeight.Kind != skNone) cb.MaxHeight.Value -= v;
  }
  return cb;
}

float TTavraRenderItem::ResolveAutoMargins(float available) {
  if (!Element) return 0;
  const TTavraCssProperties& c = Element->GetCss();
  const uint8_t d = c.Display;
  const bool takesPart = d == kDisplayBlock || d == kDisplayTable || d == kDisplayFlex || d == kDisplayInlineFlex ||
                         d == kDisplayGrid || d == kDisplayInlineGrid || d == kDisplayFlowRoot;
  if (!takesPart || c.Position == kPositionAbsolute || Element->IsFloated()) return 0;
  const uint8_t align = Element->GetParent() ? Element->GetParent()->GetCss().TextAlign : uint8_t{kTextAlignLeft};
  const float w = Pos.Width + Borders.Width() + Paddings.Width();
  const bool leftAuto = c.MarginLeft.IsKeyword(), rightAuto = c.MarginRight.IsKeyword();
  if ((leftAuto && rightAuto) || align >= kTextAlignWebkitCenter) {
    if (align == kTextAlignWebkitLeft || align == kTextAlignWebkitRight) {
      const float free = w > available ? 0 : available - w;
      Margins.Left = align == kTextAlignWebkitRight ? free : 0;
      Margins.Right = align == kTextAlignWebkitRight ? 0 : free;
    } else if (w <= available) {
      Margins.Left = (available - w) * 0.5f;
      Margins.Right = available - w - Margins.Left;
    } else {
      Margins.Left = Margins.Right = 0;
    }
    return Margins.Left;
  }
  if (leftAuto) {
    Margins.Left = std::max(0.0f, available - (w + Margins.Right));
    return Margins.Left;
  }
  if (rightAuto) Margins.Right = std::max(0.0f, available - (w + Margins.Left));
  return 0;
}

bool TTavraRenderItem::CanCollapseTopMargin() const {
  if (!Element || !Parent) return false;
  const TTavraCssProperties& c = Element->GetCss();
  if (Borders.Top != 0 || Paddings.Top != 0 || !Element->IsInFlow() || Element->IsFloated() || Margins.Top < 0)
    return false;
  if (ParentIsFlex() || ParentIsGrid()) return false;
  return !ClipsOverflow(c.Overflow);
}

bool TTavraRenderItem::CanCollapseBottomMargin() const {
  if (!Element || !Parent) return false;
  const TTavraCssProperties& c = Element->GetCss();
  if (Borders.Bottom != 0 || Paddings.Bottom != 0 || !Element->IsInFlow() || Element->IsFloated() ||
      Margins.Bottom < 0)
    return false;
  // A flex or grid item holds its content's margins, at the bottom as at the top.
  if (ParentIsFlex() || ParentIsGrid()) return false;
  return !ClipsOverflow(c.Overflow);
}

void TTavraRenderItem::GetRelativeOffset(const TTavraContainingBlock& cb, float& dx, float& dy) const {
  dx = dy = 0;
  if (!Element || Element->GetCss().Position != kPositionRelative) return;
  const TTavraCssProperties& c = Element->GetCss();
  if (!c.Left.IsKeyword()) dx = ItemToPixels(Element, c.Left, cb.Width.Value);
  else if (!c.Right.IsKeyword()) dx = -ItemToPixels(Element, c.Right, cb.Width.Value);
  // A percentage of a height that depends on the content counts as auto.
  auto vertical = [&cb](const TTavraCssLength& l) {
    return !l.IsKeyword() && !(l.DependsOnBase() && cb.Height.Kind == skAuto);
  };
  if (vertical(c.Top)) dy = ItemToPixels(Element, c.Top, cb.Height.Value);
  else if (vertical(c.Bottom)) dy = -ItemToPixels(Element, c.Bottom, cb.Height.Value);
}

void TTavraRenderItem::ApplyRelativeOffset(const TTavraContainingBlock& cb) {
  if (RelativeApplied || !Element || Element->GetCss().Position != kPositionRelative) return;
  float dx, dy;
  GetRelativeOffset(cb, dx, dy);
  Pos.X += dx;
  Pos.Y += dy;
  RelativeApplied = true;
}

bool TTavraRenderItem::ParentIsFlex() const {
  return Parent && Parent->Element && IsFlexDisplay(Parent->Element->GetCss().Display);
}

bool TTavraRenderItem::ParentIsGrid() const {
  return Parent && Parent->Element && IsGridDisplay(Parent->Element->GetCss().Display);
}

namespace {

bool SplitsInline(const TTavraRenderItem& child) {
  const TTavraElement* e = child.Element;
  if (!e || !e->IsBlockLevel() || e->IsFloated()) return false;
  const uint8_t p = e->GetCss().Position;
  return p != kPositionAbsolute && p != kPositionFixed;
}

bool IsNestedInline(const TTavraRenderItem& child) {
  return child.Element && child.Element->GetCss().Display == kDisplayInline && !child.Children.empty();
}

}  // namespace

std::vector<std::unique_ptr<TTavraRenderItem>> TTavraRenderItem::SplitAtBlocks() {
  // Work on an explicit stack of open inline boxes so nesting costs no native stack. Each
  // frame has the box, its detached children, the next child to look at and the pieces
  // made so far (empty while no block has been met inside it).
  struct TFrame {
    TTavraRenderItem* Box;
    std::vector<std::unique_ptr<TTavraRenderItem>> Kids;
    size_t Next = 0;
    std::vector<std::unique_ptr<TTavraRenderItem>> Pieces;
    std::unique_ptr<TTavraRenderItem> Owned;  // a nested box being split (the top one is this)
  };
  std::vector<TFrame> stack;
  auto open = [&stack](TTavraRenderItem* box, std::unique_ptr<TTavraRenderItem> owned) {
    TFrame f;
    f.Box = box;
    f.Kids = std::move(box->Children);
    box->Children.clear();
    f.Owned = std::move(owned);
    stack.push_back(std::move(f));
  };
  // Appends an inline-level piece or child to the frame's current inline part.
  auto addInline = [](TFrame& f, std::unique_ptr<TTavraRenderItem> item) {
    if (f.Pieces.empty()) return false;
    TTavraRenderItem* last = f.Pieces.back().get();
    if (SplitsInline(*last)) last = f.Pieces.emplace_back(f.Box->CloneEmpty()).get();
    last->AddChild(std::move(item));
    return true;
  };
  open(this, nullptr);
  while (!stack.empty()) {
    TFrame& f = stack.back();
    if (f.Next < f.Kids.size()) {
      const size_t i = f.Next++;
      TTavraRenderItem& child = *f.Kids[i];
      if (SplitsInline(child)) {
        if (f.Pieces.empty()) {
          // First block: everything before it goes into the first inline part.
          TTavraRenderItem* before = f.Pieces.emplace_back(f.Box->CloneEmpty()).get();
          for (size_t k = 0; k < i; ++k)
            if (f.Kids[k]) before->AddChild(std::move(f.Kids[k]));
        }
        f.Pieces.push_back(std::move(f.Kids[i]));
      } else if (IsNestedInline(child)) {
        std::unique_ptr<TTavraRenderItem> nested = std::move(f.Kids[i]);
        TTavraRenderItem* raw = nested.get();
        open(raw, std::move(nested));
      } else if (!f.Pieces.empty()) {
        addInline(f, std::move(f.Kids[i]));
      }
      continue;
    }
    // The frame is done: either its pieces or the box itself unchanged go to the parent.
    TFrame done = std::move(stack.back());
    stack.pop_back();
    if (done.Pieces.empty()) {
      done.Box->Children = std::move(done.Kids);
      if (stack.empty()) return {};
      TFrame& parent = stack.back();
      const size_t slot = parent.Next - 1;
      if (parent.Pieces.empty()) parent.Kids[slot] = std::move(done.Owned);  // untouched, back in place
      else addInline(parent, std::move(done.Owned));
      continue;
    }
    if (SplitsInline(*done.Pieces.back()))
      done.Pieces.emplace_back(done.Box->CloneEmpty());  // the after part is always there
    // done.Owned (the split box) is freed here with its emptied child list.
    if (stack.empty()) return std::move(done.Pieces);
    TFrame& parent = stack.back();
    const size_t slot = parent.Next - 1;
    for (auto& piece : done.Pieces) {
      if (SplitsInline(*piece)) {
        if (parent.Pieces.empty()) {
          TTavraRenderItem* before = parent.Pieces.emplace_back(parent.Box->CloneEmpty()).get();
          for (size_t k = 0; k < slot; ++k)
            if (parent.Kids[k]) before->AddChild(std::move(parent.Kids[k]));
        }
        parent.Pieces.push_back(std::move(piece));
      } else if (parent.Pieces.empty()) {
        TTavraRenderItem* before = parent.Pieces.emplace_back(parent.Box->CloneEmpty()).get();
        for (size_t k = 0; k < slot; ++k)
          if (parent.Kids[k]) before->AddChild(std::move(parent.Kids[k]));
        before->AddChild(std::move(piece));
      } else {
        addInline(parent, std::move(piece));
      }
    }
  }
  return {};
}

}  // namespace tavra
