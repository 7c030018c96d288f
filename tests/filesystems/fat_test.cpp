// FAT12/16/32: volumes made by mkfs.vfat and filled by mtools, their allocation maps against
// the clusters mshowfat lists and fsck.vfat counts, trims of them judged by fsck.vfat and
// mcopy, refusals of patched boot sectors and tables, and hostile cluster chains.
#include "engine/filesystems/fat.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/filesystems/exfat.h"
#include "engine/filesystems/ntfs.h"
#include "engine/trim/analyse.h"
#include "engine/trim/trim.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/support/volumeread.h"

namespace pelmor {
namespace {

using test::Raised;
using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;
using test::TFixtureImage;
using test::TTempDir;

// Checks the FAT reader and the trim against what dosfstools and mtools say about the same
// volumes. The parameterised test formats and fills a volume, compares the reader's map with one
// rebuilt from mtools listings, then trims it and reads the files back. The refusal and
// root-directory tests start from a good image, patch a few bytes in a copy and expect an exact
// message, note or map. The variant limits are tested on boot sectors built in memory, without
// external tools. Tests that trim or call ReadVolume register the containers and readers first.
constexpr int64_t KiB = 1024;

// mcopy stands in for the other mtools programs used here (mmd, mdel, mdir, mshowfat), which come
// in the same package.
bool HaveFatTools() {
  return test::HaveTool("mkfs.vfat", "dosfstools") && test::HaveTool("fsck.vfat", "dosfstools") &&
         test::HaveTool("mcopy", "mtools");
}
// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in.
// Inside a helper it would leave only the helper, and the test would run on without its tools.
#define REQUIRE_FAT_TOOLS() \
  if (!HaveFatTools()) GTEST_SKIP() << "needs dosfstools and mtools"

// Hands the reader an image held in memory. A refusal comes out as an exception, which the message
// checks further down catch with Raised.
std::unique_ptr<TVolumeMap> ReadFatBytes(const std::vector<uint8_t>& bytes) {
  return test::ReadVolumeBytes(TFatReader::Instance, bytes);
}

std::unique_ptr<TVolumeMap> ReadFatFile(const std::string& path) {
  return test::ReadVolumeFile(TFatReader::Instance, path);
}

// Garbage in every sector first, so that free clusters are not zero, then mkfs.vfat.
void MakeFat(const std::string& path, int bits, int sectorsPerCluster, int64_t size,
             uint32_t seed) {
  test::WriteFileBytes(path, test::RandomBytes(size, seed));
  RunOrFail("mkfs.vfat -F " + std::to_string(bits) + " -s " + std::to_string(sectorsPerCluster) +
            " -n PELMOR " + ShellQuote(path) + " 2>&1");
}

// In mtools, "::" names the root of the image given by -i, so name is a path inside the volume.
// The -o flag overwrites an existing entry without asking, as nobody can answer a prompt here.
void Put(const std::string& image, const std::string& local, const std::string& name) {
  RunOrFail("mcopy -o -i " + ShellQuote(image) + " " + ShellQuote(local) + " " +
            ShellQuote("::" + name));
}

// Files of several sizes, a subfolder, an empty file, and a file made fragmented by writing
// a small file, a large one, deleting the small one and writing a larger one.
std::map<std::string, std::vector<uint8_t>> FillFat(const std::string& image,
                                                    const TTempDir& dir, int64_t scale) {
  // The scale is the cluster size in bytes, so the sizes read as cluster counts: 40 * scale + 17
  // takes 41 clusters, the last nearly empty. The map holds what a reader should find afterwards,
  // so doomed.bin is left out of it.
  std::map<std::string, std::vector<uint8_t>> files;
  files["small.bin"] = test::RandomBytes(3 * scale, 21);
  files["big.bin"] = test::RandomBytes(40 * scale + 17, 22);
  files["frag.bin"] = test::RandomBytes(9 * scale + 5, 23);
  files["empty.txt"] = {};
  files["sub/inner.bin"] = test::RandomBytes(5 * scale + 1, 24);
  // The folder has to exist before sub/inner.bin is copied into it.
  RunOrFail("mmd -i " + ShellQuote(image) + " ::sub");
  auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string local = dir / "local.tmp";
    test::WriteFileBytes(local, bytes);
    Put(image, local, name);
  };
  put("small.bin", files["small.bin"]);
  // This leaves a hole of four clusters between small.bin and big.bin once it is deleted. frag.bin
  // needs ten, so it fills the hole and continues after big.bin.
  put("doomed.bin", test::RandomBytes(4 * scale, 25));
  put("big.bin", files["big.bin"]);
  RunOrFail("mdel -i " + ShellQuote(image) + " ::doomed.bin");
  // mtools allocates from the FAT32 information sector's next-free hint: point it at the
  // start so that the freed clusters are taken first.
  const std::vector<uint8_t> boot = test::ReadFileRange(image, 0, 512);
  // A zero 16-bit FAT size marks the FAT32 layout; FAT12 and FAT16 have no information sector to
  // patch.
  if (boot[FatSectors16Offset] == 0 && boot[FatSectors16Offset + 1] == 0) {
    // Bytes 48 and 49 hold the information sector's number, low byte first. With number 1 the
    // patch lands at 512 + 492 = 1004, and the value 2 is the first data cluster.
    const uint64_t info = boot[48] | boot[49] << 8;
    test::PatchFileBytes(image, info * 512 + 492, {2, 0, 0, 0});
  }
  put("frag.bin", files["frag.bin"]);
  put("empty.txt", files["empty.txt"]);
  put("sub/inner.bin", files["sub/inner.bin"]);
  return files;
}

// The clusters (FAT numbering) of one path by mshowfat: "<2-10> <15> <20-22>".
std::vector<std::pair<int64_t, int64_t>> ShowFat(const std::string& image, const std::string& path) {
  // Each token between angle brackets becomes an inclusive pair: "2-10" gives {2, 10} and "15"
  // gives {15, 15}. The number of pairs tells in how many pieces a file lies, provided mshowfat
  // merges neighbouring clusters.
  const std::string out = RunOrFail("mshowfat -i " + ShellQuote(image) + " " + ShellQuote("::" + path));
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (size_t open = out.find('<'); open != std::string::npos; open = out.find('<', open + 1)) {
    const size_t close = out.find('>', open);
    // An opening bracket without its partner ends the parse, and the ranges found so far are
    // returned.
    if (close == std::string::npos) break;
    std::istringstream in(out.substr(open + 1, close - open - 1));
    std::string token;
    while (in >> token) {
      const size_t dash = token.find('-');
      const int64_t a = std::stoll(token.substr(0, dash));
      ranges.push_back({a, dash == std::string::npos ? a : std::stoll(token.substr(dash + 1))});
    }
  }
  return ranges;
}

// Every cluster of every file and folder, by mtools, as an allocation map.
TBitVector AllocationByMtools(const std::string& image, int64_t clusterCount, bool fat32) {
  // Built without the reader under test, so that an error there cannot hide in the expected value.
  TBitVector expected(clusterCount);
  std::vector<std::string> paths;
  // On FAT32 the root directory is an ordinary cluster chain and must be counted. On FAT12 and
  // FAT16 it lies in a fixed area ahead of the first cluster and has no bits in the map.
  if (fat32) paths.push_back("/");
  std::istringstream listing(RunOrFail("mdir -/ -b -i " + ShellQuote(image) + " ::"));
  std::string line;
  // The bare recursive listing gives one path per line, such as "::/sub/inner.bin". Dropping two
  // characters leaves "/sub/inner.bin", and ShowFat puts the "::" back.
  while (std::getline(listing, line))
    if (line.rfind("::/", 0) == 0) paths.push_back(line.substr(2));
  // Data clusters are numbered from 2 while bits are numbered from 0, and the ranges include both
  // ends. <2-10> therefore sets 10 - 2 + 1 = 9 bits starting at bit 0.
  for (const std::string& path : paths)
    for (const auto& [a, b] : ShowFat(image, path)) expected.SetRange(a - 2, b - a + 1, true);
  return expected;
}

// Gives the number that directly follows the label, or -1 when the label is absent. Parsing stops
// at the first character that is not a digit, so text after the number does no harm.
int64_t FatNumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + label.size()));
}

// Size is the whole volume in bytes. Kind is the variant expected from the cluster count, and must
// agree with Bits, which is what mkfs.vfat is told to make.
struct TFatCase {
  int Bits;
  int SectorsPerCluster;
  int64_t Size;
  TFsKind Kind;
};

class FatFixture : public ::testing::TestWithParam<TFatCase> {};

// The map equals what mtools says each file and folder holds and what fsck.vfat counts; a
// trim of the volume passes fsck.vfat and gives every file back byte for byte.
TEST_P(FatFixture, MapMatchesMtoolsAndTrimKeepsEveryFile) {
  REQUIRE_FAT_TOOLS();
  const TFatCase c = GetParam();
  TTempDir dir;
  const std::string image = dir / "fat.img";
  MakeFat(image, c.Bits, c.SectorsPerCluster, c.Size, 7);
  // Passing the cluster size as the scale gives each parameter set the same layout in clusters,
  // including the fragmented file.
  const auto files = FillFat(image, dir, 512 * c.SectorsPerCluster);

  const std::string fsck = RunOrFail("fsck.vfat -n -v " + ShellQuote(image));
  const int64_t dataStart = FatNumberAfter(fsck, "Data area starts at byte ");
  // The summary ends like "5 files, 61/3000 clusters". The last slash separates used from total,
  // and the last ", " before it marks where the used count begins.
  const size_t slash = fsck.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  const int64_t fsckTotal = std::stoll(fsck.substr(slash + 1));
  const int64_t fsckUsed = std::stoll(fsck.substr(fsck.rfind(", ", slash) + 2));

  const auto map = ReadFatFile(image);
  EXPECT_EQ(map->Kind, c.Kind);
  EXPECT_EQ(map->Label, "PELMOR");
  EXPECT_EQ(map->ClusterSize, 512 * c.SectorsPerCluster);
  EXPECT_EQ(map->ClusterCount, fsckTotal);
  // The map starts at the data area, not at the boot sector, and its length runs to the end of the
  // volume, so reserved sectors and FATs lie before it.
  EXPECT_EQ(map->Start, dataStart);
  EXPECT_EQ(map->Length, c.Size - dataStart);
  ASSERT_TRUE(map->Allocation);
  EXPECT_EQ(map->UsedClusters(), fsckUsed);
  const TBitVector expected = AllocationByMtools(image, map->ClusterCount, c.Kind == TFsKind::fkFat32);
  // Equal totals could still hide bits in the wrong place, so each cluster is compared. The
  // message adds 2 to give the number that mtools and fsck.vfat would print.
  for (int64_t i = 0; i < map->ClusterCount; ++i)
    ASSERT_EQ(map->Allocation->Get(i), expected.Get(i)) << "cluster " << i + 2;
  // The fragmented file really is fragmented.
  EXPECT_GE(ShowFat(image, "/frag.bin").size(), 2u);

  RegisterContainerClasses();
  RegisterVolumeReaders();
  const std::string output = dir / "out.img";
  TTrimOptions options = DefaultTrimOptions();
  options.BlockSize = 4096;
  auto report = TrimToFile(image, output, options, "", nullptr);
  ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, c.Kind);
  EXPECT_TRUE(report->Verified);
  // MakeFat wrote random data over the whole image, so the source takes its full size on disk,
  // while the files use only a small part. The output falls below half only if the free clusters
  // were really left out.
  EXPECT_LT(test::AllocatedSize(output), test::AllocatedSize(image) / 2);
  // RunCommand is used instead of RunOrFail so that a non-zero exit is reported together with what
  // fsck.vfat printed.
  const auto check = RunCommand("fsck.vfat -n " + ShellQuote(output));
  EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
  // back.tmp is reused for each file, so -n is needed to let mcopy overwrite it without a prompt.
  for (const auto& [name, bytes] : files) {
    const std::string back = dir / "back.tmp";
    RunOrFail("mcopy -n -i " + ShellQuote(output) + " " + ShellQuote("::" + name) + " " + ShellQuote(back));
    EXPECT_TRUE(test::ReadFileBytes(back) == bytes) << name << " differs after the trim";
  }
}

// The variant follows from the cluster count, so sizes and cluster sizes are picked together. 4
// MiB in 2 KiB clusters is at most 2048 clusters, under the 4085 where FAT16 begins. 36 MiB in
// 512-byte clusters is 73728 sectors, which stays above 65525 after the FATs are taken off.
INSTANTIATE_TEST_SUITE_P(
    MkfsVfat, FatFixture,
    ::testing::Values(TFatCase{12, 1, 1536 * KiB, TFsKind::fkFat12},
                      TFatCase{12, 4, 4 * 1024 * KiB, TFsKind::fkFat12},
                      TFatCase{16, 1, 8 * 1024 * KiB, TFsKind::fkFat16},
                      TFatCase{16, 8, 40 * 1024 * KiB, TFsKind::fkFat16},
                      TFatCase{32, 1, 36 * 1024 * KiB, TFsKind::fkFat32},
                      TFatCase{32, 2, 72 * 1024 * KiB, TFsKind::fkFat32}),
    [](const ::testing::TestParamInfo<TFatCase>& info) {
      // Gives names such as Fat16_s8. They have to be unique within the suite, so two cases may
      // not share both the bits and the sectors per cluster.
      return "Fat" + std::to_string(info.param.Bits) + "_s" +
             std::to_string(info.param.SectorsPerCluster);
    });

// NTFS, then exFAT, ... and FAT after every other reader.
TEST(FatRegistry, ExFatFollowsNtfsAndFatIsProbedLast) {
  RegisterVolumeReaders();
  const TVolumeReaderClasses readers = GetVolumeReaderClasses();
  // With three entries, the first, second and last are different slots; the assert also keeps the
  // indexing below within bounds.
  ASSERT_GE(readers.size(), 3u);
  EXPECT_EQ(readers[0], &TNtfsReader::ClassObject());
  EXPECT_EQ(readers[1], &TExFatReader::Instance);
  EXPECT_EQ(readers.back(), &TFatReader::Instance);
}

// --- refusals ------------------------------------------------------------------

// A FAT16 volume (2 FATs of 40 sectors at sector 4, 512 root entries, 2 KiB clusters) and a
// FAT32 one (2 FATs at sector 32), both with one file.
TFixtureImage MakeBase(const TTempDir& dir, int bits) {
  const std::string image = dir / ("base" + std::to_string(bits) + ".img");
  // 20 MiB in 2 KiB clusters gives about ten thousand clusters, well inside FAT16. FAT32 needs at
  // least 65525, hence 36 MiB in 512-byte clusters.
  const int64_t size = bits == 16 ? 20 * 1024 * KiB : 36 * 1024 * KiB;
  test::MakeSparseFile(image, static_cast<uint64_t>(size));
  RunOrFail("mkfs.vfat -F " + std::to_string(bits) + " -s " + (bits == 16 ? "4" : "1") +
            " -n BASE " + ShellQuote(image) + " 2>&1");
  const std::string local = dir / "one.bin";
  // 10000 bytes take five clusters of 2 KiB, or twenty of 512 bytes.
  test::WriteFileBytes(local, test::RandomBytes(10000, 5));
  Put(image, local, "one.bin");
  return TFixtureImage::FromFile(image);
}

void RunFatTable(const TFixtureImage& base, const std::vector<test::TRefusalCase>& cases) {
  test::RunVolumeRefusalTable(TFatReader::Instance, base, cases);
}

// Where the boot sector puts things.
struct TFatLayout {
  // The first four are byte offsets from the start of the image; ClusterSize is in bytes.
  int64_t Fat1 = 0, Fat2 = 0, Root = 0, Data = 0, ClusterSize = 0;
};
// Adds up the areas in disk order and takes two FATs for granted, as mkfs.vfat makes by default.
// For the FAT16 base: Fat1 = 4 * 512 = 2048, Fat2 = 2048 + 20480 = 22528, Root = 43008 and Data =
// 43008 + 512 * 32 = 59392.
TFatLayout LayoutOf(const TFixtureImage& f) {
  TFatLayout l;
  const int64_t bps = static_cast<int64_t>(f.GetLe16(FatBytesPerSectorOffset));
  // A zero in the 16-bit field means that the FAT size is in the 32-bit one, as on FAT32.
  const int64_t fatSectors = f.GetLe16(FatSectors16Offset) != 0
                                 ? static_cast<int64_t>(f.GetLe16(FatSectors16Offset))
                                 : static_cast<int64_t>(f.GetLe32(Fat32SectorsOffset));
  l.Fat1 = static_cast<int64_t>(f.GetLe16(FatReservedSectorsOffset)) * bps;
  l.Fat2 = l.Fat1 + fatSectors * bps;
  l.Root = l.Fat2 + fatSectors * bps;
  // On FAT32 the root entry count is zero, so Root and Data coincide; the root directory is then
  // found by its cluster number instead.
  l.Data = l.Root + static_cast<int64_t>(f.GetLe16(FatRootEntryCountOffset)) * 32;
  l.ClusterSize = bps * f.GetU8(FatSectorsPerClusterOffset);
  return l;
}

TEST(FatRefusals, PatchedBootSectorsAndTablesAreRefusedWithTheirReason) {
  REQUIRE_FAT_TOOLS();
  TTempDir dir;
  const TFixtureImage fat16 = MakeBase(dir, 16);
  const TFatLayout l = LayoutOf(fat16);
  // Taken from the unpatched base, because the layout mismatch message quotes the count.
  const int64_t clusters16 = ReadFatBytes(fat16.Bytes())->ClusterCount;
  const std::string advice(FatAdvice);
  using test::TErrorClass;
  // The offset is in bytes, so 2 addresses entry 1 of a FAT16 table.
  auto both = [&](TFixtureImage& f, int64_t at, uint64_t v) {  // an entry in both FATs
    f.PutLe16(static_cast<uint64_t>(l.Fat1 + at), v).PutLe16(static_cast<uint64_t>(l.Fat2 + at), v);
  };
  // Layout faults are parse errors; a dirty volume or differing FAT copies are declined, with the
  // advice added to the message. The total of 40961 is one sector more than the 20971520 / 512 =
  // 40960 available. Entry 1 carries two state flags: 0x7FFF clears the top bit, which says the
  // volume was shut down cleanly, and 0xBFFF clears the next, which says there were no disk
  // errors. Byte 20001 belongs to entry 10000, so the comparison must reach far into the table.
  RunFatTable(fat16, {
      {"bytes per sector", [](TFixtureImage& f) { f.PutLe16(FatBytesPerSectorOffset, 1000); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "FAT bytes per sector 1000 is invalid"},
      {"sectors per cluster", [](TFixtureImage& f) { f.PutU8(FatSectorsPerClusterOffset, 3); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "FAT sectors per cluster 3 is invalid"},
      {"reserved", [](TFixtureImage& f) { f.PutLe16(FatReservedSectorsOffset, 0); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "FAT reserved sector count is zero"},
      {"FAT count", [](TFixtureImage& f) { f.PutU8(FatCountOffset, 5); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "FAT count 5 is invalid"},
      {"total sectors", [](TFixtureImage& f) { f.PutLe16(FatTotalSectors16Offset, 0).PutLe32(FatTotalSectors32Offset, 40961); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "FAT total sectors 40961 does not fit the 20971520-byte partition"},
      {"FAT32 layout on FAT16 count",
       [](TFixtureImage& f) { f.PutLe32(Fat32SectorsOffset, f.GetLe16(FatSectors16Offset)).PutLe16(FatSectors16Offset, 0); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       Format("FAT16 by cluster count (%d) but the boot sector has a FAT32 layout", {clusters16})},
      {"no root directory", [](TFixtureImage& f) { f.PutLe16(FatRootEntryCountOffset, 0); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "FAT12/16 volume has no root directory"},
      {"FAT too small", [](TFixtureImage& f) { f.PutLe16(FatSectors16Offset, 2); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "cannot hold", test::TMatch::mSubstring},
      {"dirty", [](TFixtureImage& f) { f.PutU8(Fat16FlagsOffset, 1); },
       TErrorClass::ecDeclined, TReasonKind::rkUnclean,
       "FAT volume is marked dirty in its boot sector" + advice},
      {"not shut down cleanly", [&](TFixtureImage& f) { both(f, 2, 0x7FFF); },
       TErrorClass::ecDeclined, TReasonKind::rkUnclean,
       "FAT volume was not shut down cleanly" + advice},
      {"disk errors", [&](TFixtureImage& f) { both(f, 2, 0xBFFF); },
       TErrorClass::ecDeclined, TReasonKind::rkUnclean, "FAT volume recorded disk errors" + advice},
      {"copies differ in entry 2", [&](TFixtureImage& f) { f.PutLe16(static_cast<uint64_t>(l.Fat2 + 4), 0x1234); },
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "FAT copies 1 and 2 differ at byte 4" + advice},
      {"copies differ late", [&](TFixtureImage& f) { f.PutU8(static_cast<uint64_t>(l.Fat2 + 20001), 0x55); },
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "FAT copies 1 and 2 differ at byte 20001" + advice},
  });

  // Entries 0 and 1 may differ between the copies; bad clusters count as allocated.
  TFixtureImage tolerated = fat16;
  tolerated.PutLe16(static_cast<uint64_t>(l.Fat2), 0xFFF0).PutLe16(static_cast<uint64_t>(l.Fat2 + 2), 0xFFFF);
  // 0xFFF7 is the FAT16 bad-cluster mark. It goes into entry 100 of both copies, since a
  // difference from entry 2 onwards is refused. Entry 100 is bit 98 in the map, and being free
  // before, it raises the used count by exactly one.
  tolerated.PutLe16(static_cast<uint64_t>(l.Fat1 + 2 * 100), 0xFFF7).PutLe16(static_cast<uint64_t>(l.Fat2 + 2 * 100), 0xFFF7);
  const auto map = ReadFatBytes(tolerated.Bytes());
  EXPECT_TRUE(map->Allocation->Get(98));
  EXPECT_EQ(map->UsedClusters(), ReadFatBytes(fat16.Bytes())->UsedClusters() + 1);

  const TFixtureImage fat32 = MakeBase(dir, 32);
  const int64_t clusters32 = ReadFatBytes(fat32.Bytes())->ClusterCount;
  // In the flags word, bit 7 switches mirroring off and the low four bits name the one active FAT.
  // 0x0083 asks for number 3 where only 0 and 1 exist. An unknown version counts as unsupported
  // and not as damage.
  RunFatTable(fat32, {
      {"version", [](TFixtureImage& f) { f.PutLe16(Fat32VersionOffset, 1); },
       TErrorClass::ecParseError, TReasonKind::rkUnsupported, "FAT32 version 1 is unknown"},
      {"active FAT missing", [](TFixtureImage& f) { f.PutLe16(Fat32ExtFlagsOffset, 0x0083); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "FAT32 active FAT 3 does not exist"},
      {"root cluster", [](TFixtureImage& f) { f.PutLe32(Fat32RootClusterOffset, 1); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "FAT32 root directory cluster 1 lies outside the volume"},
      {"root entries", [](TFixtureImage& f) { f.PutLe16(FatRootEntryCountOffset, 16); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "FAT32 boot sector carries FAT12/16 root directory or sector fields"},
      {"FAT12/16 layout on FAT32 count", [](TFixtureImage& f) { f.PutLe16(FatSectors16Offset, f.GetLe32(Fat32SectorsOffset)); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       Format("FAT32 by cluster count (%d) but the boot sector has a FAT12/16 layout", {clusters32})},
      {"dirty", [](TFixtureImage& f) { f.PutU8(Fat32FlagsOffset, 1); },
       TErrorClass::ecDeclined, TReasonKind::rkUnclean,
       "FAT volume is marked dirty in its boot sector" + advice},
  });

  // Only the second FAT active: the first may differ and is not compared.
  TFixtureImage second = fat32;
  const TFatLayout l32 = LayoutOf(second);
  // Mirroring off, with FAT number 1, the second copy, active.
  second.PutLe16(Fat32ExtFlagsOffset, 0x0081);
  // FAT32 entries are four bytes, so this marks cluster 500 as the end of a chain, in the first
  // copy only. Its bit is 498.
  second.PutLe32(static_cast<uint64_t>(l32.Fat1 + 4 * 500), 0x0FFFFFFF);
  const auto secondMap = ReadFatBytes(second.Bytes());
  EXPECT_FALSE(secondMap->Allocation->Get(498));
  // Now the first copy is the active one. The same stray entry makes the cluster count as
  // allocated, which proves that the flag selects the table.
  second.PutLe16(Fat32ExtFlagsOffset, 0x0080);
  EXPECT_TRUE(ReadFatBytes(second.Bytes())->Allocation->Get(498));

  // mkfs.vfat -F 32 on 20 MiB only warns; the cluster count says FAT16.
  const std::string small = dir / "small32.img";
  test::MakeSparseFile(small, 20 * 1024 * KiB);
  RunOrFail("mkfs.vfat -F 32 -s 1 " + ShellQuote(small) + " 2>&1");
  // Only the fixed parts of the message are compared, because the cluster count between them
  // depends on how mkfs.vfat laid out the volume.
  const auto error = Raised<EParseError>([&] { ReadFatFile(small); });
  EXPECT_NE(error.Message().find("FAT16 by cluster count"), std::string::npos) << error.Message();
  EXPECT_NE(error.Message().find("has a FAT32 layout"), std::string::npos) << error.Message();
}

// The two limits are 4085 clusters for FAT16 and 65525 for FAT32, and each is tried from just
// below and exactly on it.
TEST(FatBootSector, VariantFollowsTheClusterCountAtEachLimit) {
  // Hand-made FAT12/16 boot sectors: 1 reserved sector, 1 FAT, 16 root entries (1 sector),
  // one sector per cluster; total sectors set so the count lands on each side of a limit.
  struct TCase { int64_t Clusters; const char* Expect; };
  const TCase cases[] = {{4084, "FAT12"}, {4085, "FAT16"}, {65524, "FAT16"}, {65525, "FAT32"}};
  for (const TCase& c : cases) {
    const int64_t fatSectors = 260;  // holds 65526 16-bit entries
    // The FAT keeps the same size in each case, so only the data area grows. For 4085 clusters the
    // total is 1 + 260 + 1 + 4085 = 4347 sectors.
    const int64_t total = 1 + fatSectors + 1 + c.Clusters;
    TFixtureImage f = TFixtureImage::Zeros(static_cast<size_t>(total * 512));
    f.PutU8(0, 0xEB).PutLe16(FatBytesPerSectorOffset, 512).PutU8(FatSectorsPerClusterOffset, 1);
    f.PutLe16(FatReservedSectorsOffset, 1).PutU8(FatCountOffset, 1).PutLe16(FatRootEntryCountOffset, 16);
    f.PutU8(FatMediaOffset, 0xF8).PutLe16(FatSectors16Offset, static_cast<uint64_t>(fatSectors));
    // The total goes into the 32-bit field because the largest one, 65787, does not fit in 16
    // bits. The 16-bit field stays zero, which sends a reader to the wide one. The last two bytes
    // are the boot signature.
    f.PutLe32(FatTotalSectors32Offset, static_cast<uint64_t>(total)).PutU8(510, 0x55).PutU8(511, 0xAA);
    test::TMemoryDisk disk(f.Bytes());
    TParseBuffer boot("boot", TBytes(f.Bytes().begin(), f.Bytes().begin() + 512), 0);
    EXPECT_TRUE(TFatReader::Instance.Probe(boot));
    // At 65525 clusters the count says FAT32 while the fields are laid out for FAT12/16, so the
    // read must fail. The other cases stop after ReadBootSector, as they check only the variant
    // and the count.
    if (std::string(c.Expect) == "FAT32") {
      const auto error = Raised<EParseError>([&] { TFatReader::Instance.Read(disk, 0, disk.VirtualSize()); });
      EXPECT_EQ(error.Message(), "FAT32 by cluster count (65525) but the boot sector has a FAT12/16 layout");
      continue;
    }
    TFat fat(disk, 0, disk.VirtualSize());
    fat.ReadBootSector();
    EXPECT_EQ(FsKindName(fat.Kind), c.Expect) << c.Clusters;
    EXPECT_EQ(fat.ClusterCount, c.Clusters);
  }
}

// --- root directory files and hostile chains --------------------------------------

// A FAT16 volume with PAGEFILE.SYS (8 clusters), HIBERFIL.SYS (live "hibr" header) and a
// data file; returns the image and where the root directory entries lie.
struct TPageFixture {
  TFixtureImage Image;
  TFatLayout Layout;
  // Byte offsets of 32-byte directory entries in the image; -1 means that the name was not found.
  int64_t PageEntry = -1, HiberEntry = -1, DataEntry = -1;
};

// The files are copied one after another onto an empty volume, so each gets consecutive clusters.
// The chain tests depend on this when they address the page file's clusters as page + n. The copy
// order also fixes the order of the directory entries, and with it that of the discardables.
TPageFixture MakePageFixture(const TTempDir& dir) {
  const std::string image = dir / "page.img";
  test::MakeSparseFile(image, 20 * 1024 * KiB);
  RunOrFail("mkfs.vfat -F 16 -s 4 " + ShellQuote(image) + " 2>&1");
  const std::string local = dir / "p.tmp";
  test::WriteFileBytes(local, test::RandomBytes(8 * 2048, 1));
  Put(image, local, "PAGEFILE.SYS");
  std::vector<uint8_t> hiber = test::RandomBytes(3 * 2048, 2);
  hiber[0] = 'h', hiber[1] = 'i', hiber[2] = 'b', hiber[3] = 'r';
  test::WriteFileBytes(local, hiber);
  Put(image, local, "HIBERFIL.SYS");
  test::WriteFileBytes(local, test::RandomBytes(4 * 2048, 3));
  Put(image, local, "DATA.BIN");
  TPageFixture f;
  f.Image = TFixtureImage::FromFile(image);
  f.Layout = LayoutOf(f.Image);
  // Directory entries store names as eight plus three characters, padded with spaces and without
  // the dot, so DATA.BIN appears as "DATA    BIN".
  for (int64_t p = f.Layout.Root; p < f.Layout.Data; p += 32) {
    std::string name(f.Image.Bytes().begin() + p, f.Image.Bytes().begin() + p + 11);
    if (name == "PAGEFILESYS") f.PageEntry = p;
    if (name == "HIBERFILSYS") f.HiberEntry = p;
    if (name == "DATA    BIN") f.DataEntry = p;
  }
  return f;
}

TEST(FatRootFiles, PageAndHibernationFilesBecomeDiscardables) {
  REQUIRE_FAT_TOOLS();
  TTempDir dir;
  const TPageFixture f = MakePageFixture(dir);
  // DATA.BIN is written last, so finding it shows that the fixture was completed before its
  // offsets are used.
  ASSERT_GE(f.DataEntry, 0);
  const auto map = ReadFatBytes(f.Image.Bytes());
  ASSERT_EQ(map->Discardables.size(), 2u);
  const TDiscardable& page = map->Discardables[0];
  EXPECT_EQ(page.Name, "pagefile.sys");
  EXPECT_EQ(page.Kind, TDiscardKind::dkPageFile);
  EXPECT_EQ(page.Size, 8 * 2048);
  // The directory entry holds the first cluster in FAT numbering. Extents count from the start of
  // the data area, hence first - 2, and the eight clusters form one run.
  const int64_t first = static_cast<int64_t>(f.Image.GetLe16(static_cast<uint64_t>(f.PageEntry + FatDirClusterLowOffset)));
  EXPECT_EQ(page.Extents, (TExtentArray{{first - 2, 8}}));
  const TDiscardable& hiber = map->Discardables[1];
  EXPECT_EQ(hiber.Name, "hiberfil.sys");
  EXPECT_TRUE(hiber.Active);
  // The live header outweighs the request: an active hibernation file is kept even under
  // AllDiscards.
  EXPECT_FALSE(ShouldDiscard(hiber, AllDiscards));
  EXPECT_EQ(map->Note, "");

  // Size 0: inactive, no extents.
  TFixtureImage zero = f.Image;
  // Only the size is patched. The "hibr" header is still in the data area, yet an empty file must
  // not count as active.
  zero.PutLe32(static_cast<uint64_t>(f.HiberEntry + FatDirSizeOffset), 0);
  const auto zeroMap = ReadFatBytes(zero.Bytes());
  EXPECT_FALSE(zeroMap->Discardables[1].Active);
  EXPECT_TRUE(zeroMap->Discardables[1].Extents.empty());
}

// Chains that cross, loop, leave the volume or disagree with the size, and files listed
// twice: never a hang, an error confined to the volume, or the clusters kept with a note.
TEST(FatRootFiles, HostileChainsAreBoundedAndSharedClustersKept) {
  REQUIRE_FAT_TOOLS();
  TTempDir dir;
  const TPageFixture f = MakePageFixture(dir);
  ASSERT_GE(f.DataEntry, 0);
  const TFatLayout& l = f.Layout;
  const int64_t page = static_cast<int64_t>(f.Image.GetLe16(static_cast<uint64_t>(f.PageEntry + FatDirClusterLowOffset)));
  const int64_t data = static_cast<int64_t>(f.Image.GetLe16(static_cast<uint64_t>(f.DataEntry + FatDirClusterLowOffset)));
  // Changes both FATs alike. A difference between the copies would be refused first, and the chain
  // would never be followed.
  auto entry = [&](TFixtureImage& img, int64_t n, uint64_t v) {
    img.PutLe16(static_cast<uint64_t>(l.Fat1 + 2 * n), v).PutLe16(static_cast<uint64_t>(l.Fat2 + 2 * n), v);
  };
  auto parseError = [&](const TFixtureImage& img) {
    return Raised<EParseError>([&] { ReadFatBytes(img.Bytes()); }).Message();
  };

  {  // a loop under a 4 GiB size ends at once
    TFixtureImage img = f.Image;
    // The eighth and last cluster points back to the first. The limit comes from the size rounded
    // up to clusters: 4294967295 / 2048 gives 2097152, so the walk ends even though the chain does
    // not.
    entry(img, page + 7, static_cast<uint64_t>(page));
    img.PutLe32(static_cast<uint64_t>(f.PageEntry + FatDirSizeOffset), 0xFFFFFFFF);
    EXPECT_EQ(parseError(img), "pagefile.sys: chain runs past 2097152 clusters");
  }
  {  // past the cluster count
    TFixtureImage img = f.Image;
    // 0xFFF0 is 65520, still below the bad-cluster and end marks, so it is taken as an ordinary
    // cluster number, far beyond this volume's last one.
    entry(img, page + 3, 0xFFF0);
    EXPECT_EQ(parseError(img), "pagefile.sys: chain reaches cluster 65520, outside the volume");
  }
  {  // one cluster short of the size, and one too long
    TFixtureImage img = f.Image;
    // Ending the chain at the seventh cluster leaves it short of the 8 * 2048 = 16384 bytes in the
    // directory entry.
    entry(img, page + 6, 0xFFFF);
    EXPECT_EQ(parseError(img), "pagefile.sys: data runs cover 7 clusters, less than the 16384-byte size");
    img = f.Image;
    // The opposite mismatch: the chain keeps its eight clusters while the size now allows seven.
    img.PutLe32(static_cast<uint64_t>(f.PageEntry + FatDirSizeOffset), 7 * 2048);
    EXPECT_EQ(parseError(img), "pagefile.sys: chain runs past 7 clusters");
  }
  {  // into a bad cluster
    TFixtureImage img = f.Image;
    // The message names the cluster whose entry holds the bad mark, the third of the file.
    entry(img, page + 2, 0xFFF7);
    EXPECT_EQ(parseError(img), Format("pagefile.sys: chain runs into a bad cluster after %d", {page + 2}));
  }
  {  // the page file's chain crosses into DATA.BIN's: its clusters are kept
    TFixtureImage img = f.Image;
    // Four clusters of the page file followed by the four of DATA.BIN make eight, which agrees
    // with the size. The chain is therefore valid on its own, and only the sharing gives it away.
    entry(img, page + 3, static_cast<uint64_t>(data));
    img.PutLe32(static_cast<uint64_t>(f.PageEntry + FatDirSizeOffset), 8 * 2048);
    const auto map = ReadFatBytes(img.Bytes());
    ASSERT_EQ(map->Discardables.size(), 2u);
    EXPECT_TRUE(map->Discardables[0].Extents.empty());
    EXPECT_EQ(map->Note, "pagefile.sys shares clusters with another file; its clusters are kept");
    // The count includes the hibernation file although it is active; whether to drop it is decided
    // separately by ShouldDiscard.
    EXPECT_EQ(map->DiscardableClusters(), 3);  // the hibernation file's only
  }
  {  // a data file listed twice: once under its name, once as the page file
    TFixtureImage img = f.Image;
    // DATA.BIN has four clusters, so the size is set to match; the length checks then pass and the
    // case tests sharing alone.
    img.PutLe16(static_cast<uint64_t>(f.PageEntry + FatDirClusterLowOffset), static_cast<uint64_t>(data));
    img.PutLe32(static_cast<uint64_t>(f.PageEntry + FatDirSizeOffset), 4 * 2048);
    const auto map = ReadFatBytes(img.Bytes());
    EXPECT_TRUE(map->Discardables[0].Extents.empty());
    EXPECT_NE(map->Note.find("pagefile.sys shares clusters"), std::string::npos);
  }
  {  // the page file listed twice: both records keep their clusters
    TFixtureImage img = f.Image;
    std::vector<uint8_t> copy(img.Bytes().begin() + f.PageEntry, img.Bytes().begin() + f.PageEntry + 32);
    // The copy replaces DATA.BIN's entry, so the page file is listed first and third, with the
    // hibernation file between them. Neither record may offer the clusters, as each is in use by
    // the other.
    img.PutBytes(static_cast<uint64_t>(f.DataEntry), copy);
    const auto map = ReadFatBytes(img.Bytes());
    ASSERT_EQ(map->Discardables.size(), 3u);
    EXPECT_TRUE(map->Discardables[0].Extents.empty());
    EXPECT_TRUE(map->Discardables[2].Extents.empty());
    EXPECT_EQ(map->Discardables[2].Name, "pagefile.sys");
  }
}

TEST(FatRootFiles, Fat32RootDirectoryLoopIsRefusedByItsChainLimit) {
  REQUIRE_FAT_TOOLS();
  TTempDir dir;
  TFixtureImage img = MakeBase(dir, 32);
  const TFatLayout l = LayoutOf(img);
  const int64_t root = static_cast<int64_t>(img.GetLe32(Fat32RootClusterOffset));
  // The root directory's only cluster points to itself, in both FATs so that the copies still
  // agree. A directory has no size to bound its chain, so a fixed limit applies: 4096 clusters of
  // 512 bytes are 2 MiB, or 65536 entries.
  img.PutLe32(static_cast<uint64_t>(l.Fat1 + 4 * root), static_cast<uint64_t>(root));
  img.PutLe32(static_cast<uint64_t>(l.Fat2 + 4 * root), static_cast<uint64_t>(root));
  const std::string path = dir / "loop.img";
  img.WriteTo(dir, "loop.img");
  RegisterContainerClasses();
  RegisterVolumeReaders();
  // The format is given explicitly, so the image is opened as raw and not by detection.
  auto disk = OpenImage(path, TContainerFormat::cfRaw);
  // ReadVolume turns the reader's exception into a map without an allocation that carries the
  // reason, so damage in one volume does not end the whole read. ReadFatBytes would let the
  // exception through.
  const auto map = ReadVolume(*disk, 0, disk->VirtualSize());
  EXPECT_FALSE(map->Allocation);
  EXPECT_EQ(map->Reason, "FAT32 root directory: chain runs past 4096 clusters");
  EXPECT_EQ(map->ReasonKind, TReasonKind::rkDamaged);
}

// With every discard asked for, the page file's clusters are left out, and the volume still
// checks clean with the other files intact.
TEST(FatTrim, DiscardedPageFileLeavesTheVolumeClean) {
  REQUIRE_FAT_TOOLS();
  TTempDir dir;
  const TPageFixture f = MakePageFixture(dir);
  const std::string image = f.Image.WriteTo(dir, "src.img");
  RegisterContainerClasses();
  RegisterVolumeReaders();
  TTrimOptions options = DefaultTrimOptions();
  // One block is one cluster here, so the page file's clusters can be dropped without touching a
  // neighbour's.
  options.BlockSize = 2048;
  options.Discards = AllDiscards;
  const std::string output = dir / "out.img";
  auto report = TrimToFile(image, output, options, "", nullptr);
  // Only the page file's eight clusters are dropped. Had the active hibernation file gone too, the
  // figure would be 11 * 2048.
  EXPECT_EQ(report->DiscardedBytes, 8 * 2048);
  // fsck.vfat judges the tables and directories, not the contents of files, so a page file that
  // lost its data still passes while its chain is intact.
  const auto check = RunCommand("fsck.vfat -n " + ShellQuote(output));
  EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
  const std::string a = dir / "a.tmp", b = dir / "b.tmp";
  // DATA.BIN is read from both the source and the output, because the fixture does not keep its
  // contents.
  RunOrFail("mcopy -n -i " + ShellQuote(image) + " ::DATA.BIN " + ShellQuote(a));
  RunOrFail("mcopy -n -i " + ShellQuote(output) + " ::DATA.BIN " + ShellQuote(b));
  EXPECT_TRUE(test::ReadFileBytes(a) == test::ReadFileBytes(b));
  RunOrFail("mcopy -n -i " + ShellQuote(output) + " ::HIBERFIL.SYS " + ShellQuote(b));
  EXPECT_EQ(test::ReadFileBytes(b)[0], 'h');  // active: kept
}

}  // namespace
}  // namespace pelmor
