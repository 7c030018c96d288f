#pragma once
// The disk walk: the partitioning of a virtual disk and one volume map per layout entry.
// It uses both the partition readers (engine/volumes) and the file-system readers, so it
// lives in the higher of the two layers.
#include "engine/filesystems/volume.h"
#include "engine/volumes/partition.h"

namespace pelmor {

class TContainer;

// Reads the partitioning and every volume. Entry i of layout.Partitions is described by map i
// of the result; the caller owns both. A damaged volume becomes an untouched map and the walk
// goes on; table faults and every refusal (EDeclined) end it, with no map left behind. A
// disk without partitioning gets one entry when a reader recognises its content, even one
// it finds damaged (its map carries the reason); unrecognised content gives no entry.
// Stops (ECancelled) between volumes when the thread's TStopScope sink is cancelled.
TVolumeMapArray WalkDisk(const TContainer& container, TDiskLayout& layout);

inline constexpr std::string_view BarePhysicalVolumeTypeText = "LVM physical volume without partition table";
inline constexpr std::string_view LogicalVolumeTypeText = "LVM logical volume";

}  // namespace pelmor
