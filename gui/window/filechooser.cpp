#include "gui/window/filechooser.h"

namespace pelmor::gui {

void FitToWorkArea(Gtk::Window& dialog, Gtk::Window& owner) {
  Gdk::Rectangle work(0, 0, 1024, 768);
  Glib::RefPtr<Gdk::Display> display = owner.get_display();
  Glib::RefPtr<Gdk::Monitor> monitor;
  if (Glib::RefPtr<Gdk::Window> window = owner.get_window()) monitor = display->get_monitor_at_window(window);
  if (!monitor) monitor = display->get_primary_monitor();
  if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
  if (monitor) monitor->get_workarea(work);
  // A largest size holds whatever size the toolkit asks for later (it resizes the chooser
  // when its file list asks for another size); room is left for the window manager's frame.
  Gdk::Geometry geometry{};
  geometry.max_width = work.get_width() * 9 / 10;
  geometry.max_height = work.get_height() * 9 / 10;
  dialog.set_geometry_hints(dialog, geometry, Gdk::HINT_MAX_SIZE);
}

}  // namespace pelmor::gui
