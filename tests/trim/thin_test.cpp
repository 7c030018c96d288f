// A thin pool in an LVM volume group: metadata written by thin_restore into the pool's
// metadata volume, an ext4 thin volume and a snapshot sharing its chunks, written through
// the mapping into the data volume over old data, and a swap area in a third thin volume;
// trimmed with swap discarded, both file systems checked with e2fsck through their mappings.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/trim.h"
#include "engine/filesystems/walk.h"
#include "engine/containers/open.h"
#include "tests/support/testtools.h"
#include "tests/volumes/lvmbuilder.h"
#include "tests/volumes/lvmtools.h"
#include "tests/volumes/tablebuilder.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using namespace pelmor::test;

constexpr int64_t Chunk = 65536;
constexpr int64_t DiskSize = 64 * MiB;
constexpr int64_t PvStart = MiB;
constexpr int64_t Extent0 = 2 * MiB;               // pe_start 1 MiB into the partition
constexpr int64_t MetaAt = Extent0;                // pool_tmeta: extents 0..3
constexpr int64_t DataAt = Extent0 + 4 * MiB;      // pool_tdata: extents 4..35
constexpr int64_t DataBlocks = 32 * MiB / Chunk;   // 512
constexpr int64_t ThinSize = 16 * MiB;

std::vector<uint8_t> Range(const std::string& path, int64_t offset, int64_t count) {
  return ReadFileRange(path, static_cast<uint64_t>(offset), static_cast<size_t>(count));
}

// Virtual chunk v of the thin volume lies in data block 7v mod 512.
int64_t DataBlockOf(int64_t v) { return (7 * v) % DataBlocks; }

TEST(ThinPoolTrim, Ext4InAThinVolumeAndItsSnapshot) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  TTempDir dir;

  // The snapshot keeps the file system as it was; the volume itself has since deleted "one",
  // whose chunks are then free in the volume but live in the snapshot.
  const std::string content = dir / "content";
  RunOrFail("mkdir -p " + ShellQuote(content) + " && head -c 700000 /dev/urandom > " +
            ShellQuote(content + "/one") + " && seq 1 30000 > " + ShellQuote(content + "/two"));
  const std::string snapFs = dir / "snap.img";
  RunOrFail("mkfs.ext4 -q -F -b 4096 -L thinroot -d " + ShellQuote(content) + " " + ShellQuote(snapFs) + " 16M 2>&1");
  const std::string thinFs = dir / "thin.img";
  RunOrFail("cp " + ShellQuote(snapFs) + " " + ShellQuote(thinFs) + " && debugfs -w -R 'rm /one' " +
            ShellQuote(thinFs) + " 2>&1");
  const std::vector<uint8_t> fsBytes[2] = {ReadFileBytes(thinFs), ReadFileBytes(snapFs)};
  ASSERT_EQ(static_cast<int64_t>(fsBytes[0].size()), ThinSize);
  // Where each device maps its chunks: shared where both hold the same bytes, a block of its
  // own for the snapshot where they differ.
  std::vector<std::pair<int64_t, int64_t>> mapping[2];  // (virtual chunk, data block)
  std::set<int64_t> used;
  for (int64_t v = 0; v < ThinSize / Chunk; ++v) used.insert(DataBlockOf(v));
  int64_t spare = 0;
  int shared = 0;
  for (int64_t v = 0; v < ThinSize / Chunk; ++v) {
    const bool inThin = !IsAllZero(fsBytes[0].data() + v * Chunk, Chunk);
    const bool inSnap = !IsAllZero(fsBytes[1].data() + v * Chunk, Chunk);
    if (!inThin && !inSnap) continue;
    const bool same = std::equal(fsBytes[0].begin() + v * Chunk, fsBytes[0].begin() + (v + 1) * Chunk,
                                 fsBytes[1].begin() + v * Chunk);
    mapping[0].push_back({v, DataBlockOf(v)});
    if (same) {
      mapping[1].push_back({v, DataBlockOf(v)});
      ++shared;
    } else {
      while (used.count(spare)) ++spare;
      used.insert(spare);
      mapping[1].push_back({v, spare});
    }
  }
  // A third thin volume holds a swap area of 1 MiB in 16 chunks of its own.
  std::vector<int64_t> swapBlocks;
  while (static_cast<int>(swapBlocks.size()) < 16) {
    while (used.count(spare)) ++spare;
    used.insert(spare);
    swapBlocks.push_back(spare);
  }
  ASSERT_GT(shared, 5);
  ASSERT_LT(shared, static_cast<int>(mapping[1].size()));

  // Pool metadata: device 1 the volume, device 2 its snapshot.
  std::string xml = "<superblock uuid=\"\" time=\"1\" transaction=\"2\" flags=\"0\" version=\"2\" "
                    "data_block_size=\"128\" nr_data_blocks=\"" + std::to_string(DataBlocks) + "\">\n";
  for (int device = 1; device <= 2; ++device) {
    const auto& map = mapping[device - 1];
    xml += "<device dev_id=\"" + std::to_string(device) + "\" mapped_blocks=\"" +
           std::to_string(map.size()) + "\" transaction=\"0\" creation_time=\"0\" snap_time=\"1\">\n";
    for (const auto& [v, d] : map)
      xml += "<single_mapping origin_block=\"" + std::to_string(v) + "\" data_block=\"" +
             std::to_string(d) + "\" time=\"0\"/>\n";
    xml += "</device>\n";
  }
  xml += "<device dev_id=\"3\" mapped_blocks=\"16\" transaction=\"0\" creation_time=\"0\" snap_time=\"1\">\n";
  for (int64_t v = 0; v < 16; ++v)
    xml += "<single_mapping origin_block=\"" + std::to_string(v) + "\" data_block=\"" +
           std::to_string(swapBlocks[static_cast<size_t>(v)]) + "\" time=\"0\"/>\n";
  xml += "</device>\n</superblock>\n";
  WriteFileBytes(dir / "pool.xml", std::vector<uint8_t>(xml.begin(), xml.end()));
  const std::string meta = dir / "meta.bin";
  MakeSparseFile(meta, 4 * MiB);
  RunOrFail("thin_restore -q -i " + ShellQuote(dir / "pool.xml") + " -o " + ShellQuote(meta) + " 2>&1");

  // The disk: one LVM partition over old data; the group's metadata from the template.
  const std::string disk = dir / "disk.img";
  RunOrFail("head -c " + std::to_string(DiskSize) + " /dev/urandom > " + ShellQuote(disk));
  RunOrFail("printf 'label: dos\\nstart=2048, size=122880, type=8e\\n' | sfdisk -q " + ShellQuote(disk) + " 2>&1");
  TMemoryDisk labels(DiskSize);
  TLvmPvShape shape;
  shape.Start = PvStart;
  shape.PvId = RawPvId("THINPV");
  using S = TLvmSegText;
  shape.Text = LvmVgText(
      "vg", "vg-id", 9, 2048, {{"pv0", shape.PvId, 2048, 59}},
      {{"pool", true, {S{0, 32, "thin-pool", {}, "metadata = \"pool_tmeta\"\npool = \"pool_tdata\"\n"
                                                "transaction_id = 2\nchunk_size = 128\n"}}},
       {"pool_tmeta", false, {S{0, 4, "striped", {{"pv0", 0}}}}},
       {"pool_tdata", false, {S{0, 32, "striped", {{"pv0", 4}}}}},
       {"thin1", true, {S{0, 16, "thin", {}, "thin_pool = \"pool\"\ntransaction_id = 0\ndevice_id = 1\n"}}},
       {"snap", true, {S{0, 16, "thin", {}, "thin_pool = \"pool\"\ntransaction_id = 1\ndevice_id = 2\n"
                                           "origin = \"thin1\"\n"}}},
       {"sw", true, {S{0, 1, "thin", {}, "thin_pool = \"pool\"\ntransaction_id = 1\ndevice_id = 3\n"}}},
       {"lin", true, {S{0, 4, "striped", {{"pv0", 40}}}}}});
  // lvm2 makes the group when it can (the thin layout applied with vgcfgrestore, as lvm2
  // makes none without device-mapper); otherwise the template writes it.
  bool madeByLvm = false;
  if (HaveTool("lvm", "lvm2")) {
    TLvmLoops loops(dir, disk);
    const std::string device = loops.Attach(PvStart, 60 * MiB);
    if (!device.empty()) {
      loops.Configure();
      loops.LvmOrFail("pvcreate -y " + device);
      loops.LvmOrFail("vgcreate -s 1m vg " + device);
      loops.LvmOrFail("vgcfgbackup -f " + ShellQuote(dir / "vg.txt") + " vg");
      const std::vector<uint8_t> backup = ReadFileBytes(dir / "vg.txt");
      std::string text(backup.begin(), backup.end());
      text.insert(text.rfind('}'), LvmLogicalVolumesSection(shape.Text));
      TLvmLoops::WriteText(dir / "vg-thin.txt", text);
      loops.LvmOrFail("vgcfgrestore --driverloaded n --force -f " + ShellQuote(dir / "vg-thin.txt") + " vg");
      const std::string pvs = loops.LvmOrFail("pvs --noheadings --units s --nosuffix -o pe_start,pv_pe_count 2>/dev/null");
      EXPECT_NE(pvs.find("2048"), std::string::npos) << pvs;
      madeByLvm = true;
    }
  }
  if (!madeByLvm) {
    WriteLvmPv(labels, shape);
    RunOrFail("dd if=/dev/zero of=" + ShellQuote(disk) + " bs=1M seek=1 count=1 conv=notrunc status=none");
    WriteMemoryDiskInto(labels, disk);
  }
  PatchFileBytes(disk, MetaAt, ReadFileBytes(meta));
  for (int device = 0; device < 2; ++device)
    for (const auto& [v, d] : mapping[device])
      PatchFileBytes(disk, static_cast<uint64_t>(DataAt + d * Chunk),
                     std::vector<uint8_t>(fsBytes[device].begin() + v * Chunk,
                                          fsBytes[device].begin() + (v + 1) * Chunk));

  const std::string swapImage = dir / "swap.img";
  RunOrFail("head -c 1048576 /dev/urandom > " + ShellQuote(swapImage) + " && mkswap -q " + ShellQuote(swapImage) + " 2>&1");
  const std::vector<uint8_t> swapBytes = ReadFileBytes(swapImage);
  for (int64_t v = 0; v < 16; ++v)
    PatchFileBytes(disk, static_cast<uint64_t>(DataAt + swapBlocks[static_cast<size_t>(v)] * Chunk),
                   std::vector<uint8_t>(swapBytes.begin() + v * Chunk, swapBytes.begin() + (v + 1) * Chunk));

  RegisterContainerClasses();
  RegisterVolumeReaders();
  {
    SCOPED_TRACE(madeByLvm ? "group made by lvm2" : "group from the template");
    const auto container = OpenImage(disk);
    TDiskLayout layout;
    const TVolumeMapArray maps = WalkDisk(*container, layout);
    ASSERT_EQ(layout.Partitions.size(), 7u);
    EXPECT_EQ(layout.Partitions[1].TypeText, "LVM thin pool metadata");
    EXPECT_EQ(layout.Partitions[1].Name, "vg/pool_tmeta");
    EXPECT_EQ(maps[1]->Reason, "thin pool metadata, kept as it is");
    EXPECT_EQ(layout.Partitions[2].TypeText, "LVM thin pool");
    EXPECT_EQ(maps[2]->Kind, TFsKind::fkThinPool) << maps[2]->Reason;
    EXPECT_EQ(maps[2]->Version, "64 KB chunks, 3 thin volumes");
    ASSERT_EQ(maps[2]->Discardables.size(), 1u);
    EXPECT_EQ(maps[2]->Discardables[0].Name, "sw: swap area");
    EXPECT_EQ(layout.Partitions[5].Name, "vg/sw (device 3)");
    EXPECT_EQ(maps[5]->Kind, TFsKind::fkSwap) << maps[5]->Reason;
    EXPECT_EQ(layout.Partitions[3].Name, "vg/thin1 (device 1)");
    EXPECT_EQ(layout.Partitions[4].Name, "vg/snap (device 2, snapshot of thin1)");
    for (int i = 3; i <= 4; ++i) {
      EXPECT_TRUE(layout.Partitions[i].Virtual);
      EXPECT_EQ(layout.Partitions[i].Parent, 3);
      EXPECT_TRUE(maps[i]->Virtual);
      EXPECT_EQ(maps[i]->Kind, TFsKind::fkExt4) << maps[i]->Reason;
      EXPECT_EQ(maps[i]->Label, "thinroot");
    }
    EXPECT_EQ(layout.Partitions[6].Name, "vg/lin");
  }

  TTrimOptions options = DefaultTrimOptions();
  options.ZeroFree = true;  // free chunks inside kept blocks read as zeros too
  options.Discards.Swap = true;
  const std::string out = dir / "out.img";
  const auto report = TrimToFile(disk, out, options, "", nullptr);
  ASSERT_TRUE(report->Verified);

  // Both file systems read back through their mappings from the trimmed copy: clean, and
  // the snapshot still holds "one", whose chunks the volume itself calls free.
  for (int device = 0; device < 2; ++device) {
    SCOPED_TRACE(device == 0 ? "volume" : "snapshot");
    std::vector<uint8_t> back(static_cast<size_t>(ThinSize), 0);
    for (const auto& [v, d] : mapping[device]) {
      const std::vector<uint8_t> chunk = Range(out, DataAt + d * Chunk, Chunk);
      std::copy(chunk.begin(), chunk.end(), back.begin() + v * Chunk);
    }
    const std::string fsBack = dir / "back.img";
    WriteFileBytes(fsBack, back);
    const TCommandResult fsck = RunCommand("e2fsck -fn " + ShellQuote(fsBack) + " 2>&1");
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Out;
    for (const char* name : {"one", "two"}) {
      if (device == 0 && std::string(name) == "one") continue;
      const std::string file = dir / (std::string(name) + ".back");
      RunOrFail("debugfs -R " + ShellQuote(std::string("dump /") + name + " " + file) + " " + ShellQuote(fsBack) + " 2>&1");
      EXPECT_EQ(ReadFileBytes(file), ReadFileBytes(content + "/" + name)) << name;
    }
  }
  // Unprovisioned chunks of the pool held old data and are freed; the metadata volume, the
  // labels and everything outside the pool's data volume stay as they were.
  // The swap area's header page is kept, its other pages are discarded.
  const int64_t swapAt = DataAt + swapBlocks[0] * Chunk;
  EXPECT_EQ(Range(out, swapAt, 4096), Range(disk, swapAt, 4096));
  EXPECT_EQ(Range(out, swapAt + 4096, Chunk - 4096), std::vector<uint8_t>(Chunk - 4096, 0));
  for (size_t v = 1; v < 16; ++v)
    EXPECT_EQ(Range(out, DataAt + swapBlocks[v] * Chunk, Chunk), std::vector<uint8_t>(Chunk, 0)) << v;
  std::set<int64_t> mapped(swapBlocks.begin(), swapBlocks.end());
  for (const auto& map : mapping)
    for (const auto& [v, d] : map) mapped.insert(d);
  int freed = 0;
  for (int64_t d = 0; d < DataBlocks; ++d) {
    if (mapped.count(d)) continue;
    EXPECT_EQ(Range(out, DataAt + d * Chunk, Chunk), std::vector<uint8_t>(Chunk, 0)) << "data block " << d;
    ++freed;
  }
  EXPECT_GT(freed, 200);
  EXPECT_EQ(Range(out, 0, DataAt), Range(disk, 0, DataAt));
  EXPECT_EQ(Range(out, DataAt + 32 * MiB, DiskSize - DataAt - 32 * MiB),
            Range(disk, DataAt + 32 * MiB, DiskSize - DataAt - 32 * MiB));
}

}  // namespace
}  // namespace pelmor
