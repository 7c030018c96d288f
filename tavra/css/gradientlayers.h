#pragma once
// Gradient layers as painters receive them: colour points along a gradient line plus the
// geometry of one gradient family, in the painter's coordinates. Canvas fills read them
// and never change them. Backgrounds build the points from a parsed gradient's stops;
// repeating gradients are unrolled to at most kMaxColorPoints points.
#include <cstdint>
#include <vector>

#include "tavra/css/colors.h"
#include "tavra/base/matrix.h"
#include "tavra/base/types.h"
#include "tavra/css/gradients.h"

namespace tavra {

struct TTavraColorPoint {
  float Offset = 0;  // 0 at the line's start, 1 at its end
  TTavraWebColor Color;
  float Hint = 0;
  bool HasHint = false;
};

TTavraColorPoint MakeColorPoint(TTavraWebColor color, float offset);

constexpr size_t kMaxColorPoints = 1048576;
// The reference length of a repeating gradient whose line has no length (conic ones).
constexpr double kRepeatReferenceLength = 6283;

// The stop's or hint's length as an offset on a line of lineLength pixels.
double StopFraction(const TTavraCssLength& length, double lineLength);
// Unrolls one period over 0 .. 1, or collapses a period too fine to draw into its average.
void RepeatColorPoints(std::vector<TTavraColorPoint>& points, double lineLength);
TTavraWebColor AverageColorPoints(const std::vector<TTavraColorPoint>& points, double period);

class TTavraGradientBase {
 public:
  // Fills the empty point list from a gradient's stops; false for a kind that is no
  // gradient function or a list without a colour stop.
  bool BuildColorPoints(int32_t kind, const std::vector<TTavraGradientColorStop>& stops,
                        TTavraWebColor currentColor, float lineLength);
  // Fully transparent points take the colour of their neighbours (premultiplied fading).
  void SplitTransparentPoints();

  std::vector<TTavraColorPoint> ColorPoints;  // increasing Offset
  uint8_t ColorSpace = 0;
  uint8_t HueMethod = 0;
  // What lies past the ends of the line (SVG spreadMethod): 0 the end colours, 1 the line
  // over again, 2 the line back and forth. Before the first point and after the last of a
  // repeated line its end colours hold, as within a padded one.
  uint8_t Spread = 0;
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
