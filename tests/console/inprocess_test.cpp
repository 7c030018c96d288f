// The console commands run in process, so the engine's test seams can steer an in-place
// swap: an old file that cannot be deleted, and a Ctrl+C that lands once the swap is done.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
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
#include "tests/support/childprocess.h"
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

// A trim killed in a child process, as a crash or a kill -9 would end it.
template <typename F>
void KillTrimInChild(F&& trim) {
  const int status = test::RunChild(std::forward<F>(trim));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// A real leftover (the run's own work copy, which its run record names) beside a user's
// file at the set-aside name: the user's file is what recover would keep, and moving that,
// as told, lets recover and then the trim run; moving the work copy instead would have
// carried the trim's half-written copy off under the user's eyes.
TEST_F(ConsoleInProcess, TheUsersFileBesideARealLeftoverIsTheOneNamed) {
  KillTrimInChild([this] {
    TProgressSink sink;
    sink.OnProgress = [](int32_t phase, int64_t, int64_t) {
      if (phase == 1) ::kill(::getpid(), SIGKILL);
    };
    (void)ReplaceInPlace(disk, DefaultTrimOptions(), &sink);
  });
  ASSERT_TRUE(test::FileExists(disk + TempSuffix));
  const std::string digest = test::DataDigest(disk);
  const std::vector<uint8_t> notes = {'m', 'i', 'n', 'e', '\n'};
  const std::string old = disk + OldSuffix;
  test::WriteFileBytes(old, notes);

  auto result = RunInProcess({"trim", "--replace", disk});
  EXPECT_NE(result.ExitCode, 0);
  EXPECT_NE(result.Err.find(old + " is in the way, and pelmor recover would not remove it: "),
            std::string::npos)
      << result.Err;
  EXPECT_EQ(result.Err.find(disk + TempSuffix + " is in the way"), std::string::npos)
      << result.Err;
  EXPECT_EQ(test::ReadFileBytes(old), notes);

  // As told: the named file moves away; recover clears the leftover; the trim runs.
  const std::string mine = dir / "mine";
  std::filesystem::rename(old, mine);
  result = RunInProcess({"recover", disk});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(test::DataDigest(disk), digest);
  result = RunInProcess({"trim", "--replace", disk});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(test::ReadFileBytes(mine), notes);
  EXPECT_FALSE(test::FileExists(disk + TempSuffix));
  EXPECT_FALSE(test::FileExists(old));
}

// A disk set aside by a killed in-place swap cannot be opened under its name; batch, as
// trim and analyse do, points to recover for it, and following that pointer works.
TEST_F(ConsoleInProcess, BatchPointsToRecoverForADiskSetAside) {
  const std::string digest = test::DataDigest(disk);
  KillTrimInChild([this] {
    TTrimOptions options = DefaultTrimOptions();
    options.Hooks.SwapStep = [this](TSwapStep step, const std::string& source,
                                    const std::string&) {
      // The original is aside; the trimmed disk is about to move in.
      if (step == TSwapStep::ssMove && source == disk + TempSuffix) ::kill(::getpid(), SIGKILL);
      return 0;
    };
    (void)ReplaceInPlace(disk, options, nullptr);
  });
  ASSERT_FALSE(test::FileExists(disk));
  ASSERT_TRUE(test::FileExists(disk + OldSuffix));

  const std::string pointer = "An interrupted trim left files beside " + disk +
                              "; \"pelmor recover\" puts the disk back in order.\n";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"batch", disk}, {"batch", "--replace", disk}}) {
    SCOPED_TRACE(arguments.size());
    const auto result = RunInProcess(arguments);
    EXPECT_NE(result.ExitCode, 0);
    EXPECT_EQ(result.Out.rfind(disk + ": failed: Cannot open ", 0), 0u) << result.Out;
    EXPECT_NE(result.Err.find(pointer), std::string::npos) << result.Err;
    EXPECT_FALSE(test::FileExists(disk));
  }

  // As pointed: recover puts the original back, and the batch trims it.
  auto result = RunInProcess({"recover", disk});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(test::DataDigest(disk), digest);
  result = RunInProcess({"batch", "--replace", disk});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out.rfind(disk + ": freed ", 0), 0u) << result.Out;
  EXPECT_EQ(result.Err.find("pelmor recover"), std::string::npos) << result.Err;
}

}  // namespace
}  // namespace pelmor
