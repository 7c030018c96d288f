#pragma once
// The job queue of the runner and its one worker thread: jobs (folder scans, analyses,
// trims) run one at a time in queue order; the worker sleeps on an auto-reset event that
// every enqueue sets. The queue shares the list's lock; what a job does is the runner's.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/progress.h"
#include "engine/trim/imagelist.h"
#include "engine/trim/jobs.h"

namespace pelmor {

// An event that wakes one waiter and clears itself.
class TAutoResetEvent {
 public:
  void SetEvent();
  void WaitFor();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

class TJobQueue;

// The worker: a POSIX thread with a 4 MiB stack, started running; the queue joins it.
class TRunnerThread {
 public:
  static constexpr size_t StackSize = 4194304;
  // SIGINT stays blocked in the worker, so the console's handler runs on the main thread.
  explicit TRunnerThread(TJobQueue& queue);
  ~TRunnerThread();  // joins
  TRunnerThread(const TRunnerThread&) = delete;
  TRunnerThread& operator=(const TRunnerThread&) = delete;
  void WaitFor();

 private:
  static void* Start(void* self);
  void Execute();

  TJobQueue& queue_;
  pthread_t handle_{};
  bool joined_ = false;
};

class TJobQueue {
 public:
  // Runs one job's body on the worker, without the lock; sink reports progress.
  using TRunJob = std::function<void(TJob& job, TProgressSink* sink)>;
  // Stores a job's failure in its item.
  using TJobFailed = std::function<void(TJob& job, const std::exception_ptr& error)>;

  TJobQueue(TImageList& list, TRunJob run, TJobFailed failed);
  ~TJobQueue();
  TJobQueue(const TJobQueue&) = delete;
  TJobQueue& operator=(const TJobQueue&) = delete;

  // Starts the worker once.
  void EnsureThread();
  // Cancels the running job, drops the queue and waits for the worker: a running trim ends
  // at its next progress report, a running analysis is waited for.
  void Shutdown();

  void Enqueue(std::unique_ptr<TJob> job);
  // Caller holds the lock.
  void Dequeue(size_t index);
  // Cancels the running job and removes queued ones: with all every job (queued trims become
  // stopped), without all every job except analyses (trims go back to their earlier state).
  void Stop(bool all);
  // Drops the queued jobs of an item. Caller holds the lock.
  void DropJobsOf(const TImageItem* item);
  // The running job works on item. Caller holds the lock.
  bool IsWorkingOn(const TImageItem* item) const;
  bool IsBusy();
  bool HasTrimWork();
  TActivity Activity();
  // The output files of queued and running trims. Caller holds the lock.
  std::vector<std::string> QueuedOutputs() const;
  // The progress callback of every job's sink (worker thread).
  void OnProgress(int32_t phase, int64_t done, int64_t total);
  bool Stopping() const { return stopping_.load(); }

  // Called on the worker after every progress report has been stored, without the lock.
  std::function<void(int32_t phase, int64_t done, int64_t total)> ProgressHook;

 private:
  friend class TRunnerThread;
  bool ProcessNext();

  TImageList& list_;
  TRunJob run_;
  TJobFailed failed_;
  TAutoResetEvent wakeEvent_;
  std::vector<std::unique_ptr<TJob>> jobs_;
  std::unique_ptr<TRunnerThread> thread_;
  std::unique_ptr<TJob> current_;
  std::unique_ptr<TProgressSink> sink_;
  int32_t phase_ = 0;
  int64_t done_ = 0;
  int64_t total_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace pelmor
