/*
 * Stores bit maps in 64-bit words and builds on them a map that detects overlapping claims. Range
 * operations check their bounds first, then ForEachWord cuts the range into word indexes and masks
 * for a small visitor. Code that fills words from bytes clears the bits past the count, because
 * whole-word counting relies on them being zero. Changes to the bits drop the cached total, which
 * CountAll rebuilds on demand. TClaimMap turns byte extents into unit ranges and tests them before
 * setting them.
 */
#include "engine/core/bits.h"

#include <array>
#include <bit>
#include <cstring>

#include "engine/core/errors.h"

namespace pelmor {

// Bytes are copied straight into the words and read back through a cast; on a big-endian machine
// each group of eight would come out reversed.
static_assert(std::endian::native == std::endian::little,
              "TBitVector's byte layout relies on little-endian words");

namespace {

// Entry v is v with its bit order mirrored: 0x01 gives 0x80 and 0x06 gives 0x60.
constexpr std::array<uint8_t, 256> MakeReverseTable() {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (v & (1 << b)) r |= 0x80 >> b;
    t[static_cast<size_t>(v)] = static_cast<uint8_t>(r);
  }
  return t;
}

// A constant table: nothing to build at run time, so no race between threads.
constexpr std::array<uint8_t, 256> kReverseBits = MakeReverseTable();

// Rounds up without adding to bits first, so a count near the 64-bit limit cannot overflow; 65
// bits take 2 words.
int64_t WordsFor(int64_t bits) { return bits / 64 + (bits % 64 != 0 ? 1 : 0); }

// Bits lo..hi (inclusive, 0..63) of a word.
uint64_t MaskBetween(int lo, int hi) {
  // Shifting a 64-bit value by 64 is undefined, so hi == 63 gets its own case. For lo 4 and hi 7,
  // upTo is 0xFF and the result 0xF0.
  uint64_t upTo = hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1;
  return upTo & (~uint64_t{0} << lo);
}

// Calls f(wordIndex, mask) for each word touched by [start, start + count), count > 0.
template <typename F>
bool ForEachWord(int64_t start, int64_t count, F f) {
  // The visitor returns false to stop early, and that false is passed on to the caller. Start 60
  // with count 10 covers bits 60 to 69: word 0 with bits 60 to 63, then word 1 with bits 0 to 5.
  const int64_t last = start + count - 1;
  const int64_t fw = start >> 6, lw = last >> 6;
  const int lo = static_cast<int>(start & 63), hi = static_cast<int>(last & 63);
  if (fw == lw) return f(fw, MaskBetween(lo, hi));
  if (!f(fw, MaskBetween(lo, 63))) return false;
  for (int64_t w = fw + 1; w < lw; ++w)
    if (!f(w, ~uint64_t{0})) return false;
  return f(lw, MaskBetween(0, hi));
}

}  // namespace

TBitVector::TBitVector(int64_t count) {
  if (count < 0) throw EPmrError(Format("Negative bit count %d", {count}));
  count_ = count;
  words_.assign(static_cast<size_t>(WordsFor(count)), 0);
}

TBitVector TBitVector::CreateFromBytes(TBytes bytes, int64_t count) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  if (count < 0 || length < count / 8 + (count % 8 != 0 ? 1 : 0))
    throw EParseError(Format("Bitmap of %d bytes cannot hold %d bits", {length, count}));
  TBitVector v(count);
  const int64_t used = (count + 7) / 8;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (used > 0) std::memcpy(v.words_.data(), bytes.data(), static_cast<size_t>(used));
  // The last copied byte can carry bits past count. For 70 bits, 9 bytes are copied and bits 0 to
  // 5 of the second word are kept.
  if (count % 64 != 0) v.words_.back() &= MaskBetween(0, static_cast<int>(count % 64) - 1);
  // The constructor left a valid cached total of 0, which the copied bits have made stale.
  v.countValid_ = false;
  return v;
}

TBitVector TBitVector::CreateFilled(int64_t count,
                                    const std::function<void(uint8_t* bytes, int64_t byteCount)>& fill) {
  TBitVector v(count);
  const int64_t used = (count + 7) / 8;
  // fill gets a pointer into the words themselves, good for the duration of the call. It is not
  // called for an empty map, and bytes it leaves alone stay zero.
  if (used > 0) fill(reinterpret_cast<uint8_t*>(v.words_.data()), used);
  if (count % 64 != 0) v.words_.back() &= MaskBetween(0, static_cast<int>(count % 64) - 1);
  v.countValid_ = false;
  return v;
}

TBitVector TBitVector::CreateFromMsbBytes(TBytes bytes, int64_t count) {
  // Works on the by-value parameter, so mirroring in place needs no second buffer; after that the
  // bytes have the usual layout.
  for (uint8_t& b : bytes) b = kReverseBits[b];
  return CreateFromBytes(std::move(bytes), count);
}

void TBitVector::CheckRange(int64_t start, int64_t count) const {
  // The test order matters: count_ - start is computed once start is known to lie within 0 to
  // count_, so nothing overflows. An empty range at the very end passes.
  if (start < 0 || count < 0 || start > count_ || count_ - start < count)
    throw EPmrError(Format("Bit range %d+%d exceeds %d bits", {start, count, count_}));
}

bool TBitVector::Get(int64_t index) const {
  CheckRange(index, 1);
  return (words_[static_cast<size_t>(index >> 6)] >> (index & 63)) & 1;
}

void TBitVector::SetBit(int64_t index) {
  CheckRange(index, 1);
  words_[static_cast<size_t>(index >> 6)] |= uint64_t{1} << (index & 63);
  countValid_ = false;
}

void TBitVector::SetRange(int64_t start, int64_t count, bool value) {
  CheckRange(start, count);
  // ForEachWord needs a count above zero, and an empty range changes nothing, so the cached total
  // may stay.
  if (count == 0) return;
  countValid_ = false;
  uint64_t* w = words_.data();
  if (value)
    ForEachWord(start, count, [w](int64_t i, uint64_t m) { return (w[i] |= m), true; });
  else
    ForEachWord(start, count, [w](int64_t i, uint64_t m) { return (w[i] &= ~m), true; });
}

bool TBitVector::AnySet(int64_t start, int64_t count) const {
  CheckRange(start, count);
  if (count == 0) return false;
  const uint64_t* w = words_.data();
  // The visitor stops at the first word with a set bit.
  return !ForEachWord(start, count, [w](int64_t i, uint64_t m) { return (w[i] & m) == 0; });
}

int64_t TBitVector::CountSet(int64_t start, int64_t count) const {
  CheckRange(start, count);
  if (count == 0) return 0;
  const uint64_t* w = words_.data();
  int64_t n = 0;
  ForEachWord(start, count, [w, &n](int64_t i, uint64_t m) { return (n += std::popcount(w[i] & m)), true; });
  return n;
}

// Whole maps of millions of clusters are counted here; the popcnt instruction is far
// faster than the library's portable fallback, which the baseline target compiles to.
// Chosen at run time, not through an ifunc: resolvers run before sanitizer runtimes start.
__attribute__((target("popcnt")))
static int64_t CountWordBitsPopcnt(const uint64_t* words, size_t count) {
  int64_t n = 0;
  for (size_t i = 0; i < count; ++i) n += __builtin_popcountll(words[i]);
  return n;
}

static int64_t CountWordBits(const uint64_t* words, size_t count) {
  // The processor is asked once, on the first call; later calls just read the flag.
  static const bool hasPopcnt = __builtin_cpu_supports("popcnt");
  if (hasPopcnt) return CountWordBitsPopcnt(words, count);
  int64_t n = 0;
  for (size_t i = 0; i < count; ++i) n += std::popcount(words[i]);
  return n;
}

// Counts whole words without a mask, which is right because the bits past count_ are zero. Though
// const, it stores the total in mutable fields.
int64_t TBitVector::CountAll() const {
  if (!countValid_) {
    const int64_t n = CountWordBits(words_.data(), words_.size());
    setCount_ = n;
    countValid_ = true;
  }
  return setCount_;
}

int64_t TBitVector::FindNext(int64_t from, bool value, int64_t limit) const {
  if (from < 0) throw EPmrError(Format("Negative bit index %d", {from}));
  if (limit < 0 || limit > count_) limit = count_;
  if (from >= limit) return -1;
  // Inverting the words turns a search for a clear bit into a search for a set one, so a single
  // loop serves both.
  const uint64_t flip = value ? 0 : ~uint64_t{0};
  int64_t wi = from >> 6;
  // Clears the bits below from in the first word so that they cannot be found.
  uint64_t w = (words_[static_cast<size_t>(wi)] ^ flip) & (~uint64_t{0} << (from & 63));
  for (;;) {
    if (w != 0) {
      int64_t index = (wi << 6) + std::countr_zero(w);
      // The hit may lie beyond limit in the same word. In a full map of 70 bits, a search for a
      // clear bit hits the padding at 70, and this test turns that into -1.
      return index < limit ? index : -1;
    }
    ++wi;
    if ((wi << 6) >= limit) return -1;
    w = words_[static_cast<size_t>(wi)] ^ flip;
  }
}

// Bits are merged with OR, so clear source bits leave the destination as it is. Both ranges are
// checked before anything changes, and the work goes in chunks of up to 64 bits at any alignment.
void TBitVector::CopySetBits(int64_t destStart, const TBitVector& source, int64_t sourceStart, int64_t count) {
  CheckRange(destStart, count);
  source.CheckRange(sourceStart, count);
  if (count == 0) return;
  if (&source == this) {
    // Bits set on the way must not be read back as source bits.
    TBitVector copy = Clone();
    CopySetBits(destStart, copy, sourceStart, count);
    return;
  }
  const uint64_t* src = source.words_.data();
  uint64_t* dst = words_.data();
  bool changed = false;
  for (int64_t done = 0; done < count; done += 64) {
    const int n = static_cast<int>(count - done < 64 ? count - done : 64);
    // n bits of the source from sourceStart + done.
    const int64_t sb = sourceStart + done;
    const int64_t si = sb >> 6;
    const int so = static_cast<int>(sb & 63);
    uint64_t v = src[si] >> so;
    // A chunk may straddle two source words: at offset 60 the first gives 4 bits and the next the
    // other 60. The tests avoid both a shift by 64 and a read past the last word.
    if (so != 0 && so + n > 64) v |= src[si + 1] << (64 - so);
    if (n < 64) v &= (uint64_t{1} << n) - 1;
    // An all-clear chunk writes nothing, and if all chunks are like that the cached total stays
    // valid.
    if (v == 0) continue;
    const int64_t db = destStart + done;
    const int64_t di = db >> 6;
    const int dof = static_cast<int>(db & 63);
    dst[di] |= v << dof;
    // Writes the part that did not fit in the first word: at offset 10 a full chunk puts 54 bits
    // there and the top 10 here.
    if (dof != 0 && dof + n > 64) dst[di + 1] |= v >> (64 - dof);
    changed = true;
  }
  if (changed) countValid_ = false;
}

TBitVector TBitVector::Clone() const {
  TBitVector v;
  v.words_ = words_;
  v.count_ = count_;
  v.countValid_ = false;
  return v;
}

TBitVector TBitVector::Slice(int64_t start, int64_t count) const {
  CheckRange(start, count);
  TBitVector v(count);
  // The new map is all clear, so merging the set bits into it yields an exact copy of the range.
  v.CopySetBits(0, *this, start, count);
  return v;
}

TBytes TBitVector::ToBytes() const { return TBytes(Bytes(), Bytes() + ByteCount()); }

TClaimMap::TClaimMap(int64_t size, int64_t unitSize) : unitSize_(unitSize) {
  if (unitSize < 1) throw EPmrError(Format("Invalid claim unit %d", {unitSize}));
  // ceil(size / unitSize) without overflowing size + unitSize - 1.
  int64_t units = size > 0 ? size / unitSize + (size % unitSize != 0 ? 1 : 0) : (size + unitSize - 1) / unitSize;
  // With units of 4 bytes, size 10 gives 3 units, while size -10 gives -1, which TBitVector
  // refuses.
  units_ = TBitVector(units);
}

// Claims are as coarse as the unit. With 512-byte units, 100 bytes at offset 1000 end at 1099 and
// take units 1 and 2, so another structure in either unit collides even if no byte is shared.
void TClaimMap::Claim(int64_t offset, int64_t length, const std::string& name) {
  if (length < 0) units_.CheckRange(offset / unitSize_, length);  // raises the range error
  const int64_t first = offset / unitSize_;
  int64_t end;  // offset + length - 1
  // An end beyond the 64-bit range is reported like any other range past the end of the map.
  if (__builtin_add_overflow(offset, length - 1, &end))
    throw EPmrError(Format("Bit range %d+%d exceeds %d bits", {first, length, units_.Count()}));
  const int64_t last = end / unitSize_;
  const int64_t n = last >= first ? last - first + 1 : 0;
  units_.CheckRange(first, n);
  if (n == 0) return;
  if (units_.AnySet(first, n))
    throw EParseError(TReasonKind::rkDamaged,
                      Format("%s at 0x%x (%d bytes) overlaps another structure", {name, offset, length}));
  units_.SetRange(first, n, true);
}

int64_t TClaimMap::FindNextClaimed(int64_t unitIndex) const { return units_.FindNext(unitIndex, true, -1); }

// Bits already set in target stay set, and a target with fewer bits than there are units raises
// the bit-range error.
void TClaimMap::CopyTo(TBitVector& target) const { target.CopySetBits(0, units_, 0, units_.Count()); }

}  // namespace pelmor
