/*
 * Keeps a set of block numbers as merged half-open runs in an ordered map, and moves them to a bit
 * vector when the runs grow too costly. The range methods check their range first, then branch on
 * bits_: once it is set it is the sole store and runs_ stays empty. Add keeps setCount_ in step in
 * both forms, and nothing here moves a set back to runs.
 */
#include "engine/core/blockset.h"

#include <algorithm>

#include "engine/core/errors.h"

namespace pelmor {

namespace {

// Bytes a run costs in the map (a tree node with its two numbers): switching to bits once
// the runs cost more than one bit per block keeps the worst case near the bit vector's.
constexpr int64_t kRunCost = 64;

// Compares n with count - first instead of adding first + n, which could overflow; the tests
// before it make that difference non-negative.
void CheckRange(int64_t first, int64_t n, int64_t count) {
  if (first < 0 || n < 0 || first > count || n > count - first)
    throw EPmrError(Format("Bit range %d+%d exceeds %d bits", {first, n, count}));
}

}  // namespace

TBlockSet::TBlockSet(int64_t count) : count_(count) {
  if (count < 0) throw EPmrError(Format("Negative bit count %d", {count}));
}

void TBlockSet::Add(int64_t first, int64_t n) {
  CheckRange(first, n, count_);
  if (n == 0) return;
  if (bits_) {
    // Count before setting: afterwards the blocks that were already members could not be told from
    // the new ones.
    setCount_ += n - bits_->CountSet(first, n);
    bits_->SetRange(first, n, true);
    return;
  }
  int64_t start = first;
  int64_t end = first + n;
  int64_t removed = 0;
  // This finds the first run that begins after start, so its predecessor is the sole run that can
  // cover or touch start from the left.
  auto it = runs_.upper_bound(start);
  if (it != runs_.begin()) {
    auto before = std::prev(it);
    if (before->second >= start) {  // overlaps or touches from the left
      start = before->first;
      end = std::max(end, before->second);
      removed += before->second - before->first;
      runs_.erase(before);
    }
  }
  // Taking a run that begins exactly at end keeps runs from touching.
  while (it != runs_.end() && it->first <= end) {
    end = std::max(end, it->second);
    removed += it->second - it->first;
    it = runs_.erase(it);
  }
  runs_.emplace_hint(it, start, end);
  // With runs [0,4) and [6,8), Add(3, 4) merges to [0,8) with removed = 6, so the count grows by
  // 2.
  setCount_ += (end - start) - removed;
  // For 65536 blocks the bits take 8192 bytes, so 128 runs still stay and the 129th switches.
  if (static_cast<int64_t>(runs_.size()) * kRunCost > (count_ + 7) / 8) SwitchToBits();
}

void TBlockSet::SwitchToBits() {
  auto bits = std::make_unique<TBitVector>(count_);
  for (const auto& [start, end] : runs_) bits->SetRange(start, end - start, true);
  bits_ = std::move(bits);
  runs_.clear();
}

bool TBlockSet::Get(int64_t index) const {
  if (index < 0 || index >= count_) CheckRange(index, 1, count_);
  if (bits_) return bits_->Get(index);
  auto it = runs_.upper_bound(index);
  return it != runs_.begin() && std::prev(it)->second > index;
}

bool TBlockSet::AnySet(int64_t first, int64_t n) const {
  CheckRange(first, n, count_);
  if (n == 0) return false;
  if (bits_) return bits_->AnySet(first, n);
  auto it = runs_.upper_bound(first);
  if (it != runs_.begin() && std::prev(it)->second > first) return true;
  return it != runs_.end() && it->first < first + n;
}

int64_t TBlockSet::CountSet(int64_t first, int64_t n) const {
  CheckRange(first, n, count_);
  if (n == 0) return 0;
  if (bits_) return bits_->CountSet(first, n);
  const int64_t end = first + n;
  int64_t total = 0;
  auto it = runs_.upper_bound(first);
  // Step back to the run that may reach into the range; if it ends before first, the max with 0
  // below drops it.
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < end; ++it)
    total += std::max<int64_t>(0, std::min(end, it->second) - std::max(first, it->first));
  return total;
}

int64_t TBlockSet::FindNext(int64_t from) const {
  if (from < 0) throw EPmrError(Format("Negative bit index %d", {from}));
  if (from >= count_) return -1;
  if (bits_) return bits_->FindNext(from, true);
  auto it = runs_.upper_bound(from);
  if (it != runs_.begin() && std::prev(it)->second > from) return from;
  return it != runs_.end() ? it->first : -1;
}

}  // namespace pelmor
