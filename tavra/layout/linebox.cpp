/*
 * Builds one line of inline content and gives its items their places. CanAdd and SplitGluedRun
 * judge whether and where the line may break, and AddItem appends while keeping the used width and
 * the indexes of the first and last plain item current. Arrange then trims the ends, aligns the
 * items across, finds height and baseline in one pass and final positions in a second, and records
 * the fragments of inline boxes. Items that no longer belong to the line are handed back as a list
 * for the next one. Plain items write straight into their box's own position, so the boxes show
 * the latest call.
 */
#include "tavra/layout/linebox.h"

#include <algorithm>
#include <cmath>

#include "tavra/base/stringid.h"
#include "tavra/dom/element.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {

float FontHeightOf(const TTavraRenderItem* item) {
  return item && item->Element ? item->Element->GetCss().FontMetrics.Height : 0;
}

bool IsBreakItem(const TTavraLineBoxItem& item) {
  const TTavraElement* e = item.Element();
  return e && e->IsBreak();
}

bool IsClearingBreak(const TTavraLineBoxItem& item) {
  const TTavraElement* e = item.Element();
  return e && e->IsBreak() && e->GetCss().Clear != TTavraElementClear::ecNone;
}

bool IsCollapsibleItem(const TTavraLineBoxItem& item) {
  const TTavraElement* e = item.Element();
  return e && e->IsCollapsibleSpace();
}

bool IsSkipped(const TTavraLineBoxItem& item) { return item.RenderItem() && item.RenderItem()->Skip; }

// The extent of one alignment group; every group holds the baseline y = 0.
struct TVaGroup {
  float MinTop = 0, MaxBottom = 0, MaxHeight = 0;
  // The tallest box of the group that aligns to the line's top or bottom by itself: it
  // lines up with the others by that edge, not by its baseline.
  float OwnEdgeHeight = 0;
  int32_t Count = 0;
  void Add(const TTavraLineBoxItem& item) {
    MinTop = std::min(MinTop, item.Top());
    MaxBottom = std::max(MaxBottom, item.Bottom());
    MaxHeight = std::max(MaxHeight, item.Height());
    ++Count;
  }
  void AddByEdge(const TTavraLineBoxItem& item) {
    OwnEdgeHeight = std::max(OwnEdgeHeight, item.Height());
    MaxHeight = std::max(MaxHeight, item.Height());
    ++Count;
  }
  // The group must hold both its baseline-aligned extent and its tallest edge-aligned box: from
  // -12 to 4 with an edge box of 30 the height is 30, not 16.
  float GroupHeight() const { return std::max(MaxBottom - MinTop, OwnEdgeHeight); }
};

// What the contents of an inline box inherit from it while a pass walks the line. A start or
// continuation item saves the outer context on a stack and changes this one; the end item puts the
// saved one back.
struct TVaContext {
  float Baseline = 0;
  const TTavraFontMetrics* Metrics = nullptr;  // the enclosing box's
  TTavraLineBoxItem* Anchor = nullptr;
  float Dx = 0, Dy = 0;  // relative offsets of the enclosing inline boxes

  // y grows downwards, so a raised baseline is a smaller number. For text-top with a parent of
  // height 20 and descent 5 and a child of height 12 and descent 3, the result is Baseline - 15 +
  // 9: the child's baseline lies 6 higher and both tops meet. Top and bottom fall to the default,
  // because the callers place those by the line's edges.
  float AlignBaseline(uint8_t va, const TTavraFontMetrics& child) const {
    switch (va) {
      case kVerticalAlignSub: return Baseline + Metrics->Offset25;
      case kVerticalAlignSuper: return Baseline - Metrics->Offset35;
      case kVerticalAlignTextTop: return Baseline - (Metrics->Height - Metrics->Descent) + (child.Height - child.Descent);
      case kVerticalAlignMiddle: return Baseline - Metrics->XHeight * 0.5f;
      case kVerticalAlignTextBottom: return Baseline + Metrics->Descent - child.Descent;
      default: return Baseline;
    }
  }
};

// A fragment of an inline box still open in the second pass; its width stays 0 until the end item
// or the end of the line is reached.
struct TInlineItemBox {
  TTavraRenderItem* Item;
  float X, Y, Width, Height;
};

bool IsTopOrBottom(uint8_t va) { return va == kVerticalAlignTop || va == kVerticalAlignBottom; }

void MoveX(TTavraLineBoxItem& item, float dx) { item.GetPosition().X += dx; }

}  // namespace

TTavraLineStats& LineStats() {
  static TTavraLineStats stats;
  return stats;
}

// Plain items.
TTavraElement* TTavraLineBoxItem::Element() const { return Item ? Item->Element : nullptr; }
TTavraPosition& TTavraLineBoxItem::GetPosition() { return Item->Pos; }
// Takes the outer corner, while Pos holds the content corner: with x = 10 and left edges of 3,
// Pos.X becomes 13 and Left() gives 10 again.
void TTavraLineBoxItem::SetPosition(float x, float y) {
  Item->Pos.X = x + Item->LeftEdges();
  Item->Pos.Y = y + Item->TopEdges();
}
float TTavraLineBoxItem::Width() const { return Item->Pos.Width + Item->LeftEdges() + Item->RightEdges(); }
float TTavraLineBoxItem::Height() const { return Item->Pos.Height + Item->TopEdges() + Item->BottomEdges(); }
float TTavraLineBoxItem::Top() const { return Item->Pos.Y - Item->TopEdges(); }
float TTavraLineBoxItem::Left() const { return Item->Pos.X - Item->LeftEdges(); }
void TTavraLineBoxItem::ShiftY(float dy) { Item->ShiftY(dy); }
float TTavraLineBoxItem::GetMeasure() const { return Item->GetContentWidth(); }

// Later pieces of a cut text run.
TTavraTextPiece& TTavraLbiPiece::Piece() const {
  // Needs an item that is a TTavraRenderInline with a cut, and an Index within its More list;
  // neither is checked here.
  return static_cast<TTavraRenderInline*>(Item)->GetCut()->More[Index];
}
TTavraPosition& TTavraLbiPiece::GetPosition() { return Piece().Pos; }
float TTavraLbiPiece::Width() const { return Piece().Pos.Width; }
float TTavraLbiPiece::Height() const { return Piece().Pos.Height; }
float TTavraLbiPiece::Top() const { return Piece().Pos.Y; }
float TTavraLbiPiece::Left() const { return Piece().Pos.X; }
void TTavraLbiPiece::SetPosition(float x, float y) {
  Piece().Pos.X = x;
  Piece().Pos.Y = y;
}

// Edge items.
TTavraLbiStart::TTavraLbiStart(TTavraRenderItem* item) : TTavraLineBoxItem(item) {
  Box.Width = item->LeftEdges();
  Box.Height = FontHeightOf(item);
}
void TTavraLbiStart::SetPosition(float x, float y) {
  // Box.X stands at the content side of the edge, and Left() takes the edge off again, so x comes
  // back as the outer side.
  Box.X = x + Item->LeftEdges();
  Box.Y = y;
}
float TTavraLbiStart::Left() const { return Box.X - Item->LeftEdges(); }

TTavraLbiEnd::TTavraLbiEnd(TTavraRenderItem* item) : TTavraLbiStart(item) { Box.Width = item->RightEdges(); }

// The base constructors set an edge width first; it is replaced by 0, because a box carried over
// from the line before takes no room at the start of this one.
TTavraLbiContinue::TTavraLbiContinue(TTavraRenderItem* item) : TTavraLbiEnd(item) { Box.Width = 0; }

// The line.
TTavraLineBox::TTavraLineBox(const TTavraCssLength& lineHeight, float lineHeightPx, const TTavraFontMetrics& metrics,
                             uint8_t textAlign, bool quirkCell, float top, float left, float right)
    : Top(top),
      Left(left),
      Right(right),
      LineHeightPx(lineHeightPx),
      Metrics(metrics),
      TextAlign(textAlign),
      QuirkCell(quirkCell),
      HasLineHeight(!lineHeight.IsKeyword()) {}

void TTavraLineBox::AddItem(std::unique_ptr<TTavraLineBoxItem> item) {
  TTavraRenderItem* r = item->RenderItem();
  // Clears the mark that an earlier layout may have left, since a space dropped then can be kept
  // at another width.
  r->Skip = false;
  if (item->IsPlain() && IsCollapsibleItem(*item) && (IsEmpty() || EndsWithSpaceOrBreak())) {
    // Where it collapsed, so that it holds nothing of an earlier layout at another width.
    item->SetPosition(Left + UsedWidth, Top);
    r->Skip = true;
    // The item is destroyed here and only its box remains, marked as skipped, so the line's width
    // and indexes do not change.
    return;
  }
  item->SetPosition(Left + UsedWidth, Top);
  UsedWidth += item->Width();
  const TLineItemKind kind = item->Kind();
  if (kind == likItem) {
    // Only a provisional height, from the tallest box so far; Arrange works out the real one.
    Height = std::max(Height, r->OuterHeight());
    LastPlainAt = static_cast<int32_t>(Items.size());
    if (FirstPlainAt < 0) FirstPlainAt = LastPlainAt;
  } else if (kind == likContinue) {
    ++Continues;
  }
  Measured += item->GetMeasure();
  Items.push_back(std::move(item));
}

// LastPlainAt may point past the end after items were taken off, so the search starts at the
// smaller bound: with LastPlainAt 5 and 4 items left it looks at item 3 first. The decrement also
// happens when the loop test fails, so k ends at -1 when no plain item is left.
void TTavraLineBox::FindLastPlainItem() {
  // Only items from the end left: the first plain item stays unless none is left.
  auto k = static_cast<int32_t>(std::min(static_cast<size_t>(LastPlainAt + 1), Items.size()));
  uint64_t steps = 0;
  while (k-- > 0 && !Items[static_cast<size_t>(k)]->IsPlain()) ++steps;
  LineStats().ItemSteps += steps;
  LastPlainAt = k;
  if (LastPlainAt < 0) FirstPlainAt = -1;
}

// The order of the tests matters: forced breaks decide first, then white space that forbids
// wrapping, then hanging spaces, and the width only at the end. Glue between items is not
// considered here but in SplitGluedRun.
bool TTavraLineBox::CanAdd(const TTavraLineBoxItem& item, uint8_t whiteSpace) const {
  // An inline box opened after a forced break starts the next line with its edges.
  if (!item.IsPlain()) return item.Kind() != likStart || item.Width() <= 0 || !EndsWithBreak();
  if (IsClearingBreak(item)) return false;
  const TTavraLineBoxItem* last = LastPlainItem();
  // With no plain item yet, the line takes the item however wide it is; refusing it would only
  // raise the same question on the next line.
  if (!last) return true;
  if (IsBreakItem(*last) && !IsClearingBreak(*last)) return false;
  if (IsBreakItem(item)) return true;
  if (whiteSpace == kWhiteSpaceNowrap || whiteSpace == kWhiteSpacePre) return true;
  // Nor after the text of a nowrap or pre box inside a context that wraps, before more text.
  if (const TTavraElement* e = last->Element(); e && e->GetCss().Display == kDisplayInlineText) {
    const uint8_t own = e->GetCss().WhiteSpace;
    if ((own == kWhiteSpaceNowrap || own == kWhiteSpacePre) && item.Element() &&
        item.Element()->GetCss().Display == kDisplayInlineText)
      return true;
  }
  if (whiteSpace == kWhiteSpacePreWrap && item.Element() && item.Element()->IsWhiteSpace()) return true;
  // A collapsible space at the end of a line hangs there and goes when the line is
  // arranged: it never starts the next line, nor pushes a line break after it to one.
  if (IsCollapsibleItem(item)) return true;
  // Half a pixel of slack absorbs rounding in summed widths: on a line from 0 to 100 with 60 used,
  // an item of 40.4 fits and one of 40.6 does not.
  return Left + UsedWidth + item.Width() <= Right + 0.5f;
}

// Looks for the run at the line's end that must stay together with item. False means item is not
// glued to the line. True with a run means that run was taken off and has to go ahead of item;
// true without one means there is no place to break before it. For "foo", a space and "bar", with
// item glued only to "bar", the run is "bar" alone.
bool TTavraLineBox::SplitGluedRun(const TTavraLineBoxItem& item, std::unique_ptr<TLineItems>& run) {
  run.reset();
  if (!item.IsPlain()) return false;
  int64_t a = -1;
  const TTavraElement* e = item.Element();
  int64_t i = static_cast<int64_t>(Items.size()) - 1;
  // Items below GlueFloor were already searched without finding a place to split, so a long glued
  // run is not scanned from its start again for each item added to it.
  for (; i >= GlueFloor; --i) {
    ++LineStats().ItemSteps;
    const TTavraLineBoxItem& at = *Items[static_cast<size_t>(i)];
    if (at.IsPlain()) {
      if (e && e->IsGluedTo(at.Element())) {
        a = i;
        e = at.Element();
      } else {
        break;
      }
    } else if (at.Element() && at.Element()->GetTag() == psid_wbr) {
      // A wbr allows a break even between items that are glued.
      break;
    }
  }
  if (a < 0) return false;
  // Without a plain item ahead of it, the run already starts the line, and moving it down would
  // gain no room.
  bool plainBefore = false;
  for (int64_t k = 0; k < a && !plainBefore; ++k) {
    ++LineStats().ItemSteps;
    plainBefore = Items[static_cast<size_t>(k)]->IsPlain();
  }
  if (i >= GlueFloor && plainBefore) {
    run = std::make_unique<TLineItems>();
    // MoveItemsFrom corrects Measured and Continues but not UsedWidth, so the widths come off
    // here, while the items are still in the line.
    for (size_t k = static_cast<size_t>(a); k < Items.size(); ++k) UsedWidth -= Items[k]->Width();
    MoveItemsFrom(static_cast<size_t>(a), *run);
    return true;
  }
  GlueFloor = static_cast<int32_t>(Items.size());
  return true;
}

void TTavraLineBox::MoveItemsFrom(size_t index, TLineItems& list) {
  LineStats().ItemSteps += Items.size() - std::min(index, Items.size());
  for (size_t k = index; k < Items.size(); ++k) {
    Measured -= Items[k]->GetMeasure();
    if (Items[k]->Kind() == likContinue) --Continues;
    list.push_back(std::move(Items[k]));
  }
  Items.resize(std::min(index, Items.size()));
  // The floor is an index into the longer list and would hide items from the next search, so it
  // starts over.
  GlueFloor = 0;
  FindLastPlainItem();
}

void TTavraLineBox::MoveTo(float top, float left, float right) {
  Top = top;
  Left = left;
  Right = right;
  float x = Left;
  for (auto& item : Items) {
    item->SetPosition(x, Top);
    x += item->Width();
  }
}

TLineItems TTavraLineBox::Reflow(float left, float right) {
  TLineItems carried;
  const float diff = left - Left;
  if (diff == 0) return carried;
  Left = left;
  Right = right;
  // Counted anew from the items that stay. When the line moves from 0..100 to 30..100 with two
  // items of 40, the first ends at 70, the second would end at 110 and is carried with all that
  // follows it, and UsedWidth is 40.
  UsedWidth = 0;
  size_t stop = Items.size();
  for (size_t k = 0; k < Items.size(); ++k) {
    TTavraLineBoxItem& item = *Items[k];
    if (IsSkipped(item)) continue;
    if (Left + UsedWidth + item.Width() > Right + 0.5f) {
      stop = k;
      break;
    }
    MoveX(item, diff);
    UsedWidth += item.Width();
  }
  if (stop < Items.size()) MoveItemsFrom(stop, carried);
  return carried;
}

void TTavraLineBox::ShiftY(float dy) {
  Top += dy;
  for (auto& item : Items) item->ShiftY(dy);
}

// Breaks and skipped spaces do not fill a line, and neither do edges of inline boxes, which
// HoldsEdges reports. The scan can start at the first plain item, as nothing before it could
// count.
bool TTavraLineBox::IsEmpty() const {
  if (FirstPlainAt < 0) return true;
  size_t k = static_cast<size_t>(FirstPlainAt);
  for (; k < Items.size(); ++k) {
    const TTavraLineBoxItem& item = *Items[k];
    if (item.IsPlain() && !IsSkipped(item) && !IsBreakItem(item)) break;
  }
  LineStats().ItemSteps += k - static_cast<size_t>(FirstPlainAt);
  return k == Items.size();
}

bool TTavraLineBox::HoldsEdges() const {
  LineStats().ItemSteps += Items.size();
  for (const auto& item : Items)
    if (!item->IsPlain() && item->Width() > 0) return true;
  return false;
}

bool TTavraLineBox::EndsWithSpaceOrBreak() const {
  const TTavraLineBoxItem* last = LastPlainItem();
  return last && (IsCollapsibleItem(*last) || IsBreakItem(*last));
}

bool TTavraLineBox::HoldsOnlyBreaks() const {
  LineStats().ItemSteps += Items.size();
  bool some = false;
  for (const auto& item : Items) {
    if (!item->IsPlain()) continue;
    if (IsBreakItem(*item)) some = true;
    else if (!IsSkipped(*item)) return false;
  }
  return some;
}

// A break that also clears does not count, here as in CanAdd.
bool TTavraLineBox::EndsWithBreak() const {
  const TTavraLineBoxItem* last = LastPlainItem();
  return last && IsBreakItem(*last) && !IsClearingBreak(*last);
}

TTavraRenderItem* TTavraLineBox::FirstPlainItem() const {
  return FirstPlainAt < 0 ? nullptr : Items[static_cast<size_t>(FirstPlainAt)]->RenderItem();
}

// Takes back what an earlier Arrange did: the fragments it added, continuation items the
// line got back for boxes it already holds open, and the alignment shifts.
void TTavraLineBox::Unarrange() {
  LineStats().ItemSteps += Items.size() + AddedRects.size();
  std::vector<TTavraPosition> rects;
  for (auto& [item, rect] : AddedRects) {
    rects.clear();
    item->GetBoxRects(rects);
    for (size_t k = 0; k < rects.size(); ++k) {
      const TTavraPosition& r = rects[k];
      if (r.X == rect.X && r.Y == rect.Y && r.Width == rect.Width && r.Height == rect.Height) {
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(k));
        item->ClearBoxRects();
        for (const TTavraPosition& keep : rects) item->AddBoxRect(keep.X, keep.Y, keep.Width, keep.Height);
        // Only one match goes for each recorded fragment, so an equal one that the box got
        // elsewhere stays.
        break;
      }
    }
  }
  AddedRects.clear();
  if (Continues > 0) {
    // A box this line holds open keeps one continuation item; the items kept move down in
    // place.
    std::vector<TTavraRenderItem*> open;
    size_t kept = 0;
    // Dropping items shifts the ones behind them, so the plain indexes and the count of
    // continuations are rebuilt during the same walk.
    FirstPlainAt = LastPlainAt = -1;
    Continues = 0;
    for (size_t k = 0; k < Items.size(); ++k) {
      TTavraRenderItem* r = Items[k]->RenderItem();
      const TLineItemKind kind = Items[k]->Kind();
      if (kind == likContinue && std::find(open.begin(), open.end(), r) != open.end()) continue;
      if (kind == likStart || kind == likContinue) open.push_back(r);
      if (kind == likEnd) {
        auto it = std::find(open.rbegin(), open.rend(), r);
        // Erases the innermost matching entry: the base of a reverse iterator lies one element
        // further on, so std::next comes first to reach the element itself.
        if (it != open.rend()) open.erase(std::next(it).base());
      }
      if (kind == likItem) {
        LastPlainAt = static_cast<int32_t>(kept);
        if (FirstPlainAt < 0) FirstPlainAt = LastPlainAt;
      }
      if (kind == likContinue) ++Continues;
      if (kept != k) Items[kept] = std::move(Items[k]);
      ++kept;
    }
    Items.resize(kept);
  }
  UsedWidth = 0;
  Measured = 0;
  float x = Left;
  for (auto& item : Items) {
    Measured += item->GetMeasure();
    if (IsSkipped(*item)) continue;
    item->SetPosition(x, Top);
    x += item->Width();
    UsedWidth += item->Width();
  }
}

// Finishes the line and returns what the next line has to begin with: continuations of boxes still
// open, then starts that had no content here. It may run again on the same line, since the shifts
// and fragments of the earlier run are undone first.
TLineItems TTavraLineBox::Arrange(bool isLast, const TTavraContainingBlock& cb) {
  ++LineStats().Arranges;
  // Items are laid from Left here in every run: a float may have moved the line's ends
  // since they were added, and a second run must not add its shifts to the first's.
  Unarrange();
  Arranged = true;
  // Its passes over the items below.
  LineStats().ItemSteps += 2 * Items.size();
  TLineItems carried;
  // The last line and a line ended by a forced break keep their natural spacing under justify.
  bool noJustify = isLast || EndsWithClearingBreak;
  if (TextAlign == kTextAlignJustify && !noJustify)
    for (const auto& item : Items)
      if (IsBreakItem(*item) && !IsClearingBreak(*item)) noJustify = true;

  // Trailing items.
  auto removeAt = [this](size_t k) {
    TTavraLineBoxItem& item = *Items[k];
    const float w = item.Width();
    item.RenderItem()->Skip = true;
    UsedWidth -= w;
    Measured -= item.GetMeasure();
    // Closes the gap, as edges of inline boxes may stand behind the removed space and were placed
    // after it.
    for (size_t j = k + 1; j < Items.size(); ++j) MoveX(*Items[j], -w);
    Items.erase(Items.begin() + static_cast<std::ptrdiff_t>(k));
  };
  if (isLast) {
    // Spaces before a line break that ends the content go too; the break stays.
    for (size_t k = Items.size(); k-- > 0;) {
      if (!Items[k]->IsPlain() || IsBreakItem(*Items[k])) continue;
      if (!IsCollapsibleItem(*Items[k])) break;
      removeAt(k);
    }
  } else {
    // Starts of inline boxes at the end go on to the next line; breaks and spaces go, spaces
    // also from inside the inline boxes that end the line.
    TLineItems starts;
    bool pastEnd = false;  // an end edge stands after the item looked at
    for (size_t k = Items.size(); k-- > 0;) {
      TTavraLineBoxItem& last = *Items[k];
      // Only a start at the very end moves on. Dropping a space shortens the list, so for a word,
      // a start and a space, the start is last by the time the loop reaches it.
      if (last.Kind() == likStart && k + 1 == Items.size()) {
        UsedWidth -= last.Width();
        Measured -= last.GetMeasure();
        starts.push_back(std::move(Items.back()));  // newest first, turned below
        Items.pop_back();
      } else if (last.Kind() == likEnd) {
        pastEnd = true;
      } else if (!last.IsPlain()) {
        break;
      } else if (IsCollapsibleItem(last) || (!pastEnd && IsBreakItem(last))) {
        removeAt(k);
      } else {
        break;
      }
    }
    for (auto s = starts.rbegin(); s != starts.rend(); ++s) carried.push_back(std::move(*s));
  }
  FindLastPlainItem();

  // Boxes open at the end of the line go on as continuation items, outermost first, ahead
  // of the carried starts; also past an empty line, so their content keeps its fragments.
  auto openBoxes = [this]() {
    // Runs after the trimming, so a start already carried to the next line is not counted as open
    // as well.
    std::vector<TTavraRenderItem*> open;
    for (const auto& item : Items) {
      TTavraRenderItem* r = item->RenderItem();
      if (item->Kind() == likStart || item->Kind() == likContinue) open.push_back(r);
      else if (item->Kind() == likEnd) {
        auto it = std::find(open.rbegin(), open.rend(), r);
        if (it != open.rend()) open.erase(std::next(it).base());
      }
    }
    return open;
  };

  if (IsEmpty() && !HoldsEdges()) {
    // A line without content takes the block's own line height and baseline offset. In a quirk
    // cell it collapses to 0, unless a break is there to lend its height.
    Height = LineHeightPx;
    Descent = Metrics.BaselineOffset();
    if (QuirkCell) {
      Height = Descent = 0;
      for (const auto& item : Items)
        if (IsBreakItem(*item)) {
          Height = item->Element()->GetCss().LineHeightPx;
          Descent = item->Element()->GetCss().FontMetrics.BaselineOffset();
          break;
        }
    }
    std::vector<TTavraRenderItem*> open = openBoxes();
    for (size_t k = open.size(); k-- > 0;)
      carried.insert(carried.begin(), std::make_unique<TTavraLbiContinue>(open[k]));
    return carried;
  }

  // Horizontal alignment.
  const float space = std::max(0.0f, Right - Left - UsedWidth);
  float offset = 0, extra = 0;
  switch (TextAlign) {
    case kTextAlignRight:
    case kTextAlignWebkitRight: offset = space; break;
    case kTextAlignCenter:
    case kTextAlignWebkitCenter: offset = space * 0.5f; break;
    case kTextAlignJustify:
      // A line that would need more than a quarter of its used width as filling is left
      // unstretched: with 200 used, 40 of space is spread out but 60 is not.
      if (!noJustify) extra = space > 0.25f * UsedWidth ? 0 : space;
      break;
    default: break;
  }
  // Shared between neighbouring items, so n items have n - 1 gaps: 40 over 5 items gives 10 each.
  // One item alone has no gap, which avoids a division by zero.
  const float gap = Items.size() >= 2 ? extra / static_cast<float>(Items.size() - 1) : 0;

  // First pass: y relative to the baseline at 0.
  TVaContext c;
  c.Metrics = &Metrics;
  std::vector<TVaContext> stack;
  // Extents are kept apart by alignment: b for items on the baseline, a for atomic boxes on it, t
  // and bo for what aligns to the line's top or bottom. The last two depend on a line height not
  // known until this pass ends.
  TVaGroup b, t, bo, a;
  ContentWidth = 0;
  bool hasText = false;
  float acc = 0;
  bool hasLH = HasLineHeight;
  float lh = hasLH ? LineHeightPx : 0;
  std::vector<bool> topOrBottom(Items.size(), false);
  for (size_t k = 0; k < Items.size(); ++k) {
    TTavraLineBoxItem& item = *Items[k];
    TTavraRenderItem& r = *item.RenderItem();
    const TTavraElement* e = r.Element;
    const TTavraCssProperties& css = e->GetCss();
    ContentWidth += item.GetContentWidth();
    if (extra != 0 && k > 0) {
      acc += gap;
      // Truncating the running sum, not each gap, keeps the error under a pixel: a gap of 2.5
      // moves the items by 2, 5 and 7.
      MoveX(item, std::trunc(acc));
    }
    // The last item is set against the right end itself, which takes up the remainder left by
    // truncation.
    if (k + 1 == Items.size() && ((TextAlign == kTextAlignRight && offset != 0) || extra != 0))
      MoveX(item, Right - item.Right());
    else if (offset != 0) MoveX(item, offset);
    const TLineItemKind kind = item.Kind();
    if (kind == likStart || kind == likContinue) {
      stack.push_back(c);
      if (IsTopOrBottom(css.VerticalAlign)) {
        // A box aligned to the line's top or bottom gets a baseline of its own at 0. Its contents
        // widen the extent of this anchor, and the second pass uses that extent to place the whole
        // box.
        c.Baseline = 0;
        c.Anchor = &item;
        item.ResetExtent();
      } else {
        c.Baseline = c.AlignBaseline(css.VerticalAlign, css.FontMetrics);
      }
      c.Metrics = &css.FontMetrics;
    }
    // Read after the context change, so a start item already sits on the baseline of its own box.
    float base = c.Baseline;
    const bool atomic = kind == likItem && e->IsAtomicInline();
    if (css.Display == kDisplayInline || css.Display == kDisplayInlineText) {
      item.GetPosition().Y = base - r.GetLastBaseline();
    } else {
      const float topEdges = r.TopEdges();
      switch (css.VerticalAlign) {
        case kVerticalAlignTop:
        case kVerticalAlignBottom:
          topOrBottom[k] = true;
          item.GetPosition().Y = 0 - r.GetLastBaseline() + topEdges;
          break;
        case kVerticalAlignTextTop: item.GetPosition().Y = base - c.Metrics->Ascent + topEdges; break;
        case kVerticalAlignMiddle:
          // A replaced box is centred without its margins, the other atomic boxes with them.
          if (e->IsReplaced())
            item.GetPosition().Y = base - c.Metrics->XHeight * 0.5f -
                                   (r.OuterHeight() - r.Margins.Height()) * 0.5f + topEdges - r.Margins.Top;
          else
            item.GetPosition().Y = base - c.Metrics->XHeight * 0.5f - r.OuterHeight() * 0.5f + topEdges;
          break;
        case kVerticalAlignTextBottom:
          item.GetPosition().Y = base + c.Metrics->Descent - r.OuterHeight() + topEdges;
          break;
        default:
          base = c.AlignBaseline(css.VerticalAlign, css.FontMetrics);
          item.GetPosition().Y = base - r.GetLastBaseline() + topEdges;
          break;
      }
    }
    if (topOrBottom[k] && item.IsPlain()) {
      // Placed by its own top or bottom edge, whatever its baseline.
      (css.VerticalAlign == kVerticalAlignTop ? t : bo).AddByEdge(item);
    } else if (topOrBottom[k]) {
      (css.VerticalAlign == kVerticalAlignTop ? t : bo).Add(item);
    } else if (c.Anchor) {
      // Whatever lies inside an anchored box counts for the line's top or bottom group and leaves
      // the ordinary baseline groups alone.
      c.Anchor->Extend(item.Top(), item.Bottom());
      (c.Anchor->Element()->GetCss().VerticalAlign == kVerticalAlignTop ? t : bo).Add(item);
    } else if (atomic) {
      a.Add(item);
    } else {
      b.Add(item);
      if (item.IsPlain()) hasText = true;
    }
    if (!atomic && !css.LineHeight.IsKeyword()) {
      lh = std::max(lh, css.LineHeightPx);
      hasLH = true;
    }
    // Restored only now, so that the end edge was still placed on its own box's baseline.
    if (kind == likEnd && !stack.empty()) {
      c = stack.back();
      stack.pop_back();
    }
  }

  // Line height and baseline.
  float asc = 0;
  if (hasLH) {
    Height = lh;
    if (b.Count > 0 && (hasText || !QuirkCell)) {
      // The leading is split evenly above and below. With lh 30 and a group from -12 to 4, half is
      // 7, asc 19 and Descent 11. A line height below the group's makes half negative and draws
      // the line in. An atomic box reaching up to -25 then adds 6 to both Height and asc.
      const float half = (lh - b.GroupHeight()) * 0.5f;
      Descent = half + b.MaxBottom;
      asc = std::fabs(b.MinTop) + half;
      if (a.Count > 0) {
        const float d = std::fabs(a.MinTop) - std::fabs(asc);
        if (d > 0) {
          Height += d;
          asc += d;
        }
        const float ex = a.MaxBottom - (b.MaxBottom + half);
        if (ex > 0) Height += ex;
      }
    } else if (a.Count == 0) {
      asc = 0;
    } else if (QuirkCell) {
      asc = std::fabs(a.MinTop);
      Descent = a.MaxBottom;
      Height = asc + Descent;
    } else {
      // With atomic boxes alone, the block's own font still holds its place on the line. Given
      // Ascent 12, Descent 4, Height 16 and lh 20, half is 2; a box from -40 to 0 yields asc 40,
      // Descent 6 and Height 46.
      const float half = (lh - Metrics.Height) * 0.5f;
      asc = std::max(std::fabs(a.MinTop), Metrics.Ascent + half);
      Descent = std::max(a.MaxBottom, Metrics.Descent + half);
      Height = asc + Descent;
    }
    const float m = std::max(t.MaxHeight, bo.MaxHeight);
    if (m > Height) {
      // A taller bottom-aligned box makes the line grow upwards, so the baseline sinks by the
      // difference: Height 30, asc 19 and a group of 50 give asc 39. For a top-aligned box the
      // line grows below and asc stays.
      if (bo.Count > 0) asc = asc + bo.GroupHeight() - Height;
      Height = m;
    }
  } else if (QuirkCell && !hasText && a.Count > 0) {
    Height = std::max({bo.GroupHeight(), t.GroupHeight(), a.GroupHeight()});
    asc = std::fabs(a.MinTop);
    Descent = a.MaxBottom;
  } else {
    if (a.Count > 0) {
      b.MinTop = std::min(b.MinTop, a.MinTop);
      b.MaxBottom = std::max(b.MaxBottom, a.MaxBottom);
    }
    Height = std::max({bo.GroupHeight(), t.GroupHeight(), b.GroupHeight()});
    // The baseline has to leave room above for a bottom-aligned group. For b from -12 to 4 and a
    // group of 30, the minimum is -26, so asc is 26 and, with 4 below, fills the height of 30.
    asc = -std::min(b.MinTop, b.MaxBottom - bo.GroupHeight());
    Descent = b.MaxBottom;
  }

  // Second pass: y in box coordinates, relative offsets, fragments.
  c = TVaContext{};
  c.Metrics = &Metrics;
  stack.clear();
  std::vector<TInlineItemBox> boxes;
  std::vector<std::pair<TTavraRenderItem*, std::pair<float, float>>> boxOffsets;
  for (size_t k = 0; k < Items.size(); ++k) {
    TTavraLineBoxItem& item = *Items[k];
    TTavraRenderItem& r = *item.RenderItem();
    const TTavraCssProperties& css = r.Element->GetCss();
    const TLineItemKind kind = item.Kind();
    float ownDx = 0, ownDy = 0;
    if (css.Position == kPositionRelative) r.GetRelativeOffset(cb, ownDx, ownDy);
    float dx = c.Dx, dy = c.Dy;
    if (kind == likStart || kind == likContinue) {
      stack.push_back(c);
      c.Metrics = &css.FontMetrics;
      if (css.VerticalAlign == kVerticalAlignTop) {
        // Puts the top of the anchor's extent on the line's top: with Top 100 and an extent from
        // -12 to 4, the baseline is 112. The bottom case does the same with the lower end of the
        // extent.
        c.Baseline = Top - item.GetExtentTop();
        c.Anchor = &item;
      } else if (css.VerticalAlign == kVerticalAlignBottom) {
        c.Baseline = Top + Height - item.GetExtentBottom();
        c.Anchor = &item;
      }
      c.Dx += ownDx;
      c.Dy += ownDy;
      dx = c.Dx;
      dy = c.Dy;
    } else if (kind == likEnd) {
      dx = c.Dx;
      dy = c.Dy;
      if (!stack.empty()) {
        c = stack.back();
        stack.pop_back();
      }
    } else {
      // Text runs are static; an atomic box adds its own offset to its boxes'.
      dx += ownDx;
      dy += ownDy;
    }
    if (c.Anchor) {
      item.GetPosition().Y = c.Baseline - r.GetLastBaseline() + r.TopEdges();
    } else if (item.IsPlain() && css.VerticalAlign == kVerticalAlignTop && topOrBottom[k]) {
      item.GetPosition().Y = Top + r.TopEdges();
    } else if (item.IsPlain() && css.VerticalAlign == kVerticalAlignBottom && topOrBottom[k]) {
      item.GetPosition().Y = Top + Height - item.Height() + r.TopEdges();
    } else {
      // Until here y was relative to a baseline at 0; the line's top plus its ascent makes it a
      // position in the box.
      item.GetPosition().Y += Top + asc;
    }
    // Added after the height is settled, so relative positioning moves what is shown without
    // changing the line.
    item.GetPosition().X += dx;
    item.GetPosition().Y += dy;
    if (kind == likStart || kind == likContinue) {
      // Only the line where a box starts clears its fragments; a continuation must keep those
      // recorded on the lines above.
      if (kind == likStart) r.ClearBoxRects();
      boxes.push_back({&r, item.Left(), item.Top() - r.TopEdges(), 0, item.Height() + r.TopEdges() + r.BottomEdges()});
    } else if (kind == likEnd && !boxes.empty()) {
      TInlineItemBox box = boxes.back();
      boxes.pop_back();
      box.Width = item.Right() - box.X;
      box.Item->AddBoxRect(box.X, box.Y, box.Width, box.Height);
      AddedRects.push_back({box.Item, MakePosition(box.X, box.Y, box.Width, box.Height)});
    }
  }
  const float lineRight = Items.empty() ? Left : Items.back()->Right();
  // Boxes not closed on this line get a fragment up to the end of its last item, and continue on
  // the next line.
  for (size_t k = boxes.size(); k-- > 0;) {
    TInlineItemBox& box = boxes[k];
    box.Width = lineRight - box.X;
    box.Item->AddBoxRect(box.X, box.Y, box.Width, box.Height);
    AddedRects.push_back({box.Item, MakePosition(box.X, box.Y, box.Width, box.Height)});
  }
  for (size_t k = boxes.size(); k-- > 0;)
    carried.insert(carried.begin(), std::make_unique<TTavraLbiContinue>(boxes[k].Item));
  return carried;
}

}  // namespace tavra
