#include "gui/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/core/md5.h"
#include "engine/core/utf8.h"
#include "engine/trim/jobs.h"

namespace pelmor::gui {
namespace {

// The address of a name: abstract names start with their NUL byte.
socklen_t MakeAddress(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const size_t length = std::min(name.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, name.data(), length);
  return static_cast<socklen_t>(length + offsetof(sockaddr_un, sun_path));
}

// The peer of a connected socket runs as our own user.
bool PeerIsOwnUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == getuid();
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string EncodeInstanceMessage(const TStringList& lines) {
  std::string bytes;
  for (const std::string& line : lines) {
    bytes += line;
    bytes += '\n';
  }
  return bytes;
}

TStringList DecodeInstanceMessage(const std::string& bytes) {
  TStringList lines;
  if (bytes.empty()) return lines;
  const std::string text = ValidUtf8(bytes);
  size_t pos = 0;
  // A line holding a NUL names no file (the system would read only the text before it):
  // it stays as an empty line, so the others keep their places.
  auto line = [](std::string piece) { return piece.find('\0') == std::string::npos ? piece : std::string(); };
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(line(text.substr(pos)));
      break;
    }
    lines.push_back(line(text.substr(pos, end - pos)));
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

bool HasRestartSwitch(const TStringList& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i)
    if (arguments[i] == "-restart") return true;
  return false;
}

TAppInstance::TAppInstance(std::string id) : id_(std::move(id)) {}

TAppInstance::~TAppInstance() { StopAcquirer(); }

void TAppInstance::Release() {}

void TAppInstance::StopAcquirer() {
  acquirerStop_ = true;
  if (acquirer_.joinable()) acquirer_.join();
}

void TAppInstance::AcquireInBackground() {
  isFirst_ = true;
  acquirerStop_ = false;
  acquirer_ = std::thread([this] {
    while (!acquirerStop_) {
      if (Acquire()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

void TAppInstance::DoReceived(const TStringList& lines) {
  if (onReceive_) onReceive_(lines);
}

void TAppInstance::Deliver(TStringList lines) {
  if (mainThreadCall_)
    mainThreadCall_([this, &lines] { DoReceived(lines); });
  else
    DoReceived(lines);
}

TLinuxAppInstance::TLinuxAppInstance(std::string id, std::string fallbackFolder)
    : TAppInstance(std::move(id)), fallbackFolder_(std::move(fallbackFolder)) {
  socketName_ = std::string(1, '\0') + "AppInstance-" + std::to_string(getuid()) + "-" + id_;
}

TLinuxAppInstance::~TLinuxAppInstance() {
  StopAcquirer();
  Release();
  CloseFd(wakePipe_[0]);
  CloseFd(wakePipe_[1]);
  const int fd = listenSocket_.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (!boundFile_.empty()) ::unlink(boundFile_.c_str());
}

std::string TLinuxAppInstance::FallbackPath() const {
  if (fallbackFolder_.empty()) return {};
  return fallbackFolder_ + "/AppInstance-" + std::to_string(getuid()) + "-" + id_;
}

bool TLinuxAppInstance::Bind(const std::string& address, bool abstract) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  const socklen_t length = MakeAddress(address, addr);
  int pipeFds[2] = {-1, -1};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  if (!abstract) boundFile_ = address;
  listenSocket_ = fd;
  wakePipe_[0] = pipeFds[0];
  wakePipe_[1] = pipeFds[1];
  listener_ = std::thread([this] { Listen(); });
  isFirst_ = true;
  return true;
}

bool TLinuxAppInstance::Acquire() {
  if (Bind(socketName_, true)) return true;
  // The name is taken. By our own user that is the ordinary second start; by anyone else
  // it is a squatter we must not talk to.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_un addr;
    const socklen_t length = MakeAddress(socketName_, addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 && !PeerIsOwnUser(fd)) strangerHolds_ = true;
    ::close(fd);
  }
  return false;
}

bool TLinuxAppInstance::AcquireFallback() {
  const std::string path = FallbackPath();
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  if (Bind(path, false)) return true;
  // A socket file nobody listens on is left from a crash: take its place.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  const socklen_t length = MakeAddress(path, addr);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  struct stat st {};
  if (refused && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid()) {
    ::unlink(path.c_str());
    return Bind(path, false);
  }
  return false;
}

bool TLinuxAppInstance::SendTo(const std::string& address, bool abstract, const TStringList& lines) {
  (void)abstract;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  const socklen_t length = MakeAddress(address, addr);
  bool sent = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) {
    if (!PeerIsOwnUser(fd)) {
      strangerHolds_ = true;  // never hand our arguments to another user
    } else {
      const std::string bytes = EncodeInstanceMessage(lines);
      sent = bytes.empty() || WriteAll(fd, bytes);
    }
  }
  ::close(fd);
  return sent;
}

bool TLinuxAppInstance::Send(const TStringList& lines) { return SendTo(socketName_, true, lines); }

bool TLinuxAppInstance::SendFallback(const TStringList& lines) {
  const std::string path = FallbackPath();
  return !path.empty() && SendTo(path, false, lines);
}

void TLinuxAppInstance::Listen() {
  using TClock = std::chrono::steady_clock;
  // Every accepted connection is read at once, each against its own deadline: a start that
  // connects and sends nothing cannot hold up the next one.
  struct TPeer {
    int Fd = -1;
    TClock::time_point Deadline;
    std::string Bytes;
  };
  const int listenFd = listenSocket_;
  const int wakeFd = wakePipe_[0];
  std::vector<TPeer> peers;
  // A peer is done (it closed, sent MaxMessage bytes or ran out of time): its message goes.
  auto finish = [&](size_t index) {
    std::string bytes = std::move(peers[index].Bytes);
    ::close(peers[index].Fd);
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));
    if (!bytes.empty()) Deliver(DecodeInstanceMessage(bytes));
  };
  try {
    for (;;) {
      const TClock::time_point now = TClock::now();
      for (size_t i = peers.size(); i-- > 0;)
        if (peers[i].Deadline <= now) finish(i);
      int timeoutMs = -1;
      for (const TPeer& peer : peers) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.Deadline - now).count();
        timeoutMs = timeoutMs < 0 ? static_cast<int>(left) : std::min(timeoutMs, static_cast<int>(left));
      }
      std::vector<pollfd> fds = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (const TPeer& peer : peers) fds.push_back({peer.Fd, POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      // Peers first, from the back, so that finishing one keeps the others' indexes.
      for (size_t i = peers.size(); i-- > 0;) {
        if (!fds[i + 2].revents) continue;
        char buffer[8192];
        TPeer& peer = peers[i];
        const ssize_t n = ::recv(peer.Fd, buffer, std::min(sizeof buffer, MaxMessage - peer.Bytes.size()), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) peer.Bytes.append(buffer, static_cast<size_t>(n));
        if (n <= 0 || peer.Bytes.size() >= MaxMessage) finish(i);
      }
      if (fds[1].revents & POLLIN) {
        const int connection = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0 && !PeerIsOwnUser(connection)) {
          ::close(connection);
        } else if (connection >= 0) {
          // At the cap the longest waiting peer makes room (what it sent still goes).
          if (peers.size() >= MaxPeers) finish(0);
          peers.push_back({connection, TClock::now() + std::chrono::milliseconds(ReadTimeoutMs), {}});
        }
      }
    }
  } catch (...) {
    // A handler that raised ends the listener; the socket closes below so that later
    // starts become the first instance instead of talking to nobody.
  }
  for (TPeer& peer : peers) ::close(peer.Fd);
  // Let go of the name at once: a start that connects to a listener that no longer reads
  // would lose its arguments.
  ::shutdown(listenFd, SHUT_RDWR);
  int closing = listenSocket_.exchange(-1);
  if (closing >= 0) ::close(closing);
}

void TLinuxAppInstance::StopListener() {
  if (!listener_.joinable()) return;
  if (wakePipe_[1] >= 0) {
    const char one = 1;
    while (::write(wakePipe_[1], &one, 1) < 0 && errno == EINTR) {
    }
  }
  listener_.join();
}

void TLinuxAppInstance::Release() {
  StopListener();
  TAppInstance::Release();
}

std::string InstanceProgramPath(const std::string& argument0) {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0 && buffer[0] == '/') return std::string(buffer, static_cast<size_t>(n));
  return argument0;
}

std::string InstanceId(const std::string& programPath) { return Md5Hex(programPath); }

TStringList ForwardedCommandLine(const TStringList& arguments, const std::string& folder) {
  TStringList lines = arguments;
  if (folder.empty() || folder[0] != '/') return lines;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& argument = lines[i];
    if (argument.empty() || argument[0] == '-' || argument[0] == '/') continue;
    lines[i] = ExpandFileName(folder + "/" + argument);
  }
  return lines;
}

namespace {

// The working folder, empty when it cannot be named (removed, or too long).
std::string WorkingFolder() {
  std::vector<char> buffer(4096);
  while (!::getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

TInstanceStart StartSingleInstance(const TStringList& arguments, const std::string& programPath,
                                   TAppInstance::TMainThreadCall mainThreadCall,
                                   const std::string& fallbackFolder) {
  TInstanceStart start;
  start.Instance = std::make_unique<TLinuxAppInstance>(InstanceId(programPath), fallbackFolder);
  TLinuxAppInstance& instance = *start.Instance;
  instance.SetMainThreadCall(std::move(mainThreadCall));
  if (HasRestartSwitch(arguments)) {
    instance.AcquireInBackground();
    start.IsFirst = true;
    return start;
  }
  if (instance.Acquire()) {
    start.IsFirst = true;
    return start;
  }
  // Relative paths are the sender's: the first window lives in another working folder.
  const TStringList forwarded = ForwardedCommandLine(arguments, WorkingFolder());
  if (!instance.NameHeldByStranger()) {
    instance.Send(forwarded);
    if (!instance.NameHeldByStranger()) return start;  // a second start of ours: forwarded
  }
  // Another user holds our name: never forward to it. Listen on a socket file of our own
  // instead, or forward to the instance already listening there.
  if (instance.AcquireFallback()) {
    start.IsFirst = true;
    start.Warning = "Another user holds this program's instance socket; listening on " + instance.FallbackPath() +
                    " instead.";
    return start;
  }
  if (instance.SendFallback(forwarded)) return start;
  start.IsFirst = true;
  start.Warning = "Another user holds this program's instance socket; starting without forwarding of "
                  "later starts.";
  return start;
}

}  // namespace pelmor::gui
