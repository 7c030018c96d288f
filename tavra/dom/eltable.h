#pragma once
// The elements of table, tr, td and th: they turn the legacy table attributes (width,
// cellspacing, border, frame, rules, cellpadding, align, valign, bgcolor) into
// presentational declarations. Cells read their table's border, rules and cellpadding, so
// a table keeps those three texts; the table parses its attributes before its cells do.
// A table accepts only captions, column groups and row groups as children.
#include <string>

#include "tavra/dom/htmltag.h"

namespace tavra {

class TTavraElTable : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  bool AppendChild(TTavraElement* child) override;
  void ParseOwnAttributes() override;

  std::string Rules;        // the rules attribute, lower case
  std::string CellPadding;  // the cellpadding attribute as written
  std::string BorderAttr;   // the border attribute as written
};

class TTavraElTr : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override;
};

// td and th.
class TTavraElTd : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ParseOwnAttributes() override;
};

// The nearest ancestor table element, any depth; null when there is none.
TTavraElTable* FindTable(const TTavraElement* element);

}  // namespace tavra
