#pragma once
// The engine's bit map, and the claim map that detects overlapping structures.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/buffer.h"

namespace pelmor {

// Bit i is bit (i mod 64) of word i div 64; on this little-endian platform that is
// byte i div 8 under mask 1 << (i mod 8), so Bytes() is the least-significant-bit-first
// byte layout. Bits past Count() are always zero.
//
// Ranges (start, count) must satisfy 0 <= start <= Count() and count <= Count() - start,
// otherwise EPmrError "Bit range %d+%d exceeds %d bits".
class TBitVector {
 public:
  // All clear; a negative count raises EPmrError "Negative bit count %d".
  explicit TBitVector(int64_t count = 0);
  // Takes the bytes over (least significant bit first). A negative count or too few
  // bytes raise EParseError "Bitmap of %d bytes cannot hold %d bits". Extra bytes and
  // bits past count are dropped.
  static TBitVector CreateFromBytes(TBytes bytes, int64_t count);
  // count bits whose bytes (least significant bit first) fill writes in place, so a bitmap
  // read from disk is held once, not once as bytes and again as words. Bits past count
  // are cleared afterwards.
  static TBitVector CreateFilled(int64_t count, const std::function<void(uint8_t* bytes, int64_t byteCount)>& fill);
  // The same for bitmaps stored most significant bit first.
  static TBitVector CreateFromMsbBytes(TBytes bytes, int64_t count);

  TBitVector(TBitVector&&) noexcept = default;
  TBitVector& operator=(TBitVector&&) noexcept = default;
  // Copies are explicit: Clone().
  TBitVector(const TBitVector&) = delete;
  TBitVector& operator=(const TBitVector&) = delete;

  int64_t Count() const { return count_; }

  bool Get(int64_t index) const;
  void SetBit(int64_t index);
  void SetRange(int64_t start, int64_t count, bool value);
  bool AnySet(int64_t start, int64_t count) const;
  int64_t CountSet(int64_t start, int64_t count) const;
  // Cached until the next change.
  int64_t CountAll() const;
  // Lowest i with from <= i < limit whose bit equals value, or -1. A negative limit or
  // one above Count() means Count(). A negative from raises "Negative bit index %d".
  int64_t FindNext(int64_t from, bool value, int64_t limit = -1) const;
  // Sets here every bit that is set in source[sourceStart, +count), shifted to destStart.
  void CopySetBits(int64_t destStart, const TBitVector& source, int64_t sourceStart, int64_t count);
  TBitVector Clone() const;
  TBitVector Slice(int64_t start, int64_t count) const;

  // Raw storage: ByteCount() = (Count() + 7) / 8 bytes in the layout above.
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
  int64_t ByteCount() const { return (count_ + 7) / 8; }
  TBytes ToBytes() const;
  const uint64_t* Words() const { return words_.data(); }
  int64_t WordCount() const { return static_cast<int64_t>(words_.size()); }

  // Raises the bit-range error unless the range is valid.
  void CheckRange(int64_t start, int64_t count) const;

 private:
  std::vector<uint64_t> words_;
  int64_t count_ = 0;
  mutable int64_t setCount_ = 0;
  mutable bool countValid_ = true;
};

// One bit per fixed-size unit; a structure claims the units it covers.
class TClaimMap {
 public:
  // unitSize < 1 raises EPmrError "Invalid claim unit %d"; ceil(size / unitSize) units.
  TClaimMap(int64_t size, int64_t unitSize);

  // Raises EParseError (rkDamaged) "%s at 0x%x (%d bytes) overlaps another structure"
  // when any covered unit is taken (and claims nothing); a range past the end raises
  // the bit-range error.
  void Claim(int64_t offset, int64_t length, const std::string& name);
  // Next claimed unit at or after unitIndex, -1 when none.
  int64_t FindNextClaimed(int64_t unitIndex) const;
  // Sets every claimed unit in target (by unit index); target needs >= Units().Count() bits.
  void CopyTo(TBitVector& target) const;

  const TBitVector& Units() const { return units_; }
  int64_t UnitSize() const { return unitSize_; }

 private:
  TBitVector units_;
  int64_t unitSize_ = 1;
};

}  // namespace pelmor
