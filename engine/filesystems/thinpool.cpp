/*
 * Maps an LVM thin pool so that space unused by its thin volumes shows up as free on the disk.
 * TPoolWork::Run finds the pool's metadata, data and thin volumes, opens the metadata and pairs
 * each thin volume with its device. It reads the file system in each through a view stacked on the
 * pool's data, then carries the used clusters back through the chunk mappings into one allocation
 * bitmap for the pool. That map is cut along the data volume's segments. Problems found before the
 * pairing leave the pool untrimmed with a reason; a failed pairing throws.
 */
#include "engine/filesystems/thinpool.h"

#include <algorithm>
#include <memory>

#include "engine/containers/container.h"
#include "engine/containers/view.h"
#include "engine/core/arith.h"
#include "engine/core/extents.h"
#include "engine/volumes/thin.h"

namespace pelmor {

namespace {

// Accepts multiples of 64 KiB from 64 KiB to 1 GiB, not just powers of two: 192 KiB passes.
bool IsChunkSize(int64_t size) {
  return size >= 65536 && size <= 1073741824 && size % 65536 == 0;
}

// The view of a thin volume: its runs, holes reading as zeros, cut at its size.
TViewPieces ThinPieces(const TThinDevice& device, int64_t size, int64_t chunk) {
  // Relies on runs sorted by VirtualBlock; a source of -1 makes a hole. With 65536-byte chunks,
  // size 200000 and a run of 4 chunks from virtual block 1 to data block 7, the pieces are a hole
  // of 65536 bytes and {65536, 458752, 134464}.
  TViewPieces pieces;
  int64_t position = 0;
  for (const TThinRun& run : device.Runs) {
    const int64_t start = run.VirtualBlock * chunk;
    if (start >= size) break;
    if (start > position) pieces.push_back({position, -1, start - position});
    const int64_t length = std::min(size - start, run.Count * chunk);
    pieces.push_back({start, run.DataBlock * chunk, length});
    position = start + length;
  }
  if (position < size) pieces.push_back({position, -1, size - position});
  return pieces;
}

// Marks in used the units of the data volume that hold the thin volume's live bytes: every
// mapped chunk, except the clusters that allocation (the file system's, or null) calls free.
void MarkUnits(TBitVector& used, const TThinDevice& device, int64_t chunk, int64_t unit,
               const TVolumeMap& map, const TBitVector* allocation) {
  // Moves a byte range of the thin volume to the data volume and marks each unit it touches,
  // rounding outwards. With 65536-byte chunks, virtual block 2 at data block 5 and 4096-byte
  // units, bytes 131072 to 135168 become 327680 to 331776, which is unit 80.
  auto mark = [&](const TThinRun& run, int64_t from, int64_t to) {
    // Lets the callers pass ranges that turn out empty or reversed.
    if (to <= from) return;
    const int64_t base = run.DataBlock * chunk - run.VirtualBlock * chunk;
    const int64_t first = (from + base) / unit;
    const int64_t last = CeilDiv(to + base, unit);
    // A tail of the data volume shorter than a unit has no bit.
    if (first >= used.Count()) return;
    used.SetRange(first, std::min(last, used.Count()) - first, true);
  };
  const int64_t cs = map.ClusterSize;
  const int64_t areaStart = map.Start;
  // Without an allocation bitmap the area is empty, and each run is marked whole.
  const int64_t areaEnd = allocation ? map.Start + cs * map.ClusterCount : map.Start;
  for (const TThinRun& run : device.Runs) {
    const int64_t rs = run.VirtualBlock * chunk;
    const int64_t re = rs + run.Count * chunk;
    if (!allocation || re <= areaStart || rs >= areaEnd) {
      mark(run, rs, re);
      continue;
    }
    // Bytes before and after the file system's clusters have no allocation bit, so they count as
    // live.
    mark(run, rs, areaStart);
    mark(run, areaEnd, re);
    const int64_t from = std::max(rs, areaStart);
    const int64_t to = std::min(re, areaEnd);
    // Exclusive end: the cluster holding byte to - 1, plus one, so a cluster that is only partly
    // in the run is included.
    const int64_t lastCluster = (to - 1 - areaStart) / cs + 1;
    for (int64_t n = (from - areaStart) / cs; n < lastCluster;) {
      const int64_t a = allocation->FindNext(n, true, lastCluster);
      if (a < 0) break;
      int64_t b = allocation->FindNext(a, false, lastCluster);
      if (b < 0) b = lastCluster;
      // Clipped to the run, because a cluster may reach past its edge into a chunk stored
      // elsewhere.
      mark(run, std::max(from, areaStart + a * cs), std::min(to, areaStart + b * cs));
      n = b;
    }
  }
}


// The units of the data volume that hold a cluster extent of a thin volume's file system.
TExtentArray DiscardableUnits(const TDiscardable& item, const TVolumeMap& map, const TThinDevice& device,
                              int64_t chunk, int64_t unit) {
  TExtentList units;
  const int64_t cs = map.ClusterSize;
  for (const TExtent& e : item.Extents) {
    // Cluster extents become byte ranges of the thin volume first, since mappings go by chunk and
    // one extent may cross several runs.
    const int64_t a = map.Start + cs * e.Start;
    const int64_t b = a + cs * e.Length;
    // The first run that ends above a, then every run that starts below b.
    auto it = std::upper_bound(device.Runs.begin(), device.Runs.end(), a,
                               [&](int64_t value, const TThinRun& r) { return value < (r.VirtualBlock + r.Count) * chunk; });
    for (; it != device.Runs.end() && it->VirtualBlock * chunk < b; ++it) {
      const int64_t rs = it->VirtualBlock * chunk;
      const int64_t from = std::max(a, rs) - rs + it->DataBlock * chunk;
      const int64_t to = std::min(b, rs + it->Count * chunk) - rs + it->DataBlock * chunk;
      // Rounds outwards, so a unit may also hold foreign bytes; AddPoolDiscardables sorts out
      // those with live ones. With 4096-byte units, bytes 6144 to 10240 give units 1 and 2.
      units.Add(from / unit, CeilDiv(to, unit) - from / unit);
    }
  }
  return units.ToArray();
}

// Handles one pool in one Run call. It keeps references to the caller's objects and pointers into
// volumes_, so these must outlive it and volumes_ must not change meanwhile.
class TPoolWork {
 public:
  TPoolWork(const TContainer& disk, const TLvmVolume& pool, const TLvmVolumes& volumes,
            TDiskLayout& layout, TVolumeMapArray& maps)
      : disk_(disk), pool_(pool), volumes_(volumes), layout_(layout), maps_(maps),
        name_(pool.VgName + "/" + pool.LvName) {}

  void Run();

 private:
  void KeepUntrimmed(const std::string& reason, TReasonKind kind);
  void AddThinRow(const TLvmVolume& thin);
  void MatchDevices();
  void AddPoolDiscardables(TVolumeMap& poolMap, const TVolumeMapArray& thinMaps, int64_t unit);
  std::unique_ptr<TVolumeMap> ReadThin(const TLvmVolume& thin, const TThinDevice& device,
                                       const TContainer& dataView);

  const TContainer& disk_;
  const TLvmVolume& pool_;
  const TLvmVolumes& volumes_;
  TDiskLayout& layout_;
  TVolumeMapArray& maps_;
  std::string name_;
  const TLvmVolume* meta_ = nullptr;
  const TLvmVolume* data_ = nullptr;
  std::vector<const TLvmVolume*> thins_;
  // Parallel to thins_: the index into poolMeta_->Devices, not the device id. Filled by
  // MatchDevices.
  std::vector<int32_t> deviceOf_;
  // Null until Run has opened the metadata; KeepUntrimmed works without it.
  std::unique_ptr<TThinPool> poolMeta_;
  // Parent row of the thin volumes, so Run must set it before AddThinRow is called.
  int32_t poolRow_ = 0;
};

// A thin volume has no single place on the disk, so its row is virtual, starts at 0 and hangs
// below the pool. A snapshot's name reads like "vg/snap (device 2, snapshot of root)".
void TPoolWork::AddThinRow(const TLvmVolume& thin) {
  TPartition row;
  InitPartition(row, 0, thin.Size);
  row.Virtual = true;
  row.Parent = poolRow_;
  row.TypeText = std::string(ThinVolumeTypeText);
  row.Name = Format("%s/%s (device %d", {thin.VgName, thin.LvName, thin.DeviceId});
  if (!thin.Origin.empty()) row.Name += ", snapshot of " + thin.Origin;
  if (!thin.ExternalOrigin.empty()) row.Name += ", external origin " + thin.ExternalOrigin;
  row.Name += ")";
  AddPartition(layout_, row);
}

// Gives each data segment and each thin volume a map that carries the reason instead of an
// allocation read from the pool. Needs data_ and poolRow_, so Run calls it only after both are
// set.
void TPoolWork::KeepUntrimmed(const std::string& reason, TReasonKind kind) {
  for (const TLvmSegment& s : data_->Segments)
    AddVolumeMap(maps_, CreateVolumeMap(s.DiskOffset, s.Length, reason, kind));
  for (const TLvmVolume* thin : thins_) {
    AddThinRow(*thin);
    auto map = CreateVolumeMap(0, thin->Size, "its pool is not trimmed: " + reason, kind);
    map->Virtual = true;
    AddVolumeMap(maps_, std::move(map));
  }
}

// Requires a one-to-one match between the group's thin volumes and the devices in the pool
// metadata. Run calls it outside its try block, so what it throws ends the reading of the pool
// instead of leading to KeepUntrimmed.
void TPoolWork::MatchDevices() {
  for (size_t i = 0; i < thins_.size(); ++i) {
    const TLvmVolume& thin = *thins_[i];
    if (!thin.Merge.empty())
      throw EDeclined(TReasonKind::rkBusy,
                      Format("LVM thin volume %s/%s is merging into %s; let it finish in the guest",
                             {pool_.VgName, thin.LvName, thin.Merge}));
    // Looks at earlier volumes only, which compares each pair once.
    for (size_t k = 0; k < i; ++k)
      if (thins_[k]->DeviceId == thin.DeviceId)
        throw EParseError(Format("LVM thin volumes %s and %s share device id %d",
                                 {thins_[k]->LvName, thin.LvName, thin.DeviceId}));
    const int32_t device = poolMeta_->FindDevice(thin.DeviceId);
    if (device < 0)
      throw EDeclined(TReasonKind::rkUnclean,
                      Format("Thin volume %s/%s (device %d) is unknown to the pool metadata; "
                             "activate and deactivate the pool in the guest",
                             {thin.VgName, thin.LvName, thin.DeviceId}));
    deviceOf_.push_back(device);
  }
  // The opposite direction: chunks of a device without a volume would be marked by nobody and
  // would look free in the pool map.
  for (size_t d = 0; d < poolMeta_->Devices.size(); ++d)
    if (std::find(deviceOf_.begin(), deviceOf_.end(), static_cast<int32_t>(d)) == deviceOf_.end())
      throw EDeclined(TReasonKind::rkUnclean,
                      Format("Thin pool %s/%s holds device %d, which no volume names; activate and "
                             "deactivate the pool in the guest",
                             {pool_.VgName, pool_.LvName, poolMeta_->Devices[d].Id}));
}

std::unique_ptr<TVolumeMap> TPoolWork::ReadThin(const TLvmVolume& thin, const TThinDevice& device,
                                                const TContainer& dataView) {
  // Unmapped blocks come from another volume here, while the view built below would show them as
  // zeros.
  if (!thin.ExternalOrigin.empty())
    return CreateVolumeMap(0, thin.Size,
                           Format("reads its unwritten blocks from external origin %s", {thin.ExternalOrigin}),
                           TReasonKind::rkSnapshot);
  if (!thin.Reason.empty()) return CreateVolumeMap(0, thin.Size, thin.Reason, thin.ReasonKind);
  // Views stack up: thin volume offsets go through the chunk mapping to pool data, and from there
  // through the segments to the disk.
  const TContainerView view(dataView, ThinPieces(device, thin.Size, pool_.ChunkSize),
                            thin.VgName + "/" + thin.LvName);
  return ReadVolume(view, 0, thin.Size);
}

// Discardable files of the thin volumes become discardables of the pool map, in units that
// hold no live byte of any thin volume, no discardable of another kind and no active one;
// each unit goes to at most one of them.
void TPoolWork::AddPoolDiscardables(TVolumeMap& poolMap, const TVolumeMapArray& thinMaps, int64_t unit) {
  const int64_t count = poolMap.ClusterCount;
  // Units needed by something other than a discardable. Discardables are cleared from a copy of
  // each bitmap, as the original still serves the thin volume's own map. Without a bitmap all
  // mapped chunks count as live.
  TBitVector live(count);
  for (size_t i = 0; i < thinMaps.size(); ++i) {
    const TVolumeMap& map = *thinMaps[i];
    std::unique_ptr<TBitVector> allocation;
    if (map.Allocation) {
      allocation = std::make_unique<TBitVector>(map.Allocation->Clone());
      for (const TDiscardable& d : map.Discardables)
        for (const TExtent& e : d.Extents) allocation->SetRange(e.Start, e.Length, false);
    }
    MarkUnits(live, poolMeta_->Devices[static_cast<size_t>(deviceOf_[i])], pool_.ChunkSize, unit, map,
              allocation.get());
  }
  // units[j][k] belongs to discardable k of thin volume j; the last loop relies on that order.
  std::vector<std::vector<TExtentArray>> units(thinMaps.size());
  // Indexed by the value of TDiscardKind, which must therefore stay below 3.
  std::unique_ptr<TBitVector> ofKind[3];
  TBitVector pinned(count);
  for (size_t j = 0; j < thinMaps.size(); ++j) {
    const TThinDevice& device = poolMeta_->Devices[static_cast<size_t>(deviceOf_[j])];
    for (const TDiscardable& d : thinMaps[j]->Discardables) {
      units[j].push_back(DiscardableUnits(d, *thinMaps[j], device, pool_.ChunkSize, unit));
      auto& kind = ofKind[static_cast<int>(d.Kind)];
      if (!kind) kind = std::make_unique<TBitVector>(count);
      for (const TExtent& e : units[j].back()) {
        kind->SetRange(e.Start, e.Length, true);
        // Pinned units go to no discardable at all, so a unit shared with an active one is kept.
        if (d.Active) pinned.SetRange(e.Start, e.Length, true);
      }
    }
  }
  // Goes through the kind pairs 0-1, 0-2 and 1-2 and pins the units found in both.
  for (int a = 0; a < 3; ++a)
    for (int b = a + 1; b < 3; ++b)
      if (ofKind[a] && ofKind[b])
        for (int64_t u = ofKind[a]->FindNext(0, true); u >= 0 && u < count; u = ofKind[a]->FindNext(u + 1, true))
          if (ofKind[b]->Get(u)) pinned.SetBit(u);
  // Thin volumes can share chunks, so the same unit may be discardable in several of them; the
  // first one to claim it gets it.
  TBitVector taken(count);
  auto blocked = [&](int64_t u) { return live.Get(u) || pinned.Get(u) || taken.Get(u); };
  for (size_t j = 0; j < thinMaps.size(); ++j) {
    for (size_t k = 0; k < thinMaps[j]->Discardables.size(); ++k) {
      const TDiscardable& d = thinMaps[j]->Discardables[k];
      TExtentList kept;
      for (const TExtent& e : units[j][k]) {
        // Splits an extent around blocked units: units 10 to 19 with 13 blocked give 10+3 and
        // 14+6.
        for (int64_t u = e.Start; u < e.End();) {
          if (blocked(u)) {
            ++u;
            continue;
          }
          const int64_t from = u;
          while (u < e.End() && !blocked(u)) ++u;
          kept.Add(from, u - from);
        }
      }
      TDiscardable item;
      item.Kind = d.Kind;
      item.Name = thins_[j]->LvName + ": " + d.Name;
      // Stays the full size of the item, even where fewer units are kept.
      item.Size = d.Size;
      item.Active = d.Active;
      item.Extents = kept.ToArray();
      // Set after the item is complete, so its own extents don't block each other.
      for (const TExtent& e : item.Extents) taken.SetRange(e.Start, e.Length, true);
      // Items with no unit left are dropped. That includes the active ones, whose units are all
      // pinned.
      if (!item.Extents.empty()) AddDiscardable(poolMap.Discardables, item);
    }
  }
}

// The order matters: rows come first, then the checks that need them for KeepUntrimmed, then the
// metadata, the thin volumes and the maps.
void TPoolWork::Run() {
  for (const TLvmVolume& v : volumes_) {
    if (v.VgName != pool_.VgName) continue;
    if (v.LvName == pool_.Metadata) meta_ = &v;
    if (v.LvName == pool_.Pool) data_ = &v;
    if (v.SegType == "thin" && v.ThinPool == pool_.LvName) thins_.push_back(&v);
  }
  // The metadata volume gets its rows and maps even if the data volume turns out to be absent.
  if (meta_) {
    AddLvmPartitions(*meta_, std::string(ThinMetadataTypeText), meta_->VgName + "/" + meta_->LvName, layout_);
    for (const TLvmSegment& s : meta_->Segments)
      AddVolumeMap(maps_, CreateVolumeMap(s.DiskOffset, s.Length, "thin pool metadata, kept as it is",
                                          TReasonKind::rkKeptAsIs));
  }
  // Without a data volume on this disk there is no row to hang the thin volumes on; every
  // byte stays inside the physical volume's own entry.
  if (!data_ || data_->Segments.empty()) return;
  poolRow_ = AddLvmPartitions(*data_, std::string(ThinPoolTypeText), name_, layout_);

  // From here on, each failed check still reports the pool and its thin volumes, with the reason
  // attached.
  if (!meta_)
    return KeepUntrimmed(Format("thin pool names metadata volume %s, which the group lacks", {pool_.Metadata}),
                         TReasonKind::rkDamaged);
  if (!meta_->Reason.empty()) return KeepUntrimmed("thin pool metadata: " + meta_->Reason, meta_->ReasonKind);
  if (!data_->Reason.empty()) return KeepUntrimmed("thin pool data: " + data_->Reason, data_->ReasonKind);
  if (!IsChunkSize(pool_.ChunkSize))
    return KeepUntrimmed(Format("thin pool chunk size %d is invalid", {pool_.ChunkSize}), TReasonKind::rkDamaged);
  for (const TLvmSegment& s : meta_->Segments)
    if (s.PartitionIndex != meta_->Segments.front().PartitionIndex)
      return KeepUntrimmed("thin pool metadata spans more than one physical volume", TReasonKind::rkUnsupported);
  if (meta_->Segments.empty())
    return KeepUntrimmed("thin pool metadata volume has no extents on this disk", TReasonKind::rkIncomplete);

  const TContainerView dataView(disk_, SegmentsToPieces(*data_), name_ + " data");
  const int64_t dataSize = dataView.VirtualSize();
  // Only parse errors become a reason on the maps; other exceptions pass through to the caller.
  try {
    const TContainerView metaView(disk_, SegmentsToPieces(*meta_), name_ + " metadata");
    poolMeta_ = OpenThinPool(metaView, dataSize, pool_.TransactionId, pool_.ChunkSize);
  } catch (const EParseError& e) {
    return KeepUntrimmed(e.Message(), e.Reason());
  }
  MatchDevices();

  TVolumeMapArray thinMaps;
  for (size_t i = 0; i < thins_.size(); ++i)
    thinMaps.push_back(ReadThin(*thins_[i], poolMeta_->Devices[static_cast<size_t>(deviceOf_[i])], dataView));

  // Finds the largest power of two from 512 to 65536 that divides the segment offsets and lengths
  // and the cluster sizes, so their borders fall on unit borders. With 4096-byte clusters the unit
  // is at most 4096. Chunks are multiples of 65536 and so fit any such unit.
  int64_t unit = 65536;
  for (const TLvmSegment& s : data_->Segments)
    while (unit > 512 && (s.LvOffset % unit != 0 || s.Length % unit != 0)) unit /= 2;
  for (const auto& map : thinMaps)
    if (map->Allocation)
      while (unit > 512 && map->ClusterSize % unit != 0) unit /= 2;

  auto poolMap = std::make_unique<TVolumeMap>();
  poolMap->Kind = TFsKind::fkThinPool;
  poolMap->Start = 0;
  poolMap->Length = dataSize;
  poolMap->ClusterSize = static_cast<int32_t>(unit);
  poolMap->ClusterCount = dataSize / unit;
  poolMap->Allocation = std::make_unique<TBitVector>(poolMap->ClusterCount);
  // Uses the full allocation, discardables included: they count as used in the pool map and are
  // listed as discardable on top.
  for (size_t i = 0; i < thins_.size(); ++i)
    MarkUnits(*poolMap->Allocation, poolMeta_->Devices[static_cast<size_t>(deviceOf_[i])],
              pool_.ChunkSize, unit, *thinMaps[i], thinMaps[i]->Allocation.get());
  // Has to run before the loop at the end clears the discardables and moves the thin maps away.
  if (std::any_of(thinMaps.begin(), thinMaps.end(), [](const auto& m) { return !m->Discardables.empty(); }))
    AddPoolDiscardables(*poolMap, thinMaps, unit);
  poolMap->Label = name_;
  poolMap->Version = thins_.size() == 1
                         ? Format("%d KB chunks, 1 thin volume", {pool_.ChunkSize / 1024})
                         : Format("%d KB chunks, %d thin volumes",
                                  {pool_.ChunkSize / 1024, static_cast<int64_t>(thins_.size())});
  // The pool map counts from the start of the data volume; each segment gets its part at its place
  // on the disk.
  for (const TLvmSegment& s : data_->Segments)
    AddVolumeMap(maps_, MapVolumePiece(*poolMap, s.LvOffset, s.Length, s.DiskOffset));
  for (size_t i = 0; i < thins_.size(); ++i) {
    AddThinRow(*thins_[i]);
    thinMaps[i]->Virtual = true;
    thinMaps[i]->Discardables.clear();  // they now live on the pool map
    AddVolumeMap(maps_, std::move(thinMaps[i]));
  }
}

}  // namespace

// Adds to layout and maps as it goes, so if the matching of devices throws, the rows of the
// metadata and data volumes are already there.
void ReadThinPool(const TContainer& disk, const TLvmVolume& pool, const TLvmVolumes& volumes,
                  TDiskLayout& layout, TVolumeMapArray& maps) {
  TPoolWork work(disk, pool, volumes, layout, maps);
  work.Run();
}

}  // namespace pelmor
