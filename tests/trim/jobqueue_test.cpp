// The runner's parts on their own: the list model, the queue with its worker, and planning
// over a snapshot of the list.
#include "engine/trim/jobqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/trim/batch.h"
#include "engine/trim/imagelist.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

// Both jobs are queued before the worker starts, so the pending flags and the busy state can be
// checked without racing it. The second job is the one that throws, so its failure is the last
// event and the one to wait for.
TEST(JobQueue, RunsJobsInOrderOnItsWorkerAndRecordsFailures) {
  TImageList list;
  TImageItem* a;
  TImageItem* b;
  {
    std::lock_guard<std::recursive_mutex> guard(list.Section());
    a = list.Add("/vm/a.img", TContainerFormat::cfAuto);
    b = list.Add("/vm/b.img", TContainerFormat::cfAuto);
  }
  std::mutex mutex;
  std::condition_variable done;
  // The callbacks fill these on the worker's thread while holding the mutex, and the wait below
  // uses the same mutex.
  std::vector<std::string> ran, failed;
  std::thread::id worker;
  TJobQueue queue(
      list,
      [&](TJob& job, TProgressSink* sink) {
        std::lock_guard<std::mutex> lock(mutex);
        worker = std::this_thread::get_id();
        EXPECT_NE(sink, nullptr);
        ran.push_back(job.Item->FileName);
        // The exception leaves the job callback, and the queue passes it to the second callback.
        // Job a returns normally, so failed ends with one name while ran has two.
        if (job.Item == b) throw std::runtime_error("bad image");
      },
      [&](TJob& job, const std::exception_ptr&) {
        std::lock_guard<std::mutex> lock(mutex);
        failed.push_back(job.Item->FileName);
        done.notify_all();
      });
  queue.Enqueue(std::make_unique<TJob>(TJobKind::jkAnalyse, a));
  queue.Enqueue(std::make_unique<TJob>(TJobKind::jkAnalyse, b));
  EXPECT_TRUE(a->Pending && b->Pending);
  EXPECT_TRUE(queue.IsBusy());
  // Read while no job has run yet, so the larger count at the end comes from running them.
  const uint32_t before = list.ChangeCount();
  queue.EnsureThread();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return failed.size() == 1; }));
  }
  // The failure callback can report before the queue has finished with its last job, so idleness
  // is polled separately, for up to 1000 waits of 5 ms, about 5 seconds.
  for (int i = 0; i < 1000 && queue.IsBusy(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(queue.IsBusy());
  EXPECT_EQ(ran, (std::vector<std::string>{"/vm/a.img", "/vm/b.img"}));
  EXPECT_EQ(failed, std::vector<std::string>{"/vm/b.img"});
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(a->Pending || b->Pending);
  EXPECT_GT(list.ChangeCount(), before);
}

// EnsureThread is not called here, so both jobs are still queued when Stop has to sort them.
TEST(JobQueue, StopDropsQueuedTrimsAndKeepsAnalysesWhenAsked) {
  TImageList list;
  TImageItem* item;
  {
    std::lock_guard<std::recursive_mutex> guard(list.Section());
    item = list.Add("/vm/a.img", TContainerFormat::cfAuto);
  }
  TJobQueue queue(list, [](TJob&, TProgressSink*) {}, [](TJob&, const std::exception_ptr&) {});
  auto trim = std::make_unique<TJob>(TJobKind::jkTrim, item);
  // This is the state Stop puts back when it drops the trim: the item goes from tsWaiting to
  // tsNone.
  trim->PreviousTrimState = TTrimState::tsNone;
  trim->OutputFiles = {"/out/a.img"};
  item->TrimState = TTrimState::tsWaiting;
  queue.Enqueue(std::make_unique<TJob>(TJobKind::jkAnalyse, item));
  queue.Enqueue(std::move(trim));
  {
    std::lock_guard<std::recursive_mutex> guard(list.Section());
    EXPECT_EQ(queue.QueuedOutputs(), std::vector<std::string>{"/out/a.img"});
  }
  EXPECT_TRUE(queue.HasTrimWork());
  // With false only the trim is dropped; the later call with true drops the analysis too and
  // clears Pending.
  queue.Stop(false);
  EXPECT_FALSE(queue.HasTrimWork());
  EXPECT_TRUE(queue.IsBusy());  // the analysis stays
  EXPECT_EQ(item->TrimState, TTrimState::tsNone);
  queue.Stop(true);
  EXPECT_FALSE(queue.IsBusy());
  EXPECT_FALSE(item->Pending);
}

// Planning needs no runner: a snapshot of names is enough, and it is judged without a lock.
TEST(Planning, TargetsFromASnapshotNameTheirConflicts) {
  TImageItem a("/vm/a.vhdx", TContainerFormat::cfAuto), b("/other/a.vhdx", TContainerFormat::cfAuto),
      c("/vm/c.vhdx", TContainerFormat::cfAuto);
  TPlanSnapshot snapshot;
  snapshot.Entries = {{&a, a.FileName, nullptr}, {&b, b.FileName, nullptr}, {&c, c.FileName, nullptr}};
  snapshot.ImageFiles = {"/vm/a.vhdx", "/other/a.vhdx", "/vm/c.vhdx", "/out/listed.vhdx"};
  snapshot.QueuedOutputs = {"/out/c.vhdx"};
  // Items a and b both map to /out/a.vhdx. The earlier entry keeps tgOk and the later one gets the
  // conflict, so the order of Entries matters.
  const TTrimTargetArray targets = PlanTargetsOver(snapshot, false, "/out", DefaultTrimOptions(), false, 0);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].Output, "/out/a.vhdx");
  EXPECT_EQ(targets[0].Status, TTargetStatus::tgOk);
  EXPECT_EQ(targets[1].Status, TTargetStatus::tgSameOutput);
  EXPECT_EQ(targets[2].Status, TTargetStatus::tgSameOutput);  // a queued trim writes it
  const TTrimTargetArray inPlace = PlanTargetsOver(snapshot, true, "/out", DefaultTrimOptions(), true, 0);
  EXPECT_EQ(inPlace[1].Output, "");
  EXPECT_EQ(inPlace[1].Item, &b);
  // Planned into /vm, the output for a would be /vm/a.vhdx, which is itself in ImageFiles.
  snapshot.Entries = {{&a, a.FileName, nullptr}};
  EXPECT_EQ(PlanTargetsOver(snapshot, false, "/vm", DefaultTrimOptions(), false, 0)[0].Status,
            TTargetStatus::tgOutputIsImage);
}

}  // namespace
}  // namespace pelmor
