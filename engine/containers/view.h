#pragma once
// A part of a disk presented as a disk of its own: pieces of the view map onto runs of
// a parent container (which may itself be a view) or onto nothing (zeros).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/containers/container.h"

namespace pelmor {

struct TViewPiece {
  int64_t Start = 0;         // first byte in the view
  int64_t ParentOffset = -1; // byte of the parent where the data begins; -1 reads zeros
  int64_t Length = 0;        // at least 1
  bool operator==(const TViewPiece&) const = default;
};
using TViewPieces = std::vector<TViewPiece>;

// A container without a file. The parent is borrowed and must outlive the view.
class TContainerView : public TContainer {
 public:
  // Pieces must follow on from 0 without gaps, each at least 1 byte, each with data
  // inside the parent; the first that does not raises EPmrError
  // "%s: piece %d does not follow on or lies outside the disk".
  TContainerView(const TContainer& parent, TViewPieces pieces, std::string name);

  // Index of the piece holding the offset; EPmrError "%s: offset %d is in no piece".
  size_t PieceAt(int64_t offset) const;

  const TContainer& Parent() const { return *parent_; }
  const TViewPieces& Pieces() const { return pieces_; }
  const std::string& ViewName() const { return viewName_; }

  std::string Name() const override;
  void DoRead(int64_t offset, void* buffer, int32_t count) const override;
  TBlockState BlockState(int64_t index) const override;
  // Always -1: a view's data has no offset in a file of its own.
  int64_t BlockOffset(int64_t index) const override;

  // The class-level format of a view: cfAuto (its Format() field is the parent's).
  static TContainerFormat ClassFormat() { return TContainerFormat::cfAuto; }

 private:
  const TContainer* parent_;
  TViewPieces pieces_;
  std::string viewName_;
};

}  // namespace pelmor
