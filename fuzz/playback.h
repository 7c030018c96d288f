#pragma once
// What the canvas does with a decoded animation, without a canvas: check the frame-list
// invariants the decoders promise, premultiply each frame, build the playable frame set
// and step a cursor through it (pausing once), so a frame list that breaks the contract
// traps here instead of somewhere in drawing.
#include <cstdint>

#include "tavra/images/frames.h"

inline void PlayRawAnimation(tavra::TTavraRawAnimation& raw) {
  if (raw.Frames.empty()) return;
  if (raw.Width <= 0 || raw.Height <= 0 || int64_t(raw.Frames.size()) > tavra::kMaxRawFrames) __builtin_trap();
  const int64_t bytes = int64_t(raw.Width) * raw.Height * 4;
  tavra::TTavraAnimatedImage image;
  image.Width = raw.Width;
  image.Height = raw.Height;
  image.LoopCount = raw.LoopCount;
  uint64_t handle = 0;
  for (auto& frame : raw.Frames) {
    if (int64_t(frame.Pixels.size()) != bytes) __builtin_trap();
    tavra::PremultiplyPixels(frame.Pixels.data(), bytes / 4);
    image.AddFrame(++handle, frame.Delay);
  }
  tavra::TTavraAnimationCursor cursor(&image, &raw, 1000);
  uint64_t now = 1000;
  for (int step = 0; step < 16 && !cursor.Finished; ++step) {
    if (cursor.CurrentFrame() == 0) __builtin_trap();
    now += uint64_t(image.GetFrame(cursor.FrameIndex).Delay);
    if (step == 3) {
      cursor.Pause(now);
      now += 50;
      cursor.Resume(now);
    }
    (void)cursor.Advance(now);
  }
  image.ClearFrames();
}
