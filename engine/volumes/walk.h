#pragma once
// The disk walk: the partitioning of a virtual disk and one volume map per layout entry.
#include "engine/filesystems/volume.h"
#include "engine/volumes/partition.h"

namespace pelmor {

class TContainer;

// Reads the partitioning and every volume. Entry i of layout.Partitions is described by map i
// of the result; the caller owns both. A damaged volume becomes an untouched map and the walk
// goes on; table faults and every refusal (EDeclined) end it, with no map left behind.
TVolumeMapArray WalkDisk(const TContainer& container, TDiskLayout& layout);

inline constexpr std::string_view BareVolumeTypeText = "Volume without partition table";
inline constexpr std::string_view BarePhysicalVolumeTypeText =
    "LVM physical volume without partition table";
inline constexpr std::string_view LogicalVolumeTypeText = "LVM logical volume";

}  // namespace pelmor
