/*
 * Paints a tree of render boxes in stacking order. PaintTree sets the state that one painting
 * shares (container, device context, clip, transform depth), updates the plan of positioned boxes
 * and, after a rebuild, measures how far up and down each run of children or table rows reaches.
 * PaintStacked then paints negative layers, three phases of content and the remaining layers.
 * PaintPhase and PaintLayer visit the boxes inside and come back to PaintStacked for those painted
 * as a unit. Runs measured as outside the clip are skipped whole.
 */
#include "tavra/paint/paintorder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavra/css/background.h"
#include "tavra/css/borders.h"
#include "tavra/css/computed.h"
#include "tavra/document/document.h"
#include "tavra/dom/element.h"
#include "tavra/layout/positioned.h"
#include "tavra/layout/renderitem.h"
#include "tavra/layout/scrollview.h"
#include "tavra/layout/tablepaint.h"
#include "tavra/paint/tagpaint.h"

namespace tavra {

namespace {

bool Displayed(const TTavraRenderItem* c) { return IsBoxDisplayed(c); }

float ScrollXOf(const TTavraRenderItem* b) { return b->ScrollView ? b->ScrollView->ScrollX() : 0; }
float ScrollYOf(const TTavraRenderItem* b) { return b->ScrollView ? b->ScrollView->ScrollY() : 0; }

bool IsFixed(const TTavraRenderItem* c) { return IsFixedBox(c); }

bool IsGroup(const TTavraRenderItem* c) { return IsOpacityGroup(c); }

}  // namespace

// The thumb takes the visible share of the track: with track 200 and range 600 it is 200 * 200 /
// 800 = 50 long, and at position 300 it starts at 0.5 * 150 = 75. The minimum of 24 comes before
// the cap at track, so a shorter track is simply filled and offset is 0.
void ScrollThumbGeometry(float track, float range, float position, float& offset, float& length) {
  length = track * track / (track + range);
  if (length < 24) length = 24;
  if (length > track) length = track;
  const float free = track - length;
  offset = free > 0 ? position / range * free : 0;
}

// Returns the vertical span the box may paint, in the coordinates of its parent's children, and
// fills reach_ on the way. {inf, -inf} means nothing painted, {-inf, inf} no known limit. A span
// too large only costs time; one too small would make content vanish.
TTavraPainter::TReach TTavraPainter::MeasureReach(const TTavraRenderItem* box) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  TReach reach{kInf, -kInf};
  const TTavraElement* e = box->Element;
  const bool displayed = Displayed(box);
  // The runs of the children, in this box's child coordinates.
  // A table's parts are measured through its grid, where the painting finds them.
  if (const auto* table = dynamic_cast<const TTavraRenderTable*>(box); table && table->Grid) {
    MeasureTableRows(*table);
    return {-kInf, kInf};
  }
  const size_t count = box->Children.size();
  std::vector<TReach> runs;
  if (count >= kReachRun) runs.assign((count + kReachRun - 1) / kReachRun, TReach{kInf, -kInf});
  TReach inner{kInf, -kInf};
  for (size_t i = 0; i < count; ++i) {
    const TTavraRenderItem* c = box->Children[i].get();
    // Measured even if the span is left out below, because a positioned box needs the runs of its
    // own subtree once its layer is painted.
    const TReach r = MeasureReach(c);
    // Positioned boxes are painted from their layer, not with their parent.
    if (IsPositionedBox(c) || !Displayed(c)) continue;
    inner.Top = std::min(inner.Top, r.Top);
    inner.Bottom = std::max(inner.Bottom, r.Bottom);
    if (!runs.empty()) {
      TReach& run = runs[i / kReachRun];
      run.Top = std::min(run.Top, r.Top);
      run.Bottom = std::max(run.Bottom, r.Bottom);
    }
  }
  if (!runs.empty()) reach_[box] = std::move(runs);
  if (!displayed || !e) return reach;
  const TTavraCssProperties& css = e->GetCss();
  // A transform moves the painting anywhere; a table places its parts in coordinates of its
  // own.
  if (css.HasTransform() || IsFixed(box) || dynamic_cast<const TTavraRenderTable*>(box)) return {-kInf, kInf};
  // Glyphs, list markers and outlines reach past the border box: a margin of two em.
  const float margin = 2 * std::max(0.0f, css.FontSize()) + std::max(0.0f, css.OutlineWidth) + 4;
  // With Pos.Y 100, height 20, padding 5, border 1, font size 16 and no outline, the margin is 2 *
  // 16 + 4 = 36 and the span runs from 100 - 5 - 1 - 36 = 58 to 120 + 5 + 1 + 36 = 162.
  reach.Top = box->Pos.Y - box->Paddings.Top - box->Borders.Top - margin;
  reach.Bottom = box->Pos.Y + box->Pos.Height + box->Paddings.Bottom + box->Borders.Bottom + margin;
  // What does not clip its overflow shows its children wherever they are.
  const bool clips = css.Overflow != kOverflowVisible && css.Display != kDisplayInline;
  if (!clips && inner.Top <= inner.Bottom) {
    const float oy = box->Pos.Y - ScrollYOf(box);
    reach.Top = std::min(reach.Top, oy + inner.Top);
    reach.Bottom = std::max(reach.Bottom, oy + inner.Bottom);
  }
  // A NaN would lose the comparisons in the caller's std::min and std::max and drop the box from
  // its run unnoticed, so the span becomes unlimited instead.
  if (std::isnan(reach.Top) || std::isnan(reach.Bottom)) return {-kInf, kInf};
  return reach;
}

void TTavraPainter::MeasureTableRows(const TTavraRenderTable& table) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const TTavraTableGrid& g = *table.Grid;
  for (const TTavraRenderItem* caption : g.Captions) MeasureReach(caption);
  std::vector<TReach> runs(static_cast<size_t>((g.RowCount + kReachRun - 1) / kReachRun), TReach{kInf, -kInf});
  auto add = [&](int32_t row, const TReach& r) {
    TReach& run = runs[static_cast<size_t>(row) / kReachRun];
    run.Top = std::min(run.Top, r.Top);
    run.Bottom = std::max(run.Bottom, r.Bottom);
  };
  for (int32_t r = 0; r < g.RowCount; ++r) {
    // Rows and cells sit in the table's content coordinates; a cell's reach holds its
    // content (and so a cell spanning rows down from its first one).
    if (static_cast<size_t>(r) < g.Rows.size())
      if (const TTavraRenderItem* row = g.Rows[static_cast<size_t>(r)].RowItem)
        add(r, {row->Pos.Y - row->Borders.Top - row->Paddings.Top,
                row->Pos.Y + row->Pos.Height + row->Paddings.Bottom + row->Borders.Bottom});
    for (int32_t c = 0; c < g.ColCount; ++c)
      if (const TTavraRenderItem* cell = g.GetCell(c, r)->Item) add(r, MeasureReach(cell));
  }
  for (TReach& run : runs)
    if (std::isnan(run.Top) || std::isnan(run.Bottom)) run = {-kInf, kInf};
  rowReach_[&table] = std::move(runs);
}

// Can skip only from the first row of a run; for a row inside one it returns 0 and the row is
// painted. Under a transform y and clip_ are no longer in the same coordinates, so nothing is
// skipped.
int32_t TTavraPainter::RowsHidden(const TTavraRenderItem* table, int32_t row, float y) const {
  if (!clip_ || transformDepth_ > 0 || row % kReachRun != 0) return 0;
  const auto found = rowReach_.find(table);
  // PaintTable also asks about the entries of g.Rows, whose number may differ from the RowCount
  // used for measuring, so an index past the measured runs counts as shown.
  if (found == rowReach_.end() || static_cast<size_t>(row) / kReachRun >= found->second.size()) return 0;
  const TReach& run = found->second[static_cast<size_t>(row) / kReachRun];
  if (y + run.Bottom >= clip_->Y && y + run.Top <= clip_->Y + clip_->Height) return 0;
  ++stats_.ChunksSkipped;
  return static_cast<int32_t>(kReachRun);
}

bool TTavraPainter::RunShows(const TTavraRenderItem* b, size_t first, float y) const {
  if (!clip_ || transformDepth_ > 0 || first % kReachRun != 0) return true;
  const auto found = reach_.find(b);
  if (found == reach_.end()) return true;
  const TReach& run = found->second[first / kReachRun];
  return y + run.Bottom >= clip_->Y && y + run.Top <= clip_->Y + clip_->Height;
}

void TTavraPainter::PaintTree(TTavraRenderItem* root, TTavraContainer& container, TTavraDeviceContext dc,
                              const TTavraPosition* clip, float x, float y) {
  if (!root) return;
  plan_.Update(root);
  // The maps are keyed by box pointers and hold measured positions, so they must not outlive the
  // plan build they were made for.
  if (reachBuild_ != plan_.Builds()) {
    reach_.clear();
    rowReach_.clear();
    MeasureReach(root);
    reachBuild_ = plan_.Builds();
  }
  transformDepth_ = 0;
  container_ = &container;
  dc_ = dc;
  clip_ = clip;
  if (IsBoxVisible(root)) DrawBox(root, x, y);
  PaintStacked(root, true, x, y);
}

void TTavraPainter::DrawBox(TTavraRenderItem* c, float x, float y) { DrawElementBox(c->Element, dc_, clip_, c, x, y); }

// DrawPartBackground stays unset, so row groups and columns go through their element's own
// DrawBackground. z is passed as 0 and ignored by PaintBox, since layers are PaintLayer's work.
void TTavraPainter::PaintTableParts(TTavraRenderTable* table, int phase, float x, float y) {
  TTavraTablePaintHooks hooks;
  hooks.Container = container_;
  hooks.DrawBox = [this](TTavraRenderItem& box, float bx, float by) {
    if (IsBoxVisible(&box)) DrawBox(&box, bx, by);
  };
  hooks.DrawRowBackground = [this](TTavraRenderItem& row, float rx, float ry) {
    if (IsBoxVisible(&row)) DrawBox(&row, rx, ry);
  };
  hooks.PaintBox = [this](TTavraRenderItem& box, int32_t boxPhase, int32_t, float bx, float by) {
    ++stats_.ChildVisits;
    PaintPhase(&box, boxPhase, bx, by);
  };
  hooks.RowsHidden = [this, table](int32_t row, float ry) { return RowsHidden(table, row, ry); };
  PaintTable(*table, hooks, dc_, clip_, phase, 0, x, y);
}

void TTavraPainter::PaintContent(TTavraRenderItem* b, int phase, float x, float y) {
  // A table places its parts in its own content coordinates: its grid is walked by the
  // table's painting, which calls back into PaintPhase for each part's box and content.
  if (auto* table = dynamic_cast<TTavraRenderTable*>(b)) PaintTableParts(table, phase, x, y);
  else PaintPhase(b, phase, x, y);
}

// Paints what is inside b; the caller has already drawn b's own box. withPositioned is false for
// floats and atomic inlines, which leave their positioned descendants to the layer of an ancestor.
void TTavraPainter::PaintStacked(TTavraRenderItem* b, bool withPositioned, float x, float y) {
  if (!Displayed(b)) return;
  if (withPositioned) PaintLayer(b, true, x, y);
  for (int phase = 1; phase <= 3; ++phase) PaintContent(b, phase, x, y);
  if (withPositioned) PaintLayer(b, false, x, y);
}

// Clips to the padding box, without b's scroll offset since the clip stays put while the content
// moves. Returns true only when a clip was set, and the caller then owes one DelClip.
bool TTavraPainter::OpenClip(TTavraRenderItem* b, float x, float y) {
  const TTavraElement* e = b->Element;
  if (!e) return false;
  const TTavraCssProperties& css = e->GetCss();
  if ((css.Overflow == kOverflowVisible && css.OverflowX == kOverflowVisible) || css.Display == kDisplayInline)
    return false;
  TTavraPosition r = MakePosition(x + b->Pos.X - b->Paddings.Left, y + b->Pos.Y - b->Paddings.Top,
                                  b->Pos.Width + b->Paddings.Width(), b->Pos.Height + b->Paddings.Height());
  TTavraBorderRadii radii;
  if (css.Overflow == kOverflowVisible) {
    // Only the X axis clips here, so the rectangle is stretched to leave the vertical direction
    // open: Y 50 and height 20 become -999950 and 2000020.
    r.Y -= 1000000;
    r.Height += 2000000;
  } else {
    radii = ResolveBorderRadii(css, r.Width + b->Borders.Width(), r.Height + b->Borders.Height());
    radii.Shrink(b->Borders.Left, b->Borders.Right, b->Borders.Top, b->Borders.Bottom);
  }
  container_->SetClip(radii, r.X, r.Y, r.Width, r.Height);
  return true;
}

// False means the box cannot be shown and nothing was opened. When applied is set, the caller must
// call RestoreState and lower transformDepth_. True without it means there is no transform, or the
// container does not support one and the box is painted untransformed.
bool TTavraPainter::OpenTransform(TTavraRenderItem* c, float cx, float cy, bool& applied) {
  applied = false;
  TTavraMatrix m;
  if (!GetBoxTransform(c, cx, cy, m)) return true;
  if (IsDegenerateMatrix(m)) return false;
  if (container_->SupportsTransform()) {
    container_->SaveState();
    container_->ApplyTransform(m.a, m.b, m.c, m.d, m.e, m.f);
    applied = true;
    ++transformDepth_;
  }
  return true;
}

void TTavraPainter::PaintPhase(TTavraRenderItem* b, int phase, float x, float y) {
  const float cx = x + b->Pos.X - ScrollXOf(b), cy = y + b->Pos.Y - ScrollYOf(b);
  const bool clipped = OpenClip(b, x, y);
  const size_t count = b->Children.size();
  for (size_t i = 0; i < count; ++i) {
    // RunShows can say no only at the start of a run, so this jump plus the loop's own step lands
    // on the start of the next run.
    if (!RunShows(b, i, cy)) {
      ++stats_.ChunksSkipped;
      i += kReachRun - 1;
      continue;
    }
    TTavraRenderItem* c = b->Children[i].get();
    ++stats_.ChildVisits;
    if (!Displayed(c)) continue;
    const TTavraElement* e = c->Element;
    const TTavraCssProperties& css = e->GetCss();
    const bool visible = IsBoxVisible(c), positioned = IsPositionedBox(c), floated = e->IsFloated();
    const bool inlineLevel = e->IsInlineLevel(), atomic = e->IsAtomicInline();
    // Positioned boxes wait for their layer, and a group was painted whole in phase 1.
    if (positioned || (IsGroup(c) && phase != 1)) continue;
    bool applied = false;
    const bool shown = OpenTransform(c, cx, cy, applied);
    bool done = !shown;  // a degenerate transform hides the box and its subtree
    bool openGroup = false;
    // A group fades as one unit, its own positioned boxes included, so all of it is painted in
    // phase 1 between the push and the pop.
    if (shown && IsGroup(c)) {
      if (phase == 1) {
        container_->PushOpacity(css.Opacity);
        if (visible) DrawBox(c, cx, cy);
        PaintStacked(c, true, cx, cy);
        container_->PopOpacity();
      }
      done = true;
    } else if (shown) {
      if (phase == 1 && !inlineLevel && !floated && visible) {
        DrawBox(c, cx, cy);
      } else if (phase == 2 && floated) {
        if (css.Opacity < 1) container_->PushOpacity(css.Opacity);
        if (visible) DrawBox(c, cx, cy);
        PaintStacked(c, false, cx, cy);
        if (css.Opacity < 1) container_->PopOpacity();
        done = true;
      } else if (phase == 3 && inlineLevel && !floated) {
        // Kept open past PaintContent below, so that the inline box and its content fade together.
        openGroup = css.Opacity < 1;
        if (openGroup) container_->PushOpacity(css.Opacity);
        if (visible) DrawBox(c, cx, cy);
        if (atomic) {
          PaintStacked(c, false, cx, cy);
          done = true;
        }
      }
    }
    // Blocks and plain inlines are entered in each phase, because floats and text inside them may
    // belong to a later one. Floats and atomic inlines are not: their content comes whole in the
    // phase that draws them.
    if (!done && !floated && !atomic) PaintContent(c, phase, cx, cy);
    if (openGroup) container_->PopOpacity();
    if (applied) {
      container_->RestoreState();
      --transformDepth_;
    }
  }
  if (clipped) container_->DelClip();
  // Drawn after the clip is gone and without the scroll offset, so the thumbs stay in place above
  // the content.
  if (phase == 3 && b->ScrollView) DrawScrollbars(b, x + b->Pos.X, y + b->Pos.Y, b->Pos.Width, b->Pos.Height);
}

void TTavraPainter::PaintLayer(TTavraRenderItem* b, bool negative, float x, float y) {
  const std::vector<TTavraLayerEntry>* found = plan_.Find(b);
  if (!found) return;
  const std::vector<TTavraLayerEntry>& list = *found;
  // Needs the negative entries to stand first in the list. With -2, -1, 0, 3 the split falls at 0,
  // which is painted after the phases.
  const auto split = std::partition_point(list.begin(), list.end(),
                                          [](const TTavraLayerEntry& entry) { return entry.ZIndex < 0; });
  const auto first = negative ? list.begin() : split, last = negative ? split : list.end();
  if (first == last) return;
  const float bx = x + b->Pos.X - ScrollXOf(b), by = y + b->Pos.Y - ScrollYOf(b);
  const bool clipped = OpenClip(b, x, y);
  // The boxes between b and the listed box, with their clips and transforms open; kept
  // open from one listed box to the next as far as their paths agree.
  std::vector<TOpen> open;
  std::vector<TTavraRenderItem*> path;
  // Closes from the deepest entry up, and within an entry the clip before the transform, the
  // reverse of how they were opened.
  auto closeTo = [&](size_t keep) {
    while (open.size() > keep) {
      const TOpen& o = open.back();
      if (o.Clipped) container_->DelClip();
      if (o.Transformed) {
        container_->RestoreState();
        --transformDepth_;
      }
      open.pop_back();
      ++stats_.PathSteps;
    }
  };
  // An absolute or fixed box is clipped only by its containing block and what holds that,
  // never by the boxes between: those are entered for their transforms alone.
  bool openClips = true;
  for (auto it = first; it != last; ++it) {
    ++stats_.LayerEntries;
    TTavraRenderItem* p = it->Box;
    path.clear();
    for (TTavraRenderItem* a = p->Parent; a && a != b; a = a->Parent) path.push_back(a);
    std::reverse(path.begin(), path.end());
    const bool clips = !IsOutOfFlowBox(p);
    size_t common = 0;
    // Entries opened with clips cannot serve a box that must ignore them, nor the reverse, so a
    // change of kind closes all. Otherwise, going from path A, B to path A, C keeps A open and
    // swaps B for C.
    if (clips == openClips)
      while (common < open.size() && common < path.size() && open[common].Box == path[common]) ++common;
    closeTo(common);
    openClips = clips;
    for (size_t i = common; i < path.size(); ++i) {
      TTavraRenderItem* a = path[i];
      const float px = i == 0 ? bx : open[i - 1].X, py = i == 0 ? by : open[i - 1].Y;
      TOpen o{a, px + a->Pos.X - ScrollXOf(a), py + a->Pos.Y - ScrollYOf(a), false, false, false};
      // Below a degenerate transform nothing more is opened, but entries are still pushed so that
      // open keeps matching path index by index.
      o.Hidden = i > 0 && open[i - 1].Hidden;
      if (!o.Hidden) {
        o.Hidden = !OpenTransform(a, px, py, o.Transformed);
        if (!o.Hidden && clips) o.Clipped = OpenClip(a, px, py);
      }
      open.push_back(o);
      ++stats_.PathSteps;
    }
    if (!open.empty() && open.back().Hidden) continue;
    PaintPositioned(p, open.empty() ? bx : open.back().X, open.empty() ? by : open.back().Y);
  }
  closeTo(0);
  if (clipped) container_->DelClip();
}

void TTavraPainter::PaintPositioned(TTavraRenderItem* c, float cx, float cy) {
  const bool fixed = IsFixed(c);
  // A fixed box is placed from the canvas origin, not from the scrolled position of its parent.
  const float ox = fixed ? 0 : cx, oy = fixed ? 0 : cy;
  // A sticky box moves with the canvas position of its parent, that is with the scroll
  // position: shifted for this painting only (hit testing works the shift out alike).
  TTavraPointF shift{};
  if (c->Element->GetCss().Position == kPositionSticky) {
    TTavraPosition viewport{};
    container_->GetViewport(viewport);
    shift = StickyOffset(*c, viewport.Width, viewport.Height, cx, cy);
  }
  // Pos is changed in place so that the box, its transform and its descendants all follow. The
  // shift is taken off again at the end, so no return may come between.
  c->Pos.X += shift.X;
  c->Pos.Y += shift.Y;
  bool applied = false;
  if (OpenTransform(c, ox, oy, applied)) {
    const float opacity = c->Element->GetCss().Opacity;
    if (opacity < 1) container_->PushOpacity(opacity);
    if (IsBoxVisible(c)) DrawBox(c, ox, oy);
    PaintStacked(c, true, ox, oy);
    if (opacity < 1) container_->PopOpacity();
    if (applied) {
      container_->RestoreState();
      --transformDepth_;
    }
  }
  c->Pos.X -= shift.X;
  c->Pos.Y -= shift.Y;
}

void TTavraPainter::DrawScrollbars(TTavraRenderItem* b, float x, float y, float w, float h) {
  const TTavraScrollView* view = b->ScrollView.get();
  if (!view) return;
  const TTavraWebColor color = MakeWebColor(128, 128, 128, 160);
  auto thumb = [&](float tx, float ty, float tw, float th) {
    TTavraBackgroundPaint paint;
    paint.BorderBox = paint.ClipBox = MakePosition(tx, ty, tw, th);
    paint.Radii = {3, 3, 3, 3, 3, 3, 3, 3};
    container_->DrawSolidFill(dc_, paint, color);
  };
  float offset = 0, length = 0;
  // An axis with nothing to scroll shows no thumb, which also keeps a zero range away from the
  // division in ScrollThumbGeometry.
  if (view->MaxScrollY() > 0) {
    ScrollThumbGeometry(h, view->MaxScrollY(), view->ScrollY(), offset, length);
    // The thumb is 6 wide inside a strip of 10 along the edge, 2 in from either side: with x 0 and
    // w 300 it covers 292 to 298.
    thumb(x + w - 10 + 2, y + offset, 6, length);
  }
  if (view->MaxScrollX() > 0) {
    ScrollThumbGeometry(w, view->MaxScrollX(), view->ScrollX(), offset, length);
    thumb(x + offset, y + h - 10 + 2, length, 6);
  }
}

}  // namespace tavra
