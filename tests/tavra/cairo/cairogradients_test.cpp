#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <string>

#include "tests/tavra/cairo/cairotest.h"

namespace tavra {
namespace {

using cairotest::Near;
using cairotest::PixelAt;
using cairotest::Rgb;
using cairotest::TRgba;
using cairotest::kWhite;
using cairotest::kRed;

const TRgba kBlue{0, 0, 255, 255};

template <class T>
void RedToBlue(T& layer, float blueAt = 1) {
  layer.ColorPoints = {MakeColorPoint(Rgb(255, 0, 0), 0), MakeColorPoint(Rgb(0, 0, 255), blueAt)};
}

// Red to blue at fraction t, as the pattern mixes it.
TRgba Mix(double t) { return {int(std::lround(255 * (1 - t))), 0, int(std::lround(255 * t)), 255}; }

TEST(CairoGradients, LinearColoursAtKnownPositions) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(100, 10, Rgb(255, 255, 255));
  TTavraLinearGradientLayer layer;
  layer.StartPoint = {0, 0};
  layer.EndPoint = {100, 0};
  RedToBlue(layer);
  canvas.FillLinearGradient({}, layer, 0, 0, 100, 10);
  for (int x : {0, 25, 50, 99}) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(Near(PixelAt(canvas, x, 5), Mix((x + 0.5) / 100), 2));
  }
  // One colour point: nothing.
  layer.ColorPoints.pop_back();
  canvas.FillLinearGradient({}, layer, 0, 0, 100, 10);
  EXPECT_TRUE(Near(PixelAt(canvas, 50, 5), Mix(0.505), 2));
  canvas.EndBitmap();
}

TEST(CairoGradients, RadialIsAnEllipseAboutItsCentre) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(200, 120, Rgb(255, 255, 255));
  TTavraRadialGradientLayer layer;
  layer.Center = {100, 60};
  layer.RadiusX = 100;
  layer.RadiusY = 50;
  RedToBlue(layer);
  canvas.FillRadialGradient({}, layer, 0, 0, 200, 120);
  // Half way out along each axis: the same colour, so the ellipse is twice as wide as high.
  const TRgba half = PixelAt(canvas, 150, 60);
  EXPECT_TRUE(Near(half, Mix(0.5), 3));
  EXPECT_TRUE(Near(PixelAt(canvas, 100, 85), half, 3));
  EXPECT_TRUE(Near(PixelAt(canvas, 49, 60), half, 3));
  EXPECT_TRUE(Near(PixelAt(canvas, 100, 60), Mix(0), 3));
  EXPECT_TRUE(Near(PixelAt(canvas, 100, 115), kBlue, 0));  // past ry: the last colour goes on
  canvas.EndBitmap();

  canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
  layer.RadiusY = 0.0005f;
  canvas.FillRadialGradient({}, layer, 0, 0, 20, 20);
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 10), kWhite, 0));
  canvas.EndBitmap();
}

TEST(CairoGradients, ConicStartsUpAndTurnsClockwise) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(101, 101, Rgb(255, 255, 255));
  TTavraConicGradientLayer layer;
  layer.Center = {50.5f, 50.5f};
  RedToBlue(layer, 0.25f);
  canvas.FillConicGradient({}, layer, 0, 0, 101, 101);
  auto at = [&](double degrees) {
    const double a = (degrees - 90) * M_PI / 180;
    return PixelAt(canvas, int(50.5 + 40 * std::cos(a)), int(50.5 + 40 * std::sin(a)));
  };
  EXPECT_TRUE(Near(at(0.5), kRed, 2));     // 12 o'clock
  EXPECT_TRUE(Near(at(45.5), Mix(0.5), 3));  // half way to the blue stop
  EXPECT_TRUE(Near(at(90.5), kBlue, 2));   // 3 o'clock
  EXPECT_TRUE(Near(at(180), kBlue, 0));
  EXPECT_TRUE(Near(at(270), kBlue, 0));
  EXPECT_TRUE(Near(at(359), kBlue, 0));
  EXPECT_EQ(canvas.StateCount(), 0);
  EXPECT_EQ(cairo_get_antialias(canvas.Context()), CAIRO_ANTIALIAS_DEFAULT);
  canvas.EndBitmap();
}

TEST(CairoGradients, ConicIsClippedToARoundedBox) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(40, 40, Rgb(255, 255, 255));
  TTavraConicGradientLayer layer;
  layer.Center = {20, 20};
  layer.ColorPoints = {MakeColorPoint(Rgb(0, 0, 0), 0), MakeColorPoint(Rgb(0, 0, 0), 1)};
  TTavraBorderRadii r;
  r.TopLeftX = r.TopLeftY = r.TopRightX = r.TopRightY = 15;
  r.BottomRightX = r.BottomRightY = r.BottomLeftX = r.BottomLeftY = 15;
  canvas.FillConicGradient(r, layer, 5, 5, 30, 30);
  EXPECT_TRUE(Near(PixelAt(canvas, 6, 6), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 20, 20), TRgba{0, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 4, 20), kWhite, 0));
  canvas.EndBitmap();
}

TEST(CairoGradients, ConicColourAtStops) {
  const std::vector<TTavraColorPoint> stops = {MakeColorPoint(Rgb(0, 0, 0), 0.2f),
                                               MakeColorPoint(Rgb(200, 100, 0), 0.6f),
                                               MakeColorPoint(Rgb(10, 10, 10), 0.6f)};
  struct TCase {
    double T;
    TRgba Expected;
  };
  const TCase cases[] = {{0, {0, 0, 0, 255}},       {0.4, {100, 50, 0, 255}}, {0.6, {200, 100, 0, 255}},
                         {0.9, {10, 10, 10, 255}}, {0.2, {0, 0, 0, 255}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.T);
    const TTavraWebColor got = ConicColorAt(stops, c.T);
    EXPECT_TRUE(Near({got.Red, got.Green, got.Blue, got.Alpha}, c.Expected, 0));
  }
}

TEST(CairoGradients, PathStrokesTakeTheGradient) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(100, 20, Rgb(255, 255, 255));
  TTavraLinearGradientLayer linear;
  linear.StartPoint = {0, 0};
  linear.EndPoint = {100, 0};
  RedToBlue(linear);
  canvas.BeginPath();
  canvas.MoveTo(0, 5);
  canvas.LineTo(100, 5);
  canvas.StrokePathLinearGradient(linear, 4);
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 5), Mix(0.105), 2));
  EXPECT_TRUE(Near(PixelAt(canvas, 90, 5), Mix(0.905), 2));
  EXPECT_TRUE(Near(PixelAt(canvas, 50, 9), kWhite, 0));
  // Radial with ry = rx / 2: the pen is the given width vertically.
  TTavraRadialGradientLayer radial;
  radial.Center = {50, 15};
  radial.RadiusX = 100;
  radial.RadiusY = 50;
  RedToBlue(radial);
  canvas.BeginPath();
  canvas.MoveTo(0, 15);
  canvas.LineTo(100, 15);
  canvas.StrokePathRadialGradient(radial, 2);
  EXPECT_TRUE(Near(PixelAt(canvas, 50, 14), Mix(0.005), 3));
  EXPECT_TRUE(Near(PixelAt(canvas, 50, 16), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 50, 12), kWhite, 0));
  // A layer of one colour point discards the path.
  radial.ColorPoints.pop_back();
  canvas.BeginPath();
  canvas.MoveTo(0, 15);
  canvas.StrokePathRadialGradient(radial, 2);
  EXPECT_FALSE(cairo_has_current_point(canvas.Context()));
  canvas.EndBitmap();
}

// Borders: a 20 x 20 box on white, read along its middle lines.
TTavraBorders Uniform(uint8_t style, TTavraWebColor color, float width) {
  TTavraBorders b;
  for (TTavraBorderSide* s : {&b.Left, &b.Top, &b.Right, &b.Bottom}) {
    s->Style = style;
    s->Color = color;
    s->Width = width;
  }
  return b;
}

// The column x = 10 from the top, 6 pixels: '#' colour, '.' white, '?' between.
std::string TopRows(TTavraCairoCanvas& canvas, int n = 6) {
  std::string s;
  for (int y = 0; y < n; ++y) {
    const TRgba p = PixelAt(canvas, 10, y);
    s += p.G > 230 ? '.' : p.G < 25 ? '#' : '?';
  }
  return s;
}

TEST(CairoBorders, StylesAcrossTheTopSide) {
  struct TCase {
    const char* Name;
    uint8_t Style;
    float Width;
    const char* Rows;
  };
  const TCase cases[] = {{"solid", 4, 3, "###..."},
                         {"double 3 is two 1 px lines", 5, 3, "#.#..."},
                         {"double 6", 5, 6, "##..##"},
                         {"double 2 is solid", 5, 2, "##...."},
                         {"hidden", 1, 3, "......"},
                         {"none", 0, 3, "......"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTavraCairoCanvas canvas;
    canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
    canvas.DrawBorders(Uniform(c.Style, Rgb(0, 0, 0), c.Width), false, 0, 0, 20, 20);
    EXPECT_EQ(TopRows(canvas), c.Rows);
    canvas.EndBitmap();
  }
}

TEST(CairoBorders, GrooveAndRidgeShadeTheirHalves) {
  struct TCase {
    uint8_t Style;
    int TopOuter, TopInner, BottomOuter, BottomInner;
  };
  // Grey 128: darker 64, lighter 191.
  const TCase cases[] = {{6, 64, 191, 191, 64}, {7, 191, 64, 64, 191}, {8, 64, 64, 191, 191}, {9, 191, 191, 64, 64}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Style));
    TTavraCairoCanvas canvas;
    canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
    canvas.DrawBorders(Uniform(c.Style, Rgb(128, 128, 128), 4), false, 0, 0, 20, 20);
    EXPECT_EQ(PixelAt(canvas, 10, 0).G, c.TopOuter);
    EXPECT_EQ(PixelAt(canvas, 10, 3).G, c.TopInner);
    EXPECT_EQ(PixelAt(canvas, 10, 19).G, c.BottomOuter);
    EXPECT_EQ(PixelAt(canvas, 10, 16).G, c.BottomInner);
    EXPECT_EQ(PixelAt(canvas, 10, 10).G, 255);
    canvas.EndBitmap();
  }
}

TEST(CairoBorders, SidesOfOtherColoursMeetOnTheDiagonals) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
  TTavraBorders b = Uniform(4, Rgb(0, 0, 0), 5);
  b.Top.Color = Rgb(255, 0, 0);
  canvas.DrawBorders(b, false, 0, 0, 20, 20);
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 2), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 3, 1), kRed, 0));  // above the corner's diagonal
  EXPECT_TRUE(Near(PixelAt(canvas, 1, 3), TRgba{0, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 2, 10), TRgba{0, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 17), TRgba{0, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 10), kWhite, 0));
  canvas.EndBitmap();
}

// Sides that paint alike are painted together, clipped to their trapezoids; each side keeps
// its own colour and style however the sides pair up. A 20 px box with 6 px sides (double:
// 2 px lines); per side, in the order top, right, bottom, left: the middle 1 px deep, the two
// ends 1 px deep (clear of the corners' diagonals) and the middle 3 px deep, in a double
// side's gap. 'r', 'g', 'b', 'k' the colours, '.' white.
TEST(CairoBorders, SidesGroupedByLookKeepTheirOwnPaint) {
  const int points[4][4][2] = {{{10, 1}, {3, 1}, {16, 1}, {10, 3}},
                               {{18, 10}, {18, 3}, {18, 16}, {16, 10}},
                               {{10, 18}, {3, 18}, {16, 18}, {10, 16}},
                               {{1, 10}, {1, 3}, {1, 16}, {3, 10}}};
  struct TCase {
    const char* Name;
    uint8_t Styles[4];  // top, right, bottom, left
    char Colours[4];
    const char* Want;
  } cases[] = {
      {"solid, opposite sides alike", {4, 4, 4, 4}, {'r', 'b', 'r', 'b'}, "rrrr bbbb rrrr bbbb"},
      {"solid, every side its own colour", {4, 4, 4, 4}, {'r', 'g', 'b', 'k'}, "rrrr gggg bbbb kkkk"},
      {"double, opposite sides alike", {5, 5, 5, 5}, {'r', 'b', 'r', 'b'}, "rrr. bbb. rrr. bbb."},
      {"double, neighbours alike", {5, 5, 5, 5}, {'r', 'r', 'b', 'b'}, "rrr. rrr. bbb. bbb."},
      {"one colour, solid and double in turn", {4, 5, 4, 5}, {'r', 'r', 'r', 'r'}, "rrrr rrr. rrrr rrr."},
      {"one colour, one double side", {4, 4, 5, 4}, {'g', 'g', 'g', 'g'}, "gggg gggg ggg. gggg"},
  };
  auto colour = [](char c) {
    switch (c) {
      case 'r': return Rgb(255, 0, 0);
      case 'g': return Rgb(0, 255, 0);
      case 'b': return Rgb(0, 0, 255);
      default: return Rgb(0, 0, 0);
    }
  };
  auto name = [](const TRgba& p) {
    if (Near(p, kWhite, 1)) return '.';
    if (Near(p, kRed, 1)) return 'r';
    if (Near(p, TRgba{0, 255, 0, 255}, 1)) return 'g';
    if (Near(p, kBlue, 1)) return 'b';
    if (Near(p, TRgba{0, 0, 0, 255}, 1)) return 'k';
    return '?';
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTavraBorders b = Uniform(4, Rgb(0, 0, 0), 6);
    TTavraBorderSide* sides[4] = {&b.Top, &b.Right, &b.Bottom, &b.Left};
    for (int s = 0; s < 4; ++s) {
      sides[s]->Style = c.Styles[s];
      sides[s]->Color = colour(c.Colours[s]);
    }
    TTavraCairoCanvas canvas;
    canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
    canvas.DrawBorders(b, false, 0, 0, 20, 20);
    std::string got;
    for (int s = 0; s < 4; ++s) {
      if (s > 0) got += ' ';
      for (const auto& p : points[s]) got += name(PixelAt(canvas, p[0], p[1]));
    }
    EXPECT_EQ(got, c.Want);
    canvas.EndBitmap();
  }
}

TEST(CairoBorders, RoundedSolidBorderFollowsItsRadii) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(40, 40, Rgb(255, 255, 255));
  TTavraBorders b = Uniform(4, Rgb(0, 0, 0), 4);
  b.Radii.TopLeftX = b.Radii.TopLeftY = 16;
  canvas.DrawBorders(b, false, 0, 0, 40, 40);
  EXPECT_TRUE(Near(PixelAt(canvas, 1, 1), kWhite, 0));                   // outside the curve
  EXPECT_TRUE(Near(PixelAt(canvas, 6, 6), TRgba{0, 0, 0, 255}, 0));      // on the ring
  EXPECT_TRUE(Near(PixelAt(canvas, 39, 0), TRgba{0, 0, 0, 255}, 0));     // a sharp corner
  EXPECT_TRUE(Near(PixelAt(canvas, 20, 20), kWhite, 0));
  canvas.EndBitmap();
}

// Dotted without radii: one centre line a side with round dots (dash 0, 2w); dashed: 3w on,
// 3w off.
TEST(CairoBorders, DottedAndDashedSidesWithoutRadii) {
  struct TCase {
    uint8_t Style;
    const char* Row;  // row 1 of the top side, columns 0..19, the left and right sides at the ends
  };
  const TCase cases[] = {{2, "#..##..##..##..##..#"}, {3, "######......########"}};  // the right side covers columns 18 and 19
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Style));
    TTavraCairoCanvas canvas;
    canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
    canvas.DrawBorders(Uniform(c.Style, Rgb(0, 0, 0), 2), false, 0, 0, 20, 20);
    std::string row;
    for (int x = 0; x < 20; ++x) {
      const int g = PixelAt(canvas, x, 1).G;
      row += g > 200 ? '.' : g < 100 ? '#' : '?';
    }
    EXPECT_EQ(row, c.Row);
    EXPECT_EQ(cairo_get_dash_count(canvas.Context()), 0);
    EXPECT_EQ(cairo_get_line_cap(canvas.Context()), CAIRO_LINE_CAP_BUTT);
    canvas.EndBitmap();
  }
}

TEST(CairoBorders, RoundedOutlineLength) {
  TTavraBorderRadii none;
  EXPECT_DOUBLE_EQ(RoundedRectPerimeter(none, 100, 60), 320);
  TTavraBorderRadii circle;
  circle.TopLeftX = circle.TopLeftY = circle.TopRightX = circle.TopRightY = 10;
  circle.BottomRightX = circle.BottomRightY = circle.BottomLeftX = circle.BottomLeftY = 10;
  // Each corner: a quarter circle instead of two straight 10 px pieces.
  EXPECT_NEAR(RoundedRectPerimeter(circle, 100, 60), 320 + 4 * (M_PI * 5 - 20), 1e-9);
  TTavraBorderRadii flat = circle;
  flat.TopLeftY = 0;  // a sharp corner adds nothing
  EXPECT_NEAR(RoundedRectPerimeter(flat, 100, 60), 320 + 3 * (M_PI * 5 - 20), 1e-9);
}

TEST(CairoBorders, DottedRoundedBorderFitsWholeDots) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(110, 70, Rgb(255, 255, 255));
  TTavraBorders b = Uniform(2, Rgb(0, 0, 0), 4);
  for (float* r : {&b.Radii.TopLeftX, &b.Radii.TopLeftY, &b.Radii.TopRightX, &b.Radii.TopRightY,
                   &b.Radii.BottomRightX, &b.Radii.BottomRightY, &b.Radii.BottomLeftX, &b.Radii.BottomLeftY})
    *r = 12;
  canvas.DrawBorders(b, false, 5, 5, 100, 60);
  // Count the dots crossing the top side's centre line between the corners.
  int dots = 0;
  bool inDot = false;
  for (int x = 17; x < 93; ++x) {
    const bool dark = PixelAt(canvas, x, 7).G < 128;
    if (dark && !inDot) ++dots;
    inDot = dark;
  }
  // The centre line is 96 x 56 with radii 10: about 298 px, dots 8 px apart.
  const double perimeter = 2 * (96 + 56) + 4 * (M_PI * 5 - 20);
  const double period = perimeter / std::round(perimeter / 8);
  EXPECT_NEAR(dots, 76 / period, 1.0);
  EXPECT_TRUE(Near(PixelAt(canvas, 55, 35), kWhite, 0));
  canvas.EndBitmap();
}

}  // namespace
}  // namespace tavra
