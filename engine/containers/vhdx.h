#pragma once
// VHDX images (format version 1): the reader of fixed and dynamic disks that stand by
// themselves and were closed cleanly, and the writer of new dynamic disks.
//
// The reader tests every structure at open (checksums, sequence numbers, placement,
// claims without overlap) and answers block queries from the BAT held in memory. The
// writer appends blocks as they arrive and writes metadata, BAT, region tables, headers
// and, last of all, the file identifier at finish.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/bits.h"
#include "engine/core/buffer.h"
#include "engine/core/extents.h"
#include "engine/core/version.h"

namespace pelmor {

// A metadata item kept as it is (user items and system items this reader does not know).
struct TVhdxMetadataItem {
  TGuid ItemId;
  uint32_t Flags = 0;  // the table entry's flags as stored
  TBytes Data;         // empty for a zero-length item
};
using TVhdxMetadataItems = std::vector<TVhdxMetadataItem>;

// Well-known identifiers of the format.
extern const TGuid VhdxBatRegionGuid;          // {2DC27766-F623-4200-9D64-115E9BFD4A08}
extern const TGuid VhdxMetadataRegionGuid;     // {8B7CA206-4790-4B9A-B8FE-575F050F886E}
extern const TGuid VhdxFileParametersGuid;     // {CAA16737-FA36-4D43-B3B6-33F0AA44E76B}
extern const TGuid VhdxVirtualDiskSizeGuid;    // {2FA54224-CD1B-4876-B211-5DBED83BF4B8}
extern const TGuid VhdxPage83DataGuid;         // {BECA12AB-B2E6-4523-93EF-C309E000C746}
extern const TGuid VhdxLogicalSectorSizeGuid;  // {8141BF1D-A96F-4709-BA47-F233A8FAAB5F}
extern const TGuid VhdxPhysicalSectorSizeGuid; // {CDA348C7-445D-4471-9CC9-E9885251C556}
extern const TGuid VhdxParentLocatorGuid;      // {A8D35F2D-B30B-454D-ABF7-D3D84834AB0C}

// Metadata entry flags.
inline constexpr uint32_t VhdxIsUser = 1;
inline constexpr uint32_t VhdxIsVirtualDisk = 2;
inline constexpr uint32_t VhdxIsRequired = 4;

// ---------------------------------------------------------------------------------
// On-disk layout (little-endian), shared by the reader, the writer and the tests.

// The header section: the file identifier, two headers, two region tables.
inline constexpr int64_t VhdxHeaderSectionSize = 0x100000;
inline constexpr int64_t VhdxFileIdentifierOffset = 0;
inline constexpr int32_t VhdxFileIdentifierSize = 520;
inline constexpr int64_t VhdxIdentifierCreatorOffset = 8;  // UTF-16, 256 units
inline constexpr int64_t VhdxIdentifierCreatorUnits = 256;
inline constexpr int64_t VhdxHeader1Offset = 0x10000;
inline constexpr int64_t VhdxHeader2Offset = 0x20000;
inline constexpr int64_t VhdxRegionTable1Offset = 0x30000;
inline constexpr int64_t VhdxRegionTable2Offset = 0x40000;
// The checksum of a header, region table (and log entry) sits at 4 of its window.
inline constexpr int64_t VhdxChecksumOffset = 4;

// A header: "head", checksum, sequence number, write ids, log id and placement, version.
inline constexpr int32_t VhdxHeaderSize = 4096;
inline constexpr int64_t VhdxHeaderSequenceOffset = 8;        // u64
inline constexpr int64_t VhdxHeaderFileWriteIdOffset = 16;    // GUID
inline constexpr int64_t VhdxHeaderDataWriteIdOffset = 32;    // GUID
inline constexpr int64_t VhdxHeaderLogIdOffset = 48;          // GUID; null: the log is empty
inline constexpr int64_t VhdxHeaderLogVersionOffset = 64;     // u16
inline constexpr int64_t VhdxHeaderVersionOffset = 66;        // u16
inline constexpr int64_t VhdxHeaderLogLengthOffset = 68;      // u32
inline constexpr int64_t VhdxHeaderLogOffsetOffset = 72;      // u64

// A region table: "regi", checksum, entry count, then 32-byte entries from 16.
inline constexpr int32_t VhdxRegionTableSize = 65536;
inline constexpr int64_t VhdxRegionCountOffset = 8;           // u32
inline constexpr int64_t VhdxRegionEntriesOffset = 16;
inline constexpr int64_t VhdxRegionEntrySize = 32;
inline constexpr int64_t VhdxRegionGuidOffset = 0;            // GUID
inline constexpr int64_t VhdxRegionFileOffsetOffset = 16;     // u64
inline constexpr int64_t VhdxRegionLengthOffset = 24;         // u32
inline constexpr int64_t VhdxRegionRequiredOffset = 28;       // u32, bit 0
inline constexpr uint32_t VhdxRegionRequired = 1;

// The metadata table: "metadata", entry count, then 32-byte entries from 32; item data
// from 64 KiB on.
inline constexpr int32_t VhdxMetadataTableSize = 65536;
inline constexpr int64_t VhdxMetadataCountOffset = 10;        // u16
inline constexpr int64_t VhdxMetadataEntriesOffset = 32;
inline constexpr int64_t VhdxMetadataEntrySize = 32;
inline constexpr int64_t VhdxMetadataItemIdOffset = 0;        // GUID
inline constexpr int64_t VhdxMetadataItemOffsetOffset = 16;   // u32, within the region
inline constexpr int64_t VhdxMetadataItemLengthOffset = 20;   // u32
inline constexpr int64_t VhdxMetadataItemFlagsOffset = 24;    // u32
// Tables list at most this many entries.
inline constexpr int64_t VhdxMaxTableEntries = 2047;

// The system items' fields.
inline constexpr int64_t VhdxFileParametersSize = 8;
inline constexpr int64_t VhdxBlockSizeOffset = 0;             // u32
inline constexpr int64_t VhdxFileParametersFlagsOffset = 4;   // u32
inline constexpr uint32_t VhdxLeaveBlocksAllocated = 1;
inline constexpr uint32_t VhdxHasParent = 2;
inline constexpr int64_t VhdxVirtualDiskSizeSize = 8;         // u64
inline constexpr int64_t VhdxPage83DataSize = 16;             // GUID
inline constexpr int64_t VhdxSectorSizeSize = 4;              // u32

// A BAT entry (u64): the block state in bits 0 to 2, the file offset in whole MiB above.
inline constexpr int64_t VhdxBatEntrySize = 8;
inline constexpr uint64_t VhdxBatStateMask = 7;
inline constexpr uint64_t VhdxBatOffsetMask = ~static_cast<uint64_t>(0xFFFFF);
inline constexpr uint64_t VhdxBlockNotPresent = 0;
inline constexpr uint64_t VhdxBlockUndefined = 1;
inline constexpr uint64_t VhdxBlockZero = 2;
inline constexpr uint64_t VhdxBlockUnmapped = 3;
inline constexpr uint64_t VhdxBlockReserved = 4;
inline constexpr uint64_t VhdxBlockZeroOld = 5;  // an older spelling of "zero"
inline constexpr uint64_t VhdxBlockFullyPresent = 6;
inline constexpr uint64_t VhdxBlockPartiallyPresent = 7;
// Block sizes the format allows.
inline constexpr int64_t VhdxMinBlockSize = 0x100000;
inline constexpr int64_t VhdxMaxBlockSize = 0x10000000;

// Largest virtual disk of the format: 64 TiB.
inline constexpr int64_t VhdxMaxVirtualSize = 0x400000000000LL;
// Written into the file identifier's creator field.
inline constexpr const char* VhdxCreator = "Tallowbrook Pellimor " PELMOR_VERSION;

// 2^23 * logical sector size div block size: payload blocks per sector-bitmap block.
int64_t VhdxChunkRatio(int64_t logicalSectorSize, int64_t blockSize);
// 0 for no blocks, else n + (n - 1) div chunkRatio (payload and sector-bitmap entries).
int64_t VhdxBatEntryCount(int64_t payloadBlocks, int64_t chunkRatio);
// BAT index of a payload block: block + block div chunkRatio.
int64_t VhdxBatIndex(int64_t block, int64_t chunkRatio);
// CRC-32C (seed 0) of the bytes with the 4 bytes at fieldOffset taken as zero.
uint32_t VhdxChecksum(const uint8_t* data, size_t count, int64_t fieldOffset);
uint32_t VhdxChecksum(const TBytes& bytes, int64_t fieldOffset);
// VhdxChecksum over the whole window (field at 4) equals the 32-bit value stored at 4.
bool VhdxChecksumValid(const TParseBuffer& buffer);

// A new random (version 4) GUID from the system's random source; false on failure.
bool CreateRandomGuid(TGuid& guid);
// Where a VHDX writer takes its disk and write ids from: fills the GUID, false on failure.
using TGuidSource = std::function<bool(TGuid&)>;

class TVhdxContainer : public TContainer {
 public:
  // Runs every open test or raises (EParseError for malformed structures, EDeclined with
  // its reason for unclean, differencing and unsupported images).
  explicit TVhdxContainer(std::unique_ptr<TImageFile> file);
  ~TVhdxContainer() override;

  static const TContainerClass& ClassObject();

  TBlockState BlockState(int64_t index) const override;
  int64_t BlockOffset(int64_t index) const override;
  // From the BAT, read a page at a time.
  TBlockRun BlockRun(int64_t index, int64_t maxCount) const override;
  // Runs lie one block after another in the one file.
  bool ReadsRunsAtOnce() const override { return true; }
  TBlockCounts BlockCounts() const override;
  // "VHDX disk id {...}, %d-byte logical and %d-byte physical sectors".
  std::string Details() const override;

  // Entries of the BAT, payload and sector-bitmap. The table is checked whole at open and
  // then read again a page at a time as blocks are asked for, so a huge disk costs no
  // memory for it.
  int64_t BatEntryCount() const { return batEntries_; }
  // Entry i in table order; EPmrError "BAT entry %d is outside the %d-entry table".
  uint64_t BatEntry(int64_t i) const;
  int64_t ChunkRatio() const { return chunkRatio_; }
  const TGuid& DiskId() const { return diskId_; }
  int32_t LogicalSectorSize() const { return logicalSectorSize_; }
  int32_t PhysicalSectorSize() const { return physicalSectorSize_; }
  // The items kept as they are, in table order.
  const TVhdxMetadataItems& MetadataItems() const { return metadataItems_; }
  int64_t AbsentCount() const { return absentCount_; }
  int64_t ZeroCount() const { return zeroCount_; }
  int64_t PresentCount() const { return presentCount_; }
  const TClaimMap& Claims() const { return *claims_; }
  int64_t BatOffset() const { return batOffset_; }
  int64_t BatLength() const { return batLength_; }
  int64_t MetadataOffset() const { return metadataOffset_; }
  int64_t MetadataLength() const { return metadataLength_; }

 private:
  // What the system metadata items say, gathered before it is checked.
  struct TSystemItems;
  void ReadHeaders();
  void ReadRegionTables();
  void ReadMetadata();
  // One metadata table entry: its item's placement, then the item itself.
  void ReadMetadataEntry(const TParseBuffer& table, uint32_t i, TExtentList& itemRanges,
                         TSystemItems& items);
  void KeepMetadataItem(const std::string& name, const TGuid& id, uint32_t offset,
                        uint32_t length, uint32_t flags);
  void ReadSystemItem(int kind, const TParseBuffer& data, TSystemItems& items);
  void ApplySystemItems(const TSystemItems& items);
  void ReadBat();
  void JudgeBatEntry(int64_t e, uint64_t entry, int64_t& block, int64_t& run);
  uint64_t PayloadEntry(int64_t index) const;

  int64_t batEntries_ = 0;
  // A few pages of the BAT, read as blocks are asked for.
  struct TBatPage {
    int64_t First = -1;  // first entry, -1 when the slot is empty
    std::vector<uint64_t> Entries;
  };
  mutable TBatPage batPages_[2];
  mutable int32_t nextBatPage_ = 0;
  int64_t chunkRatio_ = 0;
  TGuid diskId_;
  int32_t logicalSectorSize_ = 0;
  int32_t physicalSectorSize_ = 0;
  TVhdxMetadataItems metadataItems_;
  int64_t absentCount_ = 0;
  int64_t zeroCount_ = 0;
  int64_t presentCount_ = 0;
  std::unique_ptr<TClaimMap> claims_;
  int64_t batOffset_ = -1;
  int64_t batLength_ = 0;
  int64_t metadataOffset_ = -1;
  int64_t metadataLength_ = 0;
};

class TVhdxWriter : public TContainerWriter {
 public:
  // Tests the VHDX limits (block size 1..256 MiB, disk up to 64 TiB, room for a VHDX
  // source's metadata items) and makes the disk id before the output file exists. The
  // disk and write ids come from guids.
  TVhdxWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
              TGuidSource guids = CreateRandomGuid, const TOutputCreated& created = {});

  // The class object of writers that take their ids from CreateRandomGuid.
  static const TContainerWriterClass& ClassObject();
  // The limits of the constructor, checked without making anything (EPmrError for the
  // block size, EDeclined rkCannotSave for the disk and the metadata room).
  static void CheckLimits(const TContainer& source, int64_t blockSize);

  void DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) override;
  void DoWriteZeroBlock(int64_t index) override;
  void DoFinish() override;
  const TContainerWriterClass& Class() const override;

  const TGuid& DiskId() const { return identity_.DiskId; }
  int32_t LogicalSectorSize() const { return identity_.LogicalSectorSize; }
  int32_t PhysicalSectorSize() const { return identity_.PhysicalSectorSize; }
  const TVhdxMetadataItems& MetadataItems() const { return identity_.MetadataItems; }
  int64_t ChunkRatio() const { return chunkRatio_; }
  // Entries of the BAT and one of them as it stands (0 where nothing was set).
  int64_t BatEntryCount() const { return batEntries_; }
  uint64_t BatEntry(int64_t i) const;
  int64_t BatLength() const { return batLength_; }
  int64_t DataStart() const { return dataStart_; }
  int64_t NextOffset() const { return nextOffset_; }

 private:
  struct TIdentity {
    TGuid DiskId;
    int32_t LogicalSectorSize = 512;
    int32_t PhysicalSectorSize = 4096;
    TVhdxMetadataItems MetadataItems;
  };
  // The limits and the identity, decided before the base constructor creates the file.
  static TIdentity Prepare(const TContainer& source, int64_t blockSize,
                           const TGuidSource& guids);
  TVhdxWriter(TIdentity identity, const std::string& fileName, const TContainer& source,
              int64_t blockSize, TGuidSource guids, const TOutputCreated& created);
  void SetBatEntry(int64_t block, uint64_t value);
  TBytes BuildMetadataRegion() const;
  TBytes BuildRegionTable() const;
  TBytes BuildHeader(uint64_t sequenceNumber, const TGuid& fileWriteId,
                     const TGuid& dataWriteId) const;

  TIdentity identity_;
  TGuidSource guids_;
  int64_t chunkRatio_ = 0;
  int64_t batEntries_ = 0;
  // The BAT in pages of VhdxWriterBatPage bytes, made when an entry in them is first set:
  // the rest of the table stays a hole of zeros in the file.
  std::vector<std::unique_ptr<TBytes>> batPages_;
  int64_t batLength_ = 0;
  int64_t dataStart_ = 0;
  int64_t nextOffset_ = 0;
};

// The class object of VHDX writers, with the id source its writers use.
class TVhdxWriterClass final : public TContainerWriterClass {
 public:
  explicit TVhdxWriterClass(TGuidSource guids = CreateRandomGuid);
  TContainerFormat Format() const override { return TContainerFormat::cfVhdx; }
  void CheckLimits(const TContainer& source, int64_t blockSize) const override;
  // What the writer really stores: the blocks written, the BAT pages they touch and the
  // header, region-table and metadata bytes (the log and untouched BAT pages stay holes).
  int64_t EstimateSize(const TOutputShape& shape, int32_t fileCount) const override;
  // The file's length, holes included: the fixed regions, the whole BAT (for 512-byte
  // sectors, its longest) and every block written; a file-size limit counts all of it.
  int64_t LargestFileSize(const TOutputShape& shape, const TContainerInfo& info) const override;
  using TContainerWriterClass::Create;
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName, const TContainer& source,
                                           int64_t blockSize,
                                           const TOutputCreated& created) const override;
  std::string ClassName() const override { return "TVhdxWriter"; }

 private:
  TGuidSource guids_;
};

// Registers TVhdxContainer, then TVhdxWriter (right after raw).
void RegisterVhdxClasses();

}  // namespace pelmor
