/*
 * Sets the starting values of a computed style, so that a property no rule touches still has a
 * defined value, and answers small questions about the finished style.
 */
#include "tavra/css/computed.h"

#include <cmath>

namespace tavra {

TTavraCssProperties::TTavraCssProperties() {
  Width.InitKeyword(0);
  Height.InitKeyword(0);
  MinWidth.InitKeyword(0);
  MinHeight.InitKeyword(0);
  MaxWidth.InitKeyword(0);
  MaxHeight.InitKeyword(0);
  FontWeight.InitKeyword(0);
  TextDecorationThickness.InitKeyword(0);
  ZIndexLength.InitKeyword(0);
  FlexBasis.InitKeyword(0);
  GridColumnStart.InitKeyword(0);
  GridColumnEnd.InitKeyword(0);
  GridRowStart.InitKeyword(0);
  GridRowEnd.InitKeyword(0);
  Left.InitKeyword(0);
  Top.InitKeyword(0);
  Right.InitKeyword(0);
  Bottom.InitKeyword(0);
  LineHeight.InitKeyword(0);
  // Must come before the border, outline, decoration and emphasis colours, which copy it. They are
  // copies, so changing Color later does not change them.
  Color = BlackColor();
  for (TTavraCssBorder* side : {&BorderLeft, &BorderTop, &BorderRight, &BorderBottom}) {
    side->Width = MakeCssLength(cssUnitsPx, 3);
    side->Color = Color;
  }
  OutlineColor = Color;
  TextDecorationColor = Color;
  TextEmphasisColor = Color;
  TransformOriginX = MakeCssLength(cssUnitsPercentage, 50);
  TransformOriginY = MakeCssLength(cssUnitsPercentage, 50);
}

TTavraCssProperties::~TTavraCssProperties() = default;

bool TTavraCssProperties::HasTransform() const { return TransformOps != nullptr; }

// A keyword also reads as 0; inspect ZIndexLength to tell the two apart.
int32_t TTavraCssProperties::ZIndex() const {
  if (ZIndexLength.IsKeyword()) return 0;
  const double v = ZIndexLength.Value;
  if (std::isnan(v)) return 0;
  // Out-of-range values are cut off first, since converting them to int32_t would be undefined. A
  // value of 2.5 becomes 2.
  if (v >= 2147483648.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647;
  return static_cast<int32_t>(std::nearbyint(v));  // the default rounding mode is half to even
}

// A display value not listed here counts as not inline.
bool IsInlineLevelDisplay(uint8_t display) {
  switch (display) {
    case kDisplayInline:
    case kDisplayInlineBlock:
    case kDisplayInlineTable:
    case kDisplayInlineText:
    case kDisplayInlineFlex:
    case kDisplayInlineGrid:
      return true;
    default:
      return false;
  }
}

}  // namespace tavra
