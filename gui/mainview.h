#pragma once
// The main window's rules, apart from its widgets: adding images and folders, forwarded
// command lines, the poll step that turns the runner's state into rows, the status page and
// the enabled actions, the actions themselves, the clean-up offer and closing. The window
// owns the runner for its whole life and is the only place that talks to it; jobs never
// report to the window, it polls.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/paths.h"
#include "engine/trim/jobs.h"
#include "engine/trim/runner.h"
#include "gui/imagerows.h"
#include "gui/osutil.h"
#include "gui/settings.h"
#include "gui/texts.h"

namespace pelmor::gui {

// The key that closes the main window, in GTK's accelerator form; pressed again while the
// close question shows, it answers "Stop and Exit".
inline constexpr const char* kExitShortcut = "<Control>q";

// The list as the main window uses it: the rows' tree plus selection, updates and sorting.
class TImageListView : public TRowTree {
 public:
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  // The selected nodes in selection order.
  virtual std::vector<TNode> SelectedNodes() = 0;
  virtual size_t RootCount() = 0;
  virtual TNode ParentOf(TNode node) = 0;  // null at the top level
  // The header's sort column (-1: unsorted) and direction.
  virtual int SortColumn() = 0;
  virtual bool SortDescending() = 0;
  virtual void Sort(int column, bool descending) = 0;
};

// What the window does for the rules (each may be left empty in tests).
struct TMainViewHooks {
  std::function<void(const std::string& html)> ShowStatusPage;  // loads the status strip
  std::function<std::string()> StatusFontCss;
  std::function<bool()> IsDark;
  // The window is visible and no message box or modal window is open.
  std::function<bool()> CanPrompt;
  std::function<uint64_t()> NowMs;
  // Shows the trim dialog for the items; true with the targets when it was accepted.
  std::function<bool(const TImageItemList& items, TTrimTargetArray& targets)> RunTrimDialog;
  std::function<void()> BringToFront;
  // Whether a run (of any process) holds the image; the engine's probe unless replaced.
  std::function<bool(const std::string& image)> IsHeldByRun;
  // The portable-location warning is due once a run: the build's portable switch.
  bool PortableCheck = PortableBuild;
  // Portable mode is in force (no settings folder given); the engine's rule unless replaced.
  std::function<bool()> PortableModeActive;
  // The settings folder can be written; the OS services' probe of it unless replaced.
  std::function<bool()> SettingsFolderWritable;
  // The program that opens a folder in the file manager (called as "xdg-open" with the
  // folder); the one on PATH unless replaced. Empty: there is none.
  std::function<std::string()> FolderOpener;
};

// Why a folder could not be opened, from how its opener ended (xdg-open's statuses: 2 no
// such file, 3 no tool for it); empty when it opened.
std::string FolderOpenFailure(int exitStatus, int startError);

// The window's restored (normal-state) size, followed through its size changes: a window
// closed maximised stores the size it comes back to, not the screen's.
class TWindowPlacement {
 public:
  // The size the window starts from, in device-independent pixels of the screen.
  void Start(int width, int height);
  // A size change; sizes seen while maximised (or in full screen) are not the restored one.
  void Sized(int width, int height, bool maximised);
  // The window was asked to start maximised. Until it is seen maximised, its sizes are those
  // of the way there (the window manager may report the new size before the new state), not
  // the person's.
  void MaximiseAsked() { awaitingMaximised_ = true; }
  void StateChanged(bool maximised) {
    if (maximised) awaitingMaximised_ = false;
  }
  // Width, Height (scaled to 96 dpi) and Maximised into the settings.
  void StoreInto(TSettings& settings, bool maximised, double scale) const;
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  int width_ = 0, height_ = 0;
  bool awaitingMaximised_ = false;
};

struct TActionStates {
  bool Trim = false, Stop = false, Remove = false, RemoveAll = false, SaveReport = false, ShowInFolder = false;
  bool operator==(const TActionStates&) const = default;
};

class TMainViewModel {
 public:
  TMainViewModel(TJobRunner& runner, TSettings& settings, TImageListView& list, TMainViewHooks hooks);

  // A path from the command line, a dialog or another instance: a folder is scanned, a
  // file listed (and analysed); an empty path or a switch ("-…") is ignored.
  void AddPath(const std::string& path);
  // The names chosen in the Add Files dialog, listed in natural order. A name that names no
  // file (the chooser's location bar passes on whatever was typed) is not listed, and one
  // box names every such name.
  void AddFiles(std::vector<std::string> names);
  // A command line forwarded by a second start: absolute paths after the program's own are
  // added (relative ones belong to the other process's folder); the window comes forward.
  void InstanceMessage(const std::vector<std::string>& lines);

  // The poll step: rows, status page and actions from the runner's state.
  void RefreshView();
  // Every 250 ms: the portable-location check, refresh, then the clean-up offer.
  void Poll();
  // Once, as soon as the person can be asked: a portable run whose folder cannot be written
  // warns that no settings will be saved.
  void CheckPortableLocation();
  TActionStates ActionStates() const { return actions_; }
  // Recomputes the enabled actions (also on a selection change).
  void UpdateActions();

  // The images of the selected rows, once each, in selection order.
  TImageItemList SelectedItems();
  // The selected images that can be trimmed now; with nothing selected, every such image.
  TImageItemList SelectedTrimmable();

  void Trim();
  void Stop();
  void Remove();
  void RemoveAll();
  // The file manager opens the folder of the one selected image. The opener runs on its own;
  // when it fails (at once or at a later poll), a box names the folder and the reason.
  void ShowInFolder();
  // Openers started and not yet seen to end.
  size_t FolderOpenersRunning() const { return folderRuns_.size(); }
  // Writes the report of every listed image; the error box says why when it cannot.
  bool SaveReport(const std::string& fileName);
  // At most one offer a poll, once a row, only when the person can be asked and no run of
  // any process holds the image.
  void OfferCleanup();
  // Closing: with trim work running or queued, the person confirms; yes stops all work (the
  // running trim is cancelled as Ctrl+C cancels the console's: its output removed, the
  // image untouched). The question is withdrawn when the work ends while it shows; the
  // window then closes. True when the window may close.
  bool CloseQuery();

  const std::string& LastStatusHtml() const { return lastStatusHtml_; }

 private:
  TImageItem* ImageOfNode(TRowTree::TNode node);
  // Collects the openers that ended in failure and shows them when the person can be asked.
  void ReportFolderFailures();

  struct TFolderRun {
    std::string Folder;
    std::unique_ptr<TWatchedRun> Run;
  };

  TJobRunner& runner_;
  TSettings& settings_;
  TImageListView& list_;
  TMainViewHooks hooks_;
  int64_t lastChange_ = -1;
  TRateState rate_;
  std::string lastStatusHtml_;
  bool lastStatusDark_ = false;
  bool statusShown_ = false;
  bool portableCheckPending_ = false;
  TJobTotals lastTotals_;
  TActionStates actions_;
  std::vector<TFolderRun> folderRuns_;
  std::vector<std::pair<std::string, std::string>> folderFailures_;  // folder, reason
};

}  // namespace pelmor::gui
