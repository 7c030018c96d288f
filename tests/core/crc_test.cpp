/*
 * Compares the checksum functions with known values, with slow reference calculations and with
 * checksums stored by file system tools. The functions ending in Update or UpdateTable work on the
 * raw running state, while Crc32c and Crc32 invert it on the way in and out, which decides where a
 * test needs a ~. The last test builds small images with the tools, reads their first bytes and
 * recomputes the stored value over the range that each format covers.
 */
#include "engine/core/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/core/buffer.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

const std::string kCheck = "123456789";

// The first bytes of a (large, sparse) image, without reading all of it.
TBytes ReadHead(const std::string& path, size_t count) {
  TBytes b(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(count));
  // A file shorter than count gives a shorter vector, not one padded with zeros.
  b.resize(static_cast<size_t>(in.gcount()));
  return b;
}

// Bit-at-a-time reflected CRC, independent of the table code.
uint32_t BitwiseReflected(uint32_t crc, const uint8_t* p, size_t n, uint32_t poly) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // Consumes the low bit first, eight shifts per byte. With a polynomial and state of 16 bits
    // the value stays within 16 bits, so the same loop also checks Crc16Update.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
  }
  return crc;
}

TEST(Checksums, PublishedCheckValues) {
  const void* p = kCheck.data();
  const size_t n = kCheck.size();
  EXPECT_EQ(Crc32c(0, p, n), 0xE3069283u);
  EXPECT_EQ(Crc32c(0, p, 0), 0u);
  // The raw update needs a start of all ones and a final inversion to equal Crc32c started from 0.
  EXPECT_EQ(~Crc32cUpdate(0xFFFFFFFF, p, n), 0xE3069283u);
  EXPECT_EQ(~Crc32cUpdateTable(0xFFFFFFFF, p, n), 0xE3069283u);
  EXPECT_EQ(~Crc32Update(0xFFFFFFFF, p, n), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, p, n), 0xCBF43926u);
  EXPECT_EQ(Crc16Update(0, p, n), 0xBB3Du);  // CRC-16/ARC
  // No input leaves the state as it was.
  EXPECT_EQ(Crc32Update(0x12345678, p, 0), 0x12345678u);
}

TEST(Checksums, UpdatesChainAndMatchABitwiseReference) {
  std::mt19937 rng(3);
  std::vector<uint8_t> data(3000);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (size_t off : {0u, 1u, 3u, 7u}) {
    // Lengths lie on both sides of 8 and 64, and the offsets vary the alignment. The longest,
    // 2992, still ends within the 3000 bytes at offset 7.
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 100u, 2999u - 7u}) {
      const uint8_t* p = data.data() + off;
      const uint32_t c = BitwiseReflected(0x5A5A5A5A, p, len, 0x82F63B78);
      ASSERT_EQ(Crc32cUpdate(0x5A5A5A5A, p, len), c) << off << "+" << len;
      ASSERT_EQ(Crc32cUpdateTable(0x5A5A5A5A, p, len), c) << off << "+" << len;
      ASSERT_EQ(Crc32Update(0x5A5A5A5A, p, len), BitwiseReflected(0x5A5A5A5A, p, len, 0xEDB88320)) << off << "+" << len;
      ASSERT_EQ(Crc16Update(0x1234, p, len), BitwiseReflected(0x1234, p, len, 0xA001)) << off << "+" << len;
    }
  }
  // Splitting the input anywhere gives the same value.
  const uint32_t whole = Crc32c(7, data.data(), data.size());
  // Inverting the seed 7 once, chaining raw states and inverting at the end reproduces the
  // one-call result.
  const uint32_t split = ~Crc32cUpdate(Crc32cUpdate(~7u, data.data(), 1001), data.data() + 1001, data.size() - 1001);
  EXPECT_EQ(whole, split);
  // Finished Crc32 values can be passed straight in as the next seed, since the inversions between
  // the calls cancel.
  EXPECT_EQ(Crc32(Crc32(0, data.data(), 10), data.data() + 10, 90), Crc32(0, data.data(), 100));
}

TEST(Checksums, HfsJournalChecksumByHand) {
  const uint8_t one[] = {1};
  const uint8_t two[] = {1, 2};
  EXPECT_EQ(HfsJournalChecksum(one, 0), 0xFFFFFFFFu);
  EXPECT_EQ(HfsJournalChecksum(one, 1), ~uint32_t{1});
  // After byte 1 the sum is 1; byte 2 gives 3 ^ 0x100 = 0x103, and the result is its complement.
  EXPECT_EQ(HfsJournalChecksum(two, 2), ~uint32_t{(1 + 2) ^ (1 << 8)});
  // Bits shifted past 32 are dropped.
  std::vector<uint8_t> ff(6, 0xFF);
  uint32_t c = 0;
  for (uint8_t b : ff) c = (c + b) ^ (c << 8);
  EXPECT_EQ(HfsJournalChecksum(ff.data(), ff.size()), ~c);
}

TEST(Checksums, Fletcher64) {
  const uint64_t empty = Fletcher64(nullptr, 0);
  EXPECT_EQ(empty, 0xFFFFFFFFFFFFFFFFull);
  const uint8_t three[] = {1, 2, 3};
  // Three bytes do not make a 32-bit word and are ignored, which gives the value for empty input.
  EXPECT_EQ(Fletcher64(three, 3), empty);
  // One word w: s1 = s2 = w; c1 = M - 2w mod M; c2 = M - (w + c1) mod M.
  const uint8_t word[] = {1, 0, 0, 0, 9};
  const uint64_t M = 0xFFFFFFFF;
  const uint64_t c1 = M - 2 % M;
  const uint64_t c2 = M - (1 + c1) % M;
  // With w = 1, c1 = 0xFFFFFFFD and c2 = 1. The fifth byte, 9, is an incomplete word and does not
  // count.
  EXPECT_EQ(Fletcher64(word, 5), c2 << 32 | c1);
}

// The real tools' checksums: APFS objects (Fletcher-64), btrfs superblock (CRC-32C),
// ext4 superblock (raw CRC-32C update) and ext4 group descriptors (CRC-16).
TEST(Checksums, MatchWhatRealToolsWrite) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  PELMOR_REQUIRE_TOOL("mkfs.btrfs", "btrfs-progs");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  test::TTempDir dir;

  const std::string apfs = dir / "apfs.img";
  test::MakeSparseFile(apfs, 128 << 20);
  test::RunOrFail("mkapfs " + test::ShellQuote(apfs) + " >/dev/null 2>&1");
  TBytes a = ReadHead(apfs, 4096);
  ASSERT_GE(a.size(), 4096u);
  ASSERT_EQ(std::string(a.begin() + 32, a.begin() + 36), "NXSB");
  // The first eight bytes hold the checksum itself, so the sum starts after them.
  EXPECT_EQ(Fletcher64(a.data() + 8, 4096 - 8), ReadLe64At(a, 0));

  const std::string btrfs = dir / "btrfs.img";
  test::MakeSparseFile(btrfs, 128 << 20);
  test::RunOrFail("mkfs.btrfs -q " + test::ShellQuote(btrfs) + " >/dev/null 2>&1");
  TBytes b = ReadHead(btrfs, 0x11000);
  // The superblock lies at 64 KiB, and the 0x11000 bytes read reach exactly to its end.
  const size_t sb = 0x10000;
  ASSERT_EQ(std::string(b.begin() + sb + 0x40, b.begin() + sb + 0x48), "_BHRfS_M");
  // The 0x20 bytes at the front hold the checksum field and are not covered.
  EXPECT_EQ(Crc32c(0, b.data() + sb + 0x20, 0x1000 - 0x20), ReadLe32At(b, sb));

  const std::string ext4 = dir / "ext4.img";
  test::MakeSparseFile(ext4, 64 << 20);
  test::RunOrFail("mkfs.ext4 -q -b 4096 -O metadata_csum " + test::ShellQuote(ext4));
  TBytes e = ReadHead(ext4, 4096);
  ASSERT_EQ(e[1024 + 0x38] | e[1024 + 0x39] << 8, 0xEF53);
  // Stored as the raw state without a final inversion, in the four bytes right after the 0x3FC
  // covered ones.
  EXPECT_EQ(Crc32cUpdate(0xFFFFFFFF, e.data() + 1024, 0x3FC), ReadLe32At(e, 1024 + 0x3FC));

  const std::string ext4old = dir / "ext4old.img";
  test::MakeSparseFile(ext4old, 64 << 20);
  // 64 MiB in blocks of 4096 is 16384 blocks, so 8192 blocks per group give the two groups checked
  // below. Without 64bit a descriptor takes 32 bytes.
  test::RunOrFail("mkfs.ext4 -q -b 4096 -g 8192 -O ^metadata_csum,^64bit,uninit_bg " + test::ShellQuote(ext4old));
  TBytes g = ReadHead(ext4old, 8192);
  const uint8_t* uuid = g.data() + 1024 + 0x68;
  int checked = 0;
  for (uint32_t group = 0; group < 2; ++group) {
    const uint8_t* desc = g.data() + 4096 + 32 * group;
    // The group number enters the checksum as four little-endian bytes, whatever the byte order of
    // the host.
    const uint8_t le[4] = {static_cast<uint8_t>(group), static_cast<uint8_t>(group >> 8),
                           static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 24)};
    // One running state passes over the UUID, the group number and the descriptor up to its
    // checksum at 0x1E; changing this order changes the result.
    uint16_t crc = Crc16Update(0xFFFF, uuid, 16);
    crc = Crc16Update(crc, le, 4);
    crc = Crc16Update(crc, desc, 0x1E);
    EXPECT_EQ(crc, desc[0x1E] | desc[0x1F] << 8) << "group " << group;
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace pelmor
