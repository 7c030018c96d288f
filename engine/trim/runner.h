#pragma once
// The job runner: the front ends' one entry into the engine. It owns the listed images and a
// queue of jobs that one worker thread runs in order (folder scans, analyses, trims). Every
// shared change happens under one recursive lock and moves the change counter, so a front end
// polls cheaply and rebuilds only when something moved.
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
#include "engine/trim/jobs.h"
#include "engine/trim/space.h"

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

class TJobRunner;

// The worker: a POSIX thread with a 4 MiB stack, started running; the runner joins it.
class TRunnerThread {
 public:
  static constexpr size_t StackSize = 4194304;
  // SIGINT stays blocked in the worker, so the console's handler runs on the main thread.
  explicit TRunnerThread(TJobRunner& runner);
  ~TRunnerThread();  // joins
  TRunnerThread(const TRunnerThread&) = delete;
  TRunnerThread& operator=(const TRunnerThread&) = delete;
  void WaitFor();

 private:
  static void* Start(void* self);
  void Execute();

  TJobRunner& runner_;
  pthread_t handle_{};
  bool joined_ = false;
};

class TJobRunner {
 public:
  // volumeSpace answers the space checks and the trims this runner runs (empty: the real
  // volumes).
  explicit TJobRunner(TVolumeSpaceQuery volumeSpace = {});
  // Cancels the running job, drops the queue and waits for the worker: a running trim ends
  // at its next progress report, a running analysis is waited for.
  ~TJobRunner();
  TJobRunner(const TJobRunner&) = delete;
  TJobRunner& operator=(const TJobRunner&) = delete;

  // Starts the worker once; front ends call it right after construction.
  void EnsureThread();

  // The runner's lock: bracket every read of items, analyses, reports and ChangeCount.
  void Lock() { Section.lock(); }
  void Unlock() { Section.unlock(); }
  // For std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // The items in the order they were added (hold the lock while using them).
  const std::vector<std::unique_ptr<TImageItem>>& Items() const { return items_; }
  TImageItemList ItemList() const;
  uint32_t ChangeCount() const { return changeCount_; }

  void Enqueue(std::unique_ptr<TJob> job);
  // Caller holds the lock.
  void Dequeue(size_t index);
  // An item with that expanded path is returned unchanged; else a new item whose analysis
  // is queued.
  TImageItem* AddImage(const std::string& fileName,
                       TContainerFormat format = TContainerFormat::cfAuto);
  void AddFolder(const std::string& folder);
  bool QueueTrim(TImageItem* item, const TTrimOptions& options, bool inPlace,
                 const std::string& output, bool overwrite);
  bool Reanalyse(TImageItem* item);
  // Cancels the running job and removes queued ones: with all every job (queued trims become
  // stopped), without all every job except analyses (trims go back to their earlier state).
  void Stop(bool all);
  bool Remove(TImageItem* item);
  void RemoveAll();
  bool IsBusy();
  bool HasTrimWork();
  // Empties list, then appends every item of selection (of all items when it is empty) that
  // can be trimmed.
  void CollectReady(const TImageItemList& selection, TImageItemList& list);
  TActivity Activity();
  // Over list, or every item when list is null.
  TJobTotals Totals(const TDiscardSelection& discards, const TImageItemList* list = nullptr);
  // The progress callback of every job's sink (worker thread).
  void OnProgress(int32_t phase, int64_t done, int64_t total);

  // Batch planning (batch.cpp).
  TTrimTargetArray PlanTargets(const TImageItemList& items, bool inPlace,
                               const std::string& folder, bool checkFiles);
  TTrimTargetArray PlanTargetsWith(const TImageItemList& items, bool inPlace,
                                   const std::string& folder, const TTrimOptions& options,
                                   bool checkFiles);
  void SpaceCheck(TSpaceReport& report, TTrimTargetArray& targets, bool inPlace,
                  const TDiscardSelection& discards);
  void StartBatch(const TTrimTargetArray& targets, const TTrimOptions& options, bool inPlace,
                  bool overwriteExisting);
  // Sparse-file support of the folder's volume; the last answer is cached.
  uint32_t SparseSupportOf(const std::string& folder);

  // Test seam: called on the worker thread after every progress report has been stored, with
  // the lock released. Set it before queueing work.
  std::function<void(int32_t phase, int64_t done, int64_t total)> ProgressHook;

 private:
  friend class TRunnerThread;

  bool ProcessNext();
  void RunScan(TJob& job);
  void RunAnalysis(TJob& job);
  void RunTrim(TJob& job);
  void RecordFailure(TJob& job, const std::exception_ptr& error);
  bool Stopping() const { return stopping_.load(); }

  TVolumeSpaceQuery volumeSpace_;
  std::recursive_mutex Section;
  TAutoResetEvent WakeEvent;
  std::vector<std::unique_ptr<TImageItem>> items_;
  std::vector<std::unique_ptr<TJob>> jobs_;
  std::unique_ptr<TRunnerThread> thread_;
  std::unique_ptr<TJob> current_;
  std::unique_ptr<TProgressSink> sink_;
  int32_t phase_ = 0;
  int64_t done_ = 0;
  int64_t total_ = 0;
  std::atomic<bool> stopping_{false};
  uint32_t changeCount_ = 0;
  std::string sparseFolder_;
  uint32_t sparseSupport_ = 0;
  bool sparseKnown_ = false;
};

}  // namespace pelmor
