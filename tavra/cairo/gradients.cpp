// Gradient fills and strokes: linear and elliptic radial ones through cairo patterns, conic
// ones as 360 one-degree wedges.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tavra/cairo/canvas.h"

namespace tavra {

namespace {

// The wedge loop in FillConicGradient steps its start angle by i whole degrees but takes the stop
// position and the wedge width from this count, so the three agree at 360 and at no other value.
constexpr int kConicWedges = 360;

// Releases the pattern reference its creator handed out, at the end of the scope. cairo_set_source
// takes a reference of its own, so a context whose source is still this pattern keeps it alive
// after the guard is gone.
struct TPatternGuard {
  cairo_pattern_t* Pattern;
  ~TPatternGuard() {
    if (Pattern) cairo_pattern_destroy(Pattern);
  }
};

// Cairo takes straight colour channels in 0..1 and premultiplies them itself, so the alpha is
// passed beside the colour and not multiplied in.
void AddStop(cairo_pattern_t* pattern, double offset, TTavraWebColor color) {
  cairo_pattern_add_color_stop_rgba(pattern, offset, color.Red / 255.0, color.Green / 255.0, color.Blue / 255.0,
                                    color.Alpha / 255.0);
}

// A repeated line is one period that cairo repeats or reflects itself, so the cost stays
// that of one period however many fit in the shape. Cairo would blend the last colour into
// the next period's first; the end colours are pinned at 0 and 1 so that each period holds
// them up to its edges.
void AddStops(cairo_pattern_t* pattern, const TTavraGradientBase& layer) {
  // Spread 1 repeats and 2 reflects. With another value the pattern keeps cairo's default for
  // gradients, which extends the end colours outwards, so no pins are needed. Repeated stops at
  // 0.2 and 0.8 become four: 0, 0.2, 0.8 and 1.
  const bool spread = layer.Spread == 1 || layer.Spread == 2;
  const std::vector<TTavraColorPoint>& points = layer.ColorPoints;
  if (spread && !points.empty() && points.front().Offset > 0) AddStop(pattern, 0, points.front().Color);
  for (const TTavraColorPoint& p : points) AddStop(pattern, p.Offset, p.Color);
  if (spread && !points.empty() && points.back().Offset < 1) AddStop(pattern, 1, points.back().Color);
  if (spread) cairo_pattern_set_extend(pattern, layer.Spread == 1 ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_REFLECT);
}

// The caller owns the returned pattern. Its points are in user space and are fixed by the matrix
// in force when the pattern is set as the source.
cairo_pattern_t* LinearPattern(const TTavraLinearGradientLayer& layer) {
  cairo_pattern_t* pattern =
      cairo_pattern_create_linear(layer.StartPoint.X, layer.StartPoint.Y, layer.EndPoint.X, layer.EndPoint.Y);
  AddStops(pattern, layer);
  return pattern;
}

// A circular pattern of radius rx about (cx, cy·rx/ry): under a vertical scale of ry/rx it
// is the ellipse rx, ry about (cx, cy).
cairo_pattern_t* RadialPattern(const TTavraRadialGradientLayer& layer) {
  // With radii 100 and 50 and a centre at y = 30, cy becomes 60, and the later vertical scale of
  // 0.5 brings it back to 30. The division by ry means RadialUsable must have passed first.
  const double rx = layer.RadiusX, ry = layer.RadiusY;
  const double cx = layer.Center.X, cy = layer.Center.Y * rx / ry;
  cairo_pattern_t* pattern = cairo_pattern_create_radial(cx, cy, 0, cx, cy, rx);
  AddStops(pattern, layer);
  return pattern;
}

// The lower bound on the radii keeps the division in RadialPattern and the scale RadiusY / RadiusX
// away from zero; a scale of 0 would put the cairo context into an error state. A NaN radius fails
// the comparisons too.
bool RadialUsable(const TTavraRadialGradientLayer& layer) {
  return layer.ColorPoints.size() >= 2 && layer.RadiusX >= 0.001f && layer.RadiusY >= 0.001f;
}

}  // namespace

// The colour of a conic gradient at t (0..1 round the circle).
TTavraWebColor ConicColorAt(const std::vector<TTavraColorPoint>& stops, double t) {
  if (stops.empty()) return {};
  if (t < stops.front().Offset) return stops.front().Color;
  for (size_t j = 0; j + 1 < stops.size(); ++j) {
    const TTavraColorPoint& a = stops[j];
    const TTavraColorPoint& b = stops[j + 1];
    // Both ends count, and the first matching pair wins. With blue and green stops both at 0.5, t
    // = 0.5 still gives blue, and green starts just after it.
    if (a.Offset <= t && t <= b.Offset) {
      // A pair this close is a hard edge, and leaving early also avoids dividing by zero for equal
      // offsets.
      if (b.Offset - a.Offset <= 0.0001) return a.Color;
      const double f = (t - a.Offset) / (b.Offset - a.Offset);
      // The difference is taken as int so that it can be negative: from 200 to 100 at f = 0.25
      // gives 175.
      auto mix = [f](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + f * (int(y) - int(x)))); };
      return MakeWebColor(mix(a.Color.Red, b.Color.Red), mix(a.Color.Green, b.Color.Green),
                          mix(a.Color.Blue, b.Color.Blue), mix(a.Color.Alpha, b.Color.Alpha));
    }
  }
  return stops.back().Color;
}

void TTavraCairoCanvas::FillLinearGradient(const TTavraBorderRadii& radii, const TTavraLinearGradientLayer& layer,
                                           float x, float y, float width, float height) {
  if (!context_ || layer.ColorPoints.size() < 2) return;
  TPatternGuard pattern{LinearPattern(layer)};
  cairo_set_source(context_, pattern.Pattern);
  BoxPath(radii, x, y, width, height);
  cairo_fill(context_);
}

void TTavraCairoCanvas::FillRadialGradient(const TTavraBorderRadii& radii, const TTavraRadialGradientLayer& layer,
                                           float x, float y, float width, float height) {
  if (!context_ || !RadialUsable(layer)) return;
  TPatternGuard pattern{RadialPattern(layer)};
  cairo_save(context_);
  BoxPath(radii, x, y, width, height);
  // The order matters. Cairo stores path points already transformed, so the box built above is not
  // squashed by this scale, while the pattern set below is, which turns its circle into the
  // ellipse.
  cairo_scale(context_, 1, layer.RadiusY / static_cast<double>(layer.RadiusX));
  cairo_set_source(context_, pattern.Pattern);
  cairo_fill(context_);
  cairo_restore(context_);
}

void TTavraCairoCanvas::FillConicGradient(const TTavraBorderRadii& radii, const TTavraConicGradientLayer& layer,
                                          float x, float y, float width, float height) {
  if (!context_ || layer.ColorPoints.size() < 2) return;
  const double cx = layer.Center.X, cy = layer.Center.Y;
  // The farthest corner lies at most about 1.415 times the largest axis distance from the centre,
  // so 1.5 covers the box even where a wedge's straight outer edge cuts inside the circle. A 100 x
  // 100 box with its centre in the middle gives 75, and its corners are 70.7 away.
  double r = 1.5 * std::max({std::fabs(x + double(width) - cx), std::fabs(x - cx), std::fabs(y + double(height) - cy),
                             std::fabs(y - cy)});
  if (!(r >= 1)) r = 1;
  SaveState();
  if (radii.HasRadius()) {
    ClipBox(radii, x, y, width, height);
  } else {
    cairo_save(context_);
    cairo_new_path(context_);
    cairo_rectangle(context_, x, y, width, height);
    cairo_clip(context_);
    // Counts the cairo_save above against the innermost saved state. States below stateFloor_
    // belong to the surface drawing was on before EnterSurface and are left alone.
    if (StateCount() > stateFloor_) ++stateStack_.back().ClipCount;
  }
  // Wedges without antialiasing leave no seams between them.
  cairo_set_antialias(context_, CAIRO_ANTIALIAS_NONE);
  for (int i = 0; i < kConicWedges; ++i) {
    // The colour is taken at the wedge's leading edge, so the last wedge uses 359/360 and t never
    // reaches 1.
    const double t = i / double(kConicWedges);
    const TTavraWebColor color = ConicColorAt(layer.ColorPoints, t);
    // 0 degrees points up and angles grow clockwise on screen.
    const double a = ((layer.Angle - 90.0) + i) * M_PI / 180.0;
    const double b = a + 2 * M_PI / kConicWedges;
    cairo_new_path(context_);
    cairo_move_to(context_, cx, cy);
    cairo_line_to(context_, cx + std::cos(a) * r, cy + std::sin(a) * r);
    cairo_line_to(context_, cx + std::cos(b) * r, cy + std::sin(b) * r);
    cairo_close_path(context_);
    SetSourceWebColor(color);
    cairo_fill(context_);
  }
  RestoreState();
}

void TTavraCairoCanvas::StrokePathLinearGradient(const TTavraLinearGradientLayer& layer, float lineWidth) {
  if (!context_) return;
  if (layer.ColorPoints.size() < 2) {
    // A stroke would have used up the path, so it is dropped here as well; otherwise its points
    // would join the next path drawn.
    cairo_new_path(context_);
    return;
  }
  TPatternGuard pattern{LinearPattern(layer)};
  cairo_set_source(context_, pattern.Pattern);
  cairo_set_line_width(context_, lineWidth);
  // The stored cap and join values 0, 1 and 2 match cairo's enums in order (butt, round, square;
  // miter, round, bevel), and larger ones are cut to 2.
  cairo_set_line_cap(context_, static_cast<cairo_line_cap_t>(std::min<uint8_t>(lineCap_, 2)));
  cairo_set_line_join(context_, static_cast<cairo_line_join_t>(std::min<uint8_t>(lineJoin_, 2)));
  ApplyDashPattern();
  cairo_stroke(context_);
  ClearDashPatternOnContext();
  // No cairo_save surrounds this stroke, so the cap and join go back to cairo's defaults by hand.
  // The radial version leaves that to cairo_restore.
  cairo_set_line_cap(context_, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(context_, CAIRO_LINE_JOIN_MITER);
}

void TTavraCairoCanvas::StrokePathRadialGradient(const TTavraRadialGradientLayer& layer, float lineWidth) {
  if (!context_) return;
  if (!RadialUsable(layer)) {
    cairo_new_path(context_);
    return;
  }
  TPatternGuard pattern{RadialPattern(layer)};
  cairo_save(context_);
  cairo_scale(context_, 1, layer.RadiusY / static_cast<double>(layer.RadiusX));
  cairo_set_source(context_, pattern.Pattern);
  cairo_set_line_width(context_, lineWidth * static_cast<double>(layer.RadiusX) / layer.RadiusY);
  cairo_set_line_cap(context_, static_cast<cairo_line_cap_t>(std::min<uint8_t>(lineCap_, 2)));
  cairo_set_line_join(context_, static_cast<cairo_line_join_t>(std::min<uint8_t>(lineJoin_, 2)));
  ApplyDashPattern();
  cairo_stroke(context_);
  cairo_restore(context_);
}

}  // namespace tavra
