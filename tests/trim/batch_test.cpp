// Batch planning: output names, the conflicts a plan finds (same output, output is an image,
// existing output, hard link, a split piece in the way, a queued trim's output, no space),
// and StartBatch declining or queueing each target.
#include "engine/trim/batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/runner.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::TTempDir;


// A writer of VMDK split into pieces, for planning only: it names three files and never
// writes. Registered after the product's own split writer, which is the one found first.
class TPlanningSplitWriterClass : public TContainerWriterClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVmdk; }
  TContainerLayout Layout() const override { return TContainerLayout::clSplit; }
  std::vector<std::string> FilesFor(const std::string& fileName, const std::string&,
                                    const TContainerInfo&) const override {
    const std::string stem = fileName.substr(0, fileName.rfind('.'));
    return {fileName, stem + "-s001.vmdk", stem + "-s002.vmdk"};
  }
  std::unique_ptr<TContainerWriter> Create(const std::string&, const TContainer&, int64_t,
                                           const TOutputCreated&) const override {
    throw EDeclined(TReasonKind::rkCannotSave, "planning only");
  }
  std::string ClassName() const override { return "TPlanningSplitWriter"; }
};

const TPlanningSplitWriterClass& PlanningSplitWriter() {
  static const TPlanningSplitWriterClass instance;
  return instance;
}

class BatchPlanning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
    RegisterWriterClass(PlanningSplitWriter());
  }
  // The volume query the fixture's runners ask; FakeVolume changes its answers.
  TVolumeSpaceQuery Volumes() {
    return [this](const std::string& path, TVolumeSpace& space) {
      return query_ ? query_(path, space) : DefaultVolumeSpace(path, space);
    };
  }

  // A 4 MiB sparse raw disk with 1 MiB of data and no file system.
  std::string MakeImage(const std::string& name) {
    const std::string path = dir_ / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test::MakeSparseFile(path, 4 * MiB);
    test::PatchFileBytes(path, MiB, std::vector<uint8_t>(MiB, 0x5A));
    return path;
  }

  // Adds the images and makes them ready as the worker would, without running one.
  TImageItemList AddReady(TJobRunner& runner, const std::vector<std::string>& paths) {
    TImageItemList items;
    for (const auto& path : paths) items.push_back(runner.AddImage(path));
    runner.Stop(true);  // drops the queued analyses
    for (TImageItem* item : items) {
      auto analysis = AnalyseImage(item->FileName);
      std::lock_guard<TJobRunner> lock(runner);
      item->SetAnalysis(std::move(analysis));
      item->AnalysisState = TAnalysisState::asReady;
    }
    return items;
  }

  void FakeVolume(const TVolumeSpace& space, int* calls = nullptr) {
    query_ = [space, calls](const std::string&, TVolumeSpace& out) {
      if (calls) ++*calls;
      out = space;
      return true;
    };
  }

  TTempDir dir_;
  TVolumeSpaceQuery query_;
};

TEST_F(BatchPlanning, OutputNames) {
  const std::string cwd = std::filesystem::current_path();
  struct TCase {
    std::string image, folder;
    uint32_t sparse;
    TContainerFormat analysed;
    std::string expected;
  };
  const TCase cases[] = {
      {"/img/a.img", "/out", 0, TContainerFormat::cfRaw, "/out/a.img"},
      {"/img/a.img", "/out/", 0, TContainerFormat::cfAuto, "/out/a.img"},
      // A raw output on a volume without sparse files would not shrink.
      {"/img/a.img", "/out", NoSparseFiles, TContainerFormat::cfRaw, "/out/a.vhdx"},
      // A container image carrying a raw extension.
      {"/img/a.img", "/out", 0, TContainerFormat::cfQcow2, "/out/a.vhdx"},
      {"/img/a.qcow2", "/out", NoSparseFiles, TContainerFormat::cfQcow2, "/out/a.qcow2"},
      {"/img/a.b.VHDX", "/out", 0, TContainerFormat::cfVhdx, "/out/a.b.VHDX"},
      {"/img/a.vmdk", "/out", 0, TContainerFormat::cfVmdk, "/out/a.vmdk"},
      // No extension at all.
      {"/img/disk", "/out", 0, TContainerFormat::cfRaw, "/out/disk.vhdx"},
      {"/img.d/disk", "/o.d/x/..", 0, TContainerFormat::cfRaw, "/o.d/disk.vhdx"},
      {"/img/a.raw", "rel", 0, TContainerFormat::cfRaw, cwd + "/rel/a.raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " -> " + c.folder);
    EXPECT_EQ(OutputNameFor(c.image, c.folder, c.sparse, c.analysed), c.expected);
  }
  EXPECT_EQ(NormaliseFileNameKey("/A/b.IMG"), "/A/b.IMG");
}

TEST_F(BatchPlanning, ConflictTable) {
  const std::string xa = MakeImage("images/x/a.img");
  const std::string ya = MakeImage("images/y/a.img");
  const std::string b = MakeImage("images/b.img");
  const std::string c = MakeImage("images/c.img");
  const std::string d = MakeImage("images/d.img");
  const std::string out = dir_ / "out";
  std::filesystem::create_directories(out);
  test::WriteFileBytes(out + "/c.img", {1, 2, 3});
  ASSERT_EQ(::link(b.c_str(), (out + "/d.img").c_str()), 0);  // another name of image b

  TJobRunner runner(Volumes());
  const TImageItemList items = AddReady(runner, {xa, ya, b, c, d});

  struct TExpect {
    TTargetStatus withFiles;
    TTargetStatus withoutFiles;
  };
  const TExpect expected[] = {
      {TTargetStatus::tgOk, TTargetStatus::tgOk},
      {TTargetStatus::tgSameOutput, TTargetStatus::tgSameOutput},
      {TTargetStatus::tgOk, TTargetStatus::tgOk},
      {TTargetStatus::tgOutputExists, TTargetStatus::tgOk},
      {TTargetStatus::tgOutputIsImage, TTargetStatus::tgOk},
  };
  for (bool checkFiles : {true, false}) {
    SCOPED_TRACE(checkFiles ? "checking files" : "names only");
    const TTrimTargetArray targets = runner.PlanTargets(items, false, out, checkFiles);
    ASSERT_EQ(targets.size(), items.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      SCOPED_TRACE(items[i]->FileName);
      EXPECT_EQ(targets[i].Item, items[i]);
      EXPECT_EQ(targets[i].Status,
                checkFiles ? expected[i].withFiles : expected[i].withoutFiles);
      EXPECT_TRUE(targets[i].Blocker.empty());
    }
    EXPECT_EQ(targets[0].Output, out + "/a.img");
    EXPECT_EQ(targets[1].Output, out + "/a.img");
    EXPECT_EQ(TargetConflictMessage(targets[1]),
              "Another image is saved as " + out + "/a.img; trim this one into a different folder");
    EXPECT_EQ(TargetConflictReason(targets[1].Status), TReasonKind::rkInTheWay);
    if (checkFiles) {
      EXPECT_EQ(TargetConflictMessage(targets[4]),
                out + "/d.img is one of the images to trim; a copy cannot be saved over it");
    }
  }

  // Planned into the images' own folder: b and c would be saved over themselves.
  const TTrimTargetArray own = runner.PlanTargets({items[2], items[3]}, false, dir_ / "images", false);
  EXPECT_EQ(own[0].Status, TTargetStatus::tgOutputIsImage);
  EXPECT_EQ(own[1].Status, TTargetStatus::tgOutputIsImage);

  // In place: no outputs and no conflicts, whatever lies on disk.
  const TTrimTargetArray inPlace = runner.PlanTargets(items, true, out, true);
  for (const auto& target : inPlace) {
    EXPECT_EQ(target.Status, TTargetStatus::tgOk);
    EXPECT_TRUE(target.Output.empty());
  }
}

TEST_F(BatchPlanning, QueuedTrimAndSplitPieceInTheWay) {
  const std::string a = MakeImage("images/a.img");
  const std::string otherA = MakeImage("images/other/a.img");
  const std::string s = MakeImage("images/s.img");
  const std::string out = dir_ / "out";
  std::filesystem::create_directories(out);
  TJobRunner runner(Volumes());
  const TImageItemList items = AddReady(runner, {a, otherA, s});

  // A trim still waiting in the queue owns its output name.
  ASSERT_TRUE(runner.QueueTrim(items[0], DefaultTrimOptions(), false, out + "/a.img", false));
  const TTrimTargetArray targets = runner.PlanTargets({items[1]}, false, out, true);
  EXPECT_EQ(targets[0].Status, TTargetStatus::tgSameOutput);

  // A piece of a split output exists, the first file does not.
  TTrimOptions split = DefaultTrimOptions();
  split.Format = TContainerFormat::cfVmdk;
  split.Layout = TOutputLayout::olSplit;
  test::WriteFileBytes(out + "/s-s001.vmdk", {9});
  const TTrimTargetArray pieces = runner.PlanTargetsWith({items[2]}, false, out, split, true);
  EXPECT_EQ(pieces[0].Status, TTargetStatus::tgInTheWay);
  EXPECT_EQ(pieces[0].Blocker, out + "/s-s001.vmdk");
  EXPECT_EQ(TargetConflictName(pieces[0]), out + "/s-s001.vmdk");
  EXPECT_EQ(TargetConflictMessage(pieces[0]),
            out + "/s-s001.vmdk is in the way of the copy; remove it, or trim into a different folder");
  // Once the first file exists too, the output exists; the piece is not reported.
  test::WriteFileBytes(out + "/s.img", {9});
  const TTrimTargetArray both = runner.PlanTargetsWith({items[2]}, false, out, split, true);
  EXPECT_EQ(both[0].Status, TTargetStatus::tgOutputExists);
  EXPECT_TRUE(both[0].Blocker.empty());
}

TEST_F(BatchPlanning, RawOutputsAvoidVolumesWithoutSparseFiles) {
  const std::string a = MakeImage("images/a.img");
  const std::string q = MakeImage("images/q.qcow2");  // a raw file by content, named qcow2
  const std::string out = dir_ / "out";
  std::filesystem::create_directories(out);
  TJobRunner runner(Volumes());
  const TImageItemList items = AddReady(runner, {a});

  int calls = 0;
  TVolumeSpace exfat;
  exfat.MountPoint = out;
  exfat.FreeBytes = 1LL << 40;
  exfat.SparseSupport = NoSparseFiles;
  FakeVolume(exfat, &calls);
  EXPECT_EQ(runner.PlanTargets(items, false, out, false)[0].Output, out + "/a.vhdx");
  EXPECT_EQ(runner.PlanTargets(items, false, out, false)[0].Output, out + "/a.vhdx");
  EXPECT_EQ(calls, 1);  // the folder's answer is kept

  TVolumeSpace ext4 = exfat;
  ext4.SparseSupport = 0;
  FakeVolume(ext4, &calls);
  const std::string other = dir_ / "other";
  std::filesystem::create_directories(other);
  EXPECT_EQ(runner.PlanTargets(items, false, other, false)[0].Output, other + "/a.img");
  EXPECT_EQ(calls, 2);

  // Without a raw name among the items the volume is not asked at all.
  TImageItem* qItem = runner.AddImage(q);
  runner.Stop(true);
  const TTrimTargetArray targets = runner.PlanTargets({qItem}, false, dir_ / "third", false);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(targets[0].Output, dir_ / "third/q.qcow2");
}

TEST_F(BatchPlanning, SpaceCheckMarksTargetsThatDoNotFit) {
  const std::string a = MakeImage("images/a.img");
  const std::string b = MakeImage("images/b.img");
  const std::string out = dir_ / "out";
  std::filesystem::create_directories(out);
  TJobRunner runner(Volumes());
  const TImageItemList items = AddReady(runner, {a, b});

  TVolumeSpace small;
  small.MountPoint = "/mnt/small";
  small.Device = 7;
  small.FreeBytes = 0;
  FakeVolume(small);
  TTrimTargetArray targets = runner.PlanTargets(items, false, out, true);
  targets[1].Status = TTargetStatus::tgSameOutput;  // conflicts are not checked for space
  TSpaceReport report;
  runner.SpaceCheck(report, targets, false, NoDiscards);
  int64_t need = 0;
  {
    std::lock_guard<TJobRunner> lock(runner);
    need = items[0]->Analysis->SizeOnDisk - items[0]->Analysis->ReclaimableNoDiscards();
  }
  ASSERT_GT(need, 0);
  EXPECT_EQ(targets[0].Status, TTargetStatus::tgNoSpace);
  EXPECT_EQ(targets[0].Need, need);
  EXPECT_EQ(targets[0].Space.MountPoint, "/mnt/small");
  EXPECT_EQ(TargetConflictMessage(targets[0]), NotEnoughSpaceText(need, small));
  EXPECT_EQ(TargetConflictReason(TTargetStatus::tgNoSpace), TReasonKind::rkNoSpace);
  EXPECT_EQ(targets[1].Status, TTargetStatus::tgSameOutput);
  ASSERT_EQ(report.Volumes.size(), 1u);
  EXPECT_EQ(report.Volumes[0].Need, need);
  EXPECT_EQ(report.Worst, svTooSmall);

  // Plenty of room: nothing changes; an existing output takes part as well.
  TVolumeSpace large = small;
  large.FreeBytes = 1LL << 40;
  FakeVolume(large);
  test::WriteFileBytes(out + "/b.img", {1});
  TTrimTargetArray fits = runner.PlanTargets(items, false, out, true);
  ASSERT_EQ(fits[1].Status, TTargetStatus::tgOutputExists);
  TSpaceReport fitReport;
  runner.SpaceCheck(fitReport, fits, false, NoDiscards);
  EXPECT_EQ(fits[0].Status, TTargetStatus::tgOk);
  EXPECT_EQ(fits[1].Status, TTargetStatus::tgOutputExists);
  ASSERT_EQ(fitReport.Volumes.size(), 1u);
  EXPECT_EQ(fitReport.Volumes[0].Need, 2 * need);

  // In place the image's own volume is asked.
  TTrimTargetArray inPlace = runner.PlanTargets(items, true, out, true);
  FakeVolume(small);
  TSpaceReport inPlaceReport;
  runner.SpaceCheck(inPlaceReport, inPlace, true, NoDiscards);
  EXPECT_EQ(inPlace[0].Status, TTargetStatus::tgNoSpace);
  EXPECT_EQ(inPlaceReport.Volumes[0].Need, need);
}

TEST_F(BatchPlanning, StartBatchDeclinesConflictsAndQueuesTheRest) {
  const std::string a = MakeImage("images/a.img");
  const std::string b = MakeImage("images/b.img");
  const std::string c = MakeImage("images/c.img");
  const std::string d = MakeImage("images/d.img");
  const std::string e = MakeImage("images/e.img");
  const std::string out = dir_ / "out";
  std::filesystem::create_directories(out);
  test::WriteFileBytes(out + "/d.img", {1, 2, 3});
  TJobRunner runner(Volumes());
  const TImageItemList items = AddReady(runner, {a, b, c, d, e});
  ASSERT_TRUE(runner.QueueTrim(items[4], DefaultTrimOptions(), false, out + "/other.img", false));

  TTrimTargetArray targets = runner.PlanTargets(items, false, out, true);
  ASSERT_EQ(targets[3].Status, TTargetStatus::tgOutputExists);
  targets[1].Status = TTargetStatus::tgSameOutput;
  targets[2].Status = TTargetStatus::tgNoSpace;
  targets[2].Need = 5 * MiB;
  targets[2].Space.MountPoint = "/mnt/x";
  targets[4].Status = TTargetStatus::tgInTheWay;  // e is pending: it cannot be declined
  targets[4].Blocker = out + "/e-s002.vmdk";

  const uint32_t before = [&] {
    std::lock_guard<TJobRunner> lock(runner);
    return runner.ChangeCount();
  }();
  runner.StartBatch(targets, DefaultTrimOptions(), false, true);
  {
    std::lock_guard<TJobRunner> lock(runner);
    // Two declined, two queued; the pending item is left alone.
    EXPECT_EQ(runner.ChangeCount() - before, 4u);
    EXPECT_EQ(items[0]->TrimState, TTrimState::tsWaiting);
    EXPECT_TRUE(items[0]->Pending);
    EXPECT_EQ(items[1]->TrimState, TTrimState::tsDeclined);
    EXPECT_EQ(items[1]->TrimReason,
              "Another image is saved as " + out + "/b.img; trim this one into a different folder");
    EXPECT_EQ(items[1]->TrimReasonKind, TReasonKind::rkInTheWay);
    EXPECT_FALSE(items[1]->Pending);
    EXPECT_EQ(items[1]->Outcome(), TOutcome::ocDeclined);
    EXPECT_EQ(items[2]->TrimState, TTrimState::tsDeclined);
    EXPECT_EQ(items[2]->TrimReasonKind, TReasonKind::rkNoSpace);
    EXPECT_EQ(items[2]->TrimReason.rfind("Not enough space on /mnt/x: ", 0), 0u) << items[2]->TrimReason;
    EXPECT_EQ(items[3]->TrimState, TTrimState::tsWaiting);
    EXPECT_EQ(items[4]->TrimState, TTrimState::tsWaiting);
    EXPECT_TRUE(items[4]->TrimReason.empty());
  }

  // Run the queue: the existing output, allowed to be overwritten, is replaced.
  runner.EnsureThread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (runner.IsBusy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(runner.IsBusy());
  std::lock_guard<TJobRunner> lock(runner);
  EXPECT_EQ(items[0]->TrimState, TTrimState::tsSaved) << items[0]->TrimReason;
  EXPECT_EQ(items[3]->TrimState, TTrimState::tsSaved) << items[3]->TrimReason;
  EXPECT_EQ(items[1]->TrimState, TTrimState::tsDeclined);
  EXPECT_EQ(test::FileSize(out + "/a.img"), 4u * MiB);
  EXPECT_EQ(test::FileSize(out + "/d.img"), 4u * MiB);
  EXPECT_FALSE(test::FileExists(out + "/b.img"));
}

}  // namespace
}  // namespace pelmor
