#pragma once
// Animated PNG (PNG with acTL, fcTL and fdAT) decoded into a raw frame list. Every frame
// is its own PNG image stream: inflated, unfiltered, unpacked and converted to B, G, R, A.
// A PNG without acTL is not an animation here and is refused; interlaced files are refused.
#include <cstdint>
#include <vector>

#include "tavra/images/frames.h"
#include "tavra/images/stream.h"

namespace tavra {

// PNG signature, then an acTL among the first 32 chunks before any IDAT or IEND. The
// position is restored.
bool IsApngStream(TTavraStream* stream);
// True when an animation with at least one frame was decoded; on false it is empty.
bool DecodeApng(TTavraStream* stream, TTavraRawAnimation& animation);

}  // namespace tavra
