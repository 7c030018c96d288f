#pragma once
// The scroll state of one box whose content may be scrolled: the viewport rectangle, the
// size of the content and the two offsets, always kept between 0 and the largest offset
// that still shows content.
namespace tavra {

class TTavraScrollView {
 public:
  TTavraScrollView(float viewX, float viewY, float viewWidth, float viewHeight, float contentWidth,
                   float contentHeight);

  float ScrollX() const { return ScrollX_; }
  float ScrollY() const { return ScrollY_; }
  float MaxScrollX() const { return ContentWidth - ViewWidth > 0 ? ContentWidth - ViewWidth : 0; }
  float MaxScrollY() const { return ContentHeight - ViewHeight > 0 ? ContentHeight - ViewHeight : 0; }
  // Stores the geometry and pulls the offsets back into range.
  void SetGeometry(float viewX, float viewY, float viewWidth, float viewHeight, float contentWidth,
                   float contentHeight);
  bool CanScrollX(float dx) const;
  bool CanScrollY(float dy) const;
  // Scrolls by a delta, clamped; returns how far it moved.
  float ScrollXBy(float dx);
  float ScrollYBy(float dy);

  float ViewX = 0, ViewY = 0, ViewWidth = 0, ViewHeight = 0;
  float ContentWidth = 0, ContentHeight = 0;

 private:
  float ScrollX_ = 0, ScrollY_ = 0;
};

}  // namespace tavra
