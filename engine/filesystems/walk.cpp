#include "engine/filesystems/walk.h"

#include <utility>

#include "engine/containers/container.h"
#include "engine/core/progress.h"
#include "engine/volumes/probe.h"

namespace pelmor {

namespace {

// Where a bare LVM physical volume (an LVM label in the first four sectors of a disk
// without partitioning) is recognised: it would make the scheme psVolume with one entry
// "LVM physical volume without partition table". LVM is not read yet, so such a disk
// falls through to the whole-disk read below and its volumes stay untouched.
bool AddBarePhysicalVolume(const TContainer& /*container*/, TDiskLayout& /*layout*/) {
  return false;
}

// The LVM phase: marks the first `partitionCount` entries that hold an LVM label as
// physical volumes, then appends the entries and maps of the visible logical volumes and
// thin pools, in pairs. LVM is not read yet: a partition with an LVM label keeps the map
// its own read gave it (usually "no recognised file system") and nothing is appended.
void AddLvmVolumes(const TContainer& /*container*/, TDiskLayout& /*layout*/,
                   TVolumeMapArray& /*maps*/, size_t /*partitionCount*/) {}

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
    AddVolumeMap(maps, ReadVolume(container, partition.Start, partition.Length));
  }
  AddLvmVolumes(container, layout, maps, maps.size());
  return maps;
}

}  // namespace pelmor
