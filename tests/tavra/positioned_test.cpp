// Absolute, fixed, relative and sticky boxes, worked out by hand with the fixed-metric host
// (viewport 800 x 600): insets, auto sizes from both insets, centring with auto margins,
// static places, percentages against the padding box; the z-index order, the bounds of
// fixed boxes, the document extent and bounded work on deep nesting.
#include <gtest/gtest.h>

#include <string>

#include "tavra/dom/element.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/positioned.h"
#include "tavra/layout/renderitem.h"
#include "tavra/layout/scrollview.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

struct TPositionedCase {
  const char* Name;
  const char* Html;
  const char* Expected;
};

// Containing blocks are padding boxes: #rel's is 320 x 220 at (5, 5), #p's 300 x 100 at
// (5, 5); boxes without a positioned ancestor use the viewport from the document origin.
const TPositionedCase kCases[] = {
    {"InsetsSizesAndStaticPlaces",
     R"(<body style="margin:0"><div id=rel style="position:relative;width:300px;height:200px;padding:10px;margin:5px">)"
     R"(<div id=a style="position:absolute;left:10px;right:10px;height:20px"></div>)"
     R"(<div id=b style="position:absolute;right:0;bottom:0;width:50px;height:30px;margin:2px"></div>)"
     R"(<div id=c style="position:absolute;left:0;right:0;width:100px;margin:0 auto;height:10px"></div>)"
     R"(<div id=d style="position:absolute;top:50%;left:25%;width:10%;height:10%"></div>)"
     R"(<div id=s style="height:7px"></div><div id=e style="position:absolute;width:40px;height:4px"></div></div>)"
     R"(<div id=f style="position:fixed;right:0;bottom:0;width:100px;height:50px"></div>)"
     R"(<div id=r style="position:relative;left:10px;top:-5px;height:10px"></div>)",
     R"(html x=0 y=0 w=800 h=240
  body x=0 y=5 w=800 h=235
    div#rel x=5 y=5 w=320 h=220
      div#a x=15 y=15 w=300 h=20
      div#b x=273 y=193 w=50 h=30
      div#c x=115 y=15 w=100 h=10
      div#d x=85 y=115 w=32 h=22
      div#s x=15 y=15 w=300 h=7
      div#e x=15 y=22 w=40 h=4
    div#f x=700 y=550 w=100 h=50
    div#r x=10 y=225 w=800 h=10
)"},
    // a: too wide for both auto margins, so the left one is 0 and the right one -100.
    // b, c: vertical auto margins share the free space, also when it is negative.
    // d: left, right and width all set: right is ignored. e: max-height caps the height
    // that top and bottom give. f: shrinks to its content. h: the viewport, from the origin.
    {"AutoMarginsOverConstraintAndViewport",
     R"(<body style="margin:0"><div id=p style="position:relative;width:300px;height:100px;border:5px solid">)"
     R"(<div id=a style="position:absolute;left:0;right:0;width:400px;margin:0 auto;height:10px"></div>)"
     R"(<div id=b style="position:absolute;top:0;bottom:0;height:40px;margin:auto 0;width:10px"></div>)"
     R"(<div id=c style="position:absolute;top:0;bottom:0;height:140px;margin:auto 0;left:20px;width:10px"></div>)"
     R"(<div id=d style="position:absolute;left:10px;right:30px;width:50px;height:5px"></div>)"
     R"(<div id=e style="position:absolute;top:10px;bottom:10px;left:0;width:10px;max-height:50px"></div>)"
     R"(<div id=f style="position:absolute;left:10px;top:3px"><div id=g style="height:6px"></div></div></div>)"
     R"(<div id=h style="position:absolute;left:50%;top:10px;width:10px;height:10px"></div>)",
     R"(html x=0 y=0 w=800 h=110
  body x=0 y=0 w=800 h=110
    div#p x=0 y=0 w=310 h=110
      div#a x=5 y=5 w=400 h=10
      div#b x=5 y=35 w=10 h=40
      div#c x=25 y=-15 w=10 h=140
      div#d x=15 y=5 w=50 h=5
      div#e x=5 y=15 w=10 h=50
      div#f x=15 y=8 w=0 h=6
        div#g x=15 y=8 w=0 h=6
    div#h x=400 y=10 w=10 h=10
)"},
    // A fixed box inside a shifted, padded relative box keeps viewport coordinates, and so
    // do its children and the absolute box placed in its padding box; a box resized by its
    // insets lays its content out again at the new width.
    {"FixedBoxAndResizedContent",
     R"(<body style="margin:0"><div style="position:relative;left:30px;top:40px;margin:20px;padding:7px">)"
     R"(<div id=f style="position:fixed;left:10px;top:20px;width:100px;height:50px;padding:2px">)"
     R"(<div id=g style="height:5px;margin-left:3px"></div>)"
     R"(<div id=big style="position:absolute;left:0;top:0;width:300px;height:300px"></div></div>)"
     R"(<div id=k style="height:10px"></div></div>)"
     R"(<div style="position:relative;width:300px;height:60px"><div id=a style="position:absolute;left:10px;right:10px;height:50px"><div id=in style="height:5px"></div></div></div>)",
     R"(html x=0 y=0 w=800 h=124
  body x=0 y=20 w=800 h=104
    div x=50 y=60 w=760 h=24
      div#f x=10 y=20 w=104 h=54
        div#g x=15 y=22 w=97 h=5
        div#big x=10 y=20 w=300 h=300
      div#k x=57 y=67 w=746 h=10
    div x=0 y=64 w=300 h=60
      div#a x=10 y=64 w=280 h=50
        div#in x=10 y=64 w=280 h=5
)"},
};

TEST(PositionedLayout, BoxTreesEqualHandComputedTables) {
  for (const TPositionedCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TLaidOutDocument laid(c.Html);
    EXPECT_EQ(laid.Dump(), c.Expected);
  }
}

TTavraRenderItem* BoxOf(TLaidOutDocument& laid, const std::string& id) {
  for (const auto& e : laid.Document->Elements) {
    std::string value;
    e->GetAttr(value, "id", "");
    if (value == id) return e->FirstRenderItem();
  }
  return nullptr;
}

std::string Ids(const std::vector<TTavraRenderItem*>* list) {
  std::string out;
  if (list)
    for (const TTavraRenderItem* box : *list) {
      std::string id;
      box->Element->GetAttr(id, "id", "");
      out += id + " ";
    }
  return out;
}

// Boxes are filed with their nearest positioned ancestor in document order, then ordered
// by z-index; equal ones keep document order, and 2.5 counts as 2, 3.5 as 4.
TEST(PositionedLayout, ListsAreFiledAndOrderedByZIndex) {
  TLaidOutDocument laid(
      R"(<body><div id=a style="position:relative;z-index:4"><div id=a1 style="position:absolute;z-index:-1"></div><div><div id=a2 style="position:relative"></div></div></div>)"
      R"(<div id=b style="position:relative;z-index:2"></div><div id=c style="position:absolute;z-index:2"></div>)"
      R"(<div id=d style="position:sticky"></div><div id=e style="position:relative;z-index:-3"></div>)");
  const TTavraRenderItem* root = laid.Document->GetRootRenderItem();
  EXPECT_EQ(Ids(root->PositionedBoxes.get()), "e d b c a ");
  EXPECT_EQ(Ids(BoxOf(laid, "a")->PositionedBoxes.get()), "a1 a2 ");
  EXPECT_FALSE(root->Positioned);
  EXPECT_TRUE(BoxOf(laid, "d")->Positioned);

  auto& z = BoxOf(laid, "b")->Element->MutableCss().ZIndexLength;
  z = MakeCssLength(cssUnitsNone, 2.5);
  BoxOf(laid, "c")->Element->MutableCss().ZIndexLength = MakeCssLength(cssUnitsNone, 2.5);
  BoxOf(laid, "a")->Element->MutableCss().ZIndexLength = MakeCssLength(cssUnitsNone, 1.5);
  laid.Document->Layout(800);
  EXPECT_EQ(Ids(laid.Document->GetRootRenderItem()->PositionedBoxes.get()), "e d a b c ");
}

// Mend: the fixed-box list is emptied on every layout, also when no fixed box is left;
// the bounds hold what overflows visibly from the fixed box.
TEST(PositionedLayout, FixedBoxListIsRebuiltOnEveryLayout) {
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div id=f style="position:fixed;left:10px;top:20px;width:100px;height:50px;padding:2px"><div style="position:absolute;left:0;top:0;width:300px;height:300px"></div></div>)");
  ASSERT_EQ(laid.Document->FixedBoxes.size(), 1u);
  const TTavraPosition r = laid.Document->FixedBoxes[0];
  EXPECT_EQ(r.X, 10);
  EXPECT_EQ(r.Y, 20);
  EXPECT_EQ(r.Width, 300);
  EXPECT_EQ(r.Height, 300);
  laid.Document->Layout(800);
  EXPECT_EQ(laid.Document->FixedBoxes.size(), 1u);
  BoxOf(laid, "f")->Element->MutableCss().Position = kPositionStatic;
  for (const auto& e : laid.Document->Elements)
    if (e->GetCss().Position == kPositionAbsolute) e->MutableCss().Position = kPositionStatic;
  laid.Document->Layout(800);
  EXPECT_TRUE(laid.Document->FixedBoxes.empty());
}

// Mend: coordinates come from the one helper: the child of a placed fixed box is in
// viewport coordinates whatever the fixed box's ancestors are, and an absolute box in a
// scrolled container keeps its place in the containing block's padding box.
TEST(PositionedLayout, DocumentCoordinatesOfFixedAndScrolledBoxes) {
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="margin:50px;position:relative;left:7px"><div id=f style="position:fixed;left:3px;top:4px;width:10px;height:10px"><div id=g style="height:2px"></div></div></div>)"
      R"(<div id=k style="position:relative;height:100px;padding:5px"><div id=s style="overflow:auto;height:40px"><div style="height:300px"></div><div id=a style="position:absolute;left:1px;top:2px;width:3px;height:4px"></div></div></div>)");
  const TTavraPosition g = DocumentPosition(BoxOf(laid, "g"));
  EXPECT_EQ(g.X, 3);
  EXPECT_EQ(g.Y, 4);
  TTavraRenderItem* s = BoxOf(laid, "s");
  ASSERT_NE(s->ScrollView, nullptr);
  EXPECT_EQ(s->ScrollView->ContentHeight, 300);
  const TTavraPosition k = DocumentPosition(BoxOf(laid, "k"));
  TTavraPosition a = DocumentPosition(BoxOf(laid, "a"));
  EXPECT_EQ(a.X, k.X - 5 + 1);
  EXPECT_EQ(a.Y, k.Y - 5 + 2);
  s->ScrollView->ScrollYBy(50);
  laid.Document->Layout(800);
  a = DocumentPosition(BoxOf(laid, "a"));
  EXPECT_EQ(a.Y, k.Y - 5 + 2);
  EXPECT_EQ(s->ScrollView->ScrollY(), 50);
}

// A box that clips extends the document by its own box only; one that scrolls also gets a
// scroll view sized by its content; a fixed box's own box adds nothing.
TEST(PositionedLayout, DocumentExtent) {
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="height:10px"></div><div id=o style="overflow:hidden;height:20px;width:50px"><div style="height:500px;width:900px"></div></div>)"
      R"(<div id=sc style="overflow:auto;height:20px;width:50px"><div style="height:70px;width:90px"></div></div>)"
      R"(<div style="position:fixed;left:0;top:900px;width:2000px;height:10px"></div>)");
  EXPECT_EQ(laid.Document->ContentWidth, 800);
  EXPECT_EQ(laid.Document->ContentHeight, 50);
  const TTavraScrollView* view = BoxOf(laid, "sc")->ScrollView.get();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->ContentWidth, 90);
  EXPECT_EQ(view->ContentHeight, 70);
  EXPECT_EQ(view->ViewWidth, 50);
  EXPECT_EQ(view->ViewHeight, 20);
  EXPECT_EQ(BoxOf(laid, "o")->ScrollView, nullptr);
}

struct TStickyCase {
  const char* Id;
  float Y;  // canvas y of the parent's content origin
  float Dy;
};

// #t: top 0, 100 down a parent 300 high (it never leaves the parent: at most 180 down);
// #u: bottom 0, 700 down a parent 1000 high, in a viewport 600 high.
const TStickyCase kStickyCases[] = {
    {"t", 0, 0},    {"t", -150, 50}, {"t", -290, 180}, {"t", -400, 180},
    {"u", 0, -120}, {"u", -200, 0},  {"u", 100, -220},
};

TEST(PositionedLayout, StickyOffsets) {
  TLaidOutDocument laid(
      R"(<body style="margin:0"><div style="height:300px"><div style="height:100px"></div><div id=t style="position:sticky;top:0;height:20px"></div></div>)"
      R"(<div style="height:1000px"><div style="height:700px"></div><div id=u style="position:sticky;bottom:0;height:20px"></div></div>)");
  for (const TStickyCase& c : kStickyCases) {
    SCOPED_TRACE(std::string(c.Id) + " at " + std::to_string(c.Y));
    const TTavraPointF d = StickyOffset(*BoxOf(laid, c.Id), 800, 600, 0, c.Y);
    EXPECT_FLOAT_EQ(d.Y, c.Dy);
    EXPECT_FLOAT_EQ(d.X, 0);
  }
}

// Deep nesting of positioned boxes: no recursion on the stack, and each box is laid out
// again only once for its insets.
TEST(PositionedLayout, DeeplyNestedBoxesCostLinearWork) {
  auto lay = [](int depth) {
    std::string html = "<body style=\"margin:0\">";
    for (int i = 0; i < depth; ++i) html += "<div style=\"position:absolute;left:1px;right:1px;top:1px\">";
    LayoutStats() = {};
    TLaidOutDocument laid(html);
    return LayoutStats().Layouts;
  };
  const uint64_t a = lay(300), b = lay(600);
  EXPECT_LE(b, 2 * a + 10);
  EXPECT_LE(b, 10u * 600);
}

}  // namespace
}  // namespace tavra
