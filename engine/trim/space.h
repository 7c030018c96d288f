#pragma once
// Will the planned outputs fit? Groups outputs by the volume that will hold them and gives
// every output, every volume and the whole batch a verdict.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/imagefile.h"

namespace pelmor {

// Verdicts, worst last.
inline constexpr int32_t svUnknown = 0;  // the volume could not be queried
inline constexpr int32_t svFits = 1;
inline constexpr int32_t svTight = 2;
inline constexpr int32_t svTooSmall = 3;

// Headroom every output keeps on its volume.
inline constexpr int64_t SpaceMargin = 67108864;  // 64 MiB

// One planned output.
struct TSpaceNeed {
  std::string Path;          // the output (or, in place, the image): its folder's volume counts
  int64_t Bytes = 0;         // what the output needs
  int32_t Verdict = svUnknown;  // set by the check
  int32_t VolumeIndex = -1;     // into TSpaceReport::Volumes; -1 when its volume is unknown
};
using TSpaceNeedArray = std::vector<TSpaceNeed>;

// One target volume.
struct TVolumeNeed {
  TVolumeSpace Space;
  int64_t Need = 0;       // what the volume must take
  int32_t Verdict = svFits;  // worst verdict of the outputs counted on it
  int64_t Committed = 0;  // outputs already counted as fitting (copies only)
};
using TVolumeNeedArray = std::vector<TVolumeNeed>;

struct TSpaceReport {
  TVolumeNeedArray Volumes;  // in the order first met
  int32_t Worst = svUnknown;
};

// Fills the report and every need's Verdict and VolumeIndex. replace: the trims are in
// place, so each volume must hold only the largest single output at a time.
void ComputeSpaceNeeds(TSpaceReport& report, TSpaceNeedArray& needs, bool replace,
                       const TVolumeSpaceQuery& query = {});

// 3 below 90 % of need, 2 below 110 % of need + 64 MiB, else 1.
int32_t SpaceVerdict(int64_t need, int64_t freeBytes);

// value * percent / 100 without overflowing for large values.
int64_t PercentOfSafe(int64_t value, int32_t percent);

// "Not enough space on %s: %s needed, %s free".
std::string NotEnoughSpaceText(int64_t need, const TVolumeSpace& space);

// Index of the first volume whose Verdict equals verdict, -1 when none.
int32_t IndexOfVolumeNeed(const TVolumeNeedArray& volumes, int32_t verdict);

}  // namespace pelmor
