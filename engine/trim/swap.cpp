#include "engine/trim/swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/core/errors.h"
#include "engine/core/imagefile.h"

namespace pelmor {

namespace {

constexpr int kRetriedAttempts = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(200);
// Far more than a record's few lines; a larger file is not ours.
constexpr size_t kMaxRecordBytes = 4096;
constexpr char kRecordHeader[] = "pelmor swap record 1";
constexpr char kRunRecordHeader[] = "pelmor run record 1";

int WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// One step's operation; 0 or the error number.
int DoStep(TSwapStep step, const std::string& source, const std::string& target,
           const std::string& content, bool durable) {
  switch (step) {
    case TSwapStep::ssMakeFolder:
      if (::mkdir(source.c_str(), 0777) != 0) return errno;
      SyncFolderOf(source);
      return 0;
    case TSwapStep::ssMove: {
      if (int e = RenameNoReplace(source, target)) return e;
      // The rename has happened whatever the syncs answer; a step that reported failure
      // here would make a rollback believe the file had not moved.
      if (!durable) return 0;
      SyncFolderOf(target);
      if (FolderOf(source) != FolderOf(target)) SyncFolderOf(source);
      return 0;
    }
    case TSwapStep::ssMark: {
      const int fd =
          ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return errno;
      int e = WriteAll(fd, content);
      if (e == 0) e = ::fsync(fd) == 0 ? 0 : errno;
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
      if (!e && durable) SyncFolderOf(source);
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

// A plain rename of the one-file swap: no retries, the hook consulted.
int PlainRename(const std::string& source, const std::string& target, const TSwapStepHook& hook) {
  if (hook)
    if (int e = hook(TSwapStep::ssMove, source, target)) return e;
  return RenameNoReplace(source, target);
}

void FillStamp(TFileStamp& stamp, const struct stat& st) {
  stamp.Present = true;
  stamp.Device = st.st_dev;
  stamp.Inode = st.st_ino;
  stamp.Size = st.st_size;
  stamp.MtimeSeconds = st.st_mtim.tv_sec;
  stamp.MtimeNanoseconds = st.st_mtim.tv_nsec;
  stamp.Mode = st.st_mode;
  stamp.Owner = st.st_uid;
  stamp.Group = st.st_gid;
}

std::string StampLine(const char* what, const TFileStamp& stamp) {
  char line[200];
  std::snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64 "\n",
                what, stamp.Device, stamp.Inode, stamp.Size, stamp.MtimeSeconds,
                stamp.MtimeNanoseconds);
  return line;
}

bool ParseStampLine(const std::string& line, const char* what, TFileStamp& stamp) {
  char name[16] = {};
  uint64_t device = 0, inode = 0;
  int64_t size = 0, seconds = 0, nanoseconds = 0;
  char extra = 0;
  if (std::sscanf(line.c_str(), "%15s %" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %c",
                  name, &device, &inode, &size, &seconds, &nanoseconds, &extra) != 6)
    return false;
  if (std::strcmp(name, what) != 0 || size < 0) return false;
  stamp = TFileStamp{};
  stamp.Present = true;
  stamp.Device = device;
  stamp.Inode = inode;
  stamp.Size = size;
  stamp.MtimeSeconds = seconds;
  stamp.MtimeNanoseconds = nanoseconds;
  return true;
}

}  // namespace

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

namespace {

// RunSwapStep; a move that is not durable leaves the folders' syncs to the caller, who
// syncs them once for a run of moves.
TStepResult RunStep(TSwapStep step, const std::string& source, const std::string& target,
                    const TSwapStepHook& hook, const std::string& content, bool durable) {
  if (step == TSwapStep::ssMove && PathExists(target))
    return {Format("%s is in the way", {target})};
  const int attempts =
      step == TSwapStep::ssMove || step == TSwapStep::ssDelete ? kRetriedAttempts : 1;
  TStepResult result;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
    int e = 0;
    if (hook) e = hook(step, source, target);
    if (e == 0) e = DoStep(step, source, target, content, durable);
    if (e == 0) return {};
    result.Error = SysErrorMessage(e);
  }
  return result;
}

// A move of a run of moves between the same two folders: synced once by the caller.
TStepResult MoveOfARun(const std::string& source, const std::string& target,
                       const TSwapStepHook& hook) {
  return RunStep(TSwapStep::ssMove, source, target, hook, {}, false);
}

}  // namespace

TStepResult RunSwapStep(TSwapStep step, const std::string& source, const std::string& target,
                        const TSwapStepHook& hook, const std::string& content) {
  return RunStep(step, source, target, hook, content, true);
}

TFileStamp StampOf(const std::string& path) {
  TFileStamp stamp;
  stamp.Path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) FillStamp(stamp, st);
  return stamp;
}

TFileStamp StampOfDescriptor(int fd, const std::string& path) {
  TFileStamp stamp;
  stamp.Path = path;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) FillStamp(stamp, st);
  return stamp;
}

bool SameStamp(const TFileStamp& a, const TFileStamp& b) {
  return a.Present && b.Present && a.Device == b.Device && a.Inode == b.Inode &&
         a.Size == b.Size && a.MtimeSeconds == b.MtimeSeconds &&
         a.MtimeNanoseconds == b.MtimeNanoseconds;
}

std::string FormatSwapRecord(const TSwapRecord& record) {
  return std::string(kRecordHeader) + "\n" + StampLine("original", record.Original) +
         StampLine("trimmed", record.Trimmed) + "end\n";
}

bool ParseSwapRecord(const std::string& text, TSwapRecord& record) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size() && lines.size() < 5) {
    const size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;  // cut short
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (pos != text.size() || lines.size() != 4) return false;
  if (lines[0] != kRecordHeader || lines[3] != "end") return false;
  TSwapRecord parsed;
  if (!ParseStampLine(lines[1], "original", parsed.Original) ||
      !ParseStampLine(lines[2], "trimmed", parsed.Trimmed))
    return false;
  record = parsed;
  return true;
}

namespace {

// A record file's text; false when it cannot be read or is larger than any record.
bool ReadRecordText(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  text.assign(kMaxRecordBytes + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done > kMaxRecordBytes) return false;
  text.resize(done);
  return true;
}

}  // namespace

bool ReadSwapRecord(const std::string& path, TSwapRecord& record) {
  std::string text;
  return ReadRecordText(path, text) && ParseSwapRecord(text, record);
}

// --- the run record ----------------------------------------------------------------------

std::string FormatRunRecord(const TRunRecordContent& content) {
  std::string text = std::string(kRunRecordHeader) + "\n";
  if (content.Named) {
    char line[100];
    std::snprintf(line, sizeof line, "copy %" PRIu64 " %" PRIu64 "\n", content.Device,
                  content.Inode);
    text += line;
  }
  return text + "end\n";
}

bool ParseRunRecord(const std::string& text, TRunRecordContent& content) {
  const std::string head = std::string(kRunRecordHeader) + "\n";
  if (text.compare(0, head.size(), head) != 0) return false;
  std::string rest = text.substr(std::min(head.size(), text.size()));
  TRunRecordContent parsed;
  if (rest.rfind("copy ", 0) == 0) {
    const size_t end = rest.find('\n');
    if (end == std::string::npos) return false;
    uint64_t device = 0, inode = 0;
    char extra = 0;
    if (std::sscanf(rest.substr(0, end).c_str(), "copy %" SCNu64 " %" SCNu64 " %c", &device,
                    &inode, &extra) != 2)
      return false;
    parsed.Named = true;
    parsed.Device = device;
    parsed.Inode = inode;
    rest.erase(0, end + 1);
  }
  if (rest != "end\n") return false;
  content = parsed;
  return true;
}

bool ReadRunRecord(const std::string& path, TRunRecordContent& content) {
  std::string text;
  return ReadRecordText(path, text) && ParseRunRecord(text, content);
}

bool IsOwnRecordFile(const std::string& path, bool runRecord) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  std::string text;
  if (!ReadRecordText(path, text)) return false;
  TRunRecordContent run;
  TSwapRecord swap;
  return runRecord ? ParseRunRecord(text, run) : ParseSwapRecord(text, swap);
}

std::string NotOurRecordMessage(const std::string& path) {
  return Format("%s is in the way and is not a record of ours", {path});
}

bool IsOwnWorkCopy(const std::string& destination, std::string* why) {
  const std::string temp = destination + TempSuffix;
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0) return false;
  const bool folder = S_ISDIR(st.st_mode);
  TRunRecordContent run;
  const std::string runPath = destination + RunRecordSuffix;
  const bool hasRun = ReadRunRecord(runPath, run);
  if (hasRun && run.Named && run.Device == st.st_dev && run.Inode == st.st_ino) return true;
  // A kill between making the copy and naming it: nothing was written into it yet.
  bool empty = false;
  if (hasRun && !run.Named) {
    if (S_ISREG(st.st_mode)) {
      empty = st.st_size == 0;
    } else if (folder) {
      DIR* dir = ::opendir(temp.c_str());
      if (dir) {
        empty = true;
        while (const dirent* entry = ::readdir(dir)) {
          const std::string name = entry->d_name;
          if (name != "." && name != "..") empty = false;
        }
        ::closedir(dir);
      }
    }
    if (empty) return true;
  }
  TSwapRecord record;
  if (!folder && ReadSwapRecord(destination + RecordSuffix, record) &&
      record.Trimmed.Device == st.st_dev && record.Trimmed.Inode == st.st_ino)
    return true;
  if (folder && ReadSwapRecord(temp + "/" + CommitMarkerName, record)) return true;
  if (why) {
    if (!hasRun)
      *why = Format("no record of a trim (%s) shows that a trim wrote it", {runPath});
    else if (run.Named)
      *why = Format("the record of a trim (%s) names another file", {runPath});
    else
      *why = Format("the record of a trim (%s) names no copy, and it holds data", {runPath});
  }
  return false;
}

namespace {

int OpenRecordForLock(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool LockRunByte(int fd);

}  // namespace

TRunRecord::~TRunRecord() { End(); }

TRunRecord::TResult TRunRecord::Begin(const std::string& destination) {
  End();
  path_ = destination + RunRecordSuffix;
  temp_ = destination + TempSuffix;
  noted_ = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = OpenRecordForLock(path_, O_CREAT | O_EXCL);
    if (fd >= 0) {
      if (!LockRunByte(fd)) {
        // Another run made it just now and holds it.
        ::close(fd);
        return TResult::rHeldByRun;
      }
      fd_ = fd;
      // Its text reaches the disk with the copy's name (NoteCreated); a record lost to a
      // crash only keeps a copy the recovery would have deleted.
      (void)WriteAll(fd_, FormatRunRecord({}));
      SyncFolderOf(path_);
      return TResult::rMade;
    }
    if (errno != EEXIST) {
      // A folder that takes no new file: the copy cannot be made there either, and the
      // writer says why.
      path_.clear();
      return TResult::rMade;
    }
    if (IsLockedByRun(path_)) return TResult::rHeldByRun;
    if (PathExists(temp_) || PathExists(destination + OldSuffix)) return TResult::rLeftOver;
    // An earlier run's record with nothing left to prove gives way; a file that is no
    // record of ours may be someone's own.
    if (!IsOwnRecordFile(path_, true)) {
      path_.clear();
      return TResult::rNotOurs;
    }
    ::unlink(path_.c_str());
  }
  return TResult::rHeldByRun;
}

TRunRecord::TResult TRunRecord::Probe(const std::string& destination) {
  const std::string path = destination + RunRecordSuffix;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return TResult::rMade;
  if (IsLockedByRun(path)) return TResult::rHeldByRun;
  if (PathExists(destination + TempSuffix) || PathExists(destination + OldSuffix))
    return TResult::rLeftOver;
  return IsOwnRecordFile(path, true) ? TResult::rMade : TResult::rNotOurs;
}

void TRunRecord::NoteCreated() {
  if (fd_ < 0 || noted_) return;
  struct stat st {};
  if (::lstat(temp_.c_str(), &st) != 0) return;
  noted_ = true;
  TRunRecordContent content;
  content.Named = true;
  content.Device = st.st_dev;
  content.Inode = st.st_ino;
  const std::string text = FormatRunRecord(content);
  if (::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
      ::ftruncate(fd_, static_cast<off_t>(text.size())) == 0)
    (void)::fsync(fd_);
}

void TRunRecord::End() {
  if (fd_ < 0) return;
  // Not synced: a record that comes back after a crash names a copy that is gone, and the
  // recovery deletes a record left alone.
  if (!(noted_ && PathExists(temp_))) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// --- the run lock ------------------------------------------------------------------------

TRunLock::~TRunLock() {
  for (int fd : fds_) ::close(fd);
}

namespace {

// The lock a run takes, or asks about, on a file.
struct flock RunLockRecord() {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = RunLockOffset;
  fl.l_len = 1;
  return fl;
}

// Whether another description holds a lock over the run's byte, and whether it is exactly
// a run's lock (rather than another program's over the whole file).
TRunLock::TResult ProbeRunLock(int fd) {
  struct flock fl = RunLockRecord();
  int r;
  do {
    r = ::fcntl(fd, F_OFD_GETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r != 0 || fl.l_type == F_UNLCK) return TRunLock::TResult::rLocked;
  return fl.l_start == RunLockOffset && fl.l_len == 1 ? TRunLock::TResult::rHeldByRun
                                                      : TRunLock::TResult::rHeldByProgram;
}

int OpenForLock(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool LockRunByte(int fd) {
  struct flock fl = RunLockRecord();
  int r;
  do {
    CountLockTaken();
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  // A file system without record locks leaves the record unlocked.
  return r == 0 || (errno != EAGAIN && errno != EACCES);
}

}  // namespace

TRunLock::TResult TRunLock::Add(const std::string& path) {
  const int fd = OpenForLock(path, O_RDWR);
  if (fd < 0) {
    if (fds_.empty()) first_ = StampOf(path);
    return TResult::rLocked;
  }
  struct flock fl = RunLockRecord();
  int r;
  do {
    CountLockTaken();
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && (errno == EAGAIN || errno == EACCES)) {
    TResult held = ProbeRunLock(fd);
    if (held == TResult::rLocked) held = TResult::rHeldByRun;  // released just now
    ::close(fd);
    return held;
  }
  // Locked, or a file system without record locks: the descriptor stays open either way,
  // as the identity of the file being replaced.
  if (fds_.empty()) first_ = StampOfDescriptor(fd, path);
  fds_.push_back(fd);
  return TResult::rLocked;
}

bool IsLockedByRun(const std::string& path) {
  const int fd = OpenForLock(path, O_RDONLY);
  if (fd < 0) return false;
  const bool held = ProbeRunLock(fd) == TRunLock::TResult::rHeldByRun;
  ::close(fd);
  return held;
}

// --- the swap of several files ----------------------------------------------------------

int SwapFiles(const std::string& destination, const std::vector<std::string>& oldFiles,
              const std::vector<std::string>& newNames, std::string& error,
              std::string& leftBehind, const TSwapStepHook& hook,
              const std::vector<TFileStamp>* expected) {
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

  TStepResult step = RunSwapStep(TSwapStep::ssMakeFolder, old, "", hook);
  bool ok = step.Done();
  const bool madeFolder = ok;
  bool changed = false;
  size_t movedOld = 0;
  if (ok) {
    for (size_t i = 0; i < oldFiles.size(); ++i) {
      const std::string& name = oldFiles[i];
      step = MoveOfARun(folder + name, old + "/" + name, hook);
      if (!step.Done()) {
        ok = false;
        break;
      }
      ++movedOld;
      // What moved must be the file stamped when the trim began: a file renamed onto the
      // name since then goes back where it was.
      if (expected && i < expected->size() && !SameStamp((*expected)[i], StampOf(old + "/" + name))) {
        step.Error = Format("%s changed during the trim", {folder + name});
        changed = true;
        ok = false;
        break;
      }
    }
  }
  // Every file set aside is on disk there before the marker says the new disk counts.
  if (movedOld > 0) {
    SyncFolderOf(destination);
    SyncFolder(old);
  }
  bool marked = false;
  if (ok) {
    TSwapRecord record;
    if (!oldFiles.empty()) record.Original = StampOf(old + "/" + oldFiles[0]);
    if (!newNames.empty()) record.Trimmed = StampOf(temp + "/" + newNames[0]);
    step = RunSwapStep(TSwapStep::ssMark, marker, "", hook, FormatSwapRecord(record));
    ok = marked = step.Done();
  }
  size_t movedNew = 0;
  if (ok) {
    for (size_t i = 0; i < moveIn.size(); ++i) {
      const std::string& name = moveIn[i];
      const bool mainFile = i + 1 == moveIn.size();
      // Every other file is in place on disk before the main file makes the disk whole.
      if (mainFile && movedNew > 0) {
        SyncFolderOf(destination);
        SyncFolder(temp);
      }
      step = mainFile ? RunSwapStep(TSwapStep::ssMove, temp + "/" + name, folder + name, hook)
                      : MoveOfARun(temp + "/" + name, folder + name, hook);
      if (!step.Done()) {
        ok = false;
        break;
      }
      ++movedNew;
    }
  }

  if (ok) {
    // The old files go only once the new disk is durably in place; otherwise they stay
    // set aside and the recovery deletes them after proving the new disk is in place.
    // The new files' data reached the disk before the swap began (the writer and
    // PrepareSwap flush them); the last move synced the folder.
    if (SyncFolderOf(destination) == 0) {
      // Removing the folder syncs what the deletes left.
      for (const auto& name : oldFiles)
        (void)RunStep(TSwapStep::ssDelete, old + "/" + name, "", hook, {}, false);
      if (!RunSwapStep(TSwapStep::ssRemoveFolder, old, "", hook).Done()) leftBehind = old;
    } else {
      leftBehind = old;
    }
    (void)RunSwapStep(TSwapStep::ssDelete, marker, "", hook);
    if (!RunSwapStep(TSwapStep::ssRemoveFolder, temp, "", hook).Done() && leftBehind.empty())
      leftBehind = temp;
    return 0;
  }

  error = step.Error;
  bool back = true;
  for (size_t i = movedNew; i-- > 0;) {
    if (!RunSwapStep(TSwapStep::ssMove, folder + moveIn[i], temp + "/" + moveIn[i], hook).Done()) {
      back = false;
      break;
    }
  }
  if (back && marked) back = RunSwapStep(TSwapStep::ssDelete, marker, "", hook).Done();
  if (back) {
    for (size_t i = movedOld; i-- > 0;) {
      if (!RunSwapStep(TSwapStep::ssMove, old + "/" + oldFiles[i], folder + oldFiles[i], hook)
               .Done()) {
        back = false;
        break;
      }
    }
  }
  if (madeFolder && back) (void)RunSwapStep(TSwapStep::ssRemoveFolder, old, "", hook);
  if (!back) return 2;
  return changed ? 3 : 1;
}

// --- the swap of one file ---------------------------------------------------------------

std::string SwapOneFile(const std::string& destination, const TFileStamp& original,
                        bool replacing, const TSwapStepHook& hook) {
  const std::string temp = destination + TempSuffix;
  const std::string old = destination + OldSuffix;
  const std::string recordPath = destination + RecordSuffix;
  auto deleteCopy = [&] {
    ::unlink(temp.c_str());
    ::unlink(recordPath.c_str());
    SyncFolderOf(destination);
  };

  // The record first: from the first rename on, the recovery deletes a work file only
  // when the disk in place is one of the two recorded here.
  TSwapRecord record;
  record.Original = original;
  record.Trimmed = StampOf(temp);
  // A record left by an earlier run (its recovery found nothing else) gives way; a file
  // that is no record of ours stays, and the swap does not begin.
  if (!IsOwnRecordFile(recordPath, false)) {
    if (replacing)
      throw EIOError(TReasonKind::rkInTheWay,
                     Format("%s; it was kept, the disk is unchanged, the trimmed copy is at %s",
                            {NotOurRecordMessage(recordPath), temp}));
    ::unlink(temp.c_str());
    SyncFolderOf(destination);
    throw EIOError(TReasonKind::rkInTheWay,
                   Format("%s; it was kept, %s is unchanged",
                          {NotOurRecordMessage(recordPath), destination}));
  }
  ::unlink(recordPath.c_str());
  const TStepResult written =
      RunSwapStep(TSwapStep::ssMark, recordPath, "", hook, FormatSwapRecord(record));
  if (!written.Done()) {
    ::unlink(recordPath.c_str());
    if (replacing)
      throw EIOError(Format("Cannot write %s: %s; the disk is unchanged, the trimmed copy is at %s",
                            {recordPath, written.Error, temp}));
    ::unlink(temp.c_str());
    throw EIOError(Format("Cannot write %s: %s; %s is unchanged",
                          {recordPath, written.Error, destination}));
  }

  if (int e = PlainRename(destination, old, hook)) {
    if (replacing) {
      ::unlink(recordPath.c_str());
      throw EIOError(Format("Cannot move %s aside: %s; the trimmed copy is at %s",
                            {destination, SysErrorMessage(e), temp}));
    }
    deleteCopy();
    throw EIOError(
        Format("Cannot move %s aside: %s; it is unchanged", {destination, SysErrorMessage(e)}));
  }
  SyncFolderOf(destination);

  // Another program may have renamed a different file onto the name since the stamp was
  // checked: then that file is what moved aside. It goes back, and only our own work files
  // are deleted.
  if (!SameStamp(original, StampOf(old))) {
    if (RenameNoReplace(old, destination) != 0)
      throw EIOError(TReasonKind::rkInUse,
                     Format("%s was replaced by another file during the trim; that file could "
                            "not be moved back and is at %s, the trimmed copy at %s",
                            {destination, old, temp}));
    SyncFolderOf(destination);
    deleteCopy();
    throw EIOError(TReasonKind::rkInUse,
                   Format("%s changed during the trim; it was left as it is and the trimmed "
                          "copy was deleted",
                          {destination}));
  }

  if (int e = PlainRename(temp, destination, hook)) {
    if (PlainRename(old, destination, hook) == 0) {
      SyncFolderOf(destination);
      if (replacing) {
        ::unlink(recordPath.c_str());
        throw EIOError(Format("Cannot move the output into place as %s: %s; the source is "
                              "unchanged, the trimmed copy is at %s",
                              {destination, SysErrorMessage(e), temp}));
      }
      deleteCopy();
      throw EIOError(Format("Cannot move the trimmed copy into place as %s: %s; the file there "
                            "is unchanged",
                            {destination, SysErrorMessage(e)}));
    }
    if (replacing)
      throw EIOError(Format("Cannot move the output into place as %s: %s; rename by hand: your "
                            "disk is at %s, the trimmed copy at %s",
                            {destination, SysErrorMessage(e), old, temp}));
    throw EIOError(Format("Cannot move the trimmed copy into place as %s: %s; rename by hand: "
                          "the old file is at %s, the trimmed copy at %s",
                          {destination, SysErrorMessage(e), old, temp}));
  }

  // The original is deleted only once the new file is durably in its place; otherwise it
  // stays, with the record, for the recovery.
  if (SyncFile(destination) != 0 || SyncFolderOf(destination) != 0 ||
      !RunSwapStep(TSwapStep::ssDelete, old, "", hook).Done())
    return old;
  (void)RunSwapStep(TSwapStep::ssDelete, recordPath, "", hook);
  return {};
}

}  // namespace pelmor
