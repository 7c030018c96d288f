/*
 * Parses selector text and checks the structures, specificities and cascade order that come out.
 * Parse runs ParseSelectorText and then ComputeSpecificity on each selector, and a text that is
 * refused shows as an empty list. The sorting tests set Order by hand before calling
 * SortSelectorsBySpecificity, and the merge test compares MergeSortedSelectorRuns with that sorted
 * result. The last test feeds in very long and deeply nested selectors to check the limits.
 */
#include "tavra/css/selectors.h"

#include <gtest/gtest.h>

#include <random>

#include "tavra/css/cssparser.h"
#include "tavra/base/stringid.h"

namespace tavra {
namespace {

// Gives ids, classes and types as text, so that the case table can hold "1,1,1" for "#a .b c" and
// a failure shows all three counts at once.
std::string Spec(const TTavraCssSelector& s) {
  return std::to_string(s.Specificity.Ids) + "," + std::to_string(s.Specificity.Classes) + "," +
         std::to_string(s.Specificity.Types);
}

// With flags at 1 an empty entry in a list is skipped instead of voiding the list; with quirks at
// 1 the value of an id is lowered. Specificity is filled in here because the sorting tests depend
// on it.
TTavraCssSelectorList Parse(const std::string& text, int32_t flags = 0, int32_t quirks = 0) {
  auto list = ParseSelectorText(text, flags, quirks);
  for (auto& s : list) ComputeSpecificity(*s);
  return list;
}

TEST(Selectors, ListsAndCombinators) {
  EXPECT_EQ(Parse("a, b").size(), 2u);
  // By default one empty entry voids the whole list, including the valid selectors around it.
  EXPECT_TRUE(Parse("a, , b").empty());
  EXPECT_TRUE(Parse("a,").empty());
  EXPECT_EQ(Parse("a, , b", 1).size(), 2u);
  EXPECT_EQ(Parse("a,", 1).size(), 1u);
  for (const char* text : {"a > b", "a>b"}) {
    auto list = Parse(text);
    ASSERT_EQ(list.size(), 1u) << text;
    // The list entry stands for the rightmost compound, and Left leads to the one before it. The
    // combinator is kept on the right-hand side: in "a > b" the entry for b holds '>' and its Left
    // is a.
    EXPECT_EQ(list[0]->Combinator, '>');
    EXPECT_EQ(list[0]->Compound->TagId, StringToId("b"));
    ASSERT_TRUE(list[0]->Left);
    EXPECT_EQ(list[0]->Left->Compound->TagId, StringToId("a"));
  }
  EXPECT_EQ(Parse("a b")[0]->Combinator, ' ');
  EXPECT_EQ(Parse("a ~ b")[0]->Combinator, '~');
  // A combinator needs a compound on both sides.
  EXPECT_TRUE(Parse("a >").empty());
  EXPECT_TRUE(Parse("> a").empty());
}

TEST(Selectors, Compounds) {
  for (const char* text : {"*", "|*"}) {
    auto list = Parse(text);
    ASSERT_EQ(list.size(), 1u) << text;
    EXPECT_EQ(list[0]->Compound->TagId, UniversalNameId);
    EXPECT_TRUE(list[0]->Compound->Items.empty());
  }
  auto ns = Parse("ns|E");
  ASSERT_EQ(ns.size(), 1u);
  // The tag name is lowered before it is interned, so "E" has the id of "e".
  EXPECT_EQ(ns[0]->Compound->TagId, StringToId("e"));
  EXPECT_EQ(ns[0]->Compound->NamespaceId, StringToId("ns"));
  auto cls = Parse(".x");
  // A compound written without a tag gets the universal name, so it reads the same as "*" with a
  // class added.
  EXPECT_EQ(cls[0]->Compound->TagId, UniversalNameId);
  ASSERT_EQ(cls[0]->Compound->Items.size(), 1u);
  EXPECT_EQ(cls[0]->Compound->Items[0]->Kind, 0);
  // An id must be a valid identifier, which cannot start with a digit.
  EXPECT_TRUE(Parse("#1a").empty());
  EXPECT_EQ(Parse("#A")[0]->Compound->Items[0]->Value, "A");
  EXPECT_EQ(Parse("#A", 0, 1)[0]->Compound->Items[0]->Value, "a");
}

TEST(Selectors, AttributeSelectors) {
  struct Case {
    const char* text;
    bool valid;
    int32_t op;
    bool caseInsensitive;
    const char* value;
  };
  // The value of lang is compared without case by default and that of title is not; a trailing i
  // or s overrides either. A value compared without case is stored lowered, so "[title=EN i]"
  // keeps "en". Unquoted values must be identifiers, which rules out "[a=1]", and a flag other
  // than i or s voids the selector.
  const Case cases[] = {
      {"[lang=EN]", true, '=', true, "en"},       {"[title=EN]", true, '=', false, "EN"},
      {"[title=EN i]", true, '=', true, "en"},    {"[lang=EN s]", true, '=', false, "EN"},
      {"[a=b x]", false, 0, false, ""},           {"[a=1]", false, 0, false, ""},
      {"[a]", true, 0, false, ""},                {"[ a ]", true, 0, false, ""},
      {"[a|=b]", true, '|', false, "b"},          {"[a ^= \"x y\"]", true, '^', false, "x y"},
      {"[a~=b]", true, '~', false, "b"},          {"[a$=b]", true, '$', false, "b"},
      {"[a*=b]", true, '*', false, "b"},          {"[]", false, 0, false, ""},
  };
  for (const auto& c : cases) {
    auto list = Parse(c.text);
    ASSERT_EQ(list.size(), c.valid ? 1u : 0u) << c.text;
    if (!c.valid) continue;
    const auto& item = *list[0]->Compound->Items[0];
    EXPECT_EQ(item.Kind, 2) << c.text;
    // The operator is stored as its first character, '|' for "|=", and is 0 when only the
    // attribute's presence is tested.
    EXPECT_EQ(item.Operator, c.op) << c.text;
    EXPECT_EQ(item.CaseInsensitive, c.caseInsensitive) << c.text;
    EXPECT_EQ(item.Value, c.value) << c.text;
  }
}

TEST(Selectors, PseudoClassesAndElements) {
  EXPECT_TRUE(Parse("a:hover")[0]->Dynamic);
  EXPECT_FALSE(Parse("li:first-child")[0]->Dynamic);
  // Some names share an id: focus-visible is stored as focus, and any-link as link.
  EXPECT_EQ(Parse(":focus-visible")[0]->Compound->Items[0]->NameId, psid_focus);
  EXPECT_EQ(Parse(":any-link")[0]->Compound->Items[0]->NameId, psid_link);
  // Pins the number itself, so renumbering the ids fails here.
  EXPECT_EQ(psid_link, 73);
  EXPECT_TRUE(Parse(":foo").empty());
  EXPECT_TRUE(Parse(":foo(a)").empty());
  EXPECT_TRUE(Parse("::first-line").empty());
  // The old single-colon form still gives the pseudo-element, and names match in any case.
  EXPECT_EQ(Parse(":before")[0]->Compound->Items[0]->NameId, psid_before);
  EXPECT_EQ(Parse("::BEFORE")[0]->Compound->Items[0]->Kind, 4);
  // A pseudo-class may follow a pseudo-element, but a class may not.
  EXPECT_EQ(Parse("::before:hover").size(), 1u);
  EXPECT_TRUE(Parse("::before.x").empty());
  EXPECT_EQ(Parse(":not(.a, .b)")[0]->Compound->Items[0]->Selectors->size(), 2u);
  // One bad argument voids :not and the selector with it, whereas :is drops the bad argument and
  // keeps the rest.
  EXPECT_TRUE(Parse(":not(.a, :foo)").empty());
  EXPECT_TRUE(Parse(":not(::before)").empty());
  EXPECT_EQ(Parse(":is(.a, :foo)")[0]->Compound->Items[0]->Selectors->size(), 1u);
  // When :is loses all its arguments the selector stays valid: its argument list exists but is
  // empty, and adds nothing to the specificity.
  auto emptyIs = Parse(":is(:foo)");
  ASSERT_EQ(emptyIs.size(), 1u);
  EXPECT_TRUE(emptyIs[0]->Compound->Items[0]->Selectors->empty());
  EXPECT_EQ(Spec(*emptyIs[0]), "0,0,0");
  EXPECT_EQ(Parse(":lang(en-GB)")[0]->Compound->Items[0]->Value, "en-GB");
}

TEST(Selectors, NthArguments) {
  struct Case {
    const char* text;
    bool valid;
    int32_t a, b;
  };
  // The pair a, b stands for the positions an+b: odd is 2n+1, a plain 5 has a = 0, and -n+3 gives
  // 3, 2 and 1, the first three children. Spaces may surround the sign between the two parts, but
  // may not split "2n" or follow a leading sign. Only the nth-child form takes "of", and a number
  // too large for 32 bits voids the selector instead of being clamped.
  const Case cases[] = {
      {":nth-child(odd)", true, 2, 1},    {":nth-child(even)", true, 2, 0}, {":nth-child(2n+1)", true, 2, 1},
      {":nth-child(2n + 1)", true, 2, 1}, {":nth-child(-n+3)", true, -1, 3}, {":nth-child(n)", true, 1, 0},
      {":nth-child(+5)", true, 0, 5},     {":nth-child(-2n- 1)", true, -2, -1}, {":nth-child( 3n )", true, 3, 0},
      {":nth-child(2 n)", false, 0, 0},   {":nth-child(+ 2n)", false, 0, 0}, {":nth-child(foo)", false, 0, 0},
      {":nth-of-type(2n of x)", false, 0, 0}, {":nth-child(99999999999)", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto list = Parse(c.text);
    ASSERT_EQ(list.size(), c.valid ? 1u : 0u) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(list[0]->Compound->Items[0]->NthA, c.a) << c.text;
    EXPECT_EQ(list[0]->Compound->Items[0]->NthB, c.b) << c.text;
  }
  // The selectors after "of" are kept in the same field as the arguments of :is and :not.
  auto of = Parse(":nth-child(-n+3 of li.x)");
  ASSERT_EQ(of.size(), 1u);
  EXPECT_EQ(of[0]->Compound->Items[0]->Selectors->size(), 1u);
}

// Specificities as python3-cssselect computes them, and (marked) as the selectors
// standard gives them where cssselect cannot parse the selector.
TEST(Selectors, Specificity) {
  // :is and :not count as their most specific argument, so "div:is(.a .b, #c)" is #c plus div,
  // 1,0,1, and :where counts nothing. :nth-child counts as one class itself and adds its "of"
  // argument, so ".a.b" makes three.
  const std::pair<const char*, const char*> cases[] = {
      {"#a .b c", "1,1,1"},
      {":is(#a, .b)", "1,0,0"},
      {":where(#a)", "0,0,0"},
      {"li:nth-child(2n+1)", "0,1,1"},
      {"*::before", "0,0,1"},
      {"a[href]:hover", "0,2,1"},
      {"ul > li + li ~ p", "0,0,4"},
      {"*", "0,0,0"},
      {"a:where(.x) b", "0,0,2"},
      // Not parsed by cssselect; the standard's rules:
      {":nth-child(2n of .a.b)", "0,3,0"},
      {"a:not(.x, #y)", "1,0,1"},
      {"div:is(.a .b, #c)", "1,0,1"},
  };
  for (const auto& [text, expected] : cases) {
    auto list = Parse(text);
    ASSERT_EQ(list.size(), 1u) << text;
    EXPECT_EQ(Spec(*list[0]), expected) << text;
  }
}

TEST(Selectors, SortIsStableBySpecificityThenOrder) {
  auto list = Parse(".a, b, .c");
  ASSERT_EQ(list.size(), 3u);
  list[0]->Order = 5;
  list[1]->Order = 1;
  list[2]->Order = 2;
  SortSelectorsBySpecificity(list);
  // The type selector b comes first because its specificity is lowest. The two classes tie at
  // 0,1,0, so their Order decides: .c with 2 goes before .a with 5.
  EXPECT_EQ(list[0]->Order, 1);
  EXPECT_EQ(list[1]->Order, 2);
  EXPECT_EQ(list[2]->Order, 5);
  // Many equal keys keep their order.
  auto many = Parse(std::string(".x") + std::string(200, ' ').replace(0, 200, "") + ", .x, .x, .x, .x, .x, .x, .x, .x");
  // The nine selectors get the orders 3, 2, 2, 2, 1, 1, 1, 0, 0, which fall and hold ties, so the
  // sort has to turn them round.
  for (size_t i = 0; i < many.size(); ++i) many[i]->Order = static_cast<int32_t>(many.size() - i) / 3;
  SortSelectorsBySpecificity(many);
  for (size_t i = 1; i < many.size(); ++i) EXPECT_LE(many[i - 1]->Order, many[i]->Order);
}

// Candidates gathered from several index lists, each already in cascade order, are merged
// into the order a whole sort gives, for any number of runs of any lengths.
TEST(Selectors, MergingSortedRunsGivesTheSortedOrder) {
  auto list = Parse("a, .a, #a, a.b, a b, .a.b, #a.b, *, a > b > c, .a .b .c, #a #b, a:hover, ::before, b, c");
  ASSERT_EQ(list.size(), 15u);
  // 7 and 15 share no factor, so the orders 0, 7, 14, 6 and so on are all different. No two
  // selectors tie, which leaves exactly one right sequence and lets the merge be compared pointer
  // by pointer.
  for (size_t i = 0; i < list.size(); ++i) list[i]->Order = static_cast<int32_t>((i * 7) % list.size());
  SortSelectorsBySpecificity(list);
  std::vector<TTavraCssSelector*> sorted;
  for (auto& s : list) sorted.push_back(s.get());
  // A fixed seed deals the same runs each time, so a failing round can be repeated.
  std::mt19937 random(7);
  for (size_t runs : {1u, 2u, 3u, 5u, 8u, 15u}) {
    for (int round = 0; round < 20; ++round) {
      // Deal the sorted items out to the runs; each run stays in order.
      std::vector<std::vector<TTavraCssSelector*>> dealt(runs);
      for (TTavraCssSelector* s : sorted) dealt[random() % runs].push_back(s);
      std::vector<TTavraCssSelector*> candidates;
      std::vector<size_t> starts;
      for (const auto& run : dealt) {
        // Empty runs are left out, so each start marks the first item of a run that has one. Runs
        // of 6, 0 and 9 items give the starts 0 and 6.
        if (run.empty()) continue;
        starts.push_back(candidates.size());
        candidates.insert(candidates.end(), run.begin(), run.end());
      }
      MergeSortedSelectorRuns(candidates, starts);
      EXPECT_EQ(candidates, sorted) << runs << " runs, round " << round;
    }
  }
  std::vector<TTavraCssSelector*> none;
  MergeSortedSelectorRuns(none, {});
  EXPECT_TRUE(none.empty());
}

TEST(Selectors, HostileSelectorsAreRefusedWithoutACrash) {
  std::string chain = "a";
  for (int i = 0; i < 100000; ++i) chain += " a";
  EXPECT_TRUE(Parse(chain).empty());
  std::string ok = "a";
  // Counting from 1 makes exactly kMaxSelectorCompounds compounds, so the limit itself must be
  // accepted. The count of types then shows that none was lost.
  for (int i = 1; i < kMaxSelectorCompounds; ++i) ok += " > a";
  auto accepted = Parse(ok);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]->Specificity.Types, kMaxSelectorCompounds);

  // Argument lists stop nesting at a fixed depth; the forgiving :is keeps what parsed.
  std::string nested = ".x";
  // Each round adds two argument lists, 2000 in all.
  for (int i = 0; i < 1000; ++i) nested = ":is(:not(" + nested + "))";
  auto deep = Parse(nested);
  int depth = 0;
  const TTavraCssSelector* level = deep.empty() ? nullptr : deep[0].get();
  // Walks down through the first argument of the first item at each level until a list is missing
  // or was left empty. The outermost selector is counted too, hence the one added to the limit
  // below.
  while (level) {
    ++depth;
    const auto& items = level->Compound->Items;
    const TTavraSelectorArgs* args = items.empty() ? nullptr : items[0]->Selectors.get();
    level = args && !args->empty() ? (*args)[0].get() : nullptr;
  }
  EXPECT_LE(depth, kMaxSelectorNesting + 1);
  std::string shallow = ".x";
  for (int i = 0; i < 4; ++i) shallow = ":is(:not(" + shallow + "))";
  EXPECT_EQ(Parse(shallow).size(), 1u);
}

}  // namespace
}  // namespace tavra
