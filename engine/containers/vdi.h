#pragma once
// VDI images (VirtualBox, header version 1.x): the reader of normal and fixed images that
// stand by themselves, and the writer of new normal images.
//
// The reader tests the header and the block table at open, claims the header, the table
// and every allocated slot without overlap, compares the header's count of allocated
// blocks with the table, and answers block queries from the table held in memory. The
// writer gives blocks consecutive slots as they arrive and writes the table, the header
// and, last of all, the signature at finish.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/buffer.h"
#include "engine/core/extents.h"

namespace pelmor {

// File offsets of the pre-header and header fields (little-endian), shared by the
// reader, the writer and the tests. The header proper starts at 72.
namespace VdiHeader {
inline constexpr int64_t Text = 0;  // 64 bytes
inline constexpr int64_t TextSize = 64;
inline constexpr int64_t Signature = 64;
inline constexpr int64_t Version = 68;  // high 16 bits major, low 16 bits minor
inline constexpr int64_t PreHeaderSize = 72;
inline constexpr int64_t HeaderSize = 72;  // the header's own length, 384..4096
inline constexpr int64_t ImageType = 76;
inline constexpr int64_t ImageFlags = 80;
inline constexpr int64_t Comment = 84;
inline constexpr int64_t CommentSize = 256;
inline constexpr int64_t BlockTableOffset = 340;
inline constexpr int64_t DataOffset = 344;
inline constexpr int64_t LegacyGeometry = 348;  // cylinders, heads, sectors, sector size
inline constexpr int64_t GeometrySize = 16;
inline constexpr int64_t GeometrySectorSize = 12;  // within a geometry
inline constexpr int64_t DiskSize = 368;           // 64-bit
inline constexpr int64_t BlockSize = 376;
inline constexpr int64_t BlockExtra = 380;
inline constexpr int64_t BlocksInTable = 384;
inline constexpr int64_t BlocksAllocated = 388;
inline constexpr int64_t CreateUuid = 392;
inline constexpr int64_t ModifyUuid = 408;
inline constexpr int64_t LinkageUuid = 424;
inline constexpr int64_t ParentModifyUuid = 440;
inline constexpr int64_t LchsGeometry = 456;
}  // namespace VdiHeader

inline constexpr uint32_t VdiSignature = 0xBEDA107F;
inline constexpr int64_t VdiMinHeaderSize = 384;
inline constexpr int64_t VdiMaxHeaderSize = 4096;
// A header of at least this size holds the LCHS geometry.
inline constexpr int64_t VdiLchsHeaderSize = 400;
inline constexpr uint32_t VdiImageNormal = 1;
inline constexpr uint32_t VdiImageFixed = 2;
inline constexpr uint32_t VdiImageUndo = 3;
inline constexpr uint32_t VdiImageDifferencing = 4;
// Block table entries that are not slot numbers.
inline constexpr uint32_t VdiBlockFree = 0xFFFFFFFF;
inline constexpr uint32_t VdiBlockZero = 0xFFFFFFFE;
inline constexpr int64_t VdiSpareTableEntries = 4096;
inline constexpr int64_t VdiMaxTableEntries = 0x1FFFFFFF;
inline constexpr int64_t VdiMaxBlockExtra = 0x10000000;
// Written into the pre-header's text field.
inline constexpr const char* VdiText = "<<< Tallowbrook Pellimor Disk Image >>>\n";

using TVdiGeometry = std::array<uint8_t, 16>;

class TVdiContainer : public TContainer {
 public:
  // Runs every open test or raises (EParseError for malformed structures, EDeclined with
  // its reason for undo, differencing and linked images, unsupported versions and a
  // count of allocated blocks that disagrees with the table).
  explicit TVdiContainer(std::unique_ptr<TImageFile> file);
  ~TVdiContainer() override;

  static const TContainerClass& ClassObject();

  TBlockState BlockState(int64_t index) const override;
  int64_t BlockOffset(int64_t index) const override;
  TBlockCounts BlockCounts() const override;
  // "VDI image id {...}, modification id {...}".
  std::string Details() const override;

  int32_t ImageType() const { return imageType_; }
  uint32_t ImageFlags() const { return imageFlags_; }
  const TBytes& Comment() const { return comment_; }
  const TVdiGeometry& LegacyGeometry() const { return legacyGeometry_; }
  const TVdiGeometry& LchsGeometry() const { return lchsGeometry_; }
  const TGuid& CreateUuid() const { return createUuid_; }
  const TGuid& ModifyUuid() const { return modifyUuid_; }
  int64_t HeaderSize() const { return headerSize_; }
  int64_t BlockTableOffset() const { return blockTableOffset_; }
  int64_t DataOffset() const { return dataOffset_; }
  int64_t BlockExtra() const { return blockExtra_; }
  int64_t TableEntries() const { return tableEntries_; }
  int64_t BlocksAllocated() const { return blocksAllocated_; }
  const std::vector<uint32_t>& BlockTable() const { return blockTable_; }
  int64_t AbsentCount() const { return absentCount_; }
  int64_t ZeroCount() const { return zeroCount_; }
  int64_t PresentCount() const { return presentCount_; }
  const TClaimedRanges& Claims() const { return *claims_; }

 private:
  void ReadHeader();
  void ReadBlockTable();

  int32_t imageType_ = 0;
  uint32_t imageFlags_ = 0;
  TBytes comment_;
  TVdiGeometry legacyGeometry_{};
  TVdiGeometry lchsGeometry_{};
  TGuid createUuid_;
  TGuid modifyUuid_;
  int64_t headerSize_ = 0;
  int64_t blockTableOffset_ = 0;
  int64_t dataOffset_ = 0;
  int64_t blockExtra_ = 0;
  int64_t tableEntries_ = 0;
  int64_t blocksAllocated_ = 0;
  std::vector<uint32_t> blockTable_;
  int64_t absentCount_ = 0;
  int64_t zeroCount_ = 0;
  int64_t presentCount_ = 0;
  std::unique_ptr<TClaimedRanges> claims_;
};

class TVdiWriter : public TContainerWriter {
 public:
  // Tests the VDI limits (block size of at least 128 KiB, 512-byte sectors, a data
  // offset that fits 32 bits) and settles the identity before the output file exists: a
  // VDI source passes on its flags, comment, geometries and UUIDs, any other source gets
  // two new UUIDs from newGuid.
  TVdiWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
             const std::function<bool(TGuid&)>& newGuid, const TOutputCreated& created = {});
  // The same with the system's random GUIDs.
  TVdiWriter(const std::string& fileName, const TContainer& source, int64_t blockSize);

  static const TContainerWriterClass& ClassObject();
  // What VDI can hold: the block size, the sector size and the block table's reach.
  // Returns the data offset: the header's mebibyte and the table's whole mebibytes.
  static int64_t CheckLimits(const TContainer& source, int64_t blockSize);

  void DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) override;
  void DoWriteZeroBlock(int64_t index) override;
  void DoFinish() override;
  const TContainerWriterClass& Class() const override;

  uint32_t ImageFlags() const { return identity_.ImageFlags; }
  const TBytes& Comment() const { return identity_.Comment; }
  const TVdiGeometry& LegacyGeometry() const { return identity_.LegacyGeometry; }
  const TVdiGeometry& LchsGeometry() const { return identity_.LchsGeometry; }
  const TGuid& CreateUuid() const { return identity_.CreateUuid; }
  const TGuid& ModifyUuid() const { return identity_.ModifyUuid; }
  int64_t DataOffset() const { return dataOffset_; }
  int64_t BlocksAllocated() const { return blocksAllocated_; }

 private:
  struct TIdentity {
    uint32_t ImageFlags = 0;
    TBytes Comment;
    TVdiGeometry LegacyGeometry{};
    TVdiGeometry LchsGeometry{};
    TGuid CreateUuid;
    TGuid ModifyUuid;
    int64_t DataOffset = 0;
  };
  static TIdentity Prepare(const TContainer& source, int64_t blockSize,
                           const std::function<bool(TGuid&)>& newGuid);
  TVdiWriter(TIdentity identity, const std::string& fileName, const TContainer& source,
             int64_t blockSize, const TOutputCreated& created);
  TBytes BuildHeader() const;

  TIdentity identity_;
  // The table entries of the blocks written (block index, entry), in arrival order; every
  // other entry is free. The table itself is built piece by piece at finish, so memory
  // follows the data rather than the disk's size.
  std::vector<std::pair<int64_t, uint32_t>> entries_;
  int64_t dataOffset_ = 0;
  int64_t blocksAllocated_ = 0;
};

// Registers TVdiContainer, then TVdiWriter (after VHD, before qcow2).
void RegisterVdiClasses();

}  // namespace pelmor
