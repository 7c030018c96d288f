#pragma once
// The About box: one page with the program's icon, name, version and web-site link.
#include <gtkmm.h>

namespace pelmor::gui {

void RunAboutBox(Gtk::Window& owner);

}  // namespace pelmor::gui
