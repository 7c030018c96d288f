// The legacy attributes of table, tr, td and th as the computed style sees them, and the
// children a table accepts.
#include <gtest/gtest.h>

#include <string>

#include "tavra/base/stringid.h"
#include "tavra/dom/eltable.h"
#include "tests/tavra/support/documenttest.h"

namespace tavra {
namespace {

using testing::TStyledDocument;

// These are compared directly with the Style byte of a computed border, so they have to keep the
// position each keyword has in the CSS border-style list, where none comes first and outset tenth.
constexpr uint8_t kNone = 0, kSolid = 4, kInset = 8, kOutset = 9;
// text-align indices: left;right;center;justify;-webkit-center;-webkit-left;-webkit-right
constexpr uint8_t kAlignLeft = 0, kAlignCenter = 2, kAlignWebkitCenter = 4, kAlignWebkitRight = 6;

// Maps a keyword such as auto to -1, so an unset length can't pass for a real 0. The unit is
// dropped: 50% would come back as 50, which is why the percentage width further down checks
// UnitKind as well.
float Px(const TTavraCssLength& l) { return l.IsKeyword() ? -1 : l.NumberValue(); }

// Every case is parsed and styled as a fresh document. The attribute has two effects: its number
// becomes the width of the table's own border with an outset style, while the cells only get an
// inset style. A value of 0 must switch off both, whereas a missing or non-numeric value counts as
// 1.
TEST(TableElements, BorderAttributeReachesTableAndCells) {
  struct TCase {
    const char* Attr;
    float TableWidth;
    uint8_t TableStyle, CellStyle;
  };
  const TCase cases[] = {
      {"border", 1, kOutset, kInset},       // no value: one pixel
      {"border=3", 3, kOutset, kInset},     //
      {"border=0", 0, kNone, kNone},        //
      {"border=thick", 1, kOutset, kInset}  // no number: one pixel
  };
  for (const TCase& c : cases) {
    TStyledDocument d(std::string("<table id=t ") + c.Attr + "><tr><td id=c>x</td></tr></table>");
    const TTavraCssProperties& t = d.Css("t");
    EXPECT_EQ(Px(t.BorderLeft.Width), c.TableWidth) << c.Attr;
    EXPECT_EQ(Px(t.BorderBottom.Width), c.TableWidth) << c.Attr;
    EXPECT_EQ(t.BorderTop.Style, c.TableStyle) << c.Attr;
    EXPECT_EQ(d.Css("c").BorderLeft.Style, c.CellStyle) << c.Attr;
  }
  // Without the attribute the cells keep no border style and the table none at all.
  TStyledDocument plain("<table id=t><tr><td id=c>x</td></tr></table>");
  EXPECT_EQ(plain.Css("t").BorderTop.Style, kNone);
  EXPECT_EQ(plain.Css("c").BorderTop.Style, kNone);
}

// Nests one table inside a cell of another, with the attributes on the outer one only. Cell a must
// take 4 from its table, while b, although a descendant of the same table, belongs to inner and
// keeps the default.
TEST(TableElements, CellPaddingAndSpacingReachOnlyTheirOwnTable) {
  TStyledDocument d(
      "<table id=outer cellpadding=4 cellspacing=7><tr><td id=a>"
      "<table id=inner><tr><td id=b>x</td></tr></table></td></tr></table>");
  EXPECT_EQ(Px(d.Css("a").PaddingLeft), 4);
  EXPECT_EQ(Px(d.Css("a").PaddingBottom), 4);
  EXPECT_EQ(Px(d.Css("b").PaddingLeft), 1);  // the user-agent sheet's padding
  EXPECT_EQ(Px(d.Css("outer").BorderSpacingX), 7);
  EXPECT_EQ(Px(d.Css("outer").BorderSpacingY), 7);
  // border-spacing is an inherited CSS property, so inner would show 7 if nothing gave it a value
  // of its own.
  EXPECT_EQ(Px(d.Css("inner").BorderSpacingX), 2);
  EXPECT_EQ(FindTable(d.ById("b")), d.ById("inner"));
  EXPECT_EQ(FindTable(d.ById("a")), d.ById("outer"));
  // The search starts above the element it is given: outer is itself a table, yet with no table
  // around it the result is null.
  EXPECT_EQ(FindTable(d.ById("outer")), nullptr);
}

// A rules value other than none collapses the borders, even groups, which draws no line on the
// cells. Rows are separated by horizontal lines, so ROWS shows up on the top side and cols on the
// left. The upper-case spelling checks that the value is matched without regard to case.
TEST(TableElements, RulesCollapseAndRuleTheCells) {
  struct TCase {
    const char* Rules;
    uint8_t Collapse;  // 0 collapse, 1 separate
    uint8_t Left, Top;
  };
  const TCase cases[] = {{"all", 0, kSolid, kSolid},
                         {"ROWS", 0, kNone, kSolid},
                         {"cols", 0, kSolid, kNone},
                         {"groups", 0, kNone, kNone},
                         {"none", 1, kNone, kNone}};
  for (const TCase& c : cases) {
    TStyledDocument d(std::string("<table id=t rules=") + c.Rules + "><tr><td id=c>x</td></tr></table>");
    EXPECT_EQ(d.Css("t").BorderCollapse, c.Collapse) << c.Rules;
    EXPECT_EQ(d.Css("c").BorderLeft.Style, c.Left) << c.Rules;
    EXPECT_EQ(d.Css("c").BorderTop.Style, c.Top) << c.Rules;
    // A width is only worth checking where a top line is drawn, which here means all and ROWS.
    if (c.Top == kSolid) {
      EXPECT_EQ(Px(d.Css("c").BorderTop.Width), 1) << c.Rules;
    }
  }
}

// The table starts with border=2, so each side is outset until frame takes its style away. For
// hsides the left and right sides must read none while top and bottom stay outset.
TEST(TableElements, FrameRemovesSidesOfABorderedTable) {
  struct TCase {
    const char* Frame;
    bool Left, Right, Top, Bottom;  // side keeps its style
  };
  const TCase cases[] = {{"hsides", false, false, true, true}, {"vsides", true, true, false, false},
                         {"above", false, false, true, false}, {"below", false, false, false, true},
                         {"void", false, false, false, false}, {"lhs", true, true, true, true},
                         {"box", true, true, true, true}};
  for (const TCase& c : cases) {
    TStyledDocument d(std::string("<table id=t border=2 frame=") + c.Frame + "><tr><td>x</td></tr></table>");
    const TTavraCssProperties& t = d.Css("t");
    // The box value keeps all four sides but turns them solid, so the style expected on a kept
    // side depends on the case.
    const uint8_t kept = std::string(c.Frame) == "box" ? kSolid : kOutset;
    EXPECT_EQ(t.BorderLeft.Style, c.Left ? kept : kNone) << c.Frame;
    EXPECT_EQ(t.BorderRight.Style, c.Right ? kept : kNone) << c.Frame;
    EXPECT_EQ(t.BorderTop.Style, c.Top ? kept : kNone) << c.Frame;
    EXPECT_EQ(t.BorderBottom.Style, c.Bottom ? kept : kNone) << c.Frame;
  }
}

TEST(TableElements, SizesAlignAndColours) {
  TStyledDocument d(
      "<table id=t width=0 height=0 align=CENTER bgcolor=00ff00><tr id=r align=right height=30 valign=bottom>"
      "<td id=a>x</td><th id=b>y</th><td id=c align=center width=50% height=0>z</td></tr>"
      "<tr><th id=h>w</th><td id=l>v</td></tr></table>"
      "<table id=u width=120><tr><td>q</td></tr></table>");
  const TTavraCssProperties& t = d.Css("t");
  // A keyword here means that no width was declared. The same 0 is dropped for the table's width
  // but kept for its height.
  EXPECT_TRUE(t.Width.IsKeyword());  // 0 ignored
  EXPECT_FALSE(t.Height.IsKeyword());
  EXPECT_EQ(Px(t.Height), 0);  // 0 declared
  // Centring a table is done with auto margins on both sides, not with text-align.
  EXPECT_TRUE(t.MarginLeft.IsKeyword());
  EXPECT_TRUE(t.MarginRight.IsKeyword());
  EXPECT_EQ(Px(d.Css("u").Width), 120);
  EXPECT_EQ(Px(d.Css("r").Height), 30);
  EXPECT_EQ(d.Css("a").TextAlign, kAlignWebkitRight);  // from the row
  EXPECT_EQ(d.Css("b").TextAlign, kAlignWebkitRight);
  EXPECT_EQ(d.Css("c").TextAlign, kAlignWebkitCenter);  // its own
  // With no align on the cell or its row, a header cell has the plain center index 2, distinct
  // from the -webkit-center index 4 that an align attribute produces.
  EXPECT_EQ(d.Css("h").TextAlign, kAlignCenter);
  EXPECT_EQ(d.Css("l").TextAlign, kAlignLeft);
  const TTavraCssLength& w = d.Css("c").Width;
  EXPECT_EQ(w.UnitKind(), cssUnitsPercentage);
  EXPECT_EQ(w.NumberValue(), 50);
  EXPECT_TRUE(d.Css("c").Height.IsKeyword());  // 0 ignored on a cell
  // Read from the element's own declarations instead of the computed style, which shows that the
  // attribute was parsed into a colour even without a leading #.
  const TTavraPropertyValue& bg = d.ById("t")->Declarations.GetProperty(psid_background_color);
  EXPECT_EQ(bg.Kind, vkColor);
  EXPECT_EQ(bg.Color.Red, 0);  // a bare hex colour
  EXPECT_EQ(bg.Color.Green, 255);
}

// Attribute values rank below the page's own rules, so the padding is 9 and not 4, and the spacing
// 5 and not 1.
TEST(TableElements, PageRulesBeatTheAttributes) {
  TStyledDocument d(
      "<style>td { padding: 9px } table { border-spacing: 5px }</style>"
      "<table id=t cellpadding=4 cellspacing=1><tr><td id=c>x</td></tr></table>");
  EXPECT_EQ(Px(d.Css("c").PaddingLeft), 9);
  EXPECT_EQ(Px(d.Css("t").BorderSpacingX), 5);
}

TEST(TableElements, TableRefusesAllButCaptionsColumnGroupsAndRowGroups) {
  TStyledDocument d("<table id=t><caption>c</caption><colgroup></colgroup><thead></thead><tr><td>x</td></tr>"
                    "<tfoot></tfoot></table>");
  TTavraElement* t = d.ById("t");
  ASSERT_NE(t, nullptr);
  std::string names;
  for (TTavraElement* child : t->GetChildren()) {
    std::string name;
    child->GetTagName(name);
    names += name + " ";
  }
  // The stray row went into an implied tbody; no text or white-space run got in.
  EXPECT_EQ(names, "caption colgroup thead tbody tfoot ");
  TTavraHtmlTag* div = d.ById("t");
  auto* table = dynamic_cast<TTavraElTable*>(div);
  ASSERT_NE(table, nullptr);
  TTavraElement* run = nullptr;
  // The loop has no break and ends on the last text or white-space element; whichever it is, the
  // table has to refuse it.
  for (const auto& e : d.Document->Elements)
    if (e->IsText() || e->IsWhiteSpace()) run = e.get();
  ASSERT_NE(run, nullptr);
  TTavraElement* oldParent = run->GetParent();
  // A refusal must change nothing: the run keeps its parent and the table still has its five
  // children.
  EXPECT_FALSE(table->AppendChild(run));
  EXPECT_EQ(run->GetParent(), oldParent);
  EXPECT_EQ(t->GetChildren().size(), 5u);
}

}  // namespace
}  // namespace tavra
