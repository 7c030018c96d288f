#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {
TTavraRenderItemFactory gridFactory = nullptr;
}

TTavraRenderItem::~TTavraRenderItem() {
  // Children are freed from a work list so a deep tree cannot exhaust the stack.
  std::vector<std::unique_ptr<TTavraRenderItem>> pending;
  for (auto& child : Children) pending.push_back(std::move(child));
  Children.clear();
  while (!pending.empty()) {
    std::unique_ptr<TTavraRenderItem> item = std::move(pending.back());
    pending.pop_back();
    for (auto& child : item->Children) pending.push_back(std::move(child));
    item->Children.clear();
  }
}

void TTavraRenderItem::AddChild(std::unique_ptr<TTavraRenderItem> child) {
  if (!child) return;
  child->Parent = this;
  Children.push_back(std::move(child));
}

void RegisterGridRenderClass(TTavraRenderItemFactory factory) { gridFactory = factory; }

std::unique_ptr<TTavraRenderItem> CreateGridRenderItem(TTavraElement* element) {
  if (gridFactory) return gridFactory(element);
  return std::make_unique<TTavraRenderGrid>(element);
}

}  // namespace tavra
