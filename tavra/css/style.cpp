/*
 * Collects CSS declarations into a map from property id to value and decides which of two
 * declarations of one property survives. Text becomes tokens, tokens become declarations, and
 * AddProperty either keeps a value's tokens for a later parse or hands them to the reader
 * registered for the id. What is stored goes through AddValue, which picks the order, and
 * SetProperty, which ranks it against the stored value. The reader tables serve the whole program;
 * a value map may be held by several styles, so Writable clones it before a change.
 */
#include "tavra/css/style.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tavra/css/cssparser.h"
#include "tavra/css/properties.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

struct TReaderTables {
  std::unordered_map<int32_t, TTavraPropertyReader> Readers;
  std::unordered_map<int32_t, std::vector<int32_t>> Shorthands;
};

// Built on the first call, so readers can register during program start whatever order the source
// files' static objects are set up in.
TReaderTables& Tables() {
  static TReaderTables tables;
  return tables;
}

// A bare "--" passes here too; AddProperty asks for a longer name before it keeps tokens under
// one.
bool IsCustomName(std::string_view name) { return name.size() >= 2 && name[0] == '-' && name[1] == '-'; }

// Visits every token at every depth with an explicit stack; stops when visit says true.
template <typename Visit>
bool AnyToken(const TTavraCssTokenList& tokens, Visit visit) {
  // Most values hold no block: one pass over them needs no stack.
  bool blocks = false;
  for (const auto& t : tokens) {
    if (visit(*t)) return true;
    if (IsBlock(*t) && !t->Children.empty()) blocks = true;
  }
  if (!blocks) return false;
  // The top level was visited above, so only the contents of its blocks go on the stack. The last
  // block pushed is searched first, so tokens are not met in source order; visit may only ask
  // whether some token fits, not which comes first.
  std::vector<const TTavraCssTokenList*> stack;
  for (const auto& t : tokens)
    if (IsBlock(*t) && !t->Children.empty()) stack.push_back(&t->Children.List());
  while (!stack.empty()) {
    const TTavraCssTokenList* list = stack.back();
    stack.pop_back();
    for (const auto& t : *list) {
      if (visit(*t)) return true;
      if (IsBlock(*t) && !t->Children.empty()) stack.push_back(&t->Children.List());
    }
  }
  return false;
}

// Resets FixedOrder on every way out of a re-parse.
class TFixedOrderScope {
 public:
  TFixedOrderScope(int32_t& field, int32_t order) : field_(field) { field_ = order; }
  // Zero means "no fixed order" to AddValue. The field goes back to zero and not to its earlier
  // value, so a scope opened inside another ends the outer one's order as well.
  ~TFixedOrderScope() { field_ = 0; }

 private:
  int32_t& field_;
};

}  // namespace

TTavraSharedTokens::TTavraSharedTokens(TTavraCssTokenList tokens) {
  // An empty list is held as a null pointer and costs no allocation; List() then answers with one
  // static empty list.
  if (!tokens.empty()) list_ = std::make_shared<const TTavraCssTokenList>(std::move(tokens));
}

const TTavraCssTokenList& TTavraSharedTokens::List() const {
  static const TTavraCssTokenList kEmpty;
  return list_ ? *list_ : kEmpty;
}

TTavraPropertyValue MakeInheritValue(bool important) {
  TTavraPropertyValue v;
  v.Kind = vkInherit;
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeKeywordValue(int32_t index, bool important) {
  TTavraPropertyValue v;
  v.Kind = vkKeyword;
  v.Keyword = index;
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeLengthValue(const TTavraCssLength& length, bool important) {
  TTavraPropertyValue v;
  v.Kind = vkLength;
  v.Length = length;
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeNumberValue(float number, bool important) {
  TTavraPropertyValue v;
  v.Kind = vkNumber;
  v.Number = number;
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeColorValue(const TTavraWebColor& color, bool important) {
  TTavraPropertyValue v;
  v.Kind = vkColor;
  v.Color = color;
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeStringValue(std::string text, bool important) {
  TTavraPropertyValue v;
  v.Kind = vkString;
  v.Text = std::move(text);
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeIntListValue(std::vector<int32_t> list, bool important) {
  TTavraPropertyValue v;
  v.Kind = vkIntList;
  v.IntList = std::move(list);
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeLengthListValue(TTavraCssLengthList list, bool important) {
  TTavraPropertyValue v;
  v.Kind = vkLengthList;
  v.LengthList = std::move(list);
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeStringListValue(std::vector<std::string> list, bool important) {
  TTavraPropertyValue v;
  v.Kind = vkStringList;
  v.StringList = std::move(list);
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeSizeListValue(TTavraCssSizeList list, bool important) {
  TTavraPropertyValue v;
  v.Kind = vkSizeList;
  v.SizeList = std::move(list);
  v.Important = important;
  return v;
}

TTavraPropertyValue MakeTokensValue(TTavraCssTokenList tokens, bool important, bool hasVar) {
  TTavraPropertyValue v;
  v.Kind = vkTokens;
  v.Tokens = std::move(tokens);
  v.Important = important;
  v.HasVar = hasVar;
  return v;
}

// The value lists have a move constructor and so no copy constructor, which rules out a plain
// struct copy. Each field is therefore copied by name, and a field added to the struct must be
// added here too, or Combine and Writable lose it.
TTavraPropertyValue CopyValue(const TTavraPropertyValue& value) {
  TTavraPropertyValue v;
  v.Kind = value.Kind;
  v.Important = value.Important;
  v.HasVar = value.HasVar;
  v.DeferredCalc = value.DeferredCalc;
  v.Order = value.Order;
  v.Keyword = value.Keyword;
  v.Number = value.Number;
  v.Length = value.Length;
  v.Color = value.Color;
  v.Text = value.Text;
  v.IntList = value.IntList;
  v.LengthList = value.LengthList;
  v.StringList = value.StringList;
  v.SizeList = value.SizeList;
  v.Tokens = value.Tokens;
  v.TransformOps = value.TransformOps;
  return v;
}

void RegisterPropertyReader(int32_t id, TTavraPropertyReader reader) { Tables().Readers[id] = std::move(reader); }

void RegisterShorthand(int32_t id, std::vector<int32_t> longhands) {
  Tables().Shorthands[id] = std::move(longhands);
}

// The pointer leads into the table itself: it holds until the tables are cleared, and registering
// the same id again changes the list behind it.
const std::vector<int32_t>* ShorthandLonghands(int32_t id) {
  const auto& shorthands = Tables().Shorthands;
  const auto it = shorthands.find(id);
  return it == shorthands.end() ? nullptr : &it->second;
}

void ClearPropertyReaders() {
  Tables().Readers.clear();
  Tables().Shorthands.clear();
}

bool TokensHoldFunction(const TTavraCssTokenList& tokens, std::string_view name) {
  return AnyToken(tokens, [&](const TTavraCssToken& t) {
    return t.Kind == kCssFunctionBlock && SameTextAscii(t.Value, name);
  });
}

// True for calc(1em + 2px); false for a plain 1em, which stands outside any math function, and for
// calc(1px + 2%), which has no listed unit.
bool TokensNeedCalcContext(const TTavraCssTokenList& tokens) {
  static constexpr std::string_view kRelativeUnits = "em;rem;ex;ch;vw;vh;vmin;vmax";
  // Only a block can hold a math function; most values have none.
  if (std::none_of(tokens.begin(), tokens.end(), [](const TTavraCssTokenPtr& t) { return IsBlock(*t); })) return false;
  // One walk: each list carries whether a math function encloses it.
  std::vector<std::pair<const TTavraCssTokenList*, bool>> stack{{&tokens, false}};
  while (!stack.empty()) {
    const auto [list, insideMath] = stack.back();
    stack.pop_back();
    for (const auto& t : *list) {
      // For a dimension token Value is matched as the unit, lowered first so that 2EM counts like
      // 2em.
      if (insideMath && t->Kind == kCssDimension && InKeywordList(LowerCaseAscii(t->Value), kRelativeUnits, ';'))
        return true;
      if (!IsBlock(*t) || t->Children.empty()) continue;
      const bool math =
          t->Kind == kCssFunctionBlock && (SameTextAscii(t->Value, "calc") || IsMathFunctionName(t->Value));
      // The flag passes down to every nested block, so the em in calc((1em + 2px) * 2) is found
      // inside the plain parentheses.
      stack.emplace_back(&t->Children.List(), insideMath || math);
    }
  }
  return false;
}

void TTavraStyle::Clear() {
  // Drops only this style's hold on the map; other styles that share it keep their values.
  values_.reset();
  orderCounter_ = 0;
  hasVarValues_ = false;
  hasDeferredCalc_ = false;
}

void TTavraStyle::AddDeclarations(std::string_view text, const std::string& baseUrl) {
  const TTavraCssTokenList tokens = TokenizeCssNormalized(text, 1);
  AddRawDeclarations(tokens, baseUrl);
}

void TTavraStyle::AddRawDeclarations(const TTavraCssTokenList& tokens, const std::string& baseUrl) {
  std::vector<TTavraCssRawDeclaration> declarations;
  TTavraCssRawRuleList nested;  // nested rules are not used by declarations
  ParseCssDeclarations(tokens, declarations, nested);
  for (auto& declaration : declarations) {
    // Must come before AddProperty: its test for an empty value and its test for a lone inherit
    // both count tokens, and a stray space would defeat them.
    StripWhitespaceTokens(declaration.Value);
    // Custom property names are case-sensitive, so --Main and --main stay two properties; other
    // names are lowered to match their ids.
    std::string name = IsCustomName(declaration.Name) ? declaration.Name : LowerCaseAscii(declaration.Name);
    if (name == "-webkit-user-select" || name == "-moz-user-select" || name == "-ms-user-select")
      name = "user-select";
    AddProperty(StringToId(name), declaration.Value, baseUrl, declaration.Important);
  }
}

void TTavraStyle::AddPropertyText(int32_t id, std::string_view text, const std::string& baseUrl, bool important) {
  const TTavraCssTokenList tokens = TokenizeCssNormalized(text, 1 | 2);
  AddProperty(id, tokens, baseUrl, important);
}

// The order of the steps matters: var() first, since nothing can be parsed until it is
// substituted, then calc() that lacks a context, then aliases, inherit and the reader. A value
// that is refused stores nothing, so the earlier declaration stands.
void TTavraStyle::AddProperty(int32_t id, const TTavraCssTokenList& tokens, const std::string& baseUrl,
                              bool important) {
  const bool custom = IsCustomName(IdToString(id));
  // An empty value is valid for a custom property and meaningless for others.
  if (tokens.empty() && !custom) return;

  // Stored under the id as declared, before aliasing, so a shorthand or an alias with var() waits
  // under its own id. Passing the substituted tokens through AddPropertyWithOrder then runs the
  // steps below.
  if (TokensHoldFunction(tokens, "var")) {
    TTavraCssTokenList copy;
    CopyCssTokens(&tokens, copy);
    TTavraPropertyValue value = MakeTokensValue(std::move(copy), important, true);
    value.Text = baseUrl;
    AddValue(id, std::move(value));
    return;
  }
  // With a context in force the reader can resolve the units at once. This test also keeps
  // ResolveDeferredCalc from storing the same tokens as deferred again, since it sets a context
  // first.
  if (!CurrentCalcContext() && TokensNeedCalcContext(tokens)) {
    TTavraCssTokenList copy;
    CopyCssTokens(&tokens, copy);
    TTavraPropertyValue value = MakeTokensValue(std::move(copy), important, false);
    value.DeferredCalc = true;
    value.Text = baseUrl;
    AddValue(id, std::move(value));
    return;
  }

  const int32_t declaredId = id;
  // Both names of a pair end up under one id, so they compete by importance and order like two
  // declarations of the same property.
  if (id == psid_word_wrap) id = psid_overflow_wrap;
  else if (id == psid_grid_gap) id = psid_gap;
  else if (id == psid_grid_row_gap) id = psid_row_gap;
  else if (id == psid_grid_column_gap) id = psid_column_gap;
  else if (id == psid_font_variant_caps) id = psid_font_variant;
  else if (id == psid_overflow_y) id = psid_overflow;

  // The built-in readers fill an empty table on first use (inherit needs the shorthand
  // table too); tests that register their own stand-ins keep them.
  if (Tables().Readers.empty()) RegisterCssPropertyReaders();
  // Handled here for every id, so no reader is handed a lone inherit by this method. It follows
  // the aliasing, so inherit on grid-gap is set for gap.
  if (tokens.size() == 1 && tokens[0]->Kind == kCssIdent && SameTextAscii(tokens[0]->Value, "inherit")) {
    SetInherit(id, important);
    return;
  }

  const auto& readers = Tables().Readers;
  const auto reader = readers.find(id);
  if (reader != readers.end()) {
    // The reader's result is not used: a refusal simply leaves the stored value, and it does not
    // fall through to the custom property case below.
    reader->second(*this, TTavraDeclarationInput{id, declaredId, tokens, baseUrl, important});
    return;
  }
  // A custom property no reader takes keeps its tokens, when they form a valid value.
  const std::string& name = IdToString(id);
  // The length test shuts out the bare "--". An empty list is let through before ValueTokensValid
  // is asked.
  if (name.size() > 2 && IsCustomName(name) && (tokens.empty() || ValueTokensValid(tokens, 0))) {
    TTavraCssTokenList copy;
    CopyCssTokens(&tokens, copy);
    TTavraPropertyValue value = MakeTokensValue(std::move(copy), important, false);
    value.Text = baseUrl;
    AddValue(id, std::move(value));
  }
}

void TTavraStyle::AddPropertyWithOrder(int32_t id, const TTavraCssTokenList& tokens, const std::string& baseUrl,
                                       bool important, int32_t order) {
  // An order of 0 would count as no fixed order, and the value would then take the next order
  // instead.
  TFixedOrderScope scope(fixedOrder_, order);
  AddProperty(id, tokens, baseUrl, important);
}

void TTavraStyle::AddValue(int32_t id, TTavraPropertyValue value) {
  int32_t order;
  if (fixedOrder_ != 0) {
    order = fixedOrder_;
  } else {
    // The counter stops at its maximum instead of overflowing. Later declarations then tie with
    // earlier ones, and since an equal order replaces, the last one still wins.
    if (orderCounter_ < INT32_MAX) ++orderCounter_;
    order = orderCounter_;
  }
  SetProperty(id, std::move(value), order);
}

// Call this only when a change is certain, since it may clone the whole map. References from
// GetProperty may die with the old map once its other holders let go.
TTavraStyle::TValues& TTavraStyle::Writable() {
  if (!values_) {
    values_ = std::make_shared<TValues>();
  } else if (values_.use_count() != 1) {
    // The map is rebuilt entry by entry because its values cannot be copied directly; the other
    // holders keep the old one untouched.
    auto copy = std::make_shared<TValues>();
    copy->reserve(values_->size());
    for (const auto& [id, value] : *values_) copy->emplace(id, CopyValue(value));
    values_ = std::move(copy);
  }
  // Held by this style alone now.
  return const_cast<TValues&>(*values_);
}

const TTavraStyle::TValues& TTavraStyle::Properties() const {
  static const TValues kNone;
  return values_ ? *values_ : kNone;
}

void TTavraStyle::SetProperty(int32_t id, TTavraPropertyValue value, int32_t order) {
  value.Order = order;
  // Both flags are set before the ranking, so a value that loses sets them too, and replacing the
  // last such value does not clear them. True means there may be one; it is a reason to look, not
  // proof.
  if (value.HasVar) hasVarValues_ = true;
  if (value.DeferredCalc) hasDeferredCalc_ = true;
  if (values_) {
    // A value that loses costs no copy of values held with others.
    const auto it = values_->find(id);
    if (it != values_->end()) {
      const TTavraPropertyValue& stored = it->second;
      // Importance is settled before order: an important value of order 1 replaces a normal one of
      // order 9, while a normal one of order 9 cannot replace an important one of order 1.
      if (stored.Important && !value.Important) return;
      // Only a strictly greater stored order wins. Against a stored 5, a new 4 is dropped and a
      // new 5 replaces it, which a re-parse with a fixed order relies on.
      if (stored.Important == value.Important && stored.Order > order) return;
    }
  }
  Writable().insert_or_assign(id, std::move(value));
}

const TTavraPropertyValue& TTavraStyle::GetProperty(int32_t id) const {
  static const TTavraPropertyValue kEmpty;
  if (!values_) return kEmpty;
  const auto it = values_->find(id);
  return it == values_->end() ? kEmpty : it->second;
}

// Shifts the other style's orders past this one's counter. With a counter of 10 here, values of
// order 1 and 3 become 11 and 13, so they beat normal values here and keep their rank among
// themselves; an important value here still beats a normal one from there.
void TTavraStyle::Combine(const TTavraStyle& other,
                          const std::function<bool(int32_t id, const TTavraPropertyValue& value)>& keep) {
  // Copies first, so that merging a style into itself reads nothing it is replacing.
  std::vector<std::pair<int32_t, TTavraPropertyValue>> copies;
  copies.reserve(other.Properties().size());
  for (const auto& [id, value] : other.Properties())
    if (!keep || keep(id, value)) copies.emplace_back(id, CopyValue(value));
  const int64_t base = orderCounter_;
  const int64_t added = other.orderCounter_;
  for (auto& [id, value] : copies) {
    // Added in 64 bits and capped, as the sum of two 32-bit orders could overflow.
    const int64_t order = std::min<int64_t>(base + value.Order, INT32_MAX);
    SetProperty(id, std::move(value), static_cast<int32_t>(order));
  }
  // Moves by the other style's whole counter, even when keep turned values away, so the next
  // AddValue ranks after all that was merged.
  orderCounter_ = static_cast<int32_t>(std::min<int64_t>(base + added, INT32_MAX));
}

void TTavraStyle::SetInherit(int32_t id, bool important) {
  if (const std::vector<int32_t>* longhands = ShorthandLonghands(id)) {
    // Each longhand takes its own next order, or they all take the same one while an order is
    // fixed.
    for (int32_t longhand : *longhands) AddValue(longhand, MakeInheritValue(important));
    return;
  }
  AddValue(id, MakeInheritValue(important));
}

void TTavraStyle::ResolveDeferredCalc(int32_t id, const TTavraCalcContext& context) {
  const TTavraPropertyValue& stored = GetProperty(id);
  if (!stored.DeferredCalc || stored.Kind != vkTokens) return;
  // The stored value is replaced when the new one is stored; the list lives on in this
  // share of it.
  const TTavraSharedTokens tokens = stored.Tokens;
  // Copied out because storing the new value replaces the one that stored refers to, while
  // AddProperty still uses the text.
  const std::string baseUrl = stored.Text;
  const bool important = stored.Important;
  TTavraCalcContextScope scope(&context);
  // The last use of stored before it may be replaced. The new value gets the same order, and the
  // tie in SetProperty goes to the newcomer.
  TFixedOrderScope order(fixedOrder_, stored.Order);
  AddProperty(id, tokens, baseUrl, important);
}

void TTavraStyle::ResolveAllDeferredCalc(const TTavraCalcContext& context) {
  if (!hasDeferredCalc_) return;
  std::vector<int32_t> ids;
  ids.reserve(Properties().size());
  // The ids are listed first because resolving a value can insert entries or swap in a cloned map,
  // which would break a loop over the map itself. Entries added on the way are not visited.
  for (const auto& entry : Properties()) ids.push_back(entry.first);
  for (int32_t id : ids) ResolveDeferredCalc(id, context);
}

}  // namespace tavra
