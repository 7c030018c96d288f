#pragma once
// Published hash algorithms that file systems name as their checksums: XXH64 (xxHash,
// 64-bit), SHA-256 (FIPS 180-4) and unkeyed BLAKE2b with a 32-byte digest (RFC 7693).
// Each is written from its definition; the stored values on disk come from other
// software, so only the exact standard outputs will do. No state is kept between calls.
#include <array>
#include <cstddef>
#include <cstdint>

namespace pelmor {

// XXH64 with seed 0.
uint64_t Xxh64(const void* memory, size_t count);

using TSha256State = std::array<uint32_t, 8>;
// One SHA-256 compression of a 64-byte block into state.
void Sha256Block(TSha256State& state, const uint8_t* block);
// The 32-byte digest, the state words written big-endian.
void Sha256(const void* memory, size_t count, uint8_t digest[32]);

using TBlake2bState = std::array<uint64_t, 8>;
// One BLAKE2b compression of a 128-byte block; counter is the total byte count so far
// (low 64 bits only), last marks the final block.
void Blake2bCompress(TBlake2bState& state, const uint8_t* block, uint64_t counter, bool last);
// Unkeyed BLAKE2b with a 32-byte digest (BLAKE2b-256).
void Blake2b256(const void* memory, size_t count, uint8_t digest[32]);

}  // namespace pelmor
