#pragma once
// The display going away (the X server ends: a session logs out, a remote display drops).
// Xlib then calls its I/O error handler, which must not return to the caller; GDK's own
// ends the process at once, with whatever work was running cut off mid-write.
#include <functional>

namespace pelmor::toolkit {

// From now on a lost display runs stop, then ends the process with status 1. stop runs on
// the main thread inside Xlib's handler, with no main loop left to run: it must finish its
// work there and may touch neither the toolkit nor the display. Called after InitToolkit,
// whose display GDK opened with its own handler. Does nothing on a display other than X11.
void OnDisplayLost(std::function<void()> stop);

}  // namespace pelmor::toolkit
