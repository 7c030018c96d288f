#pragma once
// The value parsers of the SVG model: attribute access with defaults, numbers, lengths with
// units and percentages, number lists, dash arrays, colours, font families and url
// references. Nothing here raises: text that does not parse gives 0, an empty list or false.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/colors.h"

namespace tavra {

class TDOMElement;

using TTavraSingleArray = std::vector<float>;

constexpr double kSvgNumberLimit = 1e15;
constexpr size_t kSvgMaxNumberToken = 200;

// The attribute's value, or the default when the element is null or the value is empty.
std::string ReadAttr(const TDOMElement* element, std::string_view name, std::string_view defaultText);
// The href attribute (xlink:href reads the same, the first written wins).
std::string GetHref(const TDOMElement* element);

// A decimal number; huge exponents give plus or minus 1e15, tiny ones 0, anything that is
// not a plain decimal number (a unit, "inf", hexadecimal) 0.
float ParseNumber(std::string_view text);
// Pixels; "%" gives the fraction ('50%' is 0.5); other units by the 96-per-inch table.
float ParseLength(std::string_view text);
float ParseLengthPct(std::string_view text, float reference);
// False (value 0) unless the text starts like a number.
bool TryParseLength(std::string_view text, float& value);
float ParseFontSize(std::string_view text, float base);
bool IsRelativeLength(std::string_view text);
void ParseViewBox(std::string_view text, float& x, float& y, float& width, float& height);
void ParseNumberList(std::string_view text, TTavraSingleArray& list);
// Negative values or all zeros give no dashes; an odd count is repeated to make it even.
void ParseDashArray(std::string_view text, TTavraSingleArray& list);
bool ParseSvgColor(std::string_view text, TTavraWebColor& color);
std::string FirstFontFamily(std::string_view text);
// The id named by a url(#id) reference, or "".
std::string ExtractUrlId(std::string_view text);

// Bytes 0 to 32 removed from both ends.
std::string_view TrimSvg(std::string_view text);
// Rounds halves to even and clamps to the int32 range.
int32_t RoundHalfEven(double value);

}  // namespace tavra
