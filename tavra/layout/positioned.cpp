#include "tavra/layout/positioned.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "tavra/css/computed.h"
#include "tavra/dom/element.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/renderitem.h"
#include "tavra/layout/scrollview.h"

namespace tavra {

namespace {

uint8_t PositionOf(const TTavraRenderItem* box) {
  return box && box->Element ? box->Element->GetCss().Position : static_cast<uint8_t>(kPositionStatic);
}

bool IsOutOfFlow(uint8_t position) { return position == kPositionAbsolute || position == kPositionFixed; }

// The padding box of an inline box as a containing block, in its children's space: from
// the start of its first fragment to the end of its last (it has no rectangle of its own).
bool InlinePaddingBox(const TTavraRenderItem* k, TTavraPosition& box) {
  if (!k || !k->Element || k->Element->GetCss().Display != kDisplayInline || k->Element->IsFloated()) return false;
  std::vector<TTavraPosition> fragments;
  k->GetBoxRects(fragments);
  if (fragments.empty()) return false;
  const TTavraPosition &first = fragments.front(), &last = fragments.back();
  const float left = first.X + k->Borders.Left, top = first.Y + k->Borders.Top;
  const float right = last.X + last.Width - k->Borders.Right, bottom = last.Y + last.Height - k->Borders.Bottom;
  box = MakePosition(left, top, std::max(0.0f, right - left), std::max(0.0f, bottom - top));
  return true;
}

bool Scrolls(uint8_t overflow) { return overflow == kOverflowScroll || overflow == kOverflowAuto; }

float Px(const TTavraRenderItem& c, const TTavraCssLength& length, float base) {
  return ItemToPixels(c.Element, length, base);
}

// One axis of an absolute or fixed box: the specified lengths and the used edges.
struct TAxis {
  const TTavraCssLength *Start, *End, *Size, *MarginStart, *MarginEnd, *Max;
  float* MStart;
  float* MEnd;
  float Edges;        // paddings and borders of the axis
  float ContentSize;  // the content size the in-flow layout gave
  float CbSize;
  float Static;       // the margin-box start of the in-flow layout, in containing-block space
  bool Horizontal;
  // Horizontal axis only: the outer width of a box sized to its content that has the
  // given outer room.
  std::function<float(float room)> Fit;
};

// Outer size H and margin-box start T of one axis (the table of insets, size and margins).
void SolveAxis(const TTavraRenderItem& c, TAxis& a, float& outer, float& start) {
  const bool startSet = !a.Start->IsKeyword(), endSet = !a.End->IsKeyword(), sizeSet = !a.Size->IsKeyword();
  const bool autoStart = a.MarginStart->IsKeyword(), autoEnd = a.MarginEnd->IsKeyword();
  const float s = startSet ? Px(c, *a.Start, a.CbSize) : 0;
  const float e = endSet ? Px(c, *a.End, a.CbSize) : 0;
  auto zeroAutoMargins = [&] {
    if (autoStart) *a.MStart = 0;
    if (autoEnd) *a.MEnd = 0;
  };
  auto mbp = [&] { return *a.MStart + *a.MEnd + a.Edges; };
  auto outerFor = [&] {
    const float size = Px(c, *a.Size, a.CbSize);
    return a.Horizontal ? OuterWidthFor(c, size, a.CbSize) : OuterHeightFor(c, size, a.CbSize);
  };
  if (startSet && endSet && sizeSet) {
    outer = outerFor();
    const float free = a.CbSize - outer - s - e;
    if (autoStart && autoEnd) {
      float share = free * 0.5f;
      if (a.Horizontal && share < 0) {
        *a.MStart = 0;
        *a.MEnd = free;
      } else {
        *a.MStart = share;
        *a.MEnd = free - share;
      }
      outer += free;
    } else if (autoStart) {
      *a.MStart = free;
      outer += free;
    } else if (autoEnd) {
      *a.MEnd = free;
      outer += free;
    }
    start = s;
    return;
  }
  zeroAutoMargins();
  if (startSet && endSet) {
    // Both insets set, size auto.
    const int autos = (autoStart ? 1 : 0) + (autoEnd ? 1 : 0);
    if (!c.Element->IsReplaced()) {
      outer = a.CbSize - s - e;
    } else {
      outer = a.ContentSize + mbp();
      const float free = a.CbSize - s - e - a.ContentSize - mbp();
      if (autos > 0 && (free > 0 || (a.Horizontal && free != 0))) {
        if (autoStart) *a.MStart = free / static_cast<float>(autos);
        if (autoEnd) *a.MEnd = free / static_cast<float>(autos);
        outer += free;
      }
    }
    if (!a.Max->IsKeyword()) {
      // The content's maximum: a border box's max-width holds its paddings and borders too.
      const bool borderBox = c.Element->GetCss().BoxSizing == kBoxSizingBorderBox;
      const float max = std::max(Px(c, *a.Max, a.CbSize) - (borderBox ? a.Edges : 0.0f), 0.0f);
      const float m = mbp();
      if (max < outer - m) {
        if (autos > 0) {
          const float excess = (outer - m - max) / static_cast<float>(autos);
          if (autoStart) *a.MStart = excess;
          if (autoEnd) *a.MEnd = excess;
        }
        outer = max + mbp();
      }
    }
    start = s;
    return;
  }
  const float flow = a.ContentSize + mbp();
  outer = sizeSet ? outerFor() : flow;
  // Sized to its content, the box has the room its insets leave, an auto inset none when
  // the other is set, and both auto the room from its static place on. It never gets less
  // than its content's min-content width.
  if (!sizeSet && a.Fit && !c.Element->IsReplaced()) {
    const float from = startSet ? s : endSet ? 0.0f : a.Static;
    const float fitted = a.Fit(a.CbSize - from - e);
    if (fitted != outer) {
      const float edges = c.Element->GetCss().BoxSizing == kBoxSizingBorderBox ? a.Edges : 0;
      outer = OuterWidthFor(c, fitted - mbp() + edges, a.CbSize);
    }
  }
  if (startSet) start = s;
  else if (endSet) start = a.CbSize - outer - e;
  else start = a.Static;
}

// Places one absolute or fixed box filed with b: finds its containing block (the viewport for
// a fixed box or one filed with the root), solves offsets, size and margins on each axis, and lays the box out again
// when its size changed.
void PlaceOne(TTavraRenderItem* b, const TTavraOffset& bOffset, TTavraRenderItem* c, const TTavraPositionedHost& host) {
  const TTavraCssProperties& css = c->Element->GetCss();
  const bool fixed = css.Position == kPositionFixed;
  TTavraContainingBlock cb;
  cb.Init();
  if (fixed || (!b->Parent && PositionOf(b) == kPositionStatic)) {
    cb.Width.Value = host.ViewportWidth;
    cb.Height.Value = host.ViewportHeight;
  } else {
    cb.Width.Value = b->Pos.Width + b->Paddings.Width();
    cb.Height.Value = b->Pos.Height + b->Paddings.Height();
  }
  TTavraPointF o = ContainingBlockOffset(b, bOffset, c);
  if (TTavraPosition box; !fixed && InlinePaddingBox(b, box)) {
    cb.Width.Value = box.Width;
    cb.Height.Value = box.Height;
    o.X -= b->Paddings.Left + box.X;
    o.Y -= b->Paddings.Top + box.Y;
  }
  bool resized = false;
  // Its static place is where its margin box stood in flow, whatever edges it had there.
  const float staticX = c->Pos.X - c->LeftEdges() + o.X, staticY = c->Pos.Y - c->TopEdges() + o.Y;
  // Its percentage edges are shares of its containing block's width, which the layout in
  // flow did not know (it had its parent's content width).
  const float inFlowEdges = c->Paddings.Width() + c->Borders.Width() + c->Margins.Width();
  c->ResolveEdges(cb.Width.Value);
  // Fitted in flow with other edges, it is fitted to the room again.
  const bool refit = c->Paddings.Width() + c->Borders.Width() + c->Margins.Width() != inFlowEdges;
  // Not laid out in flow, it is laid out here, and sized from its measurements.
  const bool placedStatically = c->InFlow == TTavraRenderItem::kPlacedStatically;

  const bool borderBox = css.BoxSizing == kBoxSizingBorderBox;
  float outer = 0, start = 0;
  // The width first: a box sized to its content that the insets narrow grows taller.
  TAxis h{&css.Left,       &css.Right,       &css.Width, &css.MarginLeft, &css.MarginRight, &css.MaxWidth,
          &c->Margins.Left, &c->Margins.Right, c->Paddings.Width() + c->Borders.Width(), c->Pos.Width,
          cb.Width.Value, staticX, true, nullptr};
  bool remeasured = false;
  if (c->InFlow != TTavraRenderItem::kFittedInFlow || refit) h.Fit = [c, &cb, &remeasured](float room) {
    // What it asks for within the room, but no less than its min-content width, from what
    // the measuring layouts ask for: its percentages count as none there (a max-width too,
    // which its width at no room would have taken as 0). A layout at the room would have
    // what takes a share of the room (a table with percentage columns) ask for all of it.
    remeasured = true;
    const float margins = c->Margins.Width();
    const TTavraPosition pos = c->Pos;
    const TTavraMargins inMargins = c->Margins, inPaddings = c->Paddings, inBorders = c->Borders;
    auto measured = [&](float width) {
      return c->DoLayout(cb.WithWidth(4, width), nullptr, false, 0, 0) -
             (c->Margins.Width() + c->Paddings.Width() + c->Borders.Width()) + inPaddings.Width() +
             inBorders.Width() + margins;
    };
    float fitted = measured(kUnboundedWidth);
    if (fitted > room) fitted = std::max(room, measured(0));
    // The layout that follows imposes the width and keeps these edges.
    c->Pos = pos;
    c->Margins = inMargins;
    c->Paddings = inPaddings;
    c->Borders = inBorders;
    return fitted;
  };
  SolveAxis(*c, h, outer, start);
  const float x = start + c->Margins.Left + c->Paddings.Left + c->Borders.Left;
  // Insets wider than the containing block leave no width, not a negative one.
  const float width = std::max(outer - (c->Margins.Width() + h.Edges), 0.0f);
  // The height the content takes at the width, when a layout for it gave it: then a height
  // that stays so needs no layout more.
  float laidHeight = -1;
  // What the layouts below answer from memory at another layout (not the measurements).
  const uint64_t deferred = LayoutStats().Deferred;
  if (c->Pos.Width != width || remeasured || placedStatically) {
    resized = true;
    const bool contentHeight = css.Height.IsKeyword() && (css.Top.IsKeyword() || css.Bottom.IsKeyword());
    if (contentHeight && !c->Element->IsReplaced()) {
      // Its content's height at that width; not laid out in flow, its own absolutely
      // positioned children are put at their places by this layout.
      const TTavraPosition pos = c->Pos;
      const float w = width + (borderBox ? c->Paddings.Width() + c->Borders.Width() : 0);
      c->DoLayout(cb.WithWidth(1, w), nullptr, !placedStatically, pos.X - c->LeftEdges(), pos.Y - c->TopEdges());
      const float height = c->Pos.Height;
      c->Pos = pos;
      c->Pos.Height = height;
      if (placedStatically) laidHeight = height;
    }
    c->Pos.Width = width;
  }
  c->Pos.X = x;

  TAxis v{&css.Top,       &css.Bottom,       &css.Height, &css.MarginTop, &css.MarginBottom, &css.MaxHeight,
          &c->Margins.Top, &c->Margins.Bottom, c->Paddings.Height() + c->Borders.Height(), c->Pos.Height,
          cb.Height.Value, staticY, false, nullptr};
  SolveAxis(*c, v, outer, start);
  c->Pos.Y = start + c->Margins.Top + c->Paddings.Top + c->Borders.Top;
  const float height = std::max(outer - (c->Margins.Height() + v.Edges), 0.0f);
  if (c->Pos.Height != height) {
    c->Pos.Height = height;
    resized = true;
  }

  if (!fixed) {
    c->Pos.X -= o.X;
    c->Pos.Y -= o.Y;
  }
  if (resized && c->Pos.Height != laidHeight) {
    const TTavraPosition saved = c->Pos;
    const float w = c->Pos.Width + (borderBox ? c->Paddings.Width() + c->Borders.Width() : 0);
    const float hgt = c->Pos.Height + (borderBox ? c->Paddings.Height() + c->Borders.Height() : 0);
    // Not laid out before, its own absolutely positioned children are put at their places.
    const bool relayout = !(placedStatically && laidHeight < 0);
    c->DoLayout(cb.WithSize(3, w, hgt), nullptr, relayout, c->Pos.X - c->LeftEdges(), c->Pos.Y - c->TopEdges());
    c->Pos = saved;
  }
  if (LayoutStats().Deferred != deferred) {
    // A part of the subtree answered from memory at another width is laid out there now.
    const TTavraPosition saved = c->Pos;
    FinishLayoutPass(c);
    c->Pos = saved;
  }
}

// The visual bounds of a placed fixed box, once the boxes it places are placed too.
TTavraPosition FixedBounds(const TTavraRenderItem* c, const TTavraPositionedHost& host) {
  TTavraPosition r = c->Pos;
  UnionVisualBounds(c, r, 0, 0, host);
  return r;
}

void Unite(TTavraPosition& r, const TTavraPosition& add) {
  const float left = std::min(r.X, add.X), top = std::min(r.Y, add.Y);
  const float right = std::max(r.X + r.Width, add.X + add.Width);
  const float bottom = std::max(r.Y + r.Height, add.Y + add.Height);
  r = MakePosition(left, top, right - left, bottom - top);
}

}  // namespace

bool CollectPositioned(TTavraRenderItem* root) {
  if (!root) return false;
  bool found = false;
  // Each entry: a box and the box its positioned descendants are filed with.
  std::vector<std::pair<TTavraRenderItem*, TTavraRenderItem*>> stack{{root, root}};
  while (!stack.empty()) {
    auto [box, filer] = stack.back();
    stack.pop_back();
    if (box->PositionedBoxes) box->PositionedBoxes->clear();
    if (box != root) {
      const uint8_t position = PositionOf(box);
      box->Positioned = position != kPositionStatic;
      if (box->Positioned) {
        if (!filer->PositionedBoxes) filer->PositionedBoxes = std::make_unique<std::vector<TTavraRenderItem*>>();
        filer->PositionedBoxes->push_back(box);
        found = found || IsOutOfFlow(position);
      }
    }
    TTavraRenderItem* next = box == root || PositionOf(box) == kPositionStatic ? filer : box;
    // Children in reverse so that they are visited, and filed, in document order.
    for (auto it = box->Children.rbegin(); it != box->Children.rend(); ++it) stack.push_back({it->get(), next});
  }
  return found;
}

void LayoutPositioned(TTavraRenderItem* box, const TTavraPositionedHost& host) {
  if (!box) return;
  struct TFrame {
    TTavraRenderItem* Box;
    size_t Next;
    long FixedSlot;  // the box's entry in the fixed-box list, filled when its list is done
    // The offset of the box's children's space: each box's is its filer's and the steps
    // between, where a walk to the document for each box placed grew with the square of a
    // nest's depth.
    TTavraOffset Offset;
  };
  TTavraOffset rootOffset;
  AddChildrenOffset(box, nullptr, rootOffset.X, rootOffset.Y);
  std::vector<TFrame> stack{{box, 0, -1, rootOffset}};
  while (!stack.empty()) {
    TTavraRenderItem* b = stack.back().Box;
    std::vector<TTavraRenderItem*>* list = b->PositionedBoxes.get();
    if (!list || stack.back().Next >= list->size()) {
      if (list && list->size() >= 2)
        std::stable_sort(list->begin(), list->end(), [](const TTavraRenderItem* x, const TTavraRenderItem* y) {
          return x->Element->GetCss().ZIndex() < y->Element->GetCss().ZIndex();
        });
      if (stack.back().FixedSlot >= 0)
        (*host.FixedBoxes)[static_cast<size_t>(stack.back().FixedSlot)] = FixedBounds(b, host);
      stack.pop_back();
      continue;
    }
    TTavraRenderItem* c = (*list)[stack.back().Next++];
    long slot = -1;
    if (c->Element && c->Element->GetCss().Display != kDisplayNone && IsOutOfFlow(PositionOf(c))) {
      PlaceOne(b, stack.back().Offset, c, host);
      // Fixed boxes are listed in the order they are placed; the bounds wait for the boxes
      // they place, which may overflow them.
      if (PositionOf(c) == kPositionFixed && host.FixedBoxes) {
        slot = static_cast<long>(host.FixedBoxes->size());
        host.FixedBoxes->push_back(c->Pos);
      }
    }
    if (c->PositionedBoxes && !c->PositionedBoxes->empty()) {
      TTavraOffset offset;
      if (AddChildrenOffset(c, b, offset.X, offset.Y)) {
        offset.X += stack.back().Offset.X;
        offset.Y += stack.back().Offset.Y;
      }
      stack.push_back({c, 0, slot, offset});
    }
    else if (slot >= 0) (*host.FixedBoxes)[static_cast<size_t>(slot)] = FixedBounds(c, host);
  }
}

TTavraPointF ContainingBlockOffset(const TTavraRenderItem* k, const TTavraRenderItem* c) {
  TTavraOffset kOffset;
  if (k) AddChildrenOffset(k, nullptr, kOffset.X, kOffset.Y);
  return ContainingBlockOffset(k, kOffset, c);
}

TTavraPointF ContainingBlockOffset(const TTavraRenderItem* k, const TTavraOffset& kOffset, const TTavraRenderItem* c) {
  // From c's parent's content space to the document: the steps up to k, then k's own.
  double x = 0, y = 0;
  if (AddChildrenOffset(c->Parent, k, x, y)) {
    x += kOffset.X;
    y += kOffset.Y;
  }
  TTavraPointF o = MakePointF(static_cast<float>(x), static_cast<float>(y));
  // Then to k's padding-box corner.
  const bool fixed = PositionOf(c) == kPositionFixed;
  if (!fixed && k && (k->Parent || PositionOf(k) != kPositionStatic)) {
    o.X -= static_cast<float>(kOffset.X) - k->Paddings.Left;
    o.Y -= static_cast<float>(kOffset.Y) - k->Paddings.Top;
  }
  return o;
}

float OuterWidthFor(const TTavraRenderItem& c, float width, float base) {
  const TTavraCssProperties& css = c.Element->GetCss();
  float w = width;
  if (!css.MaxWidth.IsKeyword()) w = std::min(w, Px(c, css.MaxWidth, base));
  if (!css.MinWidth.IsKeyword()) w = std::max(w, Px(c, css.MinWidth, base));
  const float pb = c.Paddings.Width() + c.Borders.Width();
  if (css.BoxSizing == kBoxSizingBorderBox) w -= pb;
  return std::max(w, 0.0f) + c.Margins.Width() + pb;
}

float OuterHeightFor(const TTavraRenderItem& c, float height, float base) {
  const TTavraCssProperties& css = c.Element->GetCss();
  float h = height;
  if (!css.MaxHeight.IsKeyword()) h = std::min(h, Px(c, css.MaxHeight, base));
  if (!css.MinHeight.IsKeyword()) h = std::max(h, Px(c, css.MinHeight, base));
  const float pb = c.Paddings.Height() + c.Borders.Height();
  if (css.BoxSizing == kBoxSizingBorderBox) h -= pb;
  return std::max(h, 0.0f) + c.Margins.Height() + pb;
}

TTavraPointF StickyOffset(const TTavraRenderItem& box, float viewportWidth, float viewportHeight, float x, float y) {
  TTavraPointF d{};
  if (!box.Parent || !box.Element) return d;
  const TTavraCssProperties& css = box.Element->GetCss();
  const TTavraRenderItem& p = *box.Parent;
  const float top = y + box.Pos.Y - box.TopEdges(), bottom = y + box.Pos.Y + box.Pos.Height + box.BottomEdges();
  const float left = x + box.Pos.X - box.LeftEdges(), right = x + box.Pos.X + box.Pos.Width + box.RightEdges();
  const float parentTop = y, parentBottom = y + p.Pos.Height;
  const float parentLeft = x, parentRight = x + p.Pos.Width;
  // The raw numbers count as pixels, whatever their unit.
  auto raw = [](const TTavraCssLength& l) { return static_cast<float>(l.NumberValue()); };
  if (!css.Top.IsKeyword()) {
    const float t = raw(css.Top);
    if (top < t) d.Y = std::max(std::min(t - top, parentBottom - bottom), 0.0f);
  } else if (!css.Bottom.IsKeyword()) {
    const float limit = viewportHeight - raw(css.Bottom);
    if (bottom > limit) d.Y = std::min(std::max(limit - bottom, parentTop - top), 0.0f);
  }
  if (!css.Left.IsKeyword()) {
    const float l = raw(css.Left);
    if (left < l) d.X = std::max(std::min(l - left, parentRight - right), 0.0f);
  } else if (!css.Right.IsKeyword()) {
    const float limit = viewportWidth - raw(css.Right);
    if (right > limit) d.X = std::min(std::max(limit - right, parentLeft - left), 0.0f);
  }
  return d;
}

void ComputeExtent(TTavraRenderItem* box, TTavraSizeF& extent, float ox, float oy) {
  if (!box) return;
  // Extents: 0 is the caller's; boxes that clip or scroll measure their children apart.
  std::vector<TTavraSizeF> extents{extent};
  struct TFrame {
    TTavraRenderItem* Box;
    size_t Extent;  // where the children go
    float Ox, Oy;   // the children's offsets
    size_t Next;
    bool Own;     // the children's extent was made for this box
    bool Scroll;  // and becomes its scroll view's content size
  };
  std::vector<TFrame> stack;
  std::vector<TTavraPosition> rects;  // one for every inline box: a page has many
  auto visit = [&](TTavraRenderItem* b, size_t e, float x, float y) {
    const TTavraElement* el = b->Element;
    const uint8_t display = el ? el->GetCss().Display : static_cast<uint8_t>(kDisplayBlock);
    if (display == kDisplayInline || display == kDisplayTableRow) {
      rects.clear();  // a row's adds to what it is given
      b->GetBoxRects(rects);
      for (const TTavraPosition& r : rects) {
        extents[e].Width = std::max(extents[e].Width, x + r.X + r.Width);
        extents[e].Height = std::max(extents[e].Height, y + r.Y + r.Height);
      }
      return;
    }
    if (b->Skip || display == kDisplayNone) return;
    const bool fixed = PositionOf(b) == kPositionFixed;
    if (!fixed) {
      extents[e].Width = std::max(extents[e].Width, x + (b->Pos.X - b->LeftEdges()) + b->OuterWidth());
      extents[e].Height = std::max(extents[e].Height, y + (b->Pos.Y - b->TopEdges()) + b->OuterHeight());
    }
    if (b->Children.empty() && !(el && (Scrolls(el->GetCss().Overflow) || Scrolls(el->GetCss().OverflowX))))
      return;
    // A placed fixed box holds viewport coordinates: its children start from there.
    const float cx = (HasViewportPosition(b) ? 0 : x) + b->Pos.X;
    const float cy = (HasViewportPosition(b) ? 0 : y) + b->Pos.Y;
    const uint8_t overflow = el ? el->GetCss().Overflow : uint8_t{kOverflowVisible};
    const uint8_t overflowX = el ? el->GetCss().OverflowX : uint8_t{kOverflowVisible};
    if (Scrolls(overflow) || Scrolls(overflowX)) {
      extents.push_back({});
      stack.push_back({b, extents.size() - 1, 0, 0, 0, true, true});
    } else if (overflow != kOverflowVisible || display == kDisplayTable) {
      extents.push_back({});
      stack.push_back({b, extents.size() - 1, 0, 0, 0, true, false});
    } else {
      stack.push_back({b, e, cx, cy, 0, false, false});
    }
  };
  visit(box, 0, ox, oy);
  while (!stack.empty()) {
    TFrame& f = stack.back();
    if (f.Next < f.Box->Children.size()) {
      TTavraRenderItem* child = f.Box->Children[f.Next++].get();
      visit(child, f.Extent, f.Ox, f.Oy);
      continue;
    }
    const TFrame done = f;
    stack.pop_back();
    if (done.Scroll) {
      const TTavraSizeF content = extents[done.Extent];
      TTavraRenderItem& b = *done.Box;
      if (b.ScrollView)
        b.ScrollView->SetGeometry(b.Pos.X, b.Pos.Y, b.Pos.Width, b.Pos.Height, content.Width, content.Height);
      else
        b.ScrollView = std::make_unique<TTavraScrollView>(b.Pos.X, b.Pos.Y, b.Pos.Width, b.Pos.Height, content.Width,
                                                          content.Height);
    }
    if (done.Own) extents.resize(done.Extent);
  }
  extent = extents[0];
}

void UnionVisualBounds(const TTavraRenderItem* box, TTavraPosition& r, float ox, float oy,
                       const TTavraPositionedHost& host) {
  if (!box) return;
  // Rectangles: 0 is r; a transformed box gathers its subtree in a rectangle of its own,
  // whose mapped corners go into the enclosing one when the subtree is done.
  std::vector<TTavraPosition> rects{r};
  std::vector<bool> rectSet{true};
  struct TFrame {
    const TTavraRenderItem* Box;
    size_t Rect;
    float Ox, Oy;
    size_t Next;
    bool Transformed;
    size_t Parent;  // the enclosing rectangle of a transformed box
    TTavraMatrix Matrix;
  };
  std::vector<TFrame> stack;
  auto add = [&](size_t k, const TTavraPosition& p) {
    if (rectSet[k]) Unite(rects[k], p);
    else rects[k] = p;
    rectSet[k] = true;
  };
  auto visit = [&](const TTavraRenderItem* b, size_t k, float x, float y) {
    if (b->Skip || !b->Element || b->Element->GetCss().Display == kDisplayNone) return;
    const float bx = x + b->Pos.X, by = y + b->Pos.Y;
    const TTavraPosition border = MakePosition(bx - b->Paddings.Left - b->Borders.Left,
                                               by - b->Paddings.Top - b->Borders.Top,
                                               b->Pos.Width + b->Paddings.Width() + b->Borders.Width(),
                                               b->Pos.Height + b->Paddings.Height() + b->Borders.Height());
    const bool visible = b->Element->GetCss().Overflow == kOverflowVisible;
    TTavraMatrix m;
    if (host.GetTransform && b->Element->GetCss().HasTransform() && host.GetTransform(b, x, y, m)) {
      TTavraMatrix inverse;
      if (!MatrixInvert(m, inverse)) return;  // degenerate: nothing of it shows
      rects.push_back(border);
      rectSet.push_back(true);
      stack.push_back({b, rects.size() - 1, bx, by, visible ? 0 : b->Children.size(), true, k, m});
      return;
    }
    add(k, border);
    if (visible && !b->Children.empty()) stack.push_back({b, k, bx, by, 0, false, k, {}});
  };
  visit(box, 0, ox, oy);
  while (!stack.empty()) {
    TFrame& f = stack.back();
    if (f.Next < f.Box->Children.size()) {
      const TTavraRenderItem* child = f.Box->Children[f.Next++].get();
      if (PositionOf(child) != kPositionFixed) visit(child, f.Rect, f.Ox, f.Oy);
      continue;
    }
    const TFrame done = f;
    stack.pop_back();
    if (!done.Transformed) continue;
    const TTavraPosition local = rects[done.Rect];
    float xs[4], ys[4];
    MatrixTransformPoint(done.Matrix, local.X, local.Y, xs[0], ys[0]);
    MatrixTransformPoint(done.Matrix, local.X + local.Width, local.Y, xs[1], ys[1]);
    MatrixTransformPoint(done.Matrix, local.X, local.Y + local.Height, xs[2], ys[2]);
    MatrixTransformPoint(done.Matrix, local.X + local.Width, local.Y + local.Height, xs[3], ys[3]);
    const float left = *std::min_element(xs, xs + 4), right = *std::max_element(xs, xs + 4);
    const float top = *std::min_element(ys, ys + 4), bottom = *std::max_element(ys, ys + 4);
    add(done.Parent, MakePosition(left, top, right - left, bottom - top));
    rects.resize(done.Rect);
    rectSet.resize(done.Rect);
  }
  r = rects[0];
}

}  // namespace tavra
