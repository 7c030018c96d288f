// ext inodes, block maps (extent trees and indirect blocks) and the root directory's swap
// files. Part of TExt (ext.h).
#include <algorithm>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/core/extents.h"
#include "engine/core/progress.h"
#include "engine/filesystems/ext.h"
#include "engine/filesystems/swap.h"

namespace pelmor {

namespace {

// Turns inode numbers into inode bytes, inode bytes into runs of blocks, and the root directory
// into the map's list of swap files. ScanRootDirectory drives it: it maps and reads the directory,
// then hands entries with a fitting name to TrySwapFile, which goes through ReadInode and FileRuns
// again for the file itself. FileRuns picks between WalkExtentNode and WalkIndirect, which append
// to one TRunList whose Total is the next file block to map. Runs count from FirstDataBlock,
// whereas block numbers on disk count from the volume start. Geometry and Allocation must be set
// up before the scan. Damaged structures raise EParseError.
constexpr int32_t ExtentMaxDepth = 5;
// Caps the directory at 64 MiB, since it is read into memory in one piece.
constexpr int64_t RootDirectoryLimit = 0x4000000;
constexpr int64_t SwapHeadBytes = 65536;
constexpr int64_t SmallestSwapPage = 4096;
constexpr int64_t RootInode = 2;

// The top four bits of the mode hold the type: 0x81A4 >> 12 is 8, a regular file.
int FileTypeOf(const TParseBuffer& inode) { return inode.ReadU16(ExtInodeLayout::Mode) >> 12; }

}  // namespace

TBytes TExt::ReadInode(int64_t n) {
  if (n < 1 || n > GroupCount * InodesPerGroup)
    throw EParseError(Format("ext inode %d does not exist", {n}));
  // Inodes are numbered from 1, hence n - 1: with 8192 inodes per group, inode 8193 is entry 0 of
  // group 1.
  const int64_t g = (n - 1) / InodesPerGroup;
  // Groups is used only once it holds a descriptor for each group; until then the descriptor is
  // read on demand, so this also works while the vector is incomplete.
  const TExtGroup group = static_cast<int64_t>(Groups.size()) == GroupCount
                              ? Groups[static_cast<size_t>(g)]
                              : ReadGroup(g);
  TBytes bytes(static_cast<size_t>(InodeSize));
  Container->ReadAt(BlockOffset(group.InodeTable) + ((n - 1) % InodesPerGroup) * InodeSize,
                    bytes.data(), InodeSize);
  if (!MetadataCsum) return bytes;

  namespace I = ExtInodeLayout;
  // The checksum is computed with its own fields set to zero. That happens in a copy, so the
  // caller gets the inode as stored.
  TBytes copy = bytes;
  uint32_t stored = static_cast<uint32_t>(copy[I::ChecksumLo] | (copy[I::ChecksumLo + 1] << 8));
  copy[I::ChecksumLo] = copy[I::ChecksumLo + 1] = 0;
  bool wide = false;
  // An inode of 128 bytes ends before the extra-size field, so it has just the low checksum half.
  // With 256 bytes and extra = 32, the used part ends at 160, past 132, and the high half counts
  // too.
  if (InodeSize > I::ExtraSize) {
    const uint32_t extra = static_cast<uint32_t>(copy[I::ExtraSize] | (copy[I::ExtraSize + 1] << 8));
    if (I::ExtraSize + extra > static_cast<uint32_t>(InodeSize))
      throw EParseError(Format("ext inode %d claims %d extra bytes", {n, extra}));
    // The extra bytes are counted from the extra-size field on; the high checksum half
    // lies in them when they reach past it.
    if (I::ExtraSize + extra >= I::ChecksumHi + 2) {
      stored |= static_cast<uint32_t>(copy[I::ChecksumHi] | (copy[I::ChecksumHi + 1] << 8)) << 16;
      copy[I::ChecksumHi] = copy[I::ChecksumHi + 1] = 0;
      wide = true;
    }
  }
  uint32_t sum = Crc32cUpdate(InodeChecksumSeed(n, bytes), copy.data(), copy.size());
  // Without the high half only 16 bits were stored, so the computed sum is cut to match.
  if (!wide) sum &= 0xFFFF;
  if (sum != stored) throw EParseError(Format("ext inode %d fails its checksum", {n}));
  return bytes;
}

// Chains the inode number and its generation onto the file system's seed. Extent blocks are
// checked with the same seed, so a block belonging to another inode, or to an earlier generation
// of this one, fails its checksum.
uint32_t TExt::InodeChecksumSeed(int64_t n, const TBytes& inode) const {
  uint8_t number[4];
  PutLe(number, static_cast<uint32_t>(n), 4);
  const TParseBuffer buffer("ext inode", inode, 0);
  buffer.CheckField(ExtInodeLayout::Generation, 4);
  const uint32_t c = Crc32cUpdate(ChecksumSeed, number, 4);
  return Crc32cUpdate(c, buffer.Data() + ExtInodeLayout::Generation, 4);
}

// A size with the top bit set comes back negative. Callers must compare it as unsigned or test a
// lower bound before using it as a length.
int64_t TExt::FileSizeOf(const TBytes& inode) const {
  const TParseBuffer buffer("ext inode", inode, 0);
  const uint64_t size = buffer.ReadU32(ExtInodeLayout::SizeLo) |
                        (static_cast<uint64_t>(buffer.ReadU32(ExtInodeLayout::SizeHi)) << 32);
  return static_cast<int64_t>(size);
}

// Returns the file's blocks in file order, holes included. A file with inline data keeps its
// content in the inode, so it yields no runs.
TRunArray TExt::FileRuns(int64_t n, const TBytes& inode, const std::string& name) {
  const TParseBuffer buffer(name + " inode", inode, 0);
  const uint32_t flags = buffer.ReadU32(ExtInodeLayout::Flags);
  if ((flags & ExtInodeFlagInlineData) != 0) return TRunArray();

  // Compared as unsigned so that a negative size fails the limit too. The limit also keeps
  // fileBlocks, which bounds both walks, within the size of the file system.
  const uint64_t size = static_cast<uint64_t>(FileSizeOf(inode));
  const uint64_t limit = static_cast<uint64_t>(BlockSize) *
                         static_cast<uint64_t>(BlocksCount - FirstDataBlock);
  if (size > limit)
    throw EParseError(Format("%s: inode %d is larger than the file system", {name, n}));
  const int64_t fileBlocks = CeilDiv(static_cast<int64_t>(size), BlockSize);

  TRunList list;
  if ((flags & ExtInodeFlagExtents) != 0) {
    // Both are per-file state: left over from the previous file, they would report its blocks as
    // referenced twice or use up the node allowance.
    NodeCount = 0;
    ExtentBlocks.clear();
    // The root is cut out of the inode as a 60-byte node of its own, so WalkExtentNode can use the
    // same offsets for it as for a full block. It has room for a header and four entries.
    const TParseBuffer root(name + " extent root",
                            buffer.ReadBytes(ExtInodeLayout::Block, ExtInodeLayout::BlockSize), 0);
    WalkExtentNode(root, root.ReadU16(ExtExtentLayout::Depth), true, InodeChecksumSeed(n, inode), fileBlocks, list,
                   name);
    // A sparse tail has no extent: it is a hole, not missing data.
    if (list.Total < fileBlocks) list.AddHole(fileBlocks - list.Total);
  } else {
    IndirectBlocks.clear();
    // Slots 0 to 11 name data blocks directly; 12, 13 and 14 start trees of one, two and three
    // levels, which is i - 11.
    for (int32_t i = 0; i < 15 && list.Total < fileBlocks; ++i)
      WalkIndirect(buffer.ReadU32(ExtInodeLayout::Block + 4 * i), i <= 11 ? 0 : i - 11, fileBlocks, list, name);
  }
  return list.ToArray();
}

// Walks depth-first, so leaves arrive in file order. The root passes its own depth and each child
// must state exactly one less, which ends the recursion at the leaves.
void TExt::WalkExtentNode(const TParseBuffer& node, int32_t depth, bool isRoot, uint32_t seed,
                          int64_t fileBlocks, TRunList& list, const std::string& name) {
  namespace X = ExtExtentLayout;
  CheckStop();
  // Bounds the work by the file's size: a file of 10 blocks may use 36 nodes, root included.
  if (++NodeCount > 2 * fileBlocks + 16)
    throw EParseError(Format("%s: extent tree has more nodes than the file has blocks", {name}));
  if (node.ReadU16(X::Magic) != ExtExtentMagic)
    throw EParseError(Format("%s: extent node has no magic", {name}));
  const int64_t entries = node.ReadU16(X::Entries);
  const int64_t maximum = node.ReadU16(X::MaxEntries);
  const int32_t nodeDepth = node.ReadU16(X::Depth);
  // The checksum follows the room for the maximum number of entries, not the entries in use. With
  // 4096-byte blocks and 340 entries, tail is 12 + 4080 = 4092, leaving the last four bytes.
  const int64_t tail = X::EntrySize * maximum + X::HeaderSize;
  if (entries > maximum || tail > node.Size() || nodeDepth > ExtentMaxDepth || nodeDepth != depth)
    throw EParseError(Format("%s: extent node header is invalid", {name}));
  if (MetadataCsum && !isRoot) {
    if (node.Size() < tail + 4)
      throw EParseError(Format("%s: extent block leaves no room for its checksum", {name}));
    if (Crc32cUpdate(seed, node.Data(), static_cast<size_t>(tail)) != node.ReadU32(tail))
      throw EParseError(Format("%s: extent block fails its checksum", {name}));
  }

  for (int64_t i = 0; i < entries && list.Total < fileBlocks; ++i) {
    const int64_t at = X::HeaderSize + X::EntrySize * i;
    const int64_t logical = node.ReadU32(at + X::Logical);
    // Total is the first block not yet mapped, so an entry starting below it overlaps an earlier
    // one or is out of order.
    if (logical < list.Total)
      throw EParseError(Format("%s: extents overlap at logical block %d", {name, logical}));
    if (depth > 0) {
      const int64_t child = node.ReadU32(at + X::ChildLo) |
                            (static_cast<int64_t>(node.ReadU16(at + X::ChildHi)) << 32);
      // A node reached a second time makes the tree a graph: its blocks would be counted
      // again for every path to it.
      if (!ExtentBlocks.insert(child).second)
        throw EParseError(Format("%s: extent block %d is referenced twice", {name, child}));
      const TParseBuffer block(name + " extent block", ReadBlock(child, name),
                               BlockOffset(child));
      WalkExtentNode(block, depth - 1, false, seed, fileBlocks, list, name);
    } else {
      // A stored 32768 is a written extent of that length, while 32769 is one unwritten block.
      // Zero is refused below.
      int64_t length = node.ReadU16(at + X::Length);
      if (length > 32768) length -= 32768;  // unwritten, but allocated all the same
      const int64_t start = (static_cast<int64_t>(node.ReadU16(at + X::StartHi)) << 32) |
                            node.ReadU32(at + X::StartLo);
      const int64_t r = start - FirstDataBlock;
      if (length <= 0 || r < 0 || r > BlocksCount - FirstDataBlock - length)
        throw EParseError(Format("%s: extent at block %d (%d blocks) lies outside the file system",
                                 {name, start, length}));
      // Blocks skipped between extents become a hole: with Total at 10 and an extent at 15, five
      // blocks are added first so that later runs keep their place.
      if (list.Total < logical) list.AddHole(logical - list.Total);
      list.AddRun(r, length);
    }
  }
}

// level counts the layers of number blocks between this block and the data; at 0 the block is data
// itself.
void TExt::WalkIndirect(int64_t block, int32_t level, int64_t fileBlocks, TRunList& list,
                        const std::string& name) {
  if (list.Total >= fileBlocks) return;
  if (block == 0) {
    // A zero stands for the whole subtree: at level 2 with 4096-byte blocks that is 1024 * 1024
    // blocks, clipped to what the file still needs.
    int64_t span = 1;
    for (int32_t i = 0; i < level; ++i) span *= BlockSize / 4;
    list.AddHole(std::min(span, fileBlocks - list.Total));
    return;
  }
  if (level > 0) {
    CheckStop();
    if (!IndirectBlocks.insert(block).second)
      throw EParseError(Format("%s: indirect block %d is referenced twice", {name, block}));
    const TParseBuffer numbers(name + " indirect block", ReadBlock(block, name),
                               BlockOffset(block));
    for (int64_t i = 0; i < BlockSize / 4 && list.Total < fileBlocks; ++i)
      WalkIndirect(numbers.ReadU32(4 * i), level - 1, fileBlocks, list, name);
    return;
  }
  const int64_t r = block - FirstDataBlock;
  if (r < 0 || r >= BlocksCount - FirstDataBlock)
    throw EParseError(Format("%s: block %d lies outside the file system", {name, block}));
  list.AddRun(r, 1);
}

// Returns false when the file is not a usable swap file, and throws when its structures are
// damaged or contradict the allocation map. The discardable is filled only after a signature is
// found.
bool TExt::TrySwapFile(int64_t n, const std::string& name, TDiscardable& discardable) {
  discardable = TDiscardable();
  const TBytes inode = ReadInode(n);
  if (FileTypeOf(TParseBuffer(name + " inode", inode, 0)) != ExtFileTypeRegular) return false;
  const int64_t size = FileSizeOf(inode);
  if (size < SmallestSwapPage) return false;

  const TRunArray runs = FileRuns(n, inode, name);
  CheckRunsCover(runs, size, BlockSize, name);
  const int64_t headSize = std::min(size, SwapHeadBytes);
  TBytes head(static_cast<size_t>(headSize));
  ReadRuns(Geometry, runs, size, 0, head.data(), headSize, name);
  bool suspended = false;
  const int32_t page = FindSwapSignature(TParseBuffer(name, std::move(head), 0), suspended);
  if (page == 0) return false;

  discardable.Kind = TDiscardKind::dkSwap;
  discardable.Name = name;
  discardable.Size = size;
  discardable.Active = suspended;
  discardable.FileId = n;

  // The signature page, rounded up to whole clusters, stays.
  const int64_t skip = ClusterRatio * CeilDiv(page, ClusterBytes());
  TExtentList clusters;
  for (const TExtent& extent : RunsToExtents(runs, skip)) {
    // Extents are in blocks, the map in clusters. With a ratio of 16, blocks 32 to 51 touch
    // clusters 2 and 3, and both must be marked allocated throughout.
    const int64_t first = extent.Start / ClusterRatio;
    const int64_t last = CeilDiv(extent.Start + extent.Length, ClusterRatio) - 1;
    // A cluster without a bit (a trailing part-cluster) is not known to be allocated.
    if (last >= Allocation->Count() || Allocation->FindNext(first, false, last + 1) >= 0)
      throw EParseError(Format("%s: a block from %d on is marked free",
                               {name, extent.Start + FirstDataBlock}));
    clusters.Add(first, last - first + 1);
  }
  discardable.Extents = clusters.ToArray();
  return true;
}

void TExt::ScanRootDirectory(TVolumeMap& map) {
  const std::string dirName = "ext root directory";
  const TBytes inode = ReadInode(RootInode);
  if (FileTypeOf(TParseBuffer("ext root inode", inode, 0)) != ExtFileTypeDirectory)
    throw EParseError("ext root inode is not a directory");
  const TRunArray runs = FileRuns(RootInode, inode, dirName);
  const int64_t size = FileSizeOf(inode);
  if (static_cast<uint64_t>(size) > static_cast<uint64_t>(RootDirectoryLimit))
    throw EParseError(Format("ext root directory of %d bytes exceeds the limit", {size}));
  CheckRunsCover(runs, size, BlockSize, dirName);
  if (size <= 0) return;

  TBytes data(static_cast<size_t>(size));
  ReadRuns(Geometry, runs, size, 0, data.data(), size, dirName);
  const TParseBuffer dir(dirName, std::move(data), 0);
  const bool fileTypes = (FeatureIncompat & ExtIncompatFileType) != 0;

  int64_t pos = 0;
  namespace D = ExtDirEntryLayout;
  // Each pass needs the eight fixed bytes of an entry. The checks below force a record length of
  // at least 8, so pos advances each time.
  while (pos + D::Name <= size) {
    CheckStop();
    const uint32_t entryInode = dir.ReadU32(pos + D::Inode);
    const uint32_t stored = dir.ReadU16(pos + D::RecordLength);
    const int64_t nameLength = dir.ReadU8(pos + D::NameLength);
    const uint8_t fileType = dir.ReadU8(pos + D::FileType);
    int64_t recordLength = stored;
    // A length of 65536 does not fit in 16 bits, so 0 and 0xFFFF stand for a whole block. With 64
    // KiB blocks, the two low bits, free because lengths are multiples of four, carry bits 16 and
    // 17.
    if (stored == 0 || stored == 0xFFFF)
      recordLength = BlockSize;
    else if (BlockSize == 65536)
      recordLength = (stored & 0xFFFC) | ((stored & 3) << 16);
    if (recordLength < 8 || recordLength % 4 != 0 || recordLength > size - pos ||
        recordLength < nameLength + 8)
      throw EParseError(
          Format("ext root directory entry at %d has length %d", {pos, recordLength}));
    // Inode 0 marks an unused entry; it is passed over, but its record length still leads to the
    // next one.
    if (entryInode != 0 && nameLength > 0) {
      dir.CheckField(pos + D::Name, nameLength);
      const std::string name(reinterpret_cast<const char*>(dir.Data() + pos + D::Name),
                             static_cast<size_t>(nameLength));
      // The name test ignores case and spares reading the other inodes. Type 1 is a regular file;
      // without the feature that byte is not consulted, and TrySwapFile decides from the inode's
      // mode.
      if (LowerAscii(name).find("swap") != std::string::npos && (!fileTypes || fileType == 1)) {
        TDiscardable discardable;
        if (TrySwapFile(entryInode, name, discardable))
          AddDiscardable(map.Discardables, discardable);
      }
    }
    pos += recordLength;
  }
}

}  // namespace pelmor
