/*
 * Runs the toolkit's walk over a window's texts with the program's caption translation, handing
 * `extra` on as given.
 */
#include "gui/formtexts.h"

#include "gui/lang.h"
#include "toolkit/actions.h"

namespace pelmor::gui {

void TranslateForm(Gtk::Widget& window, toolkit::TActionList* actions,
                   const std::function<void(Gtk::Widget&)>& extra) {
  toolkit::TranslateWindowTexts(
      window, actions, [](std::string_view text) { return TranslateCaption(text); }, extra);
}

}  // namespace pelmor::gui
