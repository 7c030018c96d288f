#pragma once
// NTFS: the volume reader and the record and attribute layer under it (boot sector,
// $MFT, MFT entries with their update-sequence fix-ups, attribute headers, data runs,
// attribute lists, attribute values).
//
// Reading is strict and read-only. A malformed structure raises EParseError, which
// leaves only this volume untouched; a volume that must not be trimmed (dirty, not
// closed cleanly according to its log, torn or BAAD records, uninitialised metadata)
// raises EDeclined and refuses the image.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/buffer.h"
#include "engine/filesystems/runs.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

class TContainer;

// The repair every NTFS refusal ends with.
inline constexpr std::string_view NtfsAdvice = "; run chkdsk in the guest and shut it down cleanly";

// Attribute type codes read here.
inline constexpr uint32_t NtfsAttrAttributeList = 0x20;
inline constexpr uint32_t NtfsAttrFileName = 0x30;
inline constexpr uint32_t NtfsAttrVolumeName = 0x60;
inline constexpr uint32_t NtfsAttrVolumeInformation = 0x70;
inline constexpr uint32_t NtfsAttrData = 0x80;
inline constexpr uint32_t NtfsAttrIndexRoot = 0x90;
inline constexpr uint32_t NtfsAttrIndexAllocation = 0xA0;
inline constexpr uint32_t NtfsAttrBitmap = 0xB0;

// Fixed MFT entries.
inline constexpr int64_t NtfsMftEntry = 0;
inline constexpr int64_t NtfsLogFileEntry = 2;
inline constexpr int64_t NtfsVolumeEntry = 3;
inline constexpr int64_t NtfsRootEntry = 5;
inline constexpr int64_t NtfsBitmapEntry = 6;

// Limits that bound the work done on a damaged volume.
inline constexpr int64_t NtfsMaxAttributeList = 16777216;       // bytes
inline constexpr int64_t NtfsMaxRootEntries = 1048576;          // named index entries
inline constexpr int64_t NtfsMaxRootIndexBlocks = 1048576;      // index blocks
inline constexpr int64_t NtfsMaxAttributeRead = 2147483647;     // bytes in one read

// One parsed attribute header.
struct TNtfsAttribute {
  bool Found = false;  // false only in a lookup result that found nothing
  uint32_t TypeCode = 0;
  std::string Name;  // UTF-8; empty for an unnamed attribute
  bool NonResident = false;
  uint16_t Flags = 0;          // kept, not interpreted
  int64_t RecordOffset = 0;    // header position inside its MFT entry
  int64_t ValueOffset = 0;     // resident: value offset inside the attribute; else 0
  TBytes Value;                // resident: the value; else empty
  int64_t LowestVcn = 0;       // non-resident only
  int64_t DataSize = 0;        // non-resident: data size field; resident: value length
  int64_t AllocatedSize = 0;   // non-resident only
  int64_t InitializedSize = 0; // non-resident only
  TRunArray Runs;              // non-resident: decoded data runs
};
using TNtfsAttributes = std::vector<TNtfsAttribute>;

// A named entry of the root directory's file-name index.
struct TNtfsDirEntry {
  std::string Name;           // UTF-8, as stored in the index key
  int64_t FileReference = 0;  // low 48 bits of the file reference: the MFT entry number
};
using TNtfsDirEntries = std::vector<TNtfsDirEntry>;

// Working state of one volume read. Not thread-shared; created per read.
class TNtfs {
 public:
  TNtfs(const TContainer& container, int64_t start, int64_t length);

  const TContainer* Container;  // not owned: the disk, or the view of a logical volume
  int64_t Start;                // byte offset of the volume on the container
  int64_t Length;               // bytes of the volume
  int32_t BytesPerSector = 0;
  int32_t ClusterSize = 0;
  int64_t ClusterCount = 0;
  int32_t MftEntrySize = 0;
  int64_t MftCluster = 0;
  TRunArray MftRuns;  // runs of $MFT's unnamed $DATA
  int64_t MftSize = 0;
  TClusterSpace Geometry;  // used for every read through data runs

  // --- records and attributes ---

  // Reads and checks the boot sector; fills the geometry fields.
  void ReadBootSector();
  // Finds $MFT's data runs and size. Needs ReadBootSector.
  void LoadMft();
  // Checks signature and update-sequence array (512-byte stride), restores the
  // protected bytes and returns a buffer named name over them with the given base.
  // "BAAD" and a torn write raise EDeclined (rkDamaged).
  static TParseBuffer ApplyFixups(TBytes bytes, std::string_view signature,
                                  const std::string& name, int64_t base);
  // The fixed-up entry "MFT entry %d", base index * MftEntrySize; must be in use.
  TParseBuffer ReadMftEntry(int64_t index) const;
  TNtfsAttributes ParseAttributes(const TParseBuffer& entry) const;
  // Decodes data runs between position and end of the entry, from firstVcn on.
  TRunArray DecodeRuns(const TParseBuffer& entry, int64_t position, int64_t end,
                       int64_t firstVcn) const;
  // The attribute of that type and name (UTF-8, exact; empty = unnamed) of the file,
  // with its runs gathered from every extension entry of its attribute list.
  TNtfsAttribute FindAttribute(int64_t entryNumber, uint32_t typeCode,
                               std::string_view name) const;
  // Exactly count bytes of the attribute's value from offset on. Bytes at and past the
  // initialized size read as zeros unless mustBeInitialised, which refuses them.
  TBytes ReadAttributeData(const TNtfsAttribute& attribute, int64_t offset, int64_t count,
                           bool mustBeInitialised) const;
  // The same into a caller's buffer of at least count bytes (for reads in a loop).
  void ReadAttributeInto(const TNtfsAttribute& attribute, int64_t offset, int64_t count,
                         bool mustBeInitialised, uint8_t* buffer) const;

  // --- the volume ---

  // The whole volume: version, label, allocation map, discardable files.
  std::unique_ptr<TVolumeMap> Read();
  // Named entries of the root directory's file-name index, root node first, then the
  // in-use index blocks in ascending order.
  TNtfsDirEntries ReadRootDirectory() const;
  // Appends the named entries of the index node whose header is at position h.
  void ParseIndexEntries(const TParseBuffer& node, int64_t h, TNtfsDirEntries& entries) const;
  // Declines (rkUnclean) unless $LogFile shows the volume closed cleanly: a log of 0xFF
  // bytes only, or a newest valid restart area flagged clean or without clients in use.
  void CheckLogFile() const;
};

// The volume reader: probes the boot sector and reads the volume through TNtfs.
class TNtfsReader : public TVolumeReader {
 public:
  // The reader's class object (the instance registered with the volume-reader registry).
  static const TNtfsReader& ClassObject();

  // At least 512 bytes, "NTFS    " at 3, 0x55 0xAA at 510.
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;
};

// The MFT entry, other than except and its extension entries, one of whose non-resident
// attributes (of any type) has a run on one of clusters; -1 when there is none. Reads every
// in-use entry, bounded by the MFT's own size, and only when asked: a trim calls it before
// it discards a page or hibernation file. EParseError (or EDeclined for a torn entry) when
// the volume or an entry cannot be read.
int64_t FindNtfsClusterOwner(const TContainer& container, int64_t start, int64_t length,
                             const TExtentArray& clusters, int64_t except);

// Registers TNtfsReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterNtfsReader();

// Restart-area figures of one valid $LogFile restart page (exposed for tests).
struct TNtfsRestartArea {
  int64_t Offset = 0;       // of the page in $LogFile
  uint64_t CurrentLsn = 0;  // the newer page has the higher one
  uint16_t ClientInUseList = 0;
  uint16_t Flags = 0;
};
// Restart-area flag: the volume was dismounted cleanly.
inline constexpr uint16_t NtfsRestartVolumeIsClean = 0x0002;
// Client list terminator: no client in use.
inline constexpr uint16_t NtfsLogNoClient = 0xFFFF;

// The valid restart pages ("RSTR" whose fix-up passes and whose restart area fits) among
// the first bytes of $LogFile, at most two, in log order. Never raises for damaged pages:
// a page that fails a check is simply not valid.
std::vector<TNtfsRestartArea> FindNtfsRestartAreas(const TBytes& head);

}  // namespace pelmor
