/*
 * Presents chosen runs of a parent container as one disk, with no file behind it. The constructor
 * accepts only pieces that follow on from 0 and fit the parent, and the binary search in PieceAt
 * relies on that order. DoRead and BlockState walk a range piece by piece, passing mapped parts on
 * to the parent and treating the rest as zeros or as absent.
 */
#include "engine/containers/view.h"

#include <algorithm>

#include "engine/core/errors.h"

namespace pelmor {

TContainerView::TContainerView(const TContainer& parent, TViewPieces pieces, std::string name)
    : TContainer(nullptr), parent_(&parent), pieces_(std::move(pieces)), viewName_(std::move(name)) {
  int64_t total = 0;
  const int64_t parentSize = parent.VirtualSize();
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const TViewPiece& p = pieces_[i];
    bool ok = p.Start == total && p.Length >= 1;
    // Compares by subtraction, because ParentOffset + Length could overflow for a bad piece.
    if (ok && p.ParentOffset != -1)
      ok = p.ParentOffset >= 0 && p.ParentOffset <= parentSize &&
           parentSize - p.ParentOffset >= p.Length;
    if (ok && __builtin_add_overflow(total, p.Length, &total)) ok = false;
    if (!ok)
      throw EPmrError(Format("%s: piece %d does not follow on or lies outside the disk",
                             {viewName_, static_cast<int64_t>(i)}));
  }
  SetGeometry(parent.Format(), total, parent.SectorSize(), parent.BlockSize());
}

std::string TContainerView::Name() const { return viewName_; }

size_t TContainerView::PieceAt(int64_t offset) const {
  // The last piece whose start is at or below the offset.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](int64_t value, const TViewPiece& p) { return value < p.Start; });
  if (it != pieces_.begin()) {
    const TViewPiece& p = *(it - 1);
    if (offset >= p.Start && offset - p.Start < p.Length)
      return static_cast<size_t>(it - pieces_.begin() - 1);
  }
  throw EPmrError(Format("%s: offset %d is in no piece", {viewName_, offset}));
}

void TContainerView::DoRead(int64_t offset, void* buffer, int32_t count) const {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t position = offset + done;
    const TViewPiece& p = pieces_[PieceAt(position)];
    int64_t d = position - p.Start;
    // Stop at the end of the piece or of the request, whichever is nearer: 20 bytes from offset
    // 90, with a piece ending at 100, take two rounds of 10.
    int64_t n = std::min<int64_t>(count - done, p.Length - d);
    if (p.ParentOffset < 0) {
      std::fill_n(out + done, n, uint8_t{0});
    } else {
      parent_->ReadAt(p.ParentOffset + d, out + done, static_cast<int32_t>(n));
    }
    done += n;
  }
}

// One present parent block makes the whole view block present; failing that, one zero block makes
// it zero.
TBlockState TContainerView::BlockState(int64_t index) const {
  CheckBlockIndex(index);
  const int64_t start = index * BlockSize();
  const int64_t end = std::min(start + BlockSize(), VirtualSize());
  const int64_t parentBlock = parent_->BlockSize();
  bool anyZero = false;
  for (int64_t position = start; position < end;) {
    const TViewPiece& p = pieces_[PieceAt(position)];
    int64_t d = position - p.Start;
    int64_t n = std::min(end - position, p.Length - d);
    if (p.ParentOffset >= 0) {
      int64_t from = p.ParentOffset + d;
      // View and parent blocks need not line up: 4096 bytes from parent offset 6000 touch
      // 4096-byte blocks 1 and 2.
      for (int64_t b = from / parentBlock; b <= (from + n - 1) / parentBlock; ++b) {
        TBlockState s = parent_->BlockState(b);
        if (s == TBlockState::bsPresent) return TBlockState::bsPresent;
        if (s == TBlockState::bsZero) anyZero = true;
      }
    }
    position += n;
  }
  return anyZero ? TBlockState::bsZero : TBlockState::bsAbsent;
}

int64_t TContainerView::BlockOffset(int64_t index) const {
  CheckBlockIndex(index);
  return -1;
}

}  // namespace pelmor
