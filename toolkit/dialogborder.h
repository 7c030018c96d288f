#pragma once
// The border of a dialog: it can be moved and closed, never minimised, maximised or
// resized (a modal dialog minimised would leave its owner blocked with nothing to return
// to). Told to the window manager in the hints it reads for this (_MOTIF_WM_HINTS): the
// decorations a border, a title and the system menu, the functions move and close.
#include <gtkmm.h>

namespace pelmor::toolkit {

// closable false: no close function and no system menu either, for a window that must be
// answered with its own buttons. Applies now and whenever the window is realized again.
void UseDialogBorder(Gtk::Window& window, bool closable = true);

}  // namespace pelmor::toolkit
