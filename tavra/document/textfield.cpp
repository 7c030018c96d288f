// Text fields: state, attributes, sizes, edits, caret moves and the key map.
#include "tavra/document/textfield.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "tavra/base/strutils.h"
#include "tavra/base/stringid.h"
#include "tavra/css/computed.h"
#include "tavra/document/document.h"
#include "tavra/document/formcontrols.h"
#include "tavra/host/container.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {

// Three bytes long, and the drawing code converts between value and shown offsets with a plain
// factor of 3, so a mask character of another byte length would break password carets and
// selections.
constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022

// Positions are int32_t throughout, so a longer text counts as INT32_MAX bytes instead of wrapping
// to a negative length.
int32_t Length(const std::string& text) { return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)); }

// A decimal integer with an optional sign and nothing else around it but ASCII white
// space; saturates at the 32-bit limits.
bool ReadInteger(std::string_view text, int32_t& value) {
  size_t i = 0, end = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (i < end && space(text[i])) ++i;
  while (end > i && space(text[end - 1])) --end;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Blank text or a lone sign is no number; value is left untouched whenever the result is false.
  if (i >= end) return false;
  int64_t v = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Digits stop adding up once v exceeds INT32_MAX, so v cannot overflow, yet the loop still
    // checks the rest: "99999999999" stops at 9999999999 and clamps to 2147483647, while
    // "99999999999x" fails.
    if (v <= INT32_MAX) v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  value = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  return true;
}

// An element without a document never counts as being in a full pass, so its attributes are not
// read.
bool IsFullAttributePass(const TTavraHtmlTag& tag) { return tag.Document && tag.Document->CollectingCssTexts; }

}  // namespace

// ---- UTF-8 and text helpers ----

int32_t Utf8NextPos(std::string_view text, int32_t pos) {
  const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  if (pos >= n) return n;
  if (pos < 0) return 0;
  const auto b = static_cast<unsigned char>(text[static_cast<size_t>(pos)]);
  // The lead byte alone gives the step, so pos must be on a character boundary; a stray
  // continuation byte would count as two bytes. The minimum below keeps a sequence cut off at the
  // end of the text from stepping past it.
  const int32_t step = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, pos + step);
}

int32_t Utf8PrevPos(std::string_view text, int32_t pos) {
  if (pos < 1) return 0;
  pos = std::min<int32_t>(pos, static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)));
  // Walks back over continuation bytes (10xxxxxx) to the lead byte. In "a" plus a three-byte
  // character, position 4 goes through 3 and 2 and stops at 1.
  int32_t p = pos - 1;
  while (p > 0 && (static_cast<unsigned char>(text[static_cast<size_t>(p)]) & 0xC0) == 0x80) --p;
  return p;
}

// Walks the whole text, so the cost grows with its length; the maxlength checks and the bullet
// mapping both count this way.
int32_t Utf8CharCount(std::string_view text) {
  int32_t count = 0;
  for (int32_t pos = 0, n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)); pos < n;
       pos = Utf8NextPos(text, pos))
    ++count;
  return count;
}

bool IsWordSeparator(std::string_view text, int32_t pos) {
  // Both edges of the text act as separators, which lets word searches stop there without a
  // special case.
  if (pos < 0 || static_cast<size_t>(pos) >= text.size()) return true;
  const auto b = static_cast<unsigned char>(text[static_cast<size_t>(pos)]);
  if (b <= 0x20) return true;
  return std::string_view(",.!?;:\"'()/").find(static_cast<char>(b)) != std::string_view::npos;
}

int32_t ParseFieldSize(std::string_view text, int32_t defaultValue) {
  int32_t v = 0;
  if (!ReadInteger(text, v) || v <= 0) return defaultValue;
  // The cap also bounds the string of zeros that GetContentSize builds for measuring.
  return std::min(v, 1000);
}

std::string NormalizeLineBreaks(std::string_view text, bool multiLine, std::string_view replacement) {
  const bool hasCr = text.find('\r') != std::string_view::npos;
  if (!hasCr && (multiLine || text.find('\n') == std::string_view::npos)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      // CR LF is taken as one break, so a single-line paste of "a\r\nb" becomes "a b" with one
      // space, not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      c = '\n';
    }
    if (c == '\n' && !multiLine) out += replacement;
    else out += c;
  }
  return out;
}

// ---- text and lines ----

std::string TTavraElTextBase::GetShownText() const {
  if (!IsPassword) return Value;
  std::string shown;
  // One bullet per character, not per byte, so a password's shown text and its value have
  // different offsets; BulletBytes and CharIndexAtPoint convert between them.
  const int32_t n = Utf8CharCount(Value);
  shown.reserve(static_cast<size_t>(n) * kBullet.size());
  for (int32_t i = 0; i < n; ++i) shown += kBullet;
  return shown;
}

std::string TTavraElTextBase::SelectedText() const {
  if (!HasSelection()) return std::string();
  const auto n = static_cast<size_t>(Length(Value));
  // The ends are clamped because the selection is stored apart from Value and may reach past a
  // text that has become shorter.
  const size_t s = std::min<size_t>(static_cast<size_t>(SelectionStart()), n);
  const size_t e = std::min<size_t>(static_cast<size_t>(SelectionEnd()), n);
  return Value.substr(s, e - s);
}

int32_t TTavraElTextBase::LineCount() const {
  // An empty value is one line, and a trailing line feed opens another empty one. The cap leaves
  // room for the added 1.
  return 1 + static_cast<int32_t>(std::min<std::ptrdiff_t>(std::count(Value.begin(), Value.end(), '\n'), INT32_MAX - 1));
}

// Scans from the start of the value on each call, so asking it for every line in turn costs
// quadratic time. A line past the last one gives the length of the value.
int32_t TTavraElTextBase::LineStartPos(int32_t line) const {
  ++LineStartCalls;
  if (line <= 0) return 0;
  size_t pos = 0;
  for (int32_t i = 0; i < line; ++i) {
    const size_t lf = Value.find('\n', pos);
    if (lf == std::string::npos) return Length(Value);
    pos = lf + 1;
  }
  return static_cast<int32_t>(pos);
}

int32_t TTavraElTextBase::LineEndPos(int32_t line) const {
  // For a line past the last one the start is already the length, so start and end agree and
  // GetLineText returns an empty string.
  const size_t start = static_cast<size_t>(LineStartPos(line));
  const size_t lf = Value.find('\n', start);
  return lf == std::string::npos ? Length(Value) : static_cast<int32_t>(lf);
}

std::string TTavraElTextBase::GetLineText(int32_t line) const {
  const int32_t start = LineStartPos(line), end = LineEndPos(line);
  return Value.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

void TTavraElTextBase::CaretLineCol(int32_t& line, int32_t& column) const {
  const auto caret = static_cast<size_t>(std::clamp(CaretPos, 0, Length(Value)));
  line = 0;
  size_t start = 0;
  for (size_t i = 0; i < caret; ++i)
    if (Value[i] == '\n') {
      ++line;
      start = i + 1;
    }
  column = static_cast<int32_t>(caret - start);
}

void TTavraElTextBase::NormalizeValue() {
  // Must come before the caret checks, since dropping carriage returns, and line feeds in a
  // single-line field, can shorten the value.
  Value = NormalizeLineBreaks(Value, MultiLine, "");
  const int32_t n = Length(Value);
  // A caret beyond the text goes to its end, and one inside a character goes to just after it:
  // with a two-byte character at 0, caret 1 goes back to 0 and then on to 2.
  if (CaretPos > n) CaretPos = n;
  else if (CaretPos < 0) CaretPos = 0;
  else if (CaretPos > 0 && (static_cast<unsigned char>(Value[static_cast<size_t>(CaretPos)]) & 0xC0) == 0x80)
    CaretPos = Utf8NextPos(Value, Utf8PrevPos(Value, CaretPos));
  ClearSelection();
  // The saved text belongs to the value that was just replaced, so undoing across this point would
  // bring back stale content.
  HasUndo = false;
  NeedsScroll = true;
}

// ---- attributes and sizes ----

void TTavraElTextBase::ParseOwnAttributes() {
  if (IsFullAttributePass(*this)) ParseBaseAttributes();
}

void TTavraElTextBase::ParseBaseAttributes() {
  if (HasAttr("disabled")) SetPseudoClass(psid_disabled, true);
  ReadOnly = HasAttr("readonly");
  std::string limit;
  GetAttr(limit, "maxlength", "");
  int32_t v = -1;
  // -1 means no limit. A negative number in the markup has the same effect, because the limit is
  // applied only when it is at least 0.
  MaxLength = HasAttr("maxlength") && ReadInteger(limit, v) ? v : -1;
  // Runs last because the derived classes load Value and set MultiLine before calling here, and
  // normalizing depends on both.
  NormalizeValue();
}

void TTavraElTextInput::ParseOwnAttributes() {
  // The markup's value comes back on building and on full restyles only; a state change
  // (hover, focus) reads attributes again and must keep what the user typed.
  if (!IsFullAttributePass(*this)) return;
  std::string type;
  GetAttr(type, "type", "text");
  IsPassword = LowerCaseAscii(type) == "password";
  MultiLine = false;
  GetAttr(Value, "value", "");
  GetAttr(Placeholder, "placeholder", "");
  ParseBaseAttributes();
}

void TTavraElTextInput::GetContentSize(TTavraSizeF& size, float) {
  int32_t n = 20;
  if (HasAttr("size")) {
    std::string text;
    GetAttr(text, "size", "");
    // Unusable text such as "0" or "abc" gives 20, the same as a missing attribute.
    n = ParseFieldSize(text, 20);
  }
  if (TTavraCanvas* canvas = GetNativeCanvas(*this))
    size.Width = canvas->MeasureText(std::string(static_cast<size_t>(n), '0'), Css->Font);
  else
    size.Width = static_cast<float>(n) * Css->FontMetrics.ChWidth;
  size.Height = Css->UsedLineHeight();
}

void TTavraElTextInput::GetDebugName(std::string& name) const {
  name = std::string("input type=\"") + (IsPassword ? "password" : "text") + "\"";
}

void TTavraElTextArea::ParseOwnAttributes() {
  if (!IsFullAttributePass(*this)) return;
  std::string text;
  if (HasAttr("rows")) {
    GetAttr(text, "rows", "");
    // Without the attribute Rows keeps its present value; an unusable one sets it to 2. Cols works
    // the same way with 20.
    Rows = ParseFieldSize(text, 2);
  }
  if (HasAttr("cols")) {
    GetAttr(text, "cols", "");
    Cols = ParseFieldSize(text, 20);
  }
  // The initial text comes from the child nodes, so the old value is cleared before they add
  // theirs.
  Value.clear();
  for (const TTavraElement* child : Children)
    if (child) child->AppendText(Value);
  GetAttr(Placeholder, "placeholder", "");
  ParseBaseAttributes();
}

void TTavraElTextArea::GetContentSize(TTavraSizeF& size, float) {
  if (TTavraCanvas* canvas = GetNativeCanvas(*this))
    size.Width = canvas->MeasureText(std::string(static_cast<size_t>(Cols), '0'), Css->Font);
  else
    size.Width = static_cast<float>(Cols) * Css->FontMetrics.ChWidth;
  // Uses the same line height as drawing and hit testing, so the given number of rows fits
  // exactly: 2 rows of 18 make 36.
  size.Height = static_cast<float>(Rows) * FieldLineHeight();
}

std::unique_ptr<TTavraRenderItem> TTavraElTextBase::CreateRenderItem(TTavraRenderItem* parentItem) {
  // A field that is not displayed gets no render item, so the geometry methods must cope with
  // FirstRenderItem returning null.
  if (Css->Display == kDisplayNone) return nullptr;
  auto item = std::make_unique<TTavraRenderInput>(this);
  item->SetParent(parentItem);
  return item;
}

float TTavraElTextBase::FieldLineHeight() const {
  // Without a positive CSS line height the font height is used. Line positions, scrolling and
  // pointer mapping all go through this method and would drift apart if one of them used another
  // height.
  return Css->LineHeightPx > 0 ? Css->LineHeightPx : Css->FontMetrics.Height;
}

// ---- edits ----

void TTavraElTextBase::SaveUndo() {
  UndoText = Value;
  UndoCaret = CaretPos;
  HasUndo = true;
}

// Neither checks CanEdit nor saves an undo step; the callers do both first. The caret ends at the
// start of the removed range.
void TTavraElTextBase::DeleteSelection() {
  if (HasSelection()) {
    const int32_t n = Length(Value);
    const int32_t s = std::clamp(SelectionStart(), 0, n), e = std::clamp(SelectionEnd(), 0, n);
    Value.erase(static_cast<size_t>(s), static_cast<size_t>(e - s));
    CaretPos = s;
  }
  NeedsScroll = true;
  ClearSelection();
}

void TTavraElTextBase::InsertText(std::string_view typed) {
  if (!CanEdit()) return;
  std::string text = NormalizeLineBreaks(typed, MultiLine, " ");
  const bool selection = HasSelection();
  // Returns before SaveUndo when nothing would change, so the earlier undo step survives. With a
  // selection it goes on even for empty text, which then just deletes the selection.
  if (!selection && (text.empty() || (MaxLength >= 0 && Utf8CharCount(Value) >= MaxLength))) return;
  CaretPos = std::clamp(CaretPos, 0, Length(Value));
  // Saved before the selection goes, so one undo restores the replaced text as well.
  SaveUndo();
  if (selection) DeleteSelection();
  if (MaxLength >= 0) {
    // Counted after the deletion, so replaced characters make room. With a limit of 5, "hello" and
    // "ell" selected, typing "abcd" leaves "ho", room for 3, and gives "habco".
    const int32_t room = MaxLength - Utf8CharCount(Value);
    if (room <= 0) return;
    int32_t cut = 0;
    // The limit is in characters while cut is in bytes, so the text is always shortened at a
    // character boundary.
    for (int32_t i = 0; i < room && cut < Length(text); ++i) cut = Utf8NextPos(text, cut);
    text.resize(static_cast<size_t>(cut));
  }
  Value.insert(static_cast<size_t>(CaretPos), text);
  CaretPos += Length(text);
  NeedsScroll = true;
  ClearSelection();
}

void TTavraElTextBase::DeleteChar(bool forward) {
  if (!CanEdit()) return;
  const int32_t n = Length(Value);
  CaretPos = std::clamp(CaretPos, 0, n);
  const bool selection = HasSelection();
  // At the edge of the text there is nothing to delete, and returning here keeps the earlier undo
  // step.
  if (!selection && (forward ? CaretPos >= n : CaretPos <= 0)) return;
  SaveUndo();
  if (selection) {
    DeleteSelection();
  } else if (forward) {
    const int32_t next = Utf8NextPos(Value, CaretPos);
    Value.erase(static_cast<size_t>(CaretPos), static_cast<size_t>(next - CaretPos));
  } else {
    const int32_t previous = Utf8PrevPos(Value, CaretPos);
    Value.erase(static_cast<size_t>(previous), static_cast<size_t>(CaretPos - previous));
    CaretPos = previous;
  }
  NeedsScroll = true;
  ClearSelection();
}

bool TTavraElTextBase::Undo() {
  if (!HasUndo) return false;
  Value = UndoText;
  CaretPos = std::clamp(UndoCaret, 0, Length(Value));
  NeedsScroll = true;
  // The step is used up, so a second undo does nothing and there is no redo.
  HasUndo = false;
  ClearSelection();
  return true;
}

// ---- caret moves ----

void TTavraElTextBase::MoveCaretTo(int32_t pos, bool extend) {
  pos = std::clamp(pos, 0, Length(Value));
  if (extend) {
    // The anchor is the caret before the first extending move, so it must be taken before CaretPos
    // changes; later moves keep it. A mouse press leaves an anchor too, so Shift with an arrow
    // extends from the clicked place.
    if (SelAnchor == -1) SelAnchor = CaretPos;
    SelEnd = pos;
  } else {
    ClearSelection();
  }
  CaretPos = pos;
  NeedsScroll = true;
}

void TTavraElTextBase::MoveByChar(int32_t direction, bool extend) {
  const int32_t caret = std::clamp(CaretPos, 0, Length(Value));
  MoveCaretTo(direction < 0 ? Utf8PrevPos(Value, caret) : Utf8NextPos(Value, caret), extend);
}

void TTavraElTextBase::MoveByWord(int32_t direction, bool extend) {
  const int32_t n = Length(Value);
  if (IsPassword) {
    // Words are not searched in a password, so caret stops give away no separators in it.
    MoveCaretTo(direction < 0 ? 0 : n, extend);
    return;
  }
  int32_t p = std::clamp(CaretPos, 0, n);
  // Left skips separators and then a word, stopping at a word's start; right skips the word and
  // then separators, stopping at the next word's start. In "foo, bar" left goes 8, 5, 0 and right
  // goes 0, 5, 8.
  if (direction < 0) {
    while (p > 0 && IsWordSeparator(Value, Utf8PrevPos(Value, p))) p = Utf8PrevPos(Value, p);
    while (p > 0 && !IsWordSeparator(Value, Utf8PrevPos(Value, p))) p = Utf8PrevPos(Value, p);
  } else {
    while (p < n && !IsWordSeparator(Value, p)) p = Utf8NextPos(Value, p);
    while (p < n && IsWordSeparator(Value, p)) p = Utf8NextPos(Value, p);
  }
  MoveCaretTo(p, extend);
}

void TTavraElTextBase::MoveToLineStart(bool extend) {
  if (!MultiLine) {
    MoveCaretTo(0, extend);
    return;
  }
  int32_t line = 0, column = 0;
  CaretLineCol(line, column);
  MoveCaretTo(std::clamp(CaretPos, 0, Length(Value)) - column, extend);
}

void TTavraElTextBase::MoveToLineEnd(bool extend) {
  const int32_t n = Length(Value);
  if (!MultiLine) {
    MoveCaretTo(n, extend);
    return;
  }
  // Searches from the caret itself, so a caret already in front of the line feed stays there.
  const size_t lf = Value.find('\n', static_cast<size_t>(std::clamp(CaretPos, 0, n)));
  MoveCaretTo(lf == std::string::npos ? n : static_cast<int32_t>(lf), extend);
}

void TTavraElTextBase::SelectAllText() {
  // The caret and the scroll position stay where they are; in an empty value both ends are 0,
  // which counts as no selection.
  SelAnchor = 0;
  SelEnd = Length(Value);
}

// ---- keys, typed text and focus ----

bool TTavraElTextBase::OnKeyDown(int32_t key, int32_t shiftState) {
  if (IsDisabled()) return false;
  const bool shift = (shiftState & kShiftBit) != 0;
  const bool ctrlAny = (shiftState & kCtrlBit) != 0;
  // Ctrl with Alt is how AltGr arrives on many keyboards, so the letter shortcuts need Ctrl
  // without Alt or they would swallow typed characters. Word moves accept either.
  const bool ctrl = ctrlAny && (shiftState & kAltBit) == 0;
  switch (key) {
    case kKeyBackspace: DeleteChar(false); return true;
    case kKeyDelete: DeleteChar(true); return true;
    case kKeyEnd: MoveToLineEnd(shift); return true;
    case kKeyHome: MoveToLineStart(shift); return true;
    case kKeyLeft:
      if (ctrlAny) MoveByWord(-1, shift);
      else MoveByChar(-1, shift);
      return true;
    case kKeyRight:
      if (ctrlAny) MoveByWord(1, shift);
      else MoveByChar(1, shift);
      return true;
    default: break;
  }
  if (!ctrl) return false;
  TTavraContainer* container = GetContainer();
  switch (key) {
    case 'A': SelectAllText(); return true;
    case 'C':
      // A password never reaches the clipboard, neither here nor through Ctrl+X.
      if (!HasSelection() || IsPassword) return false;
      if (container) container->SetClipboardText(SelectedText());
      return true;
    case 'V':
      if (ReadOnly) return false;
      InsertText(container ? container->GetClipboardText() : std::string());
      return true;
    case 'X':
      if (!HasSelection() || ReadOnly || IsPassword) return false;
      if (container) container->SetClipboardText(SelectedText());
      // DeleteSelection saves no undo step itself, and the clipboard must be filled before the
      // selected text is gone.
      SaveUndo();
      DeleteSelection();
      return true;
    case 'Z': return Undo();
    default: return false;
  }
}

bool TTavraElTextArea::OnKeyDown(int32_t key, int32_t shiftState) {
  if (IsDisabled()) return false;
  const bool shift = (shiftState & kShiftBit) != 0;
  const bool ctrl = (shiftState & kCtrlBit) != 0;
  switch (key) {
    case kKeyEnter:
      if (ReadOnly) return false;
      InsertText("\n");
      return true;
    case kKeyEnd:
    case kKeyHome:
      // Without Ctrl the base class handles these keys and moves within the line.
      if (!ctrl) break;
      MoveCaretTo(key == kKeyEnd ? static_cast<int32_t>(Value.size()) : 0, shift);
      return true;
    case kKeyUp:
    case kKeyDown: {
      TTavraCanvas* canvas = GetNativeCanvas(*this);
      int32_t line = 0, column = 0;
      CaretLineCol(line, column);
      const int32_t target = key == kKeyUp ? line - 1 : line + 1;
      // The key still counts as handled when there is no line to go to, so the caret stays put on
      // the first or last line.
      if (!canvas || target < 0 || target >= LineCount()) return true;
      const int32_t start = std::clamp(CaretPos, 0, static_cast<int32_t>(Value.size())) - column;
      // The caret keeps its horizontal place rather than its column: the width of the text before
      // it is measured and looked up in the target line. It is measured anew on each press, so no
      // column is remembered across shorter lines.
      const float x = canvas->MeasureText(std::string_view(Value).substr(static_cast<size_t>(start),
                                                                         static_cast<size_t>(column)),
                                          Css->Font);
      const int32_t targetStart = LineStartPos(target);
      MoveCaretTo(targetStart + CharIndexAtX(GetLineText(target), x), shift);
      return true;
    }
    default: break;
  }
  return TTavraElTextBase::OnKeyDown(key, shiftState);
}

bool TTavraElTextBase::OnTextInput(std::string_view text) {
  if (!CanEdit() || text.empty()) return false;
  // Single control characters such as Enter or Backspace are refused, because OnKeyDown already
  // acts on those keys.
  if (text.size() == 1 && (static_cast<unsigned char>(text[0]) < 0x20 || text[0] == 0x7F)) return false;
  InsertText(text);
  return true;
}

void TTavraElTextBase::OnFocus() {
  // A selection or anchor set beforehand keeps its caret; otherwise the caret goes to the end of
  // the text.
  if (SelAnchor == -1) {
    CaretPos = Length(Value);
    NeedsScroll = true;
  }
}

// Also drops the anchor, so OnFocus will put the caret at the end next time.
void TTavraElTextBase::OnBlur() { ClearSelection(); }

}  // namespace tavra
