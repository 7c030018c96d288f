/*
 * Reads style sheets into a flat map from a selector key to declaration text, and gathers from it
 * the text that applies to one element. Keys are "@tag", "@tag.class", a bare class name or "#id".
 * Precedence is expressed by order alone: CollectElementStyle joins the pieces from weakest to
 * strongest, and when ParseDeclarations reads the result a later declaration replaces an earlier
 * one. The sheets must therefore be parsed before the elements are styled, and the joined text
 * must keep its order.
 */
#include "tavra/svg/styles.h"

#include <unordered_set>
#include <vector>

#include "tavra/base/strutils.h"
#include "tavra/svg/values.h"
#include "tavra/svg/xml.h"

namespace tavra {

namespace {

// The body with every "!important" (any case) removed.
std::string RemoveImportant(std::string_view body) {
  static constexpr std::string_view kImportant = "!important";
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    // The length test comes first so that a short tail is copied as it is.
    if (body[i] == '!' && body.size() - i >= kImportant.size() &&
        SameAsLowerAscii(body.substr(i, kImportant.size()), kImportant)) {
      i += kImportant.size();
      continue;
    }
    out += body[i++];
  }
  return out;
}

// Files the body under a key made from the last part of the selector. "g .Big" is stored as "big"
// and so applies to that class under any parent. Selectors with a colon or a square bracket are
// dropped whole.
void AddRule(TTavraSvgStyleRules& rules, std::string_view selector, const std::string& body) {
  if (selector.find(':') != std::string_view::npos || selector.find('[') != std::string_view::npos) return;
  // The last compound: descendants written with a tab or line break count as with a space.
  size_t space = std::string_view::npos;
  for (size_t i = selector.size(); i-- > 0;)
    if (static_cast<unsigned char>(selector[i]) <= 32) {
      space = i;
      break;
    }
  const std::string_view part = space == std::string_view::npos ? selector : selector.substr(space + 1);
  if (part.empty()) return;
  std::string key;
  // The id keeps its case and its "#", while classes and tags are lowered. CollectElementStyle
  // builds its keys the same way, and the two must agree.
  if (part[0] == '#' && part.size() > 1) {
    key = std::string(part);
  } else if (part[0] == '.' && part.size() > 1) {
    key = LowerCaseAscii(part.substr(1));
  } else {
    // Without a dot the part has to begin with a letter, which drops "*" for example. "rect.big"
    // passes and becomes "@rect.big".
    if (part.find('.', 1) == std::string_view::npos) {
      const char c = part[0];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return;
    }
    key = "@" + LowerCaseAscii(part);
  }
  // A repeated selector adds its body at the end, so its later declarations win.
  auto it = rules.find(key);
  if (it == rules.end()) rules.emplace(std::move(key), body);
  else it->second.append(";").append(body);
}

// Cuts at every ";" and gives each trimmed piece that has a ":" as name and value.
template <typename F>
void ForEachDeclaration(std::string_view text, F&& f) {
  size_t start = 0;
  // At the end of the text, end is the text size and start moves one past it, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = TrimSvg(text.substr(start, end - start));
    // Cuts at the first colon only, so a value may contain more of them.
    const size_t colon = piece.find(':');
    if (colon != std::string_view::npos) f(TrimSvg(piece.substr(0, colon)), TrimSvg(piece.substr(colon + 1)));
    start = end + 1;
  }
}

}  // namespace

void ParseStyleSheet(TTavraSvgStyleRules& rules, std::string_view sheet) {
  size_t i = 0;
  const size_t n = sheet.size();
  std::vector<std::string> selectors;
  while (i < n) {
    while (i < n && static_cast<unsigned char>(sheet[i]) <= 32) ++i;
    if (i >= n) break;
    if (sheet.compare(i, 2, "/*") == 0) {
      const size_t end = sheet.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
      continue;
    }
    // Each rule needs an opening brace; if none is left, the rest of the sheet is ignored.
    const size_t open = sheet.find('{', i);
    if (open == std::string_view::npos) break;
    if (sheet[i] == '@') {
      // A semicolon before the brace ends a statement such as @import, and parsing resumes right
      // after it. Otherwise the at-rule has a block, which is skipped whole with its nested
      // braces, so rules inside @media are not applied.
      const size_t semicolon = sheet.substr(i, open - i).find(';');
      if (semicolon != std::string_view::npos) {
        i += semicolon + 1;
        continue;
      }
      int64_t depth = 0;
      size_t j = open;
      for (; j < n; ++j) {
        if (sheet[j] == '{') ++depth;
        else if (sheet[j] == '}' && --depth == 0) break;
      }
      if (j >= n) break;
      i = j + 1;
      continue;
    }
    const size_t close = sheet.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view prelude = TrimSvg(sheet.substr(i, open - i));
    const std::string body(TrimSvg(RemoveImportant(sheet.substr(open + 1, close - open - 1))));
    // Moves on before the empty body test, so that skipping a rule still advances.
    i = close + 1;
    if (body.empty()) continue;
    selectors.clear();
    SplitTokens(prelude, selectors, ",", "", "\"");
    // Each selector of a comma list gets its own copy of the body.
    for (const std::string& selector : selectors) {
      const std::string_view s = TrimSvg(selector);
      if (!s.empty()) AddRule(rules, s, body);
    }
  }
}

std::string CollectElementStyle(const TTavraSvgStyleRules& rules, const TDOMElement* element) {
  std::string out;
  auto add = [&out](std::string_view piece) {
    if (piece.empty()) return;
    if (!out.empty()) out += ';';
    out += piece;
  };
  // Returns a view into the map, which stays valid because the rules do not change here.
  auto rule = [&rules](const std::string& key) -> std::string_view {
    auto it = rules.find(key);
    return it == rules.end() ? std::string_view() : std::string_view(it->second);
  };
  if (!element) return out;
  if (!rules.empty()) {
    const std::string tag = LowerCaseAscii(element->TagName);
    add(rule("@" + tag));
    // The classes in order; a class listed again later only repeats text whose
    // declarations the later copy sets anyway, so only each class's last listing is used.
    const std::string& classAttr = element->GetAttribute("class");
    std::vector<std::string> classes;
    size_t i = 0;
    while (i < classAttr.size()) {
      size_t end = classAttr.find(' ', i);
      if (end == std::string::npos) end = classAttr.size();
      if (end > i) classes.push_back(LowerCaseAscii(std::string_view(classAttr).substr(i, end - i)));
      i = end + 1;
    }
    std::unordered_set<std::string> later;
    std::vector<bool> use(classes.size(), false);
    // Walks backwards, so the first insertion of a name is its last listing. For "a b a" this
    // leaves b and then the second a.
    for (size_t k = classes.size(); k-- > 0;) use[k] = later.insert(classes[k]).second;
    for (size_t k = 0; k < classes.size(); ++k) {
      if (!use[k]) continue;
      add(rule(classes[k]));
      // Comes after the plain class because naming the tag as well makes the rule stronger.
      if (!tag.empty()) add(rule("@" + tag + "." + classes[k]));
    }
    const std::string& id = element->GetAttribute("id");
    if (!id.empty()) add(rule("#" + id));
  }
  // The element's own style goes last and so overrides the sheet; it is added even when there are
  // no rules.
  add(element->GetAttribute("style"));
  return out;
}

// Adds to the map without clearing it, so the caller must empty it between elements.
void ParseDeclarations(TTavraSvgDeclarations& declarations, std::string_view text) {
  ForEachDeclaration(text, [&](std::string_view name, std::string_view value) {
    declarations[LowerCaseAscii(name)] = std::string(value);
  });
}

std::string GetDeclaration(const TTavraSvgDeclarations& declarations, std::string_view name) {
  auto it = declarations.find(std::string(name));
  return it == declarations.end() ? std::string() : it->second;
}

// Looks up one property without building a map; the last declaration of the name wins here too.
std::string GetStyleProperty(std::string_view text, std::string_view name) {
  std::string result;
  const std::string lower = LowerCaseAscii(name);
  ForEachDeclaration(text, [&](std::string_view n, std::string_view value) {
    if (SameAsLowerAscii(n, lower)) result = std::string(value);
  });
  return result;
}

}  // namespace tavra
