#pragma once
// Runs of clusters shared by the file-system readers: run lists with holes (NTFS data runs,
// ext extents, HFS+ extent records), table-linked cluster chains (FAT, exFAT), reading file
// bytes through runs, and turning runs into volume extents.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/extents.h"

namespace pelmor {

class TBitVector;
class TContainer;

struct TRun {
  int64_t Vcn = 0;     // first cluster within the file
  int64_t Lcn = 0;     // first cluster on the volume; -1 for a hole (reads as zeros)
  int64_t Length = 0;  // clusters
  bool operator==(const TRun&) const = default;
};
using TRunArray = std::vector<TRun>;

// A growing list of runs. Contiguous stored runs and adjacent holes merge as they are added.
class TRunList {
 public:
  TRunArray Items;     // spare capacity; only the first Count are in use
  int32_t Count = 0;   // runs in use
  int64_t Total = 0;   // clusters covered so far (holes included) = Vcn of the next run

  // Appends a stored run; lcn < 0 or length <= 0 raises EPmrError "Invalid run %d+%d".
  void AddRun(int64_t lcn, int64_t length);
  // Appends a hole; length <= 0 raises EPmrError "Invalid hole of %d clusters".
  void AddHole(int64_t length);
  // A copy of the runs in use.
  TRunArray ToArray() const;
};

// Where a volume's clusters lie.
struct TClusterSpace {
  const TContainer* Container = nullptr;  // container or view; not owned
  int64_t Start = 0;                // byte offset of cluster 0 in the container
  int32_t ClusterSize = 0;          // bytes per cluster
  int64_t ClusterCount = 0;         // clusters of the volume; runs must lie below it
};

TClusterSpace ClusterSpace(const TContainer& container, int64_t start, int32_t clusterSize,
                           int64_t clusterCount);

// Follows cluster chains through an allocation table (FAT, exFAT). Entries are read through a
// window of 64 KiB + 4 bytes, refilled on demand, so a chain costs no read per cluster.
// Valid cluster numbers are 2 .. ClusterCount + 1.
class TClusterChain {
 public:
  TClusterChain(const TContainer& container, int64_t tableOffset, int64_t tableSize,
                int64_t clusterCount, uint32_t endMarker, uint32_t badMarker);
  virtual ~TClusterChain();
  TClusterChain(const TClusterChain&) = delete;
  TClusterChain& operator=(const TClusterChain&) = delete;

  // The table entry of a cluster: the next cluster of its chain, or a marker.
  virtual uint32_t ReadEntry(int64_t cluster) = 0;

  // Makes the window cover table bytes [offset, offset + count). Outside the table:
  // EPmrError "Table entry at %d lies outside the %d-byte table".
  void LoadWindow(int64_t offset, int32_t count);
  // The table byte at an offset the window covers (EPmrError otherwise).
  uint8_t WindowByte(int64_t offset) const;

  const TContainer* Container;  // not owned
  int64_t TableOffset;    // byte offset of the table in the container
  int64_t TableSize;      // bytes of the table
  int64_t ClusterCount;
  uint32_t EndMarker;     // an entry at or above it ends a chain
  uint32_t BadMarker;     // entry of a bad cluster
  std::vector<uint8_t> Window;
  int64_t WindowStart = -1;  // table offset of Window[0]; -1 while empty
};

inline constexpr int64_t ClusterChainWindowStep = 0x10000;
inline constexpr int64_t ClusterChainWindowSize = 0x10004;

// The runs of the chain starting at firstCluster (cluster 2 is run cluster 0). Raises
// EParseError (rkDamaged) for a chain that leaves the volume, runs past maxClusters (which
// also ends loops), runs into a bad cluster or ends in a free one.
TRunArray FollowClusterChain(TClusterChain& chain, int64_t firstCluster, int64_t maxClusters,
                             std::string_view name);

// The bytes of the whole chain from firstCluster on, as FollowClusterChain finds it.
std::vector<uint8_t> ReadChainBytes(TClusterChain& chain, const TClusterSpace& space,
                                    int64_t firstCluster, int64_t maxClusters,
                                    std::string_view name);

// Marks in reached (cluster 2 is bit 0) the chain from cluster on, up to a cluster already
// marked, an end, bad or free entry, or a cluster outside the volume; each step marks a new
// cluster, so this ends within chain.ClusterCount steps and never raises for a damaged
// chain. With collected, each newly marked cluster (as a bit index) is also appended while
// collected holds fewer than limit.
void MarkClusterChain(TClusterChain& chain, int64_t cluster, TBitVector& reached,
                      std::vector<int64_t>* collected, int64_t limit);

// The walk of a FAT or exFAT volume's directories that looks for the files sharing a
// discardable's clusters holds one directory piece at a time and a queue of directories not
// yet read; it stops (and the discardables are kept) past these totals.
inline constexpr int64_t SharedWalkMaxDirectories = 1 << 20;
inline constexpr int64_t SharedWalkMaxBytes = int64_t{1} << 30;
inline constexpr int64_t SharedWalkPiece = 0x10000;  // bytes of a directory read at once

// The clusters (as bit indexes) of one directory of that walk, in order: the chain from
// cluster on (or, with contiguous > 0, that many clusters from cluster on), each marked in
// others, at most limit of them, and none that an earlier directory was read from (marked in
// read, which also ends loops). The rest of a longer chain is marked in others only.
std::vector<int64_t> DirectoryClusters(TClusterChain& chain, int64_t cluster, int64_t contiguous,
                                       TBitVector& others, TBitVector& read, int64_t limit);

// Hands the bytes of the given clusters, in order, to piece (bytes, count) in pieces of at
// most SharedWalkPiece bytes, until piece returns false. Counts the bytes read into total and
// raises EParseError once it passes SharedWalkMaxBytes.
void ReadDirectoryPieces(const TClusterSpace& space, const std::vector<int64_t>& clusters,
                         int64_t& total, const std::function<bool(const uint8_t*, int64_t)>& piece);

// The bytes of the given clusters (cluster 2 is 0), one after another.
std::vector<uint8_t> ReadClusters(const TClusterSpace& space, const std::vector<int64_t>& clusters);

// Raises EParseError unless the runs are contiguous from VCN 0 and cover byteSize.
void CheckRunsCover(const TRunArray& runs, int64_t byteSize, int32_t clusterSize,
                    std::string_view name);

// Fills count bytes of buffer with the file's bytes from position on; holes and bytes past
// fileSize read as zeros. A stored run outside the volume raises EParseError.
void ReadRuns(const TClusterSpace& space, const TRunArray& runs, int64_t fileSize,
              int64_t position, void* buffer, int64_t count, std::string_view name);

// Sum of the run lengths.
int64_t RunsClusterCount(const TRunArray& runs);

// The volume clusters holding the file from startVcn on, normalized; holes are skipped.
TExtentArray RunsToExtents(const TRunArray& runs, int64_t startVcn = 0);

}  // namespace pelmor
