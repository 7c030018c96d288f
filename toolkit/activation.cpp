#include "toolkit/activation.h"

#include <gtkmm.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "toolkit/mainloop.h"

namespace pelmor::toolkit {

namespace {

// Held by the connection's slot alone: a deferred activation runs only while the slot lives.
struct TActivationTarget {
  std::string Where;
  std::function<void()> Handler;
};

bool Reachable(GtkWidget* widget) {
  // The owner of a menu's items is the widget the menu is attached to, and its window.
  GtkWidget* owner = widget;
  for (GtkWidget* menu; (menu = gtk_widget_get_ancestor(owner, GTK_TYPE_MENU));) {
    GtkWidget* attached = gtk_menu_get_attach_widget(GTK_MENU(menu));
    if (!attached) break;
    owner = attached;
  }
  GtkWidget* top = gtk_widget_get_toplevel(owner);
  GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr));
  if (!grab) return true;
  // As GTK routes a click or a key: inside the grab's widget, or in a menu opened there.
  for (GtkWidget* w = widget; w;) {
    if (w == grab || gtk_widget_is_ancestor(w, grab)) return true;
    GtkWidget* menu = gtk_widget_get_ancestor(w, GTK_TYPE_MENU);
    w = menu ? gtk_menu_get_attach_widget(GTK_MENU(menu)) : nullptr;
  }
  return false;
}

// The action of each kind of accessible that GTK offers for a button or a menu item, as GTK
// set it. Each type keeps its own copy of the interface, taken from its parent's when its
// class was made: every kind is wrapped on its own.
struct TAccessibleAction {
  AtkActionIface* Iface;
  gboolean (*DoAction)(AtkAction* action, gint i);
};
std::vector<TAccessibleAction> gAccessibleActions;

// GTK's own part of an activation (ticking a check box, choosing a radio item, selecting a
// menu item) runs before any handler: an assistive tool's action behind a modal window is
// refused where it comes in, before it reaches the widget.
gboolean DoReachableAction(AtkAction* action, gint i) {
  GtkWidget* widget = GTK_IS_ACCESSIBLE(action) ? gtk_accessible_get_widget(GTK_ACCESSIBLE(action)) : nullptr;
  if (widget && !Reachable(widget)) return FALSE;
  // A kind made later (a subclass) took this function from its parent: GTK's own is its
  // nearest wrapped ancestor's.
  for (GType type = G_OBJECT_TYPE(action); type; type = g_type_parent(type)) {
    gpointer klass = g_type_class_peek(type);
    const gpointer iface = klass ? g_type_interface_peek(klass, ATK_TYPE_ACTION) : nullptr;
    for (const TAccessibleAction& kind : gAccessibleActions)
      if (kind.Iface == iface) return kind.DoAction(action, i);
  }
  return FALSE;
}

// Each modal window opened so far: a deferred activation is dropped when one opened while it
// waited (the main thread only).
uint64_t gModalWindowsOpened = 0;

// Every widget's show passes here; a modal window counts once shown (GTK's grab is in place
// by then). Popups (menus, a combo box's list) are no modal windows, however they grab.
gboolean CountModalWindow(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  auto* shown = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (GTK_IS_WINDOW(shown) && gtk_window_get_modal(GTK_WINDOW(shown)) &&
      gtk_window_get_window_type(GTK_WINDOW(shown)) == GTK_WINDOW_TOPLEVEL)
    ++gModalWindowsOpened;
  return TRUE;  // stays for every later show
}

}  // namespace

void WatchModalWindows() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, CountModalWindow, nullptr, nullptr);
}

void NoteModalWindowOpened() { ++gModalWindowsOpened; }

bool ReachableNow(Gtk::Widget& widget) { return Reachable(widget.gobj()); }

void GuardAccessibleActions() {
  // One widget of each kind the program activates, for the type of its accessible.
  GtkWidget* samples[] = {gtk_button_new(),    gtk_toggle_button_new(),      gtk_check_button_new(),
                          gtk_radio_button_new(nullptr), gtk_menu_item_new(), gtk_check_menu_item_new(),
                          gtk_radio_menu_item_new(nullptr)};
  for (GtkWidget* sample : samples) {
    g_object_ref_sink(sample);
    AtkObject* accessible = gtk_widget_get_accessible(sample);
    auto* iface = accessible && ATK_IS_ACTION(accessible)
                      ? static_cast<AtkActionIface*>(g_type_interface_peek(G_OBJECT_GET_CLASS(accessible), ATK_TYPE_ACTION))
                      : nullptr;
    if (iface && iface->do_action && iface->do_action != DoReachableAction) {
      gAccessibleActions.push_back({iface, iface->do_action});
      iface->do_action = DoReachableAction;
    }
    gtk_widget_destroy(sample);
    g_object_unref(sample);
  }
}

sigc::connection ConnectActivation(Gtk::Widget& widget, std::string where, std::function<void()> handler) {
  auto target = std::make_shared<TActivationTarget>(TActivationTarget{std::move(where), std::move(handler)});
  Gtk::Widget* source = &widget;
  // The slot, and with it the target, goes with the widget: a deferred run whose target is
  // still alive finds the widget alive too.
  auto activated = [target, source] {
    if (HandlingDisplayEvent()) {
      if (ReachableNow(*source)) Guarded(target->Where.c_str(), target->Handler);
      return;
    }
    // Display events go before idle work: a modal window opened meanwhile (by an earlier
    // activation, say) may be closed again before this one runs, which must not reopen it.
    Glib::signal_idle().connect_once([weak = std::weak_ptr<TActivationTarget>(target), source,
                                      opened = gModalWindowsOpened] {
      if (gModalWindowsOpened != opened) return;
      // Held while it runs: a handler may cut its own connection. A modal window open now
      // stands over the widget: it does nothing then.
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
