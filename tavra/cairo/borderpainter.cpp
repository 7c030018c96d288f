// CSS borders of every style with radii. Sides of one look are painted together, clipped
// to their trapezoids (outer corners to the inner join points) when other sides differ;
// bands between inset outlines make solid, double, groove and ridge sides, and dotted and
// dashed sides are stroked along their centre line.
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "tavra/cairo/canvas.h"
#include "tavra/css/borders.h"

namespace tavra {

namespace {

// Dots or dashes round a rounded border: at most this many.
constexpr double kMaxBorderDashes = 1000000;

// Sides in painting order: top, right, bottom, left.
TTavraBorderSide& SideAt(TTavraBorders& b, int i) {
  // The result is a reference into b, so DrawBorders can rewrite a side's style through it; the
  // painters therefore pass a copy of the caller's borders.
  switch (i) {
    case 0: return b.Top;
    case 1: return b.Right;
    case 2: return b.Bottom;
    default: return b.Left;
  }
}

// The width a side really takes up: 5 with style none or hidden gives 0. The negated comparison
// also turns a negative or NaN width into 0, so later code can test for a visible side with W > 0.
float EffectiveBorderWidth(const TTavraBorderSide& side) {
  if (side.Style == kBorderStyleNone || side.Style == kBorderStyleHidden || !(side.Width > 0)) return 0;
  return side.Width;
}

// Sides without an effective width are ignored, so a solid top with three absent sides passes, and
// so does a box with no visible side at all.
bool AllVisibleBordersSolid(TTavraBorders& b) {
  for (int i = 0; i < 4; ++i)
    if (EffectiveBorderWidth(SideAt(b, i)) > 0 && SideAt(b, i).Style != kBorderStyleSolid) return false;
  return true;
}

bool IsDottedOrDashed(uint8_t style) { return style == kBorderStyleDotted || style == kBorderStyleDashed; }

// Decides whether two sides can share one paint operation. A dotted or dashed stroke has a single
// pen width, so those sides must be equally wide. A double side thinner than 3 is painted as one
// full band, so widths 2 and 2.5 match while 2 and 4 do not.
bool SameBorderLook(const TTavraBorderSide& a, const TTavraBorderSide& b) {
  if (a.Style != b.Style || !SameWebColor(a.Color, b.Color)) return false;
  if (IsDottedOrDashed(a.Style)) return EffectiveBorderWidth(a) == EffectiveBorderWidth(b);
  if (a.Style == kBorderStyleDouble) return (EffectiveBorderWidth(a) >= 3) == (EffectiveBorderWidth(b) >= 3);
  return true;
}

// How much longer a quarter ellipse is than the two straight pieces a + b it replaces, from
// Ramanujan's approximation of an ellipse's perimeter. For a = b = 10 the arc is 15.71 against 20,
// so the result is -4.29. A corner with either radius at zero is square and needs no correction.
double CornerArcCorrection(double a, double b) {
  if (!(a > 0) || !(b > 0)) return 0;
  return M_PI / 4 * (3 * (a + b) - std::sqrt((3 * a + b) * (a + 3 * b))) - a - b;
}

// The box's geometry shared by both painters: effective widths, the visible count, the
// outer corners and the inner join points.
struct TBorderFrame {
  float W[4] = {0, 0, 0, 0};  // top, right, bottom, left
  int Visible = 0;
  // Side i runs from corner i to corner (i + 1) % 4, so both arrays have to stay in this clockwise
  // order.
  double CornerX[4], CornerY[4];  // top-left, top-right, bottom-right, bottom-left
  double JoinX[4], JoinY[4];

  // The join points lie where the border widths, all enlarged by one factor s, first use up the
  // height or the width. For a 100 by 40 box with 10 on each side, s = min(40 / 20, 100 / 20) = 2,
  // and the joins fall at (20, 20) and (80, 20) on the middle line. Trapezoids of that depth reach
  // past the border itself, so they also take in the curve of the inner corners.
  TBorderFrame(TTavraBorders& b, double x, double y, double width, double height) {
    for (int i = 0; i < 4; ++i) {
      W[i] = EffectiveBorderWidth(SideAt(b, i));
      if (W[i] > 0) ++Visible;
    }
    const double top = W[0], right = W[1], bottom = W[2], left = W[3];
    double s = 0;
    if (top + bottom > 0) s = height / (top + bottom);
    if (left + right > 0) s = s == 0 ? width / (left + right) : std::min(s, width / (left + right));
    CornerX[0] = x, CornerY[0] = y;
    CornerX[1] = x + width, CornerY[1] = y;
    CornerX[2] = x + width, CornerY[2] = y + height;
    CornerX[3] = x, CornerY[3] = y + height;
    JoinX[0] = x + left * s, JoinY[0] = y + top * s;
    JoinX[1] = x + width - right * s, JoinY[1] = y + top * s;
    JoinX[2] = x + width - right * s, JoinY[2] = y + height - bottom * s;
    JoinX[3] = x + left * s, JoinY[3] = y + height - bottom * s;
  }

  // Adds to the current path without starting a new one, so several sides can make one clip. The
  // left side wraps round to corner 0.
  void AddTrapezoid(cairo_t* cr, int i) const {
    const int n = (i + 1) % 4;
    cairo_move_to(cr, CornerX[i], CornerY[i]);
    cairo_line_to(cr, CornerX[n], CornerY[n]);
    cairo_line_to(cr, JoinX[n], JoinY[n]);
    cairo_line_to(cr, JoinX[i], JoinY[i]);
    cairo_close_path(cr);
  }

  // Groups side i with the later sides not painted yet that paint like it (alike(m)), marks
  // them done and clips to their trapezoids unless they are every visible side; the sides go
  // to group, their count is returned.
  template <class TAlike>
  int ClipToSidesLike(cairo_t* cr, int i, bool (&done)[4], int (&group)[4], const TAlike& alike) const {
    // The caller must have called cairo_save, since the clip set here stays until its
    // cairo_restore. It must also have marked the zero-width sides as done, or they would be
    // grouped and counted against Visible.
    int count = 0;
    for (int m = i; m < 4; ++m)
      if (!done[m] && alike(m)) {
        group[count++] = m;
        done[m] = true;
      }
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    // With every visible side in the group there is nothing to keep out, and leaving the clip off
    // avoids antialiased edges along the diagonals between sides.
    if (count < Visible) {
      cairo_new_path(cr);
      for (int k = 0; k < count; ++k) AddTrapezoid(cr, group[k]);
      cairo_clip(cr);
    }
    return count;
  }
};

}  // namespace

// Starts from the plain rectangle and corrects each corner. A 100 by 50 box with radii of 10 gives
// 300 - 4 * 4.29 = 282.83.
double RoundedRectPerimeter(const TTavraBorderRadii& r, double width, double height) {
  return 2 * (width + height) + CornerArcCorrection(r.TopLeftX, r.TopLeftY) +
         CornerArcCorrection(r.TopRightX, r.TopRightY) + CornerArcCorrection(r.BottomRightX, r.BottomRightY) +
         CornerArcCorrection(r.BottomLeftX, r.BottomLeftY);
}

// Moves the box inwards by the fraction f of each side's width: 0 is the outer edge, 0.5 the
// centre line, 1 the inner edge. With left 10, right 20 and f = 0.5, a width of 100 becomes 85 and
// x grows by 5. The box and radii are changed even when the result is false, which means that no
// area is left inside.
bool TTavraCairoCanvas::InsetBorderBox(const TTavraBorders& borders, float f, double& x, double& y, double& width,
                                       double& height, TTavraBorderRadii& radii) {
  const double left = EffectiveBorderWidth(borders.Left) * f, right = EffectiveBorderWidth(borders.Right) * f;
  const double top = EffectiveBorderWidth(borders.Top) * f, bottom = EffectiveBorderWidth(borders.Bottom) * f;
  x += left;
  y += top;
  width -= left + right;
  height -= top + bottom;
  radii = borders.Radii;
  radii.Shrink(static_cast<float>(left), static_cast<float>(right), static_cast<float>(top),
               static_cast<float>(bottom));
  return width > 0 && height > 0;
}

// Paints the ring between two outlines, u being the fraction of the border width where it starts
// and t where it ends. The inner outline is cut out by a clip, then the outer one is filled. The
// save and restore keep that clip from reaching the next band, which a double side paints straight
// after.
void TTavraCairoCanvas::FillBorderBand(const TTavraBorders& borders, TTavraWebColor color, float x, float y,
                                       float width, float height, float u, float t) {
  cairo_save(context_);
  double ix = x, iy = y, iw = width, ih = height;
  TTavraBorderRadii inner;
  // When the borders meet in the middle there is no inner outline to cut out, and the whole outer
  // outline is filled.
  if (InsetBorderBox(borders, t, ix, iy, iw, ih, inner)) {
    cairo_new_path(context_);
    cairo_rectangle(context_, x, y, width, height);
    // Passing false keeps the rectangle in the path. Under the even-odd rule a point inside both
    // shapes is crossed twice and drops out, leaving the box with a hole.
    RoundedRectPath(inner, ix, iy, iw, ih, false);
    cairo_set_fill_rule(context_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(context_);
    cairo_set_fill_rule(context_, CAIRO_FILL_RULE_WINDING);
  }
  double ox = x, oy = y, ow = width, oh = height;
  TTavraBorderRadii outer;
  if (InsetBorderBox(borders, u, ox, oy, ow, oh, outer)) {
    RoundedRectPath(outer, ox, oy, ow, oh);
    SetSourceWebColor(color);
    cairo_fill(context_);
  }
  cairo_restore(context_);
}

// Two clips that intersect: first the outer outline, then the box minus the inner outline. There
// is no save here, so the caller has to bracket the call with cairo_save and cairo_restore, as
// DrawBorders does.
void TTavraCairoCanvas::ClipToBorderRing(const TTavraBorders& borders, float x, float y, float width, float height) {
  RoundedRectPath(borders.Radii, x, y, width, height);
  cairo_clip(context_);
  double ix = x, iy = y, iw = width, ih = height;
  TTavraBorderRadii inner;
  if (InsetBorderBox(borders, 1, ix, iy, iw, ih, inner)) {
    cairo_new_path(context_);
    cairo_rectangle(context_, x, y, width, height);
    RoundedRectPath(inner, ix, iy, iw, ih, false);
    cairo_set_fill_rule(context_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(context_);
    cairo_set_fill_rule(context_, CAIRO_FILL_RULE_WINDING);
  }
}

void TTavraCairoCanvas::DrawBorderSideLine(const TTavraBorderSide& side, double x1, double y1, double x2,
                                           double y2) {
  const double width = EffectiveBorderWidth(side);
  if (!(width > 0)) return;
  SetSourceWebColor(side.Color);
  cairo_set_line_width(context_, width);
  if (side.Style == kBorderStyleDotted) {
    cairo_set_line_cap(context_, CAIRO_LINE_CAP_ROUND);
    // A zero-length dash with round caps comes out as a disc as wide as the pen. At width 4 the
    // dots are 4 across with centres 8 apart, leaving gaps of 4.
    const double dash[2] = {0, 2 * width};
    cairo_set_dash(context_, dash, 2, 0);
  } else if (side.Style == kBorderStyleDashed) {
    const double dash[2] = {3 * width, 3 * width};
    cairo_set_dash(context_, dash, 2, 0);
  }
  cairo_new_path(context_);
  cairo_move_to(context_, x1, y1);
  cairo_line_to(context_, x2, y2);
  cairo_stroke(context_);
  if (side.Style == kBorderStyleDotted) cairo_set_line_cap(context_, CAIRO_LINE_CAP_BUTT);
  // Later strokes on this context rely on finding a butt cap and no dash pattern.
  cairo_set_dash(context_, nullptr, 0, 0);
}

// Strokes the whole closed outline midway through the border. It paints all four sides whatever
// the group holds, so when only some are wanted the caller's clip has to limit it.
void TTavraCairoCanvas::StrokeRoundedBorder(const TTavraBorders& borders, const TTavraBorderSide& side, float x,
                                            float y, float width, float height) {
  double cx = x, cy = y, cw = width, ch = height;
  TTavraBorderRadii centre;
  if (!InsetBorderBox(borders, 0.5f, cx, cy, cw, ch, centre)) return;
  const double perimeter = RoundedRectPerimeter(centre, cw, ch);
  // An infinite or NaN perimeter would end up in the dash lengths, so nothing is drawn for it.
  if (!(perimeter > 0) || !std::isfinite(perimeter)) return;
  const double w = EffectiveBorderWidth(side);
  if (!(w > 0)) return;
  SetSourceWebColor(side.Color);
  cairo_set_line_width(context_, w);
  if (side.Style == kBorderStyleDotted) {
    // A whole number of round dots round the outline.
    const double n = std::max(1.0, std::round(std::min(perimeter / (2 * w), kMaxBorderDashes)));
    // With a perimeter of 282.83 and width 4, 282.83 / 8 = 35.35 rounds to 35 dots spaced 8.08
    // apart, so the last gap is as wide as the others.
    const double dash[2] = {0, perimeter / n};
    cairo_set_line_cap(context_, CAIRO_LINE_CAP_ROUND);
    cairo_set_dash(context_, dash, 2, 0);
  } else {
    // The same fitting for dashes, where a period is about three widths. A perimeter of 282.83 at
    // width 4 gives 23.57, rounded to 24 periods of 11.78: a dash of 7.86 and a gap of 3.93. The
    // upper limit keeps a hair-thin pen on a huge box from asking for an unbounded number of
    // dashes.
    const double n = std::max(1.0, std::round(std::min(perimeter / (3 * w), kMaxBorderDashes)));
    const double period = perimeter / n;
    const double dash[2] = {period * 2 / 3, period / 3};
    // Starting a third of a period in means starting halfway through a dash. The outline is a
    // whole number of periods long, so it also ends halfway through one, and the two halves meet
    // as a single dash at the closing point.
    cairo_set_dash(context_, dash, 2, period / 3);
  }
  RoundedRectPath(centre, cx, cy, cw, ch);
  cairo_stroke(context_);
  cairo_set_line_cap(context_, CAIRO_LINE_CAP_BUTT);
  cairo_set_dash(context_, nullptr, 0, 0);
}

// Handles borders whose visible sides are all solid, with one fill per colour. Each fill covers
// the whole outer outline; the clips for the sides and for the inner hole cut it down to the
// border.
void TTavraCairoCanvas::DrawSolidBorders(const TTavraBorders& source, float x, float y, float width, float height) {
  TTavraBorders b = source;
  const TBorderFrame frame(b, x, y, width, height);
  const float top = frame.W[0], right = frame.W[1], bottom = frame.W[2], left = frame.W[3];
  TTavraBorderRadii inner = b.Radii;
  // The inner radius on each axis is the outer one less the border beside it. A radius of 10 next
  // to a left border of 4 and a top border of 12 gives 6 by 0, which RoundedRectPath draws as a
  // square corner.
  inner.TopLeftX = std::max(0.0f, inner.TopLeftX - left);
  inner.TopLeftY = std::max(0.0f, inner.TopLeftY - top);
  inner.TopRightX = std::max(0.0f, inner.TopRightX - right);
  inner.TopRightY = std::max(0.0f, inner.TopRightY - top);
  inner.BottomRightX = std::max(0.0f, inner.BottomRightX - right);
  inner.BottomRightY = std::max(0.0f, inner.BottomRightY - bottom);
  inner.BottomLeftX = std::max(0.0f, inner.BottomLeftX - left);
  inner.BottomLeftY = std::max(0.0f, inner.BottomLeftY - bottom);
  const double px = x + left, py = y + top, pw = width - left - right, ph = height - top - bottom;
  bool done[4];
  // Absent sides count as done from the start, so their colours never form a group of their own.
  for (int i = 0; i < 4; ++i) done[i] = frame.W[i] == 0;
  for (int i = 0; i < 4; ++i) {
    if (done[i]) continue;
    const TTavraWebColor color = SideAt(b, i).Color;
    int group[4];
    cairo_save(context_);
    frame.ClipToSidesLike(context_, i, done, group, [&](int m) { return SameWebColor(SideAt(b, m).Color, color); });
    // If opposite borders use up the box, there is no hole to cut and the full outline is painted.
    if (pw > 0 && ph > 0) {
      cairo_new_path(context_);
      cairo_rectangle(context_, x, y, width, height);
      RoundedRectPath(inner, px, py, pw, ph, false);
      cairo_set_fill_rule(context_, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_clip(context_);
      cairo_set_fill_rule(context_, CAIRO_FILL_RULE_WINDING);
    }
    RoundedRectPath(b.Radii, x, y, width, height);
    SetSourceWebColor(color);
    cairo_fill(context_);
    cairo_restore(context_);
  }
}

// Shades a copy of the borders, hands the all-solid case to DrawSolidBorders and otherwise paints
// side by side, in a single pass or, when a groove or ridge is present, in two. Within a pass,
// sides that look alike are taken together through done and group.
void TTavraCairoCanvas::DrawBorders(const TTavraBorders& borders, bool, float x, float y, float width,
                                    float height) {
  if (!context_ || !borders.HasVisibleSide()) return;
  TTavraBorders work = borders;
  ApplyInsetOutsetShading(work);
  if (AllVisibleBordersSolid(work)) {
    DrawSolidBorders(work, x, y, width, height);
    return;
  }
  const TBorderFrame frame(work, x, y, width, height);
  bool twoPass[4];
  bool anyTwoPass = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t style = SideAt(work, i).Style;
    twoPass[i] = frame.W[i] > 0 && (style == kBorderStyleGroove || style == kBorderStyleRidge);
    anyTwoPass = anyTwoPass || twoPass[i];
  }
  // With equal widths a single stroke along the centre line covers the border exactly;
  // StrokeRoundedBorder needs extra clipping otherwise.
  const bool uniform = frame.W[0] == frame.W[1] && frame.W[1] == frame.W[2] && frame.W[2] == frame.W[3];
  const bool hasRadii = borders.Radii.HasRadius();
  // Pass 0 stands alone when no side is groove or ridge. Otherwise pass 1 paints their outer
  // halves along with all other sides, and pass 2 paints the inner halves.
  const int firstPass = anyTwoPass ? 1 : 0, lastPass = anyTwoPass ? 2 : 0;
  for (int pass = firstPass; pass <= lastPass; ++pass) {
    if (pass > 0) {
      // Groove is an inset outer half on an outset inner half; ridge the other way round.
      work = borders;
      // Each pass starts again from the unshaded borders, so the shading is applied once to the
      // styles chosen for that pass. Exchanging these styles leaves a visible side visible, so the
      // widths in frame still hold.
      for (int i = 0; i < 4; ++i) {
        TTavraBorderSide& side = SideAt(work, i);
        if (side.Style == kBorderStyleGroove) side.Style = pass == 1 ? kBorderStyleInset : kBorderStyleOutset;
        else if (side.Style == kBorderStyleRidge) side.Style = pass == 1 ? kBorderStyleOutset : kBorderStyleInset;
      }
      ApplyInsetOutsetShading(work);
    }
    bool done[4];
    for (int i = 0; i < 4; ++i) done[i] = frame.W[i] == 0;
    for (int i = 0; i < 4; ++i) {
      if (done[i]) continue;
      // The other sides were finished in pass 1; painting them again would darken translucent
      // colours.
      if (pass == 2 && !twoPass[i]) continue;
      const TTavraBorderSide& side = SideAt(work, i);
      // Without radii each side is a straight line of its own. It needs no grouping and no entry
      // in done, because the loop comes to each index once.
      if (IsDottedOrDashed(side.Style) && !hasRadii) {
        const double w = frame.W[i];
        // Round dots centred on the box's edge would reach out of it: keep them inside.
        cairo_save(context_);
        cairo_new_path(context_);
        cairo_rectangle(context_, x, y, width, height);
        cairo_clip(context_);
        switch (i) {
          // The line lies half a width inside the edge: a top side of width 4 at y = 0 is stroked
          // along y = 2 and covers 0 to 4.
          case 0: DrawBorderSideLine(side, x, y + w / 2, x + double(width), y + w / 2); break;
          case 1:
            DrawBorderSideLine(side, x + double(width) - w / 2, y, x + double(width) - w / 2, y + double(height));
            break;
          case 2:
            DrawBorderSideLine(side, x, y + double(height) - w / 2, x + double(width), y + double(height) - w / 2);
            break;
          default: DrawBorderSideLine(side, x + w / 2, y, x + w / 2, y + double(height)); break;
        }
        cairo_restore(context_);
        continue;
      }
      int group[4];
      cairo_save(context_);
      // In pass 1 a groove has the style inset and can look just like a real inset side, yet it
      // fills half the depth instead of all of it. Comparing twoPass keeps the two apart.
      const int count = frame.ClipToSidesLike(context_, i, done, group, [&](int m) {
        return twoPass[m] == twoPass[i] && SameBorderLook(SideAt(work, m), side);
      });
      if (IsDottedOrDashed(side.Style)) {
        // One pen width cannot follow sides of different widths, so the stroke is limited to the
        // strips of this group's sides and to the ring the border really occupies.
        if (!uniform) {
          cairo_new_path(context_);
          for (int k = 0; k < count; ++k) {
            // The strip along the side, as deep as its width or its corners' radii.
            const TTavraBorderRadii& r = borders.Radii;
            const int s = group[k];
            // A top side of width 4 between corner radii of 20 and 10 gets a strip 20 deep, which
            // takes in both curves. In a box only 15 high that is deeper than the box, so the
            // whole box is used.
            double depth = frame.W[s];
            const bool horizontal = s == 0 || s == 2;
            if (s == 0) depth = std::max({depth, double(r.TopLeftY), double(r.TopRightY)});
            else if (s == 2) depth = std::max({depth, double(r.BottomLeftY), double(r.BottomRightY)});
            else if (s == 1) depth = std::max({depth, double(r.TopRightX), double(r.BottomRightX)});
            else depth = std::max({depth, double(r.TopLeftX), double(r.BottomLeftX)});
            const double extent = horizontal ? height : width;
            if (depth >= extent) cairo_rectangle(context_, x, y, width, height);
            else if (s == 0) cairo_rectangle(context_, x, y, width, depth);
            else if (s == 2) cairo_rectangle(context_, x, y + double(height) - depth, width, depth);
            else if (s == 1) cairo_rectangle(context_, x + double(width) - depth, y, depth, height);
            else cairo_rectangle(context_, x, y, depth, height);
          }
          cairo_clip(context_);
          ClipToBorderRing(work, x, y, width, height);
        }
        StrokeRoundedBorder(work, side, x, y, width, height);
      } else if (twoPass[i]) {
        // Pass 1 fills from 0 to 0.5 of the width, pass 2 from 0.5 to 1.
        FillBorderBand(work, side.Color, x, y, width, height, (pass - 1) * 0.5f, pass * 0.5f);
      } else if (side.Style == kBorderStyleDouble && frame.W[i] >= 3) {
        // Two bands of a third each with a third left open: a width of 9 paints 0 to 3 and 6 to 9.
        FillBorderBand(work, side.Color, x, y, width, height, 0, 1.0f / 3);
        FillBorderBand(work, side.Color, x, y, width, height, 2.0f / 3, 1);
      } else {
        // What remains is painted as one full band, including a double side too thin to show a
        // gap.
        FillBorderBand(work, side.Color, x, y, width, height, 0, 1);
      }
      cairo_restore(context_);
    }
  }
}

}  // namespace tavra
