/*
 * Checks the readers that turn SVG attribute text into lengths, number lists, view boxes, colours,
 * font families and ids. Most tests run a table of texts against expected values, and the last one
 * compares random decimals with strtod. Much of the tables is malformed input, which has a fixed
 * result: 0 for a length, an empty list, false for a colour. Numbers too large to use are held at
 * plus or minus 1e15. Where an output variable is reused between calls, its old content helps to
 * show that the reader really overwrites it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tavra/svg/rendererbase.h"
#include "tavra/svg/values.h"

namespace tavra {
namespace {

// Absolute units convert at 96 px to the inch, so 3pt is 3 * 96 / 72 = 4 and 2.54cm is 96.
// Relative ones are not resolved here: 2em stays 2 and 50% becomes 0.5. Unit names are
// case-sensitive, and an unknown unit or a second decimal point makes the whole value 0 instead of
// keeping the leading number.
TEST(SvgValues, LengthsByTheUnitTable) {
  const struct {
    const char* Text;
    float Value;
  } cases[] = {
      {"12", 12},       {"12px", 12},      {"1in", 96},        {"3pt", 4},          {"2em", 2},
      {"2rem", 2},      {"1pc", 16},       {"2.54cm", 96},     {"25.4mm", 96},      {"10PX", 0},
      {"5vw", 0},       {"50%", 0.5f},     {"1e999", 1e15f},   {"-1e999", -1e15f},  {"0e999", 0},
      {"1e-99", 0},     {" 7px\n", 7},     {"", 0},            {"%", 0},            {"px", 0},
      {"+.5", 0.5f},    {"10 px", 10},     {"1e2px", 100},     {"inf", 0},          {"0x10", 0},
      {"nan", 0},       {"1.5.5", 0},      {"-0.25in", -24},   {"1000000000000000000000", 1e15f},
  };
  // The tolerance is relative for large values, where a float cannot hold 1e15 exactly, and the
  // added 1e-6 keeps it above zero when 0 is expected.
  for (const auto& c : cases) EXPECT_NEAR(ParseLength(c.Text), c.Value, std::fabs(c.Value) * 1e-6 + 1e-6) << c.Text;
  // The second argument is the base for percentages only, so 2in is 192 whatever the base.
  EXPECT_FLOAT_EQ(ParseLengthPct("50%", 300), 150);
  EXPECT_FLOAT_EQ(ParseLengthPct("2in", 300), 192);
}

// The second argument is the size that %, em and rem all multiply, so 2rem of 10 is 20. Keywords
// such as large are not read and give 0.
TEST(SvgValues, FontSizesAndRelativeLengths) {
  EXPECT_FLOAT_EQ(ParseFontSize("150%", 16), 24);
  EXPECT_FLOAT_EQ(ParseFontSize("2rem", 10), 20);
  EXPECT_FLOAT_EQ(ParseFontSize("2em ", 10), 20);
  EXPECT_FLOAT_EQ(ParseFontSize("2EM", 10), 0);  // relative, but units are case-sensitive
  EXPECT_FLOAT_EQ(ParseFontSize("large", 10), 0);
  EXPECT_FLOAT_EQ(ParseFontSize("12pt", 10), 16);
  EXPECT_TRUE(IsRelativeLength("3rEm  "));
  EXPECT_FALSE(IsRelativeLength("3px"));
  EXPECT_FALSE(IsRelativeLength("m"));
}

// The result tells whether the text starts like a number, not whether it is a valid length:
// "5junk" returns true yet sets 0. A caller can thus tell a keyword such as inherit from a bad
// number.
TEST(SvgValues, TryParseLengthOnlyForNumberLikeText) {
  float v = 9;
  EXPECT_FALSE(TryParseLength("inherit", v));
  EXPECT_TRUE(TryParseLength(".5", v));
  EXPECT_FLOAT_EQ(v, 0.5f);
  EXPECT_TRUE(TryParseLength("  -2px", v));
  EXPECT_FLOAT_EQ(v, -2);
  EXPECT_TRUE(TryParseLength("5junk", v));
  EXPECT_FLOAT_EQ(v, 0);
  EXPECT_FALSE(TryParseLength("   ", v));
}

TEST(SvgValues, NumberListsAndDashArrays) {
  // A sign or a second decimal point starts a new number without a separator, so "10-5" gives 10
  // and -5, and "1.5.5" gives 1.5 and 0.5. An e without digits after it is no exponent: "1ex"
  // gives 1. A sign with no number directly after it is skipped.
  const struct {
    const char* Text;
    std::vector<float> List;
  } lists[] = {
      {"10,20 30-40", {10, 20, 30, -40}}, {"1e5", {100000}},         {"+ 3", {3}},
      {"1.5.5", {1.5f, 0.5f}},           {"10-5", {10, -5}},          {"1ex", {1}},
      {"1e", {1}},                       {"a,b;c", {}},               {"", {}},
      {"2e+2,3E-1", {200, 0.3f}},        {" ,,7 ", {7}},              {"-.5.5", {-0.5f, 0.5f}},
  };
  // Starting with an entry and reusing the array shows that each call replaces the old content,
  // even when the text holds no number.
  TTavraSingleArray list{99};
  for (const auto& c : lists) {
    ParseNumberList(c.Text, list);
    EXPECT_EQ(list, c.List) << c.Text;
  }
  // A 300-digit run is read as a 200-character token and the rest.
  ParseNumberList(std::string(300, '1'), list);
  EXPECT_EQ(list, (std::vector<float>{1e15f, 1e15f}));

  // An odd count is repeated to make it even, so 5, 10, 15 becomes six entries. A negative entry
  // or a list of zeros only empties the result, but a single zero beside a positive length stays.
  const struct {
    const char* Text;
    std::vector<float> List;
  } dashes[] = {{"5 -1", {}}, {"0 0", {}}, {"4", {4, 4}}, {"5, 10, 15", {5, 10, 15, 5, 10, 15}}, {"none", {}}, {"0 3", {0, 3}}};
  for (const auto& c : dashes) {
    ParseDashArray(c.Text, list);
    EXPECT_EQ(list, c.List) << c.Text;
  }
}

TEST(SvgValues, ViewBoxes) {
  float x, y, w, h;
  ParseViewBox("0,0 16\t32", x, y, w, h);
  EXPECT_EQ(std::vector<float>({x, y, w, h}), std::vector<float>({0, 0, 16, 32}));
  // The width and height still hold 16 and 32 from the call before, so the zeros show that missing
  // numbers are written and not left alone. A fifth number is ignored.
  ParseViewBox("-5 2", x, y, w, h);
  EXPECT_EQ(std::vector<float>({x, y, w, h}), std::vector<float>({-5, 2, 0, 0}));
  ParseViewBox("1 2 3 4 5", x, y, w, h);
  EXPECT_EQ(std::vector<float>({x, y, w, h}), std::vector<float>({1, 2, 3, 4}));
}

// The star keeps currentColor apart from plain black, as both have the channels 000000ff.
std::string Hex(const TTavraWebColor& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%s", c.Red, c.Green, c.Blue, c.Alpha, c.IsCurrentColor ? "*" : "");
  return buf;
}

TEST(SvgValues, Colours) {
  // Channels are clamped and rounded: 300 becomes ff, -5 becomes 00 and 127.5 becomes 80. A
  // missing closing bracket is tolerated and hex digits work without the #, but too few channels
  // are refused. A var() always resolves to its fallback here, so one without a fallback is no
  // colour.
  const struct {
    const char* Text;
    const char* Color;  // nullptr: not a colour
  } cases[] = {
      {"rgb(255 0 0 / 50%)", "ff000080"},
      {"rgb(100%, 0%, 0%)", "ff0000ff"},
      {"rgba(0,0,0,0.5)", "00000080"},
      {"RGB(1,2,3)", "010203ff"},
      {"rgb(1,2)", nullptr},
      {"rgb(1,x,2)", nullptr},
      {"rgb(300,-5,127.5)", "ff0080ff"},
      {"rgb(0,0,0,2)", "000000ff"},
      {"rgb(1,2,3", "010203ff"},
      {"var(--c, var(--d, blue))", "0000ffff"},
      {"var(--c)", nullptr},
      {"var(--c, none)", nullptr},
      {"abc", "aabbccff"},
      {"#abcd", "aabbccdd"},
      {"currentColor", "000000ff*"},
      {"none", nullptr},
      {"", nullptr},
      {"  red ", "ff0000ff"},
      {"hsl(0,100%,50%)", nullptr},
      {"notacolour", nullptr},
  };
  for (const auto& c : cases) {
    TTavraWebColor color;
    const bool ok = ParseSvgColor(c.Text, color);
    EXPECT_EQ(ok, c.Color != nullptr) << c.Text;
    if (ok && c.Color) {
      EXPECT_EQ(Hex(color), c.Color) << c.Text;
    }
  }
  // Deep var() nesting is unwound in one pass.
  std::string nested;
  // The text is 500,005 characters long; copying the remainder at each of the 50,000 levels would
  // move billions of characters, and a call per level would need a very deep stack.
  for (int i = 0; i < 50000; ++i) nested += "var(--a, ";
  nested += "green";
  nested += std::string(50000, ')');
  TTavraWebColor color;
  EXPECT_TRUE(ParseSvgColor(nested, color));
  EXPECT_EQ(Hex(color), "008000ff");
}

TEST(SvgValues, FamiliesAndUrlIds) {
  EXPECT_EQ(FirstFontFamily("'Times New Roman', serif"), "Times New Roman");
  EXPECT_EQ(FirstFontFamily("monospace"), "monospace");
  EXPECT_EQ(FirstFontFamily(" \"A\" "), "A");
  // Quotes may stand around the # or after it, and a bare #x works too, but url() content without
  // a # gives an empty id.
  const struct {
    const char* Text;
    const char* Id;
  } urls[] = {{"url(#grad)", "grad"}, {"url( #grad )", "grad"}, {"url(#grad) red", "grad"}, {"url(grad)", ""},
              {"url('#g')", "g"},     {"url(\"#g\")", "g"},     {"url(#'g')", "g"},          {"#x", "x"}};
  for (const auto& u : urls) EXPECT_EQ(ExtractUrlId(u.Text), u.Id) << u.Text;
}

TEST(SvgValues, AttributesWithDefaultsAndViewportDiagonal) {
  auto doc = ParseXmlStream("<a x='' y='3' xlink:href='#h' href='#second'/>");
  ASSERT_TRUE(doc);
  // An attribute that is present but empty gives the default, just like a null element.
  EXPECT_EQ(ReadAttr(doc->DocumentElement, "x", "d"), "d");
  EXPECT_EQ(ReadAttr(doc->DocumentElement, "y", "d"), "3");
  EXPECT_EQ(ReadAttr(nullptr, "y", "d"), "d");
  EXPECT_EQ(GetHref(doc->DocumentElement), "#h");
  TTavraSvgRendererBase r;
  r.ViewportWidth = 30;
  r.ViewportHeight = 40;
  // This is the root of the mean square of the sides: (900 + 1600) / 2 = 1250.
  EXPECT_FLOAT_EQ(r.ViewportDiagonal(), std::sqrt(1250.0f));
}

// Every plain decimal number reads as strtod reads it (within single precision and the
// 1e15 clamp); numbers of many digits or large exponents follow the clamp rules.
TEST(SvgValues, NumbersAgreeWithStrtod) {
  // The fixed seed makes a failure repeatable with the same build.
  std::mt19937 rng(7);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int sign = rng() % 3;
    if (sign == 1) s += '-';
    if (sign == 2) s += '+';
    s += digits(static_cast<int>(rng() % 8));
    if (rng() % 2) s += "." + digits(static_cast<int>(rng() % 8));
    // Both digit groups may be empty, so a text can be just a sign or a point. The added 0 gives
    // strtod a number to read before an exponent follows.
    if (s.find_first_of("0123456789") == std::string::npos) s += "0";
    if (rng() % 3 == 0) s += (rng() % 2 ? "e" : "E") + std::string(rng() % 2 ? "-" : "") + std::to_string(rng() % 40);
    const double ref = std::strtod(s.c_str(), nullptr);
    std::string beforeDot = s.substr(0, s.find_first_of(".eE"));
    int64_t count = 0;
    for (char c : beforeDot) count += c >= '0' && c <= '9';
    const size_t e = s.find_first_of("eE");
    const int64_t exponent = e == std::string::npos ? 0 : std::strtol(s.c_str() + e + 1, nullptr, 10);
    double want = ref;
    // With at most seven digits on each side of the point, the smallest nonzero value this catches
    // is 1e-7 * 1e24 = 1e17, already above the clamp. A zero stays zero whatever its exponent.
    if (count + exponent > 30) want = ref == 0 ? 0 : (ref < 0 ? -1e15 : 1e15);
    else if (exponent < -60) want = 0;
    want = std::fmax(-1e15, std::fmin(1e15, want));
    // The comparison has no tolerance: the result must be the very float that the double rounds
    // to. A negative zero still equals zero.
    EXPECT_EQ(ParseNumber(s), static_cast<float>(want)) << s;
  }
}

}  // namespace
}  // namespace tavra
