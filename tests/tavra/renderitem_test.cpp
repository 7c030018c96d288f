#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tavra/dom/htmltag.h"
#include "tavra/layout/blocks.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/floats.h"
#include "tavra/layout/scrollview.h"
#include "tavra/layout/table.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

// The box tree without coordinates.
std::string Names(const std::string& dump) {
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line)) out += line.substr(0, line.find(" x=")) + "\n";
  return out;
}

TTavraRenderItem* ItemBoxOf(TLaidOutDocument& laid, const std::string& id) {
  for (const auto& e : laid.Document->Elements) {
    std::string value;
    e->GetAttr(value, "id", "");
    if (value == id) return e->FirstRenderItem();
  }
  return nullptr;
}

TEST(RenderItems, InlineBoxIsSplitAroundEveryBlockItHolds) {
  // The nested inline is split too; what follows its block comes before the outer box's
  // later children in the last part.
  TLaidOutDocument laid(
      "<body><div><span id=s>a<div id=b1></div>b<span id=i>c<div id=b2></div>d</span>e</span></div>");
  EXPECT_EQ(Names(laid.Dump()),
            "html\n  body\n    div\n"
            "      (anonymous)\n        (line)\n        span#s\n          (fragment)\n          \"a\"\n"
            "      div#b1\n"
            "      (anonymous)\n        (line)\n        span#s\n          (fragment)\n          \"b\"\n"
            "          span#i\n            (fragment)\n            \"c\"\n"
            "      div#b2\n"
            "      (anonymous)\n        (line)\n        span#s\n          (fragment)\n"
            "          span#i\n            (fragment)\n            \"d\"\n          \"e\"\n");
}

TEST(RenderItems, SpanOfManyBlocksSplitsInOnePass) {
  std::string html = "<body style=\"margin:0\"><div id=d><span>";
  const int k = 300;
  for (int i = 0; i < k; ++i) html += "t<div style=\"height:1px\"></div>";
  html += "</span></div>";
  TLaidOutDocument laid(html);
  const TTavraRenderItem* d = ItemBoxOf(laid, "d");
  ASSERT_NE(d, nullptr);
  // k blocks, k inline parts holding the text before them and the empty part after the
  // last block, each part wrapped in an anonymous block.
  ASSERT_EQ(d->Children.size(), static_cast<size_t>(2 * k + 1));
  EXPECT_TRUE(d->Children.back()->Element->IsAnonymous);
  ASSERT_EQ(d->Children.back()->Children.size(), 1u);
  EXPECT_TRUE(d->Children.back()->Children[0]->Children.empty());
  for (int i = 0; i < k; ++i) {
    const TTavraRenderItem& part = *d->Children[static_cast<size_t>(2 * i)];
    ASSERT_TRUE(part.Element->IsAnonymous) << i;
    ASSERT_EQ(part.Children.size(), 1u);
    ASSERT_EQ(part.Children[0]->Children.size(), 1u);
    // Each part before a block is one 19.2 px line of "t"; each block is 1 px high.
    EXPECT_NEAR(d->Children[static_cast<size_t>(2 * i + 1)]->Pos.Y, 20.2 * i + 19.2, 0.05) << i;
  }
  // The part after the last block holds an empty span: its line is dropped.
  EXPECT_NEAR(d->Pos.Height, 20.2 * k, 0.05);
}

TEST(RenderItems, TableInternalBoxesHaveNoMargins) {
  TLaidOutDocument laid(
      R"(<body><table><tr id=r style="margin:10px;padding:2px"><td id=c style="margin:7px;padding:3px">x</td></tr></table>)");
  for (const char* id : {"r", "c"}) {
    TTavraRenderItem* box = ItemBoxOf(laid, id);
    ASSERT_NE(box, nullptr) << id;
    EXPECT_EQ(box->Margins.Width() + box->Margins.Height(), 0) << id;
    box->ResolveEdges(500);
    EXPECT_EQ(box->Margins.Width() + box->Margins.Height(), 0) << id;
    EXPECT_GT(box->Paddings.Left, 0) << id;
  }
}

TEST(RenderItems, PercentEdgesResolveAgainstTheWidthAndToZeroWhenMeasuring) {
  TLaidOutDocument laid(R"(<body><div id=d style="margin:10% 5%;padding-top:20%"></div>)");
  TTavraRenderItem* box = ItemBoxOf(laid, "d");
  ASSERT_NE(box, nullptr);
  box->ResolveEdges(200);
  EXPECT_EQ(box->Margins.Top, 20);
  EXPECT_EQ(box->Margins.Left, 10);
  EXPECT_EQ(box->Paddings.Top, 40);
  TTavraContainingBlock cb;
  cb.Init();
  cb.Width = {300, skFixed};
  cb.SizeMode = 4;
  TTavraFormattingContext context;
  box->DoLayout(cb, &context, false, 0, 0);
  EXPECT_EQ(box->Margins.Top, 0);
  EXPECT_EQ(box->Paddings.Top, 0);
  // An imposed width without measuring keeps the edges resolved before.
  box->ResolveEdges(100);
  cb.SizeMode = 1;
  box->DoLayout(cb, &context, false, 0, 0);
  EXPECT_EQ(box->Margins.Top, 10);
}

TEST(RenderItems, WebkitAlignmentPlacesBlocksWhateverTheirMargins) {
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="width:500px;text-align:-webkit-right"><div id=b style="width:300px;height:5px"></div></div><div style="width:500px;text-align:-webkit-center"><div id=c style="width:300px;height:5px;margin-left:3px"></div></div>)");
  EXPECT_EQ(ItemBoxOf(laid, "b")->Margins.Left, 200);
  EXPECT_EQ(ItemBoxOf(laid, "b")->Margins.Right, 0);
  EXPECT_EQ(ItemBoxOf(laid, "c")->Margins.Left, 100);
  EXPECT_EQ(ItemBoxOf(laid, "c")->Margins.Right, 100);
}

TEST(RenderItems, RelativeOffsetAppliesOncePerLayout) {
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="height:200px"><div id=r style="position:relative;bottom:5%;height:5px"></div></div>)");
  TTavraRenderItem* r = ItemBoxOf(laid, "r");
  EXPECT_EQ(DocumentBorderBox(r).Y, -10);
  TTavraContainingBlock cb;
  cb.Init();
  cb.Height = {200, skFixed};
  r->ApplyRelativeOffset(cb);
  EXPECT_EQ(DocumentBorderBox(r).Y, -10);
  laid.Document->Layout(800);
  EXPECT_EQ(DocumentBorderBox(r).Y, -10);
}

TEST(RenderItems, BaselineOfAPlainBoxIsItsBorderBottom) {
  TTavraRenderItem box(nullptr);
  box.Pos = MakePosition(0, 0, 10, 20);
  box.Margins = {1, 1, 4, 8};
  box.Paddings = {0, 0, 2, 3};
  box.Borders = {0, 0, 1, 1};
  EXPECT_EQ(box.GetFirstBaseline(), 4 + 1 + 2 + 20 + 3 + 1);
  EXPECT_EQ(box.GetLastBaseline(), box.GetFirstBaseline());
}

// Table parts hold their children in the table's coordinates; a scrolled box moves its
// content by its offsets. One helper answers for every caller.
TEST(DocumentCoordinates, CellsCountTheTableOnceAndScrollOffsetsCount) {
  auto table = std::make_unique<TTavraRenderTable>(nullptr);
  table->Pos = MakePosition(100, 50, 400, 300);
  auto* group = static_cast<TTavraRenderItem*>(table->AddChild(std::make_unique<TTavraRenderTablePart>(nullptr)));
  group->Pos = MakePosition(0, 20, 400, 200);
  auto* row = group->AddChild(std::make_unique<TTavraRenderTableRow>(nullptr));
  row->Pos = MakePosition(0, 60, 400, 40);
  auto* cell = row->AddChild(std::make_unique<TTavraRenderBlockContext>(nullptr));
  cell->Pos = MakePosition(210, 62, 100, 30);  // relative to the table's content box
  auto* inner = cell->AddChild(std::make_unique<TTavraRenderBlockContext>(nullptr));
  inner->Pos = MakePosition(5, 6, 50, 10);
  inner->Paddings = {1, 1, 1, 1};
  EXPECT_EQ(DocumentPosition(row).Y, 50 + 60);
  EXPECT_EQ(DocumentPosition(cell).X, 100 + 210);
  EXPECT_EQ(DocumentPosition(cell).Y, 50 + 62);
  EXPECT_EQ(DocumentPosition(inner).X, 100 + 210 + 5);
  EXPECT_EQ(DocumentPosition(inner).Y, 50 + 62 + 6);
  EXPECT_EQ(inner->AbsolutePosition().Y, DocumentPosition(inner).Y);
  EXPECT_EQ(DocumentBorderBox(inner).X, 100 + 210 + 5 - 1);
  cell->ScrollView = std::make_unique<TTavraScrollView>(0, 0, 100, 30, 300, 130);
  cell->ScrollView->ScrollYBy(40);
  cell->ScrollView->ScrollXBy(15);
  EXPECT_EQ(DocumentPosition(inner).X, 100 + 210 + 5 - 15);
  EXPECT_EQ(DocumentPosition(inner).Y, 50 + 62 + 6 - 40);
  // The scrolled box itself does not move.
  EXPECT_EQ(DocumentPosition(cell).Y, 50 + 62);
  EXPECT_EQ(TTavraDocument::AbsoluteX(inner), 100 + 210 + 5 - 15);
}

TEST(RenderItems, WordBoxesCarryNoLayoutMemory) {
  // A page has a box for every word: the memory of layouts lives out of line, is made only
  // for boxes laid out through DoLayout, which text runs never are, and is let go when the
  // layout is done.
  static_assert(sizeof(TTavraLayoutMemoEntry) * TTavraLayoutMemo::kEntries > 512, "the memory this guards against");
  EXPECT_LE(sizeof(TTavraRenderInline), 152u);  // 160 bytes a word with the allocator's header
  TLaidOutDocument laid("<body><p id=p>one two three <span>four five</span> six</p><div id=d>seven</div>");
  size_t runs = 0, blocks = 0;
  std::vector<const TTavraRenderItem*> pending{laid.Document->GetRootRenderItem()};
  while (!pending.empty()) {
    const TTavraRenderItem* item = pending.back();
    pending.pop_back();
    if (dynamic_cast<const TTavraRenderInline*>(item)) ++runs;
    else if (item->Element && item->Element->GetCss().Display == kDisplayBlock) ++blocks;
    // What a layout remembered is of no use to the next one, which starts afresh.
    EXPECT_EQ(item->Memo, nullptr) << item->KindName();
    for (const auto& child : item->Children) pending.push_back(child.get());
  }
  EXPECT_GE(runs, 12u);  // six words, five spaces, the span and the word in the div
  EXPECT_GE(blocks, 3u);
}

}  // namespace
}  // namespace tavra
