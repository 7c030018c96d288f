/*
 * Checks how gradients and patterns are looked up by id and completed from the elements their href
 * names. Each test loads a small document into a plain renderer base, which indexes it, and then
 * asks for the resolved result. Resolution has to end on reference cycles and on content that
 * refers to itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "svgtest.h"
#include "tavra/svg/paintservers.h"

namespace tavra {
namespace {

using namespace svgtest;

TEST(SvgPaintServers, HrefInheritanceFillsWhatIsMissing) {
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, "<svg><defs>"
                      "<linearGradient id='base' x2='0' y2='1' spreadMethod='reflect' gradientUnits='userSpaceOnUse'>"
                      "<stop offset='0' stop-color='red'/><stop offset='1' stop-color='blue'/></linearGradient>"
                      "<linearGradient id='ref' xlink:href='#base' spreadMethod='pad'/>"
                      "<linearGradient id='only' href='#base'/>"
                      "<radialGradient id='rad' href='#lin'/>"
                      "<linearGradient id='lin' x1='0.25'><stop/></linearGradient>"
                      "</defs></svg>"));
  TTavraSvgGradient* g = r.ResolveGradient("ref");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Stops.size(), 2u);
  EXPECT_FLOAT_EQ(g->X2, 0);
  EXPECT_FLOAT_EQ(g->Y2, 1);
  // The codes are 0 for pad, 1 for repeat and 2 for reflect. A written pad must be told apart from
  // a missing attribute, because a missing one takes the reflect of the base, as the gradient
  // below does.
  EXPECT_EQ(g->SpreadMethod, 0);  // its own pad
  EXPECT_TRUE(g->UserSpaceOnUse);
  TTavraSvgGradient* only = r.ResolveGradient("only");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->SpreadMethod, 2);
  // A radial gradient takes all nine coordinates of the linear one it refers to.
  TTavraSvgGradient* rad = r.ResolveGradient("rad");
  ASSERT_TRUE(rad);
  EXPECT_TRUE(rad->IsRadial);
  EXPECT_FLOAT_EQ(rad->X1, 0.25f);
  EXPECT_FLOAT_EQ(rad->Cx, 0.5f);
  // -1 stands for a focal point that was not given.
  EXPECT_FLOAT_EQ(rad->Fx, -1);
  EXPECT_EQ(r.ResolveGradient("nothing"), nullptr);
}

// Following a to b and back to a must end. No gradient in either loop has a stop, so there is
// nothing to paint and the result is null.
TEST(SvgPaintServers, CyclesEndAndGradientsWithoutStopsResolveToNothing) {
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, "<svg><linearGradient id='a' href='#b'/><linearGradient id='b' href='#a'/>"
                      "<linearGradient id='self' href='#self'/></svg>"));
  EXPECT_EQ(r.ResolveGradient("a"), nullptr);
  EXPECT_EQ(r.ResolveGradient("self"), nullptr);
}

TEST(SvgPaintServers, FirstGradientOfAnIdWinsAndDefsComeFirst) {
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, "<svg><linearGradient id='g' x1='1'><stop/></linearGradient>"
                      "<linearGradient id='g' x1='2'><stop/></linearGradient>"
                      "<g><linearGradient id='h' x1='1'><stop/></linearGradient></g>"
                      "<defs><linearGradient id='h' x1='2'><stop/></linearGradient></defs></svg>"));
  // Document order alone decides: the h inside the group stands before the one in defs and wins,
  // and in the second document the defs come first and win. FindById differs, since there the last
  // element of an id is kept.
  EXPECT_FLOAT_EQ(r.ResolveGradient("g")->X1, 1);
  EXPECT_FLOAT_EQ(r.ResolveGradient("h")->X1, 1);
  TTavraSvgRendererBase r2;
  ASSERT_TRUE(Load(r2, "<svg><defs><linearGradient id='h' x1='2'><stop/></linearGradient></defs>"
                       "<g><linearGradient id='h' x1='1'><stop/></linearGradient></g></svg>"));
  EXPECT_FLOAT_EQ(r2.ResolveGradient("h")->X1, 2);
}

TEST(SvgPaintServers, Stops) {
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, "<svg><linearGradient id='g'>"
                      "<stop offset='150%' stop-color='red' style='stop-color: blue'/>"
                      "<stop offset='0.5' style='stop-color: lime; stop-opacity: 0.5'/>"
                      "<stop offset='-1' stop-color='bogus' stop-opacity='0.25' style='stop-opacity: 1'/>"
                      "<Stop/><rect/></linearGradient></svg>"));
  TTavraSvgGradient* g = r.ResolveGradient("g");
  ASSERT_TRUE(g);
  // The element name is matched without regard to case, so "Stop" counts as the fourth stop, while
  // the rect is passed over.
  ASSERT_EQ(g->Stops.size(), 4u);
  // Offsets are clamped to the range 0 to 1, so 150% becomes 1 and -1 becomes 0.
  EXPECT_FLOAT_EQ(g->Stops[0].Offset, 1);
  // For the colour, the style wins over the attribute: blue, not red.
  EXPECT_EQ(Hex(g->Stops[0].Color), "ff0000ff");
  EXPECT_EQ(Hex(g->Stops[1].Color), "00ff0080");
  EXPECT_FLOAT_EQ(g->Stops[2].Offset, 0);
  // An unknown colour falls back to black. For the opacity the attribute wins over the style, the
  // other way round than for the colour: 0.25 * 255 rounds to 64, hex 40.
  EXPECT_EQ(Hex(g->Stops[2].Color), "00000040");
  EXPECT_EQ(Hex(g->Stops[3].Color), "000000ff");
}

TEST(SvgPaintServers, RadialAndTransformFields) {
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, "<svg><radialGradient id='g' cx='10%' r='2' fx='0.1' gradientTransform='scale(2)' "
                      "spreadMethod='REPEAT'><stop/></radialGradient></svg>"));
  TTavraSvgGradient* g = r.ResolveGradient("g");
  ASSERT_TRUE(g);
  // Percentages become fractions, so 10% is 0.1, and the missing cy takes the default of 0.5. The
  // spread method is matched without regard to case, and the transform is kept as text.
  EXPECT_FLOAT_EQ(g->Cx, 0.1f);
  EXPECT_FLOAT_EQ(g->Cy, 0.5f);
  EXPECT_FLOAT_EQ(g->R, 2);
  EXPECT_FLOAT_EQ(g->Fx, 0.1f);
  EXPECT_FLOAT_EQ(g->Fy, -1);
  EXPECT_TRUE(g->HasCoords);
  EXPECT_EQ(g->GradientTransform, "scale(2)");
  EXPECT_EQ(g->SpreadMethod, 1);
}

TEST(SvgPaintServers, PatternsThroughTheirHrefs) {
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, "<svg viewBox='0 0 200 100'>"
                      "<pattern id='sized' width='10' height='20' patternUnits='userSpaceOnUse' viewBox='0 0 5 5'/>"
                      "<pattern id='p' href='#sized' patternTransform='translate(3)'><rect/></pattern>"
                      "<pattern id='img'  width='1' height='1'><g><use href='#pic'/></g></pattern>"
                      "<image id='pic' href='a.png' x='50%' width='10'/>"
                      "<pattern id='zero' width='0' height='5'><rect/></pattern>"
                      "<rect id='notpattern'/></svg>"));
  // Set before the first pattern is asked for, because percentage lengths are resolved against the
  // viewport: the image's x of 50% becomes 100.
  r.ViewportWidth = 200;
  r.ViewportHeight = 100;
  TTavraSvgPatternInfo info;
  ASSERT_TRUE(r.GetPatternInfo("p", info));
  EXPECT_FLOAT_EQ(info.Width, 10);
  EXPECT_FLOAT_EQ(info.Height, 20);
  EXPECT_TRUE(info.UserSpaceUnits);
  EXPECT_TRUE(info.HasViewBox);
  // The pattern takes size, units and viewBox from the one it refers to, but its own children stay
  // the content.
  EXPECT_EQ(info.Content, r.FindById("p"));
  EXPECT_TRUE(info.HasTransform);
  EXPECT_FLOAT_EQ(info.PatternTransform.e, 3);

  // The image is found through the group and the use, not only as a direct child of the pattern.
  ASSERT_TRUE(r.GetPatternInfo("img", info));
  EXPECT_EQ(info.Href, "a.png");
  EXPECT_FLOAT_EQ(info.ImageX, 100);
  EXPECT_FLOAT_EQ(info.ImageWidth, 10);

  // A pattern without area is refused but leaves an entry, while an id that names another kind of
  // element leaves none.
  EXPECT_FALSE(r.GetPatternInfo("zero", info));
  EXPECT_TRUE(r.Patterns.count("zero"));  // cached as not usable
  EXPECT_FALSE(r.GetPatternInfo("notpattern", info));
  EXPECT_FALSE(r.Patterns.count("notpattern"));
  EXPECT_TRUE(r.IsPatternRef("p"));
  EXPECT_FALSE(r.IsPatternRef("pic"));
}

// A use that refers to its own ancestor: the search stops at its depth and budget.
TEST(SvgPaintServers, ImageSearchIsBounded) {
  std::string svg = "<svg><pattern id='p' width='1' height='1'><g id='loop'>";
  for (int i = 0; i < 20; ++i) svg += "<use href='#loop'/>";
  svg += "</g></pattern></svg>";
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, svg));
  TTavraSvgPatternInfo info;
  // A search that runs out of budget means that no image was found; the pattern itself stays
  // usable.
  EXPECT_TRUE(r.GetPatternInfo("p", info));
  EXPECT_TRUE(info.Href.empty());
  EXPECT_LE(r.ImageSearchBudget, 10000);
  EXPECT_GE(r.ImageSearchBudget, 0);
  // The uses multiply by 20 at each level: 20 + 400 + 8,000 fit into 10,000, but the next level
  // would add 160,000. The budget must stop at 0 and not run below it.
  EXPECT_EQ(r.ImageSearchBudget, 0);  // 20 uses at every level exhaust the budget
}

}  // namespace
}  // namespace tavra
