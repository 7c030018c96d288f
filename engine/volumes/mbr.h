#pragma once
// The MBR with the EBR chains of its extended partitions.
#include <cstdint>

#include "engine/core/buffer.h"
#include "engine/volumes/partition.h"

namespace pelmor {

class TContainer;

// Byte offsets of an MBR or EBR sector, shared by the reader and the tests' writers.
namespace MbrLayout {
inline constexpr int64_t EntryTable = 446;  // four 16-byte entries
inline constexpr int64_t EntrySize = 16;
inline constexpr int64_t Signature = 510;   // 0x55 0xAA
}  // namespace MbrLayout

// Byte offsets inside one 16-byte entry.
namespace MbrEntryLayout {
inline constexpr int64_t Status = 0;        // 0x00 or 0x80 (active)
inline constexpr int64_t Type = 4;
inline constexpr int64_t StartLba = 8;      // 32 bits; relative to the EBR for a logical entry
inline constexpr int64_t SectorCount = 12;  // 32 bits
}  // namespace MbrEntryLayout

inline constexpr uint8_t MbrProtectiveType = 0xEE;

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

}  // namespace pelmor
