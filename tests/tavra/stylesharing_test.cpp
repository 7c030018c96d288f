#include "tavra/style/stylesharing.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tavra/document/document.h"
#include "tavra/dom/htmltag.h"
#include "tests/tavra/support/documenttest.h"

namespace tavra {
namespace {

using testing::TStyledDocument;

// Every field of a computed style as text, so two computations compare field by field.
std::string Describe(const TTavraCssProperties& c) {
  std::ostringstream out;
  auto len = [&out](const char* name, const TTavraCssLength& l) {
    out << name << '=' << l.Value << '/' << l.Percent << '/' << l.Keyword << '/' << int(l.Units) << '/'
        << l.HasKeyword << '/' << int(l.MathKind) << '/' << int(l.ArgCount) << '/' << l.ArgValues[0] << '/'
        << l.ArgValues[1] << '/' << l.ArgPercents[0] << '/' << l.ArgPercents[1] << ' ';
  };
  auto color = [&out](const char* name, const TTavraWebColor& k) {
    out << name << '=' << int(k.Red) << ',' << int(k.Green) << ',' << int(k.Blue) << ',' << int(k.Alpha) << ','
        << int(k.IsCurrentColor) << ' ';
  };
  // Keyword fields are of several widths (alignment keeps its flags in 32 bits).
  for (int64_t v : std::initializer_list<int64_t>{c.Position, c.Display, c.Visibility, c.UserSelect, c.TextAlign, c.Overflow, c.OverflowX,
                    c.WhiteSpace, c.Appearance, c.BoxSizing, c.VerticalAlign, c.TextTransform, c.OverflowWrap,
                    c.BorderCollapse, c.TableLayout, c.CaptionSide, c.ListStyleType, c.ListStylePosition, c.FontStyle,
                    c.FontVariant, c.FlexDirection, c.FlexWrap, c.JustifyContent, c.AlignItems, c.AlignSelf,
                    c.AlignContent, c.JustifyItems, c.JustifySelf, c.OutlineStyle, c.TextDecorationStyle})
    out << v << ' ';
  out << int(c.Float) << ' ' << int(c.Clear) << ' ';
  const TTavraCssLength* lengths[] = {
      &c.Width, &c.Height, &c.MinWidth, &c.MinHeight, &c.MaxWidth, &c.MaxHeight, &c.TextIndent, &c.BorderSpacingX,
      &c.BorderSpacingY, &c.FontSizeLength, &c.FontWeight, &c.TextDecorationThickness, &c.ZIndexLength, &c.FlexBasis,
      &c.RowGap, &c.ColumnGap, &c.GridColumnStart, &c.GridColumnEnd, &c.GridRowStart, &c.GridRowEnd, &c.MarginLeft,
      &c.MarginRight, &c.MarginTop, &c.MarginBottom, &c.PaddingLeft, &c.PaddingRight, &c.PaddingTop,
      &c.PaddingBottom, &c.RadiusTopLeftX, &c.RadiusTopLeftY, &c.RadiusTopRightX, &c.RadiusTopRightY,
      &c.RadiusBottomRightX, &c.RadiusBottomRightY, &c.RadiusBottomLeftX, &c.RadiusBottomLeftY, &c.Left, &c.Top,
      &c.Right, &c.Bottom, &c.TransformOriginX, &c.TransformOriginY, &c.LineHeight};
  for (const TTavraCssLength* l : lengths) len("l", *l);
  for (const auto* list : {c.GridTemplateColumns.get(), c.GridTemplateRows.get()}) {
    out << "grid[";
    if (list)
      for (const TTavraCssLength& l : *list) len("t", l);
    out << "] ";
  }
  for (const TTavraCssBorder* b : {&c.BorderLeft, &c.BorderTop, &c.BorderRight, &c.BorderBottom}) {
    len("bw", b->Width);
    out << int(b->Style) << ' ';
    color("bc", b->Color);
  }
  color("oc", c.OutlineColor);
  color("c", c.Color);
  color("tdc", c.TextDecorationColor);
  color("tec", c.TextEmphasisColor);
  out << c.OutlineWidth << ' ' << c.Opacity << ' ' << c.FlexGrow << ' ' << c.FlexShrink << ' ' << c.AspectRatio << ' '
      << c.TextDecorationLine << ' ' << c.Order << ' ' << c.Font << ' ' << c.FontFamily << '|'
      << c.FontMetrics.FontSize << ' ' << c.FontMetrics.Height << ' ' << c.FontMetrics.XHeight << ' '
      << c.FontMetrics.ChWidth << ' ' << c.TextEmphasisStyle << '|' << c.TextEmphasisPosition << ' '
      << (c.Background != nullptr) << ' ' << c.ListStyleImage << '|' << c.ListStyleImageBaseUrl << '|' << c.Content
      << '|' << c.Cursor << '|' << c.Transform << '|' << c.TransformOrigin << '|'
      << (c.TransformOps ? c.TransformOps->size() : 0) << ' ' << c.LineHeightPx;
  return out.str();
}

// Each element's description (text runs with their text) in document order.
std::vector<std::string> DescribeAll(const TTavraDocument& document) {
  std::vector<std::string> all;
  std::vector<const TTavraElement*> pending{document.Root};
  while (!pending.empty()) {
    const TTavraElement* e = pending.back();
    pending.pop_back();
    std::string name;
    e->GetDebugName(name);
    all.push_back(name + ": " + Describe(e->GetCss()));
    for (auto it = e->Children.rbegin(); it != e->Children.rend(); ++it) pending.push_back(*it);
  }
  return all;
}

size_t DistinctStyles(const TTavraDocument& document) {
  std::set<const TTavraCssProperties*> styles;
  for (const auto& e : document.Elements) styles.insert(&e->GetCss());
  return styles.size();
}

struct TSharingOff {
  TSharingOff() { SetStyleSharingEnabled(false); }
  ~TSharingOff() { SetStyleSharingEnabled(true); }
};

// A page of random nesting, classes, attributes and style attributes under rules that
// reach the inputs of the computation: inheritance, font-relative units, deferred calc(),
// var(), container units, flex and grid parents, structural and attribute selectors.
std::string RandomPage(std::mt19937& random) {
  auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  const std::vector<std::string> tags = {"div", "p", "span", "em", "b", "li", "section", "img", "a"};
  const std::vector<std::string> classes = {"a", "b", "c", "d"};
  const std::vector<std::string> styles = {
      "color: red", "font-size: 1.5em", "font-size: 80%", "margin-left: 2em", "line-height: 1.5",
      "font-size: calc(1em + 3px)", "width: calc(2em + 10%)", "display: flex", "display: grid",
      "--x: 7px", "padding-left: var(--x)", "font-size: 5cqw", "text-decoration: underline", "float: left",
      "position: absolute", "font-family: monospace", "border: 1px solid; border-left-width: 0.5em",
      // Values that differ from each other only in their numbers.
      "margin-left: 1em", "margin-left: 2em", "font-size: 1.1em", "font-size: 1.3em", "color: rgb(0, 0, 1)",
      "color: rgb(0, 0, 2)", "font-family: a", "font-family: b"};
  std::string css =
      ".a { color: blue; font-size: 1.2em } .b { margin: 1em 2px; line-height: 2 } .c { display: flex }"
      " .d { grid-template-columns: 10px 1fr; display: grid } div > p { font-weight: bold }"
      " section p:first-child { text-indent: 3em } li:nth-child(2n) { color: green }"
      " [data-k=v] { font-size: larger } span span { font-style: italic } em { --x: 2em }"
      " a:hover { color: orange } .a .b { letter-spacing: 1px; width: var(--x, 5px) } img { width: 3em }"
      " b { font: bold calc(1em + 2px) monospace }";
  std::string html = "<html><head><style>" + css + "</style></head><body>";
  int open = 0;
  std::vector<std::string> stack;
  for (int i = 0; i < 400; ++i) {
    const unsigned r = random() % 10;
    if (r < 6 || open == 0) {
      const std::string tag = pick(tags);
      html += "<" + tag;
      if (random() % 4 == 0) html += " class='" + pick(classes) + (random() % 3 ? "" : " " + pick(classes)) + "'";
      if (random() % 5 == 0) html += " data-k=v";
      if (random() % 3 == 0) html += " style='" + pick(styles) + "'";
      html += ">";
      if (tag == "img") continue;
      stack.push_back(tag);
      ++open;
      if (random() % 2) html += "word other";
    } else if (r < 8) {
      html += "<p>text</p>";
    } else {
      html += "</" + stack.back() + ">";
      stack.pop_back();
      --open;
    }
  }
  return html + "</body></html>";
}

TEST(StyleSharing, SharedAndUnsharedComputationsAgreeOnRandomPages) {
  std::mt19937 random(2468);
  size_t shared = 0, elements = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string page = RandomPage(random);
    TStyledDocument on(page);
    std::vector<std::string> withSharing = DescribeAll(*on.Document);
    std::vector<std::string> without;
    {
      TSharingOff off;
      TStyledDocument plain(page);
      without = DescribeAll(*plain.Document);
      // Without sharing every element has a style of its own.
      EXPECT_EQ(DistinctStyles(*plain.Document), plain.Document->Elements.size());
    }
    ASSERT_EQ(withSharing.size(), without.size()) << page;
    for (size_t i = 0; i < without.size(); ++i) ASSERT_EQ(withSharing[i], without[i]) << "element " << i << "\n" << page;
    elements += on.Document->Elements.size();
    shared += on.Document->Elements.size() - DistinctStyles(*on.Document);
  }
  // The pages are alike enough that many elements share: the comparison means something.
  EXPECT_GT(shared, elements / 4);
}

TEST(StyleSharing, EqualElementsHoldOneStyleAndTheirTextRunsAnother) {
  std::string page = "<body>";
  for (int i = 0; i < 1000; ++i) page += "<p class=x>one two</p>";
  page += "<p class=x style='color: red'>own</p></body>";
  const uint64_t hitsBefore = StyleSharingHitCount();
  TStyledDocument d(page);
  std::set<const TTavraCssProperties*> paragraphs, runs;
  for (const auto& e : d.Document->Elements) {
    if (dynamic_cast<const TTavraHtmlTag*>(e.get())) {
      std::string name;
      e->GetTagName(name);
      if (name == "p") paragraphs.insert(&e->GetCss());
    } else if (e->IsText()) {
      runs.insert(&e->GetCss());
    }
  }
  EXPECT_EQ(paragraphs.size(), 2u);  // the thousand, and the one with its own colour
  EXPECT_LE(runs.size(), 3u);        // under the thousand, under the red one (and body's white space)
  // 999 paragraphs and about 3 * 999 runs took a style another computed.
  EXPECT_GE(StyleSharingHitCount() - hitsBefore, 999u * 3);
}

// Items that each have a style of their own (their order, their background) give their text
// runs one style when the font and text fields are the same: a run style is as large as any.
TEST(StyleSharing, TextRunsOfItemsThatDifferOnlyOutsideTheTextShareOneStyle) {
  std::string page = "<body><div style='display:flex;flex-direction:column'>";
  for (int i = 0; i < 1000; ++i) {
    page += "<div style='order:" + std::to_string(1000 - i) + "'>item</div>";
    page += "<div style='background:#" + std::to_string(100000 + i) + "'>cell</div>";
  }
  page += "<div style='order:5;color:red'>red</div></div></body>";
  TStyledDocument d(page);
  std::set<const TTavraCssProperties*> runs;
  const TTavraCssProperties* red = nullptr;
  for (const auto& e : d.Document->Elements) {
    if (!e->IsText() || e->IsWhiteSpace()) continue;
    runs.insert(&e->GetCss());
    std::string text;
    e->GetText(text);
    if (text == "red") red = &e->GetCss();
  }
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->Color.Red, 255);
  EXPECT_EQ(runs.size(), 2u);  // the two thousand items' runs, and the red one's
}

// Elements whose declarations hash alike but do not compare equal (each row's own style
// attribute holds tokens of its own) are not all remembered under one key: a lookup looks
// at a few of them, not at every earlier row.
TEST(StyleSharing, UnequalElementsOfOneKeyAreLookedAtAFewTimesEach) {
  const int n = 3000;
  std::string page = "<body><table>";
  for (int i = 0; i < n; ++i) page += "<tr style='background:#000001'><td>r</td></tr>";
  page += "</table></body>";
  const uint64_t before = StyleSharingLookCount();
  TStyledDocument d(page);
  // A row and its cell, each looked up for its style and for its declared values: a few
  // looks each (unbounded, millions).
  EXPECT_LE(StyleSharingLookCount() - before, 20u * n);
}

TEST(StyleSharing, HoverAndAttributeChangesRestyleOnlyTheirElement) {
  TStyledDocument d(
      "<style>p { color: rgb(1, 1, 1) } p:hover { color: rgb(2, 2, 2) } p.big { font-size: 30px }</style>"
      "<body><p id=a>x</p><p id=b>y</p><p id=c>z</p></body>");
  auto red = [&d](const char* id) { return int(d.Css(id).Color.Red); };
  ASSERT_EQ(&d.Css("a"), &d.Css("b"));
  ASSERT_EQ(&d.Css("a"), &d.Css("c"));
  d.Document->SetHovered(d.ById("b"));
  EXPECT_EQ(red("a"), 1);
  EXPECT_EQ(red("b"), 2);
  EXPECT_EQ(red("c"), 1);
  d.Document->SetHovered(nullptr);
  EXPECT_EQ(red("b"), 1);
  d.ById("c")->SetAttr("class", "big");
  d.Document->Restyle();
  EXPECT_EQ(d.Css("c").FontSize(), 30);
  EXPECT_EQ(d.Css("a").FontSize(), 16);
  EXPECT_EQ(d.Css("b").FontSize(), 16);
  EXPECT_EQ(&d.Css("a"), &d.Css("b"));
  // Values that differ only in their numbers are not shared.
  TStyledDocument near("<body><p id=one style='margin-left: 1em'>x</p><p id=two style='margin-left: 2em'>y</p></body>");
  EXPECT_EQ(near.Css("one").MarginLeft.Value, 16);
  EXPECT_EQ(near.Css("two").MarginLeft.Value, 32);
  // A change made to one element's style leaves the others alone.
  d.ById("a")->MutableCss().Opacity = 0.5f;
  EXPECT_EQ(d.Css("b").Opacity, 1);
  EXPECT_NE(&d.Css("a"), &d.Css("b"));
}

TEST(StyleSharing, EqualCellsHoldOneSetOfDeclaredValuesUntilOneChanges) {
  std::string page = "<style>td:hover { color: rgb(2, 2, 2) }</style><body><table>";
  for (int i = 0; i < 200; ++i) page += "<tr><td>a</td><td>b</td></tr>";
  page += "<tr><td id=own align=right>c</td><td id=styled style='color: rgb(3, 3, 3)'>d</td></tr></table></body>";
  const uint64_t hitsBefore = DeclarationSharingHitCount();
  TStyledDocument d(page);
  std::vector<TTavraHtmlTag*> cells;
  for (const auto& e : d.Document->Elements) {
    auto* tag = dynamic_cast<TTavraHtmlTag*>(e.get());
    std::string name;
    if (tag) tag->GetTagName(name);
    if (name == "td") cells.push_back(tag);
  }
  ASSERT_EQ(cells.size(), 402u);
  std::set<const TTavraStyle::TValues*> values;
  for (TTavraHtmlTag* cell : cells) values.insert(cell->Declarations.SharedValues().get());
  // The four hundred plain cells, the one with its own alignment, the one with its own colour.
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(values.count(nullptr), 0u);
  EXPECT_GE(DeclarationSharingHitCount() - hitsBefore, 399u);
  EXPECT_NE(d.Css("own").TextAlign, cells[0]->GetCss().TextAlign);
  EXPECT_EQ(int(d.Css("styled").Color.Red), 3);

  // Hovering one cell restyles it alone; the others keep their shared values and colour.
  TTavraHtmlTag* hovered = cells[10];
  const TTavraStyle::TValues* before = cells[11]->Declarations.SharedValues().get();
  d.Document->SetHovered(hovered);
  EXPECT_EQ(int(hovered->GetCss().Color.Red), 2);
  EXPECT_EQ(int(cells[11]->GetCss().Color.Red), 0);
  EXPECT_EQ(cells[11]->Declarations.SharedValues().get(), before);
  EXPECT_NE(hovered->Declarations.SharedValues().get(), before);
  EXPECT_EQ(cells[11]->Declarations.GetProperty(psid_color).Kind, vkEmpty);
  d.Document->SetHovered(nullptr);
  EXPECT_EQ(int(hovered->GetCss().Color.Red), 0);

  // A value added to one cell's declarations is its own: the others do not see it.
  cells[0]->Declarations.AddPropertyText(psid_color, "rgb(4, 4, 4)", std::string(), false);
  EXPECT_EQ(cells[0]->Declarations.GetProperty(psid_color).Kind, vkColor);
  EXPECT_EQ(cells[1]->Declarations.GetProperty(psid_color).Kind, vkEmpty);
  EXPECT_NE(cells[0]->Declarations.SharedValues(), cells[1]->Declarations.SharedValues());
}

}  // namespace
}  // namespace tavra
