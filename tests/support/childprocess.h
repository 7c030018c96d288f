#pragma once
// A piece of a test run in a child process that may be killed, for the tests that a
// replacement or a swap survives SIGKILL at any moment.
//
//   RunChild(body, killAfterMs): forks; the child runs body and ends with 0 when it returns
//     normally, 3 when it throws, or dies. With killAfterMs >= 0 the parent kills the child
//     with SIGKILL after that many milliseconds. Returns the wait status.
//   TKillAt{n}: Tick() kills the calling process with SIGKILL at the n-th call (hook it to
//     progress reports or swap steps inside a RunChild body).
#include <signal.h>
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

}  // namespace pelmor::test
