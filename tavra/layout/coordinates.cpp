/*
 * Finds where a box lies in the document by walking up its parents, adding each content box's
 * position and subtracting its scroll offsets. AddChildrenOffset does the walk: ChildrenOffset
 * runs it with no ancestor, ContainingOffset starts it at the parent, and the document rectangles
 * add that offset to the box's own. ChildrenOrigin takes one step of the same sum downwards, for a
 * caller that already knows the box's origin.
 */
#include "tavra/layout/coordinates.h"

#include "tavra/css/computed.h"
#include "tavra/dom/element.h"
#include "tavra/layout/renderitem.h"
#include "tavra/layout/scrollview.h"
#include "tavra/layout/table.h"

namespace tavra {

namespace {

// Rows and row groups hold their children in the table's coordinates.
bool PlacesChildrenInTable(const TTavraRenderItem* item) {
  return dynamic_cast<const TTavraRenderTablePart*>(item) || dynamic_cast<const TTavraRenderTableRow*>(item);
}

}  // namespace

bool HasViewportPosition(const TTavraRenderItem* item) {
  return item && item->Positioned && item->Element && item->Element->GetCss().Position == kPositionFixed;
}

TTavraPointF ChildrenOffset(const TTavraRenderItem* box) {
  double x = 0, y = 0;
  AddChildrenOffset(box, nullptr, x, y);
  return MakePointF(static_cast<float>(x), static_cast<float>(y));
}

bool AddChildrenOffset(const TTavraRenderItem* box, const TTavraRenderItem* ancestor, double& x, double& y) {
  for (const TTavraRenderItem* a = box; a != ancestor; a = a->Parent) {
    // Reached only when the given ancestor is not above box; a null ancestor ends the loop itself.
    if (!a) return !ancestor;
    ++LayoutStats().OffsetSteps;
    // A cell's position already counts from the table, so adding its row's would count that twice.
    if (PlacesChildrenInTable(a)) continue;
    if (a->ScrollView) {
      // With Pos.Y 100 and ScrollY 30, a child at 40 lands at 110.
      x -= a->ScrollView->ScrollX();
      y -= a->ScrollView->ScrollY();
    }
    x += a->Pos.X;
    y += a->Pos.Y;
    if (HasViewportPosition(a)) return false;
  }
  return true;
}

TTavraPointF ChildrenOrigin(const TTavraRenderItem* box, float x, float y) {
  if (!box || PlacesChildrenInTable(box)) return MakePointF(x, y);
  float sx = 0, sy = 0;
  if (box->ScrollView) {
    sx = box->ScrollView->ScrollX();
    sy = box->ScrollView->ScrollY();
  }
  return MakePointF(x + box->Pos.X - sx, y + box->Pos.Y - sy);
}

TTavraPointF ContainingOffset(const TTavraRenderItem* item) {
  if (!item || HasViewportPosition(item)) return {};
  return ChildrenOffset(item->Parent);
}

TTavraPosition DocumentPosition(const TTavraRenderItem* item) {
  if (!item) return {};
  const TTavraPointF o = ContainingOffset(item);
  TTavraPosition p = item->Pos;
  p.X += o.X;
  p.Y += o.Y;
  return p;
}

TTavraPosition DocumentBorderBox(const TTavraRenderItem* item) {
  if (!item) return {};
  const TTavraPointF o = ContainingOffset(item);
  TTavraPosition p = item->BorderBox();
  p.X += o.X;
  p.Y += o.Y;
  return p;
}

}  // namespace tavra
