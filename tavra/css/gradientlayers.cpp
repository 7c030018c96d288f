#include "tavra/css/gradientlayers.h"

namespace tavra {

TTavraColorPoint MakeColorPoint(TTavraWebColor color, float offset) {
  TTavraColorPoint point;
  point.Color = color;
  point.Offset = offset;
  return point;
}

}  // namespace tavra
