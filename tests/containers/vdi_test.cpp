// The VDI reader against images made by qemu-img, zero blocks and block extras patched
// in, and its refusals of damaged, differencing and hostile images.
#include "engine/containers/vdi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "tests/support/containertest.h"
#include "tests/support/fixture.h"
#include "tests/support/memorycap.h"
#include "tests/support/qemu.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {

// Tail of the message for a wrong allocated count, joined on in the refusal table.
const char* const VirtualBox = "; open and cleanly close the disk in VirtualBox first";

// Reads the offset from the image itself, so PutEntry follows a table that a test has moved.
uint64_t TableAt(const TFixtureImage& f) { return f.GetLe32(VdiHeader::BlockTableOffset); }
// Entries are 4 bytes, little-endian. With the table at 512, entry 3 lies at 512 + 12 = 524.
void PutEntry(TFixtureImage& f, uint64_t index, uint64_t value) { f.PutLe32(TableAt(f) + 4 * index, value); }

std::string MakeRawSource(const TTempDir& dir, int64_t size) {
  return MakeRandomRawSource(dir, size, 4242, size / 2 + 4096);
}

// ---------------------------------------------------------------------------------
// Images made by qemu-img

class VdiQemuSource : public ::testing::TestWithParam<bool> {};

// Runs once for a normal and once for a fixed image. A raw file is kept as the reference for
// contents, and qemu's own map as the reference for block states and offsets.
TEST_P(VdiQemuSource, StatesAndBytesAgreeWithQemu) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  RegisterContainerClasses();
  const bool fixed = GetParam();
  TTempDir dir;
  // 25 MiB + 1536 bytes needs 26 blocks, the last holding only 1536 bytes of the disk.
  const int64_t size = 25 * MiB + 3 * 512;
  const std::string raw = MakeRawSource(dir, size);
  const std::string vdi = dir / "disk.vdi";
  RunOrFail(std::string("qemu-img convert -f raw -O vdi ") + (fixed ? "-o static=on " : "") +
            ShellQuote(raw) + " " + ShellQuote(vdi));
  // Writes into the finished VDI, so its layout is not just what the conversion produced. The raw
  // file gets the same bytes next, or it would no longer be a valid reference.
  RunOrFail("qemu-io -f vdi -c 'write -P 0xcd 3M 1M' " + ShellQuote(vdi));
  PatchFileBytes(raw, 3 * MiB, std::vector<uint8_t>(MiB, 0xCD));
  // Fails if the two files differ, so a mistake in preparing them is not blamed on the reader.
  RunOrFail("qemu-img compare -q -f raw -F vdi " + ShellQuote(raw) + " " + ShellQuote(vdi));

  std::unique_ptr<TContainer> opened = OpenImage(vdi);
  auto* disk = dynamic_cast<TVdiContainer*>(opened.get());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->Format(), TContainerFormat::cfVdi);
  // Type 1 is a normal image that grows, type 2 a fixed one; static=on asks qemu-img for the
  // latter.
  EXPECT_EQ(disk->ImageType(), fixed ? 2 : 1);
  EXPECT_EQ(disk->VirtualSize(), size);
  EXPECT_EQ(disk->BlockSize(), MiB);
  EXPECT_EQ(disk->BlockCount(), 26);
  EXPECT_EQ(disk->HeaderSize(), 384);
  EXPECT_EQ(disk->LchsGeometry(), TVdiGeometry{});
  EXPECT_EQ(disk->Details(), Format("VDI image id %s, modification id %s",
                                    {GuidToString(disk->CreateUuid()), GuidToString(disk->ModifyUuid())}));

  const std::vector<TQemuMapRun> map = QemuMap(vdi, "vdi");
  TBlockCounts counted;
  for (int64_t b = 0; b < disk->BlockCount(); ++b) {
    const int64_t start = b * MiB;
    // The last block is cut to the disk's end: min(1 MiB, 1536) = 1536. Otherwise the overlap test
    // would look past the disk.
    const int64_t length = std::min(MiB, size - start);
    bool data = false;
    int64_t offset = -1;
    // Runs and blocks are half-open ranges, so a run that merely touches a block's edge does not
    // count. One overlapping data run makes the block present.
    for (const TQemuMapRun& r : map)
      if (r.Data && r.Start < start + length && start < r.Start + r.Length) {
        data = true;
        // Moves the run's file offset to the block's start. A run at disk offset 0 and file offset
        // 1024 puts block 3 at 1024 + 3 MiB. If the run starts inside the block, the difference is
        // negative and still leads back to the block's first byte.
        if (r.Offset >= 0) offset = r.Offset + (start - r.Start);
      }
    const TBlockState state = disk->BlockState(b);
    counted[state] += 1;
    // The reader must call a block absent where qemu reports no data for it; neither image is
    // expected to yield a zero block.
    EXPECT_EQ(state, data ? TBlockState::bsPresent : TBlockState::bsAbsent) << "block " << b;
    if (data) {
      EXPECT_EQ(disk->BlockOffset(b), offset) << "block " << b;
    }
  }
  EXPECT_EQ(disk->BlockCounts(), counted);
  // Ties the count of present blocks in the table to the allocated count kept in the header.
  EXPECT_EQ(counted.Present(), disk->BlocksAllocated());
  if (fixed) {
    // A fixed image has a slot for all 26 blocks, including those that hold only zeros.
    EXPECT_EQ(counted.Present(), 26);
  } else {
    EXPECT_LT(counted.Present(), 26);
  }

  std::unique_ptr<TImageFile> rawFile = TImageFile::Open(raw);
  // Pieces of 3 MiB cross block boundaries, so one ReadAt has to join present and absent blocks.
  // The disk takes nine pieces, the last 1 MiB + 1536 bytes.
  std::vector<uint8_t> got(static_cast<size_t>(3 * MiB)), want(got.size());
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(got.size())) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(got.size(), size - at));
    disk->ReadAt(at, got.data(), n);
    rawFile->ReadAt(at, want.data(), n);
    // Compares with memcmp so that a mismatch reports a position and does not print megabytes of
    // vector contents.
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), static_cast<size_t>(n))) << "piece at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, VdiQemuSource, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Gives the two runs readable names in the test output instead of 0 and
                           // 1.
                           return std::string(info.param ? "fixed" : "normal");
                         });

// Fixes the order of the first five classes only, so formats registered after them do not disturb
// this test.
TEST(VdiReader, RegisteredBetweenVhdAndQcow2) {
  RegisterContainerClasses();
  std::vector<std::string> readers, writers;
  for (const TContainerClass* c : ContainerClasses()) readers.push_back(c->ClassName());
  for (const TContainerWriterClass* c : WriterClasses()) writers.push_back(c->ClassName());
  const std::vector<std::string> firstReaders = {"TRawContainer", "TVhdxContainer", "TVhdContainer",
                                                 "TVdiContainer", "TQcow2Container"};
  const std::vector<std::string> firstWriters = {"TRawWriter", "TVhdxWriter", "TVhdWriter",
                                                 "TVdiWriter", "TQcow2Writer"};
  // Must stop the test here: begin() + 5 below is undefined on a shorter list.
  ASSERT_GE(readers.size(), firstReaders.size());
  ASSERT_GE(writers.size(), firstWriters.size());
  EXPECT_EQ(std::vector<std::string>(readers.begin(), readers.begin() + 5), firstReaders);
  EXPECT_EQ(std::vector<std::string>(writers.begin(), writers.begin() + 5), firstWriters);
  // Compares addresses, so the lookup has to return the class object itself and not an equal one.
  EXPECT_EQ(&WriterClassFor(TContainerFormat::cfVdi, TContainerLayout::clSingle),
            &TVdiWriter::ClassObject());
}

TEST(VdiReader, FoundBySignatureAndByRequestedFormat) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  const std::string path = dir / "disk.img";  // the signature wins over the extension
  RunOrFail("qemu-img create -q -f vdi " + ShellQuote(path) + " 4M");
  EXPECT_NE(dynamic_cast<TVdiContainer*>(OpenImage(path).get()), nullptr);
  // The same file must also open when the caller names the format and leaves nothing to detect.
  EXPECT_NE(dynamic_cast<TVdiContainer*>(OpenImage(path, TContainerFormat::cfVdi).get()), nullptr);
}

TEST(VdiReader, ProbeNeedsTheSignature) {
  TTempDir dir;
  std::vector<uint8_t> bytes(72, 0);
  // One byte shorter than the file that passes below. Probe has to answer false for it; an
  // exception would fail the test.
  WriteFileBytes(dir / "short", std::vector<uint8_t>(71, 0));
  EXPECT_FALSE(TVdiContainer::ClassObject().Probe(*TImageFile::Open(dir / "short")));
  // The signature 0xBEDA107F in little-endian order at offset 64. The rest stays zero and 72 bytes
  // cannot hold a header, so Probe judges the signature alone; the fuller checks come when the
  // container is constructed.
  bytes[64] = 0x7F;
  bytes[65] = 0x10;
  bytes[66] = 0xDA;
  bytes[67] = 0xBE;
  WriteFileBytes(dir / "good", bytes);
  EXPECT_TRUE(TVdiContainer::ClassObject().Probe(*TImageFile::Open(dir / "good")));
}

// ---------------------------------------------------------------------------------
// Patched images

class VdiPatched : public TPatchedImageTest<VdiPatched, TVdiContainer> {
 public:
  // 10 MiB in 1 MiB blocks; block 3 holds 0xCD in slot 0. qemu writes a 384-byte header,
  // the table at 512 and the data at 1024.
  static std::vector<TNeededTool> Tools() {
    return {{"qemu-img", "qemu-utils"}, {"qemu-io", "qemu-utils"}};
  }
  // The single write allocates one block, so the header counts 1 and the file ends after slot 0,
  // at 1024 + 1 MiB = 1049600 bytes. The patched cases below depend on these numbers.
  static std::string MakeBase(const TTempDir& dir) {
    const std::string vdi = dir / "base.vdi";
    RunOrFail("qemu-img create -q -f vdi " + ShellQuote(vdi) + " 10M");
    RunOrFail("qemu-io -f vdi -c 'write -P 0xcd 3M 1M' " + ShellQuote(vdi));
    return vdi;
  }
  static const char* PatchedName() { return "patched.vdi"; }
};

TEST_F(VdiPatched, BaseImageHasItsLayout) {
  std::unique_ptr<TVdiContainer> disk = Open(base_);
  EXPECT_EQ(disk->BlockTableOffset(), 512);
  EXPECT_EQ(disk->DataOffset(), 1024);
  EXPECT_EQ(disk->TableEntries(), 10);
  EXPECT_EQ(disk->BlockOffset(3), 1024);
  EXPECT_EQ(disk->PresentCount(), 1);
  EXPECT_EQ(disk->AbsentCount(), 9);
  EXPECT_EQ(disk->ZeroCount(), 0);
  // Claimed ranges are the first 456 bytes (72 before the header plus 384 of header), the table of
  // 10 * 4 = 40 bytes, and one 1 MiB slot. The padding between them is not claimed.
  EXPECT_EQ(disk->Claims().Total(), 456 + 40 + MiB);
}

TEST_F(VdiPatched, AcceptsZeroBlocksSpareEntriesAndBlockExtras) {
  {  // qemu never writes zero entries: patched in, they read as zeros.
    // Patches go into a copy, so the cases in this test do not affect one another.
    TFixtureImage f = base_;
    PutEntry(f, 3, VdiBlockZero);
    PutEntry(f, 5, VdiBlockZero);
    // Entry 3 was the only allocated block. Left at 1, the header would count more blocks than the
    // table holds and the image would be refused.
    f.PutLe32(VdiHeader::BlocksAllocated, 0);
    std::unique_ptr<TVdiContainer> disk = Open(f);
    EXPECT_EQ(disk->BlockState(3), TBlockState::bsZero);
    EXPECT_EQ(disk->BlockOffset(3), -1);
    EXPECT_EQ(disk->ZeroCount(), 2);
    EXPECT_EQ(disk->BlockCounts().Zero(), 2);
    // Filled with 0xEE first, so a read that leaves the buffer untouched cannot pass for zeros.
    std::vector<uint8_t> got(static_cast<size_t>(MiB), 0xEE);
    disk->ReadAt(3 * MiB, got.data(), static_cast<int32_t>(MiB));
    EXPECT_TRUE(IsAllZero(got.data(), got.size()));
  }
  {  // Entries 0, 1 and a zero entry; the header counting 2 allocated blocks.
    TFixtureImage f = base_;
    // Makes room for slot 1, which runs from 1024 + 1 MiB to 1024 + 2 MiB; without it entry 4
    // would point past the file.
    f.Resize(f.Size() + MiB);
    PutEntry(f, 3, 0);
    PutEntry(f, 4, 1);
    PutEntry(f, 6, VdiBlockZero);
    // Counts the entries that own a slot, 3 and 4. The zero entry 6 takes no space and is not
    // included.
    f.PutLe32(VdiHeader::BlocksAllocated, 2);
    std::unique_ptr<TVdiContainer> disk = Open(f);
    EXPECT_EQ(disk->PresentCount(), 2);
    EXPECT_EQ(disk->ZeroCount(), 1);
    EXPECT_EQ(disk->BlockOffset(4), 1024 + MiB);
  }
  {  // Unused entries past the disk's blocks are ignored.
    TFixtureImage f = base_;
    // Two more entries extend the table to 512 + 48 = 560, still clear of the data at 1024.
    f.PutLe32(VdiHeader::BlocksInTable, 12);
    PutEntry(f, 10, VdiBlockFree);
    PutEntry(f, 11, VdiBlockFree);
    std::unique_ptr<TVdiContainer> disk = Open(f);
    // Only the disk's ten blocks are counted, so the two spare entries do not raise the number,
    // though they stay in the table that BlockTable returns.
    EXPECT_EQ(disk->AbsentCount(), 9);
    EXPECT_EQ(disk->BlockTable().size(), 12u);
  }
  {  // A block extra of 512: the slot grows by 512 and the data starts 512 bytes in.
    TFixtureImage f = base_;
    // A slot now takes 512 + 1 MiB, so slot 0 would end at 1050112 in a file of 1049600 bytes.
    f.PutLe32(VdiHeader::BlockExtra, 512);
    try {
      Open(f);
      ADD_FAILURE() << "a slot reaching past the file was accepted";
    } catch (const EParseError& e) {
      EXPECT_STREQ(e.what(), "Block 3 at 0x400 lies outside the 1049600-byte file");
    }
    // The extra sector makes the slot end exactly at the end of the file, which is accepted.
    f.Resize(f.Size() + 512);
    std::unique_ptr<TVdiContainer> disk = Open(f);
    // The slot still starts at 1024; the block's data follows its 512 extra bytes.
    EXPECT_EQ(disk->BlockOffset(3), 1024 + 512);
    std::vector<uint8_t> got(16);
    disk->ReadAt(3 * MiB, got.data(), 16);
    EXPECT_EQ(got, std::vector<uint8_t>(16, 0xCD));
  }
}

TEST_F(VdiPatched, RefusesDamagedDifferencingAndInconsistentImages) {
  using C = TErrorClass;
  using R = TReasonKind;
  const uint64_t size = base_.Size();
  // Builds an edit that overwrites one 32-bit header field. The lambda captures by value because
  // it runs later, when the table is worked through, after these arguments are gone.
  auto field32 = [](int64_t at, uint64_t value) {
    return [at, value](TFixtureImage& f) { f.PutLe32(static_cast<uint64_t>(at), value); };
  };
  // Each row damages a fresh aspect of a valid image and expects its exact message, so the order
  // of the reader's checks matters. Numbers follow from the base layout: a table at 448 falls
  // inside the first 456 bytes, slot 1 starts at 0x100400, which is the file's size, and a data
  // offset of 512 puts slot 0 on top of the table.
  const std::vector<TRefusalCase> cases = {
      {"shorter than a header", [](TFixtureImage& f) { f.Resize(455); }, C::ecParseError,
       R::rkDamaged, "{file}: 455 bytes is too short for a VDI header"},
      {"no signature", field32(VdiHeader::Signature, 0xBEDA107E), C::ecParseError, R::rkDamaged,
       "No VDI signature"},
      {"version 2.0", field32(VdiHeader::Version, 0x00020000), C::ecDeclined, R::rkUnsupported,
       "VDI header version 2.0 is not supported"},
      {"header size 4097", field32(VdiHeader::HeaderSize, 4097), C::ecParseError, R::rkDamaged,
       "Header size 4097 is not 384..4096 or exceeds the file"},
      {"header size 383", field32(VdiHeader::HeaderSize, 383), C::ecParseError, R::rkDamaged,
       "Header size 383 is not 384..4096 or exceeds the file"},
      {"header size 4096 in a short file",
       [](TFixtureImage& f) {
         // The header starts at 72, so 4096 bytes of it need a file of 4168. At 4167 the size is
         // within the permitted range but one byte does not fit.
         f.PutLe32(VdiHeader::HeaderSize, 4096);
         f.Resize(4167);
       },
       C::ecParseError, R::rkDamaged, "Header size 4096 is not 384..4096 or exceeds the file"},
      {"undo image", field32(VdiHeader::ImageType, 3), C::ecDeclined, R::rkSnapshot,
       "Undo disk: commit or discard it in VirtualBox first"},
      {"differencing image", field32(VdiHeader::ImageType, 4), C::ecDeclined, R::rkSnapshot,
       "Differencing disk: merge it into its parent first"},
      {"unknown type", field32(VdiHeader::ImageType, 5), C::ecParseError, R::rkDamaged,
       "Image type 5 is not normal, fixed, undo or differencing"},
      {"linkage UUID", [](TFixtureImage& f) { f.PutU8(VdiHeader::LinkageUuid + 3, 1); },
       C::ecDeclined, R::rkSnapshot,
       "Differencing disk: it is linked to a parent; merge it into its parent first"},
      {"parent modify UUID", [](TFixtureImage& f) { f.PutU8(VdiHeader::ParentModifyUuid + 15, 1); },
       C::ecDeclined, R::rkSnapshot,
       "Differencing disk: it is linked to a parent; merge it into its parent first"},
      {"4096-byte sectors",
       field32(VdiHeader::LegacyGeometry + VdiHeader::GeometrySectorSize, 4096), C::ecParseError,
       R::rkDamaged, "Sector size 4096 is not 512"},
      {"disk size of no whole sectors",
       [](TFixtureImage& f) { f.PutLe64(VdiHeader::DiskSize, 10 * MiB + 100); }, C::ecParseError,
       R::rkDamaged, "Disk size 10485860 is not a positive number of sectors"},
      {"disk size 0", [](TFixtureImage& f) { f.PutLe64(VdiHeader::DiskSize, 0); }, C::ecParseError,
       R::rkDamaged, "Disk size 0 is not a positive number of sectors"},
      {"block size of 3 MiB", field32(VdiHeader::BlockSize, 3 * MiB), C::ecParseError, R::rkDamaged,
       "Block size 3145728 is not a power of two in 512..268435456"},
      {"block extra of 100 bytes", field32(VdiHeader::BlockExtra, 100), C::ecParseError,
       R::rkDamaged, "Block extra of 100 bytes is not a sane number of sectors"},
      {"block extra above 256 MiB", field32(VdiHeader::BlockExtra, 0x10000200), C::ecParseError,
       R::rkDamaged, "Block extra of 268435968 bytes is not a sane number of sectors"},
      {"too few entries", field32(VdiHeader::BlocksInTable, 9), C::ecParseError, R::rkDamaged,
       "Block table of 9 entries cannot cover 10 blocks"},
      {"4097 spare entries", field32(VdiHeader::BlocksInTable, 10 + 4097), C::ecParseError,
       R::rkDamaged, "Block table of 4107 entries is far past the 10 blocks of the disk"},
      {"table inside the header", field32(VdiHeader::BlockTableOffset, 448), C::ecParseError,
       R::rkDamaged, "Block table at 0x1C0 (10 entries) is misplaced"},
      {"table off a sector", field32(VdiHeader::BlockTableOffset, 520), C::ecParseError,
       R::rkDamaged, "Block table at 0x208 (10 entries) is misplaced"},
      {"table past the file", field32(VdiHeader::BlockTableOffset, size), C::ecParseError,
       R::rkDamaged, Format("Block table at 0x%x (10 entries) is misplaced", {size})},
      {"data offset inside the header", field32(VdiHeader::DataOffset, 0), C::ecParseError,
       R::rkDamaged, "Data offset 0x0 is misplaced"},
      {"data offset past the file", field32(VdiHeader::DataOffset, size + 512), C::ecParseError,
       R::rkDamaged, Format("Data offset 0x%x is misplaced", {size + 512})},
      {"zero entry past the disk",
       [](TFixtureImage& f) {
         // Entry 10 is the first past the 10 MiB disk and must be counted in the table to be
         // looked at. Unlike a free entry there, a zero entry claims a block the disk does not
         // have.
         f.PutLe32(VdiHeader::BlocksInTable, 11);
         PutEntry(f, 10, VdiBlockZero);
       },
       C::ecParseError, R::rkDamaged, "Block table entry 10 marks a block beyond the 10485760-byte disk"},
      {"slot past the file", [](TFixtureImage& f) { PutEntry(f, 4, 1); }, C::ecParseError,
       R::rkDamaged, Format("Block 4 at 0x100400 lies outside the %d-byte file", {size})},
      {"two entries on one slot", [](TFixtureImage& f) { PutEntry(f, 4, 0); }, C::ecParseError,
       R::rkDamaged, "A block or table overlaps another structure"},
      {"slot over the table", field32(VdiHeader::DataOffset, 512), C::ecParseError, R::rkDamaged,
       "A block or table overlaps another structure"},
      {"allocated count too high", field32(VdiHeader::BlocksAllocated, 2), C::ecDeclined,
       R::rkDamaged, std::string("The header counts 2 allocated blocks, the table holds 1") + VirtualBox},
  };
  // Constructs the container directly and skips Probe, so an image with a wrong signature reaches
  // the constructor's own check.
  RunRefusalTable(base_, dir_, "disk.vdi", cases,
                  [](const std::string& path) { TVdiContainer disk(TImageFile::Open(path)); });
}

TEST(VdiReader, HostileTableOfASparseFileIsRefusedInLittleMemory) {
  // 512-byte blocks and the largest table (2 GiB), all of it a hole: every entry names
  // slot 0, which lies in the file. Claiming each block on its own would take tens of
  // GB; the second entry is refused at once.
  TTempDir dir;
  const int64_t entries = VdiMaxTableEntries;
  const int64_t tableAt = 512;
  // Rounds the end of the table up to the next whole sector, since the data area must not overlap
  // the table.
  const int64_t dataAt = (tableAt + entries * 4 + 511) / 512 * 512;
  // Room for exactly one slot, so slot 0 is inside the file and the entries cannot be refused for
  // pointing outside it.
  const int64_t fileSize = dataAt + 512;
  const std::string path = dir / "hostile.vdi";
  MakeSparseFile(path, static_cast<uint64_t>(fileSize));
  // The buffer covers the file from byte 0, so the VdiHeader offsets index it directly. It ends at
  // 472, before the table at 512.
  TBytes header(static_cast<size_t>(VdiHeader::PreHeaderSize + 400), 0);
  WriteLe32(header, VdiHeader::Signature, VdiSignature);
  WriteLe32(header, VdiHeader::Version, 0x00010001);
  WriteLe32(header, VdiHeader::HeaderSize, 400);
  WriteLe32(header, VdiHeader::ImageType, 1);
  WriteLe32(header, VdiHeader::BlockTableOffset, static_cast<uint64_t>(tableAt));
  WriteLe32(header, VdiHeader::DataOffset, static_cast<uint64_t>(dataAt));
  WriteLe32(header, VdiHeader::LegacyGeometry + VdiHeader::GeometrySectorSize, 512);
  // Disk size, block size and table length agree with one another, so the cheaper consistency
  // checks pass and the reader gets as far as the entries.
  WriteLe64(header, VdiHeader::DiskSize, static_cast<uint64_t>(entries * 512));
  WriteLe32(header, VdiHeader::BlockSize, 512);
  WriteLe32(header, VdiHeader::BlocksInTable, static_cast<uint64_t>(entries));
  // Matches the table, in which all entries name slot 0, so the allocated count gives no reason to
  // refuse the image.
  WriteLe32(header, VdiHeader::BlocksAllocated, static_cast<uint64_t>(entries));
  PatchFileBytes(path, 0, header);
  // Confirms that the file system kept the hole, so that the table costs under 1 MiB on disk.
  ASSERT_LT(AllocatedSize(path), 1u << 20);

  // Taken after the file is built, so the difference below reflects opening it and not the setup.
  const int64_t before = PeakMemory();
  try {
    TVdiContainer disk(TImageFile::Open(path));
    ADD_FAILURE() << "a table naming one slot for every block was accepted";
  } catch (const EParseError& e) {
    EXPECT_STREQ(e.what(), "A block or table overlaps another structure");
  }
  // An eighth of the 2 GiB table, so the reader cannot pass by holding the whole table in memory.
  EXPECT_LT(PeakMemory() - before, 256 * MiB);
}

// A valid one-block VDI of 512-byte blocks whose file runs on into a 15 TiB hole: the
// check for two entries on one slot follows the table (one entry), not the file's
// apparent size (30 G slots, almost 4 GB of bits).
TEST(VdiReader, SparseTailCostsNothingInTheSlotCheck) {
  // The rest runs only where InMemoryCap returns true; otherwise the test ends here without a
  // failure.
  if (!InMemoryCap(256)) return;
  TTempDir dir;
  const std::string path = dir / "tail.vdi";
  const int64_t tableAt = 512;
  const int64_t dataAt = 1024;
  // 15 TiB: a 16 TiB file passes what some file systems hold.
  MakeSparseFile(path, static_cast<uint64_t>(int64_t{15} << 40));
  TBytes header(static_cast<size_t>(VdiHeader::PreHeaderSize + 400), 0);
  WriteLe32(header, VdiHeader::Signature, VdiSignature);
  WriteLe32(header, VdiHeader::Version, 0x00010001);
  WriteLe32(header, VdiHeader::HeaderSize, 400);
  WriteLe32(header, VdiHeader::ImageType, 1);
  WriteLe32(header, VdiHeader::BlockTableOffset, static_cast<uint64_t>(tableAt));
  WriteLe32(header, VdiHeader::DataOffset, static_cast<uint64_t>(dataAt));
  WriteLe32(header, VdiHeader::LegacyGeometry + VdiHeader::GeometrySectorSize, 512);
  // One 512-byte block, one table entry and an allocated count of 1: a consistent image whose only
  // oddity is the length of its file.
  WriteLe64(header, VdiHeader::DiskSize, 512);
  WriteLe32(header, VdiHeader::BlockSize, 512);
  WriteLe32(header, VdiHeader::BlocksInTable, 1);
  WriteLe32(header, VdiHeader::BlocksAllocated, 1);
  PatchFileBytes(path, 0, header);
  // The hole would read as zeros anyway; writing the entry makes the mapping explicit.
  PatchFileBytes(path, static_cast<uint64_t>(tableAt), {0, 0, 0, 0});  // block 0 in slot 0
  // A value other than zero, so the final comparison shows that the block was read from slot 0 and
  // not from the hole around it.
  PatchFileBytes(path, static_cast<uint64_t>(dataAt), std::vector<uint8_t>(512, 0x5A));
  ASSERT_LT(AllocatedSize(path), 1u << 20);

  // Opening must succeed here, unlike in the test before: a long tail after the last slot is no
  // reason to refuse an image.
  TVdiContainer disk(TImageFile::Open(path));
  EXPECT_EQ(disk.BlockState(0), TBlockState::bsPresent);
  std::vector<uint8_t> got(512);
  disk.ReadAt(0, got.data(), 512);
  EXPECT_EQ(got, std::vector<uint8_t>(512, 0x5A));
}

}  // namespace
}  // namespace pelmor::test
