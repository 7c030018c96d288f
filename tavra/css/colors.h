#pragma once
// Web colours: the colour value the whole HTML engine passes around, its hexadecimal text
// form, the named colours, and the reading of colours from attribute text and from CSS
// tokens (hash, name, currentcolor, rgb()/rgba()/hsl()/hsla()). Nothing here raises on bad
// input: a parser reports false and the caller leaves its property unset.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavra/css/csstokens.h"

namespace tavra {

struct TTavraWebColor {
  uint8_t Red = 0;
  uint8_t Green = 0;
  uint8_t Blue = 0;
  uint8_t Alpha = 0;
  uint8_t IsCurrentColor = 0;  // 1: stands for the element's color, resolved when used
};

// Each argument keeps its low 8 bits.
TTavraWebColor MakeWebColor(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha);
TTavraWebColor TransparentColor();
TTavraWebColor BlackColor();
TTavraWebColor CurrentColorValue();  // opaque black with the current-colour flag

// Red, green, blue and alpha; the current-colour flag is not compared.
bool SameWebColor(const TTavraWebColor& a, const TTavraWebColor& b);
inline bool WebColorsDiffer(const TTavraWebColor& a, const TTavraWebColor& b) { return !SameWebColor(a, b); }
// Upper-case hex without "#": RRGGBBAA, or RRGGBB when alpha is 0.
std::string WebColorToHex(const TTavraWebColor& color);

// How many names the table holds (149: transparent and the 148 named colours).
int32_t NamedColorCount();

// 3, 4, 6 or 8 hex digits, with or without a leading "#". False leaves color untouched.
bool ParseHexColor(std::string_view text, TTavraWebColor& color);
// ASCII-lower-cased exact lookup; a name not found sets color to all zero.
bool LookupNamedColor(std::string_view text, TTavraWebColor& color);
// An attribute's colour text: currentcolor, hex (tried before names), or a name.
bool ParseWebColor(std::string_view text, TTavraWebColor& color);
// Hue in degrees, saturation and lightness in percent; channels in 0..1.
void HslToRgb(float hue, float saturation, float lightness, float& red, float& green, float& blue);

// The contents of an rgb(), rgba(), hsl() or hsla() function block (nested tokens, white
// space allowed). SVG attribute colours have their own reader over plain text
// (tavra/svg/values.cpp, ParseSvgColor). False for any other function or an invalid value; color untouched then.
bool ParseColorFunction(const TTavraCssToken& function, TTavraWebColor& color);
// One CSS colour value: a hash token, an identifier (currentcolor or a name) or one of the
// colour functions. False (color untouched) for anything else.
bool ParseColorToken(const TTavraCssToken& token, TTavraWebColor& color);

}  // namespace tavra
