#pragma once
// exFAT. The main boot region's checksum and every file entry set of the root directory are
// checked, and a volume marked dirty is declined. The allocation map is the active allocation
// bitmap (bit 0 = heap cluster 2), with every cluster the FAT marks bad added. The page,
// hibernation and swap files of the root directory become discardables; one whose clusters
// another file or directory also reaches keeps them (the map's note says so). The up-case
// table and the backup boot region are not read.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/bits.h"
#include "engine/core/buffer.h"
#include "engine/filesystems/runs.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

class TContainer;

// Boot sector fields (little-endian).
inline constexpr int64_t ExFatBootSectorSize = 512;
inline constexpr int64_t ExFatNameOffset = 3;
inline constexpr std::string_view ExFatName = "EXFAT   ";
inline constexpr int64_t ExFatMustBeZeroOffset = 11;
inline constexpr int64_t ExFatMustBeZeroSize = 53;
inline constexpr int64_t ExFatVolumeLengthOffset = 72;
inline constexpr int64_t ExFatFatOffsetOffset = 80;
inline constexpr int64_t ExFatFatLengthOffset = 84;
inline constexpr int64_t ExFatHeapOffsetOffset = 88;
inline constexpr int64_t ExFatClusterCountOffset = 92;
inline constexpr int64_t ExFatRootClusterOffset = 96;
inline constexpr int64_t ExFatRevisionMinorOffset = 104;
inline constexpr int64_t ExFatRevisionMajorOffset = 105;
inline constexpr int64_t ExFatVolumeFlagsOffset = 106;
inline constexpr int64_t ExFatSectorShiftOffset = 108;
inline constexpr int64_t ExFatClusterShiftOffset = 109;
inline constexpr int64_t ExFatFatCountOffset = 110;
inline constexpr int64_t ExFatPercentInUseOffset = 112;
inline constexpr int64_t ExFatSignatureOffset = 510;

inline constexpr uint16_t ExFatFlagActiveFat = 0x0001;
inline constexpr uint16_t ExFatFlagDirty = 0x0002;
// The boot checksum covers these sectors of the boot region; the next one holds it.
inline constexpr int64_t ExFatChecksummedSectors = 11;
inline constexpr int64_t ExFatMinFatOffset = 24;
inline constexpr int64_t ExFatMaxClusterCount = 0xFFFFFFF5;

// Directory entries (32 bytes each).
inline constexpr int64_t ExFatEntrySize = 32;
inline constexpr uint8_t ExFatEntryInUse = 0x80;
inline constexpr uint8_t ExFatTypeBitmap = 0x81;
inline constexpr uint8_t ExFatTypeUpcase = 0x82;
inline constexpr uint8_t ExFatTypeLabel = 0x83;
inline constexpr uint8_t ExFatTypeFile = 0x85;
inline constexpr uint8_t ExFatTypeStream = 0xC0;
inline constexpr uint8_t ExFatTypeName = 0xC1;
inline constexpr int64_t ExFatEntryFlagsOffset = 1;        // bitmap, stream
inline constexpr int64_t ExFatEntryFirstClusterOffset = 20;  // bitmap, up-case, stream
inline constexpr int64_t ExFatEntryDataLengthOffset = 24;    // bitmap, up-case, stream
inline constexpr int64_t ExFatLabelCountOffset = 1;
inline constexpr int64_t ExFatLabelTextOffset = 2;
inline constexpr int64_t ExFatLabelMaxChars = 11;
inline constexpr int64_t ExFatFileSecondaryCountOffset = 1;
inline constexpr int64_t ExFatFileChecksumOffset = 2;
inline constexpr int64_t ExFatFileAttributesOffset = 4;
inline constexpr int64_t ExFatStreamNameLengthOffset = 3;
inline constexpr int64_t ExFatStreamValidLengthOffset = 8;
inline constexpr int64_t ExFatNameTextOffset = 2;
inline constexpr int64_t ExFatNameCharsPerEntry = 15;
inline constexpr uint8_t ExFatBitmapFlagSecondFat = 0x01;
inline constexpr uint8_t ExFatStreamAllocationPossible = 0x01;
inline constexpr uint8_t ExFatStreamNoFatChain = 0x02;
inline constexpr uint16_t ExFatAttrDirectory = 0x10;

inline constexpr uint32_t ExFatEndMarker = 0xFFFFFFFF;
inline constexpr uint32_t ExFatBadMarker = 0xFFFFFFF7;
// Bounds of directory reads.
inline constexpr int64_t ExFatMaxDirectoryBytes = 16 * 1048576;
// FAT bytes scanned at once for bad clusters.
inline constexpr int64_t ExFatScanChunk = 1048576;

inline constexpr std::string_view ExFatAdvice = "; run chkdsk in the guest and shut it down cleanly";

// The boot region checksum over the first 11 sectors (bytes 106, 107 and 112 skipped).
uint32_t ExFatBootChecksum(const uint8_t* bytes, int32_t bytesPerSector);
// The checksum of an entry set of count bytes at position (bytes 2 and 3 skipped).
uint16_t ExFatEntrySetChecksum(const uint8_t* bytes, int64_t position, int64_t count);

// Reads 32-bit entries of the active FAT through the window of TClusterChain.
class TExFatChain final : public TClusterChain {
 public:
  using TClusterChain::TClusterChain;
  // n in 0 .. ClusterCount + 1, else EPmrError "exFAT entry %d is outside the table".
  uint32_t ReadEntry(int64_t n) override;
};

// The working state of one read of an exFAT volume.
class TExFat {
 public:
  TExFat(const TContainer& container, int64_t start, int64_t length);
  TExFat(const TExFat&) = delete;
  TExFat& operator=(const TExFat&) = delete;

  // Boot region, root directory, allocation bitmap; the caller owns the map.
  std::unique_ptr<TVolumeMap> Read();

  void ReadBootRegion();
  TRunArray FileRuns(int64_t firstCluster, int64_t byteLength, bool contiguous,
                     const std::string& name);
  TBytes ReadRootDirectory();
  void ScanRootDirectory(TVolumeMap& map);
  // Clusters the FAT marks bad are kept whatever the bitmap says.
  void AddBadClusters(TBitVector& allocation);
  // A discardable whose clusters another file, directory or discardable also reaches keeps
  // them: its extents are dropped and the map's note names it.
  void KeepSharedDiscardables(TVolumeMap& map);

  const TContainer* Container;
  int64_t Start;
  int64_t Length;
  int32_t BytesPerSector = 0;
  int32_t ClusterSize = 0;
  int32_t ClusterShift = 0;
  int64_t VolumeSectors = 0;
  int64_t FatOffset = 0;
  int64_t FatLength = 0;
  int32_t FatCount = 0;
  int32_t ActiveFat = 0;
  int64_t HeapOffset = 0;
  int64_t ClusterCount = 0;
  int64_t RootCluster = 0;
  std::string Version;
  TClusterSpace Geometry;
  std::unique_ptr<TExFatChain> Chain;

 private:
  void AddDiscardableFile(TVolumeMap& map, const std::string& name, uint16_t attributes,
                          uint8_t flags, int64_t validLength, int64_t firstCluster,
                          int64_t dataLength);
  std::vector<int64_t> discardPositions_;  // root entry of each discardable
  TRunArray bitmapRuns_;
};

class TExFatReader final : public TVolumeReader {
 public:
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;

  static const TExFatReader Instance;
};

// Registers TExFatReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterExFatReader();

}  // namespace pelmor
