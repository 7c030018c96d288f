// Painting through the logging host: what each box draws (backgrounds, borders of every
// style with radii, outlines, decoration lines, list markers) and in which order, with
// clips, opacity groups and transforms. Rectangles are worked out by hand with the
// fixed-metric host (16 px text: 8 px a byte, lines 19.2 px high).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tavra/css/listmarkers.h"
#include "tavra/paint/paintorder.h"
#include "tests/tavra/support/byid.h"
#include "tests/tavra/support/paintlog.h"
#include "tests/tavra/support/toolrun.h"

namespace tavra {
namespace {

using testing::TPaintedDocument;

std::vector<std::string> Lines(const TPaintedDocument& d, std::string_view prefix = "") {
  std::vector<std::string> out;
  for (const std::string& line : d.Host.Log)
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(TagPainting, BordersOfEveryStyleWithRadii) {
  const char* styles[] = {"none", "hidden", "dotted", "dashed", "solid", "double", "groove", "ridge", "inset", "outset"};
  for (const char* style : styles) {
    SCOPED_TRACE(style);
    const std::string html = std::string("<body style='margin:0'><div style='width:100px;height:20px;border:3px ") +
                             style + " #102030;border-radius:4px 50% 0 8px / 4px 50% 0 2px'></div>";
    const TPaintedDocument d(html);
    const std::vector<std::string> borders = Lines(d, "border ");
    if (std::string(style) == "none" || std::string(style) == "hidden") {
      EXPECT_TRUE(borders.empty()) << Joined(borders);
      continue;
    }
    // Border box 106 x 26; 50% is 53 across and 13 down.
    const std::string side = std::string("3 ") + style + " #102030";
    ASSERT_EQ(borders.size(), 1u) << d.Paint();
    EXPECT_EQ(borders[0], "border 0,0,106,26 left=" + side + " top=" + side + " right=" + side + " bottom=" + side +
                              " radii=4/4,53/13,0/0,8/2");
  }
}

TEST(TagPainting, OutlinesGrowAroundTheBorderBox) {
  struct TCase {
    const char* Style;
    const char* Expected;  // the outline's line, or "" for none
  };
  const TCase cases[] = {
      {"outline: 2px solid red", "border -2,-2,104,24 left=2 solid #ff0000 top=2 solid #ff0000 right=2 solid #ff0000 "
                                 "bottom=2 solid #ff0000"},
      {"outline: 2px dashed red; border-radius: 5px",
       "border -2,-2,104,24 left=2 dashed #ff0000 top=2 dashed #ff0000 right=2 dashed #ff0000 bottom=2 dashed #ff0000 "
       "radii=7/7,7/7,7/7,7/7"},
      {"outline: 0 solid red", ""},
      {"outline: 2px none red", ""},
      {"outline: 2px hidden red", ""},
      // -1.5 and 101.5 snap to the even pixels -2 and 102.
      {"outline: 1.5px dotted blue; color: blue", "border -2,-2,104,24 left=1.5 dotted #0000ff top=1.5 dotted "
                                                  "#0000ff right=1.5 dotted #0000ff bottom=1.5 dotted #0000ff"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Style);
    const TPaintedDocument d(std::string("<body style='margin:0'><div style='width:100px;height:20px;") + c.Style +
                             "'></div>");
    const std::vector<std::string> lines = Lines(d, "border ");
    if (!*c.Expected) {
      EXPECT_TRUE(lines.empty()) << d.Paint();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << d.Paint();
    EXPECT_EQ(lines[0], c.Expected);
  }
}

// An inline box over two lines: the left border and left corners on the first fragment,
// the right ones on the last, a background fill per fragment.
TEST(TagPainting, InlineFragmentsSplitTheirSides) {
  const TPaintedDocument d(
      "<body style='margin:0'><p style='margin:0;width:100px'>aa <span style='border:1px solid red;"
      "border-radius:3px;background:#00ff00'>bb cc dd ee ff gg</span></p>");
  const std::string side = " solid #ff0000";
  EXPECT_EQ(Joined(Lines(d, "border ")),
            "border 24,-1,65,21 left=1" + side + " top=1" + side + " right=0 none #00000000 bottom=1" + side +
                " radii=3/3,0/0,0/0,3/3\n"
                "border 0,18,65,21 left=0 none #00000000 top=1" + side + " right=1" + side + " bottom=1" + side +
                " radii=0/0,3/3,3/3,0/0\n");
  EXPECT_EQ(Joined(Lines(d, "fill ")),
            "fill #00ff00 border=24,-1,65,21 clip=24,-1,65,21 radii=3/3,0/0,0/0,3/3\n"
            "fill #00ff00 border=0,18,65,21 clip=0,18,65,21 radii=0/0,3/3,3/3,0/0\n");
}

TEST(TagPainting, DecorationsOfNestedInlineBoxesLeaveGapsAtReplacedBoxes) {
  // "aa " 0..24, the picture 24..44, " bb " to 76, "cc" 76..92; underline at 0 + 14.4 + 2.
  const TPaintedDocument d(
      "<body style='margin:0'><p style='margin:0'><span style='text-decoration: underline; color: green'>aa "
      "<img style='width:20px;height:10px'> bb <b style='text-decoration: overline; color: blue'>cc</b></span></p>",
      800, 600, "", true);
  EXPECT_EQ(Joined(Lines(d, "line ")),
            "line 0,16.4-24,16.4 #008000 style=0\n"
            "line 44,16.4-92,16.4 #008000 style=0\n"
            "line 76,16.4-92,16.4 #0000ff style=0\n"
            "line 76,0-92,0 #0000ff style=0\n");
  // White space and pictures alone carry no decoration.
  const TPaintedDocument bare(
      "<body style='margin:0'><p style='margin:0'><span style='text-decoration: underline'> <img "
      "style='width:20px;height:10px'> </span></p>",
      800, 600, "", true);
  EXPECT_TRUE(Lines(bare, "line ").empty()) << bare.Paint();
}

// Text whose parent is a block, a link made a block, an inline block, a table cell or a
// list item draws its parent's decoration lines under itself, spaces between words
// included: underline at ascent + 2 (14.4 + 2), line-through at ascent - x-height / 2
// (14.4 - 4), overline at the top.
TEST(TagPainting, DecorationsOfTextInBlockLevelParents) {
  struct TCase {
    const char* Name;
    const char* Html;
    const char* Lines;
  };
  const TCase cases[] = {
      {"paragraph over two lines", "<p style='margin:0;text-decoration:underline;width:40px'>ab cd ef</p>",
       "line 0,16.4-16,16.4 #000000 style=0\nline 16,16.4-24,16.4 #000000 style=0\n"
       "line 24,16.4-40,16.4 #000000 style=0\nline 0,35.6-16,35.6 #000000 style=0\n"},
      {"block link", "<a href=x style='display:block;color:#0000ff'>ln</a>", "line 0,16.4-16,16.4 #0000ff style=0\n"},
      {"inline block", "<span style='display:inline-block;text-decoration:underline'>ib</span>",
       "line 0,16.4-16,16.4 #000000 style=0\n"},
      {"table cell", "<table style='border-spacing:0'><tr><td style='padding:0;text-decoration:line-through'>tt</td>"
       "</tr></table>", "line 0,10.4-16,10.4 #000000 style=0\n"},
      {"list item", "<ul style='margin:0;padding:0'><li style='text-decoration:overline;text-decoration-color:#ff0000'>"
       "q</li></ul>", "line 0,0-8,0 #ff0000 style=0\n"},
      {"none", "<p style='margin:0'>ab</p>", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPaintedDocument d(std::string("<body style='margin:0'>") + c.Html);
    EXPECT_EQ(Joined(Lines(d, "line ")), c.Lines) << d.Paint();
  }
}

TEST(TagPainting, MarkersOfEveryListType) {
  struct TCase {
    const char* Type;
    int Start;
    const char* Expected;  // a marker text, or a "marker ..." prefix for bullets, or "" for none
  };
  const TCase cases[] = {
      {"decimal", 7, "7."},
      {"decimal-leading-zero", 5, "05."},
      {"decimal-leading-zero", 12, "12."},
      {"lower-alpha", 703, "aaa."},
      {"lower-latin", 52, "az."},
      {"upper-alpha", 27, "AA."},
      {"upper-latin", 702, "ZZ."},
      {"lower-greek", 25, "αα."},
      {"lower-greek", 24, "ω."},
      {"lower-roman", 1994, "mcmxciv."},
      {"upper-roman", 3999, "MMMCMXCIX."},
      {"upper-roman", 4000, "4000."},
      {"lower-alpha", 0, "0."},
      {"upper-roman", -3, "-3."},
      {"armenian", 12, "12."},
      {"georgian", 3, "3."},
      {"hebrew", 4, "4."},
      {"cjk-ideographic", 5, "5."},
      {"hiragana", 6, "6."},
      {"hiragana-iroha", 7, "7."},
      {"katakana", 8, "8."},
      {"katakana-iroha", 9, "9."},
      {"disc", 1, "marker disc index=-1 24,6.93,5.33,5.33 #000000"},
      {"circle", 1, "marker circle index=-1 24,6.93,5.33,5.33 #000000"},
      {"square", 1, "marker square index=-1 24,6.93,5.33,5.33 #000000"},
      {"none", 1, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Type) + " " + std::to_string(c.Start));
    const TPaintedDocument d(std::string("<body style='margin:0'><ol style='margin:0;list-style-type:") + c.Type +
                             "' start=" + std::to_string(c.Start) + "><li>x</ol>");
    const std::vector<std::string> markers = Lines(d, "marker ");
    std::vector<std::string> texts = Lines(d, "text ");
    texts.erase(std::remove(texts.begin(), texts.end(), "text \"x\" 40,0,8,19.2 #000000"), texts.end());
    const std::string expected = c.Expected;
    if (expected.empty()) {
      EXPECT_TRUE(markers.empty() && texts.empty()) << d.Paint();
    } else if (expected.compare(0, 7, "marker ") == 0) {
      ASSERT_EQ(markers.size(), 1u) << d.Paint();
      EXPECT_EQ(markers[0], expected);
      EXPECT_TRUE(texts.empty()) << d.Paint();
    } else {
      // Outside: the text ends one space (8 px) left of the content box at x 40.
      const float width = static_cast<float>(expected.size()) * 8;
      ASSERT_EQ(texts.size(), 1u) << d.Paint();
      EXPECT_EQ(texts[0], "text \"" + expected + "\" " + testing::LayoutNumber(32 - width) + ",0," +
                              testing::LayoutNumber(width) + ",19 #000000");
    }
  }
  // Inside markers sit at the content box's left edge; numbers keep their right edge.
  const TPaintedDocument inside(
      "<body style='margin:0'><ul style='margin:0;list-style-position:inside'><li>x</ul>"
      "<ol style='margin:0;list-style-position:inside'><li>x</ol>");
  EXPECT_EQ(Lines(inside, "marker ")[0], "marker disc index=-1 40,6.93,5.33,5.33 #000000");
  // x 40 + 5.33 - 16 and y 19.2 snap to 29 and 19; the bottom 38.4 to 38.
  EXPECT_EQ(Lines(inside, "text \"1.")[0], "text \"1.\" 29,19,16,19 #000000");
}

TEST(TagPainting, ImagesForMarkersAndBackgrounds) {
  const std::map<std::string, TTavraSizeF> sizes = {{"m.png", {20, 20}}, {"a.png", {100, 50}}};
  // The 20 px picture widens the 5.33 px bullet box to the left (right edge kept), rises
  // from 6.93 to end at the content bottom (the item is 20 high for its marker), and the
  // outside bullet then moves one font size left.
  const TPaintedDocument marker("<body style='margin:0'><ul style='margin:0;list-style-image:url(m.png)'><li>x</ul>",
                                800, 600, "", false, sizes);
  EXPECT_EQ(Joined(Lines(marker, "marker ")), "marker disc index=-1 9.33,0,20,20 #000000 image=\"m.png\"\n")
      << marker.Boxes();
  // A list item that clips its content clips its marker too.
  const TPaintedDocument clipped("<body style='margin:0'><ul style='margin:0'><li style='overflow:hidden'>x</ul>");
  EXPECT_EQ(Joined(Lines(clipped)).find("clip push 40,0,760,19.2\nmarker disc"), 0u) << clipped.Paint();
  struct TCase {
    const char* Background;
    const char* Image;
  };
  const TCase cases[] = {
      {"url(a.png) 50% 50% / cover", "image \"a.png\" tile=-100,0,400,200 clip=0,0,200,200 repeat=0"},
      {"url(a.png) 0 0 / contain repeat-y", "image \"a.png\" tile=0,0,200,100 clip=0,0,200,200 repeat=2"},
      {"url(a.png) 100% 0 / 50px 25px no-repeat", "image \"a.png\" tile=150,0,50,25 clip=0,0,200,200 repeat=3"},
      {"url(unknown.png) content-box", "image \"unknown.png\" tile=0,0,200,200 clip=0,0,200,200 repeat=0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Background);
    const TPaintedDocument d(
        std::string("<body style='margin:0'><div style='width:200px;height:200px;background:") + c.Background +
            "'></div>",
        800, 600, "", false, sizes);
    EXPECT_EQ(Joined(Lines(d, "image ")), std::string(c.Image) + "\n");
  }
}

TEST(TagPainting, ListMarkerTexts) {
  struct TCase {
    int32_t Value;
    int32_t Type;
    const char* Text;
  };
  const TCase cases[] = {
      {1994, kListLowerRoman, "mcmxciv"}, {703, kListLowerAlpha, "aaa"},      {702, kListLowerAlpha, "zz"},
      {53, kListLowerLatin, "ba"},        {0, kListLowerAlpha, "0"},          {-3, kListUpperRoman, "-3"},
      {4000, kListLowerRoman, "4000"},    {3999, kListUpperRoman, "MMMCMXCIX"}, {5, kListDecimalLeadingZero, "05"},
      {0, kListDecimalLeadingZero, "00"}, {-7, kListDecimalLeadingZero, "-7"}, {12, kListDecimalLeadingZero, "12"},
      {24, kListLowerGreek, "ω"},         {25, kListLowerGreek, "αα"},       {18, kListLowerGreek, "σ"},
      {2147483647, kListUpperAlpha, "FXSHRXW"}, {-2147483647 - 1, kListLowerRoman, "-2147483648"},
      {3, kListDisc, "3"},                {9, 4, "9"},
  };
  for (const TCase& c : cases) EXPECT_EQ(FormatListMarker(c.Value, c.Type), c.Text) << c.Value << " " << c.Type;
}

TEST(TagPainting, RootPaintsTheBodyBackgroundOverTheClip) {
  TPaintedDocument d("<html><body style='margin:10px;background:#ff0000'>x</body></html>", 800, 600);
  const TTavraPosition clip = MakePosition(0, 0, 300, 200);
  d.Repaint(&clip);
  // One fill, the root's, over the whole clip; the body paints none of its own.
  EXPECT_EQ(Joined(Lines(d, "fill ")), "fill #ff0000 border=0,0,300,200 clip=0,0,300,200\n");
  TPaintedDocument both("<html style='background:#0000ff'><body style='margin:10px;background:#ff0000'>x</body>"
                        "</html>");
  EXPECT_EQ(Joined(Lines(both, "fill ")),
            "fill #0000ff border=0,0,800,39 clip=0,0,800,39\nfill #ff0000 border=10,10,780,19 clip=10,10,780,19\n");
  // A box outside the clip paints nothing.
  TPaintedDocument far("<body style='margin:0'><div style='height:500px'></div><div "
                       "style='height:10px;background:#00ff00'></div>");
  far.Repaint(&clip);
  EXPECT_TRUE(Lines(far, "fill ").empty()) << far.Paint();
}

TEST(TagPainting, GradientLayersReachTheHostBottomFirst) {
  const TPaintedDocument d(
      "<body style='margin:0'><div style='height:100px;width:200px;background: linear-gradient(to top right, red, "
      "blue) 0 0 / 50% 20px no-repeat, radial-gradient(closest-side, red 20%, blue), #ffff00'></div>");
  EXPECT_EQ(Joined(Lines(d, "")),
            "fill #ffff00 border=0,0,200,100 clip=0,0,200,100\n"
            "gradient radial tile=0,0,200,100 clip=0,0,200,100 center=100,50 radii=100,50 "
            "stops=#ff0000@0,#ff0000@0.2,#0000ff@1\n"
            "gradient linear tile=0,0,100,20 clip=0,0,200,100 from=46.15,29.23 to=53.85,-9.23 "
            "stops=#ff0000@0,#0000ff@1\n");
}

// Which color each fill has, in order: the painting order of the page's boxes.
std::string FillOrder(const TPaintedDocument& d) {
  std::string out;
  for (const std::string& line : Lines(d)) {
    if (line.compare(0, 5, "fill ") == 0) out += line.substr(5, 7) + " ";
    else if (line.compare(0, 5, "text ") == 0) out += line.substr(5, line.find(' ', 6) - 5) + " ";
    else if (line.compare(0, 5, "fill ") != 0) out += "[" + line.substr(0, line.find_first_of(" ", line.find(' ') + 1)) + "] ";
  }
  return out;
}

TEST(PaintOrder, StackingLayersPhasesAndGroups) {
  struct TCase {
    const char* Name;
    const char* Html;
    const char* Order;
  };
  const TCase cases[] = {
      {"z-index order",
       "<div style='position:relative;z-index:2;height:5px;background:#000002'></div>"
       "<div style='position:relative;z-index:-1;height:5px;background:#0000ff'></div>"
       "<div style='height:5px;background:#00ff00'></div>"
       "<div style='position:relative;height:5px;background:#000003'></div>"
       "<div style='float:left;width:5px;height:5px;background:#000004'></div>"
       "<span>t</span>",
       "#0000ff #00ff00 #000004 \"t\" #000003 #000002 "},
      {"opacity group holds its floats, text and positioned boxes",
       "<div style='opacity:0.5;background:#000001'><div style='float:left;width:5px;height:5px;"
       "background:#000002'></div>a<div style='position:relative;background:#000003'>b</div></div>"
       "<div style='background:#000004'>c</div>",
       "[opacity push] #000001 #000002 \"a\" #000003 \"b\" [opacity pop] #000004 \"c\" "},
      {"inline group", "<p>x<span style='opacity:0.5'>y</span></p>",
       "\"x\" [opacity push] \"y\" [opacity pop] "},
      {"hidden parent, visible child",
       "<div style='visibility:hidden;background:#000001'><div style='visibility:visible;background:#000002'>v</div>"
       "<span>h</span></div>",
       "#000002 \"v\" "},
      {"degenerate transform hides the subtree",
       "<div style='transform:scale(0);background:#000001'><div style='background:#000002'>a</div></div>"
       "<div style='background:#000003'></div>",
       "#000003 "},
      {"overflow clip around the children",
       "<div style='overflow:hidden;height:10px;background:#000001'><div style='background:#000002'></div>"
       "<div style='position:relative;background:#000003'></div></div>",
       // The block clips its children in each of the three phases, and around its positioned child.
       "#000001 [clip push] #000002 [clip pop] [clip push] [clip pop] [clip push] [clip pop] [clip push] #000003 "
       "[clip pop] "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPaintedDocument d(std::string("<body style='margin:0'>") + c.Html);
    EXPECT_EQ(FillOrder(d), c.Order) << d.Paint();
  }
}

TEST(PaintOrder, TablesPaintTheirCellsInPlaceInEveryStackingRole) {
  // A table's parts are placed in the table's own content coordinates: painted as a plain
  // block's content would be, a floated, inline, positioned or translucent table drew its
  // cell 20 px off, past its own background.
  const char* const roles[] = {"", "float:left", "display:inline-table", "position:relative", "opacity:0.5"};
  for (const char* role : roles) {
    SCOPED_TRACE(role);
    const TPaintedDocument d(std::string("<!doctype html><body style='margin:0'><table style='") + role +
                             ";background:#000001;border-spacing:10px'><tr><td style='background:#000002;"
                             "width:50px;height:50px'></table>");
    const std::vector<std::string> fills = Lines(d, "fill ");
    ASSERT_EQ(fills.size(), 2u) << d.Paint();
    EXPECT_EQ(fills[0], "fill #000001 border=0,0,72,72 clip=0,0,72,72");
    EXPECT_EQ(fills[1], "fill #000002 border=10,10,52,52 clip=10,10,52,52");
  }
}

TEST(PaintOrder, ClipsAndTransforms) {
  const TPaintedDocument d(
      "<body style='margin:0'><div style='overflow-x:hidden;width:50px;height:10px;padding:5px'></div>"
      "<div style='overflow:hidden;width:50px;height:10px;border:2px solid red;border-radius:6px'><p></p></div>"
      "<div style='width:40px;height:20px;transform:translate(10px, 0) rotate(90deg);background:#000001'></div>");
  const std::vector<std::string> clips = Lines(d, "clip push");
  ASSERT_EQ(clips.size(), 6u) << d.Paint();  // one a phase for each clipping box
  // overflow-x alone clips only across: the height is stretched by a million each way.
  EXPECT_EQ(clips[0], "clip push 0,-1000000,60,2000020");
  // The padding box with the inner radii (6 less the 2 px border).
  EXPECT_EQ(clips[1], "clip push 2,22,50,10 radii=4/4,4/4,4/4,4/4");
  // Rotating about the centre (20, 44) and then moving 10 right: x' = -y + 64 + 10, y' = x + 24;
  // applied around the box in each of the three phases.
  EXPECT_EQ(Joined(Lines(d, "transform")),
            "transform 0,1,-1,0,74,24\ntransform 0,1,-1,0,74,24\ntransform 0,1,-1,0,74,24\n");
  EXPECT_EQ(Lines(d, "save").size(), 3u);
  EXPECT_EQ(Lines(d, "restore").size(), 3u);
}

TEST(PaintOrder, LayerListsAreBuiltOncePerLayoutAndPaintInLinearWork) {
  // 1,000 positioned siblings with distinct z-indexes, written in descending order.
  std::string html = "<body style='margin:0'>";
  const int n = 1000;
  for (int i = 0; i < n; ++i) {
    const int z = n - i;
    char buf[160];
    std::snprintf(buf, sizeof buf, "<div style='position:relative;height:1px;z-index:%d;background:#%06x'></div>", z, z);
    html += buf;
  }
  TPaintedDocument d(html);
  const std::vector<std::string> fills = Lines(d, "fill ");
  ASSERT_EQ(fills.size(), static_cast<size_t>(n));
  for (int z = 1; z <= n; ++z) {
    char color[16];
    std::snprintf(color, sizeof color, "#%06x", z);
    ASSERT_EQ(fills[static_cast<size_t>(z - 1)].substr(5, 7), color) << "position " << z;
  }
  const TTavraPaintStats first = d.Painter.Stats();
  EXPECT_EQ(first.PlanBuilds, 1u);
  EXPECT_EQ(first.LayerEntries, static_cast<uint64_t>(n));
  // The walk looks at each child a bounded number of times: three phases of the body's
  // children and each box's own (empty) phases; a walk per z-index would be a million.
  EXPECT_LE(first.ChildVisits, static_cast<uint64_t>(8 * n));
  EXPECT_EQ(first.PathSteps, 2u);  // the body opened once for all of them and closed once
  d.Painter.ResetStats();
  d.Repaint();
  EXPECT_EQ(d.Painter.Stats().PlanBuilds, 0u);  // the same layout: the lists stay
  d.Document->Layout(600);
  d.Painter.ResetStats();
  d.Repaint();
  EXPECT_EQ(d.Painter.Stats().PlanBuilds, 1u);  // a new layout: built again
}

TEST(PaintOrder, NestedPositionedBoxesKeepTheirAncestorsClips) {
  // Positioned boxes inside a clipping block are painted in the root's layer with that
  // block's clip open around them, by z-index across the page.
  const TPaintedDocument d(
      "<body style='margin:0'><div style='overflow:hidden;height:20px'>"
      "<div style='position:relative;z-index:3;background:#000003'>a</div>"
      "<div style='position:relative;z-index:1;background:#000001'>b</div></div>"
      "<div style='position:relative;z-index:2;background:#000002'>c</div>");
  EXPECT_EQ(FillOrder(d),
            "[clip push] [clip pop] [clip push] [clip pop] [clip push] [clip pop] "
            "[clip push] #000001 \"b\" [clip pop] #000002 \"c\" [clip push] #000003 \"a\" [clip pop] ");
  EXPECT_EQ(d.Painter.Stats().LayerEntries, 3u);
}

// Repaints a frame at clip twice, the stats and the log counting the second (the layer plan
// is built by then); what the whole painting at construction drew.
std::vector<std::string> RepaintFrameTwice(TPaintedDocument& d, const TTavraPosition& clip) {
  std::vector<std::string> whole = d.Host.Log;
  d.Repaint(&clip);
  d.Painter.ResetStats();
  d.Repaint(&clip);
  return whole;
}

// What a clipped frame drew is a part of what the whole painting drew, in the same order.
void ExpectDrawnInOrderWithin(const std::vector<std::string>& frame, const std::vector<std::string>& whole) {
  size_t at = 0;
  for (const std::string& line : frame) {
    while (at < whole.size() && whole[at] != line) ++at;
    ASSERT_LT(at, whole.size()) << line;
    ++at;
  }
}

// A frame of a long page looks at the boxes near the clip, not at every box: the plan and
// the reach of each run of children are kept until the next layout. What it draws is what
// a painting without a clip draws there, in the same order.
TEST(PaintOrder, AFrameOfALongPageVisitsTheBoxesNearTheClip) {
  const int n = 8000;
  std::string html = "<body style='margin:0'>";
  for (int i = 0; i < n; ++i) html += "<div>r" + std::to_string(i) + "</div>";
  TPaintedDocument d(html);
  const TTavraPosition clip{0, 100000, 800, 600};
  const std::vector<std::string> whole = RepaintFrameTwice(d, clip);
  const TTavraPaintStats& stats = d.Painter.Stats();
  EXPECT_EQ(stats.PlanBuilds, 0u);
  EXPECT_LE(stats.ChildVisits, 2000u);
  EXPECT_GT(stats.ChunksSkipped, 0u);
  // Every row inside the clip is drawn (19.2 px a line).
  const int firstRow = static_cast<int>(std::ceil(clip.Y / 19.2f)) + 1;
  const int lastRow = static_cast<int>((clip.Y + clip.Height) / 19.2f) - 2;
  ASSERT_LT(firstRow, lastRow);
  const std::string drawn = d.Paint();
  for (int i = firstRow; i <= lastRow; ++i)
    EXPECT_NE(drawn.find("text \"r" + std::to_string(i) + "\""), std::string::npos) << "row " << i;
  // And nothing else than the whole page's drawing, in its order.
  ExpectDrawnInOrderWithin(d.Host.Log, whole);
}

// The same for a long table: its grid rows are passed over by runs outside the clip, with
// their backgrounds and the cells that start in them. Every cell text and row background
// the whole painting draws across the clip is drawn, and nothing else, in the same order.
TEST(PaintOrder, AFrameOfALongTableVisitsTheRowsNearTheClip) {
  const int n = 2500;
  std::string html = "<body style='margin:0'><table style='border-collapse:collapse'>";
  for (int i = 0; i < n; ++i) {
    html += "<tr style='background:#0000" + std::string(i % 2 ? "01" : "02") + "'><td>r" + std::to_string(i) + "</td>";
    // Now and then a cell spanning down over the next rows.
    html += i % 50 == 0 ? "<td rowspan=3>s" + std::to_string(i) + "</td></tr>" : (i % 50 < 3 ? "</tr>" : "<td>c</td></tr>");
  }
  html += "</table>";
  TPaintedDocument d(html);
  const TTavraPosition clip{0, 20000, 800, 600};
  const std::vector<std::string> whole = RepaintFrameTwice(d, clip);
  const TTavraPaintStats& stats = d.Painter.Stats();
  EXPECT_EQ(stats.PlanBuilds, 0u);
  EXPECT_LE(stats.ChildVisits, 1000u);  // 5,000 cells in all
  EXPECT_GT(stats.ChunksSkipped, 0u);
  // What crosses the clip in the whole painting: the texts and the row backgrounds.
  auto crosses = [&](const std::string& line) {
    const size_t colour = line.rfind(" #");
    if (colour == std::string::npos || colour == 0) return false;
    const size_t space = line.rfind(' ', colour - 1);
    float x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(line.c_str() + space + 1, "%f,%f,%f,%f", &x, &y, &w, &h) != 4) return false;
    return y + h > clip.Y && y < clip.Y + clip.Height;
  };
  int checked = 0;
  for (const std::string& line : whole)
    if (line.rfind("text ", 0) == 0 && crosses(line)) {
      ++checked;
      EXPECT_NE(std::find(d.Host.Log.begin(), d.Host.Log.end(), line), d.Host.Log.end()) << line;
    }
  EXPECT_GT(checked, 40);
  ExpectDrawnInOrderWithin(d.Host.Log, whole);
}

// An absolute box is clipped by its containing block and not by the clipping blocks
// between: a (containing block the page) is drawn with no clip open; b with the clip of
// its relative containing block r only.
TEST(PaintOrder, AbsoluteBoxesAreClippedOnlyByTheirContainingBlocks) {
  const TPaintedDocument d(
      "<body style='margin:0'><div style='overflow:hidden;width:100px;height:10px'>"
      "<div style='position:absolute;top:50px;left:0;width:20px;height:20px;background:#000001'></div></div>"
      "<div style='position:relative;overflow:hidden;width:100px;height:10px;margin-top:100px'>"
      "<div style='overflow:hidden;height:5px'><div style='position:absolute;top:0;left:0;width:20px;height:20px;"
      "background:#000002'></div></div></div>");
  std::vector<std::string> clips;  // the clips open at each fill
  std::map<std::string, std::string> at;
  for (const std::string& line : d.Host.Log) {
    if (line.rfind("clip push", 0) == 0) clips.push_back(line.substr(10));
    else if (line == "clip pop") clips.pop_back();
    else if (line.rfind("fill ", 0) == 0) at[line.substr(5, 7)] = Joined(clips);
  }
  ASSERT_EQ(at.count("#000001"), 1u) << d.Paint();
  ASSERT_EQ(at.count("#000002"), 1u) << d.Paint();
  EXPECT_EQ(at["#000001"], "");
  EXPECT_EQ(at["#000002"], "0,110,100,10\n");
}

// A deeply nested page: every clip is closed, and the work stays linear in its boxes.
TEST(PaintOrder, DeepNestingStaysBoundedAndBalanced) {
  const int depth = 200;  // 400 nested elements, below the parser's nesting limit
  std::string html = "<body style='margin:0'>";
  for (int i = 0; i < depth; ++i) html += "<div style='overflow:hidden;opacity:1'><span>";
  html += "<div style='position:relative;z-index:1'>x</div><div style='position:relative;z-index:-1'>y</div>";
  const TPaintedDocument d(html);
  EXPECT_EQ(Lines(d, "clip push").size(), Lines(d, "clip pop").size());
  EXPECT_EQ(Lines(d, "text ").size(), 2u);
  const TTavraPaintStats& stats = d.Painter.Stats();
  EXPECT_EQ(stats.LayerEntries, 2u);
  // The path down to the two listed boxes is opened and closed once for each of the two
  // runs (below zero, and zero and above).
  EXPECT_LE(stats.PathSteps, static_cast<uint64_t>(4 * (2 * depth + 4)));
  // Each phase looks at every box once (three phases, and the layers' own walks).
  uint64_t boxes = 0;
  std::vector<const TTavraRenderItem*> pending{d.Document->GetRootRenderItem()};
  while (!pending.empty()) {
    const TTavraRenderItem* item = pending.back();
    pending.pop_back();
    ++boxes;
    for (const auto& child : item->Children) pending.push_back(child.get());
  }
  EXPECT_GE(boxes, static_cast<uint64_t>(2 * depth));
  EXPECT_LE(stats.ChildVisits, 4 * boxes);
}

// A sticky box is painted and hit where it sticks for the page's scroll position: held 60
// below the viewport top, never past the bottom of its 300 px parent.
TEST(PaintOrder, StickyBoxFollowsTheScrollPosition) {
  TPaintedDocument d(
      "<body style='margin:0'><div style='height:300px'><div style='height:20px'></div>"
      "<div id=s style='position:sticky;top:60px;height:20px;background:#000001'></div></div>"
      "<div style='height:2000px'></div>");
  struct TCase {
    float ScrollY;
    float Top;  // the box's top edge on the canvas
  };
  // Flow place 20: unscrolled it moves down 40; scrolled 100 it moves 140; scrolled 250
  // its parent's bottom (canvas 50) holds its bottom edge.
  const TCase cases[] = {{0, 60}, {100, 60}, {250, 30}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ScrollY);
    d.Host.Log.clear();
    d.Painter.PaintTree(d.Document->GetRootRenderItem(), d.Host, 0, nullptr, 0, -c.ScrollY);
    const std::string box = "0," + testing::LayoutNumber(c.Top) + ",800,20";
    EXPECT_EQ(Joined(Lines(d, "fill #000001")), "fill #000001 border=" + box + " clip=" + box + "\n");
    // Layout keeps the flow place; painting undoes its shift.
    EXPECT_EQ(testing::ElementWithId(*d.Document, "s")->FirstRenderItem()->Pos.Y, 20);
    // Hit where it is painted (client y = Top + 5), not at its flow place.
    const TTavraElement* hit = d.Document->ElementAtPoint(5, c.Top + 5 + c.ScrollY, 5, c.Top + 5);
    ASSERT_NE(hit, nullptr);
    std::string id;
    hit->GetAttr(id, "id", "");
    EXPECT_EQ(id, "s");
    const TTavraElement* flow = d.Document->ElementAtPoint(5, 25, 5, 25 - c.ScrollY);
    if (flow) flow->GetAttr(id, "id", "");
    EXPECT_TRUE(!flow || id != "s");
  }
}

TEST(PaintOrder, MatrixAndThumbHelpers) {
  struct TMatrixCase {
    TTavraMatrix M;
    bool Degenerate;
  };
  const TMatrixCase matrices[] = {
      {{1, 0, 0, 1, 0, 0}, false},   {{0, 0, 0, 0, 0, 0}, true},     {{1, 2, 2, 4, 0, 0}, true},
      {{1e-6f, 0, 0, 1e-6f, 0, 0}, false}, {{2e7f, 0, 0, 1, 0, 0}, true}, {{1, 0, 0, 1, NAN, 0}, true},
      {{1, 0, 0, 1, 0, 1.5e7f}, true},
  };
  for (const TMatrixCase& c : matrices) EXPECT_EQ(IsDegenerateMatrix(c.M), c.Degenerate) << c.M.a << " " << c.M.e;
  struct TThumbCase {
    float Track, Range, Position, Offset, Length;
  };
  const TThumbCase thumbs[] = {
      {100, 400, 0, 0, 24}, {100, 400, 400, 76, 24}, {100, 200, 0, 0, 100.0f * 100 / 300}, {10, 5, 5, 0, 10},
  };
  for (const TThumbCase& c : thumbs) {
    float offset = -1, length = -1;
    ScrollThumbGeometry(c.Track, c.Range, c.Position, offset, length);
    EXPECT_NEAR(offset, c.Offset, 1e-4);
    EXPECT_NEAR(length, c.Length, 1e-4);
  }
}

// tavra-layout --paint prints the box tree, a "(paint)" line and the same drawing log.
TEST(PaintTool, PrintsTheBoxTreeThenTheDrawingCalls) {
  const std::string tool = testing::SiblingProgram("tavra-layout");
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  const auto dir = std::filesystem::temp_directory_path() / ("tavra-paint-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "page.html";
  const char* html =
      "<body style='margin:0'><div style='border:2px solid red;background:#00ff00;width:30px'>a</div>"
      "<ul><li>b</ul><p><u>c</u></p>";
  std::ofstream(file) << html;
  int status = -1;
  const std::string out = testing::RunAndCapture(tool + " " + file.string() + " --paint --width 300", status);
  EXPECT_EQ(status, 0);
  const TPaintedDocument d(html, 300);
  EXPECT_EQ(out, d.Boxes() + "(paint)\n" + d.Paint());
  EXPECT_NE(out.find("\nborder 0,0,34,23 left=2 solid #ff0000"), std::string::npos) << out;
  EXPECT_NE(out.find("\nmarker disc index=-1 "), std::string::npos) << out;
  EXPECT_NE(out.find("\ntext \"c\" "), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavra
