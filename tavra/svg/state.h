#pragma once
// The presentation state the SVG model carries down the element tree: paint, stroke
// geometry, opacity, visibility, font and text settings, markers and blending. A default
// record is the state handed to the root element as its parent.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavra/css/colors.h"
#include "tavra/svg/values.h"

namespace tavra {

struct TTavraSvgState {
  TTavraWebColor Fill = BlackColor();
  TTavraWebColor Stroke = BlackColor();
  TTavraWebColor Color = BlackColor();  // what "currentColor" stands for
  float StrokeWidth = 1;
  uint8_t LineCap = 0;   // 0 butt, 1 round, 2 square
  uint8_t LineJoin = 0;  // 0 miter, 1 round, 2 bevel
  TTavraSingleArray DashArray;  // empty: solid
  float DashOffset = 0;
  float Opacity = 1;  // of the element's group; not inherited
  bool Hidden = false;
  float FillOpacity = 1;
  float StrokeOpacity = 1;
  bool HasFill = true;
  bool HasStroke = false;
  bool EvenOdd = false;
  std::string FontFamily = "sans-serif";
  float FontSize = 16;
  int32_t FontWeight = 400;
  bool Italic = false;
  float LetterSpacing = 0;
  uint8_t TextAnchor = 0;    // 0 start, 1 end, 2 middle
  int32_t Decorations = 0;   // 1 underline, 2 overline, 4 line-through
  std::string FillUrl;       // id of the fill's paint server
  std::string StrokeUrl;
  uint8_t BlendMode = 0;     // 0 normal, then the mix-blend-mode keywords in order
  bool PreserveSpace = false;
  bool StrokeFirst = false;
  float BaselineShift = 0;   // negative moves up
  uint8_t DominantBaseline = 0;
  std::string MarkerStart, MarkerMid, MarkerEnd;
};

// The font shorthand; longhands computed afterwards override it.
void ParseFontShorthand(std::string_view value, TTavraSvgState& state);

}  // namespace tavra
