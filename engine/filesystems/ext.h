#pragma once
// ext2, ext3 and ext4: the superblock is checked field by field, file systems that were not
// cleanly unmounted or are in use are declined, and every block group's bitmap is merged
// into one allocation map in clusters, cross-checked against the group's free count. The
// root directory's swap files become discardables (extinode.cpp).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/core/bits.h"
#include "engine/core/buffer.h"
#include "engine/filesystems/runs.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

class TContainer;

// Byte offsets of the superblock (1024 bytes at byte 1024 of the volume), shared by the
// reader and the tests.
namespace ExtSuperblockLayout {
inline constexpr int64_t BlocksCountLo = 4;
inline constexpr int64_t FirstDataBlock = 20;
inline constexpr int64_t LogBlockSize = 24;      // block size = 1024 << value
inline constexpr int64_t LogClusterSize = 28;    // with bigalloc
inline constexpr int64_t BlocksPerGroup = 32;
inline constexpr int64_t ClustersPerGroup = 36;  // with bigalloc
inline constexpr int64_t InodesPerGroup = 40;
inline constexpr int64_t Magic = 56;             // 16 bits, 0xEF53
inline constexpr int64_t State = 58;             // 16 bits, ExtState* bits
inline constexpr int64_t RevisionLevel = 76;     // 0: no feature words, 128-byte inodes
inline constexpr int64_t InodeSize = 88;         // 16 bits
inline constexpr int64_t FeatureCompat = 92;
inline constexpr int64_t FeatureIncompat = 96;
inline constexpr int64_t FeatureRoCompat = 100;
inline constexpr int64_t Uuid = 104;             // 16 bytes
inline constexpr int64_t VolumeName = 120;       // 16 bytes
inline constexpr int64_t VolumeNameSize = 16;
inline constexpr int64_t ReservedGdtBlocks = 206;  // 16 bits
inline constexpr int64_t LastOrphan = 232;
inline constexpr int64_t DescSize = 254;         // 16 bits, with 64-bit block numbers
inline constexpr int64_t FirstMetaBg = 260;
inline constexpr int64_t BlocksCountHi = 336;
inline constexpr int64_t MmpBlock = 360;         // 64 bits
inline constexpr int64_t ChecksumType = 373;     // 8 bits, 1 = CRC-32C
inline constexpr int64_t BackupGroups = 588;     // two 32-bit group numbers (sparse_super2)
inline constexpr int64_t ChecksumSeed = 624;
inline constexpr int64_t Checksum = 1020;        // CRC-32C of the bytes before it
}  // namespace ExtSuperblockLayout

inline constexpr int64_t ExtSuperblockOffset = 1024;
inline constexpr int32_t ExtSuperblockSize = 1024;
inline constexpr uint16_t ExtMagic = 0xEF53;

// Superblock state bits.
inline constexpr uint16_t ExtStateValid = 0x1;   // cleanly unmounted
inline constexpr uint16_t ExtStateErrors = 0x2;
inline constexpr uint16_t ExtStateOrphans = 0x4;  // orphan recovery in progress

// Byte offsets of a group descriptor (32 bytes, or DescSize with 64-bit block numbers).
namespace ExtGroupLayout {
inline constexpr int64_t BlockBitmapLo = 0;
inline constexpr int64_t InodeBitmapLo = 4;
inline constexpr int64_t InodeTableLo = 8;
inline constexpr int64_t FreeClustersLo = 12;     // 16 bits
inline constexpr int64_t Flags = 18;              // 16 bits
inline constexpr int64_t BlockBitmapCsumLo = 24;  // 16 bits
inline constexpr int64_t Checksum = 30;           // 16 bits
inline constexpr int64_t WideFields = 32;         // the high halves start here
inline constexpr int64_t BlockBitmapHi = 32;
inline constexpr int64_t InodeBitmapHi = 36;
inline constexpr int64_t InodeTableHi = 40;
inline constexpr int64_t FreeClustersHi = 44;     // 16 bits
inline constexpr int64_t BlockBitmapCsumHi = 56;  // 16 bits
}  // namespace ExtGroupLayout

// Byte offsets of an inode.
namespace ExtInodeLayout {
inline constexpr int64_t Mode = 0;         // 16 bits, file type in the top four
inline constexpr int64_t SizeLo = 4;
inline constexpr int64_t Flags = 32;
inline constexpr int64_t Block = 40;       // 60 bytes: extent root or 15 block numbers
inline constexpr int64_t BlockSize = 60;
inline constexpr int64_t Generation = 100;
inline constexpr int64_t SizeHi = 108;
inline constexpr int64_t ChecksumLo = 124;  // 16 bits
inline constexpr int64_t ExtraSize = 128;   // 16 bits, bytes used past the first 128
inline constexpr int64_t ChecksumHi = 130;  // 16 bits, when ExtraSize >= 4
}  // namespace ExtInodeLayout

inline constexpr uint32_t ExtInodeFlagExtents = 0x80000;
inline constexpr uint32_t ExtInodeFlagInlineData = 0x10000000;
inline constexpr int ExtFileTypeDirectory = 4;  // Mode >> 12
inline constexpr int ExtFileTypeRegular = 8;

// Byte offsets of an extent-tree node: a header, then 12-byte entries.
namespace ExtExtentLayout {
inline constexpr int64_t Magic = 0;         // 16 bits, 0xF30A
inline constexpr int64_t Entries = 2;       // 16 bits
inline constexpr int64_t MaxEntries = 4;    // 16 bits
inline constexpr int64_t Depth = 6;         // 16 bits, 0 for leaves
inline constexpr int64_t HeaderSize = 12;
inline constexpr int64_t EntrySize = 12;
// Inside an entry.
inline constexpr int64_t Logical = 0;       // first file block covered
inline constexpr int64_t ChildLo = 4;       // index entry: the next node's block
inline constexpr int64_t ChildHi = 8;       // 16 bits
inline constexpr int64_t Length = 4;        // leaf entry, 16 bits; above 32768: unwritten
inline constexpr int64_t StartHi = 6;       // leaf entry, 16 bits
inline constexpr int64_t StartLo = 8;       // leaf entry
}  // namespace ExtExtentLayout

inline constexpr uint16_t ExtExtentMagic = 0xF30A;

// Byte offsets of a directory entry.
namespace ExtDirEntryLayout {
inline constexpr int64_t Inode = 0;
inline constexpr int64_t RecordLength = 4;  // 16 bits
inline constexpr int64_t NameLength = 6;    // 8 bits
inline constexpr int64_t FileType = 7;      // 8 bits, with the file-type feature
inline constexpr int64_t Name = 8;
}  // namespace ExtDirEntryLayout

// Multi-mount protection block.
namespace ExtMmpLayout {
inline constexpr int64_t Magic = 0;
inline constexpr int64_t Sequence = 4;
}  // namespace ExtMmpLayout

// Superblock feature bits the reader acts on.
inline constexpr uint32_t ExtCompatHasJournal = 0x4;
inline constexpr uint32_t ExtCompatSparseSuper2 = 0x200;
inline constexpr uint32_t ExtIncompatCompression = 0x1;
inline constexpr uint32_t ExtIncompatFileType = 0x2;
inline constexpr uint32_t ExtIncompatRecover = 0x4;
inline constexpr uint32_t ExtIncompatJournalDev = 0x8;
inline constexpr uint32_t ExtIncompatMetaBg = 0x10;
inline constexpr uint32_t ExtIncompat64Bit = 0x80;
inline constexpr uint32_t ExtIncompatMmp = 0x100;
inline constexpr uint32_t ExtIncompatFlexBg = 0x200;
inline constexpr uint32_t ExtIncompatCsumSeed = 0x2000;
inline constexpr uint32_t ExtRoCompatSparseSuper = 0x1;
inline constexpr uint32_t ExtRoCompatGdtCsum = 0x10;
inline constexpr uint32_t ExtRoCompatBigalloc = 0x200;
inline constexpr uint32_t ExtRoCompatMetadataCsum = 0x400;
// Words with any of these bits are refused.
inline constexpr uint32_t ExtIncompatRefused = 0xFFFC0821;
inline constexpr uint32_t ExtRoCompatRefused = 0xFFFE4880;
// Any of these makes the file system ext4.
inline constexpr uint32_t ExtIncompatExt4 = 0x3E7C0;
inline constexpr uint32_t ExtRoCompatExt4 = 0x1A778;
// Group descriptor flag: the block bitmap was never initialised.
inline constexpr uint16_t ExtGroupBlockUninit = 0x2;

// One block group's descriptor, as far as the reader needs it.
struct TExtGroup {
  int64_t BlockBitmap = 0;
  int64_t InodeBitmap = 0;
  int64_t InodeTable = 0;
  uint16_t Flags = 0;
  int64_t FreeClusters = 0;
  uint32_t BlockBitmapCsum = 0;
  bool Wide = false;  // descriptor of 64 bytes or more: the high halves were read
};

// The working state of one read of an ext volume. Block numbers count from the start of
// the volume; the allocation map and file runs count from FirstDataBlock.
class TExt {
 public:
  TExt(const TContainer& container, int64_t start, int64_t length);
  TExt(const TExt&) = delete;
  TExt& operator=(const TExt&) = delete;

  // Superblock, MMP, allocation map, swap files; the caller owns the map.
  std::unique_ptr<TVolumeMap> Read();

  // The superblock, checked in the order of its parts below.
  void ReadSuperblock();
  void CheckMmp();
  int64_t BlockOffset(int64_t block) const;
  // BlockSize bytes of a block inside the file system, else EParseError
  // "%s: block %d lies outside the file system".
  TBytes ReadBlock(int64_t block, const std::string& name) const;
  int64_t ClusterBytes() const { return static_cast<int64_t>(BlockSize) * ClusterRatio; }

  // Group geometry.
  int64_t GroupFirstBlock(int64_t g) const;
  int64_t GroupClusters(int64_t g) const;
  bool GroupHasSuperblock(int64_t g) const;
  int64_t GroupDescriptorBlocks(int64_t g) const;
  // Block of the group's superblock or its copy (meaningful when it has one).
  int64_t GroupSuperblockBlock(int64_t g) const;
  // Blocks from the group's first block through its superblock copy, descriptors and
  // reserved descriptor blocks.
  int64_t GroupBaseBlocks(int64_t g) const;
  int64_t DescriptorBlock(int64_t g) const;

  TExtGroup ReadGroup(int64_t g);
  void MarkBlocks(int64_t block, int64_t count);
  void LoadGroupBitmap(int64_t g, const TExtGroup& group);
  void BuildAllocation();

  // Inodes, block maps and swap files (extinode.cpp).
  TBytes ReadInode(int64_t n);
  uint32_t InodeChecksumSeed(int64_t n, const TBytes& inode) const;
  int64_t FileSizeOf(const TBytes& inode) const;
  TRunArray FileRuns(int64_t n, const TBytes& inode, const std::string& name);
  void WalkExtentNode(const TParseBuffer& node, int32_t depth, bool isRoot, uint32_t seed,
                      int64_t fileBlocks, TRunList& list, const std::string& name);
  void WalkIndirect(int64_t block, int32_t level, int64_t fileBlocks, TRunList& list,
                    const std::string& name);
  bool TrySwapFile(int64_t n, const std::string& name, TDiscardable& discardable);
  void ScanRootDirectory(TVolumeMap& map);
  // Per discardable, the first in-use inode other than the discardables whose blocks (block
  // map or extent tree, and its extended-attribute block) share one of its clusters: "inode
  // N", or empty. Reads every inode the inode bitmaps mark in use, bounded by the volume's
  // own inode count. EParseError when an inode cannot be read.
  std::vector<std::string> FindClusterOwners(const TDiscardableArray& files);

  // --- fields ---
  const TContainer* Container;  // not owned
  int64_t Start;
  int64_t Length;
  TFsKind Kind = TFsKind::fkExt2;
  int32_t BlockSize = 0;
  int64_t BlocksCount = 0;
  int64_t FirstDataBlock = 0;
  int64_t BlocksPerGroup = 0;
  int64_t ClustersPerGroup = 0;
  int64_t ClusterRatio = 1;
  int64_t InodesPerGroup = 0;
  int32_t InodeSize = 128;
  int64_t InodeTableBlocks = 0;
  int64_t GroupCount = 0;
  int32_t DescSize = 32;
  int32_t DescPerBlock = 0;
  int64_t DescBlocks = 0;
  int32_t ReservedGdtBlocks = 0;
  uint32_t FeatureCompat = 0;
  uint32_t FeatureIncompat = 0;
  uint32_t FeatureRoCompat = 0;
  int64_t FirstMetaBg = 0;
  std::array<int64_t, 2> BackupGroups{0, 0};
  bool MetadataCsum = false;
  bool GroupChecksums = false;
  uint32_t ChecksumSeed = 0;
  TBytes Uuid;
  std::string VolumeName;
  bool HasMmp = false;
  int64_t MmpBlock = 0;
  TClusterSpace Geometry;
  // The descriptor blocks read last: DescCacheCount blocks from DescCacheBlock (-1: empty).
  std::shared_ptr<const TBytes> DescCache;
  int64_t DescCacheBlock = -1;
  int64_t DescCacheCount = 0;
  std::vector<TExtGroup> Groups;
  std::unique_ptr<TBitVector> Allocation;
  int64_t NodeCount = 0;
  // Indirect blocks met while mapping one file: each may appear once, or a few blocks
  // pointing at one another would map far more runs than the volume holds data.
  std::unordered_set<int64_t> IndirectBlocks;
  // Extent-tree blocks met while mapping one file, for the same reason: a tree whose
  // index entries all name one node is a DAG that would be walked exponentially often.
  std::unordered_set<int64_t> ExtentBlocks;

 private:
  // The parts of ReadSuperblock, in the order they run.
  void ReadFeatures(const TParseBuffer& sb);
  void ReadBlockGeometry(const TParseBuffer& sb);
  void ReadGroupGeometry(const TParseBuffer& sb, uint32_t blockLog);
  void ReadDescriptorGeometry(const TParseBuffer& sb);
  void ReadInodeGeometry(const TParseBuffer& sb);
  void ReadIdentity(const TParseBuffer& sb);
  void ReadChecksumSeed(const TParseBuffer& sb);
  void ReadMmpBlock(const TParseBuffer& sb);
  void CheckCleanState(const TParseBuffer& sb) const;
  void DecideKind();
  // Marks the superblock copy and descriptor blocks at the start of group g, skipping
  // blocks an earlier group of the same pass marked already (markedEnd: the end of what
  // the pass marked so far, updated).
  void MarkGroupBase(int64_t g, int64_t& markedEnd);

  bool MetaBgRange(int64_t g) const;
  // The group's block bitmap, read through a window that spans the bitmaps of the
  // following groups when they lie next to it (flexible block groups keep them together).
  TBytes ReadBitmapBlock(int64_t g, const TExtGroup& group);
  // Bitmap block of a later group when its descriptor is already cached, else -1.
  int64_t PeekBitmapBlock(int64_t g) const;

  // End of the group bases marked for groups whose bitmap was never initialised.
  int64_t uninitBaseMarked_ = 0;
  TBytes bitmapWindow_;
  int64_t bitmapWindowBlock_ = -1;
  int64_t bitmapWindowCount_ = 0;
};

class TExtReader final : public TVolumeReader {
 public:
  // At least 2048 bytes and the magic 0xEF53 at 1080.
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;

  // The class object registered with RegisterVolumeReader.
  static const TExtReader Instance;
};

// Registers TExtReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterExtReader();

}  // namespace pelmor
