// The functions on tags that match selectors or take custom-property budgets.
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/style/customprops.h"
#include "tavra/style/matching.h"
#include "tavra/style/styleapply.h"
#include "tavra/style/stylesharing.h"

namespace tavra {

void FindAll(TTavraHtmlTag& tag, const TTavraCssSelector& selector, TTavraElementList& list) {
  // Document order, with its own stack, in one match pass.
  TTavraMatchPass matchPass;
  std::vector<TTavraElement*> pending{&tag};
  while (!pending.empty()) {
    TTavraElement* e = pending.back();
    pending.pop_back();
    if (MatchSelector(*e, selector, true) != 0) list.push_back(e);
    for (auto it = e->Children.rbegin(); it != e->Children.rend(); ++it)
      if (*it) pending.push_back(*it);
  }
}

bool AddTagStyle(TTavraHtmlTag& tag, const TTavraStyle& style) {
  // Elements that take the same rules in the same order end with one set of values.
  if (!FindStyleTransition(tag.Declarations, style)) {
    const TTavraStyle::TState from = tag.Declarations.State();
    bool custom = false;
    tag.Declarations.Combine(style, [&custom](int32_t id, const TTavraPropertyValue& value) {
      const std::string& name = IdToString(id);
      if (name.size() <= 2 || name[0] != '-' || name[1] != '-') return true;
      custom = true;
      int32_t deepest = 0;
      return TakeCustomPropertyBudget(CountTokens(value.Tokens, 0, deepest) + 1);
    });
    // Custom properties spend a budget each time they are added: those are never replayed.
    if (!custom) RememberStyleTransition(from, style, tag.Declarations);
  }
  tag.ApplyCounters(style);
  return true;
}


int32_t ChildIndex(TTavraHtmlTag& tag, const TTavraElement* child) {
  const int64_t n = static_cast<int64_t>(tag.Children.size());
  const int64_t h = tag.ChildIndexHint;
  if (h + 1 >= 0 && h + 1 < n && tag.Children[h + 1] == child) return ++tag.ChildIndexHint;
  if (h >= 0 && h < n && tag.Children[h] == child) return tag.ChildIndexHint;
  for (int64_t i = 0; i < n; ++i)
    if (tag.Children[i] == child) {
      AddMatchSiblingSteps(static_cast<uint64_t>(i + 1));
      return tag.ChildIndexHint = static_cast<int32_t>(i);
    }
  AddMatchSiblingSteps(static_cast<uint64_t>(n));
  return -1;
}

void FindAll(TTavraElement& root, const TTavraCssSelector& selector, TTavraElementList& list) {
  if (auto* tag = dynamic_cast<TTavraHtmlTag*>(&root)) FindAll(*tag, selector, list);
}

}  // namespace tavra
