/*
 * Checks how CSS shorthand declarations spread over their longhand properties, and when a bad
 * value makes the whole declaration store nothing. Many tests pass a table to RunTable, which
 * parses each row into a new TTavraStyle; Stored and Describe then turn the wanted properties into
 * short text that is compared with the row's expectation. Other tests use a style directly to
 * check store order, !important, calc() that must wait for a font size, and inherit, and one takes
 * its expected numbers from tinycss2. The fixture registers the property readers before each test,
 * ahead of any parsing.
 */
#include "tavra/css/shorthands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tavra/css/cssparser.h"
#include "tavra/css/keywords.h"
#include "tavra/css/properties.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tests/tavra/support/python.h"

namespace tavra {
namespace {

// The keyword test comes first, so a length holding auto prints as "kw0" whatever its value and
// unit say. Units without a branch of their own print with their number, as in "unit16:-1", so an
// unexpected unit shows up as a mismatch instead of passing for a plain number.
std::string DescribeLength(const TTavraCssLength& l) {
  char buffer[100];
  if (l.HasKeyword) std::snprintf(buffer, sizeof buffer, "kw%d", l.Keyword);
  else if (l.Units == cssUnitsCalc) return "calc";
  else if (l.Units == cssUnitsPx) std::snprintf(buffer, sizeof buffer, "%gpx", l.Value);
  else if (l.Units == cssUnitsPercentage) std::snprintf(buffer, sizeof buffer, "%g%%", l.Value);
  else if (l.Units == cssUnitsNone) std::snprintf(buffer, sizeof buffer, "%g", l.Value);
  else if (l.Units == cssUnitsEm) std::snprintf(buffer, sizeof buffer, "%gem", l.Value);
  else std::snprintf(buffer, sizeof buffer, "unit%d:%g", l.Units, l.Value);
  // The return type is std::string, so the text is copied out before the local array goes away.
  return buffer;
}

// A stored value as short text; "-" when nothing is stored.
std::string Describe(const TTavraPropertyValue& v) {
  char buffer[100];
  std::string s;
  switch (v.Kind) {
    case vkEmpty: return "-";
    case vkInherit: return "inherit";
    case vkKeyword: return "k" + std::to_string(v.Keyword);
    case vkLength: return DescribeLength(v.Length);
    case vkNumber: std::snprintf(buffer, sizeof buffer, "n%g", v.Number); return buffer;
    // A current colour has no fixed value to print, so it gets a word of its own. Other colours
    // print as hex, for example "#FF0000FF" for red.
    case vkColor: return v.Color.IsCurrentColor ? "current" : "#" + WebColorToHex(v.Color);
    case vkString: return "'" + v.Text + "'";
    case vkIntList:
      // An empty s marks the first item, which takes no comma: 3 and 1 give "[3,1]". The brackets
      // keep a stored one-item list "[3]" apart from the single keyword "k3", and an empty list
      // "[]" apart from the "-" of nothing stored.
      for (int32_t i : v.IntList) s += (s.empty() ? "" : ",") + std::to_string(i);
      return "[" + s + "]";
    case vkLengthList:
      for (const auto& l : v.LengthList) s += (s.empty() ? "" : ",") + DescribeLength(l);
      return "[" + s + "]";
    case vkSizeList:
      // Each pair is written with a space inside and a comma between pairs, so two layers read as
      // "[kw1 kw1,10px kw0]".
      for (const auto& z : v.SizeList) s += (s.empty() ? "" : ",") + DescribeLength(z.X) + " " + DescribeLength(z.Y);
      return "[" + s + "]";
    case vkTokens:
      // The text is rebuilt from the tokens and not copied from the source, which is why
      // "linear-gradient(red, blue)" is expected back as "linear-gradient(red , blue)".
      for (const auto& t : v.Tokens) s += (s.empty() ? "" : ",") + CssTokenToText(*t, true);
      return "[" + s + "]";
    // Kinds without a text form still print their number, so a value of the wrong kind fails the
    // comparison readably.
    default: return "kind" + std::to_string(v.Kind);
  }
}

// One table row. The number and order of ids must match the parts of expect, because the
// comparison is made on the joined text.
struct Case {
  // Not owned: the text must live until RunTable returns. Literals do so by themselves, but built
  // strings need a named variable.
  const char* declarations;
  std::vector<int32_t> ids;
  const char* expect;  // the ids' values joined by " | "
};

// Describe gives at least one character for any value, so an empty s can only mean the first id.
// Unset properties still take their place as "-", which keeps the columns lined up.
std::string Stored(const TTavraStyle& style, const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t id : ids) s += (s.empty() ? "" : " | ") + Describe(style.GetProperty(id));
  return s;
}

// Each row gets its own style, so nothing stored by one row can hide a failure in the next. The
// base "/base/" is what the image base URL longhands are expected to hold. EXPECT_EQ lets the
// remaining rows run after a mismatch, and the printed declaration tells which row failed.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    TTavraStyle style;
    style.AddDeclarations(c.declarations, "/base/");
    EXPECT_EQ(Stored(style, c.ids), c.expect) << c.declarations;
  }
}

class Shorthands : public ::testing::Test {
 protected:
  // Runs before each test, so in one process the registration is repeated many times and has to
  // stay repeatable.
  void SetUp() override { RegisterCssPropertyReaders(); }
};

// Top, right, bottom, left is the order of the columns in the expected texts. The inherit test
// also compares the border lists with the shorthand table element by element, so reordering a list
// breaks more than the printed text.
const std::vector<int32_t> kMargins = {psid_margin_top, psid_margin_right, psid_margin_bottom, psid_margin_left};
const std::vector<int32_t> kPaddings = {psid_padding_top, psid_padding_right, psid_padding_bottom, psid_padding_left};
const std::vector<int32_t> kWidths = {psid_border_top_width, psid_border_right_width, psid_border_bottom_width,
                                      psid_border_left_width};
const std::vector<int32_t> kStyles = {psid_border_top_style, psid_border_right_style, psid_border_bottom_style,
                                      psid_border_left_style};
const std::vector<int32_t> kColors = {psid_border_top_color, psid_border_right_color, psid_border_bottom_color,
                                      psid_border_left_color};
// Corners run clockwise from the top left, so the four-value rule for sides applies to them
// unchanged: a missing third value copies the first, a missing fourth copies the second.
const std::vector<int32_t> kRadiiX = {psid_border_top_left_radius_x, psid_border_top_right_radius_x,
                                      psid_border_bottom_right_radius_x, psid_border_bottom_left_radius_x};
const std::vector<int32_t> kRadiiY = {psid_border_top_left_radius_y, psid_border_top_right_radius_y,
                                      psid_border_bottom_right_radius_y, psid_border_bottom_left_radius_y};

// The first list is taken by value, so the shared constants are not changed when it grows.
std::vector<int32_t> Join(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Shorthands, BoxSides) {
  // Missing sides are copied from the opposite side: with 1px 2px 3px, left takes the 2px of
  // right. One bad value or a fifth value drops all four sides. A bare 0 becomes 0px, but a bare 3
  // is refused. Margins take auto and negative values, while paddings refuse both.
  RunTable({
      {"margin: 1px", kMargins, "1px | 1px | 1px | 1px"},
      {"margin: 1px 2px", kMargins, "1px | 2px | 1px | 2px"},
      {"margin: 1px 2px 3px", kMargins, "1px | 2px | 3px | 2px"},
      {"margin: 1px 2px 3px 4px", kMargins, "1px | 2px | 3px | 4px"},
      {"margin: 1px 2px 3px 4px 5px", kMargins, "- | - | - | -"},
      {"margin: auto -5%", kMargins, "kw0 | -5% | kw0 | -5%"},
      {"margin: 1px nonsense", kMargins, "- | - | - | -"},
      {"margin: 3", kMargins, "- | - | - | -"},
      {"padding: 0 2em", kPaddings, "0px | 2em | 0px | 2em"},
      {"padding: 1px -2px", kPaddings, "- | - | - | -"},
      {"padding: auto", kPaddings, "- | - | - | -"},
      {"border-width: thin 2px medium", kWidths, "1px | 2px | 3px | 2px"},
      {"border-width: 1px 10%", kWidths, "- | - | - | -"},
      {"border-style: solid DOTTED", kStyles, "k4 | k2 | k4 | k2"},
      {"border-style: solid wavy", kStyles, "- | - | - | -"},
      {"border-color: red green blue lime", kColors, "#FF0000FF | #008000FF | #0000FFFF | #00FF00FF"},
      {"border-color: currentcolor", kColors, "current | current | current | current"},
      {"border-radius-x: 1px 2px", kRadiiX, "1px | 2px | 1px | 2px"},
      {"border-radius-y: 5%", kRadiiY, "5% | 5% | 5% | 5%"},
  });
  TTavraStyle style;
  // The second margin lacks !important, so it must not replace the first one, although it comes
  // later.
  style.AddDeclarations("margin: 1px 2px !important; margin: 9px", "");
  EXPECT_EQ(Stored(style, kMargins), "1px | 2px | 1px | 2px");
  EXPECT_TRUE(style.GetProperty(psid_margin_left).Important);
  // The four longhands are numbered one after the other as they are stored, top first, so left
  // gets 4.
  EXPECT_EQ(style.GetProperty(psid_margin_left).Order, 4);
  EXPECT_EQ(style.GetProperty(psid_margin).Kind, vkEmpty);  // never stored under its own id
}

// Width, style and colour may come in any order. A part left out is still stored with its default,
// so "border: none" gives 3px, k0 and the current colour. Two values for the same part, as in "2px
// 3px" or "solid solid", make the whole declaration fail.
TEST_F(Shorthands, BorderLines) {
  // Twelve columns: the four widths, then the four styles, then the four colours, each from top to
  // left.
  const std::vector<int32_t> all = Join(Join(kWidths, kStyles), kColors);
  RunTable({
      {"border: red 2px dashed", all,
       "2px | 2px | 2px | 2px | k3 | k3 | k3 | k3 | #FF0000FF | #FF0000FF | #FF0000FF | #FF0000FF"},
      {"border: dashed red 2px", all,
       "2px | 2px | 2px | 2px | k3 | k3 | k3 | k3 | #FF0000FF | #FF0000FF | #FF0000FF | #FF0000FF"},
      {"border: none", all,
       "3px | 3px | 3px | 3px | k0 | k0 | k0 | k0 | current | current | current | current"},
      {"border: 2px 3px", all, "- | - | - | - | - | - | - | - | - | - | - | -"},
      {"border: solid solid", all, "- | - | - | - | - | - | - | - | - | - | - | -"},
      {"border: thick double", all,
       "5px | 5px | 5px | 5px | k5 | k5 | k5 | k5 | current | current | current | current"},
      {"border-top: 1px solid blue",
       {psid_border_top_width, psid_border_top_style, psid_border_top_color, psid_border_left_width},
       "1px | k4 | #0000FFFF | -"},
      {"border-left: inset", {psid_border_left_width, psid_border_left_style, psid_border_left_color},
       "3px | k8 | current"},
      {"border-bottom: -1px solid", {psid_border_bottom_width, psid_border_bottom_style}, "- | -"},
      {"outline: 2px dotted #0f0", {psid_outline_width, psid_outline_style, psid_outline_color},
       "2px | k2 | #00FF00FF"},
  });
  // border stores each group in the order left, right, top, bottom.
  TTavraStyle style;
  style.AddDeclarations("border: 1px solid red", "");
  // Widths take orders 1 to 4, styles 5 to 8 and colours 9 to 12. With left first and bottom last
  // in each group, the left width is 1, the bottom width 4, the left style 5 and the bottom colour
  // 12.
  EXPECT_EQ(style.GetProperty(psid_border_left_width).Order, 1);
  EXPECT_EQ(style.GetProperty(psid_border_bottom_width).Order, 4);
  EXPECT_EQ(style.GetProperty(psid_border_left_style).Order, 5);
  EXPECT_EQ(style.GetProperty(psid_border_bottom_color).Order, 12);
}

TEST_F(Shorthands, RadiiAndSpacing) {
  // The horizontal radii fill the first four columns and the vertical ones the last four.
  const std::vector<int32_t> radii = Join(kRadiiX, kRadiiY);
  // Each side of the slash is filled up to four corners on its own: "1px 2px 3px / 4px 5%" gives
  // 1, 2, 3, 2 and then 4, 5%, 4, 5%. Without a slash the vertical radii repeat the horizontal
  // ones, and a slash with one side empty is refused. A single border-spacing value serves both
  // axes; percentages and negative values are refused there.
  RunTable({
      {"border-radius: 10px / 20px", radii, "10px | 10px | 10px | 10px | 20px | 20px | 20px | 20px"},
      {"border-radius: 1px 2px", radii, "1px | 2px | 1px | 2px | 1px | 2px | 1px | 2px"},
      {"border-radius: 1px 2px 3px / 4px 5%", radii, "1px | 2px | 3px | 2px | 4px | 5% | 4px | 5%"},
      {"border-radius: 1px /", radii, "- | - | - | - | - | - | - | -"},
      {"border-radius: / 1px", radii, "- | - | - | - | - | - | - | -"},
      {"border-radius: -1px", radii, "- | - | - | - | - | - | - | -"},
      {"border-radius: 1px 2px 3px 4px 5px", radii, "- | - | - | - | - | - | - | -"},
      {"border-top-left-radius: 3px 50%", {psid_border_top_left_radius_x, psid_border_top_left_radius_y},
       "3px | 50%"},
      {"border-bottom-right-radius: 4px",
       {psid_border_bottom_right_radius_x, psid_border_bottom_right_radius_y}, "4px | 4px"},
      {"border-bottom-left-radius: 1px 2px 3px", {psid_border_bottom_left_radius_x}, "-"},
      {"border-spacing: 5%", {psid__tavra_border_spacing_x, psid__tavra_border_spacing_y}, "- | -"},
      {"border-spacing: 2px", {psid__tavra_border_spacing_x, psid__tavra_border_spacing_y}, "2px | 2px"},
      {"border-spacing: 2px 4px", {psid__tavra_border_spacing_x, psid__tavra_border_spacing_y}, "2px | 4px"},
      {"border-spacing: -2px", {psid__tavra_border_spacing_x, psid__tavra_border_spacing_y}, "- | -"},
  });
}

TEST_F(Shorthands, ListStyle) {
  const std::vector<int32_t> ids = {psid_list_style_type, psid_list_style_position, psid_list_style_image,
                                    psid_list_style_image_baseurl};
  // The word none fits both the type and the image, so it goes to whichever is still open. In
  // "square none" it stands for the image, and in "none url(a.png)" for the type. A third none, or
  // a none beside both a type and an image, has no place left and the declaration fails. The base
  // URL is stored even when there is no image.
  RunTable({
      {"list-style: none", ids, "k0 | k1 | '' | '/base/'"},
      {"list-style: none none", ids, "k0 | k1 | '' | '/base/'"},
      {"list-style: square none", ids, "k3 | k1 | '' | '/base/'"},
      {"list-style: none none none", ids, "- | - | - | -"},
      {"list-style: square none url(a.png)", ids, "- | - | - | -"},
      {"list-style: none url(a.png)", ids, "k0 | k1 | 'a.png' | '/base/'"},
      {"list-style: inside decimal", ids, "k6 | k0 | '' | '/base/'"},
      {"list-style: url(b.png) upper-roman outside", ids, "k20 | k1 | 'b.png' | '/base/'"},
      {"list-style: disc disc", ids, "- | - | - | -"},
      {"list-style: circle inside outside", ids, "- | - | - | -"},
  });
}

TEST_F(Shorthands, Font) {
  const std::vector<int32_t> ids = {psid_font_style, psid_font_variant, psid_font_weight,
                                    psid_font_size,  psid_line_height,  psid_font_family};
  // At most three words may stand before the size, and a normal counts as one of them, so a fourth
  // normal is refused. Size and family are both required, except for a system font name such as
  // caption, which stands alone and ends up as the family. Parts left out are reset to their
  // defaults: "10px x" after three normals still stores a weight and a line height.
  RunTable({
      {"font: bold 12px/1.5 serif", ids, "k0 | k0 | kw1 | 12px | 1.5 | 'serif'"},
      {"font: 12px", ids, "- | - | - | - | - | -"},
      {"font: caption", ids, "k0 | k0 | kw0 | kw3 | kw0 | 'caption'"},
      {"font: 'status-bar'", ids, "k0 | k0 | kw0 | kw3 | kw0 | 'status-bar'"},
      {"font: Caption", ids, "- | - | - | - | - | -"},
      {"font: italic small-caps 600 large/normal \"Open Sans\", sans-serif", ids,
       "k1 | k1 | 600 | kw4 | kw0 | 'Open Sans,sans-serif'"},
      {"font: oblique petite-caps 1em Arial", ids, "k1 | k1 | kw0 | 1em | kw0 | 'Arial'"},
      {"font: normal normal normal 10px x", ids, "k0 | k0 | kw0 | 10px | kw0 | 'x'"},
      {"font: normal normal normal normal 10px x", ids, "- | - | - | - | - | -"},  // four prefix tokens
      {"font: normal 10px/-2 x", ids, "k0 | k0 | kw0 | 10px | -2 | 'x'"},
      {"font: 10px/ x", ids, "- | - | - | - | - | -"},
      {"font: -10px x", ids, "- | - | - | - | - | -"},
      {"font: 10px inherit", ids, "- | - | - | - | - | -"},
      {"font: bold bold 10px x", ids, "- | - | - | - | - | -"},
  });
}

TEST_F(Shorthands, TextDecorationAndEmphasis) {
  const std::vector<int32_t> ids = {psid_text_decoration_line, psid_text_decoration_color,
                                    psid_text_decoration_thickness, psid_text_decoration_style};
  // Line words add up in one number: underline alone is 1, underline with overline is 3. When a
  // line is given, the parts left out get defaults such as the current colour; with no line, as in
  // "none" or "blue", they are stored as inherit. For text-emphasis, the fill word and the quoted
  // mark are joined into one string, "filled x".
  RunTable({
      {"text-decoration: underline red", ids, "k1 | #FF0000FF | kw0 | k0"},
      {"text-decoration: none", ids, "k0 | inherit | inherit | inherit"},
      {"text-decoration: underline overline wavy 2px", ids, "k3 | current | 2px | k4"},
      {"text-decoration: blue", ids, "k0 | #0000FFFF | inherit | inherit"},
      {"text-decoration: blink", ids, "k0 | inherit | inherit | inherit"},
      {"text-emphasis: filled 'x' red", {psid_text_emphasis_style, psid_text_emphasis_color},
       "'filled x' | #FF0000FF"},
      {"text-emphasis: auto", {psid_text_emphasis_style, psid_text_emphasis_color}, "- | current"},
  });
}

TEST_F(Shorthands, FlexAndGaps) {
  const std::vector<int32_t> ids = {psid_flex_grow, psid_flex_shrink, psid_flex_basis};
  // A lone number is the grow factor and brings shrink 1 and basis 0%, while a lone length is the
  // basis and brings grow 1 and shrink 1. The basis may stand before or after the numbers, so "5em
  // 1 2" gives grow 1, shrink 2, basis 5em. In "1 1 0" both factors are already taken, so the 0
  // becomes a basis of 0px. A single gap value serves rows and columns.
  RunTable({
      {"flex: 2", ids, "n2 | n1 | 0%"},
      {"flex: none", ids, "n0 | n0 | kw0"},
      {"flex: auto", ids, "n1 | n1 | kw0"},
      {"flex: initial", ids, "n0 | n1 | kw0"},
      {"flex: 10px 2", ids, "n2 | n1 | 10px"},
      {"flex: 2 3", ids, "n2 | n3 | 0%"},
      {"flex: 2 content", ids, "n2 | n1 | kw1"},
      {"flex: 1 1 0", ids, "n1 | n1 | 0px"},
      {"flex: 1 2 30%", ids, "n1 | n2 | 30%"},
      {"flex: 5em 1 2", ids, "n1 | n2 | 5em"},
      {"flex: 30px", ids, "n1 | n1 | 30px"},
      {"flex: -1", ids, "- | - | -"},
      {"flex: 1 2 3 4", ids, "- | - | -"},
      {"flex: 10px 20px", ids, "- | - | -"},
      {"flex-flow: column wrap", {psid_flex_direction, psid_flex_wrap}, "k2 | k1"},
      {"flex-flow: wrap-reverse", {psid_flex_direction, psid_flex_wrap}, "k0 | k2"},
      {"flex-flow: row column", {psid_flex_direction, psid_flex_wrap}, "- | -"},
      {"gap: 5px", {psid_row_gap, psid_column_gap}, "5px | 5px"},
      {"gap: normal 10%", {psid_row_gap, psid_column_gap}, "kw0 | 10%"},
      {"grid-gap: 1px 2px 3px", {psid_row_gap, psid_column_gap}, "1px | 2px"},
      {"gap: -1px", {psid_row_gap, psid_column_gap}, "- | -"},
  });
}

TEST_F(Shorthands, GridLines) {
  const std::vector<int32_t> column = {psid_grid_column_start, psid_grid_column_end};
  const std::vector<int32_t> row = {psid_grid_row_start, psid_grid_row_end};
  // A span is stored as a negative plain number, so "span 3" prints as -3. A line number that is
  // itself negative carries a different unit and prints as "unit16:-1", which keeps the two apart.
  // Without a slash the end is auto (kw0), and a slash needs a value on both sides.
  RunTable({
      {"grid-column: 2 / span 3", column, "2 | -3"},
      {"grid-row: 3", row, "3 | kw0"},
      {"grid-row: -1 / auto", row, "unit16:-1 | kw0"},
      {"grid-column: 2 /", column, "- | -"},
      {"grid-column: / 2", column, "- | -"},
      {"grid-column: name / 4", column, "- | 4"},  // each half is read on its own
      {"grid-row: name", row, "- | kw0"},
  });
}

TEST_F(Shorthands, BackgroundLayerProperties) {
  // Each comma-separated layer adds one list entry, and a bad or empty layer drops the whole
  // property. A position is split into an x list and a y list: "right 10px, center" gives x 100%,
  // 50% and y 10px, 50%. A size with one value gets auto as its second, so 50% prints as "50%
  // kw0".
  RunTable({
      {"background-repeat: no-repeat, repeat-x", {psid_background_repeat}, "[3,1]"},
      {"background-repeat: no-repeat repeat-x", {psid_background_repeat}, "-"},
      {"background-attachment: fixed", {psid_background_attachment}, "[1]"},
      {"background-clip: content-box, border-box", {psid_background_clip}, "[2,0]"},
      {"background-origin: 'content-box'", {psid_background_origin}, "-"},
      {"background-origin: content-box,", {psid_background_origin}, "-"},
      {"background-image: url(a.png), linear-gradient(red, blue), none",
       {psid_background_image, psid_background_image_baseurl},
       "[url(a.png),linear-gradient(red , blue),none] | '/base/'"},
      {"background-image: url(a.png) url(b.png)", {psid_background_image}, "-"},
      {"background-position: right 10px, center", {psid_background_position_x, psid_background_position_y},
       "[100%,50%] | [10px,50%]"},
      {"background-position: top left", {psid_background_position_x, psid_background_position_y}, "[0%] | [0%]"},
      {"background-position: 1px 2px 3px", {psid_background_position_x}, "-"},
      {"background-position-x: 10px", {psid_background_position_x}, "-"},
      {"background-size: cover, 10px auto, 50%", {psid_background_size}, "[kw1 kw1,10px kw0,50% kw0]"},
      {"background-size: cover 10px", {psid_background_size}, "-"},
  });
  TTavraStyle style;
  style.AddDeclarations("background-image: url(a.png)", "");
  EXPECT_FALSE(style.GetProperty(psid_background_image).HasVar);
}

TEST_F(Shorthands, Background) {
  // These ids fix the column order: colour, image, base URL, position x and y, size, repeat,
  // attachment, origin, clip.
  const std::vector<int32_t> ids = {psid_background_color,      psid_background_image,  psid_background_image_baseurl,
                                    psid_background_position_x, psid_background_position_y, psid_background_size,
                                    psid_background_repeat,     psid_background_attachment, psid_background_origin,
                                    psid_background_clip};
  // One dash for each of the ten longhands: a single bad layer leaves all of them unset.
  const char* none = "- | - | - | - | - | - | - | - | - | -";
  // A colour is accepted in the last layer only, so "red, blue" fails while "url(a.png) no-repeat,
  // blue" gives two layers and one colour. Each list gets an entry for every layer, with defaults
  // where the layer is silent. One box word sets both origin and clip; of two, the first is the
  // origin and the second the clip; a third is refused.
  RunTable({
      {"background: url(a.png) no-repeat red, blue", ids, none},
      {"background: url(a.png) no-repeat, blue", ids,
       "#0000FFFF | [url(a.png),none] | '/base/' | [0%,0%] | [0%,0%] | [kw0 kw0,kw0 kw0] | [3,0] | [0,0] | [1,1] | "
       "[0,0]"},
      {"background: left / contain", ids,
       "#000000 | [none] | '/base/' | [0%] | [50%] | [kw2 kw2] | [0] | [0] | [1] | [0]"},
      {"background: padding-box content-box", ids,
       "#000000 | [none] | '/base/' | [0%] | [0%] | [kw0 kw0] | [0] | [0] | [1] | [2]"},
      {"background: content-box", ids,
       "#000000 | [none] | '/base/' | [0%] | [0%] | [kw0 kw0] | [0] | [0] | [2] | [2]"},
      {"background: fixed repeat-y 10px 20px / 5px 6px #123 linear-gradient(red, blue)", ids,
       "#112233FF | [linear-gradient(red , blue)] | '/base/' | [10px] | [20px] | [5px 6px] | [2] | [1] | [1] | [0]"},
      {"background: none", ids, "#000000 | [none] | '/base/' | [0%] | [0%] | [kw0 kw0] | [0] | [0] | [1] | [0]"},
      {"background: red blue", ids, none},
      {"background: url(a.png) url(b.png)", ids, none},
      {"background: center / nonsense", ids, none},
      {"background: border-box padding-box content-box", ids, none},
      {"background: fixed fixed", ids, none},
  });
  TTavraStyle style;
  style.AddDeclarations("background: red; background-color: blue", "");
  EXPECT_EQ(Describe(style.GetProperty(psid_background_color)), "#0000FFFF");
  // The shorthand stores ten longhands and clip is the last of them, so it gets order 10. The
  // later background-color replaces only the colour.
  EXPECT_EQ(style.GetProperty(psid_background_clip).Order, 10);
}

// A shorthand whose calc() needs the font waits under its own id; parsed again, it stores
// its longhands with the waiting value's order.
TEST_F(Shorthands, DeferredCalcExpandsWithItsOrder) {
  TTavraStyle style;
  style.AddDeclarations("margin: 1px; padding: calc(1em + 2px) 3px; margin-left: 4px", "");
  // The em in the first value cannot be worked out while parsing, so the whole padding is kept as
  // tokens and none of its sides is stored yet, not even the plain 3px.
  EXPECT_EQ(style.GetProperty(psid_padding).Kind, vkTokens);
  EXPECT_EQ(style.GetProperty(psid_padding_top).Kind, vkEmpty);
  // Read before resolving, while the waiting value still holds its own order.
  const int32_t order = style.GetProperty(psid_padding).Order;
  TTavraCalcContext context;
  // The two font sizes differ on purpose for the check: 1em must use 10, giving 10 + 2 = 12px,
  // where the root size would give 18px.
  context.FontSize = 10;
  context.RootFontSize = 16;
  style.ResolveAllDeferredCalc(context);
  EXPECT_EQ(Stored(style, kPaddings), "12px | 3px | 12px | 3px");
  // All four sides share the one order of the waiting value, unlike a margin parsed directly,
  // whose sides are numbered in turn. That keeps the padding at its original place among the
  // declarations.
  for (int32_t id : kPaddings) EXPECT_EQ(style.GetProperty(id).Order, order);
  EXPECT_EQ(Describe(style.GetProperty(psid_margin_left)), "4px");
}

TEST_F(Shorthands, InheritExpandsThroughTheTable) {
  struct InheritCase {
    int32_t shorthand;
    std::vector<int32_t> longhands;
  };
  // The order inside each list matters. It is compared with the table as a whole and also predicts
  // the store order of the longhands.
  const InheritCase cases[] = {
      {psid_font, {psid_font_style, psid_font_variant, psid_font_weight, psid_font_size, psid_line_height,
                   psid_font_family}},
      {psid_list_style,
       {psid_list_style_image, psid_list_style_image_baseurl, psid_list_style_position, psid_list_style_type}},
      {psid_border, Join(Join(kWidths, kStyles), kColors)},
      {psid_text_decoration, {psid_text_decoration_color, psid_text_decoration_line, psid_text_decoration_style,
                              psid_text_decoration_thickness}},
      {psid_grid_row, {psid_grid_row_start, psid_grid_row_end}},
  };
  for (const InheritCase& c : cases) {
    const std::vector<int32_t>* table = ShorthandLonghands(c.shorthand);
    // Stops the test here, because the next line reads through the pointer.
    ASSERT_NE(table, nullptr) << IdToString(c.shorthand);
    EXPECT_EQ(*table, c.longhands) << IdToString(c.shorthand);
    TTavraStyle style;
    style.AddDeclarations(IdToString(c.shorthand) + ": inherit", "");
    int32_t order = 0;
    for (int32_t id : c.longhands) {
      EXPECT_EQ(style.GetProperty(id).Kind, vkInherit) << IdToString(id);
      // Orders count up from 1 along the table. For border this means top, right, bottom, left
      // within each group, so the left width gets 4 here, while "border: 1px solid red" gives it
      // 1.
      EXPECT_EQ(style.GetProperty(id).Order, ++order) << IdToString(id);
    }
  }
  // Not in the table: stored under their own id.
  for (int32_t id : {psid_border_radius, psid_border_spacing, psid_background_image, psid_background_position}) {
    EXPECT_EQ(ShorthandLonghands(id), nullptr) << IdToString(id);
    TTavraStyle style;
    style.AddDeclarations(IdToString(id) + ": inherit", "");
    EXPECT_EQ(style.GetProperty(id).Kind, vkInherit) << IdToString(id);
  }
}

// The box-side shorthands and single lengths, read by tinycss2 as declarations of numbers
// and units, must land on the sides the CSS rule names with the same numbers and units.
TEST_F(Shorthands, BoxSidesAgreeWithTinycss2) {
  // Prints a JSON list of pairs, each a property name and its values as number and unit.
  // Whitespace tokens are skipped so that the length of the list is the count of values. Keywords
  // are marked with "kw:", which no unit can be mistaken for.
  const std::string script = R"(
import sys, json, tinycss2
out = []
for d in tinycss2.parse_declaration_list(open(sys.argv[1]).read(), skip_comments=True, skip_whitespace=True):
    if d.type != "declaration": continue
    values = []
    for v in d.value:
        if v.type == "whitespace": continue
        if v.type == "dimension": values.append([v.value, v.lower_unit])
        elif v.type == "percentage": values.append([v.value, "%"])
        elif v.type == "number": values.append([v.value, ""])
        elif v.type == "ident": values.append([0, "kw:" + v.lower_value])
        else: values.append([0, "?"])
    out.append([d.lower_name, values])
print(json.dumps(out))
)";
  // Nine declarations that mix exponents, signs, upper-case units and bare zeros; 1.5E1PX, for
  // example, must be read as 15 px. Adding one means changing the expected count below, and a
  // property name not handled in the loop would be checked as width.
  const std::string text =
      "margin: 1.5E1PX -2.25em 0 AUTO; padding: 12.5% 3e-1in 7PT; border-width: 2px .5em;"
      "border-radius-x: 1e1% 4mm 5pc 6ex; margin: +3.5vw 1cm; padding: 1e2% ; width: 7.75vmin;"
      "border-radius-y: 0.125rem; margin: -0 1e-3cqmin 2CH";
  const std::string output = test::RunPython(script, text);
  ASSERT_FALSE(output.empty()) << "python3-tinycss2 did not run";
  const nlohmann::json declarations = nlohmann::json::parse(output);
  ASSERT_EQ(declarations.size(), 9u);
  // Each declaration is read on its own from the original text (none holds a ";").
  std::vector<std::string> pieces;
  SplitTokens(text, pieces, ";", "", "");
  // The two lists are walked with the same index, so they must be equally long.
  ASSERT_EQ(pieces.size(), declarations.size());
  for (size_t d = 0; d < declarations.size(); ++d) {
    const std::string name = declarations[d][0];
    const auto& values = declarations[d][1];
    // The piece holds the whole declaration with its name, so it can be parsed as it stands.
    const std::string& valueText = pieces[d];
    // A new style for each declaration, since margin and padding occur more than once and would
    // otherwise overwrite each other.
    TTavraStyle style;
    style.AddDeclarations(valueText, "");
    // Only the first id is chosen here. The others are reached by adding the side number, so the
    // four ids must be consecutive, in the order top, right, bottom, left or clockwise from the
    // top-left corner.
    const int32_t first = name == "margin"            ? psid_margin_top
                          : name == "padding"         ? psid_padding_top
                          : name == "border-width"    ? psid_border_top_width
                          : name == "border-radius-x" ? psid_border_top_left_radius_x
                          : name == "border-radius-y" ? psid_border_top_left_radius_y
                                                      : psid_width;
    const int32_t sides = name == "width" ? 1 : 4;
    const auto count = static_cast<int32_t>(values.size());
    for (int32_t side = 0; side < sides; ++side) {
      // Gives the index of the value that a side uses. For "2px .5em" the bottom side is checked
      // against value 0 and the left against value 1. BoxSides checks the same rule against
      // literal results.
      const auto& v = values[static_cast<size_t>(FourSidesSource(side, count))];
      const std::string unit = v[1];
      const double number = v[0];
      const TTavraPropertyValue& stored = style.GetProperty(first + side);
      // The length is only meaningful for this kind, so the test stops before reading it.
      ASSERT_EQ(stored.Kind, vkLength) << name << valueText << " side " << side;
      const TTavraCssLength& l = stored.Length;
      // For a keyword it is enough that one was stored; there is no number or unit to compare.
      if (unit.rfind("kw:", 0) == 0) {
        EXPECT_TRUE(l.HasKeyword) << name << valueText;
        continue;
      }
      // A zero without a unit is stored as pixels, and this covers -0 too, because it compares
      // equal to 0. The percent sign is handled apart from the named units.
      const int32_t expectedUnit = number == 0 && unit.empty() ? cssUnitsPx : unit == "%" ? cssUnitsPercentage
                                                                                          : CssUnitFromText(unit);
      EXPECT_EQ(l.Units, expectedUnit) << name << valueText << " side " << side;
      // The tolerance grows with the number, about 0.000015 for 15. For zero it is zero, so a zero
      // must match exactly.
      EXPECT_NEAR(l.Value, number, std::fabs(number) * 1e-6) << name << valueText << " side " << side;
    }
  }
}

// Shorthands with many layers or tokens stay linear and bounded.
TEST_F(Shorthands, LongValuesStayBounded) {
  std::string layers = "background:";
  for (int i = 0; i < 20000; ++i) layers += " url(a.png) no-repeat 1px 2px,";
  // Every repeated layer ends in a comma, so the colour forms one more layer, 20001 in all. It has
  // to come last, as a colour in an earlier layer would make the declaration fail.
  layers += " red";
  TTavraStyle style;
  style.AddDeclarations(layers, "");
  EXPECT_EQ(style.GetProperty(psid_background_repeat).IntList.size(), 20001u);
  std::string margins = "margin:";
  for (int i = 0; i < 100000; ++i) margins += " 1px";
  style.AddDeclarations(margins, "");
  // Far more than four values, so nothing is stored. No time is measured here: a reader whose cost
  // grew with the square of the length would only show as a slow run.
  EXPECT_EQ(style.GetProperty(psid_margin_top).Kind, vkEmpty);
}

TEST_F(Shorthands, OnlyIdentifiersAreKeywords) {
  // Each declaration with its keyword as an identifier stores the value; the same word as
  // any other token kind stores nothing.
  struct Declaration {
    // The three texts are joined into one declaration. The word is kept apart so that only it gets
    // wrapped, while the rest of the declaration stays valid.
    const char* before;
    const char* word;
    const char* after;
    // One longhand stands for the whole declaration, as a refused shorthand stores none of its
    // parts.
    int32_t id;
    const char* expect;
  };
  const Declaration declarations[] = {
      {"display: ", "none", "", psid_display, "k0"},
      {"position: ", "absolute", "", psid_position, "k2"},
      {"overflow: ", "hidden", "", psid_overflow, "k1"},
      {"border-style: ", "solid", "", psid_border_top_style, "k4"},
      {"border: 1px ", "solid", " red", psid_border_top_style, "k4"},
      {"list-style: ", "square", " inside", psid_list_style_type, "k3"},
      {"flex-flow: ", "column", " wrap", psid_flex_direction, "k2"},
      {"background: ", "no-repeat", " red", psid_background_repeat, "[3]"},
  };
  // (A url() is left out: list-style and background read it as an image.)
  const char* const kinds[][2] = {{"\"", "\""}, {"'", "'"}, {"", "()"}, {"#", ""}, {"(", ")"}, {"[", "]"}};
  for (const Declaration& d : declarations) {
    const std::string ident = std::string(d.before) + d.word + d.after;
    // The plain word is checked first, so a "-" in the loop below can only come from the changed
    // token. The named string keeps the pointer in the row valid during the call.
    RunTable({{ident.c_str(), {d.id}, d.expect}});
    for (const auto& kind : kinds) {
      // For none this builds "none", 'none', none(), #none, (none) and [none] in turn.
      const std::string other = std::string(d.before) + kind[0] + d.word + kind[1] + d.after;
      RunTable({{other.c_str(), {d.id}, "-"}});
    }
  }
}

}  // namespace
}  // namespace tavra
