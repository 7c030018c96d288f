#pragma once
// A custom control: a GTK drawing area whose painting, mouse, keyboard and focus reach
// virtual methods. Every event handler runs guarded, so an exception never escapes into GTK.
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Gtk {
class Widget;
}

namespace pelmor::toolkit {

enum class TCursorKind : uint8_t { ckDefault, ckPointer, ckText, ckCrosshair, ckMove };
// The GDK cursor name of each kind.
const char* CursorName(TCursorKind kind);

// mkMeta: the Super (Windows) or Meta key.
enum : unsigned { mkShift = 1, mkCtrl = 2, mkAlt = 4, mkMeta = 8 };

struct TMouseEvent {
  double X = 0, Y = 0;  // in the control, logical pixels
  int Button = 0;       // 1 left, 2 middle, 3 right
  int Clicks = 1;       // 2 for a double click
  unsigned Modifiers = 0;
};

struct TKeyEvent {
  unsigned KeyVal = 0;  // the GDK key value
  unsigned Modifiers = 0;
  std::string Text;     // what the key types, UTF-8; empty for keys that type nothing
};

// What a screen reader is told a control is.
enum class TAccessibleRole : uint8_t { arDrawingArea, arTreeTable, arStatusBar, arDocument };

struct TRgba {
  double Red = 1, Green = 1, Blue = 1, Alpha = 1;
};

// bsSingle draws a one-pixel frame in the theme's border colour around the client area.
enum class TBorderStyle : uint8_t { bsNone, bsSingle };

class TControl {
 public:
  TControl();
  virtual ~TControl();
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  Gtk::Widget& Widget() const;
  void Invalidate();
  // A rectangle of the client area.
  void InvalidateRect(int x, int y, int width, int height);
  // The allocation less the border on each side.
  int ClientWidth() const;
  int ClientHeight() const;
  void SetBorderStyle(TBorderStyle style);
  TBorderStyle BorderStyle() const { return border_; }
  int BorderWidth() const { return border_ == TBorderStyle::bsSingle ? 1 : 0; }
  // Device pixels per logical pixel (GDK's integer scale factor on HiDPI screens).
  int DeviceScale() const;
  // The screen's resolution over 96 dpi.
  double DpiScale() const;
  void SetCursorKind(TCursorKind kind);
  TCursorKind CursorKind() const { return cursor_; }
  void GrabFocus();
  bool HasFocus() const;
  // Off keeps the control out of the Tab order; a click or GrabFocus still focuses it.
  void SetTabStop(bool tabStop) { tabStop_ = tabStop; }
  bool TabStop() const { return tabStop_; }
  // The background colour of the nearest parent that paints one (a drawing area paints
  // none), else the theme's window colour.
  TRgba BackgroundColor() const;
  TRgba ForegroundColor() const;
  void SetMinimumSize(int width, int height);
  // What assistive technology reads of the control: its role, its name and its text, asked
  // for when read (a drawing area shows nothing a screen reader could see otherwise).
  void SetAccessible(TAccessibleRole role, const std::string& name, std::function<std::string()> text);
  // A longer description, such as the hint on screen.
  void SetAccessibleDescription(const std::string& description);
  std::string AccessibleText() const { return accessibleText_ ? accessibleText_() : std::string(); }
  // The size the control asks for when its container has room (-1: its minimum).
  void SetPreferredSize(int width, int height);
  int PreferredWidth() const { return preferredWidth_; }
  int PreferredHeight() const { return preferredHeight_; }

 protected:
  // The client area, its origin at (0, 0) inside the border and clipped to it.
  virtual void Paint(cairo_t* cr, int width, int height) = 0;
  virtual void MouseDown(const TMouseEvent&) {}
  virtual void MouseUp(const TMouseEvent&) {}
  virtual void MouseMove(const TMouseEvent&) {}
  // Positions are in the client area. dx, dy: scroll steps (smooth deltas, or ±1 for wheel clicks).
  virtual void MouseWheel(const TMouseEvent&, double /*dx*/, double /*dy*/) {}
  virtual void MouseLeave() {}
  virtual bool KeyDown(const TKeyEvent&) { return false; }
  virtual bool KeyUp(const TKeyEvent&) { return false; }
  virtual void FocusChanged(bool /*focused*/) {}
  virtual void Resized(int /*width*/, int /*height*/) {}

 private:
  class TArea;
  friend class TArea;
  std::unique_ptr<TArea> area_;
  TCursorKind cursor_ = TCursorKind::ckDefault;
  std::function<std::string()> accessibleText_;
  TBorderStyle border_ = TBorderStyle::bsNone;
  bool tabStop_ = true;
  int preferredWidth_ = -1, preferredHeight_ = -1;
};

// The theme's window background colour (what a form is painted with).
TRgba ThemeWindowColor();
// The theme's window text colour.
TRgba ThemeWindowTextColor();

// The regular clipboard (not the primary selection).
std::string GetClipboardText();
void SetClipboardText(const std::string& text);

}  // namespace pelmor::toolkit
