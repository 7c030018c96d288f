#pragma once
// The parse tree as the tree-construction test data writes it: "#document", then one
// "| " line per node, two spaces per level, attributes sorted by name one level deeper,
// text in quotes, foreign elements prefixed with "svg " or "math ".
#include <string>

#include "tavra/dom/htmlnode.h"

namespace tavra {

std::string ParseTreeToText(const TTavraHtmlNode* root);

}  // namespace tavra
