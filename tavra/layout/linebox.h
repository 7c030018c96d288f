#pragma once
// One line of an inline formatting context and the items on it. An item wraps a render
// item (a text run, an atomic inline box, a break) or one edge of an inline box (its
// start, its end, or its continuation on a later line) behind one geometry interface, so
// the line logic treats them all alike. Lengths are pixels in the content coordinates of
// the inline formatting context box.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tavra/base/types.h"
#include "tavra/css/lengths.h"

namespace tavra {

class TTavraRenderItem;
class TTavraElement;
struct TTavraTextPiece;

enum TLineItemKind : uint8_t { likItem = 0, likStart, likContinue, likEnd };

class TTavraLineBoxItem {
 public:
  explicit TTavraLineBoxItem(TTavraRenderItem* item) : Item(item) {}
  virtual ~TTavraLineBoxItem() = default;

  virtual TLineItemKind Kind() const { return likItem; }
  virtual TTavraPosition& GetPosition();
  virtual void SetPosition(float x, float y);
  virtual float Width() const;
  virtual float Height() const;
  virtual float Top() const;
  virtual float Bottom() const { return Top() + Height(); }
  virtual float Right() const { return Left() + Width(); }
  virtual float Left() const;
  virtual void ShiftY(float dy);
  virtual float GetContentWidth() const { return ContentWidth; }
  void SetContentWidth(float w) { ContentWidth = w; }
  virtual float GetMeasure() const;

  TTavraRenderItem* RenderItem() const { return Item; }
  // A piece of a text run cut between characters: placed again, it keeps its bytes.
  bool OfCutRun = false;
  TTavraElement* Element() const;
  bool IsPlain() const { return Kind() == likItem; }

  void ResetExtent() { ExtentTop = ExtentBottom = 0; }
  void Extend(float top, float bottom) {
    if (top < ExtentTop) ExtentTop = top;
    if (bottom > ExtentBottom) ExtentBottom = bottom;
  }
  float GetExtentTop() const { return ExtentTop; }
  float GetExtentBottom() const { return ExtentBottom; }

 protected:
  TTavraRenderItem* Item;
  float ContentWidth = 0;
  float ExtentTop = 0, ExtentBottom = 0;
};

class TTavraLbiStart : public TTavraLineBoxItem {
 public:
  explicit TTavraLbiStart(TTavraRenderItem* item);
  TLineItemKind Kind() const override { return likStart; }
  TTavraPosition& GetPosition() override { return Box; }
  void SetPosition(float x, float y) override;
  float Width() const override { return Box.Width; }
  float Height() const override { return Box.Height; }
  float Top() const override { return Box.Y; }
  float Bottom() const override { return Box.Y + Box.Height; }
  float Right() const override { return Box.X; }
  float Left() const override;
  void ShiftY(float dy) override { Box.Y += dy; }
  float GetContentWidth() const override { return Width(); }
  float GetMeasure() const override { return GetContentWidth(); }

  TTavraPosition Box{};
};

class TTavraLbiEnd : public TTavraLbiStart {
 public:
  explicit TTavraLbiEnd(TTavraRenderItem* item);
  TLineItemKind Kind() const override { return likEnd; }
  void SetPosition(float x, float y) override { Box.MoveTo(x, y); }
  float Right() const override { return Box.X + Box.Width; }
  float Left() const override { return Box.X; }
  void ShiftY(float) override {}
};

class TTavraLbiContinue : public TTavraLbiEnd {
 public:
  explicit TTavraLbiContinue(TTavraRenderItem* item);
  TLineItemKind Kind() const override { return likContinue; }
  float Width() const override { return 0; }
  float Right() const override { return Box.X; }
  void ShiftY(float dy) override { Box.Y += dy; }
};

// A later piece of a text run cut between characters (see TTavraTextCut): a plain item
// whose box is the piece's own.
class TTavraLbiPiece : public TTavraLineBoxItem {
 public:
  TTavraLbiPiece(TTavraRenderItem* item, size_t index) : TTavraLineBoxItem(item), Index(index) { OfCutRun = true; }
  TTavraPosition& GetPosition() override;
  void SetPosition(float x, float y) override;
  float Width() const override;
  float Height() const override;
  float Top() const override;
  float Left() const override;
  void ShiftY(float dy) override { GetPosition().Y += dy; }
  float GetMeasure() const override { return Width(); }

  TTavraTextPiece& Piece() const;
  size_t Index;
};

using TLineItems = std::vector<std::unique_ptr<TTavraLineBoxItem>>;

// Counts of line work, for tests that bound it.
struct TTavraLineStats {
  uint64_t Arranges = 0;     // Arrange calls
  uint64_t PlacedItems = 0;  // items placed by the inline formatting context
  uint64_t ItemSteps = 0;    // line items looked at by the line's own walks over its items
};
TTavraLineStats& LineStats();

class TTavraLineBox {
 public:
  TTavraLineBox(const TTavraCssLength& lineHeight, float lineHeightPx, const TTavraFontMetrics& metrics,
                uint8_t textAlign, bool quirkCell, float top, float left, float right);

  float Top, Left, Right;
  float Height = 0, UsedWidth = 0, Descent = 0, ContentWidth = 0;
  float LineHeightPx;
  TTavraFontMetrics Metrics;
  uint8_t TextAlign;
  bool QuirkCell;
  bool EndsWithClearingBreak = false;
  bool HasLineHeight;  // the context's line-height is not normal (a line a page has)
  TLineItems Items;
  int32_t GlueFloor = 0;

  float Bottom() const { return Top + Height; }
  float MeasuredWidth() const { return Measured; }
  float CollapsibleTopMargin() const { return 0; }
  float CollapsibleBottomMargin() const { return 0; }

  void AddItem(std::unique_ptr<TTavraLineBoxItem> item);
  // Whether item fits on the line, or may not break from what it holds: under whiteSpace, the
  // context's, and never between the text of a nowrap or pre box and more text.
  bool CanAdd(const TTavraLineBoxItem& item, uint8_t whiteSpace) const;
  // True when items before the new one are glued to it; run gets them when they can move.
  bool SplitGluedRun(const TTavraLineBoxItem& item, std::unique_ptr<TLineItems>& run);
  void MoveItemsFrom(size_t index, TLineItems& list);
  void MoveTo(float top, float left, float right);
  TLineItems Reflow(float left, float right);
  void ShiftY(float dy);

  bool IsEmpty() const;
  // It holds an inline box's padding, border or margin: a line even without content.
  bool HoldsEdges() const;
  bool EndsWithSpaceOrBreak() const;
  bool HoldsOnlyBreaks() const;
  bool EndsWithBreak() const;
  TTavraRenderItem* FirstPlainItem() const;
  // The last item that is not an inline box's edge, null for none.
  const TTavraLineBoxItem* LastPlainItem() const {
    return LastPlainAt < 0 ? nullptr : Items[static_cast<size_t>(LastPlainAt)].get();
  }

  // Finishes the line: trailing trim, text-align and justify, vertical-align, heights and
  // the fragments of inline boxes. Returns the items that begin the next line. Arranging a
  // line again gives the same result: the items are laid from Left afresh and the
  // fragments the last run added are taken back first.
  TLineItems Arrange(bool isLast, const TTavraContainingBlock& cb);

 private:
  void Unarrange();
  // Finds the last plain item again after items left the end of the line.
  void FindLastPlainItem();
  // Where the first and the last plain item stand, -1 for none: asked at every placement,
  // they would otherwise be looked for over a line that may hold edges alone.
  int32_t FirstPlainAt = -1, LastPlainAt = -1;
  // How many continuation items it holds: only with some may an earlier Arrange have left
  // one for a box the line already holds open.
  int32_t Continues = 0;
  float Measured = 0;
  bool Arranged = false;
  std::vector<std::pair<TTavraRenderItem*, TTavraPosition>> AddedRects;
};

}  // namespace tavra
