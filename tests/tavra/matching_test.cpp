#include "tavra/style/matching.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "tavra/dom/htmltag.h"
#include "tests/tavra/support/documenttest.h"
#include "tests/tavra/support/elementtree.h"

namespace tavra {
namespace {

using testing::TestDocument;

TTavraCssSelectorList Sel(const std::string& text, int32_t quirks = 0) {
  auto list = ParseSelectorText(text, 0, quirks);
  for (auto& s : list) ComputeSpecificity(*s);
  return list;
}

// Indexes (in document order among tags) of the tags a selector list matches.
std::vector<int> Matches(TestDocument& doc, const std::string& selector, bool test = true) {
  const auto list = Sel(selector, doc.Quirks());
  std::vector<int> result;
  if (list.empty()) return {-1};
  TTavraMatchPass pass;
  for (size_t i = 0; i < doc.Tags().size(); ++i)
    if (MatchSelectorList(*doc.Tags()[i], list, test) != 0) result.push_back(static_cast<int>(i));
  return result;
}

std::vector<std::string> Ids(TestDocument& doc, const std::string& selector, bool test = true) {
  std::vector<std::string> ids;
  for (int i : Matches(doc, selector, test)) {
    if (i < 0) return {"<invalid>"};
    std::string id;
    doc.Tags()[i]->GetAttr(id, "id", "?");
    ids.push_back(id);
  }
  return ids;
}

const char* const kDocuments[] = {
    R"(<!DOCTYPE html><html lang="en-GB"><head><title>t</title></head><body>
<div id="main" class="box  wide">
  <p class="a">one</p><p class="b">two</p>
  <p>three</p><span data-x="" data-lang="en-US" title="Hello World">s</span>
  <ul><li>1</li><li class="odd x">2</li><li>3</li><li class="x">4</li><li>5</li><li>6</li><li>7</li></ul>
</div>
<form><fieldset disabled><legend><input id="in1"></legend><legend><input id="in2"></legend><input id="in3"><button>b</button>
<fieldset><input id="in5"></fieldset></fieldset>
<input id="in4" disabled><select><option>o</option><optgroup><option>p</option></optgroup></select><textarea></textarea></form>
<section><h2>x</h2><p>y</p><h2>z</h2><div><p>deep</p><em></em><b> </b></div></section>
</body></html>)",
    R"(<!DOCTYPE html><html><body><table><tr><td>1<td>2<td>3</tr><tr><td>4</td></tr></table>
<div><span></span><i></i><span></span><i></i><span></span></div><p><a href="x">a</a><a>b</a></p></body></html>)",
};

const char* const kSelectors[] = {
    "p", "div p", "div > p", "p + p", "p ~ p", "p ~ span", "span ~ *", "li:nth-child(2n+1)", "li:nth-child(odd)",
    "li:nth-child(even)", "li:nth-child(-n+3)", "li:nth-child(3)", "li:nth-last-child(2)", "li:nth-child(0n+0)",
    "li:nth-child(n)", "li:nth-child(-2n+5)", "li:nth-child(2 of .x)", "li:nth-child(odd of :not(.odd))",
    "li:nth-last-child(1 of .x)", "li:nth-last-child(-n+2)", "h2:nth-of-type(2)", "p:first-of-type",
    "p:last-of-type", "p:only-of-type", "body *:only-child", "li:first-child", "li:last-child", "p:first-child",
    "span:nth-last-of-type(2)", "i:nth-of-type(2n)", ":is(h2, li.x)", ":where(ul) > li", ":not(p, li, td)",
    "section :is(div p)", ":is(section, ul) > :not(:first-child)", "[data-x]", "[data-x=\"\"]",
    "[title~=World]", "[title~=world i]", "[data-lang|=en]", "[data-lang|=EN i]", "[title^=Hel]",
    "[title$=rld]", "[title*=\"o W\"]",
    "[title=\"hello world\" i]", "[title=\"hello world\"]", "input:disabled", "button:disabled", ":disabled",
    "fieldset input:not(:disabled)", "option:disabled", "input:enabled", "#main", ".box.wide", ".box.narrow",
    "div.box > ul li + li", "body > * > p", "ul ~ *", "html :first-child", ":root > body", "td:nth-child(2)",
    "tr > td + td", "tr:nth-child(1) td:last-child", "a[href]", "div > span:nth-of-type(odd)",
    ":not(:is(div, span, li) *)", "* + *",
};

// The same documents and selectors through BeautifulSoup (html5lib tree) and soupsieve.
TEST(SelectorMatching, AgreesWithSoupsieve) {
  if (access("/usr/bin/python3", X_OK) != 0) {
    if (std::getenv("CI")) FAIL() << "needs /usr/bin/python3 with python3-soupsieve and python3-bs4";
    GTEST_SKIP() << "needs /usr/bin/python3 with python3-soupsieve and python3-bs4";
  }
  char dir[] = "/tmp/tavra-match-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string input = std::string(dir) + "/input.json", script = std::string(dir) + "/check.py";
  nlohmann::json j;
  for (const char* d : kDocuments) j["docs"].push_back(d);
  for (const char* s : kSelectors) j["selectors"].push_back(s);
  std::ofstream(input) << j.dump();
  std::ofstream(script) << R"(import json, sys
import soupsieve as sv
from bs4 import BeautifulSoup
data = json.load(open(sys.argv[1]))
out = []
for html in data["docs"]:
    soup = BeautifulSoup(html, "html5lib")
    tags = soup.find_all(True)
    index = {id(t): i for i, t in enumerate(tags)}
    out.append([sorted(index[id(t)] for t in sv.select(s, soup)) for s in data["selectors"]])
print(json.dumps(out))
)";
  std::string output;
  if (FILE* p = popen(("/usr/bin/python3 " + script + " " + input + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
    pclose(p);
  }
  std::remove(input.c_str());
  std::remove(script.c_str());
  rmdir(dir);
  nlohmann::json expected;
  try {
    expected = nlohmann::json::parse(output);
  } catch (const std::exception&) {
    if (std::getenv("CI")) FAIL() << output;
    GTEST_SKIP() << "soupsieve not usable: " << output;
  }
  ASSERT_EQ(expected.size(), std::size(kDocuments));
  for (size_t d = 0; d < std::size(kDocuments); ++d) {
    TestDocument doc(kDocuments[d]);
    for (size_t s = 0; s < std::size(kSelectors); ++s) {
      const std::vector<int> want = expected[d][s].get<std::vector<int>>();
      EXPECT_EQ(Matches(doc, kSelectors[s]), want) << "document " << d << ", selector " << kSelectors[s];
    }
  }
}

// Where this engine's rules differ from the selector standard, and the edge cases of its own.
TEST(SelectorMatching, OwnRules) {
  TestDocument doc(R"(<!DOCTYPE html><html lang="en-GB"><body>
<div id="d1"><!-- c --><p id="p1"></p><!-- c --><p id="p2"></p></div>
<div id="d2">  <p id="p3"> </p><p id="p4"><!-- only a comment --></p></div>
<ul id="u" data-e=""><li id="l1"></li><li id="l2"></li><li id="l3"></li><li id="l4"></li></ul>
<a id="a1" href="x"></a><a id="a2" href="y"></a>
<select><optgroup id="g" disabled><option id="o"></option></optgroup></select>
</body></html>)");
  struct TCase {
    const char* Selector;
    std::vector<std::string> Want;
  } cases[] = {
      {"p + p", {"p4"}},            // a comment stands between p1 and p2
      {"p ~ p", {"p2", "p4"}},
      {"p:first-child", {"p3"}},    // p1 follows a comment; white space does not count
      {"li:nth-child(0n+0)", {}},
      {"li:nth-child(-n+3)", {"l1", "l2", "l3"}},
      {"div:lang(en)", {"d1", "d2"}},  // the root's lang decides
      {"div:lang(EN-gb)", {"d1", "d2"}},
      {"div:lang(fr)", {}},
      {"div:lang(en-G)", {}},
      {"p:empty", {"p1", "p2", "p4"}},  // white space is not empty
      {"li:nth-last-child(n+3)", {"l1", "l2"}},
      // Empty values never match the substring operators; an empty attribute is present.
      {"[data-e^=\"\"], [data-e$=\"\"], [data-e*=\"\"], [data-e~=\"\"]", {}},
      {"[data-e]", {"u"}},
      {"[data-e=\"\"]", {"u"}},
      // The root has no parent, so no structural pseudo-class holds for it.
      {"html:only-child, html:first-child, html:nth-child(n)", {}},
      // Only a disabled fieldset passes its state on; an option in a disabled optgroup stays enabled.
      {"optgroup:disabled, option:disabled", {"g"}},
      {"option:enabled", {"o"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(doc, c.Selector), c.Want) << c.Selector;

  // States: assumed with bit 1 when not tested, tested otherwise.
  const auto hover = Sel("a:hover");
  TTavraHtmlTag* a1 = doc.ById("a1");
  TTavraHtmlTag* a2 = doc.ById("a2");
  EXPECT_EQ(MatchSelector(*a1, *hover[0], false), kMatchYes | kMatchAssumedState);
  EXPECT_EQ(MatchSelector(*a2, *hover[0], false), kMatchYes | kMatchAssumedState);
  EXPECT_EQ(MatchSelector(*a1, *hover[0], true), 0);
  EXPECT_TRUE(a1->OnMouseOver());
  EXPECT_EQ(MatchSelector(*a1, *hover[0], true), kMatchYes);
  EXPECT_EQ(MatchSelector(*a2, *hover[0], true), 0);
  EXPECT_EQ(Ids(doc, "body:hover > a"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(a1->OnMouseLeave());
  EXPECT_EQ(Ids(doc, "body:hover > a"), std::vector<std::string>{});
  // The assumed bit travels through combinators.
  const auto nested = Sel("body:focus a");
  EXPECT_EQ(MatchSelector(*a1, *nested[0], false), kMatchYes | kMatchAssumedState);
}

TEST(SelectorMatching, PseudoElementsAndGeneratedBoxes) {
  TestDocument doc("<!DOCTYPE html><p id=p><b id=b></b></p>");
  TTavraHtmlTag* p = doc.ById("p");
  auto* before = doc.Make<TTavraHtmlTag>();
  before->Tag = psid__tag_before;
  p->InsertChildBefore(before, p->Children.front());
  EXPECT_EQ(MatchSelector(*before, *Sel("::before")[0], true), kMatchYes | kMatchBefore);
  EXPECT_EQ(MatchSelector(*before, *Sel("p > ::before")[0], true), kMatchYes | kMatchBefore);
  EXPECT_EQ(MatchSelector(*before, *Sel("::after")[0], true), 0);
  EXPECT_EQ(MatchSelector(*p, *Sel("::before")[0], true), 0);
  // Named with its element, the pseudo-element matches that element for its box.
  EXPECT_EQ(MatchSelector(*p, *Sel("p::before")[0], true), kMatchYes | kMatchBefore);
  EXPECT_EQ(MatchSelector(*p, *Sel("p::after")[0], true), kMatchYes | kMatchAfter);
  EXPECT_EQ(MatchSelector(*before, *Sel("p::before")[0], true), 0);
  // A ::before box is not counted by the structural tests.
  EXPECT_EQ(Ids(doc, "b:first-child"), std::vector<std::string>{"b"});
  EXPECT_EQ(Ids(doc, "b:only-child"), std::vector<std::string>{"b"});
}

// A naive matcher written from the rules, for comparison: every ancestor or sibling is
// tried with the whole left part.
int32_t Naive(TTavraElement* e, const TTavraSelectorLink& s, bool test) {
  int32_t r = MatchCompound(*e, *s.Compound, test);
  if (r == 0 || !s.Left) return r;
  TTavraElement* parent = e->GetParent();
  if (!parent) return 0;
  auto isText = [](TTavraElement* x) { return x->GetCss().Display == kDisplayInlineText; };
  const auto& sib = parent->GetChildren();
  const int index = static_cast<int>(std::find(sib.begin(), sib.end(), e) - sib.begin());
  switch (s.Combinator) {
    case '>': {
      const int32_t c = Naive(parent, *s.Left, test);
      return c == 0 ? 0 : (r | c);
    }
    case ' ':
      for (TTavraElement* a = parent; a; a = a->GetParent())
        if (int32_t c = Naive(a, *s.Left, test)) return r | (c & 2);
      return 0;
    case '+':
      for (int i = index - 1; i >= 0; --i) {
        if (isText(sib[i])) continue;
        const int32_t c = Naive(sib[i], *s.Left, test);
        return c == 0 ? 0 : (r | (c & 2));
      }
      return 0;
    case '~':
      for (int i = 0; i < index; ++i) {
        if (isText(sib[i])) continue;
        if (int32_t c = Naive(sib[i], *s.Left, test)) return r | (c & 2);
      }
      return 0;
  }
  return 0;
}

TEST(SelectorMatching, EqualsTheNaiveMatcherOnRandomTrees) {
  const uint64_t rejectsBefore = AncestorFilterRejectCount();
  std::mt19937 random(12345);
  int matched = 0;
  const char* names[] = {"div", "p", "span"};
  const char* classes[] = {"a", "b", "c"};
  for (int round = 0; round < 30; ++round) {
    // A random tree of 40 elements.
    std::string html = "<!DOCTYPE html><body>";
    std::vector<std::string> open;
    for (int i = 0; i < 40; ++i) {
      const int action = static_cast<int>(random() % 3);
      if (action == 0 && !open.empty()) {
        html += "</" + open.back() + ">";
        open.pop_back();
      }
      const std::string name = names[random() % 3];
      html += "<" + name + " class=\"" + classes[random() % 3] + "\">";
      if (name == "p") html += "x";
      open.push_back(name);
    }
    TestDocument doc(html);
    for (int k = 0; k < 20; ++k) {
      std::string selector;
      const int parts = 1 + static_cast<int>(random() % 5);
      const char* combinators[] = {" ", " > ", " + ", " ~ "};
      for (int part = 0; part < parts; ++part) {
        if (part) selector += combinators[random() % 4];
        selector += random() % 2 ? std::string(".") + classes[random() % 3] : std::string(names[random() % 3]);
        if (random() % 4 == 0) selector += ":hover";
      }
      const auto list = Sel(selector);
      ASSERT_EQ(list.size(), 1u) << selector;
      for (TTavraHtmlTag* t : doc.Tags())
        for (bool test : {true, false}) {
          const int32_t naive = Naive(t, *list[0], test);
          // Tested states give identical flags; with assumed states the searches may find
          // a different matching sibling first, so only the match itself is compared.
          const int32_t mask = test ? ~0 : 1;
          EXPECT_EQ(MatchSelector(*t, *list[0], test) & mask, naive & mask) << selector;
          matched += naive & 1;
        }
      // Once more in one pass, where the sibling walks of earlier elements are remembered.
      for (bool test : {true, false}) {
        TTavraMatchPass pass;
        const int32_t mask = test ? ~0 : 1;
        for (TTavraHtmlTag* t : doc.Tags())
          EXPECT_EQ(MatchSelector(*t, *list[0], test) & mask, Naive(t, *list[0], test) & mask) << selector;
      }
      // And with the ancestor filter describing each element's ancestors.
      for (TTavraHtmlTag* t : doc.Tags()) {
        TTavraAncestorFilterScope ancestors(t);
        for (bool test : {true, false}) {
          const int32_t mask = test ? ~0 : 1;
          EXPECT_EQ(MatchSelector(*t, *list[0], test) & mask, Naive(t, *list[0], test) & mask) << selector;
        }
      }
    }
  }
  EXPECT_GT(matched, 500);
  EXPECT_GT(AncestorFilterRejectCount() - rejectsBefore, 100u);
}

// Descendant rules that need an ancestor the element lacks fail at the filter: the cascade
// of many such rules over a deep tree tests about one compound a rule, not the depth.
TEST(SelectorMatching, AncestorFilterRejectsRulesWhoseAncestorsAreAbsent) {
  std::string css;
  constexpr int kRules = 2000;
  for (int i = 0; i < kRules; ++i) css += ".r" + std::to_string(i) + " div p, #n" + std::to_string(i) + " > p {}";
  css += "body div > p { color: rgb(0, 128, 0) } .deep p { margin-left: 3px }";
  std::string html = "<!DOCTYPE html><style>" + css + "</style><body>";
  for (int i = 0; i < 500; ++i) html += i == 20 ? "<div class=deep>" : "<div>";
  html += "<p id=p>x</p>";
  const uint64_t compounds = MatchCompoundCount();
  const uint64_t rejects = AncestorFilterRejectCount();
  testing::TStyledDocument doc(html, " ");
  TTavraHtmlTag* p = doc.ById("p");
  ASSERT_NE(p, nullptr);
  // Without the filter each failing rule walks 500 ancestors: about 2,000,000 compounds.
  EXPECT_LT(MatchCompoundCount() - compounds, 60000u);
  EXPECT_GE(AncestorFilterRejectCount() - rejects, 2u * kRules);
  // The rules whose ancestors are there still apply.
  EXPECT_EQ(p->GetCss().Color.Green, 128);
  EXPECT_EQ(p->GetCss().MarginLeft.Value, 3);
}

// N rules ".cK > div ~ div + div:not(.x) *" over a deep tree: the .cK stands left of two
// sibling combinators, yet it names an ancestor of the subject (the parent of a sibling of
// one), so the filter rejects each rule at once; without it every element walked its
// ancestors once a rule. Measured against the same page with only the rule that matches.
TEST(SelectorMatching, RulesWhoseAncestorIsAbsentBehindSiblingsVisitNoAncestor) {
  auto page = [](int rules, int depth) {
    std::string css;
    for (int i = 0; i < rules; ++i)
      css += ".c" + std::to_string(i) + " > div ~ div + div:not(.x) * { margin-left: 1px }\n";
    css += ".top > div ~ div + div:not(.x) p { color: rgb(0, 128, 0) }";
    std::string html = "<!DOCTYPE html><style>" + css + "</style><body><div class=top><div></div><div></div><div>";
    for (int i = 0; i < depth; ++i) html += "<div>";
    return html + "<p id=p>x</p>";
  };
  for (const auto& [rules, depth] : {std::pair{100, 20}, std::pair{10000, 100}}) {
    uint64_t steps = MatchAncestorStepCount();
    testing::TStyledDocument alone(page(0, depth), " ");
    const uint64_t own = MatchAncestorStepCount() - steps;
    steps = MatchAncestorStepCount();
    const uint64_t compounds = MatchCompoundCount();
    testing::TStyledDocument doc(page(rules, depth), " ");
    ASSERT_EQ(MatchAncestorStepCount() - steps, own) << rules << " rules, depth " << depth;
    // The rejected rules test no compound either: the filter comes before the subject.
    EXPECT_LE(MatchCompoundCount() - compounds, 10u * (depth + 10)) << rules << " rules, depth " << depth;
    TTavraHtmlTag* p = doc.ById("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetCss().Color.Green, 128);
    EXPECT_EQ(p->GetCss().MarginLeft.Value, 0);
  }
}

// A long index list is read through the keys the ancestors carry: an element looks only at
// the rules whose first ancestor key one of its ancestors has (and those needing none), so
// 10,000 rules under ancestors absent from the page cost an element nothing, however deep.
TEST(SelectorMatching, RulesUnderAbsentAncestorsAreNotLookedAt) {
  for (const int depth : {10, 300}) {
    std::string css;
    for (int i = 0; i < 10000; ++i) css += ".c" + std::to_string(i) + " > div ~ div + div:not(.x) * { margin-left: 1px }\n";
    css += ".c77 p { color: rgb(0, 128, 0) } * { padding-left: 2px }";
    std::string html = "<!DOCTYPE html><style>" + css + "</style><body>";
    for (int i = 0; i < depth; ++i) html += i == depth / 2 ? "<div class=c77>" : "<div>";
    html += "<p id=p>x</p>";
    const uint64_t tests = AncestorFilterTestCount();
    testing::TStyledDocument doc(html, " ");
    const uint64_t elements = depth + 5;  // html, head, style, body, the divs, p
    // Every element has a few rules to look at: "*", and under .c77 that group's two.
    EXPECT_LE(AncestorFilterTestCount() - tests, 4 * elements) << "depth " << depth;
    TTavraHtmlTag* p = doc.ById("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetCss().Color.Green, 128);
    EXPECT_EQ(p->GetCss().PaddingLeft.Value, 2);
    EXPECT_EQ(p->GetCss().MarginLeft.Value, 0);
  }
}

// Taken through the groups of a long list or tested rule by rule, an element's rules are the
// same and apply in the same order: on random trees, each tag's applied rules are exactly
// the sheet's matching rules in cascade order, with lists long enough to be grouped.
TEST(SelectorMatching, GroupedIndexListsGiveEveryMatchingRuleInOrder) {
  std::mt19937 random(777);
  const char* names[] = {"div", "p", "span", "em"};
  // Two of an element's classes may be the same: its rules still apply once each.
  const char* classes[] = {"a", "b", "c", "d", "e"};
  size_t applied = 0;
  for (int round = 0; round < 6; ++round) {
    std::string css;
    for (int k = 0; k < 800; ++k) {
      std::string selector;
      const int parts = 1 + static_cast<int>(random() % 4);
      const char* combinators[] = {" ", " > ", " + ", " ~ "};
      for (int part = 0; part < parts; ++part) {
        if (part) selector += combinators[random() % 4];
        const int pick = static_cast<int>(random() % 6);
        selector += pick < 2   ? std::string(".") + classes[random() % 5]
                    : pick < 5 ? std::string(names[random() % 4])
                               : std::string("*");
      }
      css += selector + " { margin-left: " + std::to_string(k) + "px }\n";
    }
    std::string html = "<!DOCTYPE html><style>" + css + "</style><body>";
    std::vector<std::string> open;
    for (int i = 0; i < 60; ++i) {
      if (random() % 3 == 0 && !open.empty()) {
        html += "</" + open.back() + ">";
        open.pop_back();
      }
      const std::string name = names[random() % 4];
      html += "<" + name + " class=\"" + classes[random() % 5] + " " + classes[random() % 5] + "\">";
      open.push_back(name);
    }
    testing::TStyledDocument doc(html, " ");
    const TTavraStylesheet& sheet = *doc.Document->AuthorSheet;
    ASSERT_TRUE(sheet.Indexed());
    const TTavraSelectorRun* other = sheet.OtherRun();
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->IsGrouped);
    const TTavraSelectorRun* divs = sheet.RunForTag(psid_div);
    ASSERT_NE(divs, nullptr);
    EXPECT_TRUE(divs->IsGrouped);
    std::vector<TTavraHtmlTag*> tags;
    std::vector<TTavraElement*> stack = {doc.Document->Root};
    while (!stack.empty()) {
      TTavraElement* e = stack.back();
      stack.pop_back();
      if (auto* tag = dynamic_cast<TTavraHtmlTag*>(e)) tags.push_back(tag);
      for (TTavraElement* child : e->Children) stack.push_back(child);
    }
    for (TTavraHtmlTag* tag : tags) {
      std::vector<int32_t> expected, got;
      for (const auto& selector : sheet.Selectors)  // in cascade order after Prepare
        if (MatchSelector(*tag, *selector, false) != 0) expected.push_back(selector->Order);
      if (tag->UsedSelectors)
        for (const TTavraUsedSelector& used : *tag->UsedSelectors) got.push_back(used.Selector->Order);
      EXPECT_EQ(got, expected) << "round " << round;
      applied += got.size();
    }
  }
  EXPECT_GT(applied, 1000u);
}

// The filter only ever rejects what cannot match: selectors whose ancestor parts stand
// behind sibling combinators, :not(), :is(), attributes and ids, in a standards and a
// quirks document (where class and id names fold to lower case and tag names always do),
// give the same results with and without it, and it does reject the absent ones.
TEST(SelectorMatching, AncestorFilterAgreesBehindSiblingCombinators) {
  const char* body =
      R"(<body><div id=Main class="K top"><div></div><div data-a="1"></div><div class=y><p class=Q>
<span id=s1>a</span><em>e</em><span id=s2 class=x>b</span></p></div><section><div><span id=s3>c</span></div></section>
</div><div class=other><div></div><div></div><div><span id=s4>d</span></div></div>)";
  const char* selectors[] = {
      ".K > div ~ div + div:not(.x) span", ".k > div ~ div + div span",      ".top > div ~ div + div > p > span",
      "#Main > div + div ~ div span",      "#main div + div ~ div span",      "DIV.K div ~ div span",
      ":is(.K) > div ~ .y span",           ".K:not(.z) > [data-a] + div span", "[data-a] ~ div span",
      ".absent > div ~ div + div span",    "#absent div ~ div span",           "table > div ~ div span",
      ".other > div ~ div span",           ".Q > span ~ em + span",            ".top section > div > span",
      ".absent ~ div span",                ".K > div ~ div > p span + em",     ".other > div + div + div > span",
  };
  // Each names an ancestor behind a sibling combinator that no element has, so every tag is
  // rejected at once (".absent ~ div" names a sibling, which the filter cannot tell).
  const std::set<std::string> absent = {".absent > div ~ div + div span", "#absent div ~ div span",
                                        "table > div ~ div span"};
  for (const std::string doctype : {"<!DOCTYPE html>", ""}) {
    TestDocument doc(doctype + body);
    int matched = 0;
    for (const char* text : selectors) {
      const auto list = Sel(text, doc.Quirks());
      ASSERT_EQ(list.size(), 1u) << text;
      const uint64_t rejects = AncestorFilterRejectCount();
      for (TTavraHtmlTag* t : doc.Tags()) {
        const int32_t plain = MatchSelector(*t, *list[0], true);
        TTavraAncestorFilterScope ancestors(t);
        EXPECT_EQ(MatchSelector(*t, *list[0], true), plain) << text << " quirks " << doc.Quirks();
        EXPECT_EQ(plain, Naive(t, *list[0], true)) << text << " quirks " << doc.Quirks();
        matched += plain & 1;
      }
      if (absent.count(text)) {
        EXPECT_EQ(AncestorFilterRejectCount() - rejects, doc.Tags().size()) << text << " quirks " << doc.Quirks();
      }
    }
    EXPECT_GE(matched, 12) << "quirks " << doc.Quirks();
  }
}

// Work stays linear where the rules as written would take a binomial number of steps.
TEST(SelectorMatching, PathologicalSelectorsStayBounded) {
  std::string nested = "<!DOCTYPE html><body>";
  for (int i = 0; i < 500; ++i) nested += "<div class=\"a\">";
  nested += "<span id=\"s\"></span>";
  TestDocument deep(nested);
  TTavraHtmlTag* span = deep.ById("s");
  ASSERT_NE(span, nullptr);
  const auto failing = Sel(".x .a .a .a .a .a .a span");
  uint64_t before = MatchCompoundCount();
  EXPECT_EQ(MatchSelector(*span, *failing[0], true), 0);
  EXPECT_LT(MatchCompoundCount() - before, 5000u);
  const auto matching = Sel("body .a .a > .a .a .a .a span");
  before = MatchCompoundCount();
  EXPECT_EQ(MatchSelector(*span, *matching[0], true), kMatchYes);
  EXPECT_LT(MatchCompoundCount() - before, 5000u);
  const auto childChain = Sel(".x > .a .a > .a .a > .a span");
  before = MatchCompoundCount();
  EXPECT_EQ(MatchSelector(*span, *childChain[0], true), 0);
  EXPECT_LT(MatchCompoundCount() - before, 20000u);

  std::string flat = "<!DOCTYPE html><body>";
  for (int i = 0; i < 500; ++i) flat += "<i class=\"a\"></i>";
  flat += "<span id=\"s\"></span>";
  TestDocument wide(flat);
  span = wide.ById("s");
  const auto siblings = Sel(".x ~ .a ~ .a ~ .a ~ .a ~ .a ~ span");
  before = MatchCompoundCount();
  EXPECT_EQ(MatchSelector(*span, *siblings[0], true), 0);
  EXPECT_LT(MatchCompoundCount() - before, 5000u);
  const auto mixed = Sel(".x .a + .a ~ .a ~ .a + .a ~ span");
  before = MatchCompoundCount();
  EXPECT_EQ(MatchSelector(*span, *mixed[0], true), 0);
  EXPECT_LT(MatchCompoundCount() - before, 5000u);

  // Nested nth-child(... of S), over every element of the list in one pass.
  std::string items = "<!DOCTYPE html><body><ul>";
  for (int i = 0; i < 500; ++i) items += "<li></li>";
  items += "</ul>";
  TestDocument list(items);
  const auto nth = Sel(
      "li:nth-child(odd of :nth-child(odd of :nth-child(odd of :nth-child(odd of :nth-child(odd of li)))))");
  ASSERT_EQ(nth.size(), 1u);
  before = MatchCompoundCount();
  TTavraElementList found;
  FindAll(*list.Root(), *nth[0], found);
  EXPECT_LT(MatchCompoundCount() - before, 20000u);
  // Odd of odd of ...: positions 1, 1+32k.
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.size(), 16u);
}

// A sibling walk passes each sibling's place down the chain: asking the parent for it
// again scanned all earlier children at every step, n * n * k over a row of n siblings.
TEST(SelectorMatching, SiblingChainsDoNotRescanTheRow) {
  std::string row = "<!DOCTYPE html><body>";
  for (int i = 0; i < 1000; ++i) row += "<p></p>";
  TestDocument doc(row);
  std::string chain = "p:hover";
  for (int i = 0; i < 20; ++i) chain += " ~ p";
  const auto list = Sel(chain);
  ASSERT_EQ(list.size(), 1u);
  const uint64_t before = MatchSiblingStepCount();
  int32_t matched = 0;
  {
    TTavraMatchPass pass;
    for (TTavraHtmlTag* t : doc.Tags()) matched += MatchSelector(*t, *list[0], true) != 0;
  }
  EXPECT_EQ(matched, 0);
  EXPECT_LT(MatchSiblingStepCount() - before, 20000u);
  // Assuming the hover state, every p after the first twenty matches.
  TTavraMatchPass pass;
  matched = 0;
  for (TTavraHtmlTag* t : doc.Tags()) matched += MatchSelector(*t, *list[0], false) != 0;
  EXPECT_EQ(matched, 1000 - 20);
}

// Each sibling's backward walk ends where the previous sibling's walk started, so a row of
// n siblings under "x ~ p" costs n tests in one pass rather than n * n / 2.
TEST(SelectorMatching, SiblingWalksOfARowShareTheirWork) {
  std::string row = "<!DOCTYPE html><body>";
  for (int i = 0; i < 2000; ++i) row += i == 1500 ? "<i></i>" : "<p></p>";
  TestDocument doc(row);
  const auto tilde = Sel("i ~ p, x ~ p ~ p");
  ASSERT_EQ(tilde.size(), 2u);
  TTavraMatchPass pass;
  for (size_t s = 0; s < tilde.size(); ++s) {
    const uint64_t before = MatchCompoundCount();
    int32_t matched = 0;
    for (TTavraHtmlTag* t : doc.Tags()) matched += MatchSelector(*t, *tilde[s], true) != 0;
    EXPECT_EQ(matched, s == 0 ? 499 : 0) << s;
    EXPECT_LT(MatchCompoundCount() - before, 20000u) << s;
  }
}

// The places of a parent's children are counted once a pass, not once for each child
// asking: a row of n siblings under :nth-last-child, :only-of-type and friends walked the
// row n times.
TEST(SelectorMatching, StructuralTestsCountARowOnce) {
  constexpr int kRow = 3000;
  std::string row = "<!DOCTYPE html><body><ul>";
  for (int i = 0; i < kRow; ++i) row += i == 7 ? "<p></p>" : "<li></li>";
  row += "</ul>";
  TestDocument doc(row);
  const struct {
    const char* selector;
    int32_t matches;
  } cases[] = {
      {"li:nth-last-child(2n+1)", kRow / 2 - 1},  // the p is the 2993rd from the end
      {"li:nth-child(-n+3)", 3},
      {"li:nth-last-of-type(3)", 1},
      {":only-of-type", 4},  // head, body, ul and the p
      {"li:last-child, li:first-of-type", 2},
      {"li:nth-child(odd of li, p)", kRow / 2},
  };
  for (const auto& c : cases) {
    const auto list = Sel(c.selector);
    ASSERT_FALSE(list.empty()) << c.selector;
    const uint64_t before = MatchSiblingStepCount();
    int32_t matched = 0;
    {
      TTavraMatchPass pass;
      for (TTavraHtmlTag* t : doc.Tags()) matched += MatchSelectorList(*t, list, true) != 0;
    }
    EXPECT_EQ(matched, c.matches) << c.selector;
    EXPECT_LT(MatchSiblingStepCount() - before, 10u * kRow) << c.selector;
  }
}

// The words of a long attribute value are split once a pass, not once for each "~=" rule:
// 500 rules over a value of 40000 words took many seconds.
TEST(SelectorMatching, WordTestsSplitALongValueOnce) {
  std::string value;
  for (int i = 0; i < 40000; ++i) value += "w" + std::to_string(i % 1000) + (i % 3 ? " " : "\t");
  TestDocument doc("<!DOCTYPE html><body><p id=p title=\"" + value + "\"></p>");
  TTavraHtmlTag* p = doc.ById("p");
  ASSERT_NE(p, nullptr);
  std::vector<TTavraCssSelectorList> rules;
  for (int i = 0; i < 500; ++i) rules.push_back(Sel("[title~=w" + std::to_string(i * 3) + (i % 2 ? " i]" : "]")));
  const uint64_t splitsBefore = MatchWordSplitCount();
  int32_t matched = 0;
  {
    TTavraMatchPass pass;
    for (const auto& rule : rules) matched += MatchSelectorList(*p, rule, true) != 0;
  }
  EXPECT_EQ(matched, 334);  // w0 .. w999 in steps of 3
  // Once as written and once lower-cased for the "i" rules, not once per rule.
  EXPECT_EQ(MatchWordSplitCount() - splitsBefore, 2u);
  EXPECT_EQ(Ids(doc, "[title~=w999]"), std::vector<std::string>{"p"});
  EXPECT_TRUE(Ids(doc, "[title~=w1000]").empty());
  EXPECT_TRUE(Ids(doc, "[title~=\"w1 w2\"]").empty());
}

TEST(SelectorMatching, NthArithmeticIn64Bits) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  EXPECT_TRUE(NthPositionMatches(3, kMin, 3));
  EXPECT_FALSE(NthPositionMatches(1, kMin, -kMax));       // d * a below -2^62, not wrapped to positive
  EXPECT_TRUE(NthPositionMatches(kMax, 1, kMin));
  EXPECT_FALSE(NthPositionMatches(1, kMax, kMin + 3));
  EXPECT_TRUE(NthPositionMatches(1, kMax, kMin + 2));
  EXPECT_TRUE(NthPositionMatches(4, 2, 0));
  EXPECT_FALSE(NthPositionMatches(5, 2, 0));
  EXPECT_TRUE(NthPositionMatches(2, -1, 3));
  EXPECT_FALSE(NthPositionMatches(4, -1, 3));
}

TEST(SelectorMatching, QuirksModeClassesAndIds) {
  TestDocument quirks("<html><body><div id=\"Bar\" class=\"Foo\"></div></body></html>");
  ASSERT_EQ(quirks.Quirks(), 1);
  EXPECT_EQ(Matches(quirks, ".foo").size(), 1u);
  EXPECT_EQ(Matches(quirks, "#bar").size(), 1u);
  TestDocument standard("<!DOCTYPE html><body><div id=\"Bar\" class=\"Foo\"></div></body>");
  EXPECT_EQ(Matches(standard, ".foo").size(), 0u);
  EXPECT_EQ(Matches(standard, ".Foo").size(), 1u);
  EXPECT_EQ(Matches(standard, "#Bar").size(), 1u);
}

}  // namespace
}  // namespace tavra
