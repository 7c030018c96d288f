/*
 * Checks how transform text becomes a list of operations and how transform-origin text becomes a
 * pair of lengths. Most tests hand a string to ParseTransformList, which refills a list owned by
 * the caller, and then compare kinds, numbers and units. The helpers for splitting arguments and
 * reading numbers are also called directly. The last test goes through a style instead: property
 * readers are registered, a declaration is added, and the stored text is parsed afterwards, so
 * registration has to come before the declaration.
 */
#include "tavra/css/transforms.h"

#include <gtest/gtest.h>

#include <string>

#include "tavra/css/style.h"
#include "tavra/base/stringid.h"

namespace tavra {
namespace {

// Both checks carry the caller's label, because a failure is reported at these lines and would not
// show which case it came from.
void ExpectLength(const TTavraCssLength& l, TTavraCssUnits units, float value, const std::string& what) {
  EXPECT_EQ(l.Units, units) << what;
  EXPECT_FLOAT_EQ(l.Value, value) << what;
}

TEST(TransformList, EmptyAndNoneGiveNothing) {
  // Starting with three entries shows, already with the empty first text, that parsing clears what
  // the caller passes in.
  TTavraTransformOps ops(3);
  // The near misses have a wrong argument count (3 for matrix, 3 for rotate3d, 15 for matrix3d),
  // an axis other than z, or no parentheses at all.
  for (const char* text : {"", "none", "   ", "bogus(1)", "matrix(1, 2, 3)", "rotate3d(1, 0, 0, 30deg)", "rotate3d(0,0,1)",
                           "matrix3d(1,0,0,0,0,1,0,0,0,0,1,0,5,6,0)", "translate"}) {
    ParseTransformList(text, ops);
    EXPECT_TRUE(ops.empty()) << text;
  }
}

TEST(TransformList, OperationsTable) {
  const struct {
    const char* Text;
    TTavraTransformKind Kind;
    // Scale holds the x and y factors, rotate an angle in degrees with B at 0, skew the x and y
    // angles in degrees. Thus 0.25turn is 0.25 * 360 = 90, and rotatex(60deg) becomes a y factor
    // of cos 60 = 0.5. For rotate3d about z just the sign of z counts: -1 turns 30 into -30, 2
    // leaves it.
    float A, B;
  } cases[] = {
      {"scale(2)", tkScale, 2, 2},
      {"scale(2, 0.5)", tkScale, 2, 0.5},
      {"scaley(3)", tkScale, 1, 3},
      {"scaleX(3)", tkScale, 3, 1},
      {"scale(50%)", tkScale, 0, 0},
      {"scale3d(2, 3, 4)", tkScale, 2, 3},
      {"rotate(45deg)", tkRotate, 45, 0},
      {"rotate(0.25turn)", tkRotate, 90, 0},
      {"rotate(.5turn)", tkRotate, 180, 0},
      {"rotate(100grad)", tkRotate, 90, 0},
      {"rotate(30)", tkRotate, 30, 0},
      {"rotateZ(-10deg)", tkRotate, -10, 0},
      {"rotate(abc)", tkRotate, 0, 0},
      {"rotate3d(0, 0, -1, 30deg)", tkRotate, -30, 0},
      {"rotate3d(0, 0, 2, 30deg)", tkRotate, 30, 0},
      {"rotatex(60deg)", tkScale, 1, 0.5},
      {"rotatey(60deg)", tkScale, 0.5, 1},
      {"skew(10deg)", tkSkew, 10, 0},
      {"skew(10deg, 20deg)", tkSkew, 10, 20},
      {"skewx(10deg)", tkSkew, 10, 0},
      {"skewy(0.1turn)", tkSkew, 0, 36},
  };
  TTavraTransformOps ops;
  for (const auto& c : cases) {
    ParseTransformList(c.Text, ops);
    ASSERT_EQ(ops.size(), 1u) << c.Text;
    EXPECT_EQ(ops[0].Kind, c.Kind) << c.Text;
    EXPECT_NEAR(ops[0].A, c.A, 1e-4) << c.Text;
    EXPECT_NEAR(ops[0].B, c.B, 1e-4) << c.Text;
  }
  // Kept out of the table because 3.14159 rad is about 179.99985 degrees, which misses 180 by more
  // than the table's 1e-4.
  ParseTransformList("rotate(3.14159rad)", ops);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_NEAR(ops[0].A, 180, 0.01);
}

TEST(TransformList, TranslationsKeepTheirUnits) {
  TTavraTransformOps ops;
  ParseTransformList("translate(10px)", ops);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Kind, tkTranslate);
  ExpectLength(ops[0].TranslateX, cssUnitsPx, 10, "x");
  // A missing second argument means 0px.
  ExpectLength(ops[0].TranslateY, cssUnitsPx, 0, "y");

  ParseTransformList("translate(50%, 2em)", ops);
  ASSERT_EQ(ops.size(), 1u);
  ExpectLength(ops[0].TranslateX, cssUnitsPercentage, 50, "x");
  ExpectLength(ops[0].TranslateY, cssUnitsEm, 2, "y");

  ParseTransformList("TRANSLATEX(5)", ops);
  ASSERT_EQ(ops.size(), 1u);
  ExpectLength(ops[0].TranslateX, cssUnitsPx, 5, "x");

  // The exponent belongs to the number, so -1.5e1vh is -15 with unit vh.
  ParseTransformList("translateY(-1.5e1vh) translate3d(1px, 2px, 3px) translate(3furlong, calc(1px + 2px))", ops);
  ASSERT_EQ(ops.size(), 3u);
  ExpectLength(ops[0].TranslateX, cssUnitsPx, 0, "x0");
  ExpectLength(ops[0].TranslateY, cssUnitsVh, -15, "y0");
  ExpectLength(ops[1].TranslateY, cssUnitsPx, 2, "y1");
  ExpectLength(ops[2].TranslateX, cssUnitsPx, 3, "unknown unit counts as px");
  ExpectLength(ops[2].TranslateY, cssUnitsPx, 0, "calc is not read here");
}

TEST(TransformList, MatricesAndSequences) {
  TTavraTransformOps ops;
  ParseTransformList("matrix(1,0,0,1,10,20)", ops);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Kind, tkMatrix);
  EXPECT_FLOAT_EQ(ops[0].A, 1);
  EXPECT_FLOAT_EQ(ops[0].D, 1);
  EXPECT_FLOAT_EQ(ops[0].E, 10);
  EXPECT_FLOAT_EQ(ops[0].F, 20);

  // The 16 values run column by column: the 2nd, 5th, 6th, 13th and 14th become B, C, D, E and F.
  ParseTransformList("matrix3d(1,2,0,0, 3,4,0,0, 0,0,1,0, 5,6,0,1)", ops);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_FLOAT_EQ(ops[0].B, 2);
  EXPECT_FLOAT_EQ(ops[0].C, 3);
  EXPECT_FLOAT_EQ(ops[0].D, 4);
  EXPECT_FLOAT_EQ(ops[0].E, 5);
  EXPECT_FLOAT_EQ(ops[0].F, 6);

  // Blanks, a comma, an unknown function in between, or a missing last parenthesis must all give
  // the same two operations.
  for (const char* text : {"translate(10px) rotate(45deg)", "translate(10px), rotate(45deg)",
                           "translate( 10px ) bogus(2) rotate( 45deg )", "translate(10px)rotate(45deg"}) {
    ParseTransformList(text, ops);
    ASSERT_EQ(ops.size(), 2u) << text;
    EXPECT_EQ(ops[0].Kind, tkTranslate) << text;
    EXPECT_EQ(ops[1].Kind, tkRotate) << text;
    EXPECT_FLOAT_EQ(ops[1].A, 45) << text;
  }
  // Arguments are cut only at commas outside parentheses.
  TTavraArgArray args;
  // Pieces are trimmed and the empty one between the two commas is dropped, while blanks inside "d
  // e" stay.
  SplitTransformArgs(" a , f(b, c) ,, d e ", args);
  EXPECT_EQ(args, (TTavraArgArray{"a", "f(b, c)", "d e"}));
  SplitTransformArgs("  ", args);
  EXPECT_TRUE(args.empty());
}

TEST(TransformList, NumberHelpers) {
  float v = -1;
  EXPECT_TRUE(ParseCssNumber(" .5 ", v));
  EXPECT_FLOAT_EQ(v, 0.5);
  EXPECT_TRUE(ParseCssNumber("-.5", v));
  EXPECT_FLOAT_EQ(v, -0.5);
  EXPECT_TRUE(ParseCssNumber("1e3", v));
  EXPECT_FLOAT_EQ(v, 1000);
  EXPECT_TRUE(ParseCssNumber("1e400", v));
  EXPECT_FLOAT_EQ(v, 1e30f);  // limited, never infinite
  // The whole text has to be a plain decimal number. Hex, inf and nan are listed because the C
  // library's strtof would take them.
  for (const char* bad : {"", "abc", "1px", "1e", "--1", "0x10", "inf", "nan", "1.2.3", "+"})
    EXPECT_FALSE(ParseCssNumber(bad, v)) << bad;
  std::string number, unit;
  SplitNumberAndUnit(" -2.5e2EM ", number, unit);
  EXPECT_EQ(number, "-2.5e2");
  EXPECT_EQ(unit, "em");
  // Here the e starts the unit, since no digits follow it; in "-2.5e2EM" above the first e is an
  // exponent.
  SplitNumberAndUnit("3em", number, unit);
  EXPECT_EQ(number, "3");
  EXPECT_EQ(unit, "em");
  EXPECT_FLOAT_EQ(ParseNumberOrZero("x"), 0);
  ExpectLength(ParseTransformLength("none"), cssUnitsPx, 0, "none");
  ExpectLength(ParseTransformLength("4none"), cssUnitsPx, 4, "unit none");
  ExpectLength(ParseTransformLength("4cqmin"), cssUnitsCqmin, 4, "cqmin");
}

TEST(TransformOrigin, KeywordsAndLengths) {
  // Keywords pick their own axis, so "top right" equals "right top", and an axis left unnamed is
  // 50%. A third value is ignored, and an unknown word counts as the length 0px on x.
  const struct {
    const char* Text;
    TTavraCssUnits XUnits;
    float X;
    TTavraCssUnits YUnits;
    float Y;
  } cases[] = {
      {"", cssUnitsPercentage, 50, cssUnitsPercentage, 50},
      {"right top", cssUnitsPercentage, 100, cssUnitsPercentage, 0},
      {"top right", cssUnitsPercentage, 100, cssUnitsPercentage, 0},
      {"TOP RIGHT", cssUnitsPercentage, 100, cssUnitsPercentage, 0},
      {"bottom", cssUnitsPercentage, 50, cssUnitsPercentage, 100},
      {"left", cssUnitsPercentage, 0, cssUnitsPercentage, 50},
      {"10px", cssUnitsPx, 10, cssUnitsPercentage, 50},
      {"10px 20%", cssUnitsPx, 10, cssUnitsPercentage, 20},
      {"center left", cssUnitsPercentage, 0, cssUnitsPercentage, 50},
      {"1em\t2em 3em", cssUnitsEm, 1, cssUnitsEm, 2},
      {"junk", cssUnitsPx, 0, cssUnitsPercentage, 50},
  };
  for (const auto& c : cases) {
    TTavraCssLength x, y;
    ParseTransformOrigin(c.Text, x, y);
    ExpectLength(x, c.XUnits, c.X, std::string("x of ") + c.Text);
    ExpectLength(y, c.YUnits, c.Y, std::string("y of ") + c.Text);
  }
}

TEST(TransformList, HostileTextStaysLinear) {
  TTavraTransformOps ops;
  std::string deep(200000, '(');
  // The argument is an unclosed run of parentheses, not a number, so the angle is 0. Recursion per
  // parenthesis could exhaust the stack here.
  ParseTransformList("rotate" + deep, ops);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_FLOAT_EQ(ops[0].A, 0);
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "scale(2)";
  ParseTransformList(many, ops);
  EXPECT_EQ(ops.size(), 50000u);
  ParseTransformList(std::string(100000, ','), ops);
  EXPECT_TRUE(ops.empty());
}

TEST(TransformReaders, StoreTheDeclaredTextWithSpaces) {
  // The readers are shared between tests, so they are cleared before registering and again at the
  // end.
  ClearPropertyReaders();
  RegisterTransformReaders();
  TTavraStyle style;
  style.AddDeclarations("transform: translate(10px,20px)  rotate(45deg) !important; transform-origin: right   top", "");
  const TTavraPropertyValue& t = style.GetProperty(psid_transform);
  EXPECT_EQ(t.Kind, vkString);
  EXPECT_TRUE(t.Important);
  TTavraTransformOps ops;
  ParseTransformList(t.Text, ops);
  ASSERT_EQ(ops.size(), 2u);
  ExpectLength(ops[0].TranslateY, cssUnitsPx, 20, "y");
  const TTavraPropertyValue& o = style.GetProperty(psid_transform_origin);
  // The run of three blanks in the declaration is stored as one.
  EXPECT_EQ(o.Text, "right top");
  TTavraCssLength x, y;
  ParseTransformOrigin(o.Text, x, y);
  ExpectLength(x, cssUnitsPercentage, 100, "origin x");
  ClearPropertyReaders();
}

}  // namespace
}  // namespace tavra
