/*
 * Tests the CSS length code from text to pixels: parsing calc() and math functions, resolving
 * against a base, and converting units. Most cases go through Read, which tokenizes the text, runs
 * a parser and hands the result to Describe, so expectations are plain strings. Relative units
 * inside calc() depend on shared state, the current calc context, which a scope object installs
 * and removes. The last test feeds very deep and very long input through the same path.
 */
#include "tavra/css/lengths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavra/css/cssparser.h"
#include "tavra/base/strutils.h"

namespace tavra {
namespace {

// Reads a calc(), min(), max() or clamp() written as text; "fail" when it does not parse.
std::string Describe(const TTavraCssLength& l) {
  char buffer[200];
  // Tested before Units, because a math function keeps its arguments in the same Value and Percent
  // fields that a plain length uses.
  if (l.MathKind != mkNone) {
    std::string s = l.MathKind == mkMin ? "min" : l.MathKind == mkMax ? "max" : "clamp";
    for (int i = 0; i < l.ArgCount; ++i) {
      // The first argument sits in Value and Percent, the later ones in the Arg arrays shifted by
      // one. For clamp(10px, 50%, 300px), Value is 10, ArgPercents[0] is 50 and ArgValues[1] is
      // 300.
      const float px = i == 0 ? l.Value : l.ArgValues[i - 1];
      const float pct = i == 0 ? l.Percent : l.ArgPercents[i - 1];
      // Both parts are printed even when zero, so a lone 5% reads as "0px+5%".
      std::snprintf(buffer, sizeof buffer, " %gpx+%g%%", px, pct);
      s += buffer;
    }
    return s;
  }
  // %g keeps six significant digits, which is why the tables expect 58.2047px and 1e+07px.
  if (l.Units == cssUnitsCalc) std::snprintf(buffer, sizeof buffer, "calc %gpx+%g%%", l.Value, l.Percent);
  else if (l.Units == cssUnitsPx) std::snprintf(buffer, sizeof buffer, "%gpx", l.Value);
  else if (l.Units == cssUnitsPercentage) std::snprintf(buffer, sizeof buffer, "%g%%", l.Value);
  else if (l.Units == cssUnitsNone) std::snprintf(buffer, sizeof buffer, "number %g", l.Value);
  else std::snprintf(buffer, sizeof buffer, "unit %d %g", l.Units, l.Value);
  return buffer;
}

// Parses one function and returns its description. The two flags reach only ParseCalc, and out is
// written only on success.
std::string Read(const std::string& text, bool nonNegative = false, bool numbers = false, TTavraCssLength* out = nullptr) {
  const TTavraCssTokenList tokens = TokenizeCssNormalized(text, 1);
  // A distinct text keeps a tokenizing mismatch from passing as an expected "fail".
  if (tokens.size() != 1 || tokens[0]->Kind != kCssFunctionBlock) return "not a function";
  // Keyword 99 is a marker: a parser that fails must leave it in place, which is checked below.
  TTavraCssLength l = MakeKeywordLength(99);
  bool ok;
  if (SameAsLowerAscii(tokens[0]->Value, "calc")) ok = ParseCalc(tokens[0]->Children, nonNegative, numbers, l);
  else ok = ParseMathFunction(tokens[0]->Value, tokens[0]->Children, l);
  if (!ok) {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(l.HasKeyword && l.Keyword == 99) << text << ": output touched";
    return "fail";
  }
  if (out) *out = l;
  return Describe(l);
}

TEST(CssLengths, CalcAndMathTable) {
  struct Case {
    const char* text;
    // nonNegative raises a plain -5px to 0px but leaves 50% - 100px alone, as its sign is unknown
    // until the base is. numbers accepts a unitless result such as 5; without it only zero passes,
    // as 0px.
    bool nonNegative, numbers;
    const char* expected;
  };
  // Absolute units collapse to pixels while percentages stay apart: 1in + 6pt is 96 + 8 = 104px.
  // In min() and max(), pure pixel arguments fold into one and pure percentages into another, so
  // max(10px, 20px, 5%, 7%) keeps 20px and 7%. Mixed arguments cannot be folded, and a length
  // holds three at most, so a fourth fails.
  const Case cases[] = {
      {"calc(100% - 20px)", false, false, "calc -20px+100%"},
      {"calc(2 * 3px)", false, false, "6px"},
      {"calc(3px * 2)", false, false, "6px"},
      {"calc(3px*2)", false, false, "6px"},
      {"calc(3px * 2px)", false, false, "fail"},
      {"calc(10px / 0)", false, false, "fail"},
      {"calc(10px / 4)", false, false, "2.5px"},
      {"calc(10px / 2px)", false, false, "fail"},
      {"calc(1 + 1px)", false, false, "fail"},
      {"calc(0 + 5px)", false, false, "5px"},
      {"calc(5)", false, false, "fail"},
      {"calc(5)", false, true, "number 5"},
      {"calc(0)", false, false, "0px"},
      {"calc(-5px)", true, false, "0px"},
      {"calc(50% - 100px)", true, false, "calc -100px+50%"},
      {"calc(1in + 6pt)", false, false, "104px"},
      {"calc(2.54cm - 10mm)", false, false, "58.2047px"},
      {"calc(1pc)", false, false, "16px"},
      {"calc((10px + 5%) * 2)", false, false, "calc 20px+10%"},
      {"calc(calc(1px + 2px) * 3)", false, false, "9px"},
      {"CALC(2 * (3 * 4px))", false, false, "24px"},
      {"calc(50% + 2em)", false, false, "fail"},
      {"calc(1vw)", false, false, "fail"},
      {"calc(1q)", false, false, "fail"},
      {"calc(min(1px, 2px))", false, false, "fail"},
      {"calc(1px + )", false, false, "fail"},
      {"calc()", false, false, "fail"},
      {"calc(1px 2px)", false, false, "1px"},
      {"calc(1e30px * 1e30)", false, false, "1e+07px"},
      {"min(10px, 20px, 5%)", false, false, "min 10px+0% 0px+5%"},
      {"min(10px, 20px, 30px)", false, false, "min 10px+0%"},
      {"max(10px, 20px, 5%, 7%)", false, false, "max 20px+0% 0px+7%"},
      {"max(1px + 1%, 2)", false, false, "max 1px+1% 2px+0%"},
      {"clamp(10px, 50%, 300px)", false, false, "clamp 10px+0% 0px+50% 300px+0%"},
      {"clamp(10px, 50%)", false, false, "fail"},
      {"clamp(1px, 2px, 3px, 4px)", false, false, "fail"},
      {"min(1px + 1%, 2px + 2%, 3px + 3%, 4px + 4%)", false, false, "fail"},
      {"min(1px + 1%, 2px + 2%, 3px + 3%)", false, false, "min 1px+1% 2px+2% 3px+3%"},
      {"min(1px + 1%, 2px + 2%, 3px + 3%, 4px)", false, false, "fail"},
      {"min(1px 2px)", false, false, "fail"},
      {"min(1px,)", false, false, "fail"},
      {"min()", false, false, "fail"},
      {"min(max(1px, 2px), 3px)", false, false, "fail"},
      {"MAX(calc(1px + 1px), (3px))", false, false, "max 3px+0%"},
      {"min(-5px, 0)", false, false, "min -5px+0%"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text, c.nonNegative, c.numbers), c.expected) << c.text;
}

TEST(CssLengths, CalcContextUnits) {
  TTavraCssLength l;
  EXPECT_EQ(CurrentCalcContext(), nullptr);
  {
    TTavraCalcContext context{10, 20, 0, 7, 800, 600};
    // The context is declared first so that it outlives the scope pointing to it; the closing
    // brace ends both.
    TTavraCalcContextScope scope(&context);
    EXPECT_EQ(Read("calc(50% + 2em)"), "calc 20px+50%");
    // 20 from the root font size, 80 from the width of 800 and 60 from the height of 600.
    EXPECT_EQ(Read("calc(1rem + 10vw + 10vh)"), "160px");
    // 10% of the smaller side is 60 and of the larger side 80, giving -20.
    EXPECT_EQ(Read("calc(10vmin - 10vmax)"), "-20px");
    EXPECT_EQ(Read("calc(1ex)"), "fail");  // the font gives no x-height
    EXPECT_EQ(Read("calc(2ch)"), "14px");
    EXPECT_EQ(Read("min(1em, 5%)"), "min 10px+0% 0px+5%");
  }
  // Leaving the scope restores the null context, so em fails to parse again.
  EXPECT_EQ(CurrentCalcContext(), nullptr);
  EXPECT_EQ(Read("calc(1em)"), "fail");
}

TEST(CssLengths, ResolveToPixels) {
  TTavraCssLength l;
  // ASSERT stops the test here, because a failed Read leaves l unchanged and the checks below
  // would use an old value.
  ASSERT_NE(Read("calc(100% - 20px)", false, false, &l), "fail");
  EXPECT_FLOAT_EQ(l.Resolve(300), 280);
  ASSERT_NE(Read("clamp(100px, 50%, 300px)", false, false, &l), "fail");
  // Half of 100, 500 and 1000 is 50, 250 and 500; the clamp turns these into 100, 250 and 300.
  EXPECT_FLOAT_EQ(l.Resolve(100), 100);
  EXPECT_FLOAT_EQ(l.Resolve(500), 250);
  EXPECT_FLOAT_EQ(l.Resolve(1000), 300);
  ASSERT_NE(Read("min(10px, 20px, 5%)", false, false, &l), "fail");
  EXPECT_FLOAT_EQ(l.Resolve(100), 5);
  EXPECT_FLOAT_EQ(l.Resolve(1000), 10);
  ASSERT_NE(Read("max(10px, 5%)", false, false, &l), "fail");
  EXPECT_FLOAT_EQ(l.Resolve(1000), 50);
  EXPECT_TRUE(l.DependsOnBase());

  EXPECT_FLOAT_EQ(MakeCssLength(cssUnitsPercentage, 25).Resolve(200), 50);
  EXPECT_FLOAT_EQ(MakeCssLength(cssUnitsEm, 2).Resolve(1000), 2);  // units are not converted here
  // Resolve always gives a finite result: NaN becomes 0 and large values stop at ten million
  // either way, even when the percentage product exceeds the float range.
  EXPECT_FLOAT_EQ(MakeCssLength(cssUnitsPx, std::numeric_limits<float>::quiet_NaN()).Resolve(0), 0);
  EXPECT_FLOAT_EQ(MakeCssLength(cssUnitsPx, 1e12f).Resolve(0), 10000000);
  EXPECT_FLOAT_EQ(MakeCssLength(cssUnitsPx, -1e12f).Resolve(0), -10000000);
  EXPECT_FLOAT_EQ(MakeCssLength(cssUnitsPercentage, 1e30f).Resolve(1e30f), 10000000);
  EXPECT_FLOAT_EQ(MakeKeywordLength(3).Resolve(100), 0);
}

TEST(CssLengths, ConstructorsAndQueries) {
  // MakeCalcLength picks the simplest form, and is a calc only when both parts are nonzero.
  EXPECT_EQ(Describe(MakeCalcLength(0, 0)), "0px");
  EXPECT_EQ(Describe(MakeCalcLength(0, 50)), "50%");
  EXPECT_EQ(Describe(MakeCalcLength(10, 50)), "calc 10px+50%");
  EXPECT_TRUE(MakeCalcLength(10, 50).IsCalc());
  EXPECT_FALSE(MakeMathLength(mkMin, {1}, {0}).IsCalc());
  EXPECT_TRUE(MakeMathLength(mkMin, {1}, {0}).HasMathFunction());

  TTavraCssLength keyword = MakeKeywordLength(2);
  keyword.Percent = 40;  // a leftover does not make a keyword depend on the base
  EXPECT_FALSE(keyword.DependsOnBase());
  EXPECT_EQ(keyword.KeywordValue(), 2);

  TTavraCssLength l = MakeCssLength(cssUnitsPx, 5);
  // InitKeyword and Init switch which reading is active without erasing the other's fields. The
  // accessors return 0 for the inactive reading, while the raw Value and Keyword survive.
  l.InitKeyword(7);
  EXPECT_EQ(l.Value, 5);
  EXPECT_EQ(l.Units, cssUnitsPx);
  EXPECT_EQ(l.NumberValue(), 0);
  EXPECT_EQ(l.KeywordValue(), 7);
  l.Init(3, cssUnitsEm);
  EXPECT_FALSE(l.IsKeyword());
  EXPECT_EQ(l.Keyword, 7);
  EXPECT_EQ(l.KeywordValue(), 0);
  EXPECT_EQ(l.NumberValue(), 3);

  EXPECT_EQ(CssUnitFromText("%"), cssUnitsPercentage);
  EXPECT_EQ(CssUnitFromText("PX"), cssUnitsPx);
  EXPECT_EQ(CssUnitFromText("cqmax"), cssUnitsCqmax);
  EXPECT_EQ(CssUnitFromText("q"), -1);
  EXPECT_EQ(CssUnitFromText(""), -1);
}

TEST(CssLengths, UnitConversion) {
  float px = -1;
  EXPECT_TRUE(AbsoluteUnitToPx(cssUnitsIn, px, 1));
  EXPECT_FLOAT_EQ(px, 96);
  EXPECT_TRUE(AbsoluteUnitToPx(cssUnitsCm, px, 2.54f));
  EXPECT_NEAR(px, 96, 1e-4);
  EXPECT_TRUE(AbsoluteUnitToPx(cssUnitsPt, px, 72));
  EXPECT_FLOAT_EQ(px, 96);
  EXPECT_TRUE(AbsoluteUnitToPx(cssUnitsPc, px, 1));
  EXPECT_FLOAT_EQ(px, 16);
  // A font-relative unit has no fixed pixel size, so the call returns false and also sets px to 0.
  EXPECT_FALSE(AbsoluteUnitToPx(cssUnitsEm, px, 1));
  EXPECT_EQ(px, 0);

  // Every field differs, so a unit that reads the wrong one gives a visibly wrong result.
  TTavraUnitBasis basis;
  basis.PercentBase = 200;
  basis.FontSize = 12;
  basis.XHeight = 6;
  basis.ChWidth = 7;
  basis.RootFontSize = 20;
  basis.ViewportWidth = 1000;
  basis.ViewportHeight = 500;
  struct Case {
    TTavraCssUnits unit;
    float value, px;
  };
  // Worked values: 3pt is 3 * 96 / 72 = 4, and 10vmin is 10% of the smaller side, 500. fr passes
  // through unchanged, and 1e9em stops at the ten million limit.
  const Case cases[] = {
      {cssUnitsNone, 3, 3},      {cssUnitsPx, 3, 3},        {cssUnitsPercentage, 10, 20}, {cssUnitsIn, 1, 96},
      {cssUnitsMm, 25.4f, 96},   {cssUnitsPt, 3, 4},        {cssUnitsPc, 2, 32},          {cssUnitsEm, 2, 24},
      {cssUnitsEx, 2, 12},       {cssUnitsCh, 2, 14},       {cssUnitsRem, 2, 40},         {cssUnitsVw, 10, 100},
      {cssUnitsVh, 10, 50},      {cssUnitsVmin, 10, 50},    {cssUnitsVmax, 10, 100},      {cssUnitsCqi, 10, 100},
      {cssUnitsCqb, 10, 50},     {cssUnitsCqmin, 10, 50},   {cssUnitsFr, 2, 2},           {cssUnitsEm, 1e9f, 10000000},
  };
  for (const Case& c : cases) EXPECT_NEAR(ConvertUnitToPx(c.unit, c.value, basis), c.px, 1e-3) << int(c.unit);
  // 10px plus half of the percent base of 200.
  EXPECT_FLOAT_EQ(LengthToPx(MakeCalcLength(10, 50), basis), 110);
  EXPECT_FLOAT_EQ(LengthToPx(MakeKeywordLength(1), basis), 0);
}

TEST(CssLengths, HostileInputStaysBounded) {
  // Nesting past the limit fails instead of recursing; a long flat sum is read in a loop.
  std::string deep = "calc(";
  for (int i = 0; i < 200; ++i) deep += "(";
  deep += "1px";
  for (int i = 0; i < 200; ++i) deep += ")";
  deep += ")";
  EXPECT_EQ(Read(deep), "fail");
  std::string ok = "calc(";
  // One fewer parenthesis than the limit, because calc( itself takes a level.
  for (int i = 0; i < kMaxCalcNesting - 1; ++i) ok += "(";
  ok += "1px";
  for (int i = 0; i < kMaxCalcNesting - 1; ++i) ok += ")";
  ok += ")";
  EXPECT_EQ(Read(ok), "1px");
  std::string sum = "calc(0px";
  // 200000 is exactly representable in a float and fits the six digits of %g, so the text match is
  // exact.
  for (int i = 0; i < 200000; ++i) sum += " + 1px";
  sum += ")";
  EXPECT_EQ(Read(sum), "200000px");
  std::string product = "calc(1px";
  // Ten to the power 2000 is far beyond a float, yet the result must be the limit and not
  // infinity.
  for (int i = 0; i < 2000; ++i) product += " * 10";
  product += ")";
  EXPECT_EQ(Read(product), "1e+07px");
  std::string manyArgs = "max(";
  // Pixel arguments fold as they come, so a hundred thousand of them still need one slot, holding
  // 99999px, beside the percentage.
  for (int i = 0; i < 100000; ++i) manyArgs += std::to_string(i) + "px,";
  manyArgs += "1%)";
  EXPECT_EQ(Read(manyArgs), "max 99999px+0% 0px+1%");
}

}  // namespace
}  // namespace tavra
