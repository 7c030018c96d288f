/*
 * Does the pixel snapping of rectangles, derives containing blocks for nested layout, and tests
 * text for control bytes. Containing blocks are changed by copy, so the parent's stays intact.
 */
#include "tavra/base/types.h"

#include <cmath>

namespace tavra {

void TTavraPosition::RoundToPixels() {
  // nearbyint rounds halves to even in the default rounding mode.
  const float x = std::nearbyint(X);
  const float y = std::nearbyint(Y);
  // The far edge is rounded from the unrounded X, so boxes sharing an edge still meet. X 0.5 with
  // Width 1 becomes X 0 and Width 2.
  Width = std::nearbyint(X + Width) - x;
  Height = std::nearbyint(Y + Height) - y;
  X = x;
  Y = y;
}

void TTavraContainingBlock::Init() {
  *this = {};
  Width.Kind = RenderWidth.Kind = Height.Kind = 2;
  MinWidth.Kind = MaxWidth.Kind = MinHeight.Kind = MaxHeight.Kind = 3;
}

TTavraContainingBlock TTavraContainingBlock::WithWidth(uint32_t flags, float width) const {
  TTavraContainingBlock copy = *this;
  copy.Width.Value = width;
  // Width 100 with RenderWidth 90, narrowed to 60, gives RenderWidth 50.
  copy.RenderWidth.Value = width - (Width.Value - RenderWidth.Value);
  copy.SizeMode = flags | (SizeMode & kCarriedFlags);
  return copy;
}

TTavraContainingBlock TTavraContainingBlock::WithSize(uint32_t flags, float width, float height) const {
  TTavraContainingBlock copy = WithWidth(flags, width);
  copy.Height.Value = height;
  return copy;
}

bool IsBinaryContent(std::string_view text) {
  const size_t n = text.size() < 4096 ? text.size() : 4096;
  for (size_t i = 0; i < n; ++i) {
    // Without the unsigned cast, UTF-8 bytes could be negative and count as control bytes.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b <= 8 || (b >= 14 && b <= 31)) return true;
  }
  return false;
}

}  // namespace tavra
