/*
 * Reads the partition entries of sector 0 and follows the linked boot records inside extended
 * partitions. ReadMbr validates the whole sector, adds the primary partitions and then walks the
 * extended ones, so primaries get the lower index numbers. Both paths end in AddMbrPartition,
 * which converts sectors to bytes and leaves numbering and overlap checks to AddPartition. ReadMbr
 * clears the layout first, while WalkEbrChain appends to what is there.
 */
#include "engine/volumes/mbr.h"

#include <vector>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/core/progress.h"

namespace pelmor {

TRawEntry ReadMbrEntry(const TParseBuffer& sector, int32_t index) {
  const int64_t at = MbrLayout::EntryTable + MbrLayout::EntrySize * index;
  TRawEntry entry;
  entry.Status = sector.ReadU8(at + MbrEntryLayout::Status);
  entry.PartType = sector.ReadU8(at + MbrEntryLayout::Type);
  entry.StartLba = sector.ReadU32(at + MbrEntryLayout::StartLba);
  entry.SectorCount = sector.ReadU32(at + MbrEntryLayout::SectorCount);
  return entry;
}

bool HasBootSignature(const TParseBuffer& sector) {
  return sector.Size() >= 512 && sector.ReadU8(MbrLayout::Signature) == 0x55 &&
         sector.ReadU8(MbrLayout::Signature + 1) == 0xAA;
}

bool EntryFits(const TRawEntry& entry, int64_t diskSize, int32_t sectorSize) {
  if (sectorSize <= 0 || diskSize < 0) return false;
  // The division rounds down, so a partial sector at the end of the disk does not count as usable
  // space.
  const uint64_t n = static_cast<uint64_t>(diskSize / sectorSize);
  // The start is compared first, so n - StartLba cannot wrap below zero. With n = 1000 and a start
  // of 900, a count of 100 fits and 101 does not.
  return entry.SectorCount > 0 && entry.StartLba < n && n - entry.StartLba >= entry.SectorCount;
}

bool LooksLikeMbr(const TParseBuffer& sector, int64_t diskSize, int32_t sectorSize) {
  if (!HasBootSignature(sector)) return false;
  int counted = 0;
  for (int32_t i = 0; i < 4; ++i) {
    const TRawEntry entry = ReadMbrEntry(sector, i);
    // The status is tested before the type, so a stray status byte rejects the sector even when it
    // stands in an unused entry.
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
    if (ReadMbrEntry(sector, i).PartType == MbrProtectiveType) return true;
  return false;
}

// The entry's StartLba must already be counted from the start of the disk; WalkEbrChain converts
// it before calling.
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
    // An extended partition gets no layout entry of its own. Its logical partitions are added at
    // top level, so AddPartition checks them against the primaries as well.
    if (IsExtendedType(entry.PartType))
      extended.push_back(entry);
    else
      AddMbrPartition(layout, entry, s, false);
  }
  for (const TRawEntry& entry : extended) WalkEbrChain(container, layout, entry);
}

void WalkEbrChain(const TContainer& container, TDiskLayout& layout, const TRawEntry& extended) {
  const uint32_t s = container.SectorSize();
  // The end is exclusive. Both fields come from 32-bit values, so the 64-bit sum cannot wrap.
  const uint64_t end = extended.StartLba + extended.SectorCount;
  uint64_t cur = extended.StartLba;
  // The sectors of the EBRs read so far, in chain order: a link to any of them loops.
  std::vector<uint64_t> visited;
  for (int32_t n = 0;;) {
    CheckStop();
    // Tested before the count is raised: 128 EBRs are read and the 129th throws.
    if (n >= MaxEbrChain)
      throw EParseError(Format("Extended partition chain exceeds %d entries", {MaxEbrChain}));
    ++n;
    visited.push_back(cur);
    const TParseBuffer ebr = container.ReadStructure(Format("EBR %d", {n}), SectorOffset(cur, s),
                                                     static_cast<int32_t>(s));
    if (!HasBootSignature(ebr))
      throw EParseError(Format("EBR %d at sector %d has no signature", {n, cur}));

    TRawEntry logical = ReadMbrEntry(ebr, 0);
    // An EBR whose first entry is empty adds nothing, but its link is still followed.
    if (logical.PartType != 0) {
      // cur lies inside the extended partition, so end - cur > 0.
      if (!(logical.SectorCount > 0 && logical.StartLba <= end - cur &&
            end - cur - logical.StartLba >= logical.SectorCount))
        throw EParseError(
            Format("Logical partition in EBR %d lies outside the extended partition", {n}));
      // The logical start is relative to its own EBR, unlike the link below. With the EBR at
      // sector 1500, a start of 63 becomes 1563.
      logical.StartLba += cur;
      AddMbrPartition(layout, logical, static_cast<int32_t>(s), true);
    }

    const TRawEntry link = ReadMbrEntry(ebr, 1);
    if (link.PartType == 0) return;
    if (!IsExtendedType(link.PartType))
      throw EParseError(Format("EBR %d links to a non-extended type 0x%.2x", {n, link.PartType}));
    // The extended partition's first sector holds the first EBR, never a later one: a link
    // of 0 leaves the chain as surely as one past the end.
    if (!(link.StartLba > 0 && link.StartLba < extended.SectorCount))
      throw EParseError(Format("EBR %d links outside the extended partition", {n}));
    // Links count from the start of the extended partition, not from the current EBR. With the
    // extended partition at 1000, a link of 500 leads to 1500 from wherever it is read.
    const uint64_t next = extended.StartLba + link.StartLba;
    for (size_t m = 0; m < visited.size(); ++m)
      if (visited[m] == next)
        throw EParseError(Format("EBR %d links back to EBR %d: the extended partition chain loops",
                                 {n, static_cast<int32_t>(m) + 1}));
    cur = next;
  }
}

}  // namespace pelmor
