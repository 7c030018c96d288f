#pragma once
// Positioned boxes and the document extent. After the in-flow layout the document marks
// every positioned box and files it with the box that places it (its nearest positioned
// ancestor, or the root), gives absolute and fixed boxes their place and size from their
// insets, records the visual bounds of fixed boxes, and measures the content size of the
// document and of every scrolling box. Relative boxes were moved by their containers
// during layout; sticky boxes are moved by painting (StickyOffset).
//
// Every walk here keeps its own stack: positioned boxes nest as deep as the document.
#include <functional>
#include <vector>

#include "tavra/base/matrix.h"
#include "tavra/base/types.h"

namespace tavra {

class TTavraRenderItem;

// What positioned layout needs of the document.
struct TTavraPositionedHost {
  float ViewportWidth = 0, ViewportHeight = 0;
  TTavraRenderItem* Root = nullptr;
  // Receives the visual bounds of each fixed box, in viewport coordinates.
  std::vector<TTavraPosition>* FixedBoxes = nullptr;
  // The box's transform at (ox, oy), when it has one; unset: no box is transformed.
  std::function<bool(const TTavraRenderItem*, float ox, float oy, TTavraMatrix&)> GetTransform;
};

// Marks every positioned box below root and files it with its nearest positioned ancestor
// (or root), in document order. True when some box is absolute or fixed.
bool CollectPositioned(TTavraRenderItem* root);
// Places the absolute and fixed boxes filed with box and, in turn, those filed with them;
// then orders each list by z-index (stable: equal z-indexes keep document order).
void LayoutPositioned(TTavraRenderItem* box, const TTavraPositionedHost& host);
// Turns coordinates in c's parent's content space into coordinates relative to c's
// containing block: k's padding-box corner, or the document origin when k is the root
// and not positioned, or when c is fixed.
TTavraPointF ContainingBlockOffset(const TTavraRenderItem* k, const TTavraRenderItem* c);
// The offset from a box's children's space to the document, unrounded (as ChildrenOffset
// sums it).
struct TTavraOffset {
  double X = 0, Y = 0;
};
// The same with k's offset given, from k's children's space to the document.
TTavraPointF ContainingBlockOffset(const TTavraRenderItem* k, const TTavraOffset& kOffset, const TTavraRenderItem* c);
// Outer size of c for a specified content (or border-box) size, after min and max.
float OuterWidthFor(const TTavraRenderItem& c, float width, float base);
float OuterHeightFor(const TTavraRenderItem& c, float height, float base);
// How far painting moves a sticky box whose parent's content origin is at (x, y) on the
// canvas, for a viewport of the given size.
TTavraPointF StickyOffset(const TTavraRenderItem& box, float viewportWidth, float viewportHeight, float x, float y);
// Grows extent to cover box's subtree placed at (ox, oy); creates or updates the scroll
// views of boxes whose overflow scrolls.
void ComputeExtent(TTavraRenderItem* box, TTavraSizeF& extent, float ox, float oy);
// Unites the border boxes of box and of what overflows visibly from it into r.
void UnionVisualBounds(const TTavraRenderItem* box, TTavraPosition& r, float ox, float oy,
                       const TTavraPositionedHost& host);

}  // namespace tavra
