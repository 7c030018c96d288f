/*
 * Shows a menu's items, then has GTK open it at the pointer or at a one-pixel rectangle.
 */
#include "toolkit/menu.h"

#include <gtkmm/menu.h>
#include <gtkmm/widget.h>

namespace pelmor::toolkit {

void PopupMenuAt(Gtk::Menu& menu, Gtk::Widget& widget, int x, int y) {
  menu.show_all();
  Glib::RefPtr<Gdk::Window> window = widget.get_window();
  // Only both at -1 mean the pointer; (-1, 5) is still taken as a point.
  if (!window || (x == -1 && y == -1)) {
    menu.popup_at_pointer(nullptr);
    return;
  }
  const Gdk::Rectangle at(x, y, 1, 1);
  menu.popup_at_rect(window, at, Gdk::GRAVITY_NORTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

void PopupMenuFromEvent(Gtk::Menu& menu, const GdkEvent* event) {
  menu.show_all();
  menu.popup_at_pointer(event);
}

}  // namespace pelmor::toolkit
