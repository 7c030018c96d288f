// The trim dialog's rules with a real runner's planning, a volume whose free space the test
// sets, and a presenter that answers the dialog's questions.
#include "gui/trimdialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui/common.h"
#include "gui/texts.h"
#include "tests/support/testtools.h"

namespace pelmor::gui {
namespace {

namespace fs = std::filesystem;

class TrimDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("PELMOR_CONFIG_DIR");
    savedConfig_ = saved ? saved : "";
    hadConfig_ = saved != nullptr;
    setenv("PELMOR_CONFIG_DIR", (root_ / "config").c_str(), 1);
    fs::create_directories(root_ / "vm");
    SetMessageBoxPresenter([this](const TBoxRequest& request, const TBoxValidateEvent&) {
      boxes.push_back(request);
      TBoxResult r;
      r.Button = answer;
      return r;
    });
  }
  void TearDown() override {
    SetMessageBoxPresenter({});
    if (hadConfig_) setenv("PELMOR_CONFIG_DIR", savedConfig_.c_str(), 1);
    else unsetenv("PELMOR_CONFIG_DIR");
  }

  // An analysed VHDX image of 10 GiB on disk with 4 GiB to gain (1 GiB more with the page
  // file, when it has one).
  TImageItem* Item(const std::string& folder, const std::string& name, bool pageFile) {
    fs::create_directories(root_ / folder);
    auto item = std::make_unique<TImageItem>((root_ / folder / name).string(), TContainerFormat::cfVhdx);
    auto analysis = std::make_unique<TAnalysis>();
    analysis->Format = TContainerFormat::cfVhdx;
    analysis->SizeOnDisk = int64_t(10) << 30;
    analysis->FileSize = int64_t(10) << 30;
    for (size_t i = 0; i < analysis->ReclaimableAt1Mb.size(); ++i)
      analysis->ReclaimableAt1Mb[i] = (int64_t(4) << 30) + ((pageFile && (i & 4)) ? int64_t(1) << 30 : 0);
    if (pageFile) analysis->DiscardableKinds.Include(TDiscardKind::dkPageFile);
    item->SetAnalysis(std::move(analysis));
    item->AnalysisState = TAnalysisState::asReady;
    items_.push_back(std::move(item));
    list_.push_back(items_.back().get());
    return items_.back().get();
  }

  test::TTempDir dir_;
  const fs::path root_{dir_.Path()};
  int64_t freeBytes = int64_t(1) << 40;
  TJobRunner runner{[this](const std::string& path, TVolumeSpace& space) {
    space.MountPoint = "/data";
    space.Device = 42;
    space.FreeBytes = freeBytes;
    (void)path;
    return true;
  }};
  TSettings settings;
  std::vector<TBoxRequest> boxes;
  int answer = 0;
  std::vector<std::unique_ptr<TImageItem>> items_;
  TImageItemList list_;
  std::string savedConfig_;
  bool hadConfig_ = false;
};

TEST_F(TrimDialogTest, ReplaceModeFixesVerifyOnAndCopiesShowTheStoredChoice) {
  Item("vm", "a.vhdx", true);
  settings.Replace = true;
  settings.Verify = false;
  settings.OutputFolder = (root_ / "out").string();
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  EXPECT_TRUE(dialog.Replace());
  EXPECT_FALSE(dialog.FolderEnabled());
  EXPECT_TRUE(dialog.VerifyTicked());
  dialog.SetVerify(true);  // the box cannot change in replace mode
  dialog.SetReplace(false);
  EXPECT_TRUE(dialog.FolderEnabled());
  EXPECT_FALSE(dialog.VerifyTicked());
  EXPECT_TRUE(dialog.OkEnabled()) << dialog.ErrorText();
  ASSERT_EQ(dialog.Targets().size(), 1u);
  EXPECT_EQ(dialog.Targets()[0].Output, (root_ / "out" / "a.vhdx").string());
}

TEST_F(TrimDialogTest, CaptionsShowWhatEachDiscardAddsAndBoxesWithoutFilesAreDisabled) {
  Item("vm", "a.vhdx", true);
  Item("vm", "b.vhdx", false);
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  EXPECT_EQ(dialog.PageSwapCaption(), "Discard page and swap files (1.0 GB)");
  EXPECT_TRUE(dialog.PageSwapEnabled());
  EXPECT_EQ(dialog.HibernationCaption(), "Discard inactive hibernation files (" + FormatSize(0) + ")");
  EXPECT_FALSE(dialog.HibernationEnabled());
  // A disabled box keeps its stored tick.
  settings.DiscardHibernation = true;
  TTrimDialogModel again(runner, settings);
  again.Prepare(list_);
  EXPECT_TRUE(again.Hibernation());
  EXPECT_FALSE(again.HibernationEnabled());
}

TEST_F(TrimDialogTest, SpaceIsCheckedWhenTheFolderIsLeftNotWhileTyping) {
  Item("vm", "a.vhdx", false);
  settings.Replace = false;
  settings.OutputFolder = "";
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  EXPECT_EQ(dialog.ErrorText(), "Enter the full path of the folder the copies go to.");
  EXPECT_FALSE(dialog.OkEnabled());
  EXPECT_TRUE(dialog.Targets().empty());
  const int checks = dialog.SpaceChecks();
  const std::string folder = (root_ / "out").string();
  for (size_t n = 1; n <= folder.size(); ++n) dialog.SetFolderText(folder.substr(0, n));
  EXPECT_EQ(dialog.SpaceChecks(), checks);
  dialog.FolderEditingDone();
  EXPECT_EQ(dialog.SpaceChecks(), checks + 1);
  dialog.SetPageSwap(true);  // a discard box checks at once
  EXPECT_EQ(dialog.SpaceChecks(), checks + 2);
  // A relative folder, or one with only spaces around an absolute one.
  dialog.SetFolderText("out");
  EXPECT_FALSE(dialog.OkEnabled());
  dialog.SetFolderText("  \t" + folder + " \x01");
  EXPECT_EQ(dialog.FolderText(), folder);
  EXPECT_TRUE(dialog.OkEnabled());
}

TEST_F(TrimDialogTest, SpaceErrorsBlockWarningsDoNotAndAnUncheckedChangeHidesThem) {
  Item("vm", "a.vhdx", false);
  settings.Replace = false;
  settings.OutputFolder = (root_ / "out").string();
  freeBytes = 1 << 20;
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  EXPECT_FALSE(dialog.OkEnabled());
  EXPECT_EQ(dialog.ErrorText().rfind("Not enough space on /data:", 0), 0u) << dialog.ErrorText();
  EXPECT_NE(dialog.NotesPage("font:12px sans-serif").find("note error"), std::string::npos);
  // Typing without leaving the field: the space message waits for the next check.
  dialog.SetFolderText((root_ / "out2").string());
  EXPECT_TRUE(dialog.OkEnabled());
  // About the size of the copy: tight, a warning only.
  freeBytes = int64_t(6) << 30;
  dialog.FolderEditingDone();
  EXPECT_TRUE(dialog.OkEnabled());
  EXPECT_EQ(dialog.WarningText().rfind("Space is tight on /data:", 0), 0u) << dialog.WarningText();
}

TEST_F(TrimDialogTest, TwoImagesOfOneNameCannotBeCopiedIntoOneFolder) {
  Item("vm", "same.vhdx", false);
  Item("vm2", "same.vhdx", false);
  settings.Replace = false;
  settings.OutputFolder = (root_ / "out").string();
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  EXPECT_FALSE(dialog.OkEnabled());
  EXPECT_EQ(dialog.ErrorText(),
            "More than one image would be saved as same.vhdx. Trim them one at a time, into different folders.");
}

TEST_F(TrimDialogTest, AcceptingCopiesMakesTheFolderAsksBeforeReplacingAndStoresTheChoices) {
  Item("vm", "a.vhdx", true);
  settings.Replace = false;
  const fs::path out = root_ / "new" / "deeper";
  settings.OutputFolder = out;
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  dialog.SetPageSwap(true);
  dialog.SetVerify(false);
  // The first press makes the folder; a copy already there is then found and asked about.
  fs::create_directories(out);
  std::ofstream(out / "a.vhdx") << "old copy";
  answer = 1;  // Cancel
  EXPECT_FALSE(dialog.Accept());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Kind, bkQuestion);
  EXPECT_EQ(boxes[0].Text, "<b>a.vhdx</b> is already in that folder. Replace it?");
  EXPECT_EQ(boxes[0].Buttons, (TBoxStrings{"Replace", "Cancel"}));
  EXPECT_FALSE(settings.DiscardPageAndSwap);  // nothing stored yet
  EXPECT_FALSE(fs::exists(root_ / "config" / "pelmor.ini"));
  answer = 0;
  EXPECT_TRUE(dialog.Accept());
  EXPECT_FALSE(settings.Replace);
  EXPECT_EQ(settings.OutputFolder, out.string());
  EXPECT_TRUE(settings.DiscardPageAndSwap);
  EXPECT_FALSE(settings.Verify);
  EXPECT_TRUE(fs::exists(root_ / "config" / "pelmor.ini"));
  EXPECT_EQ(dialog.Targets()[0].Status, TTargetStatus::tgOutputExists);
}

// A folder by the copy's own name is in the way, as a file by another of its names is: the
// notes say so, calling it a folder, as soon as the dialog opens and when the folder field
// is left (not at each keystroke), and the dialog stays, instead of a trim that is declined
// with no reason seen.
TEST_F(TrimDialogTest, AFolderByTheCopysNameIsInTheWay) {
  Item("vm", "disk.vhdx", false);
  settings.Replace = false;
  const fs::path out = root_ / "out";
  const fs::path other = root_ / "other";
  settings.OutputFolder = out;
  fs::create_directories(out / "disk.vhdx");
  fs::create_directories(other / "disk.vhdx");
  const std::string error =
      "A folder in that folder is in the way of a copy (disk.vhdx). Remove it or choose another folder.";
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  EXPECT_EQ(dialog.ErrorText(), error);
  EXPECT_FALSE(dialog.OkEnabled());
  // Typed letter by letter into another folder with one in the way: said once the field is left.
  dialog.SetFolderText("");
  for (size_t n = 1; n <= other.string().size(); ++n) dialog.SetFolderText(other.string().substr(0, n));
  EXPECT_EQ(dialog.ErrorText(), "");
  dialog.FolderEditingDone();
  EXPECT_EQ(dialog.ErrorText(), error);
  EXPECT_FALSE(dialog.OkEnabled());
  EXPECT_NE(dialog.NotesPage("").find(error), std::string::npos);
  EXPECT_FALSE(dialog.Accept());
  EXPECT_TRUE(boxes.empty());  // not taken for a copy to replace
  EXPECT_EQ(dialog.ErrorText(), error);
  ASSERT_EQ(dialog.Targets().size(), 1u);
  EXPECT_EQ(dialog.Targets()[0].Status, TTargetStatus::tgInTheWay);
  EXPECT_EQ(dialog.Targets()[0].Blocker, (other / "disk.vhdx").string());
}

// The person removes what was in the way and comes back to the dialog: the note goes and
// OK is enabled again; put back, it blocks again.
TEST_F(TrimDialogTest, WhatIsInTheWayIsCheckedAgainWhenTheDialogIsActiveAgain) {
  Item("vm", "disk.vhdx", false);
  settings.Replace = false;
  const fs::path out = root_ / "out";
  settings.OutputFolder = out;
  fs::create_directories(out / "disk.vhdx");
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  ASSERT_FALSE(dialog.OkEnabled());
  const int checks = dialog.SpaceChecks();
  fs::remove(out / "disk.vhdx");
  dialog.Reactivated();
  EXPECT_EQ(dialog.ErrorText(), "");
  EXPECT_TRUE(dialog.OkEnabled());
  EXPECT_EQ(dialog.SpaceChecks(), checks + 1);
  ASSERT_EQ(dialog.Targets().size(), 1u);
  EXPECT_EQ(dialog.Targets()[0].Status, TTargetStatus::tgOk);
  fs::create_directories(out / "disk.vhdx");
  dialog.Reactivated();
  EXPECT_FALSE(dialog.OkEnabled());
  EXPECT_NE(dialog.ErrorText().find("in the way"), std::string::npos) << dialog.ErrorText();
}

TEST_F(TrimDialogTest, AFolderThatCannotBeMadeKeepsTheDialogOpen) {
  Item("vm", "a.vhdx", false);
  std::ofstream(root_ / "file") << "x";
  settings.Replace = false;
  settings.OutputFolder = (root_ / "file" / "sub").string();
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  EXPECT_FALSE(dialog.Accept());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Kind, bkError);
  EXPECT_NE(boxes[0].Text.find("Cannot create the folder <b>"), std::string::npos) << boxes[0].Text;
}

TEST_F(TrimDialogTest, ReplaceModeClosesAtOnce) {
  Item("vm", "a.vhdx", false);
  settings.Replace = true;
  settings.OutputFolder = "/kept/as/it/was";
  TTrimDialogModel dialog(runner, settings);
  dialog.Prepare(list_);
  EXPECT_TRUE(dialog.Accept());
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(settings.OutputFolder, "/kept/as/it/was");
  ASSERT_EQ(dialog.Targets().size(), 1u);
  EXPECT_EQ(dialog.Targets()[0].Output, "");
}

}  // namespace
}  // namespace pelmor::gui
