#pragma once
// What every animated picture shares, whatever its file format: the raw frame list that
// the GIF, APNG and animated WebP decoders fill, the frame-buffer operations they
// composite with, the playable frame set of canvas images, and the playback cursor.
//
// Frame buffer: Width x Height x 4 bytes, rows top to bottom without gaps, each pixel the
// bytes B, G, R, A with straight alpha. Zero bytes are transparent black. Where an
// operation needs the height it takes Length div (Width x 4), so a short buffer has fewer
// rows and is never written past its end.
#include <cstdint>
#include <vector>

namespace tavra {

using TTavraFrameBuffer = std::vector<uint8_t>;

// Canvas limits shared by every decoder.
constexpr int64_t kMaxFramePixels = int64_t(1) << 26;
constexpr int64_t kMaxRawFrames = 4096;
constexpr int64_t kMaxRawFrameBytes = int64_t(1) << 30;  // the whole list, counted at the newest frame's size
constexpr int32_t kMinFrameDelay = 20;

struct TTavraRawAnimFrame {
  TTavraFrameBuffer Pixels;  // the whole canvas after this frame was composited
  int32_t Delay = 0;         // milliseconds, as the decoder computed it
};
using TTavraRawAnimFrameArray = std::vector<TTavraRawAnimFrame>;

// Invariants every decoder keeps: each frame holds exactly Width x Height x 4 bytes and is
// already composited; at most kMaxRawFrames frames.
struct TTavraRawAnimation {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t LoopCount = 0;  // complete plays, 0 = endless
  TTavraRawAnimFrameArray Frames;
  void Clear() { *this = TTavraRawAnimation(); }
};

// False (Buf unchanged) for a non-positive side or more than 2^26 pixels.
bool AllocFrameBuffer(TTavraFrameBuffer& buf, int32_t width, int32_t height);
void CopyFrameBuffer(const TTavraFrameBuffer& src, TTavraFrameBuffer& dst);
// Only when src is non-empty and of dst's length.
void RestoreFrameBuffer(TTavraFrameBuffer& dst, const TTavraFrameBuffer& src);
// Sets the rectangle to transparent black, clipped to the canvas and the buffer.
void ClearFrameRect(TTavraFrameBuffer& buf, int32_t canvasWidth, int32_t canvasHeight, int32_t x, int32_t y, int32_t w,
                    int32_t h);
// Draws the source (same pixel format) at (x, y), clipped. Blend false replaces pixels;
// blend true is straight-alpha source-over.
void BlitFrame(TTavraFrameBuffer& canvas, int32_t canvasWidth, const TTavraFrameBuffer& src, int32_t x, int32_t y,
               int32_t srcWidth, int32_t srcHeight, bool blend);
// Whether a frame of this many bytes may join a list that holds count frames: the first
// always may; then at most kMaxRawFrames frames and (count + 1) x bytes within 1 GiB.
bool RawFrameFits(int64_t count, int64_t bytes);
// Appends a copy with its delay; false when RawFrameFits refuses or memory runs out (the
// list is then cut to half its length, the new entry included, so a shorter animation remains).
bool AppendRawFrame(const TTavraFrameBuffer& pixels, int32_t delay, TTavraRawAnimFrameArray& frames);

// Each colour byte c of a pixel with alpha a becomes (c x a + 127) div 255.
void PremultiplyPixels(uint8_t* pixels, int64_t pixelCount);

using TTavraImageHandle = uint64_t;  // opaque canvas image; 0 names none

struct TTavraAnimFrame {
  TTavraImageHandle Image = 0;
  int32_t Delay = 0;  // never below kMinFrameDelay once stored
};

// The playable frame set. It owns its list, never the images: whoever made them deletes
// each through the canvas, then calls ClearFrames.
class TTavraAnimatedImage {
 public:
  int32_t LoopCount = 0;
  int32_t Width = 0;
  int32_t Height = 0;

  void AddFrame(TTavraImageHandle image, int32_t delay);
  void ClearFrames() { Frames.clear(); }
  int32_t FrameCount() const { return static_cast<int32_t>(Frames.size()); }
  // Throws std::out_of_range for an index outside 0 .. FrameCount - 1.
  const TTavraAnimFrame& GetFrame(int32_t index) const;

 private:
  std::vector<TTavraAnimFrame> Frames;
};

// Playback state of one animation shown by one element, driven by tick counts
// (milliseconds of a monotonic clock) that the host passes in.
class TTavraAnimationCursor {
 public:
  TTavraAnimationCursor(const TTavraAnimatedImage* image, const void* owner, uint64_t now);

  // Moves to the next frame when it is due; true exactly when the frame on show changed.
  // One call moves at most one frame, and the next frame is due a full delay after it.
  bool Advance(uint64_t now);
  void Pause(uint64_t now);
  void Resume(uint64_t now);
  // The frame on show, or 0.
  TTavraImageHandle CurrentFrame() const;

  const TTavraAnimatedImage* Image;
  const void* Owner;
  int32_t FrameIndex = 0;
  uint64_t NextTime = 0;
  int32_t LoopsDone = 0;
  bool Finished = false;
  uint64_t PauseStart = 0;  // 0 = not paused
};

}  // namespace tavra
