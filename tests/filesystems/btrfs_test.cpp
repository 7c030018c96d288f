// btrfs: file systems made by mkfs.btrfs --rootdir (every checksum type, single and DUP
// metadata and data, mixed block groups, 64 KiB nodes, with and without the free space tree)
// and one written by the kernel, their allocation maps against the extent and chunk items that
// btrfs inspect-internal dump-tree lists, trims of them judged by btrfs check and btrfs
// restore (bare and as a GPT partition whose first MiB is kept), the refusals that the tools
// make (seeding, metadump, two devices), a stale superblock copy left by an older file system,
// bad DUP copies, the free space walk on its own, and a table of patched damage.
#include "engine/filesystems/btrfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/filesystems/encrypted.h"
#include "engine/filesystems/ext.h"
#include "engine/trim/analyse.h"
#include "engine/trim/trim.h"
#include "tests/support/fixture.h"
#include "tests/support/gptdisk.h"
#include "tests/support/memdisk.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;


bool HaveBtrfsTools() {
  return test::HaveTool("mkfs.btrfs", "btrfs-progs") && test::HaveTool("btrfs", "btrfs-progs");
}
#define REQUIRE_BTRFS_TOOLS() \
  if (!HaveBtrfsTools()) GTEST_SKIP() << "needs mkfs.btrfs and btrfs from btrfs-progs"

std::unique_ptr<TContainer> OpenRawBtrfs(const std::string& path) {
  RegisterContainerClasses();
  RegisterVolumeReaders();
  return OpenImage(path, TContainerFormat::cfRaw);
}

std::unique_ptr<TVolumeMap> ReadBtrfs(const std::string& path) {
  auto disk = OpenRawBtrfs(path);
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
  int SmallFiles = 0;  // that many 5000-byte files more, for extent trees of several levels
};

class BtrfsFixture : public ::testing::TestWithParam<TMkfsCase> {};

TEST_P(BtrfsFixture, MapMatchesDumpTreeAndTrimKeepsEveryFile) {
  REQUIRE_BTRFS_TOOLS();
  const TMkfsCase c = GetParam();
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content);
  if (c.SmallFiles > 0)
    RunOrFail("mkdir " + ShellQuote(content + "/many") + " && for i in $(seq 1 " +
              std::to_string(c.SmallFiles) + "); do head -c 5000 /dev/urandom > " +
              ShellQuote(content + "/many") + "/f$i; done");
  const std::string image = dir / "btrfs.img";
  MakeBtrfs(image, 160 * MiB, std::string(c.Options) + " -L PELMOR", content);
  if (c.SmallFiles > 0) {
    ASSERT_NE(RunOrFail("btrfs inspect-internal dump-tree -t extent " + ShellQuote(image)).find("\nnode "),
              std::string::npos)
        << "the extent tree should have more than one level";
  }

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
                      TMkfsCase{"data_dup", "-d dup", "crc32c", 4096},
                      TMkfsCase{"mixed", "--mixed", "crc32c", 4096, 400},
                      TMkfsCase{"node64k", "-n 65536", "crc32c", 4096},
                      TMkfsCase{"no_free_space_tree", "-R ^free-space-tree", "crc32c", 4096}),
    [](const ::testing::TestParamInfo<TMkfsCase>& info) { return std::string(info.param.Name); });


// ---- Pieces for the refusal and damage tests ----

// Where the roots of the trees lie in a small file system whose trees are single leaves.
struct TLayout {
  int32_t NodeSize = 0;
  int32_t ChecksumType = 0;
  int64_t BytesUsed = 0;
  std::map<uint64_t, int64_t> Logical;                // by tree id
  std::map<uint64_t, int32_t> Level;                  // of the root, by tree id
  std::map<uint64_t, std::vector<int64_t>> Physical;  // every stripe, by tree id
};

TLayout LayoutOf(const std::string& image) {
  auto disk = OpenRawBtrfs(image);
  TBtrfs b(*disk, 0, disk->VirtualSize());
  b.ReadSuperblock();
  b.BuildAllocation();
  TLayout layout;
  layout.NodeSize = b.NodeSize;
  layout.ChecksumType = b.ChecksumType;
  layout.BytesUsed = b.BytesUsed;
  auto place = [&](uint64_t tree, int64_t logical, int32_t level) {
    layout.Level[tree] = level;
    layout.Logical[tree] = logical;
    const int32_t k = b.FindChunk(logical);
    EXPECT_GE(k, 0);
    if (k < 0) return;
    for (size_t s = 0; s < b.TreeChunks[static_cast<size_t>(k)].StripeOffsets.size(); ++s)
      layout.Physical[tree].push_back(b.ChunkPhysical(k, s, logical));
  };
  place(BtrfsTree::Root, b.RootTree, b.RootLevel);
  place(BtrfsTree::Chunk, b.ChunkRoot, b.ChunkRootLevel);
  for (uint64_t tree : {BtrfsTree::Extent, BtrfsTree::Device, BtrfsTree::FreeSpace})
    if (b.Roots[tree].Found) place(tree, b.Roots[tree].Bytenr, b.Roots[tree].Level);
  return layout;
}

using TBlockPatch = std::function<void(std::vector<uint8_t>& block)>;

// Patches the tree's root block in every copy (or only the first) and gives each copy a
// valid checksum again (unless asked not to).
void PatchTreeBlock(const std::string& image, const TLayout& layout, uint64_t tree,
                    const TBlockPatch& patch, bool firstCopyOnly = false, bool fixChecksum = true) {
  for (int64_t at : layout.Physical.at(tree)) {
    std::vector<uint8_t> block = test::ReadFileRange(image, static_cast<uint64_t>(at),
                                                     static_cast<size_t>(layout.NodeSize));
    patch(block);
    if (fixChecksum) BtrfsWriteChecksum(layout.ChecksumType, block.data(), layout.NodeSize);
    test::PatchFileBytes(image, static_cast<uint64_t>(at), block);
    if (firstCopyOnly) break;
  }
}

// Patches the primary superblock and gives it a valid checksum again.
void PatchSuper(const std::string& image, const std::function<void(std::vector<uint8_t>&)>& patch,
                bool fixChecksum = true) {
  const uint64_t at = static_cast<uint64_t>(BtrfsSuperblockOffsets[0]);
  std::vector<uint8_t> super = test::ReadFileRange(image, at, BtrfsSuper::Size);
  patch(super);
  if (fixChecksum) BtrfsWriteChecksum(super[BtrfsSuper::CsumType], super.data(), BtrfsSuper::Size);
  test::PatchFileBytes(image, at, super);
}

uint64_t Le(const std::vector<uint8_t>& b, int64_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[static_cast<size_t>(at + i)];
  return v;
}

void PutLe(std::vector<uint8_t>& b, int64_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b[static_cast<size_t>(at + i)] = static_cast<uint8_t>(value >> (8 * i));
}

// Position of the key of leaf item i, and of its data.
int64_t ItemKey(int64_t i) { return BtrfsHeader::Size + BtrfsHeader::ItemSize * i; }
int64_t ItemData(const std::vector<uint8_t>& block, int64_t i) {
  return BtrfsHeader::Size + static_cast<int64_t>(Le(block, ItemKey(i) + BtrfsHeader::ItemDataOffset, 4));
}

// The first leaf item of the type (and object id, unless any); -1 when none.
int64_t FindItem(const std::vector<uint8_t>& block, uint8_t type, int64_t objectId = -1) {
  const int64_t n = static_cast<int64_t>(Le(block, BtrfsHeader::NumItems, 4));
  for (int64_t i = 0; i < n; ++i)
    if (block[static_cast<size_t>(ItemKey(i) + 8)] == type &&
        (objectId < 0 || Le(block, ItemKey(i), 8) == static_cast<uint64_t>(objectId)))
      return i;
  ADD_FAILURE() << "no item of type " << int{type};
  return -1;
}

// The last leaf item of the type; -1 when none.
int64_t FindLastItem(const std::vector<uint8_t>& block, uint8_t type) {
  const int64_t n = static_cast<int64_t>(Le(block, BtrfsHeader::NumItems, 4));
  for (int64_t i = n - 1; i >= 0; --i)
    if (block[static_cast<size_t>(ItemKey(i) + 8)] == type) return i;
  ADD_FAILURE() << "no item of type " << int{type};
  return -1;
}

struct TDamageCase {
  std::string Name;
  std::function<void(const std::string& image, const TLayout& layout)> Patch;
  test::TErrorClass Class;
  TReasonKind Reason;
  std::string Message;
  test::TMatch Match = test::TMatch::mSubstring;
};

void RunDamageTable(const std::string& base, const TTempDir& dir, const std::vector<TDamageCase>& cases) {
  const TLayout layout = LayoutOf(base);
  for (const auto& [tree, level] : layout.Level) ASSERT_EQ(level, 0) << "tree " << tree << " is not a single leaf";
  const std::string image = dir / "patched.img";
  RunOrFail("cp --sparse=always " + ShellQuote(base) + " " + ShellQuote(image));
  // The patches touch only the primary superblock and the tree roots: those are put back
  // after each case instead of copying the whole image again.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> originals;
  originals.push_back({BtrfsSuperblockOffsets[0],
                       test::ReadFileRange(base, BtrfsSuperblockOffsets[0], BtrfsSuper::Size)});
  for (const auto& [tree, stripes] : layout.Physical)
    for (int64_t at : stripes)
      originals.push_back({static_cast<uint64_t>(at),
                           test::ReadFileRange(base, static_cast<uint64_t>(at), static_cast<size_t>(layout.NodeSize))});
  for (const TDamageCase& c : cases) {
    for (const auto& [at, bytes] : originals) test::PatchFileBytes(image, at, bytes);
    c.Patch(image, layout);
    std::exception_ptr error;
    try {
      ReadBtrfs(image);
    } catch (...) {
      error = std::current_exception();
    }
    test::ExpectRefusal(error, {c.Name, {}, c.Class, c.Reason, c.Message, c.Match}, image);
  }
}

const std::string Check = "; run btrfs check in the guest and unmount it cleanly";

// A btrfs partition of a GPT disk: the map lies at the partition, and what a boot loader keeps
// in the first MiB of the partition (past the reserved 64 KiB and the superblock) survives the
// trim, as does every file.
TEST(BtrfsTools, PartitionOfAGptDiskKeepsItsFirstMiB) {
  REQUIRE_BTRFS_TOOLS();
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, 3000000);
  const std::string part = dir / "part.img";
  MakeBtrfs(part, 128 * MiB, "--csum xxhash", content);
  const int64_t partSize = static_cast<int64_t>(test::FileSize(part));
  const std::vector<uint8_t> loader = test::RandomBytes(0x80000, 5);
  test::PatchFileBytes(part, 0x20000, loader);
  const std::string disk = dir / "disk.img";
  ASSERT_EQ(test::PutPartitionInGptDisk(disk, partSize + 4 * MiB, part, partSize), "");

  auto opened = OpenRawBtrfs(disk);
  const auto map = ReadVolume(*opened, MiB, partSize);
  EXPECT_EQ(map->Kind, TFsKind::fkBtrfs);
  EXPECT_EQ(map->Start, MiB);
  EXPECT_EQ(map->Version, "xxhash64");
  ASSERT_TRUE(map->Allocation);
  EXPECT_EQ(map->Allocation->CountSet(0, MiB / 4096), MiB / 4096);
  opened.reset();

  const std::string output = dir / "out.img";
  TTrimOptions options = DefaultTrimOptions();
  options.BlockSize = 65536;
  auto report = TrimToFile(disk, output, options, "", nullptr);
  ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, TFsKind::fkBtrfs);
  EXPECT_TRUE(report->Verified);
  EXPECT_TRUE(test::ReadFileRange(output, MiB + 0x20000, loader.size()) == loader)
      << "the first MiB of the partition was not kept";
  const std::string back = dir / "part.out";
  RunOrFail("dd if=" + ShellQuote(output) + " of=" + ShellQuote(back) + " bs=1M skip=1 count=" +
            std::to_string(partSize / MiB) + " status=none");
  const auto check = RunCommand("btrfs check --readonly " + ShellQuote(back) + " 2>&1");
  EXPECT_EQ(check.ExitCode, 0) << check.Out;
  RunOrFail("mkdir " + ShellQuote(dir / "restored") + " && btrfs restore " + ShellQuote(back) + " " +
            ShellQuote(dir / "restored") + " 2>&1");
  const auto diff = RunCommand("diff -r " + ShellQuote(content) + " " + ShellQuote(dir / "restored"));
  EXPECT_EQ(diff.ExitCode, 0) << diff.Out << diff.Err;
}

// --- a file system written by the kernel -----------------------------------------

bool CanMountBtrfs() {
  static const bool can = [] {
    return RunCommand("grep -qw btrfs /proc/filesystems").ExitCode == 0 &&
           RunCommand("test \"$(id -u)\" = 0 && losetup -f").ExitCode == 0;
  }();
  return can;
}

// f0000 .. f0999 of 4096 bytes ("NNNN\n" repeated) and big.bin of 3,000,000 ("big\n" repeated).
void MakeKernelContent(const std::string& dir) {
  RunOrFail("mkdir -p " + ShellQuote(dir));
  auto repeated = [](const std::string& line, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(line[i % line.size()]);
    return bytes;
  };
  char name[16];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "%04d", i);
    test::WriteFileBytes(dir + "/f" + name, repeated(std::string(name) + "\n", 4096));
  }
  test::WriteFileBytes(dir + "/big.bin", repeated("big\n", 3000000));
}

// A 128 MiB btrfs that the kernel wrote: the content copied in, every even fNNNN deleted
// (leaving free space fragmented enough for a free space bitmap), then a snapshot "snap".
// Made on a loop device where the machine allows it, else the committed copy made so.
// Afterwards the content folder holds what the file system holds.
std::string MakeKernelImage(const TTempDir& dir, const std::string& content) {
  const std::string image = dir / "kernel.img";
  MakeKernelContent(content);
  auto removeEven = [](const std::string& folder) {
    char name[16];
    for (int i = 0; i < 1000; i += 2) {
      std::snprintf(name, sizeof name, "/f%04d", i);
      EXPECT_EQ(std::remove((folder + name).c_str()), 0) << folder + name;
    }
  };
  if (!CanMountBtrfs()) {
    RunOrFail("xz -dc " + ShellQuote(std::string(PELMOR_SOURCE_DIR) + "/tests/data/btrfs-kernel.img.xz") +
              " > " + ShellQuote(image));
    removeEven(content);
    return image;
  }
  RunOrFail("truncate -s 128M " + ShellQuote(image) + " && mkfs.btrfs -f -q " + ShellQuote(image) + " 2>&1");
  const std::string device = test::RunOrFail("losetup -f --show " + ShellQuote(image));
  const std::string loop = device.substr(0, device.find('\n'));
  const std::string mnt = dir / "mnt";
  const auto mounted = RunCommand("mkdir -p " + ShellQuote(mnt) + " && mount " + ShellQuote(loop) + " " + ShellQuote(mnt));
  if (mounted.ExitCode == 0) {
    RunOrFail("cp -a " + ShellQuote(content + "/.") + " " + ShellQuote(mnt) + " && sync");
    removeEven(mnt);
    RunOrFail("sync && btrfs subvolume snapshot " + ShellQuote(mnt) + " " + ShellQuote(mnt + "/snap") + " 2>&1");
    RunOrFail("umount " + ShellQuote(mnt));
  }
  RunCommand("losetup -d " + ShellQuote(loop));
  EXPECT_EQ(mounted.ExitCode, 0) << mounted.Err;
  removeEven(content);
  return image;
}

// The kernel's own trees (a snapshot, extents freed in between, a free space bitmap) give the
// map dump-tree gives, and the trim keeps every file.
TEST(BtrfsKernel, WrittenByTheKernelWithABitmapMatchesAndTrims) {
  REQUIRE_BTRFS_TOOLS();
  PELMOR_REQUIRE_TOOL("xz", "xz-utils");
  TTempDir dir;
  const std::string content = dir / "content";
  const std::string image = MakeKernelImage(dir, content);
  ASSERT_NE(RunOrFail("btrfs inspect-internal dump-tree -t 10 " + ShellQuote(image)).find("FREE_SPACE_BITMAP"),
            std::string::npos)
      << "the free space tree should hold a bitmap";
  const auto map = ReadBtrfs(image);
  ASSERT_NO_FATAL_FAILURE(ExpectMatchesDumpTree(*map, image));
  const std::string output = dir / "out.img";
  TTrimOptions options = DefaultTrimOptions();
  options.BlockSize = 65536;
  auto report = TrimToFile(image, output, options, "", nullptr);
  EXPECT_TRUE(report->Verified);
  const auto check = RunCommand("btrfs check --readonly " + ShellQuote(output) + " 2>&1");
  EXPECT_EQ(check.ExitCode, 0) << check.Out;
  const std::string back = dir / "restored";
  RunOrFail("mkdir " + ShellQuote(back) + " && btrfs restore " + ShellQuote(output) + " " + ShellQuote(back) + " 2>&1");
  const auto diff = RunCommand("diff -r -x snap " + ShellQuote(content) + " " + ShellQuote(back));
  EXPECT_EQ(diff.ExitCode, 0) << diff.Out << diff.Err;
}

// Refusals that the tools themselves make: a seeding device, a metadump restored by
// btrfs-image, one device of a two-device RAID1 pool.
TEST(BtrfsTools, SeedingMetadumpAndTwoDevicesAreRefused) {
  REQUIRE_BTRFS_TOOLS();
  PELMOR_REQUIRE_TOOL("btrfstune", "btrfs-progs");
  PELMOR_REQUIRE_TOOL("btrfs-image", "btrfs-progs");
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, 100000);
  const std::string seed = dir / "seed.img";
  MakeBtrfs(seed, 128 * MiB, "", content);
  RunOrFail("btrfstune -S 1 " + ShellQuote(seed) + " 2>&1");
  const auto seeding = test::Raised<EDeclined>([&] { ReadBtrfs(seed); });
  EXPECT_EQ(seeding.Reason(), TReasonKind::rkUnsupported);
  EXPECT_EQ(seeding.Message(),
            "btrfs seeding device is the parent of another file system and is not trimmed");

  const std::string source = dir / "source.img";
  MakeBtrfs(source, 128 * MiB, "", content);
  RunOrFail("btrfs-image " + ShellQuote(source) + " " + ShellQuote(dir / "dump") + " 2>&1 && btrfs-image -r " +
            ShellQuote(dir / "dump") + " " + ShellQuote(dir / "restored.img") + " 2>&1");
  const auto metadump = test::Raised<EParseError>([&] { ReadBtrfs(dir / "restored.img"); });
  EXPECT_EQ(metadump.Reason(), TReasonKind::rkUnsupported);
  EXPECT_EQ(metadump.Message(), "btrfs metadump image holds no file data");
  // In a disk walk that leaves the volume untouched, with the reason.
  auto restored = OpenRawBtrfs(dir / "restored.img");
  const auto untouched = ReadVolume(*restored, 0, restored->VirtualSize());
  EXPECT_FALSE(untouched->Allocation);
  EXPECT_EQ(untouched->Reason, "btrfs metadump image holds no file data");
  EXPECT_EQ(untouched->ReasonKind, TReasonKind::rkUnsupported);

  const std::string d1 = dir / "d1.img";
  const std::string d2 = dir / "d2.img";
  RunOrFail("truncate -s 128M " + ShellQuote(d1) + " " + ShellQuote(d2) +
            " && mkfs.btrfs -f -q -m raid1 -d raid1 " + ShellQuote(d1) + " " + ShellQuote(d2) + " 2>&1");
  for (const std::string& device : {d1, d2}) {
    const auto pool = test::Raised<EDeclined>([&] { ReadBtrfs(device); });
    EXPECT_EQ(pool.Reason(), TReasonKind::rkIncomplete);
    EXPECT_EQ(pool.Message(), "btrfs pool spans 2 devices and this image holds one of them");
  }
  // Through the registry too: the probe finds btrfs, and the refusal ends the walk.
  auto disk = OpenRawBtrfs(d1);
  EXPECT_THROW(DetectVolume(*disk, 0, disk->VirtualSize()), EDeclined);
}

// mkfs.btrfs over an older, larger btrfs leaves that file system's superblock copy at 64 MiB
// with a higher generation and a valid checksum. Only the primary counts: the map is the new
// file system's, and a trim keeps every file.
TEST(BtrfsTools, StaleCopyOfAnOlderFileSystemIsNeverChosen) {
  REQUIRE_BTRFS_TOOLS();
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, 20000000);
  const std::string image = dir / "btrfs.img";
  RunOrFail("truncate -s 300M " + ShellQuote(image) + " && mkfs.btrfs -f -q " + ShellQuote(image) + " 2>&1");
  for (int i = 0; i < 8; ++i)
    RunOrFail("btrfs filesystem label " + ShellQuote(image) + " OLD" + std::to_string(i) + " 2>&1");
  RunOrFail("mkfs.btrfs -f -q -m single -b 56M -L NEW --rootdir " + ShellQuote(content) + " " +
            ShellQuote(image) + " 2>&1");

  // The stale copy really is there: magic, a valid checksum, a newer generation.
  const auto primary = test::ReadFileRange(image, BtrfsSuperblockOffsets[0], BtrfsSuper::Size);
  const auto stale = test::ReadFileRange(image, BtrfsSuperblockOffsets[1], BtrfsSuper::Size);
  ASSERT_EQ(Le(stale, BtrfsSuper::Magic, 8), BtrfsMagic);
  ASSERT_TRUE(BtrfsVerifyChecksum(0, stale.data(), BtrfsSuper::Size));
  ASSERT_GT(Le(stale, BtrfsSuper::Generation, 8), Le(primary, BtrfsSuper::Generation, 8));
  const int64_t total = static_cast<int64_t>(Le(primary, BtrfsSuper::TotalBytes, 8));
  ASSERT_LT(total, BtrfsSuperblockOffsets[1]);

  const auto map = ReadBtrfs(image);
  EXPECT_EQ(map->Label, "NEW");
  EXPECT_EQ(map->Length, 300 * MiB);
  EXPECT_EQ(map->ClusterCount, total / 4096);
  ASSERT_NO_FATAL_FAILURE(ExpectMatchesDumpTree(*map, image));
  ExpectTrimKeepsEveryFile(image, content, dir);
}

// A DUP tree block whose first copy is damaged is read from the second, and the map does not
// change; with both copies damaged the volume is declined.
TEST(BtrfsTools, BadFirstDupCopyIsSurvivedBothAreDeclined) {
  REQUIRE_BTRFS_TOOLS();
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, 100000);
  const std::string image = dir / "btrfs.img";
  MakeBtrfs(image, 128 * MiB, "", content);
  const auto before = ReadBtrfs(image);
  const TLayout layout = LayoutOf(image);
  for (uint64_t tree : {BtrfsTree::Root, BtrfsTree::Chunk, BtrfsTree::Extent}) {
    ASSERT_EQ(layout.Physical.at(tree).size(), 2u) << "tree " << tree << " is not DUP";
    RunOrFail("dd if=/dev/urandom of=" + ShellQuote(image) + " bs=1 count=200 conv=notrunc seek=" +
              std::to_string(layout.Physical.at(tree)[0] + 300) + " 2>/dev/null");
  }
  const auto after = ReadBtrfs(image);
  ASSERT_TRUE(after->Allocation);
  EXPECT_EQ(after->UsedClusters(), before->UsedClusters());
  EXPECT_EQ(after->Allocation->ToBytes(), before->Allocation->ToBytes());

  RunOrFail("dd if=/dev/urandom of=" + ShellQuote(image) + " bs=1 count=200 conv=notrunc seek=" +
            std::to_string(layout.Physical.at(BtrfsTree::Root)[1] + 300) + " 2>/dev/null");
  const auto both = test::Raised<EDeclined>([&] { ReadBtrfs(image); });
  EXPECT_EQ(both.Reason(), TReasonKind::rkDamaged);
  EXPECT_EQ(both.Message(), "btrfs root tree: tree block " + std::to_string(layout.Logical.at(BtrfsTree::Root)) +
                                " fails its checksum; run btrfs scrub in the guest and unmount it cleanly");
}

TEST(BtrfsDamage, PatchedSuperblocksAndTreeBlocksAreRefused) {
  REQUIRE_BTRFS_TOOLS();
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, 100000);
  const std::string base = dir / "base.img";
  MakeBtrfs(base, 128 * MiB, "", content);
  using test::TErrorClass;
  using test::TMatch;
  namespace S = BtrfsSuper;
  namespace H = BtrfsHeader;
  auto super = [](std::function<void(std::vector<uint8_t>&)> f, bool fix = true) {
    return [f, fix](const std::string& image, const TLayout&) { PatchSuper(image, f, fix); };
  };
  auto block = [](uint64_t tree, TBlockPatch f) {
    return [tree, f](const std::string& image, const TLayout& layout) {
      PatchTreeBlock(image, layout, tree, f);
    };
  };
  auto orU64 = [](int64_t at, uint64_t bits) {
    return [at, bits](std::vector<uint8_t>& b) { PutLe(b, at, Le(b, at, 8) | bits, 8); };
  };
  auto setU64 = [](int64_t at, uint64_t value) {
    return [at, value](std::vector<uint8_t>& b) { PutLe(b, at, value, 8); };
  };
  const int64_t sysChunk = S::SysChunkArray + H::KeySize;  // the first system chunk item
  // The copy at 64 MiB is sound: a bad primary is declined all the same.
  const auto copy = test::ReadFileRange(base, BtrfsSuperblockOffsets[1], BtrfsSuper::Size);
  ASSERT_TRUE(BtrfsVerifyChecksum(0, copy.data(), BtrfsSuper::Size));
  const std::vector<TDamageCase> cases = {
      {"magic", super([](auto& b) { b[S::Magic] ^= 1; }), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "btrfs superblock magic is missing", TMatch::mExact},
      {"checksum type", super([](auto& b) { PutLe(b, S::CsumType, 4, 2); }, false),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported,
       "btrfs checksum type 4 is not supported", TMatch::mExact},
      {"primary checksum", super([](auto& b) { b[S::Label] ^= 1; }, false), TErrorClass::ecDeclined,
       TReasonKind::rkDamaged,
       "btrfs primary superblock fails its checksum; run btrfs rescue super-recover in the guest "
       "and unmount it cleanly",
       TMatch::mExact},
      {"own address", super(setU64(S::Bytenr, 0x4000000)), TErrorClass::ecDeclined,
       TReasonKind::rkDamaged, "btrfs primary superblock says it lies at 67108864"},
      {"zoned named first", super(orU64(S::Incompat, 0x3000)), TErrorClass::ecParseError,
       TReasonKind::rkUnsupported, "btrfs incompatible feature zoned is not supported", TMatch::mExact},
      {"unknown incompat", super(orU64(S::Incompat, 0x40000)), TErrorClass::ecParseError,
       TReasonKind::rkUnsupported, "btrfs incompatible feature bit 0x40000 is not supported", TMatch::mExact},
      {"read-only feature", super(orU64(S::CompatRo, 0x30)), TErrorClass::ecParseError,
       TReasonKind::rkUnsupported, "btrfs read-only feature 0x30 is not supported", TMatch::mExact},
      {"no mixed backrefs", super([](auto& b) { PutLe(b, S::Incompat, Le(b, S::Incompat, 8) & ~1ULL, 8); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported,
       "btrfs without mixed back references is not supported", TMatch::mExact},
      {"block group tree without no-holes",
       super([](auto& b) {
         PutLe(b, S::CompatRo, Le(b, S::CompatRo, 8) | 0x8, 8);
         PutLe(b, S::Incompat, Le(b, S::Incompat, 8) & ~0x200ULL, 8);
       }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported,
       "btrfs block group tree without a valid free space tree and no-holes", TMatch::mExact},
      {"unknown flag", super(orU64(S::Flags, 0x8)), TErrorClass::ecParseError, TReasonKind::rkUnsupported,
       "btrfs superblock flag 0x8 is not supported", TMatch::mExact},
      {"errors recorded", super(orU64(S::Flags, 0x4)), TErrorClass::ecDeclined, TReasonKind::rkUnclean,
       "btrfs file system is flagged as having errors" + Check, TMatch::mExact},
      {"checksum change running", super(orU64(S::Flags, 1ULL << 38)), TErrorClass::ecDeclined,
       TReasonKind::rkBusy, "btrfs conversion is in progress" + Check, TMatch::mExact},
      {"tree log", super(setU64(S::LogRoot, 0x2000000)), TErrorClass::ecDeclined, TReasonKind::rkUnclean,
       "btrfs tree log has not been replayed; mount and unmount the file system in the guest to "
       "replay the tree log",
       TMatch::mExact},
      {"sector size", super([](auto& b) { PutLe(b, S::SectorSize, 2048, 4); }), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "btrfs sector size 2048 is invalid", TMatch::mExact},
      {"leaf size", super([](auto& b) { PutLe(b, S::LeafSize, 4096, 4); }), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "btrfs node size 16384 is invalid", TMatch::mExact},
      {"tree level", super([](auto& b) { b[S::ChunkRootLevel] = 8; }), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "btrfs tree level exceeds the maximum", TMatch::mExact},
      {"chunk root generation", super([](auto& b) { PutLe(b, S::ChunkRootGeneration, Le(b, S::Generation, 8) + 1, 8); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "btrfs generation lies before the chunk root generation", TMatch::mExact},
      {"no device", super(setU64(S::NumDevices, 0)), TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "btrfs superblock names no device", TMatch::mExact},
      {"device replace", super(setU64(S::DevItem + BtrfsDevItem::DevId, 0)), TErrorClass::ecDeclined,
       TReasonKind::rkBusy, "btrfs device replace is in progress" + Check, TMatch::mExact},
      {"device past the partition",
       super([](auto& b) {
         PutLe(b, S::TotalBytes, 256 * MiB, 8);
         PutLe(b, S::DevItem + BtrfsDevItem::TotalBytes, 256 * MiB, 8);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "btrfs device of 268435456 bytes does not fit the 134217728-byte partition", TMatch::mExact},
      {"system chunk array size", super([](auto& b) { PutLe(b, S::SysChunkArraySize, 50, 4); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "btrfs system chunk array size 50 is invalid",
       TMatch::mExact},
      {"RAID1 system chunk", super([&](auto& b) { PutLe(b, sysChunk + BtrfsChunkItem::Type, 0x12, 8); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported, "uses the RAID1 profile, which is not supported"},
      {"DUP chunk of one stripe",
       super([&](auto& b) {
         PutLe(b, sysChunk + BtrfsChunkItem::NumStripes, 1, 2);
         PutLe(b, S::SysChunkArraySize, Le(b, S::SysChunkArraySize, 4) - 32, 4);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "btrfs system chunk array: DUP chunk"},
      {"stripe inside the first MiB", super([&](auto& b) { PutLe(b, sysChunk + BtrfsChunkItem::StripeOffset, 0x80000, 8); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "stripe 0 at 524288 lies outside the device"},
      {"bytes used", super([](auto& b) { PutLe(b, S::BytesUsed, Le(b, S::BytesUsed, 8) + 16384, 8); }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "bytes used, the block groups"},
      {"device bytes used", super([](auto& b) {
         const int64_t at = S::DevItem + BtrfsDevItem::BytesUsed;
         PutLe(b, at, Le(b, at, 8) + MiB, 8);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged,
       "btrfs chunk tree: device item disagrees with the superblock's" + Check, TMatch::mExact},
      // Tree blocks, rewritten with valid checksums.
      {"owner", block(BtrfsTree::Root, setU64(H::Owner, 7)), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "belongs to tree 7"},
      {"generation", block(BtrfsTree::Extent, [](auto& b) { PutLe(b, H::Generation, Le(b, H::Generation, 8) + 1, 8); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, ", its parent expects "},
      {"level", block(BtrfsTree::Device, [](auto& b) { b[H::Level] = 1; }), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, " is at level 1, not 0"},
      {"never written", block(BtrfsTree::Chunk, setU64(H::Flags, 0x100000000000000ULL)),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " was never written out"},
      {"foreign file system", block(BtrfsTree::Root, [](auto& b) { b[H::FsUuid] ^= 1; }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " carries another file system's UUID"},
      {"foreign chunk tree", block(BtrfsTree::Device, [](auto& b) { b[H::ChunkTreeUuid] ^= 1; }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " carries another chunk tree's UUID"},
      {"own address", block(BtrfsTree::Extent, [](auto& b) { PutLe(b, H::Bytenr, Le(b, H::Bytenr, 8) + 16384, 8); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " says it lies at "},
      {"too many items", block(BtrfsTree::Root, [](auto& b) { PutLe(b, H::NumItems, 700, 4); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " holds 700 items"},
      {"keys out of order", block(BtrfsTree::Root, [](auto& b) { PutLe(b, ItemKey(1), 0, 8); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "btrfs root tree: leaf "},
      {"misplaced item", block(BtrfsTree::Root, [](auto& b) {
         PutLe(b, ItemKey(1) + H::ItemDataOffset, Le(b, ItemKey(1) + H::ItemDataOffset, 4) - 1, 4);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " item 1 is misplaced"},
      {"block read twice",
       [](const std::string& image, const TLayout& layout) {
         PatchTreeBlock(image, layout, BtrfsTree::Root, [&](auto& b) {
           const int64_t i = FindItem(b, BtrfsItem::RootItem, BtrfsTree::Extent);
           PutLe(b, ItemData(b, i) + BtrfsRootItem::Bytenr, layout.Logical.at(BtrfsTree::Chunk), 8);
         });
       },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "btrfs extent tree block at 0x"},
      {"block group used", block(BtrfsTree::Extent, [](auto& b) {
         const int64_t at = ItemData(b, FindItem(b, BtrfsItem::BlockGroup)) + BtrfsBlockGroupItem::Used;
         PutLe(b, at, Le(b, at, 8) + 4096, 8);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, " bytes used, its extents "},
      {"block group flags", block(BtrfsTree::Extent, [](auto& b) {
         const int64_t at = ItemData(b, FindItem(b, BtrfsItem::BlockGroup)) + BtrfsBlockGroupItem::Flags;
         PutLe(b, at, Le(b, at, 8) ^ 0x20, 8);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " has flags 0x"},
      {"extent without references", block(BtrfsTree::Extent, [](auto& b) {
         PutLe(b, ItemData(b, FindItem(b, BtrfsItem::MetadataItem)) + BtrfsExtentItem::Refs, 0, 8);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " has no references"},
      {"extent from the future", block(BtrfsTree::Extent, [](auto& b) {
         PutLe(b, ItemData(b, FindItem(b, BtrfsItem::MetadataItem)) + BtrfsExtentItem::Generation, 1000, 8);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " comes from generation 1000"},
      {"data extent shrunk", block(BtrfsTree::Extent, [](auto& b) {
         const int64_t at = ItemKey(FindItem(b, BtrfsItem::ExtentItem)) + 9;
         PutLe(b, at, Le(b, at, 8) - 4096, 8);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, " bytes used, its extents "},
      {"metadata item marked as data", block(BtrfsTree::Extent, [](auto& b) {
         const int64_t i = FindItem(b, BtrfsItem::MetadataItem);
         PutLe(b, ItemData(b, i) + BtrfsExtentItem::Flags, BtrfsExtentItem::FlagData, 8);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "metadata item"},
      {"device extent length", block(BtrfsTree::Device, [](auto& b) {
         const int64_t at = ItemData(b, FindItem(b, BtrfsItem::DevExtent)) + BtrfsDevExtent::Length;
         PutLe(b, at, Le(b, at, 8) + 4096, 8);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "which the chunk tree does not hold"},
      {"device item size", block(BtrfsTree::Chunk, [](auto& b) {
         const int64_t at = ItemData(b, FindItem(b, BtrfsItem::DevItem)) + BtrfsDevItem::TotalBytes;
         PutLe(b, at, Le(b, at, 8) - 4096, 8);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged,
       "btrfs chunk tree: device item disagrees with the superblock's" + Check, TMatch::mExact},
      {"free extent count", block(BtrfsTree::FreeSpace, [](auto& b) {
         // The last group: mkfs leaves entries for the groups it made first and removed.
         const int64_t at = ItemData(b, FindLastItem(b, BtrfsItem::FreeSpaceInfo)) + BtrfsFreeSpaceInfo::ExtentCount;
         PutLe(b, at, Le(b, at, 4) + 1, 4);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, " free extents, it lists "},
      {"free extent over allocated space", block(BtrfsTree::FreeSpace, [](auto& b) {
         // The last free extent starts one node earlier, over a tree block.
         const int64_t i = FindLastItem(b, BtrfsItem::FreeSpaceExtent);
         PutLe(b, ItemKey(i), Le(b, ItemKey(i), 8) - 16384, 8);
         PutLe(b, ItemKey(i) + 9, Le(b, ItemKey(i) + 9, 8) + 16384, 8);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, " free but the extent tree allocates it"},
      {"empty free space tree", block(BtrfsTree::FreeSpace, [](auto& b) { PutLe(b, H::NumItems, 0, 4); }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "btrfs free space tree has no entry for block group "},
      {"empty device tree", block(BtrfsTree::Device, [](auto& b) { PutLe(b, H::NumItems, 0, 4); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " is empty"},
      {"free space bitmaps claimed", block(BtrfsTree::FreeSpace, [](auto& b) {
         const int64_t at = ItemData(b, FindLastItem(b, BtrfsItem::FreeSpaceInfo)) + BtrfsFreeSpaceInfo::Flags;
         PutLe(b, at, 1, 4);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, " is not in the form its block group uses"},
  };
  RunDamageTable(base, dir, cases);
}

// A node of a deeper extent tree that points back at itself is a loop: the second read of
// the block is refused before it is followed.
TEST(BtrfsDamage, NodePointingAtItselfIsRefused) {
  REQUIRE_BTRFS_TOOLS();
  TTempDir dir;
  const std::string content = dir / "content";
  RunOrFail("mkdir -p " + ShellQuote(content) + " && for i in $(seq 1 400); do head -c 5000 /dev/urandom > " +
            ShellQuote(content) + "/f$i; done");
  const std::string image = dir / "btrfs.img";
  MakeBtrfs(image, 128 * MiB, "--mixed", content);
  const TLayout layout = LayoutOf(image);
  ASSERT_GT(layout.Level.at(BtrfsTree::Extent), 0);
  const int64_t self = layout.Logical.at(BtrfsTree::Extent);
  PatchTreeBlock(image, layout, BtrfsTree::Extent, [&](auto& b) {
    const int64_t last = static_cast<int64_t>(Le(b, BtrfsHeader::NumItems, 4)) - 1;
    PutLe(b, BtrfsHeader::Size + BtrfsHeader::PointerSize * last + BtrfsHeader::PointerAddress,
          static_cast<uint64_t>(self), 8);
  });
  const auto e = test::Raised<EParseError>([&] { ReadBtrfs(image); });
  EXPECT_NE(e.Message().find("btrfs extent tree block at 0x"), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find(" overlaps another structure"), std::string::npos) << e.Message();
}

// Random bytes of the tree roots changed (with valid checksums, so that every other test
// runs): each read ends in a map or an engine error, never a crash, a hang or another error.
TEST(BtrfsDamage, RandomlyPatchedTreeBlocksEndInAMapOrAnEngineError) {
  REQUIRE_BTRFS_TOOLS();
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, 100000);
  const std::string base = dir / "base.img";
  MakeBtrfs(base, 128 * MiB, "", content);
  const TLayout layout = LayoutOf(base);
  const std::string image = dir / "patched.img";
  RunOrFail("cp --sparse=always " + ShellQuote(base) + " " + ShellQuote(image));
  const std::vector<uint64_t> trees = {BtrfsTree::Root, BtrfsTree::Chunk, BtrfsTree::Extent,
                                       BtrfsTree::Device, BtrfsTree::FreeSpace};
  const std::vector<uint8_t> noise = test::RandomBytes(4096, 77);
  size_t next = 0;
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    const uint64_t tree = trees[static_cast<size_t>(round) % trees.size()];
    const auto original = test::ReadFileRange(base, static_cast<uint64_t>(layout.Physical.at(tree)[0]),
                                              static_cast<size_t>(layout.NodeSize));
    PatchTreeBlock(image, layout, tree, [&](auto& b) {
      // Header and item area: where a change is read rather than ignored.
      for (int k = 0; k < 3; ++k) {
        const size_t at = 32 + (noise[next % noise.size()] * 7 + noise[(next + 1) % noise.size()] * 13 +
                                static_cast<size_t>(round) * 31) % 1200;
        b[at] = noise[(next + 2) % noise.size()];
        next += 3;
      }
    });
    try {
      ReadBtrfs(image);
    } catch (const EPmrError&) {
      ++refused;
    }
    for (int64_t at : layout.Physical.at(tree)) test::PatchFileBytes(image, static_cast<uint64_t>(at), original);
  }
  EXPECT_GT(refused, 0);
}

// A tree block that the extent tree does not list, with the block group and superblock counts
// made to agree, is found by the last cross-check (the free space tree, which would see it
// first, is left out).
TEST(BtrfsDamage, TreeBlockUnknownToTheExtentTreeIsDeclined) {
  REQUIRE_BTRFS_TOOLS();
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, 100000);
  const std::string image = dir / "btrfs.img";
  MakeBtrfs(image, 128 * MiB, "-R ^free-space-tree", content);
  const TLayout layout = LayoutOf(image);
  int64_t dropped = -1;
  PatchTreeBlock(image, layout, BtrfsTree::Extent, [&](auto& b) {
    const int64_t n = static_cast<int64_t>(Le(b, BtrfsHeader::NumItems, 4));
    ASSERT_EQ(b[static_cast<size_t>(ItemKey(n - 1) + 8)], BtrfsItem::MetadataItem);
    dropped = static_cast<int64_t>(Le(b, ItemKey(n - 1), 8));
    PutLe(b, BtrfsHeader::NumItems, static_cast<uint64_t>(n - 1), 4);
    // The metadata block group holding it is the last block group before it.
    int64_t group = -1;
    for (int64_t i = 0; i < n - 1; ++i)
      if (b[static_cast<size_t>(ItemKey(i) + 8)] == BtrfsItem::BlockGroup &&
          static_cast<int64_t>(Le(b, ItemKey(i), 8)) <= dropped)
        group = i;
    ASSERT_GE(group, 0);
    const int64_t used = ItemData(b, group) + BtrfsBlockGroupItem::Used;
    PutLe(b, used, Le(b, used, 8) - static_cast<uint64_t>(layout.NodeSize), 8);
  });
  PatchSuper(image, [&](auto& b) {
    PutLe(b, BtrfsSuper::BytesUsed, Le(b, BtrfsSuper::BytesUsed, 8) - static_cast<uint64_t>(layout.NodeSize), 8);
  });
  ASSERT_GT(dropped, 0);
  const auto declined = test::Raised<EDeclined>([&] { ReadBtrfs(image); });
  EXPECT_EQ(declined.Reason(), TReasonKind::rkDamaged);
  EXPECT_NE(declined.Message().find(" is not allocated by the extent tree" + Check), std::string::npos)
      << declined.Message();
}

// The free space walk on its own: one block group of 256 sectors at logical 8 MiB (device
// 2 MiB) whose extent tree allocates sectors 0-9, 100-139 and 250-255.
class BtrfsFreeSpace : public ::testing::Test {
 protected:
  BtrfsFreeSpace() : disk_(64 * MiB), b_(disk_, 0, 64 * MiB) {
    b_.SectorSize = 4096;
    b_.DevTotalBytes = 64 * MiB;
    b_.Allocation = std::make_unique<TBitVector>(16384);
    TBtrfsChunk chunk;
    chunk.Logical = Group;
    chunk.Length = 256 * 4096;
    chunk.Flags = BtrfsChunkType::Data;
    chunk.StripeOffsets = {2 * MiB};
    chunk.StripeSeen = {true};
    b_.TreeChunks = {chunk};
    b_.UseTreeChunks = true;
    for (auto [first, count] : {std::pair<int64_t, int64_t>{0, 10}, {100, 40}, {250, 6}})
      b_.Allocation->SetRange(2 * MiB / 4096 + first, count, true);
  }

  void Info(uint32_t count, uint32_t flags) {
    TBytes item(8);
    WriteLe32(item, 0, count);
    WriteLe32(item, 4, flags);
    b_.FreeSpaceTreeItem({static_cast<uint64_t>(Group), BtrfsItem::FreeSpaceInfo, 256 * 4096},
                         TParseBuffer("info", item, 0));
  }
  void Extent(int64_t first, int64_t count) {
    b_.FreeSpaceTreeItem({static_cast<uint64_t>(Group + first * 4096), BtrfsItem::FreeSpaceExtent,
                          static_cast<uint64_t>(count * 4096)},
                         TParseBuffer("extent", TBytes{}, 0));
  }
  // A bitmap of sectors [first, first + count) with the free ones listed.
  void Bitmap(int64_t first, int64_t count, const std::vector<std::pair<int64_t, int64_t>>& free) {
    TBitVector bits(count);
    for (auto [a, n] : free) bits.SetRange(a - first, n, true);
    b_.FreeSpaceTreeItem({static_cast<uint64_t>(Group + first * 4096), BtrfsItem::FreeSpaceBitmap,
                          static_cast<uint64_t>(count * 4096)},
                         TParseBuffer("bitmap", bits.ToBytes(), 0));
  }

  static constexpr int64_t Group = 8 * MiB;
  test::TMemoryDisk disk_;
  TBtrfs b_;
};

// Each form is checked run by run against the extent tree's allocation (free runs must be
// unallocated, the gaps between them allocated) and by the count of runs, so the same two
// runs pass in both forms and a run one sector off fails in both.
TEST_F(BtrfsFreeSpace, ExtentsAndBitmapsListTheSameFreeRanges) {
  Info(2, 0);
  Extent(10, 90);
  Extent(140, 110);
  EXPECT_NO_THROW(b_.FinishFreeGroup());
  b_.TreeChunks[0].HasFreeSpaceInfo = false;
  // The first free run ends exactly at the first bitmap's end; the second runs on into the
  // third bitmap.
  Info(2, BtrfsFreeSpaceInfo::FlagUsesBitmaps);
  Bitmap(0, 100, {{10, 90}});
  Bitmap(100, 80, {{140, 40}});
  Bitmap(180, 76, {{180, 70}});
  EXPECT_NO_THROW(b_.FinishFreeGroup());
}

TEST_F(BtrfsFreeSpace, AnExtentOneSectorShortFails) {
  Info(2, 0);
  Extent(10, 90);
  EXPECT_THROW(Extent(141, 109), EPmrError);  // sector 140 is free but left unlisted
}

TEST_F(BtrfsFreeSpace, ABitmapRunOneSectorShortFails) {
  Info(2, BtrfsFreeSpaceInfo::FlagUsesBitmaps);
  Bitmap(0, 100, {{10, 90}});
  Bitmap(100, 80, {{141, 39}});  // sector 140 is free but left unset
  EXPECT_THROW(
      {
        Bitmap(180, 76, {{180, 70}});
        b_.FinishFreeGroup();
      },
      EPmrError);
}

TEST_F(BtrfsFreeSpace, DisagreementsWithTheExtentTreeDecline) {
  Info(2, 0);
  const auto over = test::Raised<EDeclined>([&] { Extent(10, 91); });  // one sector into a used run
  EXPECT_EQ(over.Message(), "btrfs free space tree calls 8429568+372736 free but the extent tree allocates it" + Check);
  b_.TreeChunks[0].HasFreeSpaceInfo = false;
  b_.CurrentGroup = -1;
  Info(2, 0);
  Extent(10, 89);  // one free sector left unlisted
  const auto e = test::Raised<EDeclined>([&] { Extent(140, 110); });
  EXPECT_EQ(e.Message(), "btrfs free space tree calls 8794112+167936 allocated but the extent tree does not" + Check);
  b_.TreeChunks[0].HasFreeSpaceInfo = false;
  b_.CurrentGroup = -1;
  Info(2, BtrfsFreeSpaceInfo::FlagUsesBitmaps);
  Bitmap(0, 100, {{10, 90}});
  const auto gap = test::Raised<EParseError>([&] { Bitmap(120, 80, {}); });
  EXPECT_EQ(gap.Message(), "btrfs free space tree: bitmap 8880128 does not follow the one before it");
}

TEST_F(BtrfsFreeSpace, InfoForARangeWithoutAnyChunkIsSkippedWithItsItems) {
  TBytes item(8);
  WriteLe32(item, 0, 1);
  b_.FreeSpaceTreeItem({1 * MiB, BtrfsItem::FreeSpaceInfo, 4 * MiB}, TParseBuffer("info", item, 0));
  b_.FreeSpaceTreeItem({1 * MiB, BtrfsItem::FreeSpaceExtent, 4 * MiB}, TParseBuffer("extent", TBytes{}, 0));
  EXPECT_EQ(b_.CurrentGroup, -1);
  // One that overlaps the chunk without matching it is damage.
  const auto e = test::Raised<EParseError>([&] {
    b_.FreeSpaceTreeItem({7 * MiB, BtrfsItem::FreeSpaceInfo, 2 * MiB}, TParseBuffer("info", item, 0));
  });
  EXPECT_EQ(e.Message(), "btrfs free space tree: block group 7340032+2097152 matches no chunk");
}

// btrfs is probed after ext (and the readers registered between them) and before the
// encrypted volumes and FAT.
TEST(BtrfsReader, ProbedAfterExtAndBeforeEncryptedAndFat) {
  RegisterVolumeReaders();
  const TVolumeReaderClasses readers = GetVolumeReaderClasses();
  auto position = [&](TVolumeReaderClass reader) {
    return std::find(readers.begin(), readers.end(), reader) - readers.begin();
  };
  const auto btrfs = position(&TBtrfsReader::Instance);
  ASSERT_LT(btrfs, static_cast<std::ptrdiff_t>(readers.size()));
  EXPECT_EQ(TBtrfsReader::Instance.ProbeOrder(), 0);
  EXPECT_LT(position(&TExtReader::Instance), btrfs);
  EXPECT_GT(position(&TEncryptedReader::Instance), btrfs);
}

// A volume of exactly 0x10000 + 4096 bytes has no room for a usable primary superblock.
TEST(BtrfsReader, VolumeEndingWithThePrimarySuperblockHoldsNone) {
  std::vector<uint8_t> bytes(0x11000);
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(0x10040 + i)] = static_cast<uint8_t>(BtrfsMagic >> (8 * i));
  test::TMemoryDisk disk(bytes);
  const auto e = test::Raised<EParseError>([&] { TBtrfsReader::Instance.Read(disk, 0, disk.VirtualSize()); });
  EXPECT_EQ(e.Message(), "btrfs superblock is missing");
}

// Probe and checksum primitives.
TEST(BtrfsReader, ProbeNeedsTheWholePrimaryMagic) {
  TBytes boot(BtrfsProbeSize, 0);
  for (int i = 0; i < 8; ++i) boot[static_cast<size_t>(0x10040 + i)] = static_cast<uint8_t>(BtrfsMagic >> (8 * i));
  EXPECT_TRUE(TBtrfsReader::Instance.Probe(TParseBuffer("boot", boot, 0)));
  TBytes shorter(boot.begin(), boot.end() - 1);
  EXPECT_FALSE(TBtrfsReader::Instance.Probe(TParseBuffer("boot", shorter, 0)));
  boot[0x10040] ^= 1;
  EXPECT_FALSE(TBtrfsReader::Instance.Probe(TParseBuffer("boot", boot, 0)));
}

TEST(BtrfsReader, ChecksumTypesAndTheUncomparedRestOfTheField) {
  std::vector<uint8_t> block(4096);
  for (size_t i = 32; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  for (int32_t type = 0; type < 4; ++type) {
    BtrfsWriteChecksum(type, block.data(), 4096);
    EXPECT_TRUE(BtrfsVerifyChecksum(type, block.data(), 4096)) << type;
    block[31] ^= 1;  // beyond the 4 and 8 bytes of crc32c and xxhash64
    EXPECT_EQ(BtrfsVerifyChecksum(type, block.data(), 4096), type < 2) << type;
    block[31] ^= 1;
    block[4000] ^= 1;
    EXPECT_FALSE(BtrfsVerifyChecksum(type, block.data(), 4096)) << type;
    block[4000] ^= 1;
  }
  EXPECT_FALSE(BtrfsVerifyChecksum(4, block.data(), 4096));
  EXPECT_FALSE(BtrfsVerifyChecksum(-1, block.data(), 4096));
}

TEST(BtrfsReader, KeysOrderByObjectTypeThenOffset) {
  EXPECT_EQ(TBtrfs::CompareKeys({1, 200, 5}, {2, 1, 0}), -1);
  EXPECT_EQ(TBtrfs::CompareKeys({2, 1, 9}, {2, 2, 0}), -1);
  EXPECT_EQ(TBtrfs::CompareKeys({2, 2, ~0ULL}, {2, 2, 1}), 1);
  EXPECT_EQ(TBtrfs::CompareKeys({~0ULL, 2, 1}, {~0ULL, 2, 1}), 0);
}

}  // namespace
}  // namespace pelmor
