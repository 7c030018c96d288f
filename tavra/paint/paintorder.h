#pragma once
// The order in which a laid-out render tree is painted, with its clips, transforms and
// opacity groups: every positioned box forms a stacking layer by its z-index; within a
// layer in-flow blocks come first, then floats, then inline-level content; a block with
// opacity below 1 is painted as one group. Scroll containers get their thumbs.
//
// The positioned boxes of each layer are listed once per layout, stably sorted by
// z-index, so a painting visits every box a bounded number of times however many
// distinct z-indexes the page uses. A box counts as positioned when layout marked it so or
// its computed position is not static; fixed boxes are painted with the viewport origin.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tavra/base/matrix.h"
#include "tavra/base/types.h"
#include "tavra/host/container.h"
#include "tavra/layout/layers.h"

namespace tavra {

class TTavraDocument;
class TTavraRenderItem;
class TTavraRenderTable;

// Counted painting work, for tests of pages with many layers.
struct TTavraPaintStats {
  uint64_t ChildVisits = 0;   // children looked at by the phase walks
  uint64_t LayerEntries = 0;  // positioned boxes taken from layer lists
  uint64_t PathSteps = 0;     // ancestors opened or closed to reach a listed box
  uint64_t PlanBuilds = 0;    // layer lists built
  uint64_t ChunksSkipped = 0; // runs of children passed over as outside the clip
};

// The thumb's offset and length along a track for a scroll range and position.
void ScrollThumbGeometry(float track, float range, float position, float& offset, float& length);

class TTavraPainter {
 public:
  // Paints the tree under root: the root's own box, then its layers. The layer lists are
  // built again when the tree was laid out since the last painting.
  void PaintTree(TTavraRenderItem* root, TTavraContainer& container, TTavraDeviceContext dc,
                 const TTavraPosition* clip, float x, float y);
  const TTavraPaintStats& Stats() const {
    stats_.PlanBuilds = plan_.Builds() - buildsAtReset_;
    return stats_;
  }
  void ResetStats() {
    stats_ = {};
    buildsAtReset_ = plan_.Builds();
  }

 private:
  struct TOpen {
    TTavraRenderItem* Box;
    float X, Y;  // origin of the box's children
    bool Clipped, Transformed, Hidden;
  };

  void PaintStacked(TTavraRenderItem* b, bool withPositioned, float x, float y);
  void PaintPhase(TTavraRenderItem* b, int phase, float x, float y);
  // One phase of b's content: PaintPhase, or a table's parts (a floated, positioned,
  // translucent or inline table too).
  void PaintContent(TTavraRenderItem* b, int phase, float x, float y);
  // Phase 4 for the entries of b's list with z below 0 (negative true) or 0 and above.
  void PaintLayer(TTavraRenderItem* b, bool negative, float x, float y);
  void PaintPositioned(TTavraRenderItem* c, float cx, float cy);
  bool OpenClip(TTavraRenderItem* b, float x, float y);
  // Applies c's transform for an origin; false when the transform hides c.
  bool OpenTransform(TTavraRenderItem* c, float cx, float cy, bool& applied);
  void DrawScrollbars(TTavraRenderItem* b, float x, float y, float w, float h);
  void DrawBox(TTavraRenderItem* c, float x, float y);
  void PaintTableParts(TTavraRenderTable* table, int phase, float x, float y);
  // The vertical reach of box's painting in its parent's child coordinates, filing the
  // reach of each run of its children; unbounded when not known (transforms, tables).
  struct TReach {
    float Top, Bottom;
  };
  TReach MeasureReach(const TTavraRenderItem* box);
  // False when the children of b from index first on, up to the end of their run, paint
  // nothing inside the clip, for children whose origin is at y.
  bool RunShows(const TTavraRenderItem* b, size_t first, float y) const;

  TTavraLayerPlan plan_;
  // Built with the layer lists: for boxes with many children, the reach of each run of
  // kReachRun children, so a painting passes over the runs outside the clip.
  static constexpr size_t kReachRun = 32;
  std::unordered_map<const TTavraRenderItem*, std::vector<TReach>> reach_;
  // For each table, the reach of each run of kReachRun grid rows in its content
  // coordinates: the rows' own boxes and the cells that start in them.
  std::unordered_map<const TTavraRenderItem*, std::vector<TReach>> rowReach_;
  void MeasureTableRows(const TTavraRenderTable& table);
  int32_t RowsHidden(const TTavraRenderItem* table, int32_t row, float y) const;
  uint64_t reachBuild_ = ~uint64_t(0);
  int32_t transformDepth_ = 0;  // transforms opened: the clip no longer speaks in box coordinates
  TTavraContainer* container_ = nullptr;
  TTavraDeviceContext dc_ = 0;
  const TTavraPosition* clip_ = nullptr;
  mutable TTavraPaintStats stats_;
  uint64_t buildsAtReset_ = 0;
};

}  // namespace tavra
