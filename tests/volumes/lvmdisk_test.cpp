// LVM2 layouts made by lvm2 itself, read by the disk walk; and a hand-written label and
// metadata area read back by lvm2's pvck.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "engine/filesystems/walk.h"
#include "tests/support/testtools.h"
#include "tests/volumes/lvmbuilder.h"
#include "tests/volumes/lvmtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using namespace pelmor::test;


// Two physical volumes of one group on an MBR disk of 56 MiB: partition 1 (28 MiB at
// 1 MiB) with the metadata, partition 2 (24 MiB at 30 MiB) made with --metadatacopies 0.
// "lva" has three segments (two on partition 1 around "lvb", one on partition 2) and holds
// ext4 whose second block group lies in the last segment.
constexpr int64_t P1 = MiB, P1Size = 28 * MiB, P2 = 30 * MiB, P2Size = 24 * MiB;
constexpr int64_t DiskSize = 56 * MiB;
const char* const FixtureName = "lvm-two-pvs";

struct TExpectedPiece {
  std::string Lv;
  int64_t DiskOffset = 0;
  int64_t Length = 0;
};

// The pieces lvs describes, with neighbours on one physical volume joined as the walk joins
// them. Lines "lv offset length".
std::string PiecesText(const std::vector<TLvmLoops::TSeg>& segments) {
  std::vector<TLvmLoops::TSeg> merged;
  for (const auto& s : segments) {
    if (!merged.empty() && merged.back().Lv == s.Lv &&
        merged.back().DiskOffset + merged.back().Length == s.DiskOffset)
      merged.back().Length += s.Length;
    else
      merged.push_back(s);
  }
  std::string text;
  for (const auto& s : merged)
    text += s.Lv + " " + std::to_string(s.DiskOffset) + " " + std::to_string(s.Length) + "\n";
  return text;
}

std::vector<TExpectedPiece> ParsePieces(const std::string& text) {
  std::vector<TExpectedPiece> pieces;
  std::istringstream in(text);
  TExpectedPiece p;
  while (in >> p.Lv >> p.DiskOffset >> p.Length) pieces.push_back(p);
  return pieces;
}

// Makes the disk with lvm2; false when no loop device can be had. pieces gets lvs's view.
bool MakeTwoPvDisk(const TTempDir& dir, const std::string& disk, std::string& pieces) {
  MakeSparseFile(disk, DiskSize);
  RunOrFail("printf 'label: dos\\nstart=2048, size=57344, type=8e\\nstart=61440, size=49152, "
            "type=8e\\n' | sfdisk -q " + ShellQuote(disk) + " 2>&1");
  TLvmLoops loops(dir, disk);
  const std::string d1 = loops.Attach(P1, P1Size);
  const std::string d2 = d1.empty() ? "" : loops.Attach(P2, P2Size);
  if (d2.empty()) return false;
  loops.Configure();
  loops.LvmOrFail("pvcreate -y " + d1);
  loops.LvmOrFail("pvcreate -y --metadatacopies 0 " + d2);
  loops.LvmOrFail("vgcreate -s 1m vgt " + d1 + " " + d2);
  loops.LvmOrFail("lvcreate --driverloaded n -an -Zn -L 3m -n lva vgt " + d1);
  loops.LvmOrFail("lvcreate --driverloaded n -an -Zn -L 2m -n lvb vgt " + d1);
  loops.LvmOrFail("lvextend --driverloaded n -L 5m vgt/lva " + d1);
  loops.LvmOrFail("lvextend --driverloaded n -L 11m vgt/lva " + d2);
  pieces = PiecesText(loops.Segments("vgt", MiB));
  return true;
}

// The walk's view of the disk: two physical volumes, then lvs's pieces in the volumes' order.
void CheckTwoPvDisk(const std::string& disk, const std::string& piecesText) {
  const std::vector<TExpectedPiece> pieces = ParsePieces(piecesText);
  ASSERT_EQ(pieces.size(), 4u) << piecesText;  // lva three times (around lvb, then partition 2), lvb
  RegisterContainerClasses();
  RegisterVolumeReaders();
  const auto container = OpenImage(disk);
  TDiskLayout layout;
  const TVolumeMapArray maps = WalkDisk(*container, layout);
  ASSERT_EQ(layout.Partitions.size(), 2 + pieces.size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(maps[i]->Reason, "LVM physical volume, its logical volumes follow");
    EXPECT_EQ(maps[i]->ReasonKind, TReasonKind::rkKeptAsIs);
  }
  int lvaPieces = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const TPartition& p = layout.Partitions[2 + i];
    SCOPED_TRACE(p.Name);
    const bool isLva = p.Name.rfind("vgt/lva", 0) == 0;
    EXPECT_EQ(isLva ? "lva" : "lvb", pieces[i].Lv);
    EXPECT_EQ(p.Start, pieces[i].DiskOffset);
    EXPECT_EQ(p.Length, pieces[i].Length);
    EXPECT_EQ(p.Parent, p.Start < P2 ? 1 : 2);
    if (isLva) {
      ++lvaPieces;
      EXPECT_EQ(maps[2 + i]->Kind, TFsKind::fkExt4) << maps[2 + i]->Reason;
      EXPECT_EQ(maps[2 + i]->Label, "spread");
    } else {
      EXPECT_EQ(p.Name, "vgt/lvb");
      EXPECT_EQ(maps[2 + i]->Reason, "no recognised file system");
    }
  }
  EXPECT_EQ(lvaPieces, 3);
  EXPECT_EQ(layout.Partitions[2].Name, "vgt/lva, piece 1 of 3");
  EXPECT_EQ(layout.Partitions[4].Name, "vgt/lva, piece 3 of 3");
}

TEST(LvmDisk, GroupMadeByLvm2MatchesLvs) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("lvm", "lvm2");
  TTempDir dir;
  const std::string disk = dir / "disk.img";
  std::string piecesText;
  if (!MakeTwoPvDisk(dir, disk, piecesText))
    GTEST_SKIP() << "no loop device; CommittedGroupMatchesItsRecordedPieces reads the copy";
  std::vector<std::pair<int64_t, int64_t>> lva;
  for (const auto& p : ParsePieces(piecesText))
    if (p.Lv == "lva") lva.push_back({p.DiskOffset, p.Length});
  const std::string content = dir / "content";
  RunOrFail("mkdir -p " + ShellQuote(content) + " && seq 1 2000 > " + ShellQuote(content + "/numbers"));
  RunOrFail("mkfs.ext4 -q -F -b 1024 -L spread -d " + ShellQuote(content) + " " +
            ShellQuote(dir / "lva.img") + " 11M 2>&1");
  PutIntoSegments(dir / "lva.img", disk, lva);
  // PELMOR_LVM_FIXTURE_OUT=folder keeps what was made as the committed copy.
  if (const char* keep = std::getenv("PELMOR_LVM_FIXTURE_OUT")) {
    RunOrFail("xz -9e -c " + ShellQuote(disk) + " > " + ShellQuote(std::string(keep) + "/" + FixtureName + ".img.xz"));
    TLvmLoops::WriteText(std::string(keep) + "/" + FixtureName + ".pieces", piecesText);
  }
  CheckTwoPvDisk(disk, piecesText);
}

// The same layout, made by lvm2 when this test was written, for machines without loop devices.
TEST(LvmDisk, CommittedGroupMatchesItsRecordedPieces) {
  PELMOR_REQUIRE_TOOL("xz", "xz-utils");
  TTempDir dir;
  const std::string disk = dir / "disk.img";
  const std::string data = std::string(PELMOR_SOURCE_DIR) + "/tests/data/" + FixtureName;
  RunOrFail("xz -dc " + ShellQuote(data + ".img.xz") + " > " + ShellQuote(disk));
  const std::vector<uint8_t> bytes = ReadFileBytes(data + ".pieces");
  CheckTwoPvDisk(disk, std::string(bytes.begin(), bytes.end()));
}

// Two stripes over two physical volumes are described but not read; a snapshot, added to
// the group's metadata with vgcfgrestore (lvm2 makes none without device-mapper), refuses
// the whole image.
TEST(LvmDisk, StripedVolumesAreKeptAndSnapshotsRefuseTheImage) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  PELMOR_REQUIRE_TOOL("lvm", "lvm2");
  TTempDir dir;
  const std::string disk = dir / "disk.img";
  MakeSparseFile(disk, 40 * MiB);
  RunOrFail("printf 'label: dos\\nstart=2048, size=32768, type=8e\\nstart=36864, size=32768, "
            "type=8e\\n' | sfdisk -q " + ShellQuote(disk) + " 2>&1");
  TLvmLoops loops(dir, disk);
  const std::string d1 = loops.Attach(MiB, 16 * MiB);
  const std::string d2 = d1.empty() ? "" : loops.Attach(18 * MiB, 16 * MiB);
  if (d2.empty()) GTEST_SKIP() << "no loop device; the template tests cover these cases";
  loops.Configure();
  loops.LvmOrFail("pvcreate -y " + d1 + " " + d2);
  loops.LvmOrFail("vgcreate -s 1m vgs " + d1 + " " + d2);
  loops.LvmOrFail("lvcreate --driverloaded n -an -Zn -i 2 -L 4m -n st vgs");
  loops.LvmOrFail("lvcreate --driverloaded n -an -Zn -L 4m -n lin vgs " + d1);

  RegisterContainerClasses();
  RegisterVolumeReaders();
  {
    const auto container = OpenImage(disk);
    TDiskLayout layout;
    const TVolumeMapArray maps = WalkDisk(*container, layout);
    ASSERT_EQ(layout.Partitions.size(), 5u);
    EXPECT_EQ(layout.Partitions[2].Name, "vgs/st, piece 1 of 2");
    EXPECT_EQ(layout.Partitions[3].Name, "vgs/st, piece 2 of 2");
    EXPECT_EQ(layout.Partitions[3].Parent, 2);
    for (int i = 2; i < 4; ++i) {
      EXPECT_EQ(maps[i]->Reason, "LVM striped segment");
      EXPECT_EQ(maps[i]->ReasonKind, TReasonKind::rkUnsupported);
      EXPECT_EQ(maps[i]->Allocation, nullptr);
    }
    EXPECT_EQ(layout.Partitions[4].Name, "vgs/lin");
    EXPECT_EQ(maps[4]->Reason, "no recognised file system");
  }

  loops.LvmOrFail("vgcfgbackup -f " + ShellQuote(dir / "vg.txt") + " vgs");
  const std::vector<uint8_t> bytes = ReadFileBytes(dir / "vg.txt");
  std::string text(bytes.begin(), bytes.end());
  const std::string anchor = "logical_volumes {";
  const size_t at = text.find(anchor);
  ASSERT_NE(at, std::string::npos);
  text.insert(at + anchor.size(),
              "\nsnap {\nid = \"AAAAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGGGG\"\nstatus = [\"READ\", \"WRITE\", "
              "\"VISIBLE\"]\nflags = []\nsegment_count = 1\nsegment1 {\nstart_extent = 0\n"
              "extent_count = 2\ntype = \"striped\"\nstripe_count = 1\nstripes = [\"pv0\", 10]\n}\n}\n"
              "snapshot0 {\nid = \"HHHHHH-BBBB-CCCC-DDDD-EEEE-FFFF-GGGGGG\"\nstatus = [\"READ\"]\n"
              "flags = []\nsegment_count = 1\nsegment1 {\nstart_extent = 0\nextent_count = 4\n"
              "type = \"snapshot\"\nchunk_size = 8\norigin = \"lin\"\ncow_store = \"snap\"\n}\n}\n");
  TLvmLoops::WriteText(dir / "vg-snap.txt", text);
  loops.LvmOrFail("vgcfgrestore --driverloaded n --force -f " + ShellQuote(dir / "vg-snap.txt") + " vgs");
  const auto container = OpenImage(disk);
  TDiskLayout layout;
  try {
    WalkDisk(*container, layout);
    FAIL() << "a group with a snapshot was read";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Message(), "LVM volume group vgs has a snapshot (snapshot0); remove it first");
    EXPECT_EQ(e.Reason(), TReasonKind::rkSnapshot);
  }
}

// A label, header and metadata area written by the template are what lvm2 expects.
TEST(LvmDisk, Lvm2ReadsATemplateLabel) {
  PELMOR_REQUIRE_TOOL("lvm", "lvm2");
  TTempDir dir;
  TMemoryDisk memory(8 * MiB);
  TLvmPvShape shape;
  shape.PvId = "qG1dByR08tlvq0Qgyv1l7P3eb8aB3CPg";
  shape.Text = LvmVgText("vg0", "sOJIKq-ZFa2-ENqj-1t9S-t4tW-HMCw-mtx2UO", 5, 2048,
                        {{"pv0", shape.PvId, 2048, 7}}, {{"lv", true, {{0, 2, "striped", {{"pv0", 0}}}}}});
  WriteLvmPv(memory, shape);
  const std::string image = dir / "pv.img";
  MakeSparseFile(image, 8 * MiB);
  WriteMemoryDiskInto(memory, image);
  TLvmLoops lvm(dir, image);  // attaches nothing: only its configuration is used
  lvm.Configure();
  const TCommandResult headers = lvm.Lvm("pvck --dump headers " + ShellQuote(image) + " 2>&1");
  EXPECT_EQ(headers.Out.find("CHECK"), std::string::npos) << headers.Out;
  EXPECT_EQ(headers.Out.find("bad"), std::string::npos) << headers.Out;
  EXPECT_NE(headers.Out.find("pv_header.pv_uuid qG1dByR08tlvq0Qgyv1l7P3eb8aB3CPg"), std::string::npos)
      << headers.Out;
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%x",  // pvck prints no leading zeros
                LvmCrc(reinterpret_cast<const uint8_t*>(shape.Text.data()), shape.Text.size()));
  EXPECT_NE(headers.Out.find(std::string("metadata text at 4608 crc ") + crc + " # vgname vg0 seqno 5"),
            std::string::npos) << headers.Out;
  const TCommandResult metadata = lvm.Lvm("pvck --dump metadata " + ShellQuote(image) + " 2>&1");
  EXPECT_NE(metadata.Out.find("extent_size = 2048"), std::string::npos) << metadata.Out;
}

}  // namespace
}  // namespace pelmor
