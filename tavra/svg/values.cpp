/*
 * Turns SVG attribute text into numbers, lengths, lists, colours and names. ParseNumber is the
 * core: it settles huge and tiny magnitudes by counting digits, then leaves the strict conversion
 * to ConvertDecimal and bounds the result. ParseLength takes off a unit and scales what
 * ParseNumber reads; ParseLengthPct and ParseFontSize choose what a percentage or em is relative
 * to. ParseNumberList cuts tokens for ParseNumber, and ParseDashArray builds on it. ParseSvgColor
 * unwraps var() and has rgb() read here, leaving other colours to ParseWebColor. No state is kept
 * between calls.
 */
#include "tavra/svg/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tavra/base/strutils.h"
#include "tavra/svg/xml.h"

namespace tavra {

namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The whole text is an optionally signed integer (the exponent of a number).
bool ReadInteger(std::string_view text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    // Cannot overflow: the caller passes at most 6 characters.
    v = v * 10 + (text[i] - '0');
  }
  value = negative ? -v : v;
  return true;
}

// A plain decimal number with optional sign, fraction and exponent, blanks around it
// allowed; nothing else (no "inf", "nan" or hexadecimal).
bool ConvertDecimal(std::string_view text, double& value) {
  text = TrimSvg(text);
  if (text.empty()) return false;
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') ++i;
  // from_chars refuses a leading plus, so it starts after the sign, and the minus is put back at
  // the end.
  const size_t start = i;
  size_t mantissaDigits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++mantissaDigits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++mantissaDigits;
  }
  // Digits count on both sides of the dot: "5." and ".5" pass, "." fails.
  if (mantissaDigits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != text.size()) return false;
  // Starts at 0 because from_chars leaves v unwritten when the value is out of range.
  double v = 0;
  const auto result = std::from_chars(text.data() + start, text.data() + text.size(), v);
  if (result.ptr != text.data() + text.size()) {
    if (result.ec != std::errc::result_out_of_range) return false;
    v = 0;  // only underflow can get here: overflow was ruled out by the digit count
  }
  value = negative ? -v : v;
  return true;
}

double Clamp15(double v) { return v > kSvgNumberLimit ? kSvgNumberLimit : v < -kSvgNumberLimit ? -kSvgNumberLimit : v; }

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The bytes are compared as unsigned: where char is signed, the bytes of UTF-8 text above 127
// would be negative and be cut off as blanks. The result is a view into the caller's text.
std::string_view TrimSvg(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

// nearbyint follows the current rounding mode, which by default takes halves to even: 2.5 gives 2
// and 3.5 gives 4. NaN and values beyond int32 are settled before the cast, which is undefined for
// them.
int32_t RoundHalfEven(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::nearbyint(value);
  if (r >= 2147483647.0) return 2147483647;
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(r);
}

std::string ReadAttr(const TDOMElement* element, std::string_view name, std::string_view defaultText) {
  if (!element) return std::string(defaultText);
  const std::string& value = element->GetAttribute(name);
  return value.empty() ? std::string(defaultText) : value;
}

std::string GetHref(const TDOMElement* element) { return ReadAttr(element, "href", ""); }

float ParseNumber(std::string_view text) {
  int64_t digits = 0, exponent = 0;
  bool nonZero = false, seenDot = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == 'e' || c == 'E') {
      // Six characters are enough to tell that an exponent is out of reach. In "5em" no integer
      // follows the e, so the exponent stays 0 and ConvertDecimal refuses the text.
      if (!ReadInteger(text.substr(i + 1, 6), exponent)) exponent = 0;
      break;
    }
    if (c == '.') seenDot = true;
    else if (IsDigit(c)) {
      if (!seenDot) ++digits;
      if (c != '0') nonZero = true;
    }
  }
  // Digits before the dot plus the exponent estimate the magnitude without converting: "1e40"
  // gives 41 and so the limit, while "0e40" gives 0.
  if (digits + exponent > 30) {
    if (!nonZero) return 0;
    return !text.empty() && text[0] == '-' ? static_cast<float>(-kSvgNumberLimit) : static_cast<float>(kSvgNumberLimit);
  }
  if (exponent < -60) return 0;
  double v = 0;
  if (!ConvertDecimal(text, v)) return 0;
  // A value that passed the estimate can still exceed the limit: "1e20" counts 21 and is cut to
  // 1e15 here.
  return static_cast<float>(Clamp15(v));
}

float ParseLength(std::string_view text) {
  text = TrimSvg(text);
  if (text.empty()) return 0;
  if (text.size() > 1 && text.back() == '%') return static_cast<float>(ParseNumber(text.substr(0, text.size() - 1)) / 100.0);
  double factor = 1;
  if (text.size() > 2) {
    // Tested before em, as "2rem" ends in that too and would leave "2r", which reads as 0. Both
    // units keep the bare number; ParseFontSize applies the base.
    if (EndsWith(text, "rem")) {
      text.remove_suffix(3);
    } else {
      static const struct {
        const char* Suffix;
        double Factor;
      } kUnits[] = {{"px", 1},  {"cm", 37.795277}, {"mm", 3.7795277}, {"in", 96},
                    {"pt", 1.3333334}, {"pc", 16}, {"em", 1}};
      for (const auto& unit : kUnits)
        if (EndsWith(text, unit.Suffix)) {
          text.remove_suffix(2);
          factor = unit.Factor;
          break;
        }
    }
  }
  return static_cast<float>(Clamp15(ParseNumber(text) * factor));
}

// The reference counts for percentages only: "50%" of 300 is 150, while "50px" is 50 whatever the
// reference.
float ParseLengthPct(std::string_view text, float reference) {
  const std::string_view t = TrimSvg(text);
  if (t.size() > 1 && t.back() == '%')
    return static_cast<float>(ParseNumber(t.substr(0, t.size() - 1)) / 100.0 * reference);
  return ParseLength(t);
}

// Only the first character after blanks decides: "auto" is false, while "12abc" is true with value
// 0, so true does not mean that the whole text was a number.
bool TryParseLength(std::string_view text, float& value) {
  value = 0;
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  if (c != '+' && c != '-' && c != '.' && !IsDigit(c)) return false;
  value = ParseLength(text);
  return true;
}

bool IsRelativeLength(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  if (text.empty()) return false;
  if (text.back() == '%') return true;
  return text.size() >= 2 && (text.back() == 'm' || text.back() == 'M') &&
         (text[text.size() - 2] == 'e' || text[text.size() - 2] == 'E');
}

// ParseLength gives the fraction or the bare em count, so "120%" of 10 is 12 and "1.5em" of 16 is
// 24.
float ParseFontSize(std::string_view text, float base) {
  if (IsRelativeLength(text)) return static_cast<float>(Clamp15(static_cast<double>(base) * ParseLength(text)));
  return ParseLength(text);
}

void ParseViewBox(std::string_view text, float& x, float& y, float& width, float& height) {
  float* out[4] = {&x, &y, &width, &height};
  // Numbers missing from the text stay 0: "0 0 100" leaves height 0, and DrawUse and DrawNestedSvg
  // then leave out the viewBox scale.
  for (float* o : out) *o = 0;
  auto separator = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; };
  size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    while (i < text.size() && separator(text[i])) ++i;
    if (i >= text.size()) break;
    const size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    *out[n] = ParseLength(text.substr(start, i - start));
  }
}

// A number ends where the next can begin, so separators may be missing: "10-5" gives 10 and -5,
// "1.5.5" gives 1.5 and 0.5.
void ParseNumberList(std::string_view text, TTavraSingleArray& list) {
  list.clear();
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == ' ' || text[i] == ','))
      ++i;
    if (i >= n) break;
    const size_t start = i;
    // A longer token is cut at this length and its remainder read as the next number.
    auto room = [&] { return i - start < kSvgMaxNumberToken; };
    if (text[i] == '+' || text[i] == '-') ++i;
    bool dot = false;
    while (i < n && room() && (IsDigit(text[i]) || (text[i] == '.' && !dot))) {
      if (text[i] == '.') dot = true;
      ++i;
    }
    if (i > start && i + 1 < n && room() && (text[i] == 'e' || text[i] == 'E')) {
      // The e belongs to the number only when digits follow: "1e3" is 1000, but "2em" gives 2 and
      // then skips the letters.
      size_t j = i + 1;
      if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
      if (j < n && IsDigit(text[j])) {
        i = j;
        while (i < n && room() && IsDigit(text[i])) ++i;
      }
    }
    const std::string_view token = text.substr(start, i - start);
    // A character that starts no number must be stepped over, or the loop would not move on.
    if (token.empty()) {
      ++i;
      continue;
    }
    if (token == "+" || token == "-" || token == ".") continue;
    // The list doubles as it grows: a polyline of a million points must not copy its
    // numbers over again for every eight read.
    list.push_back(ParseNumber(token));
  }
}

void ParseDashArray(std::string_view text, TTavraSingleArray& list) {
  ParseNumberList(text, list);
  bool anyNonZero = false;
  for (float v : list) {
    if (v < 0) {
      list.clear();
      return;
    }
    if (v != 0) anyNonZero = true;
  }
  if (!anyNonZero) {
    list.clear();
    return;
  }
  if (list.size() % 2 == 1) {
    // The count is fixed first, since the list grows in the loop: 5 3 2 becomes 5 3 2 5 3 2.
    const size_t count = list.size();
    for (size_t k = 0; k < count; ++k) list.push_back(list[k]);
  }
}

namespace {

bool StartsLower(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (LowerAsciiChar(text[i]) != word[i]) return false;
  return true;
}

// SVG's rgb() over attribute text; CSS reads its colour functions from tokens in
// tavra/css/colors.cpp (ParseColorFunction).
bool ParseRgbFunction(std::string_view text, TTavraWebColor& color) {
  size_t i = text.find('(');
  if (i == std::string_view::npos) return false;
  ++i;
  double values[4] = {0, 0, 0, 0};
  int count = 0;
  bool alphaPercent = false;
  while (count < 4) {
    while (i < text.size() && (text[i] == '\t' || text[i] == ' ' || text[i] == ',' || text[i] == '/')) ++i;
    if (i >= text.size() || text[i] == ')') break;
    const size_t start = i;
    while (i < text.size() && (text[i] == '-' || text[i] == '.' || IsDigit(text[i]))) ++i;
    // Anything but a number here refuses the whole colour and leaves color untouched.
    if (i == start) return false;
    double v = ParseNumber(text.substr(start, i - start));
    if (i < text.size() && text[i] == '%') {
      ++i;
      if (count < 3) v = v * 255.0 / 100.0;
      else alphaPercent = true;
    }
    values[count++] = v;
  }
  if (count < 3) return false;
  // Rounded, then clamped: 50% is 127.5 and becomes 128, 300 becomes 255.
  auto channel = [](double v) { return static_cast<uint32_t>(std::clamp(RoundHalfEven(std::clamp(v, -1e9, 1e9)), 0, 255)); };
  uint32_t alpha = 255;
  if (count == 4) alpha = channel(alphaPercent ? values[3] * 255.0 / 100.0 : values[3] * 255.0);
  color = MakeWebColor(channel(values[0]), channel(values[1]), channel(values[2]), alpha);
  return true;
}

}  // namespace

// Variables are not looked up: var() is replaced by its fallback, repeatedly if nested. "var(--a,
// var(--b, red))" becomes "var(--b, red)", then "red". Each round shortens the text, so the loop
// ends. A var() without a fallback gives no colour.
bool ParseSvgColor(std::string_view text, TTavraWebColor& color) {
  text = TrimSvg(text);
  if (text.empty() || text == "none") return false;
  for (;;) {
    if (StartsLower(text, "var(")) {
      int depth = 1;
      size_t comma = std::string_view::npos;
      // Starts behind "var(", whose bracket is the depth of 1; commas within inner brackets do not
      // count.
      for (size_t i = 4; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')') --depth;
        else if (text[i] == ',' && depth == 1) {
          comma = i;
          break;
        }
      }
      if (comma == std::string_view::npos) return false;
      text = TrimSvg(text.substr(comma + 1));
      if (!text.empty() && text.back() == ')') text.remove_suffix(1);
      text = TrimSvg(text);
      continue;
    }
    if (text.empty() || text == "none") return false;
    if (StartsLower(text, "rgb(") || StartsLower(text, "rgba(")) return ParseRgbFunction(text, color);
    return ParseWebColor(text, color);
  }
}

// Quotes are removed before the cut at the comma: "'My Font', serif" gives My Font.
std::string FirstFontFamily(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '\'' && c != '"') s += c;
  const size_t comma = s.find(',');
  if (comma != std::string::npos) s.resize(comma);
  return std::string(TrimSvg(s));
}

// Takes what stands between the first # and the next closing bracket, so a bare "#a" works as well
// as "url(#a)".
std::string ExtractUrlId(std::string_view text) {
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos) return "";
  std::string_view id = text.substr(hash + 1);
  const size_t close = id.find(')');
  if (close != std::string_view::npos) id = id.substr(0, close);
  id = TrimSvg(id);
  if (id.size() > 1 && id.front() == '\'') id = id.substr(1, id.size() - 2);
  // url('#id') and url("#id"): the closing quote is no part of the id.
  else if (!id.empty() && (id.back() == '\'' || id.back() == '"')) id.remove_suffix(1);
  return std::string(TrimSvg(id));
}

}  // namespace tavra
