// Line boxes on their own (fit test, glued runs, re-flow, shifting, dropped spaces) with the
// render items of a laid-out paragraph, and the sizing of pictures and controls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavra/dom/element.h"
#include "tavra/dom/htmltag.h"
#include "tavra/layout/inlinecontext.h"
#include "tavra/layout/linebox.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

// The leaves and inline boxes of the first inline context, in tree order.
std::vector<TTavraRenderItem*> Leaves(TTavraRenderItem* root) {
  // Walks the tree depth first with an explicit stack. Children are pushed last to first, so the
  // first child is popped first and the result comes out in document order. The root itself is
  // left out, and it must not be null because its children are read without a check.
  std::vector<TTavraRenderItem*> out, stack{root};
  while (!stack.empty()) {
    TTavraRenderItem* item = stack.back();
    stack.pop_back();
    if (item != root) out.push_back(item);
    for (auto it = item->Children.rbegin(); it != item->Children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

// Searches the whole render tree and gives null when no inline context is found. Children are
// pushed first to last, so later siblings are visited earlier; a page with several inline contexts
// would yield one from the last branch that has any.
TTavraRenderItem* Context(const TLaidOutDocument& doc) {
  std::vector<TTavraRenderItem*> stack{doc.Document->GetRootRenderItem()};
  while (!stack.empty()) {
    TTavraRenderItem* item = stack.back();
    stack.pop_back();
    if (dynamic_cast<TTavraRenderInlineContext*>(item)) return item;
    for (auto& child : item->Children) stack.push_back(child.get());
  }
  return nullptr;
}

// An empty line whose top is 0 and whose font metrics are zeroed, so a test controls just the two
// ends that decide what fits.
TTavraLineBox MakeLine(float left, float right) {
  TTavraFontMetrics m{};
  return TTavraLineBox(MakeKeywordLength(0), 19.2f, m, 0, false, 0, left, right);
}

// Makes a new wrapper on each call. Several wrappers can refer to one render item, and Skip and
// Pos live on that render item, so adding a second wrapper for it changes what the first one
// shows.
std::unique_ptr<TTavraLineBoxItem> Plain(TTavraRenderItem* r) { return std::make_unique<TTavraLineBoxItem>(r); }

// aaaa(32) space(8) bbbb(32): bbbb ends at 72.
TEST(TavraLineBox, FitsHalfAPixelPastTheRightEnd) {
  TLaidOutDocument doc("<p>aaaa bbbb</p>");
  std::vector<TTavraRenderItem*> r = Leaves(Context(doc));
  ASSERT_EQ(r.size(), 3u);
  // With half a pixel of tolerance a right end of 71.5 reaches 72, which bbbb just needs, while
  // 71.4 reaches only 71.9 and refuses it.
  for (float right : {71.5f, 71.4f}) {
    TTavraLineBox line = MakeLine(0, right);
    line.AddItem(Plain(r[0]));
    line.AddItem(Plain(r[1]));
    // The trailing space counts as used width: 32 + 8.
    EXPECT_FLOAT_EQ(line.UsedWidth, 40);
    EXPECT_EQ(line.CanAdd(*Plain(r[2]), 0), right == 71.5f);
    EXPECT_TRUE(line.CanAdd(*Plain(r[2]), 1));  // nowrap
    EXPECT_TRUE(line.CanAdd(*Plain(r[2]), 2));  // pre
    // An end item is accepted even where the word is refused, so closing an inline box does not
    // force a break.
    EXPECT_TRUE(line.CanAdd(*std::make_unique<TTavraLbiEnd>(r[2]), 0));
  }
}

TEST(TavraLineBox, SpaceAtLineStartOrAfterSpaceIsDropped) {
  TLaidOutDocument doc("<p>aaaa bbbb</p>");
  std::vector<TTavraRenderItem*> r = Leaves(Context(doc));
  TTavraLineBox line = MakeLine(0, 500);
  // At the start of the line the space gets no entry, and Skip is set on its render item instead.
  line.AddItem(Plain(r[1]));
  EXPECT_TRUE(r[1]->Skip);
  EXPECT_TRUE(line.Items.empty());
  line.AddItem(Plain(r[0]));
  line.AddItem(Plain(r[1]));
  EXPECT_FALSE(r[1]->Skip);
  EXPECT_TRUE(line.EndsWithSpaceOrBreak());
  // The same render item is added again after itself. The line keeps its two entries, but Skip
  // flips back to true because the flag belongs to the shared render item.
  line.AddItem(Plain(r[1]));
  EXPECT_EQ(line.Items.size(), 2u);
  EXPECT_TRUE(r[1]->Skip);
}

TEST(TavraLineBox, ReflowMovesUntilAnItemNoLongerFits) {
  TLaidOutDocument doc("<p>aaaa bbbb</p>");
  std::vector<TTavraRenderItem*> r = Leaves(Context(doc));
  TTavraLineBox line = MakeLine(0, 200);
  for (int i = 0; i < 3; ++i) line.AddItem(Plain(r[static_cast<size_t>(i)]));
  // Between 0 and 100 the content still ends at 72, so nothing is carried over.
  EXPECT_TRUE(line.Reflow(0, 100).empty());
  EXPECT_EQ(line.Items.size(), 3u);
  // From 40, aaaa covers 40 to 72 and the space 72 to 80. Then bbbb would end at 112, past 100, so
  // it is returned to the caller in carried and no longer belongs to the line.
  TLineItems carried = line.Reflow(40, 100);
  EXPECT_FLOAT_EQ(r[0]->Pos.X, 40);
  EXPECT_FLOAT_EQ(r[1]->Pos.X, 72);
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0]->RenderItem(), r[2]);
  EXPECT_EQ(line.Items.size(), 2u);
  // Used width is measured from the line's left end, so it stays 40 although the items now end at
  // 80.
  EXPECT_FLOAT_EQ(line.UsedWidth, 40);
}

TEST(TavraLineBox, ShiftYMovesItemsStartsAndContinuesButNotEnds) {
  TLaidOutDocument doc("<p>x<b>aa</b></p>");
  std::vector<TTavraRenderItem*> r = Leaves(Context(doc));  // x, b, aa
  ASSERT_EQ(r.size(), 3u);
  TTavraLineBox line = MakeLine(0, 500);
  line.AddItem(Plain(r[0]));
  line.AddItem(std::make_unique<TTavraLbiStart>(r[1]));
  line.AddItem(std::make_unique<TTavraLbiContinue>(r[1]));
  line.AddItem(std::make_unique<TTavraLbiEnd>(r[1]));
  // Read before the shift, because the text's own offset in the line need not be zero.
  const float y0 = r[0]->Pos.Y;
  line.ShiftY(7);
  EXPECT_FLOAT_EQ(line.Top, 7);
  EXPECT_FLOAT_EQ(r[0]->Pos.Y, y0 + 7);
  EXPECT_FLOAT_EQ(line.Items[1]->Top(), 7);
  EXPECT_FLOAT_EQ(line.Items[2]->Top(), 7);
  EXPECT_FLOAT_EQ(line.Items[3]->Top(), 0);
}

// A word split across a bold start is one glued run when Hangul joins it; it moves down
// whole with the start item; a wbr between lets the line break.
TEST(TavraLineBox, GluedRunsMoveTogether) {
  // The three escaped bytes are a single Hangul character in UTF-8.
  TLaidOutDocument doc("<p>x ab<b>\xED\x95\x9C</b></p>");
  std::vector<TTavraRenderItem*> r = Leaves(Context(doc));  // x, space, ab, b, hangul
  ASSERT_EQ(r.size(), 5u);
  TTavraLineBox line = MakeLine(0, 500);
  for (int i = 0; i < 3; ++i) line.AddItem(Plain(r[static_cast<size_t>(i)]));
  line.AddItem(std::make_unique<TTavraLbiStart>(r[3]));
  std::unique_ptr<TLineItems> run;
  // A true result with a run means that the run was taken off the line and must be placed before
  // the new item. What stays is x and the space, 8 + 8 = 16 wide.
  EXPECT_TRUE(line.SplitGluedRun(*Plain(r[4]), run));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->size(), 2u);
  EXPECT_EQ((*run)[0]->RenderItem(), r[2]);
  EXPECT_EQ((*run)[1]->Kind(), likStart);
  EXPECT_FLOAT_EQ(line.UsedWidth, 16);

  // Glued to every plain item: nothing moves, later searches start past here.
  TTavraLineBox whole = MakeLine(0, 500);
  whole.AddItem(Plain(r[2]));
  // Here run still holds the list from the call above; it must come back null, since moving
  // everything would leave the line empty.
  EXPECT_TRUE(whole.SplitGluedRun(*Plain(r[4]), run));
  EXPECT_FALSE(run);
  EXPECT_EQ(whole.GlueFloor, 1);
  EXPECT_EQ(whole.Items.size(), 1u);

  TLaidOutDocument wbr("<p>x ab<wbr>\xED\x95\x9C</p>");
  std::vector<TTavraRenderItem*> w = Leaves(Context(wbr));  // x, space, ab, wbr, hangul
  ASSERT_EQ(w.size(), 5u);
  TTavraLineBox split = MakeLine(0, 500);
  for (int i = 0; i < 3; ++i) split.AddItem(Plain(w[static_cast<size_t>(i)]));
  split.AddItem(std::make_unique<TTavraLbiStart>(w[3]));
  split.AddItem(std::make_unique<TTavraLbiEnd>(w[3]));
  EXPECT_FALSE(split.SplitGluedRun(*Plain(w[4]), run));
}

// Carries the parsed sizes over to a tag built by hand, which has no style of its own from the
// page. Margins and borders are not copied.
void CopySizes(TTavraCssProperties& to, const TTavraCssProperties& from) {
  to.Width = from.Width;
  to.Height = from.Height;
  to.MinWidth = from.MinWidth;
  to.MaxWidth = from.MaxWidth;
  to.MinHeight = from.MinHeight;
  to.MaxHeight = from.MaxHeight;
  to.BoxSizing = from.BoxSizing;
  to.PaddingLeft = from.PaddingLeft;
  to.PaddingRight = from.PaddingRight;
  to.PaddingTop = from.PaddingTop;
  to.PaddingBottom = from.PaddingBottom;
  to.FontMetrics = from.FontMetrics;
}

// A picture of natural size nw x nh; a control of content size 30 x 20.
class TPicture : public TTavraHtmlTag {
 public:
  // The size is fixed and the second argument of GetContentSize is ignored, so the results depend
  // only on the style and these two numbers.
  TPicture(TTavraDocument* d, float w, float h) : TTavraHtmlTag(d), W(w), H(h) {}
  void GetContentSize(TTavraSizeF& size, float) override { size = {W, H}; }
  bool IsReplaced() const override { return true; }
  float W, H;
};

struct TSizeCase {
  const char* Style;
  float NaturalWidth, NaturalHeight;
  float Width, Height;
};

// Natural size 200 x 100 gives a 2:1 ratio: a width capped at 50 gives height 25, and a height of
// 40 gives width 80. A min-height of 80 raises the height from 50 without widening the picture.
// With a natural width of 0 there is no ratio, so the height stays 60.
const TSizeCase kPictureCases[] = {
    {"max-width:50px", 200, 100, 50, 25},
    {"height:40px", 200, 100, 80, 40},
    {"width:100px;min-height:80px", 200, 100, 100, 80},
    {"width:30px", 0, 60, 30, 60},
    {"", 200, 100, 200, 100},
    {"max-height:20px", 200, 100, 40, 20},
};

TEST(TavraRenderImage, Sizing) {
  for (const TSizeCase& c : kPictureCases) {
    SCOPED_TRACE(c.Style);
    // The i element only carries the style through the parser; the picture made below is what gets
    // laid out.
    TLaidOutDocument doc(std::string("<div style='width:500px'><i id=x style='") + c.Style + "'></i></div>");
    TTavraElement* styled = nullptr;
    for (TTavraRenderItem* item : Leaves(Context(doc)))
      if (item->Element) styled = item->Element;
    ASSERT_NE(styled, nullptr);
    TPicture picture(doc.Document.get(), c.NaturalWidth, c.NaturalHeight);
    picture.SetParent(styled->GetParent());
    CopySizes(picture.MutableCss(), styled->GetCss());
    TTavraRenderImage image(&picture);
    TTavraContainingBlock cb;
    cb.Init();
    cb.Width.Kind = cb.RenderWidth.Kind = skFixed;
    cb.Width.Value = cb.RenderWidth.Value = 500;
    const float outer = image.Layout(cb, nullptr, false, 3, 4);
    EXPECT_FLOAT_EQ(image.Pos.Width, c.Width);
    EXPECT_FLOAT_EQ(image.Pos.Height, c.Height);
    EXPECT_FLOAT_EQ(outer, c.Width);
    EXPECT_FLOAT_EQ(image.Pos.X, 3);
  }
}

TEST(TavraRenderInput, BorderBoxWidth) {
  // Border-box width includes the padding: 100 - 10 - 10 leaves 80 for the content, while Layout
  // returns the full 100. The height is the control's own 20.
  TLaidOutDocument doc("<div style='width:500px'><i style='box-sizing:border-box;width:100px;padding:0 10px'></i></div>");
  TTavraElement* styled = Leaves(Context(doc)).front()->Element;
  TPicture control(doc.Document.get(), 30, 20);
  // Without a parent the control would be the root, whose containing block loses its edges.
  control.SetParent(styled->GetParent());
  CopySizes(control.MutableCss(), styled->GetCss());
  TTavraRenderInput input(&control);
  TTavraContainingBlock cb;
  cb.Init();
  cb.Width.Kind = cb.RenderWidth.Kind = skFixed;
  cb.Width.Value = cb.RenderWidth.Value = 500;
  EXPECT_FLOAT_EQ(input.Layout(cb, nullptr, false, 0, 0), 100);
  EXPECT_FLOAT_EQ(input.Pos.Width, 80);
  EXPECT_FLOAT_EQ(input.Pos.Height, 20);
}

}  // namespace
}  // namespace tavra
