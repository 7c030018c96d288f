#include "engine/trim/recover.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "engine/containers/open.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"

namespace pelmor {

namespace {

// What a dry run of the recovery takes for given instead of looking.
struct TAssumed {
  bool NoRunLocks = false;  // the run asking holds the image's lock, which recover would not see
  bool ImageMovedAway = false;  // the image's own file is gone, as the user was told to do
  // Where the dry run names the path its refusal is about: the one in the way of a run.
  std::string* Obstacle = nullptr;
  // The refusal is told to a trim or batch run, not to recover: once the obstacle is
  // moved, that run is the one to start again.
  bool ForRun = false;
};

// What to do once the obstacle a refusal names is moved.
std::string RunAgain(const TAssumed& assumed) {
  return assumed.ForRun ? "run the same command again" : "run recover again";
}

// The recovery; with dryRun, only its checks: it raises what the recovery would raise
// before changing anything, and changes nothing.
int Recover(const std::string& image, const TSwapStepHook& hook, bool dryRun,
            const TAssumed& assumed = {});

[[noreturn]] void RaiseNotOpened(const std::string& image, const std::string& why,
                                 const std::string& old) {
  throw EIOError(Format("%s is in place but cannot be opened (%s); %s, holding the files it "
                        "replaced, was left alone",
                        {image, why, old}));
}

// The disk in place must be a usable disk before the files it replaced are deleted. For a
// disk of one file it must also be the trimmed copy of the file set aside: the same
// format and the same virtual size.
void CheckDiskInPlace(const std::string& image, const std::string& old, bool oneFile) {
  int64_t size = 0;
  TContainerFormat format = TContainerFormat::cfAuto;
  try {
    std::unique_ptr<TContainer> disk = OpenImage(image, TContainerFormat::cfAuto);
    size = disk->VirtualSize();
    format = disk->Format();
  } catch (const EPmrError& e) {
    RaiseNotOpened(image, e.Message(), old);
  }
  if (!oneFile) return;
  int64_t oldSize = 0;
  try {
    // The work name has no image extension: open it as the format the trim kept.
    std::unique_ptr<TContainer> original = OpenImage(old, format);
    oldSize = original->VirtualSize();
  } catch (const EPmrError& e) {
    throw EIOError(Format("%s is in place, but %s, the image it replaced, cannot be opened to "
                          "compare them (%s); %s was left alone",
                          {image, old, e.Message(), old}));
  }
  if (oldSize != size)
    throw EIOError(Format("%s is in place, but its virtual size of %d bytes differs from the %d "
                          "bytes of %s, the image it replaced; %s was left alone",
                          {image, size, oldSize, old, old}));
}

void RefuseWhileARunHoldsIt(const std::string& image) {
  RefuseWhileBeingWritten(image, ". Nothing was changed");
  if (IsHeldByRun(image))
    throw EIOError(TReasonKind::rkInUse,
                   Format("%s is being trimmed by another run; wait for it to finish. Nothing "
                          "was changed",
                          {image}));
}

// Which file is which, for a message that keeps them all.
std::string WhereTheDisksAre(const std::string& old, const std::string& temp,
                             const std::string& name) {
  std::string text = IsFilePath(old) ? Format("the original disk is %s", {old})
                                     : Format("the original disk's files are in %s", {old});
  if (IsFilePath(temp))
    text += Format(", the trimmed copy is %s", {temp});
  else if (IsFilePath(temp + "/" + name))
    text += Format(", the trimmed disk's files are in %s", {temp});
  return text;
}

// The disk in place must be the trimmed disk the swap recorded (or the one this recovery
// moved in), and what is set aside the original the swap recorded: a disk put there by
// someone else (a restored backup, say) is no reason to delete the work files.
void CheckDiskIdentity(const std::string& image, const std::string& old, bool oneFile,
                       const TFileStamp& movedIn, const TAssumed& assumed) {
  const std::string name = LastComponent(image);
  const std::string temp = image + TempSuffix;
  const std::string recordPath = oneFile ? image + RecordSuffix : temp + "/" + CommitMarkerName;
  const std::string oldMain = oneFile ? old : old + "/" + name;
  TSwapRecord record;
  const bool recorded = ReadSwapRecord(recordPath, record);
  const TFileStamp inPlace = StampOf(image);
  // Moving the disk in place away is advised only when recover would then act, and says
  // which disk it would put back.
  int afterMove = 0;
  std::string whyNot;
  bool whyNotNamesObstacle = false;
  try {
    TAssumed moved = assumed;
    moved.ImageMovedAway = true;
    moved.Obstacle = nullptr;  // a question of its own, not the refusal being explained
    afterMove = Recover(image, {}, true, moved);
  } catch (const EPmrError& e) {
    whyNot = e.Message();
    whyNotNamesObstacle = e.Reason() == TReasonKind::rkInTheWay;
  }
  std::string advice;
  if (whyNot.empty() && (afterMove == 2 || afterMove == 3)) {
    // A run was never a recovery: it is told to start one.
    advice = Format("Nothing was deleted: %s. Move %s elsewhere and %s to %s, or, if %s is "
                    "the disk you want, delete the work files by hand",
                    {WhereTheDisksAre(old, temp, name), image,
                     assumed.ForRun ? "run pelmor recover " + image : std::string("run recover again"),
                     afterMove == 2 ? "get the original back" : "put the trimmed disk in place",
                     image});
  } else {
    advice = Format("Nothing was deleted, and moving %s elsewhere would not bring a disk "
                    "back: %s",
                    {image, whyNot.empty() ? std::string("recover would find none to put there")
                                           : whyNot});
    // What stands in the way is then what was set aside, which holds no disk to put back;
    // unless the reason names a path to move itself, say what to do with it.
    if (!whyNotNamesObstacle)
      advice += Format(". Move %s elsewhere (or delete it if it is not needed) and %s",
                       {old, RunAgain(assumed)});
  }
  if (movedIn.Present) {
    if (!SameStamp(movedIn, inPlace))
      throw EIOError(TReasonKind::rkInTheWay,
                     Format("%s is not the trimmed disk just moved into place. %s",
                            {image, advice}));
  } else if (!recorded) {
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s is in place, but no swap record (%s) shows that it is the trimmed "
                          "disk. %s",
                          {image, recordPath, advice}));
  } else if (!SameStamp(record.Trimmed, inPlace)) {
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s is not the trimmed disk the interrupted trim put there. %s",
                          {image, advice}));
  }
  // The clean-up deletes the old main file first: pieces without it are no disk.
  if (recorded && IsFilePath(oldMain) && !SameStamp(record.Original, StampOf(oldMain)))
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s is not the original disk the interrupted trim set aside. %s",
                          {oldMain, advice}));
}

// Records are deleted by a recovery; a file at a record's name that is none of ours may be
// someone's own, and then nothing is done.
void RefuseForeignRecords(const std::string& image, std::string* obstacle) {
  for (const auto& [path, run] : {std::pair<std::string, bool>{image + RecordSuffix, false},
                                  std::pair<std::string, bool>{image + RunRecordSuffix, true}})
    if (!IsOwnRecordFile(path, run)) {
      if (obstacle) *obstacle = path;
      throw EIOError(TReasonKind::rkInTheWay,
                     NotOurRecordMessage(path) +
                         "; it was kept and nothing was changed. Move it elsewhere (or delete "
                         "it if it is not needed) and try again");
    }
}

// What is set aside goes back under the image's name only when a trim of ours set it
// aside: the swap record of a one-file swap names it, or (no such record, or a swap of
// several files before its marker) the run's own work copy lies beside it; and a file must
// open as a disk. Else it may be someone's own file or folder and stays where it is.
void CheckSetAsideIsOurs(const std::string& image, const std::string& chosen, bool oneFile,
                         const TAssumed& assumed) {
  const std::string old = image + OldSuffix;
  const std::string recordPath = image + RecordSuffix;
  std::string why;
  TSwapRecord record;
  if (oneFile && ReadSwapRecord(recordPath, record)) {
    if (!SameStamp(record.Original, StampOf(chosen)))
      why = Format("the swap record (%s) names another file as the disk set aside", {recordPath});
  } else if (!PathExists(image + TempSuffix)) {
    why = oneFile ? Format("no swap record (%s) shows that a trim set it aside", {recordPath})
                  : Format("no work copy of a trim (%s) lies beside it to show that a trim set "
                           "it aside",
                           {image + TempSuffix});
  }
  // A file set aside must open as a disk. (The main file of several may not open where it
  // lies: the swap sets it aside before the pieces it names.)
  if (why.empty() && oneFile) {
    try {
      // A work name has no image extension: the image's name says the format.
      (void)OpenImage(chosen, FormatFromExtension(image));
    } catch (const EPmrError& e) {
      why = Format("%s does not open as a disk (%s)", {chosen, e.Message()});
    }
  }
  if (!why.empty())
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s was kept: %s, so it may hold someone's files. Nothing was "
                          "changed; move it elsewhere (or delete it if it is not needed) and %s",
                          {old, why, RunAgain(assumed)}));
}

}  // namespace

bool IsHeldByRun(const std::string& image) {
  const std::string resolved = ResolveImageLink(image);
  const std::string name = LastComponent(resolved);
  const std::string old = resolved + OldSuffix;
  const std::string temp = resolved + TempSuffix;
  for (const auto& path :
       {resolved, old, old + "/" + name, temp, temp + "/" + name, resolved + RunRecordSuffix})
    if (IsLockedByRun(path)) return true;
  return false;
}

void RefuseWhileBeingWritten(const std::string& image, const std::string& tail) {
  const std::string resolved = ResolveImageLink(image);
  // A copy still being written: its work copy is no leftover.
  if (IsLockedByRun(resolved + RunRecordSuffix) && !IsLockedByRun(resolved))
    throw EIOError(TReasonKind::rkInUse,
                   Format("%s is being written by another trim; wait for it to finish%s",
                          {resolved + TempSuffix, tail}));
}

TLeftover InterruptedLeftoverOf(const std::string& image) {
  if (IsHeldByRun(image)) return TLeftover::loNone;
  TLeftover leftover = LeftoverOf(image);
  if (leftover == TLeftover::loNone) {
    // No work path, but records a kill in the swap's last clean-up left beside the disk
    // in place: the recovery removes them too.
    const std::string resolved = ResolveImageLink(image);
    if (!PathExists(resolved + RecordSuffix) && !PathExists(resolved + RunRecordSuffix))
      return TLeftover::loNone;
    leftover = TLeftover::loRecords;
  }
  // A work name that recover would keep (someone's own file or folder, say) is no
  // leftover of ours to send the user to recover for.
  if (leftover != TLeftover::loNone && !WhyRecoverWouldRefuse(image).empty())
    return TLeftover::loNone;
  return leftover;
}

std::vector<std::string> ListFolderFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) isFolder = IsFolderPath(folder + "/" + name);
    if (isFolder)
      throw EIOError(TReasonKind::rkInTheWay,
                     Format("%s holds a folder, %s, which no trim put there; nothing was changed",
                            {folder, name}));
    names.push_back(name);
  }
  return names;
}

bool RunStepOrFail(TSwapStep step, const std::string& source, const std::string& target,
                   const TSwapStepHook& hook) {
  const TStepResult result = RunSwapStep(step, source, target, hook);
  if (result.Done()) return true;
  if (!target.empty())
    throw EIOError(
        Format("Cannot %s %s to %s: %s", {SwapStepVerb(step), source, target, result.Error}));
  throw EIOError(Format("Cannot %s %s: %s", {SwapStepVerb(step), source, result.Error}));
}

void DeleteWorkFile(const std::string& path, const TSwapStepHook& hook) {
  RunStepOrFail(TSwapStep::ssDelete, path, "", hook);
}

std::string RecoverableFileOf(const std::string& image) {
  const std::string resolved = ResolveImageLink(image);
  const std::string temp = resolved + TempSuffix;
  const std::string old = resolved + OldSuffix;
  const std::string name = LastComponent(resolved);
  if (IsFilePath(old)) return old;
  const std::string chosen = IsFilePath(temp + "/" + CommitMarkerName) ? temp + "/" + name
                                                                       : old + "/" + name;
  return IsFilePath(chosen) ? chosen : std::string();
}

namespace {

// The files of a work folder, each of whose names is free beside the image (the image's
// own name counts as free when its file is taken to be gone).
std::vector<std::string> FilesFreeToMove(const std::string& folder, const std::string& image,
                                         bool imageGone = false, std::string* obstacle = nullptr) {
  const std::string target = FolderPrefixOf(image);
  const std::string name = LastComponent(image);
  std::vector<std::string> names = ListFolderFiles(folder);
  for (const auto& entry : names) {
    if (entry == CommitMarkerName || (imageGone && entry == name)) continue;
    if (PathExists(target + entry)) {
      if (obstacle) *obstacle = target + entry;
      throw EIOError(TReasonKind::rkInTheWay,
                     Format("%s is in the way of the file of that name in %s; nothing was changed",
                            {target + entry, folder}));
    }
  }
  return names;
}

}  // namespace

void MoveFilesIntoPlace(const std::string& folder, const std::string& image,
                        const TSwapStepHook& hook) {
  const std::string target = FolderPrefixOf(image);
  const std::string name = LastComponent(image);
  const std::vector<std::string> names = FilesFreeToMove(folder, image);
  for (const auto& entry : names) {
    if (entry == name || entry == CommitMarkerName) continue;
    RunStepOrFail(TSwapStep::ssMove, folder + "/" + entry, target + entry, hook);
  }
  RunStepOrFail(TSwapStep::ssMove, folder + "/" + name, image, hook);
}

void RemoveWorkPath(const std::string& path, const std::string& firstName,
                    const TSwapStepHook& hook) {
  if (IsFilePath(path)) {
    DeleteWorkFile(path, hook);
    return;
  }
  if (!IsFolderPath(path)) return;
  const std::vector<std::string> names = ListFolderFiles(path);
  if (std::find(names.begin(), names.end(), firstName) != names.end())
    DeleteWorkFile(path + "/" + firstName, hook);
  for (const auto& name : names)
    if (name != firstName) DeleteWorkFile(path + "/" + name, hook);
  RunStepOrFail(TSwapStep::ssRemoveFolder, path, "", hook);
}

namespace {

int Recover(const std::string& image, const TSwapStepHook& hook, bool dryRun,
            const TAssumed& assumed) {
  // Work files lie beside the file a symbolic link points to.
  const std::string resolved = ResolveImageLink(image);
  const std::string temp = resolved + TempSuffix;
  const std::string old = resolved + OldSuffix;
  const std::string recordPath = resolved + RecordSuffix;
  const std::string runPath = resolved + RunRecordSuffix;
  const std::string name = LastComponent(resolved);
  const bool leftover = LeftoverOf(resolved) != TLeftover::loNone;
  // A folder at a record's name is no record either: it is named and kept below.
  if (!leftover && !PathExists(recordPath) && !PathExists(runPath)) return 0;
  // The path a refusal below is about, for a run that names what is in its way.
  auto blame = [&](const std::string& path) {
    if (assumed.Obstacle) *assumed.Obstacle = path;
  };
  if (!assumed.NoRunLocks) RefuseWhileARunHoldsIt(resolved);
  RefuseForeignRecords(resolved, assumed.Obstacle);
  if (!leftover) {
    if (dryRun) return 1;
    // The swap was done and only its records were left.
    if (IsFilePath(recordPath)) DeleteWorkFile(recordPath, hook);
    if (IsFilePath(runPath)) DeleteWorkFile(runPath, hook);
    return 1;
  }
  // A file or folder under the work copy's name is deleted (or moved into place) only when
  // a record proves that a run of ours made it: it may be someone's own.
  std::string why;
  blame(temp);
  if (PathExists(temp) && !IsOwnWorkCopy(resolved, &why))
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s was kept: %s, so it may hold someone's files. Nothing was "
                          "changed; move it elsewhere (or delete it if it is not needed) and %s",
                          {temp, why, RunAgain(assumed)}));
  // Only the swap of several files makes a folder under the set-aside name; it sets the
  // disk's main file aside first and removes that folder before its own work folder. With
  // no work folder of ours beside it, a folder that is empty, or that lacks the main file
  // of a disk that is gone, proves nothing and may be someone's own. (Other folders are
  // kept by the checks below, with the disk in place or not.)
  blame(old);
  const bool imageGone = assumed.ImageMovedAway || !IsFilePath(resolved);
  if (IsFolderPath(old) && !IsFolderPath(temp) &&
      (ListFolderFiles(old).empty() || (imageGone && !IsFilePath(old + "/" + name))))
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s was kept: no work folder of a trim (%s) lies beside it to show "
                          "that a trim made it, so it may hold someone's files. Nothing was "
                          "changed; move it elsewhere (or delete it if it is not needed) and %s",
                          {old, temp, RunAgain(assumed)}));

  int result = 1;
  TFileStamp movedIn;  // the trimmed main file, when this recovery moves it in itself
  if (imageGone) {
    const std::string chosen = RecoverableFileOf(resolved);
    if (chosen == old) {
      CheckSetAsideIsOurs(resolved, old, true, assumed);
      if (dryRun) return 2;
      if (int e = RenameNoReplace(old, resolved))
        throw EIOError(Format("Cannot rename %s back to %s: %s", {old, resolved, SysErrorMessage(e)}));
      SyncFolderOf(resolved);
      result = 2;
    } else if (!chosen.empty()) {
      const std::string folder = chosen.substr(0, chosen.size() - name.size() - 1);
      if (folder == temp) movedIn = StampOf(chosen);
      else CheckSetAsideIsOurs(resolved, chosen, false, assumed);
      if (dryRun) {
        (void)FilesFreeToMove(folder, resolved, assumed.ImageMovedAway, assumed.Obstacle);
        blame(old);
        (void)ListFolderFiles(old);
        blame(temp);
        (void)ListFolderFiles(temp);
        return folder == temp ? 3 : 2;
      }
      MoveFilesIntoPlace(folder, resolved, hook);
      result = folder == temp ? 3 : 2;
    } else {
      blame(temp);
      if (IsFilePath(temp + "/" + CommitMarkerName))
        throw EIOError(Format("%s does not hold %s; nothing was changed", {temp, name}));
      blame(old);
      if (!ListFolderFiles(old).empty())
        throw EIOError(Format("%s does not hold %s; nothing was changed", {old, name}));
      result = 4;
    }
  }

  if (result != 4) {
    blame(old);  // what the disk in place must prove it replaced
    const bool oldFile = IsFilePath(old);
    const bool oldFolderFull = !oldFile && !ListFolderFiles(old).empty();
    if (oldFile || oldFolderFull) {
      // The disk in place replaced files that are still set aside: delete them only once it
      // is proven to be the trimmed disk, opens (and, for one file, is the trimmed copy of
      // the original) and is on disk.
      CheckDiskIdentity(resolved, old, oldFile, movedIn, assumed);
      CheckDiskInPlace(resolved, old, oldFile);
      if (dryRun) return result;
      int e = SyncFile(resolved);
      if (e == 0) e = SyncFolderOf(resolved);
      if (e)
        throw EIOError(Format("Cannot flush %s: %s; %s, holding the files it replaced, was left "
                              "alone",
                              {resolved, SysErrorMessage(e), old}));
    }
  }
  if (dryRun) {
    // What the removal would refuse.
    blame(old);
    (void)ListFolderFiles(old);
    blame(temp);
    (void)ListFolderFiles(temp);
    return result;
  }
  RemoveWorkPath(old, name, hook);
  RemoveWorkPath(temp, CommitMarkerName, hook);
  if (IsFilePath(recordPath)) DeleteWorkFile(recordPath, hook);
  // Last: until the work copy is gone it proves whose the copy is.
  if (IsFilePath(runPath)) DeleteWorkFile(runPath, hook);
  return result;
}

}  // namespace

int RecoverInterruptedTrim(const std::string& image, const TSwapStepHook& hook, bool forRun) {
  TAssumed assumed;
  assumed.ForRun = forRun;
  return Recover(image, hook, false, assumed);
}

std::string WhyRecoverWouldRefuse(const std::string& image, bool heldByThisRun,
                                  std::string* inTheWay, bool forRun, TReasonKind* reason) {
  if (reason) *reason = TReasonKind::rkOther;
  try {
    TAssumed assumed;
    assumed.NoRunLocks = heldByThisRun;
    assumed.Obstacle = inTheWay;
    assumed.ForRun = forRun;
    (void)Recover(image, {}, true, assumed);
  } catch (const EPmrError& e) {
    if (reason) *reason = e.Reason();
    return e.Message();
  }
  return {};
}

}  // namespace pelmor
