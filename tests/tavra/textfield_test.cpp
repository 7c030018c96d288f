// Text fields and text areas: the UTF-8 caret helpers, attributes and sizes, edits with
// maxlength and one undo, caret moves by character, word and line, the key map with the
// host's clipboard, pointer mapping (through scrolled and fixed boxes), scrolling, the
// scroll bar, word selection and drawing. Text is 16 px: the fixed-metric host and its
// recording canvas measure 8 px a byte, lines are 19.2 px.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/document/formcontrols.h"
#include "tavra/document/textfield.h"
#include "tavra/layout/scrollview.h"
#include "tests/tavra/support/formhost.h"

namespace tavra {
namespace {

using testing::Joined;
using testing::TFormDocument;

// "aé€😀": characters of 1, 2, 3 and 4 bytes.
const std::string kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(TextFieldHelpers, Utf8StepsStopOnCharacterBoundaries) {
  const struct {
    int32_t Pos, Next, Prev;
  } cases[] = {{-1, 0, 0}, {0, 1, 0}, {1, 3, 0}, {2, 4, 1}, {3, 6, 1}, {4, 6, 3},
               {6, 10, 3}, {9, 10, 6}, {10, 10, 6}, {11, 10, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8NextPos(kMixed, c.Pos), c.Next) << c.Pos;
    EXPECT_EQ(Utf8PrevPos(kMixed, c.Pos), c.Prev) << c.Pos;
  }
  EXPECT_EQ(Utf8CharCount(kMixed), 4);
  EXPECT_EQ(Utf8CharCount(""), 0);
  // A truncated sequence at the end still ends at the text's end.
  EXPECT_EQ(Utf8NextPos("a\xE2\x82", 1), 3);
  EXPECT_EQ(Utf8CharCount("a\xE2\x82"), 2);
}

TEST(TextFieldHelpers, SeparatorsSizesAndLineBreaks) {
  const std::string text = "a, b-c_d/\xC3\xA9\t";
  const std::string separators = "0110000010011";  // per byte, then one past the end
  for (int32_t i = -1; i <= static_cast<int32_t>(text.size()); ++i)
    EXPECT_EQ(IsWordSeparator(text, i), i < 0 || separators[static_cast<size_t>(i)] == '1') << i;

  const struct {
    const char* Text;
    int32_t Expected;
  } sizes[] = {{"0", 2}, {"abc", 2}, {"-4", 2}, {"", 2}, {" 7 ", 7}, {"5000", 1000}, {"99999999999999", 1000}, {"3x", 2}};
  for (const auto& c : sizes) EXPECT_EQ(ParseFieldSize(c.Text, 2), c.Expected) << c.Text;

  EXPECT_EQ(NormalizeLineBreaks("a\r\nb\rc\nd", true, " "), "a\nb\nc\nd");
  EXPECT_EQ(NormalizeLineBreaks("a\r\nb\rc\nd", false, " "), "a b c d");
  EXPECT_EQ(NormalizeLineBreaks("a\nb", false, ""), "ab");
  EXPECT_EQ(NormalizeLineBreaks("a\nb", true, " "), "a\nb");
}

TEST(TextField, AttributesAndSizes) {
  TFormDocument d(
      "<input id=a value='one&#10;two' maxlength=' 4 ' placeholder=p readonly>"
      "<input id=b type=Password value=x maxlength=abc size=5 style='font-size:16px'>"
      "<textarea id=c rows=0 cols=5000>x&#13;&#10;y</textarea>"
      "<textarea id=e rows=abc cols=3 style='font-size:16px'></textarea>");
  auto* a = d.Get<TTavraElTextInput>("a");
  auto* b = d.Get<TTavraElTextInput>("b");
  auto* c = d.Get<TTavraElTextArea>("c");
  auto* e = d.Get<TTavraElTextArea>("e");
  ASSERT_TRUE(a && b && c && e);
  EXPECT_EQ(a->Value, "onetwo");  // a single-line value loses its line feed
  EXPECT_EQ(a->MaxLength, 4);
  EXPECT_EQ(a->Placeholder, "p");
  EXPECT_TRUE(a->ReadOnly);
  EXPECT_FALSE(a->IsPassword);
  EXPECT_TRUE(b->IsPassword);
  EXPECT_EQ(b->MaxLength, -1);
  EXPECT_EQ(b->GetShownText(), "\xE2\x80\xA2");
  EXPECT_EQ(c->Rows, 2);
  EXPECT_EQ(c->Cols, 1000);
  EXPECT_EQ(c->Value, "x\ny");
  EXPECT_EQ(e->Rows, 2);
  EXPECT_EQ(e->Cols, 3);
  // size 5 at 16 px: five zeros of 8 px; one line high. A text area: cols zeros, rows lines.
  EXPECT_EQ(d.Box(b).Width, 40);
  EXPECT_NEAR(d.Box(b).Height, 19.2, 0.01);
  EXPECT_EQ(d.Box(e).Width, 24);
  EXPECT_NEAR(d.Box(e).Height, 2 * 19.2, 0.01);
  EXPECT_FALSE(a->HasUndo);
}

// A field with the given value, caret and selection.
struct TField {
  explicit TField(const std::string& attributes, const std::string& tag = "input")
      : Doc("<" + tag + " id=f style='font-size:16px' " + attributes + ">" + (tag == "input" ? "" : "</" + tag + ">")) {
    Field = Doc.Get<TTavraElTextBase>("f");
  }
  TFormDocument Doc;
  TTavraElTextBase* Field;
};

TEST(TextField, EditsWithMaxLengthAndOneUndo) {
  {
    TField f("value=abcde maxlength=5");
    f.Field->CaretPos = 5;
    EXPECT_TRUE(f.Field->OnTextInput("x"));
    EXPECT_EQ(f.Field->Value, "abcde");
    EXPECT_FALSE(f.Field->HasUndo);  // a refused edit leaves undo as it was
    f.Field->SelAnchor = 1;
    f.Field->SelEnd = 3;
    f.Field->OnTextInput("xyz");
    EXPECT_EQ(f.Field->Value, "axyde");  // two of the three fit
    EXPECT_EQ(f.Field->CaretPos, 3);
    EXPECT_TRUE(f.Field->OnKeyDown('Z', kCtrlBit));
    EXPECT_EQ(f.Field->Value, "abcde");
    EXPECT_FALSE(f.Field->OnKeyDown('Z', kCtrlBit));  // one step only
  }
  {
    // maxlength counts characters, not bytes.
    TField f("maxlength=3");
    f.Field->InsertText("\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_EQ(f.Field->Value, "\xC3\xA9\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(f.Field->CaretPos, 7);
  }
  {
    // Backspace after a two-byte character removes both bytes.
    TField f("value='x\xC3\xA9y'");
    f.Field->CaretPos = 3;
    EXPECT_TRUE(f.Field->OnKeyDown(kKeyBackspace, 0));
    EXPECT_EQ(f.Field->Value, "xy");
    EXPECT_EQ(f.Field->CaretPos, 1);
    EXPECT_TRUE(f.Field->OnKeyDown(kKeyDelete, 0));
    EXPECT_EQ(f.Field->Value, "x");
    EXPECT_TRUE(f.Field->OnKeyDown(kKeyDelete, 0));  // at the end: handled, nothing removed
    EXPECT_EQ(f.Field->Value, "x");
    f.Field->OnKeyDown('Z', kCtrlBit);
    EXPECT_EQ(f.Field->Value, "xy");  // the undo holds the last edit that happened
  }
  {
    // Pasting two lines into a single-line field joins them with one space.
    TField f("value=ab");
    f.Doc.Host.Clipboard = "one\r\ntwo";
    f.Field->CaretPos = 1;
    EXPECT_TRUE(f.Field->OnKeyDown('V', kCtrlBit));
    EXPECT_EQ(f.Field->Value, "aone twob");
    // Typed control characters are refused.
    EXPECT_FALSE(f.Field->OnTextInput("\x08"));
    EXPECT_FALSE(f.Field->OnTextInput("\x7F"));
    EXPECT_TRUE(f.Field->OnTextInput("\t!"));
  }
  {
    TField f("value=ab readonly");
    f.Doc.Host.Clipboard = "zz";
    EXPECT_FALSE(f.Field->OnKeyDown('V', kCtrlBit));
    EXPECT_FALSE(f.Field->OnTextInput("q"));
    EXPECT_TRUE(f.Field->OnKeyDown(kKeyBackspace, 0));
    EXPECT_EQ(f.Field->Value, "ab");
  }
  {
    TField f("value=ab disabled");
    EXPECT_FALSE(f.Field->OnKeyDown(kKeyLeft, 0));
    EXPECT_FALSE(f.Field->OnTextInput("q"));
    EXPECT_FALSE(f.Field->IsFocusable());
    EXPECT_EQ(f.Field->Value, "ab");
  }
}

TEST(TextField, CaretMovesByCharacterWordAndLine) {
  const struct {
    const char* Value;
    bool Password;
    int32_t From, Key, Shift, To;
  } cases[] = {
      {"foo, bar", false, 0, kKeyRight, kCtrlBit, 5},
      {"foo, bar", false, 8, kKeyLeft, kCtrlBit, 5},
      {"foo, bar", false, 5, kKeyLeft, kCtrlBit | kAltBit, 0},  // the arrows take Ctrl with Alt too
      {"foo, bar", true, 1, kKeyRight, kCtrlBit, 8},
      {"foo, bar", true, 6, kKeyLeft, kCtrlBit, 0},
      {"\xC3\xA9t\xC3\xA9", false, 3, kKeyLeft, 0, 2},
      {"\xC3\xA9t\xC3\xA9", false, 3, kKeyRight, 0, 5},
      {"\xC3\xA9t\xC3\xA9", false, 0, kKeyRight, 0, 2},
      {"\xC3\xA9t\xC3\xA9", false, 0, kKeyLeft, 0, 0},
      {"abc def", false, 3, kKeyEnd, 0, 7},
      {"abc def", false, 3, kKeyHome, 0, 0},
  };
  for (const auto& c : cases) {
    TField f(std::string("value='") + c.Value + "'" + (c.Password ? " type=password" : ""));
    f.Field->CaretPos = c.From;
    EXPECT_TRUE(f.Field->OnKeyDown(c.Key, c.Shift)) << c.Value << " " << c.Key;
    EXPECT_EQ(f.Field->CaretPos, c.To) << c.Value << " from " << c.From << " key " << c.Key;
    EXPECT_FALSE(f.Field->HasSelection());
  }
  // Shift extends from where the caret was; a move without Shift drops the selection.
  TField f("value='abc def'");
  f.Field->CaretPos = 1;
  f.Field->OnKeyDown(kKeyRight, kShiftBit);
  f.Field->OnKeyDown(kKeyRight, kShiftBit | kCtrlBit);
  EXPECT_EQ(f.Field->SelectionStart(), 1);
  EXPECT_EQ(f.Field->SelectionEnd(), 4);
  EXPECT_EQ(f.Field->SelectedText(), "bc ");
  f.Field->OnKeyDown(kKeyLeft, 0);
  EXPECT_FALSE(f.Field->HasSelection());
  EXPECT_EQ(f.Field->CaretPos, 3);
  // Ctrl+A selects everything without moving the caret.
  EXPECT_TRUE(f.Field->OnKeyDown('A', kCtrlBit));
  EXPECT_EQ(f.Field->SelectedText(), "abc def");
  EXPECT_EQ(f.Field->CaretPos, 3);
  EXPECT_FALSE(f.Field->OnKeyDown('A', kCtrlBit | kAltBit));
  EXPECT_FALSE(f.Field->OnKeyDown(kKeyPageDown, 0));
}

TEST(TextField, ClipboardThroughTheHost) {
  TField f("value='hello world'");
  f.Field->SelAnchor = 0;
  f.Field->SelEnd = 5;
  EXPECT_TRUE(f.Field->OnKeyDown('C', kCtrlBit));
  EXPECT_EQ(f.Doc.Host.Clipboard, "hello");
  EXPECT_TRUE(f.Field->OnKeyDown('X', kCtrlBit));
  EXPECT_EQ(f.Field->Value, " world");
  f.Field->CaretPos = 6;
  EXPECT_TRUE(f.Field->OnKeyDown('V', kCtrlBit));
  EXPECT_EQ(f.Field->Value, " worldhello");
  f.Doc.Host.Clipboard.clear();
  EXPECT_TRUE(f.Field->OnKeyDown('V', kCtrlBit));  // an empty clipboard inserts nothing
  EXPECT_EQ(f.Field->Value, " worldhello");
  f.Field->OnKeyDown('Z', kCtrlBit);
  EXPECT_EQ(f.Field->Value, " world");

  // Nothing leaves a password field; without a selection nothing is copied.
  TField p("type=password value=secret");
  p.Field->SelectAllText();
  p.Doc.Host.Clipboard = "before";
  EXPECT_FALSE(p.Field->OnKeyDown('C', kCtrlBit));
  EXPECT_FALSE(p.Field->OnKeyDown('X', kCtrlBit));
  EXPECT_EQ(p.Doc.Host.Clipboard, "before");
  EXPECT_EQ(p.Field->Value, "secret");
  p.Field->ClearSelection();
  TField n("value=abc");
  EXPECT_FALSE(n.Field->OnKeyDown('C', kCtrlBit));
}

TEST(TextArea, LinesEnterAndVerticalMoves) {
  TField f("", "textarea");
  auto* area = dynamic_cast<TTavraElTextArea*>(f.Field);
  ASSERT_NE(area, nullptr);
  area->InsertText("abcdef\nxy\nlast");
  EXPECT_EQ(area->LineCount(), 3);
  EXPECT_EQ(area->LineStartPos(2), 10);
  EXPECT_EQ(area->LineEndPos(1), 9);
  EXPECT_EQ(area->GetLineText(1), "xy");
  EXPECT_EQ(area->LineStartPos(9), 14);
  // Up from column 3 of the first line? None above: handled, nothing moves.
  area->CaretPos = 3;
  EXPECT_TRUE(area->OnKeyDown(kKeyUp, 0));
  EXPECT_EQ(area->CaretPos, 3);
  // Down from column 3 (x 24) to the shorter line: its end (x 16) is nearest.
  EXPECT_TRUE(area->OnKeyDown(kKeyDown, 0));
  EXPECT_EQ(area->CaretPos, 9);
  EXPECT_TRUE(area->OnKeyDown(kKeyDown, kShiftBit));
  EXPECT_EQ(area->CaretPos, 12);
  EXPECT_EQ(area->SelectedText(), "\nla");
  EXPECT_TRUE(area->OnKeyDown(kKeyDown, 0));  // last line: handled, nothing moves
  EXPECT_EQ(area->CaretPos, 12);
  EXPECT_TRUE(area->OnKeyDown(kKeyHome, 0));
  EXPECT_EQ(area->CaretPos, 10);
  EXPECT_TRUE(area->OnKeyDown(kKeyEnd, 0));
  EXPECT_EQ(area->CaretPos, 14);
  EXPECT_TRUE(area->OnKeyDown(kKeyHome, kCtrlBit));
  EXPECT_EQ(area->CaretPos, 0);
  EXPECT_TRUE(area->OnKeyDown(kKeyEnd, kCtrlBit | kShiftBit));
  EXPECT_EQ(area->SelectionEnd(), 14);
  area->ClearSelection();
  area->CaretPos = 2;
  EXPECT_TRUE(area->OnKeyDown(kKeyEnter, 0));
  EXPECT_EQ(area->Value, "ab\ncdef\nxy\nlast");
  EXPECT_EQ(area->CaretPos, 3);
  area->ReadOnly = true;
  EXPECT_FALSE(area->OnKeyDown(kKeyEnter, 0));

  // Without a native canvas the vertical moves measure nothing and move nothing.
  TFormDocument none("<textarea id=f>ab\ncd</textarea>", false);
  auto* plain = none.Get<TTavraElTextArea>("f");
  plain->CaretPos = 1;
  EXPECT_TRUE(plain->OnKeyDown(kKeyDown, 0));
  EXPECT_EQ(plain->CaretPos, 1);
}

TEST(TextField, FocusPutsTheCaretAtTheEndAndAClickAtTheClick) {
  TFormDocument d("<body style='margin:0'><input id=f type=text value=hello style='font-size:16px;display:block'>");
  auto* f = d.Get<TTavraElTextInput>("f");
  d.Document->SetFocus(f);
  EXPECT_EQ(f->CaretPos, 5);
  EXPECT_TRUE(f->HasPseudoClass(psid_focus));
  d.Document->SetFocus(nullptr);
  EXPECT_FALSE(f->HasPseudoClass(psid_focus));
  const TTavraPosition box = d.Box(f);
  EXPECT_EQ(box.X, 4);  // padding 2px 4px
  EXPECT_EQ(box.Y, 2);
  EXPECT_TRUE(d.Press(f, box.X + 17, box.Y + 5));
  EXPECT_EQ(d.Document->Focused, f);
  EXPECT_EQ(f->CaretPos, 2);
  EXPECT_EQ(f->SelAnchor, 2);
}

TEST(TextField, PointerMapping) {
  TFormDocument d(
      "<body style='margin:0'><input id=f type=text value=hello style='font-size:16px;display:block;width:200px'>"
      "<input id=p type=password value='\xC3\xA9" "a\xE2\x82\xAC" "b' style='font-size:16px;display:block'>"
      "<input id=r type=text value=ab style='font-size:16px;display:block;width:108px;text-align:right'>");
  auto* f = d.Get<TTavraElTextInput>("f");
  auto* p = d.Get<TTavraElTextInput>("p");
  auto* r = d.Get<TTavraElTextInput>("r");
  const struct {
    float X;
    int32_t Caret;
  } clicks[] = {{500, 5}, {40, 5}, {0, 0}, {-10, 0}, {4, 0}, {5, 1}, {12, 1}, {20, 2}};
  for (const auto& c : clicks) {
    const TTavraPosition box = d.Box(f);
    d.Press(f, box.X + c.X, box.Y + 3);
    EXPECT_EQ(f->CaretPos, c.Caret) << c.X;  // 4 is halfway between 0 and 8: the left one
  }
  // Between the second and third bullet (24 px each): after the second character.
  d.Press(p, d.Box(p).X + 48, d.Box(p).Y + 3);
  EXPECT_EQ(p->CaretPos, 3);
  d.Press(p, d.Box(p).X + 59, d.Box(p).Y + 3);
  EXPECT_EQ(p->CaretPos, 3);
  // Right-aligned text (content 100 px, text 16 px) sits at 84; clicks map with that shift.
  EXPECT_EQ(r->TextAlignOffset(r->Value), 84);
  d.Press(r, d.Box(r).X + 84 + 9, d.Box(r).Y + 3);
  EXPECT_EQ(r->CaretPos, 1);
  d.Press(r, d.Box(r).X + 20, d.Box(r).Y + 3);
  EXPECT_EQ(r->CaretPos, 0);
}

TEST(TextField, FieldCoordinatesFollowScrollingAndFixedBoxes) {
  TFormDocument d(
      "<body style='margin:0'>"
      "<div id=s style='overflow:scroll;height:60px;margin-left:100px'><div style='height:200px'></div>"
      "<textarea id=a style='font-size:16px;display:block;padding:0;height:200px'>l0\nl1\nl2\nl3</textarea></div>"
      "<div style='margin-left:300px;margin-top:50px'>"
      "<input id=x value=abcdef style='position:fixed;left:30px;top:40px;font-size:16px;padding:0'></div>");
  auto* a = d.Get<TTavraElTextArea>("a");
  auto* x = d.Get<TTavraElTextInput>("x");
  TTavraRenderItem* scroller = d.ById("s")->FirstRenderItem();
  ASSERT_TRUE(scroller && scroller->ScrollView);
  scroller->ScrollView->ScrollYBy(180);
  // The text area's top is at 200 - 180 = 20 in the document now; y 20 + 2.5 lines is line 2.
  float lx = 0, ly = 0;
  ASSERT_TRUE(a->ToFieldCoords(100 + 9, 20 + 48, lx, ly));
  EXPECT_EQ(lx, 9);
  EXPECT_EQ(ly, 48);
  d.Press(a, 100 + 9, 20 + 48);
  EXPECT_EQ(a->CaretPos, 7);  // "l2" starts at 6; x 9 is after its first character
  float cx = 0, cy = 0, h = 0;
  ASSERT_TRUE(a->CaretRect(cx, cy, h));
  EXPECT_EQ(cx, 108);
  EXPECT_NEAR(cy, 20 + 38.4, 0.01);
  EXPECT_NEAR(h, 19.2, 0.01);
  // A fixed box keeps its viewport place, whatever its ancestors' offsets.
  d.Press(x, 30 + 17, 40 + 5);
  EXPECT_EQ(x->CaretPos, 2);
}

TEST(TextField, WordSelectionByDoubleClickAndDrag) {
  const struct {
    const char* Value;
    int32_t Caret;
    bool Found;
    const char* Selected;
  } cases[] = {
      {"say hello-world now", 8, true, "hello-world"},
      {"say hello-world now", 15, true, "hello-world"},  // between the word and the space after it
      {"say  hello", 4, false, ""},                        // between two spaces
      {"say", 0, true, "say"},
      {"", 0, false, ""},
      {"\xC3\xA9t\xC3\xA9 x", 2, true, "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    TField f(std::string("value='") + c.Value + "'");
    f.Field->CaretPos = c.Caret;
    EXPECT_EQ(f.Field->OnDoubleClick(), c.Found) << c.Value;
    EXPECT_EQ(f.Field->SelectedText(), c.Selected) << c.Value;
    EXPECT_EQ(f.Field->WordSelecting, c.Found) << c.Value;
  }
  TField p("type=password value='a b'");
  p.Field->CaretPos = 1;
  EXPECT_TRUE(p.Field->OnDoubleClick());
  EXPECT_EQ(p.Field->SelectedText(), "a b");

  // Dragging after a double-click extends by whole words.
  TFormDocument d("<body style='margin:0'><input id=f value='one two three' "
                  "style='font-size:16px;display:block;width:300px'>");
  auto* f = d.Get<TTavraElTextInput>("f");
  const TTavraPosition box = d.Box(f);
  d.Press(f, box.X + 5 * 8, box.Y + 3);
  ASSERT_TRUE(f->OnDoubleClick());
  EXPECT_EQ(f->SelectedText(), "two");
  EXPECT_TRUE(f->OnMouseDrag(box.X + 10 * 8 + 2, box.Y + 3));
  EXPECT_EQ(f->SelectedText(), "two three");
  EXPECT_EQ(f->CaretPos, 13);
  EXPECT_TRUE(f->OnMouseDrag(box.X + 1 * 8, box.Y + 3));
  EXPECT_EQ(f->SelectedText(), "one two");
  EXPECT_EQ(f->CaretPos, 0);
  // A plain drag moves the caret from the press; none when the caret stays.
  d.Press(f, box.X + 8, box.Y + 3);
  EXPECT_FALSE(f->OnMouseDrag(box.X + 9, box.Y + 3));
  EXPECT_TRUE(f->OnMouseDrag(box.X + 24, box.Y + 3));
  EXPECT_EQ(f->SelectedText(), "ne");
}

TEST(TextField, ScrollingKeepsTheCaretInside) {
  TFormDocument d("<body style='margin:0'><input id=f size=5 style='font-size:16px;display:block'>");
  auto* f = d.Get<TTavraElTextInput>("f");
  ASSERT_EQ(d.Box(f).Width, 40);
  d.Document->SetFocus(f);
  f->OnTextInput("0123456789");
  d.Paint();
  EXPECT_EQ(f->ScrollX, 80 - 40 + 4);  // the caret 4 px inside the right edge
  EXPECT_FALSE(f->NeedsScroll);
  for (int i = 0; i < 10; ++i) f->OnKeyDown(kKeyBackspace, 0);
  d.Paint();
  EXPECT_EQ(f->ScrollX, 0);
}

TEST(TextArea, ScrollBarThumbAndWheel) {
  // 3 visible lines of 19.2 px holding 10 lines.
  TFormDocument d("<body style='margin:0'><textarea id=a rows=3 style='font-size:16px;display:block;padding:0'>"
                  "0\n1\n2\n3\n4\n5\n6\n7\n8\n9</textarea>");
  auto* a = d.Get<TTavraElTextArea>("a");
  const TTavraPosition box = d.Box(a);
  const float h = 3 * 19.2f, content = 10 * 19.2f;
  ASSERT_NEAR(box.Height, h, 0.01);
  TTavraFieldScrollbar bar;
  ASSERT_TRUE(a->ScrollbarGeometry(box.Width, box.Height, bar));
  EXPECT_NEAR(bar.ThumbHeight, std::max(24.0f, h * 3 / 10), 0.01);
  EXPECT_NEAR(bar.MaxScroll, content - h, 0.01);
  EXPECT_EQ(bar.BarX, box.Width - 10);
  for (int step = 1; step <= 4; ++step) {
    EXPECT_TRUE(a->OnMouseWheel(-120));
    EXPECT_NEAR(a->ScrollY, std::min(step * 3 * 19.2f, content - h), 0.01) << step;
  }
  EXPECT_TRUE(a->OnMouseWheel(120));
  EXPECT_NEAR(a->ScrollY, content - h - 3 * 19.2f, 0.01);
  // The thumb: a press on the bar drags it; the cursor there is the default arrow.
  d.Press(a, box.X + box.Width - 3, box.Y + 1);
  EXPECT_TRUE(a->ThumbDragging);
  EXPECT_EQ(a->ScrollY, 0);
  std::string cursor;
  a->GetCursor(cursor, box.X + box.Width - 3, box.Y + 5);
  EXPECT_EQ(cursor, "default");
  a->GetCursor(cursor, box.X + 3, box.Y + 5);
  EXPECT_EQ(cursor, "text");
  EXPECT_TRUE(a->OnMouseDrag(box.X + 1, box.Y + 1000));
  EXPECT_NEAR(a->ScrollY, content - h, 0.01);
  // A text area that fits has no bar, and the wheel goes to the page.
  TFormDocument small("<textarea id=a rows=3>0\n1</textarea>");
  EXPECT_FALSE(small.Get<TTavraElTextArea>("a")->OnMouseWheel(-120));
}

TEST(TextField, DrawingInEachState) {
  TFormDocument d(
      "<body style='margin:0'>"
      "<input id=f type=text value=abcd style='font-size:16px;display:block;width:108px;height:23.2px'>"
      "<input id=g type=text placeholder=hint style='font-size:16px;display:block;width:108px;height:23.2px'>"
      "<input id=h type=text value=abcd disabled style='font-size:16px;display:block;width:108px;height:23.2px'>");
  auto* f = d.Get<TTavraElTextInput>("f");
  auto* g = d.Get<TTavraElTextInput>("g");
  auto* h = d.Get<TTavraElTextInput>("h");
  d.Host.CaretShown = true;
  // Unfocused: the grey frame, the white face (square corners: the initial radius is a
  // length), the text; clipped to the content box (padding 2px 4px).
  EXPECT_EQ(Joined(d.DrawOne(f)),
            "fillroundrect #999999 at 0 0 size 108 23.2\n"
            "fillroundrect #ffffff at 1 1 size 106 21.2\n"
            "save\nclipbox at 4 2 size 100 19.2\n"
            "text \"abcd\" font 2 #000000 at 4 2 size 200 19.2\nrestore\n")
      << "";
  // Focused with a selection and the caret shown: the focus frame, the highlight, the
  // selected text again in white, the caret line.
  d.Document->SetFocus(f);
  f->SelAnchor = 1;
  f->SelEnd = f->CaretPos = 3;
  EXPECT_EQ(Joined(d.DrawOne(f)),
            "fillroundrect #0070c9 at 0 0 size 108 23.2\n"
            "fillroundrect #ffffff at 2 2 size 104 19.2\n"
            "save\nclipbox at 4 2 size 100 19.2\n"
            "text \"abcd\" font 2 #000000 at 4 2 size 200 19.2\n"
            "fillrect #3366cc at 12 2 size 16 19.2\n"
            "text \"bc\" font 2 #ffffff at 12 2 size 16 19.2\n"
            "line #000000 28 3 28 20.2 width 1\nrestore\n");
  // Empty and focused: the grey placeholder and the caret at the left.
  d.Document->SetFocus(g);
  const std::string placeholder = Joined(d.DrawOne(g));
  EXPECT_NE(placeholder.find("text \"hint\" font 2 #999999 at 4 25.2 size 100 19.2"), std::string::npos)
      << placeholder;
  EXPECT_NE(placeholder.find("line #000000 4 26.2 4 43.4 width 1"), std::string::npos) << placeholder;
  // Disabled: grey face, frame and text, no caret even when focus is forced on it.
  d.Document->SetFocus(h);
  h->SelAnchor = 0;
  h->SelEnd = 2;
  EXPECT_EQ(Joined(d.DrawOne(h)),
            "fillroundrect #cccccc at 0 46.4 size 108 23.2\n"
            "fillroundrect #f5f5f5 at 1 47.4 size 106 21.2\n"
            "save\nclipbox at 4 48.4 size 100 19.2\n"
            "text \"abcd\" font 2 #999999 at 4 48.4 size 200 19.2\nrestore\n");
  // Without the native canvas a field draws nothing of its own.
  TFormDocument none("<input id=f value=abcd>", false);
  EXPECT_TRUE(none.Paint().empty());
}

TEST(TextArea, DrawingWalksTheLinesOnce) {
  // 20000 lines, 3 of them visible: the drawing touches only those and never looks lines
  // up by number.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line" + std::to_string(i) + "\n";
  TFormDocument d("<body style='margin:0'><textarea id=a rows=3 style='font-size:16px;display:block;padding:0'>" +
                  text + "</textarea>");
  auto* a = d.Get<TTavraElTextArea>("a");
  ASSERT_EQ(a->LineCount(), 20001);
  d.Document->SetFocus(a);
  a->CaretPos = 6 * 10;  // on line 10
  a->SelAnchor = 6 * 9 + 2;
  a->SelEnd = 6 * 10 + 3;
  a->NeedsScroll = true;
  a->LineStartCalls = 0;
  const std::vector<std::string> log = d.DrawOne(a);
  EXPECT_EQ(a->LineStartCalls, 0);
  int texts = 0, highlights = 0;
  for (const std::string& line : log) {
    if (line.rfind("text ", 0) == 0) ++texts;
    if (line.rfind("fillrect #3366cc", 0) == 0) ++highlights;
  }
  // Lines 8 to 10 show (scrolled so the caret's line is the last); a partly visible line
  // above may be drawn too. Lines 9 and 10 are highlighted, each with its text in white.
  EXPECT_LE(texts, 4 + 2) << Joined(log);
  EXPECT_GE(texts, 3 + 2) << Joined(log);
  EXPECT_EQ(highlights, 2) << Joined(log);
  EXPECT_NE(Joined(log).find("fillrect #3366cc at 16 "), std::string::npos) << Joined(log);
  EXPECT_NEAR(a->ScrollY, 11 * 19.2 - 3 * 19.2, 0.01);
  EXPECT_LT(d.Host.Canvas.Measures, 100);
}

}  // namespace
}  // namespace tavra
