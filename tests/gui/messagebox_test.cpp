// The message box's rules without its window: buttons, icons, pages, validation, closing
// and the copied text.
#include "gui/messagebox.h"
#include "toolkit/luminance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/common.h"
#include "tests/tavra/support/layoutdump.h"

namespace pelmor::gui {
namespace {

// BoxSetup() is shared by the whole program, so it is reset on both sides of a test; otherwise one
// test's translation or icon would show up in the next.
class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { BoxSetup() = TBoxSetup{}; }
  void TearDown() override { BoxSetup() = TBoxSetup{}; }
};

// The defaults of -1 mean no button was chosen, and an empty caption list leaves the model to
// supply its own buttons.
TBoxRequest Request(TBoxStrings buttons = {}, int def = -1, int cancel = -1) {
  TBoxRequest request;
  InitBoxRequest(request, bkQuestion, "", "Go on?");
  request.Buttons = std::move(buttons);
  request.DefaultButton = def;
  request.CancelButton = cancel;
  return request;
}

TEST_F(MessageBoxTest, DefaultAndCancelButtons) {
  const struct {
    TBoxStrings buttons;
    int def, cancel;
    int wantDefault, wantCancel;
  } cases[] = {
      {{"OK"}, -1, -1, 0, 0},                          // one button is both
      {{"Stop and Exit", "Keep Trimming"}, 0, 1, 0, 1},
      {{"A", "B"}, 5, -1, 0, 1},                       // out of range and negative
      {{"A", "B", "C"}, 0, 0, 0, 2},                   // both 0: cancel becomes the last
      {{"A", "B", "C"}, 2, 0, 2, 0},
      {{"A", "B", "C"}, 1, 7, 1, 2},
  };
  // An unusable default falls back to the first button and an unusable cancel to the last. With
  // three buttons, 1 and 7 give 1 and 2: the default is in range and stays, the cancel is not.
  for (const auto& c : cases) {
    TBoxModel box(Request(c.buttons, c.def, c.cancel), {});
    EXPECT_EQ(box.DefaultButton(), c.wantDefault) << c.buttons.size() << " " << c.def << " " << c.cancel;
    EXPECT_EQ(box.CancelButton(), c.wantCancel) << c.buttons.size() << " " << c.def << " " << c.cancel;
  }
}

// The suffix belongs to ButtonCaption alone, while Captions() stays bare. A request with an input
// and no buttons of its own gets a Cancel beside OK, and an index past the end gives an empty
// caption.
TEST_F(MessageBoxTest, DefaultCaptionsAreTranslatedAndSuffixed) {
  BoxSetup().Translate = [](const std::string& t) { return t == "OK" ? std::string("Gut") : "<" + t + ">"; };
  BoxSetup().ButtonSuffix = " ";
  TBoxModel plain(Request(), {});
  EXPECT_EQ(plain.Captions(), (TBoxStrings{"Gut"}));
  EXPECT_EQ(plain.ButtonCaption(0), "Gut ");
  TBoxRequest withInput = Request();
  withInput.Inputs.push_back({"Name", "x", false});
  TBoxModel asking(withInput, {});
  EXPECT_EQ(asking.Captions(), (TBoxStrings{"Gut", "<Cancel>"}));
  EXPECT_EQ(asking.CancelButton(), 1);
  EXPECT_EQ(asking.ButtonCaption(5), "");
}

// With one button and a validator there is no way out that skips the check, so the close box goes.
// A second button serves as cancel and brings it back.
TEST_F(MessageBoxTest, CloseBoxOnlyWithoutAValidatedSingleButton) {
  auto accept = [](const TBoxResult&, std::string&, int&) { return true; };
  EXPECT_TRUE(TBoxModel(Request(), {}).HasCloseBox());
  EXPECT_FALSE(TBoxModel(Request(), accept).HasCloseBox());
  EXPECT_TRUE(TBoxModel(Request({"Yes", "No"}), accept).HasCloseBox());
}

TEST_F(MessageBoxTest, IconSources) {
  EXPECT_EQ(BoxIconHtml(bkWarning, ""), "<img src=\"#msgbox-warning\" alt=\"\">");
  // An icon named in the call replaces the built-in one, and its quote is escaped so that it
  // cannot end the src attribute.
  EXPECT_EQ(BoxIconHtml(bkWarning, "@MY\"ICON"), "<img src=\"@MY&quot;ICON\" alt=\"\">");
  // A source set for the kind in BoxSetup() replaces the built-in picture when the call names
  // none.
  BoxSetup().IconUrls[bkError] = "@ERR";
  EXPECT_EQ(BoxIconHtml(bkError, ""), "<img src=\"@ERR\" alt=\"\">");
  EXPECT_EQ(BoxIconHtml(bkPlain, ""), "");
  EXPECT_EQ(BoxIconHtml(5, ""), "");
  EXPECT_EQ(BoxIconHtml(99, ""), "");
  EXPECT_EQ(BoxIconHtml(-1, ""), "");
  TBoxRequest plain = Request();
  plain.Kind = bkPlain;
  // Without an icon the text starts at the left edge; with one it starts 46 pixels in, the same X
  // the long path test expects for its lines.
  EXPECT_EQ(TBoxModel(plain, {}).Indent(), 0);
  EXPECT_EQ(TBoxModel(Request(), {}).Indent(), 46);
  // Every built-in kind has its picture among the program's resources.
  for (int kind = 0; kind < kBoxKindCount; ++kind) {
    const std::string name = BoxIconName(kind);
    const std::string svg = BoxIconSvg(kind);
    if (name.empty()) {
      EXPECT_EQ(svg, "") << kind;
    } else {
      EXPECT_NE(svg.find("<svg"), std::string::npos) << name;
      EXPECT_NE(svg.find("viewBox=\"0 0 512 512\""), std::string::npos) << name;
    }
  }
}

// Pins the order of the style rules: the accent comes first, and the extra CSS follows the
// built-in rules but precedes the body font.
TEST_F(MessageBoxTest, PageAndFontRule) {
  BoxSetup().ExtraCss = ".detail{opacity:.7}";
  TBoxModel box(Request(), {});
  const std::string page = BoxPageHtml(box.MessageHtml(), DefaultFontCss(13, "Cantarell", 0x20, 0x21, 0xff));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(page.rfind("<html><head><style>html{--accent:#0b63c5}", 0), 0u);
  EXPECT_NE(page.find("monospace}.detail{opacity:.7}body{font:13px \"Cantarell\",sans-serif;color:#2021ff}</style>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<body><div class=\"msg\"><img src=\"#msgbox-question\" alt=\"\"><div>Go on?</div></div></body>"),
            std::string::npos);
  // Size 0 becomes 12 pixels, and the name "default" adds no family before sans-serif.
  EXPECT_EQ(DefaultFontCss(0, "default", 0, 0, 0), "font:12px sans-serif;color:#000000");
  // Colour parts are clamped to 0..255: 300 becomes ff, -4 becomes 00 and 1 becomes 01.
  EXPECT_EQ(DefaultFontCss(9, "", 300, -4, 1), "font:9px sans-serif;color:#ff0001");
  // A font name cannot end the string or the style element.
  EXPECT_EQ(DefaultFontCss(10, "A\"}</style><b>", 0, 0, 0), "font:10px \"A\\22 }\\3C /style>\\3C b>\",sans-serif;color:#000000");
}

// A long path in an error breaks inside the message's column instead of running out of the
// box: laid out with fixed metrics at 13 px (6.5 px a byte), 60 characters a line fit the
// 394 px beside the icon, and every line of the path lies within them.
TEST_F(MessageBoxTest, ALongPathBreaksInsideItsColumn) {
  // 5 + 226 + 5 = 236 characters with no space, so the line can break only inside the long word.
  const std::string path = "/srv/" + std::string(226, 'x') + "/data";
  ASSERT_EQ(path.size(), 236u);
  TBoxRequest request;
  InitBoxRequest(request, bkError, "", ErrorWithDetailHtml("Cannot create the folder %s.", {path}, ""));
  const TBoxModel box(request, {});
  const tavra::testing::TLaidOutDocument laid(BoxPageHtml(box.MessageHtml(), DefaultFontCss(13, "", 0, 0, 0)), 440);
  const tavra::TTavraRenderItem* run = nullptr;
  // Walks the render tree depth first for the item whose display text is the whole path. The raw
  // pointers stay valid because laid owns the document for the whole test.
  std::vector<const tavra::TTavraRenderItem*> stack{laid.Document->GetRootRenderItem()};
  while (!stack.empty() && !run) {
    const tavra::TTavraRenderItem* item = stack.back();
    stack.pop_back();
    std::string text;
    if (item->Element) item->Element->GetDisplayText(text);
    if (text == path) run = item;
    for (const auto& child : item->Children) stack.push_back(child.get());
  }
  ASSERT_NE(run, nullptr) << laid.Dump();
  // The run's own box, then its later pieces, in document coordinates, with their bytes.
  struct TPiece {
    float X, Y, Width;
    uint32_t Begin, End;
  };
  const tavra::TTavraTextCut* cut = tavra::TextCutOf(run);
  ASSERT_NE(cut, nullptr) << laid.Dump();
  const tavra::TTavraPosition first = tavra::DocumentPosition(run);
  std::vector<TPiece> pieces{{first.X, first.Y, first.Width, 0, cut->FirstEnd}};
  // Later pieces are placed in the same space as run->Pos. Subtracting that from the run's
  // document position leaves the offset to add to each piece.
  for (const tavra::TTavraTextPiece& p : cut->More)
    pieces.push_back({first.X - run->Pos.X + p.Pos.X, first.Y - run->Pos.Y + p.Pos.Y, p.Pos.Width, p.Begin, p.End});
  ASSERT_EQ(pieces.size(), 4u) << laid.Dump();  // 60, 60, 60 and 56 characters
  // Each piece must begin at the byte where the one before ended, and the last must end at 236, so
  // no character is lost or drawn twice.
  uint32_t next = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].Begin, next);
    next = pieces[i].End;
    EXPECT_EQ(pieces[i].X, 46);
    // A full line is 60 * 6.5 = 390 pixels and ends at 436; one more character would end at 442.5,
    // past the edge.
    EXPECT_LE(pieces[i].X + pieces[i].Width, 440);
    EXPECT_FLOAT_EQ(pieces[i].Y, first.Y + 15.6f * static_cast<float>(i));
  }
  EXPECT_EQ(next, path.size());
  EXPECT_FLOAT_EQ(pieces.back().Width, 56 * 6.5f);
}

TEST_F(MessageBoxTest, DarknessAndHeights) {
  // The boxes use the program's one darkness rule.
  using toolkit::IsDarkColor;
  EXPECT_TRUE(IsDarkColor(0, 0, 0));
  EXPECT_FALSE(IsDarkColor(255, 255, 255));
  EXPECT_FALSE(IsDarkColor(128, 128, 128));  // 0.502
  EXPECT_TRUE(IsDarkColor(127, 127, 127));   // 0.498
  // Full blue still counts as dark, so the brightest channel alone does not decide.
  EXPECT_TRUE(IsDarkColor(0, 0, 255));
  // 60 % of the work area, unless the controls below leave less; never under 80 pixels.
  EXPECT_EQ(BoxViewMaxHeight(1000, 64, 1.0), 600);
  EXPECT_EQ(BoxViewMaxHeight(400, 64, 1.0), 240);
  // The controls take 88 pixels more than the height passed in: 300 - 200 - 88 leaves 12, so the
  // minimum of 80 applies. In the next case 1000 - 600 - 88 gives 312, less than the 600 of the 60
  // % rule.
  EXPECT_EQ(BoxViewMaxHeight(300, 200, 1.0), 80);
  EXPECT_EQ(BoxViewMaxHeight(1000, 600, 1.0), 312);
  // The scale applies to the controls and to the minimum, which becomes 160 here.
  EXPECT_EQ(BoxViewMaxHeight(1000, 600, 2.0), 160);  // 1000 - 1376 < 160
}

TEST_F(MessageBoxTest, CancelClosesWithoutValidationAndKeepsTheFirstValues) {
  int validations = 0;
  TBoxRequest request = Request();
  request.Options = {"Copy", "Replace"};
  request.SelectedOption = 1;
  request.Inputs = {{"Folder", "/tmp", false}};
  request.CheckText = "Remember";
  request.Checked = true;
  // Counts the call, then accepts through the comma operator, so a validation run by mistake would
  // show in the counter.
  TBoxModel box(request, [&](const TBoxResult&, std::string&, int&) { return ++validations, true; });
  int focus = 0;
  // Button 1 is the Cancel added because the request has an input. The state passed in differs
  // from the request in option, value and check mark, and none of it may reach the result.
  EXPECT_EQ(box.Press(1, {0, {"/elsewhere"}, false}, focus), TBoxModel::TPress::ClosedCancelled);
  EXPECT_EQ(validations, 0);
  EXPECT_EQ(box.Result().Button, 1);
  EXPECT_EQ(box.Result().Option, 1);
  EXPECT_EQ(box.Result().Values, (TBoxStrings{"/tmp"}));
  EXPECT_TRUE(box.Result().Checked);
}

TEST_F(MessageBoxTest, ARejectedValueShowsTheErrorUntilAnInputChanges) {
  BoxSetup().Translate = [](const std::string& t) { return "T:" + t; };
  TBoxRequest request = Request();
  request.Inputs = {{"", "a", false}};
  // Captured by reference, so the test can change the validator's message between presses. While
  // it is empty, the model shows its own translated text.
  std::string why;
  TBoxModel box(request, [&](const TBoxResult& r, std::string& error, int& input) {
    error = why;
    input = 3;  // past the only edit
    return r.Values == TBoxStrings{"good"};
  });
  int focus = -1;
  EXPECT_EQ(box.Press(0, {-1, {"bad"}, false}, focus), TBoxModel::TPress::Rejected);
  // The validator named input 3, but there is one edit, so the focus falls back to the first.
  EXPECT_EQ(focus, 0);
  EXPECT_EQ(box.ErrorText(), "T:This value cannot be used.");
  EXPECT_NE(box.MessageHtml().find("#msgbox-error"), std::string::npos);
  EXPECT_FALSE(box.Clicked());
  EXPECT_EQ(box.Result().Button, 1);  // still what closing would report
  why = "Too <short>";
  box.Press(0, {-1, {"bad"}, false}, focus);
  // The validator's message is plain text and is escaped before it goes into the page.
  EXPECT_NE(box.MessageHtml().find("Too &lt;short&gt;"), std::string::npos);
  // True means an error was showing and has now been cleared; the second call finds nothing to
  // clear.
  EXPECT_TRUE(box.InputChanged());
  EXPECT_FALSE(box.InputChanged());
  EXPECT_EQ(box.MessageHtml().find("msgbox-error"), std::string::npos);
  EXPECT_EQ(box.Press(0, {-1, {"good"}, false}, focus), TBoxModel::TPress::Closed);
  EXPECT_EQ(box.Result().Values, (TBoxStrings{"good"}));
  EXPECT_EQ(box.Result().Button, 0);
}

TEST_F(MessageBoxTest, ClosingAOneButtonBoxPressesItsButton) {
  bool accept = false;
  int validations = 0;
  TBoxModel box(Request(), [&](const TBoxResult&, std::string&, int&) { return ++validations, accept; });
  int focus = 0;
  // A refused validation keeps the box open, as if its button had been pressed.
  EXPECT_FALSE(box.CloseRequested({}, focus));
  EXPECT_EQ(validations, 1);
  EXPECT_EQ(focus, -1);  // no edits
  accept = true;
  EXPECT_TRUE(box.CloseRequested({}, focus));
  EXPECT_EQ(box.Result().Button, 0);
  // A box with its own cancel button closes at once, as cancelled.
  TBoxModel twoButtons(Request({"Yes", "No"}), [&](const TBoxResult&, std::string&, int&) { return ++validations, false; });
  EXPECT_TRUE(twoButtons.CloseRequested({}, focus));
  EXPECT_EQ(twoButtons.Result().Button, 1);
  // One refused and one accepted close of the first box make two; the second box was cancelled
  // without asking its validator.
  EXPECT_EQ(validations, 2);
}

// A text given for copying is used alone. Otherwise the title, the trimmed message, one line for
// each choice and the bracketed captions are joined, with a single & dropped as the shortcut mark
// and && turned into &.
TEST_F(MessageBoxTest, CopiedText) {
  EXPECT_EQ(BoxCopyText("just this", "Title", "Message", {"x"}, {"OK"}), "just this");
  EXPECT_EQ(BoxCopyText("", "Tallowbrook Pellimor", "  A trim is still running.\n", {}, {"&Keep Trimming", "Stop && Exit"}),
            "Tallowbrook Pellimor\n\nA trim is still running.\n\n[Keep Trimming]  [Stop & Exit]\n");
  EXPECT_EQ(BoxCopyText("", "T", "M", {"Copy", "Replace", "Remember"}, {"OK", "Cancel"}),
            "T\n\nM\n\nCopy\nReplace\nRemember\n[OK]  [Cancel]\n");
}

}  // namespace
}  // namespace pelmor::gui
