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

 private:
  bool MetaBgRange(int64_t g) const;
  // The group's block bitmap, read through a window that spans the bitmaps of the
  // following groups when they lie next to it (flexible block groups keep them together).
  TBytes ReadBitmapBlock(int64_t g, const TExtGroup& group);
  // Bitmap block of a later group when its descriptor is already cached, else -1.
  int64_t PeekBitmapBlock(int64_t g) const;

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

// The in-use inode, other than except, whose blocks (block map or extent tree, and its
// extended-attribute block) share a cluster with clusters (clusters of the map whose
// cluster 0 lies at clusterZero); 0 when there is none. Reads every inode the inode bitmaps
// mark in use, bounded by the volume's own inode count, and only when asked: a trim calls it
// before it discards a swap file. EParseError when the volume or an inode cannot be read.
int64_t FindExtClusterOwner(const TContainer& container, int64_t clusterZero, int64_t length,
                            const TExtentArray& clusters, int64_t except);

// Registers TExtReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterExtReader();

}  // namespace pelmor
