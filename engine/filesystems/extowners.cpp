// Who else claims a swap file's clusters: a walk over every in-use inode, run when the root
// directory holds a swap file.
#include <algorithm>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/filesystems/ext.h"

namespace pelmor {

namespace {

constexpr uint16_t GroupInodeUninit = 0x1;
constexpr int64_t ResizeInode = 7;  // maps the reserved descriptor blocks, not file data

// Block extents (from FirstDataBlock) as clusters of the map.
TExtentArray BlocksToClusters(const TExtentArray& blocks, int64_t ratio) {
  TExtentList clusters;
  for (const TExtent& extent : blocks) {
    const int64_t first = extent.Start / ratio;
    const int64_t last = (extent.Start + extent.Length + ratio - 1) / ratio - 1;
    clusters.Add(first, last - first + 1);
  }
  return clusters.ToArray();
}

}  // namespace

std::vector<std::string> TExt::FindClusterOwners(const TDiscardableArray& files) {
  std::vector<std::string> owners(files.size());
  std::vector<int64_t> own;  // the discardables' own inodes
  for (const TDiscardable& d : files) own.push_back(d.FileId);
  const std::string name = "ext inode walk";
  for (int64_t g = 0; g < GroupCount; ++g) {
    const TExtGroup group = ReadGroup(g);
    if ((group.Flags & GroupInodeUninit) != 0) continue;
    const TBytes bitmap = ReadBlock(group.InodeBitmap, "ext inode bitmap");
    const int64_t bits = std::min<int64_t>(InodesPerGroup, static_cast<int64_t>(bitmap.size()) * 8);
    for (int64_t i = 0; i < bits; ++i) {
      if ((bitmap[static_cast<size_t>(i / 8)] & (1u << (i % 8))) == 0) continue;
      const int64_t n = g * InodesPerGroup + i + 1;
      if (n == ResizeInode || std::find(own.begin(), own.end(), n) != own.end()) continue;
      const TBytes inode = ReadInode(n);
      const TParseBuffer buffer(name, inode, 0);
      const uint32_t type = buffer.ReadU16(0) >> 12;
      const uint32_t links = buffer.ReadU16(26);
      const uint32_t sectors = buffer.ReadU32(28);
      if (links == 0 || sectors == 0) continue;  // deleted, or owns no block at all

      TExtentList blocks;
      // Regular files, folders and long symbolic links map data; the others own no block
      // beyond an extended-attribute block.
      if (type == 8 || type == 4 || type == 10)
        for (const TExtent& extent : RunsToExtents(FileRuns(n, inode, name)))
          blocks.Add(extent.Start, extent.Length);
      const int64_t xattr = static_cast<int64_t>(buffer.ReadU32(104)) |
                            (static_cast<int64_t>(buffer.ReadU16(118)) << 32);
      if (xattr != 0) {
        const int64_t r = xattr - FirstDataBlock;
        if (r < 0 || r >= BlocksCount - FirstDataBlock)
          throw EParseError(Format("ext inode %d: attribute block %d lies outside the file system",
                                   {n, xattr}));
        blocks.Add(r, 1);
      }
      const TExtentArray clusters = BlocksToClusters(blocks.ToArray(), ClusterRatio);
      for (size_t k = 0; k < files.size(); ++k)
        if (owners[k].empty() && !IntersectExtents(clusters, files[k].Extents).empty())
          owners[k] = Format("inode %d", {n});
    }
  }
  return owners;
}

}  // namespace pelmor
