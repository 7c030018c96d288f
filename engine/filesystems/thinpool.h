#pragma once
// Thin pools in the disk walk: the pool's metadata volume is kept, its data volume becomes
// one map whose clusters ("units") are used when any thin volume's file system uses them,
// and every thin volume is read through its mapping and shown as a virtual volume.
#include "engine/filesystems/volume.h"
#include "engine/volumes/lvm.h"
#include "engine/volumes/partition.h"

namespace pelmor {

class TContainer;

inline constexpr std::string_view ThinMetadataTypeText = "LVM thin pool metadata";
inline constexpr std::string_view ThinPoolTypeText = "LVM thin pool";
inline constexpr std::string_view ThinVolumeTypeText = "LVM thin volume";

// Appends the rows and maps of one visible "thin-pool" volume. A pool that cannot be read
// (pre-check reasons, damaged metadata) is kept whole with its reason; EDeclined (needs
// check, transaction mismatch, counts that disagree, a merging or unknown thin volume) and
// the readers' own refusals end the walk.
void ReadThinPool(const TContainer& disk, const TLvmVolume& pool, const TLvmVolumes& volumes,
                  TDiskLayout& layout, TVolumeMapArray& maps);

}  // namespace pelmor
