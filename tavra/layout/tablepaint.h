#pragma once
// Painting and point queries of a table. The table places its captions, cells, rows, row
// groups and columns in its own content coordinates whatever their parents in the render
// tree are, so painting and hit testing walk its captions and grid directly instead of
// descending through its children. Backgrounds go in the layer order of tables: column
// groups, columns, row groups, rows, then each cell with its content.
//
// A table with its own scroll view moves its content by the scroll offsets and clips it
// to its content box when its overflow is not visible, in painting exactly as in the
// point queries, so what is drawn at a point is what a click there finds.
//
// What belongs to the painting walk (drawing an element's box, a background's layers, a
// box's content, the generic point queries) comes in through TTavraTablePaintHooks; an
// empty hook falls back to the element's own Draw and DrawBackground or to a plain walk of
// the box tree.
#include <cstdint>
#include <functional>

#include "tavra/base/types.h"
#include "tavra/layout/table.h"

namespace tavra {

class TTavraContainer;

using TTavraHitFilter = bool (*)(void* data, TTavraRenderItem* box);

struct TTavraTablePaintHooks {
  // Receives the clip of a scrolled table (SaveState, SetClip ... RestoreState).
  TTavraContainer* Container = nullptr;
  // A caption's or cell's own box, its origin the table's content box.
  std::function<void(TTavraRenderItem& box, float x, float y)> DrawBox;
  // A row's background.
  std::function<void(TTavraRenderItem& row, float x, float y)> DrawRowBackground;
  // The background layers of a row group, column or column group filling rect (whole
  // pixels, document units).
  std::function<void(TTavraRenderItem& part, const TTavraPosition& rect)> DrawPartBackground;
  // The content of a caption or cell in a phase.
  std::function<void(TTavraRenderItem& box, int32_t phase, int32_t z, float x, float y)> PaintBox;
  // The generic point queries on a caption or cell, the point in the table's content
  // coordinates.
  std::function<TTavraElement*(TTavraRenderItem& box, TTavraHitFilter filter, void* data, float x, float y)>
      ElementAtPoint;
  std::function<TTavraElement*(TTavraRenderItem& box, float x, float y)> FindAtPoint;
  // A point in the coordinates of box's parent mapped into box's untransformed space.
  std::function<TTavraPointF(TTavraRenderItem& box, float x, float y)> PointToLocal;
  // How many grid rows from row on paint nothing inside the clip (their backgrounds and the
  // cells that start in them), the table's content origin at y in the clip's coordinates;
  // 0 when they may show. Unset: every row is painted.
  std::function<int32_t(int32_t row, float y)> RowsHidden;
};

// dc and clip are passed through to the hooks' element calls; clip is in the coordinates
// of the table's parent content box shifted by (x, y), null for none.
void PaintTable(TTavraRenderTable& table, const TTavraTablePaintHooks& hooks, TTavraDeviceContext dc,
                const TTavraPosition* clip, int32_t phase, int32_t z, float x, float y);
// (x, y) in the coordinates of the table's parent content box.
TTavraElement* HitTestTable(TTavraRenderTable& table, const TTavraTablePaintHooks& hooks, TTavraHitFilter filter,
                            void* data, float x, float y);
TTavraElement* FindInTable(TTavraRenderTable& table, const TTavraTablePaintHooks& hooks, float x, float y);
// The element of the text box nearest to the point: vertical distance first.
TTavraElement* TextInTable(TTavraRenderTable& table, const TTavraTablePaintHooks& hooks, float x, float y);

// Whether a box takes a point given in its parent's coordinates: its border box, or for a
// box with rectangles of its own (rows) one of those.
bool TableBoxContains(const TTavraRenderItem& box, float x, float y);
// Visible: not skipped, displayed, and visibility visible.
bool TableBoxVisible(const TTavraRenderItem& box);

}  // namespace tavra
