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

void CompareRanges(const uint8_t* source, const uint8_t* output, int64_t windowStart,
                   int64_t from, int64_t to) {
  if (to <= from) return;
  const size_t a = static_cast<size_t>(from - windowStart);
  const size_t n = static_cast<size_t>(to - from);
  if (std::memcmp(source + a, output + a, n) == 0) return;
  size_t i = 0;
  while (source[a + i] == output[a + i]) ++i;
  throw EVerifyFailed(
      Format("%s differs at virtual offset %d", {"Output", from + static_cast<int64_t>(i)}));
}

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

void CompareVolumes(const TVolumeMapArray& source, const TVolumeMapArray& output) {
  for (size_t i = 0; i < source.size(); ++i) {
    const TVolumeMap& s = *source[i];
    const TVolumeMap& o = *output[i];
    const int64_t n = static_cast<int64_t>(i) + 1;
    if (s.Kind != o.Kind || s.Start != o.Start || s.Length != o.Length || s.Virtual != o.Virtual)
      throw EVerifyFailed(Format("Volume %d changed kind or bounds", {n}));
    if (static_cast<bool>(s.Allocation) != static_cast<bool>(o.Allocation))
      throw EVerifyFailed(Format("Volume %d is mapped on one side only", {n}));
    if (!s.Allocation) continue;
    if (s.ClusterSize != o.ClusterSize || s.ClusterCount != o.ClusterCount)
      throw EVerifyFailed(Format("Volume %d changed its cluster geometry", {n}));
    const int64_t outputUsed = o.UsedClusters();
    const int64_t sourceUsed = s.UsedClusters();
    if (outputUsed != sourceUsed)
      throw EVerifyFailed(Format("Volume %d has %d allocated clusters, the source %d",
                                 {n, outputUsed, sourceUsed}));
    if (s.Discardables.size() != o.Discardables.size())
      throw EVerifyFailed(Format("Volume %d lost or gained a discardable file", {n}));
  }
}

}  // namespace

TVerifyResult VerifyRebuild(const TContainer& source, const TVolumeMapArray& sourceMaps,
                            const std::string& outputName, TContainerFormat format,
                            const TDiscardSelection& discards, bool zeroFree,
                            TProgressSink* sink) {
  TVerifyResult result;
  std::unique_ptr<TContainer> output = OpenImage(outputName, format);

  const int64_t virtualSize = source.VirtualSize();
  if (output->VirtualSize() != virtualSize)
    throw EVerifyFailed(Format("Output is %d bytes, the source %d", {output->VirtualSize(), virtualSize}));
  if (output->SectorSize() != source.SectorSize())
    throw EVerifyFailed("Output changed the sector size");
  if (output->Format() == source.Format() && output->Details() != source.Details())
    throw EVerifyFailed("Output changed the disk identity");

  TDiskLayout layout;
  const TVolumeMapArray outputMaps = WalkDisk(*output, layout);
  if (outputMaps.size() != sourceMaps.size())
    throw EVerifyFailed(Format("Output has %d partitions, the source %d",
                               {static_cast<int64_t>(outputMaps.size()),
                                static_cast<int64_t>(sourceMaps.size())}));
  CompareVolumes(sourceMaps, outputMaps);

  // Only the free extents of the two plans are used here.
  const TTrimPlan sourcePlan(source, sourceMaps, discards, 0, nullptr, TPlanDetail::pdFreeSpace);
  const TTrimPlan outputPlan(*output, outputMaps, discards, 0, nullptr, TPlanDetail::pdFreeSpace);

  std::unique_ptr<uint8_t[]> sourceBuffer(new uint8_t[VerifyWindow]);
  std::unique_ptr<uint8_t[]> outputBuffer(new uint8_t[VerifyWindow]);
  uint8_t* const sb = sourceBuffer.get();
  uint8_t* const ob = outputBuffer.get();

  TExtentArray sourceFree, outputFree;  // reused for every window
  for (int64_t window = 0; window < virtualSize; window += VerifyWindow) {
    const int64_t windowEnd = std::min(virtualSize, window + VerifyWindow);
    if (sink) sink->Report(VerifyPhase, window, virtualSize);
    sourcePlan.FreeExtentsInto(window, windowEnd - window, sourceFree);
    outputPlan.FreeExtentsInto(window, windowEnd - window, outputFree);
    const TExtentArray free = IntersectExtents(sourceFree, outputFree);
    int64_t c = window;
    size_t k = 0;
    while (c < windowEnd) {
      size_t large = k;
      while (large < free.size() && free[large].Length < VerifySkipFree) ++large;
      const bool hasLarge = large < free.size();
      const int64_t segmentEnd = hasLarge ? free[large].Start : windowEnd;

      const bool present = source.AnyBlockPresent(c, segmentEnd - c) ||
                           output->AnyBlockPresent(c, segmentEnd - c);
      if (present) {
        const int32_t count = static_cast<int32_t>(segmentEnd - c);
        source.ReadAt(c, sb + (c - window), count);
        output->ReadAt(c, ob + (c - window), count);
      }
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
      if (present) CompareRanges(sb, ob, window, p, segmentEnd);
      result.BytesCompared += segmentEnd - p;

      if (!hasLarge) break;
      const TExtent& range = free[large];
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
  if (sink) sink->Report(VerifyPhase, virtualSize, virtualSize);
  return result;
}

}  // namespace pelmor
