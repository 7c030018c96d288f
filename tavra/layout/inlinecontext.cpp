#include "tavra/layout/inlinecontext.h"

#include <algorithm>

#include "tavra/dom/element.h"

namespace tavra {

std::unique_ptr<TTavraRenderItem> MakeInlineContext(TTavraElement* element) {
  return std::make_unique<TTavraRenderInlineContext>(element);
}

float TTavraRenderInlineContext::LayoutContent(bool relayout, const TTavraContainingBlock& cb,
                                               TTavraFormattingContext* fc, float, float) {
  float widest = 0;
  for (auto& owned : Children) {
    TTavraRenderItem& child = *owned;
    const TTavraElement* e = child.Element;
    if (!e || e->GetCss().Display == kDisplayNone) continue;
    const uint8_t position = e->GetCss().Position;
    if (relayout && (position == kPositionAbsolute || position == kPositionFixed)) continue;
    if (e->IsFloated()) {
      widest = std::max(widest, LayoutChildBox(child, cb, fc, 0));
      continue;
    }
    widest = std::max(widest, child.DoLayout(cb, fc, false, 0, 0));
  }
  Pos.Height = cb.Height.Kind != skAuto && cb.Height.Value > 0 ? cb.Height.Value : 0;
  return widest;
}

}  // namespace tavra
