// NTFS records and attributes on hand-made bytes: boot-sector geometry, update-sequence
// fix-ups, data runs, attribute headers and index nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/filesystems/ntfs.h"
#include "tests/filesystems/ntfs_testbytes.h"
#include "tests/support/memdisk.h"

namespace pelmor {
namespace {

using namespace pelmor::ntfstest;

using test::TMemoryDisk;

// A boot sector for a volume of `length` bytes.
TBytes BootSector(uint16_t bytesPerSector, uint8_t clusterCode, int64_t totalSectors,
                  int64_t mftCluster, uint8_t entryCode) {
  namespace B = NtfsBootLayout;
  // The sector starts zeroed, so a field that is not written below reads as 0. The arguments go in
  // unchecked, which lets a case state a broken geometry.
  TBytes b(512, 0);
  std::memcpy(b.data() + B::OemName, "NTFS    ", 8);
  WriteLe16(b, B::BytesPerSector, bytesPerSector);
  b[B::SectorsPerCluster] = clusterCode;
  WriteLe64(b, B::TotalSectors, static_cast<uint64_t>(totalSectors));
  WriteLe64(b, B::MftCluster, static_cast<uint64_t>(mftCluster));
  b[B::EntrySizeCode] = entryCode;
  // The 55 AA marker fills the last two bytes of the sector; the probe test clears byte 511 to
  // break it.
  b[B::Signature] = 0x55;
  b[B::Signature + 1] = 0xAA;
  return b;
}

// One boot sector and its expected outcome. ClusterCode and EntryCode are raw bytes: a code such
// as 0xF6 is read as signed, -10, and stands for 2 to the power 10. The three expected sizes are
// not looked at when Error holds a message.
struct TBootCase {
  const char* What;
  uint16_t BytesPerSector;
  uint8_t ClusterCode;
  int64_t TotalSectors;
  int64_t MftCluster;
  uint8_t EntryCode;
  int64_t Length;           // volume length
  int32_t ClusterSize;      // expected, when Error is empty
  int64_t ClusterCount;
  int32_t EntrySize;
  const char* Error;        // expected message, or "" for success
};

class NtfsBootSector : public ::testing::TestWithParam<TBootCase> {};

// Runs each case through ReadBootSector and compares either the derived geometry or the exact
// refusal text and reason.
TEST_P(NtfsBootSector, GeometryOrRefusal) {
  const TBootCase& c = GetParam();
  TBytes disk = BootSector(c.BytesPerSector, c.ClusterCode, c.TotalSectors, c.MftCluster,
                           c.EntryCode);
  disk.resize(4096, 0);  // the container itself may be shorter than the stated volume
  TMemoryDisk container(disk);
  // The volume length is handed over separately from the 4096-byte disk, so a 128 MiB geometry is
  // judged against c.Length without a buffer of that size.
  TNtfs ntfs(container, 0, c.Length);
  if (std::string(c.Error).empty()) {
    ntfs.ReadBootSector();
    EXPECT_EQ(ntfs.ClusterSize, c.ClusterSize);
    EXPECT_EQ(ntfs.ClusterCount, c.ClusterCount);
    EXPECT_EQ(ntfs.MftEntrySize, c.EntrySize);
    // The geometry is held both in the reader's own fields and in Geometry, and the two must agree
    // after the boot sector is read.
    EXPECT_EQ(ntfs.Geometry.ClusterSize, c.ClusterSize);
    EXPECT_EQ(ntfs.Geometry.ClusterCount, c.ClusterCount);
  } else {
    try {
      ntfs.ReadBootSector();
      // FAIL returns from the test body, which suits a test with one case per run. The looping
      // tests below use ADD_FAILURE so that the remaining cases still run.
      FAIL() << "no refusal";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.Error);
      EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
    }
  }
}

constexpr int64_t kMiB = 1048576;

// Worked values: spc8 has 8 * 512 = 4096-byte clusters and 131072 / 8 = 16384 of them. In spcF4
// the code is -12, so a cluster is 4096 sectors or 2 MiB. An entry code of 1 means one cluster,
// 0xF0 means 2^16 bytes and 0xE0 means 2^32, which is refused; 0x80 would be 2^128 and is reported
// as the largest 64-bit value. In tooLong, 2049 * 512 = 1049088 bytes exceed the partition. The
// volume in mftOutside has clusters 0 to 255, so 256 is the first one outside.
INSTANTIATE_TEST_SUITE_P(
    Codes, NtfsBootSector,
    ::testing::Values(
        TBootCase{"spc8", 512, 8, 2048 * 64, 4, 0xF6, 64 * kMiB, 4096, 16384, 1024, ""},
        TBootCase{"spcF4", 512, 0xF4, 4096 * 64, 4, 0xF6, 128 * kMiB, 2097152, 64, 1024, ""},
        TBootCase{"spc0", 512, 0, 2048, 4, 0xF6, kMiB, 0, 0, 0,
                  "NTFS sectors per cluster code 0 is invalid"},
        TBootCase{"spc81", 512, 0x81, 2048, 4, 0xF6, kMiB, 0, 0, 0,
                  "NTFS sectors per cluster code 129 is invalid"},
        TBootCase{"spc3", 512, 3, 2048, 4, 0xF6, kMiB, 0, 0, 0,
                  "NTFS sectors per cluster 3 is not a power of two"},
        TBootCase{"cluster4M", 4096, 0xF6, 1024 * 32, 4, 0xF6, 128 * kMiB, 0, 0, 0,
                  "NTFS cluster size 4194304 exceeds 2 MB"},
        TBootCase{"bps200", 200, 1, 2048, 4, 0xF6, kMiB, 0, 0, 0,
                  "NTFS bytes per sector 200 is invalid"},
        TBootCase{"entry4K", 512, 8, 2048, 4, 1, kMiB, 4096, 256, 4096, ""},
        TBootCase{"entry64K", 512, 8, 2048, 4, 0xF0, kMiB, 4096, 256, 65536, ""},
        TBootCase{"entryE0", 512, 8, 2048, 4, 0xE0, kMiB, 0, 0, 0,
                  "NTFS MFT entry size 4294967296 is invalid"},
        TBootCase{"entry0", 512, 8, 2048, 4, 0, kMiB, 0, 0, 0, "NTFS MFT entry size 0 is invalid"},
        TBootCase{"entry80", 512, 8, 2048, 4, 0x80, kMiB, 0, 0, 0,
                  "NTFS MFT entry size 9223372036854775807 is invalid"},
        TBootCase{"clusters15", 512, 1, 15, 4, 0xF6, kMiB, 0, 0, 0,
                  "NTFS cluster count 15 is implausible"},
        TBootCase{"clusters16", 512, 1, 16, 4, 0xF6, kMiB, 512, 16, 1024, ""},
        TBootCase{"tooLong", 512, 8, 2049, 4, 0xF6, kMiB, 0, 0, 0,
                  "NTFS total sectors 2049 does not fit the 1048576-byte partition"},
        TBootCase{"noSectors", 512, 8, 0, 4, 0xF6, kMiB, 0, 0, 0,
                  "NTFS total sectors 0 does not fit the 1048576-byte partition"},
        TBootCase{"mftOutside", 512, 8, 2048, 256, 0xF6, kMiB, 0, 0, 0,
                  "NTFS $MFT cluster 256 lies outside the volume"},
        TBootCase{"mftNegative", 512, 8, 2048, -1, 0xF6, kMiB, 0, 0, 0,
                  "NTFS $MFT cluster -1 lies outside the volume"}),
    [](const ::testing::TestParamInfo<TBootCase>& info) { return std::string(info.param.What); });

TEST(NtfsProbe, NeedsFullSectorAndExactOemName) {
  // This sector passes the probe; each refusal below changes a copy of it in one respect only.
  const TBytes good = BootSector(512, 8, 2048, 4, 0xF6);
  EXPECT_TRUE(TNtfsReader::ClassObject().Probe(TParseBuffer("boot", good, 0)));

  // Cut to 511 bytes, the sector loses its second marker byte, and the probe has to answer false
  // rather than throw.
  TBytes shortBuffer(good.begin(), good.begin() + 511);
  EXPECT_FALSE(TNtfsReader::ClassObject().Probe(TParseBuffer("boot", shortBuffer, 0)));

  TBytes otherName = good;
  // The replacement keeps the first four letters, so comparing only a "NTFS" prefix would wrongly
  // accept it. The name fills eight bytes from offset 3, padded with spaces.
  std::memcpy(otherName.data() + 3, "NTFSX   ", 8);
  EXPECT_FALSE(TNtfsReader::ClassObject().Probe(TParseBuffer("boot", otherName, 0)));

  TBytes noMarker = good;
  noMarker[511] = 0;
  EXPECT_FALSE(TNtfsReader::ClassObject().Probe(TParseBuffer("boot", noMarker, 0)));
}

// A 1024-byte record with signature, update-sequence array at 48 and sequence number 7.
TBytes ProtectedRecord(const char* signature, size_t size = 1024) {
  TBytes r(size, 0);
  // The filler depends on the position, so a moved or altered byte shows up. The signature, array
  // and tails are written over it afterwards, which is why this loop has to come first.
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(i * 7 + 3);
  std::memcpy(r.data(), signature, 4);
  // The array has one word for the sequence number and one for each sector: 1024 bytes give 3
  // words, 4096 bytes give 9.
  const uint16_t count = static_cast<uint16_t>(size / 512 + 1);
  WriteLe16(r, 4, 48);
  WriteLe16(r, 6, count);
  WriteLe16(r, 48, 7);
  for (uint16_t i = 1; i < count; ++i) {
    // The array keeps the real tail bytes; the tails carry the sequence number.
    WriteLe16(r, 48 + 2 * i, 0xA000u + i);
    // For i = 1 and 2 the tails are at 510 and 1022, the last two bytes of each 512-byte sector.
    WriteLe16(r, 512 * i - 2, 7);
  }
  return r;
}

TEST(NtfsFixups, RestoresEverySectorTail) {
  // The name and base passed in must come back on the buffer: 9216 is 9 * 1024, the offset of
  // entry 9 with 1024-byte entries.
  const TParseBuffer b = TNtfs::ApplyFixups(ProtectedRecord("FILE"), "FILE", "MFT entry 9", 9216);
  EXPECT_EQ(b.Name(), "MFT entry 9");
  EXPECT_EQ(b.Base(), 9216);
  EXPECT_EQ(b.Size(), 1024);
  // The tail held the sequence number 7 before the call; the word from the array must now stand in
  // its place.
  EXPECT_EQ(b.ReadU16(510), 0xA001);
  EXPECT_EQ(b.ReadU16(1022), 0xA002);
  EXPECT_EQ(b.ReadU8(100), static_cast<uint8_t>(100 * 7 + 3));  // untouched bytes stay

  const TParseBuffer big = TNtfs::ApplyFixups(ProtectedRecord("INDX", 4096), "INDX", "block", 0);
  // The eighth sector ends at 4096, so its tail at 4094 takes the eighth word after the sequence
  // number, 0xA000 + 8.
  EXPECT_EQ(big.ReadU16(4094), 0xA008);
}

// One damaged record. Declined separates damage that calls for a chkdsk in the guest (BAAD mark,
// torn write) from bytes that do not form a record at all.
struct TFixupCase {
  const char* What;
  TBytes Bytes;
  bool Declined;        // EDeclined (rkDamaged) rather than EParseError
  const char* Message;
};

TEST(NtfsFixups, RefusesDamagedRecords) {
  // Starts from a fresh, well-formed record for each case, so a refusal can only come from the one
  // change made to it.
  auto patched = [](auto change) {
    TBytes r = ProtectedRecord("FILE");
    change(r);
    return r;
  };
  // The count must be 3 for 1024 bytes, so 2 and 1 are both malformed. An array at 6 would overlap
  // its own header fields, and one at 506 would end at 512, over the first sector's tail at 510.
  // The torn cases leave a tail of 8 or 0 where the sequence number is 7. The zeroed 256-byte
  // record is refused for its signature, so that check comes before the one on the array.
  const std::vector<TFixupCase> cases = {
      {"short", TBytes(7, 0), false, "rec is too short for a record header"},
      {"baad", patched([](TBytes& r) { std::memcpy(r.data(), "BAAD", 4); }), true,
       "rec is marked BAAD; run chkdsk in the guest and shut it down cleanly"},
      {"signature", patched([](TBytes& r) { std::memcpy(r.data(), "FILF", 4); }), false,
       "rec has no FILE signature"},
      {"countTooSmall", patched([](TBytes& r) { WriteLe16(r, 6, 2); }), false,
       "rec has a malformed update sequence array"},
      {"countOne", patched([](TBytes& r) { WriteLe16(r, 6, 1); }), false,
       "rec has a malformed update sequence array"},
      {"arrayLow", patched([](TBytes& r) { WriteLe16(r, 4, 6); }), false,
       "rec has a malformed update sequence array"},
      {"arrayPastSector", patched([](TBytes& r) { WriteLe16(r, 4, 506); }), false,
       "rec has a malformed update sequence array"},
      {"tornSecond", patched([](TBytes& r) { WriteLe16(r, 1022, 8); }), true,
       "rec has a torn write (fix-up mismatch); run chkdsk in the guest and shut it down cleanly"},
      {"tornFirst", patched([](TBytes& r) { WriteLe16(r, 510, 0); }), true,
       "rec has a torn write (fix-up mismatch); run chkdsk in the guest and shut it down cleanly"},
      {"record256", TBytes(256, 0), false, "rec has no FILE signature"},
  };
  for (const TFixupCase& c : cases) {
    SCOPED_TRACE(c.What);
    try {
      TNtfs::ApplyFixups(c.Bytes, "FILE", "rec", 0);
      ADD_FAILURE() << "no refusal";
    } catch (const EDeclined& e) {
      // The handler that was entered shows which type was thrown; the flag says which one the case
      // expects.
      EXPECT_TRUE(c.Declined);
      EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
      EXPECT_EQ(e.Message(), c.Message);
    } catch (const EParseError& e) {
      EXPECT_FALSE(c.Declined);
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  // A 256-byte record can never pass: it has no room for a second sector.
  TBytes small(256, 0);
  // Signature and count (256 / 512 + 1 = 1) are both made to fit, so neither of them can be the
  // reason for the refusal.
  std::memcpy(small.data(), "FILE", 4);
  WriteLe16(small, 4, 48);
  WriteLe16(small, 6, 1);
  EXPECT_THROW(TNtfs::ApplyFixups(small, "FILE", "rec", 0), EParseError);
}

// A TNtfs with a 1000-cluster geometry, for decoding runs.
struct TRunDecoder {
  // Disk must stay declared before Ntfs: members are built in declaration order, and Ntfs is
  // constructed from Disk.
  TMemoryDisk Disk{TBytes(4096, 0)};
  TNtfs Ntfs{Disk, 0, 4096};
  TRunDecoder() {
    // The geometry is set by hand because the zeroed disk has no boot sector to read. DecodeRuns
    // checks lengths and clusters against this count of 1000.
    Ntfs.ClusterSize = 4096;
    Ntfs.ClusterCount = 1000;
  }
  TRunArray Decode(const TBytes& runs, int64_t firstVcn = 0) {
    // The buffer's name becomes the prefix of the refusal messages, as in "MFT entry 7: malformed
    // data run header".
    TParseBuffer b("MFT entry 7", runs, 0);
    return Ntfs.DecodeRuns(b, 0, b.Size(), firstVcn);
  }
};

TEST(NtfsRuns, DecodesStoredRunsHolesAndNegativeDeltas) {
  TRunDecoder d;
  // 16 clusters at 53; a hole of 16; 2 clusters at 53 - 1 = 52; end.
  const TRunArray runs = d.Decode({0x21, 0x10, 0x35, 0x00, 0x01, 0x10, 0x11, 0x02, 0xFF, 0x00});
  // In a header byte the low half is the width of the length and the high half the width of the
  // cluster delta: 0x21 is followed by one length byte and two delta bytes.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].Vcn, 0);
  EXPECT_EQ(runs[0].Lcn, 53);
  EXPECT_EQ(runs[0].Length, 16);
  EXPECT_EQ(runs[1].Vcn, 16);
  // A delta width of 0 (header 0x01) means a hole, stored as Lcn -1. It still takes up 16 VCNs, so
  // the next run starts at 32.
  EXPECT_EQ(runs[1].Lcn, -1);
  EXPECT_EQ(runs[1].Length, 16);
  EXPECT_EQ(runs[2].Vcn, 32);
  // The delta 0xFF is signed, -1, and counts from 53, the last stored run; the hole in between
  // does not change that base.
  EXPECT_EQ(runs[2].Lcn, 52);
  EXPECT_EQ(runs[2].Length, 2);

  // The first VCN carries over; the end of the range also ends the runs.
  const TRunArray later = d.Decode({0x11, 0x04, 0x0A}, 100);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Vcn, 100);
  EXPECT_EQ(later[0].Lcn, 10);
}

TEST(NtfsRuns, RefusesRunsOutsideTheVolume) {
  // 0x09 and 0x90 ask for fields nine bytes wide, more than 64 bits hold, and the lone 0x21 has
  // too few bytes after it. E9 03 is 0x03E9 = 1001, one more than the volume's 1000 clusters.
  // Eight length bytes ending in 0x80 give the most negative 64-bit number. E0 03 is 992, itself
  // inside the volume, but 992 + 16 = 1008 passes its end.
  const struct {
    TBytes Runs;
    const char* Message;
  } cases[] = {
      {{0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "MFT entry 7: malformed data run header 0x09"},
      {{0x90, 1}, "MFT entry 7: malformed data run header 0x90"},
      {{0x21, 0x10}, "MFT entry 7: malformed data run header 0x21"},
      {{0x11, 0x00, 0x05}, "MFT entry 7: data run of 0 clusters is invalid"},
      {{0x12, 0xE9, 0x03, 0x05}, "MFT entry 7: data run of 1001 clusters is invalid"},
      {{0x18, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x05},
       "MFT entry 7: data run of -9223372036854775808 clusters is invalid"},
      {{0x21, 0x01, 0xE9, 0x03}, "MFT entry 7: data run delta 1001 is outside the volume"},
      {{0x21, 0x10, 0xE0, 0x03}, "MFT entry 7: data run at cluster 992 (16 clusters) lies outside the volume"},
      {{0x11, 0x01, 0xFF}, "MFT entry 7: data run at cluster -1 (1 clusters) lies outside the volume"},
  };
  for (const auto& c : cases) {
    TRunDecoder d;
    SCOPED_TRACE(c.Message);
    try {
      d.Decode(c.Runs);
      ADD_FAILURE() << "no refusal";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  // A run that would carry the VCN past the largest file offset.
  TRunDecoder d;
  // The run itself is valid, 16 clusters at 1; only its start is too high, because INT64_MAX - 4 +
  // 16 does not fit in 64 bits.
  EXPECT_THROW(d.Decode({0x11, 0x10, 0x01}, INT64_MAX - 4), EParseError);
}

// An MFT entry of 1024 bytes (before fix-ups) holding the given attributes.
TBytes Entry(const std::vector<TBytes>& attributes, uint32_t usedOverride = 0) {
  // The sector tails are not protected here, so the record goes straight to ParseAttributes
  // without ApplyFixups. The attributes must fit the 1024 bytes together with the end marker, as
  // nothing checks this while copying.
  TBytes r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  WriteLe16(r, 4, 48);
  WriteLe16(r, 6, 3);
  // The array takes 48 to 54 (three words), and the next multiple of 8 is 56, where the attributes
  // begin.
  WriteLe16(r, 20, 56);
  WriteLe16(r, 22, 1);
  size_t p = 56;
  for (const TBytes& a : attributes) {
    std::memcpy(r.data() + p, a.data(), a.size());
    p += a.size();
  }
  WriteLe32(r, static_cast<int64_t>(p), 0xFFFFFFFFu);
  // The used size counts the 4-byte end marker and 4 bytes after it. An override of 0 means
  // "compute it", so a used size of 0 cannot be requested.
  WriteLe32(r, 24, usedOverride ? usedOverride : static_cast<uint32_t>(p + 8));
  return r;
}

TEST(NtfsAttributes, ParsesResidentAndNonResidentHeaders) {
  TRunDecoder d;
  // Three shapes in one entry: a plain resident value, a named resident one and a non-resident one
  // with a single run of 4 clusters at 10.
  const TBytes entry = Entry({Resident(0x60, u"", {'L', 0, 'b', 0}),
                              Resident(0x90, u"$I30", {1, 2, 3}),
                              NonResident(0x80, 0, {0x11, 0x04, 0x0A}, 16000, 12000, 16384)});
  const TNtfsAttributes attrs = d.Ntfs.ParseAttributes(TParseBuffer("MFT entry 7", entry, 0));
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].TypeCode, 0x60u);
  EXPECT_TRUE(attrs[0].Found);
  EXPECT_EQ(attrs[0].RecordOffset, 56);
  EXPECT_EQ(attrs[0].Value, (TBytes{'L', 0, 'b', 0}));
  EXPECT_EQ(attrs[0].DataSize, 4);
  EXPECT_EQ(attrs[1].Name, "$I30");
  // The name pushes the value back: the 24-byte header plus 4 UTF-16 units of 2 bytes is 32.
  EXPECT_EQ(attrs[1].ValueOffset, 32);
  EXPECT_TRUE(attrs[2].NonResident);
  EXPECT_EQ(attrs[2].DataSize, 16000);
  // Only the first 12000 of the 16000 bytes are initialized; the allocation is 4 * 4096 = 16384.
  EXPECT_EQ(attrs[2].InitializedSize, 12000);
  ASSERT_EQ(attrs[2].Runs.size(), 1u);
  EXPECT_EQ(attrs[2].Runs[0].Lcn, 10);

  // Reading the value: zeros past the initialized size unless it must be initialised.
  EXPECT_THROW(d.Ntfs.ReadAttributeData(attrs[2], 11000, 2000, true), EDeclined);
  // 15000 + 1001 = 16001, one byte past the data size. Reading past the data is a parse error,
  // while an uninitialized part that must be initialized is declined.
  EXPECT_THROW(d.Ntfs.ReadAttributeData(attrs[2], 15000, 1001, false), EParseError);
  EXPECT_EQ(d.Ntfs.ReadAttributeData(attrs[0], 2, 2, true), (TBytes{'b', 0}));
  // The resident value has 4 bytes, so offset 2 allows a length of 2 and no more.
  EXPECT_THROW(d.Ntfs.ReadAttributeData(attrs[0], 2, 3, true), EParseError);
  EXPECT_TRUE(d.Ntfs.ReadAttributeData(attrs[2], 0, 0, true).empty());
  EXPECT_THROW(d.Ntfs.ReadAttributeData(attrs[2], 0, int64_t{1} << 31, false), EParseError);
}

TEST(NtfsAttributes, RefusesHeadersOutsideTheEntry) {
  auto withLength = [](uint32_t length) {
    // The attribute built here is 32 bytes long; only its length field at offset 4 is overwritten.
    TBytes a = Resident(0x80, u"", {1, 2, 3});
    WriteLe32(a, 4, length);
    return a;
  };
  TBytes badName = Resident(0x80, u"ab", {1});
  // Byte 9 is the name length in UTF-16 units, so 200 claims 400 bytes inside a far shorter
  // attribute.
  badName[9] = 200;
  TBytes badValue = Resident(0x80, u"", {1});
  WriteLe32(badValue, 16, 100);
  TBytes shortNonResident = NonResident(0x80, 0, {0x11, 1, 1}, 4096, 4096, 4096);
  // 56 is a multiple of 8 and large enough for a resident header, so only the check for the
  // 64-byte non-resident header can refuse it.
  WriteLe32(shortNonResident, 4, 56);
  // The initialized size of 8192 exceeds the data size of 4096.
  TBytes badSizes = NonResident(0x80, 0, {0x11, 1, 1}, 4096, 8192, 8192);

  // A used size of 40 ends before the first attribute at 56, and 1025 passes the 1024-byte entry.
  // For the lengths, 4096 leaves the entry, 20 is less than the 24-byte header and 33 is not a
  // multiple of 8.
  const struct {
    TBytes Entry;
    const char* Message;
  } cases[] = {
      {Entry({Resident(0x80, u"", {1})}, 40), "e: used size 40 is invalid"},
      {Entry({Resident(0x80, u"", {1})}, 1025), "e: used size 1025 is invalid"},
      {Entry({withLength(4096)}), "e: attribute 0x80 has length 4096"},
      {Entry({withLength(20)}), "e: attribute 0x80 has length 20"},
      {Entry({withLength(33)}), "e: attribute 0x80 has length 33"},
      {Entry({badName}), "e: attribute name lies outside the attribute"},
      {Entry({badValue}), "e: resident value lies outside the attribute"},
      {Entry({shortNonResident}), "e: non-resident attribute is only 56 bytes"},
      {Entry({badSizes}), "e: non-resident attribute 0x80 has invalid sizes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    TRunDecoder d;
    try {
      d.Ntfs.ParseAttributes(TParseBuffer("e", c.Entry, 0));
      ADD_FAILURE() << "no refusal";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  TBytes firstOffset = Entry({});
  // Offset 40 lies before the update-sequence array at 48, so attributes cannot start there.
  WriteLe16(firstOffset, 20, 40);
  TRunDecoder d;
  EXPECT_THROW(d.Ntfs.ParseAttributes(TParseBuffer("e", firstOffset, 0)), EParseError);
}

TEST(NtfsIndex, CollectsNamedEntriesUntilTheLast) {
  TRunDecoder d;
  TNtfsDirEntries entries;
  // The entry after the last one is well formed, so it would be collected if parsing went by the
  // node's size and ignored the last-entry flag.
  d.Ntfs.ParseIndexEntries(
      TParseBuffer("node", IndexNode({IndexEntry(66, u"hiberfil.sys"), IndexEntry(67, u"A"),
                                      IndexEntry(0, u"", true), IndexEntry(68, u"never")}),
                   0),
      0, entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, "hiberfil.sys");
  // IndexEntry puts sequence number 3 in the top 16 bits of the reference; only the low 48 bits,
  // the entry number, are kept.
  EXPECT_EQ(entries[0].FileReference, 66);  // the sequence number is dropped
  EXPECT_EQ(entries[1].Name, "A");

  TNtfsDirEntries none;
  d.Ntfs.ParseIndexEntries(TParseBuffer("node", IndexNode({IndexEntry(0, u"", true)}), 0), 0,
                           none);
  EXPECT_TRUE(none.empty());
}

TEST(NtfsIndex, RefusesBrokenNodes) {
  TBytes badHeader = IndexNode({IndexEntry(0, u"", true)});
  // The end of the entries is set to 4000, far past the end of this small node.
  WriteLe32(badHeader, 4, 4000);
  TBytes badLength = IndexNode({IndexEntry(66, u"x"), IndexEntry(0, u"", true)});
  // The node header takes 16 bytes and the entry length is at 8 in the entry. A length of 8 is
  // less than the entry's own 16-byte header, and would not even step past it.
  WriteLe16(badLength, 16 + 8, 8);
  TBytes badKey = IndexNode({IndexEntry(66, u"x"), IndexEntry(0, u"", true)});
  // The key's fixed part before the name is 66 bytes, so a key of 60 cannot hold it.
  WriteLe16(badKey, 16 + 10, 60);
  TBytes badName = IndexNode({IndexEntry(66, u"x"), IndexEntry(0, u"", true)});
  // The key starts 16 bytes into the entry and its name length is at 64, hence 80. Forty units
  // need 66 + 80 = 146 bytes, but the key has 66 + 2 = 68.
  badName[16 + 80] = 40;
  const struct {
    TBytes Node;
    const char* Message;
  } cases[] = {
      {badHeader, "node: index node header is invalid"},
      {badLength, "node: index entry has length 8"},
      {badKey, "node: index key has length 60"},
      {badName, "node: file name overflows its index key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    TRunDecoder d;
    TNtfsDirEntries entries;
    try {
      d.Ntfs.ParseIndexEntries(TParseBuffer("node", c.Node, 0), 0, entries);
      ADD_FAILURE() << "no refusal";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

}  // namespace
}  // namespace pelmor
