#pragma once
// Read-back verification: opens a finished output as an image of its own and proves that it
// says the same as its source wherever either side holds live data.
#include <cstdint>
#include <string>

#include "engine/containers/container.h"
#include "engine/core/progress.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

struct TVerifyResult {
  int64_t BytesCompared = 0;     // compared, or read as zeros on both sides without a read
  int64_t BytesZeroChecked = 0;  // free bytes whose zeros in the output were tested
};

inline constexpr int32_t VerifyPhase = 2;
inline constexpr int64_t VerifyWindow = 4194304;     // 4 MiB read per side at a time
inline constexpr int64_t VerifySkipFree = 1048576;   // free ranges this long are not read

// Every difference raises EVerifyFailed (rkVerifyFailed); errors opening or walking the
// output pass on unchanged; a stop raises ECancelled. The caller deletes the output on any
// failure. sourceMaps are the maps the trim was planned from.
//
// The output's volumes must match the source's exactly (allocation and discardable files
// included, compared by digest), so the free ranges come from the output's maps alone;
// stretches that neither side stores and no mapped volume covers are counted without a
// read.
TVerifyResult VerifyRebuild(const TContainer& source, const TVolumeMapArray& sourceMaps,
                            const std::string& outputName, TContainerFormat format,
                            const TDiscardSelection& discards, bool zeroFree,
                            TProgressSink* sink);
// The same, freeing the source's maps (the array is left empty) before the output's are
// built, so the two never take memory at once.
TVerifyResult VerifyRebuild(const TContainer& source, TVolumeMapArray&& sourceMaps,
                            const std::string& outputName, TContainerFormat format,
                            const TDiscardSelection& discards, bool zeroFree,
                            TProgressSink* sink);

}  // namespace pelmor
