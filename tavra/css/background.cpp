/*
 * Lays out the layers of an element's background and computes the geometry of its gradients.
 * Layers are numbered from the top: the images come first, and the colour, if there is one, takes
 * the index just past them. PrepareLayer must run before a gradient builder, because it fills the
 * TileRect that the builder reads. The builders then place the gradient line or centre in that
 * tile, derive the lengths and hand the stops to the layer object. None of these steps changes the
 * background itself, so a prepared paint can be used again until the background or the box
 * changes.
 */
#include "tavra/css/background.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tavra/css/borders.h"
#include "tavra/css/computed.h"

namespace tavra {

namespace {

// A list shorter than the images is repeated from its start: with two entries, layer 3 takes entry
// 1. The index must not be negative, since it is cast to an unsigned type.
template <typename T>
T Entry(const std::vector<T>& list, int32_t index, T fallback) {
  if (list.empty()) return fallback;
  return list[static_cast<size_t>(index) % list.size()];
}

TTavraCssLength Percent0() { return MakeCssLength(cssUnitsPercentage, 0); }

float Dist(float x1, float y1, float x2, float y2) { return PointDistance({x1, y1}, {x2, y2}); }

// A side of nearly zero length would give a zero or huge ratio, so such a box is treated as having
// equal sides.
float SideRatio(float sx, float sy) { return sx > 0.01f && sy > 0.01f ? sx / sy : 1; }

// Returns the vector from c to the nearest or farthest corner of t. The comparisons are strict, so
// on a tie the earlier corner stays: a centred point gets the top left one.
TTavraPointF CornerOffset(TTavraPointF c, const TTavraPosition& t, bool farthest) {
  const TTavraPointF corners[4] = {{t.X, t.Y}, {t.Right(), t.Y}, {t.Right(), t.Bottom()}, {t.X, t.Bottom()}};
  TTavraPointF best = corners[0];
  float bestDistance = PointDistance(c, best);
  for (int i = 1; i < 4; ++i) {
    const float d = PointDistance(c, corners[i]);
    if (farthest ? d > bestDistance : d < bestDistance) {
      best = corners[i];
      bestDistance = d;
    }
  }
  return {best.X - c.X, best.Y - c.Y};
}

// Finds the ellipse with rx / ry = ratio that passes through offset. Putting ry = rx / ratio into
// the ellipse equation gives rx² = x² + y² · ratio². For offset (30, 40) and ratio 0.75 that is
// 900 + 900, so rx is about 42.4 and ry about 56.6.
void EllipseRadiiThrough(TTavraPointF offset, float ratio, float& rx, float& ry) {
  if (!std::isfinite(ratio) || ratio == 0) {
    rx = ry = 0;
    return;
  }
  rx = std::sqrt(offset.X * offset.X + offset.Y * offset.Y * ratio * ratio);
  ry = rx / ratio;
}

}  // namespace

void InitBackgroundPaint(TTavraBackgroundPaint& paint) { paint = TTavraBackgroundPaint{}; }

float PointDistance(TTavraPointF a, TTavraPointF b) {
  const double dx = static_cast<double>(b.X) - a.X, dy = static_cast<double>(b.Y) - a.Y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// Looks at all four channels, while IsEmpty looks at alpha alone. A fully transparent colour with
// a non-zero red therefore still forms a layer, though it does not stop the background from
// counting as empty.
bool TTavraBackground::HasColorLayer() const {
  return Color.Red != 0 || Color.Green != 0 || Color.Blue != 0 || Color.Alpha != 0;
}

int32_t TTavraBackground::LayerCount() const { return ImageCount() + (HasColorLayer() ? 1 : 0); }

bool TTavraBackground::IsEmpty() const {
  if (Color.Alpha != 0) return false;
  return std::all_of(Images.begin(), Images.end(), [](const auto& image) { return !image || image->IsNone(); });
}

void TTavraBackground::Clear() {
  Images.clear();
  BaseUrl.clear();
  Color = TransparentColor();
  Attachments.clear();
  PositionsX.clear();
  PositionsY.clear();
  Sizes.clear();
  Repeats.clear();
  Clips.clear();
  Origins.clear();
}

uint8_t TTavraBackground::LayerKind(int32_t index) const {
  // The index equal to ImageCount is the colour's place, valid just when there is a colour layer.
  if (index < 0 || index >= ImageCount()) return index == ImageCount() && HasColorLayer() ? lkColor : lkNone;
  const TTavraImage* image = Images[static_cast<size_t>(index)].get();
  // A null image still occupies its index, which keeps the per-layer lists lined up with the
  // images.
  if (!image) return lkNone;
  if (image->Kind == TTavraImage::ikUrl) return lkImage;
  if (image->Kind == TTavraImage::ikGradient && image->Gradient) {
    if (image->Gradient->IsLinear()) return lkLinear;
    if (image->Gradient->IsRadial()) return lkRadial;
    if (image->Gradient->IsConic()) return lkConic;
  }
  return lkNone;
}

bool TTavraBackground::PrepareLayer(int32_t index, const TTavraBackgroundBox& box, TTavraBackgroundPaint& paint,
                                    const TTavraPosition* fixedRect, const TTavraPosition& contentBox) const {
  if (index < 0 || index >= LayerCount()) return false;
  InitBackgroundPaint(paint);
  // The boxes are built from the inside out: content plus paddings gives the padding box, and that
  // plus borders gives the border box.
  TTavraPosition padding = contentBox;
  padding.Grow(box.Paddings);
  TTavraPosition border = padding;
  border.Grow(box.Borders);
  // Radii are resolved against the border box, so percentages refer to its size, not to the
  // content's.
  if (box.Css) paint.Radii = ResolveBorderRadii(*box.Css, border.Width, border.Height);
  paint.BorderBox = border;
  paint.IsRoot = box.IsRoot;
  const int32_t images = ImageCount();
  int32_t clip = 0;
  if (index == images) {
    // The colour has no clip entry of its own and shares that of the bottom image: with three
    // images it uses entry 2. Without images it takes the first entry.
    clip = images > 0 ? Entry<int32_t>(Clips, images - 1, kBoxBorderBox) : Entry<int32_t>(Clips, 0, kBoxBorderBox);
  } else {
    paint.Attachment = static_cast<uint8_t>(Entry<int32_t>(Attachments, index, kBackgroundAttachmentScroll));
    paint.Repeat = static_cast<uint8_t>(Entry<int32_t>(Repeats, index, kBackgroundRepeatRepeat));
    clip = Entry<int32_t>(Clips, index, kBoxBorderBox);
    const int32_t origin = Entry<int32_t>(Origins, index, kBoxPaddingBox);
    const TTavraCssSize size = Entry<TTavraCssSize>(Sizes, index, {MakeKeywordLength(0), MakeKeywordLength(0)});
    const TTavraCssLength px = Entry<TTavraCssLength>(PositionsX, index, Percent0());
    const TTavraCssLength py = Entry<TTavraCssLength>(PositionsY, index, Percent0());
    TTavraPosition area = origin == kBoxBorderBox ? border : origin == kBoxContentBox ? contentBox : padding;
    // A fixed layer on the root is sized and positioned against fixedRect instead of the element's
    // own box. Elsewhere, or when fixedRect is null, fixed has no effect on the area.
    if (paint.Attachment == kBackgroundAttachmentFixed && paint.IsRoot && fixedRect) area = *fixedRect;
    float tw = area.Width, th = area.Height;
    const TTavraImage* image = Images[static_cast<size_t>(index)].get();
    if (image && image->Kind == TTavraImage::ikUrl) {
      TTavraSizeF imageSize;
      bool ratioOnly = false;
      float ratio = 0;
      // If the size stays unknown, the tile keeps the full size of the area and the requested size
      // is not consulted.
      if (box.ImageSize) box.ImageSize(image->Url, BaseUrl, imageSize, ratioOnly, ratio);
      int32_t widthKeyword = size.X.IsKeyword() ? size.X.Keyword : -1;
      // An image with just an aspect ratio and automatic sizes has no natural size to use, so it
      // is fitted inside the area as keyword 2 does, with ratio x 1 standing in for its size.
      if (ratioOnly && ratio > 0 && size.X.IsKeyword() && size.X.Keyword == 0 && size.Y.IsKeyword() &&
          size.Y.Keyword == 0) {
        widthKeyword = 2;
        imageSize = {ratio, 1};
      }
      if (imageSize.Width > 0 && imageSize.Height > 0) {
        const float rWH = imageSize.Width / imageSize.Height, rHW = imageSize.Height / imageSize.Width;
        tw = imageSize.Width;
        th = imageSize.Height;
        if (widthKeyword == 2 || widthKeyword == 1) {
          // Keyword 2 fits the whole image inside the area and keyword 1 covers the area. With a
          // 200 x 100 area and a square image, 2 gives a 100 x 100 tile and 1 gives 200 x 200.
          const bool byHeight = widthKeyword == 2 ? area.Width * rHW > area.Height : area.Width * rHW < area.Height;
          if (byHeight) {
            tw = area.Height * rWH;
            th = area.Height;
          } else {
            tw = area.Width;
            th = area.Width * rHW;
          }
        } else if (widthKeyword == 0) {
          // An automatic width follows a given height through the aspect ratio; if both are
          // automatic, the natural size set above stands.
          if (!size.Y.IsKeyword()) {
            th = size.Y.Resolve(area.Height);
            tw = th * rWH;
          }
        } else if (widthKeyword < 0) {
          tw = size.X.Resolve(area.Width);
          th = size.Y.IsKeyword() ? tw * rHW : size.Y.Resolve(area.Height);
        }
      }
    } else {
      // Gradients have no natural size, so an automatic side fills the area.
      if (!size.X.IsKeyword()) tw = size.X.Resolve(area.Width);
      if (!size.Y.IsKeyword()) th = size.Y.Resolve(area.Height);
    }
    // Percentages apply to the space left over, not to the area: a 50 px tile at 50% in a 200 px
    // area starts at 75. For a tile larger than the area that space is negative, and the tile
    // starts before the area's edge.
    paint.TileRect = MakePosition(area.X + px.Resolve(area.Width - tw), area.Y + py.Resolve(area.Height - th), tw, th);
  }
  paint.ClipBox = clip == kBoxPaddingBox ? padding : clip == kBoxContentBox ? contentBox : border;
  return true;
}

const TTavraGradient* TTavraBackground::GradientAt(int32_t index) const {
  if (index < 0 || index >= ImageCount()) return nullptr;
  const TTavraImage* image = Images[static_cast<size_t>(index)].get();
  if (!image || image->Kind != TTavraImage::ikGradient) return nullptr;
  return image->Gradient.get();
}

// Gives the ends of the gradient line for a w x h tile with its top left at (0, 0). Angles run
// clockwise, with 0 pointing up.
void LinearGradientEndpoints(float angle, float w, float h, TTavraPointF& start, TTavraPointF& end) {
  double a = angle - std::floor(angle / 360.0) * 360.0;
  if (a < 0) a += 360;
  // The four axis directions are handled apart, since the general case would need an infinite
  // slope for the line or for its perpendicular.
  if (a == 0) {
    start = {0, h};
    end = {0, 0};
  } else if (a == 90) {
    start = {0, 0};
    end = {w, 0};
  } else if (a == 180) {
    start = {0, 0};
    end = {0, h};
  } else if (a == 270) {
    start = {w, 0};
    end = {0, 0};
  } else {
    // Works from the tile's centre with y upwards: t is the slope of the gradient line and m that
    // of its perpendicular.
    const double t = std::tan((90 - a) * std::numbers::pi / 180), m = -1 / t;
    const double cx = a < 90 ? w / 2.0 : a < 180 ? w / 2.0 : -w / 2.0;
    const double cy = a < 90 ? h / 2.0 : a < 180 ? -h / 2.0 : a < 270 ? -h / 2.0 : h / 2.0;
    // The end is where the perpendicular through the corner (cx, cy) meets the line. For 45
    // degrees on 200 x 100 the corner is (100, 50), so c = 150 and x = y = 75. That puts the end
    // at (175, -25) and the start at (25, 125), both outside the tile.
    const double c = cy - m * cx, x = c / (t - m), y = m * x + c;
    end = {static_cast<float>(w / 2.0 + x), static_cast<float>(h / 2.0 - y)};
    start = {static_cast<float>(w / 2.0 - x), static_cast<float>(h / 2.0 + y)};
  }
}

// For each axis the first matching flag wins: an edge, then the centre, then a length from the
// tile's left or top. With no flag the centre is the middle of the tile.
TTavraPointF GradientCenter(const TTavraGradient& g, const TTavraPosition& t) {
  TTavraPointF c;
  if (g.Flags & kGradientLeft) c.X = t.X;
  else if (g.Flags & kGradientRight) c.X = t.Right();
  else if (g.Flags & kGradientCenterX) c.X = t.X + t.Width / 2;
  else if (g.Flags & kGradientLengthX) c.X = t.X + g.PositionX.Resolve(t.Width);
  else c.X = t.X + t.Width / 2;
  if (g.Flags & kGradientTop) c.Y = t.Y;
  else if (g.Flags & kGradientBottom) c.Y = t.Bottom();
  else if (g.Flags & kGradientCenterY) c.Y = t.Y + t.Height / 2;
  else if (g.Flags & kGradientLengthY) c.Y = t.Y + g.PositionY.Resolve(t.Height);
  else c.Y = t.Y + t.Height / 2;
  return c;
}

std::unique_ptr<TTavraLinearGradientLayer> TTavraBackground::BuildLinearLayer(int32_t index,
                                                                              const TTavraBackgroundPaint& paint,
                                                                              TTavraWebColor currentColor) const {
  const TTavraGradient* g = GradientAt(index);
  if (!g || !g->IsLinear()) return nullptr;
  const TTavraPosition& t = paint.TileRect;
  float angle = g->Angle;
  // Direction flags override the stored angle. The angle is chosen so that the midpoint colour
  // runs through the two other corners: towards the top right of a 200 x 100 tile it is 90 - 63.4
  // = 26.6 degrees. A negative result is brought into range by LinearGradientEndpoints.
  if (g->Flags != 0) {
    const double w = (g->Flags & kGradientBottom) ? -t.Width : t.Width;
    const double h = (g->Flags & kGradientLeft) ? -t.Height : t.Height;
    angle = static_cast<float>(90 - std::atan2(w, h) * 180 / std::numbers::pi);
  }
  auto layer = std::make_unique<TTavraLinearGradientLayer>();
  LinearGradientEndpoints(angle, t.Width, t.Height, layer->StartPoint, layer->EndPoint);
  // The endpoints were relative to the tile's corner; the layer needs them in the same coordinates
  // as TileRect.
  layer->StartPoint = {layer->StartPoint.X + t.X, layer->StartPoint.Y + t.Y};
  layer->EndPoint = {layer->EndPoint.X + t.X, layer->EndPoint.Y + t.Y};
  layer->ColorSpace = g->ColorSpace;
  layer->HueMethod = g->HueMethod;
  if (!layer->BuildColorPoints(g->Kind, g->Stops, currentColor, PointDistance(layer->StartPoint, layer->EndPoint)))
    return nullptr;
  return layer;
}

std::unique_ptr<TTavraRadialGradientLayer> TTavraBackground::BuildRadialLayer(int32_t index,
                                                                              const TTavraBackgroundPaint& paint,
                                                                              TTavraWebColor currentColor) const {
  const TTavraGradient* g = GradientAt(index);
  if (!g || !g->IsRadial()) return nullptr;
  const TTavraPosition& t = paint.TileRect;
  auto layer = std::make_unique<TTavraRadialGradientLayer>();
  const TTavraPointF c = GradientCenter(*g, t);
  layer->Center = c;
  const float left = std::fabs(c.X - t.X), right = std::fabs(c.X - t.Right());
  const float top = std::fabs(c.Y - t.Y), bottom = std::fabs(c.Y - t.Bottom());
  const float corners[4] = {Dist(c.X, c.Y, t.X, t.Y), Dist(c.X, c.Y, t.Right(), t.Y), Dist(c.X, c.Y, t.X, t.Bottom()),
                            Dist(c.X, c.Y, t.Right(), t.Bottom())};
  const bool circle = g->Shape == 1;
  float rx = 0, ry = 0;
  // Sizes 1 and 3 reach the nearest and the farthest corner, 2 and 4 the nearest and the farthest
  // side. Other values leave the radii at 0 for the steps below to settle.
  switch (g->Size) {
    case 1:
    case 3: {
      const bool farthest = g->Size == 3;
      if (circle) {
        rx = ry = farthest ? *std::max_element(corners, corners + 4) : *std::min_element(corners, corners + 4);
      } else {
        // The ellipse through a corner keeps the proportions of the one that would touch the
        // matching sides.
        const float ratio = farthest ? SideRatio(std::max(right, left), std::max(bottom, top))
                                     : SideRatio(std::min(right, left), std::min(bottom, top));
        EllipseRadiiThrough(CornerOffset(c, t, farthest), ratio, rx, ry);
      }
      break;
    }
    case 2:
    case 4: {
      const bool farthest = g->Size == 4;
      const float sx = farthest ? std::max(right, left) : std::min(right, left);
      const float sy = farthest ? std::max(bottom, top) : std::min(bottom, top);
      if (circle) rx = ry = farthest ? std::max(sx, sy) : std::min(sx, sy);
      else {
        rx = sx;
        ry = sy;
      }
      break;
    }
    default: break;
  }
  // Explicit radii replace the ones from the size keyword. A lone horizontal radius makes a
  // circle, while a lone vertical one keeps the horizontal radius computed above.
  if (!g->RadiusX.IsKeyword()) {
    rx = g->RadiusX.Resolve(t.Width);
    ry = g->RadiusY.IsKeyword() ? rx : g->RadiusY.Resolve(t.Height);
  } else if (!g->RadiusY.IsKeyword()) {
    ry = g->RadiusY.Resolve(t.Height);
  }
  // Keeps the radii above zero for a centre on an edge or an empty tile; the negated test catches
  // NaN too.
  if (!(rx > 0.01f)) rx = 0.01f;
  if (!(ry > 0.01f)) ry = 0.01f;
  layer->RadiusX = rx;
  layer->RadiusY = ry;
  layer->ColorSpace = g->ColorSpace;
  layer->HueMethod = g->HueMethod;
  // Stops are placed along the horizontal radius, so rx is passed as the gradient's length.
  if (!layer->BuildColorPoints(g->Kind, g->Stops, currentColor, rx)) return nullptr;
  return layer;
}

std::unique_ptr<TTavraConicGradientLayer> TTavraBackground::BuildConicLayer(int32_t index,
                                                                            const TTavraBackgroundPaint& paint,
                                                                            TTavraWebColor currentColor) const {
  const TTavraGradient* g = GradientAt(index);
  if (!g || !g->IsConic()) return nullptr;
  const TTavraPosition& t = paint.TileRect;
  auto layer = std::make_unique<TTavraConicGradientLayer>();
  const TTavraPointF c = GradientCenter(*g, t);
  layer->Center = c;
  layer->Angle = g->FromAngle;
  layer->ColorSpace = g->ColorSpace;
  layer->HueMethod = g->HueMethod;
  // The distance to the farthest corner, so that a disc of this radius around the centre covers
  // the whole tile.
  layer->Radius = std::max({Dist(c.X, c.Y, t.X, t.Y), Dist(c.X, c.Y, t.Right(), t.Y), Dist(c.X, c.Y, t.X, t.Bottom()),
                            Dist(c.X, c.Y, t.Right(), t.Bottom())});
  // The stops run around the centre, not along a line, so 0 is passed for the length.
  if (!layer->BuildColorPoints(g->Kind, g->Stops, currentColor, 0)) return nullptr;
  return layer;
}

}  // namespace tavra
