#pragma once
// The program's one main window: menu, tool bar, the image list and the status strip, with
// a 250 ms poll of the job runner it owns for its whole life. The rules live in the main
// view model; this class makes the widgets and forwards their events.
#include <gtkmm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/trim/runner.h"
#include "gui/mainview.h"
#include "gui/settings.h"
#include "gui/window/appview.h"
#include "gui/window/imagelist.h"
#include "toolkit/actions.h"
#include "toolkit/connections.h"
#include "toolkit/timer.h"

namespace pelmor::gui {

class TMainWindow : public Gtk::Window {
 public:
  // Starts the runner and queues the command line's paths before the window is shown.
  TMainWindow(TSettings& settings, const std::vector<std::string>& paths);
  ~TMainWindow() override;

  // A command line forwarded by a second start (main thread).
  void InstanceMessage(const std::vector<std::string>& lines);
  // Stops all work at once, as the console's Ctrl+C does (a signal to end the program).
  void StopAllWork() { runner_.Stop(true); }
  // Stops all work and waits until the worker has ended: nothing a stopped trim wrote is
  // left. For a process that ends without running its destructors (a lost display).
  void EndAllWork() {
    runner_.Stop(true);
    runner_.Shutdown();
  }

  TMainViewModel& Model() { return *model_; }
  TImageListTree& List() { return list_; }
  toolkit::TActionList& Actions() { return actions_; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;
  void on_show() override;

 private:
  void HoldFirstTrimForTests();
  void BuildActions();
  void BuildMenus();
  void BuildToolbar();
  void BuildList();
  void TranslateTexts();
  void PopupAtFocusedRow();
  void FitColumns();
  void BuildLanguageMenu();
  void ApplyActionStates();
  // The list's hint shows only while its window is active and no menu or modal window holds
  // a grab over it; otherwise the showing one goes and new ones are refused.
  void UpdateHintGate();
  void RestoreSize();
  // The work area of the window's monitor (before it is mapped: of the primary monitor).
  Gdk::Rectangle WorkArea();
  void StoreSettings();
  // Maximised, in full screen or tiled: the size is not the restored one.
  bool NotNormalSize() const;
  void Poll();

  void AddFiles();
  void AddFolder();
  void SaveReportAs();
  void ShowInFolderOfSelection();
  void ShowAbout();
  bool RunTrimDialog(const TImageItemList& items, TTrimTargetArray& targets);
  bool CanPrompt();
  int RunModal(Gtk::Dialog& dialog);

  TSettings& settings_;
  // The runner outlives the list and the model: rows point at its items.
  TJobRunner runner_;
  TImageListTree list_;
  TAppHtmlView status_;
  toolkit::TActionList actions_;
  std::unique_ptr<TMainViewModel> model_;
  Glib::RefPtr<Gtk::AccelGroup> accelerators_;
  Gtk::Box layout_{Gtk::ORIENTATION_VERTICAL};
  Gtk::MenuBar menuBar_;
  Gtk::Toolbar toolbar_;
  Gtk::Menu popup_;
  Gtk::Menu* languageMenu_ = nullptr;
  std::vector<std::unique_ptr<Gtk::Widget>> owned_;
  toolkit::TTimer poll_;
  bool modalOpen_ = false;
  bool listShadowed_ = false;  // a menu or a modal window holds a grab over the list
  std::pair<int, int> listSize_{-1, -1};  // the list's last allocated size
  Glib::RefPtr<Gtk::GestureMultiPress> anyClick_;
  bool shownOnce_ = false;
  TWindowPlacement placement_;
  toolkit::TConnections connections_;  // last: cut before any widget goes
};

}  // namespace pelmor::gui
