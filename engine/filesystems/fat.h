#pragma once
// FAT12, FAT16 and FAT32. The variant follows from the cluster count alone and the boot
// sector's layout must agree with it; every FAT copy is compared with the active one; a
// volume marked dirty or not shut down cleanly is declined. The allocation map has one bit
// per data cluster (bit 0 = FAT cluster 2), set for every non-zero FAT entry, bad clusters
// included. The page, hibernation and swap files of the root directory become discardables;
// one whose clusters another file or directory also reaches keeps its clusters (and the map
// says so in its note).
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

// Boot sector fields (little-endian), offsets from the volume's start.
inline constexpr int64_t FatBootSectorSize = 512;
inline constexpr int64_t FatJumpOffset = 0;
inline constexpr int64_t FatBytesPerSectorOffset = 11;
inline constexpr int64_t FatSectorsPerClusterOffset = 13;
inline constexpr int64_t FatReservedSectorsOffset = 14;
inline constexpr int64_t FatCountOffset = 16;
inline constexpr int64_t FatRootEntryCountOffset = 17;
inline constexpr int64_t FatTotalSectors16Offset = 19;
inline constexpr int64_t FatMediaOffset = 21;
inline constexpr int64_t FatSectors16Offset = 22;
inline constexpr int64_t FatTotalSectors32Offset = 32;
inline constexpr int64_t Fat32SectorsOffset = 36;
inline constexpr int64_t Fat32ExtFlagsOffset = 40;
inline constexpr int64_t Fat32VersionOffset = 42;
inline constexpr int64_t Fat32RootClusterOffset = 44;
inline constexpr int64_t Fat16FlagsOffset = 37;  // FAT12 too
inline constexpr int64_t Fat32FlagsOffset = 65;
// From the flags byte: the extended boot signature and the label.
inline constexpr int64_t FatExtSignatureFromFlags = 1;
inline constexpr int64_t FatLabelFromFlags = 6;
inline constexpr int64_t FatLabelSize = 11;
inline constexpr int64_t FatSignatureOffset = 510;

inline constexpr uint8_t FatFlagDirty = 0x01;
inline constexpr uint8_t FatExtSignature = 0x29;
inline constexpr uint16_t Fat32OneFatActive = 0x0080;
inline constexpr uint16_t Fat32ActiveFatMask = 0x000F;
// FAT entry 1 (FAT16 shifted left by 12 onto the FAT32 bits).
inline constexpr uint32_t FatEntry1CleanShutdown = 0x08000000;
inline constexpr uint32_t FatEntry1NoDiskErrors = 0x04000000;

// Cluster counts that decide the variant.
inline constexpr int64_t Fat12MaxClusters = 4084;
inline constexpr int64_t Fat16MaxClusters = 65524;
inline constexpr int64_t Fat32MaxClusters = 0x0FFFFFF5;

// Directory entries (32 bytes).
inline constexpr int64_t FatDirEntrySize = 32;
inline constexpr int64_t FatDirNameOffset = 0;
inline constexpr int64_t FatDirNameSize = 11;
inline constexpr int64_t FatDirAttrOffset = 11;
inline constexpr int64_t FatDirClusterHighOffset = 20;
inline constexpr int64_t FatDirClusterLowOffset = 26;
inline constexpr int64_t FatDirSizeOffset = 28;
inline constexpr uint8_t FatDirEnd = 0x00;
inline constexpr uint8_t FatDirDeleted = 0xE5;
inline constexpr uint8_t FatAttrVolumeLabel = 0x08;
inline constexpr uint8_t FatAttrDirectory = 0x10;
inline constexpr uint8_t FatAttrLongNameMask = 0x0F;

// Bytes of the FAT scanned at once: a whole number of entries of every width.
inline constexpr int64_t FatScanChunk = 0xFFFFC;
// Bounds of directory reads.
inline constexpr int64_t FatMaxDirectoryBytes = 2 * 1048576;

// The advice every FAT refusal ends with.
inline constexpr std::string_view FatAdvice = "; run chkdsk in the guest and shut it down cleanly";

// Entry geometry by variant.
int64_t FatEntryOffset(TFsKind kind, int64_t n);
int64_t FatEntryAt(TFsKind kind, int64_t offset);
int32_t FatEntryWidth(TFsKind kind);
// Entry n decoded from a buffer holding the table from table offset base on.
uint32_t DecodeFatEntry(TFsKind kind, const TParseBuffer& bytes, int64_t base, int64_t n);

// Walks a chain with a visited map and raises the chain-length refusal of FollowClusterChain
// ("%s: chain runs past %d clusters") when it comes back to a cluster, so a looping chain
// under a large limit costs neither time nor a run list as long as the limit. Ends quietly
// at an end marker, a bad or free entry, or a cluster outside the volume (FollowClusterChain
// reports those).
void CheckChainEnds(TClusterChain& chain, int64_t firstCluster, int64_t maxClusters,
                    std::string_view name);

// Reads entries of the active FAT through the 64 KiB window of TClusterChain.
class TFatChain final : public TClusterChain {
 public:
  TFatChain(const TContainer& container, int64_t tableOffset, int64_t tableSize,
            int64_t clusterCount, uint32_t endMarker, uint32_t badMarker, TFsKind kind);
  // n in 0 .. ClusterCount + 1, else EPmrError "FAT entry %d is outside the table".
  uint32_t ReadEntry(int64_t n) override;

  TFsKind Kind;
};

// The working state of one read of a FAT volume.
class TFat {
 public:
  TFat(const TContainer& container, int64_t start, int64_t length);
  TFat(const TFat&) = delete;
  TFat& operator=(const TFat&) = delete;

  // Boot sector, allocation map, label and discardables; the caller owns the map.
  std::unique_ptr<TVolumeMap> Read();

  void ReadBootSector();
  TBitVector BuildAllocationMap();
  TBytes ReadRootDirectory();
  TDiscardable MakeDiscardable(const TParseBuffer& root, int64_t position, TDiscardKind kind,
                               const std::string& name);
  // A discardable whose clusters another file, directory or discardable also reaches keeps
  // them: its extents are dropped and the map's note names it.
  void KeepSharedDiscardables(TVolumeMap& map, const std::vector<int64_t>& positions);

  int64_t EntryOffset(int64_t n) const { return FatEntryOffset(Kind, n); }
  int64_t EntryAt(int64_t offset) const { return FatEntryAt(Kind, offset); }
  int32_t EntryWidth() const { return FatEntryWidth(Kind); }
  int64_t FatOffset(int32_t i) const;
  // First cluster of a directory entry (with the high half on FAT32).
  int64_t FirstCluster(const TParseBuffer& dir, int64_t position) const;

  const TContainer* Container;
  int64_t Start;
  int64_t Length;
  TFsKind Kind = TFsKind::fkUnknown;
  int32_t BytesPerSector = 0;
  int32_t SectorsPerCluster = 0;
  int32_t ClusterSize = 0;
  int64_t ReservedSectors = 0;
  int32_t FatCount = 0;
  int64_t FatSectors = 0;
  int32_t RootEntryCount = 0;
  int64_t RootDirSectors = 0;
  int64_t TotalSectors = 0;
  int64_t FirstDataSector = 0;
  int64_t ClusterCount = 0;
  int32_t ActiveFat = 0;
  bool Mirrored = true;
  int64_t RootCluster = 0;
  std::string Label;
  int32_t FlagsOffset = 0;
  TClusterSpace Geometry;
  std::unique_ptr<TFatChain> Chain;
};

class TFatReader final : public TVolumeReader {
 public:
  // After every other reader: the FAT probe is the weakest signature.
  int32_t ProbeOrder() const override { return 2; }
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;

  static const TFatReader Instance;
};

// Registers TFatReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterFatReader();

}  // namespace pelmor
