#pragma once
// The metadata of a dm-thin pool (the kernel's thin-provisioning target on its persistent-
// data library): superblock, metadata and data space maps, the device details tree and the
// two-level mapping trees, read from the pool's metadata volume and checked to the last
// reference count. The result lists every thin device with the runs that map its virtual
// blocks to data blocks.
//
// Structural faults are EParseError (the pool is then kept whole); states the guest must
// settle and counts that disagree with what the trees show are EDeclined.
#include <cstdint>
#include <memory>
#include <vector>

namespace pelmor {

class TContainer;

inline constexpr int64_t ThinBlockSize = 4096;

// Superblock, block 0.
namespace thinsb {
inline constexpr int64_t kChecksum = 0;
inline constexpr int64_t kFlags = 4;
inline constexpr int64_t kBlockNr = 8;
inline constexpr int64_t kMagic = 32;
inline constexpr int64_t kVersion = 40;
inline constexpr int64_t kTransactionId = 48;
inline constexpr int64_t kHeldRoot = 56;
inline constexpr int64_t kDataSpaceMapRoot = 64;
inline constexpr int64_t kMetadataSpaceMapRoot = 192;
inline constexpr int64_t kSpaceMapRootSize = 128;
inline constexpr int64_t kDataMappingRoot = 320;
inline constexpr int64_t kDeviceDetailsRoot = 328;
inline constexpr int64_t kDataBlockSize = 336;      // sectors
inline constexpr int64_t kMetadataBlockSize = 340;  // sectors, 8
inline constexpr int64_t kMetadataBlocks = 344;
inline constexpr int64_t kCompatRoFlags = 356;
inline constexpr int64_t kIncompatFlags = 360;
inline constexpr uint64_t kMagicValue = 27022010;
inline constexpr uint32_t kFlagNeedsCheck = 1;
inline constexpr int64_t kMaxMetadataBlocks = 4161600;  // 255 bitmaps of 16320 entries
}  // namespace thinsb

// Space maps: the root inside the superblock, index blocks and entries, bitmap blocks.
namespace thinsm {
inline constexpr int64_t kRootBlocks = 0;
inline constexpr int64_t kRootAllocated = 8;
inline constexpr int64_t kRootBitmapRoot = 16;
inline constexpr int64_t kRootCountRoot = 24;
inline constexpr int64_t kBlockNr = 8;            // index and bitmap blocks
inline constexpr int64_t kIndexEntries = 16;
inline constexpr int64_t kIndexEntrySize = 16;
inline constexpr int64_t kMaxIndexEntries = 255;
inline constexpr int64_t kEntryBlock = 0;
inline constexpr int64_t kEntryFree = 8;
inline constexpr int64_t kBitmapData = 16;
inline constexpr int64_t kEntriesPerBitmap = 16320;
}  // namespace thinsm

// B-tree node.
namespace thinnode {
inline constexpr int64_t kFlags = 4;
inline constexpr int64_t kBlockNr = 8;
inline constexpr int64_t kEntries = 16;
inline constexpr int64_t kMaxEntries = 20;
inline constexpr int64_t kValueSize = 24;
inline constexpr int64_t kKeys = 32;
inline constexpr uint32_t kInternal = 1;
inline constexpr uint32_t kLeaf = 2;
inline constexpr int32_t kMaxDepth = 64;
}  // namespace thinnode

// XOR constants of the block checksums.
inline constexpr uint32_t ThinSuperblockXor = 160774;
inline constexpr uint32_t ThinNodeXor = 121107;
inline constexpr uint32_t ThinBitmapXor = 240779;
inline constexpr uint32_t ThinIndexXor = 160478;

// The checksum a block of kind xorValue must carry at its start.
uint32_t ThinBlockChecksum(const uint8_t* block, uint32_t xorValue);

struct TThinRun {
  int64_t VirtualBlock = 0;  // virtual blocks VirtualBlock.. map to data blocks DataBlock..
  int64_t DataBlock = 0;
  int64_t Count = 0;
  bool operator==(const TThinRun&) const = default;
};
using TThinRuns = std::vector<TThinRun>;

struct TThinDevice {
  int64_t Id = 0;
  int64_t MappedBlocks = 0;
  TThinRuns Runs;  // ascending virtual block
};
using TThinDevices = std::vector<TThinDevice>;

class TThinPool {
 public:
  int64_t TransactionId = 0;
  int64_t DataBlockSize = 0;  // bytes
  int64_t DataBlocks = 0;
  int64_t AllocatedDataBlocks = 0;
  int64_t MetadataBlocks = 0;
  TThinDevices Devices;  // ascending id

  // Index of the device with that id, -1 when none.
  int32_t FindDevice(int64_t id) const;
};

// Reads and checks the metadata volume of a pool whose data volume holds dataLength bytes;
// the transaction id and chunk size (bytes) are what LVM's metadata says of the pool.
std::unique_ptr<TThinPool> OpenThinPool(const TContainer& meta, int64_t dataLength,
                                        int64_t expectedTransaction, int64_t expectedBlockSize);

}  // namespace pelmor
