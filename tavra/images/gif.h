#pragma once
// GIF pictures (GIF89a, GIF87a accepted), still or animated, decoded into a raw frame list:
// the logical screen is the canvas, every image one composited canvas frame with its
// delay, the Netscape looping extension the loop count (1 without it).
#include <cstdint>
#include <vector>

#include "tavra/images/frames.h"
#include "tavra/images/stream.h"

namespace tavra {

// Whether the next 6 bytes are "GIF87a" or "GIF89a"; the position is restored.
bool IsGifStream(TTavraStream* stream);
// True when at least one frame was decoded. On false the animation is empty. Damage inside
// an image ends decoding and keeps the frames before it.
bool DecodeGif(TTavraStream* stream, TTavraRawAnimation& animation);

// Variable-length LZW of GIF89a into count colour indices. Fails for a minimum code size
// outside 2..8, a code that is neither known nor the next free one, and data that runs out
// before count indices or an end code after at least one index.
bool LzwDecode(const std::vector<uint8_t>& data, int minimumCodeSize, std::vector<uint8_t>& output, int64_t count);

// The image row of each stored row of an interlaced image, in storage order.
using TTavraGifRowMap = std::vector<int32_t>;
TTavraGifRowMap BuildInterlaceRows(int32_t height);

}  // namespace tavra
