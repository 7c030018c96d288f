/*
 * Reads colours from attribute text and from CSS tokens into one four-channel byte value, and
 * writes them back as hex. ParseWebColor serves plain text and ParseColorToken serves tokens; both
 * end in the same hex reader and name table, and only the token path understands colour functions.
 * HSL goes through HslToRgb, and function results are rounded to bytes in one place. The only
 * shared state is the name table, built on first use.
 */
#include "tavra/css/colors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <unordered_map>

#include "tavra/base/strutils.h"

namespace tavra {

namespace {

// Name must be in lower case, because lookups lower the text they search for. Text is six hex
// digits for an opaque colour or eight with alpha last; the digits are not checked when the table
// is built.
struct TDefColor {
  const char* Name;
  const char* Text;
};

// transparent, then the CSS Color 4 named colours; mediumpurple and palevioletred keep
// this engine's historic values (9370D8 and D87093).
constexpr TDefColor kDefColors[] = {
    {"transparent", "00000000"},
    {"aliceblue", "F0F8FF"},
    {"antiquewhite", "FAEBD7"},
    {"aqua", "00FFFF"},
    {"aquamarine", "7FFFD4"},
    {"azure", "F0FFFF"},
    {"beige", "F5F5DC"},
    {"bisque", "FFE4C4"},
    {"black", "000000"},
    {"blanchedalmond", "FFEBCD"},
    {"blue", "0000FF"},
    {"blueviolet", "8A2BE2"},
    {"brown", "A52A2A"},
    {"burlywood", "DEB887"},
    {"cadetblue", "5F9EA0"},
    {"chartreuse", "7FFF00"},
    {"chocolate", "D2691E"},
    {"coral", "FF7F50"},
    {"cornflowerblue", "6495ED"},
    {"cornsilk", "FFF8DC"},
    {"crimson", "DC143C"},
    {"cyan", "00FFFF"},
    {"darkblue", "00008B"},
    {"darkcyan", "008B8B"},
    {"darkgoldenrod", "B8860B"},
    {"darkgray", "A9A9A9"},
    {"darkgrey", "A9A9A9"},
    {"darkgreen", "006400"},
    {"darkkhaki", "BDB76B"},
    {"darkmagenta", "8B008B"},
    {"darkolivegreen", "556B2F"},
    {"darkorange", "FF8C00"},
    {"darkorchid", "9932CC"},
    {"darkred", "8B0000"},
    {"darksalmon", "E9967A"},
    {"darkseagreen", "8FBC8F"},
    {"darkslateblue", "483D8B"},
    {"darkslategray", "2F4F4F"},
    {"darkslategrey", "2F4F4F"},
    {"darkturquoise", "00CED1"},
    {"darkviolet", "9400D3"},
    {"deeppink", "FF1493"},
    {"deepskyblue", "00BFFF"},
    {"dimgray", "696969"},
    {"dimgrey", "696969"},
    {"dodgerblue", "1E90FF"},
    {"firebrick", "B22222"},
    {"floralwhite", "FFFAF0"},
    {"forestgreen", "228B22"},
    {"fuchsia", "FF00FF"},
    {"gainsboro", "DCDCDC"},
    {"ghostwhite", "F8F8FF"},
    {"gold", "FFD700"},
    {"goldenrod", "DAA520"},
    {"gray", "808080"},
    {"grey", "808080"},
    {"green", "008000"},
    {"greenyellow", "ADFF2F"},
    {"honeydew", "F0FFF0"},
    {"hotpink", "FF69B4"},
    {"indianred", "CD5C5C"},
    {"indigo", "4B0082"},
    {"ivory", "FFFFF0"},
    {"khaki", "F0E68C"},
    {"lavender", "E6E6FA"},
    {"lavenderblush", "FFF0F5"},
    {"lawngreen", "7CFC00"},
    {"lemonchiffon", "FFFACD"},
    {"lightblue", "ADD8E6"},
    {"lightcoral", "F08080"},
    {"lightcyan", "E0FFFF"},
    {"lightgoldenrodyellow", "FAFAD2"},
    {"lightgray", "D3D3D3"},
    {"lightgrey", "D3D3D3"},
    {"lightgreen", "90EE90"},
    {"lightpink", "FFB6C1"},
    {"lightsalmon", "FFA07A"},
    {"lightseagreen", "20B2AA"},
    {"lightskyblue", "87CEFA"},
    {"lightslategray", "778899"},
    {"lightslategrey", "778899"},
    {"lightsteelblue", "B0C4DE"},
    {"lightyellow", "FFFFE0"},
    {"lime", "00FF00"},
    {"limegreen", "32CD32"},
    {"linen", "FAF0E6"},
    {"magenta", "FF00FF"},
    {"maroon", "800000"},
    {"mediumaquamarine", "66CDAA"},
    {"mediumblue", "0000CD"},
    {"mediumorchid", "BA55D3"},
    {"mediumpurple", "9370D8"},
    {"mediumseagreen", "3CB371"},
    {"mediumslateblue", "7B68EE"},
    {"mediumspringgreen", "00FA9A"},
    {"mediumturquoise", "48D1CC"},
    {"mediumvioletred", "C71585"},
    {"midnightblue", "191970"},
    {"mintcream", "F5FFFA"},
    {"mistyrose", "FFE4E1"},
    {"moccasin", "FFE4B5"},
    {"navajowhite", "FFDEAD"},
    {"navy", "000080"},
    {"oldlace", "FDF5E6"},
    {"olive", "808000"},
    {"olivedrab", "6B8E23"},
    {"orange", "FFA500"},
    {"orangered", "FF4500"},
    {"orchid", "DA70D6"},
    {"palegoldenrod", "EEE8AA"},
    {"palegreen", "98FB98"},
    {"paleturquoise", "AFEEEE"},
    {"palevioletred", "D87093"},
    {"papayawhip", "FFEFD5"},
    {"peachpuff", "FFDAB9"},
    {"peru", "CD853F"},
    {"pink", "FFC0CB"},
    {"plum", "DDA0DD"},
    {"powderblue", "B0E0E6"},
    {"purple", "800080"},
    {"rebeccapurple", "663399"},
    {"red", "FF0000"},
    {"rosybrown", "BC8F8F"},
    {"royalblue", "4169E1"},
    {"saddlebrown", "8B4513"},
    {"salmon", "FA8072"},
    {"sandybrown", "F4A460"},
    {"seagreen", "2E8B57"},
    {"seashell", "FFF5EE"},
    {"sienna", "A0522D"},
    {"silver", "C0C0C0"},
    {"skyblue", "87CEEB"},
    {"slateblue", "6A5ACD"},
    {"slategray", "708090"},
    {"slategrey", "708090"},
    {"snow", "FFFAFA"},
    {"springgreen", "00FF7F"},
    {"steelblue", "4682B4"},
    {"tan", "D2B48C"},
    {"teal", "008080"},
    {"thistle", "D8BFD8"},
    {"tomato", "FF6347"},
    {"turquoise", "40E0D0"},
    {"violet", "EE82EE"},
    {"wheat", "F5DEB3"},
    {"white", "FFFFFF"},
    {"whitesmoke", "F5F5F5"},
    {"yellow", "FFFF00"},
    {"yellowgreen", "9ACD32"},
};

// Returns -1 for anything but a hex digit, which ParseHexColor relies on to refuse bad text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The table is a local static, so it is built once, on the first call, and C++ makes that safe
// between threads. All callers share the same map by reference.
std::unordered_map<std::string, TTavraWebColor>& NamedColors() {
  static std::unordered_map<std::string, TTavraWebColor> table = [] {
    std::unordered_map<std::string, TTavraWebColor> t;
    for (const TDefColor& row : kDefColors) {
      const std::string_view text = row.Text;
      // Joins the two digits at i and i + 1 into a byte: F0 gives 15 * 16 + 0 = 240.
      auto pair = [&](size_t i) { return static_cast<uint32_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])); };
      TTavraWebColor c;
      if (text.size() == 8) c = MakeWebColor(pair(0), pair(2), pair(4), pair(6));
      else c = MakeWebColor(pair(0), pair(2), pair(4), 255);
      t.emplace(row.Name, c);  // the first row of a name wins
    }
    return t;
  }();
  return table;
}

// Rounds to the nearest integer, halves to even, after clamping to 0..255.
uint8_t RoundChannel(double v) {
  // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it is
  // caught first. Under the default rounding mode 127.5 becomes 128 and 2.5 becomes 2.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, 255.0);
  return static_cast<uint8_t>(std::nearbyint(v));
}

bool IsColorWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }

}  // namespace

TTavraWebColor MakeWebColor(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
  TTavraWebColor c;
  c.Red = static_cast<uint8_t>(red);
  c.Green = static_cast<uint8_t>(green);
  c.Blue = static_cast<uint8_t>(blue);
  c.Alpha = static_cast<uint8_t>(alpha);
  return c;
}

TTavraWebColor TransparentColor() { return MakeWebColor(0, 0, 0, 0); }
TTavraWebColor BlackColor() { return MakeWebColor(0, 0, 0, 255); }
// The black is only a stand-by value; code that uses the colour has to test the flag and put in
// the element's colour.
TTavraWebColor CurrentColorValue() {
  TTavraWebColor c = BlackColor();
  c.IsCurrentColor = 1;
  return c;
}

// Because the flag is left out, currentcolor compares equal to opaque black; test IsCurrentColor
// as well where that matters.
bool SameWebColor(const TTavraWebColor& a, const TTavraWebColor& b) {
  return a.Red == b.Red && a.Green == b.Green && a.Blue == b.Blue && a.Alpha == b.Alpha;
}

// The short form does not keep a zero alpha: transparent is written as 000000, which ParseHexColor
// reads as opaque black. The longest text is eight digits and the terminator, well within the
// buffer.
std::string WebColorToHex(const TTavraWebColor& color) {
  char buffer[16];
  if (color.Alpha != 0)
    std::snprintf(buffer, sizeof buffer, "%.2X%.2X%.2X%.2X", color.Red, color.Green, color.Blue, color.Alpha);
  else
    std::snprintf(buffer, sizeof buffer, "%.2X%.2X%.2X", color.Red, color.Green, color.Blue);
  return buffer;
}

int32_t NamedColorCount() { return static_cast<int32_t>(NamedColors().size()); }

bool ParseHexColor(std::string_view text, TTavraWebColor& color) {
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  const size_t n = text.size();
  if (n != 3 && n != 4 && n != 6 && n != 8) return false;
  // All digits are checked before anything is stored, so a failure cannot leave a half-read
  // colour.
  for (char c : text)
    if (HexDigit(c) < 0) return false;
  // Alpha starts opaque and is replaced only by the forms with four or eight digits.
  uint32_t channel[4] = {0, 0, 0, 255};
  if (n <= 4) {
    // Multiplying by 17 doubles the digit: 8 becomes 88 in hex, which is 136. So f80 gives 255,
    // 136, 0.
    for (size_t i = 0; i < n; ++i) channel[i] = static_cast<uint32_t>(HexDigit(text[i]) * 17);
  } else {
    for (size_t i = 0; i < n / 2; ++i)
      channel[i] = static_cast<uint32_t>(HexDigit(text[2 * i]) * 16 + HexDigit(text[2 * i + 1]));
  }
  color = MakeWebColor(channel[0], channel[1], channel[2], channel[3]);
  return true;
}

bool LookupNamedColor(std::string_view text, TTavraWebColor& color) {
  const auto& table = NamedColors();
  const auto it = table.find(LowerCaseAscii(text));
  if (it == table.end()) {
    color = TTavraWebColor();
    return false;
  }
  color = it->second;
  return true;
}

// What a failure leaves in color depends on how far it got: empty text leaves it alone, while an
// unknown name sets it to all zero through LookupNamedColor. Text such as rgb(1,2,3) is not
// understood here and fails as a name.
bool ParseWebColor(std::string_view text, TTavraWebColor& color) {
  while (!text.empty() && IsColorWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsColorWhitespace(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  if (SameAsLowerAscii(text, "currentcolor")) {
    color = CurrentColorValue();
    return true;
  }
  if (ParseHexColor(text, color)) return true;
  return LookupNamedColor(text, color);
}

void HslToRgb(float hue, float saturation, float lightness, float& red, float& green, float& blue) {
  double h = hue;
  // NaN or an enormous hue has no useful angle left, so it is read as 0 degrees.
  if (std::isnan(h) || std::fabs(h) > 1e9) h = 0;
  // Rounding down, not towards zero, brings negative hues into range too: -30 becomes 330.
  h -= 360.0 * std::floor(h / 360.0);
  const double s = std::clamp(static_cast<double>(saturation) / 100.0, 0.0, 1.0);
  const double l = std::clamp(static_cast<double>(lightness) / 100.0, 0.0, 1.0);
  // The farthest a channel may move from the lightness; it shrinks to 0 at black and white, so no
  // channel leaves 0..1.
  const double a = s * std::min(l, 1.0 - l);
  // Each channel runs the same curve from a different start on a circle of twelve steps. For hue
  // 120, saturation 100 and lightness 50, h / 30 is 4 and a is 0.5: red has k = 4 and gives 0,
  // green wraps to k = 0 and gives 1, blue has k = 8 and gives 0.
  auto channel = [&](double n) {
    double k = n + h / 30.0;
    k -= 12.0 * std::floor(k / 12.0);
    return static_cast<float>(l - a * std::max(-1.0, std::min({k - 3.0, 9.0 - k, 1.0})));
  };
  red = channel(0);
  green = channel(8);
  blue = channel(4);
}

bool ParseColorFunction(const TTavraCssToken& function, TTavraWebColor& color) {
  if (function.Kind != kCssFunctionBlock) return false;
  const std::string name = LowerCaseAscii(function.Value);
  const bool isRgb = name == "rgb" || name == "rgba";
  const bool isHsl = name == "hsl" || name == "hsla";
  if (!isRgb && !isHsl) return false;
  // Alpha is held in 0..255 like the RGB channels, so a function without a fourth component comes
  // out opaque.
  double component[4] = {0, 0, 0, 255};
  int count = 0;
  for (const auto& child : function.Children) {
    const TTavraCssToken& t = *child;
    // Separators are skipped wherever they stand, so the comma form and the space form with a
    // slash go through the same loop, and only the order of the values counts.
    if (t.Kind == kCssWhitespace || t.Kind == ',' || t.Kind == '/') continue;
    if (count == 4) return false;  // a fifth component
    const double v = t.Number;
    // Alpha is the same for RGB and HSL, so it is handled before they part: 0.5 and 50% both give
    // 127.5, which is later rounded to 128.
    if (count == 3) {
      if (t.Kind == kCssPercentage) component[3] = v / 100.0 * 255.0;
      else if (t.Kind == kCssNumber) component[3] = v * 255.0;
      else return false;
      component[3] = std::clamp(component[3], 0.0, 255.0);
    } else if (isRgb) {
      if (t.Kind == kCssPercentage) component[count] = v / 100.0 * 255.0;
      else if (t.Kind == kCssNumber) component[count] = v;
      else return false;
      // Values out of range are pulled in, not refused: rgb(300, 0, 0) is plain red.
      component[count] = std::clamp(component[count], 0.0, 255.0);
    } else if (count == 0) {
      if (t.Kind == kCssNumber || t.Kind == kCssPercentage) {
        component[0] = v;
      } else if (t.Kind == kCssDimension) {
        // The angle is turned into degrees: 100grad gives 90 and 0.5turn gives 180.
        const std::string unit = LowerCaseAscii(t.Value);
        if (unit == "deg") component[0] = v;
        else if (unit == "grad") component[0] = v * 0.9;
        else if (unit == "rad") component[0] = v * 180.0 / std::numbers::pi;
        else if (unit == "turn") component[0] = v * 360.0;
        else return false;
      } else {
        return false;
      }
    } else {
      if (t.Kind != kCssNumber && t.Kind != kCssPercentage) return false;
      // The percent sign is optional here, so 40 and 40% mean the same.
      component[count] = std::clamp(v, 0.0, 100.0);
    }
    ++count;
  }
  if (count < 3) return false;
  if (isRgb) {
    color = MakeWebColor(RoundChannel(component[0]), RoundChannel(component[1]), RoundChannel(component[2]),
                         RoundChannel(component[3]));
    return true;
  }
  double hue = component[0];
  // The turns are removed in double before the cast to float, which would lose precision on a
  // large hue. The remainder keeps its sign, so -390 leaves -30 and the next step makes it 330.
  hue -= 360.0 * std::trunc(hue / 360.0);
  if (hue < 0) hue += 360.0;
  float r, g, b;
  HslToRgb(static_cast<float>(hue), static_cast<float>(component[1]), static_cast<float>(component[2]), r, g, b);
  color = MakeWebColor(RoundChannel(r * 255.0), RoundChannel(g * 255.0), RoundChannel(b * 255.0),
                       RoundChannel(component[3]));
  return true;
}

bool ParseColorToken(const TTavraCssToken& token, TTavraWebColor& color) {
  switch (token.Kind) {
    case kCssHash: return ParseHexColor(token.Value, color);
    case kCssIdent: {
      if (SameAsLowerAscii(token.Value, "currentcolor")) {
        color = CurrentColorValue();
        return true;
      }
      // The lookup clears its output when a name is missing, so a local takes the result and color
      // stays untouched on failure.
      TTavraWebColor named;
      if (!LookupNamedColor(token.Value, named)) return false;
      color = named;
      return true;
    }
    case kCssFunctionBlock: return ParseColorFunction(token, color);
    default: return false;
  }
}

}  // namespace tavra
