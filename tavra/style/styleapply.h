#pragma once
// The cascade onto a tag (styleapply.cpp, tagstyle.cpp). A tag's ApplyStylesheet,
// ComputeStyles and AddStyle stay virtual in the element tree, because the document's tags
// wrap them; their bodies are here and reach the tags through InstallTagStyling, which
// whoever builds styled elements calls first (the document does in its constructor).
#include "tavra/dom/htmltag.h"

namespace tavra {

// Registers the four functions below behind TTavraHtmlTag's virtual operations.
void InstallTagStyling();

// The rules of sheet that reach tag and its descendants, in cascade order, into their
// declarations; each matched rule is remembered for ReapplyStyles.
void ApplyTagStylesheet(TTavraHtmlTag& tag, TTavraStylesheet& sheet);
// One rule of a sheet on tag (or its ::before/::after box).
void ApplySelector(TTavraHtmlTag& tag, TTavraCssSelector& selector);
// The remembered rules replayed after a state change, tag and descendants.
void ReapplyTagStyles(TTavraHtmlTag& tag);
// The style attribute, var() and the computed style of tag (and its descendants).
void ComputeTagStyles(TTavraHtmlTag& tag, bool recursive);
// A rule's declarations into tag's own, within the custom-property budget; its counters.
bool AddTagStyle(TTavraHtmlTag& tag, const TTavraStyle& style);

// Whether a remembered rule of element now matches where it did not, or the other way
// round (a state changed); media that no longer hold are skipped.
bool UsedSelectorsChanged(TTavraElement& element);
// Restyles, from root down, each element whose remembered rules changed (its descendants
// recomputed with it); whether any did.
bool RefreshChangedStyles(TTavraElement& root);

}  // namespace tavra
