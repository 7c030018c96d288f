/*
 * Works out which blocks of a trimmed image must be kept and how many stored bytes the others
 * would give back. The constructor checks the block size and the volume maps and collects the
 * clusters of discarded files. Unless only free space is wanted, BuildLive then marks each output
 * block that touches kept data, and CountStatistics weighs those marks against the blocks present
 * in the source. Bytes outside a usable volume map count as kept. Allocation vectors are borrowed
 * from the maps and must outlive the plan.
 */
#include "engine/trim/plan.h"

#include <algorithm>

#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/progress.h"

namespace pelmor {

TPresentBlocks::TPresentBlocks(const TContainer& container)
    : blocks_(container.BlockCount()), blockSize_(container.BlockSize()) {
  const int64_t count = container.BlockCount();
  for (int64_t i = 0; i < count;) {
    CheckStop();  // many runs on a large fragmented disk
    // Asking for all remaining blocks lets a long stretch of one state be handled in few calls.
    // The loop advances by the returned count, so it needs each run to cover at least one block.
    const TBlockRun run = container.BlockRun(i, count - i);
    if (run.State == TBlockState::bsPresent) blocks_.Add(i, run.Count);
    i += run.Count;
  }
}

namespace {

// A map whose clusters the plan may free: it has an allocation vector that describes every
// cluster, a usable cluster size, and real disk positions.
bool IsMapped(const TVolumeMap& map) {
  if (!map.Allocation || map.Virtual) return false;
  // A vector shorter than the cluster count, or no cluster size, would leave clusters
  // described by nothing: keep such a volume whole rather than free them.
  if (map.ClusterCount < 0) return false;
  // An empty map may pass with a cluster size of 0, so later code must find out that a map is
  // empty before it divides by the size.
  if (map.ClusterCount > 0 && map.ClusterSize <= 0) return false;
  return map.Allocation->Count() >= map.ClusterCount;
}

}  // namespace

TTrimPlan::TTrimPlan(const TContainer& container, const TVolumeMapArray& maps,
                     const TDiscardSelection& discards, int64_t blockSize,
                     const TPresentBlocks* present, TPlanDetail detail)
    : container_(container), maps_(maps) {
  // A block size of 0 selects the container's own; either way the result must be a positive power
  // of two.
  blockSize_ = blockSize == 0 ? container.BlockSize() : blockSize;
  if (blockSize_ <= 0 || !IsPowerOfTwo(static_cast<uint64_t>(blockSize_)))
    throw EPmrError(Format("Block size %d is not a power of two", {blockSize_}));

  const int64_t virtualSize = container.VirtualSize();
  blockCount_ = CeilDiv(virtualSize, blockSize_);
  volumeBits_.assign(maps.size(), nullptr);
  ownedBits_.resize(maps.size());

  TExtentList mapped;
  for (size_t i = 0; i < maps.size(); ++i) {
    const TVolumeMap& map = *maps[i];
    if (!IsMapped(map)) continue;
    int64_t length = 0;
    // The product is checked for overflow and the end is compared by subtraction, so Start plus
    // length is not computed before it is known to fit the disk. The offset arithmetic in
    // BuildLive and FreeExtentsInto relies on this.
    if (__builtin_mul_overflow(static_cast<int64_t>(map.ClusterSize), map.ClusterCount, &length) ||
        map.Start < 0 || length < 0 || map.Start > virtualSize || virtualSize - map.Start < length)
      throw EPmrError(Format("Volume %d maps beyond the disk", {static_cast<int64_t>(i)}));
    // Overlapping volumes must be refused: a cluster free in one could hold data of the other, and
    // FreeExtentsInto would still report it as free.
    if (mapped.Overlaps(map.Start, length))
      throw EPmrError(
          Format("Volume %d overlaps another mapped volume", {static_cast<int64_t>(i)}));
    mapped.Add(map.Start, length);
    // An entry left null marks a volume that is not mapped. It adds nothing to mapped_ either, so
    // BuildLive does not look for free clusters in it.
    volumeBits_[i] = map.Allocation.get();
  }
  mapped_ = mapped.ToArray();

  // Discards: the clusters of discarded files are kept as extents beside the borrowed
  // vector (a volume's vector can be large, and several plans of one analysis share it).
  discarded_.resize(maps.size());
  for (size_t i = 0; i < maps.size(); ++i) {
    if (!volumeBits_[i]) continue;
    const TVolumeMap& map = *maps[i];
    TExtentList clusters;
    for (const auto& file : map.Discardables) {
      if (!ShouldDiscard(file, discards)) continue;
      for (const auto& extent : file.Extents) {
        map.Allocation->CheckRange(extent.Start, extent.Length);
        clusters.Add(extent.Start, extent.Length);
        discardedClusters_ += extent.Length;
        discardedBytes_ += extent.Length * map.ClusterSize;
      }
    }
    discarded_[i] = clusters.ToArray();
  }

  // A plan for free space alone ends here, without live marks or counts. present_ stays null even
  // if a set was passed in, and the present-block queries then ask the container itself.
  if (detail == TPlanDetail::pdFreeSpace) return;
  // A set passed in is borrowed and must outlive the plan; it spares another walk over the
  // container's blocks.
  if (present) {
    present_ = present;
  } else {
    ownPresent_ = std::make_unique<TPresentBlocks>(container);
    present_ = ownPresent_.get();
  }

  BuildLive();
  CountStatistics();
}

TTrimPlan::~TTrimPlan() = default;

// Without discards this returns the borrowed vector itself. Otherwise the first call clones it and
// clears the discarded clusters, and later calls return the same clone, so large vectors are
// copied only when a merged one is asked for.
const TBitVector* TTrimPlan::VolumeBits(size_t index) const {
  const TBitVector* bits = volumeBits_.at(index);
  if (!bits || discarded_[index].empty()) return bits;
  if (!ownedBits_[index]) {
    auto copy = std::make_unique<TBitVector>(bits->Clone());
    for (const TExtent& e : discarded_[index]) copy->SetRange(e.Start, e.Length, false);
    ownedBits_[index] = std::move(copy);
  }
  return ownedBits_[index].get();
}

// Calls fn for the parts of clusters [first, end) that no discarded file covers. With clusters 5
// to 7 discarded, the range [3, 10) gives fn(3, 5) and fn(8, 10). The search starts at the first
// extent that ends after first, which needs the extents sorted and disjoint.
template <typename F>
void TTrimPlan::ForEachKept(size_t i, int64_t first, int64_t end, F&& fn) const {
  const TExtentArray& gone = discarded_[i];
  auto it = std::upper_bound(gone.begin(), gone.end(), first,
                             [](int64_t value, const TExtent& e) { return value < e.End(); });
  int64_t p = first;
  for (; it != gone.end() && it->Start < end; ++it) {
    if (it->Start > p) fn(p, it->Start);
    p = std::max(p, it->End());
  }
  if (p < end) fn(p, end);
}

// The last block may be short: on a disk of 10 bytes with blocks of 4, block 2 has 2 bytes. A
// block past the end gives zero or less, which HasPresentSource tests for.
int64_t TTrimPlan::BlockLength(int64_t block) const {
  const int64_t offset = block * blockSize_;
  return std::min(blockSize_, container_.VirtualSize() - offset);
}

// A single kept byte makes its whole block live. With blocks of 4096, 2000 bytes from offset 3000
// end at byte 4999 and mark blocks 0 and 1.
void TTrimPlan::MarkLive(int64_t start, int64_t length) {
  if (length <= 0) return;
  const int64_t first = start / blockSize_;
  const int64_t last = (start + length - 1) / blockSize_;
  live_.Add(first, last - first + 1);
}

void TTrimPlan::BuildLive() {
  live_ = TBlockSet(blockCount_);

  int64_t position = 0;
  // Bytes before, between and after the mapped volumes are described by no allocation vector, so
  // they are kept. The walk relies on mapped_ being in ascending order.
  for (const auto& range : mapped_) {
    MarkLive(position, range.Start - position);
    position = range.End();
  }
  MarkLive(position, container_.VirtualSize() - position);

  for (size_t i = 0; i < maps_.size(); ++i) {
    const TBitVector* bits = volumeBits_[i];
    if (!bits) continue;
    const TVolumeMap& map = *maps_[i];
    const int64_t clusterSize = map.ClusterSize;
    const int64_t clusterCount = map.ClusterCount;
    const int64_t areaEnd = map.Start + clusterSize * clusterCount;
    int64_t cluster = 0;
    // Run by run: a run of allocated clusters is marked at once, then the search skips to
    // the block after the last one the run touched, so a live block is never searched again.
    while (cluster < clusterCount) {
      CheckStop();
      const int64_t first = bits->FindNext(cluster, true, clusterCount);
      if (first < 0) break;
      int64_t end = bits->FindNext(first, false, clusterCount);
      if (end < 0) end = clusterCount;
      int64_t keptEnd = -1;
      // keptEnd finishes as the end of the last kept piece, which can lie before the end of the
      // run when discarded clusters close it. The skip below must start from there, as the
      // discarded tail makes no block live.
      ForEachKept(i, first, end, [&](int64_t a, int64_t b) {
        MarkLive(map.Start + a * clusterSize, (b - a) * clusterSize);
        keptEnd = b;
      });
      if (keptEnd < 0) {  // the whole run belongs to discarded files
        cluster = end;
        continue;
      }
      const int64_t runEnd = map.Start + keptEnd * clusterSize;
      // The first block boundary at or after the kept end. With a volume at offset 0, clusters of
      // 4096, blocks of 65536 and clusters 0 to 2 kept, runEnd is 12288, next is 65536 and the
      // search resumes at cluster 16.
      const int64_t next = ((runEnd - 1) / blockSize_ + 1) * blockSize_;
      if (next >= areaEnd) break;
      // The division rounds down so that a cluster straddling the boundary is still examined for
      // its part in the next block. Taking at least end keeps the search moving forward.
      cluster = std::max(end, (next - map.Start) / clusterSize);
    }
  }
}

// A block with stored bytes is counted as either live or freeable, so those two counts add up to
// blocksWithData_.
void TTrimPlan::CountStatistics() {
  liveBlocks_ = live_.CountAll();
  blocksWithData_ = liveBlocksWithData_ = liveBytes_ = 0;
  freeableBlocks_ = reclaimableBytes_ = 0;

  // Only output blocks that meet a present source block can hold stored bytes: walk the
  // present source blocks and visit each output block they touch once.
  const TBlockSet& present = present_->Blocks();
  const int64_t sourceBlock = present_->BlockSize();
  if (sourceBlock <= 0 || blockCount_ == 0) return;
  int64_t done = -1;  // last output block counted
  int64_t index = present.FindNext(0);
  while (index >= 0) {
    CheckStop();
    const int64_t firstByte = index * sourceBlock;
    // Starting after done keeps an output block from being counted again when several smaller
    // source blocks fall into it.
    const int64_t firstBlock = std::max(firstByte / blockSize_, done + 1);
    const int64_t lastBlock =
        std::min((firstByte + sourceBlock - 1) / blockSize_, blockCount_ - 1);
    for (int64_t b = firstBlock; b <= lastBlock; ++b) {
      const int64_t stored = StoredBytesOfBlock(b);
      if (stored <= 0) continue;
      ++blocksWithData_;
      if (live_.Get(b)) {
        ++liveBlocksWithData_;
        liveBytes_ += stored;
      } else {
        ++freeableBlocks_;
        reclaimableBytes_ += stored;
      }
    }
    done = std::max(done, lastBlock);
    // Skips source blocks that lie wholly in output blocks already counted. With source blocks of
    // 64 KiB and output blocks of 1 MiB, source block 3 settles output block 0, and the search
    // goes on at source block 16.
    const int64_t nextSource = (done + 1) * blockSize_ / sourceBlock;
    const int64_t from = std::max(index + 1, nextSource);
    if (from >= present.Count()) break;
    index = present.FindNext(from);
  }
}

int64_t TTrimPlan::NextLiveBlock(int64_t from) const {
  if (from >= blockCount_) return -1;
  return live_.FindNext(from);
}

int64_t TTrimPlan::LiveBlocksIn(int64_t first, int64_t count) const {
  return live_.CountSet(first, count);
}

// Divides the output into runs of n blocks and counts those with at least one block that is both
// live and present in the source. With n = 16, a hit at block 20 counts run 1 and the search goes
// on at block 32.
int64_t TTrimPlan::RunsWritten(int64_t n) const {
  if (n <= 0) return 0;
  int64_t runs = 0;
  int64_t from = 0;
  while (from < blockCount_) {
    CheckStop();
    const int64_t present = NextPresentSourceBlock(from);
    if (present < 0) break;
    if (!live_.Get(present)) {
      // The block found is present but not live, so the next live one lies further on; the loop
      // then tests that one for presence.
      from = live_.FindNext(present);
      if (from < 0) break;
      continue;
    }
    ++runs;
    // On to the next run: the rest of this one adds nothing.
    const int64_t run = present / n;
    // Leaving at the last run also keeps (run + 1) * n within the block count, so it cannot
    // overflow for a very large n.
    if (run >= (blockCount_ - 1) / n) break;
    from = (run + 1) * n;
  }
  return runs;
}

TOutputShape TTrimPlan::OutputShape() const {
  TOutputShape shape;
  shape.BlockCount = blockCount_;
  shape.DataBlocks = liveBlocksWithData_;
  shape.BlockSize = blockSize_;
  shape.LiveBytes = liveBytes_;
  // The callback captures this plan, so the shape's RunsWritten must not be called once the plan
  // is gone.
  shape.RunsWritten = [this](int64_t n) { return RunsWritten(n); };
  return shape;
}

int64_t TTrimPlan::NextPresentSourceBlock(int64_t from) const {
  if (from < 0) from = 0;
  if (from >= blockCount_) return -1;
  int64_t sourceBlock = 0;
  if (present_) {
    sourceBlock = present_->BlockSize();
    const int64_t next = present_->Blocks().FindNext(from * blockSize_ / sourceBlock);
    if (next < 0) return -1;
    // A larger source block can begin before from, hence the maximum. With source blocks of 2 MiB
    // and output blocks of 64 KiB, from = 40 falls in source block 1, which starts at output block
    // 32; the answer must still be 40.
    return std::max(from, next * sourceBlock / blockSize_);
  }
  sourceBlock = container_.BlockSize();
  const int64_t next = container_.NextPresentBlock(from * blockSize_ / sourceBlock);
  if (next < 0) return -1;
  return std::max(from, next * sourceBlock / blockSize_);
}

bool TTrimPlan::HasPresentSource(int64_t block) const {
  const int64_t offset = block * blockSize_;
  const int64_t length = BlockLength(block);
  if (length <= 0) return false;
  if (!present_) return container_.AnyBlockPresent(offset, length);
  const int64_t sourceBlock = present_->BlockSize();
  const int64_t first = offset / sourceBlock;
  const int64_t last = (offset + length - 1) / sourceBlock;
  return present_->Blocks().AnySet(first, last - first + 1);
}

int64_t TTrimPlan::StoredBytesOfBlock(int64_t block) const {
  return container_.StoredBytes(block * blockSize_, BlockLength(block));
}

TExtentArray TTrimPlan::FreeExtents(int64_t start, int64_t length) const {
  TExtentArray ranges;
  FreeExtentsInto(start, length, ranges);
  return ranges;
}

// Gathers free byte ranges volume by volume, clipped to the range asked for, first from the
// allocation vector and then from the discarded extents. Sorting and merging at the end make the
// result ascending and disjoint. An empty range, or one whose end overflows, gives an empty list.
void TTrimPlan::FreeExtentsInto(int64_t start, int64_t length, TExtentArray& ranges) const {
  ranges.clear();
  int64_t stop = 0;
  if (length <= 0 || __builtin_add_overflow(start, length, &stop)) return;
  bool sorted = true;
  for (size_t i = 0; i < maps_.size(); ++i) {
    const TBitVector* bits = volumeBits_[i];
    if (!bits) continue;
    const TVolumeMap& map = *maps_[i];
    const int64_t clusterSize = map.ClusterSize;
    const int64_t areaEnd = map.Start + clusterSize * map.ClusterCount;
    const int64_t lo = std::max(start, map.Start);
    const int64_t hi = std::min(stop, areaEnd);
    // An empty map leaves here as well, before the divisions by a cluster size that may be 0.
    if (lo >= hi) continue;
    // One past the cluster holding byte hi - 1, so a partly covered last cluster is included and
    // its excess is clipped below.
    const int64_t limit = (hi - map.Start - 1) / clusterSize + 1;
    int64_t c = (lo - map.Start) / clusterSize;
    while (c < limit) {
      const int64_t freeStart = bits->FindNext(c, false, limit);
      if (freeStart < 0) break;
      int64_t freeEnd = bits->FindNext(freeStart, true, limit);
      if (freeEnd < 0) freeEnd = limit;
      const int64_t a = std::max(lo, map.Start + freeStart * clusterSize);
      const int64_t b = std::min(hi, map.Start + freeEnd * clusterSize);
      if (b > a) {
        if (!ranges.empty() && a < ranges.back().Start) sorted = false;
        ranges.push_back(TExtent{a, b - a});
      }
      c = freeEnd;
    }
    // Clusters of discarded files are free too.
    const int64_t loCluster = (lo - map.Start) / clusterSize;
    // The borrowed vector still shows these clusters as allocated, so the pass above did not
    // report them.
    const TExtentArray& gone = discarded_[i];
    auto endsAbove = [](int64_t value, const TExtent& e) { return value < e.End(); };
    for (auto it = std::upper_bound(gone.begin(), gone.end(), loCluster, endsAbove);
         it != gone.end() && it->Start < limit; ++it) {
      const TExtent& e = *it;
      const int64_t a = std::max(lo, map.Start + e.Start * clusterSize);
      const int64_t b = std::min(hi, map.Start + e.End() * clusterSize);
      if (b > a) {
        ranges.push_back(TExtent{a, b - a});
        sorted = false;
      }
    }
  }
  // Mapped volumes never overlap, so only the order of the maps can leave this unsorted.
  if (!sorted)
    std::sort(ranges.begin(), ranges.end(),
              [](const TExtent& x, const TExtent& y) { return x.Start < y.Start; });
  // Ranges that merely touch are joined too: [0, 4096) and [4096, 8192) become one extent of 8192
  // bytes. w is the last merged extent, r the next one to place.
  size_t w = 0;
  for (size_t r = 1; r < ranges.size(); ++r) {
    if (ranges[r].Start <= ranges[w].End())
      ranges[w].Length = std::max(ranges[w].End(), ranges[r].End()) - ranges[w].Start;
    else
      ranges[++w] = ranges[r];
  }
  // With no ranges, w + 1 would add an extent that was never found.
  if (!ranges.empty()) ranges.resize(w + 1);
}

}  // namespace pelmor
