#pragma once
// Fixtures of the XFS tests: file systems made by mkfs.xfs from a protofile (no mount
// needed), the xfs_db oracle of their free space, checksum repair after a patch, and a
// small in-memory file system for hand-made trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/filesystems/xfs.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"

namespace pelmor::xfstest {

using test::RunOrFail;
using test::ShellQuote;
using test::TFixtureImage;
using test::TTempDir;

// The files every fixture holds, by path below the root, with their bytes.
inline const std::vector<std::pair<std::string, std::vector<uint8_t>>>& ProtoFiles() {
  static const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"a.bin", test::RandomBytes(300000, 21)},
      {"b.bin", test::RandomBytes(1200000, 22)},
      {"sub/c.bin", test::RandomBytes(70000, 23)},
      {"small.txt", {'h', 'e', 'l', 'l', 'o', '\n'}},
      {"empty", {}},
  };
  return files;
}

// Writes the files into dir/content and a protofile naming them; returns its path.
inline std::string MakeProto(const TTempDir& dir) {
  const std::string content = dir / "content";
  RunOrFail("mkdir -p " + ShellQuote(content + "/sub"));
  for (const auto& [name, bytes] : ProtoFiles()) test::WriteFileBytes(content + "/" + name, bytes);
  std::string proto = "boot\n0 0\nd--755 0 0\n";
  for (const char* name : {"a.bin", "b.bin", "small.txt", "empty"})
    proto += std::string(name) + " ---644 0 0 " + content + "/" + name + "\n";
  proto += "sub d--755 0 0\nc.bin ---600 0 0 " + content + "/sub/c.bin\n$\n$\n";
  const std::string path = dir / "proto";
  test::WriteFileBytes(path, std::vector<uint8_t>(proto.begin(), proto.end()));
  return path;
}

// mkfs.xfs on a sparse image file of the given size; small sizes need the test
// environment variables.
inline void MakeXfs(const std::string& options, const std::string& image, const std::string& size,
                    const std::string& proto) {
  RunOrFail("rm -f " + ShellQuote(image) + " && truncate -s " + size + " " + ShellQuote(image) +
            " && TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f " + options + " " +
            (proto.empty() ? "" : "-p " + ShellQuote(proto) + " ") + ShellQuote(image) + " 2>&1");
}

inline std::unique_ptr<TContainer> OpenRaw(const std::string& path) {
  RegisterContainerClasses();
  RegisterVolumeReaders();
  return OpenImage(path, TContainerFormat::cfRaw);
}

inline std::unique_ptr<TVolumeMap> ReadXfs(const std::string& path) {
  auto disk = OpenRaw(path);
  return TXfsReader::Instance.Read(*disk, 0, disk->VirtualSize());
}

inline std::unique_ptr<TVolumeMap> ReadFixture(const TFixtureImage& f) {
  test::TMemoryDisk disk(f.Bytes());
  return TXfsReader::Instance.Read(disk, 0, disk.VirtualSize());
}

// Field values that xfs_db prints as "name = value".
inline int64_t DbValue(const std::string& out, const std::string& name) {
  const size_t at = ("\n" + out).find("\n" + name + " = ");
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + name.size() + 3), nullptr, 0);
}

struct TXfsLayout {
  int64_t BlockSize = 0;
  int64_t SectorSize = 0;
  int64_t AgBlocks = 0;
  int64_t AgCount = 0;
  int64_t AgBlockLog = 0;
  int64_t DataBlocks = 0;
  int64_t FreeBlocks = 0;
  int64_t LogStart = 0;
  int64_t LogBlocks = 0;
  uint64_t GroupOffset(int64_t g) const { return static_cast<uint64_t>(g * AgBlocks * BlockSize); }
  // Byte offset of the log in the image.
  uint64_t LogOffset() const {
    const int64_t ag = LogStart >> AgBlockLog;
    const int64_t block = LogStart & ((int64_t{1} << AgBlockLog) - 1);
    return static_cast<uint64_t>((ag * AgBlocks + block) * BlockSize);
  }
};

inline TXfsLayout Layout(const std::string& image) {
  const std::string out =
      RunOrFail("xfs_db -r -c 'sb 0' -c 'p blocksize sectsize agblocks agcount agblklog dblocks "
                "fdblocks logstart logblocks' " + ShellQuote(image));
  TXfsLayout x;
  x.BlockSize = DbValue(out, "blocksize");
  x.SectorSize = DbValue(out, "sectsize");
  x.AgBlocks = DbValue(out, "agblocks");
  x.AgCount = DbValue(out, "agcount");
  x.AgBlockLog = DbValue(out, "agblklog");
  x.DataBlocks = DbValue(out, "dblocks");
  x.FreeBlocks = DbValue(out, "fdblocks");
  x.LogStart = DbValue(out, "logstart");
  x.LogBlocks = DbValue(out, "logblocks");
  return x;
}

// Recomputes the CRC-32C of the structure of size bytes at offset.
inline void FixCrc(TFixtureImage& f, uint64_t offset, int64_t size, int64_t crcAt) {
  const TBytes bytes(f.Bytes().begin() + static_cast<int64_t>(offset),
                     f.Bytes().begin() + static_cast<int64_t>(offset) + size);
  f.PutLe32(offset + static_cast<uint64_t>(crcAt), XfsStructureCrc(TParseBuffer("s", bytes, 0), crcAt));
}

// The allocation map against xfs_db: per group, every block is used except the extents
// that freesp lists (it also lists the free list's blocks, which the map keeps in use);
// the free blocks per group equal the AGF's count and the total the superblock's.
inline void ExpectMatchesXfsDb(const TVolumeMap& map, const std::string& image) {
  const TXfsLayout x = Layout(image);
  ASSERT_GT(x.BlockSize, 0);
  EXPECT_EQ(map.ClusterSize, x.BlockSize);
  ASSERT_EQ(map.ClusterCount, x.DataBlocks);
  ASSERT_TRUE(map.Allocation);
  int64_t mapFreeTotal = 0;
  int64_t agfTotal = 0;
  for (int64_t g = 0; g < x.AgCount; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    const std::string out = RunOrFail(
        "xfs_db -r -c 'freesp -d -a " + std::to_string(g) + "' -c 'agf " + std::to_string(g) +
        "' -c 'p freeblks flcount btreeblks flfirst' -c 'agfl " + std::to_string(g) + "' -c 'p bno' " +
        ShellQuote(image));
    const int64_t first = g * x.AgBlocks;
    const int64_t blocks = std::min(x.AgBlocks, x.DataBlocks - first);
    TBitVector expected(blocks);
    expected.SetRange(0, blocks, true);
    std::istringstream lines(out);
    std::string line;
    // The extents come first; the histogram after its "from to" heading is not read.
    while (std::getline(lines, line) && line.find("from") == std::string::npos) {
      std::istringstream fields(line);
      int64_t ag = -1, start = -1, length = -1;
      if (!(fields >> ag >> start >> length) || ag != g) continue;
      expected.SetRange(start, length, false);
    }
    const int64_t flcount = DbValue(out, "flcount");
    const int64_t flfirst = DbValue(out, "flfirst");
    const size_t bno = out.find("bno[");
    ASSERT_NE(bno, std::string::npos);
    std::istringstream slots(out.substr(out.find("= ", bno) + 2));
    std::vector<std::string> entries;
    std::string entry;
    while (slots >> entry) entries.push_back(entry.substr(entry.find(':') + 1));
    for (int64_t i = 0; i < flcount; ++i) {
      const std::string& slot = entries.at(static_cast<size_t>((flfirst + i) % static_cast<int64_t>(entries.size())));
      expected.SetBit(std::stoll(slot));
    }
    int64_t differences = 0, firstDifference = -1;
    for (int64_t b = 0; b < blocks; ++b)
      if (map.Allocation->Get(first + b) != expected.Get(b)) {
        if (firstDifference < 0) firstDifference = b;
        ++differences;
      }
    EXPECT_EQ(differences, 0) << "first differing block " << firstDifference;
    const int64_t mapFree = blocks - map.Allocation->CountSet(first, blocks);
    EXPECT_EQ(mapFree, DbValue(out, "freeblks"));
    mapFreeTotal += mapFree;
    agfTotal += DbValue(out, "freeblks") + flcount + DbValue(out, "btreeblks");
  }
  EXPECT_EQ(agfTotal, x.FreeBlocks);
  EXPECT_EQ(map.FreeClusters(), mapFreeTotal);
  EXPECT_GT(map.UsedClusters(), 0);
  EXPECT_GT(map.FreeClusters(), 0);
}

// A refusal table over patched copies of one image, each read by the XFS reader.
inline void RunXfsRefusalTable(const TFixtureImage& base, const TTempDir& dir,
                               const std::vector<test::TRefusalCase>& cases) {
  test::RunRefusalTable(base, dir, "case.img", cases, [](const std::string& path) {
    auto disk = OpenRaw(path);
    TXfsReader::Instance.Read(*disk, 0, disk->VirtualSize());
  });
}

inline void ExpectFixtureParseError(const TFixtureImage& f, const std::string& message) {
  try {
    ReadFixture(f);
    ADD_FAILURE() << "no error";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// One allocation group of 8192 blocks of 4 KiB in memory, version 5, for hand-made trees.
struct TFakeXfs {
  static constexpr int64_t Blocks = 8192;
  static constexpr int32_t Block = 4096;
  TFakeXfs() : disk(Blocks * Block), xfs(disk, 0, Blocks * Block) {
    xfs.BlockSize = Block;
    xfs.SectorSize = 512;
    xfs.Version = 5;
    xfs.HasCrc = true;
    xfs.AgBlocks = Blocks;
    xfs.AgCount = 1;
    xfs.DataBlocks = Blocks;
    xfs.HeaderBlocks = 1;
    xfs.MetaUuid = TBytes(16, 0);
    xfs.CurrentAg = 0;
    xfs.CurrentAgBlocks = Blocks;
    xfs.Allocation = std::make_unique<TBitVector>(Blocks);
    xfs.Allocation->SetRange(0, Blocks, true);
    xfs.AgClaimed = std::make_unique<TBitVector>(Blocks);
  }
  TBytes Header(uint32_t magic, uint32_t level, size_t records, int64_t block) const {
    TBytes b(Block, 0);
    WriteBe32(b, XfsBt::Magic, magic);
    WriteBe16(b, XfsBt::Level, level);
    WriteBe16(b, XfsBt::NumRecs, records);
    WriteBe32(b, XfsBt::LeftSib, XfsNullBlock);
    WriteBe32(b, XfsBt::RightSib, XfsNullBlock);
    WriteBe64(b, XfsBt::BlockNo, static_cast<uint64_t>(block) * (Block / 512));
    return b;
  }
  void Store(int64_t block, TBytes b) {
    WriteLe32(b, XfsBt::Crc, XfsStructureCrc(TParseBuffer("s", b, 0), XfsBt::Crc));
    disk.PutBytes(block * Block, b.data(), b.size());
  }
  void PutNode(int64_t block, uint32_t magic, uint32_t level, const std::vector<uint32_t>& children) {
    TBytes b = Header(magic, level, children.size(), block);
    const int64_t most = (Block - XfsBt::HeaderV5) / XfsAllocNodeEntry;
    for (size_t i = 0; i < children.size(); ++i)
      WriteBe32(b, XfsBt::HeaderV5 + most * XfsAllocRecSize + 4 * static_cast<int64_t>(i), children[i]);
    Store(block, std::move(b));
  }
  void PutLeaf(int64_t block, uint32_t magic, const std::vector<std::pair<uint32_t, uint32_t>>& records) {
    TBytes b = Header(magic, 0, records.size(), block);
    for (size_t i = 0; i < records.size(); ++i) {
      WriteBe32(b, XfsBt::HeaderV5 + 8 * static_cast<int64_t>(i), records[i].first);
      WriteBe32(b, XfsBt::HeaderV5 + 8 * static_cast<int64_t>(i) + 4, records[i].second);
    }
    Store(block, std::move(b));
  }
  // Sets the record count of a stored block (and its checksum).
  void SetRecords(int64_t block, uint16_t records) {
    TBytes b(Block);
    disk.DoRead(block * Block, b.data(), Block);
    WriteBe16(b, XfsBt::NumRecs, records);
    Store(block, std::move(b));
  }
  int64_t WalkBno(int64_t root, uint32_t level) {
    xfs.LastEnd = 0;
    return xfs.WalkFreeTree("t", root, level, true, XfsBnoMagicV4, XfsBnoMagicV5);
  }
  test::TMemoryDisk disk;
  TXfs xfs;
};

}  // namespace pelmor::xfstest
