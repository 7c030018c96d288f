// In-place replacement on a real disk (GPT, ext4 made by mkfs.ext4 -d over a partition full of
// old bytes): the swap, its refusals, its rollbacks through a failing step, and processes
// killed with SIGKILL at every step and at random moments, after which recovery must give
// back either the untouched original or the verified trimmed disk, whole.
#include "engine/trim/replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/recover.h"
#include "engine/trim/runner.h"
#include "tests/support/childprocess.h"
#include "tests/support/fixture.h"
#include "tests/support/gptdisk.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunChild;
using test::ShellQuote;
using test::TKillAt;
using test::TTempDir;
using TBytesV = std::vector<uint8_t>;

// The partition takes 12 of the 16 MiB. The 4 MiB left over hold the GPT headers and tables at
// both ends of the disk and the gaps around the partition.
constexpr int64_t DiskSize = 16 * MiB;
constexpr int64_t PartSize = 12 * MiB;

using test::RandomBytes;

// The source disk and its trimmed form, made once per run.
struct TDisks {
  TTempDir dir;
  std::string source;
  TBytesV original;
  TBytesV trimmed;
  // Empty as long as the build went well. Only the first failure is kept, because both writers
  // check that it is still empty; SetUp compares it with "" so that each test of the fixture fails
  // with the root cause rather than with a later symptom.
  std::string error;
};

// Freed at exit, which removes its folder.
std::unique_ptr<TDisks> disks;

// A failing command does not stop the build here; its text goes into disks->error, which
// BuildDisks looks at before it uses the results. disks must already point to an object when this
// is called.
void Run(const std::string& command) {
  const auto result = test::RunCommand(command);
  if (result.ExitCode != 0 && disks->error.empty()) disks->error = command + ": " + result.Err;
}

void BuildDisks() {
  // The object is made before anything can fail, so a failed build is remembered: SetUp finds
  // disks set, does not build again and reports the stored error.
  disks = std::make_unique<TDisks>();
  const std::string part = disks->dir / "part";
  const std::string files = disks->dir / "files";
  // Random bytes fill the partition first, and nodiscard below keeps mkfs.ext4 from punching them
  // out. Free blocks therefore hold real, non-zero data, which is what gives a trim something to
  // drop.
  test::WriteFileBytes(part, RandomBytes(PartSize, 7));
  std::filesystem::create_directories(files);
  // The size is no multiple of the 4096-byte block: 1 MiB fills 256 blocks and the last 77 bytes
  // sit in a 257th, so a partly used block is among the live data.
  test::WriteFileBytes(files + "/data.bin", RandomBytes(MiB + 77, 8));
  test::WriteFileBytes(files + "/note.txt", {'h', 'i', '\n'});
  Run("mkfs.ext4 -q -F -E nodiscard -b 4096 -d " + ShellQuote(files) + " " + ShellQuote(part));
  disks->source = disks->dir / "source.img";
  const std::string placed = test::PutPartitionInGptDisk(disks->source, DiskSize, part, PartSize);
  if (!placed.empty() && disks->error.empty()) disks->error = placed;
  if (!disks->error.empty()) return;
  disks->original = test::ReadFileBytes(disks->source);
  TTrimOptions options;
  options.Format = TContainerFormat::cfRaw;
  const std::string reference = disks->dir / "reference.img";
  // The tests compare replaced images and outputs with this reference byte for byte. This holds
  // only while a trim of the same source gives the same raw bytes each time, whichever entry point
  // runs it; a change that puts something variable into the output breaks those comparisons.
  TrimToFile(disks->source, reference, options, "", nullptr);
  disks->trimmed = test::ReadFileBytes(reference);
}

struct TCaught {
  std::string message;
  TReasonKind reason = TReasonKind::rkOther;
};

// Turns a thrown EPmrError into values a test can compare. Without an exception the message is "no
// error" and the reason rkOther, so the reason alone cannot tell success from a plain failure. An
// exception of an unrelated type passes through and fails the test.
template <typename F>
TCaught Catch(F&& f) {
  try {
    f();
  } catch (const EPmrError& e) {
    return {e.Message(), e.Reason()};
  }
  return {"no error", TReasonKind::rkOther};
}

// The run record a run leaves beside destination, naming its work copy there: the proof
// the recovery needs before it deletes the copy.
void WriteRunRecordOf(const std::string& destination) {
  // The work copy, a file or a work folder, must exist before this is called, since the record
  // identifies it by device and inode and not by its name alone. A work copy made anew gets a new
  // record, as the loop over killed swaps does in each round. A failed assertion leaves only this
  // helper, not the calling test.
  struct stat st {};
  ASSERT_EQ(::lstat((destination + TempSuffix).c_str(), &st), 0);
  TRunRecordContent content;
  content.Named = true;
  content.Device = st.st_dev;
  content.Inode = st.st_ino;
  const std::string text = FormatRunRecord(content);
  test::WriteFileBytes(destination + RunRecordSuffix, TBytesV(text.begin(), text.end()));
}

// Each test gets its own folder with a fresh copy of the original disk as disk.img, while the
// expensive source and reference are shared through disks. A test may therefore damage its image
// freely but must leave the shared disks alone.
class InPlace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
  void SetUp() override {
    PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
    PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
    if (!disks) BuildDisks();
    ASSERT_EQ(disks->error, "");
    // If the reference trim throws, disks is set and its error is still empty, but trimmed was
    // never filled. This check stops the later tests in that case, which would otherwise compare
    // with an empty disk.
    ASSERT_FALSE(disks->trimmed.empty());
    // With two equal disks, the checks that tell an untouched image from a replaced one would pass
    // whatever happened.
    ASSERT_NE(disks->trimmed, disks->original);
    image_ = dir_ / "disk.img";
    CopyOriginal(image_);
  }
  // The options every trim of a test runs with: the defaults and the test's hooks.
  TTrimOptions Opts() const {
    // The hooks are copied at the moment of the call. A test has to set hooks_ first and call
    // Opts() again for each run; a hook set afterwards does not reach options already made.
    TTrimOptions options = DefaultTrimOptions();
    options.Hooks = hooks_;
    return options;
  }
  // copy_file without options throws if the target exists, so the loops that start again from the
  // original unlink the image first. Unlinking also gives the new copy a fresh start after a round
  // that changed the old file.
  static void CopyOriginal(const std::string& path) {
    std::filesystem::copy_file(disks->source, path);
  }
  // The image's bytes are one of the two whole disks.
  static void ExpectOriginalOrTrimmed(const std::string& path, const std::string& what) {
    // The whole file is compared, so a disk that is cut short, or that mixes blocks of the two,
    // matches neither and fails.
    const TBytesV bytes = test::ReadFileBytes(path);
    EXPECT_TRUE(bytes == disks->original || bytes == disks->trimmed)
        << what << ": the image holds " << bytes.size() << " bytes of neither disk";
  }

  TTempDir dir_;
  std::string image_;
  // A SwapStep hook is asked before a step is carried out: 0 lets the step go on, an errno value
  // makes it fail with that error, so EIO appears in messages as "Input/output error".
  // AfterRebuild runs once the trimmed copy is written and before the swap.
  TTrimHooks hooks_;
};

TEST_F(InPlace, ReplacesTheImageByItsVerifiedTrimKeepingOwnerAndPermissions) {
  // Giving a file to a foreign owner needs the privilege for it, so this test has to run as root
  // or with CAP_CHOWN. The two ids differ so that a mix-up of owner and group would show.
  ASSERT_EQ(::chown(image_.c_str(), 1234, 2345), 0);
  ASSERT_EQ(::chmod(image_.c_str(), 0640), 0);
  const int64_t allocatedBefore = static_cast<int64_t>(test::AllocatedSize(image_));
  auto report = ReplaceInPlace(image_, Opts(), nullptr);
  EXPECT_TRUE(report->InPlace);
  EXPECT_TRUE(report->Verified);
  EXPECT_GT(report->BytesCompared, 0);
  EXPECT_EQ(report->Output, image_);
  EXPECT_EQ(report->Rebuild.OutputFiles, std::vector<std::string>{image_});
  EXPECT_EQ(report->LeftBehind, "");
  EXPECT_GT(SavedBytes(*report), 0);
  EXPECT_EQ(test::ReadFileBytes(image_), disks->trimmed);
  // Half is a loose bound. Of the 12 MiB of random bytes in the partition, only a little over 1
  // MiB of file data and the file system's own blocks are live.
  EXPECT_LT(static_cast<int64_t>(test::AllocatedSize(image_)), allocatedBefore / 2);
  // The listing proves that the work copy, the disk set aside and the records are all gone, as
  // each of them lies beside the image under a name of its own.
  EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
  struct stat st {};
  ASSERT_EQ(::stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
}

TEST_F(InPlace, ThroughASymbolicLinkTheTargetIsReplacedAndTheLinkStays) {
  const std::string link = dir_ / "link.img";
  // The link's target is relative, so it has to be resolved against the link's folder. The report
  // then names the resolved path and not the link.
  ASSERT_EQ(::symlink("disk.img", link.c_str()), 0);
  auto report = ReplaceInPlace(link, Opts(), nullptr);
  EXPECT_EQ(report->Output, image_);
  struct stat st {};
  // lstat looks at the link itself. stat would follow it and report a regular file even if the
  // swap had left the link intact.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::ReadFileBytes(link), disks->trimmed);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), (std::vector<std::string>{"disk.img", "link.img"}));
}

// Records alone beside the disk in place (a kill in the swap's last clean-up) are an
// interrupted trim's leftover the recovery removes; a file of someone's own at a record's
// name, which it keeps, is none.
TEST_F(InPlace, RecordsAloneAreALeftoverWhereRecoverWouldRemoveThem) {
  // There is no work copy in this test, so WriteRunRecordOf cannot be used: its lstat would fail.
  // A record with default content is enough to be recognised as one of ours.
  const std::string text = FormatRunRecord(TRunRecordContent{});
  struct TRow {
    const char* name;
    const char* suffix;
    TBytesV bytes;
    TLeftover leftover;
  };
  const std::vector<TRow> rows = {
      {"a run record", RunRecordSuffix, TBytesV(text.begin(), text.end()), TLeftover::loRecords},
      {"someone's file at the run record's name", RunRecordSuffix, {1, 2, 3}, TLeftover::loNone},
      {"someone's file at the swap record's name", ".pelmor-swap", {1, 2, 3}, TLeftover::loNone},
  };
  EXPECT_EQ(InterruptedLeftoverOf(image_), TLeftover::loNone);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::WriteFileBytes(image_ + row.suffix, row.bytes);
    // LeftoverOf goes by the two work paths, so a record alone does not count for it.
    // InterruptedLeftoverOf also reads the record, which is how {1, 2, 3} at the same name gives
    // loNone.
    EXPECT_EQ(LeftoverOf(image_), TLeftover::loNone);
    EXPECT_EQ(InterruptedLeftoverOf(image_), row.leftover);
    ::unlink((image_ + row.suffix).c_str());
  }
  EXPECT_EQ(LeftoverName(TLeftover::loRecords), "records");
}

TEST_F(InPlace, RefusalsBeforeAnythingIsWritten) {
  struct TRow {
    const char* name;
    TTrimOptions options;
    const char* leftover;  // a work file made first, or null
    bool recorded;         // a run record names the leftover as a trim's work copy
    std::string message;
    TReasonKind reason;
  };
  TTrimOptions withFormat;
  withFormat.Format = TContainerFormat::cfVhdx;
  TTrimOptions withLayout;
  withLayout.Layout = TOutputLayout::olSingle;
  // Nothing was done and the file is kept: what to move, as for a file at a record's name.
  const std::string keptTail =
      " is in the way and is not a work file of ours; it was kept. Move it elsewhere (or delete "
      "it if it is not needed) and try again";
  const std::vector<TRow> rows = {
      {"format", withFormat, nullptr, false,
       "Replace mode keeps the source format; no output format may be given", TReasonKind::rkOther},
      {"layout", withLayout, nullptr, false,
       "Replace mode keeps the source layout; no layout may be given", TReasonKind::rkOther},
      {"work copy left over", Opts(), ".pelmor-tmp", true,
       image_ + ".pelmor-tmp or " + image_ +
           ".pelmor-old is left over from an interrupted trim; put the disk back in order first",
       TReasonKind::rkInTheWay},
      // Someone's own files at the work names, with no record of a trim beside them: the run
      // is declined in one sentence that names what to move.
      {"someone's file at the work copy's name", Opts(), ".pelmor-tmp", false,
       image_ + ".pelmor-tmp" + keptTail, TReasonKind::rkInTheWay},
      {"someone's file at the name of the disk set aside", Opts(), ".pelmor-old", false,
       image_ + ".pelmor-old" + keptTail, TReasonKind::rkInTheWay},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.leftover) test::WriteFileBytes(image_ + row.leftover, {1, 2, 3});
    // This comes after the leftover is written, because the record takes its device and inode from
    // that file.
    if (row.recorded) WriteRunRecordOf(image_);
    // Taken with the leftover and its record already there. The comparison after the refusal
    // therefore shows both that the run added nothing and that it removed nothing, not even a
    // leftover that a record proves to be a trim's.
    const auto before = test::FolderEntries(dir_.Path());
    const TCaught caught = Catch([&] { ReplaceInPlace(image_, row.options, nullptr); });
    EXPECT_EQ(caught.message, row.message);
    EXPECT_EQ(caught.reason, row.reason);
    EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
    EXPECT_EQ(test::FolderEntries(dir_.Path()), before);
    if (row.leftover) {
      EXPECT_EQ(test::ReadFileBytes(image_ + row.leftover), (TBytesV{1, 2, 3}));
      ::unlink((image_ + row.leftover).c_str());
      ::unlink((image_ + RunRecordSuffix).c_str());
    }
    EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
  }
}

TEST_F(InPlace, NothingToFreeLeavesTheImageAsItIs) {
  const std::string full = dir_ / "full.img";
  test::WriteFileBytes(full, RandomBytes(2 * MiB, 3));  // no file system: every byte is live
  const TCaught caught = Catch([&] { ReplaceInPlace(full, Opts(), nullptr); });
  EXPECT_EQ(caught.message, "Nothing to free: the trimmed image would be no smaller; left as it is");
  EXPECT_EQ(caught.reason, TReasonKind::rkNothingToFree);
  // RandomBytes gives the same bytes for the same size and seed, so the expected content is made
  // again here instead of being kept from before the run.
  EXPECT_EQ(test::ReadFileBytes(full), RandomBytes(2 * MiB, 3));
  EXPECT_EQ(test::FolderEntries(dir_.Path()), (std::vector<std::string>{"disk.img", "full.img"}));
}

TEST_F(InPlace, ALockTakenDuringTheTrimRefusesTheSwap) {
  // Record locks on byte ranges, as hypervisors take them. (An exclusive flock cannot be
  // taken while the trim holds the image open with its shared one, nor a lock over the
  // whole file while the run holds its own lock.)
  for (const auto kind : {test::TForeignLockKind::lkOfdRead, test::TForeignLockKind::lkOfdWriteRange,
                          test::TForeignLockKind::lkPosixReadRange}) {
    SCOPED_TRACE(test::ForeignLockName(kind));
    // Declared outside the hook so that the lock outlives it: it has to be held while the run
    // checks the image before the swap. It is released below before the next kind is tried, so
    // each round starts on an unlocked image.
    std::unique_ptr<test::TForeignLock> lock;
    hooks_.AfterRebuild = [&](const TRebuildResult&) {
      lock = std::make_unique<test::TForeignLock>(image_, kind);
      // A failed assertion inside the hook returns from the hook only. The run then goes on and
      // the message check below fails too.
      ASSERT_TRUE(lock->Held());
    };
    const TCaught caught = Catch([&] { ReplaceInPlace(image_, Opts(), nullptr); });
    EXPECT_EQ(caught.message, image_ + " was opened by another program during the trim; it was "
                                       "left as it is and the trimmed copy was deleted");
    EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
    lock.reset();
    EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
    EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
  }
}

TEST_F(InPlace, AnImageChangedDuringTheTrimIsNotReplaced) {
  struct TRow {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<TRow> rows = {
      // The same byte written again: the content is unchanged, its time stamp is not.
      {"written to",
       [&] { test::PatchFileBytes(image_, DiskSize - 512, {disks->original[DiskSize - 512]}); }},
      {"grown", [&] { test::MakeSparseFile(image_, DiskSize + MiB); }},
      {"only its time stamp",
       [&] {
         // UTIME_OMIT leaves the access time alone; only the modification time is set, and to a
         // moment in the past. A check for a newer time stamp would miss this, so the run has to
         // notice any difference.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, image_.c_str(), times, 0), 0);
       }},
      {"replaced by another file",
       [&] {
         // The copy has the same bytes and size but is another inode, so this row covers a file
         // that was exchanged and not written to.
         std::filesystem::copy_file(image_, image_ + ".other");
         std::filesystem::rename(image_ + ".other", image_);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(image_.c_str());
    CopyOriginal(image_);
    TBytesV changed;
    hooks_.AfterRebuild = [&](const TRebuildResult&) {
      row.change();
      // Read after the change and inside the hook, since what must survive is the other program's
      // version of the file. Comparing with the original would be wrong for the row that grows the
      // image by 1 MiB.
      changed = test::ReadFileBytes(image_);
    };
    const TCaught caught = Catch([&] { ReplaceInPlace(image_, Opts(), nullptr); });
    EXPECT_EQ(caught.message, image_ + " changed during the trim; it was left as it is and the "
                                       "trimmed copy was deleted");
    EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
    EXPECT_EQ(test::ReadFileBytes(image_), changed);
    EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
  }
}

TEST_F(InPlace, ThroughAWorkFolderTheTrimIsWrittenUnderItsFinalNameAndSwappedIn) {
  const std::string temp = image_ + ".pelmor-tmp";
  std::vector<std::string> marks;
  hooks_.SwapStep = [&](TSwapStep step, const std::string& source, const std::string&) {
    if (step == TSwapStep::ssMark) marks.push_back(source);
    return 0;
  };
  std::unique_ptr<TTrimReport> report;
  {
    // The block closes the container before the swap starts, so the test itself no longer holds
    // the image open when PutInPlace moves it.
    auto container = OpenImage(image_);
    report = TrimIntoWorkFolder(*container, image_, {"disk.img"}, Opts(), nullptr);
  }
  EXPECT_EQ(report->Rebuild.OutputFiles, std::vector<std::string>{temp + "/disk.img"});
  EXPECT_EQ(test::ReadFileBytes(temp + "/disk.img"), disks->trimmed);
  // The trim into the work folder and the swap are two separate calls. Until PutInPlace runs, the
  // image still has its original bytes and the report lists the output inside the work folder.
  EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
  PutInPlace(*report, image_, {"disk.img"}, true, hooks_.SwapStep);
  // One commit marker is written, inside the work folder, so it disappears together with that
  // folder when the swap has cleaned up.
  EXPECT_EQ(marks, std::vector<std::string>{temp + "/pelmor-commit"});
  EXPECT_EQ(report->Output, image_);
  EXPECT_EQ(report->Rebuild.OutputFiles, std::vector<std::string>{image_});
  EXPECT_EQ(report->LeftBehind, "");
  EXPECT_EQ(test::ReadFileBytes(image_), disks->trimmed);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
}

TEST_F(InPlace, AStoppedTrimIntoAWorkFolderLeavesNothing) {
  TProgressSink sink;
  // Cancelled before the trim begins, so the first check for it stops the run. The folder listing
  // below shows that a work folder made by then is removed again.
  sink.Cancel();
  auto container = OpenImage(image_);
  EXPECT_THROW(TrimIntoWorkFolder(*container, image_, {"disk.img"}, Opts(), &sink),
               ECancelled);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
  EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
}

// --- the one-file swap failing part-way -------------------------------------------------

TEST_F(InPlace, OneFileSwapRollsBackWhenTheCopyCannotMoveIn) {
  const std::string temp = image_ + ".pelmor-tmp";
  const std::string old = image_ + ".pelmor-old";
  // The steps are told apart by their source. The image moves to old, the move of temp into place
  // fails with EIO, and the move from old back to the image is let through, so the original ends
  // up under its own name again.
  hooks_.SwapStep = [&](TSwapStep, const std::string& source, const std::string&) {
    return source == temp ? EIO : 0;
  };
  TCaught caught = Catch([&] { ReplaceInPlace(image_, Opts(), nullptr); });
  EXPECT_EQ(caught.message, "Cannot move the output into place as " + image_ +
                                ": Input/output error; the source is unchanged, the trimmed copy "
                                "is at " + temp);
  EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
  EXPECT_EQ(test::ReadFileBytes(temp), disks->trimmed);
  hooks_.SwapStep = nullptr;
  // 1 is the result when the original already stands in its place and only the work copy had to be
  // removed.
  EXPECT_EQ(RecoverInterruptedTrim(image_), 1);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});

  // The move back fails too: both copies stay where the message says.
  hooks_.SwapStep = [&](TSwapStep, const std::string& source, const std::string&) {
    return source == temp || source == old ? EIO : 0;
  };
  caught = Catch([&] { ReplaceInPlace(image_, Opts(), nullptr); });
  EXPECT_EQ(caught.message, "Cannot move the output into place as " + image_ +
                                ": Input/output error; rename by hand: your disk is at " + old +
                                ", the trimmed copy at " + temp);
  EXPECT_EQ(test::ReadFileBytes(old), disks->original);
  hooks_.SwapStep = nullptr;
  // 2 is the result when the original had to be moved back from the name it was set aside under.
  EXPECT_EQ(RecoverInterruptedTrim(image_), 2);
  EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});

  // Moving the image aside fails: nothing moved, the copy waits.
  hooks_.SwapStep = [&](TSwapStep, const std::string& source, const std::string&) {
    // The first move of the swap has the image as its source. When it fails there is nothing to
    // roll back, and the message says only where the trimmed copy waits.
    return source == image_ ? EACCES : 0;
  };
  caught = Catch([&] { ReplaceInPlace(image_, Opts(), nullptr); });
  EXPECT_EQ(caught.message, "Cannot move " + image_ +
                                " aside: Permission denied; the trimmed copy is at " + temp);
  EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
}

// --- the swap of several files ----------------------------------------------------------

class Swap : public ::testing::Test {
 protected:
  // Lays out the start of a swap: three old files in the folder and three new ones of the same
  // names in the work folder. A test can call it again to get back to this state, since existing
  // folders are accepted and the files are written anew.
  void SetUp() override {
    folder_ = dir_.Path() + "/";
    dest_ = dir_ / "disk.img";
    temp_ = dest_ + ".pelmor-tmp";
    old_ = dest_ + ".pelmor-old";
    std::filesystem::create_directories(temp_);
    for (const auto& name : OldNames()) test::WriteFileBytes(folder_ + name, Old(name));
    for (const auto& name : NewNames()) test::WriteFileBytes(temp_ + "/" + name, New(name));
  }
  static std::vector<std::string> OldNames() { return {"disk.img", "p1", "p2"}; }
  static std::vector<std::string> NewNames() { return {"disk.img", "p1", "p2"}; }
  // Old files have 4096 bytes and new ones 2048, with seeds 100 apart (108 and 208 for disk.img),
  // so the two versions of a name cannot be confused. The content depends only on the name, which
  // lets a check make it again.
  static TBytesV Old(const std::string& name) { return RandomBytes(4096, name.size() + 100); }
  static TBytesV New(const std::string& name) { return RandomBytes(2048, name.size() + 200); }
  void ExpectOldInPlace() {
    for (const auto& name : OldNames()) EXPECT_EQ(test::ReadFileBytes(folder_ + name), Old(name)) << name;
  }
  // Lists the new files by their paths in the work folder, the form in which a trim into a work
  // folder reports them and in which PutInPlace expects them.
  void FillReport(TTrimReport& report) {
    report.Rebuild.OutputFiles.clear();
    for (const auto& name : NewNames()) report.Rebuild.OutputFiles.push_back(temp_ + "/" + name);
  }

  TTempDir dir_;
  std::string folder_, dest_, temp_, old_;
  TTrimHooks hooks_;
};

TEST_F(Swap, DoneMovesEveryNewFileInAndCleansUp) {
  std::vector<std::string> order;
  hooks_.SwapStep = [&](TSwapStep step, const std::string& source, const std::string&) {
    // rfind with position 0 tests for a prefix. Only moves out of the work folder are noted, not
    // those that set the old files aside, and the folder and the slash are cut off, so temp_ +
    // "/p1" is noted as "p1".
    if (step == TSwapStep::ssMove && source.rfind(temp_, 0) == 0) order.push_back(source.substr(temp_.size() + 1));
    return 0;
  };
  std::string error, leftBehind;
  EXPECT_EQ(SwapFiles(dest_, OldNames(), NewNames(), error, leftBehind, hooks_.SwapStep), 0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(leftBehind, "");
  // The names are passed with disk.img first, yet it moves in last. The main name therefore shows
  // the new disk only when its other files are already there.
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2", "disk.img"}));  // main file last
  for (const auto& name : NewNames()) EXPECT_EQ(test::ReadFileBytes(folder_ + name), New(name));
  EXPECT_EQ(test::FolderEntries(dir_.Path()), NewNames());
}

TEST_F(Swap, AFailedStepRollsBackWithResultOneOrTwo) {
  WriteRunRecordOf(dest_);
  // Moving the new main file in fails: everything goes back, result 1.
  hooks_.SwapStep = [&](TSwapStep step, const std::string& source, const std::string&) {
    // The step is matched by its kind as well as its source, so the marker and other steps run
    // normally and only the last move in fails, after p1 and p2 have already been exchanged.
    return step == TSwapStep::ssMove && source == temp_ + "/disk.img" ? EIO : 0;
  };
  std::string error, leftBehind;
  EXPECT_EQ(SwapFiles(dest_, OldNames(), NewNames(), error, leftBehind, hooks_.SwapStep), 1);
  EXPECT_EQ(error, "Input/output error");
  ExpectOldInPlace();
  EXPECT_FALSE(PathExists(old_));
  EXPECT_EQ(test::FolderEntries(temp_), NewNames());  // the marker is gone, the new files wait

  // Moving an old file back fails as well: result 2, the files stay where they are.
  hooks_.SwapStep = [&](TSwapStep step, const std::string& source, const std::string&) {
    // The second swap starts from what the first rollback left, so no new setup is needed. Here
    // the main file cannot move in and the old p1 cannot move back: p2 returns, while p1 and
    // disk.img stay in the folder set aside. No file then stands under the main name that could be
    // taken for a whole disk.
    return step == TSwapStep::ssMove && (source == temp_ + "/disk.img" || source == old_ + "/p1")
               ? EIO
               : 0;
  };
  EXPECT_EQ(SwapFiles(dest_, OldNames(), NewNames(), error, leftBehind, hooks_.SwapStep), 2);
  EXPECT_EQ(test::ReadFileBytes(old_ + "/p1"), Old("p1"));
  EXPECT_EQ(test::ReadFileBytes(old_ + "/disk.img"), Old("disk.img"));
  EXPECT_EQ(test::ReadFileBytes(folder_ + "p2"), Old("p2"));
  // What is left is a state recovery puts back in order.
  hooks_.SwapStep = nullptr;
  // This relies on the run record written at the top of the test, which names the work folder as a
  // trim's. It still fits because both swaps used the same folder.
  EXPECT_EQ(RecoverInterruptedTrim(dest_), 2);
  ExpectOldInPlace();
  EXPECT_EQ(test::FolderEntries(dir_.Path()), OldNames());
}

TEST_F(Swap, ATargetInTheWayIsNotRetriedAndRollsBack) {
  // p3 is in neither the list of old files nor the work folder's usual names, so nothing moves it
  // aside and it blocks the new p3.
  test::WriteFileBytes(folder_ + "p3", {9});
  test::WriteFileBytes(temp_ + "/p3", New("p3"));
  int attempts = 0;
  hooks_.SwapStep = [&](TSwapStep, const std::string& source, const std::string&) {
    if (source == temp_ + "/p3") ++attempts;
    return 0;
  };
  std::string error, leftBehind;
  EXPECT_EQ(SwapFiles(dest_, OldNames(), {"disk.img", "p1", "p3"}, error, leftBehind, hooks_.SwapStep), 1);
  EXPECT_EQ(error, folder_ + "p3 is in the way");
  // The target is found occupied before the hook is asked, so the move is not tried even once.
  // Renaming without that check would overwrite the other file, as rename replaces an existing
  // target.
  EXPECT_EQ(attempts, 0);
  ExpectOldInPlace();
  EXPECT_EQ(test::ReadFileBytes(folder_ + "p3"), TBytesV{9});
}

TEST_F(Swap, PutInPlaceMessages) {
  hooks_.SwapStep = [&](TSwapStep step, const std::string& source, const std::string&) {
    return step == TSwapStep::ssMove && source == temp_ + "/disk.img" ? EIO : 0;
  };
  TTrimReport report;
  FillReport(report);
  // With true the files in place are the disk being trimmed: after a failed swap that rolled back,
  // the trimmed copy is kept and the message says where it is.
  TCaught caught = Catch([&] { PutInPlace(report, dest_, OldNames(), true, hooks_.SwapStep); });
  EXPECT_EQ(caught.message, "Cannot put the trimmed disk in place of " + dest_ +
                                ": Input/output error; the disk is unchanged, the trimmed copy is in " +
                                temp_);
  EXPECT_EQ(test::FolderEntries(temp_), NewNames());

  // With false an existing output was to be overwritten. The same failure now deletes the work
  // folder, and the message speaks of the files there being unchanged. The report can be used
  // again because the rollback put the new files back where it lists them.
  caught = Catch([&] { PutInPlace(report, dest_, OldNames(), false, hooks_.SwapStep); });
  EXPECT_EQ(caught.message, "Cannot put the trimmed copy in place of " + dest_ +
                                ": Input/output error; the files there are unchanged");
  EXPECT_FALSE(PathExists(temp_));
  ExpectOldInPlace();

  // The call before deleted the work folder, so the layout is made again for the case where the
  // old p2 cannot move back either.
  SetUp();
  hooks_.SwapStep = [&](TSwapStep step, const std::string& source, const std::string&) {
    return step == TSwapStep::ssMove && (source == temp_ + "/disk.img" || source == old_ + "/p2")
               ? EIO
               : 0;
  };
  caught = Catch([&] { PutInPlace(report, dest_, OldNames(), true, hooks_.SwapStep); });
  EXPECT_EQ(caught.message, "Cannot put the trimmed disk in place of " + dest_ +
                                ": Input/output error; moving back failed too. The original is in " +
                                old_ + ", the trimmed disk in " + temp_ +
                                ": put the disk back in order before using it");
}

TEST_F(Swap, PutInPlaceRefusesAForeignFileBeforeMovingAnything) {
  test::WriteFileBytes(folder_ + "p3", {9});
  TTrimReport report;
  FillReport(report);
  std::filesystem::rename(temp_ + "/p2", temp_ + "/p3");
  // The listing made by FillReport still names p2, so it is replaced to match the renamed file. p3
  // in the folder is not among OldNames(), which makes it a file of someone else.
  report.Rebuild.OutputFiles = {temp_ + "/disk.img", temp_ + "/p1", temp_ + "/p3"};
  const TCaught caught = Catch([&] { PutInPlace(report, dest_, OldNames(), true, hooks_.SwapStep); });
  EXPECT_EQ(caught.message, folder_ + "p3 is in the way and is no part of the disk being "
                                      "replaced; remove it, or save a copy elsewhere");
  EXPECT_EQ(caught.reason, TReasonKind::rkInTheWay);
  ExpectOldInPlace();
  // A refusal before the first move deletes the trimmed copy even though the flag is true. It is
  // kept only when the swap itself has failed.
  EXPECT_FALSE(PathExists(temp_));
}

// --- SIGKILL at every step and at random moments ---------------------------------------

TEST_F(InPlace, KilledAtEveryStepRecoveryGivesOneWholeDisk) {
  // Progress reports (the rebuild and the verification) and swap steps, counted together.
  bool finished = false;
  // Each round kills the child one event later than the round before. When n is larger than the
  // number of events the child ends by itself, which finishes the loop; the limit of 100 only
  // keeps it from running on, and reaching it fails the check after the loop.
  for (int n = 1; n < 100 && !finished; ++n) {
    SCOPED_TRACE("killed at event " + std::to_string(n));
    ::unlink(image_.c_str());
    CopyOriginal(image_);
    const int status = RunChild([&] {
      TKillAt killer{n};
      TProgressSink sink;
      sink.OnProgress = [&](int32_t, int64_t, int64_t) { killer.Tick(); };
      // Set inside the child, so the parent's hooks stay as they were and its recovery runs
      // undisturbed.
      hooks_.SwapStep = [&](TSwapStep, const std::string&, const std::string&) {
        killer.Tick();
        return 0;
      };
      ReplaceInPlace(image_, Opts(), &sink);
    });
    finished = WIFEXITED(status);
    if (finished) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const int result = RecoverInterruptedTrim(image_);
    // A finished run must leave nothing to recover, which is 0. After a kill the result must be 1
    // to 3, so even the first event has to come late enough for the recovery to find something.
    EXPECT_TRUE(finished ? result == 0 : result >= 1 && result <= 3) << result;
    ExpectOriginalOrTrimmed(image_, "after recovery");
    EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
    if (finished) {
      EXPECT_EQ(test::ReadFileBytes(image_), disks->trimmed);
    }
  }
  EXPECT_TRUE(finished);
}

// A kill right after any system call from the making of the work copy to its first
// block of data: the run record must name the copy by then (before it is sized or gets a
// header), or the recovery cannot tell it from someone's file. One row per writer, copies
// and in-place trims; each row kills after the 1st, 2nd, ... call until the rebuild has
// reported its first progress, just before its first block.
TEST_F(InPlace, KilledAtAnyCallBetweenMakingTheWorkCopyAndItsFirstDataRecoveryFinishes) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  const std::string qcowDisk = dir_ / "disk.qcow2";
  // The in-place row for qcow2 needs a source in that format with the same content. Its bytes are
  // kept, since each kill must leave this disk untouched as well.
  test::RunOrFail("qemu-img convert -O qcow2 " + ShellQuote(image_) + " " + ShellQuote(qcowDisk));
  const TBytesV qcowOriginal = test::ReadFileBytes(qcowDisk);
  struct TRow {
    const char* name;
    std::string source;  // in place when output is empty
    std::string output;
    TOutputLayout layout;
  };
  const std::vector<TRow> rows = {
      {"raw copy", image_, dir_ / "out.img", TOutputLayout::olKeep},
      {"qcow2 copy", image_, dir_ / "out.qcow2", TOutputLayout::olKeep},
      {"VHDX copy", image_, dir_ / "out.vhdx", TOutputLayout::olKeep},
      {"VHD copy", image_, dir_ / "out.vhd", TOutputLayout::olKeep},
      {"VDI copy", image_, dir_ / "out.vdi", TOutputLayout::olKeep},
      {"VMDK copy", image_, dir_ / "out.vmdk", TOutputLayout::olKeep},
      {"split VMDK copy", image_, dir_ / "split.vmdk", TOutputLayout::olSplit},
      {"raw in place", image_, "", TOutputLayout::olKeep},
      {"qcow2 in place", qcowDisk, "", TOutputLayout::olKeep},
  };
  // A folder of its own, so the mark file does not appear in the listings of dir_ that are
  // compared after each recovery.
  TTempDir marks;
  const std::string firstBlock = marks / "first-block";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string destination = row.output.empty() ? row.source : row.output;
    const std::string work = destination + TempSuffix;
    bool reachedData = false;
    int n = 1;
    for (; n <= 400 && !reachedData; ++n) {
      SCOPED_TRACE("killed after call " + std::to_string(n));
      ::unlink(firstBlock.c_str());
      const test::TTracedEnd end = test::RunChildKilledAfterCall(
          [&] {
            TProgressSink sink;
            // The child is killed and shares no memory with the test, so it reports through a file
            // that the first block is due. Only progress of the rebuild phase counts.
            sink.OnProgress = [&](int32_t phase, int64_t, int64_t) {
              if (phase == RebuildPhase && !test::FileExists(firstBlock))
                test::WriteFileBytes(firstBlock, {});
            };
            TTrimOptions options = Opts();
            options.Layout = row.layout;
            if (row.output.empty())
              ReplaceInPlace(row.source, options, &sink);
            else
              TrimToNewFile(row.source, row.output, options, &sink);
          },
          [&] { return PathExists(work); }, n);
      // Without ptrace the test is skipped on a developer's machine, but where CI is set the
      // assertion below fails instead, so the coverage cannot vanish there unnoticed.
      if (end == test::TTracedEnd::teUntraceable && std::getenv("CI") == nullptr)
        GTEST_SKIP() << "ptrace is not permitted here";
      ASSERT_NE(end, test::TTracedEnd::teUntraceable);
      ASSERT_EQ(end, test::TTracedEnd::teKilled) << "the run ended before its first block";
      // Once the mark exists, this kill came after the first progress report. The round is still
      // checked in full and is then the last one for this row.
      reachedData = test::FileExists(firstBlock);
      ASSERT_TRUE(PathExists(work));
      // The result number differs between copies and in-place runs, so only the absence of an
      // error is checked. A work copy that the record did not yet name would make the recovery
      // refuse.
      const TCaught caught = Catch([&] { RecoverInterruptedTrim(destination); });
      ASSERT_EQ(caught.message, "no error");
      // As it was: the disk untouched, and nothing beside it.
      EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
      EXPECT_EQ(test::ReadFileBytes(qcowDisk), qcowOriginal);
      ASSERT_EQ(test::FolderEntries(dir_.Path()), (std::vector<std::string>{"disk.img", "disk.qcow2"}));
    }
    EXPECT_TRUE(reachedData) << "no first block after " << n << " calls";
  }
}

TEST_F(InPlace, KilledAtRandomMomentsRecoveryGivesOneWholeDisk) {
  // A slowed trim, killed from outside at moments spread over its whole run.
  auto slowTrim = [&] {
    TProgressSink sink;
    sink.OnProgress = [](int32_t, int64_t, int64_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    hooks_.SwapStep = [](TSwapStep, const std::string&, const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return 0;
    };
    ReplaceInPlace(image_, Opts(), &sink);
  };
  const auto start = std::chrono::steady_clock::now();
  // A complete run in a child gives the time over which the kills are spread. It includes the
  // pauses of 5 ms at each report and step, which stretch the run so that kills can land in
  // between.
  ASSERT_TRUE(WIFEXITED(RunChild(slowTrim)));
  const int runMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
  EXPECT_EQ(test::ReadFileBytes(image_), disks->trimmed);
  int sawOriginal = 0, sawTrimmed = 0;
  for (int i = 0; i <= 8; ++i) {
    // For a run of 800 ms, i = 4 gives 400 + 1 = 401 ms and i = 8 gives 800 + 2 = 802 ms. The
    // small extra shifts the moments off an even grid.
    const int at = runMs * i / 8 + (i % 3);  // 0 .. a little past the end
    SCOPED_TRACE("killed after " + std::to_string(at) + " ms of " + std::to_string(runMs));
    ::unlink(image_.c_str());
    CopyOriginal(image_);
    RunChild(slowTrim, at);
    // The result is ignored because the kill can land before the work copy exists, in the middle
    // of the run or after its end.
    RecoverInterruptedTrim(image_);
    ExpectOriginalOrTrimmed(image_, "after recovery");
    EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
    (test::ReadFileBytes(image_) == disks->original ? sawOriginal : sawTrimmed)++;
  }
  // The kill at 0 ms makes an untouched original certain enough to demand. Whether a late kill
  // still meets a running swap depends on timing, so sawTrimmed is counted but not checked.
  EXPECT_GT(sawOriginal, 0);
}

TEST_F(Swap, KilledAtEveryStepOfASwapOfSeveralFiles) {
  const auto oldTree = [&] {
    std::map<std::string, TBytesV> t;
    for (const auto& name : OldNames()) t[name] = Old(name);
    return t;
  }();
  const auto newTree = [&] {
    std::map<std::string, TBytesV> t;
    for (const auto& name : NewNames()) t[name] = New(name);
    return t;
  }();
  // Recovery opens the disk in place, so the main files must be disks: raw, 1 MiB.
  auto mainOld = RandomBytes(MiB, 1);
  auto mainNew = RandomBytes(MiB, 2);
  bool finished = false;
  int sawOld = 0, sawNew = 0;
  for (int n = 1; n < 60 && !finished; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    // Everything is removed and laid out again, as a round can end with either tree in place.
    // create_directories brings back the test's folder along with the work folder.
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(temp_);
    for (const auto& name : OldNames())
      test::WriteFileBytes(folder_ + name, name == "disk.img" ? mainOld : Old(name));
    for (const auto& name : NewNames())
      test::WriteFileBytes(temp_ + "/" + name, name == "disk.img" ? mainNew : New(name));
    // The work folder was just made anew and has a new inode, so a record from an earlier round
    // would no longer name it.
    WriteRunRecordOf(dest_);
    const int status = RunChild([&] {
      TKillAt killer{n};
      hooks_.SwapStep = [&](TSwapStep, const std::string&, const std::string&) {
        killer.Tick();
        return 0;
      };
      std::string error, leftBehind;
      // A swap that fails without being killed ends the child with 4. The parent sees a normal
      // exit with a code other than 0 and reports it.
      if (SwapFiles(dest_, OldNames(), NewNames(), error, leftBehind, hooks_.SwapStep) != 0) ::_exit(4);
    });
    finished = WIFEXITED(status);
    if (finished) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // This fixture does not register the container classes for its suite as InPlace does, and the
    // recovery needs them to open the main file. The call runs in each round, so registering twice
    // has to be harmless.
    RegisterContainerClasses();
    RecoverInterruptedTrim(dest_);
    std::map<std::string, TBytesV> now;
    // The map holds each name found in the folder. A work folder, a record or a file set aside
    // that was left over would be an extra key, so comparing the maps also checks the clean-up.
    for (const auto& name : test::FolderEntries(dir_.Path())) now[name] = test::ReadFileBytes(folder_ + name);
    auto expectOld = oldTree;
    expectOld["disk.img"] = mainOld;
    auto expectNew = newTree;
    expectNew["disk.img"] = mainNew;
    const bool isOld = now == expectOld;
    const bool isNew = now == expectNew;
    EXPECT_TRUE(isOld || isNew);
    sawOld += isOld;
    sawNew += isNew;
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(sawOld, 0);
  // The round that runs to its end accounts for one new tree. More than one means that at least
  // one killed swap also ended with the new files in place.
  EXPECT_GT(sawNew, 1);
}

// --- the swap window, a restored disk, two runs at once -----------------------------------

TEST_F(InPlace, AFileRenamedOntoTheImageDuringTheSwapIsPutBackNotDeleted) {
  // Another program renames its own file onto the image's name just before the image is
  // moved aside: that file is what moves, so it must go back, whole.
  const std::string other = dir_ / "other.img";
  // The file has the size of the image, so a comparison of sizes would not notice the exchange.
  const TBytesV otherBytes = RandomBytes(DiskSize, 9);
  test::WriteFileBytes(other, otherBytes);
  hooks_.SwapStep = [&](TSwapStep step, const std::string& source, const std::string&) {
    // The rename happens inside the hook, after the run's last look at the image and before its
    // move. Testing for other makes it happen once, because the rename takes that name away.
    if (step == TSwapStep::ssMove && source == image_ && PathExists(other))
      std::filesystem::rename(other, image_);
    return 0;
  };
  const TCaught caught = Catch([&] { ReplaceInPlace(image_, Opts(), nullptr); });
  EXPECT_EQ(caught.message, image_ + " changed during the trim; it was left as it is and the "
                                     "trimmed copy was deleted");
  EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
  // The original was lost to the other program's rename, not to the trim. What counts is that the
  // file which now owns the name is back there, not deleted as if it were the old disk.
  EXPECT_EQ(test::ReadFileBytes(image_), otherBytes);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
}

TEST_F(InPlace, KilledBetweenTheRenamesThenAnotherDiskPutInPlaceRecoveryKeepsEveryFile) {
  // The trim dies between its two renames; the user restores a backup of the same size
  // under the image's name before running the recovery.
  const int status = RunChild([&] {
    hooks_.SwapStep = [&](TSwapStep step, const std::string& source, const std::string&) {
      // The child kills itself when the work copy is about to move in. The image has by then gone
      // to its .pelmor-old name, so its own name is free, as the check after the child shows.
      if (step == TSwapStep::ssMove && source == image_ + ".pelmor-tmp") ::kill(::getpid(), SIGKILL);
      return 0;
    };
    ReplaceInPlace(image_, Opts(), nullptr);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_FALSE(PathExists(image_));
  const TBytesV backup = RandomBytes(DiskSize, 10);
  test::WriteFileBytes(image_, backup);
  const TCaught caught = Catch([&] { RecoverInterruptedTrim(image_); });
  // Only the beginning of the message is compared: rfind with position 0 returns 0 exactly when
  // the text starts that way, and more advice may follow.
  EXPECT_EQ(caught.message.rfind(image_ + " is not the trimmed disk the interrupted trim put "
                                          "there. Nothing was deleted: the original disk is " +
                                     image_ + ".pelmor-old, the trimmed copy is " + image_ +
                                     ".pelmor-tmp.",
                                 0),
            0u)
      << caught.message;
  EXPECT_EQ(test::ReadFileBytes(image_), backup);
  EXPECT_EQ(test::ReadFileBytes(image_ + ".pelmor-old"), disks->original);
  EXPECT_EQ(test::ReadFileBytes(image_ + ".pelmor-tmp"), disks->trimmed);
}

TEST_F(InPlace, ASecondRunOnTheSameImageIsToldItIsInUseAndTouchesNothing) {
  // The first run waits after its rebuild until the second has been refused.
  int reached[2], proceed[2];
  ASSERT_EQ(::pipe(reached), 0);
  ASSERT_EQ(::pipe(proceed), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child ends through _exit on each path. Returning from the test would run the destructors
  // in the child too, and that of dir_ would delete the folder the parent is still using.
  if (pid == 0) {
    int code = 0;
    try {
      // The hook writes a byte to say that the work copy is complete, then blocks until the parent
      // answers. The first run thus holds its lock for as long as the parent makes its checks.
      hooks_.AfterRebuild = [&](const TRebuildResult&) {
        char c = 1;
        if (::write(reached[1], &c, 1) != 1 || ::read(proceed[0], &c, 1) != 1) ::_exit(5);
      };
      ReplaceInPlace(image_, Opts(), nullptr);
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  char c = 0;
  ASSERT_EQ(::read(reached[0], &c, 1), 1);
  const std::vector<std::string> during = test::FolderEntries(dir_.Path());
  EXPECT_EQ(during, (std::vector<std::string>{"disk.img", "disk.img.pelmor-run",
                                              "disk.img.pelmor-tmp"}));
  // Its work file is no interrupted trim's: lists and reports do not offer to recover it.
  EXPECT_TRUE(IsHeldByRun(image_));
  // The work copy is there by name, so LeftoverOf reports it. InterruptedLeftoverOf takes the live
  // run's hold into account and reports nothing.
  EXPECT_EQ(LeftoverOf(image_), TLeftover::loTemp);
  EXPECT_EQ(InterruptedLeftoverOf(image_), TLeftover::loNone);

  TCaught caught = Catch([&] { ReplaceInPlace(image_, Opts(), nullptr); });
  EXPECT_EQ(caught.message, image_ + " is being trimmed by another run; wait for it to finish");
  EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
  // The recovery would otherwise delete the live run's work.
  caught = Catch([&] { RecoverInterruptedTrim(image_); });
  EXPECT_EQ(caught.message,
            image_ + " is being trimmed by another run; wait for it to finish. Nothing was changed");
  EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
  // Overwriting it as an output is refused as well.
  const std::string source = dir_ / "source.img";
  // The source lies in the same folder, so it is removed again before the listing is compared with
  // the one taken earlier.
  CopyOriginal(source);
  caught = Catch([&] { TrimOverExisting(source, image_, Opts(), nullptr); });
  EXPECT_EQ(caught.reason, TReasonKind::rkInUse) << caught.message;
  ::unlink(source.c_str());
  EXPECT_EQ(test::FolderEntries(dir_.Path()), during);

  c = 1;
  ASSERT_EQ(::write(proceed[1], &c, 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {reached[0], reached[1], proceed[0], proceed[1]}) ::close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::ReadFileBytes(image_), disks->trimmed);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
  // The run below gets as far as finding nothing to free in the already trimmed image, which it
  // could not do if the first run's lock were still held.
  EXPECT_FALSE(IsHeldByRun(image_));
  // With the first run gone, the lock is free again.
  EXPECT_EQ(Catch([&] { ReplaceInPlace(image_, Opts(), nullptr); }).reason,
            TReasonKind::rkNothingToFree);
}

// A copy holds its work copy for its whole life: a second copy to the same output, the
// recovery and an analysis of the output see it as being written, never as a leftover,
// and the copy finishes.
TEST_F(InPlace, ACopyBeingWrittenIsInUseNotLeftOver) {
  const std::string output = dir_ / "out.img";
  const std::string temp = output + ".pelmor-tmp";
  int reached[2], proceed[2];
  ASSERT_EQ(::pipe(reached), 0);
  ASSERT_EQ(::pipe(proceed), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      hooks_.AfterRebuild = [&](const TRebuildResult&) {
        char c = 1;
        if (::write(reached[1], &c, 1) != 1 || ::read(proceed[0], &c, 1) != 1) ::_exit(5);
      };
      TrimToNewFile(image_, output, Opts(), nullptr);
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  char c = 0;
  ASSERT_EQ(::read(reached[0], &c, 1), 1);
  const std::vector<std::string> during = test::FolderEntries(dir_.Path());
  EXPECT_EQ(during, (std::vector<std::string>{"disk.img", "out.img.pelmor-run",
                                              "out.img.pelmor-tmp"}));
  // A copy is refused by the name of its work file, since the output itself does not exist yet.
  // The recovery gives the same sentence with "Nothing was changed" added.
  const std::string inUse = temp + " is being written by another trim; wait for it to finish";
  TCaught caught = Catch([&] { TrimToNewFile(image_, output, Opts(), nullptr); });
  EXPECT_EQ(caught.message, inUse);
  EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
  caught = Catch([&] { RecoverInterruptedTrim(output); });
  EXPECT_EQ(caught.message, inUse + ". Nothing was changed");
  EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
  EXPECT_TRUE(IsHeldByRun(output));
  EXPECT_EQ(InterruptedLeftoverOf(output), TLeftover::loNone);
  {
    TJobRunner runner;
    TImageItem* item = runner.AddImage(output);
    runner.EnsureThread();
    // The analysis runs on the runner's thread, so the test polls for it. If it hangs, the wait
    // ends after 60 seconds and the checks below fail instead of the test never ending.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runner.IsBusy() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The item belongs to data the worker thread also writes, so its fields are read only while
    // the runner is locked.
    std::lock_guard<TJobRunner> lock(runner);
    EXPECT_EQ(item->AnalysisReason, inUse);
    EXPECT_EQ(item->AnalysisReasonKind, TReasonKind::rkInUse);
    EXPECT_EQ(item->Leftover, TLeftover::loNone);
  }
  EXPECT_EQ(test::FolderEntries(dir_.Path()), during);

  c = 1;
  ASSERT_EQ(::write(proceed[1], &c, 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {reached[0], reached[1], proceed[0], proceed[1]}) ::close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::ReadFileBytes(output), disks->trimmed);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), (std::vector<std::string>{"disk.img", "out.img"}));
  EXPECT_FALSE(IsHeldByRun(output));
}

// A copy killed while it writes leaves its work copy and the record that names it: the
// recovery removes both, and so does the next copy's advice.
TEST_F(InPlace, ACopyKilledWhileWritingIsRemovedByTheRecovery) {
  const std::string output = dir_ / "out.img";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGKILL cannot be caught, so neither the handlers nor the destructors of the copy get to
    // clean up. That leaves the folder as a sudden death would.
    hooks_.AfterRebuild = [&](const TRebuildResult&) { ::raise(SIGKILL); };
    try {
      TrimToNewFile(image_, output, Opts(), nullptr);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(test::FolderEntries(dir_.Path()), (std::vector<std::string>{"disk.img", "out.img.pelmor-run",
                                                            "out.img.pelmor-tmp"}));
  EXPECT_EQ(InterruptedLeftoverOf(output), TLeftover::loTemp);
  const TCaught caught = Catch([&] { TrimToNewFile(image_, output, Opts(), nullptr); });
  EXPECT_EQ(caught.message, output + ".pelmor-tmp is left over from an interrupted trim; "
                                     "pelmor recover " + output + " removes it");
  // 4 stands for a copy that never reached its output name: there is no disk to put back, only the
  // work copy and its record to remove.
  EXPECT_EQ(RecoverInterruptedTrim(output), 4);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
}

TEST_F(InPlace, AWholeFileLockOfAnotherProgramRefusesTheRunAtOnce) {
  // The lock is taken before the run starts, unlike the range locks taken after the rebuild in the
  // test further up. The refusal must come at once, so no work copy or record may appear.
  test::TForeignLock lock(image_, test::TForeignLockKind::lkPosixRead);
  ASSERT_TRUE(lock.Held());
  const TCaught caught = Catch([&] { ReplaceInPlace(image_, Opts(), nullptr); });
  EXPECT_EQ(caught.message, image_ + " is in use: another program holds a lock on it");
  EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), std::vector<std::string>{"disk.img"});
}

TEST_F(Swap, AFileRenamedOntoAnOldFileDuringTheSwapIsPutBack) {
  // The stamps are taken in the order of OldNames() and before anything is exchanged. PutInPlace
  // gets both lists and can tell by them that the file it moved aside as p1 is not the one that
  // belonged to the disk.
  std::vector<TFileStamp> expected;
  for (const auto& name : OldNames()) expected.push_back(StampOf(folder_ + name));
  const std::string stranger = dir_ / "stranger";
  test::WriteFileBytes(stranger, {7, 7, 7});
  hooks_.SwapStep = [&](TSwapStep step, const std::string& source, const std::string&) {
    if (step == TSwapStep::ssMove && source == folder_ + "p1" && PathExists(stranger))
      std::filesystem::rename(stranger, folder_ + "p1");
    return 0;
  };
  TTrimReport report;
  FillReport(report);
  const TCaught caught =
      Catch([&] { PutInPlace(report, dest_, OldNames(), true, hooks_.SwapStep, &expected); });
  EXPECT_EQ(caught.message, folder_ + "p1 changed during the trim; it was left as it is and the "
                                      "trimmed copy was deleted");
  EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
  // The stranger's bytes stay under p1 while the two other files get their old content back. The
  // run gives up the whole swap because of one changed file.
  EXPECT_EQ(test::ReadFileBytes(folder_ + "p1"), (TBytesV{7, 7, 7}));
  EXPECT_EQ(test::ReadFileBytes(folder_ + "disk.img"), Old("disk.img"));
  EXPECT_EQ(test::ReadFileBytes(folder_ + "p2"), Old("p2"));
  EXPECT_EQ(test::FolderEntries(dir_.Path()), OldNames());
}

// --- writing over an existing output ----------------------------------------------------

TEST_F(InPlace, TrimOverExistingReplacesTheOutputKeepingItsPermissions) {
  const std::string output = dir_ / "out.img";
  test::WriteFileBytes(output, RandomBytes(MiB, 5));
  ASSERT_EQ(::chmod(output.c_str(), 0600), 0);
  auto report = TrimOverExisting(image_, output, Opts(), nullptr);
  EXPECT_FALSE(report->InPlace);
  EXPECT_TRUE(report->Verified);
  EXPECT_EQ(report->Output, output);
  EXPECT_EQ(test::ReadFileBytes(output), disks->trimmed);
  EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  // 0600 is the mode of the file that was overwritten. The new file must take it over, so that
  // replacing an output does not open it to more users.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), (std::vector<std::string>{"disk.img", "out.img"}));
}

TEST_F(InPlace, TrimOverExistingRecoversWhatAKilledRunLeftThenReplaces) {
  // An earlier run died with its trimmed copy waiting beside the output.
  const std::string output = dir_ / "out.img";
  test::WriteFileBytes(output, RandomBytes(MiB, 5));
  test::WriteFileBytes(output + ".pelmor-tmp", RandomBytes(MiB, 6));
  WriteRunRecordOf(output);
  // With a record that names the work copy, this call clears the leftover by itself and goes on.
  // ReplaceInPlace declines in the same situation and asks for the disk to be put back in order
  // first.
  auto report = TrimOverExisting(image_, output, Opts(), nullptr);
  EXPECT_EQ(test::ReadFileBytes(output), disks->trimmed);
  EXPECT_EQ(test::FolderEntries(dir_.Path()), (std::vector<std::string>{"disk.img", "out.img"}));
}

TEST_F(InPlace, TrimOverExistingRefusals) {
  const std::string output = dir_ / "out.img";
  test::WriteFileBytes(output, RandomBytes(MiB, 5));
  {
    test::TForeignLock lock(output, test::TForeignLockKind::lkOfdWrite);
    ASSERT_TRUE(lock.Held());
    const TCaught caught =
        Catch([&] { TrimOverExisting(image_, output, Opts(), nullptr); });
    EXPECT_EQ(caught.message.rfind("Cannot replace " + output + ": ", 0), 0u) << caught.message;
    EXPECT_EQ(caught.reason, TReasonKind::rkInUse);
  }
  // A hard link is a second name for the same inode, so comparing paths would not show that the
  // output is the source. The refusal has to come from the identity of the file.
  const std::string hardLink = dir_ / "same.img";
  ASSERT_EQ(::link(image_.c_str(), hardLink.c_str()), 0);
  const TCaught caught =
      Catch([&] { TrimOverExisting(image_, hardLink, Opts(), nullptr); });
  EXPECT_EQ(caught.message, "The output would overwrite " + image_ +
                                ", a file of the disk being trimmed; choose another name or folder");
  EXPECT_EQ(caught.reason, TReasonKind::rkInTheWay);
  EXPECT_EQ(test::ReadFileBytes(image_), disks->original);
  EXPECT_EQ(test::ReadFileBytes(output), RandomBytes(MiB, 5));
}

TEST_F(InPlace, LeftoverOfNamesTheWorkPathsPresent) {
  EXPECT_EQ(LeftoverOf(image_), TLeftover::loNone);
  // Presence is all that counts here: an empty file at the work copy's name is enough, and so is a
  // folder at the other name below. The contents and the records are not looked at.
  test::WriteFileBytes(image_ + ".pelmor-tmp", {});
  EXPECT_EQ(LeftoverOf(image_), TLeftover::loTemp);
  std::filesystem::create_directories(image_ + ".pelmor-old");
  EXPECT_EQ(LeftoverOf(image_), TLeftover::loBoth);
  ::unlink((image_ + ".pelmor-tmp").c_str());
  EXPECT_EQ(LeftoverOf(image_), TLeftover::loOld);
  EXPECT_EQ(LeftoverName(TLeftover::loBoth), "both");
  EXPECT_EQ(SwapStepVerb(TSwapStep::ssMark), "write");
}

}  // namespace
}  // namespace pelmor
