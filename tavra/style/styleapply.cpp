// The per-element half of the cascade: which rules of a sheet reach a tag and in which
// order their declarations land in its Declarations, the replay of the recorded rules after
// a state change, the style attribute and var() before the computed style, and the helpers
// that turn legacy presentational attributes into declarations.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "tavra/style/customprops.h"
#include "tavra/style/matching.h"
#include "tavra/style/stylesharing.h"
#include "tavra/css/stylesheet.h"
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

constexpr std::string_view kHtmlSpace = " \n\r\t\f";

std::string_view TrimHtmlSpace(std::string_view text) {
  const size_t first = text.find_first_not_of(kHtmlSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kHtmlSpace);
  return text.substr(first, last - first + 1);
}

// A subject compound that could match this tag without looking at the tree: its type fits
// and its first condition, when a class, is one of the tag's classes.
bool SubjectMayMatch(const TTavraCssSelector& selector, int32_t tag, const std::vector<int32_t>& classIds) {
  const TTavraCompoundSelector* compound = selector.Compound.get();
  if (!compound) return false;
  if (compound->TagId != UniversalNameId && compound->TagId != tag) return false;
  if (compound->Items.empty()) return true;
  const TTavraAttrSelector& first = *compound->Items.front();
  if (first.Kind != 0) return true;  // not a class
  return std::binary_search(classIds.begin(), classIds.end(), first.NameId);
}

bool MediaMatches(const TTavraCssSelector& selector) { return !selector.Media || selector.Media->Matches(); }

bool IsTextRun(const TTavraElement* e) { return e && e->GetCss().Display == kDisplayInlineText; }

void AddOneToken(TTavraStyle& declarations, int32_t id, TTavraCssTokenPtr token) {
  TTavraCssTokenList tokens;
  tokens.push_back(std::move(token));
  declarations.AddProperty(id, tokens, std::string(), false);
}

}  // namespace

void TTavraHtmlTag::ApplyStylesheet(TTavraStylesheet& sheet) {
  // The walk keeps the ancestors' keys, so rules needing an absent ancestor fail at once.
  TTavraAncestorFilterScope ancestors(this);
  if (sheet.Indexed()) {
    // Each index list is in cascade order already, so merging them is enough.
    std::vector<TTavraCssSelector*> candidates;
    std::vector<size_t> runStarts;
    auto collect = [&candidates, &runStarts](const TTavraSelectorRefs* refs) {
      if (!refs || refs->empty()) return;
      runStarts.push_back(candidates.size());
      candidates.insert(candidates.end(), refs->begin(), refs->end());
    };
    collect(sheet.SelectorsForTag(Tag));
    for (int32_t id : ClassIds) collect(sheet.SelectorsForClass(id));
    if (ElementId >= 0) collect(sheet.SelectorsForId(ElementId));
    collect(sheet.OtherSelectors());
    MergeSortedSelectorRuns(candidates, std::move(runStarts));
    for (TTavraCssSelector* selector : candidates) ApplySelector(*selector);
  } else {
    for (const auto& selector : sheet.Selectors)
      if (selector && SubjectMayMatch(*selector, Tag, ClassIds)) ApplySelector(*selector);
  }
  // A copy: a generated box made above joins the children while they are walked.
  const TTavraElementList children = Children;
  ancestors.Enter();
  for (TTavraElement* child : children)
    if (child && !IsTextRun(child)) child->ApplyStylesheet(sheet);
}

void TTavraHtmlTag::ApplySelector(TTavraCssSelector& selector) {
  const int32_t flags = MatchSelector(selector, false);
  if (flags == 0) return;
  if (!UsedSelectors) UsedSelectors = std::make_unique<std::vector<TTavraUsedSelector>>();
  TTavraUsedSelector used(&selector, false);
  if (MediaMatches(selector) && selector.Style) {
    const bool needsState = (flags & kMatchAssumedState) != 0;
    if (flags & (kMatchBefore | kMatchAfter)) {
      if (!needsState || MatchSelector(selector, true) != 0) {
        const TTavraPropertyValue& content = selector.Style->GetProperty(psid_content);
        const bool none = content.Kind == vkString && content.Text == "none";
        const TTavraCompoundSelector* compound = selector.Compound.get();
        const bool bare = compound && compound->Items.size() <= 1 && compound->TagId == UniversalNameId;
        const bool create = !none && !bare;
        TTavraElement* box = (flags & kMatchAfter) ? FindAfter(create) : FindBefore(create);
        if (box) {
          if (none) RemoveChild(box);
          else box->AddStyle(*selector.Style);
        }
        used.Applied = true;
      }
    } else if (needsState) {
      if (MatchSelector(selector, true) != 0) {
        AddStyle(*selector.Style);
        used.Applied = true;
      }
    } else {
      AddStyle(*selector.Style);
      used.Applied = true;
    }
  }
  UsedSelectors->push_back(used);
}

void TTavraHtmlTag::ReapplyStyles() {
  for (TTavraElement* child : TTavraElementList(Children))
    if (child && !IsTextRun(child)) child->ReapplyStyles();
  Declarations.Clear();
  BeginCounterRestyle();
  ParseOwnAttributes();
  if (!UsedSelectors) UsedSelectors = std::make_unique<std::vector<TTavraUsedSelector>>();
  for (TTavraUsedSelector& used : *UsedSelectors) {
    used.Applied = false;
    if (!used.Selector || !used.Selector->Style || !MediaMatches(*used.Selector)) continue;
    const int32_t flags = MatchSelector(*used.Selector, false);
    if (flags == 0) continue;
    if ((flags & kMatchAssumedState) && MatchSelector(*used.Selector, true) == 0) continue;
    if (flags & kMatchAfter) {
      if (TTavraElement* box = FindAfter(false)) box->AddStyle(*used.Selector->Style);
    } else if (flags & kMatchBefore) {
      if (TTavraElement* box = FindBefore(false)) box->AddStyle(*used.Selector->Style);
    } else {
      AddStyle(*used.Selector->Style);
      used.Applied = true;
    }
  }
  for (TTavraElement* box : {FindBefore(false), FindAfter(false)})
    if (auto* tag = dynamic_cast<TTavraHtmlTag*>(box)) tag->EndCounterRestyle();
  if (Tag != psid__tag_before && Tag != psid__tag_after) EndCounterRestyle();
}

void TTavraHtmlTag::ComputeStyles(bool recursive) {
  // Remembers the styles computed under this call, so equal elements share one.
  TTavraStyleSharingPass sharing;
  const uint8_t oldDisplay = Css->Display;
  const auto style = Attributes.find("style");
  if (style != Attributes.end() && !style->second.empty()) Declarations.AddDeclarations(style->second, std::string());
  ResolveVarReferences(Declarations, this);
  if (auto shared = FindSharedStyle(*this)) {
    Css = std::move(shared);
  } else {
    // A style others hold stays as it is: this element computes into a new one.
    if (Css.use_count() != 1) Css = std::make_shared<TTavraCssProperties>();
    const_cast<TTavraCssProperties&>(*Css).Compute(*this, Document);
    RememberSharedStyle(*this);
  }
  ShareDeclarations(*this);
  const auto& services = DocumentServices();
  if (Css->Display != oldDisplay && Document && services.InvalidateRenderTree) services.InvalidateRenderTree(Document);
  if (!recursive) return;
  for (TTavraElement* child : TTavraElementList(Children))
    if (child) child->ComputeStyles(true);
}

bool TTavraHtmlTag::ParseHtmlInteger(std::string_view text, int32_t& value) {
  const std::string digits = DigitPrefix(TrimHtmlSpace(text));
  if (digits.empty()) return false;
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

bool TTavraHtmlTag::ParseHtmlLength(std::string_view text, float& value, bool& percent) {
  std::string_view t = TrimHtmlSpace(text);
  if (t.empty()) return false;
  percent = false;
  if (t.back() == '%') {
    percent = true;
    t.remove_suffix(1);
  }
  const std::string number = NumericPrefix(t);
  if (number.empty() || std::count(number.begin(), number.end(), '.') > 1 || number == ".") return false;
  try {
    size_t used = 0;
    const float v = std::stof(number, &used);
    if (used != number.size() || !(v >= 0) || v > std::numeric_limits<float>::max()) return false;
    value = v;
  } catch (...) {
    return false;  // out of range for a float
  }
  return true;
}

bool TTavraHtmlTag::ParseHtmlNonZeroLength(std::string_view text, float& value, bool& percent) {
  return ParseHtmlLength(text, value, percent) && value != 0;
}

void TTavraHtmlTag::AddPxFromHtml(int32_t id, std::string_view text) {
  int32_t v;
  if (!ParseHtmlInteger(text, v)) return;
  AddOneToken(Declarations, id, TTavraCssToken::CreateNumeric(kCssDimension, 0, "px", static_cast<float>(v)));
}

void TTavraHtmlTag::AddPxFromHtmlOr(int32_t id, std::string_view text, int32_t defaultValue) {
  int32_t v = defaultValue;
  ParseHtmlInteger(text, v);
  AddOneToken(Declarations, id, TTavraCssToken::CreateNumeric(kCssDimension, 0, "px", static_cast<float>(v)));
}

void TTavraHtmlTag::AddLengthFromHtml(int32_t id, std::string_view text) {
  float v;
  bool percent;
  if (!ParseHtmlLength(text, v, percent)) return;
  AddOneToken(Declarations, id,
              percent ? TTavraCssToken::CreateNumeric(kCssPercentage, 1, "", v)
                      : TTavraCssToken::CreateNumeric(kCssDimension, 1, "px", v));
}

void TTavraHtmlTag::AddNonZeroLengthFromHtml(int32_t id, std::string_view text) {
  float v;
  bool percent;
  if (!ParseHtmlNonZeroLength(text, v, percent)) return;
  AddOneToken(Declarations, id,
              percent ? TTavraCssToken::CreateNumeric(kCssPercentage, 1, "", v)
                      : TTavraCssToken::CreateNumeric(kCssDimension, 1, "px", v));
}

void TTavraHtmlTag::AddAlignFromHtml(std::string_view text) {
  const std::string lower = LowerCaseAscii(text);
  std::string value(text);
  if (lower == "center" || lower == "left" || lower == "right") value = "-webkit-" + lower;
  Declarations.AddPropertyText(psid_text_align, value, std::string(), false);
}

}  // namespace tavra
