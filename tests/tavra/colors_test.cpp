/*
 * Checks CSS colour parsing from tokens, hex text, names and attribute text, plus the HSL
 * conversion. The main test runs one table of cases through this engine and, in a single batch,
 * through Python's tinycss2.color3, then matches the results by row index. A flag on each row says
 * whether the module must match the table or must differ from it. Several tests also pin what a
 * failed parse does to the output colour, which is not the same for every function.
 */
#include "tavra/css/colors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "tavra/css/cssparser.h"
#include "tests/tavra/support/python.h"

namespace tavra {
namespace {

using nlohmann::json;

// One CSS colour value read from text, as a declaration's value arrives.
bool ParseCss(const std::string& text, TTavraWebColor& color) {
  const TTavraCssTokenList tokens = TokenizeCssNormalized(text, 1);
  // Only the first token that is not whitespace is parsed; what follows it is ignored. Text
  // without such a token gives false and leaves color alone.
  const TTavraCssToken* first = nullptr;
  for (const auto& t : tokens)
    if (t->Kind != kCssWhitespace) {
      first = t.get();
      break;
    }
  return first && ParseColorToken(*first, color);
}

struct ColorCase {
  const char* text;
  bool valid;
  // Expected channels from 0 to 255, alpha last. The invalid rows hold zeros that are never
  // compared.
  int r, g, b, a;
  // The older colour module agrees; otherwise this engine's own rules decide (CSS Color 4
  // forms the module does not know, channels clamped, and the two named colours kept at
  // their old values).
  bool agrees;
};

// Each text must be one non-blank line, since Python reads the rows as lines and skips blank ones,
// which would shift the results. Fractions are rounded: alpha 0.5 is 127.5 and gives 128, 0.25 is
// 63.75 and gives 64. Hues wrap, so 480 acts as 120.
const ColorCase kColorCases[] = {
    {"#abc", true, 170, 187, 204, 255, true},
    {"#ABCDEF", true, 171, 205, 239, 255, true},
    {"#abcd", true, 170, 187, 204, 221, true},
    {"#aabbcc80", true, 170, 187, 204, 128, true},
    {"#12345", false, 0, 0, 0, 0, true},
    {"#ggg", false, 0, 0, 0, 0, true},
    {"red", true, 255, 0, 0, 255, true},
    {"ReD", true, 255, 0, 0, 255, true},
    {"transparent", true, 0, 0, 0, 0, true},
    {"darkgrey", true, 169, 169, 169, 255, true},
    {"lightgoldenrodyellow", true, 250, 250, 210, 255, true},
    {"mediumpurple", true, 147, 112, 216, 255, false},
    {"palevioletred", true, 216, 112, 147, 255, false},
    {"rebeccapurple", true, 102, 51, 153, 255, false},
    {"notacolor", false, 0, 0, 0, 0, true},
    {"rgb(255, 0, 0)", true, 255, 0, 0, 255, true},
    {"rgba(255, 0, 0, 0.5)", true, 255, 0, 0, 128, true},
    {"RGB(10%, 20%, 40%)", true, 26, 51, 102, 255, true},
    {"rgb(300, -5, 127)", true, 255, 0, 127, 255, false},
    {"rgba(0, 0, 255, 2)", true, 0, 0, 255, 255, true},
    {"rgb(255 0 0 / 50%)", true, 255, 0, 0, 128, false},
    {"rgb(100%,0%,0%,.5)", true, 255, 0, 0, 128, false},
    {"rgb(300, -5, 127.5)", true, 255, 0, 128, 255, false},
    {"rgb(255, 0%, 0)", true, 255, 0, 0, 255, false},
    {"rgb(1, 2)", false, 0, 0, 0, 0, true},
    {"rgb(1, 2, 3, 4, 5)", false, 0, 0, 0, 0, true},
    {"rgb(a, 0, 0)", false, 0, 0, 0, 0, true},
    {"rgb(1px, 0, 0)", false, 0, 0, 0, 0, true},
    {"rgb()", false, 0, 0, 0, 0, true},
    {"hsl(120, 100%, 50%)", true, 0, 255, 0, 255, true},
    {"hsla(240, 100%, 50%, 0.25)", true, 0, 0, 255, 64, true},
    {"hsl(30, 50%, 60%)", true, 204, 153, 102, 255, true},
    {"hsl(480, 100%, 25%)", true, 0, 128, 0, 255, true},
    {"hsl(-240deg 100% 50%)", true, 0, 255, 0, 255, false},
    {"hsl(0.5turn 100% 50%)", true, 0, 255, 255, 255, false},
    {"hsl(200grad, 100%, 50%)", true, 0, 255, 255, 255, false},
    {"hsl(3.14159265rad, 100%, 50%)", true, 0, 255, 255, 255, false},
    {"hsl(10px 50% 50%)", false, 0, 0, 0, 0, true},
    {"hsl(120, 100%)", false, 0, 0, 0, 0, true},
    {"lab(50% 0 0)", false, 0, 0, 0, 0, true},
    {"12px", false, 0, 0, 0, 0, true},
};

TEST(WebColors, TableAgreesWithTinycss2WhereTheRulesAgree) {
  // Channels from 0 to 1 are scaled to 0 to 255 here, and a rejected colour becomes null. Python
  // rounds ties to the even number, so 127.5 gives 128.
  const std::string script = R"(
import sys, json, tinycss2.color3 as c
out = []
for line in open(sys.argv[1]).read().split("\n"):
    if not line: continue
    v = c.parse_color(line)
    if v is None: out.append(None)
    elif isinstance(v, str): out.append(v)
    else: out.append([round(x * 255) for x in v])
print(json.dumps(out))
)";
  std::string input;
  for (const auto& c : kColorCases) input += std::string(c.text) + "\n";
  const std::string text = test::RunPython(script, input);
  // Empty output fails the test instead of skipping it, and stops before json::parse would throw.
  ASSERT_FALSE(text.empty()) << "python3-tinycss2 did not run";
  const json oracle = json::parse(text);
  ASSERT_EQ(oracle.size(), std::size(kColorCases));

  for (size_t i = 0; i < std::size(kColorCases); ++i) {
    const ColorCase& c = kColorCases[i];
    // No row expects this colour, so a failed parse that writes to its output is noticed below.
    TTavraWebColor color = MakeWebColor(1, 2, 3, 4);
    const bool ok = ParseCss(c.text, color);
    EXPECT_EQ(ok, c.valid) << c.text;
    if (ok && c.valid) {
      EXPECT_EQ((std::vector<int>{color.Red, color.Green, color.Blue, color.Alpha}),
                (std::vector<int>{c.r, c.g, c.b, c.a}))
          << c.text;
      EXPECT_EQ(color.IsCurrentColor, 0) << c.text;
    }
    if (!ok) {
      EXPECT_TRUE(SameWebColor(color, MakeWebColor(1, 2, 3, 4))) << c.text << ": output touched";
    }
    // The oracle is held against the table's numbers, not the engine's, so this part tests the
    // table itself. On a row marked as differing, a null from the module counts as a difference
    // too.
    if (c.agrees) {
      if (c.valid) {
        EXPECT_EQ(oracle[i], json({c.r, c.g, c.b, c.a})) << c.text;
      } else {
        EXPECT_TRUE(oracle[i].is_null()) << c.text;
      }
    } else {
      // Rows marked as differing really differ, so the marks stay honest.
      EXPECT_NE(oracle[i], json({c.r, c.g, c.b, c.a})) << c.text;
    }
  }
  // currentcolor: a marker, not a colour of its own.
  TTavraWebColor current;
  ASSERT_TRUE(ParseCss("CurrentColor", current));
  EXPECT_EQ(current.IsCurrentColor, 1);
  EXPECT_TRUE(SameWebColor(current, BlackColor()));
}

TEST(WebColors, NamedTable) {
  EXPECT_EQ(NamedColorCount(), 149);
  TTavraWebColor c;
  EXPECT_TRUE(LookupNamedColor("TRANSPARENT", c));
  EXPECT_TRUE(SameWebColor(c, TransparentColor()));
  EXPECT_TRUE(LookupNamedColor("grey", c));
  EXPECT_EQ(WebColorToHex(c), "808080FF");
  // Unlike ParseHexColor, a failed name lookup overwrites the output: the 9s become zeros. Names
  // are not trimmed here, so the trailing space is enough to fail.
  c = MakeWebColor(9, 9, 9, 9);
  EXPECT_FALSE(LookupNamedColor("grey ", c));
  EXPECT_TRUE(SameWebColor(c, MakeWebColor(0, 0, 0, 0)));
}

TEST(WebColors, HexAndAttributeText) {
  TTavraWebColor c;
  // The # is optional. Each digit is doubled, so a becomes aa, which is 170, and a missing alpha
  // means 255.
  ASSERT_TRUE(ParseHexColor("abc", c));
  EXPECT_EQ((std::vector<int>{c.Red, c.Green, c.Blue, c.Alpha}), (std::vector<int>{170, 187, 204, 255}));
  // The three rejected texts share one colour, so a write by any of them shows in the check that
  // follows.
  TTavraWebColor untouched = MakeWebColor(7, 7, 7, 7);
  EXPECT_FALSE(ParseHexColor("#12345", untouched));
  EXPECT_FALSE(ParseHexColor("#", untouched));
  EXPECT_FALSE(ParseHexColor("", untouched));
  EXPECT_TRUE(SameWebColor(untouched, MakeWebColor(7, 7, 7, 7)));

  ASSERT_TRUE(ParseWebColor(" CurrentColor\n", c));
  EXPECT_EQ(c.IsCurrentColor, 1);
  EXPECT_FALSE(ParseWebColor("", c));
  EXPECT_FALSE(ParseWebColor("   ", c));
  // Hex before names: "add" is three hex digits, "bad" too.
  ASSERT_TRUE(ParseWebColor("bad", c));
  EXPECT_EQ(WebColorToHex(c), "BBAADDFF");
  ASSERT_TRUE(ParseWebColor("\tNavy ", c));
  EXPECT_EQ(WebColorToHex(c), "000080FF");

  EXPECT_EQ(WebColorToHex(MakeWebColor(255, 0, 0, 255)), "FF0000FF");
  // The alpha pair is left out when alpha is 0, giving six digits instead of eight.
  EXPECT_EQ(WebColorToHex(TransparentColor()), "000000");
  // Only the low eight bits of a channel reach the text: 0x1ff gives FF, and an alpha of 0x100
  // counts as 0, so its pair is dropped.
  EXPECT_EQ(WebColorToHex(MakeWebColor(0x1ff, 0x10, 0xab, 0x100)), "FF10AB");
  EXPECT_TRUE(SameWebColor(CurrentColorValue(), BlackColor()));
  EXPECT_TRUE(WebColorsDiffer(BlackColor(), TransparentColor()));
}

TEST(WebColors, HslConversion) {
  float r, g, b;
  HslToRgb(0, 100, 50, r, g, b);
  EXPECT_FLOAT_EQ(r, 1);
  EXPECT_FLOAT_EQ(g, 0);
  HslToRgb(std::numeric_limits<float>::quiet_NaN(), 100, 50, r, g, b);
  EXPECT_FLOAT_EQ(r, 1);  // a hue that is not a number counts as 0
  // The result is not that of a wrapped hue: 2e9 modulo 360 is 200, whose red would be 0.
  HslToRgb(2e9f, 100, 50, r, g, b);
  EXPECT_FLOAT_EQ(r, 1);
  HslToRgb(240, 500, -3, r, g, b);  // clamped: lightness 0 is black
  EXPECT_FLOAT_EQ(r + g + b, 0);
}

TEST(WebColors, HostileFunctionsStayBounded) {
  // A huge argument list is refused at its fifth component, and deep nesting is just an
  // invalid token kind.
  std::string many = "rgb(";
  for (int i = 0; i < 100000; ++i) many += "1,";
  many += "1)";
  TTavraWebColor c;
  EXPECT_FALSE(ParseCss(many, c));
  EXPECT_FALSE(ParseCss(std::string(10000, '(') + "rgb(1,2,3)", c));
  // A parenthesised number is a block token, not a number, so it is refused as a component.
  EXPECT_FALSE(ParseCss("rgb((1), 2, 3)", c));
}

}  // namespace
}  // namespace tavra
