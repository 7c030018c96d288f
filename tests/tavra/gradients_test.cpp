// Gradient values, their colour points and their geometry on a tile, checked against
// hand-worked numbers (CSS Images' gradient line and ending-shape formulas).
#include "tavra/css/gradients.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tavra/base/stringid.h"
#include "tavra/css/background.h"
#include "tavra/css/cssparser.h"
#include "tavra/css/gradientlayers.h"

namespace tavra {
namespace {

// Returns null both when the text does not tokenize to exactly one token and when ParseGradient
// rejects that token, so a rejected row in the tables below only needs a null check.
std::unique_ptr<TTavraGradient> Parse(const std::string& text) {
  const TTavraCssTokenList tokens = TokenizeCssNormalized(text, 1 | 2);
  if (tokens.size() != 1) return nullptr;
  return ParseGradient(tokens[0].get());
}

// Stops as "c" (colour), "c@L" (colour at a length), "h@L" (hint), lengths as 10px or 30%.
std::string StopsText(const TTavraGradient& g) {
  // The colour itself is never printed, so these strings check the order, kind and position of
  // stops only: "red, 30%, blue" gives "c h@30% c".
  std::string out;
  for (const TTavraGradientColorStop& s : g.Stops) {
    if (!out.empty()) out += ' ';
    out += s.IsHint ? "h" : "c";
    char buf[40];
    // A length wins over an angle, and a stop with neither prints as a bare letter. Units other
    // than a percentage all print as px, so the text can't tell px from other length units.
    if (s.HasLength) {
      std::snprintf(buf, sizeof buf, "@%g%s", s.Length.Value, s.Length.Units == cssUnitsPercentage ? "%" : "px");
      out += buf;
    } else if (s.HasAngle) {
      std::snprintf(buf, sizeof buf, "@%gdeg", s.Angle);
      out += buf;
    }
  }
  return out;
}

TEST(GradientValues, ParsedPreludesAndStops) {
  // Text is parsed, Ok says whether a gradient must result, and the other columns are the fields
  // expected then. Rows with Ok false fill them with zeros that are never compared.
  struct TCase {
    const char* Text;
    bool Ok;
    uint32_t Flags;
    float Angle;
    int Space, Hue;
    const char* Stops;
  };
  // A single side becomes an angle, as "to left" gives 270 with no flags. A corner leaves Angle at
  // 180 and is recorded in Flags, the same 6 for both word orders, since its real angle depends on
  // the tile. In conic gradients a percentage is stored as degrees of the full turn: a hint at 50%
  // is 0.5 * 360 = 180deg. A hint needs a colour stop on both sides, so a trailing hint or two in
  // a row reject the whole gradient.
  const TCase cases[] = {
      {"linear-gradient(red, blue)", true, 0, 180, 8, 1, "c c"},
      {"linear-gradient(to top right, red, blue)", true, 6, 180, 8, 1, "c c"},
      {"linear-gradient(to right top, red, blue)", true, 6, 180, 8, 1, "c c"},
      {"linear-gradient(to left, red, blue)", true, 0, 270, 8, 1, "c c"},
      {"LINEAR-GRADIENT(TO Bottom Left, red, blue)", true, 9, 180, 8, 1, "c c"},
      {"linear-gradient(to left left, red, blue)", false, 0, 0, 0, 0, ""},
      {"linear-gradient(to top bottom, red, blue)", false, 0, 0, 0, 0, ""},
      {"linear-gradient(45deg in oklch longer hue, red, blue)", true, 0, 45, 15, 2, "c c"},
      {"linear-gradient(in oklch longer hue 45deg, red, blue)", true, 0, 45, 15, 2, "c c"},
      {"linear-gradient(in srgb longer hue, red, blue)", false, 0, 0, 0, 0, ""},
      {"linear-gradient(0.25turn, red, blue)", true, 0, 90, 8, 1, "c c"},
      {"linear-gradient(50%, red, blue)", false, 0, 0, 0, 0, ""},
      {"linear-gradient(to right)", false, 0, 0, 0, 0, ""},
      {"linear-gradient(red)", false, 0, 0, 0, 0, ""},
      {"linear-gradient(red, 30%, blue)", true, 0, 180, 8, 1, "c h@30% c"},
      {"linear-gradient(red, 30%)", false, 0, 0, 0, 0, ""},
      {"linear-gradient(red, 10%, 20%, blue)", false, 0, 0, 0, 0, ""},
      {"linear-gradient(red 10% 40%, blue)", true, 0, 180, 8, 1, "c@10% c@40% c"},
      {"linear-gradient(red 10px 20px 30px, blue)", false, 0, 0, 0, 0, ""},
      {"repeating-linear-gradient(red 0, blue 10px)", true, 0, 180, 8, 1, "c@0px c@10px"},
      {"-webkit-linear-gradient(red, blue)", false, 0, 0, 0, 0, ""},
      {"radial-gradient(red, blue)", true, 48, 180, 8, 1, "c c"},
      {"radial-gradient(closest-side circle at left 10px, red, blue)", true, 1 | 128, 180, 8, 1, "c c"},
      {"radial-gradient(circle 10px 20px, red, blue)", false, 0, 0, 0, 0, ""},
      {"radial-gradient(ellipse 10px, red, blue)", false, 0, 0, 0, 0, ""},
      {"radial-gradient(circle 50%, red, blue)", false, 0, 0, 0, 0, ""},
      {"radial-gradient(-10px, red, blue)", false, 0, 0, 0, 0, ""},
      {"conic-gradient(from 90deg at 25% 75%, red, 50%, blue)", true, 64 | 128, 180, 8, 1, "c h@180deg c"},
      {"conic-gradient(red 10px, blue)", false, 0, 0, 0, 0, ""},
      {"conic-gradient(in hsl, red 0.5turn, blue)", true, 48, 180, 12, 1, "c@180deg c"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto g = Parse(c.Text);
    // A mismatch here ends the whole test, so the rows after it don't run; the EXPECT checks below
    // let the loop go on.
    ASSERT_EQ(g != nullptr, c.Ok);
    if (!g) continue;
    EXPECT_EQ(g->Flags, c.Flags);
    // Angle is compared for linear gradients only; the 180 in the radial and conic rows goes
    // unchecked.
    if (g->IsLinear()) {
      EXPECT_NEAR(g->Angle, c.Angle, 1e-3);
    }
    EXPECT_EQ(g->ColorSpace, c.Space);
    EXPECT_EQ(g->HueMethod, c.Hue);
    EXPECT_EQ(StopsText(*g), c.Stops);
  }
}

TEST(GradientValues, RadialShapesSizesAndConicStart) {
  // One length means a circle (Shape 1). The radius goes to RadiusX and RadiusY stays a keyword,
  // so code that needs both radii has to take the second from the first. Size is 0 because no size
  // keyword applies.
  auto circle = Parse("radial-gradient(10px, red, blue)");
  ASSERT_TRUE(circle);
  EXPECT_EQ(circle->Shape, 1);
  EXPECT_EQ(circle->Size, 0);
  EXPECT_FLOAT_EQ(circle->RadiusX.Value, 10);
  EXPECT_TRUE(circle->RadiusY.IsKeyword());
  EXPECT_EQ(circle->Flags, 0u);  // no at-position written
  // Two lengths make an ellipse (Shape 2), and each radius keeps its own unit because a percentage
  // can't be resolved before the tile is known.
  auto ellipse = Parse("radial-gradient(10px 20%, red, blue)");
  ASSERT_TRUE(ellipse);
  EXPECT_EQ(ellipse->Shape, 2);
  EXPECT_EQ(ellipse->RadiusY.Units, cssUnitsPercentage);
  auto side = Parse("radial-gradient(closest-side circle at left 10px, red, blue)");
  ASSERT_TRUE(side);
  EXPECT_EQ(side->Shape, 1);
  EXPECT_EQ(side->Size, 2);
  EXPECT_FLOAT_EQ(side->PositionY.Value, 10);
  // With neither shape nor size written, the parser fills in an ellipse of Size 3, which the
  // geometry test below resolves to the farthest corner.
  auto plain = Parse("radial-gradient(red, blue)");
  EXPECT_EQ(plain->Shape, 2);
  EXPECT_EQ(plain->Size, 3);
  auto conic = Parse("conic-gradient(from 90deg at 25% 75%, red, 50%, blue)");
  ASSERT_TRUE(conic);
  EXPECT_FLOAT_EQ(conic->FromAngle, 90);
  EXPECT_FLOAT_EQ(conic->PositionX.Value, 25);

  // Keywords match without regard to case, and the blanks inside url( ) are not part of the
  // address. The 3 is the same flag value as the 1 | 2 in Parse.
  const TTavraCssTokenList none = TokenizeCssNormalized("NoNe", 3);
  auto image = ParseCssImage(none[0].get());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Kind, TTavraImage::ikNone);
  const TTavraCssTokenList url = TokenizeCssNormalized("url( a.png )", 3);
  image = ParseCssImage(url[0].get());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Url, "a.png");
}

// NAN stands for "no position written", which leaves HasLength false so that BuildColorPoints has
// to place the stop itself. The test uses isnan because NaN compares unequal to everything, itself
// included.
TTavraGradientColorStop Stop(TTavraWebColor c, float percent = NAN) {
  TTavraGradientColorStop s;
  s.Color = c;
  if (!std::isnan(percent)) {
    s.Length = MakeCssLength(cssUnitsPercentage, percent);
    s.HasLength = true;
  }
  return s;
}
// Unlike Stop, this sets HasLength whatever the value, so a NaN or infinity passed here reaches
// BuildColorPoints as a written position. RepeatingStaysBounded relies on that.
TTavraGradientColorStop Px(TTavraWebColor c, float px) {
  TTavraGradientColorStop s;
  s.Color = c;
  s.Length = MakeCssLength(cssUnitsPx, px);
  s.HasLength = true;
  return s;
}
// A hint carries a position but no meaningful colour; the default colour is only a filler.
TTavraGradientColorStop Hint(float percent) {
  TTavraGradientColorStop s = Stop(TTavraWebColor{}, percent);
  s.IsHint = true;
  return s;
}

// kClear is transparent black. Its zero red, green and blue make it visible in the expected points
// when a transparent stop has taken over a neighbour's colour.
const TTavraWebColor kRed = MakeWebColor(255, 0, 0, 255), kBlue = MakeWebColor(0, 0, 255, 255),
                     kGreen = MakeWebColor(0, 128, 0, 255), kWhite = MakeWebColor(255, 255, 255, 255),
                     kClear = MakeWebColor(0, 0, 0, 0);

// Prints each point as red,green,blue,alpha@offset. Offsets are rounded to three decimals so that
// float error, say in 40 / 200, can't break the string comparison.
std::string PointsText(const TTavraGradientBase& layer) {
  std::string out;
  for (const TTavraColorPoint& p : layer.ColorPoints) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s%d,%d,%d,%d@%g", out.empty() ? "" : " ", p.Color.Red, p.Color.Green,
                  p.Color.Blue, p.Color.Alpha, std::round(p.Offset * 1000) / 1000);
    out += buf;
  }
  return out;
}

TEST(GradientColorPoints, FixUpOfPositions) {
  // Line is the length of the gradient line in pixels. Offsets are fractions of it, so a stop at
  // 40px on a line of 200 lands at 0.2.
  struct TCase {
    const char* Name;
    int32_t Kind;
    std::vector<TTavraGradientColorStop> Stops;
    float Line;
    const char* Points;
  };
  // In "spread" the unplaced green goes midway between 20% and 80%, the unplaced last stop goes to
  // 1, and an extra red point fills the start from 0. In "backwards" the 20% is raised to the 50%
  // before it, giving a hard edge. A transparent stop takes its neighbour's colour with alpha 0,
  // and between two colours it splits into two points at the same offset, so the fade doesn't
  // darken. "repeat fifths" has a period of 0.2 and needs five copies. "too fine" collapses to the
  // average of red and blue.
  const TCase cases[] = {
      {"plain", psid_linear_gradient, {Stop(kRed), Stop(kBlue)}, 100, "255,0,0,255@0 0,0,255,255@1"},
      {"spread", psid_linear_gradient, {Stop(kRed, 20), Stop(kGreen), Stop(kBlue, 80), Stop(kWhite)}, 100,
       "255,0,0,255@0 255,0,0,255@0.2 0,128,0,255@0.5 0,0,255,255@0.8 255,255,255,255@1"},
      {"backwards", psid_linear_gradient, {Stop(kRed, 50), Stop(kBlue, 20)}, 100,
       "255,0,0,255@0 255,0,0,255@0.5 0,0,255,255@0.5 0,0,255,255@1"},
      {"pixels", psid_linear_gradient, {Px(kRed, 40), Stop(kBlue)}, 200,
       "255,0,0,255@0 255,0,0,255@0.2 0,0,255,255@1"},
      {"transparent first", psid_linear_gradient, {Stop(kClear), Stop(kRed)}, 100, "255,0,0,0@0 255,0,0,255@1"},
      {"transparent middle", psid_linear_gradient, {Stop(kRed), Stop(kClear), Stop(kBlue)}, 100,
       "255,0,0,255@0 255,0,0,0@0.5 0,0,255,0@0.5 0,0,255,255@1"},
      {"repeat fifths", psid_repeating_linear_gradient, {Stop(kRed, 20), Stop(kBlue, 40)}, 100,
       "255,0,0,255@0 0,0,255,255@0.2 255,0,0,255@0.2 0,0,255,255@0.4 255,0,0,255@0.4 0,0,255,255@0.6 "
       "255,0,0,255@0.6 0,0,255,255@0.8 255,0,0,255@0.8 0,0,255,255@1"},
      {"repeat covering", psid_repeating_linear_gradient, {Stop(kRed, 0), Stop(kBlue, 100)}, 100,
       "255,0,0,255@0 0,0,255,255@1"},
      {"too fine", psid_repeating_linear_gradient, {Stop(kRed, 0), Stop(kBlue, 100)}, 0.005f,
       "128,0,128,255@0 128,0,128,255@1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTavraLinearGradientLayer layer;
    // The third argument is what currentcolor resolves to; no row here uses it.
    ASSERT_TRUE(layer.BuildColorPoints(c.Kind, c.Stops, kBlue, c.Line));
    EXPECT_EQ(PointsText(layer), c.Points);
  }
  // Six copies from -0.1 to 1.1 for stops at 0.3 and 0.5.
  TTavraLinearGradientLayer six;
  ASSERT_TRUE(six.BuildColorPoints(psid_repeating_linear_gradient, {Stop(kRed, 30), Stop(kBlue, 50)}, kRed, 100));
  // The period is 0.5 - 0.3 = 0.2. Stepping back from 0.3 gives 0.1, which still leaves a gap at
  // the start, then -0.1. Going forward, the last copy runs from 0.9 to 1.1, so both ends of the
  // line are covered.
  ASSERT_EQ(six.ColorPoints.size(), 12u);
  EXPECT_NEAR(six.ColorPoints.front().Offset, -0.1, 1e-5);
  EXPECT_NEAR(six.ColorPoints.back().Offset, 1.1, 1e-5);
  // Hints are clamped between their neighbours at 30% and 60%.
  for (auto [hint, clamped] : {std::pair{10.0f, 0.3f}, std::pair{90.0f, 0.6f}, std::pair{45.0f, 0.45f}}) {
    TTavraLinearGradientLayer hints;
    ASSERT_TRUE(hints.BuildColorPoints(psid_linear_gradient, {Stop(kRed, 30), Hint(hint), Stop(kBlue, 60)}, kRed, 100));
    // The hint makes no point of its own. The four points are the two stops plus the padding at 0
    // and 1, and the hint is stored on the point before it, the red one at index 1.
    ASSERT_EQ(hints.ColorPoints.size(), 4u);
    EXPECT_TRUE(hints.ColorPoints[1].HasHint);
    EXPECT_NEAR(hints.ColorPoints[1].Hint, clamped, 1e-6) << hint;
  }
  // currentcolor resolves; no colour stop or no gradient kind fails.
  TTavraGradientColorStop current = Stop(CurrentColorValue());
  TTavraLinearGradientLayer cc;
  ASSERT_TRUE(cc.BuildColorPoints(psid_linear_gradient, {current, Stop(kRed)}, kGreen, 100));
  // The 128 comes from kGreen, passed as the current colour.
  EXPECT_EQ(cc.ColorPoints[0].Color.Green, 128);
  TTavraLinearGradientLayer empty;
  // A list of hints alone has no colour to draw, so the build reports failure instead of returning
  // an empty list.
  EXPECT_FALSE(empty.BuildColorPoints(psid_linear_gradient, {Hint(10)}, kRed, 100));
  EXPECT_FALSE(empty.BuildColorPoints(psid_color, {Stop(kRed)}, kRed, 100));
}

// Degenerate stop lists of repeating gradients stay within the point cap and collapse
// what is too fine to draw.
TEST(GradientColorPoints, RepeatingStaysBounded) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // MaxPoints is an upper bound: 2 where the stops have no usable period and must collapse,
  // kMaxColorPoints where repetition is merely limited.
  struct TCase {
    const char* Name;
    std::vector<TTavraGradientColorStop> Stops;
    float Line;
    size_t MaxPoints;
  };
  // Equal positions give a period of zero, which would otherwise repeat without end. "period just
  // drawable" has a period of 0.0101px on a line of 1e7px, close to a billion copies if nothing
  // limited them.
  const TCase cases[] = {
      {"all at zero", {Px(kRed, 0), Px(kBlue, 0), Px(kGreen, 0)}, 100, 2},
      {"nan positions", {Px(kRed, nan), Px(kBlue, nan)}, 100, 2},
      {"infinite positions", {Px(kRed, -inf), Px(kBlue, inf)}, 100, kMaxColorPoints},
      {"huge positions", {Px(kRed, 1e7f), Px(kBlue, 1e7f)}, 100, 2},
      {"period just drawable", {Px(kRed, 0), Px(kBlue, 0.0101f)}, 1e7f, kMaxColorPoints},
      {"many stops fine period", {Px(kRed, 0), Px(kBlue, 0.02f), Px(kRed, 0.02f), Px(kGreen, 0.03f)}, 1e7f,
       kMaxColorPoints},
      {"conic reference length", {Stop(kRed, 0), Stop(kBlue, 1e-4f)}, 0, kMaxColorPoints},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTavraLinearGradientLayer layer;
    ASSERT_TRUE(layer.BuildColorPoints(psid_repeating_linear_gradient, c.Stops, kRed, c.Line));
    // Even a collapsed gradient keeps two points, a start and an end.
    EXPECT_GE(layer.ColorPoints.size(), 2u);
    EXPECT_LE(layer.ColorPoints.size(), c.MaxPoints);
    // Infinite or NaN positions must not leak into the offsets, even though the build accepts such
    // stops.
    for (const TTavraColorPoint& p : layer.ColorPoints) ASSERT_TRUE(std::isfinite(p.Offset));
  }
  // The cap is reached, not just respected, by a period far below the line.
  TTavraLinearGradientLayer capped;
  ASSERT_TRUE(capped.BuildColorPoints(psid_repeating_linear_gradient, {Px(kRed, 0), Px(kBlue, 0.0101f)}, kRed, 1e7f));
  EXPECT_EQ(capped.ColorPoints.size(), kMaxColorPoints);
  // A conic repeating gradient of a quarter turn, unrolled against the reference length.
  TTavraConicGradientLayer conic;
  // These stops are positioned by angle, which the Stop and Px helpers can't express.
  TTavraGradientColorStop a, b;
  a.Color = kRed;
  a.HasAngle = true;
  b.Color = kBlue;
  b.Angle = 90;
  b.HasAngle = true;
  ASSERT_TRUE(conic.BuildColorPoints(psid_repeating_conic_gradient, {a, b}, kRed, 0));
  // A quarter turn fits four times into the circle, with two points for each copy.
  EXPECT_EQ(conic.ColorPoints.size(), 8u);
}

// Only the tile rectangle is filled in; the rest of the paint keeps its defaults.
TTavraBackgroundPaint Tile(float x, float y, float w, float h) {
  TTavraBackgroundPaint p;
  p.TileRect = MakePosition(x, y, w, h);
  return p;
}

TTavraBackground WithGradient(const std::string& text) {
  TTavraBackground bg;
  auto image = std::make_unique<TTavraImage>();
  image->Kind = TTavraImage::ikGradient;
  image->Gradient = Parse(text);
  // ASSERT macros can't be used in a function that returns a value, so a failed parse is reported
  // here and the image is still added, without a gradient.
  EXPECT_TRUE(image->Gradient) << text;
  bg.Images.push_back(std::move(image));
  return bg;
}

TEST(GradientGeometry, LinearLines) {
  // X1, Y1 and X2, Y2 are the expected ends of the gradient line. A Length of 0 marks a row whose
  // length is worked out by formula and whose end points are not compared.
  struct TCase {
    const char* Text;
    TTavraPosition Tile;
    float X1, Y1, X2, Y2, Length;
  };
  // Horizontal lines are expected on the tile's top edge rather than through its centre, which
  // paints the same since colours don't change across the line. For "to top right" on 200 by 100
  // the direction is (100, -200) normalised, about (0.447, -0.894). The length is 200 * 0.447 +
  // 100 * 0.894 = 178.885, and half of it either side of the centre (100, 50) gives (60, 130) and
  // (140, -30). An angle of 450 degrees acts as 90.
  const TCase cases[] = {
      {"linear-gradient(90deg, red, blue)", {10, 20, 200, 100}, 10, 20, 210, 20, 200},
      {"linear-gradient(45deg, red, blue)", {0, 0, 100, 100}, 0, 100, 100, 0, 141.42f},
      {"linear-gradient(to top right, red, blue)", {0, 0, 200, 100}, 60, 130, 140, -30, 178.885f},
      {"linear-gradient(-90deg, red, blue)", {0, 0, 200, 100}, 200, 0, 0, 0, 200},
      {"linear-gradient(450deg, red, blue)", {0, 0, 200, 100}, 0, 0, 200, 0, 200},
      {"linear-gradient(30deg, red, blue)", {0, 0, 200, 100}, 0, 0, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const TTavraBackground bg = WithGradient(c.Text);
    const auto layer = bg.BuildLinearLayer(0, Tile(c.Tile.X, c.Tile.Y, c.Tile.Width, c.Tile.Height), kRed);
    ASSERT_TRUE(layer);
    const float length = PointDistance(layer->StartPoint, layer->EndPoint);
    if (c.Length == 0) {
      // |w sin a| + |h cos a| for a = 30 degrees.
      EXPECT_NEAR(length, std::fabs(200 * std::sin(M_PI / 6)) + std::fabs(100 * std::cos(M_PI / 6)), 1e-3);
      continue;
    }
    EXPECT_NEAR(layer->StartPoint.X, c.X1, 1e-3);
    EXPECT_NEAR(layer->StartPoint.Y, c.Y1, 1e-3);
    EXPECT_NEAR(layer->EndPoint.X, c.X2, 1e-3);
    EXPECT_NEAR(layer->EndPoint.Y, c.Y2, 1e-3);
    EXPECT_NEAR(length, c.Length, 1e-2);
  }
  const TTavraBackground radial = WithGradient("radial-gradient(red, blue)");
  // A builder returns null when the image at the index is another kind of gradient, and also when
  // the index is past the last image.
  EXPECT_FALSE(radial.BuildLinearLayer(0, Tile(0, 0, 10, 10), kRed));
  EXPECT_FALSE(radial.BuildLinearLayer(1, Tile(0, 0, 10, 10), kRed));
}

TEST(GradientGeometry, RadialAndConic) {
  struct TCase {
    const char* Text;
    float Cx, Cy, Rx, Ry;
  };
  // All rows use a 200 by 100 tile. The default ellipse takes the farthest-side radii 100 and 50
  // times the square root of 2, giving 141.42 and 70.71. A circle reaches the corner at sqrt(100²
  // + 50²) = 111.80. With the centre on the left edge, closest-side would make the horizontal
  // radius 0, so it is raised to 0.01. A vertical radius of 20% is taken from the height, giving
  // 20.
  const TCase cases[] = {
      {"radial-gradient(red, blue)", 100, 50, 141.42f, 70.71f},
      {"radial-gradient(circle, red, blue)", 100, 50, 111.80f, 111.80f},
      {"radial-gradient(closest-side, red, blue)", 100, 50, 100, 50},
      {"radial-gradient(closest-side at left center, red, blue)", 0, 50, 0.01f, 50},
      {"radial-gradient(10px 20%, red, blue)", 100, 50, 10, 20},
      {"radial-gradient(30px, red, blue)", 100, 50, 30, 30},
      {"radial-gradient(farthest-side circle at 25% 0, red, blue)", 50, 0, 150, 150},
      {"radial-gradient(closest-corner circle at 20px 10px, red, blue)", 20, 10, 22.36f, 22.36f},
      {"radial-gradient(red, blue)", 100, 50, 141.42f, 70.71f},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const TTavraBackground bg = WithGradient(c.Text);
    const auto layer = bg.BuildRadialLayer(0, Tile(0, 0, 200, 100), kRed);
    ASSERT_TRUE(layer);
    EXPECT_NEAR(layer->Center.X, c.Cx, 1e-3);
    EXPECT_NEAR(layer->Center.Y, c.Cy, 1e-3);
    EXPECT_NEAR(layer->RadiusX, c.Rx, 1e-2);
    EXPECT_NEAR(layer->RadiusY, c.Ry, 1e-2);
  }
  const TTavraBackground conic = WithGradient("conic-gradient(from 30deg, red, blue)");
  const auto layer = conic.BuildConicLayer(0, Tile(0, 0, 200, 100), kRed);
  ASSERT_TRUE(layer);
  // The radius is the distance from the centre to a corner, the same 111.80 as for the circle
  // above, so the sweep covers the whole tile.
  EXPECT_NEAR(layer->Radius, 111.80, 1e-2);
  EXPECT_FLOAT_EQ(layer->Angle, 30);
  EXPECT_FLOAT_EQ(layer->Center.X, 100);
}

}  // namespace
}  // namespace tavra
