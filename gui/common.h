#pragma once
// The short ways the desktop program shows messages, asks questions, tells a dark desktop
// from a light one and opens web links and folders.
#include <string>
#include <vector>

#include "gui/messagebox.h"

namespace pelmor::gui {

// Shows a box of the kind with the HTML message; the buttons' captions in order (none: the
// box's own). With exactly two buttons the first is the default and the second answers
// Escape and the close button. Returns the chosen button's index.
int ShowBox(TBoxKind kind, const std::string& html, const TBoxStrings& buttons = {});
void ShowError(const std::string& text);
void ShowErrorWithDetail(const std::string& format, const std::vector<std::string>& args, const std::string& detail);
void ShowInfo(const std::string& text);
void ShowWarning(const std::string& text);
bool Confirm(const std::string& text, const std::string& yes, const std::string& no);
bool ConfirmFormat(const std::string& format, const std::vector<std::string>& args, const std::string& yes,
                   const std::string& no);
bool IsBoxShowing();

// The page of ShowErrorWithDetail: the formatted message (arguments in bold) and, when there
// is a detail, a detail paragraph ending in a full stop unless it ends in ".", "!" or "?".
std::string ErrorWithDetailHtml(const std::string& format, const std::vector<std::string>& args,
                                const std::string& detail);

// A button face is dark when its colour is (toolkit/luminance.h).
bool IsDarkButtonFace(int red, int green, int blue);
// The desktop's button face, as the toolkit reports it.
bool IsDarkButtonFace();
TBoxColorScheme CurrentColorScheme();

// Only web links leave the program: an http or https address without spaces or control
// characters. Anything else (file:, javascript:, a path) is refused.
bool IsWebLink(const std::string& url);
// Opens a web link with the desktop's handler, detached; false for anything but a web link
// or when no handler could be started.
bool OpenLinkUrl(const std::string& url);
// The file manager opens the folder holding the path.
bool ShowInFolder(const std::string& path);

// The message boxes' hooks: translation, links, the detail paragraph's look.
void InstallBoxHooks();

}  // namespace pelmor::gui
