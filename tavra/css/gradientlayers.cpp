/*
 * Turns the colour stops of a CSS gradient into points at fractions of the gradient line.
 * BuildColorPoints resolves each stop, fills in missing positions, forces offsets into rising
 * order and places the hints; it then pads a plain gradient to cover 0 to 1, or has
 * RepeatColorPoints tile a repeating one. Fully transparent points are split before tiling, so the
 * copies carry the pairs. A repeating pattern too fine to draw collapses to the single colour from
 * AverageColorPoints.
 */
#include "tavra/css/gradientlayers.h"

#include <algorithm>
#include <cmath>

#include "tavra/base/stringid.h"

namespace tavra {

namespace {

double Finite(double v) { return std::isfinite(v) ? v : 0; }

// The negated test also sends NaN to 0, and the upper bound is applied before the cast, which is
// undefined for values out of range.
uint8_t RoundByte(double v) {
  const double r = std::nearbyint(v);  // halves to even in the default rounding mode
  if (!(r > 0)) return 0;
  return r >= 255 ? 255 : static_cast<uint8_t>(r);
}

}  // namespace

TTavraColorPoint MakeColorPoint(TTavraWebColor color, float offset) {
  TTavraColorPoint point;
  point.Color = color;
  point.Offset = offset;
  return point;
}

// On a 200px line, 50px gives 0.25 and calc(50% + 20px) gives 0.5 + 0.1 = 0.6. A line length of 0
// can give infinity or NaN, so callers must test the result.
double StopFraction(const TTavraCssLength& length, double lineLength) {
  if (length.HasMathFunction()) return length.Resolve(static_cast<float>(lineLength)) / lineLength;
  if (length.IsCalc()) return length.Percent / 100.0 + length.Value / lineLength;
  if (length.Units == cssUnitsPercentage) return length.Value / 100.0;
  return length.NumberValue() / lineLength;
}

// ColorPoints must be empty on entry: points are appended to it, and positioned is indexed
// alongside it from 0. Returns false for a kind that is no gradient or when no stop has a colour.
bool TTavraGradientBase::BuildColorPoints(int32_t kind, const std::vector<TTavraGradientColorStop>& stops,
                                          TTavraWebColor currentColor, float lineLength) {
  const bool repeating = kind == psid_repeating_linear_gradient || kind == psid_repeating_radial_gradient ||
                         kind == psid_repeating_conic_gradient;
  if (!repeating && kind != psid_linear_gradient && kind != psid_radial_gradient && kind != psid_conic_gradient)
    return false;
  std::vector<TTavraColorPoint>& points = ColorPoints;
  std::vector<bool> positioned;
  bool transparent = false;
  for (const TTavraGradientColorStop& stop : stops) {
    if (stop.IsHint) {
      // A hint is stored on the colour point before it, so one ahead of the first colour has
      // nowhere to go. Of two hints in a row, the later wins.
      if (points.empty()) continue;
      const double hint = stop.HasLength ? StopFraction(stop.Length, lineLength) : stop.Angle / 360.0;
      points.back().HasHint = std::isfinite(hint);
      points.back().Hint = points.back().HasHint ? static_cast<float>(hint) : 0;
      continue;
    }
    TTavraWebColor color = stop.Color.IsCurrentColor ? currentColor : stop.Color;
    if (color.Alpha == 0) transparent = true;
    double offset = stop.HasLength ? StopFraction(stop.Length, lineLength) : stop.HasAngle ? stop.Angle / 360.0 : 0;
    points.push_back(MakeColorPoint(color, static_cast<float>(Finite(offset))));
    // A finite double can still exceed the float range and become infinite when narrowed.
    if (!std::isfinite(points.back().Offset)) points.back().Offset = 0;
    positioned.push_back(stop.HasLength || stop.HasAngle);
  }
  if (points.empty()) return false;
  const size_t n = points.size();
  // An unplaced first point already holds offset 0, so marking it is enough. With a single stop
  // this also keeps the next test from moving it to 1.
  positioned[0] = true;
  if (!positioned[n - 1]) {
    points[n - 1].Offset = 1;
    positioned[n - 1] = true;
  }
  float largest = points[0].Offset;
  for (size_t i = 1; i < n; ++i) {
    // The 0 of an unplaced point is only a placeholder and must not be raised here. Placed offsets
    // 0.6 then 0.3 become 0.6 and 0.6.
    if (!positioned[i]) continue;
    if (points[i].Offset < largest) points[i].Offset = largest;
    else largest = points[i].Offset;
  }
  for (size_t a = 0; a < n;) {
    size_t b = a + 1;
    while (b < n && !positioned[b]) ++b;
    if (b >= n) break;
    // Unplaced points are spread evenly between their placed neighbours: 0, ?, ?, 0.9 has step 0.3
    // and gives 0.3 and 0.6.
    const float step = (points[b].Offset - points[a].Offset) / static_cast<float>(b - a);
    for (size_t k = a + 1; k < b; ++k) points[k].Offset = points[k - 1].Offset + step;
    a = b;
  }
  for (size_t i = 0; i < n; ++i) {
    // Done once the offsets are final, as a hint is held between its own point and the next; the
    // last point has no next, so its hint is dropped.
    if (!points[i].HasHint) continue;
    if (i + 1 == n) points[i].HasHint = false;
    else points[i].Hint = std::min(std::max(points[i].Hint, points[i].Offset), points[i + 1].Offset);
  }
  // Points at 0.2 and 0.8 become 0, 0.2, 0.8 and 1, the ends repeating the nearest colour.
  if (!repeating) {
    if (points.front().Offset > 0) points.insert(points.begin(), MakeColorPoint(points.front().Color, 0));
    if (points.back().Offset < 1) points.push_back(MakeColorPoint(points.back().Color, 1));
  }
  if (transparent) SplitTransparentPoints();
  if (repeating) RepeatColorPoints(points, lineLength);
  return true;
}

// Gives transparent points their neighbours' colour so that a blend toward them changes only
// alpha. Red, transparent, blue becomes red, clear red, clear blue, blue, with both clear points
// at the same offset.
void TTavraGradientBase::SplitTransparentPoints() {
  std::vector<TTavraColorPoint>& p = ColorPoints;
  auto takeRgb = [](TTavraColorPoint& to, const TTavraColorPoint& from) {
    to.Color.Red = from.Color.Red;
    to.Color.Green = from.Color.Green;
    to.Color.Blue = from.Color.Blue;
    to.Color.IsCurrentColor = from.Color.IsCurrentColor;
  };
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].Color.Alpha != 0) continue;
    if (i == 0) {
      if (p.size() > 1) takeRgb(p[0], p[1]);
    } else if (i + 1 == p.size()) {
      takeRgb(p[i], p[i - 1]);
    } else {
      TTavraColorPoint before = MakeColorPoint(p[i].Color, p[i].Offset);
      takeRgb(before, p[i - 1]);
      // The original point becomes the second of the pair and keeps its hint, which concerns the
      // stretch that follows.
      takeRgb(p[i], p[i + 1]);
      p.insert(p.begin() + static_cast<std::ptrdiff_t>(i), before);
      ++i;  // past the pair
    }
  }
}

// Each stretch gives half its weight to either end, scaled by alpha so that clear points add no
// colour. Opaque red and blue at the ends of one period give 127.5 each, rounded to 128, with
// alpha 255.
TTavraWebColor AverageColorPoints(const std::vector<TTavraColorPoint>& points, double period) {
  if (points.size() == 1) return points[0].Color;
  double s = 0, r = 0, g = 0, b = 0;
  for (size_t k = 0; k + 1 < points.size(); ++k) {
    // Without a usable period the stretches count equally, which avoids a division by zero.
    const double w = period > 0 && std::isfinite(period)
                         ? (static_cast<double>(points[k + 1].Offset) - points[k].Offset) / period
                         : 1.0 / static_cast<double>(points.size() - 1);
    for (const TTavraColorPoint* p : {&points[k], &points[k + 1]}) {
      const double c = p->Color.Alpha / 255.0 * w * 0.5;
      s += c;
      r += p->Color.Red * c;
      g += p->Color.Green * c;
      b += p->Color.Blue * c;
    }
  }
  // Dividing by s below undoes the alpha scaling, so a sum of 0 has to leave here.
  if (!(s > 0)) return TransparentColor();
  return MakeWebColor(RoundByte(r / s), RoundByte(g / s), RoundByte(b / s), RoundByte(s * 255));
}

void RepeatColorPoints(std::vector<TTavraColorPoint>& points, double lineLength) {
  if (points.empty()) return;
  const double first = points.front().Offset, last = points.back().Offset;
  const double period = last - first;
  if (!(lineLength > 0)) lineLength = kRepeatReferenceLength;
  // Below a hundredth of a length unit the pattern becomes one flat colour. This also keeps a
  // period of 0 away from the divisions below.
  if (period * lineLength < 0.01 || !std::isfinite(period)) {
    const TTavraWebColor average = AverageColorPoints(points, period);
    points.assign({MakeColorPoint(average, 0), MakeColorPoint(average, 1)});
    return;
  }
  if (first <= 0 && last >= 1) return;
  // Counts are worked out in doubles and capped before any conversion: a period of a
  // millionth of the line would otherwise ask for millions of copies.
  const double k0 = std::floor(-first / period);
  double copies = std::ceil((1 - last) / period) - k0 + 1;
  // The integer division gives 0 when one period alone exceeds the limit; the lower bound below
  // still keeps one copy.
  const double cap = static_cast<double>(kMaxColorPoints / points.size());
  if (!(copies <= cap)) copies = cap;
  if (copies < 1) copies = 1;
  const auto count = static_cast<size_t>(copies);
  std::vector<TTavraColorPoint> out;
  out.reserve(count * points.size());
  for (size_t r = 0; r < count; ++r) {
    // Multiplied afresh for each copy, so rounding errors don't add up along the line.
    const double shift = (k0 + static_cast<double>(r)) * period;
    for (const TTavraColorPoint& p : points) {
      TTavraColorPoint q = p;
      q.Offset = static_cast<float>(p.Offset + shift);
      if (q.HasHint) q.Hint = static_cast<float>(p.Hint + shift);
      out.push_back(q);
    }
  }
  points = std::move(out);
}

}  // namespace tavra
