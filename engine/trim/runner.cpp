#include "engine/trim/runner.h"

#include <signal.h>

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
  std::string path = ExpandFileName(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Event and thread

void TAutoResetEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = true;
  }
  changed_.notify_one();
}

void TAutoResetEvent::WaitFor() {
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [this] { return signalled_; });
  signalled_ = false;
}

TRunnerThread::TRunnerThread(TJobRunner& runner) : runner_(runner) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) throw EPmrError(Format("Cannot start the worker thread: %s", {SysErrorMessage(rc)}));
  rc = pthread_attr_setstacksize(&attr, StackSize);
  if (rc == 0) {
    // The worker inherits the mask in force at creation; block SIGINT around it so there is
    // no moment in which the worker could take the signal.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    rc = pthread_create(&handle_, &attr, &TRunnerThread::Start, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) throw EPmrError(Format("Cannot start the worker thread: %s", {SysErrorMessage(rc)}));
}

TRunnerThread::~TRunnerThread() { WaitFor(); }

void TRunnerThread::WaitFor() {
  if (joined_) return;
  pthread_join(handle_, nullptr);
  joined_ = true;
}

void* TRunnerThread::Start(void* self) {
  static_cast<TRunnerThread*>(self)->Execute();
  return nullptr;
}

void TRunnerThread::Execute() {
  while (!runner_.Stopping()) {
    bool worked = false;
    try {
      worked = runner_.ProcessNext();
    } catch (...) {
      // Nothing may escape the worker; a failure outside a job's body is dropped.
      worked = true;
    }
    if (!worked) runner_.WakeEvent.WaitFor();
  }
}

// ---------------------------------------------------------------------------------
// Runner

TJobRunner::TJobRunner(TVolumeSpaceQuery volumeSpace) : volumeSpace_(std::move(volumeSpace)) {}

TJobRunner::~TJobRunner() {
  {
    TGuard guard(Section);
    stopping_.store(true);
    jobs_.clear();
    if (sink_) sink_->Cancel();
  }
  if (thread_) {
    WakeEvent.SetEvent();
    thread_->WaitFor();
    thread_.reset();
  }
  jobs_.clear();
  items_.clear();
}

void TJobRunner::EnsureThread() {
  if (!thread_) thread_ = std::make_unique<TRunnerThread>(*this);
}

TImageItemList TJobRunner::ItemList() const {
  TImageItemList list;
  list.reserve(items_.size());
  for (const auto& item : items_) list.push_back(item.get());
  return list;
}

void TJobRunner::Enqueue(std::unique_ptr<TJob> job) {
  {
    TGuard guard(Section);
    if (job->Item) job->Item->Pending = true;
    jobs_.push_back(std::move(job));
    ++changeCount_;
  }
  WakeEvent.SetEvent();
}

void TJobRunner::Dequeue(size_t index) {
  TGuard guard(Section);
  if (index >= jobs_.size()) return;
  if (jobs_[index]->Item) jobs_[index]->Item->Pending = false;
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
  ++changeCount_;
}

TImageItem* TJobRunner::AddImage(const std::string& fileName, TContainerFormat format) {
  const std::string path = ExpandFileName(fileName);
  TGuard guard(Section);
  for (const auto& item : items_)
    if (item->FileName == path) return item.get();
  items_.push_back(std::make_unique<TImageItem>(path, format));
  TImageItem* item = items_.back().get();
  Enqueue(std::make_unique<TJob>(TJobKind::jkAnalyse, item));
  return item;
}

void TJobRunner::AddFolder(const std::string& folder) {
  auto job = std::make_unique<TJob>(TJobKind::jkScan, nullptr);
  job->Path = ExpandFolderName(folder);
  Enqueue(std::move(job));
}

bool TJobRunner::QueueTrim(TImageItem* item, const TTrimOptions& options, bool inPlace,
                           const std::string& output, bool overwrite) {
  TGuard guard(Section);
  if (!item || !item->CanTrim()) return false;
  auto job = std::make_unique<TJob>(TJobKind::jkTrim, item);
  job->InPlace = inPlace;
  job->Output = output;
  if (!output.empty()) job->OutputFiles = ExpectedOutputFiles(output, item->Analysis.get(), options);
  job->Overwrite = overwrite;
  job->Options = options;
  job->PreviousTrimState = item->TrimState;
  item->TrimState = TTrimState::tsWaiting;
  Enqueue(std::move(job));
  return true;
}

bool TJobRunner::Reanalyse(TImageItem* item) {
  TGuard guard(Section);
  if (!item || item->Pending) return false;
  item->AnalysisState = TAnalysisState::asQueued;
  auto job = std::make_unique<TJob>(TJobKind::jkAnalyse, item);
  job->RecoverFirst = true;
  Enqueue(std::move(job));
  return true;
}

void TJobRunner::Stop(bool all) {
  TGuard guard(Section);
  if (sink_) sink_->Cancel();
  for (size_t i = jobs_.size(); i-- > 0;) {
    TJob& job = *jobs_[i];
    if (!all && job.Kind == TJobKind::jkAnalyse) continue;
    if (job.Kind == TJobKind::jkTrim && job.Item) {
      if (all) {
        job.Item->TrimState = TTrimState::tsStopped;
        job.Item->TrimReason.clear();
        job.Item->TrimReasonKind = TReasonKind::rkOther;
      } else {
        job.Item->TrimState = job.PreviousTrimState;
      }
    }
    Dequeue(i);
  }
}

bool TJobRunner::Remove(TImageItem* item) {
  TGuard guard(Section);
  if (current_ && current_->Item == item) return false;
  auto found = std::find_if(items_.begin(), items_.end(),
                            [item](const auto& entry) { return entry.get() == item; });
  if (found == items_.end()) return false;
  for (size_t i = jobs_.size(); i-- > 0;)
    if (jobs_[i]->Item == item) Dequeue(i);
  items_.erase(found);
  ++changeCount_;
  return true;
}

void TJobRunner::RemoveAll() {
  TGuard guard(Section);
  for (size_t i = items_.size(); i-- > 0;) Remove(items_[i].get());
}

bool TJobRunner::IsBusy() {
  TGuard guard(Section);
  return current_ || !jobs_.empty();
}

bool TJobRunner::HasTrimWork() {
  TGuard guard(Section);
  if (current_ && current_->Kind == TJobKind::jkTrim) return true;
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [](const auto& job) { return job->Kind == TJobKind::jkTrim; });
}

void TJobRunner::CollectReady(const TImageItemList& selection, TImageItemList& list) {
  list.clear();
  TGuard guard(Section);
  const TImageItemList source = selection.empty() ? ItemList() : selection;
  for (TImageItem* item : source)
    if (item && item->CanTrim()) list.push_back(item);
}

TActivity TJobRunner::Activity() {
  TGuard guard(Section);
  TActivity activity;
  if (!current_) return activity;
  activity.Kind = current_->Kind;
  activity.Item = current_->Item;
  activity.Path = current_->Path;
  activity.Phase = phase_;
  activity.Done = done_;
  activity.Total = total_;
  return activity;
}

TJobTotals TJobRunner::Totals(const TDiscardSelection& discards, const TImageItemList* list) {
  TGuard guard(Section);
  const TImageItemList items = list ? *list : ItemList();
  TJobTotals totals;
  for (const TImageItem* item : items) {
    ++totals.Images;
    if (item->Analysis) {
      ++totals.Analysed;
      totals.OriginalBytes += item->OriginalSize();
      totals.SizeOnDisk += item->Analysis->SizeOnDisk;
    }
    if (item->IsTrimmed()) {
      ++totals.Trimmed;
      const int64_t saved = SavedBytes(*item->TrimReport);
      totals.SavedBytes += saved;
      if (item->TrimmedInPlace()) totals.SavedInPlace += saved;
    }
    if (item->AnalysisState == TAnalysisState::asReady && item->Analysis) {
      const int64_t reclaimable = item->Analysis->Reclaimable(discards);
      totals.Reclaimable += reclaimable;
      if (!item->IsTrimmed()) totals.ReclaimableLeft += reclaimable;
      for (int kind = 0; kind < 3; ++kind)
        if (item->Analysis->DiscardableKinds.Items[kind]) totals.DiscardKinds.Items[kind] = true;
    }
  }
  return totals;
}

void TJobRunner::OnProgress(int32_t phase, int64_t done, int64_t total) {
  {
    TGuard guard(Section);
    phase_ = phase;
    done_ = done;
    total_ = total;
    if (phase != 0 && current_ && current_->Item) {
      TTrimState state = TTrimState::tsTrimming;
      if (phase != 1)
        state = current_->InPlace && done >= total ? TTrimState::tsFinishing
                                                   : TTrimState::tsVerifying;
      if (current_->Item->TrimState != state) {
        current_->Item->TrimState = state;
        ++changeCount_;
      }
    }
  }
  if (ProgressHook) ProgressHook(phase, done, total);
}

// ---------------------------------------------------------------------------------
// Worker side

bool TJobRunner::ProcessNext() {
  TJob* job = nullptr;
  TProgressSink* stopSink = nullptr;
  {
    TGuard guard(Section);
    if (jobs_.empty()) return false;
    current_ = std::move(jobs_.front());
    jobs_.erase(jobs_.begin());
    ++changeCount_;
    done_ = 0;
    total_ = 0;
    sink_ = std::make_unique<TProgressSink>();
    sink_->OnProgress = [this](int32_t phase, int64_t done, int64_t total) {
      OnProgress(phase, done, total);
    };
    job = current_.get();
    stopSink = sink_.get();
    if (job->Item) {
      if (job->Kind == TJobKind::jkAnalyse) job->Item->AnalysisState = TAnalysisState::asAnalysing;
      if (job->Kind == TJobKind::jkTrim) job->Item->TrimState = TTrimState::tsTrimming;
    }
  }

  // The readers' loops deep inside an analysis see a stop through this scope; the sink
  // lives until the job is finished below.
  const TStopScope stopScope(stopSink);
  try {
    switch (job->Kind) {
      case TJobKind::jkScan: RunScan(*job); break;
      case TJobKind::jkAnalyse: RunAnalysis(*job); break;
      case TJobKind::jkTrim: RunTrim(*job); break;
      case TJobKind::jkNone: break;
    }
  } catch (...) {
    if (job->Item) {
      try {
        RecordFailure(*job, std::current_exception());
      } catch (...) {
        // The closing step below still brings Pending and the counter back in order.
      }
    }
  }

  std::unique_ptr<TJob> finished;
  std::unique_ptr<TProgressSink> sink;
  {
    TGuard guard(Section);
    if (job->Item) job->Item->Pending = false;
    ++changeCount_;
    finished = std::move(current_);
    sink = std::move(sink_);
  }
  return true;
}

void TJobRunner::RunScan(TJob& job) {
  std::vector<std::string> found;
  TProgressSink* sink;
  {
    TGuard guard(Section);
    sink = sink_.get();
  }
  try {
    ScanFolderForImages(job.Path, true, found, sink);
  } catch (const ECancelled&) {
    // A stopped scan keeps what it found.
  } catch (...) {
    return;
  }
  TGuard guard(Section);
  if (Stopping()) return;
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

  TGuard guard(Section);
  ++changeCount_;
  item->SetAnalysis(std::move(analysis));
  item->Leftover = leftover;
  item->AnalysisReason.clear();
  item->AnalysisReasonKind = TReasonKind::rkOther;
  item->AnalysisState = TAnalysisState::asReady;
}

void TJobRunner::RunTrim(TJob& job) {
  TImageItem* item = job.Item;
  TProgressSink* sink;
  {
    TGuard guard(Section);
    sink = sink_.get();
  }
  std::unique_ptr<TTrimReport> report;
  if (!job.Options.Hooks.VolumeSpace) job.Options.Hooks.VolumeSpace = volumeSpace_;
  if (job.InPlace) {
    report = ReplaceInPlace(item->FileName, job.Options, sink);
  } else if (job.Overwrite && IsRegularFile(job.Output) && !SameFile(job.Output, item->FileName)) {
    report = TrimOverExisting(item->FileName, job.Output, job.Options, sink);
  } else {
    report = TrimToNewFile(item->FileName, job.Output, job.Options, sink);
  }
  {
    TGuard guard(Section);
    ++changeCount_;
    item->SetTrimReport(std::move(report));
    item->TrimReason.clear();
    item->TrimReasonKind = TReasonKind::rkOther;
    item->TrimState = TTrimState::tsSaved;
    // An image replaced in place is analysed again so the list shows the trimmed disk;
    // a failure from here on is the analysis's, the trim stays saved.
    if (job.InPlace) job.Kind = TJobKind::jkAnalyse;
  }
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

  TGuard guard(Section);
  ++changeCount_;
  item->Leftover = leftover;
  if (job.Kind == TJobKind::jkAnalyse) {
    item->AnalysisReason = message;
    item->AnalysisReasonKind = reason;
    item->AnalysisState = declined ? TAnalysisState::asDeclined : TAnalysisState::asFailed;
  } else if (cancelled) {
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
