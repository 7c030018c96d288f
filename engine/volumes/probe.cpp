/*
 * Chooses one reading of a disk from its first two sectors: GPT, then a bare volume, then MBR, and
 * otherwise an empty layout. ReadPartitioning gathers the test results before it fills the layout,
 * because sector 0 can pass more than one test. The boot-sector tests match signatures at fixed
 * offsets and leave the file system itself unread.
 */
#include "engine/volumes/probe.h"

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/volumes/gpt.h"
#include "engine/volumes/mbr.h"

namespace pelmor {

namespace {

// Byte offsets of the boot-sector fields the signature tests look at.
namespace BootLayout {
constexpr int64_t Jump = 0;            // 0xEB or 0xE9 on FAT
constexpr int64_t OemName = 3;         // "NTFS    ", "EXFAT   ", "-FVE-FS-", "MSWIN4.1"
constexpr int64_t Fat16Type = 54;      // "FAT1"
constexpr int64_t Fat32Type = 82;      // "FAT32   "
constexpr int64_t BitLockerGuid = 424; // with the "MSWIN4.1" form
constexpr int64_t Signature = 510;     // 0x55 0xAA
}  // namespace BootLayout

// 4967D63B-2E29-4AD8-8399-F6A339E3D001, the BitLocker volume GUID of the "MSWIN4.1" form.
const TGuid BitLockerGuid{0x4967D63B, 0x2E29, 0x4AD8,
                          {0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01}};

// Reads up to byte 90 without a size check, so the caller must have made sure of a full sector.
// The text "FAT1" covers both FAT12 and FAT16.
bool IsFatBootSector(const TParseBuffer& sector) {
  const uint8_t jump = sector.ReadU8(BootLayout::Jump);
  if (jump != 0xEB && jump != 0xE9) return false;
  return sector.HasText(BootLayout::Fat16Type, "FAT1") ||
         sector.HasText(BootLayout::Fat32Type, "FAT32   ");
}

}  // namespace

bool IsBitLockerBootSector(const TParseBuffer& sector) {
  if (sector.Size() < 512 || sector.ReadU8(BootLayout::Signature) != 0x55 ||
      sector.ReadU8(BootLayout::Signature + 1) != 0xAA)
    return false;
  if (sector.HasText(BootLayout::OemName, "-FVE-FS-")) return true;
  return sector.HasText(BootLayout::OemName, "MSWIN4.1") &&
         sector.ReadGuid(BootLayout::BitLockerGuid) == BitLockerGuid;
}

bool LooksLikeBootSector(const TParseBuffer& sector) {
  if (sector.Size() < 512) return false;
  return sector.HasText(BootLayout::OemName, "NTFS    ") ||
         sector.HasText(BootLayout::OemName, "EXFAT   ") ||
         IsBitLockerBootSector(sector) || IsFatBootSector(sector);
}

void ReadPartitioning(const TContainer& container, TDiskLayout& layout) {
  layout.Scheme = TPartitionScheme::psNone;
  layout.Partitions.clear();
  const int64_t s = container.SectorSize();
  // Both sectors must exist before they are read; a smaller disk keeps the empty layout set above.
  if (container.VirtualSize() < 2 * s) return;

  bool hasGpt = false;
  {
    const TParseBuffer sector1 = container.ReadStructure("Sector 1", s, static_cast<int32_t>(s));
    hasGpt = IsGptHeader(sector1);
  }
  bool boot = false;
  bool mbr = false;
  {
    const TParseBuffer sector0 = container.ReadStructure("Sector 0", 0, static_cast<int32_t>(s));
    boot = LooksLikeBootSector(sector0);
    mbr = LooksLikeMbr(sector0, container.VirtualSize(), static_cast<int32_t>(s));
    // Throws before the MBR result is used, so the protective entry is not reported as an ordinary
    // partition.
    if (!hasGpt && HasProtectiveEntry(sector0))
      throw EDeclined(TReasonKind::rkDamaged,
                      "The protective MBR promises a GPT but LBA 1 holds none");
  }

  if (hasGpt) {
    ReadGpt(container, layout);
  } else if (boot) {
    // Tested ahead of the MBR because a volume's boot sector can carry the same 0x55 0xAA, and its
    // boot code may happen to pass as a partition table.
    layout.Scheme = TPartitionScheme::psVolume;
    TPartition partition;
    // The single entry spans the whole virtual disk, starting at byte 0.
    InitPartition(partition, 0, container.VirtualSize());
    partition.TypeText = std::string(BareVolumeTypeText);
    AddPartition(layout, partition);
  } else if (mbr) {
    ReadMbr(container, layout);
  }
}

}  // namespace pelmor
