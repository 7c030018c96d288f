#pragma once
// The tree's small pictures drawn with cairo from their geometry the first time a name is
// asked for: expand buttons, sort arrows, drop marks and check images, per theme and size.
#include <cairo.h>

#include <array>
#include <memory>
#include <string>

#include "twiglatch/drawing.h"

namespace twiglatch {

struct TCairoSurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using TSurfacePtr = std::unique_ptr<cairo_surface_t, TCairoSurfaceFree>;

class EResourceNotFound : public std::runtime_error {
 public:
  explicit EResourceNotFound(const std::string& name) : std::runtime_error("Resource " + name + " not found") {}
};

// A new picture of a named icon resource; raises EResourceNotFound for an unknown name.
TSurfacePtr LoadIconResource(const std::string& name);
TSurfacePtr LoadIcon(TIconType kind, TThemeMode theme, int size);
// nil for number 0.
TSurfacePtr LoadCheckIcon(int number, TThemeMode theme, int size);
// The number of the check image of a check type and state; 0 for ctNone.
int CheckImageNumber(TCheckType type, TCheckState state, bool enabled, bool hot);

class TIconCache {
 public:
  // The picture of a kind, loaded on first use; the slot stays empty when loading fails.
  cairo_surface_t* GetIcon(TIconType kind, TThemeMode theme, int size);
  size_t LoadedCount() const;

 private:
  static constexpr int kSizes = 41;  // 9..49
  std::array<TSurfacePtr, kIconTypeCount * 2 * kSizes> FSlots;
};

// A list of 25 check pictures per resolution; picture 0 is empty.
class TCheckImageList {
 public:
  explicit TCheckImageList(TThemeMode theme);
  // The picture of a number at the resolution that fits a pixel size best.
  cairo_surface_t* Image(int number, int pixelSize) const;
  static constexpr int kBaseSize = 16;

 private:
  std::array<std::array<TSurfacePtr, 25>, 5> FImages;
};
TCheckImageList* GetCheckImageList(TCheckImageKind kind);

class TTreeRenderer {
 public:
  TTwigButtonStyle ButtonStyle = TTwigButtonStyle::bsTriangle;
  int32_t ButtonWidth = 9, ButtonHeight = 9;

  void SetButtonStyle(TTwigButtonStyle style) { ButtonStyle = style; }
  void SetScaleFactor(double factor) { FScale = factor < 1 ? 1 : factor; }
  double ScaleFactor() const { return FScale; }
  void SetThemeMode(TThemeMode mode) { FTheme = mode; }
  TThemeMode ThemeMode() const { return FTheme; }
  TIconCache& Icons() { return FIcons; }

  void DrawButton(cairo_t* cr, const TTwigRect& r, bool expanded, bool hot);
  void DrawSortGlyph(cairo_t* cr, const TTwigRect& r, bool descending);
  void DrawDropMarkIcon(cairo_t* cr, const TTwigRect& r, bool left);
  void DrawDropMarkBar(cairo_t* cr, const TTwigRect& r, bool above, uint32_t rgb);

 private:
  double FScale = 1;
  TIconCache FIcons;
  TThemeMode FTheme = TThemeMode::tmLight;
};

// Draws a picture stretched into a rectangle.
void DrawStretched(cairo_t* cr, cairo_surface_t* picture, const TTwigRect& r);
// Fills a rectangle with a colour at a constant alpha (mode 3); other modes do nothing.
void AlphaBlendRect(cairo_t* cr, const TTwigRect& r, int mode, uint8_t alpha, uint32_t rgb);

}  // namespace twiglatch
