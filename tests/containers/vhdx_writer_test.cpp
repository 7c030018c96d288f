// The VHDX writer: round trips judged by qemu-img and by our reader, the layout of
// what it writes, the identity it keeps from a VHDX source, and the limits it tests
// before the output file exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/containers/registry.h"
#include "engine/containers/vhdx.h"
#include "engine/core/errors.h"
#include "tests/support/containertest.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {


// ---------------------------------------------------------------------------------
// Round trips

class VhdxWriterRoundTrip : public ::testing::TestWithParam<TWriterTripCase> {};

// Runs one parameter case through the shared round trip, then opens the result with our own reader
// to compare its layout with values worked out here from the block count.
TEST_P(VhdxWriterRoundTrip, PassesQemuImgAndReadsBack) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  const TWriterTripCase& p = GetParam();
  TTempDir dir;
  TRoundTripCase c;
  c.WriterClass = &TVhdxWriter::ClassObject();
  c.VirtualSize = p.VirtualSize;
  c.BlockSize = p.BlockSize;
  c.FileName = "out.vhdx";
  c.QemuFormat = "vhdx";
  c.QemuCheck = true;
  // Order is only set for scrambled cases; the others leave the field at its default.
  if (p.Scrambled) c.Order = ScrambledOrder(p.VirtualSize, p.BlockSize);
  TRoundTripOutcome out;
  // A fatal failure inside the helper only returns from the helper. This wrapper ends the test
  // too, so the checks below never run on an outcome that was not filled in.
  ASSERT_NO_FATAL_FAILURE(out = RunWriterRoundTrip(c, dir));
  EXPECT_EQ(out.ReadBackBlockSize, p.BlockSize);
  // The file holds the fixed 3 MiB, the BAT and one whole block per data block.
  TVhdxContainer back(TImageFile::Open(out.Path));
  const int64_t entries = VhdxBatEntryCount(back.BlockCount(), back.ChunkRatio());
  // Eight bytes per entry, rounded up to whole MiB. For 10.5 MiB in 1 MiB blocks there are 11
  // entries, so 88 bytes become 1 MiB and the data starts at 4 MiB.
  const int64_t batLength = (entries * 8 + MiB - 1) / MiB * MiB;
  EXPECT_EQ(back.BatOffset(), 0x300000);
  EXPECT_EQ(back.BatLength(), batLength);
  EXPECT_EQ(back.MetadataOffset(), 0x200000);
  // Only present blocks take file space. A short last block still counts with its full block size,
  // which is why the virtual size does not appear in the sum.
  EXPECT_EQ(out.OutputSize, 0x300000 + batLength + back.PresentCount() * p.BlockSize);
  EXPECT_EQ(back.LogicalSectorSize(), 512);
  EXPECT_EQ(back.PhysicalSectorSize(), 4096);
}

// Each virtual size ends inside a block: half a block, one 512-byte sector, 4096 bytes and 8192
// bytes. The partial last block is therefore exercised at every block size listed.
INSTANTIATE_TEST_SUITE_P(
    BlockSizes, VhdxWriterRoundTrip,
    ::testing::Values(TWriterTripCase{MiB, 10 * MiB + MiB / 2, false},
                      TWriterTripCase{MiB, 9 * MiB + 512, true},
                      TWriterTripCase{4 * MiB, 6 * 4 * MiB + 4096, false},
                      TWriterTripCase{16 * MiB, 4 * 16 * MiB + 8192, true}),
    [](const ::testing::TestParamInfo<TWriterTripCase>& info) {
      // Test names must be unique and may hold only letters, digits and underscores. The index
      // keeps names apart if two cases share size and order; the first case becomes
      // 1MiB_ascending_0.
      return std::to_string(info.param.BlockSize / MiB) + "MiB_" +
             (info.param.Scrambled ? "scrambled" : "ascending") + "_" +
             std::to_string(info.index);
    });

// Feeds a few blocks out of order and leaves others out, then checks the file three ways: its size
// while the writer is open, the block map through our reader, and the raw bytes of the identifier,
// headers and region tables.
TEST(VhdxWriter, WritesTheFixedLayoutAndBlocksInArrivalOrder) {
  RegisterContainerClasses();
  TTempDir dir;
  // 10.5 blocks of 1 MiB, every block holding data.
  const int64_t size = 10 * MiB + MiB / 2;
  TPatternSource source(size, MiB, std::vector<TPatternKind>(11, TPatternKind::pkPresent));
  const std::string path = dir / "order.vhdx";
  int64_t dataStart = 0;
  {
    TVhdxWriter writer(path, source, MiB);
    // The chunk ratio is 2^23 times the logical sector size, divided by the block size: 2^23 * 512
    // / 1 MiB = 4096. With 11 blocks, no sector-bitmap entry is needed yet.
    EXPECT_EQ(writer.ChunkRatio(), 4096);
    EXPECT_EQ(writer.BatLength(), MiB);
    dataStart = writer.DataStart();
    EXPECT_EQ(dataStart, 0x400000);
    // The constructor already extends the file up to the first data block, so the space for
    // headers, metadata and BAT is set aside before any block arrives.
    EXPECT_EQ(FileSize(path), static_cast<uint64_t>(dataStart));
    // The order is deliberately not ascending, so an offset that followed the block number would
    // fail the BlockOffset checks below. Block 10 is the short one and hands over only 512 KiB.
    for (int64_t b : {5, 0, 3, 10}) {
      std::vector<uint8_t> bytes = source.BlockBytes(b);
      writer.WriteBlock(b, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    // A zero block is recorded in the BAT alone. The four written blocks account for all the
    // growth checked after Finish.
    writer.WriteZeroBlock(7);
    // Nothing but block data so far: no identifier, no headers.
    EXPECT_TRUE(IsAllZero(ReadFileRange(path, 0, 0x100000).data(), 0x100000));
    writer.Finish();
    // The last block is half used, yet the file holds it whole.
    EXPECT_EQ(writer.NextOffset(), dataStart + 4 * MiB);
    EXPECT_EQ(FileSize(path), static_cast<uint64_t>(dataStart + 4 * MiB));
  }
  ASSERT_TRUE(FileExists(path));
  TVhdxContainer back(TImageFile::Open(path));
  EXPECT_EQ(back.BlockOffset(5), dataStart);
  EXPECT_EQ(back.BlockOffset(0), dataStart + MiB);
  EXPECT_EQ(back.BlockOffset(3), dataStart + 2 * MiB);
  EXPECT_EQ(back.BlockOffset(10), dataStart + 3 * MiB);
  EXPECT_EQ(back.BlockState(7), TBlockState::bsZero);
  EXPECT_EQ(back.BlockState(1), TBlockState::bsAbsent);
  // Of 11 blocks, four were written and one was marked zero, which leaves six.
  EXPECT_EQ(back.AbsentCount(), 6);
  // The disk ends at 10.5 MiB, so only half of block 10 can be read, although the file stores 1
  // MiB for it.
  std::vector<uint8_t> got(static_cast<size_t>(MiB / 2));
  back.ReadAt(10 * MiB, got.data(), static_cast<int32_t>(got.size()));
  EXPECT_EQ(got, source.BlockBytes(10));

  // File identifier with the creator in UTF-16LE, then zeros up to byte 520.
  std::vector<uint8_t> id = ReadFileRange(path, 0, 520);
  std::vector<uint8_t> want(520, 0);
  std::memcpy(want.data(), "vhdxfile", 8);
  const std::string creator = "Tallowbrook Pellimor 26.10";
  // Each character goes into the low byte of a 16-bit unit and the high byte keeps its zero from
  // the vector. This holds for ASCII text only.
  for (size_t i = 0; i < creator.size(); ++i) want[8 + 2 * i] = static_cast<uint8_t>(creator[i]);
  EXPECT_EQ(id, want);
  // Two headers, sequence 1 and 2, with the same write ids, an empty 1 MiB log at 1 MiB.
  TFixtureImage f = TFixtureImage::FromFile(path);
  // The header copies sit at 64 KiB and 128 KiB. The one with the higher sequence number is
  // current, so the second wins here.
  for (uint64_t h : {0x10000ULL, 0x20000ULL}) {
    EXPECT_EQ(f.GetLe32(h), 0x64616568u);  // "head"
    EXPECT_EQ(f.GetLe64(h + 8), h == 0x10000 ? 1u : 2u);
    EXPECT_EQ(f.GetLe16(h + 66), 1u);
    EXPECT_EQ(f.GetLe32(h + 68), 0x100000u);
    EXPECT_EQ(f.GetLe64(h + 72), 0x100000u);
    // The log id at offset 48 must be zero: that tells a reader there is no log to replay.
    EXPECT_TRUE(IsAllZero(f.Bytes().data() + h + 48, 16));
  }
  // Compares bytes 16 to 47 of the headers, the file write id and the data write id. The sequence
  // numbers before them differ, so whole headers could not be compared.
  EXPECT_TRUE(std::equal(f.Bytes().begin() + 0x10010, f.Bytes().begin() + 0x10030,
                         f.Bytes().begin() + 0x20010));
  // Needed because two headers with zero ids would also pass the equality check above.
  EXPECT_FALSE(IsAllZero(f.Bytes().data() + 0x10010, 32));
  // Both region tables are the same bytes.
  EXPECT_TRUE(std::equal(f.Bytes().begin() + 0x30000, f.Bytes().begin() + 0x40000,
                         f.Bytes().begin() + 0x40000));
}

// Checks that payload entries shift past the sector-bitmap slot. There are 18 blocks and one
// bitmap entry, 19 in all: block 15 uses entry 15, block 16 uses entry 17 and block 17 uses entry
// 18.
TEST(VhdxWriter, SectorBitmapEntriesStayEmpty) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  // 512-byte sectors and 256 MiB blocks: one sector-bitmap entry after every 16 blocks.
  TEmptySource source(18 * 256 * MiB);
  const std::string path = dir / "ratio.vhdx";
  {
    TVhdxWriter writer(path, source, 256 * MiB);
    EXPECT_EQ(writer.ChunkRatio(), 16);
    EXPECT_EQ(writer.BatEntryCount(), 19);
    for (int64_t b : {15, 16, 17}) writer.WriteZeroBlock(b);
    writer.Finish();
  }
  TFixtureImage f = TFixtureImage::FromFile(path);
  // An entry keeps its state in the low three bits, and state 2 is a zero block. With no file
  // offset in the upper bits, the whole entry equals 2.
  EXPECT_EQ(f.GetLe64(0x300000 + 8 * 15), 2u);
  EXPECT_EQ(f.GetLe64(0x300000 + 8 * 16), 0u);  // the sector-bitmap entry
  EXPECT_EQ(f.GetLe64(0x300000 + 8 * 17), 2u);
  EXPECT_EQ(f.GetLe64(0x300000 + 8 * 18), 2u);
  TVhdxContainer back(TImageFile::Open(path));
  EXPECT_EQ(back.BlockState(15), TBlockState::bsZero);
  EXPECT_EQ(back.BlockState(16), TBlockState::bsZero);
  EXPECT_EQ(back.BlockState(17), TBlockState::bsZero);
  EXPECT_EQ(back.ZeroCount(), 3);
  // A run of zero blocks reaches across the sector-bitmap entry between blocks 15 and 16.
  EXPECT_EQ(back.BlockRun(0, 100), (TBlockRun{TBlockState::bsAbsent, 15, -1}));
  // The request for 100 blocks is cut to 3 because the disk ends after block 17.
  EXPECT_EQ(back.BlockRun(15, 100), (TBlockRun{TBlockState::bsZero, 3, -1}));
  RunOrFail("qemu-img check -q -f vhdx " + ShellQuote(path));
}

// ---------------------------------------------------------------------------------
// Identity

class VhdxWriterIdentity : public ::testing::TestWithParam<uint32_t> {};

// A VHDX source made by qemu-img, with the sector sizes of the parameter, a user item
// with data and an empty item of another kind; the copy keeps all of it. qemu-img reads
// only 512-byte sectors, so it judges that case; 4096 is judged by our reader alone.
TEST_P(VhdxWriterIdentity, KeepsTheIdentityOfAVhdxSource) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  const uint32_t sectors = GetParam();
  TTempDir dir;
  const std::string raw = dir / "source.raw";
  MakeSparseFile(raw, 6 * MiB);
  // The first 1.5 MiB touch blocks 0 and 1 of the 1 MiB copy, and the 4 KiB patch below falls in
  // block 5. The source uses 2 MiB blocks, so the copy also has to split them.
  PatchFileBytes(raw, 0, std::vector<uint8_t>(3 * MiB / 2, 0x3C));
  PatchFileBytes(raw, 5 * MiB + 4096, std::vector<uint8_t>(4096, 0xC3));
  const std::string qemuVhdx = dir / "qemu.vhdx";
  RunOrFail("qemu-img convert -f raw -O vhdx -o block_size=2M " + ShellQuote(raw) + " " +
            ShellQuote(qemuVhdx));

  TFixtureImage f = TFixtureImage::FromFile(qemuVhdx);
  const uint64_t meta = f.GetLe64(0x30000 + 16 + 32 + 16);  // qemu: entry 1 is metadata
  ASSERT_EQ(f.GetLe32(0x30000 + 16 + 32), VhdxMetadataRegionGuid.D1);
  // The metadata table keeps its entry count at offset 10 and its 32-byte entries from offset 32.
  // It has no checksum, so it can be patched in place, unlike the region table.
  uint64_t count = f.GetLe16(meta + 10);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = meta + 32 + 32 * i;
    // Only the first 32 bits of each item id are compared, enough to tell the standard items
    // apart. The offset at entry + 16 counts from the start of the metadata region, hence the
    // added meta.
    if (f.GetLe32(at) == VhdxLogicalSectorSizeGuid.D1 ||
        f.GetLe32(at) == VhdxPhysicalSectorSizeGuid.D1)
      f.PutLe32(meta + f.GetLe32(at + 16), sectors);
  }
  const TGuid userId{0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  const TGuid otherId{0x0BADF00D, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};
  std::vector<uint8_t> userData(777);
  for (size_t i = 0; i < userData.size(); ++i) userData[i] = static_cast<uint8_t>(i * 7);
  // Appends an entry behind the existing ones and then raises the stored count. The captured count
  // advances with each call, so the next entry lands in the next slot.
  auto addEntry = [&](const TGuid& id, uint32_t offset, uint32_t length, uint32_t flags) {
    TBytes g(16);
    WriteGuid(g, 0, id);
    const uint64_t at = meta + 32 + 32 * count;
    f.PutBytes(at, g).PutLe32(at + 16, offset).PutLe32(at + 20, length).PutLe32(at + 24, flags);
    f.PutLe16(meta + 10, ++count);
  };
  f.PutBytes(meta + 0x40000, userData);
  addEntry(userId, 0x40000, static_cast<uint32_t>(userData.size()), VhdxIsUser | VhdxIsVirtualDisk);
  // An item without data has both offset and length zero. Flags of 0 also leave it unmarked as
  // required, so a reader that does not know the id may still open the disk.
  addEntry(otherId, 0, 0, 0);
  const std::string sourcePath = f.WriteTo(dir, "source.vhdx");
  const bool qemuReads = sectors == 512;
  // Shows that the patched fixture is still a valid VHDX, so a later failure points at the copy.
  if (qemuReads) RunOrFail("qemu-img check -q -f vhdx " + ShellQuote(sourcePath));

  TVhdxContainer source(TImageFile::Open(sourcePath));
  ASSERT_EQ(source.LogicalSectorSize(), static_cast<int32_t>(sectors));
  ASSERT_EQ(source.MetadataItems().size(), 2u);
  const std::string outPath = dir / "out.vhdx";
  {
    TVhdxWriter writer(outPath, source, MiB);
    EXPECT_EQ(writer.DiskId(), source.DiskId());
    CopyNonZeroBlocks(source, writer);
  }
  if (qemuReads) {
    RunOrFail("qemu-img check -q -f vhdx " + ShellQuote(outPath));
    RunOrFail("qemu-img compare -q -f vhdx -F vhdx " + ShellQuote(sourcePath) + " " +
              ShellQuote(outPath));
  }
  TVhdxContainer back(TImageFile::Open(outPath));
  EXPECT_EQ(back.DiskId(), source.DiskId());
  EXPECT_EQ(back.LogicalSectorSize(), static_cast<int32_t>(sectors));
  // Sources of other kinds get 512 logical and 4096 physical. The 512 case therefore proves that
  // the physical size is carried over, and the 4096 case that the logical size is.
  EXPECT_EQ(back.PhysicalSectorSize(), static_cast<int32_t>(sectors));
  EXPECT_EQ(back.SectorSize(), sectors);
  EXPECT_EQ(back.BlockSize(), MiB);
  EXPECT_EQ(back.Details(), source.Details());
  ASSERT_EQ(back.MetadataItems().size(), 2u);
  EXPECT_EQ(back.MetadataItems()[0].ItemId, userId);
  EXPECT_EQ(back.MetadataItems()[0].Flags, VhdxIsUser | VhdxIsVirtualDisk);
  EXPECT_EQ(back.MetadataItems()[0].Data, userData);
  EXPECT_EQ(back.MetadataItems()[1].ItemId, otherId);
  EXPECT_EQ(back.MetadataItems()[1].Flags, 0u);
  EXPECT_TRUE(back.MetadataItems()[1].Data.empty());
  // Data blocks at 0, 1 and 5 of 1 MiB; the rest never fed.
  EXPECT_EQ(back.PresentCount(), 3);
  EXPECT_EQ(back.AbsentCount(), 3);
  std::vector<uint8_t> a(static_cast<size_t>(6 * MiB)), b(a.size());
  source.ReadAt(0, a.data(), static_cast<int32_t>(a.size()));
  back.ReadAt(0, b.data(), static_cast<int32_t>(b.size()));
  EXPECT_TRUE(a == b);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, VhdxWriterIdentity, ::testing::Values(512u, 4096u));

TEST(VhdxWriter, OtherSourcesGetAFreshDiskId) {
  RegisterContainerClasses();
  TTempDir dir;
  TPatternSource source(4 * MiB, MiB, DefaultPattern(4));
  TGuid first;
  {
    TVhdxWriter writer(dir / "a.vhdx", source, MiB);
    CopyNonZeroBlocks(source, writer);
    first = writer.DiskId();
  }
  TVhdxContainer a(TImageFile::Open(dir / "a.vhdx"));
  EXPECT_EQ(a.DiskId(), first);
  EXPECT_FALSE(first.IsNull());
  // The top four bits of D3 hold the GUID version, so a value such as 0x4ABC gives 4.
  EXPECT_EQ(first.D3 >> 12, 4) << GuidToString(first);  // a random (version 4) GUID
  EXPECT_EQ(a.LogicalSectorSize(), 512);
  EXPECT_EQ(a.PhysicalSectorSize(), 4096);
  EXPECT_TRUE(a.MetadataItems().empty());
  // The same source is used again, so a difference can only come from the id being drawn anew for
  // each writer. The constructor sets it; no block or Finish is needed.
  TVhdxWriter second(dir / "b.vhdx", source, MiB);
  EXPECT_NE(second.DiskId(), first);
}

// ---------------------------------------------------------------------------------
// Limits and stopping

TEST(VhdxWriter, RefusesBeforeTheFileExists) {
  RegisterContainerClasses();
  TTempDir dir;
  const TContainerWriterClass& cls = TVhdxWriter::ClassObject();
  TEmptySource small(8 * MiB);
  // The three block sizes each break one rule: 512 KiB is a power of two but too small, 512 MiB is
  // one but too large, and 3 MiB is in range but not a power of two.
  ExpectRefusedBeforeCreate(cls, small, 512 * 1024, dir, "a.vhdx", TReasonKind::rkOther,
                            "VHDX block size 524288 is not a power of two from 1 MB to 256 MB");
  ExpectRefusedBeforeCreate(cls, small, 512 * MiB, dir, "a.vhdx", TReasonKind::rkOther,
                            "VHDX block size 536870912 is not a power of two from 1 MB to 256 MB");
  ExpectRefusedBeforeCreate(cls, small, 3 * MiB, dir, "a.vhdx", TReasonKind::rkOther,
                            "VHDX block size 3145728 is not a power of two");
  TEmptySource tooLarge(VhdxMaxVirtualSize + 512);
  ExpectRefusedBeforeCreate(cls, tooLarge, 256 * MiB, dir, "a.vhdx", TReasonKind::rkCannotSave,
                            "VHDX cannot hold a 70368744178176-byte disk");
  {
    // An id source that fails at once shows that the disk id is drawn before the output is
    // created.
    const TVhdxWriterClass failing([](TGuid&) { return false; });
    ExpectRefusedBeforeCreate(failing, small, MiB, dir, "a.vhdx", TReasonKind::rkIo,
                              "Cannot generate a disk id");
  }
  // Exactly 64 TiB is fine.
  TEmptySource largest(VhdxMaxVirtualSize);
  {
    // 64 TiB in 256 MiB blocks is 262144 blocks plus 16383 bitmap entries. Their 2228216 bytes
    // round up to a 3 MiB BAT, so this case also covers a table longer than 1 MiB.
    std::unique_ptr<TContainerWriter> writer = cls.Create(dir / "big.vhdx", largest, 256 * MiB);
    writer->Finish();
  }
  TVhdxContainer back(TImageFile::Open(dir / "big.vhdx"));
  EXPECT_EQ(back.VirtualSize(), VhdxMaxVirtualSize);
  EXPECT_EQ(back.AbsentCount(), 262144);
}

// Builds a source whose metadata fills exactly 1 MiB and expects it to be copied, then adds a
// single byte and expects a refusal.
TEST(VhdxWriter, MetadataItemsMustFitTheRegion) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  const std::string qemuVhdx = dir / "qemu.vhdx";
  RunOrFail("qemu-img create -q -f vhdx -o block_size=1M " + ShellQuote(qemuVhdx) + " 4M");
  // Move the metadata region to a 2 MiB region at the end of the file.
  TFixtureImage f = TFixtureImage::FromFile(qemuVhdx);
  const uint64_t entry = 0x30000 + 16 + 32;
  ASSERT_EQ(f.GetLe32(entry), VhdxMetadataRegionGuid.D1);
  const uint64_t oldMeta = f.GetLe64(entry + 16);
  // Regions must start on a 1 MiB boundary, so the file size is rounded up before the new region
  // is placed.
  const uint64_t meta = (f.Size() + MiB - 1) / MiB * MiB;
  std::vector<uint8_t> region(f.Bytes().begin() + static_cast<long>(oldMeta),
                              f.Bytes().begin() + static_cast<long>(oldMeta + MiB));
  f.Resize(meta + 2 * MiB).PutBytes(meta, region);
  f.PutLe64(entry + 16, meta).PutLe32(entry + 24, 2 * MiB);
  // The region table's checksum covers its 64 KiB with the checksum field itself, at offset 4,
  // counted as zero. It must be redone after the entry changes; the second table copy still points
  // at the old region.
  f.PutLe32(0x30004, VhdxChecksum(f.Bytes().data() + 0x30000, 65536, 4));
  // qemu packs its five items from 64 KiB: 40 bytes. A user item fills the first MiB.
  const uint32_t firstFree = 0x10000 + 40;
  uint64_t count = f.GetLe16(meta + 10);
  auto addEntry = [&](TFixtureImage& g, uint32_t d1, uint32_t offset, uint32_t length) {
    TBytes id(16, 0);
    WriteGuid(id, 0, TGuid{d1, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}});
    const uint64_t at = meta + 32 + 32 * count;
    g.PutBytes(at, id).PutLe32(at + 16, offset).PutLe32(at + 20, length).PutLe32(at + 24, VhdxIsUser);
    g.PutLe16(meta + 10, ++count);
  };
  // The item starts at 65576 and is 983000 bytes long, so it ends at exactly 1048576.
  addEntry(f, 0xAAAA0001, firstFree, 983000);
  f.Fill(meta + firstFree, 983000, 0x77);
  {
    TVhdxContainer source(TImageFile::Open(f.WriteTo(dir, "full.vhdx")));
    TVhdxWriter writer(dir / "full-out.vhdx", source, MiB);
    CopyNonZeroBlocks(source, writer);
  }
  RunOrFail("qemu-img check -q -f vhdx " + ShellQuote(dir / "full-out.vhdx"));
  {
    TVhdxContainer back(TImageFile::Open(dir / "full-out.vhdx"));
    ASSERT_EQ(back.MetadataItems().size(), 1u);
    EXPECT_EQ(back.MetadataItems()[0].Data, std::vector<uint8_t>(983000, 0x77));
  }
  // One byte more in a second item is refused.
  addEntry(f, 0xAAAA0002, 0x100000, 1);
  TVhdxContainer over(TImageFile::Open(f.WriteTo(dir, "over.vhdx")));
  // The source itself opens, since its region is 2 MiB long; only the writer's 1 MiB region is too
  // small. The total is 65576 + 983000 + 1 = 1048577.
  ExpectRefusedBeforeCreate(TVhdxWriter::ClassObject(), over, MiB, dir, "over-out.vhdx",
                            TReasonKind::rkCannotSave,
                            "The source carries 1048577 bytes of metadata items, more than a "
                            "1048576-byte region holds");
}

TEST(VhdxWriter, StoppedWriterLeavesNoFile) {
  RegisterContainerClasses();
  TTempDir dir;
  TRoundTripCase c;
  c.WriterClass = &TVhdxWriter::ClassObject();
  c.VirtualSize = 6 * MiB;
  c.BlockSize = MiB;
  c.FileName = "stopped.vhdx";
  ExpectUnfinishedWriterLeavesNoFile(c, dir);
}

TEST(VhdxWriter, FailureToMakeWriteIdsLeavesNoFile) {
  RegisterContainerClasses();
  TTempDir dir;
  int calls = 0;
  // Lets the first request, made for the disk id on construction, succeed and fails every later
  // one, so the error arises in Finish after a block has been written.
  const TGuidSource diskIdOnly = [&calls](TGuid& g) {
    if (++calls > 1) return false;  // the disk id only
    return CreateRandomGuid(g);
  };
  TPatternSource source(4 * MiB, MiB, DefaultPattern(4));
  const std::string path = dir / "ids.vhdx";
  {
    TVhdxWriter writer(path, source, MiB, diskIdOnly);
    std::vector<uint8_t> bytes = source.BlockBytes(1);
    writer.WriteBlock(1, bytes.data(), static_cast<int32_t>(bytes.size()));
    try {
      writer.Finish();
      ADD_FAILURE() << "finished without write ids";
    } catch (const EIOError& e) {
      EXPECT_STREQ(e.what(), "Cannot generate the write ids");
      EXPECT_EQ(e.Reason(), TReasonKind::rkIo);
    }
    EXPECT_FALSE(writer.Finished());
    // The signature bytes are still zero, so the ids are requested before the file identifier is
    // written and a failed Finish leaves nothing that reads as a VHDX.
    EXPECT_EQ(ReadFileRange(path, 0, 8), std::vector<uint8_t>(8, 0));
  }
  // Checked after the scope closes, because the unfinished file is still there while the writer
  // lives and goes away with it.
  EXPECT_FALSE(FileExists(path));
}

}  // namespace
}  // namespace pelmor::test
