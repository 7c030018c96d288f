/*
 * Checks how CSS token text becomes keyword indices, lengths, angles, colours, urls, font
 * families, positions and sizes, and how one to four values spread over the sides of a box. Text
 * is cut into tokens by Tokens, one parser is run on a token or on the list, and the result is
 * compared as short text made by Describe, so a whole expectation fits in one table row. Keyword
 * results are zero-based positions in a semicolon-separated list. Outputs often start with a value
 * that no row expects, which shows what a refused parse does to them: some parsers must leave the
 * output alone, others must clear it.
 */
#include "tavra/css/keywords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tavra/css/computed.h"
#include "tavra/css/cssparser.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {
namespace {

// A length as short text: "kw N", "10px", "50%", "number 5", "unit U V", "calc".
std::string Describe(const TTavraCssLength& l) {
  char buffer[100];
  // The keyword flag is looked at before the units, so whatever Units and Value hold in a keyword
  // length never reaches the text.
  if (l.HasKeyword) std::snprintf(buffer, sizeof buffer, "kw %d", l.Keyword);
  else if (l.Units == cssUnitsCalc) return "calc";
  else if (l.Units == cssUnitsPx) std::snprintf(buffer, sizeof buffer, "%gpx", l.Value);
  else if (l.Units == cssUnitsPercentage) std::snprintf(buffer, sizeof buffer, "%g%%", l.Value);
  else if (l.Units == cssUnitsNone) std::snprintf(buffer, sizeof buffer, "number %g", l.Value);
  else std::snprintf(buffer, sizeof buffer, "unit %d %g", l.Units, l.Value);
  // The calc branch has already returned and the others fill the buffer. %g keeps six significant
  // digits and drops trailing zeros, so 10.0 prints as "10" and ten million as "1e+07"; expected
  // strings must be written that way.
  return buffer;
}

// Test inputs go through this one call with the same option bits, so what the normalizing does
// (plain words in lower case, no tokens for white space) holds for the rows of every table here.
TTavraCssTokenList Tokens(const std::string& text) { return TokenizeCssNormalized(text, 1 | 2); }

// One token read with ParseLength; "fail" when refused (and the output must be untouched).
std::string ReadLength(const std::string& text, int32_t flags, std::string_view list) {
  const TTavraCssTokenList tokens = Tokens(text);
  // The lists used with ReadLength hold at most two words, so 99 cannot be a parsed index and must
  // still be there after a refusal.
  TTavraCssLength l = MakeKeywordLength(99);
  if (!ParseLength(TokenAt(tokens, 0), l, flags, list)) {
    EXPECT_TRUE(l.HasKeyword && l.Keyword == 99) << text << ": output touched";
    return "fail";
  }
  return Describe(l);
}

TEST(PropertyKeywords, TableRows) {
  InitKeywordTables();
  InitKeywordTables();  // a second call changes nothing
  // Pins the size, so a row added or dropped fails here until the number is changed too. The
  // properties whose lists are checked in this test and the next also come to 41.
  EXPECT_EQ(KeywordTableSize(), 41);
  struct Case {
    int32_t id;
    const char* word;
    // Zero-based place of the word in the property's list: "inline" at 2 is the third word of
    // display.
    int32_t index;
  };
  const Case cases[] = {
      {psid_display, "inline", 2},          {psid_display, "flex", 16},
      {psid_display, "flow-root", 20},      {psid_overflow_x, "no-content", 5},
      {psid_border_bottom_style, "outset", 9}, {psid_background_origin, "content-box", 2},
      {psid_justify_self, "flex-end", 10},  {psid_text_emphasis_position, "right", 3},
      {psid_list_style_type, "upper-roman", 20}, {psid_font_weight, "lighter", 3},
      {psid_align_content, "space-evenly", 8}, {psid_appearance, "textarea", 15},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KeywordIndex(c.word, KeywordListOf(c.id), -1, ';'), c.index) << IdToString(c.id) << " " << c.word;
  // A property without keywords and an id outside the table both give an empty list, so callers
  // need no range check of their own before asking.
  EXPECT_TRUE(KeywordListOf(psid_width).empty());
  EXPECT_TRUE(KeywordListOf(-5).empty());
}

// The table the parser reads must be the rows the named values were checked against: each
// property's first and last named values index their words, and nothing follows the last.
TEST(PropertyKeywords, NamedValuesIndexTheTableRows) {
  struct Case {
    int32_t id;
    // The named constant, which must equal the position of firstWord in the list; the same goes
    // for last and lastWord. Reordering a list without its constants, or the other way round,
    // fails for the words at the ends.
    int32_t first;
    const char* firstWord;
    int32_t last;
    const char* lastWord;
  };
  const Case cases[] = {
      {psid_display, kDisplayNone, "none", kDisplayFlowRoot, "flow-root"},
      {psid_position, kPositionStatic, "static", kPositionSticky, "sticky"},
      {psid_visibility, kVisibilityVisible, "visible", kVisibilityCollapse, "collapse"},
      {psid_user_select, kUserSelectAuto, "auto", kUserSelectAll, "all"},
      {psid_float, static_cast<int32_t>(TTavraElementFloat::efNone), "none",
       static_cast<int32_t>(TTavraElementFloat::efRight), "right"},
      {psid_clear, static_cast<int32_t>(TTavraElementClear::ecNone), "none",
       static_cast<int32_t>(TTavraElementClear::ecBoth), "both"},
      {psid_overflow, kOverflowVisible, "visible", kOverflowNoContent, "no-content"},
      {psid_overflow_x, kOverflowVisible, "visible", kOverflowNoContent, "no-content"},
      {psid_appearance, kAppearanceNone, "none", kAppearanceTextarea, "textarea"},
      {psid_box_sizing, kBoxSizingContentBox, "content-box", kBoxSizingBorderBox, "border-box"},
      {psid_text_align, kTextAlignLeft, "left", kTextAlignWebkitRight, "-webkit-right"},
      {psid_vertical_align, kVerticalAlignBaseline, "baseline", kVerticalAlignTextBottom, "text-bottom"},
      {psid_text_transform, kTextTransformNone, "none", kTextTransformLowercase, "lowercase"},
      {psid_white_space, kWhiteSpaceNormal, "normal", kWhiteSpacePreWrap, "pre-wrap"},
      {psid_font_style, kFontStyleNormal, "normal", kFontStyleItalic, "italic"},
      {psid_font_variant, kFontVariantNormal, "normal", kFontVariantTitlingCaps, "titling-caps"},
      {psid_font_weight, kFwNormal, "normal", kFwLighter, "lighter"},
      {psid_list_style_type, kListNone, "none", kListUpperRoman, "upper-roman"},
      {psid_list_style_position, kListStylePositionInside, "inside", kListStylePositionOutside, "outside"},
      {psid_border_left_style, kBorderStyleNone, "none", kBorderStyleOutset, "outset"},
      {psid_border_right_style, kBorderStyleNone, "none", kBorderStyleOutset, "outset"},
      {psid_border_top_style, kBorderStyleNone, "none", kBorderStyleOutset, "outset"},
      {psid_border_bottom_style, kBorderStyleNone, "none", kBorderStyleOutset, "outset"},
      {psid_border_collapse, kBorderCollapseCollapse, "collapse", kBorderCollapseSeparate, "separate"},
      {psid_table_layout, kTableLayoutAuto, "auto", kTableLayoutFixed, "fixed"},
      {psid_background_attachment, kBackgroundAttachmentScroll, "scroll", kBackgroundAttachmentFixed, "fixed"},
      {psid_background_repeat, kBackgroundRepeatRepeat, "repeat", kBackgroundRepeatNoRepeat, "no-repeat"},
      {psid_background_clip, kBoxBorderBox, "border-box", kBoxContentBox, "content-box"},
      {psid_background_origin, kBoxBorderBox, "border-box", kBoxContentBox, "content-box"},
      {psid_flex_direction, kFlexDirectionRow, "row", kFlexDirectionColumnReverse, "column-reverse"},
      {psid_flex_wrap, kFlexWrapNowrap, "nowrap", kFlexWrapWrapReverse, "wrap-reverse"},
      {psid_justify_content, kJustifyContentNormal, "normal", kJustifyContentStretch, "stretch"},
      {psid_align_content, kAlignContentFlexStart, "flex-start", kAlignContentSpaceEvenly, "space-evenly"},
      {psid_align_items, kAlignAuto, "auto", kAlignFlexEnd, "flex-end"},
      {psid_align_self, kAlignAuto, "auto", kAlignFlexEnd, "flex-end"},
      {psid_justify_items, kAlignAuto, "auto", kAlignFlexEnd, "flex-end"},
      {psid_justify_self, kAlignAuto, "auto", kAlignFlexEnd, "flex-end"},
      {psid_caption_side, kCaptionSideTop, "top", kCaptionSideBottom, "bottom"},
      {psid_overflow_wrap, kOverflowWrapNormal, "normal", kOverflowWrapAnywhere, "anywhere"},
      {psid_text_decoration_style, kTextDecorationStyleSolid, "solid", kTextDecorationStyleWavy, "wavy"},
  };
  for (const Case& c : cases) {
    const std::string_view list = KeywordListOf(c.id);
    EXPECT_EQ(KeywordIndex(c.firstWord, list, -1, ';'), c.first) << IdToString(c.id);
    EXPECT_EQ(KeywordIndex(c.lastWord, list, -1, ';'), c.last) << IdToString(c.id);
    // A list of n words has n - 1 semicolons, which is also the index of its last word.
    // "upper-roman" is at 20, so the list of list-style-type must hold 20 semicolons; a word
    // appended without a named value makes it 21.
    EXPECT_EQ(std::count(list.begin(), list.end(), ';'), c.last) << IdToString(c.id) << ": more keywords than names";
  }
}

TEST(PropertyKeywords, TokenHelpers) {
  const TTavraCssTokenList tokens = Tokens("AbC --MiXed \"Str\" / 10PX");
  // White space between the parts makes no tokens, so the slash is token 3 and the dimension token
  // 4. The assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(tokens.size(), 5u);
  // Case is folded for a plain word but kept for a name starting with two dashes, since custom
  // property names are case-sensitive. A string gives its content without the quotes, and a
  // dimension gives its unit as written.
  EXPECT_EQ(TokenText(tokens[0].get()), "abc");
  EXPECT_EQ(TokenText(tokens[1].get()), "--MiXed");
  EXPECT_EQ(TokenText(tokens[2].get()), "Str");
  EXPECT_EQ(TokenText(tokens[4].get()), "PX");
  EXPECT_EQ(TokenText(nullptr), "");
  EXPECT_EQ(DelimiterChar(tokens[3].get()), '/');
  // Zero means "not a delimiter", for other kinds of token and for null alike, so the result can
  // be compared with a character without a null check.
  EXPECT_EQ(DelimiterChar(tokens[0].get()), 0);
  EXPECT_EQ(DelimiterChar(nullptr), 0);
  int32_t index = -1;
  // The last argument is added to the position found: "abc" is word 1 of the list, and 1 + 10 =
  // 11. This lets one output hold indices from several lists without overlap.
  EXPECT_TRUE(ParseKeyword(tokens[0].get(), index, "x;abc", 10));
  EXPECT_EQ(index, 11);
  // Put back to -1 so that the check after the two refusals shows that neither wrote to it.
  index = -1;
  EXPECT_FALSE(ParseKeyword(tokens[0].get(), index, "x;y"));
  EXPECT_FALSE(ParseKeyword(nullptr, index, "x;abc"));
  EXPECT_EQ(index, -1);
}

TEST(PropertyKeywords, LengthTable) {
  struct Case {
    const char* text;
    // A sum of bits, as the rows show: 1 admits lengths with a unit, 2 percentages, 4 numbers, 8
    // whole numbers only, and 16 refuses negative values. So 19 = 1 + 2 + 16 takes "3fr" but not
    // "-1px", while 3 takes "-1px".
    int32_t flags;
    const char* list;
    const char* expect;
  };
  // Oversized values are clamped, not refused: 1e8px and 1e9% both come back as 1e+07, and the
  // number 2e9 as 1e+09. Keywords match in any case because Tokens has lowered them, and only when
  // the row's list names them.
  const Case cases[] = {
      {"0", 0, "", "0px"},  // a bare 0 is a length for every property
      {"5", 3, "", "fail"},
      {"5", 4, "", "number 5"},
      {"5", 8, "", "number 5"},
      {"1.5", 8, "", "fail"},
      {"0.0", 8, "", "fail"},  // integers only, even for zero
      {"-1", 20, "", "fail"},
      {"2e9", 4, "", "number 1e+09"},
      {"-1px", 19, "", "fail"},  // padding
      {"-1px", 3, "auto", "-1px"},  // margin
      {"10PX", 1, "", "10px"},
      {"10Q", 1, "", "fail"},
      {"1e8px", 1, "", "1e+07px"},
      {"10px", 2, "", "fail"},
      {"50%", 1, "", "fail"},
      {"50%", 2, "", "50%"},
      {"-5%", 18, "", "fail"},
      {"1e9%", 2, "", "1e+07%"},
      {"2em", 1, "", "unit 5 2"},
      {"3fr", 19, "", "unit 16 3"},
      {"1cqmax", 1, "", "unit 22 1"},
      {"AUTO", 19, "auto;fit-content", "kw 0"},
      {"fit-content", 19, "auto;fit-content", "kw 1"},
      {"\"auto\"", 19, "auto;fit-content", "fail"},  // a string is not a keyword
      {"auto", 19, "", "fail"},
      {"calc(10px + 5%)", 3, "", "calc"},
      {"calc(10px + 5%)", 4, "", "fail"},
      {"calc(-10px)", 19, "", "0px"},  // clamped, not refused
      {"CALC(2px)", 1, "", "2px"},
      {"min(10px, 5%)", 2, "", "calc"},
      {"foo(1px)", 3, "", "fail"},
      {"#fff", 7, "", "fail"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadLength(c.text, c.flags, c.list), c.expect) << c.text;
  TTavraCssLength l;
  // Even with all five bits set, a null token is refused, so the result of TokenAt can be passed
  // on unchecked.
  EXPECT_FALSE(ParseLength(nullptr, l, 31));
}

TEST(PropertyKeywords, Angles) {
  struct Case {
    const char* text;
    bool percent;
    bool ok;
    float degrees;
  };
  // Every unit is turned into degrees: 100grad * 0.9 = 90, 0.5turn * 360 = 180. A percentage
  // counts as a share of a full turn, 50% of 360 = 180, and only when the caller allows it. Zero
  // is the one number accepted without a unit.
  const Case cases[] = {
      {"0", false, true, 0},        {"0deg", false, true, 0},       {"100grad", false, true, 90},
      {"0.5turn", false, true, 180}, {"3.14159265rad", false, true, 180}, {"45DEG", false, true, 45},
      {"10", false, false, 0},      {"50%", false, false, 0},       {"50%", true, true, 180},
      {"1px", false, false, 0},     {"deg", false, false, 0},
  };
  for (const Case& c : cases) {
    const TTavraCssTokenList tokens = Tokens(c.text);
    // No row expects a negative angle, so -1 marks an output that was not written.
    float degrees = -1;
    EXPECT_EQ(ParseAngle(TokenAt(tokens, 0), degrees, c.percent), c.ok) << c.text;
    if (c.ok) {
      // The radian row goes through a rounded value of pi, so the result is compared with a
      // tolerance; the untouched -1 below can be compared exactly.
      EXPECT_NEAR(degrees, c.degrees, 1e-3) << c.text;
    } else {
      EXPECT_EQ(degrees, -1) << c.text;
    }
  }
}

TEST(PropertyKeywords, ColorsUrlsWidthsWeights) {
  TTavraWebColor c;
  TTavraCssTokenList t = Tokens("AUTO");
  // "auto" is a colour only for a text decoration, where it stands for the current colour; the
  // general parser must go on refusing it.
  EXPECT_FALSE(ParseColor(t[0].get(), c));
  ASSERT_TRUE(ParseDecorationColor(t[0].get(), c));
  EXPECT_EQ(c.IsCurrentColor, 1);
  t = Tokens("rgb(1,2,3)");
  ASSERT_TRUE(ParseDecorationColor(t[0].get(), c));
  // The hex form ends with the alpha byte: 1, 2, 3 and a full FF, as rgb() without an alpha is
  // opaque.
  EXPECT_EQ(WebColorToHex(c), "010203FF");
  t = Tokens("from-font");
  EXPECT_FALSE(ParseDecorationColor(t[0].get(), c));

  struct UrlCase {
    const char* text;
    bool ok;
    const char* url;
  };
  // Blanks around the address are trimmed, after escapes are decoded: "\9 " is a tab whose closing
  // space belongs to the escape, so " b c " plus the tab becomes "b c". The function name matches
  // in any case, and exactly one argument is allowed.
  const UrlCase urls[] = {
      {"url(  a.png )", true, "a.png"}, {"url(\" b c \\9 \")", true, "b c"}, {"SRC('x')", true, "x"},
      {"url('a' 'b')", false, ""},      {"url(a b)", false, ""},              {"foo('a')", false, ""},
      {"'a.png'", false, ""},
  };
  for (const UrlCase& u : urls) {
    const TTavraCssTokenList tokens = Tokens(u.text);
    std::string text = "old";
    EXPECT_EQ(ParseUrlToken(TokenAt(tokens, 0), text), u.ok) << u.text;
    EXPECT_EQ(text, u.url) << u.text;  // cleared also on failure
  }
  // "none" is a successful parse whose result is the empty string, so the old text must be gone.
  std::string image = "old";
  t = Tokens("None");
  EXPECT_TRUE(ParseListStyleImage(t[0].get(), image));
  EXPECT_EQ(image, "");

  struct LengthCase {
    const char* text;
    const char* width;
    const char* weight;
  };
  // Each text is given to both parsers. Widths map thin, medium and thick to 1, 3 and 5 px and
  // refuse percentages and negatives. Weights take numbers up to 1000, fractions included: 550.5
  // passes, while 0.5 and 1001 are refused.
  const LengthCase lengths[] = {
      {"thin", "1px", "fail"},      {"MEDIUM", "3px", "fail"},       {"thick", "5px", "fail"},
      {"2em", "unit 5 2", "fail"},  {"-1px", "fail", "fail"},        {"50%", "fail", "fail"},
      {"0", "0px", "fail"},         {"bold", "fail", "kw 1"},        {"Normal", "fail", "kw 0"},
      {"400", "fail", "number 400"}, {"1000", "fail", "number 1000"}, {"1001", "fail", "fail"},
      {"0.5", "fail", "fail"},      {"550.5", "fail", "number 550.5"},
  };
  for (const LengthCase& c : lengths) {
    const TTavraCssTokenList tokens = Tokens(c.text);
    TTavraCssLength l;
    // The parser runs as the condition, so l is filled before Describe reads it, and a refused
    // parse never has its output read.
    EXPECT_EQ(ParseBorderWidth(tokens[0].get(), l) ? Describe(l) : "fail", c.width) << c.text;
    EXPECT_EQ(ParseFontWeight(tokens[0].get(), l) ? Describe(l) : "fail", c.weight) << c.text;
  }
}

TEST(PropertyKeywords, FontFamilies) {
  struct Case {
    const char* text;
    const char* family;  // nullptr: refused
  };
  // Names are joined by bare commas, and runs of blanks inside an unquoted name shrink to one. A
  // name that is empty or holds a comma or a quote is wrapped in quotes with inner quotes doubled,
  // so say "hi" becomes "say ""hi""" and the list can be split again. An unquoted inherit or
  // default is refused at any place in the list, as is a trailing comma.
  const Case cases[] = {
      {"\"Times New\", serif", "Times New,serif"},
      {"Open Sans", "Open Sans"},
      {"Open   SANS , monospace", "Open SANS,monospace"},
      {"inherit, serif", nullptr},
      {"serif, Default", nullptr},
      {"\"A,B\"", "\"A,B\""},
      {"'say \"hi\"'", "\"say \"\"hi\"\"\""},
      {"\"\"", "\"\""},
      {"serif,", nullptr},
      {"12px", nullptr},
      {"a \"b\"", nullptr},
  };
  for (const Case& c : cases) {
    const TTavraCssTokenList tokens = Tokens(c.text);
    std::string family = "untouched";
    const bool ok = ParseFontFamily(RefsOf(tokens), 0, family);
    if (c.family) {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(family, c.family) << c.text;
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(family, "untouched") << c.text;
    }
  }
  // From a later index: the font shorthand's family after the size.
  const TTavraCssTokenList tokens = Tokens("12px Arial, sans-serif");
  std::string family;
  // Token 0 is 12px, which is refused as a family name when reading starts there; starting at 1
  // skips it.
  ASSERT_TRUE(ParseFontFamily(RefsOf(tokens), 1, family));
  EXPECT_EQ(family, "Arial,sans-serif");
}

TEST(PropertyKeywords, Positions) {
  struct Case {
    const char* text;
    bool percentages;
    const char* expect;  // "x | y | consumed" or "fail"
  };
  // Words go to the axis they name, whatever their order: "center right" gives x = right (1) and y
  // = center (4). A missing axis is centred, and two words for one axis are refused. "10px top"
  // passes but "top 10px" does not, since a length in second place is the vertical one. With
  // percentages set, left or top, center, and right or bottom become shares such as 50% and 100%.
  const Case cases[] = {
      {"top", false, "kw 4 | kw 2 | 1"},
      {"left", false, "kw 0 | kw 4 | 1"},
      {"top left", false, "kw 0 | kw 2 | 2"},
      {"center right", false, "kw 1 | kw 4 | 2"},
      {"left left", false, "fail"},
      {"top top", false, "fail"},
      {"10px top", false, "10px | kw 2 | 2"},
      {"top 10px", false, "fail"},
      {"10px 20%", false, "10px | 20% | 2"},
      {"right bottom", true, "100% | 100% | 2"},
      {"center", true, "50% | 50% | 1"},
      {"bottom", true, "50% | 100% | 1"},
      {"25% red", false, "25% | kw 4 | 1"},
      {"red", false, "fail"},
      {"", false, "fail"},
  };
  for (const Case& c : cases) {
    const TTavraCssTokenList tokens = Tokens(c.text);
    // Goes in as the place to start and comes out just past the tokens used. "25% red" stops at 1,
    // leaving "red" to the caller, and a failure must leave it at 0.
    int64_t index = 0;
    TTavraCssLength x, y;
    std::string got = "fail";
    if (ParsePosition(RefsOf(tokens), index, x, y, c.percentages))
      got = Describe(x) + " | " + Describe(y) + " | " + std::to_string(index);
    else
      EXPECT_EQ(index, 0) << c.text;
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST(PropertyKeywords, BackgroundSizesAndTracks) {
  struct SizeCase {
    const char* text;
    const char* expect;
  };
  // The last number is again the count of tokens used. Cover and contain fill both axes and take
  // no second value, so "contain 10px" uses one token. They count only in first place: "10px
  // cover" reads 10px with an automatic height (kw 0) and leaves "cover" unread.
  const SizeCase sizes[] = {
      {"cover", "kw 1 kw 1 1"},  {"contain 10px", "kw 2 kw 2 1"}, {"10px", "10px kw 0 1"},
      {"10px auto", "10px kw 0 2"}, {"auto 50%", "kw 0 50% 2"}, {"10px cover", "10px kw 0 1"},
      {"-1px", "fail"},         {"red", "fail"},
  };
  for (const SizeCase& c : sizes) {
    const TTavraCssTokenList tokens = Tokens(c.text);
    int64_t index = 0;
    TTavraCssSize size;
    std::string got = "fail";
    if (ParseBackgroundSize(RefsOf(tokens), index, size))
      got = Describe(size.X) + " " + Describe(size.Y) + " " + std::to_string(index);
    EXPECT_EQ(got, c.expect) << c.text;
  }

  struct TrackCase {
    const char* text;
    const char* expect;
  };
  // A minmax() adds three entries: a marker keyword, the minimum and the maximum. Any other track
  // adds one, so a reader of the list must look for the marker before taking an entry as a size.
  // Both arguments are required, and a bare number or a negative size is refused.
  const TrackCase tracks[] = {
      {"minmax(100px, 1fr)", "kw 32766,100px,unit 16 1"},
      {"MINMAX(auto,max-content)", "kw 32766,kw 0,kw 2"},
      {"minmax(100px)", "fail"},
      {"minmax(100px,)", "fail"},
      {"minmax(,1fr)", "fail"},
      {"minmax(1px, red)", "fail"},
      {"2fr", "unit 16 2"},
      {"min-content", "kw 1"},
      {"-1fr", "fail"},
      {"7", "fail"},
  };
  for (const TrackCase& c : tracks) {
    const TTavraCssTokenList tokens = Tokens(c.text);
    TTavraCssLengthList lengths;
    std::string got = "fail";
    if (ParseTrackSize(TokenAt(tokens, 0), lengths)) {
      got.clear();
      for (const auto& l : lengths) got += (got.empty() ? "" : ",") + Describe(l);
    } else {
      // The minimum of "minmax(1px, red)" is valid by itself, yet nothing may stay in the list
      // once the maximum fails.
      EXPECT_TRUE(lengths.empty()) << c.text;
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST(PropertyKeywords, RunsOfUpToFourAndFourSides) {
  TTavraCssLength lengths[4];
  // The result is the number of values read, and 0 means refused: too many values, none, or one
  // bad value among good ones. The temporary token list lives until the end of the statement, so
  // the references from RefsOf stay valid during the call.
  EXPECT_EQ(ParseLengths(RefsOf(Tokens("1px 2px 3px")), lengths, 1), 3);
  EXPECT_EQ(ParseLengths(RefsOf(Tokens("1px 2px 3px 4px 5px")), lengths, 1), 0);
  EXPECT_EQ(ParseLengths(RefsOf(Tokens("")), lengths, 1), 0);
  EXPECT_EQ(ParseLengths(RefsOf(Tokens("1px nope")), lengths, 1), 0);
  int32_t keywords[4];
  EXPECT_EQ(ParseKeywords(RefsOf(Tokens("solid DOTTED")), keywords, kBorderStyleKeywords), 2);
  EXPECT_EQ(keywords[1], 2);
  TTavraWebColor colors[4];
  EXPECT_EQ(ParseColors(RefsOf(Tokens("red #00f lime black")), colors), 4);
  EXPECT_EQ(ParseBorderWidths(RefsOf(Tokens("thin 2px")), lengths), 2);
  EXPECT_EQ(lengths[0].Value, 1);

  TTavraCssLength a, b;
  // A single value serves for both halves of the pair. The flags are 1 + 16, lengths that are not
  // negative, so 5% is refused.
  ASSERT_TRUE(ParseLengthPair(RefsOf(Tokens("2px")), a, b, 17));
  EXPECT_EQ(Describe(b), "2px");
  EXPECT_FALSE(ParseLengthPair(RefsOf(Tokens("5%")), a, b, 17));
  EXPECT_FALSE(ParseLengthPair(RefsOf(Tokens("1px 2px 3px")), a, b, 17));

  // Sides top, right, bottom, left from 1 to 4 values.
  const char* expected[] = {"", "0000", "0101", "0121", "0123"};
  for (int32_t count = 1; count <= 4; ++count) {
    TTavraCssLength values[4];
    // All four are filled whatever the count, so a side that read past the given values would show
    // a wrong digit.
    for (int32_t i = 0; i < 4; ++i) values[i] = MakeCssLength(cssUnitsPx, static_cast<float>(i));
    TTavraStyle style;
    SetFourSides(style, psid_margin_top, values, count, true);
    std::string got;
    for (int32_t side = 0; side < 4; ++side) {
      // Adding the side number works only while the four margin ids are consecutive in the order
      // top, right, bottom, left.
      const TTavraPropertyValue& v = style.GetProperty(psid_margin_top + side);
      // The style is new for each count, so orders 1 to 4 show that the sides were set one after
      // another, top first.
      EXPECT_EQ(v.Order, side + 1);
      EXPECT_TRUE(v.Important);
      got += std::to_string(static_cast<int>(v.Length.Value));
    }
    EXPECT_EQ(got, expected[count]) << count;
  }
  TTavraStyle style;
  const int32_t styles[4] = {4, 5, 6, 7};
  // Integers are stored as keywords instead of lengths. With a count of 2, left takes the value of
  // right, 5, and the 6 and 7 are not used.
  SetFourSides(style, psid_border_top_style, styles, 2, false);
  EXPECT_EQ(style.GetProperty(psid_border_left_style).Keyword, 5);
  EXPECT_EQ(style.GetProperty(psid_border_left_style).Kind, vkKeyword);
}

}  // namespace
}  // namespace tavra
