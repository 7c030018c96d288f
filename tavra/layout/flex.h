#pragma once
// Flex layout. TTavraRenderFlex is the box of a flex or inline-flex element: it turns its
// children into block-level items (text runs into anonymous blocks), breaks the items into
// lines, resolves their flexible lengths, sizes the lines across, aligns the lines and the
// items in them, and sets its content height. TTavraFlexLine and TTavraFlexItem are rebuilt
// on every layout; the container keeps the lines until the next one for its baselines.
//
// Flex factors are kept as whole thousandths, clamped so that any sum of them fits in 64
// bits; every item layout goes through DoLayout, so repeated measurements of one box are
// answered from the layout memory of the pass.
#include <cstdint>
#include <memory>
#include <vector>

#include "tavra/css/computed.h"
#include "tavra/layout/blocks.h"

namespace tavra {

class TTavraFlexItem;

// The last-baseline flag added to an alignment value.
constexpr int32_t kAlignLastBaseline = 512;
// The largest flex factor kept, in thousandths: a million items of it still sum in 64 bits.
constexpr int64_t kMaxFlexFactor = 1000000000;

// A flex factor in thousandths, halves to even; NaN and negative values give fallback.
int32_t FlexFactorThousandths(double factor, int32_t fallback);

class TTavraFlexLine {
 public:
  TTavraFlexLine(bool mainReversed, bool wrapReverse);
  ~TTavraFlexLine();

  std::vector<std::unique_ptr<TTavraFlexItem>> Items;
  float CrossStart = 0;
  float MainTotal = 0;
  float CrossSize = 0;
  float BaseTotal = 0;
  int32_t MainStartAutoCount = 0, MainEndAutoCount = 0;
  TTavraTypedSingle FirstBaseline, LastBaseline;  // kind 0 unused, 1 from cross start, 2 from cross end
  bool MainReversed;
  bool WrapReverse;
  float MainGap = 0;
  // The container's definite cross size when the line is its only one and takes that size
  // whatever its items hold; negative when the line is as wide as its items.
  float DefiniteCross = -1;
  // The items' own cross size, before the line is stretched: what a column container
  // reports as its content width.
  float ContentCross = 0;

  void LayoutItems(bool skipFlex, bool row, const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                   float available);
  void ResolveFlexibleLengths(float available);
  // True when the loop is done (every item frozen or nothing left to move).
  bool FreezeViolations();
  float GapTotal() const;
  bool DistributeAutoMargins(float free);
  // Places the items along the main axis and aligns them across; returns the lowest bottom
  // margin edge among them.
  float PlaceItems(int32_t justify, bool row, const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                   float available);
  // A baseline group's distance from the line's cross start.
  float ReadBaseline(const TTavraTypedSingle& group) const { return group.Resolve(CrossSize); }

 private:
  void FlexItems(float available, bool grow);
};

class TTavraFlexItem {
 public:
  explicit TTavraFlexItem(TTavraRenderItem* renderItem);
  virtual ~TTavraFlexItem();
  TTavraFlexItem(const TTavraFlexItem&) = delete;
  TTavraFlexItem& operator=(const TTavraFlexItem&) = delete;

  TTavraRenderItem* RenderItem;  // owned by the container's child list
  float BaseSize = 0;
  float MinMainSize = 0;
  // What the item adds to its row container's min-content width. Unlike the automatic
  // minimum it keeps the item's own width and the content of a box that clips it: those
  // only let the item shrink below them once the container has a size.
  float MinContribution = 0;
  TTavraTypedSingle MaxMainSize;  // kind 0 present, 1 none
  float TargetSize = 0;
  int32_t Grow = 0, Shrink = 0;  // thousandths
  float ScaledShrink = 0;
  bool Frozen = false;
  uint8_t Violation = 0;  // 0 none, 1 frozen at the start, 2 raised to its minimum, 3 lowered to its maximum
  int32_t Order = 0;
  int32_t SourceIndex = 0;
  TTavraTypedSingle MainStartAutoMargin, MainEndAutoMargin;  // kind 0 auto (value its share), 1 not auto
  bool CrossStartAuto = false, CrossEndAuto = false;
  int32_t Align = 0;
  // What the item adds to its row container's max-content and min-content widths: its base
  // size and MinContribution, but with the percentages it resolved against the container's
  // width counted as a measuring pass counts them (a width or basis as auto, edges as 0).
  // A box sized to its content has no width for them yet.
  float IntrinsicBase = 0, IntrinsicMin = 0;
  // Whether IntrinsicBase is wanted: measuring it costs a layout of the item's content.
  bool AsksForContent = true;

  TTavraFlexItem* Init(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, int32_t containerAlignItems);
  void PlaceInLine(float mainPosition, TTavraFlexLine& line, const TTavraContainingBlock& cb,
                   TTavraFormattingContext* fc);
  // Whether PlaceInLine stretches the item to the line's cross size: only an item whose
  // cross size is automatic, and aligned to stretch.
  bool Stretches() const;

  virtual bool CrossSizeIsAuto() const { return true; }
  virtual void ApplyMainAutoMargins() = 0;
  virtual bool ApplyCrossAutoMargins(float lineCrossStart, float lineCrossSize) = 0;
  virtual void SetMainPosition(float p) = 0;
  virtual void SetCrossPosition(float p) = 0;
  virtual float OuterMainSize() const = 0;
  virtual float OuterCrossSize() const = 0;
  virtual void ComputeSizes(const TTavraContainingBlock& cb, TTavraFormattingContext* fc) = 0;
  virtual void Stretch(TTavraFlexLine& line, const TTavraContainingBlock& cb, TTavraFormattingContext* fc) = 0;
  virtual void AlignBaseline(TTavraFlexLine& line) = 0;
  virtual void FitCrossSize(TTavraFlexLine&, const TTavraContainingBlock&, TTavraFormattingContext*) {}

 protected:
  // A measuring layout at a content width: the item's percentage edges are 0 in it, as in
  // everything it holds, and are resolved against the container's width again afterwards.
  float Measure(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, uint32_t flags, float contentWidth);

  float EdgeBase = 0;  // what the item's percentage edges resolve against
};

class TTavraFlexItemRow : public TTavraFlexItem {
 public:
  using TTavraFlexItem::TTavraFlexItem;
  void ApplyMainAutoMargins() override;
  bool ApplyCrossAutoMargins(float lineCrossStart, float lineCrossSize) override;
  void SetMainPosition(float p) override;
  void SetCrossPosition(float p) override;
  float OuterMainSize() const override;
  float OuterCrossSize() const override;
  void ComputeSizes(const TTavraContainingBlock& cb, TTavraFormattingContext* fc) override;
  void Stretch(TTavraFlexLine& line, const TTavraContainingBlock& cb, TTavraFormattingContext* fc) override;
  void AlignBaseline(TTavraFlexLine& line) override;
  // Sets IntrinsicBase and IntrinsicMin from a measuring pass's sizes when the item resolved
  // a percentage against the container's width; the item's own sizes stay as they are.
  void MeasureIntrinsic(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, int32_t containerAlignItems);
};

class TTavraFlexItemColumn : public TTavraFlexItem {
 public:
  using TTavraFlexItem::TTavraFlexItem;
  bool CrossSizeIsAuto() const override;
  void ApplyMainAutoMargins() override;
  bool ApplyCrossAutoMargins(float lineCrossStart, float lineCrossSize) override;
  void SetMainPosition(float p) override;
  void SetCrossPosition(float p) override;
  float OuterMainSize() const override;
  float OuterCrossSize() const override;
  void ComputeSizes(const TTavraContainingBlock& cb, TTavraFormattingContext* fc) override;
  void Stretch(TTavraFlexLine& line, const TTavraContainingBlock& cb, TTavraFormattingContext* fc) override;
  void AlignBaseline(TTavraFlexLine& line) override;
  void FitCrossSize(TTavraFlexLine& line, const TTavraContainingBlock& cb, TTavraFormattingContext* fc) override;
  // The block Stretch lays the item out in for a line of the given cross size.
  TTavraContainingBlock StretchedBlock(float crossSize, const TTavraContainingBlock& cb) const;
  // The block the item is laid out in once its main size is settled, at a width given as
  // SizedBlock takes it (flags 2: its own, resolved against the container's; 3: imposed).
  TTavraContainingBlock SettledBlock(const TTavraContainingBlock& cb, uint32_t flags, float width) const;
  // The outer width of an item that is not stretched, from the outer width it asks for at
  // the container's width: no wider than that width unless its min-content width is, and
  // within its own min-width and max-width.
  float FitToLine(float preferred, const TTavraContainingBlock& cb, TTavraFormattingContext* fc);
  // The block the item's content sizes are measured in: the container's, or for an item
  // that is not stretched, one of the width it fits its line at (its content is that wide
  // once placed, and its height is the one at that width).
  TTavraContainingBlock FittedBlock(const TTavraContainingBlock& cb, TTavraFormattingContext* fc);
  // Whether the item's width is its content's, fitted to the line (FittedBlock's).
  bool FitsContent(const TTavraContainingBlock& cb, TTavraFormattingContext* fc) {
    FittedBlock(cb, fc);
    return Fits;
  }
  // The outer max-content width FittedBlock measured, its percentage edges as 0.
  float MaxContentWidth() const { return MaxContent; }

 private:
  // The height the item is laid out at once its main size is settled.
  float ImposedHeight() const;

  // The content heights its minimum and its base size were measured from, or -1 when they
  // are not such a height and its edges; the content width of that base size layout.
  float MinContentHeight = -1, BaseContentHeight = -1, BaseContentWidth = 0;
  // The block the base size layout was made in.
  TTavraContainingBlock BaseBlock{};
  TTavraContainingBlock Fitted{};
  bool FittedDone = false, Fits = false;
  float MaxContent = 0;
};

class TTavraRenderFlex : public TTavraRenderBlock {
 public:
  explicit TTavraRenderFlex(TTavraElement* element);
  ~TTavraRenderFlex() override;
  std::unique_ptr<TTavraRenderItem> BuildChildren() override;
  float GetFirstBaseline() override;
  float GetLastBaseline() override;
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override { return std::make_unique<TTavraRenderFlex>(Element); }
  const char* KindName() const override { return "TTavraRenderFlex"; }
  uint32_t PartialModesHandedOn() const override {
    return TTavraContainingBlock::kGeometryOnly | TTavraContainingBlock::kSizeOnly;
  }
  float LayoutContent(bool relayout, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                      float y) override;
  bool ReadsSizeOnly() const override { return true; }

  std::vector<std::unique_ptr<TTavraFlexLine>> BuildLines(const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                                                          bool row, bool noWrap, float available);
  float ClampHeightToLimits(const TTavraContainingBlock& cb, float v) const;
  static int32_t CompareFlexItems(const TTavraFlexItem& a, const TTavraFlexItem& b);

  std::vector<std::unique_ptr<TTavraFlexLine>> Lines;

 private:
  bool MeasureAsked = true;  // the caller of this layout uses the width it asks for
  float Baseline(bool last);
};

// The children procedure flex and grid containers share: block-level children stay items,
// other children are wrapped in anonymous blocks, runs of text become one anonymous block
// without its trailing white space, and white space alone is dropped. The anonymous
// elements are the document's and go when the render tree is built again.
void BuildItemChildren(TTavraRenderItem& container);

// The item containing block a flex or grid container hands down: the content width as the
// width, and a border-box container's height less its paddings and borders.
TTavraContainingBlock ItemContainingBlock(const TTavraRenderItem& container, const TTavraContainingBlock& cb);

// The containing block of a measuring layout at width: the height is left out, so that
// measurements of one box under differently sized parents are the same request.
TTavraContainingBlock MeasuringBlock(const TTavraContainingBlock& cb, float width);

// WithSize with the height given as a fixed one.
TTavraContainingBlock SizedBlock(const TTavraContainingBlock& cb, uint32_t flags, float width, float height);

// A computed gap: its number, 0 for a keyword or a negative value (percentages are taken
// as their number, not resolved).
float GapNumber(const TTavraCssLength& gap);

}  // namespace tavra
