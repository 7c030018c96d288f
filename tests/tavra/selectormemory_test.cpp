// Allocations a parsed selector makes, counted by this binary's own operator new: sheets of
// ten thousand rules are parsed and freed on every page load, so one complex selector must
// cost an allocation or two, not one per compound and per item, and give all of it back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavra/css/cssparser.h"
#include "tavra/css/csstokens.h"
#include "tavra/css/selectors.h"
#include "tavra/css/stylesheet.h"
#include "tests/tavra/support/countednew.h"

namespace tavra {
namespace {

TEST(SelectorMemory, EachSelectorOfAListTakesOneAllocationArgumentListsIncluded) {
  struct TCase {
    const char* Text;
    int64_t Groups;    // complex selectors of the list, those inside argument lists left out
    int64_t MaxBytes;  // what the list may keep while it lives, its vector included
  } cases[] = {
      // A sheet keeps thousands of rules like this one: 1,248 bytes with its list before
      // the links lost the subject's fields and the argument list moved into the block.
      {".c7 > div ~ div + div:not(.x) *", 1, 700},
      {"a b c d e f g h i j k l", 1, 700},
      {"#a.b.c.d.e.f.g.h.i.j[k=l][m|=n]:hover::before:focus", 1, 1200},
      {":is(.a, .b > c) :where(d e, f) :nth-child(2n+1 of .g, h)", 1, 1500},
      {":not(:not(:not(.a)))", 1, 900},
      {"ns|e *|f |g [ns|h] [*|i=\"j\" i]", 1, 600},
      {"a, b c, :is(d, e)", 3, 900},
  };
  for (const TCase& c : cases) {
    const TTavraCssTokenList tokens = TokenizeCssNormalized(c.Text, 1);
    // Once first, so that the names are interned before the count.
    ASSERT_FALSE(ParseSelectorList(tokens, 0, 0).empty()) << c.Text;
    const int64_t liveBefore = liveBytes.load();
    const int64_t countBefore = allocationCount.load();
    int64_t allocations = 0, bytes = 0;
    {
      TTavraCssSelectorList list = ParseSelectorList(tokens, 0, 0);
      allocations = allocationCount.load() - countBefore;
      bytes = liveBytes.load() - liveBefore;
    }
    // Read before any failure is recorded, which allocates.
    const int64_t liveAfter = liveBytes.load();
    // The list itself, then one block per complex selector.
    EXPECT_LE(allocations, 1 + c.Groups) << c.Text;
    EXPECT_LE(bytes, c.MaxBytes) << c.Text;
    EXPECT_EQ(liveAfter, liveBefore) << c.Text;
  }
}

// Allocations per rule while a sheet adds rules already parsed (its tokens left out of the
// count), and that every byte of them is back once the sheet is gone.
int64_t AllocationsPerRule(const std::string& selectorHead, const std::string& selectorTail) {
  constexpr int kRules = 2000;
  std::string css;
  for (int i = 0; i < kRules; ++i) css += selectorHead + std::to_string(i) + selectorTail + "{margin:1px}\n";
  std::vector<std::unique_ptr<TTavraCssRawRule>> rules;
  ParseCssRulesOfText(css, true, [&rules](std::unique_ptr<TTavraCssRawRule> rule) { rules.push_back(std::move(rule)); });
  EXPECT_EQ(rules.size(), static_cast<size_t>(kRules));
  auto add = [&rules](TTavraStylesheet& sheet) {
    for (const auto& rule : rules) sheet.AddRule(*rule, "", 0, nullptr);
  };
  // Once first, so that the names are interned before the count.
  {
    TTavraStylesheet warm;
    add(warm);
  }
  const int64_t liveBefore = liveBytes.load();
  const int64_t countBefore = allocationCount.load();
  int64_t perRule = 0;
  {
    TTavraStylesheet sheet;
    add(sheet);
    perRule = (allocationCount.load() - countBefore) / kRules;
    EXPECT_EQ(sheet.Selectors.size(), static_cast<size_t>(kRules));
  }
  EXPECT_EQ(liveBytes.load(), liveBefore) << selectorHead << selectorTail;
  return perRule;
}

// A rule of a long selector, argument list and all, costs a sheet no more allocations than
// a rule of one class.
TEST(SelectorMemory, ALongSelectorCostsASheetNoMoreAllocationsThanAClass) {
  const int64_t single = AllocationsPerRule(".c", "");
  const int64_t chain = AllocationsPerRule(".c", " > div ~ div + div:not(.x) *");
  std::printf("allocations per rule: %lld with a class, %lld with a chain\n", static_cast<long long>(single),
              static_cast<long long>(chain));
  EXPECT_LE(chain - single, 0);
}

}  // namespace
}  // namespace tavra
