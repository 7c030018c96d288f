#pragma once
// Render items: the boxes of the render tree. Only what elements need to build the tree
// exists so far: the item with its element, parent and owned children, and one class per
// kind of box. Layout, painting and hit testing come with the layout engine.
#include <cstdint>
#include <memory>
#include <vector>

#include "tavra/base/types.h"

namespace tavra {

class TTavraElement;

class TTavraRenderItem {
 public:
  explicit TTavraRenderItem(TTavraElement* element) : Element(element) {}
  virtual ~TTavraRenderItem();
  TTavraRenderItem(const TTavraRenderItem&) = delete;
  TTavraRenderItem& operator=(const TTavraRenderItem&) = delete;

  // Appends a child item and sets its parent; the item owns it from now on.
  void AddChild(std::unique_ptr<TTavraRenderItem> child);
  TTavraElement* GetElement() const { return Element; }
  TTavraRenderItem* GetParent() const { return Parent; }
  void SetParent(TTavraRenderItem* parent) { Parent = parent; }
  const std::vector<std::unique_ptr<TTavraRenderItem>>& GetChildren() const { return Children; }
  // The class name, for tests and debugging output.
  virtual const char* KindName() const = 0;

  TTavraElement* Element;
  TTavraRenderItem* Parent = nullptr;
  std::vector<std::unique_ptr<TTavraRenderItem>> Children;
  TTavraPosition Pos{};
  TTavraMargins Margins{}, Borders{}, Paddings{};
};

#define TAVRA_RENDER_CLASS(Name)                                                   \
  class Name : public TTavraRenderItem {                                           \
   public:                                                                         \
    using TTavraRenderItem::TTavraRenderItem;                                      \
    const char* KindName() const override { return #Name; }                        \
  };
TAVRA_RENDER_CLASS(TTavraRenderBlock)
TAVRA_RENDER_CLASS(TTavraRenderInline)
TAVRA_RENDER_CLASS(TTavraRenderTable)
TAVRA_RENDER_CLASS(TTavraRenderTablePart)
TAVRA_RENDER_CLASS(TTavraRenderTableRow)
TAVRA_RENDER_CLASS(TTavraRenderFlex)
TAVRA_RENDER_CLASS(TTavraRenderImage)
TAVRA_RENDER_CLASS(TTavraRenderInput)
TAVRA_RENDER_CLASS(TTavraRenderGrid)
#undef TAVRA_RENDER_CLASS

// The grid box class, registered by the layout engine at start-up; TTavraRenderGrid
// until then.
using TTavraRenderItemFactory = std::unique_ptr<TTavraRenderItem> (*)(TTavraElement* element);
void RegisterGridRenderClass(TTavraRenderItemFactory factory);
std::unique_ptr<TTavraRenderItem> CreateGridRenderItem(TTavraElement* element);

}  // namespace tavra
