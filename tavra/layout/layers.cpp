/*
 * Tells boxes apart by their computed style, turns a box's transform functions into one matrix,
 * and gathers the positioned boxes of a tree into z-ordered lists. The box predicates accept null
 * and answer false, so a child or parent can be passed unchecked. Update walks the tree with these
 * predicates and has to run before Find, which only looks up what the last build stored. The lists
 * hold plain pointers and own no box.
 */
#include "tavra/layout/layers.h"

#include <algorithm>
#include <cmath>

#include "tavra/css/computed.h"
#include "tavra/dom/element.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

bool IsBoxDisplayed(const TTavraRenderItem* c) {
  return c && !c->Skip && c->Element && c->Element->GetCss().Display != kDisplayNone;
}

bool IsPositionedBox(const TTavraRenderItem* box) {
  return box && box->Parent &&
         (box->Positioned || (box->Element && box->Element->GetCss().Position != kPositionStatic));
}

bool IsFixedBox(const TTavraRenderItem* c) {
  return c && c->Element && c->Element->GetCss().Position == kPositionFixed;
}

bool IsOutOfFlowBox(const TTavraRenderItem* c) {
  const uint8_t position = c && c->Element ? c->Element->GetCss().Position : uint8_t{kPositionStatic};
  return position == kPositionAbsolute || position == kPositionFixed;
}

bool IsOpacityGroup(const TTavraRenderItem* c) {
  const TTavraElement* e = c ? c->Element : nullptr;
  return e && e->GetCss().Opacity < 1 && !e->IsInlineLevel() && !e->IsFloated() && !IsPositionedBox(c);
}

bool IsBoxVisible(const TTavraRenderItem* box) {
  if (!IsBoxDisplayed(box)) return false;
  const TTavraElement* e = box->Element;
  // Text takes its visibility from the element around it.
  if (e->IsText() && e->GetParent()) e = e->GetParent();
  return e->GetCss().Visibility == kVisibilityVisible;
}

bool GetBoxTransform(const TTavraRenderItem* box, float ox, float oy, TTavraMatrix& matrix) {
  const TTavraElement* e = box ? box->Element : nullptr;
  if (!e || !e->GetCss().HasTransform()) return false;
  const TTavraCssProperties& css = e->GetCss();
  // Pos is the content box; with paddings and borders added, bw and bh measure the border box,
  // which percentage origins and translations resolve against.
  const float bw = box->Pos.Width + box->Paddings.Width() + box->Borders.Width();
  const float bh = box->Pos.Height + box->Paddings.Height() + box->Borders.Height();
  const float tx = ItemToPixels(e, css.TransformOriginX, bw), ty = ItemToPixels(e, css.TransformOriginY, bh);
  const float px = ox + box->Pos.X - box->Paddings.Left - box->Borders.Left + tx;
  const float py = oy + box->Pos.Y - box->Paddings.Top - box->Borders.Top + ty;
  TTavraMatrix m = MatrixIdentity();
  for (const TTavraTransformOp& op : *css.TransformOps) {
    TTavraMatrix f;
    switch (op.Kind) {
      case tkTranslate:
        f = MatrixTranslate(ItemToPixels(e, op.TranslateX, bw), ItemToPixels(e, op.TranslateY, bh));
        break;
      case tkScale: f = MatrixScale(op.A, op.B); break;
      case tkRotate: f = MatrixRotate(op.A); break;
      case tkSkew: f = MatrixSkew(op.A, op.B); break;
      case tkMatrix: f = TTavraMatrix{op.A, op.B, op.C, op.D, op.E, op.F}; break;
      default: continue;
    }
    m = MatrixMultiply(m, f);
  }
  // The right-hand factor acts first: the origin point goes to 0, the functions apply there, and
  // the point is moved back.
  matrix = MatrixMultiply(MatrixTranslate(px, py), MatrixMultiply(m, MatrixTranslate(-px, -py)));
  return true;
}

bool IsDegenerateMatrix(const TTavraMatrix& m) {
  const double v[6] = {m.a, m.b, m.c, m.d, m.e, m.f};
  for (double x : v)
    if (!std::isfinite(x) || std::fabs(x) > 1e7) return true;
  const double det = v[0] * v[3] - v[1] * v[2];
  // The limit grows with the entries, so a small even scale still passes: at 0.001 the determinant
  // is 1e-6 against a limit near 2e-15. A scale of 1 by 0 has determinant 0 and is degenerate.
  return std::fabs(det) <= 1e-9 * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
}

void TTavraLayerPlan::Update(const TTavraRenderItem* root) {
  if (root == root_ && CurrentLayoutPass() == pass_) return;
  layers_.clear();
  root_ = root;
  pass_ = CurrentLayoutPass();
  ++builds_;
  if (!root) return;
  // One walk, no recursion.
  struct TPending {
    TTavraRenderItem* Box;
    const TTavraRenderItem* Owner;
  };
  std::vector<TPending> pending{{const_cast<TTavraRenderItem*>(root), nullptr}};
  while (!pending.empty()) {
    const TPending p = pending.back();
    pending.pop_back();
    TTavraRenderItem* b = p.Box;
    // A box is listed in the layer around it before it becomes an owner itself; the root has no
    // owner and so is not listed.
    if (p.Owner && IsPositionedBox(b)) {
      const int32_t z = b->Element ? b->Element->GetCss().ZIndex() : 0;
      layers_[p.Owner].push_back({b, z});
    }
    const TTavraRenderItem* owner = (b == root || IsPositionedBox(b) || IsOpacityGroup(b)) ? b : p.Owner;
    // Pushed last child first, so that the stack yields document order, which the stable sort
    // relies on. A child not displayed drops out with its whole subtree.
    for (auto it = b->Children.rbegin(); it != b->Children.rend(); ++it)
      if (IsBoxDisplayed(it->get())) pending.push_back({it->get(), owner});
  }
  // Document order within a z-index: a stable merge sort of each list.
  for (auto& [owner, list] : layers_)
    std::stable_sort(list.begin(), list.end(),
                     [](const TTavraLayerEntry& a, const TTavraLayerEntry& b) { return a.ZIndex < b.ZIndex; });
}

const std::vector<TTavraLayerEntry>* TTavraLayerPlan::Find(const TTavraRenderItem* owner) const {
  const auto found = layers_.find(owner);
  return found == layers_.end() ? nullptr : &found->second;
}

}  // namespace tavra
