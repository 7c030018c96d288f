#pragma once
// Stacking layers of a laid-out render tree, shared by painting and hit testing: every
// positioned box belongs to the layer of the nearest ancestor that paints one of its own
// (the root, a positioned box or an opacity group), and each layer lists its positioned
// boxes stably sorted by z-index (equal z-indexes keep document order). The lists are built
// once per layout pass, so walking them costs O(boxes) however many z-indexes a page uses.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tavra/base/matrix.h"
#include "tavra/base/types.h"

namespace tavra {

class TTavraRenderItem;

// Not skipped, with an element whose display is not none.
bool IsBoxDisplayed(const TTavraRenderItem* box);
// The box's transform about its transform origin, for a coordinate origin (ox, oy);
// false without transform functions.
bool GetBoxTransform(const TTavraRenderItem* box, float ox, float oy, TTavraMatrix& matrix);
// Not finite, beyond 1e7, or a determinant too small for the box to show.
bool IsDegenerateMatrix(const TTavraMatrix& m);
bool IsBoxVisible(const TTavraRenderItem* box);
// Marked positioned by layout, or a computed position other than static (never the root).
bool IsPositionedBox(const TTavraRenderItem* box);
// A block below full opacity: painted as one unit, with a layer of its own.
bool IsOpacityGroup(const TTavraRenderItem* box);
bool IsFixedBox(const TTavraRenderItem* box);
// Absolutely or fixed positioned: out of flow, placed by its containing block.
bool IsOutOfFlowBox(const TTavraRenderItem* box);

struct TTavraLayerEntry {
  TTavraRenderItem* Box;
  int32_t ZIndex;
};

class TTavraLayerPlan {
 public:
  // Builds the lists again when root differs or was laid out since the last build.
  void Update(const TTavraRenderItem* root);
  // The positioned boxes of owner's layer, ascending z-index; null when none.
  const std::vector<TTavraLayerEntry>* Find(const TTavraRenderItem* owner) const;
  uint64_t Builds() const { return builds_; }

 private:
  std::unordered_map<const TTavraRenderItem*, std::vector<TTavraLayerEntry>> layers_;
  const TTavraRenderItem* root_ = nullptr;
  uint64_t pass_ = 0;
  uint64_t builds_ = 0;
};

}  // namespace tavra
