// Ctrl+C and kills during real trims: a sparse 2 GiB raw disk holding an ext4 with some
// hundred MiB of data, so writing the copy takes long enough to be interrupted while the
// program reports "Writing".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/console/fixtures.h"
#include "tests/console/pelmorrun.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunPelmor;
using test::TPelmorProcess;
using test::TTempDir;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One drawing of the progress line: "Writing 42%  " or "Verifying 100%  ".
bool IsDrawnProgress(const std::string& piece) {
  for (const std::string phase : {"Writing ", "Verifying "}) {
    if (piece.rfind(phase, 0) != 0) continue;
    const std::string rest = piece.substr(phase.size());
    const size_t digits = rest.find_first_not_of("0123456789");
    return digits >= 1 && digits <= 3 && rest.substr(digits) == "%  ";
  }
  return false;
}

uint64_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ConsoleInterrupt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::HaveTool("mkfs.ext4", "e2fsprogs")) return;
    folder = new TTempDir;
    disk = *folder / "big.img";
    test::MakeExtDisk(*folder, disk, 2048, 160 * 1024, true);
    digest = test::DataDigest(disk);
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  void SetUp() override {
    PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
    ASSERT_NE(folder, nullptr);
    inode = InodeOf(disk);
  }
  void ExpectImageUnchanged() {
    EXPECT_EQ(test::DataDigest(disk), digest);
    EXPECT_EQ(InodeOf(disk), inode);
    EXPECT_FALSE(test::FileExists(disk + ".pelmor-tmp"));
    EXPECT_FALSE(test::FileExists(disk + ".pelmor-old"));
  }
  // Runs pelmor, sends one Ctrl+C once it reports "Writing" and returns how it ended: a
  // stop ends with exit code 2.
  test::TPelmorResult StopWhileWriting(const std::vector<std::string>& arguments) {
    TPelmorProcess process(arguments);
    EXPECT_TRUE(process.WaitForErr("Writing", 60000)) << process.Err();
    kill(process.Pid(), SIGINT);
    test::TPelmorResult result = process.Wait();
    EXPECT_EQ(result.ExitCode, 2) << result.Err;
    return result;
  }

  static TTempDir* folder;
  static std::string disk;
  static std::string digest;
  uint64_t inode = 0;
};

TTempDir* ConsoleInterrupt::folder = nullptr;
std::string ConsoleInterrupt::disk;
std::string ConsoleInterrupt::digest;

TEST_F(ConsoleInterrupt, CtrlCStopsACopy) {
  const std::string output = *folder / "copy.vhdx";
  const auto result = StopWhileWriting({"trim", "--progress", disk, output});
  EXPECT_EQ(result.Out, "");
  EXPECT_TRUE(EndsWith(result.Err, "\nStopped; the image is unchanged\n")) << result.Err;
  EXPECT_FALSE(test::FileExists(output));
  ExpectImageUnchanged();

  // The progress line: redrawn in place, each state once, ended before the outcome line.
  const std::string progress = result.Err.substr(0, result.Err.find('\n'));
  ASSERT_EQ(progress.rfind("\rWriting ", 0), 0u) << progress;
  std::string previous;
  size_t count = 0;
  for (size_t pos = 1; pos <= progress.size();) {
    size_t next = progress.find('\r', pos);
    if (next == std::string::npos) next = progress.size();
    const std::string piece = progress.substr(pos, next - pos);
    EXPECT_TRUE(IsDrawnProgress(piece)) << piece;
    EXPECT_NE(piece, previous);
    previous = piece;
    ++count;
    pos = next + 1;
  }
  EXPECT_GE(count, 1u);
}

TEST_F(ConsoleInterrupt, SigtermAndSighupStopACopyAsCtrlCDoes) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string output = *folder / "signalled.img";
    TPelmorProcess process({"trim", "--progress", disk, output});
    ASSERT_TRUE(process.WaitForErr("Writing", 60000)) << process.Err();
    kill(process.Pid(), signal);
    const test::TPelmorResult result = process.Wait();
    EXPECT_EQ(result.ExitCode, 2) << result.Err;
    EXPECT_TRUE(EndsWith(result.Err, "\nStopped; the image is unchanged\n")) << result.Err;
    EXPECT_FALSE(test::FileExists(output));
    EXPECT_FALSE(test::FileExists(output + ".pelmor-tmp"));
  }
  ExpectImageUnchanged();
}

TEST_F(ConsoleInterrupt, AKilledCopyLeavesNothingUnderTheOutputsName) {
  const std::string output = *folder / "killed.img";
  {
    TPelmorProcess process({"trim", "--progress", disk, output});
    ASSERT_TRUE(process.WaitForErr("Writing", 60000)) << process.Err();
    kill(process.Pid(), SIGKILL);
    EXPECT_EQ(process.Wait().Signal, SIGKILL);
  }
  // A partial raw copy under the output's name would open as a disk.
  EXPECT_FALSE(test::FileExists(output));
  ASSERT_TRUE(test::FileExists(output + ".pelmor-tmp"));
  // The next run names the leftover, and the recovery removes it.
  auto result = RunPelmor({"trim", disk, output});
  EXPECT_NE(result.ExitCode, 0);
  EXPECT_NE(result.Err.find(output + ".pelmor-tmp is left over from an interrupted trim; pelmor "
                                     "recover " + output + " removes it"),
            std::string::npos)
      << result.Err;
  EXPECT_FALSE(test::FileExists(output));
  result = RunPelmor({"recover", output});
  EXPECT_FALSE(test::FileExists(output + ".pelmor-tmp")) << result.Err;
  EXPECT_FALSE(test::FileExists(output + ".pelmor-run")) << result.Err;
  EXPECT_FALSE(test::FileExists(output));
  // It says what it removed, and that is a success.
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out, "Removed " + output + ".pelmor-tmp, left by an unfinished trim; there "
                        "was no disk under " + output + " to put back.\n");
  EXPECT_EQ(result.Err, "");
  ExpectImageUnchanged();
}

TEST_F(ConsoleInterrupt, AFileSizeLimitDeclinesTheCopyBeforeAnythingIsMade) {
  // The process's own file-size limit binds like a file system's: bash counts ulimit -f in
  // KiB, so 20 MiB, far below the raw copy's 2 GiB file. A copy and an in-place trim are
  // both declined before any file is made, naming the limit.
  const std::string output = *folder / "limited.img";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"trim", disk, output}, {"trim", "--replace", disk}}) {
    std::string command = "ulimit -f 20480; exec " + test::ShellQuote(test::PelmorBinary());
    for (const auto& argument : arguments) command += " " + test::ShellQuote(argument);
    const auto result = test::RunCommand("bash -c " + test::ShellQuote(command));
    EXPECT_EQ(result.ExitCode, 1) << result.Err;
    // The limit is this process's, not the file system's: moving elsewhere would not help,
    // and no format holds 160 MiB of data in 20 MiB. The raw file is as long as the disk.
    const std::string what = arguments[1] == "--replace" ? "The trimmed disk" : "The copy";
    EXPECT_EQ(result.Err, "Declined: " + what + " may pass the 20.0 MB a file can reach under "
                          "this process's file-size limit (ulimit -f); raise the limit to at "
                          "least 2.0 GB\n");
    EXPECT_FALSE(test::FileExists(output));
    EXPECT_FALSE(test::FileExists(output + ".pelmor-tmp"));
    EXPECT_FALSE(test::FileExists(output + ".pelmor-run"));
    EXPECT_FALSE(test::FileExists(disk + ".pelmor-run"));
    ExpectImageUnchanged();
  }
  // Raising the limit, as advised, the copy is made.
  const auto result = RunPelmor({"trim", disk, output});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_TRUE(test::FileExists(output));
  ::unlink(output.c_str());
  ExpectImageUnchanged();
}

TEST_F(ConsoleInterrupt, CtrlCStopsAnInPlaceTrim) {
  const auto result =
      StopWhileWriting({"trim", "--replace", "--progress", "--json", *folder / "r.json", disk});
  EXPECT_EQ(result.Out, "");
  EXPECT_TRUE(EndsWith(result.Err, "\nStopped; the image is unchanged\n")) << result.Err;
  ExpectImageUnchanged();
  // The JSON report still tells what happened.
  const auto report = test::ReadFileBytes(*folder / "r.json");
  EXPECT_NE(std::string(report.begin(), report.end()).find("\"status\" : \"stopped\""),
            std::string::npos);
}

TEST_F(ConsoleInterrupt, CtrlCStopsABatch) {
  const auto result = StopWhileWriting({"batch", "--replace", "--progress", disk});
  EXPECT_EQ(result.Out.rfind(disk + ": stopped, unchanged\n\n1 images, ", 0), 0u) << result.Out;
  EXPECT_TRUE(EndsWith(result.Err, "\nStopped\n")) << result.Err;
  ExpectImageUnchanged();
}

// True once no SIGINT waits for delivery to the process: two signals sent while the first
// is still pending merge into one, which would turn the test into a single Ctrl+C.
bool SigIntDelivered(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false;
    bool seen = false;
    while (std::getline(status, line)) {
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        seen = true;
        if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) pending = true;
      }
    }
    if (!seen) return false;  // the process has ended
    if (!pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(ConsoleInterrupt, SecondCtrlCEndsTheProgramAtOnce) {
  const std::string output = *folder / "second.img";
  // On a loaded machine the first Ctrl+C may finish the stop before the second lands;
  // that run shows nothing about the second one, so it is tried again.
  bool killed = false;
  std::string last;
  for (int attempt = 0; attempt < 3 && !killed; ++attempt) {
    TPelmorProcess process({"trim", "--progress", disk, output});
    ASSERT_TRUE(process.WaitForErr("Writing", 60000)) << process.Err();
    kill(process.Pid(), SIGINT);
    if (SigIntDelivered(process.Pid())) kill(process.Pid(), SIGINT);
    const auto result = process.Wait();
    killed = result.Signal == SIGINT;
    if (!killed) {
      // The only other acceptable ending is the orderly stop of the first Ctrl+C.
      EXPECT_EQ(result.ExitCode, 2) << result.Err;
      last = result.Err;
    }
    unlink(output.c_str());
  }
  EXPECT_TRUE(killed) << last;
  ExpectImageUnchanged();
}

TEST_F(ConsoleInterrupt, KilledReplaceIsRecovered) {
  {
    TPelmorProcess process({"trim", "--replace", "--progress", disk});
    ASSERT_TRUE(process.WaitForErr("Writing", 60000)) << process.Err();
    kill(process.Pid(), SIGKILL);
    EXPECT_EQ(process.Wait().Signal, SIGKILL);
  }
  ASSERT_TRUE(test::FileExists(disk + ".pelmor-tmp"));

  auto result = RunPelmor({"analyse", disk});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Err, "An interrupted trim left files beside " + disk +
                            "; \"pelmor recover\" puts the disk back in order.\n");

  result = RunPelmor({"recover", disk});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out,
            disk + " was in place; what the interrupted trim left beside it is removed.\n");
  EXPECT_EQ(result.Err, "");
  ExpectImageUnchanged();
}

}  // namespace
}  // namespace pelmor
