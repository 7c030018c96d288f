// The VHDX reader against images made by qemu-img, and its refusals of damaged,
// unclean and differencing images built by patching single fields of such images.
#include "engine/containers/vhdx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "tests/support/containertest.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"
#include "tests/support/qemu.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {

// Checks TVhdxContainer in two ways. Images converted by qemu-img are compared with their raw
// source block by block and byte by byte; then copies of one small base image get single fields
// changed, and the reader must refuse or accept them as stated. The helpers locate structures by
// following region table 1 to the BAT and the metadata table, independently of the reader. Headers
// and region tables carry checksums, so a patch there must be followed by a fix unless the
// checksum failure is itself the subject; BAT and metadata patches need none.
const char* const kHyperVCreator = "; open and cleanly close the disk in Hyper-V first";

// ---------------------------------------------------------------------------------
// Locating structures inside a fixture

std::vector<uint8_t> GuidBytes(const TGuid& guid) {
  TBytes b(16, 0);
  WriteGuid(b, 0, guid);
  return b;
}

// The caller must pass an offset with at least 16 bytes left in the image.
bool GuidAt(const TFixtureImage& f, uint64_t offset, const TGuid& guid) {
  std::vector<uint8_t> want = GuidBytes(guid);
  return std::equal(want.begin(), want.end(), f.Bytes().begin() + static_cast<long>(offset));
}

// Recomputes the CRC-32C of a header (4096) or region table (65536) at offset.
void FixChecksum(TFixtureImage& f, uint64_t offset, size_t size) {
  // VhdxChecksum takes the stored checksum field as zero, so the old value there does not matter
  // and a fix can be repeated after further patches.
  f.PutLe32(offset + VhdxChecksumOffset,
            VhdxChecksum(f.Bytes().data() + offset, size, VhdxChecksumOffset));
}
void FixHeaders(TFixtureImage& f) {
  FixChecksum(f, VhdxHeader1Offset, VhdxHeaderSize);
  FixChecksum(f, VhdxHeader2Offset, VhdxHeaderSize);
}
// Table 2 keeps its own checksum and contents. A patch to table 1 therefore makes the two differ,
// which the reader accepts because it takes the entries from table 1.
void FixRegionTable1(TFixtureImage& f) {
  FixChecksum(f, VhdxRegionTable1Offset, VhdxRegionTableSize);
}

// Patches a header field in both headers and re-checksums them.
void PatchBothHeaders(TFixtureImage& f, const std::function<void(uint64_t base)>& patch) {
  patch(VhdxHeader1Offset);
  patch(VhdxHeader2Offset);
  FixHeaders(f);
}

// Returns the index in the table, not a file offset. When the GUID is absent it records a failure
// and returns -1, but the calling test keeps running.
int RegionEntry(const TFixtureImage& f, const TGuid& guid) {
  const uint64_t count = f.GetLe32(VhdxRegionTable1Offset + VhdxRegionCountOffset);
  for (uint64_t i = 0; i < count; ++i)
    if (GuidAt(f,
               VhdxRegionTable1Offset + VhdxRegionEntriesOffset + VhdxRegionEntrySize * i +
                   VhdxRegionGuidOffset,
               guid))
      return static_cast<int>(i);
  ADD_FAILURE() << "region " << GuidToString(guid) << " not found";
  return -1;
}
uint64_t RegionOffset(const TFixtureImage& f, const TGuid& guid) {
  // The table header takes 16 bytes and each entry 32: GUID at 0, file offset at 16, length at 24,
  // required flag at 28. For entry 1 the offset field is at 0x30000 + 16 + 32 + 16 = 0x30040.
  return f.GetLe64(0x30000 + 16 + 32 * static_cast<uint64_t>(RegionEntry(f, guid)) + 16);
}
uint64_t BatOffset(const TFixtureImage& f) { return RegionOffset(f, VhdxBatRegionGuid); }
uint64_t MetadataOffset(const TFixtureImage& f) { return RegionOffset(f, VhdxMetadataRegionGuid); }

// Absolute offset of the metadata table entry of an item.
uint64_t MetadataEntryAt(const TFixtureImage& f, const TGuid& guid) {
  const uint64_t table = MetadataOffset(f);
  const uint64_t count = f.GetLe16(table + 10);
  for (uint64_t i = 0; i < count; ++i)
    if (GuidAt(f, table + 32 + 32 * i, guid)) return table + 32 + 32 * i;
  ADD_FAILURE() << "metadata item " << GuidToString(guid) << " not found";
  return table;
}
// Absolute offset of an item's data.
uint64_t MetadataDataAt(const TFixtureImage& f, const TGuid& guid) {
  // Entries store the item's position relative to the metadata region, so the region's offset has
  // to be added.
  return MetadataOffset(f) + f.GetLe32(MetadataEntryAt(f, guid) + 16);
}

// Appends a metadata table entry.
void AddMetadataEntry(TFixtureImage& f, const TGuid& guid, uint32_t offset, uint32_t length,
                      uint32_t flags) {
  const uint64_t table = MetadataOffset(f);
  const uint64_t count = f.GetLe16(table + 10);
  // The first free slot: behind five entries it lies at 32 + 32 * 5 = 192 bytes into the table.
  // The item's data is not written here; a caller that gives a nonzero length must place the bytes
  // itself.
  const uint64_t at = table + 32 + 32 * count;
  f.PutBytes(at, GuidBytes(guid));
  f.PutLe32(at + 16, offset).PutLe32(at + 20, length).PutLe32(at + 24, flags);
  f.PutLe16(table + 10, count + 1);
}

// Appends a region table entry (region table 1) and fixes its checksum.
void AddRegionEntry(TFixtureImage& f, const TGuid& guid, uint64_t offset, uint32_t length,
                    uint32_t required) {
  const uint64_t count = f.GetLe32(0x30000 + 8);
  const uint64_t at = 0x30000 + 16 + 32 * count;
  f.PutBytes(at, GuidBytes(guid));
  f.PutLe64(at + 16, offset).PutLe32(at + 24, length).PutLe32(at + 28, required);
  f.PutLe32(0x30000 + 8, count + 1);
  FixRegionTable1(f);
}

// The index counts BAT entries, which equals the block number only below the chunk ratio, here
// 4096 for 1 MiB blocks with 512-byte sectors. The low three bits of a value are the state and the
// upper bits the file offset.
void SetBatEntry(TFixtureImage& f, uint64_t index, uint64_t value) {
  f.PutLe64(BatOffset(f) + 8 * index, value);
}
uint64_t BatEntry(const TFixtureImage& f, uint64_t index) {
  return f.GetLe64(BatOffset(f) + 8 * index);
}

// Not a GUID the reader knows, and not null. As a region or metadata id it is therefore unknown,
// and as a log id it marks the log as in use.
const TGuid SomeGuid{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};

// ---------------------------------------------------------------------------------
// Sources made by qemu-img

// A raw disk with random data at a few places, the last sector included.
struct TRawSource {
  std::string Path;
  int64_t Size = 0;
};

TRawSource MakeVhdxRawSource(const TTempDir& dir, int64_t size) {
  TRawSource raw;
  raw.Path = MakeRandomRawSource(dir, size, 12345, size / 4 + 4096);
  raw.Size = size;
  return raw;
}

// The data ranges qemu-img map reports for a file.
std::vector<TExtent> MapDataRanges(const std::string& path, const std::string& format) {
  std::vector<TExtent> ranges;
  for (const TQemuMapRun& r : QemuMap(path, format))
    if (r.Data) ranges.push_back({r.Start, r.Length});
  return ranges;
}

bool Intersects(const std::vector<TExtent>& ranges, int64_t start, int64_t length) {
  // Both ranges are half open, so ranges that only touch do not intersect: data ending at 1 MiB
  // does not count for the block that starts there.
  for (const TExtent& r : ranges)
    if (r.Start < start + length && start < r.End()) return true;
  return false;
}

// BlockSize is the text passed to qemu-img and BlockBytes the same size as a number for the
// checks; the two must agree.
struct TQemuCase {
  const char* BlockSize;
  int64_t BlockBytes;
  const char* Subformat;
};

class VhdxQemuSource : public ::testing::TestWithParam<TQemuCase> {};

TEST_P(VhdxQemuSource, StatesAndBytesAgreeWithTheRawSource) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  const TQemuCase& c = GetParam();
  TTempDir dir;
  // 25 MiB and three sectors: the last block is partial for every block size used.
  const int64_t size = 25 * MiB + 3 * 512;
  TRawSource raw = MakeVhdxRawSource(dir, size);
  const std::string vhdx = dir / "disk.vhdx";
  // A fixed disk is converted without sparse detection, so every block holds data.
  const bool fixed = std::string(c.Subformat) == "fixed";
  RunOrFail(std::string("qemu-img convert ") + (fixed ? "-S 0 " : "") +
            "-f raw -O vhdx -o block_size=" + std::string(c.BlockSize) +
            ",subformat=" + c.Subformat + " " + ShellQuote(raw.Path) + " " + ShellQuote(vhdx));

  TVhdxContainer disk(TImageFile::Open(vhdx));
  EXPECT_EQ(disk.Format(), TContainerFormat::cfVhdx);
  EXPECT_EQ(disk.VirtualSize(), size);
  EXPECT_EQ(disk.BlockSize(), c.BlockBytes);
  EXPECT_EQ(disk.SectorSize(), 512u);
  EXPECT_EQ(disk.BlockCount(), (size + c.BlockBytes - 1) / c.BlockBytes);
  // One sector-bitmap entry follows each group of this many blocks: 4096 blocks of 1 MiB, or 256
  // blocks of 16 MiB, with 512-byte sectors.
  EXPECT_EQ(disk.ChunkRatio(), (int64_t{1} << 23) * 512 / c.BlockBytes);

  // qemu-img map of the raw source says where data lies; the VHDX's own map (which
  // qemu may report as all data) must at least cover every block we hold as present.
  const std::vector<TExtent> rawData = MapDataRanges(raw.Path, "raw");
  const std::vector<TExtent> vhdxData = MapDataRanges(vhdx, "vhdx");
  TBlockCounts counted;
  for (int64_t b = 0; b < disk.BlockCount(); ++b) {
    const int64_t start = b * disk.BlockSize();
    // Limits the last block to what the disk really has. With 1 MiB blocks, block 25 covers only
    // 1536 bytes.
    const int64_t length = std::min(disk.BlockSize(), size - start);
    const TBlockState state = disk.BlockState(b);
    counted[state] += 1;
    if (fixed || Intersects(rawData, start, length)) {
      EXPECT_EQ(state, TBlockState::bsPresent) << "block " << b;
      // The first mebibyte belongs to the header section, and blocks start on mebibyte boundaries.
      // A block without data in the file reports -1 instead of an offset.
      EXPECT_GE(disk.BlockOffset(b), MiB) << "block " << b;
      EXPECT_EQ(disk.BlockOffset(b) % MiB, 0) << "block " << b;
    } else {
      // Whether qemu-img leaves such a block as zero or as absent is not fixed here; both read as
      // zeros.
      EXPECT_NE(state, TBlockState::bsPresent) << "block " << b;
      EXPECT_EQ(disk.BlockOffset(b), -1) << "block " << b;
    }
    if (state == TBlockState::bsPresent) {
      EXPECT_TRUE(Intersects(vhdxData, start, length)) << "block " << b;
    }
  }
  EXPECT_EQ(disk.BlockCounts(), counted);
  EXPECT_EQ(disk.AbsentCount() + disk.ZeroCount() + disk.PresentCount(), disk.BlockCount());

  // Every byte through the reader equals the raw source.
  std::unique_ptr<TImageFile> rawFile = TImageFile::Open(raw.Path);
  // Pieces of 3 MiB do not line up with the larger blocks: with 4 MiB blocks the second piece runs
  // from 3 to 6 MiB and crosses a block boundary inside one read. With 1 MiB blocks one read spans
  // three blocks.
  std::vector<uint8_t> buffer(static_cast<size_t>(3 * MiB)), expected(buffer.size());
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(buffer.size())) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(buffer.size(), size - at));
    disk.ReadAt(at, buffer.data(), n);
    rawFile->ReadAt(at, expected.data(), n);
    ASSERT_EQ(0, std::memcmp(buffer.data(), expected.data(), static_cast<size_t>(n)))
        << "bytes differ in the piece at " << at;
  }
  EXPECT_EQ(disk.Details().rfind("VHDX disk id {", 0), 0u) << disk.Details();
  EXPECT_NE(disk.Details().find(", 512-byte logical and 512-byte physical sectors"),
            std::string::npos)
      << disk.Details();
}

INSTANTIATE_TEST_SUITE_P(
    BlockSizes, VhdxQemuSource,
    ::testing::Values(TQemuCase{"1M", MiB, "dynamic"}, TQemuCase{"4M", 4 * MiB, "dynamic"},
                      TQemuCase{"16M", 16 * MiB, "dynamic"}, TQemuCase{"1M", MiB, "fixed"},
                      TQemuCase{"8M", 8 * MiB, "fixed"}),
    [](const ::testing::TestParamInfo<TQemuCase>& info) {
      // The subformat is part of the name because the 1M size occurs for both dynamic and fixed
      // disks, and test names must be unique.
      return std::string(info.param.Subformat) + "_" + info.param.BlockSize;
    });

TEST(VhdxReader, NewEmptyDiskHasOnlyAbsentBlocksAndIsFoundBySignature) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  TTempDir dir;
  // No VHDX extension: detection must come from the signature.
  const std::string path = dir / "empty.img";
  RunOrFail("qemu-img create -q -f vhdx -o block_size=2M " + ShellQuote(path) + " 20M");
  RegisterContainerClasses();
  // Needs the registration above, since detection chooses among the registered classes.
  std::unique_ptr<TContainer> disk = OpenImage(path);
  ASSERT_NE(dynamic_cast<TVhdxContainer*>(disk.get()), nullptr);
  EXPECT_EQ(disk->BlockCount(), 10);
  // qemu-img marks the blocks of a new disk as zero blocks, not as absent ones.
  EXPECT_EQ(disk->BlockCounts()[TBlockState::bsPresent], 0);
  EXPECT_EQ(disk->BlockCounts()[TBlockState::bsZero] + disk->BlockCounts()[TBlockState::bsAbsent],
            10);
  std::vector<uint8_t> bytes(static_cast<size_t>(2 * MiB), 0xEE);
  // Reads the last block, 18 to 20 MiB. The buffer starts as 0xEE, so the zeros must come from the
  // read itself.
  disk->ReadAt(18 * MiB, bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_TRUE(IsAllZero(bytes.data(), bytes.size()));
  // Valid block numbers are 0 to 9, so 10 is the first one past the end.
  EXPECT_THROW(disk->BlockState(10), EPmrError);
}

// Seven of the eight signature bytes are not enough, and a file too short to hold the signature
// yields false, not an exception. Probe looks no further: the eight-byte file passes although it
// could not be opened as a disk.
TEST(VhdxReader, ProbeNeedsTheWholeSignature) {
  TTempDir dir;
  const std::string shortFile = dir / "short";
  WriteFileBytes(shortFile, {'v', 'h', 'd', 'x', 'f', 'i', 'l'});
  EXPECT_FALSE(TVhdxContainer::ClassObject().Probe(*TImageFile::Open(shortFile)));
  const std::string good = dir / "good";
  WriteFileBytes(good, {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'});
  EXPECT_TRUE(TVhdxContainer::ClassObject().Probe(*TImageFile::Open(good)));
}

TEST(VhdxReader, HelpersFollowTheTableLayout) {
  EXPECT_EQ(VhdxChunkRatio(512, 256 * MiB), 16);
  EXPECT_EQ(VhdxChunkRatio(4096, MiB), 32768);
  EXPECT_EQ(VhdxBatEntryCount(0, 16), 0);
  EXPECT_EQ(VhdxBatEntryCount(16, 16), 16);
  // A bitmap entry is counted only where payload entries follow it: 16 blocks need 16 entries,
  // while the 17th block adds one bitmap entry as well, giving 18.
  EXPECT_EQ(VhdxBatEntryCount(17, 16), 18);
  EXPECT_EQ(VhdxBatEntryCount(3, 32768), 3);
  EXPECT_EQ(VhdxBatIndex(15, 16), 15);
  EXPECT_EQ(VhdxBatIndex(16, 16), 17);
  // Two full groups of 16 precede block 33, each with its bitmap entry, so the index is 33 + 2 =
  // 35.
  EXPECT_EQ(VhdxBatIndex(33, 16), 35);
  // CRC-32C over the bytes with the checksum field taken as zero.
  TBytes b = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0, 0};
  const uint32_t expected = Crc32c(0, b.data(), b.size());
  EXPECT_EQ(Crc32c(0, b.data(), 9), 0xE3069283u);  // the published check value
  // Byte 10 lies within the checksum field at 9 to 12, so changing it must leave the result as it
  // was.
  b[10] = 0x55;
  EXPECT_EQ(VhdxChecksum(b, 9), expected);
  // A four-byte field at 10 would need bytes 10 to 13, but the buffer ends after byte 12.
  EXPECT_THROW(VhdxChecksum(b, 10), EPmrError);
}

// ---------------------------------------------------------------------------------
// Patched images

class VhdxPatched : public TPatchedImageTest<VhdxPatched, TVhdxContainer> {
 public:
  // The qemu-img image is made once for the suite; every test patches a copy.
  static std::vector<TNeededTool> Tools() { return {{"qemu-img", "qemu-utils"}}; }
  static std::string MakeBase(const TTempDir& dir) {
    // 8 MiB in 1 MiB blocks: blocks 0, 1, 2, 5 and 7 hold data, the others are zero blocks.
    TRawSource raw = MakeVhdxRawSource(dir, 8 * MiB);
    // Gives block 5 data of its own between zero blocks 4 and 6, so that tests have a present
    // block apart from the first ones.
    PatchFileBytes(raw.Path, 5 * MiB, std::vector<uint8_t>(4096, 0x5A));
    const std::string vhdx = dir / "base.vhdx";
    RunOrFail("qemu-img convert -f raw -O vhdx -o block_size=1M " + ShellQuote(raw.Path) +
              " " + ShellQuote(vhdx));
    return vhdx;
  }
  static const char* PatchedName() { return "patched.vhdx"; }
};

TEST_F(VhdxPatched, BaseImageOpensWithItsBlocks) {
  std::unique_ptr<TVhdxContainer> disk = Open(base_);
  EXPECT_EQ(disk->BlockState(0), TBlockState::bsPresent);
  EXPECT_EQ(disk->BlockState(5), TBlockState::bsPresent);
  EXPECT_EQ(disk->PresentCount(), 5);
  EXPECT_EQ(disk->ZeroCount(), 3);
  EXPECT_TRUE(disk->MetadataItems().empty());
  // Also validates the locating helpers: the offsets they find must be those the reader uses,
  // otherwise the patches in the later tests would hit the wrong bytes.
  EXPECT_EQ(disk->BatOffset(), static_cast<int64_t>(BatOffset(base_)));
  EXPECT_EQ(disk->MetadataOffset(), static_cast<int64_t>(MetadataOffset(base_)));
}

TEST_F(VhdxPatched, RefusesDamagedUncleanAndDifferencingImages) {
  // The item starts with the 32-bit block size, followed by 32 bits of flags in which 2 means that
  // the disk has a parent. One case changes the size here, another the flags four bytes further
  // on.
  const uint64_t blockSizeAt = MetadataDataAt(base_, VhdxFileParametersGuid);
  const uint64_t page83Entry = MetadataEntryAt(base_, VhdxPage83DataGuid);
  // The virtual size takes 8 bytes. Placed 4 bytes before the end of the 1 MiB region it runs past
  // the end; placed 4 bytes into the file parameters it overlaps them.
  const uint64_t sizeEntry = MetadataEntryAt(base_, VhdxVirtualDiskSizeGuid);
  const uint64_t paramsEntry = MetadataEntryAt(base_, VhdxFileParametersGuid);
  // Holds offset and state together. Clearing the low 20 bits leaves the block's mebibyte, where
  // one case puts an optional region to provoke a collision.
  const uint64_t block0 = BatEntry(base_, 0);
  const std::string batName = Format("Region table entry %d", {RegionEntry(base_, VhdxBatRegionGuid)});
  const std::string metaName =
      Format("Region table entry %d", {RegionEntry(base_, VhdxMetadataRegionGuid)});
  const uint64_t metaEntryAt =
      0x30000 + 16 + 32 * static_cast<uint64_t>(RegionEntry(base_, VhdxMetadataRegionGuid));
  const uint64_t batAt = BatOffset(base_);
  using C = TErrorClass;
  using R = TReasonKind;
  // Each row gives a name, a patch, the error class, the reason and the message, matched whole
  // unless mSubstring is set. The rows that damage a signature leave the checksum stale on
  // purpose: the message must still name the signature, so that test has to come first.
  const std::vector<TRefusalCase> cases = {
      {"file shorter than the header section",
       [](TFixtureImage& f) { f.Resize(0x80000); }, C::ecParseError, R::rkDamaged,
       "{file}: 524288 bytes is too short for a VHDX header section"},
      {"header 1 fails its checksum", [](TFixtureImage& f) { f.PutU8(0x10000 + 200, 1); },
       C::ecDeclined, R::rkDamaged, std::string("VHDX header 1 fails its checksum") + kHyperVCreator},
      {"header 2 without signature", [](TFixtureImage& f) { f.PutText(0x20000, "HEAD"); },
       C::ecDeclined, R::rkDamaged, std::string("VHDX header 2 has no signature") + kHyperVCreator},
      {"log not empty",
       [](TFixtureImage& f) {
         // The log's GUID is at byte 48 of a header. A value other than null means that the log
         // may hold changes not yet replayed.
         PatchBothHeaders(f, [&](uint64_t h) { f.PutBytes(h + 48, GuidBytes(SomeGuid)); });
       },
       C::ecDeclined, R::rkUnclean,
       std::string("The log is not empty; the disk was not closed cleanly") + kHyperVCreator},
      {"format version 2",
       [](TFixtureImage& f) { PatchBothHeaders(f, [&](uint64_t h) { f.PutLe16(h + 66, 2); }); },
       C::ecDeclined, R::rkUnsupported, "VHDX format version 2 is not supported"},
      {"one sequence number, different headers",
       [](TFixtureImage& f) {
         PatchBothHeaders(f, [&](uint64_t h) { f.PutLe64(h + 8, 7); });
         f.PutU8(0x10000 + 300, 1);
         // Byte 300 of header 1 changed after PatchBothHeaders had computed the checksums. Without
         // this the case would fail on the checksum and never reach the comparison of the two
         // headers.
         FixHeaders(f);
       },
       C::ecDeclined, R::rkDamaged,
       std::string("Both headers carry sequence number 7 but differ") + kHyperVCreator},
      {"the newer header (top bit set) is unclean",
       [](TFixtureImage& f) {
         // Compared as signed numbers header 2 would be current, and it is clean.
         f.PutLe64(0x10000 + 8, 0x8000000000000000ULL);
         f.PutLe64(0x20000 + 8, 0x7FFFFFFFFFFFFFFFULL);
         // Only header 1 gets the log id, so the refusal proves that it was chosen as current,
         // which happens only if sequence numbers compare as unsigned.
         f.PutBytes(0x10000 + 48, GuidBytes(SomeGuid));
         FixHeaders(f);
       },
       C::ecDeclined, R::rkUnclean, "The log is not empty", TMatch::mSubstring},
      {"log inside the header section",
       [](TFixtureImage& f) {
         // Byte 72 holds the log's offset. 0x80000 lies within the first mebibyte, which is
         // reserved for the header section.
         PatchBothHeaders(f, [&](uint64_t h) { f.PutLe64(h + 72, 0x80000); });
       },
       C::ecParseError, R::rkDamaged, "Log at 0x80000 (1048576 bytes) is misplaced"},
      {"region table 2 fails its checksum", [](TFixtureImage& f) { f.PutU8(0x40000 + 1000, 1); },
       C::ecDeclined, R::rkDamaged, std::string("VHDX region table 2 fails its checksum") + kHyperVCreator},
      {"region table 1 without signature", [](TFixtureImage& f) { f.PutText(0x30000, "REGI"); },
       C::ecParseError, R::rkDamaged, "VHDX region table 1 has no signature"},
      {"metadata region over the BAT",
       [=](TFixtureImage& f) {
         // Regions are claimed in table order, so the error names whichever of the two entries
         // comes later. The expected text is chosen by comparing their indexes.
         f.PutLe64(metaEntryAt + 16, batAt);
         FixRegionTable1(f);
       },
       C::ecParseError, R::rkDamaged,
       (RegionEntry(base_, VhdxMetadataRegionGuid) > RegionEntry(base_, VhdxBatRegionGuid)
            ? metaName
            : batName) +
           Format(" at 0x%x (1048576 bytes) overlaps another structure", {batAt})},
      {"region not on a 1 MiB boundary",
       [=](TFixtureImage& f) {
         // Moves the region by 4096 bytes, which breaks the 1 MiB alignment.
         f.PutLe64(metaEntryAt + 16, MetadataOffset(f) + 4096);
         FixRegionTable1(f);
       },
       C::ecParseError, R::rkDamaged,
       metaName + Format(": region at 0x%x (1048576 bytes) is misplaced",
                         {MetadataOffset(base_) + 4096})},
      {"required unknown region",
       [](TFixtureImage& f) {
         // Rounds the file up to a whole mebibyte and adds one more, so the new region is aligned,
         // inside the file and free. That leaves the unknown GUID with its required flag as the
         // only ground for refusal.
         const size_t end = (f.Size() + MiB - 1) / MiB * MiB;
         f.Resize(end + MiB);
         AddRegionEntry(f, SomeGuid, end, MiB, 1);
       },
       C::ecDeclined, R::rkUnsupported,
       "Region {11223344-5566-7788-99AA-BBCCDDEEF001} is required but unknown"},
      {"optional unknown region over a block",
       [=](TFixtureImage& f) { AddRegionEntry(f, SomeGuid, block0 & ~0xFFFFFULL, MiB, 0); },
       C::ecParseError, R::rkDamaged, "Block 0 at 0x", TMatch::mSubstring},
      {"parent locator",
       [](TFixtureImage& f) { AddMetadataEntry(f, VhdxParentLocatorGuid, 0, 0, 0); },
       C::ecDeclined, R::rkSnapshot,
       "Differencing disk: it has a parent locator; merge it into its parent first"},
      {"has-parent flag", [=](TFixtureImage& f) { f.PutLe32(blockSizeAt + 4, 2); },
       C::ecDeclined, R::rkSnapshot, "Differencing disk: merge it into its parent first"},
      {"required unknown metadata item",
       [](TFixtureImage& f) { AddMetadataEntry(f, SomeGuid, 0, 0, VhdxIsUser | VhdxIsRequired); },
       C::ecDeclined, R::rkUnsupported,
       "Metadata item {11223344-5566-7788-99AA-BBCCDDEEF001} is required but unknown"},
      {"page 83 item replaced by an unknown one",
       [=](TFixtureImage& f) {
         f.PutBytes(page83Entry, GuidBytes(SomeGuid));
         // Clears the flags as well, including the required one. Otherwise the reader would refuse
         // the unknown item as required instead of noticing that the page 83 item is gone.
         f.PutLe32(page83Entry + 24, 0);
       },
       C::ecParseError, R::rkDamaged, "A required metadata item is missing"},
      {"two items share bytes",
       [=](TFixtureImage& f) { f.PutLe32(sizeEntry + 16, f.GetLe32(paramsEntry + 16) + 4); },
       C::ecParseError, R::rkDamaged, "overlaps another", TMatch::mSubstring},
      {"item beyond the region",
       [=](TFixtureImage& f) { f.PutLe32(sizeEntry + 16, 0x100000 - 4); }, C::ecParseError,
       R::rkDamaged, "lies outside the region", TMatch::mSubstring},
      {"block size of 512 KiB", [=](TFixtureImage& f) { f.PutLe32(blockSizeAt, 0x80000); },
       C::ecParseError, R::rkDamaged,
       "Block size 524288 is not a power of two from 1 MB to 256 MB"},
      {"BAT entry of reserved state", [](TFixtureImage& f) { SetBatEntry(f, 2, 4); },
       C::ecParseError, R::rkDamaged, "Block 2 has reserved state 4"},
      {"partially present block",
       [](TFixtureImage& f) { SetBatEntry(f, 1, (BatEntry(f, 1) & ~7ULL) | 7); }, C::ecDeclined,
       R::rkSnapshot, "Block 1 is partially present, which only a differencing disk has"},
      {"present block at offset 0", [](TFixtureImage& f) { SetBatEntry(f, 3, 6); }, C::ecParseError,
       R::rkDamaged, "Block 3 at 0x0 lies outside the", TMatch::mSubstring},
      {"present block past the end of the file",
       [](TFixtureImage& f) { SetBatEntry(f, 3, (((f.Size() + MiB - 1) / MiB) * MiB) | 6); },
       C::ecParseError, R::rkDamaged, "lies outside the", TMatch::mSubstring},
      {"two blocks in one mebibyte",
       [](TFixtureImage& f) { SetBatEntry(f, 5, BatEntry(f, 0) + 0x1000); }, C::ecParseError,
       R::rkDamaged, "Block 5 at 0x", TMatch::mSubstring},
  };
  RunRefusalTable(base_, dir_, "disk.vhdx", cases);
}

TEST_F(VhdxPatched, AcceptsWhatOnlyLooksOdd) {
  {  // Identical headers with one sequence number: header 1 is current.
    TFixtureImage f = base_;
    std::vector<uint8_t> h2(f.Bytes().begin() + 0x20000, f.Bytes().begin() + 0x21000);
    // Header 2's bytes bring their checksum along, and it does not depend on where the header
    // lies, so no fix is needed.
    f.PutBytes(0x10000, h2);
    EXPECT_NO_THROW(Open(f));
  }
  {  // Only the current header's log counts: header 1 (older) has a log GUID.
    TFixtureImage f = base_;
    // Header 2 becomes current with the higher number 6, so the log id put into header 1 must not
    // matter.
    f.PutLe64(0x10000 + 8, 5).PutLe64(0x20000 + 8, 6);
    f.PutBytes(0x10000 + 48, GuidBytes(SomeGuid));
    FixHeaders(f);
    EXPECT_NO_THROW(Open(f));
  }
  {  // Zero, unmapped and read-as-zero states read as zeros; undefined as absent.
    TFixtureImage f = base_;
    // Changes only the state and keeps the offset of the old data. The reader must ignore that
    // offset, report -1 and return zeros although the file still holds the block's former bytes.
    SetBatEntry(f, 0, (BatEntry(f, 0) & ~7ULL) | 3);
    SetBatEntry(f, 1, 5);
    SetBatEntry(f, 2, 1);
    SetBatEntry(f, 3, 2);
    std::unique_ptr<TVhdxContainer> disk = Open(f);
    EXPECT_EQ(disk->BlockState(0), TBlockState::bsZero);
    EXPECT_EQ(disk->BlockOffset(0), -1);
    EXPECT_EQ(disk->BlockState(1), TBlockState::bsZero);
    EXPECT_EQ(disk->BlockState(2), TBlockState::bsAbsent);
    EXPECT_EQ(disk->BlockState(3), TBlockState::bsZero);
    EXPECT_EQ(disk->BlockState(5), TBlockState::bsPresent);
    // Of the five present blocks 0, 1, 2, 5 and 7, the first three were changed, which leaves 5
    // and 7.
    EXPECT_EQ(disk->PresentCount(), 2);
    std::vector<uint8_t> bytes(static_cast<size_t>(MiB), 0xEE);
    disk->ReadAt(0, bytes.data(), static_cast<int32_t>(MiB));
    EXPECT_TRUE(IsAllZero(bytes.data(), bytes.size()));
  }
  {  // A user item with the page 83 GUID is kept as another item, not taken as disk id.
    TFixtureImage f = base_;
    const uint64_t table = MetadataOffset(f);
    const uint32_t at = 0x20000;
    // Puts the user item's data at a place in the region that no other item uses, since shared
    // bytes would be refused.
    f.PutBytes(table + at, GuidBytes(SomeGuid));
    AddMetadataEntry(f, VhdxPage83DataGuid, at, 16, VhdxIsUser);
    AddMetadataEntry(f, SomeGuid, 0, 0, 0);
    // Repeats the GUID of the entry before with the user bit set. An item is identified by GUID
    // and user bit together, so these are two items and not a repetition.
    AddMetadataEntry(f, SomeGuid, 0, 0, VhdxIsUser);
    std::unique_ptr<TVhdxContainer> disk = Open(f);
    const uint64_t own = MetadataDataAt(base_, VhdxPage83DataGuid);
    TParseBuffer ownId("page 83", base_.Bytes(), 0);
    // The expected id is read from the unpatched base image at the original item's position, so it
    // cannot come from the added user item.
    EXPECT_EQ(disk->DiskId(), ownId.ReadGuid(static_cast<int64_t>(own)));
    ASSERT_EQ(disk->MetadataItems().size(), 3u);
    EXPECT_EQ(disk->MetadataItems()[0].ItemId, VhdxPage83DataGuid);
    EXPECT_EQ(disk->MetadataItems()[0].Flags, VhdxIsUser);
    EXPECT_EQ(disk->MetadataItems()[0].Data, GuidBytes(SomeGuid));
    EXPECT_TRUE(disk->MetadataItems()[1].Data.empty());
    // The same GUID and the same user bit a second time is refused.
    AddMetadataEntry(f, SomeGuid, 0, 0, VhdxIsUser);
    // The inner handler checks the message and throws again, so that EXPECT_THROW can still check
    // the type. If nothing is thrown, the outer macro reports it.
    EXPECT_THROW(
        {
          try {
            Open(f);
          } catch (const EParseError& e) {
            EXPECT_NE(std::string(e.what()).find("repeats item {11223344"), std::string::npos)
                << e.what();
            throw;
          }
        },
        EParseError);
  }
  {  // An optional unknown region in free space is claimed and otherwise ignored.
    TFixtureImage f = base_;
    const size_t end = (f.Size() + MiB - 1) / MiB * MiB;
    f.Resize(end + MiB);
    AddRegionEntry(f, SomeGuid, end, MiB, 0);
    EXPECT_NO_THROW(Open(f));
  }
  {  // Region table 2 must be intact, but its entries are never read.
    TFixtureImage f = base_;
    // Claims three entries and fills the third, at 16 + 2 * 32, with an unknown required region.
    // Reading it would cause a refusal, so a successful open shows that the entries of table 2 are
    // ignored.
    f.PutLe32(0x40000 + 8, 3);
    f.PutBytes(0x40000 + 16 + 64, GuidBytes(SomeGuid));
    f.PutLe64(0x40000 + 16 + 64 + 16, 0x100000).PutLe32(0x40000 + 16 + 64 + 24, MiB);
    f.PutLe32(0x40000 + 16 + 64 + 28, 1);
    FixChecksum(f, 0x40000, 65536);
    EXPECT_NO_THROW(Open(f));
  }
  {  // A log of length 0 is neither placed nor claimed, wherever its offset points.
    TFixtureImage f = base_;
    // Byte 68 is the log's length and byte 72 its offset. The same offset is refused as misplaced
    // when the length is not zero.
    PatchBothHeaders(f, [&](uint64_t h) { f.PutLe32(h + 68, 0).PutLe64(h + 72, 0x80000); });
    EXPECT_NO_THROW(Open(f));
  }
}

TEST(VhdxReader, OnlyTheUsedPartOfTheLastBlockMustLieInTheFile) {
  TTempDir dir;
  // 2.5 blocks, all written: the last block's data ends 0.5 MiB before the file does.
  const int64_t size = 2 * MiB + MiB / 2;
  TEmptySource source(size);
  const std::string path = dir / "partial.vhdx";
  int64_t dataStart = 0;
  {
    TVhdxWriter writer(path, source, MiB);
    dataStart = writer.DataStart();
    std::vector<uint8_t> block(static_cast<size_t>(MiB), 0x42);
    // BlockLength is 1 MiB for blocks 0 and 1 and 0.5 MiB for block 2, so the last write passes
    // only the bytes that the disk has.
    for (int64_t b = 0; b < 3; ++b) writer.WriteBlock(b, block.data(), writer.BlockLength(b));
    writer.Finish();
  }
  TFixtureImage f = TFixtureImage::FromFile(path);
  // Ends the file directly after the disk's last used byte. The blocks were written in order from
  // dataStart, so block 2 begins 2 MiB behind it.
  f.Resize(static_cast<size_t>(dataStart + 2 * MiB + MiB / 2));
  std::unique_ptr<TVhdxContainer> disk;
  ASSERT_NO_THROW(disk = std::make_unique<TVhdxContainer>(TImageFile::Open(f.WriteTo(dir, "cut.vhdx"))));
  EXPECT_EQ(disk->PresentCount(), 3);
  std::vector<uint8_t> last(static_cast<size_t>(MiB / 2));
  disk->ReadAt(2 * MiB, last.data(), static_cast<int32_t>(last.size()));
  EXPECT_EQ(last, std::vector<uint8_t>(last.size(), 0x42));
  // Releases the open file before the same name is written again.
  disk.reset();
  // One byte less now cuts into the used part, so the same image that just opened has to be
  // refused.
  f.Resize(f.Size() - 1);
  try {
    TVhdxContainer cut(TImageFile::Open(f.WriteTo(dir, "cut.vhdx")));
    ADD_FAILURE() << "a block reaching past the file was accepted";
  } catch (const EParseError& e) {
    EXPECT_EQ(std::string(e.what()),
              Format("Block 2 at 0x%x lies outside the %d-byte file",
                     {dataStart + 2 * MiB, dataStart + 2 * MiB + MiB / 2 - 1}));
  }
}

TEST_F(VhdxPatched, SixtyFourTerabytesWithLargeSectorsIsTheLimit) {
  // A 64 TiB disk of 256 MiB blocks with 4096-byte sectors: chunk ratio 128.
  TFixtureImage f = base_;
  const uint64_t sizeAt = MetadataDataAt(f, VhdxVirtualDiskSizeGuid);
  const uint64_t paramsAt = MetadataDataAt(f, VhdxFileParametersGuid);
  const uint64_t logicalAt = MetadataDataAt(f, VhdxLogicalSectorSizeGuid);
  const uint64_t physicalAt = MetadataDataAt(f, VhdxPhysicalSectorSizeGuid);
  const int64_t blocks = 262144;
  // 262144 blocks in groups of 128 need 2047 bitmap entries between them, 264191 entries in all.
  const int64_t entries = VhdxBatEntryCount(blocks, 128);
  // A new BAT region at the end of the file, large enough for every entry.
  const size_t batAt = (f.Size() + MiB - 1) / MiB * MiB;
  // 264191 entries of 8 bytes are 2113528 bytes, a little over 2 MiB, so the region is rounded up
  // to 3 MiB.
  const uint64_t batLength = static_cast<uint64_t>((entries * 8 + MiB - 1) / MiB * MiB);
  f.Resize(batAt + batLength);
  const uint64_t batEntry =
      0x30000 + 16 + 32 * static_cast<uint64_t>(RegionEntry(f, VhdxBatRegionGuid));
  f.PutLe64(batEntry + 16, batAt).PutLe32(batEntry + 24, batLength);
  // Only the region table needs a new checksum; the sizes patched into the metadata items below
  // are not covered by one.
  FixRegionTable1(f);
  f.PutLe64(sizeAt, 0x400000000000ULL).PutLe32(paramsAt, 256 * MiB);
  f.PutLe32(logicalAt, 4096).PutLe32(physicalAt, 4096);
  std::unique_ptr<TVhdxContainer> disk = Open(f);
  EXPECT_EQ(disk->ChunkRatio(), 128);
  EXPECT_EQ(disk->BlockCount(), blocks);
  EXPECT_EQ(disk->BatEntryCount(), entries);
  // The new BAT is all zeros, and state 0 means absent. The blocks of the base image are still in
  // the file but no entry refers to them any more.
  EXPECT_EQ(disk->AbsentCount(), blocks);
  EXPECT_EQ(disk->SectorSize(), 4096u);
  EXPECT_EQ(disk->PhysicalSectorSize(), 4096);

  // A sector-bitmap entry in use (entry 128 follows the first 128 payload entries).
  TFixtureImage g = f;
  g.PutLe64(batAt + 8 * 128, 6 | (2 * MiB));
  try {
    Open(g);
    ADD_FAILURE() << "a sector bitmap in use was accepted";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkSnapshot);
    EXPECT_STREQ(e.what(), "BAT entry 128 holds a sector bitmap, which only a differencing disk has");
  }

  // One 4096-byte sector more keeps the size a whole number of sectors, so only the limit can be
  // the ground for refusal: 70368744177664 + 4096 = 70368744181760.
  f.PutLe64(sizeAt, 0x400000000000ULL + 4096);
  try {
    Open(f);
    ADD_FAILURE() << "one sector more than 64 TiB was accepted";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
    EXPECT_STREQ(e.what(),
                 "Virtual disk size 70368744181760 is not a positive number of sectors up to "
                 "64 TB");
  }
}

}  // namespace
}  // namespace pelmor::test
