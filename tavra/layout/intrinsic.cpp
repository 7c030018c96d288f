#include "tavra/layout/intrinsic.h"

#include <typeinfo>

#include "tavra/css/computed.h"
#include "tavra/dom/element.h"
#include "tavra/layout/blocks.h"
#include "tavra/layout/flex.h"
#include "tavra/layout/inlinecontext.h"

namespace tavra {

namespace {

bool quickMeasuring = true;

// The horizontal edges as a measuring pass resolves them, against no width.
float ZeroBasedEdge(const TTavraCssLength& l) { return l.IsKeyword() ? 0.0f : ClampCssValue(l.Resolve(0)); }

float PaddingsAndBorders(const TTavraCssProperties& c) {
  float v = ZeroBasedEdge(c.PaddingLeft) + ZeroBasedEdge(c.PaddingRight);
  if (c.BorderLeft.Style > kBorderStyleHidden) v += ZeroBasedEdge(c.BorderLeft.Width);
  if (c.BorderRight.Style > kBorderStyleHidden) v += ZeroBasedEdge(c.BorderRight.Width);
  return v;
}

// A length the measuring pass takes as a number of pixels: not a share of a width, not
// calc(); or a keyword.
bool PlainLength(const TTavraCssLength& l) {
  return l.IsKeyword() || (!l.IsCalc() && !l.HasMathFunction() && l.UnitKind() != cssUnitsPercentage);
}

// The width of the one line a measuring pass lays the runs on: spaces at its start and after
// a space are dropped, and so are the spaces that end it. Summed in the line's order, so that
// the width is the line's to the bit: the sum as it stood after the last word.
bool InlineContent(const TTavraRenderItem& box, float& result) {
  const TTavraCssProperties& css = box.Element->GetCss();
  if (css.WhiteSpace != kWhiteSpaceNormal && css.WhiteSpace != kWhiteSpaceNowrap) return false;
  if (css.TextIndent.NumberValue() != 0) return false;
  if (css.ListStyleType != kListNone && css.ListStylePosition == kListStylePositionInside) return false;
  float sum = 0, kept = 0;
  bool afterSpace = true;
  for (const auto& child : box.Children) {
    TTavraElement* e = child ? child->Element : nullptr;
    if (!e) continue;
    const TTavraCssProperties& c = e->GetCss();
    if (c.Display == kDisplayNone) continue;
    if (c.Display != kDisplayInlineText || e->IsFloated() || e->IsBreak() || !child->Children.empty()) return false;
    const bool space = e->IsCollapsibleSpace();
    if (space && afterSpace) continue;
    afterSpace = space;
    TTavraSizeF size{};
    e->GetContentSize(size, kUnboundedWidth);
    sum += size.Width;
    if (!space) kept = sum;
  }
  result = kept;
  return true;
}

}  // namespace

void SetQuickMeasuring(bool on) { quickMeasuring = on; }

bool QuickMaxContent(const TTavraRenderItem& box, const TTavraContainingBlock& p, float& result) {
  const TTavraElement* e = box.Element;
  if (!quickMeasuring || !e || e->IsRoot() || e->IsReplaced() || !box.Parent) return false;
  // Exactly these classes, told by the address of their type: a mismatch only costs the
  // layout, and comparing names costs a string compare for every box.
  const std::type_info& type = typeid(box);
  const bool block = &type == &typeid(TTavraRenderBlockContext);
  const bool lines = &type == &typeid(TTavraRenderInlineContext);
  if (!block && !lines) return false;
  if (box.ParentIsFlex() || box.ParentIsGrid()) return false;
  const TTavraCssProperties& c = e->GetCss();
  if (c.Display != kDisplayBlock && c.Display != kDisplayInlineBlock && c.Display != kDisplayFlowRoot) return false;
  if (!PlainLength(c.Width) || !PlainLength(c.MinWidth) || !PlainLength(c.MaxWidth)) return false;
  if ((p.SizeMode & ~(4u | TTavraContainingBlock::kGeometryOnly | TTavraContainingBlock::kWidthOnly)) != 0) return false;
  const float inner = c.BoxSizing == kBoxSizingBorderBox ? PaddingsAndBorders(c) : 0.0f;
  float r = 0;
  if (!c.Width.IsKeyword() && c.Width.UnitKind() != cssUnitsPercentage) {
    r = ItemToPixels(e, c.Width, 0) - inner;
  } else if (lines) {
    if (!InlineContent(box, r)) return false;
  } else {
    TTavraContainingBlock inside = p;
    inside.SizeMode &= 4;
    for (const auto& child : box.Children) {
      const TTavraElement* ce = child ? child->Element : nullptr;
      if (!ce) continue;
      const TTavraCssProperties& cc = ce->GetCss();
      if (cc.Display == kDisplayNone) continue;
      if (cc.Position == kPositionAbsolute || cc.Position == kPositionFixed) continue;  // they ask for nothing
      if (ce->IsFloated() || cc.Display == kDisplayTable) return false;
      float w;
      if (!QuickMaxContent(*child, inside, w)) return false;
      if (w > r) r = w;
    }
  }
  if (!c.MaxWidth.IsKeyword()) {
    const float most = ItemToPixels(e, c.MaxWidth, 0) - inner;
    if (r > most) r = most;
  }
  if (!c.MinWidth.IsKeyword()) {
    const float least = ItemToPixels(e, c.MinWidth, 0) - inner;
    if (r < least) r = least;
  }
  // As Layout adds them: the left edges, then the right ones.
  float bl = 0, br = 0;
  if (c.BorderLeft.Style > kBorderStyleHidden) bl = ZeroBasedEdge(c.BorderLeft.Width);
  if (c.BorderRight.Style > kBorderStyleHidden) br = ZeroBasedEdge(c.BorderRight.Width);
  const float left = ZeroBasedEdge(c.MarginLeft) + bl + ZeroBasedEdge(c.PaddingLeft);
  const float right = ZeroBasedEdge(c.MarginRight) + br + ZeroBasedEdge(c.PaddingRight);
  result = r + left + right;
  return true;
}

}  // namespace tavra
