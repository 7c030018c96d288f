#include "gui/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "tests/support/testtools.h"

namespace pelmor::gui {
namespace {

namespace fs = std::filesystem;

std::string ReadSettingsText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Settings under a temporary PELMOR_CONFIG_DIR.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("PELMOR_CONFIG_DIR");
    saved_ = v ? v : "";
    hadValue_ = v != nullptr;
    folder_ = dir_ / "config/Tallowbrook";
    setenv("PELMOR_CONFIG_DIR", (folder_ + "/").c_str(), 1);
  }
  void TearDown() override {
    if (hadValue_)
      setenv("PELMOR_CONFIG_DIR", saved_.c_str(), 1);
    else
      unsetenv("PELMOR_CONFIG_DIR");
  }
  std::string File() const { return folder_ + "/pelmor.ini"; }

  test::TTempDir dir_;
  std::string folder_;
  std::string saved_;
  bool hadValue_ = false;
};

TEST_F(SettingsTest, WithoutAFileTheDefaultsHold) {
  TSettings settings;
  settings.Load();
  EXPECT_FALSE(settings.LoadFailed());
  EXPECT_TRUE(settings.Replace);
  EXPECT_TRUE(settings.Verify);
  EXPECT_EQ(settings.SortColumn, -1);
  EXPECT_EQ(settings.Width, 0);
  EXPECT_TRUE(settings.Language.empty());
}

TEST_F(SettingsTest, SaveCreatesTheFolderAndWritesEveryKeyInOrder) {
  TSettings settings;
  settings.Language = "German";
  settings.Width = 900;
  settings.Height = 600;
  settings.SortColumn = 3;
  settings.Replace = false;
  settings.OutputFolder = "/data/out";
  settings.DiscardHibernation = true;
  ASSERT_TRUE(settings.Save());
  EXPECT_EQ(ReadSettingsText(File()),
            "[General]\nLanguage=German\n\n[Window]\nWidth=900\nHeight=600\nMaximised=0\n\n"
            "[List]\nSortColumn=3\nSortDescending=0\n\n[Trim]\nReplace=0\nOutputFolder=/data/out\n"
            "DiscardPageAndSwap=0\nDiscardHibernation=1\nVerify=1\n");
  TSettings back;
  back.Load();
  EXPECT_EQ(back.ToText(), settings.ToText());
  EXPECT_FALSE(fs::exists(File() + ".tmp"));
}

TEST_F(SettingsTest, ValuesAreReadByTheirRules) {
  fs::create_directories(folder_);
  WriteAll(File(),
           "[Trim]\nReplace=no\nVerify=0\nDiscardPageAndSwap=\n[Window]\nWidth=wide\nHeight = 480\n"
           "[Hand]\nMine=1\n[General]\nLanguage=\n");
  TSettings settings;
  settings.Language = "French";
  settings.Load();
  EXPECT_TRUE(settings.Replace);   // only a leading 0 is false
  EXPECT_FALSE(settings.Verify);
  EXPECT_FALSE(settings.DiscardPageAndSwap);  // empty keeps the value
  EXPECT_EQ(settings.Width, 0);    // letters keep the value
  EXPECT_EQ(settings.Height, 480);
  EXPECT_EQ(settings.Language, "");  // text is taken as it is
  ASSERT_TRUE(settings.Save());
  EXPECT_NE(ReadSettingsText(File()).find("[Hand]\nMine=1\n"), std::string::npos) << ReadSettingsText(File());
}

// Sections and keys another version of the program wrote outlive a save: ours are written
// first in their order, a section's other keys after ours, other sections after ours, each
// in the order read (a key read twice once, with its last value).
TEST_F(SettingsTest, SavingKeepsTheSectionsAndKeysItDoesNotKnow) {
  fs::create_directories(folder_);
  WriteAll(File(),
           "[Extra]\nKeep=1\nPath=/a b\n[Window]\nLeft=40\nWidth=800\nKeep=2\n[Later]\nX=1\n"
           "[Extra]\nKeep=3\n");
  TSettings settings;
  settings.Load();
  EXPECT_EQ(settings.Width, 800);
  settings.Width = 1000;
  ASSERT_TRUE(settings.Save());
  const std::string expected =
      "[General]\nLanguage=\n\n[Window]\nWidth=1000\nHeight=0\nMaximised=0\nLeft=40\nKeep=2\n\n"
      "[List]\nSortColumn=-1\nSortDescending=0\n\n[Trim]\nReplace=1\nOutputFolder=\nDiscardPageAndSwap=0\n"
      "DiscardHibernation=0\nVerify=1\n\n[Extra]\nKeep=3\nPath=/a b\n\n[Later]\nX=1\n";
  EXPECT_EQ(ReadSettingsText(File()), expected);
  // Saved again by a later run: the same text.
  TSettings again;
  again.Load();
  ASSERT_TRUE(again.Save());
  EXPECT_EQ(ReadSettingsText(File()), expected);
}

TEST_F(SettingsTest, DiscardsAndTrimOptionsFollowTheChoices) {
  TSettings settings;
  settings.DiscardPageAndSwap = true;
  settings.Verify = false;
  const TDiscardSelection d = settings.Discards();
  EXPECT_TRUE(d.Page);
  EXPECT_TRUE(d.Swap);
  EXPECT_FALSE(d.Hibernation);
  const TTrimOptions options = settings.TrimOptions();
  EXPECT_FALSE(options.Verify);
  EXPECT_TRUE(options.Discards.Page && options.Discards.Swap && !options.Discards.Hibernation);
  EXPECT_EQ(options.Layout, DefaultTrimOptions().Layout);
}

// A file that exists but cannot be read must never be replaced by defaults.
TEST_F(SettingsTest, AnUnreadableFileIsKeptAsideBeforeTheFirstSave) {
  fs::create_directories(File());  // a folder where the file should be: reading fails
  WriteAll(File() + "/note", "the user's own");
  TSettings settings;
  settings.Load();
  EXPECT_TRUE(settings.LoadFailed());
  EXPECT_NE(settings.TakeProblem().find("could not be read"), std::string::npos);
  EXPECT_TRUE(settings.TakeProblem().empty());  // said once
  EXPECT_TRUE(settings.Replace);
  ASSERT_TRUE(settings.Save());
  EXPECT_EQ(ReadSettingsText(File() + ".bad/note"), "the user's own");
  EXPECT_NE(ReadSettingsText(File()).find("[General]"), std::string::npos);
}

// A FIFO or a device by the settings' name must not hold the start (the gate is already
// held, so every later start would forward to the waiting process), and a huge file must not
// be read whole. Each is refused as unreadable and kept aside at the next save. Load runs in
// a child so that a load that waits ends at a generous deadline instead of hanging the test.
TEST_F(SettingsTest, OnlyARegularFileOfASettingsFileSizeIsRead) {
  struct TCase {
    const char* what;
    std::function<void(const std::string&)> make;
    bool fifoKept;
  };
  const TCase cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true},
      {"a link to an endless device",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, false},
      {"a file of 2 MiB",
       [](const std::string& path) { WriteAll(path, "[Window]\nWidth=700\n;" + std::string(2 << 20, 'x') + "\n"); },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    c.make(File());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(120);  // a load that waits or reads without end fails here
      TSettings settings;
      settings.Load();
      const bool refused = settings.LoadFailed() && settings.Width == 0 &&
                           settings.TakeProblem().find("could not be read") != std::string::npos;
      ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the load did not end";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the file was read as settings";
    if (WEXITSTATUS(status) != 0) continue;
    TSettings settings;
    settings.Load();
    ASSERT_TRUE(settings.Save());
    struct stat kept {};
    ASSERT_EQ(::lstat((File() + ".bad").c_str(), &kept), 0);
    EXPECT_EQ(S_ISFIFO(kept.st_mode), c.fifoKept);
    EXPECT_NE(ReadSettingsText(File()).find("[General]"), std::string::npos);
  }
}

TEST_F(SettingsTest, WhenTheUnreadableFileCannotBeKeptNothingIsWritten) {
  fs::create_directories(File());
  fs::create_directories(File() + ".bad");  // the place to keep it is taken
  WriteAll(File() + ".bad/x", "x");
  TSettings settings;
  settings.Load();
  EXPECT_FALSE(settings.Save());
  EXPECT_TRUE(fs::is_directory(File()));
  EXPECT_NE(settings.TakeProblem().find("not saved"), std::string::npos);
}

// Killed between writing the temporary file and the rename: the old settings still load.
TEST_F(SettingsTest, AKillBeforeTheRenameLeavesTheOldFile) {
  TSettings first;
  first.Width = 700;
  ASSERT_TRUE(first.Save());
  WriteAll(File() + ".tmp", "[Window]\nWidth=1");  // a half-written save
  TSettings settings;
  settings.Load();
  EXPECT_EQ(settings.Width, 700);
  settings.Width = 800;
  ASSERT_TRUE(settings.Save());
  TSettings back;
  back.Load();
  EXPECT_EQ(back.Width, 800);
  EXPECT_FALSE(fs::exists(File() + ".tmp"));
}

}  // namespace
}  // namespace pelmor::gui
