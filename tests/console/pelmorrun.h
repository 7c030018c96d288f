#pragma once
// Runs the built console program as a child process with exact arguments (no shell) and
// captures its streams and exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmor::test {

inline std::string PelmorBinary() {
  const char* dir = std::getenv("PELMOR_BINARY_DIR");
  return std::string(dir && *dir ? dir : PELMOR_BINARY_DIR) + "/pelmor";
}

struct TPelmorResult {
  int ExitCode = -1;  // -1 when ended by a signal
  int Signal = 0;     // the signal that ended it, else 0
  std::string Out;
  std::string Err;
};

// A running program with both output streams on pipes.
class TPelmorProcess {
 public:
  TPelmorProcess(const std::vector<std::string>& args, const std::string& folder = {}) {
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    const std::string binary = PelmorBinary();
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      const int nullFd = open("/dev/null", O_RDONLY);
      if (nullFd >= 0) dup2(nullFd, 0);
      close(outPipe[0]);
      close(outPipe[1]);
      close(errPipe[0]);
      close(errPipe[1]);
      // The test runner may have SIGINT ignored or blocked; the program must see it.
      signal(SIGINT, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
      execv(binary.c_str(), pointers.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~TPelmorProcess() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  TPelmorProcess(const TPelmorProcess&) = delete;
  TPelmorProcess& operator=(const TPelmorProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return result_.Out; }
  const std::string& Err() const { return result_.Err; }

  // Reads what is available for up to timeoutMs; false once both streams are closed.
  bool Pump(int timeoutMs) {
    if (out_ < 0 && err_ < 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};  // poll skips a negative fd
    if (poll(fds, 2, timeoutMs) <= 0) return true;
    ReadInto(fds[0], out_, result_.Out);
    ReadInto(fds[1], err_, result_.Err);
    return true;
  }

  // Reads until standard error holds text, or the program ended, or the time is up.
  bool WaitForErr(const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (result_.Err.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!Pump(20)) return result_.Err.find(text) != std::string::npos;
    }
    return true;
  }

  TPelmorResult Wait() {
    while (Pump(100)) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    if (WIFEXITED(status)) result_.ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.Signal = WTERMSIG(status);
    return result_;
  }

 private:
  static void ReadInto(const pollfd& fd, int& handle, std::string& text) {
    if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[65536];
    const ssize_t n = read(handle, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close(handle);
      handle = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool finished_ = false;
  TPelmorResult result_;
};

// Runs the program to its end.
inline TPelmorResult RunPelmor(const std::vector<std::string>& args,
                               const std::string& folder = {}) {
  TPelmorProcess process(args, folder);
  return process.Wait();
}

}  // namespace pelmor::test
