#pragma once
// A styled document over the test host, with lookups of tag elements by id.
#include <memory>
#include <string>
#include <string_view>

#include "tavra/document/document.h"
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tests/tavra/support/byid.h"
#include "tests/tavra/support/testhost.h"

namespace tavra::testing {

class TStyledDocument {
 public:
  explicit TStyledDocument(std::string_view html, std::string_view master = {}, std::string_view user = {},
                           float defaultSize = 16) {
    Host.DefaultSize = defaultSize;
    Document = TTavraDocument::CreateFromHtml(html, &Host, master, user);
  }
  // The tag whose id attribute is id; null when none.
  TTavraHtmlTag* ById(std::string_view id) const {
    return ElementWithId(*Document, id);
  }
  const TTavraCssProperties& Css(std::string_view id) const {
    static const TTavraCssProperties missing;
    const TTavraHtmlTag* tag = ById(id);
    return tag ? tag->GetCss() : missing;
  }

  TTestHost Host;
  std::unique_ptr<TTavraDocument> Document;
};

}  // namespace tavra::testing
