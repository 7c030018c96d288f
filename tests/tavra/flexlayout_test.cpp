// Flex layouts of small documents, worked out by hand with the fixed-metric host (8 px a
// byte of 16 px text, lines 19.2 px, ascent 14.4 px), read through the box tree
// tavra-layout prints.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tavra/layout/flex.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

// The dump's lines without their indentation.
std::vector<std::string> Boxes(const std::string& dump) {
  std::vector<std::string> out;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find_first_not_of(' ')));
  return out;
}

bool HasBox(const std::vector<std::string>& boxes, const std::string& wanted) {
  for (const auto& b : boxes)
    if (b == wanted) return true;
  return false;
}

struct TFlexCase {
  const char* Name;
  const char* Html;
  std::vector<std::string> Expected;  // lines that must appear in the box tree
};

const TFlexCase kCases[] = {
    // 32 + 100 + 50 + two 10 px gaps leave 198 px: a grows by 49.5, b by 148.5; d is
    // centred in the 20 px line.
    {"GrowGapsAndCenter",
     R"(<body style="margin:0"><div id=c style="display:flex;width:400px;column-gap:10px"><div id=a style="flex-grow:1;height:20px">aaaa</div><div id=b style="width:100px;flex-grow:3"></div><div id=d style="width:50px;align-self:center;height:10px"></div></div>)",
     {"div#c x=0 y=0 w=400 h=20", "div#a x=0 y=0 w=81.5 h=20", "div#b x=91.5 y=0 w=248.5 h=20",
      "div#d x=350 y=5 w=50 h=10"}},
    // Factors summing below 1 hand out only that share of the free space.
    {"GrowFactorsBelowOne",
     R"(<body style="margin:0"><div style="display:flex;width:300px"><div id=a style="flex:0.4 1 100px;height:5px"></div><div id=b style="flex:0.4 1 100px;height:5px"></div></div><div style="display:flex;width:300px"><div id=c style="flex:1 1 100px;height:5px"></div><div id=d style="flex:1 1 100px;height:5px"></div></div>)",
     {"div#a x=0 y=0 w=140 h=5", "div#b x=140 y=0 w=140 h=5", "div#c x=0 y=5 w=150 h=5",
      "div#d x=150 y=5 w=150 h=5"}},
    // b first by its order; c wraps (220 + 20 + 100 > 300); the second line starts after the
    // 20 px first line and the 10 px row gap.
    {"WrapOrderAndGaps",
     R"(<body style="margin:0"><div id=w style="display:flex;flex-wrap:wrap;width:300px;gap:10px 20px;align-items:flex-start"><div id=a style="width:100px;height:10px"></div><div id=b style="width:100px;height:20px;order:-1"></div><div id=c style="width:100px;height:30px"></div></div>)",
     {"div#w x=0 y=0 w=300 h=60", "div#a x=120 y=0 w=100 h=10", "div#b x=0 y=0 w=100 h=20",
      "div#c x=0 y=30 w=100 h=30"}},
    // Under wrap-reverse the lines stack from the cross end: the 30 px line first.
    {"WrapReverse",
     R"(<body style="margin:0"><div style="display:flex;flex-wrap:wrap-reverse;width:150px;align-items:flex-start"><div id=a style="width:100px;height:10px"></div><div id=b style="width:100px;height:30px"></div></div>)",
     {"div#a x=0 y=30 w=100 h=10", "div#b x=0 y=0 w=100 h=30"}},
    // x grows to fill the 200 px column; y's auto top margin gets nothing left, its auto left
    // margin pushes it to the right edge.
    {"ColumnGrowAndAutoMargins",
     R"(<body style="margin:0"><div id=col style="display:flex;flex-direction:column;height:200px;width:100px"><div id=x style="height:50px;flex-grow:1"></div><div id=y style="height:50px;margin-top:auto;width:40px;margin-left:auto"></div></div>)",
     {"div#col x=0 y=0 w=100 h=200", "div#x x=0 y=0 w=100 h=150", "div#y x=60 y=150 w=40 h=50"}},
    // Main-axis auto margins take the free space before justify-content sees it.
    {"MainAutoMarginsCentre",
     R"(<body style="margin:0"><div style="display:flex;width:300px;justify-content:flex-end"><div id=a style="width:100px;height:5px;margin:0 auto"></div></div>)",
     {"div#a x=100 y=0 w=100 h=5"}},
    // Baselines: p's is 28.8 px down, q's 14.4 + 5; space-between leaves 5 px after each; r
    // stretches to the 50 px line.
    {"BaselineSpaceBetweenStretch",
     R"(<body style="margin:0"><div style="display:flex;justify-content:space-between;width:310px;height:50px;align-items:baseline"><div id=p style="width:100px;font-size:32px">x</div><div id=q style="width:100px;margin-top:5px">y</div><div id=r style="width:100px;align-self:stretch"></div></div>)",
     {"div#p x=0 y=0 w=100 h=38.4", "div#q x=105 y=14.4 w=100 h=19.2", "div#r x=210 y=0 w=100 h=50"}},
    // Last-baseline alignment: q's only line lines up with p's second one (33.6 px down).
    {"LastBaseline",
     R"(<body style="margin:0"><div style="display:flex;align-items:last baseline"><div id=p style="width:100px">x<br>y</div><div id=q style="width:100px">z</div></div>)",
     {"div#p x=0 y=0 w=100 h=38.4", "div#q x=100 y=19.2 w=100 h=19.2"}},
    // 100 px too much: shrunk by 3 x 200 against 1 x 100, b falls below its 90 px minimum,
    // is frozen there, and a takes the rest of the shrinking.
    {"ShrinkClampedAndRedistributed",
     R"(<body style="margin:0"><div style="display:flex;width:200px"><div id=a style="flex:0 3 200px;min-width:0;height:5px"></div><div id=b style="flex:0 1 100px;min-width:90px;height:5px"></div></div>)",
     {"div#a x=0 y=0 w=110 h=5", "div#b x=110 y=0 w=90 h=5"}},
    // space-between with one item packs it at the start, which row-reverse puts at the right.
    {"RowReverseSingleItem",
     R"(<body style="margin:0"><div style="display:flex;flex-direction:row-reverse;width:300px;justify-content:space-between"><div id=a style="width:100px;height:5px"></div></div><div style="display:flex;flex-direction:row-reverse;width:300px"><div id=b style="width:100px;height:5px"></div><div id=c style="width:50px;height:5px"></div></div>)",
     {"div#a x=200 y=0 w=100 h=5", "div#b x=200 y=5 w=100 h=5", "div#c x=150 y=5 w=50 h=5"}},
    // A definite height is not stretched; align-self self-end stretches like stretch.
    {"StretchOnlyAutoHeights",
     R"(<body style="margin:0"><div style="display:flex;width:300px;height:40px"><div id=a style="width:10px;height:10px"></div><div id=b style="width:10px;align-self:self-end"></div></div>)",
     {"div#a x=0 y=0 w=10 h=10", "div#b x=10 y=0 w=10 h=40"}},
    // A br ends the line even without wrapping and takes no place of its own.
    {"BreakEndsLine",
     R"(<body style="margin:0"><div id=f style="display:flex;width:300px;align-items:start"><div id=a style="width:10px;height:10px"></div><br><div id=b style="width:10px;height:10px"></div></div>)",
     {"div#f x=0 y=0 w=300 h=20", "div#a x=0 y=0 w=10 h=10", "div#b x=0 y=10 w=10 h=10"}},
    // A column of auto height is as tall as its items; percentages and a zero basis count as
    // content there.
    {"ColumnAutoHeight",
     R"(<body style="margin:0"><div id=f style="display:flex;flex-direction:column;width:100px"><div id=a style="flex-basis:0">x</div><div id=b style="flex-basis:50%">y</div></div>)",
     {"div#f x=0 y=0 w=100 h=38.4", "div#a x=0 y=0 w=100 h=19.2", "div#b x=0 y=19.2 w=100 h=19.2"}},
    // Lines taller than the container: space-around falls back to centring them.
    {"AlignContentSpaceAroundOverflowCentres",
     R"(<body style="margin:0"><div style="display:flex;flex-wrap:wrap;width:100px;height:20px;align-content:space-around"><div id=a style="width:100px;height:20px"></div><div id=b style="width:100px;height:20px"></div></div>)",
     {"div#a x=0 y=-10 w=100 h=20", "div#b x=0 y=10 w=100 h=20"}},
    // align-content center and flex-end on a taller container.
    {"AlignContentCenterAndEnd",
     R"(<body style="margin:0"><div style="display:flex;flex-wrap:wrap;width:100px;height:100px;align-content:center"><div id=a style="width:100px;height:20px"></div></div><div style="display:flex;flex-wrap:wrap;width:100px;height:100px;align-content:flex-end"><div id=b style="width:100px;height:20px"></div></div>)",
     {"div#a x=0 y=40 w=100 h=20", "div#b x=0 y=180 w=100 h=20"}},
    // Text between elements becomes one anonymous item; white space alone gives none.
    {"TextRunsBecomeAnonymousItems",
     R"(<body style="margin:0"><div id=f style="display:flex;width:300px;align-items:start"> <div id=a style="width:10px;height:10px"></div> ab cd <div id=b style="width:10px;height:10px"></div> </div>)",
     {"div#a x=0 y=0 w=10 h=10", "(anonymous) x=10 y=0 w=40 h=19.2", "div#b x=50 y=0 w=10 h=10"}},
    // An absolutely positioned child is no item.
    {"AbsoluteChildIsNoItem",
     R"(<body style="margin:0"><div style="display:flex;width:300px;justify-content:center"><div id=p style="position:absolute;width:20px;height:5px"></div><div id=a style="width:100px;height:5px"></div></div>)",
     {"div#a x=100 y=0 w=100 h=5"}},
    // Border-box items: the basis is the border box; both grow by 40 px. A column stretch
    // hands a border-box item its border box, so its padding stays inside its 30 px.
    {"BorderBoxItems",
     R"(<body style="margin:0"><div style="display:flex;width:300px"><div id=a style="box-sizing:border-box;flex:1 1 100px;padding:0 10px;height:5px"></div><div id=b style="flex:1 1 100px;padding:0 10px;height:5px"></div></div><div style="display:flex;flex-direction:column;width:100px"><div id=c style="box-sizing:border-box;padding:5px;height:30px;min-height:0"></div></div>)",
     {"div#a x=0 y=0 w=140 h=5", "div#b x=140 y=0 w=160 h=5", "div#c x=0 y=5 w=100 h=30"}},
    // Items with a width shrink down to the smaller of that width and their content's
    // minimum: empty ones share the 200 px overflow evenly; a 24-letter word (192 px) holds
    // c there and d takes the rest of the shrinking.
    {"SetWidthsShrinkToTheirContent",
     R"(<body style="margin:0"><div style="display:flex;width:300px"><div id=a style="width:250px;height:5px"></div><div id=b style="width:250px;height:5px"></div></div><div style="display:flex;width:300px;align-items:start"><div id=c style="width:250px">abcdefghijklmnopqrstuvwx</div><div id=d style="width:250px;height:5px"></div></div>)",
     {"div#a x=0 y=0 w=150 h=5", "div#b x=150 y=0 w=150 h=5", "div#c x=0 y=5 w=192 h=19.2",
      "div#d x=192 y=5 w=108 h=5"}},
    // The same in a column: two 80 px items in 100 px share the 60 px overflow (a browser
    // gives 50/50). In 30 px, c's line of text (19.2 px) holds it and d takes the rest.
    {"SetHeightsShrinkToTheirContentInAColumn",
     R"(<body style="margin:0"><div style="display:flex;flex-direction:column;height:100px"><div id=a style="height:80px"></div><div id=b style="height:80px"></div></div><div style="display:flex;flex-direction:column;height:30px"><div id=c style="height:80px">x</div><div id=d style="height:80px"></div></div>)",
     {"div#a x=0 y=0 w=800 h=50", "div#b x=0 y=50 w=800 h=50", "div#c x=0 y=100 w=800 h=19.2",
      "div#d x=0 y=119.2 w=800 h=10.8"}},
    // A box that clips its overflow has no automatic minimum: b shrinks past its 200 px
    // child like the empty a (a browser gives 150/150), and in the column e past its 60 px
    // child while f stops at its own 60 px content.
    {"ScrollContainersShrinkPastTheirContent",
     R"(<body style="margin:0"><div style="display:flex;width:300px"><div id=a style="width:250px"></div><div id=b style="width:250px;overflow:hidden"><div style="width:200px;height:5px"></div></div></div><div style="display:flex;flex-direction:column;height:100px"><div id=e style="height:80px;overflow:auto"><div style="height:60px"></div></div><div id=f style="height:80px"><div style="height:60px"></div></div></div><div style="display:flex;width:100px"><div id=g style="overflow-x:hidden;flex-basis:150px"><div style="width:120px;height:5px"></div></div></div>)",
     {"div#a x=0 y=0 w=150 h=5", "div#b x=150 y=0 w=150 h=5", "div#e x=0 y=5 w=800 h=40",
      "div#f x=0 y=45 w=800 h=60", "div#g x=0 y=105 w=100 h=5"}},
    // A box that clips its content may shrink below it, but the content still sets the
    // min-content width of the flex container around it: m's minimum is n's 200 px child,
    // so a gets the 100 px left (a browser: a = 100, m = 200, the same without the clip).
    {"ClippedContentSetsTheMinimumOfItsContainer",
     R"(<body style="margin:0"><div style="display:flex;width:300px"><div id=a style="width:250px;height:10px"></div><div id=m style="display:flex;flex:1;height:10px"><div id=n style="flex:1;overflow:hidden"><div style="width:200px;height:5px"></div></div></div></div><div style="display:flex;width:300px"><div id=b style="width:250px;height:10px"></div><div id=p style="display:flex;flex:1;height:10px"><div style="flex:1"><div style="width:200px;height:5px"></div></div></div></div>)",
     {"div#a x=0 y=0 w=100 h=10", "div#m x=100 y=0 w=200 h=10", "div#b x=0 y=10 w=100 h=10",
      "div#p x=100 y=10 w=200 h=10"}},
    // The same clipped item in an inline flex container of min-content width: 200 px, as in
    // a browser; the flex:1 item's zero basis asks for less than its content needs, which
    // the container's width does not go below. (No doctype: the line holds only the box.)
    {"ClippedContentSetsAMinContentWidth",
     R"(<body style="margin:0"><div id=i style="display:inline-flex;width:min-content"><div style="flex:1;overflow:hidden"><div style="width:200px;height:5px"></div></div></div>)",
     {"div#i x=0 y=0 w=200 h=5"}},
    // A toolbar: w, a flex:1 wrapper without min-width:0, holds a flex:1 title that clips
    // its one 180 px line (18 bytes of 20 px text). The wrapper keeps the title's width and
    // the 250 px button shrinks to 120 (a browser: 180, the title not cut).
    {"WrapperKeepsAClippedTitlesWidth",
     R"(<body style="margin:0"><div style="display:flex;width:300px;align-items:start"><div id=b style="width:250px;height:10px"></div><div id=w style="flex:1;display:flex"><div id=t style="flex:1;overflow:hidden;white-space:nowrap;font-size:20px">abcdefghi jklmnopq</div></div></div>)",
     {"div#b x=0 y=0 w=120 h=10", "div#w x=120 y=0 w=180 h=24", "div#t x=120 y=0 w=180 h=24"}},
    // An item's own width counts towards its container's minimum, not the smaller content
    // it holds: m keeps n's 150 px beside the 250 px a (a browser: m = 150, a = 150).
    {"ItemWidthSetsTheMinimumOfItsContainer",
     R"(<body style="margin:0"><div style="display:flex;width:300px;align-items:start"><div id=a style="width:250px;height:10px"></div><div id=m style="display:flex;flex:1"><div id=n style="width:150px;flex:none"><div style="width:100px;height:5px"></div></div></div></div>)",
     {"div#a x=0 y=0 w=150 h=10", "div#m x=150 y=0 w=150 h=5", "div#n x=150 y=0 w=150 h=5"}},
    // flex:1 under border-box: the zero basis still holds the 40 px of padding, so 420 px
    // are shared 1:1:2.
    {"BorderBoxZeroBasisKeepsItsPadding",
     R"(<body style="margin:0"><div style="display:flex;width:500px"><div id=a style="flex:1;box-sizing:border-box;padding:0 20px;height:5px"></div><div id=b style="flex:1;box-sizing:border-box;padding:0 20px;height:5px"></div><div id=c style="flex:2;height:5px"></div></div>)",
     {"div#a x=0 y=0 w=145 h=5", "div#b x=145 y=0 w=145 h=5", "div#c x=290 y=0 w=210 h=5"}},
    // justify-content center, and a column's flex-end.
    {"JustifyCenterAndColumnEnd",
     R"(<body style="margin:0"><div style="display:flex;width:300px;justify-content:center"><div id=a style="width:100px;height:5px"></div></div><div style="display:flex;flex-direction:column;height:100px;justify-content:flex-end"><div id=b style="height:20px"></div></div>)",
     {"div#a x=100 y=0 w=100 h=5", "div#b x=0 y=85 w=800 h=20"}},
};

class FlexLayout : public ::testing::TestWithParam<TFlexCase> {};

TEST_P(FlexLayout, BoxesEqualHandComputedOnes) {
  TLaidOutDocument laid(GetParam().Html);
  const std::string dump = laid.Dump();
  const auto boxes = Boxes(dump);
  for (const auto& wanted : GetParam().Expected) EXPECT_TRUE(HasBox(boxes, wanted)) << wanted << "\n" << dump;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlexLayout, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(FlexLayout, EmptyContainerHasNoLinesAndItsOuterHeightAsBaseline) {
  TLaidOutDocument laid(R"(<body style="margin:0"><div id=f style="display:flex;padding:3px;width:50px"> </div>)");
  const TTavraRenderItem* body = laid.Document->GetRootRenderItem()->Children[0].get();
  auto* flex = dynamic_cast<TTavraRenderFlex*>(body->Children[0].get());
  ASSERT_NE(flex, nullptr) << laid.Dump();
  EXPECT_TRUE(flex->Lines.empty());
  EXPECT_TRUE(flex->Children.empty());
  EXPECT_EQ(flex->Pos.Height, 0);
  EXPECT_EQ(flex->GetContentWidth(), 50);  // ContentWidth 0: the box's width stands
  EXPECT_EQ(flex->GetFirstBaseline(), 6);
  EXPECT_EQ(flex->GetLastBaseline(), 6);
}

// Huge factors are clamped and summed in 64 bits: five items of flex-grow 1e7 (or more)
// share the free space equally, and a factor too small for a thousandth does not grow. Run
// under the sanitizer build, which checks float-to-integer conversions in the flex code.
TEST(FlexLayout, HugeAndTinyFactorsShareFreeSpaceEvenly) {
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="display:flex;width:500px">)"
      R"(<div id=a style="flex:1e7 1 0;height:5px"></div><div id=b style="flex:1e7 1 0;height:5px"></div>)"
      R"(<div id=c style="flex:1e30 1 0;height:5px"></div><div id=d style="flex:1e7 1 0;height:5px"></div>)"
      R"(<div id=e style="flex:1e7 1 0;height:5px"></div><div id=t style="flex:0.0001 1 0;height:5px"></div></div>)"
      R"(<div style="display:flex;width:100px"><div id=s style="flex:0 1e9 200px;height:5px"></div><div id=u style="flex:0 0.0001 100px;height:5px"></div></div>)");
  const auto boxes = Boxes(laid.Dump());
  for (const char* wanted : {"div#a x=0 y=0 w=100 h=5", "div#b x=100 y=0 w=100 h=5", "div#c x=200 y=0 w=100 h=5",
                             "div#d x=300 y=0 w=100 h=5", "div#e x=400 y=0 w=100 h=5", "div#t x=500 y=0 w=0 h=5",
                             // all the shrinking falls on s; u's factor rounds to 0
                             "div#s x=0 y=5 w=0 h=5", "div#u x=0 y=5 w=100 h=5"})
    EXPECT_TRUE(HasBox(boxes, wanted)) << wanted << "\n" << laid.Dump();
}

TEST(FlexLayout, FactorsAreClampedThousandths) {
  struct {
    double Factor;
    int32_t Fallback, Expected;
  } const cases[] = {
      {0.4, 0, 400},     {1, 1000, 1000},  {1e7, 0, static_cast<int32_t>(kMaxFlexFactor)},
      {std::numeric_limits<double>::infinity(), 0, static_cast<int32_t>(kMaxFlexFactor)},
      {-1, 0, 0},        {-1, 1000, 1000}, {std::nan(""), 1000, 1000},
      {0.0004, 0, 0},    {0.0006, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(FlexFactorThousandths(c.Factor, c.Fallback), c.Expected) << c.Factor;
}

// Eight 50 px items and 31 px of free space: the shares of 31/7 px leave a residue of a few
// millionths, which must not move any item by a whole pixel.
TEST(FlexLayout, SpaceBetweenResidueMovesNothing) {
  std::string html = R"(<body style="margin:0"><div style="display:flex;width:431px;justify-content:space-between">)";
  for (int i = 0; i < 8; ++i) html += "<div id=i" + std::to_string(i) + R"( style="width:50px;height:5px"></div>)";
  TLaidOutDocument laid(html);
  const TTavraRenderItem* flex = laid.Document->GetRootRenderItem()->Children[0]->Children[0].get();
  ASSERT_EQ(flex->Children.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(flex->Children[static_cast<size_t>(i)]->Pos.X, i * (50 + 31.0 / 7), 0.01) << i;
}

// Anonymous items are the document's elements: building the render tree again frees the
// last build's instead of piling them up.
TEST(FlexLayout, AnonymousItemsAreFreedOnRebuild) {
  TLaidOutDocument laid(
      R"(<body><div style="display:flex">text <span>inline</span> more<div>x</div></div><div style="display:grid">grid text<div>y</div></div>)");
  const size_t before = laid.Document->Elements.size();
  size_t anonymous = 0;
  for (const auto& e : laid.Document->Elements) anonymous += e->IsAnonymous ? 1 : 0;
  EXPECT_GE(anonymous, 2u);
  for (int i = 0; i < 3; ++i) {
    laid.Document->RebuildRenderTree();
    laid.Document->Layout(800);
    EXPECT_EQ(laid.Document->Elements.size(), before);
  }
  EXPECT_NE(laid.Dump().find("(anonymous)"), std::string::npos);
}

}  // namespace
}  // namespace tavra

namespace tavra {
namespace {

// The element boxes (those with an id) of a dump, one a line, without their indentation.
std::string IdBoxes(const std::string& dump) {
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.find('#') != std::string::npos) out += line.substr(start) + "\n";
  }
  return out;
}

// An application shell: a column of full height with a header row, a main column and a
// footer, and percentage paddings and margins at every level. Percentages of edges take the
// containing block's width, vertical ones too.
constexpr const char* kAppShell =
    R"(<div id=shell style="display:flex;flex-direction:column;height:100vh;padding:2%">)"
    R"(<div id=header style="display:flex;padding:1% 3%"><div>Logo</div></div>)"
    R"(<div id=main style="display:flex;flex-direction:column;flex:1;padding:1%">)"
    R"(<div id=panel style="display:flex;flex-direction:column;margin:1%;padding:2%">)"
    R"(<div id=half style="width:50%;padding:1%">words<br>more</div></div></div>)"
    R"(<div id=footer style="padding:1%">Footer</div></div>)";

TEST(FlexLayout, AppShellGivesItsRowsItsWidthAndPercentagesTheirContainersWidths) {
  // At 800: the body is 784 wide (margins 8). The shell's padding is 2% of 784 = 15.68, so
  // its content is 752.64 wide from x = 23.68, and 600 high (100vh). Header, main and footer
  // are as wide as that: a single column line takes its container's width. The header's
  // padding is 1% of 752.64 = 7.5264 above and below: 19.2 + 15.05 = 34.25 high; the
  // footer likewise. Main grows into the rest: 600 - 2 x 34.2528 = 531.49, from
  // y = 8 + 15.68 + 34.2528 = 57.93. Main's padding is 1% of 752.64 = 7.5264, its content
  // 737.5872. The panel's margin is 1% of that (7.375872) and its padding 2% (14.751744): its
  // border box is 737.5872 - 14.751744 = 722.84 wide at x = 23.68 + 7.5264 + 7.375872 =
  // 38.58, its content 693.331968. Half is 50% of that, 346.666, with paddings of 1% of
  // 693.33 (6.9333) a side: 360.53 wide at x = 38.58 + 14.75 = 53.33, and two lines of 19.2
  // high plus 13.87: 52.27. The panel is 52.27 + 29.5 = 81.77 high.
  TLaidOutDocument wide(kAppShell, 800, 600);
  EXPECT_EQ(IdBoxes(wide.Dump()),
            "div#shell x=8 y=8 w=784 h=631.36\n"
            "div#header x=23.68 y=23.68 w=752.64 h=34.25\n"
            "div#main x=23.68 y=57.93 w=752.64 h=531.49\n"
            "div#panel x=38.58 y=72.84 w=722.84 h=81.77\n"
            "div#half x=53.33 y=87.59 w=360.53 h=52.27\n"
            "div#footer x=23.68 y=589.43 w=752.64 h=34.25\n");
  // At 375: the body is 359 wide, the shell's padding 7.18, its content 344.64 from 15.18.
  // Header and footer: 19.2 + 2 x 3.4464 = 26.09 high; main 600 - 52.19 = 547.81 high from
  // y = 8 + 7.18 + 26.0928 = 41.27, its content 337.7472 wide. The panel's margin 3.377472
  // and padding 6.754944: 330.99 wide at 15.18 + 3.4464 + 3.3775 = 22, its content
  // 317.482368. Half: 158.741 + 2 x 3.1748 = 165.09 wide at 22 + 6.75 = 28.76, 38.4 + 6.35 =
  // 44.75 high; the panel 44.75 + 13.51 = 58.26.
  TLaidOutDocument narrow(kAppShell, 375, 600);
  EXPECT_EQ(IdBoxes(narrow.Dump()),
            "div#shell x=8 y=8 w=359 h=614.36\n"
            "div#header x=15.18 y=15.18 w=344.64 h=26.09\n"
            "div#main x=15.18 y=41.27 w=344.64 h=547.81\n"
            "div#panel x=22 y=48.1 w=330.99 h=58.26\n"
            "div#half x=28.76 y=54.85 w=165.09 h=44.75\n"
            "div#footer x=15.18 y=589.09 w=344.64 h=26.09\n");
}

TEST(FlexLayout, PercentEdgesInsideAMeasuredItemAreZero) {
  // The middle row is measured for its base size with no width to take percentages of: the
  // innermost box's 3% padding is 0 there, and the middle row is as wide as its content, 0.
  // Resolved against the measuring width it made every box 60,000 px wide.
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="display:flex"><div id=middle style="display:flex"><div id=inner style="padding:3%"></div></div></div>)");
  EXPECT_EQ(IdBoxes(laid.Dump()),
            "div#middle x=0 y=0 w=0 h=0\n"
            "div#inner x=0 y=0 w=0 h=0\n");
}

TEST(FlexLayout, AnItemOfAnAutoHeightColumnGivesWhatItHoldsNoHeight) {
  // The column has no height, so neither has its item, though the item is laid out at the
  // 30 px its content measures: a's 100% is auto, 20 px (one 20 px line), not 100% of 30.
  // Likewise in a nested column: a2 is its line and 1% of 300 (3 px) above and below. A
  // browser gives the same boxes.
  TLaidOutDocument laid(
      R"(<body style="margin:0;line-height:20px"><div id=c style="display:flex;flex-direction:column;width:300px">)"
      R"(<div id=item><div id=a style="height:100%">alpha</div><div id=b style="height:10px"></div></div></div>)"
      R"(<div id=c2 style="display:flex;flex-direction:column;width:300px;margin-top:50px">)"
      R"(<div id=item2 style="display:flex;flex-direction:column">)"
      R"(<div id=a2 style="height:100%;display:flex;flex-direction:column;padding:1%">beta</div>)"
      R"(<div id=b2 style="height:10px"></div></div></div>)",
      800, 600);
  EXPECT_EQ(IdBoxes(laid.Dump()),
            "div#c x=0 y=0 w=300 h=30\n"
            "div#item x=0 y=0 w=300 h=30\n"
            "div#a x=0 y=0 w=300 h=20\n"
            "div#b x=0 y=20 w=300 h=10\n"
            "div#c2 x=0 y=80 w=300 h=36\n"
            "div#item2 x=0 y=80 w=300 h=36\n"
            "div#a2 x=0 y=80 w=300 h=26\n"
            "div#b2 x=0 y=106 w=300 h=10\n");
}

TEST(FlexLayout, AnImageShrinksInARowAndTakesItsPaddingFromTheRow) {
  // A 200 px row: the image (18 px wide, with no picture and so no natural width to keep it
  // at 18) has paddings of 1% of 200, 2 px a side; the text box asks for its 29 characters,
  // 232 px. They overflow by 22 + 232 - 200 = 54 px, shared by the content sizes 18 : 232:
  // the image gives up 3.888 and is 18.11 wide outside, the text box 181.89, two lines.
  // Before, the paddings were resolved against the imposed width (0.18 px) and the image
  // held its 18 px. A browser gives the same boxes.
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="display:flex;width:200px"><img id=i style="width:18px;height:20px;padding:1%">)"
      R"(<div id=t>ab cd ef gh ij kl mn op qr st</div></div>)",
      800, 600);
  EXPECT_EQ(IdBoxes(laid.Dump()),
            "img#i x=0 y=0 w=18.11 h=24\n"
            "div#t x=18.11 y=0 w=181.89 h=38.4\n");
}

TEST(FlexLayout, AWrappingRowMeasuredAtNoWidthAsksForItsWidestItem) {
  // Two flex:1 columns share 400 px when neither's content asks for more than 200. The left
  // one holds a wrapping row whose items are 224 and 104 px of text; measured at no width
  // its lines stand one under another, and it asks for its widest item that cannot shrink,
  // "epsilon", 56 px. Summing the lines' bases it asked for 328, and took them. In the 200 px row,
  // w80 is 160 wide and two lines high, and b wraps under it. A browser gives the same.
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="display:flex;width:400px"><div id=col style="display:flex;flex-direction:column;flex:1">)"
      R"(<div id=wrap style="display:flex;flex-wrap:wrap"><div id=w80 style="width:80%">zeta delta eta epsilon delta</div>)"
      R"(<div id=b>theta epsilon</div></div></div><div id=other style="flex:1">gamma</div></div>)",
      800, 600);
  EXPECT_EQ(IdBoxes(laid.Dump()),
            "div#col x=0 y=0 w=200 h=57.6\n"
            "div#wrap x=0 y=0 w=200 h=57.6\n"
            "div#w80 x=0 y=0 w=160 h=38.4\n"
            "div#b x=0 y=38.4 w=104 h=19.2\n"
            "div#other x=200 y=0 w=200 h=57.6\n");
}

// A box sized to its content (float, inline-block, absolutely positioned) holding a wrapping
// row takes the row's items side by side, at most the room it has: not the row's widest line
// at that room. Empty boxes of fixed sizes, so the numbers are a browser's (headless
// Chromium) as they are; the flex:1 column measures its row at no width and keeps its share.
struct TShrinkToFitCase {
  std::string Name, Html;
  std::string Wide;    // the boxes at 800 px
  std::string Narrow;  // at 375 px
  friend void PrintTo(const TShrinkToFitCase& c, std::ostream* os) { *os << c.Name; }
};

// n empty items of the given style in a wrapping row (id r) inside a box of the given style
// (id f); the last item has the id l.
std::string BoxWithRow(const std::string& box, int n, const std::string& item, const std::string& row = "") {
  std::string items;
  for (int i = 1; i <= n; ++i) items += std::string(i == n ? "<div id=l" : "<div") + " style=\"" + item + "\"></div>";
  return R"(<body style="margin:0"><div id=f style=")" + box + R"("><div id=r style="display:flex;flex-wrap:wrap)" + row +
         "\">" + items + "</div></div>";
}

std::vector<TShrinkToFitCase> ShrinkToFitCases() {
  const std::string w300 = "width:300px;height:20px", w200 = "width:200px;height:20px;margin:1%",
                    w150 = "width:150px;height:20px";
  return {
      // 900 px of items: as wide as the room, two lines at 800, three at 375.
      {"Float", BoxWithRow("float:left", 3, w300),
       "div#f x=0 y=0 w=800 h=40\ndiv#r x=0 y=0 w=800 h=40\ndiv#l x=0 y=20 w=300 h=20\n",
       "div#f x=0 y=0 w=375 h=60\ndiv#r x=0 y=0 w=375 h=60\ndiv#l x=0 y=40 w=300 h=20\n"},
      {"InlineBlock", BoxWithRow("display:inline-block", 3, w300),
       "div#f x=0 y=0 w=800 h=40\ndiv#r x=0 y=0 w=800 h=40\ndiv#l x=0 y=20 w=300 h=20\n",
       "div#f x=0 y=0 w=375 h=60\ndiv#r x=0 y=0 w=375 h=60\ndiv#l x=0 y=40 w=300 h=20\n"},
      // The margins are 1% of the box's full width: 8 px at 800 (three 216 px items a line,
      // the last at 224, 44), 3.75 at 375 (one a line, 27.5 px each). Narrowed to its widest
      // line (648 px) the box gave them 6.48.
      {"Absolute", BoxWithRow("position:absolute;left:0;top:0", 5, w200),
       "div#f x=0 y=0 w=800 h=72\ndiv#r x=0 y=0 w=800 h=72\ndiv#l x=224 y=44 w=200 h=20\n",
       "div#f x=0 y=0 w=375 h=137.5\ndiv#r x=0 y=0 w=375 h=137.5\ndiv#l x=3.75 y=113.75 w=200 h=20\n"},
      // Nine 150 px items within 90%: 720 px (four a line), 337.5 (two a line).
      {"FloatMaxWidth", BoxWithRow("float:left;max-width:90%", 9, w150),
       "div#f x=0 y=0 w=720 h=60\ndiv#r x=0 y=0 w=720 h=60\ndiv#l x=0 y=40 w=150 h=20\n",
       "div#f x=0 y=0 w=337.5 h=100\ndiv#r x=0 y=0 w=337.5 h=100\ndiv#l x=0 y=80 w=150 h=20\n"},
      // At 375 the 300 px items shrink to the 187.5 px of 50%.
      {"InlineBlockMaxWidth", BoxWithRow("display:inline-block;max-width:50%", 3, w300),
       "div#f x=0 y=0 w=400 h=60\ndiv#r x=0 y=0 w=400 h=60\ndiv#l x=0 y=40 w=300 h=20\n",
       "div#f x=0 y=0 w=187.5 h=60\ndiv#r x=0 y=0 w=187.5 h=60\ndiv#l x=0 y=40 w=187.5 h=20\n"},
      // 60%: 480 px with margins of 4.8 (two a line, 29.6 px each; a browser's 1/64 px units
      // give 88.78 and 63.98), 225 with margins of 2.25.
      {"AbsoluteMaxWidth", BoxWithRow("position:absolute;left:0;top:0;max-width:60%", 5, w200),
       "div#f x=0 y=0 w=480 h=88.8\ndiv#r x=0 y=0 w=480 h=88.8\ndiv#l x=4.8 y=64 w=200 h=20\n",
       "div#f x=0 y=0 w=225 h=122.5\ndiv#r x=0 y=0 w=225 h=122.5\ndiv#l x=2.25 y=100.25 w=200 h=20\n"},
      // flex:1 gives the items bases of 0, but their 300 px widths still count: the row asks
      // for 920, not 20. In the room they share one line less the 10 px gaps: 260, 118.33.
      {"FloatFlexOneItemsWithWidths", BoxWithRow("float:left", 3, w300 + ";flex:1", ";column-gap:10px"),
       "div#f x=0 y=0 w=800 h=20\ndiv#r x=0 y=0 w=800 h=20\ndiv#l x=540 y=0 w=260 h=20\n",
       "div#f x=0 y=0 w=375 h=20\ndiv#r x=0 y=0 w=375 h=20\ndiv#l x=256.67 y=0 w=118.33 h=20\n"},
      // Measured at no width the row asks for its widest item, 150 px, and the column keeps
      // its 200 px share of the 400 px row; asking for its items side by side it took 270.
      {"FlexOneColumn",
       R"(<body style="margin:0"><div style="display:flex;width:400px"><div id=f style="display:flex;flex-direction:column;flex:1">)"
       R"(<div id=r style="display:flex;flex-wrap:wrap"><div style="width:120px;height:20px"></div><div id=l style="width:150px;height:20px"></div></div>)"
       R"(</div><div id=o style="flex:1;height:10px"></div></div>)",
       "div#f x=0 y=0 w=200 h=40\ndiv#r x=0 y=0 w=200 h=40\ndiv#l x=0 y=20 w=150 h=20\ndiv#o x=200 y=0 w=200 h=10\n",
       "div#f x=0 y=0 w=200 h=40\ndiv#r x=0 y=0 w=200 h=40\ndiv#l x=0 y=20 w=150 h=20\ndiv#o x=200 y=0 w=200 h=10\n"},
  };
}

class ShrinkToFitBoxWithAWrappingRow : public ::testing::TestWithParam<TShrinkToFitCase> {};

TEST_P(ShrinkToFitBoxWithAWrappingRow, TakesTheBrowsersBoxesFromMemoryAndAfresh) {
  const TShrinkToFitCase& c = GetParam();
  for (float width : {800.0f, 375.0f}) {
    const std::string& expected = width == 800.0f ? c.Wide : c.Narrow;
    EXPECT_EQ(IdBoxes(TLaidOutDocument(c.Html, width, 600).Dump()), expected) << width;
    SetLayoutMemoryAnswers(false);
    const std::string fresh = IdBoxes(TLaidOutDocument(c.Html, width, 600).Dump());
    SetLayoutMemoryAnswers(true);
    EXPECT_EQ(fresh, expected) << width << " afresh";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShrinkToFitBoxWithAWrappingRow, ::testing::ValuesIn(ShrinkToFitCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Boxes sized to their content, and what they hold: a column item that is not stretched
// holding a wrapping row, a centred dialog with a percentage max-width, items stretched
// within their own limits, a float of chips with percentage widths, an absolutely
// positioned box with an inset, nested inline-blocks with percentage edges, an inline-block
// whose content cannot fit the room, table cells holding wrapping rows, inline-blocks
// aligned to the line's top and bottom, a float holding a full-width table, boxes
// holding a table wider than their room, floats side by side and a flex box beside a float
// wider than the page. Empty boxes of fixed sizes (and no line height),
// so the expected boxes are headless Chromium's, at 800 and 375 px, within 0.05 px.
struct TBrowserBox {
  const char* Id;
  double X, Y, W, H;
};
struct TContentSizedCase {
  const char* Name;
  std::string Html;
  std::vector<TBrowserBox> Wide, Narrow;
  friend void PrintTo(const TContentSizedCase& c, std::ostream* os) { *os << c.Name; }
};

std::vector<TContentSizedCase> ContentSizedCases() {
  const std::string sheet = "<style>body{margin:8px;font-size:0}i{display:block;height:14px}</style>";
  std::vector<TContentSizedCase> cases = {
      {"ColumnItemFlexStart",
       R"(<div id=col style="display:flex;flex-direction:column;width:420px;border:2px solid">)"
       R"(<div id=item style="align-self:flex-start;border:1px solid">)"
       R"(<div id=row style="display:flex;flex-wrap:wrap"><div id=a><i style="width:300px"></i></div>)"
       R"(<div id=b><i style="width:300px"></i></div></div></div></div>)",
       {{"col", 8, 8, 424, 34}, {"item", 10, 10, 420, 30}, {"row", 11, 11, 418, 28}, {"a", 11, 11, 300, 14}, {"b", 11, 25, 300, 14}},
       {{"col", 8, 8, 424, 34}, {"item", 10, 10, 420, 30}, {"row", 11, 11, 418, 28}, {"a", 11, 11, 300, 14}, {"b", 11, 25, 300, 14}}},
      {"ColumnItemFlexEnd",
       R"(<div id=col style="display:flex;flex-direction:column;width:420px;border:2px solid">)"
       R"(<div id=item style="align-self:flex-end;border:1px solid">)"
       R"(<div id=row style="display:flex;flex-wrap:wrap"><div id=a><i style="width:300px"></i></div><div>)"
       R"(<i style="width:300px"></i></div><div id=c><i style="width:300px"></i></div></div></div></div>)",
       {{"col", 8, 8, 424, 48}, {"item", 10, 10, 420, 44}, {"row", 11, 11, 418, 42}, {"a", 11, 11, 300, 14}, {"c", 11, 39, 300, 14}},
       {{"col", 8, 8, 424, 48}, {"item", 10, 10, 420, 44}, {"row", 11, 11, 418, 42}, {"a", 11, 11, 300, 14}, {"c", 11, 39, 300, 14}}},
      {"ColumnItemsCentredAndOnTheBaseline",
       R"(<div id=col style="display:flex;flex-direction:column;align-items:center;width:60%;gap:6px">)"
       R"(<div id=card style="padding:4px;border:1px solid">)"
       R"(<div id=row style="display:flex;flex-wrap:wrap;gap:4px"><i style="width:120px"></i>)"
       R"(<i style="width:150px"></i><i id=last style="width:90px"></i></div></div>)"
       R"(<div id=base style="align-self:baseline;margin:0 5%"><div style="display:flex;flex-wrap:wrap">)"
       R"(<i style="width:200px"></i><i style="width:200px"></i></div></div>)"
       R"(<div id=small style="align-self:flex-end"><i style="width:50px"></i></div></div>)",
       {{"col", 8, 8, 470.39, 64}, {"card", 54.19, 8, 378, 24}, {"row", 59.19, 13, 368, 14}, {"last", 337.19, 13, 90, 14}, {"base", 31.52, 38, 400, 14}, {"small", 428.39, 58, 50, 14}},
       {{"col", 8, 8, 215.39, 114}, {"card", 8, 8, 215.39, 60}, {"row", 13, 13, 205.39, 50}, {"last", 13, 49, 90, 14}, {"base", 18.77, 74, 200, 28}, {"small", 173.39, 108, 50, 14}}},
      {"CentredDialogWithAPercentageMaxWidth",
       R"(<style>body{margin:0;font-size:0}i{display:block;height:14px}.chip{border:1px solid}</style>)"
       R"(<div id=ov style="display:flex;flex-direction:column;align-items:center;justify-content:center;height:400px">)"
       R"(<div id=dlg style="border:2px solid;padding:12px;max-width:90%">)"
       R"(<div id=title style="width:200px;height:20px"></div>)"
       R"(<div id=row style="display:flex;flex-wrap:wrap;gap:8px"><div class=chip id=first>)"
       R"(<i style="width:40px"></i></div><div class=chip><i style="width:56px"></i></div><div class=chip>)"
       R"(<i style="width:24px"></i></div><div class=chip><i style="width:110px"></i></div><div class=chip>)"
       R"(<i style="width:72px"></i></div><div class=chip><i style="width:72px"></i></div><div class=chip>)"
       R"(<i style="width:40px"></i></div><div class=chip><i style="width:60px"></i></div><div class=chip>)"
       R"(<i style="width:30px"></i></div><div class=chip><i style="width:90px"></i></div><div class=chip>)"
       R"(<i style="width:44px"></i></div><div class=chip><i style="width:66px"></i></div><div class=chip>)"
       R"(<i style="width:20px"></i></div><div class=chip><i style="width:80px"></i></div><div class=chip>)"
       R"(<i style="width:50px"></i></div><div class=chip id=lastchip><i style="width:36px"></i></div></div>)"
       R"(</div></div>)",
       {{"ov", 0, 0, 800, 400}, {"dlg", 26, 156, 748, 88}, {"title", 40, 170, 200, 20}, {"row", 40, 190, 720, 40}, {"first", 40, 190, 42, 16}, {"lastchip", 350, 214, 38, 16}},
       {{"ov", 0, 0, 375, 400}, {"dlg", 4.75, 132, 365.5, 136}, {"title", 18.75, 146, 200, 20}, {"row", 18.75, 166, 337.5, 88}, {"first", 18.75, 166, 42, 16}, {"lastchip", 168.75, 238, 38, 16}}},
      {"CardCentredByAutoMargins",
       R"(<div id=col style="display:flex;flex-direction:column;width:500px;border:1px solid">)"
       R"(<div id=card style="margin:0 auto;border:1px solid;padding:5px">)"
       R"(<div id=row style="display:flex;flex-wrap:wrap;gap:5px"><i style="width:200px"></i>)"
       R"(<i style="width:200px"></i><i id=third style="width:200px"></i></div></div></div>)",
       {{"col", 8, 8, 502, 47}, {"card", 9, 9, 500, 45}, {"row", 15, 15, 488, 33}, {"third", 15, 34, 200, 14}},
       {{"col", 8, 8, 502, 47}, {"card", 9, 9, 500, 45}, {"row", 15, 15, 488, 33}, {"third", 15, 34, 200, 14}}},
      {"StretchedItemsKeepTheirLimits",
       R"(<div id=col style="display:flex;flex-direction:column;width:300px">)"
       R"(<div id=half style="max-width:50%;height:5px"></div><div id=wide style="min-width:400px;height:5px">)"
       R"(</div><div id=bb style="max-width:100px;padding:0 10px;box-sizing:border-box;height:5px"></div>)"
       R"(</div><div id=row style="display:flex;height:100px">)"
       R"(<div id=short style="max-height:50px;width:20px"></div>)"
       R"(<div id=tall style="min-height:120px;width:20px"></div></div>)",
       {{"col", 8, 8, 300, 15}, {"half", 8, 8, 150, 5}, {"wide", 8, 13, 400, 5}, {"bb", 8, 18, 100, 5}, {"row", 8, 23, 784, 100}, {"short", 8, 23, 20, 50}, {"tall", 28, 23, 20, 120}},
       {{"col", 8, 8, 300, 15}, {"half", 8, 8, 150, 5}, {"wide", 8, 13, 400, 5}, {"bb", 8, 18, 100, 5}, {"row", 8, 23, 359, 100}, {"short", 8, 23, 20, 50}, {"tall", 28, 23, 20, 120}}},
      {"FloatOfChipsWithPercentageWidths",
       R"(<style>.chip{width:30%;box-sizing:border-box;border:1px solid}</style>)"
       R"(<div id=f style="float:left;border:1px solid">)"
       R"(<div id=row style="display:flex;flex-wrap:wrap;gap:4px"><div class=chip id=first>)"
       R"(<i style="width:40px"></i></div><div class=chip><i style="width:56px"></i></div><div class=chip>)"
       R"(<i style="width:24px"></i></div><div class=chip><i style="width:110px"></i></div><div class=chip>)"
       R"(<i style="width:72px"></i></div><div class=chip><i style="width:72px"></i></div>)"
       R"(<div class=chip id=lastchip><i style="width:40px"></i></div></div></div>)",
       {{"f", 8, 8, 454, 58}, {"row", 9, 9, 452, 56}, {"first", 9, 9, 135.59, 16}, {"lastchip", 9, 49, 135.59, 16}},
       {{"f", 8, 8, 359, 58}, {"row", 9, 9, 357, 56}, {"first", 9, 9, 107.09, 16}, {"lastchip", 9, 49, 107.09, 16}}},
      {"AbsoluteBoxWithAnInset",
       R"(<div id=rel style="position:relative;width:220px;height:100px;border:1px solid">)"
       R"(<div id=abs style="position:absolute;left:40px;top:0;border:1px solid">)"
       R"(<div id=row style="display:flex;flex-wrap:wrap"><div id=a><i style="width:120px"></i></div>)"
       R"(<div id=b><i style="width:120px"></i></div></div></div></div>)",
       {{"rel", 8, 8, 222, 102}, {"abs", 49, 9, 180, 30}, {"row", 50, 10, 178, 28}, {"a", 50, 10, 120, 14}, {"b", 50, 24, 120, 14}},
       {{"rel", 8, 8, 222, 102}, {"abs", 49, 9, 180, 30}, {"row", 50, 10, 178, 28}, {"a", 50, 10, 120, 14}, {"b", 50, 24, 120, 14}}},
      {"NestedInlineBlocksWithPercentages",
       R"(<div>)"
       R"(<div id=outer style="display:inline-block;vertical-align:top;padding:4px;box-sizing:border-box">)"
       R"(<div id=inner style="display:inline-block;vertical-align:top;padding:3%">)"
       R"(<div id=row style="display:flex;flex-wrap:wrap;gap:8px"><div style="padding:12px;margin:4px">)"
       R"(<i style="width:16px"></i></div>)"
       R"(<div id=pct style="border:1px solid;padding:6px;margin:2px;width:45%;box-sizing:border-box">)"
       R"(<i style="width:16px"></i></div><i style="width:40px"></i>)"
       R"(<div id=end style="border:2px solid;margin:4px"><i style="width:110px"></i></div></div></div></div>)"
       R"(</div>)",
       {{"outer", 8, 8, 276, 104.06}, {"inner", 12, 12, 268, 96.06}, {"row", 20.03, 20.03, 251.94, 80}, {"pct", 78.03, 22.03, 113.36, 42}, {"end", 24.03, 78.03, 114, 18}},
       {{"outer", 8, 8, 276, 104.06}, {"inner", 12, 12, 268, 96.06}, {"row", 20.03, 20.03, 251.94, 80}, {"pct", 78.03, 22.03, 113.36, 42}, {"end", 24.03, 78.03, 114, 18}}},
      {"InlineBlockWiderThanTheRoom",
       R"(<div id=o style="display:inline-block;vertical-align:top;padding:12px">)"
       R"(<div id=m style="display:inline-block;vertical-align:top;border:2px solid">)"
       R"(<div id=r style="display:flex;gap:4px"><i style="width:200px;flex:none"></i>)"
       R"(<i style="width:300px;flex:none"></i></div></div></div>)",
       {{"o", 8, 8, 532, 42}, {"m", 20, 20, 508, 18}, {"r", 22, 22, 504, 14}},
       {{"o", 8, 8, 532, 42}, {"m", 20, 20, 508, 18}, {"r", 22, 22, 504, 14}}},
      {"TableCellsHoldingWrappingRows",
       R"(<table id=t1 style="width:400px;border-spacing:4px"><tr><td id=c1 style="padding:0">)"
       R"(<div id=r1 style="display:flex;flex-wrap:wrap;gap:4px"><i style="width:256px"></i>)"
       R"(<i id=second style="width:256px"></i></div></td></tr></table>)"
       R"(<table id=t2 style="border-spacing:2px"><tr><td style="padding:0"><i style="width:100px"></i></td>)"
       R"(<td id=c2 style="width:100px;padding:2px">)"
       R"(<div id=r2 style="display:flex;flex-wrap:wrap;padding:8px;box-sizing:border-box">)"
       R"(<i style="width:56px"></i><i id=wide style="width:140px"></i><i style="width:72px"></i></div></td>)"
       R"(</tr></table>)",
       {{"t1", 8, 8, 400, 40}, {"c1", 12, 12, 392, 32}, {"r1", 12, 12, 392, 32}, {"second", 12, 30, 256, 14}, {"t2", 8, 48, 266, 66}, {"c2", 112, 50, 160, 62}, {"r2", 114, 52, 156, 58}, {"wide", 122, 74, 140, 14}},
       {{"t1", 8, 8, 400, 40}, {"c1", 12, 12, 392, 32}, {"r1", 12, 12, 392, 32}, {"second", 12, 30, 256, 14}, {"t2", 8, 48, 266, 66}, {"c2", 112, 50, 160, 62}, {"r2", 114, 52, 156, 58}, {"wide", 122, 74, 140, 14}}},
      // A full-width table in a float asks for what its cell's content asks for, not for the
      // room: the float is as wide as its widest child (it took the whole page).
      {"FloatHoldingAFullWidthTable",
       R"(<div id=f style="float:right;border:1px solid"><div style="width:100px;height:10px"></div>)"
       R"(<table id=t style="width:100%;border-spacing:2px"><tr><td id=c><div id=rel style="position:relative;height:20px">)"
       R"(<div id=abs style="position:absolute;left:10px;right:5%;top:0"><i style="width:230px"></i></div></div>)"
       R"(</td></tr></table></div>)",
       {{"f", 690, 8, 102, 38}, {"t", 691, 19, 100, 26}, {"c", 693, 21, 96, 22}, {"abs", 704, 22, 79.31, 14}},
       {{"f", 265, 8, 102, 38}, {"t", 266, 19, 100, 26}, {"c", 268, 21, 96, 22}, {"abs", 279, 22, 79.31, 14}}},
      // A table is never narrower than its cells' min-content widths, and a float or a column
      // item that measures it at no room is as wide (they took the 200 px of their room).
      {"BoxesHoldingATableWiderThanTheirRoom",
       R"(<div style="width:200px"><div id=f style="float:left"><table id=t1 style="border-spacing:2px"><tr>)"
       R"(<td><i style="width:300px"></i></td><td><i style="width:300px"></i></td></tr></table></div></div>)"
       R"(<div style="clear:both;width:200px;display:flex;flex-direction:column;align-items:flex-start">)"
       R"(<div id=item><table id=t2 style="width:100%;border-spacing:2px"><tr><td><i style="width:150px"></i></td>)"
       R"(<td><i style="width:150px"></i></td></tr></table></div></div>)",
       {{"f", 8, 8, 610, 20}, {"t1", 8, 8, 610, 20}, {"item", 8, 28, 310, 20}, {"t2", 8, 28, 310, 20}},
       {{"f", 8, 8, 610, 20}, {"t1", 8, 8, 610, 20}, {"item", 8, 28, 310, 20}, {"t2", 8, 28, 310, 20}}},
      // A box sized to its content holds floats of both sides, and a box that avoids floats
      // beside them, on one line: the floats' widths add up with each other and with that
      // box's (the inline-block was 150 px, its flex box 6; the float 202, its floats on two
      // lines).
      {"FloatsBesideEachOtherAndBesideABox",
       R"(<div><div id=ib style="display:inline-block"><div id=fr style="float:right;width:144px;height:30px"></div>)"
       R"(<div id=bfc style="display:flex"><i style="width:150px"></i></div><div id=blk><i style="width:100px"></i></div>)"
       R"(</div></div><div id=f style="float:left;border:1px solid"><div id=r style="float:right;width:98px;height:10px">)"
       R"(</div><div id=l style="float:left;width:200px;height:10px"></div></div>)",
       {{"ib", 8, 8, 294, 30}, {"fr", 158, 8, 144, 30}, {"bfc", 8, 8, 150, 14}, {"blk", 8, 22, 294, 14}, {"f", 8, 38, 300, 12}, {"l", 9, 39, 200, 10}, {"r", 209, 39, 98, 10}},
       {{"ib", 8, 8, 294, 30}, {"fr", 158, 8, 144, 30}, {"bfc", 8, 8, 150, 14}, {"blk", 8, 22, 294, 14}, {"f", 8, 38, 300, 12}, {"l", 9, 39, 200, 10}, {"r", 209, 39, 98, 10}}},
      // Beside a float wider than the page a flex box has no room, and stands there with no
      // width rather than below the float.
      {"FlexBoxBesideAFloatWiderThanThePage",
       R"(<div id=fl style="float:left;width:500px;height:20px"></div>)"
       R"(<div id=bfc style="display:flex;height:10px"><i id=in style="width:30px"></i></div><div id=after style="height:5px"></div>)",
       {{"fl", 8, 8, 500, 20}, {"bfc", 508, 8, 284, 10}, {"in", 508, 8, 30, 14}, {"after", 8, 18, 784, 5}},
       {{"fl", 8, 8, 500, 20}, {"bfc", 508, 8, 0, 10}, {"in", 508, 8, 0, 14}, {"after", 8, 18, 359, 5}}},
      // Boxes aligned to the line's top or bottom line up by that edge, not by their
      // baselines; the percentage margins inside the padded one count as 0 in its width.
      {"InlineBlocksAlignedToTheirTop",
       R"(<div id=outer style="display:inline-block"><div id=tall style="display:inline-block;vertical-align:top;margin:8px"></div>)"
       R"(<div id=padded style="display:inline-block;vertical-align:top;padding:6px"><div id=pct style="margin:3%"></div></div>)"
       R"(<div id=low style="display:inline-block;vertical-align:bottom;padding:3px"><i style="width:10px"></i></div></div>)",
       {{"outer", 8, 8, 44, 20}, {"tall", 16, 16, 0, 0}, {"padded", 24, 8, 12, 12}, {"pct", 30, 14, 0, 0}, {"low", 36, 8, 16, 20}},
       {{"outer", 8, 8, 44, 20}, {"tall", 16, 16, 0, 0}, {"padded", 24, 8, 12, 12}, {"pct", 30, 14, 0, 0}, {"low", 36, 8, 16, 20}}},      // A percentage padding inside a box sized to its content is a share of the width the box
      // takes: the box takes the room its text asks for (it was the room less the padding).
      {"PercentagePaddingInsideAnInlineBlock",
       R"(<style>body{margin:0;font-size:10px}</style><div id=a style="display:inline-block"><div id=b style="padding:0 )"
       R"(5%">alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsilon )"
       R"(phi chi psi omega alpha beta gamma delta epsilon zeta eta t</div></div><div id=n1 style="display:inline-block;)"
       R"(padding:0 5%"><div id=n2 style="display:inline-block;padding:0 5%"><div id=n3 style="display:inline-block;padd)"
       R"(ing:0 5%">alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau up)"
       R"(silon phi chi psi om</div></div></div>)",
       {{"a", 0, 0, 800, 24}, {"b", 0, 0, 800, 24}, {"n1", 0, 24, 680, 24}, {"n2", 40, 24, 600, 24}, {"n3", 70, 24, 540, 24}},
       {{"a", 0, 0, 375, 36}, {"b", 0, 0, 375, 36}, {"n1", 0, 36, 375, 36}, {"n2", 18.75, 36, 337.5, 36}, {"n3", 35.62, 36, 303.75, 36}}},
      {"FloatHoldingAParagraphWithPercentageMargins",
       R"(<style>body{margin:0;font-size:10px}</style><div id=f style="float:left"><div id=p style="margin:0 10%">alpha )"
       R"(beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsilon phi chi ps)"
       R"(i omega alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsi)"
       R"(lon phi chi psi omega alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho )"
       R"(sigma tau upsilon phi chi psi omega alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi o)"
       R"(micron pi rho sigma tau upsilon phi chi psi omega alpha beta gamma delta epsilon zeta eta theta iota kappa lam)"
       R"(bda mu nu xi omicron pi rho sigma tau upsilo</div></div>)",
       {{"f", 0, 0, 800, 60}, {"p", 80, 0, 640, 60}},
       {{"f", 0, 0, 375, 132}, {"p", 37.5, 0, 300, 132}}},
      // A percentage width inside a float counts as auto while the float is sized, and is a
      // share of the float's width once it is laid out (it was a share of the room).
      {"PercentageWidthInsideAFloat",
       R"(<style>body{margin:0;font-size:10px}</style><div id=f style="float:left"><div id=c style="width:50%">alpha bet)"
       R"(a gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rh</div></div><div id=g style="floa)"
       R"(t:right;clear:both"><table id=t style="width:100%"><tr><td id=c1>alpha beta gamma delta epsilon</td><td id=c2>)"
       R"(alpha beta gamma delta ep</td></tr></table></div>)",
       {{"c", 0, 0, 215, 36}, {"f", 0, 0, 430, 36}, {"g", 349.97, 36, 450.03, 25}, {"t", 349.97, 36, 450.03, 25}},
       {{"c", 0, 0, 187.5, 36}, {"f", 0, 0, 375, 36}, {"g", 0, 36, 375, 44}, {"t", 0, 36, 375, 44}}},
      // A row that does not wrap asks for its items' min-content widths side by side, min-width:0
      // or not: it overflows its column to the left and its float, rather than squeezing them.
      {"NonWrappingRowsThatDoNotFitTheirRoom",
       R"(<style>body{margin:0;font-size:10px}</style><div id=col style="display:flex;flex-direction:column;align-items:)"
       R"(flex-end;width:300px;margin-left:200px"><div id=row style="display:flex"><div id=r0 style="min-width:0;padding)"
       R"(:0 5px">abcdefghijklmnop ab</div><div id=r1 style="min-width:0;padding:0 5px">abcdefghijklmnop ab</div><div id)"
       R"(=r2 style="min-width:0;padding:0 5px">abcdefghijklmnop ab</div><div id=r3 style="min-width:0;padding:0 5px">ab)"
       R"(cdefghijklmnop ab</div><div id=r4 style="min-width:0;padding:0 5px">abcdefghijklmnop ab</div></div></div><div )"
       R"(style="width:300px"><div id=f style="float:left"><div id=frow style="display:flex"><div style="min-width:0;pad)"
       R"(ding:0 5px">abcdefghijklmnop ab</div><div style="min-width:0;padding:0 5px">abcdefghijklmnop ab</div><div styl)"
       R"(e="min-width:0;padding:0 5px">abcdefghijklmnop ab</div><div style="min-width:0;padding:0 5px">abcdefghijklmnop)"
       R"( ab</div><div style="min-width:0;padding:0 5px">abcdefghijklmnop ab</div></div></div></div>)",
       {{"col", 200, 0, 300, 24}, {"f", 0, 24, 450, 24}, {"frow", 0, 24, 450, 24}, {"r0", 50, 0, 90, 24}, {"r1", 140, 0, 90, 24}, {"r2", 230, 0, 90, 24}, {"r3", 320, 0, 90, 24}, {"r4", 410, 0, 90, 24}, {"row", 50, 0, 450, 24}},
       {{"col", 200, 0, 300, 24}, {"f", 0, 24, 450, 24}, {"frow", 0, 24, 450, 24}, {"r0", 50, 0, 90, 24}, {"r1", 140, 0, 90, 24}, {"r2", 230, 0, 90, 24}, {"r3", 320, 0, 90, 24}, {"r4", 410, 0, 90, 24}, {"row", 50, 0, 450, 24}}},
      // Column items with a width of fit-content, min-content or max-content are not stretched.
      {"ColumnItemsOfKeywordWidths",
       R"(<style>body{margin:0;font-size:10px}</style><div id=col style="display:flex;flex-direction:column"><div id=s s)"
       R"(tyle="width:fit-content;border:1px solid">Save</div><div id=m style="max-width:80%;border:1px solid">Cancel it)"
       R"(</div><div id=n style="width:min-content;border:1px solid">a bc def</div><div id=x style="width:max-content;bo)"
       R"(rder:1px solid">a bc def</div></div>)",
       {{"col", 0, 0, 800, 80}, {"m", 0, 14, 642, 14}, {"n", 0, 28, 17, 38}, {"s", 0, 0, 22, 14}, {"x", 0, 66, 42, 14}},
       {{"col", 0, 0, 375, 80}, {"m", 0, 14, 302, 14}, {"n", 0, 28, 17, 38}, {"s", 0, 0, 22, 14}, {"x", 0, 66, 42, 14}}},
      // An auto right inset is none: the box may take its containing block's right padding.
      {"AbsoluteBoxWithAnAutoRightInset",
       R"(<style>body{font-size:10px}.wrap{position:relative;padding:20px;border:1px solid}</style><div class=wrap id=w>)"
       R"(<div id=abs style="position:absolute;top:5px">alpha beta gamma delta epsilon zeta eta theta iota kappa lambda )"
       R"(mu nu xi omicron pi rho sigma tau upsilon phi chi psi omega alpha beta gamma delta epsilon zeta eta theta iota)"
       R"( kappa lambda mu nu xi omicron pi rho sigma tau upsilon phi chi psi omega alpha beta gamma delta epsilon zeta )"
       R"(eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsilon phi chi psi omega alpha beta gamma delta)"
       R"( epsil</div></div>)",
       {{"abs", 29, 14, 762, 36}, {"w", 8, 8, 784, 42}},
       {{"abs", 29, 14, 337, 84}, {"w", 8, 8, 359, 42}}},      // A float is sized in its containing block's whole width: it goes below a float it does
      // not fit beside, rather than squeezing into the room left there.
      {"FloatTooWideToStandBesideAnother",
       R"(<style>body{margin:0;font-size:10px}i{display:block;height:14px}</style><div id=box style="width:360px"><div i)"
       R"(d=a style="float:right;width:200px;height:20px"></div><div id=b style="float:right;border:1px solid">words tha)"
       R"(t ask for more room than is left here</div></div>)",
       {{"a", 160, 0, 200, 20}, {"b", 128, 20, 232, 14}, {"box", 0, 0, 360, 0}},
       {{"a", 160, 0, 200, 20}, {"b", 128, 20, 232, 14}, {"box", 0, 0, 360, 0}}},
      // A box that avoids floats asks for room beside them only when it follows them: below a
      // block in flow it stands below them, and asks for none.
      {"BoxAvoidingFloatsBelowABlockInFlow",
       R"(<style>body{margin:0;font-size:10px}i{display:block;height:14px}</style><div id=ib style="display:inline-block)"
       R"(;border:1px solid"><div id=fl style="float:left;width:50px;height:40px"></div><div id=blk><i style="width:100p)"
       R"(x"></i></div><div id=bfc style="display:flow-root"><i style="width:120px"></i></div></div>)",
       {{"bfc", 51, 15, 70, 14}, {"blk", 1, 1, 120, 14}, {"fl", 1, 1, 50, 40}, {"ib", 0, 0, 122, 42}},
       {{"bfc", 51, 15, 70, 14}, {"blk", 1, 1, 120, 14}, {"fl", 1, 1, 50, 40}, {"ib", 0, 0, 122, 42}}},      // A table whose columns have percentage widths asks a float for the width that gives each
      // its share, not for the room (the floats took the whole page).
      {"FloatsHoldingTablesWithPercentageColumns",
       R"(<!DOCTYPE html><style>body{font-size:10px}</style><div id=f style="float:left"><table id=t><tr><td id=a style=)"
       R"("width:30%">alpha beta gamma</td><td>nu xi omicron pi rho sigma</td></tr></table></div><div id=g style="float:)"
       R"(left;clear:both"><table id=t2 style="width:100%"><tr><td style="width:40%">one two</td><td style="width:20%">t)"
       R"(hree four five</td><td>six</td></tr></table></div>)",
       {{"a", 10, 10, 81.98, 14}, {"f", 8, 8, 279.33, 18}, {"g", 8, 26, 393, 18}, {"t", 8, 8, 279.33, 18}, {"t2", 8, 26, 393, 18}},
       {{"a", 10, 10, 81.98, 14}, {"f", 8, 8, 279.33, 18}, {"g", 8, 26, 359, 30}, {"t", 8, 8, 279.33, 18}, {"t2", 8, 26, 359, 30}}},
      // A column item of a min-content or max-content width keeps its min-width and max-width,
      // percentages of the column (the max-content one took its whole sentence).
      {"ColumnItemsOfContentWidthsWithPercentageLimits",
       R"(<style>body{font-size:10px}</style><div id=col style="display:flex;flex-direction:column;border:1px solid"><div )"
       R"(id=x style="width:max-content;max-width:40%;border:1px solid">alpha beta gamma delta epsilon zeta eta theta iota)"
       R"( kappa lambda mu nu xi omicron p</div><div id=n style="width:min-content;min-width:30%;border:1px solid">alpha b)"
       R"(eta gamma delta epsilon</div></div>)",
       {{"col", 8, 8, 784, 42}, {"n", 9, 35, 236.59, 14}, {"x", 9, 9, 314.8, 26}},
       {{"col", 8, 8, 359, 78}, {"n", 9, 59, 109.09, 26}, {"x", 9, 9, 144.8, 50}}},
      // An image whose width is a percentage asks a box sized to its content for its own width
      // (its height and the shape its width and height attributes give) and then takes its share
      // of the box: the boxes took the whole room.
      {"ImagesWithPercentageWidthsInBoxesSizedToContent",
       R"(<style>body{font-size:10px}</style><div id=f style="float:left;border:1px solid"><img id=i width=240 height=120 )"
       R"(style="width:50%;display:block">Saved</div><div style="clear:left"><div id=ib style="display:inline-block;border)"
       R"(:1px solid"><img id=j width=240 height=120 style="width:80%;display:block">Saved</div></div><div id=g style="flo)"
       R"(at:left;border:1px solid">Saved <img id=k width=240 height=120 style="width:50%"> and kept</div>)",
       {{"f", 8, 8, 242, 134}, {"g", 8, 276, 317, 125}, {"i", 9, 9, 120, 120}, {"ib", 8, 142, 242, 134}, {"j", 9, 143, 192, 120}, {"k", 39, 277, 157.5, 120}},
       {{"f", 8, 8, 242, 134}, {"g", 8, 276, 317, 125}, {"i", 9, 9, 120, 120}, {"ib", 8, 142, 242, 134}, {"j", 9, 143, 192, 120}, {"k", 39, 277, 157.5, 120}}},
      // A block in flow after a float is not narrowed by it, so it asks for no room beside it: the
      // floats holding them are as wide as the wider of the two (they asked for both side by side,
      // or the room).
      {"FloatHoldingAFloatAndThenABlock",
       R"(<style>body{font-size:10px}</style><div id=o style="float:left;border:1px solid"><div id=a style="float:left;bor)"
       R"(der:1px solid">alpha beta gamma delta epsilon zeta eta theta iota kappa l</div><div id=b>alpha beta gamma delta )"
       R"(epsilon zeta eta theta iota kappa </div></div><div id=p style="float:left;clear:left;border:1px solid"><div id=c)"
       R"( style="float:left;border:1px solid">alpha beta gamma delta epsilon zeta eta theta iota kappa l</div><div id=d s)"
       R"(tyle="padding:0 10%">alpha beta gamma delta epsilon zeta eta theta iota kappa </div></div>)",
       {{"a", 9, 9, 292, 14}, {"b", 9, 9, 292, 26}, {"c", 9, 37, 292, 14}, {"d", 9, 37, 292, 38}, {"o", 8, 8, 294, 28}, {"p", 8, 36, 294, 40}},
       {{"a", 9, 9, 292, 14}, {"b", 9, 9, 292, 26}, {"c", 9, 37, 292, 14}, {"d", 9, 37, 292, 38}, {"o", 8, 8, 294, 28}, {"p", 8, 36, 294, 40}}},
      // A cell spanning a percentage column gives it its percentage of the cell's width, and the
      // table asks for the width that gives every column its share (the float was narrower).
      {"FloatHoldingATableWithASpanOverPercentageColumns",
       R"(<style>body{font-size:10px}</style><div id=f style="float:left;border:1px solid"><table id=t border=1><tr><td id)"
       R"(=s colspan=2>alpha beta gamma delta epsilon zeta eta th</td><td id=q style="width:25%">x</td></tr><tr><td id=r s)"
       R"(tyle="width:40%">y</td><td id=z>z</td><td>w</td></tr></table></div>)",
       {{"f", 8, 8, 591.45, 56}, {"t", 9, 9, 589.45, 54}},
       {{"f", 8, 8, 359, 75}, {"t", 9, 9, 357, 73}}},
      // Boxes placed by their insets and sized to their content, in a containing block that is not
      // their parent: each measures what it holds, its percentage paddings are shares of its
      // containing block, and its table is as wide as its percentage column asks (the outer box
      // took the whole page, and the boxes from memory differed from those laid out afresh).
      {"NestedAbsoluteBoxesUnderTheRoot",
       R"(<style>body{font-size:10px}</style><div id=a1 style="position:absolute;left:2px;top:14px;padding:0 1%"><div id=s)"
       R"(1>alpha beta gamma delta epsilon zeta eta theta iota kappa lam</div><table id=t1><tr><td id=c1 style="width:40%")"
       R"(>alpha beta</td><td>cell</td></tr></table><div id=a2 style="position:absolute;left:2px;top:14px;padding:0 1%"><d)"
       R"(iv id=s2>alpha beta gamma delta epsilon zeta eta theta iota kappa lam</div><table id=t2><tr><td id=c2 style="wid)"
       R"(th:40%">alpha beta</td><td>cell</td></tr></table><div id=a3 style="position:absolute;left:2px;top:14px;padding:0)"
       R"( 1%"><div id=s3>alpha beta gamma delta epsilon zeta eta theta iota kappa lam</div><table id=t3><tr><td id=c3 sty)"
       R"(le="width:40%">alpha beta</td><td>cell</td></tr></table><div id=a4 style="position:absolute;left:2px;top:14px;pa)"
       R"(dding:0 1%"><div id=s4>alpha beta gamma delta epsilon zeta eta theta iota kappa lam</div><table id=t4><tr><td id)"
       R"(=c4 style="width:40%">alpha beta</td><td>cell</td></tr></table></div></div></div></div>)",
       {{"a1", 2, 14, 316, 37}, {"a2", 4, 28, 306.31, 37}, {"a3", 6, 42, 304.31, 49}, {"a4", 8, 56, 302.31, 49}, {"s1", 10, 14, 300, 12}, {"s2", 7.16, 28, 300, 12}, {"s3", 9.06, 42, 298.19, 24}, {"s4", 11.03, 56, 296.25, 24}, {"t1", 10, 26, 211.03, 25}},
       {{"a1", 2, 14, 307.5, 37}, {"a2", 4, 28, 305.5, 49}, {"a3", 6, 42, 303.5, 49}, {"a4", 8, 56, 301.5, 49}, {"s1", 5.75, 14, 300, 12}, {"s2", 7.06, 28, 299.38, 24}, {"s3", 9.05, 42, 297.41, 24}, {"s4", 11.03, 56, 295.44, 24}, {"t1", 5.75, 26, 211.03, 25}}},
      // A one-column table laid out at a width imposed on it keeps the measurements of its
      // cell for the pass apart from that width: measured again afresh, the float took the
      // table's max-content width for its min-content width and overflowed the page.
      {"FloatHoldingARowWithAOneColumnTable",
       R"(<!DOCTYPE html><style>body{font-size:10px}</style><div id=f style="float:right"><div id=r style="display:flex">)"
       R"(<table id=t><td id=c>alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho )"
       R"(sigma tau upsilon phi chi psi</td></table></div></div>)",
       {{"c", 203, 10, 587, 14}, {"f", 201, 8, 591, 18}, {"r", 201, 8, 591, 18}, {"t", 201, 8, 591, 18}},
       {{"c", 10, 10, 355, 26}, {"f", 8, 8, 359, 30}, {"r", 8, 8, 359, 30}, {"t", 8, 8, 359, 30}}},
      // An inline-block stands beside a float on this box's own line: the float holding them
      // asks for room for both (measured as if no float were there, it put the inline-block
      // below the float).
      {"FloatHoldingAFloatBesideAnInlineBlock",
       R"(<!DOCTYPE html><style>body{font-size:10px}i{display:block;height:14px}</style><div id=o style="float:left;borde)"
       R"(r:1px solid"><div id=a style="float:left;width:100px;height:10px"></div><div id=ib style="display:inline-block;)"
       R"(width:120px;height:10px"></div><div id=blk style="display:flow-root"><i style="width:50px"></i></div></div>)",
       {{"a", 9, 9, 100, 10}, {"ib", 109, 9, 120, 10}},
       {{"a", 9, 9, 100, 10}, {"ib", 109, 9, 120, 10}}},
      // The same in a positioned parent, fitted to the room there.
      {"NestedAbsoluteBoxesWithPercentagePaddings",
       R"(<style>body{font-size:10px}</style><div style="position:relative"><div id=a1 style="position:absolute;left:2px;t)"
       R"(op:14px;padding:0 1%"><div id=s1>alpha beta gamma delta epsilon zeta eta theta iota kappa lam</div><table id=t1>)"
       R"(<tr><td id=c1 style="width:40%">alpha beta gamma delta epsilon</td><td>cell</td></tr></table><div id=a2 style="p)"
       R"(osition:absolute;left:2px;top:14px;padding:0 1%"><div id=s2>alpha beta gamma delta epsilon zeta eta theta iota k)"
       R"(appa lam</div><table id=t2><tr><td id=c2 style="width:40%">alpha beta gamma delta epsilon</td><td>cell</td></tr>)"
       R"(</table><div id=a3 style="position:absolute;left:2px;top:14px;padding:0 1%"><div id=s3>alpha beta gamma delta ep)"
       R"(silon zeta eta theta iota kappa lam</div><table id=t3><tr><td id=c3 style="width:40%">alpha beta gamma delta eps)"
       R"(ilon</td><td>cell</td></tr></table><div id=a4 style="position:absolute;left:2px;top:14px;padding:0 1%"><div id=s)"
       R"(4>alpha beta gamma delta epsilon zeta eta theta iota kappa lam</div><table id=t4><tr><td id=c4 style="width:40%")"
       R"(>alpha beta gamma delta epsilon</td><td>cell</td></tr></table></div></div></div></div></div>)",
       {{"a1", 10, 22, 626.69, 37}, {"a2", 12, 36, 623.56, 37}, {"a3", 14, 50, 621.56, 56}, {"a4", 16, 64, 619.56, 56}, {"s1", 17.83, 22, 611.03, 12}, {"s2", 18.27, 36, 611.03, 12}, {"s3", 20.23, 50, 609.09, 12}},
       {{"a1", 10, 22, 357, 56}, {"a2", 12, 36, 355, 56}, {"a3", 14, 50, 353, 56}, {"a4", 16, 64, 351, 56}, {"s1", 13.58, 22, 349.84, 12}, {"s2", 15.56, 36, 347.88, 12}, {"s3", 17.55, 50, 345.91, 12}}},
      // A cell spanning every column of a table in an inline-block: the table is as wide as
      // the cell's sentence on one line and the spacing outside it (laid out again at its own
      // width, it lost the spacing between the spanned columns and the sentence wrapped).
      {"TableOfASpanningCellInAnInlineBlock",
       R"(<!DOCTYPE html><style>body{font-size:10px}td{border:1px solid;padding:3px}</style><div id=ib style="display:)"
       R"(inline-block;border:1px solid"><table id=t><tr><td id=s colspan=3>The quick brown fox jumps over the lazy dog )"
       R"(and runs away</td></tr><tr><td>one</td><td>two</td><td>three</td></tr></table></div>)",
       {{"ib", 8, 8, 299, 48}, {"s", 11, 11, 293, 20}, {"t", 9, 9, 297, 46}},
       {{"ib", 8, 8, 299, 48}, {"s", 11, 11, 293, 20}, {"t", 9, 9, 297, 46}}},
      // Boxes placed with both horizontal insets auto: the room is their containing block's
      // width from their static place on, their percentage paddings shares of its padding
      // box; out of flow, they do not break the line they stand in, and one that was inline
      // stands where that line had got to (they had the whole block, or their parent's width).
      {"PlacedBoxesWithAutoInsets",
       R"(<!DOCTYPE html><style>body{font-size:10px}</style><div id=rel style="position:relative;border:1px solid;padd)"
       R"(ing:10px 30px;width:60%"><i style="display:inline-block;width:40px;height:20px"></i><div id=pop style="positi)"
       R"(on:absolute;top:100%;border:1px solid;padding:4px 2%">The quick brown fox jumps over the lazy dog and then it )"
       R"(runs far away into the wood</div><span>after</span></div><div id=r style="position:relative;display:inline-bloc)"
       R"(k">tau <span id=a style="position:absolute;border:1px solid;padding:2%">xi zeta epsilon theta kappa chi sigma e)"
       R"(psilon nu</span><span>iota chi</span></div><div id=q style="position:relative;display:inline-block;width:50%">F)"
       R"(ilter: <span id=b style="position:absolute;padding:2%;border:1px solid">The quick brown fox jumps over the laz)"
       R"(y dog and then it runs far away into the wood</span></div>)",
       {{"a", 28, 53, 40, 100.38}, {"b", 103, 53, 357, 41.66}, {"pop", 39, 52, 438.19, 22}, {"q", 68, 53, 392, 12},
        {"r", 8, 53, 60, 12}, {"rel", 8, 8, 532.39, 45}},
       {{"a", 28, 53, 40, 100.38}, {"b", 103, 53, 144.5, 57.16}, {"pop", 39, 52, 245.39, 34}, {"q", 68, 53, 179.5, 12},
        {"r", 8, 53, 60, 12}, {"rel", 8, 8, 277.39, 45}}},
  };
  for (TContentSizedCase& c : cases)
    if (c.Html.find("body{") == std::string::npos) c.Html = sheet + c.Html;
  return cases;
}

// The border box of every element with an id, as tavra-layout prints it.
std::map<std::string, std::array<double, 4>> BoxesById(const std::string& dump) {
  std::map<std::string, std::array<double, 4>> boxes;
  std::istringstream in(IdBoxes(dump));
  std::string name, x, y, w, h;
  while (in >> name >> x >> y >> w >> h) {
    const std::string id = name.substr(name.find('#') + 1);
    if (!boxes.count(id))
      boxes[id] = {std::stod(x.substr(2)), std::stod(y.substr(2)), std::stod(w.substr(2)), std::stod(h.substr(2))};
  }
  return boxes;
}

class ContentSizedBoxes : public ::testing::TestWithParam<TContentSizedCase> {};

TEST_P(ContentSizedBoxes, TakeTheBrowsersBoxesFromMemoryAndAfresh) {
  const TContentSizedCase& c = GetParam();
  for (const bool fresh : {false, true}) {
    for (float width : {800.0f, 375.0f}) {
      SetLayoutMemoryAnswers(!fresh);
      const auto boxes = BoxesById(TLaidOutDocument(c.Html, width, 600).Dump());
      SetLayoutMemoryAnswers(true);
      for (const TBrowserBox& expected : width == 800.0f ? c.Wide : c.Narrow) {
        SCOPED_TRACE(std::string(expected.Id) + " at " + std::to_string(static_cast<int>(width)) +
                     (fresh ? " afresh" : ""));
        const auto found = boxes.find(expected.Id);
        ASSERT_NE(found, boxes.end());
        // Chromium snaps to sixty-fourths of a pixel (percentages of them add up to a few
        // hundredths); tavra-layout prints hundredths.
        EXPECT_NEAR(found->second[0], expected.X, 0.05);
        EXPECT_NEAR(found->second[1], expected.Y, 0.05);
        EXPECT_NEAR(found->second[2], expected.W, 0.05);
        EXPECT_NEAR(found->second[3], expected.H, 0.05);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentSizedBoxes, ::testing::ValuesIn(ContentSizedCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(FlexLayout, ARowMeasuredAtNoWidthAsksForItsMinContentWidth) {
  // The column's automatic minimum is what its row asks for at no width: the image (no
  // natural size) and the shortest words, not the 80 + 304 px of their bases, which kept the
  // column 384 px wide in a 300 px row. At 300 the row overflows by 84, shared 80 : 304: the
  // image is 62.5 wide, the text 237.5 on two lines. A browser gives the same.
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="display:flex;flex-wrap:wrap;width:300px"><div id=col style="display:flex;flex-direction:column">)"
      R"(<div id=row style="display:flex"><img id=i style="width:80px;height:20px"><div id=t>ab cd ef gh ij kl mn op qr st uv wx yz</div></div></div></div>)",
      800, 600);
  EXPECT_EQ(IdBoxes(laid.Dump()),
            "div#col x=0 y=0 w=300 h=38.4\n"
            "div#row x=0 y=0 w=300 h=38.4\n"
            "img#i x=0 y=0 w=62.5 h=20\n"
            "div#t x=62.5 y=0 w=237.5 h=38.4\n");
}

TEST(FlexLayout, AFlexOrGridItemHoldsItsLastChildsBottomMargin) {
  // A flex or grid item is a formatting context of its own: its child's 7 px margins stay
  // inside it, below as above. The item is 19.2 + 14 = 33.2 high; the bottom margin
  // collapsed through it made it 26.2 and put "beta" 7 px higher. A browser gives the same.
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="display:flex;flex-direction:column;width:200px"><div id=item style="margin:10px">)"
      R"(<div id=a style="margin:7px">alpha</div></div><div id=after>beta</div></div>)"
      R"(<div style="display:flex;width:200px"><div id=item2 style="margin:10px"><div style="margin:7px">gamma</div></div></div>)"
      R"(<div style="display:grid;width:200px"><div id=item3><div style="margin:7px">delta</div></div></div>)",
      800, 600);
  EXPECT_EQ(IdBoxes(laid.Dump()),
            "div#item x=10 y=10 w=180 h=33.2\n"
            "div#a x=17 y=17 w=166 h=19.2\n"
            "div#after x=0 y=53.2 w=200 h=19.2\n"
            "div#item2 x=10 y=82.4 w=54 h=33.2\n"
            "div#item3 x=0 y=125.6 w=200 h=33.2\n");
}

}  // namespace
}  // namespace tavra
