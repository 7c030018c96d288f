#include "gui/osutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/testtools.h"

namespace pelmor::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteScript(const std::string& path, const std::string& body, bool executable = true) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// PATH set for one test and put back after it.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::getenv("PATH") ? std::getenv("PATH") : ""; }
  void TearDown() override { setenv("PATH", saved_.c_str(), 1); }
  std::string saved_;
  test::TTempDir dir_;
};

TEST_F(PathTest, FindInPathTakesOnlyAbsoluteFoldersAndExecutableFiles) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "rel");
  WriteScript(dir_ / "a/tool", "", false);  // not executable
  WriteScript(dir_ / "b/tool", "");
  WriteScript(dir_ / "rel/tool", "");
  fs::create_directories(dir_ / "c/tool");  // a folder of that name
  setenv("PATH", ("::" + (dir_ / "missing") + ":" + (dir_ / "c") + ":" + (dir_ / "a") + ":" + (dir_ / "b")).c_str(), 1);
  EXPECT_EQ(FindInPath("tool"), dir_ / "b/tool");
  const fs::path here = fs::current_path();
  fs::current_path(dir_.Path());
  setenv("PATH", "rel:.", 1);  // relative entries would run what lies in the current folder
  EXPECT_EQ(FindInPath("tool"), "");
  fs::current_path(here);
  setenv("PATH", "", 1);
  EXPECT_EQ(FindInPath("tool"), "");
  EXPECT_EQ(FindInPath("../tool"), "");
}

// Show in Folder hands the folder to xdg-open and does not wait for it: the stand-in waits
// on a pipe the test opens only once Show in Folder has returned.
TEST_F(PathTest, ShowInFolderStartsXdgOpenDetachedWithTheFolder) {
  const std::string log = dir_ / "log";
  const std::string gate = dir_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  WriteScript(dir_ / "xdg-open", "/usr/bin/timeout 60 /bin/cat " + test::ShellQuote(gate) +
                                     " > /dev/null\nprintf '%s|' \"$@\" > " + test::ShellQuote(log) +
                                     ".part\n/bin/mv " + test::ShellQuote(log) + ".part " + test::ShellQuote(log) +
                                     "\n");
  setenv("PATH", dir_.Path().c_str(), 1);
  TOSUtil util;
  EXPECT_TRUE(util.ShowInFolder("/data/vm images/disk.vhdx"));
  EXPECT_FALSE(fs::exists(log));  // still held at the gate: nobody waited for it
  // Open the gate once the stand-in reads it (no reader yet: ENXIO), then wait for its log.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(fd, 0) << "xdg-open never started";
  ::close(fd);
  while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadAll(log), "/data/vm images/|");
  // A path without a folder passes an empty argument.
  EXPECT_EQ(FolderWithSeparator("disk.vhdx"), "");
  setenv("PATH", (dir_ / "nothing").c_str(), 1);
  EXPECT_FALSE(util.ShowInFolder("/x/y"));
}

TEST_F(PathTest, PlaySoundTakesTheFirstPlayerInOrder) {
  const std::string log = dir_ / "played";
  WriteScript(dir_ / "paplay", "echo paplay \"$@\" > " + test::ShellQuote(log) + "\n");
  WriteScript(dir_ / "cvlc", "echo cvlc > " + test::ShellQuote(log) + "\n");
  setenv("PATH", dir_.Path().c_str(), 1);
  TOSUtil util;
  EXPECT_TRUE(util.PlaySound("/s/done.wav"));
  for (int i = 0; i < 50 && !fs::exists(log); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadAll(log), "paplay /s/done.wav\n");
  setenv("PATH", (dir_ / "nothing").c_str(), 1);
  EXPECT_FALSE(util.PlaySound("/s/done.wav"));
}

TEST(OsUtil, FolderWritableLeavesNothingBehind) {
  test::TTempDir dir;
  TOSUtil util;
  EXPECT_TRUE(util.IsFolderWritable(dir.Path()));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  EXPECT_FALSE(util.IsFolderWritable(dir / "missing"));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST(OsUtil, MemoryStatusPrefersMeminfo) {
  test::TTempDir dir;
  std::ofstream(dir / "meminfo") << "MemTotal:       16000 kB\nMemFree:   10 kB\nMemAvailable:\t 4000 kB\n";
  TOSUtil util;
  util.MemInfoPath = dir / "meminfo";
  int64_t available = 0, total = 0;
  ASSERT_TRUE(util.GetMemoryStatus(available, total));
  EXPECT_EQ(total, 16000 * 1024);
  EXPECT_EQ(available, 4000 * 1024);
  std::ofstream(dir / "half") << "MemTotal: 5 kB\n";  // one line only: the kernel answers
  util.MemInfoPath = dir / "half";
  ASSERT_TRUE(util.GetMemoryStatus(available, total));
  EXPECT_GT(total, 5 * 1024);
}

TEST(OsUtil, ExpandEnvironmentReplacesEveryReferenceInEnvironmentOrder) {
  setenv("PELMOR_T_A", "alpha", 1);
  TOSUtil util;
  EXPECT_EQ(util.ExpandEnvironment("$PELMOR_T_A/$PELMOR_T_A.x"), "alpha/alpha.x");
  // A longer name starting with a shorter variable's name is changed by the shorter one.
  EXPECT_EQ(util.ExpandEnvironment("$PELMOR_T_AB"), "alphaB");
  unsetenv("PELMOR_T_A");
}

TEST(OsUtil, RestartPassesTheRestartSwitchOnce) {
  EXPECT_EQ(RestartArguments({"-RESTART", "a.img", "-restart", "b.img"}),
            (std::vector<std::string>{"-restart", "a.img", "b.img"}));
  EXPECT_EQ(RestartArguments({}), (std::vector<std::string>{"-restart"}));
}

TEST(OsUtil, DarkThemeFollowsTheToolkitColours) {
  TOSUtil util;
  EXPECT_FALSE(util.IsDarkTheme());
  EXPECT_FALSE(util.IsDarkWindowColor());
  util.WindowColor = [] { return TColorRgb(0x202020); };
  util.WindowTextColor = [] { return TColorRgb(0xE0E0E0); };
  EXPECT_TRUE(util.IsDarkTheme());
  EXPECT_TRUE(util.IsDarkWindowColor());
  int w = 0, h = 0;
  util.GetSmallIconSize(w, h);
  EXPECT_EQ(w, 16);
}

}  // namespace
}  // namespace pelmor::gui
