// The per-element half of the cascade: which rules of a sheet reach a tag and in which
// order their declarations land in its Declarations, the replay of the recorded rules after
// a state change, and the style attribute and var() before the computed style.
#include "tavra/style/styleapply.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "tavra/style/customprops.h"
#include "tavra/style/matching.h"
#include "tavra/style/stylecompute.h"
#include "tavra/style/stylesharing.h"
#include "tavra/css/stylesheet.h"
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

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

}  // namespace

void ApplyTagStylesheet(TTavraHtmlTag& tag, TTavraStylesheet& sheet) {
  // The walk keeps the ancestors' keys, so rules needing an absent ancestor fail at once.
  TTavraAncestorFilterScope ancestors(&tag);
  if (sheet.Indexed()) {
    // Each index list is in cascade order already, so merging them is enough.
    std::vector<TTavraCssSelector*> candidates;
    std::vector<size_t> runStarts;
    // Rules whose ancestors are missing are dropped while the lists are gathered: with
    // thousands of them each element would otherwise copy and match every one.
    auto collect = [&tag, &candidates, &runStarts](const TTavraSelectorRun* run) {
      if (run) AppendAncestorFilterSurvivors(&tag, *run, candidates, runStarts);
    };
    collect(sheet.RunForTag(tag.Tag));
    for (int32_t id : tag.ClassIds) collect(sheet.RunForClass(id));
    if (tag.ElementId >= 0) collect(sheet.RunForId(tag.ElementId));
    collect(sheet.OtherRun());
    MergeSortedSelectorRuns(candidates, std::move(runStarts));
    for (TTavraCssSelector* selector : candidates) ApplySelector(tag, *selector);
  } else {
    for (const auto& selector : sheet.Selectors)
      if (selector && SubjectMayMatch(*selector, tag.Tag, tag.ClassIds)) ApplySelector(tag, *selector);
  }
  // A copy: a generated box made above joins the children while they are walked.
  const TTavraElementList children = tag.Children;
  ancestors.Enter();
  for (TTavraElement* child : children)
    if (child && !IsTextRun(child)) child->ApplyStylesheet(sheet);
}

void ApplySelector(TTavraHtmlTag& tag, TTavraCssSelector& selector) {
  const int32_t flags = MatchSelector(tag, selector, false);
  if (flags == 0) return;
  if (!tag.UsedSelectors) tag.UsedSelectors = std::make_unique<std::vector<TTavraUsedSelector>>();
  TTavraUsedSelector used(&selector, false);
  if (MediaMatches(selector) && selector.Style) {
    const bool needsState = (flags & kMatchAssumedState) != 0;
    if (flags & (kMatchBefore | kMatchAfter)) {
      if (!needsState || MatchSelector(tag, selector, true) != 0) {
        const TTavraPropertyValue& content = selector.Style->GetProperty(psid_content);
        const bool none = content.Kind == vkString && content.Text == "none";
        const TTavraCompoundSelector* compound = selector.Compound.get();
        const bool bare = compound && compound->Items.size() <= 1 && compound->TagId == UniversalNameId;
        const bool create = !none && !bare;
        TTavraElement* box = (flags & kMatchAfter) ? tag.FindAfter(create) : tag.FindBefore(create);
        if (box) {
          if (none) tag.RemoveChild(box);
          else box->AddStyle(*selector.Style);
        }
        used.Applied = true;
      }
    } else if (needsState) {
      if (MatchSelector(tag, selector, true) != 0) {
        tag.AddStyle(*selector.Style);
        used.Applied = true;
      }
    } else {
      tag.AddStyle(*selector.Style);
      used.Applied = true;
    }
  }
  tag.UsedSelectors->push_back(used);
}

void ReapplyTagStyles(TTavraHtmlTag& tag) {
  for (TTavraElement* child : TTavraElementList(tag.Children))
    if (child && !IsTextRun(child)) child->ReapplyStyles();
  tag.Declarations.Clear();
  tag.BeginCounterRestyle();
  tag.ParseOwnAttributes();
  if (!tag.UsedSelectors) tag.UsedSelectors = std::make_unique<std::vector<TTavraUsedSelector>>();
  for (TTavraUsedSelector& used : *tag.UsedSelectors) {
    used.Applied = false;
    if (!used.Selector || !used.Selector->Style || !MediaMatches(*used.Selector)) continue;
    const int32_t flags = MatchSelector(tag, *used.Selector, false);
    if (flags == 0) continue;
    if ((flags & kMatchAssumedState) && MatchSelector(tag, *used.Selector, true) == 0) continue;
    if (flags & kMatchAfter) {
      if (TTavraElement* box = tag.FindAfter(false)) box->AddStyle(*used.Selector->Style);
    } else if (flags & kMatchBefore) {
      if (TTavraElement* box = tag.FindBefore(false)) box->AddStyle(*used.Selector->Style);
    } else {
      tag.AddStyle(*used.Selector->Style);
      used.Applied = true;
    }
  }
  for (TTavraElement* box : {tag.FindBefore(false), tag.FindAfter(false)})
    if (auto* generated = dynamic_cast<TTavraHtmlTag*>(box)) generated->EndCounterRestyle();
  if (tag.Tag != psid__tag_before && tag.Tag != psid__tag_after) tag.EndCounterRestyle();
}

void ComputeTagStyles(TTavraHtmlTag& tag, bool recursive) {
  // Remembers the styles computed under this call, so equal elements share one.
  TTavraStyleSharingPass sharing;
  const uint8_t oldDisplay = tag.Css->Display;
  const auto style = tag.Attributes.find("style");
  if (style != tag.Attributes.end() && !style->second.empty())
    tag.Declarations.AddDeclarations(style->second, std::string());
  ResolveVarReferences(tag.Declarations, &tag);
  if (auto shared = FindSharedStyle(tag)) {
    tag.Css = std::move(shared);
  } else {
    // A style others hold stays as it is: this element computes into a new one.
    if (tag.Css.use_count() != 1) tag.Css = std::make_shared<TTavraCssProperties>();
    ComputeCssProperties(const_cast<TTavraCssProperties&>(*tag.Css), tag, tag.Document);
    RememberSharedStyle(tag);
  }
  ShareDeclarations(tag);
  const auto& services = DocumentServices();
  if (tag.Css->Display != oldDisplay && tag.Document && services.InvalidateRenderTree)
    services.InvalidateRenderTree(tag.Document);
  if (!recursive) return;
  for (TTavraElement* child : TTavraElementList(tag.Children))
    if (child) child->ComputeStyles(true);
}

bool UsedSelectorsChanged(TTavraElement& element) {
  if (!element.UsedSelectors) return false;
  const TTavraDocumentServices& services = DocumentServices();
  bool changed = false;
  for (const TTavraUsedSelector& used : *element.UsedSelectors) {
    if (!used.Selector) continue;
    if (used.Selector->Media && services.MediaHolds && !services.MediaHolds(used.Selector->Media)) continue;
    const int32_t r = MatchSelector(element, *used.Selector, true);
    if ((r == 0 && used.Applied) || (r == 1 && !used.Applied)) changed = true;
  }
  return changed;
}

bool RefreshChangedStyles(TTavraElement& root) {
  // Walks the subtree with its own stack; each element is looked at before its children.
  bool result = false;
  std::vector<TTavraElement*> pending{&root};
  while (!pending.empty()) {
    TTavraElement* e = pending.back();
    pending.pop_back();
    if (e->Css->Display == kDisplayInlineText) continue;
    if (UsedSelectorsChanged(*e)) {
      e->ReapplyStyles();
      if (e->Parent && e->Parent->HidesChild(e)) e->MutableCss().Display = kDisplayNone;
      else e->ComputeStyles(true);
      result = true;
    }
    for (auto it = e->Children.rbegin(); it != e->Children.rend(); ++it)
      if (*it) pending.push_back(*it);
  }
  return result;
}

void InstallTagStyling() {
  TTavraTagStyling styling;
  styling.ApplyStylesheet = &ApplyTagStylesheet;
  styling.ReapplyStyles = &ReapplyTagStyles;
  styling.ComputeStyles = &ComputeTagStyles;
  styling.AddStyle = &AddTagStyle;
  RegisterTagStyling(styling);
}

}  // namespace tavra
