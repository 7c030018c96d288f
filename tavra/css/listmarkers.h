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

namespace tavra {

// list-style-type indexes used by name.
enum : uint8_t {
  kListNone = 0, kListCircle = 1, kListDisc = 2, kListSquare = 3, kListDecimal = 6, kListDecimalLeadingZero = 7,
  kListLowerAlpha = 14, kListLowerGreek = 15, kListLowerLatin = 16, kListLowerRoman = 17, kListUpperAlpha = 18,
  kListUpperLatin = 19, kListUpperRoman = 20
};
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
