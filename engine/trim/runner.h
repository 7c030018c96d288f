#pragma once
// The job runner: the front ends' one entry into the engine. It joins three parts: the list
// model (imagelist.h: the listed images, the one recursive lock and the change counter), the
// job queue with its worker thread (jobqueue.h), and the planning of a batch as functions
// over a snapshot of the list (batch.h). What each job does (scan, analyse, trim) is here.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/progress.h"
#include "engine/trim/batch.h"
#include "engine/trim/imagelist.h"
#include "engine/trim/jobqueue.h"
#include "engine/trim/jobs.h"
#include "engine/trim/space.h"

namespace pelmor {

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
  void EnsureThread() { queue_.EnsureThread(); }
  // What the destructor does, for a process about to end without it: the running trim's
  // work files are gone (or its swap done) when it returns. The worker needs the lock to
  // finish: the caller must not hold it.
  void Shutdown() { queue_.Shutdown(); }

  // The runner's lock: bracket every read of items, analyses, reports and ChangeCount.
  void Lock() { list_.Lock(); }
  void Unlock() { list_.Unlock(); }
  // For std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // The items in the order they were added (hold the lock while using them).
  const std::vector<std::unique_ptr<TImageItem>>& Items() const { return list_.Items(); }
  TImageItemList ItemList() const { return list_.ItemList(); }
  uint32_t ChangeCount() const { return list_.ChangeCount(); }
  TImageList& List() { return list_; }

  void Enqueue(std::unique_ptr<TJob> job) { queue_.Enqueue(std::move(job)); }
  // Caller holds the lock.
  void Dequeue(size_t index) { queue_.Dequeue(index); }
  // An item with that expanded path is returned unchanged; else a new item whose analysis
  // is queued.
  TImageItem* AddImage(const std::string& fileName, TContainerFormat format = TContainerFormat::cfAuto);
  void AddFolder(const std::string& folder);
  bool QueueTrim(TImageItem* item, const TTrimOptions& options, bool inPlace, const std::string& output,
                 bool overwrite);
  bool Reanalyse(TImageItem* item);
  // Cancels the running job and removes queued ones: with all every job (queued trims become
  // stopped), without all every job except analyses (trims go back to their earlier state).
  void Stop(bool all) { queue_.Stop(all); }
  bool Remove(TImageItem* item);
  void RemoveAll();
  bool IsBusy() { return queue_.IsBusy(); }
  // True once freeing the runner has begun: its running job's sink is cancelled by the time
  // the runner's lock is free again.
  bool Stopping() const { return queue_.Stopping(); }
  bool HasTrimWork() { return queue_.HasTrimWork(); }
  // Empties list, then appends every item of selection (of all items when it is empty) that
  // can be trimmed.
  void CollectReady(const TImageItemList& selection, TImageItemList& list) { list_.CollectReady(selection, list); }
  TActivity Activity() { return queue_.Activity(); }
  // Over list, or every item when list is null.
  TJobTotals Totals(const TDiscardSelection& discards, const TImageItemList* list = nullptr) {
    return list_.Totals(discards, list);
  }
  // The progress callback of every job's sink (worker thread).
  void OnProgress(int32_t phase, int64_t done, int64_t total) { queue_.OnProgress(phase, done, total); }

  // Batch planning, each over a snapshot of the list taken under the lock (batch.h).
  TPlanSnapshot Snapshot(const TImageItemList& items);
  TTrimTargetArray PlanTargets(const TImageItemList& items, bool inPlace, const std::string& folder, bool checkFiles);
  TTrimTargetArray PlanTargetsWith(const TImageItemList& items, bool inPlace, const std::string& folder,
                                   const TTrimOptions& options, bool checkFiles);
  void SpaceCheck(TSpaceReport& report, TTrimTargetArray& targets, bool inPlace, const TDiscardSelection& discards);
  void StartBatch(const TTrimTargetArray& targets, const TTrimOptions& options, bool inPlace,
                  bool overwriteExisting);
  // Sparse-file support of the folder's volume; the last answer is cached.
  uint32_t SparseSupportOf(const std::string& folder);

  // Test seam: called on the worker thread after every progress report has been stored, with
  // the lock released. Set it before queueing work.
  std::function<void(int32_t phase, int64_t done, int64_t total)> ProgressHook;

 private:
  void RunJob(TJob& job, TProgressSink* sink);
  void RunScan(TJob& job, TProgressSink* sink);
  void RunAnalysis(TJob& job);
  void RunTrim(TJob& job, TProgressSink* sink);
  void RecordFailure(TJob& job, const std::exception_ptr& error);

  TVolumeSpaceQuery volumeSpace_;
  TImageList list_;
  TJobQueue queue_;
  std::string sparseFolder_;
  uint32_t sparseSupport_ = 0;
  bool sparseKnown_ = false;
};

}  // namespace pelmor
