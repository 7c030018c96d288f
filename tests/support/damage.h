#pragma once
// Seeded random damage of on-disk structures, for tests that check that no damaged input
// escapes the engine's error family, reads outside a buffer or allocates without bound.
//
// A test names the byte ranges that hold the structures it wants damaged; each round
// applies a few changes inside them: a flipped bit, a random byte, a run of zeros or ones,
// or an aligned 32- or 64-bit field set to a value chosen to hit limits (0, 1, all ones,
// the sign bit, 2^32, 2^40, 2^48, the old value shifted or plus one ...).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace pelmor::test {

// The rounds a damage test runs: its own number, or PELMOR_DAMAGE_ROUNDS when set (for a
// longer search by hand; the seeds stay the same, so a found seed reproduces).
inline uint64_t DamageRounds(uint64_t rounds) {
  const char* text = std::getenv("PELMOR_DAMAGE_ROUNDS");
  if (text != nullptr && std::atoll(text) > 0) return static_cast<uint64_t>(std::atoll(text));
  return rounds;
}

// The round under way, printed when a sanitizer ends the process (no test output follows
// then), so that its seed is known.
inline std::string& CurrentDamageRound() {
  static std::string text;
  return text;
}
inline void SetDamageRound(const std::string& text) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = [] {
    __sanitizer_set_death_callback(
        [] { std::fprintf(stderr, "damage round: %s\n", CurrentDamageRound().c_str()); });
    return true;
  }();
  (void)installed;
#endif
  CurrentDamageRound() = text;
}

struct TDamageRegion {
  std::string Name;
  int64_t Offset = 0;
  int64_t Length = 0;
};

// The bytes before one round's damage, to undo it.
struct TDamageUndo {
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> Saved;  // (offset, old bytes)
  void Restore(std::vector<uint8_t>& bytes) const {
    for (auto it = Saved.rbegin(); it != Saved.rend(); ++it)
      std::copy(it->second.begin(), it->second.end(), bytes.begin() + it->first);
  }
};

class TDamager {
 public:
  TDamager(uint64_t seed, bool bigEndian) : random_(seed), bigEndian_(bigEndian) {}

  uint64_t Next() { return random_(); }
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : random_() % n; }

  // Applies 1..maxChanges changes inside the regions (which must lie inside bytes);
  // returns a description of them for failure messages.
  std::string Damage(std::vector<uint8_t>& bytes, const std::vector<TDamageRegion>& regions,
                     int maxChanges, TDamageUndo& undo) {
    std::string text;
    const int changes = 1 + static_cast<int>(Below(static_cast<uint64_t>(maxChanges)));
    for (int c = 0; c < changes; ++c) {
      const TDamageRegion& region = regions[Below(regions.size())];
      const int kind = static_cast<int>(Below(6));
      int64_t width = 1;
      if (kind == 2) width = 4;
      if (kind == 3) width = 8;
      if (kind == 4 || kind == 5) width = 1 + static_cast<int64_t>(Below(64));
      width = std::min(width, region.Length);
      int64_t at = region.Offset + static_cast<int64_t>(Below(
                                       static_cast<uint64_t>(region.Length - width + 1)));
      if (kind == 2 || kind == 3) at -= (at - region.Offset) % width;
      undo.Saved.push_back({at, std::vector<uint8_t>(bytes.begin() + at,
                                                     bytes.begin() + at + width)});
      text += region.Name + "+" + std::to_string(at - region.Offset) + ":";
      switch (kind) {
        case 0:
          bytes[static_cast<size_t>(at)] ^= static_cast<uint8_t>(1u << Below(8));
          text += "flip ";
          break;
        case 1:
          bytes[static_cast<size_t>(at)] = static_cast<uint8_t>(Next());
          text += "byte ";
          break;
        case 2:
        case 3: {
          const uint64_t value = FieldValue(Get(bytes, at, width), width);
          Put(bytes, at, width, value);
          text += (width == 4 ? "u32=" : "u64=") + std::to_string(value) + " ";
          break;
        }
        default:
          std::fill(bytes.begin() + at, bytes.begin() + at + width,
                    static_cast<uint8_t>(kind == 4 ? 0 : 0xFF));
          text += (kind == 4 ? "zeros*" : "ones*") + std::to_string(width) + " ";
          break;
      }
    }
    return text;
  }

  uint64_t Get(const std::vector<uint8_t>& bytes, int64_t at, int64_t width) const {
    uint64_t v = 0;
    for (int64_t i = 0; i < width; ++i) {
      const uint64_t b = bytes[static_cast<size_t>(at + i)];
      v |= bigEndian_ ? b << (8 * (width - 1 - i)) : b << (8 * i);
    }
    return v;
  }
  void Put(std::vector<uint8_t>& bytes, int64_t at, int64_t width, uint64_t v) const {
    for (int64_t i = 0; i < width; ++i) {
      const int shift = static_cast<int>(8 * (bigEndian_ ? width - 1 - i : i));
      bytes[static_cast<size_t>(at + i)] = static_cast<uint8_t>(v >> shift);
    }
  }

 private:
  uint64_t FieldValue(uint64_t old, int64_t width) {
    const uint64_t mask = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
    static const uint64_t fixed[] = {0,          1,          2,          0x7F,
                                     0x80,       0xFF,       0x200,      0xFFFF,
                                     0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                     0xFFFFFFFE, 1ULL << 32, 1ULL << 40, 1ULL << 48,
                                     1ULL << 62, 1ULL << 63, ~0ULL,      ~0ULL << 9};
    uint64_t v = 0;
    switch (Below(6)) {
      case 0:
      case 1: v = fixed[Below(std::size(fixed))]; break;
      case 2: v = Next(); break;
      case 3: v = old + 1 + Below(2) * (~uint64_t{0} - 1); break;  // old + 1 or old - 1
      case 4: v = old << (1 + Below(16)); break;
      default: v = old ^ (uint64_t{1} << Below(static_cast<uint64_t>(8 * width))); break;
    }
    return v & mask;
  }

  std::mt19937_64 random_;
  bool bigEndian_;
};

}  // namespace pelmor::test
