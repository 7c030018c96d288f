#pragma once
// Decides how a virtual disk is partitioned (GPT, MBR, one bare volume or nothing) from its
// first two sectors and reads the table.
#include "engine/core/buffer.h"
#include "engine/volumes/partition.h"

namespace pelmor {

class TContainer;

// The type text of the one entry of a disk without partitioning that holds a volume.
inline constexpr std::string_view BareVolumeTypeText = "Volume without partition table";

// At least 512 bytes, 0x55 0xAA at 510, and "-FVE-FS-" at 3 or "MSWIN4.1" at 3 with the
// BitLocker GUID at 424.
bool IsBitLockerBootSector(const TParseBuffer& sector);

// An NTFS, exFAT, BitLocker or FAT boot sector (only BitLocker needs 0x55 0xAA).
bool LooksLikeBootSector(const TParseBuffer& sector);

// Fills the layout: GPT (when LBA 1 has its signature), a bare volume (boot sector in
// sector 0), MBR, or psNone with no entries. A protective MBR without GPT: EDeclined.
void ReadPartitioning(const TContainer& container, TDiskLayout& layout);

}  // namespace pelmor
