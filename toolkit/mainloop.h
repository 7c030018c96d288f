#pragma once
// The toolkit's main loop seen from our code: start-up, work handed to the main thread from
// other threads, and the guard every GTK or GLib callback runs inside (an exception that
// escapes a GLib callback would end the process).
#include <exception>
#include <functional>
#include <string>

namespace Gtk {
class Dialog;
}

namespace pelmor::toolkit {

// gtk_init; records the calling thread as the main thread. False without a display.
bool InitToolkit(int* argc, char*** argv);
bool IsMainThread();
void RunMainLoop();
void QuitMainLoop();
// Runs pending main-loop events without blocking; for tests and modal waits.
void ProcessPendingEvents();
// An event of the display (a click, a key) is being handled at this level of the main loop:
// not from a modal loop opened inside its handler, where other sources (an assistive tool's
// D-Bus call) are dispatched while that event stays the toolkit's current one.
bool HandlingDisplayEvent();

// Runs a dialog's modal loop and returns its response. Once the loops are ended (below) it
// returns Gtk::RESPONSE_CANCEL, at once for a dialog run from then on: a modal window ends as
// if cancelled, and what it would start is not started.
int RunModalDialog(Gtk::Dialog& dialog);
// The program ends (an end signal): every modal loop running ends as if cancelled, modal
// windows of the toolkit's own included, every one run later ends at once, and the main loop
// quits once control is back in it (or, not begun yet, never begins).
void EndAllLoops();
bool LoopsEnded();
// Runs modal loops again (tests end them and go on).
void ReopenLoops();

// Queues work for the main thread and returns at once.
void RunOnMainThread(std::function<void()> work);
// Runs work on the main thread and waits for it; on the main thread itself it runs at once.
// Returns false, without running it, when the main thread stopped taking work (see below).
bool RunOnMainThreadAndWait(const std::function<void()>& work);
// From now on no queued work runs and every waiter returns: called before the objects that
// queued work refer to are destroyed.
void CloseMainThreadCalls();
// Takes work again (tests open and close several times).
void OpenMainThreadCalls();

// Reports an exception caught at a callback's edge on standard error, or through the
// handler when one is set.
void ReportCallbackError(const char* where, std::exception_ptr error);
void SetCallbackErrorHandler(std::function<void(const std::string& message)> handler);

// Runs f, catching and reporting everything.
template <typename F>
void Guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    ReportCallbackError(where, std::current_exception());
  }
}

}  // namespace pelmor::toolkit
