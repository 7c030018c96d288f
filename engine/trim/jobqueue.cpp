/*
 * Runs queued jobs one after another on a single worker thread. Enqueue adds a job under the
 * list's lock and sets the event; the worker takes the front job in ProcessNext, runs its body
 * without the lock and sleeps once the queue is empty. Progress comes back through the job's sink
 * into fields that Activity reads under the same lock. Stop and Shutdown cancel the running job
 * through that sink. Shutdown also joins the thread, so its caller must not hold the lock, which
 * the worker needs to finish its job.
 */
#include "engine/trim/jobqueue.h"

#include <signal.h>

#include <algorithm>
#include <utility>

#include "engine/core/errors.h"

namespace pelmor {

namespace {
using TGuard = std::lock_guard<std::recursive_mutex>;
}  // namespace

void TAutoResetEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The flag outlasts the notification, so a set made while nobody waits is still seen by the
    // next WaitFor. Several sets before one wait merge into a single wake.
    signalled_ = true;
  }
  changed_.notify_one();
}

void TAutoResetEvent::WaitFor() {
  std::unique_lock<std::mutex> guard(mutex_);
  // The predicate sends a spurious wakeup back to sleep and returns at once when the flag is
  // already set.
  changed_.wait(guard, [this] { return signalled_; });
  signalled_ = false;
}

TRunnerThread::TRunnerThread(TJobQueue& queue) : queue_(queue) {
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
  // Throwing from the constructor means the destructor does not run, so there is no join on a
  // thread that was never created.
  if (rc != 0) throw EPmrError(Format("Cannot start the worker thread: %s", {SysErrorMessage(rc)}));
}

TRunnerThread::~TRunnerThread() { WaitFor(); }

void TRunnerThread::WaitFor() {
  // Shutdown joins explicitly and the destructor comes through here again; joining the same handle
  // twice is undefined in POSIX.
  if (joined_) return;
  pthread_join(handle_, nullptr);
  joined_ = true;
}

void* TRunnerThread::Start(void* self) {
  static_cast<TRunnerThread*>(self)->Execute();
  return nullptr;
}

void TRunnerThread::Execute() {
  while (!queue_.Stopping()) {
    bool worked = false;
    try {
      worked = queue_.ProcessNext();
    } catch (...) {
      // Nothing may escape the worker; a failure outside a job's body is dropped.
      worked = true;
    }
    // The worker sleeps only after a pass that found the queue empty, so one signal is enough for
    // several jobs. A job added between that pass and this wait is not missed, because the event
    // stays set until a wait takes it.
    if (!worked) queue_.wakeEvent_.WaitFor();
  }
}

TJobQueue::TJobQueue(TImageList& list, TRunJob run, TJobFailed failed)
    : list_(list), run_(std::move(run)), failed_(std::move(failed)) {}

TJobQueue::~TJobQueue() { Shutdown(); }

void TJobQueue::Shutdown() {
  {
    TGuard guard(list_.Section());
    // Set before the event below, so a worker woken from an empty queue leaves its loop instead of
    // sleeping again.
    stopping_.store(true);
    jobs_.clear();
    if (sink_) sink_->Cancel();
  }
  if (thread_) {
    wakeEvent_.SetEvent();
    thread_->WaitFor();
    thread_.reset();
  }
  jobs_.clear();
}

void TJobQueue::EnsureThread() {
  if (!thread_) thread_ = std::make_unique<TRunnerThread>(*this);
}

void TJobQueue::Enqueue(std::unique_ptr<TJob> job) {
  {
    TGuard guard(list_.Section());
    if (job->Item) job->Item->Pending = true;
    jobs_.push_back(std::move(job));
    list_.Changed();
  }
  // Signalled after the lock is released, so the woken worker does not run straight into a lock
  // still held here.
  wakeEvent_.SetEvent();
}

void TJobQueue::Dequeue(size_t index) {
  TGuard guard(list_.Section());
  if (index >= jobs_.size()) return;
  if (jobs_[index]->Item) jobs_[index]->Item->Pending = false;
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
  list_.Changed();
}

void TJobQueue::Stop(bool all) {
  TGuard guard(list_.Section());
  if (sink_) sink_->Cancel();
  // Goes backwards because Dequeue erases by index: removing job 3 leaves jobs 0 to 2 where they
  // were.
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

void TJobQueue::DropJobsOf(const TImageItem* item) {
  for (size_t i = jobs_.size(); i-- > 0;)
    if (jobs_[i]->Item == item) Dequeue(i);
}

bool TJobQueue::IsWorkingOn(const TImageItem* item) const { return current_ && current_->Item == item; }

bool TJobQueue::IsBusy() {
  TGuard guard(list_.Section());
  return current_ || !jobs_.empty();
}

bool TJobQueue::HasTrimWork() {
  TGuard guard(list_.Section());
  if (current_ && current_->Kind == TJobKind::jkTrim) return true;
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& job) { return job->Kind == TJobKind::jkTrim; });
}

TActivity TJobQueue::Activity() {
  TGuard guard(list_.Section());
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

std::vector<std::string> TJobQueue::QueuedOutputs() const {
  std::vector<std::string> files;
  auto add = [&files](const TJob* job) {
    if (!job || job->Kind != TJobKind::jkTrim) return;
    files.insert(files.end(), job->OutputFiles.begin(), job->OutputFiles.end());
  };
  for (const auto& job : jobs_) add(job.get());
  add(current_.get());
  return files;
}

void TJobQueue::OnProgress(int32_t phase, int64_t done, int64_t total) {
  {
    TGuard guard(list_.Section());
    phase_ = phase;
    done_ = done;
    total_ = total;
    // Phase 0 leaves the trim state alone. In phase 2 an in-place trim shows as verifying at 9 of
    // 10 and as finishing at 10 of 10; a trim to another file stays at verifying even then.
    if (phase != 0 && current_ && current_->Item) {
      TTrimState state = TTrimState::tsTrimming;
      if (phase != 1)
        state = current_->InPlace && done >= total ? TTrimState::tsFinishing : TTrimState::tsVerifying;
      // The counter moves only when the state changes, not with every report, so front ends that
      // watch it are not made to refresh for each step.
      if (current_->Item->TrimState != state) {
        current_->Item->TrimState = state;
        list_.Changed();
      }
    }
  }
  if (ProgressHook) ProgressHook(phase, done, total);
}

bool TJobQueue::ProcessNext() {
  TJob* job = nullptr;
  TProgressSink* sink = nullptr;
  {
    TGuard guard(list_.Section());
    if (jobs_.empty()) return false;
    // The job becomes current_ under the same lock in which it leaves the queue, so IsBusy and
    // HasTrimWork never see it in neither place.
    current_ = std::move(jobs_.front());
    jobs_.erase(jobs_.begin());
    list_.Changed();
    done_ = 0;
    total_ = 0;
    sink_ = std::make_unique<TProgressSink>();
    sink_->OnProgress = [this](int32_t phase, int64_t done, int64_t total) { OnProgress(phase, done, total); };
    job = current_.get();
    sink = sink_.get();
    if (job->Item) {
      if (job->Kind == TJobKind::jkAnalyse) job->Item->AnalysisState = TAnalysisState::asAnalysing;
      if (job->Kind == TJobKind::jkTrim) job->Item->TrimState = TTrimState::tsTrimming;
    }
  }

  // The readers' loops deep inside an analysis see a stop through this scope; the sink
  // lives until the job is finished below.
  const TStopScope stopScope(sink);
  try {
    run_(*job, sink);
  } catch (...) {
    // A job without an item has nowhere to store a failure, so its exception ends here.
    if (job->Item) {
      try {
        failed_(*job, std::current_exception());
      } catch (...) {
        // The closing step below still brings Pending and the counter back in order.
      }
    }
  }

  // Declared outside the locked block so that the job and its sink are destroyed after the lock is
  // released. Moving them out under the lock keeps Stop and Activity from reaching objects that
  // are about to go.
  std::unique_ptr<TJob> finished;
  std::unique_ptr<TProgressSink> finishedSink;
  {
    TGuard guard(list_.Section());
    if (job->Item) job->Item->Pending = false;
    list_.Changed();
    finished = std::move(current_);
    finishedSink = std::move(sink_);
  }
  return true;
}

}  // namespace pelmor
