/*
 * Checks how the properties of an element and its ancestors resolve into one TTavraSvgState. Most
 * rules sit in a table: a small document is loaded, the state of the element with id t is
 * computed, and a callback compares the fields that the row is about. Context paint needs values
 * that a marker would supply, so that test sets them on the renderer between loading and
 * resolving. The last two tests need no document and look at a default state and at the font
 * shorthand parser, which writes into the state it is given.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "svgtest.h"
#include "tavra/svg/state.h"

namespace tavra {
namespace {

using namespace svgtest;

struct TStateCase {
  const char* Name;
  const char* Svg;  // the element with id t is checked
  // Compares the fields that the row is about; the others are left unchecked.
  std::function<void(const TTavraSvgState&)> Check;
};

TEST(SvgState, PropertiesByTheTable) {
  // Some values need working out. A font-size of 150% under a parent of 20 gives 30, and the
  // keyword medium reads as 0. Baseline shifts are stored with the sign turned: -3 becomes 3,
  // super at size 10 gives -4 and SUB gives 2. The weight 650.5 rounds to the even 650. Two
  // decoration keywords combine into the one number 5.
  const TStateCase cases[] = {
      {"fill inherit", "<svg><g fill='red'><rect id='t' fill='inherit'/></g></svg>",
       [](const TTavraSvgState& s) { EXPECT_EQ(Hex(s.Fill), "ff0000ff"); }},
      {"context-fill outside a marker", "<svg><g fill='red'><rect id='t' fill='context-fill'/></g></svg>",
       [](const TTavraSvgState& s) { EXPECT_EQ(Hex(s.Fill), "ff0000ff"); }},
      {"missing url with colour fallback", "<svg><rect id='t' fill='url(#missing) blue'/></svg>",
       [](const TTavraSvgState& s) {
         // No element has the id, so the colour after the url takes over and the id is cleared.
         // With a junk fallback, as in the next row, the fill is switched off instead.
         EXPECT_EQ(Hex(s.Fill), "0000ffff");
         EXPECT_TRUE(s.FillUrl.empty());
         EXPECT_TRUE(s.HasFill);
       }},
      {"missing url with junk fallback", "<svg><rect id='t' fill='url(#missing) junk'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_FALSE(s.HasFill); }},
      {"missing url without fallback keeps the id", "<svg><rect id='t' fill='url(#missing)'/></svg>",
       [](const TTavraSvgState& s) {
         // Without a fallback the unresolved id stays and the fill still counts as present, so
         // code that paints has to cope with an id that leads nowhere.
         EXPECT_EQ(s.FillUrl, "missing");
         EXPECT_TRUE(s.HasFill);
       }},
      {"present url ignores the fallback", "<svg><linearGradient id='g'/><rect id='t' stroke='URL(#g) red'/></svg>",
       [](const TTavraSvgState& s) {
         // The gradient exists, so red is ignored. The url keyword is matched without regard to
         // case, and the id is stored without its "#".
         EXPECT_EQ(s.StrokeUrl, "g");
         EXPECT_TRUE(s.HasStroke);
       }},
      {"currentColor from the element", "<svg><rect id='t' color='green' fill='currentColor'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_EQ(Hex(s.Fill), "008000ff"); }},
      {"currentColor from an ancestor", "<svg color='green'><g><rect id='t' stroke='CURRENTCOLOR'/></g></svg>",
       [](const TTavraSvgState& s) {
         // The green comes from the root, two levels up, and the keyword matches in capitals too.
         EXPECT_EQ(Hex(s.Stroke), "008000ff");
         EXPECT_TRUE(s.HasStroke);
       }},
      {"color currentcolor keeps the marker", "<svg><rect id='t' color='currentcolor' fill='currentcolor'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_EQ(Hex(s.Fill), "000000ff*"); }},
      {"opacity not inherited, fill-opacity is",
       "<svg><g opacity='0.5' fill-opacity='0.25' stroke-opacity='2'><rect id='t'/></g></svg>",
       [](const TTavraSvgState& s) {
         // Opacity starts again at 1 in the child, since the group's value already applies to the
         // group as a whole. The fill and stroke opacities are inherited, and the 2 is clamped to
         // 1.
         EXPECT_FLOAT_EQ(s.Opacity, 1);
         EXPECT_FLOAT_EQ(s.FillOpacity, 0.25f);
         EXPECT_FLOAT_EQ(s.StrokeOpacity, 1);
       }},
      {"opacity percentage", "<svg><rect id='t' opacity='50%'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_FLOAT_EQ(s.Opacity, 0.5f); }},
      {"dasharray inherit is solid", "<svg><g stroke-dasharray='5 5'><rect id='t' stroke-dasharray='inherit'/></g></svg>",
       [](const TTavraSvgState& s) { EXPECT_TRUE(s.DashArray.empty()); }},
      {"dasharray inherited", "<svg><g stroke-dasharray='5' stroke-dashoffset='2'><rect id='t'/></g></svg>",
       [](const TTavraSvgState& s) {
         // A single dash length is doubled to give a dash and a gap. The list and its offset are
         // both inherited when the child sets neither, whereas the keyword inherit in the row
         // above gives a solid line.
         EXPECT_EQ(s.DashArray, (TTavraSingleArray{5, 5}));
         EXPECT_FLOAT_EQ(s.DashOffset, 2);
       }},
      {"font shorthand then longhand",
       "<svg><text id='t' style=\"font: italic bold 12px/30px 'Times New Roman', serif; font-size: 20px\"/></svg>",
       [](const TTavraSvgState& s) {
         // The longhand wins over the size in the shorthand, so the result is 20, not 12. The line
         // height after the slash is dropped, and the first family is kept without its quotes.
         EXPECT_TRUE(s.Italic);
         EXPECT_EQ(s.FontWeight, 700);
         EXPECT_FLOAT_EQ(s.FontSize, 20);
         EXPECT_EQ(s.FontFamily, "Times New Roman");
       }},
      {"font attribute is not read", "<svg><text id='t' font='italic 30px x'/></svg>",
       [](const TTavraSvgState& s) {
         // The shorthand counts in a style but not as an attribute, so the defaults stay.
         EXPECT_FALSE(s.Italic);
         EXPECT_FLOAT_EQ(s.FontSize, 16);
       }},
      {"font-size percentage of the parent", "<svg><g font-size='20'><text id='t' font-size='150%'/></g></svg>",
       [](const TTavraSvgState& s) { EXPECT_FLOAT_EQ(s.FontSize, 30); }},
      {"font-size keyword", "<svg><text id='t' font-size='medium'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_FLOAT_EQ(s.FontSize, 0); }},
      {"font-weight", "<svg><g font-weight='bold'><text id='t' font-weight='bolder'/></g></svg>",
       [](const TTavraSvgState& s) { EXPECT_EQ(s.FontWeight, 700); }},
      {"font-weight number halves to even", "<svg><text id='t' font-weight='650.5'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_EQ(s.FontWeight, 650); }},
      {"baseline-shift super", "<svg><text id='t' font-size='10' baseline-shift='super'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_FLOAT_EQ(s.BaselineShift, -4); }},
      {"baseline-shift number", "<svg><text id='t' baseline-shift='-3'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_FLOAT_EQ(s.BaselineShift, 3); }},
      {"baseline-shift percentage", "<svg><text id='t' font-size='10' baseline-shift='SUB'/><text/></svg>",
       [](const TTavraSvgState& s) { EXPECT_FLOAT_EQ(s.BaselineShift, 2); }},
      {"paint-order stroke", "<svg><rect id='t' paint-order='stroke'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_TRUE(s.StrokeFirst); }},
      {"paint-order stroke fill", "<svg><rect id='t' paint-order='Stroke Fill'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_TRUE(s.StrokeFirst); }},
      {"paint-order fill stroke", "<svg><g paint-order='stroke'><rect id='t' paint-order='fill stroke'/></g></svg>",
       [](const TTavraSvgState& s) { EXPECT_FALSE(s.StrokeFirst); }},
      {"paint-order markers", "<svg><rect id='t' paint-order='markers'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_FALSE(s.StrokeFirst); }},
      {"text-decoration", "<svg><text id='t' text-decoration='underline line-through'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_EQ(s.Decorations, 5); }},
      {"visibility keywords are case-sensitive", "<svg><rect id='t' visibility='HIDDEN'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_FALSE(s.Hidden); }},
      {"visibility collapse", "<svg><g visibility='collapse'><rect id='t'/></g></svg>",
       [](const TTavraSvgState& s) { EXPECT_TRUE(s.Hidden); }},
      {"stroke geometry",
       "<svg><rect id='t' stroke-width='50%' stroke-linecap='round' stroke-linejoin='bevel' fill-rule='evenodd'/></svg>",
       [](const TTavraSvgState& s) {
         // The percentage is read as the plain fraction 0.5 and not measured against the viewport.
         EXPECT_FLOAT_EQ(s.StrokeWidth, 0.5f);
         EXPECT_EQ(s.LineCap, 1);
         EXPECT_EQ(s.LineJoin, 2);
         EXPECT_TRUE(s.EvenOdd);
       }},
      {"markers", "<svg><g marker='url(#m)'><path id='t' marker-mid='none'/></g></svg>",
       [](const TTavraSvgState& s) {
         // The marker shorthand on the group sets all three places, and the child's none clears
         // the middle one alone. These fields keep the whole url(...) text, unlike FillUrl, which
         // holds the bare id.
         EXPECT_EQ(s.MarkerStart, "url(#m)");
         EXPECT_EQ(s.MarkerMid, "");
         EXPECT_EQ(s.MarkerEnd, "url(#m)");
       }},
      {"xml:space from the attribute only", "<svg xml:space='preserve'><text id='t' style='space: default'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_TRUE(s.PreserveSpace); }},
      {"blend mode resets and is case-sensitive", "<svg><g mix-blend-mode='screen'><rect id='t'/></g></svg>",
       [](const TTavraSvgState& s) { EXPECT_EQ(s.BlendMode, 0); }},
      {"blend mode", "<svg><rect id='t' style='mix-blend-mode: luminosity'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_EQ(s.BlendMode, 15); }},
      {"text settings",
       "<svg><text id='t' letter-spacing='2' text-anchor='middle' dominant-baseline='Central' font-style='oblique' "
       "font-family='\"DejaVu Sans\", sans'/></svg>",
       [](const TTavraSvgState& s) {
         EXPECT_FLOAT_EQ(s.LetterSpacing, 2);
         EXPECT_EQ(s.TextAnchor, 2);
         // This keyword is matched without regard to case, unlike the visibility ones above.
         EXPECT_EQ(s.DominantBaseline, 3);
         // Oblique is not kept apart from italic.
         EXPECT_TRUE(s.Italic);
         EXPECT_EQ(s.FontFamily, "DejaVu Sans");
       }},
      {"stroke none", "<svg stroke='red'><rect id='t' stroke='none'/></svg>",
       [](const TTavraSvgState& s) { EXPECT_FALSE(s.HasStroke); }},
      {"unparseable colour keeps the inherited one", "<svg fill='red'><rect id='t' fill='bogus'/></svg>",
       [](const TTavraSvgState& s) {
         // A colour that cannot be parsed is treated as if it were not there; it does not switch
         // the fill off.
         EXPECT_EQ(Hex(s.Fill), "ff0000ff");
         EXPECT_TRUE(s.HasFill);
       }},
  };
  for (const TStateCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTavraSvgRendererBase r;
    // Stops at a document that does not load, since there would be no element t to resolve.
    ASSERT_TRUE(Load(r, c.Svg));
    c.Check(StateOf(r, "t"));
  }
}

TEST(SvgState, ContextPaintInsideMarkers) {
  TTavraSvgRendererBase r;
  // The keywords are crossed over, so a mix-up of the two context colours would show.
  ASSERT_TRUE(Load(r, "<svg><path id='t' fill='context-stroke' stroke='context-fill'/></svg>"));
  // Set by hand in place of a marker being drawn. Without these flags context-fill falls back to
  // the inherited paint, as the table above shows.
  r.HasContextFill = r.HasContextStroke = true;
  r.ContextFill = MakeWebColor(1, 2, 3, 255);
  r.ContextStroke = MakeWebColor(4, 5, 6, 255);
  const TTavraSvgState s = StateOf(r, "t");
  EXPECT_EQ(Hex(s.Fill), "040506ff");
  EXPECT_EQ(Hex(s.Stroke), "010203ff");
  // There is no stroke by default, so this shows that the context keyword turns it on.
  EXPECT_TRUE(s.HasStroke);
}

TEST(SvgState, DefaultsOfTheRootsParent) {
  // Other tests lean on these values: an element that sets nothing ends up black, without a
  // stroke, at size 16 and weight 400.
  const TTavraSvgState s;
  EXPECT_EQ(Hex(s.Fill), "000000ff");
  EXPECT_TRUE(s.HasFill);
  EXPECT_FALSE(s.HasStroke);
  EXPECT_EQ(s.FontFamily, "sans-serif");
  EXPECT_FLOAT_EQ(s.FontSize, 16);
  EXPECT_EQ(s.FontWeight, 400);
  EXPECT_FLOAT_EQ(s.StrokeWidth, 1);
}

TEST(SvgState, FontShorthandTokens) {
  // Relative values start from the defaults: 2em is 2 x 16 = 32, lighter takes 400 to 300, and
  // 10pt is 10 x 96 / 72 = 13.33. 150% is read as the weight 1.5, which rounds to the even 2; as
  // no size was found, y is not taken as the family. "caption" holds "pt" and so gives size 0,
  // while "menu" changes nothing.
  const struct {
    const char* Value;
    int Weight;
    float Size;
    const char* Family;
    bool Italic;
  } cases[] = {
      {"bold 12px serif", 700, 12, "serif", false},
      {"300 2em 'A B', c", 300, 32, "A B", false},
      {"normal lighter 10pt x", 300, 13.333334f, "x", false},
      {"italic normal 10px x", 400, 10, "x", false},
      // A bare percentage reads as a weight, and a word holding "pt" as a size.
      {"small-caps 150% y", 2, 16, "sans-serif", false},
      {"caption", 400, 0, "sans-serif", false},
      {"menu", 400, 16, "sans-serif", false},
      {"oblique 12px", 400, 12, "sans-serif", true},
  };
  for (const auto& c : cases) {
    // A fresh state per row, because the parser leaves fields that it does not set as they were.
    TTavraSvgState s;
    ParseFontShorthand(c.Value, s);
    EXPECT_EQ(s.FontWeight, c.Weight) << c.Value;
    EXPECT_FLOAT_EQ(s.FontSize, c.Size) << c.Value;
    EXPECT_EQ(s.FontFamily, c.Family) << c.Value;
    EXPECT_EQ(s.Italic, c.Italic) << c.Value;
  }
}

}  // namespace
}  // namespace tavra
