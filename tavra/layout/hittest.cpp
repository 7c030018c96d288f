/*
 * Finds the box or the text run under a point by walking the render tree against paint order, so
 * that what is painted last answers first. An origin and the point travel down together: each
 * level passes on the origin of its children, and a transformed box is searched by mapping the
 * point through the inverse transform instead of moving the box. A box search refreshes the layer
 * plan, then alternates between positioned layers and the in-flow phases, and each layer entry
 * starts a nested search of the same kind. Text searches skip the plan and walk children directly,
 * either stopping at a run that holds the point or scoring runs by distance in state kept on the
 * tester.
 */
#include "tavra/layout/hittest.h"

#include <algorithm>
#include <vector>

#include "tavra/base/matrix.h"
#include "tavra/css/computed.h"
#include "tavra/dom/element.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/positioned.h"
#include "tavra/layout/renderitem.h"
#include "tavra/layout/table.h"
#include "tavra/layout/tablepaint.h"

namespace tavra {

namespace {

bool IsTextBox(const TTavraRenderItem* c) { return c->Element->GetCss().Display == kDisplayInlineText; }

// Maps the point through the inverse of c's transform at origin (x, y). False when the
// transform hides c (degenerate); a matrix without inverse sends the point nowhere.
bool ToLocal(const TTavraRenderItem* c, float x, float y, float& px, float& py) {
  TTavraMatrix m;
  // Without a transform px and py are left as they are, so the caller must have filled them with
  // the point beforehand.
  if (!GetBoxTransform(c, x, y, m)) return true;
  if (IsDegenerateMatrix(m)) return false;
  TTavraMatrix inverse;
  if (!MatrixInvert(m, inverse)) {
    px = py = -1e20f;
    return true;
  }
  MatrixTransformPoint(inverse, px, py, px, py);
  return true;
}

}  // namespace

// The origin (x, y) is that of the space c is placed in, and (px, py) must already be mapped
// through c's transform. Visibility is tested here and not on the way down, so a displayed box
// that is not visible can still yield a hit on its descendants.
bool BoxContainsPoint(const TTavraRenderItem* c, float x, float y, float px, float py) {
  if (!IsBoxVisible(c)) return false;
  const uint8_t display = c->Element->GetCss().Display;
  // An inline box may be split over several lines, and one enclosing rectangle would also claim
  // the gaps beside its fragments, so each rectangle is tested by itself.
  if (display == kDisplayInline || display == kDisplayTableRow) {
    std::vector<TTavraPosition> rects;
    c->GetBoxRects(rects);
    for (const TTavraPosition& r : rects)
      if (r.Contains(px - x, py - y)) return true;
    return false;
  }
  // A cut run also covers the pieces in More. Its own box is not among the tests here and falls
  // through to the return below.
  if (display == kDisplayInlineText)
    if (const TTavraTextCut* cut = TextCutOf(c))
      for (const TTavraTextPiece& piece : cut->More)
        if (piece.Pos.Contains(px - x, py - y)) return true;
  return c->BorderBox().Contains(px - x, py - y);
}

// Tells whether b's overflow clip hides its contents at the point. It says nothing about b's own
// box, which callers test separately.
bool ClipExcludesPoint(const TTavraRenderItem* b, float x, float y, float px, float py) {
  const TTavraElement* e = b->Element;
  if (!e) return false;
  const TTavraCssProperties& css = e->GetCss();
  if ((css.Overflow == kOverflowVisible && css.OverflowX == kOverflowVisible) || css.Display == kDisplayInline)
    return false;
  // Pos is the content box, so the paddings are added to reach the clip edge. With x = 100, Pos.X
  // = 20, a width of 50 and paddings of 5 on each side, the clip runs from 115 to 175.
  const TTavraPosition r = MakePosition(x + b->Pos.X - b->Paddings.Left, y + b->Pos.Y - b->Paddings.Top,
                                        b->Pos.Width + b->Paddings.Width(), b->Pos.Height + b->Paddings.Height());
  if (css.Overflow != kOverflowVisible) return !r.Contains(px, py);
  // Here OverflowX alone clips, so a point above or below the box still passes. The right edge is
  // exclusive: in the example above 115 is inside and 175 is outside.
  return px < r.X || px >= r.Right();
}

TTavraRenderItem* TTavraHitTester::ItemAtPoint(const TTavraRenderItem* root, float x, float y, float clientX,
                                               float clientY) {
  // The plan must match the tree before the search, since HitLayer takes its entries from it.
  plan_.Update(root);
  if (!IsBoxDisplayed(root)) return nullptr;
  auto* b = const_cast<TTavraRenderItem*>(root);
  // The two points are the same spot in root's space and in client space, so their difference is
  // root's origin in client space. With y = 700 and clientY = 100 the origin lies at -600.
  const float ox = clientX - x, oy = clientY - y;
  const TPoint p{clientX, clientY};
  if (TTavraRenderItem* r = HitStacked(b, true, ox, oy, p)) return r;
  return BoxContainsPoint(b, ox, oy, p.X, p.Y) ? b : nullptr;
}

TTavraElement* TTavraHitTester::ElementAtPoint(const TTavraRenderItem* root, float x, float y, float clientX,
                                               float clientY) {
  const TTavraRenderItem* item = ItemAtPoint(root, x, y, clientX, clientY);
  return item ? item->Element : nullptr;
}

// Searches b's contents but not b's own box, which the caller tests after a null result. The order
// is layers at zero or above, inline content (phase 3), floats (2), blocks (1), then negative
// layers. Floats and atomic inlines pass withPositioned as false, leaving positioned boxes inside
// them to a layer list.
TTavraRenderItem* TTavraHitTester::HitStacked(TTavraRenderItem* b, bool withPositioned, float x, float y, TPoint p) {
  if (!IsBoxDisplayed(b)) return nullptr;
  if (withPositioned)
    if (TTavraRenderItem* r = HitLayer(b, false, x, y, p)) return r;
  for (int phase = 3; phase >= 1; --phase)
    if (TTavraRenderItem* r = HitPhase(b, phase, x, y, p)) return r;
  if (withPositioned) return HitLayer(b, true, x, y, p);
  return nullptr;
}

TTavraRenderItem* TTavraHitTester::HitPhase(TTavraRenderItem* b, int phase, float x, float y, TPoint p) {
  if (ClipExcludesPoint(b, x, y, p.X, p.Y)) return nullptr;
  // A table answers for its captions and cells whole, once: the first phase searched.
  if (auto* table = dynamic_cast<TTavraRenderTable*>(b); table && table->Grid)
    return phase == 3 ? HitTable(table, x, y, p) : nullptr;
  const TTavraPointF o = ChildrenOrigin(b, x, y);
  // Later siblings paint over earlier ones within a phase, hence the reverse walk.
  for (auto it = b->Children.rbegin(); it != b->Children.rend(); ++it) {
    TTavraRenderItem* c = it->get();
    ++stats_.ChildVisits;
    // Text runs are passed over, so a point on text is answered by the box around it.
    if (!IsBoxDisplayed(c) || IsTextBox(c)) continue;
    const TTavraElement* e = c->Element;
    const bool group = IsOpacityGroup(c);
    // Positioned boxes are reached through HitLayer. An opacity group is searched as one unit in
    // phase 1, so inline content and floats around it are asked before it.
    if (IsPositionedBox(c) || (group && phase != 1)) continue;
    // Each child maps its own copy, or one child's transform would carry over to its siblings.
    TPoint q = p;
    if (!ToLocal(c, o.X, o.Y, q.X, q.Y)) continue;
    auto own = [&]() { return BoxContainsPoint(c, o.X, o.Y, q.X, q.Y) ? c : nullptr; };
    const bool floated = e->IsFloated(), inlineLevel = e->IsInlineLevel(), atomic = e->IsAtomicInline();
    TTavraRenderItem* r = nullptr;
    // Reverse of painting: what a child paints over its own box is searched first.
    if (group) {
      r = HitStacked(c, true, o.X, o.Y, q);
      if (!r) r = own();
    } else if (phase == 2 && floated) {
      r = HitStacked(c, false, o.X, o.Y, q);
      if (!r) r = own();
    } else if (phase == 3 && inlineLevel && !floated && atomic) {
      r = HitStacked(c, false, o.X, o.Y, q);
      if (!r) r = own();
    } else {
      // The phase goes down through in-flow boxes before the next phase starts. A float inside one
      // block is thus found in phase 2, ahead of the background of a following block that overlaps
      // it, which waits for phase 1.
      if (!floated && !atomic) r = HitPhase(c, phase, o.X, o.Y, q);
      if (!r && ((phase == 1 && !inlineLevel && !floated) || (phase == 3 && inlineLevel && !floated))) r = own();
    }
    if (r) return r;
  }
  return nullptr;
}

TTavraRenderItem* TTavraHitTester::HitLayer(TTavraRenderItem* b, bool negative, float x, float y, TPoint p) {
  const std::vector<TTavraLayerEntry>* found = plan_.Find(b);
  if (!found) return nullptr;
  // The split relies on negative entries coming first. For z-indexes -1, 0, 0, 5 the negative pass
  // takes the first entry, and the other pass goes from 5 back to the earlier 0.
  const auto split = std::partition_point(found->begin(), found->end(),
                                          [](const TTavraLayerEntry& entry) { return entry.ZIndex < 0; });
  const auto first = negative ? found->begin() : split, last = negative ? split : found->end();
  if (first == last || ClipExcludesPoint(b, x, y, p.X, p.Y)) return nullptr;
  const TTavraPointF bo = ChildrenOrigin(b, x, y);
  // The boxes between b and the listed box, entered as painting opens them: the origin of
  // their children, the point mapped through their transforms, and whether their clip or
  // a degenerate transform leaves the point out. Shared from one listed box to the next
  // as far as their paths agree.
  struct TOpen {
    TTavraRenderItem* Box;
    float X, Y;
    TPoint P;
    bool Out;
  };
  std::vector<TOpen> open;
  std::vector<TTavraRenderItem*> path;
  bool openClips = true;
  for (auto it = last; it != first;) {
    --it;
    ++stats_.LayerEntries;
    TTavraRenderItem* c = it->Box;
    path.clear();
    for (TTavraRenderItem* a = c->Parent; a && a != b; a = a->Parent) path.push_back(a);
    // The parent walk collects the innermost box first; reversed, index 0 is the box nearest b, as
    // in open.
    std::reverse(path.begin(), path.end());
    // As painting: the boxes between an absolute or fixed box and its layer do not clip it.
    const bool clips = !IsOutOfFlowBox(c);
    size_t common = 0;
    // Out depends on whether clips were applied, so entries are reused only for the same setting.
    // After path A, B, C, the path A, B, D keeps two entries and opens one.
    if (clips == openClips)
      while (common < open.size() && common < path.size() && open[common].Box == path[common]) ++common;
    open.resize(common);
    openClips = clips;
    for (size_t i = common; i < path.size(); ++i) {
      TTavraRenderItem* a = path[i];
      const float px = i == 0 ? bo.X : open[i - 1].X, py = i == 0 ? bo.Y : open[i - 1].Y;
      TOpen entry{a, px, py, i == 0 ? p : open[i - 1].P, i > 0 && open[i - 1].Out};
      // Once a box is out, everything below it is out too, and its origin and point are no longer
      // needed.
      if (!entry.Out) {
        entry.Out = !ToLocal(a, px, py, entry.P.X, entry.P.Y) ||
                    (clips && ClipExcludesPoint(a, px, py, entry.P.X, entry.P.Y));
        const TTavraPointF ao = ChildrenOrigin(a, px, py);
        entry.X = ao.X;
        entry.Y = ao.Y;
      }
      open.push_back(entry);
      ++stats_.PathSteps;
    }
    if (!open.empty() && open.back().Out) continue;
    const TPoint cp = open.empty() ? p : open.back().P;
    if (TTavraRenderItem* r = HitPositioned(c, open.empty() ? bo.X : open.back().X, open.empty() ? bo.Y : open.back().Y, cp))
      return r;
  }
  return nullptr;
}

TTavraRenderItem* TTavraHitTester::HitPositioned(TTavraRenderItem* c, float x, float y, TPoint p) {
  // A fixed box is painted from the viewport origin.
  if (IsFixedBox(c)) x = y = 0;
  // A sticky box is searched where painting moves it for the same scroll position.
  if (c->Element->GetCss().Position == kPositionSticky) {
    // Painting moves the box, so the point moves the opposite way: for a shift of 30, a point at
    // 130 is tested at 100. This comes before ToLocal because the shift lies outside the box's own
    // transform.
    const TTavraPointF shift = StickyOffset(*c, viewportWidth_, viewportHeight_, x, y);
    p.X -= shift.X;
    p.Y -= shift.Y;
  }
  if (!ToLocal(c, x, y, p.X, p.Y)) return nullptr;
  if (TTavraRenderItem* r = HitStacked(c, true, x, y, p)) return r;
  return BoxContainsPoint(c, x, y, p.X, p.Y) ? c : nullptr;
}

// A table asks its captions and cells, as it places them, rather than its row groups and
// rows: the spacing between cells belongs to the table itself.
TTavraRenderItem* TTavraHitTester::HitTable(TTavraRenderTable* table, float x, float y, TPoint p) {
  const TTavraPointF o = ChildrenOrigin(table, x, y);
  TTavraRenderItem* found = nullptr;
  TTavraTablePaintHooks hooks;
  // The hook can return just an element, so the item itself is passed out through found. Its point
  // is relative to the children's origin, which is added back for the search.
  hooks.ElementAtPoint = [&](TTavraRenderItem& box, TTavraHitFilter, void*, float lx, float ly) -> TTavraElement* {
    const TPoint q{lx + o.X, ly + o.Y};
    found = HitStacked(&box, true, o.X, o.Y, q);
    if (!found && BoxContainsPoint(&box, o.X, o.Y, q.X, q.Y)) found = &box;
    return found ? found->Element : nullptr;
  };
  hooks.PointToLocal = [&](TTavraRenderItem& box, float lx, float ly) {
    float qx = lx + o.X, qy = ly + o.Y;
    if (!ToLocal(&box, o.X, o.Y, qx, qy)) qx = qy = -1e20f;  // hidden: nothing there
    return MakePointF(qx - o.X, qy - o.Y);
  };
  // The filter sees the cell whose own box is the answer.
  auto keep = [](void* data, TTavraRenderItem* box) {
    *static_cast<TTavraRenderItem**>(data) = box;
    return true;
  };
  if (!HitTestTable(*table, hooks, keep, &found, p.X - x, p.Y - y)) return nullptr;
  return found;
}

// Works like HitTable, but asks each box for a text run and ignores the boxes' own areas.
TTavraRenderItem* TTavraHitTester::FindTableText(TTavraRenderTable* table, float x, float y, TPoint p) {
  const TTavraPointF o = ChildrenOrigin(table, x, y);
  TTavraRenderItem* found = nullptr;
  TTavraTablePaintHooks hooks;
  hooks.FindAtPoint = [&](TTavraRenderItem& box, float lx, float ly) -> TTavraElement* {
    found = FindText(&box, o.X, o.Y, TPoint{lx + o.X, ly + o.Y});
    return found ? found->Element : nullptr;
  };
  hooks.PointToLocal = [&](TTavraRenderItem& box, float lx, float ly) {
    float qx = lx + o.X, qy = ly + o.Y;
    if (!ToLocal(&box, o.X, o.Y, qx, qy)) qx = qy = -1e20f;
    return MakePointF(qx - o.X, qy - o.Y);
  };
  return FindInTable(*table, hooks, p.X - x, p.Y - y) ? found : nullptr;
}

// Text runs: the space of a box's children, fixed boxes from the viewport origin as
// painting places them.
TTavraRenderItem* TTavraHitTester::FindText(TTavraRenderItem* b, float x, float y, TPoint p) {
  if (!IsBoxDisplayed(b) || ClipExcludesPoint(b, x, y, p.X, p.Y)) return nullptr;
  const TTavraPointF o = ChildrenOrigin(b, x, y);
  for (auto it = b->Children.rbegin(); it != b->Children.rend(); ++it) {
    TTavraRenderItem* c = it->get();
    ++stats_.ChildVisits;
    if (!IsBoxDisplayed(c)) continue;
    const float cx = IsFixedBox(c) && IsPositionedBox(c) ? 0 : o.X, cy = IsFixedBox(c) && IsPositionedBox(c) ? 0 : o.Y;
    TPoint q = p;
    if (!ToLocal(c, cx, cy, q.X, q.Y)) continue;
    auto* table = dynamic_cast<TTavraRenderTable*>(c);
    if (IsTextBox(c)) {
      if (BoxContainsPoint(c, cx, cy, q.X, q.Y)) return c;
    } else if (table && table->Grid) {
      if (TTavraRenderItem* r = FindTableText(table, cx, cy, q)) return r;
    } else if (TTavraRenderItem* r = FindText(c, cx, cy, q)) {
      return r;
    }
  }
  return nullptr;
}

// Unlike FindText this visits every run it can reach, since a later one may be closer. A subtree
// whose clip leaves the point out offers no candidates.
void TTavraHitTester::NearestText(TTavraRenderItem* b, float x, float y, TPoint p) {
  if (!IsBoxDisplayed(b) || ClipExcludesPoint(b, x, y, p.X, p.Y)) return;
  const TTavraPointF o = ChildrenOrigin(b, x, y);
  for (const auto& child : b->Children) {
    TTavraRenderItem* c = child.get();
    ++stats_.ChildVisits;
    if (!IsBoxDisplayed(c)) continue;
    const float cx = IsFixedBox(c) && IsPositionedBox(c) ? 0 : o.X, cy = IsFixedBox(c) && IsPositionedBox(c) ? 0 : o.Y;
    TPoint q = p;
    if (!ToLocal(c, cx, cy, q.X, q.Y)) continue;
    if (!IsTextBox(c)) {
      NearestText(c, cx, cy, q);
      continue;
    }
    if (!IsBoxVisible(c)) continue;
    auto consider = [&](const TTavraPosition& at) {
      const double left = cx + at.X, top = cy + at.Y;
      const double dx = q.X < left ? left - q.X : (q.X > left + at.Width ? q.X - left - at.Width : 0);
      const double dy = q.Y < top ? top - q.Y : (q.Y > top + at.Height ? q.Y - top - at.Height : 0);
      // Vertical distance dominates: a run 300 to the side on the same line scores 300 and beats
      // one just 1 below, which scores 10000. Inside a run the score is 0, and on a tie the
      // earlier run stays.
      const double score = dy * 10000 + dx;
      if (!best_ || score < bestScore_) {
        best_ = c;
        bestScore_ = score;
      }
    };
    consider(c->Pos);
    if (const TTavraTextCut* cut = TextCutOf(c))
      for (const TTavraTextPiece& piece : cut->More) consider(piece.Pos);
  }
}

// Gives an empty hit when no run lies under the point; TextAtPoint takes the nearest one instead.
TTavraTextHit TTavraHitTester::FindAtPoint(const TTavraRenderItem* root, float x, float y, float clientX,
                                           float clientY) {
  TTavraTextHit hit;
  if (!root) return hit;
  hit.Item = FindText(const_cast<TTavraRenderItem*>(root), clientX - x, clientY - y, TPoint{clientX, clientY});
  if (hit.Item) hit.Element = hit.Item->Element;
  return hit;
}

TTavraTextHit TTavraHitTester::TextAtPoint(const TTavraRenderItem* root, float x, float y, float clientX,
                                           float clientY) {
  TTavraTextHit hit;
  if (!root) return hit;
  // A null best_ makes the first candidate win whatever its score, so a result left from an
  // earlier call would distort this one.
  best_ = nullptr;
  bestScore_ = 0;
  NearestText(const_cast<TTavraRenderItem*>(root), clientX - x, clientY - y, TPoint{clientX, clientY});
  hit.Item = best_;
  if (best_) hit.Element = best_->Element;
  // Cleared again so that the tester holds no pointer into the tree between calls.
  best_ = nullptr;
  return hit;
}

}  // namespace tavra
