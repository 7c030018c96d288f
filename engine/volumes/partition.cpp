/*
 * Keeps a disk's flat partition list consistent and supplies the type names shown for it.
 * AddPartition gives an entry the next index, checks it against its parent and its siblings, and
 * appends it after the last check, so a throw leaves the list as it was. Readers fill a record
 * with InitPartition and SectorOffset before handing it over. The naming functions are plain
 * lookups that fall back to a text holding the raw type.
 */
#include "engine/volumes/partition.h"

#include "engine/core/errors.h"

namespace pelmor {

namespace {

// End of a range, in 128 bits so that no range read from disk can overflow it.
__int128 EndOf(const TPartition& p) { return static_cast<__int128>(p.Start) + p.Length; }

// Does no validation: the text must have the full 36-character form with dashes, as the rows of
// GptTypes do.
TGuid ParseGuid(const char* text) {
  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
  auto hex = [&](int from, int digits) {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = text[from + i];
      // Setting bit 0x20 folds upper case to lower, so 'B' becomes 'b' and yields 11. Digits take
      // the first branch.
      v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  TGuid g;
  g.D1 = static_cast<uint32_t>(hex(0, 8));
  g.D2 = static_cast<uint16_t>(hex(9, 4));
  g.D3 = static_cast<uint16_t>(hex(14, 4));
  // The last eight bytes are read in text order, in two steps because a dash stands at position 23
  // between the second and third byte.
  g.D4[0] = static_cast<uint8_t>(hex(19, 2));
  g.D4[1] = static_cast<uint8_t>(hex(21, 2));
  for (int i = 0; i < 6; ++i) g.D4[2 + i] = static_cast<uint8_t>(hex(24 + 2 * i, 2));
  return g;
}

struct TGptTypeEntry {
  const char* Guid;
  const char* Name;
};

constexpr TGptTypeEntry GptTypes[] = {
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data"},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Windows dynamic disk (LDM) metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Windows dynamic disk (LDM) data"},
    {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", "Storage Spaces"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"CA7D7CCB-63ED-4C53-861C-1742536059CC", "Linux LUKS"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
};

}  // namespace

void InitPartition(TPartition& partition, int64_t start, int64_t length) {
  // Resets the whole record, so one that is reused carries no parent, name or type over from its
  // previous entry.
  partition = TPartition{};
  partition.Start = start;
  partition.Length = length;
}

void AddPartition(TDiskLayout& layout, TPartition& partition) {
  TPartitionArray& list = layout.Partitions;
  const int32_t count = static_cast<int32_t>(list.size());
  if (count >= MaxPartitions)
    throw EParseError(Format("More than %d partitions", {MaxPartitions}));
  const int32_t index = count + 1;
  // Set before the checks, so the caller's record holds this number even when the entry is then
  // refused.
  partition.Index = index;

  if (partition.Virtual && partition.Parent == 0)
    throw EPmrError(Format("Virtual volume %d nests in nothing", {index}));
  if (partition.Parent != 0) {
    // The parent must already be in the list. An entry can therefore not name itself or a later
    // one, which keeps the nesting free of cycles.
    if (partition.Parent < 1 || partition.Parent > count)
      throw EPmrError(Format("Partition %d nests in a partition that does not exist", {index}));
    const TPartition& parent = list[static_cast<size_t>(partition.Parent - 1)];
    // A virtual volume has its own address space, so comparing its range with the parent's disk
    // range would mean nothing.
    if (!partition.Virtual &&
        !(partition.Start >= parent.Start && EndOf(partition) <= EndOf(parent)))
      throw EParseError(Format("Volume %d lies outside partition %d", {index, partition.Parent}));
  }

  if (!partition.Virtual) {
    // Only ranges under the same parent compete. A sibling of 500 bytes at 1000 allows a new entry
    // at 1500, but one at 1499 shares its last byte and is declined.
    for (const TPartition& other : list) {
      if (other.Virtual || other.Index == partition.Parent || other.Parent != partition.Parent)
        continue;
      // Touching ranges do not overlap.
      if (partition.Start < EndOf(other) && other.Start < EndOf(partition))
        throw EDeclined(TReasonKind::rkDamaged,
                        Format("%s partitions %d and %d overlap",
                               {SchemeName(layout.Scheme), other.Index, index}));
    }
  }
  list.push_back(partition);
}

int64_t SectorOffset(uint64_t lba, uint32_t sectorSize) {
  // A 64-bit sector number times a 32-bit size fits in 128 bits, so the product is exact when it
  // is compared. Callers use this for lengths as well as offsets.
  const unsigned __int128 offset = static_cast<unsigned __int128>(lba) * sectorSize;
  if (offset > static_cast<unsigned __int128>(INT64_MAX))
    throw EParseError(Format("Sector %d lies beyond any disk", {lba}));
  return static_cast<int64_t>(offset);
}

std::string MbrTypeName(uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return "Basic data";
    case 0x05: case 0x0F: case 0x85:
      return "Extended";
    case 0x27: return "Windows recovery";
    case 0x42: return "Windows dynamic disk (LDM)";
    case 0x82: return "Linux swap";
    case 0x83: return "Linux";
    case 0x8E: return "Linux LVM";
    case 0xEE: return "GPT protective";
    case 0xEF: return "EFI system";
    case 0xFD: return "Linux RAID";
    default: return Format("Unknown (0x%.2x)", {type});
  }
}

std::string GptTypeName(const TGuid& type) {
  for (const TGptTypeEntry& entry : GptTypes)
    if (ParseGuid(entry.Guid) == type) return entry.Name;
  return "Unknown " + GuidToString(type);
}

// MbrTypeName lists the same three values under "Extended"; a change to one belongs in the other.
bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

std::string PartitionTypeText(const TPartition& partition) {
  if (partition.Scheme == TPartitionScheme::psMbr || partition.Scheme == TPartitionScheme::psGpt)
    return std::string(SchemeName(partition.Scheme)) + ": " + partition.TypeText;
  return partition.TypeText;
}

}  // namespace pelmor
