#pragma once
// Editable fields: single-line text inputs (text, password, search, email, url, tel,
// number, no type) and text areas. A field edits a UTF-8 string in place; positions are
// byte offsets on character boundaries. Edits keep one undo step; the clipboard is the
// host's. Pointer positions become caret positions in the field's content coordinates
// (origin: the content box of its render item, found through the document-coordinate
// helper, so scrolled and fixed ancestors are taken into account). Scrolling is lazy: an
// edit or caret move sets NeedsScroll and the next drawing scrolls the caret into view.
// Measuring and drawing use the host's native canvas; without one a field measures
// nothing and draws only what CSS gives it.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavra/dom/htmltag.h"

namespace tavra {

// Key codes and shift bits as the document hands them to elements.
enum : int32_t {
  kKeyBackspace = 8, kKeyEnter = 13, kKeyPageUp = 33, kKeyPageDown = 34, kKeyEnd = 35, kKeyHome = 36,
  kKeyLeft = 37, kKeyUp = 38, kKeyRight = 39, kKeyDown = 40, kKeyDelete = 46
};
enum : int32_t { kShiftBit = 1, kAltBit = 2, kCtrlBit = 4 };

// The offset after the character at pos (the length when pos is at or past it).
int32_t Utf8NextPos(std::string_view text, int32_t pos);
// The start of the character before pos (0 when pos < 1).
int32_t Utf8PrevPos(std::string_view text, int32_t pos);
int32_t Utf8CharCount(std::string_view text);
// Outside the text, control characters, space and , . ! ? ; : " ' ( ) / separate words;
// every other byte (0x80 and up included) belongs to a word.
bool IsWordSeparator(std::string_view text, int32_t pos);
// A positive integer, at most 1000; the default for anything else.
int32_t ParseFieldSize(std::string_view text, int32_t defaultValue);
// CR LF and CR become LF; in a single-line field every LF then becomes replacement.
std::string NormalizeLineBreaks(std::string_view text, bool multiLine, std::string_view replacement);

struct TTavraFieldScrollbar {
  float BarX = 0, BarWidth = 0, ThumbY = 0, ThumbHeight = 0, MaxScroll = 0;
};

class TTavraElTextBase : public TTavraHtmlTag, public TTavraRenderItemMaker {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;

  bool IsReplaced() const override { return true; }
  bool OnLButtonDown() override;
  bool OnDoubleClick() override;
  void OnFocus() override;
  void OnBlur() override;
  bool OnKeyDown(int32_t key, int32_t shiftState) override;
  bool OnTextInput(std::string_view text) override;
  bool IsFocusable() const override { return !IsDisabled(); }
  bool OnMouseDrag(float x, float y) override;
  void GetCursor(std::string& name, float x, float y) const override;
  void ParseOwnAttributes() override;
  void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) override;
  std::unique_ptr<TTavraRenderItem> CreateRenderItem(TTavraRenderItem* parentItem) override;

  // Selection.
  bool HasSelection() const { return SelAnchor >= 0 && SelEnd >= 0 && SelAnchor != SelEnd; }
  int32_t SelectionStart() const { return SelAnchor < SelEnd ? SelAnchor : SelEnd; }
  int32_t SelectionEnd() const { return SelAnchor < SelEnd ? SelEnd : SelAnchor; }
  void ClearSelection() { SelAnchor = SelEnd = -1; }
  std::string SelectedText() const;

  // Edits: each does nothing in a disabled or read-only field.
  bool CanEdit() const { return !ReadOnly && !IsDisabled(); }
  void SaveUndo();
  void InsertText(std::string_view text);
  void DeleteSelection();
  void DeleteChar(bool forward);
  bool Undo();

  // Caret moves; extend keeps or starts a selection.
  void MoveCaretTo(int32_t pos, bool extend);
  void MoveByChar(int32_t direction, bool extend);
  void MoveByWord(int32_t direction, bool extend);
  void MoveToLineStart(bool extend);
  void MoveToLineEnd(bool extend);
  void SelectAllText();

  // Text and lines.
  std::string GetShownText() const;
  int32_t LineCount() const;
  int32_t LineStartPos(int32_t line) const;
  int32_t LineEndPos(int32_t line) const;
  std::string GetLineText(int32_t line) const;
  void CaretLineCol(int32_t& line, int32_t& column) const;
  void NormalizeValue();

  // Pointer, scrolling and geometry, in content coordinates of the field.
  bool ToFieldCoords(float x, float y, float& lx, float& ly) const;
  float FieldLineHeight() const;
  int32_t CharIndexAtX(std::string_view text, float x) const;
  int32_t CharIndexAtPoint(float lx, float ly) const;
  bool CaretPosition(float& cx, float& cy) const;
  bool CaretRect(float& x, float& y, float& height) const;
  void ScrollCaretIntoView(float width, float height);
  bool ScrollbarGeometry(float width, float height, TTavraFieldScrollbar& bar) const;
  void ScrollToThumb(float thumbTop, float width, float height);
  float TextAlignOffset(std::string_view text) const;
  bool WordRangeAt(int32_t pos, int32_t& start, int32_t& end) const;
  void SelectWordAtCaret();
  // The content box size of the field's render item (0 x 0 without one).
  void ContentSize(float& width, float& height) const;

  std::string Value;
  int32_t CaretPos = 0;
  int32_t SelAnchor = -1;
  int32_t SelEnd = -1;
  float ScrollX = 0;
  bool IsPassword = false;
  std::string Placeholder;
  bool ReadOnly = false;
  int32_t MaxLength = -1;
  bool MultiLine = false;
  float ScrollY = 0;
  bool NeedsScroll = false;
  std::string UndoText;
  int32_t UndoCaret = 0;
  bool HasUndo = false;
  bool WordSelecting = false;
  int32_t WordStart = 0, WordEnd = 0;
  bool ThumbDragging = false;
  float ThumbGrabOffset = 0;
  // How often LineStartPos ran: drawing must not ask it once per line.
  mutable int64_t LineStartCalls = 0;

 protected:
  // The shared attribute step after the class's own.
  void ParseBaseAttributes();
  void DrawTextField(const TTavraPosition& content, TTavraRenderItem* item);
  void DrawTextAreaLines(const TTavraPosition& content, float lh, float v, bool showSelection);
};

class TTavraElTextInput : public TTavraElTextBase {
 public:
  using TTavraElTextBase::TTavraElTextBase;
  void ParseOwnAttributes() override;
  void GetContentSize(TTavraSizeF& size, float availableWidth) override;
  void GetDebugName(std::string& name) const override;
};

class TTavraElTextArea : public TTavraElTextBase {
 public:
  explicit TTavraElTextArea(TTavraDocument* document) : TTavraElTextBase(document) { MultiLine = true; }
  bool OnKeyDown(int32_t key, int32_t shiftState) override;
  bool OnMouseWheel(float delta) override;
  void ParseOwnAttributes() override;
  void GetContentSize(TTavraSizeF& size, float availableWidth) override;
  void GetDebugName(std::string& name) const override { name = "textarea"; }

  int32_t Rows = 2;
  int32_t Cols = 20;
};

}  // namespace tavra
