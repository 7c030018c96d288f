#pragma once
// The trim dialog's window over its rules (the trim dialog model).
#include <gtkmm.h>

#include "engine/trim/runner.h"
#include "gui/settings.h"

namespace pelmor::gui {

// Shows the dialog modally for the images; true with the planned targets when the person
// pressed Trim and everything it asked was answered.
bool RunTrimWindow(Gtk::Window& owner, TJobRunner& runner, TSettings& settings, const TImageItemList& items,
                   TTrimTargetArray& targets);

}  // namespace pelmor::gui
