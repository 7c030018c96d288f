#pragma once
// Checksum primitives. The *Update functions neither invert before nor after: the
// caller seeds and finishes the value as its format says.
#include <cstddef>
#include <cstdint>

namespace pelmor {

// Standard CRC-32 (IEEE 802.3, zlib's crc32): Crc32(0, ...) is the usual value;
// pass a previous result to continue.
uint32_t Crc32(uint32_t previous, const void* memory, size_t count);
// Raw reflected CRC-32 step (poly 0xEDB88320), no inversion.
uint32_t Crc32Update(uint32_t crc, const void* memory, size_t count);
// Raw reflected CRC-32C step (poly 0x82F63B78), no inversion.
uint32_t Crc32cUpdate(uint32_t crc, const void* memory, size_t count);
// The table-driven form of Crc32cUpdate (used where the CPU lacks a CRC-32C
// instruction); always the same result.
uint32_t Crc32cUpdateTable(uint32_t crc, const void* memory, size_t count);
// ~Crc32cUpdate(~seed, ...): with seed 0 the standard CRC-32C.
uint32_t Crc32c(uint32_t seed, const void* memory, size_t count);
// Raw reflected CRC-16 step (poly 0xA001, CRC-16/ARC with seed 0), no inversion.
uint16_t Crc16Update(uint16_t crc, const void* memory, size_t count);
// HFS+ journal header checksum.
uint32_t HfsJournalChecksum(const void* memory, size_t count);
// APFS object checksum over count div 4 little-endian words.
uint64_t Fletcher64(const void* memory, size_t count);

}  // namespace pelmor
