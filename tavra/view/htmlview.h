#pragma once
// The HTML view control on the toolkit layer. The control base owns a cairo canvas for the
// control's life and hands the widget's cairo context to it when the control paints; the
// custom control adds the cursor kinds; the view owns one view core, answers its host
// callbacks, forwards paint, size, pointer, wheel and keys, and blinks the caret. Every GTK
// callback reaches these methods through the toolkit's guarded edge.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sigc++/connection.h>

#include "tavra/cairo/canvas.h"
#include "tavra/view/viewcore.h"
#include "toolkit/control.h"
#include "toolkit/timer.h"

namespace tavra {

class TTavraControlBase : public pelmor::toolkit::TControl {
 public:
  TTavraControlBase();
  ~TTavraControlBase() override;

  TTavraCairoCanvas* Canvas() const { return canvas_.get(); }
  // The screen's resolution over 96 dpi.
  float GetDpiScale() const;
  // The control's own colour when it has one, else its parents' (the theme's window
  // colour when none paints one); opaque.
  TTavraWebColor GetBackgroundColor() const;
  void SetColor(TTavraWebColor color);
  // Gives up the control's own colour: it shows its parents' from now on.
  void SetDefaultColor();
  bool IsDefaultColor() const { return !hasColor_; }

 protected:
  void Paint(cairo_t* cr, int width, int height) override;
  virtual void PaintCanvas(cairo_t* cr, int width, int height) = 0;

 private:
  std::unique_ptr<TTavraCairoCanvas> canvas_;
  bool hasColor_ = false;
  TTavraWebColor color_;
};

class TTavraCustomControl : public TTavraControlBase {
 public:
  void SetCursorKind(TTavraCursorKind kind);
};

// Virtual key code of a GDK key value (0 for keys the view has no use for).
uint16_t VirtualKeyOf(unsigned keyVal);

class TTavraHtmlViewBase : public TTavraCustomControl {
 public:
  static constexpr unsigned kCaretInterval = 530;

  TTavraHtmlViewBase();
  ~TTavraHtmlViewBase() override;

  void LoadFromString(const std::string& html, const std::string& baseUrl) { core_->LoadFromString(html, baseUrl); }
  void AddImage(const std::string& name, std::string_view bytes) { core_->AddImage(name, bytes); }
  TTavraDocument* GetDocument() const { return core_->Document(); }
  TTavraHtmlViewCore& Core() const { return *core_; }

  // (event, whole notches (120 each, positive towards the top of the page)) → handled.
  std::function<bool(const pelmor::toolkit::TMouseEvent& e, int32_t delta)> OnMouseWheel;

 protected:
  void PaintCanvas(cairo_t* cr, int width, int height) override;
  void Resized(int width, int height) override;
  void MouseDown(const pelmor::toolkit::TMouseEvent& e) override;
  void MouseUp(const pelmor::toolkit::TMouseEvent& e) override;
  void MouseMove(const pelmor::toolkit::TMouseEvent& e) override;
  // The user's OnMouseWheel first; the page scrolls or zooms only when it did not handle it.
  void MouseWheel(const pelmor::toolkit::TMouseEvent& e, double dx, double dy) override;
  void MouseLeave() override;
  bool KeyDown(const pelmor::toolkit::TKeyEvent& e) override;
  bool KeyUp(const pelmor::toolkit::TKeyEvent& e) override;
  void FocusChanged(bool focused) override;

 private:
  // The input method, shared by all views: the focused view owns it.
  void ImeEnter();
  void ImeExit();
  void UpdateImeCursor();
  bool ImeFilter();
  static void ImeCommit(void* context, const char* text, void* data);

  std::unique_ptr<TTavraHtmlViewCore> core_;
  pelmor::toolkit::TTimer caretTimer_;
  // Cut in the destructor: the widget outlives this part of the object and is unmapped later.
  sigc::connection mapped_, unmapped_, keyPressed_, keyReleased_;
  // The key event being handled, for the input method (null outside a key handler).
  void* currentKey_ = nullptr;
};

class TTavraHtmlView : public TTavraHtmlViewBase {
 public:
  void LoadHtml(const std::string& html, const std::string& baseUrl) { LoadFromString(html, baseUrl); }
  void SetLines(const std::string& text) { Core().SetLines(text); }
  const std::string& Lines() const { return Core().Lines(); }
};

}  // namespace tavra
