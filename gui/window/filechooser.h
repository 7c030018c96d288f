#pragma once
// File choosers that fit the screen.
#include <gtkmm.h>

namespace pelmor::gui {

// Keeps the chooser within the work area of its owner's monitor: the toolkit gives it the
// height of many rows of files, or the size remembered from an earlier run on another
// screen, either of which can be taller than a small screen.
void FitToWorkArea(Gtk::Window& dialog, Gtk::Window& owner);

}  // namespace pelmor::gui
