#pragma once
// Lossy WebP: one VP8 key frame (intra prediction only) decoded to B, G, R, 255 pixels.
#include <cstdint>

namespace tavra {

// A malloc'd buffer of width x height x 4 bytes (B, G, R, 255; rows top to bottom), or
// null. Width and height are 0 first and the header's values once the headers are parsed,
// even when decoding fails later.
uint8_t* DecodeVP8Frame(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height);

}  // namespace tavra
