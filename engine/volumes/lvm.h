#pragma once
// LVM2: physical-volume labels, headers and metadata areas (all checked with the LVM2
// checksum), and the volume groups and logical volumes built from the metadata text.
//
// Sectors here are always 512 bytes, whatever the container's sector size; all numbers
// are little-endian. Every damaged structure is an EParseError (rkDamaged, or
// rkUnsupported where said); a snapshot in a volume group is EDeclined (rkSnapshot).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/containers/view.h"
#include "engine/core/buffer.h"
#include "engine/core/errors.h"
#include "engine/volumes/partition.h"

namespace pelmor {

class TContainer;

// Label header, in sector k (0..3) of the physical volume; offsets from that sector.
namespace lvmlabel {
inline constexpr int64_t kSectorSize = 512;
inline constexpr int64_t kScanSize = 2048;  // the four sectors a label may lie in
inline constexpr int64_t kId = 0;           // "LABELONE"
inline constexpr int64_t kSectorNumber = 8; // 8 bytes, must equal k
inline constexpr int64_t kCrc = 16;         // 4 bytes, LvmCrc of bytes 20..511
inline constexpr int64_t kCrcFrom = 20;
inline constexpr int64_t kHeaderOffset = 20;  // 4 bytes, PV header offset in the sector
inline constexpr int64_t kType = 24;          // "LVM2 001"
inline constexpr std::string_view kIdText = "LABELONE";
inline constexpr std::string_view kTypeText = "LVM2 001";
}  // namespace lvmlabel

// Physical-volume header, at the label's header offset in the same sector.
namespace lvmpvheader {
inline constexpr int64_t kPvId = 0;        // 32 characters
inline constexpr int64_t kPvIdSize = 32;
inline constexpr int64_t kDeviceSize = 32; // 8 bytes (not used)
inline constexpr int64_t kAreas = 40;      // data areas, then metadata areas: (offset, size) pairs
inline constexpr int64_t kAreaSize = 16;   // one pair; a pair of zeros ends a list
inline constexpr int32_t kMaxMetadataAreas = 8;
}  // namespace lvmpvheader

// Metadata area header, 512 bytes at the area's offset; the text lies in a circular buffer
// from area start + 512 to the area's end.
namespace lvmmda {
inline constexpr int64_t kHeaderSize = 512;
inline constexpr int64_t kCrc = 0;       // 4 bytes, LvmCrc of bytes 4..511
inline constexpr int64_t kCrcFrom = 4;
inline constexpr int64_t kMagic = 4;     // 16 bytes
inline constexpr int64_t kVersion = 20;  // 4 bytes, 1
inline constexpr int64_t kStart = 24;    // 8 bytes, equals the PV header's entry
inline constexpr int64_t kSize = 32;     // 8 bytes, equals the PV header's entry
inline constexpr int64_t kRawOffset = 40;  // 8 bytes, text offset from the area start
inline constexpr int64_t kRawSize = 48;    // 8 bytes
inline constexpr int64_t kRawCrc = 56;     // 4 bytes, LvmCrc of the text
inline constexpr int64_t kRawFlags = 60;   // 4 bytes
inline constexpr uint32_t kRawFlagIgnored = 1;
inline constexpr std::string_view kMagicText = " LVM2 x[5A%r0N*>";
inline constexpr int64_t kMinAreaSize = 1024;
inline constexpr int64_t kMaxTextSize = 16777216;
}  // namespace lvmmda

inline constexpr uint32_t LvmCrcSeed = 0xF597A6CF;
inline constexpr int32_t LvmMaxSegments = 4096;

// One physical volume found on the disk.
struct TLvmPv {
  std::string PvId;        // 32 characters in groups 6-4-4-4-4-4-6
  int32_t Index = 0;       // Index of the partition that holds it
  int64_t Start = 0;       // that partition's byte range
  int64_t Length = 0;
  std::string VgName;      // the group's name (the first section of the text)
  std::string VgId;
  int64_t Seqno = 0;
  std::string Metadata;    // the whole text; empty for a volume without a metadata area
  bool HasMetadata = false;
};
using TLvmPvs = std::vector<TLvmPv>;

struct TLvmSegment {
  int64_t LvOffset = 0;    // byte offset in the logical volume
  int64_t DiskOffset = 0;  // byte offset on the disk
  int64_t Length = 0;
  int32_t PartitionIndex = 0;
};
using TLvmSegments = std::vector<TLvmSegment>;

struct TLvmVolume {
  std::string VgName;
  std::string LvName;
  int64_t Size = 0;          // sum of extent count * extent size of its segments
  TLvmSegments Segments;     // by LvOffset; empty for thin pools, thin volumes, unread types
  std::string Reason;        // why it must not be read; empty when it may
  TReasonKind ReasonKind = TReasonKind::rkOther;
  bool Visible = false;      // "status" holds "VISIBLE"
  std::string SegType;       // type of the first segment that names one
  std::string Metadata;      // thin pool: its metadata volume
  std::string Pool;          // thin pool: its data volume
  int64_t TransactionId = 0; // thin pool
  int64_t ChunkSize = 0;     // thin pool, bytes
  std::string ThinPool;      // thin volume: its pool
  int64_t DeviceId = 0;      // thin volume
  std::string Origin;
  std::string ExternalOrigin;
  std::string Merge;
};
using TLvmVolumes = std::vector<TLvmVolume>;

// The LVM2 checksum: the reflected CRC-32 step seeded with 0xF597A6CF, no inversion.
uint32_t LvmCrc(const uint8_t* bytes, size_t count);
uint32_t LvmCrc(const TBytes& bytes, size_t position, size_t count);

// The first k in 0..3 with "LABELONE" at k * 512 (whole sector present); -1 when none.
int32_t FindLvmLabel(const TBytes& bytes);
bool HasLvmLabel(const TBytes& bytes);
// False when length < 2048; otherwise HasLvmLabel of the 2048 bytes at offset.
bool HasLvmLabelAt(const TContainer& container, int64_t offset, int64_t length);
// HasLvmLabelAt, and the label names its own sector, passes its checksum and is of type
// "LVM2 001": a real physical volume, not a stray "LABELONE" in some file system.
bool HasValidLvmLabelAt(const TContainer& container, int64_t offset, int64_t length);

// 32 characters into groups; another length: EParseError.
std::string FormatPvId(const std::string& id);

// Reads the label, header, first metadata area in use and its text of a partition. False
// when it holds no label. A volume without any metadata area (pvcreate --metadatacopies 0)
// is a physical volume too: true, with HasMetadata false and only PvId known.
bool ReadPvMetadata(const TContainer& container, const TPartition& partition, TLvmPv& pv);

// Every logical volume of every group whose physical volumes lie in the layout's top-level
// entries. A group's volumes are appended only once all of its checks have passed, so a
// fault leaves the caller with the volumes of the groups completed before it.
void ReadLvmVolumes(const TContainer& container, const TDiskLayout& layout, TLvmVolumes& volumes);

// Work done while the text is turned into volumes, for tests of hostile metadata.
struct TLvmWork {
  int64_t NameProbes = 0;  // entries compared by name while looking one up
};

// Appends the logical volumes of one group. members: the group's physical volumes found
// on this disk; loose: volumes without metadata, which join when the text lists their id.
void BuildVolumes(const std::string& metadata, const TLvmPvs& members, const TLvmPvs& loose,
                  TLvmVolumes& volumes, TLvmWork* work = nullptr);

// Sets Reason and ReasonKind unless a reason is already set.
void SetVolumeReason(TLvmVolume& volume, TReasonKind kind, const std::string& text);

// EParseError "LVM volumes %s and %s share extents" when two segments overlap on the disk.
void CheckNoSharedExtents(const TLvmVolumes& volumes);

TViewPieces SegmentsToPieces(const TLvmVolume& volume);

// One layout entry per segment (parent: the physical volume's partition); returns the
// Index of the first.
int32_t AddLvmPartitions(const TLvmVolume& volume, const std::string& typeText,
                         const std::string& name, TDiskLayout& layout);

}  // namespace pelmor
