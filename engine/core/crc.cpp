/*
 * Computes the checksums over a memory range, mostly as raw steps that leave seeding and final
 * inversion to the caller. CRC-32 goes to zlib, whose built-in inversions are cancelled for the
 * raw form. CRC-32C runs on the processor's instruction when start-up detection found it and
 * otherwise on tables built at compile time; both paths must give equal results. The remaining
 * sums are plain loops with no shared state.
 */
#include "engine/core/crc.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace pelmor {

namespace {

// Reflected CRC tables; slice k continues table 0 by k further zero bytes, which lets
// CRC-32C consume eight bytes per step.
template <typename T>
constexpr std::array<T, 256> ReflectedTable(T poly) {
  // Entry v is the register after eight one-bit steps starting from v, low bit first. For v = 0x80
  // seven passes just shift it down to 1, and the eighth yields the polynomial itself.
  std::array<T, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    T e = static_cast<T>(v);
    for (int k = 0; k < 8; ++k) e = (e & 1) ? static_cast<T>((e >> 1) ^ poly) : static_cast<T>(e >> 1);
    t[v] = e;
  }
  return t;
}

constexpr std::array<std::array<uint32_t, 256>, 8> Crc32cSlices() {
  std::array<std::array<uint32_t, 256>, 8> s{};
  // Slice 0 must be filled first: each later slice is derived from the one before it and from
  // slice 0.
  s[0] = ReflectedTable<uint32_t>(0x82F63B78u);
  for (int k = 1; k < 8; ++k)
    for (unsigned v = 0; v < 256; ++v) s[k][v] = (s[k - 1][v] >> 8) ^ s[0][s[k - 1][v] & 0xFF];
  return s;
}

// Constant tables: built by the compiler, so no start-up order or thread concerns.
constexpr auto kCrc32c = Crc32cSlices();
constexpr auto kCrc16 = ReflectedTable<uint16_t>(0xA001);

// Single bytes are taken until p is 8-byte aligned, then whole words, then the rest; the split
// does not change the result.
uint32_t Crc32cSoftware(uint32_t crc, const uint8_t* p, size_t count) {
  while (count > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    crc = (crc >> 8) ^ kCrc32c[0][(crc ^ *p++) & 0xFF];
    --count;
  }
  while (count >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian: the first byte is the low one
    // The running CRC is four bytes wide, so it combines with the first four bytes of the word
    // alone.
    const uint32_t lo = static_cast<uint32_t>(w) ^ crc;
    const uint32_t hi = static_cast<uint32_t>(w >> 32);
    // The slice number is the count of bytes that follow within the word: the first byte has seven
    // after it and uses slice 7, the last uses slice 0.
    crc = kCrc32c[7][lo & 0xFF] ^ kCrc32c[6][(lo >> 8) & 0xFF] ^ kCrc32c[5][(lo >> 16) & 0xFF] ^ kCrc32c[4][lo >> 24] ^
          kCrc32c[3][hi & 0xFF] ^ kCrc32c[2][(hi >> 8) & 0xFF] ^ kCrc32c[1][(hi >> 16) & 0xFF] ^ kCrc32c[0][hi >> 24];
    p += 8;
    count -= 8;
  }
  while (count-- > 0) crc = (crc >> 8) ^ kCrc32c[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// The SSE4.2 crc32 instruction computes exactly this raw CRC-32C step.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const uint8_t* p, size_t count) {
  uint64_t c = crc;
  while (count > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = __builtin_ia32_crc32qi(static_cast<uint32_t>(c), *p++);
    --count;
  }
  while (count >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = __builtin_ia32_crc32di(c, w);
    p += 8;
    count -= 8;
  }
  while (count-- > 0) c = __builtin_ia32_crc32qi(static_cast<uint32_t>(c), *p++);
  return static_cast<uint32_t>(c);
}

// Looked up once, during start-up, so the update calls just test a flag.
const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t Crc32(uint32_t previous, const void* memory, size_t count) {
  // zlib's function answers a null pointer with its initial value, so an empty range has to return
  // here to keep the running value.
  if (count == 0) return previous;
  return static_cast<uint32_t>(crc32_z(previous, static_cast<const Bytef*>(memory), count));
}

uint32_t Crc32Update(uint32_t crc, const void* memory, size_t count) {
  // zlib inverts on entry and exit; undo both to get the raw table step.
  return ~Crc32(~crc, memory, count);
}

uint32_t Crc32cUpdate(uint32_t crc, const void* memory, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(memory);
#if defined(__x86_64__)
  if (kHaveSse42) return Crc32cHardware(crc, p, count);
#endif
  return Crc32cSoftware(crc, p, count);
}

uint32_t Crc32cUpdateTable(uint32_t crc, const void* memory, size_t count) {
  return Crc32cSoftware(crc, static_cast<const uint8_t*>(memory), count);
}

// The inversions cancel between calls, so passing one result as the next seed equals one call over
// the joined data.
uint32_t Crc32c(uint32_t seed, const void* memory, size_t count) { return ~Crc32cUpdate(~seed, memory, count); }

uint16_t Crc16Update(uint16_t crc, const void* memory, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(memory);
  for (size_t i = 0; i < count; ++i) crc = static_cast<uint16_t>(kCrc16[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

uint32_t HfsJournalChecksum(const void* memory, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(memory);
  uint32_t c = 0;
  // Bytes 1, 2 give c = 1, then (1 + 2) ^ 0x100 = 0x103, and the result is 0xFFFFFEFC.
  for (size_t i = 0; i < count; ++i) c = (c + p[i]) ^ (c << 8);
  return ~c;
}

uint64_t Fletcher64(const void* memory, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(memory);
  constexpr uint64_t kMod = 0xFFFFFFFF;
  uint64_t s1 = 0, s2 = 0;
  // A tail shorter than four bytes does not enter the sum.
  for (size_t i = 0; i + 4 <= count; i += 4) {
    const uint64_t w = static_cast<uint64_t>(p[i]) | static_cast<uint64_t>(p[i + 1]) << 8 |
                       static_cast<uint64_t>(p[i + 2]) << 16 | static_cast<uint64_t>(p[i + 3]) << 24;
    // Reducing at every word keeps both sums below 2^32, so the 64-bit additions cannot overflow.
    s1 = (s1 + w) % kMod;
    s2 = (s2 + s1) % kMod;
  }
  // The check words are chosen so that running the sums on over c1 and then c2 brings both to zero
  // modulo kMod. A zero remainder yields kMod itself, so empty input gives all ones.
  const uint64_t c1 = kMod - ((s1 + s2) % kMod);
  const uint64_t c2 = kMod - ((s1 + c1) % kMod);
  return c2 << 32 | c1;
}

}  // namespace pelmor
