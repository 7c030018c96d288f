#include "toolkit/activation.h"

#include <gtkmm.h>

#include <memory>

#include "toolkit/mainloop.h"

namespace pelmor::toolkit {

namespace {

// Held by the connection's slot alone: a deferred activation runs only while the slot lives.
struct TActivationTarget {
  std::string Where;
  std::function<void()> Handler;
};

}  // namespace

bool ReachableNow(Gtk::Widget& widget) {
  // The owner of a menu's items is the widget the menu is attached to, and its window.
  GtkWidget* owner = widget.gobj();
  for (GtkWidget* menu; (menu = gtk_widget_get_ancestor(owner, GTK_TYPE_MENU));) {
    GtkWidget* attached = gtk_menu_get_attach_widget(GTK_MENU(menu));
    if (!attached) break;
    owner = attached;
  }
  GtkWidget* top = gtk_widget_get_toplevel(owner);
  GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr));
  if (!grab) return true;
  // As GTK routes a click or a key: inside the grab's widget, or in a menu opened there.
  for (GtkWidget* w = widget.gobj(); w;) {
    if (w == grab || gtk_widget_is_ancestor(w, grab)) return true;
    GtkWidget* menu = gtk_widget_get_ancestor(w, GTK_TYPE_MENU);
    w = menu ? gtk_menu_get_attach_widget(GTK_MENU(menu)) : nullptr;
  }
  return false;
}

sigc::connection ConnectActivation(Gtk::Widget& widget, std::string where, std::function<void()> handler) {
  auto target = std::make_shared<TActivationTarget>(TActivationTarget{std::move(where), std::move(handler)});
  Gtk::Widget* source = &widget;
  // The widget lives as long as the connection: a deferred run finds it through the target.
  auto activated = [target, source] {
    if (HandlingDisplayEvent()) {
      if (ReachableNow(*source)) Guarded(target->Where.c_str(), target->Handler);
      return;
    }
    Glib::signal_idle().connect_once([weak = std::weak_ptr<TActivationTarget>(target), source] {
      // Held while it runs: a handler may cut its own connection. A modal window opened since
      // (by an earlier activation, say) now stands over the widget: it does nothing then.
      if (std::shared_ptr<TActivationTarget> alive = weak.lock())
        if (ReachableNow(*source)) Guarded(alive->Where.c_str(), alive->Handler);
    });
  };
  if (auto* item = dynamic_cast<Gtk::MenuItem*>(&widget)) return item->signal_activate().connect(activated);
  if (auto* tool = dynamic_cast<Gtk::ToolButton*>(&widget)) return tool->signal_clicked().connect(activated);
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) return button->signal_clicked().connect(activated);
  return {};
}

}  // namespace pelmor::toolkit
