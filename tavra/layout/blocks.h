#pragma once
// Block boxes and the block formatting context. TTavraRenderBlock is the box of every
// block-level element that is not a table, flex or grid box; when the render tree is built
// it numbers list items, splits inline boxes around the blocks they hold, wraps runs of
// inline content in anonymous blocks and gives its place to a box of one of the two
// formatting-context classes. During layout it resolves its own width and height around
// the layout of its content and lays the content out again when a min or max constraint or
// fit-content changed its width. TTavraRenderBlockContext stacks its children: margin
// collapsing, clearance, floats, boxes that avoid floats, static positions.
#include <memory>

#include "tavra/layout/renderitem.h"

namespace tavra {

class TTavraRenderBlock : public TTavraRenderItem {
 public:
  using TTavraRenderItem::TTavraRenderItem;
  float Layout(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x,
               float y) override;
  std::unique_ptr<TTavraRenderItem> BuildChildren() override;
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override { return std::make_unique<TTavraRenderBlock>(Element); }
  const char* KindName() const override { return "TTavraRenderBlock"; }
  // Lays the children out inside the content box; returns the widest outer width among them.
  virtual float LayoutContent(bool relayout, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                              float y);
  // Told after a float was filed (side 1 left, 2 right).
  virtual void FloatsChanged(int32_t side, const TTavraContainingBlock& cb, TTavraFormattingContext* fc);
  // What Layout hands on of a partial mode to the content's layout: the block context its
  // width and geometry modes, a flex container that its width is not asked for or only its
  // size is, others nothing. (A virtual
  // call: a cast to tell the class costs a string compare for every box.)
  virtual uint32_t PartialModesHandedOn() const { return 0; }
  // Both sizes imposed and only the size asked: the width and height are the imposed ones.
  bool SizedWithoutContent(const TTavraContainingBlock& cb) const override;
  // Lays out and files one floated child; returns the width the floats of its side take
  // at its y.
  float LayoutChildBox(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float y);
  // Lays out, at its static place (x, y), an absolutely positioned child of automatic width
  // whose containing block this box is, at the width the positioned pass gives it.
  void LayoutAbsoluteInFlow(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                            float x, float y);

 protected:
  // The last layout of the content put its out-of-flow boxes at their static places: a
  // cell's alignment moves them with its content then, and only then (a measurement or a
  // relayout left them where an earlier layout put them, moved already).
  bool PlacedOutOfFlow = false;
};

class TTavraRenderBlockContext : public TTavraRenderBlock {
 public:
  using TTavraRenderBlock::TTavraRenderBlock;
  float LayoutContent(bool relayout, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                      float y) override;
  void AlignCellContent() override;
  float GetFirstBaseline() override;
  float GetLastBaseline() override;
  uint32_t PartialModesHandedOn() const override {
    return TTavraContainingBlock::kGeometryOnly | TTavraContainingBlock::kWidthOnly;
  }
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override {
    return std::make_unique<TTavraRenderBlockContext>(Element);
  }
  const char* KindName() const override { return "TTavraRenderBlockContext"; }
};

// Lays child out again at the outer width w it asked for, at (x, y) in cb: a box sized to
// its content (a float, an inline-block, an absolutely positioned box). The width is
// imposed, within its min-width and max-width; its percentage edges stay resolved against
// cb, not against the width it took.
void LayoutAtWidthAsked(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float w,
                        float x, float y);

// The outer width child asks for in a measuring layout at the given width (its min-content
// width at 0, its max-content width when unbounded), at (x, y) in cb: the percentages it
// holds count as a measurement counts them, its own edges are resolved against cb's width.
float MeasuredOuterWidth(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                         float width, float x, float y);

// Sizes child, laid out at (x, y) in cb and asking for the outer width w there, to its
// content as a float or an inline-block is: w when that is less than the room, and no
// less than its min-content width when that is more.
void FitToRoom(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float w, float x,
               float y);

// Lays child out at (x, y) in cb as a float or an inline-block is: a box whose width
// follows its content is as wide as min(max(its min-content width, the room), its
// max-content width), both measured, the room being cb's width; then laid out there, where
// the percentages inside are shares of that width. A measurement, or a width of its own,
// is one layout (and FitToRoom). Returns the outer width the box asks for there.
float ShrinkToFit(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                  float y);

// Whether child, an absolutely positioned or fixed box that its parent does not fit in
// flow (see LayoutAbsoluteInFlow), is laid out by the positioned pass alone, which sizes it
// from its measurements once its containing block's size is known. Laid out in flow at its
// parent's width as well, every level of a nest of such boxes laid all below it out at one
// more width. Replaced boxes are laid out in flow: their natural size is all they need.
bool LaidOutOnlyWhenPlaced(const TTavraRenderItem& child);

// What a box's percentage edges are shares of in cb: its width, or nothing in a measurement.
float EdgeBase(const TTavraContainingBlock& cb);

// Where text-align puts an empty line that runs from left to right: an inline-level box put
// out of flow where no content stands beside it starts there.
float EmptyLineStart(uint8_t textAlign, float left, float right);

// Puts child at its static place, its margin box's corner at (x, y) in cb, without laying
// it out (see LaidOutOnlyWhenPlaced).
void PlaceStatically(TTavraRenderItem& child, const TTavraContainingBlock& cb, float x, float y);

// An out-of-flow child at its static place (x, y) in cb: put there (PlaceStatically), or laid
// out there when it is laid out in flow.
void LayOutOfFlowAt(TTavraRenderItem& child, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                    float y);

// The box elements whose display is grid get.
std::unique_ptr<TTavraRenderItem> CreateGridRenderItem(TTavraElement* element);

// The start number of a list from its "start" attribute text: 1 when it is not an integer
// of 32 bits.
int32_t ListStartValue(const std::string& text);

}  // namespace tavra
