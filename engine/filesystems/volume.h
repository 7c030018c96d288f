#pragma once
// Volume maps (what one volume of a disk holds) and the registry of volume readers.
//
// Every volume found on a disk ends up as one TVolumeMap: its file-system kind, where its
// clusters lie, which of them are allocated, and which files on it may be discarded; or,
// when it cannot or must not be read, a reason, and nothing of it is freed.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/bits.h"
#include "engine/core/buffer.h"
#include "engine/core/errors.h"
#include "engine/core/extents.h"

namespace pelmor {

class TContainer;

enum class TFsKind : int32_t {
  fkUnknown,
  fkNtfs,
  fkFat12,
  fkFat16,
  fkFat32,
  fkExFat,
  fkExt2,
  fkExt3,
  fkExt4,
  fkSwap,
  fkApfs,
  fkXfs,
  fkBtrfs,
  fkHfs,
  fkThinPool,
  fkBitLocker,
  fkLuks,
};

// Display names, indexed by the TFsKind value.
inline constexpr std::array<std::string_view, 17> FsKindNames = {
    "Unknown", "NTFS",  "FAT12", "FAT16", "FAT32",         "exFAT",     "ext2", "ext3", "ext4",
    "swap",    "APFS",  "XFS",   "btrfs", "HFS+",          "LVM thin pool", "BitLocker", "LUKS"};

inline std::string_view FsKindName(TFsKind kind) { return FsKindNames.at(static_cast<size_t>(kind)); }

// The same kinds as the JSON report writes them ("fileSystem"), indexed by the value.
inline constexpr std::array<std::string_view, 17> FsKindJsonNames = {
    "unknown", "ntfs", "fat12", "fat16", "fat32", "exfat", "ext2",      "ext3",     "ext4",
    "swap",    "apfs", "xfs",   "btrfs", "hfsplus", "thin-pool", "bitlocker", "luks"};
static_assert(FsKindJsonNames.size() == FsKindNames.size());

enum class TDiscardKind : int32_t { dkPageFile, dkHibernation, dkSwap };

// Indexed by the TDiscardKind value; the JSON report writes these as a discardable's kind.
inline constexpr std::array<std::string_view, 3> DiscardKindNames = {"page", "hibernation", "swap"};

// A page, hibernation or swap file (or swap area) that a trim may treat as free.
struct TDiscardable {
  TDiscardKind Kind = TDiscardKind::dkPageFile;
  std::string Name;      // name or path as the reader reports it
  int64_t Size = 0;      // bytes of the file or area
  TExtentArray Extents;  // in clusters of the volume that holds it, normalized
  // Hibernation file: holds a live hibernation image. Swap: holds a resume image.
  bool Active = false;
  // The file's own number (ext inode, NTFS record); 0 for a swap area.
  int64_t FileId = 0;
  // Never discarded: another file claims some of its clusters (or that could not be ruled
  // out); its extents are dropped too. Set by the reader (KeepClaimedDiscardables).
  bool Kept = false;
};
using TDiscardableArray = std::vector<TDiscardable>;

struct TDiscardSelection {
  bool Page = false;
  bool Hibernation = false;
  bool Swap = false;
};
inline constexpr TDiscardSelection NoDiscards{false, false, false};
inline constexpr TDiscardSelection AllDiscards{true, true, true};

// The result of reading one volume. Cluster i of a map with an allocation map occupies the
// bytes [Start + i * ClusterSize, Start + (i + 1) * ClusterSize); no byte of a map without
// one is ever freed.
class TVolumeMap {
 public:
  TVolumeMap();
  ~TVolumeMap();
  TVolumeMap(const TVolumeMap&) = delete;
  TVolumeMap& operator=(const TVolumeMap&) = delete;

  TFsKind Kind = TFsKind::fkUnknown;
  int64_t Start = 0;   // byte offset on the disk (or view); of cluster 0 when Allocation is set
  int64_t Length = 0;  // bytes of the disk range the map stands for
  int32_t ClusterSize = 0;
  int64_t ClusterCount = 0;
  std::unique_ptr<TBitVector> Allocation;  // ClusterCount bits, set = allocated; null = untouched
  std::string Reason;                      // why the volume is left untouched; empty when read
  TReasonKind ReasonKind = TReasonKind::rkOther;
  // A thin volume in its own address space: nothing of it is freed. Only the thin-pool
  // reader sets it.
  bool Virtual = false;
  std::string Label;
  std::string Version;
  std::string Note;
  TDiscardableArray Discardables;
  // The reader walked the volume's other files for the discardables' clusters
  // (KeepClaimedDiscardables), or none can share them (a swap area is its whole volume).
  // DetectVolume keeps the discardables of a map read without that walk.
  bool OwnersWalked = false;

  // 0 without an allocation map, else ClusterSize * ClusterCount.
  int64_t TotalBytes() const;
  // 0 without an allocation map, else the set bits of Allocation.
  int64_t UsedClusters() const;
  // 0 without an allocation map, else ClusterCount less the used clusters.
  int64_t FreeClusters() const;
  // Sum of all extent lengths of all discardables, allocation map or not.
  int64_t DiscardableClusters() const;
};

// The rule every reader that reports discardables applies before it returns its map: a
// discardable whose clusters another in-use file claims keeps them. Its extents are dropped
// (so no plan, analysis or thin pool can discard them), it is marked Kept, and the map's note
// says "<name> shares clusters with <owner>; its clusters are kept".
//
// owners: one entry per discardable, what the walk of the volume's other files found on its
// clusters: empty for nothing, "another file" when unnamed, else a name such as "inode 12"
// (the note's owner). Discardables that share clusters with each other (a file listed twice)
// are kept too. With a problem (the other files could not be walked) every discardable with
// clusters is kept, and the note says why.
void KeepClaimedDiscardables(TVolumeMap& map, const std::vector<std::string>& owners,
                             const std::string& problem);
// The same with the clusters of the other files as one bit per cluster of the map.
void KeepDiscardablesOthersUse(TVolumeMap& map, const TBitVector& others, const std::string& problem);
// Runs a walk over the other files of a volume. A damaged structure it meets is returned as
// the problem text (the discardables are then kept); read errors and stops pass on.
std::string WalkOtherFiles(const std::function<void()>& walk);


// The maps of one disk walk; whoever holds the array owns the maps.
using TVolumeMapArray = std::vector<std::unique_ptr<TVolumeMap>>;

// The class-level interface of a file-system reader. Each reader is one static instance of a
// class derived from this, registered once at start-up (see RegisterVolumeReaders).
class TVolumeReader {
 public:
  virtual ~TVolumeReader() = default;
  // Place in the probing order, lower first; equal values keep registration order.
  virtual int32_t ProbeOrder() const { return 0; }
  // Whether the volume's first bytes (at most VolumeBootAreaSize, fewer on a short volume)
  // carry this reader's signature.
  virtual bool Probe(const TParseBuffer& bootArea) const = 0;
  // Reads the volume of length bytes at start of the container (or view); the caller owns
  // the result. EParseError leaves only this volume untouched; EDeclined refuses the image.
  virtual std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                           int64_t length) const = 0;
};
using TVolumeReaderClass = const TVolumeReader*;
using TVolumeReaderClasses = std::vector<TVolumeReaderClass>;

// Bytes of a volume's start handed to the probes.
inline constexpr int64_t VolumeBootAreaSize = 0x11000;

// Inserts a reader by its ProbeOrder (stable: ties stay in registration order).
void RegisterVolumeReader(TVolumeReaderClass reader);
// The registry in probing order.
TVolumeReaderClasses GetVolumeReaderClasses();
// Replaces the whole registry; for tests that need a registry of their own. Returns the old one.
TVolumeReaderClasses ReplaceVolumeReaderClasses(TVolumeReaderClasses readers);

// Registers every built-in file-system reader, in the fixed registration order, once per
// process (later calls do nothing). Defined in engine/filesystems/registry.cpp: each reader
// adds its one line there. Call it at start-up before any worker thread exists.
void RegisterVolumeReaders();

// A map that leaves its range untouched (fkUnknown, no allocation map).
std::unique_ptr<TVolumeMap> CreateVolumeMap(int64_t start, int64_t length, std::string reason,
                                            TReasonKind reasonKind);

// Probes the volume's first bytes with each reader in order and reads it with the first that
// accepts; every exception passes on. No reader: "no recognised file system", rkUnrecognised.
std::unique_ptr<TVolumeMap> DetectVolume(const TContainer& container, int64_t start,
                                         int64_t length);

// DetectVolume, with an EParseError turned into an untouched map carrying its message and
// reason kind. The entry the disk walk uses.
std::unique_ptr<TVolumeMap> ReadVolume(const TContainer& container, int64_t start,
                                       int64_t length);

// The map of one piece of a volume read through a view, placed at the piece's disk offset.
// Only whole clusters of the piece are described. The source map is not changed.
std::unique_ptr<TVolumeMap> MapVolumePiece(const TVolumeMap& map, int64_t pieceStart,
                                           int64_t pieceLength, int64_t diskOffset);

void AddVolumeMap(TVolumeMapArray& maps, std::unique_ptr<TVolumeMap> map);
// Frees every map in index order and empties the array.
void FreeVolumeMaps(TVolumeMapArray& maps);

void AddDiscardable(TDiscardableArray& list, const TDiscardable& item);

// Page files follow the selection; hibernation files and swap follow it only when not Active;
// a Kept file never.
bool ShouldDiscard(const TDiscardable& item, const TDiscardSelection& selection);

// count >= 4 and the bytes begin with "hibr", "HIBR" or "RSTR" exactly.
bool IsLiveHibernationHeader(const uint8_t* bytes, int32_t count);

}  // namespace pelmor
