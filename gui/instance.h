#pragma once
// The single-instance gate: one desktop program per user and program file shows a window.
// The first process owns a Unix stream socket in the abstract namespace; a later one sends
// its command line there (one UTF-8 line per argument, program path first) and ends.
// Only peers of our own user are trusted on either end of the socket.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelmor::gui {

using TStringList = std::vector<std::string>;

std::string EncodeInstanceMessage(const TStringList& lines);
// Lines split at CR LF, LF or CR; a final break adds no empty line; invalid UTF-8 becomes
// U+FFFD; a line holding a NUL comes out empty.
TStringList DecodeInstanceMessage(const std::string& bytes);
// Argument after argument 0 equal to "-restart" (case and dashes exact).
bool HasRestartSwitch(const TStringList& arguments);

class TAppInstance {
 public:
  // Runs work on the main thread and returns once it ran (the toolkit's synchronisation).
  using TMainThreadCall = std::function<void(const std::function<void()>& work)>;
  using TReceiveEvent = std::function<void(const TStringList& lines)>;

  explicit TAppInstance(std::string id);
  virtual ~TAppInstance();
  TAppInstance(const TAppInstance&) = delete;
  TAppInstance& operator=(const TAppInstance&) = delete;

  virtual bool Acquire() = 0;
  virtual bool Send(const TStringList& lines) = 0;
  virtual void Release();
  // Sets IsFirst and takes the socket over in the background once it is free.
  void AcquireInBackground();

  const std::string& Id() const { return id_; }
  bool IsFirst() const { return isFirst_.load(); }
  // A forwarded command line; called on the main thread. Set once the window exists.
  void SetOnReceive(TReceiveEvent handler) { onReceive_ = std::move(handler); }
  // Must be set before Acquire; without it lines are delivered on the listener thread.
  void SetMainThreadCall(TMainThreadCall call) { mainThreadCall_ = std::move(call); }
  void DoReceived(const TStringList& lines);

 protected:
  void Deliver(TStringList lines);
  void StopAcquirer();

  std::string id_;
  std::atomic<bool> isFirst_{false};
  TReceiveEvent onReceive_;
  TMainThreadCall mainThreadCall_;
  std::thread acquirer_;
  std::atomic<bool> acquirerStop_{false};
};

class TLinuxAppInstance : public TAppInstance {
 public:
  // The abstract name "\0AppInstance-<uid>-<id>". fallbackFolder: where a per-user socket
  // file goes when a stranger holds that name (normally $XDG_RUNTIME_DIR).
  explicit TLinuxAppInstance(std::string id, std::string fallbackFolder = {});
  ~TLinuxAppInstance() override;

  bool Acquire() override;
  bool Send(const TStringList& lines) override;
  void Release() override;

  const std::string& SocketName() const { return socketName_; }
  // After a failed Acquire: the name is held by a process of another user.
  bool NameHeldByStranger() const { return strangerHolds_; }
  // Binds the per-user socket file instead of the abstract name (see fallbackFolder).
  bool AcquireFallback();
  bool SendFallback(const TStringList& lines);
  std::string FallbackPath() const;

  // Time an accepted connection may take to send its message (connections are read side by
  // side, each against its own deadline), the bytes of one message, and the connections read
  // at once (past it the longest waiting one is ended).
  static constexpr int ReadTimeoutMs = 2000;
  static constexpr size_t MaxMessage = 65536;
  static constexpr size_t MaxPeers = 64;

 private:
  bool Bind(const std::string& address, bool abstract);
  bool SendTo(const std::string& address, bool abstract, const TStringList& lines);
  void Listen();
  void StopListener();

  std::string socketName_;
  std::string fallbackFolder_;
  std::atomic<int> listenSocket_{-1};  // the listener closes it when it ends
  int wakePipe_[2] = {-1, -1};
  std::thread listener_;
  bool strangerHolds_ = false;
  std::string boundFile_;  // the socket file we made, removed when we let go
};

// The outcome of the start-up gate.
struct TInstanceStart {
  std::unique_ptr<TLinuxAppInstance> Instance;
  bool IsFirst = false;
  std::string Warning;  // said on standard error by the caller
};

// The program file's path as the id's source: /proc/self/exe, else argument 0.
std::string InstanceProgramPath(const std::string& argument0);
// Id = lower-case hex MD5 of the program path.
std::string InstanceId(const std::string& programPath);
// What a second start sends: the arguments with each relative path made absolute from the
// given folder (the sender's working folder), since the receiver cannot know that folder.
// Argument 0, switches (a leading "-"), empty and absolute arguments stay as they are; so does
// everything when the folder is unknown (empty).
TStringList ForwardedCommandLine(const TStringList& arguments, const std::string& folder);
// The whole gate: acquire, or forward arguments (argument 0 first) and report not first.
TInstanceStart StartSingleInstance(const TStringList& arguments, const std::string& programPath,
                                   TAppInstance::TMainThreadCall mainThreadCall,
                                   const std::string& fallbackFolder);

}  // namespace pelmor::gui
