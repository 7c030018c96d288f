// Line boxes of small paragraphs worked out by hand with the fixed-metric host (16 px:
// 8 px a byte, ascent 14.4, descent 4.8, height 19.2), long words cut where a page lets
// them break, the mends of the inline layout, bounded work on hostile input and a sample
// of real pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavra/dom/element.h"
#include "tavra/layout/floats.h"
#include "tavra/layout/inlinecontext.h"
#include "tavra/layout/linebox.h"
#include "tavra/layout/renderitem.h"
#include "tests/tavra/support/layoutdump.h"
#include "tests/tavra/support/paintlog.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

struct TInlineCase {
  const char* Name;
  const char* Html;
  const char* Expected;
};

// Justify stretches only a line whose free space is at most a quarter of its used width
// (the second paragraph stays left), and a line-height of normal adds no strut.
const TInlineCase kInlineCases[] = {
    {"CenterAndRight",
     R"(<body style="margin:0"><p style="margin:0;width:100px;text-align:center">ab cd</p><p style="margin:0;width:100px;text-align:right">ab cd</p>)",
     R"(html x=0 y=0 w=800 h=38.4
  body x=0 y=0 w=800 h=38.4
    p x=0 y=0 w=100 h=19.2
      (line) x=0 y=0 w=100 h=19.2
      "ab" x=30 y=0 w=16 h=19.2
      " " x=46 y=0 w=8 h=19.2
      "cd" x=54 y=0 w=16 h=19.2
    p x=0 y=19.2 w=100 h=19.2
      (line) x=0 y=19.2 w=100 h=19.2
      "ab" x=60 y=19.2 w=16 h=19.2
      " " x=76 y=19.2 w=8 h=19.2
      "cd" x=84 y=19.2 w=16 h=19.2
)"},
    {"JustifyOnlyUnderAQuarter",
     R"(<body style="margin:0"><p style="margin:0;width:100px;text-align:justify">aaaaa bbbbb ccc</p><p style="margin:0;width:100px;text-align:justify">aaaa bbbb cccc ddd</p>)",
     R"(html x=0 y=0 w=800 h=76.8
  body x=0 y=0 w=800 h=76.8
    p x=0 y=0 w=100 h=38.4
      (line) x=0 y=0 w=100 h=19.2
      (line) x=0 y=19.2 w=100 h=19.2
      "aaaaa" x=0 y=0 w=40 h=19.2
      " " x=46 y=0 w=8 h=19.2
      "bbbbb" x=60 y=0 w=40 h=19.2
      " " x=88 y=0 w=8 h=19.2
      "ccc" x=0 y=19.2 w=24 h=19.2
    p x=0 y=38.4 w=100 h=38.4
      (line) x=0 y=38.4 w=100 h=19.2
      (line) x=0 y=57.6 w=100 h=19.2
      "aaaa" x=0 y=38.4 w=32 h=19.2
      " " x=32 y=38.4 w=8 h=19.2
      "bbbb" x=40 y=38.4 w=32 h=19.2
      " " x=72 y=38.4 w=8 h=19.2
      "cccc" x=0 y=57.6 w=32 h=19.2
      " " x=32 y=57.6 w=8 h=19.2
      "ddd" x=40 y=57.6 w=24 h=19.2
)"},
    {"MixedFontSizes",
     R"(<body style="margin:0"><p style="margin:0">a<span style="font-size:32px">B</span>c</p>)",
     R"(html x=0 y=0 w=800 h=38.4
  body x=0 y=0 w=800 h=38.4
    p x=0 y=0 w=800 h=38.4
      (line) x=0 y=0 w=800 h=38.4
      "a" x=0 y=14.4 w=8 h=19.2
      span x=0 y=0 w=0 h=0
        (fragment) x=8 y=0 w=16 h=38.4
        "B" x=8 y=0 w=16 h=38.4
      "c" x=24 y=14.4 w=8 h=19.2
)"},
    // 20 px in a 30 px line: baseline 21; sub lowers by a quarter of the ascent (4.5).
    {"LineHeightAndSub",
     R"(<body style="margin:0"><p style="margin:0;font-size:20px;line-height:30px">x<span style="vertical-align:sub">y</span></p>)",
     R"(html x=0 y=0 w=800 h=30
  body x=0 y=0 w=800 h=30
    p x=0 y=0 w=800 h=30
      (line) x=0 y=0 w=800 h=30
      "x" x=0 y=0.75 w=10 h=24
      span x=0 y=0 w=0 h=0
        (fragment) x=10 y=5.25 w=10 h=24
        "y" x=10 y=5.25 w=10 h=24
)"},
    {"EmptyInlineBlockSitsOnBaseline",
     R"(<body style="margin:0"><p style="margin:0">a<span style="display:inline-block;width:50px;height:40px"></span>b</p>)",
     R"(html x=0 y=0 w=800 h=44.8
  body x=0 y=0 w=800 h=44.8
    p x=0 y=0 w=800 h=44.8
      (line) x=0 y=0 w=800 h=44.8
      "a" x=0 y=25.6 w=8 h=19.2
      span x=8 y=0 w=50 h=40
      "b" x=58 y=25.6 w=8 h=19.2
)"},
    {"TextBesideLeftFloat",
     R"(<body style="margin:0;width:100px"><p style="margin:0"><span style="float:left;width:30px;height:30px"></span>aaaa bbbb cccc</p>)",
     R"(html x=0 y=0 w=800 h=57.6
  body x=0 y=0 w=100 h=57.6
    p x=0 y=0 w=100 h=57.6
      (line) x=30 y=0 w=70 h=19.2
      (line) x=30 y=19.2 w=70 h=19.2
      (line) x=0 y=38.4 w=100 h=19.2
      span x=0 y=0 w=30 h=30
      "aaaa" x=30 y=0 w=32 h=19.2
      " " x=62 y=0 w=8 h=19.2
      "bbbb" x=30 y=19.2 w=32 h=19.2
      " " x=62 y=19.2 w=8 h=19.2
      "cccc" x=0 y=38.4 w=32 h=19.2
)"},
    // A right float placed mid-line leaves the text before it; what follows stops at it.
    {"RightFloatMidLine",
     R"(<body style="margin:0;width:100px"><p style="margin:0">aaaa <span style="float:right;width:50px;height:10px"></span>bbbb</p>)",
     R"(html x=0 y=0 w=800 h=38.4
  body x=0 y=0 w=100 h=38.4
    p x=0 y=0 w=100 h=38.4
      (line) x=0 y=0 w=50 h=19.2
      (line) x=0 y=19.2 w=100 h=19.2
      "aaaa" x=0 y=0 w=32 h=19.2
      " " x=32 y=0 w=8 h=19.2
      span x=50 y=0 w=50 h=10
      "bbbb" x=0 y=19.2 w=32 h=19.2
)"},
    {"PreBreaksOnlyAtLineFeeds",
     "<body style=\"margin:0\"><p style=\"margin:0;white-space:pre;width:50px\">aaaa bbbb\ncc</p>",
     R"(html x=0 y=0 w=800 h=38.4
  body x=0 y=0 w=800 h=38.4
    p x=0 y=0 w=50 h=38.4
      (line) x=0 y=0 w=50 h=19.2
      (line) x=0 y=19.2 w=50 h=19.2
      "aaaa" x=0 y=0 w=32 h=19.2
      " " x=32 y=0 w=8 h=19.2
      "bbbb" x=40 y=0 w=32 h=19.2
      "\n" x=72 y=0 w=0 h=0
      "cc" x=0 y=19.2 w=16 h=19.2
)"},
    // Mend: the span open across the empty line keeps a fragment for "b".
    {"BreaksAndInlineBoxAcrossEmptyLine",
     R"(<body style="margin:0;width:200px"><p style="margin:0">Hi <span>a<br><br>b</span></p>)",
     R"(html x=0 y=0 w=800 h=57.6
  body x=0 y=0 w=200 h=57.6
    p x=0 y=0 w=200 h=57.6
      (line) x=0 y=0 w=200 h=19.2
      (line) x=0 y=19.2 w=200 h=19.2
      (line) x=0 y=38.4 w=200 h=19.2
      "Hi" x=0 y=0 w=16 h=19.2
      " " x=16 y=0 w=8 h=19.2
      span x=0 y=0 w=0 h=0
        (fragment) x=24 y=0 w=8 h=19.2
        (fragment) x=0 y=38.4 w=8 h=19.2
        "a" x=24 y=0 w=8 h=19.2
        br x=32 y=0 w=0 h=0
        br x=0 y=19.2 w=0 h=0
        "b" x=0 y=38.4 w=8 h=19.2
)"},
};

TEST(TavraInlineLayout, HandComputedLines) {
  for (const TInlineCase& c : kInlineCases) {
    SCOPED_TRACE(c.Name);
    TLaidOutDocument doc(c.Html);
    EXPECT_EQ(doc.Dump(), c.Expected);
  }
}

TEST(TavraInlineLayout, ASpaceBeforeALineBreakHangsAndIsNotMeasured) {
  // 28 characters fill the 224 px line: the space after them hangs there, so the break
  // stays on that line and "gamma" starts the second; it made an empty line of its own.
  // Shrink-to-fit boxes around "yy zz <br>" are 40 px: the space before a break that ends
  // the content is no part of the width they ask for. A browser gives the same boxes.
  TLaidOutDocument doc(
      R"(<body style="margin:0"><div id=full style="width:224px">beta eta delta alpha epsilon <br> gamma eta zeta</div>)"
      R"(<div id=fl style="float:left">yy zz <br></div><div id=fl2 style="float:left;clear:left">yy zz <br> yy <br></div>)");
  const std::string dump = doc.Dump();
  for (const char* box : {"div#full x=0 y=0 w=224 h=38.4\n", "div#fl x=0 y=38.4 w=40 h=19.2\n",
                          "div#fl2 x=0 y=57.6 w=40 h=38.4\n", "\"gamma\" x=0 y=19.2 "})
    EXPECT_NE(dump.find(box), std::string::npos) << box << "\n" << dump;
}

TTavraRenderInlineContext* FirstContext(TTavraRenderItem* root) {
  std::vector<TTavraRenderItem*> stack{root};
  while (!stack.empty()) {
    TTavraRenderItem* item = stack.back();
    stack.pop_back();
    if (auto* c = dynamic_cast<TTavraRenderInlineContext*>(item)) return c;
    for (auto& child : item->Children) stack.push_back(child.get());
  }
  return nullptr;
}

// The x of the first box the dump names so, or -1.
float DumpedX(const std::string& dump, const std::string& name) {
  size_t at = 0;
  while (at < dump.size()) {
    const size_t end = std::min(dump.find('\n', at), dump.size());
    const size_t start = dump.find_first_not_of(' ', at);
    if (start < end && dump.compare(start, name.size() + 3, name + " x=") == 0)
      return std::stof(dump.substr(start + name.size() + 3));
    at = end + 1;
  }
  return -1;
}

// Every inline-level display puts its box on the line between the words: an inline span is
// walked into, the atomic ones are placed whole (50 px wide). A box left out of the line
// would be laid out below it, with "b" straight after "a".
TEST(TavraInlineLayout, EveryInlineLevelDisplaySitsOnTheLine) {
  struct TCase {
    const char* Display;
    float B;  // x of "b"
  } cases[] = {{"inline", 16},      {"inline-block", 58}, {"inline-table", 58},
               {"inline-flex", 58}, {"inline-grid", 58}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Display);
    TLaidOutDocument doc(std::string(R"(<body style="margin:0"><p style="margin:0">a<span style="display:)") +
                         c.Display + R"(;width:50px;height:40px">c</span>b</p>)");
    const std::string dump = doc.Dump();
    TTavraRenderInlineContext* context = FirstContext(doc.Document->GetRootRenderItem());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->GetLines().size(), 1u) << dump;
    EXPECT_EQ(DumpedX(dump, "\"a\""), 0) << dump;
    EXPECT_EQ(DumpedX(dump, "\"c\""), 8) << dump;
    EXPECT_EQ(DumpedX(dump, "\"b\""), c.B) << dump;
  }
}

// Every item's place and every fragment under a box, in tree order.
std::string Geometry(TTavraRenderItem* root) {
  std::string out;
  std::vector<TTavraRenderItem*> stack{root};
  while (!stack.empty()) {
    TTavraRenderItem* item = stack.back();
    stack.pop_back();
    const TTavraPosition p = DocumentPosition(item);
    out += testing::LayoutNumber(p.X) + "," + testing::LayoutNumber(p.Y) + ";";
    std::vector<TTavraPosition> rects;
    item->GetBoxRects(rects);
    for (const auto& r : rects) out += "[" + testing::LayoutNumber(r.X) + "," + testing::LayoutNumber(r.Y) + "]";
    for (auto it = item->Children.rbegin(); it != item->Children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

// Mend: a second Arrange of a finished line (centred, with a relatively placed span that
// continues onto the next line) moves nothing and adds no fragment.
TEST(TavraInlineLayout, ArrangingTwiceChangesNothing) {
  TLaidOutDocument doc(
      R"(<body style="margin:0"><p style="margin:0;width:100px;text-align:center">ab <span style="position:relative;left:3px;top:2px">cd efgh ijklm</span></p>)");
  TTavraRenderInlineContext* context = FirstContext(doc.Document->GetRootRenderItem());
  ASSERT_NE(context, nullptr);
  ASSERT_GE(context->GetLines().size(), 2u);
  const std::string before = Geometry(context);
  TTavraContainingBlock cb;
  cb.Init();
  for (const auto& line : context->GetLines()) {
    const float height = line->Height;
    TLineItems carried = line->Arrange(line == context->GetLines().back(), cb);
    EXPECT_EQ(line->Height, height);
  }
  EXPECT_EQ(Geometry(context), before);
}

// Mend: text directly in a relatively placed span moves by the offset once, and by the
// new offset after it changes.
TEST(TavraInlineLayout, RelativeOffsetOfInlineContentAppliesOnce) {
  TLaidOutDocument doc(
      R"(<body style="margin:0"><p style="margin:0"><span id=s style="position:relative;left:10px;top:5px">ab</span></p>)");
  TTavraRenderInlineContext* context = FirstContext(doc.Document->GetRootRenderItem());
  ASSERT_NE(context, nullptr);
  TTavraRenderItem* span = context->Children.at(0).get();
  TTavraRenderItem* text = span->Children.at(0).get();
  EXPECT_FLOAT_EQ(DocumentPosition(text).X, 10);
  EXPECT_FLOAT_EQ(DocumentPosition(text).Y, 5);
  std::vector<TTavraPosition> rects;
  span->GetBoxRects(rects);
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_FLOAT_EQ(rects[0].X, 10);

  span->Element->MutableCss().Left = MakeCssLength(cssUnitsPx, 30);
  doc.Document->Layout(800);
  context = FirstContext(doc.Document->GetRootRenderItem());
  span = context->Children.at(0).get();
  text = span->Children.at(0).get();
  EXPECT_FLOAT_EQ(DocumentPosition(text).X, 30);
  EXPECT_FLOAT_EQ(DocumentPosition(text).Y, 5);
  span->GetBoxRects(rects);
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_FLOAT_EQ(rects[0].X, 30);
}

// Long words break between characters where overflow-wrap allows it (10 px text, 5 px a
// byte): a piece a line, as many characters as fit; the run's box is the first piece.
struct TLongWordCase {
  const char* Name;
  float Width;
  std::string Html;
  const char* Expected;
};

TEST(TavraInlineLayout, LongWordsBreakWhereOverflowWrapAllows) {
  const std::string path = "/" + std::string(39, 'a') + "/" + std::string(39, 'b') + "/" + std::string(19, 'c');
  const std::string head = "<style>html{font-size:10px}body{margin:0}</style>";
  const TLongWordCase cases[] = {
      // A 100-character path in 200 px: 40, 40 and 20 characters.
      {"Anywhere", 800, head + "<div style='width:200px;overflow-wrap:anywhere'>" + path + "</div>",
       R"(html x=0 y=0 w=800 h=36
  body x=0 y=0 w=800 h=36
    div x=0 y=0 w=200 h=36
      (line) x=0 y=0 w=200 h=12
      (line) x=0 y=12 w=200 h=12
      (line) x=0 y=24 w=200 h=12
      "/aaaaaaaaaaaaaaaaaaa…" x=0 y=0 w=200 h=12
        (piece) x=0 y=12 w=200 h=12
        (piece) x=0 y=24 w=100 h=12
)"},
      // The same with break-word.
      {"BreakWord", 800, head + "<div style='width:200px;overflow-wrap:break-word'>" + path + "</div>",
       R"(html x=0 y=0 w=800 h=36
  body x=0 y=0 w=800 h=36
    div x=0 y=0 w=200 h=36
      (line) x=0 y=0 w=200 h=12
      (line) x=0 y=12 w=200 h=12
      (line) x=0 y=24 w=200 h=12
      "/aaaaaaaaaaaaaaaaaaa…" x=0 y=0 w=200 h=12
        (piece) x=0 y=12 w=200 h=12
        (piece) x=0 y=24 w=100 h=12
)"},
      // Without overflow-wrap the word overflows its line, as before.
      {"Normal", 800, head + "<div style='width:200px'>" + path + "</div>",
       R"(html x=0 y=0 w=800 h=12
  body x=0 y=0 w=800 h=12
    div x=0 y=0 w=200 h=12
      (line) x=0 y=0 w=200 h=12
      "/aaaaaaaaaaaaaaaaaaa…" x=0 y=0 w=500 h=12
)"},
      // No break opportunity at all: overflow-wrap cuts nothing.
      {"Nowrap", 800, head + "<div style='width:200px;overflow-wrap:anywhere;white-space:nowrap'>" + path + "</div>",
       R"(html x=0 y=0 w=800 h=12
  body x=0 y=0 w=800 h=12
    div x=0 y=0 w=200 h=12
      (line) x=0 y=0 w=200 h=12
      "/aaaaaaaaaaaaaaaaaaa…" x=0 y=0 w=500 h=12
)"},
      // Two-byte characters (10 px each) stay whole: 1 + 9, 10 and 5 of them after "x".
      {"Multibyte", 800, head + "<div style='width:101px;overflow-wrap:anywhere'>x /éééééééééééééééééééééééé</div>",
       R"(html x=0 y=0 w=800 h=48
  body x=0 y=0 w=800 h=48
    div x=0 y=0 w=101 h=48
      (line) x=0 y=0 w=101 h=12
      (line) x=0 y=12 w=101 h=12
      (line) x=0 y=24 w=101 h=12
      (line) x=0 y=36 w=101 h=12
      "x" x=0 y=0 w=5 h=12
      " " x=5 y=0 w=5 h=12
      "/ééééééééééééééééééé…" x=0 y=12 w=95 h=12
        (piece) x=0 y=24 w=100 h=12
        (piece) x=0 y=36 w=50 h=12
)"},
      // The cut counts in min-content: the float takes the room, not the 570 px of its words.
      {"FloatAnywhere", 375, head + "<div style='float:left;overflow-wrap:anywhere'>Cannot create " + path + "</div>",
       R"(html x=0 y=0 w=375 h=36
  body x=0 y=0 w=375 h=0
    div x=0 y=0 w=375 h=36
      (line) x=0 y=0 w=375 h=12
      (line) x=0 y=12 w=375 h=12
      (line) x=0 y=24 w=375 h=12
      "Cannot" x=0 y=0 w=30 h=12
      " " x=30 y=0 w=5 h=12
      "create" x=35 y=0 w=30 h=12
      " " x=65 y=0 w=5 h=12
      "/aaaaaaaaaaaaaaaaaaa…" x=0 y=12 w=375 h=12
        (piece) x=0 y=24 w=125 h=12
)"},
      // With break-word the whole word is its min-content width: the float is 500 wide.
      {"FloatBreakWord", 375, head + "<div style='float:left;overflow-wrap:break-word'>Cannot create " + path + "</div>",
       R"(html x=0 y=0 w=375 h=24
  body x=0 y=0 w=375 h=0
    div x=0 y=0 w=500 h=24
      (line) x=0 y=0 w=500 h=12
      (line) x=0 y=12 w=500 h=12
      "Cannot" x=0 y=0 w=30 h=12
      " " x=30 y=0 w=5 h=12
      "create" x=35 y=0 w=30 h=12
      " " x=65 y=0 w=5 h=12
      "/aaaaaaaaaaaaaaaaaaa…" x=0 y=12 w=500 h=12
)"},
      // A word that fits a full line but not beside the float breaks beside it.
      {"BesideFloat", 800, head + "<div style='width:200px;overflow-wrap:anywhere'><div style='float:left;width:50px;height:24px'></div>/cccccccccccccccccccccccccccccccccc</div>",
       R"(html x=0 y=0 w=800 h=24
  body x=0 y=0 w=800 h=24
    div x=0 y=0 w=200 h=24
      (line) x=50 y=0 w=150 h=12
      (line) x=50 y=12 w=150 h=12
      div x=0 y=0 w=50 h=24
      "/ccccccccccccccccccc…" x=50 y=0 w=150 h=12
        (piece) x=50 y=12 w=25 h=12
)"},
      // Pieces inside a padded span: the span's edges take room from the first and last lines.
      {"InlineBox", 800, head + "<div style='width:200px;overflow-wrap:anywhere'>ab <span style='padding:0 10px'>" + path + "</span> cd</div>",
       R"(html x=0 y=0 w=800 h=48
  body x=0 y=0 w=800 h=48
    div x=0 y=0 w=200 h=48
      (line) x=0 y=0 w=200 h=12
      (line) x=0 y=12 w=200 h=12
      (line) x=0 y=24 w=200 h=12
      (line) x=0 y=36 w=200 h=12
      "ab" x=0 y=0 w=10 h=12
      " " x=10 y=0 w=5 h=12
      span x=-10 y=0 w=20 h=0
        (fragment) x=0 y=12 w=200 h=12
        (fragment) x=0 y=24 w=200 h=12
        (fragment) x=0 y=36 w=120 h=12
        "/aaaaaaaaaaaaaaaaaaa…" x=10 y=12 w=190 h=12
          (piece) x=0 y=24 w=200 h=12
          (piece) x=0 y=36 w=110 h=12
      " " x=120 y=36 w=5 h=12
      "cd" x=125 y=36 w=10 h=12
)"},
  };
  for (const TLongWordCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLaidOutDocument doc(c.Html, c.Width);
    EXPECT_EQ(doc.Dump(), c.Expected);
  }
}

// Each piece of a cut run is painted on its own line, and a point on a later line finds
// the run and the character under it there: a selection from the middle of the second
// line to the third takes the characters between.
TEST(TavraInlineLayout, PiecesOfACutRunArePaintedAndHitOnTheirLines) {
  const std::string path = "/" + std::string(39, 'a') + "/" + std::string(39, 'b') + "/" + std::string(19, 'c');
  testing::TPaintedDocument d("<style>html{font-size:10px}body{margin:0}</style>"
                              "<div style='width:200px;overflow-wrap:anywhere'>" + path + "</div>");
  std::vector<std::string> drawn;
  std::string line;
  for (std::istringstream in(d.Paint()); std::getline(in, line);)
    if (line.rfind("text ", 0) == 0) drawn.push_back(line);
  const std::vector<std::string> expected = {
      "text \"" + path.substr(0, 40) + "\" 0,0,200,12 #000000",
      "text \"" + path.substr(40, 40) + "\" 0,12,200,12 #000000",
      "text \"" + path.substr(80) + "\" 0,24,100,12 #000000",
  };
  EXPECT_EQ(drawn, expected) << d.Paint();

  TTavraDocument& doc = *d.Document;
  TTavraElement* run = doc.TextElementAtPoint(75, 30, 75, 30);
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(IsDocumentTextRun(run));
  EXPECT_EQ(doc.CharIndexAt(run, 75, 30), 80 + 15);  // 15 characters into the third line
  doc.BeginSelection(100, 18, 100, 18);                 // 20 characters into the second line
  doc.ExtendSelection(50, 30, 50, 30);                  // 10 into the third
  doc.EndSelection();
  std::string selected;
  doc.GetSelectedText(selected);
  EXPECT_EQ(selected, path.substr(60, 30));
  // A double click on a later piece finds the run there and selects it whole.
  EXPECT_TRUE(doc.SelectTextAt(75, 30, 75, 30));
  doc.EndSelection();
  doc.GetSelectedText(selected);
  EXPECT_EQ(selected, path);
}

// A 200,000-character word laid out in 200 px lines: the host measures a bounded number
// of bytes per character, the same for a word four times as long, never the rest of the
// word again for every line it fills.
TEST(TavraInlineLayout, CuttingAVeryLongWordCostsLinearWork) {
  class TCountingHost : public testing::TFixedMetricHost {
   public:
    float TextWidth(std::string_view text, TTavraFontHandle font) override {
      Measured += text.size();
      return TFixedMetricHost::TextWidth(text, font);
    }
    uint64_t Measured = 0;
  };
  double perByte = 0;
  for (size_t length : {50000u, 200000u}) {
    SCOPED_TRACE(length);
    TCountingHost host;
    auto doc = TTavraDocument::CreateFromHtml("<style>html{font-size:10px}body{margin:0}</style>"
                                              "<div style='width:200px;overflow-wrap:anywhere'>" +
                                                  std::string(length, 'w') + "</div>",
                                              &host, "", "");
    const uint64_t placedBefore = LineStats().PlacedItems;
    doc->Layout(800);
    const uint64_t placed = LineStats().PlacedItems - placedBefore;
    TTavraRenderInlineContext* context = FirstContext(doc->GetRootRenderItem());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->GetLines().size(), length / 40);  // 40 characters a line
    EXPECT_LT(placed, length / 40 + 10);
    const double ratio = static_cast<double>(host.Measured) / static_cast<double>(length);
    EXPECT_LT(ratio, 20);
    if (perByte > 0) {
      EXPECT_LT(ratio, perByte * 1.1);
    }
    perByte = ratio;
  }
}

// Mend: a long unbreakable line beside 1,000 floats is not placed again for every float,
// neither when the floats leave the line alone (width 0) nor when each one narrows it.
TEST(TavraInlineLayout, FloatsBesideLongNowrapLineCostLinearWork) {
  for (const char* width : {"0", "1px"}) {
    SCOPED_TRACE(width);
    std::string html = R"(<body style="margin:0;width:400px"><p style="margin:0;white-space:nowrap">)";
    for (int i = 0; i < 1000; ++i)
      html += std::string(R"(w <span style="float:left;width:)") + width + R"(;height:1px"></span>)";
    html += "</p>";
    const uint64_t placedBefore = LineStats().PlacedItems;
    const uint64_t layoutsBefore = LayoutStats().Layouts;
    TLaidOutDocument doc(html);
    const uint64_t placed = LineStats().PlacedItems - placedBefore;
    const uint64_t layouts = LayoutStats().Layouts - layoutsBefore;
    EXPECT_GE(placed, 3000u);  // every word, space and float once
    EXPECT_LT(placed, 6000u);
    EXPECT_LT(layouts, 5000u);
    TTavraRenderInlineContext* context = FirstContext(doc.Document->GetRootRenderItem());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->GetLines().size(), 1u);
  }
}

// Mend: a paragraph of empty bordered spans is a line of inline-box edges alone, and placing
// each edge looked back over the whole line for its last item of content.
TEST(TavraInlineLayout, LinesOfEdgesAloneCostLinearWork) {
  for (const char* after : {"", " "}) {
    SCOPED_TRACE(std::string("after each span: '") + after + "'");
    double perSpan = 0;
    for (const int n : {2000, 8000}) {
      SCOPED_TRACE(n);
      std::string html = "<p>";
      for (int i = 0; i < n; ++i) html += std::string(R"(<span style="border:1px solid;padding:0 1px"></span>)") + after;
      html += "</p>";
      const uint64_t stepsBefore = LineStats().ItemSteps, placedBefore = LineStats().PlacedItems;
      TLaidOutDocument doc(html);
      const double steps = static_cast<double>(LineStats().ItemSteps - stepsBefore) / n;
      const double placed = static_cast<double>(LineStats().PlacedItems - placedBefore) / n;
      EXPECT_GE(placed, 2);  // both edges of every span
      EXPECT_LT(placed, 4);
      EXPECT_LT(steps, 40);
      if (perSpan > 0) {
        EXPECT_LT(steps, perSpan * 1.2);
      }
      perSpan = steps;
    }
  }
}

// Mend: an inline-block placed again when a float dissolves its line is answered by the
// layout cache, not laid out anew each time.
TEST(TavraInlineLayout, InlineBlocksReplacedByFloatsUseTheLayoutCache) {
  std::string html = R"(<body style="margin:0;width:800px"><p style="margin:0">)";
  html += R"(<span style="display:inline-block"><b>x</b> <b>y</b></span> )";
  for (int i = 0; i < 200; ++i) html += R"(<span style="float:left;width:1px;height:500px"></span>)";
  html += "</p>";
  const uint64_t placedBefore = LineStats().PlacedItems;
  const uint64_t callsBefore = LayoutStats().DoLayoutCalls;
  const uint64_t layoutsBefore = LayoutStats().Layouts;
  TLaidOutDocument doc(html);
  const uint64_t placed = LineStats().PlacedItems - placedBefore;
  const uint64_t calls = LayoutStats().DoLayoutCalls - callsBefore;
  const uint64_t layouts = LayoutStats().Layouts - layoutsBefore;
  EXPECT_GT(placed, 400u);  // the line was placed again for the floats
  EXPECT_GT(calls, 400u);
  // Each float once; the inline-block and its content only a few times (laid out anew on
  // every re-flow, they would cost two layouts and a dozen placed items per float).
  EXPECT_LT(layouts, 300u);
  EXPECT_LT(placed, 1000u);
}

// Real pages lay out; the sample is bounded so the test stays quick, and the work is
// counted, not timed.
TEST(TavraInlineLayout, RealPagesLayOut) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto ext = it->path().extension();
    if ((ext == ".html" || ext == ".htm") && it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (files.empty()) GTEST_SKIP() << "no HTML files under /usr/share/doc";
  std::sort(files.begin(), files.end());
  const size_t step = std::max<size_t>(1, files.size() / 12);
  int laidOut = 0;
  for (size_t i = 0; i < files.size(); i += step) {
    std::ifstream in(files[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string html = text.str();
    if (html.size() > 100000) continue;
    SCOPED_TRACE(files[i].string());
    const uint64_t placedBefore = LineStats().PlacedItems;
    TLaidOutDocument doc(html);
    const uint64_t placed = LineStats().PlacedItems - placedBefore;
    EXPECT_LT(placed, 20 * html.size() + 1000);
    ASSERT_NE(doc.Document->GetRootRenderItem(), nullptr);
    ++laidOut;
  }
  EXPECT_GT(laidOut, 0);
}

// A committed sample of real documentation pages (texinfo, gtk-doc and DocBook output):
// each lays out with bounded work, and every visible text run gets a size and sits inside
// a line of its paragraph (outside tables, which are laid out elsewhere).
TEST(TavraInlineLayout, CommittedRealPagesLayOutIntoLines) {
  const std::filesystem::path folder = std::filesystem::path(PELMOR_SOURCE_DIR) / "tests/data/tavra/pages";
  int pages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string html = text.str();
    const uint64_t placedBefore = LineStats().PlacedItems;
    const uint64_t layoutsBefore = LayoutStats().Layouts;
    TLaidOutDocument doc(html);
    const uint64_t placed = LineStats().PlacedItems - placedBefore;
    const uint64_t layouts = LayoutStats().Layouts - layoutsBefore;
    ASSERT_NE(doc.Document->GetRootRenderItem(), nullptr);
    size_t boxes = 0, runs = 0, lines = 0;
    struct TVisit {
      TTavraRenderItem* Item;
      const TTavraRenderInlineContext* Context;
      bool InTable;
    };
    std::vector<TVisit> stack{{doc.Document->GetRootRenderItem(), nullptr, false}};
    while (!stack.empty()) {
      auto [item, context, inTable] = stack.back();
      stack.pop_back();
      ++boxes;
      inTable = inTable || dynamic_cast<const TTavraRenderTable*>(item) != nullptr;
      if (const auto* c = dynamic_cast<const TTavraRenderInlineContext*>(item)) {
        context = c;
        lines += c->GetLines().size();
      }
      const TTavraPosition p = item->Pos;
      ASSERT_TRUE(std::isfinite(p.X) && std::isfinite(p.Y) && std::isfinite(p.Width) && std::isfinite(p.Height));
      std::string shown;
      if (context && !inTable && IsDocumentTextRun(item->Element) && !item->Skip && !item->Element->IsBreak() &&
          !item->Element->IsWhiteSpace() && (item->Element->GetDisplayText(shown), !shown.empty())) {
        ++runs;
        EXPECT_GT(p.Width, 0) << shown;
        EXPECT_GT(p.Height, 0) << shown;
        bool onLine = false;
        for (const auto& line : context->GetLines())
          onLine = onLine || (p.Y >= line->Top - 0.01f && p.Y + p.Height <= line->Bottom() + 0.01f &&
                              p.X >= line->Left - 0.01f);
        EXPECT_TRUE(onLine) << shown << " at " << p.X << "," << p.Y;
      }
      for (auto& child : item->Children) stack.push_back({child.get(), context, inTable});
    }
    EXPECT_GT(runs, 40u);
    EXPECT_GT(lines, 40u);
    EXPECT_LT(placed, 4 * boxes);
    EXPECT_LT(layouts, 4 * boxes);
    ++pages;
  }
  EXPECT_EQ(pages, 4);
}

// Out-of-flow boxes among inline content, at their static places: the page is the body's
// content, {A} an absolutely placed span, {F} a fixed one and {B} an absolutely placed div,
// each holding a word; x and y are Chromium's for the box, the same at 800 and 375 px.
struct TStaticPlaceCase {
  const char* Name;
  const char* Body;
  double X, Y;
};

const TStaticPlaceCase kStaticPlaceCases[] = {
    {"BlockFirst", R"(<div>{B}then inline text follows here</div>)", 8, 8},
    {"BlockAfterWords", R"(<div style="width:200px">some words before it {B}and words after it that wrap</div>)", 8, 20},
    {"InlineAfterABreak", R"(<p>First line of text<br>{A}second line begins here.</p>)", 8, 22},
    {"FixedAfterABreak", R"(<p>First line of text<br>{F}second line begins here.</p>)", 8, 22},
    {"InlineAfterTwoBreaks", R"(<p>First line of text<br><br>{A}second line begins here.</p>)", 8, 34},
    {"InlineWhereAFullLineWraps", R"(<div style="width:120px">aaaa bbbb cccc dddd eeee {A}ffff gggg</div>)", 8, 20},
    {"InlineInsideALink", R"(<p>Some text <a href="#">a link {A} more</a> tail.</p>)", 93, 10},
    {"InlineAfterTheIndent", R"(<p style="text-indent:30px">{A}Indented first line.</p>)", 38, 10},
    {"InlineBeforeAWrapWithRoomLeft", R"(<div style="width:60px">aaaaa bbbb {A}cccc</div>)", 58, 8},
    {"InlineWhereATrailingSpaceWasTrimmed", R"(<div style="width:60px">Some text {A} more</div>)", 53, 8},
    {"InlineGluedToAWordThatWraps", R"(<div style="width:60px">xxxxxxxx aaaa{A}bbbb</div>)", 28, 20},
    {"InlineAloneUnderCenter", R"(<div style="text-align:center;width:100px">{A}</div>)", 58, 8},
    {"InlineFirstUnderCenter", R"(<div style="text-align:center;width:100px">{A} text</div>)", 48, 8},
    {"InlineLastUnderRight", R"(<div style="text-align:right;width:100px">text {A}</div>)", 108, 8},
    {"InlineAfterABreakUnderRight", R"(<div style="text-align:right;width:200px">text<br>{A}more words</div>)", 158, 20},
    {"InlineLastAfterABreakUnderRight", R"(<div style="text-align:right;width:200px">text<br>{A}</div>)", 208, 20},
    {"InlineFirstUnderCenterWithIndent", R"(<div style="text-align:center;width:200px;text-indent:20px">{A}more words</div>)", 93, 8},
    {"InlineAfterAFloat", R"(<div><div style="float:left;width:20px;height:20px"></div>{A} text</div>)", 28, 8},
    {"InlineAfterTheStartOfAPaddedBox", R"(<div>pre <span style="padding-left:10px">{A}y</span></div>)", 38, 8},
    {"InlineAfterTheEndOfAPaddedBox", R"(<div style="width:60px"><span style="padding-right:10px">aaaa bbbb</span>{A} cccc</div>)", 63, 8},
    {"InlineInAnEmptyBoxThatWraps", R"(<div style="text-align:center;width:200px">aaaa bbbb cccc dddd eeee ffff gggg hhhh <span>{A}</span>more words</div>)", 83, 20},
    {"InlineInAPaddedBoxThatWraps", R"(<div style="text-align:center;width:200px">aaaa bbbb cccc dddd eeee ffff gggg hhhh <span style="padding-left:6px">{A}more</span> words</div>)", 86, 20},
    {"InlineAmongBlocksUnderCenter", R"(<div style="text-align:center;width:100px"><div>x</div>{A}</div>)", 58, 20},
    {"InlineAmongBlocksUnderRight", R"(<div style="text-align:right;width:100px"><div>x</div>{A}<div>y</div></div>)", 108, 20},
    {"InlineAloneInAPlacedBlockUnderCenter", R"(<div style="text-align:center;width:100px;position:relative">{A}</div>)", 58, 8},
    {"InlineAfterThePaddingOfBoxesAlone",
     R"(<div style="width:200px"><span><span style="padding-left:6px"><a href="#">{A}</a></span></span></div>)", 14, 8},
    {"FixedAfterThePaddingOfABoxAloneUnderRight",
     R"(<div style="text-align:right;width:200px;text-indent:20px"><span style="padding-left:6px"><span>{F} </span></span></div>)",
     208, 8},
    // The padding of an empty inline box makes a line, 12 px high, before the next block.
    {"InlineBelowALineOfPaddingAlone", R"(<div><span style="padding-left:6px"></span></div><div>{A}text</div>)", 8, 20},
    // The padded box opened after the breaks starts a third line of its own.
    {"InlineInAPaddedBoxAfterTwoBreaks",
     R"(<div style="width:200px">text<br><br><span style="padding-left:6px">{A} </span></div>)", 14, 32},
    // No break opportunity before the link: the box stays on the line the word ends.
    {"InlineInALinkGluedToAWord",
     R"(<div style="width:200px">hosqjzklek oinklrhjv gylyivn gdedja<a href="#"><span>{A}</span></a> eleqdyl cntmhu</div>)",
     183, 8},
    // An inline box placed relatively is the containing block of the boxes it holds: the
    // padding box from the start of its first fragment to the end of its last.
    {"UnderAnInlineContainingBlock",
     R"(<p>Some text <abbr style="position:relative">word<span id=a style="position:absolute;top:100%;left:0;white-space:nowrap">tip text</span></abbr> more</p>)",
     58, 22},
    {"BesideAnInlineContainingBlock",
     R"(<p>Some text <abbr style="position:relative">word<span id=a style="position:absolute;left:100%;white-space:nowrap">tip</span></abbr> more</p>)",
     78, 10},
    {"AboveTheEndOfAPaddedInlineContainingBlock",
     R"(<p>Some text <span style="position:relative;padding:0 6px;border:1px solid">menu<span id=a style="position:absolute;right:0;bottom:100%">pop</span></span> more</p>)",
     76, -2},
    {"AtTheStartOfAnInlineContainingBlockOverLines",
     R"(<div style="width:120px">aaaa bbbb <span style="position:relative">cccc dddd eeee ffff<span id=a style="position:absolute;left:0;top:0">pop</span></span></div>)",
     58, 8},
    // An inline box's percentage padding is a share of its block's width.
    {"AfterAnInlineBoxOfPercentagePadding",
     R"(<div style="width:200px"><a href="#" style="padding:0 10%">link</a>{A}</div>)", 68, 8},
    {"BlockInsideASpanAfterWords", R"(<div>text <span>more {B} after</span></div>)", 8, 20},
    {"BlockAfterLeadingSpaces", "<div>\n   {B} text</div>", 8, 8},
    {"BlockAfterOnlyTheStartOfABox", R"(<div style="width:200px"><span style="padding-left:6px">{B}</span>more words</div>)", 8, 8},
    {"BlockAfterAnInlineBlock", R"(<div><span style="display:inline-block;width:30px;height:15px"></span>{B} text</div>)", 8, 26},
    {"BlockAfterABreak", R"(<div>text<br>{B} more</div>)", 8, 20},
    {"BlockAfterWrappedLines", R"(<div style="width:60px">some long text that wraps {B}</div>)", 8, 44},
    // After content past the end of a line that may not break before it, it stays after
    // that content; it starts the next line where the line breaks at it.
    {"AfterANowrapLinePastItsEnd", R"(<p style="white-space:nowrap;width:100px">nowrap text running past the edge{A}</p>)",
     173, 10},
    {"GluedToAnAddressPastTheEnd", R"(<div style="width:100px">a https://example.org/a/very/long/address{A} then words</div>)",
     203, 20},
    {"AfterAPreLinePastItsEnd",
     "<pre style=\"font:10px serif;width:100px;margin:0\">pre text running past the edge{A}\nnext</pre>", 158, 8},
    {"GluedToAnOverflowingWordAtTheEnd", R"(<div style="width:100px">averyverylongwordthatoverflows{A}</div>)", 8, 20},
    {"AfterAnOverflowingWordAndASpaceAtTheEnd", R"(<div style="width:100px">averyverylongwordthatoverflows {A}</div>)",
     8, 20},
    {"AfterAnOverflowingWordAndASpaceBeforeMore",
     R"(<div style="width:100px">averyverylongwordthatoverflows {A} more</div>)", 8, 20},
    // The word starts its line: a browser keeps it whole there, past the end, the box in it.
    {"InsideAnOverflowingWordSplitByIt", R"(<div style="width:100px">averyverylongwordthatoverflows{A}x</div>)", 158, 8},
    {"GluedToAnOverflowingWordBeforeABreak", R"(<div style="width:100px">averyverylongwordthatoverflows{A}<br>next</div>)",
     158, 8},
    {"GluedToAnOverflowingWordInPreWrap",
     R"(<div style="width:100px;white-space:pre-wrap">averyverylongwordthatoverflows{A}</div>)", 8, 20},
    {"AfterALinkOfAnOverflowingWordAtTheEnd",
     R"(<div style="width:100px"><a href="#">averyverylongwordthatoverflows</a>{A}</div>)", 8, 20},
    // The space hangs past the end of a full line: with nothing after it, the box stays.
    {"AfterAFullLinesHangingSpaceAtTheEnd", R"(<div style="width:120px">aaaa bbbb cccc dddd eeee {A}</div>)", 128, 8},
    {"AfterANowrapBoxPastTheEnd",
     R"(<div style="width:100px"><span style="white-space:nowrap">nowrap text running past</span>{A} more</div>)", 128, 8},
    {"FixedInANowrapLineBeforeMore", R"(<div style="width:100px;white-space:nowrap">nowrap text running past {F} more</div>)",
     133, 8},
    // The space at the end of the line, inside the link, is trimmed: the box stands where it began.
    {"InALinkAfterASpaceTrimmedAtAWrap", R"(<div style="width:60px"><a href="#">xxxx {A}</a> jiidjaluyi</div>)", 28, 8},
};

class OutOfFlowAmongInlineContent : public ::testing::TestWithParam<TStaticPlaceCase> {};

TEST_P(OutOfFlowAmongInlineContent, StandsWhereItsLayoutInFlowPutIt) {
  std::string body = GetParam().Body;
  const std::pair<const char*, const char*> boxes[] = {
      {"{A}", R"(<span id=a style="position:absolute">abs</span>)"},
      {"{F}", R"(<span id=a style="position:fixed">abs</span>)"},
      {"{B}", R"(<div id=a style="position:absolute">blk</div>)"}};
  for (const auto& [mark, box] : boxes)
    if (const size_t at = body.find(mark); at != std::string::npos) body.replace(at, 3, box);
  const std::string html = "<!DOCTYPE html><style>body{margin:8px;font-size:10px}</style>" + body;
  for (const bool fresh : {false, true})
    for (const float width : {800.0f, 375.0f}) {
      SetLayoutMemoryAnswers(!fresh);
      const std::string dump = TLaidOutDocument(html, width, 600).Dump();
      SetLayoutMemoryAnswers(true);
      SCOPED_TRACE(std::to_string(static_cast<int>(width)) + (fresh ? " afresh\n" : "\n") + dump);
      const size_t at = dump.find("#a x=");
      ASSERT_NE(at, std::string::npos);
      double x = 0, y = 0;
      ASSERT_EQ(std::sscanf(dump.c_str() + at, "#a x=%lf y=%lf", &x, &y), 2);
      EXPECT_NEAR(x, GetParam().X, 0.05);
      EXPECT_NEAR(y, GetParam().Y, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutOfFlowAmongInlineContent, ::testing::ValuesIn(kStaticPlaceCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tavra
