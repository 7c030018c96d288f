#pragma once
// The trim dialog's rules, apart from its window: the choices (replace or copies into a
// folder, the discard boxes, verification), planning the outputs and checking space as the
// person edits, the notes page, whether OK may be pressed, and what pressing it does
// (the folder made, the question before existing copies are replaced, the choices stored).
// The window shows these fields and forwards each change; it decides nothing itself.
#include <string>

#include "engine/trim/jobs.h"
#include "engine/trim/runner.h"
#include "engine/trim/space.h"
#include "gui/settings.h"

namespace pelmor::gui {

class TTrimDialogModel {
 public:
  // Neither is owned; both outlive the dialog.
  TTrimDialogModel(TJobRunner& runner, TSettings& settings);

  // Takes the images, sets the captions and the stored choices, then plans (the files already
  // in the folder and the space checked).
  void Prepare(const TImageItemList& items);

  // Changes the person makes (each plans again; the change handlers of a window that is
  // setting its controls itself must not call them).
  void SetReplace(bool replace);
  // Typing: the names are planned again at every keystroke; neither the files already in the
  // folder nor the space are checked.
  void SetFolderText(const std::string& text);
  // The folder field was left: the files in the folder and the space checked.
  void FolderEditingDone();
  void SetPageSwap(bool discard);
  void SetHibernation(bool discard);
  void SetVerify(bool verify);  // the copies' choice; in replace mode the box is fixed on
  // The dialog became active again: the person may have cleared what was in the way (or
  // filled the disk) meanwhile, so the files in the folder and the space are checked again.
  void Reactivated();
  // A folder chosen in the folder dialog.
  void FolderChosen(const std::string& folder);

  // OK pressed: for copies the folder is made (with its parents), the plan is checked
  // against the files in it and the person asked before copies are replaced; then the
  // choices are stored. False keeps the dialog open (the notes or a message say why).
  bool Accept();

  // What the window shows.
  const std::string& WhatLabel() const { return whatLabel_; }
  const std::string& PageSwapCaption() const { return pageSwapCaption_; }
  const std::string& HibernationCaption() const { return hibernationCaption_; }
  bool Replace() const { return replace_; }
  const std::string& FolderRaw() const { return folderRaw_; }
  // The folder without surrounding spaces and control characters.
  std::string FolderText() const;
  bool FolderEnabled() const { return !replace_; }  // the field, Browse and the verify box
  bool VerifyTicked() const { return replace_ || verify_; }
  bool PageSwap() const { return pageSwap_; }
  bool PageSwapEnabled() const { return pageSwapEnabled_; }
  bool Hibernation() const { return hibernation_; }
  bool HibernationEnabled() const { return hibernationEnabled_; }
  bool OkEnabled() const { return error_.empty(); }
  const std::string& ErrorText() const { return error_; }
  const std::string& WarningText() const { return warning_; }
  // The targets of the last planning: what the main window starts after OK.
  const TTrimTargetArray& Targets() const { return targets_; }
  // The notes page with the window's font rule.
  std::string NotesPage(const std::string& fontCss) const;
  // Space checks made so far (each asks every target volume for its free space).
  int SpaceChecks() const { return spaceChecks_; }

 private:
  void Plan(bool checkFiles, bool checkSpace);

  TJobRunner& runner_;
  TSettings& settings_;
  TImageItemList items_;
  std::string whatLabel_, pageSwapCaption_, hibernationCaption_;
  bool replace_ = true;
  std::string folderRaw_;
  bool pageSwap_ = false, pageSwapEnabled_ = false;
  bool hibernation_ = false, hibernationEnabled_ = false;
  bool verify_ = true;
  TTrimTargetArray targets_;
  TSpaceReport spaceReport_;
  std::string spaceKey_;
  std::string error_, warning_;
  TJobTotals totals_;
  int spaceChecks_ = 0;
};

}  // namespace pelmor::gui
