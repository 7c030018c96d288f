#pragma once
// Corner radii in pixels, the one border record the canvas needs whole (rounded clips and
// fills). The border records and their operations build on it.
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
};

}  // namespace tavra
