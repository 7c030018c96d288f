#pragma once
// APFS containers. The map covers the whole container in container blocks: a block is
// allocated when the space manager's chunk bitmaps mark it, when it lies in a reserved area
// (internal pool, keybag, EFI driver), or when it holds a container structure the reader
// walked. Blocks that only the main free queue holds, for transactions before the current
// checkpoint, are released (apfsspace.cpp). The volumes inside are only named, in Label.
//
// Nothing is trusted: the newest valid checkpoint is chosen and checked against block 0,
// every checkpoint-mapped object's checksum, id, type and transaction are tested, and every
// structure read is claimed so that no two share a block. Version 1, Fusion, unknown
// features, checkpoint areas held in trees and a resize in progress are refused.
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

// Object header (every object): checksum, id, transaction, type word, subtype.
namespace ApfsObj {
inline constexpr int64_t Checksum = 0;
inline constexpr int64_t Oid = 8;
inline constexpr int64_t Xid = 16;
inline constexpr int64_t Type = 24;
inline constexpr int64_t Subtype = 28;
inline constexpr int64_t HeaderSize = 32;
}  // namespace ApfsObj

// Masked type words (storage bits 31 and 30 and the 16-bit type).
inline constexpr uint32_t ApfsTypeMask = 0xC000FFFF;
inline constexpr uint32_t ApfsTypeNxSuperblock = 0x80000001;
inline constexpr uint32_t ApfsTypeOmapRoot = 0x40000002;
inline constexpr uint32_t ApfsTypeOmapNode = 0x40000003;
inline constexpr uint32_t ApfsTypeSpaceman = 0x80000005;
inline constexpr uint32_t ApfsTypeCab = 0x40000006;
inline constexpr uint32_t ApfsTypeCib = 0x40000007;
inline constexpr uint32_t ApfsTypeOmap = 0x4000000B;
inline constexpr uint32_t ApfsTypeCheckpointMap = 0x4000000C;
inline constexpr uint32_t ApfsTypeVolume = 0x0000000D;
inline constexpr uint32_t ApfsTypeJumpstart = 0x40000014;
inline constexpr uint32_t ApfsStorageEphemeral = 0x80000000;
inline constexpr uint32_t ApfsSubtypeOmap = 11;
inline constexpr uint32_t ApfsSubtypeFreeQueue = 9;

// Container superblock.
namespace ApfsNx {
inline constexpr int64_t Magic = 32;
inline constexpr int64_t BlockSize = 36;
inline constexpr int64_t BlockCount = 40;
inline constexpr int64_t RoCompatFeatures = 56;
inline constexpr int64_t IncompatFeatures = 64;
inline constexpr int64_t DescBlocks = 104;
inline constexpr int64_t DataBlocks = 108;
inline constexpr int64_t DescBase = 112;
inline constexpr int64_t DataBase = 120;
inline constexpr int64_t DescIndex = 136;
inline constexpr int64_t DescLen = 140;
inline constexpr int64_t SpacemanOid = 152;
inline constexpr int64_t OmapAddress = 160;
inline constexpr int64_t MaxFileSystems = 180;
inline constexpr int64_t FsOids = 184;
inline constexpr int64_t BlockedOutCount = 1248;
inline constexpr int64_t EvictMappingTree = 1256;
inline constexpr int64_t EfiJumpstart = 1272;
inline constexpr int64_t FusionUuid = 1280;
inline constexpr int64_t KeybagFirst = 1296;
inline constexpr int64_t KeybagCount = 1304;
inline constexpr int64_t FusionMtTree = 1352;
inline constexpr int64_t FusionWbc = 1360;
inline constexpr uint64_t IncompatVersion1 = 0x1;
inline constexpr uint64_t IncompatVersion2 = 0x2;
inline constexpr uint64_t IncompatFusion = 0x100;
inline constexpr uint32_t AreaInTree = 0x80000000;
inline constexpr int32_t MaxVolumes = 100;
}  // namespace ApfsNx

// Checkpoint map block.
namespace ApfsCpm {
inline constexpr int64_t Flags = 32;
inline constexpr int64_t Count = 36;
inline constexpr int64_t Entries = 40;
inline constexpr int64_t EntrySize = 40;
inline constexpr int64_t EntryType = 0;
inline constexpr int64_t EntryObjectSize = 8;
inline constexpr int64_t EntryOid = 24;
inline constexpr int64_t EntryAddress = 32;
inline constexpr uint32_t FlagLast = 1;
}  // namespace ApfsCpm

// B-tree node and the tree information record at the end of a root.
namespace ApfsNode {
inline constexpr int64_t Flags = 32;
inline constexpr int64_t Level = 34;
inline constexpr int64_t KeyCount = 36;
inline constexpr int64_t TableOffset = 40;
inline constexpr int64_t TableLength = 42;
inline constexpr int64_t Data = 56;
inline constexpr uint16_t FlagRoot = 1;
inline constexpr uint16_t FlagLeaf = 2;
inline constexpr uint16_t FlagFixed = 4;
inline constexpr int64_t InfoSize = 40;
inline constexpr int64_t InfoNodeSize = 4;
inline constexpr int64_t InfoKeySize = 8;
inline constexpr int64_t InfoValueSize = 12;
inline constexpr int64_t InfoNodeCount = 32;
inline constexpr int32_t MaxLevel = 16;
inline constexpr uint16_t NoValue = 0xFFFF;
}  // namespace ApfsNode

// Object map and volume superblock.
namespace ApfsOmap {
inline constexpr int64_t TreeType = 40;
inline constexpr int64_t TreeRoot = 48;
inline constexpr uint32_t ValueDeleted = 1;
}  // namespace ApfsOmap
namespace ApfsVol {
inline constexpr int64_t Magic = 32;
inline constexpr int64_t SnapshotCount = 216;
inline constexpr int64_t Flags = 264;
inline constexpr int64_t Name = 704;
inline constexpr int64_t NameSize = 256;
inline constexpr uint64_t FlagUnencrypted = 1;
}  // namespace ApfsVol

// EFI jumpstart.
namespace ApfsJs {
inline constexpr int64_t Magic = 32;
inline constexpr int64_t ExtentCount = 44;
inline constexpr int64_t Extents = 176;
inline constexpr int64_t ExtentSize = 16;
}  // namespace ApfsJs

// Space manager, chunk-info address blocks, chunk-info blocks, chunk records.
namespace ApfsSm {
inline constexpr int64_t BlockSize = 32;
inline constexpr int64_t BlocksPerChunk = 36;
inline constexpr int64_t ChunksPerCib = 40;
inline constexpr int64_t CibsPerCab = 44;
inline constexpr int64_t BlockCount = 48;
inline constexpr int64_t ChunkCount = 56;
inline constexpr int64_t CibCount = 64;
inline constexpr int64_t CabCount = 68;
inline constexpr int64_t FreeCount = 72;
inline constexpr int64_t AddrOffset = 80;
inline constexpr int64_t Tier2BlockCount = 96;
inline constexpr int64_t IpBlockCount = 152;
inline constexpr int64_t IpBmBlockCount = 164;
inline constexpr int64_t IpBmBase = 168;
inline constexpr int64_t IpBase = 176;
inline constexpr int64_t FqCount = 240;
inline constexpr int64_t FqTreeOid = 248;
inline constexpr int64_t FqOldestXid = 256;
inline constexpr int64_t FqNodeLimit = 264;
// Address and chunk-info blocks: index, count, then the entries.
inline constexpr int64_t ListIndex = 32;
inline constexpr int64_t ListCount = 36;
inline constexpr int64_t ListEntries = 40;
inline constexpr int64_t CabEntrySize = 8;
inline constexpr int64_t ChunkInfoSize = 32;
// Chunk record.
inline constexpr int64_t CiXid = 0;
inline constexpr int64_t CiAddr = 8;
inline constexpr int64_t CiBlockCount = 16;
inline constexpr int64_t CiFreeCount = 20;
inline constexpr int64_t CiBitmap = 24;
}  // namespace ApfsSm

// Limits of the checkpoint.
inline constexpr int64_t ApfsMaxDescAreaBytes = 268435456;
inline constexpr int32_t ApfsMaxCheckpointObjects = 4096;
inline constexpr int64_t ApfsMaxCheckpointBytes = 67108864;
inline constexpr int64_t ApfsMaxObjectBytes = 1048576;

// One checkpoint-mapped object.
struct TEphemeral {
  uint32_t Type = 0;
  int64_t Size = 0;
  uint64_t Oid = 0;
  int64_t Address = 0;
  std::shared_ptr<const TBytes> Bytes;
  bool Visited = false;
};
using TEphemeralArray = std::vector<TEphemeral>;

// One run of the main free queue.
struct TQueueRecord {
  uint64_t Xid = 0;
  int64_t First = 0;
  int64_t Count = 0;
};
using TQueueRecordArray = std::vector<TQueueRecord>;

// Fletcher-64 of bytes 8.. equals the first 8 bytes (little-endian).
bool ApfsObjectChecksumOk(const TBytes& bytes);
// min(group, total - index * group): items in group index of total split into groups.
int64_t ItemsInGroup(int64_t total, int64_t index, int64_t group);

// The working state of one read of an APFS container.
class TApfs {
 public:
  TApfs(const TContainer& container, int64_t start, int64_t length);
  TApfs(const TApfs&) = delete;
  TApfs& operator=(const TApfs&) = delete;

  std::unique_ptr<TVolumeMap> Run();

  void ReadContainerSuperblock();
  void CheckFeatures(const TParseBuffer& superblock, const std::string& name) const;
  void FindLatestCheckpoint();
  int64_t CheckpointOffset();
  void ReadCheckpointMaps();
  void LoadEphemerals();
  TBytes ReadEphemeral(const TEphemeral& entry, const std::string& name) const;
  int32_t IndexOfEphemeral(uint64_t oid) const;
  TParseBuffer EphemeralBuffer(int32_t index, const std::string& name) const;

  // Object reading: count blocks at first; a checked object; a claimed, checked object.
  TBytes ReadBlocks(int64_t first, int64_t count) const;
  TParseBuffer ReadObject(int64_t first, int64_t count, uint32_t expectedType,
                          const std::string& name) const;
  TParseBuffer ReadClaimedObject(int64_t first, int64_t count, uint32_t expectedType,
                                 const std::string& name);
  bool RunInside(int64_t first, int64_t count) const;

  // B-tree helpers; expected level -1 stands for the root.
  int32_t CheckNodeHeader(const TParseBuffer& node, int32_t expectedLevel,
                          const std::string& name) const;
  struct TNodeTable {
    uint32_t KeyCount = 0;
    int64_t TableStart = 0;
    int64_t KeyArea = 0;
    int64_t ValueEnd = 0;
  };
  TNodeTable NodeTable(const TParseBuffer& node, int64_t entrySize, const std::string& name) const;
  bool OmapLookup(int64_t root, uint64_t oid, uint64_t xid, int64_t& address) const;
  bool SearchOmapNode(const TParseBuffer& node, bool leaf, bool fixed, uint64_t oid, uint64_t xid,
                      int64_t& result) const;
  // Volume names for the label; adds each volume's snapshot count to SnapshotsSeen.
  std::string DescribeVolumes();

  // Space manager and free queue (apfsspace.cpp).
  void ReadSpaceManager();
  void ReadAddressBlock(int64_t address, int64_t index);
  void ReadChunkInfoBlock(int64_t address);
  void ReadChunkInfo(const TParseBuffer& record);
  void ReserveRange(int64_t first, int64_t count, const std::string& name);
  void ReserveKeybagAndJumpstart();
  // Walks and checks the main free queue and, when release is true, frees the blocks of
  // records before the checkpoint's transaction. Returns the note ("" when nothing was kept).
  std::string ApplyFreeQueue(bool release = true);
  void WalkFreeQueue(uint64_t oid, int32_t expectedLevel);
  void CheckFreeQueue();

  // --- fields ---
  const TContainer* Container;  // not owned
  int64_t Start;
  int64_t Length;
  int32_t BlockSize = 0;
  int64_t BlockCount = 0;
  int64_t DescBase = 0, DescBlocks = 0;
  int64_t DataBase = 0, DataBlocks = 0;
  std::unique_ptr<TParseBuffer> Superblock;
  int64_t CheckpointIndex = -1;
  uint64_t CheckpointXid = 0;
  uint64_t SpacemanOid = 0;
  int32_t SpacemanIndex = -1;
  TExtentList Reserved;
  int64_t ChunkCount = 0, CibCount = 0, BlocksPerChunk = 0, ChunksPerCib = 0, CibsPerCab = 0;
  int64_t ChunksSeen = 0, CibsSeen = 0, FreeCounted = 0;
  std::unique_ptr<TClaimMap> Claims;
  std::unique_ptr<TBitVector> Allocation;
  TEphemeralArray Ephemerals;
  int64_t FreeQueueCount = 0;
  uint64_t FreeQueueTree = 0;
  uint64_t FreeQueueOldestXid = 0;
  int32_t FreeQueueNodeLimit = 0;
  TQueueRecordArray QueueRecords;
  int32_t QueueRecordCount = 0;
  int32_t QueueNodes = 0;
  uint64_t SnapshotsSeen = 0;
};

class TApfsReader final : public TVolumeReader {
 public:
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;
  static const TApfsReader Instance;
};

// Registers TApfsReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterApfsReader();

}  // namespace pelmor
