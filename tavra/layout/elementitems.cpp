// The element's choice of render item: it names the layout classes, so it lives with them.
#include "tavra/layout/elementitems.h"

#include <memory>

#include "tavra/dom/element.h"
#include "tavra/layout/blocks.h"
#include "tavra/layout/flex.h"
#include "tavra/layout/grid.h"
#include "tavra/layout/table.h"

namespace tavra {

std::unique_ptr<TTavraRenderItem> CreateElementRenderItem(TTavraElement& element, TTavraRenderItem* parentItem) {
  // A maker's item is returned as it comes: the parent, table and child steps of
  // CreateDisplayRenderItem run only if the maker calls it.
  if (auto* maker = dynamic_cast<TTavraRenderItemMaker*>(&element)) return maker->CreateRenderItem(parentItem);
  return CreateDisplayRenderItem(element, parentItem);
}

std::unique_ptr<TTavraRenderItem> CreateDisplayRenderItem(TTavraElement& element, TTavraRenderItem* parentItem) {
  const uint8_t display = element.Css->Display;
  std::unique_ptr<TTavraRenderItem> item;
  switch (display) {
    case kDisplayInline:
    case kDisplayInlineText:
      item = std::make_unique<TTavraRenderInline>(&element);
      break;
    case kDisplayInlineTable:
    case kDisplayTable:
      item = std::make_unique<TTavraRenderTable>(&element);
      break;
    case kDisplayTableColumn:
    case kDisplayTableColumnGroup:
    case kDisplayTableFooterGroup:
    case kDisplayTableHeaderGroup:
    case kDisplayTableRowGroup:
      item = std::make_unique<TTavraRenderTablePart>(&element);
      break;
    case kDisplayTableRow:
      item = std::make_unique<TTavraRenderTableRow>(&element);
      break;
    case kDisplayFlex:
    case kDisplayInlineFlex:
      item = std::make_unique<TTavraRenderFlex>(&element);
      break;
    case kDisplayGrid:
    case kDisplayInlineGrid:
      item = CreateGridRenderItem(&element);
      break;
    case kDisplayBlock:
    case kDisplayInlineBlock:
    case kDisplayListItem:
    case kDisplayTableCaption:
    case kDisplayTableCell:
    case kDisplayFlowRoot:
      // Cells, captions and list items start as plain blocks too; BuildChildren may later return
      // another box to take this one's place.
      item = std::make_unique<TTavraRenderBlock>(&element);
      break;
    default:  // none, or out of range
      // Returning before the child loop leaves out the whole subtree, not just this element.
      return nullptr;
  }
  // Only the grid case can leave this null, since make_unique throws instead.
  if (!item) return nullptr;
  // The range test needs the display values from table to row group to stay contiguous. The
  // document gets a bare pointer; ownership stays with item, and returning the unique_ptr does not
  // move the box.
  if ((display == kDisplayInlineTable || (display >= kDisplayTable && display <= kDisplayTableRowGroup)) &&
      DocumentServices().AddTableBox)
    DocumentServices().AddTableBox(element.Document, item.get());
  // Set before the children are made, so a child's maker receives a parent already linked to its
  // own.
  item->SetParent(parentItem);
  item->Children.reserve(element.Children.size());
  for (TTavraElement* child : element.Children)
    if (child) item->AddChild(CreateElementRenderItem(*child, item.get()));
  return item;
}

}  // namespace tavra
