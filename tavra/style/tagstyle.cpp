// The element methods that match selectors or take custom-property budgets.
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/style/customprops.h"
#include "tavra/style/matching.h"
#include "tavra/style/stylesharing.h"

namespace tavra {

void TTavraHtmlTag::FindAll(const TTavraCssSelector& selector, TTavraElementList& list) {
  // Document order, with its own stack, in one match pass.
  TTavraMatchPass matchPass;
  std::vector<TTavraElement*> pending{this};
  while (!pending.empty()) {
    TTavraElement* e = pending.back();
    pending.pop_back();
    if (e->MatchSelector(selector, true) != 0) list.push_back(e);
    for (auto it = e->Children.rbegin(); it != e->Children.rend(); ++it)
      if (*it) pending.push_back(*it);
  }
}

bool TTavraHtmlTag::AddStyle(const TTavraStyle& style) {
  // Elements that take the same rules in the same order end with one set of values.
  if (!FindStyleTransition(Declarations, style)) {
    const TTavraStyle::TState from = Declarations.State();
    bool custom = false;
    Declarations.Combine(style, [&custom](int32_t id, const TTavraPropertyValue& value) {
      const std::string& name = IdToString(id);
      if (name.size() <= 2 || name[0] != '-' || name[1] != '-') return true;
      custom = true;
      int32_t deepest = 0;
      return TakeCustomPropertyBudget(CountTokens(value.Tokens, 0, deepest) + 1);
    });
    // Custom properties spend a budget each time they are added: those are never replayed.
    if (!custom) RememberStyleTransition(from, style, Declarations);
  }
  ApplyCounters(style);
  return true;
}


int32_t TTavraHtmlTag::ChildIndex(const TTavraElement* child) {
  const int64_t n = static_cast<int64_t>(Children.size());
  const int64_t h = ChildIndexHint;
  if (h + 1 >= 0 && h + 1 < n && Children[h + 1] == child) return ++ChildIndexHint;
  if (h >= 0 && h < n && Children[h] == child) return ChildIndexHint;
  for (int64_t i = 0; i < n; ++i)
    if (Children[i] == child) {
      AddMatchSiblingSteps(static_cast<uint64_t>(i + 1));
      return ChildIndexHint = static_cast<int32_t>(i);
    }
  AddMatchSiblingSteps(static_cast<uint64_t>(n));
  return -1;
}

}  // namespace tavra
