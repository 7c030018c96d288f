#pragma once
// Partition tables: the MBR with the EBR chains of its extended partitions, and the GPT
// (primary header and entry array, both CRC-32 checked; the backup is never read).
#include <cstdint>

#include "engine/core/buffer.h"
#include "engine/volumes/partition.h"

namespace pelmor {

class TContainer;

// One decoded 16-byte MBR/EBR entry.
struct TRawEntry {
  uint8_t Status = 0;
  uint8_t PartType = 0;
  uint64_t StartLba = 0;
  uint64_t SectorCount = 0;
};

inline constexpr int32_t MaxEbrChain = 128;

// Entry index 0..3 of an MBR or EBR sector.
TRawEntry ReadMbrEntry(const TParseBuffer& sector, int32_t index);
// At least 512 bytes and 0x55 0xAA at 510.
bool HasBootSignature(const TParseBuffer& sector);
// Sector count > 0 and the entry lies inside a disk of diskSize bytes.
bool EntryFits(const TRawEntry& entry, int64_t diskSize, int32_t sectorSize);
// Boot signature, valid status bytes, every used entry fits, and at least one used entry.
bool LooksLikeMbr(const TParseBuffer& sector, int64_t diskSize, int32_t sectorSize);
// Boot signature and an entry of type 0xEE.
bool HasProtectiveEntry(const TParseBuffer& sector);
void AddMbrPartition(TDiskLayout& layout, const TRawEntry& entry, int32_t sectorSize,
                     bool logical);
// Reads sector 0 and the chains of its extended partitions.
void ReadMbr(const TContainer& container, TDiskLayout& layout);
// Adds the logical partitions of one extended partition; loops end after MaxEbrChain EBRs.
void WalkEbrChain(const TContainer& container, TDiskLayout& layout,
                  const TRawEntry& extended);

// GPT.
inline constexpr int32_t GptMinHeaderSize = 92;
inline constexpr uint32_t GptMaxEntryCount = 0x20000;
inline constexpr int64_t GptMaxEntryArray = 16 * 1024 * 1024;

// At least 8 bytes and "EFI PART" first.
bool IsGptHeader(const TParseBuffer& sector);
// zlib CRC-32 of the first headerSize bytes with bytes 16..19 taken as zero.
uint32_t GptHeaderCrc(const TParseBuffer& header, uint32_t headerSize);
// Reads the primary GPT. A wrong header or entry-array checksum: EDeclined (rkDamaged);
// every other fault: EParseError.
void ReadGpt(const TContainer& container, TDiskLayout& layout);

}  // namespace pelmor
