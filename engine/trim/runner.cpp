/*
 * Queues scans, analyses and trims of the listed images and records each result on its item. The
 * calls that queue work for an item change its state and enqueue the job under the list's lock;
 * RunJob later dispatches the job to a handler, which does its file work first and then takes the
 * lock to publish the result. Errors of analyses and trims end in RecordFailure, which turns them
 * into a state and a reason. The lock is recursive because locked methods call one another, as
 * RunScan does with AddImage.
 */
#include "engine/trim/runner.h"

#include <algorithm>
#include <utility>

#include "engine/core/errors.h"
#include "engine/core/paths.h"
#include "engine/trim/discovery.h"
#include "engine/trim/recover.h"
#include "engine/trim/replace.h"

namespace pelmor {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

// A folder's path without the trailing delimiter that names it as a folder.
std::string ExpandFolderName(const std::string& folder) {
  // All trailing slashes are removed, so "/disks//" becomes "/disks"; the size test in the loop
  // keeps the root "/" from becoming empty.
  std::string path = ExpandFileName(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Runner

TJobRunner::TJobRunner(TVolumeSpaceQuery volumeSpace)
    : volumeSpace_(std::move(volumeSpace)),
      queue_(
          list_, [this](TJob& job, TProgressSink* sink) { RunJob(job, sink); },
          [this](TJob& job, const std::exception_ptr& error) { RecordFailure(job, error); }) {
  // The runner's own hook is looked up at each call, so it can be set after construction, and
  // progress is dropped while it is unset.
  queue_.ProgressHook = [this](int32_t phase, int64_t done, int64_t total) {
    if (ProgressHook) ProgressHook(phase, done, total);
  };
}

TJobRunner::~TJobRunner() {
  // The queue goes first because its jobs hold plain pointers to the items that Clear then
  // removes.
  queue_.Shutdown();
  list_.Clear();
}

TImageItem* TJobRunner::AddImage(const std::string& fileName, TContainerFormat format) {
  const std::string path = ExpandFileName(fileName);
  TGuard guard(list_.Section());
  // The search uses the expanded path, so a relative and an absolute name of one file share an
  // item. A known image is returned as it is: the format argument is ignored and no new analysis
  // is queued.
  if (TImageItem* existing = list_.Find(path)) return existing;
  TImageItem* item = list_.Add(path, format);
  Enqueue(std::make_unique<TJob>(TJobKind::jkAnalyse, item));
  return item;
}

void TJobRunner::AddFolder(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return;  // no folder's name holds a NUL
  // A scan belongs to no image, so its Item is null and only Path tells RunScan what to do.
  auto job = std::make_unique<TJob>(TJobKind::jkScan, nullptr);
  job->Path = ExpandFolderName(folder);
  Enqueue(std::move(job));
}

bool TJobRunner::QueueTrim(TImageItem* item, const TTrimOptions& options, bool inPlace,
                           const std::string& output, bool overwrite) {
  // The test, the new state and the enqueueing share one lock, so no other holder of the lock
  // finds an item waiting without its job.
  TGuard guard(list_.Section());
  if (!item || !item->CanTrim()) return false;
  auto job = std::make_unique<TJob>(TJobKind::jkTrim, item);
  job->InPlace = inPlace;
  job->Output = output;
  if (!output.empty()) job->OutputFiles = ExpectedOutputFiles(output, item->Analysis.get(), options);
  job->Overwrite = overwrite;
  job->Options = options;
  // Must be read before the next line overwrites the state with tsWaiting.
  job->PreviousTrimState = item->TrimState;
  item->TrimState = TTrimState::tsWaiting;
  Enqueue(std::move(job));
  return true;
}

bool TJobRunner::Reanalyse(TImageItem* item) {
  TGuard guard(list_.Section());
  if (!item || item->Pending) return false;
  item->AnalysisState = TAnalysisState::asQueued;
  auto job = std::make_unique<TJob>(TJobKind::jkAnalyse, item);
  // Only this route asks for recovery before the analysis; the job queued by AddImage merely has
  // the leftover reported.
  job->RecoverFirst = true;
  Enqueue(std::move(job));
  return true;
}

bool TJobRunner::Remove(TImageItem* item) {
  TGuard guard(list_.Section());
  // An item in use by the running job is refused. Otherwise its queued jobs are dropped before the
  // item is erased, since they would be left pointing at it.
  if (queue_.IsWorkingOn(item)) return false;
  if (!list_.Contains(item)) return false;
  queue_.DropJobsOf(item);
  return list_.Erase(item);
}

void TJobRunner::RemoveAll() {
  TGuard guard(list_.Section());
  // This is a copy, because Remove changes the list during the loop. An item that is being worked
  // on is refused by Remove and stays listed.
  const TImageItemList items = list_.ItemList();
  for (size_t i = items.size(); i-- > 0;) Remove(items[i]);
}

// ---------------------------------------------------------------------------------
// Worker side

void TJobRunner::RunJob(TJob& job, TProgressSink* sink) {
  switch (job.Kind) {
    case TJobKind::jkScan: RunScan(job, sink); break;
    case TJobKind::jkAnalyse: RunAnalysis(job); break;
    case TJobKind::jkTrim: RunTrim(job, sink); break;
    case TJobKind::jkNone: break;
  }
}

void TJobRunner::RunScan(TJob& job, TProgressSink* sink) {
  std::vector<std::string> found;
  try {
    ScanFolderForImages(job.Path, true, found, sink);
  } catch (const ECancelled&) {
    // A stopped scan keeps what it found.
  } catch (...) {
    // Other errors end the scan without a trace: there is no item to carry them, and RecordFailure
    // reads job.Item, which is null here.
    return;
  }
  TGuard guard(list_.Section());
  // Once the queue is stopping, no new items or analyses are added.
  if (queue_.Stopping()) return;
  for (const auto& path : found) AddImage(path, TContainerFormat::cfAuto);
}

void TJobRunner::RunAnalysis(TJob& job) {
  TImageItem* item = job.Item;
  // FileName and Format never change once the item exists.
  // An output still being written is no image yet, and its work copy no leftover.
  if (!PathExists(item->FileName)) RefuseWhileBeingWritten(item->FileName);
  if (job.RecoverFirst) RecoverInterruptedTrim(item->FileName);
  std::unique_ptr<TAnalysis> analysis = AnalyseImage(item->FileName, item->Format);
  const TLeftover leftover = InterruptedLeftoverOf(item->FileName);

  // The new analysis, leftover and state are published under one lock, and the reason of an
  // earlier failure is cleared with them. If a step above throws, none of this has been touched.
  TGuard guard(list_.Section());
  list_.Changed();
  item->SetAnalysis(std::move(analysis));
  item->Leftover = leftover;
  item->AnalysisReason.clear();
  item->AnalysisReasonKind = TReasonKind::rkOther;
  item->AnalysisState = TAnalysisState::asReady;
}

void TJobRunner::RunTrim(TJob& job, TProgressSink* sink) {
  TImageItem* item = job.Item;
  std::unique_ptr<TTrimReport> report;
  // A query supplied with the options wins; the runner's own only fills the gap.
  if (!job.Options.Hooks.VolumeSpace) job.Options.Hooks.VolumeSpace = volumeSpace_;
  if (job.InPlace) {
    report = ReplaceInPlace(item->FileName, job.Options, sink);
  } else if (job.Overwrite && IsRegularFile(job.Output) && !SameFile(job.Output, item->FileName)) {
    report = TrimOverExisting(item->FileName, job.Output, job.Options, sink);
  } else {
    report = TrimToNewFile(item->FileName, job.Output, job.Options, sink);
  }
  {
    TGuard guard(list_.Section());
    list_.Changed();
    item->SetTrimReport(std::move(report));
    item->TrimReason.clear();
    item->TrimReasonKind = TReasonKind::rkOther;
    item->TrimState = TTrimState::tsSaved;
    // An image replaced in place is analysed again so the list shows the trimmed disk;
    // a failure from here on is the analysis's, the trim stays saved.
    if (job.InPlace) job.Kind = TJobKind::jkAnalyse;
  }
  // Runs after the block above has released the lock, so the list is not held while the image is
  // read again.
  if (job.InPlace) RunAnalysis(job);
}

void TJobRunner::RecordFailure(TJob& job, const std::exception_ptr& error) {
  TImageItem* item = job.Item;
  // The failure must reach the item even when the work files cannot be looked at;
  // otherwise it would stay "analysing" or "trimming" for good.
  TLeftover leftover = TLeftover::loNone;
  try {
    leftover = InterruptedLeftoverOf(item->FileName);
  } catch (...) {
  }

  std::string message;
  bool declined = false;
  bool cancelled = false;
  bool verifyFailed = false;
  // Rethrowing lets the catch clauses sort the error by type. The specific ones must stay ahead of
  // std::exception, whose clause would take any class derived from it and leave the flags unset.
  try {
    std::rethrow_exception(error);
  } catch (const ECancelled& e) {
    cancelled = true;
    message = e.Message();
  } catch (const EVerifyFailed& e) {
    verifyFailed = true;
    message = e.Message();
  } catch (const EDeclined& e) {
    declined = true;
    message = e.Message();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown error";
  }
  const TReasonKind reason = ReasonOfException(error);

  TGuard guard(list_.Section());
  list_.Changed();
  item->Leftover = leftover;
  // Analyses have no stopped state: a cancelled one is recorded as failed, with its message.
  if (job.Kind == TJobKind::jkAnalyse) {
    item->AnalysisReason = message;
    item->AnalysisReasonKind = reason;
    item->AnalysisState = declined ? TAnalysisState::asDeclined : TAnalysisState::asFailed;
  } else if (cancelled) {
    // A stop is no failure, so the item keeps no reason for it.
    item->TrimState = TTrimState::tsStopped;
    item->TrimReason.clear();
    item->TrimReasonKind = TReasonKind::rkOther;
  } else {
    item->TrimReasonKind = reason;
    item->TrimReason = verifyFailed ? "Verification failed, output deleted: " + message : message;
    item->TrimState = declined ? TTrimState::tsDeclined : TTrimState::tsFailed;
  }
}

}  // namespace pelmor
