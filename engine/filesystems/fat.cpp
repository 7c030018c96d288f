/*
 * Turns a FAT partition into a volume map: its allocated clusters, a label, and the system files
 * whose contents can be dropped. TFatReader::Probe tests a boot sector cheaply, and
 * TFatReader::Read hands the work to a short-lived TFat. There ReadBootSector has to run first,
 * because it sets the variant, the sizes, the cluster geometry and the chain reader that the later
 * steps depend on. The FAT scan, the root directory scan and the search for shared clusters follow
 * in that order. Contradictory structures raise EParseError, while an unclean or damaged volume
 * raises EDeclined with advice for the user.
 */
#include "engine/filesystems/fat.h"

#include <algorithm>
#include <deque>
#include <array>
#include <cstring>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/extents.h"

namespace pelmor {

const TFatReader TFatReader::Instance;

// The registry receives the address of a static object, which stays valid until the program ends.
void RegisterFatReader() { RegisterVolumeReader(&TFatReader::Instance); }

namespace {

// ShortName is the 11-character form a directory entry stores, eight for the name and three for
// the extension with no dot; Name is the spelling given to the map and to error messages.
struct TFatDiscardRow {
  std::string_view ShortName;
  std::string_view Name;
  TDiscardKind Kind;
};

// Swapfile.sys shares the page file kind, so only hiberfil.sys gets the header test in
// MakeDiscardable.
constexpr std::array<TFatDiscardRow, 3> FatDiscardRows = {{
    {"PAGEFILESYS", "pagefile.sys", TDiscardKind::dkPageFile},
    {"HIBERFILSYS", "hiberfil.sys", TDiscardKind::dkHibernation},
    {"SWAPFILESYS", "swapfile.sys", TDiscardKind::dkPageFile},
}};

// Trailing blanks and control characters removed.
std::string TrimLabel(std::string text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 33) text.pop_back();
  // A label of nothing but blanks ends up empty. The unsigned cast keeps bytes from 128 up, which
  // a signed char would make negative and so trim as control characters.
  return text;
}

}  // namespace

// FAT12 packs two entries into three bytes: entry 2 starts at byte 3 and entry 3 at byte 4, which
// both share.
int64_t FatEntryOffset(TFsKind kind, int64_t n) {
  switch (kind) {
    case TFsKind::fkFat12: return n + n / 2;
    case TFsKind::fkFat16: return 2 * n;
    default: return 4 * n;
  }
}

// Undoes FatEntryOffset at chunk bounds. For FAT12 that needs an offset divisible by 3: byte 6
// gives entry 4, but byte 1 gives entry 0 although entry 1 starts there.
int64_t FatEntryAt(TFsKind kind, int64_t offset) {
  switch (kind) {
    case TFsKind::fkFat12: return (2 * offset) / 3;
    case TFsKind::fkFat16: return offset / 2;
    default: return offset / 4;
  }
}

// The 12 bits of a FAT12 entry spill into a second byte, so it too needs two.
int32_t FatEntryWidth(TFsKind kind) { return kind == TFsKind::fkFat32 ? 4 : 2; }

uint32_t DecodeFatEntry(TFsKind kind, const TParseBuffer& bytes, int64_t base, int64_t n) {
  const int64_t at = FatEntryOffset(kind, n) - base;
  switch (kind) {
    case TFsKind::fkFat12: {
      const uint32_t value = bytes.ReadU16(at);
      // An even entry is the low 12 bits of the little-endian word, an odd one the high 12. Bytes
      // AB CD EF from offset 3 decode to 0xDAB for entry 2 and 0xEFC for entry 3.
      return (n & 1) != 0 ? value >> 4 : value & 0x0FFF;
    }
    case TFsKind::fkFat16: return bytes.ReadU16(at);
    // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
    default: return bytes.ReadU32(at) & 0x0FFFFFFF;
  }
}

void CheckChainEnds(TClusterChain& chain, int64_t firstCluster, int64_t maxClusters,
                    std::string_view name) {
  TBitVector visited(chain.ClusterCount);
  int64_t cluster = firstCluster;
  for (int64_t steps = 0; steps < maxClusters; ++steps) {
    // Has to precede the bitmap access: clusters 0 and 1 would give a negative index and a number
    // above ClusterCount + 1 one past the end. With 100 clusters, 2 to 101 are valid.
    if (cluster < 2 || cluster > chain.ClusterCount + 1) return;
    // A chain 5, 6, 5 is refused on the third step if maxClusters allows three. A chain that
    // merely uses up maxClusters without a repeat returns normally.
    if (visited.Get(cluster - 2))
      throw EParseError(Format("%s: chain runs past %d clusters", {name, maxClusters}));
    visited.SetBit(cluster - 2);
    const uint32_t next = chain.ReadEntry(cluster);
    if (next >= chain.EndMarker || next == chain.BadMarker || next == 0) return;
    cluster = next;
  }
}

TFatChain::TFatChain(const TContainer& container, int64_t tableOffset, int64_t tableSize,
                     int64_t clusterCount, uint32_t endMarker, uint32_t badMarker, TFsKind kind)
    : TClusterChain(container, tableOffset, tableSize, clusterCount, endMarker, badMarker),
      Kind(kind) {}

uint32_t TFatChain::ReadEntry(int64_t n) {
  // Entry 1 must stay readable because BuildAllocationMap takes the shutdown flags from it. The
  // last data cluster is ClusterCount + 1, as numbering starts at 2.
  if (n < 0 || n > ClusterCount + 1)
    throw EPmrError(Format("FAT entry %d is outside the table", {n}));
  const int64_t offset = FatEntryOffset(Kind, n);
  const int32_t width = FatEntryWidth(Kind);
  // The window must cover the whole entry before WindowByte picks out its bytes.
  LoadWindow(offset, width);
  uint32_t value = 0;
  // Goes from the highest byte down because entries are little-endian: bytes 34 12 become 0x1234.
  for (int32_t i = width - 1; i >= 0; --i) value = value << 8 | WindowByte(offset + i);
  switch (Kind) {
    case TFsKind::fkFat12: return (n & 1) != 0 ? (value & 0xFFFF) >> 4 : value & 0x0FFF;
    case TFsKind::fkFat16: return value & 0xFFFF;
    default: return value & 0x0FFFFFFF;
  }
}

// Only a pointer to the container is kept, so the container must outlive this object.
TFat::TFat(const TContainer& container, int64_t start, int64_t length)
    : Container(&container), Start(start), Length(length) {}

// Copies count from 0 and lie back to back after the reserved sectors. With 32 reserved sectors,
// 1000 sectors per FAT and 512-byte sectors, copy 1 starts 528384 bytes into the volume.
int64_t TFat::FatOffset(int32_t i) const {
  const int64_t sectors = CheckedAdd(ReservedSectors, CheckedMul(i, FatSectors, "FAT offset"),
                                     "FAT offset");
  return CheckedAdd(Start, CheckedMul(sectors, BytesPerSector, "FAT offset"), "FAT offset");
}

// The high half counts only on FAT32, as the older variants do not keep cluster bits there. High 1
// and low 2 make cluster 65538.
int64_t TFat::FirstCluster(const TParseBuffer& dir, int64_t position) const {
  int64_t cluster = dir.ReadU16(position + FatDirClusterLowOffset);
  if (Kind == TFsKind::fkFat32)
    cluster |= static_cast<int64_t>(dir.ReadU16(position + FatDirClusterHighOffset)) << 16;
  return cluster;
}

void TFat::ReadBootSector() {
  TParseBuffer boot =
      Container->ReadStructure("FAT boot sector", Start, static_cast<int32_t>(FatBootSectorSize));

  BytesPerSector = boot.ReadU16(FatBytesPerSectorOffset);
  if (BytesPerSector < 512 || BytesPerSector > 4096 || !IsPowerOfTwo(BytesPerSector))
    throw EParseError(Format("FAT bytes per sector %d is invalid", {BytesPerSector}));
  SectorsPerCluster = boot.ReadU8(FatSectorsPerClusterOffset);
  if (SectorsPerCluster < 1 || SectorsPerCluster > 128 || !IsPowerOfTwo(SectorsPerCluster))
    throw EParseError(Format("FAT sectors per cluster %d is invalid", {SectorsPerCluster}));
  ClusterSize = BytesPerSector * SectorsPerCluster;

  ReservedSectors = boot.ReadU16(FatReservedSectorsOffset);
  if (ReservedSectors == 0) throw EParseError("FAT reserved sector count is zero");
  FatCount = boot.ReadU8(FatCountOffset);
  if (FatCount < 1 || FatCount > 4)
    throw EParseError(Format("FAT count %d is invalid", {FatCount}));

  RootEntryCount = boot.ReadU16(FatRootEntryCountOffset);
  // Rounds up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes. It is 0 on
  // FAT32, whose root directory is an ordinary cluster chain.
  RootDirSectors = (static_cast<int64_t>(RootEntryCount) * FatDirEntrySize + BytesPerSector - 1) /
                   BytesPerSector;

  const int64_t total16 = boot.ReadU16(FatTotalSectors16Offset);
  // A zero 16-bit count means that the size is in the 32-bit field.
  TotalSectors = total16 != 0 ? total16 : static_cast<int64_t>(boot.ReadU32(FatTotalSectors32Offset));
  if (TotalSectors < 1 || TotalSectors > Length / BytesPerSector)
    throw EParseError(Format("FAT total sectors %d does not fit the %d-byte partition",
                             {TotalSectors, Length}));

  const int64_t fat16 = boot.ReadU16(FatSectors16Offset);
  // FAT32 zeroes the 16-bit table size, so this tells which layout the sector uses before the
  // cluster count is known; the two are compared below.
  const bool fat32Layout = fat16 == 0;
  FatSectors = fat32Layout ? static_cast<int64_t>(boot.ReadU32(Fat32SectorsOffset)) : fat16;
  if (FatSectors == 0) throw EParseError("FAT size is zero");

  FirstDataSector = CheckedAdd(
      CheckedAdd(ReservedSectors, CheckedMul(FatCount, FatSectors, "FAT region"), "FAT region"),
      RootDirSectors, "FAT region");
  if (FirstDataSector >= TotalSectors)
    throw EParseError(Format("FAT data region at sector %d lies beyond the %d-sector volume",
                             {FirstDataSector, TotalSectors}));
  // Drops a partial cluster at the end: 1003 data sectors at 8 per cluster give 125 clusters.
  ClusterCount = (TotalSectors - FirstDataSector) / SectorsPerCluster;
  if (ClusterCount == 0) throw EParseError("FAT volume holds no whole cluster");

  // The limits are inclusive: 4084 clusters are FAT12, 4085 are FAT16 and 65525 are FAT32.
  Kind = ClusterCount <= Fat12MaxClusters   ? TFsKind::fkFat12
         : ClusterCount <= Fat16MaxClusters ? TFsKind::fkFat16
                                            : TFsKind::fkFat32;
  if (fat32Layout != (Kind == TFsKind::fkFat32))
    throw EParseError(Format("%s by cluster count (%d) but the boot sector has a %s layout",
                             {FsKindName(Kind), ClusterCount,
                              std::string_view(fat32Layout ? "FAT32" : "FAT12/16")}));
  // Keeps the highest cluster number, ClusterCount + 1, below the bad-cluster marker 0x0FFFFFF7.
  if (ClusterCount > Fat32MaxClusters)
    throw EParseError(Format("FAT32 cluster count %d exceeds the format limit", {ClusterCount}));

  ActiveFat = 0;
  Mirrored = true;
  RootCluster = 0;
  uint32_t endMarker = 0;
  uint32_t badMarker = 0;
  if (Kind != TFsKind::fkFat32) {
    if (RootEntryCount == 0) throw EParseError("FAT12/16 volume has no root directory");
    FlagsOffset = static_cast<int32_t>(Fat16FlagsOffset);
    endMarker = Kind == TFsKind::fkFat12 ? 0xFF8 : 0xFFF8;
    badMarker = Kind == TFsKind::fkFat12 ? 0xFF7 : 0xFFF7;
  } else {
    if (RootEntryCount != 0 || total16 != 0)
      throw EParseError("FAT32 boot sector carries FAT12/16 root directory or sector fields");
    const uint16_t version = boot.ReadU16(Fat32VersionOffset);
    if (version != 0)
      throw EParseError(TReasonKind::rkUnsupported,
                        Format("FAT32 version %d is unknown", {version}));
    const uint16_t flags = boot.ReadU16(Fat32ExtFlagsOffset);
    // With this flag set only the chosen copy is kept current, so the others may be stale and
    // BuildAllocationMap must not compare them.
    if ((flags & Fat32OneFatActive) != 0) {
      Mirrored = false;
      ActiveFat = flags & Fat32ActiveFatMask;
      if (ActiveFat >= FatCount)
        throw EParseError(Format("FAT32 active FAT %d does not exist", {ActiveFat}));
    }
    RootCluster = boot.ReadU32(Fat32RootClusterOffset);
    if (RootCluster < 2 || RootCluster > ClusterCount + 1)
      throw EParseError(
          Format("FAT32 root directory cluster %d lies outside the volume", {RootCluster}));
    FlagsOffset = static_cast<int32_t>(Fat32FlagsOffset);
    endMarker = 0x0FFFFFF8;
    badMarker = 0x0FFFFFF7;
  }

  const int64_t fatBytes = FatSectors * BytesPerSector;
  // The table has to reach the last cluster's entry. FAT16 with 65524 clusters needs 131050 + 2 =
  // 131052 bytes.
  if (EntryOffset(ClusterCount + 1) + EntryWidth() > fatBytes)
    throw EParseError(
        Format("A %d-byte FAT cannot hold %d cluster entries", {fatBytes, ClusterCount}));

  // The flags byte lies at a different offset on FAT32, so this test has to wait until the variant
  // is settled.
  if ((boot.ReadU8(FlagsOffset) & FatFlagDirty) != 0)
    throw EDeclined(TReasonKind::rkUnclean,
                    "FAT volume is marked dirty in its boot sector" + std::string(FatAdvice));

  Label.clear();
  // The label field is meaningful only behind this signature. Read replaces it if the root
  // directory has a label entry.
  if (boot.ReadU8(FlagsOffset + FatExtSignatureFromFlags) == FatExtSignature)
    Label = TrimLabel(boot.ReadAnsiText(FlagsOffset + FatLabelFromFlags, FatLabelSize));

  Geometry = ClusterSpace(*Container, Start + FirstDataSector * BytesPerSector, ClusterSize,
                          ClusterCount);
  // Comes last because FatOffset and the table size need the fields set above.
  Chain = std::make_unique<TFatChain>(*Container, FatOffset(ActiveFat), fatBytes, ClusterCount,
                                      endMarker, badMarker, Kind);
}

TBitVector TFat::BuildAllocationMap() {
  // FAT12 has no shutdown bits in entry 1, so the boot sector flag is its only test.
  if (Kind != TFsKind::fkFat12) {
    uint32_t entry1 = Chain->ReadEntry(1);
    // Moves the FAT16 flags onto the FAT32 positions: 0x8000 becomes 0x08000000. A set bit means
    // clean, so a cleared one declines the volume.
    if (Kind == TFsKind::fkFat16) entry1 <<= 12;
    if ((entry1 & FatEntry1CleanShutdown) == 0)
      throw EDeclined(TReasonKind::rkUnclean,
                      "FAT volume was not shut down cleanly" + std::string(FatAdvice));
    if ((entry1 & FatEntry1NoDiskErrors) == 0)
      throw EDeclined(TReasonKind::rkUnclean,
                      "FAT volume recorded disk errors" + std::string(FatAdvice));
  }

  TBitVector allocation(ClusterCount);
  const int64_t tableBytes = EntryOffset(ClusterCount + 1) + EntryWidth();
  // Entries 0 and 1 hold no cluster links and are left out of the comparison of copies: it starts
  // at byte 3, 4 or 8 by variant.
  const int64_t compareFrom = EntryOffset(2);
  int64_t runStart = -1;  // first cluster index of the allocated run being gathered
  // The chunk size is a multiple of 12, so no entry of any width straddles two chunks.
  for (int64_t f = 0; f < tableBytes; f += FatScanChunk) {
    const int64_t n = std::min(FatScanChunk, tableBytes - f);
    const TParseBuffer active = Container->ReadStructure(
        "FAT " + std::to_string(ActiveFat + 1), FatOffset(ActiveFat) + f, static_cast<int32_t>(n));
    if (Mirrored) {
      for (int32_t i = 0; i < FatCount; ++i) {
        if (i == ActiveFat) continue;
        const TParseBuffer copy = Container->ReadStructure(
            "FAT " + std::to_string(i + 1), FatOffset(i) + f, static_cast<int32_t>(n));
        // Skips the first two entries in the first chunk only; in later chunks the difference is
        // negative and from is 0.
        const int64_t from = std::max<int64_t>(0, compareFrom - f);
        if (from >= n || std::memcmp(active.Data() + from, copy.Data() + from,
                                     static_cast<size_t>(n - from)) == 0)
          continue;
        // Runs only after memcmp has found a difference, to name the first differing byte in the
        // message.
        for (int64_t p = from; p < n; ++p)
          if (active.Data()[p] != copy.Data()[p])
            throw EDeclined(TReasonKind::rkDamaged,
                            Format("FAT copies %d and %d differ at byte %d", {ActiveFat + 1, i + 1, f + p}) +
                                std::string(FatAdvice));
      }
    }
    const int64_t first = std::max<int64_t>(2, EntryAt(f));
    // The last chunk ends with the last cluster's entry, and the minimum keeps the loop inside the
    // bitmap.
    const int64_t last = std::min(ClusterCount + 1, EntryAt(f + n) - 1);
    for (int64_t j = first; j <= last; ++j) {
      const bool used = DecodeFatEntry(Kind, active, f, j) != 0;
      // Runs are gathered so that SetRange is called once per run, and runStart carries over from
      // chunk to chunk. With clusters 2 and 3 used and 4 free, the range set is 0, length 2.
      if (used && runStart < 0) runStart = j - 2;
      if (!used && runStart >= 0) {
        allocation.SetRange(runStart, j - 2 - runStart, true);
        runStart = -1;
      }
    }
  }
  // A run that reaches the last cluster meets no free entry to close it.
  if (runStart >= 0) allocation.SetRange(runStart, ClusterCount - runStart, true);
  return allocation;
}

TBytes TFat::ReadRootDirectory() {
  if (Kind == TFsKind::fkFat32) {
    // The limit is in clusters: 2 MiB at 4096 bytes each allows 512.
    return ReadChainBytes(*Chain, Geometry, RootCluster, FatMaxDirectoryBytes / ClusterSize,
                          "FAT32 root directory");
  }
  // On FAT12 and FAT16 the root directory is a fixed area between the last FAT copy and the first
  // data cluster.
  const int64_t at = Start + (ReservedSectors + FatCount * FatSectors) * BytesPerSector;
  const TParseBuffer root = Container->ReadStructure(
      "FAT root directory", at, static_cast<int32_t>(RootEntryCount * FatDirEntrySize));
  return root.ReadBytes(0, root.Size());
}

TDiscardable TFat::MakeDiscardable(const TParseBuffer& root, int64_t position, TDiscardKind kind,
                                   const std::string& name) {
  const int64_t first = FirstCluster(root, position);
  const int64_t size = root.ReadU32(position + FatDirSizeOffset);
  TDiscardable d;
  d.Kind = kind;
  d.Name = name;
  d.Size = size;
  d.Active = false;
  // An empty file or one without a first cluster is still listed, but with no extents.
  if (size != 0 && first != 0) {
    // The size fixes how many clusters the chain may have: 10000 bytes in 4096-byte clusters allow
    // 3.
    const int64_t limit = CeilDiv(size, ClusterSize);
    // Must run before FollowClusterChain, which would otherwise gather runs from a looping chain
    // up to the limit.
    CheckChainEnds(*Chain, first, limit, name);
    const TRunArray runs = FollowClusterChain(*Chain, first, limit, name);
    CheckRunsCover(runs, size, ClusterSize, name);
    d.Extents = RunsToExtents(runs);
    // The first four bytes decide whether the hibernation file is live; a shorter file stays
    // inactive.
    if (kind == TDiscardKind::dkHibernation && size >= 4) {
      uint8_t head[4] = {};
      ReadRuns(Geometry, runs, size, 0, head, 4, name);
      d.Active = IsLiveHibernationHeader(head, 4);
    }
  }
  return d;
}

void TFat::KeepSharedDiscardables(TVolumeMap& map, const std::vector<int64_t>& positions) {
  if (map.DiscardableClusters() == 0) return;

  // Every cluster that a directory entry other than the discardables themselves reaches,
  // through chains as the table links them (crossings included). Directories wait in a
  // queue as their first cluster and are read a piece at a time when their turn comes.
  TBitVector others(ClusterCount);
  // Shared by all DirectoryClusters calls of this walk, as are others and the running total, so
  // they must not be reset between directories.
  TBitVector read(ClusterCount);
  const int64_t dirLimit = std::max<int64_t>(1, FatMaxDirectoryBytes / ClusterSize);
  std::deque<int64_t> queue;
  int64_t directories = 0;
  int64_t total = 0;

  // One directory entry; false at the end of the directory.
  auto visit = [&](const TParseBuffer& dir, int64_t p, bool isRoot, int64_t position) {
    const uint8_t lead = dir.ReadU8(p + FatDirNameOffset);
    // An end mark stops the scan of the whole directory, whereas the skipped entries below return
    // true to go on.
    if (lead == FatDirEnd) return false;
    const uint8_t attr = dir.ReadU8(p + FatDirAttrOffset);
    // Dot entries lead back to the directory itself or its parent, which are reached by other
    // means.
    if (lead == FatDirDeleted || lead == '.' ||
        (attr & FatAttrLongNameMask) == FatAttrLongNameMask || (attr & FatAttrVolumeLabel) != 0)
      return true;
    // A discardable must not count as another user of its own clusters. Positions are byte offsets
    // in the root directory, the same numbering that Read recorded.
    if (isRoot && std::find(positions.begin(), positions.end(), position) != positions.end())
      return true;
    const int64_t first = FirstCluster(dir, p);
    if ((attr & FatAttrDirectory) != 0) {
      if (first == 0) return true;
      if (++directories > SharedWalkMaxDirectories)
        throw EParseError(Format("the volume holds more than %d directories", {SharedWalkMaxDirectories}));
      // Queued instead of visited at once, so deep nesting cannot exhaust the call stack.
      queue.push_back(first);
    } else {
      MarkClusterChain(*Chain, first, others, nullptr, 0);
    }
    return true;
  };
  auto walk = [&](const std::vector<int64_t>& clusters, bool isRoot) {
    int64_t position = 0;
    ReadDirectoryPieces(Geometry, clusters, total, [&](const uint8_t* bytes, int64_t count) {
      const TParseBuffer dir("FAT directory", TBytes(bytes, bytes + count), position);
      for (int64_t p = 0; count - p >= FatDirEntrySize; p += FatDirEntrySize)
        if (!visit(dir, p, isRoot, position + p)) return false;
      // Makes p relative to the piece while position + p stays relative to the directory, as the
      // test against positions requires.
      position += count;
      return true;
    });
  };

  std::string problem;
  // The walk's outcome comes back as text and goes to KeepDiscardablesOthersUse with the clusters
  // marked so far.
  problem = WalkOtherFiles([&] {
      if (Kind == TFsKind::fkFat32) {
        walk(DirectoryClusters(*Chain, RootCluster, 0, others, read, dirLimit), true);
      } else {
        const TParseBuffer root("FAT root directory", ReadRootDirectory(), 0);
        for (int64_t p = 0; root.Size() - p >= FatDirEntrySize; p += FatDirEntrySize)
          if (!visit(root, p, true, p)) break;
      }
      while (!queue.empty()) {
        const int64_t first = queue.front();
        queue.pop_front();
        walk(DirectoryClusters(*Chain, first, 0, others, read, dirLimit), false);
      }
  });

  KeepDiscardablesOthersUse(map, others, problem);
}

std::unique_ptr<TVolumeMap> TFat::Read() {
  ReadBootSector();
  auto map = std::make_unique<TVolumeMap>();
  map->Kind = Kind;
  // The map covers the data area only, so cluster index 0 lies at its start; boot sector, FATs and
  // a fixed root directory stay outside.
  map->Start = Start + FirstDataSector * BytesPerSector;
  map->Length = Length - FirstDataSector * BytesPerSector;
  map->ClusterSize = ClusterSize;
  map->ClusterCount = ClusterCount;
  map->Label = Label;
  map->Allocation = std::make_unique<TBitVector>(BuildAllocationMap());

  const TParseBuffer root("FAT root directory", ReadRootDirectory(), 0);
  bool labelSeen = false;
  std::vector<int64_t> positions;  // root entry of each discardable
  for (int64_t p = 0; root.Size() - p >= FatDirEntrySize; p += FatDirEntrySize) {
    const uint8_t lead = root.ReadU8(p + FatDirNameOffset);
    if (lead == FatDirEnd) break;
    const uint8_t attr = root.ReadU8(p + FatDirAttrOffset);
    if (lead == FatDirDeleted || (attr & FatAttrLongNameMask) == FatAttrLongNameMask) continue;
    const std::string name = root.ReadAnsiText(p + FatDirNameOffset, FatDirNameSize);
    if ((attr & FatAttrVolumeLabel) != 0) {
      // The first label entry wins and overrides the boot sector's label, even when it is blank.
      if (!labelSeen) map->Label = TrimLabel(name);
      labelSeen = true;
      continue;
    }
    if ((attr & FatAttrDirectory) != 0) continue;
    for (const TFatDiscardRow& row : FatDiscardRows) {
      // The comparison ignores ASCII case and covers the full stored name, so a longer or shorter
      // name cannot match.
      if (name.size() != row.ShortName.size() || !SameTextAscii(name, row.ShortName)) continue;
      AddDiscardable(map->Discardables,
                     MakeDiscardable(root, p, row.Kind, std::string(row.Name)));
      positions.push_back(p);
    }
  }
  // NO NAME is what formatting tools write for a volume without a label.
  if (SameTextAscii(map->Label, "NO NAME")) map->Label.clear();
  // Has to follow the loop, since it needs the complete list of discardables and their positions.
  KeepSharedDiscardables(*map, positions);
  return map;
}

bool TFatReader::Probe(const TParseBuffer& boot) const {
  // Comes first so that the fixed offsets read below lie inside the buffer.
  if (boot.Size() < FatBootSectorSize) return false;
  const uint8_t jump = boot.ReadU8(FatJumpOffset);
  if (jump != 0xEB && jump != 0xE9) return false;
  if (boot.ReadU8(FatSignatureOffset) != 0x55 || boot.ReadU8(FatSignatureOffset + 1) != 0xAA)
    return false;
  // From here the limits match those in ReadBootSector, but a mismatch returns false instead of
  // throwing, which leaves the volume to other readers.
  const uint16_t bps = boot.ReadU16(FatBytesPerSectorOffset);
  if (bps < 512 || bps > 4096 || !IsPowerOfTwo(bps)) return false;
  const uint8_t spc = boot.ReadU8(FatSectorsPerClusterOffset);
  if (spc < 1 || spc > 128 || !IsPowerOfTwo(spc)) return false;
  if (boot.ReadU16(FatReservedSectorsOffset) == 0) return false;
  const uint8_t fats = boot.ReadU8(FatCountOffset);
  if (fats < 1 || fats > 4) return false;
  if (boot.ReadU8(FatMediaOffset) < 0xF0) return false;
  if (boot.ReadU16(FatTotalSectors16Offset) == 0 && boot.ReadU32(FatTotalSectors32Offset) == 0)
    return false;
  if (boot.ReadU16(FatSectors16Offset) == 0 && boot.ReadU32(Fat32SectorsOffset) == 0) return false;
  return true;
}

std::unique_ptr<TVolumeMap> TFatReader::Read(const TContainer& container, int64_t start,
                                             int64_t length) const {
  // All working state lives in this local object, so the shared reader stays unchanged and only
  // the map leaves the call.
  TFat fat(container, start, length);
  return fat.Read();
}

}  // namespace pelmor
