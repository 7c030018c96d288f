// The VDI writer: round trips judged by qemu-img (compare, and check at 1 MiB blocks) and
// by our reader, the layout it writes with the signature last, the identity it keeps from
// a VDI source, and the limits it tests before the output file exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/containers/registry.h"
#include "engine/containers/vdi.h"
#include "engine/core/errors.h"
#include "tests/support/containertest.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"
#include "tests/support/memorycap.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {


class VdiWriterRoundTrip : public ::testing::TestWithParam<TWriterTripCase> {};

TEST_P(VdiWriterRoundTrip, ReadsBackAndPassesQemuImg) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  const TWriterTripCase& p = GetParam();
  TTempDir dir;
  TRoundTripCase c;
  c.WriterClass = &TVdiWriter::ClassObject();
  c.VirtualSize = p.VirtualSize;
  c.BlockSize = p.BlockSize;
  c.FileName = "out.vdi";
  // qemu opens VDI images of 1 MiB blocks only.
  if (p.BlockSize == MiB) {
    c.QemuFormat = "vdi";
    c.QemuCheck = true;
  }
  if (p.Scrambled) c.Order = ScrambledOrder(p.VirtualSize, p.BlockSize);
  TRoundTripOutcome out;
  ASSERT_NO_FATAL_FAILURE(out = RunWriterRoundTrip(c, dir));
  EXPECT_EQ(out.ReadBackBlockSize, p.BlockSize);
  EXPECT_GT(out.ReadBackCounts.Zero(), 0);
  TVdiContainer back(TImageFile::Open(out.Path));
  EXPECT_EQ(back.HeaderSize(), 400);
  EXPECT_EQ(back.BlockTableOffset(), MiB);
  EXPECT_EQ(out.OutputSize, back.DataOffset() + back.PresentCount() * p.BlockSize);
}

INSTANTIATE_TEST_SUITE_P(
    BlockSizes, VdiWriterRoundTrip,
    ::testing::Values(TWriterTripCase{MiB, 10 * MiB + 512, false}, TWriterTripCase{MiB, 9 * MiB, true},
                      TWriterTripCase{128 * 1024, 3 * MiB + 4096, true}),
    KiBTripCaseName);

TEST(VdiWriter, GivesSlotsInArrivalOrderAndWritesTheSignatureLast) {
  RegisterContainerClasses();
  TTempDir dir;
  // 10 blocks of 1 MiB with data; the last one half used.
  const int64_t size = 9 * MiB + MiB / 2;
  TPatternSource source(size, MiB, std::vector<TPatternKind>(10, TPatternKind::pkPresent));
  const std::string path = dir / "order.vdi";
  {
    TVdiWriter writer(path, source, MiB);
    EXPECT_EQ(writer.DataOffset(), 2 * MiB);
    EXPECT_EQ(FileSize(path), static_cast<uint64_t>(2 * MiB));
    for (int64_t b : {7, 2, 9}) {
      std::vector<uint8_t> bytes = source.BlockBytes(b);
      writer.WriteBlock(b, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    writer.WriteZeroBlock(4);
    EXPECT_TRUE(IsAllZero(ReadFileRange(path, 0, 4096).data(), 4096));
    EXPECT_FALSE(TVdiContainer::ClassObject().Probe(*TImageFile::Open(path)));
    writer.Finish();
    EXPECT_EQ(writer.BlocksAllocated(), 3);
    // The half-used last slot is whole in the file.
    EXPECT_EQ(FileSize(path), static_cast<uint64_t>(5 * MiB));
  }
  TFixtureImage f = TFixtureImage::FromFile(path);
  const std::string text = VdiText;
  EXPECT_EQ(std::string(f.Bytes().begin(), f.Bytes().begin() + static_cast<long>(text.size())), text);
  EXPECT_TRUE(IsAllZero(f.Bytes().data() + text.size(), 64 - text.size()));
  EXPECT_EQ(f.GetLe32(VdiHeader::Signature), VdiSignature);
  EXPECT_EQ(f.GetLe32(VdiHeader::Version), 0x00010001u);
  EXPECT_EQ(f.GetLe32(VdiHeader::BlocksAllocated), 3u);
  EXPECT_EQ(f.GetLe32(MiB + 4 * 7), 0u);
  EXPECT_EQ(f.GetLe32(MiB + 4 * 2), 1u);
  EXPECT_EQ(f.GetLe32(MiB + 4 * 9), 2u);
  EXPECT_EQ(f.GetLe32(MiB + 4 * 4), VdiBlockZero);
  EXPECT_EQ(f.GetLe32(MiB + 4 * 0), VdiBlockFree);
  TVdiContainer back(TImageFile::Open(path));
  EXPECT_EQ(back.BlockOffset(7), 2 * MiB);
  EXPECT_EQ(back.BlockOffset(2), 3 * MiB);
  EXPECT_EQ(back.BlockOffset(9), 4 * MiB);
  EXPECT_EQ(back.BlockState(4), TBlockState::bsZero);
  EXPECT_EQ(back.BlockState(0), TBlockState::bsAbsent);
  // Geometry of a source without one: zeros and 512-byte sectors, in both copies.
  TVdiGeometry geometry{};
  geometry[VdiHeader::GeometrySectorSize + 1] = 2;
  EXPECT_EQ(back.LegacyGeometry(), geometry);
  EXPECT_EQ(back.LchsGeometry(), geometry);
  EXPECT_NE(back.CreateUuid(), back.ModifyUuid());
  EXPECT_FALSE(back.CreateUuid().IsNull());
  EXPECT_EQ(back.Comment(), TBytes(256, 0));
}

TEST(VdiWriter, DataOffsetLeavesRoomForTheTableInWholeMebibytes) {
  RegisterContainerClasses();
  TTempDir dir;
  TEmptySource three(300 * MiB);
  EXPECT_EQ(TVdiWriter(dir / "a.vdi", three, MiB).DataOffset(), 2 * MiB);
  TEmptySource overOne(262145LL * 128 * 1024);
  EXPECT_EQ(TVdiWriter(dir / "b.vdi", overOne, 128 * 1024).DataOffset(), 3 * MiB);
  EXPECT_FALSE(FileExists(dir / "a.vdi"));  // unfinished writers leave nothing
}

TEST(VdiWriter, KeepsTheIdentityOfAVdiSource) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  const std::string raw = dir / "source.raw";
  MakeSparseFile(raw, 6 * MiB);
  PatchFileBytes(raw, MiB / 2, std::vector<uint8_t>(MiB, 0x3C));
  PatchFileBytes(raw, 6 * MiB - 512, std::vector<uint8_t>(512, 0xC3));
  const std::string qemuVdi = dir / "qemu.vdi";
  RunOrFail("qemu-img convert -f raw -O vdi " + ShellQuote(raw) + " " + ShellQuote(qemuVdi));
  // Flags and a comment to pass on; qemu's 384-byte header has no LCHS geometry.
  TFixtureImage f = TFixtureImage::FromFile(qemuVdi);
  f.PutLe32(VdiHeader::ImageFlags, 0x5A);
  f.PutText(VdiHeader::Comment, "a comment");
  const std::string sourcePath = f.WriteTo(dir, "source.vdi");
  TVdiContainer source(TImageFile::Open(sourcePath));
  ASSERT_EQ(source.HeaderSize(), 384);
  const std::string outPath = dir / "out.vdi";
  {
    TVdiWriter writer(outPath, source, MiB);
    EXPECT_EQ(writer.CreateUuid(), source.CreateUuid());
    CopyNonZeroBlocks(source, writer);
  }
  RunOrFail("qemu-img check -q -f vdi " + ShellQuote(outPath));
  RunOrFail("qemu-img compare -q -f vdi -F vdi " + ShellQuote(sourcePath) + " " + ShellQuote(outPath));
  TVdiContainer back(TImageFile::Open(outPath));
  EXPECT_EQ(back.CreateUuid(), source.CreateUuid());
  EXPECT_EQ(back.ModifyUuid(), source.ModifyUuid());
  EXPECT_EQ(back.Details(), source.Details());
  EXPECT_EQ(back.ImageFlags(), 0x5Au);
  EXPECT_EQ(back.Comment(), source.Comment());
  EXPECT_EQ(back.LegacyGeometry(), source.LegacyGeometry());
  TVdiGeometry lchs{};
  lchs[VdiHeader::GeometrySectorSize + 1] = 2;  // only the sector size, 512
  EXPECT_EQ(back.LchsGeometry(), lchs);
  EXPECT_EQ(back.PresentCount(), 3);
}

TEST(VdiWriter, RefusesBeforeTheFileExists) {
  RegisterContainerClasses();
  TTempDir dir;
  const TContainerWriterClass& cls = TVdiWriter::ClassObject();
  EXPECT_EQ(cls.DefaultBlockSize(), MiB);
  TEmptySource small(8 * MiB);
  ExpectRefusedBeforeCreate(cls, small, 64 * 1024, dir, "a.vdi", TReasonKind::rkOther,
                            "VDI block size 65536 is below 128 KB, which VirtualBox refuses to open");
  TEmptySource largeSectors(8 * MiB, 4096);
  ExpectRefusedBeforeCreate(cls, largeSectors, MiB, dir, "a.vdi", TReasonKind::rkCannotSave,
                            "VDI cannot hold a disk with 4096-byte sectors");
  // 2^31 blocks of 128 KiB: the data offset no longer fits 32 bits.
  TEmptySource huge(MaxVirtualSize);
  ExpectRefusedBeforeCreate(cls, huge, 128 * 1024, dir, "a.vdi", TReasonKind::rkCannotSave,
                            "VDI cannot hold a 281474976710656-byte disk at 131072-byte blocks");
  // 2^29 blocks: the offset fits, but the table is longer than a reader accepts.
  TEmptySource tooManyBlocks((VdiMaxTableEntries + 1) * 128 * 1024);
  ExpectRefusedBeforeCreate(cls, tooManyBlocks, 128 * 1024, dir, "a.vdi", TReasonKind::rkCannotSave,
                            "VDI cannot hold a 70368744177664-byte disk at 131072-byte blocks");
  {
    const std::string path = dir / "a.vdi";
    int calls = 0;
    try {
      TVdiWriter writer(path, small, MiB, [&calls](TGuid& g) {
        g.D1 = 1;
        return ++calls < 2;  // the second id fails
      });
      ADD_FAILURE() << "a writer without disk ids was made";
    } catch (const EIOError& e) {
      EXPECT_STREQ(e.what(), "Cannot generate the disk ids");
      EXPECT_EQ(e.Reason(), TReasonKind::rkIo);
    }
    EXPECT_FALSE(FileExists(path));
  }
  // 128 KiB is the smallest block size accepted.
  TVdiWriter writer(dir / "smallest.vdi", small, 128 * 1024);
  EXPECT_EQ(writer.BlockCount(), 64);
}

// The block map of a large disk is written whole, but never held whole: the writer's
// memory follows the blocks written, not the disk's size (a 128 MiB map here, under a
// 64 MB cap).
TEST(VdiWriter, TheMapOfALargeDiskIsWrittenInPieces) {
  if (!InMemoryCap(64)) return;
  RegisterContainerClasses();
  TTempDir dir;
  const int64_t blocks = int64_t{32} << 20;
  TEmptySource source(blocks * MiB);
  const std::string path = dir / "large.vdi";
  {
    TVdiWriter writer(path, source, MiB);
    const std::vector<uint8_t> bytes(MiB, 0x5A);
    // Out of order, at both ends and across a piece boundary of any size.
    for (int64_t b : {blocks - 1, int64_t{5}, blocks / 2})
      writer.WriteBlock(b, bytes.data(), static_cast<int32_t>(bytes.size()));
    writer.WriteZeroBlock(7);
    writer.WriteZeroBlock(blocks / 2 - 1);
    writer.Finish();
    EXPECT_EQ(writer.DataOffset(), MiB + blocks * 4);
  }
  const auto entry = [&](int64_t b) {
    const std::vector<uint8_t> e = ReadFileRange(path, static_cast<uint64_t>(MiB + b * 4), 4);
    return static_cast<uint32_t>(e[0] | e[1] << 8 | e[2] << 16 | uint32_t{e[3]} << 24);
  };
  EXPECT_EQ(entry(blocks - 1), 0u);
  EXPECT_EQ(entry(5), 1u);
  EXPECT_EQ(entry(blocks / 2), 2u);
  EXPECT_EQ(entry(7), VdiBlockZero);
  EXPECT_EQ(entry(blocks / 2 - 1), VdiBlockZero);
  for (int64_t b : {int64_t{0}, int64_t{6}, int64_t{8}, blocks / 2 + 1, blocks - 2})
    EXPECT_EQ(entry(b), VdiBlockFree) << b;
  EXPECT_EQ(FileSize(path), static_cast<uint64_t>(MiB + blocks * 4 + 3 * MiB));
}

TEST(VdiWriter, StoppedWriterLeavesNoFile) {
  RegisterContainerClasses();
  TTempDir dir;
  TRoundTripCase c;
  c.WriterClass = &TVdiWriter::ClassObject();
  c.VirtualSize = 6 * MiB;
  c.BlockSize = MiB;
  c.FileName = "stopped.vdi";
  ExpectUnfinishedWriterLeavesNoFile(c, dir);
}

}  // namespace
}  // namespace pelmor::test
