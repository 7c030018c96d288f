#pragma once
// Still WebP pictures held in memory: the RIFF container, lossless (VP8L) and lossy (VP8)
// data, and the ALPH alpha plane of the extended format.
#include <cstdint>
#include <string>
#include <vector>

namespace tavra {

// A malloc'd buffer of width x height pixels, B, G, R, A straight alpha, rows top to
// bottom, or null. Width and height are 0 first; after a failure they may hold a header's
// size, so callers test only the pointer. Release the buffer with FreeWebPPixels.
uint8_t* DecodeWebP(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height);
void FreeWebPPixels(uint8_t* pixels);

// The payload of the first chunk of this FourCC, walking from offset 12 in 64-bit offsets
// (so a size near 2^32 cannot wrap). False when a chunk before it, or it, runs past the end.
bool FindWebPChunk(const uint8_t* data, uint64_t size, const char* fourcc, uint64_t& payload, uint64_t& length);

// An ALPH payload to width x height alpha values; false leaves the picture opaque.
bool DecodeAlphaChunk(const uint8_t* data, uint64_t size, int32_t width, int32_t height, std::vector<uint8_t>& alpha);

}  // namespace tavra
