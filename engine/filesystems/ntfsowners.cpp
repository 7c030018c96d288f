// Who else claims a page file's clusters: a walk over every in-use MFT entry, run only when
// a trim is about to discard a page or hibernation file.
#include <cstring>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/filesystems/ntfs.h"

namespace pelmor {

int64_t FindNtfsClusterOwner(const TContainer& container, int64_t start, int64_t length,
                             const TExtentArray& clusters, int64_t except) {
  TNtfs ntfs(container, start, length);
  ntfs.ReadBootSector();
  ntfs.LoadMft();
  const int64_t count = ntfs.MftEntrySize > 0 ? ntfs.MftSize / ntfs.MftEntrySize : 0;
  for (int64_t index = 0; index < count; ++index) {
    if (index == except) continue;
    const int64_t offset = index * ntfs.MftEntrySize;
    TBytes bytes(static_cast<size_t>(ntfs.MftEntrySize));
    ReadRuns(ntfs.Geometry, ntfs.MftRuns, ntfs.MftSize, offset, bytes.data(), ntfs.MftEntrySize,
             "NTFS $MFT");
    // Entries never used hold no signature; the in-use flag lies before the first fix-up.
    if (std::memcmp(bytes.data(), "FILE", 4) != 0 || (bytes[22] & 1) == 0) continue;
    const TParseBuffer entry =
        TNtfs::ApplyFixups(std::move(bytes), "FILE", Format("MFT entry %d", {index}), offset);
    const int64_t base = static_cast<int64_t>(entry.ReadU64(32) & 0xFFFFFFFFFFFFull);
    if (base == except && except != 0) continue;  // an extension entry of the file itself
    for (const TNtfsAttribute& attribute : ntfs.ParseAttributes(entry)) {
      if (!attribute.NonResident) continue;
      TExtentList owned;
      for (const TExtent& extent : RunsToExtents(attribute.Runs)) owned.Add(extent.Start, extent.Length);
      if (!IntersectExtents(owned.ToArray(), clusters).empty()) return index;
    }
  }
  return -1;
}

}  // namespace pelmor
