#pragma once
// Byte, sector or cluster ranges, normalized on demand, and the claimed-range check.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmor {

struct TExtent {
  int64_t Start = 0;
  int64_t Length = 0;
  int64_t End() const { return Start + Length; }
  bool operator==(const TExtent&) const = default;
};

using TExtentArray = std::vector<TExtent>;

class TExtentList {
 public:
  TExtentList() = default;

  // A negative start or length, or an end past the largest Int64, raises EPmrError
  // "Invalid extent %d+%d". A zero length is ignored.
  void Add(int64_t start, int64_t length);
  // Sorts and merges overlapping and touching extents.
  void Normalize();
  // The following normalize first.
  int64_t TotalLength();
  bool Overlaps(int64_t start, int64_t length);
  // Units of [start, start + length) inside the extents.
  int64_t CoveredBytes(int64_t start, int64_t length);
  TExtentArray ToArray();

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  bool Normalized() const { return normalized_; }
  const TExtent& Item(int32_t index) const { return items_[static_cast<std::size_t>(index)]; }
  const std::vector<TExtent>& Items() const { return items_; }

 private:
  // Lowest index whose extent ends above position (Count() when none); list normalized.
  int32_t FirstEndingAbove(int64_t position) const;

  std::vector<TExtent> items_;
  bool normalized_ = true;
};

// The ranges in both inputs; both normalized, result normalized.
TExtentArray IntersectExtents(const TExtentArray& a, const TExtentArray& b);

// Proves that claimed ranges (blocks, tables) do not overlap; touching is fine.
class TClaimedRanges {
 public:
  TClaimedRanges() = default;
  void Claim(int64_t start, int64_t length);
  // The merged length when nothing overlaps; otherwise EParseError (rkDamaged)
  // "A block or table overlaps another structure".
  int64_t CheckNoOverlap();

  TExtentList& Ranges() { return ranges_; }
  int64_t Total() const { return total_; }

 private:
  TExtentList ranges_;
  int64_t total_ = 0;
  bool overflowed_ = false;
};

}  // namespace pelmor
