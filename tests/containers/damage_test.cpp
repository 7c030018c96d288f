// Damaged qcow2 and VHDX images: seeded random damage of headers and tables of images made
// by qemu-img, and single fields patched to huge counts. Every open either fails with an
// error of the engine's family or gives a container whose every block and byte can be read;
// nothing crashes, reads outside a buffer or allocates without bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/qcow2.h"
#include "engine/containers/registry.h"
#include "engine/containers/vhdx.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "tests/support/damage.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

// Under AddressSanitizer an allocation above 1 GiB aborts the run with ASan's report of
// where it was made (and the round's seed, see SetDamageRound) instead of being served, so
// a size taken from a damaged field cannot go unnoticed.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }

namespace pelmor::test {
namespace {

constexpr int64_t ReadPiece = 4 * MiB;
// Virtual disks up to this size are read whole; larger ones (a damaged size field) only
// where data is stored and at both ends.
constexpr int64_t WholeReadLimit = 64 * MiB;
constexpr int64_t BlockWalkLimit = int64_t{1} << 22;

// A raw 8 MiB disk with data in a few places, the source of every fixture.
std::vector<uint8_t> SourceDisk() {
  std::vector<uint8_t> disk(static_cast<size_t>(8 * MiB), 0);
  uint32_t x = 20261214;
  const std::pair<int64_t, int64_t> ranges[] = {
      {0, 192 * 1024}, {3 * MiB + 4096, 300 * 1024}, {8 * MiB - 70000, 70000}};
  for (const auto& [at, length] : ranges)
    for (int64_t i = 0; i < length; ++i) {
      x = x * 1664525u + 1013904223u;
      disk[static_cast<size_t>(at + i)] = static_cast<uint8_t>(x >> 24);
    }
  return disk;
}

std::string MakeImage(const TTempDir& dir, const std::string& name, const std::string& format,
                      const std::string& options) {
  const std::string raw = dir / "source.raw";
  if (!FileExists(raw)) WriteFileBytes(raw, SourceDisk());
  const std::string path = dir / name;
  RunOrFail("qemu-img convert -f raw -O " + format + " -o " + options + " " +
            ShellQuote(raw) + " " + ShellQuote(path) + " 2>&1");
  return path;
}

// Reads everything an opened container offers: every block's state and offset, the counts,
// and the virtual disk through ReadAt in large pieces. Engine errors pass on.
void ReadEverything(const TContainer& c, const std::string& round) {
  const int64_t blocks = c.BlockCount();
  const bool walkAll = blocks <= BlockWalkLimit;
  TBlockCounts seen;
  std::vector<int64_t> present;
  for (int64_t b = 0; b < blocks; ++b) {
    if (!walkAll && b == BlockWalkLimit / 2) b = blocks - BlockWalkLimit / 2;
    const TBlockState state = c.BlockState(b);
    const int64_t offset = c.BlockOffset(b);
    ++seen[state];
    if (state == TBlockState::bsPresent) {
      ASSERT_GE(offset, 0) << round << ": block " << b;
      const int64_t length = std::min(c.BlockSize(), c.VirtualSize() - b * c.BlockSize());
      ASSERT_LE(offset, c.FileSize() - length) << round << ": block " << b;
      if (present.size() < 64) present.push_back(b);
    } else {
      ASSERT_EQ(offset, -1) << round << ": block " << b;
    }
  }
  if (walkAll) {
    EXPECT_EQ(seen, c.BlockCounts()) << round;
  }

  std::vector<uint8_t> buffer(static_cast<size_t>(ReadPiece));
  auto readRange = [&](int64_t from, int64_t length) {
    for (int64_t at = from; at < from + length; at += ReadPiece) {
      const int64_t n = std::min(ReadPiece, from + length - at);
      c.ReadAt(at, buffer.data(), static_cast<int32_t>(n));
    }
  };
  const int64_t size = c.VirtualSize();
  if (size <= WholeReadLimit) {
    readRange(0, size);
  } else {
    readRange(0, ReadPiece);
    readRange(size - ReadPiece, ReadPiece);
    for (int64_t b : present)
      readRange(b * c.BlockSize(), std::min(c.BlockSize(), size - b * c.BlockSize()));
  }
}

struct TTally {
  int Opened = 0;
  int Refused = 0;
};

// Opens the image as the tool does and reads it all. Only success or an engine error is
// acceptable: anything else fails the test naming the round's seed and damage.
void OpenAndRead(const std::string& path, const std::string& round, TTally& tally) {
  SetDamageRound(round);
  try {
    std::unique_ptr<TContainer> c = OpenImage(path);
    ReadEverything(*c, round);
    ++tally.Opened;
  } catch (const EPmrError&) {
    ++tally.Refused;
  } catch (const std::bad_alloc&) {
    FAIL() << round << ": allocation failed (a size taken from a damaged field)";
  } catch (const std::exception& e) {
    FAIL() << round << ": exception outside the engine's family: " << e.what();
  }
}

// The image's bytes kept in memory; each round damages them, writes the changed range to
// the file, runs the check and writes the old bytes back.
class TDamagedImage {
 public:
  explicit TDamagedImage(std::string path) : path_(std::move(path)), bytes_(ReadFileBytes(path_)) {}
  std::vector<uint8_t>& Bytes() { return bytes_; }
  const std::string& Path() const { return path_; }
  // Writes the current bytes of every range the round changed.
  void Write(const TDamageUndo& undo) {
    for (const auto& [at, old] : undo.Saved)
      PatchFileBytes(path_, static_cast<uint64_t>(at),
                     std::vector<uint8_t>(bytes_.begin() + at,
                                          bytes_.begin() + at + static_cast<int64_t>(old.size())));
  }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
};

class ContainerDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
    RegisterContainerClasses();
  }
  TTempDir dir_;
};

// ---------------------------------------------------------------------------------
// qcow2

// Header, L1 table, refcount table, the first refcount block and the first L2 table.
std::vector<TDamageRegion> Qcow2Regions(const std::string& path) {
  TQcow2Container c(TImageFile::Open(path));
  const int64_t cs = c.ClusterSize();
  std::vector<TDamageRegion> regions = {
      {"header", 0, std::min<int64_t>(cs, 512)},
      {"L1", c.L1Offset(), c.L1Size() * 8},
      {"refcount table", c.RefcountTableOffset(), std::min<int64_t>(cs, 256)},
      {"refcount block", static_cast<int64_t>(c.RefcountTable().at(0) & ~uint64_t{0x1FF}),
       std::min<int64_t>(cs, 1024)}};
  for (uint64_t entry : c.L1())
    if (entry & Qcow2OffsetMask) {
      regions.push_back({"L2", static_cast<int64_t>(entry & Qcow2OffsetMask), cs});
      break;
    }
  return regions;
}

TEST_F(ContainerDamage, RandomlyDamagedQcow2NeverEscapesTheErrorFamily) {
  if (IsSkipped()) return;
  std::vector<std::string> images = {
      MakeImage(dir_, "small.qcow2", "qcow2", "cluster_size=4096"),
      MakeImage(dir_, "onebit.qcow2", "qcow2", "cluster_size=4096,refcount_bits=1"),
      MakeImage(dir_, "v2.qcow2", "qcow2", "compat=0.10,cluster_size=65536")};
  // Zero clusters (version 3 only) in the first image.
  if (HaveTool("qemu-io", "qemu-utils"))
    RunOrFail("qemu-io -f qcow2 -c 'write -z 5M 64k' " + ShellQuote(images[0]) + " 2>&1");
  std::vector<TDamagedImage> damaged;
  std::vector<std::vector<TDamageRegion>> regions;
  for (const std::string& path : images) {
    damaged.emplace_back(path);
    regions.push_back(Qcow2Regions(path));
  }

  TTally tally;
  for (uint64_t round = 0; round < DamageRounds(360); ++round) {
    const uint64_t seed = 0x51460000 + round;
    const size_t which = round % images.size();
    TDamagedImage& image = damaged[which];
    TDamager damager(seed, true);
    TDamageUndo undo;
    const std::string what = damager.Damage(image.Bytes(), regions[which], 3, undo);
    image.Write(undo);
    OpenAndRead(image.Path(), "seed " + std::to_string(seed) + " " + images[which] + " " + what,
                tally);
    undo.Restore(image.Bytes());
    image.Write(undo);
    if (HasFatalFailure()) return;
  }
  std::cout << "opened " << tally.Opened << ", refused " << tally.Refused << "\n";
  EXPECT_GT(tally.Opened, 10);
  EXPECT_GT(tally.Refused, 100);
}

TEST_F(ContainerDamage, Qcow2HugeCountsAreRefusedBeforeAnyAllocation) {
  if (IsSkipped()) return;
  const std::string path = MakeImage(dir_, "huge.qcow2", "qcow2", "cluster_size=4096");
  const std::vector<uint8_t> clean = ReadFileBytes(path);
  struct TCase {
    const char* What;
    int64_t At;
    int Width;
    uint64_t Value;
  };
  const TCase cases[] = {
      {"L1 entries 2^32-1", 36, 4, 0xFFFFFFFF},
      {"refcount table clusters 2^32-1", 56, 4, 0xFFFFFFFF},
      {"virtual size 2^62", 24, 8, 1ULL << 62},
      {"virtual size 2^48 with a matching L1 count", 24, 8, 1ULL << 48},
      {"L1 offset near 2^56", 40, 8, 0x00FFFFFFFFFFF000ULL},
      {"header length 2^32-8", 100, 4, 0xFFFFFFF8},
      {"snapshot table huge", 60, 4, 0xFFFFFFFF},
  };
  for (const TCase& k : cases) {
    std::vector<uint8_t> bytes = clean;
    TDamager put(0, true);
    put.Put(bytes, k.At, k.Width, k.Value);
    if (k.At == 24 && k.Value == (1ULL << 48)) put.Put(bytes, 36, 4, (1ULL << 48) / 4096 / 512);
    WriteFileBytes(path, bytes);
    try {
      OpenImage(path);
      ADD_FAILURE() << k.What << ": opened";
    } catch (const EPmrError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << k.What << ": " << e.what();
    }
  }
}

// ---------------------------------------------------------------------------------
// VHDX

constexpr int64_t VhdxHeaderWindows[] = {0x10000, 0x20000};
constexpr int64_t VhdxRegionWindows[] = {0x30000, 0x40000};

void PutLe32(std::vector<uint8_t>& b, int64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(at + i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Sets the checksums of both headers and both region tables, so that damage reaches the
// checks behind them.
void FixVhdxChecksums(std::vector<uint8_t>& b) {
  for (int64_t at : VhdxHeaderWindows)
    PutLe32(b, at + 4, VhdxChecksum(b.data() + at, 4096, 4));
  for (int64_t at : VhdxRegionWindows)
    PutLe32(b, at + 4, VhdxChecksum(b.data() + at, 65536, 4));
}

// File identifier, both headers' fields, both region tables' entries, the metadata table,
// its items and the BAT.
std::vector<TDamageRegion> VhdxRegions(const std::string& path) {
  TVhdxContainer c(TImageFile::Open(path));
  const std::vector<uint8_t> b = ReadFileBytes(path);
  std::vector<TDamageRegion> regions = {
      {"identifier", 0, 16},          {"header 1", 0x10000, 80},
      {"header 2", 0x20000, 80},      {"region table 1", 0x30000, 16 + 32 * 2},
      {"region table 2", 0x40000, 16 + 32 * 2},
      {"metadata table", c.MetadataOffset(), 32 + 32 * 6},
      {"BAT", c.BatOffset(), c.BatEntryCount() * VhdxBatEntrySize}};
  for (int i = 0; i < 5; ++i) {
    const int64_t entry = c.MetadataOffset() + 32 + 32 * i;
    const int64_t offset = b[static_cast<size_t>(entry + 16)] |
                           b[static_cast<size_t>(entry + 17)] << 8 |
                           b[static_cast<size_t>(entry + 18)] << 16;
    const int64_t length = b[static_cast<size_t>(entry + 20)] | b[static_cast<size_t>(entry + 21)] << 8;
    if (length > 0)
      regions.push_back({"metadata item " + std::to_string(i), c.MetadataOffset() + offset,
                         std::min<int64_t>(length, 64)});
  }
  return regions;
}

TEST_F(ContainerDamage, RandomlyDamagedVhdxNeverEscapesTheErrorFamily) {
  if (IsSkipped()) return;
  const std::string path =
      MakeImage(dir_, "small.vhdx", "vhdx", "subformat=dynamic,block_size=1M,log_size=1M");
  TDamagedImage image(path);
  const std::vector<TDamageRegion> regions = VhdxRegions(path);
  TTally tally;
  for (uint64_t round = 0; round < DamageRounds(300); ++round) {
    const uint64_t seed = 0x56480000 + round;
    TDamager damager(seed, false);
    TDamageUndo undo;
    std::string what = damager.Damage(image.Bytes(), regions, 3, undo);
    if (damager.Below(4) != 0) {
      // Keep the checksums right most of the time; the undo covers the checksum fields.
      for (int64_t at : VhdxHeaderWindows)
        undo.Saved.push_back({at + 4, std::vector<uint8_t>(image.Bytes().begin() + at + 4,
                                                           image.Bytes().begin() + at + 8)});
      for (int64_t at : VhdxRegionWindows)
        undo.Saved.push_back({at + 4, std::vector<uint8_t>(image.Bytes().begin() + at + 4,
                                                           image.Bytes().begin() + at + 8)});
      FixVhdxChecksums(image.Bytes());
      what += "(checksums fixed)";
    }
    image.Write(undo);
    OpenAndRead(path, "seed " + std::to_string(seed) + " " + what, tally);
    undo.Restore(image.Bytes());
    image.Write(undo);
    if (HasFatalFailure()) return;
  }
  std::cout << "opened " << tally.Opened << ", refused " << tally.Refused << "\n";
  EXPECT_GT(tally.Opened, 10);
  EXPECT_GT(tally.Refused, 100);
}

TEST_F(ContainerDamage, VhdxHugeSizesAreRefusedBeforeAnyAllocation) {
  if (IsSkipped()) return;
  const std::string path =
      MakeImage(dir_, "huge.vhdx", "vhdx", "subformat=dynamic,block_size=1M,log_size=1M");
  const std::vector<uint8_t> clean = ReadFileBytes(path);
  int64_t metadata = 0, sizeItem = -1, batEntry = -1;
  {
    TVhdxContainer c(TImageFile::Open(path));
    metadata = c.MetadataOffset();
    for (int i = 0; i < 8; ++i) {
      const int64_t entry = metadata + 32 + 32 * i;
      TParseBuffer id("entry", std::vector<uint8_t>(clean.begin() + entry, clean.begin() + entry + 16), 0);
      if (id.ReadGuid(0) == VhdxVirtualDiskSizeGuid)
        sizeItem = metadata + (clean[static_cast<size_t>(entry + 16)] |
                               clean[static_cast<size_t>(entry + 17)] << 8 |
                               clean[static_cast<size_t>(entry + 18)] << 16);
    }
    for (int i = 0; i < 2; ++i) {
      const int64_t entry = 0x30000 + 16 + 32 * i;
      TParseBuffer id("entry", std::vector<uint8_t>(clean.begin() + entry, clean.begin() + entry + 16), 0);
      if (id.ReadGuid(0) == VhdxBatRegionGuid) batEntry = entry;
    }
  }
  ASSERT_GE(sizeItem, 0);
  ASSERT_GE(batEntry, 0);
  struct TCase {
    const char* What;
    int64_t At;
    int Width;
    uint64_t Value;
  };
  const TCase cases[] = {
      {"virtual size 64 TiB", sizeItem, 8, 1ULL << 46},
      {"virtual size 2^63", sizeItem, 8, 1ULL << 63},
      {"BAT region length 4 GiB - 1 MiB", batEntry + 24, 4, 0xFFF00000},
      {"BAT region offset 2^62", batEntry + 16, 8, 1ULL << 62},
      {"region entry count 2^32-1", 0x30000 + 8, 4, 0xFFFFFFFF},
      {"metadata entry count 65535", metadata + 10, 2, 0xFFFF},
  };
  for (const TCase& k : cases) {
    std::vector<uint8_t> bytes = clean;
    TDamager put(0, false);
    put.Put(bytes, k.At, k.Width, k.Value);
    FixVhdxChecksums(bytes);
    WriteFileBytes(path, bytes);
    try {
      OpenImage(path);
      ADD_FAILURE() << k.What << ": opened";
    } catch (const EPmrError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << k.What << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace pelmor::test
