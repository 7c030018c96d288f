/*
 * Gives links, details and summary elements their behaviour, and finds the element a name points
 * to. A click on a summary toggles its parent details, which flips the open state and asks the
 * document for a restyle; computing styles then consults HidesChild for each child. Target lookup
 * tries ids first and falls back to the name attribute.
 */
#include "tavra/document/anchors.h"

#include <string>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tavra/document/document.h"
#include "tavra/host/container.h"

namespace tavra {

// The link state is added before the base call so that :link selectors can match in the same pass.
void TTavraElAnchor::ApplyStylesheet(TTavraStylesheet& sheet) {
  std::string href;
  GetAttr(href, "href", "");
  // Once a link, always a link: the state is never taken away again.
  if (!href.empty() && !HasPseudoClass(psid_link)) PseudoClasses.push_back(psid_link);
  TTavraHtmlTag::ApplyStylesheet(sheet);
}

// The base click runs after the host call, so the element must outlive that call.
void TTavraElAnchor::OnClick() {
  std::string href;
  GetAttr(href, "href", "");
  if (!href.empty())
    if (TTavraContainer* container = GetContainer()) container->AnchorClicked(href, this);
  TTavraHtmlTag::OnClick();
}

void TTavraElDetails::ParseOwnAttributes() {
  // Presence alone counts, so open="false" is open too.
  IsOpen = HasAttr("open");
  TTavraHtmlTag::ParseOwnAttributes();
}

bool TTavraElDetails::HidesChild(const TTavraElement* child) const {
  if (IsOpen || !child) return false;
  // Children that are not a TTavraHtmlTag fail the cast and are hidden as well.
  const auto* tag = dynamic_cast<const TTavraHtmlTag*>(child);
  return !(tag && tag->GetTag() == psid_summary);
}

void TTavraElDetails::ComputeStyles(bool recursive) {
  TTavraHtmlTag::ComputeStyles(false);
  if (!recursive) return;
  // Walks a copy, so changes to Children during the pass cannot upset the loop.
  for (TTavraElement* child : TTavraElementList(Children)) {
    if (!child) continue;
    // A hidden child's subtree is not computed here, and the render tree is invalidated only if
    // its display really changes.
    if (HidesChild(child)) {
      if (child->GetCss().Display != kDisplayNone) {
        child->MutableCss().Display = kDisplayNone;
        const auto& services = DocumentServices();
        if (Document && services.InvalidateRenderTree) services.InvalidateRenderTree(Document);
      }
    } else {
      child->ComputeStyles(true);
    }
  }
}

void TTavraElDetails::Toggle() {
  const bool wasOpen = IsOpen;
  IsOpen = !IsOpen;
  if (wasOpen) Attributes.erase("open");
  else SetAttr("open", "");
  if (Document) Document->RequestRestyle();
}

void TTavraElSummary::OnClick() {
  // Only a direct parent counts; after a toggle the base click is skipped.
  if (auto* details = dynamic_cast<TTavraElDetails*>(Parent)) {
    details->Toggle();
    return;
  }
  TTavraHtmlTag::OnClick();
}

namespace {

// Anonymous boxes and generated content are no targets.
bool IsInternalElement(const TTavraElement* e) {
  const int32_t tag = e->GetTag();
  return e->IsAnonymous || tag == psid__tag_before || tag == psid__tag_after;
}

}  // namespace

TTavraElement* TTavraDocument::FindById(std::string_view name) const {
  const std::string key = QuirksMode == 1 ? LowerCaseAscii(name) : std::string(name);
  const int32_t id = InternName(key);
  for (const auto& e : Elements)
    if (e->GetId() == id && !IsInternalElement(e.get())) return e.get();
  return nullptr;
}

// An id match anywhere wins over an earlier name match. Names compare exactly, even when FindById
// lower-cases.
TTavraElement* TTavraDocument::FindAnchorTarget(std::string_view name) const {
  if (TTavraElement* found = FindById(name)) return found;
  for (const auto& e : Elements) {
    if (IsInternalElement(e.get())) continue;
    std::string value;
    e->GetAttr(value, "name", "");
    if (value == name && !value.empty()) return e.get();
  }
  return nullptr;
}

}  // namespace tavra
