// Text fields: pointer mapping, scrolling, the text area's scroll bar, word selection and
// drawing.
#include <algorithm>
#include <cmath>
#include <string>

#include "tavra/base/stringid.h"
#include "tavra/css/background.h"
#include "tavra/css/borders.h"
#include "tavra/css/computed.h"
#include "tavra/document/document.h"
#include "tavra/document/formcontrols.h"
#include "tavra/document/textfield.h"
#include "tavra/host/container.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {

TTavraWebColor Rgb(uint32_t r, uint32_t g, uint32_t b) { return MakeWebColor(r, g, b, 255); }

int32_t Length(const std::string& text) { return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)); }

// Bullet bytes before a byte offset of the value.
int32_t BulletBytes(const std::string& value, int32_t pos) {
  // Maps a value offset to an offset in the shown bullets, each 3 bytes long: in a one-byte plus a
  // two-byte character, offset 3 is two characters and gives 6.
  return 3 * Utf8CharCount(std::string_view(value).substr(0, static_cast<size_t>(std::clamp(pos, 0, Length(value)))));
}

TTavraBorderRadii Uniform(float r) {
  TTavraBorderRadii radii;
  radii.TopLeftX = radii.TopLeftY = radii.TopRightX = radii.TopRightY = r;
  radii.BottomRightX = radii.BottomRightY = radii.BottomLeftX = radii.BottomLeftY = r;
  return radii;
}

}  // namespace

// ---- geometry ----

bool TTavraElTextBase::ToFieldCoords(float x, float y, float& lx, float& ly) const {
  // Without a render item the inputs come back unchanged along with false.
  lx = x;
  ly = y;
  const TTavraRenderItem* item = FirstRenderItem();
  if (!item) return false;
  const TTavraPosition origin = DocumentPosition(item);
  lx = x - origin.X;
  ly = y - origin.Y;
  return true;
}

void TTavraElTextBase::ContentSize(float& width, float& height) const {
  const TTavraRenderItem* item = FirstRenderItem();
  // Callers get zeros rather than a failure when the field has no render item.
  width = item ? item->Pos.Width : 0;
  height = item ? item->Pos.Height : 0;
}

int32_t TTavraElTextBase::CharIndexAtX(std::string_view text, float x) const {
  TTavraCanvas* canvas = GetNativeCanvas(*this);
  // Written as a negation so that NaN, like a point left of the text, gives the start. The result
  // is used as a byte offset into the given text.
  if (!canvas || text.empty() || !(x > 0)) return 0;
  return static_cast<int32_t>(canvas->CaretIndexAtX(text, Css->Font, x));
}

float TTavraElTextBase::TextAlignOffset(std::string_view text) const {
  const uint8_t align = Css->TextAlign;
  const bool right = align == kTextAlignRight || align == kTextAlignWebkitRight;
  const bool center = align == kTextAlignCenter || align == kTextAlignWebkitCenter;
  if (!right && !center) return 0;
  TTavraCanvas* canvas = GetNativeCanvas(*this);
  const TTavraRenderItem* item = FirstRenderItem();
  if (!canvas || !item) return 0;
  const float tw = canvas->MeasureText(text, Css->Font), cw = item->Pos.Width;
  // Text as wide as the box or wider starts at the left edge, so that ScrollX alone decides which
  // part shows. In a box of 100, text of 60 is shifted by 40 when right-aligned and by 20 when
  // centered.
  if (!(tw < cw)) return 0;
  return right ? cw - tw : (cw - tw) / 2;
}

int32_t TTavraElTextBase::CharIndexAtPoint(float lx, float ly) const {
  if (MultiLine) {
    const float lh = FieldLineHeight();
    const double raw = lh > 0 ? std::trunc((static_cast<double>(ly) + ScrollY) / lh) : 0;
    const int32_t count = LineCount();
    const int32_t line = std::isnan(raw) ? 0 : static_cast<int32_t>(std::clamp(raw, 0.0, double(count - 1)));
    const int32_t start = LineStartPos(line);
    // Finding the end from the known start saves the two further scans from the top that
    // GetLineText would make.
    const size_t lf = Value.find('\n', static_cast<size_t>(start));
    const std::string text = Value.substr(static_cast<size_t>(start),
                                          lf == std::string::npos ? std::string::npos : lf - static_cast<size_t>(start));
    // Undoes what drawing does: text is drawn at minus ScrollX plus the alignment offset, so both
    // are reversed before the lookup.
    return start + CharIndexAtX(text, lx + ScrollX - TextAlignOffset(text));
  }
  const std::string shown = GetShownText();
  const int32_t offset = CharIndexAtX(shown, lx + ScrollX - TextAlignOffset(shown));
  if (!IsPassword) return offset;
  int32_t pos = 0;
  // The offset counts bullet bytes, so a third of it is the number of characters to walk in the
  // real value: offset 6 goes to the start of the third character.
  for (int32_t i = 0; i < offset / 3; ++i) pos = Utf8NextPos(Value, pos);
  return pos;
}

// Gives the caret relative to the content box with scrolling taken off but without the alignment
// offset, which DrawTextField adds. It is false only without a canvas.
bool TTavraElTextBase::CaretPosition(float& cx, float& cy) const {
  cx = cy = 0;
  TTavraCanvas* canvas = GetNativeCanvas(*this);
  if (!canvas) return false;
  const int32_t caret = std::clamp(CaretPos, 0, Length(Value));
  if (MultiLine) {
    int32_t line = 0, column = 0;
    CaretLineCol(line, column);
    // Measures only the caret's own line up to the caret; caret minus column is where that line
    // starts.
    cx = canvas->MeasureText(std::string_view(Value).substr(static_cast<size_t>(caret - column),
                                                            static_cast<size_t>(column)),
                             Css->Font) -
         ScrollX;
    cy = static_cast<float>(line) * FieldLineHeight() - ScrollY;
    return true;
  }
  // The prefix must be cut from the bullets for a password, because value offsets do not fit the
  // shown text.
  const std::string prefix = IsPassword ? GetShownText().substr(0, static_cast<size_t>(BulletBytes(Value, caret)))
                                        : Value.substr(0, static_cast<size_t>(caret));
  cx = canvas->MeasureText(prefix, Css->Font) - ScrollX;
  return true;
}

bool TTavraElTextBase::CaretRect(float& x, float& y, float& height) const {
  float cx = 0, cy = 0;
  const TTavraRenderItem* item = FirstRenderItem();
  // On failure x, y and height are left as they were.
  if (!item || !CaretPosition(cx, cy)) return false;
  const TTavraPosition origin = DocumentPosition(item);
  x = origin.X + cx;
  y = origin.Y + cy;
  height = Css->FontMetrics.Height;
  return true;
}

void TTavraElTextBase::ScrollCaretIntoView(float w, float h) {
  float cx = 0, cy = 0;
  if (!CaretPosition(cx, cy)) return;
  // Keeps the caret 4 units inside either edge. With a width of 100 and cx 120, ScrollX grows by
  // 24 and the caret lands at 96.
  if (cx > w - 4) ScrollX += cx - w + 4;
  if (cx < 4) ScrollX += cx - 4;
  // Near the start of the text the left margin would ask for a negative scroll, which is cut to 0.
  ScrollX = std::max(0.0f, ScrollX);
  if (!MultiLine) return;
  const float lh = FieldLineHeight();
  if (cy < 0) ScrollY += cy;
  if (cy + lh > h) ScrollY += cy + lh - h;
  // Prevents empty space below the last line after text is deleted. It has to come before the cut
  // at 0: three lines of 20 in a height of 100 give -40, which must end as 0.
  ScrollY = std::min(ScrollY, static_cast<float>(LineCount()) * lh - h);
  ScrollY = std::max(0.0f, ScrollY);
}

bool TTavraElTextBase::ScrollbarGeometry(float w, float h, TTavraFieldScrollbar& bar) const {
  bar = {};
  if (!MultiLine) return false;
  const float content = static_cast<float>(LineCount()) * FieldLineHeight();
  const float maximum = content - h;
  // Content that fits has no bar, and callers take false to mean there is nothing to scroll.
  if (!(maximum > 0)) return false;
  bar.BarWidth = 10;
  bar.BarX = w - 10;
  // The thumb takes the share of the height that is visible, at least 24 but never more than the
  // height. For h 100 and content 400 it is 25, leaving a track of 75; ScrollY 150 of 300 puts it
  // at 37.5.
  bar.ThumbHeight = std::max(24.0f, h * h / content);
  if (h < bar.ThumbHeight) bar.ThumbHeight = h;
  const float track = h - bar.ThumbHeight;
  bar.ThumbY = track > 0 ? ScrollY / maximum * track : 0;
  bar.MaxScroll = maximum;
  return true;
}

void TTavraElTextBase::ScrollToThumb(float t, float w, float h) {
  TTavraFieldScrollbar bar;
  if (!ScrollbarGeometry(w, h, bar)) return;
  const float track = h - bar.ThumbHeight;
  // The inverse of the ThumbY formula in ScrollbarGeometry: a top of 37.5 on a track of 75 with a
  // maximum of 300 gives 150. Dragging past either end is clamped below.
  const float to = track > 0 ? t / track * bar.MaxScroll : 0;
  ScrollY = std::isnan(to) ? 0 : std::clamp(to, 0.0f, bar.MaxScroll);
}

bool TTavraElTextBase::WordRangeAt(int32_t pos, int32_t& start, int32_t& end) const {
  const int32_t n = Length(Value);
  start = end = 0;
  if (n == 0) return false;
  if (IsPassword) {
    // A password counts as one word, so a double click selects all of it.
    end = n;
    return true;
  }
  pos = std::clamp(pos, 0, n);
  start = end = pos;
  // On a separator or at the end of the text, the character before is tried, so a caret just
  // behind a word still finds it: in "foo bar" position 3 falls back to 2 and gives 0 to 3.
  // Between two separators there is no word.
  if (IsWordSeparator(Value, pos)) {
    if (pos == 0) return false;
    const int32_t previous = Utf8PrevPos(Value, pos);
    if (IsWordSeparator(Value, previous)) return false;
    start = end = previous;
  }
  while (start > 0 && !IsWordSeparator(Value, Utf8PrevPos(Value, start))) start = Utf8PrevPos(Value, start);
  while (end < n && !IsWordSeparator(Value, end)) end = Utf8NextPos(Value, end);
  return start != end;
}

void TTavraElTextBase::SelectWordAtCaret() {
  int32_t start = 0, end = 0;
  // Without a word the caret and any selection stay as they are.
  if (!WordRangeAt(CaretPos, start, end)) return;
  SelAnchor = start;
  SelEnd = CaretPos = end;
  NeedsScroll = true;
}

// ---- pointer ----

bool TTavraElTextBase::OnLButtonDown() {
  const bool pressed = TTavraHtmlTag::OnLButtonDown();
  if (IsDisabled()) return pressed;
  WordSelecting = false;
  ThumbDragging = false;
  // Focus comes before the caret is placed, because OnFocus moves the caret to the end when there
  // is no anchor.
  if (Document) Document->SetFocus(this);
  float lx = 0, ly = 0;
  if (Document) ToFieldCoords(Document->PressX, Document->PressY, lx, ly);
  float w = 0, h = 0;
  ContentSize(w, h);
  TTavraFieldScrollbar bar;
  if (ScrollbarGeometry(w, h, bar) && lx >= bar.BarX) {
    ThumbDragging = true;
    // Pressing on the thumb keeps the grabbed point under the pointer; pressing elsewhere on the
    // bar centers the thumb there. With a thumb of 24 at 30, ly 40 gives offset 10 and no jump,
    // while ly 80 gives 12 and a top of 68.
    ThumbGrabOffset = ly >= bar.ThumbY && ly < bar.ThumbY + bar.ThumbHeight ? ly - bar.ThumbY : bar.ThumbHeight / 2;
    ScrollToThumb(ly - ThumbGrabOffset, w, h);
  } else {
    CaretPos = CharIndexAtPoint(lx, ly);
    NeedsScroll = true;
    ClearSelection();
    // Set after ClearSelection, which resets both ends. An anchor with SelEnd still -1 is no
    // selection yet; it becomes one when a drag sets SelEnd.
    SelAnchor = CaretPos;
  }
  return true;
}

bool TTavraElTextBase::OnMouseDrag(float x, float y) {
  if (IsDisabled()) return false;
  float lx = 0, ly = 0;
  ToFieldCoords(x, y, lx, ly);
  // A drag that began on the bar scrolls until the next press, even when the pointer leaves the
  // bar.
  if (ThumbDragging) {
    float w = 0, h = 0;
    ContentSize(w, h);
    ScrollToThumb(ly - ThumbGrabOffset, w, h);
    return true;
  }
  const int32_t p = CharIndexAtPoint(lx, ly);
  if (WordSelecting) {
    int32_t start = 0, end = 0;
    if (WordRangeAt(p, start, end)) {
      // The anchor is put on the far side of the double-clicked word, so that word stays selected
      // in both directions. With the word at 4 to 7, dragging back to a word at 0 to 3 selects
      // from 7 down to 0.
      if (p >= WordStart) {
        SelAnchor = WordStart;
        SelEnd = end;
      } else {
        SelAnchor = WordEnd;
        SelEnd = start;
      }
    } else {
      // Over separators the selection ends at the pointer itself, still with the first word
      // inside.
      SelAnchor = p < WordStart ? WordEnd : WordStart;
      SelEnd = p;
    }
    CaretPos = SelEnd;
    NeedsScroll = true;
    return true;
  }
  // A pointer still over the same character position changes nothing, so a small movement after a
  // press starts no selection.
  if (p == CaretPos) return false;
  SelEnd = CaretPos = p;
  NeedsScroll = true;
  return true;
}

bool TTavraElTextBase::OnDoubleClick() {
  if (IsDisabled()) return false;
  // Works from CaretPos, so it depends on the press before it having placed the caret.
  SelectWordAtCaret();
  if (HasSelection()) {
    // Later drags extend by whole words from this range, until OnLButtonDown resets the flag.
    WordSelecting = true;
    WordStart = SelectionStart();
    WordEnd = SelectionEnd();
  }
  return HasSelection();
}

bool TTavraElTextArea::OnMouseWheel(float delta) {
  float w = 0, h = 0;
  ContentSize(w, h);
  TTavraFieldScrollbar bar;
  if (!ScrollbarGeometry(w, h, bar)) return false;
  const float step = 3 * FieldLineHeight();
  // NeedsScroll is deliberately not set: the next drawing would otherwise pull the view straight
  // back to the caret. The same holds for ScrollToThumb.
  ScrollY = std::clamp(delta <= 0 ? ScrollY + step : ScrollY - step, 0.0f, bar.MaxScroll);
  return true;
}

void TTavraElTextBase::GetCursor(std::string& name, float x, float y) const {
  float lx = 0, ly = 0, w = 0, h = 0;
  TTavraFieldScrollbar bar;
  ContentSize(w, h);
  if (ToFieldCoords(x, y, lx, ly) && ScrollbarGeometry(w, h, bar) && lx >= bar.BarX) {
    name = "default";
    return;
  }
  name = Css->Cursor;
}

// ---- drawing ----

void TTavraElTextBase::Draw(TTavraDeviceContext, const TTavraPosition* clip, TTavraRenderItem* item, float x,
                            float y) {
  // DrawTextField and DrawTextAreaLines dereference the canvas without a check and rely on this
  // test.
  if (!item || !GetNativeCanvas(*this)) return;
  const TTavraPosition content = MakePosition(x + item->Pos.X, y + item->Pos.Y, item->Pos.Width, item->Pos.Height);
  if (!ControlBoxVisible(content, clip)) return;
  DrawTextField(content, item);
}

void TTavraElTextBase::DrawTextField(const TTavraPosition& content, TTavraRenderItem* item) {
  TTavraCanvas& canvas = *GetNativeCanvas(*this);
  const TTavraCssProperties& css = *Css;
  const float lh = FieldLineHeight();
  // Half the spare line height, which centers the text vertically: a line of 20 with a font height
  // of 16 gives 2.
  const float v = (lh - css.FontMetrics.Height) / 2;
  TTavraPosition pad = content;
  // Frame and face cover the padding box, while text, clip and scroll bar use the content box.
  pad.Grow(item->Paddings);
  const bool border = HasCustomBorder(*this), background = HasCustomBackground(*this);
  const bool disabled = IsDisabled();
  const bool focused = HasPseudoClass(psid_focus);
  TTavraBorders widths;
  ResolveBorderWidths(widths, css);
  const TTavraWebColor frame = border     ? (css.BorderLeft.Color.IsCurrentColor ? css.Color : css.BorderLeft.Color)
                               : disabled ? Rgb(204, 204, 204)
                                          : Rgb(153, 153, 153);
  const TTavraWebColor face = background && css.Background ? css.Background->Color
                              : disabled                   ? Rgb(245, 245, 245)
                                                           : Rgb(255, 255, 255);
  const TTavraWebColor text = disabled ? Rgb(153, 153, 153) : css.Color;
  const TTavraWebColor placeholder = Rgb(153, 153, 153);

  // The built-in look is painted only when CSS gives neither border nor background, or when the
  // field is disabled.
  if ((!border && !background) || disabled) {
    const TTavraBorderRadii radii =
        css.RadiusTopLeftX.IsKeyword() ? Uniform(3) : ResolveBorderRadii(css, pad.Width, pad.Height);
    if (focused && !disabled) {
      canvas.FillRoundRect(radii, Rgb(0, 112, 201), pad.X, pad.Y, pad.Width, pad.Height);
      // The ring is a filled box with the face painted over it 2 units further in; the unfocused
      // frame below is made the same way with its own width.
      canvas.FillRoundRect(radii, face, pad.X + 2, pad.Y + 2, pad.Width - 4, pad.Height - 4);
    } else {
      const float fw = border ? std::max(1.0f, widths.Left.Width) : 1.0f;
      canvas.FillRoundRect(radii, frame, pad.X, pad.Y, pad.Width, pad.Height);
      canvas.FillRoundRect(radii, face, pad.X + fw, pad.Y + fw, pad.Width - 2 * fw, pad.Height - 2 * fw);
    }
  }
  // Must come before any text is drawn, since everything below reads ScrollX and ScrollY. Waiting
  // until now also means the content size is known.
  if (NeedsScroll) {
    ScrollCaretIntoView(content.Width, content.Height);
    NeedsScroll = false;
  }
  // The clip keeps scrolled text inside the content box. RestoreState at the end must be reached,
  // so an early return in between would leave the clip in force.
  canvas.SaveState();
  canvas.ClipBox(TTavraBorderRadii{}, content.X, content.Y, content.Width, content.Height);
  const bool showSelection = focused && !disabled && HasSelection();
  if (!MultiLine) {
    const std::string shown = GetShownText();
    const float align = TextAlignOffset(shown);
    if (!shown.empty()) {
      // The box starts ScrollX to the left, so its width is extended by the same amount to still
      // reach the right edge, with 100 to spare.
      canvas.DrawText(shown, css.Font, text, content.X - ScrollX + align, content.Y + v, content.Width + ScrollX + 100,
                      lh);
    } else if (!Placeholder.empty()) {
      canvas.DrawText(Placeholder, css.Font, placeholder, content.X + TextAlignOffset(Placeholder), content.Y + v,
                      content.Width, lh);
    }
    if (showSelection) {
      const int32_t n = Length(Value);
      int32_t o1 = std::clamp(SelectionStart(), 0, n), o2 = std::clamp(SelectionEnd(), 0, n);
      if (IsPassword) {
        // Selection offsets refer to the value, but the text cut and measured below is the
        // bullets.
        o1 = BulletBytes(Value, o1);
        o2 = BulletBytes(Value, o2);
      }
      const std::string_view view(shown);
      const float x1 = canvas.MeasureText(view.substr(0, static_cast<size_t>(o1)), css.Font);
      const float x2 = canvas.MeasureText(view.substr(0, static_cast<size_t>(o2)), css.Font);
      const float left = content.X + x1 - ScrollX + align;
      // The normal text is already drawn; the selected part is covered with blue and drawn again
      // in white on top.
      canvas.FillRect(Rgb(51, 102, 204), left, content.Y, x2 - x1, lh);
      canvas.DrawText(view.substr(static_cast<size_t>(o1), static_cast<size_t>(o2 - o1)), css.Font,
                      Rgb(255, 255, 255), left, content.Y + v, x2 - x1, lh);
    }
  } else if (!Value.empty() || Placeholder.empty()) {
    // Also taken for an empty value without a placeholder, where the single empty row draws
    // nothing.
    DrawTextAreaLines(content, lh, v, showSelection);
  } else {
    canvas.DrawText(Placeholder, css.Font, placeholder, content.X + TextAlignOffset(Placeholder), content.Y + v,
                    content.Width, lh);
  }
  TTavraContainer* container = GetContainer();
  float cx = 0, cy = 0;
  if (focused && !disabled && container && container->IsCaretShown() && CaretPosition(cx, cy)) {
    // CaretPosition leaves out alignment, so the caret's whole line is needed to find how far that
    // line is shifted.
    std::string line;
    if (MultiLine) {
      int32_t l = 0, column = 0;
      CaretLineCol(l, column);
      const int32_t start = std::clamp(CaretPos, 0, Length(Value)) - column;
      const size_t lf = Value.find('\n', static_cast<size_t>(start));
      line = Value.substr(static_cast<size_t>(start),
                          lf == std::string::npos ? std::string::npos : lf - static_cast<size_t>(start));
    } else {
      line = GetShownText();
    }
    const float lx = content.X + cx + TextAlignOffset(line);
    canvas.DrawLine(text, 0, lx, content.Y + cy + v + 1, lx, content.Y + cy + v + css.FontMetrics.Height - 1, 1);
  }
  // Drawn after text and caret, so the thumb lies on top of long lines; it stays within the
  // content clip.
  TTavraFieldScrollbar bar;
  if (ScrollbarGeometry(content.Width, content.Height, bar))
    canvas.FillRoundRectUniform(Rgb(160, 160, 160), content.X + bar.BarX + 2, content.Y + bar.ThumbY,
                                bar.BarWidth - 4, bar.ThumbHeight, 3);
  canvas.RestoreState();
}

void TTavraElTextBase::DrawTextAreaLines(const TTavraPosition& content, float lh, float v, bool showSelection) {
  TTavraCanvas& canvas = *GetNativeCanvas(*this);
  const TTavraCssProperties& css = *Css;
  const TTavraWebColor text = IsDisabled() ? Rgb(153, 153, 153) : css.Color;
  const int32_t n = Length(Value);
  // Without a visible selection both ends are 0, and the showSelection tests below keep the rows
  // unmarked.
  const int32_t s = showSelection ? std::clamp(SelectionStart(), 0, n) : 0;
  const int32_t e = showSelection ? std::clamp(SelectionEnd(), 0, n) : 0;
  // One walk over the lines, from each line feed to the next.
  int32_t start = 0;
  for (int64_t line = 0;; ++line) {
    const size_t lf = Value.find('\n', static_cast<size_t>(start));
    const int32_t end = lf == std::string::npos ? n : static_cast<int32_t>(lf);
    const float top = content.Y + static_cast<float>(line) * lh - ScrollY;
    // Rows below the box end the walk; rows above it are still stepped through to find where the
    // visible ones start, but are neither measured nor drawn.
    if (top > content.Bottom()) break;
    if (top + lh >= content.Y) {
      const std::string_view row = std::string_view(Value).substr(static_cast<size_t>(start),
                                                                  static_cast<size_t>(end - start));
      const float align = TextAlignOffset(row);
      const float left = content.X - ScrollX + align;
      if (!row.empty()) canvas.DrawText(row, css.Font, text, left, top + v, content.Width + ScrollX + 100, lh);
      const int32_t a = std::max(s, start), b = std::min(e, end);
      // True when the selection runs on over this row's line feed. In "ab\n\ncd" with 1 to 5
      // selected, the first row marks "b" and its line feed, the empty second row only its line
      // feed, and the third row just "c".
      const bool pastEnd = showSelection && s <= end && e > end;
      if (showSelection && (a < b || pastEnd)) {
        const float x1 = canvas.MeasureText(row.substr(0, static_cast<size_t>(a - start)), css.Font);
        float x2 = canvas.MeasureText(row.substr(0, static_cast<size_t>(std::max(a, b) - start)), css.Font);
        // Taken before the line feed's half character is added, so the white text gets its own
        // width and only the blue bar is longer. That extra piece is what makes a selected empty
        // row visible.
        const float selected = x2 - x1;
        if (pastEnd) x2 += css.FontMetrics.ChWidth / 2;
        canvas.FillRect(Rgb(51, 102, 204), left + x1, top, x2 - x1, lh);
        if (b > a)
          canvas.DrawText(row.substr(static_cast<size_t>(a - start), static_cast<size_t>(b - a)), css.Font,
                          Rgb(255, 255, 255), left + x1, top + v, selected, lh);
      }
    }
    // The row after the last line feed is handled before stopping, so a value ending in a line
    // feed still gets its empty last row.
    if (lf == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace tavra
