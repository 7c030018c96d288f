// Read-back verification against outputs that differ from their source in each way it
// tests, on ext4 disks made by mkfs.ext4 with garbage in their free space.
#include "engine/trim/verify.h"

#include <gtest/gtest.h>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/trim/plan.h"
#include "engine/trim/trim.h"
#include "engine/filesystems/walk.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::ShellQuote;


using test::NonZeroGarbage;

// An opened source with its walk, as the trim driver holds it.
struct TSource {
  std::unique_ptr<TContainer> container;
  TVolumeMapArray maps;
  explicit TSource(const std::string& path) : container(OpenImage(path)) {
    TDiskLayout layout;
    maps = WalkDisk(*container, layout);
  }
  ~TSource() { FreeVolumeMaps(maps); }
};

class Verification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
  void SetUp() override {
    for (const auto& [tool, package] : std::vector<std::pair<std::string, std::string>>{
             {"qemu-img", "qemu-utils"}, {"mkfs.ext4", "e2fsprogs"}, {"sfdisk", "fdisk"}})
      if (!test::HaveTool(tool, package)) GTEST_SKIP() << "needs " << tool << " from " << package;
  }
  // 24 MiB GPT disk with 16 MiB of ext4 at 1 MiB holding `files` files of 200 KiB.
  std::string MakeDisk(const std::string& name, int files) {
    const std::string part = dir_ / (name + ".part");
    const std::string content = dir_ / (name + ".files");
    RunOrFail("mkdir -p " + ShellQuote(content));
    for (int i = 0; i < files; ++i)
      test::WriteFileBytes(content + "/f" + std::to_string(i), NonZeroGarbage(200 * 1024, 100 + static_cast<uint64_t>(i)));
    test::WriteFileBytes(part, NonZeroGarbage(16 * MiB, 7));
    RunOrFail("mkfs.ext4 -q -F -E nodiscard -b 4096 -U 8d8e2c4c-64c1-4a5e-9d2f-6d3d2f7e0b11 -d " +
              ShellQuote(content) + " " + ShellQuote(part));
    const std::string disk = dir_ / (name + ".img");
    test::MakeSparseFile(disk, 24 * MiB);
    RunOrFail("printf 'label: gpt\\nlabel-id: 1B7E0D36-2C3C-4D16-A1B2-0C0FFEE00001\\nstart=2048, size=32768, "
              "uuid=5E1F0D36-2C3C-4D16-A1B2-0C0FFEE00002\\n' | sfdisk -q " + ShellQuote(disk));
    RunOrFail("dd if=" + ShellQuote(part) + " of=" + ShellQuote(disk) + " bs=1M seek=1 conv=notrunc status=none");
    return disk;
  }
  std::string VerifyError(const TSource& source, const std::string& output, TContainerFormat format,
                          bool zeroFree = false) {
    try {
      VerifyRebuild(*source.container, source.maps, output, format, NoDiscards, zeroFree, nullptr);
    } catch (const EVerifyFailed& e) {
      EXPECT_EQ(e.Reason(), TReasonKind::rkVerifyFailed);
      return e.Message();
    }
    return "verified";
  }
  test::TTempDir dir_;
};

TEST_F(Verification, GeometryAndVolumeDifferences) {
  const std::string disk = MakeDisk("a", 3);
  const std::string other = MakeDisk("b", 4);  // same geometry, one more file
  TSource source(disk);
  ASSERT_EQ(source.maps.size(), 1u);
  ASSERT_EQ(source.maps[0]->Kind, TFsKind::fkExt4);

  // The disk itself verifies against itself.
  EXPECT_EQ(VerifyError(source, disk, TContainerFormat::cfRaw), "verified");

  const std::string small = dir_ / "small.img";
  test::MakeSparseFile(small, 16 * MiB);
  EXPECT_EQ(VerifyError(source, small, TContainerFormat::cfRaw),
            "Output is 16777216 bytes, the source 25165824");

  const std::string blank = dir_ / "blank.img";
  test::MakeSparseFile(blank, 24 * MiB);
  EXPECT_EQ(VerifyError(source, blank, TContainerFormat::cfRaw), "Output has 0 partitions, the source 1");

  const TSource otherSource(other);
  EXPECT_EQ(VerifyError(source, other, TContainerFormat::cfRaw),
            Format("Volume 1 has %d allocated clusters, the source %d",
                   {otherSource.maps[0]->UsedClusters(), source.maps[0]->UsedClusters()}));

  // A partition moved by one sector.
  const std::string moved = dir_ / "moved.img";
  test::MakeSparseFile(moved, 24 * MiB);
  RunOrFail("printf 'label: gpt\\nstart=2049, size=32767\\n' | sfdisk -q " + ShellQuote(moved));
  EXPECT_EQ(VerifyError(source, moved, TContainerFormat::cfRaw), "Volume 1 changed kind or bounds");
}

TEST_F(Verification, DiskIdentityIsComparedOnlyWithinOneFormat) {
  const std::string disk = MakeDisk("a", 2);
  const std::string first = dir_ / "first.vhdx";
  const std::string second = dir_ / "second.vhdx";
  RunOrFail("qemu-img convert -f raw -O vhdx " + ShellQuote(disk) + " " + ShellQuote(first));
  RunOrFail("qemu-img convert -f raw -O vhdx " + ShellQuote(disk) + " " + ShellQuote(second));
  TSource source(first);
  ASSERT_NE(source.container->Details(), "");
  if (OpenImage(second)->Details() == source.container->Details())
    GTEST_SKIP() << "qemu-img gave both VHDX images one identity";
  EXPECT_EQ(VerifyError(source, second, TContainerFormat::cfVhdx), "Output changed the disk identity");
  // Across formats the identity is not compared; contents still are.
  EXPECT_EQ(VerifyError(source, disk, TContainerFormat::cfRaw), "verified");
}

TEST_F(Verification, ZeroedFreeSpaceIsCheckedAndCounted) {
  const std::string disk = MakeDisk("a", 3);
  const std::string output = dir_ / "zeroed.img";
  TTrimOptions options;
  options.ZeroFree = true;

  // Find a free range inside a written block: the first free extent of a live block with
  // stored data.
  int64_t freeOffset = -1;
  {
    TSource source(disk);
    TTrimPlan plan(*source.container, source.maps, NoDiscards, MiB);
    for (int64_t b = plan.NextLiveBlock(0); b >= 0 && freeOffset < 0; b = plan.NextLiveBlock(b + 1)) {
      if (!plan.HasPresentSource(b)) continue;
      const auto free = plan.FreeExtents(b * MiB, MiB);
      if (!free.empty()) freeOffset = free.front().Start + free.front().Length / 2;
    }
  }
  ASSERT_GE(freeOffset, 0);

  const auto report = TrimToFile(disk, output, options, "", nullptr);
  EXPECT_TRUE(report->Verified);
  EXPECT_GT(report->Rebuild.BytesZeroed, 0);
  EXPECT_GT(report->BytesZeroChecked, report->Rebuild.BytesZeroed);  // large free ranges too
  EXPECT_EQ(test::ReadFileBytes(output).at(static_cast<size_t>(freeOffset)), 0);
  EXPECT_NE(test::ReadFileBytes(disk).at(static_cast<size_t>(freeOffset)), 0);

  // Without zero-free the same output still verifies (free space is not compared) ...
  TSource source(disk);
  EXPECT_EQ(VerifyError(source, output, TContainerFormat::cfRaw, false), "verified");
  // ... and a garbage byte in that free range fails only the zero check.
  test::PatchFileBytes(output, static_cast<uint64_t>(freeOffset), {0x5A});
  EXPECT_EQ(VerifyError(source, output, TContainerFormat::cfRaw, false), "verified");
  EXPECT_EQ(VerifyError(source, output, TContainerFormat::cfRaw, true),
            "A free cluster is not zero: output differs at virtual offset " + std::to_string(freeOffset));
}

TEST_F(Verification, CountsWhatWasComparedAndReportsProgress) {
  const std::string disk = MakeDisk("a", 3);
  TSource source(disk);
  TProgressSink sink;
  std::vector<int64_t> done;
  sink.OnProgress = [&](int32_t phase, int64_t d, int64_t total) {
    EXPECT_EQ(phase, 2);
    EXPECT_EQ(total, 24 * MiB);
    done.push_back(d);
  };
  const TVerifyResult result =
      VerifyRebuild(*source.container, source.maps, disk, TContainerFormat::cfRaw, NoDiscards, false, &sink);
  EXPECT_EQ(done, (std::vector<int64_t>{0, 4 * MiB, 8 * MiB, 12 * MiB, 16 * MiB, 20 * MiB, 24 * MiB}));
  EXPECT_EQ(result.BytesZeroChecked, 0);
  // Everything but the free clusters (each compared against itself here, so both sides
  // call them free) is counted, whether or not it was read.
  TTrimPlan plan(*source.container, source.maps, NoDiscards, 0);
  int64_t freeBytes = 0;
  for (const auto& e : plan.FreeExtents(0, 24 * MiB)) freeBytes += e.Length;
  EXPECT_EQ(result.BytesCompared, 24 * MiB - freeBytes);
}

}  // namespace
}  // namespace pelmor
