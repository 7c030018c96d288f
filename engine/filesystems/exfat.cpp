/*
 * Reads an exFAT volume into a volume map: geometry from the boot region, allocation from the
 * bitmap file, label and discardable system files from the root directory. TExFatReader::Read
 * builds one TExFat per volume, and its Read runs the steps in a fixed order, since each uses
 * members the earlier ones filled in. Clusters are numbered from 2 on disk but from 0 in the bit
 * vectors and runs, hence the recurring "- 2". Structural damage found in the boot region or root
 * directory raises EParseError, and a dirty volume is declined. A final walk over the directory
 * tree collects the clusters that other files use, so that discardables sharing them can be
 * handled.
 */
#include "engine/filesystems/exfat.h"

#include <algorithm>
#include <deque>
#include <array>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/extents.h"
#include "engine/filesystems/fat.h"

namespace pelmor {

const TExFatReader TExFatReader::Instance;

void RegisterExFatReader() { RegisterVolumeReader(&TExFatReader::Instance); }

namespace {

struct TExFatDiscardRow {
  std::string_view Name;
  TDiscardKind Kind;
};

// AddDiscardableFile compares root directory names with these rows and stores the row's spelling,
// not the one on disk. Only the hibernation row leads to a look at the file's contents.
constexpr std::array<TExFatDiscardRow, 3> ExFatDiscardRows = {{
    {"pagefile.sys", TDiscardKind::dkPageFile},
    {"hiberfil.sys", TDiscardKind::dkHibernation},
    {"swapfile.sys", TDiscardKind::dkPageFile},
}};

// One file entry set of a directory, as far as the reader needs it.
struct TExFatFileSet {
  // Offset within the buffer handed to ParseFileSet, without that buffer's base; error messages
  // add the base.
  int64_t Position = 0;
  int64_t Span = 0;  // bytes of the whole set
  uint16_t Attributes = 0;
  uint8_t Flags = 0;
  // Both lengths are read as signed 64-bit values, so a damaged one can be negative. ParseFileSet
  // passes them on unchecked, and its callers must test them.
  int64_t ValidLength = 0;
  // Cluster number as stored on disk, where 2 is the first cluster of the heap and 0 stands for no
  // allocation.
  int64_t FirstCluster = 0;
  int64_t DataLength = 0;
  std::string Name;
};

// The file entry set at p (type 0x85), checked as the root directory requires.
TExFatFileSet ParseFileSet(const TParseBuffer& dir, int64_t p) {
  const int64_t at = dir.Base() + p;  // in the directory, when dir holds a piece of it
  const int64_t n = dir.ReadU8(p + ExFatFileSecondaryCountOffset);
  // A set needs at least two secondaries, the stream extension and one name entry. The set must
  // also end inside the buffer, so a caller reading by pieces has to supply all of it.
  if (n < 2 || dir.Size() - p < (n + 1) * ExFatEntrySize)
    throw EParseError(Format("exFAT file entry at %d has %d secondaries", {at, n}));
  const int64_t span = (n + 1) * ExFatEntrySize;
  // The checksum below works on the raw data pointer, which has no bounds check of its own, so the
  // span is checked first.
  dir.CheckField(p, span);
  if (ExFatEntrySetChecksum(dir.Data(), p, span) != dir.ReadU16(p + ExFatFileChecksumOffset))
    throw EParseError(Format("exFAT directory entry set at %d fails its checksum", {at}));
  const int64_t stream = p + ExFatEntrySize;
  if (dir.ReadU8(stream) != ExFatTypeStream)
    throw EParseError(
        Format("exFAT file entry at %d is not followed by its stream extension", {at}));
  const int64_t length = dir.ReadU8(stream + ExFatStreamNameLengthOffset);
  // A name entry holds 15 characters. A 20-character name needs two of them, so with the stream
  // extension n must be at least 3. Further secondaries are accepted and count towards the span,
  // but are not parsed.
  const int64_t nameEntries = CeilDiv(length, ExFatNameCharsPerEntry);
  if (length == 0 || n - 1 < nameEntries)
    throw EParseError(Format("exFAT file entry at %d has a %d-character name", {at, length}));
  TBytes utf16;
  for (int64_t k = 1; k <= nameEntries; ++k) {
    const int64_t entry = stream + ExFatEntrySize * k;
    if (dir.ReadU8(entry) != ExFatTypeName)
      throw EParseError(Format("exFAT file entry at %d lacks its name entries", {at}));
    // Full entries give 15 characters and the last one the rest: for 20 characters, 15 and then 20
    // - 15 = 5, read as 10 bytes of UTF-16.
    const int64_t chars = std::min(ExFatNameCharsPerEntry, length - ExFatNameCharsPerEntry * (k - 1));
    const TBytes part = dir.ReadBytes(entry + ExFatNameTextOffset, 2 * chars);
    utf16.insert(utf16.end(), part.begin(), part.end());
  }
  TExFatFileSet set;
  set.Position = p;
  set.Span = span;
  set.Attributes = dir.ReadU16(p + ExFatFileAttributesOffset);
  set.Flags = dir.ReadU8(stream + ExFatEntryFlagsOffset);
  set.ValidLength = dir.ReadI64(stream + ExFatStreamValidLengthOffset);
  set.FirstCluster = dir.ReadU32(stream + ExFatEntryFirstClusterOffset);
  set.DataLength = dir.ReadI64(stream + ExFatEntryDataLengthOffset);
  const int64_t size = static_cast<int64_t>(utf16.size());
  set.Name = TParseBuffer("exFAT file name", std::move(utf16), 0).ReadUtf16Text(0, size);
  return set;
}

}  // namespace

// Rotates the sum right by one bit and adds the next byte, modulo 2^32: a sum of 1 followed by
// byte 2 gives 0x80000000 + 0 + 2 = 0x80000002. The caller must supply all the checksummed sectors
// at bytes.
uint32_t ExFatBootChecksum(const uint8_t* bytes, int32_t bytesPerSector) {
  uint32_t sum = 0;
  const int64_t count = ExFatChecksummedSectors * bytesPerSector;
  for (int64_t i = 0; i < count; ++i) {
    // The volume flags and the percentage in use change while a volume is mounted, without the
    // checksum being rewritten, so they are left out of it.
    if (i == ExFatVolumeFlagsOffset || i == ExFatVolumeFlagsOffset + 1 ||
        i == ExFatPercentInUseOffset)
      continue;
    sum = ((sum & 1) != 0 ? 0x80000000u : 0) + (sum >> 1) + bytes[i];
  }
  return sum;
}

// The same rotate-and-add in 16 bits: a sum of 1 followed by byte 2 gives 0x8002. The two skipped
// bytes hold the stored checksum itself, and their offset counts from the start of the set, not
// from bytes.
uint16_t ExFatEntrySetChecksum(const uint8_t* bytes, int64_t position, int64_t count) {
  uint16_t sum = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (i == ExFatFileChecksumOffset || i == ExFatFileChecksumOffset + 1) continue;
    sum = static_cast<uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + bytes[position + i]);
  }
  return sum;
}

uint32_t TExFatChain::ReadEntry(int64_t n) {
  // The table has ClusterCount + 2 entries, because 0 and 1 are reserved; the last valid index is
  // therefore ClusterCount + 1.
  if (n < 0 || n > ClusterCount + 1)
    throw EPmrError(Format("exFAT entry %d is outside the table", {n}));
  LoadWindow(4 * n, 4);
  uint32_t value = 0;
  // Entries are little-endian, so the bytes are taken from the highest down: 05 01 00 00 gives
  // 0x105. LoadWindow must come first, as WindowByte reads from what it loaded.
  for (int i = 3; i >= 0; --i) value = value << 8 | WindowByte(4 * n + i);
  return value;
}

TExFat::TExFat(const TContainer& container, int64_t start, int64_t length)
    : Container(&container), Start(start), Length(length) {}

// Fills in the geometry members, Geometry and Chain, which the other methods depend on. Each field
// is checked before a later one is computed from it, so the shifts, divisions and offsets below
// work on values already in range.
void TExFat::ReadBootRegion() {
  uint16_t flags = 0;
  {
    const TParseBuffer boot = Container->ReadStructure("exFAT boot sector", Start,
                                                       static_cast<int32_t>(ExFatBootSectorSize));
    const int32_t sectorShift = boot.ReadU8(ExFatSectorShiftOffset);
    if (sectorShift < 9 || sectorShift > 12)
      throw EParseError(Format("exFAT bytes per sector shift %d is invalid", {sectorShift}));
    BytesPerSector = 1 << sectorShift;
    ClusterShift = boot.ReadU8(ExFatClusterShiftOffset);
    // Caps a cluster at 2^25 bytes, 32 MiB. With a sector shift of 9 the cluster shift may be at
    // most 16; shifts of 9 and 3 give 512 << 3 = 4096-byte clusters.
    if (ClusterShift > 25 - sectorShift)
      throw EParseError(Format("exFAT sectors per cluster shift %d is invalid", {ClusterShift}));
    ClusterSize = BytesPerSector << ClusterShift;

    const int32_t major = boot.ReadU8(ExFatRevisionMajorOffset);
    const int32_t minor = boot.ReadU8(ExFatRevisionMinorOffset);
    if (major != 1)
      throw EParseError(TReasonKind::rkUnsupported,
                        Format("exFAT revision %d.%d is unknown", {major, minor}));
    Version = Format("%d.%.2d", {major, minor});

    VolumeSectors = boot.ReadI64(ExFatVolumeLengthOffset);
    // Dividing the partition length, rather than multiplying the sector count, keeps a huge stored
    // value from overflowing the comparison.
    if (VolumeSectors < 1 || VolumeSectors > Length / BytesPerSector)
      throw EParseError(Format("exFAT volume length %d sectors does not fit the %d-byte partition",
                               {VolumeSectors, Length}));
    FatCount = boot.ReadU8(ExFatFatCountOffset);
    if (FatCount < 1 || FatCount > 2)
      throw EParseError(Format("exFAT FAT count %d is invalid", {FatCount}));

    FatOffset = boot.ReadU32(ExFatFatOffsetOffset);
    FatLength = boot.ReadU32(ExFatFatLengthOffset);
    HeapOffset = boot.ReadU32(ExFatHeapOffsetOffset);
    if (FatOffset < ExFatMinFatOffset || FatLength == 0 || HeapOffset < FatOffset + FatLength * FatCount)
      throw EParseError("exFAT FAT region does not lie between the boot regions and the cluster heap");
    ClusterCount = boot.ReadU32(ExFatClusterCountOffset);
    // The heap must start inside the volume and have room for all its clusters. The offset is
    // tested before the subtraction, so the shifted value is positive.
    if (ClusterCount == 0 || ClusterCount > ExFatMaxClusterCount || HeapOffset >= VolumeSectors ||
        ((VolumeSectors - HeapOffset) >> ClusterShift) < ClusterCount)
      throw EParseError(
          Format("exFAT cluster heap of %d clusters at sector %d does not fit the %d-sector volume",
                 {ClusterCount, HeapOffset, VolumeSectors}));
    // The two reserved entries count too: 1000 clusters need 1002 * 4 = 4008 bytes, which fits in
    // 8 sectors of 512 bytes but not in 7.
    if (static_cast<int64_t>(BytesPerSector) * FatLength < (ClusterCount + 2) * 4)
      throw EParseError(Format("A %d-sector FAT cannot hold %d cluster entries",
                               {FatLength, ClusterCount}));
    RootCluster = boot.ReadU32(ExFatRootClusterOffset);
    if (RootCluster < 2 || RootCluster > ClusterCount + 1)
      throw EParseError(
          Format("exFAT root directory cluster %d lies outside the heap", {RootCluster}));
    flags = boot.ReadU16(ExFatVolumeFlagsOffset);
  }
  ActiveFat = (flags & ExFatFlagActiveFat) != 0 ? 1 : 0;
  if (ActiveFat >= FatCount)
    throw EParseError("exFAT names a second FAT as active but has only one");
  // A dirty volume may have a bitmap and a FAT that disagree with its directories, so it is
  // declined before any of them is read.
  if ((flags & ExFatFlagDirty) != 0)
    throw EDeclined(TReasonKind::rkUnclean, "exFAT volume is marked dirty" + std::string(ExFatAdvice));

  const TParseBuffer region = Container->ReadStructure(
      "exFAT boot region", Start, static_cast<int32_t>(ExFatChecksummedSectors * BytesPerSector));
  const uint32_t sum = ExFatBootChecksum(region.Data(), BytesPerSector);
  const TParseBuffer sums = Container->ReadStructure(
      "exFAT boot checksum sector", Start + ExFatChecksummedSectors * BytesPerSector, BytesPerSector);
  // The checksum sector repeats the same 32-bit value from end to end, and a single differing word
  // rejects the volume.
  for (int64_t w = 0; w < BytesPerSector; w += 4) {
    const uint32_t word = sums.ReadU32(w);
    if (word != sum)
      throw EParseError(Format("exFAT boot region checksum is 0x%.8x, the sector says 0x%.8x",
                               {sum, word}));
  }

  // Built last, once the numbers are checked. Chain reads the active FAT, which with ActiveFat 1
  // starts FatLength sectors after the first.
  Geometry = ClusterSpace(*Container, Start + HeapOffset * BytesPerSector, ClusterSize, ClusterCount);
  Chain = std::make_unique<TExFatChain>(*Container,
                                        Start + (FatOffset + ActiveFat * FatLength) * BytesPerSector,
                                        FatLength * BytesPerSector, ClusterCount, ExFatEndMarker,
                                        ExFatBadMarker);
}

// Returns the runs of a stream, with heap indexes that start at 0. A chained stream is followed
// through the FAT and must cover byteLength. A contiguous one has no valid FAT entries, so its
// single run comes from the length alone: 10000 bytes from cluster 10 with 4096-byte clusters give
// 3 clusters, the run {0, 8, 3}.
TRunArray TExFat::FileRuns(int64_t firstCluster, int64_t byteLength, bool contiguous,
                           const std::string& name) {
  const int64_t clusters = CeilDiv(byteLength, ClusterSize);
  if (!contiguous) {
    CheckChainEnds(*Chain, firstCluster, clusters, name);
    const TRunArray runs = FollowClusterChain(*Chain, firstCluster, clusters, name);
    CheckRunsCover(runs, byteLength, ClusterSize, name);
    return runs;
  }
  if (firstCluster - 2 < 0 || clusters > ClusterCount - (firstCluster - 2))
    throw EParseError(Format("%s: %d contiguous clusters from %d run past the heap",
                             {name, clusters, firstCluster}));
  return TRunArray{TRun{0, firstCluster - 2, clusters}};
}

TBytes TExFat::ReadRootDirectory() {
  return ReadChainBytes(*Chain, Geometry, RootCluster,
                        std::max<int64_t>(1, ExFatMaxDirectoryBytes / ClusterSize),
                        "exFAT root directory");
}

void TExFat::AddDiscardableFile(TVolumeMap& map, const std::string& name, uint16_t attributes,
                                uint8_t flags, int64_t validLength, int64_t firstCluster,
                                int64_t dataLength) {
  // Entries with impossible lengths are passed over without an error, so they never become
  // discardables.
  if ((attributes & ExFatAttrDirectory) != 0 || dataLength < 0 || validLength < 0 ||
      validLength > dataLength)
    return;
  for (const TExFatDiscardRow& row : ExFatDiscardRows) {
    if (name.size() != row.Name.size() || !SameTextAscii(name, row.Name)) continue;
    TDiscardable d;
    d.Kind = row.Kind;
    d.Name = std::string(row.Name);
    d.Size = dataLength;
    d.Active = false;
    // A matching file without allocated clusters is still recorded, with its size but no extents.
    if ((flags & ExFatStreamAllocationPossible) != 0 && firstCluster != 0 && dataLength > 0) {
      const TRunArray runs =
          FileRuns(firstCluster, dataLength, (flags & ExFatStreamNoFatChain) != 0, d.Name);
      d.Extents = RunsToExtents(runs);
      // A hibernation file counts as active only when its first four bytes pass
      // IsLiveHibernationHeader; one shorter than that stays inactive.
      if (row.Kind == TDiscardKind::dkHibernation && dataLength >= 4) {
        uint8_t head[4] = {};
        ReadRuns(Geometry, runs, validLength, 0, head, 4, d.Name);
        d.Active = IsLiveHibernationHeader(head, 4);
      }
    }
    AddDiscardable(map.Discardables, d);
    discardPositions_.push_back(-1);  // set by the caller
  }
}

// Makes one pass over the root directory, then loads the bitmap it found. Leaves bitmapRuns_ and
// discardPositions_ behind for KeepSharedDiscardables.
void TExFat::ScanRootDirectory(TVolumeMap& map) {
  const TParseBuffer dir("exFAT root directory", ReadRootDirectory(), 0);
  bool haveBitmap = false;
  int64_t bitmapCluster = 0;
  int64_t bitmapLength = 0;
  int64_t p = 0;
  while (dir.Size() - p >= ExFatEntrySize) {
    const uint8_t type = dir.ReadU8(p);
    // A zero type marks the end of the directory; whatever follows in the cluster is stale. An
    // entry with the in-use bit clear is a deleted one and is merely stepped over.
    if (type == 0) break;
    if ((type & ExFatEntryInUse) == 0) {
      p += ExFatEntrySize;
      continue;
    }
    if (type == ExFatTypeBitmap) {
      const int32_t fat = dir.ReadU8(p + ExFatEntryFlagsOffset) & ExFatBitmapFlagSecondFat;
      // A volume with two FATs has a bitmap for each. The one whose flag matches ActiveFat is
      // used, and a second match is an error because either could be the true one.
      if (fat == ActiveFat) {
        if (haveBitmap)
          throw EParseError("exFAT root directory names two active allocation bitmaps");
        haveBitmap = true;
        bitmapCluster = dir.ReadU32(p + ExFatEntryFirstClusterOffset);
        bitmapLength = dir.ReadI64(p + ExFatEntryDataLengthOffset);
      }
    } else if (type == ExFatTypeLabel) {
      const int64_t count = dir.ReadU8(p + ExFatLabelCountOffset);
      if (count > ExFatLabelMaxChars)
        throw EParseError(Format("exFAT volume label of %d characters is too long", {count}));
      map.Label = dir.ReadUtf16Text(p + ExFatLabelTextOffset, 2 * count);
    } else if (type == ExFatTypeFile) {
      const TExFatFileSet set = ParseFileSet(dir, p);
      const size_t before = discardPositions_.size();
      AddDiscardableFile(map, set.Name, set.Attributes, set.Flags, set.ValidLength,
                         set.FirstCluster, set.DataLength);
      // Records the directory offset of the entry set just added, by which KeepSharedDiscardables
      // later tells the discardables from other files.
      for (size_t i = before; i < discardPositions_.size(); ++i) discardPositions_[i] = p;
      p += set.Span;
      continue;
    }
    p += ExFatEntrySize;
  }

  if (!haveBitmap)
    throw EParseError("exFAT root directory names no allocation bitmap for the active FAT");
  // One bit per cluster, rounded up to whole bytes: 1000 clusters need 125 bytes, 1001 need 126. A
  // longer bitmap is accepted and its surplus ignored.
  const int64_t needed = (ClusterCount + 7) / 8;
  if (bitmapLength < needed)
    throw EParseError(Format("exFAT allocation bitmap holds %d bytes, fewer than the %d the heap needs",
                             {bitmapLength, needed}));
  const std::string name = "exFAT allocation bitmap";
  bitmapRuns_ = FileRuns(bitmapCluster, bitmapLength, false, name);
  TBytes bytes(static_cast<size_t>(needed));
  ReadRuns(Geometry, bitmapRuns_, bitmapLength, 0, bytes.data(), needed, name);
  map.Allocation = std::make_unique<TBitVector>(TBitVector::CreateFromBytes(std::move(bytes), ClusterCount));
}

// Marks clusters that the active FAT calls bad as allocated, whatever the bitmap says. The table
// is read in chunks to bound memory.
void TExFat::AddBadClusters(TBitVector& allocation) {
  const int64_t tableBytes = (ClusterCount + 2) * 4;
  const int64_t table = Chain->TableOffset;
  for (int64_t f = 0; f < tableBytes; f += ExFatScanChunk) {
    const int64_t n = std::min(ExFatScanChunk, tableBytes - f);
    const TParseBuffer chunk = Container->ReadStructure("exFAT FAT", table + f, static_cast<int32_t>(n));
    // j is the index in the whole table, and 4 * j - f its place in this chunk. The reserved
    // entries 0 and 1 are skipped, so entry 2, at byte 8 of the first chunk, maps to bit 0.
    for (int64_t j = std::max<int64_t>(2, f / 4); j < (f + n) / 4; ++j)
      if (chunk.ReadU32(4 * j - f) == ExFatBadMarker) allocation.SetBit(j - 2);
  }
}

void TExFat::KeepSharedDiscardables(TVolumeMap& map) {
  if (map.DiscardableClusters() == 0) return;

  // Every cluster that the directory entries other than the discardables reach. Directories
  // wait in a queue as their stream's first cluster and length, and are read a piece at a
  // time when their turn comes.
  TBitVector others(ClusterCount);
  // Passed to DirectoryClusters for each directory along with others, so it spans the whole walk,
  // as total does.
  TBitVector read(ClusterCount);
  const int64_t dirLimit = std::max<int64_t>(1, ExFatMaxDirectoryBytes / ClusterSize);
  struct TQueued {
    int64_t First;
    int64_t Contiguous;  // clusters of a stream without a FAT chain; 0 for a chain
  };
  std::deque<TQueued> queue;
  int64_t directories = 0;
  int64_t total = 0;

  // A file's clusters; a directory joins the queue instead.
  auto visitFile = [&](const TExFatFileSet& set) {
    if ((set.Flags & ExFatStreamAllocationPossible) == 0 || set.FirstCluster == 0) return;
    int64_t contiguous = 0;
    if ((set.Flags & ExFatStreamNoFatChain) != 0) {
      if (set.FirstCluster < 2 || set.FirstCluster > ClusterCount + 1 || set.DataLength <= 0) return;
      // Cuts a run at the end of the heap so that SetRange stays within the vector: in a heap of
      // 100 clusters, 10 clusters from number 95 become min(10, 100 - 93) = 7.
      contiguous = std::min(CeilDiv(set.DataLength, ClusterSize), ClusterCount - (set.FirstCluster - 2));
    }
    if ((set.Attributes & ExFatAttrDirectory) != 0) {
      // Counted when queued, so damaged or looping directories cannot make the queue grow without
      // limit.
      if (++directories > SharedWalkMaxDirectories)
        throw EParseError(Format("the volume holds more than %d directories", {SharedWalkMaxDirectories}));
      queue.push_back({set.FirstCluster, contiguous});
    } else if (contiguous > 0) {
      others.SetRange(set.FirstCluster - 2, contiguous, true);
    } else {
      MarkClusterChain(*Chain, set.FirstCluster, others, nullptr, 0);
    }
  };

  // Parses one directory piece by piece, marking the clusters of its files and queueing its
  // subdirectories. Bytes of an entry set cut off by the end of a piece stay in the window until
  // the next piece is appended.
  auto walk = [&](const std::vector<int64_t>& clusters, bool isRoot) {
    TBytes window;          // bytes read and not yet parsed
    int64_t windowAt = 0;   // their offset in the directory
    bool ended = false;
    // Parses the whole entries (and entry sets) of the window; with last, a set that runs
    // past the directory raises.
    auto parse = [&](bool last) {
      const TParseBuffer dir("exFAT directory", window, windowAt);
      int64_t p = 0;
      while (dir.Size() - p >= ExFatEntrySize) {
        const uint8_t type = dir.ReadU8(p);
        if (type == 0) {
          ended = true;
          break;
        }
        if (type == ExFatTypeUpcase || (type == ExFatTypeBitmap && isRoot)) {
          MarkClusterChain(*Chain, dir.ReadU32(p + ExFatEntryFirstClusterOffset), others, nullptr, 0);
        } else if (type == ExFatTypeFile) {
          const int64_t span = (static_cast<int64_t>(dir.ReadU8(p + 1)) + 1) * ExFatEntrySize;
          // A set of three entries takes 96 bytes; with 64 left in the window it waits. On the
          // last call it goes to ParseFileSet instead, which raises for the missing part.
          if (!last && span > dir.Size() - p) break;  // the rest comes with the next piece
          const TExFatFileSet set = ParseFileSet(dir, p);
          // windowAt + p is the offset from the start of the directory, the same measure
          // ScanRootDirectory stored. The root test is needed because a subdirectory can have an
          // entry at the same offset.
          const bool discardable =
              isRoot && std::find(discardPositions_.begin(), discardPositions_.end(),
                                  windowAt + p) != discardPositions_.end();
          if (!discardable) visitFile(set);
          p += set.Span;
          continue;
        }
        p += ExFatEntrySize;
      }
      // Drops just the parsed bytes and moves windowAt by the same amount, which keeps the offsets
      // correct across pieces.
      window.erase(window.begin(), window.begin() + p);
      windowAt += p;
    };
    ReadDirectoryPieces(Geometry, clusters, total, [&](const uint8_t* bytes, int64_t count) {
      window.insert(window.end(), bytes, bytes + count);
      parse(false);
      return !ended;
    });
    if (!ended) parse(true);
  };

  std::string problem;
  problem = WalkOtherFiles([&] {
      // The bitmap's own clusters are marked first, then the root is walked, then the queue until
      // it is empty. Walking can append to the queue, so the front item is copied and removed
      // beforehand.
      for (const TExtent& e : RunsToExtents(bitmapRuns_)) others.SetRange(e.Start, e.Length, true);
      walk(DirectoryClusters(*Chain, RootCluster, 0, others, read, dirLimit), true);
      while (!queue.empty()) {
        const TQueued next = queue.front();
        queue.pop_front();
        walk(DirectoryClusters(*Chain, next.First, next.Contiguous, others, read, dirLimit), false);
      }
  });

  KeepDiscardablesOthersUse(map, others, problem);
}

std::unique_ptr<TVolumeMap> TExFat::Read() {
  ReadBootRegion();
  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkExFat;
  // The map starts at the cluster heap, not at the partition: a heap offset of 4096 sectors of 512
  // bytes moves it 2 MiB on, and the length shrinks by as much.
  map->Start = Start + HeapOffset * BytesPerSector;
  map->Length = Length - HeapOffset * BytesPerSector;
  map->ClusterSize = ClusterSize;
  map->ClusterCount = ClusterCount;
  map->Version = Version;
  // Creates the allocation vector that AddBadClusters changes, and the discardables that
  // KeepSharedDiscardables examines, so it has to run before both.
  ScanRootDirectory(*map);
  AddBadClusters(*map->Allocation);
  KeepSharedDiscardables(*map);
  return map;
}

bool TExFatReader::Probe(const TParseBuffer& boot) const {
  // The size test guards the fixed-offset reads that follow.
  if (boot.Size() < ExFatBootSectorSize) return false;
  if (!boot.HasText(ExFatNameOffset, ExFatName)) return false;
  if (boot.ReadU8(ExFatSignatureOffset) != 0x55 || boot.ReadU8(ExFatSignatureOffset + 1) != 0xAA)
    return false;
  // This area lies where FAT volumes keep their parameter block. exFAT requires it to be zero,
  // which tells the two formats apart.
  for (int64_t i = 0; i < ExFatMustBeZeroSize; ++i)
    if (boot.ReadU8(ExFatMustBeZeroOffset + i) != 0) return false;
  return true;
}

std::unique_ptr<TVolumeMap> TExFatReader::Read(const TContainer& container, int64_t start,
                                               int64_t length) const {
  TExFat exfat(container, start, length);
  return exfat.Read();
}

}  // namespace pelmor
