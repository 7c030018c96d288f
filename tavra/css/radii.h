#pragma once
// Corner radii in pixels, the one border record the canvas needs whole (rounded clips and
// fills). The border records and their operations build on it.
#include <initializer_list>

namespace tavra {

struct TTavraBorderRadii {
  float TopLeftX = 0, TopLeftY = 0;
  float TopRightX = 0, TopRightY = 0;
  float BottomRightX = 0, BottomRightY = 0;
  float BottomLeftX = 0, BottomLeftY = 0;

  bool HasRadius() const {
    return TopLeftX > 0 || TopLeftY > 0 || TopRightX > 0 || TopRightY > 0 || BottomRightX > 0 || BottomRightY > 0 ||
           BottomLeftX > 0 || BottomLeftY > 0;
  }
  // Adds the side widths to the radii next to each side (an outline outside a rounded
  // border); Shrink subtracts them (from the border edge inwards). Never negative after.
  void Grow(float left, float right, float top, float bottom) {
    TopLeftX += left;
    TopLeftY += top;
    TopRightX += right;
    TopRightY += top;
    BottomRightX += right;
    BottomRightY += bottom;
    BottomLeftX += left;
    BottomLeftY += bottom;
    for (float* v : {&TopLeftX, &TopLeftY, &TopRightX, &TopRightY, &BottomRightX, &BottomRightY, &BottomLeftX,
                     &BottomLeftY})
      if (!(*v >= 0)) *v = 0;
  }
  void Shrink(float left, float right, float top, float bottom) { Grow(-left, -right, -top, -bottom); }
};

}  // namespace tavra
