#pragma once
// The two records a document hands its host when it paints: one background layer's
// geometry, and one list marker.
#include <cstdint>
#include <string>

#include "tavra/base/types.h"
#include "tavra/css/colors.h"
#include "tavra/css/radii.h"

namespace tavra {

struct TTavraBackgroundPaint {
  TTavraPosition BorderBox;  // the border box of the box being painted
  TTavraBorderRadii Radii;   // its corner radii
  TTavraPosition ClipBox;    // the area the layer's clip value chose
  TTavraPosition TileRect;   // the first tile of an image layer; empty for colour
  uint8_t Attachment = 0;
  uint8_t Repeat = 0;  // 0 repeat, 1 repeat-x, 2 repeat-y, 3 no-repeat
  bool IsRoot = false;
};

inline void InitBackgroundPaint(TTavraBackgroundPaint& paint) { paint = TTavraBackgroundPaint(); }

struct TTavraListMarker {
  std::string Image;  // list-style-image, empty for none
  std::string BaseUrl;
  uint8_t MarkerType = 0;  // 1 circle, 2 disc, 3 square, anything else numbered
  TTavraWebColor Color;
  TTavraPosition Pos;
  int32_t Index = -1;
  TTavraFontHandle Font = 0;
};

}  // namespace tavra
