// Damaged partitioned disks walked whole: disks made by sfdisk (GPT, and MBR with a logical
// partition) holding ext and swap volumes made by mke2fs and mkswap, with seeded random damage
// of the tables and of the volumes' superblocks, descriptors and swap headers. WalkDisk either
// returns a layout whose maps lie inside their partitions or fails with an error of the
// engine's family; nothing crashes, reads outside a buffer or allocates without bound.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/filesystems/volume.h"
#include "engine/filesystems/walk.h"
#include "engine/volumes/gpt.h"
#include "engine/volumes/mbr.h"
#include "tests/support/damage.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

// Under AddressSanitizer an allocation above 1 GiB aborts the run with ASan's report of
// where it was made (and the round's seed, see SetDamageRound) instead of being served.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }

namespace pelmor::test {
namespace {

constexpr int64_t DiskSize = 24 * MiB;

// Serves a disk image from a vector the test can reach, so a byte changed in Bytes is seen by the
// next read without rewriting a file. The geometry is set once from the size at construction, so
// Bytes must keep its length afterwards.
class TBytesDisk : public TContainer {
 public:
  explicit TBytesDisk(std::vector<uint8_t> bytes) : TContainer(nullptr), Bytes(std::move(bytes)) {
    SetGeometry(TContainerFormat::cfRaw, static_cast<int64_t>(Bytes.size()), 512, MiB);
  }
  std::string Name() const override { return "memory disk"; }
  TBlockState BlockState(int64_t index) const override {
    CheckBlockIndex(index);
    return TBlockState::bsPresent;
  }
  int64_t BlockOffset(int64_t index) const override {
    CheckBlockIndex(index);
    return index * BlockSize();
  }
  // The copy does no bounds check of its own: offset + count has to stay within Bytes.
  void DoRead(int64_t offset, void* buffer, int32_t count) const override {
    std::memcpy(buffer, Bytes.data() + offset, static_cast<size_t>(count));
  }
  std::vector<uint8_t> Bytes;
};

uint32_t Le32(const std::vector<uint8_t>& b, int64_t at) {
  // The top byte is made unsigned before its shift, since a byte of 0x80 or more moved up 24
  // places does not fit a signed int. Bytes 5C 00 00 00 give 92.
  return b[static_cast<size_t>(at)] | b[static_cast<size_t>(at + 1)] << 8 |
         b[static_cast<size_t>(at + 2)] << 16 | static_cast<uint32_t>(b[static_cast<size_t>(at + 3)]) << 24;
}

// The primary GPT's entry array and header checksums, so that damage reaches the checks
// behind them.
void FixGptCrcs(std::vector<uint8_t>& b) {
  TDamager put(0, false);
  const uint32_t count = Le32(b, 512 + GptHeaderLayout::EntryCount);
  const uint32_t size = Le32(b, 512 + GptHeaderLayout::EntrySize);
  // Both factors may be damaged 32-bit values, so the product is taken in 64 bits; a wrapped one
  // could slip under the limit below. Above 16384 bytes, or with a zero count or size, the stored
  // array checksum is left as it is.
  const uint64_t array = static_cast<uint64_t>(count) * size;
  if (count > 0 && size > 0 && array <= 128 * 128)
    put.Put(b, 512 + GptHeaderLayout::EntryArrayCrc, 4, crc32(0, b.data() + 1024, static_cast<uInt>(array)));
  // A damaged header size is cut to one sector. The array checksum above is itself a header field,
  // so it has to be written before the header's own checksum is computed.
  const uint32_t headerSize = std::min<uint32_t>(Le32(b, 512 + GptHeaderLayout::HeaderSize), 512);
  // The header checksum is defined over a header whose checksum field is zero, so the field is
  // cleared first.
  put.Put(b, 512 + GptHeaderLayout::HeaderCrc, 4, 0);
  put.Put(b, 512 + GptHeaderLayout::HeaderCrc, 4, crc32(0, b.data() + 512, headerSize));
}

// A disk made by sfdisk with an 8 MiB ext2 volume, a 5 MiB swap area and a 7 MiB ext4
// volume; MBR puts the last two in an extended partition.
std::vector<uint8_t> MakeDisk(const TTempDir& dir, bool gpt, std::vector<TDamageRegion>& regions) {
  const std::string disk = dir / (gpt ? "gpt.img" : "mbr.img");
  const std::string ext2 = dir / "ext2.img", swap = dir / "swap.img", ext4 = dir / "ext4.img";
  RunOrFail("mkdir -p " + ShellQuote(dir / "c") + " && head -c 200000 /dev/urandom > " +
            ShellQuote(dir / "c/a.bin") + " && rm -f " + ShellQuote(ext2) + " " + ShellQuote(ext4) +
            " && mke2fs -q -F -t ext2 -b 1024 -d " + ShellQuote(dir / "c") + " " + ShellQuote(ext2) +
            " 8M && mke2fs -q -F -t ext4 -b 4096 -O ^metadata_csum -d " + ShellQuote(dir / "c") +
            " " + ShellQuote(ext4) + " 7M && head -c 5242880 /dev/zero > " + ShellQuote(swap) +
            " && mkswap -q " + ShellQuote(swap) + " 2>&1");
  // In the MBR script the extended partition covers sectors 18432 to 47103, and both logical
  // partitions start 2048 sectors after the EBR that describes them: 18432 leads to 20480, and
  // 30720 to 32768.
  const std::string script =
      gpt ? "label: gpt\nstart=2048, size=16384, type=L\nstart=18432, size=12288, type=S\n"
            "start=30720, size=16384, type=L\n"
          : "label: dos\nstart=2048, size=16384, type=83\nstart=18432, size=28672, type=5\n"
            "start=20480, size=10240, type=82\nstart=32768, size=14336, type=83\n";
  WriteFileBytes(dir / "script", std::vector<uint8_t>(script.begin(), script.end()));
  RunOrFail("head -c " + std::to_string(DiskSize) + " /dev/zero > " + ShellQuote(disk) +
            " && sfdisk -q " + ShellQuote(disk) + " < " + ShellQuote(dir / "script") + " 2>&1");
  const int64_t swapAt = (gpt ? 18432 : 20480) * 512LL;
  const int64_t ext4At = (gpt ? 30720 : 32768) * 512LL;
  // Without conv=notrunc dd would cut the disk image off behind the volume it has just written.
  RunOrFail("dd if=" + ShellQuote(ext2) + " of=" + ShellQuote(disk) +
            " bs=512 seek=2048 conv=notrunc status=none && dd if=" + ShellQuote(swap) + " of=" +
            ShellQuote(disk) + " bs=512 seek=" + std::to_string(swapAt / 512) +
            " conv=notrunc status=none && dd if=" + ShellQuote(ext4) + " of=" +
            ShellQuote(disk) + " bs=512 seek=" + std::to_string(ext4At / 512) +
            " conv=notrunc status=none 2>&1");
  std::vector<uint8_t> b = ReadFileBytes(disk);
  // An ext superblock lies 1024 bytes into its volume. The descriptors start in the block after
  // it: at byte 2048 with the ext2 volume's 1 KiB blocks, at byte 4096 with the ext4 volume's 4
  // KiB blocks.
  regions = {{"ext2 superblock", MiB + 1024, 400},
             {"ext2 descriptors", MiB + 2048, 64},
             {"swap header", swapAt + 1024, 48},
             {"ext4 superblock", ext4At + 1024, 400},
             {"ext4 descriptors", ext4At + 4096, 64}};
  if (gpt) {
    regions.push_back({"GPT header", 512, GptMinHeaderSize});
    regions.push_back({"GPT entries", 1024, 3 * 128});
  } else {
    // The 66 bytes are four entries of 16 bytes and the two signature bytes. For an EBR the 32
    // bytes cover its first two entries: the logical partition and the link to the next EBR.
    regions.push_back({"MBR", MbrLayout::EntryTable, 66});
    regions.push_back({"EBR 1", 18432 * 512LL + MbrLayout::EntryTable, 32});
    regions.push_back({"EBR 2", 30720 * 512LL + MbrLayout::EntryTable, 32});
  }
  return b;
}

TEST(DiskDamage, RandomlyDamagedDisksWalkSoundlyOrFail) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  RegisterVolumeReaders();
  TTempDir dir;
  uint64_t seed = 0xD1500000;
  for (const bool gpt : {true, false}) {
    std::vector<TDamageRegion> regions;
    TBytesDisk disk(MakeDisk(dir, gpt, regions));
    {
      // The undamaged disk must give three readable volumes first, so that a refusal in the rounds
      // below can be put down to the damage.
      TDiskLayout layout;
      TVolumeMapArray maps = WalkDisk(disk, layout);
      ASSERT_EQ(maps.size(), 3u) << (gpt ? "GPT" : "MBR");
      int readable = 0;
      for (const auto& map : maps) readable += map->Allocation ? 1 : 0;
      ASSERT_EQ(readable, 3) << (gpt ? "GPT" : "MBR");
    }
    int walked = 0, refused = 0;
    for (uint64_t round = 0; round < DamageRounds(200); ++round, ++seed) {
      TDamager damager(seed, false);
      TDamageUndo undo;
      std::string what = damager.Damage(disk.Bytes, regions, 3, undo);
      if (gpt && damager.Below(2) == 0) {
        // Repairing the checksums changes header bytes that Damage did not save, so the whole
        // sector is saved as well. This copy may already hold the round's damage, so it has to be
        // put back before the older bytes that Damage saved.
        undo.Saved.push_back({512, std::vector<uint8_t>(disk.Bytes.begin() + 512,
                                                        disk.Bytes.begin() + 1024)});
        FixGptCrcs(disk.Bytes);
        what += "(checksums fixed)";
      }
      const std::string name = std::string(gpt ? "GPT" : "MBR") + " seed " +
                               std::to_string(seed) + " " + what;
      SetDamageRound(name);
      try {
        TDiskLayout layout;
        TVolumeMapArray maps = WalkDisk(disk, layout);
        ++walked;
        ASSERT_EQ(maps.size(), layout.Partitions.size()) << name;
        for (size_t i = 0; i < maps.size(); ++i) {
          const TPartition& p = layout.Partitions[i];
          const TVolumeMap& map = *maps[i];
          ASSERT_GE(p.Start, 0) << name;
          // The bound is written as a subtraction because Start + Length could overflow for a
          // damaged entry; Start is known not to be negative here.
          ASSERT_LE(p.Length, disk.VirtualSize() - p.Start) << name;
          if (!map.Allocation) continue;
          ASSERT_EQ(map.Allocation->Count(), map.ClusterCount) << name;
          ASSERT_GE(map.Start, p.Start) << name;
          ASSERT_LE(map.ClusterCount * map.ClusterSize, p.Start + p.Length - map.Start)
              << name << ": map " << i << " runs past its partition";
        }
      } catch (const EPmrError&) {
        ++refused;
      } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler has to stand before the general
        // one to give its own message.
        FAIL() << name << ": allocation failed (a size taken from a damaged field)";
      } catch (const std::exception& e) {
        FAIL() << name << ": exception outside the engine's family: " << e.what();
      }
      // Walked and refused rounds both come through here, so the next round starts from the sound
      // disk and its seed alone reproduces its damage.
      undo.Restore(disk.Bytes);
    }
    std::cout << (gpt ? "GPT" : "MBR") << ": walked " << walked << ", refused " << refused << "\n";
    // Both outcomes must occur often enough on each disk: damage that broke every walk, or none,
    // would leave half of the checks above unused.
    EXPECT_GT(walked, 20);
    EXPECT_GT(refused, 5);
  }
}

}  // namespace
}  // namespace pelmor::test
