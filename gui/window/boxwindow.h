#pragma once
// The window that shows message boxes: an HTML message with its icon, options, labelled
// edits, a check box and a row of buttons, run modally. It installs itself as the message
// boxes' presenter; the rules it follows are the box model's.
#include "gui/messagebox.h"

namespace pelmor::gui {

// Shows the box modally (nested main loop) and returns what was chosen.
TBoxResult PresentBoxWindow(const TBoxRequest& request, const TBoxValidateEvent& onValidate);
// SetMessageBoxPresenter(PresentBoxWindow).
void UseBoxWindows();

}  // namespace pelmor::gui
