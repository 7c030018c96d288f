// The canvas renderer's paths, paint, gradients, clips, masks and groups.
#include "tavra/svg/canvasrenderer.h"

#include <algorithm>
#include <cmath>

#include "tavra/svg/geometry.h"

namespace tavra {

// Turns path, paint, clip and mask calls into canvas calls. MoveTo, LineTo, CurveTo and ClosePath
// send their segment to the canvas and also record it in Path, with bounds kept alongside.
// PaintPath ends the shape: it sets line style and blending, fills and strokes with colours,
// gradients or a pattern, replays Path where an earlier fill or stroke has used up the canvas's
// copy, and finally resets the styles, Path and bounds for the next shape. Gradients in box units
// read those bounds, so they must last until the stroke is done.
TTavraWebColor SvgOpacityColor(TTavraWebColor color, float opacity) {
  float o = opacity;
  // Negated so that a NaN opacity becomes 0, fully transparent.
  if (!(o >= 0)) o = 0;
  if (o > 1) o = 1;
  // Half of alpha 255 is 127.5 and goes to 128; half of 5 is 2.5 and goes to 2.
  color.Alpha = static_cast<uint8_t>(std::clamp(RoundHalfEven(double(color.Alpha) * o), 0, 255));
  return color;
}

TTavraSvgCanvasRenderer::TTavraSvgCanvasRenderer(TTavraCanvas* canvas) : Canvas(canvas) {}

TTavraSvgCanvasRenderer::~TTavraSvgCanvasRenderer() {
  if (Font != 0 && Canvas) Canvas->ReleaseFont(Font);
  Font = 0;
  // The base's destructor only reaches the base's Clear: the images are ours.
  TTavraSvgCanvasRenderer::ClearImages();
}

void TTavraSvgCanvasRenderer::Clear() {
  TTavraSvgRendererBase::Clear();
  ClearImages();
  Path.clear();
  ResetBounds();
}

void TTavraSvgCanvasRenderer::UpdateBounds(float x, float y) {
  // The first point sets the box; extending the zeros left by ResetBounds would pull it to the
  // origin, so a shape from 10 to 30 would measure from 0.
  if (!HasBounds) {
    BoundsMinX = BoundsMaxX = x;
    BoundsMinY = BoundsMaxY = y;
    HasBounds = true;
    return;
  }
  BoundsMinX = std::min(BoundsMinX, x);
  BoundsMinY = std::min(BoundsMinY, y);
  BoundsMaxX = std::max(BoundsMaxX, x);
  BoundsMaxY = std::max(BoundsMaxY, y);
}

void TTavraSvgCanvasRenderer::ResetBounds() {
  HasBounds = false;
  BoundsMinX = BoundsMinY = BoundsMaxX = BoundsMaxY = 0;
}

void TTavraSvgCanvasRenderer::MoveTo(float x, float y) {
  if (Canvas) Canvas->MoveTo(x, y);
  UpdateBounds(x, y);
  Path.push_back({TPathOp::poMoveTo, {x, y, 0, 0, 0, 0}});
}

void TTavraSvgCanvasRenderer::LineTo(float x, float y) {
  if (Canvas) Canvas->LineTo(x, y);
  UpdateBounds(x, y);
  Path.push_back({TPathOp::poLineTo, {x, y, 0, 0, 0, 0}});
}

void TTavraSvgCanvasRenderer::CurveTo(float x1, float y1, float x2, float y2, float x, float y) {
  if (Canvas) Canvas->CurveTo(x1, y1, x2, y2, x, y);
  // Control points count too: a Bezier curve lies within the hull of its four points, so the box
  // encloses it without solving for extremes, though it may be larger than the curve.
  UpdateBounds(x1, y1);
  UpdateBounds(x2, y2);
  UpdateBounds(x, y);
  Path.push_back({TPathOp::poCurveTo, {x1, y1, x2, y2, x, y}});
}

void TTavraSvgCanvasRenderer::ClosePath() {
  if (Canvas) Canvas->ClosePath();
  Path.push_back({TPathOp::poClosePath, {0, 0, 0, 0, 0, 0}});
}

void TTavraSvgCanvasRenderer::ReplayPath() {
  if (!Canvas) return;
  // Goes straight to Canvas: the renderer's own MoveTo and LineTo would append to Path while this
  // loop walks it.
  for (const TPathEntry& e : Path) {
    const float* p = e.Points;
    switch (e.Op) {
      case TPathOp::poMoveTo: Canvas->MoveTo(p[0], p[1]); break;
      case TPathOp::poLineTo: Canvas->LineTo(p[0], p[1]); break;
      case TPathOp::poCurveTo: Canvas->CurveTo(p[0], p[1], p[2], p[3], p[4], p[5]); break;
      case TPathOp::poClosePath: Canvas->ClosePath(); break;
    }
  }
}

void TTavraSvgCanvasRenderer::SaveState() {
  if (Canvas) Canvas->SaveState();
}
void TTavraSvgCanvasRenderer::RestoreState() {
  if (Canvas) Canvas->RestoreState();
}
void TTavraSvgCanvasRenderer::Transform(const TTavraMatrix& m) {
  if (Canvas) Canvas->Transform(m.a, m.b, m.c, m.d, m.e, m.f);
}
void TTavraSvgCanvasRenderer::PushOpacity(float opacity) {
  if (Canvas) Canvas->PushOpacity(opacity);
}
void TTavraSvgCanvasRenderer::PopOpacity() {
  if (Canvas) Canvas->PopOpacity();
}

void TTavraSvgCanvasRenderer::ClipPath(bool evenOdd) {
  if (Canvas) Canvas->ClipPath(evenOdd ? 1 : 0);
  // The canvas has used its path up for the clip; kept here, the outline would be replayed as part
  // of the next shape.
  Path.clear();
  ResetBounds();
}

void TTavraSvgCanvasRenderer::PushMask(const std::string& href, float x, float y, float width, float height) {
  const TTavraImageHandle image = GetImage(href);
  if (MaskCount >= static_cast<int32_t>(MaskStack.size())) MaskStack.resize(MaskStack.size() + 8);
  // Records whether there was an image to push, so a mask that failed to load still takes its
  // place in the stack and the matching PopMask leaves outer masks alone.
  MaskStack[static_cast<size_t>(MaskCount++)] = image != 0;
  if (image != 0 && Canvas) Canvas->PushMask(image, x, y, width, height);
}

void TTavraSvgCanvasRenderer::PopMask() {
  if (MaskCount == 0) return;
  const bool pushed = MaskStack[static_cast<size_t>(--MaskCount)];
  if (pushed && Canvas) Canvas->PopMask();
}

double TTavraSvgCanvasRenderer::RecordedPathLength() const {
  double length = 0, x = 0, y = 0, startX = 0, startY = 0;
  auto dist = [](double ax, double ay, double bx, double by) { return std::hypot(bx - ax, by - ay); };
  for (const TPathEntry& e : Path) {
    const float* p = e.Points;
    switch (e.Op) {
      case TPathOp::poMoveTo:
        x = startX = p[0];
        y = startY = p[1];
        break;
      case TPathOp::poLineTo:
        length += dist(x, y, p[0], p[1]);
        x = p[0];
        y = p[1];
        break;
      case TPathOp::poCurveTo: {
        // Halfway between the chord and the control polygon: close for any curve, and
        // never below the chord.
        const double net = dist(x, y, p[0], p[1]) + dist(p[0], p[1], p[2], p[3]) + dist(p[2], p[3], p[4], p[5]);
        // For points (0,0), (0,30), (40,30), (40,0) the polygon is 100 and the chord 40, so 70 is
        // added.
        length += (net + dist(x, y, p[4], p[5])) / 2;
        x = p[4];
        y = p[5];
        break;
      }
      case TPathOp::poClosePath:
        // The closing side counts, and later segments start from there: three sides of a 10 unit
        // square plus this one give 40.
        length += dist(x, y, startX, startY);
        x = startX;
        y = startY;
        break;
    }
  }
  return length;
}

bool TTavraSvgCanvasRenderer::TooManyDashes(const TTavraSingleArray& dashes) const {
  double period = 0;
  for (float d : dashes) period += d;
  // An array the canvas refuses anyway is left to it.
  if (!(period > 0) || !std::isfinite(period)) return false;
  // With a period of 2, a path up to 200000 long keeps its dashes. Negated so that a NaN length
  // counts as too many, and PaintPath then leaves the stroke solid.
  return !(RecordedPathLength() / period <= static_cast<double>(kMaxSvgDashes));
}

void TTavraSvgCanvasRenderer::StrokeStep(const TTavraSvgState& s, bool gradientStroke) {
  // Returns before replaying, as a path sent with no stroke to use it up would stay on the canvas
  // and join the next shape.
  if (!s.HasStroke) return;
  ReplayPath();
  if (gradientStroke) StrokeGradient(s);
  else Canvas->StrokePath(SvgOpacityColor(s.Stroke, s.StrokeOpacity), s.StrokeWidth);
}

void TTavraSvgCanvasRenderer::PaintPath(const TTavraSvgState& s) {
  if (!Canvas) {
    Path.clear();
    ResetBounds();
    return;
  }
  if (s.HasStroke) {
    Canvas->SetLineCapJoin(s.LineCap, s.LineJoin);
    if (!s.DashArray.empty() && !TooManyDashes(s.DashArray)) Canvas->SetDashPattern(s.DashArray, s.DashOffset);
  }
  bool blended = false, skipFill = false;
  if (s.BlendMode != 0) {
    blended = Canvas->SetBlendMode(s.BlendMode);
    // When the canvas refuses the blend mode the fill is left out, not painted unblended over what
    // lies below; the stroke is still drawn.
    skipFill = !blended;
  }
  const bool gradientFill = !s.FillUrl.empty() && !skipFill;
  const bool gradientStroke = s.HasStroke && !s.StrokeUrl.empty();
  const int32_t rule = s.EvenOdd ? 1 : 0;
  const TTavraWebColor fill = SvgOpacityColor(s.Fill, s.FillOpacity);
  const TTavraWebColor stroke = SvgOpacityColor(s.Stroke, s.StrokeOpacity);
  if (gradientFill && s.HasFill && IsPatternRef(s.FillUrl)) {
    FillPattern(s, s.EvenOdd);
    StrokeStep(s, gradientStroke);
  } else if (gradientFill && s.HasFill) {
    FillGradient(s, s.EvenOdd);
    StrokeStep(s, gradientStroke);
  } else if (!s.HasFill || skipFill) {
    // Nothing has used the path yet, so no replay is needed, but with no stroke either it has to
    // be discarded.
    if (gradientStroke) StrokeGradient(s);
    else if (s.HasStroke) Canvas->StrokePath(stroke, s.StrokeWidth);
    else Canvas->DiscardPath();
  } else if (!s.HasStroke || gradientStroke) {
    Canvas->FillPath(fill, rule);
    if (gradientStroke) {
      ReplayPath();
      StrokeGradient(s);
    }
  } else if (s.StrokeFirst) {
    Canvas->StrokePath(stroke, s.StrokeWidth);
    ReplayPath();
    Canvas->FillPath(fill, rule);
  } else {
    Canvas->FillStrokePath(fill, stroke, rule, s.StrokeWidth);
  }
  if (blended) Canvas->ResetBlendMode();
  // Cap, join and dashes were set above for a stroked shape, so without this reset a later shape
  // could inherit them.
  Canvas->SetLineCapJoin(0, 0);
  Canvas->ClearDashPattern();
  ResetBounds();
  Path.clear();
}

void AddSvgStops(TTavraGradientBase& layer, const TTavraSvgGradient& g, float opacity) {
  // A stop before an earlier one moves up to it (a sharp change there): the canvas would
  // otherwise sort it back into place.
  float offset = 0;
  for (const TTavraSvgGradientStop& stop : g.Stops) {
    // Offsets 0.2, 0.6, 0.4 become 0.2, 0.6, 0.6; starting from 0 also lifts negative ones to 0.
    offset = std::max(offset, stop.Offset);
    layer.ColorPoints.push_back(MakeColorPoint(SvgOpacityColor(stop.Color, opacity), offset));
  }
}

void AddSvgSpreadStops(TTavraLinearGradientLayer& layer, const TTavraSvgGradient& g, TTavraPointF p1,
                       TTavraPointF p2, float opacity) {
  layer.StartPoint = p1;
  layer.EndPoint = p2;
  AddSvgStops(layer, g, opacity);
  // A line of no length is padded: repeated, cairo would paint the average of its stops.
  const double dx = double(p2.X) - p1.X, dy = double(p2.Y) - p1.Y;
  const double len2 = dx * dx + dy * dy;
  // The bound is on the squared length, so lines shorter than about 0.00003 keep the layer's
  // default spread.
  if (len2 >= 1e-9 && std::isfinite(len2)) layer.Spread = SvgSpread(g);
}

uint8_t SvgSpread(const TTavraSvgGradient& g) {
  return g.HasSpread && g.Stops.size() >= 2 && g.SpreadMethod <= 2 ? g.SpreadMethod : 0;
}

namespace {

bool UsableBox(bool userSpace, bool hasBounds, float w, float h) {
  // Box units are fractions of the shape's width and height, so a horizontal line, with no height,
  // has no usable box; user space coordinates need none.
  return userSpace || (hasBounds && w >= 0.001f && h >= 0.001f);
}

}  // namespace

void TTavraSvgCanvasRenderer::FillGradient(const TTavraSvgState& s, bool evenOdd) {
  const int32_t rule = evenOdd ? 1 : 0;
  const TTavraSvgGradient* g = ResolveGradient(s.FillUrl);
  // Each exit must use up the path, by painting or discarding it, because StrokeStep may replay
  // the outline afterwards and would add it a second time.
  if (!g || g->Stops.empty()) {
    Canvas->DiscardPath();
    return;
  }
  if (g->Stops.size() == 1) {
    Canvas->FillPath(SvgOpacityColor(g->Stops.front().Color, s.FillOpacity), rule);
    return;
  }
  const float x = BoundsMinX, y = BoundsMinY, w = BoundsMaxX - BoundsMinX, h = BoundsMaxY - BoundsMinY;
  if (!UsableBox(g->UserSpaceOnUse, HasBounds, w, h)) {
    Canvas->DiscardPath();
    return;
  }
  const bool hasGm = !g->GradientTransform.empty();
  const TTavraMatrix gm = hasGm ? ParseTransform(g->GradientTransform) : MatrixIdentity();
  // Maps 0..1 onto the shape: on a 100 by 50 box at (10,20) the point (0.5,0.5) becomes (60,45).
  const TTavraMatrix box{w, 0, 0, h, x, y};
  if (g->IsRadial) {
    TTavraRadialGradientLayer layer;
    layer.Center = {g->Cx, g->Cy};
    layer.RadiusX = layer.RadiusY = g->R;
    layer.UseMatrix = !g->UserSpaceOnUse;
    if (layer.UseMatrix) layer.Matrix = box;
    if (hasGm) {
      MatrixTransformPoint(gm, g->Cx, g->Cy, layer.Center.X, layer.Center.Y);
      // Each radius grows by the length of gm's matching axis: a scale of (2,1) turns R 0.5 into 1
      // and 0.5. This happens in the gradient's own units; layer.Matrix carries the box
      // separately.
      layer.RadiusX = static_cast<float>(g->R * std::sqrt(double(gm.a) * gm.a + double(gm.b) * gm.b));
      layer.RadiusY = static_cast<float>(g->R * std::sqrt(double(gm.c) * gm.c + double(gm.d) * gm.d));
    }
    AddSvgStops(layer, *g, s.FillOpacity);
    layer.Spread = SvgSpread(*g);
    Canvas->FillPathRadialGradient(layer, rule);
    return;
  }
  TTavraLinearGradientLayer layer;
  TTavraPointF p1{g->X1, g->Y1}, p2{g->X2, g->Y2};
  layer.UseMatrix = !g->UserSpaceOnUse;
  if (layer.UseMatrix) layer.Matrix = box;
  if (hasGm) {
    MatrixTransformPoint(gm, g->X1, g->Y1, p1.X, p1.Y);
    MatrixTransformPoint(gm, g->X2, g->Y2, p2.X, p2.Y);
  }
  AddSvgSpreadStops(layer, *g, p1, p2, s.FillOpacity);
  Canvas->FillPathLinearGradient(layer, rule);
}

void TTavraSvgCanvasRenderer::StrokeGradient(const TTavraSvgState& s) {
  const TTavraSvgGradient* g = ResolveGradient(s.StrokeUrl);
  if (!g || g->Stops.empty()) {
    Canvas->DiscardPath();
    return;
  }
  if (g->Stops.size() == 1) {
    Canvas->StrokePath(SvgOpacityColor(g->Stops.front().Color, s.StrokeOpacity), s.StrokeWidth);
    return;
  }
  const float x = BoundsMinX, y = BoundsMinY, w = BoundsMaxX - BoundsMinX, h = BoundsMaxY - BoundsMinY;
  if (!UsableBox(g->UserSpaceOnUse, HasBounds, w, h)) {
    Canvas->DiscardPath();
    return;
  }
  const bool hasGm = !g->GradientTransform.empty();
  const TTavraMatrix gm = hasGm ? ParseTransform(g->GradientTransform) : MatrixIdentity();
  // Strokes set no layer matrix, so the gradient's points are brought to user space here.
  auto toUser = [&](float px, float py) {
    TTavraPointF p{px, py};
    if (!g->UserSpaceOnUse) p = {x + px * w, y + py * h};
    if (hasGm) MatrixTransformPoint(gm, p.X, p.Y, p.X, p.Y);
    return p;
  };
  if (g->IsRadial) {
    TTavraRadialGradientLayer layer;
    layer.Center = toUser(g->Cx, g->Cy);
    // In box units the circle stretches with the shape: R 0.5 on a 100 by 50 box gives radii 50
    // and 25.
    layer.RadiusX = g->UserSpaceOnUse ? g->R : g->R * w;
    layer.RadiusY = g->UserSpaceOnUse ? g->R : g->R * h;
    if (hasGm) {
      layer.RadiusX = static_cast<float>(layer.RadiusX * std::sqrt(double(gm.a) * gm.a + double(gm.b) * gm.b));
      layer.RadiusY = static_cast<float>(layer.RadiusY * std::sqrt(double(gm.c) * gm.c + double(gm.d) * gm.d));
    }
    AddSvgStops(layer, *g, s.StrokeOpacity);
    layer.Spread = SvgSpread(*g);
    Canvas->StrokePathRadialGradient(layer, s.StrokeWidth);
    return;
  }
  TTavraLinearGradientLayer layer;
  AddSvgSpreadStops(layer, *g, toUser(g->X1, g->Y1), toUser(g->X2, g->Y2), s.StrokeOpacity);
  Canvas->StrokePathLinearGradient(layer, s.StrokeWidth);
}

}  // namespace tavra
