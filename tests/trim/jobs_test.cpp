// Image items: outcome, reasons, sizes and the retired list; target helpers; path expansion.
#include "engine/trim/jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/testtools.h"

namespace pelmor {
namespace {

// Each slot gets the same figure except slot 7, which gets double, so a test can tell which slot
// was read: MakeAnalysis(1000, 300) gives 300 without discards and 600 with all of them.
std::unique_ptr<TAnalysis> MakeAnalysis(int64_t sizeOnDisk, int64_t reclaimable) {
  auto analysis = std::make_unique<TAnalysis>();
  analysis->SizeOnDisk = sizeOnDisk;
  for (auto& value : analysis->ReclaimableAt1Mb) value = reclaimable;
  analysis->ReclaimableAt1Mb[7] = reclaimable * 2;  // all discards
  return analysis;
}

// The source's size travels in the report's own analysis, so it outlasts a later analysis of the
// item. The saving is the difference of the two sizes, as in 1000 - 650 = 350.
std::unique_ptr<TTrimReport> MakeReport(const std::string& output, int64_t sourceOnDisk,
                                        int64_t outputOnDisk, bool inPlace = false) {
  auto report = std::make_unique<TTrimReport>();
  report->Output = output;
  report->InPlace = inPlace;
  // Zero reclaimable here means that a saving read from the report can only come from the sizes.
  report->Analysis = MakeAnalysis(sourceOnDisk, 0);
  report->Rebuild.OutputSizeOnDisk = outputOnDisk;
  return report;
}

// Without an analysis the sizes must come out as 0, because a new item has no analysis or report
// to read.
TEST(ImageItem, StartsQueuedWithNothing) {
  TImageItem item("/images/a.vhdx", TContainerFormat::cfVhdx);
  EXPECT_EQ(item.AnalysisState, TAnalysisState::asQueued);
  EXPECT_EQ(item.TrimState, TTrimState::tsNone);
  EXPECT_EQ(item.Leftover, TLeftover::loNone);
  EXPECT_FALSE(item.Pending);
  EXPECT_EQ(item.AnalysisSerial, 0);
  EXPECT_EQ(item.Format, TContainerFormat::cfVhdx);
  EXPECT_FALSE(item.CanTrim());
  EXPECT_EQ(item.Outcome(), TOutcome::ocFailed);  // not analysed yet
  EXPECT_EQ(item.OriginalSize(), 0);
  EXPECT_EQ(item.SavedOrReclaimable(NoDiscards), 0);
}

// Outcome, TrimFailed and the reason shown, over the combinations that matter.
TEST(ImageItem, OutcomeAndReasonTable) {
  // One row sets the two states and gives what Outcome and TrimFailed must return for that pair.
  // TrimFailed holds only when the analysis is ready and the trim was declined or failed. A
  // stopped trim gives ocFailed without counting as a failed trim.
  struct TCase {
    TAnalysisState analysis;
    TTrimState trim;
    TOutcome outcome;
    bool trimFailed;
  };
  const TCase cases[] = {
      {TAnalysisState::asQueued, TTrimState::tsNone, TOutcome::ocFailed, false},
      {TAnalysisState::asAnalysing, TTrimState::tsNone, TOutcome::ocFailed, false},
      {TAnalysisState::asReady, TTrimState::tsNone, TOutcome::ocOk, false},
      {TAnalysisState::asReady, TTrimState::tsWaiting, TOutcome::ocOk, false},
      {TAnalysisState::asReady, TTrimState::tsSaved, TOutcome::ocOk, false},
      {TAnalysisState::asReady, TTrimState::tsStopped, TOutcome::ocFailed, false},
      {TAnalysisState::asReady, TTrimState::tsDeclined, TOutcome::ocDeclined, true},
      {TAnalysisState::asReady, TTrimState::tsFailed, TOutcome::ocFailed, true},
      {TAnalysisState::asDeclined, TTrimState::tsNone, TOutcome::ocDeclined, false},
      {TAnalysisState::asDeclined, TTrimState::tsFailed, TOutcome::ocDeclined, false},
      // An analysis that failed after a saved trim still fails the image.
      {TAnalysisState::asFailed, TTrimState::tsSaved, TOutcome::ocFailed, false},
      // Both failed: the analysis's reason is the one shown.
      {TAnalysisState::asFailed, TTrimState::tsFailed, TOutcome::ocFailed, false},
  };
  for (const auto& c : cases) {
    TImageItem item("/a.img", TContainerFormat::cfAuto);
    item.AnalysisState = c.analysis;
    item.TrimState = c.trim;
    // Both reasons are filled in for each row, even where nothing went wrong, so that picking the
    // wrong one shows up as a wrong text or kind.
    item.AnalysisReason = "analysis reason";
    item.AnalysisReasonKind = TReasonKind::rkDamaged;
    item.TrimReason = "trim reason";
    item.TrimReasonKind = TReasonKind::rkNoSpace;
    SCOPED_TRACE(std::string(AnalysisStateName(c.analysis)) + "/" +
                 std::string(TrimStateName(c.trim)));
    EXPECT_EQ(item.Outcome(), c.outcome);
    EXPECT_EQ(item.TrimFailed(), c.trimFailed);
    // The reason follows TrimFailed and not the outcome: a stopped trim has outcome ocFailed but
    // still shows the analysis's reason.
    EXPECT_EQ(item.ReasonText(), c.trimFailed ? "trim reason" : "analysis reason");
    EXPECT_EQ(item.ReasonKind(), c.trimFailed ? TReasonKind::rkNoSpace : TReasonKind::rkDamaged);
  }
}

TEST(ImageItem, CanTrimOnlyWhenReadyAndIdle) {
  TImageItem item("/a.img", TContainerFormat::cfAuto);
  for (auto state : {TAnalysisState::asQueued, TAnalysisState::asAnalysing,
                     TAnalysisState::asDeclined, TAnalysisState::asFailed}) {
    item.AnalysisState = state;
    EXPECT_FALSE(item.CanTrim());
  }
  item.AnalysisState = TAnalysisState::asReady;
  EXPECT_TRUE(item.CanTrim());
  // Pending alone blocks a trim, even though the analysis is still ready.
  item.Pending = true;
  EXPECT_FALSE(item.CanTrim());
}

// SetAnalysis moves the replaced analysis to the Retired list instead of freeing it, so a raw
// pointer taken earlier stays valid. The serial goes up by one with each call.
TEST(ImageItem, SecondAnalysisRetiresTheFirst) {
  TImageItem item("/a.img", TContainerFormat::cfAuto);
  item.SetAnalysis(MakeAnalysis(100, 10));
  const TAnalysis* first = item.Analysis.get();
  EXPECT_EQ(item.AnalysisSerial, 1);
  item.SetAnalysis(MakeAnalysis(200, 20));
  EXPECT_EQ(item.AnalysisSerial, 2);
  ASSERT_EQ(item.Retired.Analyses.size(), 1u);
  EXPECT_EQ(item.Retired.Analyses[0].get(), first);
  EXPECT_EQ(first->SizeOnDisk, 100);  // still alive
  EXPECT_EQ(item.Analysis->SizeOnDisk, 200);

  // The first report replaces nothing, so only the second call retires one.
  item.SetTrimReport(MakeReport("/b.img", 1, 0));
  const TTrimReport* report = item.TrimReport.get();
  item.SetTrimReport(MakeReport("/c.img", 1, 0));
  EXPECT_EQ(item.AnalysisSerial, 2);  // reports do not move it
  ASSERT_EQ(item.Retired.Reports.size(), 1u);
  EXPECT_EQ(item.Retired.Reports[0].get(), report);
}

// One item is taken through analysis, trim in place and a second analysis, to show where the sizes
// come from at each stage. Untrimmed, they come from the item's analysis; once trimmed, from the
// report.
TEST(ImageItem, SizesOfTrimmedItems) {
  TImageItem item("/images/a.img", TContainerFormat::cfAuto);
  item.AnalysisState = TAnalysisState::asReady;
  item.SetAnalysis(MakeAnalysis(1000, 300));
  EXPECT_EQ(item.OriginalSize(), 1000);
  EXPECT_EQ(item.SavedOrReclaimable(NoDiscards), 300);
  EXPECT_EQ(item.SavedOrReclaimable(AllDiscards), 600);

  // Trimmed in place, then analysed again: the size before the trim is still shown.
  item.SetTrimReport(MakeReport("/images/a.img", 1000, 650, true));
  item.TrimState = TTrimState::tsSaved;
  // The new analysis says 650 on disk and nothing reclaimable, yet the original size stays 1000
  // and the saving is 1000 - 650 = 350, both taken from the report.
  item.SetAnalysis(MakeAnalysis(650, 0));
  EXPECT_TRUE(item.IsTrimmed());
  EXPECT_TRUE(item.TrimmedInPlace());
  EXPECT_EQ(item.OriginalSize(), 1000);
  EXPECT_EQ(item.SavedOrReclaimable(NoDiscards), 350);

  // A report without tsSaved does not count as trimmed.
  item.TrimState = TTrimState::tsFailed;
  EXPECT_FALSE(item.IsTrimmed());
  // The report is still attached, but without tsSaved the size falls back to the current analysis.
  EXPECT_EQ(item.OriginalSize(), 650);

  // A copy elsewhere, and a name differing only by case, is not in place.
  item.TrimState = TTrimState::tsSaved;
  item.SetTrimReport(MakeReport("/images/A.img", 1000, 650));
  EXPECT_TRUE(item.IsTrimmed());
  EXPECT_FALSE(item.TrimmedInPlace());
  // Nor is a copy that happens to bear the image's own name; an image replaced where its
  // symbolic link points is, whatever the report's name.
  item.SetTrimReport(MakeReport("/images/a.img", 1000, 650));
  // Being in place depends on the report's InPlace flag; comparing file names would get both this
  // case and the next one wrong.
  EXPECT_FALSE(item.TrimmedInPlace());
  item.SetTrimReport(MakeReport("/disks/real.img", 1000, 650, true));
  EXPECT_TRUE(item.TrimmedInPlace());
}

// targets[0] leaves its status unset and counts as tgOk, the default.
TEST(TrimTargets, CountAndConflictName) {
  TTrimTargetArray targets(4);
  targets[0].Output = "/out/a.img";
  targets[1].Output = "/out/b.vmdk";
  targets[1].Status = TTargetStatus::tgInTheWay;
  targets[1].Blocker = "/out/b-s002.vmdk";
  targets[2].Output = "/out/c.img";
  targets[2].Status = TTargetStatus::tgSameOutput;
  targets[3].Status = TTargetStatus::tgSameOutput;
  EXPECT_EQ(CountTargetsWithStatus(targets, TTargetStatus::tgOk), 1);
  EXPECT_EQ(CountTargetsWithStatus(targets, TTargetStatus::tgSameOutput), 2);
  EXPECT_EQ(CountTargetsWithStatus(targets, TTargetStatus::tgNoSpace), 0);
  // A blocker is named when there is one; targets[2] has none, so its own output is named instead.
  EXPECT_EQ(TargetConflictName(targets[1]), "/out/b-s002.vmdk");
  EXPECT_EQ(TargetConflictName(targets[2]), "/out/c.img");
}

TEST(StateNames, AsReportsWriteThem) {
  EXPECT_EQ(AnalysisStateName(TAnalysisState::asAnalysing), "analysing");
  EXPECT_EQ(AnalysisStateName(TAnalysisState::asFailed), "failed");
  EXPECT_EQ(TrimStateName(TTrimState::tsNone), "none");
  EXPECT_EQ(TrimStateName(TTrimState::tsFinishing), "finishing");
  EXPECT_EQ(TrimStateName(TTrimState::tsFailed), "failed");
  EXPECT_EQ(OutcomeName(TOutcome::ocDeclined), "declined");
}

// Names are resolved as text, so none of these files has to exist: in the first case the double
// dot cancels b and the single dot disappears. A double dot at the root stays at the root.
TEST(ExpandFileName, ResolvesRelativeNamesByText) {
  char buffer[4096];
  // getcwd returns null when the path does not fit, and the buffer could not be used after that,
  // so the test stops here.
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  const std::string cwd = buffer;
  EXPECT_EQ(ExpandFileName("/a/b/../c/./d.img"), "/a/c/d.img");
  EXPECT_EQ(ExpandFileName("//a///b.img"), "/a/b.img");
  EXPECT_EQ(ExpandFileName("/.."), "/");
  // In the root directory, joining with a slash would give //x.img, so that case has its own
  // expected value.
  EXPECT_EQ(ExpandFileName("x.img"), cwd == "/" ? "/x.img" : cwd + "/x.img");
  EXPECT_EQ(ExpandFileName("./x.img"), ExpandFileName("x.img"));
  // A trailing slash is kept, so a name given as a folder still reads as one.
  EXPECT_EQ(ExpandFileName("/out/"), "/out/");
}

}  // namespace
}  // namespace pelmor
