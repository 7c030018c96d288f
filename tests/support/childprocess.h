#pragma once
// A piece of a test run in a child process that may be killed, for the tests that a
// replacement or a swap survives SIGKILL at any moment.
//
//   RunChild(body, killAfterMs): forks; the child runs body and ends with 0 when it returns
//     normally, 3 when it throws, or dies. With killAfterMs >= 0 the parent kills the child
//     with SIGKILL after that many milliseconds. Returns the wait status.
//   TKillAt{n}: Tick() kills the calling process with SIGKILL at the n-th call (hook it to
//     progress reports or swap steps inside a RunChild body).
//   RunChildKilledAfterCall(body, started, n): runs body in a child traced system call by
//     system call (ptrace) and kills it with SIGKILL right after its n-th system call,
//     counted from the first one after which started() holds; the parent asks started()
//     while the child is stopped. For a kill between any two system calls of a stretch
//     that has no hook of its own. The body must not start threads.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace pelmor::test {

template <typename F>
int RunChild(F&& body, int killAfterMs = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      body();
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  if (killAfterMs >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

struct TKillAt {
  int n;
  int calls = 0;
  void Tick() {
    if (++calls == n) ::kill(::getpid(), SIGKILL);
  }
};

// How a traced child ended.
enum class TTracedEnd { teKilled, teEnded, teUntraceable };

template <typename F, typename P>
TTracedEnd RunChildKilledAfterCall(F&& body, P&& started, int n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
    ::raise(SIGSTOP);
    try {
      body();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFSTOPPED(status)) return TTracedEnd::teUntraceable;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  bool inCall = false;
  bool counting = false;
  int calls = 0;
  int signal = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) != 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return TTracedEnd::teUntraceable;
    }
    signal = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return TTracedEnd::teEnded;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // the child's own signal goes on to it
      continue;
    }
    inCall = !inCall;
    if (inCall) continue;  // the call has not run yet
    if (!counting) counting = started();
    if (counting && ++calls == n) {
      ::kill(pid, SIGKILL);
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      while (::waitpid(pid, &status, 0) == pid && !WIFSIGNALED(status) && !WIFEXITED(status)) {
      }
      return TTracedEnd::teKilled;
    }
  }
}

}  // namespace pelmor::test
