#pragma once
// What one box paints of its own: a tag's background layers, borders, outline, the
// text-decoration lines of inline boxes and the list marker of list items; a text run's
// text. Everything goes through the document's host container with the device context
// passed down unchanged. The painting order (paintorder.h) decides when a box is drawn.
#include <string>

#include "tavra/base/types.h"
#include "tavra/css/background.h"
#include "tavra/host/container.h"

namespace tavra {

class TTavraElement;
class TTavraRenderItem;

// The background a box paints: its own, or for the root without one the body's; the body
// paints none when the root paints it instead. Null when there is nothing to paint.
TTavraBackground* GetElementBackground(TTavraElement* element, bool ownOnly);

// Draws a box's own content and decoration with its coordinate origin at (x, y); clip
// null paints everything. Ends with the element's own Draw (pictures, controls).
void DrawElementBox(TTavraElement* element, TTavraDeviceContext dc, const TTavraPosition* clip,
                    TTavraRenderItem* item, float x, float y);
void DrawElementBackground(TTavraElement* element, TTavraDeviceContext dc, const TTavraPosition* clip,
                           TTavraRenderItem* item, float x, float y);
// The marker of a list item whose content box on the device is box.
void DrawListItemMarker(TTavraElement* element, TTavraDeviceContext dc, TTavraRenderItem* item,
                        const TTavraPosition& box);
// Hands one prepared layer to the host: a colour, an image source or a gradient layer.
void DrawBackgroundLayer(const TTavraBackground& background, TTavraDeviceContext dc, int32_t index,
                         const TTavraBackgroundPaint& paint, TTavraContainer& container, TTavraWebColor currentColor);

}  // namespace tavra
