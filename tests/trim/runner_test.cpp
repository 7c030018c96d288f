// The job runner on small real images (raw disks holding ext4 made by mkfs.ext4 -d): queue
// order, the change counter's exact moves, stopping queued and running work, in-place trims,
// folder scans, failures recorded as item states, and destruction with work queued.
#include "engine/trim/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/report.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::ShellQuote;
using test::TTempDir;


// The standard fixes what mt19937 yields for a seed, so the same count and seed give the same
// bytes on any platform. One 32 bit draw is spent per byte and its low 8 bits are kept.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Holds the worker inside a progress report until released, once.
class TGate {
 public:
  // Blocks the first call for which match holds.
  void Arm(std::function<bool(int32_t, int64_t)> match) { match_ = std::move(match); }
  // Runs on the worker thread through ProgressHook. The first call that matches sets used_ and
  // sleeps in the wait, which gives mutex_ back so that WaitEntered and Release can get in. Later
  // calls return at once, even if they match.
  void OnProgress(int32_t phase, int64_t done) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (used_ || !match_ || !match_(phase, done)) return;
    used_ = true;
    entered_ = true;
    changed_.notify_all();
    // The predicate looks at released_, so a Release that came first lets the worker straight
    // through. The wait has no time limit: once the gate is entered, a test has to call Release
    // before it waits for the runner to go idle.
    changed_.wait(lock, [this] { return released_; });
  }
  // Gives false after 120 seconds instead of hanging when no report matches. entered_ stays set,
  // so the worker may reach the gate before or after this call.
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Set by Arm without taking mutex_, so Arm has to come before the worker can send reports; the
  // tests call it before EnsureThread. While it is empty the gate holds nobody.
  std::function<bool(int32_t, int64_t)> match_;
  bool used_ = false;
  bool entered_ = false;
  bool released_ = false;
};

class Runner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }

  // GTEST_SKIP or a failed ASSERT here keeps the test body from running. Trims write into out,
  // which has to exist by then; MakeDisk makes the parent folders of its disks itself.
  void SetUp() override {
    if (!test::HaveTool("mkfs.ext4", "e2fsprogs")) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
    ASSERT_EQ(::mkdir((dir_ / "out").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "images").c_str(), 0755), 0);
  }

  // An 8 MiB raw disk holding ext4 with two files; its free space holds old random bytes.
  std::string MakeDisk(const std::string& name, uint32_t seed) {
    // The folder carries the seed in its name, so disks with different seeds do not mix their
    // files. Seed 1 fills the free space from seed 1, one.bin from seed 2 and two.bin from seed 3.
    const std::string files = dir_ / ("files-" + std::to_string(seed));
    std::filesystem::create_directories(files);
    test::WriteFileBytes(files + "/one.bin", RandomBytes(300000, seed + 1));
    test::WriteFileBytes(files + "/two.bin", RandomBytes(700000, seed + 2));
    const std::string disk = dir_ / name;
    std::filesystem::create_directories(std::filesystem::path(disk).parent_path());
    // The disk is filled before mkfs.ext4 runs, and nodiscard keeps mkfs.ext4 from clearing it, so
    // unused blocks keep their random bytes and give the trim something to reclaim. Of the 2048
    // blocks of 4096 bytes the two files' data takes 74 and 171, which leaves most of the disk
    // free.
    test::WriteFileBytes(disk, RandomBytes(8 * MiB, seed));
    test::RunOrFail("mkfs.ext4 -q -F -E nodiscard -b 4096 -d " + ShellQuote(files) + " " +
                    ShellQuote(disk));
    return disk;
  }

  // Polls every 5 ms and gives false after 180 seconds, so that a stuck worker fails the caller's
  // ASSERT instead of hanging the run. Queued jobs count as busy even without a worker, so
  // EnsureThread has to be called first.
  static bool WaitIdle(TJobRunner& runner) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (runner.IsBusy()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Takes the runner's own lock for the read. Blocks below that already hold that lock call
  // ChangeCount directly instead.
  static uint32_t Count(TJobRunner& runner) {
    std::lock_guard<TJobRunner> lock(runner);
    return runner.ChangeCount();
  }

  TTempDir dir_;
};

// EnsureThread is not called, so no job leaves the queue by itself and the counter is exact after
// each step: 1 after the first add, 2 after the missing image, 4 after Remove, 6 after RemoveAll.
TEST_F(Runner, AddingQueuesOneAnalysisPerPath) {
  const std::string a = MakeDisk("images/a.img", 1);
  TJobRunner runner;  // no worker yet: everything stays queued
  TImageItem* item = runner.AddImage(a);
  EXPECT_EQ(Count(runner), 1u);
  // The same file under another spelling, relative to the current folder.
  const std::string cwd = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back right after the one call
  // that needs it, before any check can end the test.
  ASSERT_EQ(::chdir((dir_ / "images").c_str()), 0);
  TImageItem* again = runner.AddImage("./../images/a.img", TContainerFormat::cfVhdx);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(again, item);
  EXPECT_EQ(Count(runner), 1u);
  EXPECT_EQ(runner.Items().size(), 1u);
  EXPECT_EQ(item->FileName, a);
  EXPECT_EQ(item->AnalysisState, TAnalysisState::asQueued);
  EXPECT_TRUE(item->Pending);
  EXPECT_TRUE(runner.IsBusy());

  // Nothing can be trimmed or analysed again while queued.
  EXPECT_FALSE(runner.QueueTrim(item, DefaultTrimOptions(), false, dir_ / "out/a.img", false));
  EXPECT_FALSE(runner.Reanalyse(item));
  EXPECT_EQ(Count(runner), 1u);
  TImageItemList ready;
  // An empty first argument puts no limit on which images are considered: here none is ready, and
  // in the next test both come back in list order.
  runner.CollectReady({}, ready);
  EXPECT_TRUE(ready.empty());

  // Remove: one move for the dropped job and one for the item.
  runner.AddImage(dir_ / "images/missing.img");
  // A path with no file behind it is still accepted and queued; that it cannot be read comes out
  // when its analysis runs, as FailuresBecomeItemStates shows.
  EXPECT_EQ(Count(runner), 2u);
  EXPECT_TRUE(runner.Remove(item));
  EXPECT_EQ(Count(runner), 4u);
  ASSERT_EQ(runner.Items().size(), 1u);
  EXPECT_EQ(runner.Items()[0]->FileName, dir_ / "images/missing.img");
  runner.RemoveAll();
  EXPECT_TRUE(runner.Items().empty());
  EXPECT_FALSE(runner.IsBusy());
  EXPECT_EQ(Count(runner), 6u);
}

TEST_F(Runner, RunsAnalysesAndTrimsInQueueOrder) {
  const std::string a = MakeDisk("images/a.img", 1);
  const std::string b = MakeDisk("images/b.img", 2);
  const auto aBytes = test::ReadFileBytes(a);
  const auto bBytes = test::ReadFileBytes(b);

  TJobRunner runner;
  std::mutex seenMutex;
  std::vector<std::pair<TImageItem*, int32_t>> seen;
  // The hook is set before the worker starts and runs on the worker, so seen needs a mutex of its
  // own. Activity is asked before seenMutex is taken, so the hook does not call into the runner
  // while holding it.
  runner.ProgressHook = [&](int32_t phase, int64_t, int64_t) {
    const TActivity activity = runner.Activity();
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.emplace_back(activity.Item, phase);
  };
  TImageItem* itemA = runner.AddImage(a);
  TImageItem* itemB = runner.AddImage(b);
  runner.EnsureThread();
  ASSERT_TRUE(WaitIdle(runner));
  {
    std::lock_guard<TJobRunner> lock(runner);
    // Two enqueues, then per analysis: start, publish, end.
    EXPECT_EQ(runner.ChangeCount(), 2u + 2 * 3);
    for (TImageItem* item : {itemA, itemB}) {
      EXPECT_EQ(item->AnalysisState, TAnalysisState::asReady) << item->AnalysisReason;
      EXPECT_FALSE(item->Pending);
      EXPECT_EQ(item->AnalysisSerial, 1);
      ASSERT_TRUE(item->Analysis);
      EXPECT_GT(item->Analysis->ReclaimableNoDiscards(), 0);
    }
  }
  TImageItemList ready;
  runner.CollectReady({}, ready);
  EXPECT_EQ(ready, (TImageItemList{itemA, itemB}));

  // Taken before the first trim is queued, so the analyses' moves drop out. The worker may start
  // on a while b is still being queued; the sum of 10 does not depend on how the moves interleave.
  const uint32_t before = Count(runner);
  // The third argument asks for a trim in place and the last one allows an existing output to be
  // replaced. With both false the source file has to stay as it is, which the byte comparisons
  // below check.
  ASSERT_TRUE(runner.QueueTrim(itemA, DefaultTrimOptions(), false, dir_ / "out/a.img", false));
  ASSERT_TRUE(runner.QueueTrim(itemB, DefaultTrimOptions(), false, dir_ / "out/b.vhdx", false));
  ASSERT_TRUE(WaitIdle(runner));
  {
    std::lock_guard<TJobRunner> lock(runner);
    // Per trim: enqueue, start, the move to verifying, publish, end.
    EXPECT_EQ(runner.ChangeCount() - before, 2u * 5);
    for (TImageItem* item : {itemA, itemB}) {
      EXPECT_EQ(item->TrimState, TTrimState::tsSaved) << item->TrimReason;
      ASSERT_TRUE(item->TrimReport);
      EXPECT_TRUE(item->TrimReport->Verified);
      EXPECT_TRUE(item->IsTrimmed());
      EXPECT_FALSE(item->TrimmedInPlace());
      EXPECT_EQ(item->Outcome(), TOutcome::ocOk);
    }
    EXPECT_EQ(itemB->TrimReport->OutputFormat, TContainerFormat::cfVhdx);
    const TJobTotals totals = runner.Totals(NoDiscards);
    EXPECT_EQ(totals.Images, 2u);
    EXPECT_EQ(totals.Analysed, 2);
    EXPECT_EQ(totals.Trimmed, 2);
    EXPECT_EQ(totals.SavedBytes,
              SavedBytes(*itemA->TrimReport) + SavedBytes(*itemB->TrimReport));
    EXPECT_GT(totals.SavedBytes, 0);
    EXPECT_EQ(totals.SavedInPlace, 0);
    // Reclaimable keeps the sum over the analyses even after the trims, while ReclaimableLeft
    // drops to 0 once both images are trimmed.
    EXPECT_EQ(totals.ReclaimableLeft, 0);
    EXPECT_EQ(totals.Reclaimable, itemA->Analysis->ReclaimableNoDiscards() +
                                      itemB->Analysis->ReclaimableNoDiscards());
  }
  EXPECT_TRUE(test::FileExists(dir_ / "out/a.img"));
  EXPECT_TRUE(test::FileExists(dir_ / "out/b.vhdx"));
  EXPECT_EQ(test::ReadFileBytes(a), aBytes);
  EXPECT_EQ(test::ReadFileBytes(b), bBytes);

  // Every report of a's trim came before the first of b's, writing before verifying.
  std::lock_guard<std::mutex> lock(seenMutex);
  ASSERT_FALSE(seen.empty());
  // The first loop eats the leading run of reports for a; phases may repeat or rise, so 1, 1, 2
  // passes and 1, 2, 1 fails. The second loop goes on from the same i, so a late report for a
  // fails there. The hook was set before the analyses ran, so a report from b's analysis would
  // also break this order.
  size_t i = 0;
  int32_t lastPhase = 1;
  for (; i < seen.size() && seen[i].first == itemA; ++i) {
    EXPECT_GE(seen[i].second, lastPhase);
    lastPhase = seen[i].second;
  }
  EXPECT_GT(i, 0u);
  EXPECT_EQ(lastPhase, 2);
  for (; i < seen.size(); ++i) EXPECT_EQ(seen[i].first, itemB);
}

TEST_F(Runner, StopDropsQueuedWorkAndCancelsTheRunningTrim) {
  const std::string a = MakeDisk("images/a.img", 1);
  const std::string b = MakeDisk("images/b.img", 2);
  const std::string c = MakeDisk("images/c.img", 3);
  const auto aBytes = test::ReadFileBytes(a);

  TJobRunner runner;
  TGate gate;
  // Phase 1 is the writing phase of a trim, so the worker runs the three analyses freely and stops
  // in the first trim, with the jobs behind it still queued.
  gate.Arm([](int32_t phase, int64_t) { return phase == 1; });
  runner.ProgressHook = [&](int32_t phase, int64_t done, int64_t) { gate.OnProgress(phase, done); };
  TImageItem* itemA = runner.AddImage(a);
  TImageItem* itemB = runner.AddImage(b);
  TImageItem* itemC = runner.AddImage(c);
  runner.EnsureThread();
  ASSERT_TRUE(WaitIdle(runner));

  ASSERT_TRUE(runner.QueueTrim(itemA, DefaultTrimOptions(), false, dir_ / "out/a.img", false));
  ASSERT_TRUE(runner.QueueTrim(itemB, DefaultTrimOptions(), false, dir_ / "out/b.img", false));
  ASSERT_TRUE(runner.Reanalyse(itemC));
  ASSERT_TRUE(gate.WaitEntered());

  {
    std::lock_guard<TJobRunner> lock(runner);
    const TActivity activity = runner.Activity();
    EXPECT_EQ(activity.Kind, TJobKind::jkTrim);
    EXPECT_EQ(activity.Item, itemA);
    EXPECT_EQ(activity.Phase, 1);
    EXPECT_EQ(itemA->TrimState, TTrimState::tsTrimming);
    EXPECT_EQ(itemB->TrimState, TTrimState::tsWaiting);
    EXPECT_EQ(itemC->AnalysisState, TAnalysisState::asQueued);
  }
  EXPECT_TRUE(runner.HasTrimWork());
  EXPECT_FALSE(runner.Remove(itemA));  // being worked on
  // itemB already has a trim waiting, and a second job for a pending item is refused.
  EXPECT_FALSE(runner.Reanalyse(itemB));

  // The worker is held in the gate, so the difference measured below comes from Stop alone: one
  // move for b's trim and one for c's analysis.
  const uint32_t before = Count(runner);
  // Stop marks the running trim for cancelling and returns without waiting for it. A Stop that
  // waited would hang here, since Release comes later; that is why itemA is still pending in the
  // next block.
  runner.Stop(true);
  {
    std::lock_guard<TJobRunner> lock(runner);
    EXPECT_EQ(runner.ChangeCount() - before, 2u);  // one per dropped job
    EXPECT_EQ(itemB->TrimState, TTrimState::tsStopped);
    EXPECT_TRUE(itemB->TrimReason.empty());
    EXPECT_FALSE(itemB->Pending);
    EXPECT_EQ(itemB->Outcome(), TOutcome::ocFailed);
    // The dropped analysis leaves its item queued, not pending.
    EXPECT_EQ(itemC->AnalysisState, TAnalysisState::asQueued);
    EXPECT_FALSE(itemC->Pending);
    EXPECT_TRUE(itemA->Pending);
  }
  gate.Release();
  ASSERT_TRUE(WaitIdle(runner));
  {
    std::lock_guard<TJobRunner> lock(runner);
    EXPECT_EQ(itemA->TrimState, TTrimState::tsStopped);
    EXPECT_TRUE(itemA->TrimReason.empty());
    EXPECT_EQ(itemA->TrimReasonKind, TReasonKind::rkOther);
    EXPECT_FALSE(itemA->TrimReport);
    EXPECT_EQ(itemC->AnalysisSerial, 1);  // never analysed again
    EXPECT_EQ(runner.Activity().Kind, TJobKind::jkNone);
  }
  EXPECT_FALSE(test::FileExists(dir_ / "out/a.img"));
  EXPECT_FALSE(test::FileExists(dir_ / "out/b.img"));
  EXPECT_EQ(test::ReadFileBytes(a), aBytes);
  EXPECT_FALSE(runner.HasTrimWork());
}

TEST_F(Runner, PartialStopKeepsAnalysesAndRestoresTrimStates) {
  const std::string a = MakeDisk("images/a.img", 1);
  const std::string b = MakeDisk("images/b.img", 2);
  const std::string c = MakeDisk("images/c.img", 3);

  TJobRunner runner;
  TGate gate;
  gate.Arm([](int32_t phase, int64_t) { return phase == 1; });
  runner.ProgressHook = [&](int32_t phase, int64_t done, int64_t) { gate.OnProgress(phase, done); };
  TImageItem* itemA = runner.AddImage(a);
  TImageItem* itemB = runner.AddImage(b);
  TImageItem* itemC = runner.AddImage(c);
  runner.EnsureThread();
  ASSERT_TRUE(WaitIdle(runner));
  {
    std::lock_guard<TJobRunner> lock(runner);
    // Set by hand to give the item a state from before the queueing. Stop(false) has to bring back
    // this state, where Stop(true) in the test above leaves tsStopped.
    itemB->TrimState = TTrimState::tsFailed;  // as left by an earlier trim
  }
  ASSERT_TRUE(runner.QueueTrim(itemA, DefaultTrimOptions(), false, dir_ / "out/a.img", false));
  ASSERT_TRUE(runner.QueueTrim(itemB, DefaultTrimOptions(), false, dir_ / "out/b.img", false));
  ASSERT_TRUE(runner.Reanalyse(itemC));
  ASSERT_TRUE(gate.WaitEntered());
  runner.Stop(false);
  {
    std::lock_guard<TJobRunner> lock(runner);
    EXPECT_EQ(itemB->TrimState, TTrimState::tsFailed);
    EXPECT_FALSE(itemB->Pending);
    EXPECT_TRUE(itemC->Pending);
  }
  gate.Release();
  ASSERT_TRUE(WaitIdle(runner));
  std::lock_guard<TJobRunner> lock(runner);
  EXPECT_EQ(itemA->TrimState, TTrimState::tsStopped);  // the running job is cancelled too
  EXPECT_EQ(itemC->AnalysisState, TAnalysisState::asReady);
  EXPECT_EQ(itemC->AnalysisSerial, 2);
  // The second analysis does not discard the first: the replaced one moves into the item's Retired
  // list.
  EXPECT_EQ(itemC->Retired.Analyses.size(), 1u);
  EXPECT_FALSE(test::FileExists(dir_ / "out/a.img"));
}

TEST_F(Runner, InPlaceTrimIsAnalysedAgain) {
  const std::string a = MakeDisk("images/a.img", 4);
  TJobRunner runner;
  TImageItem* item = runner.AddImage(a);
  runner.EnsureThread();
  ASSERT_TRUE(WaitIdle(runner));
  int64_t sizeBefore = 0;
  {
    std::lock_guard<TJobRunner> lock(runner);
    ASSERT_EQ(item->AnalysisState, TAnalysisState::asReady) << item->AnalysisReason;
    sizeBefore = item->Analysis->SizeOnDisk;
  }
  const uint32_t before = Count(runner);
  ASSERT_TRUE(runner.QueueTrim(item, DefaultTrimOptions(), true, "", false));
  ASSERT_TRUE(WaitIdle(runner));

  std::lock_guard<TJobRunner> lock(runner);
  ASSERT_EQ(item->TrimState, TTrimState::tsSaved) << item->TrimReason;
  // Enqueue, start, verifying, finishing, publish of the trim and of the new analysis, end.
  EXPECT_EQ(runner.ChangeCount() - before, 7u);
  EXPECT_EQ(item->AnalysisState, TAnalysisState::asReady) << item->AnalysisReason;
  // No Reanalyse was called; the trim job itself analyses the changed file and is still the same
  // job, so WaitIdle covers both.
  EXPECT_EQ(item->AnalysisSerial, 2);
  EXPECT_TRUE(item->TrimmedInPlace());
  EXPECT_EQ(item->Leftover, TLeftover::loNone);
  // After a trim in place Analysis describes the smaller file, so the size from before has to come
  // from elsewhere; sizeBefore was copied out while the first analysis was still current.
  EXPECT_EQ(item->OriginalSize(), sizeBefore);
  EXPECT_LT(item->Analysis->SizeOnDisk, sizeBefore);
  EXPECT_FALSE(item->Pending);
  const TJobTotals totals = runner.Totals(NoDiscards);
  EXPECT_EQ(totals.SavedInPlace, SavedBytes(*item->TrimReport));
  EXPECT_GT(totals.SavedInPlace, 0);
  EXPECT_FALSE(test::FileExists(a + ".pelmor-tmp"));
  EXPECT_FALSE(test::FileExists(a + ".pelmor-old"));
}

TEST_F(Runner, FailuresBecomeItemStates) {
  const std::string a = MakeDisk("images/a.img", 5);
  test::WriteFileBytes(dir_ / "out/taken.img", {1, 2, 3});
  TJobRunner runner;
  // The missing image is first in the queue, so the later ready state of a also shows that a
  // failed job does not stop the worker.
  TImageItem* missing = runner.AddImage(dir_ / "images/missing.img");
  TImageItem* item = runner.AddImage(a);
  runner.EnsureThread();
  ASSERT_TRUE(WaitIdle(runner));
  {
    std::lock_guard<TJobRunner> lock(runner);
    EXPECT_EQ(missing->AnalysisState, TAnalysisState::asFailed);
    EXPECT_EQ(missing->AnalysisReasonKind, TReasonKind::rkIo);
    EXPECT_NE(missing->AnalysisReason.find("missing.img"), std::string::npos);
    EXPECT_FALSE(missing->Pending);
    EXPECT_EQ(missing->Outcome(), TOutcome::ocFailed);
  }
  // An existing output without overwrite is refused by the trim itself.
  ASSERT_TRUE(runner.QueueTrim(item, DefaultTrimOptions(), false, dir_ / "out/taken.img", false));
  ASSERT_TRUE(WaitIdle(runner));
  {
    std::lock_guard<TJobRunner> lock(runner);
    EXPECT_TRUE(item->TrimState == TTrimState::tsFailed ||
                item->TrimState == TTrimState::tsDeclined);
    EXPECT_EQ(item->TrimReasonKind, TReasonKind::rkInTheWay);
    EXPECT_NE(item->TrimReason.find("already exists"), std::string::npos) << item->TrimReason;
    EXPECT_TRUE(item->TrimFailed());
    EXPECT_EQ(item->ReasonText(), item->TrimReason);
    // A failed trim leaves the analysis usable, so the same item can be queued again below without
    // a new analysis.
    EXPECT_EQ(item->AnalysisState, TAnalysisState::asReady);
  }
  EXPECT_EQ(test::ReadFileBytes(dir_ / "out/taken.img"), (std::vector<uint8_t>{1, 2, 3}));

  // With overwrite the existing output is replaced by the trimmed copy.
  ASSERT_TRUE(runner.QueueTrim(item, DefaultTrimOptions(), false, dir_ / "out/taken.img", true));
  ASSERT_TRUE(WaitIdle(runner));
  std::lock_guard<TJobRunner> lock(runner);
  EXPECT_EQ(item->TrimState, TTrimState::tsSaved) << item->TrimReason;
  EXPECT_TRUE(item->TrimReason.empty());
  EXPECT_EQ(test::FileSize(dir_ / "out/taken.img"), 8u * MiB);
}

TEST_F(Runner, FailedReadBackIsNamedInTheReason) {
  const std::string a = MakeDisk("images/a.img", 10);
  TJobRunner runner;
  TImageItem* item = runner.AddImage(a);
  runner.EnsureThread();
  ASSERT_TRUE(WaitIdle(runner));
  // Change one byte of the superblock in the finished output before it is read back.
  TTrimOptions options = DefaultTrimOptions();
  // The hook runs between writing and verification. The output is raw, so offset 1100 in the file
  // is offset 1100 on the disk, 76 bytes into the superblock that starts at 1024. XOR with 0xFF
  // makes sure the byte differs from what was there.
  options.Hooks.AfterRebuild = [](const TRebuildResult& rebuild) {
    const auto bytes = test::ReadFileBytes(rebuild.OutputFiles.at(0));
    test::PatchFileBytes(rebuild.OutputFiles.at(0), 1100, {static_cast<uint8_t>(bytes.at(1100) ^ 0xFF)});
  };
  ASSERT_TRUE(runner.QueueTrim(item, options, false, dir_ / "out/a.img", false));
  ASSERT_TRUE(WaitIdle(runner));
  std::lock_guard<TJobRunner> lock(runner);
  EXPECT_EQ(item->TrimState, TTrimState::tsFailed);
  EXPECT_EQ(item->TrimReasonKind, TReasonKind::rkVerifyFailed);
  // rfind with position 0 tests for a prefix. The size check after it demands that some detail
  // follows the fixed text.
  EXPECT_EQ(item->TrimReason.rfind("Verification failed, output deleted: ", 0), 0u) << item->TrimReason;
  EXPECT_GT(item->TrimReason.size(), std::string("Verification failed, output deleted: ").size());
  EXPECT_FALSE(item->TrimReport);
  EXPECT_EQ(item->Outcome(), TOutcome::ocFailed);
  EXPECT_FALSE(test::FileExists(dir_ / "out/a.img"));
}

TEST_F(Runner, ScanAddsTheImagesOfAFolder) {
  MakeDisk("scan/b10.img", 6);
  MakeDisk("scan/b9.img", 7);
  MakeDisk("scan/sub/c.img", 8);
  test::WriteFileBytes(dir_ / "scan/notes.txt", {'x'});
  TJobRunner runner;
  runner.AddFolder(dir_ / "scan/");
  // The folder counts as one queued job; its images become items when the worker runs the scan.
  EXPECT_EQ(Count(runner), 1u);
  runner.EnsureThread();
  ASSERT_TRUE(WaitIdle(runner));
  std::lock_guard<TJobRunner> lock(runner);
  ASSERT_EQ(runner.Items().size(), 3u);
  // Numbers in names compare by value: plain text order would put b10.img before b9.img. Files of
  // a folder come before those of its subfolders, and notes.txt is not taken up.
  EXPECT_EQ(runner.Items()[0]->FileName, dir_ / "scan/b9.img");
  EXPECT_EQ(runner.Items()[1]->FileName, dir_ / "scan/b10.img");
  EXPECT_EQ(runner.Items()[2]->FileName, dir_ / "scan/sub/c.img");
  for (const auto& item : runner.Items())
    EXPECT_EQ(item->AnalysisState, TAnalysisState::asReady) << item->AnalysisReason;
}

TEST_F(Runner, StoppedScanKeepsWhatItFound) {
  MakeDisk("scan/a.img", 6);
  MakeDisk("scan/sub1/b.img", 7);
  MakeDisk("scan/sub2/c.img", 8);
  TJobRunner runner;
  TGate gate;
  // The scan reports as it enters each folder; hold it as it enters sub1. The stop takes
  // effect at the next report, when it enters sub2.
  gate.Arm([](int32_t phase, int64_t done) { return phase == 0 && done == 1; });
  runner.ProgressHook = [&](int32_t phase, int64_t done, int64_t) { gate.OnProgress(phase, done); };
  runner.AddFolder(dir_ / "scan");
  runner.EnsureThread();
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_EQ(runner.Activity().Kind, TJobKind::jkScan);
  EXPECT_EQ(runner.Activity().Path, dir_ / "scan");
  runner.Stop(true);
  gate.Release();
  ASSERT_TRUE(WaitIdle(runner));
  std::lock_guard<TJobRunner> lock(runner);
  ASSERT_EQ(runner.Items().size(), 2u);
  EXPECT_EQ(runner.Items()[0]->FileName, dir_ / "scan/a.img");
  EXPECT_EQ(runner.Items()[1]->FileName, dir_ / "scan/sub1/b.img");
  // Stop(true) drops analyses that are queued when it is called, yet both found images end up
  // analysed: the scan was still held then, and their analyses ran after it.
  for (const auto& item : runner.Items())
    EXPECT_EQ(item->AnalysisState, TAnalysisState::asReady) << item->AnalysisReason;
}

TEST_F(Runner, DestroyingWithATrimQueuedNeverRunsIt) {
  const std::string a = MakeDisk("images/a.img", 1);
  const std::string b = MakeDisk("images/b.img", 2);
  const auto aBytes = test::ReadFileBytes(a);
  auto runner = std::make_unique<TJobRunner>();
  TGate gate;
  gate.Arm([](int32_t phase, int64_t) { return phase == 1; });
  runner->ProgressHook = [&](int32_t phase, int64_t done, int64_t) { gate.OnProgress(phase, done); };
  TImageItem* itemA = runner->AddImage(a);
  TImageItem* itemB = runner->AddImage(b);
  runner->EnsureThread();
  ASSERT_TRUE(WaitIdle(*runner));
  ASSERT_TRUE(runner->QueueTrim(itemA, DefaultTrimOptions(), false, dir_ / "out/a.img", false));
  ASSERT_TRUE(runner->QueueTrim(itemB, DefaultTrimOptions(), false, dir_ / "out/b.img", false));
  ASSERT_TRUE(gate.WaitEntered());
  // The worker is held in the gate, so the runner stays whole while the destructor waits for
  // it; once its shutdown has begun and let go of the lock, the running sink is cancelled.
  TJobRunner* const held = runner.get();
  // The destructor waits for the worker, which waits in the gate. Run on this thread, reset would
  // not return and Release would not be reached.
  std::thread destroyer([&runner] { runner.reset(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!held->Stopping() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // EXPECT rather than ASSERT: leaving the test here would destroy a joinable std::thread, which
  // ends the process. After Release the runner may be gone at any moment, so held is not used past
  // that point.
  EXPECT_TRUE(held->Stopping());
  { std::lock_guard<TJobRunner> lock(*held); }
  gate.Release();
  destroyer.join();
  EXPECT_FALSE(test::FileExists(dir_ / "out/a.img"));
  EXPECT_FALSE(test::FileExists(dir_ / "out/b.img"));
  EXPECT_EQ(test::ReadFileBytes(a), aBytes);
}

// The report of a real run parses and names what happened.
TEST_F(Runner, ReportOfARealRun) {
  const std::string a = MakeDisk("images/a.img", 9);
  TJobRunner runner;
  TImageItem* item = runner.AddImage(a);
  runner.EnsureThread();
  ASSERT_TRUE(WaitIdle(runner));
  ASSERT_TRUE(runner.QueueTrim(item, DefaultTrimOptions(), false, dir_ / "out/a.vhdx", false));
  ASSERT_TRUE(WaitIdle(runner));
  TJsonObject report;
  {
    std::lock_guard<TJobRunner> lock(runner);
    // The report is built under the lock because it reads the items; formatting and parsing then
    // work on the separate JSON object without it.
    report = BuildReport(runner.ItemList());
  }
  const auto parsed = nlohmann::json::parse(FormatReport(report));
  ASSERT_EQ(parsed["images"].size(), 1u);
  const auto& image = parsed["images"][0];
  EXPECT_EQ(image["file"], a);
  EXPECT_EQ(image["outcome"], "ok");
  EXPECT_EQ(image["analysis"]["format"], "raw");
  EXPECT_EQ(image["analysis"]["volumes"][0]["fileSystem"], "ext4");
  EXPECT_EQ(image["trim"]["status"], "saved");
  EXPECT_EQ(image["trim"]["outputFormat"], "vhdx");
  EXPECT_EQ(image["trim"]["verified"], true);
  EXPECT_GT(image["trim"]["saved"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace pelmor
