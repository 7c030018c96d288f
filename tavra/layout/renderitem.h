#pragma once
// Render items: the boxes of the render tree. A box knows its element, its parent and the
// children it owns, its used margins, paddings and borders and its content box (Pos, x and
// y relative to the parent's content box; table parts relative to the table's content box).
// The base class holds the layout wrapper DoLayout through which every container places a
// child, and the helpers the container layouts share: the containing block handed to a
// box's content, auto margins, relative offsets, margin-collapse eligibility and the split
// of an inline box around the blocks it holds.
//
// DoLayout remembers the last layout of a box within one document layout pass (see
// layoutcache.h): a container lays a child out several times, and without that memory
// the work doubles with every nesting level.
#include <cstdint>
#include <memory>
#include <vector>

#include "tavra/base/types.h"
#include "tavra/css/lengths.h"

namespace tavra {

// The available width of a max-content measurement: wide enough for any content, and the
// same whatever the parent's width, so that one measurement serves every parent layout.
constexpr float kUnboundedWidth = 1e6f;
// Whether a measuring layout's width is that of a max-content measurement (the unbounded
// width less the edges of the boxes it went through).
inline bool IsMaxContentWidth(float width) { return width >= kUnboundedWidth * 0.5f; }

class TTavraElement;
class TTavraFormattingContext;
class TTavraScrollView;

// What DoLayout remembers of a box's layouts within one document layout pass: for a few
// containing blocks and the edges the box started from, the box's own size, edges and
// result, exactly what a fresh layout would give there. The subtree holds the
// geometry of one of them (Current); when a box is answered from another entry, it is
// Pending until FinishLayoutPass lays its subtree out again at that entry.
struct TTavraLayoutEdges {
  TTavraMargins Margins{}, Paddings{}, Borders{};
};
struct TTavraLayoutMemoEntry {
  TTavraContainingBlock Cb{};
  bool Relayout = false;
  float Width = 0, Height = 0, Result = 0;
  float ContentWidth = 0;  // containers read a child's after laying it out
  TTavraMargins Margins{}, Paddings{}, Borders{};  // the edges Layout left
  // The edges Layout started with, only where they differ from those it left (auto margins
  // do): a box laid out at several widths has several entries.
  std::unique_ptr<TTavraLayoutEdges> InEdges;
};
// A box's min-content and max-content measurements (what a measuring layout at width 0 or
// at an unbounded width returns) in the containing block they were made in: they do not
// depend on the room, so a box sized to its content is measured once a pass however many
// widths its ancestors try.
struct TTavraMeasuredWidths {
  TTavraContainingBlock Cb{};  // the measuring block, its width taken out
  float Min = 0, Max = 0;
  bool HasMin = false, HasMax = false;
};
struct TTavraLayoutMemo {
  // A box keeps its last kEntries layouts; an item of a column flex container keeps up to
  // kMaxEntries: it meets a dozen or two containing blocks again and again, and forgetting
  // one lays its subtree out again each time, which doubles the work with every nested
  // column. Entries are made only by layouts actually done and go with the pass.
  static constexpr int kEntries = 8;
  static constexpr int kMaxEntries = 1024;
  uint64_t Pass = 0;  // entries belong to this pass only
  int Count = 0, Next = 0;
  int Current = -1;  // the entry the subtree's geometry is from
  int Pending = -1;  // the entry the box was last answered from, when not Current
  // Entry i of Count: most boxes are laid out at one width only, so the first lives here
  // and the others are grown as answers come.
  TTavraLayoutMemoEntry& Entry(int i) { return i == 0 ? First : More[static_cast<size_t>(i - 1)]; }
  TTavraLayoutMemoEntry First;
  std::vector<TTavraLayoutMemoEntry> More;
  std::unique_ptr<TTavraMeasuredWidths> Measured;  // made on the box's first measurement
};

class TTavraRenderItem {
 public:
  // Create: with an element, the edges converted with a percentage base of 0.
  explicit TTavraRenderItem(TTavraElement* element);
  virtual ~TTavraRenderItem();
  TTavraRenderItem(const TTavraRenderItem&) = delete;
  TTavraRenderItem& operator=(const TTavraRenderItem&) = delete;

  // Virtual operations, in slot order (painting and hit testing come with their files).
  // Sets Pos.Width and Pos.Height (never Pos.X, Pos.Y) and returns the width the content needs.
  virtual float Layout(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x, float y);
  virtual float GetContentWidth() const { return ContentWidth > 0 ? ContentWidth : Pos.Width; }
  // Normalises the subtree. Returns the box that takes this box's place, or null when this
  // box stays; the caller frees the old box after taking the new one.
  virtual std::unique_ptr<TTavraRenderItem> BuildChildren();
  virtual void AlignCellContent() {}
  virtual float GetFirstBaseline();
  virtual float GetLastBaseline();
  virtual std::unique_ptr<TTavraRenderItem> CloneEmpty() const;
  virtual void GetBoxRects(std::vector<TTavraPosition>&) const {}
  virtual void AddBoxRect(float, float, float, float) {}
  virtual void ClearBoxRects() {}
  virtual float GetTopCaptionHeight() const { return 0; }
  virtual float GetBottomCaptionHeight() const { return 0; }
  virtual void ShiftY(float dy) { Pos.Y += dy; }
  // Whether Layout in cb sets the box's size without laying out anything inside: only its
  // size is asked, and it does not follow the content.
  virtual bool SizedWithoutContent(const TTavraContainingBlock&) const { return false; }
  // Whether a layout of which only the size is read lays out less than a full one.
  virtual bool ReadsSizeOnly() const { return false; }
  // The class name, for tests and debugging output.
  virtual const char* KindName() const { return "TTavraRenderItem"; }

  // Appends a child and sets its parent; the item owns it from now on.
  TTavraRenderItem* AddChild(std::unique_ptr<TTavraRenderItem> child);
  TTavraElement* GetElement() const { return Element; }
  TTavraRenderItem* GetParent() const { return Parent; }
  void SetParent(TTavraRenderItem* parent) { Parent = parent; }
  const std::vector<std::unique_ptr<TTavraRenderItem>>& GetChildren() const { return Children; }

  // The content box in document coordinates (see DocumentPosition in coordinates.h).
  TTavraPosition AbsolutePosition() const;
  // Places the box with its margin box's top-left corner at (x, y) of the parent's content
  // box and lays it out; returns what Layout returns.
  float DoLayout(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x, float y);
  // Lays the box out as DoLayout does, but remembers nothing of it: for a container that
  // keeps what it needs itself and lays the box out afresh when it asks again (a table its
  // cells), so that the box holds no memory. Returns what Layout returns.
  float LayoutOnce(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x, float y);
  // Lays the subtree out again at the Pending entry, keeping the box's own place and edges.
  void LayoutPending();
  // The same when the box was answered from memory at a layout its subtree does not hold:
  // what reads the subtree's geometry (a baseline) must find that layout's.
  void SettlePending() {
    if (Memo && Memo->Pending >= 0) LayoutPending();
  }
  // The measurement of this pass in the measuring block given (its min-content one with
  // maxContent false, its max-content one with true), when there is one: true and the
  // width in result. Measurements are not recalled when the layout memory is off.
  bool RecallMeasurement(const TTavraContainingBlock& measuring, bool maxContent, float& result);
  void RememberMeasurement(const TTavraContainingBlock& measuring, bool maxContent, float result);
  void ResolveEdges(float base);
  TTavraContainingBlock BuildContainingBlock(const TTavraContainingBlock& p) const;
  bool ResolveCbLength(const TTavraCssLength& length, TTavraSizeValue& pair, float base) const;
  float ResolveAutoMargins(float available);
  bool CanCollapseTopMargin() const;
  bool CanCollapseBottomMargin() const;
  void GetRelativeOffset(const TTavraContainingBlock& cb, float& dx, float& dy) const;
  void ApplyRelativeOffset(const TTavraContainingBlock& cb);
  bool ParentIsFlex() const;
  bool ParentIsGrid() const;
  // Splits an inline box around all its block-level descendants in one pass: the pieces in
  // order (inline parts are empty clones filled with the children between the blocks).
  // Empty when there is no block to split at; then the box is unchanged. On a split the
  // box's child list is left empty and the caller discards the box.
  std::vector<std::unique_ptr<TTavraRenderItem>> SplitAtBlocks();

  float LeftEdges() const { return Margins.Left + Borders.Left + Paddings.Left; }
  float RightEdges() const { return Margins.Right + Borders.Right + Paddings.Right; }
  float TopEdges() const { return Margins.Top + Borders.Top + Paddings.Top; }
  float BottomEdges() const { return Margins.Bottom + Borders.Bottom + Paddings.Bottom; }
  float OuterWidth() const { return Pos.Width + LeftEdges() + RightEdges(); }
  float OuterHeight() const { return Pos.Height + TopEdges() + BottomEdges(); }
  // The border box, relative to the parent's content box.
  TTavraPosition BorderBox() const;

  TTavraElement* Element;
  TTavraRenderItem* Parent = nullptr;
  std::vector<std::unique_ptr<TTavraRenderItem>> Children;
  TTavraMargins Margins{}, Paddings{}, Borders{};
  TTavraPosition Pos{};
  // The small fields side by side, without holes: a page has a box for every word.
  bool Skip = false;
  bool Positioned = false;
  bool RelativeApplied = false;
  // How an absolutely positioned or fixed box was laid out in flow: at its parent's width
  // (kLaidOutInFlow); sized to its content within the room its insets leave by its parent,
  // its containing block (kFittedInFlow); or not at all, only put at its static place, for
  // the positioned pass to size from its measurements and lay out once (kPlacedStatically).
  static constexpr uint8_t kLaidOutInFlow = 0, kFittedInFlow = 1, kPlacedStatically = 2;
  uint8_t InFlow = kLaidOutInFlow;
  float ContentWidth = 0;
  std::unique_ptr<std::vector<TTavraRenderItem*>> PositionedBoxes;  // not owning
  std::unique_ptr<TTavraScrollView> ScrollView;
  // Made on the box's first DoLayout: text runs and inline boxes never pass it, and a page
  // has a box for every word.
  std::unique_ptr<TTavraLayoutMemo> Memo;

 private:
  // The memory of the current pass, made or emptied when it is of another.
  TTavraLayoutMemo& MemoOfPass();
  float LayoutRemembering(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x, float y,
                          bool remember);
  float LayoutAfresh(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x, float y,
                     bool ownContext);
};

// The part of item's horizontal margins and paddings that are shares of its containing
// block's width, as resolved now. A box sized to its content counts them as 0 in what it
// asks for: it has no width for them yet.
float PercentageEdgesWidth(const TTavraRenderItem& item);

// Whether a layout at a answers one asked at b, as DoLayout's memory decides it.
bool SameLayoutCb(const TTavraContainingBlock& a, const TTavraContainingBlock& b);

// Whether a measurement made in a answers one asked in b: as SameLayoutCb, but an automatic
// height's value counts for nothing. It is what is left of the parent's edges, which are
// percentages of a width and so differ between a box measured and laid out, and a content
// width never reads it.
bool SameMeasuringCb(const TTavraContainingBlock& a, const TTavraContainingBlock& b);

// The element's length in pixels through the document (percentages against base).
float ItemToPixels(const TTavraElement* element, const TTavraCssLength& length, float base);

#define TAVRA_RENDER_CLASS(Name, Base)                                              \
  class Name : public Base {                                                        \
   public:                                                                          \
    using Base::Base;                                                               \
    const char* KindName() const override { return #Name; }                         \
    std::unique_ptr<TTavraRenderItem> CloneEmpty() const override {                 \
      return std::make_unique<Name>(Element);                                       \
    }                                                                               \
  };
TAVRA_RENDER_CLASS(TTavraRenderTablePart, TTavraRenderItem)
// The table and its rows have their own file (table.h).
class TTavraRenderTable;
class TTavraRenderTableRow;

// A piece of a text run cut between characters: bytes [Begin, End) of its shown text and
// their box, in the same coordinates as the run's own box.
struct TTavraTextPiece {
  TTavraPosition Pos{};
  uint32_t Begin = 0, End = 0;
};
// A text run cut where a page lets a long word break: the run's own box (Pos) shows the
// bytes before FirstEnd, the pieces the rest, each on a later line.
struct TTavraTextCut {
  uint32_t FirstEnd = 0;
  std::vector<TTavraTextPiece> More;
};

// The box of an inline element or a text run: no rectangle of its own for an inline
// element, one fragment a line it crosses, in the inline formatting context's content
// coordinates.
class TTavraRenderInline : public TTavraRenderItem {
 public:
  using TTavraRenderItem::TTavraRenderItem;
  const char* KindName() const override { return "TTavraRenderInline"; }
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override { return std::make_unique<TTavraRenderInline>(Element); }
  float GetFirstBaseline() override;
  float GetLastBaseline() override { return GetFirstBaseline(); }
  void GetBoxRects(std::vector<TTavraPosition>& rects) const override {
    rects.clear();
    if (!Parts || Parts->Count == 0) return;
    rects.push_back(Parts->First);
    rects.insert(rects.end(), Parts->More.begin(), Parts->More.end());
  }
  void AddBoxRect(float x, float y, float w, float h) override {
    if (!Parts) Parts = std::make_unique<TParts>();
    if (Parts->Count++ == 0) Parts->First = MakePosition(x, y, w, h);
    else Parts->More.push_back(MakePosition(x, y, w, h));
  }
  void ClearBoxRects() override {
    if (!Parts) return;
    Parts->Count = 0;
    Parts->More.clear();
  }
  void ShiftY(float dy) override;
  // The cut of a text run, made empty (a run whole) on the first call.
  TTavraTextCut& MakeCut();
  void ForgetCut() {
    if (Parts) Parts->Cut.reset();
  }
  const TTavraTextCut* GetCut() const { return Parts ? Parts->Cut.get() : nullptr; }
  TTavraTextCut* GetCut() { return Parts ? Parts->Cut.get() : nullptr; }

 private:
  // Out of line, one pointer for both: text runs, most of a page's boxes, have neither
  // fragments nor (nearly all of them) a cut.
  struct TParts {
    // An inline element's fragments, one a line it crosses: the first kept here, as most
    // inline boxes stand on one line, the others in More.
    TTavraPosition First{};
    std::vector<TTavraPosition> More;
    uint32_t Count = 0;
    std::unique_ptr<TTavraTextCut> Cut;  // a text run's, while it is cut
  };
  std::unique_ptr<TParts> Parts;
};

// The box as the box of an inline element or text run, null when it is another kind.
TTavraRenderInline* AsTextRunBox(TTavraRenderItem* item);
// The cut of a text run's box, or null when the box is none or its run is whole.
const TTavraTextCut* TextCutOf(const TTavraRenderItem* item);

// A replaced picture: natural size, CSS sizes and min/max, keeping the aspect ratio where
// a dimension is free.
class TTavraRenderImage : public TTavraRenderItem {
 public:
  using TTavraRenderItem::TTavraRenderItem;
  const char* KindName() const override { return "TTavraRenderImage"; }
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override { return std::make_unique<TTavraRenderImage>(Element); }
  float Layout(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x, float y) override;
};

// A form control: its content size unless CSS gives one.
class TTavraRenderInput : public TTavraRenderItem {
 public:
  using TTavraRenderItem::TTavraRenderItem;
  const char* KindName() const override { return "TTavraRenderInput"; }
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override { return std::make_unique<TTavraRenderInput>(Element); }
  float Layout(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool relayout, float x, float y) override;
};

// Counts of layout work, for tests of hostile documents.
struct TTavraLayoutStats {
  uint64_t DoLayoutCalls = 0;  // every DoLayout call
  uint64_t Layouts = 0;        // DoLayout calls that ran Layout (not answered from memory)
  uint64_t Deferred = 0;       // answers from memory that left a subtree to FinishLayoutPass
  uint64_t OffsetSteps = 0;    // boxes walked for the offset between two coordinate spaces
};
TTavraLayoutStats& LayoutStats();
// Starts a new document layout pass: what DoLayout remembered before is stale from now on.
void BeginLayoutPass();
// The number of the current pass; painting rebuilds what it derives from a layout when it
// changes.
uint64_t CurrentLayoutPass();
// Whether DoLayout may answer from what it remembered (on, the default). Off, every box is
// laid out afresh, which costs exponential time on deep pages: tests lay small pages out
// both ways, as an answer from memory must give exactly the boxes a fresh layout gives.
void SetLayoutMemoryAnswers(bool on);
// Ends a pass begun at root: every box answered from memory with a containing block other
// than its subtree's last one is laid out again there, parents first.
void FinishLayoutPass(TTavraRenderItem* root);
// Frees what the boxes below root remembered of the pass, once nothing of it is read again:
// the next pass starts afresh anyway, and a large table kept several entries a cell.
void ReleaseLayoutMemory(TTavraRenderItem* root);

}  // namespace tavra
