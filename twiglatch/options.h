/*
 * Keeps a tree's colours and scroll-bar settings and passes the effect of a change on through a
 * set of callbacks. Both option classes hold a reference to a TTwigOptionsHost, ask it about
 * loading and the window, and then have it repaint or recreate that window. The setters for
 * colours, visibility and the choice of bars compare first, then store, then notify. The scroll
 * increments and ScrollBarStyle are merely stored and take effect when next read.
 */
#pragma once
// The tree's colour table and scroll-bar settings: values the painting and scrolling read,
// each change telling the tree what to redo.
#include <array>
#include <cstdint>
#include <functional>

#include "twiglatch/columns.h"

namespace twiglatch {

// System colours are negative, as the platform numbers them.
constexpr TColor clScrollBar = static_cast<TColor>(0x80000000);
constexpr TColor clHighlight = static_cast<TColor>(0x8000000d);
constexpr TColor clHighlightText = static_cast<TColor>(0x8000000e);
constexpr TColor clBtnFace = static_cast<TColor>(0x8000000f);
constexpr TColor clGrayText = static_cast<TColor>(0x80000011);
constexpr TColor clWindowText = static_cast<TColor>(0x80000008);
constexpr TColor clNone = 0x1fffffff;

// The order is the index into FColors and must match the value list in the TTwigColors
// constructor; a new slot needs a value there and a higher kTwigColorCount.
enum class TTwigColorSlot : uint8_t {
  DisabledColor, DropMarkColor, DropTargetColor, FocusedSelectionColor, GridLineColor, TreeLineColor,
  UnfocusedSelectionColor, BorderColor, HotColor, FocusedSelectionBorderColor, UnfocusedSelectionBorderColor,
  DropTargetBorderColor, SelectionRectangleBlendColor, SelectionRectangleBorderColor, HeaderHotColor,
  SelectionTextColor, UnfocusedColor, OddRowColor, EvenRowColor
};
constexpr int kTwigColorCount = 19;

// What a colour or scroll-bar change asks of the tree.
struct TTwigOptionsHost {
  // With these defaults no window is reported, so the setters store their values and call nothing
  // further.
  std::function<bool()> Loading = [] { return false; };
  std::function<bool()> HasWindow = [] { return false; };
  std::function<bool()> InUpdate = [] { return false; };
  std::function<void()> InvalidateTree = [] {};
  std::function<void()> InvalidateWindowNoErase = [] {};
  std::function<void()> RecreateWindow = [] {};
};

class TTwigColors {
 public:
  explicit TTwigColors(TTwigOptionsHost& host);
  TColor Color(TTwigColorSlot slot) const { return FColors[static_cast<size_t>(slot)]; }
  void SetColor(TTwigColorSlot slot, TColor value);
  // Copies all slots at once.
  void Assign(const TTwigColors& source);

 private:
  // Held by reference: the host must outlive this object, and Assign leaves each object bound to
  // its own host.
  TTwigOptionsHost& FHost;
  std::array<TColor, kTwigColorCount> FColors;
};

enum class TScrollStyle : uint8_t { ssNone, ssHorizontal, ssVertical, ssBoth, ssAutoHorizontal, ssAutoVertical, ssAutoBoth };
enum class TTwigScrollBarStyle : uint8_t { sbmRegular, sbm3D };

class TScrollBarOptions {
 public:
  explicit TScrollBarOptions(TTwigOptionsHost& host) : FHost(host) {}
  bool AlwaysVisible() const { return FAlwaysVisible; }
  void SetAlwaysVisible(bool value);
  TScrollStyle ScrollBars() const { return FScrollBars; }
  void SetScrollBars(TScrollStyle value);
  TTwigScrollBarStyle ScrollBarStyle = TTwigScrollBarStyle::sbmRegular;
  uint16_t HorizontalIncrement() const { return FHorizontal; }
  void SetHorizontalIncrement(uint16_t value) { FHorizontal = Clamp(value); }
  uint16_t VerticalIncrement() const { return FVertical; }
  void SetVerticalIncrement(uint16_t value) { FVertical = Clamp(value); }
  void Assign(const TScrollBarOptions& source);

 private:
  // An increment of 0 would make a line scroll stand still, so it becomes 1; 20000 becomes 10000.
  static uint16_t Clamp(uint16_t v) { return v < 1 ? 1 : v > 10000 ? 10000 : v; }
  TTwigOptionsHost& FHost;
  bool FAlwaysVisible = false;
  TScrollStyle FScrollBars = TScrollStyle::ssBoth;
  uint16_t FHorizontal = 20, FVertical = 20;
};

}  // namespace twiglatch
