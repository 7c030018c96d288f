#pragma once
// Context menus: a menu popped up at a point of a widget.
namespace Gtk {
class Menu;
class Widget;
}  // namespace Gtk

namespace pelmor::toolkit {

// Shows the menu with its top-left at (x, y) of the widget, in logical pixels; at (-1, -1)
// it opens where the pointer is. The widget must be shown in a window.
void PopupMenuAt(Gtk::Menu& menu, Gtk::Widget& widget, int x, int y);

}  // namespace pelmor::toolkit
