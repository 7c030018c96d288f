/*
 * Turns a list item's number into its marker text. FormatListMarker picks the numbering system
 * from the style index; the Latin and Greek alphabets share one bijective conversion and differ
 * only in their symbol tables, while roman numerals come from a greedy walk down a value table.
 * Numbers that a system cannot express come out in decimal.
 */
#include "tavra/css/listmarkers.h"

#include <array>

namespace tavra {

namespace {

const std::vector<std::string_view>& Letters(bool upper) {
  // The symbols are views into the two static strings, which must therefore stay alive as long as
  // the vectors; a local string here would leave the views dangling.
  static const auto make = [](char first) {
    std::vector<std::string_view> v;
    static const std::string lower = "abcdefghijklmnopqrstuvwxyz", capital = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string& s = first == 'a' ? lower : capital;
    for (size_t i = 0; i < s.size(); ++i) v.push_back(std::string_view(s).substr(i, 1));
    return v;
  };
  static const std::vector<std::string_view> lower = make('a'), capital = make('A');
  return upper ? capital : lower;
}

const std::vector<std::string_view>& GreekLetters() {
  // Alpha to rho, then sigma to omega: the final sigma is not a numeral.
  static const std::vector<std::string_view> greek = {"α", "β", "γ", "δ", "ε", "ζ", "η", "θ", "ι", "κ", "λ", "μ",
                                                      "ν", "ξ", "ο", "π", "ρ", "σ", "τ", "υ", "φ", "χ", "ψ", "ω"};
  return greek;
}

std::string Roman(int32_t value, bool upper) {
  if (value <= 0 || value >= 4000) return std::to_string(value);
  struct TRow {
    int32_t Value;
    const char* Lower;
    const char* Upper;
  };
  // The rows must stay in descending order, with the subtractive pairs as rows of their own, for
  // the greedy loop to work: 1994 takes m, cm, xc and iv and gives "mcmxciv".
  static constexpr std::array<TRow, 13> rows = {{{1000, "m", "M"}, {900, "cm", "CM"}, {500, "d", "D"},
                                                  {400, "cd", "CD"}, {100, "c", "C"}, {90, "xc", "XC"},
                                                  {50, "l", "L"}, {40, "xl", "XL"}, {10, "x", "X"},
                                                  {9, "ix", "IX"}, {5, "v", "V"}, {4, "iv", "IV"}, {1, "i", "I"}}};
  std::string text;
  for (const TRow& row : rows)
    while (value >= row.Value) {
      text += upper ? row.Upper : row.Lower;
      value -= row.Value;
    }
  return text;
}

}  // namespace

std::string AlphabeticMarker(int32_t value, const std::vector<std::string_view>& symbols) {
  if (value <= 0 || symbols.empty()) return std::to_string(value);
  const int64_t n = static_cast<int64_t>(symbols.size());
  int64_t v = value;
  std::string text;
  while (v > 0) {
    // There is no zero digit, hence the - 1. With 26 letters, 28 gives d = 1 ("b"), then v = 27 /
    // 26 = 1 gives "a" in front: "ab".
    const int64_t d = (v - 1) % n;
    text.insert(0, symbols[static_cast<size_t>(d)]);
    v = (v - d) / n;
  }
  return text;
}

std::string LowerAlphaMarker(int32_t value) { return AlphabeticMarker(value, Letters(false)); }
std::string UpperAlphaMarker(int32_t value) { return AlphabeticMarker(value, Letters(true)); }
std::string LowerGreekMarker(int32_t value) { return AlphabeticMarker(value, GreekLetters()); }
std::string LowerRomanMarker(int32_t value) { return Roman(value, false); }
std::string UpperRomanMarker(int32_t value) { return Roman(value, true); }

std::string FormatListMarker(int32_t value, int32_t type) {
  switch (type) {
    // Only 0 to 9 are padded: 7 gives "07", while -7 already has two characters and stays.
    case kListDecimalLeadingZero: {
      std::string text = std::to_string(value);
      return text.size() == 1 ? "0" + text : text;
    }
    case kListLowerAlpha:
    case kListLowerLatin: return LowerAlphaMarker(value);
    case kListUpperAlpha:
    case kListUpperLatin: return UpperAlphaMarker(value);
    case kListLowerGreek: return LowerGreekMarker(value);
    case kListLowerRoman: return LowerRomanMarker(value);
    case kListUpperRoman: return UpperRomanMarker(value);
    default: return std::to_string(value);
  }
}

}  // namespace tavra
