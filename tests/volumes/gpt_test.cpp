/*
 * Builds small GPT disks in memory, has ReadGpt parse them and compares the result with what the
 * entries and header fields call for. WriteGpt lays the table down from a list of entries and an
 * optional shape, a patch may then change single bytes, and TGptDisk::Read parses the disk into
 * the layout beside it. The outcome is a string: empty for success, otherwise the text of the
 * error. Table-driven tests make a new disk for each case, so neither bytes nor partitions carry
 * over.
 */
#include "engine/volumes/gpt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "tests/volumes/tablebuilder.h"

namespace pelmor {
namespace {

using namespace pelmor::test;

struct TGptDisk {
  // The default disk has 8 MiB / 512 = 16384 sectors, LBA 0 to 16383, and the limits in the cases
  // below are reckoned from that number.
  explicit TGptDisk(int64_t size = 8LL << 20, uint32_t sectorSize = 512) : Disk(size, sectorSize) {}
  TMemoryDisk Disk;
  TDiskLayout Layout;
  std::string Read() { return Outcome([&] { ReadGpt(Disk, Layout); }); }
};

TEST(ReadGpt, ReadsEntriesInOrderSkippingEmptyOnes) {
  TGptDisk g;
  const std::string name36 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  WriteGpt(g.Disk, {{LinuxGuid, 2048, 4095, "root"},
                    {},
                    {BasicDataGuid, 4096, 16384 - 34, name36}});
  ASSERT_EQ(g.Read(), "");
  EXPECT_EQ(g.Layout.Scheme, TPartitionScheme::psGpt);
  ASSERT_EQ(g.Layout.Partitions.size(), 2u);
  const TPartition& a = g.Layout.Partitions[0];
  EXPECT_EQ(a.Index, 1);
  EXPECT_EQ(a.Start, 2048 * 512);
  // The last LBA of an entry belongs to it: 2048..4095 is 4095 - 2048 + 1 = 2048 sectors.
  EXPECT_EQ(a.Length, 2048 * 512);
  EXPECT_EQ(a.TypeText, "Linux");
  EXPECT_EQ(a.TypeGuid, LinuxGuid);
  EXPECT_EQ(a.Name, "root");
  EXPECT_EQ(a.Scheme, TPartitionScheme::psGpt);
  const TPartition& b = g.Layout.Partitions[1];
  EXPECT_EQ(b.Index, 2);  // the empty entry took no number
  EXPECT_EQ(b.TypeText, "Basic data");
  EXPECT_EQ(b.Name, name36);  // 36 units without terminator read whole
  EXPECT_EQ(b.Start + b.Length, (16384 - 33) * 512LL);  // last LBA = last usable
}

TEST(ReadGpt, HeaderAndArrayLimits) {
  struct Case {
    const char* what;
    // Fields not named in a case keep the shape's defaults. The array cases meet at the disk's
    // end: 128 entries of 128 bytes fill 32 sectors, so a start at 16384 - 32 just fits and 16384
    // - 31 is one sector too far. 4097 entries of 4096 bytes are 16781312 bytes, one entry above
    // 16 MiB.
    TGptShape shape;
    std::string outcome;
  } cases[] = {
      {"header size 92", {.HeaderSize = 92}, ""},
      {"header size 512", {.HeaderSize = 512}, ""},
      {"header size 91", {.HeaderSize = 91}, "damaged: GPT header size 91 is not in 92..512"},
      {"header size 513", {.HeaderSize = 513}, "damaged: GPT header size 513 is not in 92..512"},
      {"header elsewhere", {.OwnLba = 16383}, "damaged: GPT header claims to live at LBA 16383"},
      {"entry size 136", {.EntrySize = 136}, ""},
      {"entry size 4096", {.EntrySize = 4096, .EntryCount = 4}, ""},
      {"entry size 130", {.EntrySize = 130}, "damaged: GPT entry size 130 is invalid"},
      {"entry size 4104", {.EntrySize = 4104}, "damaged: GPT entry size 4104 is invalid"},
      {"entry size 120", {.EntrySize = 120}, "damaged: GPT entry size 120 is invalid"},
      {"no entries", {.EntryCount = 0}, "damaged: GPT entry count 0 is implausible"},
      {"too many entries", {.EntryCount = 0x20001},
       "damaged: GPT entry count 131073 is implausible"},
      {"array above 16 MiB", {.EntrySize = 4096, .EntryCount = 4097},
       "damaged: GPT entry array of 16781312 bytes is implausible"},
      {"array at LBA 0", {.ArrayLba = 0}, "damaged: GPT entry array lies outside the disk"},
      {"array past the end", {.EntryCount = 128, .ArrayLba = 16384 - 31},
       "damaged: GPT entry array lies outside the disk"},
      {"array ends at the end", {.EntryCount = 128, .ArrayLba = 16384 - 32, .LastUsable = 10000}, ""},
      {"usable range past the end", {.LastUsable = 16384},
       "damaged: GPT usable range lies outside the disk"},
      {"usable range reversed", {.FirstUsable = 100, .LastUsable = 99},
       "damaged: GPT usable range lies outside the disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TGptDisk g;
    WriteGpt(g.Disk, {{LinuxGuid, 2048, 4095, "a"}}, c.shape);
    EXPECT_EQ(g.Read(), c.outcome);
  }
}

TEST(ReadGpt, ChecksumsAndEntryFaults) {
  struct Case {
    const char* what;
    std::vector<TGptEntryDef> entries;
    // The patch runs after the checksums are written, so the changed byte makes them stale. The
    // signature case expects the signature message all the same, which fixes the order: signature
    // first, then checksum.
    std::function<void(TMemoryDisk&)> patch;
    std::string outcome;
  } cases[] = {
      {"header checksum", {{LinuxGuid, 2048, 4095, "a"}},
       [](TMemoryDisk& d) { d.Put8(512 + GptHeaderLayout::FirstUsableLba, 35); },
       Declined + "The primary GPT header checksum is wrong; repair the disk in the guest first"},
      {"entries checksum", {{LinuxGuid, 2048, 4095, "a"}},
       [](TMemoryDisk& d) { d.Put8(1024 + GptEntryLayout::Name, 'b'); },
       Declined + "The GPT partition entries checksum is wrong; repair the disk in the guest first"},
      {"overlapping entries", {{LinuxGuid, 2048, 4095, "a"}, {LinuxGuid, 4095, 5000, "b"}}, nullptr,
       Declined + "GPT partitions 1 and 2 overlap"},
      {"entry below the usable range", {{LinuxGuid, 33, 4095, "a"}}, nullptr,
       "damaged: GPT entry 1 spans 33..4095, outside the usable range 34..16350"},
      {"entry above the usable range", {{LinuxGuid, 2048, 4095, "a"}, {LinuxGuid, 5000, 16351, "b"}},
       nullptr, "damaged: GPT entry 2 spans 5000..16351, outside the usable range 34..16350"},
      {"reversed entry", {{LinuxGuid, 4095, 2048, "a"}}, nullptr,
       "damaged: GPT entry 1 spans 4095..2048, outside the usable range 34..16350"},
      {"no signature", {}, [](TMemoryDisk& d) { d.Put8(512 + GptHeaderLayout::Signature, 'X'); },
       "damaged: No GPT signature at LBA 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TGptDisk g;
    WriteGpt(g.Disk, c.entries);
    // Cases whose fault lies in the entry list have no patch, and calling an empty std::function
    // would throw.
    if (c.patch) c.patch(g.Disk);
    EXPECT_EQ(g.Read(), c.outcome);
  }
}

TEST(ReadGpt, FourKiBSectors) {
  TGptDisk g(64LL << 20, 4096);
  // An array of 128 entries of 128 bytes takes four sectors of 4 KiB, LBA 2 to 5, which makes LBA
  // 6 the first one free for partitions.
  WriteGpt(g.Disk, {{LinuxGuid, 256, 511, "x"}}, {.FirstUsable = 6});
  ASSERT_EQ(g.Read(), "");
  ASSERT_EQ(g.Layout.Partitions.size(), 1u);
  EXPECT_EQ(g.Layout.Partitions[0].Start, 256 * 4096LL);
  EXPECT_EQ(g.Layout.Partitions[0].Length, 256 * 4096LL);
}

TEST(GptHeaderCrc, IgnoresTheStoredChecksum) {
  TGptDisk g;
  WriteGpt(g.Disk, {});
  const TParseBuffer header = g.Disk.ReadStructure("GPT header", 512, 512);
  const uint32_t crc = GptHeaderCrc(header, 92);
  EXPECT_EQ(crc, header.ReadU32(GptHeaderLayout::HeaderCrc));
  // Only the stored checksum changes, so the value computed from the sector read again must equal
  // the earlier one.
  g.Disk.Put32(512 + GptHeaderLayout::HeaderCrc, 0xDEADBEEF);
  EXPECT_EQ(GptHeaderCrc(g.Disk.ReadStructure("GPT header", 512, 512), 92), crc);
  // A header size one byte beyond the 512-byte buffer must raise a parse error instead of reading
  // past the end.
  EXPECT_THROW(GptHeaderCrc(header, 513), EParseError);
}

}  // namespace
}  // namespace pelmor
