#pragma once
// Pictures drawn by the SVG canvas renderer set beside rsvg-convert's (librsvg, an
// independent renderer used only to judge ours from outside): both on white, read back as
// pixels, compared channel by channel.
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tavra/cairo/canvas.h"
#include "tavra/svg/canvasrenderer.h"

namespace tavra::svgoracle {

namespace fs = std::filesystem;

// Opaque pixels as 0xRRGGBB (both pictures are drawn on white).
struct TPicture {
  int32_t Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;
};

inline TPicture FromSurface(cairo_surface_t* surface) {
  TPicture p;
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return p;
  cairo_surface_flush(surface);
  p.Width = cairo_image_surface_get_width(surface);
  p.Height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  for (int32_t y = 0; y < p.Height; ++y)
    for (int32_t x = 0; x < p.Width; ++x) {
      const uint8_t* q = data + int64_t(y) * stride + int64_t(x) * 4;
      uint32_t b = q[0], g = q[1], r = q[2];
      const uint32_t a = format == CAIRO_FORMAT_ARGB32 ? q[3] : 255;
      // Whatever is not opaque is seen over white.
      r += 255 - a;
      g += 255 - a;
      b += 255 - a;
      p.Pixels.push_back((std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) | std::min(b, 255u));
    }
  return p;
}

inline TPicture ReadPng(const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  TPicture p = FromSurface(surface);
  cairo_surface_destroy(surface);
  return p;
}

// Our drawing of an SVG text at width x height on white.
inline TPicture RenderOurs(const std::string& text, int32_t width, int32_t height, const std::string& baseDir = "") {
  TTavraCairoCanvas canvas;
  TPicture p;
  {
    TTavraSvgCanvasRenderer renderer(&canvas);
    if (!baseDir.empty()) renderer.SetBaseDirectory(baseDir);
    float w = 0, h = 0;
    if (!renderer.LoadFromText(text.data(), static_cast<int64_t>(text.size()), w, h)) return p;
    canvas.BeginBitmap(width, height, MakeWebColor(255, 255, 255, 255));
    renderer.Draw(0, 0, static_cast<float>(width), static_cast<float>(height));
    p = FromSurface(canvas.BitmapSurface());
  }
  canvas.EndBitmap();
  return p;
}

inline bool HaveRsvg() { return std::system("rsvg-convert --version >/dev/null 2>&1") == 0; }

// rsvg-convert's drawing of a file at width x height on white; empty when it fails.
inline TPicture RenderRsvg(const std::string& file, int32_t width, int32_t height, const fs::path& dir) {
  const std::string out = (dir / "rsvg.png").string();
  const std::string command = "rsvg-convert -w " + std::to_string(width) + " -h " + std::to_string(height) +
                              " -b white '" + file + "' -o '" + out + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return ReadPng(out);
}

struct TDiff {
  double Share = 1;  // of the pixels where some channel differs by more than the tolerance
  int32_t Worst = 255;
};

inline TDiff Compare(const TPicture& a, const TPicture& b, int32_t channelTolerance) {
  TDiff d;
  if (a.Width != b.Width || a.Height != b.Height || a.Pixels.empty()) return d;
  int64_t over = 0;
  d.Worst = 0;
  for (size_t i = 0; i < a.Pixels.size(); ++i) {
    int32_t worst = 0;
    for (int shift = 0; shift <= 16; shift += 8)
      worst = std::max(worst, std::abs(int32_t((a.Pixels[i] >> shift) & 0xff) - int32_t((b.Pixels[i] >> shift) & 0xff)));
    d.Worst = std::max(d.Worst, worst);
    if (worst > channelTolerance) ++over;
  }
  d.Share = double(over) / double(a.Pixels.size());
  return d;
}

}  // namespace tavra::svgoracle
