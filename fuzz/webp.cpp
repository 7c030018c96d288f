// Feeds arbitrary bytes to the WebP readers: the still decoder (RIFF walk, VP8, VP8L,
// ALPH) through the canvas's premultiplied entry, and, when the file says it is animated,
// the ANMF walk and compositing, whose animation is then played a few frames.
#include <cstddef>
#include <cstdint>

#include "fuzz/playback.h"
#include "tavra/images/frames.h"
#include "tavra/images/stream.h"
#include "tavra/images/webp.h"
#include "tavra/images/webpanim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t width = 0, height = 0;
  uint8_t* pixels = nullptr;
  if (tavra::DecodeWebPPremultiplied(data, int64_t(size), width, height, pixels)) {
    if (width <= 0 || height <= 0 || !pixels) __builtin_trap();
    // Touch the last pixel: the buffer must hold every one.
    volatile uint8_t last = pixels[(int64_t(width) * height - 1) * 4 + 3];
    (void)last;
    tavra::FreeWebPPixels(pixels);
  }
  tavra::TTavraMemoryStream stream(data, size);
  tavra::TTavraRawAnimation animation;
  if (tavra::IsAnimatedWebPStream(&stream) && tavra::DecodeAnimatedWebP(&stream, animation))
    PlayRawAnimation(animation);
  return 0;
}
