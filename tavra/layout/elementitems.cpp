// The element's choice of render item: it names the layout classes, so it lives with them.
#include <memory>

#include "tavra/dom/element.h"
#include "tavra/layout/blocks.h"
#include "tavra/layout/flex.h"
#include "tavra/layout/grid.h"
#include "tavra/layout/table.h"

namespace tavra {

std::unique_ptr<TTavraRenderItem> TTavraElement::CreateRenderItem(TTavraRenderItem* parentItem) {
  const uint8_t display = Css->Display;
  std::unique_ptr<TTavraRenderItem> item;
  switch (display) {
    case kDisplayInline:
    case kDisplayInlineText:
      item = std::make_unique<TTavraRenderInline>(this);
      break;
    case kDisplayInlineTable:
    case kDisplayTable:
      item = std::make_unique<TTavraRenderTable>(this);
      break;
    case kDisplayTableColumn:
    case kDisplayTableColumnGroup:
    case kDisplayTableFooterGroup:
    case kDisplayTableHeaderGroup:
    case kDisplayTableRowGroup:
      item = std::make_unique<TTavraRenderTablePart>(this);
      break;
    case kDisplayTableRow:
      item = std::make_unique<TTavraRenderTableRow>(this);
      break;
    case kDisplayFlex:
    case kDisplayInlineFlex:
      item = std::make_unique<TTavraRenderFlex>(this);
      break;
    case kDisplayGrid:
    case kDisplayInlineGrid:
      item = CreateGridRenderItem(this);
      break;
    case kDisplayBlock:
    case kDisplayInlineBlock:
    case kDisplayListItem:
    case kDisplayTableCaption:
    case kDisplayTableCell:
    case kDisplayFlowRoot:
      item = std::make_unique<TTavraRenderBlock>(this);
      break;
    default:  // none, or out of range
      return nullptr;
  }
  if (!item) return nullptr;
  if ((display == kDisplayInlineTable || (display >= kDisplayTable && display <= kDisplayTableRowGroup)) &&
      DocumentServices().AddTableBox)
    DocumentServices().AddTableBox(Document, item.get());
  item->SetParent(parentItem);
  item->Children.reserve(Children.size());
  for (TTavraElement* child : Children)
    if (child) item->AddChild(child->CreateRenderItem(item.get()));
  return item;
}

}  // namespace tavra
