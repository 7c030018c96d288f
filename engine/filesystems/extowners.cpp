// Who else claims a swap file's clusters: a walk over every in-use inode, run only when a
// trim is about to discard a swap file.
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

int64_t FindExtClusterOwner(const TContainer& container, int64_t clusterZero, int64_t length,
                            const TExtentArray& clusters, int64_t except) {
  // Cluster 0 is the volume's first data block: block 1 on volumes of 1 KiB blocks.
  int64_t start = clusterZero;
  for (const int64_t candidate : {clusterZero, clusterZero - 1024}) {
    if (candidate < 0) continue;
    uint8_t magic[2] = {};
    container.ReadAt(candidate + 1024 + 56, magic, 2);
    if (magic[0] == 0x53 && magic[1] == 0xEF) {
      start = candidate;
      break;
    }
  }
  TExt ext(container, start, length + (clusterZero - start));
  ext.ReadSuperblock();
  if (ext.FirstDataBlock * ext.BlockSize != clusterZero - start)
    throw EParseError("ext volume does not start where its map says");

  const std::string name = "ext inode walk";
  for (int64_t g = 0; g < ext.GroupCount; ++g) {
    const TExtGroup group = ext.ReadGroup(g);
    if ((group.Flags & GroupInodeUninit) != 0) continue;
    const TBytes bitmap = ext.ReadBlock(group.InodeBitmap, "ext inode bitmap");
    const int64_t bits = std::min<int64_t>(ext.InodesPerGroup, static_cast<int64_t>(bitmap.size()) * 8);
    for (int64_t i = 0; i < bits; ++i) {
      if ((bitmap[static_cast<size_t>(i / 8)] & (1u << (i % 8))) == 0) continue;
      const int64_t n = g * ext.InodesPerGroup + i + 1;
      if (n == except || n == ResizeInode) continue;
      const TBytes inode = ext.ReadInode(n);
      const TParseBuffer buffer(name, inode, 0);
      const uint32_t type = buffer.ReadU16(0) >> 12;
      const uint32_t links = buffer.ReadU16(26);
      const uint32_t sectors = buffer.ReadU32(28);
      if (links == 0 || sectors == 0) continue;  // deleted, or owns no block at all

      TExtentList blocks;
      // Regular files, folders and long symbolic links map data; the others own no block
      // beyond an extended-attribute block.
      if (type == 8 || type == 4 || type == 10)
        for (const TExtent& extent : RunsToExtents(ext.FileRuns(n, inode, name)))
          blocks.Add(extent.Start, extent.Length);
      const int64_t xattr = static_cast<int64_t>(buffer.ReadU32(104)) |
                            (static_cast<int64_t>(buffer.ReadU16(118)) << 32);
      if (xattr != 0) {
        const int64_t r = xattr - ext.FirstDataBlock;
        if (r < 0 || r >= ext.BlocksCount - ext.FirstDataBlock)
          throw EParseError(Format("ext inode %d: attribute block %d lies outside the file system",
                                   {n, xattr}));
        blocks.Add(r, 1);
      }
      if (!IntersectExtents(BlocksToClusters(blocks.ToArray(), ext.ClusterRatio), clusters).empty())
        return n;
    }
  }
  return 0;
}

}  // namespace pelmor
