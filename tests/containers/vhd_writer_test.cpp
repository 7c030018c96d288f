// The VHD writer: round trips judged by qemu-img and by our reader, the layout it
// writes, the identity it keeps from a VHD source, its geometry, and the limits it tests
// before the output file exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/containers/registry.h"
#include "engine/containers/vhd.h"
#include "engine/core/errors.h"
#include "engine/trim/trim.h"
#include "tests/support/containertest.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {


// Builds dynamic VHD files with TVhdWriter and judges them from three sides: qemu-img compares
// contents, TVhdContainer reads them back, and TFixtureImage exposes raw big-endian fields. A
// writer is made over a source disk, takes blocks in the order they are fed, and puts the footer
// and header in place only in Finish, so a file is reopened after its writer's scope has closed.
// The expected offsets share one layout: a 512-byte footer copy, a 1024-byte header, the BAT, a
// bitmap and data for each stored block, and the closing footer.
class VhdWriterRoundTrip : public ::testing::TestWithParam<TWriterTripCase> {};

TEST_P(VhdWriterRoundTrip, QemuImgReadsWhatWasWritten) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  const TWriterTripCase& p = GetParam();
  TTempDir dir;
  TRoundTripCase c;
  c.WriterClass = &TVhdWriter::ClassObject();
  c.VirtualSize = p.VirtualSize;
  c.BlockSize = p.BlockSize;
  c.FileName = "out.vhd";
  c.QemuFormat = "vpc";  // qemu-img has no check of VHD images; compare only
  // The scrambled order feeds blocks out of sequence, so that a BAT which merely assumed ascending
  // blocks would give wrong contents in the comparison.
  if (p.Scrambled) c.Order = ScrambledOrder(p.VirtualSize, p.BlockSize);
  TRoundTripOutcome out;
  // A fatal failure inside the helper ends only the helper. The macro ends this test as well, so
  // the code below does not go on to open a path from an outcome that was never filled in.
  ASSERT_NO_FATAL_FAILURE(out = RunWriterRoundTrip(c, dir));
  EXPECT_EQ(out.ReadBackBlockSize, p.BlockSize);
  TVhdContainer back(TImageFile::Open(out.Path));
  // BAT entries take 4 bytes each and the table is padded to whole sectors: the 11 MiB + 512 case
  // has 6 blocks, so 24 bytes become 512.
  const int64_t batRoom = (back.BlockCount() * 4 + 511) / 512 * 512;
  // 1536 is the footer copy plus the header, and the last 512 is the closing footer. Each present
  // block costs its full size plus a 512-byte bitmap, even when it is the partial last block;
  // absent blocks cost nothing beyond their BAT entry.
  EXPECT_EQ(out.OutputSize, 1536 + batRoom + back.PresentCount() * (p.BlockSize + 512) + 512);
}

// The first and third sizes are not multiples of the block size, so they end in a partial block: 5
// MiB + 4096 in 512 KiB blocks gives ten full blocks and an eleventh of 4096 bytes. The second
// fits nine blocks exactly.
INSTANTIATE_TEST_SUITE_P(
    BlockSizes, VhdWriterRoundTrip,
    ::testing::Values(TWriterTripCase{2 * MiB, 11 * MiB + 512, false},
                      TWriterTripCase{2 * MiB, 9 * 2 * MiB, true},
                      TWriterTripCase{512 * 1024, 5 * MiB + 4096, true}),
    KiBTripCaseName);

// Feeds block 2, then block 0, and leaves block 1 out, so file order, block order and absence can
// be told apart in the BAT. The file is checked before Finish, after it, and again through the
// reader.
TEST(VhdWriter, WritesTheLayoutBlocksInArrivalOrderAndTheFooterTwice) {
  RegisterContainerClasses();
  TTempDir dir;
  // 2.5 blocks of 2 MiB, every block with data.
  const int64_t size = 5 * MiB;
  TPatternSource source(size, 2 * MiB, std::vector<TPatternKind>(3, TPatternKind::pkPresent));
  const std::string path = dir / "order.vhd";
  {
    TVhdWriter writer(path, source, 2 * MiB);
    EXPECT_EQ(writer.BitmapSize(), 512);
    // The footer copy and header end at 1536, and three BAT entries of 12 bytes fill one padded
    // sector, which makes 2048. The constructor already extends the file to that length.
    EXPECT_EQ(writer.NextOffset(), 2048);
    EXPECT_EQ(FileSize(path), 2048u);
    for (int64_t b : {2, 0}) {
      std::vector<uint8_t> bytes = source.BlockBytes(b);
      writer.WriteBlock(b, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    // A block of zeros cannot be recorded as such here; it has to be left out, which reads back as
    // zeros. The refused call must leave the writer usable and its next offset unchanged, as the
    // checks after Finish show.
    EXPECT_THROW(writer.WriteZeroBlock(1), EPmrError);
    EXPECT_FALSE(writer.SupportsZeroBlocks());
    // Blocks only so far: no footer, no header.
    EXPECT_TRUE(IsAllZero(ReadFileRange(path, 0, 2048).data(), 2048));
    writer.Finish();
    // The half-used last block is whole in the file, then the footer.
    EXPECT_EQ(writer.NextOffset(), 2048 + 2 * (2 * MiB + 512));
    EXPECT_EQ(FileSize(path), static_cast<uint64_t>(writer.NextOffset() + 512));
  }
  TFixtureImage f = TFixtureImage::FromFile(path);
  // BAT entries count 512-byte sectors and point at the bitmap, not at the data: 2048 / 512 = 4.
  // One slot is 1 bitmap sector plus 4096 data sectors, so the next one starts at sector 4 + 4097
  // = 4101.
  EXPECT_EQ(f.GetBe32(1536 + 8), 4u);           // block 2: the first slot, at sector 4
  EXPECT_EQ(f.GetBe32(1536), 4u + 4097);         // block 0: the second slot
  EXPECT_EQ(f.GetBe32(1536 + 4), 0xFFFFFFFFu);  // block 1: never fed
  EXPECT_TRUE(std::equal(f.Bytes().begin(), f.Bytes().begin() + 512, f.Bytes().end() - 512));
  // 512 bytes hold 4096 bits, one for each sector of a 2 MiB block. All are set, also for block 2,
  // of which the disk uses only the first half.
  EXPECT_EQ(std::vector<uint8_t>(f.Bytes().begin() + 2048, f.Bytes().begin() + 2560),
            std::vector<uint8_t>(512, 0xFF));
  TVhdContainer back(TImageFile::Open(path));
  // BlockOffset gives the position of the data, 512 bytes past the position that the BAT entry
  // names.
  EXPECT_EQ(back.BlockOffset(2), 2048 + 512);
  EXPECT_EQ(back.BlockOffset(0), 2048 + 2 * MiB + 512 + 512);
  EXPECT_EQ(back.BlockState(1), TBlockState::bsAbsent);
  // The source is not a VHD, so there is no identity to inherit, and these are the writer's own
  // creator values.
  EXPECT_EQ(back.CreatorApplication(), "win ");
  EXPECT_EQ(back.CreatorHostOs(), "Wi2k");
  EXPECT_EQ(back.CreatorVersion(), 0x000A0000u);
  EXPECT_EQ(back.Features(), 2u);
  EXPECT_EQ(back.OriginalSize(), size);
  std::vector<uint8_t> got(static_cast<size_t>(size));
  back.ReadAt(0, got.data(), static_cast<int32_t>(size));
  std::vector<uint8_t> want = source.AllBytes();
  // Block 1 was never fed, so its range from 2 to 4 MiB must read as zeros although the source has
  // data there.
  std::fill(want.begin() + 2 * MiB, want.begin() + 4 * MiB, 0);
  EXPECT_TRUE(got == want);
}

TEST(VhdWriter, BatOfAThousandBlocksPlacesTheFirstBlockAtSector11) {
  RegisterContainerClasses();
  TTempDir dir;
  TEmptySource source(1000 * 2 * MiB);
  const std::string path = dir / "thousand.vhd";
  {
    TVhdWriter writer(path, source, 2 * MiB);
    EXPECT_EQ(writer.Bat().size(), 4000u);
    // 1000 entries take 4000 bytes, padded to 4096. Data starts at 1536 + 4096 = 5632, which is
    // sector 11. Without the padding the first block would not start on a sector boundary, and a
    // BAT entry could not express its position.
    EXPECT_EQ(writer.NextOffset(), 5632);
    std::vector<uint8_t> block(static_cast<size_t>(2 * MiB), 0x11);
    writer.WriteBlock(999, block.data(), static_cast<int32_t>(block.size()));
    writer.Finish();
  }
  TFixtureImage f = TFixtureImage::FromFile(path);
  EXPECT_EQ(f.GetBe32(1536 + 4 * 999), 11u);
  EXPECT_EQ(f.GetBe64(512 + VhdDynamicHeader::TableOffset), 1536u);
  EXPECT_EQ(f.GetBe32(512 + VhdDynamicHeader::MaxTableEntries), 1000u);
  EXPECT_EQ(f.GetBe64(512 + VhdDynamicHeader::DataOffset), ~uint64_t{0});
  TVhdContainer back(TImageFile::Open(path));
  EXPECT_EQ(back.PresentCount(), 1);
  EXPECT_EQ(back.BlockOffset(999), 5632 + 512);
}

// The argument counts 512-byte sectors, and the division rounds down: 20480 sectors give 301 * 4 *
// 17 = 20468, so a geometry may describe slightly less than the disk. At 1 TiB the cylinders stop
// at 65535, the largest value of their 16-bit field.
TEST(VhdWriter, GeometryFollowsTheFormatsCalculation) {
  EXPECT_EQ(VhdGeometryFor(16777216), (TVhdGeometry{16644, 16, 63}));   // 8 GiB
  EXPECT_EQ(VhdGeometryFor(4194304), (TVhdGeometry{4161, 16, 63}));     // 2 GiB
  EXPECT_EQ(VhdGeometryFor(67108864), (TVhdGeometry{16448, 16, 255}));  // 32 GiB
  EXPECT_EQ(VhdGeometryFor(2147483648LL), (TVhdGeometry{65535, 16, 255}));  // 1 TiB
  EXPECT_EQ(VhdGeometryFor(20480), (TVhdGeometry{301, 4, 17}));         // 10 MiB
}

TEST(VhdWriter, KeepsTheIdentityOfAVhdSourceAndMakesNewOnesForOthers) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  const std::string raw = dir / "source.raw";
  MakeSparseFile(raw, 7 * MiB);
  PatchFileBytes(raw, MiB, std::vector<uint8_t>(MiB, 0x3C));
  PatchFileBytes(raw, 7 * MiB - 512, std::vector<uint8_t>(512, 0xC3));
  const std::string sourcePath = dir / "source.vhd";
  // force_size=on makes qemu-img keep the exact 7 MiB instead of rounding the disk to a geometry,
  // so both images can be compared at the same size.
  RunOrFail("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on " +
            ShellQuote(raw) + " " + ShellQuote(sourcePath));
  TVhdContainer source(TImageFile::Open(sourcePath));
  const std::string outPath = dir / "out.vhd";
  {
    // The output block size is deliberately not the source's: identity and sizes pass on from a
    // VHD source, while the block size is the one given to the writer.
    TVhdWriter writer(outPath, source, 512 * 1024);
    EXPECT_EQ(writer.UniqueId(), source.UniqueId());
    CopyNonZeroBlocks(source, writer);
  }
  RunOrFail("qemu-img compare -q -f vpc -F vpc " + ShellQuote(sourcePath) + " " + ShellQuote(outPath));
  TVhdContainer back(TImageFile::Open(outPath));
  EXPECT_EQ(back.UniqueId(), source.UniqueId());
  EXPECT_EQ(back.CreatorApplication(), source.CreatorApplication());
  EXPECT_EQ(back.CreatorVersion(), source.CreatorVersion());
  EXPECT_EQ(back.CreatorHostOs(), source.CreatorHostOs());
  EXPECT_EQ(back.Features(), source.Features());
  EXPECT_EQ(back.OriginalSize(), source.OriginalSize());
  EXPECT_EQ(back.Details(), source.Details());
  EXPECT_EQ(back.BlockSize(), 512 * 1024);

  // A raw source gets a fresh random id each time.
  TPatternSource other(4 * MiB, 2 * MiB, DefaultPattern(2));
  TVhdWriter a(dir / "a.vhd", other, 2 * MiB);
  TVhdWriter b(dir / "b.vhd", other, 2 * MiB);
  EXPECT_FALSE(a.UniqueId().IsNull());
  EXPECT_NE(a.UniqueId(), b.UniqueId());
  EXPECT_NE(a.UniqueId(), source.UniqueId());
  // 4 MiB is 8192 sectors. Without a VHD source the geometry comes from the size alone.
  EXPECT_EQ(a.Geometry(), VhdGeometryFor(8192));
}

// A fixed VHD from an unknown creator whose footer carries the given geometry: readers
// that size such a disk by its geometry (qemu does) read it as that geometry says.
TEST(VhdWriter, ADamagedGeometryIsComputedAnewAndASoundOnePassesOn) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  RegisterVolumeReaders();
  // Damaged tells which of two outcomes to expect: the geometry recomputed from the size together
  // with a note in the report, or the source's geometry passed on without a note.
  struct TCase {
    TVhdGeometry Source;
    bool Damaged;
  };
  // 481/4/17 is what the format computes for this size, and describes it exactly.
  const int64_t size = int64_t{481} * 4 * 17 * 512;
  const TVhdGeometry computed{481, 4, 17};
  // Guards the premise of the table. 481 * 4 * 17 is 32708 sectors, the whole disk with nothing
  // lost to rounding; otherwise qemu's size at the end of the loop could not match.
  ASSERT_EQ(VhdGeometryFor(size / 512), computed);
  // The first geometry describes far more sectors than the disk has, and the second describes
  // none, since a factor is 0. 962 * 2 * 17 is again 32708, so it counts as sound although the
  // calculation would choose other numbers.
  const TCase cases[] = {
      {{65535, 255, 255}, true},
      {{65535, 17, 0}, true},
      {{481, 4, 17}, false},
      {{962, 2, 17}, false},  // another geometry of the same size
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Source.Cylinders) + "/" + std::to_string(c.Source.Heads) +
                 "/" + std::to_string(c.Source.SectorsPerTrack));
    TTempDir dir;
    const std::string raw = dir / "data.raw";
    MakeSparseFile(raw, static_cast<uint64_t>(size));
    PatchFileBytes(raw, MiB, std::vector<uint8_t>(MiB, 0x3C));
    PatchFileBytes(raw, static_cast<uint64_t>(size - 512), std::vector<uint8_t>(512, 0xC3));
    const std::string sourcePath = dir / "source.vhd";
    RunOrFail("cp --sparse=always " + ShellQuote(raw) + " " + ShellQuote(sourcePath));
    TBytes footer(static_cast<size_t>(VhdFooter::Size), 0);
    WriteText(footer, VhdFooter::Cookie, "conectix");
    WriteBe32(footer, VhdFooter::Features, 2);
    WriteBe32(footer, VhdFooter::FileFormatVersion, 0x00010000);
    WriteBe64(footer, VhdFooter::DataOffset, ~uint64_t{0});
    WriteText(footer, VhdFooter::CreatorApplication, "xyzw");
    WriteText(footer, VhdFooter::CreatorHostOs, "Wi2k");
    WriteBe64(footer, VhdFooter::OriginalSize, static_cast<uint64_t>(size));
    WriteBe64(footer, VhdFooter::CurrentSize, static_cast<uint64_t>(size));
    WriteBe16(footer, VhdFooter::Cylinders, c.Source.Cylinders);
    footer[VhdFooter::Heads] = c.Source.Heads;
    footer[VhdFooter::SectorsPerTrack] = c.Source.SectorsPerTrack;
    WriteBe32(footer, VhdFooter::DiskType, 2);  // fixed
    footer[VhdFooter::UniqueId] = 0x42;
    // Comes after the other fields because the checksum covers them; a later change to the footer
    // would make it stale.
    WriteBe32(footer, VhdFooter::Checksum, VhdChecksum(footer, VhdFooter::Checksum));
    // A fixed VHD is the raw data followed by one footer, so the footer goes at offset size,
    // directly behind the last data sector.
    PatchFileBytes(sourcePath, static_cast<uint64_t>(size), footer);

    const std::string outPath = dir / "out.vhd";
    TTrimOptions options = DefaultTrimOptions();
    auto report = TrimToFile(sourcePath, outPath, options, "", nullptr);
    EXPECT_TRUE(report->Verified);
    TVhdContainer back(TImageFile::Open(outPath));
    EXPECT_EQ(back.VirtualSize(), size);
    const TVhdGeometry written{back.Cylinders(), back.Heads(), back.SectorsPerTrack()};
    if (c.Damaged) {
      EXPECT_EQ(written, computed);
      // Asserted, not just expected, because the next check indexes the first note.
      ASSERT_EQ(report->Rebuild.Notes.size(), 1u);
      EXPECT_EQ(report->Rebuild.Notes[0],
                Format("The source's disk geometry %d/%d/%d does not describe its %d bytes; "
                       "the copy carries 481/4/17, computed from its size",
                       {int64_t{c.Source.Cylinders}, int64_t{c.Source.Heads},
                        int64_t{c.Source.SectorsPerTrack}, size}));
    } else {
      EXPECT_EQ(written, c.Source);
      EXPECT_TRUE(report->Rebuild.Notes.empty());
    }
    // qemu sizes a disk of an unknown creator by its geometry: the copy reads whole.
    const std::string info = RunOrFail("qemu-img info -f vpc " + ShellQuote(outPath));
    EXPECT_NE(info.find("(" + std::to_string(size) + " bytes)"), std::string::npos) << info;
    RunOrFail("qemu-img compare -q -f raw -F vpc " + ShellQuote(raw) + " " + ShellQuote(outPath));
  }
}

// Each refusal has to come before the output is created, so that a failed attempt leaves nothing
// at the path. The last part shows that the size limit itself is still accepted.
TEST(VhdWriter, RefusesBeforeTheFileExists) {
  RegisterContainerClasses();
  TTempDir dir;
  const TContainerWriterClass& cls = TVhdWriter::ClassObject();
  EXPECT_EQ(cls.DefaultBlockSize(), 2 * MiB);
  TEmptySource small(8 * MiB);
  ExpectRefusedBeforeCreate(cls, small, MiB, dir, "a.vhd", TReasonKind::rkOther,
                            "VHD block size 1048576 is neither 512 KB nor 2 MB, the only sizes "
                            "Windows mounts");
  // One sector over the limit: 2040 GiB is 2190433320960 bytes, and 512 more gives the number in
  // the message.
  TEmptySource tooLarge(VhdMaxCurrentSize + 512);
  ExpectRefusedBeforeCreate(cls, tooLarge, 2 * MiB, dir, "a.vhd", TReasonKind::rkCannotSave,
                            "VHD cannot hold a 2190433321472-byte disk");
  TEmptySource largeSectors(8 * MiB, 4096);
  ExpectRefusedBeforeCreate(cls, largeSectors, 2 * MiB, dir, "a.vhd", TReasonKind::rkCannotSave,
                            "VHD cannot hold a disk with 4096-byte sectors");
  {
    const std::string path = dir / "a.vhd";
    try {
      // The last argument replaces the id generator. Returning false stands for a random source
      // that fails, which must surface as an I/O error and not as a disk with a null id.
      TVhdWriter writer(path, small, 2 * MiB, [](TGuid&) { return false; });
      ADD_FAILURE() << "a writer without a disk id was made";
    } catch (const EIOError& e) {
      EXPECT_STREQ(e.what(), "Cannot generate a disk id");
      EXPECT_EQ(e.Reason(), TReasonKind::rkIo);
    }
    EXPECT_FALSE(FileExists(path));
  }
  // Exactly 2040 GiB is fine.
  TEmptySource largest(VhdMaxCurrentSize);
  {
    std::unique_ptr<TContainerWriter> writer = cls.Create(dir / "big.vhd", largest, 2 * MiB);
    writer->Finish();
  }
  TVhdContainer back(TImageFile::Open(dir / "big.vhd"));
  EXPECT_EQ(back.VirtualSize(), VhdMaxCurrentSize);
  // 2040 GiB in 2 MiB blocks is 2040 * 512 = 1044480 blocks. None was fed, so the file holds only
  // its tables and footers.
  EXPECT_EQ(back.AbsentCount(), 1044480);
}

// Covers the opposite of Finish: a writer abandoned midway must take its partial output with it.
TEST(VhdWriter, StoppedWriterLeavesNoFile) {
  RegisterContainerClasses();
  TTempDir dir;
  TRoundTripCase c;
  c.WriterClass = &TVhdWriter::ClassObject();
  c.VirtualSize = 6 * MiB;
  c.BlockSize = 2 * MiB;
  c.FileName = "stopped.vhd";
  ExpectUnfinishedWriterLeavesNoFile(c, dir);
}

}  // namespace
}  // namespace pelmor::test
