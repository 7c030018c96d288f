#include "toolkit/dialogborder.h"

#include "toolkit/mainloop.h"

namespace pelmor::toolkit {

namespace {

void ApplyDialogBorder(Gtk::Window& window, bool closable) {
  GdkWindow* gdk = window.get_window() ? window.get_window()->gobj() : nullptr;
  if (!gdk) return;
  gdk_window_set_decorations(gdk, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_TITLE | (closable ? GDK_DECOR_MENU : 0)));
  gdk_window_set_functions(gdk, GdkWMFunction(GDK_FUNC_MOVE | (closable ? GDK_FUNC_CLOSE : 0)));
}

}  // namespace

void UseDialogBorder(Gtk::Window& window, bool closable) {
  window.set_resizable(false);
  ApplyDialogBorder(window, closable);
  // After GTK's own realize, which sets the functions for a window that cannot be deleted
  // (every function but close) and would undo ours.
  window.signal_realize().connect(
      [&window, closable] { Guarded("dialog border", [&] { ApplyDialogBorder(window, closable); }); }, true);
}

}  // namespace pelmor::toolkit
