// Damaged volumes: seeded random damage of ext2/3/4 metadata (superblock, group descriptors,
// the root directory's and a swap file's inodes, an extent index block, the root directory),
// of swap headers and of LUKS and BitLocker headers. Every read through ReadVolume either
// gives a sound map or fails with an error of the engine's family; nothing crashes, reads
// outside a buffer or allocates without bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/filesystems/ext.h"
#include "engine/filesystems/volume.h"
#include "tests/support/damage.h"
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

// Under AddressSanitizer an allocation above 1 GiB aborts the run with ASan's report of
// where it was made (and the round's seed, see SetDamageRound) instead of being served, so
// a size taken from a damaged field cannot go unnoticed.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }

namespace pelmor::test {
namespace {

namespace L = ExtSuperblockLayout;


struct TTally {
  int Read = 0;      // a map with an allocation map
  int Untouched = 0; // a map that leaves the volume as it is
  int Refused = 0;   // EDeclined (or another engine error)
};

// The map must describe only the volume: its clusters inside it, its discardables inside
// its clusters.
void CheckMap(const TVolumeMap& map, int64_t volumeLength, const std::string& round) {
  if (!map.Allocation) return;
  ASSERT_EQ(map.Allocation->Count(), map.ClusterCount) << round;
  ASSERT_GT(map.ClusterSize, 0) << round;
  ASSERT_GE(map.Start, 0) << round;
  ASSERT_LE(map.ClusterCount, (volumeLength - map.Start) / map.ClusterSize) << round;
  for (const TDiscardable& d : map.Discardables)
    for (const TExtent& e : d.Extents) {
      ASSERT_GE(e.Start, 0) << round;
      ASSERT_GT(e.Length, 0) << round;
      ASSERT_LE(e.Start + e.Length, map.ClusterCount) << round << ": " << d.Name;
    }
}

// Reads the volume as the disk walk does. Only a map or an engine error is acceptable.
void ReadDamaged(const TMemoryDisk& disk, const std::string& round, TTally& tally) {
  SetDamageRound(round);
  try {
    const std::unique_ptr<TVolumeMap> map = ReadVolume(disk, 0, disk.VirtualSize());
    ASSERT_NE(map, nullptr) << round;
    CheckMap(*map, disk.VirtualSize(), round);
    ++(map->Allocation ? tally.Read : tally.Untouched);
  } catch (const EPmrError&) {
    ++tally.Refused;
  } catch (const std::bad_alloc&) {
    FAIL() << round << ": allocation failed (a size taken from a damaged field)";
  } catch (const std::exception& e) {
    FAIL() << round << ": exception outside the engine's family: " << e.what();
  }
}

// Copies the ranges a round changed (or restored) in bytes into the disk made from them.
void Sync(TMemoryDisk& disk, const std::vector<uint8_t>& bytes, const TDamageUndo& undo) {
  for (const auto& [offset, old] : undo.Saved)
    disk.PutBytes(offset, bytes.data() + offset, old.size());
}

// Runs the rounds over one volume (bytes, and the disk made from them), undoing each
// round's damage after it.
TTally RunRounds(std::vector<uint8_t>& bytes, TMemoryDisk& disk,
                 const std::vector<TDamageRegion>& regions, uint64_t firstSeed, uint64_t rounds,
                 const std::string& what) {
  TTally tally;
  for (uint64_t round = 0; round < DamageRounds(rounds); ++round) {
    const uint64_t seed = firstSeed + round;
    TDamager damager(seed, false);
    TDamageUndo undo;
    const std::string change = damager.Damage(bytes, regions, 3, undo);
    Sync(disk, bytes, undo);
    ReadDamaged(disk, what + " seed " + std::to_string(seed) + " " + change, tally);
    undo.Restore(bytes);
    Sync(disk, bytes, undo);
    if (::testing::Test::HasFatalFailure()) break;
  }
  std::cout << what << ": read " << tally.Read << ", untouched " << tally.Untouched
            << ", refused " << tally.Refused << "\n";
  return tally;
}

class VolumeDamage : public ::testing::Test {
 protected:
  void SetUp() override { RegisterVolumeReaders(); }
  TTempDir dir_;
};

// ---------------------------------------------------------------------------------
// ext

// "located at block N, offset 0xM" of debugfs imap.
int64_t InodeOffset(const std::string& image, const std::string& inode, int64_t blockSize) {
  const std::string out =
      RunOrFail("debugfs -R " + ShellQuote("imap " + inode) + " " + ShellQuote(image) + " 2>/dev/null");
  const size_t at = out.find("located at block ");
  const size_t off = out.find("offset 0x");
  if (at == std::string::npos || off == std::string::npos) {
    ADD_FAILURE() << "debugfs imap: " << out;
    return 0;
  }
  return std::stoll(out.substr(at + 17)) * blockSize + std::stoll(out.substr(off + 9), nullptr, 16);
}

uint32_t Le32(const std::vector<uint8_t>& b, int64_t at) {
  return b[static_cast<size_t>(at)] | b[static_cast<size_t>(at + 1)] << 8 |
         b[static_cast<size_t>(at + 2)] << 16 | static_cast<uint32_t>(b[static_cast<size_t>(at + 3)]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, int64_t at) {
  return static_cast<uint16_t>(b[static_cast<size_t>(at)] | b[static_cast<size_t>(at + 1)] << 8);
}

struct TExtFixture {
  std::string Name;
  std::string Image;
  std::vector<TDamageRegion> Regions;
};

// A file system of the given options over a few files, a 1 MiB swap file and, with
// fragment, a swap file scattered over 100 holes so that its extent tree has an index
// block. Regions: superblock, group descriptors, both inodes, the root directory's first
// block and (when there is one) the extent index block.
TExtFixture MakeExt(const TTempDir& dir, const std::string& name, const std::string& options,
                    bool fragment) {
  TExtFixture f;
  f.Name = name;
  f.Image = dir / (name + ".img");
  const std::string content = dir / (name + "-content");
  const std::string swap = dir / (name + "-swap");
  std::string fill = "mkdir -p " + ShellQuote(content + "/sub") + " && echo hello > " +
                     ShellQuote(content + "/small.txt") + " && head -c 300000 /dev/urandom > " +
                     ShellQuote(content + "/sub/a.bin") + " && head -c 1048576 /dev/urandom > " +
                     ShellQuote(swap) + " && mkswap -q " + ShellQuote(swap);
  if (fragment)
    fill += " && for i in $(seq 100 299); do head -c 4096 /dev/urandom > " +
            ShellQuote(content) + "/f$i; done";
  else
    fill += " && cp " + ShellQuote(swap) + " " + ShellQuote(content + "/swapfile");
  RunOrFail(fill + " 2>&1");
  RunOrFail("mke2fs -q -F " + options + " -d " + ShellQuote(content) + " " +
            ShellQuote(f.Image) + " 12M 2>&1");
  if (fragment) {
    std::string commands;
    for (int i = 100; i < 300; i += 2) commands += "rm /f" + std::to_string(i) + "\n";
    commands += "write " + swap + " swapfile\n";
    WriteFileBytes(dir / "commands", std::vector<uint8_t>(commands.begin(), commands.end()));
    RunOrFail("debugfs -w -f " + ShellQuote(dir / "commands") + " " + ShellQuote(f.Image) +
              " >/dev/null 2>&1");
  }
  const std::vector<uint8_t> b = ReadFileBytes(f.Image);
  const int64_t blockSize = int64_t{1024} << Le32(b, ExtSuperblockOffset + L::LogBlockSize);
  const int64_t inodeSize = Le32(b, ExtSuperblockOffset + L::RevisionLevel) != 0
                                ? Le16(b, ExtSuperblockOffset + L::InodeSize)
                                : 128;
  const int64_t descriptors = blockSize == 1024 ? 2048 : blockSize;
  const int64_t root = InodeOffset(f.Image, "<2>", blockSize);
  const int64_t swapInode = InodeOffset(f.Image, "/swapfile", blockSize);
  f.Regions = {{"superblock", 1024, 640},
               {"group descriptors", descriptors, 256},
               {"root inode", root, inodeSize},
               {"swap inode", swapInode, inodeSize}};
  // The root directory's first block: the first extent's start or the first direct block.
  const bool rootExtents = (Le32(b, root + 32) & 0x80000) != 0;
  const int64_t rootBlock = rootExtents ? Le32(b, root + 40 + 12 + 8) : Le32(b, root + 40);
  f.Regions.push_back({"root directory", rootBlock * blockSize, 256});
  if ((Le32(b, swapInode + 32) & 0x80000) != 0 && Le16(b, swapInode + 40 + 6) > 0) {
    const int64_t index = Le32(b, swapInode + 40 + 12 + 4);
    f.Regions.push_back({"extent index block", index * blockSize, 12 + 12 * 8});
  } else if (fragment) {
    ADD_FAILURE() << name << ": the swap file has no extent index block";
  }
  return f;
}

TEST_F(VolumeDamage, RandomlyDamagedExtNeverEscapesTheErrorFamily) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  const std::vector<TExtFixture> fixtures = {
      MakeExt(dir_, "ext2", "-t ext2 -b 1024", false),
      MakeExt(dir_, "ext3", "-t ext3 -b 2048 -I 128", false),
      MakeExt(dir_, "ext4", "-t ext4 -b 4096 -O ^metadata_csum", true),
      MakeExt(dir_, "ext4csum", "-t ext4 -b 1024", true)};
  ASSERT_FALSE(HasFailure());
  uint64_t seed = 0xE0000000;
  for (const TExtFixture& f : fixtures) {
    std::vector<uint8_t> bytes = ReadFileBytes(f.Image);
    TMemoryDisk disk(bytes);
    // Undamaged, the volume reads with its swap file.
    const std::unique_ptr<TVolumeMap> clean = ReadVolume(disk, 0, disk.VirtualSize());
    ASSERT_TRUE(clean->Allocation) << f.Name << ": " << clean->Reason;
    ASSERT_EQ(clean->Discardables.size(), 1u) << f.Name;
    const TTally tally = RunRounds(bytes, disk, f.Regions, seed, 150, f.Name);
    if (HasFatalFailure()) return;
    EXPECT_GT(tally.Read, 5) << f.Name;
    EXPECT_GT(tally.Untouched + tally.Refused, 30) << f.Name;
    seed += 0x10000;
  }
}

// Counts that would size a table from one damaged field: each is refused (or left
// untouched) without a large allocation.
TEST_F(VolumeDamage, ExtHugeCountsAreRefused) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  const TExtFixture f = MakeExt(dir_, "huge", "-t ext4 -b 4096 -O ^metadata_csum", false);
  const std::vector<uint8_t> clean = ReadFileBytes(f.Image);
  const int64_t root = f.Regions[2].Offset;
  const int64_t swapInode = f.Regions[3].Offset;
  struct TCase {
    const char* What;
    int64_t At;
    int Width;
    uint64_t Value;
  };
  const TCase cases[] = {
      {"blocks count 2^32-1", ExtSuperblockOffset + L::BlocksCountLo, 4, 0xFFFFFFFF},
      {"inodes per group 2^32-1", ExtSuperblockOffset + L::InodesPerGroup, 4, 0xFFFFFFFF},
      {"blocks per group 1", ExtSuperblockOffset + L::BlocksPerGroup, 4, 1},
      {"root directory size 2^40", root + 108, 4, 0x100},
      {"root directory size 4 GiB - 1", root + 4, 4, 0xFFFFFFFF},
      {"swap file size 2^44", swapInode + 108, 4, 0x1000},
      {"root extent count 65535", root + 40 + 2, 2, 0xFFFF},
      {"swap extent depth 65535", swapInode + 40 + 6, 2, 0xFFFF},
  };
  for (const TCase& k : cases) {
    std::vector<uint8_t> bytes = clean;
    TDamager put(0, false);
    put.Put(bytes, k.At, k.Width, k.Value);
    const TMemoryDisk disk(bytes);
    try {
      const std::unique_ptr<TVolumeMap> map = ReadVolume(disk, 0, disk.VirtualSize());
      EXPECT_FALSE(map->Allocation) << k.What << ": read";
    } catch (const EPmrError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << k.What << ": " << e.what();
    }
  }
}

// A blocks-per-group value of 1 on an 8 TiB volume: 2^31 groups. The map's bits (256 MiB)
// are fine; the group table must not be sized from the count before any descriptor is
// read (it was: 96 GiB). Groups too small for their own superblock copy and descriptors
// are refused before any group is read.
TEST_F(VolumeDamage, ExtHugeGroupCountIsNotAllocatedUpFront) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  const TExtFixture f = MakeExt(dir_, "groups", "-t ext4 -b 4096 -O ^metadata_csum", false);
  std::vector<uint8_t> bytes = ReadFileBytes(f.Image);
  TDamager put(0, false);
  put.Put(bytes, ExtSuperblockOffset + L::BlocksCountLo, 4, 1ULL << 31);
  put.Put(bytes, ExtSuperblockOffset + L::BlocksPerGroup, 4, 1);
  const TMemoryDisk disk(int64_t{1} << 43, bytes);
  try {
    const std::unique_ptr<TVolumeMap> map = ReadVolume(disk, 0, disk.VirtualSize());
    EXPECT_FALSE(map->Allocation);
    EXPECT_EQ(map->Reason,
              "ext 1 blocks per group cannot hold the superblock and the descriptors "
              "(33554434 blocks)");
  } catch (const EPmrError&) {
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

// A double-indirect block whose second pointer repeats its first maps the same 256 blocks
// twice; three such levels would map 2^24 runs from three blocks. The repeated indirect
// block is damage (it was accepted, with the swap file's blocks counted twice).
TEST_F(VolumeDamage, ExtIndirectBlockReferencedTwiceIsRefused) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  const TExtFixture f = MakeExt(dir_, "twice", "-t ext2 -b 1024", false);
  std::vector<uint8_t> bytes = ReadFileBytes(f.Image);
  const int64_t swapInode = f.Regions[3].Offset;
  const int64_t doubleIndirect = Le32(bytes, swapInode + 40 + 13 * 4);
  ASSERT_GT(doubleIndirect, 0);
  const int64_t at = doubleIndirect * 1024;
  ASSERT_NE(Le32(bytes, at + 4), 0u);
  ASSERT_NE(Le32(bytes, at), Le32(bytes, at + 4));
  {
    const TMemoryDisk disk(bytes);
    const std::unique_ptr<TVolumeMap> map = ReadVolume(disk, 0, disk.VirtualSize());
    ASSERT_TRUE(map->Allocation) << map->Reason;
    ASSERT_EQ(map->Discardables.size(), 1u);
  }
  TDamager put(0, false);
  put.Put(bytes, at + 4, 4, Le32(bytes, at));
  const TMemoryDisk disk(bytes);
  const std::unique_ptr<TVolumeMap> map = ReadVolume(disk, 0, disk.VirtualSize());
  EXPECT_FALSE(map->Allocation);
  EXPECT_NE(map->Reason.find("referenced twice"), std::string::npos) << map->Reason;
}

// ---------------------------------------------------------------------------------
// Swap areas and encrypted volumes

TEST_F(VolumeDamage, RandomlyDamagedSwapHeadersNeverEscapeTheErrorFamily) {
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  const std::string path = dir_ / "swap.img";
  RunOrFail("head -c 2097152 /dev/zero > " + ShellQuote(path) + " && mkswap -q -L swaplabel " +
            ShellQuote(path) + " 2>&1");
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  // Two bad pages in the list, as mkswap -c would record them.
  TDamager put(0, false);
  put.Put(bytes, 1032, 4, 2);
  put.Put(bytes, 1536, 4, 7);
  put.Put(bytes, 1540, 4, 300);
  TMemoryDisk disk(bytes);
  const std::unique_ptr<TVolumeMap> clean = ReadVolume(disk, 0, disk.VirtualSize());
  ASSERT_EQ(clean->Kind, TFsKind::fkSwap) << clean->Reason;
  ASSERT_TRUE(clean->Allocation);
  const std::vector<TDamageRegion> regions = {
      {"swap fields", 1024, 48}, {"label", 1052, 16}, {"bad pages", 1536, 16},
      {"signature", 4096 - 10, 10}};
  const TTally tally = RunRounds(bytes, disk, regions, 0x5A000000, 300, "swap");
  EXPECT_GT(tally.Read, 20);
  EXPECT_GT(tally.Untouched + tally.Refused, 50);

  // A last page and a bad-page count of 2^32-1.
  for (int64_t at : {int64_t{1028}, int64_t{1032}}) {
    std::vector<uint8_t> hugeBytes = bytes;
    put.Put(hugeBytes, at, 4, 0xFFFFFFFF);
    const TMemoryDisk huge(hugeBytes);
    const std::unique_ptr<TVolumeMap> map = ReadVolume(huge, 0, huge.VirtualSize());
    EXPECT_FALSE(map->Allocation) << "field at " << at;
  }
}

TEST_F(VolumeDamage, RandomlyDamagedEncryptedHeadersNeverEscapeTheErrorFamily) {
  std::vector<std::vector<uint8_t>> volumes;
  if (HaveTool("cryptsetup", "cryptsetup-bin")) {
    for (const char* type : {"luks1", "luks2"}) {
      const std::string path = dir_ / (std::string(type) + ".img");
      WriteFileBytes(dir_ / "key", {'k', 'e', 'y'});
      RunOrFail("head -c 16777216 /dev/zero > " + ShellQuote(path) +
                " && cryptsetup luksFormat -q --type " + type +
                " --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file " +
                ShellQuote(dir_ / "key") + " " + ShellQuote(path) + " 2>&1");
      std::vector<uint8_t> bytes = ReadFileBytes(path);
      bytes.resize(static_cast<size_t>(MiB));  // only the header is read
      volumes.push_back(std::move(bytes));
    }
  }
  // BitLocker boot sectors as Windows writes them ("-FVE-FS-") and as Windows Vista did
  // ("MSWIN4.1" with the BitLocker GUID at 424).
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<uint8_t> bytes(static_cast<size_t>(MiB), 0);
    const char* oem = kind == 0 ? "-FVE-FS-" : "MSWIN4.1";
    std::memcpy(bytes.data() + 3, oem, 8);
    bytes[11] = 0x00;
    bytes[12] = 0x02;  // 512 bytes per sector
    bytes[13] = 8;
    const uint8_t guid[16] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                              0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01};
    if (kind == 1) std::memcpy(bytes.data() + 424, guid, 16);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    volumes.push_back(std::move(bytes));
  }
  uint64_t seed = 0xC0000000;
  for (std::vector<uint8_t>& bytes : volumes) {
    TMemoryDisk disk(bytes);
    const std::unique_ptr<TVolumeMap> clean = ReadVolume(disk, 0, disk.VirtualSize());
    ASSERT_TRUE(clean->Kind == TFsKind::fkLuks || clean->Kind == TFsKind::fkBitLocker)
        << clean->Reason;
    EXPECT_FALSE(clean->Allocation);
    const std::vector<TDamageRegion> regions = {{"header", 0, 512}, {"signature", 0, 16}};
    RunRounds(bytes, disk, regions, seed, 100, std::string(FsKindName(clean->Kind)));
    if (HasFatalFailure()) return;
    seed += 0x10000;
  }
}

}  // namespace
}  // namespace pelmor::test
