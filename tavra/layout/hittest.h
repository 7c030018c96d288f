#pragma once
// Hit testing: which element lies under a point, and which text run. The search is the
// painting order run backwards over the same per-layer lists (layers.h): the layer painted
// last is searched first, within a layer the children from the last to the first, so the
// topmost painted box wins. Clips by overflow and transforms are honoured as painting
// applies them, and fixed boxes are searched at the viewport place painting gives them.
//
// Points are searched in viewport coordinates: the document's origin lies at
// (clientX - x, clientY - y) for a document point (x, y) seen at client point
// (clientX, clientY), and a fixed box's coordinates start at the viewport origin.
#include <cstdint>

#include "tavra/layout/layers.h"

namespace tavra {

class TTavraElement;
class TTavraRenderItem;
class TTavraRenderTable;

// A text run found under or near a point.
struct TTavraTextHit {
  TTavraElement* Element = nullptr;
  TTavraRenderItem* Item = nullptr;
};

// Counted work, for tests of pages with many layers.
struct TTavraHitStats {
  uint64_t ChildVisits = 0;   // children looked at
  uint64_t LayerEntries = 0;  // positioned boxes taken from layer lists
  uint64_t PathSteps = 0;     // ancestors entered to reach a listed box
};

class TTavraHitTester {
 public:
  // The render item under the document point (x, y), seen at client point (clientX,
  // clientY); null over nothing. Text runs are never the answer: their element's box is.
  TTavraRenderItem* ItemAtPoint(const TTavraRenderItem* root, float x, float y, float clientX, float clientY);
  TTavraElement* ElementAtPoint(const TTavraRenderItem* root, float x, float y, float clientX, float clientY);
  // The text run whose box holds the point (no layer order).
  TTavraTextHit FindAtPoint(const TTavraRenderItem* root, float x, float y, float clientX, float clientY);
  // The visible text run nearest to the point: vertical distance first, then horizontal,
  // the first in document order among equals.
  TTavraTextHit TextAtPoint(const TTavraRenderItem* root, float x, float y, float clientX, float clientY);
  // The viewport that sticky boxes stick to.
  void SetViewport(float width, float height) {
    viewportWidth_ = width;
    viewportHeight_ = height;
  }
  const TTavraHitStats& Stats() const { return stats_; }
  void ResetStats() { stats_ = {}; }
  uint64_t PlanBuilds() const { return plan_.Builds(); }

 private:
  struct TPoint {
    float X, Y;
  };
  TTavraRenderItem* HitStacked(TTavraRenderItem* b, bool withPositioned, float x, float y, TPoint p);
  TTavraRenderItem* HitPhase(TTavraRenderItem* b, int phase, float x, float y, TPoint p);
  TTavraRenderItem* HitLayer(TTavraRenderItem* b, bool negative, float x, float y, TPoint p);
  TTavraRenderItem* HitPositioned(TTavraRenderItem* c, float x, float y, TPoint p);
  TTavraRenderItem* HitTable(TTavraRenderTable* table, float x, float y, TPoint p);
  TTavraRenderItem* FindText(TTavraRenderItem* b, float x, float y, TPoint p);
  TTavraRenderItem* FindTableText(TTavraRenderTable* table, float x, float y, TPoint p);
  void NearestText(TTavraRenderItem* b, float x, float y, TPoint p);

  TTavraLayerPlan plan_;
  TTavraHitStats stats_;
  TTavraRenderItem* best_ = nullptr;
  double bestScore_ = 0;
  float viewportWidth_ = 0, viewportHeight_ = 0;
};

// Whether the point, in the space where the box's coordinates start at (x, y), lies in
// the box: inline boxes and table rows by their fragment rectangles, others by the border
// box; never an invisible box.
bool BoxContainsPoint(const TTavraRenderItem* box, float x, float y, float px, float py);
// Whether the box's overflow clip (its padding box) leaves the point out.
bool ClipExcludesPoint(const TTavraRenderItem* box, float x, float y, float px, float py);

}  // namespace tavra
