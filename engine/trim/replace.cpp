#include "engine/trim/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "engine/containers/open.h"
#include "engine/containers/vmdkname.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"
#include "engine/core/imagefile.h"
#include "engine/trim/recover.h"

namespace pelmor {

namespace {

using TFileStamps = std::vector<TFileStamp>;

// Adds the stamp of each path not stamped yet (the first stamp of a file is kept).
void AddStamps(TFileStamps& stamps, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const bool known = std::any_of(stamps.begin(), stamps.end(),
                                   [&](const TFileStamp& s) { return s.Path == path; });
    if (!known) stamps.push_back(StampOf(path));
  }
}

[[noreturn]] void RefuseSwap(const TTrimReport& report, const std::string& workPath,
                             TReasonKind reason, const std::string& message) {
  DeleteOutputAndFolder(report, workPath);
  throw EIOError(reason, message);
}

// Everything that must hold just before the first file moves: the new files and their
// folders are on disk, they carry the old files' owner and permission bits, and nobody
// has taken or changed the files being replaced since the trim began. A refusal deletes
// the trimmed copy and leaves the destination as it is.
void PrepareSwap(const TTrimReport& report, const std::string& destination,
                 const std::vector<std::string>& oldFiles, const TFileStamps& stamps) {
  const std::string folder = FolderPrefixOf(destination);
  const std::string work = destination + TempSuffix;
  const std::vector<std::string>& newFiles = report.Rebuild.OutputFiles;

  // Owner and permission bits: a new file takes those of the old file of its name, else
  // those of the old main file.
  const TFileStamp mainStamp = StampOf(folder + (oldFiles.empty() ? "" : oldFiles[0]));
  // The writer flushed every file; only one whose owner or permissions change here is
  // flushed again.
  std::vector<std::string> changed;
  for (const auto& file : newFiles) {
    TFileStamp model = mainStamp;
    const std::string name = LastComponent(file);
    if (std::find(oldFiles.begin(), oldFiles.end(), name) != oldFiles.end())
      model = StampOf(folder + name);
    if (!model.Present) continue;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      const int e = errno;
      RefuseSwap(report, work, TReasonKind::rkIo,
                 Format("Cannot read %s: %s; %s is unchanged", {file, SysErrorMessage(e), destination}));
    }
    bool owned = false;
    if (st.st_uid != model.Owner || st.st_gid != model.Group) {
      if (::chown(file.c_str(), model.Owner, model.Group) != 0) {
        const int e = errno;
        RefuseSwap(report, work, TReasonKind::rkIo,
                   Format("Cannot give %s the owner of %s: %s; %s is unchanged",
                          {file, model.Path, SysErrorMessage(e), destination}));
      }
      owned = true;
    }
    // After chown, which may clear set-id bits.
    if (owned || (st.st_mode & 07777) != (model.Mode & 07777)) {
      if (::chmod(file.c_str(), model.Mode & 07777) != 0) {
        const int e = errno;
        RefuseSwap(report, work, TReasonKind::rkIo,
                   Format("Cannot give %s the permissions of %s: %s; %s is unchanged",
                          {file, model.Path, SysErrorMessage(e), destination}));
      }
      changed.push_back(file);
    }
  }

  for (const auto& file : changed)
    if (int e = SyncFile(file))
      RefuseSwap(report, work, TReasonKind::rkIo,
                 Format("Cannot flush %s: %s; %s is unchanged", {file, SysErrorMessage(e), destination}));
  // The folders holding the new files (one work folder, however many pieces).
  std::vector<std::string> folders;
  for (const auto& file : newFiles) {
    if (std::find(folders.begin(), folders.end(), FolderOf(file)) != folders.end()) continue;
    folders.push_back(FolderOf(file));
    if (int e = SyncFolderOf(file))
      RefuseSwap(report, work, TReasonKind::rkIo,
                 Format("Cannot flush the folder of %s: %s; %s is unchanged",
                        {file, SysErrorMessage(e), destination}));
  }
  if (int e = SyncFolderOf(destination))
    RefuseSwap(report, work, TReasonKind::rkIo,
               Format("Cannot flush the folder of %s: %s; %s is unchanged",
                      {destination, SysErrorMessage(e), destination}));

  // Last of all, as close to the first rename as possible.
  for (const auto& stamp : stamps) {
    if (IsFileInUse(stamp.Path))
      RefuseSwap(report, work, TReasonKind::rkInUse,
                 Format("%s was opened by another program during the trim; it was left as it "
                        "is and the trimmed copy was deleted",
                        {stamp.Path}));
    if (!SameStamp(stamp, StampOf(stamp.Path)))
      RefuseSwap(report, work, TReasonKind::rkInUse,
                 Format("%s changed during the trim; it was left as it is and the trimmed "
                        "copy was deleted",
                        {stamp.Path}));
  }
}

}  // namespace

std::string LeftoverName(TLeftover leftover) {
  switch (leftover) {
    case TLeftover::loNone: return "none";
    case TLeftover::loTemp: return "temp";
    case TLeftover::loOld: return "old";
    case TLeftover::loBoth: return "both";
    case TLeftover::loRecords: return "records";
  }
  return "none";
}

TLeftover LeftoverOf(const std::string& image) {
  const std::string resolved = ResolveImageLink(image);
  const bool temp = PathExists(resolved + TempSuffix);
  const bool old = PathExists(resolved + OldSuffix);
  if (temp && old) return TLeftover::loBoth;
  if (temp) return TLeftover::loTemp;
  if (old) return TLeftover::loOld;
  return TLeftover::loNone;
}

void DeleteOutputAndFolder(const TTrimReport& report, const std::string& folder) {
  DeleteOutputFiles(report.Rebuild.OutputFiles);
  ::rmdir(folder.c_str());
}

void CheckNothingInTheWay(const std::string& destination, const std::vector<std::string>& newNames,
                          const std::vector<std::string>& oldFiles) {
  const std::string folder = FolderPrefixOf(destination);
  for (size_t i = 0; i < newNames.size(); ++i) {
    const std::string& name = newNames[i];
    if (i < oldFiles.size() && oldFiles[i] == name) continue;
    if (PathExists(folder + name) &&
        std::find(oldFiles.begin(), oldFiles.end(), name) == oldFiles.end())
      throw EDeclined(TReasonKind::rkInTheWay,
                      Format("%s is in the way and is no part of the disk being replaced; "
                             "remove it, or save a copy elsewhere",
                             {folder + name}));
  }
}

namespace {

void ProbeReplaceable(const std::string& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseFileError("replace", file);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    RaiseFileError("replace", file, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EDeclined(TReasonKind::rkNotImage, Format("%s is not a regular file", {file}));
  }
  int e = 0;
  CountLockTaken();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EINVAL &&
      errno != EOPNOTSUPP)
    e = errno == EWOULDBLOCK ? EAGAIN : errno;
  if (e == 0) e = ProbeRecordLocks(fd);
  ::close(fd);
  if (e) RaiseFileError("replace", file, e);
}

}  // namespace

void CheckReplaceable(const std::string& file, bool withDescriptor) {
  ProbeReplaceable(file);
  // A run reading a split disk locks its descriptor only; a piece stands behind it.
  std::string descriptor;
  if (withDescriptor && VmdkPieceDescriptorName(file, descriptor) &&
      IsVmdkDescriptorFile(descriptor))
    ProbeReplaceable(descriptor);
}

std::vector<std::string> ExistingOutputFiles(const std::string& output) {
  if (!IsDescriptorFile(output)) return {output};
  try {
    std::unique_ptr<TContainer> disk = OpenImage(output, TContainerFormat::cfAuto);
    return disk->Files();
  } catch (const EPmrError& e) {
    throw EDeclined(TReasonKind::rkInTheWay,
                    Format("%s is a split disk that cannot be read (%s); delete it and its "
                           "pieces first, or save the copy elsewhere",
                           {output, e.Message()}));
  }
}

std::unique_ptr<TTrimReport> TrimIntoWorkFolder(const TContainer& container,
                                                const std::string& destination,
                                                const std::vector<std::string>& oldFiles,
                                                const TTrimOptions& options, TProgressSink* sink) {
  const std::string temp = destination + TempSuffix;
  const std::string outputName = temp + "/" + LastComponent(destination);
  TContainerFormat format;
  TContainerLayout layout;
  ResolveFormatLayout(outputName, options, container.Format(), container.Layout(), format, layout);
  const TContainerWriterClass& writerClass = WriterClassFor(format, layout);
  const std::vector<std::string> newNames =
      FileNamesOf(writerClass.FilesFor(outputName, destination, container.Info()));
  CheckNothingInTheWay(destination, newNames, oldFiles);
  // The folder is made once every check of the trim has passed, and is the work copy: the
  // run record names it before any file goes in.
  TTrimOptions inFolder = options;
  bool made = false;
  inFolder.BeforeOutput = [&] {
    if (options.BeforeOutput) options.BeforeOutput();
    if (::mkdir(temp.c_str(), 0777) != 0) {
      const int e = errno;
      throw EIOError(Format("Cannot make the folder %s: %s", {temp, SysErrorMessage(e)}));
    }
    made = true;
    if (options.OutputCreated) options.OutputCreated();
  };
  inFolder.OutputCreated = nullptr;
  try {
    return TrimImage(container, outputName, inFolder, destination, sink);
  } catch (...) {
    if (made) ::rmdir(temp.c_str());
    throw;
  }
}

void PutInPlace(TTrimReport& report, const std::string& destination,
                const std::vector<std::string>& oldFiles, bool replacing,
                const TSwapStepHook& hook, const std::vector<TFileStamp>* expected) {
  const std::string folder = FolderPrefixOf(destination);
  const std::string temp = destination + TempSuffix;
  const std::string old = destination + OldSuffix;
  const std::vector<std::string> newNames = FileNamesOf(report.Rebuild.OutputFiles);
  try {
    CheckNothingInTheWay(destination, newNames, oldFiles);
  } catch (...) {
    DeleteOutputAndFolder(report, temp);
    throw;
  }
  std::string error;
  std::string leftBehind;
  switch (SwapFiles(destination, oldFiles, newNames, error, leftBehind, hook, expected)) {
    case 0:
      report.LeftBehind = leftBehind;
      report.Output = destination;
      report.Rebuild.OutputFiles.clear();
      for (const auto& name : newNames) report.Rebuild.OutputFiles.push_back(folder + name);
      return;
    case 1:
      if (replacing)
        throw EIOError(Format("Cannot put the trimmed disk in place of %s: %s; the disk is "
                              "unchanged, the trimmed copy is in %s",
                              {destination, error, temp}));
      DeleteOutputAndFolder(report, temp);
      throw EIOError(Format("Cannot put the trimmed copy in place of %s: %s; the files there "
                            "are unchanged",
                            {destination, error}));
    case 3:
      DeleteOutputAndFolder(report, temp);
      throw EIOError(TReasonKind::rkInUse,
                     Format("%s; it was left as it is and the trimmed copy was deleted", {error}));
    default:
      throw EIOError(Format("Cannot put the trimmed disk in place of %s: %s; moving back failed "
                            "too. The original is in %s, the trimmed disk in %s: put the disk "
                            "back in order before using it",
                            {destination, error, old, temp}));
  }
}

namespace {

// Locks the destination for the whole run; a second run on it is told it is in use.
void LockDestination(TRunLock& lock, const std::string& destination) {
  switch (lock.Add(destination)) {
    case TRunLock::TResult::rLocked:
      return;
    case TRunLock::TResult::rHeldByRun:
      throw EIOError(TReasonKind::rkInUse,
                     Format("%s is being trimmed by another run; wait for it to finish",
                            {destination}));
    case TRunLock::TResult::rHeldByProgram:
      throw EIOError(TReasonKind::rkInUse,
                     Format("%s is in use: another program holds a lock on it", {destination}));
  }
}

// A piece reached through a symbolic link: the swap would replace the link and leave the
// file it names as it was (and a relative link points elsewhere once set aside). Such a
// disk is refused before anything is written.
void RefuseLinkedPieces(const std::vector<std::string>& files) {
  for (size_t i = 1; i < files.size(); ++i) {
    struct stat st {};
    if (::lstat(files[i].c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw EDeclined(TReasonKind::rkUnsupported,
                      Format("%s is a symbolic link; a disk whose pieces are links is not "
                             "replaced, as the swap would replace the link and leave the piece "
                             "it names. Save a trimmed copy under another name, or put the "
                             "piece itself in place of the link",
                             {files[i]}));
  }
}

constexpr char KeptAdvice[] =
    "; it was kept. Move it elsewhere (or delete it if it is not needed) and try again";

// Whether a record of a run of ours lies beside the destination: then its work files are
// an interrupted trim's, which recover explains, and not someone's own.
bool HasOwnRecord(const std::string& destination) {
  for (const auto& [suffix, run] : {std::pair<const char*, bool>{RecordSuffix, false},
                                    std::pair<const char*, bool>{RunRecordSuffix, true}}) {
    const std::string path = destination + suffix;
    if (PathExists(path) && IsOwnRecordFile(path, run)) return true;
  }
  return false;
}

// A user's file or folder at a work or record name, which recover would keep, stands in the
// way of the run: nothing is done and it is kept, as for a file at a record's name. With a
// record of ours beside it, the work files are an interrupted trim's and the caller explains.
void RefuseUsersFile(const std::string& destination, const std::string& path) {
  if (path.empty() || HasOwnRecord(destination)) return;
  if (path == destination + RecordSuffix || path == destination + RunRecordSuffix)
    throw EDeclined(TReasonKind::rkInTheWay, NotOurRecordMessage(path) + KeptAdvice);
  throw EDeclined(TReasonKind::rkInTheWay,
                  Format("%s is in the way and is not a work file of ours", {path}) + KeptAdvice);
}

// A work path beside the destination: recover is advised only when it would act on it;
// a file or folder there that recover would keep is named as in the way, with the reason.
// inPlace: the destination is the disk itself, whose lock this run holds already.
[[noreturn]] void RefuseLeftover(const std::string& destination, bool inPlace = false) {
  std::string left = PathExists(destination + TempSuffix) ? destination + TempSuffix
                                                          : destination + OldSuffix;
  std::string inTheWay;
  TReasonKind reason = TReasonKind::rkOther;
  const std::string why = WhyRecoverWouldRefuse(destination, inPlace, &inTheWay, true, &reason);
  if (reason == TReasonKind::rkInTheWay) RefuseUsersFile(destination, inTheWay);
  // The path recover would keep, not merely the first work path: a user who moves the
  // named path must move the obstacle, not the trim's own work copy.
  if (!inTheWay.empty()) left = inTheWay;
  if (why.empty() && inPlace)
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s or %s is left over from an interrupted trim; put the disk back in "
                          "order first",
                          {destination + TempSuffix, destination + OldSuffix}));
  if (why.empty())
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s is left over from an interrupted trim; pelmor recover %s "
                          "removes it",
                          {left, destination}));
  throw EIOError(TReasonKind::rkInTheWay,
                 Format("%s is in the way, and pelmor recover would not remove it: %s",
                        {left, why}));
}

// A file at a record's name that is no record of ours stays, and the run does not begin.
[[noreturn]] void RefuseForeignRecord(const std::string& path) {
  throw EDeclined(TReasonKind::rkInTheWay, NotOurRecordMessage(path) + KeptAdvice);
}

// Makes the destination's run record, which a run holds until its work copy is gone;
// without a record to make, only refuses what Begin would refuse.
void BeginRunRecord(TRunRecord* record, const std::string& destination) {
  switch (record ? record->Begin(destination) : TRunRecord::Probe(destination)) {
    case TRunRecord::TResult::rMade:
      return;
    case TRunRecord::TResult::rHeldByRun:
      throw EIOError(TReasonKind::rkInUse,
                     Format("%s is being written by another trim; wait for it to finish",
                            {destination + TempSuffix}));
    case TRunRecord::TResult::rLeftOver:
      RefuseLeftover(destination);
    case TRunRecord::TResult::rNotOurs:
      RefuseForeignRecord(destination + RunRecordSuffix);
  }
}

// The stamps of the old files, by position, for the swap's check of what it set aside.
std::vector<TFileStamp> StampsByName(const TFileStamps& stamps, const std::string& folder,
                                     const std::vector<std::string>& names) {
  std::vector<TFileStamp> ordered;
  for (const auto& name : names) {
    const std::string path = folder + name;
    auto found = std::find_if(stamps.begin(), stamps.end(),
                              [&](const TFileStamp& s) { return s.Path == path; });
    ordered.push_back(found != stamps.end() ? *found : StampOf(path));
  }
  return ordered;
}

}  // namespace

std::unique_ptr<TTrimReport> ReplaceInPlace(const std::string& image, const TTrimOptions& options,
                                            TProgressSink* sink) {
  if (options.Format != TContainerFormat::cfAuto)
    throw EPmrError("Replace mode keeps the source format; no output format may be given");
  if (options.Layout != TOutputLayout::olKeep)
    throw EPmrError("Replace mode keeps the source layout; no layout may be given");

  // Through a symbolic link the disk is replaced where the link points; the link stays.
  const std::string target = ResolveImageLink(image);
  const std::string temp = target + TempSuffix;
  // Before the leftover test: the work files of a run still going are not leftovers.
  TRunLock lock;
  LockDestination(lock, target);
  if (LeftoverOf(target) != TLeftover::loNone) RefuseLeftover(target, true);

  // The swap record's name must be free for the swap, or hold a record of ours.
  if (!IsOwnRecordFile(target + RecordSuffix, false)) RefuseForeignRecord(target + RecordSuffix);
  BeginRunRecord(nullptr, target);
  TRunRecord record;

  TTrimOptions used = options;
  used.Verify = true;
  used.DeclineWithoutData = true;
  used.InPlace = true;
  used.BeforeOutput = [&record, &target] { BeginRunRecord(&record, target); };
  used.OutputCreated = [&record] { record.NoteCreated(); };
  TFileStamps stamps;
  AddStamps(stamps, {target});  // before opening: a change during the open counts too
  std::unique_ptr<TTrimReport> report;
  std::vector<std::string> oldFiles;
  bool several = false;
  {
    std::unique_ptr<TContainer> container = OpenImage(target, TContainerFormat::cfAuto);
    const std::vector<std::string> files = container->Files();
    RefuseLinkedPieces(files);
    AddStamps(stamps, files);
    oldFiles = FileNamesOf(files);
    several = files.size() > 1;
    if (!several) {
      report = TrimImage(*container, temp, used, target, sink);
    } else {
      used.Format = container->Format();
      report = TrimIntoWorkFolder(*container, target, oldFiles, used, sink);
    }
  }

  if (SavedBytes(*report) < 1) {
    DeleteOutputAndFolder(*report, temp);
    throw EDeclined(TReasonKind::rkNothingToFree, NothingToFreeText);
  }
  report->InPlace = true;
  PrepareSwap(*report, target, oldFiles, stamps);
  // The new main file is locked too, so the run's lock follows the disk into place.
  if (!report->Rebuild.OutputFiles.empty()) (void)lock.Add(report->Rebuild.OutputFiles[0]);

  if (several) {
    const std::vector<TFileStamp> expected = StampsByName(stamps, FolderPrefixOf(target), oldFiles);
    PutInPlace(*report, target, oldFiles, true, used.Hooks.SwapStep, &expected);
    return report;
  }
  // What moves aside must be the file this run opened and locked.
  const TFileStamp original = lock.First().Present ? lock.First() : stamps[0];
  report->LeftBehind = SwapOneFile(target, original, true, used.Hooks.SwapStep);
  report->Output = target;
  report->Rebuild.OutputFiles = {target};
  return report;
}

std::unique_ptr<TTrimReport> TrimToNewFile(const std::string& image, const std::string& output,
                                           const TTrimOptions& options, TProgressSink* sink) {
  const std::string temp = output + TempSuffix;
  std::unique_ptr<TTrimReport> report;
  bool throughFolder = false;
  TRunRecord record;
  {
    std::unique_ptr<TContainer> container = OpenImage(image, TContainerFormat::cfAuto);
    const std::string clash = FindSourceFileAt(*container, {output, temp});
    if (!clash.empty())
      throw EDeclined(TReasonKind::rkInTheWay,
                      Format("The output would overwrite %s, a file of the disk being trimmed; "
                             "choose another name or folder",
                             {clash}));
    TContainerFormat format;
    TContainerLayout layout;
    ResolveFormatLayout(output, options, container->Format(), container->Layout(), format, layout);
    const TContainerWriterClass& writerClass = WriterClassFor(format, layout);
    // The final names are checked before anything is written, as the work names are.
    for (const auto& file : writerClass.FilesFor(output, output, container->Info()))
      if (PathExists(file))
        throw EIOError(TReasonKind::rkInTheWay, Format("%s already exists", {file}));
    // A copy still being written is no leftover: following the advice would destroy it.
    RefuseWhileBeingWritten(output);
    if (LeftoverOf(output) != TLeftover::loNone) RefuseLeftover(output);
    BeginRunRecord(nullptr, output);
    throughFolder = layout == TContainerLayout::clSplit;
    // The work name has no image extension: the format is the one the output's name asks.
    TTrimOptions used = options;
    used.Format = format;
    used.BeforeOutput = [&record, &output] { BeginRunRecord(&record, output); };
    used.OutputCreated = [&record] { record.NoteCreated(); };
    if (throughFolder)
      report = TrimIntoWorkFolder(*container, output, {}, used, sink);
    else
      report = TrimImage(*container, temp, used, output, sink);
  }

  if (throughFolder) {
    PutInPlace(*report, output, {}, false, options.Hooks.SwapStep);
    return report;
  }
  // The copy is whole (and verified when asked): only now does it take the output's name.
  int e = SyncFile(temp);
  if (e == 0 && options.Hooks.SwapStep) e = options.Hooks.SwapStep(TSwapStep::ssMove, temp, output);
  if (e == 0) e = RenameNoReplace(temp, output);
  if (e) {
    DeleteOutputFiles(report->Rebuild.OutputFiles);
    throw EIOError(e == EEXIST ? TReasonKind::rkInTheWay : TReasonKind::rkIo,
                   Format("Cannot move the trimmed copy into place as %s: %s; the copy was "
                          "deleted",
                          {output, SysErrorMessage(e)}));
  }
  SyncFolderOf(output);
  report->Output = output;
  report->Rebuild.OutputFiles = {output};
  return report;
}

std::unique_ptr<TTrimReport> TrimOverExisting(const std::string& image, const std::string& output,
                                              const TTrimOptions& options, TProgressSink* sink) {
  TTrimOptions used = options;
  used.Verify = true;
  // An output reached through a symbolic link is replaced where the link points.
  const std::string target = ResolveImageLink(output);
  // The format follows the name the user gave, link or not.
  if (used.Format == TContainerFormat::cfAuto) used.Format = FormatFromExtension(output);
  const std::string temp = target + TempSuffix;

  std::unique_ptr<TTrimReport> report;
  std::vector<std::string> existingNames;
  TFileStamps stamps;
  TRunLock lock;
  TRunRecord record;
  bool throughFolder = false;
  {
    std::unique_ptr<TContainer> container = OpenImage(image, TContainerFormat::cfAuto);
    auto refuseOverwrite = [](const std::string& clash) {
      throw EDeclined(TReasonKind::rkInTheWay,
                      Format("The output would overwrite %s, a file of the disk being trimmed; "
                             "choose another name or folder",
                             {clash}));
    };
    std::string clash = FindSourceFileAt(*container, {target, temp});
    if (!clash.empty()) refuseOverwrite(clash);
    CheckReplaceable(target);
    // The recovery refuses while another run holds the output; the lock comes after it,
    // since the recovery would take this run's own lock for another's.
    {
      std::string inTheWay;
      TReasonKind reason = TReasonKind::rkOther;
      (void)WhyRecoverWouldRefuse(target, false, &inTheWay, true, &reason);
      if (reason == TReasonKind::rkInTheWay) RefuseUsersFile(target, inTheWay);
    }
    RecoverInterruptedTrim(target, used.Hooks.SwapStep, true);
    LockDestination(lock, target);
    BeginRunRecord(nullptr, target);
    used.BeforeOutput = [&record, &target] { BeginRunRecord(&record, target); };
    used.OutputCreated = [&record] { record.NoteCreated(); };
    const std::vector<std::string> existing = ExistingOutputFiles(target);
    RefuseLinkedPieces(existing);
    for (size_t i = 1; i < existing.size(); ++i) CheckReplaceable(existing[i], false);
    clash = FindSourceFileAt(*container, existing);
    if (!clash.empty()) refuseOverwrite(clash);
    AddStamps(stamps, existing);
    existingNames = FileNamesOf(existing);

    TContainerFormat format;
    TContainerLayout layout;
    ResolveFormatLayout(output, used, container->Format(), container->Layout(), format, layout);
    throughFolder = layout == TContainerLayout::clSplit || existing.size() >= 2;
    if (throughFolder)
      report = TrimIntoWorkFolder(*container, target, existingNames, used, sink);
    else
      report = TrimImage(*container, temp, used, target, sink);
  }

  PrepareSwap(*report, target, existingNames, stamps);
  if (!report->Rebuild.OutputFiles.empty()) (void)lock.Add(report->Rebuild.OutputFiles[0]);
  if (throughFolder) {
    const std::vector<TFileStamp> expected =
        StampsByName(stamps, FolderPrefixOf(target), existingNames);
    PutInPlace(*report, target, existingNames, false, used.Hooks.SwapStep, &expected);
    return report;
  }
  report->LeftBehind = SwapOneFile(target, stamps[0], false, used.Hooks.SwapStep);
  report->Output = target;
  report->Rebuild.OutputFiles = {target};
  return report;
}

}  // namespace pelmor
