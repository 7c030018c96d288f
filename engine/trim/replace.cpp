#include "engine/trim/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/containers/open.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"
#include "engine/core/imagefile.h"
#include "engine/trim/recover.h"

namespace pelmor {

std::function<int(TSwapStep step, const std::string& source, const std::string& target)>
    SwapStepHook;

namespace {

thread_local std::string lastStepError;

constexpr int kRetriedAttempts = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(200);

// What the image's files looked like when the trim began: the swap is refused when any of
// them is held by another program or has changed since.
struct TFileStamp {
  std::string Path;
  bool Present = false;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t MtimeSeconds = 0;
  int64_t MtimeNanoseconds = 0;
  uint32_t Mode = 0;
  uint32_t Owner = 0;
  uint32_t Group = 0;
};

TFileStamp StampOf(const std::string& path) {
  TFileStamp stamp;
  stamp.Path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.Present = true;
  stamp.Device = st.st_dev;
  stamp.Inode = st.st_ino;
  stamp.Size = st.st_size;
  stamp.MtimeSeconds = st.st_mtim.tv_sec;
  stamp.MtimeNanoseconds = st.st_mtim.tv_nsec;
  stamp.Mode = st.st_mode;
  stamp.Owner = st.st_uid;
  stamp.Group = st.st_gid;
  return stamp;
}

bool SameStamp(const TFileStamp& a, const TFileStamp& b) {
  return a.Present && b.Present && a.Device == b.Device && a.Inode == b.Inode &&
         a.Size == b.Size && a.MtimeSeconds == b.MtimeSeconds &&
         a.MtimeNanoseconds == b.MtimeNanoseconds;
}

using TFileStamps = std::vector<TFileStamp>;

// Adds the stamp of each path not stamped yet (the first stamp of a file is kept).
void AddStamps(TFileStamps& stamps, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const bool known = std::any_of(stamps.begin(), stamps.end(),
                                   [&](const TFileStamp& s) { return s.Path == path; });
    if (!known) stamps.push_back(StampOf(path));
  }
}

// One step's operation; 0 or the error number.
int DoStep(TSwapStep step, const std::string& source, const std::string& target) {
  switch (step) {
    case TSwapStep::ssMakeFolder:
      if (::mkdir(source.c_str(), 0777) != 0) return errno;
      SyncFolderOf(source);
      return 0;
    case TSwapStep::ssMove: {
      if (int e = RenameNoReplace(source, target)) return e;
      // The rename has happened whatever the syncs answer; a step that reported failure
      // here would make a rollback believe the file had not moved.
      SyncFolderOf(target);
      if (FolderOf(source) != FolderOf(target)) SyncFolderOf(source);
      return 0;
    }
    case TSwapStep::ssMark: {
      const int fd =
          ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return errno;
      int e = ::fsync(fd) == 0 ? 0 : errno;
      if (e == EINVAL) e = 0;
      ::close(fd);
      if (e) return e;
      // The marker decides which disk recovery keeps: it must be on disk before any new
      // file moves in.
      return SyncFolderOf(source);
    }
    case TSwapStep::ssDelete: {
      int e = ::unlink(source.c_str()) == 0 ? 0 : errno;
      if (e && !IsFilePath(source)) e = 0;
      if (!e) SyncFolderOf(source);
      return e;
    }
    case TSwapStep::ssRemoveFolder: {
      int e = ::rmdir(source.c_str()) == 0 ? 0 : errno;
      if (e && !IsFolderPath(source)) e = 0;
      if (!e) SyncFolderOf(source);
      return e;
    }
  }
  return EINVAL;
}

// A plain rename of the one-file swap: no retries, the test seam consulted.
int PlainRename(const std::string& source, const std::string& target) {
  if (SwapStepHook)
    if (int e = SwapStepHook(TSwapStep::ssMove, source, target)) return e;
  return RenameNoReplace(source, target);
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
    if (st.st_uid != model.Owner || st.st_gid != model.Group) {
      if (::chown(file.c_str(), model.Owner, model.Group) != 0) {
        const int e = errno;
        RefuseSwap(report, work, TReasonKind::rkIo,
                   Format("Cannot give %s the owner of %s: %s; %s is unchanged",
                          {file, model.Path, SysErrorMessage(e), destination}));
      }
    }
    // After chown, which may clear set-id bits.
    if (::chmod(file.c_str(), model.Mode & 07777) != 0) {
      const int e = errno;
      RefuseSwap(report, work, TReasonKind::rkIo,
                 Format("Cannot give %s the permissions of %s: %s; %s is unchanged",
                        {file, model.Path, SysErrorMessage(e), destination}));
    }
  }

  // Every piece, also those that received no block, then the folders holding them.
  for (const auto& file : newFiles)
    if (int e = SyncFile(file))
      RefuseSwap(report, work, TReasonKind::rkIo,
                 Format("Cannot flush %s: %s; %s is unchanged", {file, SysErrorMessage(e), destination}));
  for (const auto& file : newFiles)
    if (int e = SyncFolderOf(file))
      RefuseSwap(report, work, TReasonKind::rkIo,
                 Format("Cannot flush the folder of %s: %s; %s is unchanged",
                        {file, SysErrorMessage(e), destination}));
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

// The one-file swap's final clean-up: the original is deleted only once the new file is
// durably in its place; otherwise it stays as LeftBehind for the recovery.
void DeleteReplacedOriginal(TTrimReport& report, const std::string& destination) {
  const std::string old = destination + OldSuffix;
  if (SyncFile(destination) != 0 || SyncFolderOf(destination) != 0 ||
      !RunSwapStep(TSwapStep::ssDelete, old, ""))
    report.LeftBehind = old;
}

}  // namespace

std::string LeftoverName(TLeftover leftover) {
  switch (leftover) {
    case TLeftover::loNone: return "none";
    case TLeftover::loTemp: return "temp";
    case TLeftover::loOld: return "old";
    case TLeftover::loBoth: return "both";
  }
  return "none";
}

std::string SwapStepVerb(TSwapStep step) {
  switch (step) {
    case TSwapStep::ssMakeFolder: return "make the folder";
    case TSwapStep::ssMove: return "move";
    case TSwapStep::ssMark: return "write";
    case TSwapStep::ssDelete: return "delete";
    case TSwapStep::ssRemoveFolder: return "remove the folder";
  }
  return "";
}

const std::string& LastStepError() { return lastStepError; }

std::string FolderPrefixOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ResolveImageLink(const std::string& path) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return current;
    target.resize(static_cast<size_t>(n));
    current = target[0] == '/' ? target : FolderPrefixOf(current) + target;
  }
  return current;
}

int SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  if (e == EINVAL) e = 0;
  ::close(fd);
  return e;
}

int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  if (e == EINVAL) e = 0;
  ::close(fd);
  return e;
}

int SyncFolderOf(const std::string& path) { return SyncFolder(FolderOf(path)); }

int RenameNoReplace(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without the flag: the existence test just before is all there is.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return EEXIST;
  return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> FileNamesOf(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& path : paths) names.push_back(LastComponent(path));
  return names;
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

bool RunSwapStep(TSwapStep step, const std::string& source, const std::string& target) {
  if (step == TSwapStep::ssMove && PathExists(target)) {
    lastStepError = Format("%s is in the way", {target});
    return false;
  }
  const int attempts =
      step == TSwapStep::ssMove || step == TSwapStep::ssDelete ? kRetriedAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
    int e = 0;
    if (SwapStepHook) e = SwapStepHook(step, source, target);
    if (e == 0) e = DoStep(step, source, target);
    if (e == 0) return true;
    lastStepError = SysErrorMessage(e);
  }
  return false;
}

int SwapFiles(const std::string& destination, const std::vector<std::string>& oldFiles,
              const std::vector<std::string>& newNames, std::string& error,
              std::string& leftBehind) {
  const std::string folder = FolderPrefixOf(destination);
  const std::string temp = destination + TempSuffix;
  const std::string old = destination + OldSuffix;
  const std::string marker = temp + "/" + CommitMarkerName;
  error.clear();
  leftBehind.clear();

  // The main file moves in last.
  std::vector<std::string> moveIn;
  for (size_t i = 1; i < newNames.size(); ++i) moveIn.push_back(newNames[i]);
  if (!newNames.empty()) moveIn.push_back(newNames[0]);

  bool ok = RunSwapStep(TSwapStep::ssMakeFolder, old, "");
  const bool madeFolder = ok;
  size_t movedOld = 0;
  if (ok) {
    for (const auto& name : oldFiles) {
      if (!RunSwapStep(TSwapStep::ssMove, folder + name, old + "/" + name)) {
        ok = false;
        break;
      }
      ++movedOld;
    }
  }
  bool marked = false;
  if (ok) ok = marked = RunSwapStep(TSwapStep::ssMark, marker, "");
  size_t movedNew = 0;
  if (ok) {
    for (const auto& name : moveIn) {
      if (!RunSwapStep(TSwapStep::ssMove, temp + "/" + name, folder + name)) {
        ok = false;
        break;
      }
      ++movedNew;
    }
  }

  if (ok) {
    // The old files go only once the new disk is durably in place; otherwise they stay
    // set aside and the recovery deletes them after opening the new disk.
    bool durable = SyncFolderOf(destination) == 0;
    for (const auto& name : newNames) durable = durable && SyncFile(folder + name) == 0;
    if (durable) {
      for (const auto& name : oldFiles) RunSwapStep(TSwapStep::ssDelete, old + "/" + name, "");
      if (!RunSwapStep(TSwapStep::ssRemoveFolder, old, "")) leftBehind = old;
    } else {
      leftBehind = old;
    }
    RunSwapStep(TSwapStep::ssDelete, marker, "");
    if (!RunSwapStep(TSwapStep::ssRemoveFolder, temp, "") && leftBehind.empty())
      leftBehind = temp;
    return 0;
  }

  error = lastStepError;
  bool back = true;
  for (size_t i = movedNew; i-- > 0;) {
    if (!RunSwapStep(TSwapStep::ssMove, folder + moveIn[i], temp + "/" + moveIn[i])) {
      back = false;
      break;
    }
  }
  if (back && marked) back = RunSwapStep(TSwapStep::ssDelete, marker, "");
  if (back) {
    for (size_t i = movedOld; i-- > 0;) {
      if (!RunSwapStep(TSwapStep::ssMove, old + "/" + oldFiles[i], folder + oldFiles[i])) {
        back = false;
        break;
      }
    }
  }
  if (madeFolder && back) RunSwapStep(TSwapStep::ssRemoveFolder, old, "");
  return back ? 1 : 2;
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

void CheckReplaceable(const std::string& file) {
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
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EINVAL &&
      errno != EOPNOTSUPP)
    e = errno == EWOULDBLOCK ? EAGAIN : errno;
  if (e == 0) e = ProbeRecordLocks(fd);
  ::close(fd);
  if (e) RaiseFileError("replace", file, e);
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
  if (::mkdir(temp.c_str(), 0777) != 0) {
    const int e = errno;
    throw EIOError(Format("Cannot make the folder %s: %s", {temp, SysErrorMessage(e)}));
  }
  try {
    return TrimImage(container, outputName, options, destination, sink);
  } catch (...) {
    ::rmdir(temp.c_str());
    throw;
  }
}

void PutInPlace(TTrimReport& report, const std::string& destination,
                const std::vector<std::string>& oldFiles, bool replacing) {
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
  switch (SwapFiles(destination, oldFiles, newNames, error, leftBehind)) {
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
    default:
      throw EIOError(Format("Cannot put the trimmed disk in place of %s: %s; moving back failed "
                            "too. The original is in %s, the trimmed disk in %s: put the disk "
                            "back in order before using it",
                            {destination, error, old, temp}));
  }
}

std::unique_ptr<TTrimReport> ReplaceInPlace(const std::string& image, const TTrimOptions& options,
                                            TProgressSink* sink) {
  if (options.Format != TContainerFormat::cfAuto)
    throw EPmrError("Replace mode keeps the source format; no output format may be given");
  if (options.Layout != TOutputLayout::olKeep)
    throw EPmrError("Replace mode keeps the source layout; no layout may be given");

  // Through a symbolic link the disk is replaced where the link points; the link stays.
  const std::string target = ResolveImageLink(image);
  const std::string temp = target + TempSuffix;
  const std::string old = target + OldSuffix;
  if (LeftoverOf(target) != TLeftover::loNone)
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s or %s is left over from an interrupted trim; put the disk back in "
                          "order first",
                          {temp, old}));

  TTrimOptions used = options;
  used.Verify = true;
  TFileStamps stamps;
  AddStamps(stamps, {target});  // before opening: a change during the open counts too
  std::unique_ptr<TTrimReport> report;
  std::vector<std::string> oldFiles;
  bool several = false;
  {
    std::unique_ptr<TContainer> container = OpenImage(target, TContainerFormat::cfAuto);
    const std::vector<std::string> files = container->Files();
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
    throw EDeclined(TReasonKind::rkNothingToFree,
                    "Nothing to free: the trimmed image would be no smaller; left as it is");
  }
  report->InPlace = true;
  PrepareSwap(*report, target, oldFiles, stamps);

  if (several) {
    PutInPlace(*report, target, oldFiles, true);
    return report;
  }

  if (int e = PlainRename(target, old))
    throw EIOError(Format("Cannot move %s aside: %s; the trimmed copy is at %s",
                          {target, SysErrorMessage(e), temp}));
  SyncFolderOf(target);
  if (int e = PlainRename(temp, target)) {
    if (PlainRename(old, target) == 0) {
      SyncFolderOf(target);
      throw EIOError(Format("Cannot move the output into place as %s: %s; the source is "
                            "unchanged, the trimmed copy is at %s",
                            {target, SysErrorMessage(e), temp}));
    }
    throw EIOError(Format("Cannot move the output into place as %s: %s; rename by hand: your "
                          "disk is at %s, the trimmed copy at %s",
                          {target, SysErrorMessage(e), old, temp}));
  }
  report->Output = target;
  report->Rebuild.OutputFiles = {target};
  DeleteReplacedOriginal(*report, target);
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
  const std::string old = target + OldSuffix;

  std::unique_ptr<TTrimReport> report;
  std::vector<std::string> existingNames;
  TFileStamps stamps;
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
    RecoverInterruptedTrim(target);
    const std::vector<std::string> existing = ExistingOutputFiles(target);
    for (size_t i = 1; i < existing.size(); ++i) CheckReplaceable(existing[i]);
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
  if (throughFolder) {
    PutInPlace(*report, target, existingNames, false);
    return report;
  }

  if (int e = PlainRename(target, old)) {
    ::unlink(temp.c_str());
    throw EIOError(Format("Cannot move %s aside: %s; it is unchanged", {target, SysErrorMessage(e)}));
  }
  SyncFolderOf(target);
  if (int e = PlainRename(temp, target)) {
    if (PlainRename(old, target) == 0) {
      SyncFolderOf(target);
      ::unlink(temp.c_str());
      throw EIOError(Format("Cannot move the trimmed copy into place as %s: %s; the file there "
                            "is unchanged",
                            {target, SysErrorMessage(e)}));
    }
    throw EIOError(Format("Cannot move the trimmed copy into place as %s: %s; rename by hand: "
                          "the old file is at %s, the trimmed copy at %s",
                          {target, SysErrorMessage(e), old, temp}));
  }
  report->Output = target;
  report->Rebuild.OutputFiles = {target};
  DeleteReplacedOriginal(*report, target);
  return report;
}

}  // namespace pelmor
