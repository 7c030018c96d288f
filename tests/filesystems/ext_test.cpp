// ext2/3/4: allocation maps of file systems made by mke2fs compared with dumpe2fs, swap files
// of the root directory, and the unclean and damaged states that refuse a volume or image.
#include "engine/filesystems/ext.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/containers/view.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::ReadFileRange;
using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;

const TExtReader& ExtFs() { return TExtReader::Instance; }

// Registers the classes on each call, so a test can open an image without any setup of its own.
std::unique_ptr<TContainer> OpenRawExt(const std::string& path) {
  RegisterContainerClasses();
  RegisterVolumeReaders();
  return OpenImage(path, TContainerFormat::cfRaw);
}

// Goes to the ext reader directly. Tests that want a refusal turned into a map with a Reason call
// ReadVolume instead. The disk is closed on return, and the map is used without it.
std::unique_ptr<TVolumeMap> ReadExt(const std::string& path) {
  auto disk = OpenRawExt(path);
  return ExtFs().Read(*disk, 0, disk->VirtualSize());
}

// Files of several sizes, a subfolder, and a 1 MiB swap file made by mkswap.
void MakeContent(const std::string& dir, bool withSwap) {
  RunOrFail("mkdir -p " + ShellQuote(dir + "/sub") +
            " && head -c 300000 /dev/urandom > " + ShellQuote(dir + "/a.bin") +
            " && head -c 1200000 /dev/urandom > " + ShellQuote(dir + "/b.bin") +
            " && head -c 70000 /dev/urandom > " + ShellQuote(dir + "/sub/c.bin") +
            " && echo hello > " + ShellQuote(dir + "/small.txt") +
            " && : > " + ShellQuote(dir + "/empty"));
  // The file is filled with random bytes before mkswap runs, so its blocks are really stored and
  // do not turn into holes.
  if (withSwap)
    RunOrFail("head -c 1048576 /dev/urandom > " + ShellQuote(dir + "/swapfile") +
              " && mkswap -q " + ShellQuote(dir + "/swapfile") +
              " 2>&1");
}

// Runs mke2fs as command (program and options) on image, of the given size, holding the
// files of the folder content when one is named.
void MakeExt(const std::string& command, const std::string& image, const std::string& size,
             const std::string& content = "") {
  // -F makes mke2fs accept a regular file without asking, and -d copies the folder in without a
  // mount. The options in command come first, the image and size last, as mke2fs expects them.
  RunOrFail(command + " -q -F " + (content.empty() ? "" : "-d " + ShellQuote(content) + " ") +
            ShellQuote(image) + " " + size + " 2>&1");
}

// What dumpe2fs says about a file system, in blocks. It is the independent source the maps are
// compared with.
struct TDumpe2fs {
  int64_t BlockSize = 0;
  int64_t ClusterSize = 0;
  int64_t FirstBlock = 0;
  int64_t BlockCount = 0;
  std::vector<std::pair<int64_t, int64_t>> FreeRanges;  // inclusive block ranges
};

// The key has to stand at the start of a line, so "Block count" is not found inside "Reserved
// block count". Callers put a newline before the text so that its first line can match too. The
// offset skips newline, key and colon, hence size + 2; a missing key gives -1.
int64_t HeaderValue(const std::string& out, const std::string& key) {
  const size_t at = out.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + key.size() + 2));
}

TDumpe2fs RunDumpe2fs(const std::string& path) {
  const std::string out = "\n" + RunOrFail("dumpe2fs " + ShellQuote(path) + " 2>/dev/null");
  TDumpe2fs d;
  d.BlockSize = HeaderValue(out, "Block size");
  d.ClusterSize = HeaderValue(out, "Cluster size");
  // Without bigalloc no cluster size is printed, and a cluster is then one block.
  if (d.ClusterSize < 0) d.ClusterSize = d.BlockSize;
  d.FirstBlock = HeaderValue(out, "First block");
  d.BlockCount = HeaderValue(out, "Block count");
  std::istringstream lines(out);
  std::string line;
  // The two leading spaces pick the line of each group and pass over the header's total, which
  // starts at the margin.
  const std::string key = "  Free blocks: ";
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream ranges(line.substr(key.size()));
    std::string range;
    while (std::getline(ranges, range, ',')) {
      // A group with nothing free has a blank list, on which stoll would throw.
      if (range.find_first_not_of(' ') == std::string::npos) continue;
      const size_t dash = range.find('-');
      // "100-120, 130" gives {100, 120} and {130, 130}: without a dash the substring runs to the
      // end, and stoll skips the blank before a number.
      const int64_t a = std::stoll(range.substr(0, dash));
      const int64_t b = dash == std::string::npos ? a : std::stoll(range.substr(dash + 1));
      d.FreeRanges.push_back({a, b});
    }
  }
  return d;
}

// The allocation map against dumpe2fs's free ranges, cluster by cluster.
TDumpe2fs ExpectMatchesDumpe2fs(const TVolumeMap& map, const std::string& path,
                                int64_t volumeStart = 0) {
  // The returned values let a caller convert further block numbers without running dumpe2fs again.
  const TDumpe2fs d = RunDumpe2fs(path);
  EXPECT_GT(d.BlockSize, 0);
  // Leaves before the division below when the output could not be parsed.
  if (d.BlockSize <= 0) return d;
  // Blocks per cluster: 1 without bigalloc, 16 for 64 KiB clusters of 4 KiB blocks.
  const int64_t ratio = d.ClusterSize / d.BlockSize;
  EXPECT_EQ(map.ClusterSize, d.ClusterSize);
  // The division rounds down, so blocks that do not fill a last cluster are not part of the map.
  EXPECT_EQ(map.ClusterCount, (d.BlockCount - d.FirstBlock) / ratio);
  // With a wrong count or no allocation map the cluster loop would read outside one of the two
  // vectors, so the comparison ends here.
  if (map.ClusterCount != (d.BlockCount - d.FirstBlock) / ratio || !map.Allocation) return d;
  EXPECT_EQ(map.Start, volumeStart + d.FirstBlock * d.BlockSize);
  TBitVector expected(map.ClusterCount);
  // Starts with all clusters used and clears the listed free ranges, since dumpe2fs lists only
  // what is free.
  expected.SetRange(0, map.ClusterCount, true);
  for (const auto& [a, b] : d.FreeRanges) {
    // With 1 KiB blocks the first data block is 1, so block 101 is cluster 100 of the map.
    const int64_t first = (a - d.FirstBlock) / ratio;
    // A free range may end in the part-cluster at the end of the volume, which has no bit in the
    // map; the clamp keeps SetRange inside.
    const int64_t last = std::min((b - d.FirstBlock) / ratio, map.ClusterCount - 1);
    if (first <= last) expected.SetRange(first, last - first + 1, false);
  }
  int64_t differences = 0;
  int64_t firstDifference = -1;
  // Differences are counted and reported once with the first position, so a shifted map does not
  // print a failure for each cluster.
  for (int64_t i = 0; i < map.ClusterCount; ++i)
    if (map.Allocation->Get(i) != expected.Get(i)) {
      if (firstDifference < 0) firstDifference = i;
      ++differences;
    }
  EXPECT_EQ(differences, 0) << "first differing cluster " << firstDifference;
  // A map with nothing used, or with nothing free, fails here even if both sides agree.
  EXPECT_GT(map.UsedClusters(), 0);
  EXPECT_GT(map.FreeClusters(), 0);
  return d;
}

// Logical to physical block pairs of a file, from debugfs's stat (metadata blocks left out).
std::vector<std::pair<int64_t, int64_t>> FileBlocks(const std::string& path,
                                                    const std::string& file) {
  const std::string out = RunOrFail("debugfs -R " + ShellQuote("stat " + file) + " " +
                                    ShellQuote(path) + " 2>/dev/null");
  // debugfs heads the list EXTENTS for files with an extent tree and BLOCKS for files with a block
  // map; the entries below have the same form.
  size_t at = out.find("EXTENTS:\n");
  if (at == std::string::npos) at = out.find("BLOCKS:\n");
  std::vector<std::pair<int64_t, int64_t>> blocks;
  if (at == std::string::npos) return blocks;
  std::istringstream list(out.substr(out.find('\n', at) + 1));
  std::string line;
  // The whole list stands on the one line after the heading.
  std::getline(list, line);
  std::istringstream tokens(line);
  std::string token;
  while (std::getline(tokens, token, ',')) {
    const size_t open = token.find('(');
    const size_t close = token.find("):");
    // Entries for metadata carry a letter after the parenthesis, such as (ETB0) for an extent tree
    // block. Only data blocks begin with a digit.
    if (open == std::string::npos || close == std::string::npos ||
        !isdigit(static_cast<unsigned char>(token[open + 1])))
      continue;
    const std::string logical = token.substr(open + 1, close - open - 1);
    const std::string physical = token.substr(close + 2);
    const int64_t l0 = std::stoll(logical);
    const size_t ld = logical.find('-');
    const int64_t l1 = ld == std::string::npos ? l0 : std::stoll(logical.substr(ld + 1));
    // "(0-3):100-103" gives {0,100} to {3,103}. stoll stops at the dash, and the physical end is
    // not needed because it follows from the logical length.
    const int64_t p0 = std::stoll(physical);
    for (int64_t l = l0; l <= l1; ++l) blocks.push_back({l, p0 + (l - l0)});
  }
  return blocks;
}

// Extents in clusters of the map for the file's blocks from logical block skip on.
TExtentArray ExpectedExtents(const std::vector<std::pair<int64_t, int64_t>>& blocks,
                             int64_t skip, int64_t first, int64_t ratio) {
  // Adds one cluster for each block. With 16 blocks to a cluster the same cluster is added up to
  // 16 times, so the comparison relies on TExtentList merging repeats and neighbours into runs.
  TExtentList list;
  for (const auto& [logical, physical] : blocks)
    if (logical >= skip) list.Add((physical - first) / ratio, 1);
  return list.ToArray();
}

// The name also becomes the test's name, and the word "index" in it switches on an extra check in
// the test.
struct TExtMkfsCase {
  const char* name;
  const char* command;  // mke2fs program and options; the image and size follow
  const char* size;
  TFsKind kind;
};

// Each row changes where metadata lies or how it is checked: block and group size, descriptor
// size, flex_bg, meta_bg, the kind of checksum, bigalloc. With -g 1024 and 1 KiB blocks a 24 MiB
// image has 24 groups, so small images still exercise many descriptors.
const TExtMkfsCase MkfsCases[] = {
    {"ext2 1k", "mkfs.ext2 -b 1024", "12M", TFsKind::fkExt2},
    {"ext3", "mkfs.ext3 -b 4096", "24M", TFsKind::fkExt3},
    {"ext4 default", "mkfs.ext4 -b 4096", "48M", TFsKind::fkExt4},
    {"ext4 1k blocks, many groups", "mkfs.ext4 -b 1024 -g 1024", "24M", TFsKind::fkExt4},
    {"ext4 64bit", "mkfs.ext4 -b 4096 -O 64bit -g 2048", "40M", TFsKind::fkExt4},
    {"ext4 32bit", "mkfs.ext4 -b 4096 -O ^64bit -g 2048", "40M", TFsKind::fkExt4},
    {"ext4 no flex_bg", "mkfs.ext4 -b 4096 -O ^flex_bg -g 2048", "40M", TFsKind::fkExt4},
    // Small groups without flex_bg fragment the swap file: its extent tree gets an index
    // block, whose checksum is then tested.
    {"ext4 extent index block", "mkfs.ext4 -b 1024 -g 256 -O ^flex_bg,^resize_inode", "24M",
     TFsKind::fkExt4},
    {"ext4 gdt checksums", "mkfs.ext4 -b 4096 -O ^metadata_csum,uninit_bg -g 2048", "40M",
     TFsKind::fkExt4},
    {"ext4 meta_bg", "mkfs.ext4 -b 1024 -O meta_bg,^resize_inode -g 1024", "24M",
     TFsKind::fkExt4},
    {"ext4 sparse_super2", "mkfs.ext4 -b 4096 -O sparse_super2 -g 2048", "40M", TFsKind::fkExt4},
    {"ext4 bigalloc", "mkfs.ext4 -b 4096 -O bigalloc -C 65536", "64M", TFsKind::fkExt4},
    // Bigalloc with 1 KiB blocks starts its data at block 0, yet the superblock stays in
    // block 1 and the descriptors follow it.
    {"ext4 bigalloc 1k blocks", "mkfs.ext4 -b 1024 -O bigalloc -C 4096", "16M",
     TFsKind::fkExt4},
    {"ext4 bigalloc 1k blocks 16k clusters", "mkfs.ext4 -b 1024 -O bigalloc -C 16384", "16M",
     TFsKind::fkExt4},
    {"ext4 bigalloc 1k blocks, many groups", "mkfs.ext4 -b 1024 -O bigalloc -C 4096 -g 256",
     "24M", TFsKind::fkExt4},
    {"ext4 bigalloc 1k blocks meta_bg",
     "mkfs.ext4 -b 1024 -O bigalloc,meta_bg,^resize_inode -C 4096 -g 256", "24M",
     TFsKind::fkExt4},
    {"ext4 mmp", "mkfs.ext4 -b 4096 -O mmp", "40M", TFsKind::fkExt4},
    {"ext4 64k blocks", "mkfs.ext4 -b 65536", "64M", TFsKind::fkExt4},
    {"ext4 inline data", "mkfs.ext4 -b 4096 -O inline_data", "40M", TFsKind::fkExt4},
};

class ExtMkfs : public ::testing::TestWithParam<TExtMkfsCase> {};

// Makes a populated file system, compares its map with dumpe2fs and its swap extents with debugfs,
// so neither expectation comes from the reader under test.
TEST_P(ExtMkfs, AllocationMatchesDumpe2fsAndSwapFileIsFound) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  const TExtMkfsCase& c = GetParam();
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, true);
  const std::string image = dir / "ext.img";
  // The label and nodiscard apply to each row. MakeExt adds the content folder, the image and the
  // size after them.
  MakeExt(std::string(c.command) + " -L mylabel -E nodiscard", image, c.size, content);
  auto map = ReadExt(image);
  EXPECT_EQ(map->Kind, c.kind);
  EXPECT_EQ(map->Label, "mylabel");
  EXPECT_TRUE(map->Reason.empty()) << map->Reason;
  const TDumpe2fs d = ExpectMatchesDumpe2fs(*map, image);
  const int64_t ratio = d.ClusterSize / d.BlockSize;
  // The content holds one file with "swap" in its name. The assertion has to stop the test, since
  // the next line takes the first element.
  ASSERT_EQ(map->Discardables.size(), 1u);
  const TDiscardable& swap = map->Discardables[0];
  EXPECT_EQ(swap.Kind, TDiscardKind::dkSwap);
  EXPECT_EQ(swap.Name, "swapfile");
  EXPECT_EQ(swap.Size, 1 << 20);
  EXPECT_FALSE(swap.Active);
  // The first 4096-byte page, rounded up to whole clusters, stays.
  const int64_t skip = ratio * ((4096 + d.ClusterSize - 1) / d.ClusterSize);
  // With 1 KiB blocks skip is 4 blocks; with 64 KiB clusters of 4 KiB blocks the page takes a
  // whole cluster, so skip is 16.
  EXPECT_EQ(swap.Extents,
            ExpectedExtents(FileBlocks(image, "/swapfile"), skip, d.FirstBlock, ratio));
  // Makes sure that the swap file really got an extent tree block; if mke2fs laid it out in few
  // extents, the row would no longer test that path.
  if (std::string(c.name).find("index") != std::string::npos) {
    EXPECT_NE(RunOrFail("debugfs -R 'stat /swapfile' " + ShellQuote(image) + " 2>/dev/null")
                  .find("(ETB0)"),
              std::string::npos);
  }
  EXPECT_GT(map->DiscardableClusters(), 0);
  // Each cluster offered for discarding must be marked used in the map.
  for (const TExtent& e : swap.Extents)
    EXPECT_EQ(map->Allocation->CountSet(e.Start, e.Length), e.Length);
}

INSTANTIATE_TEST_SUITE_P(Mke2fs, ExtMkfs, ::testing::ValuesIn(MkfsCases),
                         [](const ::testing::TestParamInfo<TExtMkfsCase>& info) {
                           // Test names may hold only letters, digits and underscores, so blanks
                           // and commas are replaced. Two rows must not differ in such characters
                           // alone, or their names would clash.
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// ---------------------------------------------------------------------------------------
// Swap files of the root directory

TEST(ExtSwapFiles, CandidatesByNameTypeSizeAndSignature) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  TTempDir dir;
  const std::string content = dir / "content";
  // A matching name is not enough: a directory is not a candidate.
  RunOrFail("mkdir -p " + ShellQuote(content + "/swap"));  // a directory named swap
  auto makeSwap = [&](const std::string& name, int kib) {
    RunOrFail("head -c " + std::to_string(kib * 1024) + " /dev/urandom > " +
              ShellQuote(content + "/" + name) + " && mkswap -q " +
              ShellQuote(content + "/" + name) + " 2>&1");
  };
  // Upper case on purpose: the name is matched without regard to case.
  makeSwap("SWAPFILE", 256);
  // With 1 KiB blocks the inode reaches 12 blocks directly and 256 more through one indirect
  // block, 268 KiB in all. 400 KiB therefore goes on into the double-indirect tree.
  makeSwap("my.swap", 400);      // double-indirect blocks on ext2 with 1 KiB blocks
  makeSwap("swp", 64);           // no "swap" in the name
  makeSwap("sub-swap-x", 64);    // suspend image (patched below)
  // Sparse: only the header page is stored, the rest is one hole.
  RunOrFail("truncate -s 1M " + ShellQuote(content + "/Swap.sparse") + " && mkswap -q " +
            ShellQuote(content + "/Swap.sparse") + " 2>&1");
  // Three names that match and must still be passed over: a file one byte short of a page, a file
  // with no signature, and a symbolic link.
  RunOrFail("head -c 4095 /dev/zero > " + ShellQuote(content + "/swap4095") +
            " && head -c 8192 /dev/zero > " + ShellQuote(content + "/swap-nosig") +
            " && ln -s SWAPFILE " + ShellQuote(content + "/swaplink"));
  // "sub-swap-x" holds a suspend image: its signature says S1SUSPEND.
  test::PatchFileBytes(content + "/sub-swap-x", 4096 - 10,
                       {'S', '1', 'S', 'U', 'S', 'P', 'E', 'N', 'D', 0});

  // The same files twice: ext2 describes them with block maps and ext4 with extents, and both must
  // lead to the same result.
  for (const char* command : {"mkfs.ext2 -b 1024", "mkfs.ext4 -b 4096"}) {
    SCOPED_TRACE(command);
    const std::string image = dir / "ext.img";
    MakeExt(std::string(command) + " -E nodiscard", image, "16M", content);
    auto map = ReadExt(image);
    const TDumpe2fs d = RunDumpe2fs(image);
    // Looked up by name, so the order of the directory does not matter. The pointers lead into
    // map->Discardables and are good only while map lives.
    std::map<std::string, const TDiscardable*> found;
    for (const TDiscardable& item : map->Discardables) found[item.Name] = &item;
    // The exact count catches a wrongly accepted candidate. The test of each name that follows is
    // also needed because operator[] on a missing one would insert a null pointer.
    ASSERT_EQ(found.size(), 4u);
    ASSERT_TRUE(found.count("SWAPFILE") && found.count("my.swap") && found.count("sub-swap-x") &&
                found.count("Swap.sparse"));
    // The page with the signature is kept and the rest is a hole, so nothing is left to drop,
    // although the size is still the full 1 MiB.
    EXPECT_TRUE(found["Swap.sparse"]->Extents.empty());
    EXPECT_EQ(found["Swap.sparse"]->Size, 1 << 20);
    EXPECT_FALSE(found["SWAPFILE"]->Active);
    EXPECT_TRUE(found["sub-swap-x"]->Active);
    // An active swap file holds a suspended system and must survive even the selection that allows
    // all discards.
    EXPECT_FALSE(ShouldDiscard(*found["sub-swap-x"], AllDiscards));
    EXPECT_EQ(found["my.swap"]->Size, 400 * 1024);
    // The kept page is 4 blocks of 1 KiB or 1 block of 4 KiB.
    const int64_t skip = 4096 / d.BlockSize;
    for (const char* name : {"SWAPFILE", "my.swap", "sub-swap-x"})
      EXPECT_EQ(found[name]->Extents,
                ExpectedExtents(FileBlocks(image, std::string("/") + name), skip, d.FirstBlock, 1))
          << name;
    // The second mkfs then starts on a new file and not on the remains of the first.
    std::remove(image.c_str());
  }
}

TEST(ExtSwapFiles, SwapFileOfExactlyOnePageHasNoExtents) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  TTempDir dir;
  const std::string content = dir / "content";
  // mkswap refuses an area below 10 pages, so the file is made with 40960 bytes and cut to one
  // page afterwards. The signature lies in the last 10 bytes of the first page and survives the
  // cut.
  RunOrFail("mkdir -p " + ShellQuote(content) + " && head -c 40960 /dev/urandom > " +
            ShellQuote(content + "/swap") + " && mkswap -q " +
            ShellQuote(content + "/swap") + " 2>&1 && truncate -s 4096 " +
            ShellQuote(content + "/swap"));
  const std::string image = dir / "ext.img";
  MakeExt("mkfs.ext4 -b 4096", image, "16M", content);
  auto map = ReadExt(image);
  ASSERT_EQ(map->Discardables.size(), 1u);
  EXPECT_EQ(map->Discardables[0].Size, 4096);
  // The only page is the one that is always kept.
  EXPECT_TRUE(map->Discardables[0].Extents.empty());
}

TEST(ExtSwapFiles, SwapFileBlockMarkedFreeIsDamage) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, true);
  const std::string image = dir / "ext.img";
  MakeExt("mkfs.ext4 -b 4096", image, "32M", content);
  const auto blocks = FileBlocks(image, "/swapfile");
  // The test frees logical block 2, so at least three blocks are needed.
  ASSERT_GT(blocks.size(), 2u);
  // Block 1 is the first one after the kept page. The assertion makes sure that the list has no
  // hole there, because the expected message names the block where this run starts and not the
  // freed one.
  ASSERT_EQ(blocks[1].first, 1);
  // Free one block of the swap file in the bitmap (a single group) and in the group's free
  // count, with its checksum: only the swap file is then wrong.
  const std::string dump = RunOrFail("dumpe2fs " + ShellQuote(image) + " 2>/dev/null");
  const size_t group0 = dump.find("\nGroup 0:");
  ASSERT_NE(group0, std::string::npos);
  // One group holds the whole volume (8192 blocks of 4 KiB), so the debugfs commands can name
  // group 0 without working out where the block belongs.
  ASSERT_EQ(dump.find("\nGroup 1:"), std::string::npos);
  const size_t counts = dump.find(" free blocks,", group0);
  // Goes back from the words " free blocks," to the start of their line, where the count stands.
  const int64_t freeBlocks = std::stoll(dump.substr(dump.rfind('\n', counts) + 1));
  RunOrFail("printf " +
            ShellQuote("freeb " + std::to_string(blocks[2].second) +
                       "\nset_bg 0 free_blocks_count " + std::to_string(freeBlocks + 1) +
                       "\nset_bg 0 checksum calc\n") +
            " > " + ShellQuote(dir / "cmds") + " && debugfs -w -f " + ShellQuote(dir / "cmds") +
            " " + ShellQuote(image) + " 2>&1");
  auto disk = OpenRawExt(image);
  const auto map = ReadVolume(*disk, 0, disk->VirtualSize());
  // No allocation map: damage found in one swap file leaves the whole volume unmapped.
  EXPECT_FALSE(map->Allocation);
  EXPECT_EQ(map->ReasonKind, TReasonKind::rkDamaged);
  EXPECT_EQ(map->Reason,
            "swapfile: a block from " + std::to_string(blocks[1].second) + " on is marked free");
}

// The record length of the root directory's first entry ("."), patched in place.
TEST(ExtSwapFiles, DirectoryRecordLengths) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, true);
  const std::string pristine = dir / "pristine.img";
  MakeExt("mkfs.ext4 -b 4096", pristine, "16M", content);
  const auto root = FileBlocks(pristine, "/");
  // The patch goes to the directory's first block, and with a single block the swap file's entry
  // is in the same one.
  ASSERT_EQ(root.size(), 1u);
  // The swap file is found before any patch, so an empty list below is the effect of the patched
  // length.
  EXPECT_EQ(ReadExt(pristine)->Discardables.size(), 1u);
  // A record has to be a multiple of 4 and hold 8 bytes plus the name. 6 and 14 break the first
  // rule; 8 leaves no room for the one character of ".". The values 0 and 0xFFFF both stand for a
  // record that fills the block.
  struct {
    uint16_t length;
    std::string reason;  // empty: read, and the whole block is skipped as one entry
  } cases[] = {
      {0, ""},
      {0xFFFF, ""},
      {6, "ext root directory entry at 0 has length 6"},
      {14, "ext root directory entry at 0 has length 14"},
      {8, "ext root directory entry at 0 has length 8"},  // below the name length + 8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string image = dir / "case.img";
    RunOrFail("cp " + ShellQuote(pristine) + " " + ShellQuote(image));
    // The length is a little-endian 16-bit field at byte 4 of the entry, after the inode number.
    test::PatchFileBytes(image, static_cast<uint64_t>(root[0].second * 4096 + 4),
                         {static_cast<uint8_t>(c.length), static_cast<uint8_t>(c.length >> 8)});
    auto disk = OpenRawExt(image);
    auto map = ReadVolume(*disk, 0, disk->VirtualSize());
    EXPECT_EQ(map->Reason, c.reason);
    if (c.reason.empty()) {
      EXPECT_TRUE(map->Allocation);
      // The swap file's entry lies inside the block that was skipped as one record, so no
      // candidate is seen, while the map itself is still read.
      EXPECT_TRUE(map->Discardables.empty());
    }
  }
}

TEST(ExtSwapFiles, DamagedExtentBlockLeavesTheVolumeUntouched) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, true);
  const std::string image = dir / "ext.img";
  // Small groups again break the swap file into enough extents to need a block of their own for
  // the tree.
  MakeExt("mkfs.ext4 -b 1024 -g 256 -O ^flex_bg,^resize_inode", image, "24M", content);
  const std::string stat =
      RunOrFail("debugfs -R 'stat /swapfile' " + ShellQuote(image) + " 2>/dev/null");
  const size_t at = stat.find("(ETB0):");
  ASSERT_NE(at, std::string::npos);
  // The 7 skipped characters are "(ETB0):", and the number after them is the block that holds the
  // tree node.
  const int64_t block = std::stoll(stat.substr(at + 7));
  // The volume has to be readable before the patch, or the refusal below would prove nothing.
  EXPECT_TRUE(ReadExt(image)->Allocation);
  // The last byte of the first entry's start: the checksum no longer matches.
  test::PatchFileBytes(image, static_cast<uint64_t>(block * 1024 + ExtExtentLayout::HeaderSize + ExtExtentLayout::StartLo + 3), {0x7F});
  auto disk = OpenRawExt(image);
  auto map = ReadVolume(*disk, 0, disk->VirtualSize());
  EXPECT_FALSE(map->Allocation);
  EXPECT_EQ(map->ReasonKind, TReasonKind::rkDamaged);
  EXPECT_EQ(map->Reason, "swapfile: extent block fails its checksum");
}

// ---------------------------------------------------------------------------------------
// Unclean, unsupported and damaged states

namespace L = ExtSuperblockLayout;

// Patches bytes of the superblock and, when the file system has metadata checksums,
// recomputes its checksum so that only the patched field is wrong.
void PatchSuperblock(const std::string& image, int64_t offset, const TBytes& bytes,
                     bool fixChecksum = true) {
  // offset counts from the start of the superblock, which lies 1024 bytes into the image.
  test::PatchFileBytes(image, ExtSuperblockOffset + static_cast<uint64_t>(offset), bytes);
  if (!fixChecksum) return;
  // Read after the patch, so the sum covers the new bytes. 2048 bytes hold the 1024 before the
  // superblock and the superblock itself.
  const TBytes all = ReadFileRange(image, 0, 2048);
  // Tested on the patched file: if the patch changes the read-only features, the new value
  // decides.
  const bool csum =
      (ReadLe32At(all, ExtSuperblockOffset + L::FeatureRoCompat) & ExtRoCompatMetadataCsum) != 0;
  if (!csum) return;
  // The checksum is the superblock's last field, so summing L::Checksum bytes covers all that lies
  // before it and leaves it out. The CRC starts from all ones and is stored without a final
  // inversion.
  const uint32_t sum = Crc32cUpdate(0xFFFFFFFF, all.data() + ExtSuperblockOffset, L::Checksum);
  test::PatchFileBytes(image, ExtSuperblockOffset + L::Checksum,
                       {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8),
                        static_cast<uint8_t>(sum >> 16), static_cast<uint8_t>(sum >> 24)});
}

// On-disk fields are little-endian: Le16(5) is the bytes 05 00.
TBytes Le16(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
TBytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Lets a patch OR one feature bit into the value already there, so the other features stay as
// mke2fs set them.
uint32_t SuperblockU32(const std::string& image, int64_t offset) {
  return ReadLe32At(ReadFileRange(image, ExtSuperblockOffset + offset, 4), 0);
}

struct TRefusal {
  const char* what;
  // Gets the path of a fresh copy, which it may change at will.
  std::function<void(const std::string&)> patch;
  bool declined;  // EDeclined (refuses the image) rather than EParseError
  TReasonKind reason;
  // For a declined image this is the beginning of the error text; for a volume that is left alone
  // it is the whole reason.
  std::string message;
};

// Belongs to the states that a check in the guest can repair. Messages about unsupported features
// and impossible values do not carry it.
const std::string Advice = "; run e2fsck in the guest and unmount it cleanly";

TEST(ExtRefusals, EachStateGivesItsReasonAndMessage) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, false);
  const std::string pristine = dir / "pristine.img";
  // 4096 blocks in groups of 1024 give groups 0 to 3, so the cases can damage group 1 or 2 apart
  // from the first. The messages also rely on these numbers.
  MakeExt("mkfs.ext4 -b 4096 -g 1024", pristine, "16M", content);
  const std::string pristineMmp = dir / "mmp.img";
  MakeExt("mkfs.ext4 -b 4096 -O mmp", pristineMmp, "16M");

  // Returns a patch that feeds the commands to debugfs from a file beside the image. The text is
  // captured by copy, since the parameter is gone when the patch runs.
  auto debugfs = [](const std::string& commands) {
    return [commands](const std::string& image) {
      RunOrFail("printf " + ShellQuote(commands) + " > " + ShellQuote(image + ".cmd") +
                " && debugfs -w -f " + ShellQuote(image + ".cmd") + " " + ShellQuote(image) +
                " 2>&1");
    };
  };
  // In the state field 1 means clean, 2 errors and 4 orphans: 0 was never unmounted cleanly, 3 is
  // clean with errors, 5 clean with orphans being recovered. The image has 16 MiB / 4096 = 4096
  // blocks, so a count of 4097 is one too many.
  const std::vector<TRefusal> cases = {
      {"not cleanly unmounted", debugfs("ssv state 0\n"), true, TReasonKind::rkUnclean,
       "ext file system was not cleanly unmounted" + Advice},
      {"errors recorded", debugfs("ssv state 3\n"), true, TReasonKind::rkUnclean,
       "ext file system has recorded errors" + Advice},
      {"orphan recovery", [](const std::string& i) { PatchSuperblock(i, L::State, Le16(5)); }, true,
       TReasonKind::rkUnclean, "ext orphan recovery is in progress" + Advice},
      {"orphan list", debugfs("ssv last_orphan 12\n"), true, TReasonKind::rkUnclean,
       "ext orphan inodes are pending" + Advice},
      {"needs recovery before the state",
       [](const std::string& i) {
         // Both the journal flag and the state are made wrong, and the journal's message is
         // expected, which pins the order of the two checks.
         PatchSuperblock(i, L::FeatureIncompat, Le32(SuperblockU32(i, L::FeatureIncompat) | ExtIncompatRecover));
         PatchSuperblock(i, L::State, Le16(0));
       },
       true, TReasonKind::rkUnclean, "ext journal needs recovery" + Advice},
      {"compression",
       [](const std::string& i) {
         PatchSuperblock(i, L::FeatureIncompat, Le32(SuperblockU32(i, L::FeatureIncompat) | ExtIncompatCompression));
       },
       false, TReasonKind::rkUnsupported, "ext incompatible feature 0x1 is not supported"},
      {"incompatible 0x20",
       [](const std::string& i) { PatchSuperblock(i, L::FeatureIncompat, Le32(SuperblockU32(i, L::FeatureIncompat) | 0x20)); },
       false, TReasonKind::rkUnsupported, "ext incompatible feature 0x20 is not supported"},
      {"read-only 0x80",
       [](const std::string& i) { PatchSuperblock(i, L::FeatureRoCompat, Le32(SuperblockU32(i, L::FeatureRoCompat) | 0x80)); },
       false, TReasonKind::rkUnsupported, "ext read-only feature 0x80 is not supported"},
      {"journal device",
       [](const std::string& i) {
         // A journal device is refused with its own message and not as an unknown feature bit.
         PatchSuperblock(i, L::FeatureIncompat, Le32(SuperblockU32(i, L::FeatureIncompat) | ExtIncompatJournalDev));
       },
       false, TReasonKind::rkUnsupported, "ext journal device, not a file system"},
      {"superblock checksum",
       [](const std::string& i) { PatchSuperblock(i, L::VolumeName, {'x'}, false); }, false,
       TReasonKind::rkDamaged, "ext superblock fails its checksum"},
      {"checksum type", [](const std::string& i) { PatchSuperblock(i, L::ChecksumType, {2}); }, false,
       TReasonKind::rkUnsupported, "ext checksum type 2 is unknown"},
      {"block size log 7", [](const std::string& i) { PatchSuperblock(i, L::LogBlockSize, Le32(7)); }, false,
       TReasonKind::rkDamaged, "ext block size log 7 is invalid"},
      {"groups too small for the descriptors",
       [](const std::string& i) {
         // Without reserved blocks the total in the message is simple: 1 for the superblock and 8
         // for 512 descriptors of 64 bytes make 9, more than the 8 blocks of a group.
         PatchSuperblock(i, L::ReservedGdtBlocks, Le16(0));
         PatchSuperblock(i, L::BlocksPerGroup, Le32(8));  // 512 groups, 8 descriptor blocks
       },
       false, TReasonKind::rkDamaged,
       "ext 8 blocks per group cannot hold the superblock and the descriptors (9 blocks)"},
      {"blocks past the partition",
       [](const std::string& i) { PatchSuperblock(i, L::BlocksCountLo, Le32(4097)); }, false,
       TReasonKind::rkDamaged,
       "ext 4097 blocks of 4096 bytes do not fit the 16777216-byte partition"},
      {"descriptor checksum", debugfs("set_bg 1 itable_unused 3\n"), true, TReasonKind::rkDamaged,
       "ext group 1 descriptor fails its checksum" + Advice},
      {"free count disagrees", debugfs("set_bg 2 free_blocks_count 7\nset_bg 2 checksum calc\n"),
       true, TReasonKind::rkDamaged,
       "ext group 2 descriptor says 7 free clusters, its bitmap "},
      {"free count above the group", debugfs("set_bg 2 free_blocks_count 5000\nset_bg 2 checksum calc\n"),
       false, TReasonKind::rkDamaged, "ext group 2 claims 5000 free clusters of 1024"},
      {"root directory with inline data", debugfs("sif / flags 0x10000000\n"), false,
       TReasonKind::rkDamaged,
       "ext root directory: data runs cover 0 clusters, less than the 4096-byte size"},
      {"root inode not a directory", debugfs("sif / mode 0100644\n"), false,
       TReasonKind::rkDamaged, "ext root inode is not a directory"},
      {"root inode checksum", debugfs("sif / checksum 0x1234\n"), false, TReasonKind::rkDamaged,
       "ext inode 2 fails its checksum"},
      {"bitmap checksum",
       [](const std::string& i) {
         // Flip a bit of group 0's block bitmap (inside its 1024 bits).
         std::istringstream out(RunOrFail("dumpe2fs " + ShellQuote(i) + " 2>/dev/null"));
         std::string line;
         int64_t bitmap = -1;
         while (std::getline(out, line) && bitmap < 0) {
           const size_t at = line.find("Block bitmap at ");
           // 16 is the length of "Block bitmap at ". The loop ends at the first match, which
           // belongs to group 0.
           if (at != std::string::npos) bitmap = std::stoll(line.substr(at + 16));
         }
         // An assertion in a lambda leaves only the lambda; the case then goes on with an
         // unpatched image and fails in the loop below.
         ASSERT_GT(bitmap, 0);
         // Byte 100 holds bits 800 to 807, inside the 1024 that the group uses. The bit is flipped
         // and not set, so the bitmap changes whatever it held.
         const TBytes byte = ReadFileRange(i, bitmap * 4096 + 100, 1);
         test::PatchFileBytes(i, static_cast<uint64_t>(bitmap * 4096 + 100),
                              {static_cast<uint8_t>(byte[0] ^ 0x80)});
       },
       true, TReasonKind::rkDamaged, "ext group 0 block bitmap fails its checksum" + Advice},
  };

  for (const TRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir / "case.img";
    // Each case starts from the pristine image, so no damage carries over from the one before.
    RunOrFail("cp " + ShellQuote(pristine) + " " + ShellQuote(image));
    c.patch(image);
    auto disk = OpenRawExt(image);
    // The two outcomes differ in reach: a decline passes through ReadVolume as an exception, while
    // other refusals come back as a map without allocation.
    if (c.declined) {
      try {
        ReadVolume(*disk, 0, disk->VirtualSize());
        ADD_FAILURE() << "not declined";
      } catch (const EDeclined& e) {
        EXPECT_EQ(e.Reason(), c.reason);
        // Only the beginning is compared, because some messages go on with a count that depends on
        // how mke2fs laid out the files.
        EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        // A shortened message does not reach the advice, so it is looked for separately.
        EXPECT_NE(std::string(e.what()).find(Advice), std::string::npos) << e.what();
      }
    } else {
      // The volume alone is left untouched, with the message as its reason.
      auto map = ReadVolume(*disk, 0, disk->VirtualSize());
      EXPECT_FALSE(map->Allocation);
      EXPECT_EQ(map->ReasonKind, c.reason);
      EXPECT_EQ(map->Reason, c.message);
    }
  }

  // Multi-mount protection that is not clean: in use.
  const std::string image = dir / "mmp-case.img";
  RunOrFail("cp " + ShellQuote(pristineMmp) + " " + ShellQuote(image));
  // The superblock names the block that holds the multi-mount state.
  const int64_t mmpBlock = static_cast<int64_t>(ReadLe64At(ReadFileRange(image, ExtSuperblockOffset + L::MmpBlock, 8), 0));
  // As made by mke2fs the state is clean, so the same image reads without complaint before the
  // patch.
  EXPECT_NO_THROW(ReadExt(image));
  // The sequence number follows the 4-byte magic. Any value but the one for "clean" means that a
  // host may have the file system mounted.
  test::PatchFileBytes(image, static_cast<uint64_t>(mmpBlock * 4096 + 4), Le32(0x12345678));
  try {
    ReadExt(image);
    ADD_FAILURE() << "MMP in use was not declined";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkInUse);
    EXPECT_EQ(std::string(e.what()),
              "ext multi-mount protection says the file system is in use or was not cleanly "
              "unmounted" + Advice);
  }
}

// A bigalloc file system whose last group ends inside a cluster: its descriptor may count
// the part-cluster as free, one above what the bitmap shows.
TEST(ExtRefusals, BigallocPartClusterAtTheEndToleratesOneFreeCluster) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  TTempDir dir;
  const std::string pristine = dir / "bigalloc.img";
  // 65540 KiB are 16385 blocks of 4 KiB, which is 1024 clusters of 16 blocks and one block over.
  MakeExt("mkfs.ext4 -b 4096 -O bigalloc -C 65536", pristine, "65540K");
  const std::string dump = RunOrFail("dumpe2fs " + ShellQuote(pristine) + " 2>/dev/null");
  // The search starts at group 0, so the header's own totals are not picked up.
  const size_t counts = dump.find(" free clusters,", dump.find("\nGroup 0:"));
  ASSERT_NE(counts, std::string::npos);
  const int64_t freeClusters = std::stoll(dump.substr(dump.rfind('\n', counts) + 1));
  // 0 agrees with the bitmap, 1 is the part-cluster counted as free, and 2 cannot be explained by
  // it and has to be declined.
  for (int64_t extra : {0, 1, 2}) {
    SCOPED_TRACE(extra);
    const std::string image = dir / "case.img";
    RunOrFail("cp " + ShellQuote(pristine) + " " + ShellQuote(image) + " && truncate -s 65540K " +
              ShellQuote(image) + " && printf " +
              ShellQuote("ssv blocks_count 16385\nset_bg 0 free_blocks_count " +
                         std::to_string(freeClusters + extra) + "\nset_bg 0 checksum calc\n") +
              " > " + ShellQuote(dir / "cmds") + " && debugfs -w -f " + ShellQuote(dir / "cmds") +
              " " + ShellQuote(image) + " 2>&1");
    if (extra < 2) {
      auto map = ReadExt(image);
      // 16385 / 16 rounds down to 1024: the part-cluster is tolerated in the count but never
      // enters the map.
      EXPECT_EQ(map->ClusterCount, 1024);
    } else {
      try {
        ReadExt(image);
        ADD_FAILURE() << "not declined";
      } catch (const EDeclined& e) {
        // Both numbers are in the text: the one patched into the descriptor and the one counted
        // from the bitmap, which was not changed.
        EXPECT_EQ(e.Message(), "ext group 0 descriptor says " +
                                   std::to_string(freeClusters + 2) + " free clusters, its bitmap " +
                                   std::to_string(freeClusters) + Advice);
      }
    }
  }
}

TEST(ExtReader, ProbeNeedsTheMagicInTwoKilobytes) {
  TBytes boot(2048, 0);
  // The superblock starts at 1024 and its magic 0xEF53 lies 56 bytes in, low byte first.
  boot[1080] = 0x53;
  boot[1081] = 0xEF;
  EXPECT_TRUE(ExtFs().Probe(TParseBuffer("boot", boot, 0)));
  // The magic is still inside the buffer, but the superblock is now one byte short.
  boot.resize(2047);
  EXPECT_FALSE(ExtFs().Probe(TParseBuffer("boot", boot, 0)));
}

TEST(ExtReader, RevisionZeroIsExt2AndJournalOnlyIsExt3) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  TTempDir dir;
  const std::string rev0 = dir / "rev0.img";
  // Revision 0 has no feature fields, so the kind has to be settled without them.
  MakeExt("mke2fs -t ext2 -r 0", rev0, "8M");
  auto map = ReadExt(rev0);
  EXPECT_EQ(map->Kind, TFsKind::fkExt2);
  ExpectMatchesDumpe2fs(*map, rev0);

  const std::string j = dir / "journal.img";
  // Other optional features are switched off, which leaves the journal to tell this volume from
  // ext2.
  MakeExt("mke2fs -t ext3 -O ^dir_index,^ext_attr,^resize_inode", j, "8M");
  EXPECT_EQ(ReadExt(j)->Kind, TFsKind::fkExt3);
  // One incompatible feature bit is enough to turn the answer from ext3 to ext4; the rest of the
  // volume is the same.
  PatchSuperblock(j, L::FeatureIncompat, Le32(SuperblockU32(j, L::FeatureIncompat) | 0x40));  // extents
  EXPECT_EQ(ReadExt(j)->Kind, TFsKind::fkExt4);
}

// A volume inside a larger disk, read through the disk and through a view of it.
TEST(ExtReader, VolumeAtAnOffsetAndThroughAView) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  TTempDir dir;
  const std::string content = dir / "content";
  MakeContent(content, true);
  const std::string volume = dir / "vol.img";
  MakeExt("mkfs.ext4 -b 1024", volume, "16M", content);
  const std::string diskPath = dir / "disk.img";
  // Copies the volume to 2 MiB; conv=notrunc keeps dd from cutting the disk off after the copy.
  RunOrFail("truncate -s 20M " + ShellQuote(diskPath) + " && dd if=" + ShellQuote(volume) +
            " of=" + ShellQuote(diskPath) + " bs=1M seek=2 conv=notrunc status=none");
  auto disk = OpenRawExt(diskPath);
  const int64_t length = 16 << 20;
  auto direct = ReadVolume(*disk, 2 << 20, length);
  ASSERT_TRUE(direct->Allocation);
  EXPECT_EQ(direct->Start, (2 << 20) + 1024);  // first data block 1
  // The map starts at the first data block, so the 1024 bytes before it are missing from the
  // length as well.
  EXPECT_EQ(direct->Length, length - 1024);
  // dumpe2fs runs on the separate volume file, which starts at 0, so the offset in the disk is
  // passed for the comparison of Start.
  ExpectMatchesDumpe2fs(*direct, volume, 2 << 20);

  // The view splits the volume into two pieces placed in reverse order on the disk.
  const std::string swapped = dir / "swapped.img";
  // The first 8 MiB of the volume go to 12 MiB on the disk and the last 8 MiB to 1 MiB.
  RunOrFail("truncate -s 20M " + ShellQuote(swapped) + " && dd if=" + ShellQuote(volume) +
            " of=" + ShellQuote(swapped) + " bs=1M count=8 seek=12 conv=notrunc status=none" +
            " && dd if=" + ShellQuote(volume) + " of=" + ShellQuote(swapped) +
            " bs=1M skip=8 count=8 seek=1 conv=notrunc status=none");
  auto parent = OpenRawExt(swapped);
  // Each piece gives its place in the view, its place on the disk and its length, matching the two
  // dd copies. Read in this order, the view is the original volume again.
  TContainerView view(*parent, {{0, 12 << 20, 8 << 20}, {8 << 20, 1 << 20, 8 << 20}}, "lv");
  auto viaView = ReadVolume(view, 0, length);
  ASSERT_TRUE(viaView->Allocation);
  // Positions are those of the view, not of the disk beneath it.
  EXPECT_EQ(viaView->Start, 1024);
  ExpectMatchesDumpe2fs(*viaView, volume);
  EXPECT_EQ(viaView->Discardables.size(), 1u);
}

// With 1 KiB blocks and bigalloc the data start at block 0 while the superblock stays at
// byte 1024, in block 1: group geometry against dumpe2fs's superblock, descriptor and
// reserved descriptor blocks of every group.
TEST(ExtReader, OneKilobyteBigallocGroupGeometryMatchesDumpe2fs) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  TTempDir dir;
  for (const bool metaBg : {false, true}) {
    SCOPED_TRACE(metaBg ? "meta_bg" : "plain");
    const std::string image = dir / (metaBg ? "meta.img" : "plain.img");
    MakeExt(std::string("mkfs.ext4 -b 1024 -C 4096 -g 256 -O bigalloc") +
                (metaBg ? ",meta_bg,^resize_inode" : ""),
            image, "24M");
    auto disk = OpenRawExt(image);
    // The parser is used directly here: after ReadSuperblock its geometry methods can be asked
    // without reading descriptors or bitmaps.
    TExt ext(*disk, 0, disk->VirtualSize());
    ext.ReadSuperblock();
    ASSERT_EQ(ext.FirstDataBlock, 0);

    // Per group: its superblock copy, first descriptor block, and last leading block.
    std::map<int64_t, int64_t> superblock, descriptor, lastBase;
    std::istringstream lines(RunOrFail("dumpe2fs " + ShellQuote(image) + " 2>/dev/null"));
    std::string line;
    int64_t g = -1;
    while (std::getline(lines, line)) {
      // The digit tells "Group 12:" from header lines such as "Group descriptor size".
      if (line.rfind("Group ", 0) == 0 && isdigit(static_cast<unsigned char>(line[6]))) {
        g = std::stoll(line.substr(6));
        // -1 marks a group without a superblock copy or descriptors, and the entry itself makes
        // the count of groups come out right.
        lastBase[g] = -1;
        continue;
      }
      // Passes over the header, which comes before the first group.
      if (g < 0) continue;
      // Singular and plural are both listed, because the wording depends on whether one block or a
      // range is named. A line may match more than one key.
      for (const std::string key :
           {"superblock at ", "descriptors at ", "descriptor at ", "Reserved GDT blocks at "}) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        size_t used = 0;
        // used is the number of characters that stoll consumed, so next is the position after the
        // number. In "3-98" a dash stands there and the range ends at 98; otherwise the range is
        // the single block.
        const int64_t first = std::stoll(line.substr(at + key.size()), &used);
        const size_t next = at + key.size() + used;
        const int64_t last =
            line.size() > next && line[next] == '-' ? std::stoll(line.substr(next + 1)) : first;
        if (key[0] == 's') superblock[g] = first;
        if (key[0] == 'd') descriptor[g] = first;
        // The largest end over all keys is the last of the group's leading blocks. Reserved
        // descriptor blocks count only for this.
        lastBase[g] = std::max(lastBase[g], last);
      }
    }
    ASSERT_EQ(static_cast<int64_t>(lastBase.size()), ext.GroupCount);
    // Block 0 lies before the superblock although the data start there; a reader that took the
    // first data block for the superblock's place would be off by one here.
    EXPECT_EQ(superblock[0], 1);
    EXPECT_EQ(descriptor[0], 2);
    for (const auto& [group, last] : lastBase) {
      SCOPED_TRACE(group);
      // Group 0's leading blocks include block 0, which bigalloc keeps out of use.
      if (last < 0) {
        EXPECT_EQ(ext.GroupBaseBlocks(group), 0);
      } else {
        // The leading blocks are counted from the start of the group: if a group begins at block 0
        // and its last leading block is 3, the count is 4.
        EXPECT_EQ(ext.GroupFirstBlock(group) + ext.GroupBaseBlocks(group) - 1, last);
      }
      if (superblock.count(group) != 0) {
        EXPECT_EQ(ext.GroupSuperblockBlock(group), superblock[group]);
      }
      // The descriptors each group is read through: group 0's table, or with meta_bg the
      // copy in the first group of each meta group.
      if (group % ext.DescPerBlock != 0) continue;
      if (!metaBg) {
        // Group 0's table is contiguous, and each of its blocks serves DescPerBlock groups, so the
        // second run of groups is described in block 3.
        EXPECT_EQ(ext.DescriptorBlock(group), descriptor[0] + group / ext.DescPerBlock);
      } else if (descriptor.count(group) != 0) {
        EXPECT_EQ(ext.DescriptorBlock(group), descriptor[group]);
      }
    }
  }
}

// Counts the reads that reach the disk.
class TCountingView : public TContainerView {
 public:
  // A single piece covers the parent from 0 to its end, so offsets pass through unchanged.
  TCountingView(const TContainer& parent)
      : TContainerView(parent, {{0, 0, parent.VirtualSize()}}, "counted") {}
  // Counts calls and not bytes: reading several bitmaps in one go raises the number by one.
  void DoRead(int64_t offset, void* buffer, int32_t count) const override {
    ++Reads;
    TContainerView::DoRead(offset, buffer, count);
  }
  // Mutable because DoRead is const.
  mutable int64_t Reads = 0;
};

// Descriptors and the bitmaps that flex_bg keeps side by side are read together.
TEST(ExtReader, NeighbouringBitmapsAreReadTogether) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  TTempDir dir;
  const std::string image = dir / "groups.img";
  // Without group checksums no group is left uninitialised: every bitmap is read.
  MakeExt("mkfs.ext4 -b 1024 -g 256 -O ^metadata_csum,^uninit_bg", image, "24M");
  auto disk = OpenRawExt(image);
  TCountingView counted(*disk);
  // The map has to be right as well as cheap, so the same read is checked against dumpe2fs next.
  auto map = ExtFs().Read(counted, 0, counted.VirtualSize());
  ExpectMatchesDumpe2fs(*map, image);
  // 24575 blocks after the first data block, rounded up to groups of 256, are 96 groups. The limit
  // below is therefore 24 reads, far fewer than one for each bitmap.
  const int64_t groups = (map->ClusterCount + 255) / 256;
  EXPECT_EQ(groups, 96);
  // One read per flex group of 16 bitmaps, a few for the superblock, descriptors and root.
  EXPECT_LT(counted.Reads, groups / 4) << counted.Reads;
}

// A nearly empty multi-terabyte ext4 in a sparse file maps quickly: the metadata reads are
// few and large, and the free space is never read.
TEST(ExtReader, NearlyEmptyHugeFileSystemMapsQuickly) {
  PELMOR_REQUIRE_TOOL("mke2fs", "e2fsprogs");
  TTempDir dir;
  const std::string image = dir / "huge.img";
  // The file is sparse, and with lazy inode tables and no journal mke2fs writes little of it, so a
  // 2 TiB image fits on an ordinary disk.
  RunOrFail("truncate -s 2T " + ShellQuote(image) +
            " && mkfs.ext4 -q -F -O ^has_journal -E lazy_itable_init=1,nodiscard " +
            ShellQuote(image) + " 2>&1");
  const auto begin = std::chrono::steady_clock::now();
  auto map = ReadExt(image);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // A wide limit, yet one that reading the free space of 2 TiB could not meet.
  EXPECT_LT(seconds, 20.0);
  // -h prints only the header, without the long list of groups.
  const std::string header = "\n" + RunOrFail("dumpe2fs -h " + ShellQuote(image) + " 2>/dev/null");
  const int64_t blocks = HeaderValue(header, "Block count");
  const int64_t freeBlocks = HeaderValue(header, "Free blocks");
  EXPECT_EQ(map->ClusterCount, blocks);
  EXPECT_EQ(map->UsedClusters(), blocks - freeBlocks);
}

// ---------------------------------------------------------------------------------------
// Block-map walkers on hand-made nodes

namespace walkers {

// An extent node of the given depth holding entries (logical, length, start) or, for index
// nodes, (logical, 0, child).
TBytes ExtentNode(int depth, const std::vector<std::array<int64_t, 3>>& entries,
                  int maximum = 4) {
  namespace X = ExtExtentLayout;
  // Takes the larger of the two counts, so that a node can claim a maximum of 1 and still hold the
  // 2 entries a damage case needs. With the default of 4 the node is 12 + 4 * 12 = 60 bytes, the
  // room in an inode.
  TBytes node(X::HeaderSize +
                  X::EntrySize * std::max<size_t>(static_cast<size_t>(maximum), entries.size()),
              0);
  WriteLe16(node, X::Magic, ExtExtentMagic);
  WriteLe16(node, X::Entries, entries.size());
  WriteLe16(node, X::MaxEntries, static_cast<uint64_t>(maximum));
  WriteLe16(node, X::Depth, static_cast<uint64_t>(depth));
  for (size_t i = 0; i < entries.size(); ++i) {
    const int64_t at = X::HeaderSize + X::EntrySize * static_cast<int64_t>(i);
    const auto& [logical, length, start] = entries[i];
    WriteLe32(node, at + X::Logical, static_cast<uint64_t>(logical));
    // Index and leaf entries split the 48-bit block number differently: an index entry has the
    // child's low 32 bits first, while a leaf has the length, then the high 16 bits, then the low
    // 32.
    if (depth > 0) {
      WriteLe32(node, at + X::ChildLo, static_cast<uint64_t>(start));
      WriteLe16(node, at + X::ChildHi, static_cast<uint64_t>(start) >> 32);
    } else {
      WriteLe16(node, at + X::Length, static_cast<uint64_t>(length));
      WriteLe16(node, at + X::StartHi, static_cast<uint64_t>(start) >> 32);
      WriteLe32(node, at + X::StartLo, static_cast<uint64_t>(start));
    }
  }
  return node;
}

struct TWalk {
  // ext refers to *disk, so disk has to be declared, and thus constructed, before it.
  TWalk() : disk(std::make_unique<test::TMemoryDisk>(1 << 20)), ext(*disk, 0, 1 << 20) {
    // No superblock is on the disk; the few fields that the walkers use are set by hand. Valid
    // blocks are 1 to 999.
    ext.BlockSize = 1024;
    ext.FirstDataBlock = 1;
    ext.BlocksCount = 1000;
  }
  TRunArray Walk(const TBytes& root, int64_t fileBlocks) {
    TRunList list;
    // The parser remembers how many nodes and which blocks it has met. Both are cleared so that a
    // second walk on the same object does not report block 20 as referenced twice.
    ext.NodeCount = 0;
    ext.ExtentBlocks.clear();
    const TParseBuffer node("f extent root", root, 0);
    // The depth is taken from byte 6 of the node's own header, so a root with a bad depth reaches
    // the walker as it stands.
    ext.WalkExtentNode(node, node.ReadU16(6), true, 0, fileBlocks, list, "f");
    return list.ToArray();
  }
  std::unique_ptr<test::TMemoryDisk> disk;
  TExt ext;
};

// Compares the runs field by field; an Lcn of -1 stands for a hole.
bool SameRuns(const TRunArray& a, const TRunArray& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Vcn != b[i].Vcn || a[i].Lcn != b[i].Lcn || a[i].Length != b[i].Length) return false;
  return true;
}

TEST(ExtBlockMaps, LeavesGiveRunsHolesAndUnwrittenExtents) {
  TWalk w;
  // Block numbers are counted from the first data block in the runs.
  const TRunArray runs = w.Walk(ExtentNode(0, {{0, 4, 100}, {6, 32769, 200}}), 7);
  // Block 100 becomes 99. The gap between logical blocks 4 and 6 is a hole of 2. A length above
  // 32768 marks an unwritten extent, so 32769 is one preallocated block, which still occupies
  // block 200.
  EXPECT_TRUE(SameRuns(runs, {{0, 99, 4}, {4, -1, 2}, {6, 199, 1}}));

  // 32768 itself is 32768 written blocks.
  w.ext.BlocksCount = 40000;
  // Blocks 10 to 32777 would not fit the usual 1000, hence the larger count set above.
  const TRunArray big = w.Walk(ExtentNode(0, {{0, 32768, 10}}), 32768);
  EXPECT_TRUE(SameRuns(big, {{0, 9, 32768}}));

  // Preallocated extents past the size are not followed; the last run may reach past it.
  const TRunArray tail = w.Walk(ExtentNode(0, {{0, 4, 100}, {4, 4, 999999}}), 3);
  // Block 999999 lies far outside the file system, so a result without an error shows that the
  // second extent was not even checked.
  EXPECT_TRUE(SameRuns(tail, {{0, 99, 4}}));
}

TEST(ExtBlockMaps, IndexNodesAreFollowedThroughTheirBlocks) {
  TWalk w;
  // Leaf in block 20 (byte 20 * 1024 of the volume).
  const TBytes leaf = ExtentNode(0, {{2, 3, 300}}, 84);
  // Copies the leaf into the image. With 84 entries the node takes 12 + 84 * 12 = 1020 bytes and
  // fits the 1 KiB block.
  for (size_t i = 0; i < leaf.size(); ++i) w.disk->Put8(20 * 1024 + static_cast<int64_t>(i), leaf[i]);
  const TRunArray runs = w.Walk(ExtentNode(1, {{0, 0, 20}}), 5);
  // The leaf starts at logical block 2, so a hole of 2 blocks comes first, and block 300 is 299
  // from the first data block.
  EXPECT_TRUE(SameRuns(runs, {{0, -1, 2}, {2, 299, 3}}));
  // An index entry pointing below the first data block.
  try {
    w.Walk(ExtentNode(1, {{0, 0, 0}}), 5);
    ADD_FAILURE() << "no error";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), "f: block 0 lies outside the file system");
  }
}

// Index entries that all name one node make the tree a graph: with empty leaves nothing
// overlaps, and five levels of such nodes took minutes to walk. A block reached twice is
// damage, as an indirect block is.
TEST(ExtBlockMaps, ExtentBlockReachedTwiceIsRefused) {
  TWalk w;
  // A node with a valid header and no entries, so it yields no runs that an overlap check could
  // object to.
  const TBytes emptyLeaf = ExtentNode(0, {}, 84);
  for (size_t i = 0; i < emptyLeaf.size(); ++i)
    w.disk->Put8(20 * 1024 + static_cast<int64_t>(i), emptyLeaf[i]);
  // Once is fine: the file is one hole.
  EXPECT_TRUE(SameRuns(w.Walk(ExtentNode(1, {{0, 0, 20}}), 5), {}));
  try {
    // Two entries with different logical blocks lead to the same child; the second visit is what
    // must be refused.
    w.Walk(ExtentNode(1, {{0, 0, 20}, {1, 0, 20}}), 5);
    ADD_FAILURE() << "no error";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), "f: extent block 20 is referenced twice");
  }
}

TEST(ExtBlockMaps, DamagedNodesAreRefused) {
  // The bounds follow from TWalk: 997 plus 4 blocks ends at 1001, past the 1000 of the file
  // system, and block 0 lies before the first data block. In the overlap case the first extent
  // covers 0 to 3 and the second begins at 2.
  struct {
    const char* what;
    TBytes root;
    std::string message;
  } cases[] = {
      {"overlap", ExtentNode(0, {{0, 4, 100}, {2, 1, 300}}), "f: extents overlap at logical block 2"},
      {"before the first data block", ExtentNode(0, {{0, 4, 0}}),
       "f: extent at block 0 (4 blocks) lies outside the file system"},
      {"past the end", ExtentNode(0, {{0, 4, 997}}),
       "f: extent at block 997 (4 blocks) lies outside the file system"},
      {"empty extent", ExtentNode(0, {{0, 0, 100}}),
       "f: extent at block 100 (0 blocks) lies outside the file system"},
      {"more entries than the maximum", ExtentNode(0, {{0, 1, 100}, {1, 1, 101}}, 1),
       "f: extent node header is invalid"},
      {"depth above 5", ExtentNode(6, {}), "f: extent node header is invalid"},
      {"no magic", TBytes(60, 0), "f: extent node has no magic"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TWalk w;
    // Pads the node with a maximum of 1 (36 bytes) to the 60 bytes of an inode's root, so the
    // buffer's length is not what gets it refused.
    c.root.resize(std::max<size_t>(c.root.size(), 60), 0);
    try {
      w.Walk(c.root, 10);
      ADD_FAILURE() << "no error";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(ExtBlockMaps, IndirectMapsWithHoles) {
  TWalk w;
  // Single-indirect block 30 lists data blocks 500, 0 (a hole), 502.
  w.disk->Put32(30 * 1024 + 0, 500);
  // The second entry, at byte 4, is never written and stays 0, which makes it the hole.
  w.disk->Put32(30 * 1024 + 8, 502);
  TRunList list;
  // The 12 direct pointers go in one by one at level 0. Each call appends at the list's end, so
  // the calls have to come in logical order, holes included.
  for (int64_t i = 0; i < 12; ++i) w.ext.WalkIndirect(i == 3 ? 0 : 50 + i, 0, 15, list, "f");
  // 12 of the file's 15 blocks are already listed, so only the first 3 of the block's 256 entries
  // are followed.
  w.ext.WalkIndirect(30, 1, 15, list, "f");
  EXPECT_TRUE(SameRuns(list.ToArray(),
                       {{0, 49, 3}, {3, -1, 1}, {4, 53, 8}, {12, 499, 1}, {13, -1, 1}, {14, 501, 1}}));
  TRunList outside;
  try {
    // Blocks are numbered from 0, so with a count of 1000 the last valid one is 999.
    w.ext.WalkIndirect(1000, 0, 1, outside, "f");
    ADD_FAILURE() << "no error";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), "f: block 1000 lies outside the file system");
  }
}

}  // namespace walkers

}  // namespace
}  // namespace pelmor
