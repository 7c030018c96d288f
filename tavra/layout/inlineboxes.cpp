// Inline boxes (fragments only), replaced pictures and form controls.
#include <algorithm>
#include <string>
#include <typeinfo>

#include "tavra/dom/element.h"
#include "tavra/dom/htmltag.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

float TTavraRenderInline::GetFirstBaseline() {
  if (!Element) return 0;
  const TTavraFontMetrics& m = Element->GetCss().FontMetrics;
  return m.Height - m.BaselineOffset();
}

void TTavraRenderInline::ShiftY(float dy) {
  if (Parts && Parts->Count > 0) {
    Parts->First.Y += dy;
    for (TTavraPosition& f : Parts->More) f.Y += dy;
  }
  // A text run has a box of its own; an inline element only its fragments.
  if (Element && Element->GetCss().Display == kDisplayInlineText) Pos.Y += dy;
}

TTavraRenderInline* AsTextRunBox(TTavraRenderItem* item) {
  // The exact class, never a cast that searches: every word of a page asks.
  return item && typeid(*item) == typeid(TTavraRenderInline) ? static_cast<TTavraRenderInline*>(item) : nullptr;
}

const TTavraTextCut* TextCutOf(const TTavraRenderItem* item) {
  const TTavraRenderInline* run = AsTextRunBox(const_cast<TTavraRenderItem*>(item));
  return run ? run->GetCut() : nullptr;
}

TTavraTextCut& TTavraRenderInline::MakeCut() {
  if (!Parts) Parts = std::make_unique<TParts>();
  if (!Parts->Cut) Parts->Cut = std::make_unique<TTavraTextCut>();
  return *Parts->Cut;
}

namespace {

// Aspect-kept length: other x (natural this / natural other), or natural this when the
// natural other is 0.
float Scaled(float other, float naturalThis, float naturalOther) {
  return naturalOther != 0 ? other * naturalThis / naturalOther : naturalThis;
}

// The ratio the width and height attributes give a picture that has no size of its own
// (none loaded), as a browser keeps a box's shape while its picture is missing: false when
// either is missing, a percentage or zero.
bool AttributeRatio(const TTavraElement& e, float& w, float& h) {
  std::string value;
  bool percent = false;
  e.GetAttr(value, "width", "");
  if (!TTavraHtmlTag::ParseHtmlNonZeroLength(value, w, percent) || percent) return false;
  e.GetAttr(value, "height", "");
  return TTavraHtmlTag::ParseHtmlNonZeroLength(value, h, percent) && !percent;
}

}  // namespace

float TTavraRenderImage::Layout(const TTavraContainingBlock& cb, TTavraFormattingContext*, bool, float x, float y) {
  const TTavraCssProperties& c = Element->GetCss();
  const float cw = cb.Width.Value;
  // An imposed size comes from a container that resolved the edges against its own width.
  if (cb.SizeMode & 4) ResolveEdges(0);
  else if (!(cb.SizeMode & 3)) ResolveEdges(cw);
  const TTavraContainingBlock cb2 = BuildContainingBlock(cb);
  Pos.X = x;
  Pos.Y = y;
  TTavraSizeF natural{};
  Element->GetContentSize(natural, cw);
  const float iw = natural.Width, ih = natural.Height;
  // The shape an auto size follows from the other.
  float rw = iw, rh = ih;
  if (iw == 0 && ih == 0 && !AttributeRatio(*Element, rw, rh)) rw = rh = 0;
  float width = iw, height = ih;
  Element->MutableCss().LineHeightPx = ih + TopEdges() + BottomEdges();
  const bool mwApplies = !c.MaxWidth.IsKeyword(), mhApplies = !c.MaxHeight.IsKeyword();
  const float mw = mwApplies ? ItemToPixels(Element, c.MaxWidth, cw) : 0;
  const float mhBase = cb.Height.Value > 0 ? cb.Height.Value : ih;
  const float mh = mhApplies ? ItemToPixels(Element, c.MaxHeight, mhBase) : 0;
  // Measured as if a size were auto, the image asks for its natural size there. A share of
  // its container's width asks for the natural width when the container is sized to its
  // content, and for nothing (the share of none) as its min-content width.
  const bool shareMeasured = (cb.SizeMode & 4) && IsMaxContentWidth(cw) && c.Width.DependsOnBase();
  const bool widthAuto =
      c.Width.IsKeyword() || (cb.SizeMode & TTavraContainingBlock::kContentWidth) || shareMeasured;
  const bool heightAuto = c.Height.IsKeyword() || (cb.SizeMode & TTavraContainingBlock::kContentHeight);
  const bool cbHeightSet = cb2.Height.Kind != skAuto && cb2.Height.Value > 0;
  auto specifiedWidth = [&] {
    float w = c.Width.Resolve(cw);
    if (mwApplies) w = std::min(w, mw);
    return w;
  };
  if (widthAuto && heightAuto) {
    if (mwApplies && mw < width) {
      width = mw;
      height = Scaled(width, ih, iw);
    }
    if (mhApplies && mh < height) {
      height = mh;
      width = Scaled(height, iw, ih);
    }
  } else if (widthAuto) {
    if (cbHeightSet) height = cb2.Height.Value;
    if (mhApplies) height = std::min(height, mh);
    width = Scaled(height, rw, rh);
    if (mwApplies) width = std::min(width, mw);
  } else if (heightAuto) {
    width = specifiedWidth();
    height = cbHeightSet ? cb2.Height.Value : Scaled(width, rh, rw);
    if (mhApplies && !(c.MaxHeight.UnitKind() == cssUnitsPercentage && cb.Height.Kind == skAuto))
      height = std::min(height, mh);
  } else if (c.Height.UnitKind() == cssUnitsPercentage && cb.Height.Kind == skAuto) {
    width = specifiedWidth();
    height = Scaled(width, rh, rw);
  } else {
    width = specifiedWidth();
    height = cbHeightSet ? cb2.Height.Value : 0;
    if (mhApplies) height = std::min(height, mh);
  }
  // A width its container imposes (a flexed one) is the width; an auto height follows it.
  if ((cb.SizeMode & 1) && !(cb.SizeMode & 4)) {
    width = cb2.RenderWidth.Value;
    if (heightAuto && !cbHeightSet) height = Scaled(width, rh, rw);
  }
  if (cb2.MinWidth.Kind != skNone && width < cb2.MinWidth.Value) {
    if (heightAuto && width > 0) height = height * cb2.MinWidth.Value / width;
    width = cb2.MinWidth.Value;
  }
  if (cb2.MinHeight.Kind != skNone && height < cb2.MinHeight.Value) {
    if (widthAuto && height > 0) width = width * cb2.MinHeight.Value / height;
    height = cb2.MinHeight.Value;
  }
  Pos.Width = width;
  Pos.Height = height;
  Pos.X = x + LeftEdges();
  Pos.Y = y + TopEdges();
  return OuterWidth();
}

float TTavraRenderInput::Layout(const TTavraContainingBlock& cb, TTavraFormattingContext*, bool, float x, float y) {
  const TTavraCssProperties& c = Element->GetCss();
  const float cw = cb.Width.Value;
  if (cb.SizeMode & 4) ResolveEdges(0);
  else if (!(cb.SizeMode & 3)) ResolveEdges(cw);
  const TTavraContainingBlock cb2 = BuildContainingBlock(cb);
  TTavraSizeF content{};
  Element->GetContentSize(content, cw);
  Pos.Width = cb2.RenderWidth.Kind != skAuto ? cb2.RenderWidth.Value : content.Width;
  if (cb2.Height.Kind == skAuto || cb2.Height.Value <= 0) Pos.Height = content.Height;
  else Pos.Height = cb2.Height.Value - (c.BoxSizing == kBoxSizingBorderBox ? Paddings.Height() + Borders.Height() : 0);
  Pos.X = x + LeftEdges();
  Pos.Y = y + TopEdges();
  return OuterWidth();
}

}  // namespace tavra
