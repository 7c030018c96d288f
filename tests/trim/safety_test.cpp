// Safety of the trim path against independent judges: on a disk whose every byte starts as
// random garbage (the gaps between partitions, the tails of partitions past their last whole
// cluster, the GPT backup, NTFS's backup boot sector), a trimmed copy may differ from its
// source only inside clusters that the file systems' own tools call free.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <string>
#include <vector>

#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/trim.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;
using TBytesV = std::vector<uint8_t>;

constexpr int64_t Sector = 512;

// A 64 bit linear congruential generator; the unsigned product wraps by definition. The top byte
// is used because the low bits of such a generator repeat after short periods. Equal seeds give
// equal bytes, so a failure can be repeated.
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
// 24581 sectors hold 12290 blocks of 1 KiB and leave one sector over. The partition ends at sector
// 26629.
constexpr int64_t Part1Sectors = 12 * 2048 + 5;
// Sector 28672, which leaves 2043 sectors of garbage between the partitions that a trimmed copy
// has to keep.
constexpr int64_t Part2Start = 14 * 2048;
// 20483 sectors hold 2560 clusters of 8 sectors and leave 3 over. The partition ends at sector
// 49155 of the disk's 57344.
constexpr int64_t Part2Sectors = 10 * 2048 + 3;
constexpr int64_t kSafetyDiskSize = 28 * MiB;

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
  // 11 is the length of "Block size:"; stoll skips the blanks after it and stops at the end of the
  // number.
  blockSize = std::stoll(out.substr(at + 11));
  int ranges = 0;
  // The two leading blanks pick the lines of the block groups and pass over the total in the
  // header, which starts at the margin. The search text is 15 characters long, hence the 15 below.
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
      // A group without free blocks has an empty list, on which stoll would throw.
      if (item.find_first_of("0123456789") == std::string::npos) continue;
      const size_t dash = item.find('-');
      const int64_t first = std::stoll(item);
      const int64_t last = dash == std::string::npos ? first : std::stoll(item.substr(dash + 1));
      // The end of a range is inclusive. With 1 KiB blocks "100-102" marks the bytes from 102400
      // up to but not including 105472, counted from the start of the partition.
      for (int64_t b = first * blockSize; b < (last + 1) * blockSize; ++b)
        freeByte[static_cast<size_t>(partStart + b)] = true;
      ++ranges;
    }
  }
  // Guards against a change in the tool's wording, which would otherwise leave the map empty
  // without a sign.
  EXPECT_GT(ranges, 0) << "dumpe2fs listed no free blocks";
}

// Free byte ranges of the NTFS partition, on the disk, from $Bitmap as ntfs-3g reads it.
void AddNtfsFree(const std::string& part, int64_t partStart, int64_t partSectors,
                 int64_t clusterSize, const std::string& dump, std::vector<bool>& freeByte) {
  RunOrFail("ntfscat " + ShellQuote(part) + " '$Bitmap' > " + ShellQuote(dump));
  const TBytesV bitmap = test::ReadFileBytes(dump);
  ASSERT_FALSE(bitmap.empty());
  // The division rounds down, so the sectors past the last whole cluster stay unmarked and have to
  // survive: 20483 * 512 / 4096 gives 2560.
  const int64_t clusters = partSectors * Sector / clusterSize;
  for (int64_t c = 0; c < clusters; ++c) {
    // A set bit means in use, lowest bit first: cluster 10 is bit 2 of byte 1.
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
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  TTempDir dir;
  const std::string disk = dir / "disk.img";
  const std::string part1 = dir / "p1";
  const std::string part2 = dir / "p2";
  // Three seeds, so the disk and the two partitions hold different garbage and a sector copied
  // from the wrong place shows up. The partitions are made in files of their own because the mkfs
  // tools and the judges work from offset 0.
  test::WriteFileBytes(disk, Garbage(kSafetyDiskSize, 1));
  test::WriteFileBytes(part1, Garbage(Part1Sectors * Sector, 2));
  test::WriteFileBytes(part2, Garbage(Part2Sectors * Sector, 3));
  RunOrFail("printf 'label: gpt\\nstart=" + std::to_string(Part1Start) + ", size=" +
            std::to_string(Part1Sectors) + "\\nstart=" + std::to_string(Part2Start) +
            ", size=" + std::to_string(Part2Sectors) +
            ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " + ShellQuote(disk));
  RunOrFail("mkfs.ext4 -q -F -E nodiscard -b 1024 " + ShellQuote(part1));
  // -Q makes a quick format, which does not zero the clusters; like nodiscard above it keeps the
  // garbage in the free space.
  RunOrFail("mkntfs -F -q -Q -s 512 -c 4096 -p " + std::to_string(Part2Start) + " " +
            ShellQuote(part2) + " >/dev/null");
  // Without conv=notrunc dd would cut the disk image off after the copied partition, and with it
  // the GPT backup at the end.
  RunOrFail("dd if=" + ShellQuote(part1) + " of=" + ShellQuote(disk) + " bs=512 seek=" +
            std::to_string(Part1Start) + " conv=notrunc status=none");
  RunOrFail("dd if=" + ShellQuote(part2) + " of=" + ShellQuote(disk) + " bs=512 seek=" +
            std::to_string(Part2Start) + " conv=notrunc status=none");

  // One flag per byte of the disk, false meaning that the byte has to stay as it is. A range that
  // a helper fails to add therefore makes the comparison stricter, not weaker.
  std::vector<bool> freeByte(static_cast<size_t>(kSafetyDiskSize), false);
  AddExtFree(part1, Part1Start * Sector, freeByte);
  AddNtfsFree(part2, Part2Start * Sector, Part2Sectors, 4096, dir / "bitmap", freeByte);
  const TBytesV source = test::ReadFileBytes(disk);

  // Copies other than raw are read back through qemu-img, a reader that shares nothing
  // with ours.
  struct TCase {
    const char* name;
    const char* qemuFormat;  // nullptr: raw
    int64_t blockSize;
    bool zeroFree;
  };
  // The rows cover block sizes below, at and above the 4096 byte NTFS cluster, with ZeroFree on
  // and off, so that blocks holding both free and used data occur.
  for (const TCase& c : {TCase{"out-a.img", nullptr, 4096, false},
                         TCase{"out-b.img", nullptr, 512, true},
                         TCase{"out-d.qcow2", "qcow2", 512, false},
                         TCase{"out-e.qcow2", "qcow2", 2097152, true},
                         TCase{"out-f.vhdx", "vhdx", 1048576, false}}) {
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
    std::string flat = out;
    if (c.qemuFormat) {
      flat = out + ".raw";
      RunOrFail("qemu-img convert -f " + std::string(c.qemuFormat) + " -O raw " + ShellQuote(out) +
                " " + ShellQuote(flat));
    }
    const TBytesV output = test::ReadFileBytes(flat);
    // Stops here on a length mismatch, since the loop below indexes both buffers and the map by
    // the same i.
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

// The clusters of a file of an NTFS partition, as ntfsinfo lists its runs.
std::vector<std::pair<int64_t, int64_t>> NtfsRuns(const std::string& part, const std::string& file) {
  const std::string out =
      RunOrFail("ntfsinfo -v -F " + ShellQuote(file) + " " + ShellQuote(part) + " 2>/dev/null");
  std::vector<std::pair<int64_t, int64_t>> runs;
  // Takes the first run list in the output. Without one the result is empty, so callers check for
  // that before they rely on the runs.
  size_t at = out.find("Runlist:");
  if (at == std::string::npos) return runs;
  at = out.find('\n', at) + 1;
  for (;;) {
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    unsigned long long vcn = 0, lcn = 0, length = 0;
    // The columns are hexadecimal: first cluster within the file, first cluster on the volume,
    // length. A line "0 1f4 49" becomes the run {500, 73}. The first line that does not hold three
    // numbers ends the list.
    if (std::sscanf(line.c_str(), " %llx %llx %llx", &vcn, &lcn, &length) != 3) break;
    runs.emplace_back(static_cast<int64_t>(lcn), static_cast<int64_t>(length));
  }
  return runs;
}

// Discards end to end: a page file and an inactive swap area are dropped, an active
// hibernation file is kept byte for byte, and nothing else changes but free clusters.
TEST_F(TrimSafety, DiscardsDropOnlyTheSelectedFilesAndKeepAnActiveHibernationFile) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  PELMOR_REQUIRE_TOOL("mkntfs", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("ntfscp", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("ntfsinfo", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("ntfscat", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  constexpr int64_t NtfsStart = 2048, NtfsSectors = 16 * 2048;
  // 8195 sectors make 1024 whole pages of 4096 bytes and a tail of 3 sectors, which belongs to no
  // page and has to stay.
  constexpr int64_t SwapStart = 18 * 2048, SwapSectors = 4 * 2048 + 3;
  constexpr int64_t Size = 24 * MiB;
  TTempDir dir;
  const std::string disk = dir / "disk.img";
  const std::string ntfs = dir / "ntfs";
  const std::string swap = dir / "swap";
  test::WriteFileBytes(disk, Garbage(Size, 4));
  test::WriteFileBytes(ntfs, Garbage(NtfsSectors * Sector, 5));
  test::WriteFileBytes(swap, Garbage(SwapSectors * Sector, 6));
  RunOrFail("printf 'label: gpt\\nstart=" + std::to_string(NtfsStart) + ", size=" +
            std::to_string(NtfsSectors) + ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\nstart=" +
            std::to_string(SwapStart) + ", size=" + std::to_string(SwapSectors) +
            ", type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F\\n' | sfdisk -q " + ShellQuote(disk));
  RunOrFail("mkntfs -F -q -Q -s 512 -c 4096 -p " + std::to_string(NtfsStart) + " " +
            ShellQuote(ntfs) + " >/dev/null 2>&1");
  TBytesV hibernation = Garbage(700000, 7);
  // This signature at the start is what makes the hibernation file count as active; the rest stays
  // garbage, so a changed byte would be noticed.
  std::copy_n("HIBR", 4, hibernation.begin());
  test::WriteFileBytes(dir / "pagefile", Garbage(3000000, 8));
  test::WriteFileBytes(dir / "hiberfil", hibernation);
  test::WriteFileBytes(dir / "keep", Garbage(500000, 9));
  RunOrFail("ntfscp " + ShellQuote(ntfs) + " " + ShellQuote(dir / "pagefile") + " /pagefile.sys");
  RunOrFail("ntfscp " + ShellQuote(ntfs) + " " + ShellQuote(dir / "keep") + " /keep.bin");
  // Last: ntfs-3g refuses to write to a volume with a live hibernation file.
  RunOrFail("ntfscp " + ShellQuote(ntfs) + " " + ShellQuote(dir / "hiberfil") + " /hiberfil.sys");
  RunOrFail("mkswap -p 4096 " + ShellQuote(swap) + " >/dev/null");
  RunOrFail("dd if=" + ShellQuote(ntfs) + " of=" + ShellQuote(disk) + " bs=512 seek=" +
            std::to_string(NtfsStart) + " conv=notrunc status=none");
  RunOrFail("dd if=" + ShellQuote(swap) + " of=" + ShellQuote(disk) + " bs=512 seek=" +
            std::to_string(SwapStart) + " conv=notrunc status=none");

  std::vector<bool> mayChange(static_cast<size_t>(Size), false);
  // The bitmap is read after the three files were copied in, so their clusters count as used and
  // may not change unless pageFile marks them.
  AddNtfsFree(ntfs, NtfsStart * Sector, NtfsSectors, 4096, dir / "bitmap", mayChange);
  // Holds more than the page file: the swap pages are marked in it too. Bytes marked here must
  // read as zero in the output, whereas those in mayChange may either change or stay.
  std::vector<bool> pageFile(static_cast<size_t>(Size), false);
  const auto runs = NtfsRuns(ntfs, "/pagefile.sys");
  ASSERT_FALSE(runs.empty());
  for (const auto& [lcn, length] : runs)
    for (int64_t b = lcn * 4096; b < (lcn + length) * 4096; ++b)
      pageFile[static_cast<size_t>(NtfsStart * Sector + b)] = true;
  // Swap pages after the header page, up to the last whole page.
  const int64_t swapPages = SwapSectors * Sector / 4096;
  // Starts at 4096 to leave out the header page, which has to survive, and ends at 1024 * 4096,
  // before the tail.
  for (int64_t b = 4096; b < swapPages * 4096; ++b)
    pageFile[static_cast<size_t>(SwapStart * Sector + b)] = true;
  const TBytesV source = test::ReadFileBytes(disk);

  TTrimOptions options = DefaultTrimOptions();
  // A block of 64 KiB spans 16 clusters, so dropped and kept clusters can share one. The loop
  // below demands zeros in the dropped bytes and unchanged kept bytes even there.
  options.BlockSize = 65536;
  options.ZeroFree = true;
  options.Discards = AllDiscards;
  const std::string out = dir / "out.img";
  auto report = TrimToFile(disk, out, options, "", nullptr);
  ASSERT_TRUE(report->Verified);
  ASSERT_EQ(report->Analysis->Volumes.size(), 2u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, TFsKind::fkNtfs) << report->Analysis->Volumes[0].Reason;
  EXPECT_EQ(report->Analysis->Volumes[1].Kind, TFsKind::fkSwap) << report->Analysis->Volumes[1].Reason;
  // The page file's 3000000 bytes occupy 733 clusters, 3002368 bytes, and the 1023 swap pages come
  // on top.
  EXPECT_GT(report->DiscardedBytes, 3000000);

  const TBytesV output = test::ReadFileBytes(out);
  ASSERT_EQ(output.size(), source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    if (pageFile[i]) {
      ASSERT_EQ(output[i], 0) << "byte " << i << " of a dropped file or swap page is not zero";
    } else if (source[i] != output[i]) {
      ASSERT_TRUE(mayChange[i]) << "byte " << i << " changed but is neither free nor dropped";
    }
  }
  // The kept files read back whole through ntfs-3g.
  const std::string back = dir / "back.ntfs";
  // The partition is cut out of the trimmed disk again because ntfscat expects the volume to start
  // at offset 0.
  RunOrFail("dd if=" + ShellQuote(out) + " of=" + ShellQuote(back) + " bs=512 skip=" +
            std::to_string(NtfsStart) + " count=" + std::to_string(NtfsSectors) + " status=none");
  RunOrFail("ntfscat " + ShellQuote(back) + " /hiberfil.sys > " + ShellQuote(dir / "h2"));
  RunOrFail("ntfscat " + ShellQuote(back) + " /keep.bin > " + ShellQuote(dir / "k2"));
  EXPECT_TRUE(test::ReadFileBytes(dir / "h2") == hibernation);
  EXPECT_TRUE(test::ReadFileBytes(dir / "k2") == test::ReadFileBytes(dir / "keep"));
}

}  // namespace
}  // namespace pelmor

namespace pelmor {
namespace {

// Block numbers of a file on an ext volume, as debugfs maps them.
int64_t DebugfsBlock(const std::string& volume, const std::string& path, int64_t index) {
  const std::string out = RunOrFail("debugfs -R " + ShellQuote("bmap " + path + " " + std::to_string(index)) +
                                    " " + ShellQuote(volume) + " 2>/dev/null");
  // stoll throws if debugfs printed no number, which fails the test instead of passing on a
  // made-up block.
  return std::stoll(out);
}

TEST_F(TrimSafety, ASwapFileCrossLinkedOntoAnotherFileIsNotDiscarded) {
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  TTempDir dir;
  const std::string files = dir / "files";
  std::filesystem::create_directories(files);
  test::WriteFileBytes(files + "/data.bin", Garbage(256 * 1024, 21));
  test::WriteFileBytes(files + "/swapfile", Garbage(2 * MiB, 22));
  RunOrFail("mkswap -p 4096 " + ShellQuote(files + "/swapfile") + " >/dev/null");
  struct TRow {
    const char* name;
    const char* features;  // block maps or extent trees
  };
  for (const TRow& row : {TRow{"block map", "^extent,^64bit"}, TRow{"extent tree", "extent"}}) {
    SCOPED_TRACE(row.name);
    const std::string disk = dir / "ext.img";
    ::unlink(disk.c_str());
    RunOrFail("mkfs.ext4 -q -F -b 4096 -O " + std::string(row.features) + " -d " + ShellQuote(files) +
              " " + ShellQuote(disk) + " 16M 2>&1");
    const int64_t dataBlock = DebugfsBlock(disk, "/data.bin", 0);
    // Blocks and swap pages are both 4096 bytes, so logical block 1 of the file is its second
    // page, the one after the swap header.
    const int64_t swapBlock = DebugfsBlock(disk, "/swapfile", 1);
    ASSERT_GT(dataBlock, 0);
    ASSERT_GT(swapBlock, 0);
    // The swap file's second page now lies on the data file's first block: the volume
    // still says clean.
    auto setField = [&](const std::string& field, int64_t value) {
      // sif changes just the inode. The block bitmap is left alone, so the volume's own free space
      // map gives no hint that two files now claim one block.
      RunOrFail("debugfs -w -R " + ShellQuote("sif /swapfile " + field + " " + std::to_string(value)) +
                " " + ShellQuote(disk) + " 2>&1");
    };
    if (std::string(row.features).rfind("^extent", 0) == 0) {
      // Without extents the inode's first entries point straight at the first blocks of the file,
      // so one field moves logical block 1.
      setField("block[1]", dataBlock);
    } else {
      // The swap file is one extent in the inode; it becomes three, the middle one a
      // single block on the data file: header (magic, 3 entries, room for 4, depth 0),
      // then (logical block, length, physical block) per entry.
      const int64_t first = DebugfsBlock(disk, "/swapfile", 0);
      // Checks that the last of the 512 blocks lies where an unbroken run would put it. The
      // rewritten entries rely on this, as they compute the later blocks from first.
      ASSERT_EQ(DebugfsBlock(disk, "/swapfile", 511), first + 511);
      // The lengths 1 + 1 + 510 still cover all 512 blocks, and logical block 2 still maps to
      // first + 2, so nothing but block 1 moves. block[2] keeps its value.
      const std::vector<std::pair<const char*, int64_t>> words = {
          {"block[0]", 0x0003F30A}, {"block[1]", 4},  {"block[3]", 0},
          {"block[4]", 1},          {"block[5]", first}, {"block[6]", 1},
          {"block[7]", 1},          {"block[8]", dataBlock}, {"block[9]", 2},
          {"block[10]", 510},       {"block[11]", first + 2}};
      for (const auto& [field, value] : words) setField(field, value);
    }
    // Asks debugfs again, so the trim is judged on a volume that really has the cross-link.
    ASSERT_EQ(DebugfsBlock(disk, "/swapfile", 1), dataBlock);
    const TBytesV before = test::ReadFileRange(disk, static_cast<uint64_t>(dataBlock) * 4096, 4096);

    TTrimOptions options = DefaultTrimOptions();
    options.Discards = AllDiscards;
    const std::string out = dir / "out.img";
    ::unlink(out.c_str());
    auto report = TrimToFile(disk, out, options, "", nullptr);
    ASSERT_TRUE(report->Verified);
    // One shared block is enough to keep the whole swap file, not just the page that is shared.
    EXPECT_EQ(report->DiscardedBytes, 0);
    ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
    EXPECT_NE(report->Analysis->Volumes[0].Note.find("swapfile shares clusters with inode "),
              std::string::npos)
        << report->Analysis->Volumes[0].Note;
    EXPECT_EQ(test::ReadFileRange(out, static_cast<uint64_t>(dataBlock) * 4096, 4096), before);
    RunOrFail("debugfs -R " + ShellQuote("dump /data.bin " + (dir / "data.out")) + " " +
              ShellQuote(out) + " 2>&1");
    EXPECT_EQ(test::ReadFileBytes(dir / "data.out"), test::ReadFileBytes(files + "/data.bin"));

    // The same volume without the cross-link: the swap file is discarded.
    ::unlink(disk.c_str());
    ::unlink(out.c_str());
    RunOrFail("mkfs.ext4 -q -F -b 4096 -O " + std::string(row.features) + " -d " + ShellQuote(files) +
              " " + ShellQuote(disk) + " 16M 2>&1");
    // The rebuilt volume has to put the swap page where the first build did, so the missing
    // cross-link is the difference between the two trims.
    ASSERT_EQ(DebugfsBlock(disk, "/swapfile", 1), swapBlock);
    report = TrimToFile(disk, out, options, "", nullptr);
    EXPECT_GT(report->DiscardedBytes, MiB);
    EXPECT_EQ(report->Analysis->Volumes[0].Note, "");
    ::unlink(out.c_str());
  }
}

// Reads count bytes, at most 8, lowest first: 34 12 gives 0x1234. at() throws past the end, so a
// wrong offset into the volume fails the test instead of reading stray memory.
uint64_t LoadLe(const TBytesV& bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= static_cast<uint64_t>(bytes.at(at + i)) << (8 * i);
  return value;
}

TEST_F(TrimSafety, APageFileCrossLinkedOntoAnotherFileIsNotDiscarded) {
  PELMOR_REQUIRE_TOOL("mkntfs", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("ntfscp", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("ntfsinfo", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("ntfscat", "ntfs-3g");
  TTempDir dir;
  const std::string disk = dir / "ntfs.img";
  test::WriteFileBytes(disk, Garbage(16 * MiB, 31));
  RunOrFail("mkntfs -F -q -Q -s 512 -c 4096 " + ShellQuote(disk) + " >/dev/null 2>&1");
  test::WriteFileBytes(dir / "pagefile", Garbage(300000, 32));
  test::WriteFileBytes(dir / "keep", Garbage(500000, 33));
  RunOrFail("ntfscp " + ShellQuote(disk) + " " + ShellQuote(dir / "keep") + " /keep.bin");
  RunOrFail("ntfscp " + ShellQuote(disk) + " " + ShellQuote(dir / "pagefile") + " /pagefile.sys");
  const auto keepRuns = NtfsRuns(disk, "/keep.bin");
  const auto pageRuns = NtfsRuns(disk, "/pagefile.sys");
  ASSERT_EQ(keepRuns.size(), 1u);
  ASSERT_EQ(pageRuns.size(), 1u);
  // 300000 bytes take 74 clusters and 500000 take 123, so the moved run lies wholly inside
  // keep.bin. One run per file is required above because the patch below rewrites a single run.
  ASSERT_LE(pageRuns[0].second, keepRuns[0].second);
  const TBytesV source = test::ReadFileBytes(disk);
  const int64_t keepStart = keepRuns[0].first * 4096;
  const int64_t keepBytes = 500000;

  // The page file's MFT entry: its one data run now starts on keep.bin's first cluster.
  const std::string info =
      RunOrFail("ntfsinfo -F /pagefile.sys " + ShellQuote(disk) + " 2>/dev/null");
  const size_t at = info.find("Dumping Inode ");
  ASSERT_NE(at, std::string::npos);
  const int64_t record = std::stoll(info.substr(at + 14));
  TBytesV bytes = source;
  // Byte 48 of the boot sector holds the first cluster of the MFT, and entries are 1024 bytes
  // long: with the MFT at cluster 4, entry 64 lies at 16384 + 65536 = 81920. The signature check
  // that follows catches a wrong offset.
  const int64_t mft = static_cast<int64_t>(LoadLe(bytes, 48, 8)) * 4096 + record * 1024;
  ASSERT_EQ(std::string(bytes.begin() + mft, bytes.begin() + mft + 4), "FILE");
  size_t attr = static_cast<size_t>(mft) + LoadLe(bytes, static_cast<size_t>(mft) + 20, 2);
  size_t lcnAt = 0, lcnBytes = 0;
  // Walks the attributes by the length at offset 4 until the end mark. The one wanted is the
  // unnamed data attribute (type 0x80, name length 0) that is stored outside the entry (byte 8 is
  // 1).
  while (LoadLe(bytes, attr, 4) != 0xFFFFFFFF) {
    if (LoadLe(bytes, attr, 4) == 0x80 && bytes[attr + 8] == 1 && bytes[attr + 9] == 0) {
      // The first byte of a run packs two sizes: the low half for the length field, the high half
      // for the cluster field. For 0x21 the cluster starts 2 bytes after it and is 2 bytes long.
      const size_t run = attr + LoadLe(bytes, attr + 32, 2);
      lcnAt = run + 1 + (bytes[run] & 0xF);
      lcnBytes = bytes[run] >> 4;
      break;
    }
    attr += LoadLe(bytes, attr + 4, 4);
  }
  ASSERT_GT(lcnAt, 0u);
  // The cluster found by hand has to agree with ntfsinfo before anything is overwritten. A file's
  // first run counts from cluster 0, so the stored value is the cluster itself.
  ASSERT_EQ(static_cast<int64_t>(LoadLe(bytes, lcnAt, lcnBytes)), pageRuns[0].first);
  // The field is signed, so its top bit has to stay clear: in 2 bytes the new cluster must be
  // below 32768.
  ASSERT_LT(keepRuns[0].first, int64_t{1} << (8 * lcnBytes - 1));  // fits, positive
  // The fix-ups guard the last two bytes of every 512; the run lies clear of them.
  for (size_t i = lcnAt; i < lcnAt + lcnBytes; ++i) ASSERT_LT((i - static_cast<size_t>(mft)) % 512, 510u);
  // Written low byte first into the same number of bytes, so the run's first byte and the size of
  // the entry stay valid.
  for (size_t i = 0; i < lcnBytes; ++i)
    bytes[lcnAt + i] = static_cast<uint8_t>(static_cast<uint64_t>(keepRuns[0].first) >> (8 * i));
  test::WriteFileBytes(disk, bytes);
  ASSERT_EQ(NtfsRuns(disk, "/pagefile.sys")[0].first, keepRuns[0].first);

  TTrimOptions options = DefaultTrimOptions();
  options.Discards = AllDiscards;
  const std::string out = dir / "out.img";
  auto report = TrimToFile(disk, out, options, "", nullptr);
  ASSERT_TRUE(report->Verified);
  EXPECT_EQ(report->DiscardedBytes, 0);
  ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
  EXPECT_NE(report->Analysis->Volumes[0].Note.find("pagefile.sys shares clusters with MFT entry "),
            std::string::npos)
      << report->Analysis->Volumes[0].Note;
  // The shared clusters are compared over the full length of keep.bin, which also covers the part
  // that the page file does not reach.
  EXPECT_EQ(test::ReadFileRange(out, static_cast<uint64_t>(keepStart), keepBytes),
            test::ReadFileRange(disk, static_cast<uint64_t>(keepStart), keepBytes));
  RunOrFail("ntfscat " + ShellQuote(out) + " /keep.bin > " + ShellQuote(dir / "keep.out"));
  EXPECT_EQ(test::ReadFileBytes(dir / "keep.out"), test::ReadFileBytes(dir / "keep"));
}

}  // namespace
}  // namespace pelmor
