/*
 * Reopens a finished output image and throws at the first difference from its source. The source's
 * volume maps are first reduced to summaries, which lets one entry point free them before the
 * output's own maps are built. Container properties and volume summaries are compared before the
 * data, because the data pass takes its free ranges from the output alone and applies them to both
 * sides. That pass goes through the disk in windows of VerifyWindow bytes, comparing live bytes
 * and, on request, testing that free ones are zero.
 */
#include "engine/trim/verify.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/containers/open.h"
#include "engine/core/errors.h"
#include "engine/trim/plan.h"
#include "engine/filesystems/walk.h"

namespace pelmor {

namespace {

// Compares the virtual range [from, to) of two buffers whose first byte stands for windowStart. An
// empty range passes, which happens when a free range begins right where the last one ended.
void CompareRanges(const uint8_t* source, const uint8_t* output, int64_t windowStart,
                   int64_t from, int64_t to) {
  if (to <= from) return;
  const size_t a = static_cast<size_t>(from - windowStart);
  const size_t n = static_cast<size_t>(to - from);
  if (std::memcmp(source + a, output + a, n) == 0) return;
  // memcmp has shown that a difference exists within n bytes, so this scan needs no bound of its
  // own.
  size_t i = 0;
  while (source[a + i] == output[a + i]) ++i;
  throw EVerifyFailed(
      Format("%s differs at virtual offset %d", {"Output", from + static_cast<int64_t>(i)}));
}

// The counterpart of CompareRanges for free space: only the output is looked at, since the source
// may still hold old data there.
void CheckZero(const uint8_t* output, int64_t bufferStart, int64_t from, int64_t to) {
  if (to <= from) return;
  const uint8_t* p = output + (from - bufferStart);
  const size_t n = static_cast<size_t>(to - from);
  if (IsAllZero(p, n)) return;
  size_t i = 0;
  while (p[i] == 0) ++i;
  throw EVerifyFailed(Format("%s differs at virtual offset %d",
                             {"A free cluster is not zero: output", from + static_cast<int64_t>(i)}));
}

// What verification needs of a source volume once its map is gone.
struct TVolumeSummary {
  TFsKind Kind = TFsKind::fkUnknown;
  int64_t Start = 0;
  int64_t Length = 0;
  bool Virtual = false;
  // True when the map had an allocation bitmap. Without one the cluster fields and digests are not
  // compared.
  bool Mapped = false;
  int32_t ClusterSize = 0;
  int64_t ClusterCount = 0;
  int64_t UsedClusters = 0;
  size_t DiscardableCount = 0;
  uint64_t AllocationDigest = 0;
  uint64_t DiscardableDigest = 0;
};

constexpr uint64_t kDigestSeed = 0xCBF29CE484222325ULL;

// Folds one value into a running digest, so the order of the values matters. A multiplication
// carries only towards the high bits; the final shift brings those back down to the low ones.
uint64_t Mix(uint64_t digest, uint64_t value) {
  digest ^= value;
  digest *= 0x100000001B3ULL;
  return digest ^ (digest >> 29);
}

uint64_t AllocationDigest(const TBitVector& bits) {
  uint64_t digest = Mix(kDigestSeed, static_cast<uint64_t>(bits.Count()));
  const uint64_t* words = bits.Words();
  for (int64_t i = 0; i < bits.WordCount(); ++i) digest = Mix(digest, words[i]);
  return digest;
}

// Covers kind, active flag and extents, in list order: the same files listed in another order give
// another digest.
uint64_t DiscardableDigest(const TDiscardableArray& files) {
  uint64_t digest = kDigestSeed;
  for (const TDiscardable& file : files) {
    digest = Mix(digest, static_cast<uint64_t>(file.Kind));
    digest = Mix(digest, static_cast<uint64_t>(file.Active));
    for (const TExtent& e : file.Extents) {
      digest = Mix(digest, static_cast<uint64_t>(e.Start));
      digest = Mix(digest, static_cast<uint64_t>(e.Length));
    }
  }
  return digest;
}

// Keeps the order of the maps, because CompareVolumes pairs volumes by index. The summaries hold
// no reference to the maps, so these may be freed afterwards.
std::vector<TVolumeSummary> Summarise(const TVolumeMapArray& maps) {
  std::vector<TVolumeSummary> summaries;
  summaries.reserve(maps.size());
  for (const auto& map : maps) {
    TVolumeSummary s;
    s.Kind = map->Kind;
    s.Start = map->Start;
    s.Length = map->Length;
    s.Virtual = map->Virtual;
    s.Mapped = map->Allocation != nullptr;
    s.ClusterSize = map->ClusterSize;
    s.ClusterCount = map->ClusterCount;
    s.UsedClusters = map->UsedClusters();
    s.DiscardableCount = map->Discardables.size();
    if (map->Allocation) s.AllocationDigest = AllocationDigest(*map->Allocation);
    s.DiscardableDigest = DiscardableDigest(map->Discardables);
    summaries.push_back(s);
  }
  return summaries;
}

// Needs both lists to be equally long, which VerifyAgainst checks first. The counts are compared
// before the digests, so that a plain mismatch gets the more telling message.
void CompareVolumes(const std::vector<TVolumeSummary>& source, const TVolumeMapArray& output) {
  for (size_t i = 0; i < source.size(); ++i) {
    const TVolumeSummary& s = source[i];
    const TVolumeMap& o = *output[i];
    const int64_t n = static_cast<int64_t>(i) + 1;
    if (s.Kind != o.Kind || s.Start != o.Start || s.Length != o.Length || s.Virtual != o.Virtual)
      throw EVerifyFailed(Format("Volume %d changed kind or bounds", {n}));
    if (s.Mapped != static_cast<bool>(o.Allocation))
      throw EVerifyFailed(Format("Volume %d is mapped on one side only", {n}));
    // Past this point both sides are mapped, so o.Allocation may be dereferenced.
    if (!s.Mapped) continue;
    if (s.ClusterSize != o.ClusterSize || s.ClusterCount != o.ClusterCount)
      throw EVerifyFailed(Format("Volume %d changed its cluster geometry", {n}));
    const int64_t outputUsed = o.UsedClusters();
    if (outputUsed != s.UsedClusters)
      throw EVerifyFailed(Format("Volume %d has %d allocated clusters, the source %d",
                                 {n, outputUsed, s.UsedClusters}));
    if (s.DiscardableCount != o.Discardables.size())
      throw EVerifyFailed(Format("Volume %d lost or gained a discardable file", {n}));
    // The bitmaps are part of the copied metadata, so they agree bit for bit; that lets
    // the output's free ranges stand for both sides.
    if (AllocationDigest(*o.Allocation) != s.AllocationDigest)
      throw EVerifyFailed(Format("Volume %d allocates other clusters than the source", {n}));
    if (DiscardableDigest(o.Discardables) != s.DiscardableDigest)
      throw EVerifyFailed(Format("Volume %d lost or gained a discardable file", {n}));
  }
}

// The first byte at or after from that a window must look at: stored on either side, or
// inside a mapped volume (whose free ranges change what is compared). virtualSize when
// none.
int64_t NextBusyByte(const TContainer& source, const TContainer& output,
                     const TExtentArray& mapped, int64_t from, int64_t virtualSize) {
  int64_t busy = virtualSize;
  // Relies on the mapped ranges being in ascending order: the first one that ends after from
  // decides.
  for (const TExtent& range : mapped) {
    if (range.End() <= from) continue;
    if (range.Start <= from) return from;  // inside a mapped volume: no need to look further
    busy = range.Start;
    break;
  }
  // Only a stretch nothing stores is searched past, so the searches never cover a range
  // twice.
  for (const TContainer* side : {&source, &output}) {
    // The division rounds down, so the block found may begin before from. With 2 MiB blocks and
    // from at 5 MiB, block 2 begins at 4 MiB, and the max turns that into 5 MiB.
    const int64_t block = side->NextPresentBlock(from / side->BlockSize());
    if (block >= 0) busy = std::min(busy, std::max(from, block * side->BlockSize()));
    if (busy == from) break;
  }
  return busy;
}

TVerifyResult VerifyAgainst(const TContainer& source, const std::vector<TVolumeSummary>& summaries,
                            const std::string& outputName, TContainerFormat format,
                            const TDiscardSelection& discards, bool zeroFree,
                            TProgressSink* sink);

}  // namespace

namespace {

// Takes summaries instead of maps so that both VerifyRebuild overloads can share it. Each check
// either throws or lets the next one rely on it.
TVerifyResult VerifyAgainst(const TContainer& source, const std::vector<TVolumeSummary>& summaries,
                            const std::string& outputName, TContainerFormat format,
                            const TDiscardSelection& discards, bool zeroFree,
                            TProgressSink* sink) {
  TVerifyResult result;
  // The output is this run's own: its pieces need no second round of lock probes.
  std::unique_ptr<TContainer> output = OpenOwnOutput(outputName, format);

  const int64_t virtualSize = source.VirtualSize();
  if (output->VirtualSize() != virtualSize)
    throw EVerifyFailed(Format("Output is %d bytes, the source %d", {output->VirtualSize(), virtualSize}));
  if (output->SectorSize() != source.SectorSize())
    throw EVerifyFailed("Output changed the sector size");
  // Details are only comparable within one format; after a conversion this check is passed over.
  if (output->Format() == source.Format() && output->Details() != source.CopyDetails())
    throw EVerifyFailed("Output changed the disk identity");

  TDiskLayout layout;
  const TVolumeMapArray outputMaps = WalkDisk(*output, layout);
  // Must come before CompareVolumes, which indexes the output's maps by the source's count.
  if (outputMaps.size() != summaries.size())
    throw EVerifyFailed(Format("Output has %d partitions, the source %d",
                               {static_cast<int64_t>(outputMaps.size()),
                                static_cast<int64_t>(summaries.size())}));
  CompareVolumes(summaries, outputMaps);

  // Only the free extents of the plan are used here; the volumes agree, so the output's
  // free ranges are the source's too.
  const TTrimPlan outputPlan(*output, outputMaps, discards, 0, nullptr, TPlanDetail::pdFreeSpace);

  // One window per side, allocated once and left uninitialised: a stretch may be examined only
  // after a read has filled it. Offsets into both are relative to the window's start.
  std::unique_ptr<uint8_t[]> sourceBuffer(new uint8_t[VerifyWindow]);
  std::unique_ptr<uint8_t[]> outputBuffer(new uint8_t[VerifyWindow]);
  uint8_t* const sb = sourceBuffer.get();
  uint8_t* const ob = outputBuffer.get();

  TExtentArray free;  // reused for every window
  for (int64_t window = 0; window < virtualSize; window += VerifyWindow) {
    // Whole windows that neither side stores and no mapped volume covers read as zeros on
    // both sides: counted as compared without a read.
    const int64_t busy = NextBusyByte(source, *output, outputPlan.Mapped(), window, virtualSize);
    // Skips whole windows only, so window stays a multiple of VerifyWindow. From window 0 with the
    // next busy byte at 10 MiB, skipTo is 8 MiB, and the window from 8 MiB on is handled below.
    if (busy - window >= VerifyWindow) {
      const int64_t skipTo = std::min(virtualSize, busy / VerifyWindow * VerifyWindow);
      result.BytesCompared += skipTo - window;
      window = skipTo;
      if (window >= virtualSize) break;
    }
    const int64_t windowEnd = std::min(virtualSize, window + VerifyWindow);
    if (sink) sink->Report(VerifyPhase, window, virtualSize);
    // The extents must be in order and inside the window, since their positions index the buffers.
    outputPlan.FreeExtentsInto(window, windowEnd - window, free);
    int64_t c = window;
    size_t k = 0;
    // Cuts the window into segments that end at a large free range or at the window's end; k is
    // the first free range not yet handled. With free ranges at 100..164 KiB and 1..3 MiB, the
    // first pass compares 0..100 KiB and 164 KiB..1 MiB, and the second goes on at 3 MiB.
    while (c < windowEnd) {
      // Shorter free ranges stay inside the segment: they are read along with the data around them
      // and stepped over when comparing.
      size_t large = k;
      while (large < free.size() && free[large].Length < VerifySkipFree) ++large;
      const bool hasLarge = large < free.size();
      const int64_t segmentEnd = hasLarge ? free[large].Start : windowEnd;

      // If neither side stores anything here, both read as zeros: nothing is read, but the
      // counters still advance.
      const bool present = source.AnyBlockPresent(c, segmentEnd - c) ||
                           output->AnyBlockPresent(c, segmentEnd - c);
      if (present) {
        // Fits in 32 bits, as a segment is never longer than a window.
        const int32_t count = static_cast<int32_t>(segmentEnd - c);
        // Both sides are read even if only one stores the segment, so stored data is also compared
        // with the zeros of a side that lacks it.
        source.ReadAt(c, sb + (c - window), count);
        output->ReadAt(c, ob + (c - window), count);
      }
      // p is the end of the last free range passed, so each comparison covers just the live bytes
      // between two free ranges.
      int64_t p = c;
      for (size_t i = k; i < large; ++i) {
        const TExtent& range = free[i];
        if (present) CompareRanges(sb, ob, window, p, range.Start);
        result.BytesCompared += range.Start - p;
        if (zeroFree) {
          if (present) CheckZero(ob, window, range.Start, range.End());
          result.BytesZeroChecked += range.Length;
        }
        p = range.End();
      }
      // The live bytes after the last short free range, or the entire segment if it has none.
      if (present) CompareRanges(sb, ob, window, p, segmentEnd);
      result.BytesCompared += segmentEnd - p;

      // Without a large range the segment ran to the window's end.
      if (!hasLarge) break;
      const TExtent& range = free[large];
      // A large free range is never read from the source, and from the output only if its zeros
      // are to be tested and it stores something there.
      if (zeroFree) {
        if (output->AnyBlockPresent(range.Start, range.Length)) {
          output->ReadAt(range.Start, ob + (range.Start - window), static_cast<int32_t>(range.Length));
          CheckZero(ob, window, range.Start, range.End());
        }
        result.BytesZeroChecked += range.Length;
      }
      c = range.End();
      k = large + 1;
    }
  }
  // The loop reports window starts, which stay below virtualSize, so completion is reported here.
  if (sink) sink->Report(VerifyPhase, virtualSize, virtualSize);
  return result;
}

}  // namespace

// Leaves the source's maps untouched for the caller, so they stay in memory beside the output's.
TVerifyResult VerifyRebuild(const TContainer& source, const TVolumeMapArray& sourceMaps,
                            const std::string& outputName, TContainerFormat format,
                            const TDiscardSelection& discards, bool zeroFree,
                            TProgressSink* sink) {
  return VerifyAgainst(source, Summarise(sourceMaps), outputName, format, discards, zeroFree,
                       sink);
}

TVerifyResult VerifyRebuild(const TContainer& source, TVolumeMapArray&& sourceMaps,
                            const std::string& outputName, TContainerFormat format,
                            const TDiscardSelection& discards, bool zeroFree,
                            TProgressSink* sink) {
  // Has to precede FreeVolumeMaps, which empties the array the summaries are taken from.
  const std::vector<TVolumeSummary> summaries = Summarise(sourceMaps);
  FreeVolumeMaps(sourceMaps);
  return VerifyAgainst(source, summaries, outputName, format, discards, zeroFree, sink);
}

}  // namespace pelmor
