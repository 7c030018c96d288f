// Who else claims a page or hibernation file's clusters: a walk over every in-use MFT entry,
// run when the root directory holds such a file.
#include <algorithm>
#include <cstring>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/filesystems/ntfs.h"

namespace pelmor {

namespace {
constexpr int64_t OwnerWalkChunk = 1 << 20;  // bytes of $MFT read at once
}

std::vector<std::string> TNtfs::FindClusterOwners(const TDiscardableArray& files) const {
  std::vector<std::string> owners(files.size());
  std::vector<int64_t> own;  // the discardables' entries; their extension entries name them
  for (const TDiscardable& d : files) own.push_back(d.FileId);
  auto isOwn = [&](int64_t index) { return std::find(own.begin(), own.end(), index) != own.end(); };
  if (MftEntrySize <= 0) return owners;
  const int64_t count = MftSize / MftEntrySize;
  const int64_t perChunk = std::max<int64_t>(1, OwnerWalkChunk / MftEntrySize);
  TBytes chunk;
  for (int64_t first = 0; first < count; first += perChunk) {
    const int64_t n = std::min(perChunk, count - first);
    chunk.resize(static_cast<size_t>(n * MftEntrySize));
    ReadRuns(Geometry, MftRuns, MftSize, first * MftEntrySize, chunk.data(), n * MftEntrySize,
             "NTFS $MFT");
    for (int64_t k = 0; k < n; ++k) {
      const int64_t index = first + k;
      const uint8_t* raw = chunk.data() + k * MftEntrySize;
      // Entries never used hold no signature; the in-use flag lies before the first fix-up.
      if (isOwn(index) || std::memcmp(raw, "FILE", 4) != 0 || (raw[22] & 1) == 0) continue;
      const TParseBuffer entry = ApplyFixups(TBytes(raw, raw + MftEntrySize), "FILE",
                                             Format("MFT entry %d", {index}), index * MftEntrySize);
      const int64_t base = static_cast<int64_t>(entry.ReadU64(32) & 0xFFFFFFFFFFFFull);
      if (base != 0 && isOwn(base)) continue;  // an extension entry of a discardable
      for (const TNtfsAttribute& attribute : ParseAttributes(entry)) {
        if (!attribute.NonResident) continue;
        TExtentList owned;
        for (const TExtent& extent : RunsToExtents(attribute.Runs)) owned.Add(extent.Start, extent.Length);
        const TExtentArray clusters = owned.ToArray();
        for (size_t i = 0; i < files.size(); ++i)
          if (owners[i].empty() && !IntersectExtents(clusters, files[i].Extents).empty())
            owners[i] = Format("MFT entry %d", {index});
      }
    }
  }
  return owners;
}

}  // namespace pelmor
