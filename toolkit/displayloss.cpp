#include "toolkit/displayloss.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace pelmor::toolkit {

namespace {

std::function<void()> gStop;
std::function<void()> gFinish;
std::atomic<bool> gLost{false};

// How long the stop may take before the process ends anyway: a stop that cannot finish (its
// worker waiting on a lock this thread holds below the handler) must not hang the process.
constexpr unsigned kStopSeconds = 20;

int DisplayLost(Display*) {
  // Nothing here may reach the display again: a second call would come from inside the stop.
  if (gLost.exchange(true)) _exit(1);
  alarm(kStopSeconds);  // SIGALRM's default action ends the process
  try {
    if (gStop) gStop();
  } catch (...) {
    // Finishing and ending is all that is left.
  }
  const char* name = g_get_prgname();
  std::fprintf(stderr, "%s: the display went away; stopping the work and ending\n", name ? name : "program");
  try {
    if (gFinish) gFinish();
  } catch (...) {
    // Ending is all that is left.
  }
  _exit(1);
}

}  // namespace

void OnDisplayLost(std::function<void()> stop, std::function<void()> finish) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  gStop = std::move(stop);
  gFinish = std::move(finish);
  // Replaces GDK's handler, which ends the process itself (so the exit handler libX11 also
  // offers would never be reached).
  XSetIOErrorHandler(DisplayLost);
}

}  // namespace pelmor::toolkit
