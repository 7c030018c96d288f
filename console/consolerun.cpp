/*
 * Connects the job runner's worker thread with the terminal and with the stop signals. The signal
 * handler only sets a flag; WaitForRunner polls it, passes the stop on to the runner and meanwhile
 * prints progress and finished items. Once the runner is idle, the item states are turned into
 * result lines, outcome messages and an exit code. StopRequested records that a stop reached a
 * busy runner, and both the exit code and the outcome text depend on it.
 */
#include "console/consolerun.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "engine/core/errors.h"
#include "engine/trim/analyse.h"

namespace pelmor {

// Set by the signal handler and read by the polling loop. Once it is set, a run is stopped on its
// first busy pass.
std::atomic<bool> Interrupted{false};

// Runs in signal context, so it keeps to an atomic flag and calls allowed there; stopping the
// runner and printing are left to WaitForRunner.
void OnInterrupt(int signal) {
  if (Interrupted.load()) {
    // A second Ctrl+C (or SIGTERM, SIGHUP): end now, the way the unhandled signal would.
    struct sigaction action {};
    // The default action must be back before the signal is sent again, or it would only enter this
    // handler once more. The signal is blocked while its handler runs, so the new one takes effect
    // on return.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    kill(getpid(), signal);
    return;
  }
  Interrupted.store(true);
}

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // A polite kill and a closed terminal stop the work as a Ctrl+C does: nothing is left
  // half-written under an output's name.
  for (int signal : StopSignals) sigaction(signal, &action, nullptr);
  // Past a file-size limit (ulimit -f) a write then fails with EFBIG, and the trim is
  // cleaned up like any other failed one instead of the process being killed mid-write.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

std::string PhaseName(int32_t phase) {
  switch (phase) {
    case 0:
      return "Scanning";
    case 1:
      return "Writing";
    case 2:
      return "Verifying";
    default:
      return {};
  }
}

// A negative value from PercentOf means there is no percentage to show, and "-" is printed in its
// place.
std::string FormatPercent(int64_t part, int64_t whole) {
  const int32_t percent = PercentOf(part, whole);
  if (percent < 0) return "-";
  return std::to_string(percent) + "%";
}

int OutcomeExitCode(TOutcome outcome) {
  switch (outcome) {
    case TOutcome::ocOk:
      return ExitOk;
    case TOutcome::ocDeclined:
      return ExitDeclined;
    case TOutcome::ocFailed:
      return ExitFailed;
  }
  // Reached only by a value outside the enumeration, which counts as a failure.
  return ExitFailed;
}

TConsoleRun::TConsoleRun(const TCommandLine& commandLine)
    : Runner(std::make_unique<TJobRunner>(commandLine.Options.Hooks.VolumeSpace)), CommandLine(commandLine) {
  // The worker inherits the signal mask it is created with: keep the stop signals away
  // from it.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int signal : StopSignals) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // The old mask is restored on both paths; otherwise a failed thread start would leave the
  // calling thread deaf to the stop signals.
  try {
    Runner->EnsureThread();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  InstallInterruptHandler();
}

// The open progress line is closed first, and the runner is destroyed here, while the other
// members still exist.
TConsoleRun::~TConsoleRun() {
  EndProgressLine();
  Runner.reset();
}

std::ostream& TConsoleRun::ResultStream() const {
  return CommandLine.JsonFile == "-" ? std::cerr : std::cout;
}

void TConsoleRun::WaitForRunner() {
  while (true) {
    // Read before anything is printed: when it is false, the printing below sees the final state,
    // so the last pass misses no finished item.
    const bool busy = Runner->IsBusy();
    // The runner is told to stop once only. An interrupt that finds it idle does not set
    // StopRequested, so completed work keeps its own exit code.
    if (busy && Interrupted.load() && !StopRequested) {
      Runner->Stop(true);
      StopRequested = true;
    }
    if (CommandLine.Progress) ShowProgress();
    if (ListResults) WriteFinishedLines();
    if (!busy) break;
    // PollInterval is in milliseconds and must stay below 1000: 1000 would give 1,000,000,000
    // nanoseconds, which nanosleep rejects. A signal handled on this thread ends the sleep early,
    // so a stop is noticed at once.
    struct timespec pause {0, PollInterval * 1000000L};
    nanosleep(&pause, nullptr);
  }
  EndProgressLine();
}

void TConsoleRun::ShowProgress() {
  const TActivity activity = Runner->Activity();
  // Analyses show no progress, and a total of zero would be a division by zero below.
  if (activity.Kind != TJobKind::jkTrim || activity.Total <= 0) return;
  // done * 100 div total, without overflowing for large counts.
  const int32_t percent = static_cast<int32_t>(activity.Done / activity.Total * 100 +
                                               activity.Done % activity.Total * 100 /
                                                   activity.Total);
  if (activity.Phase == LastPhase && percent == LastPercent) return;
  LastPhase = activity.Phase;
  LastPercent = percent;
  // The carriage return redraws the same line; it stays open until EndProgressLine ends it, which
  // other output has to wait for.
  std::cerr << '\r' << PhaseName(activity.Phase) << ' ' << percent << "%  ";
  std::cerr.flush();
  ProgressOpen = true;
}

void TConsoleRun::EndProgressLine() {
  if (ProgressOpen) std::cerr << '\n';
  ProgressOpen = false;
}

// Prints in list order and stops at the first pending item, so a finished second image waits for
// the first. NextLine carries the position from one call to the next.
void TConsoleRun::WriteFinishedLines() {
  while (true) {
    std::string line;
    {
      std::lock_guard<TJobRunner> lock(*Runner);
      const auto& items = Runner->Items();
      if (NextLine < 0 || static_cast<size_t>(NextLine) >= items.size()) return;
      const TImageItem& item = *items[static_cast<size_t>(NextLine)];
      if (item.Pending) return;
      // The text is made under the lock and printed after it is released, so a slow terminal does
      // not hold up the worker.
      line = FormatBatchLine(item);
    }
    EndProgressLine();
    std::ostream& out = ResultStream();
    out << line << '\n';
    out.flush();
    ++NextLine;
  }
}

// The analysis is looked at first: unless it is ready, its state decides the line and the trim
// state is not considered.
std::string TConsoleRun::FormatBatchLine(const TImageItem& item) const {
  std::string line = item.FileName + ": ";
  switch (item.AnalysisState) {
    case TAnalysisState::asDeclined:
      return line + "declined: " + item.AnalysisReason;
    case TAnalysisState::asFailed:
      return line + "failed: " + item.AnalysisReason;
    case TAnalysisState::asQueued:
    case TAnalysisState::asAnalysing:
      return line + "not analysed";
    case TAnalysisState::asReady:
      break;
  }
  switch (item.TrimState) {
    case TTrimState::tsSaved:
      if (item.TrimReport) {
        const TTrimReport& report = *item.TrimReport;
        // Negative when the result is larger than the source: -4096 is reported as "grew by" the
        // size of 4096 bytes. Zero counts as saved.
        const int64_t saved = SavedBytes(report);
        const std::string now = FormatByteSize(report.Rebuild.OutputSizeOnDisk);
        if (saved >= 0 && item.TrimmedInPlace())
          return line + Format("freed %s (%s), now %s at %s",
                               {FormatByteSize(saved), FormatPercent(saved, item.OriginalSize()),
                                now, report.Output});
        if (saved < 0)
          return line + Format("grew by %s, now %s at %s",
                               {FormatByteSize(-saved), now, report.Output});
        return line + Format("copy smaller by %s (%s), %s at %s",
                             {FormatByteSize(saved), FormatPercent(saved, item.OriginalSize()),
                              now, report.Output});
      }
      break;
    case TTrimState::tsStopped:
      return line + "stopped, unchanged";
    case TTrimState::tsDeclined:
      return line + "declined: " + item.TrimReason;
    case TTrimState::tsFailed:
      return line + "failed: " + item.TrimReason;
    default:
      break;
  }
  // Reached by images that were analysed but not trimmed, as in a listing batch.
  const int64_t sizeOnDisk = item.Analysis ? item.Analysis->SizeOnDisk : 0;
  return line + Format("%s, a trim would free %s",
                       {FormatByteSize(sizeOnDisk),
                        FormatByteSize(item.SavedOrReclaimable(CommandLine.Options.Discards))});
}

int TConsoleRun::ComputeExitCode() {
  if (StopRequested) return ExitFailed;
  int code = ExitOk;
  std::lock_guard<TJobRunner> lock(*Runner);
  // The codes rise with severity, so the worst outcome wins: ok, declined, ok gives 1. An empty
  // list gives 0.
  for (const auto& item : Runner->Items()) code = std::max(code, OutcomeExitCode(item->Outcome()));
  return code;
}

void TConsoleRun::WriteOutcome(const TImageItem& item, bool stopped) {
  std::cout.flush();
  // A trim that had already ended when the stop came is reported by its real result instead of
  // "the image is unchanged".
  const bool finishedAnyway = stopped && (item.TrimState == TTrimState::tsSaved ||
                                          item.TrimState == TTrimState::tsDeclined ||
                                          item.TrimState == TTrimState::tsFailed);
  if (item.TrimState == TTrimState::tsSaved && item.TrimReport && stopped) {
    // The stop came after the trim was complete: the image is not as it was.
    if (item.TrimmedInPlace())
      std::cerr << "Stopped after the trim had finished; the trimmed disk is in place as "
                << item.FileName << '\n';
    else
      std::cerr << "Stopped after the trim had finished; the trimmed copy is saved as "
                << item.TrimReport->Output << '\n';
  } else if ((stopped && !finishedAnyway) || item.TrimState == TTrimState::tsStopped) {
    std::cerr << "Stopped; the image is unchanged\n";
  } else {
    switch (item.Outcome()) {
      case TOutcome::ocDeclined:
        std::cerr << "Declined: " << item.ReasonText() << '\n';
        break;
      case TOutcome::ocFailed:
        std::cerr << "Error: " << item.ReasonText() << '\n';
        break;
      case TOutcome::ocOk:
        break;
    }
  }
  // Independent of the outcome above, so the hint also follows a successful run.
  if (item.Leftover != TLeftover::loNone) std::cerr << LeftoverPointerText(item);
}

// The text ends with its own line break, and callers must rule out loNone first, as any value but
// loRecords gets the second text.
std::string LeftoverPointerText(const TImageItem& item) {
  // Records alone: the disk in place is already in order.
  if (item.Leftover == TLeftover::loRecords)
    return "An interrupted trim left its records beside " + item.FileName +
           "; \"pelmor recover\" removes them.\n";
  return "An interrupted trim left files beside " + item.FileName +
         "; \"pelmor recover\" puts the disk back in order.\n";
}

}  // namespace pelmor
