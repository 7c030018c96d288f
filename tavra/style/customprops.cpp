/*
 * Replaces var() calls in CSS token lists with the tokens of custom properties or with their
 * fallbacks. ResolveVarReferences copies each affected value of a style and passes it to Walk,
 * which rebuilds the list and calls ResolveOne for each var() it reaches; ResolveOne in turn walks
 * the tokens it found. One TVarSubstState per value carries the token budget and a Failed flag
 * that, once set, ends the whole walk. A second budget, shared by all values of a restyle, hangs
 * on the global currentBudget, which has no locking, so scopes and substitutions belong on one
 * thread.
 */
#include "tavra/style/customprops.h"

#include <algorithm>

#include "tavra/css/cssparser.h"
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

bool IsCustomName(const std::string& name) { return name.size() > 2 && name[0] == '-' && name[1] == '-'; }

// The innermost open scope, not owned; null means that nothing is capped across values.
TTavraVarRestyleBudget* currentBudget = nullptr;

// Substitution calls that may be in progress at once (nested values, chains, fallbacks).
constexpr int32_t kMaxVarFrames = 1024;

// Tells Walk how to go on: Keep leaves the block and stops, Property continues after the
// replacement, PropertyLeftover inserts it but stops, and Fallback needs a walk of its own first.
enum class TOutcome { Keep, Property, PropertyLeftover, Fallback };

bool IsVarBlock(const TTavraCssToken& t) { return t.Kind == kCssFunctionBlock && SameTextAscii(t.Value, "var"); }

// Counts the Walk calls in progress. The 1025th sets Failed, which stays set, while the destructor
// lowers the count on every return path.
class TFrame {
 public:
  explicit TFrame(TVarSubstState& state) : state_(state) {
    if (++state_.Frames > kMaxVarFrames) state_.Failed = true;
  }
  ~TFrame() { --state_.Frames; }

 private:
  TVarSubstState& state_;
};

bool Walk(TTavraCssTokenList& tokens, const TTavraElement* element, std::vector<int32_t>& chain, int32_t depth,
          TVarSubstState& state, int64_t& replaced);

// Resolves one var() block. On Property, PropertyLeftover and Fallback, out holds what
// takes the block's place (the fallback not yet substituted).
TOutcome ResolveOne(TTavraCssToken& block, const TTavraElement* element, std::vector<int32_t>& chain, int32_t depth,
                    TVarSubstState& state, TTavraCssTokenList& out) {
  TTavraCssTokenList& args = block.Children.List();
  if (!IsValidVarArgs(args)) return TOutcome::Keep;
  const int32_t id = StringToId(args[0]->Value);
  // The chain holds only the properties being expanded right now. Using --a twice side by side is
  // therefore fine, while --a: var(--b) with --b: var(--a) finds --a again and fails.
  if (std::find(chain.begin(), chain.end(), id) != chain.end() || chain.size() >= kMaxVarChain) {
    state.Failed = true;
    return TOutcome::Keep;
  }
  const TTavraCssTokenList* found = nullptr;
  if (const auto* tag = dynamic_cast<const TTavraHtmlTag*>(element)) tag->FindCustomProperty(id, found);
  if (found) {
    int32_t deepest = 0;
    // Counted before copying, so an oversized value is never copied. The limit lets the count just
    // pass the budget: with 10 left, counting stops at 12 and the budget becomes -1.
    const int64_t count = CountTokens(*found, depth, deepest, static_cast<int64_t>(state.Budget) + 1);
    state.Budget = static_cast<int32_t>(std::max<int64_t>(static_cast<int64_t>(state.Budget) - count, -1));
    // The shared budget is asked last, so a value that breaks its own limits takes nothing from
    // it.
    if (state.Budget < 0 || deepest > kMaxVarNesting || !TakeFromRestyleBudget(count)) {
      state.Failed = true;
      return TOutcome::Keep;
    }
    // A value has a single base URL, so the first substituted property holding a URL decides it;
    // the outer property is tested before those nested in it.
    if (!state.UrlSeen && ContainsUrl(*found)) {
      state.UrlSeen = true;
      state.BaseUrl = FindCustomPropertyBaseUrl(element, id, found);
    }
    TTavraCssTokenList copy;
    // Walk moves tokens out of the list it is given, so the stored property must not be handed to
    // it directly.
    CopyCssTokens(found, copy);
    chain.push_back(id);
    int64_t inner = 0;
    // The depth stays the same because the replacement takes the place of the block at its own
    // level.
    const bool stopped = Walk(copy, element, chain, depth, state, inner);
    chain.pop_back();
    if (state.Failed) return TOutcome::Keep;
    out = std::move(copy);
    return stopped ? TOutcome::PropertyLeftover : TOutcome::Property;
  }
  // Reached only when no property was found; one that is found but does not fully resolve never
  // uses the fallback. The fallback starts after the name and the comma, so var(--x,) is replaced
  // by nothing.
  if (args.size() > 1) {
    for (size_t i = 2; i < args.size(); ++i) out.push_back(std::move(args[i]));
    return TOutcome::Fallback;
  }
  return TOutcome::Keep;
}

// One pass over a list, rebuilt into a new one so that many references cost linear time.
// Returns true when the walk stopped early: at a var() that does not resolve, or on failure.
bool Walk(TTavraCssTokenList& tokens, const TTavraElement* element, std::vector<int32_t>& chain, int32_t depth,
          TVarSubstState& state, int64_t& replaced) {
  TFrame frame(state);
  if (state.Failed) return true;
  TTavraCssTokenList out;
  out.reserve(tokens.size());
  size_t i = 0;
  bool stop = false;
  for (; i < tokens.size() && !stop; ++i) {
    TTavraCssTokenPtr& t = tokens[i];
    if (IsVarBlock(*t)) {
      TTavraCssTokenList replacement;
      const TOutcome outcome = ResolveOne(*t, element, chain, depth, state, replacement);
      if (outcome == TOutcome::Keep) {
        out.push_back(std::move(t));
        stop = true;
        continue;
      }
      ++replaced;
      if (outcome == TOutcome::PropertyLeftover) stop = true;
      else if (outcome == TOutcome::Fallback && Walk(replacement, element, chain, depth, state, replaced))
        stop = true;
      for (auto& r : replacement) out.push_back(std::move(r));
      continue;
    }
    // The block is kept even when the walk inside it stopped, with whatever was substituted up to
    // there.
    if (IsBlock(*t) && Walk(t->Children.List(), element, chain, depth + 1, state, replaced)) stop = true;
    out.push_back(std::move(t));
  }
  // Everything after the stop is passed on untouched, so in "var(--missing) var(--b)" the second
  // call stays too, even if --b is defined.
  for (; i < tokens.size(); ++i) out.push_back(std::move(tokens[i]));
  tokens = std::move(out);
  return stop || state.Failed;
}

// Takes count from remaining; when it holds less, empties it and says no.
bool TakeFrom(int64_t& remaining, int64_t count) {
  // Emptying on refusal makes the refusal last: with 5 left, a request for 8 fails, and so does a
  // later request for 1.
  if (remaining < count) {
    remaining = 0;
    return false;
  }
  remaining -= count;
  return true;
}

}  // namespace

bool TakeFromRestyleBudget(int64_t count) {
  return !currentBudget || TakeFrom(currentBudget->remaining_, count);
}

bool TakeCustomPropertyBudget(int64_t count) {
  return !currentBudget || TakeFrom(currentBudget->declarationsRemaining_, count);
}

TTavraVarRestyleBudget::TTavraVarRestyleBudget(int64_t tokens, int64_t declarations)
    : remaining_(tokens), declarationsRemaining_(declarations), previous_(currentBudget) {
  // Scopes must end in the reverse order of their opening, as local variables do, since each
  // restores the one it replaced. What an inner scope spends is not charged to the outer one.
  currentBudget = this;
}

TTavraVarRestyleBudget::~TTavraVarRestyleBudget() { currentBudget = previous_; }

bool HasVarCall(std::string_view text) {
  // A cheap test before tokenizing. It also accepts "myvar(", which costs only a needless pass
  // because IsVarBlock compares the whole name.
  for (size_t i = 0; i + 4 <= text.size(); ++i)
    if (LowerAsciiChar(text[i]) == 'v' && LowerAsciiChar(text[i + 1]) == 'a' && LowerAsciiChar(text[i + 2]) == 'r' &&
        text[i + 3] == '(')
      return true;
  return false;
}

bool IsValidVarArgs(const TTavraCssTokenList& arguments) {
  if (arguments.empty()) return false;
  const std::string& name = arguments[0]->Value;
  if (name.size() < 3 || name.compare(0, 2, "--") != 0) return false;
  if (arguments.size() >= 2 && arguments[1]->Kind != ',') return false;
  if (arguments.size() >= 3 && !ValueTokensValid(arguments, 2)) return false;
  return true;
}

int64_t CountTokens(const TTavraCssTokenList& tokens, int32_t depth, int32_t& deepest, int64_t limit) {
  int64_t count = 0;
  deepest = std::max(deepest, depth);
  // An explicit stack instead of recursion, so deeply nested input cannot exhaust the call stack
  // before its depth is known.
  std::vector<std::pair<const TTavraCssTokenList*, int32_t>> pending{{&tokens, depth}};
  while (!pending.empty()) {
    const auto [list, level] = pending.back();
    pending.pop_back();
    // An empty block adds no level: from depth 0, f() gives 0 and f(a) gives 1.
    if (!list->empty()) deepest = std::max(deepest, level);
    for (const auto& t : *list) {
      if (++count > limit) return count;
      if (IsBlock(*t)) pending.emplace_back(&t->Children.List(), level + 1);
    }
  }
  return count;
}

bool ContainsUrl(const TTavraCssTokenList& tokens) {
  std::vector<const TTavraCssTokenList*> pending{&tokens};
  while (!pending.empty()) {
    const TTavraCssTokenList* list = pending.back();
    pending.pop_back();
    for (const auto& t : *list) {
      // A URL comes either as a single token or as a url() function block, so both forms are
      // tested.
      if (t->Kind == kCssUrl) return true;
      if (t->Kind == kCssFunctionBlock && SameTextAscii(t->Value, "url")) return true;
      if (IsBlock(*t)) pending.push_back(&t->Children.List());
    }
  }
  return false;
}

std::string FindCustomPropertyBaseUrl(const TTavraElement* element, int32_t id, const TTavraCssTokenList* tokens) {
  for (const auto* tag = dynamic_cast<const TTavraHtmlTag*>(element); tag;
       tag = dynamic_cast<const TTavraHtmlTag*>(tag->GetParent())) {
    const TTavraPropertyValue& v = tag->Declarations.GetProperty(id);
    // Compares addresses, not contents, to find the declaration the tokens came from. Callers must
    // pass the stored list, since a copy would match nothing.
    if (v.Kind == vkTokens && &v.Tokens.List() == tokens) return v.Text;
  }
  return {};
}

void ResolveVarsInTokens(int32_t id, TTavraCssTokenList& tokens, const TTavraElement* element, std::string& baseUrl) {
  TVarSubstState state;
  // Starting with the property's own id makes a custom property that refers to itself count as a
  // cycle.
  std::vector<int32_t> chain{id};
  int64_t replaced = 0;
  Walk(tokens, element, chain, 0, state, replaced);
  if (state.UrlSeen) baseUrl = state.BaseUrl;
}

void ResolveVarReferences(TTavraStyle& style, const TTavraElement* element) {
  if (!style.HasVarValues()) return;
  // The ids are collected first because AddPropertyWithOrder changes the style during the loop.
  std::vector<int32_t> ids;
  ids.reserve(style.Properties().size());
  for (const auto& entry : style.Properties()) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());  // the same order on every run
  for (int32_t id : ids) {
    const TTavraPropertyValue& value = style.GetProperty(id);
    if (!value.HasVar || value.Kind != vkTokens || value.Tokens.empty()) continue;
    // The stored value is replaced by the parse, so substitute a copy.
    TTavraCssTokenList tokens;
    CopyCssTokens(&value.Tokens.List(), tokens);
    std::string baseUrl = value.Text;
    const int32_t order = value.Order;
    const bool important = value.Important;
    ResolveVarsInTokens(id, tokens, element, baseUrl);
    // A property still holding var() is as unresolved as the stored value, which stays
    // shared with its rule: storing the substituted copy would keep one per element.
    if (!IsCustomName(IdToString(id)) && TokensHoldFunction(tokens, "var")) continue;
    // Keeps the original order and importance, so the parsed result ranks in the cascade as the
    // declaration did.
    style.AddPropertyWithOrder(id, tokens, baseUrl, important, order);
  }
}

std::string SubstituteVarReferences(const std::string& text, const TTavraElement* element) {
  if (!dynamic_cast<const TTavraHtmlTag*>(element) || !HasVarCall(text)) return text;
  TTavraCssTokenList tokens = TokenizeCssNormalized(text, 1);
  TVarSubstState state;
  std::vector<int32_t> chain;
  int64_t replaced = 0;
  Walk(tokens, element, chain, 0, state, replaced);
  return CssTokensToText(tokens, 0, -1, false);
}

}  // namespace tavra
