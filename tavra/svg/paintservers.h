#pragma once
// The paint servers of the SVG model: linear and radial gradients kept by id, with href
// inheritance applied when first resolved, and patterns resolved on demand into cached
// records.
#include <cstdint>
#include <string>
#include <vector>

#include "tavra/base/matrix.h"
#include "tavra/css/colors.h"

namespace tavra {

class TDOMElement;

constexpr int32_t kMaxSvgHrefChain = 10;
constexpr int32_t kMaxImageSearchDepth = 10;
constexpr int32_t kImageSearchCalls = 10000;

struct TTavraSvgGradientStop {
  float Offset = 0;       // 0..1
  TTavraWebColor Color;   // alpha includes the stop opacity
};

struct TTavraSvgGradient {
  std::string Id;
  bool IsRadial = false;
  float X1 = 0, Y1 = 0, X2 = 1, Y2 = 0;
  float Cx = 0.5f, Cy = 0.5f, R = 0.5f;
  float Fx = -1, Fy = -1;  // -1: not given
  std::vector<TTavraSvgGradientStop> Stops;
  bool UserSpaceOnUse = false;
  std::string Href;               // without "#"
  std::string GradientTransform;  // as written
  bool HasUnits = false, HasCoords = false, HasTransform = false;
  uint8_t SpreadMethod = 0;  // 0 pad, 1 repeat, 2 reflect
  bool HasSpread = false;
};

struct TTavraSvgPatternInfo {
  std::string Href;  // the first image found in the content
  float X = 0, Y = 0, Width = 0, Height = 0;
  bool HasViewBox = false;
  float VbMinX = 0, VbMinY = 0, VbWidth = 0, VbHeight = 0;
  float ImageX = 0, ImageY = 0, ImageWidth = 0, ImageHeight = 0;
  bool UserSpaceUnits = false;
  bool ContentBoundingBox = false;
  const TDOMElement* Content = nullptr;
  bool HasContent = false;
  bool HasTransform = false;
  TTavraMatrix PatternTransform;

  bool Usable() const { return Width > 0 && Height > 0 && (HasContent || !Href.empty()); }
};

}  // namespace tavra
