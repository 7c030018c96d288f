#include "toolkit/mainloop.h"

#include <gtkmm.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "toolkit/activation.h"

namespace pelmor::toolkit {
namespace {

// Static start-up runs on the process's first thread; InitToolkit records it again.
std::thread::id gMainThread = std::this_thread::get_id();
std::mutex gMutex;
bool gClosed = false;
std::function<void(const std::string&)> gErrorHandler;

struct TCall {
  std::function<void()> Work;
  std::mutex Mutex;
  std::condition_variable Done;
  bool Finished = false;
  bool Cancelled = false;
};
std::set<std::shared_ptr<TCall>> gPending;

// The main-loop depth of each display event being handled, innermost last.
std::vector<int> gEventDepths;
// The dialogs whose modal loop runs, innermost last.
std::vector<GtkDialog*> gModalDialogs;
bool gLoopsEnded = false;

void HandleDisplayEvent(GdkEvent* event, gpointer) {
  gEventDepths.push_back(g_main_depth());
  gtk_main_do_event(event);
  gEventDepths.pop_back();
}

gboolean RunCall(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<TCall>*>(data);
  std::shared_ptr<TCall> call = *holder;
  delete holder;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gPending.erase(call);
  }
  bool run;
  {
    std::lock_guard<std::mutex> lock(call->Mutex);
    run = !call->Cancelled;
  }
  if (run) Guarded("main-thread work", [&] { call->Work(); });
  {
    std::lock_guard<std::mutex> lock(call->Mutex);
    call->Finished = true;
  }
  call->Done.notify_all();
  return G_SOURCE_REMOVE;
}

std::shared_ptr<TCall> Post(std::function<void()> work) {
  auto call = std::make_shared<TCall>();
  call->Work = std::move(work);
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gClosed) return nullptr;
    gPending.insert(call);
  }
  // Always queued, also from the main thread: never run inside the caller.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunCall, new std::shared_ptr<TCall>(call), nullptr);
  return call;
}

}  // namespace

bool InitToolkit(int* argc, char*** argv) {
  gMainThread = std::this_thread::get_id();
  if (!gtk_init_check(argc, argv)) return false;
  // GTK's own handler, with the loop level each event is handled at noted around it.
  gdk_event_handler_set(HandleDisplayEvent, nullptr, nullptr);
  // gtkmm's wrappers need their type registry once GTK is up.
  Gtk::Main::init_gtkmm_internals();
  GuardAccessibleActions();
  WatchModalWindows();
  return true;
}

bool IsMainThread() { return std::this_thread::get_id() == gMainThread; }

// Nested levels for modal windows. Ended before it began (an end signal in a modal window
// run first), it does not begin.
void RunMainLoop() {
  if (!gLoopsEnded) gtk_main();
}
void QuitMainLoop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void ProcessPendingEvents() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

bool HandlingDisplayEvent() { return !gEventDepths.empty() && gEventDepths.back() == g_main_depth(); }

int RunModalDialog(Gtk::Dialog& dialog) {
  if (gLoopsEnded) return Gtk::RESPONSE_CANCEL;
  GtkDialog* handle = dialog.gobj();
  // Shown already, it becomes modal here without a show to count it.
  if (gtk_widget_get_visible(GTK_WIDGET(handle)) && !gtk_window_get_modal(GTK_WINDOW(handle))) NoteModalWindowOpened();
  gModalDialogs.push_back(handle);
  const int response = gtk_dialog_run(handle);
  gModalDialogs.erase(std::find(gModalDialogs.begin(), gModalDialogs.end(), handle));
  return gLoopsEnded ? Gtk::RESPONSE_CANCEL : response;
}

void EndAllLoops() {
  gLoopsEnded = true;
  // A response ends a dialog's loop; an outer loop returns once the ones inside it have. A
  // modal window the toolkit runs itself (a file chooser's question) is not in the list.
  std::vector<GtkDialog*> dialogs(gModalDialogs.rbegin(), gModalDialogs.rend());
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    if (GTK_IS_DIALOG(window) && gtk_window_get_modal(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        std::find(dialogs.begin(), dialogs.end(), GTK_DIALOG(window)) == dialogs.end())
      dialogs.insert(dialogs.begin(), GTK_DIALOG(window));
  }
  g_list_free(toplevels);
  for (GtkDialog* dialog : dialogs) g_object_ref(dialog);
  for (GtkDialog* dialog : dialogs) {
    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
    g_object_unref(dialog);
  }
  QuitMainLoop();
}

bool LoopsEnded() { return gLoopsEnded; }

void ReopenLoops() { gLoopsEnded = false; }

void RunOnMainThread(std::function<void()> work) { Post(std::move(work)); }

bool RunOnMainThreadAndWait(const std::function<void()>& work) {
  if (IsMainThread()) {
    Guarded("main-thread work", work);
    return true;
  }
  std::shared_ptr<TCall> call = Post(work);
  if (!call) return false;
  std::unique_lock<std::mutex> lock(call->Mutex);
  call->Done.wait(lock, [&] { return call->Finished || call->Cancelled; });
  return !call->Cancelled;
}

void CloseMainThreadCalls() {
  std::set<std::shared_ptr<TCall>> pending;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gClosed = true;
    pending.swap(gPending);
  }
  for (const auto& call : pending) {
    {
      std::lock_guard<std::mutex> lock(call->Mutex);
      call->Cancelled = true;
    }
    call->Done.notify_all();
  }
}

void OpenMainThreadCalls() {
  std::lock_guard<std::mutex> lock(gMutex);
  gClosed = false;
}

void SetCallbackErrorHandler(std::function<void(const std::string&)> handler) { gErrorHandler = std::move(handler); }

void ReportCallbackError(const char* where, std::exception_ptr error) {
  std::string message = "unknown error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  message = std::string("Error in ") + where + ": " + message;
  try {
    if (gErrorHandler) {
      gErrorHandler(message);
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace pelmor::toolkit
