#pragma once
// Style sharing. While a tree's styles are computed, elements whose cascaded declarations,
// parent style and the few other inputs of the computation are equal take one computed
// style object instead of a copy each; text runs of one parent style share theirs too, and
// elements with equal declarations hold one set of declared values. A
// shared style is never written in place: an element that must change its own takes a copy
// (TTavraElement::MutableCss), and a restyle computes into a new object while others still
// hold the old one.
#include <cstdint>
#include <memory>

#include "tavra/css/computed.h"
#include "tavra/css/style.h"

namespace tavra {

class TTavraElement;
class TTavraHtmlTag;

// Keeps the remembered styles of one computation pass alive; passes nest, and only the
// outermost one forgets. Without a pass nothing is shared.
class TTavraStyleSharingPass {
 public:
  TTavraStyleSharingPass();
  ~TTavraStyleSharingPass();
  TTavraStyleSharingPass(const TTavraStyleSharingPass&) = delete;
  TTavraStyleSharingPass& operator=(const TTavraStyleSharingPass&) = delete;
};

// Switches sharing off (on by default), so a computation can be compared with one where
// every element computes its own style.
void SetStyleSharingEnabled(bool enabled);

// A style another element of the pass computed from equal inputs; null when there is none
// or element's style depends on more than its declarations and its parent's style.
std::shared_ptr<const TTavraCssProperties> FindSharedStyle(const TTavraHtmlTag& element);
// Offers element's freshly computed style to the later elements of the pass.
void RememberSharedStyle(const TTavraHtmlTag& element);

// Lets element hold the declared values of an earlier element of the pass whose values and
// their orders are equal, instead of a copy of its own; else offers its values to the later
// elements. Call it once the element's declarations are complete.
void ShareDeclarations(TTavraHtmlTag& element);
// How many elements have taken another's declared values since the program started.
uint64_t DeclarationSharingHitCount();

// A rule's declarations added to a style whose state (values, order counter, flags) an
// earlier addition of the same rule in this pass started from: style takes the result that
// addition left, values shared, and true. False when there is none.
bool FindStyleTransition(TTavraStyle& style, const TTavraStyle& rule);
// Forgets every remembered addition: rules may have been freed since.
void ForgetStyleTransitions();
// Offers what adding rule to a style in state from made of it (to) to later additions.
// Only for additions that read nothing but the two styles.
void RememberStyleTransition(const TTavraStyle::TState& from, const TTavraStyle& rule, const TTavraStyle& to);

// The style of the text runs under parent: its font and text fields alone, static and
// displayed as inline text. Within a pass, runs under one parent style, and under parents
// whose font and text fields are equal (items that differ only in their order or their
// background), take one style made once.
std::shared_ptr<const TTavraCssProperties> TextRunStyle(const TTavraElement& parent);

// How many elements and text runs have taken a shared style since the program started (a
// work measure).
uint64_t StyleSharingHitCount();
// How many remembered styles lookups have looked at (a work measure).
uint64_t StyleSharingLookCount();

}  // namespace tavra
