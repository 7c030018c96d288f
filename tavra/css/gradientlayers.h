#pragma once
// Gradient layers as painters receive them: colour points along a gradient line plus the
// geometry of one gradient family, in the painter's coordinates. Canvas fills read them
// and never change them. (The building of colour points from a parsed gradient comes with
// the background painting.)
#include <vector>

#include "tavra/css/colors.h"
#include "tavra/base/matrix.h"
#include "tavra/base/types.h"

namespace tavra {

struct TTavraColorPoint {
  float Offset = 0;  // 0 at the line's start, 1 at its end
  TTavraWebColor Color;
  float Hint = 0;
  bool HasHint = false;
};

TTavraColorPoint MakeColorPoint(TTavraWebColor color, float offset);

class TTavraGradientBase {
 public:
  std::vector<TTavraColorPoint> ColorPoints;  // increasing Offset
  uint8_t ColorSpace = 0;
  uint8_t HueMethod = 0;
  // The geometry lies in a unit box that Matrix maps to user space (SVG bounding-box units).
  bool UseMatrix = false;
  TTavraMatrix Matrix;
};

class TTavraLinearGradientLayer : public TTavraGradientBase {
 public:
  TTavraPointF StartPoint;
  TTavraPointF EndPoint;
};

class TTavraRadialGradientLayer : public TTavraGradientBase {
 public:
  TTavraPointF Center;
  float RadiusX = 0;
  float RadiusY = 0;
};

class TTavraConicGradientLayer : public TTavraGradientBase {
 public:
  TTavraPointF Center;
  float Angle = 0;  // degrees, 0 up, clockwise
  float Radius = 0;
};

}  // namespace tavra
