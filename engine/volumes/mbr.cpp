#include "engine/volumes/mbr.h"

#include <vector>

#include "engine/containers/container.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

constexpr int64_t EntryTableOffset = 446;
constexpr int64_t EntrySize = 16;

int64_t SectorOffset(uint64_t lba, uint32_t sectorSize) {
  unsigned __int128 offset = static_cast<unsigned __int128>(lba) * sectorSize;
  if (offset > static_cast<unsigned __int128>(INT64_MAX))
    throw EParseError(Format("Sector %d lies beyond any disk", {lba}));
  return static_cast<int64_t>(offset);
}

}  // namespace

// ---------------------------------------------------------------------------------
// MBR

TRawEntry ReadMbrEntry(const TParseBuffer& sector, int32_t index) {
  const int64_t at = EntryTableOffset + EntrySize * index;
  TRawEntry entry;
  entry.Status = sector.ReadU8(at);
  entry.PartType = sector.ReadU8(at + 4);
  entry.StartLba = sector.ReadU32(at + 8);
  entry.SectorCount = sector.ReadU32(at + 12);
  return entry;
}

bool HasBootSignature(const TParseBuffer& sector) {
  return sector.Size() >= 512 && sector.ReadU8(510) == 0x55 && sector.ReadU8(511) == 0xAA;
}

bool EntryFits(const TRawEntry& entry, int64_t diskSize, int32_t sectorSize) {
  if (sectorSize <= 0 || diskSize < 0) return false;
  const uint64_t n = static_cast<uint64_t>(diskSize / sectorSize);
  return entry.SectorCount > 0 && entry.StartLba < n && n - entry.StartLba >= entry.SectorCount;
}

bool LooksLikeMbr(const TParseBuffer& sector, int64_t diskSize, int32_t sectorSize) {
  if (!HasBootSignature(sector)) return false;
  int counted = 0;
  for (int32_t i = 0; i < 4; ++i) {
    const TRawEntry entry = ReadMbrEntry(sector, i);
    if (entry.Status != 0x00 && entry.Status != 0x80) return false;
    if (entry.PartType == 0) continue;
    if (!EntryFits(entry, diskSize, sectorSize)) return false;
    ++counted;
  }
  return counted > 0;
}

bool HasProtectiveEntry(const TParseBuffer& sector) {
  if (!HasBootSignature(sector)) return false;
  for (int32_t i = 0; i < 4; ++i)
    if (ReadMbrEntry(sector, i).PartType == 0xEE) return true;
  return false;
}

void AddMbrPartition(TDiskLayout& layout, const TRawEntry& entry, int32_t sectorSize,
                     bool logical) {
  const uint32_t s = static_cast<uint32_t>(sectorSize);
  TPartition partition;
  InitPartition(partition, SectorOffset(entry.StartLba, s), SectorOffset(entry.SectorCount, s));
  partition.MbrType = entry.PartType;
  partition.TypeText = MbrTypeName(entry.PartType);
  partition.Scheme = TPartitionScheme::psMbr;
  partition.Logical = logical;
  AddPartition(layout, partition);
}

void ReadMbr(const TContainer& container, TDiskLayout& layout) {
  layout.Scheme = TPartitionScheme::psMbr;
  layout.Partitions.clear();
  const int32_t s = static_cast<int32_t>(container.SectorSize());
  const TParseBuffer sector = container.ReadStructure("MBR", 0, s);
  if (!LooksLikeMbr(sector, container.VirtualSize(), s))
    throw EParseError("Sector 0 is not a usable MBR");

  std::vector<TRawEntry> extended;
  for (int32_t i = 0; i < 4; ++i) {
    const TRawEntry entry = ReadMbrEntry(sector, i);
    if (entry.PartType == 0) continue;
    if (IsExtendedType(entry.PartType))
      extended.push_back(entry);
    else
      AddMbrPartition(layout, entry, s, false);
  }
  for (const TRawEntry& entry : extended) WalkEbrChain(container, layout, entry);
}

void WalkEbrChain(const TContainer& container, TDiskLayout& layout, const TRawEntry& extended) {
  const uint32_t s = container.SectorSize();
  const uint64_t end = extended.StartLba + extended.SectorCount;
  uint64_t cur = extended.StartLba;
  // Every EBR counts, so a chain that links back to an earlier EBR ends here too.
  for (int32_t n = 0;;) {
    if (n >= MaxEbrChain)
      throw EParseError(Format("Extended partition chain exceeds %d entries", {MaxEbrChain}));
    ++n;
    const TParseBuffer ebr = container.ReadStructure(Format("EBR %d", {n}), SectorOffset(cur, s),
                                                     static_cast<int32_t>(s));
    if (!HasBootSignature(ebr))
      throw EParseError(Format("EBR %d at sector %d has no signature", {n, cur}));

    TRawEntry logical = ReadMbrEntry(ebr, 0);
    if (logical.PartType != 0) {
      // cur lies inside the extended partition, so end - cur > 0.
      if (!(logical.SectorCount > 0 && logical.StartLba <= end - cur &&
            end - cur - logical.StartLba >= logical.SectorCount))
        throw EParseError(
            Format("Logical partition in EBR %d lies outside the extended partition", {n}));
      logical.StartLba += cur;
      AddMbrPartition(layout, logical, static_cast<int32_t>(s), true);
    }

    const TRawEntry link = ReadMbrEntry(ebr, 1);
    if (link.PartType == 0) return;
    if (!IsExtendedType(link.PartType))
      throw EParseError(Format("EBR %d links to a non-extended type 0x%.2x", {n, link.PartType}));
    if (!(link.StartLba > 0 && link.StartLba < extended.SectorCount))
      throw EParseError(Format("EBR %d links outside the extended partition", {n}));
    cur = extended.StartLba + link.StartLba;
  }
}

// ---------------------------------------------------------------------------------
// GPT

bool IsGptHeader(const TParseBuffer& sector) {
  return sector.Size() >= 8 && sector.HasText(0, "EFI PART");
}

uint32_t GptHeaderCrc(const TParseBuffer& header, uint32_t headerSize) {
  header.CheckField(0, headerSize);
  TBytes bytes = header.ReadBytes(0, headerSize);
  for (size_t i = 16; i < 20 && i < bytes.size(); ++i) bytes[i] = 0;
  return Crc32(0, bytes.data(), bytes.size());
}

void ReadGpt(const TContainer& container, TDiskLayout& layout) {
  layout.Scheme = TPartitionScheme::psGpt;
  layout.Partitions.clear();
  const uint32_t s = container.SectorSize();
  const uint64_t total = static_cast<uint64_t>(container.VirtualSize()) / s;

  const TParseBuffer header = container.ReadStructure("GPT header", s, static_cast<int32_t>(s));
  if (!IsGptHeader(header)) throw EParseError("No GPT signature at LBA 1");

  const uint32_t headerSize = header.ReadU32(12);
  if (headerSize < GptMinHeaderSize || headerSize > s)
    throw EParseError(
        Format("GPT header size %d is not in %d..%d", {headerSize, GptMinHeaderSize, s}));
  if (GptHeaderCrc(header, headerSize) != header.ReadU32(16))
    throw EDeclined(TReasonKind::rkDamaged,
                    "The primary GPT header checksum is wrong; repair the disk in the guest first");

  const uint64_t ownLba = header.ReadU64(24);
  if (ownLba != 1) throw EParseError(Format("GPT header claims to live at LBA %d", {ownLba}));

  const uint32_t entrySize = header.ReadU32(84);
  if (entrySize < 128 || entrySize > 4096 || entrySize % 8 != 0)
    throw EParseError(Format("GPT entry size %d is invalid", {entrySize}));
  const uint32_t entryCount = header.ReadU32(80);
  if (entryCount < 1 || entryCount > GptMaxEntryCount)
    throw EParseError(Format("GPT entry count %d is implausible", {entryCount}));
  const uint64_t arraySize = static_cast<uint64_t>(entryCount) * entrySize;
  if (arraySize > static_cast<uint64_t>(GptMaxEntryArray))
    throw EParseError(Format("GPT entry array of %d bytes is implausible", {arraySize}));

  const uint64_t arrayLba = header.ReadU64(72);
  if (!(arrayLba >= 2 && arrayLba < total &&
        static_cast<unsigned __int128>(s) * (total - arrayLba) >= arraySize))
    throw EParseError("GPT entry array lies outside the disk");

  const uint64_t firstUsable = header.ReadU64(40);
  const uint64_t lastUsable = header.ReadU64(48);
  if (!(lastUsable < total && lastUsable >= firstUsable))
    throw EParseError("GPT usable range lies outside the disk");

  const TParseBuffer entries = container.ReadStructure(
      "GPT entries", SectorOffset(arrayLba, s), static_cast<int32_t>(arraySize));
  if (Crc32(0, entries.Data(), static_cast<size_t>(entries.Size())) != header.ReadU32(88))
    throw EDeclined(
        TReasonKind::rkDamaged,
        "The GPT partition entries checksum is wrong; repair the disk in the guest first");

  for (uint32_t i = 0; i < entryCount; ++i) {
    const int64_t at = static_cast<int64_t>(i) * entrySize;
    const TGuid type = entries.ReadGuid(at);
    if (type.IsNull()) continue;
    const uint64_t first = entries.ReadU64(at + 32);
    const uint64_t last = entries.ReadU64(at + 40);
    if (!(first <= last && first >= firstUsable && last <= lastUsable))
      throw EParseError(Format("GPT entry %d spans %d..%d, outside the usable range %d..%d",
                               {i + 1, first, last, firstUsable, lastUsable}));
    TPartition partition;
    InitPartition(partition, SectorOffset(first, s), SectorOffset(last - first + 1, s));
    partition.TypeGuid = type;
    partition.TypeText = GptTypeName(type);
    partition.Scheme = TPartitionScheme::psGpt;
    partition.Name = entries.ReadUtf16Text(at + 56, 72);
    AddPartition(layout, partition);
  }
}

}  // namespace pelmor
