/*
 * Checks how transform lists and path data are read from text, and when a transform reaches the
 * renderer. Transforms are judged by where they map a point, path data by printing the parsed
 * commands back as text. One test uses a renderer that records the matrices it receives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svgtest.h"
#include "tavra/svg/geometry.h"

namespace tavra {
namespace {

using namespace svgtest;

TEST(SvgGeometry, TransformListsMapPoints) {
  const struct {
    const char* Text;
    float X, Y, WantX, WantY;
  } cases[] = {
      {"rotate(90 10 10)", 10, 0, 20, 10},
      {"translate(10) scale(2)", 1, 1, 12, 2},
      {"scale(2) translate(10)", 1, 1, 22, 2},
      {"matrix(1 0 0 1 5)", 3, 4, 3, 4},
      {"foo(1) translate(5,5)", 0, 0, 5, 5},
      {"skewX(45)", 0, 1, 1, 1},
      {"skewY(45)", 1, 0, 1, 1},
      {"translate(1e1 -2.5e-1)", 0, 0, 10, -0.25f},
      {"translate(10-5)", 0, 0, 10, -5},
      {"matrix(2,0,0,2,1,1,99)", 1, 1, 3, 3},
      {"scale()", 5, 5, 0, 0},
      {"scale(2,3)", 1, 1, 2, 3},
      {"rotate(90)", 1, 0, 0, 1},
      {"", 7, 8, 7, 8},
      {"translate", 7, 8, 7, 8},
      {"  ,translate(1,2),,scale(3)", 1, 1, 4, 5},
  };
  // The rightmost function acts on the point first: "translate(10) scale(2)" maps x 1 to 1 * 2 +
  // 10 = 12, the reverse order to (1 + 10) * 2 = 22. Unknown functions and a matrix with five
  // numbers change nothing, a seventh number is ignored, but an empty scale() collapses the point
  // to 0.
  for (const auto& c : cases) {
    float x, y;
    MatrixTransformPoint(ParseTransform(c.Text), c.X, c.Y, x, y);
    EXPECT_NEAR(x, c.WantX, 1e-4) << c.Text;
    EXPECT_NEAR(y, c.WantY, 1e-4) << c.Text;
  }
}

// The renderer base gets a matrix only when it differs from the identity.
class TRecorder : public TTavraSvgRendererBase {
 public:
  void Transform(const TTavraMatrix& m) override { Sent.push_back(m); }
  std::vector<TTavraMatrix> Sent;
};

// Only b is sent: the rotation of a is too small to matter, c has no transform, and the transform
// in the style of d is not read here.
TEST(SvgGeometry, NearIdentityTransformsAreNotSent) {
  TRecorder r;
  ASSERT_TRUE(Load(r, "<svg><g id='a' transform='rotate(0.00001)'/><g id='b' transform='translate(0.5)'/><g id='c'/>"
                      "<g id='d' style='transform: scale(2)'/></svg>"));
  for (const char* id : {"a", "b", "c", "d"}) r.ApplyTransformAttr(r.FindById(id));
  ASSERT_EQ(r.Sent.size(), 1u);
  EXPECT_FLOAT_EQ(r.Sent[0].e, 0.5f);
}

// Prints the letter, the numbers in %g form and a semicolon for each command, so "M1e2,2E-1z"
// gives "M 100 0.2;z;".
std::string PathText(const std::vector<TTavraSvgPathCmd>& list) {
  std::string out;
  for (const auto& cmd : list) {
    out += cmd.Cmd;
    for (float v : cmd.Args) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %g", v);
      out += buf;
    }
    out += ";";
  }
  return out;
}

// A sign or a second decimal point starts a new number, so "1.5.5" is 1.5 and 0.5. Arc flags are
// one digit each, so "0150" is 0, 1 and 50. Other stray characters end the numbers of a command:
// "Q1,2;3,4" keeps only 1 and 2.
TEST(SvgGeometry, PathDataTokens) {
  const struct {
    const char* Text;
    const char* Commands;
  } cases[] = {
      {"M10-20L1.5.5", "M 10 -20;L 1.5 0.5;"},
      {"M 0 0 x L 1 1", "M 0 0;L 1 1;"},
      {"a25 25 -30 0150 -25", "a 25 25 -30 0 1 50 -25;"},
      {"a10 10 0 0110 10", "a 10 10 0 0 1 10 10;"},
      {"A1 1 0 1 0 2 2 1 1 0 0 1 3 3", "A 1 1 0 1 0 2 2 1 1 0 0 1 3 3;"},
      {"", ""},
      {"M1e2,2E-1zZ", "M 100 0.2;z;Z;"},
      {"M1 2 3 4 5", "M 1 2 3 4 5;"},
      {"Q1,2;3,4", "Q 1 2;"},
      {"hello M1 2", "h;l;l;M 1 2;"},
      {"M-.5-.5", "M -0.5 -0.5;"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathText(ParsePathData(c.Text)), c.Commands) << c.Text;
}

// 100,000 L commands and the M make 100,001 entries. A single command keeps its whole run of
// numbers, without splitting it into pairs.
TEST(SvgGeometry, LongPathsReadInOnePass) {
  std::string d = "M0 0";
  for (int i = 0; i < 100000; ++i) d += " L1 2";
  const auto list = ParsePathData(d);
  ASSERT_EQ(list.size(), 100001u);
  EXPECT_EQ(list.back().Args, (TTavraSingleArray{1, 2}));
  std::string many = "M";
  for (int i = 0; i < 100000; ++i) many += " 1";
  EXPECT_EQ(ParsePathData(many)[0].Args.size(), 100000u);
}

}  // namespace
}  // namespace tavra
