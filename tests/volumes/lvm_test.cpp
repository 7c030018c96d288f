// LVM2 labels, metadata areas and volume groups, on disks built byte by byte.
#include "engine/volumes/lvm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/core/errors.h"
#include "tests/support/fixture.h"
#include "tests/volumes/lvmbuilder.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using namespace pelmor::test;


// Presents the whole disk as partition 1 starting at byte 0, so that offsets within the physical
// volume and offsets on the disk are the same number in the label tests.
TPartition Whole(const TContainer& disk) {
  TPartition p;
  InitPartition(p, 0, disk.VirtualSize());
  p.Index = 1;
  return p;
}

std::string SmallVg(int64_t seqno = 5) {
  // Extents are 2048 sectors, or 1 MiB. The physical volume's extents start at sector 2048 and
  // there are 14 of them, so they end at 15 MiB, inside the 16 MiB disks used here. Tests vary
  // seqno to tell which text was read.
  return LvmVgText("vg0", "VGID00-aaaa-bbbb-cccc-dddd-eeee-ffffff", seqno, 2048,
                   {{"pv0", RawPvId("PVA"), 2048, 14}},
                   {{"lv", true, {{0, 2, "striped", {{"pv0", 0}}}}}});
}

TEST(LvmLabel, IsFoundInAnyOfTheFirstFourSectors) {
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    TMemoryDisk disk(16 * MiB);
    TLvmPvShape shape;
    shape.LabelSector = k;
    shape.PvId = RawPvId("PVA");
    shape.Text = SmallVg();
    // Sectors 4 and 5 hold a label that no scan looks at; keep the area clear of it.
    WriteLvmPv(disk, shape);
    // 2048 bytes are the four sectors of 512 bytes in which a label may stand; FindLvmLabel
    // answers with the sector's number, or -1 if there is none.
    TBytes first(2048);
    disk.ReadAt(0, first.data(), 2048);
    EXPECT_EQ(FindLvmLabel(first), k < 4 ? k : -1);
    EXPECT_EQ(HasLvmLabelAt(disk, 0, 16 * MiB), k < 4);
    EXPECT_EQ(HasValidLvmLabelAt(disk, 0, 16 * MiB), k < 4);
    TLvmPv pv;
    // A missing label is an ordinary answer, false, and not an exception. Exceptions are kept for
    // partitions that do carry a label but have damaged or unsupported structures behind it.
    ASSERT_EQ(ReadPvMetadata(disk, Whole(disk), pv), k < 4);
    if (k >= 4) continue;
    // RawPvId fills the tag up with x to 32 characters, and the reader gives the id back in its
    // dashed form. BuildVolumes later matches members by this form.
    EXPECT_EQ(pv.PvId, "PVAxxx-xxxx-xxxx-xxxx-xxxx-xxxx-xxxxxx");
    EXPECT_EQ(pv.VgName, "vg0");
    EXPECT_EQ(pv.VgId, "VGID00-aaaa-bbbb-cccc-dddd-eeee-ffffff");
    EXPECT_EQ(pv.Seqno, 5);
    EXPECT_EQ(pv.Metadata, shape.Text);
    EXPECT_TRUE(pv.HasMetadata);
  }
  // A partition of 2047 bytes is never a physical volume; a short byte array holds no label.
  TMemoryDisk disk(16 * MiB);
  TLvmPvShape shape;
  shape.Text = SmallVg();
  WriteLvmPv(disk, shape);
  // 2047 bytes are one short of the four sectors, and the same length is tried on the reader
  // below, so both entry points must keep the same minimum.
  EXPECT_FALSE(HasLvmLabelAt(disk, 0, 2047));
  TPartition part = Whole(disk);
  part.Length = 2047;
  TLvmPv pv;
  EXPECT_FALSE(ReadPvMetadata(disk, part, pv));
  // With 1023 bytes the second sector lacks its last byte, so a label there cannot be taken as
  // whole.
  TBytes short1(1023);
  disk.ReadAt(0, short1.data(), 1023);
  EXPECT_FALSE(HasLvmLabel(short1));
}

TEST(LvmLabel, FormatPvIdGroupsThirtyTwoCharacters) {
  // The groups are 6-4-4-4-4-4-6 characters: 32 in all, with six dashes between them. Another
  // length is an error and is not padded or cut.
  EXPECT_EQ(FormatPvId("qG1dByR08tlvq0Qgyv1l7P3eb8aB3CPg"), "qG1dBy-R08t-lvq0-Qgyv-1l7P-3eb8-aB3CPg");
  EXPECT_EQ(Raised<EParseError>([] { FormatPvId("short"); }).Message(),
            "LVM physical volume id is not 32 characters");
}

TEST(LvmLabel, MetadataTextMayWrapAroundItsArea) {
  TMemoryDisk disk(16 * MiB);
  TLvmPvShape shape;
  shape.Text = SmallVg();
  shape.MetadataAreas = {{4096, 8192}};
  // The offset counts from the start of the area, so the text begins at byte 8092 of 8192. Its
  // first 100 bytes reach the area's end and the rest goes on at byte 512, behind the area header;
  // the reader has to join both parts before checking and parsing.
  shape.TextOffset = 8192 - 100;  // 100 bytes at the end, the rest after the header
  WriteLvmPv(disk, shape);
  TLvmPv pv;
  ASSERT_TRUE(ReadPvMetadata(disk, Whole(disk), pv));
  EXPECT_EQ(pv.Metadata, shape.Text);
}

TEST(LvmLabel, IgnoredAreasAndVolumesWithoutMetadata) {
  {
    // The first area is flagged as ignored: the second is used.
    TMemoryDisk disk(16 * MiB);
    TLvmPvShape shape;
    shape.Text = SmallVg(9);
    // The second area starts at 69632, right where the first ends, so the two do not overlap.
    shape.MetadataAreas = {{4096, 65536}, {4096 + 65536, 65536}};
    shape.Flags = lvmmda::kRawFlagIgnored;
    WriteLvmPv(disk, shape);
    TLvmPv pv;
    ASSERT_TRUE(ReadPvMetadata(disk, Whole(disk), pv));
    EXPECT_EQ(pv.Seqno, 9);
    // Both ignored.
    disk.Put32(AreaAt(shape, 1) + lvmmda::kRawFlags, lvmmda::kRawFlagIgnored);
    // The flag lies inside the checksummed area header. Without a new checksum the reader would
    // stop at a checksum error before it looked at the flag.
    FixMetadataAreaCrc(disk, AreaAt(shape, 1));
    const auto e = Raised<EParseError>([&] { ReadPvMetadata(disk, Whole(disk), pv); });
    EXPECT_EQ(e.Message(), "LVM physical volume has no metadata area in use");
    // The areas are intact but switched off, so the reason is that the volume is unsupported, not
    // that it is damaged.
    EXPECT_EQ(e.Reason(), TReasonKind::rkUnsupported);
  }
  {
    // pvcreate --metadatacopies 0: a physical volume known by its id alone.
    TMemoryDisk disk(16 * MiB);
    TLvmPvShape shape;
    shape.PvId = RawPvId("LOOSE");
    shape.MetadataAreas.clear();
    WriteLvmPv(disk, shape);
    TLvmPv pv;
    // Reading succeeds although there is no text. HasMetadata tells the caller to hand this volume
    // to BuildVolumes among the loose ones, where a group from another physical volume can claim
    // it by id.
    ASSERT_TRUE(ReadPvMetadata(disk, Whole(disk), pv));
    EXPECT_FALSE(pv.HasMetadata);
    EXPECT_EQ(pv.PvId, FormatPvId(RawPvId("LOOSE")));
    EXPECT_TRUE(pv.Metadata.empty());
  }
}

// One field of a sound physical volume patched at a time.
TEST(LvmLabel, DamagedLabelsHeadersAndAreasAreRefused) {
  TLvmPvShape shape;
  shape.Text = SmallVg();
  // These offsets come from the same shape that WriteLvmPv writes in each case, so a patch hits
  // the field it names. Changing the shape moves both together.
  const int64_t label = LabelAt(shape);
  const int64_t header = label + shape.HeaderOffset;
  // The lists are made of pairs of 8-byte offset and size. One data area takes 16 bytes and the
  // zero pair that ends its list another 16, so the metadata areas start 32 bytes in.
  const int64_t areaList = header + lvmpvheader::kAreas + 32;  // after one data area and its end
  const int64_t area = AreaAt(shape);
  // A patch of a checksummed field is followed by a new checksum, so that the check meant by the
  // case is reached. Cases that test a checksum itself leave this call out.
  auto relabel = [=](TMemoryDisk& d) { FixLvmLabelCrc(d, label); };
  auto rearea = [=](TMemoryDisk& d) { FixMetadataAreaCrc(d, area); };
  struct Case {
    const char* what;
    std::function<void(TMemoryDisk&)> patch;
    std::string message;
    // Most cases expect damage; those about sound but unknown or disabled structures override the
    // reason.
    TReasonKind reason = TReasonKind::rkDamaged;
  } cases[] = {
      {"label names sector 0", [&](TMemoryDisk& d) { d.Put64(label + lvmlabel::kSectorNumber, 0); relabel(d); },
       "LVM label names the wrong sector"},
      {"label checksum", [&](TMemoryDisk& d) { d.Put8(label + 100, 1); }, "LVM label fails its checksum"},
      {"label type", [&](TMemoryDisk& d) { d.PutText(label + lvmlabel::kType, "LVM1 001"); relabel(d); },
       "LVM label is not of type LVM2 001"},
      {"header offset 31", [&](TMemoryDisk& d) { d.Put32(label + lvmlabel::kHeaderOffset, 31); relabel(d); },
       "LVM label points outside its sector"},
      {"header offset 473", [&](TMemoryDisk& d) { d.Put32(label + lvmlabel::kHeaderOffset, 473); relabel(d); },
       "LVM label points outside its sector"},
      // 472 is a legal offset, but the header's lists then have no room in the sector.
      {"header offset 472", [&](TMemoryDisk& d) { d.Put32(label + lvmlabel::kHeaderOffset, 472); relabel(d); },
       "LVM physical volume header runs past its sector"},
      {"lists without end", [&](TMemoryDisk& d) {
         // Non-zero values up to the end of the sector leave no zero pair to end a list, so the
         // reader has to stop at the sector's edge.
         for (int64_t at = header + lvmpvheader::kAreas; at < label + 512; at += 8) d.Put64(at, 7);
         relabel(d);
       }, "LVM physical volume header runs past its sector"},
      {"nine metadata areas", [&](TMemoryDisk& d) {
         // Nine is one more than the eight areas accepted at the end of this test.
         for (int i = 0; i < 9; ++i) {
           d.Put64(areaList + 16 * i, 4096);
           d.Put64(areaList + 16 * i + 8, 1044480);
         }
         relabel(d);
       }, "LVM physical volume lists too many metadata areas"},
      {"no metadata area in use is not a missing area", [&](TMemoryDisk& d) {
         d.Put32(area + lvmmda::kRawFlags, 1); rearea(d);
       }, "LVM physical volume has no metadata area in use", TReasonKind::rkUnsupported},
      {"area of 1023 bytes", [&](TMemoryDisk& d) { d.Put64(areaList + 8, 1023); relabel(d); },
       "LVM metadata area 0 lies outside the physical volume"},
      {"area past the partition", [&](TMemoryDisk& d) { d.Put64(areaList, 16 * MiB - 1000); relabel(d); },
       "LVM metadata area 0 lies outside the physical volume"},
      {"area offset near 2^64", [&](TMemoryDisk& d) { d.Put64(areaList, ~0ULL - 100); relabel(d); },
       "LVM metadata area 0 lies outside the physical volume"},
      {"area header checksum", [&](TMemoryDisk& d) { d.Put8(area + 200, 1); },
       "LVM metadata area 0 header fails its checksum"},
      {"area magic", [&](TMemoryDisk& d) { d.Put8(area + lvmmda::kMagic, 'x'); rearea(d); },
       "LVM metadata area 0 header has no magic"},
      {"area version", [&](TMemoryDisk& d) { d.Put32(area + lvmmda::kVersion, 2); rearea(d); },
       "LVM metadata area version 2 is unknown", TReasonKind::rkUnsupported},
      {"area start disagrees", [&](TMemoryDisk& d) { d.Put64(area + lvmmda::kStart, 8192); rearea(d); },
       "LVM metadata area 0 header disagrees with the physical volume header"},
      {"area size disagrees", [&](TMemoryDisk& d) { d.Put64(area + lvmmda::kSize, 4096); rearea(d); },
       "LVM metadata area 0 header disagrees with the physical volume header"},
      {"text inside the header", [&](TMemoryDisk& d) { d.Put64(area + lvmmda::kRawOffset, 511); rearea(d); },
       "LVM metadata area 0 names text of " + std::to_string(shape.Text.size()) + " bytes at 511"},
      {"text offset at the area's end", [&](TMemoryDisk& d) { d.Put64(area + lvmmda::kRawOffset, 1044480); rearea(d); },
       "LVM metadata area 0 names text of " + std::to_string(shape.Text.size()) + " bytes at 1044480"},
      {"empty text", [&](TMemoryDisk& d) { d.Put64(area + lvmmda::kRawSize, 0); rearea(d); },
       "LVM metadata area 0 names text of 0 bytes at 512"},
      {"text larger than the buffer", [&](TMemoryDisk& d) { d.Put64(area + lvmmda::kRawSize, 1044480 - 511); rearea(d); },
       "LVM metadata area 0 names text of 1043969 bytes at 512"},
      {"text of 16 MiB + 1", [&](TMemoryDisk& d) {
         // The label's list and the area header are changed alike, so they still agree with each
         // other. On a 16 MiB disk the 32 MiB area is refused for its place before the text size
         // of 16 MiB + 1 is looked at, as the expected message shows.
         d.Put64(areaList + 8, 32 * MiB); d.Put64(area + lvmmda::kSize, 32 * MiB);
         d.Put64(area + lvmmda::kRawSize, 16 * MiB + 1); rearea(d); relabel(d);
       }, "LVM metadata area 0 lies outside the physical volume"},
      {"text checksum", [&](TMemoryDisk& d) { d.Put8(area + 512 + 3, 'Q'); },
       "LVM metadata text in area 0 fails its checksum"},
      {"truncated text", [&](TMemoryDisk& d) {
         // The shortened text gets a checksum of its own, so it passes that check and reaches the
         // parser, which finds the cut in the middle of a quoted string.
         d.Put64(area + lvmmda::kRawSize, 40);
         uint8_t text[40];
         d.DoRead(area + 512, text, 40);
         d.Put32(area + lvmmda::kRawCrc, LvmCrc(text, 40));
         rearea(d);
       }, "LVM metadata: unterminated string"},
      {"text without a group", [&](TMemoryDisk& d) {
         const std::string t = "contents = \"Text Format Volume Group\"\n";
         d.PutText(area + 512, t);
         // Size and checksum of the text are fields of the area header, so the header's checksum
         // is renewed last.
         d.Put64(area + lvmmda::kRawSize, t.size());
         d.Put32(area + lvmmda::kRawCrc, LvmCrc(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
         rearea(d);
       }, "LVM metadata names no volume group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryDisk disk(16 * MiB);
    WriteLvmPv(disk, shape);
    c.patch(disk);
    TLvmPv pv;
    // Catching by hand allows message and reason to be checked on one exception. An exception of
    // another type leaves the loop and fails the test.
    try {
      ReadPvMetadata(disk, Whole(disk), pv);
      ADD_FAILURE() << "accepted";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Reason(), c.reason);
    }
  }
  // Eight metadata areas are accepted.
  TMemoryDisk disk(16 * MiB);
  TLvmPvShape eight = shape;
  eight.MetadataAreas.clear();
  // The areas lie end to end: the first at 4096, the eighth at 4096 + 7 * 8192 = 61440, ending at
  // 69632.
  for (int i = 0; i < 8; ++i) eight.MetadataAreas.push_back({4096 + 8192ULL * i, 8192});
  WriteLvmPv(disk, eight);
  TLvmPv pv;
  EXPECT_TRUE(ReadPvMetadata(disk, Whole(disk), pv));
  // A bad label checksum is not a valid label, though "LABELONE" is there.
  disk.Put8(label + 100, 1);
  EXPECT_TRUE(HasLvmLabelAt(disk, 0, 16 * MiB));
  EXPECT_FALSE(HasValidLvmLabelAt(disk, 0, 16 * MiB));
}

// ---------------------------------------------------------------------------------
// Volume groups

TLvmPv Member(const std::string& tag, int32_t index, int64_t start, int64_t length) {
  // Makes the record of a physical volume without writing a disk, since BuildVolumes works from
  // the text and these records alone. The tag must be the one given to RawPvId in the group text,
  // or the group will treat the volume as lying on another disk.
  TLvmPv pv;
  pv.PvId = FormatPvId(RawPvId(tag));
  pv.Index = index;
  pv.Start = start;
  pv.Length = length;
  pv.HasMetadata = true;
  return pv;
}

// One physical volume of 32 MiB at 1 MiB (partition 1), extents of 1 MiB from 1 MiB on:
// extent e lies at disk offset 2 MiB + e MiB.
const TLvmPvs OnePv = {Member("PVA", 1, MiB, 32 * MiB)};
// 31 extents of 1 MiB behind the first MiB fill the 32 MiB partition exactly, so one extent more,
// or a later start, is already a fault.
const std::vector<TLvmPvText> OnePvText = {{"pv0", RawPvId("PVA"), 2048, 31}};

// Runs one group text through the parser into an empty list. Faults come out as exceptions, and
// the defaults give a group with a single physical volume that is present.
TLvmVolumes Build(const std::vector<TLvmLvText>& lvs, const std::vector<TLvmPvText>& pvs = OnePvText,
                  const TLvmPvs& members = OnePv, const TLvmPvs& loose = {}) {
  TLvmVolumes volumes;
  BuildVolumes(LvmVgText("vg", "id", 1, 2048, pvs, lvs), members, loose, volumes);
  return volumes;
}

TEST(LvmGroup, LinearVolumesAreMergedAndPlaced) {
  // The volume's extents 0 to 1 and 2 to 4 lie on physical extents 0 to 1 and 2 to 4, which is one
  // run of 5 MiB. Its extent 5 lies on physical extent 10, at 2 + 10 = 12 MiB, and stays a segment
  // of its own.
  const TLvmVolumes v = Build({
      {"root", true, {{0, 2, "striped", {{"pv0", 0}}}, {2, 3, "striped", {{"pv0", 2}}},
                      {5, 1, "striped", {{"pv0", 10}}}}},
      {"hidden", false, {{0, 1, "striped", {{"pv0", 5}}}}},
  });
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].VgName, "vg");
  EXPECT_EQ(v[0].LvName, "root");
  EXPECT_TRUE(v[0].Visible);
  EXPECT_EQ(v[0].SegType, "striped");
  EXPECT_EQ(v[0].Size, 6 * MiB);
  EXPECT_TRUE(v[0].Reason.empty());
  ASSERT_EQ(v[0].Segments.size(), 2u);  // the first two follow each other on the disk
  EXPECT_EQ(v[0].Segments[0].LvOffset, 0);
  EXPECT_EQ(v[0].Segments[0].DiskOffset, 2 * MiB);
  EXPECT_EQ(v[0].Segments[0].Length, 5 * MiB);
  EXPECT_EQ(v[0].Segments[0].PartitionIndex, 1);
  EXPECT_EQ(v[0].Segments[1].LvOffset, 5 * MiB);
  EXPECT_EQ(v[0].Segments[1].DiskOffset, 12 * MiB);
  // A volume without the visible flag is still returned; the caller decides what to do with it.
  EXPECT_FALSE(v[1].Visible);
  // A piece holds the offset in the volume, the offset on the disk and the length, and drops the
  // partition number.
  const TViewPieces pieces = SegmentsToPieces(v[0]);
  EXPECT_EQ(pieces, (TViewPieces{{0, 2 * MiB, 5 * MiB}, {5 * MiB, 12 * MiB, MiB}}));
}

TEST(LvmGroup, VolumesThatMustNotBeReadKeepTheirReason) {
  // Two stripes, a mirror, a thin pool, a thin volume with an external origin, a group
  // with a physical volume on another disk.
  const TLvmVolumes v = Build({
      {"striped2", true, {{0, 4, "striped", {{"pv0", 0}, {"pv0", 20}}}}},
      {"mirror", true, {{0, 2, "raid1", {}, "device_count = 2\n"}}},
      {"pool", true, {{0, 8, "thin-pool", {}, "metadata = \"pool_tmeta\"\npool = \"pool_tdata\"\n"
                                                "transaction_id = 3\nchunk_size = 128\n"}}},
      {"thin", true, {{0, 100000, "thin", {}, "thin_pool = \"pool\"\ntransaction_id = 1\n"
                                                "device_id = 7\nexternal_origin = \"base\"\n"}}},
      {"base", true, {{0, 1, "striped", {{"pv0", 30}}}}},
  });
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].Reason, "LVM striped segment");
  EXPECT_EQ(v[0].ReasonKind, TReasonKind::rkUnsupported);
  ASSERT_EQ(v[0].Segments.size(), 2u);  // one per stripe, neither merged nor checked
  // Four extents over two stripes are two per stripe. The second starts at physical extent 20, so
  // at 2 + 20 = 22 MiB, and is listed at volume offset 2 MiB: the list shows which disk ranges are
  // used, not the interleaved order of the data.
  EXPECT_EQ(v[0].Segments[1].DiskOffset, 22 * MiB);
  EXPECT_EQ(v[0].Segments[1].LvOffset, 2 * MiB);
  EXPECT_EQ(v[1].Reason, "LVM raid1 segment");
  EXPECT_TRUE(v[1].Segments.empty());
  EXPECT_EQ(v[2].SegType, "thin-pool");
  EXPECT_EQ(v[2].Metadata, "pool_tmeta");
  EXPECT_EQ(v[2].Pool, "pool_tdata");
  EXPECT_EQ(v[2].TransactionId, 3);
  // The text gives the chunk size in sectors: 128 * 512 = 65536 bytes.
  EXPECT_EQ(v[2].ChunkSize, 65536);
  // A pool is no linear volume, yet it has no reason against it: its Metadata and Pool names lead
  // to the volumes that hold its contents.
  EXPECT_TRUE(v[2].Reason.empty());
  EXPECT_EQ(v[3].ThinPool, "pool");
  EXPECT_EQ(v[3].DeviceId, 7);
  EXPECT_EQ(v[3].Size, 100000 * MiB);  // thin volumes may be larger than the disk
  // Taken alone this is a plain linear volume. The reason comes from another volume, the thin one
  // that names it as its external origin.
  EXPECT_EQ(v[4].Reason, "external origin of thin volume thin");
  EXPECT_EQ(v[4].ReasonKind, TReasonKind::rkSnapshot);

  // The group also lists a physical volume that is not on this disk.
  std::vector<TLvmPvText> pvs = OnePvText;
  // No member or loose volume carries this id, so its extents have no known place on the disk.
  pvs.push_back({"pv1", RawPvId("ELSEWHERE"), 2048, 100});
  const TLvmVolumes s = Build({{"wide", true, {{0, 4, "striped", {{"pv0", 0}}},
                                               {4, 4, "striped", {{"pv1", 0}}}}}}, pvs);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Reason, "LVM volume group vg spans another disk");
  EXPECT_EQ(s[0].ReasonKind, TReasonKind::rkIncomplete);
  ASSERT_EQ(s[0].Segments.size(), 1u);  // only what lies on this disk
  // The size still counts both segments of 4 MiB, although a place is known for the first one
  // alone. Size and the sum of the segments may therefore differ when a reason is set.
  EXPECT_EQ(s[0].Size, 8 * MiB);
}

TEST(LvmGroup, PhysicalVolumeWithoutMetadataJoinsByItsId) {
  std::vector<TLvmPvText> pvs = OnePvText;
  pvs.push_back({"pv1", RawPvId("NOMETA"), 2048, 31});
  // Partition 1 covers 1 to 33 MiB, so a second one at 40 MiB does not touch it. The volume is
  // passed as loose, not as a member, and the id alone ties it to pv1.
  TLvmPv loose = Member("NOMETA", 2, 40 * MiB, 32 * MiB);
  loose.HasMetadata = false;
  const TLvmVolumes v = Build({{"wide", true, {{0, 4, "striped", {{"pv0", 0}}},
                                               {4, 4, "striped", {{"pv1", 3}}}}}},
                              pvs, OnePv, {loose});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].Reason.empty()) << v[0].Reason;
  ASSERT_EQ(v[0].Segments.size(), 2u);
  EXPECT_EQ(v[0].Segments[1].PartitionIndex, 2);
  // The partition starts at 40 MiB, its extents 1 MiB later, and extent 3 another 3 MiB on: 44
  // MiB.
  EXPECT_EQ(v[0].Segments[1].DiskOffset, 40 * MiB + MiB + 3 * MiB);
}

TEST(LvmGroup, WithoutLogicalVolumesContributesNothing) {
  TLvmVolumes volumes;
  // A group with no logical volumes is valid: no exception is raised and the list stays empty.
  BuildVolumes(LvmVgText("vg", "id", 1, 2048, OnePvText, {}, false), OnePv, {}, volumes);
  EXPECT_TRUE(volumes.empty());
}

TEST(LvmGroup, SnapshotRefusesTheImage) {
  // A snapshot raises EDeclined for the whole group, unlike a striped or mirrored volume, which
  // stays in the list with a reason. Its origin lv would otherwise be a plain readable volume.
  const auto e = Raised<EDeclined>([] {
    Build({{"lv", true, {{0, 4, "striped", {{"pv0", 0}}}}},
           {"snapshot0", false, {{0, 1, "snapshot", {}, "chunk_size = 8\norigin = \"lv\"\ncow_store = \"snap\"\n"}}}});
  });
  EXPECT_EQ(e.Message(), "LVM volume group vg has a snapshot (snapshot0); remove it first");
  EXPECT_EQ(e.Reason(), TReasonKind::rkSnapshot);
}

TEST(LvmGroup, SegmentCountsUpTo4096) {
  TLvmLvText lv{"many", true, {}};
  // Each segment is one extent and continues where the last one ended, so the 4096 of them merge
  // into a single segment.
  for (int k = 0; k < 4096; ++k) lv.Segments.push_back({k, 1, "striped", {{"pv0", k}}});
  std::vector<TLvmPvText> pvs = {{"pv0", RawPvId("PVA"), 2048, 4096}};
  // 4097 MiB hold the first MiB and 4096 extents, with nothing to spare.
  const TLvmPvs big = {Member("PVA", 1, MiB, 4097 * MiB)};
  const TLvmVolumes v = Build({lv}, pvs, big);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Segments.size(), 1u);
  // The text now claims 4097 segments but still lists 4096. The message is about the count, so the
  // limit is applied before the missing segment is noticed.
  lv.SegmentCount = "4097";
  EXPECT_EQ(Raised<EParseError>([&] { Build({lv}, pvs, big); }).Message(),
            "LVM volume many has 4097 segments");
}

// Within the text caps a group may list thousands of physical volumes and name them from
// thousands of stripes and segments: each name is looked up in an index built once, so
// the work grows with the names looked up, not with their product.
TEST(LvmGroup, NameLookupsCostOneProbeEachWhateverTheNumberOfSections) {
  constexpr int kSections = 10000;
  std::vector<TLvmPvText> pvs;
  // Two sections named pv0: the first lies on another disk, the last (which counts) here.
  pvs.push_back({"pv0", RawPvId("ELSEWHERE"), 2048, 4096});
  for (int i = 1; i < kSections; ++i)
    pvs.push_back({"pv" + std::to_string(i), RawPvId("Q" + std::to_string(i)), 2048, 1});
  // When a name occurs twice the later section wins. If the first pv0 were kept, the segments of
  // many would have no place on this disk and the checks below would find none.
  pvs.push_back({"pv0", RawPvId("PVA"), 2048, 4096});
  TLvmLvText many{"many", true, {}};
  for (int k = 0; k < 4096; ++k) many.Segments.push_back({k, 1, "striped", {{"pv0", k}}});
  std::vector<std::pair<std::string, int64_t>> stripes;
  for (int i = 1; i < kSections; ++i) stripes.push_back({"pv" + std::to_string(i), 0});
  // One segment with 9999 stripes of one extent each, none of them on a known physical volume.
  TLvmLvText wide{"wide", true, {{0, kSections - 1, "striped", stripes}}};
  const TLvmPvs members = {Member("PVA", 1, MiB, 32768 * MiB)};

  TLvmVolumes v;
  TLvmWork work;
  BuildVolumes(LvmVgText("vg", "id", 1, 2048, pvs, {many, wide}), members, {}, v, &work);
  ASSERT_EQ(v.size(), 2u);
  // The segments follow each other on the disk but are not merged here, unlike in the test before:
  // the group spans another disk, so the volume has a reason set.
  ASSERT_EQ(v[0].Segments.size(), 4096u);
  EXPECT_EQ(v[0].Segments[5].DiskOffset, 2 * MiB + 5 * MiB);
  EXPECT_EQ(v[0].Reason, "LVM volume group vg spans another disk");
  EXPECT_EQ(v[1].Segments.size(), 0u);  // every stripe lies on another disk
  // One probe for each segment and each stripe named; a scan would take about 10^8.
  EXPECT_LE(work.NameProbes, 2 * (4096 + 1 + kSections));
  // The lower bound shows that the counter really counts: two lookups for each of the 4096
  // segments of many and one for each of the 9999 stripes of wide make 18191. The upper bound is
  // 28194.
  EXPECT_GE(work.NameProbes, 4096 + 4096 + kSections - 1);
}

TEST(LvmGroup, DamagedGroupsAreRefusedWithTheirReason) {
  using S = TLvmSegText;
  // A linear segment is written as a striped one with a single stripe: first extent in the volume,
  // number of extents, first extent on pv0.
  auto lin = [](int64_t start, int64_t count, int64_t pe) { return S{start, count, "striped", {{"pv0", pe}}}; };
  struct Case {
    const char* what;
    std::vector<TLvmLvText> lvs;
    // In gap and overlap messages the byte is where the next segment should have begun: after two
    // extents of 1 MiB that is 2097152. The largest thin segment has 2^43 extents of 2^20 bytes,
    // 2^63 bytes in all, one more than a signed 64-bit size can hold.
    std::string message;
    // Cases that leave this out use the sound physical volume. The last three replace it and list
    // no logical volumes, so the fault has to be found in the physical volume section itself: for
    // example, extents from 2 MiB on for 31 MiB end at 33 MiB in a 32 MiB partition.
    std::vector<TLvmPvText> pvs = OnePvText;
  } cases[] = {
      {"gap", {{"lv", true, {lin(0, 2, 0), lin(3, 1, 5)}}}, "LVM volume lv has a gap or overlap at byte 2097152"},
      {"overlap", {{"lv", true, {lin(0, 2, 0), lin(1, 2, 5)}}}, "LVM volume lv has a gap or overlap at byte 2097152"},
      {"not from 0", {{"lv", true, {lin(1, 2, 0)}}}, "LVM volume lv has a gap or overlap at byte 0"},
      {"missing segment", {{"lv", true, {lin(0, 2, 0)}, "2"}}, "LVM volume lv lacks segment 2"},
      {"empty segment", {{"lv", true, {lin(0, 0, 0)}}}, "LVM volume lv segment 1 is empty"},
      {"larger than the disk", {{"lv", true, {lin(0, 33, 0)}}}, "LVM volume lv segment 1 is larger than the disk"},
      {"beyond its physical volume", {{"lv", true, {lin(0, 4, 28)}}}, "LVM volume lv segment 1 runs past physical volume pv0"},
      {"unknown physical volume", {{"lv", true, {S{0, 1, "striped", {{"pv9", 0}}}}}},
       "LVM volume lv names physical volume pv9, which the group lacks"},
      {"stripe count disagrees", {{"lv", true, {S{0, 1, "striped", {}, "stripe_count = 2\nstripes = [\"pv0\", 0]\n"}}}},
       "LVM volume lv segment 1 has malformed stripes"},
      {"no stripes", {{"lv", true, {S{0, 1, "striped", {}, "stripe_count = 1\n"}}}},
       "LVM volume lv segment 1 has malformed stripes"},
      {"zero stripes", {{"lv", true, {S{0, 1, "striped", {}, "stripe_count = 0\nstripes = []\n"}}}},
       "LVM volume lv segment 1 has malformed stripes"},
      {"extent number", {{"lv", true, {S{0, 1, "striped", {}, "stripe_count = 1\nstripes = [\"pv0\", \"x\"]\n"}}}},
       "LVM volume lv segment 1 has no usable extent number"},
      {"shared extents", {{"a", true, {lin(0, 4, 0)}}, {"b", true, {lin(0, 2, 3)}}}, "LVM volumes a and b share extents"},
      {"shared extents within one volume", {{"a", true, {S{0, 4, "striped", {{"pv0", 0}, {"pv0", 1}}}}}},
       "LVM volumes a and a share extents"},
      {"two thin segments", {{"t", true, {S{0, 1, "thin", {}, "thin_pool = \"p\"\ndevice_id = 1\n"},
                                        S{1, 1, "thin", {}, "thin_pool = \"p\"\ndevice_id = 1\n"}}}},
       "LVM volume t has 2 thin segments"},
      {"thin without pool", {{"t", true, {S{0, 1, "thin", {}, "device_id = 1\n"}}}}, "LVM thin volume t names no pool"},
      {"pool without metadata", {{"p", true, {S{0, 1, "thin-pool", {}, "pool = \"d\"\n"}}}},
       "LVM thin pool p names no metadata or data volume"},
      {"pool chunk size", {{"p", true, {S{0, 1, "thin-pool", {}, "metadata = \"m\"\npool = \"d\"\ntransaction_id = 0\n"
                                                               "chunk_size = 4294967296\n"}}}},
       "LVM thin pool p has an invalid chunk size"},
      {"thin larger than any volume", {{"t", true, {S{0, 8796093022208, "thin", {}, "thin_pool = \"p\"\ndevice_id = 1\n"}}}},
       "LVM volume t segment 1 is larger than any volume"},
      {"physical volume larger than its partition", {}, "LVM physical volume pv0 claims more than its partition holds",
       {{"pv0", RawPvId("PVA"), 2048, 40}}},
      {"extents past the partition", {}, "LVM physical volume pv0 claims extents past its partition",
       {{"pv0", RawPvId("PVA"), 4096, 31}}},
      {"pe_start beyond the partition", {}, "LVM physical volume pv0 claims more than its partition holds",
       {{"pv0", RawPvId("PVA"), 70000, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Build(c.lvs, c.pvs);
      ADD_FAILURE() << "accepted";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // Group-level faults.
  TLvmVolumes volumes;
  // An extent size of zero would make every size and offset derived from it zero, so it is refused
  // before volumes are looked at.
  EXPECT_EQ(Raised<EParseError>([&] { BuildVolumes(LvmVgText("vg", "id", 1, 0, OnePvText, {}), OnePv, {}, volumes); }).Message(),
            "LVM metadata: extent size is invalid");
  EXPECT_EQ(Raised<EParseError>([&] { BuildVolumes("vg { seqno = 1 extent_size = 8 }", OnePv, {}, volumes); }).Message(),
            "LVM metadata lists no physical volumes");
  EXPECT_EQ(Raised<EParseError>([&] { BuildVolumes("vg { }", OnePv, {}, volumes); }).Message(),
            "LVM metadata names no volume group");
}

TEST(LvmGroup, AGroupWithAFaultAddsNoVolume) {
  TLvmVolumes volumes;
  BuildVolumes(LvmVgText("first", "id1", 1, 2048, OnePvText, {{"a", true, {{0, 2, "striped", {{"pv0", 0}}}}}}),
               OnePv, {}, volumes);
  ASSERT_EQ(volumes.size(), 1u);
  // The second group's first volume is sound, its second overlaps the first group's.
  const std::vector<TLvmPvText> pvs = {{"pv0", RawPvId("PVA"), 2048, 31}};
  // Extents 10 and 11 of b are free, while c takes extents 1 and 2 and so shares extent 1 with a.
  // The check covers volumes that earlier groups left in the same list.
  const std::string text = LvmVgText("second", "id2", 1, 2048, pvs,
                                     {{"b", true, {{0, 2, "striped", {{"pv0", 10}}}}},
                                      {"c", true, {{0, 2, "striped", {{"pv0", 1}}}}}});
  EXPECT_EQ(Raised<EParseError>([&] { BuildVolumes(text, OnePv, {}, volumes); }).Message(),
            "LVM volumes a and c share extents");
  // The sound volume b must not remain either: a group is added whole or not at all, and the
  // earlier group's volume is kept.
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].LvName, "a");
}

TEST(LvmGroup, AddLvmPartitionsNamesThePieces) {
  TDiskLayout layout;
  layout.Scheme = TPartitionScheme::psMbr;
  TPartition pv;
  InitPartition(pv, MiB, 32 * MiB);
  AddPartition(layout, pv);
  TLvmVolume v;
  // The segments give offset in the volume, offset on the disk, length and partition number; both
  // lie inside partition 1, which covers 1 to 33 MiB.
  v.Segments = {{0, 2 * MiB, MiB, 1}, {MiB, 10 * MiB, MiB, 1}};
  EXPECT_EQ(AddLvmPartitions(v, "LVM logical volume", "vg/lv", layout), 2);
  ASSERT_EQ(layout.Partitions.size(), 3u);
  EXPECT_EQ(layout.Partitions[1].Name, "vg/lv, piece 1 of 2");
  EXPECT_EQ(layout.Partitions[2].Name, "vg/lv, piece 2 of 2");
  // Parent holds the number of the partition that contains the piece, taken from the segment's
  // partition number.
  EXPECT_EQ(layout.Partitions[2].Parent, 1);
  EXPECT_EQ(layout.Partitions[2].TypeText, "LVM logical volume");
  TDiskLayout fresh;
  AddPartition(fresh, pv);
  v.Segments.resize(1);
  // The result is again 2 although there is one piece now: it is the number of the first partition
  // added, not a count. A single piece gets the plain name without a piece number.
  EXPECT_EQ(AddLvmPartitions(v, "x", "vg/one", fresh), 2);
  EXPECT_EQ(fresh.Partitions.back().Name, "vg/one");
  // Two pieces of one physical volume that overlap are refused like partitions.
  v.Segments = {{0, 2 * MiB + 4096, MiB, 1}};
  // This piece begins 4096 bytes into the one that layout already holds from 2 to 3 MiB, so the
  // two overlap.
  EXPECT_THROW(AddLvmPartitions(v, "x", "vg/bad", layout), EDeclined);
}

}  // namespace
}  // namespace pelmor
