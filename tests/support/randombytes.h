#pragma once
// Seeded pseudo-random bytes for fixtures: old data in a disk's free space, file contents.
// The same seed gives the same bytes, so a test can compare against a fresh copy.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmor::test {

// splitmix64, eight bytes a step: fast enough to fill fixtures under the sanitizers.
inline std::vector<uint8_t> RandomBytes(size_t count, uint64_t seed) {
  std::vector<uint8_t> bytes(count);
  uint64_t state = seed;
  for (size_t i = 0; i < count; i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < count; ++k) bytes[i + k] = static_cast<uint8_t>(z >> (8 * k));
  }
  return bytes;
}

// xorshift64 with the low bit set: no byte is zero, so garbage left in free space can
// never pass for a zeroed block.
inline std::vector<uint8_t> NonZeroGarbage(size_t count, uint64_t seed) {
  std::vector<uint8_t> bytes(count);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<uint8_t>(x | 1);
  }
  return bytes;
}

}  // namespace pelmor::test
