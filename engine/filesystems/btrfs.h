#pragma once
// btrfs: a single-device file system (chunks of the single or DUP profile) whose state can
// be trusted. The primary superblock is the one that counts; every tree block is read with
// its full header tests; the chunk, root, device, extent, block group and free space trees
// are walked. The allocation map (one bit per device sector) comes from the extent tree
// and is compared with the device tree, the block group items, the superblock's byte
// count, the free space tree and the tree blocks read; any disagreement declines the
// volume, since trimming by a wrong map would destroy data. No swap files are looked for.
//
// btrfs.cpp holds the superblock, chunks, tree blocks and the walker; btrfsmap.cpp the
// allocation map and its cross-checks.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bits.h"
#include "engine/core/buffer.h"
#include "engine/core/extents.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

class TContainer;

// Superblock fields (4096 bytes; copies at BtrfsSuperblockOffsets of the device).
namespace BtrfsSuper {
inline constexpr int64_t Size = 4096;
inline constexpr int64_t Checksum = 0;
inline constexpr int64_t FsUuid = 32;
inline constexpr int64_t Bytenr = 48;
inline constexpr int64_t Flags = 56;
inline constexpr int64_t Magic = 64;
inline constexpr int64_t Generation = 72;
inline constexpr int64_t Root = 80;
inline constexpr int64_t ChunkRoot = 88;
inline constexpr int64_t LogRoot = 96;
inline constexpr int64_t TotalBytes = 112;
inline constexpr int64_t BytesUsed = 120;
inline constexpr int64_t NumDevices = 136;
inline constexpr int64_t SectorSize = 144;
inline constexpr int64_t NodeSize = 148;
inline constexpr int64_t LeafSize = 152;
inline constexpr int64_t StripeSize = 156;
inline constexpr int64_t SysChunkArraySize = 160;
inline constexpr int64_t ChunkRootGeneration = 164;
inline constexpr int64_t CompatRo = 180;
inline constexpr int64_t Incompat = 188;
inline constexpr int64_t CsumType = 196;
inline constexpr int64_t RootLevel = 198;
inline constexpr int64_t ChunkRootLevel = 199;
inline constexpr int64_t LogRootLevel = 200;
inline constexpr int64_t DevItem = 201;  // a device item (BtrfsDevItem offsets)
inline constexpr int64_t Label = 299;
inline constexpr int64_t LabelSize = 256;
inline constexpr int64_t MetadataUuid = 571;
inline constexpr int64_t SysChunkArray = 811;
}  // namespace BtrfsSuper

inline constexpr uint64_t BtrfsMagic = 0x4D5F53665248425FULL;  // "_BHRfS_M"
inline constexpr int64_t BtrfsSuperblockOffsets[3] = {0x10000, 0x4000000, 0x4000000000};
// Bytes a probe needs: up to the magic of the primary superblock.
inline constexpr int64_t BtrfsProbeSize = 0x10000 + BtrfsSuper::Magic + 8;
// Nothing below 1 MiB of the device is ever freed: btrfs never allocates there, and boot
// loaders live there.
inline constexpr int64_t BtrfsKeptStart = 0x100000;

// Superblock flags.
namespace BtrfsFlag {
inline constexpr uint64_t Accepted = 0x1DF00000007ULL;
inline constexpr uint64_t Error = 0x4;
inline constexpr uint64_t Seeding = 1ULL << 32;
inline constexpr uint64_t Metadump = 0x600000000ULL;
inline constexpr uint64_t Conversion = 0x1D800000000ULL;
}  // namespace BtrfsFlag

// Feature words.
namespace BtrfsFeature {
inline constexpr uint64_t RoFreeSpaceTree = 0x1;
inline constexpr uint64_t RoFreeSpaceTreeValid = 0x2;
inline constexpr uint64_t RoKnown = 0xF;
inline constexpr uint64_t RoBlockGroupTree = 0x8;
inline constexpr uint64_t IncompatMixedBackref = 0x1;
inline constexpr uint64_t IncompatMixedGroups = 0x4;
inline constexpr uint64_t IncompatSkinnyMetadata = 0x100;
inline constexpr uint64_t IncompatNoHoles = 0x200;
inline constexpr uint64_t IncompatMetadataUuid = 0x400;
inline constexpr uint64_t IncompatAccepted = 0x10FFF;
}  // namespace BtrfsFeature

// Device item (98 bytes), in the chunk tree and inside the superblock.
namespace BtrfsDevItem {
inline constexpr int64_t Size = 98;
inline constexpr int64_t DevId = 0;
inline constexpr int64_t TotalBytes = 8;
inline constexpr int64_t BytesUsed = 16;
inline constexpr int64_t Uuid = 66;
inline constexpr int64_t FsUuid = 82;
}  // namespace BtrfsDevItem

// Chunk item (48 bytes and 32 per stripe).
namespace BtrfsChunkItem {
inline constexpr int64_t Size = 48;
inline constexpr int64_t Length = 0;
inline constexpr int64_t StripeLength = 16;
inline constexpr int64_t Type = 24;
inline constexpr int64_t SectorSize = 40;
inline constexpr int64_t NumStripes = 44;
inline constexpr int64_t StripeSize = 32;
inline constexpr int64_t StripeDevId = 48;    // + 32 * i
inline constexpr int64_t StripeOffset = 56;   // + 32 * i
inline constexpr int64_t StripeDevUuid = 64;  // + 32 * i
inline constexpr int64_t RequiredStripeLength = 65536;
}  // namespace BtrfsChunkItem

// Chunk and block group type flags.
namespace BtrfsChunkType {
inline constexpr uint64_t Data = 0x1;
inline constexpr uint64_t System = 0x2;
inline constexpr uint64_t Metadata = 0x4;
inline constexpr uint64_t ProfileMask = 0x7F8;
inline constexpr uint64_t Dup = 0x20;
inline constexpr uint64_t Limit = 0x800;
}  // namespace BtrfsChunkType

// Tree block header (101 bytes), leaf items (25 bytes) and node pointers (33 bytes).
namespace BtrfsHeader {
inline constexpr int64_t Checksum = 0;
inline constexpr int64_t FsUuid = 32;
inline constexpr int64_t Bytenr = 48;
inline constexpr int64_t Flags = 56;
inline constexpr int64_t ChunkTreeUuid = 64;
inline constexpr int64_t Generation = 80;
inline constexpr int64_t Owner = 88;
inline constexpr int64_t NumItems = 96;
inline constexpr int64_t Level = 100;
inline constexpr int64_t Size = 101;
inline constexpr uint64_t FlagWritten = 0x1;
inline constexpr int64_t KeySize = 17;
inline constexpr int64_t ItemSize = 25;       // key, data offset (4), data size (4)
inline constexpr int64_t ItemDataOffset = 17;
inline constexpr int64_t ItemDataSize = 21;
inline constexpr int64_t PointerSize = 33;    // key, child address (8), child generation (8)
inline constexpr int64_t PointerAddress = 17;
inline constexpr int64_t PointerGeneration = 25;
inline constexpr int32_t MaxLevel = 8;
}  // namespace BtrfsHeader

// Item types and tree ids.
namespace BtrfsItem {
inline constexpr uint8_t RootItem = 132;
inline constexpr uint8_t ExtentItem = 168;
inline constexpr uint8_t MetadataItem = 169;
inline constexpr uint8_t BlockGroup = 192;
inline constexpr uint8_t FreeSpaceInfo = 198;
inline constexpr uint8_t FreeSpaceExtent = 199;
inline constexpr uint8_t FreeSpaceBitmap = 200;
inline constexpr uint8_t DevExtent = 204;
inline constexpr uint8_t DevItem = 216;
inline constexpr uint8_t ChunkItem = 228;
inline constexpr uint64_t ChunkObjectId = 256;
inline constexpr uint64_t DevItemsObjectId = 1;
}  // namespace BtrfsItem

namespace BtrfsTree {
inline constexpr uint64_t Root = 1;
inline constexpr uint64_t Extent = 2;
inline constexpr uint64_t Chunk = 3;
inline constexpr uint64_t Device = 4;
inline constexpr uint64_t FreeSpace = 10;
inline constexpr uint64_t BlockGroup = 11;
inline constexpr uint64_t LastSlot = 11;
}  // namespace BtrfsTree

// Root item (at least 239 bytes).
namespace BtrfsRootItem {
inline constexpr int64_t MinSize = 239;
inline constexpr int64_t Generation = 160;
inline constexpr int64_t Bytenr = 176;
inline constexpr int64_t Level = 238;
}  // namespace BtrfsRootItem

// Device extent (48 bytes).
namespace BtrfsDevExtent {
inline constexpr int64_t Size = 48;
inline constexpr int64_t ChunkTree = 0;
inline constexpr int64_t ChunkObjectId = 8;
inline constexpr int64_t ChunkOffset = 16;
inline constexpr int64_t Length = 24;
inline constexpr int64_t ChunkTreeUuid = 32;
}  // namespace BtrfsDevExtent

// Extent and metadata items (at least 24 bytes).
namespace BtrfsExtentItem {
inline constexpr int64_t MinSize = 24;
inline constexpr int64_t Refs = 0;
inline constexpr int64_t Generation = 8;
inline constexpr int64_t Flags = 16;
inline constexpr uint64_t FlagData = 0x1;
inline constexpr uint64_t FlagTreeBlock = 0x2;
}  // namespace BtrfsExtentItem

// Block group item (at least 24 bytes).
namespace BtrfsBlockGroupItem {
inline constexpr int64_t MinSize = 24;
inline constexpr int64_t Used = 0;
inline constexpr int64_t ChunkObjectId = 8;
inline constexpr int64_t Flags = 16;
}  // namespace BtrfsBlockGroupItem

// Free space info (at least 8 bytes).
namespace BtrfsFreeSpaceInfo {
inline constexpr int64_t MinSize = 8;
inline constexpr int64_t ExtentCount = 0;
inline constexpr int64_t Flags = 4;
inline constexpr uint32_t FlagUsesBitmaps = 0x1;
}  // namespace BtrfsFreeSpaceInfo

// Checksum types 0..3 by name: the volume's version text.
inline constexpr const char* BtrfsChecksumNames[4] = {"crc32c", "xxhash64", "sha256", "blake2b"};

// True when the checksum stored at the start of block matches the one of the given type
// computed over bytes 32 .. length - 1. Types outside 0..3 and lengths below 32 give false.
bool BtrfsVerifyChecksum(int32_t type, const uint8_t* block, int32_t length);
// Writes the checksum of the given type (0..3) over bytes 32 .. length - 1 into the block's
// first 32 bytes (the rest of the field zeroed), as btrfs stores it; for tests that patch
// a structure and keep it otherwise valid.
void BtrfsWriteChecksum(int32_t type, uint8_t* block, int32_t length);

struct TBtrfsKey {
  uint64_t ObjectId = 0;
  uint8_t KeyType = 0;
  uint64_t Offset = 0;
};

struct TBtrfsChunk {
  int64_t Logical = 0;
  int64_t Length = 0;
  uint64_t Flags = 0;
  std::vector<int64_t> StripeOffsets;
  std::vector<bool> StripeSeen;
  TExtentArray SuperRanges;
  int64_t ExtentBytes = 0;
  int64_t BlockGroupUsed = 0;
  bool HasBlockGroup = false;
  bool HasFreeSpaceInfo = false;
};
using TBtrfsChunks = std::vector<TBtrfsChunk>;

struct TBtrfsRootSlot {
  bool Found = false;
  int64_t Bytenr = 0;
  int32_t Level = 0;
  uint64_t Generation = 0;
};

// The working state of one read.
class TBtrfs {
 public:
  using TItemCallback = void (TBtrfs::*)(const TBtrfsKey& key, const TParseBuffer& item);

  TBtrfs(const TContainer& container, int64_t start, int64_t length);

  // -1, 0 or 1 by object id, then type, then offset (all unsigned).
  static int CompareKeys(const TBtrfsKey& a, const TBtrfsKey& b);
  static TBtrfsKey ReadKey(const TParseBuffer& buffer, int64_t position);

  std::unique_ptr<TVolumeMap> Read();

  // Superblock (btrfs.cpp).
  TParseBuffer ReadPrimarySuperblock();
  void CheckFeatures(const TParseBuffer& super);
  void ReadSuperblock();

  // Chunks.
  void ParseChunkItem(TBtrfsChunk& chunk, uint64_t logical, const TParseBuffer& item,
                      const std::string& name);
  void ReadSystemChunks(const TParseBuffer& super, int64_t size);
  static void SortChunks(TBtrfsChunks& chunks);
  void CheckChunks(const TBtrfsChunks& chunks);
  TBtrfsChunks& CurrentChunks() { return UseTreeChunks ? TreeChunks : SysChunks; }
  int32_t FindChunk(int64_t logical);
  int32_t FindChunkExact(int64_t logical, int64_t length);
  int32_t MapLogical(int64_t logical, int64_t length, const std::string& name);
  int64_t ChunkPhysical(int32_t chunk, size_t stripe, int64_t logical);
  void MarkPhysical(int64_t offset, int64_t length);

  // Tree blocks and the walker.
  void CheckTreeBlock(const TParseBuffer& block, int64_t logical, int32_t level,
                      uint64_t generation, bool hasParentKey, const TBtrfsKey& parentKey);
  TParseBuffer ReadTreeBlock(int64_t logical, int32_t level, uint64_t generation,
                             bool hasParentKey, const TBtrfsKey& parentKey);
  void WalkNode(int64_t logical, int32_t level, uint64_t generation, bool hasParentKey,
                const TBtrfsKey& parentKey);
  void WalkTree(int64_t root, int32_t level, uint64_t generation, uint64_t treeId,
                TItemCallback callback, const std::string& name);
  void WalkRootTree(uint64_t treeId, TItemCallback callback, const std::string& name);

  // Allocation map and cross-checks (btrfsmap.cpp).
  void BuildAllocation();
  void LoadChunkTree();
  void LoadRootTree();
  void LoadDeviceTree();
  void MarkSuperblockAreas();
  void LoadExtentTree();
  void CheckBlockGroupUsage();
  void VerifyFreeSpaceTree();
  void CheckTreeBlocks();

  void ChunkTreeItem(const TBtrfsKey& key, const TParseBuffer& item);
  void RootTreeItem(const TBtrfsKey& key, const TParseBuffer& item);
  void DeviceTreeItem(const TBtrfsKey& key, const TParseBuffer& item);
  void ExtentTreeItem(const TBtrfsKey& key, const TParseBuffer& item);
  void BlockGroupTreeItem(const TBtrfsKey& key, const TParseBuffer& item);
  void FreeSpaceTreeItem(const TBtrfsKey& key, const TParseBuffer& item);

  void AddExtent(int64_t start, int64_t length, const std::string& name);
  void BlockGroupItem(const TBtrfsKey& key, const TParseBuffer& item);
  void AddSuperRange(int32_t chunk, int64_t logical, int64_t length);
  void CheckFreeRange(int64_t start, int64_t length, bool isFree);
  void AddFreeExtent(int64_t start, int64_t length);
  void FreeSpaceBitmap(int64_t start, int64_t length, const TParseBuffer& item);
  void FinishFreeGroup();

  const TContainer& Container;
  int64_t Start = 0;
  int64_t Length = 0;
  int32_t SectorSize = 0;
  int32_t NodeSize = 0;
  int32_t ChecksumType = 0;
  TBytes MetadataUuid;
  TBytes DevUuid;
  TBytes ChunkTreeUuid;
  uint64_t Generation = 0;
  uint64_t ChunkRootGeneration = 0;
  int64_t TotalBytes = 0;
  int64_t BytesUsed = 0;
  uint64_t DevId = 0;
  int64_t DevTotalBytes = 0;
  int64_t DevBytesUsed = 0;
  uint64_t RoCompat = 0;
  uint64_t Incompat = 0;
  std::string Label;
  int64_t RootTree = 0;
  int32_t RootLevel = 0;
  int64_t ChunkRoot = 0;
  int32_t ChunkRootLevel = 0;
  TBtrfsChunks SysChunks;
  TBtrfsChunks TreeChunks;
  bool UseTreeChunks = false;
  int32_t DeviceItems = 0;
  int64_t DevExtentBytes = 0;
  std::array<TBtrfsRootSlot, BtrfsTree::LastSlot + 1> Roots{};
  std::unique_ptr<TBitVector> Allocation;
  std::unique_ptr<TClaimMap> Claims;
  int64_t LastExtentEnd = 0;
  uint64_t TreeId = 0;
  TItemCallback ItemCallback = nullptr;
  std::string TreeName;
  // The last leaf key of the walk under way: items must rise across leaves too.
  bool WalkHasKey = false;
  TBtrfsKey LastWalkKey;
  // The free space walk: the open block group and where it stands.
  int32_t CurrentGroup = -1;
  int64_t SkipStart = 0;
  int64_t SkipEnd = 0;
  int64_t FreeCursor = 0;
  int64_t FreeListed = 0;
  int64_t FreeExpected = 0;
  bool UsesBitmaps = false;
  int64_t NextBitmap = 0;
  bool InFreeRun = false;
  int64_t RunStart = 0;
};

class TBtrfsReader final : public TVolumeReader {
 public:
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;

  static const TBtrfsReader Instance;
};

// Registers TBtrfsReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterBtrfsReader();

}  // namespace pelmor
