// Pointer, wheel, focus and keyboard input, and the text selection: what the view hands
// the document turns into element state (hover, active, focus), element events, scrolling
// and a selection that reads back as plain text.
#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/css/computed.h"
#include "tavra/document/document.h"
#include "tavra/document/textfield.h"
#include "tavra/dom/element.h"
#include "tavra/host/container.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/hittest.h"
#include "tavra/layout/renderitem.h"
#include "tavra/layout/scrollview.h"

namespace tavra {

namespace {

// Climbs from e, so a null e gives false. OnMouseMove relies on that: with nothing under the
// pointer, the whole chain of the old element counts as left.
bool IsAncestorOrSelf(const TTavraElement* ancestor, const TTavraElement* e) {
  for (; e; e = e->GetParent())
    if (e == ancestor) return true;
  return false;
}

// Compares addresses and does not dereference e, so OnLButtonUp can ask about an element that may
// already be gone. Returns -1 for null and for an element that is not in the list.
int32_t IndexOf(const std::vector<std::unique_ptr<TTavraElement>>& elements, const TTavraElement* e) {
  if (!e) return -1;
  for (size_t i = 0; i < elements.size(); ++i)
    if (elements[i].get() == e) return static_cast<int32_t>(i);
  return -1;
}

// Counts bytes of the display text, the unit in which GetSelectedText later cuts it.
int32_t DisplayLength(const TTavraElement* e) {
  std::string text;
  e->GetDisplayText(text);
  return static_cast<int32_t>(text.size());
}

// Whether the item sits in a fixed box, whose coordinates are the viewport's.
bool InViewportSpace(const TTavraRenderItem* item) {
  for (const TTavraRenderItem* a = item; a; a = a->Parent)
    if (HasViewportPosition(a)) return true;
  return false;
}

}  // namespace

// Refreshes the viewport on each call, so a resized view is picked up by the next hit test.
// Without a container the viewport is 0 by 0.
TTavraHitTester& TTavraDocument::HitTester() {
  if (!Hits) Hits = std::make_unique<TTavraHitTester>();
  TTavraPosition viewport{};
  if (Container) Container->GetViewport(viewport);
  Hits->SetViewport(viewport.Width, viewport.Height);
  return *Hits;
}

TTavraElement* TTavraDocument::ElementAtPoint(float x, float y, float clientX, float clientY) {
  if (!Root || !RenderRoot) return nullptr;
  return HitTester().ElementAtPoint(RenderRoot.get(), x, y, clientX, clientY);
}

// A direct hit wins; TextAtPoint is asked where FindAtPoint finds no element, which gives a
// selection drag a second chance between runs.
TTavraElement* TTavraDocument::TextElementAtPoint(float x, float y, float clientX, float clientY) {
  if (!Root || !RenderRoot) return nullptr;
  TTavraTextHit hit = HitTester().FindAtPoint(RenderRoot.get(), x, y, clientX, clientY);
  if (!hit.Element) hit = HitTester().TextAtPoint(RenderRoot.get(), x, y, clientX, clientY);
  return hit.Element;
}

bool TTavraDocument::OnMouseMove(std::vector<TTavraPosition>*, float x, float y, float clientX, float clientY) {
  if (!Root || !RenderRoot) return false;
  TTavraElement* e = ElementAtPoint(x, y, clientX, clientY);
  bool changed = false;
  if (e != Hovered) {
    TTavraElement* old = Hovered;
    if (old) {
      // Stops at the first ancestor shared with the new element, which stays hovered. Moving from
      // a link to a paragraph in the same div clears the link and leaves the div alone.
      for (TTavraElement* a = old; a && !IsAncestorOrSelf(a, e); a = a->GetParent()) {
        if (a->SetPseudoClass(psid_hover, false)) changed = true;
        if (a->SetPseudoClass(psid_active, false)) changed = true;
      }
      if (Container) Container->ElementMouseEvent(old, 1);
    }
    if (e) {
      // The mirror climb: sets hover from the new element up to the shared ancestor, which already
      // has it.
      for (TTavraElement* a = e; a && !IsAncestorOrSelf(a, old); a = a->GetParent())
        if (a->SetPseudoClass(psid_hover, true)) changed = true;
      if (Container) Container->ElementMouseEvent(e, 0);
    }
    Hovered = e;
  }
  if (Container) {
    // The cursor is sent on every move, even within one element, because GetCursor also depends on
    // the position. With no element it falls back to "auto".
    std::string cursor = "auto";
    if (e) e->GetCursor(cursor, x, y);
    Container->SetCursor(cursor);
  }
  if (changed) RefreshStyles();
  return changed;
}

bool TTavraDocument::OnMouseLeave(std::vector<TTavraPosition>*) {
  bool changed = false;
  if (Hovered) {
    TTavraElement* old = Hovered;
    changed = old->OnMouseLeave();
    if (Container) Container->ElementMouseEvent(old, 1);
    Hovered = nullptr;
  }
  // A press that leaves the view ends as a release without a click. Pressed is reset before the
  // call, so a handler that comes back into the document finds no press pending.
  if (Pressed) {
    TTavraElement* pressed = Pressed;
    Pressed = nullptr;
    if (pressed->OnLButtonUp(false)) changed = true;
  }
  if (Container) Container->SetCursor("auto");
  if (changed) RefreshStyles();
  return changed;
}

bool TTavraDocument::OnLButtonDown(std::vector<TTavraPosition>*, float x, float y, float clientX, float clientY) {
  if (!Root || !RenderRoot) return false;
  TTavraElement* e = ElementAtPoint(x, y, clientX, clientY);
  PressX = x;
  PressY = y;
  // Focus is only taken away here, when the press lands on nothing or on something that cannot
  // hold it. This happens before the element sees the press.
  if (!e || !e->IsFocusable()) SetFocus(nullptr);
  const bool changed = e && e->OnLButtonDown();
  Pressed = e;
  if (changed) RefreshStyles();
  return changed;
}

bool TTavraDocument::OnLButtonUp(std::vector<TTavraPosition>*, float x, float y, float clientX, float clientY) {
  if (!Root || !RenderRoot) return false;
  TTavraElement* e = ElementAtPoint(x, y, clientX, clientY);
  TTavraElement* pressed = Pressed;
  Pressed = nullptr;
  // A click needs press and release on one ancestor line, not on the same element: pressing a span
  // inside a button and releasing on the button's padding counts, while two sibling elements do
  // not.
  const bool click =
      e && pressed && (e == pressed || IsAncestorOrSelf(pressed, e) || IsAncestorOrSelf(e, pressed));
  bool changed = e && e->OnLButtonUp(click);
  // The press may have been freed by the click (a handler that rebuilt the page).
  if (pressed && pressed != e && IndexOf(Elements, pressed) >= 0 && pressed->OnLButtonUp(false)) changed = true;
  if (changed) RefreshStyles();
  return changed;
}

bool TTavraDocument::MouseWheel(float delta, float x, float y, float clientX, float clientY) {
  if (!Root || !RenderRoot) return false;
  TTavraElement* e = ElementAtPoint(x, y, clientX, clientY);
  if (!e) return false;
  // The element gets the wheel first; scroll views are tried only if it declines.
  if (e->OnMouseWheel(delta)) return true;
  // One notch of 120 becomes 40 pixels with the sign turned: 120 gives -40, -240 gives 80. Since
  // delta is a float, a half notch of 60 gives -20.
  const float d = delta / 120 * -40;
  // Goes from the innermost render item outwards, so the nearest view able to move takes the wheel
  // and an outer one takes over when the inner is at its end.
  for (TTavraRenderItem* item = e->FirstRenderItem(); item; item = item->Parent) {
    TTavraScrollView* view = item->ScrollView.get();
    if (!view) continue;
    if (view->CanScrollY(d)) {
      view->ScrollYBy(d);
      return true;
    }
    if (view->CanScrollY(-d)) continue;  // scrolls vertically, but is at its end this way
    // Reached only by a view that cannot scroll vertically in either direction, so a purely
    // horizontal scroller answers the vertical wheel.
    if (view->CanScrollX(d)) {
      view->ScrollXBy(d);
      return true;
    }
  }
  return false;
}

// The cast yields null both for no focus and for a focused element that is not a text field; the
// outputs are then left as they were.
bool TTavraDocument::GetCaretRect(float& x, float& y, float& height) const {
  const auto* field = dynamic_cast<const TTavraElTextBase*>(Focused);
  return field && field->CaretRect(x, y, height);
}

void TTavraDocument::SetFocus(TTavraElement* element) {
  if (element == Focused) return;
  TTavraElement* old = Focused;
  // Focused changes before the handlers run, so OnBlur and OnFocus already see the new holder, and
  // a nested call for the same element returns at once.
  Focused = element;
  if (old) {
    old->SetPseudoClass(psid_focus, false);
    old->OnBlur();
  }
  if (element) {
    element->SetPseudoClass(psid_focus, true);
    element->OnFocus();
  }
  // Styles are refreshed once, after both pseudo-class changes.
  RefreshStyles();
}

// Every ancestor has to be checked, because display is not inherited: a child of a display: none
// box still has its own display value.
bool TTavraDocument::IsInHiddenSubtree(const TTavraElement* element) const {
  for (const TTavraElement* e = element; e; e = e->GetParent())
    if (e->GetCss().Display == kDisplayNone) return true;
  return false;
}

bool TTavraDocument::CanTakeFocus(const TTavraElement* element) const {
  return element && element->IsFocusable() && !IsInHiddenSubtree(element);
}

// Moves through Elements in list order, starting after the focused one. With five elements and
// focus on index 3 it tries 4, and with wrap then 0, 1, 2 and 3.
bool TTavraDocument::FocusNext(bool wrap) {
  if (Elements.empty()) return false;
  const int32_t n = static_cast<int32_t>(Elements.size());
  // A Focused element missing from the list gives -1 + 1 = 0, the same start as no focus at all.
  const int32_t start = Focused ? IndexOf(Elements, Focused) + 1 : 0;
  for (int32_t i = start; i < n; ++i)
    if (CanTakeFocus(Elements[i].get())) {
      SetFocus(Elements[i].get());
      return true;
    }
  if (wrap)
    for (int32_t i = 0; i < start && i < n; ++i)
      if (CanTakeFocus(Elements[i].get())) {
        SetFocus(Elements[i].get());
        return true;
      }
  return false;
}

bool TTavraDocument::FocusPrevious(bool wrap) {
  if (Elements.empty()) return false;
  const int32_t n = static_cast<int32_t>(Elements.size());
  const int32_t at = Focused ? IndexOf(Elements, Focused) : -1;
  // With no usable focus the search begins at the last element. With focus on index 0 this is -1,
  // so the first loop is skipped and only wrapping can find something; the indices must be signed
  // for that.
  const int32_t before = at >= 0 ? at - 1 : n - 1;
  for (int32_t i = before; i >= 0; --i)
    if (CanTakeFocus(Elements[i].get())) {
      SetFocus(Elements[i].get());
      return true;
    }
  if (wrap)
    for (int32_t i = n - 1; i > before; --i)
      if (CanTakeFocus(Elements[i].get())) {
        SetFocus(Elements[i].get());
        return true;
      }
  return false;
}

// Keyboard and drag input goes to the focused element alone; false means there was none or it did
// not use the input.
bool TTavraDocument::KeyDown(int32_t key, int32_t shiftState) { return Focused && Focused->OnKeyDown(key, shiftState); }
bool TTavraDocument::TextInput(std::string_view text) { return Focused && Focused->OnTextInput(text); }
bool TTavraDocument::DoubleClickFocused() { return Focused && Focused->OnDoubleClick(); }
bool TTavraDocument::DragFocused(float x, float y) { return Focused && Focused->OnMouseDrag(x, y); }

// Starts at the parent, so a block-level element is not its own enclosing block.
TTavraElement* TTavraDocument::EnclosingBlock(const TTavraElement* element) {
  for (TTavraElement* e = element ? element->GetParent() : nullptr; e; e = e->GetParent())
    if (e->IsBlockLevel()) return e;
  return nullptr;
}

// Turns a point into an offset in the element's display text. x and y must be in the item's own
// space, viewport coordinates for fixed boxes, as the selection methods arrange. Returns 0 when
// there is no item, parent font or container to measure with.
int32_t TTavraDocument::CharIndexAt(const TTavraElement* element, float x, float y) {
  const TTavraRenderItem* item = element ? element->FirstRenderItem() : nullptr;
  const TTavraElement* parent = element ? element->GetParent() : nullptr;
  if (!item || !parent || !parent->GetCss().Font || !Container) return 0;
  std::string text;
  element->GetDisplayText(text);
  const TTavraTextCut* cut = TextCutOf(item);
  if (!cut) return static_cast<int32_t>(Container->CharIndexAtX(text, parent->GetCss().Font, x - AbsoluteX(item)));
  // A run cut over several lines: the piece on the line of y (the nearest line above or
  // below it otherwise), measured from that piece's left.
  const TTavraPosition first = DocumentPosition(item);
  // Piece positions share the frame of item->Pos, so this difference carries each of them into
  // document space. With Pos.X 10 and a document x of 110, dx is 100, and a piece at 0 starts at
  // 100.
  const float dx = first.X - item->Pos.X, dy = first.Y - item->Pos.Y;
  // Vertical gap between y and a line, 0 inside it. For a line from 20 to 30, y 15 gives 5 and y
  // 34 gives 4.
  auto distance = [&](const TTavraPosition& p) {
    const float top = p.Y + dy;
    return y < top ? top - y : (y > top + p.Height ? y - top - p.Height : 0.0f);
  };
  // The first piece is described by the item itself and ends at FirstEnd; More holds the rest.
  TTavraPosition at = item->Pos;
  size_t begin = 0, end = std::min<size_t>(cut->FirstEnd, text.size());
  float best = distance(at);
  for (const TTavraTextPiece& piece : cut->More) {
    const float d = distance(piece.Pos);
    // The strict comparison keeps the earlier piece when two are equally near.
    if (d < best) {
      best = d;
      at = piece.Pos;
      // Clamped to the text, since substr throws when its start lies past the end.
      begin = std::min<size_t>(piece.Begin, text.size());
      end = std::min<size_t>(piece.End, text.size());
    }
  }
  const std::string_view shown = std::string_view(text).substr(begin, end - begin);
  // The container measures within the piece, so begin is added back: index 3 in a piece starting
  // at 12 is offset 15.
  return static_cast<int32_t>(begin + Container->CharIndexAtX(shown, parent->GetCss().Font, x - (at.X + dx)));
}

// Fixes the start only. SelEnd stays null until ExtendSelection finds text, so a plain press
// selects nothing; if no text was found here, later extensions do nothing either.
void TTavraDocument::BeginSelection(float x, float y, float clientX, float clientY) {
  if (!Root || !RenderRoot) return;
  TTavraElement* e = TextElementAtPoint(x, y, clientX, clientY);
  SelStart = e;
  SelEnd = nullptr;
  SelStartOffset = SelEndOffset = 0;
  Selected.clear();
  Selecting = true;
  // A run in a fixed box has viewport coordinates: measure it against the client x.
  if (e) {
    const bool viewport = InViewportSpace(e->FirstRenderItem());
    SelStartOffset = CharIndexAt(e, viewport ? clientX : x, viewport ? clientY : y);
  }
}

bool TTavraDocument::ExtendSelection(float x, float y, float clientX, float clientY) {
  if (!Selecting || !SelStart || !RenderRoot) return false;
  TTavraElement* e = TextElementAtPoint(x, y, clientX, clientY);
  // Away from any text the last end is kept.
  if (!e) return false;
  const bool viewport = InViewportSpace(e->FirstRenderItem());
  const int32_t offset = CharIndexAt(e, viewport ? clientX : x, viewport ? clientY : y);
  // False tells the caller that the selection did not move.
  if (e == SelEnd && offset == SelEndOffset) return false;
  SelEnd = e;
  SelEndOffset = offset;
  UpdateSelection();
  return true;
}

// Selects the full display text of one element and makes it the anchor that ExtendWordSelection
// grows from. White space is refused, and the earlier selection is then left as it was.
bool TTavraDocument::SelectTextAt(float x, float y, float clientX, float clientY) {
  if (!Root || !RenderRoot) return false;
  TTavraElement* e = HitTester().FindAtPoint(RenderRoot.get(), x, y, clientX, clientY).Element;
  if (!e || e->IsWhiteSpace()) return false;
  ClearSelection();
  SelStart = SelEnd = e;
  SelStartOffset = 0;
  SelEndOffset = DisplayLength(e);
  SelAnchor = e;
  Selecting = true;
  SelStartIndex = SelEndIndex = IndexOf(Elements, e);
  Selected.insert(e);
  return true;
}

bool TTavraDocument::ExtendWordSelection(float x, float y, float clientX, float clientY) {
  if (!Selecting || !SelAnchor || !RenderRoot) return false;
  TTavraElement* e = TextElementAtPoint(x, y, clientX, clientY);
  if (!e) return false;
  const int32_t at = IndexOf(Elements, e), anchor = IndexOf(Elements, SelAnchor);
  if (at < 0 || anchor < 0) return false;
  // The anchor stays selected whichever way the drag goes. With the anchor at index 8, pointing at
  // 5 selects 5 to 8 and pointing at 11 selects 8 to 11, with both end elements taken whole.
  SelStart = at <= anchor ? e : SelAnchor;
  SelEnd = at <= anchor ? SelAnchor : e;
  SelStartOffset = 0;
  SelEndOffset = DisplayLength(SelEnd);
  UpdateSelection();
  return true;
}

void TTavraDocument::SelectAll() {
  TTavraElement* first = nullptr;
  TTavraElement* last = nullptr;
  // The ends are simply the first and last text elements; UpdateSelection leaves out those that
  // must not be selected.
  for (const auto& e : Elements)
    if (e->IsText()) {
      if (!first) first = e.get();
      last = e.get();
    }
  if (!first) return;
  SelStart = first;
  SelEnd = last;
  SelStartOffset = 0;
  SelEndOffset = DisplayLength(last);
  UpdateSelection();
}

void TTavraDocument::ClearSelection() {
  Selected.clear();
  SelStart = SelEnd = SelAnchor = nullptr;
  SelStartOffset = SelEndOffset = 0;
  SelStartIndex = SelEndIndex = -1;
  Selecting = false;
}

// Rebuilds the selected set from SelStart and SelEnd, and must run after either of them changes,
// because GetSelectionRange reads both the set and the stored indices. An end that is not in
// Elements leaves the set empty.
void TTavraDocument::UpdateSelection() {
  Selected.clear();
  const int32_t start = IndexOf(Elements, SelStart), end = IndexOf(Elements, SelEnd);
  if (start < 0 || end < 0) return;
  SelStartIndex = start;
  SelEndIndex = end;
  // A backward drag has its start after its end, so the range is ordered here while SelStartIndex
  // and SelEndIndex keep the direction.
  const int32_t low = start < end ? start : end, high = start < end ? end : start;
  for (int32_t i = low; i <= high; ++i) {
    TTavraElement* e = Elements[i].get();
    const TTavraElement* parent = e->GetParent();
    if (!e->IsText() || !parent || e->GetCss().UserSelect == kUserSelectNone) continue;
    // Visibility and display are judged on the parent, as the text takes its styling from there.
    if (parent->GetCss().Visibility != kVisibilityVisible || IsInHiddenSubtree(parent)) continue;
    Selected.insert(e);
  }
}

// Gives the selected part of one element as [from, to). Both are 0 when the element is not
// selected.
bool TTavraDocument::GetSelectionRange(const TTavraElement* element, int32_t& from, int32_t& to) const {
  from = to = 0;
  if (!SelStart || !SelEnd || !Selected.count(const_cast<TTavraElement*>(element))) return false;
  if (SelStart == SelEnd) {
    if (element == SelStart) {
      // Dragging backwards inside one element, from 7 to 3, still gives 3 to 7.
      from = SelStartOffset < SelEndOffset ? SelStartOffset : SelEndOffset;
      to = SelStartOffset < SelEndOffset ? SelEndOffset : SelStartOffset;
      return from != to;
    }
    to = DisplayLength(element);
    return to > 0;
  }
  const bool forward = SelStartIndex <= SelEndIndex;
  const TTavraElement* first = forward ? SelStart : SelEnd;
  const TTavraElement* last = forward ? SelEnd : SelStart;
  const int32_t firstOffset = forward ? SelStartOffset : SelEndOffset;
  const int32_t lastOffset = forward ? SelEndOffset : SelStartOffset;
  // The first element is selected from its offset to its end, the last from 0 to its offset, and
  // those between as a whole.
  if (element == first) {
    from = firstOffset;
    to = DisplayLength(element);
  } else if (element == last) {
    to = lastOffset;
  } else {
    to = DisplayLength(element);
  }
  // An end resting at offset 0 of the last element gives an empty range, which counts as not
  // selected.
  return from < to;
}

void TTavraDocument::GetSelectedText(std::string& text) const {
  text.clear();
  int32_t pendingBreaks = 0;
  const TTavraElement* lastBlock = nullptr;
  for (const auto& owned : Elements) {
    const TTavraElement* e = owned.get();
    int32_t from = 0, to = 0;
    if (e->IsBreak()) {
      // Breaks are held back until more selected text follows, so the result neither starts nor
      // ends with line feeds from them.
      if (!text.empty()) ++pendingBreaks;
      continue;
    }
    if (!e->IsText() || !GetSelectionRange(e, from, to)) continue;
    text.append(static_cast<size_t>(pendingBreaks), '\n');
    pendingBreaks = 0;
    const TTavraElement* block = EnclosingBlock(e);
    // A change of block starts a new line, unless a break has just done so.
    if (lastBlock && block != lastBlock && !text.empty() && text.back() != '\n') text += '\n';
    lastBlock = block;
    const uint8_t ws = e->GetParent() ? e->GetParent()->GetCss().WhiteSpace : uint8_t{kWhiteSpaceNormal};
    std::string d;
    e->GetDisplayText(d);
    // Preserved white space is copied as it is. Under pre-line a space containing a line feed
    // becomes one line feed and replaces a space before it; other spaces shrink to one and vanish
    // at the start of a line.
    if (e->IsCollapsibleSpace() && (ws == kWhiteSpacePre || ws == kWhiteSpacePreWrap)) {
      text += d;
    } else if (e->IsCollapsibleSpace() && ws == kWhiteSpacePreLine && d.find('\n') != std::string::npos) {
      if (!text.empty() && text.back() == ' ') text.pop_back();
      text += '\n';
    } else if (e->IsCollapsibleSpace()) {
      if (!text.empty() && text.back() != ' ' && text.back() != '\n') text += ' ';
    } else if (from == 0 && static_cast<size_t>(to) >= d.size()) {
      e->AppendText(text);
    } else {
      // Clamped because the offsets were stored earlier and append throws when its start lies past
      // the end.
      const size_t a = static_cast<size_t>(from) < d.size() ? static_cast<size_t>(from) : d.size();
      const size_t b = static_cast<size_t>(to) < d.size() ? static_cast<size_t>(to) : d.size();
      if (b > a) text.append(d, a, b - a);
    }
  }
}

}  // namespace tavra
