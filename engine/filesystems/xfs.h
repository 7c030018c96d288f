#pragma once
// XFS: the superblock is checked field by field, what is not handled is refused (realtime
// devices, external logs, unknown features, a log that was not cleanly unmounted, a file
// system marked for repair), and the free-space B+trees of every allocation group become
// the allocation map. No inode is read: a block is used unless the by-block free-space tree
// lists it as free. The group headers, both free-space trees, the free list, the
// reverse-mapping tree (when there is one) and the superblock's free count are
// cross-checked, and any disagreement refuses the volume. The log check is xfslog.cpp.
//
// All on-disk integers are big-endian, except the CRC-32C fields (little-endian).
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/bits.h"
#include "engine/core/buffer.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

class TContainer;

// Superblock (sector 0 of the volume).
namespace XfsSb {
inline constexpr int64_t Magic = 0;  // "XFSB"
inline constexpr int64_t BlockSize = 4;
inline constexpr int64_t DataBlocks = 8;
inline constexpr int64_t RtBlocks = 16;
inline constexpr int64_t RtExtents = 24;
inline constexpr int64_t Uuid = 32;
inline constexpr int64_t LogStart = 48;
inline constexpr int64_t AgBlocks = 84;
inline constexpr int64_t AgCount = 88;
inline constexpr int64_t LogBlocks = 96;
inline constexpr int64_t VersionNum = 100;
inline constexpr int64_t SectorSize = 102;
inline constexpr int64_t InodeSize = 104;
inline constexpr int64_t InodesPerBlock = 106;
inline constexpr int64_t FsName = 108;
inline constexpr int64_t FsNameSize = 12;
inline constexpr int64_t BlockLog = 120;
inline constexpr int64_t SectorLog = 121;
inline constexpr int64_t AgBlockLog = 124;
inline constexpr int64_t InProgress = 126;
inline constexpr int64_t FreeBlocks = 144;
inline constexpr int64_t Features2 = 200;
inline constexpr int64_t BadFeatures2 = 204;
inline constexpr int64_t RoCompat = 212;
inline constexpr int64_t Incompat = 216;
inline constexpr int64_t LogIncompat = 220;
inline constexpr int64_t Crc = 224;
inline constexpr int64_t MetaUuid = 248;
}  // namespace XfsSb

inline constexpr uint32_t XfsSbMagic = 0x58465342;  // "XFSB"
inline constexpr uint16_t XfsVersionMask = 0xF;
inline constexpr uint16_t XfsVersionShared = 0x200;
inline constexpr uint16_t XfsVersionLogV2 = 0x400;
inline constexpr uint16_t XfsVersionMoreBits = 0x8000;
// features2: lazy counters 0x2, attr2 0x8, 32-bit project ids 0x80, CRC 0x100, file types
// 0x200.
inline constexpr uint32_t XfsFeatures2Known = 0x38A;
inline constexpr uint32_t XfsFeatures2Crc = 0x100;
// Read-only compatible: free-inode tree 0x1, reverse mapping 0x2, reflink 0x4, inode-tree
// counters 0x8.
inline constexpr uint32_t XfsRoCompatKnown = 0xF;
inline constexpr uint32_t XfsRoCompatRmap = 0x2;
// Incompatible: file types 0x1, sparse inodes 0x2, metadata UUID 0x4, big timestamps 0x8,
// needs repair 0x10, large extent counters 0x20.
inline constexpr uint32_t XfsIncompatKnown = 0x2F;
inline constexpr uint32_t XfsIncompatMetaUuid = 0x4;
inline constexpr uint32_t XfsIncompatNeedsRepair = 0x10;
inline constexpr uint32_t XfsLogIncompatKnown = 0x1;

// Allocation group free-space header (second sector of each group).
namespace XfsAgf {
inline constexpr int64_t Magic = 0;  // "XAGF"
inline constexpr int64_t Version = 4;
inline constexpr int64_t SeqNo = 8;
inline constexpr int64_t Length = 12;
inline constexpr int64_t BnoRoot = 16;
inline constexpr int64_t CntRoot = 20;
inline constexpr int64_t RmapRoot = 24;
inline constexpr int64_t BnoLevel = 28;
inline constexpr int64_t CntLevel = 32;
inline constexpr int64_t RmapLevel = 36;
inline constexpr int64_t FlFirst = 40;
inline constexpr int64_t FlLast = 44;
inline constexpr int64_t FlCount = 48;
inline constexpr int64_t FreeBlocks = 52;
inline constexpr int64_t Longest = 56;
inline constexpr int64_t BtreeBlocks = 60;
inline constexpr int64_t Uuid = 64;
inline constexpr int64_t Crc = 216;
}  // namespace XfsAgf
inline constexpr uint32_t XfsAgfMagic = 0x58414746;  // "XAGF"

// Allocation group free list (fourth sector of each group); version 4 has no header.
namespace XfsAgfl {
inline constexpr int64_t Magic = 0;  // "XAFL"
inline constexpr int64_t SeqNo = 4;
inline constexpr int64_t Uuid = 8;
inline constexpr int64_t Crc = 32;
inline constexpr int64_t SlotsV5 = 36;
}  // namespace XfsAgfl
inline constexpr uint32_t XfsAgflMagic = 0x5841464C;  // "XAFL"
inline constexpr uint32_t XfsNullBlock = 0xFFFFFFFF;

// Short-form B+tree block header of the allocation-group trees.
namespace XfsBt {
inline constexpr int64_t Magic = 0;
inline constexpr int64_t Level = 4;
inline constexpr int64_t NumRecs = 6;
inline constexpr int64_t LeftSib = 8;
inline constexpr int64_t RightSib = 12;
inline constexpr int64_t BlockNo = 16;  // version 5: in 512-byte basic blocks
inline constexpr int64_t Lsn = 24;
inline constexpr int64_t Uuid = 32;
inline constexpr int64_t Owner = 48;
inline constexpr int64_t Crc = 52;
inline constexpr int64_t HeaderV4 = 16;
inline constexpr int64_t HeaderV5 = 56;
}  // namespace XfsBt
inline constexpr uint32_t XfsBnoMagicV4 = 0x41425442;  // "ABTB"
inline constexpr uint32_t XfsBnoMagicV5 = 0x41423342;  // "AB3B"
inline constexpr uint32_t XfsCntMagicV4 = 0x41425443;  // "ABTC"
inline constexpr uint32_t XfsCntMagicV5 = 0x41423343;  // "AB3C"
inline constexpr uint32_t XfsRmapMagic = 0x524D4233;   // "RMB3"
// Free-space records: start and count (4 each); node keys the same, pointers 4 bytes.
inline constexpr int64_t XfsAllocRecSize = 8;
inline constexpr int64_t XfsAllocNodeEntry = 12;
// Reverse-mapping records: start, count (4 each), owner, offset (8 each); node keys hold a
// low and a high key (40 bytes), pointers 4 bytes.
inline constexpr int64_t XfsRmapRecSize = 24;
inline constexpr int64_t XfsRmapNodeEntry = 44;
inline constexpr int64_t XfsRmapKeySize = 40;
inline constexpr uint32_t XfsMaxTreeLevels = 16;

// Log record header (one basic block).
namespace XfsLogRec {
inline constexpr int64_t Magic = 0;
inline constexpr int64_t Cycle = 4;
inline constexpr int64_t Version = 8;
inline constexpr int64_t Length = 12;
inline constexpr int64_t Lsn = 16;
inline constexpr int64_t TailLsn = 24;
inline constexpr int64_t Crc = 32;  // little-endian; 0 when the log carries none
inline constexpr int64_t PrevBlock = 36;
inline constexpr int64_t NumOps = 40;
inline constexpr int64_t CycleData = 44;
inline constexpr int64_t Format = 300;
inline constexpr int64_t FsUuid = 304;
inline constexpr int64_t Size = 320;  // version 2: the record buffer's size
// An extra header block holds a cycle and 64 words of cycle data.
inline constexpr int64_t ExtHeaderCrcBytes = 260;
// Operation header at the start of a record's data: flags at byte 9.
inline constexpr int64_t OpFlags = 9;
}  // namespace XfsLogRec
inline constexpr uint32_t XfsLogMagic = 0xFEEDBABE;
inline constexpr uint8_t XfsLogOpUnmount = 0x20;
inline constexpr int64_t XfsBasicBlock = 512;
inline constexpr int64_t XfsLogHeaderCycleSize = 32768;

// One group's AGF.
struct TAgf {
  int64_t Length = 0;
  uint32_t BnoRoot = 0;
  uint32_t CntRoot = 0;
  uint32_t RmapRoot = 0;
  uint32_t BnoLevel = 0;
  uint32_t CntLevel = 0;
  uint32_t RmapLevel = 0;
  uint32_t FlFirst = 0;
  uint32_t FlLast = 0;
  uint32_t FlCount = 0;
  int64_t FreeBlocks = 0;
  int64_t BtreeBlocks = 0;
};

// The working state of one read of an XFS volume.
class TXfs {
 public:
  TXfs(const TContainer& container, int64_t start, int64_t length);
  TXfs(const TXfs&) = delete;
  TXfs& operator=(const TXfs&) = delete;

  // Superblock, log, allocation map; the caller owns the map.
  std::unique_ptr<TVolumeMap> Read();

  void ReadSuperblock();
  void BuildAllocation();
  void ProcessGroup(int64_t g);
  TAgf ReadAgf(int64_t g);
  void ReadAgfl(int64_t g, const TAgf& agf);
  // Claims block b of the current group for a structure; see the messages in xfs.cpp.
  void Claim(int64_t block, const std::string& name);
  // Claims and reads a tree block, checks its header and returns it (record count in
  // recordCount).
  TParseBuffer ReadTreeBlock(const std::string& name, int64_t block, uint32_t level,
                             uint32_t magicV4, uint32_t magicV5, int64_t& recordCount);
  // Walks a free-space tree and returns the sum of its leaf block counts; byBlock clears
  // the listed extents in Allocation and demands ascending order.
  int64_t WalkFreeTree(const std::string& name, int64_t block, uint32_t level, bool byBlock,
                       uint32_t magicV4, uint32_t magicV5);
  void WalkRmapTree(const std::string& name, int64_t block, uint32_t level);

  // Log (xfslog.cpp): where it lies (called while the superblock is read) and whether it
  // ends with a clean unmount record.
  void LocateLog(uint64_t logStart, uint32_t logBlocks);
  void CheckLogClean();
  // count basic blocks of the log from block b (no wrap); EPmrError outside the log.
  TBytes ReadLog(int64_t b, int64_t count) const;
  // count basic blocks from b, wrapping around the end of the log.
  TBytes ReadLogWrapped(int64_t b, int64_t count) const;
  uint32_t LogCycle(int64_t b) const;
  int64_t LogForwardSearch(int64_t start, int64_t count, uint32_t cycle) const;
  int64_t LogBackwardSearch(int64_t low, int64_t high, TBytes& header) const;
  int64_t LogHeaderBlocks(const TParseBuffer& header) const;
  int64_t LogDataBlocks(const TParseBuffer& header) const;
  int64_t FindLogHead() const;

  // --- fields ---
  const TContainer* Container;  // not owned
  int64_t Start;
  int64_t Length;
  int32_t BlockSize = 0;
  int32_t SectorSize = 0;
  int64_t DataBlocks = 0;
  int64_t AgBlocks = 0;
  int32_t AgBlockLog = 0;
  int64_t AgCount = 0;
  int64_t LogStart = 0;
  int64_t LogBlocks = 0;
  int64_t LogAg = 0;
  int64_t LogAgBlock = 0;
  int64_t LogOffset = 0;
  int64_t LogBasicBlocks = 0;
  int32_t Version = 0;
  bool HasCrc = false;
  bool LogV2 = false;
  uint32_t IncompatFeatures = 0;
  bool HasRmap = false;
  TBytes Uuid;
  TBytes MetaUuid;
  std::string Label;
  int64_t FreeBlocks = 0;
  int64_t SuperblockFreeBlocks = 0;
  int64_t HeaderBlocks = 0;
  std::unique_ptr<TBitVector> Allocation;
  int64_t CurrentAg = 0;
  int64_t CurrentAgBlocks = 0;
  std::unique_ptr<TBitVector> AgClaimed;
  int64_t LastEnd = 0;
};

class TXfsReader final : public TVolumeReader {
 public:
  // At least 512 bytes beginning with "XFSB".
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;

  // The class object registered with RegisterVolumeReader.
  static const TXfsReader Instance;
};

// Registers TXfsReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterXfsReader();

// CRC-32C of a structure whose 4-byte CRC field at crcAt counts as zeros, seeded
// 0xFFFFFFFF and inverted (what the structure stores little-endian at crcAt). A structure
// too short to hold the field and one byte more: EParseError.
uint32_t XfsStructureCrc(const TParseBuffer& buffer, int64_t crcAt);

}  // namespace pelmor
