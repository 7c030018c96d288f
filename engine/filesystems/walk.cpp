#include "engine/filesystems/walk.h"

#include <utility>

#include "engine/containers/container.h"
#include "engine/containers/view.h"
#include "engine/core/progress.h"
#include "engine/volumes/lvm.h"
#include "engine/volumes/probe.h"
#include "engine/filesystems/thinpool.h"

namespace pelmor {

namespace {

// A bare LVM physical volume: an LVM label in the first four sectors of a disk without
// partitioning makes the scheme psVolume with one entry for the whole disk.
bool AddBarePhysicalVolume(const TContainer& container, TDiskLayout& layout) {
  const int64_t size = container.VirtualSize();
  if (!HasLvmLabelAt(container, 0, size)) return false;
  layout.Scheme = TPartitionScheme::psVolume;
  TPartition partition;
  InitPartition(partition, 0, size);
  partition.TypeText = std::string(BarePhysicalVolumeTypeText);
  AddPartition(layout, partition);
  return true;
}

// An entry that carries a valid LVM label is a physical volume whatever stale file-system
// signature an earlier use left on it: it is not handed to the file-system readers (which
// could take the old file system for live, or refuse the image for its old state), and the
// LVM phase gives its map the reason.
std::unique_ptr<TVolumeMap> ReadEntry(const TContainer& container, const TPartition& partition) {
  if (HasValidLvmLabelAt(container, partition.Start, partition.Length))
    return CreateVolumeMap(partition.Start, partition.Length, "", TReasonKind::rkKeptAsIs);
  return ReadVolume(container, partition.Start, partition.Length);
}

// The entries and maps of one logical volume: one per segment, read through a view.
void AddLvmVolume(const TContainer& container, const TLvmVolume& volume, TDiskLayout& layout,
                  TVolumeMapArray& maps) {
  if (volume.Segments.empty()) return;
  const std::string name = volume.VgName + "/" + volume.LvName;
  AddLvmPartitions(volume, std::string(LogicalVolumeTypeText), name, layout);
  if (!volume.Reason.empty()) {
    for (const TLvmSegment& s : volume.Segments)
      AddVolumeMap(maps, CreateVolumeMap(s.DiskOffset, s.Length, volume.Reason, volume.ReasonKind));
    return;
  }
  const TContainerView view(container, SegmentsToPieces(volume), name);
  const std::unique_ptr<TVolumeMap> map = ReadVolume(view, 0, volume.Size);
  for (const TLvmSegment& s : volume.Segments)
    AddVolumeMap(maps, MapVolumePiece(*map, s.LvOffset, s.Length, s.DiskOffset));
}

// The LVM phase: marks the first `partitionCount` entries that hold an LVM label as
// physical volumes, then appends the entries and maps of the visible logical volumes and
// thin pools, in pairs. Damaged LVM metadata ends only the LVM reading: its message goes on
// the physical volumes, whose bytes are all kept, and the groups completed before it are
// still read.
void AddLvmVolumes(const TContainer& container, TDiskLayout& layout, TVolumeMapArray& maps,
                   size_t partitionCount) {
  std::string faultText;
  TReasonKind faultKind = TReasonKind::rkKeptAsIs;
  TLvmVolumes volumes;
  try {
    ReadLvmVolumes(container, layout, volumes);
  } catch (const EParseError& e) {
    faultText = e.Message();
    faultKind = e.Reason();
  }

  for (size_t i = 0; i < partitionCount; ++i) {
    TVolumeMap& map = *maps[i];
    TPartition& partition = layout.Partitions[i];
    if (map.Kind != TFsKind::fkUnknown && map.Kind != TFsKind::fkLuks) continue;
    if (!HasLvmLabelAt(container, partition.Start, partition.Length)) continue;
    if (layout.Scheme == TPartitionScheme::psVolume && partition.Parent == 0 &&
        partition.Start == 0 && partition.Length == container.VirtualSize())
      partition.TypeText = std::string(BarePhysicalVolumeTypeText);
    map.Kind = TFsKind::fkUnknown;
    map.Version.clear();
    map.Label.clear();
    map.Note.clear();
    map.Allocation.reset();
    map.ClusterSize = 0;
    map.ClusterCount = 0;
    map.Discardables.clear();
    map.Reason = faultText.empty() ? "LVM physical volume, its logical volumes follow"
                                   : "LVM physical volume: " + faultText;
    map.ReasonKind = faultKind;
  }

  for (const TLvmVolume& volume : volumes) {
    if (!volume.Visible) continue;
    if (volume.SegType == "thin-pool")
      ReadThinPool(container, volume, volumes, layout, maps);
    else if (volume.SegType != "thin")  // thin volumes are read through their pool
      AddLvmVolume(container, volume, layout, maps);
  }
}

}  // namespace

TVolumeMapArray WalkDisk(const TContainer& container, TDiskLayout& layout) {
  ReadPartitioning(container, layout);
  CheckStop();
  TVolumeMapArray maps;
  const int64_t size = container.VirtualSize();

  if (layout.Scheme == TPartitionScheme::psNone && size >= 1 &&
      !AddBarePhysicalVolume(container, layout)) {
    std::unique_ptr<TVolumeMap> map = ReadVolume(container, 0, size);
    // Nothing recognised: no entries. A volume a reader recognised but could not read
    // (damaged, unsupported) stays as the one entry, so that its reason is shown.
    if (map->Kind == TFsKind::fkUnknown && map->ReasonKind == TReasonKind::rkUnrecognised)
      return maps;
    layout.Scheme = TPartitionScheme::psVolume;
    TPartition partition;
    InitPartition(partition, 0, size);
    partition.TypeText = std::string(BareVolumeTypeText);
    AddPartition(layout, partition);
    AddVolumeMap(maps, std::move(map));
    return maps;
  }

  maps.reserve(layout.Partitions.size());
  for (const TPartition& partition : layout.Partitions) {
    CheckStop();
    AddVolumeMap(maps, ReadEntry(container, partition));
  }
  AddLvmVolumes(container, layout, maps, maps.size());
  return maps;
}

}  // namespace pelmor
