#pragma once
// Style computation helpers: the length context one computation resolves font- and
// viewport-relative units against, the conversion of one length to pixels, border-width
// snapping and the font-size keyword table, and the computation itself. ComputeCssProperties
// uses the helpers; they are public so that layout and tests resolve lengths the same way.
#include <cstdint>

#include "tavra/css/colors.h"
#include "tavra/css/computed.h"
#include "tavra/css/lengths.h"
#include "tavra/base/types.h"

namespace tavra {

class TTavraHtmlTag;

// The computed style of element (whose Css css is) from its declarations and its parent's
// computed style, parents first. Without a document no font is made and the metrics are
// estimated from the size. Raises nothing for content. The parts: fonts and decorations,
// flex items and containers, grid placement and tracks.
void ComputeCssProperties(TTavraCssProperties& css, TTavraHtmlTag& element, TTavraDocument* document);
void ComputeFont(TTavraCssProperties& css, TTavraHtmlTag& element, TTavraDocument* document);
void ComputeFlex(TTavraCssProperties& css, TTavraHtmlTag& element);
void ComputeGrid(TTavraCssProperties& css, TTavraHtmlTag& element);

// Root font size: the root's computed size when element is not the root and that size is
// above 0, else the host's default size, else 16. Media: the host's features, or zero.
void InitLengthContext(const TTavraHtmlTag& element, TTavraLengthContext& context);
// Pixels of one length (keywords give 0), limited to +-1e7 with NaN as 0.
float LengthToPx(const TTavraCssLength& length, const TTavraFontMetrics& metrics, const TTavraLengthContext& context);
// Replaces a length in a font- or viewport-relative or absolute unit by its pixels; keywords,
// plain numbers, %, fr and calc stay; px is only clamped.
void ResolveLengthInPlace(TTavraCssLength& length, const TTavraFontMetrics& metrics,
                          const TTavraLengthContext& context);
// A border width in px: between 0 and 1 exclusive becomes 1, else floored. Keywords and
// percentages stay.
void SnapBorderWidth(TTavraCssLength& width, const TTavraHtmlTag& element);
// The declared colour, with the current colour replaced by the element's Color.
TTavraWebColor GetResolvedColor(const TTavraHtmlTag& element, int32_t id, bool inherited,
                                const TTavraWebColor& defaultValue, TTavraWebColor TTavraCssProperties::*field);
// Pixels for a font-size keyword (0 xx-small .. 8 larger) by the keyword table, given the
// base size (the default size, or 13 for a monospace family) and the parent's size.
float FontSizeForKeyword(int32_t keyword, float baseSize, float parentSize);
// A fresh computed background for the element from its background declarations (colour
// with currentcolor and inherit, the layer lists, the images of background-image with
// every length of a gradient in pixels); url images are handed to the host to load.
void FillBackground(TTavraCssProperties& css, const TTavraHtmlTag& element, const TTavraLengthContext& context);

}  // namespace tavra
