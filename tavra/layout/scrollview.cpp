/*
 * Both axes work alike: a move clamps offset plus delta to a limit computed from the current
 * geometry, and the CanScroll tests run the same clamp without storing its result.
 */
#include "tavra/layout/scrollview.h"

namespace tavra {

namespace {
float Clamp(float v, float max) { return v < 0 ? 0 : v > max ? max : v; }
}  // namespace

TTavraScrollView::TTavraScrollView(float viewX, float viewY, float viewWidth, float viewHeight, float contentWidth,
                                   float contentHeight)
    : ViewX(viewX),
      ViewY(viewY),
      ViewWidth(viewWidth),
      ViewHeight(viewHeight),
      ContentWidth(contentWidth),
      ContentHeight(contentHeight) {}

void TTavraScrollView::SetGeometry(float viewX, float viewY, float viewWidth, float viewHeight, float contentWidth,
                                   float contentHeight) {
  ViewX = viewX;
  ViewY = viewY;
  ViewWidth = viewWidth;
  ViewHeight = viewHeight;
  ContentWidth = contentWidth;
  ContentHeight = contentHeight;
  // The limit comes from the sizes stored above, so clamping must follow them: with a view of 200,
  // content shrinking from 500 to 300 pulls an offset of 250 back to 100.
  ScrollX_ = Clamp(ScrollX_, MaxScrollX());
  ScrollY_ = Clamp(ScrollY_, MaxScrollY());
}

bool TTavraScrollView::CanScrollX(float dx) const {
  return ContentWidth != 0 && Clamp(ScrollX_ + dx, MaxScrollX()) != ScrollX_;
}

bool TTavraScrollView::CanScrollY(float dy) const {
  return ContentHeight != 0 && Clamp(ScrollY_ + dy, MaxScrollY()) != ScrollY_;
}

float TTavraScrollView::ScrollXBy(float dx) {
  if (ContentWidth == 0) return 0;
  const float old = ScrollX_;
  ScrollX_ = Clamp(ScrollX_ + dx, MaxScrollX());
  // The move can fall short of the delta: at offset 90 with a limit of 100, a delta of 30 returns
  // 10.
  return ScrollX_ - old;
}

float TTavraScrollView::ScrollYBy(float dy) {
  if (ContentHeight == 0) return 0;
  const float old = ScrollY_;
  ScrollY_ = Clamp(ScrollY_ + dy, MaxScrollY());
  return ScrollY_ - old;
}

}  // namespace tavra
