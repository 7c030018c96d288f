/*
 * Lays out an HTML string at a fixed width and paints it from the top onto a white bitmap sized to
 * its content within limits; the painting step also takes a scroll offset and a caller's own
 * painter.
 */
#include "tavra/cairo/pagerender.h"

#include <algorithm>
#include <cmath>

#include "tavra/cairo/canvas.h"
#include "tavra/cairo/nativecontainer.h"
#include "tavra/document/document.h"
#include "tavra/paint/paintorder.h"

namespace tavra {

void PaintDocumentView(TTavraDocument* document, TTavraCanvas& canvas, TTavraWebColor background,
                       const TTavraPosition& clip, float scrollY, TTavraPainter* painter) {
  // Filled before the checks, so a missing document still leaves plain background.
  canvas.FillRect(background, clip.X, clip.Y, clip.Width, clip.Height);
  if (!document || !document->GetRootRenderItem() || !document->Container) return;
  // The boxes in painting order, the document moved up by the scroll position.
  TTavraPainter own;
  (painter ? *painter : own).PaintTree(document->GetRootRenderItem(), *document->Container, 0, &clip, 0, -scrollY);
}

TTavraRenderedPage RenderPageToBitmap(std::string_view html, TTavraNativeContainer& host, TTavraCairoCanvas& canvas,
                                      float width, float height, float maxHeight) {
  TTavraRenderedPage page;
  page.Document = TTavraDocument::CreateFromHtml(html, &host, "", "");
  // Layout and bitmap share this rounded width: 799.6 gives 800 for both.
  const int32_t w = static_cast<int32_t>(std::lround(width));
  if (page.Document) {
    page.Document->Layout(static_cast<float>(w));
    page.ContentHeight = page.Document->GetContentHeight();
  }
  // The height is a minimum and maxHeight has the last word: with 600 and 1000, content of 720.3
  // gives 721, content of 1500 gives 1000.
  float h = std::max(height, std::ceil(page.ContentHeight));
  h = std::min(h, maxHeight);
  page.Width = w;
  page.Height = static_cast<int32_t>(h);
  canvas.BeginBitmap(page.Width, page.Height, MakeWebColor(255, 255, 255, 255));
  // The caller still gets the document and sizes, but Rendered is not set.
  if (!canvas.BitmapSurface()) return page;
  const TTavraPosition clip{0, 0, static_cast<float>(page.Width), static_cast<float>(page.Height)};
  PaintDocumentView(page.Document.get(), canvas, MakeWebColor(255, 255, 255, 255), clip, 0);
  page.Rendered = true;
  return page;
}

}  // namespace tavra
