#pragma once
// Image analysis: what an image holds and how much a trim would free, without writing
// anything; plus the byte-size and percent texts every report uses.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/filesystems/volume.h"
#include "engine/volumes/partition.h"

namespace pelmor {

class TPresentBlocks;

// A set of discard kinds.
struct TDiscardKinds {
  bool Items[3] = {false, false, false};
  bool Contains(TDiscardKind kind) const { return Items[static_cast<int>(kind)]; }
  void Include(TDiscardKind kind) { Items[static_cast<int>(kind)] = true; }
  bool Empty() const { return !Items[0] && !Items[1] && !Items[2]; }
  bool operator==(const TDiscardKinds&) const = default;
};

// What is known about one volume of an analysed image (copies only).
struct TVolumeReport {
  TPartition Partition;
  TFsKind Kind = TFsKind::fkUnknown;
  std::string Label;
  std::string Version;
  int32_t ClusterSize = 0;
  int64_t TotalBytes = 0;  // 0 when the volume has no allocation map
  int64_t UsedBytes = 0;
  int64_t FreeBytes = 0;
  TDiscardableArray Discardables;
  std::string Reason;  // why the volume was not read; empty when it was
  TReasonKind ReasonKind = TReasonKind::rkOther;
  std::string Note;
};
using TVolumeReportArray = std::vector<TVolumeReport>;

// Index into TAnalysis::ReclaimableAt1Mb: page * 4 + hibernation * 2 + swap.
int32_t DiscardSelectionIndex(const TDiscardSelection& discards);

// Everything known about one image. Holds copies only: it refers to no container or map.
class TAnalysis {
 public:
  std::string FileName;
  int64_t FileSize = 0;
  int64_t SizeOnDisk = 0;
  std::vector<std::string> Files;
  TContainerLayout Layout = TContainerLayout::clSingle;
  TContainerInfo Info;
  TContainerFormat Format = TContainerFormat::cfAuto;
  int64_t VirtualSize = 0;
  uint32_t SectorSize = 0;
  int64_t BlockSize = 0;
  int64_t BlockCount = 0;
  TBlockCounts BlockCounts;
  TPartitionScheme Partitioning = TPartitionScheme::psNone;
  TVolumeReportArray Volumes;
  int64_t ReclaimableAtBlockSize = 0;
  int64_t ReclaimableAtBlockSizeWithDiscards = 0;
  std::array<int64_t, 8> ReclaimableAt1Mb{};
  TDiscardKinds DiscardableKinds;
  int64_t DiscardableBytes = 0;

  // The 1 MiB figure for the selection.
  int64_t Reclaimable(const TDiscardSelection& discards) const;
  int64_t ReclaimableNoDiscards() const { return ReclaimableAt1Mb[0]; }
  int64_t ReclaimableAllDiscards() const { return ReclaimableAt1Mb[7]; }
};

inline constexpr int64_t AnalysisBlockSize = 1048576;

// Opens the image (cfAuto detects the format), analyses it and closes it.
std::unique_ptr<TAnalysis> AnalyseImage(const std::string& fileName,
                                        TContainerFormat format = TContainerFormat::cfAuto);
// Analyses an opened container; the walk's maps go to the caller (FreeVolumeMaps), and the
// layout too when asked for. present, when given, is the container's presence map and is
// reused; otherwise one is built for the call.
std::unique_ptr<TAnalysis> AnalyseContainer(const TContainer& container, TVolumeMapArray& maps,
                                            const TPresentBlocks* present = nullptr);
// ReclaimableBytes of a plan built from these arguments (block size 0: the container's).
int64_t ReclaimableAt(const TContainer& container, const TVolumeMapArray& maps,
                      const TDiscardSelection& discards, int64_t blockSize,
                      const TPresentBlocks* present = nullptr);

// True when Kind is not fkUnknown or Reason is empty.
bool VolumeReportIsPlain(const TVolumeReport& report);

// Unit names by index: "B", "KB", "MB", "GB", "TB".
void SplitByteSize(int64_t value, int64_t& amount, int32_t& unit);
// "1023 B", "1.5 KB", "1.0 MB" ...
std::string FormatByteSize(int64_t value);
// FormatByteSize's form rounded up instead of down, and from whole KiB (ulimit -f counts in
// them): a limit set to the size shown, in bytes or in KiB, holds value.
std::string FormatByteSizeAtLeast(int64_t value);
// part * 100 div whole; -1 when whole <= 0.
int32_t PercentOf(int64_t part, int64_t whole);

}  // namespace pelmor
