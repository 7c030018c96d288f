/*
 * Exercises the reader base, the writer base and the class registries through small fakes rather
 * than real image formats. TTableContainer answers state and offset queries from two tables and
 * logs each data read before handing it to the base, so tests can compare both the bytes returned
 * and the way ReadAt split them into calls. TFakeWriter stores no block data and only logs the
 * Do... calls that get past the base's checks. Registrations are shared by the whole process and
 * are not undone, so the registry test must cope with classes that are already registered.
 */
#include "engine/containers/container.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "tests/support/fixture.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::Raised;
using test::TTempDir;


// A block store over a real file with a table of block offsets (-1: nothing stored) and
// states; everything else is the base behaviour.
class TTableContainer : public TContainer {
 public:
  // Both tables are indexed by block number without a size check of their own, so they need one
  // entry for each block that SetGeometry derives from the sizes. A virtual size of 0 goes with
  // two empty tables.
  TTableContainer(std::unique_ptr<TImageFile> file, int64_t virtualSize, int64_t blockSize,
                  std::vector<int64_t> offsets, std::vector<TBlockState> states)
      : TContainer(std::move(file)), offsets_(std::move(offsets)), states_(std::move(states)) {
    SetGeometry(TContainerFormat::cfVdi, virtualSize, 512, blockSize);
  }
  // CheckBlockIndex has to come first: it raises the engine's error for a bad index, where
  // indexing the vector directly would be undefined behaviour.
  TBlockState BlockState(int64_t index) const override {
    CheckBlockIndex(index);
    return states_[static_cast<size_t>(index)];
  }
  int64_t BlockOffset(int64_t index) const override {
    CheckBlockIndex(index);
    return offsets_[static_cast<size_t>(index)];
  }
  // The call is logged before it is forwarded, so a read that throws in the base still appears in
  // Calls. The short-file test relies on this to see the failing block.
  void ReadBlockData(int64_t index, int64_t blockOffset, int64_t offsetInBlock, void* buffer,
                     int32_t count) const override {
    Calls.push_back({index, count});
    TContainer::ReadBlockData(index, blockOffset, offsetInBlock, buffer, count);
  }
  // ReadAt takes its choice between one call per run and one call per block from this answer; a
  // test flips RunsAtOnce to compare the two.
  bool ReadsRunsAtOnce() const override { return RunsAtOnce; }
  bool RunsAtOnce = true;
  // The first block and byte count of every ReadBlockData call.
  mutable std::vector<std::pair<int64_t, int32_t>> Calls;

 private:
  // File offset of each block's data. 0 is a real position, so only -1 can mark a block with
  // nothing stored.
  std::vector<int64_t> offsets_;
  std::vector<TBlockState> states_;
};

// ---------------------------------------------------------------------------------
// Names and limits

TEST(ContainerNames, BlockSizesFormatNamesAndLayouts) {
  // The limits are 2^9 and 2^28, both included. 256 and 536870912 are the powers of two just
  // outside them, while 768 is inside the range but not a power of two.
  struct {
    int64_t size;
    bool valid;
  } sizes[] = {{512, true},       {4096, true},        {268435456, true}, {256, false},
               {768, false},      {536870912, false},  {0, false},        {-512, false}};
  for (auto& s : sizes) EXPECT_EQ(IsValidBlockSize(s.size), s.valid) << s.size;

  // Case does not matter, but the text must match in full: "vhd " with its trailing space is
  // refused. "auto" parses successfully, so a result of cfAuto alone does not tell success from
  // failure; the return value does.
  struct {
    const char* text;
    bool ok;
    TContainerFormat format;
  } names[] = {{"qcow2", true, TContainerFormat::cfQcow2}, {"auto", true, TContainerFormat::cfAuto},
               {"VhDx", true, TContainerFormat::cfVhdx},   {"raw", true, TContainerFormat::cfRaw},
               {"vmdk", true, TContainerFormat::cfVmdk},   {"img", false, TContainerFormat::cfAuto},
               {"", false, TContainerFormat::cfAuto},      {"vhd ", false, TContainerFormat::cfAuto}};
  for (auto& n : names) {
    // Starts at a format that no row expects, so a refused name passes only if the parser itself
    // sets the result to cfAuto.
    TContainerFormat f = TContainerFormat::cfVdi;
    EXPECT_EQ(ParseFormatName(n.text, f), n.ok) << n.text;
    EXPECT_EQ(f, n.format) << n.text;
  }
  EXPECT_EQ(FormatName(TContainerFormat::cfQcow2), "QCOW2");
  EXPECT_EQ(FormatName(TContainerFormat::cfAuto), "Auto");
  EXPECT_EQ(LayoutName(TContainerLayout::clSplit), "split");
  EXPECT_EQ(OutputLayoutName(TOutputLayout::olKeep), "keep");
}

TEST(ContainerNames, CheckGeometryRefusesInOrder) {
  // Rows with several bad values pin the order of the checks: size, then sector, then block. The
  // first row is wrong in all three and must report the size, 2^48 + 1; the third has a bad sector
  // and a bad block size and must report the sector.
  struct {
    int64_t size, sector, block;
    std::string message;
  } cases[] = {
      {281474976710657, 1024, 3, "d: virtual size 281474976710657 is outside 0..281474976710656"},
      {-1, 512, MiB, "d: virtual size -1 is outside 0..281474976710656"},
      {MiB, 1024, 3, "d: sector size 1024 is neither 512 nor 4096"},
      {MiB, 4096, 3, "d: block size 3 is not a power of two in 512..268435456"},
  };
  for (auto& c : cases) {
    auto e = Raised<EParseError>([&] { CheckGeometry("d", c.size, c.sector, c.block); });
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
    EXPECT_EQ(e.Message(), c.message);
  }
  // The upper limits themselves are accepted, and so is an empty disk with the smallest sector and
  // block size.
  EXPECT_NO_THROW(CheckGeometry("d", 281474976710656, 4096, 268435456));
  EXPECT_NO_THROW(CheckGeometry("d", 0, 512, 512));
}

// ---------------------------------------------------------------------------------
// Reader base

class ContainerBase : public ::testing::Test {
 protected:
  // 3 MiB + 1 byte in 1 MiB blocks: block 0 stored at 2 MiB of the file, block 1
  // absent, block 2 zero, block 3 (1 byte) stored at 0.
  void SetUp() override {
    path_ = dir_ / "table.bin";
    data_.resize(3 * MiB);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 7 + 1);
    test::WriteFileBytes(path_, data_);
    // The extra byte of virtual size makes a fourth block that holds a single byte. Storing that
    // block at file offset 0 also checks that offset 0 is treated as data.
    c_ = std::make_unique<TTableContainer>(
        TImageFile::Open(path_), 3 * MiB + 1, MiB, std::vector<int64_t>{2 * MiB, -1, -1, 0},
        std::vector<TBlockState>{TBlockState::bsPresent, TBlockState::bsAbsent,
                                 TBlockState::bsZero, TBlockState::bsPresent});
  }
  TTempDir dir_;
  std::string path_;
  std::vector<uint8_t> data_;
  std::unique_ptr<TTableContainer> c_;
};

TEST_F(ContainerBase, GeometryAndFileQueries) {
  EXPECT_EQ(c_->BlockCount(), 4);
  EXPECT_EQ(c_->Format(), TContainerFormat::cfVdi);
  EXPECT_EQ(c_->Name(), path_);
  EXPECT_EQ(c_->Files(), std::vector<std::string>{path_});
  // The file is one byte smaller than the virtual disk, so these checks would catch a mix-up of
  // the two sizes.
  EXPECT_EQ(c_->FileSize(), 3 * MiB);
  EXPECT_EQ(c_->SizeOnDisk(), 3 * MiB);
  EXPECT_EQ(c_->Layout(), TContainerLayout::clSingle);
  EXPECT_EQ(c_->Details(), "");
  TContainerInfo info = c_->Info();
  EXPECT_EQ(info.VirtualSize, 3 * MiB + 1);
  EXPECT_EQ(info.Format, TContainerFormat::cfVdi);
  EXPECT_EQ(info.FileCount, 1);
  EXPECT_EQ(info.LargestPiece, 0);
  auto e = Raised<EPmrError>([&] { c_->BlockState(4); });
  EXPECT_EQ(e.Message(), "Block 4 is outside the 4-block image");
  // The base check is called directly here; the block 4 case above reaches it through BlockState.
  EXPECT_EQ(Raised<EPmrError>([&] { c_->CheckBlockIndex(-1); }).Message(),
            "Block -1 is outside the 4-block image");
}

TEST_F(ContainerBase, ReadsAcrossBlocksWithZerosWhereNothingIsStored) {
  // From the last 100 bytes of block 0 through the one byte of block 3.
  const int64_t from = MiB - 100;
  // The buffer takes 2 MiB + 101 bytes: 100 from block 0, 2 MiB for blocks 1 and 2, and 1 from
  // block 3. The 0xEE fill shows that ReadAt writes the zeros itself instead of leaving the
  // caller's buffer as it was.
  std::vector<uint8_t> buf(static_cast<size_t>(3 * MiB + 1 - from), 0xEE);
  c_->ReadAt(from, buf.data(), static_cast<int32_t>(buf.size()));
  // Block 0 is stored at 2 MiB, so its last 100 bytes are the last 100 bytes of the file.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(buf[i], data_[2 * MiB + (MiB - 100) + i]) << i;
  for (size_t i = 100; i < 100 + 2 * MiB; ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf.back(), data_[0]);

  uint8_t b = 0;
  c_->ReadAt(3 * MiB + 1, &b, 0);  // 0 bytes at the end pass
  auto e = Raised<EParseError>([&] { c_->ReadAt(3 * MiB + 1, &b, 1); });
  EXPECT_EQ(e.Message(), "Read of 1 bytes at 3145729 exceeds the 3145729-byte virtual disk");
  EXPECT_EQ(Raised<EParseError>([&] { c_->ReadAt(-1, &b, 1); }).Reason(), TReasonKind::rkDamaged);

  // ReadStructure takes virtual disk positions: Base is the virtual 0, while the first byte comes
  // from file offset 2 MiB, where block 0 is stored.
  TParseBuffer p = c_->ReadStructure("Boot sector", 0, 512);
  EXPECT_EQ(p.Base(), 0);
  EXPECT_EQ(p.ReadU8(0), data_[2 * MiB]);
  // One byte of the disk is left at 3 MiB, so a structure that merely starts inside the disk is
  // refused, and the error carries the name passed in.
  auto s = Raised<EParseError>([&] { c_->ReadStructure("Boot sector", 3 * MiB, 512); });
  EXPECT_EQ(s.Message(), "Boot sector at 0x300000 (512 bytes) lies beyond the 3145729-byte virtual disk");
  EXPECT_EQ(c_->ReadStructure("Empty", 3 * MiB + 1, 0).Size(), 0);
}

TEST_F(ContainerBase, CountsStoredBytesAndPresence) {
  TBlockCounts counts = c_->BlockCounts();
  EXPECT_EQ(counts.Absent(), 1);
  EXPECT_EQ(counts.Zero(), 1);
  EXPECT_EQ(counts.Present(), 2);
  // Stored bytes are clipped to the disk's end: 1 MiB for block 0 plus the single byte of block 3,
  // not two full blocks.
  EXPECT_EQ(c_->StoredBytes(0, 3 * MiB + 1), MiB + 1);
  // The range straddles a block border: 10 of its 20 bytes lie in block 0 and 10 in the absent
  // block 1.
  EXPECT_EQ(c_->StoredBytes(MiB - 10, 20), 10);
  EXPECT_EQ(c_->StoredBytes(MiB, 2 * MiB), 0);
  EXPECT_EQ(c_->StoredBytes(5, 0), 0);
  // Blocks 1 and 2 are absent and zero, and neither counts as present. One byte more reaches block
  // 3 and turns the answer.
  EXPECT_FALSE(c_->AnyBlockPresent(MiB, 2 * MiB));
  EXPECT_TRUE(c_->AnyBlockPresent(MiB, 2 * MiB + 1));
  EXPECT_FALSE(c_->AnyBlockPresent(0, 0));
}

TEST(ContainerGeometry, SetGeometryChecksAndCountsBlocks) {
  TTempDir dir;
  std::string path = dir / "g.bin";
  test::WriteFileBytes(path, std::vector<uint8_t>(512, 0));
  // A disk of 0 bytes is valid and has no blocks, so the empty tables are never indexed.
  TTableContainer c(TImageFile::Open(path), 0, MiB, {}, {});
  EXPECT_EQ(c.BlockCount(), 0);
  EXPECT_EQ(c.BlockCounts(), TBlockCounts{});
  EXPECT_EQ(Raised<EPmrError>([&] { c.SetGeometry(TContainerFormat::cfAuto, 0, 512, MiB); }).Message(),
            "A container must report a concrete format");
  // The error starts with the path, so the reader base passes its file's name to the geometry
  // check.
  auto e = Raised<EParseError>([&] { c.SetGeometry(TContainerFormat::cfRaw, 281474976710657, 512, MiB); });
  EXPECT_EQ(e.Message(), path + ": virtual size 281474976710657 is outside 0..281474976710656");
}

// ---------------------------------------------------------------------------------
// Registries

class TFakeWriter;

// Format and layout are constructor arguments, so one class can stand for whichever pairing a test
// needs.
class TFakeWriterClass : public TContainerWriterClass {
 public:
  TFakeWriterClass(TContainerFormat f, TContainerLayout l) : format_(f), layout_(l) {}
  TContainerFormat Format() const override { return format_; }
  TContainerLayout Layout() const override { return layout_; }
  using TContainerWriterClass::Create;
  // Declaring this overload would hide the base's other Create functions, hence the
  // using-declaration above. The body comes after TFakeWriter because make_unique needs the
  // complete type.
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName, const TContainer& source,
                                           int64_t blockSize,
                                           const TOutputCreated& created) const override;
  std::string ClassName() const override { return "TFakeWriter"; }

 private:
  TContainerFormat format_;
  TContainerLayout layout_;
};

// Records what it is asked to do; may fail in its own constructor after the file exists.
class TFakeWriter : public TContainerWriter {
 public:
  // The writer keeps only a reference to cls, which must outlive it.
  TFakeWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
              const TFakeWriterClass& cls, bool failAfterCreate = false)
      : TContainerWriter(fileName, source, blockSize), cls_(cls) {
    // The base is fully constructed by now, so this throw runs the base destructor but not the one
    // of TFakeWriter. Any cleanup of the created file therefore has to happen in the base.
    if (failAfterCreate) throw EParseError("layout failed");
  }
  // Logs the index and length only, for example "B0:1048576 " for a full 1 MiB block; the data
  // pointer is ignored.
  void DoWriteBlock(int64_t index, const uint8_t*, int32_t count) override {
    log += "B" + std::to_string(index) + ":" + std::to_string(count) + " ";
  }
  void DoWriteZeroBlock(int64_t index) override { log += "Z" + std::to_string(index) + " "; }
  void DoFinish() override { log += "F "; }
  const TContainerWriterClass& Class() const override { return cls_; }
  std::string log;

 private:
  const TFakeWriterClass& cls_;
};

// The writer gets *this as its class, so this object must live as long as the writer does. The
// creation callback is not called.
std::unique_ptr<TContainerWriter> TFakeWriterClass::Create(const std::string& fileName,
                                                           const TContainer& source,
                                                           int64_t blockSize,
                                                           const TOutputCreated&) const {
  return std::make_unique<TFakeWriter>(fileName, source, blockSize, *this);
}

const TFakeWriterClass& FakeSplitVmdkWriter() {
  // A static object stays valid after the test that registers it, which matters because the
  // registration is not taken back.
  static const TFakeWriterClass cls(TContainerFormat::cfVmdk, TContainerLayout::clSplit);
  return cls;
}

TEST(ContainerRegistry, WriterLookupsAndLayouts) {
  RegisterContainerClasses();
  RegisterContainerClasses();  // a second call adds nothing
  ASSERT_FALSE(ContainerClasses().empty());
  EXPECT_EQ(ContainerClasses()[0]->Format(), TContainerFormat::cfRaw);
  EXPECT_EQ(ContainerClasses()[0]->ClassName(), "TRawContainer");
  ASSERT_FALSE(WriterClasses().empty());
  EXPECT_EQ(WriterClasses()[0]->Format(), TContainerFormat::cfRaw);
  // Counts the readers before another registration, to show that repeating it leaves the list the
  // same length.
  const size_t readers = ContainerClasses().size();
  RegisterContainerClasses();
  EXPECT_EQ(ContainerClasses().size(), readers);

  ASSERT_NE(FindWriterClass(TContainerFormat::cfRaw, TContainerLayout::clSingle), nullptr);
  EXPECT_EQ(&WriterClassFor(TContainerFormat::cfRaw, TContainerLayout::clSingle),
            FindWriterClass(TContainerFormat::cfRaw, TContainerLayout::clSingle));
  // The two refusals differ: Raw has a writer, only not for the split layout, whereas Auto has no
  // writer at all.
  auto split = Raised<EDeclined>([] { WriterClassFor(TContainerFormat::cfRaw, TContainerLayout::clSplit); });
  EXPECT_EQ(split.Reason(), TReasonKind::rkCannotSave);
  EXPECT_EQ(split.Message(), "Raw images cannot be written split into pieces");
  auto au = Raised<EDeclined>([] { WriterClassFor(TContainerFormat::cfAuto, TContainerLayout::clSingle); });
  EXPECT_EQ(au.Message(), "Writing Auto images is not supported");

  using F = TContainerFormat;
  using L = TContainerLayout;
  using O = TOutputLayout;
  // An explicit single or split wins over the source's layout, and split is returned even for Raw,
  // which has no split writer. The refusal is left to WriterClassFor.
  EXPECT_EQ(ResolveOutputLayout(O::olSingle, F::cfVmdk, L::clSplit), L::clSingle);
  EXPECT_EQ(ResolveOutputLayout(O::olSplit, F::cfRaw, L::clSingle), L::clSplit);
  // Keep follows the source only if the target format has a writer for that layout; a split source
  // saved as QCOW2 falls back to single.
  EXPECT_EQ(ResolveOutputLayout(O::olKeep, F::cfQcow2, L::clSplit), L::clSingle);
  // The fallback for VMDK can be seen only while no split writer is registered. The guard skips
  // that check, and a second registration, when one is already there, for example when the test is
  // repeated in one process.
  if (!FindWriterClass(F::cfVmdk, L::clSplit)) {
    EXPECT_EQ(ResolveOutputLayout(O::olKeep, F::cfVmdk, L::clSplit), L::clSingle);
    RegisterWriterClass(FakeSplitVmdkWriter());
  }
  EXPECT_EQ(ResolveOutputLayout(O::olKeep, F::cfVmdk, L::clSplit), L::clSplit);
  EXPECT_EQ(ResolveOutputLayout(O::olKeep, F::cfVmdk, L::clSingle), L::clSingle);
}

TEST(ContainerRegistry, BaseClassFunctions) {
  TFakeWriterClass cls(TContainerFormat::cfVdi, TContainerLayout::clSingle);
  EXPECT_EQ(cls.DefaultBlockSize(), MiB);
  EXPECT_FALSE(cls.NeedsSparseFiles());
  const TOutputShape shape = test::ShapeOf(10, 4, MiB);
  // The expected sum is 12 MiB + 2208 bytes, or 12585120.
  EXPECT_EQ(cls.EstimateSize(shape, 1), 4 * MiB + 8 * MiB + 160 + 2048);
  TContainerInfo info;
  // With a default info the output is a single file, so the largest file is as big as the whole
  // estimate and FilesFor gives just the first name.
  EXPECT_EQ(cls.LargestFileSize(shape, info), cls.EstimateSize(shape, 1));
  EXPECT_EQ(cls.FilesFor("a.vdi", "b.vdi", info), std::vector<std::string>{"a.vdi"});
}

// ---------------------------------------------------------------------------------
// Writer base

class ContainerWriter : public ::testing::Test {
 protected:
  // Writers are local to the test bodies and so are destroyed before these members. That order is
  // needed: a writer refers to cls_, and an unfinished one deletes its file inside dir_.
  TTempDir dir_;
  TFakeWriterClass cls_{TContainerFormat::cfVdi, TContainerLayout::clSingle};
  test::TPatternSource source_{3 * MiB + 1, MiB, test::DefaultPattern(4)};
};

TEST_F(ContainerWriter, BlockBookkeeping) {
  std::string path = dir_ / "out.vdi";
  TFakeWriter w(path, source_, MiB, cls_);
  EXPECT_EQ(w.FileName(), path);
  EXPECT_EQ(w.FinalName(), path);
  EXPECT_EQ(w.BlockCount(), 4);
  EXPECT_EQ(w.Format(), TContainerFormat::cfVdi);
  EXPECT_TRUE(w.SupportsZeroBlocks());
  std::vector<uint8_t> block(MiB, 1);
  // Block 3 covers only the last byte of the 3 MiB + 1 disk, so its one valid length is 1.
  auto wrong = Raised<EPmrError>([&] { w.WriteBlock(3, block.data(), 2); });
  EXPECT_EQ(wrong.Message(), "Block 3 needs 1 bytes, got 2");
  // The block stays claimed after a wrong length.
  EXPECT_EQ(Raised<EPmrError>([&] { w.WriteBlock(3, block.data(), 1); }).Message(),
            "Block 3 was already written");
  EXPECT_EQ(Raised<EPmrError>([&] { w.WriteBlock(4, block.data(), 1); }).Message(),
            "Block 4 is outside the 4-block image");
  w.WriteBlock(0, block.data(), MiB);
  w.WriteZeroBlock(1);
  EXPECT_EQ(Raised<EPmrError>([&] { w.WriteZeroBlock(1); }).Message(), "Block 1 was already written");
  // The counters cover successful writes, while Written covers claims. Block 3 was refused for its
  // length, so it is set in Written but missing from both counts.
  EXPECT_EQ(w.BlocksWritten(), 1);
  EXPECT_EQ(w.ZeroBlocksWritten(), 1);
  EXPECT_TRUE(w.Written().Get(3));
  EXPECT_FALSE(w.Written().Get(2));
  // Block 2 has not been written, and Finish accepts that.
  w.Finish();
  w.Finish();
  // Block 3 is missing from the log because its length was refused before DoWriteBlock was
  // reached.
  EXPECT_EQ(w.log, "B0:1048576 Z1 F ");  // tables written once
  EXPECT_EQ(Raised<EPmrError>([&] { w.WriteBlock(2, block.data(), MiB); }).Message(),
            path + " is already finished");
  EXPECT_EQ(w.Files(), std::vector<std::string>{path});
  // The fake puts no bytes in its file, so the size stays 0 even after blocks were accepted.
  EXPECT_EQ(w.OutputSize(), 0);
}

TEST_F(ContainerWriter, UnfinishedOutputIsDeletedFinishedOneStays) {
  std::string a = dir_ / "a.vdi", b = dir_ / "b.vdi";
  {
    TFakeWriter w(a, source_, MiB, cls_);
    // Setting the final name changes only what FinalName reports; the file stays under the name it
    // was created with, as the next checks show.
    w.SetFinalName(dir_ / "final.vdi");
    EXPECT_EQ(w.FinalName(), dir_ / "final.vdi");
    EXPECT_TRUE(test::FileExists(a));
  }
  // The writer went out of scope without Finish, and its destructor removed the file.
  EXPECT_FALSE(test::FileExists(a));
  {
    TFakeWriter w(b, source_, MiB, cls_);
    w.Finish();
  }
  EXPECT_TRUE(test::FileExists(b));
}

TEST_F(ContainerWriter, FailedConstructionNeverTouchesAnExistingFile) {
  std::string existing = dir_ / "there.vdi";
  test::WriteFileBytes(existing, {1, 2, 3});
  // The output is created only if nothing has that name. The bytes are compared afterwards because
  // cleanup after a failure must not delete or truncate a file the writer did not create.
  auto e = Raised<EIOError>([&] { TFakeWriter w(existing, source_, MiB, cls_); });
  EXPECT_EQ(e.Reason(), TReasonKind::rkInTheWay);
  EXPECT_EQ(e.Message(), existing + " already exists");
  EXPECT_EQ(test::ReadFileBytes(existing), (std::vector<uint8_t>{1, 2, 3}));

  // A bad block size must leave no output file behind.
  auto bs = Raised<EPmrError>([&] { TFakeWriter w(dir_ / "x.vdi", source_, 1000, cls_); });
  EXPECT_EQ(bs.Message(), "Block size 1000 is not a power of two in 512..268435456");
  EXPECT_FALSE(test::FileExists(dir_ / "x.vdi"));

  // A format constructor failing after the file was created removes it.
  std::string late = dir_ / "late.vdi";
  EXPECT_THROW(TFakeWriter(late, source_, MiB, cls_, true), EParseError);
  EXPECT_FALSE(test::FileExists(late));
}

}  // namespace
}  // namespace pelmor

namespace pelmor {
namespace {

// Blocks 0 to 3 one after another in the file, block 4 elsewhere, block 5 absent.
TEST(ContainerRuns, FollowingBlocksAreReadWithOneCallAndShortFilesNameTheBlock) {
  TTempDir dir;
  const int64_t block = 4096;
  std::vector<uint8_t> data(static_cast<size_t>(6 * block));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::string path = dir / "runs.bin";
  test::WriteFileBytes(path, data);
  using S = TBlockState;
  const std::vector<S> states = {S::bsPresent, S::bsPresent, S::bsPresent, S::bsPresent,
                                 S::bsPresent, S::bsAbsent};
  // The first four offsets run from 4096 to 16384 in steps of one block. Block 4 is at 0 instead
  // of 20480, so it is present but does not continue the run.
  TTableContainer c(TImageFile::Open(path), 6 * block, block,
                    {block, 2 * block, 3 * block, 4 * block, 0, -1}, states);
  // The cap of 10 exceeds the disk's 6 blocks and does no harm; the run ends after 4 because of
  // block 4's offset.
  EXPECT_EQ(c.BlockRun(0, 10), (TBlockRun{S::bsPresent, 4, block}));
  // Here the cap ends the run, as block 3 would still follow on. The offset is that of the block
  // asked for, not of the longer run around it.
  EXPECT_EQ(c.BlockRun(1, 2), (TBlockRun{S::bsPresent, 2, 2 * block}));
  EXPECT_EQ(c.BlockRun(4, 10), (TBlockRun{S::bsPresent, 1, 0}));
  EXPECT_EQ(c.BlockRun(5, 10), (TBlockRun{S::bsAbsent, 1, -1}));

  std::vector<uint8_t> got(static_cast<size_t>(6 * block), 0xEE);
  // Starting at 100 shows that a merged read can begin inside a block: the first call asks for 4 *
  // 4096 - 100 = 16284 bytes.
  c.ReadAt(100, got.data(), static_cast<int32_t>(6 * block - 100));
  // One call for the run of four (from inside block 0), one for block 4, none for 5.
  EXPECT_EQ(c.Calls, (std::vector<std::pair<int64_t, int32_t>>{
                         {0, static_cast<int32_t>(4 * block - 100)},
                         {4, static_cast<int32_t>(block)}}));
  // Blocks 0 to 3 are stored one block further on than their virtual position, so virtual byte i
  // is file byte 4096 + i.
  for (int64_t i = 100; i < 4 * block; ++i)
    ASSERT_EQ(got[static_cast<size_t>(i - 100)], data[static_cast<size_t>(block + i)]) << i;
  // Block 4 begins at buffer position 4 * 4096 - 100 = 16284 and comes from the start of the file.
  for (int64_t i = 0; i < block; ++i)
    ASSERT_EQ(got[static_cast<size_t>(4 * block - 100 + i)], data[static_cast<size_t>(i)]);
  for (int64_t i = 5 * block - 100; i < 6 * block - 100; ++i)
    ASSERT_EQ(got[static_cast<size_t>(i)], 0);
  // A reader that reads each block its own way gets one block per call.
  c.Calls.clear();
  c.RunsAtOnce = false;
  c.ReadAt(0, got.data(), static_cast<int32_t>(3 * block));
  EXPECT_EQ(c.Calls, (std::vector<std::pair<int64_t, int32_t>>{{0, 4096}, {1, 4096}, {2, 4096}}));

  // The file ends 10 bytes into block 3's data: the run is read block by block, and the
  // error names block 3's own read, as a block-by-block read would.
  test::WriteFileBytes(path, std::vector<uint8_t>(data.begin(), data.begin() + 4 * block + 10));
  TTableContainer shorter(TImageFile::Open(path), 6 * block, block,
                          {block, 2 * block, 3 * block, 4 * block, 0, -1}, states);
  // Block 3's data starts at 16384 with 10 bytes left in the file. A merged read would have
  // reported 16384 bytes at 4096, which does not tell which block came up short.
  auto e = Raised<EIOError>([&] { shorter.ReadAt(0, got.data(), static_cast<int32_t>(4 * block)); });
  EXPECT_EQ(e.Message(), "Read of 4096 bytes at 16384 exceeds the 16394-byte file " + path);
  // No call for the whole run is logged, so the file's end is checked before ReadBlockData is
  // first called. Block 3's entry is the read that threw.
  EXPECT_EQ(shorter.Calls, (std::vector<std::pair<int64_t, int32_t>>{
                               {0, 4096}, {1, 4096}, {2, 4096}, {3, 4096}}));
}

}  // namespace
}  // namespace pelmor
