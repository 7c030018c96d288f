#pragma once
// Grid layout. TTavraRenderGrid is the box of a grid or inline-grid element: it makes its
// children block-level items like the flex container, builds the tracks from its
// templates, resolves the items' lines and auto-places the rest row by row (sparse, within
// a work budget), sizes the columns, lays the items out in their column areas, sizes the
// rows from the items' heights, and aligns the items in their areas. Every item layout goes
// through a one-request cache on the item and then DoLayout's memory of the pass.
#include <cstdint>
#include <memory>
#include <vector>

#include "tavra/css/lengths.h"
#include "tavra/layout/flex.h"

namespace tavra {

// Placement limits: lines and spans are clamped to these, the auto-placement search spends
// at most kGridWorkBudget cell tests, and the cell map never holds more than kGridMaxCells.
constexpr int32_t kGridMaxLine = 1000;
constexpr int64_t kGridWorkBudget = 10000000;
constexpr int64_t kGridMaxCells = 10000000;
// The growth limit that marks a flexible track not yet frozen.
constexpr float kGridFlexibleLimit = 1e9f;

struct TTavraGridTrack {
  TTavraCssLength Size, Min, Max;
  bool IsMinMax = false;
  float BaseSize = 0, Position = 0, GrowthLimit = 0, FlexFactor = 0;
  bool MinIsContent = false, MaxIsContent = false;
};
using TTavraGridTracks = std::vector<TTavraGridTrack>;

class TTavraGridItem {
 public:
  explicit TTavraGridItem(TTavraRenderItem* renderItem) : RenderItem(renderItem) {}

  TTavraRenderItem* RenderItem;  // owned by the container's child list
  // 0-based line indexes, end exclusive, once placed; before that -1 is auto, -2 .. -1000
  // a span, -100001 and below a negative line number.
  int32_t RowStart = -1, RowEnd = -1, ColStart = -1, ColEnd = -1;
  float MinContribution = 0, MaxContribution = 0;
  float Height = 0;
  float EdgeBase = 0;  // the width its percentage margins and paddings resolve against
  bool MinMeasured = false;
  int32_t JustifySelf = kAlignAuto, AlignSelf = kAlignAuto;
  bool StretchWidth = false, StretchHeight = false, HorizontalAutoMargin = false, VerticalAutoMargin = false;
  bool CacheValid = false;
  float CacheWidth = 0, CacheHeight = 0, CacheResult = 0;
  uint32_t CacheFlags = 0;
};

// Which cells are taken: a row-major map that grows by doubling.
class TTavraGridOccupancy {
 public:
  void Clear();
  void Ensure(int32_t rows, int32_t cols);
  void Mark(int32_t rowStart, int32_t colStart, int32_t rowEnd, int32_t colEnd);
  // Cells outside the extent in use count as free.
  bool Overlaps(int32_t rowStart, int32_t colStart, int32_t rowEnd, int32_t colEnd) const;

  std::vector<uint8_t> Cells;
  int32_t RowCount = 0, ColCount = 0;
  int32_t RowCapacity = 0, ColCapacity = 0;
};

class TTavraRenderGrid : public TTavraRenderBlock {
 public:
  explicit TTavraRenderGrid(TTavraElement* element);
  ~TTavraRenderGrid() override;
  std::unique_ptr<TTavraRenderItem> BuildChildren() override;
  std::unique_ptr<TTavraRenderItem> CloneEmpty() const override { return std::make_unique<TTavraRenderGrid>(Element); }
  const char* KindName() const override { return "TTavraRenderGrid"; }
  float LayoutContent(bool relayout, const TTavraContainingBlock& cb, TTavraFormattingContext* fc, float x,
                      float y) override;

  // Placement.
  void CollectItems();
  void BuildTracks();
  void PlaceItems();
  static void EnsureTrackCount(TTavraGridTracks& tracks, int32_t n);
  static int32_t ToLineIndex(const TTavraCssLength& length);
  static void ResolveLines(int32_t& start, int32_t& end, int32_t explicitCount);
  static int32_t SpanOf(int32_t start, int32_t end);

  // Sizing and layout.
  void SizeTracks(bool columns, float available, bool definite, bool stretch);
  bool MeasureItems(const TTavraContainingBlock& cb, TTavraFormattingContext* fc, bool secondPass);
  float LayoutItemCached(TTavraGridItem& item, uint32_t flags, bool withHeight, const TTavraContainingBlock& cb,
                         TTavraFormattingContext* fc, float width, float height);
  void LayoutInArea(TTavraGridItem& item, const TTavraContainingBlock& cb, TTavraFormattingContext* fc,
                    bool rowsKnown);
  void JustifyColumns(float width);
  void AlignItems();
  static float TrackStart(const TTavraGridTracks& tracks, int32_t i);
  static float SpanExtent(const TTavraGridTracks& tracks, int32_t a, int32_t b);

  std::unique_ptr<std::vector<std::unique_ptr<TTavraGridItem>>> Items;
  std::unique_ptr<TTavraGridTracks> Columns, Rows;
  std::unique_ptr<TTavraGridOccupancy> Occupancy;
  int32_t RowSizings = 0;  // how often the last layout sized the rows

 private:
  void Reserve(TTavraGridItem& item);
  bool ConsumeBudget(int64_t rows, int64_t cols);
  int64_t budget_ = 0;
};

}  // namespace tavra
