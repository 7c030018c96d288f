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

// Byte offsets of the boot sector, shared by the reader and the tests.
namespace NtfsBootLayout {
inline constexpr int64_t OemName = 3;            // "NTFS    "
inline constexpr int64_t BytesPerSector = 11;    // 16 bits
inline constexpr int64_t SectorsPerCluster = 13; // 8 bits; 0xF4.. : 2^(256 - value)
inline constexpr int64_t TotalSectors = 40;      // 64 bits
inline constexpr int64_t MftCluster = 48;        // 64 bits
inline constexpr int64_t MftMirrorCluster = 56;  // 64 bits
inline constexpr int64_t EntrySizeCode = 64;     // 8 bits: clusters, or 2^(256 - value) bytes
inline constexpr int64_t Signature = 510;        // 0x55 0xAA
}  // namespace NtfsBootLayout

// Byte offsets of a record header ("FILE" entries and the like) and its update sequence.
namespace NtfsRecordLayout {
inline constexpr int64_t Signature = 0;          // "FILE", "INDX", "RSTR"; "BAAD" when bad
inline constexpr int64_t UpdateArrayOffset = 4;  // 16 bits
inline constexpr int64_t UpdateArrayCount = 6;   // 16 bits: sectors + 1
inline constexpr int64_t Sequence = 16;          // 16 bits, MFT entries only from here on
inline constexpr int64_t LinkCount = 18;         // 16 bits
inline constexpr int64_t FirstAttribute = 20;    // 16 bits
inline constexpr int64_t Flags = 22;             // 16 bits, NtfsRecordInUse
inline constexpr int64_t UsedSize = 24;          // 32 bits
inline constexpr int64_t AllocatedSize = 28;     // 32 bits
inline constexpr int64_t BaseReference = 32;     // 64 bits; 0 for a base entry
inline constexpr int64_t FixupStride = 512;      // every 512 bytes ends in the sequence
}  // namespace NtfsRecordLayout

inline constexpr uint16_t NtfsRecordInUse = 0x1;
inline constexpr uint32_t NtfsAttrEnd = 0xFFFFFFFFu;  // type code that ends the attributes
inline constexpr uint64_t NtfsReferenceMask = 0xFFFFFFFFFFFFull;  // low 48 bits: the entry

// Byte offsets of an attribute header inside its MFT entry.
namespace NtfsAttrLayout {
inline constexpr int64_t Type = 0;
inline constexpr int64_t Length = 4;            // 32 bits, a multiple of 8
inline constexpr int64_t NonResident = 8;       // 8 bits
inline constexpr int64_t NameLength = 9;        // 8 bits, UTF-16 units
inline constexpr int64_t NameOffset = 10;       // 16 bits
inline constexpr int64_t Flags = 12;            // 16 bits
inline constexpr int64_t ResidentHeaderSize = 24;
inline constexpr int64_t ValueLength = 16;      // resident, 32 bits
inline constexpr int64_t ValueOffset = 20;      // resident, 16 bits
inline constexpr int64_t LowestVcn = 16;        // non-resident, 64 bits
inline constexpr int64_t HighestVcn = 24;       // non-resident, 64 bits
inline constexpr int64_t RunsOffset = 32;       // non-resident, 16 bits
inline constexpr int64_t AllocatedSize = 40;    // non-resident, 64 bits
inline constexpr int64_t DataSize = 48;         // non-resident, 64 bits
inline constexpr int64_t InitializedSize = 56;  // non-resident, 64 bits
inline constexpr int64_t NonResidentHeaderSize = 64;
}  // namespace NtfsAttrLayout

// Byte offsets of one $ATTRIBUTE_LIST entry.
namespace NtfsListLayout {
inline constexpr int64_t Type = 0;
inline constexpr int64_t Length = 4;      // 16 bits
inline constexpr int64_t NameLength = 6;  // 8 bits, UTF-16 units
inline constexpr int64_t NameOffset = 7;  // 8 bits
inline constexpr int64_t StartVcn = 8;    // 64 bits
inline constexpr int64_t Holder = 16;     // 64-bit file reference of the entry holding it
inline constexpr int64_t AttributeId = 24;
inline constexpr int64_t MinSize = 26;
}  // namespace NtfsListLayout

// Byte offsets of the $VOLUME_INFORMATION value.
namespace NtfsVolumeInfoLayout {
inline constexpr int64_t MajorVersion = 8;  // 8 bits
inline constexpr int64_t MinorVersion = 9;  // 8 bits
inline constexpr int64_t Flags = 10;        // 16 bits, NtfsVolumeDirty
inline constexpr int64_t Size = 12;
}  // namespace NtfsVolumeInfoLayout

inline constexpr uint16_t NtfsVolumeDirty = 0x1;

// Byte offsets of a directory index: the $INDEX_ROOT value, the node header (in the root
// value and in each "INDX" block) and one index entry holding a $FILE_NAME key.
namespace NtfsIndexLayout {
inline constexpr int64_t RootAttributeType = 0;  // NtfsAttrFileName for a directory
inline constexpr int64_t RootBlockSize = 8;      // bytes of each index block
inline constexpr int64_t RootNodeHeader = 16;    // where the root's node header lies
inline constexpr int64_t BlockNodeHeader = 24;   // where an INDX block's node header lies
// Node header, counted from itself.
inline constexpr int64_t FirstEntry = 0;
inline constexpr int64_t EntriesEnd = 4;
inline constexpr int64_t NodeHeaderSize = 16;
// Index entry.
inline constexpr int64_t FileReference = 0;  // 64 bits
inline constexpr int64_t EntryLength = 8;    // 16 bits
inline constexpr int64_t KeyLength = 10;     // 16 bits
inline constexpr int64_t EntryFlags = 12;    // 16 bits, NtfsIndexEntryLast
inline constexpr int64_t EntryHeaderSize = 16;
inline constexpr int64_t Key = 16;           // the $FILE_NAME value
// Inside the $FILE_NAME key.
inline constexpr int64_t KeyNameLength = 64;  // 8 bits, UTF-16 units
inline constexpr int64_t KeyNameSpace = 65;   // 8 bits
inline constexpr int64_t KeyName = 66;        // UTF-16LE
}  // namespace NtfsIndexLayout

inline constexpr uint16_t NtfsIndexEntryLast = 0x2;  // the node's last entry: no key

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
  // Per discardable, the first in-use MFT entry other than the discardables and their
  // extension entries one of whose non-resident attributes (of any type) has a run on one of
  // its clusters: "MFT entry N", or empty. Reads every in-use entry, bounded by the MFT's own
  // size. EParseError (or EDeclined for a torn entry) when an entry cannot be read.
  std::vector<std::string> FindClusterOwners(const TDiscardableArray& files) const;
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
