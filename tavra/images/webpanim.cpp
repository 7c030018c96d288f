/*
 * Detects and decodes animated WebP streams, and offers a premultiplied variant of the still
 * decoder. DecodeAnimatedWebP loads the rest of the stream and walks its chunks, drawing each
 * frame onto one canvas that persists between frames. DecodeAnmfFrame decodes a frame by wrapping
 * its chunks as a small still file for DecodeWebP. Damage partway through ends the walk but keeps
 * the frames finished so far.
 */
#include "tavra/images/webpanim.h"

#include <cstring>
#include <limits>

namespace tavra {

namespace {

constexpr uint64_t kRiffHeaderSize = 12, kChunkHeaderSize = 8;
constexpr int kAnimatedProbeSize = 24, kVp8xFlagsOffset = 20;
constexpr uint8_t kVp8xAnimationFlag = 0x02, kVp8xAlphaFlag = 0x10;
constexpr int64_t kMaxAnimatedStream = std::numeric_limits<int32_t>::max();
// Large enough that the RIFF and WEBP tags can be compared without another length check.
constexpr int64_t kMinAnimatedStream = 21;
// VP8X payload.
namespace Vp8xField {
constexpr int kFlags = 0, kCanvasWidth = 4, kCanvasHeight = 7, kSize = 10;
}
// ANIM payload.
namespace AnimField {
constexpr int kLoopCount = 4, kSize = 6;
}
// ANMF payload.
namespace AnmfField {
// kMinSize is the 16-byte frame header plus at least one byte of frame data.
constexpr int kX = 0, kY = 3, kWidth = 6, kHeight = 9, kDuration = 12, kFlags = 15, kFrameData = 16, kMinSize = 17;
}
constexpr uint8_t kAnmfNoBlend = 0x02, kAnmfDispose = 0x01;
// With the 30 header bytes DecodeAnmfFrame adds, the total is at most 2147483647.
constexpr int64_t kMaxAnmfFrameData = 2147483617;

inline uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
inline uint32_t Le32(const uint8_t* p) { return Le24(p) | uint32_t(p[3]) << 24; }
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLe24(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 3; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Looks only at the first 24 bytes, so VP8X must be the first chunk; its flags are at 12 + 8 = 20.
// The position is put back whatever the result.
bool IsAnimatedWebPStream(TTavraStream* stream) {
  if (!stream) return false;
  int64_t start = stream->GetPosition();
  uint8_t head[kAnimatedProbeSize];
  bool ok = stream->Read(head, kAnimatedProbeSize) == kAnimatedProbeSize && std::memcmp(head, "RIFF", 4) == 0 &&
            std::memcmp(head + 8, "WEBP", 4) == 0 && std::memcmp(head + 12, "VP8X", 4) == 0 &&
            (head[kVp8xFlagsOffset] & kVp8xAnimationFlag);
  stream->SetPosition(start);
  return ok;
}

bool DecodeAnmfFrame(const std::vector<uint8_t>& bytes, int64_t start, int64_t length, int32_t width, int32_t height,
                     TTavraFrameBuffer& pixels) {
  if (length < 1 || width < 1 || height < 1 || start < 0 || length > kMaxAnmfFrameData ||
      int64_t(bytes.size()) - start < length)
    return false;
  // A still extended WebP: RIFF header, a VP8X with the alpha flag and the frame's size,
  // then the frame's own chunks.
  std::vector<uint8_t> file(size_t(length) + 30, 0);
  std::memcpy(file.data(), "RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: length + 30 - 8.
  PutLe32(file.data() + 4, uint32_t(length + 22));
  std::memcpy(file.data() + 8, "WEBPVP8X", 8);
  PutLe32(file.data() + 16, Vp8xField::kSize);
  file[20] = kVp8xAlphaFlag;
  // VP8X stores each canvas side minus one in 24 bits.
  PutLe24(file.data() + 24, uint32_t(width - 1));
  PutLe24(file.data() + 27, uint32_t(height - 1));
  std::memcpy(file.data() + 30, bytes.data() + start, size_t(length));
  int32_t w = 0, h = 0;
  uint8_t* decoded = DecodeWebP(file.data(), file.size(), w, h);
  if (!decoded) return false;
  // The size coded in the frame's bitstream must match its ANMF header, because the caller blits w
  // x h pixels from this buffer.
  bool ok = w == width && h == height;
  if (ok) pixels.assign(decoded, decoded + size_t(int64_t(w) * h * 4));
  FreeWebPPixels(decoded);
  return ok;
}

bool DecodeAnimatedWebP(TTavraStream* stream, TTavraRawAnimation& animation) {
  animation.Clear();
  if (!stream) return false;
  int64_t start = stream->GetPosition();
  int64_t remaining = stream->GetSize() - start;
  if (remaining > kMaxAnimatedStream || remaining < kMinAnimatedStream) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(remaining));
  int64_t got = stream->Read(bytes.data(), remaining);
  // The stream returns to its starting point on success as well as on failure, so callers must not
  // expect it to be advanced.
  stream->SetPosition(start);
  if (got != remaining) return false;
  if (std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WEBP", 4) != 0) return false;
  bool seenVp8x = false, animated = false;
  int32_t canvasWidth = 0, canvasHeight = 0, loopCount = 0;
  TTavraFrameBuffer canvas, pixels;
  TTavraRawAnimFrameArray frames;
  const uint64_t size = bytes.size();
  uint64_t offset = kRiffHeaderSize;
  // 64-bit offsets: a size near 2^32 ends the walk instead of wrapping to no progress.
  while (size - offset >= kChunkHeaderSize) {
    const uint8_t* head = bytes.data() + offset;
    uint64_t chunkSize = Le32(head + 4);
    if (chunkSize & 0x80000000u) break;
    if (chunkSize > size - offset - kChunkHeaderSize) break;
    const uint8_t* payload = head + kChunkHeaderSize;
    if (std::memcmp(head, "VP8X", 4) == 0) {
      if (chunkSize >= uint64_t(Vp8xField::kSize) && !seenVp8x) {
        seenVp8x = true;
        animated = payload[Vp8xField::kFlags] & kVp8xAnimationFlag;
        canvasWidth = int32_t(Le24(payload + Vp8xField::kCanvasWidth)) + 1;
        canvasHeight = int32_t(Le24(payload + Vp8xField::kCanvasHeight)) + 1;
      }
    } else if (std::memcmp(head, "ANIM", 4) == 0) {
      if (chunkSize >= uint64_t(AnimField::kSize)) loopCount = int32_t(payload[AnimField::kLoopCount] | payload[AnimField::kLoopCount + 1] << 8);
    } else if (std::memcmp(head, "ANMF", 4) == 0) {
      // This break, like those below, leaves the chunk loop. An ANMF before a VP8X with the
      // animation flag therefore ends the walk with no frames.
      if (!animated || chunkSize < uint64_t(AnmfField::kMinSize)) break;
      // Offsets are stored halved, so frames start at even positions: a stored 5 means 10.
      int32_t x = int32_t(Le24(payload + AnmfField::kX)) * 2, y = int32_t(Le24(payload + AnmfField::kY)) * 2;
      int32_t w = int32_t(Le24(payload + AnmfField::kWidth)) + 1, h = int32_t(Le24(payload + AnmfField::kHeight)) + 1;
      int32_t duration = int32_t(Le24(payload + AnmfField::kDuration));
      uint8_t flags = payload[AnmfField::kFlags];
      if (int64_t(x) + w > canvasWidth || int64_t(y) + h > canvasHeight) break;
      // Allocated at the first frame that fits, so a file without usable frames never costs a
      // canvas.
      if (canvas.empty() && !AllocFrameBuffer(canvas, canvasWidth, canvasHeight)) break;
      uint64_t frameStart = offset + kChunkHeaderSize + AnmfField::kFrameData;
      if (!DecodeAnmfFrame(bytes, int64_t(frameStart), int64_t(chunkSize) - AnmfField::kFrameData, w, h, pixels)) break;
      // Blending is on unless the no-blend bit is set.
      BlitFrame(canvas, canvasWidth, pixels, x, y, w, h, !(flags & kAnmfNoBlend));
      if (!AppendRawFrame(canvas, duration, frames)) break;
      // Disposal comes after the frame is recorded: it clears the rectangle for the next frame and
      // does not alter this one.
      if (flags & kAnmfDispose) ClearFrameRect(canvas, canvasWidth, canvasHeight, x, y, w, h);
    }
    offset += kChunkHeaderSize + chunkSize + (chunkSize & 1);
    // An odd-sized last chunk without its pad byte puts offset one past size; stopping here keeps
    // its frame and prevents the wrap.
    if (offset > size) break;
  }
  if (!animated || frames.empty()) return false;
  animation.Width = canvasWidth;
  animation.Height = canvasHeight;
  animation.LoopCount = loopCount;
  animation.Frames = std::move(frames);
  return true;
}

// The outputs stay 0 and null unless decoding succeeds. On success the caller owns pixels and
// releases it with FreeWebPPixels, as the buffer is the one DecodeWebP returned, premultiplied in
// place.
bool DecodeWebPPremultiplied(const uint8_t* data, int64_t length, int32_t& width, int32_t& height, uint8_t*& pixels) {
  width = 0;
  height = 0;
  pixels = nullptr;
  if (!data || length <= 0) return false;
  int32_t w = 0, h = 0;
  uint8_t* decoded = DecodeWebP(data, uint64_t(length), w, h);
  if (!decoded) return false;
  PremultiplyPixels(decoded, int64_t(w) * h);
  width = w;
  height = h;
  pixels = decoded;
  return true;
}

}  // namespace tavra
