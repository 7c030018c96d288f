/*
 * Lays out small HTML documents and checks the boxes that result: the anonymous table parts and
 * blocks put around stray content, the release of those anonymous elements on a rebuild, list item
 * numbers, and very deep nesting. Each test builds a TLaidOutDocument, whose tree can be read as
 * soon as it is constructed. The parameterised cases compare trees printed by BodyShape and Shape,
 * while the rebuild test compares dumps taken before and after. A rebuild is driven through
 * InvalidateRenderTree or Restyle, each followed by Layout.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>

#include "tavra/layout/blocks.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

// The render tree as class and element names, one line a box, two spaces per depth.
std::string Shape(const TTavraRenderItem* item, int depth = 0) {
  // The class is part of the expected text, so a box of the right element but the wrong class
  // fails too: an empty div prints as TTavraRenderInlineContext, a div holding a table as
  // TTavraRenderBlockContext.
  std::string line = std::string(static_cast<size_t>(depth) * 2, ' ') + item->KindName();
  if (item->Element) {
    if (item->Element->IsAnonymous) {
      // An anonymous element may still have a tag: the cell made for bare text in a row prints
      // "anon:table_cell", while an anonymous row group has an empty tag and prints "anon" alone.
      std::string name;
      item->Element->GetTagName(name);
      line += " anon";
      if (!name.empty()) line += ":" + name;
    } else {
      line += " " + testing::BoxName(*item);
    }
  }
  std::string out = line + "\n";
  for (const auto& c : item->Children) out += Shape(c.get(), depth + 1);
  return out;
}

// Starting at body keeps the html line out of the expected texts and puts body at depth 0. Only
// direct children of the root are searched, and the root must exist because it is dereferenced at
// once. Without a body box the result is empty, which equals none of the expected trees.
std::string BodyShape(const TLaidOutDocument& laid) {
  const TTavraRenderItem* root = laid.Document->GetRootRenderItem();
  for (const auto& c : root->Children)
    if (c->Element && testing::BoxName(*c) == "body") return Shape(c.get());
  return "";
}

// Name becomes the last part of the test's name, so it must be unique in the table and a valid
// gtest name. Expected is compared whole, with the newline that Shape puts after the last box.
struct TTreeCase {
  const char* Name;
  const char* Html;
  const char* Expected;
};

// White space is treated by where it stands. A space before the first bare row stays directly
// under the table, a space between two rows goes into their shared row group, and a space between
// two blocks gives no box at all. A caption between rows does not split the group: both rows share
// one, and the caption follows it.
const TTreeCase kTrees[] = {
    {"BareRowsGetOneRowGroup", "<body><div id=t style=\"display:table\"> <div id=a style=\"display:table-row\"></div> <div id=b style=\"display:table-row\"></div></div>",
     "TTavraRenderBlockContext body\n"
     "  TTavraRenderTable div#t\n"
     "    TTavraRenderInline \" \"\n"
     "    TTavraRenderTablePart anon\n"
     "      TTavraRenderTableRow div#a\n"
     "      TTavraRenderInline \" \"\n"
     "      TTavraRenderTableRow div#b\n"},
    {"HeaderAndFooterStayAroundWrappedRows",
     "<body><div style=\"display:table\"><div id=h style=\"display:table-header-group\"></div><div id=a style=\"display:table-row\"></div><div id=b style=\"display:table-row\"></div>"
     "<div id=f style=\"display:table-footer-group\"></div></div>",
     "TTavraRenderBlockContext body\n"
     "  TTavraRenderTable div\n"
     "    TTavraRenderTablePart div#h\n"
     "    TTavraRenderTablePart anon\n"
     "      TTavraRenderTableRow div#a\n"
     "      TTavraRenderTableRow div#b\n"
     "    TTavraRenderTablePart div#f\n"},
    {"TextInARowGetsACell", "<body><div style=\"display:table\"><div id=r style=\"display:table-row\">x</div></div>",
     "TTavraRenderBlockContext body\n"
     "  TTavraRenderTable div\n"
     "    TTavraRenderTablePart anon\n"
     "      TTavraRenderTableRow div#r\n"
     "        TTavraRenderInlineContext anon:table_cell\n"
     "          TTavraRenderInline \"x\"\n"},
    {"CellsInADivGetRowGroupAndTable", "<body><div id=d><span id=c1 style=\"display:table-cell\"></span><span id=c2 style=\"display:table-cell\"></span></div>",
     "TTavraRenderBlockContext body\n"
     "  TTavraRenderBlockContext div#d\n"
     "    TTavraRenderTable anon\n"
     "      TTavraRenderTablePart anon\n"
     "        TTavraRenderTableRow anon\n"
     "          TTavraRenderInlineContext span#c1\n"
     "          TTavraRenderInlineContext span#c2\n"},
    {"CaptionBetweenRowsStaysWithTheTable", "<body><div style=\"display:table\"><div id=a style=\"display:table-row\"></div><div id=c style=\"display:table-caption\"></div><div id=b style=\"display:table-row\"></div></div>",
     "TTavraRenderBlockContext body\n"
     "  TTavraRenderTable div\n"
     "    TTavraRenderTablePart anon\n"
     "      TTavraRenderTableRow div#a\n"
     "      TTavraRenderTableRow div#b\n"
     "    TTavraRenderInlineContext div#c\n"},
    {"WhiteSpaceBetweenBlocksIsDroppedAndTextIsWrapped", "<body><div id=a></div> <div id=b></div>text<div id=c></div>",
     "TTavraRenderBlockContext body\n"
     "  TTavraRenderInlineContext div#a\n"
     "  TTavraRenderInlineContext div#b\n"
     "  TTavraRenderInlineContext anon\n"
     "    TTavraRenderInline \"text\"\n"
     "  TTavraRenderInlineContext div#c\n"},
};

// The fixture only carries the parameter type. The plain TEST cases below use the same suite name
// without deriving from it; the two do not clash because the parameterised suite runs as
// Documents/RenderTree.
class RenderTree : public ::testing::TestWithParam<TTreeCase> {};

TEST_P(RenderTree, TablesAndAnonymousBlocksAreRepaired) {
  TLaidOutDocument laid(GetParam().Html);
  EXPECT_EQ(BodyShape(laid), GetParam().Expected);
  // The list of table boxes does not outlive the build: cells were replaced and freed.
  EXPECT_TRUE(laid.Document->TableBoxes.empty());
}

// Naming cases by Name instead of by index keeps a test's name stable when the table is reordered.
INSTANTIATE_TEST_SUITE_P(Documents, RenderTree, ::testing::ValuesIn(kTrees),
                         [](const ::testing::TestParamInfo<TTreeCase>& info) { return info.param.Name; });

TEST(RenderTree, RebuildingFreesEveryAnonymousBoxOfTheLastBuild) {
  TLaidOutDocument laid(
      "<body><div>one<p></p>two<span>three<div>four</div>five</span></div>"
      "<div><span style=\"display:table-cell\">c</span></div><table><tr><td>x<div>y</div>z</td></tr></table>");
  // Anonymous elements sit in Elements beside the parsed ones, so a box left over from an earlier
  // build shows as a larger count. Both the count and the dump are taken after the first layout
  // and serve as the reference for every later build.
  const size_t elements = laid.Document->Elements.size();
  const std::string tree = laid.Dump();
  size_t anonymous = 0;
  for (const auto& e : laid.Document->Elements) anonymous += e->IsAnonymous ? 1 : 0;
  // Guards the test itself: without a good number of anonymous elements in the document, an
  // unchanged count would prove nothing.
  EXPECT_GE(anonymous, 8u);
  for (int i = 0; i < 100; ++i) {
    // The tree has to be invalidated before each Layout, so that the round exercises a fresh build
    // and not just new positions for the old boxes.
    laid.Document->InvalidateRenderTree();
    laid.Document->Layout(800);
    ASSERT_EQ(laid.Document->Elements.size(), elements) << i;
  }
  EXPECT_EQ(laid.Dump(), tree);
  // A restyle frees them too.
  laid.Document->Restyle();
  laid.Document->Layout(800);
  EXPECT_EQ(laid.Document->Elements.size(), elements);
  EXPECT_EQ(laid.Dump(), tree);
}

// With no root box, Layout must return a height of 0 and the dump must cope with a null root, even
// though the document holds a table with content.
TEST(RenderTree, RootWithoutDisplayGivesNoTree) {
  TLaidOutDocument laid("<html style=\"display:none\"><body><table><td>x</td></table>");
  EXPECT_EQ(laid.Document->GetRootRenderItem(), nullptr);
  EXPECT_EQ(laid.Document->Layout(800), 0);
  EXPECT_EQ(laid.Dump(), "");
}

// Reads the numbers back from the list_index attribute of the li elements, in the order of
// Elements. An item without the attribute gives "-", and each entry ends in a space, which is why
// the expected strings do too.
std::string ListIndexes(const TLaidOutDocument& laid) {
  std::string out;
  for (const auto& e : laid.Document->Elements) {
    std::string tag, index;
    e->GetTagName(tag);
    if (tag != "li") continue;
    e->GetAttr(index, "list_index", "-");
    out += index + " ";
  }
  return out;
}

TEST(RenderTree, ListItemsAreNumberedFromStart) {
  EXPECT_EQ(ListIndexes(TLaidOutDocument("<body><ol start=5><li>a<li>b<li>c</ol>")), "5 6 7 ");
  // A disc item gets no number but still counts.
  EXPECT_EQ(ListIndexes(TLaidOutDocument("<body><ol><li>a<li style=\"list-style-type:disc\">b<li>c</ol>")),
            "1 - 3 ");
  // A start that is not a number counts as 1.
  EXPECT_EQ(ListIndexes(TLaidOutDocument("<body><ol start=x><li>a</ol>")), "1 ");
}

// Counting past the largest 32-bit value repeats it instead of wrapping: from 2147483646 the
// second item reaches 2147483647 and the later ones stay there. The smallest value is a valid
// start and counts up as usual.
TEST(RenderTree, ListNumbersSaturate) {
  EXPECT_EQ(ListIndexes(TLaidOutDocument("<body><ol start=2147483646><li>a<li>b<li>c<li>d</ol>")),
            "2147483646 2147483647 2147483647 2147483647 ");
  EXPECT_EQ(ListIndexes(TLaidOutDocument("<body><ol start=-2147483648><li>a<li>b</ol>")),
            "-2147483648 -2147483647 ");
  // A start outside the 32-bit range is not clamped to the nearest limit but falls back to 1, as
  // 2147483648 does, although it is just one too large.
  EXPECT_EQ(ListIndexes(TLaidOutDocument("<body><ol start=99999999999><li>a</ol>")), "1 ");
  EXPECT_EQ(ListStartValue("2147483648"), 1);
  EXPECT_EQ(ListStartValue("-2147483649"), 1);
  EXPECT_EQ(ListStartValue("+12"), 12);
  EXPECT_EQ(ListStartValue(""), 1);
}

// Spans and divs alternate, 500 of each, so every div lies inside an inline box that has to be
// split around it. Running out of stack would end the whole test program, so getting through
// layout and the recursive dump is the real check; no exact tree is compared.
TEST(RenderTree, DeepDocumentsBuildAndLayOutWithinTheStack) {
  std::string html = "<body>";
  for (int i = 0; i < 1000; ++i) html += i % 2 ? "<div style=\"max-width:700px\">" : "<span>";
  html += "x";
  TLaidOutDocument laid(html);
  ASSERT_NE(laid.Document->GetRootRenderItem(), nullptr);
  EXPECT_FALSE(laid.Dump().empty());
}

}  // namespace
}  // namespace tavra
