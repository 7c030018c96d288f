#pragma once
// The HTML view every page of the program is shown in (status strip, trim dialog notes,
// About box): no border, no tab stop, the desktop's font and text colour as the body's,
// the page colour scheme of the desktop theme, a height that follows the page, and a wheel
// that does nothing.
#include <string>

#include "tavra/view/htmlview.h"

namespace pelmor::gui {

class TAppHtmlView : public tavra::TTavraHtmlView {
 public:
  TAppHtmlView();

  // Pixels per inch of the screen over 96.
  double ScaleFactor() const { return DpiScale(); }
  // "font:<px>px \"<name>\";color:#rrggbb" for the page's body rule: the control's font in
  // CSS pixels (12 when unknown) and the theme's text colour.
  std::string DefaultFontCss() const;
  // The control's font in CSS pixels, its family and the theme's text colour.
  void FontInfo(double& cssPixels, std::string& family, pelmor::toolkit::TRgba& colour) const;
  // Takes the desktop's colour scheme, loads the page with no base address and fits.
  void ShowHtml(const std::string& html);
  // Lays the page out for the control's width and makes the control as high as the page.
  void FitHeight();
  // The page's text as copying and a box's description take it: its lines as the page
  // shows them (AccessibleText).
  std::string PlainText() const;
  // The page's text for a screen reader, line by line as the page shows it: a block's edge
  // (a flex item's too, so a legend's entries read apart) or a <br> ends a line, inline
  // parts (bold, links) do not.
  std::string AccessibleText() const;
  // What a screen reader calls the page (the window's or strip's purpose).
  void SetAccessibleName(const std::string& name);
  // The height the last fit asked for, in logical pixels.
  int FittedHeight() const { return fittedHeight_; }

 protected:
  void MouseWheel(const pelmor::toolkit::TMouseEvent&, double, double) override {}
  void Resized(int width, int height) override;

 private:
  int fittedHeight_ = 0;
  int fittedWidth_ = -1;
};

// The desktop services read the theme's window and window-text colours (IsDarkTheme and
// the button-face test follow the theme from then on).
void UseThemeColours();

// Pages in the view reach the program's built-in resources through "@NAME" sources.
void UseProgramResources(TAppHtmlView& view);

// The CSS body rule of the view's format from a font size in device pixels, a scale, a
// font name and a colour; exposed for tests.
std::string AppFontCss(double fontPixels, double scale, const std::string& fontName, int red, int green, int blue);

}  // namespace pelmor::gui
