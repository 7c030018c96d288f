#pragma once
// Max-content widths worked out from the boxes themselves, without laying them out, for the
// commonest subtrees: blocks holding blocks or plain text. A float or inline-block is
// measured before it is laid out, and a measuring layout of a page of paragraphs costs as
// much as laying it out; this costs a sum of word widths. The answer is exactly what a
// measuring layout at an unbounded width returns; any box it does not know (floats,
// replaced boxes, tables, flex and grid boxes, inline boxes, breaks, list items, calc(),
// preserved white space) leaves the question to that layout.
#include "tavra/layout/renderitem.h"

namespace tavra {

// What box's Layout returns in a measuring pass at an unbounded width, whose containing
// block is p (its edges' percentages as 0): true and the width in result, or false when
// only that layout can tell.
bool QuickMaxContent(const TTavraRenderItem& box, const TTavraContainingBlock& p, float& result);

// Whether QuickMaxContent answers at all (on by default): tests compare both ways.
void SetQuickMeasuring(bool on);

}  // namespace tavra
