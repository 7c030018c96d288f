// The basic shapes and the path element as lines and cubic curves, with their end markers.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "tavra/base/strutils.h"
#include "tavra/svg/rendererbase.h"

namespace tavra {

namespace {

// Used to turn radians into degrees for marker angles and degrees into radians for arc rotation.
constexpr double kPi = 3.14159265358979323846;
// Bounds the numbers that enter the arc maths and the centre that comes out of it. Beyond it,
// EmitArc falls back to a straight line or draws nothing.
constexpr double kMaxArcCoordinate = 1e9;

// Takes the y difference first, as atan2 does, and returns degrees: Deg(1, 0) is 90. Two equal
// points give 0 rather than an error, so a line of zero length still has a usable marker angle.
float Deg(double y, double x) { return static_cast<float>(std::atan2(y, x) * 180.0 / kPi); }

// How many numbers one repetition of a path command consumes, the same for upper and lower case.
// Zero covers both Z and unknown letters. Callers must handle Z first and skip the rest on zero,
// because their loops advance by this value and would never end.
size_t GroupSize(char c) {
  switch (std::toupper(static_cast<unsigned char>(c))) {
    case 'A': return 7;
    case 'C': return 6;
    case 'S': case 'Q': return 4;
    case 'M': case 'L': case 'T': return 2;
    case 'H': case 'V': return 1;
    case 'Z': return 0;
    default: return 0;
  }
}

}  // namespace

void TTavraSvgRendererBase::DrawRect(const TDOMElement* e, const TTavraSvgState& state) {
  const float vw = ViewportWidth, vh = ViewportHeight;
  const float x = ParseLengthPct(ReadAttr(e, "x", "0"), vw), y = ParseLengthPct(ReadAttr(e, "y", "0"), vh);
  const float w = ParseLengthPct(ReadAttr(e, "width", "0"), vw), h = ParseLengthPct(ReadAttr(e, "height", "0"), vh);
  float rx = ParseLengthPct(ReadAttr(e, "rx", "0"), vw), ry = ParseLengthPct(ReadAttr(e, "ry", "0"), vh);
  // Written as a negated comparison so that NaN is rejected together with zero and negative sizes.
  // The return comes before OpenFrame, so no frame is left open.
  if (!(w > 0) || !(h > 0)) return;
  // A radius that is not given copies the other one, but an explicit zero is kept, hence the
  // HasAttribute test. With width 100, height 40 and only rx="30", ry also becomes 30, and the
  // clamp below then leaves rx at 30 and cuts ry to 20.
  if (rx > 0 && ry == 0 && !e->HasAttribute("ry")) ry = rx;
  if (ry > 0 && rx == 0 && !e->HasAttribute("rx")) rx = ry;
  const TFrame frame = OpenFrame(e, state);
  if (rx > 0 || ry > 0) {
    // Half the side is the limit: with larger radii the two corners on one side would overlap and
    // the straight edge between them would run backwards.
    rx = std::max(0.0f, std::min(rx, w / 2));
    ry = std::max(0.0f, std::min(ry, h / 2));
    const float k = BezierCircleFactor;
    // Starts just after the top left corner and runs along the top, right, bottom and left edges.
    // Each corner is one cubic whose handles reach k times the radius from the tangent points
    // towards the corner.
    MoveTo(x + rx, y);
    LineTo(x + w - rx, y);
    CurveTo(x + w - rx + rx * k, y, x + w, y + ry - ry * k, x + w, y + ry);
    LineTo(x + w, y + h - ry);
    CurveTo(x + w, y + h - ry + ry * k, x + w - rx + rx * k, y + h, x + w - rx, y + h);
    LineTo(x + rx, y + h);
    CurveTo(x + rx - rx * k, y + h, x, y + h - ry + ry * k, x, y + h - ry);
    LineTo(x, y + ry);
    CurveTo(x, y + ry - ry * k, x + rx - rx * k, y, x + rx, y);
    ClosePath();
  } else {
    MoveTo(x, y);
    LineTo(x + w, y);
    LineTo(x + w, y + h);
    LineTo(x, y + h);
    ClosePath();
  }
  PaintPath(state);
  CloseFrame(frame);
}

void TTavraSvgRendererBase::DrawCircle(const TDOMElement* e, const TTavraSvgState& state) {
  const float cx = ParseLengthPct(ReadAttr(e, "cx", "0"), ViewportWidth);
  const float cy = ParseLengthPct(ReadAttr(e, "cy", "0"), ViewportHeight);
  // The radius belongs to neither axis, so a percentage is taken of the viewport diagonal, not of
  // the width or height as for the centre.
  const float r = ParseLengthPct(ReadAttr(e, "r", "0"), ViewportDiagonal());
  if (!(r > 0)) return;
  const TFrame frame = OpenFrame(e, state);
  AddEllipse(cx, cy, r, r);
  PaintPath(state);
  CloseFrame(frame);
}

void TTavraSvgRendererBase::DrawEllipse(const TDOMElement* e, const TTavraSvgState& state) {
  const float cx = ParseLengthPct(ReadAttr(e, "cx", "0"), ViewportWidth);
  const float cy = ParseLengthPct(ReadAttr(e, "cy", "0"), ViewportHeight);
  const float rx = ParseLengthPct(ReadAttr(e, "rx", "0"), ViewportWidth);
  const float ry = ParseLengthPct(ReadAttr(e, "ry", "0"), ViewportHeight);
  // Both radii must be positive; unlike in DrawRect, a missing one is not copied from the other.
  if (!(rx > 0) || !(ry > 0)) return;
  const TFrame frame = OpenFrame(e, state);
  AddEllipse(cx, cy, rx, ry);
  PaintPath(state);
  CloseFrame(frame);
}

void TTavraSvgRendererBase::DrawLineElement(const TDOMElement* e, const TTavraSvgState& state) {
  // A line has no area to fill, so without a stroke there is nothing to paint. This return also
  // leaves out the end markers.
  if (!state.HasStroke) return;
  const float x1 = ParseLengthPct(ReadAttr(e, "x1", "0"), ViewportWidth);
  const float y1 = ParseLengthPct(ReadAttr(e, "y1", "0"), ViewportHeight);
  const float x2 = ParseLengthPct(ReadAttr(e, "x2", "0"), ViewportWidth);
  const float y2 = ParseLengthPct(ReadAttr(e, "y2", "0"), ViewportHeight);
  const TFrame frame = OpenFrame(e, state);
  MoveTo(x1, y1);
  LineTo(x2, y2);
  PaintPath(state);
  // A straight line has the same direction at both ends, so one angle serves both markers.
  const float angle = Deg(static_cast<double>(y2) - y1, static_cast<double>(x2) - x1);
  DrawEndMarkers(e, state, x1, y1, x2, y2, angle, angle);
  CloseFrame(frame);
}

// Serves both the open and the closed form of a point list; closed adds the final edge and leaves
// out the markers.
void TTavraSvgRendererBase::DrawPolyline(const TDOMElement* e, const TTavraSvgState& state, bool closed) {
  TTavraSingleArray p;
  ParseNumberList(e->GetAttribute("points"), p);
  // Four numbers make two points, the least that gives a segment. The marker code below relies on
  // this when it reads p[3] and p[n - 4].
  if (p.size() < 4) return;
  const TFrame frame = OpenFrame(e, state);
  MoveTo(p[0], p[1]);
  for (size_t i = 2; i + 1 < p.size(); i += 2) LineTo(p[i], p[i + 1]);
  if (closed) ClosePath();
  PaintPath(state);
  if (!closed) {
    const size_t n = p.size();
    // The directions come from the first and the last segment. For the points 0,0 10,0 10,10 the
    // start angle is 0 and the end angle is 90.
    const float startAngle = Deg(static_cast<double>(p[3]) - p[1], static_cast<double>(p[2]) - p[0]);
    const float endAngle = Deg(static_cast<double>(p[n - 1]) - p[n - 3], static_cast<double>(p[n - 2]) - p[n - 4]);
    DrawEndMarkers(e, state, p[0], p[1], p[n - 2], p[n - 1], startAngle, endAngle);
  }
  CloseFrame(frame);
}

// The parsed commands are walked twice: EmitPath sends the geometry to the output, and
// FindPathEnds works out where the markers go and which way they point.
void TTavraSvgRendererBase::DrawPathElement(const TDOMElement* e, const TTavraSvgState& state) {
  const std::string& d = e->GetAttribute("d");
  if (d.empty()) return;
  const TFrame frame = OpenFrame(e, state);
  const std::vector<TTavraSvgPathCmd> commands = ParsePathData(d);
  EmitPath(commands);
  TPathEnds ends;
  FindPathEnds(commands, ends);
  float startAngle = 0, endAngle = 0;
  if (ends.Valid) {
    // The start direction runs from the start point to the next point or handle, the end direction
    // from the last handle or point to the end point. Both therefore point along the direction of
    // travel.
    startAngle = Deg(static_cast<double>(ends.StartDirY) - ends.StartY, static_cast<double>(ends.StartDirX) - ends.StartX);
    endAngle = Deg(static_cast<double>(ends.EndY) - ends.EndDirY, static_cast<double>(ends.EndX) - ends.EndDirX);
  }
  // The path is painted before the markers are drawn, so the markers lie on top of it.
  PaintPath(state);
  DrawEndMarkers(e, state, ends.StartX, ends.StartY, ends.EndX, ends.EndY, startAngle, endAngle);
  CloseFrame(frame);
}

// Replays the commands as MoveTo, LineTo, CurveTo and ClosePath in absolute coordinates.
// FindPathEnds follows the same pen movements, so a change to how a command moves the pen has to
// be made in both.
void TTavraSvgRendererBase::EmitPath(const std::vector<TTavraSvgPathCmd>& commands) {
  // The pen position, the start of the current subpath, the last second handle of a cubic and the
  // last control point of a quadratic. The two handles are kept apart because S continues only
  // cubics and T only quadratics.
  float cx = 0, cy = 0, sx = 0, sy = 0, lcx = 0, lcy = 0, lqx = 0, lqy = 0;
  char prev = 0;
  for (const TTavraSvgPathCmd& cmd : commands) {
    const char c = cmd.Cmd;
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool rel = c != u;
    if (u == 'Z') {
      ClosePath();
      // Closing returns the pen to the subpath start, so a relative command after Z is measured
      // from there.
      cx = sx;
      cy = sy;
      prev = c;
      continue;
    }
    const size_t group = GroupSize(c);
    if (group == 0) {
      prev = c;
      continue;
    }
    const TTavraSingleArray& a = cmd.Args;
    // Each pass takes one full set of arguments; an incomplete set at the end is dropped, and a
    // command without arguments draws nothing.
    for (size_t g = 0; g + group <= a.size(); g += group) {
      // Recomputed for each set, so relative sets build on each other: "l 10 0 0 10" from the
      // origin goes to 10,0 and then to 10,10.
      const float ox = rel ? cx : 0, oy = rel ? cy : 0;
      switch (u) {
        case 'M':
          // Only the first pair moves the pen and starts a subpath. Further pairs are lines and
          // must leave sx and sy alone, or Z would return to the wrong point.
          if (g == 0) {
            cx = a[g] + ox;
            cy = a[g + 1] + oy;
            sx = cx;
            sy = cy;
            MoveTo(cx, cy);
          } else {
            cx = a[g] + ox;
            cy = a[g + 1] + oy;
            LineTo(cx, cy);
          }
          break;
        case 'L':
          cx = a[g] + ox;
          cy = a[g + 1] + oy;
          LineTo(cx, cy);
          break;
        case 'H':
          cx = a[g] + ox;
          LineTo(cx, cy);
          break;
        case 'V':
          cy = a[g] + oy;
          LineTo(cx, cy);
          break;
        case 'C': {
          const float x1 = a[g] + ox, y1 = a[g + 1] + oy, x2 = a[g + 2] + ox, y2 = a[g + 3] + oy;
          const float x = a[g + 4] + ox, y = a[g + 5] + oy;
          CurveTo(x1, y1, x2, y2, x, y);
          lcx = x2, lcy = y2;
          cx = x, cy = y;
          break;
        }
        case 'S': {
          float x1 = cx, y1 = cy;
          // The first handle mirrors the previous second handle through the pen: with the pen at
          // 10,0 and the handle at 8,4 it is 12,-4. After any other command it stays on the pen.
          if (prev == 'C' || prev == 'c' || prev == 'S' || prev == 's') x1 = 2 * cx - lcx, y1 = 2 * cy - lcy;
          const float x2 = a[g] + ox, y2 = a[g + 1] + oy, x = a[g + 2] + ox, y = a[g + 3] + oy;
          CurveTo(x1, y1, x2, y2, x, y);
          lcx = x2, lcy = y2;
          cx = x, cy = y;
          // Set inside the loop so that a second set of the same S mirrors the handle of the
          // first, even when the command before S was not a cubic.
          prev = c;
          break;
        }
        case 'Q':
        case 'T': {
          float qx, qy, x, y;
          if (u == 'Q') {
            qx = a[g] + ox, qy = a[g + 1] + oy, x = a[g + 2] + ox, y = a[g + 3] + oy;
          } else {
            qx = cx, qy = cy;
            // Works like S, but mirrors the last quadratic control point, and only after Q or T.
            if (prev == 'Q' || prev == 'q' || prev == 'T' || prev == 't') qx = 2 * cx - lqx, qy = 2 * cy - lqy;
            x = a[g] + ox, y = a[g + 1] + oy;
          }
          // Raises the quadratic to an equal cubic by placing each handle two thirds of the way
          // from its end point to the control point. On one axis, start 0, control 3 and end 6
          // give handles at 2 and 4.
          CurveTo(cx + 2.0f / 3.0f * (qx - cx), cy + 2.0f / 3.0f * (qy - cy), x + 2.0f / 3.0f * (qx - x),
                  y + 2.0f / 3.0f * (qy - y), x, y);
          // For T this stores the mirrored point, so a chain of T commands keeps mirroring from
          // one to the next.
          lqx = qx, lqy = qy;
          cx = x, cy = y;
          if (u == 'T') prev = c;
          break;
        }
        case 'A': {
          const float x = a[g + 5] + ox, y = a[g + 6] + oy;
          // Only the end point is relative; radii and rotation are passed as written, and any
          // nonzero flag counts as set.
          EmitArc(cx, cy, a[g], a[g + 1], a[g + 2], a[g + 3] != 0, a[g + 4] != 0, x, y);
          cx = x, cy = y;
          break;
        }
        default: break;
      }
    }
    prev = c;
  }
}

// Converts an arc given by its end points into centre form, then draws it as cubics of at most a
// quarter turn each. Inputs that cannot form an arc become a straight line to the end point.
void TTavraSvgRendererBase::EmitArc(double x1, double y1, double rx, double ry, double rotation, bool large, bool sweep,
                                    double x2, double y2) {
  auto bad = [](double v) { return !std::isfinite(v) || std::fabs(v) > kMaxArcCoordinate; };
  if (bad(x2) || bad(y2)) return;
  if (bad(x1) || bad(y1) || bad(rx) || bad(ry) || bad(rotation)) {
    LineTo(static_cast<float>(x2), static_cast<float>(y2));
    return;
  }
  // Only an arc that ends where it starts is empty: a circle written as one arc to a point
  // a hair from its start is a whole circle.
  if (x2 == x1 && y2 == y1) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx < 0.001 || ry < 0.001) {
    LineTo(static_cast<float>(x2), static_cast<float>(y2));
    return;
  }
  const double phi = rotation * kPi / 180.0;
  const double cs = std::cos(phi), sn = std::sin(phi);
  // Half the chord, turned by -phi into the frame where the ellipse axes are level. The midpoint
  // of the chord is the origin there.
  const double dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
  const double x1p = cs * dx + sn * dy, y1p = -sn * dx + cs * dy;
  const double lambda = x1p * x1p / (rx * rx) + y1p * y1p / (ry * ry);
  // Above 1 the radii are too small to span the two points, so both grow by the same factor until
  // they just do. From 0,0 to 10,0 with radii 2.5, lambda is 4, root is 2 and the radii become 5.
  if (lambda > 1) {
    const float root = std::sqrt(static_cast<float>(lambda));
    rx *= root;
    ry *= root;
  }
  const double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
  if (!(den > 0)) {
    LineTo(static_cast<float>(x2), static_cast<float>(y2));
    return;
  }
  // The max is needed because rounding after the scaling can leave the numerator slightly below
  // zero. In the example above it is zero, which puts the centre on the middle of the chord.
  double coef = std::sqrt(std::max(0.0, (rx * rx * ry * ry - den) / den));
  // Two ellipses pass through both points; the sign picks the one whose arc matches the two flags.
  if (large == sweep) coef = -coef;
  const double cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
  // The start and end points as seen from the centre on a unit circle. The clamps below keep
  // rounding from pushing a cosine outside the range of acos, which would give NaN.
  const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
  const double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
  const double lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
  double theta1 = std::acos(std::clamp(ux / std::max(lu, 0.0001), -1.0, 1.0));
  if (uy < 0) theta1 = -theta1;
  double delta = std::acos(std::clamp((ux * vx + uy * vy) / std::max(lu * lv, 0.0001), -1.0, 1.0));
  if (ux * vy - uy * vx < 0) delta = -delta;
  // The flag fixes the turning direction, so an angle of the wrong sign is replaced by the rest of
  // the full turn. A delta of -90 degrees becomes 270 when sweep is set.
  if (sweep && delta < 0) delta += 2 * kPi;
  if (!sweep && delta > 0) delta -= 2 * kPi;
  const double cx = cs * cxp - sn * cyp + (x1 + x2) / 2, cy = sn * cxp + cs * cyp + (y1 + y2) / 2;
  // One cubic for each started quarter turn. The small subtraction stops rounding from turning an
  // exact half turn into three pieces instead of two.
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / (kPi / 2) - 1e-12)));
  const double step = delta / n;
  // Handle length on the unit circle for one piece. It takes the sign of step, so the handles also
  // point the right way when the arc turns backwards.
  const double t = 4.0 / 3.0 * std::tan(step / 4);
  if (std::isnan(cx) || std::isnan(cy) || std::isnan(theta1) || std::isnan(t) || std::fabs(cx) > kMaxArcCoordinate ||
      std::fabs(cy) > kMaxArcCoordinate || n > 4) {
    LineTo(static_cast<float>(x2), static_cast<float>(y2));
    return;
  }
  // Takes a unit circle point to the output: scale by the radii, rotate by phi, move to the
  // centre.
  auto mapX = [&](double px, double py) { return static_cast<float>(rx * cs * px - ry * sn * py + cx); };
  auto mapY = [&](double px, double py) { return static_cast<float>(rx * sn * px + ry * cs * py + cy); };
  double a1 = theta1;
  for (int i = 0; i < n; ++i) {
    const double a2 = a1 + step;
    const double p1x = std::cos(a1) - t * std::sin(a1), p1y = std::sin(a1) + t * std::cos(a1);
    const double p2x = std::cos(a2) + t * std::sin(a2), p2y = std::sin(a2) - t * std::cos(a2);
    const double p3x = std::cos(a2), p3y = std::sin(a2);
    CurveTo(mapX(p1x, p1y), mapY(p1x, p1y), mapX(p2x, p2y), mapY(p2x, p2y), mapX(p3x, p3y), mapY(p3x, p3y));
    a1 = a2;
  }
}

// Finds the two ends of the path and a neighbouring point for each, which gives the marker
// directions. Valid stays false until there is a segment, so a path of moves alone has no
// direction.
void FindPathEnds(const std::vector<TTavraSvgPathCmd>& commands, TPathEnds& ends) {
  ends = TPathEnds{};
  float cx = 0, cy = 0, sx = 0, sy = 0;
  bool first = true;
  auto lineStep = [&](float x, float y) {
    // The old pen position must be stored before cx and cy are overwritten below.
    ends.EndDirX = cx, ends.EndDirY = cy;
    if (!ends.Valid) ends.StartDirX = x, ends.StartDirY = y, ends.Valid = true;
    cx = x, cy = y;
  };
  auto curveStep = [&](float c1x, float c1y, float c2x, float c2y, float x, float y) {
    if (!ends.Valid) ends.StartDirX = c1x, ends.StartDirY = c1y, ends.Valid = true;
    ends.EndDirX = c2x, ends.EndDirY = c2y;
    cx = x, cy = y;
  };
  for (const TTavraSvgPathCmd& cmd : commands) {
    const char c = cmd.Cmd;
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool rel = c != u;
    if (u == 'Z') {
      // A path already back at its start adds no segment here, so the end direction stays that of
      // the last drawn one.
      if (cx != sx || cy != sy) lineStep(sx, sy);
      continue;
    }
    const size_t group = GroupSize(c);
    if (group == 0) continue;
    const TTavraSingleArray& a = cmd.Args;
    for (size_t g = 0; g + group <= a.size(); g += group) {
      const float ox = rel ? cx : 0, oy = rel ? cy : 0;
      switch (u) {
        case 'M':
          if (g == 0) {
            cx = a[g] + ox, cy = a[g + 1] + oy, sx = cx, sy = cy;
            // Only a move in the first command sets the start; later subpaths leave it alone.
            if (first) ends.StartX = cx, ends.StartY = cy;
          } else {
            lineStep(a[g] + ox, a[g + 1] + oy);
          }
          break;
        // T, like A below, counts as a straight step, so its direction follows the chord.
        case 'L': case 'T': lineStep(a[g] + ox, a[g + 1] + oy); break;
        case 'H': lineStep(a[g] + ox, cy); break;
        case 'V': lineStep(cx, a[g] + oy); break;
        case 'A': lineStep(a[g + 5] + ox, a[g + 6] + oy); break;
        case 'C':
          curveStep(a[g] + ox, a[g + 1] + oy, a[g + 2] + ox, a[g + 3] + oy, a[g + 4] + ox, a[g + 5] + oy);
          break;
        case 'S': case 'Q':
          // S and Q each write a single control point, which stands for both handles here.
          curveStep(a[g] + ox, a[g + 1] + oy, a[g] + ox, a[g + 1] + oy, a[g + 2] + ox, a[g + 3] + oy);
          break;
        default: break;
      }
    }
    first = false;
  }
  ends.EndX = cx;
  ends.EndY = cy;
}

void TTavraSvgRendererBase::DrawEndMarkers(const TDOMElement*, const TTavraSvgState& state, float startX, float startY,
                                           float endX, float endY, float startAngle, float endAngle) {
  if (state.MarkerStart.empty() && state.MarkerMid.empty() && state.MarkerEnd.empty()) return;
  const float width = state.StrokeWidth;
  const std::string startId = ExtractUrlId(state.MarkerStart);
  // The flag tells DrawMarker that this is the start, which matters only for auto-start-reverse.
  if (!startId.empty()) DrawMarker(startId, state, true, startX, startY, startAngle, width);
  const std::string endId = ExtractUrlId(state.MarkerEnd);
  if (!endId.empty()) DrawMarker(endId, state, false, endX, endY, endAngle, width);
}

// Draws the children of a marker element at one end of a shape, with the marker's reference point
// placed on x, y. An unknown id or an element of another kind draws nothing.
void TTavraSvgRendererBase::DrawMarker(const std::string& id, const TTavraSvgState& state, bool isStart, float x,
                                       float y, float angle, float strokeWidth) {
  const TDOMElement* marker = FindById(id);
  if (!marker) return;
  if (LowerCaseAscii(marker->TagName) != "marker") return;
  // Markers can refer to each other in a circle, so nesting is limited here, and the limit on the
  // whole walk applies as well.
  if (MarkerDepth > kMaxSvgMarkerDepth - 1) return;
  if (WalkDepth >= kMaxSvgWalkDepth) return;
  // A marker inside a marker costs a unit; one on a shape of the document is free.
  if (MarkerDepth > 0) {
    if (ElementBudget <= 0) return;
    --ElementBudget;
  }
  const float mw = ParseLength(ReadAttr(marker, "markerWidth", "3"));
  const float mh = ParseLength(ReadAttr(marker, "markerHeight", "3"));
  const float refX = ParseLength(ReadAttr(marker, "refX", "0"));
  const float refY = ParseLength(ReadAttr(marker, "refY", "0"));
  const std::string orient = ReadAttr(marker, "orient", "auto");
  const std::string units = ReadAttr(marker, "markerUnits", "strokeWidth");
  float vx, vy, vw, vh;
  ParseViewBox(marker->GetAttribute("viewBox"), vx, vy, vw, vh);
  float sx = 1, sy = 1;
  // The viewBox is stretched to the marker size on each axis separately. Without a usable one the
  // scale stays 1.
  if (vw > 0 && vh > 0) sx = mw / vw, sy = mh / vh;
  TTavraMatrix m = MatrixTranslate(x, y);
  if (orient == "auto" || orient == "auto-start-reverse")
    m = MatrixMultiply(m, MatrixRotate(angle + (isStart && orient == "auto-start-reverse" ? 180.0f : 0.0f)));
  if (units == "strokeWidth") m = MatrixMultiply(m, MatrixScale(strokeWidth, strokeWidth));
  // Moves the reference point to the origin in scaled units. With viewBox 0 0 10 10, markerWidth 5
  // and refX 10, the scale is 0.5 and the shift is -5, so content at 10 lands on the end of the
  // line.
  m = MatrixMultiply(m, MatrixTranslate(-(refX - vx) * sx, -(refY - vy) * sy));
  m = MatrixMultiply(m, MatrixScale(sx, sy));
  m = MatrixMultiply(m, MatrixTranslate(-vx, -vy));
  SaveState();
  Transform(m);
  const TTavraWebColor savedFill = ContextFill, savedStroke = ContextStroke;
  const bool savedHasFill = HasContextFill, savedHasStroke = HasContextStroke;
  ContextFill = state.Fill;
  ContextStroke = state.Stroke;
  // A paint server cannot be passed on as a plain colour, so the context paint then counts as
  // absent.
  HasContextFill = state.HasFill && state.FillUrl.empty();
  HasContextStroke = state.HasStroke && state.StrokeUrl.empty();
  // The destructor puts the outer context back when the function ends, also when an exception
  // leaves it. Without this, a nested marker would change the context paint of the one around it.
  struct TRestore {
    TTavraSvgRendererBase& R;
    TTavraWebColor F, S;
    bool HF, HS;
    ~TRestore() {
      R.ContextFill = F, R.ContextStroke = S, R.HasContextFill = HF, R.HasContextStroke = HS;
    }
  } restore{*this, savedFill, savedStroke, savedHasFill, savedHasStroke};
  {
    TSvgDepthGuard depth(MarkerDepth);
    TSvgDepthGuard walk(WalkDepth);
    TTavraSvgState markerState;
    // The parent is the member State, not the shape's state parameter; the shape's paint reaches
    // the marker only through the context fields.
    ComputeState(State, marker, markerState);
    DrawChildren(marker, markerState);
  }
  RestoreState();
}

}  // namespace tavra
