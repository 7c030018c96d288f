// Pattern fills on the canvas: content tiles through one off-screen tile repeated by the
// canvas, or drawn tile by tile under a clip; image patterns.
#include <algorithm>
#include <cmath>

#include "tavra/svg/canvasrenderer.h"

namespace tavra {

// Paints the inside of the current shape with a repeating tile made of SVG child elements or a
// picture. FillPattern turns the path into a clip, works out the tile's place and size, and asks
// SvgTileRange which tiles reach the shape; for a transformed pattern, InverseBounds first carries
// the box into pattern space. DrawPatternContent then draws the children into one off-screen tile
// or into clipped cells in turn. The renderer's Path and bounds come out as they went in, because
// PaintPath replays the outline for the stroke afterwards.
bool SvgTileRange(double start, double length, double origin, double size, int64_t limit, double& first,
                  int64_t& count) {
  first = 0;
  count = 0;
  if (!(size > 0)) return false;
  const double lo = std::floor((start - origin) / size);
  // The end is exclusive: a box from 0 to 20 over tiles of 10 gives lo 0 and hi 1, two tiles,
  // while a box from 5 to 25 gives hi 2, three tiles.
  const double hi = std::ceil((start + length - origin) / size) - 1;
  if (!std::isfinite(lo) || !std::isfinite(hi) || hi < lo) return false;
  // A tile of 2^-32 over a box of 1 is 2^32 tiles a side: the count is capped while it is
  // still a double, so it neither overflows the conversion nor the product of two axes.
  const double n = std::min(hi - lo + 1, static_cast<double>(limit) + 1);
  first = lo;
  count = static_cast<int64_t>(n);
  return count > 0;
}

// The box comes back as the upright box round its four corners after the inverse of m: for a scale
// by 2, 100 by 50 at the origin becomes 50 by 25. A matrix without a usable inverse leaves it
// unchanged.
void TTavraSvgCanvasRenderer::InverseBounds(const TTavraMatrix& m, float& x, float& y, float& width, float& height) {
  const double det = double(m.a) * m.d - double(m.b) * m.c;
  if (!(std::fabs(det) >= 1e-10)) return;
  TTavraMatrix inv;
  if (!MatrixInvert(m, inv)) return;
  const float cx[4] = {x, x + width, x, x + width};
  const float cy[4] = {y, y, y + height, y + height};
  float minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (int k = 0; k < 4; ++k) {
    float px = 0, py = 0;
    MatrixTransformPoint(inv, cx[k], cy[k], px, py);
    if (k == 0) {
      minX = maxX = px;
      minY = maxY = py;
    } else {
      minX = std::min(minX, px);
      maxX = std::max(maxX, px);
      minY = std::min(minY, py);
      maxY = std::max(maxY, py);
    }
  }
  x = minX;
  y = minY;
  width = maxX - minX;
  height = maxY - minY;
}

void TTavraSvgCanvasRenderer::DrawPatternContent(const TDOMElement* pattern) {
  if (!pattern) return;
  // Content is charged to the element budget like any other drawing: every tile's copy of
  // every child costs its units.
  for (const TDOMElement* child = pattern->FirstElementChild(); child; child = child->NextElementSibling()) {
    if (ElementBudget <= 0) return;
    TTavraSvgState state;
    ComputeState(State, child, state);
    DrawElement(child, state);
  }
}

void TTavraSvgCanvasRenderer::FillPattern(const TTavraSvgState& s, bool evenOdd) {
  TTavraSvgPatternInfo info;
  // The canvas still holds the shape's path here, so the early exits discard it; otherwise it
  // would join the next shape's outline.
  if (!GetPatternInfo(s.FillUrl, info) || !HasBounds) {
    Canvas->DiscardPath();
    return;
  }
  // Depths 0, 1 and 2 draw content; at 3 a pattern nested in patterns falls back to its picture,
  // if it has one, which ends a pattern that fills itself.
  const bool content = info.HasContent && info.Content && PatternDepth < kMaxSvgPatternDepth;
  TTavraImageHandle image = 0;
  if (!content && !info.Href.empty()) image = GetImage(info.Href);
  if (!content && image == 0) {
    Canvas->DiscardPath();
    return;
  }
  float bx = BoundsMinX, by = BoundsMinY, bw = BoundsMaxX - BoundsMinX, bh = BoundsMaxY - BoundsMinY;
  if (!(bw > 0) || !(bh > 0)) {
    Canvas->DiscardPath();
    return;
  }
  float tx, ty, tw, th;
  if (info.UserSpaceUnits) {
    tx = info.X;
    ty = info.Y;
    tw = info.Width;
    th = info.Height;
  } else {
    tx = bx + info.X * bw;
    ty = by + info.Y * bh;
    tw = info.Width * bw;
    th = info.Height * bh;
  }
  Canvas->SaveState();
  // Closes the opacity group before the state that encloses it, on whichever return is taken, so
  // the clip and pattern transform are gone when PaintPath replays the path.
  struct TStateGuard {
    TTavraCanvas* Canvas;
    bool Opacity = false;
    ~TStateGuard() {
      if (Opacity) Canvas->PopOpacity();
      Canvas->RestoreState();
    }
  } stateGuard{Canvas};
  // Called on Canvas and not through the renderer's ClipPath, which would clear the Path and
  // bounds still needed for the stroke.
  Canvas->ClipPath(evenOdd ? 1 : 0);
  if (s.FillOpacity < 1) {
    Canvas->PushOpacity(s.FillOpacity);
    stateGuard.Opacity = true;
  }
  if (info.HasTransform) {
    const TTavraMatrix& m = info.PatternTransform;
    Canvas->Transform(m.a, m.b, m.c, m.d, m.e, m.f);
    InverseBounds(m, bx, by, bw, bh);
  }
  double i0 = 0, j0 = 0;
  int64_t columns = 0, rows = 0;
  if (!SvgTileRange(bx, bw, tx, tw, kMaxSvgPatternTiles, i0, columns) ||
      !SvgTileRange(by, bh, ty, th, kMaxSvgPatternTiles, j0, rows))
    return;
  // At most (limit + 1)^2: no wrap in 64 bits.
  const int64_t count = columns * rows;
  // Tile origins in doubles: the first index may be far from zero.
  auto tileX = [&](int64_t i) { return static_cast<float>(tx + (i0 + static_cast<double>(i)) * tw); };
  auto tileY = [&](int64_t j) { return static_cast<float>(ty + (j0 + static_cast<double>(j)) * th); };

  if (content) {
    TTavraMatrix contentTransform;
    bool hasContentTransform = false;
    if (info.HasViewBox) {
      // Moves the view box corner to the tile's origin and scales it to fit: with VbMinX 10,
      // VbWidth 20 and a tile 40 wide, x 10 lands on 0 and x 30 on 40.
      contentTransform = {tw / info.VbWidth, 0, 0, th / info.VbHeight, -info.VbMinX * tw / info.VbWidth,
                          -info.VbMinY * th / info.VbHeight};
      hasContentTransform = true;
    } else if (info.ContentBoundingBox) {
      contentTransform = {bw, 0, 0, bh, 0, 0};
      hasContentTransform = true;
    }
    // The shape's own path and bounds wait while the content records its shapes.
    struct TPathGuard {
      TTavraSvgCanvasRenderer* R;
      std::vector<TPathEntry> Saved;
      bool HadBounds;
      float Box[4];
      explicit TPathGuard(TTavraSvgCanvasRenderer* r)
          : R(r), Saved(std::move(r->Path)), HadBounds(r->HasBounds),
            Box{r->BoundsMinX, r->BoundsMinY, r->BoundsMaxX, r->BoundsMaxY} {
        R->Path = {};
        R->HasBounds = false;
        ++R->PatternDepth;
      }
      // Runs on the early return for a spent budget too; without it the stroke would have lost the
      // shape's outline and bounds.
      ~TPathGuard() {
        R->Path = std::move(Saved);
        R->HasBounds = HadBounds;
        R->BoundsMinX = Box[0];
        R->BoundsMinY = Box[1];
        R->BoundsMaxX = Box[2];
        R->BoundsMaxY = Box[3];
        --R->PatternDepth;
      }
    } pathGuard(this);
    float sx = 1, sy = 1;
    Canvas->GetDeviceScale(sx, sy);
    // A tile 10 units wide at device scale 1.5 gets 15 pixels; larger ones stop at 4096 and are
    // stretched when drawn.
    const float pw = std::clamp(std::ceil(tw * sx), 1.0f, kMaxSvgPatternTilePixels);
    const float ph = std::clamp(std::ceil(th * sy), 1.0f, kMaxSvgPatternTilePixels);
    TTavraImageHandle tile = 0;
    // Up to four tiles are drawn directly, as are more when the canvas cannot start an off-screen
    // tile.
    if (count > 4 && tw > 0 && th > 0 && std::isfinite(pw) && std::isfinite(ph) &&
        Canvas->BeginOffscreen(static_cast<int32_t>(pw), static_cast<int32_t>(ph))) {
      struct TOffscreenGuard {
        TTavraCanvas* Canvas;
        TTavraImageHandle& Tile;
        ~TOffscreenGuard() { Tile = Canvas->EndOffscreen(); }
      };
      TOffscreenGuard offscreen{Canvas, tile};
      // Fits the tile to whole pixels: 10.2 units at scale 1 use 11 pixels, leaving no empty strip
      // that would show as a seam.
      Canvas->Transform(pw / tw, 0, 0, ph / th, 0, 0);
      if (hasContentTransform) Transform(contentTransform);
      DrawPatternContent(info.Content);
    }
    if (tile != 0) {
      struct TTileGuard {
        TTavraCanvas* Canvas;
        TTavraImageHandle Tile;
        ~TTileGuard() { Canvas->DeleteImage(Tile); }
      } tileGuard{Canvas, tile};
      Canvas->DrawImageTiled(tile, tx, ty, tw, th, tileX(0), tileY(0), static_cast<float>(double(columns) * tw),
                             static_cast<float>(double(rows) * th));
    } else if (count <= kMaxSvgPatternTiles) {
      for (int64_t j = 0; j < rows; ++j)
        for (int64_t i = 0; i < columns; ++i) {
          if (ElementBudget <= 0) return;
          Canvas->SaveState();
          struct TRestore {
            TTavraCanvas* Canvas;
            ~TRestore() { Canvas->RestoreState(); }
          } restore{Canvas};
          Canvas->Transform(1, 0, 0, 1, tileX(i), tileY(j));
          // The cell's outline goes straight to the canvas, so it is not recorded in Path, and the
          // clip keeps content from spilling into neighbouring tiles.
          Canvas->BeginPath();
          Canvas->MoveTo(0, 0);
          Canvas->LineTo(tw, 0);
          Canvas->LineTo(tw, th);
          Canvas->LineTo(0, th);
          Canvas->ClosePath();
          Canvas->ClipPath(0);
          if (hasContentTransform) Transform(contentTransform);
          DrawPatternContent(info.Content);
        }
    }
    return;
  }

  // An image pattern.
  float ix = 0, iy = 0, iw = 0, ih = 0;
  if (info.HasViewBox) {
    const float kx = tw / info.VbWidth, ky = th / info.VbHeight;
    ix = (info.ImageX - info.VbMinX) * kx;
    iy = (info.ImageY - info.VbMinY) * ky;
    iw = info.ImageWidth * kx;
    ih = info.ImageHeight * ky;
  } else if (!info.ContentBoundingBox) {
    ix = info.ImageX;
    iy = info.ImageY;
    iw = info.ImageWidth;
    ih = info.ImageHeight;
  } else if (info.ImageWidth <= 1.01f && info.ImageHeight <= 1.01f) {
    ix = info.ImageX * tw;
    iy = info.ImageY * th;
    iw = info.ImageWidth * tw;
    ih = info.ImageHeight * th;
  }
  if (!(iw > 0) || !(ih > 0)) {
    ix = iy = 0;
    iw = tw;
    ih = th;
  }
  // A picture that matches its tile is repeated by the canvas in one call; another is placed tile
  // by tile, and not at all above the tile limit.
  if (std::fabs(ix) <= 0.001f && std::fabs(iy) <= 0.001f && std::fabs(iw - tw) <= 0.001f &&
      std::fabs(ih - th) <= 0.001f) {
    Canvas->DrawImageTiled(image, tx, ty, tw, th, bx, by, bw, bh);
  } else if (count <= kMaxSvgPatternTiles) {
    for (int64_t j = 0; j < rows; ++j)
      for (int64_t i = 0; i < columns; ++i) Canvas->DrawImage(image, tileX(i) + ix, tileY(j) + iy, iw, ih);
  }
}

}  // namespace tavra
