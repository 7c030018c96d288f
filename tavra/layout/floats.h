#pragma once
// The float bookkeeping of one block formatting context: the floats placed so far (left and
// right, in filing order), the free horizontal span at a y, clearance and the first y at
// which a width fits beside the floats. Floats are kept in context coordinates; callers
// speak in the coordinates of the box being laid out, whose content origin is OriginX,
// OriginY.
//
// Every float edge splits the y axis into bands; each band knows the left and right edges
// and the stacked widths of the floats that cover it. The bands are kept in order, in
// chunks that know the widest span any of their bands could offer, so placing a float
// after thousands of others looks at a few bands rather than at every earlier float. Each
// band also lists the floats that cover it, so that floats which move with their box leave
// and rejoin the bands they touch without the others being filed again.
#include <cstdint>
#include <limits>
#include <vector>

#include "tavra/base/types.h"

namespace tavra {

class TTavraRenderItem;

// The floats covering one band of y, from Start to the next band's Start.
struct TTavraFloatBand {
  struct TDepthWidths {
    int32_t Depth;
    double Left;
    double Right;
  };
  float Start = 0;
  uint32_t Edges = 0;  // float tops and bottoms at Start; a band without one merges into the one above
  bool HasLeft = false;
  float Left = 0;  // furthest-right edge of a covering left float, 0 without one
  bool HasRight = false;
  float RightX = std::numeric_limits<float>::infinity();  // leftmost edge of a covering right float
  std::vector<TDepthWidths> Depths;                       // stacked float widths per depth
  // The covering floats: index in their list times two, plus one for a right float; the
  // floats of each side in filing order.
  std::vector<uint32_t> Covers;
};

// The room a run of bands could offer, gathered so that a search for a width skips runs
// where no band has it. Bands are told apart by the sides their floats cover: the span of
// a band with floats on both sides is its gap, of one with a left float only its left
// edge's distance from the limit, and so on; gathering each kind on its own keeps the
// answer exact for floats inside the box's content, where a search mostly looks.
struct TTavraFloatRoom {
  static constexpr float kInf = std::numeric_limits<float>::infinity();
  float MinLeft = kInf, MaxRightX = -kInf;  // over all bands, for any width asked for
  double BothGap = -kInf;                   // the largest RightX - Left of bands with both sides
  float BothMinLeft = kInf, BothMaxRightX = -kInf;
  float LeftOnlyMinLeft = kInf;        // the smallest Left of bands with left floats only
  float RightOnlyMaxRightX = -kInf;    // the largest RightX of bands with right floats only
  bool Open = false;                   // a band no float covers
  bool Wild = false;                   // an edge that is no finite number: any width may fit
  float Magnitude = 0;                 // the largest size of a finite edge
  void Add(const TTavraFloatBand& band);
  void Add(const TTavraFloatRoom& other);
};

struct TTavraFloatBandChunk {
  std::vector<TTavraFloatBand> Bands;
  TTavraFloatRoom Room;
};

// The largest bottom and the largest tops of clearing floats of one list, up to a float.
struct TTavraFloatPeaks {
  float Bottom, ClearLeftTop, ClearRightTop;
};

// Where both float lists end at some moment: the floats filed after it are the last of each
// list, as filing appends and a relayout removes only floats of the box laid out again.
struct TTavraFloatMark {
  size_t Left = 0, Right = 0;
};

class TTavraFormattingContext {
 public:
  TTavraFormattingContext();

  void Shift(float dx, float dy) {
    OriginX += dx;
    OriginY += dy;
  }
  void Unshift(float dx, float dy) {
    OriginX -= dx;
    OriginY -= dy;
  }
  void AddFloat(TTavraFloatedBox box);
  void RemoveFloatsAtDepth(int32_t depth);
  void RemoveFloatsOf(const TTavraRenderItem* item);
  static bool IsItemWithin(const TTavraRenderItem* item, const TTavraRenderItem* box);
  float LeftEdgeAt(float y);
  float RightEdgeAt(float y, float width);
  void FreeSpanAt(float y, float width, float& left, float& right);
  // The first y at or below y (the start itself not tested) where the free span is at
  // least needed wide: one sweep over the sorted float edges.
  float FindYForWidth(float y, float needed, float width);
  float ClearY(TTavraElementClear clear, TTavraElementFloat floatSide, float y) const;
  float FloatEdgeFor(int32_t mode) const;
  float LeftFloatsBottom() const;
  float RightFloatsBottom() const;
  TTavraFloatMark Mark() const { return {LeftFloats.size(), RightFloats.size()}; }
  // Moves the floats filed since mark by dx, dy: the box that placed them moved after its
  // layout, and its content with it.
  void ShiftFloatsSince(TTavraFloatMark mark, float dx, float dy);
  // The summed used widths of the floats of one side filed at depth that cover y.
  float LeftFloatsWidthAt(int32_t depth, float y) const;
  float RightFloatsWidthAt(int32_t depth, float y) const;
  // Those of both sides: what a box beside them needs besides its own width.
  float FloatsWidthAt(int32_t depth, float y) const;
  void FinishLayout() {}
  bool IsEmpty() const { return LeftFloats.empty() && RightFloats.empty(); }

  std::vector<TTavraFloatedBox> LeftFloats;
  std::vector<TTavraFloatedBox> RightFloats;
  // Bands looked at by placement and searches since the context was made.
  mutable uint64_t EdgesLooked = 0;
  TTavraCachedPair LeftCache;   // Value1 the y, Value2 the edge
  TTavraCachedPair RightCache;  // Valid2: no right float covered that y
  float OriginY = 0;
  float OriginX = 0;

 private:
  struct TBandPos {
    size_t Chunk;
    size_t Band;
  };

  // Drops the floats of either side for which gone is true; a side that lost one drops its
  // cached edge, and the bands are built again.
  template <class TGone>
  void RemoveFloatsIf(const TGone& gone);
  void Index() const;
  void IndexFloat(const TTavraFloatedBox& f, uint32_t code) const;
  // Takes a float out of the bands it covers and drops the band edges only it made.
  void UnindexFloat(const TTavraFloatedBox& f, uint32_t code) const;
  void CoverBand(TTavraFloatBand& band, const TTavraFloatedBox& f, uint32_t code) const;
  void DropEdge(float key) const;
  const TTavraFloatedBox& FloatOf(uint32_t code) const { return (code & 1 ? RightFloats : LeftFloats)[code >> 1]; }
  bool FindBand(float yc, TBandPos& pos) const;
  TBandPos SplitAt(float key) const;
  void Summarise(size_t chunk) const;
  void BuildTree() const;
  template <class TFits>
  size_t FirstChunkFrom(size_t from, const TFits& fits) const;
  const TTavraFloatBand* BandAt(float yc) const;

  mutable std::vector<TTavraFloatBandChunk> Chunks;
  // The chunks' room gathered pairwise up a complete binary tree, leaves from Leaves on.
  mutable std::vector<TTavraFloatRoom> Tree;
  mutable size_t Leaves = 0;
  mutable bool Stale = false;  // floats removed: the bands are built again on next use
  // Largest bottoms and tops of the floats, for clearance; kept per float so that the floats
  // filed last can leave them again.
  mutable std::vector<TTavraFloatPeaks> LeftPeaks, RightPeaks;
};

// The answer of FindYForWidth by trying every candidate edge in turn, for tests.
float FindYForWidthByTrial(TTavraFormattingContext& context, float y, float needed, float width);

}  // namespace tavra
