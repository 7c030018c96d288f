// The VHD reader against images made by qemu-img, its sector bitmaps, and its refusals
// of damaged, differencing and hostile images built by patching single fields.
#include "engine/containers/vhd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "tests/support/containertest.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"
#include "tests/support/qemu.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {

// Tail of the refusals that are declined as damaged, where a checksum, a footer or its copy does
// not hold. The expected texts are built by appending it to the first half of the message.
const char* const HyperV = "; open and cleanly close the disk in Hyper-V first";

// ---------------------------------------------------------------------------------
// Fields of a fixture

uint64_t FooterAt(const TFixtureImage& f) { return f.Size() - 512; }
// Takes the offset rather than finding the footer itself, so that the copy at offset 0 can be
// resealed as well as the footer at the end. VhdChecksum leaves the checksum field out of its sum,
// so the stale value need not be cleared first.
void FixFooterChecksum(TFixtureImage& f, uint64_t at) {
  f.PutBe32(at + VhdFooter::Checksum,
            VhdChecksum(f.Bytes().data() + at, 512, VhdFooter::Checksum));
}
// Follows the data offset in the footer at the end, not the one in the copy at 0. That footer must
// therefore be in its place, in the last 512 bytes, before this or any helper built on it is
// called.
uint64_t HeaderAt(const TFixtureImage& f) { return f.GetBe64(FooterAt(f) + VhdFooter::DataOffset); }
void FixHeaderChecksum(TFixtureImage& f) {
  const uint64_t at = HeaderAt(f);
  f.PutBe32(at + VhdDynamicHeader::Checksum,
            VhdChecksum(f.Bytes().data() + at, 1024, VhdDynamicHeader::Checksum));
}
// Runs the patch first and reseals the header afterwards, so a case fails for the field it changed
// and not for the checksum. The header is looked up again for the resealing, so a patch must leave
// the footer's data offset alone.
void PatchHeader(TFixtureImage& f, const std::function<void(uint64_t at)>& patch) {
  patch(HeaderAt(f));
  FixHeaderChecksum(f);
}
// Read through the header each time, so PutBat and GetBat keep working after RelocateBat has moved
// the table.
uint64_t BatAt(const TFixtureImage& f) { return f.GetBe64(HeaderAt(f) + VhdDynamicHeader::TableOffset); }
// The value is the sector number where the block's bitmap starts, with 0xFFFFFFFF for an unused
// entry. The BAT has no checksum, so nothing needs resealing after it.
void PutBat(TFixtureImage& f, uint64_t index, uint64_t value) { f.PutBe32(BatAt(f) + 4 * index, value); }
uint64_t GetBat(const TFixtureImage& f, uint64_t index) { return f.GetBe32(BatAt(f) + 4 * index); }

// Moves the BAT to the end of the file (before the footer) with room for `entries`
// entries, the extra ones unused, and records the new count.
void RelocateBat(TFixtureImage& f, uint64_t entries) {
  // The count, the old entries and the footer are all taken before the resize: the new table
  // starts where the footer lies now, and afterwards the last 512 bytes are no longer a footer to
  // find the header by.
  const uint64_t oldEntries = f.GetBe32(HeaderAt(f) + VhdDynamicHeader::MaxTableEntries);
  std::vector<uint8_t> old(f.Bytes().begin() + static_cast<long>(BatAt(f)),
                           f.Bytes().begin() + static_cast<long>(BatAt(f) + 4 * oldEntries));
  std::vector<uint8_t> footer(f.Bytes().end() - 512, f.Bytes().end());
  const uint64_t at = f.Size() - 512;
  // The table is padded to whole sectors so the footer after it stays aligned: 20 entries take 80
  // bytes and get 512, 4101 entries take 16404 bytes and get 16896.
  const uint64_t room = (4 * entries + 511) / 512 * 512;
  f.Resize(at + room + 512);
  // The 0xFF fill goes in first and makes every entry unused; the old entries then overwrite the
  // front of it. The footer has to be back at the end before PatchHeader runs, since the header is
  // found through it.
  f.Fill(at, room, 0xFF).PutBytes(at, old).PutBytes(at + room, footer);
  PatchHeader(f, [&](uint64_t h) {
    f.PutBe64(h + VhdDynamicHeader::TableOffset, at);
    f.PutBe32(h + VhdDynamicHeader::MaxTableEntries, entries);
  });
}

// A raw disk with data at a few places, the last sector included.
std::string MakeVhdRawSource(const TTempDir& dir, int64_t size) {
  return MakeRandomRawSource(dir, size, 777, size / 2 + 4096);
}

// Hands back whatever the constructor threw, of any type, or null when the image was accepted. The
// refusal table rethrows it, so it sees the original exception with its class, reason and text.
std::exception_ptr OpenError(const std::string& path) {
  try {
    TVhdContainer disk(TImageFile::Open(path));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------
// Images made by qemu-img

class VhdQemuSource : public ::testing::TestWithParam<const char*> {};

// Uses qemu as the judge three times: the fields against what was asked of qemu-img, the block
// states and offsets against qemu's own map, and the bytes against a raw copy that received the
// same writes.
TEST_P(VhdQemuSource, StatesAndBytesAgreeWithQemu) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  RegisterContainerClasses();
  const std::string subformat = GetParam();
  const bool fixed = subformat == "fixed";
  TTempDir dir;
  // Not a whole number of 2 MiB blocks: the last block is partial.
  const int64_t size = 25 * MiB + 3 * 512;
  const std::string raw = MakeVhdRawSource(dir, size);
  const std::string vhd = dir / "disk.vhd";
  // With force_size=on the disk keeps the exact size asked for; otherwise qemu may round it to a
  // cylinder/head/sector geometry, and the size check below would fail.
  RunOrFail("qemu-img convert -f raw -O vpc -o subformat=" + subformat + ",force_size=on " +
            ShellQuote(raw) + " " + ShellQuote(vhd));
  // More data written through qemu itself, into the raw copy too.
  RunOrFail("qemu-io -f vpc -c 'write -P 0xcd 3M 1M' " + ShellQuote(vhd));
  PatchFileBytes(raw, 3 * MiB, std::vector<uint8_t>(MiB, 0xCD));
  // Settles that the raw copy and the VHD agree in qemu's eyes before our reader is tried, so a
  // later byte mismatch points to the reader and not to the setup.
  RunOrFail("qemu-img compare -q -f raw -F vpc " + ShellQuote(raw) + " " + ShellQuote(vhd));

  std::unique_ptr<TContainer> opened = OpenImage(vhd);
  auto* disk = dynamic_cast<TVhdContainer*>(opened.get());
  // Fatal on purpose, because every check below goes through this pointer.
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->Format(), TContainerFormat::cfVhd);
  EXPECT_EQ(disk->VirtualSize(), size);
  EXPECT_EQ(disk->DiskType(), fixed ? 2 : 3);
  // A fixed disk stores no block size; the reader presents it in blocks of 1 MiB. The size here
  // gives 26 such blocks, or 13 of 2 MiB on the dynamic disk, the partial last one counted in
  // both.
  EXPECT_EQ(disk->BlockSize(), fixed ? MiB : 2 * MiB);
  EXPECT_EQ(disk->BlockCount(), (size + disk->BlockSize() - 1) / disk->BlockSize());
  // qemu signs its footer "qem2" instead of "qemu" when force_size is on.
  EXPECT_EQ(disk->CreatorApplication(), "qem2");
  // A result of 0 from rfind with start position 0 means the text begins with this prefix.
  EXPECT_EQ(disk->Details().rfind("VHD disk id {", 0), 0u) << disk->Details();
  EXPECT_NE(disk->Details().find(Format(", geometry %d/%d/%d",
                                        {disk->Cylinders(), disk->Heads(), disk->SectorsPerTrack()})),
            std::string::npos);

  // A block is present exactly where qemu maps data into the file.
  const std::vector<TQemuMapRun> map = QemuMap(vhd, "vpc");
  TBlockCounts counted;
  for (int64_t b = 0; b < disk->BlockCount(); ++b) {
    const int64_t start = b * disk->BlockSize();
    // Clipped to the disk's end: on the dynamic disk the last block starts at 24 MiB and covers
    // only 1 MiB + 1536 bytes.
    const int64_t length = std::min(disk->BlockSize(), size - start);
    bool data = false;
    // Both ranges are half-open, so a run that ends exactly where the block starts does not count,
    // while one shared byte is enough to make the block present.
    for (const TQemuMapRun& r : map)
      if (r.Data && r.Start < start + length && start < r.Start + r.Length) data = true;
    const TBlockState state = disk->BlockState(b);
    counted[state] += 1;
    // A fixed disk has every block in the file, so all are expected present even where qemu's map
    // reports no data.
    EXPECT_EQ(state, data || fixed ? TBlockState::bsPresent : TBlockState::bsAbsent) << "block " << b;
    if (!fixed && data) {
      // qemu names where the block's data lies: after the sector bitmap.
      for (const TQemuMapRun& r : map)
        if (r.Data && r.Start == start) {
          // Offsets can be compared only for a run that begins at the block's first byte; a run
          // that begins further in names a later place in the file and is passed over.
          EXPECT_EQ(r.Offset, disk->BlockOffset(b)) << "block " << b;
        }
    }
  }
  EXPECT_EQ(disk->BlockCounts(), counted);
  // Present and absent must add up to all blocks, which shows that this reader puts no block in
  // another state, such as zero.
  EXPECT_EQ(counted.Present() + counted.Absent(), disk->BlockCount());
  if (!fixed) {
    // Guards the test itself: without an absent block in the dynamic image, the absent branch
    // above would go untested.
    EXPECT_LT(counted.Present(), disk->BlockCount());
  }

  std::unique_ptr<TImageFile> rawFile = TImageFile::Open(raw);
  // Pieces of 3 MiB do not line up with 2 MiB blocks, so single reads cross block borders: the
  // first covers block 0 and half of block 1, the second starts in the middle of block 1. The last
  // is cut to the 1 MiB + 1536 bytes that remain.
  std::vector<uint8_t> got(static_cast<size_t>(3 * MiB)), want(got.size());
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(got.size())) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(got.size(), size - at));
    disk->ReadAt(at, got.data(), n);
    rawFile->ReadAt(at, want.data(), n);
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), static_cast<size_t>(n))) << "piece at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Subformats, VhdQemuSource, ::testing::Values("dynamic", "fixed"));

TEST(VhdReader, FoundBySignatureAndByRequestedFormat) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  // A fixed disk has its footer only at the end; a dynamic one also at 0.
  for (const char* subformat : {"fixed", "dynamic"}) {
    // The .img ending gives no hint of the format, so the image has to be recognised by its
    // content.
    const std::string path = dir / (std::string(subformat) + ".img");
    RunOrFail("qemu-img create -q -f vpc -o subformat=" + std::string(subformat) +
              ",force_size=on " + ShellQuote(path) + " 6M");
    EXPECT_TRUE(TVhdContainer::ClassObject().Probe(*TImageFile::Open(path))) << subformat;
    EXPECT_NE(dynamic_cast<TVhdContainer*>(OpenImage(path).get()), nullptr) << subformat;
    EXPECT_NE(dynamic_cast<TVhdContainer*>(OpenImage(path, TContainerFormat::cfVhd).get()), nullptr);
  }
  const std::string shortFile = dir / "short.vhd";
  // One byte short of a footer. Probing such a file must answer false, while opening it as a VHD
  // is a parse error, as the refusal table below expects.
  WriteFileBytes(shortFile, std::vector<uint8_t>(511, 0));
  EXPECT_FALSE(TVhdContainer::ClassObject().Probe(*TImageFile::Open(shortFile)));
}

TEST(VhdReader, HelpersFollowTheFormat) {
  // One bit per 512-byte sector, rounded up to whole sectors. A 2 MiB block has 4096 sectors, so
  // 4096 bits fill exactly 512 bytes; a 512-byte block needs one bit and still takes a whole
  // sector.
  EXPECT_EQ(VhdBitmapSize(512), 512);
  EXPECT_EQ(VhdBitmapSize(512 * 1024), 512);
  EXPECT_EQ(VhdBitmapSize(2 * MiB), 512);
  EXPECT_EQ(VhdBitmapSize(4 * MiB), 1024);
  EXPECT_EQ(VhdBitmapSize(256 * MiB), 65536);
  // Ones' complement of the byte sum, the field itself left out.
  TBytes b(16, 0);
  b[0] = 1;
  b[1] = 2;
  b[8] = 0xFF;  // inside the field at 8
  // Only 1 + 2 is summed; the 0xFF at offset 8 belongs to the four-byte field and must not count.
  EXPECT_EQ(VhdChecksum(b, 8), ~uint32_t{3});
  WriteBe32(b, 8, ~uint32_t{3});
  EXPECT_TRUE(VhdChecksumValid(TParseBuffer("b", b, 0), 8));
  // The field would need bytes 13 to 16 of a 16-byte buffer; 12 is the last offset where it fits.
  EXPECT_THROW(VhdChecksum(b, 13), EPmrError);
  // The unique id keeps its bytes in stored order in the text form.
  TBytes id(16, 0);
  for (size_t i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0x10 + i);
  const TGuid guid = ReadVhdGuid(TParseBuffer("id", id, 0), 0);
  // A GUID with the usual little-endian first fields would print as {13121110-1514-1716-...}; here
  // the text follows the stored bytes, and the write below must restore them unchanged.
  EXPECT_EQ(GuidToString(guid), "{10111213-1415-1617-1819-1A1B1C1D1E1F}");
  TBytes back(16, 0);
  WriteVhdGuid(back, 0, guid);
  EXPECT_EQ(back, id);
}

// ---------------------------------------------------------------------------------
// Patched images

class VhdPatched : public TPatchedImageTest<VhdPatched, TVhdContainer> {
 public:
  // 10 MiB in 2 MiB blocks with data in block 1 only (qemu puts it at sector 4).
  static std::vector<TNeededTool> Tools() {
    return {{"qemu-img", "qemu-utils"}, {"qemu-io", "qemu-utils"}};
  }
  static std::string MakeBase(const TTempDir& dir) {
    const std::string vhd = dir / "base.vhd";
    RunOrFail("qemu-img create -q -f vpc -o subformat=dynamic,force_size=on " + ShellQuote(vhd) +
              " 10M");
    // The write covers the second half of block 1, which spans 2 to 4 MiB. One write allocates the
    // whole block, and its first half reads as zeros.
    RunOrFail("qemu-io -f vpc -c 'write -P 0xcd 3M 1M' " + ShellQuote(vhd));
    return vhd;
  }
  static const char* PatchedName() { return "patched.vhd"; }
};

// Pins the layout that the patches below take for granted, such as the BAT at 1536 and the bitmap
// at sector 4. If qemu ever placed things differently, this test would tell why the others fail.
TEST_F(VhdPatched, BaseImageHasItsLayout) {
  std::unique_ptr<TVhdContainer> disk = Open(base_);
  EXPECT_EQ(disk->DataOffset(), 512);
  EXPECT_EQ(disk->TableOffset(), 1536);
  EXPECT_EQ(disk->MaxTableEntries(), 5);
  EXPECT_EQ(disk->BitmapSize(), 512);
  EXPECT_EQ(disk->BitmapBytesUsed(), 512);
  EXPECT_EQ(GetBat(base_, 1), 4u);
  EXPECT_EQ(disk->BlockOffset(1), 4 * 512 + 512);
  EXPECT_EQ(disk->PresentCount(), 1);
  EXPECT_EQ(disk->AbsentCount(), 4);
  // In file order: footer copy, dynamic header, five BAT entries, bitmap, block data, footer. The
  // 492 bytes of padding between the BAT's end at 1556 and sector 4 at 2048 are claimed by nobody.
  EXPECT_EQ(disk->Claims().Total(), 512 + 1024 + 20 + 512 + 2 * MiB + 512);
}

TEST_F(VhdPatched, SectorsTheBitmapMarksAbsentReadAsZeros) {
  // Block 1 starts at sector 4; its data (0xCD from 1 MiB into the block) follows the
  // 512-byte bitmap. Sector 2048 of the block is the first 0xCD sector.
  TFixtureImage f = base_;
  const uint64_t bitmap = 4 * 512;
  // Bits run from the most significant down, so clearing the top bit of byte 256 drops sector 2048
  // alone. The 0xCD data stays in the file, so zeros in the read can only come from the bitmap.
  f.PutU8(bitmap + 2048 / 8, 0x7F);  // sector 2048 absent, 2049..2055 present
  std::unique_ptr<TVhdContainer> disk = Open(f);
  // Prefilled with 0xEE so that a reader which merely skips the absent sector, leaving the buffer
  // untouched, is caught.
  std::vector<uint8_t> got(1024, 0xEE);
  disk->ReadAt(3 * MiB, got.data(), 1024);
  EXPECT_TRUE(IsAllZero(got.data(), 512));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 512, got.end()), std::vector<uint8_t>(512, 0xCD));
  // A read inside one sector, across the absent sector's end.
  std::vector<uint8_t> across(200, 0xEE);
  // Starts 400 bytes into the absent sector: its last 112 bytes read as zeros, and the other 88
  // come from sector 2049.
  disk->ReadAt(3 * MiB + 400, across.data(), 200);
  EXPECT_TRUE(IsAllZero(across.data(), 112));
  EXPECT_EQ(std::vector<uint8_t>(across.begin() + 112, across.end()), std::vector<uint8_t>(88, 0xCD));
  // The state stays present: the bitmap only decides what a read returns.
  EXPECT_EQ(disk->BlockState(1), TBlockState::bsPresent);
}

TEST_F(VhdPatched, OnlyTheBitmapBytesThatDescribeSectorsCount) {
  // With 512 KiB blocks the 512-byte bitmap describes 1024 sectors in its first 128
  // bytes; the rest of it is padding whatever it holds.
  TFixtureImage f = base_;
  // Blocks a quarter of the size turn the 10 MiB disk from 5 blocks into 20, so the table has to
  // grow along with this change before the image can be opened.
  PatchHeader(f, [&](uint64_t h) { f.PutBe32(h + VhdDynamicHeader::BlockSize, 512 * 1024); });
  RelocateBat(f, 20);
  PutBat(f, 5, 4);  // block 5 = bytes 2.5 MiB..3 MiB, stored at sector 4 + bitmap
  // RelocateBat carried over the old entry 1, which also points at sector 4; left in place it
  // would make two blocks share the same storage.
  PutBat(f, 1, 0xFFFFFFFF);
  // Clears just the padding. The first 128 bytes keep the bits qemu set, so all 1024 sectors stay
  // present, and a reader that gave the padding meaning would show it here.
  f.Fill(4 * 512 + 128, 512 - 128, 0);
  f.Fill(4 * 512 + 512, 512 * 1024, 0xAB);
  std::unique_ptr<TVhdContainer> disk = Open(f);
  EXPECT_EQ(disk->BitmapBytesUsed(), 128);
  std::vector<uint8_t> got(512 * 1024);
  disk->ReadAt(5 * 512 * 1024, got.data(), static_cast<int32_t>(got.size()));
  EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0xAB));
}

// Each case changes one thing in the sound base image and states the exception class, the reason
// and the full message. The texts also fix the order of the checks, since some patches break more
// than one rule.
TEST_F(VhdPatched, RefusesDamagedDifferencingAndInconsistentImages) {
  using C = TErrorClass;
  using R = TReasonKind;
  const uint64_t size = base_.Size();
  // Patches the footer at the end and reseals it, so the change gets past the checksum. The copy
  // at offset 0 keeps its old values. Cases that test the checksum itself patch the image without
  // this wrapper.
  auto footer = [](const std::function<void(TFixtureImage&, uint64_t)>& patch) {
    return [patch](TFixtureImage& f) {
      patch(f, FooterAt(f));
      FixFooterChecksum(f, FooterAt(f));
    };
  };
  // The same for the dynamic header, resealed by PatchHeader.
  auto header = [](const std::function<void(TFixtureImage&, uint64_t)>& patch) {
    return [patch](TFixtureImage& f) { PatchHeader(f, [&](uint64_t h) { patch(f, h); }); };
  };
  // Several cases sit right on a border. A block at sector 5 starts at 2560 and ends 512 bytes
  // past the footer's start; a BAT at size - 520 has 20 bytes and runs 12 into the footer. Both
  // lie within the file's length, yet count as outside, because the footer's sector is not
  // available to them.
  const std::vector<TRefusalCase> cases = {
      {"shorter than a footer", [](TFixtureImage& f) { f.Resize(511); }, C::ecParseError,
       R::rkDamaged, "{file}: 511 bytes is too short for a VHD footer"},
      {"not whole sectors", [](TFixtureImage& f) { f.Resize(f.Size() + 100); }, C::ecParseError,
       R::rkDamaged, Format("{file}: %d bytes is not a whole number of sectors", {size + 100})},
      {"footer at the end damaged, copy sound",
       [](TFixtureImage& f) { f.PutText(FooterAt(f), "CONECTIX"); }, C::ecDeclined, R::rkDamaged,
       std::string("The footer at the end of the file is missing or damaged") + HyperV},
      {"no footer at all",
       [](TFixtureImage& f) { f.PutText(FooterAt(f), "CONECTIX").PutText(0, "CONECTIX"); },
       C::ecParseError, R::rkDamaged, "No VHD footer"},
      {"footer checksum", [](TFixtureImage& f) { f.PutU8(FooterAt(f) + 200, 1); }, C::ecDeclined,
       R::rkDamaged, std::string("The footer fails its checksum") + HyperV},
      {"format version 2",
       footer([](TFixtureImage& f, uint64_t at) { f.PutBe32(at + VhdFooter::FileFormatVersion, 0x20000); }),
       C::ecDeclined, R::rkUnsupported, "VHD format version 2 is not supported"},
      {"saved state", footer([](TFixtureImage& f, uint64_t at) { f.PutU8(at + VhdFooter::SavedState, 1); }),
       C::ecDeclined, R::rkSnapshot,
       "The disk is in a saved state; resume or discard the saved state in the hypervisor first"},
      {"differencing type",
       footer([](TFixtureImage& f, uint64_t at) { f.PutBe32(at + VhdFooter::DiskType, 4); }),
       C::ecDeclined, R::rkSnapshot, "Differencing disk: merge it into its parent first"},
      {"unknown type", footer([](TFixtureImage& f, uint64_t at) { f.PutBe32(at + VhdFooter::DiskType, 5); }),
       C::ecParseError, R::rkDamaged, "Disk type 5 is not fixed, dynamic or differencing"},
      {"current size above 2040 GiB",
       footer([](TFixtureImage& f, uint64_t at) {
         // One sector above the limit; FixedDiskLimits shows that the limit itself is accepted.
         f.PutBe64(at + VhdFooter::CurrentSize, VhdMaxCurrentSize + 512);
       }),
       C::ecParseError, R::rkDamaged,
       "Current size 2190433321472 is not a positive number of sectors up to 2040 GB"},
      {"current size of no whole sectors",
       footer([](TFixtureImage& f, uint64_t at) { f.PutBe64(at + VhdFooter::CurrentSize, 1000); }),
       C::ecParseError, R::rkDamaged,
       "Current size 1000 is not a positive number of sectors up to 2040 GB"},
      {"dynamic header past the file",
       footer([](TFixtureImage& f, uint64_t at) { f.PutBe64(at + VhdFooter::DataOffset, at - 512); }),
       C::ecParseError, R::rkDamaged, Format("Dynamic header at 0x%x lies outside the file", {size - 1024})},
      {"footer copy damaged", [](TFixtureImage& f) { f.PutU8(300, 1); }, C::ecDeclined,
       R::rkDamaged, std::string("The footer copy at the start of the file is missing or damaged") + HyperV},
      {"footer copy of another disk",
       [](TFixtureImage& f) {
         // Flips a single bit of the id in the copy at offset 0 and reseals the copy, so both
         // footers are valid by themselves and differ only in which disk they name.
         f.PutU8(VhdFooter::UniqueId, f.GetU8(VhdFooter::UniqueId) ^ 1);
         FixFooterChecksum(f, 0);
       },
       C::ecDeclined, R::rkDamaged,
       std::string("The footer copy at the start of the file describes a different disk") + HyperV},
      {"dynamic header without signature", header([](TFixtureImage& f, uint64_t h) { f.PutText(h, "CXSPARSE"); }),
       C::ecParseError, R::rkDamaged, "The dynamic header has no signature"},
      {"dynamic header checksum", [](TFixtureImage& f) { f.PutU8(HeaderAt(f) + 900, 1); },
       C::ecDeclined, R::rkDamaged, std::string("The dynamic header fails its checksum") + HyperV},
      {"dynamic header version 2",
       header([](TFixtureImage& f, uint64_t h) { f.PutBe32(h + VhdDynamicHeader::HeaderVersion, 0x20000); }),
       C::ecDeclined, R::rkUnsupported, "Dynamic header version 2 is not supported"},
      {"parent unique id",
       header([](TFixtureImage& f, uint64_t h) { f.PutU8(h + VhdDynamicHeader::ParentUniqueId + 15, 1); }),
       C::ecDeclined, R::rkSnapshot, "Differencing disk: it names a parent; merge it into its parent first"},
      {"parent name",
       header([](TFixtureImage& f, uint64_t h) { f.PutBe16(h + VhdDynamicHeader::ParentName, 'p'); }),
       C::ecDeclined, R::rkSnapshot, "Differencing disk: it names a parent; merge it into its parent first"},
      {"parent locator",
       header([](TFixtureImage& f, uint64_t h) {
         // The last of the eight locator slots, so a reader that looked at the first one only
         // would miss it.
         f.PutText(h + VhdDynamicHeader::ParentLocators + 7 * VhdDynamicHeader::ParentLocatorSize, "W2ku");
       }),
       C::ecDeclined, R::rkSnapshot,
       "Differencing disk: it has a parent locator; merge it into its parent first"},
      {"block size of 3 MiB",
       header([](TFixtureImage& f, uint64_t h) { f.PutBe32(h + VhdDynamicHeader::BlockSize, 3 * MiB); }),
       C::ecParseError, R::rkDamaged, "Block size 3145728 is not a power of two in 512..268435456"},
      {"too few entries",
       header([](TFixtureImage& f, uint64_t h) { f.PutBe32(h + VhdDynamicHeader::MaxTableEntries, 4); }),
       C::ecParseError, R::rkDamaged, "BAT of 4 entries cannot cover 5 blocks"},
      {"4097 spare entries",
       header([](TFixtureImage& f, uint64_t h) { f.PutBe32(h + VhdDynamicHeader::MaxTableEntries, 5 + 4097); }),
       C::ecParseError, R::rkDamaged, "BAT of 4102 entries is far past the 5 blocks of the disk"},
      {"BAT past the file",
       header([](TFixtureImage& f, uint64_t h) { f.PutBe64(h + VhdDynamicHeader::TableOffset, f.Size() - 520); }),
       C::ecParseError, R::rkDamaged, Format("BAT at 0x%x (5 entries) lies outside the file", {size - 520})},
      {"BAT inside the dynamic header",
       [](TFixtureImage& f) {
         std::vector<uint8_t> bat(f.Bytes().begin() + 1536, f.Bytes().begin() + 1556);
         // The entries are written inside the patch because they land within the header's own 1024
         // bytes; written after it, they would break the checksum and hide the overlap.
         PatchHeader(f, [&](uint64_t h) {
           f.PutBe64(h + VhdDynamicHeader::TableOffset, 1024).PutBytes(1024, bat);
         });
       },
       C::ecParseError, R::rkDamaged, "A block or table overlaps another structure"},
      {"spare entry in use",
       [](TFixtureImage& f) {
         // No move is needed for one more entry: the sixth lies at 1556, in the padding before
         // sector 4.
         PatchHeader(f, [&](uint64_t h) { f.PutBe32(h + VhdDynamicHeader::MaxTableEntries, 6); });
         // Sector 4 already belongs to block 1, but the expected message shows that the entry is
         // refused for lying beyond the disk, not for the overlap.
         PutBat(f, 5, 4);
       },
       C::ecParseError, R::rkDamaged, "BAT entry 5 allocates a block beyond the 10485760-byte disk"},
      {"block at sector 0", [](TFixtureImage& f) { PutBat(f, 2, 0); }, C::ecParseError,
       R::rkDamaged, Format("Block 2 at 0x0 lies outside the %d-byte file", {size})},
      {"block reaching the footer", [](TFixtureImage& f) { PutBat(f, 2, 5); }, C::ecParseError,
       R::rkDamaged, Format("Block 2 at 0xA00 lies outside the %d-byte file", {size})},
      {"two entries on one block", [](TFixtureImage& f) { PutBat(f, 3, 4); }, C::ecParseError,
       R::rkDamaged, "A block or table overlaps another structure"},
      {"block over the BAT", [](TFixtureImage& f) { PutBat(f, 1, 3); },
       C::ecParseError, R::rkDamaged, "A block or table overlaps another structure"},
  };
  RunRefusalTable(base_, dir_, "disk.vhd", cases, [](const std::string& path) {
    if (std::exception_ptr e = OpenError(path)) std::rethrow_exception(e);
  });
}

TEST_F(VhdPatched, SpareEntriesUpTo4096AreAcceptedWhenUnused) {
  TFixtureImage f = base_;
  // 4101 entries take 16404 bytes, which would run from 1536 far into block 1, so the table has to
  // move to the end of the file.
  RelocateBat(f, 5 + 4096);
  std::unique_ptr<TVhdContainer> disk = Open(f);
  EXPECT_EQ(disk->MaxTableEntries(), 4101);
  EXPECT_EQ(disk->AbsentCount(), 4);
  EXPECT_EQ(disk->PresentCount(), 1);
  disk.reset();
  // The very last spare entry, to show that the check reaches the end of the table and not just
  // the entries that cover the disk.
  PutBat(f, 4100, 4);
  EXPECT_THROW(Open(f), EParseError);
}

TEST(VhdReader, FixedDiskLimits) {
  TTempDir dir;
  // A fixed disk of 1,000,000 sectors: 1 MiB blocks at their own offsets.
  auto fixed = [&](int64_t currentSize, int64_t fileSize) {
    const std::string path = dir / "fixed.vhd";
    ::unlink(path.c_str());
    // Sparse, so even the file of 2040 GiB takes next to no space on disk.
    MakeSparseFile(path, static_cast<uint64_t>(fileSize));
    TBytes footer(512, 0);
    WriteText(footer, VhdFooter::Cookie, "conectix");
    WriteBe32(footer, VhdFooter::FileFormatVersion, 0x10000);
    // All ones means that no dynamic header follows, as is usual for a fixed disk.
    WriteBe64(footer, VhdFooter::DataOffset, ~uint64_t{0});
    WriteBe64(footer, VhdFooter::CurrentSize, static_cast<uint64_t>(currentSize));
    WriteBe32(footer, VhdFooter::DiskType, 2);
    // Summed last, when all other fields are in place; a field written after it would invalidate
    // the footer.
    WriteBe32(footer, VhdFooter::Checksum, VhdChecksum(footer, VhdFooter::Checksum));
    // The place follows the file size and not the disk size, so the two can disagree and the
    // footer is still found at the end.
    PatchFileBytes(path, static_cast<uint64_t>(fileSize - 512), footer);
    return path;
  };
  {
    TVhdContainer disk(TImageFile::Open(fixed(1000000 * 512LL, 1000000 * 512LL + 512)));
    EXPECT_EQ(disk.BlockSize(), MiB);
    // 512,000,000 bytes are 488.28 blocks of 1 MiB, so the partial last one makes 489.
    EXPECT_EQ(disk.BlockCount(), 489);
    // A fixed disk's data starts at byte 0 of the file with no bitmaps in between, so a block's
    // offset is its index times 1 MiB.
    EXPECT_EQ(disk.BlockOffset(3), 3 * MiB);
    EXPECT_EQ(disk.BlockCounts().Present(), 489);
  }
  // The largest size allowed, matched by the refusal one sector above it just below.
  EXPECT_NO_THROW(TVhdContainer(TImageFile::Open(fixed(VhdMaxCurrentSize, VhdMaxCurrentSize + 512))));
  const std::string big = fixed(VhdMaxCurrentSize + 512, VhdMaxCurrentSize + 1024);
  try {
    TVhdContainer disk(TImageFile::Open(big));
    ADD_FAILURE() << "2040 GiB + 512 was accepted";
  } catch (const EParseError& e) {
    EXPECT_STREQ(e.what(), "Current size 2190433321472 is not a positive number of sectors up to 2040 GB");
  }
  try {
    // The file is as long as the disk, so the footer takes the place of the last data sector;
    // 8388608 + 512 = 8389120 bytes would be needed.
    TVhdContainer disk(TImageFile::Open(fixed(8 * MiB, 8 * MiB)));
    ADD_FAILURE() << "a fixed disk one sector short was accepted";
  } catch (const EParseError& e) {
    EXPECT_STREQ(e.what(), "A fixed disk of 8388608 bytes needs a 8389120-byte file, this one is 8388608");
  }
}

TEST(VhdReader, HostileTableOfASparseFileIsRefusedInLittleMemory) {
  // 512-byte blocks and the largest BAT (2 GiB of entries), all of it a hole: a few KiB
  // on disk. The first entry reads as 0 and is refused before the rest is held.
  TTempDir dir;
  const int64_t entries = VhdMaxTableEntries;
  const int64_t batAt = 1536;
  // The table is rounded up to whole sectors and the footer's 512 bytes are added, since a file
  // that is not whole sectors is refused before the table is looked at.
  const int64_t fileSize = (batAt + entries * 4 + 511) / 512 * 512 + 512;
  const std::string path = dir / "hostile.vhd";
  MakeSparseFile(path, static_cast<uint64_t>(fileSize));
  TBytes footer(512, 0);
  WriteText(footer, VhdFooter::Cookie, "conectix");
  WriteBe32(footer, VhdFooter::FileFormatVersion, 0x10000);
  WriteBe64(footer, VhdFooter::DataOffset, 512);
  // One 512-byte block per entry: the table covers the disk exactly, with neither missing nor
  // spare entries, so the entry count gives no ground for refusal.
  WriteBe64(footer, VhdFooter::CurrentSize, static_cast<uint64_t>(entries) * 512);
  WriteBe32(footer, VhdFooter::DiskType, 3);
  WriteBe32(footer, VhdFooter::Checksum, VhdChecksum(footer, VhdFooter::Checksum));
  // Zeros leave the parent id, name and locators empty, so the image is not taken for a
  // differencing disk.
  TBytes header(1024, 0);
  WriteText(header, VhdDynamicHeader::Cookie, "cxsparse");
  WriteBe64(header, VhdDynamicHeader::TableOffset, batAt);
  WriteBe32(header, VhdDynamicHeader::HeaderVersion, 0x10000);
  WriteBe32(header, VhdDynamicHeader::MaxTableEntries, static_cast<uint64_t>(entries));
  WriteBe32(header, VhdDynamicHeader::BlockSize, 512);
  WriteBe32(header, VhdDynamicHeader::Checksum, VhdChecksum(header, VhdDynamicHeader::Checksum));
  // The same bytes go to offset 0 and to the end, so the comparison of the two footers passes and
  // the reader gets as far as the table.
  PatchFileBytes(path, 0, footer);
  PatchFileBytes(path, 512, header);
  PatchFileBytes(path, static_cast<uint64_t>(fileSize - 512), footer);
  // Makes sure the hole really is one: on a file system without sparse files the image would take
  // more than 2 GiB.
  ASSERT_LT(AllocatedSize(path), 1u << 20);

  const int64_t before = PeakMemory();
  try {
    TVhdContainer disk(TImageFile::Open(path));
    ADD_FAILURE() << "a table of zeros was accepted";
  } catch (const EParseError& e) {
    // The error names block 0, so the reader stopped at the first entry of the table.
    EXPECT_EQ(std::string(e.what()), Format("Block 0 at 0x0 lies outside the %d-byte file", {fileSize}));
  }
  // Only the growth of the peak since just before the open counts. The limit is an eighth of the 2
  // GiB table, so a reader that loaded the table whole before checking it would fail here.
  EXPECT_LT(PeakMemory() - before, 256 * MiB);
}

}  // namespace
}  // namespace pelmor::test
