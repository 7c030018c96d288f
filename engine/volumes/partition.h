#pragma once
// The layout of a disk: the partitioning scheme and a flat list of entries (partitions, a
// bare volume, LVM pieces, thin volumes) that record their nesting by parent index. Every
// entry is added through AddPartition, which numbers it and keeps the list sound.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/buffer.h"

namespace pelmor {

enum class TPartitionScheme : int32_t { psNone, psMbr, psGpt, psVolume };

// Display names, indexed by the TPartitionScheme value.
inline constexpr std::array<std::string_view, 4> SchemeNames = {"none", "MBR", "GPT",
                                                                "none (bare volume)"};

// The same schemes as the JSON report writes them ("partitioning").
inline constexpr std::array<std::string_view, 4> SchemeJsonNames = {"none", "mbr", "gpt",
                                                                    "volume"};

inline std::string_view SchemeName(TPartitionScheme scheme) {
  return SchemeNames.at(static_cast<size_t>(scheme));
}

struct TPartition {
  int32_t Index = 0;    // 1-based position in the layout; set by AddPartition
  int64_t Start = 0;    // byte offset on the disk (0 in its own space for a virtual volume)
  int64_t Length = 0;   // bytes
  std::string TypeText; // type name shown for the entry
  TPartitionScheme Scheme = TPartitionScheme::psNone;  // table it came from, psNone otherwise
  uint8_t MbrType = 0;  // MBR type byte; 0 when not from an MBR
  TGuid TypeGuid;       // GPT type GUID; null when not from a GPT
  std::string Name;     // GPT partition name, or the name the walk gives
  bool Logical = false; // MBR logical partition from an extended chain
  int32_t Parent = 0;   // Index of the entry this one lies in; 0 at top level
  bool Virtual = false; // no disk range of its own (a thin volume); always has a parent
};
using TPartitionArray = std::vector<TPartition>;

struct TDiskLayout {
  TPartitionScheme Scheme = TPartitionScheme::psNone;
  TPartitionArray Partitions;
};

inline constexpr int32_t MaxPartitions = 1024;

// Clears every field and sets Start and Length.
void InitPartition(TPartition& partition, int64_t start, int64_t length);

// Checks and appends a copy; sets partition.Index in the caller's record too.
// A 1025th entry: EParseError "More than %d partitions". A virtual entry without parent or a
// parent that does not exist: EPmrError. A nested entry outside its parent: EParseError
// "Volume %d lies outside partition %d". Overlapping siblings: EDeclined (rkDamaged)
// "%s partitions %d and %d overlap".
void AddPartition(TDiskLayout& layout, TPartition& partition);

// lba * sectorSize as a byte offset; beyond INT64_MAX: EParseError "Sector %d lies beyond
// any disk". Shared by the MBR and GPT readers.
int64_t SectorOffset(uint64_t lba, uint32_t sectorSize);

std::string MbrTypeName(uint8_t type);
std::string GptTypeName(const TGuid& type);
// 0x05, 0x0F and 0x85.
bool IsExtendedType(uint8_t type);
// "MBR: Linux" for table entries, TypeText alone for every other entry.
std::string PartitionTypeText(const TPartition& partition);

}  // namespace pelmor
