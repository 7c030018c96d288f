// Partition tables written by sfdisk into sparse image files, read through the raw
// container and compared with what sfdisk itself reports; then hand-patched faults.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/containers/open.h"
#include "engine/containers/raw.h"
#include "engine/core/errors.h"
#include "engine/volumes/mbr.h"
#include "engine/volumes/probe.h"
#include "engine/filesystems/walk.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using namespace pelmor::test;
using nlohmann::json;

// The top byte is widened to uint32_t before the shift, since a value of 0x80 or more shifted by
// 24 does not fit a signed int. The caller must make sure that at + 3 lies inside the vector.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Lowest byte first, the inverse of Le32: 22528 (0x5800) becomes 00 58 00 00.
std::vector<uint8_t> AsLe32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Owns one disk image partitioned by sfdisk. The helpers work on the file itself, so patches have
// to be made before Open for the container to be certain to see them.
class TSfdiskImage {
  TTempDir dir_;  // first: Path is made from it

 public:
  // The default of 64 MiB gives 131072 sectors of 512 bytes; the expected messages and link values
  // in PatchedFaults depend on that size.
  explicit TSfdiskImage(const std::string& script, uint64_t size = 64ULL << 20)
      : Path(dir_ / "disk.img") {
    MakeSparseFile(Path, size);
    // The script goes through a file and standard input, so its newlines and quotes need no shell
    // escaping.
    WriteFileBytes(dir_ / "script", std::vector<uint8_t>(script.begin(), script.end()));
    RunOrFail("sfdisk -q --no-reread --no-tell-kernel " + ShellQuote(Path) + " < " +
              ShellQuote(dir_ / "script"));
  }

  // Runs sfdisk anew on each call, so the report describes the file as it is now, patches
  // included.
  json Report() const { return json::parse(RunOrFail("sfdisk --json " + ShellQuote(Path))); }

  std::unique_ptr<TContainer> Open() const {
    // The raw classes are registered before OpenImage looks for one that fits. Tests may open an
    // image twice, so this runs repeatedly.
    RegisterRawClasses();
    return OpenImage(Path);
  }

  // Rewrites the GPT entry array's and header's checksums after a patch.
  void FixGptCrcs() const {
    // Assumes 512-byte sectors, a 92-byte header at LBA 1 and the entry array at LBA 2. Just this
    // primary copy is updated, not the backup at the end of the disk.
    std::vector<uint8_t> header = ReadFileRange(Path, 512, 92);
    // Entry count times entry size, for example 128 * 128 = 16384 bytes.
    const uint32_t arrayBytes = Le32(header, 80) * Le32(header, 84);
    std::vector<uint8_t> entries = ReadFileRange(Path, 1024, arrayBytes);
    // The array checksum is stored inside the header, so it must be written before the header is
    // read again and summed.
    PatchFileBytes(Path, 512 + 88, AsLe32(uint32_t(crc32(0, entries.data(), arrayBytes))));
    header = ReadFileRange(Path, 512, 92);
    // The header checksum is defined with its own field, bytes 16 to 19, taken as zero. This
    // clears it in the copy; the file gets the new value below.
    for (int i = 16; i < 20; ++i) header[size_t(i)] = 0;
    PatchFileBytes(Path, 512 + 16, AsLe32(uint32_t(crc32(0, header.data(), 92))));
  }

  // Absolute byte offset of EBR n (1-based) of the extended partition at `extendedLba`.
  int64_t EbrOffset(uint32_t extendedLba, int n) const {
    uint64_t lba = extendedLba;
    // Follows n - 1 links, so n = 1 returns the extended partition's own first sector without
    // reading anything.
    for (int i = 1; i < n; ++i) {
      const std::vector<uint8_t> ebr = ReadFileRange(Path, int64_t(lba) * 512, 512);
      // The second table entry of an EBR holds the link. Its start counts from the extended
      // partition, not from the EBR that holds it, so the base stays extendedLba on each step.
      lba = extendedLba + Le32(ebr, 446 + 16 + 8);
    }
    return int64_t(lba) * 512;
  }

  std::string Path;
};

// sfdisk reports MBR types as lower-case hex without a prefix, so 0x0F arrives as "f".
bool IsExtendedText(const std::string& type) { return type == "5" || type == "f" || type == "85"; }

// Scans back over the trailing digits, so "disk.img12" gives 12. A node name that ends in no digit
// makes stoi throw.
int NodeNumber(const std::string& node) {
  size_t i = node.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(node[i - 1]))) --i;
  return std::stoi(node.substr(i));
}

// The layout must list what sfdisk lists, in the same order, without the extended
// partitions themselves.
void ExpectSameAsSfdisk(const TDiskLayout& layout, const json& report) {
  const json& table = report.at("partitiontable");
  const bool dos = table.at("label") == "dos";
  EXPECT_EQ(layout.Scheme, dos ? TPartitionScheme::psMbr : TPartitionScheme::psGpt);
  // sfdisk counts in sectors and the layout in bytes, so start and size are multiplied by this
  // before they are compared.
  const int64_t sectorSize = table.at("sectorsize");
  std::vector<json> expected;
  // The filter applies to dos labels alone, because GPT types are GUIDs.
  for (const json& p : table.at("partitions"))
    if (!(dos && IsExtendedText(p.at("type")))) expected.push_back(p);
  ASSERT_EQ(layout.Partitions.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& p = expected[i];
    const TPartition& ours = layout.Partitions[i];
    SCOPED_TRACE(p.dump());
    // Numbers in the layout are dense and follow list order. GPT entries 2, 3, 5 and 6 therefore
    // become 1 to 4, and logical partitions follow on from the primaries without a hole for the
    // extended one.
    EXPECT_EQ(ours.Index, static_cast<int32_t>(i + 1));
    EXPECT_EQ(ours.Start, p.at("start").get<int64_t>() * sectorSize);
    EXPECT_EQ(ours.Length, p.at("size").get<int64_t>() * sectorSize);
    EXPECT_EQ(ours.Parent, 0);
    if (dos) {
      EXPECT_EQ(ours.MbrType, std::stoul(p.at("type").get<std::string>(), nullptr, 16));
      // In a dos table numbers 1 to 4 belong to the four primary slots, so logical partitions
      // start at 5 even when slots are free.
      EXPECT_EQ(ours.Logical, NodeNumber(p.at("node")) >= 5);
      EXPECT_EQ(ours.Scheme, TPartitionScheme::psMbr);
    } else {
      EXPECT_EQ(GuidToString(ours.TypeGuid), "{" + p.at("type").get<std::string>() + "}");
      // An unnamed partition has no "name" key in the report, hence the empty default.
      EXPECT_EQ(ours.Name, p.value("name", ""));
      EXPECT_EQ(ours.Scheme, TPartitionScheme::psGpt);
    }
  }
}

// Runs with no volume readers registered, so the results depend on the partition tables alone and
// not on what a reader makes of blank partitions.
class SfdiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ReplaceVolumeReaderClasses({});
  }
  // The reader list is shared by the whole test program. Without this, later tests would find it
  // empty.
  void TearDown() override { ReplaceVolumeReaderClasses(saved_); }

 private:
  TVolumeReaderClasses saved_;
};

// Fields are start, size, type and bootable flag; an empty start means the next free place and an
// empty size means the rest of the disk.
const char* const PrimariesScript = "label: dos\n,8MiB,83\n,8MiB,7,*\n,4MiB,82\n,,8e\n";
// The second line makes an extended partition of the remaining space, so the four lines after it
// become logical partitions. That leaves five listed entries. The first partition ends at 2048 +
// 20480 = 22528, the sector where the extended one starts.
const char* const LogicalsScript =
    "label: dos\n,10MiB,83\n,,5\n,5MiB,83\n,5MiB,82\n,5MiB,7\n,3MiB,8e\n";
// Entries 1 and 4 stay empty, so entry numbers differ from layout numbers. The accented name
// checks the conversion from UTF-16 as well.
const char* const GptScript =
    "label: gpt\n"
    "disk.img2 : start=2048, size=10MiB, type=L, name=root\n"
    "disk.img3 : size=5MiB, type=S\n"
    "disk.img5 : size=8MiB, type=U, name=\"EFI stuff\"\n"
    "disk.img6 : type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Données\"\n";

TEST_F(SfdiskTest, WalkMatchesSfdisk) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  struct Case {
    const char* what;
    const char* script;
    size_t entries;
  } cases[] = {
      {"MBR primaries", PrimariesScript, 4},
      {"MBR with logical partitions", LogicalsScript, 5},
      {"GPT with gaps in the entry array", GptScript, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TSfdiskImage image(c.script);
    std::unique_ptr<TContainer> disk = image.Open();
    TDiskLayout layout;
    TVolumeMapArray maps = WalkDisk(*disk, layout);
    // A fixed count also catches a script that sfdisk understood differently than intended, which
    // a comparison of the two lists would not show.
    ASSERT_EQ(layout.Partitions.size(), c.entries);
    ExpectSameAsSfdisk(layout, image.Report());
    // A failed ASSERT inside ExpectSameAsSfdisk returns from that helper only, so the sizes are
    // checked here again before maps and partitions are indexed together.
    ASSERT_EQ(maps.size(), layout.Partitions.size());
    for (size_t i = 0; i < maps.size(); ++i) {
      EXPECT_EQ(maps[i]->Start, layout.Partitions[i].Start);
      EXPECT_EQ(maps[i]->Length, layout.Partitions[i].Length);
      // With an empty reader list no partition can be recognised, yet each one still gets a map
      // over its full range.
      EXPECT_EQ(maps[i]->ReasonKind, TReasonKind::rkUnrecognised);
    }
  }
}

TEST_F(SfdiskTest, TypeTextsOfRealTables) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  TSfdiskImage mbr(LogicalsScript);
  TDiskLayout layout;
  ReadPartitioning(*mbr.Open(), layout);
  std::vector<std::string> texts;
  for (const TPartition& p : layout.Partitions) texts.push_back(PartitionTypeText(p));
  EXPECT_EQ(texts, (std::vector<std::string>{"MBR: Linux", "MBR: Linux", "MBR: Linux swap",
                                              "MBR: Basic data", "MBR: Linux LVM"}));

  TSfdiskImage gpt(GptScript);
  // The same layout is passed again; the four texts expected below require that ReadPartitioning
  // drops the MBR entries first.
  ReadPartitioning(*gpt.Open(), layout);
  texts.clear();
  for (const TPartition& p : layout.Partitions) texts.push_back(PartitionTypeText(p));
  EXPECT_EQ(texts, (std::vector<std::string>{"GPT: Linux", "GPT: Linux swap", "GPT: EFI system",
                                              "GPT: Basic data"}));
  EXPECT_EQ(layout.Partitions[3].Name, "Données");
}

// The real registry: two NTFS partitions made by mkntfs and one empty partition.
TEST(SfdiskWalk, RegisteredReadersReadEachPartition) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  PELMOR_REQUIRE_TOOL("mkntfs", "ntfs-3g");
  // This is a plain TEST without the fixture, so the registered readers stay in place.
  RegisterVolumeReaders();
  TSfdiskImage image("label: dos\n,8MiB,7\n,8MiB,7\n,4MiB,83\n", 32ULL << 20);
  const char* labels[] = {"first", "second"};
  for (int i = 0; i < 2; ++i) {
    TTempDir dir;
    const std::string fs = dir / "fs.img";
    MakeSparseFile(fs, 8ULL << 20);
    RunOrFail("mkntfs -F -Q -q -L " + std::string(labels[i]) + " " + ShellQuote(fs) + " 2>/dev/null");
    // The partitions start at 1 MiB and 9 MiB, hence seek 1 + 8 * i in 1 MiB blocks. notrunc keeps
    // dd from cutting the image off behind the copy; sparse skips zero blocks, which is harmless
    // because the target still reads as zeros there.
    RunOrFail("dd if=" + ShellQuote(fs) + " of=" + ShellQuote(image.Path) +
              " bs=1M conv=notrunc,sparse status=none seek=" + std::to_string(1 + 8 * i));
  }
  std::unique_ptr<TContainer> disk = image.Open();
  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(*disk, layout);
  ASSERT_EQ(layout.Partitions.size(), 3u);
  ASSERT_EQ(maps.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const TPartition& p = layout.Partitions[size_t(i)];
    const TVolumeMap& map = *maps[size_t(i)];
    EXPECT_EQ(map.Kind, TFsKind::fkNtfs) << map.Reason;
    EXPECT_EQ(map.Label, labels[i]);
    ASSERT_NE(map.Allocation, nullptr);
    EXPECT_GT(map.ClusterSize, 0);
    // The clusters the map describes lie inside the partition.
    EXPECT_GE(map.Start, p.Start);
    // Map offsets count from the start of the disk. For the second partition, at 9 MiB, an offset
    // relative to the partition would fail the lower bound.
    EXPECT_LE(map.Start + map.TotalBytes(), p.Start + p.Length);
    EXPECT_GT(map.UsedClusters(), 0);
    // A fresh NTFS volume has both kinds of cluster: its metadata takes some and the rest is free.
    EXPECT_GT(map.FreeClusters(), 0);
  }
  EXPECT_EQ(maps[2]->Reason, "no recognised file system");
}

// The header case changes a byte at offset 20, which is reserved, and the entries case changes the
// first letter of a name. Both leave the partition ranges valid, so the checksum is what must
// catch them.
TEST_F(SfdiskTest, PatchedFaults) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  struct Case {
    const char* what;
    const char* script;
    std::function<void(const TSfdiskImage&)> patch;
    // Tells which exception class is expected, EDeclined or EParseError. The reason alone cannot
    // tell them apart, as both carry rkDamaged here.
    const char* kind;  // "declined" or "damaged"
    TReasonKind reason;
    std::string message;
  } cases[] = {
      {"GPT header checksum", GptScript,
       [](const TSfdiskImage& i) { PatchFileBytes(i.Path, 512 + 20, {0x01}); }, "declined",
       TReasonKind::rkDamaged,
       "The primary GPT header checksum is wrong; repair the disk in the guest first"},
      {"GPT entries checksum", GptScript,
       [](const TSfdiskImage& i) { PatchFileBytes(i.Path, 1024 + 128 + 56, {'R'}); }, "declined",
       TReasonKind::rkDamaged,
       "The GPT partition entries checksum is wrong; repair the disk in the guest first"},
      {"GPT entries overlap", GptScript,
       [](const TSfdiskImage& i) {
         // Entry 3 (the swap partition) starts on the last sector of entry 2 (root).
         const std::vector<uint8_t> root = ReadFileRange(i.Path, 1024 + 128 + 40, 8);
         // Offset 32 is an entry's first LBA and 40 its last. Entries 2 and 3 are partitions 1 and
         // 2 of the layout, which is how the message counts them.
         PatchFileBytes(i.Path, 1024 + 2 * 128 + 32, root);
         // Without new checksums the walk would stop at the checksum error and not reach the
         // overlap.
         i.FixGptCrcs();
       },
       "declined", TReasonKind::rkDamaged, "GPT partitions 1 and 2 overlap"},
      {"GPT entry past the usable range", GptScript,
       [](const TSfdiskImage& i) {
         // The bytes are 0x01FFFF = 131071 in little-endian order, the last sector of the disk,
         // whereas usable sectors end at 131038. This message counts by entry slot, so it says 6
         // and not 4.
         PatchFileBytes(i.Path, 1024 + 5 * 128 + 40, {0xFF, 0xFF, 0x01});
         i.FixGptCrcs();
       },
       "damaged", TReasonKind::rkDamaged,
       "GPT entry 6 spans 49152..131071, outside the usable range 2048..131038"},
      {"protective MBR without GPT", GptScript,
       [](const TSfdiskImage& i) { PatchFileBytes(i.Path, 512, std::vector<uint8_t>(512, 0)); },
       "declined", TReasonKind::rkDamaged, "The protective MBR promises a GPT but LBA 1 holds none"},
      {"MBR primaries overlap", PrimariesScript,
       [](const TSfdiskImage& i) {
         // Partition 2 starts inside partition 1 (at 8 MiB - 1 sector + 2048).
         PatchFileBytes(i.Path, 446 + 16 + 8, AsLe32(2048 + 16384 - 1));
       },
       "declined", TReasonKind::rkDamaged, "MBR partitions 1 and 2 overlap"},
      {"EBR chain loops back through a logical partition", LogicalsScript,
       [](const TSfdiskImage& i) {
         const int64_t ebr2 = i.EbrOffset(22528, 2);
         // Links are relative to the extended partition, so its start is subtracted to make EBR 2
         // point at itself.
         PatchFileBytes(i.Path, ebr2 + 446 + 16 + 8, AsLe32(uint32_t(ebr2 / 512 - 22528)));
       },
       "damaged", TReasonKind::rkDamaged,
       "EBR 2 links back to EBR 2: the extended partition chain loops"},
      // Relative sector 0 is the first EBR's own: a link of 0 leaves the chain.
      {"EBR link of 0 in the first EBR", LogicalsScript,
       [](const TSfdiskImage& i) {
         PatchFileBytes(i.Path, i.EbrOffset(22528, 1) + 446 + 16 + 8, AsLe32(0));
       },
       "damaged", TReasonKind::rkDamaged, "EBR 1 links outside the extended partition"},
      {"EBR link of 0 in a later EBR", LogicalsScript,
       [](const TSfdiskImage& i) {
         // This link leads back to EBR 1, yet the range error is expected and not the loop error.
         PatchFileBytes(i.Path, i.EbrOffset(22528, 2) + 446 + 16 + 8, AsLe32(0));
       },
       "damaged", TReasonKind::rkDamaged, "EBR 2 links outside the extended partition"},
      {"EBR chain loops without partitions", LogicalsScript,
       [](const TSfdiskImage& i) {
         const int64_t ebr2 = i.EbrOffset(22528, 2);
         // With its partition entry cleared, EBR 2 adds nothing on each pass, so neither an
         // overlap nor the partition limit could end the loop.
         PatchFileBytes(i.Path, ebr2 + 446, std::vector<uint8_t>(16, 0));
         PatchFileBytes(i.Path, ebr2 + 446 + 16 + 8, AsLe32(uint32_t(ebr2 / 512 - 22528)));
       },
       "damaged", TReasonKind::rkDamaged,
       "EBR 2 links back to EBR 2: the extended partition chain loops"},
      {"logical partition leaves the extended partition", LogicalsScript,
       [](const TSfdiskImage& i) {
         // Offset 12 is the sector count; 200000 exceeds even the 131072 sectors of the disk.
         PatchFileBytes(i.Path, i.EbrOffset(22528, 3) + 446 + 12, AsLe32(200000));
       },
       "damaged", TReasonKind::rkDamaged,
       "Logical partition in EBR 3 lies outside the extended partition"},
      {"EBR link leaves the extended partition", LogicalsScript,
       [](const TSfdiskImage& i) {
         // The extended partition has 131072 - 22528 = 108544 sectors, numbered from 0, so this is
         // the first one past its end.
         PatchFileBytes(i.Path, i.EbrOffset(22528, 1) + 446 + 16 + 8, AsLe32(108544));
       },
       "damaged", TReasonKind::rkDamaged, "EBR 1 links outside the extended partition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TSfdiskImage image(c.script);
    {
      // Sound before the patch.
      TDiskLayout layout;
      // Shows that the error caught later comes from the patch. The temporary container is gone
      // before the file is changed.
      ASSERT_NO_THROW(WalkDisk(*image.Open(), layout));
    }
    c.patch(image);
    std::unique_ptr<TContainer> disk = image.Open();
    TDiskLayout layout;
    try {
      WalkDisk(*disk, layout);
      // Unlike FAIL, this does not return, so the remaining cases still run.
      ADD_FAILURE() << "walk accepted the patched table";
    } catch (const EDeclined& e) {
      EXPECT_EQ(std::string("declined"), c.kind);
      EXPECT_EQ(e.Reason(), c.reason);
      EXPECT_EQ(e.Message(), c.message);
    } catch (const EParseError& e) {
      EXPECT_EQ(std::string("damaged"), c.kind);
      EXPECT_EQ(e.Reason(), c.reason);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace pelmor
