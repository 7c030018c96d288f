// Colour table and scroll-bar settings.
#include "twiglatch/options.h"

namespace twiglatch {

// The values stand in slot order, so the eighth one, clBtnFace, is the default of BorderColor; a
// value put in between would shift the defaults after it to other slots.
TTwigColors::TTwigColors(TTwigOptionsHost& host)
    : FHost(host),
      FColors{clGrayText,  clHighlight, clHighlight, clHighlight, clGrayText,  clGrayText,      clBtnFace,
              clBtnFace,   clWindowText, clHighlight, clBtnFace,  clHighlight, clHighlight,     clHighlight,
              clGrayText,  clHighlightText, clBtnFace, clNone,    clNone} {}

void TTwigColors::SetColor(TTwigColorSlot slot, TColor value) {
  TColor& stored = FColors[static_cast<size_t>(slot)];
  if (stored == value) return;
  stored = value;
  // The value is already stored here, so a colour set while loading or before there is a window
  // still counts; it just asks for no repaint.
  if (FHost.Loading() || !FHost.HasWindow()) return;
  // The border lies outside the client area: repaint the window, without erasing it.
  if (slot == TTwigColorSlot::BorderColor)
    FHost.InvalidateWindowNoErase();
  else
    FHost.InvalidateTree();
}

void TTwigColors::Assign(const TTwigColors& source) {
  FColors = source.FColors;
  if (!FHost.InUpdate()) FHost.InvalidateTree();
}

void TScrollBarOptions::SetAlwaysVisible(bool value) {
  if (value == FAlwaysVisible) return;
  FAlwaysVisible = value;
  if (!FHost.Loading() && FHost.HasWindow()) FHost.RecreateWindow();
}

void TScrollBarOptions::SetScrollBars(TScrollStyle value) {
  if (value == FScrollBars) return;
  FScrollBars = value;
  if (!FHost.Loading() && FHost.HasWindow()) FHost.RecreateWindow();
}

// The two setters may each recreate the window, once for each setting that differs. The increments
// are copied directly, since the source's own setters have already held them to 1 to 10000.
void TScrollBarOptions::Assign(const TScrollBarOptions& source) {
  SetAlwaysVisible(source.FAlwaysVisible);
  FHorizontal = source.FHorizontal;
  SetScrollBars(source.FScrollBars);
  ScrollBarStyle = source.ScrollBarStyle;
  FVertical = source.FVertical;
}

}  // namespace twiglatch
