#pragma once
// The box of a block whose children are all inline-level. Line boxes are not built yet:
// this context places the floats among its content as the block context does (at the top
// of the paragraph) and gives every other child an empty box at its content origin, so a
// paragraph has no height of its own until inline layout exists.
#include "tavra/layout/blocks.h"

namespace tavra {

class TTavraRenderInlineContext : public TTavraRenderBlock {
 public:
  using TTavraRenderBlock::TTavraRenderBlock;
  float LayoutContent(bool relayout, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                      float y) override;
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override {
    return std::make_unique<TTavraRenderInlineContext>(Element);
  }
  const char* KindName() const override { return "TTavraRenderInlineContext"; }
};

std::unique_ptr<TTavraRenderItem> MakeInlineContext(TTavraElement* element);

}  // namespace tavra
