#pragma once
#include "tavra/layout/flex.h"
namespace tavra {
class TTavraRenderGrid : public TTavraRenderBlock {
 public:
  using TTavraRenderBlock::TTavraRenderBlock;
  std::unique_ptr<TTavraRenderItem> BuildChildren() override { BuildItemChildren(*this); return nullptr; }
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override { return std::make_unique<TTavraRenderGrid>(Element); }
  const char* KindName() const override { return "TTavraRenderGrid"; }
};
}
