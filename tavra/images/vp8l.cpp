/*
 * Decodes a VP8L bit stream into one ARGB word per pixel. The two functions at the end each run
 * one TVP8LDecoder, whose single reader only moves forward, so fields must be read in stream order
 * even when their values are not kept. DecodeMain reads the transforms, has DecodeImage decode the
 * pixels, then undoes the transforms in reverse. DecodeImage also decodes the transforms' own data
 * and the map of code groups, building prefix codes through ReadCode and BuildHuffmanTable. Input
 * that runs out does not stop a read; it sets Eos, which the decoding steps turn into failure.
 */
#include "tavra/images/vp8l.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "tavra/images/frames.h"

namespace tavra {

namespace {

// Reads least-significant bit first through a 64-bit window; bits past the end read as 0
// and set Eos.
class TBitReader {
 public:
  // Keeps the pointer without copying, so the input must outlive the reader.
  TBitReader(const uint8_t* data, uint64_t size) : Data(data), Size(size) {
    Eos = size == 0;
    Fill();
  }
  // Leaves the bits in place and does not touch Eos, so looking 15 bits ahead near the end of the
  // data is harmless until Skip takes them.
  uint32_t Peek(int n) {
    Fill();
    return uint32_t(Window & ((uint64_t(1) << n) - 1));
  }
  void Skip(int n) {
    Fill();
    Window >>= n;
    Count -= n;
    Consumed += uint64_t(n);
    // Eos follows the bits consumed, not Pos, because Fill reads ahead. With 2 bytes of input,
    // taking bit 16 is fine and taking bit 17 sets it.
    if (Consumed > Size * 8) Eos = true;
  }
  uint32_t Read(int n) {
    if (n == 0) return 0;
    uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  bool Eos = false;

 private:
  void Fill() {
    // Stopping above 56 leaves 57 to 64 bits in the window: a whole byte always fits at Count, and
    // the longest read here is covered by one fill.
    while (Count <= 56) {
      uint64_t byte = Pos < Size ? Data[Pos] : 0;
      ++Pos;
      Window |= byte << Count;
      Count += 8;
    }
  }
  const uint8_t* Data;
  uint64_t Size;
  uint64_t Pos = 0;
  uint64_t Window = 0;
  int Count = 0;
  uint64_t Consumed = 0;
};

// In the root table, Bits of 0 to 8 ends the lookup and a larger value is a link: 11 points to a
// second-level table of 1 << 3 = 8 entries.
struct THuffEntry {
  uint8_t Bits = 0;     // code length, or 8 + second-level bits for a link
  uint16_t Value = 0;   // symbol, or offset of the second-level table
};

// The 0xFF masks and the 256-element arrays in BuildHuffmanTable depend on this being 8.
constexpr int kRootBits = 8;

struct THuffTable {
  std::vector<THuffEntry> Entries;
  uint16_t ReadSymbol(TBitReader& br) const {
    uint32_t bits = br.Peek(15);
    const THuffEntry* e = &Entries[bits & 0xFF];
    if (e->Bits > kRootBits) {
      // The second-level entry stores only the length left after the root bits, so an 11-bit code
      // skips 8 here and 3 below.
      br.Skip(kRootBits);
      e = &Entries[e->Value + ((bits >> kRootBits) & ((1u << (e->Bits - kRootBits)) - 1))];
    }
    br.Skip(e->Bits);
    return e->Value;
  }
};

// The five codes of one group: green (with length prefixes and cache indexes), red, blue,
// alpha, distance.
struct THTreeGroup {
  THuffTable Codes[5];
};

// Canonical codes are numbered from their first bit down, but the reader delivers the first bit
// lowest. Reversing lets peeked bits index the table directly: 110 (6) becomes 011 (3).
inline uint32_t ReverseBits(uint32_t code, int length) {
  uint32_t r = 0;
  for (int i = 0; i < length; ++i) r |= ((code >> i) & 1) << (length - 1 - i);
  return r;
}

// Checks a set of code lengths (at most 15 bits) and, when table is given, builds the
// two-level table. Returns the built size, or 0 when no table can be built.
int BuildHuffmanTable(const std::vector<uint8_t>& lengths, int alphabet, THuffTable* table) {
  int count[16] = {0};
  int used = 0, single = 0;
  for (int s = 0; s < alphabet; ++s) {
    if (lengths[s] > 15) return 0;
    if (lengths[s]) {
      ++count[lengths[s]];
      ++used;
      single = s;
    }
  }
  if (used == 0) return 0;
  // A lone symbol costs no bits: every root slot returns it with length 0, so ReadSymbol consumes
  // nothing.
  if (used == 1) {
    if (table) table->Entries.assign(1 << kRootBits, THuffEntry{0, uint16_t(single)});
    return 1 << kRootBits;
  }
  // Codes still free at each length. Lengths 1, 2, 2 give 1 * 2 - 1 = 1, then 1 * 2 - 2 = 0;
  // lengths 1, 1, 2 reach -1 and are refused.
  int64_t left = 1;
  for (int len = 1; len <= 15; ++len) {
    if (count[len] > (1 << len)) return 0;
    left = left * 2 - count[len];
    if (left < 0) return 0;  // over-subscribed
  }
  // Canonical codes: shorter first, then by symbol.
  int next[16] = {0};
  int code = 0;
  for (int len = 1; len <= 15; ++len) {
    // With one code of length 1 and two of length 2, next[1] is 0 and next[2] is (0 + 1) << 1 = 2,
    // which gives the codes 0, 10 and 11.
    next[len] = code;
    code = (code + count[len]) << 1;
  }
  // Second-level size of each root slot: the longest code that starts with it.
  std::array<uint8_t, 256> subBits{};
  std::vector<uint32_t> codes(size_t(alphabet), 0);
  {
    int nx[16];
    std::memcpy(nx, next, sizeof nx);
    for (int s = 0; s < alphabet; ++s) {
      int len = lengths[s];
      if (!len) continue;
      codes[size_t(s)] = ReverseBits(uint32_t(nx[len]++), len);
      if (len > kRootBits) {
        // After reversal the low 8 bits are the first 8 read. Codes of 10 and 12 bits sharing them
        // need max(2, 4) = 4 more index bits, a table of 16 entries.
        uint32_t root = codes[size_t(s)] & 0xFF;
        subBits[root] = std::max<uint8_t>(subBits[root], uint8_t(len - kRootBits));
      }
    }
  }
  int total = 1 << kRootBits;
  std::array<int, 256> subOffset{};
  for (int r = 0; r < 256; ++r)
    if (subBits[r]) {
      subOffset[size_t(r)] = total;
      total += 1 << subBits[r];
    }
  // Tested before anything is written; the limit also keeps every second-level offset within the
  // 16-bit Value.
  if (total > kVP8LMaxTableEntries) return 0;
  if (!table) return total;
  table->Entries.assign(size_t(total), THuffEntry{});
  for (int r = 0; r < 256; ++r)
    if (subBits[r]) table->Entries[size_t(r)] = THuffEntry{uint8_t(kRootBits + subBits[r]), uint16_t(subOffset[r])};
  for (int s = 0; s < alphabet; ++s) {
    int len = lengths[s];
    if (!len) continue;
    uint32_t c = codes[size_t(s)];
    if (len <= kRootBits) {
      // The bits above a short code belong to whatever follows it, so each of their combinations
      // needs the same entry: a 3-bit code fills 256 / 8 = 32 slots.
      for (uint32_t k = c; k < (1u << kRootBits); k += 1u << len) table->Entries[k] = THuffEntry{uint8_t(len), uint16_t(s)};
    } else {
      uint32_t root = c & 0xFF;
      int sb = subBits[root];
      int sublen = len - kRootBits;
      // The same filling inside a second-level table, which is indexed with sb bits however short
      // the code is: 2 remaining bits in a 4-bit table fill 4 of its 16 slots.
      for (uint32_t k = c >> kRootBits; k < (1u << sb); k += 1u << sublen)
        table->Entries[size_t(subOffset[root]) + k] = THuffEntry{uint8_t(sublen), uint16_t(s)};
    }
  }
  return total;
}

// ReadCode receives only the first 4 to 19 lengths in this order; those not sent stay 0.
constexpr int kCodeLengthOrder[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The green alphabet is laid out in this order: 0 to 255 are literals, 256 to 279 length prefixes,
// and 280 upwards cache indexes.
constexpr int kNumLiteralCodes = 256, kNumLengthCodes = 24, kNumDistanceCodes = 40;

// (x offset, y offset) of the 120 short distance codes: the nearest pixels of the 2-D
// neighbourhood first.
constexpr int8_t kDistanceMap[120][2] = {
    {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1}, {2, 2},  {-2, 2},
    {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3}, {3, 2},  {-3, 2}, {0, 4},  {4, 0},
    {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3}, {2, 4},  {-2, 4}, {4, 2},  {-4, 2}, {0, 5},  {3, 4},
    {-3, 4}, {4, 3},  {-4, 3}, {5, 0},  {1, 5},  {-1, 5}, {5, 1},  {-5, 1}, {2, 5},  {-2, 5}, {5, 2},  {-5, 2},
    {4, 4},  {-4, 4}, {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},  {6, 0},  {1, 6},  {-1, 6}, {6, 1},  {-6, 1},
    {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5}, {5, 4},  {-5, 4}, {3, 6},  {-3, 6}, {6, 3},  {-6, 3},
    {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},  {-5, 5}, {7, 1},  {-7, 1}, {4, 6},  {-4, 6}, {6, 4},  {-6, 4},
    {2, 7},  {-2, 7}, {7, 2},  {-7, 2}, {3, 7},  {-3, 7}, {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5},  {-6, 5},
    {8, 0},  {4, 7},  {-4, 7}, {7, 4},  {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7},  {-5, 7},
    {7, 5},  {-7, 5}, {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6},  {8, 7}};

enum TTransformType { kPredictor = 0, kCrossColor = 1, kSubtractGreen = 2, kColorIndexing = 3 };

// XSize is the width before the transform shrank it, which is the width its inverse must produce.
// Bits is the log2 block size for the predictor and cross-colour maps, but the log2 of pixels per
// word for a palette. Data holds the block map or the palette.
struct TTransform {
  int Type = 0;
  int Bits = 0;
  int32_t XSize = 0, YSize = 0;
  std::vector<uint32_t> Data;
};

// Number of blocks of 1 << bits that cover v: 100 with bits 3 is 107 >> 3 = 13. The sum is 64-bit
// so a large v cannot overflow.
inline int32_t DivRoundUp(int32_t v, int bits) { return int32_t((int64_t(v) + (int64_t(1) << bits) - 1) >> bits); }

class TVP8LDecoder {
 public:
  TVP8LDecoder(const uint8_t* data, uint64_t size) : Br(data, size) {}

  TBitReader Br;
  // Never reset between DecodeImage calls, so the cap covers the transform data and the entropy
  // image as well as the main pixels.
  int64_t TableEntries = 0;

  // Takes 8 + 14 + 14 + 1 + 3 = 40 bits, the 5 bytes DecodeVP8LImage asks for beforehand. Sizes
  // are stored minus one, so each side is 1 to 16384, and both are already set if a later check
  // fails.
  bool ReadHeader(int32_t& width, int32_t& height) {
    if (Br.Read(8) != kVP8LSignature) return false;
    width = int32_t(Br.Read(14)) + 1;
    height = int32_t(Br.Read(14)) + 1;
    Br.Read(1);  // alpha hint: alpha always comes from the pixels
    if (Br.Read(3) != 0) return false;
    return !Br.Eos;
  }

  // The main image (or the alpha plane): transforms, then the spatially coded pixels, then
  // the inverse transforms. argb ends up width x height.
  bool DecodeMain(int32_t width, int32_t height, std::vector<uint32_t>& argb) {
    std::vector<TTransform> transforms;
    int32_t xsize = width;
    while (Br.Read(1)) {
      if (int(transforms.size()) == kVP8LMaxTransforms) return false;
      TTransform t;
      t.Type = int(Br.Read(2));
      t.XSize = xsize;
      t.YSize = height;
      switch (t.Type) {
        case kPredictor:
        case kCrossColor:
          t.Bits = int(Br.Read(3)) + 2;
          if (!DecodeImage(DivRoundUp(xsize, t.Bits), DivRoundUp(height, t.Bits), false, t.Data)) return false;
          break;
        case kSubtractGreen:
          break;
        case kColorIndexing: {
          int n = int(Br.Read(8)) + 1;
          // Small palettes pack several indexes into one word: 3 or 4 colours give Bits 2, four
          // pixels of 2 bits each, and 17 or more give Bits 0, one pixel per word.
          t.Bits = n > 16 ? 0 : n > 4 ? 1 : n > 2 ? 2 : 3;
          std::vector<uint32_t> palette;
          if (!DecodeImage(n, 1, false, palette)) return false;
          // Sized for every index the mask can yield, not for n: 5 colours get 16 entries, and
          // indexes 5 to 15 read as 0.
          t.Data.assign(size_t(1) << (8 >> t.Bits), 0);
          uint8_t prev[4] = {0, 0, 0, 0};
          for (int i = 0; i < n; ++i) {
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              // Palette colours are stored as differences from the previous one, each byte
              // wrapping on its own: 250 + 10 gives 4.
              prev[k] = uint8_t(prev[k] + ((palette[size_t(i)] >> (8 * k)) & 0xFF));
              v |= uint32_t(prev[k]) << (8 * k);
            }
            if (size_t(i) < t.Data.size()) t.Data[size_t(i)] = v;
          }
          // Later transforms and the pixels themselves are coded at the packed width: 100 pixels
          // with Bits 2 become 25 words per row.
          xsize = DivRoundUp(xsize, t.Bits);
          break;
        }
        default:
          break;
      }
      transforms.push_back(std::move(t));
    }
    if (!DecodeImage(xsize, height, true, argb)) return false;
    // Last read is undone first, so each inverse meets the width and values its own transform left
    // behind.
    for (auto it = transforms.rbegin(); it != transforms.rend(); ++it) ApplyInverse(*it, argb);
    return true;
  }

 private:
  // Reads the code lengths of one alphabet, either as one or two listed symbols or as lengths
  // packed with a second prefix code. A null table still consumes and checks the same bits; built
  // returns the size for the caller's budget.
  bool ReadCode(int alphabet, std::vector<uint8_t>& lengths, THuffTable* table, int& built) {
    lengths.assign(size_t(alphabet), 0);
    if (Br.Read(1)) {
      int numSymbols = int(Br.Read(1)) + 1;
      int firstBits = Br.Read(1) ? 8 : 1;
      int s0 = int(Br.Read(firstBits));
      if (s0 >= alphabet) return false;
      lengths[size_t(s0)] = 1;
      if (numSymbols == 2) {
        int s1 = int(Br.Read(8));
        if (s1 >= alphabet) return false;
        lengths[size_t(s1)] = 1;
      }
    } else {
      std::vector<uint8_t> clLengths(19, 0);
      int num = int(Br.Read(4)) + 4;
      for (int i = 0; i < num; ++i) clLengths[size_t(kCodeLengthOrder[i])] = uint8_t(Br.Read(3));
      THuffTable clTable;
      if (!BuildHuffmanTable(clLengths, 19, &clTable)) return false;
      int maxSymbol = alphabet;
      if (Br.Read(1)) {
        int nbits = 2 + 2 * int(Br.Read(3));
        // Limits how many length symbols are read, not how many lengths they yield: a repeat
        // counts once. A field of 3 gives nbits 8 and a limit of 2 to 257.
        maxSymbol = 2 + int(Br.Read(nbits));
        if (maxSymbol > alphabet) return false;
      }
      // A repeat that comes before any nonzero length copies 8. Zero lengths do not change prev.
      int symbol = 0, prev = 8;
      while (symbol < alphabet) {
        if (maxSymbol-- == 0) break;
        if (Br.Eos) return false;
        int code = clTable.ReadSymbol(Br);
        if (code < 16) {
          lengths[size_t(symbol++)] = uint8_t(code);
          if (code) prev = code;
          continue;
        }
        int repeat, value = 0;
        // 16 repeats the last nonzero length 3 to 6 times; 17 writes 3 to 10 zeros and 18 writes
        // 11 to 138.
        if (code == 16) {
          repeat = int(Br.Read(2)) + 3;
          value = prev;
        } else if (code == 17) {
          repeat = int(Br.Read(3)) + 3;
        } else {
          repeat = int(Br.Read(7)) + 11;
        }
        if (symbol + repeat > alphabet) return false;
        std::fill(lengths.begin() + symbol, lengths.begin() + symbol + repeat, uint8_t(value));
        symbol += repeat;
      }
    }
    if (Br.Eos) return false;
    built = BuildHuffmanTable(lengths, alphabet, table);
    return built != 0;
  }

  // Small values are direct, larger ones take extra bits. Prefix 5 has extra 1 and offset 3 << 1 =
  // 6, so it yields 7 or 8. Length prefixes reach 4096, distance prefixes 1048576.
  static int32_t PrefixValue(int prefix, TBitReader& br) {
    if (prefix < 4) return prefix + 1;
    int extra = (prefix - 2) >> 1;
    int32_t offset = (2 + (prefix & 1)) << extra;
    return offset + int32_t(br.Read(extra)) + 1;
  }

  // An entropy-coded image of xsize x ysize; main says whether it may have meta prefix codes.
  bool DecodeImage(int32_t xsize, int32_t ysize, bool main, std::vector<uint32_t>& out) {
    int cacheBits = 0;
    if (Br.Read(1)) {
      cacheBits = int(Br.Read(4));
      if (cacheBits < 1 || cacheBits > kVP8LMaxCacheBits) return false;
    }
    int metaBits = 0;
    int32_t metaWidth = 0;
    std::vector<uint32_t> entropy;
    uint32_t groupCount = 1;
    // Group index -> slot among the kept groups (-1: the group never occurs).
    std::vector<int32_t> slotOf;
    if (main && Br.Read(1)) {
      metaBits = int(Br.Read(3)) + 2;
      metaWidth = DivRoundUp(xsize, metaBits);
      // Passing false for main stops the nesting here, as the entropy image cannot have an entropy
      // image of its own.
      if (!DecodeImage(metaWidth, DivRoundUp(ysize, metaBits), false, entropy)) return false;
      uint32_t maxIndex = 0;
      for (auto& p : entropy) {
        // The group index is held in the red and green bytes.
        p = (p >> 8) & 0xFFFF;
        maxIndex = std::max(maxIndex, p);
      }
      groupCount = maxIndex + 1;
      if (groupCount > kVP8LMaxGroups) return false;
      slotOf.assign(groupCount, -1);
      // Marks the groups in use; the loop below numbers them densely. If only groups 0 and 5
      // occur, they get slots 0 and 1 while 1 to 4 stay at -1.
      for (uint32_t p : entropy) slotOf[p] = 0;
    } else {
      slotOf.assign(1, 0);
    }
    int32_t kept = 0;
    for (auto& s : slotOf)
      if (s == 0) s = kept++;
    std::vector<THTreeGroup> groups(static_cast<size_t>(kept));
    const int cacheSize = cacheBits ? 1 << cacheBits : 0;
    const int alphabets[5] = {kNumLiteralCodes + kNumLengthCodes + cacheSize, 256, 256, 256, kNumDistanceCodes};
    std::vector<uint8_t> lengths;
    for (uint32_t g = 0; g < groupCount; ++g) {
      int32_t slot = slotOf[g];
      for (int k = 0; k < 5; ++k) {
        int built = 0;
        // Groups that never occur are still read, since the next group's codes start right after
        // them; they get no table and do not count towards the cap.
        if (!ReadCode(alphabets[k], lengths, slot >= 0 ? &groups[size_t(slot)].Codes[k] : nullptr, built)) return false;
        if (slot >= 0) {
          TableEntries += built;
          if (TableEntries > kVP8LMaxPictureTableEntries) return false;
        }
      }
    }
    if (Br.Eos || int64_t(xsize) * ysize > kMaxFramePixels) return false;
    const int64_t total = int64_t(xsize) * ysize;
    out.assign(size_t(total), 0);
    std::vector<uint32_t> cache(size_t(cacheSize), 0);
    // Without a cache this is 32, too large a shift for a 32-bit value, so flushCache must return
    // before using it.
    const int cacheShift = 32 - cacheBits;
    int64_t pos = 0, lastCached = 0;
    // Enters finished pixels in order up to upto, so a copy of 100 pixels adds all 100. The top
    // cacheBits bits of the product choose the slot, and a later pixel overwrites an earlier one.
    auto flushCache = [&](int64_t upto) {
      if (!cacheSize) return;
      for (; lastCached < upto; ++lastCached) cache[(0x1E35A7BDu * out[size_t(lastCached)]) >> cacheShift] = out[size_t(lastCached)];
    };
    int32_t x = 0, y = 0;
    while (pos < total) {
      if (Br.Eos) return false;
      // Chosen by the block holding the symbol's first pixel, and kept for a whole copy even if it
      // runs into other blocks. With metaBits 3 and metaWidth 13, x = 20, y = 9 looks up 1 * 13 +
      // 2 = 15.
      const THTreeGroup& group =
          groups[size_t(metaBits ? slotOf[entropy[size_t((y >> metaBits) * metaWidth + (x >> metaBits))]] : 0)];
      int green = group.Codes[0].ReadSymbol(Br);
      if (green < kNumLiteralCodes) {
        uint32_t red = group.Codes[1].ReadSymbol(Br);
        uint32_t blue = group.Codes[2].ReadSymbol(Br);
        uint32_t alpha = group.Codes[3].ReadSymbol(Br);
        out[size_t(pos)] = alpha << 24 | red << 16 | uint32_t(green) << 8 | blue;
        ++pos;
        if (++x == xsize) x = 0, ++y;
      } else if (green < kNumLiteralCodes + kNumLengthCodes) {
        int32_t length = PrefixValue(green - kNumLiteralCodes, Br);
        int distSymbol = group.Codes[4].ReadSymbol(Br);
        int64_t code = PrefixValue(distSymbol, Br);
        int64_t dist;
        if (code > 120) {
          dist = code - 120;
        } else {
          // Offsets count leftwards and upwards: at width 100, code 3 is {1, 1}, distance 101, and
          // code 4 is {-1, 1}, distance 99. At width 1, code 4 comes to 0 and is raised to 1.
          dist = int64_t(kDistanceMap[code - 1][1]) * xsize + kDistanceMap[code - 1][0];
          if (dist < 1) dist = 1;
        }
        if (dist > pos || length > total - pos) return false;
        // Copied one pixel at a time because source and target may overlap: a distance of 1
        // repeats the last pixel, which a block copy would not do.
        for (int32_t i = 0; i < length; ++i, ++pos) out[size_t(pos)] = out[size_t(pos - dist)];
        // Both terms are below xsize, so one wrap is enough: at width 100, x = 90 and length 250
        // give x = 140 and two rows, then x = 40 and a third.
        x += length % xsize;
        y += length / xsize;
        if (x >= xsize) x -= xsize, ++y;
      } else {
        int index = green - kNumLiteralCodes - kNumLengthCodes;
        if (index >= cacheSize) return false;
        flushCache(pos);
        out[size_t(pos)] = cache[size_t(index)];
        ++pos;
        if (++x == xsize) x = 0, ++y;
      }
      flushCache(pos);
    }
    return !Br.Eos;
  }

  // Floor of the mean in each byte: shared bits plus half the differing ones. The mask drops each
  // byte's lowest bit so the shift cannot leak into its neighbour: 7 and 4 give 4 + 1 = 5.
  static uint32_t Average2(uint32_t a, uint32_t b) {
    return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b);
  }
  static int Clip255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
  static uint32_t ClampAddSubtractFull(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t r = 0;
    for (int k = 0; k < 32; k += 8)
      r |= uint32_t(Clip255(int((a >> k) & 0xFF) + int((b >> k) & 0xFF) - int((c >> k) & 0xFF))) << k;
    return r;
  }
  static uint32_t ClampAddSubtractHalf(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int k = 0; k < 32; k += 8) {
      int ai = int((a >> k) & 0xFF), bi = int((b >> k) & 0xFF);
      // The division rounds towards zero, which a shift would not: 10 and 13 give 10 - 1 = 9, not
      // 8.
      r |= uint32_t(Clip255(ai + (ai - bi) / 2)) << k;
    }
    return r;
  }
  // Picks the neighbour closer to l + t - tl, whose distance to l is |t - tl| and to t is |l -
  // tl|, summed over the four bytes. A tie goes to t.
  static uint32_t Select(uint32_t l, uint32_t t, uint32_t tl) {
    int pl = 0, pt = 0;
    for (int k = 0; k < 32; k += 8) {
      int lv = int((l >> k) & 0xFF), tv = int((t >> k) & 0xFF), tlv = int((tl >> k) & 0xFF);
      pl += std::abs(tv - tlv);
      pt += std::abs(lv - tlv);
    }
    return pl < pt ? l : t;
  }
  // Adds alternate bytes in two passes so that carries land in the gaps and are masked off; each
  // byte wraps modulo 256.
  static uint32_t AddPixels(uint32_t a, uint32_t b) {
    uint32_t ag = (a & 0xFF00FF00u) + (b & 0xFF00FF00u);
    uint32_t rb = (a & 0x00FF00FFu) + (b & 0x00FF00FFu);
    return (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
  }
  static uint32_t Predict(int mode, uint32_t l, uint32_t t, uint32_t tr, uint32_t tl) {
    switch (mode) {
      case 0: return 0xFF000000u;
      case 1: return l;
      case 2: return t;
      case 3: return tr;
      case 4: return tl;
      case 5: return Average2(Average2(l, tr), t);
      case 6: return Average2(l, tl);
      case 7: return Average2(l, t);
      case 8: return Average2(tl, t);
      case 9: return Average2(t, tr);
      case 10: return Average2(Average2(l, tl), Average2(t, tr));
      case 11: return Select(l, t, tl);
      case 12: return ClampAddSubtractFull(l, t, tl);
      case 13: return ClampAddSubtractHalf(Average2(l, t), tl);
      default: return 0xFF000000u;
    }
  }
  static int8_t S8(uint32_t v) { return int8_t(uint8_t(v)); }

  static void ApplyInverse(const TTransform& t, std::vector<uint32_t>& px) {
    const int32_t w = t.XSize, h = t.YSize;
    switch (t.Type) {
      case kPredictor: {
        const int32_t bw = DivRoundUp(w, t.Bits);
        // Must run left to right and top to bottom, as each prediction uses neighbours already
        // restored in place.
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x) {
            size_t i = size_t(y) * size_t(w) + size_t(x);
            uint32_t pred;
            if (y == 0)
              pred = x == 0 ? 0xFF000000u : px[i - 1];
            else if (x == 0)
              pred = px[i - size_t(w)];
            else {
              int mode = int((t.Data[size_t((y >> t.Bits) * bw + (x >> t.Bits))] >> 8) & 0xF);
              // In the last column the top-right index falls on the first pixel of the current
              // row, which is already restored.
              pred = Predict(mode, px[i - 1], px[i - size_t(w)], px[i - size_t(w) + 1], px[i - size_t(w) - 1]);
            }
            px[i] = AddPixels(px[i], pred);
          }
        break;
      }
      case kCrossColor: {
        const int32_t bw = DivRoundUp(w, t.Bits);
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x) {
            size_t i = size_t(y) * size_t(w) + size_t(x);
            uint32_t m = t.Data[size_t((y >> t.Bits) * bw + (x >> t.Bits))];
            int8_t greenToRed = S8(m), greenToBlue = S8(m >> 8), redToBlue = S8(m >> 16);
            uint32_t p = px[i];
            int8_t green = S8(p >> 8);
            int red = int((p >> 16) & 0xFF), blue = int(p & 0xFF);
            // The factors are signed and in units of 1/32: 32 with green 10 adds 320 >> 5 = 10.
            red = (red + ((int(greenToRed) * green) >> 5)) & 0xFF;
            blue = (blue + ((int(greenToBlue) * green) >> 5)) & 0xFF;
            // Uses the restored red, so red must be computed first.
            blue = (blue + ((int(redToBlue) * int(int8_t(uint8_t(red)))) >> 5)) & 0xFF;
            px[i] = (p & 0xFF00FF00u) | uint32_t(red) << 16 | uint32_t(blue);
          }
        break;
      }
      case kSubtractGreen:
        for (auto& p : px) {
          uint32_t g = (p >> 8) & 0xFF;
          uint32_t rb = ((p & 0x00FF00FFu) + (g << 16 | g)) & 0x00FF00FFu;
          p = (p & 0xFF00FF00u) | rb;
        }
        break;
      case kColorIndexing: {
        const int32_t packedWidth = DivRoundUp(w, t.Bits);
        const int perByte = 1 << t.Bits, bitsPer = 8 >> t.Bits;
        const uint32_t mask = (1u << bitsPer) - 1;
        // The rows grow from packedWidth to w, so this inverse cannot work in place.
        std::vector<uint32_t> out(size_t(w) * size_t(h));
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x) {
            uint32_t packed = px[size_t(y) * size_t(packedWidth) + size_t(x >> t.Bits)];
            // Indexes sit in the green byte, lowest bits first. With Bits 2, x = 6 reads word 1
            // and shifts by 2 * (6 & 3) = 4.
            uint32_t index = ((packed >> 8) >> (bitsPer * (x & (perByte - 1)))) & mask;
            out[size_t(y) * size_t(w) + size_t(x)] = t.Data[index];
          }
        px.swap(out);
        break;
      }
      default:
        break;
    }
  }
};

}  // namespace

bool DecodeVP8LImage(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height,
                     std::vector<uint32_t>& argb) {
  argb.clear();
  if (!data || size < 5) return false;
  TVP8LDecoder d(data, size);
  if (!d.ReadHeader(width, height)) return false;
  // Tested on the full size because DecodeImage sees only the packed width, and a palette can
  // widen rows up to eight times afterwards.
  if (int64_t(width) * height > kMaxFramePixels) return false;
  if (!d.DecodeMain(width, height, argb)) {
    argb.clear();
    return false;
  }
  return true;
}

bool DecodeVP8LStream(const uint8_t* data, uint64_t size, int32_t width, int32_t height, std::vector<uint32_t>& argb) {
  argb.clear();
  if (!data || width <= 0 || height <= 0 || int64_t(width) * height > kMaxFramePixels) return false;
  TVP8LDecoder d(data, size);
  if (!d.DecodeMain(width, height, argb)) {
    argb.clear();
    return false;
  }
  return true;
}

}  // namespace tavra
