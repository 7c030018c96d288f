#pragma once
// List-marker texts by list-style-type index (decimal, decimal with a leading zero, the
// bijective alphabets, Greek, roman numerals; the other numbered styles fall back to
// decimal), and the marker record the host draws bullets and marker images from.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/base/types.h"
#include "tavra/css/colors.h"
#include "tavra/css/computed.h"

namespace tavra {

inline bool IsBulletListType(uint8_t type) { return type <= kListSquare; }

struct TTavraListMarker {
  std::string Image;
  std::string BaseUrl;
  uint8_t MarkerType = 0;
  TTavraWebColor Color;
  TTavraPosition Pos;
  int32_t Index = -1;  // -1 for bullets
  TTavraFontHandle Font = 0;
};

std::string FormatListMarker(int32_t value, int32_t type);
// Bijective numbering over the symbols (UTF-8 each); value <= 0 gives its decimal text.
std::string AlphabeticMarker(int32_t value, const std::vector<std::string_view>& symbols);
std::string LowerAlphaMarker(int32_t value);
std::string UpperAlphaMarker(int32_t value);
std::string LowerGreekMarker(int32_t value);
std::string LowerRomanMarker(int32_t value);
std::string UpperRomanMarker(int32_t value);

}  // namespace tavra
