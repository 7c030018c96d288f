// Layout work on deep documents. A container lays a child out more than once (again at a
// settled width after min, max or fit-content, floats again to shrink them to fit), so
// without memory the work doubles with each level; counted in DoLayout calls.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tavra/layout/intrinsic.h"
#include "tavra/layout/renderitem.h"
#include "tests/tavra/support/layoutdump.h"
#include "tests/tavra/support/toolrun.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

template <typename Visit>
void VisitBoxes(const TTavraRenderItem* root, Visit visit) {
  std::vector<const TTavraRenderItem*> pending{root};
  while (!pending.empty()) {
    const TTavraRenderItem* item = pending.back();
    pending.pop_back();
    if (!item) continue;
    visit(*item);
    for (const auto& child : item->Children) pending.push_back(child.get());
  }
}

TTavraLayoutStats LayDeep(const std::string& style, int depth) {
  std::string html = "<body style=\"margin:0\">";
  for (int i = 0; i < depth; ++i) html += "<div style=\"" + style + "\">";
  html += "<div style=\"height:5px\"></div>";
  LayoutStats() = {};
  TLaidOutDocument laid(html);
  return LayoutStats();
}

struct TDeepCase {
  const char* Style;
};

class DeepDocuments : public ::testing::TestWithParam<TDeepCase> {};

TEST_P(DeepDocuments, LayoutCallsGrowLinearlyWithDepth) {
  const TTavraLayoutStats a = LayDeep(GetParam().Style, 20);
  const TTavraLayoutStats b = LayDeep(GetParam().Style, 40);
  const TTavraLayoutStats c = LayDeep(GetParam().Style, 80);
  // Twice the boxes, at most about twice the calls, and a few per box.
  EXPECT_LE(b.DoLayoutCalls, 2 * a.DoLayoutCalls + 10);
  EXPECT_LE(c.DoLayoutCalls, 2 * b.DoLayoutCalls + 10);
  EXPECT_LE(c.DoLayoutCalls, 10u * 84);
  EXPECT_LE(c.Layouts, c.DoLayoutCalls);
}

INSTANTIATE_TEST_SUITE_P(Styles, DeepDocuments,
                         ::testing::Values(TDeepCase{"max-width:500px"}, TDeepCase{"min-width:900px"},
                                           TDeepCase{"width:fit-content"}, TDeepCase{"float:left"},
                                           TDeepCase{"float:left;max-width:300px"},
                                           TDeepCase{"overflow:hidden;max-width:400px"}));

TEST(DeepDocuments, NestedPercentMaxWidthsStayPolynomial) {
  // Each level halves the width, so a box n deep is laid out at n + 1 different widths:
  // the work is quadratic in the depth (it was 2^n).
  const TTavraLayoutStats s = LayDeep("max-width:50%", 30);
  EXPECT_LE(s.Layouts, 33u * 34u);
  const TTavraLayoutStats t = LayDeep("max-width:50%", 60);
  EXPECT_LE(t.Layouts, 63u * 64u);
}

// Nested levels each opened by one of the given tags, cycling, around a line of text.
TTavraLayoutStats LayMixed(const std::vector<std::pair<std::string, std::string>>& levels, int depth) {
  std::string html = "<body style=\"margin:0\">";
  for (int i = 0; i < depth; ++i) html += levels[i % levels.size()].first;
  html += "words that wrap at narrow widths";
  for (int i = depth; i-- > 0;) html += levels[i % levels.size()].second;
  LayoutStats() = {};
  TLaidOutDocument laid(html);
  return LayoutStats();
}

TEST(DeepDocuments, BlocksWithMinOrMaxWidthsAreLaidOutOnceAtTheirWidth) {
  // A block in flow knows its width before its content: nested max-width:50% boxes are
  // laid out once each at their own width, not again at every width above them (a box n
  // deep used to be laid out at n + 1 widths).
  const std::pair<std::string, std::string> half{"<div style=\"max-width:50%\">", "</div>"};
  const std::pair<std::string, std::string> fixed{"<div style=\"max-width:300px;padding:1px\">", "</div>"};
  const std::pair<std::string, std::string> wide{"<div style=\"min-width:110%\">", "</div>"};
  const std::vector<std::vector<std::pair<std::string, std::string>>> mixes = {{half}, {fixed, half}, {half, wide}};
  for (size_t m = 0; m < mixes.size(); ++m) {
    uint64_t previous = 0;
    for (int depth : {10, 20, 40, 80}) {
      const TTavraLayoutStats s = LayMixed(mixes[m], depth);
      // The html and body boxes, the anonymous block of the text, and about two a level.
      EXPECT_LE(s.DoLayoutCalls, 2u * (depth + 3)) << "mix " << m << " depth " << depth;
      if (previous) {
        EXPECT_LE(s.DoLayoutCalls, 2 * previous + 4) << "mix " << m << " depth " << depth;
      }
      previous = s.DoLayoutCalls;
    }
  }
}

TEST(DeepDocuments, ClampedRootLaysItsContentOutAtItsOwnWidth) {
  // The root with max-width:400px once laid its content out at the viewport's 800 px and
  // kept it there. 26 words of 4 bytes at 8 px a byte with 8 px spaces: ten to a 400 px
  // line, three lines of 19.2 px.
  std::string text;
  for (char c = 'a'; c <= 'z'; ++c) text += std::string(c == 'a' ? 0 : 1, ' ') + std::string(4, c);
  TLaidOutDocument laid("<html style=\"max-width:400px\"><body style=\"margin:0\"><p style=\"margin:0\">" + text +
                        "</p>");
  const std::string dump = laid.Dump();
  EXPECT_EQ(dump.find("html x=0 y=0 w=400 h=57.6\n  body x=0 y=0 w=400 h=57.6\n    p x=0 y=0 w=400 h=57.6\n"), 0u)
      << dump;
}

TEST(DeepDocuments, RememberedLayoutsGiveTheSameBoxes) {
  // The memory must not change the result: a relaid-out level places its child at the
  // settled width, with the collapsed margins of the first layout.
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div id=a style="max-width:500px"><div id=b style="max-width:400px;margin-top:7px"><div id=c style="margin-top:9px;height:5px"></div></div></div>)");
  EXPECT_EQ(laid.Dump(),
            "html x=0 y=0 w=800 h=14\n"
            "  body x=0 y=9 w=800 h=5\n"
            "    div#a x=0 y=9 w=500 h=5\n"
            "      div#b x=0 y=9 w=400 h=5\n"
            "        div#c x=0 y=9 w=400 h=5\n");
  // A second layout of the same document starts afresh and gives the same tree.
  laid.Document->Layout(800);
  EXPECT_EQ(laid.Dump(),
            "html x=0 y=0 w=800 h=14\n"
            "  body x=0 y=9 w=800 h=5\n"
            "    div#a x=0 y=9 w=500 h=5\n"
            "      div#b x=0 y=9 w=400 h=5\n"
            "        div#c x=0 y=9 w=400 h=5\n");
  laid.Document->Layout(300);
  EXPECT_NE(laid.Dump().find("div#c x=0 y=9 w=300 h=5"), std::string::npos) << laid.Dump();
}

TEST(DeepDocuments, FloatsInsideRememberedBoxesAreFiledAgain) {
  // A box whose content files a float is not answered from memory: the float must be in
  // the shared context for the clearance after it.
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div id=a style="max-width:500px"><div id=f style="float:left;width:50px;height:30px"></div><div id=n style="height:5px"></div></div><div id=c style="clear:left;height:5px"></div>)");
  EXPECT_NE(laid.Dump().find("div#c x=0 y=30 w=800 h=5"), std::string::npos) << laid.Dump();
}

// Column flex boxes nested d deep, each holding the next: a container lays its item out to
// measure its minimum, for its base size, twice in its line and once more to stretch it. A
// box meets a dozen or two containing blocks again and again; a memory of eight of them
// forgot each before it was asked again, and the innermost box was laid out about 2^d times.
struct TFlexNest {
  const char* Sheet;  // a style element's text, or empty
  const char* Open;   // one level's opening tags
  const char* Close;
  const char* Around = "";  // the nest's wrapper's opening tag, or empty (closed by a div)
};

TTavraLayoutStats LayFlexNest(const TFlexNest& nest, int depth, std::string* dump = nullptr) {
  std::string html = std::string("<style>") + nest.Sheet + "</style><body style=\"margin:0\">" + nest.Around;
  for (int i = 0; i < depth; ++i) html += nest.Open;
  html += "<div style=\"height:5px\">x</div>";
  for (int i = 0; i < depth; ++i) html += nest.Close;
  if (*nest.Around) html += "</div>";
  LayoutStats() = {};
  TLaidOutDocument laid(html);
  const TTavraLayoutStats stats = LayoutStats();
  if (dump) *dump = laid.Dump();
  return stats;
}

// The nest laid out at depths 10, 20 and 40 costs at most the given layouts and layout
// calls a level (and a fixed share), and doubling the depth no more than doubles the work.
void ExpectWorkLinearInDepth(const TFlexNest& nest, uint64_t layoutsPerLevel, uint64_t callsPerLevel,
                             uint64_t layoutsFixed) {
  uint64_t previous = 0;
  for (int depth : {10, 20, 40}) {
    const TTavraLayoutStats s = LayFlexNest(nest, depth);
    ASSERT_LE(s.Layouts, layoutsPerLevel * depth + layoutsFixed) << "depth " << depth;
    ASSERT_LE(s.DoLayoutCalls, callsPerLevel * depth + 60) << "depth " << depth;
    if (previous) {
      EXPECT_LE(s.Layouts, 2 * previous + 30) << "depth " << depth;
    }
    previous = s.Layouts;
  }
}

class NestedFlexBoxes : public ::testing::TestWithParam<TFlexNest> {};

TEST_P(NestedFlexBoxes, AreLaidOutLinearlyInTheirDepth) {
  // About twenty layouts and eighty calls a level; the old memory needed 8,475 layouts
  // at depth 10 already.
  ExpectWorkLinearInDepth(GetParam(), 30, 120, 30);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NestedFlexBoxes,
    ::testing::Values(
        TFlexNest{"html,body{height:100%}", "<div style=\"display:flex;flex-direction:column;height:100%\">",
                  "</div>"},
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column\">", "</div>"},
        TFlexNest{"html,body{height:100%}", "<div style=\"display:flex;flex-direction:column;flex:1\">", "</div>"},
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column-reverse;padding:1px;border:1px solid\">",
                  "</div>"},
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column;flex-wrap:wrap\">", "</div>"},
        // Percentage edges: each level's width differs from its parent's, and a level laid
        // out at a width of its own content made its children's edges, and so their widths,
        // differ again, level after level (1.85 times the work a level).
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column;padding:1%\">", "</div>"},
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column;margin:1%\">", "</div>"},
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column;padding:1%;margin:1% 2%\">", "</div>"},
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column;padding:1%\"><div style=\"display:flex;margin:1%\">",
                  "</div></div>"},
        // A definite height on every level as well: each level's height is a percentage of
        // its parent's, whose edges are percentages of yet another width.
        TFlexNest{"html,body{height:100%}",
                  "<div style=\"display:flex;flex-direction:column;height:100%;padding:1%;margin:1%\">", "</div>"},
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column;height:100vh;padding:2%\"><div style=\"display:flex;flex-direction:column;height:100%;flex:1;padding:1%;margin:1%\">", "</div></div>"}));

// Boxes sized to their content, each holding a wrapping row, nested d deep with four or five
// boxes a level. A column item that is not stretched measures its max- and min-content
// widths and is laid out at the width it fits its line; a float, an inline-block and an
// absolutely positioned box measure the percentages of the row's items as a measuring pass
// does. Laid out at its container's width first, a level laid everything inside out at one
// more width, and with max-width:90% the work doubled a level; an absolutely positioned box
// laid out in flow at its parent's width and then at the room of its insets did the same
// with every box it held.
class NestedBoxesSizedToTheirContent : public ::testing::TestWithParam<TFlexNest> {};

TEST_P(NestedBoxesSizedToTheirContent, AreLaidOutLinearlyInTheirDepth) {
  ExpectWorkLinearInDepth(GetParam(), 60, 160, 60);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NestedBoxesSizedToTheirContent,
    ::testing::Values(
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column;align-items:center\"><div style=\"max-width:90%;padding:1%\"><div style=\"display:flex;flex-wrap:wrap;gap:4px\"><div style=\"width:30%;margin:1%\"></div>",
                  "</div></div></div>"},
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column;align-items:flex-start\"><div style=\"display:flex;flex-wrap:wrap\"><div style=\"width:300px;height:2px\"></div><div style=\"width:300px;height:2px\"></div><div>",
                  "</div></div></div>"},
        TFlexNest{"", "<div style=\"display:inline-block;padding:1%\"><div style=\"display:flex;flex-wrap:wrap;gap:2px\"><div style=\"width:45%;padding:1%\"></div><div>", "</div></div></div>"},
        TFlexNest{"", "<div style=\"float:left;margin:1%\"><div style=\"display:flex;flex-wrap:wrap\"><div style=\"width:25%\"></div><div style=\"flex:1\">", "</div></div></div>"},
        TFlexNest{"", "<div style=\"position:relative\"><div style=\"position:absolute;left:10px;right:5%\"><div style=\"display:flex;flex-wrap:wrap\"><div style=\"width:20%;margin:1%\"></div><div>",
                  "</div></div></div></div>"}));

// Boxes sized to their content, each holding a sentence, a block with percentage padding
// and a table whose first column is a percentage, then the next level. Each box's min- and
// max-content widths are measured once a pass: measuring a box made every box inside it
// measure everything it held again, and the work multiplied with the depth (an inline-block
// nest cost twelve times the work when its depth doubled, an absolutely positioned one 22).
class NestedBoxesHoldingText : public ::testing::TestWithParam<TFlexNest> {};

TEST_P(NestedBoxesHoldingText, AreLaidOutLinearlyInTheirDepth) {
  // Each doubling of the depth adds about twice the layouts the one before added (four
  // times when the work grows with the square of the depth), and a level costs a bounded
  // number of layouts and calls.
  // Each depth is bounded before the next is tried: a nest whose work multiplies with the
  // depth would take hours at 40.
  const TTavraLayoutStats s10 = LayFlexNest(GetParam(), 10);
  ASSERT_LE(s10.Layouts, 70u * 10);
  const TTavraLayoutStats s20 = LayFlexNest(GetParam(), 20);
  ASSERT_LE(s20.Layouts, 70u * 20);
  const TTavraLayoutStats s40 = LayFlexNest(GetParam(), 40);
  ASSERT_GT(s20.Layouts, s10.Layouts);
  EXPECT_LE(s40.Layouts - s20.Layouts, 5 * (s20.Layouts - s10.Layouts) / 2) << s10.Layouts << " " << s20.Layouts;
  EXPECT_LE(s40.Layouts, 70u * 40);
  EXPECT_LE(s40.DoLayoutCalls, 200u * 40);
}

#define TAVRA_LEVEL_CONTENT                                                                       \
  "The quick brown fox jumps over the lazy dog.<div style=\"padding:0 3%\">The quick brown fox " \
  "jumps.</div><table><tr><td style=\"width:40%\">The quick brown fox</td><td>cell</td></tr></table>"

// A level whose block has a percentage padding on every side.
#define TAVRA_SENTENCE "The quick brown fox jumps over the lazy dog."
#define TAVRA_TABLE "<table><tr><td style=\"width:40%\">The quick brown fox</td><td>cell</td></tr></table>"
#define TAVRA_PADDED_LEVEL_CONTENT TAVRA_SENTENCE "<div style=\"padding:1%\">" TAVRA_SENTENCE "</div>" TAVRA_TABLE

INSTANTIATE_TEST_SUITE_P(
    Shapes, NestedBoxesHoldingText,
    ::testing::Values(
        TFlexNest{"", "<div style=\"display:inline-block;border:1px solid\">" TAVRA_LEVEL_CONTENT, "</div>"},
        TFlexNest{"", "<div style=\"float:left;border:1px solid\">" TAVRA_LEVEL_CONTENT, "</div>"},
        TFlexNest{"", "<div style=\"position:relative\"><div style=\"position:absolute;left:2px;top:14px;border:1px solid\">"
                  TAVRA_LEVEL_CONTENT, "</div></div>"},
        TFlexNest{"", "<div style=\"position:absolute;left:2px;top:14px;padding:0 1%\">" TAVRA_LEVEL_CONTENT, "</div>"},
        TFlexNest{"", "<div style=\"display:flex;flex-direction:column;align-items:center;border:1px solid\">"
                  TAVRA_LEVEL_CONTENT, "</div>"},
        // A percentage padding on the nesting box itself: nothing while it is measured, a share
        // of its width while it is laid out. The automatic height its parent's edges leave
        // differed between the two, and every level was measured again inside the next.
        TFlexNest{"", "<div style=\"float:left;padding:1%;border:1px solid\">" TAVRA_LEVEL_CONTENT, "</div>"},
        TFlexNest{"", "<div style=\"display:inline-block;padding:1%;border:1px solid\">" TAVRA_LEVEL_CONTENT, "</div>"},
        TFlexNest{"", "<table><tr><td style=\"padding:1%;border:1px solid\">" TAVRA_LEVEL_CONTENT, "</td></tr></table>"},
        TFlexNest{"", "<div style=\"float:left;padding:1%;border:1px solid\">" TAVRA_LEVEL_CONTENT
                  "<div style=\"display:inline-block;padding:1%;border:1px solid\">" TAVRA_LEVEL_CONTENT, "</div></div>"},
        // Boxes placed by an ancestor other than their parent, and fixed boxes: laid out in flow
        // at their parent's width, then measured and laid out again when placed, each level
        // laid all below it out at the widths of all above it.
        TFlexNest{"", "<div style=\"position:absolute;top:10px\"><div style=\"padding:1%\">" TAVRA_LEVEL_CONTENT,
                  "</div></div>", "<div style=\"position:relative\">"},
        TFlexNest{"", "<div style=\"position:fixed;left:3%;top:7px;padding:1%;border:1px solid\">" TAVRA_LEVEL_CONTENT,
                  "</div>"},
        TFlexNest{"", "<div style=\"position:absolute;top:10px;padding:1%\">" TAVRA_LEVEL_CONTENT
                  "<div style=\"display:flex;flex-direction:column;align-items:center;padding:1%\">" TAVRA_LEVEL_CONTENT,
                  "</div></div>"},
        // Tables of percentage widths in each other's cells, in a box sized to its content: each
        // measurement of a level laid every table below out at a width of its own.
        TFlexNest{"", "<table style=\"width:70%\"><tr><td style=\"padding:1%;width:40%\">text</td><td>",
                  "</td></tr></table>", "<div style=\"display:inline-block\">"},
        TFlexNest{"", "<table style=\"width:90%\"><tr><td style=\"padding:1%;width:40%\">The quick brown fox</td><td>"
                  "<table style=\"width:55%\"><tr><td style=\"padding:1%;width:40%\">jumps</td><td>",
                  "</td></tr></table></td></tr></table>", "<div style=\"display:inline-block\">"},
        // Row flex containers beside, or inside, an item whose percentage padding makes its
        // height differ with every width: each level was stretched to the height of every
        // level above it, and everything below laid out again at each.
        TFlexNest{"", "<div style=\"display:flex\"><div style=\"padding:1%\">Level words</div>", "</div>"},
        TFlexNest{"", "<div style=\"display:flex;border:1px solid\">" TAVRA_PADDED_LEVEL_CONTENT, "</div>"},
        TFlexNest{"", "<div style=\"display:flex;border:1px solid\">" TAVRA_SENTENCE TAVRA_TABLE
                  "<div style=\"padding:1%\">" TAVRA_SENTENCE, "</div></div>"}));

TEST(DeepDocuments, AlternatingRowAndColumnFlexBoxesAreLaidOutLinearlyInTheirDepth) {
  // Two levels a step, each holding a sentence, a block of percentage paddings and a table:
  // about 140 layouts and 370 calls a step. Each depth is bounded before the next is tried.
  const TFlexNest nest{"", "<div style=\"display:flex;border:1px solid\">" TAVRA_PADDED_LEVEL_CONTENT
                       "<div style=\"display:flex;flex-direction:column;border:1px solid\">" TAVRA_PADDED_LEVEL_CONTENT,
                       "</div></div>"};
  const TTavraLayoutStats s10 = LayFlexNest(nest, 10);
  ASSERT_LE(s10.Layouts, 160u * 10);
  const TTavraLayoutStats s20 = LayFlexNest(nest, 20);
  ASSERT_LE(s20.Layouts, 160u * 20);
  const TTavraLayoutStats s40 = LayFlexNest(nest, 40);
  ASSERT_GT(s20.Layouts, s10.Layouts);
  EXPECT_LE(s40.Layouts - s20.Layouts, 5 * (s20.Layouts - s10.Layouts) / 2) << s10.Layouts << " " << s20.Layouts;
  EXPECT_LE(s40.Layouts, 160u * 40);
  EXPECT_LE(s40.DoLayoutCalls, 420u * 40);
}


TEST(DeepDocuments, PositionedBoxesAreOffsetInStepsLinearInTheirDepth) {
  // A box placed by an ancestor is offset by the boxes between them, not by all its
  // ancestors: the steps grow with the depth, not with its square as when each walked up
  // to the document.
  const TFlexNest nests[] = {
      {"", "<div style=\"position:absolute;top:10px\"><div style=\"padding:1%\">" TAVRA_PADDED_LEVEL_CONTENT,
       "</div></div>", "<div style=\"position:relative\">"},
      {"", "<div style=\"position:relative\"><div style=\"position:absolute;left:2px;top:14px\">" TAVRA_PADDED_LEVEL_CONTENT,
       "</div></div>"},
      {"", "<div style=\"position:absolute;top:10px;padding:1%\">" TAVRA_PADDED_LEVEL_CONTENT
       "<table><tr><td style=\"padding:1%\">" TAVRA_PADDED_LEVEL_CONTENT, "</td></tr></table></div>"},
  };
  for (const TFlexNest& nest : nests) {
    const TTavraLayoutStats s10 = LayFlexNest(nest, 10);
    const TTavraLayoutStats s20 = LayFlexNest(nest, 20);
    const TTavraLayoutStats s40 = LayFlexNest(nest, 40);
    ASSERT_GT(s20.OffsetSteps, s10.OffsetSteps) << nest.Open;
    EXPECT_LE(s40.OffsetSteps - s20.OffsetSteps, 5 * (s20.OffsetSteps - s10.OffsetSteps) / 2) << nest.Open;
    EXPECT_LE(s40.OffsetSteps, 12u * 40) << nest.Open;
  }
}

#undef TAVRA_PADDED_LEVEL_CONTENT
#undef TAVRA_TABLE
#undef TAVRA_SENTENCE
#undef TAVRA_LEVEL_CONTENT

TEST(DeepDocuments, NestedColumnFlexBoxesKeepTheirBoxes) {
  // Every level fills the 600 px viewport; the innermost box is the 5 px one.
  const TFlexNest full{"html,body{height:100%}", "<div style=\"display:flex;flex-direction:column;height:100%\">",
                       "</div>"};
  // Without a memory that holds, depth 40 would not finish.
  ASSERT_LE(LayFlexNest(full, 10).Layouts, 330u);
  std::string dump;
  LayFlexNest(full, 40, &dump);
  std::string expected = "html x=0 y=0 w=800 h=600\n  body x=0 y=0 w=800 h=600\n";
  std::string indent = "    ";
  for (int i = 0; i < 40; ++i, indent += "  ") expected += indent + "div x=0 y=0 w=800 h=600\n";
  expected += indent + "div x=0 y=0 w=800 h=5\n";
  expected += indent + "  (line) x=0 y=0 w=800 h=19.2\n" + indent + "  \"x\" x=0 y=0 w=8 h=19.2\n";
  EXPECT_EQ(dump, expected);
}

// Lays html out with every box laid out afresh, as if nothing were remembered.
std::string LaidOutAfresh(const std::string& html, float width) {
  struct TFresh {
    TFresh() { SetLayoutMemoryAnswers(false); }
    ~TFresh() { SetLayoutMemoryAnswers(true); }
  } fresh;
  return TLaidOutDocument(html, width, 400).Dump();
}

TEST(RememberedLayouts, ABaselineIsReadFromTheLayoutTheBoxWasAnsweredWith) {
  // The row aligns its items by their baselines. An item answered from memory at another
  // layout than the one its subtree last had read its baseline from that one: the row's
  // empty flex:1 item is 4 px high stretched and 0 measured, and the line moved by that.
  const std::string html =
      R"(<body style="margin:0"><div style="display:flex;flex-direction:column"><div style="margin:0 auto">)"
      R"(<div style="display:flex;gap:7px;align-items:baseline;margin:6px"><div id=a style="width:90px;height:10px"></div>)"
      R"(<div id=b style="border:3px solid"><div style="border:3px solid"><div style="border:2px solid;padding:6px">)"
      R"(<div style="border:3px solid;padding:5px"><div style="display:flex;margin:6px"><div style="flex:1 1 100px"></div>)"
      R"(<div style="border:2px solid"><div style="width:200px"></div></div></div></div></div></div></div>)"
      R"(<div id=c style="border:3px solid;padding:10px"><div style="width:90px"></div></div></div></div></div>)";
  for (float width : {800.0f, 375.0f}) {
    const std::string remembered = TLaidOutDocument(html, width, 400).Dump();
    EXPECT_EQ(LaidOutAfresh(html, width), remembered) << width;
  }
}

TEST(RememberedLayouts, AFlexItemsPercentEdgesFollowItsContainer) {
  // The flex container lays the span out at the same imposed size twice, first with its
  // padding resolved against the body, then against itself: the answer from memory held
  // 5% of 584 a side.
  TLaidOutDocument laid(
      R"(<body><div style="max-width:40%"><div style="display:flex"><span style="padding:5%"></span></div></div>)",
      600, 400);
  EXPECT_EQ(laid.Dump(),
            "html x=0 y=0 w=600 h=39.36\n"
            "  body x=8 y=8 w=584 h=23.36\n"
            "    div x=8 y=8 w=233.6 h=23.36\n"
            "      div x=8 y=8 w=233.6 h=23.36\n"
            "        span x=8 y=8 w=23.36 h=23.36\n");
}

struct TAnswerCase {
  const char* Name;
  const char* Html;
};

class RememberedLayouts : public ::testing::TestWithParam<TAnswerCase> {};

TEST_P(RememberedLayouts, GiveTheBoxesOfAFreshLayout) {
  for (float width : {600.0f, 237.0f}) {
    LayoutStats() = {};
    const std::string remembered = TLaidOutDocument(GetParam().Html, width, 400).Dump();
    // The memory did answer, or the comparison shows nothing.
    EXPECT_LT(LayoutStats().Layouts, LayoutStats().DoLayoutCalls) << width;
    EXPECT_EQ(remembered, LaidOutAfresh(GetParam().Html, width)) << width;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RememberedLayouts,
    ::testing::Values(
        // Edges resolved by the container before an imposed size. In a float, whose width is
        // asked for: the page's own width is not, and nothing is laid out twice there.
        TAnswerCase{"PercentPadding",
                    R"(<body><div style="float:left;width:100%"><div style="max-width:40%"><div style="display:flex"><span style="padding:5%"></span></div></div></div>)"},
        TAnswerCase{"PercentMargin",
                    R"(<body style="margin:0"><div style="display:flex;width:fit-content"><div style="display:flex;margin:10%">some words here</div>a b c</div>)"},
        // A row reads its items' min-content widths after laying them out: an answer carries
        // the width its layout found.
        TAnswerCase{
            "RowItemsContentWidth",
            R"(<body style="margin:0"><div style="display:flex"><div style="display:flex"><div style="display:flex"><div style="display:flex"><div style="display:flex"><div style="display:flex"><div style="display:flex"><div style="flex-direction:column;flex-wrap:wrap-reverse;width:50%;align-self:center;margin:5px;border:2px solid black;box-sizing:border-box"><div style="max-height:50%;padding:3px;box-sizing:border-box;overflow:auto">leaf 5</div><div style="display:flex;flex-wrap:wrap-reverse;width:50%;flex-basis:0;align-self:end">leaf 6</div></div></div></div></div></div></div></div></div>)"},
        // Stretched items sized only, not laid out, while their row's own size is asked: a
        // block, a border box with a minimum height, a table and a nested row, each taller
        // or shorter than its line, and rows of a definite height.
        TAnswerCase{
            "RowItemsSizedForTheirRow",
            R"(<body style="margin:0"><div style="display:flex"><div style="padding:2%">one two three four five six</div><div style="display:flex;border:3px solid;padding:1%"><div style="box-sizing:border-box;padding:4%;min-height:60px">seven eight</div><table style="border:2px solid"><tr><td>nine</td></tr></table><div style="display:flex;height:30%;padding:3%"><div style="padding:1%">ten eleven twelve thirteen</div><div style="width:fit-content;padding:2%">fourteen</div></div></div></div><div style="display:flex;height:90px"><div style="display:flex;margin:2%"><div style="display:flex;padding:5%"><div style="height:50%">fifteen sixteen</div></div></div></div>)"}),
    [](const ::testing::TestParamInfo<TAnswerCase>& info) { return std::string(info.param.Name); });

// Generated application pages: an app shell whose main column holds nested column and row
// flex boxes, grids and blocks with percentage paddings and margins, wrapping text with
// line breaks and images, made from a seed.
class TAppPage {
 public:
  explicit TAppPage(uint32_t seed) : Seed(seed) {}
  std::string Html(int depth) {
    return R"(<div style="display:flex;flex-direction:column;height:100vh;padding:2%">)"
           R"(<div style="display:flex;padding:1% 3%"><div>Logo</div><div style="padding:0 2%">Nav one two</div></div>)"
           R"(<div style="display:flex;flex-direction:column;flex:1;padding:1%">)" +
           Node(depth) + R"(</div><div style="padding:1%">Footer</div></div>)";
  }

 private:
  uint32_t Seed;
  uint32_t Next(uint32_t range) {
    Seed = Seed * 1103515245u + 12345u;
    return (Seed >> 16) % range;
  }
  std::string Text() {
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    std::string out;
    for (uint32_t i = 0, n = 1 + Next(12); i < n; ++i) {
      out += std::string(i ? " " : "") + kWords[Next(8)];
      if (Next(10) == 0) out += " <br>";
    }
    return out;
  }
  std::string Edges() {
    std::string out;
    if (Next(10) < 7) out += "padding:" + std::to_string(1 + Next(4)) + "%;";
    if (Next(10) < 5) out += "margin:" + std::to_string(1 + Next(3)) + "%;";
    if (Next(10) < 2) out += "padding:1% " + std::to_string(1 + Next(5)) + "%;";
    return out;
  }
  std::string Node(int depth) {
    if (depth <= 0 || Next(20) < 3) {
      const uint32_t k = Next(20);
      if (k < 12) return "<div style=\"" + Edges() + "\">" + Text() + "</div>";
      if (k < 15) return "<div style=\"width:" + std::to_string(30 + 10 * Next(6)) + "%;" + Edges() + "\">" + Text() + "</div>";
      if (k < 17) return "<img style=\"width:" + std::to_string(10 + Next(110)) + "px;height:20px;" + Edges() + "\">";
      return "<span>" + Text() + "</span> " + Text();
    }
    const uint32_t k = Next(20);
    std::string style = Edges();
    if (k < 11) style = "display:flex;flex-direction:column;" + style + (Next(10) < 3 ? "flex:1" : "");
    else if (k < 16) style = "display:flex;" + style + (Next(10) < 3 ? "flex-wrap:wrap" : "");
    else if (k < 18) style = "display:grid;grid-template-columns:1fr 2fr;" + style;
    std::string kids;
    for (uint32_t i = 0, n = 1 + Next(3); i < n; ++i) kids += Node(depth - 1);
    return "<div style=\"" + style + "\">" + kids + "</div>";
  }
};

TEST(RememberedLayouts, GiveTheBoxesOfAFreshLayoutOnGeneratedAppPages) {
  // Every box, runs of collapsed white space and line boxes included: a run skipped after
  // a space kept the place an earlier layout at another width gave it.
  int compared = 0;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    const std::string html = TAppPage(seed).Html(3);
    for (float width : {800.0f, 375.0f}) {
      LayoutStats() = {};
      const std::string remembered = TLaidOutDocument(html, width, 400).Dump();
      ASSERT_LT(LayoutStats().Layouts, LayoutStats().DoLayoutCalls) << seed;
      EXPECT_EQ(remembered, LaidOutAfresh(html, width)) << "seed " << seed << " width " << width << "\n" << html;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 32);
}

TEST(RememberedLayouts, PutSkippedWhiteSpaceWhereAFreshLayoutDoes) {
  // Cut down from a generated page: the space skipped after another kept the place a layout
  // at a trial width gave it, a line down or 100 px sideways of a fresh layout's.
  const std::string html =
      R"(<div style="display:flex;margin:1%"><div style="display:flex;padding:3%;margin:1%">)"
      R"(<div style="display:flex;flex-direction:column;padding:3%"><div style="width:30%;padding:3%">)"
      R"(lambda alpha theta iota epsilon epsilon mu</div></div></div></div>)";
  for (float width : {375.0f, 800.0f}) {
    const std::string remembered = TLaidOutDocument(html, width, 400).Dump();
    EXPECT_EQ(remembered, LaidOutAfresh(html, width)) << width;
  }
}

TEST(RememberedLayouts, PlaceABoxBesideNoFloatAtItsMarginInAFreshLayoutToo) {
  // A generated page: laid out afresh, the row flex box with margin:3% sat 8.39 px (its whole
  // margin) left of where memory and a browser put it. The shared context's origin, shifted
  // to each box and back by subtraction, came back a rounding below 0, and the block took
  // that for a float beside the row and set it against it.
  const std::string html =
      R"(<div style="display:flex;flex-direction:column;height:100vh;padding:2%"><div style="display:flex;padding:1% 3%"><div>Logo</div><div style="padding:0 2%">Nav one two</div></div>)"
      R"(<div style="display:flex;flex-direction:column;flex:1;padding:1%"><div style="display:flex;flex-direction:column;padding:4%;"><div style="padding:3%;margin:2%;"><div style="padding:3%;margin:2%;">)"
      R"(<div style="padding:1%;margin:2%;">alpha beta beta eta <br> eta eta epsilon epsilon</div><div style="padding:1%;">beta gamma epsilon theta theta</div></div>)"
      R"(<div style="display:flex;"><img style="width:18px;height:20px;padding:1%;"><div style="padding:1%;margin:3%;">zeta gamma theta theta eta beta theta delta theta theta</div></div>)"
      R"(<div id=row style="display:flex;padding:2%;margin:3%;"><div style="padding:4%;">beta epsilon beta zeta epsilon eta epsilon <br> zeta</div></div></div></div></div>)"
      R"(<div style="padding:1%">Footer</div></div>)";
  const std::string fresh = LaidOutAfresh(html, 375);
  // Its container's content starts at 47.67 and is 279.65 wide: 3% of that is 8.39.
  EXPECT_NE(fresh.find("div#row x=56.06 "), std::string::npos) << fresh;
  EXPECT_EQ(TLaidOutDocument(html, 375, 400).Dump(), fresh);
}

TEST(DeepDocuments, GeneratedAppPagesAreLaidOutWithWorkLinearInTheirBoxes) {
  // Nested column and row boxes with percentage edges, 6 levels of up to three children:
  // every box is laid out a bounded number of times, however its levels' widths differ.
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    const std::string html = TAppPage(seed).Html(6);
    LayoutStats() = {};
    TLaidOutDocument laid(html);
    const TTavraLayoutStats s = LayoutStats();
    size_t boxes = 0;
    VisitBoxes(laid.Document->GetRootRenderItem(), [&boxes](const TTavraRenderItem&) { ++boxes; });
    EXPECT_LE(s.Layouts, 40 * boxes) << "seed " << seed << " " << boxes << " boxes\n" << html;
  }
}

// Max-content widths worked out without a layout give exactly the boxes a measuring layout
// gives, on pages of floats and inline-blocks holding what the quick way knows (blocks,
// text, edges of every kind) and what it leaves to the layout (breaks, floats, list items,
// preserved white space, calc()).
TEST(QuickMeasuring, GivesTheBoxesOfAMeasuringLayout) {
  const char* const pages[] = {
      R"P(<div style="float:left;padding:1%;border:2px solid"><div style="margin:0 7%">  two  spaces here  </div><div style="padding:0 3px 0 9%;width:40%">a b c</div><div style="width:120px;box-sizing:border-box;padding:10px">x</div></div>)P",
      R"P(<div style="display:inline-block;margin:0 4%"><div style="max-width:60px">long words that stop</div><div style="min-width:200px;border:1px solid">short</div> <span>anon</span> text </div> after)P",
      R"P(<div style="float:right"><div style="overflow:hidden;padding:0 2%"><div style="margin:0 10%">nested  blocks of   words</div></div><div style="position:absolute">gone</div><div style="display:none">none</div><div></div></div>)P",
      R"P(<div style="float:left"><p>one<br>two words</p><div style="white-space:pre">  kept  </div></div><div style="display:inline-block"><ul><li>item one</li></ul></div>)P",
      R"P(<div style="float:left;width:calc(20% + 10px)">calc width</div><div style="float:left"><div style="width:calc(50% - 5px)">inner calc</div><div style="float:left">float in float</div></div>)P",
      R"P(<div style="display:inline-block;font-size:13px;box-sizing:border-box;padding:3% 1em"><div style="max-width:3em">em  and   more </div><div style="white-space:nowrap">no wrap here</div></div>)P",
  };
  for (const char* page : pages)
    for (const float width : {800.0f, 375.0f, 90.0f}) {
      SCOPED_TRACE(std::string(page) + " at " + std::to_string(width));
      SetQuickMeasuring(false);
      const std::string measured = TLaidOutDocument(page, width).Dump();
      SetQuickMeasuring(true);
      EXPECT_EQ(TLaidOutDocument(page, width).Dump(), measured);
    }
}

TEST(QuickMeasuring, AFloatOfParagraphsIsLaidOutOnlyAtItsWidth) {
  // Measured by layouts, each paragraph was laid out twice: for the float's max-content
  // width and at the width it took.
  std::string html = "<div style=\"float:left\">";
  const uint64_t paragraphs = 200;
  for (uint64_t i = 0; i < paragraphs; ++i)
    html += "<div style=\"margin:0 " + std::to_string(i % 50) + "%\">paragraph " + std::to_string(i) + " of words</div>";
  html += "</div>";
  LayoutStats() = {};
  TLaidOutDocument laid(html);
  EXPECT_LE(LayoutStats().Layouts, paragraphs + 20);
  EXPECT_NE(laid.Dump().find("\n    div x=8 y=8 w=176 h="), std::string::npos) << laid.Dump().substr(0, 300);
}

// The page benchmark that times these pages, built beside the test folder: only its
// command line is tested here, its figures are read by whoever runs it.
TEST(PageBenchmark, HelpPrintsTheUsageAsNoArgumentsDo) {
  const std::string bench =
      (std::filesystem::path(testing::SiblingProgram("x")).parent_path().parent_path() / "bench_tavralayout").string();
  ASSERT_TRUE(std::filesystem::exists(bench)) << bench;
  int status = -1;
  const std::string help = testing::RunAndCapture(bench + " --help 2>&1", status);
  EXPECT_EQ(status, 0) << help;
  EXPECT_EQ(help.rfind("Usage: bench_tavralayout ", 0), 0u) << help;
  int bareStatus = -1;
  const std::string bare = testing::RunAndCapture(bench + " 2>&1", bareStatus);
  EXPECT_EQ(bare, help);
  ASSERT_TRUE(WIFEXITED(bareStatus));
  EXPECT_EQ(WEXITSTATUS(bareStatus), 2);
}

}  // namespace
}  // namespace tavra
