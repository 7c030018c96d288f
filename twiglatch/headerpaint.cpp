// Header cell layout: glyph, sort glyph and caption placed by alignment and glyph layout,
// then kept inside the cell's margins; the group row; the button edge table.
#include "twiglatch/headerpaint.h"

#include <algorithm>

namespace twiglatch {

using HL = TTwigHeaderColumnLayout;

// Computes where a header cell's parts go and what caption it shows, from sizes alone.
// LayoutColumnHeader builds a request from the column, passes it to ComputeHeaderLayout and wraps
// the caption again if needed. The layout works in coordinates relative to the cell, first placing
// the parts by alignment, then pressing them between the margins, and adds the cell's origin at
// the end. Building a request also writes the column's CaptionText, which ShownCaption reads for
// wrapping columns. The group cells and the button edge are worked out independently of this.
THeaderLayout ComputeHeaderLayout(const THeaderLayoutRequest& q) {
  THeaderLayout out;
  if (!q.HasText && !q.ShowGlyph && !q.ShowSortGlyph) return out;
  out.Empty = false;
  TAlignment align = q.Alignment;
  // A right-to-left column mirrors the alignment.
  if (q.RightToLeft && align != TAlignment::taCenter)
    align = align == TAlignment::taLeftJustify ? TAlignment::taRightJustify : TAlignment::taLeftJustify;
  const int32_t w = q.Cell.Width(), h = q.Cell.Height();
  // A part that is not shown gets size zero, so the sums below need no extra case for it; only its
  // spacing has to be left out by hand.
  const int32_t gw = q.ShowGlyph ? q.GlyphWidth : 0, gh = q.ShowGlyph ? q.GlyphHeight : 0;
  const int32_t sw = q.ShowSortGlyph ? kSortGlyphAreaWidth : 0;
  const int32_t tw = q.HasText ? q.TextWidth : 0, th = q.HasText ? q.TextHeight : 0;
  const int32_t s = q.Spacing, m = q.Margin;
  const bool sideBySide = q.Layout == HL::blGlyphLeft || q.Layout == HL::blGlyphRight;
  TTwigPoint glyph, sort{0, (h - kSortGlyphAreaHeight) / 2};
  int32_t textX = 0, textY = 0;
  if (!q.HasText && !q.ShowGlyph) {
    // Only the sort glyph: centred.
    sort.X = (w - sw) / 2;
  } else {
    if (sideBySide || !q.ShowGlyph) {
      glyph.Y = (h - gh) / 2;
      // Text taller than the cell may start at most 5 pixels above it: a cell of 16 and a text of
      // 30 give -7, raised to -5.
      textY = std::max(-5, (h - th) / 2);
    } else if (q.Layout == HL::blGlyphTop) {
      // Glyph, spacing and text are centred as one block: height 60, glyph 16, text 13 and spacing
      // 3 put the glyph at 14 and the text at 33.
      glyph.Y = (h - gh - th - s) / 2;
      textY = glyph.Y + gh + s;
    } else {
      textY = (h - gh - th - s) / 2;
      glyph.Y = textY + th + s;
    }
    if (align == TAlignment::taLeftJustify) {
      // x is the next free place from the left. With margin 4 and spacing 3 a sort glyph comes
      // first right to left, at 4, and the rest starts at 4 + 29 + 3 = 36.
      int32_t x = m;
      if (q.RightToLeft && q.ShowSortGlyph) {
        sort.X = x;
        x += sw + s;
      }
      if (sideBySide) {
        if (q.ShowGlyph && q.Layout == HL::blGlyphLeft) {
          glyph.X = x;
          x += gw + s;
        }
        textX = x;
        if (q.HasText) x += tw + s;
        if (q.ShowGlyph && q.Layout == HL::blGlyphRight) {
          glyph.X = x;
          x += gw + s;
        }
      } else {
        textX = x;
        // Above or below the text the glyph is centred in the cell, but not left of the text's
        // start, where a sort glyph may stand.
        glyph.X = std::max((w - gw) / 2, x);
        x = std::max(x + tw, glyph.X + gw) + s;
      }
      if (!q.RightToLeft && q.ShowSortGlyph) sort.X = x;
    } else if (align == TAlignment::taCenter) {
      if (sideBySide) {
        // The spacing counts only between two parts. Width 100, glyph 16, spacing 3 and text 41
        // give a start of 20 and the text at 39.
        const int32_t start = (w - gw - (q.ShowGlyph && q.HasText ? s : 0) - tw) / 2;
        if (q.Layout == HL::blGlyphLeft) {
          glyph.X = start;
          textX = start + (q.ShowGlyph ? gw + s : 0);
        } else {
          textX = start;
          glyph.X = start + tw + (q.HasText ? s : 0);
        }
      } else {
        glyph.X = (w - gw) / 2;
        textX = (w - tw) / 2;
        if (q.ShowSortGlyph) textX -= sw / 2;
      }
      // Without a glyph its position means nothing, so the block is then the text alone.
      const int32_t blockLeft = std::min(q.ShowGlyph ? glyph.X : textX, textX);
      const int32_t blockRight = std::max(q.ShowGlyph ? glyph.X + gw : textX + tw, textX + tw);
      sort.X = q.RightToLeft ? blockLeft - s - sw : blockRight + s;
    } else {
      // Here x runs inwards from the right margin: width 100 and margin 4 give 96, and with a sort
      // glyph at 67 the rest ends at 64.
      int32_t x = w - m;
      if (!q.RightToLeft && q.ShowSortGlyph) {
        sort.X = x - sw;
        x -= sw + s;
      }
      if (sideBySide) {
        if (q.ShowGlyph && q.Layout == HL::blGlyphRight) {
          glyph.X = x - gw;
          x = glyph.X - s;
        }
        textX = x - tw;
        x = textX;
        if (q.ShowGlyph && q.Layout == HL::blGlyphLeft) {
          glyph.X = x - s - gw;
          x = glyph.X;
        }
      } else {
        textX = x - tw;
        glyph.X = (w - gw) / 2;
        // The centred glyph gives way to the left when it would reach past the room left for the
        // text.
        if (glyph.X + gw > x) glyph.X = x - s - gw;
        x = std::min(textX, glyph.X);
      }
      if (q.RightToLeft && q.ShowSortGlyph) sort.X = x - sw;
    }
  }
  // Keep everything between the margins.
  int32_t minLeft = m, maxRight = w - m;
  if (q.ShowSortGlyph) {
    if (!q.RightToLeft) {
      // Left to right the sort glyph goes to the right margin, whatever the alignment chose above,
      // and the other parts must end before it.
      sort.X = maxRight - sw;
      maxRight = sort.X - s;
    }
    // In a cell too narrow for it the sort glyph stays at the left margin and may run over the
    // right one.
    if (sort.X < minLeft) sort.X = minLeft;
    if (q.RightToLeft) minLeft = sort.X + sw + s;
  }
  if (q.ShowGlyph) {
    if (glyph.X + gw > maxRight) {
      glyph.X = maxRight - gw;
      // The text's limits move only when the glyph was pushed; otherwise the text already stands
      // clear of it. The left limit is applied second, so it wins when both cannot be met.
      if (q.Layout == HL::blGlyphRight) maxRight = glyph.X - s;
    }
    if (glyph.X < minLeft) {
      glyph.X = minLeft;
      if (q.Layout == HL::blGlyphLeft) minLeft = glyph.X + gw + s;
    }
    // Done after the limits, so the glyph can stand 2 pixels left of the smallest position they
    // allow.
    if (q.GlyphIsCheckBox || !q.MainColumn) glyph.X -= 2;
  }
  textX = std::max(textX, minLeft);
  // The text is shortened at the right limit, not shifted.
  const int32_t textRight = std::min(textX + tw, maxRight);
  out.GlyphPos = {q.Cell.Left + glyph.X, q.Cell.Top + glyph.Y};
  out.SortGlyphPos = {q.Cell.Left + sort.X, q.Cell.Top + sort.Y};
  // The maximum keeps the width from going negative. Width 30, margin 4, spacing 3 and a sort
  // glyph give a right limit of -6, so a text starting at 4 also ends at 4.
  out.TextRect = {q.Cell.Left + textX, q.Cell.Top + textY, q.Cell.Left + std::max(textX, textRight),
                  q.Cell.Top + textY + th};
  return out;
}

namespace {

bool WrapsCaption(const TTwigTreeColumn& column) {
  return column.Options().Contains(TTwigColumnOption::coWrapCaption);
}

// The extent of a caption of several lines: its widest line by the number of lines.
void MeasureLines(const std::string& text, const TTextWidthFunc& measure, int32_t lineHeight, int32_t& width,
                  int32_t& height) {
  // Empty text measures 0 by 0. A line break at the end counts as one more, empty line.
  width = height = 0;
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    width = std::max(width, measure(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    height += lineHeight;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

THeaderLayoutRequest HeaderLayoutRequestOf(TTwigTreeColumn& column, const TTwigRect& cell, bool showGlyph,
                                           bool showSortGlyph, int32_t glyphWidth, int32_t glyphHeight,
                                           bool mainColumn, const TTextWidthFunc& measure, int32_t lineHeight) {
  THeaderLayoutRequest q;
  q.Cell = cell;
  q.HasText = !column.Text().empty();
  q.RightToLeft = column.UseRightToLeftReading();
  if (WrapsCaption(column)) {
    // Wrapped to the whole cell at first, as the room left by glyphs and margins is known only
    // after the layout.
    column.SetCaptionText(WrapString(measure, column.Text(), cell.Width(), q.RightToLeft));
    if (q.HasText) MeasureLines(column.CaptionText(), measure, lineHeight, q.TextWidth, q.TextHeight);
  } else {
    column.SetCaptionText(column.Text());
    if (q.HasText) {
      q.TextWidth = measure(column.Text()) + 2;
      q.TextHeight = lineHeight;
    }
  }
  q.ShowGlyph = showGlyph;
  q.ShowSortGlyph = showSortGlyph;
  q.GlyphIsCheckBox = column.CheckBox;
  q.MainColumn = mainColumn;
  q.GlyphWidth = glyphWidth;
  q.GlyphHeight = glyphHeight;
  // Passed on without mirroring for right to left, which ComputeHeaderLayout does; doing it here
  // too would undo it.
  q.Alignment = column.GetEffectiveCaptionAlignment();
  q.Layout = column.Layout;
  q.Spacing = column.Spacing;
  q.Margin = column.Margin();
  return q;
}

THeaderLayout LayoutColumnHeader(TTwigTreeColumn& column, const TTwigRect& cell, bool showGlyph, bool showSortGlyph,
                                 int32_t glyphWidth, int32_t glyphHeight, bool mainColumn,
                                 const TTextWidthFunc& measure, int32_t lineHeight) {
  const THeaderLayoutRequest q = HeaderLayoutRequestOf(column, cell, showGlyph, showSortGlyph, glyphWidth, glyphHeight,
                                                       mainColumn, measure, lineHeight);
  const THeaderLayout layout = ComputeHeaderLayout(q);
  // The glyphs and margins may have left less room than the whole cell.
  if (WrapsCaption(column) && q.HasText && !layout.Empty)
    column.SetCaptionText(WrapString(measure, column.Text(), layout.TextRect.Width(), q.RightToLeft));
  return layout;
}

// For a wrapping column the text is the one stored by the last layout, so lay the column out
// before asking.
const std::string& ShownCaption(const TTwigTreeColumn& column) {
  return WrapsCaption(column) ? column.CaptionText() : column.Text();
}

std::vector<THeaderGroupCell> HeaderGroupCells(const TTwigTreeColumns& columns) {
  std::vector<THeaderGroupCell> cells;
  for (int32_t index : columns.PositionToIndex()) {
    const TTwigTreeColumn& column = columns[index];
    if (!column.Visible()) continue;
    const int32_t left = column.Left(), right = left + column.Width();
    // The same text alone is not enough, the cells must also touch. Columns 0 to 50 and 50 to 90
    // with text X and 90 to 120 with Y give cells 0 to 90 and 90 to 120. Columns without group
    // text join in the same way, and a hidden column does not by itself end a group.
    if (!cells.empty() && cells.back().Text == column.GroupText && cells.back().Right == left) {
      cells.back().Right = right;
      cells.back().Last = index;
      continue;
    }
    cells.push_back({left, right, column.GroupText, index, index});
  }
  return cells;
}

// The hot argument matters only for plates, and being pressed comes before it. The rightBorder
// argument has no effect on pressed cells or on a plate that is not hot, which get all four sides.
THeaderEdge HeaderButtonEdge(TTwigHeaderStyle style, bool down, bool hot, bool rightBorder) {
  constexpr uint32_t kAll = efLeft | efTop | efRight | efBottom;
  const uint32_t right = rightBorder ? uint32_t{efRight} : 0u;
  switch (style) {
    case TTwigHeaderStyle::hsThickButtons:
      if (down) return {THeaderEdgeKind::ekRaised, kAll | efFill | efSoft | efAdjust | efFlat};
      return {THeaderEdgeKind::ekRaised, efLeft | efTop | efBottom | efFill | efSoft | efAdjust | right};
    case TTwigHeaderStyle::hsFlatButtons:
      if (down) return {THeaderEdgeKind::ekOuterSunken, kAll | efFill | efAdjust};
      // Without the right side the flags are 1 + 2 + 8 + 16 + 64 = 91, with it 95.
      return {THeaderEdgeKind::ekInnerRaised, efLeft | efTop | efBottom | efFill | efAdjust | right};
    case TTwigHeaderStyle::hsPlates:
    default:
      if (down) return {THeaderEdgeKind::ekOuterSunken, kAll | efFill | efAdjust};
      if (hot) return {THeaderEdgeKind::ekInnerRaised, efLeft | efTop | efBottom | efFill | efAdjust | right};
      return {THeaderEdgeKind::ekInnerRaised, kAll | efFill | efSoft | efAdjust};
  }
}

}  // namespace twiglatch
