/*
 * Holds the dialog's choices and turns them into output targets, totals and the error and warning
 * texts. Prepare loads the stored choices; after that each accepted change stores its value and
 * calls Plan, which rebuilds the results from scratch. OK depends on the error text alone, so
 * whatever must block the trim has to end up there. The settings are written only in Accept, so a
 * dialog closed any other way leaves them untouched.
 */
#include "gui/trimdialog.h"

#include <filesystem>
#include <system_error>

#include "engine/core/errors.h"
#include "gui/common.h"
#include "gui/lang.h"
#include "gui/pages.h"
#include "gui/texts.h"

namespace pelmor::gui {

TTrimDialogModel::TTrimDialogModel(TJobRunner& runner, TSettings& settings) : runner_(runner), settings_(settings) {}

void TTrimDialogModel::Prepare(const TImageItemList& items) {
  items_ = items;
  whatLabel_ = ImagesLabel(items_);
  // The totals are taken three times so that each caption can show what its own box adds: 10 GB
  // reclaimable without discards and 14 GB with page and swap files gives "(4.0 GB)".
  const TJobTotals base = runner_.Totals(NoDiscards, &items_);
  const TJobTotals withPageSwap = runner_.Totals(MakeDiscards(true, false), &items_);
  const TJobTotals withHibernation = runner_.Totals(MakeDiscards(false, true), &items_);
  pageSwapCaption_ =
      Format(Tr("Discard page and swap files (%s)"), {FormatSize(withPageSwap.Reclaimable - base.Reclaimable)});
  hibernationCaption_ = Format(Tr("Discard inactive hibernation files (%s)"),
                               {FormatSize(withHibernation.Reclaimable - base.Reclaimable)});
  replace_ = settings_.Replace;
  folderRaw_ = settings_.OutputFolder;
  pageSwap_ = settings_.DiscardPageAndSwap;
  hibernation_ = settings_.DiscardHibernation;
  // A disabled box keeps its stored tick.
  pageSwapEnabled_ = base.DiscardKinds.Contains(TDiscardKind::dkPageFile) ||
                     base.DiscardKinds.Contains(TDiscardKind::dkSwap);
  hibernationEnabled_ = base.DiscardKinds.Contains(TDiscardKind::dkHibernation);
  verify_ = settings_.Verify;
  // Comes last because planning reads the choices set above.
  Plan(true, true);
}

std::string TTrimDialogModel::FolderText() const {
  // Taken as unsigned so that the bytes of UTF-8 letters, 0x80 and up, do not count as negative
  // and get trimmed as if they were spaces.
  const auto isSpace = [](unsigned char c) { return c <= 0x20 || c == 0x7F; };
  size_t first = 0, last = folderRaw_.size();
  while (first < last && isSpace(folderRaw_[first])) ++first;
  while (last > first && isSpace(folderRaw_[last - 1])) --last;
  // Text made up only of blanks leaves both ends equal and gives an empty string, which Plan
  // rejects for copies.
  return folderRaw_.substr(first, last - first);
}

void TTrimDialogModel::SetReplace(bool replace) {
  replace_ = replace;
  Plan(true, true);
}

void TTrimDialogModel::SetFolderText(const std::string& text) {
  folderRaw_ = text;
  Plan(false, false);
}

void TTrimDialogModel::FolderEditingDone() { Plan(true, true); }

void TTrimDialogModel::Reactivated() { Plan(true, true); }

void TTrimDialogModel::SetPageSwap(bool discard) {
  pageSwap_ = discard;
  Plan(true, true);
}

void TTrimDialogModel::SetHibernation(bool discard) {
  hibernation_ = discard;
  Plan(true, true);
}

void TTrimDialogModel::SetVerify(bool verify) {
  // In replace mode the box shows ticked and cannot change; the copies' choice is kept.
  if (replace_) return;
  verify_ = verify;
  Plan(true, true);
}

void TTrimDialogModel::FolderChosen(const std::string& folder) {
  SetFolderText(folder);
  // The text has to be stored first; this second planning adds the file and space checks that
  // typing leaves out.
  Plan(true, true);
}

// Clears both messages, plans the targets, then looks at space only if no error was found, so a
// name collision is reported ahead of a lack of room.
void TTrimDialogModel::Plan(bool checkFiles, bool checkSpace) {
  error_.clear();
  warning_.clear();
  const std::string folder = FolderText();
  if (replace_) {
    targets_ = runner_.PlanTargets(items_, true, "", checkFiles);
  } else if (!folder.empty() && folder[0] == '/') {
    targets_ = runner_.PlanTargets(items_, false, folder, checkFiles);
    error_ = CollisionText(targets_);
  } else {
    // Targets of an earlier folder must not stay behind a path that is empty or relative.
    targets_.clear();
    error_ = Tr("Enter the full path of the folder the copies go to.");
  }
  const TDiscardSelection discards = MakeDiscards(pageSwap_, hibernation_);
  if (error_.empty()) {
    // Names the choices a space report belongs to, for example "0|/srv/a|1|0". Typing another
    // folder hides the report's messages; typing the old one again brings them back without asking
    // the disks.
    const std::string key =
        Format("%d|%s|%d|%d", {replace_ ? 1 : 0, folder, pageSwap_ ? 1 : 0, hibernation_ ? 1 : 0});
    if (checkSpace) {
      runner_.SpaceCheck(spaceReport_, targets_, replace_, discards);
      spaceKey_ = key;
      ++spaceChecks_;
    }
    // After a change without a check the space messages wait for the next check.
    if (spaceKey_ == key) {
      error_ = NoSpaceText(spaceReport_);
      warning_ = TightSpaceText(spaceReport_);
    }
  }
  // Counted even when there is an error, since the notes page shows the totals beside it.
  totals_ = runner_.Totals(discards, &items_);
}

std::string TTrimDialogModel::NotesPage(const std::string& fontCss) const {
  return NotesHtml(totals_, replace_, error_, warning_, fontCss);
}

bool TTrimDialogModel::Accept() {
  if (!replace_) {
    const std::string folder = FolderText();
    std::error_code ec;
    // Made before planning, so that the plan and the space check look at a folder that exists. The
    // second test also catches a path that names something other than a folder.
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
      ShowErrorWithDetail(Tr("Cannot create the folder %s."), {folder}, "");
      return false;
    }
    Plan(true, true);
    // The fresh check may find a collision or a full disk that was not there when OK was pressed.
    if (!OkEnabled()) return false;
    std::string argument;
    const std::string prompt = ReplacePrompt(targets_, argument);
    // An empty prompt means there is nothing to ask about.
    if (!prompt.empty() && !ConfirmFormat(prompt, {argument}, Tr("Replace"), Tr("Cancel"))) return false;
  }
  settings_.Replace = replace_;
  // In replace mode the folder stored earlier stays, even if the field was edited in between.
  if (!replace_) settings_.OutputFolder = FolderText();
  settings_.DiscardPageAndSwap = pageSwap_;
  settings_.DiscardHibernation = hibernation_;
  // Stores the choice made for copies, not the tick that replace mode forces on.
  settings_.Verify = verify_;
  settings_.Save();  // a failed save does not stop the trim
  return true;
}

}  // namespace pelmor::gui
