#pragma once
// Borders and corner radii in pixels for one box, as painting uses them: built from the
// computed style, radii resolved against the box and limited to half of it per corner,
// grown or shrunk by border widths, and the inset/outset shading turned into solid colours.
#include <cstdint>

#include "tavra/css/colors.h"
#include "tavra/css/computed.h"
#include "tavra/css/radii.h"

namespace tavra {

struct TTavraBorderSide {
  float Width = 0;
  uint8_t Style = kBorderStyleNone;
  TTavraWebColor Color;
};

struct TTavraBorders {
  TTavraBorderSide Left, Top, Right, Bottom;
  TTavraBorderRadii Radii;

  bool HasVisibleSide() const { return Left.Width != 0 || Top.Width != 0 || Right.Width != 0 || Bottom.Width != 0; }
};

void InitBorderSide(TTavraBorderSide& side);
void BorderSideFromCss(TTavraBorderSide& side, const TTavraCssBorder& css);
void InitBorderRadii(TTavraBorderRadii& radii);
void ClampRadii(TTavraBorderRadii& radii);
// Each corner on its own is scaled, keeping its shape, to within half the box each way.
void LimitRadii(TTavraBorderRadii& radii, float width, float height);
// Adds (Grow) or subtracts (Shrink) the side widths to the radii next to each side; never
// negative afterwards.
void GrowRadii(TTavraBorderRadii& radii, float left, float right, float top, float bottom);
void ShrinkRadii(TTavraBorderRadii& radii, float left, float right, float top, float bottom);
// X radii against the width, Y radii against the height, then limited to the box.
TTavraBorderRadii ResolveBorderRadii(const TTavraCssProperties& css, float width, float height);
bool HasBorderWidth(const TTavraCssProperties& css);
void ClearBorders(TTavraBorders& borders);
void InitBorders(TTavraBorders& borders, uint8_t style, const TTavraWebColor& color, float width);
// The four sides from the computed style; the radii stay as they are.
void ResolveBorderWidths(TTavraBorders& borders, const TTavraCssProperties& css);
// Inset and outset sides become solid, darker or lighter by side.
void ApplyInsetOutsetShading(TTavraBorders& borders);

}  // namespace tavra
