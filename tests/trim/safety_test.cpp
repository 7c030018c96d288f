// Safety of the trim path against independent judges: on a disk whose every byte starts as
// random garbage (the gaps between partitions, the tails of partitions past their last whole
// cluster, the GPT backup, NTFS's backup boot sector), a trimmed copy may differ from its
// source only inside clusters that the file systems' own tools call free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/trim.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;
using TBytesV = std::vector<uint8_t>;

constexpr int64_t MiB = 1048576;
constexpr int64_t Sector = 512;

TBytesV Garbage(size_t count, uint64_t seed) {
  TBytesV bytes(count);
  uint64_t state = seed;
  for (size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    bytes[i] = static_cast<uint8_t>(state >> 56);
  }
  return bytes;
}

// Partition 1: ext4 with 1 KiB blocks (block 0, the boot block, belongs to no group) and
// half a block past its last block. Partition 2: NTFS with 4 KiB clusters, whose last
// sectors (two past the last whole cluster, then the backup boot sector) are no cluster.
constexpr int64_t Part1Start = 2048;
constexpr int64_t Part1Sectors = 12 * 2048 + 5;
constexpr int64_t Part2Start = 14 * 2048;
constexpr int64_t Part2Sectors = 10 * 2048 + 3;
constexpr int64_t DiskSize = 28 * MiB;

class TrimSafety : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
};

// Free byte ranges of the ext4 partition, on the disk, from dumpe2fs.
void AddExtFree(const std::string& part, int64_t partStart, std::vector<bool>& freeByte) {
  const std::string out = RunOrFail("dumpe2fs " + ShellQuote(part) + " 2>/dev/null");
  int64_t blockSize = 0;
  size_t at = out.find("Block size:");
  ASSERT_NE(at, std::string::npos);
  blockSize = std::stoll(out.substr(at + 11));
  int ranges = 0;
  for (at = out.find("  Free blocks: "); at != std::string::npos;
       at = out.find("  Free blocks: ", at + 1)) {
    const size_t end = out.find('\n', at);
    std::string list = out.substr(at + 15, end - at - 15);
    size_t p = 0;
    while (p < list.size()) {
      size_t comma = list.find(',', p);
      if (comma == std::string::npos) comma = list.size();
      const std::string item = list.substr(p, comma - p);
      p = comma + 1;
      if (item.find_first_of("0123456789") == std::string::npos) continue;
      const size_t dash = item.find('-');
      const int64_t first = std::stoll(item);
      const int64_t last = dash == std::string::npos ? first : std::stoll(item.substr(dash + 1));
      for (int64_t b = first * blockSize; b < (last + 1) * blockSize; ++b)
        freeByte[static_cast<size_t>(partStart + b)] = true;
      ++ranges;
    }
  }
  EXPECT_GT(ranges, 0) << "dumpe2fs listed no free blocks";
}

// Free byte ranges of the NTFS partition, on the disk, from $Bitmap as ntfs-3g reads it.
void AddNtfsFree(const std::string& part, int64_t partStart, int64_t clusterSize,
                 const std::string& dump, std::vector<bool>& freeByte) {
  RunOrFail("ntfscat " + ShellQuote(part) + " '$Bitmap' > " + ShellQuote(dump));
  const TBytesV bitmap = test::ReadFileBytes(dump);
  ASSERT_FALSE(bitmap.empty());
  const int64_t clusters = Part2Sectors * Sector / clusterSize;
  for (int64_t c = 0; c < clusters; ++c) {
    if (bitmap[static_cast<size_t>(c / 8)] & (1u << (c % 8))) continue;
    for (int64_t b = c * clusterSize; b < (c + 1) * clusterSize; ++b)
      freeByte[static_cast<size_t>(partStart + b)] = true;
  }
}

TEST_F(TrimSafety, TrimmedCopyDiffersOnlyInsideClustersTheFileSystemsCallFree) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("dumpe2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkntfs", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("ntfscat", "ntfs-3g");
  TTempDir dir;
  const std::string disk = dir / "disk.img";
  const std::string part1 = dir / "p1";
  const std::string part2 = dir / "p2";
  test::WriteFileBytes(disk, Garbage(DiskSize, 1));
  test::WriteFileBytes(part1, Garbage(Part1Sectors * Sector, 2));
  test::WriteFileBytes(part2, Garbage(Part2Sectors * Sector, 3));
  RunOrFail("printf 'label: gpt\\nstart=" + std::to_string(Part1Start) + ", size=" +
            std::to_string(Part1Sectors) + "\\nstart=" + std::to_string(Part2Start) +
            ", size=" + std::to_string(Part2Sectors) +
            ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " + ShellQuote(disk));
  RunOrFail("mkfs.ext4 -q -F -E nodiscard -b 1024 " + ShellQuote(part1));
  RunOrFail("mkntfs -F -q -Q -s 512 -c 4096 -p " + std::to_string(Part2Start) + " " +
            ShellQuote(part2) + " >/dev/null");
  RunOrFail("dd if=" + ShellQuote(part1) + " of=" + ShellQuote(disk) + " bs=512 seek=" +
            std::to_string(Part1Start) + " conv=notrunc status=none");
  RunOrFail("dd if=" + ShellQuote(part2) + " of=" + ShellQuote(disk) + " bs=512 seek=" +
            std::to_string(Part2Start) + " conv=notrunc status=none");

  std::vector<bool> freeByte(static_cast<size_t>(DiskSize), false);
  AddExtFree(part1, Part1Start * Sector, freeByte);
  AddNtfsFree(part2, Part2Start * Sector, 4096, dir / "bitmap", freeByte);
  const TBytesV source = test::ReadFileBytes(disk);

  struct TCase {
    const char* name;
    int64_t blockSize;
    bool zeroFree;
  };
  for (const TCase& c : {TCase{"out-a.img", 4096, false}, TCase{"out-b.img", 512, true},
                         TCase{"out-c.img", 1048576, true}}) {
    SCOPED_TRACE(c.name);
    TTrimOptions options = DefaultTrimOptions();
    options.BlockSize = c.blockSize;
    options.ZeroFree = c.zeroFree;
    const std::string out = dir / c.name;
    auto report = TrimToFile(disk, out, options, "", nullptr);
    ASSERT_TRUE(report->Verified);
    ASSERT_EQ(report->Analysis->Volumes.size(), 2u);
    EXPECT_EQ(report->Analysis->Volumes[0].Kind, TFsKind::fkExt4) << report->Analysis->Volumes[0].Reason;
    EXPECT_EQ(report->Analysis->Volumes[1].Kind, TFsKind::fkNtfs) << report->Analysis->Volumes[1].Reason;
    const TBytesV output = test::ReadFileBytes(out);
    ASSERT_EQ(output.size(), source.size());
    int64_t differing = 0;
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == output[i]) continue;
      ++differing;
      ASSERT_TRUE(freeByte[i]) << "byte " << i << " changed but is no free cluster";
    }
    // The free garbage must really have gone, or the check above proves nothing.
    EXPECT_GT(differing, 4 * MiB);
  }
}

}  // namespace
}  // namespace pelmor
