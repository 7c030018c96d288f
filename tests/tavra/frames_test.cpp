/*
 * Checks the pixel work behind animated images and the clock that plays them. Buffers hold four
 * bytes a pixel in blue, green, red, alpha order, row after row, and the buffer tests allocate,
 * save, restore, clear and blit them at their edges. Raw frames collect in a list capped by count
 * and total bytes, while an animated image holds image handles with delays. A cursor walks such an
 * image using times passed in by the caller, so playback is tested without waiting, and each image
 * gets its frames before a cursor is built on it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "tavra/images/frames.h"

namespace tavra {
namespace {

TTavraFrameBuffer Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  // Widening w first makes the whole product size_t, so it cannot overflow int.
  TTavraFrameBuffer buf(size_t(w) * h * 4);
  for (size_t i = 0; i < buf.size(); i += 4) buf[i] = b, buf[i + 1] = g, buf[i + 2] = r, buf[i + 3] = a;
  return buf;
}

TEST(FrameBuffers, AllocationKeepsThePixelCap) {
  TTavraFrameBuffer buf = {1, 2, 3};
  // The cap is 8192 x 8192 = 67108864 pixels, and this is one row more.
  EXPECT_FALSE(AllocFrameBuffer(buf, 8192, 8193));
  EXPECT_FALSE(AllocFrameBuffer(buf, 0, 10));
  EXPECT_FALSE(AllocFrameBuffer(buf, 10, -1));
  // 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits and slip under the cap.
  EXPECT_FALSE(AllocFrameBuffer(buf, 65536, 65536));
  EXPECT_EQ(buf.size(), 3u);  // unchanged on refusal
  ASSERT_TRUE(AllocFrameBuffer(buf, 8192, 8192));
  EXPECT_EQ(buf.size(), size_t(8192) * 8192 * 4);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf.back(), 0);
}

TEST(FrameBuffers, RestoreOnlyFromASavedCanvasOfTheSameSize) {
  TTavraFrameBuffer canvas = Solid(2, 2, 1, 1, 1, 1), saved;
  CopyFrameBuffer(canvas, saved);
  EXPECT_EQ(saved, canvas);
  TTavraFrameBuffer changed = Solid(2, 2, 9, 9, 9, 9);
  // An empty buffer means no canvas was saved, so the restore is a no-op.
  RestoreFrameBuffer(changed, TTavraFrameBuffer());
  EXPECT_EQ(changed, Solid(2, 2, 9, 9, 9, 9));
  // 1 x 2 pixels are 8 bytes against the canvas's 16; a mismatch leaves the canvas as it was.
  RestoreFrameBuffer(changed, Solid(1, 2, 5, 5, 5, 5));
  EXPECT_EQ(changed, Solid(2, 2, 9, 9, 9, 9));
  RestoreFrameBuffer(changed, saved);
  EXPECT_EQ(changed, canvas);
}

TEST(FrameBuffers, ClearRectClipsToCanvasAndBuffer) {
  TTavraFrameBuffer buf = Solid(4, 4, 7, 7, 7, 7);
  ClearFrameRect(buf, 4, 4, -2, -1, 3, 2);  // only (0,0) is visible
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(buf[4], 7);            // (1,0)
  EXPECT_EQ(buf[4 * 4 * 1], 7);    // (0,1)
  // The stated height is 100 but the buffer has 4 rows, so the clear stops at the buffer's end and
  // touches only pixel (3,3).
  ClearFrameRect(buf, 4, 100, 3, 3, 100, 100);  // a nominal height beyond the buffer
  EXPECT_EQ(buf[(3 * 4 + 3) * 4], 0);
  EXPECT_EQ(buf[(3 * 4 + 2) * 4], 7);
  TTavraFrameBuffer shortBuf = Solid(4, 1, 7, 7, 7, 7);
  ClearFrameRect(shortBuf, 4, 4, 0, 0, 4, 4);  // must not write past one row
  EXPECT_EQ(shortBuf, TTavraFrameBuffer(16, 0));
}

TEST(FrameBuffers, BlitClipsAtTheLeftEdge) {
  TTavraFrameBuffer canvas(3 * 1 * 4, 0);
  TTavraFrameBuffer src = {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255};
  BlitFrame(canvas, 3, src, -3, 0, 3, 1, false);
  EXPECT_EQ(canvas, TTavraFrameBuffer(12, 0));
  BlitFrame(canvas, 3, src, -2, 0, 3, 1, false);
  EXPECT_EQ(canvas[0], 3);  // only the last source column, into canvas column 0
  EXPECT_EQ(canvas[4], 0);
  // At x = 2 only source column 0 fits, landing in canvas column 2, which starts at byte 8.
  BlitFrame(canvas, 3, src, 2, 0, 3, 1, false);
  EXPECT_EQ(canvas[8], 1);
  BlitFrame(canvas, 3, src, 3, 0, 3, 1, false);  // entirely right of the canvas
  BlitFrame(canvas, 3, src, 0, 1, 3, 1, false);  // entirely below
  EXPECT_EQ(canvas[4], 0);
}

TEST(FrameBuffers, BlendIsStraightAlphaSourceOver) {
  struct Case {
    // The second row shows that alpha is straight: over a transparent pixel the colour stays 200,
    // 100, 50 and is not scaled by 128.
    uint8_t src[4], dst[4], blended[4];
  } cases[] = {
      {{200, 100, 50, 128}, {10, 20, 30, 255}, {0, 0, 0, 255}},  // colour checked separately below
      {{200, 100, 50, 128}, {10, 20, 30, 0}, {200, 100, 50, 128}},
      {{200, 100, 50, 0}, {10, 20, 30, 255}, {10, 20, 30, 255}},
      {{200, 100, 50, 255}, {10, 20, 30, 7}, {200, 100, 50, 255}},
  };
  for (const auto& c : cases) {
    TTavraFrameBuffer canvas(c.dst, c.dst + 4), src(c.src, c.src + 4);
    BlitFrame(canvas, 1, src, 0, 0, 1, 1, true);
    EXPECT_EQ(canvas[3], c.blended[3]);
    // Skips the colour check only for the first row, the one where a half-transparent source meets
    // an opaque canvas.
    if (c.blended[3] != 255 || c.src[3] == 255 || c.src[3] == 0) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(canvas[k], c.blended[k]);
    }
  }
  // 128 over opaque: (s x 128 + d x 255 x 127 div 255 + 127) div 255 per channel.
  TTavraFrameBuffer canvas = {10, 20, 30, 255}, src = {200, 100, 50, 128};
  BlitFrame(canvas, 1, src, 0, 0, 1, 1, true);
  // First channel: 200 x 128 + 10 x 127 + 127 = 26997, and 26997 div 255 = 105.
  EXPECT_EQ(canvas, (TTavraFrameBuffer{105, 60, 40, 255}));
  // Without blending a transparent source erases.
  TTavraFrameBuffer erased = {10, 20, 30, 255}, clear = {0, 0, 0, 0};
  BlitFrame(erased, 1, clear, 0, 0, 1, 1, false);
  EXPECT_EQ(erased, clear);
}

TEST(FrameLists, FrameCountAndSizeCaps) {
  // The first argument is the number of frames already held. 2 GiB is over the byte cap, but with
  // none held it does not apply.
  EXPECT_TRUE(RawFrameFits(0, int64_t(2) << 30));  // a first frame is always taken
  // 255 held plus the new one make 256 x 4 MiB = 1 GiB, so the limit itself is allowed.
  EXPECT_TRUE(RawFrameFits(255, int64_t(4) << 20));  // exactly 1 GiB
  EXPECT_FALSE(RawFrameFits(256, int64_t(4) << 20));
  EXPECT_TRUE(RawFrameFits(4095, 4));
  EXPECT_FALSE(RawFrameFits(4096, 4));
  TTavraRawAnimFrameArray frames;
  TTavraFrameBuffer pixel = {1, 2, 3, 4};
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(AppendRawFrame(pixel, i, frames)) << i;
  EXPECT_FALSE(AppendRawFrame(pixel, 1, frames));
  EXPECT_EQ(frames.size(), 4096u);
  EXPECT_EQ(frames[4095].Delay, 4095);
  EXPECT_EQ(frames[4095].Pixels, pixel);
}

TEST(AnimatedImages, DelaysBelowTwentyAreRaised) {
  TTavraAnimatedImage image;
  // The floor of 20 also catches zero and negative delays; 20 itself and longer ones are kept.
  int32_t delays[] = {0, 10, 19, 20, 100, -5};
  int32_t stored[] = {20, 20, 20, 20, 100, 20};
  for (int i = 0; i < 6; ++i) image.AddFrame(uint64_t(i + 1), delays[i]);
  ASSERT_EQ(image.FrameCount(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(image.GetFrame(i).Delay, stored[i]);
  EXPECT_THROW(image.GetFrame(6), std::out_of_range);
  EXPECT_THROW(image.GetFrame(-1), std::out_of_range);
  image.ClearFrames();
  EXPECT_EQ(image.FrameCount(), 0);
}

TEST(AnimationCursors, LoopCountTwoPlaysTwiceAndStaysOnTheLastFrame) {
  TTavraAnimatedImage image;
  image.LoopCount = 2;
  for (int i = 0; i < 3; ++i) image.AddFrame(uint64_t(10 + i), 100);
  TTavraAnimationCursor cursor(&image, nullptr, 1000);
  std::vector<TTavraImageHandle> shown = {cursor.CurrentFrame()};
  int changes = 0;
  // From a start at 1000 with 100 ms frames, changes fall at 1100, 1200, 1300, 1400 and 1500. The
  // first frame shows without an Advance, hence five changes for six frames shown.
  for (uint64_t t = 1000; t <= 3000; t += 10)
    if (cursor.Advance(t)) {
      ++changes;
      shown.push_back(cursor.CurrentFrame());
    }
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(shown, (std::vector<TTavraImageHandle>{10, 11, 12, 10, 11, 12}));
  EXPECT_TRUE(cursor.Finished);
  EXPECT_EQ(cursor.CurrentFrame(), 12u);
  // Once finished, a cursor reports no change however late the call.
  EXPECT_FALSE(cursor.Advance(100000));
}

TEST(AnimationCursors, LateCallsMoveOneFrameAndPausesShiftTheSchedule) {
  TTavraAnimatedImage image;
  for (int i = 0; i < 3; ++i) image.AddFrame(uint64_t(1 + i), 100);
  TTavraAnimationCursor cursor(&image, nullptr, 0);
  EXPECT_EQ(cursor.NextTime, 100u);
  EXPECT_FALSE(cursor.Advance(99));
  EXPECT_TRUE(cursor.Advance(600));  // 500 ms late
  EXPECT_EQ(cursor.FrameIndex, 1);
  // The next time counts from the call, 600 + 100, not from the missed 100, so a late cursor does
  // not race to catch up.
  EXPECT_EQ(cursor.NextTime, 700u);
  cursor.Resume(650);  // no pause: nothing changes
  EXPECT_EQ(cursor.NextTime, 700u);
  cursor.Pause(1000);
  cursor.Pause(1200);  // the first start holds
  cursor.Resume(1500);
  // The pause ran from 1000 to 1500, so 700 moves by 500 to 1200. Had the second Pause replaced
  // the start, the result would be 1000.
  EXPECT_EQ(cursor.NextTime, 1200u);
  EXPECT_EQ(cursor.PauseStart, 0u);
  // Endless loop, and a single frame never advances.
  for (uint64_t t = 1200; t < 5000; t += 100) cursor.Advance(t);
  // The 38 calls go round the three frames more than twelve times without finishing, as LoopCount
  // was left at its default.
  EXPECT_FALSE(cursor.Finished);
  TTavraAnimatedImage still;
  still.AddFrame(42, 10);
  TTavraAnimationCursor stillCursor(&still, nullptr, 0);
  EXPECT_FALSE(stillCursor.Advance(100000));
  EXPECT_EQ(stillCursor.CurrentFrame(), 42u);
  // A cursor without an image stays inert: no schedule, handle 0 and no advance.
  TTavraAnimationCursor none(nullptr, nullptr, 5);
  EXPECT_EQ(none.NextTime, 0u);
  EXPECT_EQ(none.CurrentFrame(), 0u);
  EXPECT_FALSE(none.Advance(10));
}

TEST(AnimatedImages, PremultiplyRounds) {
  uint8_t px[] = {50, 100, 200, 128, 9, 9, 9, 0, 9, 8, 7, 255};
  PremultiplyPixels(px, 3);
  // 200 x 128 / 255 is about 100.4, giving 100. Alpha 0 clears the colour and alpha 255 leaves it
  // unchanged.
  uint8_t want[] = {25, 50, 100, 128, 0, 0, 0, 0, 9, 8, 7, 255};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(px[i], want[i]) << i;
}

}  // namespace
}  // namespace tavra
