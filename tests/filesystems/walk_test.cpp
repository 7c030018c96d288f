/*
 * Runs WalkDisk and ReadPartitioning over disks built in memory, where a test writes a partition
 * table and then signature texts at the starts of the volumes. The walk has to return one map per
 * layout entry, in the same order. A scripted reader turns its signature into a sound map, damage,
 * a refusal or an internal fault, because the walk treats these differently: damage stays with its
 * volume, while a refusal, an internal fault, a bad table or a stop by the user ends the walk.
 * Randomly damaged tables then test the layout's rules, and the last tests check how the
 * partitioning scheme is chosen.
 */
#include "engine/filesystems/walk.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "engine/core/errors.h"
#include "engine/core/progress.h"
#include "engine/volumes/probe.h"
#include "tests/support/volumeread.h"
#include "tests/volumes/tablebuilder.h"

namespace pelmor {
namespace {

using namespace pelmor::test;

// Recognises "TEST" at offset 3 of a volume and reads it as ext4 with the label at offset 8;
// "DMG!" raises EParseError, "DCL!" declines the image, "PLN!" raises a plain EPmrError.
class TScriptedReader : public TVolumeReader {
 public:
  // All four texts are accepted here so that the failures come from Read, that is, from a volume
  // already recognised. Refusing them here would just leave the volume unrecognised.
  bool Probe(const TParseBuffer& boot) const override {
    if (boot.Size() < 16) return false;
    return boot.HasText(3, "TEST") || boot.HasText(3, "DMG!") || boot.HasText(3, "DCL!") ||
           boot.HasText(3, "PLN!");
  }
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override {
    // 16 bytes cover the signature and the eight-byte label at offset 8, the same minimum that
    // Probe asks for.
    const TParseBuffer boot = container.ReadStructure("boot", start, 16);
    // The message below gives the position on the disk, not within the volume: a volume at 9 MiB
    // reports 0x900000.
    if (boot.HasText(3, "DMG!"))
      throw EParseError(Format("Superblock at 0x%x is damaged", {start}));
    if (boot.HasText(3, "DCL!"))
      throw EDeclined(TReasonKind::rkUnclean, "not clean; run e2fsck in the guest and unmount it cleanly");
    if (boot.HasText(3, "PLN!")) throw EPmrError("internal fault");
    auto map = CreateVolumeMap(start, length, "", TReasonKind::rkOther);
    map->Kind = TFsKind::fkExt4;
    map->Label = boot.ReadAnsiText(8, 8);
    map->ClusterSize = 4096;
    // The division drops an incomplete cluster at the end. A partition of 8 MiB gives 2048
    // clusters.
    map->ClusterCount = length / 4096;
    map->Allocation = std::make_unique<TBitVector>(map->ClusterCount);
    return map;
  }
};

using WalkTest = TOnlyReaderTest<TScriptedReader>;

// Offsets count from the volume's start and match what TScriptedReader looks at: the signature in
// bytes 3 to 6, the label from byte 8.
void PutVolume(TMemoryDisk& disk, int64_t at, const char* sig, const char* label = "") {
  disk.PutText(at + 3, sig);
  disk.PutText(at + 8, label);
}

// An MBR disk of 64 MiB with three primaries of 8 MiB at 1, 9 and 17 MiB.
struct TThreePartitionDisk : TMemoryDisk {
  TThreePartitionDisk() : TMemoryDisk(64LL << 20) {
    PutBootSignature(*this, 0);
    // Positions are in sectors of 512 bytes. Entry 1 starts at 2048 + 16384 = 18432, which is 9
    // MiB, and 16384 sectors are 8 MiB.
    for (int i = 0; i < 3; ++i) PutMbrEntry(*this, 0, i, 0, 0x83, 2048 + i * 16384, 16384);
  }
};

TEST_F(WalkTest, DamagedVolumeIsLeftWithItsReasonAndTheWalkGoesOn) {
  TThreePartitionDisk disk;
  PutVolume(disk, 1 << 20, "TEST", "first");
  // The damaged volume stands between two others, so the third map proves that the walk went on
  // after it.
  PutVolume(disk, 9 << 20, "DMG!");
  // The third partition carries a bare "LABELONE" without the rest of a label: it is taken
  // for a physical volume whose label is damaged, and kept whole.
  disk.PutText((17 << 20) + 512, "LABELONE");

  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(disk, layout);
  EXPECT_EQ(layout.Scheme, TPartitionScheme::psMbr);
  ASSERT_EQ(layout.Partitions.size(), 3u);
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[0]->Kind, TFsKind::fkExt4);
  EXPECT_EQ(maps[0]->Label, "first");
  EXPECT_EQ(maps[0]->Start, 1 << 20);
  EXPECT_EQ(maps[1]->Kind, TFsKind::fkUnknown);
  EXPECT_EQ(maps[1]->Reason, "Superblock at 0x900000 is damaged");
  EXPECT_EQ(maps[1]->ReasonKind, TReasonKind::rkDamaged);
  EXPECT_EQ(maps[1]->Allocation, nullptr);
  EXPECT_EQ(maps[1]->Start, 9 << 20);
  EXPECT_EQ(maps[1]->Length, 8 << 20);
  // The bytes after the text are zero, so the label claims to be in sector 0 while it lies in
  // sector 1 of the partition.
  EXPECT_EQ(maps[2]->Reason, "LVM physical volume: LVM label names the wrong sector");
  EXPECT_EQ(maps[2]->ReasonKind, TReasonKind::rkDamaged);
  EXPECT_EQ(maps[2]->Allocation, nullptr);
  // Maps and partitions pair up by index, and a damaged volume still covers its whole partition.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(maps[i]->Start, layout.Partitions[i].Start);
    EXPECT_EQ(maps[i]->Length, layout.Partitions[i].Length);
  }
}

// A stop during one volume's read ends the walk before the next volume is read, and is not
// taken for damage of the volume.
TEST(WalkStop, AStopDuringAVolumeEndsTheWalkAtOnce) {
  struct TStoppingReader : TVolumeReader {
    bool Probe(const TParseBuffer& boot) const override { return boot.HasText(3, "TEST"); }
    std::unique_ptr<TVolumeMap> Read(const TContainer&, int64_t start,
                                     int64_t length) const override {
      ++Reads;
      // Read returns normally after this, so it is the walk that has to notice the stop, not the
      // reader.
      Sink->Cancel();  // the user presses Ctrl+C while this volume is read
      return CreateVolumeMap(start, length, "", TReasonKind::rkOther);
    }
    TProgressSink* Sink = nullptr;
    mutable int Reads = 0;
  } reader;
  TProgressSink sink;
  reader.Sink = &sink;
  // Saved and restored by hand because this test has no fixture. The reader is a local, so its
  // address must not stay in the registry after the test.
  const TVolumeReaderClasses saved = ReplaceVolumeReaderClasses({&reader});
  TMemoryDisk disk(64 << 20);
  for (uint32_t i = 0; i < 3; ++i) {
    PutMbrEntry(disk, 0, static_cast<int>(i), 0, 0x83, 2048 + 16384 * i, 16384);
    PutVolume(disk, (2048 + 16384 * i) * 512LL, "TEST");
  }
  PutBootSignature(disk, 0);
  TDiskLayout layout;
  {
    // WalkDisk takes no sink, so the stop reaches it through this scope. The scope must therefore
    // be open while the walk runs.
    const TStopScope scope(&sink);
    EXPECT_THROW(WalkDisk(disk, layout), ECancelled);
  }
  ReplaceVolumeReaderClasses(saved);
  // All three volumes carry the accepted signature, so a count of 1 shows that the walk ended
  // before the second was read.
  EXPECT_EQ(reader.Reads, 1);
}

TEST_F(WalkTest, RefusalsAndInternalFaultsEndTheWalk) {
  struct Case {
    const char* sig;
    TReasonKind reason;
    std::string message;
  } cases[] = {
      {"DCL!", TReasonKind::rkUnclean, "not clean; run e2fsck in the guest and unmount it cleanly"},
      {"PLN!", TReasonKind::rkOther, "internal fault"},
  };
  for (const Case& c : cases) {
    TThreePartitionDisk disk;
    PutVolume(disk, 1 << 20, "TEST");
    // The first volume is sound, so the error comes up in the middle of a walk that already has a
    // result.
    PutVolume(disk, 9 << 20, c.sig);
    TDiskLayout layout;
    try {
      WalkDisk(disk, layout);
      ADD_FAILURE() << "walk went on after " << c.sig;
    } catch (const EParseError&) {
      // A parse error would mean damage confined to one volume. The refusal has to reach the
      // caller with its message and reason unchanged, as it tells the user what to do.
      ADD_FAILURE() << "must not be a parse error";
    } catch (const EPmrError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Reason(), c.reason);
    }
  }
}

TEST_F(WalkTest, DiskWithoutTable) {
  struct Case {
    const char* what;
    std::function<void(TMemoryDisk&)> build;
    TPartitionScheme scheme;
    // Counts the layout's partitions and the maps alike. A disk with psNone has neither, while
    // psVolume gives one entry spanning the disk.
    size_t entries;
    TFsKind kind;
    std::string reason = "";  // of the one map
  } cases[] = {
      {"blank disk", [](TMemoryDisk&) {}, TPartitionScheme::psNone, 0, TFsKind::fkUnknown},
      {"unrecognised content", [](TMemoryDisk& d) { d.PutText(0, "hello world"); },
       TPartitionScheme::psNone, 0, TFsKind::fkUnknown},
      {"file system without table", [](TMemoryDisk& d) { PutVolume(d, 0, "TEST", "whole"); },
       TPartitionScheme::psVolume, 1, TFsKind::fkExt4},
      // A reader recognised it but found it damaged: shown with its reason, as a damaged
      // partition is, rather than copied whole without a word.
      {"damaged file system without table", [](TMemoryDisk& d) { PutVolume(d, 0, "DMG!"); },
       TPartitionScheme::psVolume, 1, TFsKind::fkUnknown, "Superblock at 0x0 is damaged"},
      {"NTFS boot sector: bare volume from the probe",
       [](TMemoryDisk& d) {
         // The partitioning probe knows this text, but the scripted reader looks for its own, so
         // the result is a volume of unknown kind.
         d.PutText(3, "NTFS    ");
         PutBootSignature(d, 0);
         PutMbrEntry(d, 0, 0, 0, 0x07, 1, 100);  // would also pass as an MBR
       },
       TPartitionScheme::psVolume, 1, TFsKind::fkUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryDisk disk(4 << 20);
    c.build(disk);
    TDiskLayout layout;
    // "TEST" at the start of the disk is enough for psVolume, whereas "hello world", which no
    // reader accepts, leaves the disk without entries.
    TVolumeMapArray maps = WalkDisk(disk, layout);
    EXPECT_EQ(layout.Scheme, c.scheme);
    ASSERT_EQ(layout.Partitions.size(), c.entries);
    ASSERT_EQ(maps.size(), c.entries);
    if (c.entries == 1) {
      EXPECT_EQ(layout.Partitions[0].TypeText, "Volume without partition table");
      EXPECT_EQ(PartitionTypeText(layout.Partitions[0]), "Volume without partition table");
      // The layout as a whole says psVolume, but the entry itself comes from no table and so
      // carries psNone.
      EXPECT_EQ(layout.Partitions[0].Scheme, TPartitionScheme::psNone);
      EXPECT_EQ(layout.Partitions[0].Start, 0);
      EXPECT_EQ(layout.Partitions[0].Length, 4 << 20);
      EXPECT_EQ(maps[0]->Kind, c.kind);
      // An empty reason in the table means that the reason is not checked for that case.
      if (!c.reason.empty()) {
        EXPECT_EQ(maps[0]->Reason, c.reason);
        EXPECT_EQ(maps[0]->ReasonKind, TReasonKind::rkDamaged);
        EXPECT_FALSE(maps[0]->Allocation);
      }
    }
  }
}

TEST_F(WalkTest, GptPartitionsAreWalkedInEntryOrder) {
  TMemoryDisk disk(16LL << 20);
  // The unused entry in the middle is skipped and does not end the list, so "two" becomes the
  // second partition.
  WriteGpt(disk, {{LinuxGuid, 2048, 4095, "one"}, {}, {BasicDataGuid, 8192, 12287, "two"}});
  PutVolume(disk, 8192 * 512LL, "TEST", "second");
  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(disk, layout);
  ASSERT_EQ(layout.Scheme, TPartitionScheme::psGpt);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(layout.Partitions[1].Name, "two");
  // Partition "one" holds no signature but still gets a map, which keeps the indexes of maps and
  // partitions in step.
  EXPECT_EQ(maps[0]->ReasonKind, TReasonKind::rkUnrecognised);
  EXPECT_EQ(maps[1]->Label, "second");
  EXPECT_EQ(PartitionTypeText(layout.Partitions[1]), "GPT: Basic data");
}

TEST_F(WalkTest, TableFaultsEndTheWalk) {
  TMemoryDisk disk(16LL << 20);
  WriteGpt(disk, {{LinuxGuid, 2048, 4095, "one"}});
  // Byte 1024 is LBA 2, where the entries start, and a name begins 56 bytes into its entry. This
  // turns "one" into "onx", which is harmless in itself, so just the checksum can reveal it.
  disk.Put8(1024 + 60, 'x');  // entry array no longer matches its checksum
  TDiskLayout layout;
  try {
    WalkDisk(disk, layout);
    FAIL() << "walk accepted a bad GPT";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
  }
}

// Damaged tables, made by flipping random bytes of sound ones: the walk either refuses
// with an engine error or returns a layout whose entries lie on the disk, do not overlap
// and each have their map. It never hangs or reads out of bounds (the sanitizers watch).
TEST_F(WalkTest, RandomlyDamagedTablesKeepTheLayoutSound) {
  // The fixed seed makes a failing round repeatable, as the standard defines the sequence of
  // mt19937.
  std::mt19937 random(20261214);
  int refused = 0, accepted = 0;
  for (int round = 0; round < 400; ++round) {
    TMemoryDisk disk(16LL << 20);
    const bool gpt = round % 2 == 0;
    if (gpt) {
      WriteGpt(disk, {{LinuxGuid, 2048, 4095, "one"}, {BasicDataGuid, 4096, 8191, "two"}});
    } else {
      PutBootSignature(disk, 0);
      PutMbrEntry(disk, 0, 0, 0, 0x83, 2048, 2048);
      PutMbrEntry(disk, 0, 1, 0, 0x05, 8192, 16384);
      for (uint32_t e = 0; e < 3; ++e) {
        // Builds a chain of three tables at sectors 8192, 12288 and 16384, all inside the extended
        // partition that ends before sector 24576.
        const int64_t at = (8192 + e * 4096) * 512LL;
        PutBootSignature(disk, at);
        PutMbrEntry(disk, at, 0, 0, 0x83, 2048, 2048);
        // Links count from the start of the extended partition, not from the current table: for e
        // = 0 the link of 4096 leads to sector 12288. The last table has no link, which ends the
        // chain.
        if (e < 2) PutMbrEntry(disk, at, 1, 0, 0x05, (e + 1) * 4096, 4096);
      }
    }
    // Flip a few bytes of the structures (and, with GPT, fix the checksums half the time
    // so that the damage reaches the field checks).
    const int flips = 1 + static_cast<int>(random() % 4);
    // Flips may hit the same byte twice or write the value already there, so a round can leave the
    // table sound.
    for (int f = 0; f < flips; ++f) {
      int64_t at = 0;
      if (gpt) {
        // Picks either the 92 bytes of the header at LBA 1 or the first two 128-byte entries at
        // LBA 2, the ones in use.
        at = random() % 2 ? 512 + random() % 92 : 1024 + random() % 256;
      } else {
        // The MBR and the three chained tables. Offset 446 plus 0 to 31 falls on the first two
        // 16-byte entries of such a sector.
        const int64_t sectors[] = {0, 8192, 8192 + 4096, 8192 + 8192};
        at = sectors[random() % 4] * 512 + 446 + random() % 32;
      }
      disk.Put8(at, static_cast<uint8_t>(random()));
    }
    // The second draw happens for GPT rounds alone, because && stops early. Adding or removing a
    // draw changes all later rounds.
    if (gpt && random() % 2) FixGptCrcs(disk);

    TDiskLayout layout;
    try {
      TVolumeMapArray maps = WalkDisk(disk, layout);
      ++accepted;
      // Stops the test on failure, because the loop indexes maps with the partition's index.
      ASSERT_EQ(maps.size(), layout.Partitions.size());
      for (size_t i = 0; i < layout.Partitions.size(); ++i) {
        const TPartition& p = layout.Partitions[i];
        EXPECT_GE(p.Start, 0);
        // Compares against the room left after Start, since Start plus a huge damaged Length could
        // overflow.
        EXPECT_LE(p.Length, disk.VirtualSize() - p.Start);
        EXPECT_EQ(maps[i]->Start, p.Start);
        for (size_t k = 0; k < i; ++k) {
          const TPartition& q = layout.Partitions[k];
          // Ranges exclude their end, so partitions that touch do not overlap: one ending at
          // sector 4096 and one starting there pass.
          EXPECT_TRUE(p.Start >= q.Start + q.Length || q.Start >= p.Start + p.Length)
              << "round " << round << ": entries " << k + 1 << " and " << i + 1 << " overlap";
        }
      }
    } catch (const EPmrError&) {
      // Any engine error counts as a refusal. An exception of another type is not caught here and
      // fails the test.
      ++refused;
    }
  }
  // Both counters must move, or the loop would have exercised just one of the two outcomes.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

// ---------------------------------------------------------------------------------
// Partitioning probe

TEST(ReadPartitioning, DecidesFromTheFirstTwoSectors) {
  const TGuid bitLockerGuid{0x4967D63B, 0x2E29, 0x4AD8, {0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01}};
  struct Case {
    const char* what;
    // Two whole sectors are required: NTFS text on 1024 bytes gives a volume, the same text on 768
    // bytes gives nothing.
    int64_t size;
    std::function<void(TMemoryDisk&)> build;
    TPartitionScheme scheme;
  } cases[] = {
      {"blank", 1 << 20, [](TMemoryDisk&) {}, TPartitionScheme::psNone},
      {"exactly two sectors", 1024, [](TMemoryDisk& d) { d.PutText(3, "NTFS    "); },
       TPartitionScheme::psVolume},
      {"a sector and a half", 768, [](TMemoryDisk& d) { d.PutText(3, "NTFS    "); },
       TPartitionScheme::psNone},
      {"NTFS without 55 AA", 1 << 20, [](TMemoryDisk& d) { d.PutText(3, "NTFS    "); },
       TPartitionScheme::psVolume},
      {"exFAT", 1 << 20, [](TMemoryDisk& d) { d.PutText(3, "EXFAT   "); }, TPartitionScheme::psVolume},
      {"FAT16", 1 << 20,
       [](TMemoryDisk& d) {
         // The FAT text counts only together with a jump opcode in byte 0, either 0xEB or 0xE9.
         // The case with the text alone ends as psNone.
         d.Put8(0, 0xEB);
         d.PutText(54, "FAT16   ");
       },
       TPartitionScheme::psVolume},
      {"FAT32", 1 << 20,
       [](TMemoryDisk& d) {
         d.Put8(0, 0xE9);
         d.PutText(82, "FAT32   ");
       },
       TPartitionScheme::psVolume},
      {"FAT text without jump", 1 << 20, [](TMemoryDisk& d) { d.PutText(54, "FAT16   "); },
       TPartitionScheme::psNone},
      {"BitLocker needs 55 AA", 1 << 20, [](TMemoryDisk& d) { d.PutText(3, "-FVE-FS-"); },
       TPartitionScheme::psNone},
      {"BitLocker", 1 << 20,
       [](TMemoryDisk& d) {
         // Unlike the NTFS text, this one needs the 55 AA mark as well; the case before it lacks
         // the mark and is not recognised.
         d.PutText(3, "-FVE-FS-");
         PutBootSignature(d, 0);
       },
       TPartitionScheme::psVolume},
      {"BitLocker to Go form", 1 << 20,
       [&](TMemoryDisk& d) {
         d.PutText(3, "MSWIN4.1");
         // The text at offset 3 does not settle it, so the GUID decides. It fills bytes 424 to 439
         // and leaves the partition entries at 446 empty.
         PutGuid(d, 424, bitLockerGuid);
         PutBootSignature(d, 0);
       },
       TPartitionScheme::psVolume},
      {"MSWIN4.1 with another GUID", 1 << 20,
       [](TMemoryDisk& d) {
         d.PutText(3, "MSWIN4.1");
         // With a different GUID neither the volume check nor the empty partition table applies,
         // in spite of the 55 AA mark.
         PutGuid(d, 424, LinuxGuid);
         PutBootSignature(d, 0);
       },
       TPartitionScheme::psNone},
      {"MBR", 1 << 20,
       [](TMemoryDisk& d) {
         PutBootSignature(d, 0);
         PutMbrEntry(d, 0, 0, 0, 0x83, 1, 100);
       },
       TPartitionScheme::psMbr},
      {"GPT with zeros in sector 0", 1 << 20,
       [](TMemoryDisk& d) {
         // The GPT at LBA 1 is enough by itself; sector 0 need not announce it.
         WriteGpt(d, {{LinuxGuid, 34, 100, "a"}}, {.ProtectiveMbr = false});
       },
       TPartitionScheme::psGpt},
      {"GPT behind a hybrid MBR", 1 << 20,
       [](TMemoryDisk& d) {
         WriteGpt(d, {{LinuxGuid, 34, 100, "a"}});
         // Entry 1 describes sectors 34 to 100, the same range as the GPT partition. Reading the
         // disk as MBR would look plausible, yet the GPT takes precedence.
         PutMbrEntry(d, 0, 1, 0, 0x07, 34, 67);
       },
       TPartitionScheme::psGpt},
      {"GPT behind an NTFS boot sector", 1 << 20,
       [](TMemoryDisk& d) {
         WriteGpt(d, {{LinuxGuid, 34, 100, "a"}});
         // Sector 0 would pass as a bare NTFS volume, so the GPT has to be considered before the
         // boot sector's text.
         d.PutText(3, "NTFS    ");
       },
       TPartitionScheme::psGpt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryDisk disk(c.size);
    c.build(disk);
    TDiskLayout layout;
    // The layout goes in with an old scheme and an old partition. ReadPartitioning has to reset
    // both: if it appended, the volume cases would end with two entries.
    layout.Scheme = TPartitionScheme::psMbr;
    TPartition stale;
    InitPartition(stale, 0, 1);
    layout.Partitions.push_back(stale);
    ReadPartitioning(disk, layout);
    EXPECT_EQ(layout.Scheme, c.scheme);
    if (c.scheme == TPartitionScheme::psVolume) {
      ASSERT_EQ(layout.Partitions.size(), 1u);
      EXPECT_EQ(layout.Partitions[0].Length, c.size);
    }
    if (c.scheme == TPartitionScheme::psNone) {
      EXPECT_TRUE(layout.Partitions.empty());
    }
  }
}

TEST(ReadPartitioning, ProtectiveMbrWithoutGptIsRefused) {
  TMemoryDisk disk(1 << 20);
  PutBootSignature(disk, 0);
  // Type 0xEE covers the disk from sector 1: 1 MiB is 2048 sectors, less the first one.
  PutMbrEntry(disk, 0, 0, 0, 0xEE, 1, 2047);
  TDiskLayout layout;
  try {
    // Falling back to the MBR would present the placeholder entry as a real partition, so the disk
    // is refused as damaged.
    ReadPartitioning(disk, layout);
    FAIL() << "accepted";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Message(), "The protective MBR promises a GPT but LBA 1 holds none");
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
  }
}

}  // namespace
}  // namespace pelmor
