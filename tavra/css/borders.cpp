/*
 * Fills plain border values for one box from its computed style. ResolveBorderWidths copies width,
 * style and colour for the four sides, while ResolveBorderRadii works out the corners separately
 * and returns them for the caller to store. ApplyInsetOutsetShading has to run after the sides are
 * filled, because it rewrites their colours and styles in place. No state is kept between calls.
 */
#include "tavra/css/borders.h"

namespace tavra {

void InitBorderSide(TTavraBorderSide& side) { side = TTavraBorderSide{}; }

void BorderSideFromCss(TTavraBorderSide& side, const TTavraCssBorder& css) {
  side.Width = css.Width.NumberValue();
  side.Style = css.Style;
  side.Color = css.Color;
}

void InitBorderRadii(TTavraBorderRadii& radii) { radii = TTavraBorderRadii{}; }

void ClampRadii(TTavraBorderRadii& radii) {
  for (float* v : {&radii.TopLeftX, &radii.TopLeftY, &radii.TopRightX, &radii.TopRightY, &radii.BottomRightX,
                   &radii.BottomRightY, &radii.BottomLeftX, &radii.BottomLeftY})
    if (!(*v >= 0)) *v = 0;  // NaN too
}

// One factor serves both radii of a corner, so its ellipse keeps its proportions. In a 100 by 40
// box a 60 by 30 corner gets the smaller of 50/60 and 20/30, and becomes 40 by 20.
void LimitRadii(TTavraBorderRadii& radii, float width, float height) {
  ClampRadii(radii);
  const float halfW = width / 2, halfH = height / 2;
  const std::pair<float*, float*> corners[] = {{&radii.TopLeftX, &radii.TopLeftY},
                                               {&radii.TopRightX, &radii.TopRightY},
                                               {&radii.BottomRightX, &radii.BottomRightY},
                                               {&radii.BottomLeftX, &radii.BottomLeftY}};
  for (const auto& [x, y] : corners) {
    if (!(*x > halfW || *y > halfH)) continue;
    // A zero radius would divide by zero, so it leaves the factor at 1 and the other axis decides.
    float f = *x > 0 ? halfW / *x : 1;
    if (*y > 0 && halfH / *y < f) f = halfH / *y;
    *x *= f;
    *y *= f;
  }
  ClampRadii(radii);  // a box of negative size
}

void GrowRadii(TTavraBorderRadii& radii, float left, float right, float top, float bottom) {
  radii.Grow(left, right, top, bottom);
}

void ShrinkRadii(TTavraBorderRadii& radii, float left, float right, float top, float bottom) {
  radii.Shrink(left, right, top, bottom);
}

TTavraBorderRadii ResolveBorderRadii(const TTavraCssProperties& css, float width, float height) {
  TTavraBorderRadii r;
  r.TopLeftX = css.RadiusTopLeftX.Resolve(width);
  r.TopLeftY = css.RadiusTopLeftY.Resolve(height);
  r.TopRightX = css.RadiusTopRightX.Resolve(width);
  r.TopRightY = css.RadiusTopRightY.Resolve(height);
  r.BottomRightX = css.RadiusBottomRightX.Resolve(width);
  r.BottomRightY = css.RadiusBottomRightY.Resolve(height);
  r.BottomLeftX = css.RadiusBottomLeftX.Resolve(width);
  r.BottomLeftY = css.RadiusBottomLeftY.Resolve(height);
  LimitRadii(r, width, height);
  return r;
}

// Looks at widths alone: a side whose style is none still counts if its width is not zero.
bool HasBorderWidth(const TTavraCssProperties& css) {
  return css.BorderLeft.Width.NumberValue() != 0 || css.BorderTop.Width.NumberValue() != 0 ||
         css.BorderRight.Width.NumberValue() != 0 || css.BorderBottom.Width.NumberValue() != 0;
}

void ClearBorders(TTavraBorders& borders) {
  InitBorderSide(borders.Left);
  InitBorderSide(borders.Top);
  InitBorderSide(borders.Right);
  InitBorderSide(borders.Bottom);
  InitBorderRadii(borders.Radii);
}

// Starting from ClearBorders also resets the radii, so set them after this call, not before.
void InitBorders(TTavraBorders& borders, uint8_t style, const TTavraWebColor& color, float width) {
  ClearBorders(borders);
  for (TTavraBorderSide* side : {&borders.Left, &borders.Top, &borders.Right, &borders.Bottom}) {
    side->Width = width;
    side->Style = style;
    side->Color = color;
  }
}

void ResolveBorderWidths(TTavraBorders& borders, const TTavraCssProperties& css) {
  BorderSideFromCss(borders.Left, css.BorderLeft);
  BorderSideFromCss(borders.Top, css.BorderTop);
  BorderSideFromCss(borders.Right, css.BorderRight);
  BorderSideFromCss(borders.Bottom, css.BorderBottom);
}

namespace {

// Clearing the flag makes the shaded value final; left set, it would still stand for the element's
// colour. Alpha is kept.
TTavraWebColor Darker(TTavraWebColor c) {
  c.Red = static_cast<uint8_t>(c.Red / 2);
  c.Green = static_cast<uint8_t>(c.Green / 2);
  c.Blue = static_cast<uint8_t>(c.Blue / 2);
  c.IsCurrentColor = 0;
  return c;
}

// Moves each channel about halfway to white: 0 gives 127, 200 gives 227 and 255 stays 255, so the
// sum always fits a byte.
TTavraWebColor Lighter(TTavraWebColor c) {
  c.Red = static_cast<uint8_t>(c.Red + 127 - c.Red / 2);
  c.Green = static_cast<uint8_t>(c.Green + 127 - c.Green / 2);
  c.Blue = static_cast<uint8_t>(c.Blue + 127 - c.Blue / 2);
  c.IsCurrentColor = 0;
  return c;
}

}  // namespace

void ApplyInsetOutsetShading(TTavraBorders& borders) {
  struct TSide {
    TTavraBorderSide* Side;
    bool TopOrLeft;
  };
  for (const TSide s : {TSide{&borders.Left, true}, TSide{&borders.Top, true}, TSide{&borders.Right, false},
                        TSide{&borders.Bottom, false}}) {
    const uint8_t style = s.Side->Style;
    if (style != kBorderStyleInset && style != kBorderStyleOutset) continue;
    // Inset darkens left and top and lightens right and bottom; outset does the reverse, since
    // both sides of the comparison are then false for right and bottom.
    const bool darker = (style == kBorderStyleInset) == s.TopOrLeft;
    s.Side->Color = darker ? Darker(s.Side->Color) : Lighter(s.Side->Color);
    // With the style now solid, a second call skips this side and cannot shade it twice.
    s.Side->Style = kBorderStyleSolid;
  }
}

}  // namespace tavra
