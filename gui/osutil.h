#pragma once
// Desktop and operating-system services: opening folders and documents, sounds, memory,
// disk space, restarting the program. Nothing here waits on a child: programs are started
// detached so that the window never freezes.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace pelmor::gui {

// RGB with red in the low byte.
using TColorRgb = uint32_t;

class TOSUtil {
 public:
  virtual ~TOSUtil() = default;
  // The window colour is darker than the window-text colour (toolkit/luminance.h).
  virtual bool IsDarkTheme();
  // The window colour is dark (toolkit/luminance.h).
  bool IsDarkWindowColor();
  virtual bool IsAdministrator();
  virtual std::string GetUserName();
  virtual std::string GetComputerName();
  virtual std::string GetConfigFolder();
  virtual void GetSmallIconSize(int& width, int& height);
  virtual bool IsSupported() { return true; }
  virtual bool GetDiskSpace(const std::string& path, int64_t& freeBytes, int64_t& totalBytes);
  virtual bool IsFolderWritable(const std::string& folder);
  virtual std::string ExpandEnvironment(const std::string& text);
  virtual bool GetFileInfo(const std::string& path, std::time_t& changed, std::time_t& modified, int64_t& size);
  virtual bool GetMemoryStatus(int64_t& available, int64_t& total);
  virtual bool OpenDocument(const std::string& path);
  virtual bool ShowInFolder(const std::string& path);
  virtual bool PlaySound(const std::string& file);
  [[noreturn]] virtual void Restart(const std::vector<std::string>& arguments);

  // The toolkit's window and window-text colours; set by the toolkit layer.
  std::function<TColorRgb()> WindowColor = [] { return TColorRgb(0xFFFFFF); };
  std::function<TColorRgb()> WindowTextColor = [] { return TColorRgb(0); };
  // Where "/proc/meminfo" is read from (tests point it elsewhere).
  std::string MemInfoPath = "/proc/meminfo";
};

TOSUtil& GetOSUtil();

// The first executable file called name in an absolute directory of PATH; empty when none.
std::string FindInPath(const std::string& name);
// Starts program with arguments (argument 0 is the program's name), detached: no shell, no
// wait, no zombie. False when it could not be started.
bool SpawnDetached(const std::string& program, const std::vector<std::string>& arguments);
// A program started to do something for the person (open a folder), watched without
// waiting on it: the window learns at a later poll whether it failed. A program that is
// still running when the watch goes is left to run.
class TWatchedRun {
 public:
  // Starts program (a full path; arguments[0] is its name) in a session of its own.
  TWatchedRun(const std::string& program, const std::vector<std::string>& arguments);
  ~TWatchedRun();
  TWatchedRun(const TWatchedRun&) = delete;
  TWatchedRun& operator=(const TWatchedRun&) = delete;
  // Looks without waiting: true once the program has ended or could not start.
  bool Ended();
  // After Ended: the exit status, -1 when it did not start or ended by a signal.
  int ExitStatus() const { return status_; }
  // After Ended: the system's reason when the program could not be started (errno), else 0.
  int StartError() const { return startError_; }

 private:
  int pid_ = -1;
  int report_ = -1;  // the child's exec error arrives here; end of file when exec worked
  bool ended_ = false;
  int status_ = -1;
  int startError_ = 0;
};

// The folder part of a path including its trailing "/"; empty without one.
std::string FolderWithSeparator(const std::string& path);
// The arguments of a restart: "-restart" first, then every argument except earlier
// "-restart" ones (any letter case). arguments excludes argument 0.
std::vector<std::string> RestartArguments(const std::vector<std::string>& arguments);

}  // namespace pelmor::gui
