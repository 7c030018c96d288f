// Feeds the lossless WebP bitstream readers. The first byte chooses: even, a whole "VP8L"
// payload; odd, an ALPH payload whose width and height come from the next two bytes
// (1..256 each), decoded through the alpha plane entry (raw or lossless, then unfiltered).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavra/images/vp8l.h"
#include "tavra/images/webp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  if ((data[0] & 1) == 0) {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> argb;
    if (tavra::DecodeVP8LImage(data + 1, size - 1, width, height, argb) &&
        (width <= 0 || height <= 0 || int64_t(argb.size()) != int64_t(width) * height))
      __builtin_trap();
    return 0;
  }
  const int32_t width = data[1] + 1, height = data[2] + 1;
  std::vector<uint8_t> alpha;
  if (tavra::DecodeAlphaChunk(data + 3, size - 3, width, height, alpha) &&
      int64_t(alpha.size()) != int64_t(width) * height)
    __builtin_trap();
  return 0;
}
