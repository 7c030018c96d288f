// The console run's Ctrl+C plumbing in process: SIGINT is blocked in the engine's worker
// thread, so the handler only ever runs on the main thread, and it only sets the flag.
#include "console/consolerun.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

namespace pelmor {
namespace {

std::set<std::string> Tasks() {
  std::set<std::string> tasks;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return tasks;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') tasks.insert(entry->d_name);
  closedir(dir);
  return tasks;
}

// The thread's blocked-signal mask from /proc.
uint64_t BlockedSignals(const std::string& task) {
  std::ifstream status("/proc/self/task/" + task + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return ~uint64_t{0};
}

constexpr uint64_t SigIntBit = uint64_t{1} << (SIGINT - 1);

TEST(ConsoleRun, SigIntIsBlockedInTheWorkerOnly) {
  const std::set<std::string> before = Tasks();
  TCommandLine commandLine;
  TConsoleRun run(commandLine);
  const std::set<std::string> after = Tasks();
  int workers = 0;
  for (const auto& task : after) {
    if (before.count(task)) continue;
    ++workers;
    EXPECT_NE(BlockedSignals(task) & SigIntBit, 0u) << "thread " << task;
  }
  // The worker; a sanitizer may start a helper thread of its own too.
  EXPECT_GE(workers, 1);
  EXPECT_EQ(BlockedSignals(std::to_string(gettid())) & SigIntBit, 0u);
}

TEST(ConsoleRun, FirstCtrlCOnlySetsTheFlag) {
  TCommandLine commandLine;
  TConsoleRun run(commandLine);
  ASSERT_FALSE(Interrupted.load());
  // The handler is installed: the process survives and the main loop will see the flag.
  kill(getpid(), SIGINT);
  EXPECT_TRUE(Interrupted.load());
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, &OnInterrupt);
  // An idle runner is not stopped: there is nothing to stop.
  run.WaitForRunner();
  EXPECT_FALSE(run.StopRequested);
  EXPECT_EQ(run.ComputeExitCode(), 0);
  // The flag outlives the run: left raised, it would stop the next test's run at its start.
  Interrupted.store(false);
}

}  // namespace
}  // namespace pelmor
