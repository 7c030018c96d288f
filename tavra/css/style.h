#pragma once
// Declarations: the declared properties of one style rule or one element, keyed by
// property id, each with its !important flag and its declaration order. Declarations come
// in as CSS text or tokens and are parsed property by property by the readers registered
// for their ids; two declarations of one property compete by importance, then order.
// Values that cannot be parsed yet (var() references, calc() with font- or
// viewport-relative units) are kept as token lists and parsed again later. Nothing here
// raises on content: a value that does not parse leaves its property as it was.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavra/base/sharedtext.h"
#include "tavra/css/colors.h"
#include "tavra/css/csstokens.h"
#include "tavra/css/lengths.h"
#include "tavra/css/transforms.h"

namespace tavra {

enum TTavraValueKind : uint8_t {
  vkEmpty,
  vkInherit,
  vkKeyword,
  vkIntList,
  vkLength,
  vkLengthList,
  vkNumber,
  vkColor,
  vkString,
  vkStringList,
  vkSizeList,
  vkTokens,  // unparsed component values; Text holds the declaration's base URL
};

// An immutable token list shared by every value that holds it: a rule's value and its
// copies on the elements the rule matches hold one list. A change means a new list.
class TTavraSharedTokens {
 public:
  TTavraSharedTokens() = default;
  TTavraSharedTokens(TTavraCssTokenList tokens);  // NOLINT: implicit on purpose
  const TTavraCssTokenList& List() const;
  operator const TTavraCssTokenList&() const { return List(); }  // NOLINT
  bool empty() const { return List().empty(); }
  size_t size() const { return List().size(); }
  TTavraCssTokenList::const_iterator begin() const { return List().begin(); }
  TTavraCssTokenList::const_iterator end() const { return List().end(); }
  const TTavraCssTokenPtr& operator[](size_t i) const { return List()[i]; }
  void clear() { list_.reset(); }

 private:
  std::shared_ptr<const TTavraCssTokenList> list_;
};

// A list one declared value owns: one pointer while empty, as most values' lists are.
template <typename T>
class TTavraValueList {
 public:
  TTavraValueList() = default;
  TTavraValueList(TTavraValueList&&) noexcept = default;
  TTavraValueList& operator=(TTavraValueList&&) noexcept = default;
  TTavraValueList& operator=(const TTavraValueList& other) {
    if (this != &other) *this = std::vector<T>(other.List());
    return *this;
  }
  TTavraValueList& operator=(std::vector<T> list) {
    if (list.empty()) list_.reset();
    else list_ = std::make_unique<std::vector<T>>(std::move(list));
    return *this;
  }
  const std::vector<T>& List() const {
    static const std::vector<T> empty;
    return list_ ? *list_ : empty;
  }
  operator const std::vector<T>&() const { return List(); }  // NOLINT: implicit on purpose
  size_t size() const { return List().size(); }
  bool empty() const { return List().empty(); }
  typename std::vector<T>::const_iterator begin() const { return List().begin(); }
  typename std::vector<T>::const_iterator end() const { return List().end(); }
  const T& operator[](size_t i) const { return List()[i]; }
  void clear() { list_.reset(); }

 private:
  std::unique_ptr<std::vector<T>> list_;
};

// One declared value. It owns its short lists and is moved, not copied: CopyValue copies
// them and shares the texts, the token list and the parsed transform, which never change
// once stored. A value never holds more than the one list of its kind.
struct TTavraPropertyValue {
  TTavraValueKind Kind = vkEmpty;
  bool Important = false;
  bool HasVar = false;        // vkTokens holding var()
  bool DeferredCalc = false;  // vkTokens waiting for a calc context
  int32_t Order = 0;
  int32_t Keyword = 0;
  float Number = 0;
  TTavraCssLength Length;
  TTavraWebColor Color;
  TTavraSharedText Text;
  TTavraValueList<int32_t> IntList;
  TTavraValueList<TTavraCssLength> LengthList;
  TTavraValueList<std::string> StringList;
  TTavraValueList<TTavraCssSize> SizeList;
  TTavraSharedTokens Tokens;
  // transform: the list parsed once when the declaration is read; null for other values.
  std::shared_ptr<const TTavraTransformOps> TransformOps;
};

TTavraPropertyValue MakeInheritValue(bool important);
TTavraPropertyValue MakeKeywordValue(int32_t index, bool important);
TTavraPropertyValue MakeLengthValue(const TTavraCssLength& length, bool important);
TTavraPropertyValue MakeNumberValue(float number, bool important);
TTavraPropertyValue MakeColorValue(const TTavraWebColor& color, bool important);
TTavraPropertyValue MakeStringValue(std::string text, bool important);
TTavraPropertyValue MakeIntListValue(std::vector<int32_t> list, bool important);
TTavraPropertyValue MakeLengthListValue(TTavraCssLengthList list, bool important);
TTavraPropertyValue MakeStringListValue(std::vector<std::string> list, bool important);
TTavraPropertyValue MakeSizeListValue(TTavraCssSizeList list, bool important);
TTavraPropertyValue MakeTokensValue(TTavraCssTokenList tokens, bool important, bool hasVar);
TTavraPropertyValue CopyValue(const TTavraPropertyValue& value);

class TTavraStyle;

// What a property reader is given: the id after aliasing, the id as declared (overflow-y
// arrives as overflow and is told apart here), the value tokens without white space.
struct TTavraDeclarationInput {
  int32_t Id;
  int32_t DeclaredId;
  const TTavraCssTokenList& Tokens;
  const std::string& BaseUrl;
  bool Important;
};
// Parses one declaration and stores what it reads with TTavraStyle::AddValue; false when
// the value is not accepted (nothing may be stored then).
using TTavraPropertyReader = std::function<bool(TTavraStyle& style, const TTavraDeclarationInput& input)>;

// The longhand and shorthand readers register here at program start, one per property id
// (a later registration replaces an earlier one). Only the HTML engine's thread uses it.
void RegisterPropertyReader(int32_t id, TTavraPropertyReader reader);
// A shorthand's longhands in table order, for inherit.
void RegisterShorthand(int32_t id, std::vector<int32_t> longhands);
// Null when the id is not a registered shorthand.
const std::vector<int32_t>* ShorthandLonghands(int32_t id);
// Empties both tables. Explicit registrations after this stand alone; a table left empty
// gets the built-in readers (RegisterCssPropertyReaders) back on next use.
void ClearPropertyReaders();

class TTavraStyle {
 public:
  TTavraStyle() = default;
  TTavraStyle(const TTavraStyle&) = delete;
  TTavraStyle& operator=(const TTavraStyle&) = delete;

  // Drops every value; the order counter and the two flags start again (FixedOrder stays).
  void Clear();
  // Declaration-block text (a style attribute, an anonymous box's style).
  void AddDeclarations(std::string_view text, const std::string& baseUrl);
  // The component values of a declaration block's body.
  void AddRawDeclarations(const TTavraCssTokenList& tokens, const std::string& baseUrl);
  // One value given as text (presentational attributes).
  void AddPropertyText(int32_t id, std::string_view text, const std::string& baseUrl, bool important);
  // Parses one declaration and stores its value, or its longhands' values. The tokens are
  // only read; whatever is stored holds copies.
  void AddProperty(int32_t id, const TTavraCssTokenList& tokens, const std::string& baseUrl, bool important);
  // AddProperty in the place of a stored value: whatever it stores takes the given order
  // (a value whose var() references were substituted keeps its rank).
  void AddPropertyWithOrder(int32_t id, const TTavraCssTokenList& tokens, const std::string& baseUrl, bool important,
                            int32_t order);
  // Stores with the next order (or FixedOrder while a stored value is parsed again).
  void AddValue(int32_t id, TTavraPropertyValue value);
  // Stores with the given order unless the stored value wins: an important value beats a
  // normal one, and between equals the greater order wins (an equal order replaces).
  void SetProperty(int32_t id, TTavraPropertyValue value, int32_t order);
  // The stored value, or an empty one; valid until the style changes.
  const TTavraPropertyValue& GetProperty(int32_t id) const;
  bool HasProperty(int32_t id) const { return values_ && values_->count(id) != 0; }
  // Merges deep copies of another style's values, ranked after everything here; with keep,
  // only the values it accepts.
  void Combine(const TTavraStyle& other,
               const std::function<bool(int32_t id, const TTavraPropertyValue& value)>& keep = nullptr);
  // inherit for a property, or for every longhand of a registered shorthand.
  void SetInherit(int32_t id, bool important);
  // Parses a deferred calc() value again with the context in force; the new value takes
  // the deferred one's place with the same order and importance.
  void ResolveDeferredCalc(int32_t id, const TTavraCalcContext& context);
  void ResolveAllDeferredCalc(const TTavraCalcContext& context);

  using TValues = std::unordered_map<int32_t, TTavraPropertyValue>;
  const TValues& Properties() const;
  // The values may be held by several styles with equal declarations (the cells of a large
  // table all hold the same few); a style that changes its values first takes its own copy.
  const std::shared_ptr<const TValues>& SharedValues() const { return values_; }
  // Takes values equal to its own, orders included, from another holder.
  void ShareValues(std::shared_ptr<const TValues> values) { values_ = std::move(values); }
  // Everything a style is made of, so that a change worked out once can be replayed on an
  // equal style (the cells of a table take the same rules in the same order).
  struct TState {
    std::shared_ptr<const TValues> Values;
    int32_t OrderCounter = 0;
    bool HasVarValues = false;
    bool HasDeferredCalc = false;
  };
  TState State() const { return {values_, orderCounter_, hasVarValues_, hasDeferredCalc_}; }
  void SetState(TState state) {
    values_ = std::move(state.Values);
    orderCounter_ = state.OrderCounter;
    hasVarValues_ = state.HasVarValues;
    hasDeferredCalc_ = state.HasDeferredCalc;
  }
  int32_t OrderCounter() const { return orderCounter_; }
  int32_t FixedOrder() const { return fixedOrder_; }
  bool HasVarValues() const { return hasVarValues_; }
  bool HasDeferredCalc() const { return hasDeferredCalc_; }

 private:
  // The values to change, copied first when others hold them too.
  TValues& Writable();

  std::shared_ptr<const TValues> values_;  // null while empty
  int32_t orderCounter_ = 0;
  int32_t fixedOrder_ = 0;
  bool hasVarValues_ = false;
  bool hasDeferredCalc_ = false;
};

// Whether a token list holds, at any depth, a function block of that name (ASCII case
// ignored). Walks with its own stack, so deep nesting costs no recursion.
bool TokensHoldFunction(const TTavraCssTokenList& tokens, std::string_view name);
// Whether calc(), min(), max() or clamp() somewhere holds a font- or viewport-relative
// dimension (em, rem, ex, ch, vw, vh, vmin, vmax), which only a calc context can resolve.
bool TokensNeedCalcContext(const TTavraCssTokenList& tokens);

}  // namespace tavra
