/*
 * Unpacks a still WebP file into B, G, R, A bytes. DecodeWebP checks the RIFF header and locates
 * each chunk with FindWebPChunk, which starts from the first chunk on every call. A lossless
 * picture is looked for first and brings its own alpha; a lossy one takes it from a separate
 * plane, decoded by DecodeAlphaChunk and UnfilterAlpha, only if the VP8X flag announces it.
 */
#include "tavra/images/webp.h"

#include <cstdlib>
#include <cstring>

#include "tavra/images/frames.h"
#include "tavra/images/vp8.h"
#include "tavra/images/vp8l.h"

namespace tavra {

namespace {

constexpr uint64_t kRiffHeaderSize = 12, kChunkHeaderSize = 8;
constexpr uint64_t kVp8xMinSize = 10;
constexpr uint8_t kVp8xAlphaFlag = 0x10;

inline uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// ALPH header byte.
constexpr int kAlphaCompressionMask = 3, kAlphaFilterShift = 2;
enum { kAlphaRaw = 0, kAlphaLossless = 1 };
enum { kFilterNone = 0, kFilterHorizontal = 1, kFilterVertical = 2, kFilterGradient = 3 };

// Works in place, so the left and upper neighbours it reads are already restored values.
void UnfilterAlpha(std::vector<uint8_t>& a, int32_t width, int32_t height, int method) {
  if (method == kFilterNone) return;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = a.data() + size_t(y) * size_t(width);
    const uint8_t* above = y > 0 ? row - width : nullptr;
    for (int32_t x = 0; x < width; ++x) {
      int pred;
      if (y == 0) {
        // The first row is predicted from the left whatever the method, since nothing lies above
        // it.
        pred = x == 0 ? 0 : row[x - 1];
      } else if (method == kFilterHorizontal) {
        pred = x == 0 ? above[0] : row[x - 1];
      } else if (method == kFilterVertical) {
        pred = above[x];
      } else if (x == 0) {
        pred = above[0];
      } else {
        // Left 200, above 100 and diagonal 30 give 270, which is clamped to 255; the sum with the
        // stored byte below wraps instead.
        int g = row[x - 1] + above[x] - above[x - 1];
        pred = g < 0 ? 0 : g > 255 ? 255 : g;
      }
      row[x] = uint8_t(row[x] + pred);
    }
  }
}

}  // namespace

bool FindWebPChunk(const uint8_t* data, uint64_t size, const char* fourcc, uint64_t& payload, uint64_t& length) {
  uint64_t offset = kRiffHeaderSize;
  while (offset <= size && size - offset >= kChunkHeaderSize) {
    uint64_t chunkSize = Le32(data + offset + 4);
    uint64_t remaining = size - offset - kChunkHeaderSize;
    if (std::memcmp(data + offset, fourcc, 4) == 0) {
      if (chunkSize > remaining) return false;
      payload = offset + kChunkHeaderSize;
      length = chunkSize;
      return true;
    }
    // Chunks are padded to even length: a size of 5 steps 8 + 5 + 1 = 14 bytes. The pad byte is
    // required only to get past a chunk, not to return it.
    uint64_t step = kChunkHeaderSize + chunkSize + (chunkSize & 1);  // 64-bit: never wraps
    if (step > size - offset) return false;
    offset += step;
  }
  return false;
}

bool DecodeAlphaChunk(const uint8_t* data, uint64_t size, int32_t width, int32_t height, std::vector<uint8_t>& alpha) {
  alpha.clear();
  if (size == 0 || width <= 0 || height <= 0) return false;
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  const int compression = data[0] & kAlphaCompressionMask;
  const int filter = (data[0] >> kAlphaFilterShift) & 3;
  if (compression == kAlphaRaw) {
    // Size is at least 1 here, so the subtraction cannot wrap. Extra bytes after the plane are
    // ignored.
    if (size - 1 < pixels) return false;
    alpha.assign(data + 1, data + 1 + pixels);
  } else if (compression == kAlphaLossless) {
    if (size < 2) return false;
    std::vector<uint32_t> argb;
    if (!DecodeVP8LStream(data + 1, size - 1, width, height, argb)) return false;
    alpha.resize(size_t(pixels));
    // The lossless plane carries alpha in the green byte of each word.
    for (uint64_t i = 0; i < pixels; ++i) alpha[size_t(i)] = uint8_t(argb[size_t(i)] >> 8);
  } else {
    return false;
  }
  UnfilterAlpha(alpha, width, height, filter);
  return true;
}

uint8_t* DecodeWebP(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  if (!data || size < kRiffHeaderSize || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0)
    return nullptr;
  uint64_t at = 0, len = 0;
  bool alphaFlag = false;
  if (FindWebPChunk(data, size, "VP8X", at, len) && len >= kVp8xMinSize) alphaFlag = data[at] & kVp8xAlphaFlag;
  if (FindWebPChunk(data, size, "VP8L", at, len)) {
    std::vector<uint32_t> argb;
    if (!DecodeVP8LImage(data + at, len, width, height, argb)) return nullptr;
    uint8_t* out = static_cast<uint8_t*>(std::malloc(argb.size() * 4));
    if (!out) return nullptr;
    for (size_t i = 0; i < argb.size(); ++i) {
      uint32_t p = argb[i];
      // Writing byte by byte from the low end gives B, G, R, A whatever the machine's byte order.
      out[i * 4] = uint8_t(p), out[i * 4 + 1] = uint8_t(p >> 8), out[i * 4 + 2] = uint8_t(p >> 16),
      out[i * 4 + 3] = uint8_t(p >> 24);
    }
    return out;
  }
  if (!FindWebPChunk(data, size, "VP8 ", at, len)) return nullptr;
  uint8_t* out = DecodeVP8Frame(data + at, len, width, height);
  if (!out) return nullptr;
  uint64_t alphaAt = 0, alphaLen = 0;
  std::vector<uint8_t> alpha;
  // A missing or undecodable alpha plane is not an error: the pixels stay as DecodeVP8Frame left
  // them.
  if (alphaFlag && FindWebPChunk(data, size, "ALPH", alphaAt, alphaLen) &&
      DecodeAlphaChunk(data + alphaAt, alphaLen, width, height, alpha)) {
    for (size_t i = 0; i < alpha.size(); ++i) out[i * 4 + 3] = alpha[i];
  }
  return out;
}

// Pairs with the malloc in DecodeWebP, so its buffers must be released here and not with delete.
void FreeWebPPixels(uint8_t* pixels) { std::free(pixels); }

}  // namespace tavra
