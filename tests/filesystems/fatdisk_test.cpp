// A Windows-style MBR disk with a FAT16 partition next to ext3 and NTFS, every partition's
// free space full of pseudo-random bytes, trimmed: each file system still checks clean, the
// FAT files read back equal, and no free FAT cluster survives in the output.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/analyse.h"
#include "engine/trim/trim.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;


// Three partition images are formatted on top of seeded random bytes, copied with dd into one MBR
// disk, and the disk goes through TrimToFile. The partitions are then cut out of the output and
// handed to the file systems' own checkers. Formatting leaves the random bytes in clusters it does
// not write, so a free cluster that kept its data shows up as non-zero. For FAT, the data start
// and the cluster counts come from the text fsck.vfat prints, and a cluster walk is compared with
// them. Container classes and volume readers are registered before the trim.
int64_t DiskNumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  // std::stoll skips leading blanks and stops at the first character that is not a digit, so
  // further text may follow the number on the same line.
  return std::stoll(text.substr(at + label.size()));
}

TEST(FatDisk, MbrWithFat16Ext3AndNtfsTrimsTheFreeFatClusters) {
  for (const auto& [tool, package] : std::vector<std::pair<std::string, std::string>>{
           {"sfdisk", "fdisk"}, {"mkfs.vfat", "dosfstools"}, {"fsck.vfat", "dosfstools"},
           {"mcopy", "mtools"}, {"mke2fs", "e2fsprogs"}, {"mkntfs", "ntfs-3g"},
           {"ntfsfix", "ntfs-3g"}})
    if (!test::HaveTool(tool, package)) GTEST_SKIP() << "needs " << tool << " from " << package;
  TTempDir dir;
  const std::string fat = dir / "fat.part", ext = dir / "ext.part", ntfs = dir / "ntfs.part";
  test::WriteFileBytes(fat, test::RandomBytes(16 * MiB, 31));
  // Four sectors of 512 bytes give 2048-byte clusters. The trim's BlockSize and the cluster walk
  // at the end both rely on that size.
  RunOrFail("mkfs.vfat -F 16 -s 4 -n WINDATA " + ShellQuote(fat) + " 2>&1");
  std::map<std::string, std::vector<uint8_t>> files;
  files["REPORT.DOC"] = test::RandomBytes(700000, 32);
  files["NOTES.TXT"] = test::RandomBytes(3000, 33);
  for (const auto& [name, bytes] : files) {
    test::WriteFileBytes(dir / "local", bytes);
    RunOrFail("mcopy -i " + ShellQuote(fat) + " " + ShellQuote(dir / "local") + " ::" + name);
  }
  test::WriteFileBytes(ext, test::RandomBytes(16 * MiB, 34));
  // Without nodiscard, mke2fs may discard the image's blocks first, which would remove the random
  // bytes the trim is meant to meet.
  RunOrFail("mke2fs -q -F -t ext3 -E nodiscard " + ShellQuote(ext) + " 2>&1");
  test::WriteFileBytes(ntfs, test::RandomBytes(16 * MiB, 35));
  RunOrFail("mkntfs -F -q -Q -s 512 -p 2048 " + ShellQuote(ntfs) + " 2>&1");

  // Partitions of 16 MiB at 1, 17 and 33 MiB.
  const std::string disk = dir / "disk.img";
  test::MakeSparseFile(disk, 50 * MiB);
  RunOrFail("printf 'label: dos\\nstart=2048, size=32768, type=6\\nstart=34816, size=32768, "
            "type=83\\nstart=67584, size=32768, type=7\\n' | sfdisk -q " + ShellQuote(disk) + " 2>&1");
  int index = 0;
  // The first pass seeks 1 MiB, the next 17 and 33, matching the table's start sectors 2048, 34816
  // and 67584. notrunc keeps the disk file's length and what lies behind the copied range.
  for (const std::string& part : {fat, ext, ntfs})
    RunOrFail("dd if=" + ShellQuote(part) + " of=" + ShellQuote(disk) + " bs=1M seek=" +
              std::to_string(1 + 16 * index++) + " conv=notrunc status=none");

  RegisterContainerClasses();
  RegisterVolumeReaders();
  TTrimOptions options = DefaultTrimOptions();
  options.BlockSize = 2048;  // one FAT cluster: the FAT's data area starts 2 KiB-aligned
  const std::string output = dir / "out.img";
  auto report = TrimToFile(disk, output, options, "", nullptr);
  ASSERT_EQ(report->Analysis->Volumes.size(), 3u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, TFsKind::fkFat16);
  EXPECT_EQ(report->Analysis->Volumes[0].Label, "WINDATA");
  EXPECT_EQ(report->Analysis->Volumes[1].Kind, TFsKind::fkExt3);
  EXPECT_EQ(report->Analysis->Volumes[2].Kind, TFsKind::fkNtfs);
  EXPECT_TRUE(report->Verified);

  auto cut = [&](int i, const std::string& name) {
    const std::string part = dir / name;
    RunOrFail("dd if=" + ShellQuote(output) + " of=" + ShellQuote(part) + " bs=1M skip=" +
              std::to_string(1 + 16 * i) + " count=16 status=none");
    return part;
  };
  const std::string fatOut = cut(0, "fat.out");
  const auto fsck = RunCommand("fsck.vfat -n -v " + ShellQuote(fatOut));
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Out << fsck.Err;
  for (const auto& [name, bytes] : files) {
    RunOrFail("mcopy -n -i " + ShellQuote(fatOut) + " ::" + name + " " + ShellQuote(dir / "back"));
    EXPECT_TRUE(test::ReadFileBytes(dir / "back") == bytes) << name;
  }
  // Free clusters held random bytes; after the trim only the used ones hold anything.
  const int64_t dataStart = DiskNumberAfter(fsck.Out, "Data area starts at byte ");
  // The summary ends like ", 180/8167 clusters". The last slash separates used from total, and the
  // nearest ", " before it marks where the used count begins, giving 180 and 8167.
  const size_t slash = fsck.Out.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  const int64_t used = std::stoll(fsck.Out.substr(fsck.Out.rfind(", ", slash) + 2));
  const int64_t total = std::stoll(fsck.Out.substr(slash + 1));
  const std::vector<uint8_t> bytes = test::ReadFileBytes(fatOut);
  int64_t nonZero = 0;
  for (int64_t c = 0; c < total; ++c) {
    const uint8_t* p = bytes.data() + dataStart + c * 2048;
    for (int64_t i = 0; i < 2048; ++i)
      if (p[i] != 0) {
        ++nonZero;
        break;
      }
  }
  // A used cluster may itself hold nothing but zeros, so the count may fall below the used figure
  // but not exceed it. The check after it rules out an output that is zero throughout.
  EXPECT_LE(nonZero, used);
  EXPECT_GT(nonZero, 0);

  const auto e2fsck = RunCommand("e2fsck -fn " + ShellQuote(cut(1, "ext.out")));
  EXPECT_EQ(e2fsck.ExitCode, 0) << e2fsck.Out << e2fsck.Err;
  const auto ntfsfix = RunCommand("ntfsfix -n " + ShellQuote(cut(2, "ntfs.out")));
  EXPECT_EQ(ntfsfix.ExitCode, 0) << ntfsfix.Out << ntfsfix.Err;
}

}  // namespace
}  // namespace pelmor
