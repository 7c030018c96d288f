#pragma once
// Custom properties and var(): values that hold var() are kept as tokens and substituted
// when the element's style is computed, with the tokens of the custom property found on
// the element or its nearest declaring tag ancestor, or with the fallback. Cycles, chains
// of more than 256 properties, more than 65536 substituted tokens in one value and nesting
// deeper than 256 levels leave the value unresolved. A restyle of a whole document opens a
// TTavraVarRestyleBudget, which caps the tokens all substitutions of that restyle may copy
// together; past it every further var() stays unresolved. The same scope caps the custom
// property declarations the restyle copies onto elements (each value counts its tokens
// plus one): a rule of thousands of them over thousands of elements would copy their
// product; past it, further custom property declarations are left off the elements.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/csstokens.h"
#include "tavra/css/style.h"

namespace tavra {

class TTavraElement;

constexpr int32_t kVarTokenBudget = 65536;
constexpr int32_t kMaxVarChain = 256;
constexpr int32_t kMaxVarNesting = 256;
constexpr int64_t kVarRestyleBudget = 4000000;
constexpr int64_t kCustomPropertyRestyleBudget = 1000000;

struct TVarSubstState {
  int32_t Budget = kVarTokenBudget;
  bool Failed = false;
  bool UrlSeen = false;
  std::string BaseUrl;
  int32_t Frames = 0;  // substitution calls in progress, so hostile nesting cannot exhaust the stack
};

// Shares one token budget among all substitutions while it exists; scopes nest, the
// innermost one counts.
class TTavraVarRestyleBudget;
// Takes count tokens from the innermost open budget; false (and the budget empty) when it
// holds fewer. True when no budget is open.
bool TakeFromRestyleBudget(int64_t count);
// Takes one custom property value (count its tokens plus one) from the innermost open
// budget's declaration part; false (and that part empty) when it holds less. True when
// no budget is open.
bool TakeCustomPropertyBudget(int64_t count);

class TTavraVarRestyleBudget {
 public:
  explicit TTavraVarRestyleBudget(int64_t tokens = kVarRestyleBudget,
                                  int64_t declarations = kCustomPropertyRestyleBudget);
  ~TTavraVarRestyleBudget();
  TTavraVarRestyleBudget(const TTavraVarRestyleBudget&) = delete;
  TTavraVarRestyleBudget& operator=(const TTavraVarRestyleBudget&) = delete;
  int64_t Remaining() const { return remaining_; }
  int64_t DeclarationsRemaining() const { return declarationsRemaining_; }

 private:
  friend bool TakeFromRestyleBudget(int64_t count);
  friend bool TakeCustomPropertyBudget(int64_t count);
  int64_t remaining_;
  int64_t declarationsRemaining_;
  TTavraVarRestyleBudget* previous_;
};

// "var(" in any case.
bool HasVarCall(std::string_view text);
bool IsValidVarArgs(const TTavraCssTokenList& arguments);
// Tokens at every depth, stopping once the count passes limit; deepest is the deepest
// level reached, counting the list itself as level depth + 1.
int64_t CountTokens(const TTavraCssTokenList& tokens, int32_t depth, int32_t& deepest, int64_t limit = INT64_MAX);
bool ContainsUrl(const TTavraCssTokenList& tokens);
// The base URL stored with the custom property value whose token list is exactly tokens,
// on the element or its nearest tag ancestor; "" when none.
std::string FindCustomPropertyBaseUrl(const TTavraElement* element, int32_t id, const TTavraCssTokenList* tokens);

// Substitutes every var() of one value in place, as far as it resolves; baseUrl becomes
// the base URL of a substituted custom property that held a URL.
void ResolveVarsInTokens(int32_t id, TTavraCssTokenList& tokens, const TTavraElement* element, std::string& baseUrl);
// Substitutes and parses again every stored value of the style that holds var().
void ResolveVarReferences(TTavraStyle& style, const TTavraElement* element);
// For texts that are not declarations; the text itself when there is nothing to do.
std::string SubstituteVarReferences(const std::string& text, const TTavraElement* element);

}  // namespace tavra
