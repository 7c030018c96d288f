/*
 * Exercises an HTML element directly: click dispatch, class and id interning, child list edits,
 * pseudo-class propagation, typed property lookup, anonymous boxes and state reset. Most cases
 * parse a short page, take elements from it by id or make loose ones, call them and compare their
 * public fields. The click case also needs a host, which elements find through a callback in the
 * registered document services and a pointer shared at file level. Both must be cleared before
 * that host goes out of scope.
 */
#include "tavra/dom/htmltag.h"

#include <gtest/gtest.h>

#include "tavra/host/container.h"
#include "tavra/style/matching.h"
#include "tests/tavra/support/elementtree.h"
#include "tests/tavra/support/nullhost.h"

namespace tavra {
namespace {

using testing::TestDocument;

// A host that records the clicks it is told of and claims those on one element.
class TClickHost : public testing::TNullHost {
 public:
  // In call order, so index 0 is the element clicked and later entries are its ancestors.
  std::vector<TTavraElement*> Clicked;
  // Null claims no element, so by default a click travels the whole way up.
  TTavraElement* Claims = nullptr;
  // The element is recorded before the answer is given, so the one that claims the click is in the
  // list too.
  bool ElementClicked(TTavraElement* element) override {
    Clicked.push_back(element);
    return element == Claims;
  }
};

// The container callback captures nothing, so it reaches the host on the test's stack through this
// pointer.
TClickHost* clickHost = nullptr;

TEST(HtmlTag, ClicksWalkUpUnlessTheHostClaimsThem) {
  TestDocument doc("<!DOCTYPE html><body><div id=d><p id=p><b id=b></b></p></div></body>");
  TClickHost host;
  clickHost = &host;
  // Start from the current services and change only Container, so the other entries stay as they
  // are.
  TTavraDocumentServices services = DocumentServices();
  services.Container = [](const TTavraDocument*) -> TTavraContainer* { return clickHost; };
  RegisterDocumentServices(services);
  TTavraHtmlTag* b = doc.ById("b");
  TTavraHtmlTag* p = doc.ById("p");
  TTavraHtmlTag* d = doc.ById("d");
  EXPECT_EQ(b->GetContainer(), &host);
  // The press comes first; the release with true then delivers the click, which b, p, d and the
  // body are each offered and refuse.
  b->OnLButtonDown();
  EXPECT_TRUE(b->OnLButtonUp(true));
  // Every element up to the body is offered the click; the root is not.
  ASSERT_EQ(host.Clicked.size(), 4u);
  EXPECT_EQ(host.Clicked[0], b);
  EXPECT_EQ(host.Clicked[1], p);
  EXPECT_EQ(host.Clicked[2], d);
  EXPECT_EQ(host.Clicked[3]->GetTag(), psid_body);
  host.Clicked.clear();
  // With p claiming, b is still asked first, and the walk ends at p: d and the body hear nothing.
  host.Claims = p;
  b->OnClick();
  EXPECT_EQ(host.Clicked, (std::vector<TTavraElement*>{b, p}));
  host.Clicked.clear();
  doc.Root()->OnClick();
  EXPECT_TRUE(host.Clicked.empty());
  // The host is declared after doc and so is destroyed first. With the callback gone, tearing down
  // the document cannot reach it through a dangling pointer.
  services.Container = nullptr;
  RegisterDocumentServices(services);
  clickHost = nullptr;
}

TEST(HtmlTag, ClassesAndIds) {
  TestDocument doc("<!DOCTYPE html><body>");
  auto* e = doc.Make<TTavraHtmlTag>();
  e->SetAttr("class", "b a  b");
  // Names keep their source order and repeats, and the double space adds no empty name.
  EXPECT_EQ(e->ClassNames, (std::vector<std::string>{"b", "a", "b"}));
  // The ids are sorted and each is there once: a repeated class is one class.
  std::vector<int32_t> ids{InternName("b"), InternName("a")};
  // Interned ids need not follow alphabetical order, so the expected list is sorted by number too.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(e->ClassIds, ids);
  // Setting the attribute again replaces both lists instead of adding to them.
  e->SetAttr("class", "c");
  EXPECT_EQ(e->ClassNames, std::vector<std::string>{"c"});
  EXPECT_EQ(e->ClassIds, std::vector<int32_t>{InternName("c")});
  e->SetAttr("class", "\"x y\" z");  // a quoted part stays one word
  EXPECT_EQ(e->ClassNames.size(), 2u);

  // Attribute lookup is exact; the class name is recognised in any case.
  auto* f = doc.Make<TTavraHtmlTag>();
  f->SetAttr("CLASS", "Foo");
  EXPECT_EQ(f->ClassNames, std::vector<std::string>{"Foo"});
  std::string v;
  f->GetAttr(v, "class", "none");
  EXPECT_EQ(v, "none");
  f->GetAttr(v, "CLASS", "none");
  EXPECT_EQ(v, "Foo");
  f->SetAttr("id", "");
  EXPECT_EQ(f->ElementId, InternName(""));
  // The id attribute is recognised in any case as well, while its value keeps its capital because
  // this document has a doctype.
  f->SetAttr("Id", "Bar");
  EXPECT_EQ(f->ElementId, InternName("Bar"));

  // Without a doctype the page is in quirks mode, where ids and classes are lowered before
  // interning: "Bar" is stored as "bar".
  TestDocument quirks("<html><body><div id=\"Bar\" class=\"Foo\"></div></body></html>");
  TTavraHtmlTag* div = quirks.Tags().back();
  EXPECT_EQ(div->ElementId, InternName("bar"));
  EXPECT_EQ(div->ClassIds, std::vector<int32_t>{InternName("foo")});
  TestDocument limited(
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"x\"><body><div class=\"Foo\"></div>");
  // Limited quirks mode must not lower names, so "Foo" stays "Foo" below.
  ASSERT_EQ(limited.Quirks(), 2);
  EXPECT_EQ(limited.Tags().back()->ClassIds, std::vector<int32_t>{InternName("Foo")});
}

TEST(HtmlTag, TreeOperationsAndChildIndex) {
  TestDocument doc("<!DOCTYPE html><body>");
  auto* p = doc.Make<TTavraHtmlTag>();
  auto* a = doc.Make<TTavraHtmlTag>();
  auto* b = doc.Make<TTavraHtmlTag>();
  auto* c = doc.Make<TTavraHtmlTag>();
  auto* stranger = doc.Make<TTavraHtmlTag>();
  EXPECT_FALSE(p->AppendChild(nullptr));
  // The list grows from {b} to {a, b} and, as a null reference means the end, to {a, b, c}.
  EXPECT_TRUE(p->AppendChild(b));
  EXPECT_TRUE(p->InsertChildBefore(a, b));
  EXPECT_TRUE(p->InsertChildBefore(c, nullptr));
  // The reference is not a child of p, so nothing is inserted and stranger stays without a parent.
  EXPECT_FALSE(p->InsertChildBefore(stranger, stranger));
  EXPECT_EQ(p->Children, (TTavraElementList{a, b, c}));
  EXPECT_EQ(a->GetParent(), p);
  EXPECT_EQ(stranger->GetParent(), nullptr);
  EXPECT_EQ(ChildIndex(*p, a), 0);
  EXPECT_EQ(ChildIndex(*p, b), 1);
  // The hint remembers where the last lookup succeeded. The next two lookups lie after and before
  // it, so the search has to work in both directions.
  EXPECT_EQ(p->ChildIndexHint, 1);
  EXPECT_EQ(ChildIndex(*p, c), 2);
  EXPECT_EQ(ChildIndex(*p, a), 0);
  EXPECT_EQ(ChildIndex(*p, stranger), -1);
  EXPECT_FALSE(p->RemoveChild(stranger));
  EXPECT_TRUE(p->RemoveChild(b));
  EXPECT_EQ(b->GetParent(), nullptr);
  EXPECT_EQ(p->Children, (TTavraElementList{a, c}));
  // Removing b moves c from 2 to 1; a hint left from the longer list must not bring back the old
  // index.
  EXPECT_EQ(ChildIndex(*p, c), 1);

  // Setting text drops the old children first, and empty text adds no text child in their place.
  p->SetText("");
  EXPECT_TRUE(p->Children.empty());
  p->SetText("hello");
  ASSERT_EQ(p->Children.size(), 1u);
  EXPECT_TRUE(p->Children[0]->IsText());
  std::string text;
  p->GetText(text);
  EXPECT_EQ(text, "hello");
}

TEST(HtmlTag, FocusHoverAndActiveFollowTheAncestors) {
  TestDocument doc("<!DOCTYPE html><body><div id=d><p id=p><b id=b></b></p></div></body>");
  TTavraHtmlTag* b = doc.ById("b");
  TTavraHtmlTag* p = doc.ById("p");
  TTavraHtmlTag* d = doc.ById("d");
  // The result tells whether the state changed, so the same call repeated returns false.
  EXPECT_TRUE(b->SetPseudoClass(psid_focus, true));
  EXPECT_FALSE(b->SetPseudoClass(psid_focus, true));
  EXPECT_TRUE(b->HasPseudoClass(psid_focus));
  for (TTavraHtmlTag* e : {b, p, d, doc.Root()}) EXPECT_TRUE(e->HasPseudoClass(psid_focus_within));
  EXPECT_TRUE(b->SetPseudoClass(psid_focus, false));
  for (TTavraHtmlTag* e : {b, p, d, doc.Root()}) EXPECT_FALSE(e->HasPseudoClass(psid_focus_within));

  EXPECT_TRUE(b->OnMouseOver());
  EXPECT_FALSE(b->OnMouseOver());
  EXPECT_TRUE(d->HasPseudoClass(psid_hover));
  EXPECT_TRUE(b->OnLButtonDown());
  EXPECT_TRUE(d->HasPseudoClass(psid_active));
  EXPECT_TRUE(b->OnLButtonUp(false));
  EXPECT_FALSE(d->HasPseudoClass(psid_active));
  // Pressed again and not released: leaving has to clear active as well as hover, along the
  // ancestors too.
  b->OnLButtonDown();
  EXPECT_TRUE(b->OnMouseLeave());
  EXPECT_FALSE(d->HasPseudoClass(psid_hover));
  EXPECT_FALSE(d->HasPseudoClass(psid_active));
  // Cleared states are removed from the list, so nothing is left after every set and clear above.
  EXPECT_EQ(b->PseudoClasses.size(), 0u);
}

TEST(HtmlTag, PropertyAccessors) {
  TestDocument doc("<!DOCTYPE html><body>");
  auto* parent = doc.Make<TTavraHtmlTag>();
  auto* child = doc.Make<TTavraHtmlTag>();
  // These are written straight into the computed fields with no declarations, so a child can get
  // them only by inheritance.
  parent->MutableCss().Visibility = 1;
  parent->MutableCss().Color = MakeWebColor(1, 2, 3, 255);
  parent->MutableCss().Width = MakeCssLength(cssUnitsPx, 40);
  parent->MutableCss().Cursor = "pointer";
  parent->MutableCss().Opacity = 0.5f;

  // Inherit without a parent: the default.
  child->Declarations.SetInherit(psid_visibility, false);
  EXPECT_EQ(child->GetIntProperty(psid_visibility, false, 7, &TTavraCssProperties::Visibility), 7);
  parent->AppendChild(child);
  EXPECT_EQ(child->GetIntProperty(psid_visibility, false, 7, &TTavraCssProperties::Visibility), 1);
  // Undeclared: inherited properties take the parent's field, others the default.
  EXPECT_EQ(child->GetIntProperty(psid_position, false, 0, &TTavraCssProperties::Position), 0);
  // The id selects the declaration and the member pointer selects the field. Reading Visibility
  // under another id still gives the parent's 1, because the flag says inherited.
  EXPECT_EQ(child->GetIntProperty(psid_user_select, true, 0, &TTavraCssProperties::Visibility), 1);
  EXPECT_TRUE(SameWebColor(child->GetColorProperty(psid_color, true, BlackColor(), &TTavraCssProperties::Color),
                           MakeWebColor(1, 2, 3, 255)));
  EXPECT_EQ(child->GetStringProperty(psid_cursor, true, "auto", &TTavraCssProperties::Cursor), "pointer");
  EXPECT_EQ(child->GetStringProperty(psid_content, false, "", &TTavraCssProperties::Content), "");
  // The parent's 0.5 is passed over, as opacity is asked for as not inherited.
  EXPECT_EQ(child->GetNumberProperty(psid_opacity, false, 1, &TTavraCssProperties::Opacity), 1);
  EXPECT_EQ(child->GetLengthProperty(psid_width, false, MakeKeywordLength(0), &TTavraCssProperties::Width).Keyword, 0);
  // Declared values of the getter's kind win; another kind does not count.
  child->Declarations.AddValue(psid_width, MakeLengthValue(MakeCssLength(cssUnitsPx, 12), false));
  EXPECT_EQ(child->GetLengthProperty(psid_width, false, MakeKeywordLength(0), &TTavraCssProperties::Width).Value, 12);
  // A string is no number, so the getter falls back to the default 1 until the number below is
  // added.
  child->Declarations.AddValue(psid_opacity, MakeStringValue("x", false));
  EXPECT_EQ(child->GetNumberProperty(psid_opacity, false, 1, &TTavraCssProperties::Opacity), 1);
  child->Declarations.AddValue(psid_opacity, MakeNumberValue(0.25f, false));
  EXPECT_EQ(child->GetNumberProperty(psid_opacity, false, 1, &TTavraCssProperties::Opacity), 0.25f);

  // Length lists are never inherited.
  TTavraCssLengthList dflt{MakeCssLength(cssUnitsPx, 1)};
  parent->Declarations.AddValue(psid_grid_template_columns,
                                MakeLengthListValue({MakeCssLength(cssUnitsPx, 5)}, false));
  // The getter returns a pointer, so comparing addresses shows that the default itself came back
  // and not the parent's list.
  EXPECT_EQ(child->GetLengthListProperty(psid_grid_template_columns, &dflt), &dflt);
  EXPECT_EQ(parent->GetLengthListProperty(psid_grid_template_columns, &dflt)->at(0).Value, 5);
}

TEST(HtmlTag, AnonymousBoxesAndNames) {
  TestDocument doc("<!DOCTYPE html><body><p id=p></p>");
  TTavraHtmlTag* p = doc.ById("p");
  const auto box = TTavraHtmlTag::CreateAnonymous(p, "display: block");
  // The link goes one way: the box knows its parent, but p does not list it as a child.
  EXPECT_EQ(box->GetParent(), p);
  EXPECT_TRUE(p->Children.empty());
  EXPECT_EQ(box->Tag, -1);
  std::string name;
  box->GetDebugName(name);
  EXPECT_EQ(name, "anon [html_tag]");
  // The string still holds the debug name, so an empty result shows that the call overwrites it.
  box->GetTagName(name);
  EXPECT_EQ(name, "");
  p->GetDebugName(name);
  EXPECT_EQ(name, "p [html_tag]");
  p->SetTagName("SECTION");
  EXPECT_EQ(p->GetTag(), psid_section);
  TTavraSizeF size{};
  p->MutableCss().Display = kDisplayBlock;
  // A block takes the whole 300 it is offered; an inline element reports 0 and overwrites the 300
  // left in size.
  p->GetContentSize(size, 300);
  EXPECT_EQ(size.Width, 300);
  p->MutableCss().Display = kDisplayInline;
  p->GetContentSize(size, 300);
  EXPECT_EQ(size.Width, 0);
}

TEST(HtmlTag, ResetStateClearsDeclarationsAndCounterBookkeeping) {
  // Made without a document, since the reset touches only the element's own state.
  TTavraHtmlTag e(nullptr);
  e.Declarations.AddValue(psid_opacity, MakeNumberValue(0.5f, false));
  // Even an empty map counts as state: the reset must free it and leave the pointer null.
  e.CounterResets = std::make_unique<std::map<int32_t, int32_t>>();
  e.Restyling = true;
  e.ResetState();
  EXPECT_FALSE(e.Declarations.HasProperty(psid_opacity));
  EXPECT_EQ(e.CounterResets, nullptr);
  EXPECT_FALSE(e.Restyling);
}

}  // namespace
}  // namespace tavra
