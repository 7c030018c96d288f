/*
 * Paints a table and finds the element or text at a point in it, working from the grid. PaintTable
 * runs once per phase: it opens the clip, lays down backgrounds in phase 1, then passes captions
 * and cells to the hooks. HitTestTable, FindInTable and TextInTable first bring the point into
 * content coordinates through TableLocal, whose offset is the reverse of the one PaintTable adds,
 * so the two must change together. Without a grid, painting does nothing and the queries find
 * nothing.
 */
#include "tavra/layout/tablepaint.h"

#include <algorithm>
#include <vector>

#include "tavra/dom/element.h"
#include "tavra/host/container.h"
#include "tavra/layout/scrollview.h"

namespace tavra {

namespace {

bool IsRowGroup(uint8_t d) {
  return d == kDisplayTableRowGroup || d == kDisplayTableHeaderGroup || d == kDisplayTableFooterGroup;
}

bool ClipsOverflow(const TTavraRenderItem& box) {
  return box.Element && box.Element->GetCss().Overflow != kOverflowVisible;
}

TTavraPointF ScrollOf(const TTavraRenderItem& box) {
  if (!box.ScrollView) return MakePointF(0, 0);
  return MakePointF(box.ScrollView->ScrollX(), box.ScrollView->ScrollY());
}

bool Displayed(const TTavraRenderItem& box) { return !box.Skip && TableDisplayOf(&box) != kDisplayNone; }

// The captions and cells of a table, in painting order.
std::vector<TTavraRenderItem*> TableBoxes(const TTavraRenderTable& table) {
  // Captions come first, then the cells row by row; FindInTable relies on that split. Slots with a
  // null Item add nothing.
  std::vector<TTavraRenderItem*> boxes;
  if (!table.Grid) return boxes;
  const TTavraTableGrid& g = *table.Grid;
  boxes = g.Captions;
  for (int32_t r = 0; r < g.RowCount; ++r)
    for (int32_t c = 0; c < g.ColCount; ++c)
      if (const TTavraTableCell* s = g.GetCell(c, r); s->Item) boxes.push_back(s->Item);
  return boxes;
}

// What a point query descends into below a box: a table's captions and cells (its rows
// and groups hold nothing of their own), another box's children.
std::vector<TTavraRenderItem*> QueryChildren(TTavraRenderItem& box) {
  if (auto* table = dynamic_cast<TTavraRenderTable*>(&box); table && table->Grid) return TableBoxes(*table);
  std::vector<TTavraRenderItem*> children;
  for (auto& child : box.Children) children.push_back(child.get());
  return children;
}

// The point (in box's parent coordinates) in the coordinates of box's children; false
// when the box clips its overflow and the point lies outside it.
bool IntoBox(const TTavraRenderItem& box, float x, float y, float& lx, float& ly) {
  // Pos is the content box, so over the padding or border of a clipping box the point reaches none
  // of its children. On false, lx and ly are left unset and must not be read.
  if (ClipsOverflow(box) && !box.Pos.Contains(x, y)) return false;
  const TTavraPointF s = ScrollOf(box);
  // Scrolling moves the content up and left, so the offset is added back: with Pos.Y 100, a scroll
  // of 30 and y 110, the point is at 110 - 100 + 30 = 40 in the content.
  lx = x - box.Pos.X + s.X;
  ly = y - box.Pos.Y + s.Y;
  return true;
}

TTavraPointF MapForChild(const TTavraTablePaintHooks& hooks, TTavraRenderItem& child, float x, float y) {
  // The result stays in the parent's coordinates, so it can be compared with the child's Pos.
  // Without the hook a transformed child is tested as if it had no transform.
  if (child.Element && child.Element->GetCss().HasTransform() && hooks.PointToLocal)
    return hooks.PointToLocal(child, x, y);
  return MakePointF(x, y);
}

// The element of the deepest box (text aside) under a point given in box's parent
// coordinates; box itself counts when withSelf is set. A walk down one path, no recursion.
TTavraElement* DeepestAt(const TTavraTablePaintHooks& hooks, TTavraRenderItem& start, float x, float y,
                         bool withSelf) {
  TTavraElement* result = nullptr;
  if (!Displayed(start)) return nullptr;
  // Decides only whether start's own element counts. The walk goes on below it either way, since
  // content may overflow the box.
  if (withSelf && TableBoxContains(start, x, y)) result = start.Element;
  TTavraRenderItem* current = &start;
  for (;;) {
    float lx, ly;
    if (!IntoBox(*current, x, y, lx, ly)) break;
    const std::vector<TTavraRenderItem*> children = QueryChildren(*current);
    TTavraRenderItem* found = nullptr;
    TTavraPointF at{};
    // Last child first, so among overlapping siblings the later one wins. The first one that
    // contains the point is final: if nothing deeper is hit, the walk does not come back to try
    // its siblings.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      // Text is found through its element's box; TextInTable finds the text itself.
      if (!Displayed(**it) || TableDisplayOf(*it) == kDisplayInlineText) continue;
      const TTavraPointF p = MapForChild(hooks, **it, lx, ly);
      if (TableBoxContains(**it, p.X, p.Y)) {
        found = *it;
        at = p;
        break;
      }
    }
    if (!found) break;
    result = found->Element;
    current = found;
    x = at.X;
    y = at.Y;
  }
  return result;
}

void PaintPartBackground(TTavraRenderItem& box, const TTavraTablePaintHooks& hooks, TTavraDeviceContext dc,
                         const TTavraPosition* clip, float ox, float oy) {
  TTavraPosition r = MakePosition(box.Pos.X + ox, box.Pos.Y + oy, box.Pos.Width, box.Pos.Height);
  // Written as !(Width > 0) so that a NaN size is rejected along with zero and negative ones.
  if (!box.Element || !(r.Width > 0) || !(r.Height > 0) || !TableBoxVisible(box)) return;
  if (clip && !r.Intersects(clip->X, clip->Y, clip->Width, clip->Height)) return;
  r.RoundToPixels();
  if (hooks.DrawPartBackground) hooks.DrawPartBackground(box, r);
  else box.Element->DrawBackground(dc, clip, &box, ox, oy);
}

// A table whose point queries may reject or shift a point: the local point, or false.
bool TableLocal(const TTavraRenderTable& table, float x, float y, float& lx, float& ly) {
  if (!table.Grid || !table.Element || table.Skip || TableDisplayOf(&table) == kDisplayNone) return false;
  return IntoBox(table, x, y, lx, ly);
}

}  // namespace

bool TableBoxVisible(const TTavraRenderItem& box) {
  return Displayed(box) && box.Element && box.Element->GetCss().Visibility == kVisibilityVisible;
}

bool TableBoxContains(const TTavraRenderItem& box, float x, float y) {
  std::vector<TTavraPosition> rects;
  box.GetBoxRects(rects);
  if (rects.empty()) return box.BorderBox().Contains(x, y);
  for (const TTavraPosition& r : rects)
    if (r.Contains(x, y)) return true;
  return false;
}

// Boxes are drawn only when visible and only in phase 1, but PaintBox is called for a hidden cell
// too and in every phase, as a hidden cell can hold visible descendants.
void PaintTable(TTavraRenderTable& table, const TTavraTablePaintHooks& hooks, TTavraDeviceContext dc,
                const TTavraPosition* clip, int32_t phase, int32_t z, float x, float y) {
  if (!table.Grid) return;
  TTavraTableGrid& g = *table.Grid;
  // The same offset and clip as the point queries.
  const TTavraPosition content = MakePosition(x + table.Pos.X, y + table.Pos.Y, table.Pos.Width, table.Pos.Height);
  const TTavraPointF scroll = ScrollOf(table);
  const float ox = content.X - scroll.X, oy = content.Y - scroll.Y;
  const bool clips = ClipsOverflow(table);
  TTavraPosition clipped = content;
  // Narrows the clip to the content box. If the clip ends at 50 and the content starts at 80, the
  // height would be -30 and is held at 0. With no clip given, clipped stays the whole content box.
  if (clips && clip) {
    const float left = std::max(clip->X, content.X), top = std::max(clip->Y, content.Y);
    const float right = std::min(clip->Right(), content.Right()), bottom = std::min(clip->Bottom(), content.Bottom());
    clipped = MakePosition(left, top, std::max(0.0f, right - left), std::max(0.0f, bottom - top));
  }
  const TTavraPosition* inner = clips ? &clipped : clip;
  // Paired with RestoreState at the end, so no return may come between the two.
  if (clips && hooks.Container) {
    hooks.Container->SaveState();
    hooks.Container->SetClip(TTavraBorderRadii(), content.X, content.Y, content.Width, content.Height);
  }
  auto drawBox = [&](TTavraRenderItem& box) {
    if (hooks.DrawBox) hooks.DrawBox(box, ox, oy);
    else if (box.Element) box.Element->Draw(dc, inner, &box, ox, oy);
  };
  auto paintBox = [&](TTavraRenderItem& box) {
    if (hooks.PaintBox) hooks.PaintBox(box, phase, z, ox, oy);
  };
  for (TTavraRenderItem* caption : g.Captions) {
    if (phase == 1 && TableBoxVisible(*caption)) drawBox(*caption);
    paintBox(*caption);
  }
  if (phase == 1) {
    auto part = [&](TTavraRenderItem& box) { PaintPartBackground(box, hooks, dc, inner, ox, oy); };
    table.WalkColumns(TTavraRenderTable::TColumnWalk::PaintGroupBackgrounds, 0, part);
    table.WalkColumns(TTavraRenderTable::TColumnWalk::PaintColumnBackgrounds, 0, part);
    for (auto& child : table.Children)
      if (IsRowGroup(TableDisplayOf(child.get()))) part(*child);
    for (int32_t r = 0; r < static_cast<int32_t>(g.Rows.size()); ++r) {
      // The hook answers for a whole run of rows. With r at 32 and 16 hidden rows, r becomes 47
      // and the loop's own step brings it to 48; a run that passes the last row just ends the
      // loop.
      if (const int32_t hidden = hooks.RowsHidden ? hooks.RowsHidden(r, oy) : 0) {
        r += hidden - 1;
        continue;
      }
      const TTavraTableRow& row = g.Rows[static_cast<size_t>(r)];
      if (!row.RowItem || !TableBoxVisible(*row.RowItem)) continue;
      if (hooks.DrawRowBackground) hooks.DrawRowBackground(*row.RowItem, ox, oy);
      else if (row.RowItem->Element) row.RowItem->Element->DrawBackground(dc, inner, row.RowItem, ox, oy);
    }
  }
  // Cells wait until the row backgrounds are all down. A cell reaching from row 2 into row 3 would
  // otherwise be covered by the background of row 3.
  for (int32_t r = 0; r < g.RowCount; ++r) {
    if (const int32_t hidden = hooks.RowsHidden ? hooks.RowsHidden(r, oy) : 0) {
      r += hidden - 1;
      continue;
    }
    for (int32_t c = 0; c < g.ColCount; ++c) {
      TTavraTableCell* s = g.GetCell(c, r);
      if (!s->Item) continue;
      if (phase == 1 && TableBoxVisible(*s->Item)) drawBox(*s->Item);
      paintBox(*s->Item);
    }
  }
  if (clips && hooks.Container) hooks.Container->RestoreState();
}

TTavraElement* HitTestTable(TTavraRenderTable& table, const TTavraTablePaintHooks& hooks, TTavraHitFilter filter,
                            void* data, float x, float y) {
  float lx, ly;
  if (!TableLocal(table, x, y, lx, ly)) return nullptr;
  auto ask = [&](TTavraRenderItem& box, const TTavraPointF& p) -> TTavraElement* {
    if (hooks.ElementAtPoint) return hooks.ElementAtPoint(box, filter, data, p.X, p.Y);
    // withSelf is false because a cell's own box has to pass the filter below before it is
    // returned.
    return DeepestAt(hooks, box, p.X, p.Y, false);
  };
  const std::vector<TTavraRenderItem*>& captions = table.Grid->Captions;
  for (auto it = captions.rbegin(); it != captions.rend(); ++it)
    if (TTavraElement* e = ask(**it, MapForChild(hooks, **it, lx, ly))) return e;
  const TTavraTableGrid& g = *table.Grid;
  for (int32_t r = g.RowCount - 1; r >= 0; --r)
    for (int32_t c = g.ColCount - 1; c >= 0; --c) {
      const TTavraTableCell* s = g.GetCell(c, r);
      if (!s->Item) continue;
      const TTavraPointF p = MapForChild(hooks, *s->Item, lx, ly);
      if (TTavraElement* e = ask(*s->Item, p)) return e;
      // Reached when nothing inside the cell answered. A null filter accepts the cell; a rejected
      // cell lets the search go on to earlier ones.
      if (TableBoxContains(*s->Item, p.X, p.Y) && (!filter || filter(data, s->Item))) return s->Item->Element;
    }
  return nullptr;
}

TTavraElement* FindInTable(TTavraRenderTable& table, const TTavraTablePaintHooks& hooks, float x, float y) {
  float lx, ly;
  if (!TableLocal(table, x, y, lx, ly)) return nullptr;
  const std::vector<TTavraRenderItem*> boxes = TableBoxes(table);
  const size_t captions = table.Grid->Captions.size();
  // Captions last to first, then cells from the last row and column back.
  std::vector<TTavraRenderItem*> order(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(captions));
  std::reverse(order.begin(), order.end());
  // With two captions k1, k2 and cells a, b, c, order becomes k2, k1, c, b, a. Stopping short of
  // rend by the caption count keeps the captions from being added twice.
  order.insert(order.end(), boxes.rbegin(), boxes.rend() - static_cast<std::ptrdiff_t>(captions));
  for (TTavraRenderItem* box : order) {
    const TTavraPointF p = MapForChild(hooks, *box, lx, ly);
    TTavraElement* e = hooks.FindAtPoint ? hooks.FindAtPoint(*box, p.X, p.Y) : DeepestAt(hooks, *box, p.X, p.Y, true);
    if (e) return e;
  }
  return nullptr;
}

TTavraElement* TextInTable(TTavraRenderTable& table, const TTavraTablePaintHooks& hooks, float x, float y) {
  float lx, ly;
  if (!TableLocal(table, x, y, lx, ly)) return nullptr;
  TTavraElement* best = nullptr;
  double score = 0;
  // Depth first in child order, with a stack of open boxes: each holds the point in its
  // children's coordinates and the next child to look at.
  struct TFrame {
    std::vector<TTavraRenderItem*> Kids;
    size_t Next;
    float X, Y;
  };
  std::vector<TFrame> stack;
  auto open = [&stack](TTavraRenderItem& b, const TTavraPointF& p) {
    float qx, qy;
    if (Displayed(b) && IntoBox(b, p.X, p.Y, qx, qy)) stack.push_back({QueryChildren(b), 0, qx, qy});
  };
  // Looks beyond the cell under the point, because the nearest text may lie in another one.
  for (TTavraRenderItem* box : TableBoxes(table)) {
    open(*box, MapForChild(hooks, *box, lx, ly));
    while (!stack.empty()) {
      TFrame& f = stack.back();
      if (f.Next >= f.Kids.size()) {
        stack.pop_back();
        continue;
      }
      // Next moves on before open can push a frame, since a push may relocate the stack and leave
      // f dangling. c and q stay good: they refer to the render item and a copied point, not to
      // the frame.
      TTavraRenderItem& c = *f.Kids[f.Next++];
      if (!Displayed(c)) continue;
      const TTavraPointF q = MapForChild(hooks, c, f.X, f.Y);
      if (TableDisplayOf(&c) != kDisplayInlineText) {
        open(c, q);  // f is not used after this
        continue;
      }
      // This also guarantees an element, so best is never set to null and !best below means that
      // no text was found so far.
      if (!TableBoxVisible(c)) continue;
      std::vector<TTavraPosition> rects;
      c.GetBoxRects(rects);
      if (rects.empty()) rects.push_back(c.Pos);
      for (const TTavraPosition& r : rects) {
        const double dx = q.X < r.X ? r.X - q.X : q.X > r.Right() ? q.X - r.Right() : 0;
        const double dy = q.Y < r.Y ? r.Y - q.Y : q.Y > r.Bottom() ? q.Y - r.Bottom() : 0;
        // A text 3 below the point scores 30000 and one 200 to the side at the same height scores
        // 200, so the second wins. On equal scores the earlier text stays.
        const double s = dy * 10000 + dx;
        if (!best || s < score) {
          best = c.Element;
          score = s;
        }
      }
    }
  }
  return best;
}

}  // namespace tavra
