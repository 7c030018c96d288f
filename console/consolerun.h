#pragma once
// One console command's run of the engine: owns the job runner and its worker, turns
// Ctrl+C into a stop, draws the progress line and prints each image's result line while
// it waits, and computes the exit code.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "console/cmdline.h"
#include "engine/trim/jobs.h"
#include "engine/trim/runner.h"

namespace pelmor {

// Set by the stop-signal handler, read by the main thread; never cleared.
extern std::atomic<bool> Interrupted;
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag must be lock-free");

// The signals that stop a run as a Ctrl+C does: SIGINT, SIGTERM, SIGHUP.
inline constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler of the stop signals: the first one sets Interrupted; a second one restores
// the default action of the signal it got and re-raises it, ending the process.
void OnInterrupt(int signal);
// Installs OnInterrupt for the stop signals (empty mask, no flags) and ignores SIGXFSZ.
void InstallInterruptHandler();

// "Scanning", "Writing", "Verifying"; empty for any other phase.
std::string PhaseName(int32_t phase);
// "-" when whole <= 0, else the whole percent followed by "%".
std::string FormatPercent(int64_t part, int64_t whole);
// Exit code of an outcome: ok 0, declined 1, failed 2.
int OutcomeExitCode(TOutcome outcome);

class TConsoleRun {
 public:
  // Copies the command line, creates the runner, starts its worker with SIGINT blocked
  // (so the signal is only ever handled on the main thread) and installs the handler.
  explicit TConsoleRun(const TCommandLine& commandLine);
  // Ends the progress line, then frees the runner (a running trim stops, the worker ends).
  virtual ~TConsoleRun();
  TConsoleRun(const TConsoleRun&) = delete;
  TConsoleRun& operator=(const TConsoleRun&) = delete;

  // The console's main loop: returns once the runner is idle.
  void WaitForRunner();
  void ShowProgress();
  void EndProgressLine();
  // Prints the result line of every item that is done, in order, from NextLine on.
  void WriteFinishedLines();
  std::string FormatBatchLine(const TImageItem& item) const;
  // Largest exit code of the items' outcomes; 2 once a stop was requested.
  int ComputeExitCode();
  // The outcome line of one image on standard error.
  void WriteOutcome(const TImageItem& item, bool stopped);
  // Where result lines go: standard error when the JSON report goes to standard output.
  std::ostream& ResultStream() const;

  std::unique_ptr<TJobRunner> Runner;
  TCommandLine CommandLine;
  bool StopRequested = false;
  int32_t LastPhase = 0;
  int32_t LastPercent = -1;
  bool ProgressOpen = false;
  int32_t NextLine = 0;
  bool ListResults = false;

  // Milliseconds between polls.
  static constexpr int PollInterval = 50;
};

// The line, ending in a newline, that points to "pelmor recover" for an image with an
// interrupted trim's files beside it.
std::string LeftoverPointerText(const TImageItem& item);

}  // namespace pelmor
