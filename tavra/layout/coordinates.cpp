#include "tavra/layout/coordinates.h"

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

TTavraPointF ContainingOffset(const TTavraRenderItem* item) {
  double x = 0, y = 0;
  for (const TTavraRenderItem* a = item ? item->Parent : nullptr; a; a = a->Parent) {
    if (PlacesChildrenInTable(a)) continue;
    if (a->ScrollView) {
      x -= a->ScrollView->ScrollX();
      y -= a->ScrollView->ScrollY();
    }
    x += a->Pos.X;
    y += a->Pos.Y;
  }
  return MakePointF(static_cast<float>(x), static_cast<float>(y));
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
