// The helpers that turn legacy presentational attributes (width="50%", align=center) into
// declarations on the tag, for the tags' ParseOwnAttributes.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tavra/dom/htmltag.h"

namespace tavra {

namespace {

// The vertical tab is not in this set, unlike in the C isspace class.
constexpr std::string_view kHtmlSpace = " \n\r\t\f";

// Text made up of white space alone comes back empty, which the parsers below treat as a failure.
std::string_view TrimHtmlSpace(std::string_view text) {
  const size_t first = text.find_first_not_of(kHtmlSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kHtmlSpace);
  return text.substr(first, last - first + 1);
}

void AddOneToken(TTavraStyle& declarations, int32_t id, TTavraCssTokenPtr token) {
  TTavraCssTokenList tokens;
  tokens.push_back(std::move(token));
  declarations.AddProperty(id, tokens, std::string(), false);
}

// A length an attribute gives: pixels, or a percentage.
void AddHtmlLength(TTavraStyle& declarations, int32_t id, float v, bool percent) {
  AddOneToken(declarations, id,
              percent ? TTavraCssToken::CreateNumeric(kCssPercentage, 1, "", v)
                      : TTavraCssToken::CreateNumeric(kCssDimension, 1, "px", v));
}

}  // namespace

// Reads the leading digits and ignores what follows, so " 12px" gives 12. On failure value is left
// untouched, and AddPxFromHtmlOr relies on that to keep its default.
bool TTavraHtmlTag::ParseHtmlInteger(std::string_view text, int32_t& value) {
  const std::string digits = DigitPrefix(TrimHtmlSpace(text));
  if (digits.empty()) return false;
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Checking after each digit keeps v within 64 bits however long the digit run is; 2147483648
    // is refused, not clamped.
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

// "50%" gives 50 with percent set, "12.5" gives 12.5 without it. The percent flag may be written
// even when the parse fails, so read the outputs only after a true result.
bool TTavraHtmlTag::ParseHtmlLength(std::string_view text, float& value, bool& percent) {
  std::string_view t = TrimHtmlSpace(text);
  if (t.empty()) return false;
  percent = false;
  if (t.back() == '%') {
    percent = true;
    t.remove_suffix(1);
  }
  const std::string number = NumericPrefix(t);
  if (number.empty() || std::count(number.begin(), number.end(), '.') > 1 || number == ".") return false;
  try {
    size_t used = 0;
    const float v = std::stof(number, &used);
    // The negated comparison also turns away NaN, which compares false with everything.
    if (used != number.size() || !(v >= 0) || v > std::numeric_limits<float>::max()) return false;
    value = v;
  } catch (...) {
    return false;  // out of range for a float
  }
  return true;
}

bool TTavraHtmlTag::ParseHtmlNonZeroLength(std::string_view text, float& value, bool& percent) {
  return ParseHtmlLength(text, value, percent) && value != 0;
}

// Takes whole pixels only: the percent sign is just trailing text here, so "50%" becomes 50px.
// Unusable text adds no declaration.
void TTavraHtmlTag::AddPxFromHtml(int32_t id, std::string_view text) {
  int32_t v;
  if (!ParseHtmlInteger(text, v)) return;
  AddOneToken(Declarations, id, TTavraCssToken::CreateNumeric(kCssDimension, 0, "px", static_cast<float>(v)));
}

// Unlike AddPxFromHtml this adds a declaration even for unusable text, with defaultValue as its
// pixels.
void TTavraHtmlTag::AddPxFromHtmlOr(int32_t id, std::string_view text, int32_t defaultValue) {
  int32_t v = defaultValue;
  ParseHtmlInteger(text, v);
  AddOneToken(Declarations, id, TTavraCssToken::CreateNumeric(kCssDimension, 0, "px", static_cast<float>(v)));
}

void TTavraHtmlTag::AddLengthFromHtml(int32_t id, std::string_view text) {
  float v;
  bool percent;
  if (ParseHtmlLength(text, v, percent)) AddHtmlLength(Declarations, id, v, percent);
}

// A zero length is dropped like an unreadable one, so width="0" leaves no declaration.
void TTavraHtmlTag::AddNonZeroLengthFromHtml(int32_t id, std::string_view text) {
  float v;
  bool percent;
  if (ParseHtmlNonZeroLength(text, v, percent)) AddHtmlLength(Declarations, id, v, percent);
}

// "Center" becomes "-webkit-center"; a word outside these three, such as "justify", is passed on
// in its original spelling.
void TTavraHtmlTag::AddAlignFromHtml(std::string_view text) {
  const std::string lower = LowerCaseAscii(text);
  std::string value(text);
  if (lower == "center" || lower == "left" || lower == "right") value = "-webkit-" + lower;
  Declarations.AddPropertyText(psid_text_align, value, std::string(), false);
}

}  // namespace tavra
