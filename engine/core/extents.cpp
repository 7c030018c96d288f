/*
 * Keeps half-open ranges of 64-bit positions and answers questions about their union, putting off
 * sorting and merging until a query needs them. Adding only appends and notes whether the list is
 * still in merged form; the queries normalize first, then sum lengths or binary-search for the
 * first extent that matters. The claim check compares a running sum of claimed lengths with the
 * merged length, which is smaller as soon as two claims share a unit.
 */
#include "engine/core/extents.h"

#include <algorithm>
#include <limits>

#include "engine/core/errors.h"

namespace pelmor {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// start + length, capped at the largest Int64 (queries may reach past any extent).
int64_t EndOf(int64_t start, int64_t length) {
  int64_t end;
  return __builtin_add_overflow(start, length, &end) ? kMaxInt64 : end;
}

}  // namespace

void TExtentList::Add(int64_t start, int64_t length) {
  // Once start is known to be non-negative, kMaxInt64 - start cannot overflow, so the end is
  // checked without computing it.
  if (start < 0 || length < 0 || kMaxInt64 - start < length)
    throw EPmrError(Format("Invalid extent %d+%d", {start, length}));
  if (length == 0) return;
  if (items_.size() == items_.capacity()) items_.reserve(2 * items_.size() + 16);
  // A touching extent clears the flag too: after 0+4, adding 4+4 leaves two items that Normalize
  // must join into 0+8.
  if (normalized_ && !items_.empty() && !(items_.back().End() < start)) normalized_ = false;
  items_.push_back(TExtent{start, length});
}

void TExtentList::Normalize() {
  if (normalized_) return;
  std::sort(items_.begin(), items_.end(), [](const TExtent& a, const TExtent& b) { return a.Start < b.Start; });
  // w marks the last merged extent and stays below i, so compacting in place loses no unread item:
  // 0+4, 2+6, 10+1 become 0+8, 10+1.
  size_t w = 0;
  for (size_t i = 1; i < items_.size(); ++i) {
    const TExtent& e = items_[i];
    if (items_[w].End() < e.Start) {
      items_[++w] = e;
    } else if (e.End() > items_[w].End()) {
      items_[w].Length = e.End() - items_[w].Start;
    }
  }
  if (!items_.empty()) items_.resize(w + 1);  // capacity is kept
  normalized_ = true;
}

int64_t TExtentList::TotalLength() {
  Normalize();
  int64_t total = 0;
  // Normalized extents are disjoint inside [0, 2^63), so the sum cannot overflow.
  for (const TExtent& e : items_) total += e.Length;
  return total;
}

int32_t TExtentList::FirstEndingAbove(int64_t position) const {
  int32_t lo = 0, hi = Count() - 1;
  while (lo <= hi) {
    const int32_t m = lo + (hi - lo) / 2;
    if (position < items_[static_cast<size_t>(m)].End())
      hi = m - 1;
    else
      lo = m + 1;
  }
  return lo;
}

bool TExtentList::Overlaps(int64_t start, int64_t length) {
  Normalize();
  if (length <= 0) return false;
  const int32_t i = FirstEndingAbove(start);
  return i < Count() && items_[static_cast<size_t>(i)].Start < EndOf(start, length);
}

int64_t TExtentList::CoveredBytes(int64_t start, int64_t length) {
  // Normalizing here costs nothing when the caller already did, and a caller that
  // forgot would otherwise get a wrong count.
  Normalize();
  if (length <= 0) return 0;
  const int64_t end = EndOf(start, length);
  int64_t covered = 0;
  // Each extent is clipped to the query: with extents 0+4 and 10+5, start 2 and length 10 give 2 +
  // 2 = 4.
  for (int32_t i = FirstEndingAbove(start); i < Count() && items_[static_cast<size_t>(i)].Start < end; ++i) {
    const TExtent& e = items_[static_cast<size_t>(i)];
    covered += std::min(end, e.End()) - std::max(e.Start, start);
  }
  return covered;
}

TExtentArray TExtentList::ToArray() {
  Normalize();
  return TExtentArray(items_.begin(), items_.end());
}

TExtentArray IntersectExtents(const TExtentArray& a, const TExtentArray& b) {
  TExtentArray out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const int64_t s = std::max(a[i].Start, b[j].Start);
    const int64_t e = std::min(a[i].End(), b[j].End());
    if (s < e) out.push_back(TExtent{s, e - s});
    // The extent that ends first can meet nothing further in the other list. On a tie b advances,
    // and the spent a extent then yields only empty intersections.
    if (a[i].End() < b[j].End())
      ++i;
    else
      ++j;
  }
  return out;
}

void TClaimedRanges::Claim(int64_t start, int64_t length) {
  ranges_.Add(start, length);
  // Disjoint claims inside [0, 2^63) cannot sum past Int64: an overflow proves an overlap.
  if (__builtin_add_overflow(total_, length, &total_)) {
    total_ = kMaxInt64;
    overflowed_ = true;
  }
}

int64_t TClaimedRanges::CheckNoOverlap() {
  const int64_t merged = ranges_.TotalLength();
  if (overflowed_ || merged != total_) throw EParseError(TReasonKind::rkDamaged, "A block or table overlaps another structure");
  return merged;
}

}  // namespace pelmor
