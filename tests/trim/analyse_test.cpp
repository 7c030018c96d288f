// Image analysis on real disks: an ext4 partition and a swap partition (the one kind of
// discardable file made by a real tool here), active or not, in raw and qcow2; and a disk
// whose only volume holds nothing recognisable. The swap trim is verified end to end.
#include "engine/trim/analyse.h"

#include <gtest/gtest.h>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/trim/plan.h"
#include "engine/trim/trim.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::ShellQuote;


using test::NonZeroGarbage;

class Analysis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
  // 32 MiB GPT disk: 16 MiB of ext4 at 1 MiB, 8 MiB of swap at 17 MiB, garbage in both.
  std::string MakeDisk(bool suspended) {
    const std::string disk = dir_ / (suspended ? "suspended.img" : "disk.img");
    const std::string ext = dir_ / "ext.part";
    const std::string swap = dir_ / "swap.part";
    test::WriteFileBytes(ext, NonZeroGarbage(16 * MiB, 1));
    RunOrFail("mkfs.ext4 -q -F -E nodiscard -b 4096 " + ShellQuote(ext));
    test::WriteFileBytes(swap, NonZeroGarbage(8 * MiB, 2));
    RunOrFail("mkswap -q " + ShellQuote(swap));
    if (suspended) {
      // The signature field holds 10 bytes; a suspend image's is one shorter.
      const std::string signature = "S1SUSPEND";
      std::vector<uint8_t> field(signature.begin(), signature.end());
      field.push_back(0);
      test::PatchFileBytes(swap, 4096 - 10, field);
    }
    test::MakeSparseFile(disk, 32 * MiB);
    RunOrFail("printf 'label: gpt\\nstart=2048, size=32768\\nstart=34816, size=16384, "
              "type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F\\n' | sfdisk -q " + ShellQuote(disk));
    RunOrFail("dd if=" + ShellQuote(ext) + " of=" + ShellQuote(disk) + " bs=1M seek=1 conv=notrunc status=none");
    RunOrFail("dd if=" + ShellQuote(swap) + " of=" + ShellQuote(disk) + " bs=1M seek=17 conv=notrunc status=none");
    return disk;
  }
  void SetUp() override {
    for (const auto& [tool, package] : std::vector<std::pair<std::string, std::string>>{
             {"qemu-img", "qemu-utils"}, {"mkfs.ext4", "e2fsprogs"}, {"mkswap", "util-linux"}, {"sfdisk", "fdisk"}})
      if (!test::HaveTool(tool, package)) GTEST_SKIP() << "needs " << tool << " from " << package;
  }
  test::TTempDir dir_;
};

TEST_F(Analysis, SwapAreaIsDiscardableAndTheTableCopiesWhatCannotDiffer) {
  const std::string raw = MakeDisk(false);
  const std::string qcow = dir_ / "disk.qcow2";
  RunOrFail("qemu-img convert -f raw -O qcow2 " + ShellQuote(raw) + " " + ShellQuote(qcow));

  for (const std::string& image : {raw, qcow}) {
    SCOPED_TRACE(image);
    auto container = OpenImage(image);
    TVolumeMapArray maps;
    const auto analysis = AnalyseContainer(*container, maps);
    ASSERT_EQ(maps.size(), 2u);
    ASSERT_EQ(analysis->Volumes.size(), 2u);
    EXPECT_EQ(analysis->FileName, image);
    EXPECT_EQ(analysis->Files, std::vector<std::string>{image});
    EXPECT_EQ(analysis->Partitioning, TPartitionScheme::psGpt);
    EXPECT_EQ(analysis->Volumes[0].Kind, TFsKind::fkExt4);
    EXPECT_EQ(analysis->Volumes[0].Partition.Index, 1);
    EXPECT_EQ(analysis->Volumes[1].Kind, TFsKind::fkSwap);
    EXPECT_EQ(analysis->Volumes[1].Partition.Start, 17 * MiB);
    ASSERT_EQ(analysis->Volumes[1].Discardables.size(), 1u);
    EXPECT_TRUE(VolumeReportIsPlain(analysis->Volumes[1]));

    const int64_t swapBytes = 8 * MiB - 4096;  // all but the header page
    EXPECT_EQ(analysis->DiscardableBytes, swapBytes);
    EXPECT_TRUE(analysis->DiscardableKinds.Contains(TDiscardKind::dkSwap));
    EXPECT_FALSE(analysis->DiscardableKinds.Contains(TDiscardKind::dkPageFile));
    const auto& table = analysis->ReclaimableAt1Mb;
    // Swap adds its whole MiBs but the first (which holds the header page).
    EXPECT_EQ(table[1] - table[0], 7 * MiB);
    for (int i : {2, 4, 6}) EXPECT_EQ(table[static_cast<size_t>(i)], table[0]);
    for (int i : {3, 5, 7}) EXPECT_EQ(table[static_cast<size_t>(i)], table[1]);
    EXPECT_EQ(analysis->Reclaimable(TDiscardSelection{false, false, true}), table[1]);
    EXPECT_EQ(analysis->ReclaimableAllDiscards(), table[7]);

    EXPECT_EQ(analysis->ReclaimableAtBlockSize, ReclaimableAt(*container, maps, NoDiscards, 0));
    EXPECT_EQ(analysis->ReclaimableAtBlockSizeWithDiscards, ReclaimableAt(*container, maps, AllDiscards, 0));
    if (image == raw) {
      EXPECT_EQ(analysis->BlockSize, MiB);
      EXPECT_EQ(analysis->ReclaimableAtBlockSize, table[0]);
      EXPECT_EQ(analysis->ReclaimableAtBlockSizeWithDiscards, table[7]);
    } else {
      // 64 KiB clusters: the swap area frees all but its first 64 KiB.
      EXPECT_EQ(analysis->BlockSize, 65536);
      EXPECT_EQ(analysis->ReclaimableAtBlockSizeWithDiscards - analysis->ReclaimableAtBlockSize,
                8 * MiB - 65536);
    }
    FreeVolumeMaps(maps);
  }

  // A trim that discards swap passes its own read-back and drops the area.
  TTrimOptions options;
  options.Discards.Swap = true;
  const auto report = TrimToFile(qcow, dir_ / "noswap.vhdx", options, "", nullptr);
  EXPECT_TRUE(report->Verified);
  EXPECT_EQ(report->DiscardedBytes, 8 * MiB - 4096);
  const auto output = AnalyseImage(dir_ / "noswap.vhdx");
  ASSERT_EQ(output->Volumes.size(), 2u);
  EXPECT_EQ(output->Volumes[1].Kind, TFsKind::fkSwap);  // the header page stays
}

TEST_F(Analysis, ActiveSwapIsCountedButNeverDiscarded) {
  const auto analysis = AnalyseImage(MakeDisk(true));
  ASSERT_EQ(analysis->Volumes.size(), 2u);
  ASSERT_EQ(analysis->Volumes[1].Discardables.size(), 1u);
  EXPECT_TRUE(analysis->Volumes[1].Discardables[0].Active);
  EXPECT_TRUE(analysis->DiscardableKinds.Empty());
  EXPECT_EQ(analysis->DiscardableBytes, 8 * MiB - 4096);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(analysis->ReclaimableAt1Mb[static_cast<size_t>(i)], analysis->ReclaimableAt1Mb[0]);
  EXPECT_EQ(analysis->ReclaimableAtBlockSizeWithDiscards, analysis->ReclaimableAtBlockSize);
}

TEST_F(Analysis, UnrecognisedVolumeFreesNothing) {
  const std::string disk = dir_ / "junk.img";
  test::WriteFileBytes(disk, NonZeroGarbage(8 * MiB, 3));
  RunOrFail("printf 'label: gpt\\nstart=2048, size=8192\\n' | sfdisk -q " + ShellQuote(disk));
  const auto analysis = AnalyseImage(disk);
  ASSERT_EQ(analysis->Volumes.size(), 1u);
  const TVolumeReport& volume = analysis->Volumes[0];
  EXPECT_EQ(volume.Kind, TFsKind::fkUnknown);
  EXPECT_EQ(volume.Reason, "no recognised file system");
  EXPECT_EQ(volume.ReasonKind, TReasonKind::rkUnrecognised);
  EXPECT_FALSE(VolumeReportIsPlain(volume));
  EXPECT_EQ(volume.TotalBytes, 0);
  for (const int64_t figure : analysis->ReclaimableAt1Mb) EXPECT_EQ(figure, 0);
  EXPECT_EQ(analysis->ReclaimableAtBlockSize, 0);
  EXPECT_EQ(analysis->BlockCounts[TBlockState::bsPresent], 8);
  EXPECT_EQ(analysis->SizeOnDisk, static_cast<int64_t>(test::AllocatedSize(disk)));
}

TEST_F(Analysis, OpenFailuresPassOn) {
  try {
    AnalyseImage(dir_ / "missing.img");
    ADD_FAILURE() << "no error";
  } catch (const EIOError& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkIo);
  }
}

// Ctrl+C during an analysis acts inside the walk and the plan, not after them: with the
// job's sink stopped, the analysis raises ECancelled and leaves no map behind.
TEST_F(Analysis, AStoppedSinkEndsTheAnalysis) {
  const std::string disk = MakeDisk(false);
  const auto container = OpenImage(disk, TContainerFormat::cfAuto);
  TProgressSink sink;
  sink.Cancel();
  TVolumeMapArray maps;
  {
    const TStopScope scope(&sink);
    EXPECT_THROW(AnalyseContainer(*container, maps), ECancelled);
  }
  EXPECT_TRUE(maps.empty());
  // Outside the scope the same disk is analysed in full.
  EXPECT_NO_THROW(AnalyseContainer(*container, maps));
  EXPECT_EQ(maps.size(), 2u);
  FreeVolumeMaps(maps);
}

}  // namespace
}  // namespace pelmor
