/*
 * Turns a byte range of a disk into a volume map by offering its first bytes to the registered
 * readers in order and letting the first that accepts read it. ReadVolume wraps DetectVolume so
 * that a parse error costs only that one volume. A map can then be cut into pieces of the disk
 * with MapVolumePiece. Discardable files pass through KeepClaimedDiscardables, which takes the
 * extents away from those that share clusters, before ShouldDiscard weighs them against a
 * selection. The reader registry is the only shared state, and it has to be filled before volumes
 * are read.
 */
#include "engine/filesystems/volume.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/containers/container.h"
#include "engine/core/arith.h"

namespace pelmor {

namespace {

// Written only during start-up (RegisterVolumeReaders), read afterwards without a lock.
TVolumeReaderClasses& Registry() {
  // Built on the first call, so a registration made during static initialisation never meets an
  // unconstructed vector.
  static TVolumeReaderClasses registry;
  return registry;
}

// The checked arithmetic of this file names what overflowed as "Volume arithmetic".
constexpr const char* kVolumeArithmetic = "Volume arithmetic";

}  // namespace

TVolumeMap::TVolumeMap() = default;
TVolumeMap::~TVolumeMap() = default;

int64_t TVolumeMap::TotalBytes() const {
  if (!Allocation) return 0;
  return CheckedMul(ClusterSize, ClusterCount, kVolumeArithmetic);
}

int64_t TVolumeMap::UsedClusters() const {
  if (!Allocation) return 0;
  return Allocation->CountAll();
}

int64_t TVolumeMap::FreeClusters() const {
  if (!Allocation) return 0;
  // Cannot go negative as long as Allocation holds exactly ClusterCount bits.
  return ClusterCount - UsedClusters();
}

int64_t TVolumeMap::DiscardableClusters() const {
  int64_t sum = 0;
  // Clusters listed by two discardables count twice here, so the sum is no measure of distinct
  // clusters until shared ones have been dropped.
  for (const TDiscardable& item : Discardables)
    for (const TExtent& extent : item.Extents)
      sum = CheckedAdd(sum, extent.Length, kVolumeArithmetic);
  return sum;
}

void RegisterVolumeReader(TVolumeReaderClass reader) {
  if (reader == nullptr) throw EPmrError("A volume reader must not be null");
  TVolumeReaderClasses& registry = Registry();
  // Stable insertion by probe order: move later-ordered entries back one place.
  registry.push_back(reader);
  size_t position = registry.size() - 1;
  const int32_t order = reader->ProbeOrder();
  // The strict comparison keeps ties in registration order. With orders 0 and 10 registered, a new
  // 0 moves the 10 up one place and stops behind the first 0.
  while (position > 0 && registry[position - 1]->ProbeOrder() > order) {
    registry[position] = registry[position - 1];
    --position;
  }
  registry[position] = reader;
}

TVolumeReaderClasses GetVolumeReaderClasses() { return Registry(); }

TVolumeReaderClasses ReplaceVolumeReaderClasses(TVolumeReaderClasses readers) {
  TVolumeReaderClasses old = std::move(Registry());
  Registry() = std::move(readers);
  return old;
}

std::unique_ptr<TVolumeMap> CreateVolumeMap(int64_t start, int64_t length, std::string reason,
                                            TReasonKind reasonKind) {
  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkUnknown;
  map->Start = start;
  map->Length = length;
  map->Reason = std::move(reason);
  map->ReasonKind = reasonKind;
  return map;
}

std::unique_ptr<TVolumeMap> DetectVolume(const TContainer& container, int64_t start,
                                         int64_t length) {
  const int64_t size = container.VirtualSize();
  // Comparing length with size - start, after start <= size is known, avoids the overflow that
  // start + length could cause.
  if (!(start >= 0 && length >= 0 && start <= size && length <= size - start))
    throw EPmrError(Format("Volume %d+%d lies outside the disk", {start, length}));

  const TParseBuffer bootArea = container.ReadStructure(
      "Volume boot sector", start, static_cast<int32_t>(std::min(length, VolumeBootAreaSize)));
  for (TVolumeReaderClass reader : Registry()) {
    if (!reader->Probe(bootArea)) continue;
    std::unique_ptr<TVolumeMap> map = reader->Read(container, start, length);
    if (!map) throw EPmrError(Format("A volume reader returned no map for %d+%d", {start, length}));
    // An empty owners list is enough here, because a non-empty problem keeps every discardable
    // that has clusters.
    if (!map->OwnersWalked && map->DiscardableClusters() > 0)
      KeepClaimedDiscardables(*map, {}, "the reader does not walk this file system's files");
    return map;
  }
  return CreateVolumeMap(start, length, "no recognised file system", TReasonKind::rkUnrecognised);
}

std::unique_ptr<TVolumeMap> ReadVolume(const TContainer& container, int64_t start,
                                       int64_t length) {
  // Whatever the reader had built is lost on a parse error; the replacement map covers the full
  // range and has no allocation map, so nothing in it is freed.
  try {
    return DetectVolume(container, start, length);
  } catch (const EParseError& e) {
    // Damage inside one volume stays confined to it; everything else ends the walk.
    return CreateVolumeMap(start, length, e.Message(), e.Reason());
  }
}

std::unique_ptr<TVolumeMap> MapVolumePiece(const TVolumeMap& map, int64_t pieceStart,
                                           int64_t pieceLength, int64_t diskOffset) {
  auto piece = std::make_unique<TVolumeMap>();
  piece->Kind = map.Kind;
  piece->Label = map.Label;
  piece->Version = map.Version;
  piece->Note = map.Note;
  piece->Reason = map.Reason;
  piece->ReasonKind = map.ReasonKind;
  piece->ClusterSize = map.ClusterSize;
  piece->OwnersWalked = map.OwnersWalked;

  // Without an allocation map there are no clusters to cut, so the piece stands for its whole
  // range and carries over the reason but no discardables.
  if (!map.Allocation) {
    piece->Start = diskOffset;
    piece->Length = pieceLength;
    return piece;
  }

  const int64_t s = map.Start;
  const int64_t c = map.ClusterSize;
  if (c <= 0) throw EPmrError(Format("Volume map with cluster size %d", {c}));
  // A cluster that straddles either end of the piece belongs to no piece.
  const int64_t first =
      s < pieceStart ? (CheckedAdd(pieceStart - s, c, kVolumeArithmetic) - 1) / c : 0;
  // first rounds up and last, which is exclusive, rounds down. With s = 1000, c = 400 and a piece
  // of 1000 bytes at 2000, first is 1399 / 400 = 3 and last is 2000 / 400 = 5, so clusters 3 and 4
  // remain. A piece that ends before the volume starts gives last <= 0 and takes the branch below.
  const int64_t last = std::min(
      map.ClusterCount, (CheckedAdd(pieceStart, pieceLength, kVolumeArithmetic) - s) / c);
  if (first >= last) {
    piece->Start = diskOffset;
    piece->Length = pieceLength;
    piece->Reason = "no whole cluster of the volume lies in this piece";
    piece->ReasonKind = TReasonKind::rkKeptAsIs;
    return piece;
  }

  const int64_t firstByte =
      CheckedAdd(s, CheckedMul(first, c, kVolumeArithmetic), kVolumeArithmetic);
  // Start moves to the first whole cluster and Length shrinks by the same amount. In the example
  // cluster 3 begins at 2200, so Start is diskOffset + 200 and Length is 800.
  piece->Start = CheckedAdd(firstByte - pieceStart, diskOffset, kVolumeArithmetic);
  piece->Length = pieceLength - (piece->Start - diskOffset);
  piece->ClusterCount = last - first;
  piece->Allocation = std::make_unique<TBitVector>(map.Allocation->Slice(first, last - first));

  for (const TDiscardable& item : map.Discardables) {
    TExtentList cut;
    for (const TExtent& extent : item.Extents) {
      // Clips the extent to [first, last) and renumbers it from the piece's cluster 0. With first
      // 3 and last 5, an extent of clusters 1 to 3 becomes one cluster at 0.
      const int64_t from = std::max(extent.Start, first);
      const int64_t to = std::min(CheckedAdd(extent.Start, extent.Length, kVolumeArithmetic), last);
      if (from < to) cut.Add(from - first, to - from);
    }
    // Files with no cluster in this piece are left out, including kept ones, whose extents are
    // already gone; their note still travels in piece->Note.
    if (cut.Count() == 0) continue;
    // Size stays that of the whole file; only the extents are cut to the piece.
    TDiscardable copy = item;
    copy.Extents = cut.ToArray();
    piece->Discardables.push_back(std::move(copy));
  }
  return piece;
}

void AddVolumeMap(TVolumeMapArray& maps, std::unique_ptr<TVolumeMap> map) {
  maps.push_back(std::move(map));
}

void FreeVolumeMaps(TVolumeMapArray& maps) {
  for (auto& map : maps) map.reset();
  maps.clear();
}

void AddDiscardable(TDiscardableArray& list, const TDiscardable& item) { list.push_back(item); }

bool ShouldDiscard(const TDiscardable& item, const TDiscardSelection& selection) {
  if (item.Kept) return false;
  switch (item.Kind) {
    case TDiscardKind::dkPageFile:
      return selection.Page;
    case TDiscardKind::dkHibernation:
      return selection.Hibernation && !item.Active;
    case TDiscardKind::dkSwap:
      return selection.Swap && !item.Active;
  }
  return false;
}

bool IsLiveHibernationHeader(const uint8_t* bytes, int32_t count) {
  if (bytes == nullptr || count < 4) return false;
  return std::memcmp(bytes, "hibr", 4) == 0 || std::memcmp(bytes, "HIBR", 4) == 0 ||
         std::memcmp(bytes, "RSTR", 4) == 0;
}

void KeepClaimedDiscardables(TVolumeMap& map, const std::vector<std::string>& owners,
                             const std::string& problem) {
  // Set even when the walk failed, since the discardables are settled here either way and
  // DetectVolume need not do it again.
  map.OwnersWalked = true;
  const size_t count = map.Discardables.size();
  std::vector<std::string> found(count);
  // A short owners list leaves the remaining entries empty, meaning no claim was found; surplus
  // entries are ignored.
  for (size_t i = 0; i < count && i < owners.size(); ++i) found[i] = owners[i];
  // Discardables that share clusters with each other (a file listed twice): both of a pair
  // are kept. One sweep over all their extents in start order.
  struct TPiece {
    int64_t Start, End;
    size_t Owner;
  };
  std::vector<TPiece> pieces;
  for (size_t i = 0; i < count; ++i)
    for (const TExtent& e : map.Discardables[i].Extents)
      pieces.push_back({e.Start, e.Start + e.Length, i});
  std::sort(pieces.begin(), pieces.end(),
            [](const TPiece& a, const TPiece& b) { return a.Start < b.Start; });
  // reach is the furthest end seen so far and reacher its owner. Comparing only neighbours would
  // miss overlaps: with A at 0-10, B at 2-4 and C at 5-8, C does not touch B but still lies inside
  // A. Ends are exclusive, so extents that merely touch do not count as shared.
  int64_t reach = 0;
  size_t reacher = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const TPiece& p = pieces[k];
    if (k > 0 && p.Start < reach && p.Owner != reacher) {
      if (found[p.Owner].empty()) found[p.Owner] = "another file";
      if (found[reacher].empty()) found[reacher] = "another file";
    }
    if (k == 0 || p.End > reach) {
      reach = p.End;
      reacher = p.Owner;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    TDiscardable& d = map.Discardables[i];
    // Entries already stripped of their extents are passed over, so a second call adds no second
    // note for them.
    if (d.Extents.empty() || (problem.empty() && found[i].empty())) continue;
    d.Extents.clear();
    d.Kept = true;
    std::string note;
    if (!problem.empty()) {
      note = d.Name + " may share clusters with another file; its clusters are kept because "
                      "the other files could not be walked: " + problem;
    } else {
      // One note a file, naming the other file when the walk knows it.
      note = d.Name + " shares clusters with " + found[i] + "; its clusters are kept";
    }
    map.Note = map.Note.empty() ? note : map.Note + "; " + note;
  }
}

void KeepDiscardablesOthersUse(TVolumeMap& map, const TBitVector& others, const std::string& problem) {
  std::vector<std::string> owners(map.Discardables.size());
  // With a problem given, the bitmap is not consulted, as every discardable with clusters will be
  // kept anyway.
  for (size_t i = 0; i < owners.size() && problem.empty(); ++i)
    for (const TExtent& e : map.Discardables[i].Extents)
      if (others.AnySet(e.Start, e.Length)) owners[i] = "another file";
  KeepClaimedDiscardables(map, owners, problem);
}

std::string WalkOtherFiles(const std::function<void()>& walk) {
  try {
    walk();
  } catch (const EIOError&) {
    throw;  // the image itself could not be read
  } catch (const ECancelled&) {
    throw;
  } catch (const EPmrError& e) {
    return e.Message();
  }
  // An empty result means the walk finished, and KeepClaimedDiscardables then judges each file by
  // its own owners entry.
  return {};
}

}  // namespace pelmor
