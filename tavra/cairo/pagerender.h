#pragma once
// Drawing a page onto the canvas, shared by the view and by the render-to-PNG program so
// that both show the same pixels: the background over the area to repaint, then the laid-out
// document moved up by the scroll position.
#include <memory>
#include <string_view>

#include "tavra/base/types.h"
#include "tavra/css/colors.h"

namespace tavra {

class TTavraCanvas;
class TTavraCairoCanvas;
class TTavraDocument;
class TTavraNativeContainer;
class TTavraPainter;

// clip: the area to repaint in view coordinates (CSS pixels); scrollY: the document y at
// the view's top. A painter kept from frame to frame keeps its plan of the boxes until the
// next layout, so a frame walks only the boxes near the clip; without one, a painter is
// made for this painting.
void PaintDocumentView(TTavraDocument* document, TTavraCanvas& canvas, TTavraWebColor background,
                       const TTavraPosition& clip, float scrollY, TTavraPainter* painter = nullptr);

struct TTavraRenderedPage {
  bool Rendered = false;
  float ContentHeight = 0;
  int32_t Width = 0, Height = 0;
  std::unique_ptr<TTavraDocument> Document;
};

// Parses html with host, lays it out for width, and draws it whole (at least height tall,
// at most maxHeight) on a new bitmap of canvas over a white background. The bitmap stays
// open for the caller to read or save.
TTavraRenderedPage RenderPageToBitmap(std::string_view html, TTavraNativeContainer& host, TTavraCairoCanvas& canvas,
                                      float width, float height, float maxHeight);

}  // namespace tavra
