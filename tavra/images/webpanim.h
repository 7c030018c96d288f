#pragma once
// Animated WebP (VP8X with the animation flag, ANIM, ANMF) decoded into a raw frame list,
// and the still-WebP entry that hands the canvas premultiplied pixels.
#include <cstdint>

#include "tavra/images/frames.h"
#include "tavra/images/stream.h"
#include "tavra/images/webp.h"

namespace tavra {

// "RIFF" at 0, "WEBP" at 8, "VP8X" at 12 and the animation flag at 20; position restored.
bool IsAnimatedWebPStream(TTavraStream* stream);
// True when the file is marked animated and at least one frame was decoded; on false the
// animation is empty. Damage met while walking ends the walk and keeps the frames before.
bool DecodeAnimatedWebP(TTavraStream* stream, TTavraRawAnimation& animation);

// One ANMF frame's own chunks wrapped as a still WebP and decoded; the size must match.
bool DecodeAnmfFrame(const std::vector<uint8_t>& bytes, int64_t start, int64_t length, int32_t width, int32_t height,
                     TTavraFrameBuffer& pixels);

// Decodes a still WebP and premultiplies its colours for the canvas. Release the pixels
// with FreeWebPPixels.
bool DecodeWebPPremultiplied(const uint8_t* data, int64_t length, int32_t& width, int32_t& height, uint8_t*& pixels);

}  // namespace tavra
