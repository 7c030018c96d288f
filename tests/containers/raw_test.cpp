/*
 * Checks the raw disk container in both directions: reading files whose holes become absent
 * blocks, and writing images that store only runs of data. The reader tests build a file by hand,
 * with shell tools or with qemu-img, open it, and compare block states, stored byte counts and
 * contents with what was put in. The writer tests either hand a TRoundTripCase to the shared
 * helpers or drive a writer directly through Create, WriteBlock and Finish, then reopen the
 * output. Expectations about holes rest on the file system, so the temporary directory must
 * support sparse files.
 */
#include "engine/containers/raw.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "tests/support/fixture.h"
#include "tests/support/qemu.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::MakeQcow2;
using test::RunOrFail;
using test::ShellQuote;
using test::TPatternKind;
using test::TPatternSource;
using test::TTempDir;


// Goes straight to the raw class, so these tests need neither the registered classes nor format
// detection. The qemu-img test below uses OpenImage instead and has to register first.
std::unique_ptr<TContainer> OpenRaw(const std::string& path) {
  return TRawContainer::ClassObject().Create(TImageFile::Open(path));
}

// Reads the whole disk in one call. The length is passed as int32_t, so this only suits disks
// below 2 GiB; the largest here is 4 MiB.
std::vector<uint8_t> ReadAll(const TContainer& c) {
  std::vector<uint8_t> bytes(static_cast<size_t>(c.VirtualSize()));
  c.ReadAt(0, bytes.data(), static_cast<int32_t>(bytes.size()));
  return bytes;
}

TEST(RawReader, RefusesEmptyAndPartialSectorFiles) {
  TTempDir dir;
  // 1000000 / 512 is 1953.125, so the unpatched fixture (a null edit) is already refused. The
  // second row needs its own check because 0 is a multiple of 512 and would pass the sector test.
  test::RunRefusalTable(
      test::TFixtureImage::Zeros(1000000), dir, "odd.dat",
      {{"not whole sectors", nullptr, test::TErrorClass::ecDeclined, TReasonKind::rkNotImage,
        "{file} is 1000000 bytes, not a whole number of 512-byte sectors"},
       {"empty", [](test::TFixtureImage& f) { f.Resize(0); }, test::TErrorClass::ecDeclined,
        TReasonKind::rkNotImage, "{file} is empty"}},
      [](const std::string& path) { OpenRaw(path); });
}

TEST(RawReader, DenseFileIsAllPresent) {
  TTempDir dir;
  std::string path = dir / "dense.img";
  std::vector<uint8_t> data(3 * MiB);
  // Values run from 1 to 251, so no byte is zero. 1 MiB is not a multiple of 251, so blocks start
  // at different points of the pattern (1 in block 0, 150 in block 1) and a swapped block shows up
  // in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251 + 1);
  test::WriteFileBytes(path, data);
  auto c = OpenRaw(path);
  auto* raw = dynamic_cast<TRawContainer*>(c.get());
  ASSERT_NE(raw, nullptr);
  // A file without holes has no block map: the pointer is null although the counts below still
  // report three present blocks.
  EXPECT_EQ(raw->DataBlocks(), nullptr);
  EXPECT_EQ(c->Format(), TContainerFormat::cfRaw);
  EXPECT_EQ(c->BlockSize(), MiB);
  EXPECT_EQ(c->BlockCount(), 3);
  TBlockCounts counts = c->BlockCounts();
  EXPECT_EQ(counts.Present(), 3);
  EXPECT_EQ(counts.Absent(), 0);
  EXPECT_EQ(c->StoredBytes(0, 3 * MiB), 3 * MiB);
  // Stored bytes are counted to the byte, not rounded to blocks or sectors.
  EXPECT_EQ(c->StoredBytes(10, 20), 20);
  EXPECT_EQ(c->BlockOffset(2), 2 * MiB);
  EXPECT_EQ(c->SizeOnDisk(), 3 * MiB);
  EXPECT_EQ(ReadAll(*c), data);
}

// Made the way people make raw disks: truncate for the size, dd for the data.
TEST(RawReader, HolesAreAbsentBlocks) {
  PELMOR_REQUIRE_TOOL("dd", "coreutils");
  TTempDir dir;
  std::string path = dir / "sparse.img";
  RunOrFail("truncate -s 4M " + ShellQuote(path));
  // conv=notrunc keeps the 4 MiB length; without it dd would cut the file down to the 4096 bytes
  // it writes.
  RunOrFail("dd if=/dev/urandom of=" + ShellQuote(path) + " bs=4096 count=1 conv=notrunc status=none");
  // 768 * 4096 is 3 MiB, the first byte of block 3.
  RunOrFail("dd if=/dev/urandom of=" + ShellQuote(path) +
            " bs=4096 seek=768 count=1 conv=notrunc status=none");
  auto c = OpenRaw(path);
  ASSERT_EQ(c->BlockCount(), 4);
  // One allocated 4 KiB piece is enough to make the whole 1 MiB block present.
  EXPECT_EQ(c->BlockState(0), TBlockState::bsPresent);
  EXPECT_EQ(c->BlockState(1), TBlockState::bsAbsent);
  EXPECT_EQ(c->BlockState(2), TBlockState::bsAbsent);
  EXPECT_EQ(c->BlockState(3), TBlockState::bsPresent);
  // An absent block has no place in the file, which is reported as -1 and not as 0, a valid
  // offset.
  EXPECT_EQ(c->BlockOffset(1), -1);
  EXPECT_EQ(c->BlockOffset(3), 3 * MiB);
  TBlockCounts counts = c->BlockCounts();
  EXPECT_EQ(counts.Present(), 2);
  EXPECT_EQ(counts.Absent(), 2);
  EXPECT_EQ(counts.Zero(), 0);
  EXPECT_EQ(c->StoredBytes(0, 4 * MiB), 8192);  // bytes, not blocks
  EXPECT_EQ(c->StoredBytes(MiB, 2 * MiB), 0);
  // The range runs from 2048 to 3 MiB + 2048, so it takes the second half of the first 4 KiB
  // extent and the first half of the other.
  EXPECT_EQ(c->StoredBytes(2048, 3 * MiB), 2048 + 2048);
  EXPECT_TRUE(c->AnyBlockPresent(3 * MiB, 1));
  EXPECT_FALSE(c->AnyBlockPresent(MiB, 2 * MiB));
  EXPECT_EQ(ReadAll(*c), test::ReadFileBytes(path));
  EXPECT_EQ(c->SizeOnDisk(), static_cast<int64_t>(test::AllocatedSize(path)));

  // A file that is nothing but hole must open as a disk of absent blocks and not be mistaken for
  // an empty file.
  std::string hole = dir / "hole.img";
  RunOrFail("truncate -s 2M " + ShellQuote(hole));
  auto h = OpenRaw(hole);
  EXPECT_EQ(h->BlockCounts().Absent(), 2);
  EXPECT_EQ(h->StoredBytes(0, 2 * MiB), 0);
}

TEST(RawReader, ReadsWhatQemuImgConvertWrites) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  std::string q = dir / "src.qcow2", raw = dir / "disk.raw";
  MakeQcow2(q, "", "6M", {"write -P 0x41 1M 64k", "write -P 0x42 5M 4k"});
  RunOrFail("qemu-img convert -f qcow2 -O raw " + ShellQuote(q) + " " + ShellQuote(raw));
  RegisterContainerClasses();
  auto c = OpenImage(raw);
  EXPECT_EQ(c->Format(), TContainerFormat::cfRaw);
  ASSERT_EQ(c->BlockCount(), 6);
  // qemu-img allocates the first 4 KiB of a raw output whatever it holds; the rest
  // follows the data written.
  using S = TBlockState;
  // Block 0 is left out of the state checks because its allocation is qemu-img's doing.
  EXPECT_EQ(c->BlockState(1), S::bsPresent);
  EXPECT_EQ(c->BlockState(2), S::bsAbsent);
  EXPECT_EQ(c->BlockState(3), S::bsAbsent);
  EXPECT_EQ(c->BlockState(4), S::bsAbsent);
  EXPECT_EQ(c->BlockState(5), S::bsPresent);
  // Starting at 1 MiB skips block 0, which leaves exactly the two writes: 64 KiB in block 1 and 4
  // KiB in block 5.
  EXPECT_EQ(c->StoredBytes(MiB, 5 * MiB), 65536 + 4096);
  EXPECT_EQ(c->StoredBytes(0, 6 * MiB), static_cast<int64_t>(test::AllocatedSize(raw)));
  std::vector<uint8_t> b(65536);
  c->ReadAt(MiB, b.data(), 65536);
  EXPECT_EQ(b, std::vector<uint8_t>(65536, 0x41));
}

// ---------------------------------------------------------------------------------
// Writer

TEST(RawWriter, RoundTripsThroughTheRawReaderAndQemuImg) {
  RegisterContainerClasses();
  TTempDir dir;
  test::TRoundTripCase c;
  c.WriterClass = &TRawWriter::ClassObject();
  // The extra 512 bytes make a sixth block that is only one sector long, so the short last block
  // is covered.
  c.VirtualSize = 5 * MiB + 512;
  c.FileName = "out.img";
  c.QemuFormat = "raw";
  test::TRoundTripOutcome out;
  // A fatal assertion inside a helper only returns from the helper; this macro ends the test as
  // well, so the checks below do not run on an unfilled outcome.
  ASSERT_NO_FATAL_FAILURE(out = test::RunWriterRoundTrip(c, dir));
  EXPECT_EQ(out.OutputSize, c.VirtualSize);
  EXPECT_EQ(out.ReadBackBlockSize, MiB);
  // Holes really are holes: only the data runs are allocated.
  EXPECT_EQ(out.OutputSizeOnDisk, static_cast<int64_t>(test::AllocatedSize(out.Path)));
  // Allows 64 KiB of file system overhead on top of the data. A fully allocated file would take 5
  // MiB + 512 bytes and fail.
  EXPECT_LE(out.OutputSizeOnDisk, 3 * MiB + 512 + 64 * 1024);
}

TEST(RawWriter, SmallBlocksInAnyOrder) {
  TTempDir dir;
  test::TRoundTripCase c;
  c.WriterClass = &TRawWriter::ClassObject();
  c.VirtualSize = 3 * MiB;
  c.BlockSize = 65536;
  c.FileName = "small.raw";
  c.QemuFormat = "raw";
  // 3 MiB in 64 KiB blocks gives 48 block numbers, each listed once before the shuffle.
  for (int64_t i = 0; i < 48; ++i) c.Order.push_back(i);
  // The fixed seed makes a failing order repeatable with the same standard library.
  std::shuffle(c.Order.begin(), c.Order.end(), std::mt19937(7));
  ASSERT_NO_FATAL_FAILURE(test::RunWriterRoundTrip(c, dir));
}

TEST(RawWriter, WritesOnlyTheDataRunsOfEachBlock) {
  TTempDir dir;
  std::string path = dir / "runs.img";
  TPatternSource source(2 * MiB, MiB, {TPatternKind::pkAbsent, TPatternKind::pkAbsent});
  auto w = TRawWriter::ClassObject().Create(path, source, MiB);
  // First 8 KiB and last 4 KiB zero, data between, with one zero run in the middle.
  std::vector<uint8_t> block(MiB, 0x33);
  std::fill_n(block.begin(), 8192, 0);
  std::fill_n(block.end() - 4096, 4096, 0);
  std::fill_n(block.begin() + 65536, 4096, 0);
  // A zero run that is not 4 KiB aligned inside the block stays data.
  std::fill_n(block.begin() + 200000, 4096, 0);
  w->WriteBlock(1, block.data(), MiB);
  auto* raw = dynamic_cast<TRawWriter*>(w.get());
  ASSERT_NE(raw, nullptr);
  // The mark is the end of the last data run, not of the block: block 1 ends at 2 MiB and its last
  // 4096 bytes are zero.
  EXPECT_EQ(raw->HighWater(), 2 * MiB - 4096);
  EXPECT_EQ(w->OutputSize(), 2 * MiB - 4096);  // the high-water mark until finished
  // Finish brings the file to the full disk size, so the trailing zeros become a hole at the end.
  w->Finish();
  EXPECT_EQ(w->OutputSize(), 2 * MiB);
  w.reset();
  auto f = TImageFile::Open(path);
  EXPECT_EQ(f->Size(), 2 * MiB);
  // Offsets are the block start, 1 MiB, plus the position in the block. The runs are 8192..65536
  // and 69632..1044480. The zeros at 200000 straddle two 4 KiB pieces without filling either, so
  // they do not split the second run.
  EXPECT_EQ(f->DataExtents(),
            (TExtentArray{{MiB + 8192, 65536 - 8192}, {MiB + 65536 + 4096, MiB - 65536 - 4096 - 4096}}));
  std::vector<uint8_t> back(MiB);
  f->ReadAt(MiB, back.data(), MiB);
  EXPECT_EQ(back, block);
}

TEST(RawWriter, NoBlocksGiveAWholeDiskOfHole) {
  TTempDir dir;
  std::string path = dir / "empty.img";
  TPatternSource source(64 * MiB, MiB, std::vector<TPatternKind>(64, TPatternKind::pkAbsent));
  auto w = TRawWriter::ClassObject().Create(path, source, MiB);
  // WriteZeroBlock may still be called although the class reports no support: a raw file has no
  // way to tell a zero block from an absent one.
  EXPECT_FALSE(w->SupportsZeroBlocks());
  w->WriteZeroBlock(3);  // recorded as written, stores nothing
  w->Finish();
  EXPECT_EQ(w->OutputSizeOnDisk(), 0);
  w.reset();
  EXPECT_EQ(test::FileSize(path), static_cast<uint64_t>(64 * MiB));
  EXPECT_EQ(test::AllocatedSize(path), 0u);
  EXPECT_TRUE(TImageFile::Open(path)->DataExtents().empty());
}

TEST(RawWriter, LimitsAreRefusedBeforeAnyFileExists) {
  TTempDir dir;
  TPatternSource fourK(8 * MiB, MiB, std::vector<TPatternKind>(8, TPatternKind::pkPresent), 4096);
  test::ExpectRefusedBeforeCreate(TRawWriter::ClassObject(), fourK, MiB, dir, "out.img",
                                  TReasonKind::rkCannotSave,
                                  "The disk has 4096-byte sectors, which a raw image cannot say; "
                                  "choose another format");
  // This source has an acceptable sector size, so the refusal can only come from the block size of
  // 1000.
  TPatternSource ok(MiB, MiB, {TPatternKind::pkPresent});
  test::ExpectRefusedBeforeCreate(TRawWriter::ClassObject(), ok, 1000, dir, "out.img",
                                  TReasonKind::rkOther, "Block size 1000 is not a power of two");
}

TEST(RawWriter, UnfinishedOutputIsRemoved) {
  TTempDir dir;
  test::TRoundTripCase c;
  c.WriterClass = &TRawWriter::ClassObject();
  c.VirtualSize = 4 * MiB;
  ASSERT_NO_FATAL_FAILURE(test::ExpectUnfinishedWriterLeavesNoFile(c, dir));
}

TEST(RawWriter, ClassFunctions) {
  const TContainerWriterClass& cls = TRawWriter::ClassObject();
  EXPECT_EQ(cls.Format(), TContainerFormat::cfRaw);
  EXPECT_EQ(cls.Layout(), TContainerLayout::clSingle);
  EXPECT_TRUE(cls.NeedsSparseFiles());
  EXPECT_EQ(cls.DefaultBlockSize(), MiB);
  // With 5000 stored bytes known, the estimate adds 8192 bytes of slack for each of the 10 present
  // blocks: 86920.
  EXPECT_EQ(cls.EstimateSize(test::ShapeOf(100, 10, MiB, 5000), 1),
            5000 + 8192 * 10);
  // Without a stored byte count the present blocks are taken as full.
  EXPECT_EQ(cls.EstimateSize(test::ShapeOf(100, 10, MiB), 1), 10 * MiB);
  // Slack would exceed the blocks.
  EXPECT_EQ(cls.EstimateSize(test::ShapeOf(100, 1, 4096, 4096), 1),
            4096);
  TContainerInfo info;
  info.VirtualSize = 123 * MiB;
  // The limit concerns the file's length, in which holes count, so one present block out of 123
  // still gives 123 MiB.
  EXPECT_EQ(cls.LargestFileSize(test::ShapeOf(123, 1, MiB), info), 123 * MiB);
  EXPECT_EQ(cls.ClassName(), "TRawWriter");
  EXPECT_EQ(TRawContainer::ClassObject().ClassName(), "TRawContainer");
  EXPECT_EQ(TRawContainer::ClassObject().Format(), TContainerFormat::cfRaw);
}

}  // namespace
}  // namespace pelmor
