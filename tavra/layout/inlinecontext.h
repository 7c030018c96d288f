#pragma once
// The box of a block whose in-flow children are all inline-level. It flows text runs,
// atomic inline boxes, breaks and the edges of inline boxes into lines in one pass in
// document order, opens a new line when an item does not fit, re-flows the last line when
// a float placed during the pass narrows it, and arranges every finished line. A line
// breaks between two items that are not glued; a text run is cut between characters only
// where its overflow-wrap allows and it would otherwise overflow its line.
#include <memory>
#include <vector>

#include "tavra/layout/blocks.h"
#include "tavra/layout/linebox.h"

namespace tavra {

class TTavraRenderInlineContext : public TTavraRenderBlock {
 public:
  using TTavraRenderBlock::TTavraRenderBlock;
  float LayoutContent(bool relayout, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                      float y) override;
  void FloatsChanged(int32_t side, const TTavraContainingBlock& cb, TTavraFormattingContext* fc) override;
  void AlignCellContent() override;
  float GetFirstBaseline() override;
  float GetLastBaseline() override;
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override {
    return std::make_unique<TTavraRenderInlineContext>(Element);
  }
  const char* KindName() const override { return "TTavraRenderInlineContext"; }

  const std::vector<std::unique_ptr<TTavraLineBox>>& GetLines() const { return Lines; }

 private:
  struct TLineSpan {
    float Y = 0, Left = 0, Right = 0;
    float Width() const { return Right - Left; }
  };
  struct TOutOfFlowAnchor;
  void VisitItem(TTavraRenderItem* item, int kind);
  // Puts the out-of-flow boxes met among the content at their places in the lines.
  void PlaceOutOfFlow(const std::vector<TOutOfFlowAnchor>& anchors, const TTavraContainingBlock& cb,
                      TTavraFormattingContext* fc);
  // x of the start of an empty line at y (the first line's indents with first).
  float EmptyLineX(float y, bool first) const;
  void PlaceItem(std::unique_ptr<TTavraLineBoxItem> item, bool forceNew);
  float NewLine(const TTavraLineBoxItem& item, TLineSpan& span);
  TLineItems FinishLine(bool isLast);
  bool CanCut(const TTavraLineBoxItem& item) const;
  float LeastPieceWidth(const TTavraLineBoxItem& item) const;
  std::unique_ptr<TTavraLineBoxItem> CutToLines(std::unique_ptr<TTavraLineBoxItem> item);
  void FirstLineIndents(float& marker, float& indent) const;
  // Calls visit on every child of box and, through inline boxes, on their children.
  template <class TVisit>
  static void VisitInlineDescendants(TTavraRenderItem* box, const TVisit& visit);
  // Floats and inline boxes among the content, and its out-of-flow boxes with outOfFlow.
  static void ShiftInlineDescendants(TTavraRenderItem* box, float dy, bool outOfFlow);

  std::vector<std::unique_ptr<TTavraLineBox>> Lines;
  float MaxLineRight = 0;
  bool Wrapped = false;  // a line broke because what followed did not fit
  bool CollapseSpaces = false;
  bool AfterSpace = false;
  bool QuirkCell = false;
  bool MadeCuts = false;    // the layout under way, or the last one, cut a run
  bool ForgetCuts = false;  // the last layout cut runs: the walk forgets their cuts
  // The containing block and context of the layout under way, null outside it: every
  // paragraph and cell has this box, so it does not keep a copy.
  const TTavraContainingBlock& Cb() const {
    static const TTavraContainingBlock none{};
    return ContainingBlock ? *ContainingBlock : none;
  }
  const TTavraContainingBlock* ContainingBlock = nullptr;
  TTavraFormattingContext* FormattingContext = nullptr;
};

std::unique_ptr<TTavraRenderItem> MakeInlineContext(TTavraElement* element);

}  // namespace tavra
