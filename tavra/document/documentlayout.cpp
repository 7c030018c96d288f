// Laying the document out for a width, and the conversion of CSS lengths to pixels that
// layout uses.
#include <algorithm>

#include "tavra/document/document.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/positioned.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

float TTavraDocument::Layout(float width) {
  if (!Root) return 0;
  if (RenderTreeInvalid) RebuildRenderTree();
  if (!RenderRoot) return 0;
  TTavraPosition viewport{};
  if (Container) Container->GetViewport(viewport);
  TTavraContainingBlock cb;
  cb.Init();
  cb.Width = {width, skFixed};
  cb.Height = {viewport.Height, skFixed};
  cb.SizeMode = TTavraContainingBlock::kGeometryOnly;  // the width the root asks for goes unused
  BeginLayoutPass();
  const float result = RenderRoot->DoLayout(cb, nullptr, false, 0, 0);
  FinishLayoutPass(RenderRoot.get());
  // Emptied on every layout: a page that loses its last fixed box must not keep its bounds.
  FixedBoxes.clear();
  if (CollectPositioned(RenderRoot.get())) {
    TTavraPositionedHost host;
    host.ViewportWidth = viewport.Width;
    host.ViewportHeight = viewport.Height;
    host.Root = RenderRoot.get();
    host.FixedBoxes = &FixedBoxes;
    LayoutPositioned(RenderRoot.get(), host);
  }
  TTavraSizeF extent{};
  ComputeExtent(RenderRoot.get(), extent, 0, 0);
  ContentWidth = extent.Width;
  ContentHeight = extent.Height;
  ReleaseLayoutMemory(RenderRoot.get());
  return result;
}

float TTavraDocument::ToPixels(const TTavraCssLength& length, const TTavraFontMetrics& metrics, float base) const {
  if (length.IsKeyword()) return 0;
  if (length.UnitKind() == cssUnitsPercentage) return ClampCssValue(length.Resolve(base));
  TTavraUnitBasis basis;
  basis.PercentBase = base;
  basis.FontSize = metrics.FontSize;
  basis.XHeight = metrics.XHeight;
  basis.ChWidth = metrics.ChWidth;
  basis.RootFontSize = Root ? Root->GetCss().FontSize() : 16;
  basis.ViewportWidth = Media.Width;
  basis.ViewportHeight = Media.Height;
  return ClampCssValue(LengthToPx(length, basis));
}

float TTavraDocument::AbsoluteX(const TTavraRenderItem* item) { return DocumentPosition(item).X; }

}  // namespace tavra
