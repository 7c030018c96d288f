/*
 * Joins the HTML view core to a GTK control. The constructor hands the core callbacks for
 * repainting, cursor, focus, clipboard, clock and colours, and the control's paint, mouse, key and
 * focus events are passed on to the core. Signal handlers store the raw key event just before
 * KeyDown or KeyUp runs, because the input method needs it in that form. One input-method context
 * is shared by the views: ImeEnter claims it on focus, ImeExit gives it up, and ImeCommit sends
 * composed text to the current owner.
 */
#include "tavra/view/htmlview.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include <chrono>
#include <cmath>

#include "toolkit/luminance.h"
#include "toolkit/mainloop.h"

namespace tavra {

namespace {

// Clamps to 0..1 before scaling, and fmax turns a NaN into 0. A value of 0.5 gives 127.5, which
// lround takes to 128.
uint8_t Channel(double value) { return static_cast<uint8_t>(std::lround(std::fmin(1, std::fmax(0, value)) * 255)); }

// One input-method context for the program, created on first use and kept; the view that
// has focus owns it.
struct TImeState {
  GtkIMContext* Context = nullptr;
  GdkWindow* Window = nullptr;
  // Null while no view owns the context. The owner's destructor clears it through ImeExit, so a
  // late commit finds no stale pointer.
  TTavraHtmlViewBase* View = nullptr;
};

TImeState& ImeState() {
  static TImeState state;
  return state;
}

}  // namespace

// ---- control base ----

TTavraControlBase::TTavraControlBase() : canvas_(std::make_unique<TTavraCairoCanvas>()) {}

TTavraControlBase::~TTavraControlBase() = default;

float TTavraControlBase::GetDpiScale() const { return static_cast<float>(DpiScale()); }

void TTavraControlBase::SetColor(TTavraWebColor color) {
  color.Alpha = 255;
  if (hasColor_ && SameWebColor(color, color_)) return;
  hasColor_ = true;
  color_ = color;
  Invalidate();
}

void TTavraControlBase::SetDefaultColor() {
  if (!hasColor_) return;
  hasColor_ = false;
  Invalidate();
}

TTavraWebColor TTavraControlBase::GetBackgroundColor() const {
  if (hasColor_) return color_;
  const pelmor::toolkit::TRgba c = BackgroundColor();
  return MakeWebColor(Channel(c.Red), Channel(c.Green), Channel(c.Blue), 255);
}

void TTavraControlBase::Paint(cairo_t* cr, int width, int height) {
  if (canvas_) {
    PaintCanvas(cr, width, height);
    return;
  }
  const TTavraWebColor c = GetBackgroundColor();
  cairo_set_source_rgb(cr, c.Red / 255.0, c.Green / 255.0, c.Blue / 255.0);
  cairo_paint(cr);
}

void TTavraCustomControl::SetCursorKind(TTavraCursorKind kind) {
  using pelmor::toolkit::TCursorKind;
  // Indexed by the numeric value of TTavraCursorKind, so the order must follow that enum. A new
  // kind needs its entry at the same place and a higher bound below; until then it shows the
  // default cursor.
  static const TCursorKind kinds[] = {TCursorKind::ckDefault, TCursorKind::ckPointer, TCursorKind::ckText,
                                      TCursorKind::ckCrosshair, TCursorKind::ckMove};
  const auto index = static_cast<size_t>(kind);
  TControl::SetCursorKind(index < 5 ? kinds[index] : TCursorKind::ckDefault);
}

// Zero means the key has no code here, and KeyDown then leaves it to the input method or its text.
// Keypad variants share the code of the main key, apart from the digits 1 to 9, which fall through
// to zero.
uint16_t VirtualKeyOf(unsigned keyVal) {
  switch (keyVal) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
      return vkTab;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      return vkPageUp;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      return vkPageDown;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      return vkEnd;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      return vkHome;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      return vkUp;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      return vkDown;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return vk0;
    case GDK_KEY_BackSpace:
      return 8;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return 13;
    case GDK_KEY_Escape:
      return 27;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return 37;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return 39;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      return 46;
    default:
      // Letters and digits by their upper-case character, as form fields expect.
      if (keyVal >= GDK_KEY_a && keyVal <= GDK_KEY_z) return static_cast<uint16_t>(keyVal - GDK_KEY_a + 'A');
      if ((keyVal >= GDK_KEY_A && keyVal <= GDK_KEY_Z) || (keyVal >= GDK_KEY_0 && keyVal <= GDK_KEY_9))
        return static_cast<uint16_t>(keyVal);
      return 0;
  }
}

// ---- the view ----

TTavraHtmlViewBase::TTavraHtmlViewBase() : core_(std::make_unique<TTavraHtmlViewCore>(Canvas())) {
  SetMinimumSize(1, 1);
  SetBorderStyle(pelmor::toolkit::TBorderStyle::bsSingle);
  SetColor(MakeWebColor(255, 255, 255, 255));
  SetPreferredSize(400, 300);
  core_->Owner = this;
  // The callbacks capture this, which holds because the view owns the core and destroys it in its
  // own destructor.
  core_->HostInvalidate = [this] { Invalidate(); };
  core_->HostInvalidateRect = [this](float x, float y, float width, float height) {
    // Rounds outwards to whole pixels so that partly covered ones are repainted: x 10.4 with width
    // 5.2 gives left 10 and right 16, a width of 6.
    const int left = static_cast<int>(std::floor(x)), top = static_cast<int>(std::floor(y));
    InvalidateRect(left, top, static_cast<int>(std::ceil(x + width)) - left,
                   static_cast<int>(std::ceil(y + height)) - top);
  };
  core_->HostSetCursor = [this](TTavraCursorKind kind) { SetCursorKind(kind); };
  core_->HostSetFocus = [this] { GrabFocus(); };
  core_->HostGetClientWidth = [this] { return static_cast<float>(ClientWidth()); };
  core_->HostGetClientHeight = [this] { return static_cast<float>(ClientHeight()); };
  core_->HostGetScaleFactor = [this] { return GetDpiScale(); };
  core_->HostGetBackgroundColor = [this] { return GetBackgroundColor(); };
  core_->HostSetClipboardText = [](const std::string& text) { pelmor::toolkit::SetClipboardText(text); };
  // Text fields copy and paste through the host container.
  core_->Container().OnSetClipboardText = [](const std::string& text) { pelmor::toolkit::SetClipboardText(text); };
  core_->Container().OnGetClipboardText = [] { return pelmor::toolkit::GetClipboardText(); };
  core_->HostGetTickCount = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  core_->HostIsFocused = [this] { return HasFocus(); };
  core_->HostResetCaretBlink = [this] { caretTimer_.Start(kCaretInterval); };
  core_->HostCaretMoved = [this] { UpdateImeCursor(); };
  // The desktop is dark when its window colour is.
  core_->Container().IsSystemDarkTheme = [this] {
    using pelmor::toolkit::ColorByte;
    // Asks for the toolkit's colour, not GetBackgroundColor, which would return the white set
    // above and look light on a dark desktop.
    const pelmor::toolkit::TRgba c = BackgroundColor();
    return pelmor::toolkit::IsDarkColor(ColorByte(c.Red), ColorByte(c.Green), ColorByte(c.Blue));
  };
  // Pictures stop playing while the view is not shown.
  mapped_ = Widget().signal_map().connect(
      [this] { pelmor::toolkit::Guarded("showing", [this] { core_->ResumeAnimations(); }); });
  unmapped_ = Widget().signal_unmap().connect(
      [this] { pelmor::toolkit::Guarded("hiding", [this] { core_->PauseAnimations(); }); });
  // Remember the raw key event while the control handles it: the input method needs it.
  keyPressed_ = Widget().signal_key_press_event().connect(
      [this](GdkEventKey* e) {
        // Returning false lets the event go on to the control's own handling, and connecting ahead
        // of the default handler means KeyDown finds the pointer already set.
        currentKey_ = e;
        return false;
      },
      false);
  keyReleased_ = Widget().signal_key_release_event().connect(
      [this](GdkEventKey* e) {
        currentKey_ = e;
        return false;
      },
      false);
  caretTimer_.SetOnTimer([this] { core_->CaretBlink(); });
  caretTimer_.Start(kCaretInterval);
}

TTavraHtmlViewBase::~TTavraHtmlViewBase() {
  mapped_.disconnect();
  unmapped_.disconnect();
  keyPressed_.disconnect();
  keyReleased_.disconnect();
  // Gives up the shared context while the core still exists, since a commit sent during ImeExit
  // would call into it. The timer also uses the core and has to stop before the reset.
  if (ImeState().View == this) ImeExit();
  caretTimer_.Stop();
  core_.reset();
}

void TTavraHtmlViewBase::PaintCanvas(cairo_t* cr, int width, int height) {
  if (!core_) return;
  Canvas()->SetViewportSize(width, height);
  double x1 = 0, y1 = 0, x2 = width, y2 = height;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  core_->Paint(reinterpret_cast<TTavraDeviceContext>(cr), static_cast<float>(x1), static_cast<float>(y1),
               static_cast<float>(x2 - x1), static_cast<float>(y2 - y1));
}

void TTavraHtmlViewBase::Resized(int, int) { core_->Resize(); }

void TTavraHtmlViewBase::MouseDown(const pelmor::toolkit::TMouseEvent& e) {
  core_->MouseDown(e.Button == 1, e.Clicks == 2, static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y));
}

void TTavraHtmlViewBase::MouseUp(const pelmor::toolkit::TMouseEvent& e) {
  core_->MouseUp(e.Button == 1, static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y));
}

void TTavraHtmlViewBase::MouseMove(const pelmor::toolkit::TMouseEvent& e) {
  core_->MouseMove(static_cast<int32_t>(e.X), static_cast<int32_t>(e.Y));
}

void TTavraHtmlViewBase::MouseWheel(const pelmor::toolkit::TMouseEvent& e, double, double dy) {
  // One notch is 120 and positive towards the top of the page.
  const auto delta = static_cast<int32_t>(std::lround(-dy * 120));
  // A dy of 1 gives -120 and 0.1 gives -12; a step under half a unit rounds to 0 and is dropped.
  // OnMouseWheel sees the rest first and keeps it from the core by returning true.
  if (delta == 0) return;
  if (OnMouseWheel && OnMouseWheel(e, delta)) return;
  core_->MouseWheel(delta, (e.Modifiers & pelmor::toolkit::mkCtrl) != 0, static_cast<int32_t>(e.X),
                    static_cast<int32_t>(e.Y));
}

void TTavraHtmlViewBase::MouseLeave() {
  if (core_) core_->MouseLeave();
}

bool TTavraHtmlViewBase::KeyDown(const pelmor::toolkit::TKeyEvent& e) {
  // The event belongs to GTK and is valid just during its signal, so the stored pointer is cleared
  // on the way out. It is also out of reach while the core handles the key, and is put back for
  // ImeFilter alone.
  void* raw = currentKey_;
  currentKey_ = nullptr;
  const bool ctrl = (e.Modifiers & pelmor::toolkit::mkCtrl) != 0;
  const uint16_t key = VirtualKeyOf(e.KeyVal);
  if (key && core_->KeyDown(key, (e.Modifiers & pelmor::toolkit::mkShift) != 0, ctrl)) return true;
  // Keys nobody took may type: through the input method when it is ours, else as their text.
  currentKey_ = raw;
  const bool filtered = ImeFilter();
  currentKey_ = nullptr;
  // The input method has taken the key and sends its text through ImeCommit, so adding e.Text as
  // well could type it twice.
  if (filtered) return true;
  return !e.Text.empty() && core_->TextInput(e.Text);
}

bool TTavraHtmlViewBase::KeyUp(const pelmor::toolkit::TKeyEvent&) {
  const bool filtered = ImeFilter();
  currentKey_ = nullptr;
  return filtered;
}

bool TTavraHtmlViewBase::ImeFilter() {
  TImeState& ime = ImeState();
  if (!currentKey_ || !ime.Context || ime.View != this) return false;
  return gtk_im_context_filter_keypress(ime.Context, static_cast<GdkEventKey*>(currentKey_)) != 0;
}

void TTavraHtmlViewBase::FocusChanged(bool focused) {
  if (!focused) {
    ImeExit();
    return;
  }
  // Entered by Tab: the page's first field takes the focus, by Shift+Tab its last.
  if (GdkEvent* event = gtk_get_current_event()) {
    // gtk_get_current_event returns a copy, which is freed below. Focus gained in another way, say
    // by a click, skips FocusFromTab.
    if (event->type == GDK_KEY_PRESS &&
        (event->key.keyval == GDK_KEY_Tab || event->key.keyval == GDK_KEY_ISO_Left_Tab))
      core_->FocusFromTab(event->key.keyval == GDK_KEY_ISO_Left_Tab || (event->key.state & GDK_SHIFT_MASK) != 0);
    gdk_event_free(event);
  }
  ImeEnter();
}

void TTavraHtmlViewBase::ImeEnter() {
  // A widget that is not realized has no window, and the context then stays with its present
  // owner.
  GdkWindow* window = Widget().get_window() ? Widget().get_window()->gobj() : nullptr;
  if (!window) return;
  TImeState& ime = ImeState();
  if (!ime.Context) {
    ime.Context = gtk_im_multicontext_new();
    // Connected once with no view attached, as the context outlives the views; ImeCommit looks up
    // the current owner instead.
    g_signal_connect(ime.Context, "commit", G_CALLBACK(&TTavraHtmlViewBase::ImeCommit), nullptr);
  }
  gtk_im_context_set_client_window(ime.Context, window);
  gtk_im_context_focus_in(ime.Context);
  ime.Window = window;
  ime.View = this;
  UpdateImeCursor();
}

// The context's window is this control's own: the caret is offset only by the border.
void TTavraHtmlViewBase::UpdateImeCursor() {
  TImeState& ime = ImeState();
  int32_t x = 0, y = 0, height = 0;
  if (ime.View != this || !ime.Context || !core_ || !core_->ImeCaret(x, y, height)) return;
  GdkRectangle area{x + BorderWidth(), y + BorderWidth(), 1, height};
  gtk_im_context_set_cursor_location(ime.Context, &area);
}

void TTavraHtmlViewBase::ImeExit() {
  TImeState& ime = ImeState();
  // When another view has already taken the context over, a late call from the old one must not
  // release it.
  if (ime.View != this) return;
  if (ime.Context) {
    gtk_im_context_focus_out(ime.Context);
    gtk_im_context_reset(ime.Context);
    gtk_im_context_set_client_window(ime.Context, nullptr);
  }
  // Cleared after the calls above, so text committed during them still reaches this view.
  ime.View = nullptr;
  ime.Window = nullptr;
}

// GTK's "commit": composed text for the focused field of the view that owns the context.
void TTavraHtmlViewBase::ImeCommit(void*, const char* text, void*) {
  pelmor::toolkit::Guarded("input method", [text] {
    TTavraHtmlViewBase* view = ImeState().View;
    if (view && text) {
      view->core_->TextInput(text);
      // The new text can move the caret, so the input method is told the new place.
      view->UpdateImeCursor();
    }
  });
}

}  // namespace tavra
