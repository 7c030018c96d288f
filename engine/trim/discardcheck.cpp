/*
 * Vetoes the discards of a whole volume when another file owns part of the clusters.
 * DropSharedDiscards asks Objection for a reason against each ext or NTFS map with a requested
 * discard; a non-empty reason sets Kept on the map's discardables and is added to its note.
 * Matching volumes of the analysis get the same marks, so report and map agree.
 */
#include "engine/trim/discardcheck.h"

#include <algorithm>

#include "engine/core/errors.h"
#include "engine/filesystems/ext.h"
#include "engine/filesystems/ntfs.h"

namespace pelmor {

namespace {

bool IsExt(TFsKind kind) {
  return kind == TFsKind::fkExt2 || kind == TFsKind::fkExt3 || kind == TFsKind::fkExt4;
}

// Objection treats a kind that is not ext as NTFS, so a kind added here needs its own branch
// there.
bool IsChecked(TFsKind kind) { return IsExt(kind) || kind == TFsKind::fkNtfs; }

bool SameDiscardable(const TDiscardable& a, const TDiscardable& b) {
  return a.Kind == b.Kind && a.Name == b.Name && a.Extents == b.Extents;
}

// Why the discards of a volume cannot go ahead; empty when they can.
std::string Objection(const TContainer& container, const TVolumeMap& map,
                      const TDiscardSelection& discards) {
  for (const TDiscardable& file : map.Discardables) {
    if (!ShouldDiscard(file, discards)) continue;
    try {
      if (IsExt(map.Kind)) {
        const int64_t owner =
            FindExtClusterOwner(container, map.Start, map.Length, file.Extents, file.FileId);
        if (owner != 0)
          return Format("%s shares clusters with inode %d; nothing of this volume was discarded",
                        {file.Name, owner});
      } else {
        // Here 0 is a valid owner, since MFT entry 0 is the MFT itself, so a negative number
        // stands for none; ext has no inode 0 and uses that.
        const int64_t owner =
            FindNtfsClusterOwner(container, map.Start, map.Length, file.Extents, file.FileId);
        if (owner >= 0)
          return Format("%s shares clusters with MFT entry %d; nothing of this volume was "
                        "discarded",
                        {file.Name, owner});
      }
    } catch (const EPmrError& e) {
      // A walk that fails proves nothing about the clusters, so it counts as an objection just
      // like a found owner.
      return Format("the files sharing clusters with %s could not be checked (%s); nothing "
                    "of this volume was discarded",
                    {file.Name, e.Message()});
    }
  }
  return {};
}

}  // namespace

void DropSharedDiscards(const TContainer& container, TVolumeMapArray& maps,
                        const TDiscardSelection& discards, TAnalysis* analysis) {
  for (auto& map : maps) {
    if (!map || !IsChecked(map->Kind)) continue;
    const bool asked = std::any_of(map->Discardables.begin(), map->Discardables.end(),
                                   [&](const TDiscardable& d) { return ShouldDiscard(d, discards); });
    if (!asked) continue;
    const std::string note = Objection(container, *map, discards);
    if (note.empty()) continue;
    if (analysis) {
      for (auto& volume : analysis->Volumes) {
        // The volume is recognised by its kind and an equal list of discardables in the same
        // order. The sizes are compared first because this form of std::equal reads as many
        // elements from the second list as the first has.
        if (volume.Kind != map->Kind || volume.Discardables.size() != map->Discardables.size() ||
            !std::equal(volume.Discardables.begin(), volume.Discardables.end(),
                        map->Discardables.begin(), SameDiscardable))
          continue;
        for (auto& file : volume.Discardables) file.Kept = true;
        volume.Note = volume.Note.empty() ? note : volume.Note + "; " + note;
      }
    }
    for (auto& file : map->Discardables) file.Kept = true;
    map->Note = map->Note.empty() ? note : map->Note + "; " + note;
  }
}

}  // namespace pelmor
