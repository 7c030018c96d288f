/*
 * Checks how a long job reports progress and how it is stopped. TProgressSink hands each Report to
 * its callback until Cancel is called; from then on Report raises ECancelled in the thread that
 * does the work. TStopScope makes a sink known to the current thread, so that CheckStop can raise
 * the same error in code that was given no sink.
 */
#include "engine/core/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/core/errors.h"

namespace pelmor {
namespace {

TEST(ProgressSink, PassesValuesToTheCallback) {
  TProgressSink sink;
  std::vector<std::tuple<int32_t, int64_t, int64_t>> seen;
  sink.OnProgress = [&](int32_t phase, int64_t done, int64_t total) { seen.emplace_back(phase, done, total); };
  // A total of 2 to the 40th would be lost if the value passed through 32 bits on its way.
  sink.Report(3, 10, 1LL << 40);
  sink.Report(-1, 0, 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_tuple(3, int64_t{10}, int64_t{1} << 40));
  EXPECT_EQ(seen[1], std::make_tuple(-1, int64_t{0}, int64_t{0}));
}

TEST(ProgressSink, WithoutCallbackReportDoesNothing) {
  TProgressSink sink;
  EXPECT_FALSE(sink.Cancelled());
  EXPECT_NO_THROW(sink.Report(1, 2, 3));
}

TEST(ProgressSink, CancelMakesEveryLaterReportRaiseStopped) {
  for (bool withCallback : {false, true}) {
    TProgressSink sink;
    int calls = 0;
    if (withCallback) sink.OnProgress = [&](int32_t, int64_t, int64_t) { ++calls; };
    sink.Cancel();
    EXPECT_TRUE(sink.Cancelled());
    // The second pass shows that the stop is not used up by the first exception.
    for (int i = 0; i < 2; ++i) {
      try {
        sink.Report(1, 1, 1);
        FAIL() << "Report after Cancel did not raise";
      } catch (const ECancelled& e) {
        EXPECT_STREQ(e.what(), "Stopped");
        EXPECT_EQ(ReasonOfException(e), TReasonKind::rkOther);
      }
    }
    // The stop is raised before the callback would run, so a cancelled job reports no further
    // progress.
    EXPECT_EQ(calls, 0);
  }
}

TEST(ProgressSink, CancelFromAnotherThreadStopsTheWorker) {
  TProgressSink sink;
  std::atomic<int64_t> reports{0};
  // A plain bool is enough: it is read after join, which orders the worker's write before the
  // read.
  bool stopped = false;
  std::thread worker([&] {
    try {
      // The loop has no other exit than the exception from Report; if Cancel went unseen, join
      // below would wait forever.
      for (;;) {
        sink.Report(0, reports.load(), 0);
        ++reports;
      }
    } catch (const ECancelled&) {
      stopped = true;
    }
  });
  while (reports.load() < 1000) std::this_thread::yield();
  // The worker has reported at least 1000 times by now, so the stop reaches it in the middle of
  // its loop.
  sink.Cancel();
  worker.join();
  EXPECT_TRUE(stopped);
}

// Loops deep inside the readers have no sink of their own: the scope names it for the
// thread, nests, and is gone when it ends.
TEST(StopScope, CheckStopSeesTheInnermostScopeOfThisThreadOnly) {
  EXPECT_NO_THROW(CheckStop());
  TProgressSink outer;
  TProgressSink inner;
  {
    const TStopScope outerScope(&outer);
    EXPECT_NO_THROW(CheckStop());
    outer.Cancel();
    EXPECT_THROW(CheckStop(), ECancelled);
    {
      const TStopScope innerScope(&inner);
      EXPECT_NO_THROW(CheckStop());  // the inner job was not stopped
    }
    {
      // A scope without a sink does not hide the outer one, so the cancelled outer job still stops
      // here.
      const TStopScope none(nullptr);  // a callee handed no sink
      EXPECT_THROW(CheckStop(), ECancelled);
    }
    try {
      CheckStop();
      ADD_FAILURE() << "no stop";
    } catch (const ECancelled& e) {
      EXPECT_EQ(e.Message(), "Stopped");
    }
    // Starts as true, so only a CheckStop that returns normally in the new thread can clear it.
    bool otherThreadStopped = true;
    std::thread([&] {
      try {
        CheckStop();
        otherThreadStopped = false;
      } catch (const ECancelled&) {
      }
    }).join();
    EXPECT_FALSE(otherThreadStopped);
  }
  // The outer sink is still cancelled, but no scope names it any more.
  EXPECT_NO_THROW(CheckStop());
}

}  // namespace
}  // namespace pelmor
