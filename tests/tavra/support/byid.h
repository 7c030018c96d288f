#pragma once
// Finding a test page's element by its id attribute, as tests name what they look at.
#include <string>
#include <string_view>

#include "tavra/document/document.h"
#include "tavra/dom/htmltag.h"

namespace tavra::testing {

// The first element of type T, in the order the document made them, whose id attribute is
// id; null when none. Unlike the document's own search it looks at every element, generated
// and anonymous ones too, and never folds case.
template <typename T = TTavraHtmlTag>
T* ElementWithId(const TTavraDocument& document, std::string_view id) {
  for (const auto& e : document.Elements) {
    auto* typed = dynamic_cast<T*>(e.get());
    std::string value;
    if (typed) typed->GetAttr(value, "id", "");
    if (typed && value == id) return typed;
  }
  return nullptr;
}

}  // namespace tavra::testing
