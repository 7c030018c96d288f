/*
 * Computes three standard checksums in one call each over a complete buffer: XXH64, SHA-256 and
 * BLAKE2b-256. Each consumes whole blocks in a loop, then handles the remainder in its own way:
 * XXH64 folds it in by ever smaller steps, SHA-256 pads it with a marker and the bit length, and
 * BLAKE2b zero-fills it and flags it as last. Words are assembled byte by byte, so the results
 * depend on neither the host's byte order nor the buffer's alignment. The arithmetic relies on
 * unsigned wraparound.
 */
#include "engine/core/hash.h"

#include <cstring>

namespace pelmor {

namespace {

// Starts from the highest byte, so p[0] ends up lowest: bytes 01 02 followed by six zeros give
// 0x0201.
uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t LoadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[0]) << 24;
}

// The rotations need r strictly between 0 and the word width, since a shift by the full width is
// undefined; the constant counts used below all satisfy this.
constexpr uint64_t Rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr uint64_t Rotr64(uint64_t x, int r) { return (x >> r) | (x << (64 - r)); }
constexpr uint32_t Rotr32(uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }

// xxHash's five 64-bit primes.
constexpr uint64_t XxPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t XxPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t XxPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t XxPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t XxPrime5 = 0x27D4EB2F165667C5ULL;

constexpr uint64_t XxRound(uint64_t acc, uint64_t input) {
  acc += input * XxPrime2;
  acc = Rotl64(acc, 31);
  return acc * XxPrime1;
}

constexpr uint64_t XxMerge(uint64_t acc, uint64_t value) {
  acc ^= XxRound(0, value);
  return acc * XxPrime1 + XxPrime4;
}

// The round constants, used in order, one for each of the 64 rounds.
constexpr uint32_t ShaK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr TSha256State ShaInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// BLAKE2b's initial values are SHA-512's.
constexpr TBlake2bState Blake2bIv = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL,
                                     0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                                     0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                     0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Row r gives the order in which round r takes the 16 message words. Rows 10 and 11 repeat rows 0
// and 1, so the round number indexes the table without a modulo.
constexpr uint8_t Blake2bSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

}  // namespace

uint64_t Xxh64(const void* memory, size_t count) {
  const auto* p = static_cast<const uint8_t*>(memory);
  const uint8_t* const end = p + count;
  uint64_t h = 0;
  // Four lanes run only when there is at least one full 32-byte stripe; shorter input starts from
  // a single prime and goes straight to the tail steps.
  if (count >= 32) {
    uint64_t v1 = XxPrime1 + XxPrime2;
    uint64_t v2 = XxPrime2;
    uint64_t v3 = 0;
    // Unsigned subtraction, so this wraps to 2^64 - XxPrime1.
    uint64_t v4 = 0 - XxPrime1;
    while (end - p >= 32) {
      v1 = XxRound(v1, LoadLe64(p));
      v2 = XxRound(v2, LoadLe64(p + 8));
      v3 = XxRound(v3, LoadLe64(p + 16));
      v4 = XxRound(v4, LoadLe64(p + 24));
      p += 32;
    }
    // The different rotations keep the sum from being symmetric in the lanes, so swapping two
    // lanes changes the hash.
    h = Rotl64(v1, 1) + Rotl64(v2, 7) + Rotl64(v3, 12) + Rotl64(v4, 18);
    h = XxMerge(h, v1);
    h = XxMerge(h, v2);
    h = XxMerge(h, v3);
    h = XxMerge(h, v4);
  } else {
    h = XxPrime5;
  }
  // The full length goes in, not just the tail's. A 45-byte input takes one stripe, then 13 bytes
  // as 8 + 4 + 1.
  h += static_cast<uint64_t>(count);
  while (end - p >= 8) {
    h ^= XxRound(0, LoadLe64(p));
    h = Rotl64(h, 27) * XxPrime1 + XxPrime4;
    p += 8;
  }
  // A single test is enough: the loop above leaves at most 7 bytes, so at most one 4-byte word
  // fits.
  if (end - p >= 4) {
    h ^= static_cast<uint64_t>(LoadLe32(p)) * XxPrime1;
    h = Rotl64(h, 23) * XxPrime2 + XxPrime3;
    p += 4;
  }
  while (p < end) {
    h ^= static_cast<uint64_t>(*p) * XxPrime5;
    h = Rotl64(h, 11) * XxPrime1;
    ++p;
  }
  // The final shifts and multiplications spread the last bytes folded in over the whole word.
  h ^= h >> 33;
  h *= XxPrime2;
  h ^= h >> 29;
  h *= XxPrime3;
  h ^= h >> 32;
  return h;
}

void Sha256Block(TSha256State& state, const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
  // The first 16 words are the block itself; each later one is built from words 2, 7, 15 and 16
  // places back, so they must be filled in ascending order.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr32(w[i - 15], 7) ^ Rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr32(w[i - 2], 17) ^ Rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + ch + ShaK[i] + w[i];
    const uint32_t s0 = Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + maj;
    // The working variables shift down one place per round. The order of assignments matters: each
    // takes its neighbour's old value before that neighbour is overwritten, and t1 and t2 were
    // computed from the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the incoming state, rather than replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void Sha256(const void* memory, size_t count, uint8_t digest[32]) {
  const auto* p = static_cast<const uint8_t*>(memory);
  TSha256State state = ShaInitial;
  size_t done = 0;
  for (; count - done >= 64; done += 64) Sha256Block(state, p + done);
  // The remainder, 0x80, zeros and the bit length: one final block, or two when more
  // than 55 bytes remain.
  uint8_t tail[128] = {};
  // rest is 0 to 63. When it is 0, because the input is empty or a multiple of 64, a block holding
  // only padding still follows.
  const size_t rest = count - done;
  if (rest > 0) std::memcpy(tail, p + done, rest);
  tail[rest] = 0x80;
  // The marker byte and the 8-byte length need 9 bytes: 55 + 9 just fills 64, while 56 spills into
  // a second block.
  const size_t tailSize = rest > 55 ? 128 : 64;
  const uint64_t bits = static_cast<uint64_t>(count) * 8;
  // Written big-endian from the end backwards; the zeros between the marker and the length come
  // from the initialization of tail.
  for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  Sha256Block(state, tail);
  if (tailSize == 128) Sha256Block(state, tail + 64);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
}

void Blake2bCompress(TBlake2bState& state, const uint8_t* block, uint64_t counter, bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = LoadLe64(block + 8 * i);
  uint64_t v[16];
  // The lower half of the work vector carries the running state and the upper half starts from the
  // constants, with the counter and last-block flag mixed in below.
  for (int i = 0; i < 8; ++i) {
    v[i] = state[i];
    v[i + 8] = Blake2bIv[i];
  }
  v[12] ^= counter;  // the high half of the 128-bit counter stays zero
  if (last) v[14] = ~v[14];
  // Mixes two message words into four entries of v. Each step uses the result of the one before,
  // so the statements cannot be reordered.
  auto mix = [&v](int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = Rotr64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr64(v[b] ^ v[c], 63);
  };
  for (int r = 0; r < 12; ++r) {
    const uint8_t* s = Blake2bSigma[r];
    // The first four calls mix the columns of v seen as a 4 by 4 matrix, the next four its
    // diagonals, so that each round links all the columns.
    mix(0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // Both halves of v are folded into the old state, which chains the blocks.
  for (int i = 0; i < 8; ++i) state[i] ^= v[i] ^ v[i + 8];
}

void Blake2b256(const void* memory, size_t count, uint8_t digest[32]) {
  const auto* p = static_cast<const uint8_t*>(memory);
  TBlake2bState state = Blake2bIv;
  state[0] ^= 0x01010020;  // digest length 32, no key, fanout 1, depth 1
  size_t done = 0;
  // Every block but the last; a whole last block stays for the final compression.
  while (count - done > 128) {
    done += 128;
    Blake2bCompress(state, p + done - 128, static_cast<uint64_t>(done), false);
  }
  uint8_t last[128] = {};
  if (count > done) std::memcpy(last, p + done, count - done);
  // The counter is the real input length and excludes the zero fill, so inputs that differ only in
  // trailing zeros get different digests. Empty input compresses one zero block with counter 0.
  Blake2bCompress(state, last, static_cast<uint64_t>(count), true);
  // State words are written little-endian and only the first four are used, unlike the big-endian
  // output of Sha256.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(state[i / 8] >> (8 * (i % 8)));
}

}  // namespace pelmor
