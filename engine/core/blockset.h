#pragma once
// A set of block indices whose cost follows what it holds, not how many blocks there are:
// sorted runs while the runs are few, one bit per block once the runs would take more
// memory than that. Plans and writers of huge, mostly empty or mostly full disks keep a
// handful of runs instead of a bit vector sized by the block count.
#include <cstdint>
#include <map>
#include <memory>

#include "engine/core/bits.h"

namespace pelmor {

class TBlockSet {
 public:
  // An empty set of count blocks; a negative count raises EPmrError "Negative bit count %d".
  explicit TBlockSet(int64_t count = 0);
  TBlockSet(TBlockSet&&) noexcept = default;
  TBlockSet& operator=(TBlockSet&&) noexcept = default;
  TBlockSet(const TBlockSet&) = delete;
  TBlockSet& operator=(const TBlockSet&) = delete;

  int64_t Count() const { return count_; }
  // Adds blocks [first, first + n); the range rules of TBitVector apply (EPmrError
  // "Bit range %d+%d exceeds %d bits"). n = 0 adds nothing.
  void Add(int64_t first, int64_t n);
  void SetBit(int64_t index) { Add(index, 1); }
  // An index outside 0..Count()-1 raises the bit-range error, as TBitVector::Get does.
  bool Get(int64_t index) const;
  bool AnySet(int64_t first, int64_t n) const;
  int64_t CountSet(int64_t first, int64_t n) const;
  int64_t CountAll() const { return setCount_; }
  // Lowest member at or after from, -1 when none (from >= Count() gives -1).
  int64_t FindNext(int64_t from) const;
  // True once the set keeps one bit per block.
  bool UsesBits() const { return bits_ != nullptr; }

 private:
  void SwitchToBits();

  int64_t count_ = 0;
  int64_t setCount_ = 0;
  std::map<int64_t, int64_t> runs_;  // first -> end (exclusive); disjoint, never touching
  std::unique_ptr<TBitVector> bits_;
};

}  // namespace pelmor
