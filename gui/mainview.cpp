/*
 * Connects the job runner, the settings and the image list to the main window, reaching the window
 * through hooks. Commands change the runner, and RefreshView then carries its state into the rows,
 * the status page and the enabled actions. Poll is the recurring entry: it refreshes and then
 * raises whatever warnings and questions are due, as far as CanPrompt allows. The runner serves as
 * its own lock, held while its items are read and released before boxes open or the disk is
 * probed. Rows point at the runner's items, so a refresh has to follow each removal.
 */
#include "gui/mainview.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "engine/core/paths.h"
#include "engine/trim/discovery.h"
#include "engine/trim/recover.h"
#include "engine/trim/report.h"
#include "gui/common.h"
#include "gui/lang.h"
#include "gui/osutil.h"
#include "gui/pages.h"
#include "tavra/base/htmltext.h"

namespace pelmor::gui {

// The hooks given a default here may be called without a test. The others, such as CanPrompt,
// RunTrimDialog and ShowStatusPage, can be empty and must be tested before each call.
TMainViewModel::TMainViewModel(TJobRunner& runner, TSettings& settings, TImageListView& list, TMainViewHooks hooks)
    : runner_(runner), settings_(settings), list_(list), hooks_(std::move(hooks)) {
  // Reads the member, since the parameter has already been moved from.
  portableCheckPending_ = hooks_.PortableCheck;
  if (!hooks_.PortableModeActive) hooks_.PortableModeActive = [] { return pelmor::PortableModeActive(); };
  if (!hooks_.SettingsFolderWritable)
    hooks_.SettingsFolderWritable = [] { return GetOSUtil().IsFolderWritable(SettingsFolder()); };
  if (!hooks_.FolderOpener) hooks_.FolderOpener = [] { return FindInPath("xdg-open"); };
  if (!hooks_.IsHeldByRun) hooks_.IsHeldByRun = [](const std::string& image) { return IsHeldByRun(image); };
  if (!hooks_.NowMs)
    hooks_.NowMs = [] {
      // A steady clock keeps changes of the system time out of the rate and the remaining time.
      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    };
}

void TWindowPlacement::Start(int width, int height) {
  width_ = width;
  height_ = height;
}

void TWindowPlacement::Sized(int width, int height, bool maximised) {
  // Only sizes of the normal window are remembered, so the stored size is the one to return to
  // from the maximised state.
  if (maximised || awaitingMaximised_ || width <= 0 || height <= 0) return;
  width_ = width;
  height_ = height;
}

void TWindowPlacement::StoreInto(TSettings& settings, bool maximised, double scale) const {
  settings.Maximised = maximised;
  // The maximised flag is stored even when the size is unusable. The negated test also catches a
  // NaN scale. Sizes are saved without the scale: 1200 pixels at 1.5 are stored as 800.
  if (width_ <= 0 || height_ <= 0 || !(scale > 0)) return;
  settings.Width = static_cast<int32_t>(std::lround(width_ / scale));
  settings.Height = static_cast<int32_t>(std::lround(height_ / scale));
}

void TMainViewModel::AddPath(const std::string& path) {
  // A leading "-" marks a switch, not a file.
  if (path.empty() || path[0] == '-') return;
  if (path.find('\0') != std::string::npos) return;  // names no file
  std::error_code ec;
  // A failed probe counts as "not a folder", so a path that does not exist still goes to the
  // runner as an image. AddFiles checks existence beforehand.
  if (std::filesystem::is_directory(path, ec)) runner_.AddFolder(path);
  else runner_.AddImage(path, TContainerFormat::cfAuto);
}

void TMainViewModel::AddFiles(std::vector<std::string> names) {
  SortFileNamesNaturally(names);
  std::string missing;
  for (const std::string& name : names) {
    std::error_code ec;
    if (name.find('\0') == std::string::npos && std::filesystem::exists(name, ec)) {
      AddPath(name);
    } else if (!name.empty()) {
      if (!missing.empty()) missing += ", ";
      missing += name;
    }
  }
  // Refreshed before the box opens, so the images that were added are already listed behind it.
  RefreshView();
  if (!missing.empty()) ShowErrorWithDetail(Tr("Not added because no such file exists: %s"), {missing}, "");
}

void TMainViewModel::InstanceMessage(const std::vector<std::string>& lines) {
  for (size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty() && lines[i][0] == '/') AddPath(lines[i]);
  RefreshView();
  if (hooks_.BringToFront) hooks_.BringToFront();
}

// A change of the runner's count rebuilds and sorts all rows; between changes only the row of the
// running image is refreshed, which keeps a tick cheap.
void TMainViewModel::RefreshView() {
  int64_t widest = 0;
  bool changed = false;
  std::string progressText;
  {
    // Held over the whole row update, so the activity, the change count and the items read below
    // belong together.
    std::lock_guard<TJobRunner> lock(runner_);
    const TActivity activity = runner_.Activity();
    // Trim sets lastChange_ to -1, which matches no count and so forces a full refresh.
    changed = static_cast<int64_t>(runner_.ChangeCount()) != lastChange_;
    lastChange_ = runner_.ChangeCount();
    const TDiscardSelection discards = settings_.Discards();
    if (changed) {
      list_.BeginUpdate();
      // Ends the update on leaving the block, after the sort, and also when something in between
      // throws.
      struct TEndUpdate {
        TImageListView& List;
        ~TEndUpdate() { List.EndUpdate(); }
      } endUpdate{list_};
      SyncRows(list_, runner_.ItemList());
      for (auto node = list_.FirstTopNode(); node; node = list_.NextSibling(node)) {
        RefreshRow(list_, node, activity, discards);
        widest = std::max(widest, list_.RowOf(node)->SavingsBytes);
      }
      // A second pass is needed because each bar is relative to the widest saving, known only
      // after the first.
      for (auto node = list_.FirstTopNode(); node; node = list_.NextSibling(node)) {
        TRow* row = list_.RowOf(node);
        row->SavingsBar = BarFraction(row->SavingsBytes, widest);
      }
      // Column -1 means unsorted. Sorting comes last because it depends on the refreshed values.
      if (list_.SortColumn() != -1) list_.Sort(list_.SortColumn(), list_.SortDescending());
    } else if (activity.Item) {
      // Only the running image moves between changes.
      for (auto node = list_.FirstTopNode(); node; node = list_.NextSibling(node))
        if (list_.RowOf(node)->Item == activity.Item) {
          RefreshRow(list_, node, activity, discards);
          break;
        }
    }
    UpdateRate(rate_, activity, hooks_.NowMs());
    progressText = ProgressLine(activity, rate_.Rate, rate_.Remaining);
  }
  // Computed only on a change; other ticks reuse the stored totals.
  if (changed) lastTotals_ = runner_.Totals(settings_.Discards());
  // The page is rebuilt every tick but loaded only when its text or the theme changed.
  const std::string css = hooks_.StatusFontCss ? hooks_.StatusFontCss() : std::string();
  const std::string html = StatusHtml(lastTotals_, progressText, css);
  const bool dark = hooks_.IsDark ? hooks_.IsDark() : false;
  // statusShown_ forces the first load, when the remembered text and theme do not yet describe a
  // shown page.
  if (!statusShown_ || html != lastStatusHtml_ || dark != lastStatusDark_) {
    statusShown_ = true;
    lastStatusHtml_ = html;
    lastStatusDark_ = dark;
    if (hooks_.ShowStatusPage) hooks_.ShowStatusPage(html);
  }
  UpdateActions();
}

void TMainViewModel::Poll() {
  CheckPortableLocation();
  // Comes before OfferCleanup, which reads leftovers through the item pointers of the rows.
  RefreshView();
  ReportFolderFailures();
  OfferCleanup();
}

// An empty result means success. A start error is an errno value and takes precedence, as the exit
// status then says nothing; otherwise the status is read by xdg-open's codes.
std::string FolderOpenFailure(int exitStatus, int startError) {
  if (startError != 0) return std::generic_category().message(startError);
  switch (exitStatus) {
    case 0: return {};
    case 2: return std::generic_category().message(ENOENT);
    case 3: return Tr("No program that opens folders was found.");
    default: return Tr("The program that opens folders reported a failure.");
  }
}

void TMainViewModel::ShowInFolder() {
  const TImageItemList items = SelectedItems();
  if (items.size() != 1) return;
  std::string folder = FolderWithSeparator(items.front()->FileName);
  // A file name without a folder part refers to the working folder.
  if (folder.empty()) folder = "./";
  // The name shown is the folder's, without the separator that tells xdg-open it is one.
  const std::string shown = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
  std::error_code ec;
  const std::string opener = hooks_.FolderOpener();
  // Without an error code the path was readable but is no folder, hence ENOTDIR. All outcomes go
  // through the two lists, so failures share one place that waits until a box may be shown.
  if (!std::filesystem::is_directory(folder, ec))
    folderFailures_.emplace_back(shown, std::generic_category().message(ec ? ec.value() : ENOTDIR));
  else if (opener.empty())
    folderFailures_.emplace_back(shown, Tr("No program that opens folders was found."));
  else
    folderRuns_.push_back({shown, std::make_unique<TWatchedRun>(opener, std::vector<std::string>{"xdg-open", folder})});
  // Shows failures known at once; the end of a started program is noticed by a later Poll.
  ReportFolderFailures();
}

void TMainViewModel::ReportFolderFailures() {
  for (auto it = folderRuns_.begin(); it != folderRuns_.end();) {
    if (!it->Run->Ended()) {
      ++it;
      continue;
    }
    const std::string reason = FolderOpenFailure(it->Run->ExitStatus(), it->Run->StartError());
    if (!reason.empty()) folderFailures_.emplace_back(it->Folder, reason);
    it = folderRuns_.erase(it);
  }
  // One box at a time, and only when the person can be asked.
  while (!folderFailures_.empty() && (!hooks_.CanPrompt || hooks_.CanPrompt())) {
    // Copied and removed before the box opens, so a nested call while it shows can neither repeat
    // this failure nor pull the strings away.
    const auto [folder, reason] = folderFailures_.front();
    folderFailures_.erase(folderFailures_.begin());
    ShowErrorWithDetail(Tr("The folder %s could not be opened."), {folder}, reason);
  }
}

void TMainViewModel::CheckPortableLocation() {
  // While no box may be shown the check stays pending, and the next Poll tries again.
  if (!portableCheckPending_ || (hooks_.CanPrompt && !hooks_.CanPrompt())) return;
  portableCheckPending_ = false;
  if (!hooks_.PortableModeActive()) return;
  bool writable = true;  // a probe that fails says nothing against the folder
  try {
    writable = hooks_.SettingsFolderWritable();
  } catch (const std::exception&) {
    writable = true;
  }
  if (!writable)
    ShowWarning(Tr("The portable version of this program must be run from a writable location. The program will be "
                   "unable to save settings or any other data in the current directory."));
}

// Walks up from a detail row to its top-level node, whose row carries the image.
TImageItem* TMainViewModel::ImageOfNode(TRowTree::TNode node) {
  while (TRowTree::TNode parent = list_.ParentOf(node)) node = parent;
  return list_.RowOf(node)->Item;
}

TImageItemList TMainViewModel::SelectedItems() {
  TImageItemList items;
  for (TRowTree::TNode node : list_.SelectedNodes()) {
    TImageItem* item = ImageOfNode(node);
    // Compares with the last item only, so it relies on SelectedNodes giving the nodes of one
    // image next to each other. An image selected with two of its detail rows counts once.
    if (items.empty() || items.back() != item) items.push_back(item);
  }
  return items;
}

TImageItemList TMainViewModel::SelectedTrimmable() {
  TImageItemList ready;
  runner_.CollectReady(SelectedItems(), ready);
  return ready;
}

void TMainViewModel::UpdateActions() {
  const size_t selected = list_.SelectedNodes().size();
  const bool any = list_.RootCount() > 0;
  actions_.Stop = runner_.IsBusy();
  actions_.Trim = !SelectedTrimmable().empty();
  actions_.Remove = selected > 0;
  actions_.RemoveAll = any;
  actions_.SaveReport = any;
  actions_.ShowInFolder = selected == 1;
}

void TMainViewModel::Trim() {
  // Readiness is asked again here, because it may have changed since the action was enabled.
  const TImageItemList items = SelectedTrimmable();
  if (items.empty() || !hooks_.RunTrimDialog) return;
  TTrimTargetArray targets;
  if (!hooks_.RunTrimDialog(items, targets)) return;
  // The dialog asked before any existing copy is replaced.
  runner_.StartBatch(targets, settings_.TrimOptions(), settings_.Replace, true);
  lastChange_ = -1;
  RefreshView();
}

void TMainViewModel::Stop() {
  runner_.Stop(true);
  RefreshView();
}

void TMainViewModel::Remove() {
  // SelectedItems returns its own list, so removing does not disturb the loop. The rows keep their
  // old item pointers until the refresh below.
  for (TImageItem* item : SelectedItems()) runner_.Remove(item);
  RefreshView();
}

void TMainViewModel::RemoveAll() {
  runner_.RemoveAll();
  RefreshView();
}

bool TMainViewModel::SaveReport(const std::string& fileName) {
  TJsonObject report;
  {
    // The report is built under the lock as one consistent state and written after it is released,
    // so a slow disk does not hold up the runner.
    std::lock_guard<TJobRunner> lock(runner_);
    report = BuildReport(runner_.ItemList());
  }
  try {
    // Qualified because the member of the same name hides the free function.
    pelmor::SaveReport(report, fileName);
    return true;
  } catch (const std::exception& e) {
    ShowErrorWithDetail(Tr("The report could not be saved to %s."), {fileName}, e.what());
    return false;
  }
}

// Asks about at most one image per call, so further candidates wait for later polls. Each row is
// asked about once.
void TMainViewModel::OfferCleanup() {
  if (hooks_.CanPrompt && !hooks_.CanPrompt()) return;
  struct TCandidate {
    TRow* Row;
    TImageItem* Item;
    // A copy, since the name is used after the lock is released.
    std::string FileName;
  };
  std::vector<TCandidate> candidates;
  {
    std::lock_guard<TJobRunner> lock(runner_);
    for (auto node = list_.FirstTopNode(); node; node = list_.NextSibling(node)) {
      TRow* row = list_.RowOf(node);
      if (row->Item->Leftover != TLeftover::loNone && !row->Item->Pending && !row->CleanupOffered)
        candidates.push_back({row, row->Item, row->Item->FileName});
    }
  }
  // Leftovers of a trim that another process (the console, another window) is running now
  // look interrupted: those are not offered while that run holds the image. The probe
  // touches the disk, so it runs without the runner's lock.
  const TCandidate* chosen = nullptr;
  for (const auto& c : candidates)
    if (!hooks_.IsHeldByRun(c.FileName)) {
      // Points into candidates, which must not grow from here on.
      chosen = &c;
      break;
    }
  if (!chosen) return;
  chosen->Row->CleanupOffered = true;  // either answer is final for this row
  if (!ConfirmFormat(Tr("An earlier trim of %s was interrupted and left files beside it. Clean up now?"),
                     {LastComponent(chosen->FileName)}, Tr("Clean Up"), Tr("Not Now")))
    return;
  // The person may have taken long to answer: the run may have started meanwhile, and
  // recovery refuses an image in use in any case.
  if (hooks_.IsHeldByRun(chosen->FileName)) return;
  {
    std::lock_guard<TJobRunner> lock(runner_);
    const TImageItemList items = runner_.ItemList();
    // The image may have been removed while the question was open. The pointer is only compared
    // until it is found in the current list.
    if (std::find(items.begin(), items.end(), chosen->Item) == items.end()) return;
  }
  runner_.Reanalyse(chosen->Item);
}

// True lets the window close. Without trim work nothing is asked.
bool TMainViewModel::CloseQuery() {
  if (!runner_.HasTrimWork()) return true;
  BoxSetup().ColorScheme = CurrentColorScheme();
  TBoxRequest request;
  const std::string question =
      Tr("A trim is still running. Stop it and exit? The image being trimmed stays as it was.");
  // The box takes HTML, so the translated plain text is converted first.
  InitBoxRequest(request, bkQuestion, "", tavra::TextToHtml(question));
  // The order matters: the default, cancel and shortcut buttons and the tests on the answer are
  // indexes into this list.
  request.Buttons = {Tr("Stop and Exit"), Tr("Keep Trimming")};
  request.DefaultButton = 0;
  request.CancelButton = 1;
  // Asking to close again while the question shows (Ctrl+Q twice) means "Stop and Exit".
  request.ShortcutKey = kExitShortcut;
  request.ShortcutButton = 0;
  // The question goes once the trim work has ended while it shows: the window then closes
  // as asked, with nothing left to stop (a stale "Stop and Exit" would claim to keep an
  // image that was already replaced).
  request.Withdrawn = [this] { return !runner_.HasTrimWork(); };
  TBoxResult answer;
  ShowMessageBox(answer, request);
  // -1 means the box ended without a button. The state is asked again, so the window closes only
  // if the trim work is really over.
  if (answer.Button == -1) return !runner_.HasTrimWork();
  if (answer.Button != 0) return false;
  // Cancelled as the console's Ctrl+C cancels: the running trim removes its output (an
  // in-place swap stays recoverable) and nothing queued starts.
  runner_.Stop(true);
  return true;
}

}  // namespace pelmor::gui
