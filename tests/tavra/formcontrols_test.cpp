// Check boxes, radio buttons, buttons and labels: the element classes the document makes,
// checked state and :checked, radio groups by form, label targets, button labels, and what
// each control draws on the native canvas in each state (read from the recording canvas;
// the fixed-metric host measures 0.5 em a byte).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/document/formcontrols.h"
#include "tavra/document/rangecontrols.h"
#include "tavra/document/textfield.h"
#include "tests/tavra/support/formhost.h"
#include "tests/tavra/support/paintlog.h"
#include "tests/tavra/support/toolrun.h"

namespace tavra {
namespace {

using testing::Joined;
using testing::TFormDocument;

std::string DebugName(const TTavraElement* e) {
  std::string name;
  if (e) e->GetDebugName(name);
  return name;
}

TEST(FormControls, DocumentMakesTheControlOfEachTagAndInputType) {
  const struct {
    const char* Markup;
    const char* Name;
  } cases[] = {
      {"<input id=x>", "input type=\"text\""},
      {"<input id=x type=Email>", "input type=\"text\""},
      {"<input id=x type=number>", "input type=\"text\""},
      {"<input id=x type=PASSWORD>", "input type=\"password\""},
      {"<input id=x type=checkbox>", "input type=\"checkbox\""},
      {"<input id=x type=checkbox checked>", "input type=\"checkbox\" checked"},
      {"<input id=x type=radio checked=''>", "input type=\"radio\" checked"},
      {"<input id=x type=range>", "input type=\"range\""},
      {"<input id=x type=submit>", "button"},
      {"<input id=x type=Reset>", "button"},
      {"<input id=x type=button>", "button"},
      {"<button id=x>Go</button>", "button"},
      {"<textarea id=x></textarea>", "textarea"},
      {"<progress id=x></progress>", "progress"},
      {"<meter id=x></meter>", "meter"},
      {"<input id=x type=image>", "input [html_tag]"},
      {"<input id=x type=hidden>", "input [html_tag]"},
  };
  for (const auto& c : cases) {
    TFormDocument d(c.Markup);
    EXPECT_EQ(DebugName(d.ById("x")), c.Name) << c.Markup;
  }
  TFormDocument label("<label id=x>a</label>");
  EXPECT_NE(label.Get<TTavraElLabel>("x"), nullptr);
}

TEST(FormControls, CheckedAttributeMatchesCheckedAndClicksToggle) {
  TFormDocument d(
      "<style>input:checked{margin-left:7px}</style>"
      "<div id=outer><input id=a type=checkbox checked=''><input id=b type=checkbox disabled></div>");
  auto* a = d.Get<TTavraElCheckbox>("a");
  auto* b = d.Get<TTavraElCheckbox>("b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Checked);
  EXPECT_TRUE(a->HasPseudoClass(psid_checked));
  EXPECT_EQ(a->GetCss().MarginLeft.NumberValue(), 7);
  EXPECT_EQ(b->GetCss().MarginLeft.NumberValue(), 0);

  a->OnClick();
  EXPECT_FALSE(a->Checked);
  EXPECT_FALSE(a->HasPseudoClass(psid_checked));
  d.Document->RefreshStyles();
  EXPECT_EQ(a->GetCss().MarginLeft.NumberValue(), 0);
  // The click travelled up through the ancestors.
  ASSERT_GE(d.Host.Clicks.size(), 2u);
  EXPECT_EQ(d.Host.Clicks[0], "input type=\"checkbox\"");
  EXPECT_EQ(d.Host.Clicks[1], "div [html_tag]");

  // A disabled box keeps its state, and its click still travels up.
  d.Host.Clicks.clear();
  b->OnClick();
  EXPECT_FALSE(b->Checked);
  EXPECT_FALSE(d.Host.Clicks.empty());
  EXPECT_FALSE(ControlClickInProgress());

  // A state change reads attributes again but keeps the user's click; a full restyle
  // restores the markup's state and :checked with it.
  a->OnMouseOver();
  d.Document->RefreshStyles();
  EXPECT_FALSE(a->Checked);
  d.Document->Restyle();
  EXPECT_TRUE(a->Checked);
  EXPECT_TRUE(a->HasPseudoClass(psid_checked));
  b->SetChecked(true);
  d.Document->Restyle();
  EXPECT_FALSE(b->Checked);
  EXPECT_FALSE(b->HasPseudoClass(psid_checked));
}

TEST(FormControls, RadioGroupsAreScopedByTheNearestFormElseTheRoot) {
  const char* html =
      "<form><input id=a1 type=radio name=a checked><input id=a2 type=radio name=a>"
      "<div><input id=a3 type=radio name=a checked></div><input id=n1 type=radio checked>"
      "<input id=c1 type=radio name=A checked></form>"
      "<form><input id=b1 type=radio name=a checked></form>"
      "<input id=r0 type=radio name=a checked><input id=r1 type=radio name=a>";
  const struct {
    const char* Click;
    const char* Expected;  // checked state of a1 a2 a3 n1 c1 b1 r0 r1
  } cases[] = {
      {"a2", "01011110"},  // only a1 and a3 of the same form are cleared
      {"a1", "10111110"},  // an already checked button: nothing changes, not even a3
      {"r1", "10111101"},  // the root scope does not enter forms
      {"n1", "10111110"},  // no name: nothing else changes
      {"b1", "10111110"},
  };
  for (const auto& c : cases) {
    TFormDocument d(html);
    d.Get<TTavraElRadio>(c.Click)->OnClick();
    std::string state;
    for (const char* id : {"a1", "a2", "a3", "n1", "c1", "b1", "r0", "r1"}) {
      auto* radio = d.Get<TTavraElRadio>(id);
      ASSERT_NE(radio, nullptr) << id;
      EXPECT_EQ(radio->Checked, radio->HasPseudoClass(psid_checked)) << id;
      state += radio->Checked ? '1' : '0';
    }
    EXPECT_EQ(state, c.Expected) << "click " << c.Click;
  }
  // A disabled radio button is not selected by its click.
  TFormDocument d("<input id=x type=radio name=g disabled><input id=y type=radio name=g checked>");
  d.Get<TTavraElRadio>("x")->OnClick();
  EXPECT_FALSE(d.Get<TTavraElRadio>("x")->Checked);
  EXPECT_TRUE(d.Get<TTavraElRadio>("y")->Checked);
  // An empty name is no group: its buttons do not clear one another.
  TFormDocument empty("<input id=x type=radio name=''><input id=y type=radio name='' checked>");
  empty.Get<TTavraElRadio>("x")->OnClick();
  EXPECT_TRUE(empty.Get<TTavraElRadio>("x")->Checked);
  EXPECT_TRUE(empty.Get<TTavraElRadio>("y")->Checked);
}

TEST(FormControls, LabelsActOnTheirTargets) {
  TFormDocument d(
      "<label id=l1 for=cb1>one</label>"
      "<label id=l2>two <input id=cb2 type=checkbox></label>"
      "<label id=l3 for=t1>three</label><input id=t1 value=abc>"
      "<label id=l4 for=nothing>four<input id=r1 type=radio name=g></label>"
      "<label id=l5 for=cb3><input id=cb4 type=checkbox>five</label>"
      "<input id=cb1 type=checkbox><input id=cb3 type=checkbox>");
  auto* cb1 = d.Get<TTavraElCheckbox>("cb1");
  auto* cb2 = d.Get<TTavraElCheckbox>("cb2");
  auto* cb3 = d.Get<TTavraElCheckbox>("cb3");
  auto* cb4 = d.Get<TTavraElCheckbox>("cb4");
  auto* t1 = d.Get<TTavraElTextInput>("t1");
  auto* r1 = d.Get<TTavraElRadio>("r1");
  ASSERT_TRUE(cb1 && cb2 && cb3 && cb4 && t1 && r1);

  EXPECT_EQ(d.Get<TTavraElLabel>("l1")->LabelTarget(), cb1);
  EXPECT_EQ(d.Get<TTavraElLabel>("l2")->LabelTarget(), cb2);
  EXPECT_EQ(d.Get<TTavraElLabel>("l3")->LabelTarget(), t1);
  EXPECT_EQ(d.Get<TTavraElLabel>("l4")->LabelTarget(), r1);  // for names nothing: the radio inside
  EXPECT_EQ(d.Get<TTavraElLabel>("l5")->LabelTarget(), cb3);  // for wins over a control inside

  d.Get<TTavraElLabel>("l1")->OnClick();
  EXPECT_TRUE(cb1->Checked);
  d.Get<TTavraElLabel>("l2")->OnClick();  // a click on the label's text
  EXPECT_TRUE(cb2->Checked);
  cb2->OnClick();  // a click on the box inside the label toggles it once
  EXPECT_FALSE(cb2->Checked);
  d.Get<TTavraElLabel>("l3")->OnClick();
  EXPECT_EQ(t1->Value, "abc");
  EXPECT_EQ(d.Document->Focused, nullptr);  // a label never moves the focus
  d.Get<TTavraElLabel>("l4")->OnClick();
  EXPECT_TRUE(r1->Checked);
  d.Get<TTavraElLabel>("l4")->OnClick();
  EXPECT_TRUE(r1->Checked);  // a radio button is only ever selected
  d.Get<TTavraElLabel>("l5")->OnClick();
  EXPECT_TRUE(cb3->Checked);
  EXPECT_FALSE(cb4->Checked);
}

TEST(FormControls, InputButtonLabels) {
  const struct {
    const char* Markup;
    const char* Label;
  } cases[] = {
      {"<input id=x type=reset>", "Reset"},
      {"<input id=x type=submit>", "Submit"},
      {"<input id=x type=button>", "Button"},
      {"<input id=x type=submit value=''>", "Button"},
      {"<input id=x type=reset value='  \t'>", "Button"},
      {"<input id=x type=button value=' Go on '>", "Go on"},
      {"<button id=x> <b>Send</b>\n</button>", "Send"},
      {"<button id=x></button>", "Button"},
      {"<button id=x style='text-transform:uppercase'>ok</button>", "ok"},  // the host transforms
  };
  for (const auto& c : cases) {
    TFormDocument d(c.Markup);
    auto* button = d.Get<TTavraElButton>("x");
    ASSERT_NE(button, nullptr) << c.Markup;
    EXPECT_EQ(button->ButtonLabel(true), c.Label) << c.Markup;
  }
}

// What a control at the document's top left draws, with the body's margin taken away.
TFormDocument At00(const std::string& control, bool canvas = true) {
  return TFormDocument("<body style='margin:0'>" + control, canvas);
}

TEST(FormControls, CheckBoxDrawingInEachState) {
  const struct {
    const char* Markup;
    std::vector<std::string> Log;
  } cases[] = {
      {"<input id=x type=checkbox style='display:block'>",
       {"fillroundrect #a0a0a0 at 1.67 1.67 size 12.67 12.67 radius 2.67",
        "fillroundrect #c0c0c0 at 2.33 2.33 size 11.33 11.33 radius 2.67"}},
      {"<input id=x type=checkbox checked style='display:block'>",
       {"fillroundrect #0061a9 at 1.67 1.67 size 12.67 12.67 radius 2.67",
        "fillroundrect #0070c9 at 2.33 2.33 size 11.33 11.33 radius 2.67",
        "polyline #ffffff width 1.33 4.67 8 6.67 10 11.33 5.33"}},
      {"<input id=x type=checkbox disabled style='display:block'>",
       {"fillroundrect #8c8c8c at 1.67 1.67 size 12.67 12.67 radius 2.67",
        "fillroundrect #a0a0a0 at 2.33 2.33 size 11.33 11.33 radius 2.67"}},
      {"<input id=x type=checkbox checked disabled style='display:block'>",
       {"fillroundrect #787878 at 1.67 1.67 size 12.67 12.67 radius 2.67",
        "fillroundrect #8c8c8c at 2.33 2.33 size 11.33 11.33 radius 2.67",
        "polyline #ffffff width 1.33 4.67 8 6.67 10 11.33 5.33"}},
      {"<input id=x type=radio style='display:block'>",
       {"fillellipse #a0a0a0 at 1.67 1.67 size 12.67 12.67", "fillellipse #c0c0c0 at 2.33 2.33 size 11.33 11.33"}},
      {"<input id=x type=radio checked style='display:block'>",
       {"fillellipse #0061a9 at 1.67 1.67 size 12.67 12.67", "fillellipse #0070c9 at 2.33 2.33 size 11.33 11.33",
        "fillellipse #ffffff at 5.33 5.33 size 5.33 5.33"}},
      {"<input id=x type=radio checked disabled style='display:block;width:48px;height:48px'>",
       {"fillellipse #787878 at 5 5 size 38 38", "fillellipse #8c8c8c at 7 7 size 34 34",
        "fillellipse #ffffff at 16 16 size 16 16"}},
  };
  for (const auto& c : cases) {
    TFormDocument d = At00(c.Markup);
    const TTavraPosition box = d.Box(d.ById("x"));
    EXPECT_EQ(box.X, 0) << c.Markup;
    EXPECT_EQ(box.Y, 0) << c.Markup;
    EXPECT_EQ(Joined(d.Paint()), Joined(c.Log)) << c.Markup;
  }
  // Outside the clip, or without a native canvas, nothing of their own is drawn.
  TFormDocument d = At00("<input id=x type=checkbox checked style='display:block'>");
  const TTavraPosition away = MakePosition(100, 100, 10, 10);
  EXPECT_TRUE(d.Paint(&away).empty());
  TFormDocument none = At00("<input id=x type=checkbox checked style='display:block'>", false);
  EXPECT_TRUE(none.Paint().empty());
  EXPECT_EQ(none.Box(none.ById("x")).Width, 16);
}

TEST(FormControls, ButtonDrawingInEachState) {
  // 16 px text: the label "Go" is 16 px wide and 19.2 px high; padding 4px 14px inside the
  // 100 x 30 border box (box-sizing border-box). The initial radius is a length (0), so the
  // face has square corners.
  const std::string style = "style='display:block;font-size:16px;width:100px;height:30px";
  TFormDocument plain = At00("<button id=x " + style + "'>Go</button>");
  auto* button = plain.Get<TTavraElButton>("x");
  ASSERT_NE(button, nullptr);
  const TTavraPosition box = plain.Box(button);
  EXPECT_EQ(box.X, 14);
  EXPECT_EQ(box.Y, 4);
  const std::string label = "text \"Go\" font ";
  std::vector<std::string> log = plain.Paint();
  ASSERT_EQ(log.size(), 3u) << Joined(log);
  EXPECT_EQ(log[0], "fillroundrect #b9b9b9 at 0 0 size 100 30");
  EXPECT_EQ(log[1], "fillroundrect #efefef at 1 1 size 98 28");
  EXPECT_EQ(log[2].substr(0, label.size()), label);
  EXPECT_NE(log[2].find("#000000 at 42 5.4 size 100 30"), std::string::npos) << log[2];

  button->SetPseudoClass(psid_hover, true);
  log = plain.DrawOne(button);
  EXPECT_EQ(log[0], "fillroundrect #aaaaaa at 0 0 size 100 30");
  EXPECT_EQ(log[1], "fillroundrect #e4e4e4 at 1 1 size 98 28");
  button->SetPseudoClass(psid_active, true);  // pressed wins over hover
  log = plain.DrawOne(button);
  EXPECT_EQ(log[0], "fillroundrect #969696 at 0 0 size 100 30");
  EXPECT_EQ(log[1], "fillroundrect #c8c8c8 at 1 1 size 98 28");

  // A page's background: no face of its own, the label still drawn.
  TFormDocument custom = At00("<button id=x " + style + ";background-color:red'></button>");
  log = custom.DrawOne(custom.ById("x"));
  EXPECT_TRUE(log.empty()) << Joined(log);  // no face, and an empty label stays empty
  TFormDocument customText = At00("<button id=x " + style + ";background-color:red;text-align:left'>Go</button>");
  log = customText.DrawOne(customText.ById("x"));
  ASSERT_EQ(log.size(), 1u) << Joined(log);
  EXPECT_NE(log[0].find("#000000 at 14 5.4"), std::string::npos) << log[0];

  // Disabled: the grey face, and the label in grey; a custom border keeps its colour and width.
  TFormDocument disabled = At00("<button id=x disabled " + style + "'>Go</button>");
  log = disabled.DrawOne(disabled.ById("x"));
  ASSERT_EQ(log.size(), 3u) << Joined(log);
  EXPECT_EQ(log[0], "fillroundrect #cecece at 0 0 size 100 30");
  EXPECT_EQ(log[1], "fillroundrect #efefef at 1 1 size 98 28");
  EXPECT_NE(log[2].find("#a9a9a9 at 42 5.4"), std::string::npos) << log[2];
  TFormDocument bordered =
      At00("<button id=x disabled " + style + ";border:3px solid #123456;border-radius:5px'>Go</button>");
  log = bordered.DrawOne(bordered.ById("x"));
  ASSERT_EQ(log.size(), 3u) << Joined(log);
  EXPECT_EQ(log[0], "fillroundrect #123456 at 3 3 size 94 24 radius 5");
  EXPECT_EQ(log[1], "fillroundrect #efefef at 6 6 size 88 18 radius 5");

  // Right-aligned text declared on the button ends at the content box's right edge.
  TFormDocument right = At00("<button id=x " + style + ";text-align:right'>Go</button>");
  log = right.DrawOne(right.ById("x"));
  EXPECT_NE(log.back().find("at 70 5.4"), std::string::npos) << log.back();
}

TEST(FormControls, ButtonSizeFollowsItsLabel) {
  // With the canvas: the label measured (8 px a byte at 16 px); without it: bytes x ch width.
  for (bool canvas : {true, false}) {
    TFormDocument d = At00("<button id=x style='display:block;width:auto;font-size:16px;float:left'>Send</button>"
                           "<input id=r type=reset style='float:left;font-size:16px'>",
                           canvas);
    EXPECT_EQ(d.Box(d.ById("x")).Width, 32) << canvas;
    EXPECT_EQ(d.Box(d.ById("r")).Width, 40) << canvas;
    EXPECT_NEAR(d.Box(d.ById("x")).Height, 19.2, 0.01) << canvas;
  }
}

// The logging host's native canvas puts the controls' drawing into the paint log, after
// the box's own border; tavra-layout --paint prints the same log.
TEST(FormControls, PaintLogAndToolShowTheControls) {
  const char* html =
      "<body style='margin:0'><input type=checkbox checked style='display:block;border:1px solid red'>"
      "<progress value=0.5 style='display:block'></progress>";
  const testing::TPaintedDocument d(html, 300, 600, {}, false, {}, true);
  const std::string log = d.Paint();
  const size_t border = log.find("border 0,0,18,18 left=1 solid #ff0000");
  const size_t frame = log.find("canvas fillroundrect #0061a9 at 2.67 2.67 size 12.67 12.67 radius 2.67\n");
  const size_t mark = log.find("canvas polyline #ffffff width 1.33 ");
  const size_t bar = log.find("canvas fillroundrect #0070c9 at 0 18 size 80 16 radius 8\n");
  ASSERT_NE(border, std::string::npos) << log;
  ASSERT_NE(frame, std::string::npos) << log;
  EXPECT_LT(border, frame);
  EXPECT_LT(frame, mark);
  EXPECT_LT(mark, bar);
  EXPECT_NE(bar, std::string::npos) << log;
  // Without the native canvas the same page logs no canvas line.
  EXPECT_EQ(testing::TPaintedDocument(html, 300).Paint().find("canvas "), std::string::npos);

  const std::string tool = testing::SiblingProgram("tavra-layout");
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  const auto dir = std::filesystem::temp_directory_path() / ("tavra-forms-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "page.html";
  std::ofstream(file) << html;
  int status = -1;
  const std::string out = testing::RunAndCapture(tool + " " + file.string() + " --paint --width 300", status);
  EXPECT_EQ(status, 0);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(out, d.Boxes() + "(paint)\n" + log);
  EXPECT_NE(out.find("\n    input x=0 y=0 w=18 h=18\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavra
