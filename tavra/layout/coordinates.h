#pragma once
// Document coordinates of a box: the one place that knows how boxes are nested. A box's
// position is relative to its parent's content box, except that table rows, row groups
// and cells are placed relative to the table's content box; a box that scrolls moves its
// content up and left by its scroll offsets; a fixed box, once positioned, keeps viewport
// coordinates (the document's at scroll 0), so nothing above it counts.
#include "tavra/base/types.h"

namespace tavra {

class TTavraRenderItem;

// Offset from a box's coordinate space (what its Pos is relative to) to the document.
TTavraPointF ContainingOffset(const TTavraRenderItem* item);
// Offset from the coordinate space of a box's children to the document.
TTavraPointF ChildrenOffset(const TTavraRenderItem* box);
// Adds to (x, y) the offset from a box's children's space to that of an ancestor's children
// (the document's for none), unrounded; false when a fixed box between them ends it there.
bool AddChildrenOffset(const TTavraRenderItem* box, const TTavraRenderItem* ancestor, double& x, double& y);
// The origin of the space of a box's children, for the origin (x, y) of the box's own
// coordinate space.
TTavraPointF ChildrenOrigin(const TTavraRenderItem* box, float x, float y);
// Whether the box is fixed and positioned, so its Pos holds viewport coordinates.
bool HasViewportPosition(const TTavraRenderItem* item);
// The content box in document coordinates.
TTavraPosition DocumentPosition(const TTavraRenderItem* item);
// The border box in document coordinates.
TTavraPosition DocumentBorderBox(const TTavraRenderItem* item);

}  // namespace tavra
