// A disk whose partition is an LVM physical volume holding an ext4 and a swap logical
// volume, trimmed and checked with e2fsck through the volume's segments.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/trim.h"
#include "tests/support/testtools.h"
#include "tests/volumes/lvmbuilder.h"
#include "tests/volumes/lvmtools.h"
#include "tests/volumes/tablebuilder.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using namespace pelmor::test;
using TSegs = std::vector<std::pair<int64_t, int64_t>>;

constexpr int64_t kLvmPartStart = MiB;
constexpr int64_t kLvmPartSize = 44 * MiB;
constexpr int64_t kLvmDiskSize = 48 * MiB;

std::vector<uint8_t> Range(const std::string& path, int64_t offset, int64_t count) {
  return ReadFileRange(path, static_cast<uint64_t>(offset), static_cast<size_t>(count));
}

// The partition once held a swap area over old data, and its header (sectors 2 to 7, which
// hold no part of the LVM label) is still there: today's lvm2 wipes it, other tools that
// write labels do not, so the test puts it back once lvm2 is done. The valid label must win over it, or the whole physical
// volume, logical volumes and all, would be read as one swap area and freed with it.
TEST(LvmTrim, Ext4AndSwapVolumesOverAStaleSwapSignature) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  TTempDir dir;
  const std::string disk = dir / "disk.img";
  const std::string part = dir / "part.img";
  RunOrFail("head -c " + std::to_string(kLvmPartSize) + " /dev/urandom > " + ShellQuote(part) +
            " && mkswap -q " + ShellQuote(part) + " 2>&1");
  MakeSparseFile(disk, kLvmDiskSize);
  RunOrFail("printf 'label: dos\\nstart=2048, size=" + std::to_string(kLvmPartSize / 512) +
            ", type=8e\\n' | sfdisk -q " + ShellQuote(disk) + " 2>&1");
  RunOrFail("dd if=" + ShellQuote(part) + " of=" + ShellQuote(disk) +
            " bs=1M seek=1 conv=notrunc status=none");

  TSegs root, swap;
  bool madeByLvm = false;
  if (HaveTool("lvm", "lvm2")) {
    TLvmLoops loops(dir, disk);
    const std::string device = loops.Attach(kLvmPartStart, kLvmPartSize);
    if (!device.empty()) {
      loops.Configure();
      loops.LvmOrFail("pvcreate -y " + device);
      loops.LvmOrFail("vgcreate -s 1m vgt " + device);
      loops.LvmOrFail("lvcreate --driverloaded n -an -Zn -L 8m -n root vgt");
      loops.LvmOrFail("lvcreate --driverloaded n -an -Zn -L 4m -n swap vgt");
      // A quoted config value lands in the metadata's description as \"...\".
      loops.LvmOrFail("lvextend --driverloaded n -L 16m vgt/root --config 'log { prefix = \"  \" }'");
      for (const auto& s : loops.Segments("vgt", MiB))
        (s.Lv == "root" ? root : swap).push_back({s.DiskOffset, s.Length});
      madeByLvm = true;
    }
  }
  if (!madeByLvm) {
    // Without loop devices: the same layout from the template.
    TMemoryDisk memory(kLvmDiskSize);
    TLvmPvShape shape;
    shape.Start = kLvmPartStart;
    shape.PvId = RawPvId("TEMPLATE");
    shape.Text = LvmVgText("vgt", "vgt-id", 4, 2048, {{"pv0", shape.PvId, 2048, 43}},
                          {{"root", true, {{0, 8, "striped", {{"pv0", 0}}}, {8, 8, "striped", {{"pv0", 12}}}}},
                           {"swap", true, {{0, 4, "striped", {{"pv0", 8}}}}}});
    WriteLvmPv(memory, shape);
    WriteMemoryDiskInto(memory, disk);
    root = {{kLvmPartStart + MiB, 8 * MiB}, {kLvmPartStart + 13 * MiB, 8 * MiB}};
    swap = {{kLvmPartStart + 9 * MiB, 4 * MiB}};
  }
  PatchFileBytes(disk, kLvmPartStart + 1024, Range(part, 1024, 3072));
  ASSERT_EQ(root, (TSegs{{kLvmPartStart + MiB, 8 * MiB}, {kLvmPartStart + 13 * MiB, 8 * MiB}}));
  ASSERT_EQ(swap, (TSegs{{kLvmPartStart + 9 * MiB, 4 * MiB}}));
  const std::vector<uint8_t> stale = Range(disk, kLvmPartStart + 4086, 10);
  ASSERT_EQ(std::string(stale.begin(), stale.end()), "SWAPSPACE2");
  if (madeByLvm) {
    const std::vector<uint8_t> area = Range(disk, kLvmPartStart + 4096, MiB - 4096);
    EXPECT_NE(std::string(area.begin(), area.end()).find("\\\"  \\\""), std::string::npos)
        << "lvm2 wrote no escaped quote";
  }

  // ext4 over old data (no discard), with files; and a swap area.
  const std::string content = dir / "content";
  RunOrFail("mkdir -p " + ShellQuote(content) + " && head -c 1500000 /dev/urandom > " +
            ShellQuote(content + "/one") + " && head -c 300000 /dev/urandom > " +
            ShellQuote(content + "/two") + " && echo hello > " + ShellQuote(content + "/three"));
  const std::string rootImage = dir / "root.img";
  RunOrFail("head -c 16777216 /dev/urandom > " + ShellQuote(rootImage) +
            " && mkfs.ext4 -q -F -b 4096 -E nodiscard -L lvroot -d " + ShellQuote(content) + " " +
            ShellQuote(rootImage) + " 2>&1");
  const std::string swapImage = dir / "swap.img";
  RunOrFail("head -c 4194304 /dev/urandom > " + ShellQuote(swapImage) + " && mkswap -q " +
            ShellQuote(swapImage) + " 2>&1");
  PutIntoSegments(rootImage, disk, root);
  PutIntoSegments(swapImage, disk, swap);

  RegisterContainerClasses();
  RegisterVolumeReaders();
  TTrimOptions options = DefaultTrimOptions();
  options.Discards.Swap = true;
  const std::string out = dir / "out.img";
  const auto report = TrimToFile(disk, out, options, "", nullptr);
  ASSERT_TRUE(report->Verified);
  const auto& volumes = report->Analysis->Volumes;
  ASSERT_EQ(volumes.size(), 4u);
  EXPECT_EQ(volumes[0].Reason, "LVM physical volume, its logical volumes follow");
  EXPECT_EQ(volumes[0].Kind, TFsKind::fkUnknown);
  EXPECT_EQ(volumes[1].Partition.Name, "vgt/root, piece 1 of 2");
  EXPECT_EQ(volumes[1].Kind, TFsKind::fkExt4) << volumes[1].Reason;
  EXPECT_EQ(volumes[1].Label, "lvroot");
  EXPECT_EQ(volumes[2].Partition.Name, "vgt/root, piece 2 of 2");
  EXPECT_EQ(volumes[2].Kind, TFsKind::fkExt4);
  EXPECT_EQ(volumes[3].Partition.Name, "vgt/swap");
  EXPECT_EQ(volumes[3].Kind, TFsKind::fkSwap) << volumes[3].Reason;
  EXPECT_GT(SavedBytes(*report), 8 * MiB);

  // The file system, read back out of the trimmed copy's segments: clean, every file equal.
  const std::string rootBack = dir / "root-back.img";
  GetFromSegments(out, rootBack, root);
  const TCommandResult fsck = RunCommand("e2fsck -fn " + ShellQuote(rootBack) + " 2>&1");
  EXPECT_EQ(fsck.ExitCode, 0) << fsck.Out;
  for (const char* name : {"one", "two", "three"}) {
    const std::string back = dir / (std::string(name) + ".back");
    RunOrFail("debugfs -R " + ShellQuote(std::string("dump /") + name + " " + back) + " " +
              ShellQuote(rootBack) + " 2>&1");
    EXPECT_EQ(ReadFileBytes(back), ReadFileBytes(content + "/" + name)) << name;
  }
  // Label, metadata area and every extent outside the logical volumes are kept as they are;
  // the swap area's header is kept and its pages are freed.
  EXPECT_EQ(Range(out, 0, kLvmPartStart + MiB), Range(disk, 0, kLvmPartStart + MiB));
  EXPECT_EQ(Range(out, kLvmPartStart + 21 * MiB, kLvmDiskSize - kLvmPartStart - 21 * MiB),
            Range(disk, kLvmPartStart + 21 * MiB, kLvmDiskSize - kLvmPartStart - 21 * MiB));
  EXPECT_EQ(Range(out, swap[0].first, 4096), Range(disk, swap[0].first, 4096));
  EXPECT_EQ(Range(out, swap[0].first + MiB, 3 * MiB), std::vector<uint8_t>(3 * MiB, 0));
}

}  // namespace
}  // namespace pelmor
