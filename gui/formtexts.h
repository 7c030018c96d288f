#pragma once
// Translating a window once it is made: every caption and hint of the window, its actions
// and its widgets passes through the program's translation table. Texts shown later (row
// texts, messages) are translated where they are made.
#include <functional>

namespace Gtk {
class Widget;
}
namespace pelmor::toolkit {
class TActionList;
}

namespace pelmor::gui {

// Translates the window's title, its actions' captions and hints and every widget's caption
// and hint (a widget linked to an action is translated through the action). Captions lose
// their access keys, as the translation tables have none. `extra` sees every widget too, for
// texts the toolkit does not know (a list's column titles).
void TranslateForm(Gtk::Widget& window, toolkit::TActionList* actions,
                   const std::function<void(Gtk::Widget&)>& extra = {});

}  // namespace pelmor::gui
