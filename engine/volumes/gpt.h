#pragma once
// The GUID partition table: the primary header at LBA 1 and its entry array, both CRC-32
// checked. The backup copy at the end of the disk is never read.
#include <cstdint>

#include "engine/core/buffer.h"
#include "engine/volumes/partition.h"

namespace pelmor {

class TContainer;

// Byte offsets of the GPT header, shared by the reader and the tests' writers.
namespace GptHeaderLayout {
inline constexpr int64_t Signature = 0;       // "EFI PART"
inline constexpr int64_t Revision = 8;        // 32 bits
inline constexpr int64_t HeaderSize = 12;     // 32 bits
inline constexpr int64_t HeaderCrc = 16;      // 32 bits, taken as zero while summing
inline constexpr int64_t OwnLba = 24;         // 64 bits
inline constexpr int64_t BackupLba = 32;      // 64 bits
inline constexpr int64_t FirstUsableLba = 40; // 64 bits
inline constexpr int64_t LastUsableLba = 48;  // 64 bits
inline constexpr int64_t DiskGuid = 56;
inline constexpr int64_t EntryArrayLba = 72;  // 64 bits
inline constexpr int64_t EntryCount = 80;     // 32 bits
inline constexpr int64_t EntrySize = 84;      // 32 bits
inline constexpr int64_t EntryArrayCrc = 88;  // 32 bits
}  // namespace GptHeaderLayout

// Byte offsets inside one entry of the array.
namespace GptEntryLayout {
inline constexpr int64_t TypeGuid = 0;     // null: unused entry
inline constexpr int64_t UniqueGuid = 16;
inline constexpr int64_t FirstLba = 32;    // 64 bits
inline constexpr int64_t LastLba = 40;     // 64 bits, inclusive
inline constexpr int64_t Attributes = 48;  // 64 bits
inline constexpr int64_t Name = 56;        // UTF-16LE
inline constexpr int64_t NameSize = 72;    // bytes
}  // namespace GptEntryLayout

inline constexpr int32_t GptMinHeaderSize = 92;
inline constexpr uint32_t GptMaxEntryCount = 0x20000;
inline constexpr int64_t GptMaxEntryArray = 16 * 1024 * 1024;

// At least 8 bytes and "EFI PART" first.
bool IsGptHeader(const TParseBuffer& sector);
// zlib CRC-32 of the first headerSize bytes with the header checksum field taken as zero.
uint32_t GptHeaderCrc(const TParseBuffer& header, uint32_t headerSize);
// Reads the primary GPT. A wrong header or entry-array checksum: EDeclined (rkDamaged);
// every other fault: EParseError.
void ReadGpt(const TContainer& container, TDiskLayout& layout);

}  // namespace pelmor
