/*
 * Turns the cluster layout of a file into runs and reads file bytes through them. TRunList gathers
 * stored runs and holes in file order; FollowClusterChain fills one from an allocation table,
 * whose entries come through the window kept by TClusterChain. ReadRuns maps file offsets to
 * container offsets with such runs, and RunsToExtents turns them into volume extents.
 * MarkClusterChain and DirectoryClusters also walk chains, but stop quietly at a bad entry where
 * FollowClusterChain raises. Table clusters count from 2, while runs, bitmaps and cluster lists
 * count from 0, hence the subtractions of 2.
 */
#include "engine/filesystems/runs.h"

#include <algorithm>
#include <cstring>

#include "engine/containers/container.h"
#include "engine/core/bits.h"
#include "engine/core/errors.h"
#include "engine/core/progress.h"

namespace pelmor {

namespace {

// Upper bound of one read in ReadRuns: 268435456 bytes fit the int32_t count given to ReadAt, and
// CheckStop gets a turn between steps.
constexpr int64_t MaxReadStep = 256 * 1024 * 1024;

// Items.size() is the capacity and Count the fill level, so the array grows 0, 16, 48, 112.
// Neither merging nor Total is handled here; the callers do both.
void Append(TRunList& list, const TRun& run) {
  if (static_cast<size_t>(list.Count) == list.Items.size())
    list.Items.resize(2 * static_cast<size_t>(list.Count) + 16);
  list.Items[static_cast<size_t>(list.Count)] = run;
  ++list.Count;
}

// Total grows by length; a run list that no longer fits 64 bits comes from damaged data.
void GrowTotal(TRunList& list, int64_t length) {
  if (__builtin_add_overflow(list.Total, length, &list.Total))
    throw EParseError(Format("Run list grows past %d clusters", {INT64_MAX}));
}

}  // namespace

// Works out the new total before touching the list, so a refused run leaves it unchanged. A run
// that starts where the last stored run ends extends it: 10+4 followed by 14+2 becomes 10+6.
void TRunList::AddRun(int64_t lcn, int64_t length) {
  if (lcn < 0 || length <= 0) throw EPmrError(Format("Invalid run %d+%d", {lcn, length}));
  int64_t total = 0;
  if (__builtin_add_overflow(Total, length, &total))
    throw EParseError(Format("Run list grows past %d clusters", {INT64_MAX}));
  if (Count > 0) {
    TRun& last = Items[static_cast<size_t>(Count - 1)];
    int64_t lastEnd = 0;
    // The sign test keeps holes out: a one-cluster hole ends at -1 + 1 = 0 and would otherwise
    // absorb a stored run at cluster 0.
    if (last.Lcn >= 0 && !__builtin_add_overflow(last.Lcn, last.Length, &lastEnd) &&
        lastEnd == lcn) {
      last.Length += length;
      Total = total;
      return;
    }
  }
  // The old Total is the VCN of the new run, so Total may only move on afterwards.
  Append(*this, TRun{Total, lcn, length});
  Total = total;
}

void TRunList::AddHole(int64_t length) {
  if (length <= 0) throw EPmrError(Format("Invalid hole of %d clusters", {length}));
  // Taken before GrowTotal, which already moves Total to the end of the hole.
  const int64_t vcn = Total;
  GrowTotal(*this, length);
  if (Count > 0 && Items[static_cast<size_t>(Count - 1)].Lcn < 0) {
    Items[static_cast<size_t>(Count - 1)].Length += length;
    return;
  }
  Append(*this, TRun{vcn, -1, length});
}

TRunArray TRunList::ToArray() const {
  return TRunArray(Items.begin(), Items.begin() + Count);
}

TClusterSpace ClusterSpace(const TContainer& container, int64_t start, int32_t clusterSize,
                           int64_t clusterCount) {
  return TClusterSpace{&container, start, clusterSize, clusterCount};
}

TClusterChain::TClusterChain(const TContainer& container, int64_t tableOffset, int64_t tableSize,
                             int64_t clusterCount, uint32_t endMarker, uint32_t badMarker)
    : Container(&container),
      TableOffset(tableOffset),
      TableSize(tableSize),
      ClusterCount(clusterCount),
      EndMarker(endMarker),
      BadMarker(badMarker) {}

TClusterChain::~TClusterChain() = default;

// Refills the window only when the wanted bytes are not yet in it, so entries read in ascending
// order mostly cost no container access.
void TClusterChain::LoadWindow(int64_t offset, int32_t count) {
  // Comparing TableSize - offset with count, after offset <= TableSize is known, avoids a sum that
  // could overflow.
  if (!(offset >= 0 && count >= 0 && offset <= TableSize && TableSize - offset >= count))
    throw EPmrError(
        Format("Table entry at %d lies outside the %d-byte table", {offset, TableSize}));
  const int64_t length = static_cast<int64_t>(Window.size());
  if (WindowStart >= 0 && offset >= WindowStart && WindowStart + length >= offset + count) return;

  // Windows start at multiples of 64 KiB and run 4 bytes further, so an entry across a step border
  // is still whole. For offset 65534 and count 4, the window 0 to 65539 holds bytes 65534 to
  // 65537.
  const int64_t start = offset - offset % ClusterChainWindowStep;
  const int64_t size = std::min(TableSize - start, ClusterChainWindowSize);
  // An entry wider than the window's 4-byte overlap is not something a table holds.
  if (offset + count > start + size)
    throw EPmrError(
        Format("Table entry at %d lies outside the %d-byte table", {offset, TableSize}));
  int64_t position = 0;
  if (__builtin_add_overflow(TableOffset, start, &position))
    throw EPmrError(
        Format("Table entry at %d lies outside the %d-byte table", {offset, TableSize}));
  // The window counts as empty during the refill. If ReadAt throws, the old start can't be taken
  // to describe the overwritten bytes.
  WindowStart = -1;
  Window.assign(static_cast<size_t>(size), 0);
  Container->ReadAt(position, Window.data(), static_cast<int32_t>(size));
  WindowStart = start;
}

// Does not load anything itself: a LoadWindow call that covers the offset has to come first, and a
// later one may move the window away.
uint8_t TClusterChain::WindowByte(int64_t offset) const {
  if (WindowStart < 0 || offset < WindowStart ||
      offset - WindowStart >= static_cast<int64_t>(Window.size()))
    throw EPmrError(Format("Table byte at %d is not in the loaded window", {offset}));
  return Window[static_cast<size_t>(offset - WindowStart)];
}

// Adds one cluster at a time and leaves it to AddRun to join neighbours. The chain 5, 6, 9, end
// gives the runs {0, 3, 2} and {2, 7, 1}.
TRunArray FollowClusterChain(TClusterChain& chain, int64_t firstCluster, int64_t maxClusters,
                             std::string_view name) {
  TRunList runs;
  int64_t cluster = firstCluster;
  for (;;) {
    // Checks the first cluster and each followed entry before the table is read for it. With 100
    // clusters, 101 is the last number accepted.
    if (cluster <= 1 || cluster - 1 > chain.ClusterCount)
      throw EParseError(Format("%s: chain reaches cluster %d, outside the volume", {name, cluster}));
    // Bounds loops in a damaged table.
    if (runs.Total >= maxClusters)
      throw EParseError(Format("%s: chain runs past %d clusters", {name, maxClusters}));
    runs.AddRun(cluster - 2, 1);
    const uint32_t entry = chain.ReadEntry(cluster);
    // Only values below EndMarker go on to the tests for bad and free clusters; what remains is
    // the next cluster, whose range is checked at the top of the loop.
    if (entry >= chain.EndMarker) return runs.ToArray();
    if (entry == chain.BadMarker)
      throw EParseError(Format("%s: chain runs into a bad cluster after %d", {name, cluster}));
    if (entry == 0)
      throw EParseError(Format("%s: chain ends in a free cluster after %d", {name, cluster}));
    cluster = entry;
  }
}

// Sums the run lengths, with each VCN required to equal the sum so far. Three clusters of 4096
// bytes cover 12288 bytes, so a size of 12289 raises; no runs at all pass only for a size of 0 or
// less.
void CheckRunsCover(const TRunArray& runs, int64_t byteSize, int32_t clusterSize,
                    std::string_view name) {
  int64_t sum = 0;
  for (const TRun& run : runs) {
    if (run.Vcn != sum)
      throw EParseError(Format("%s: data runs are not contiguous at VCN %d", {name, sum}));
    if (__builtin_add_overflow(sum, run.Length, &sum)) return;  // covers any size
  }
  int64_t covered = 0;
  // A product beyond 64 bits exceeds any byteSize, so overflow means covered.
  if (__builtin_mul_overflow(sum, static_cast<int64_t>(clusterSize), &covered)) return;
  if (covered < byteSize)
    throw EParseError(Format("%s: data runs cover %d clusters, less than the %d-byte size",
                             {name, sum, byteSize}));
}

std::vector<uint8_t> ReadChainBytes(TClusterChain& chain, const TClusterSpace& space,
                                    int64_t firstCluster, int64_t maxClusters,
                                    std::string_view name) {
  // maxClusters bounds the buffer allocated below as well as the walk.
  const TRunArray runs = FollowClusterChain(chain, firstCluster, maxClusters, name);
  const int64_t bytes = RunsClusterCount(runs) * space.ClusterSize;
  std::vector<uint8_t> out(static_cast<size_t>(bytes));
  ReadRuns(space, runs, bytes, 0, out.data(), bytes, name);
  return out;
}

void MarkClusterChain(TClusterChain& chain, int64_t cluster, TBitVector& reached,
                      std::vector<int64_t>* collected, int64_t limit) {
  while (cluster >= 2 && cluster <= chain.ClusterCount + 1 && !reached.Get(cluster - 2)) {
    reached.SetBit(cluster - 2);
    // A full list ends the collecting but not the marking, so reached still gets the rest of the
    // chain.
    if (collected != nullptr && static_cast<int64_t>(collected->size()) < limit)
      collected->push_back(cluster - 2);
    const uint32_t next = chain.ReadEntry(cluster);
    if (next >= chain.EndMarker || next == chain.BadMarker || next == 0) break;
    cluster = next;
  }
}

std::vector<int64_t> DirectoryClusters(TClusterChain& chain, int64_t cluster, int64_t contiguous,
                                       TBitVector& others, TBitVector& read, int64_t limit) {
  std::vector<int64_t> clusters;
  const int64_t count = chain.ClusterCount;
  if (contiguous > 0) {
    if (cluster < 2 || cluster > count + 1) return clusters;
    // Cuts the stretch at the end of the volume: with 100 clusters, cluster 99 and contiguous 10,
    // n is 3 and the bits are 97 to 99.
    const int64_t n = std::min(contiguous, count - (cluster - 2));
    for (int64_t i = cluster - 2; i < cluster - 2 + n && static_cast<int64_t>(clusters.size()) < limit; ++i) {
      if (read.Get(i)) break;
      read.SetBit(i);
      clusters.push_back(i);
    }
    // Marks the whole stretch, even when the loop stopped early at the limit or at a cluster
    // already read.
    others.SetRange(cluster - 2, n, true);
    return clusters;
  }
  // Follows the chain on its own (a file crossing into it must not hide its entries).
  while (cluster >= 2 && cluster <= count + 1 && !read.Get(cluster - 2) &&
         static_cast<int64_t>(clusters.size()) < limit) {
    read.SetBit(cluster - 2);
    others.SetBit(cluster - 2);
    clusters.push_back(cluster - 2);
    const uint32_t next = chain.ReadEntry(cluster);
    if (next >= chain.EndMarker || next == chain.BadMarker || next == 0) return clusters;
    cluster = next;
  }
  // Reached when the limit, a cluster already read or one outside the volume stopped the loop. The
  // remaining chain is marked without being collected.
  MarkClusterChain(chain, cluster, others, nullptr, 0);
  return clusters;
}

// The caller's total carries over from call to call, so the limit holds for the whole walk. A
// piece stays within one cluster: 1 MiB clusters give sixteen pieces, 4 KiB clusters one each. The
// buffer is reused, so the callback must not keep its pointer.
void ReadDirectoryPieces(const TClusterSpace& space, const std::vector<int64_t>& clusters,
                         int64_t& total, const std::function<bool(const uint8_t*, int64_t)>& piece) {
  const int64_t step = std::min<int64_t>(SharedWalkPiece, space.ClusterSize);
  std::vector<uint8_t> bytes(static_cast<size_t>(step));
  for (const int64_t c : clusters) {
    for (int64_t at = 0; at < space.ClusterSize; at += step) {
      const int64_t n = std::min(step, space.ClusterSize - at);
      // Counted before the read, so the piece that would pass the limit is not read.
      total += n;
      if (total > SharedWalkMaxBytes)
        throw EParseError(Format("the directories hold more than %d bytes", {SharedWalkMaxBytes}));
      space.Container->ReadAt(space.Start + c * space.ClusterSize + at, bytes.data(), n);
      if (!piece(bytes.data(), n)) return;
    }
  }
}

// Holds all clusters in memory at once and does no range check, so the indexes must already lie
// inside the volume.
std::vector<uint8_t> ReadClusters(const TClusterSpace& space, const std::vector<int64_t>& clusters) {
  std::vector<uint8_t> bytes(clusters.size() * static_cast<size_t>(space.ClusterSize));
  for (size_t i = 0; i < clusters.size(); ++i)
    space.Container->ReadAt(space.Start + clusters[i] * space.ClusterSize,
                            bytes.data() + i * static_cast<size_t>(space.ClusterSize),
                            space.ClusterSize);
  return bytes;
}

// Each pass finds the run holding pos and copies or zeroes one step from it. The bisection needs
// runs sorted by Vcn.
void ReadRuns(const TClusterSpace& space, const TRunArray& runs, int64_t fileSize,
              int64_t position, void* buffer, int64_t count, std::string_view name) {
  if (count <= 0) return;
  if (space.ClusterSize <= 0 || space.Container == nullptr)
    throw EPmrError(Format("%s: cluster space without clusters", {name}));
  // Run values come from disk and may be huge, so byte positions are computed in 128 bits.
  const __int128 cs = space.ClusterSize;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  int64_t pos = position;
  while (done < count) {
    CheckStop();
    // Bytes past the end of the file need no run.
    if (pos >= fileSize) {
      std::memset(out + done, 0, static_cast<size_t>(count - done));
      return;
    }
    // Bisection for the last run starting at or before pos.
    size_t lo = 0, hi = runs.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (static_cast<__int128>(runs[mid].Vcn) * cs <= pos)
        lo = mid + 1;
      else
        hi = mid;
    }
    // lo is now the number of runs starting at or before pos. With 4096-byte clusters and runs at
    // VCN 0 and 4, offset 20000 gives 2, hence the run at index 1.
    if (lo == 0 || pos < 0)
      throw EParseError(Format("%s at offset %d has no run", {name, pos}));
    const TRun& run = runs[lo - 1];
    const __int128 runStart = static_cast<__int128>(run.Vcn) * cs;
    const __int128 runEnd = (static_cast<__int128>(run.Vcn) + run.Length) * cs;
    // Catches a gap between two runs and an offset beyond the last one.
    if (run.Length <= 0 || pos >= runEnd)
      throw EParseError(Format("%s at offset %d has no run", {name, pos}));

    // The step ends at whichever comes first: the request, the run, the file or MaxReadStep.
    __int128 n = count - done;
    n = std::min(n, runEnd - pos);
    n = std::min(n, static_cast<__int128>(fileSize - pos));
    n = std::min(n, static_cast<__int128>(MaxReadStep));
    const int64_t step = static_cast<int64_t>(n);

    if (run.Lcn < 0) {
      std::memset(out + done, 0, static_cast<size_t>(step));
    } else {
      // Tests the whole run, not just the part wanted now, and subtracts to avoid overflow.
      if (!(run.Lcn <= space.ClusterCount && space.ClusterCount - run.Lcn >= run.Length))
        throw EParseError(Format("%s: run at cluster %d (%d clusters) lies outside the volume",
                                 {name, run.Lcn, run.Length}));
      // With Start 1048576, 4096-byte clusters and a run at VCN 1 and LCN 10, offset 5000 lies 904
      // bytes into the run: 1048576 + 40960 + 904 = 1090440.
      const __int128 at = space.Start + static_cast<__int128>(run.Lcn) * cs + (pos - runStart);
      if (at > INT64_MAX)
        throw EParseError(Format("%s: run at cluster %d (%d clusters) lies outside the volume",
                                 {name, run.Lcn, run.Length}));
      space.Container->ReadAt(static_cast<int64_t>(at), out + done, static_cast<int32_t>(step));
    }
    done += step;
    pos += step;
  }
}

// Holes count too, so this is the length in the file, not the space taken on the volume.
int64_t RunsClusterCount(const TRunArray& runs) {
  int64_t sum = 0;
  for (const TRun& run : runs)
    if (__builtin_add_overflow(sum, run.Length, &sum))
      throw EParseError(Format("Run list grows past %d clusters", {INT64_MAX}));
  return sum;
}

// Cuts off the part of each stored run that lies before startVcn. For VCN 10, LCN 100, length 8
// and startVcn 13, skip is 3 and the extent is 103+5.
TExtentArray RunsToExtents(const TRunArray& runs, int64_t startVcn) {
  TExtentList list;
  for (const TRun& run : runs) {
    if (run.Lcn < 0) continue;
    int64_t skip = 0;
    // When the difference doesn't fit, only its sign matters: -1 keeps the whole run, INT64_MAX
    // drops it.
    if (__builtin_sub_overflow(startVcn, run.Vcn, &skip)) skip = startVcn < run.Vcn ? -1 : INT64_MAX;
    if (skip >= run.Length) continue;
    if (skip < 0) skip = 0;
    int64_t start = 0;
    if (__builtin_add_overflow(run.Lcn, skip, &start))
      throw EPmrError(Format("Invalid extent %d+%d", {run.Lcn, run.Length}));
    list.Add(start, run.Length - skip);
  }
  return list.ToArray();
}

}  // namespace pelmor
