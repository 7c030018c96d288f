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

sigc::connection ConnectActivation(Gtk::Widget& widget, std::string where, std::function<void()> handler) {
  auto target = std::make_shared<TActivationTarget>(TActivationTarget{std::move(where), std::move(handler)});
  auto activated = [target] {
    if (HandlingDisplayEvent()) {
      Guarded(target->Where.c_str(), target->Handler);
      return;
    }
    Glib::signal_idle().connect_once([weak = std::weak_ptr<TActivationTarget>(target)] {
      // Held while it runs: a handler may cut its own connection.
      if (std::shared_ptr<TActivationTarget> alive = weak.lock()) Guarded(alive->Where.c_str(), alive->Handler);
    });
  };
  if (auto* item = dynamic_cast<Gtk::MenuItem*>(&widget)) return item->signal_activate().connect(activated);
  if (auto* tool = dynamic_cast<Gtk::ToolButton*>(&widget)) return tool->signal_clicked().connect(activated);
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) return button->signal_clicked().connect(activated);
  return {};
}

}  // namespace pelmor::toolkit
