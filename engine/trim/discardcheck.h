#pragma once
// Before a trim treats a page or swap file as free, it makes sure no other file of the
// volume claims the same clusters: a swap file cross-linked onto a regular file (damage a
// clean flag does not reveal) would otherwise have that file's data zeroed, and the
// verification leaves discarded ranges out. The walk of the volume's files runs only when a
// discard is asked for.
#include "engine/containers/container.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/analyse.h"

namespace pelmor {

// For each map with a discard the selection asks for: when another file claims one of the
// discarded clusters, or the volume's files cannot be walked, every discard of that volume
// is dropped (the volume is trimmed as without them) and a note says why, on the map and on
// the analysis's report of the volume (when given). ext volumes are walked; others are left
// as they are.
void DropSharedDiscards(const TContainer& container, TVolumeMapArray& maps,
                        const TDiscardSelection& discards, TAnalysis* analysis);

}  // namespace pelmor
