#pragma once
// The CSS rule parser: component values (blocks and functions with their children), raw
// rules and raw declarations, as CSS Syntax Level 3 parses them, plus the token-list tools
// the value readers use. It knows no property, selector or at-rule by name. Blocks nest at
// most 256 deep; deeper ones come out empty, so no input can exhaust the stack.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavra/css/csstokens.h"

namespace tavra {

struct TTavraCssRawRule {
  uint8_t Kind = 0;          // 0 qualified rule, 1 at-rule
  std::string Name;          // an at-rule's name as written
  TTavraCssTokenList Prelude;
  TTavraCssTokenPtr Block;   // the "{" block, or none
};
using TTavraCssRawRuleList = std::vector<std::unique_ptr<TTavraCssRawRule>>;

struct TTavraCssRawDeclaration {
  std::string Name;  // ASCII lower case unless it starts with "--"
  TTavraCssTokenList Value;
  bool Important = false;
};

constexpr int32_t kMaxCssNesting = 256;

TTavraCssRawRuleList ParseCssRules(const TTavraCssTokenRefs& tokens, bool topLevel);
TTavraCssRawRuleList ParseCssRules(const TTavraCssTokenList& tokens, bool topLevel);
// The same, taking the tokens over: each moves into the rules instead of being copied.
TTavraCssRawRuleList ParseCssRules(TTavraCssTokenList&& tokens, bool topLevel);
// The rules of a text, tokenized as they are read and handed over one by one: a large sheet
// never holds all its tokens at once.
void ParseCssRulesOfText(std::string_view text, bool topLevel,
                         const std::function<void(std::unique_ptr<TTavraCssRawRule> rule)>& each);
// The same for the tokens of a stream (one that reads a string in place, say).
void ParseCssRulesOfStream(TTavraCssTokenStream& stream, bool topLevel,
                           const std::function<void(std::unique_ptr<TTavraCssRawRule> rule)>& each);
void ParseCssDeclarations(const TTavraCssTokenRefs& tokens, std::vector<TTavraCssRawDeclaration>& declarations,
                          TTavraCssRawRuleList& rules);
void ParseCssDeclarations(const TTavraCssTokenList& tokens, std::vector<TTavraCssRawDeclaration>& declarations,
                          TTavraCssRawRuleList& rules);

TTavraCssTokenPtr CopyCssToken(const TTavraCssToken* token);
void CopyCssTokens(const TTavraCssTokenList* source, TTavraCssTokenList& target);

// Keep(before, after) says whether a whitespace token between them stays; either may be
// null at a list's ends.
using TTavraWhitespaceKeep = std::function<bool(const TTavraCssToken* before, const TTavraCssToken* after)>;

void NestCssTokens(TTavraCssTokenList& list);
void StripWhitespaceTokens(TTavraCssTokenList& list, const TTavraWhitespaceKeep& keep = nullptr);
// Flags: 1 nest, 2 strip whitespace.
TTavraCssTokenList& NormalizeCssTokens(TTavraCssTokenList& list, int32_t flags, const TTavraWhitespaceKeep& keep = nullptr);
TTavraCssTokenList TokenizeCssNormalized(std::string_view text, int32_t flags, const TTavraWhitespaceKeep& keep = nullptr);

// The groups between top-level commas; always at least one. They refer to list's tokens.
std::vector<TTavraCssTokenRefs> SplitTokensAtCommas(const TTavraCssTokenRefs& list);
std::vector<TTavraCssTokenRefs> SplitTokensAtCommas(const TTavraCssTokenList& list);

bool TokensValid(const TTavraCssTokenRefs& list);
bool TokensValid(const TTavraCssTokenList& list);
bool ValueTokensValid(const TTavraCssTokenList& list, int64_t start);
// Negative index counts from the end; null outside the list.
const TTavraCssToken* TokenAt(const TTavraCssTokenList& list, int64_t index);
void TrimWhitespaceTokens(TTavraCssTokenList& list);
bool SkipWhitespaceTokens(const TTavraCssTokenRefs& list, int64_t& position);
bool SkipWhitespaceTokens(const TTavraCssTokenList& list, int64_t& position);

}  // namespace tavra
