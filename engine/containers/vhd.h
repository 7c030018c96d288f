#pragma once
// VHD images: the reader of fixed and dynamic disks that stand by themselves, and the
// writer of new dynamic disks.
//
// The reader tests every structure at open (footer and its copy, dynamic header, BAT,
// every block inside the file and no two structures overlapping) and answers block
// queries from the BAT held in memory. A present block's sector bitmap is honoured:
// sectors it marks absent read as zeros. The writer appends blocks as they arrive and
// writes the dynamic header, the BAT and both footers at finish.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/buffer.h"
#include "engine/core/extents.h"

namespace pelmor {

// Field offsets of the 512-byte footer (big-endian), shared by the reader, the writer
// and the tests.
namespace VhdFooter {
inline constexpr int64_t Size = 512;
inline constexpr int64_t Cookie = 0;             // "conectix"
inline constexpr int64_t Features = 8;
inline constexpr int64_t FileFormatVersion = 12;  // high 16 bits: major
inline constexpr int64_t DataOffset = 16;         // 64-bit: the dynamic header
inline constexpr int64_t TimeStamp = 24;
inline constexpr int64_t CreatorApplication = 28;  // 4 bytes of text
inline constexpr int64_t CreatorVersion = 32;
inline constexpr int64_t CreatorHostOs = 36;       // 4 bytes of text
inline constexpr int64_t OriginalSize = 40;
inline constexpr int64_t CurrentSize = 48;
inline constexpr int64_t Cylinders = 56;        // 16-bit
inline constexpr int64_t Heads = 58;            // byte
inline constexpr int64_t SectorsPerTrack = 59;  // byte
inline constexpr int64_t DiskType = 60;
inline constexpr int64_t Checksum = 64;
inline constexpr int64_t UniqueId = 68;  // 16 bytes, first three fields big-endian
inline constexpr int64_t SavedState = 84;
}  // namespace VhdFooter

// Field offsets of the 1024-byte dynamic header (big-endian).
namespace VhdDynamicHeader {
inline constexpr int64_t Size = 1024;
inline constexpr int64_t Cookie = 0;  // "cxsparse"
inline constexpr int64_t DataOffset = 8;
inline constexpr int64_t TableOffset = 16;
inline constexpr int64_t HeaderVersion = 24;
inline constexpr int64_t MaxTableEntries = 28;
inline constexpr int64_t BlockSize = 32;
inline constexpr int64_t Checksum = 36;
inline constexpr int64_t ParentUniqueId = 40;  // 16 bytes
inline constexpr int64_t ParentTimeStamp = 56;
inline constexpr int64_t ParentName = 64;  // 512 bytes of UTF-16
inline constexpr int64_t ParentLocators = 576;
inline constexpr int64_t ParentLocatorSize = 24;  // platform code in its first 4 bytes
inline constexpr int64_t ParentLocatorCount = 8;
}  // namespace VhdDynamicHeader

inline constexpr uint32_t VhdDiskTypeFixed = 2;
inline constexpr uint32_t VhdDiskTypeDynamic = 3;
inline constexpr uint32_t VhdDiskTypeDifferencing = 4;
inline constexpr uint32_t VhdUnusedEntry = 0xFFFFFFFF;
// The largest disk: 2040 GiB.
inline constexpr int64_t VhdMaxCurrentSize = 0x1FE00000000LL;
// A BAT may list up to this many entries past the disk's blocks, and never more than
// VhdMaxTableEntries in all.
inline constexpr int64_t VhdSpareTableEntries = 4096;
inline constexpr int64_t VhdMaxTableEntries = 0x1FFFFFFF;
// Seconds from 1970-01-01 to 2000-01-01, the epoch of the footer's time stamp.
inline constexpr int64_t VhdEpochOffset = 946684800;

// The ones' complement of the 32-bit sum of every byte except the 4 at fieldOffset.
uint32_t VhdChecksum(const uint8_t* data, size_t count, int64_t fieldOffset);
uint32_t VhdChecksum(const TBytes& bytes, int64_t fieldOffset);
// VhdChecksum over the whole window equals the big-endian value at fieldOffset.
bool VhdChecksumValid(const TParseBuffer& buffer, int64_t fieldOffset);
// Bytes of a block's sector bitmap in the file: block size div 4096 rounded up to a
// multiple of 512, at least 512.
int32_t VhdBitmapSize(int64_t blockSize);
// The footer's GUID form: first three fields big-endian, then 8 bytes as stored.
TGuid ReadVhdGuid(const TParseBuffer& buffer, int64_t position);
void WriteVhdGuid(TBytes& bytes, int64_t position, const TGuid& guid);

// Cylinders, heads and sectors per track of a disk of that many sectors, as the format
// computes them (capped at 65535/16/255).
struct TVhdGeometry {
  uint16_t Cylinders = 0;
  uint8_t Heads = 0;
  uint8_t SectorsPerTrack = 0;
  bool operator==(const TVhdGeometry&) const = default;
};
TVhdGeometry VhdGeometryFor(int64_t sectors);
// True when the geometry describes a disk of sizeBytes: heads 1..16, 1..255 sectors a
// track, at least one cylinder, no more sectors than the disk has and no fewer than the
// geometry the format computes from the size (readers that size a disk by its geometry
// then read it whole, as far as a geometry can say); or the largest geometry,
// 65535/16/255, by which readers take the footer's size instead.
bool VhdGeometryDescribes(const TVhdGeometry& geometry, int64_t sizeBytes);

class TVhdContainer : public TContainer {
 public:
  // Runs every open test or raises (EParseError for malformed structures, EDeclined with
  // its reason for damaged footers and headers, differencing disks, saved states and
  // unsupported versions).
  explicit TVhdContainer(std::unique_ptr<TImageFile> file);
  ~TVhdContainer() override;

  static const TContainerClass& ClassObject();

  // The inherited read, then for a dynamic disk the sector bitmap: sectors marked
  // absent read as zeros.
  void ReadBlockData(int64_t index, int64_t blockOffset, int64_t offsetInBlock, void* buffer,
                     int32_t count) const override;
  TBlockState BlockState(int64_t index) const override;
  int64_t BlockOffset(int64_t index) const override;
  TBlockCounts BlockCounts() const override;
  // "VHD disk id {...}, geometry %d/%d/%d".
  std::string Details() const override;
  // With a geometry that does not describe the disk replaced by the computed one.
  std::string CopyDetails() const override;

  int32_t DiskType() const { return diskType_; }
  uint32_t Features() const { return features_; }
  const std::string& CreatorApplication() const { return creatorApplication_; }
  uint32_t CreatorVersion() const { return creatorVersion_; }
  const std::string& CreatorHostOs() const { return creatorHostOs_; }
  int64_t OriginalSize() const { return originalSize_; }
  int64_t CurrentSize() const { return currentSize_; }
  uint16_t Cylinders() const { return cylinders_; }
  uint8_t Heads() const { return heads_; }
  uint8_t SectorsPerTrack() const { return sectorsPerTrack_; }
  const TGuid& UniqueId() const { return uniqueId_; }
  int64_t DataOffset() const { return dataOffset_; }
  int64_t TableOffset() const { return tableOffset_; }
  int64_t MaxTableEntries() const { return maxTableEntries_; }
  // BAT entries in host order (empty for a fixed disk).
  const std::vector<uint32_t>& Bat() const { return bat_; }
  int32_t BitmapSize() const { return bitmapSize_; }
  int32_t BitmapBytesUsed() const { return bitmapBytesUsed_; }
  int64_t AbsentCount() const { return absentCount_; }
  int64_t ZeroCount() const { return zeroCount_; }
  int64_t PresentCount() const { return presentCount_; }
  const TClaimedRanges& Claims() const { return *claims_; }

 private:
  void ReadFooter();
  void ReadDynamicHeader();
  void ReadBat();
  void ClaimBlocks(std::vector<uint32_t> sectors);
  void LoadBitmap(int64_t index) const;

  int32_t diskType_ = 0;
  uint32_t features_ = 0;
  std::string creatorApplication_;
  uint32_t creatorVersion_ = 0;
  std::string creatorHostOs_;
  int64_t originalSize_ = 0;
  int64_t currentSize_ = 0;
  uint16_t cylinders_ = 0;
  uint8_t heads_ = 0;
  uint8_t sectorsPerTrack_ = 0;
  TGuid uniqueId_;
  int64_t dataOffset_ = 0;
  int64_t tableOffset_ = 0;
  int64_t maxTableEntries_ = 0;
  std::vector<uint32_t> bat_;
  int32_t bitmapSize_ = 0;
  int32_t bitmapBytesUsed_ = 0;
  int64_t absentCount_ = 0;
  int64_t zeroCount_ = 0;
  int64_t presentCount_ = 0;
  mutable int64_t bitmapBlock_ = -1;
  mutable TBytes bitmap_;
  mutable bool bitmapAllSet_ = false;
  std::unique_ptr<TClaimedRanges> claims_;
};

// Where a writer gets new disk ids; false when none can be made.
using TGuidSource = std::function<bool(TGuid&)>;

class TVhdWriter : public TContainerWriter {
 public:
  // Tests the VHD limits (block size 512 KiB or 2 MiB, disk up to 2040 GiB, 512-byte
  // sectors) and settles the footer identity before the output file exists: a VHD source
  // passes on its own, any other source gets fixed creator fields, a computed geometry
  // and a new unique id from newGuid.
  TVhdWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
             const TGuidSource& newGuid, const TOutputCreated& created = {});
  // The same with the system's random GUIDs.
  TVhdWriter(const std::string& fileName, const TContainer& source, int64_t blockSize);

  static const TContainerWriterClass& ClassObject();
  // What VHD can hold: the block size, the disk's size and its sector size.
  static void CheckLimits(const TContainer& source, int64_t blockSize);

  void DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) override;
  // Raises EPmrError "VHD has no zero block marker".
  void DoWriteZeroBlock(int64_t index) override;
  void DoFinish() override;
  const TContainerWriterClass& Class() const override;
  bool SupportsZeroBlocks() const override;

  const std::string& CreatorApplication() const { return identity_.CreatorApplication; }
  uint32_t CreatorVersion() const { return identity_.CreatorVersion; }
  const std::string& CreatorHostOs() const { return identity_.CreatorHostOs; }
  uint32_t Features() const { return identity_.Features; }
  int64_t OriginalSize() const { return identity_.OriginalSize; }
  const TVhdGeometry& Geometry() const { return identity_.Geometry; }
  const TGuid& UniqueId() const { return identity_.UniqueId; }
  const TBytes& Bat() const { return bat_; }
  int32_t BitmapSize() const { return bitmapSize_; }
  int64_t NextOffset() const { return nextOffset_; }

 private:
  struct TIdentity {
    std::string CreatorApplication;
    uint32_t CreatorVersion = 0;
    std::string CreatorHostOs;
    uint32_t Features = 0;
    int64_t OriginalSize = 0;
    TVhdGeometry Geometry;
    TGuid UniqueId;
    std::string Note;  // set when the geometry was computed anew
  };
  // The limits and the identity, decided before the base constructor creates the file.
  static TIdentity Prepare(const TContainer& source, int64_t blockSize,
                           const TGuidSource& newGuid);
  TVhdWriter(TIdentity identity, const std::string& fileName, const TContainer& source,
             int64_t blockSize, const TOutputCreated& created);
  TBytes BuildFooter() const;
  TBytes BuildDynamicHeader() const;

  TIdentity identity_;
  TBytes bat_;
  int32_t bitmapSize_ = 512;
  TBytes bitmap_;
  int64_t nextOffset_ = 0;
};

// Registers TVhdContainer, then TVhdWriter (after VHDX, before VDI).
void RegisterVhdClasses();

}  // namespace pelmor
