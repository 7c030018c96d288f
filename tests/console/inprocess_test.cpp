// The console commands run in process, so the engine's test seams can steer an in-place
// swap: an old file that cannot be deleted, and a Ctrl+C that lands once the swap is done.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "console/cmdline.h"
#include "console/consolerun.h"
#include "engine/containers/registry.h"
#include "engine/core/imagefile.h"
#include "engine/core/progress.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/replace.h"
#include "tests/console/fixtures.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::TTempDir;

struct TCaptured {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

TCaptured RunInProcess(const std::vector<std::string>& args, const TTrimHooks& hooks = {}) {
  std::vector<std::string> argv = {"pelmor"};
  argv.insert(argv.end(), args.begin(), args.end());
  SetProgramArguments(argv);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  TCaptured result;
  result.ExitCode = RunProgram(hooks);
  result.Out = testing::internal::GetCapturedStdout();
  result.Err = testing::internal::GetCapturedStderr();
  return result;
}

// Sends this process a Ctrl+C from the worker thread, and holds the worker until the console's
// main thread has turned it into a stop of the job (the job's stop flag, seen through
// CheckStop, is raised then).
void InterruptAndWaitForTheStop() {
  kill(getpid(), SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      CheckStop();
    } catch (const ECancelled&) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the console never stopped the job";
}

class ConsoleInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
    RegisterContainerClasses();
    RegisterVolumeReaders();
    disk = dir / "disk.img";
    test::MakeExtDisk(dir, disk, 24, 1024);
  }
  void TearDown() override { Interrupted.store(false); }

  TTempDir dir;
  std::string disk;
};

TEST_F(ConsoleInProcess, OldFileThatCannotBeDeletedIsReported) {
  TTrimHooks hooks;
  hooks.SwapStep = [this](TSwapStep step, const std::string& source, const std::string&) {
    return step == TSwapStep::ssDelete && source == disk + OldSuffix ? EACCES : 0;
  };
  const auto result = RunInProcess({"trim", "--replace", disk}, hooks);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_NE(result.Out.find("\nFreed:         "), std::string::npos) << result.Out;
  EXPECT_EQ(result.Err.rfind("Warning: the trimmed disk is in place but " + disk + OldSuffix +
                                 " could not be deleted; remove it by hand\n",
                             0),
            0u)
      << result.Err;
  EXPECT_TRUE(test::FileExists(disk + OldSuffix));
}

TEST_F(ConsoleInProcess, CtrlCAfterTheSwapIsReportedAsSuch) {
  // The delete of the set-aside original comes after the new disk is in place: a Ctrl+C
  // sent then (and held until the console has turned it into a stop) is too late to keep
  // the image as it was.
  TTrimHooks hooks;
  hooks.SwapStep = [this](TSwapStep step, const std::string& source, const std::string&) {
    if (step == TSwapStep::ssDelete && source == disk + OldSuffix) {
      InterruptAndWaitForTheStop();
    }
    return 0;
  };
  const auto result = RunInProcess({"trim", "--replace", disk}, hooks);
  EXPECT_EQ(result.ExitCode, 2) << result.Err;
  EXPECT_NE(result.Out.find("\nFreed:         "), std::string::npos) << result.Out;
  EXPECT_EQ(result.Err,
            "Stopped after the trim had finished; the trimmed disk is in place as " + disk + "\n");
  EXPECT_FALSE(test::FileExists(disk + OldSuffix));
  EXPECT_FALSE(test::FileExists(disk + TempSuffix));
}

TEST_F(ConsoleInProcess, InPlaceThroughASymbolicLinkIsReportedAsInPlace) {
  const std::string link = dir / "link.img";
  ASSERT_EQ(::symlink(disk.c_str(), link.c_str()), 0);
  const auto result = RunInProcess({"batch", "--replace", link});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out.rfind(link + ": freed ", 0), 0u) << result.Out;
  EXPECT_EQ(result.Out.find("copy smaller by"), std::string::npos) << result.Out;

  // A Ctrl+C that lands after the swap names the disk in place, not a copy.
  TTrimHooks hooks;
  hooks.SwapStep = [this](TSwapStep step, const std::string& source, const std::string&) {
    if (step == TSwapStep::ssDelete && source == disk + OldSuffix) {
      InterruptAndWaitForTheStop();
    }
    return 0;
  };
  ::unlink(disk.c_str());
  test::MakeExtDisk(dir, disk, 24, 1024);
  const auto stopped = RunInProcess({"trim", "--replace", link}, hooks);
  EXPECT_EQ(stopped.Err,
            "Stopped after the trim had finished; the trimmed disk is in place as " + link + "\n");
}

TEST_F(ConsoleInProcess, BatchWarnsOfTightSpaceAndDeclinesWhatDoesNotFit) {
  // Two output folders on pretend volumes: one with room only just enough, one full.
  const std::string tight = dir / "tight";
  const std::string full = dir / "full";
  TTrimHooks hooks;
  hooks.VolumeSpace = [&](const std::string& path, TVolumeSpace& space) {
    const bool isFull = path.rfind(full, 0) == 0;
    if (!isFull && path.rfind(tight, 0) != 0) return DefaultVolumeSpace(path, space);
    space.MountPoint = isFull ? "/full" : "/tight";
    space.Device = isFull ? 9001 : 9002;
    space.FreeBytes = isFull ? 0 : 40 * 1048576;
    return true;
  };
  auto result = RunInProcess({"batch", "--output-dir", tight, disk}, hooks);
  EXPECT_EQ(result.Err.rfind("Warning: space is tight on /tight: ", 0), 0u) << result.Err;
  EXPECT_NE(result.Err.find(" needed, 40.0 MB free; an image that does not fit is left as it is\n"),
            std::string::npos)
      << result.Err;

  result = RunInProcess({"batch", "--output-dir", full, disk}, hooks);
  EXPECT_EQ(result.ExitCode, 1) << result.Err;
  EXPECT_EQ(result.Out.rfind(disk + ": declined: Not enough space on /full: ", 0), 0u)
      << result.Out;
  EXPECT_FALSE(test::FileExists(full + "/disk.img"));
}

}  // namespace
}  // namespace pelmor
