#pragma once
// The lossless WebP bitstream (VP8L): prefix codes, colour cache, back-references and the
// four transforms. Used for "VP8L" chunks and for the lossless alpha plane of "ALPH".
#include <cstdint>
#include <vector>

namespace tavra {

constexpr uint8_t kVP8LSignature = 0x2F;
constexpr int kVP8LMaxTransforms = 4;
constexpr int kVP8LMaxCacheBits = 11;
constexpr uint32_t kVP8LMaxGroups = 1000000;
constexpr int kVP8LMaxTableEntries = 4096;  // one prefix code's built table
// All prefix-code tables kept for one picture together. Tables are kept only for groups
// that the entropy image uses, and their sum is capped so a small file cannot ask for
// gigabytes through many groups.
constexpr int64_t kVP8LMaxPictureTableEntries = int64_t(1) << 23;

// A whole "VP8L" payload (signature and size fields first) to width x height ARGB words.
bool DecodeVP8LImage(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                     std::vector<uint32_t>& argb);
// An entropy-coded image with transforms but without signature or size fields, of a size
// given by the caller (the lossless alpha plane).
bool DecodeVP8LStream(const uint8_t* data, uint64_t size, int32_t width, int32_t height, std::vector<uint32_t>& argb);

}  // namespace tavra
