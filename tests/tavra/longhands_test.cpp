/*
 * Checks what each CSS longhand stores after declaration text has gone through
 * TTavraStyle::AddDeclarations. Most tests are tables: a fresh style parses one row, the stored
 * value is turned into short text, and that text is compared with the expected one. Keyword rows
 * go one step further and turn the stored index back into its word. The fixture registers the
 * property readers before each test. A refused declaration stores nothing, so it reads as "unset"
 * or leaves an earlier value in place.
 */
#include "tavra/css/longhands.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "tavra/css/cssparser.h"
#include "tavra/css/keywords.h"
#include "tavra/css/properties.h"
#include "tavra/base/stringid.h"

namespace tavra {
namespace {

// HasKeyword is tested first, so a keyword's unit and value are not printed. Units without a
// branch of their own appear by number, as in "unit 5 -2" for -2em. %g keeps six significant
// digits, so ten million reads 1e+07.
std::string DescribeLength(const TTavraCssLength& l) {
  char buffer[100];
  if (l.HasKeyword) std::snprintf(buffer, sizeof buffer, "kw %d", l.Keyword);
  else if (l.Units == cssUnitsCalc) return "calc";
  else if (l.Units == cssUnitsPx) std::snprintf(buffer, sizeof buffer, "%gpx", l.Value);
  else if (l.Units == cssUnitsPercentage) std::snprintf(buffer, sizeof buffer, "%g%%", l.Value);
  else if (l.Units == cssUnitsNone) std::snprintf(buffer, sizeof buffer, "%g", l.Value);
  else if (l.Units == cssUnitsFr) std::snprintf(buffer, sizeof buffer, "%gfr", l.Value);
  else std::snprintf(buffer, sizeof buffer, "unit %d %g", l.Units, l.Value);
  return buffer;
}

// A stored value as short text; "unset" when nothing is stored.
std::string Describe(const TTavraPropertyValue& v) {
  char buffer[100];
  switch (v.Kind) {
    case vkEmpty: return "unset";
    case vkInherit: return "inherit";
    case vkKeyword: return "key " + std::to_string(v.Keyword);
    case vkLength: return DescribeLength(v.Length);
    // Four significant digits are enough for the ratios: 16 / 9 reads 1.778.
    case vkNumber: std::snprintf(buffer, sizeof buffer, "num %.4g", v.Number); return buffer;
    case vkColor: return (v.Color.IsCurrentColor ? "current " : "color ") + WebColorToHex(v.Color);
    case vkString: return "'" + v.Text + "'";
    case vkStringList: {
      // Brackets around each entry show where the list was split, which a plain join would hide.
      std::string s = "list";
      for (const auto& e : v.StringList) s += " [" + e + "]";
      return s;
    }
    case vkLengthList: {
      std::string s = "lengths";
      for (const auto& l : v.LengthList) s += " " + DescribeLength(l);
      return s;
    }
    default: return "kind " + std::to_string(v.Kind);
  }
}

// Uses a new style for each call, so rows cannot affect one another. The base "/base/" is read
// back by the list-style-image rows.
std::string Declared(const std::string& declarations, int32_t id) {
  TTavraStyle style;
  style.AddDeclarations(declarations, "/base/");
  return Describe(style.GetProperty(id));
}

class Longhands : public ::testing::Test {
 protected:
  void SetUp() override { RegisterCssPropertyReaders(); }
};

// One row: the declarations to parse, the property to look up afterwards, which may differ from
// the one written, and the expected text.
struct Case {
  const char* declarations;
  int32_t id;
  const char* expect;
};

// EXPECT rather than ASSERT lets the remaining rows run after a failure, and the message names the
// row.
void RunTable(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c)
    EXPECT_EQ(Declared(c->declarations, c->id), c->expect) << c->declarations << " -> " << IdToString(c->id);
}

// A stored keyword as the word of the property's keyword list it stands for ("key flex"),
// so that the tables say what was read rather than where it sits in the list.
std::string DeclaredKeyword(const std::string& declarations, int32_t id) {
  const std::string stored = Declared(declarations, id);
  // Looks for the prefix at position 0 only. "unset", "inherit" and length keywords such as "kw 2"
  // are returned as they are.
  if (stored.rfind("key ", 0) != 0) return stored;
  const int index = std::stoi(stored.substr(4));
  // Outline styles are read from the border-style list.
  const std::string_view list = id == psid_outline_style ? kBorderStyleKeywords : KeywordListOf(id);
  size_t start = 0;
  // Skips one word for each step of the index: in "a;b;c" index 2 moves start from 0 to 2 to 4,
  // which is c. If the words run out, start becomes npos.
  for (int i = 0; i < index && start != std::string_view::npos; ++i) {
    start = list.find(';', start);
    if (start != std::string_view::npos) ++start;
  }
  // Falls back to the raw number when the index has no word. This must come before substr, which
  // throws when it starts at npos.
  if (list.empty() || index < 0 || start == std::string_view::npos) return stored;
  // For the last word find returns npos; the count is then larger than what is left, and substr
  // cuts it to the end of the list.
  return "key " + std::string(list.substr(start, list.find(';', start) - start));
}

TEST_F(Longhands, KeywordProperties) {
  // Keywords match without regard to case, and an alias is stored under the main property, as
  // word-wrap is under overflow-wrap. Near synonyms share a value: oblique reads as italic. The
  // word initial stores the initial value for display and visibility but nothing for position.
  const Case cases[] = {
      {"display: block", psid_display, "key block"},
      {"display: FLEX", psid_display, "key flex"},
      {"display: initial", psid_display, "key inline"},
      {"display: foo", psid_display, "unset"},
      {"display: block flex", psid_display, "unset"},
      {"display: 'block'", psid_display, "unset"},  // only an identifier is a keyword
      {"visibility: initial", psid_visibility, "key visible"},
      {"position: initial", psid_position, "unset"},
      {"position: sticky", psid_position, "key sticky"},
      {"font-style: oblique", psid_font_style, "key italic"},
      {"font-variant: all-small-caps", psid_font_variant, "key small-caps"},
      {"font-variant-caps: titling-caps", psid_font_variant, "key small-caps"},
      {"font-variant: normal", psid_font_variant, "key normal"},
      {"word-wrap: break-word", psid_overflow_wrap, "key break-word"},
      {"text-align: -webkit-center", psid_text_align, "key -webkit-center"},
      {"border-left-style: groove", psid_border_left_style, "key groove"},
      {"list-style-type: lower-roman", psid_list_style_type, "key lower-roman"},
      {"justify-content: space-evenly", psid_justify_content, "key space-evenly"},
      {"text-decoration-style: wavy", psid_text_decoration_style, "key wavy"},
      {"display: block; display: nonsense", psid_display, "key block"},
      {"outline-style: dashed", psid_outline_style, "key dashed"},
      {"outline-style: auto", psid_outline_style, "unset"},
      {"-moz-user-select: none", psid_user_select, "key none"},
      // Not a keyword longhand of its own: a background layer property, a font weight.
      {"font-weight: bolder", psid_font_weight, "kw 2"},
  };
  // Has its own loop because RunTable would compare the bare index instead of the word.
  for (const Case& c : cases)
    EXPECT_EQ(DeclaredKeyword(c.declarations, c.id), c.expect) << c.declarations << " -> " << IdToString(c.id);
}

TEST_F(Longhands, Overflow) {
  // The horizontal value is kept under psid_overflow_x and the vertical one under psid_overflow,
  // so a row needs an expectation for each.
  struct OverflowCase {
    const char* text;
    const char* x;
    const char* y;
  };
  // One word sets both axes, two set horizontal and then vertical. A bad second word or a third
  // word refuses the whole declaration, so neither axis is stored half done. The overflow-y name
  // writes to psid_overflow alone.
  const OverflowCase cases[] = {
      {"overflow: hidden", "key 1", "key 1"},
      {"overflow: hidden scroll", "key 1", "key 2"},
      {"overflow: hidden nonsense", "unset", "unset"},
      {"overflow: hidden scroll auto", "unset", "unset"},
      {"overflow-y: hidden", "unset", "key 1"},
      {"overflow-y: hidden scroll", "unset", "unset"},
      {"overflow-x: scroll", "key 2", "unset"},
      {"overflow: initial", "unset", "unset"},
  };
  for (const auto& c : cases) {
    TTavraStyle style;
    style.AddDeclarations(c.text, "");
    EXPECT_EQ(Describe(style.GetProperty(psid_overflow_x)), c.x) << c.text;
    EXPECT_EQ(Describe(style.GetProperty(psid_overflow)), c.y) << c.text;
  }
  TTavraStyle style;
  style.AddDeclarations("overflow: auto", "");
  // The shorthand stores the horizontal value first, and Order shows that sequence.
  EXPECT_LT(style.GetProperty(psid_overflow_x).Order, style.GetProperty(psid_overflow).Order);
}

TEST_F(Longhands, Lengths) {
  // A keyword number counts within its own property: kw 0 is auto for width, none for max-height
  // and normal for line-height. A bare 0 is stored as 0px, even for z-index, while width refuses a
  // bare 10. Negative values pass for margins and text-indent but not for padding or line-height.
  // Very large lengths are cut: 1e8px is stored as 1e7px.
  const Case cases[] = {
      {"z-index: 5", psid_z_index, "5"},
      {"z-index: 0", psid_z_index, "0px"},
      {"z-index: 1.5", psid_z_index, "unset"},
      {"z-index: auto", psid_z_index, "kw 0"},
      {"z-index: 5px", psid_z_index, "unset"},
      {"text-indent: -2em", psid_text_indent, "unit 5 -2"},
      {"text-indent: auto", psid_text_indent, "unset"},
      {"padding-left: -1px", psid_padding_left, "unset"},
      {"padding-left: 10%", psid_padding_left, "10%"},
      {"margin-top: -1px", psid_margin_top, "-1px"},
      {"margin-top: AUTO", psid_margin_top, "kw 0"},
      {"left: auto", psid_left, "kw 0"},
      {"width: AUTO", psid_width, "kw 0"},
      {"width: max-content", psid_width, "kw 3"},
      {"width: none", psid_width, "unset"},
      {"width: 10", psid_width, "unset"},
      {"width: 0", psid_width, "0px"},
      {"width: 1e8px", psid_width, "1e+07px"},
      {"max-height: none", psid_max_height, "kw 0"},
      {"line-height: 1.5", psid_line_height, "1.5"},
      {"line-height: -1", psid_line_height, "unset"},
      {"line-height: normal", psid_line_height, "kw 0"},
      {"font-size: larger", psid_font_size, "kw 8"},
      {"font-size: 12pt", psid_font_size, "unit 7 12"},
      {"text-decoration-thickness: from-font", psid_text_decoration_thickness, "kw 1"},
      {"flex-basis: content", psid_flex_basis, "kw 1"},
      {"grid-row-gap: 4px", psid_row_gap, "4px"},
      {"column-gap: normal", psid_column_gap, "kw 0"},
      {"width: 10px 20px", psid_width, "unset"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST_F(Longhands, ColoursBordersFontsLists) {
  // On color itself currentcolor can only mean the parent's colour, so it is stored as inherit;
  // elsewhere it sets a flag. In #0f08 each digit is doubled, giving 00 FF 00 88. Family names
  // lose their quotes and are joined with commas, and inherit among them refuses the list. An
  // image address is stored as written, with the base path in a property beside it.
  const Case cases[] = {
      {"color: currentcolor", psid_color, "inherit"},
      {"color: CurrentColor", psid_color, "inherit"},
      {"color: red", psid_color, "color FF0000FF"},
      {"color: auto", psid_color, "unset"},
      {"background-color: currentcolor", psid_background_color, "current 000000FF"},
      {"border-top-color: #0f08", psid_border_top_color, "color 00FF0088"},
      {"text-decoration-color: auto", psid_text_decoration_color, "current 000000FF"},
      {"text-emphasis-color: blue", psid_text_emphasis_color, "color 0000FFFF"},
      {"outline-color: auto", psid_outline_color, "unset"},
      {"border-left-width: thick", psid_border_left_width, "5px"},
      {"outline-width: -1px", psid_outline_width, "unset"},
      {"outline-width: 2px", psid_outline_width, "2px"},
      {"font-family: \"Times New\", serif", psid_font_family, "'Times New,serif'"},
      {"font-family: inherit, serif", psid_font_family, "unset"},
      {"font-weight: 700", psid_font_weight, "700"},
      {"font-weight: 0", psid_font_weight, "unset"},
      {"list-style-image: url(dot.png)", psid_list_style_image, "'dot.png'"},
      {"list-style-image: url(dot.png)", psid_list_style_image_baseurl, "'/base/'"},
      {"list-style-image: none", psid_list_style_image, "''"},
      {"list-style-image: dot.png", psid_list_style_image, "unset"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST_F(Longhands, Numbers) {
  // Opacity is clamped, so 150% gives 1 and -2 gives 0, whereas a negative flex-shrink is refused.
  // Order keeps its integer in the keyword field, hence "key 3". An aspect ratio becomes one
  // number held between 1e-7 and 1e7, and a zero on its own or before the slash is refused.
  const Case cases[] = {
      {"opacity: 150%", psid_opacity, "num 1"},
      {"opacity: -2", psid_opacity, "num 0"},
      {"opacity: 0.25", psid_opacity, "num 0.25"},
      {"opacity: 50%", psid_opacity, "num 0.5"},
      {"opacity: 1px", psid_opacity, "unset"},
      {"flex-grow: 2.5", psid_flex_grow, "num 2.5"},
      {"flex-shrink: -1", psid_flex_shrink, "unset"},
      {"order: 3", psid_order, "key 3"},
      {"order: -7", psid_order, "key -7"},
      {"order: 1.5", psid_order, "unset"},
      // Numbers as large as the tokenizer allows reach here: clamped before rounding.
      {"order: 1000000000000000000000000000000", psid_order, "key 2147483647"},
      {"order: -1000000000000000000000000000000", psid_order, "key -2147483648"},
      {"order: 2147483648", psid_order, "key 2147483647"},
      {"aspect-ratio: 16 / 9", psid_aspect_ratio, "num 1.778"},
      {"aspect-ratio: auto 4/3", psid_aspect_ratio, "num 1.333"},
      {"aspect-ratio: 4/3 auto", psid_aspect_ratio, "num 1.333"},
      {"aspect-ratio: 2", psid_aspect_ratio, "num 2"},
      {"aspect-ratio: 1e30", psid_aspect_ratio, "num 1e+07"},
      {"aspect-ratio: 1 / 1e30", psid_aspect_ratio, "num 1e-07"},
      {"aspect-ratio: 0", psid_aspect_ratio, "unset"},
      {"aspect-ratio: auto", psid_aspect_ratio, "unset"},
      {"aspect-ratio: 0 / 1", psid_aspect_ratio, "unset"},
      {"aspect-ratio: 4 / 3 / 2", psid_aspect_ratio, "unset"},
  };
  RunTable(std::begin(cases), std::end(cases));
  // Called directly because order refuses fractions, so no declaration above can show the
  // rounding.
  EXPECT_EQ(RoundToInt32(2.5), 2);  // to nearest, ties to even
  EXPECT_EQ(RoundToInt32(-3.6), -4);
  // Clamping has to come before the conversion: casting a double outside the integer range is
  // undefined behaviour.
  EXPECT_EQ(RoundToInt32(1e300), INT32_MAX);
}

TEST_F(Longhands, AlignmentAndBitSets) {
  // Several words are packed into one integer. Underline with line-through gives 5, which is 1 +
  // 4, and blink adds nothing to the 2 of overline. Over left sets the top bit as well as 2, so it
  // prints as a negative number. Safe and unsafe must stand before the position, while first and
  // last may stand on either side of baseline. Only align-self takes auto; align-items refuses it.
  const Case cases[] = {
      {"align-items: auto", psid_align_items, "unset"},
      {"align-self: auto", psid_align_self, "key 0"},
      {"align-items: last baseline", psid_align_items, "key 515"},
      {"align-items: baseline first", psid_align_items, "key 259"},
      {"justify-self: safe center", psid_justify_self, "key 2052"},
      {"justify-items: unsafe flex-end", psid_justify_items, "key 1034"},
      {"justify-items: safe stretch", psid_justify_items, "unset"},
      {"justify-items: center safe", psid_justify_items, "unset"},
      {"align-self: first center", psid_align_self, "unset"},
      {"align-self: 'center'", psid_align_self, "unset"},
      {"align-self: safe center end", psid_align_self, "unset"},
      {"text-decoration-line: underline line-through", psid_text_decoration_line, "key 5"},
      {"text-decoration-line: none", psid_text_decoration_line, "key 0"},
      {"text-decoration-line: overline blink", psid_text_decoration_line, "key 2"},
      {"text-emphasis-position: under right", psid_text_emphasis_position, "key 5"},
      {"text-emphasis-position: over left", psid_text_emphasis_position, "key -2147483646"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST_F(Longhands, Grid) {
  // A grid line is packed into a length. A plain positive number is a line, a plain negative one
  // is a span, and a negative line is marked with the fr unit, so "span 2" reads -2 while line -1
  // reads -1fr. A minmax() track takes three entries: a marker keyword, the minimum and the
  // maximum. The second template row therefore gives five entries for three tracks.
  const Case cases[] = {
      {"grid-column-start: -1", psid_grid_column_start, "-1fr"},
      {"grid-row-end: span 2", psid_grid_row_end, "-2"},
      {"grid-column-start: 0", psid_grid_column_start, "unset"},
      {"grid-column-start: 3", psid_grid_column_start, "3"},
      {"grid-column-end: auto", psid_grid_column_end, "kw 0"},
      {"grid-row-start: span 0", psid_grid_row_start, "unset"},
      {"grid-row-start: 1.5", psid_grid_row_start, "unset"},
      {"grid-row-start: name", psid_grid_row_start, "unset"},
      {"grid-row-start: 1000000000000000000000000000000", psid_grid_row_start, "1e+09"},
      {"grid-template-columns: none", psid_grid_template_columns, "kw 0"},
      {"grid-template-columns: repeat(3, 1fr 2fr)", psid_grid_template_columns,
       "lengths 1fr 2fr 1fr 2fr 1fr 2fr"},
      {"grid-template-rows: 100px minmax(10px, auto) 20%", psid_grid_template_rows,
       "lengths 100px kw 32766 10px kw 0 20%"},
      {"grid-template-columns: repeat(0, 1fr)", psid_grid_template_columns, "unset"},
      {"grid-template-columns: repeat(auto-fill, 100px)", psid_grid_template_columns, "unset"},
      {"grid-template-columns: repeat(2 x, 1px)", psid_grid_template_columns, "lengths 1px 1px"},
      {"grid-template-columns: repeat(2, 1px, 3px)", psid_grid_template_columns, "unset"},
      {"grid-template-columns: 1px red", psid_grid_template_columns, "unset"},
      {"grid-template-columns: none 1px", psid_grid_template_columns, "unset"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

// The list stops at 1,000 tracks however many repeat()s multiply, a minmax() track is never
// cut in half, and a bad token after the cap still refuses the value.
TEST_F(Longhands, GridTrackListsStopAtAThousandTracks) {
  // Expected sizes count list entries rather than tracks, and a minmax() track has three entries.
  struct CapCase {
    std::string text;
    size_t lengths;  // 0: refused
  };
  std::string many = "grid-template-columns:";
  // Asks for 50 x 1000 x 2 = 100,000 tracks, so the cap has to hold across separate repeat() calls
  // and not just inside one.
  for (int i = 0; i < 50; ++i) many += " repeat(1000, 1px 2px)";
  // With 999 plain tracks and one minmax() the list has 999 + 3 = 1002 entries; a thousand
  // minmax() tracks give 3000. The last two rows are full before the bad word is reached and must
  // still be refused.
  const CapCase cases[] = {
      {"grid-template-columns: repeat(5000, 1px)", 1000},
      {"grid-template-columns: repeat(1000, 1px) repeat(1000, 1px) 7px", 1000},
      {many, 1000},
      {"grid-template-columns: repeat(999, 1px) minmax(1px, 2px) 5px", 1002},
      {"grid-template-columns: repeat(1000, minmax(1px, 2px))", 3000},
      {"grid-template-columns: repeat(1000, 1px) red", 0},
      {"grid-template-columns: repeat(1000, 1px) repeat(5, red)", 0},
  };
  for (const CapCase& c : cases) {
    TTavraStyle style;
    style.AddDeclarations(c.text, "");
    const TTavraPropertyValue& v = style.GetProperty(psid_grid_template_columns);
    if (c.lengths == 0) {
      // Only the first 80 characters go into the message, since the generated row is over a
      // thousand long.
      EXPECT_EQ(v.Kind, vkEmpty) << c.text.substr(0, 80);
      continue;
    }
    ASSERT_EQ(v.Kind, vkLengthList) << c.text.substr(0, 80);
    EXPECT_EQ(v.LengthList.size(), c.lengths) << c.text.substr(0, 80);
  }
  TTavraStyle style;
  style.AddDeclarations("grid-template-columns: repeat(999, 1px) minmax(1px, 2px) 5px", "");
  // A reference into style, which therefore has to outlive it.
  const TTavraCssLengthList& list = style.GetProperty(psid_grid_template_columns).LengthList;
  ASSERT_EQ(list.size(), 1002u);
  // Entries 0 to 998 are the plain tracks, 999 is the marker, 1000 the minimum and 1001 the
  // maximum.
  EXPECT_EQ(list[999].Keyword, kMinMaxKeyword);  // the 1,000th track is whole; 5px is dropped
  EXPECT_EQ(list[1001].Value, 2);
}

TEST_F(Longhands, TextsAndCounters) {
  // These properties keep their value as text. Spacing inside functions is rewritten from the
  // tokens, so translate(1px,2px) comes back with spaces around the comma, while quotes and letter
  // case survive. Counters are split into a list where a number is an entry of its own and a
  // function with its arguments stays one entry.
  const Case cases[] = {
      {"content: \"a\" attr(title)", psid_content, "'\"a\" attr(title)'"},
      {"cursor: url(x.cur) , pointer", psid_cursor, "'url(x.cur) , pointer'"},
      {"transform: rotate( 45deg ) translate(1px,2px)", psid_transform, "'rotate(45deg) translate(1px , 2px)'"},
      {"transform-origin: left TOP", psid_transform_origin, "'left TOP'"},
      {"fill: #abc", psid_fill, "'#abc'"},
      {"fill-rule: evenodd", psid_fill_rule, "'evenodd'"},
      {"stroke-width: 2", psid_stroke_width, "'2'"},
      {"text-emphasis-style: filled 'x'", psid_text_emphasis_style, "'filled \'x\''"},  // as written
      {"counter-reset: section 2 item", psid_counter_reset, "list [section] [2] [item]"},
      {"counter-increment: a f(1 2)", psid_counter_increment, "list [a] [f(1 2)]"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST_F(Longhands, InternalAndUnknownNamesStoreNothing) {
  // Apart from the last one, these look like properties but cannot be set from a style sheet. The
  // check is on the whole property map, so a value stored under some other id would fail too.
  for (const char* text : {"background-position-x: 10px", "background-image-baseurl: x",
                           "border-top-left-radius-x: 3px", "-tavra-border-spacing-x: 2px",
                           "list-style-image-baseurl: x", "background-gradient: x", "nonsense-prop: 1"}) {
    TTavraStyle style;
    style.AddDeclarations(text, "");
    EXPECT_TRUE(style.Properties().empty()) << text;
  }
}

TEST_F(Longhands, ImportanceAndRefusalKeepEarlierValues) {
  TTavraStyle style;
  // The later width lacks !important and so cannot replace 10px. The second z-index is not a whole
  // number, so it is refused and 3 remains.
  style.AddDeclarations("width: 10px !important; width: 20px; z-index: 3; z-index: 2.5", "");
  EXPECT_EQ(Describe(style.GetProperty(psid_width)), "10px");
  EXPECT_TRUE(style.GetProperty(psid_width).Important);
  EXPECT_EQ(Describe(style.GetProperty(psid_z_index)), "3");
}

}  // namespace
}  // namespace tavra
