// Recovery of an interrupted in-place trim: every state the swap protocol can leave on disk,
// for a disk of one file and of several files, built by hand, and states no trim leaves.
// After recovery the files under the image's name must be, byte for byte, either the whole
// original or the whole trimmed disk, and no work file may remain.
#include "engine/trim/recover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/replace.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::TTempDir;
using TBytesV = std::vector<uint8_t>;
using TTree = std::map<std::string, TBytesV>;  // relative path -> content ("/" for a folder)


TBytesV Pattern(size_t size, uint8_t seed) {
  TBytesV bytes(size);
  uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

const TBytesV FolderMark = {'/'};

// Everything under root, files with their bytes, folders as FolderMark.
TTree Snapshot(const std::string& root) {
  TTree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_directory())
      tree[rel] = FolderMark;
    else
      tree[rel] = test::ReadFileBytes(entry.path().string());
  }
  return tree;
}

void Build(const std::string& root, const TTree& tree) {
  for (const auto& [rel, bytes] : tree) {
    const std::string path = root + "/" + rel;
    if (bytes == FolderMark) {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      test::WriteFileBytes(path, bytes);
    }
  }
}

std::string Describe(const TTree& tree) {
  std::string text;
  for (const auto& [rel, bytes] : tree) text += rel + "(" + std::to_string(bytes.size()) + ") ";
  return text;
}

struct TRecoverOutcome {
  int result = -1;
  std::string message;
  TReasonKind reason = TReasonKind::rkOther;
};

TRecoverOutcome Recover(const std::string& image) {
  TRecoverOutcome outcome;
  try {
    outcome.result = RecoverInterruptedTrim(image);
  } catch (const EPmrError& e) {
    outcome.message = e.Message();
    outcome.reason = e.Reason();
  }
  return outcome;
}

class Recovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
  TTempDir dir_;
};

// --- one file -----------------------------------------------------------------------

// The original and the trimmed copy: raw disks of the same virtual size.
const TBytesV& Original() {
  static const TBytesV bytes = Pattern(MiB, 1);
  return bytes;
}
const TBytesV& Trimmed() {
  static const TBytesV bytes = [] {
    TBytesV b = Pattern(MiB, 1);
    std::fill(b.begin() + 4096, b.end(), 0);
    return b;
  }();
  return bytes;
}

void WriteText(const std::string& path, const std::string& text) {
  test::WriteFileBytes(path, TBytesV(text.begin(), text.end()));
}

// How a row's swap record is written: not at all, as a swap that has begun writes it
// (when the original is set aside), or whatever the state.
enum class TRecord { rNone, rSwapBegun, rAlways };

struct TOneFileRow {
  const char* name;
  TTree before;      // names relative to the folder; the image is disk.img
  int result;        // -1: raises
  const char* message;  // with "<D>" for the folder; empty when no error
  TTree after;       // a row that raises keeps everything, its record too
  TRecord record = TRecord::rSwapBegun;
};

// The record a one-file swap writes before its first rename, of the files now in the
// folder: the original is the file set aside (else the image), the trimmed disk the copy
// (else the image).
void WriteOneFileRecord(const std::string& folder, TRecord mode) {
  const std::string image = folder + "/disk.img";
  const std::string old = image + OldSuffix;
  const std::string temp = image + TempSuffix;
  if (mode == TRecord::rNone || (mode == TRecord::rSwapBegun && !PathExists(old))) return;
  TSwapRecord record;
  record.Original = StampOf(PathExists(old) ? old : image);
  record.Trimmed = StampOf(PathExists(temp) ? temp : image);
  WriteText(image + RecordSuffix, FormatSwapRecord(record));
}

// The run record every run writes before its work copy and fills in once the copy
// exists: it names the work copy now beside disk.img (in folder), if there is one.
void WriteRunRecord(const std::string& folder) {
  const std::string temp = folder + "/disk.img" + TempSuffix;
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0) return;
  TRunRecordContent content;
  content.Named = true;
  content.Device = st.st_dev;
  content.Inode = st.st_ino;
  WriteText(folder + "/disk.img" + RunRecordSuffix, FormatRunRecord(content));
}

// The record the marker of a several-file swap holds, of the files now in the folder.
void WriteMarkerRecord(const std::string& folder) {
  const std::string marker = folder + "/disk.img.pelmor-tmp/pelmor-commit";
  if (!PathExists(marker)) return;
  TSwapRecord record;
  record.Original = StampOf(folder + "/disk.img.pelmor-old/disk.img");
  record.Trimmed = StampOf(PathExists(folder + "/disk.img") ? folder + "/disk.img"
                                                             : folder + "/disk.img.pelmor-tmp/disk.img");
  WriteText(marker, FormatSwapRecord(record));
}

std::string Expand(std::string text, const std::string& folder) {
  for (size_t at; (at = text.find("<D>")) != std::string::npos;) text.replace(at, 3, folder);
  return text;
}

TEST_F(Recovery, OneFileKillPoints) {
  const TBytesV& a = Original();
  const TBytesV& b = Trimmed();
  const TBytesV partial(b.begin(), b.begin() + 65536);
  const TBytesV longer = Pattern(2 * MiB, 3);
  const TBytesV empty;
  const std::vector<TOneFileRow> rows = {
      {"no work file", {{"disk.img", a}}, 0, "", {{"disk.img", a}}},
      {"copy being written", {{"disk.img", a}, {"disk.img.pelmor-tmp", partial}}, 1, "",
       {{"disk.img", a}}},
      {"copy written, swap not begun", {{"disk.img", a}, {"disk.img.pelmor-tmp", b}}, 1, "",
       {{"disk.img", a}}},
      {"original moved aside",
       {{"disk.img.pelmor-old", a}, {"disk.img.pelmor-tmp", b}}, 2, "", {{"disk.img", a}}},
      {"copy in place, original not deleted",
       {{"disk.img", b}, {"disk.img.pelmor-old", a}}, 1, "", {{"disk.img", b}}},
      {"original set aside, nothing else", {{"disk.img.pelmor-old", a}}, 2, "",
       {{"disk.img", a}}},
      // Not states a trim leaves: the file set aside must stay.
      {"disk in place of another size",
       {{"disk.img", longer}, {"disk.img.pelmor-old", a}}, -1,
       "<D>/disk.img is in place, but its virtual size of 2097152 bytes differs from the 1048576 "
       "bytes of <D>/disk.img.pelmor-old, the image it replaced; <D>/disk.img.pelmor-old was left "
       "alone",
       {{"disk.img", longer}, {"disk.img.pelmor-old", a}}},
      {"disk in place that does not open",
       {{"disk.img", empty}, {"disk.img.pelmor-old", a}}, -1,
       "<D>/disk.img is in place but cannot be opened (<D>/disk.img is empty); "
       "<D>/disk.img.pelmor-old, holding the files it replaced, was left alone",
       {{"disk.img", empty}, {"disk.img.pelmor-old", a}}},
      {"original that does not open",
       {{"disk.img", b}, {"disk.img.pelmor-old", empty}}, -1,
       "<D>/disk.img is in place, but <D>/disk.img.pelmor-old, the image it replaced, cannot be "
       "opened to compare them (<D>/disk.img.pelmor-old is empty); <D>/disk.img.pelmor-old was left "
       "alone",
       {{"disk.img", b}, {"disk.img.pelmor-old", empty}}},
      {"image gone, only a copy", {{"disk.img.pelmor-tmp", b}}, 4, "", {}},
      {"swap done, only its record left", {{"disk.img", b}}, 1, "", {{"disk.img", b}},
       TRecord::rAlways},
      // Someone else's disk in place (a restored backup of the same size, say): no work
      // file is deleted, and the message says which file is which.
      {"another disk put in place between the renames",
       {{"disk.img", Pattern(MiB, 7)}, {"disk.img.pelmor-old", a}, {"disk.img.pelmor-tmp", b}}, -1,
       "<D>/disk.img is not the trimmed disk the interrupted trim put there. Nothing was deleted: "
       "the original disk is <D>/disk.img.pelmor-old, the trimmed copy is <D>/disk.img.pelmor-tmp. "
       "Move <D>/disk.img elsewhere and run recover again to get the original back, or, if "
       "<D>/disk.img is the disk you want, delete the work files by hand",
       {{"disk.img", Pattern(MiB, 7)}, {"disk.img.pelmor-old", a}, {"disk.img.pelmor-tmp", b}}},
      // Nor would moving the disk in place away bring anything back: recover would keep the
      // file set aside too, so that is not advised.
      {"copy in place without a record", {{"disk.img", b}, {"disk.img.pelmor-old", a}}, -1,
       "<D>/disk.img is in place, but no swap record (<D>/disk.img.pelmor-swap) shows that it is "
       "the trimmed disk. Nothing was deleted, and moving <D>/disk.img elsewhere would not bring "
       "a disk back: <D>/disk.img.pelmor-old was kept: no swap record (<D>/disk.img.pelmor-swap) "
       "shows that a trim set it aside, so it may hold someone's files. Nothing was changed; move "
       "it elsewhere (or delete it if it is not needed) and run recover again",
       {{"disk.img", b}, {"disk.img.pelmor-old", a}}, TRecord::rNone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TTempDir dir;
    Build(dir.Path(), row.before);
    WriteOneFileRecord(dir.Path(), row.record);
    WriteRunRecord(dir.Path());
    const TTree built = Snapshot(dir.Path());
    const TRecoverOutcome outcome = Recover(dir / "disk.img");
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.message, Expand(row.message, dir.Path()));
    const TTree after = Snapshot(dir.Path());
    EXPECT_TRUE(after == (row.result < 0 ? built : row.after)) << Describe(after);
    if (row.result < 0) {
      EXPECT_EQ(row.after, row.before);  // the row says so too
    }
  }
}

TEST_F(Recovery, OneFileAfterTheUserMovedTheForeignDiskAwayTheOriginalComesBack) {
  // The advice of the refusal, followed: the original returns, the copy goes.
  Build(dir_.Path(), {{"disk.img", Pattern(MiB, 7)},
                      {"disk.img.pelmor-old", Original()},
                      {"disk.img.pelmor-tmp", Trimmed()}});
  WriteOneFileRecord(dir_.Path(), TRecord::rSwapBegun);
  WriteRunRecord(dir_.Path());
  EXPECT_EQ(Recover(dir_ / "disk.img").result, -1);
  std::filesystem::rename(dir_ / "disk.img", dir_ / "elsewhere.img");
  EXPECT_EQ(Recover(dir_ / "disk.img").result, 2);
  EXPECT_TRUE((Snapshot(dir_.Path()) ==
               TTree{{"disk.img", Original()}, {"elsewhere.img", Pattern(MiB, 7)}}));
}

TEST_F(Recovery, ASecondRunAfterAFailureFindsNothingChanged) {
  Build(dir_.Path(), {{"disk.img", Pattern(2 * MiB, 3)}, {"disk.img.pelmor-old", Original()}});
  EXPECT_NE(Recover(dir_ / "disk.img").message, "");
  EXPECT_NE(Recover(dir_ / "disk.img").message, "");
  EXPECT_EQ(test::ReadFileBytes(dir_ / "disk.img.pelmor-old"), Original());
}

TEST_F(Recovery, ThroughASymbolicLinkTheWorkFilesBesideItsTargetAreFound) {
  const std::string real = dir_ / "store";
  Build(real, {{"disk.img.pelmor-old", Original()}, {"disk.img.pelmor-tmp", Trimmed()}});
  WriteRunRecord(real);
  ASSERT_EQ(::symlink((real + "/disk.img").c_str(), (dir_ / "link.img").c_str()), 0);
  EXPECT_EQ(LeftoverOf(dir_ / "link.img"), TLeftover::loBoth);
  EXPECT_EQ(RecoverableFileOf(dir_ / "link.img"), real + "/disk.img.pelmor-old");
  EXPECT_EQ(Recover(dir_ / "link.img").result, 2);
  EXPECT_EQ(test::ReadFileBytes(real + "/disk.img"), Original());
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "link.img").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(PathExists(real + "/disk.img.pelmor-tmp"));
}

// --- several files --------------------------------------------------------------------
// The old disk: disk.img (main, a raw disk that opens), p1, p2. The new disk has the same
// names with other bytes. Swap order: make disk.img.pelmor-old; move disk.img, p1, p2
// into it; write the marker; move p1, p2, then disk.img in; delete the old files (main
// first), remove the old folder; delete the marker, remove the work folder.

const std::vector<std::string> Names = {"disk.img", "p1", "p2"};

TBytesV OldBytes(const std::string& name) {
  return name == "disk.img" ? Original() : Pattern(5000, name == "p1" ? 11 : 12);
}
TBytesV NewBytes(const std::string& name) {
  return name == "disk.img" ? Trimmed() : Pattern(3000, name == "p1" ? 21 : 22);
}

TTree OldDisk() {
  TTree t;
  for (const auto& n : Names) t[n] = OldBytes(n);
  return t;
}
TTree NewDisk() {
  TTree t;
  for (const auto& n : Names) t[n] = NewBytes(n);
  return t;
}

// Where each file of each disk lies: "F" the image's folder, "O" the old folder, "T" the
// work folder, "-" gone. marker: 'y' present. oldFolder/tempFolder: whether they exist.
struct TSeveralRow {
  const char* name;
  const char* oldAt;   // places of disk.img, p1, p2 of the old disk
  const char* newAt;   // places of disk.img, p1, p2 of the new disk
  bool oldFolder;
  bool tempFolder;
  bool marker;
  int result;
};

TTree StateOf(const TSeveralRow& row) {
  TTree t;
  if (row.oldFolder) t["disk.img.pelmor-old"] = FolderMark;
  if (row.tempFolder) t["disk.img.pelmor-tmp"] = FolderMark;
  if (row.marker) t["disk.img.pelmor-tmp/pelmor-commit"] = {};
  for (size_t i = 0; i < Names.size(); ++i) {
    const std::string& n = Names[i];
    switch (row.oldAt[i]) {
      case 'F': t[n] = OldBytes(n); break;
      case 'O': t["disk.img.pelmor-old/" + n] = OldBytes(n); break;
      default: break;
    }
    switch (row.newAt[i]) {
      case 'F': t[n] = NewBytes(n); break;
      case 'T': t["disk.img.pelmor-tmp/" + n] = NewBytes(n); break;
      default: break;
    }
  }
  return t;
}

TEST_F(Recovery, SeveralFilesKillPoints) {
  const std::vector<TSeveralRow> rows = {
      {"copy being written", "FFF", "T--", false, true, false, 1},
      {"copy written", "FFF", "TTT", false, true, false, 1},
      {"old folder made", "FFF", "TTT", true, true, false, 1},
      {"main file set aside", "OFF", "TTT", true, true, false, 2},
      {"two files set aside", "OOF", "TTT", true, true, false, 2},
      {"all set aside, no marker", "OOO", "TTT", true, true, false, 2},
      {"marker written", "OOO", "TTT", true, true, true, 3},
      {"first new piece in", "OOO", "TFT", true, true, true, 3},
      {"every piece in, main file waiting", "OOO", "TFF", true, true, true, 3},
      {"new disk in place", "OOO", "FFF", true, true, true, 1},
      {"old main file deleted", "-OO", "FFF", true, true, true, 1},
      {"old files deleted", "---", "FFF", true, true, true, 1},
      {"old folder removed", "---", "FFF", false, true, true, 1},
      {"marker deleted", "---", "FFF", false, true, false, 1},
      // A rollback retraces these states backwards: new files go back main file first,
      // the marker goes only once every new file is back, then the old files return.
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TTempDir dir;
    Build(dir.Path(), StateOf(row));
    WriteMarkerRecord(dir.Path());
    WriteRunRecord(dir.Path());
    const TRecoverOutcome outcome = Recover(dir / "disk.img");
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.result, row.result);
    const TTree after = Snapshot(dir.Path());
    const TTree& expected = row.result == 3 || row.newAt[0] == 'F' ? NewDisk() : OldDisk();
    EXPECT_TRUE(after == expected) << Describe(after);
  }
}

TEST_F(Recovery, SeveralFilesStatesNoTrimLeavesChangeNothing) {
  struct TRow {
    const char* name;
    TTree state;
    std::string message;  // "<D>" for the folder
    TReasonKind reason;
  };
  TTree subFolder = StateOf({"", "OOO", "TTT", true, true, false, 0});
  subFolder["disk.img.pelmor-old/extra"] = FolderMark;
  TTree inTheWay = StateOf({"", "OOO", "TTT", true, true, false, 0});
  inTheWay["p1"] = Pattern(10, 9);
  TTree noMain = StateOf({"", "OOO", "-TT", true, true, true, 0});
  TTree doesNotOpen = StateOf({"", "OOO", "FFF", true, true, true, 0});
  doesNotOpen["disk.img"] = {};
  TTree oldWithoutMain = StateOf({"", "-OO", "TTT", true, true, false, 0});
  // Every old file aside, new pieces in but the main file still waiting; then the main
  // file's name taken by another disk (after the record was written).
  TTree foreign = StateOf({"", "OOO", "TFF", true, true, true, 0});
  const std::vector<TRow> rows = {
      {"a sub-folder in the old folder", subFolder,
       "<D>/disk.img.pelmor-old holds a folder, extra, which no trim put there; nothing was changed",
       TReasonKind::rkInTheWay},
      {"a foreign file in the way", inTheWay,
       "<D>/p1 is in the way of the file of that name in <D>/disk.img.pelmor-old; nothing was "
       "changed",
       TReasonKind::rkInTheWay},
      {"marker without the main file", noMain,
       "<D>/disk.img.pelmor-tmp does not hold disk.img; nothing was changed", TReasonKind::rkIo},
      {"old folder without the main file", oldWithoutMain,
       "<D>/disk.img.pelmor-old does not hold disk.img; nothing was changed", TReasonKind::rkIo},
      {"new disk that does not open", doesNotOpen,
       "<D>/disk.img is in place but cannot be opened (<D>/disk.img is empty); "
       "<D>/disk.img.pelmor-old, holding the files it replaced, was left alone",
       TReasonKind::rkIo},
      {"another disk put in place while the new files moved in", foreign,
       "<D>/disk.img is not the trimmed disk the interrupted trim put there. Nothing was "
       "deleted: the original disk's files are in <D>/disk.img.pelmor-old, the trimmed disk's "
       "files are in <D>/disk.img.pelmor-tmp. Move <D>/disk.img elsewhere and run recover again "
       "to put the trimmed disk in place, or, if <D>/disk.img is the disk you want, delete the "
       "work files by hand",
       TReasonKind::rkInTheWay},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TTempDir dir;
    Build(dir.Path(), row.state);
    WriteMarkerRecord(dir.Path());
    WriteRunRecord(dir.Path());
    if (row.name == std::string("another disk put in place while the new files moved in"))
      test::WriteFileBytes(dir / "disk.img", Pattern(MiB, 7));
    const TTree built = Snapshot(dir.Path());
    const TRecoverOutcome outcome = Recover(dir / "disk.img");
    EXPECT_EQ(outcome.message, Expand(row.message, dir.Path()));
    EXPECT_EQ(outcome.reason, row.reason);
    EXPECT_TRUE(Snapshot(dir.Path()) == built) << Describe(Snapshot(dir.Path()));
  }
}

TEST_F(Recovery, SeveralFilesAfterTheUserMovedTheForeignDiskAwayTheTrimmedDiskGoesInPlace) {
  // Past its marker the swap goes forward: the advice says so, and following it finishes
  // the trim rather than giving the original back.
  Build(dir_.Path(), StateOf({"", "OOO", "TFF", true, true, true, 0}));
  WriteMarkerRecord(dir_.Path());
  WriteRunRecord(dir_.Path());
  test::WriteFileBytes(dir_ / "disk.img", Pattern(MiB, 7));
  const TRecoverOutcome refused = Recover(dir_ / "disk.img");
  EXPECT_EQ(refused.result, -1);
  EXPECT_NE(refused.message.find("run recover again to put the trimmed disk in place"),
            std::string::npos)
      << refused.message;
  std::filesystem::rename(dir_ / "disk.img", dir_ / "elsewhere.img");
  EXPECT_EQ(Recover(dir_ / "disk.img").result, 3);
  TTree expected = NewDisk();
  expected["elsewhere.img"] = Pattern(MiB, 7);
  EXPECT_TRUE(Snapshot(dir_.Path()) == expected) << Describe(Snapshot(dir_.Path()));
}

TEST_F(Recovery, ImageMissingWithoutAnythingSetAsideRemovesTheWorkFolder) {
  Build(dir_.Path(), StateOf({"", "---", "TTT", true, true, false, 0}));
  WriteRunRecord(dir_.Path());
  EXPECT_EQ(Recover(dir_ / "disk.img").result, 4);
  EXPECT_TRUE(Snapshot(dir_.Path()).empty());
}

// A file or folder under the work copy's name is someone's own unless a record shows a
// run of ours made it: then it is kept, nothing changes, and the message names it.
TEST_F(Recovery, AWorkCopyNoRecordProvesIsKept) {
  const TBytesV data = Pattern(5000, 4);
  TRunRecordContent pending;  // made, the copy not yet named
  TRunRecordContent other;    // names a file that is not there any more
  other.Named = true;
  other.Device = 1;
  other.Inode = 2;
  const std::string noRecord = "no record of a trim (<D>/disk.img.pelmor-run) shows that a "
                               "trim wrote it";
  struct TRow {
    const char* name;
    TTree state;
    const TRunRecordContent* record;
    std::string why;  // empty: the copy is the run's and goes (result 1)
  };
  const std::vector<TRow> rows = {
      {"a user's folder at the work name",
       {{"disk.img", Original()}, {"disk.img.pelmor-tmp/mine.txt", data},
        {"disk.img.pelmor-tmp/more.txt", data}},
       nullptr, noRecord},
      {"a user's file at the work name, the image gone", {{"disk.img.pelmor-tmp", data}},
       nullptr, noRecord},
      {"a record that names another file",
       {{"disk.img", Original()}, {"disk.img.pelmor-tmp/mine.txt", data}}, &other,
       "the record of a trim (<D>/disk.img.pelmor-run) names another file"},
      {"a record that names nothing, and a copy with data",
       {{"disk.img", Original()}, {"disk.img.pelmor-tmp", data}}, &pending,
       "the record of a trim (<D>/disk.img.pelmor-run) names no copy, and it holds data"},
      {"a record that names nothing, and an empty copy",
       {{"disk.img", Original()}, {"disk.img.pelmor-tmp", {}}}, &pending, ""},
      {"a record that names nothing, and an empty folder",
       {{"disk.img", Original()}, {"disk.img.pelmor-tmp", FolderMark}}, &pending, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TTempDir dir;
    Build(dir.Path(), row.state);
    if (row.record) WriteText(dir / "disk.img.pelmor-run", FormatRunRecord(*row.record));
    const TTree built = Snapshot(dir.Path());
    const TRecoverOutcome outcome = Recover(dir / "disk.img");
    if (row.why.empty()) {
      EXPECT_EQ(outcome.message, "");
      EXPECT_EQ(outcome.result, 1);
      EXPECT_TRUE((Snapshot(dir.Path()) == TTree{{"disk.img", Original()}}));
      continue;
    }
    EXPECT_EQ(outcome.message,
              Expand("<D>/disk.img.pelmor-tmp was kept: " + row.why +
                         ", so it may hold someone's files. Nothing was changed; move it "
                         "elsewhere (or delete it if it is not needed) and run recover again",
                     dir.Path()));
    EXPECT_EQ(outcome.reason, TReasonKind::rkInTheWay);
    EXPECT_TRUE(Snapshot(dir.Path()) == built) << Describe(Snapshot(dir.Path()));
  }
}

TEST_F(Recovery, RunRecordsReadBackAndCutOnesAreNone) {
  TRunRecordContent named;
  named.Named = true;
  named.Device = 66306;
  named.Inode = 1234567;
  for (const TRunRecordContent& content : {TRunRecordContent{}, named}) {
    const std::string text = FormatRunRecord(content);
    TRunRecordContent back;
    ASSERT_TRUE(ParseRunRecord(text, back));
    EXPECT_EQ(back.Named, content.Named);
    EXPECT_EQ(back.Device, content.Device);
    EXPECT_EQ(back.Inode, content.Inode);
    for (size_t cut = 0; cut < text.size(); ++cut)
      EXPECT_FALSE(ParseRunRecord(text.substr(0, cut), back)) << cut;
    EXPECT_FALSE(ParseRunRecord(text + "x", back));
  }
  TRunRecordContent back;
  EXPECT_FALSE(ParseRunRecord("pelmor swap record 1\nend\n", back));
}

TEST_F(Recovery, RecoverableFileFollowsTheMarker) {
  Build(dir_.Path(), StateOf({"", "OOO", "TTT", true, true, false, 0}));
  EXPECT_EQ(RecoverableFileOf(dir_ / "disk.img"), dir_ / "disk.img.pelmor-old/disk.img");
  test::WriteFileBytes(dir_ / "disk.img.pelmor-tmp/pelmor-commit", {});
  EXPECT_EQ(RecoverableFileOf(dir_ / "disk.img"), dir_ / "disk.img.pelmor-tmp/disk.img");
  EXPECT_EQ(RecoverableFileOf(dir_ / "other.img"), "");
}

TEST_F(Recovery, ListFolderFilesOfAFileOrNothingIsEmpty) {
  test::WriteFileBytes(dir_ / "file", {1});
  EXPECT_TRUE(ListFolderFiles(dir_ / "file").empty());
  EXPECT_TRUE(ListFolderFiles(dir_ / "missing").empty());
}

TEST_F(Recovery, FailedStepsNameTheirVerb) {
  try {
    RunStepOrFail(TSwapStep::ssMove, dir_ / "missing", dir_ / "target");
    FAIL() << "no error";
  } catch (const EIOError& e) {
    EXPECT_EQ(e.Message(), "Cannot move " + (dir_ / "missing") + " to " + (dir_ / "target") +
                               ": No such file or directory");
  }
  test::WriteFileBytes(dir_ / "target", {1});
  try {
    RunStepOrFail(TSwapStep::ssMove, dir_ / "missing", dir_ / "target");
    FAIL() << "no error";
  } catch (const EIOError& e) {
    EXPECT_EQ(e.Message(), "Cannot move " + (dir_ / "missing") + " to " + (dir_ / "target") +
                               ": " + (dir_ / "target") + " is in the way");
  }
  try {
    RunStepOrFail(TSwapStep::ssRemoveFolder, dir_.Path(), "");
    FAIL() << "no error";
  } catch (const EIOError& e) {
    EXPECT_EQ(e.Message(), "Cannot remove the folder " + dir_.Path() + ": Directory not empty");
  }
}

}  // namespace
}  // namespace pelmor
