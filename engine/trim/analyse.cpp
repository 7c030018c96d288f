/*
 * Walks the volumes of a container, copies what it learns into a TAnalysis and works out how many
 * bytes a trim would free for each choice of discardable files. The figures come from trim plans
 * that are built only for their totals, all sharing one presence map. The volume maps are handed
 * to the caller, who releases them, while the analysis refers to none of them. The rest turns byte
 * counts and shares into the numbers and texts that reports show.
 */
#include "engine/trim/analyse.h"

#include "engine/containers/open.h"
#include "engine/trim/plan.h"
#include "engine/filesystems/walk.h"

namespace pelmor {

namespace {

// SplitByteSize and FormatByteSizeAtLeast stop at unit 4, which keeps the index inside this table.
constexpr const char* UnitNames[] = {"B", "KB", "MB", "GB", "TB"};

// The inverse of DiscardSelectionIndex: index 5 is 4 + 1, so Page and Swap are set and Hibernation
// is not. Both must change together, as the table in TAnalysis is laid out by them.
TDiscardSelection SelectionOfIndex(int32_t index) {
  return TDiscardSelection{(index & 4) != 0, (index & 2) != 0, (index & 1) != 0};
}

void FillVolumeReport(TVolumeReport& report, const TPartition& partition, const TVolumeMap& map) {
  report.Partition = partition;
  report.Kind = map.Kind;
  report.Label = map.Label;
  report.Version = map.Version;
  report.Note = map.Note;
  report.ClusterSize = map.ClusterSize;
  report.Discardables = map.Discardables;
  report.Reason = map.Reason;
  report.ReasonKind = map.ReasonKind;
  report.TotalBytes = map.TotalBytes();
  report.UsedBytes = map.UsedClusters() * map.ClusterSize;
  report.FreeBytes = map.FreeClusters() * map.ClusterSize;
}

}  // namespace

int32_t DiscardSelectionIndex(const TDiscardSelection& discards) {
  return (discards.Page ? 4 : 0) + (discards.Hibernation ? 2 : 0) + (discards.Swap ? 1 : 0);
}

int64_t TAnalysis::Reclaimable(const TDiscardSelection& discards) const {
  return ReclaimableAt1Mb[static_cast<size_t>(DiscardSelectionIndex(discards))];
}

int64_t ReclaimableAt(const TContainer& container, const TVolumeMapArray& maps,
                      const TDiscardSelection& discards, int64_t blockSize,
                      const TPresentBlocks* present) {
  TTrimPlan plan(container, maps, discards, blockSize, present);
  return plan.ReclaimableBytes();
}

// Whatever maps held is released first. On failure the new maps are released too and the exception
// goes on, so the caller never receives maps without an analysis.
std::unique_ptr<TAnalysis> AnalyseContainer(const TContainer& container, TVolumeMapArray& maps,
                                            const TPresentBlocks* present) {
  FreeVolumeMaps(maps);
  auto analysis = std::make_unique<TAnalysis>();
  try {
    analysis->FileName = container.File() ? container.File()->Name() : container.Name();
    analysis->FileSize = container.FileSize();
    analysis->SizeOnDisk = container.SizeOnDisk();
    analysis->Files = container.Files();
    analysis->Layout = container.Layout();
    analysis->Info = container.Info();
    analysis->Format = container.Format();
    analysis->VirtualSize = container.VirtualSize();
    analysis->SectorSize = container.SectorSize();
    analysis->BlockSize = container.BlockSize();
    analysis->BlockCount = container.BlockCount();
    analysis->BlockCounts = container.BlockCounts();

    TDiskLayout layout;
    maps = WalkDisk(container, layout);
    analysis->Partitioning = layout.Scheme;

    analysis->Volumes.resize(maps.size());
    for (size_t i = 0; i < maps.size(); ++i) {
      // Maps and partitions are matched by position; a map beyond the end of the partition list
      // gets a default partition.
      const TPartition partition = i < layout.Partitions.size() ? layout.Partitions[i] : TPartition{};
      FillVolumeReport(analysis->Volumes[i], partition, *maps[i]);
      analysis->DiscardableBytes += maps[i]->DiscardableClusters() * maps[i]->ClusterSize;
    }

    // The presence map is built once and shared by every plan below.
    std::unique_ptr<TPresentBlocks> ownPresent;
    if (!present) {
      ownPresent = std::make_unique<TPresentBlocks>(container);
      present = ownPresent.get();
    }

    // A kind counts only if some file of that kind would really be discarded with everything
    // selected, not merely because it is listed.
    for (const auto& map : maps)
      for (const auto& file : map->Discardables)
        if (ShouldDiscard(file, AllDiscards)) analysis->DiscardableKinds.Include(file.Kind);

    const TDiscardKinds& kinds = analysis->DiscardableKinds;
    // Kinds that the image lacks are dropped from the selection, and the figure is copied from the
    // reduced index. That index has a subset of the bits, so it is never larger and is already
    // filled in when the loop ascends. With only a page file, plans are built for 0 and 4; 5, 6
    // and 7 copy from 4.
    for (int32_t index = 0; index < 8; ++index) {
      const TDiscardSelection requested = SelectionOfIndex(index);
      const TDiscardSelection effective{
          requested.Page && kinds.Contains(TDiscardKind::dkPageFile),
          requested.Hibernation && kinds.Contains(TDiscardKind::dkHibernation),
          requested.Swap && kinds.Contains(TDiscardKind::dkSwap)};
      const int32_t effectiveIndex = DiscardSelectionIndex(effective);
      analysis->ReclaimableAt1Mb[static_cast<size_t>(index)] =
          effectiveIndex == index
              ? ReclaimableAt(container, maps, requested, AnalysisBlockSize, present)
              : analysis->ReclaimableAt1Mb[static_cast<size_t>(effectiveIndex)];
    }

    // At a block size of 1 MiB the table already holds both answers, for nothing and for
    // everything discarded. Otherwise a plan at the container's own size is needed, and a second
    // one only if there is something to discard.
    if (container.BlockSize() == AnalysisBlockSize) {
      analysis->ReclaimableAtBlockSize = analysis->ReclaimableAt1Mb[0];
      analysis->ReclaimableAtBlockSizeWithDiscards = analysis->ReclaimableAt1Mb[7];
    } else {
      analysis->ReclaimableAtBlockSize = ReclaimableAt(container, maps, NoDiscards, 0, present);
      analysis->ReclaimableAtBlockSizeWithDiscards = analysis->ReclaimableAtBlockSize;
      if (!kinds.Empty())
        analysis->ReclaimableAtBlockSizeWithDiscards =
            ReclaimableAt(container, maps, AllDiscards, 0, present);
    }
  } catch (...) {
    FreeVolumeMaps(maps);
    throw;
  }
  return analysis;
}

// The maps are released while the container is still open; if the analysis throws,
// AnalyseContainer has already released them.
std::unique_ptr<TAnalysis> AnalyseImage(const std::string& fileName, TContainerFormat format) {
  auto container = OpenImage(fileName, format);
  TVolumeMapArray maps;
  auto analysis = AnalyseContainer(*container, maps);
  FreeVolumeMaps(maps);
  return analysis;
}

bool VolumeReportIsPlain(const TVolumeReport& report) {
  return report.Kind != TFsKind::fkUnknown || report.Reason.empty();
}

// Below 1024, negatives included, amount is in bytes; from there on it is in tenths of the unit,
// cut off. 1536 gives 15360 / 1024 = 15, shown as 1.5 KB. 1048576 gives 10240, which is above
// 1023.9, so it becomes 10 in MB.
void SplitByteSize(int64_t value, int64_t& amount, int32_t& unit) {
  unit = 0;
  amount = value;
  if (value < 1024) return;
  amount = static_cast<int64_t>(static_cast<__int128>(value) * 10 / 1024);
  unit = 1;
  while (amount > 10239 && unit < 4) {
    amount /= 1024;
    ++unit;
  }
}

std::string FormatByteSize(int64_t value) {
  int64_t amount = 0;
  int32_t unit = 0;
  SplitByteSize(value, amount, unit);
  if (unit == 0) return Format("%d %s", {amount, UnitNames[0]});
  return Format("%d.%d %s", {amount / 10, amount % 10, UnitNames[unit]});
}

// 1100 bytes become 2048 and are shown as 2.0 KB. 1048575 becomes 1048576, or 10240 tenths of a
// KB, and moves on to 1.0 MB. The 128-bit type leaves room for the rounding and the factor of ten.
std::string FormatByteSizeAtLeast(int64_t value) {
  if (value <= 0) return FormatByteSize(value);
  const __int128 bytes = (static_cast<__int128>(value) + 1023) / 1024 * 1024;
  // Tenths of a unit, rounded up; a round-up to 1024.0 goes on to the next unit.
  __int128 unitBytes = 1024;
  int32_t unit = 1;
  __int128 tenths = (bytes * 10 + unitBytes - 1) / unitBytes;
  while (tenths > 10239 && unit < 4) {
    unitBytes *= 1024;
    ++unit;
    tenths = (bytes * 10 + unitBytes - 1) / unitBytes;
  }
  const int64_t amount = static_cast<int64_t>(tenths);
  return Format("%d.%d %s", {amount / 10, amount % 10, UnitNames[unit]});
}

// Cuts off, so 999 of 1000 is 99 and 100 appears only once part reaches whole. The product is
// taken in 128 bits, as part * 100 can exceed 64.
int32_t PercentOf(int64_t part, int64_t whole) {
  if (whole <= 0) return -1;
  return static_cast<int32_t>(static_cast<__int128>(part) * 100 / whole);
}

}  // namespace pelmor
