/*
 * Answers the GUI's questions to Linux: finding and starting programs, theme brightness, user and
 * machine names, disk, memory and file facts. Programs are started in two ways that share
 * ArgumentVector and ExecOrReport: SpawnDetached lets go of the process once exec is known to have
 * worked, while TWatchedRun keeps it as a child whose end is polled through Ended. In both, a
 * close-on-exec pipe carries the errno of a failed exec back to the parent. The calls that open
 * documents, folders and sounds look the program up with FindInPath first and pass its name as the
 * first argument.
 */
#include "gui/osutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/core/arith.h"
#include "engine/core/paths.h"
#include "toolkit/luminance.h"

extern char** environ;

namespace pelmor::gui {
namespace {

// The argument vector execv takes; it points into arguments, which must outlive it.
std::vector<char*> ArgumentVector(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  return argv;
}

// In a forked child: runs program with no signal blocked; when exec fails, its errno reaches
// the parent through reportFd (closed on exec, so a started program leaves it at end of file).
[[noreturn]] void ExecOrReport(const std::string& program, std::vector<char*>& argv, int reportFd) {
  // The signal mask survives exec, so a signal blocked in the calling thread would stay blocked in
  // the started program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(program.c_str(), argv.data());
  // Saved at once, before the write can change errno. The _exit that follows skips exit handlers
  // and stdio buffers, which are copies of the parent's.
  const int error = errno;
  (void)!::write(reportFd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::string FindInPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const std::string path = GetEnvText("PATH");
  size_t pos = 0;
  // The position moves past each colon and the loop ends once it exceeds the length. For
  // "/usr/bin:/bin" (13 characters) it runs 0, 9, 14.
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(pos, end - pos);
    pos = end + 1;
    // An empty or relative entry would run whatever lies in the current folder.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
    struct stat st {};
    // Folders usually carry the execute bit as well, so access alone would accept a folder with
    // the program's name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

bool SpawnDetached(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty()) return false;
  // Built before the fork, so the child need not allocate memory; in a process with threads,
  // another thread could have held the allocator's lock at the fork. The caller supplies the
  // program's name as the first argument.
  std::vector<char*> argv = ArgumentVector(arguments);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  // Fork twice: the grandchild runs the program and belongs to init, so nothing waits on it
  // and it leaves no zombie. The pipe tells whether exec worked.
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::setsid();
    // Forked after setsid, so the program is in the new session without leading it and cannot pick
    // up a controlling terminal by opening one.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::close(report[0]);
    ExecOrReport(program, argv, report[1]);
  }
  ::close(report[1]);
  int status = 0;
  // Waits for the middle process, which exits right after its fork, so this is brief and it leaves
  // no zombie. Its exit code 1 means the second fork failed.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  // Blocks until exec settles the matter: success closes the last write end and gives 0 bytes,
  // failure delivers the errno. The parent has to close its own write end first, or end of file
  // would never come.
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

// Forks once, unlike SpawnDetached, so that the program stays a child whose exit status can be
// collected. The constructor does not wait: a failed exec shows up later in Ended, while a failed
// pipe or fork counts as ended straight away.
TWatchedRun::TWatchedRun(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv = ArgumentVector(arguments);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    startError_ = errno;
    ended_ = true;
    return;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    startError_ = errno;
    ended_ = true;
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  if (child == 0) {
    ::setsid();
    ::close(report[0]);
    ExecOrReport(program, argv, report[1]);
  }
  ::close(report[1]);
  pid_ = child;
  report_ = report[0];
}

TWatchedRun::~TWatchedRun() {
  // Closes the pipe if Ended has not done so. The program is neither stopped nor waited for.
  if (report_ >= 0) ::close(report_);
}

bool TWatchedRun::Ended() {
  // Once the child is reaped its process number may be given to another process, so it must not be
  // waited for again.
  if (ended_) return true;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // With WNOHANG, 0 means the child is still running; the next poll asks again.
  if (got == 0) return false;
  ended_ = true;
  if (got < 0) {
    status_ = 0;  // reaped elsewhere: nothing to learn, and no failure to claim
    return true;
  }
  // The report pipe's write end closed with the child: this read never blocks.
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report_);
  report_ = -1;
  // A complete errno in the pipe means the program never ran, so the child's exit code 127 is not
  // taken for the program's own status.
  if (n == static_cast<ssize_t>(sizeof error)) startError_ = error;
  else if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
  return true;
}

// Keeps the slash: "/a/b.img" gives "/a/", and a bare "b.img" gives an empty string.
std::string FolderWithSeparator(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::vector<std::string> RestartArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> result{"-restart"};
  // Drops the switch in any letter case, so repeated restarts do not pile up copies of it behind
  // the one put first.
  for (const std::string& a : arguments)
    if (LowerAscii(a) != "-restart") result.push_back(a);
  return result;
}

namespace {

int64_t LuminanceOf(TColorRgb c) { return toolkit::Luminance(c & 255, (c >> 8) & 255, (c >> 16) & 255); }

}  // namespace

// Compares the window with its text, so a theme counts as dark when its text is the brighter of
// the two; equal values count as light. IsDarkWindowColor judges the background alone.
bool TOSUtil::IsDarkTheme() { return LuminanceOf(WindowColor()) < LuminanceOf(WindowTextColor()); }

bool TOSUtil::IsDarkWindowColor() {
  const TColorRgb c = WindowColor();
  return toolkit::IsDarkColor(c & 255, (c >> 8) & 255, (c >> 16) & 255);
}

bool TOSUtil::IsAdministrator() { return ::geteuid() == 0; }

std::string TOSUtil::GetUserName() {
  // The entry lives in storage owned by the C library that a later lookup may overwrite, so the
  // name is copied out at once. A user id without an entry gives an empty name.
  const passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_name ? entry->pw_name : "";
}

std::string TOSUtil::GetComputerName() {
  utsname name{};
  if (::uname(&name) != 0) return {};
  return std::string(name.nodename).substr(0, 64);
}

std::string TOSUtil::GetConfigFolder() {
  std::string home = GetEnvText("HOME");
  if (home.empty() || home.back() != '/') home += '/';
  return home + ".config";
}

void TOSUtil::GetSmallIconSize(int& width, int& height) { width = height = 16; }

bool TOSUtil::GetDiskSpace(const std::string& path, int64_t& freeBytes, int64_t& totalBytes) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  // f_bavail leaves out the blocks reserved for root, so free and used space need not add up to
  // the total. Both factors are widened before multiplying.
  freeBytes = static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_bavail);
  totalBytes = static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_blocks);
  return true;
}

// Creates a real file, because permission bits do not reveal a read-only mount. The name starts
// with the first three characters of the executable's name, or "pel" when that cannot be read:
// "/data" then gives "/data/pel.XXXXXX".
bool TOSUtil::IsFolderWritable(const std::string& folder) {
  std::string program = "pel";
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) program = LastComponent(std::string(exe, static_cast<size_t>(n))).substr(0, 3);
  std::string path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + program + ".XXXXXX";
  // mkstemp replaces the X's inside path itself, so the unlink below names the file that was
  // created.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return false;
  if (::close(fd) != 0 || ::unlink(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), path);
  return true;
}

std::string TOSUtil::ExpandEnvironment(const std::string& text) {
  std::string result = text;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string pair = *entry;
    const size_t eq = pair.find('=');
    // An entry without a name would turn a bare "$" into a reference.
    if (eq == std::string::npos || eq == 0) continue;
    const std::string reference = "$" + pair.substr(0, eq);
    const std::string value = pair.substr(eq + 1);
    size_t pos = 0;
    while ((pos = result.find(reference, pos)) != std::string::npos) {
      result.replace(pos, reference.size(), value);
      // Steps over the inserted text. A value that contains its own reference would otherwise be
      // replaced again without end.
      pos += value.size();
    }
  }
  return result;
}

bool TOSUtil::GetFileInfo(const std::string& path, std::time_t& changed, std::time_t& modified, int64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // st_ctime is the time of the last inode change, such as a chmod or rename, not the creation
  // time.
  changed = st.st_ctime;
  modified = st.st_mtime;
  size = st.st_size;
  return true;
}

bool TOSUtil::GetMemoryStatus(int64_t& available, int64_t& total) {
  available = total = 0;
  bool haveAvailable = false, haveTotal = false;
  std::ifstream in(MemInfoPath);
  std::string line;
  // Stops as soon as both lines are found; they may come in either order.
  while (!(haveAvailable && haveTotal) && std::getline(in, line)) {
    const bool isAvailable = line.rfind("MemAvailable:", 0) == 0;
    const bool isTotal = line.rfind("MemTotal:", 0) == 0;
    if (!isAvailable && !isTotal) continue;
    for (char& c : line)
      if (c == ':' || c == '\t') c = ' ';
    std::istringstream words(line);
    std::string name, number;
    words >> name >> number;
    int64_t value = 0;
    try {
      // The figures are in kB, so 16384 becomes 16777216 bytes. A missing or unreadable number
      // throws and is stored as 0.
      value = static_cast<int64_t>(std::stoull(number)) * 1024;
    } catch (...) {
      value = 0;
    }
    if (isAvailable) {
      available = value;
      haveAvailable = true;
    } else {
      total = value;
      haveTotal = true;
    }
  }
  if (haveAvailable && haveTotal) return true;
  // Reached when either line is absent. Free plus buffer memory leaves out the page cache, so this
  // figure tends to be lower than MemAvailable. sysinfo counts in units of mem_unit bytes.
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return false;
  total = static_cast<int64_t>(info.totalram) * info.mem_unit;
  available = static_cast<int64_t>(info.freeram + info.bufferram) * info.mem_unit;
  return true;
}

bool TOSUtil::OpenDocument(const std::string& path) {
  const std::string opener = FindInPath("xdg-open");
  // True means that xdg-open was started, not that it managed to open the document.
  return !opener.empty() && SpawnDetached(opener, {"xdg-open", path});
}

bool TOSUtil::ShowInFolder(const std::string& path) {
  const std::string opener = FindInPath("xdg-open");
  return !opener.empty() && SpawnDetached(opener, {"xdg-open", FolderWithSeparator(path)});
}

bool TOSUtil::PlaySound(const std::string& file) {
  // In order of preference. Each row is the start of an argument list, and the file is appended
  // last, which "-f" in the final row relies on.
  static const std::vector<std::vector<std::string>> kPlayers = {
      {"play", "-q"},
      {"aplay", "-q"},
      {"paplay"},
      {"mplayer", "-really-quiet"},
      {"pacat", "-p"},
      {"ffplay", "-autoexit", "-nodisp", "-loglevel", "quiet"},
      {"cvlc", "-q", "--play-and-exit"},
      {"canberra-gtk-play", "-c", "never", "-f"},
  };
  for (const auto& player : kPlayers) {
    const std::string program = FindInPath(player[0]);
    if (program.empty()) continue;
    std::vector<std::string> arguments = player;
    arguments.push_back(file);
    // The first player found decides the answer; if it fails to start, the later ones are not
    // tried.
    return SpawnDetached(program, arguments);
  }
  return false;
}

// Does not return. The process ends through _exit, so no destructors or exit handlers run and
// callers must have saved their state before. SpawnDetached comes back after the new program's
// exec, so both processes exist for a moment.
void TOSUtil::Restart(const std::vector<std::string>& arguments) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    // readlink adds no terminating null, so the returned length sets the end of the string.
    const std::string program(exe, static_cast<size_t>(n));
    std::vector<std::string> argv{program};
    for (const std::string& a : RestartArguments(arguments)) argv.push_back(a);
    SpawnDetached(program, argv);
  }
  ::_exit(0);
}

TOSUtil& GetOSUtil() {
  static TOSUtil util;
  return util;
}

}  // namespace pelmor::gui
