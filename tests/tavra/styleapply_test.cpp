/*
 * Checks how the master sheet, HTML attributes, page sheet, style attribute and user sheet come
 * together on the elements of a document. Most tests build a document from an HTML string, find
 * elements by id, and read their declared or computed values. Some then move the hover or restyle,
 * since rules that are applied again must keep their rank. Two hooks plug test code into the
 * document: one makes table cells that read old attributes, the other makes the boxes for ::before
 * and ::after. The last test calls the attribute number readers directly, with no document.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavra/css/stylesheet.h"
#include "tavra/document/document.h"
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tests/tavra/support/documenttest.h"

namespace tavra {
namespace {

using testing::TStyledDocument;

// A cell that honours bgcolor, width and align the way legacy table cells do.
class TTestCell : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  // The background goes in as a normal declaration, not an important one, so page rules can still
  // override it. The empty default marks a missing attribute, which adds nothing.
  void ParseOwnAttributes() override {
    std::string v;
    GetAttr(v, "bgcolor", "");
    if (!v.empty()) Declarations.AddPropertyText(psid_background_color, LegacyColorToCss(v), std::string(), false);
    GetAttr(v, "width", "");
    if (!v.empty()) AddLengthFromHtml(psid_width, v);
    GetAttr(v, "align", "");
    if (!v.empty()) AddAlignFromHtml(v);
  }
};

// Returning nullptr leaves the tag to the document's own element creation. The caller takes over
// the new cell.
TTavraElement* MakeCells(const std::string& tag, TTavraDocument* document) {
  return tag == "td" ? new TTestCell(document) : nullptr;
}

// A styled document whose td elements are TTestCell.
class TCellDocument : public TStyledDocument {
 public:
  // The base class first builds a document from empty text. The real one replaces it only after
  // MakeElement is set, because the hook must be in place before the cells are parsed.
  explicit TCellDocument(const std::string& html, std::string_view master = {})
      : TStyledDocument("", " ") {
    Host.MakeElement = MakeCells;
    Document = TTavraDocument::CreateFromHtml(html, &Host, master, {});
  }
};

// Reads the declared value, before inheritance or computing. EXPECT_NE does not stop the function,
// so the second null check is what prevents a crash when the id is not found.
TTavraWebColor Declared(const TTavraHtmlTag* tag, int32_t id) {
  EXPECT_NE(tag, nullptr);
  if (!tag) return {};
  const TTavraPropertyValue& v = tag->Declarations.GetProperty(id);
  EXPECT_EQ(v.Kind, vkColor) << IdToString(id);
  return v.Color;
}

TEST(StyleApply, PageRuleBeatsBgcolorBeforeAndAfterAHoverReapplication) {
  TCellDocument d(
      "<style>td.blue { background-color: blue } tr:hover { color: rgb(0, 128, 0) }</style>"
      "<table><tr id=row><td id=c class=blue bgcolor=red>x</td><td id=c2 bgcolor=red>y</td>"
      "<td id=c3 bgcolor=red style='background-color: lime'>z</td></tr></table>");
  // Each cell is tested on the channel that its winning colour fills: blue from the page rule, red
  // from the attribute alone, green from the lime in the style attribute. A red attribute that
  // wrongly won would leave blue or green at 0.
  auto check = [&](const char* when) {
    EXPECT_EQ(Declared(d.ById("c"), psid_background_color).Blue, 255) << when;
    EXPECT_EQ(Declared(d.ById("c2"), psid_background_color).Red, 255) << when;
    EXPECT_EQ(Declared(d.ById("c3"), psid_background_color).Green, 255) << when;
  };
  check("first build");
  EXPECT_EQ(d.Css("row").Color.Green, 0);
  // Hovering the cell counts as hovering its row too, so tr:hover matches and the cells are styled
  // afresh.
  EXPECT_TRUE(d.Document->SetHovered(d.ById("c")));
  EXPECT_EQ(d.Css("row").Color.Green, 128);
  EXPECT_EQ(d.Css("c").Color.Green, 128);  // inherited from the hovered row
  check("hovered");
  EXPECT_TRUE(d.Document->SetHovered(nullptr));
  EXPECT_EQ(d.Css("row").Color.Green, 0);
  check("after leaving");
}

TEST(StyleApply, PresentationalAttributesSitBetweenTheUserAgentAndThePage) {
  TCellDocument d(
      "<style>td.w { width: 50px }</style><table><tr>"
      "<td id=a width=30%>a</td><td id=b class=w width=20>b</td><td id=c class=w width=20 style='width: 7px'>c</td>"
      "<td id=al align=CENTER>d</td></tr></table>",
      "td { width: 99px; text-align: right }");
  EXPECT_EQ(d.Css("a").Width.Units, cssUnitsPercentage);  // the attribute beats the master sheet
  EXPECT_EQ(d.Css("a").Width.Value, 30);
  EXPECT_EQ(d.Css("b").Width.Value, 50);  // the page beats the attribute
  EXPECT_EQ(d.Css("c").Width.Value, 7);   // the style attribute beats both
  // The attribute has to beat the master sheet's text-align: right, and CENTER in capitals must be
  // understood.
  EXPECT_EQ(d.Css("al").TextAlign, 4);    // -webkit-center
}

// The second argument is the master sheet and the third the user sheet. Important beats normal
// whatever the sheet. Between two important values the page beats the master sheet, and the user
// sheet beats both the page and the style attribute.
TEST(StyleApply, ImportanceDecidesAcrossSheets) {
  TStyledDocument master("<style>p { color: blue }</style><p id=p>x</p>", "p { color: red !important }");
  EXPECT_EQ(master.Css("p").Color.Red, 255);
  TStyledDocument page("<style>p { color: blue !important }</style><p id=p>x</p>", "p { color: red !important }");
  EXPECT_EQ(page.Css("p").Color.Blue, 255);
  TStyledDocument user("<style>p { color: blue !important }</style><p id=p style='color: lime'>x</p>", {},
                       "p { color: red !important }");
  EXPECT_EQ(user.Css("p").Color.Red, 255);
}

TEST(StyleApply, UnmatchedMediaIsRecordedButNotApplied) {
  TStyledDocument d("<style>@media print { p { color: red } } p { margin-top: 3px }</style><p id=p>x</p>");
  const TTavraHtmlTag* p = d.ById("p");
  ASSERT_TRUE(p && p->UsedSelectors);
  int32_t unapplied = 0, applied = 0;
  // The conditional yields one of the two counters itself, not a copy, so the increment lands on
  // the right one.
  for (const TTavraUsedSelector& used : *p->UsedSelectors) (used.Applied ? applied : unapplied)++;
  EXPECT_EQ(unapplied, 1);
  EXPECT_GE(applied, 2);  // the master p rule and the page rule
  EXPECT_EQ(d.Css("p").Color.Red, 0);
  EXPECT_EQ(d.Css("p").MarginTop.Value, 3);
}

TEST(StyleApply, HoverRuleFollowsThePointerFromAnchorToAnchor) {
  TStyledDocument d("<style>a:hover { color: rgb(255, 0, 0) }</style><a id=a1 href=x>1</a><a id=a2 href=y>2</a>");
  for (const char* id : {"a1", "a2"}) {
    const TTavraHtmlTag* a = d.ById(id);
    ASSERT_TRUE(a && a->UsedSelectors);
    bool recorded = false;
    // The hover rule must be on record for both anchors before the pointer touches either of them.
    for (const TTavraUsedSelector& used : *a->UsedSelectors) recorded |= !used.Applied;
    EXPECT_TRUE(recorded) << id;
  }
  // The link colour has no red in it, so a red of 255 later on can only come from the hover rule.
  const uint8_t linkRed = d.Css("a1").Color.Red;
  EXPECT_EQ(linkRed, 0);
  d.Document->SetHovered(d.ById("a1"));
  EXPECT_EQ(d.Css("a1").Color.Red, 255);
  EXPECT_EQ(d.Css("a2").Color.Red, 0);
  // Moving straight to the second anchor must undo the first in the same call.
  d.Document->SetHovered(d.ById("a2"));
  EXPECT_EQ(d.Css("a1").Color.Red, 0);
  EXPECT_EQ(d.Css("a2").Color.Red, 255);
}

TEST(StyleApply, UnpreparedSheetIsWalkedInItsOwnOrder) {
  TStyledDocument d("<div id=d class=k><p id=p class=a>x</p><p id=q>y</p></div>", " ");
  TTavraStylesheet sheet;
  // For the p element, .a sets 5px and the p rule then sets 1px. The later rule wins although a
  // class outranks a tag name.
  sheet.AddCss(".a { margin-top: 5px } p { margin-top: 1px } #q { margin-top: 9px } .zz { margin-top: 2px }",
               std::string(), 0);
  ASSERT_FALSE(sheet.Indexed());
  d.Document->Root->ApplyStylesheet(sheet);
  // Applying the sheet only changes declarations. They must be computed again before Css() shows
  // them.
  d.Document->Root->ComputeStyles(true);
  EXPECT_EQ(d.Css("p").MarginTop.Value, 1);  // source order, not specificity
  EXPECT_EQ(d.Css("q").MarginTop.Value, 9);
  EXPECT_EQ(d.Css("d").MarginTop.Value, 0);
}

// 2em at font size 16 is 32. A second computation must start from the declarations and not from
// the previous result, and var(--x) must resolve to 4px again.
TEST(StyleApply, StyleAttributeTwiceChangesNothing) {
  TStyledDocument d("<div id=d style='margin-left: 2em; --x: 4px; padding-left: var(--x)'>x</div>");
  TTavraHtmlTag* div = d.ById("d");
  ASSERT_NE(div, nullptr);
  EXPECT_EQ(d.Css("d").MarginLeft.Value, 32);
  EXPECT_EQ(d.Css("d").PaddingLeft.Value, 4);
  div->ComputeStyles(true);
  EXPECT_EQ(d.Css("d").MarginLeft.Value, 32);
  EXPECT_EQ(d.Css("d").PaddingLeft.Value, 4);
}

// The raw pointer is saved before the move, because the document owns the box from then on.
TTavraElement* MakeGeneratedBox(TTavraDocument* document, bool before) {
  auto box = std::make_unique<TTavraHtmlTag>(document);
  box->SetTagName(before ? "-tag-before" : "-tag-after");
  TTavraElement* raw = box.get();
  DocumentServices().AddElement(document, std::move(box));
  return raw;
}

TEST(StyleApply, PseudoElementRulesCreateStyleAndRemoveGeneratedBoxes) {
  // The factory is global, so it is set before the document is built and reset only after the
  // inner block has destroyed that document.
  RegisterGeneratedContentFactory(MakeGeneratedBox);
  {
    TStyledDocument d(
        "<style>p::before { content: 'x'; color: rgb(255, 0, 0) } p.n::before { content: none }"
        " p::after { color: rgb(0, 0, 255) }</style><p id=a>t</p><p id=b class=n>u</p>");
    const TTavraElementList& a = d.ById("a")->GetChildren();
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a.front()->GetTag(), psid__tag_before);
    EXPECT_EQ(a.front()->GetCss().Color.Red, 255);
    EXPECT_EQ(a.back()->GetTag(), psid__tag_after);  // a rule without content still makes the box
    EXPECT_EQ(a.back()->GetCss().Color.Blue, 255);
    const TTavraElementList& b = d.ById("b")->GetChildren();
    ASSERT_FALSE(b.empty());
    EXPECT_NE(b.front()->GetTag(), psid__tag_before);  // content none took it away again
    // The count covers the whole document, so a box left behind by a restyle would raise it.
    const size_t count = d.Document->Elements.size();
    for (int i = 0; i < 3; ++i) d.Document->Restyle();
    EXPECT_EQ(d.Document->Elements.size(), count);  // each restyle frees the boxes it makes anew
    EXPECT_EQ(d.ById("a")->GetChildren().front()->GetCss().Color.Red, 255);
  }
  RegisterGeneratedContentFactory(nullptr);
}

TEST(StyleApply, HtmlNumberReaders) {
  // Surrounding blanks and a trailing unit are accepted. A minus sign, a text without digits and a
  // number above 2147483647 are refused.
  struct TInt {
    const char* Text;
    bool Ok;
    int32_t Value;
  } ints[] = {{" 12px", true, 12}, {"\t7\n", true, 7}, {"-5", false, 0}, {"", false, 0},
              {"px", false, 0},    {"99999999999", false, 0}, {"2147483647", true, 2147483647}};
  for (const TInt& c : ints) {
    int32_t v = -1;
    EXPECT_EQ(TTavraHtmlTag::ParseHtmlInteger(c.Text, v), c.Ok) << c.Text;
    // The value is compared only on success, as nothing is asked of it after a refusal.
    if (c.Ok) {
      EXPECT_EQ(v, c.Value) << c.Text;
    }
  }
  // A second decimal point spoils the whole text, and a percent sign needs a number before it.
  struct TLen {
    const char* Text;
    bool Ok;
    float Value;
    bool Percent;
  } lengths[] = {{"50%", true, 50, true}, {" 1.5px ", true, 1.5f, false}, {"1.5.2", false, 0, false},
                 {"-3", false, 0, false}, {"%", false, 0, false},         {"0", true, 0, false}};
  for (const TLen& c : lengths) {
    float v = -1;
    bool percent = false;
    EXPECT_EQ(TTavraHtmlTag::ParseHtmlLength(c.Text, v, percent), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(v, c.Value) << c.Text;
      EXPECT_EQ(percent, c.Percent) << c.Text;
    }
  }
  float v;
  bool percent;
  // Unlike ParseHtmlLength, which accepts 0 above, this reader refuses it.
  EXPECT_FALSE(TTavraHtmlTag::ParseHtmlNonZeroLength("0", v, percent));
}

}  // namespace
}  // namespace tavra
