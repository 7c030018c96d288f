/*
 * Checks elements on small trees: which render item each display value gives, the display
 * predicates, counter scopes, generated content and restyling limited to what changed. The trees
 * come from TestDocument, either parsed from HTML and looked up by id or made one by one and
 * joined with AppendChild. The display tests write styles straight into MutableCss and need no
 * style sheet. Two tests install global hooks, for table boxes and for generated content, and set
 * them to null at the end so that they do not reach into later tests.
 */
#include "tavra/dom/element.h"
#include "tavra/layout/renderitem.h"

#include <gtest/gtest.h>

#include <limits>

#include "tavra/dom/htmltag.h"
#include "tavra/layout/elementitems.h"
#include "tavra/style/matching.h"
#include "tests/tavra/support/elementtree.h"

namespace tavra {
namespace {

using testing::TestDocument;

// Records whether layout asked it for a render item.
class Probe : public TTavraHtmlTag, public TTavraRenderItemMaker {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  std::unique_ptr<TTavraRenderItem> CreateRenderItem(TTavraRenderItem* parent) override {
    asked = true;
    return CreateDisplayRenderItem(*this, parent);
  }
  // Counts instead of restyling. The base class is not called, so a probe's styles and recorded
  // selectors stay as the test set them.
  void ReapplyStyles() override { ++reapplied; }
  bool asked = false;
  int reapplied = 0;
};

// Global because the hook that fills it is a lambda without captures. The pointers do not own
// their items, which die at the end of each case, so the list is cleared before the next one.
std::vector<TTavraRenderItem*> tableBoxes;

TEST(Element, RenderItemsByDisplay) {
  TestDocument doc("<!DOCTYPE html><body>");
  TTavraDocumentServices services = DocumentServices();
  services.AddTableBox = [](TTavraDocument*, TTavraRenderItem* item) { tableBoxes.push_back(item); };
  RegisterDocumentServices(services);
  struct TCase {
    uint8_t Display;
    const char* Kind;  // null: no item
    bool TableBox;
  } cases[] = {
      {kDisplayNone, nullptr, false},          {kDisplayBlock, "TTavraRenderBlock", false},
      {kDisplayInline, "TTavraRenderInline", false}, {kDisplayInlineBlock, "TTavraRenderBlock", false},
      {kDisplayInlineTable, "TTavraRenderTable", true}, {kDisplayListItem, "TTavraRenderBlock", false},
      {kDisplayTable, "TTavraRenderTable", true},   {kDisplayTableCaption, "TTavraRenderBlock", true},
      {kDisplayTableCell, "TTavraRenderBlock", true}, {kDisplayTableColumn, "TTavraRenderTablePart", true},
      {kDisplayTableColumnGroup, "TTavraRenderTablePart", true},
      {kDisplayTableFooterGroup, "TTavraRenderTablePart", true},
      {kDisplayTableHeaderGroup, "TTavraRenderTablePart", true}, {kDisplayTableRow, "TTavraRenderTableRow", true},
      {kDisplayTableRowGroup, "TTavraRenderTablePart", true}, {kDisplayInlineText, "TTavraRenderInline", false},
      {kDisplayFlex, "TTavraRenderFlex", false},    {kDisplayInlineFlex, "TTavraRenderFlex", false},
      {kDisplayGrid, "TTavraRenderGrid", false},    {kDisplayInlineGrid, "TTavraRenderGrid", false},
      {kDisplayFlowRoot, "TTavraRenderBlock", false}, {21, nullptr, false},
  };
  for (const auto& c : cases) {
    tableBoxes.clear();
    auto* e = doc.Make<TTavraHtmlTag>();
    e->MutableCss().Display = c.Display;
    auto* child = doc.Make<Probe>();
    // A block child reports no table box of its own, so the count checked below belongs to the
    // parent alone: 1 for a table part, 0 for a block.
    child->MutableCss().Display = kDisplayBlock;
    e->AppendChild(child);
    const auto item = CreateElementRenderItem(*e, nullptr);
    if (!c.Kind) {
      EXPECT_EQ(item, nullptr) << int(c.Display);
      EXPECT_FALSE(child->asked) << "a hidden element's children get no item";
      continue;
    }
    ASSERT_NE(item, nullptr) << int(c.Display);
    EXPECT_STREQ(item->KindName(), c.Kind) << int(c.Display);
    EXPECT_EQ(item->GetElement(), e);
    ASSERT_EQ(item->Children.size(), 1u);
    EXPECT_EQ(item->Children[0]->GetParent(), item.get());
    EXPECT_EQ(item->Children[0]->GetElement(), child);
    EXPECT_EQ(tableBoxes.size(), c.TableBox ? 1u : 0u) << int(c.Display);
  }
  services.AddTableBox = nullptr;
  RegisterDocumentServices(services);
}

TEST(Element, DisplayPredicatesAndFormattingContexts) {
  TestDocument doc("<!DOCTYPE html><body>");
  auto* parent = doc.Make<TTavraHtmlTag>();
  auto* child = doc.Make<TTavraHtmlTag>();
  parent->AppendChild(child);
  parent->MutableCss().Display = kDisplayBlock;
  child->MutableCss().Display = kDisplayBlock;
  EXPECT_FALSE(child->EstablishesBfc());
  EXPECT_TRUE(parent->EstablishesBfc());  // the root
  // Here the child stays a plain block. The parent alone makes it a flex or grid item, which gives
  // it a formatting context of its own.
  for (uint8_t d : {kDisplayFlex, kDisplayInlineFlex, kDisplayGrid, kDisplayInlineGrid}) {
    parent->MutableCss().Display = d;
    EXPECT_TRUE(child->EstablishesBfc()) << int(d);
  }
  parent->MutableCss().Display = kDisplayBlock;
  // Overflow and then float are each put back before the next property changes, so that every
  // expectation here has a single cause.
  child->MutableCss().Overflow = 1;
  EXPECT_TRUE(child->EstablishesBfc());
  child->MutableCss().Overflow = 0;
  child->MutableCss().Float = TTavraElementFloat::efLeft;
  EXPECT_TRUE(child->EstablishesBfc());
  EXPECT_TRUE(child->IsFloated());
  child->MutableCss().Float = TTavraElementFloat::efNone;
  child->MutableCss().Position = kPositionAbsolute;
  EXPECT_TRUE(child->EstablishesBfc());
  EXPECT_FALSE(child->IsInFlow());
  EXPECT_TRUE(child->IsPositioned());
  // Relative positioning keeps the box in the flow and, unlike absolute, starts no new formatting
  // context.
  child->MutableCss().Position = kPositionRelative;
  EXPECT_TRUE(child->IsInFlow());
  EXPECT_FALSE(child->EstablishesBfc());

  struct TCase {
    uint8_t Display;
    bool Inline, Atomic, Block;
  } cases[] = {
      {kDisplayInline, true, false, false},       {kDisplayInlineBlock, true, true, false},
      {kDisplayInlineTable, true, true, false},   {kDisplayInlineText, true, false, false},
      {kDisplayInlineFlex, true, true, false},    {kDisplayInlineGrid, true, true, false},
      {kDisplayBlock, false, false, true},        {kDisplayListItem, false, false, true},
      {kDisplayTable, false, false, true},        {kDisplayFlex, false, false, true},
      {kDisplayGrid, false, false, true},         {kDisplayFlowRoot, false, false, true},
      {kDisplayTableCell, false, false, false},   {kDisplayNone, false, false, false},
  };
  for (const auto& c : cases) {
    child->MutableCss().Display = c.Display;
    // The flags follow a pattern: an atomic inline is also inline-level, and no display in the
    // table is both inline-level and block-level. A table cell and none are neither.
    EXPECT_EQ(child->IsInlineLevel(), c.Inline) << int(c.Display);
    EXPECT_EQ(child->IsAtomicInline(), c.Atomic) << int(c.Display);
    EXPECT_EQ(child->IsBlockLevel(), c.Block) << int(c.Display);
  }
  child->MutableCss().Display = kDisplayNone;
  EXPECT_TRUE(child->IsSkippable());
  EXPECT_FALSE(child->IsInFlow());
}

TEST(Element, CountersFindTheirScopeAndSaturate) {
  TestDocument doc("<!DOCTYPE html><body><ol id=o><li id=a></li><li id=b><p id=p></p></li></ol></body>");
  const int32_t item = StringToId("item");
  TTavraHtmlTag* o = doc.ById("o");
  TTavraHtmlTag* a = doc.ById("a");
  TTavraHtmlTag* b = doc.ById("b");
  TTavraHtmlTag* p = doc.ById("p");
  // No scope yet: the counter is made on the parent.
  a->IncrementCounter(item, 1);
  int32_t v = 0;
  const TTavraElement* holder = nullptr;
  ASSERT_TRUE(p->FindCounterScope(item, holder, v));
  EXPECT_EQ(holder, o);
  EXPECT_EQ(v, 1);
  b->IncrementCounter(item, 1);
  EXPECT_EQ(p->CounterText("item", ""), "2");
  b->SetCounter(item, 7);  // a nested scope
  // The nearest scope wins: 7 on b becomes 9, and the 2 on o is untouched. CountersText then joins
  // both from the outside in, giving 2.9.
  p->IncrementCounter(item, 2);
  EXPECT_EQ(p->CounterText("item", "decimal"), "9");
  EXPECT_EQ(p->CountersText({"item", "\".\""}), "2.9");
  // Without a separator the result is empty, while an unknown counter reads as 0 and does not
  // fail.
  EXPECT_EQ(p->CountersText({"item"}), "");
  EXPECT_EQ(p->CountersText({"other", "."}), "0");
  // A preceding sibling's counter is in scope.
  a->SetCounter(StringToId("s"), 4);
  EXPECT_EQ(b->CounterText("s", ""), "4");
  // Saturation instead of overflow.
  b->SetCounter(item, std::numeric_limits<int32_t>::max());
  // 2147483647 + 5 does not fit in 32 bits and signed overflow is undefined in C++, so the value
  // has to stop at the limit. The same holds below for the lowest value less 1.
  p->IncrementCounter(item, 5);
  EXPECT_EQ(p->CounterText("item", ""), "2147483647");
  b->SetCounter(item, std::numeric_limits<int32_t>::min());
  p->IncrementCounter(item, -1);
  EXPECT_EQ(p->CounterText("item", ""), "-2147483648");
  b->FreeCounters();
  EXPECT_EQ(b->Counters, nullptr);
}

// Stands in for the factory a document registers. It gives ownership to the document and returns a
// plain pointer, taken before the move empties e. It does not link the element to a parent;
// AddBefore and AddAfter do that.
TTavraElement* MakeGenerated(TTavraDocument* document, bool before) {
  auto e = std::make_unique<TTavraHtmlTag>(document);
  e->Tag = before ? psid__tag_before : psid__tag_after;
  TTavraElement* raw = e.get();
  DocumentServices().AddElement(document, std::move(e));
  return raw;
}

TEST(Element, GeneratedContentGoesFirstOrLast) {
  TestDocument doc("<!DOCTYPE html><body><p id=p><b></b></p><i id=i></i>");
  TTavraHtmlTag* p = doc.ById("p");
  // Without a factory (a real document registers its own, and one may have run before).
  RegisterGeneratedContentFactory(nullptr);
  EXPECT_EQ(p->AddBefore(), nullptr);
  RegisterGeneratedContentFactory(MakeGenerated);
  TTavraElement* before = p->AddBefore();
  TTavraElement* after = p->AddAfter();
  ASSERT_EQ(p->Children.size(), 3u);
  EXPECT_EQ(p->Children.front(), before);
  EXPECT_EQ(p->Children.back(), after);
  EXPECT_EQ(p->FindBefore(false), before);
  EXPECT_EQ(p->FindAfter(false), after);
  TTavraHtmlTag* i = doc.ById("i");
  // The flag says whether to create: false just looks and finds nothing, true adds the missing
  // element, which is then the one child of i.
  EXPECT_EQ(i->FindBefore(false), nullptr);
  TTavraElement* only = i->FindBefore(true);
  ASSERT_EQ(i->Children.size(), 1u);
  EXPECT_EQ(i->Children[0], only);
  // A ::before element's counter increment without a scope lands on its element's parent.
  only->IncrementCounter(StringToId("g"), 3);
  EXPECT_EQ(i->GetParent()->Counters->at(StringToId("g")), 3);
  RegisterGeneratedContentFactory(nullptr);
}

TEST(Element, RestyleOnlyWhereUsedSelectorsChange) {
  TestDocument doc("<!DOCTYPE html><body>");
  auto* root = doc.Make<Probe>();
  auto* a = doc.Make<Probe>();
  auto* b = doc.Make<Probe>();
  root->SetTagName("div");
  a->SetTagName("a");
  b->SetTagName("a");
  root->AppendChild(a);
  root->AppendChild(b);
  const auto hover = ParseSelectorText("a:hover");
  for (Probe* e : {a, b}) {
    e->UsedSelectors = std::make_unique<std::vector<TTavraUsedSelector>>();
    // The false is the remembered match result: a:hover did not match when it was recorded. A
    // change is a difference between this and a new match.
    e->UsedSelectors->emplace_back(hover[0].get(), false);
  }
  EXPECT_FALSE(RefreshChangedStyles(*root));
  a->OnMouseOver();
  EXPECT_TRUE(UsedSelectorsChanged(*a));
  EXPECT_FALSE(UsedSelectorsChanged(*b));
  EXPECT_FALSE(UsedSelectorsChanged(*root));  // none recorded
  // The checks above altered nothing, so the walk from root still finds a out of date. It restyles
  // that one and reports true.
  EXPECT_TRUE(RefreshChangedStyles(*root));
  EXPECT_EQ(a->reapplied, 1);
  EXPECT_EQ(b->reapplied, 0);
  EXPECT_EQ(root->reapplied, 0);
}

TEST(Element, BaseDefaults) {
  TTavraElement e(nullptr);
  // Starts non-empty so that the test shows GetDebugName replacing the text, not adding to it.
  std::string s = "x";
  e.GetDebugName(s);
  EXPECT_EQ(s, "element");
  EXPECT_EQ(e.GetId(), -1);
  EXPECT_EQ(e.GetTag(), -1);
  e.GetAttr(s, "a", "dflt");
  EXPECT_EQ(s, "dflt");
  e.GetCursor(s, 0, 0);
  EXPECT_EQ(s, "auto");
  EXPECT_FALSE(e.AppendChild(&e));
  EXPECT_EQ(e.GetCss().Display, kDisplayInline);
  EXPECT_TRUE(e.IsRoot());
  EXPECT_EQ(e.UsedSelectors, nullptr);
  EXPECT_EQ(e.Counters, nullptr);
  const auto list = ParseSelectorText("*");
  EXPECT_EQ(MatchSelector(e, *list[0], true), 0);  // only tags match
}

}  // namespace
}  // namespace tavra
