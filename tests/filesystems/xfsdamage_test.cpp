// Damaged XFS volumes: seeded random damage of the superblock, every group's AGF and AGFL,
// the roots of the free-space and reverse-mapping trees and the log's last record. On the
// version 5 file system the checksums are recomputed after each round, so the damage
// reaches the checks behind them. Every read either gives a sound map or fails with an
// error of the engine's family; nothing crashes, hangs, reads outside a buffer or
// allocates without bound.
#include <gtest/gtest.h>

#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "engine/filesystems/xfs.h"
#include "tests/filesystems/xfsfixture.h"
#include "tests/support/damage.h"
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"

// An allocation above 1 GiB aborts the run with ASan's report instead of being served.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }

namespace pelmor {
namespace {

using test::TDamageRegion;
using test::TTempDir;
using namespace xfstest;

struct TChecksummed {
  int64_t Offset;
  int64_t Size;
  int64_t CrcAt;
};

struct TFixture {
  std::vector<uint8_t> Bytes;
  std::vector<TDamageRegion> Regions;
  std::vector<TChecksummed> Checksums;  // empty for version 4
};

TFixture Make(const TTempDir& dir, const std::string& options, bool crc) {
  const std::string image = dir / "xfs.img";
  MakeXfs(options, image, "64M", MakeProto(dir));
  const TXfsLayout x = Layout(image);
  TFixture f;
  f.Bytes = test::ReadFileBytes(image);
  const auto be32 = [&](int64_t at) {
    return static_cast<int64_t>(ReadBe32At(f.Bytes, at));
  };
  f.Regions.push_back({"superblock", 0, 256});
  if (crc) f.Checksums.push_back({0, x.SectorSize, XfsSb::Crc});
  for (int64_t g = 0; g < x.AgCount; ++g) {
    const int64_t group = static_cast<int64_t>(x.GroupOffset(g));
    const int64_t agf = group + x.SectorSize;
    const int64_t agfl = group + 3 * x.SectorSize;
    f.Regions.push_back({"AGF " + std::to_string(g), agf, 92});
    f.Regions.push_back({"AGFL " + std::to_string(g), agfl, 64});
    if (crc) {
      f.Checksums.push_back({agf, x.SectorSize, XfsAgf::Crc});
      f.Checksums.push_back({agfl, x.SectorSize, XfsAgfl::Crc});
    }
    for (const int64_t root : {XfsAgf::BnoRoot, XfsAgf::CntRoot, XfsAgf::RmapRoot}) {
      const int64_t block = be32(agf + root);
      if (block == 0) continue;
      const int64_t at = group + block * x.BlockSize;
      f.Regions.push_back({"tree " + std::to_string(g) + "/" + std::to_string(block), at, 160});
      if (crc) f.Checksums.push_back({at, x.BlockSize, XfsBt::Crc});
    }
  }
  f.Regions.push_back({"log record", static_cast<int64_t>(x.LogOffset()), 1024});
  return f;
}

// Recomputes the checksums, saving the old bytes in undo first.
void FixChecksums(const TFixture& f, std::vector<uint8_t>& bytes, test::TDamageUndo& undo) {
  for (const TChecksummed& c : f.Checksums) {
    const TBytes structure(bytes.begin() + c.Offset, bytes.begin() + c.Offset + c.Size);
    const uint32_t crc = XfsStructureCrc(TParseBuffer("s", structure, 0), c.CrcAt);
    const int64_t at = c.Offset + c.CrcAt;
    undo.Saved.push_back({at, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 4)});
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(at + i)] = static_cast<uint8_t>(crc >> (8 * i));
  }
}

// Copies the ranges a round changed (or restored) into the disk.
void Sync(test::TMemoryDisk& disk, const std::vector<uint8_t>& bytes, const test::TDamageUndo& undo) {
  for (const auto& [offset, old] : undo.Saved) disk.PutBytes(offset, bytes.data() + offset, old.size());
}

void RunRounds(TFixture& fixture, uint64_t firstSeed, uint64_t rounds, const std::string& what) {
  int read = 0, untouched = 0, refused = 0;
  std::vector<uint8_t>& bytes = fixture.Bytes;
  test::TMemoryDisk disk(bytes);
  for (uint64_t round = 0; round < test::DamageRounds(rounds); ++round) {
    const uint64_t seed = firstSeed + round;
    test::TDamager damager(seed, true);
    test::TDamageUndo undo;
    const std::string change = damager.Damage(bytes, fixture.Regions, 3, undo);
    // Every other round keeps a broken checksum, so both sides of it are reached.
    if (round % 2 == 0) FixChecksums(fixture, bytes, undo);
    Sync(disk, bytes, undo);
    const std::string name = what + " seed " + std::to_string(seed) + " " + change;
    test::SetDamageRound(name);
    try {
      const auto map = ReadVolume(disk, 0, disk.VirtualSize());
      ASSERT_NE(map, nullptr) << name;
      if (map->Allocation) {
        ASSERT_EQ(map->Allocation->Count(), map->ClusterCount) << name;
        ASSERT_LE(map->ClusterCount * map->ClusterSize, disk.VirtualSize()) << name;
        ++read;
      } else {
        ++untouched;
      }
    } catch (const EPmrError&) {
      ++refused;
    } catch (const std::bad_alloc&) {
      FAIL() << name << ": allocation failed (a size taken from a damaged field)";
    } catch (const std::exception& e) {
      FAIL() << name << ": exception outside the engine's family: " << e.what();
    }
    undo.Restore(bytes);
    Sync(disk, bytes, undo);
  }
  std::cout << what << ": read " << read << ", untouched " << untouched << ", refused " << refused << "\n";
  EXPECT_GT(untouched + refused, 0);
}

TEST(XfsDamage, RandomDamageEndsInAMapOrAnEngineError) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  RegisterVolumeReaders();
  TTempDir dir;
  TFixture v5 = Make(dir, "-m rmapbt=1,reflink=1 -d agcount=3", true);
  RunRounds(v5, 1000, 2000, "v5");
  TFixture v4 = Make(dir, "-m crc=0 -b size=1024 -d agcount=3", false);
  RunRounds(v4, 5000, 2000, "v4");
}

}  // namespace
}  // namespace pelmor
