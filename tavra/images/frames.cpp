/*
 * Composites animation frames on byte-vector canvases and plays the finished result. A canvas is
 * allocated, rectangles are blitted or cleared on it, and a copy is appended after each picture,
 * so a list entry can be shown without the ones before it. Playback is separate: a cursor points
 * at a frame set it does not own and moves on only when the host passes in the time. Clipping is
 * worked out in 64 bits before memory is touched.
 */
#include "tavra/images/frames.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tavra {

bool AllocFrameBuffer(TTavraFrameBuffer& buf, int32_t width, int32_t height) {
  // The product is taken in 64 bits, since two large sides would overflow int32; 8192 x 8192 is
  // exactly 2^26 and still passes.
  if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxFramePixels) return false;
  buf.assign(static_cast<size_t>(int64_t(width) * height * 4), 0);
  return true;
}

void CopyFrameBuffer(const TTavraFrameBuffer& src, TTavraFrameBuffer& dst) { dst = src; }

void RestoreFrameBuffer(TTavraFrameBuffer& dst, const TTavraFrameBuffer& src) {
  if (!src.empty() && src.size() == dst.size()) std::memcpy(dst.data(), src.data(), src.size());
}

void ClearFrameRect(TTavraFrameBuffer& buf, int32_t canvasWidth, int32_t canvasHeight, int32_t x, int32_t y, int32_t w,
                    int32_t h) {
  if (canvasWidth <= 0 || w <= 0 || h <= 0) return;
  int64_t rowBytes = int64_t(canvasWidth) * 4;
  int64_t height = std::min<int64_t>(canvasHeight, int64_t(buf.size()) / rowBytes);
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min<int64_t>(int64_t(x) + w, canvasWidth), y1 = std::min<int64_t>(int64_t(y) + h, height);
  // An empty column range has to leave here, because a negative x1 - x0 would become a huge
  // size_t; an empty row range just runs no loop. With x = -3 and w = 5, columns 0 and 1 are
  // cleared.
  if (x0 >= x1) return;
  for (int64_t row = y0; row < y1; ++row) std::memset(buf.data() + row * rowBytes + x0 * 4, 0, size_t((x1 - x0) * 4));
}

namespace {

inline void BlendPixel(uint8_t* d, const uint8_t* s) {
  uint32_t sa = s[3];
  if (sa == 255) {
    d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
    return;
  }
  if (sa == 0) return;
  uint32_t da = d[3], inv = 255 - sa;
  // outA is at least 1 here, so the division below is defined. Source 200 at alpha 128 over an
  // opaque 100 gives inv 127, outA 255 and c = (25600 + 12700 + 127) / 255 = 150.
  uint32_t outA = sa + (da * inv + 127) / 255;
  for (int k = 0; k < 3; ++k) {
    uint32_t c = (s[k] * sa + (d[k] * da * inv) / 255 + outA / 2) / outA;
    // outA may have been rounded down, so the clamp is needed: 255 at alpha 100 over 255 at alpha
    // 2 gives outA 101 and c 256.
    d[k] = static_cast<uint8_t>(std::min<uint32_t>(c, 255));
  }
  d[3] = static_cast<uint8_t>(outA);
}

}  // namespace

void BlitFrame(TTavraFrameBuffer& canvas, int32_t canvasWidth, const TTavraFrameBuffer& src, int32_t x, int32_t y,
               int32_t srcWidth, int32_t srcHeight, bool blend) {
  if (canvasWidth <= 0 || srcWidth <= 0 || srcHeight <= 0) return;
  int64_t canvasHeight = int64_t(canvas.size()) / (int64_t(canvasWidth) * 4);
  int64_t sh = std::min<int64_t>(srcHeight, int64_t(src.size()) / (int64_t(srcWidth) * 4));
  int64_t sx = 0, sy = 0;
  if (x < 0) {
    if (x <= -int64_t(srcWidth)) return;
    // Skips the source columns left of the canvas: x = -2 with srcWidth 5 gives sx 2, and source
    // columns 2 to 4 land in canvas columns 0 to 2.
    sx = -int64_t(x);
  }
  if (y < 0) {
    if (y <= -sh) return;
    sy = -int64_t(y);
  }
  if (x >= canvasWidth || y >= canvasHeight) return;
  int64_t ex = std::min<int64_t>(srcWidth, int64_t(canvasWidth) - x);
  int64_t ey = std::min<int64_t>(sh, canvasHeight - y);
  for (int64_t j = sy; j < ey; ++j) {
    const uint8_t* s = src.data() + (j * srcWidth + sx) * 4;
    uint8_t* d = canvas.data() + ((y + j) * int64_t(canvasWidth) + x + sx) * 4;
    if (!blend) {
      if (ex > sx) std::memcpy(d, s, size_t((ex - sx) * 4));
      continue;
    }
    for (int64_t i = sx; i < ex; ++i, s += 4, d += 4) BlendPixel(d, s);
  }
}

bool RawFrameFits(int64_t count, int64_t bytes) {
  if (count == 0) return true;
  if (count >= kMaxRawFrames) return false;
  return (count + 1) * bytes <= kMaxRawFrameBytes;  // count < 4096 and bytes < 2^40: no overflow
}

bool AppendRawFrame(const TTavraFrameBuffer& pixels, int32_t delay, TTavraRawAnimFrameArray& frames) {
  int64_t n = int64_t(frames.size());
  if (int64_t(pixels.size()) > (int64_t(1) << 40) || !RawFrameFits(n, int64_t(pixels.size()))) return false;
  frames.emplace_back();
  try {
    frames.back().Pixels = pixels;
  } catch (const std::bad_alloc&) {
    // The entry whose pixels could not be copied must not stay: with n = 9 ten entries shrink to
    // five, with n = 1 the first frame remains, with n = 0 none does.
    frames.resize(size_t((n + 1) / 2));
    return false;
  }
  frames.back().Delay = delay;
  return true;
}

void PremultiplyPixels(uint8_t* pixels, int64_t pixelCount) {
  for (int64_t i = 0; i < pixelCount; ++i, pixels += 4) {
    uint32_t a = pixels[3];
    if (a == 255) continue;
    for (int k = 0; k < 3; ++k) pixels[k] = static_cast<uint8_t>((pixels[k] * a + 127) / 255);
  }
}

void TTavraAnimatedImage::AddFrame(TTavraImageHandle image, int32_t delay) {
  Frames.push_back({image, std::max(delay, kMinFrameDelay)});
}

const TTavraAnimFrame& TTavraAnimatedImage::GetFrame(int32_t index) const {
  if (index < 0 || size_t(index) >= Frames.size()) throw std::out_of_range("frame index out of range");
  return Frames[size_t(index)];
}

TTavraAnimationCursor::TTavraAnimationCursor(const TTavraAnimatedImage* image, const void* owner, uint64_t now)
    : Image(image), Owner(owner) {
  if (image && image->FrameCount() > 0) NextTime = now + uint64_t(int64_t(image->GetFrame(0).Delay));
}

bool TTavraAnimationCursor::Advance(uint64_t now) {
  if (Finished || !Image || Image->FrameCount() < 2) return false;
  if (now < NextTime) return false;
  if (FrameIndex < Image->FrameCount() - 1) {
    ++FrameIndex;
  } else {
    ++LoopsDone;
    if (Image->LoopCount > 0 && LoopsDone >= Image->LoopCount) {
      // FrameIndex is left on the last frame: LoopCount 2 with three frames shows 0 1 2 0 1 2 and
      // stops there.
      Finished = true;
      return false;
    }
    FrameIndex = 0;
  }
  // Counted from now and not from the old due time, so a late call does not make the following
  // frames rush to catch up.
  NextTime = now + uint64_t(int64_t(Image->GetFrame(FrameIndex).Delay));
  return true;
}

void TTavraAnimationCursor::Pause(uint64_t now) {
  if (PauseStart == 0) PauseStart = now;
}

void TTavraAnimationCursor::Resume(uint64_t now) {
  if (PauseStart == 0) return;
  // Shifts the due time by the length of the pause: due at 1000, paused at 900 and resumed at 5000
  // gives 5100, the same 100 ms left.
  if (PauseStart < now) NextTime += now - PauseStart;
  PauseStart = 0;
}

TTavraImageHandle TTavraAnimationCursor::CurrentFrame() const {
  // The frame set may have been cleared since the last step, so the index is tested first and
  // GetFrame does not throw.
  if (!Image || FrameIndex < 0 || FrameIndex >= Image->FrameCount()) return 0;
  return Image->GetFrame(FrameIndex).Image;
}

}  // namespace tavra
