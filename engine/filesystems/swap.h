#pragma once
// Linux swap areas: a version 1 swap header at the end of the first page. The whole area
// is reported as one discardable swap area, unless it holds a suspend (hibernation) image,
// in which case the discardable is marked active and is never discarded.
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/core/buffer.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

// Page sizes tried, in order.
inline constexpr int32_t SwapPageSizes[] = {4096, 16384, 65536};

// True for "SWAPSPACE2", "SWAP-SPACE" and the four hibernation signatures ("S1SUSPEND",
// "S2SUSPEND", "ULSUSPEND", "LINHIB0001"); suspended is true only for the latter four.
// Exact comparison of the text up to its first zero byte.
bool ClassifySwapSignature(std::string_view text, bool& suspended);

// The first page size (4096, 16384, 65536) whose last 10 bytes, within the buffer, carry a
// swap signature; 0 when none (suspended is then false).
int32_t FindSwapSignature(const TParseBuffer& buffer, bool& suspended);

class TSwapReader final : public TVolumeReader {
 public:
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;

  // The class object registered with RegisterVolumeReader.
  static const TSwapReader Instance;
};

// Registers TSwapReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterSwapReader();

}  // namespace pelmor
