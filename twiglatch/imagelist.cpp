// Picking the picture size an image is drawn from.
#include "twiglatch/imagelist.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "twiglatch/drawing.h"

namespace twiglatch {

namespace {

// x * y / z rounded, halves away from zero.
int32_t MulDivRound(int32_t x, int32_t y, int32_t z) {
  // The product is formed in 64 bits, and the rounding works on absolute values with the sign put
  // back after: -5 * 1 / 2 gives (10 + 2) / 4 = 3, so -3. z must not be zero.
  const int64_t p = int64_t{x} * y;
  const int64_t q = (std::llabs(p) * 2 + std::llabs(int64_t{z})) / (2 * std::llabs(int64_t{z}));
  return static_cast<int32_t>(((p < 0) != (z < 0)) ? -q : q);
}

}  // namespace

TTwigImageSize ImageSizeFor(const TTwigImageListInfo& list, int32_t widthSetting, int pixelsPerInch, double scale) {
  TTwigImageSize size;
  if (!(scale >= 1)) scale = 1;  // also NaN
  scale = std::min(scale, 16.0);
  constexpr int32_t kMaxWidth = 4096;
  int32_t width = std::clamp(widthSetting > 0 ? widthSetting : list.Width, 1, kMaxWidth);
  // Limiting the pixels per inch keeps the quotient within 32 bits before the width is clamped. At
  // 120 pixels per inch a width of 16 becomes 20.
  if (list.Scaled && pixelsPerInch > 0 && pixelsPerInch != 96)
    width = std::clamp(MulDivRound(width, std::min(pixelsPerInch, 96 * kMaxWidth), 96), 1, kMaxWidth);
  const int32_t device = std::max(1, RoundEven(width * scale));
  // Candidates: the own size (-1), then the further ones; pictures of no size are skipped.
  auto at = [&](int32_t i) { return i < 0 ? TTwigImageResolution{list.Width, list.Height} : list.Resolutions[size_t(i)]; };
  // -2 means not found, as -1 already stands for the own size. Strict comparisons let the earlier
  // of two equal widths win.
  int32_t exact = -2, wider = -2, widest = -2;
  for (int32_t i = -1; i < static_cast<int32_t>(list.Resolutions.size()); ++i) {
    const TTwigImageResolution r = at(i);
    if (r.Width <= 0 || r.Height <= 0) continue;
    if (r.Width == device && exact == -2) exact = i;
    if (r.Width > device && (wider == -2 || r.Width < at(wider).Width)) wider = i;
    if (widest == -2 || r.Width > at(widest).Width) widest = i;
  }
  // With widths 16, 24 and 32, a device width of 20 picks 24 and one of 48 picks 32.
  const int32_t pick = exact != -2 ? exact : wider != -2 ? wider : widest != -2 ? widest : -1;
  size.Resolution = pick;
  size.Source = at(pick);
  // A list without any usable size still gets a square, which also keeps the division below from a
  // zero width.
  const TTwigImageResolution proportion =
      size.Source.Width > 0 && size.Source.Height > 0 ? size.Source : TTwigImageResolution{1, 1};
  size.Width = width;
  // A 24 x 18 picture at width 16 gets height 12.
  size.Height = std::max(1, MulDivRound(width, proportion.Height, proportion.Width));
  size.DeviceWidth = device;
  size.DeviceHeight = std::max(1, RoundEven(size.Height * scale));
  return size;
}

}  // namespace twiglatch
