#pragma once
// The render item of an element (elementitems.cpp). The element tree lies below layout and
// names none of its classes, so the choice is a function here rather than a virtual of the
// element: an element that makes its own item (the document's replaced elements and form
// controls) implements TTavraRenderItemMaker and is asked; every other element gets the item
// of its computed display.
#include <memory>

#include "tavra/dom/element.h"

namespace tavra {

// The element's own item when it makes one, else CreateDisplayRenderItem's. The caller owns
// the result.
std::unique_ptr<TTavraRenderItem> CreateElementRenderItem(TTavraElement& element, TTavraRenderItem* parentItem);
// The item for element's display under parentItem (null for display none or above 20),
// with the items of its children (text runs included) below it; a table box is announced to
// the document.
std::unique_ptr<TTavraRenderItem> CreateDisplayRenderItem(TTavraElement& element, TTavraRenderItem* parentItem);

}  // namespace tavra
