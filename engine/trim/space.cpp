/*
 * Judges whether planned outputs fit on their volumes. ComputeSpaceNeeds walks the outputs in
 * order, maps each one's folder to a volume entry in the report, and passes the bytes to test and
 * the volume's free bytes to SpaceVerdict. Free space stays the figure from the query that first
 * met the volume, so later copies are charged through Committed.
 */
#include "engine/trim/space.h"

#include <limits>
#include <utility>

#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"
#include "engine/trim/analyse.h"

namespace pelmor {

namespace {

int64_t Saturate(__int128 value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

// Truncates toward zero: 90 % of 250 is 2 * 90 + 50 * 90 / 100 = 225.
int64_t PercentOfSafe(int64_t value, int32_t percent) {
  // Divide first so that value * percent never has to exist; a percent above 100 of a
  // value near the top of the range saturates instead of wrapping.
  const __int128 whole = static_cast<__int128>(value / 100) * percent;
  const __int128 part = static_cast<__int128>(value % 100) * percent / 100;
  return Saturate(whole + part);
}

int32_t SpaceVerdict(int64_t need, int64_t freeBytes) {
  if (freeBytes < PercentOfSafe(need, 90)) return svTooSmall;
  // Summed in 128 bits because the percentage may already be saturated at the int64_t maximum. For
  // a need of 1000 MiB, less than 900 MiB free is too small and less than 1164 MiB is tight.
  const __int128 tight = static_cast<__int128>(PercentOfSafe(need, 110)) + SpaceMargin;
  if (static_cast<__int128>(freeBytes) < tight) return svTight;
  return svFits;
}

std::string NotEnoughSpaceText(int64_t need, const TVolumeSpace& space) {
  return Format("Not enough space on %s: %s needed, %s free",
                {space.MountPoint, FormatByteSize(need), FormatByteSize(space.FreeBytes)});
}

int32_t IndexOfVolumeNeed(const TVolumeNeedArray& volumes, int32_t verdict) {
  for (size_t i = 0; i < volumes.size(); ++i)
    if (volumes[i].Verdict == verdict) return static_cast<int32_t>(i);
  return -1;
}

void ComputeSpaceNeeds(TSpaceReport& report, TSpaceNeedArray& needs, bool replace,
                       const TVolumeSpaceQuery& query) {
  report.Volumes.clear();
  report.Worst = svUnknown;
  // A failed query is remembered too, as index -1, so its folder is not asked about again.
  std::vector<std::pair<std::string, int32_t>> folders;  // queried folder -> volume index

  for (auto& need : needs) {
    need.Verdict = svUnknown;
    need.VolumeIndex = -1;

    const std::string folder = FolderOf(need.Path);
    int32_t index = -1;
    bool known = false;
    for (const auto& [name, volumeIndex] : folders)
      if (name == folder) {
        index = volumeIndex;
        known = true;
        break;
      }
    if (!known) {
      TVolumeSpace space;
      if (QueryVolumeSpace(folder, space, query)) {
        for (size_t i = 0; i < report.Volumes.size(); ++i) {
          const auto& existing = report.Volumes[i].Space;
          if (existing.Device == space.Device && existing.MountPoint == space.MountPoint) {
            index = static_cast<int32_t>(i);
            break;
          }
        }
        if (index < 0) {
          TVolumeNeed volume;
          volume.Space = space;
          report.Volumes.push_back(std::move(volume));
          index = static_cast<int32_t>(report.Volumes.size() - 1);
        }
      }
      folders.emplace_back(folder, index);
    }
    // An output on an unknown volume leaves Worst alone, so a batch can report svFits with some
    // outputs unchecked.
    if (index < 0) continue;

    auto& volume = report.Volumes[static_cast<size_t>(index)];
    int64_t tested = 0;
    if (replace) {
      tested = need.Bytes;
      if (need.Bytes > volume.Need) volume.Need = need.Bytes;
    } else {
      tested = CheckedAdd(volume.Committed, need.Bytes, "Space need");
      volume.Need = CheckedAdd(volume.Need, need.Bytes, "Space need");
    }
    need.VolumeIndex = index;
    need.Verdict = SpaceVerdict(tested, volume.Space.FreeBytes);
    // A copy that is too small for the volume is not committed, so smaller ones after it can still
    // pass. With 100 GiB free and copies of 60, 60 and 30, the second tests 120 and fails, the
    // third tests 90 and fits, while Need ends at 150.
    if (!replace && need.Verdict != svTooSmall) volume.Committed = tested;
    if (need.Verdict > volume.Verdict) volume.Verdict = need.Verdict;
    if (need.Verdict > report.Worst) report.Worst = need.Verdict;
  }
}

}  // namespace pelmor
