#pragma once
// The trim plan: which blocks of an output of a given block size are live (must be
// written), built from an opened image, the volume maps of its disk walk and a discard
// selection. Everything outside a recognised file system's cluster area is live.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/bits.h"
#include "engine/core/blockset.h"
#include "engine/core/extents.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

// The present blocks (those that store data) of a source container. Built once from the
// container's block runs and shared by every plan of that container, so plans never ask
// the container block by block again; it costs what the image holds (a few runs for a
// nearly empty disk), never more than one bit per block.
class TPresentBlocks {
 public:
  explicit TPresentBlocks(const TContainer& container);
  const TBlockSet& Blocks() const { return blocks_; }
  int64_t BlockSize() const { return blockSize_; }

 private:
  TBlockSet blocks_;
  int64_t blockSize_ = 0;
};

// How much of a plan to build. pdFreeSpace stops after the volume bits and the mapped
// ranges: enough for FreeExtents (what the read-back verification needs), without the
// presence map, the live map and the statistics (which stay empty and 0).
enum class TPlanDetail : int32_t { pdFull, pdFreeSpace };

// Immutable once built. Borrows the container and the maps (and a shared TPresentBlocks when
// one is given); it must be freed before them.
class TTrimPlan {
 public:
  // blockSize 0 takes the container's. Raises EPmrError "Block size %d is not a power of
  // two", "Volume %d maps beyond the disk", "Volume %d overlaps another mapped volume"
  // (zero-based map index); bit-vector and extent errors pass through.
  TTrimPlan(const TContainer& container, const TVolumeMapArray& maps,
            const TDiscardSelection& discards, int64_t blockSize,
            const TPresentBlocks* present = nullptr, TPlanDetail detail = TPlanDetail::pdFull);
  ~TTrimPlan();
  TTrimPlan(const TTrimPlan&) = delete;
  TTrimPlan& operator=(const TTrimPlan&) = delete;

  const TContainer& Container() const { return container_; }
  const TVolumeMapArray& Maps() const { return maps_; }
  // Allocated clusters of map i less the clusters of discarded files; null for a map that
  // is not mapped (no allocation vector, or virtual). Borrowed from the map when nothing
  // of it is discarded; otherwise a copy made on this request: the plan itself works from
  // the borrowed map and the discarded extents, so a large bitmap is never copied to plan.
  const TBitVector* VolumeBits(size_t index) const;
  // Disk byte ranges covered by mapped volumes, normalized.
  const TExtentArray& Mapped() const { return mapped_; }
  int64_t BlockSize() const { return blockSize_; }
  int64_t BlockCount() const { return blockCount_; }
  const TBlockSet& Live() const { return live_; }

  int64_t BlocksWithData() const { return blocksWithData_; }
  int64_t LiveBlocks() const { return liveBlocks_; }
  int64_t LiveBlocksWithData() const { return liveBlocksWithData_; }
  int64_t LiveBytes() const { return liveBytes_; }
  int64_t FreeableBlocks() const { return freeableBlocks_; }
  int64_t ReclaimableBytes() const { return reclaimableBytes_; }
  int64_t DiscardedClusters() const { return discardedClusters_; }
  int64_t DiscardedBytes() const { return discardedBytes_; }

  // First live block at or after from, -1 when none.
  int64_t NextLiveBlock(int64_t from) const;
  // True when a source block overlapping the output block is present.
  bool HasPresentSource(int64_t block) const;
  // First output block at or after from that meets a present source block, -1 when none.
  int64_t NextPresentSourceBlock(int64_t from) const;
  // Live blocks in [first, first + count).
  int64_t LiveBlocksIn(int64_t first, int64_t count) const;
  // Aligned runs of n blocks that hold a live block meeting a present source block: the
  // runs into which the rebuild hands the writer a block, as data or as zeros.
  int64_t RunsWritten(int64_t n) const;
  // What the rebuild will hand a writer, for the writer class's sizes; refers to this plan.
  TOutputShape OutputShape() const;
  // Byte ranges of [start, start + length) in clusters of mapped volumes that are not in
  // VolumeBits (free, or of discarded files); normalized, absolute disk offsets.
  TExtentArray FreeExtents(int64_t start, int64_t length) const;
  // The same into a caller's array (emptied first, its capacity kept), so loops over many
  // blocks allocate nothing.
  void FreeExtentsInto(int64_t start, int64_t length, TExtentArray& ranges) const;
  // Stored source bytes of the output block's range.
  int64_t StoredBytesOfBlock(int64_t block) const;
  // Bytes of output block b: min(BlockSize, VirtualSize - b * BlockSize).
  int64_t BlockLength(int64_t block) const;

 private:
  void MarkLive(int64_t start, int64_t length);
  void BuildLive();
  void CountStatistics();

  const TContainer& container_;
  const TVolumeMapArray& maps_;
  // Calls fn(first, end) for the pieces of clusters [first, end) of map i outside its
  // discarded extents, in order.
  template <typename F>
  void ForEachKept(size_t i, int64_t first, int64_t end, F&& fn) const;

  std::vector<const TBitVector*> volumeBits_;  // the maps' own allocation, borrowed
  std::vector<TExtentArray> discarded_;        // per map, clusters, normalized
  mutable std::vector<std::unique_ptr<TBitVector>> ownedBits_;  // VolumeBits copies
  TExtentArray mapped_;
  int64_t blockSize_ = 0;
  int64_t blockCount_ = 0;
  TBlockSet live_;
  std::unique_ptr<TPresentBlocks> ownPresent_;
  const TPresentBlocks* present_ = nullptr;

  int64_t blocksWithData_ = 0;
  int64_t liveBlocks_ = 0;
  int64_t liveBlocksWithData_ = 0;
  int64_t liveBytes_ = 0;
  int64_t freeableBlocks_ = 0;
  int64_t reclaimableBytes_ = 0;
  int64_t discardedClusters_ = 0;
  int64_t discardedBytes_ = 0;
};

}  // namespace pelmor
