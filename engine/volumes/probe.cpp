#include "engine/volumes/probe.h"

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/volumes/gpt.h"
#include "engine/volumes/mbr.h"

namespace pelmor {

namespace {

// 4967D63B-2E29-4AD8-8399-F6A339E3D001, the BitLocker volume GUID of the "MSWIN4.1" form.
const TGuid BitLockerGuid{0x4967D63B, 0x2E29, 0x4AD8,
                          {0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01}};

bool IsFatBootSector(const TParseBuffer& sector) {
  const uint8_t jump = sector.ReadU8(0);
  if (jump != 0xEB && jump != 0xE9) return false;
  return sector.HasText(54, "FAT1") || sector.HasText(82, "FAT32   ");
}

}  // namespace

bool IsBitLockerBootSector(const TParseBuffer& sector) {
  if (sector.Size() < 512 || sector.ReadU8(510) != 0x55 || sector.ReadU8(511) != 0xAA)
    return false;
  if (sector.HasText(3, "-FVE-FS-")) return true;
  return sector.HasText(3, "MSWIN4.1") && sector.ReadGuid(424) == BitLockerGuid;
}

bool LooksLikeBootSector(const TParseBuffer& sector) {
  if (sector.Size() < 512) return false;
  return sector.HasText(3, "NTFS    ") || sector.HasText(3, "EXFAT   ") ||
         IsBitLockerBootSector(sector) || IsFatBootSector(sector);
}

void ReadPartitioning(const TContainer& container, TDiskLayout& layout) {
  layout.Scheme = TPartitionScheme::psNone;
  layout.Partitions.clear();
  const int64_t s = container.SectorSize();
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
    if (!hasGpt && HasProtectiveEntry(sector0))
      throw EDeclined(TReasonKind::rkDamaged,
                      "The protective MBR promises a GPT but LBA 1 holds none");
  }

  if (hasGpt) {
    ReadGpt(container, layout);
  } else if (boot) {
    layout.Scheme = TPartitionScheme::psVolume;
    TPartition partition;
    InitPartition(partition, 0, container.VirtualSize());
    partition.TypeText = std::string(BareVolumeTypeText);
    AddPartition(layout, partition);
  } else if (mbr) {
    ReadMbr(container, layout);
  }
}

}  // namespace pelmor
