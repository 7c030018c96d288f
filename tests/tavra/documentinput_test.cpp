// The document's input: hover and active along the ancestor chains with restyling, clicks
// by the ancestor rule, Tab order, keys routed to the focused control, wheel routing to the
// scroll view under the pointer (fixed boxes on a scrolled page included), and the text
// selection with GetSelectedText, all driven by scripted input.
#include <gtest/gtest.h>

#include <string>

#include "tavra/base/stringid.h"
#include "tavra/layout/renderitem.h"
#include "tests/tavra/support/scriptedinput.h"

namespace tavra {
namespace {

using testing::ElementName;
using testing::TScriptedInput;

TEST(DocumentInput, HoverMovesAlongTheAncestorChainsAndRestyles) {
  TScriptedInput in(
      "<style>#c{cursor:pointer;width:100px} #c:hover{width:300px}</style><body style='margin:0'>"
      "<div id=p style='height:100px'><div id=c style='height:40px'></div></div>");
  EXPECT_TRUE(in.Move(10, 10));
  EXPECT_EQ(in.Hovered(), "html body div#p div#c");
  EXPECT_EQ(in.TakeEvents(), "enter div#c");
  EXPECT_EQ(in.Host.Cursor, "pointer");
  EXPECT_EQ(in.ById("c")->FirstRenderItem()->Pos.Width, 300);  // :hover restyled and laid out again
  EXPECT_FALSE(in.Move(20, 20));                                // the same element: no change
  EXPECT_EQ(in.TakeEvents(), "");
  // From the child to its parent: only the child loses :hover.
  EXPECT_TRUE(in.Move(10, 70));
  EXPECT_EQ(in.Hovered(), "html body div#p");
  EXPECT_EQ(in.TakeEvents(), "leave div#c; enter div#p");
  EXPECT_EQ(in.Host.Cursor, "auto");
  EXPECT_EQ(in.ById("c")->FirstRenderItem()->Pos.Width, 100);
  // Back into the child: only the child gains it.
  EXPECT_TRUE(in.Move(10, 10));
  EXPECT_EQ(in.Hovered(), "html body div#p div#c");
  EXPECT_EQ(in.TakeEvents(), "leave div#p; enter div#c");
  // Over nothing, then out of the view.
  EXPECT_TRUE(in.Move(10, 500));
  EXPECT_EQ(in.Hovered(), "");
  EXPECT_EQ(in.TakeEvents(), "leave div#c");
  in.Move(10, 10);
  in.TakeEvents();
  EXPECT_TRUE(in.Leave());
  EXPECT_EQ(in.Hovered(), "");
  EXPECT_EQ(in.TakeEvents(), "leave div#c");
  EXPECT_EQ(in.Document->Hovered, nullptr);
}

// "link" 0..32, "text" 40..72 in l1; "other" 80..120 in l2; one line 19.2 high.
const char* const kLinks =
    "<body style='margin:0'><a id=l1 href='#x'><b id=in>link</b> text</a> <a id=l2 href='#y'>other</a></body>";

TEST(DocumentInput, ClickByTheAncestorRule) {
  TScriptedInput in(kLinks);
  // Pressed on the bold text inside the link, released on the link itself: a click.
  EXPECT_TRUE(in.Press(10, 5));
  EXPECT_EQ(in.Active(), "html body a#l1 b#in");
  in.Release(50, 5);
  EXPECT_EQ(in.Active(), "");
  EXPECT_EQ(in.TakeEvents(), "click a#l1");
  EXPECT_EQ(in.Document->Pressed, nullptr);
  // Pressed on one link, released on the other: no click, both released.
  in.Press(50, 5);
  EXPECT_EQ(in.Active(), "html body a#l1");
  in.Release(100, 5);
  EXPECT_EQ(in.Active(), "");
  EXPECT_EQ(in.TakeEvents(), "");
  // Pressed and released on the same element: a click.
  in.Press(100, 5);
  in.Release(101, 6);
  EXPECT_EQ(in.TakeEvents(), "click a#l2");
  // A press, then the pointer leaves the view: released without a click.
  in.Press(100, 5);
  in.Leave();
  EXPECT_EQ(in.Active(), "");
  EXPECT_EQ(in.Document->Pressed, nullptr);
  in.Release(100, 5);
  EXPECT_EQ(in.TakeEvents(), "");
}

TEST(DocumentInput, TabOrderFocusAndKeysToTheFocusedControl) {
  TScriptedInput in(
      "<body style='margin:0'><x-field id=f1>one</x-field><div style='display:none'><x-field id=f2>two</x-field></div>"
      "<p id=plain style='margin:0'>plain</p>");
  EXPECT_FALSE(in.Key(13));  // nothing focused: nothing takes the key
  EXPECT_TRUE(in.Tab());
  EXPECT_EQ(in.Focused(), "x-field#f1");
  EXPECT_EQ(in.TakeEvents(), "focus x-field#f1");
  EXPECT_EQ(in.WithState(psid_focus), "x-field#f1");
  EXPECT_EQ(in.WithState(psid_focus_within), "html body x-field#f1");
  // The only focusable element (the other is in a display:none parent): Tab with wrap
  // focuses it again and answers true; without wrap there is nothing after it.
  EXPECT_TRUE(in.Tab());
  EXPECT_EQ(in.Focused(), "x-field#f1");
  EXPECT_EQ(in.TakeEvents(), "");
  EXPECT_FALSE(in.Tab(false));
  EXPECT_TRUE(in.ShiftTab());
  EXPECT_EQ(in.Focused(), "x-field#f1");
  EXPECT_FALSE(in.ShiftTab(false));
  // Keys, text, drags and double clicks go to the focused control.
  EXPECT_TRUE(in.Key(13, 1));
  EXPECT_TRUE(in.Text("\xc3\xa9"));
  EXPECT_TRUE(in.Document->DragFocused(7, 9));
  EXPECT_TRUE(in.Document->DoubleClickFocused());
  EXPECT_EQ(in.TakeEvents(), "key 13 shift=1 x-field#f1; text \xc3\xa9 x-field#f1; drag 7,9 x-field#f1; doubleclick x-field#f1");
  // A press on a focusable element keeps focus; on a plain paragraph it blurs the field.
  in.Press(5, 5);
  in.Release(5, 5);
  EXPECT_EQ(in.Focused(), "x-field#f1");
  in.TakeEvents();
  in.Press(5, 25);
  EXPECT_EQ(in.Focused(), "(none)");
  EXPECT_EQ(in.TakeEvents(), "blur x-field#f1");
  EXPECT_EQ(in.WithState(psid_focus_within), "");
  // From nothing focused, Shift+Tab starts at the last element.
  EXPECT_TRUE(in.ShiftTab());
  EXPECT_EQ(in.Focused(), "x-field#f1");
}

TEST(DocumentInput, TabWithoutFocusableElements) {
  TScriptedInput in("<p>nothing to focus</p>");
  EXPECT_FALSE(in.Tab());
  EXPECT_FALSE(in.ShiftTab());
  EXPECT_EQ(in.Focused(), "(none)");
}

TEST(DocumentInput, WheelGoesToTheNearestScrollViewThatCanMove) {
  TScriptedInput in(
      "<body style='margin:0'><div id=outer style='overflow:auto;height:100px;width:200px'>"
      "<div id=inner style='overflow:auto;height:50px'><div style='height:200px'></div></div>"
      "<div style='height:300px'></div></div>"
      "<div id=wide style='overflow-x:auto;width:100px;height:40px'><div style='width:500px;height:10px'></div></div>"
      "<x-field id=f wheel=1 style='display:block;height:20px'></x-field></body>");
  TTavraScrollView* outer = in.ScrollViewOf("outer");
  TTavraScrollView* inner = in.ScrollViewOf("inner");
  TTavraScrollView* wide = in.ScrollViewOf("wide");
  ASSERT_TRUE(outer && inner && wide);
  // A step down (-120) scrolls the innermost box by 40, a step up brings it back.
  EXPECT_TRUE(in.Wheel(-120, 10, 10));
  EXPECT_EQ(inner->ScrollY(), 40);
  EXPECT_EQ(outer->ScrollY(), 0);
  EXPECT_TRUE(in.Wheel(120, 10, 10));
  EXPECT_EQ(inner->ScrollY(), 0);
  // Below the inner box the outer one scrolls; then, over the inner box at its top, a
  // step up goes on to the outer box.
  EXPECT_TRUE(in.Wheel(-120, 10, 80));
  EXPECT_EQ(outer->ScrollY(), 40);
  EXPECT_TRUE(in.Wheel(120, 10, 5));  // inner now lies at -40..10
  EXPECT_EQ(inner->ScrollY(), 0);
  EXPECT_EQ(outer->ScrollY(), 0);
  // Both at their top: nobody takes a step up.
  EXPECT_FALSE(in.Wheel(120, 10, 5));
  // A box that scrolls only sideways takes the wheel sideways.
  EXPECT_TRUE(in.Wheel(-120, 10, 110));
  EXPECT_EQ(wide->ScrollX(), 40);
  EXPECT_TRUE(in.Wheel(120, 10, 110));
  EXPECT_EQ(wide->ScrollX(), 0);
  EXPECT_FALSE(in.Wheel(120, 10, 110));
  // A control that scrolls itself takes the wheel first; nothing under the pointer: false.
  EXPECT_TRUE(in.Wheel(-240, 10, 150));
  EXPECT_EQ(in.TakeEvents(), "wheel -240 x-field#f");
  EXPECT_FALSE(in.Wheel(-120, 10, 590));
}

TEST(DocumentInput, WheelReachesAFixedBoxOnAScrolledPage) {
  TScriptedInput in(
      "<body style='margin:0'><div style='height:3000px'></div>"
      "<div id=fx style='position:fixed;top:0;left:0;width:200px;height:50px;overflow:auto'>"
      "<div style='height:500px'></div></div></body>");
  TTavraScrollView* fixed = in.ScrollViewOf("fx");
  ASSERT_TRUE(fixed);
  in.PageScrollY = 1000;  // the view shows document y 1000 at client y 0
  EXPECT_TRUE(in.Wheel(-120, 10, 10));
  EXPECT_EQ(fixed->ScrollY(), 40);
  // Where the fixed box sits in the document at scroll 0 is not where it is now.
  EXPECT_FALSE(in.Document->MouseWheel(-120, 10, 10, 10, 1010 - 1000 + 100));
  EXPECT_EQ(fixed->ScrollY(), 40);
}

// Line 1: "alpha" 0..40, " " 40..48, "beta" 48..80; line 2 (y 19.2..38.4): "gamma" 0..40,
// "delta" 48..88.
const char* const kTwoParagraphs =
    "<body style='margin:0'><p id=a style='margin:0'>alpha beta</p><p id=b style='margin:0'>gamma delta</p></body>";

TEST(DocumentInput, SelectionForwardAndBackwardSelectTheSameText) {
  TScriptedInput forward(kTwoParagraphs), backward(kTwoParagraphs);
  forward.SelectDrag({{17, 5}, {30, 25}, {65, 25}});
  backward.SelectDrag({{65, 25}, {30, 5}, {17, 5}});
  EXPECT_EQ(forward.SelectedText(), "pha beta\ngamma de");
  EXPECT_EQ(backward.SelectedText(), "pha beta\ngamma de");
  EXPECT_FALSE(forward.Document->Selecting);
  EXPECT_TRUE(forward.Document->HasSelection());
  for (TScriptedInput* in : {&forward, &backward}) {
    ASSERT_EQ(in->Document->Selected.size(), 6u);  // alpha, space, beta, gamma, space, delta
    int32_t from = -1, to = -1;
    const TTavraElement* alpha = in->ById("a")->GetChildren().front();
    const TTavraElement* delta = in->ById("b")->GetChildren().back();
    EXPECT_TRUE(in->Document->GetSelectionRange(alpha, from, to));
    EXPECT_EQ(from, 2);
    EXPECT_EQ(to, 5);
    EXPECT_TRUE(in->Document->GetSelectionRange(delta, from, to));
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 2);
  }
  // Within one run, either way round.
  TScriptedInput one(kTwoParagraphs);
  one.SelectDrag({{30, 5}, {9, 5}});  // offsets 4 (30 / 8 rounded) and 1
  EXPECT_EQ(one.SelectedText(), "lph");
  // Below everything the nearest run is taken: the end of the last line.
  TScriptedInput below(kTwoParagraphs);
  below.SelectDrag({{53, 5}, {200, 500}});  // 5 px into "beta": offset 1
  EXPECT_EQ(below.SelectedText(), "eta\ngamma delta");
  below.Document->ClearSelection();
  EXPECT_FALSE(below.Document->HasSelection());
  EXPECT_EQ(below.SelectedText(), "");
}

TEST(DocumentInput, WordSelectionByDoubleClickAndDrag) {
  TScriptedInput in(kTwoParagraphs);
  EXPECT_TRUE(in.SelectWords(50, 5, 5, 25));
  EXPECT_EQ(in.SelectedText(), "beta\ngamma");
  EXPECT_TRUE(in.SelectWords(5, 25, 5, 5));  // dragged back before the word
  EXPECT_EQ(in.SelectedText(), "alpha beta\ngamma");
  EXPECT_FALSE(in.SelectWords(44, 5, 44, 5));  // a white-space run is no word
  EXPECT_FALSE(in.SelectWords(500, 500, 0, 0));
}

struct TSelectAllCase {
  const char* Name;
  const char* Html;
  const char* Text;
};

TEST(DocumentInput, SelectedTextOfWholePages) {
  const TSelectAllCase cases[] = {
      {"Paragraphs", "<p>one two</p><p>three</p>", "one two\nthree"},
      {"BreakInside", "<p>one<br>two</p>", "one\ntwo"},
      {"BreaksBeforeAnyText", "<p><br><br>one</p>", "one"},
      {"TwoBreaks", "<p>one<br><br>two</p>", "one\n\ntwo"},
      {"UnselectableSkipped", "<p>keep <span style='user-select:none'>skip</span> this</p>", "keep this"},
      {"HiddenSkipped", "<p>keep <span style='visibility:hidden'>skip</span> <span style='display:none'>gone</span>this</p>",
       "keep this"},
      {"TextBeforeTextTransform", "<p style='text-transform:uppercase'>Mixed case</p>", "Mixed case"},
      {"Preformatted", "<pre>a  b</pre>", "a  b"},
      {"InlineBlocksOnOneLine", "<p>a <b>bold</b> c</p>", "a bold c"},
  };
  for (const TSelectAllCase& c : cases) {
    TScriptedInput in(c.Html);
    in.Document->SelectAll();
    EXPECT_EQ(in.SelectedText(), c.Text) << c.Name;
  }
}

TEST(DocumentInput, SelectionInAFixedBoxOnAScrolledPage) {
  // "fixed" 100..140, " " 140..148, "words" 148..188 at the viewport's top.
  TScriptedInput in(
      "<body style='margin:0'><div style='height:3000px'>tall</div>"
      "<div style='position:fixed;left:100px;top:0;width:300px'>fixed words</div></body>");
  in.PageScrollY = 1000;
  in.SelectDrag({{117, 5}, {165, 5}});
  EXPECT_EQ(in.SelectedText(), "xed wo");
}

TEST(DocumentInput, ForgottenElementsLeaveNoState) {
  TScriptedInput in(kLinks);
  in.Move(10, 5);
  in.Press(10, 5);
  in.SelectDrag({{10, 5}, {100, 5}});
  TTavraElement* l1 = in.ById("l1");
  in.Document->RemoveSubtree(l1);
  EXPECT_EQ(in.Document->Hovered, nullptr);
  EXPECT_EQ(in.Document->Pressed, nullptr);
  EXPECT_EQ(in.Document->SelStart, nullptr);
  // Input on a page without a render tree does nothing.
  in.Document->RenderRoot.reset();
  EXPECT_FALSE(in.Move(10, 5));
  EXPECT_FALSE(in.Press(10, 5));
  EXPECT_FALSE(in.Release(10, 5));
  EXPECT_FALSE(in.Wheel(-120, 10, 5));
  in.SelectDrag({{10, 5}, {100, 5}});
  EXPECT_EQ(in.SelectedText(), "");
}

}  // namespace
}  // namespace tavra
