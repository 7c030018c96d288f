#pragma once
// Reading the cairo canvas's bitmap back in tests.
#include <cstdint>

#include "tavra/cairo/canvas.h"

namespace tavra::cairotest {

struct TRgba {
  int R = 0, G = 0, B = 0, A = 0;
};

inline const TRgba kWhite{255, 255, 255, 255};
inline const TRgba kRed{255, 0, 0, 255};

// The bitmap's pixel, still premultiplied (on an opaque background it is the colour).
inline TRgba PixelAt(TTavraCairoCanvas& canvas, int x, int y) {
  const uint32_t p = canvas.BitmapPixel(x, y);
  return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff), int(p >> 24)};
}

inline bool Near(const TRgba& a, const TRgba& b, int tolerance) {
  auto d = [](int x, int y) { return x > y ? x - y : y - x; };
  return d(a.R, b.R) <= tolerance && d(a.G, b.G) <= tolerance && d(a.B, b.B) <= tolerance &&
         d(a.A, b.A) <= tolerance;
}

inline TTavraWebColor Rgb(int r, int g, int b, int a = 255) { return MakeWebColor(r, g, b, a); }

}  // namespace tavra::cairotest
