// Space check: verdicts, grouping by volume, copies against in-place trims.
#include "engine/trim/space.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "engine/trim/analyse.h"
#include "tests/support/sizes.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

// Tests the check of free space before a trim. The arithmetic comes first: percentages that must
// not overflow, and the thresholds between svTooSmall, svTight and svFits. The grouping tests then
// hand ComputeSpaceNeeds a list of files and a fake volume query, and read back the verdict
// written into each need and the totals per volume in the report. The last tests pin how sizes are
// worded in messages, including one that must be large enough when used as a limit.
constexpr int64_t GiB = 1024 * MiB;

// Replaces the volume query for one test: folders map to volumes, unknown folders fail.
class TFakeVolumes {
 public:
  explicit TFakeVolumes(std::map<std::string, TVolumeSpace> folders) : folders_(std::move(folders)) {
    // The lambda holds this, so a copied or moved object would leave query pointing at the old
    // one, and query must not be called after the object is gone.
    query = [this](const std::string& path, TVolumeSpace& space) {
      // Counted before the lookup, so failed queries count too.
      ++queries;
      const auto it = folders_.find(path);
      if (it == folders_.end()) return false;
      space = it->second;
      return true;
    };
  }
  int queries = 0;
  TVolumeSpaceQuery query;  // pass to ComputeSpaceNeeds

 private:
  std::map<std::string, TVolumeSpace> folders_;
};

TVolumeSpace Volume(const std::string& mount, uint64_t device, int64_t freeBytes) {
  TVolumeSpace space;
  space.MountPoint = mount;
  space.Device = device;
  space.FreeBytes = freeBytes;
  return space;
}

TEST(SpaceCheck, VerdictThresholds) {
  struct {
    int64_t need, free;
    int32_t verdict;
  } cases[] = {
      {100 * GiB, 89 * GiB, svTooSmall},
      {100 * GiB, 90 * GiB, svTight},
      {100 * GiB, 100 * GiB, svTight},
      {100 * GiB, 110 * GiB + 64 * MiB - 1, svTight},
      {100 * GiB, 110 * GiB + 64 * MiB, svFits},
      {0, 0, svTight},
      {0, 64 * MiB, svFits},
  };
  // The rows fix both edges for a need of 100 GiB: below 90% is too small, and fitting takes 110%
  // plus 64 MiB. The fixed part keeps a need of 0 from fitting on a full volume.
  for (const auto& c : cases) EXPECT_EQ(SpaceVerdict(c.need, c.free), c.verdict) << c.need << " " << c.free;
}

TEST(SpaceCheck, PercentOfSafe) {
  EXPECT_EQ(PercentOfSafe(150, 90), 135);
  // 89.1 is rounded down.
  EXPECT_EQ(PercentOfSafe(99, 90), 89);
  const int64_t top = std::numeric_limits<int64_t>::max();
  // Whole hundreds and remainder are scaled apart, because top * 90 would overflow int64_t.
  EXPECT_EQ(PercentOfSafe(top, 90), top / 100 * 90 + (top % 100) * 90 / 100);
  EXPECT_EQ(PercentOfSafe(top, 110), top);  // saturates instead of wrapping
  EXPECT_EQ(SpaceVerdict(top, top), svTight);
}

TEST(SpaceCheck, CopiesAddUpOnOneVolume) {
  TFakeVolumes volumes({{"/out", Volume("/", 7, 100 * GiB)}});
  TSpaceReport report;
  TSpaceNeedArray needs = {{"/out/a.vhdx", 60 * GiB}, {"/out/b.vhdx", 60 * GiB}};
  ComputeSpaceNeeds(report, needs, false, volumes.query);
  EXPECT_EQ(needs[0].Verdict, svFits);
  EXPECT_EQ(needs[1].Verdict, svTooSmall);
  EXPECT_EQ(needs[0].VolumeIndex, 0);
  EXPECT_EQ(needs[1].VolumeIndex, 0);
  ASSERT_EQ(report.Volumes.size(), 1u);
  EXPECT_EQ(report.Volumes[0].Need, 120 * GiB);
  // The second copy counts in Need but not in Committed, since it does not fit.
  EXPECT_EQ(report.Volumes[0].Committed, 60 * GiB);
  EXPECT_EQ(report.Volumes[0].Verdict, svTooSmall);
  EXPECT_EQ(report.Worst, svTooSmall);
  EXPECT_EQ(volumes.queries, 1);  // one folder, asked once
  EXPECT_EQ(IndexOfVolumeNeed(report.Volumes, svTooSmall), 0);
  EXPECT_EQ(IndexOfVolumeNeed(report.Volumes, svTight), -1);
}

TEST(SpaceCheck, InPlaceTrimsNeedOnlyTheLargest) {
  TFakeVolumes volumes({{"/img", Volume("/", 7, 100 * GiB)}});
  TSpaceReport report;
  // Added up, these would need 110 GiB of the 100 GiB free and could not both be svFits.
  TSpaceNeedArray needs = {{"/img/a.vhdx", 60 * GiB}, {"/img/b.vhdx", 50 * GiB}};
  ComputeSpaceNeeds(report, needs, true, volumes.query);
  EXPECT_EQ(needs[0].Verdict, svFits);
  EXPECT_EQ(needs[1].Verdict, svFits);
  EXPECT_EQ(report.Volumes[0].Need, 60 * GiB);
  EXPECT_EQ(report.Volumes[0].Committed, 0);
  EXPECT_EQ(report.Worst, svFits);
}

TEST(SpaceCheck, FoldersOfOneFileSystemShareAVolumeAndUnknownFoldersGetNoVerdict) {
  TFakeVolumes volumes({{"/a", Volume("/", 7, 10 * GiB)},
                        {"/b", Volume("/", 7, 10 * GiB)},
                        {"/c", Volume("/mnt/c", 9, 1 * GiB)}});
  TSpaceReport report;
  // The unknown folder comes before /c, so index 1 for the last file shows that a failed query
  // takes no place in Volumes.
  TSpaceNeedArray needs = {
      {"/a/x.img", GiB}, {"/b/y.img", GiB}, {"/gone/z.img", GiB}, {"/c/w.img", 2 * GiB}};
  ComputeSpaceNeeds(report, needs, false, volumes.query);
  ASSERT_EQ(report.Volumes.size(), 2u);
  EXPECT_EQ(needs[0].VolumeIndex, 0);
  EXPECT_EQ(needs[1].VolumeIndex, 0);
  EXPECT_EQ(needs[2].VolumeIndex, -1);
  EXPECT_EQ(needs[2].Verdict, svUnknown);
  EXPECT_EQ(needs[3].VolumeIndex, 1);
  EXPECT_EQ(needs[3].Verdict, svTooSmall);
  EXPECT_EQ(report.Volumes[0].Need, 2 * GiB);
  // The first volume has 10 GiB for its 2 GiB, so the worst verdict comes from the second.
  EXPECT_EQ(report.Worst, svTooSmall);
  EXPECT_EQ(IndexOfVolumeNeed(report.Volumes, svTooSmall), 1);
}

TEST(SpaceCheck, NotEnoughSpaceText) {
  EXPECT_EQ(NotEnoughSpaceText(3 * GiB / 2, Volume("/srv", 1, 10 * MiB)),
            "Not enough space on /srv: 1.5 GB needed, 10.0 MB free");
}

TEST(ByteSizes, FormatAndPercent) {
  struct {
    int64_t value;
    const char* text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KB"},
               {1536, "1.5 KB"},    {1048575, "1023.9 KB"},   {1048576, "1.0 MB"},
               {10485760, "10.0 MB"}, {int64_t{5} << 50, "5120.0 TB"}};
  // Digits are cut, not rounded: 1048575 bytes stay 1023.9 KB. TB is the largest unit, so 5 * 2^50
  // bytes read 5120.0 TB.
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.value), c.text);
  // A total of zero has no percentage and gives -1.
  EXPECT_EQ(PercentOf(5, 0), -1);
  EXPECT_EQ(PercentOf(1, 3), 33);
  EXPECT_EQ(PercentOf(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()), 100);
}

// The size to raise a limit to is rounded up, from whole KiB: set as the limit in bytes, or
// in ulimit -f's KiB rounded down, it holds the value.
TEST(ByteSizes, AtLeastRoundsUpSoTheSizeShownIsEnough) {
  struct {
    int64_t value;
    const char* text;
  } cases[] = {{0, "0 B"},
               {1, "1.0 KB"},
               {1024, "1.0 KB"},
               {1025, "2.0 KB"},  // ulimit -f 1 would not hold it
               {1048576, "1.0 MB"},
               {1048577, "1.1 MB"},
               {1153433, "1.2 MB"},  // 1.1 MB is 1153433.6 bytes, but only 1126 whole KiB
               {1073741823, "1.0 GB"},  // 1024.0 MB goes on to the next unit
               {536870912, "512.0 MB"},
               {int64_t{5} << 50, "5120.0 TB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = FormatByteSizeAtLeast(c.value);
    EXPECT_EQ(text, c.text);
    const int64_t limit = test::AdvisedLimit("raise the limit to at least " + text);
    EXPECT_GE(limit, c.value);
    // The limit as ulimit -f keeps it, in whole KiB. For 1153433 a text of 1.1 MB would leave 1126
    // KiB, or 1153024 bytes, which is too few.
    EXPECT_GE(limit / 1024 * 1024, c.value);
  }
}

}  // namespace
}  // namespace pelmor
