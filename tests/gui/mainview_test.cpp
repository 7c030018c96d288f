// The main window's rules over a real runner (its worker not started, so queued work stays
// queued), a list kept in memory and a presenter that answers for the person.
#include "gui/mainview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <chrono>
#include <set>
#include <thread>

#include "engine/trim/report.h"
#include "gui/common.h"
#include "tests/gui/memorytree.h"
#include "tests/support/testtools.h"

namespace pelmor::gui {
namespace {

namespace fs = std::filesystem;

class MainViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMessageBoxPresenter([this](const TBoxRequest& request, const TBoxValidateEvent&) {
      boxes.push_back(request);
      TBoxResult r;
      r.Button = answer;
      return r;
    });
    hooks.ShowStatusPage = [this](const std::string& html) { pages.push_back(html); };
    hooks.IsDark = [this] { return dark; };
    hooks.CanPrompt = [this] { return canPrompt; };
    hooks.NowMs = [] { return uint64_t(1000); };
    hooks.BringToFront = [this] { ++broughtToFront; };
    hooks.IsHeldByRun = [this](const std::string& image) { return held.count(image) != 0; };
    hooks.RunTrimDialog = [this](const TImageItemList& items, TTrimTargetArray&) {
      dialogItems = items;
      return false;
    };
  }
  void TearDown() override { SetMessageBoxPresenter({}); }

  std::string File(const std::string& name) {
    const std::string path = dir_ / name;
    std::ofstream(path) << "x";
    return path;
  }
  // Gives the runner's item an analysis, as the worker would.
  void Analysed(TImageItem* item, int64_t reclaimable) {
    std::lock_guard<TJobRunner> lock(runner);
    auto analysis = std::make_unique<TAnalysis>();
    analysis->Format = TContainerFormat::cfRaw;
    analysis->SizeOnDisk = int64_t(8) << 30;
    analysis->FileSize = int64_t(8) << 30;
    analysis->ReclaimableAt1Mb.fill(reclaimable);
    TVolumeReport volume;
    analysis->Volumes.push_back(volume);
    item->SetAnalysis(std::move(analysis));
    item->AnalysisState = TAnalysisState::asReady;
    item->Pending = false;
    runner.List().Changed();
  }

  test::TTempDir dir_;
  TJobRunner runner;
  TSettings settings;
  TMemoryTree list;
  TMainViewHooks hooks;
  std::vector<TBoxRequest> boxes;
  std::vector<std::string> pages;
  int answer = 0;
  bool dark = false, canPrompt = true;
  int broughtToFront = 0;
  std::set<std::string> held;
  TImageItemList dialogItems;
};

TEST_F(MainViewTest, PathsFromEverywhere) {
  TMainViewModel view(runner, settings, list, hooks);
  const std::string a = File("a.img");
  view.AddPath("");
  view.AddPath("-restart");
  view.AddPath(a);
  view.AddPath(a);  // listed once
  view.RefreshView();
  EXPECT_EQ(list.RootCount(), 1u);
  // A forwarded command line: the first line is the other program; relative paths belong
  // to its folder and are ignored; the window comes forward in any case.
  const std::string b = File("b.img");
  view.InstanceMessage({"/usr/bin/pelmor-gui", "c.img", b});
  EXPECT_EQ(list.RootCount(), 2u);
  EXPECT_EQ(broughtToFront, 1);
  view.InstanceMessage({"/usr/bin/pelmor-gui", "relative.img"});
  EXPECT_EQ(list.RootCount(), 2u);
  EXPECT_EQ(broughtToFront, 2);
  // A folder becomes a scan job, not a row.
  fs::create_directories(dir_ / "folder");
  view.AddPath(dir_ / "folder");
  view.RefreshView();
  EXPECT_EQ(list.RootCount(), 2u);
  EXPECT_TRUE(runner.IsBusy());
}

// The system reads a path only up to a NUL: "/\0x" would be "/" and every entry under it
// would look like a folder to a scan. Such a path is no file and no folder.
TEST_F(MainViewTest, APathHoldingANulIsRefused) {
  TMainViewModel view(runner, settings, list, hooks);
  const std::string a = File("a.img");
  fs::create_directories(dir_ / "folder");
  view.AddPath(a + std::string("\0x", 2));
  view.AddPath(std::string(dir_ / "folder") + std::string("\0/sub", 5));
  view.InstanceMessage({"/usr/bin/pelmor-gui", std::string("/\0/x", 4), a + std::string("\0", 1)});
  view.RefreshView();
  EXPECT_EQ(list.RootCount(), 0u);
  EXPECT_FALSE(runner.IsBusy());  // nothing queued: no scan, no analysis
  view.AddPath(a);
  view.RefreshView();
  EXPECT_EQ(list.RootCount(), 1u);
}

// The chooser's location bar passes on whatever was typed ("disk." completed from "disk"):
// a name that names no file gets no row, and the person learns which.
TEST_F(MainViewTest, AddFilesListsOnlyNamesThatExistAndNamesTheOthers) {
  TMainViewModel view(runner, settings, list, hooks);
  const std::string ten = File("disk10.img"), two = File("disk2.img");
  const std::string typo = dir_ / "disk.", gone = dir_ / "gone/x.img";
  view.AddFiles({ten, typo, two, gone});
  ASSERT_EQ(list.RootCount(), 2u);
  {
    std::lock_guard<TJobRunner> lock(runner);
    ASSERT_EQ(runner.ItemList().size(), 2u);
    EXPECT_EQ(runner.ItemList()[0]->FileName, two);  // natural order
    EXPECT_EQ(runner.ItemList()[1]->FileName, ten);
  }
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Kind, bkError);
  EXPECT_NE(boxes[0].Text.find(typo), std::string::npos) << boxes[0].Text;
  EXPECT_NE(boxes[0].Text.find(gone), std::string::npos) << boxes[0].Text;
  EXPECT_EQ(boxes[0].Text.find(two), std::string::npos) << boxes[0].Text;
  // All there: no box.
  view.AddFiles({File("disk3.img")});
  EXPECT_EQ(list.RootCount(), 3u);
  EXPECT_EQ(boxes.size(), 1u);
}

// Show in Folder hands xdg-open the folder with its separator and never waits for it; how
// the opener ends reaches the person at a later poll: a folder it could not open is named
// with the reason.
TEST_F(MainViewTest, ShowInFolderNamesTheFolderAndTheReasonWhenItCannotBeOpened) {
  const std::string image = File("a.img");
  const std::string argFile = dir_ / "argument";
  const struct {
    const char* opener;  // script body; null: no opener on PATH; "missing": a path that is gone
    bool removeFolder;
    const char* reason;  // null: no box
  } cases[] = {
      {"exit 0", false, nullptr},
      {"exit 3", false, "No program that opens folders was found."},
      {"exit 4", false, "The program that opens folders reported a failure."},
      {"kill -9 $$", false, "The program that opens folders reported a failure."},
      {nullptr, false, "No program that opens folders was found."},
      {"missing", false, "No such file or directory"},
      {"exit 0", true, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opener ? c.opener : "no opener");
    const fs::path folder = dir_ / "images";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string path = folder / "a.img";
    fs::copy_file(image, path);
    std::string script;
    if (c.opener && std::string(c.opener) == "missing") {
      script = dir_ / "no-such-opener";
    } else if (c.opener) {
      script = dir_ / "opener";
      std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " << argFile << ".tmp && mv " << argFile
                            << ".tmp " << argFile << "\n" << c.opener << "\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    fs::remove(argFile);
    hooks.FolderOpener = [script] { return script; };
    boxes.clear();
    TMainViewModel view(runner, settings, list, hooks);
    view.AddPath(path);
    view.RefreshView();
    list.Selected = {list.FirstTopNode()};
    if (c.removeFolder) fs::remove_all(folder);
    canPrompt = false;  // a box waits until the person can be asked
    view.ShowInFolder();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (view.FolderOpenersRunning() > 0 && std::chrono::steady_clock::now() < deadline) {
      view.Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(view.FolderOpenersRunning(), 0u);
    EXPECT_TRUE(boxes.empty());
    canPrompt = true;
    view.Poll();
    if (c.opener && fs::exists(script) && !c.removeFolder) {
      std::ifstream in(argFile);
      std::string args;
      std::getline(in, args);
      EXPECT_EQ(args, "1|" + folder.string() + "/");  // the folder alone, with its separator
    }
    if (!c.reason) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Kind, bkError);
    EXPECT_NE(boxes[0].Text.find("The folder <b>" + folder.string() + "</b> could not be opened."), std::string::npos)
        << boxes[0].Text;
    EXPECT_NE(boxes[0].Text.find(c.reason), std::string::npos) << boxes[0].Text;
    view.Poll();
    EXPECT_EQ(boxes.size(), 1u);  // shown once
  }
}

TEST_F(MainViewTest, TheStatusPageIsLoadedOnlyWhenItChanges) {
  TMainViewModel view(runner, settings, list, hooks);
  view.RefreshView();
  view.RefreshView();
  EXPECT_EQ(pages.size(), 1u);
  dark = true;  // the theme changed: same text, loaded again
  view.RefreshView();
  EXPECT_EQ(pages.size(), 2u);
  TImageItem* item = runner.AddImage(File("a.img"));
  Analysed(item, int64_t(2) << 30);
  view.RefreshView();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages.back().find("can be freed"), std::string::npos) << pages.back();
  EXPECT_EQ(view.LastStatusHtml(), pages.back());
}

TEST_F(MainViewTest, FullRefreshOnlyWhenTheRunnerChangedAndSortedInPlace) {
  list.SortBy = 0;
  list.Descending = true;
  TMainViewModel view(runner, settings, list, hooks);
  TImageItem* a = runner.AddImage(File("disk2.img"));
  TImageItem* b = runner.AddImage(File("disk10.img"));
  Analysed(a, 1 << 30);
  Analysed(b, int64_t(3) << 30);
  view.RefreshView();
  EXPECT_EQ(list.Updates, 1);
  EXPECT_EQ(list.OpenUpdates, 0);
  EXPECT_EQ(list.Sorts, 1);
  // Descending by name: disk10 before disk2 (natural order).
  EXPECT_EQ(list.TopNames(), (std::vector<std::string>{b->FileName, a->FileName}));
  // The widest savings get the full bar.
  EXPECT_DOUBLE_EQ(list.RowOf(list.FirstTopNode())->SavingsBar, 1.0);
  EXPECT_DOUBLE_EQ(list.RowOf(list.NextSibling(list.FirstTopNode()))->SavingsBar, 1.0 / 3);
  view.RefreshView();
  EXPECT_EQ(list.Updates, 1);  // nothing changed
}

TEST_F(MainViewTest, ActionsFollowTheListAndTheSelection) {
  TMainViewModel view(runner, settings, list, hooks);
  view.RefreshView();
  EXPECT_EQ(view.ActionStates(), TActionStates{});
  TImageItem* a = runner.AddImage(File("a.img"));
  TImageItem* b = runner.AddImage(File("b.img"));
  view.RefreshView();
  TActionStates want;
  want.Stop = true;  // two analyses queued
  want.RemoveAll = want.SaveReport = true;
  EXPECT_EQ(view.ActionStates(), want);
  runner.Stop(true);
  Analysed(a, 1 << 30);
  Analysed(b, 0);
  view.RefreshView();
  // Nothing selected: Trim offers every image that can be trimmed.
  EXPECT_TRUE(view.ActionStates().Trim);
  EXPECT_FALSE(view.ActionStates().Stop);
  view.Trim();
  EXPECT_EQ(dialogItems, (TImageItemList{a, b}));
  // An image and its own volume row selected: the image once.
  auto imageNode = list.FirstTopNode();
  list.Selected = {imageNode, &static_cast<TMemoryTree::TNodeData*>(imageNode)->Children.front()};
  view.UpdateActions();
  EXPECT_EQ(view.SelectedItems(), (TImageItemList{a}));
  EXPECT_TRUE(view.ActionStates().Remove);
  EXPECT_FALSE(view.ActionStates().ShowInFolder);
  view.Remove();
  EXPECT_EQ(list.RootCount(), 1u);
  // A selection that holds no ready image (its analysis queued again): Trim is off.
  list.Selected = {list.FirstTopNode()};
  ASSERT_TRUE(runner.Reanalyse(b));
  view.UpdateActions();
  EXPECT_FALSE(view.ActionStates().Trim);
  EXPECT_TRUE(view.ActionStates().ShowInFolder);
}

TEST_F(MainViewTest, CleanUpIsOfferedOnceARowAndNeverForAnImageARunHolds) {
  TMainViewModel view(runner, settings, list, hooks);
  TImageItem* a = runner.AddImage(File("a.img"));
  TImageItem* b = runner.AddImage(File("b.img"));
  runner.Stop(true);
  Analysed(a, 0);
  Analysed(b, 0);
  {
    std::lock_guard<TJobRunner> lock(runner);
    a->Leftover = TLeftover::loTemp;
    b->Leftover = TLeftover::loTemp;
  }
  held.insert(a->FileName);  // another process is trimming a
  canPrompt = false;
  view.Poll();
  EXPECT_TRUE(boxes.empty());
  canPrompt = true;
  answer = 1;  // Not Now
  view.Poll();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "An earlier trim of <b>b.img</b> was interrupted and left files beside it. Clean up now?");
  view.Poll();
  EXPECT_EQ(boxes.size(), 1u);  // b was asked once; a is still held
  // The other run ended: a is offered, and accepting re-analyses it (recovery first).
  held.clear();
  answer = 0;
  view.Poll();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[1].Text.find("<b>a.img</b>"), std::string::npos);
  EXPECT_TRUE(a->Pending);
  EXPECT_FALSE(b->Pending);
}

// A portable build warns once, at the first poll that may ask, when its folder cannot be
// written; never in portable mode's absence, for a writable folder, or when the probe fails.
TEST_F(MainViewTest, PortableLocationIsCheckedOnceBeforeThePolls) {
  const struct {
    bool Portable, Active, Writable, Throws;
    size_t Warnings;
  } cases[] = {
      {true, true, false, false, 1}, {true, true, true, false, 0}, {true, false, false, false, 0},
      {false, true, false, false, 0}, {true, true, false, true, 0},
  };
  for (const auto& c : cases) {
    boxes.clear();
    int probes = 0;
    hooks.PortableCheck = c.Portable;
    hooks.PortableModeActive = [&c] { return c.Active; };
    hooks.SettingsFolderWritable = [&c, &probes] {
      ++probes;
      if (c.Throws) throw std::runtime_error("cannot probe");
      return c.Writable;
    };
    TMainViewModel view(runner, settings, list, hooks);
    canPrompt = false;  // a modal window is open: the check waits
    view.Poll();
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(boxes.empty());
    canPrompt = true;
    view.Poll();
    view.Poll();
    ASSERT_EQ(boxes.size(), c.Warnings) << c.Portable << c.Active << c.Writable << c.Throws;
    EXPECT_LE(probes, 1);
    if (c.Warnings) {
      EXPECT_EQ(boxes[0].Kind, bkWarning);
      EXPECT_NE(boxes[0].Text.find("must be run from a writable location"), std::string::npos) << boxes[0].Text;
    }
  }
}

// A window closed maximised stores the size it had before, in 96-dpi units.
TEST(WindowPlacementTest, TheRestoredSizeIsStoredWhenClosedMaximised) {
  TWindowPlacement placement;
  placement.Start(900, 480);
  placement.Sized(1000, 600, false);
  placement.Sized(1600, 1200, true);  // maximised
  TSettings settings;
  placement.StoreInto(settings, true, 2.0);
  EXPECT_TRUE(settings.Maximised);
  EXPECT_EQ(settings.Width, 500);
  EXPECT_EQ(settings.Height, 300);
  placement.Sized(1100, 700, false);  // restored and resized
  placement.StoreInto(settings, false, 1.0);
  EXPECT_FALSE(settings.Maximised);
  EXPECT_EQ(settings.Width, 1100);
  EXPECT_EQ(settings.Height, 700);
  // Started maximised and never restored: the size it would come back to.
  TWindowPlacement fresh;
  fresh.Start(900, 480);
  fresh.Sized(1600, 1200, true);
  fresh.StoreInto(settings, true, 1.0);
  EXPECT_EQ(settings.Width, 900);
  EXPECT_EQ(settings.Height, 480);
}

// Started maximised: the window manager may report the screen-filling size before the
// maximised state. That size is not the person's; the stored one stays until the window
// has been seen maximised and is then restored.
TEST(WindowPlacementTest, SizesOnTheWayToMaximisedAreNotTheRestoredSize) {
  TWindowPlacement placement;
  placement.Start(1000, 600);
  placement.MaximiseAsked();
  placement.Sized(1280, 1000, false);  // the new size, the state not yet seen
  placement.StateChanged(false);       // another change of state: still on the way
  placement.Sized(1280, 1000, false);
  placement.StateChanged(true);
  placement.Sized(1280, 1000, true);
  TSettings settings;
  placement.StoreInto(settings, true, 1.0);
  EXPECT_EQ(settings.Width, 1000);
  EXPECT_EQ(settings.Height, 600);
  placement.StateChanged(false);  // restored by the person, then resized
  placement.Sized(1100, 700, false);
  placement.StoreInto(settings, false, 1.0);
  EXPECT_EQ(settings.Width, 1100);
  EXPECT_EQ(settings.Height, 700);
}

TEST_F(MainViewTest, ClosingDuringATrimAsksAndStopsAllWork) {
  TMainViewModel view(runner, settings, list, hooks);
  EXPECT_TRUE(view.CloseQuery());  // nothing running: no question
  EXPECT_TRUE(boxes.empty());
  TImageItem* a = runner.AddImage(File("a.img"));
  runner.Stop(true);
  Analysed(a, 1 << 30);
  ASSERT_TRUE(runner.QueueTrim(a, settings.TrimOptions(), false, dir_ / "out.img", false));
  ASSERT_TRUE(runner.HasTrimWork());
  answer = 1;  // Keep Trimming
  EXPECT_FALSE(view.CloseQuery());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Buttons, (TBoxStrings{"Stop and Exit", "Keep Trimming"}));
  EXPECT_EQ(boxes[0].DefaultButton, 0);
  EXPECT_EQ(boxes[0].CancelButton, 1);
  // The close key pressed again answers "Stop and Exit".
  EXPECT_EQ(boxes[0].ShortcutKey, kExitShortcut);
  EXPECT_EQ(boxes[0].ShortcutButton, 0);
  EXPECT_TRUE(runner.HasTrimWork());
  answer = 0;
  EXPECT_TRUE(view.CloseQuery());
  EXPECT_FALSE(runner.HasTrimWork());
  EXPECT_FALSE(fs::exists(dir_ / "out.img"));
}

// The trim ends while the close question shows: the question is withdrawn (its
// "The image being trimmed stays as it was" no longer holds) and the window closes.
TEST_F(MainViewTest, TheCloseQuestionIsWithdrawnWhenTheTrimEnds) {
  TMainViewModel view(runner, settings, list, hooks);
  TImageItem* a = runner.AddImage(File("a.img"));
  runner.Stop(true);
  Analysed(a, 1 << 30);
  ASSERT_TRUE(runner.QueueTrim(a, settings.TrimOptions(), false, dir_ / "out.img", false));
  std::vector<bool> asked;
  SetMessageBoxPresenter([&](const TBoxRequest& request, const TBoxValidateEvent&) {
    boxes.push_back(request);
    TBoxResult r;
    if (!request.Withdrawn) return r;
    asked.push_back(request.Withdrawn());  // the trim still waits: the question stands
    runner.Stop(false);                    // the work ends while the box shows
    asked.push_back(request.Withdrawn());
    r.Button = asked.back() ? -1 : 1;  // the box closes without a press once withdrawn
    return r;
  });
  EXPECT_TRUE(view.CloseQuery());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
  EXPECT_FALSE(runner.HasTrimWork());
}

TEST_F(MainViewTest, ReportIsTheConsolesAndAFailureIsShown) {
  TMainViewModel view(runner, settings, list, hooks);
  TImageItem* a = runner.AddImage(File("a.img"));
  runner.Stop(true);
  Analysed(a, 1 << 30);
  const std::string path = dir_ / "report.json";
  ASSERT_TRUE(view.SaveReport(path));
  std::ifstream in(path);
  const auto saved = TJsonObject::parse(in);
  TJsonObject expected = BuildReport(runner.ItemList());
  TJsonObject savedCopy = saved;
  savedCopy.erase("generated");
  expected.erase("generated");
  EXPECT_EQ(savedCopy, expected);
  EXPECT_FALSE(view.SaveReport(dir_ / "no/such/folder/r.json"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Kind, bkError);
  EXPECT_NE(boxes[0].Text.find("The report could not be saved to <b>"), std::string::npos);
}

}  // namespace
}  // namespace pelmor::gui
