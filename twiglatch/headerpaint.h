#pragma once
// What the header's painting decides without a canvas: where a cell's glyph, sort glyph and
// caption go, which columns share a group cell, and which edge a cell's button gets.
#include <string>
#include <vector>

#include "twiglatch/columns.h"
#include "twiglatch/drawing.h"

namespace twiglatch {

enum class TTwigDropMarkMode : uint8_t { dmmNone, dmmLeft, dmmRight };

// The sort glyph's area in a header cell.
constexpr int32_t kSortGlyphAreaWidth = 29, kSortGlyphAreaHeight = 9;

// What a header cell holds, its sizes measured by the caller.
struct THeaderLayoutRequest {
  TTwigRect Cell;
  bool HasText = false;
  int32_t TextWidth = 0, TextHeight = 0;  // the caption's extent
  bool ShowGlyph = false, ShowSortGlyph = false;
  bool GlyphIsCheckBox = false, MainColumn = false;
  int32_t GlyphWidth = 0, GlyphHeight = 0;
  TAlignment Alignment = TAlignment::taLeftJustify;  // the caption's effective alignment
  bool RightToLeft = false;
  TTwigHeaderColumnLayout Layout = TTwigHeaderColumnLayout::blGlyphLeft;
  int32_t Spacing = 3, Margin = 4;
};

struct THeaderLayout {
  bool Empty = true;  // no text and no glyph: nothing to place
  TTwigPoint GlyphPos, SortGlyphPos;
  TTwigRect TextRect;
};

THeaderLayout ComputeHeaderLayout(const THeaderLayoutRequest& request);
// The request of a column. Its caption goes to CaptionText: with coWrapCaption wrapped to the
// cell and measured line by line (the widest line, lineHeight per line), else the text
// itself, measured plus 2 pixels.
THeaderLayoutRequest HeaderLayoutRequestOf(TTwigTreeColumn& column, const TTwigRect& cell, bool showGlyph,
                                           bool showSortGlyph, int32_t glyphWidth, int32_t glyphHeight,
                                           bool mainColumn, const TTextWidthFunc& measure, int32_t lineHeight);
// The request laid out; a wrapped caption is wrapped again to the text rectangle it got.
THeaderLayout LayoutColumnHeader(TTwigTreeColumn& column, const TTwigRect& cell, bool showGlyph, bool showSortGlyph,
                                 int32_t glyphWidth, int32_t glyphHeight, bool mainColumn,
                                 const TTextWidthFunc& measure, int32_t lineHeight);
// What a cell shows as its caption: CaptionText when the column wraps, else Text.
const std::string& ShownCaption(const TTwigTreeColumn& column);

// One cell of the group row: consecutive visible columns with equal group text.
struct THeaderGroupCell {
  int32_t Left = 0, Right = 0;  // as the header shows them
  std::string Text;
  TColumnIndex First = NoColumn, Last = NoColumn;
};
std::vector<THeaderGroupCell> HeaderGroupCells(const TTwigTreeColumns& columns);

// The button edge of a cell: the raised or sunken parts and the sides drawn.
enum class THeaderEdgeKind : uint8_t { ekRaised, ekInnerRaised, ekOuterSunken };
enum THeaderEdgeFlag : uint32_t {
  efLeft = 1, efTop = 2, efRight = 4, efBottom = 8, efFill = 16, efSoft = 32, efAdjust = 64, efFlat = 128
};
struct THeaderEdge {
  THeaderEdgeKind Kind = THeaderEdgeKind::ekInnerRaised;
  uint32_t Flags = 0;
  friend bool operator==(const THeaderEdge&, const THeaderEdge&) = default;
};
// hot: the column is hovered, clickable and enabled. The right side joins a normal edge when
// rightBorder says so.
THeaderEdge HeaderButtonEdge(TTwigHeaderStyle style, bool down, bool hot, bool rightBorder);

}  // namespace twiglatch
