// Shapes, path emission, arcs as cubics and end markers.
#include <cmath>
#include <string>

#include "tests/tavra/svg/svgtest.h"

namespace tavra {
namespace {

using svgtest::Draw;
using svgtest::Svg;

// The path of the first paint, or "none".
std::string FirstPaint(const std::string& content) {
  const svgtest::TDrawn d = Draw(Svg(content));
  // Matches on the start of the line, so an entry that fills and strokes at once counts as a fill.
  // The path is what follows the first ": ", hence the 2 added to skip those characters.
  for (const std::string& l : d.Lines)
    if (l.compare(0, 5, "fill ") == 0 || l.compare(0, 7, "stroke ") == 0) return l.substr(l.find(": ") + 2);
  return "none";
}

// Each row draws one element and compares the path of its first paint as text, with coordinates
// cut to two decimals. "none" means that nothing was painted, as for a zero width, a missing
// radius or an open line without a stroke.
TEST(SvgShapesTest, ShapeOutlines) {
  struct TCase {
    const char* Name;
    const char* Content;
    const char* Path;
  };
  // Round corners and circles use handles of about 0.5523 of the radius: 5 gives 2.76, so a corner
  // from 15 runs through 17.76. A quadratic becomes a cubic with handles two thirds of the way to
  // its control point: Q15 15 from 0 0 to 30 0 gives 10 10 and 20 10. T mirrors 15 15 about 30 0
  // into 45 -15, hence 40 -10 and 50 -10. In "0110 0" the two flags take one digit each, which
  // leaves 10 0 as the end point.
  const TCase cases[] = {
      {"plain rect", "<rect x='1' y='2' width='3' height='4'/>", "M 1 2 L 4 2 L 4 6 L 1 6 Z"},
      {"rx alone rounds both ways", "<rect width='20' height='20' rx='5'/>",
       "M 5 0 L 15 0 C 17.76 0 20 2.24 20 5 L 20 15 C 20 17.76 17.76 20 15 20 L 5 20 C 2.24 20 0 17.76 0 15 L 0 5 C 0 "
       "2.24 2.24 0 5 0 Z"},
      {"explicit ry 0 gives flat corners", "<rect width='20' height='20' rx='5' ry='0'/>",
       "M 5 0 L 15 0 C 17.76 0 20 0 20 0 L 20 20 C 20 20 17.76 20 15 20 L 5 20 C 2.24 20 0 20 0 20 L 0 0 C 0 0 2.24 0 "
       "5 0 Z"},
      {"rx clamped to half the width", "<rect width='100' height='10' rx='80' ry='1'/>",
       "M 50 0 L 50 0 C 77.61 0 100 0.45 100 1 L 100 9 C 100 9.55 77.61 10 50 10 L 50 10 C 22.39 10 0 9.55 0 9 L 0 1 C "
       "0 0.45 22.39 0 50 0 Z"},
      {"rect of width 0", "<rect width='0' height='5' stroke='red'/>", "none"},
      {"circle", "<circle cx='10' cy='10' r='5'/>",
       "M 10 5 C 12.76 5 15 7.24 15 10 C 15 12.76 12.76 15 10 15 C 7.24 15 5 12.76 5 10 C 5 7.24 7.24 5 10 5"},
      {"circle with a percentage of the diagonal", "<circle r='10%'/>",
       "M 0 -10 C 5.52 -10 10 -5.52 10 0 C 10 5.52 5.52 10 0 10 C -5.52 10 -10 5.52 -10 0 C -10 -5.52 -5.52 -10 0 -10"},
      {"ellipse with only rx", "<ellipse rx='5'/>", "none"},
      {"ellipse", "<ellipse cx='10' cy='10' rx='10' ry='5'/>",
       "M 10 5 C 15.52 5 20 7.24 20 10 C 20 12.76 15.52 15 10 15 C 4.48 15 0 12.76 0 10 C 0 7.24 4.48 5 10 5"},
      {"line without stroke", "<line x2='10' y2='10'/>", "none"},
      {"line", "<line x1='1' y1='2' x2='10' y2='10' stroke='red'/>", "M 1 2 L 10 10"},
      {"polyline with three numbers", "<polyline points='0 0 5'/>", "none"},
      {"polyline with five numbers", "<polyline points='0 0 5 5 9'/>", "M 0 0 L 5 5"},
      {"polygon closes", "<polygon points='0,0 5,0 5,5'/>", "M 0 0 L 5 0 L 5 5 Z"},
      {"path without d", "<path/>", "none"},
      {"relative h and v close back", "<path d='M10 10 h20 v20 z'/>", "M 10 10 L 30 10 L 30 30 Z"},
      {"L with four numbers draws two lines", "<path d='M0 0 L1 1 2 2'/>", "M 0 0 L 1 1 L 2 2"},
      {"extra pairs of M are lines, relative m", "<path d='m1 1 2 0 0 2'/>", "M 1 1 L 3 1 L 3 3"},
      {"S reflects the last control point", "<path d='M0 0 C0 10 10 10 10 0 S20 -10 20 0'/>",
       "M 0 0 C 0 10 10 10 10 0 C 10 -10 20 -10 20 0"},
      {"S without a cubic before starts at the current point", "<path d='M0 0 S10 10 20 0'/>",
       "M 0 0 C 0 0 10 10 20 0"},
      {"Q and T as cubics", "<path d='M0 0 Q15 15 30 0 T60 0'/>",
       "M 0 0 C 10 10 20 10 30 0 C 40 -10 50 -10 60 0"},
      {"incomplete group ignored", "<path d='M0 0 L5 5 6'/>", "M 0 0 L 5 5"},
      {"arc with equal ends draws nothing", "<path d='M5 5 A5 5 0 0 1 5 5'/>", "M 5 5"},
      {"arc with rx 0 is a line", "<path d='M0 0 A0 5 0 0 1 10 0'/>", "M 0 0 L 10 0"},
      {"half circle in two segments", "<path d='M0 0 A5 5 0 0 1 10 0'/>",
       "M 0 0 C 0 -2.76 2.24 -5 5 -5 C 7.76 -5 10 -2.76 10 0"},
      {"radii too small are scaled up", "<path d='M0 0 A1 1 0 0 0 10 0'/>",
       "M 0 0 C 0 2.76 2.24 5 5 5 C 7.76 5 10 2.76 10 0"},
      {"flags run together", "<path d='M0 0 A5 5 0 0110 0'/>",
       "M 0 0 C 0 -2.76 2.24 -5 5 -5 C 7.76 -5 10 -2.76 10 0"},
      {"huge end point draws nothing, huge radius a line", "<path d='M0 0 A5 5 0 0 1 1e10 0 A1e10 5 0 0 1 3 4'/>",
       "M 0 0 L 3 4"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FirstPaint(c.Content), c.Path);
  }
}

// Records the segments EmitArc produces.
class TSegmentRenderer : public TTavraSvgRendererBase {
 public:
  // One cubic with its start point included, so that it can be evaluated without looking at the
  // segment before it.
  struct TSegment {
    double P[8];  // start, control 1, control 2, end
  };
  std::vector<TSegment> Curves;
  // Counts the straight-line fallbacks, which tells an arc replaced by a line from one that drew
  // nothing.
  int Lines = 0;
  // The current point. CurveTo is not told where a curve starts, so a test has to set this to the
  // start of the arc before calling EmitArc.
  double X = 0, Y = 0;
  void LineTo(float x, float y) override {
    ++Lines;
    X = x, Y = y;
  }
  void CurveTo(float x1, float y1, float x2, float y2, float x, float y) override {
    // Store the segment before moving the current point, which is still the start of this curve.
    Curves.push_back({{X, Y, x1, y1, x2, y2, x, y}});
    X = x, Y = y;
  }
};

// The centre parameterisation of an SVG arc, computed independently from the formulas of
// the endpoint-to-centre conversion.
struct TArc {
  // Angles are in radians. The radii are those after taking absolute values and scaling up, and
  // Delta is signed: positive when the sweep flag is set, negative when it is not.
  double Cx, Cy, Rx, Ry, Phi, Theta1, Delta;
};

// Needs two different end points and non-zero radii, since it divides by both radii and by a sum
// that is zero when the points coincide. The degenerate arcs are therefore tested without it.
TArc Centre(double x1, double y1, double rx, double ry, double deg, bool fa, bool fs, double x2, double y2) {
  const double phi = deg * M_PI / 180, c = std::cos(phi), s = std::sin(phi);
  // Half the chord, turned into the axes of the ellipse, so that the rotation drops out of the
  // steps up to the centre.
  const double xp = c * (x1 - x2) / 2 + s * (y1 - y2) / 2, yp = -s * (x1 - x2) / 2 + c * (y1 - y2) / 2;
  rx = std::fabs(rx), ry = std::fabs(ry);
  // Above 1 the ellipse is too small to reach both points, and both radii grow by the square root.
  // For radius 1 from 0 0 to 400 300 the half chord is -200 -150, lambda is 62500 and the radii
  // become 250, which makes a half circle.
  const double lambda = xp * xp / (rx * rx) + yp * yp / (ry * ry);
  if (lambda > 1) rx *= std::sqrt(lambda), ry *= std::sqrt(lambda);
  const double num = rx * rx * ry * ry - rx * rx * yp * yp - ry * ry * xp * xp;
  // After scaling, num is zero in theory and may round to slightly below it; the max keeps the
  // square root from returning NaN.
  double k = std::sqrt(std::max(0.0, num / (rx * rx * yp * yp + ry * ry * xp * xp)));
  // Two ellipses of these radii pass through both points, and the sign picks the centre. Equal
  // flags take the one on the opposite side of the chord.
  if (fa == fs) k = -k;
  const double cxp = k * rx * yp / ry, cyp = -k * ry * xp / rx;
  const double cx = c * cxp - s * cyp + (x1 + x2) / 2, cy = s * cxp + c * cyp + (y1 + y2) / 2;
  // The signed angle from u to v, from the cross and dot products. It stays within half a turn
  // either way, so a longer arc needs the correction by a full turn below.
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double t1 = angle(1, 0, (xp - cxp) / rx, (yp - cyp) / ry);
  double dt = angle((xp - cxp) / rx, (yp - cyp) / ry, (-xp - cxp) / rx, (-yp - cyp) / ry);
  // Brings the turn into the direction that the sweep flag asks for: a raw quarter turn of pi/2
  // without the flag becomes -3 pi/2, the long way round.
  if (!fs && dt > 0) dt -= 2 * M_PI;
  if (fs && dt < 0) dt += 2 * M_PI;
  return {cx, cy, rx, ry, phi, t1, dt};
}

TEST(SvgShapesTest, ArcsFollowTheEllipseWithinAHundredthOfAPixel) {
  struct TCase {
    double X1, Y1, Rx, Ry, Rot;
    bool Large, Sweep;
    double X2, Y2;
    // The expected number of cubics: two for a half circle, four for a nearly full one. Too few
    // would exceed the error bound at the end of the test.
    size_t Segments;
  };
  const TCase cases[] = {
      {0, 0, 50, 50, 0, false, true, 100, 0, 2},     {0, 0, 50, 50, 0, false, false, 100, 0, 2},
      {0, 0, 80, 40, 30, false, true, 60, 50, 1},    {0, 0, 80, 40, 30, true, true, 60, 50, 4},
      {0, 0, 80, 40, 30, true, false, 60, 50, 4},    {10, 20, 200, 100, -45, false, false, 300, 250, 2},
      {0, 0, 100, 100, 0, true, true, 0.01, 0, 4},   {5, 5, -30, -20, 90, false, true, 40, -10, 2},
      // The full-circle idiom: a large arc to a point a ten-thousandth from the start, and
      // the short arc to a point closer than a thousandth.
      {50, 90, 40, 40, 0, true, false, 49.9999, 90, 4}, {0, 0, 5, 5, 0, false, true, 0.0005, 0, 1},
      {0, 0, 1, 1, 0, false, true, 400, 300, 2},     {100, 100, 37, 61, 170, true, false, 50, 140, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.X1 << "," << c.Y1 << " r " << c.Rx << "," << c.Ry << " rot " << c.Rot
                                    << " flags " << c.Large << c.Sweep << " to " << c.X2 << "," << c.Y2);
    TSegmentRenderer r;
    r.X = c.X1, r.Y = c.Y1;
    r.EmitArc(c.X1, c.Y1, c.Rx, c.Ry, c.Rot, c.Large, c.Sweep, c.X2, c.Y2);
    ASSERT_EQ(r.Lines, 0);
    // Has to stop the test on a mismatch, because back() on an empty vector below would be
    // undefined.
    ASSERT_EQ(r.Curves.size(), c.Segments);
    const TArc a = Centre(c.X1, c.Y1, c.Rx, c.Ry, c.Rot, c.Large, c.Sweep, c.X2, c.Y2);
    // Exact end points, joined segments.
    EXPECT_NEAR(r.Curves.back().P[6], c.X2, 1e-3);
    EXPECT_NEAR(r.Curves.back().P[7], c.Y2, 1e-3);
    for (size_t i = 1; i < r.Curves.size(); ++i) EXPECT_EQ(r.Curves[i].P[0], r.Curves[i - 1].P[6]);
    // The control points of the construction: n equal steps of the sweep, each a cubic
    // with handles 4/3 tan(step/4) long on the unit circle, mapped onto the ellipse.
    const size_t n = r.Curves.size();
    // For a quarter turn t is 4/3 tan(pi/8), about 0.5523. It takes the sign of the step, so the
    // handles also point the right way on a negative sweep.
    const double step = a.Delta / static_cast<double>(n), t = 4.0 / 3.0 * std::tan(step / 4);
    const double cp = std::cos(a.Phi), sp = std::sin(a.Phi);
    // Scales a point of the unit circle by the radii, rotates it by Phi and moves it to the
    // centre; mapY does the same for the other coordinate.
    auto mapX = [&](double px, double py) { return a.Rx * cp * px - a.Ry * sp * py + a.Cx; };
    auto mapY = [&](double px, double py) { return a.Rx * sp * px + a.Ry * cp * py + a.Cy; };
    for (size_t i = 0; i < n; ++i) {
      const double a1 = a.Theta1 + step * static_cast<double>(i), a2 = a1 + step;
      // In order: the first handle, forward along the tangent at a1; the second, backward along
      // the tangent at a2; and the end point.
      const double ux[3] = {std::cos(a1) - t * std::sin(a1), std::cos(a2) + t * std::sin(a2), std::cos(a2)};
      const double uy[3] = {std::sin(a1) + t * std::cos(a1), std::sin(a2) - t * std::cos(a2), std::sin(a2)};
      for (int k = 0; k < 3; ++k) {
        // The start takes slots 0 and 1 of P, so point k has its x at 2 + 2k and its y at 3 + 2k.
        EXPECT_NEAR(r.Curves[i].P[2 + 2 * k], mapX(ux[k], uy[k]), 0.01) << "segment " << i << " point " << k;
        EXPECT_NEAR(r.Curves[i].P[3 + 2 * k], mapY(ux[k], uy[k]), 0.01) << "segment " << i << " point " << k;
      }
    }
    // And the curves stay on the ellipse within the construction's own error (2.7e-4 of the
    // radius for a quarter turn).
    for (const TSegmentRenderer::TSegment& s : r.Curves) {
      // Samples seven points strictly inside the curve, at eighths of the parameter.
      for (int k = 1; k < 8; ++k) {
        const double tt = k / 8.0, u = 1 - tt;
        const double px = u * u * u * s.P[0] + 3 * u * u * tt * s.P[2] + 3 * u * tt * tt * s.P[4] + tt * tt * tt * s.P[6];
        const double py = u * u * u * s.P[1] + 3 * u * u * tt * s.P[3] + 3 * u * tt * tt * s.P[5] + tt * tt * tt * s.P[7];
        const double dx = px - a.Cx, dy = py - a.Cy;
        // Undoes the rotation and divides by the radii, which puts a point of the ellipse at
        // distance 1 from the origin. The deviation from 1 is thus relative to the radius,
        // whatever the size of the arc.
        const double ex = (cp * dx + sp * dy) / a.Rx, ey = (-sp * dx + cp * dy) / a.Ry;
        EXPECT_LT(std::fabs(std::hypot(ex, ey) - 1), 3e-4);
      }
    }
  }
}

// Arcs that cannot be computed end in one line or in nothing. An infinite or huge end point draws
// nothing, as there is nowhere to go; a tiny, infinite or huge radius, or a NaN start, gives a
// straight line to the end point.
TEST(SvgShapesTest, DegenerateArcs) {
  struct TCase {
    double X1, Y1, Rx, Ry, X2, Y2;
    int Lines;
    size_t Curves;
  };
  const double inf = INFINITY;
  const TCase cases[] = {
      {3, 4, 5, 5, 3, 4, 0, 0},  // ends where it starts: nothing
      {0, 0, 0.0005, 5, 10, 0, 1, 0}, {0, 0, 5, 5, inf, 0, 0, 0}, {0, 0, 5, 5, 2e9, 0, 0, 0},
      {0, 0, inf, 5, 10, 0, 1, 0},    {NAN, 0, 5, 5, 10, 0, 1, 0}, {0, 0, 2e9, 5, 10, 0, 1, 0},
  };
  for (const TCase& c : cases) {
    TSegmentRenderer r;
    r.EmitArc(c.X1, c.Y1, c.Rx, c.Ry, 0, false, true, c.X2, c.Y2);
    EXPECT_EQ(r.Lines, c.Lines) << c.X1 << " " << c.Rx << " " << c.X2;
    EXPECT_EQ(r.Curves.size(), c.Curves);
  }
}

// Checks the points from which marker positions and angles are taken. They are worked out from the
// parsed commands alone, without drawing.
TEST(SvgShapesTest, PathEnds) {
  struct TCase {
    const char* D;
    // The "d" values are points, not vectors: the one that the path heads to from its start, and
    // the one from which it arrives at its end. M1 2 L5 2 L5 9 gives 5 2 for both. Curves supply
    // their control points, an arc its opposite end point, and z ends at the start of the subpath.
    // A lone M has ends but no direction, so it is not valid.
    float Sx, Sy, Ex, Ey, Sdx, Sdy, Edx, Edy;
    bool Valid;
  };
  const TCase cases[] = {
      {"M1 2 L5 2 L5 9", 1, 2, 5, 9, 5, 2, 5, 2, true},
      {"M0 0 C0 10 10 10 10 0", 0, 0, 10, 0, 0, 10, 10, 10, true},
      {"M0 0 Q5 5 10 0", 0, 0, 10, 0, 5, 5, 5, 5, true},
      {"M0 0 h10 v10 z", 0, 0, 0, 0, 10, 0, 10, 10, true},
      {"m1 1 2 0", 1, 1, 3, 1, 3, 1, 1, 1, true},
      {"M3 4", 3, 4, 3, 4, 0, 0, 0, 0, false},
      {"M0 0 A5 5 0 0 1 10 0", 0, 0, 10, 0, 10, 0, 0, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.D);
    TPathEnds e;
    FindPathEnds(ParsePathData(c.D), e);
    EXPECT_EQ(e.Valid, c.Valid);
    EXPECT_FLOAT_EQ(e.StartX, c.Sx);
    EXPECT_FLOAT_EQ(e.StartY, c.Sy);
    EXPECT_FLOAT_EQ(e.EndX, c.Ex);
    EXPECT_FLOAT_EQ(e.EndY, c.Ey);
    EXPECT_FLOAT_EQ(e.StartDirX, c.Sdx);
    EXPECT_FLOAT_EQ(e.StartDirY, c.Sdy);
    EXPECT_FLOAT_EQ(e.EndDirX, c.Edx);
    EXPECT_FLOAT_EQ(e.EndDirY, c.Edy);
  }
}

// The marker content is a unit rect; what matters is the transform it is drawn under.
TEST(SvgShapesTest, MarkerPlacement) {
  struct TCase {
    const char* Name;
    std::string Marker;  // attributes of the marker element
    std::string Shape;
    // The expected transforms in drawing order, start before end; an empty list means that no
    // marker is drawn.
    std::vector<std::string> Transforms;
  };
  // A path going down has a direction of 90 degrees, so its matrix starts 0 1 -1 0 and finishes
  // with the end point. In the view box row the scale is 5 / 10 = 0.5 and the reference point 5 5
  // becomes 2.5 2.5, so the origin lands at 10 - 2.5 = 7.5 and 0 - 2.5 = -2.5.
  const TCase cases[] = {
      {"default orient follows the path", "", "<path d='M0 0 L0 10' stroke='red' marker-end='url(#m)'/>",
       {"transform 0 1 -1 0 0 10"}},
      {"start and end of a line", "orient='auto'",
       "<line x1='1' y1='1' x2='11' y2='1' stroke='red' marker-start='url(#m)' marker-end='url(#m)'/>",
       {"transform 1 0 0 1 1 1", "transform 1 0 0 1 11 1"}},
      {"auto-start-reverse turns only the start", "orient='auto-start-reverse'",
       "<line x2='10' stroke='red' marker-start='url(#m)' marker-end='url(#m)'/>",
       {"transform -1 0 0 -1 0 0", "transform 1 0 0 1 10 0"}},
      {"numeric orient is not rotated", "orient='45'", "<path d='M0 0 L0 10' stroke='red' marker-end='url(#m)'/>",
       {"transform 1 0 0 1 0 10"}},
      {"stroke width scales", "", "<line x2='10' stroke='red' stroke-width='3' marker-end='url(#m)'/>",
       {"transform 3 0 0 3 10 0"}},
      {"userSpaceOnUse does not", "markerUnits='userSpaceOnUse'",
       "<line x2='10' stroke='red' stroke-width='3' marker-end='url(#m)'/>", {"transform 1 0 0 1 10 0"}},
      {"viewBox and ref point", "viewBox='0 0 10 10' markerWidth='5' markerHeight='5' refX='5' refY='5'",
       "<line x2='10' stroke='red' marker-end='url(#m)'/>", {"transform 0.5 0 0 0.5 7.5 -2.5"}},
      {"marker-mid only draws nothing", "", "<polyline points='0 0 5 5 10 0' stroke='red' marker-mid='url(#m)'/>",
       {}},
      {"polygons get no markers", "", "<polygon points='0 0 5 5 10 0' stroke='red' marker-start='url(#m)'/>", {}},
      {"polyline end direction from its last two points", "",
       "<polyline points='0 0 5 5 5 15' stroke='red' marker-end='url(#m)'/>", {"transform 0 1 -1 0 5 15"}},
      {"line without stroke has no markers", "", "<line x2='10' marker-end='url(#m)'/>", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const svgtest::TDrawn d =
        Draw(Svg("<defs><marker id='m' " + c.Marker + "><rect width='1' height='1' fill='blue'/></marker></defs>" +
                 c.Shape));
    EXPECT_EQ(d.With("transform "), c.Transforms) << d.Text();
    // Blue appears in the marker content and nowhere else, so this ties one drawing of the content
    // to each transform.
    EXPECT_EQ(d.Count("fill #0000ff"), c.Transforms.size());
  }
}

// The marker's own path ends in the same marker, so without a limit the drawing would recurse
// forever.
TEST(SvgShapesTest, MarkersInMarkersStopAtFourLevels) {
  const svgtest::TDrawn d = Draw(Svg("<marker id='m' markerUnits='userSpaceOnUse'><path d='M0 0 L1 0' stroke='red' fill='none' "
                                     "marker-end='url(#m)'/></marker><path d='M0 0 L1 0' stroke='red' fill='none' "
                                     "marker-end='url(#m)'/>"));
  EXPECT_EQ(d.Count("stroke #ff0000"), 5u);  // the path and four nested markers
  // Saves and restores must balance even where the nesting is cut off.
  EXPECT_EQ(d.DepthAfter, 0);
}

// The marker content takes its paint from the line that uses it. The line has no area to fill, yet
// its lime is still handed on, and the marker's unit rect lands at the line's end, 10 0.
TEST(SvgShapesTest, ContextFillInsideAMarker) {
  const svgtest::TDrawn d = Draw(Svg("<marker id='m'><rect width='1' height='1' fill='context-fill' "
                                     "stroke='context-stroke'/></marker><line x2='10' fill='lime' stroke='blue' "
                                     "marker-end='url(#m)'/>"));
  EXPECT_EQ(d.Count("fill #00ff00 nonzero stroke #0000ff width 1: M 10 0 L 11 0 L 11 1 L 10 1 Z"), 1u) << d.Text();
}

}  // namespace
}  // namespace tavra
