#pragma once
// Context menus: a menu popped up at a point of a widget.
#include <gdk/gdk.h>

namespace Gtk {
class Menu;
class Widget;
}  // namespace Gtk

namespace pelmor::toolkit {

// Shows the menu with its top-left at (x, y) of the widget, in logical pixels; at (-1, -1)
// it opens where the pointer is. The widget must be shown in a window.
void PopupMenuAt(Gtk::Menu& menu, Gtk::Widget& widget, int x, int y);
// Shows the menu at the pointer for the event that asks for it (a button press). The
// toolkit needs that event to place the menu and take its grab: called later, from an idle
// callback, it has none and opens nothing.
void PopupMenuFromEvent(Gtk::Menu& menu, const GdkEvent* event);

}  // namespace pelmor::toolkit
