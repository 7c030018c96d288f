// Feeds a bare VP8 key frame (what a "VP8 " chunk holds) to the lossy decoder: it must
// decode or refuse, and a decoded frame must hold every pixel of the size it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tavra/images/vp8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t width = 0, height = 0;
  uint8_t* pixels = tavra::DecodeVP8Frame(data, size, width, height);
  if (pixels) {
    if (width <= 0 || height <= 0) __builtin_trap();
    volatile uint8_t last = pixels[(int64_t(width) * height - 1) * 4 + 3];
    (void)last;
    std::free(pixels);
  }
  return 0;
}
