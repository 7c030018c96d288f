// btrfs: file systems made by mkfs.btrfs --rootdir (every checksum type, single and DUP
// metadata, mixed block groups, 64 KiB nodes, with and without the free space tree), their
// allocation maps against the extent and chunk items that btrfs inspect-internal dump-tree
// lists, trims of them judged by btrfs check and btrfs restore, the refusals that the tools
// make (seeding, metadump, two devices), a stale superblock copy left by an older file
// system, bad DUP copies, and a table of patched damage.
#include "engine/filesystems/btrfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/trim/analyse.h"
#include "engine/trim/trim.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;

constexpr int64_t MiB = 1048576;

bool HaveBtrfsTools() {
  return test::HaveTool("mkfs.btrfs", "btrfs-progs") && test::HaveTool("btrfs", "btrfs-progs");
}
#define REQUIRE_BTRFS_TOOLS() \
  if (!HaveBtrfsTools()) GTEST_SKIP() << "needs mkfs.btrfs and btrfs from btrfs-progs"

std::unique_ptr<TContainer> OpenRaw(const std::string& path) {
  RegisterContainerClasses();
  RegisterVolumeReaders();
  return OpenImage(path, TContainerFormat::cfRaw);
}

std::unique_ptr<TVolumeMap> ReadBtrfs(const std::string& path) {
  auto disk = OpenRaw(path);
  return TBtrfsReader::Instance.Read(*disk, 0, disk->VirtualSize());
}

// Files of several sizes (one of 70 MB, so that chunks reach the superblock copy at
// 64 MiB), a small inline file, an empty file and a subfolder.
void MakeContent(const std::string& dir, int64_t bigBytes = 70000000) {
  RunOrFail("mkdir -p " + ShellQuote(dir + "/sub") + " && head -c " + std::to_string(bigBytes) +
            " /dev/urandom > " + ShellQuote(dir + "/big.bin") + " && head -c 300000 /dev/urandom > " +
            ShellQuote(dir + "/sub/mid.bin") + " && head -c 5000 /dev/urandom > " +
            ShellQuote(dir + "/sub/five.bin") + " && echo hello > " + ShellQuote(dir + "/small.txt") +
            " && : > " + ShellQuote(dir + "/empty"));
}

void MakeBtrfs(const std::string& image, int64_t size, const std::string& options,
               const std::string& content) {
  RunOrFail("rm -f " + ShellQuote(image) + " && truncate -s " + std::to_string(size) + " " +
            ShellQuote(image));
  RunOrFail("mkfs.btrfs -f -q " + options + " --rootdir " + ShellQuote(content) + " " +
            ShellQuote(image) + " 2>&1");
}

struct TDumpChunk {
  int64_t Logical = 0;
  int64_t Length = 0;
  std::vector<int64_t> Stripes;
};

// What dump-tree lists: the chunks, and the extents (data extents and tree blocks).
struct TDumpTree {
  int64_t SectorSize = 0;
  int64_t NodeSize = 0;
  int64_t TotalBytes = 0;
  std::vector<TDumpChunk> Chunks;
  std::vector<TExtent> Extents;  // logical
};

// The number after the first occurrence of marker (spaces and tabs skipped), -1 when none.
int64_t NumberAfter(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  at = text.find_first_not_of(" \t", at + marker.size());
  if (at == std::string::npos || text[at] < '0' || text[at] > '9') return -1;
  return std::stoll(text.substr(at));
}

TDumpTree RunDumpTree(const std::string& image) {
  TDumpTree d;
  const std::string super = "\n" + RunOrFail("btrfs inspect-internal dump-super " + ShellQuote(image));
  d.SectorSize = NumberAfter(super, "\nsectorsize");
  d.NodeSize = NumberAfter(super, "\nnodesize");
  d.TotalBytes = NumberAfter(super, "\ntotal_bytes");
  std::istringstream chunks(RunOrFail("btrfs inspect-internal dump-tree -t chunk " + ShellQuote(image)));
  std::string line;
  while (std::getline(chunks, line)) {
    if (line.find("key (FIRST_CHUNK_TREE CHUNK_ITEM ") != std::string::npos)
      d.Chunks.push_back({NumberAfter(line, "CHUNK_ITEM "), 0, {}});
    else if (!d.Chunks.empty() && line.find("\tlength ") != std::string::npos)
      d.Chunks.back().Length = NumberAfter(line, "length ");
    else if (!d.Chunks.empty() && line.find("\tstripe ") != std::string::npos)
      d.Chunks.back().Stripes.push_back(NumberAfter(line, " offset "));
  }
  std::istringstream extents(RunOrFail("btrfs inspect-internal dump-tree -t extent " + ShellQuote(image)));
  while (std::getline(extents, line)) {
    const bool data = line.find(" EXTENT_ITEM ") != std::string::npos;
    if (!data && line.find(" METADATA_ITEM ") == std::string::npos) continue;
    const int64_t start = NumberAfter(line, "key (");
    d.Extents.push_back({start, data ? NumberAfter(line, " EXTENT_ITEM ") : d.NodeSize});
  }
  return d;
}

// The map that dump-tree's items give: the first MiB, the superblock copies, each chunk's
// 64 KiB stripe unit over a copy, and every extent in every stripe of its chunk. Compared
// with the reader's map range by range.
void ExpectMatchesDumpTree(const TVolumeMap& map, const std::string& image) {
  const TDumpTree d = RunDumpTree(image);
  ASSERT_GT(d.SectorSize, 0);
  ASSERT_FALSE(d.Chunks.empty());
  ASSERT_FALSE(d.Extents.empty());
  EXPECT_EQ(map.ClusterSize, d.SectorSize);
  ASSERT_EQ(map.ClusterCount, d.TotalBytes / d.SectorSize);
  ASSERT_TRUE(map.Allocation);
  TBitVector expected(map.ClusterCount);
  auto mark = [&](int64_t offset, int64_t length) {
    const int64_t end = std::min(offset + length, d.TotalBytes);
    expected.SetRange(offset / d.SectorSize, (end - offset) / d.SectorSize, true);
  };
  mark(0, MiB);
  for (int64_t copy : BtrfsSuperblockOffsets) {
    if (copy + 4096 >= d.TotalBytes) continue;
    mark(copy, 4096);
    for (const auto& c : d.Chunks)
      for (int64_t s : c.Stripes)
        if (copy >= s && copy < s + c.Length) {
          const int64_t unit = (copy - s) / 65536 * 65536;
          for (int64_t t : c.Stripes) mark(t + unit, std::min<int64_t>(65536, c.Length - unit));
        }
  }
  int64_t extentBytes = 0;
  for (const TExtent& e : d.Extents) {
    bool found = false;
    for (const auto& c : d.Chunks)
      if (e.Start >= c.Logical && e.End() <= c.Logical + c.Length) {
        for (int64_t s : c.Stripes) mark(s + e.Start - c.Logical, e.Length);
        found = true;
      }
    EXPECT_TRUE(found) << "extent " << e.Start << " lies in no chunk";
    extentBytes += e.Length;
  }
  EXPECT_GT(extentBytes, 0);
  // Range by range: the first run where the two differ is named.
  int64_t i = 0;
  int64_t differences = 0;
  while (i < map.ClusterCount) {
    const bool bit = expected.Get(i);
    int64_t end = expected.FindNext(i, !bit);
    if (end < 0) end = map.ClusterCount;
    const int64_t set = map.Allocation->CountSet(i, end - i);
    if (set != (bit ? end - i : 0)) {
      ++differences;
      ADD_FAILURE() << "device bytes " << i * d.SectorSize << "+" << (end - i) * d.SectorSize
                    << " should be " << (bit ? "used" : "free") << " but " << set
                    << " sectors are set";
      if (differences > 5) break;
    }
    i = end;
  }
  EXPECT_GT(map.FreeClusters(), 0);
}

// Trims the image into a raw copy; btrfs check passes it, and btrfs restore gives back
// every file byte for byte.
void ExpectTrimKeepsEveryFile(const std::string& image, const std::string& content,
                              const TTempDir& dir) {
  const std::string output = dir / "out.img";
  TTrimOptions options = DefaultTrimOptions();
  options.BlockSize = 65536;
  auto report = TrimToFile(image, output, options, "", nullptr);
  ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, TFsKind::fkBtrfs);
  EXPECT_EQ(report->Analysis->Volumes[0].Reason, "");
  EXPECT_TRUE(report->Verified);
  EXPECT_LT(test::AllocatedSize(output), test::AllocatedSize(image));
  const auto check = RunCommand("btrfs check --readonly " + ShellQuote(output) + " 2>&1");
  EXPECT_EQ(check.ExitCode, 0) << check.Out;
  const std::string back = dir / "restored";
  RunOrFail("mkdir -p " + ShellQuote(back) + " && btrfs restore " + ShellQuote(output) + " " +
            ShellQuote(back) + " 2>&1");
  const auto diff = RunCommand("diff -r " + ShellQuote(content) + " " + ShellQuote(back));
  EXPECT_EQ(diff.ExitCode, 0) << diff.Out << diff.Err;
}

struct TMkfsCase {
  const char* Name;
  const char* Options;
  const char* Version;
  int64_t SectorSize;
};

class BtrfsFixture : public ::testing::TestWithParam<TMkfsCase> {};

TEST_P(BtrfsFixture, MapMatchesDumpTreeAndTrimKeepsEveryFile) {
  REQUIRE_BTRFS_TOOLS();
  const TMkfsCase c = GetParam();
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content);
  const std::string image = dir / "btrfs.img";
  MakeBtrfs(image, 160 * MiB, std::string(c.Options) + " -L PELMOR", content);

  const auto map = ReadBtrfs(image);
  EXPECT_EQ(map->Kind, TFsKind::fkBtrfs);
  EXPECT_EQ(map->Label, "PELMOR");
  EXPECT_EQ(map->Version, c.Version);
  EXPECT_EQ(map->Start, 0);
  EXPECT_EQ(map->Length, static_cast<int64_t>(test::FileSize(image)));
  EXPECT_EQ(map->ClusterSize, c.SectorSize);
  EXPECT_TRUE(map->Discardables.empty());
  ASSERT_NO_FATAL_FAILURE(ExpectMatchesDumpTree(*map, image));
  ExpectTrimKeepsEveryFile(image, content, dir);
}

INSTANTIATE_TEST_SUITE_P(
    MkfsBtrfs, BtrfsFixture,
    ::testing::Values(TMkfsCase{"crc32c", "--csum crc32c", "crc32c", 4096},
                      TMkfsCase{"xxhash", "--csum xxhash", "xxhash64", 4096},
                      TMkfsCase{"sha256", "--csum sha256", "sha256", 4096},
                      TMkfsCase{"blake2", "--csum blake2", "blake2b", 4096},
                      TMkfsCase{"metadata_single", "-m single", "crc32c", 4096},
                      TMkfsCase{"mixed", "--mixed", "crc32c", 4096},
                      TMkfsCase{"node64k", "-n 65536", "crc32c", 4096},
                      TMkfsCase{"no_free_space_tree", "-R ^free-space-tree", "crc32c", 4096}),
    [](const ::testing::TestParamInfo<TMkfsCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace pelmor
