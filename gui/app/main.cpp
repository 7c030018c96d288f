// pelmor-gui [IMAGE|FOLDER…]: the desktop program. One window per user and program file: a
// second start forwards its command line to the first and ends without loading settings or
// opening a window.
#include <glib-unix.h>
#include <gtkmm.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "gui/common.h"
#include "gui/instance.h"
#include "gui/lang.h"
#include "gui/osutil.h"
#include "gui/settings.h"
#include "gui/window/appview.h"
#include "gui/window/boxwindow.h"
#include "gui/window/mainwindow.h"
#include "tavra/base/htmltext.h"
#include "toolkit/displayloss.h"
#include "toolkit/mainloop.h"

using namespace pelmor;
using namespace pelmor::gui;

namespace {

TMainWindow* gWindow = nullptr;

// SIGINT, SIGTERM and SIGHUP (a closed terminal, an ending session) end the program as
// closing the window does after "Stop and Exit", whatever window is open: the running trim
// is cancelled (its output removed, an in-place swap left recoverable), and every modal
// window ends as if cancelled, so nothing it would start is started.
gboolean OnEndSignal(gpointer) {
  toolkit::Guarded("signal", [] {
    // The window goes once the stop is asked: whoever sees it go knows the trim was told.
    if (gWindow) {
      gWindow->StopAllWork();
      gWindow->hide();
    }
    toolkit::EndAllLoops();
  });
  return G_SOURCE_CONTINUE;
}

// PELMOR_GUI_TEST_BOX=question|info|dense|input[,…]: the window tests' way to message boxes of
// each shape, shown one after another. Only the boxes show (no gate, no settings, no disk
// work); what each returned is printed on a line of its own, then the program ends.
int RunTestBoxes(const std::string& list) {
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string which = list.substr(start, end - start);
    start = end + 1;
    TBoxResult result;
    if (which == "question") {
      result.Button = ShowBox(bkQuestion, tavra::TextToHtml("A trim is still running. Stop it and exit?"),
                              {"Stop and Exit", "Keep Trimming"});
    } else if (which == "info") {
      result.Button = ShowBox(bkInformation, tavra::TextToHtml("Please restart the app <now>."));
    } else if (which == "dense") {
      // SIGUSR1 doubles the screen's resolution while the box shows, as moving it to a
      // denser screen does.
      const guint dense = g_unix_signal_add(
          SIGUSR1,
          [](gpointer) -> gboolean {
            gdk_screen_set_resolution(gdk_screen_get_default(), 192);
            return G_SOURCE_CONTINUE;
          },
          nullptr);
      result.Button = ShowBox(bkInformation, tavra::TextToHtml("The screen grows denser while this message shows."));
      g_source_remove(dense);
    } else if (which == "input") {
      TBoxRequest request;
      InitBoxRequest(request, bkSettings, "Box Test", "<b>Name</b> the copy.");
      request.Options = {"&Keep", "&Drop"};
      request.SelectedOption = 0;
      request.Inputs = {{"File &name:", "old", false}};
      request.CheckText = "&Verify";
      // An empty name is refused and the edit gets the focus.
      ShowMessageBox(result, request, [](const TBoxResult& r, std::string& error, int& input) {
        if (!r.Values.empty() && !r.Values[0].empty()) return true;
        error = "A name is needed.";
        input = 0;
        return false;
      });
    } else {
      std::cerr << "pelmor-gui: unknown test box " << which << "\n";
      return 2;
    }
    std::cout << "button=" << result.Button << " option=" << result.Option << " checked=" << result.Checked
              << " values=";
    for (const std::string& value : result.Values) std::cout << "[" << value << "]";
    std::cout << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (const char* box = std::getenv("PELMOR_GUI_TEST_BOX"); box && *box) {
    Lang();
    if (!toolkit::InitToolkit(&argc, &argv)) return 1;
    UseThemeColours();
    InstallBoxHooks();
    UseBoxWindows();
    BoxSetup().Title = "Tallowbrook Pellimor";
    const int status = RunTestBoxes(box);
    SetMessageBoxPresenter({});
    return status;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  TInstanceStart gate = StartSingleInstance(
      arguments, InstanceProgramPath(arguments.empty() ? std::string() : arguments[0]),
      [](const std::function<void()>& work) { toolkit::RunOnMainThreadAndWait(work); }, runtime ? runtime : "");
  if (!gate.Warning.empty()) std::cerr << "pelmor-gui: " << gate.Warning << "\n";
  if (!gate.IsFirst) return 0;  // the first window has the command line now
  // Past a file-size limit (ulimit -f) a write then fails with EFBIG and the trim is cleaned
  // up as any failed one, instead of the program being killed mid-write.
  std::signal(SIGXFSZ, SIG_IGN);

  Lang();  // the built-in tables and the locale's language
  RegisterContainerClasses();
  RegisterVolumeReaders();
  TSettings settings;
  settings.Load();
  if (const std::string problem = settings.TakeProblem(); !problem.empty()) std::cerr << "pelmor-gui: " << problem << "\n";
  if (!settings.Language.empty()) Lang().SetLanguage(settings.Language);

  if (!toolkit::InitToolkit(&argc, &argv)) {
    std::cerr << "pelmor-gui: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n";
    return 1;
  }
  InstallBoxHooks();
  UseBoxWindows();
  BoxSetup().Title = "Tallowbrook Pellimor";
  g_set_application_name("Tallowbrook Pellimor");

  std::vector<std::string> paths(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end());
  int status = 0;
  {
    auto window = std::make_unique<TMainWindow>(settings, paths);
    gWindow = window.get();
    UseThemeColours();
    gate.Instance->SetOnReceive([](const TStringList& lines) {
      toolkit::Guarded("forwarded command line", [&] {
        if (gWindow) gWindow->InstanceMessage(lines);
      });
    });
    const guint interrupt = g_unix_signal_add(SIGINT, OnEndSignal, nullptr);
    const guint terminate = g_unix_signal_add(SIGTERM, OnEndSignal, nullptr);
    const guint hangUp = g_unix_signal_add(SIGHUP, OnEndSignal, nullptr);
    // A lost display ends the program as those signals do, but at once: no window is left
    // to close and no loop to return to. The worker unwinds without the main thread, which
    // holds the runner's lock only briefly, around reads of the list.
    toolkit::OnDisplayLost(
        [] {
          if (gWindow) gWindow->StopAllWork();
        },
        [] {
          if (gWindow) gWindow->EndAllWork();
        });
    window->show_all();
    toolkit::RunMainLoop();
    g_source_remove(interrupt);
    g_source_remove(terminate);
    g_source_remove(hangUp);
    // Nothing queued for the main thread runs once the window starts going.
    toolkit::CloseMainThreadCalls();
    gate.Instance->SetOnReceive({});
    gWindow = nullptr;
    // The window's runner cancels the running job and waits for its worker here.
  }
  SetMessageBoxPresenter({});
  gate.Instance->Release();
  return status;
}
