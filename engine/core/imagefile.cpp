#include "engine/core/imagefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/core/errors.h"

namespace pelmor {

namespace {

constexpr int64_t kFatMagic = 0x4D44;
constexpr int64_t kExfatMagic = 0x2011BAB0;

void CloseRetrying(int fd) {
  // Linux closes the descriptor even when close reports EINTR; retrying would risk
  // closing a descriptor another thread just received.
  if (fd >= 0) ::close(fd);
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentFolder(const std::string& path) {
  if (path == "/") return path;
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Errors and lock probes

void RaiseFileError(const std::string& action, const std::string& name, int errorNumber) {
  TReasonKind reason = (errorNumber == EAGAIN || errorNumber == EDEADLK) ? TReasonKind::rkInUse
                                                                          : TReasonKind::rkIo;
  throw EIOError(reason, Format("Cannot %s %s: %s", {action, name, SysErrorMessage(errorNumber)}));
}

void RaiseFileError(const std::string& action, const std::string& name) {
  RaiseFileError(action, name, errno);
}

namespace {
std::atomic<int64_t> locksTaken{0};
}  // namespace

int64_t LocksTakenCount() { return locksTaken.load(std::memory_order_relaxed); }

void CountLockTaken() { locksTaken.fetch_add(1, std::memory_order_relaxed); }

int TakeSharedFlock(int handle) {
  int r;
  do {
    CountLockTaken();
    r = ::flock(handle, LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EDEADLK) return errno;
  return 0;  // a file system without locks: stay unlocked
}

int ProbeRecordLocks(int handle) {
  // Asking for a write lock over the whole file reports any lock, shared or exclusive,
  // held through another open file description (qemu holds shared byte-range locks on
  // the images it runs); our own descriptions take none.
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = RunLockOffset;
  int r;
  do {
    r = ::fcntl(handle, F_OFD_GETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return 0;  // no record locks on this file system
  return fl.l_type == F_UNLCK ? 0 : EAGAIN;
}

bool IsFileInUse(const std::string& path) {
  int fd = OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool inUse = false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // An exclusive flock shows to a shared probe; a second shared holder (another
    // reader) does not count.
    inUse = TakeSharedFlock(fd) != 0 || ProbeRecordLocks(fd) != 0;
  }
  CloseRetrying(fd);
  return inUse;
}

// ---------------------------------------------------------------------------------
// TImageFile

TImageFile::TImageFile(std::string name, int handle, bool writable)
    : handle_(handle), name_(std::move(name)), writable_(writable) {}

TImageFile::~TImageFile() { CloseRetrying(handle_); }

std::unique_ptr<TImageFile> TImageFile::Open(const std::string& name) {
  return OpenChecked(name, TLockProbe::lpFlockAndRecords);
}

std::unique_ptr<TImageFile> TImageFile::OpenOwn(const std::string& name) {
  return OpenChecked(name, TLockProbe::lpNone);
}

std::unique_ptr<TImageFile> TImageFile::OpenPiece(const std::string& name) {
  return OpenChecked(name, TLockProbe::lpRecords);
}

std::unique_ptr<TImageFile> TImageFile::OpenChecked(const std::string& name, TLockProbe probe) {
  // Non-blocking so that a FIFO cannot stall the open; it is refused below.
  int fd = OpenRetrying(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) RaiseFileError("open", name);
  std::unique_ptr<TImageFile> file(new TImageFile(name, fd, false));
  struct stat st;
  if (::fstat(fd, &st) != 0) RaiseFileError("open", name);
  if (S_ISDIR(st.st_mode)) RaiseFileError("open", name, EISDIR);
  if (!S_ISREG(st.st_mode))
    throw EDeclined(TReasonKind::rkNotImage, Format("%s is not a regular file", {name}));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file->locksProbed_ = probe != TLockProbe::lpNone;
  if (probe == TLockProbe::lpFlockAndRecords)
    if (int e = TakeSharedFlock(fd)) RaiseFileError("open", name, e);
  if (probe != TLockProbe::lpNone)
    if (int e = ProbeRecordLocks(fd)) RaiseFileError("open", name, e);
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) throw EIOError(Format("Cannot determine the size of %s", {name}));
  file->size_ = end;
  return file;
}

std::unique_ptr<TImageFile> TImageFile::CreateNew(const std::string& name, bool overwrite) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY;
  if (overwrite) {
    flags |= O_TRUNC;
  } else {
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      throw EIOError(TReasonKind::rkInTheWay, Format("%s already exists", {name}));
    // Exclusive and never through a symbolic link: a file that appears after the test
    // is not truncated, and a dangling link does not send the output elsewhere.
    flags |= O_EXCL | O_NOFOLLOW;
  }
  int fd = OpenRetrying(name.c_str(), flags, 0666);
  if (fd < 0) {
    if (!overwrite && errno == EEXIST && !IsDirectory(name))
      throw EIOError(TReasonKind::rkInTheWay, Format("%s already exists", {name}));
    RaiseFileError("create", name);
  }
  return std::unique_ptr<TImageFile>(new TImageFile(name, fd, true));
}

void TImageFile::Seek(int64_t position) {
  off_t r = ::lseek(handle_, position, SEEK_SET);
  if (r != position) throw EIOError(Format("Seek to %d failed in %s", {position, name_}));
}

void TImageFile::ReadAt(int64_t position, void* buffer, int32_t count) const {
  if (position < 0 || count < 0 || position > size_ || size_ - position < count)
    throw EIOError(Format("Read of %d bytes at %d exceeds the %d-byte file %s",
                          {count, position, size_, name_}));
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(handle_, out + done, static_cast<size_t>(count - done), position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file where the size said data would be: the file shrank under us.
      int e = n == 0 ? ENODATA : errno;
      throw EIOError(
          Format("Read failed at %d in %s: %s", {position + done, name_, SysErrorMessage(e)}));
    }
    done += n;
  }
}

void TImageFile::WriteAt(int64_t position, const void* buffer, int32_t count) {
  if (!writable_) throw EIOError(Format("%s is open read-only", {name_}));
  if (position < 0 || count < 0)
    throw EIOError(Format("Invalid write of %d bytes at %d to %s", {count, position, name_}));
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(handle_, in + done, static_cast<size_t>(count - done), position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n == 0 ? EIO : errno;
      throw EIOError(
          Format("Write failed at %d in %s: %s", {position + done, name_, SysErrorMessage(e)}));
    }
    done += n;
    if (position + done > size_) size_ = position + done;
  }
}

TParseBuffer TImageFile::ReadStructure(const std::string& structureName, int64_t position,
                                       int32_t count) const {
  if (position < 0 || count < 0 || position > size_ || size_ - position < count)
    throw EParseError(Format("%s at 0x%x (%d bytes) lies beyond the end of the %d-byte file %s",
                             {structureName, position, count, size_, name_}));
  TBytes bytes(static_cast<size_t>(count));
  ReadAt(position, bytes.data(), count);
  return TParseBuffer(structureName, std::move(bytes), position);
}

void TImageFile::SetSize(int64_t size) {
  if (!writable_) throw EIOError(Format("%s is open read-only", {name_}));
  if (size < 0) throw EIOError(Format("Invalid size %d for %s", {size, name_}));
  int r;
  do {
    r = ::ftruncate(handle_, size);
  } while (r != 0 && errno == EINTR);
  if (r != 0)
    throw EIOError(Format("Cannot set the size of %s to %d: %s",
                          {name_, size, SysErrorMessage(errno)}));
  size_ = size;
}

void TImageFile::Flush() {
  if (!writable_) return;
  int r;
  do {
    r = ::fsync(handle_);
  } while (r != 0 && errno == EINTR);
  if (r != 0)
    throw EIOError(Format("Flush failed for %s: %s", {name_, SysErrorMessage(errno)}));
}

void TImageFile::MarkHole(int64_t, int64_t) {}

bool TImageFile::HasHoles() const {
  off_t hole = ::lseek(handle_, 0, SEEK_HOLE);
  return hole >= 0 && hole < size_;
}

int64_t TImageFile::AllocatedSize() const {
  if (!HasHoles()) return size_;
  struct stat st;
  if (::fstat(handle_, &st) != 0) return size_;
  int64_t blocks = st.st_blocks;
  if (blocks < size_ / 512) return blocks * 512;
  return size_;
}

TExtentArray TImageFile::DataExtents() const {
  if (size_ == 0) return {};
  TExtentList list;
  int64_t p = 0;
  while (p < size_) {
    off_t d = ::lseek(handle_, p, SEEK_DATA);
    if (d < 0) {
      if (errno == ENXIO) break;
      return {TExtent{0, size_}};
    }
    if (d < p) return {TExtent{0, size_}};
    if (d >= size_) break;
    off_t h = ::lseek(handle_, d, SEEK_HOLE);
    if (h <= d) return {TExtent{0, size_}};
    if (h > size_) h = size_;
    list.Add(d, h - d);
    p = h;
  }
  return list.ToArray();
}

// ---------------------------------------------------------------------------------
// Identity

bool GetFileIdentity(const std::string& path, TFileIdentity& identity) {
  identity = TFileIdentity{};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  identity.Device = st.st_dev;
  identity.Inode = st.st_ino;
  return true;
}

bool SameFile(const std::string& pathA, const std::string& pathB) {
  TFileIdentity a, b;
  if (!GetFileIdentity(pathA, a) || !GetFileIdentity(pathB, b)) return false;
  return a == b;
}

// ---------------------------------------------------------------------------------
// Volume space

bool QueryVolumeSpace(const std::string& path, TVolumeSpace& space, const TVolumeSpaceQuery& query) {
  space = TVolumeSpace{};
  return query ? query(path, space) : DefaultVolumeSpace(path, space);
}

std::string FindExistingFolder(const std::string& path) {
  std::string p = path;
  if (p.empty()) return {};
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    p = std::string(cwd) + "/" + p;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  while (!p.empty() && !IsDirectory(p)) {
    std::string parent = ParentFolder(p);
    if (parent == p) return {};
    p = parent;
  }
  return p;
}

void SetFileSystemLimits(int64_t fsType, TVolumeSpace& space) {
  if (fsType == kFatMagic) {
    space.MaxFileSize = FatMaxFileSize;
    space.SparseSupport = NoSparseFiles;
  } else if (fsType == kExfatMagic) {
    space.SparseSupport = NoSparseFiles;
  }
}

int64_t ProcessFileSizeLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= static_cast<rlim_t>(INT64_MAX))
    return NoFileSizeLimit;
  return static_cast<int64_t>(limit.rlim_cur);
}

namespace {

// The largest offset the file may seek to, NoFileSizeLimit for any. Linux holds a seek to
// the largest size the driver gives the file (ext2/3/4 by its block mapping and huge_file),
// and the process's file-size limit has no part in it.
int64_t LargestSeekable(int fd) {
  auto seeks = [fd](int64_t offset) { return ::lseek(fd, offset, SEEK_SET) == offset; };
  if (seeks(INT64_MAX) || !seeks(0)) return NoFileSizeLimit;
  int64_t seeking = 0;
  int64_t failing = INT64_MAX;
  while (failing - seeking > 1) {
    const int64_t middle = seeking + (failing - seeking) / 2;
    (seeks(middle) ? seeking : failing) = middle;
  }
  return seeking;
}

enum class TSized { sFits, sTooLarge, sFailed };

// Sizing an empty file allocates nothing: each call costs one inode update. Never past the
// process's limit: that raises SIGXFSZ, which ends a program that does not ignore it.
TSized SizeFile(int fd, int64_t size) {
  int result;
  do {
    result = ::ftruncate(fd, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result == 0) return TSized::sFits;
  return errno == EFBIG || errno == EINVAL ? TSized::sTooLarge : TSized::sFailed;
}

// The largest size an unnamed file of the volume takes; see VolumeLargestFile.
std::optional<int64_t> LargestSizeOf(int fd) {
  const int64_t processLimit = ProcessFileSizeLimit();
  const int64_t ceiling = processLimit == NoFileSizeLimit ? INT64_MAX : processLimit;
  const int64_t seekable = LargestSeekable(fd);
  // Sizing proves the seek bound as far as the process's limit lets it reach; a file system
  // that lets a file seek further than it grows is measured by sizing alone.
  const int64_t reach = seekable == NoFileSizeLimit ? ceiling : std::min(seekable, ceiling);
  switch (SizeFile(fd, reach)) {
    case TSized::sFits:
      // At the process's limit the file can grow no further: the volume holds at least that
      // much, and the seek bound says how much more.
      if (reach == ceiling) return seekable;
      if (SizeFile(fd, reach + 1) == TSized::sTooLarge) return reach;
      return std::nullopt;  // the driver's answers disagree
    case TSized::sFailed:
      return std::nullopt;
    case TSized::sTooLarge:
      break;
  }
  int64_t fitting = 0;  // an empty file always fits
  int64_t failing = reach;
  while (failing - fitting > 1) {
    const int64_t middle = fitting + (failing - fitting) / 2;
    switch (SizeFile(fd, middle)) {
      case TSized::sFits: fitting = middle; break;
      case TSized::sTooLarge: failing = middle; break;
      case TSized::sFailed: return std::nullopt;
    }
  }
  return fitting;
}

}  // namespace

std::optional<int64_t> VolumeLargestFile(const std::string& folder) {
  // An unnamed file: nothing is left behind, not even by a kill.
  const int fd = OpenRetrying(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const std::optional<int64_t> largest = LargestSizeOf(fd);
  CloseRetrying(fd);
  return largest;
}

void ApplyFileSizeLimits(TVolumeSpace& space, std::optional<int64_t> volumeLargest,
                         int64_t processLimit) {
  space.VolumeMaxFileSize = volumeLargest ? *volumeLargest : space.MaxFileSize;
  // Where the volume holds no more than the process may write (FAT at exactly 2^32 - 1, ext4
  // without huge_file at its 2 TiB), the volume is the one to name: raising the process's
  // limit would not help.
  space.ProcessLimit =
      processLimit != NoFileSizeLimit &&
      (space.VolumeMaxFileSize == NoFileSizeLimit || processLimit < space.VolumeMaxFileSize);
  space.MaxFileSize = space.ProcessLimit ? processLimit : space.VolumeMaxFileSize;
}

bool DefaultVolumeSpace(const std::string& path, TVolumeSpace& space) {
  std::string folder = FindExistingFolder(path);
  if (folder.empty()) return false;
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return false;
  space.FreeBytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
  SetFileSystemLimits(static_cast<int64_t>(fs.f_type), space);
  ApplyFileSizeLimits(space, VolumeLargestFile(folder), ProcessFileSizeLimit());
  space.Device = st.st_dev;
  std::string current = folder;
  for (;;) {
    std::string parent = ParentFolder(current);
    if (parent == current) break;
    struct stat pst;
    if (::stat(parent.c_str(), &pst) != 0 || pst.st_dev != st.st_dev) break;
    current = parent;
  }
  space.MountPoint = current;
  return true;
}

}  // namespace pelmor
