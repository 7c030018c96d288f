// Block and float layouts of small documents, worked out by hand with the fixed-metric
// host, through the code tavra-layout prints with. Plain cases equal what a browser gives;
// the comments mark where this engine's rules part from CSS on purpose.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavra/dom/element.h"
#include "tests/tavra/support/layoutdump.h"
#include "tests/tavra/support/toolrun.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

// One document with the dump it must produce. The members point at string literals, so a row owns
// nothing and can live in a constant table. Expected is compared as a whole: an extra, missing or
// reordered box fails a case just as a wrong coordinate does.
struct TLayoutCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, or GoogleTest rejects it.
  const char* Name;
  // Markup laid out at the default viewport. Rows set the body margin to 0 so that coordinates
  // start at the corner; UserAgentBodyMargin leaves that out on purpose and gets 8 px at each
  // side.
  const char* Html;
  // One line a box, indented two spaces a level, with a newline after the last line too. Positions
  // are absolute and sizes are those of the border box: in NestedAutoMarginsAndMinPercent, div#i
  // starts at 50 + 10 + (600 - 300) / 2 = 210, and div#o is 600 + 10 = 610 wide.
  const char* Expected;
};

// 06: between siblings a negative bottom margin and a positive top margin give the larger
// gap (20), where CSS adds them (10). 08: an empty block's margins collapse through it into
// the next gap (25). 11-13: the root box contains its floats.
const TLayoutCase kCases[] = {
    {"BlockWidthsPercentAndEdges",
     R"(<body style="margin:0"><div id=a style="width:50%;height:10px"></div><div id=b style="padding:5px;border:2px solid;height:10px"></div>)",
     R"(html x=0 y=0 w=800 h=34
  body x=0 y=0 w=800 h=34
    div#a x=0 y=0 w=400 h=10
    div#b x=0 y=10 w=800 h=24
)"},
    {"AutoMargins",
     R"(<body style="margin:0"><div id=a style="width:200px;margin:0 auto;height:10px"></div><div id=b style="width:200px;margin-left:auto;height:10px"></div><div id=c style="width:900px;margin:0 auto;height:10px"></div>)",
     R"(html x=0 y=0 w=800 h=30
  body x=0 y=0 w=800 h=30
    div#a x=300 y=0 w=200 h=10
    div#b x=600 y=10 w=200 h=10
    div#c x=0 y=20 w=900 h=10
)"},
    {"PercentMarginsAndPaddingsAgainstWidth",
     R"(<body style="margin:0"><div id=p style="width:400px"><div id=c style="width:50%;margin-left:10%;padding-left:5%;margin-top:10%;height:10px"></div></div>)",
     R"(html x=0 y=0 w=800 h=50
  body x=0 y=40 w=800 h=10
    div#p x=0 y=40 w=400 h=10
      div#c x=40 y=40 w=220 h=10
)"},
    {"MinAndMaxWidth",
     R"(<body style="margin:0"><div id=a style="width:500px;max-width:300px;height:5px"></div><div id=b style="width:100px;min-width:200px;height:5px"></div><div id=c style="max-width:50%;height:5px"></div><div id=d style="max-width:100px;min-width:150px;height:5px"></div>)",
     R"(html x=0 y=0 w=800 h=20
  body x=0 y=0 w=800 h=20
    div#a x=0 y=0 w=300 h=5
    div#b x=0 y=5 w=200 h=5
    div#c x=0 y=10 w=400 h=5
    div#d x=0 y=15 w=150 h=5
)"},
    {"BorderBox",
     R"(<body style="margin:0"><div id=a style="box-sizing:border-box;width:200px;padding:10px;border:5px solid;height:100px"></div><div id=b style="width:200px;padding:10px;border:5px solid;height:100px"></div>)",
     R"(html x=0 y=0 w=800 h=230
  body x=0 y=0 w=800 h=230
    div#a x=0 y=0 w=200 h=100
    div#b x=0 y=100 w=230 h=130
)"},
    {"SiblingMarginsCollapse",
     R"(<body style="margin:0"><div id=a style="height:10px;margin-bottom:20px"></div><div id=b style="height:10px;margin-top:30px;margin-bottom:30px"></div><div id=c style="height:10px;margin-top:20px;margin-bottom:20px"></div><div id=d style="height:10px;margin-top:-10px;margin-bottom:-10px"></div><div id=e style="height:10px;margin-top:20px"></div>)",
     R"(html x=0 y=0 w=800 h=140
  body x=0 y=0 w=800 h=140
    div#a x=0 y=0 w=800 h=10
    div#b x=0 y=40 w=800 h=10
    div#c x=0 y=80 w=800 h=10
    div#d x=0 y=100 w=800 h=10
    div#e x=0 y=130 w=800 h=10
)"},
    {"ParentAndFirstChildMarginsCollapse",
     R"(<body style="margin:0"><div id=z style="height:10px"></div><div id=p style="margin-top:10px"><div id=c style="margin-top:20px;height:10px"></div></div>)",
     R"(html x=0 y=0 w=800 h=40
  body x=0 y=0 w=800 h=40
    div#z x=0 y=0 w=800 h=10
    div#p x=0 y=30 w=800 h=10
      div#c x=0 y=30 w=800 h=10
)"},
    {"MarginsCollapseThroughEmptyBlock",
     R"(<body style="margin:0"><div id=a style="height:10px;margin-bottom:10px"></div><div id=e style="margin-top:15px;margin-bottom:25px"></div><div id=b style="margin-top:5px;height:10px"></div>)",
     R"(html x=0 y=0 w=800 h=45
  body x=0 y=0 w=800 h=45
    div#a x=0 y=0 w=800 h=10
    div#e x=0 y=25 w=800 h=0
    div#b x=0 y=35 w=800 h=10
)"},
    {"LastChildBottomMarginMovesToParent",
     R"(<body style="margin:0"><div id=p style="margin-bottom:5px"><div id=c style="height:10px;margin-bottom:20px"></div></div><div id=n style="height:10px"></div><div id=q style="padding-bottom:1px"><div id=d style="height:10px;margin-bottom:20px"></div></div>)",
     R"(html x=0 y=0 w=800 h=71
  body x=0 y=0 w=800 h=71
    div#p x=0 y=0 w=800 h=10
      div#c x=0 y=0 w=800 h=10
    div#n x=0 y=30 w=800 h=10
    div#q x=0 y=40 w=800 h=31
      div#d x=0 y=40 w=800 h=10
)"},
    {"Clearance",
     R"(<body style="margin:0"><div id=a style="height:5px"></div><div id=f style="float:left;width:100px;height:50px"></div><div id=r style="float:right;width:100px;height:70px"></div><div id=l style="clear:left;height:10px"></div><div id=b style="clear:both;height:10px"></div>)",
     R"(html x=0 y=0 w=800 h=85
  body x=0 y=0 w=800 h=85
    div#a x=0 y=0 w=800 h=5
    div#f x=0 y=5 w=100 h=50
    div#r x=700 y=5 w=100 h=70
    div#l x=0 y=55 w=800 h=10
    div#b x=0 y=75 w=800 h=10
)"},
    {"FloatsSideBySide",
     R"(<body style="margin:0"><div id=f1 style="float:left;width:100px;height:20px"></div><div id=f2 style="float:left;width:150px;height:30px;margin-left:10px"></div><div id=r1 style="float:right;width:100px;height:10px"></div><div id=r2 style="float:right;width:50px;height:10px"></div><div id=n style="height:5px"></div>)",
     R"(html x=0 y=0 w=800 h=30
  body x=0 y=0 w=800 h=5
    div#f1 x=0 y=0 w=100 h=20
    div#f2 x=110 y=0 w=150 h=30
    div#r1 x=700 y=0 w=100 h=10
    div#r2 x=650 y=0 w=50 h=10
    div#n x=0 y=0 w=800 h=5
)"},
    {"FloatWrapsBelowTallerNeighbour",
     R"(<body style="margin:0"><div id=f1 style="float:left;width:300px;height:20px"></div><div id=f2 style="float:left;width:300px;height:30px"></div><div id=f3 style="float:left;width:300px;height:10px"></div><div id=n style="height:5px"></div>)",
     R"(html x=0 y=0 w=800 h=40
  body x=0 y=0 w=800 h=5
    div#f1 x=0 y=0 w=300 h=20
    div#f2 x=300 y=0 w=300 h=30
    div#f3 x=0 y=30 w=300 h=10
    div#n x=0 y=0 w=800 h=5
)"},
    {"FloatWrapsBesideTallerFirst",
     R"(<body style="margin:0"><div id=f1 style="float:left;width:300px;height:30px"></div><div id=f2 style="float:left;width:300px;height:20px"></div><div id=f3 style="float:left;width:300px;height:10px"></div><div id=n style="height:5px"></div>)",
     R"(html x=0 y=0 w=800 h=30
  body x=0 y=0 w=800 h=5
    div#f1 x=0 y=0 w=300 h=30
    div#f2 x=300 y=0 w=300 h=20
    div#f3 x=300 y=20 w=300 h=10
    div#n x=0 y=0 w=800 h=5
)"},
    {"BfcBesideAndBelowFloat",
     R"(<body style="margin:0"><div id=f style="float:left;width:200px;height:100px"></div><div id=o style="overflow:hidden;height:50px"></div><div id=w style="display:flow-root;width:700px;height:20px"></div><div id=n style="height:5px"></div>)",
     R"(html x=0 y=0 w=800 h=125
  body x=0 y=0 w=800 h=125
    div#f x=0 y=0 w=200 h=100
    div#o x=200 y=0 w=600 h=50
    div#w x=0 y=100 w=700 h=20
    div#n x=0 y=120 w=800 h=5
)"},
    {"BfcContainsItsFloats",
     R"(<body style="margin:0"><div id=bfc style="overflow:hidden"><div id=f style="float:left;width:50px;height:40px"></div><div id=n style="height:10px"></div></div><div id=after style="height:5px"></div>)",
     R"(html x=0 y=0 w=800 h=45
  body x=0 y=0 w=800 h=45
    div#bfc x=0 y=0 w=800 h=40
      div#f x=0 y=0 w=50 h=40
      div#n x=0 y=0 w=800 h=10
    div#after x=0 y=40 w=800 h=5
)"},
    {"RelativeOffsets",
     R"(<body style="margin:0"><div id=a style="position:relative;left:10px;top:5px;height:10px"></div><div id=b style="position:relative;right:20px;bottom:4px;height:10px"></div>)",
     R"(html x=0 y=0 w=800 h=20
  body x=0 y=0 w=800 h=20
    div#a x=10 y=5 w=800 h=10
    div#b x=-20 y=6 w=800 h=10
)"},
    // A percentage top or bottom in a parent of auto height counts as auto (a and d fall
    // back to their bottom); in a 100 px parent it resolves (b 50 down, c 20 up).
    {"RelativePercentagesNeedADefiniteHeight",
     R"(<body style="margin:0"><div id=a style="position:relative;top:50%;height:10px"></div><div id=p style="height:100px"><div id=b style="position:relative;top:50%;height:10px"></div><div id=c style="position:relative;bottom:20%;height:10px"></div></div><div id=q><div id=d style="position:relative;top:50%;bottom:10px;height:10px"></div></div>)",
     R"(html x=0 y=0 w=800 h=120
  body x=0 y=0 w=800 h=120
    div#a x=0 y=0 w=800 h=10
    div#p x=0 y=10 w=800 h=100
      div#b x=0 y=60 w=800 h=10
      div#c x=0 y=0 w=800 h=10
    div#q x=0 y=110 w=800 h=10
      div#d x=0 y=100 w=800 h=10
)"},
    {"FloatShrinksToContent",
     R"(<body style="margin:0"><div id=f style="float:left;padding:5px"><div id=c style="width:120px;height:10px"></div></div><div id=n style="height:5px"></div>)",
     R"(html x=0 y=0 w=800 h=20
  body x=0 y=0 w=800 h=5
    div#f x=0 y=0 w=130 h=20
      div#c x=5 y=5 w=120 h=10
    div#n x=0 y=0 w=800 h=5
)"},
    {"EdgesAndAspectRatio",
     R"(<body style="margin:0"><div id=a style="margin:5px;padding:3px;border:1px solid;width:100px;height:10px"></div><div id=r style="width:300px;aspect-ratio:2"></div>)",
     R"(html x=0 y=0 w=800 h=178
  body x=0 y=5 w=800 h=173
    div#a x=5 y=5 w=108 h=18
    div#r x=0 y=28 w=300 h=150
)"},
    {"UserAgentBodyMargin",
     R"(<body><div id=main style="height:20px;margin-top:30px"></div><p style="height:10px"></p></body>)",
     R"(html x=0 y=0 w=800 h=92
  body x=8 y=30 w=784 h=46
    div#main x=8 y=30 w=784 h=20
    p x=8 y=66 w=784 h=10
)"},
    {"NestedAutoMarginsAndMinPercent",
     R"(<body style="margin:0"><div id=o style="width:600px;margin-left:50px;border-left:10px solid"><div id=i style="width:50%;margin-left:auto;margin-right:auto;height:10px"></div><div id=j style="min-width:110%;height:10px"></div></div>)",
     R"(html x=0 y=0 w=800 h=20
  body x=0 y=0 w=800 h=20
    div#o x=50 y=0 w=610 h=20
      div#i x=210 y=0 w=300 h=10
      div#j x=60 y=10 w=660 h=10
)"},
};

// Empty fixture that carries the table row. The plain tests below share its name but run as
// BlockLayout.*, while the table's run as Documents/BlockLayout.*, so a filter on the first
// pattern leaves the table out.
class BlockLayout : public ::testing::TestWithParam<TLayoutCase> {};

// Runs once for each row of kCases, each time with a freshly built document, so no row depends on
// the layout of another.
TEST_P(BlockLayout, BoxTreeEqualsHandComputedTable) {
  const TLayoutCase& c = GetParam();
  // No size is passed, so the default viewport applies. The tables expect html at w=800, and a
  // change of that default would shift auto widths and percentages throughout them.
  TLaidOutDocument laid(c.Html);
  // As a trace, SiblingMarginsCollapse: a ends at 10, the larger of 20 and 30 puts b at 40; b ends
  // at 50 and the larger of 30 and 20 puts c at 80; c ends at 90 and 20 with -10 leaves 10, so d
  // is at 100; d ends at 110 and -10 with 20 leaves 20, so e is at 130.
  EXPECT_EQ(laid.Dump(), c.Expected);
}

// The lambda names each instance after its row instead of its index, so a failure report points at
// the document and stays the same when rows are inserted. LayoutTool below picks a row by index,
// though, so the order of the table matters there.
INSTANTIATE_TEST_SUITE_P(Documents, BlockLayout, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TLayoutCase>& info) { return info.param.Name; });

// Guards against a width of 800 being assumed anywhere on the path: at 400 the 50% box is 200 wide
// and the 200 left over is split into two auto margins of 100.
TEST(BlockLayout, NarrowerViewportChangesPercentagesAndAutoMargins) {
  TLaidOutDocument laid(R"(<body style="margin:0"><div id=a style="width:50%;margin:0 auto;height:10px"></div>)", 400,
                        300);
  // The viewport height of 300 does not show: html and body are as high as their 10 px of content.
  EXPECT_EQ(laid.Dump(),
            "html x=0 y=0 w=400 h=10\n"
            "  body x=0 y=0 w=400 h=10\n"
            "    div#a x=100 y=0 w=200 h=10\n");
}

// The div holds text next to a block, so the text is wrapped in an anonymous block and the
// paragraph follows it as a sibling. The expected height is the sum of the two, 19.2 + 10 = 29.2.
TEST(BlockLayout, AnonymousBlocksAndTextRunsAreNamed) {
  // One line of 16 px text: 8 px a byte, 19.2 high (line-height normal, no strut); the
  // white space after the paragraph is dropped.
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div id=d>one two three four five six<p style="height:10px;margin:0"></p>  </div>)");
  // Runs advance by their byte count times 8: "three" starts at 64 and is 40 wide, so the next
  // space starts at 104. The line row spans the full 800 although its text ends at 192 + 24 = 216.
  EXPECT_EQ(laid.Dump(),
            "html x=0 y=0 w=800 h=29.2\n"
            "  body x=0 y=0 w=800 h=29.2\n"
            "    div#d x=0 y=0 w=800 h=29.2\n"
            "      (anonymous) x=0 y=0 w=800 h=19.2\n"
            "        (line) x=0 y=0 w=800 h=19.2\n"
            "        \"one\" x=0 y=0 w=24 h=19.2\n"
            "        \" \" x=24 y=0 w=8 h=19.2\n"
            "        \"two\" x=32 y=0 w=24 h=19.2\n"
            "        \" \" x=56 y=0 w=8 h=19.2\n"
            "        \"three\" x=64 y=0 w=40 h=19.2\n"
            "        \" \" x=104 y=0 w=8 h=19.2\n"
            "        \"four\" x=112 y=0 w=32 h=19.2\n"
            "        \" \" x=144 y=0 w=8 h=19.2\n"
            "        \"five\" x=152 y=0 w=32 h=19.2\n"
            "        \" \" x=184 y=0 w=8 h=19.2\n"
            "        \"six\" x=192 y=0 w=24 h=19.2\n"
            "      p x=0 y=19.2 w=800 h=10\n");
}

// The dump shortens the text it uses as a name, and this fixes where: of 26 letters the first 20,
// a to t, remain, followed by an ellipsis.
TEST(BlockLayout, LongTextRunNameIsCutAtTwentyCharacters) {
  TLaidOutDocument laid("<body><div><span>abcdefghijklmnopqrstuvwxyz</span><div></div></div>");
  // The closing quote and the space belong to the searched text, so a name that goes on after the
  // ellipsis does not match. Coordinates are left out because the test is not about them.
  EXPECT_NE(laid.Dump().find("\"abcdefghijklmnopqrst\u2026\" "), std::string::npos) << laid.Dump();
}

// Two rules in one document: an li with no content still takes the height of a line, and a width
// raised by min-width must reach the children, not just the box itself.
TEST(BlockLayout, EmptyListItemIsOneLineHighAndImposedMinWidthRelaysOut) {
  // The child has no width of its own, so it shows which width its parent's content was laid out
  // at: 300 if the content followed the raised width, 100 if it kept the specified one. Being 5
  // high, it brings the total to 19.2 + 5 = 24.2.
  TLaidOutDocument laid(
      R"(<body style="margin:0"><ul style="margin:0;padding:0"><li id=i></li></ul><div id=m style="width:100px;min-width:300px"><div id=c style="height:5px"></div></div>)");
  // 16 px font: line height 1.2 em. The min-width re-lays the content out at 300.
  EXPECT_EQ(laid.Dump(),
            "html x=0 y=0 w=800 h=24.2\n"
            "  body x=0 y=0 w=800 h=24.2\n"
            "    ul x=0 y=0 w=800 h=19.2\n"
            "      li#i x=0 y=0 w=800 h=19.2\n"
            "    div#m x=0 y=19.2 w=300 h=5\n"
            "      div#c x=0 y=19.2 w=300 h=5\n");
}

// Trace: a ends at 5, the float covers 5 to 55, and the cleared box starts its margin there, which
// gives 55 + 10 = 65.
TEST(BlockLayout, ClearedBoxKeepsItsTopMarginBelowTheFloats) {
  // Clearance moves the margin box below the floats; the top margin then applies in full
  // (CSS would put the border edge at the float bottom, 55).
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div id=a style="height:5px"></div><div id=f style="float:left;width:100px;height:50px"></div><div id=c style="clear:left;margin-top:10px;height:10px"></div>)");
  EXPECT_NE(laid.Dump().find("div#c x=0 y=65 w=800 h=10\n"), std::string::npos) << laid.Dump();
}

// A box moved after its layout takes the floats it placed along, so that what is laid out
// later meets them where they are drawn: a top margin that grows when a child's collapses
// through it (alone, and with the gap before it), and auto margins that centre the box.
TEST(BlockLayout, FloatsMoveWithTheBoxThatPlacedThem) {
  // A document fragment and the dump lines it must give. Just these lines are checked, since the
  // point is where the float and the text beside it end up.
  struct TCase {
    const char* Name;
    // Holds one %s, which the loop replaces with the float and its text; a fragment without it
    // would make the replace throw.
    const char* Html;
    // Searched for as substrings, so indentation is left out, while the newline at the end keeps a
    // longer height such as 19.25 from matching 19.2.
    std::vector<const char*> Lines;
  };
  // The overflow makes div#o a formatting context, so it contains the float and its height can be
  // checked: 20 of margin plus 50 of float gives the 70 of the second case. Zero margins on body
  // and p leave the margins written in the cases as the ones at work.
  const char* const head = "<!DOCTYPE html><style>body{margin:0} p{margin:0}</style><div id=o style='overflow:hidden'>";
  // The float is taller than two lines of 19.2 but shorter than three, so some of the later
  // paragraphs start beside it and a later one starts below it.
  const char* const floatA = "<span id=f style='float:left;width:50px;height:50px'></span>a";
  // First case: the margin moves the float to 20..70. Lines follow at 20, 39.2, 58.4 and 77.6, so
  // c is still beside the float at x=50 and d is clear of it at x=0. Had the float stayed at
  // 0..50, c would start at x=0. In the last case the box is centred at (400 - 200) / 2 = 100, so
  // the float ends at 150, where b starts.
  const std::vector<TCase> cases = {
      {"a margin collapsed through the box",
       "<div><p style='margin-top:20px'>%s</p></div><p>b</p><p>c</p><p>d</p>",
       {"span#f x=0 y=20 w=50 h=50\n", "\"c\" x=50 y=58.4 w=8 h=19.2\n", "\"d\" x=0 y=77.6 w=8 h=19.2\n"}},
      {"the floats count towards the height of their formatting context",
       "<div><p style='margin-top:20px'>%s</p></div>",
       {"div#o x=0 y=0 w=400 h=70\n", "span#f x=0 y=20 w=50 h=50\n"}},
      {"a margin collapsed through the box and with the gap before it",
       "<div style='height:10px;margin-bottom:30px'></div><div><p style='margin-top:20px'>%s</p></div>"
       "<p>b</p><p>c</p><p>d</p>",
       {"span#f x=0 y=40 w=50 h=50\n", "\"c\" x=50 y=78.4 w=8 h=19.2\n", "\"d\" x=0 y=97.6 w=8 h=19.2\n"}},
      {"auto margins", "<div style='width:200px;margin:0 auto'>%s</div><p>b</p>",
       {"span#f x=100 y=0 w=50 h=50\n", "\"b\" x=150 y=19.2 w=8 h=19.2\n"}},
  };
  for (const TCase& c : cases) {
    // A copy, because the placeholder is replaced in place.
    std::string body = c.Html;
    body.replace(body.find("%s"), 2, floatA);
    // Closes the div that head left open. The viewport of 400 is what the widths and the centring
    // in the cases are worked out for.
    TLaidOutDocument laid(std::string(head) + body + "</div>", 400, 300);
    const std::string dump = laid.Dump();
    // Non-fatal checks, so one run reports each line that is absent, with the case name and the
    // whole dump.
    for (const char* line : c.Lines) EXPECT_NE(dump.find(line), std::string::npos) << c.Name << ": " << line << dump;
  }
}

// The print rule comes second with the same specificity, so it would win with 99 if it were
// applied at all; a height of 7 shows that it was left out, not merely overridden.
TEST(BlockLayout, MediaScreenRulesApply) {
  TLaidOutDocument laid(
      R"(<style>@media screen { #a { height: 7px } } @media print { #a { height: 99px } }</style><body style="margin:0"><div id=a></div>)");
  EXPECT_NE(laid.Dump().find("div#a x=0 y=0 w=800 h=7\n"), std::string::npos) << laid.Dump();
}

// Runs the real program and checks its output and exit status. The steps share one page file,
// rewritten between them, and one status variable, so their order matters.
TEST(LayoutTool, PrintsTheSameTreeAsTheLayoutCode) {
  const std::string tool = testing::SiblingProgram("tavra-layout");
  // Fatal, since each later step runs this program and would fail for the same reason.
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("tavra-layout-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "page.html";
  // Html and Expected come from the same row, so the check holds for whichever row stands at this
  // index. Inserting a row earlier in the table would change the document used.
  const TLayoutCase& c = kCases[13];  // a BFC beside and below a float
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // the tool reads the file.
  std::ofstream(file) << c.Html;
  // Starts as a value that is not success, so a call that failed to set it could not pass for exit
  // status 0.
  int status = -1;
  EXPECT_EQ(testing::RunAndCapture(tool + " " + file.string(), status), c.Expected);
  EXPECT_EQ(status, 0);
  // Width and height: percentages follow the width; the root's height does not follow the
  // viewport here, since no box asks for it.
  std::ofstream(file) << R"(<body style="margin:0"><div id=h style="width:25%;height:10px"></div>)";
  // The percentage is taken of the given width, 25% of 200 = 50, and html stays 10 high, not 100.
  EXPECT_EQ(testing::RunAndCapture(tool + " " + file.string() + " --width 200 --height 100", status),
            "html x=0 y=0 w=200 h=10\n  body x=0 y=0 w=200 h=10\n    div#h x=0 y=0 w=50 h=10\n");
  EXPECT_EQ(status, 0);
  // Without a file the tool must fail. Just the status is checked; the message goes to the null
  // device to keep the test log quiet.
  testing::RunAndCapture(tool + " 2>/dev/null", status);
  EXPECT_NE(status, 0);
  testing::RunAndCapture(tool + " " + (dir / "missing.html").string() + " 2>/dev/null", status);
  EXPECT_NE(status, 0);
  // The C number parsers accept "nan" as a number, so the tool has to refuse it by value and not
  // by a failed conversion.
  testing::RunAndCapture(tool + " " + file.string() + " --width nan 2>/dev/null", status);
  EXPECT_NE(status, 0);
  // A list of widths lays the one document out at each in turn and prints the last layout.
  std::ofstream(file) << R"(<body style="margin:0"><div id=h style="width:25%;height:10px"></div>)"
                      << R"(<p style="margin:0">words that wrap at the narrow width</p>)";
  // Reference output at a single width. At 8 px a letter, 100 px holds 12 letters, so the text
  // breaks into "words that", "wrap at the" and "narrow width": 3 x 19.2 = 57.6.
  const std::string once = testing::RunAndCapture(tool + " " + file.string() + " --width 100", status);
  EXPECT_NE(once.find("div#h x=0 y=0 w=25 h=10\n"), std::string::npos) << once;
  EXPECT_NE(once.find("p x=0 y=10 w=100 h=57.6\n"), std::string::npos) << once;  // three lines
  // Goes from wide to narrow, wider again and back to narrow. Output equal to that of a single
  // layout shows that nothing of the earlier widths stays in the document.
  EXPECT_EQ(testing::RunAndCapture(tool + " " + file.string() + " --width 800,100,1200,100", status), once);
  EXPECT_EQ(status, 0);
  // An empty item at the end, at the start or in the middle, and a width of zero: each makes the
  // whole list an error, even though it also holds a usable width.
  for (const char* bad : {"800,", ",800", "800,,375", "800,0"}) {
    testing::RunAndCapture(tool + " " + file.string() + " --width " + bad + " 2>/dev/null", status);
    EXPECT_NE(status, 0) << bad;
  }
  // The list itself is valid here; it is the combination with painting that must be refused.
  testing::RunAndCapture(tool + " " + file.string() + " --width 800,375 --paint 2>/dev/null", status);
  EXPECT_NE(status, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavra
