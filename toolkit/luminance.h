#pragma once
// Whether a colour is dark: the one rule of the whole program (views, message boxes, the
// tree, the desktop services). A colour is dark when its relative luminance, with the
// ITU-R BT.709 weights, is below one half. Sums stay in integers, so a colour on the edge
// is never decided by rounding. Header only: the tree control uses it without linking GTK.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pelmor::toolkit {

// The BT.709 weights in ten-thousandths; they add up to one.
constexpr int64_t kLumaRedWeight = 2126, kLumaGreenWeight = 7152, kLumaBlueWeight = 722;
constexpr int64_t kLumaWeightSum = kLumaRedWeight + kLumaGreenWeight + kLumaBlueWeight;
static_assert(kLumaWeightSum == 10000);

// The luminance of a colour of byte channels (clamped to 0..255), times kLumaWeightSum.
constexpr int64_t Luminance(int red, int green, int blue) {
  return kLumaRedWeight * std::clamp(red, 0, 255) + kLumaGreenWeight * std::clamp(green, 0, 255) +
         kLumaBlueWeight * std::clamp(blue, 0, 255);
}

// Luminance / 255 below 0.5.
constexpr bool IsDarkColor(int red, int green, int blue) { return 2 * Luminance(red, green, blue) < 255 * kLumaWeightSum; }

// A channel of 0..1 as a byte, rounded.
inline int ColorByte(double channel) { return static_cast<int>(std::lround(std::clamp(channel, 0.0, 1.0) * 255)); }

}  // namespace pelmor::toolkit
