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

// Largest virtual disk of the format: 64 TiB.
inline constexpr int64_t VhdxMaxVirtualSize = 0x400000000000LL;
// Written into the file identifier's creator field.
inline constexpr const char* VhdxCreator = "Tallowbrook Pellimor 26.10";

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
// The generator the VHDX writer uses for disk and write ids; CreateRandomGuid unless
// replaced (tests replace it before any worker runs).
extern std::function<bool(TGuid&)> VhdxGuidGenerator;

class TVhdxContainer : public TContainer {
 public:
  // Runs every open test or raises (EParseError for malformed structures, EDeclined with
  // its reason for unclean, differencing and unsupported images).
  explicit TVhdxContainer(std::unique_ptr<TImageFile> file);
  ~TVhdxContainer() override;

  static const TContainerClass& ClassObject();

  TBlockState BlockState(int64_t index) const override;
  int64_t BlockOffset(int64_t index) const override;
  TBlockCounts BlockCounts() const override;
  // "VHDX disk id {...}, %d-byte logical and %d-byte physical sectors".
  std::string Details() const override;

  // Every BAT entry, payload and sector-bitmap, in table order.
  const std::vector<uint64_t>& Bat() const { return bat_; }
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
  void ReadHeaders();
  void ReadRegionTables();
  void ReadMetadata();
  void ReadBat();
  uint64_t PayloadEntry(int64_t index) const;

  std::vector<uint64_t> bat_;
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
  // source's metadata items) and makes the disk id before the output file exists.
  TVhdxWriter(const std::string& fileName, const TContainer& source, int64_t blockSize);

  static const TContainerWriterClass& ClassObject();

  void DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) override;
  void DoWriteZeroBlock(int64_t index) override;
  void DoFinish() override;
  const TContainerWriterClass& Class() const override;

  const TGuid& DiskId() const { return identity_.DiskId; }
  int32_t LogicalSectorSize() const { return identity_.LogicalSectorSize; }
  int32_t PhysicalSectorSize() const { return identity_.PhysicalSectorSize; }
  const TVhdxMetadataItems& MetadataItems() const { return identity_.MetadataItems; }
  int64_t ChunkRatio() const { return chunkRatio_; }
  const TBytes& Bat() const { return bat_; }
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
  static TIdentity Prepare(const TContainer& source, int64_t blockSize);
  TVhdxWriter(TIdentity identity, const std::string& fileName, const TContainer& source,
              int64_t blockSize);
  void SetBatEntry(int64_t block, uint64_t value);
  TBytes BuildMetadataRegion() const;
  TBytes BuildRegionTable() const;
  TBytes BuildHeader(uint64_t sequenceNumber, const TGuid& fileWriteId,
                     const TGuid& dataWriteId) const;

  TIdentity identity_;
  int64_t chunkRatio_ = 0;
  TBytes bat_;
  int64_t batLength_ = 0;
  int64_t dataStart_ = 0;
  int64_t nextOffset_ = 0;
};

// Registers TVhdxContainer, then TVhdxWriter (right after raw).
void RegisterVhdxClasses();

}  // namespace pelmor
