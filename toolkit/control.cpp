#include "toolkit/control.h"

#include <gtkmm.h>

#include "toolkit/mainloop.h"

namespace pelmor::toolkit {
namespace {

unsigned ModifiersOf(guint state) {
  unsigned m = 0;
  if (state & GDK_SHIFT_MASK) m |= mkShift;
  if (state & GDK_CONTROL_MASK) m |= mkCtrl;
  if (state & GDK_MOD1_MASK) m |= mkAlt;
  return m;
}

TRgba ToRgba(const Gdk::RGBA& c) { return TRgba{c.get_red(), c.get_green(), c.get_blue(), c.get_alpha()}; }

TKeyEvent KeyOf(const GdkEventKey* e) {
  TKeyEvent k;
  k.KeyVal = e->keyval;
  k.Modifiers = ModifiersOf(e->state);
  const gunichar c = gdk_keyval_to_unicode(e->keyval);
  if (c >= 0x20 && c != 0x7F && !(k.Modifiers & (mkCtrl | mkAlt))) k.Text = Glib::ustring(1, c).raw();
  return k;
}

}  // namespace

const char* CursorName(TCursorKind kind) {
  switch (kind) {
    case TCursorKind::ckPointer:
      return "pointer";
    case TCursorKind::ckText:
      return "text";
    case TCursorKind::ckCrosshair:
      return "crosshair";
    case TCursorKind::ckMove:
      return "move";
    default:
      return "default";
  }
}

// The drawing area: each GTK event goes to the control's virtual method, guarded.
class TControl::TArea : public Gtk::DrawingArea {
 public:
  explicit TArea(TControl& owner) : owner_(owner) {
    set_can_focus(true);
    add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK | Gdk::SCROLL_MASK |
               Gdk::SMOOTH_SCROLL_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK |
               Gdk::FOCUS_CHANGE_MASK);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    Guarded("painting", [&] { owner_.Paint(cr->cobj(), get_allocated_width(), get_allocated_height()); });
    return true;
  }
  bool on_button_press_event(GdkEventButton* e) override {
    if (e->type == GDK_3BUTTON_PRESS) return true;
    grab_focus();
    const TMouseEvent m{e->x, e->y, static_cast<int>(e->button), e->type == GDK_2BUTTON_PRESS ? 2 : 1,
                        ModifiersOf(e->state)};
    Guarded("mouse press", [&] { owner_.MouseDown(m); });
    return true;
  }
  bool on_button_release_event(GdkEventButton* e) override {
    const TMouseEvent m{e->x, e->y, static_cast<int>(e->button), 1, ModifiersOf(e->state)};
    Guarded("mouse release", [&] { owner_.MouseUp(m); });
    return true;
  }
  bool on_motion_notify_event(GdkEventMotion* e) override {
    const TMouseEvent m{e->x, e->y, 0, 1, ModifiersOf(e->state)};
    Guarded("mouse move", [&] { owner_.MouseMove(m); });
    return true;
  }
  bool on_scroll_event(GdkEventScroll* e) override {
    double dx = 0, dy = 0;
    switch (e->direction) {
      case GDK_SCROLL_UP: dy = -1; break;
      case GDK_SCROLL_DOWN: dy = 1; break;
      case GDK_SCROLL_LEFT: dx = -1; break;
      case GDK_SCROLL_RIGHT: dx = 1; break;
      default: dx = e->delta_x; dy = e->delta_y; break;
    }
    const TMouseEvent m{e->x, e->y, 0, 1, ModifiersOf(e->state)};
    Guarded("mouse wheel", [&] { owner_.MouseWheel(m, dx, dy); });
    return true;
  }
  bool on_leave_notify_event(GdkEventCrossing*) override {
    Guarded("mouse leave", [&] { owner_.MouseLeave(); });
    return false;
  }
  bool on_key_press_event(GdkEventKey* e) override {
    bool handled = false;
    const TKeyEvent k = KeyOf(e);
    Guarded("key press", [&] { handled = owner_.KeyDown(k); });
    return handled;
  }
  bool on_key_release_event(GdkEventKey* e) override {
    bool handled = false;
    const TKeyEvent k = KeyOf(e);
    Guarded("key release", [&] { handled = owner_.KeyUp(k); });
    return handled;
  }
  bool on_focus_in_event(GdkEventFocus*) override {
    Guarded("focus", [&] { owner_.FocusChanged(true); });
    return false;
  }
  bool on_focus_out_event(GdkEventFocus*) override {
    Guarded("focus", [&] { owner_.FocusChanged(false); });
    return false;
  }
  void on_size_allocate(Gtk::Allocation& a) override {
    Gtk::DrawingArea::on_size_allocate(a);
    Guarded("resize", [&] { owner_.Resized(a.get_width(), a.get_height()); });
  }

 private:
  TControl& owner_;
};

TControl::TControl() : area_(std::make_unique<TArea>(*this)) {}

TControl::~TControl() {
  if (Gtk::Container* parent = area_->get_parent()) parent->remove(*area_);
}

Gtk::Widget& TControl::Widget() const { return *area_; }

void TControl::Invalidate() { area_->queue_draw(); }

void TControl::InvalidateRect(int x, int y, int width, int height) { area_->queue_draw_area(x, y, width, height); }

int TControl::ClientWidth() const { return area_->get_allocated_width(); }
int TControl::ClientHeight() const { return area_->get_allocated_height(); }
int TControl::DeviceScale() const { return area_->get_scale_factor(); }

double TControl::DpiScale() const {
  const Glib::RefPtr<const Gdk::Screen> screen = area_->get_screen();
  const double dpi = screen ? screen->get_resolution() : -1;
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

void TControl::SetCursorKind(TCursorKind kind) {
  cursor_ = kind;
  Glib::RefPtr<Gdk::Window> window = area_->get_window();
  if (!window) return;
  window->set_cursor(Gdk::Cursor::create(window->get_display(), CursorName(kind)));
}

void TControl::GrabFocus() { area_->grab_focus(); }
bool TControl::HasFocus() const { return area_->has_focus(); }

TRgba TControl::BackgroundColor() const {
  // A drawing area paints no background of its own: take the nearest parent's theme colour.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  Gdk::RGBA color = area_->get_style_context()->get_background_color();
  for (const Gtk::Widget* w = area_->get_parent(); w && color.get_alpha() == 0; w = w->get_parent())
    color = w->get_style_context()->get_background_color();
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (color.get_alpha() == 0) color.set_rgba(1, 1, 1, 1);
  return ToRgba(color);
}

TRgba TControl::ForegroundColor() const { return ToRgba(area_->get_style_context()->get_color()); }

void TControl::SetMinimumSize(int width, int height) { area_->set_size_request(width, height); }

std::string GetClipboardText() {
  Glib::RefPtr<Gtk::Clipboard> clipboard = Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD);
  return clipboard->wait_is_text_available() ? clipboard->wait_for_text().raw() : std::string();
}

void SetClipboardText(const std::string& text) {
  Glib::RefPtr<Gtk::Clipboard> clipboard = Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD);
  clipboard->set_text(text);
  clipboard->store();
}

}  // namespace pelmor::toolkit
