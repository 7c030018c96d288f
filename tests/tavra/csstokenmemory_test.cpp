// Bytes a style sheet's tokens take at their peak, counted by this binary's own operator new
// (the token slabs included): a page of CSS holds millions of tokens, so each must stay lean
// through tokenizing and parsing, and their slabs must go back once the tokens are gone.
#include <gtest/gtest.h>

#include <string>

#include "tavra/css/cssparser.h"
#include "tavra/css/csstokens.h"
#include "tavra/css/stylesheet.h"
#include "tests/tavra/support/countednew.h"

namespace tavra {
namespace {

std::string Repeat(const std::string& piece, int n) {
  std::string s;
  s.reserve(piece.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// A sheet of nothing but delimiters, and one of many tiny rules: the peak bytes per token
// while the sheet is tokenized and parsed into rules (the text itself left out).
TEST(CssTokenMemory, PeakBytesPerTokenWhileParsingStayNear64) {
  EXPECT_EQ(sizeof(TTavraCssToken), 48u);
  struct TCase {
    const char* Name;
    std::string Piece;
    int64_t TokensPerPiece;
    int64_t MaxBytesPerToken;
  } cases[] = {
      {"delimiters", ";,:;", 4, 64},
      {"tiny rules", "a{b:c}", 6, 96},
  };
  for (const TCase& c : cases) {
    const std::string css = Repeat(c.Piece, 100000);
    const int64_t before = liveBytes.load();
    peakBytes.store(before);
    int64_t tokens = 0;
    size_t rules = 0;
    {
      TTavraCssTokenList list = TokenizeCss(css);
      tokens = static_cast<int64_t>(list.size());
      EXPECT_EQ(CssTokenPoolUse().Tokens, tokens) << c.Name;
      rules = ParseCssRules(std::move(list), true).size();
    }
    const int64_t perToken = (peakBytes.load() - before) / tokens;
    std::printf("%s: %lld tokens, %lld bytes a token at the peak\n", c.Name, static_cast<long long>(tokens),
                static_cast<long long>(perToken));
    EXPECT_EQ(tokens, 100000 * c.TokensPerPiece) << c.Name;
    EXPECT_EQ(rules, c.Piece[0] == 'a' ? 100000u : 0u) << c.Name;
    EXPECT_LE(perToken, c.MaxBytesPerToken) << c.Name;
    // Every token gone, and with them their slabs but one kept for reuse.
    EXPECT_EQ(CssTokenPoolUse().Tokens, 0) << c.Name;
    EXPECT_LE(CssTokenPoolUse().SlabBytes, 65536) << c.Name;
    EXPECT_LE(liveBytes.load() - before, 65536 + 1024) << c.Name;  // and the pool's own record
  }
}

// A sheet is tokenized rule by rule as it is added, each rule dropped once its selectors and
// declarations are made: its tokens never all live at once. What the adding holds beyond
// what the sheet keeps is then the text's own copy and the growth of the sheet's lists, a
// few dozen bytes a rule, where all the tokens of a rule of this kind take over 1 KB.
TEST(CssTokenMemory, AddingASheetHoldsItsTokensOneRuleAtATime) {
  for (const int rules : {5000, 20000}) {
    std::string css;
    for (int i = 0; i < rules; ++i) css += ".c" + std::to_string(i) + " > div ~ div + div:not(.x) *{margin:1px}\n";
    const int64_t before = liveBytes.load();
    peakBytes.store(before);
    TTavraStylesheet sheet;
    sheet.AddCss(css, "", 0);
    const int64_t kept = liveBytes.load() - before;
    const int64_t passing = peakBytes.load() - before - kept;
    std::printf("%d rules: %lld bytes a rule kept, %lld held while adding\n", rules,
                static_cast<long long>(kept / rules), static_cast<long long>(passing / rules));
    EXPECT_EQ(sheet.Selectors.size(), static_cast<size_t>(rules));
    EXPECT_LE(passing / rules, 200) << rules;
    EXPECT_EQ(CssTokenPoolUse().Tokens, 0) << rules;
  }
}

// Parsing a sheet into raw rules takes a few heap blocks a rule whatever the rule's length:
// token texts live in their tokens, tokens in slabs, and each list of tokens (a prelude, a
// block's children) is allocated once at its final size, not grown step by step.
TEST(CssTokenMemory, RawRulesTakeAFewHeapBlocksEachWhateverTheirLength) {
  struct TCase {
    const char* Name;
    std::string Selector;
  } cases[] = {
      {"short selector", " > div ~ div + div:not(.x) *"},
      {"long selector", Repeat(" > div ~ div + div", 12) + ":not(.x) *"},
  };
  constexpr int kRules = 2000;
  for (const TCase& c : cases) {
    std::string css;
    for (int i = 0; i < kRules; ++i) css += ".c" + std::to_string(i) + c.Selector + "{margin:1px}\n";
    const int64_t before = allocationCount.load();
    size_t rules = 0;
    size_t preludeTokens = 0;
    ParseCssRulesOfText(css, true, [&](std::unique_ptr<TTavraCssRawRule> rule) {
      ++rules;
      preludeTokens += rule->Prelude.size();
      ASSERT_TRUE(rule->Block);
      EXPECT_EQ(rule->Block->Children.size(), 3u);  // margin : 1px
    });
    const double perRule = static_cast<double>(allocationCount.load() - before) / kRules;
    std::printf("%s: %zu prelude tokens a rule, %.2f heap blocks a rule\n", c.Name, preludeTokens / rules, perRule);
    EXPECT_EQ(rules, static_cast<size_t>(kRules)) << c.Name;
    // The rule, its prelude, the block's and the :not()'s children lists (each a list
    // record and its room): six.
    EXPECT_LE(perRule, 6.5) << c.Name;
  }
}

// Tokens freed out of order leave slots that are used again before a new slab is taken.
TEST(CssTokenMemory, FreedSlotsAreUsedAgain) {
  TTavraCssTokenList list = TokenizeCss(Repeat("; ", 20000));
  const int64_t slabBytes = CssTokenPoolUse().SlabBytes;
  EXPECT_LE(slabBytes, 40000 * 48 + 2 * 65536);
  for (size_t i = 0; i < list.size(); i += 2) list[i].reset();
  for (size_t i = 0; i < list.size(); i += 2) list[i] = TTavraCssToken::Create(',');
  EXPECT_EQ(CssTokenPoolUse().SlabBytes, slabBytes);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->Kind, i % 2 ? int32_t{kCssWhitespace} : int32_t{','}) << i;
}

}  // namespace
}  // namespace tavra
