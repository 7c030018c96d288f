/*
 * Checks the words shown for images, volumes and running jobs: sizes and durations, an image's
 * status, savings and hint, and the progress line with its rate. Two helpers put an image into the
 * analysed or trimmed state by hand, without reading a disk. The longer tests then change single
 * fields of one object and ask for the text again, so the order of their steps matters. Language
 * and decimal separator are shared by the whole process, so the fixture puts them back after each
 * test. The rate test passes its own clock values and does not wait for time to pass.
 */
#include "gui/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "gui/lang.h"
#include "tests/support/testtools.h"

// glibc keeps the locale path (LOCPATH) it parsed for the rest of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace pelmor::gui {
namespace {

// Fills every entry of the gain table with one value, so the gain is the same whatever discards a
// test asks about.
std::unique_ptr<TImageItem> ReadyItem(int64_t sizeOnDisk, int64_t fileSize, int64_t reclaimable) {
  auto item = std::make_unique<TImageItem>("/vm/disk.vhdx", TContainerFormat::cfAuto);
  auto analysis = std::make_unique<TAnalysis>();
  analysis->Format = TContainerFormat::cfVhdx;
  analysis->SizeOnDisk = sizeOnDisk;
  analysis->FileSize = fileSize;
  analysis->ReclaimableAt1Mb.fill(reclaimable);
  item->SetAnalysis(std::move(analysis));
  item->AnalysisState = TAnalysisState::asReady;
  return item;
}

// Needs an item that already has an analysis, whose size on disk becomes the size before the trim.
// OutputSize is 1 KB above the allocated size, too little to show in a text in MB, so a test that
// must tell the two apart sets it afterwards.
void Trim(TImageItem& item, bool inPlace, int64_t outputOnDisk) {
  auto report = std::make_unique<TTrimReport>();
  report->Analysis = std::make_unique<TAnalysis>();
  report->Analysis->SizeOnDisk = item.Analysis->SizeOnDisk;
  report->InPlace = inPlace;
  report->Output = inPlace ? item.FileName : "/out/disk.vhdx";
  report->Rebuild.OutputSizeOnDisk = outputOnDisk;
  report->Rebuild.OutputSize = outputOnDisk + 1024;
  item.SetTrimReport(std::move(report));
  item.TrimState = TTrimState::tsSaved;
}

class TextsTest : public ::testing::Test {
 protected:
  void SetUp() override { Lang().SetLanguage("English"); }
  void TearDown() override {
    Lang().SetLanguage("English");
    SetDecimalSeparator(".");
  }
};

TEST_F(TextsTest, SizesPercentagesAndDurations) {
  // The decimal is cut, not rounded: 1048575 bytes are 1023.999 KB and show as 1023.9, where
  // rounding would give 1024.0 KB. No larger unit follows TB, hence 3000.0 TB.
  const struct {
    int64_t Bytes;
    const char* Text;
  } sizes[] = {{0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {1048575, "1023.9 KB"},     {1048576, "1.0 MB"},
               {10485760, "10.0 MB"}, {1073741824, "1.0 GB"},     {int64_t(10) << 40, "10.0 TB"},
               {int64_t(3000) << 40, "3000.0 TB"}};
  for (const auto& s : sizes) EXPECT_EQ(FormatSize(s.Bytes), s.Text) << s.Bytes;
  SetDecimalSeparator(",");
  Lang().SetLanguage("German");
  EXPECT_EQ(FormatSize(1536), "1,5 KB");
  Lang().SetLanguage("French");
  EXPECT_EQ(FormatSize(1536), "1,5 Ko");
  EXPECT_EQ(FormatPercent(1, 3), "33%");
  EXPECT_EQ(FormatPercent(5, 0), "");
  EXPECT_EQ(FormatDuration(59), "0:59");
  EXPECT_EQ(FormatDuration(187), "3:07");
  EXPECT_EQ(FormatDuration(3600), "1:00:00");
  EXPECT_EQ(CapitaliseFirst("run chkdsk", true), "Run chkdsk");
  EXPECT_EQ(CapitaliseFirst("run", false), "run");
}

// Sizes follow the decimal separator of the user's locale with nothing set by hand: a
// German locale (compiled into a private folder) writes 1,5 KB.
TEST_F(TextsTest, SizesUseTheDecimalSeparatorOfTheLocale) {
  PELMOR_REQUIRE_TOOL("localedef", "libc-bin");
  test::TTempDir dir;
  const test::TCommandResult made =
      test::RunCommand("localedef -i de_DE -f UTF-8 " + test::ShellQuote(dir / "de_DE.UTF-8"));
  // The compiled file with the numeric rules decides whether the locale can be used, not the
  // command's result. In CI its absence fails the test, so that it is not skipped unnoticed.
  if (!test::FileExists(dir / "de_DE.UTF-8/LC_NUMERIC")) {
    if (std::getenv("CI")) FAIL() << "localedef: " << made.Err;
    GTEST_SKIP() << "cannot compile the de_DE locale (package locales): " << made.Err;
  }
  ASSERT_EQ(setenv("LOCPATH", dir.Path().c_str(), 1), 0);
  ASSERT_EQ(setenv("LC_ALL", "de_DE.UTF-8", 1), 0);
  EXPECT_EQ(LocaleDecimalSeparator(), ",");
  SetDecimalSeparator("");  // no hand-set separator: the locale's
  EXPECT_EQ(FormatSize(1536), "1,5 KB");
  EXPECT_EQ(FormatSize(212765286), "202,9 MB");
  ASSERT_EQ(setenv("LC_ALL", "C", 1), 0);
  EXPECT_EQ(LocaleDecimalSeparator(), ".");
  unsetenv("LC_ALL");
  unsetenv("LOCPATH");
}

TEST_F(TextsTest, StatusTextsFollowTheStates) {
  auto item = ReadyItem(1 << 30, int64_t(2) << 30, 0);
  const TActivity idle;
  const TDiscardSelection none{};
  EXPECT_EQ(StatusText(*item, idle, none), "Nothing to trim");
  EXPECT_EQ(SavingsText(*item, none), "");
  EXPECT_EQ(StatusIconIndex(*item, none), 3);
  EXPECT_EQ(TypeText(*item), "VHDX");
  EXPECT_EQ(SizeText(*item), "1.0 GB");
  // Sizes are added to the path when length and size on disk differ; the next item has 1 GB for
  // both and gets the bare path.
  EXPECT_EQ(HintText(*item), "/vm/disk.vhdx (1.0 GB on disk, 2.0 GB in length)");

  auto ready = ReadyItem(1 << 30, 1 << 30, 300 << 20);
  EXPECT_EQ(StatusText(*ready, idle, none), "Ready to trim");
  EXPECT_EQ(SavingsText(*ready, none), "300.0 MB");
  EXPECT_EQ(HintText(*ready), "/vm/disk.vhdx");
  ready->TrimState = TTrimState::tsTrimming;
  TActivity activity;
  activity.Kind = TJobKind::jkTrim;
  activity.Item = ready.get();
  activity.Phase = 1;
  activity.Done = 42;
  activity.Total = 100;
  EXPECT_EQ(StatusText(*ready, activity, none), "Trimming 42%");
  EXPECT_DOUBLE_EQ(StatusProgress(*ready, activity), 0.42);
  // The percentage comes from the activity; with an idle one the image's own state still gives the
  // word.
  EXPECT_EQ(StatusText(*ready, idle, none), "Trimming");
  Trim(*ready, true, 700 << 20);
  EXPECT_EQ(StatusText(*ready, idle, none), "Trimmed, was 1.0 GB");
  // 1024 MB less 700 MB is 324 MB, and 324 / 1024 is 31.6%, cut to 31. The measured saving
  // replaces the 300 MB estimated before.
  EXPECT_EQ(SavingsText(*ready, none), "324.0 MB (31%)");
  EXPECT_EQ(StatusIconIndex(*ready, none), 4);

  auto copied = ReadyItem(1 << 30, 1 << 30, 300 << 20);
  Trim(*copied, false, 512 << 20);
  EXPECT_EQ(StatusText(*copied, idle, none), "Copy written, 512.0 MB");
  EXPECT_EQ(HintText(*copied), "/out/disk.vhdx");
  // A sparse raw copy: 256 MB long, 37 MB on disk; the allocated size is the copy's size.
  auto sparse = ReadyItem(int64_t(240) << 20, int64_t(200) << 20, 200 << 20);
  Trim(*sparse, false, int64_t(37) << 20);
  sparse->TrimReport->Rebuild.OutputSize = int64_t(256) << 20;
  EXPECT_EQ(StatusText(*sparse, idle, none), "Copy written, 37.0 MB");

  auto declined = ReadyItem(1, 1, 0);
  declined->AnalysisState = TAnalysisState::asDeclined;
  declined->AnalysisReason = "run chkdsk in the guest";
  declined->AnalysisReasonKind = TReasonKind::rkUnclean;
  // The status gives the short phrase for the reason's kind, the hint the full reason with its
  // first letter raised.
  EXPECT_EQ(StatusText(*declined, idle, none), "Not shut down cleanly");
  EXPECT_EQ(HintText(*declined), "Run chkdsk in the guest");
  EXPECT_EQ(StatusIconIndex(*declined, none), 6);

  TImageItem queued("/vm/q.img", TContainerFormat::cfAuto);
  EXPECT_EQ(StatusText(queued, idle, none), "Not analysed");
  queued.Pending = true;
  EXPECT_EQ(StatusText(queued, idle, none), "Waiting");
  Lang().SetLanguage("German");
  EXPECT_EQ(StatusText(queued, idle, none), "Wartet");
}

TEST_F(TextsTest, VolumeRows) {
  TVolumeReport v;
  v.Partition.Scheme = TPartitionScheme::psGpt;
  v.Partition.TypeText = "Linux filesystem";
  v.Partition.Length = 1 << 30;
  v.Kind = TFsKind::fkExt4;
  v.TotalBytes = 1000;
  v.UsedBytes = 250;
  TDiscardable swap;
  swap.Kind = TDiscardKind::dkSwap;
  swap.Size = 2 << 20;
  v.Discardables.push_back(swap);
  TDiscardable hiber;
  hiber.Kind = TDiscardKind::dkHibernation;
  hiber.Active = true;
  v.Discardables.push_back(hiber);
  v.Note = "a note";
  EXPECT_EQ(VolumeNameText(v), "GPT: Linux filesystem");
  v.Partition.Name = "root";
  EXPECT_EQ(VolumeNameText(v), "root");
  EXPECT_EQ(VolumeTypeText(v), "ext4");
  // The size is the partition's length, while the 25% below is 250 of the file system's 1000
  // bytes.
  EXPECT_EQ(VolumeSizeText(v), "1.0 GB");
  EXPECT_EQ(VolumeStatusText(v, false), "25% used, swap 2.0 MB, active hibernation file kept");
  EXPECT_EQ(VolumeStatusText(v, true), "25% used, swap 2.0 MB, active hibernation file kept\na note");
  v.TotalBytes = 0;
  v.Discardables.clear();
  EXPECT_EQ(VolumeStatusText(v, false), " used");
  v.Reason = "the volume is encrypted";
  v.ReasonKind = TReasonKind::rkEncrypted;
  v.Kind = TFsKind::fkUnknown;
  EXPECT_EQ(VolumeTypeText(v), "GPT: Linux filesystem");
  EXPECT_EQ(VolumeStatusText(v, false), "Left as it is: Encrypted");
  EXPECT_EQ(VolumeStatusText(v, true), "Left as it is: the volume is encrypted");
  // For this kind the words about being left are dropped and the reason stands alone.
  v.ReasonKind = TReasonKind::rkKeptAsIs;
  EXPECT_EQ(VolumeStatusText(v, true), "The volume is encrypted");
  EXPECT_EQ(VolumeIconIndex(v), 8);
}

TEST_F(TextsTest, ThroughputNeedsTwoSamplesAndRestartsWithThePhase) {
  auto item = ReadyItem(1 << 30, 1 << 30, 1);
  item->TrimState = TTrimState::tsTrimming;
  TActivity a;
  a.Kind = TJobKind::jkTrim;
  a.Item = item.get();
  a.Phase = 1;
  a.Total = 1000 << 20;
  TRateState state;
  // The first call only sets the starting point, at 10000 ms with nothing done; a rate needs a
  // second one.
  UpdateRate(state, a, 10000);
  EXPECT_EQ(state.Rate, 0);
  EXPECT_EQ(ProgressLine(a, state.Rate, state.Remaining), "Trimming disk.vhdx: 0%");
  a.Done = 100 << 20;
  UpdateRate(state, a, 10400);  // under 500 ms: no sample
  EXPECT_EQ(state.Rate, 0);
  UpdateRate(state, a, 11000);
  // Measured from the first sample, since the call at 10400 left it alone: 100 MB in 1 s, so the
  // remaining 900 MB take 9 s.
  EXPECT_EQ(state.Rate, 100 << 20);
  EXPECT_EQ(state.Remaining, 9);
  EXPECT_EQ(ProgressLine(a, state.Rate, state.Remaining), "Trimming disk.vhdx: 10%, 100.0 MB/s, 0:09 left");
  a.Done = 300 << 20;
  UpdateRate(state, a, 12000);
  // A new sample counts for a quarter: (200 + 3 * 100) / 4 = 125 MB/s, so one fast second does not
  // make the figure jump.
  EXPECT_EQ(state.Rate, ((200 << 20) + 3 * (100 << 20)) / 4);
  a.Phase = 2;
  item->TrimState = TTrimState::tsVerifying;
  // Another phase discards the rate at once, though 100 ms is under the sampling limit; the speed
  // of trimming says nothing about verifying.
  UpdateRate(state, a, 12100);
  EXPECT_EQ(state.Rate, 0);
  EXPECT_EQ(ProgressLine(a, state.Rate, state.Remaining), "Verifying disk.vhdx: 30%");
  item->TrimState = TTrimState::tsFinishing;
  EXPECT_EQ(ProgressLine(a, 5, 5), "Finishing disk.vhdx");
  TActivity scan;
  scan.Kind = TJobKind::jkScan;
  scan.Path = "/vm";
  scan.Done = 3;
  EXPECT_EQ(ProgressLine(scan, 0, 0), "Scanning /vm: 3 found");
  EXPECT_EQ(ProgressLine(TActivity(), 0, 0), "");
  // Minus one is no fraction but marks that nothing is done yet, so a caller has to test for it
  // before using the value as a share.
  EXPECT_EQ(BarFraction(0, 5), -1);
  EXPECT_EQ(BarFraction(5, 5), 1);
  EXPECT_EQ(BarFraction(1, 4), 0.25);
  EXPECT_EQ(CountText(1), "1 image");
  EXPECT_EQ(CountText(3), "3 images");
}

}  // namespace
}  // namespace pelmor::gui
