// LVM physical and logical volumes in the disk walk, on disks built byte by byte.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/core/errors.h"
#include "engine/filesystems/walk.h"
#include "tests/support/fixture.h"
#include "tests/support/volumeread.h"
#include "tests/volumes/lvmbuilder.h"
#include "tests/volumes/tablebuilder.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using namespace pelmor::test;


// Recognises "TEST" at offset 3 as ext4 (label at 8, the volume's last 8 bytes as its
// version, so that a test sees the far end of a volume read through a view); "DCL!"
// declines the image; "LUK!" is a LUKS volume.
class TScriptedReader : public TVolumeReader {
 public:
  bool Probe(const TParseBuffer& boot) const override {
    return boot.Size() >= 16 &&
           (boot.HasText(3, "TEST") || boot.HasText(3, "DCL!") || boot.HasText(3, "LUK!"));
  }
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override {
    const TParseBuffer boot = container.ReadStructure("boot", start, 16);
    if (boot.HasText(3, "DCL!"))
      throw EDeclined(TReasonKind::rkUnclean, "not clean; run e2fsck in the guest and unmount it cleanly");
    auto map = CreateVolumeMap(start, length, "", TReasonKind::rkOther);
    if (boot.HasText(3, "LUK!")) {
      map->Kind = TFsKind::fkLuks;
      map->Reason = "LUKS volume";
      return map;
    }
    map->Kind = TFsKind::fkExt4;
    map->Label = boot.ReadAnsiText(8, 8);
    map->Version = container.ReadStructure("tail", start + length - 8, 8).ReadAnsiText(0, 8);
    map->ClusterSize = 4096;
    map->ClusterCount = length / 4096;
    map->Allocation = std::make_unique<TBitVector>(map->ClusterCount);
    map->Allocation->SetRange(0, 1, true);
    return map;
  }
};

using LvmWalk = TOnlyReaderTest<TScriptedReader>;

// A 64 MiB MBR disk: partition 1 (type 8E) of 32 MiB at 1 MiB, partition 2 (8E) of 16 MiB
// at 40 MiB. Physical volumes there have 1 MiB extents from 1 MiB into the partition.
struct TLvmMbrDisk : TMemoryDisk {
  TLvmMbrDisk() : TMemoryDisk(64 * MiB) {
    PutBootSignature(*this, 0);
    PutMbrEntry(*this, 0, 0, 0, 0x8E, 2048, 65536);
    PutMbrEntry(*this, 0, 1, 0, 0x8E, 81920, 32768);
  }
  // Disk offset of extent e of the physical volume in partition 1 or 2.
  static int64_t Extent(int partition, int64_t e) {
    return (partition == 1 ? MiB : 40 * MiB) + MiB + e * MiB;
  }
  void PutPv(int partition, const std::string& tag, const std::string& text) {
    TLvmPvShape shape;
    shape.Start = partition == 1 ? MiB : 40 * MiB;
    shape.PvId = RawPvId(tag);
    shape.Text = text;
    if (text.empty()) shape.MetadataAreas.clear();
    WriteLvmPv(*this, shape);
  }
  void PutVolume(int64_t at, const std::string& sig, const std::string& label) {
    PutText(at + 3, sig);
    PutText(at + 8, label);
  }
};

const std::vector<TLvmPvText> Pv0 = {{"pv0", RawPvId("PVA"), 2048, 31}};

std::string Vg(const std::string& name, const std::vector<TLvmLvText>& lvs,
               const std::vector<TLvmPvText>& pvs = Pv0, int64_t seqno = 1) {
  return LvmVgText(name, name + "-id", seqno, 2048, pvs, lvs);
}

TLvmSegText Lin(int64_t start, int64_t count, const std::string& pv, int64_t pe) {
  return {start, count, "striped", {{pv, pe}}};
}

TEST_F(LvmWalk, LogicalVolumesAreReadThroughTheirSegments) {
  TLvmMbrDisk disk;
  disk.PutPv(1, "PVA", Vg("vg0", {{"root", true, {Lin(0, 2, "pv0", 0), Lin(2, 2, "pv0", 10)}},
                                  {"data", true, {Lin(0, 3, "pv0", 4)}},
                                  {"hidden", false, {Lin(0, 1, "pv0", 20)}}}));
  disk.PutVolume(TLvmMbrDisk::Extent(1, 0), "TEST", "root");
  disk.PutText(TLvmMbrDisk::Extent(1, 12) - 8, "TAILMARK");  // the last bytes of root
  disk.PutVolume(TLvmMbrDisk::Extent(1, 4), "TEST", "data");

  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(disk, layout);
  ASSERT_EQ(layout.Partitions.size(), 5u);
  ASSERT_EQ(maps.size(), 5u);
  EXPECT_EQ(maps[0]->Reason, "LVM physical volume, its logical volumes follow");
  EXPECT_EQ(maps[0]->ReasonKind, TReasonKind::rkKeptAsIs);
  EXPECT_EQ(maps[0]->Allocation, nullptr);
  EXPECT_EQ(maps[1]->Reason, "no recognised file system");  // the empty partition 2
  const struct {
    std::string name;
    int64_t start, length;
    std::string label;
  } pieces[] = {{"vg0/root, piece 1 of 2", TLvmMbrDisk::Extent(1, 0), 2 * MiB, "root"},
                {"vg0/root, piece 2 of 2", TLvmMbrDisk::Extent(1, 10), 2 * MiB, "root"},
                {"vg0/data", TLvmMbrDisk::Extent(1, 4), 3 * MiB, "data"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(pieces[i].name);
    const TPartition& p = layout.Partitions[i + 2];
    const TVolumeMap& m = *maps[i + 2];
    EXPECT_EQ(p.Name, pieces[i].name);
    EXPECT_EQ(p.TypeText, "LVM logical volume");
    EXPECT_EQ(PartitionTypeText(p), "LVM logical volume");
    EXPECT_EQ(p.Parent, 1);
    EXPECT_EQ(p.Start, pieces[i].start);
    EXPECT_EQ(p.Length, pieces[i].length);
    EXPECT_EQ(m.Kind, TFsKind::fkExt4);
    EXPECT_EQ(m.Label, pieces[i].label);
    EXPECT_EQ(m.Start, pieces[i].start);
    EXPECT_EQ(m.ClusterCount, pieces[i].length / 4096);
  }
  EXPECT_EQ(maps[2]->Version, "TAILMARK");
  EXPECT_TRUE(maps[2]->Allocation->Get(0));   // cluster 0 of the volume
  EXPECT_FALSE(maps[3]->Allocation->Get(0));  // cluster 512 of the volume
}

TEST_F(LvmWalk, BarePhysicalVolume) {
  TMemoryDisk disk(40 * MiB);
  TLvmPvShape shape;
  shape.PvId = RawPvId("PVA");
  shape.Text = Vg("vg0", {{"lv", true, {Lin(0, 4, "pv0", 1)}}});
  WriteLvmPv(disk, shape);
  disk.PutText(2 * MiB + 3, "TEST");
  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(disk, layout);
  EXPECT_EQ(layout.Scheme, TPartitionScheme::psVolume);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(layout.Partitions[0].TypeText, "LVM physical volume without partition table");
  EXPECT_EQ(maps[0]->Reason, "LVM physical volume, its logical volumes follow");
  EXPECT_EQ(layout.Partitions[1].Name, "vg0/lv");
  EXPECT_EQ(layout.Partitions[1].Parent, 1);
  EXPECT_EQ(maps[1]->Kind, TFsKind::fkExt4);
  EXPECT_EQ(maps[1]->Start, 2 * MiB);
}

// A physical volume made over an old file system keeps that file system's signature in
// places pvcreate does not wipe; the valid label wins, whatever the old signature says.
TEST_F(LvmWalk, ValidLabelWinsOverAStaleFileSystem) {
  for (const char* stale : {"TEST", "DCL!"}) {
    SCOPED_TRACE(stale);
    TLvmMbrDisk disk;
    disk.PutPv(1, "PVA", Vg("vg0", {{"lv", true, {Lin(0, 4, "pv0", 0)}}}));
    disk.PutVolume(MiB, stale, "old");
    disk.PutVolume(TLvmMbrDisk::Extent(1, 0), "TEST", "new");
    TDiskLayout layout;
    TVolumeMapArray maps = WalkDisk(disk, layout);
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(maps[0]->Kind, TFsKind::fkUnknown);
    EXPECT_EQ(maps[0]->Allocation, nullptr);
    EXPECT_EQ(maps[0]->Reason, "LVM physical volume, its logical volumes follow");
    EXPECT_EQ(maps[2]->Label, "new");
  }
  {
    // A bare disk whose sector 0 still holds an NTFS boot sector: a bare volume for the
    // probe, a physical volume for the walk.
    TMemoryDisk disk(40 * MiB);
    TLvmPvShape shape;
    shape.PvId = RawPvId("PVA");
    shape.Text = Vg("vg0", {{"lv", true, {Lin(0, 4, "pv0", 1)}}});
    WriteLvmPv(disk, shape);
    disk.PutText(3, "NTFS    ");
    TDiskLayout layout;
    TVolumeMapArray maps = WalkDisk(disk, layout);
    EXPECT_EQ(layout.Scheme, TPartitionScheme::psVolume);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(layout.Partitions[0].TypeText, "LVM physical volume without partition table");
    EXPECT_EQ(maps[0]->Reason, "LVM physical volume, its logical volumes follow");
  }
  {
    // A file system that merely holds "LABELONE" (no valid label) stays a file system.
    TLvmMbrDisk disk;
    disk.PutVolume(MiB, "TEST", "fs");
    disk.PutText(MiB + 512, "LABELONE");
    TDiskLayout layout;
    TVolumeMapArray maps = WalkDisk(disk, layout);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0]->Kind, TFsKind::fkExt4);
    EXPECT_EQ(maps[0]->Label, "fs");
  }
}

TEST_F(LvmWalk, LuksPartitionWithAnLvmLabelIsAPhysicalVolume) {
  TLvmMbrDisk disk;
  disk.PutVolume(MiB, "LUK!", "");
  disk.PutText(MiB + 1024, "LABELONE");  // not a valid label: the LUKS volume is read first
  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(disk, layout);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0]->Kind, TFsKind::fkUnknown);
  EXPECT_EQ(maps[0]->Reason, "LVM physical volume: LVM label names the wrong sector");
}

// Damaged metadata in the second group: the first group's volumes are read, the second
// group adds none (not even its sound volume), and every physical volume shows the fault.
TEST_F(LvmWalk, DamagedSecondGroupAddsNoVolume) {
  TLvmMbrDisk disk;
  disk.PutPv(1, "PVA", Vg("good", {{"a", true, {Lin(0, 2, "pv0", 0)}}}));
  const std::vector<TLvmPvText> pvB = {{"pv0", RawPvId("PVB"), 2048, 15}};
  disk.PutPv(2, "PVB", Vg("bad", {{"b", true, {Lin(0, 2, "pv0", 0)}},
                                  {"c", true, {Lin(0, 2, "pv0", 4), Lin(3, 1, "pv0", 9)}}}, pvB));
  disk.PutVolume(TLvmMbrDisk::Extent(1, 0), "TEST", "a");
  disk.PutVolume(TLvmMbrDisk::Extent(2, 0), "TEST", "b");
  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(disk, layout);
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(layout.Partitions[2].Name, "good/a");
  EXPECT_EQ(maps[2]->Label, "a");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(maps[i]->Reason, "LVM physical volume: LVM volume c has a gap or overlap at byte 2097152");
    EXPECT_EQ(maps[i]->ReasonKind, TReasonKind::rkDamaged);
    EXPECT_EQ(maps[i]->Allocation, nullptr);
  }
}

TEST_F(LvmWalk, VolumeSpanningAPhysicalVolumeWithoutMetadata) {
  TLvmMbrDisk disk;
  const std::vector<TLvmPvText> pvs = {{"pv0", RawPvId("PVA"), 2048, 31},
                                       {"pv1", RawPvId("NOMETA"), 2048, 15}};
  disk.PutPv(1, "PVA", Vg("vg0", {{"wide", true, {Lin(0, 2, "pv0", 0), Lin(2, 3, "pv1", 1)}}}, pvs));
  disk.PutPv(2, "NOMETA", "");
  disk.PutVolume(TLvmMbrDisk::Extent(1, 0), "TEST", "wide");
  disk.PutText(TLvmMbrDisk::Extent(2, 4) - 8, "FAR END!");
  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(disk, layout);
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(maps[1]->Reason, "LVM physical volume, its logical volumes follow");
  EXPECT_EQ(layout.Partitions[2].Parent, 1);
  EXPECT_EQ(layout.Partitions[3].Parent, 2);
  EXPECT_EQ(layout.Partitions[3].Start, TLvmMbrDisk::Extent(2, 1));
  EXPECT_EQ(maps[2]->Label, "wide");
  EXPECT_EQ(maps[3]->Version, "FAR END!");
}

TEST_F(LvmWalk, GroupOnAnotherDiskAndHiddenOrThinVolumes) {
  TLvmMbrDisk disk;
  const std::vector<TLvmPvText> pvs = {{"pv0", RawPvId("PVA"), 2048, 31},
                                       {"pv1", RawPvId("FARAWAY"), 2048, 100}};
  disk.PutPv(1, "PVA", Vg("vg0", {{"wide", true, {Lin(0, 2, "pv0", 0), Lin(2, 3, "pv1", 1)}},
                                  {"hidden", false, {Lin(0, 2, "pv0", 5)}},
                                  {"thin", true, {{0, 100, "thin", {}, "thin_pool = \"p\"\ndevice_id = 1\n"}}}},
                          pvs));
  disk.PutVolume(TLvmMbrDisk::Extent(1, 0), "TEST", "wide");
  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(disk, layout);
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(layout.Partitions[2].Name, "vg0/wide");
  EXPECT_EQ(maps[2]->Reason, "LVM volume group vg0 spans another disk");
  EXPECT_EQ(maps[2]->ReasonKind, TReasonKind::rkIncomplete);
  EXPECT_EQ(maps[2]->Allocation, nullptr);
}

TEST_F(LvmWalk, NewestMetadataCopyIsUsed) {
  for (bool newerFirst : {false, true}) {
    SCOPED_TRACE(newerFirst);
    TLvmMbrDisk disk;
    const std::vector<TLvmPvText> pvs = {{"pv0", RawPvId("PVA"), 2048, 31},
                                         {"pv1", RawPvId("PVB"), 2048, 15}};
    const std::string older = Vg("vg0", {{"old", true, {Lin(0, 2, "pv0", 0)}}}, pvs, 7);
    const std::string newer = Vg("vg0", {{"new", true, {Lin(0, 2, "pv1", 0)}}}, pvs, 8);
    disk.PutPv(1, "PVA", newerFirst ? newer : older);
    disk.PutPv(2, "PVB", newerFirst ? older : newer);
    TDiskLayout layout;
    TVolumeMapArray maps = WalkDisk(disk, layout);
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(layout.Partitions[2].Name, "vg0/new");
    EXPECT_EQ(layout.Partitions[2].Parent, 2);
  }
}

TEST_F(LvmWalk, SnapshotRefusesTheImage) {
  TLvmMbrDisk disk;
  disk.PutPv(1, "PVA", Vg("vg0", {{"lv", true, {Lin(0, 2, "pv0", 0)}},
                                  {"snapshot0", false, {{0, 1, "snapshot", {}, "origin = \"lv\"\n"}}}}));
  TDiskLayout layout;
  try {
    WalkDisk(disk, layout);
    FAIL() << "accepted";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkSnapshot);
    EXPECT_EQ(e.Message(), "LVM volume group vg0 has a snapshot (snapshot0); remove it first");
  }
}


// Damaged labels, headers and metadata text, made by changing random bytes of sound ones
// (with the checksums made right again half the time, so that the damage reaches the
// parser and the group checks): the walk refuses with an engine error or returns a sound
// layout. It never hangs or reads out of bounds (the sanitizers watch).
TEST_F(LvmWalk, RandomlyDamagedMetadataKeepsTheLayoutSound) {
  std::mt19937 random(20261214);
  const std::vector<TLvmPvText> pvs = {{"pv0", RawPvId("PVA"), 2048, 31}};
  const std::string text = Vg("vg0", {{"root", true, {Lin(0, 2, "pv0", 0), Lin(2, 2, "pv0", 10)}},
                                      {"data", true, {Lin(0, 3, "pv0", 4)}}}, pvs);
  int refused = 0, read = 0;
  for (int round = 0; round < 300; ++round) {
    TLvmMbrDisk disk;
    TLvmPvShape shape;
    shape.Start = MiB;
    shape.PvId = RawPvId("PVA");
    std::string damaged = text;
    const bool inText = round % 2 == 0;
    const int flips = 1 + static_cast<int>(random() % 3);
    for (int f = 0; f < flips && inText; ++f) {
      const char pool[] = "{}[]=,\"#0123456789 \n\\a";
      damaged[random() % damaged.size()] = pool[random() % (sizeof pool - 1)];
    }
    shape.Text = damaged;
    WriteLvmPv(disk, shape);
    for (int f = 0; f < flips && !inText; ++f) {
      const int64_t at = random() % 2 ? LabelAt(shape) + random() % 128 : AreaAt(shape) + random() % 64;
      disk.Put8(at, static_cast<uint8_t>(random()));
    }
    if (!inText && random() % 2) {
      FixLvmLabelCrc(disk, LabelAt(shape));
      FixMetadataAreaCrc(disk, AreaAt(shape));
    }
    TDiskLayout layout;
    try {
      TVolumeMapArray maps = WalkDisk(disk, layout);
      ++read;
      ASSERT_EQ(maps.size(), layout.Partitions.size());
      for (size_t i = 0; i < layout.Partitions.size(); ++i) {
        const TPartition& p = layout.Partitions[i];
        EXPECT_EQ(maps[i]->Start, p.Start);
        if (p.Parent == 0) continue;
        const TPartition& parent = layout.Partitions[static_cast<size_t>(p.Parent - 1)];
        EXPECT_GE(p.Start, parent.Start);
        EXPECT_LE(p.Start + p.Length, parent.Start + parent.Length);
      }
    } catch (const EPmrError& e) {
      ++refused;
      // Only a snapshot refuses a whole image for its LVM metadata; damage stays on the
      // physical volume.
      EXPECT_NE(dynamic_cast<const EParseError*>(&e), nullptr) << e.Message();
    }
  }
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace pelmor
