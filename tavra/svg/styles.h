#pragma once
// The small CSS of the SVG model, separate from the HTML engine's: rules of style elements
// keyed by simple selectors, the declaration text that applies to one element, and the
// lookup of one property. Keys: "@tag", "class", "@tag.class" (lower-cased) and "#id" (as
// written). Only the last compound of a selector counts; pseudo-classes and attribute
// selectors never apply; specificity plays no part, source order does.
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavra {

class TDOMElement;

using TTavraSvgStyleRules = std::unordered_map<std::string, std::string>;
// Lower-cased property name to value; a later declaration replaces an earlier one.
using TTavraSvgDeclarations = std::unordered_map<std::string, std::string>;

void ParseStyleSheet(TTavraSvgStyleRules& rules, std::string_view sheet);
// Tag rules, then for each class its rule and its tag.class rule, then the id rule, then
// the style attribute, joined with ";".
std::string CollectElementStyle(const TTavraSvgStyleRules& rules, const TDOMElement* element);
void ParseDeclarations(TTavraSvgDeclarations& declarations, std::string_view text);
std::string GetDeclaration(const TTavraSvgDeclarations& declarations, std::string_view name);
// The value of the last declaration of the property (name compared ignoring ASCII case).
std::string GetStyleProperty(std::string_view text, std::string_view name);

}  // namespace tavra
