#pragma once
// The float bookkeeping of one block formatting context: the floats placed so far in two
// sorted lists (left floats by right edge, largest first; right floats by left edge,
// smallest first), the free horizontal span at a y, clearance and the first y at which a
// width fits beside the floats. Floats are kept in context coordinates; callers speak in
// the coordinates of the box being laid out, whose content origin is OriginX, OriginY.
#include <cstdint>
#include <vector>

#include "tavra/base/types.h"

namespace tavra {

class TTavraRenderItem;

class TTavraFormattingContext {
 public:
  TTavraFormattingContext();

  void Shift(float dx, float dy) {
    OriginX += dx;
    OriginY += dy;
  }
  void Unshift(float dx, float dy) {
    OriginX -= dx;
    OriginY -= dy;
  }
  void AddFloat(TTavraFloatedBox box);
  void RemoveFloatsAtDepth(int32_t depth);
  void RemoveFloatsOf(const TTavraRenderItem* item);
  static bool IsItemWithin(const TTavraRenderItem* item, const TTavraRenderItem* box);
  float LeftEdgeAt(float y);
  float RightEdgeAt(float y, float width);
  void FreeSpanAt(float y, float width, float& left, float& right);
  // The first y at or below y (the start itself not tested) where the free span is at
  // least needed wide: one sweep over the sorted float edges.
  float FindYForWidth(float y, float needed, float width);
  float ClearY(TTavraElementClear clear, TTavraElementFloat floatSide, float y) const;
  float FloatEdgeFor(int32_t mode) const;
  float LeftFloatsBottom() const;
  float RightFloatsBottom() const;
  void ShiftFloatsOf(const TTavraRenderItem* box, float dy);
  float LeftFloatsWidthAt(int32_t depth, float y) const;
  float RightStackEdgeAt(int32_t depth, float y, float width) const;
  void FinishLayout() {}
  bool IsEmpty() const { return LeftFloats.empty() && RightFloats.empty(); }

  std::vector<TTavraFloatedBox> LeftFloats;
  std::vector<TTavraFloatedBox> RightFloats;
  TTavraCachedPair LeftCache;   // Value1 the y, Value2 the edge
  TTavraCachedPair RightCache;  // Valid2: no right float covered that y
  float OriginY = 0;
  float OriginX = 0;
};

// The answer of FindYForWidth by trying every candidate edge in turn, for tests.
float FindYForWidthByTrial(TTavraFormattingContext& context, float y, float needed, float width);

}  // namespace tavra
