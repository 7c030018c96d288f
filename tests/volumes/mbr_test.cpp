/*
 * Builds partition tables in an in-memory disk and checks how they are recognised and read.
 * LooksLikeMbr and HasProtectiveEntry judge sector 0 alone, while ReadMbr also follows the chain
 * of EBRs inside each extended partition and fills a TDiskLayout. TMbrDisk holds the disk and the
 * layout for the ReadMbr tests: a test writes its entries first, then calls Read, which gives an
 * empty string on success or the refusal as text. Starts and counts are written in sectors and
 * come back in the layout as bytes.
 */
#include "engine/volumes/mbr.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/errors.h"
#include "tests/volumes/tablebuilder.h"

namespace pelmor {
namespace {

using namespace pelmor::test;

TParseBuffer Sector0(const TMemoryDisk& disk) { return disk.ReadStructure("MBR", 0, 512); }

// The disk has 8192 sectors. An entry at 2048 with 6144 sectors ends exactly at 8192 and is
// accepted; with 6145 it ends at 8193 and the whole table is refused.
TEST(LooksLikeMbr, TableOfSectors) {
  struct Case {
    const char* what;
    std::function<void(TMemoryDisk&)> build;
    bool expected;
  } cases[] = {
      {"one primary", [](TMemoryDisk& d) { PutMbrEntry(d, 0, 0, 0x80, 0x83, 2048, 2048); }, true},
      {"all entries empty", [](TMemoryDisk&) {}, false},
      {"status 0x01 in an empty entry",
       [](TMemoryDisk& d) {
         PutMbrEntry(d, 0, 0, 0x00, 0x83, 2048, 2048);
         // The entry in slot 0 is sound, so the refusal can only come from this status byte: it is
         // checked even where the type is 0.
         PutMbrEntry(d, 0, 3, 0x01, 0, 0, 0);
       },
       false},
      {"entry ends at the disk's end",
       [](TMemoryDisk& d) { PutMbrEntry(d, 0, 0, 0, 0x07, 2048, 8192 - 2048); }, true},
      {"entry one sector past the end",
       [](TMemoryDisk& d) { PutMbrEntry(d, 0, 0, 0, 0x07, 2048, 8192 - 2047); }, false},
      {"entry of no sectors", [](TMemoryDisk& d) { PutMbrEntry(d, 0, 1, 0, 0x07, 2048, 0); }, false},
      {"no boot signature",
       [](TMemoryDisk& d) {
         PutMbrEntry(d, 0, 0, 0x80, 0x83, 2048, 2048);
         // Byte 511 is the second half of the boot signature; the entry itself stays valid.
         d.Put8(511, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryDisk disk(8192 * 512);
    // Written before build runs, so that a case can damage the signature afterwards.
    PutBootSignature(disk, 0);
    c.build(disk);
    EXPECT_EQ(LooksLikeMbr(Sector0(disk), disk.VirtualSize(), 512), c.expected);
  }
}

TEST(HasProtectiveEntry, NeedsSignatureAndTypeEE) {
  TMemoryDisk disk(1 << 20);
  // Slot 2 shows that the protective entry need not be the first one.
  PutMbrEntry(disk, 0, 2, 0, 0xEE, 1, 100);
  EXPECT_FALSE(HasProtectiveEntry(Sector0(disk)));
  PutBootSignature(disk, 0);
  EXPECT_TRUE(HasProtectiveEntry(Sector0(disk)));
}

// An MBR disk of 32 MiB (20 MiB with 4 KiB sectors); partitions built per test.
struct TMbrDisk {
  // That is 65536 sectors of 512 bytes or 5120 sectors of 4 KiB; the primary and extended entries
  // of the tests must end within these.
  TMbrDisk(uint32_t sectorSize = 512)
      : Disk(sectorSize == 512 ? 32LL << 20 : 20LL << 20, sectorSize) {
    PutBootSignature(Disk, 0);
  }
  TMemoryDisk Disk;
  TDiskLayout Layout;
  std::string Read() { return Outcome([&] { ReadMbr(Disk, Layout); }); }
  // EBR at `lba` with a logical partition (relative start, count) and a link (relative to
  // the extended partition's start; type 0 ends the chain).
  void Ebr(uint32_t lba, uint8_t type, uint32_t relStart, uint32_t count, uint8_t linkType,
           uint32_t link, uint32_t linkCount = 1) {
    const int64_t at = int64_t(lba) * Disk.SectorSize();
    PutBootSignature(Disk, at);
    // The two entries count from different bases: this start is relative to the EBR's own sector,
    // the link below to the start of the extended partition.
    PutMbrEntry(Disk, at, 0, 0, type, relStart, count);
    PutMbrEntry(Disk, at, 1, 0, linkType, link, linkCount);
  }
};

// Primaries come first even when an extended partition sits in an earlier slot, and the extended
// partitions themselves are not listed. The link 5000 leads to 20000 + 5000 = 25000, and the
// logical there starts 100 sectors after its own EBR, at 25100.
TEST(ReadMbr, PrimariesThenLogicalsOfEachExtendedPartitionInTableOrder) {
  TMbrDisk m;
  // Slot 0: extended at 20000 (20000 sectors); slot 1: primary; slot 2: second extended.
  PutMbrEntry(m.Disk, 0, 0, 0, 0x0F, 20000, 20000);
  PutMbrEntry(m.Disk, 0, 1, 0x80, 0x07, 2048, 10000);
  PutMbrEntry(m.Disk, 0, 2, 0, 0x85, 50000, 10000);
  m.Ebr(20000, 0x83, 100, 1000, 0x05, 5000);
  m.Ebr(25000, 0x82, 100, 1000, 0, 0);
  m.Ebr(50000, 0x8E, 2048, 1000, 0, 0);
  ASSERT_EQ(m.Read(), "");
  EXPECT_EQ(m.Layout.Scheme, TPartitionScheme::psMbr);
  struct Want {
    int64_t start, length;
    uint8_t type;
    bool logical;
    const char* text;
  } want[] = {
      {2048 * 512LL, 10000 * 512LL, 0x07, false, "Basic data"},
      {20100 * 512LL, 1000 * 512LL, 0x83, true, "Linux"},
      {25100 * 512LL, 1000 * 512LL, 0x82, true, "Linux swap"},
      {52048 * 512LL, 1000 * 512LL, 0x8E, true, "Linux LVM"},
  };
  ASSERT_EQ(m.Layout.Partitions.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const TPartition& p = m.Layout.Partitions[i];
    // Index counts from 1 in the order of the list, not by table slot: the primary from slot 1
    // gets 1.
    EXPECT_EQ(p.Index, static_cast<int32_t>(i + 1));
    EXPECT_EQ(p.Start, want[i].start) << i;
    EXPECT_EQ(p.Length, want[i].length) << i;
    EXPECT_EQ(p.MbrType, want[i].type) << i;
    EXPECT_EQ(p.Logical, want[i].logical) << i;
    EXPECT_EQ(p.TypeText, want[i].text) << i;
    EXPECT_EQ(p.Scheme, TPartitionScheme::psMbr);
    // Logical partitions have no parent entry either; only the Logical flag tells them apart.
    EXPECT_EQ(p.Parent, 0);
  }
}

// The first logical starts at 20000 + 1, so 19999 sectors reach exactly 40000 and 20000 sectors go
// one too far. A link must lie between 1 and 19999, since 20000 would name the first sector after
// the extended partition.
TEST(ReadMbr, ExtendedChainFaults) {
  // Extended partition at 20000 for 20000 sectors (ends at 40000).
  struct Case {
    const char* what;
    std::function<void(TMbrDisk&)> chain;
    std::string outcome;
  } cases[] = {
      {"logical ends exactly at the extended end",
       [](TMbrDisk& m) { m.Ebr(20000, 0x83, 1, 19999, 0, 0); }, ""},
      {"logical one sector longer",
       [](TMbrDisk& m) { m.Ebr(20000, 0x83, 1, 20000, 0, 0); },
       "damaged: Logical partition in EBR 1 lies outside the extended partition"},
      {"logical of no sectors",
       [](TMbrDisk& m) { m.Ebr(20000, 0x83, 1, 0, 0, 0); },
       "damaged: Logical partition in EBR 1 lies outside the extended partition"},
      {"logical starting past the end",
       [](TMbrDisk& m) {
         m.Ebr(20000, 0x83, 1, 100, 0x05, 1000);
         // In 32 bits 21000 + 0xFFFFFFFF would wrap to 20999, a sector inside the extended
         // partition. The refusal therefore depends on a wider sum.
         m.Ebr(21000, 0x83, 0xFFFFFFFF, 1, 0, 0);
       },
       "damaged: Logical partition in EBR 2 lies outside the extended partition"},
      // The first EBR is at relative sector 0, so no link may name 0. EBRs are numbered from
      // 1 in every message.
      {"link of 0", [](TMbrDisk& m) { m.Ebr(20000, 0x83, 1, 100, 0x05, 0); },
       "damaged: EBR 1 links outside the extended partition"},
      {"a later EBR links with 0",
       [](TMbrDisk& m) {
         m.Ebr(20000, 0x83, 1, 100, 0x05, 1000);
         // Type 0 in the first entry means that this EBR holds no partition; its link is still
         // followed and checked.
         m.Ebr(21000, 0, 0, 0, 0x05, 0);
       },
       "damaged: EBR 2 links outside the extended partition"},
      {"the smallest link",
       [](TMbrDisk& m) {
         m.Ebr(20000, 0, 0, 0, 0x05, 1);
         m.Ebr(20001, 0x83, 1, 100, 0, 0);
       },
       ""},
      {"the third EBR links back to the second",
       [](TMbrDisk& m) {
         m.Ebr(20000, 0x83, 1, 100, 0x05, 1000);
         m.Ebr(21000, 0x83, 1, 100, 0x05, 2000);
         // 20000 + 1000 is sector 21000, the second EBR. The message names both ends of the loop
         // by their place in the chain.
         m.Ebr(22000, 0x83, 1, 100, 0x05, 1000);
       },
       "damaged: EBR 3 links back to EBR 2: the extended partition chain loops"},
      {"link equal to the extended size",
       [](TMbrDisk& m) { m.Ebr(20000, 0x83, 1, 100, 0x05, 20000); },
       "damaged: EBR 1 links outside the extended partition"},
      {"link to a non-extended type",
       [](TMbrDisk& m) { m.Ebr(20000, 0x83, 1, 100, 0x83, 1000); },
       "damaged: EBR 1 links to a non-extended type 0x83"},
      {"EBR without signature",
       [](TMbrDisk& m) { m.Ebr(20000, 0x83, 1, 100, 0x05, 1000); },
       "damaged: EBR 2 at sector 21000 has no signature"},
      {"loop through EBRs without partitions",
       [](TMbrDisk& m) {
         m.Ebr(20000, 0x83, 1, 100, 0x05, 1000);
         // Without partitions in the loop, no repeated or overlapping logical could reveal it; the
         // visited EBR sectors themselves have to be compared.
         m.Ebr(21000, 0, 0, 0, 0x05, 2000);
         m.Ebr(22000, 0, 0, 0, 0x05, 1000);  // back to the second EBR
       },
       "damaged: EBR 3 links back to EBR 2: the extended partition chain loops"},
      {"loop back to an EBR with a partition",
       [](TMbrDisk& m) {
         m.Ebr(20000, 0x83, 1, 100, 0x05, 1000);
         m.Ebr(21000, 0x83, 1, 100, 0x05, 1000);  // links to itself
       },
       "damaged: EBR 2 links back to EBR 2: the extended partition chain loops"},
      {"empty first EBR still links on",
       [](TMbrDisk& m) {
         m.Ebr(20000, 0, 0, 0, 0x05, 1000);
         m.Ebr(21000, 0x07, 10, 10, 0, 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMbrDisk m;
    // A sound primary that ends at 12048, well before the extended partition, so that each outcome
    // depends on the chain alone.
    PutMbrEntry(m.Disk, 0, 0, 0, 0x83, 2048, 10000);
    PutMbrEntry(m.Disk, 0, 1, 0, 0x05, 20000, 20000);
    c.chain(m);
    EXPECT_EQ(m.Read(), c.outcome);
  }
}

TEST(ReadMbr, ChainOf128EbrsIsAccepted) {
  TMbrDisk m;
  PutMbrEntry(m.Disk, 0, 0, 0, 0x05, 2048, 128 * 100);
  // EBRs stand 100 sectors apart: one sector for the EBR and 99 for its logical, which fill the
  // extended partition without a gap. The last one has link type 0 and ends the chain.
  for (uint32_t i = 0; i < 128; ++i)
    m.Ebr(2048 + i * 100, 0x83, 1, 99, i == 127 ? 0 : 0x05, (i + 1) * 100);
  ASSERT_EQ(m.Read(), "");
  EXPECT_EQ(m.Layout.Partitions.size(), 128u);
  EXPECT_EQ(m.Layout.Partitions.back().Start, (2048 + 127 * 100 + 1) * 512LL);

  // 129 distinct EBRs, none linking back: the chain is too long.
  TMbrDisk longer;
  PutMbrEntry(longer.Disk, 0, 0, 0, 0x05, 2048, 129 * 100);
  for (uint32_t i = 0; i < 129; ++i)
    longer.Ebr(2048 + i * 100, 0x83, 1, 99, i == 128 ? 0 : 0x05, (i + 1) * 100);
  EXPECT_EQ(longer.Read(), "damaged: Extended partition chain exceeds 128 entries");
}

// The first primary covers sectors 2048 to 12047. Starting at 12047 shares one sector with it,
// while 12048 only touches. The message says partition 2 for slot 2 because the empty slot 1 is
// not counted.
TEST(ReadMbr, OverlappingPrimariesAreRefused) {
  TMbrDisk m;
  PutMbrEntry(m.Disk, 0, 0, 0, 0x83, 2048, 10000);
  PutMbrEntry(m.Disk, 0, 2, 0, 0x07, 12047, 100);
  EXPECT_EQ(m.Read(), Declined + "MBR partitions 1 and 2 overlap");
  TMbrDisk touching;
  PutMbrEntry(touching.Disk, 0, 0, 0, 0x83, 2048, 10000);
  PutMbrEntry(touching.Disk, 0, 2, 0, 0x07, 12048, 100);
  EXPECT_EQ(touching.Read(), "");
}

// The constructor has written the signature but no entry, and a table with no entries is refused
// rather than read as an empty layout.
TEST(ReadMbr, UnusableSectorZero) {
  TMbrDisk m;
  EXPECT_EQ(m.Read(), "damaged: Sector 0 is not a usable MBR");
}

TEST(ReadMbr, FourKiBSectorsScaleEveryOffset) {
  TMbrDisk m(4096);
  PutMbrEntry(m.Disk, 0, 0, 0, 0x83, 256, 1000);
  PutMbrEntry(m.Disk, 0, 1, 0, 0x05, 2000, 2000);
  // The EBR lies at byte 2000 * 4096, and its logical starts at sector 2000 + 256 = 2256. Reading
  // any of these with 512-byte sectors would miss the EBR or give wrong offsets.
  m.Ebr(2000, 0x07, 256, 500, 0, 0);
  ASSERT_EQ(m.Read(), "");
  ASSERT_EQ(m.Layout.Partitions.size(), 2u);
  EXPECT_EQ(m.Layout.Partitions[0].Start, 256 * 4096LL);
  EXPECT_EQ(m.Layout.Partitions[0].Length, 1000 * 4096LL);
  EXPECT_EQ(m.Layout.Partitions[1].Start, 2256 * 4096LL);
  EXPECT_EQ(m.Layout.Partitions[1].Length, 500 * 4096LL);
}

}  // namespace
}  // namespace pelmor
