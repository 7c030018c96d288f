#pragma once
// The display going away (the X server ends: a session logs out, a remote display drops).
// Xlib then calls its I/O error handler, which must not return to the caller; GDK's own
// ends the process at once, with whatever work was running cut off mid-write.
#include <functional>

namespace pelmor::toolkit {

// From now on a lost display runs stop, says so on standard error, runs finish, then ends the
// process with status 1. stop asks the work to stop and returns; finish waits until it has.
// Both run on the main thread inside Xlib's handler, with no main loop left to run, and may
// touch neither the toolkit nor the display. The line comes between them: whoever reads it
// knows the work was told to stop, and may let go of anything it holds. Called after
// InitToolkit, whose display GDK opened with its own handler. Does nothing on a display other
// than X11.
void OnDisplayLost(std::function<void()> stop, std::function<void()> finish);

}  // namespace pelmor::toolkit
