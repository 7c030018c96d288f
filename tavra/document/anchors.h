#pragma once
// Links and the disclosure widget. An anchor with an href has the :link state and reports
// its clicks to the host (first the link, then the click as any element's); a closed
// details shows only its summary children, and a click on a summary opens or closes its
// details and restyles the document.
#include "tavra/dom/htmltag.h"

namespace tavra {

class TTavraElAnchor : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ApplyStylesheet(TTavraStylesheet& sheet) override;
  void OnClick() override;
};

class TTavraElDetails : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void ComputeStyles(bool recursive) override;
  void ParseOwnAttributes() override;
  bool HidesChild(const TTavraElement* child) const override;
  // Opens a closed details or closes an open one, keeping the open attribute in step.
  void Toggle();

  bool IsOpen = false;
};

class TTavraElSummary : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  void OnClick() override;
};

}  // namespace tavra
