#include "engine/core/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/core/arith.h"
#include "engine/core/errors.h"

namespace pelmor {

std::string GetEnvText(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/')
    throw EInOutError("Cannot tell where this program lies");
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

bool PortableModeActive() { return PortableBuild && GetEnvText("PELMOR_CONFIG_DIR").empty(); }

std::string SettingsFolder() {
  std::string dir = GetEnvText("PELMOR_CONFIG_DIR");
  if (!dir.empty()) {
    if (dir.back() == '/') dir.pop_back();
    return dir;
  }
  if (PortableBuild) return ProgramFolder();
  const std::string home = GetEnvText("HOME");
  if (home.empty())
    throw EInOutError(Format("Cannot tell where this user's settings are kept; set %s to a folder", {"PELMOR_CONFIG_DIR"}));
  std::string base = GetEnvText("XDG_CONFIG_HOME");
  if (base.empty()) base = home + "/.config";
  if (base.back() != '/') base.push_back('/');
  return base + "Tallowbrook/" + "Pellimor";
}

std::string SettingsFilePath(const std::string& name) { return SettingsFolder() + "/" + name; }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ChangeExtension(const std::string& path, const std::string& extension) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path + extension;
  return path.substr(0, dot) + extension;
}

std::string WorkSuffixOf(const std::string& name) {
  // Without regard to case: on a FAT volume the names are one file.
  for (const char* suffix : WorkSuffixes) {
    const std::string_view s(suffix);
    if (name.size() >= s.size() && SameTextAscii(std::string_view(name).substr(name.size() - s.size()), s))
      return suffix;
  }
  return {};
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolderPath(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFilePath(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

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

void SaveFileAtomic(const std::string& fileName, std::string_view content) {
  const std::string tmp = fileName + ".tmp";
  unlink(tmp.c_str());  // a leftover from an earlier failure; an error shows at creation

  // Truncate only once the lock is ours, so another saver's file is never cut short.
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EDEADLK)) {
    const int e = errno;
    close(fd);
    fd = -1;
    errno = e;
  }
  if (fd < 0) {
    const int e = errno;
    throw EInOutError(Format("Cannot create %s: %s", {tmp, SysErrorMessage(e)}), e);
  }

  bool ok = true;
  int error = 0;
  if (ftruncate(fd, 0) != 0) {
    ok = false;
    error = errno;
  }
  // A short write (a file-size limit or a full disk reached midway) is continued: the next
  // write then fails with the reason.
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      error = written < 0 ? errno : EIO;
    } else {
      done += static_cast<size_t>(written);
    }
  }
  // The data must be on the device before the rename makes it the file: otherwise a
  // crash can leave an empty or partial file under the target's name.
  if (ok && fsync(fd) != 0) {
    ok = false;
    error = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(tmp.c_str(), fileName.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    if (error != 0) throw EInOutError(Format("Cannot save %s: %s", {fileName, SysErrorMessage(error)}), error);
    throw EInOutError(Format("Cannot save %s", {fileName}));
  }
  // Make the rename itself durable. The new file is in place already, so a folder that
  // cannot be synced (some file systems refuse) is not a failed save.
  const int dirFd = open(FolderOf(fileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
}

void SaveFileAtomic(const std::string& fileName, const TBytes& content) {
  SaveFileAtomic(fileName, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

}  // namespace pelmor
