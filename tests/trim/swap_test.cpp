// The swap record: what the recovery reads to tell the disk in place from a stranger. A
// record cut short by a kill, or not ours, must never pass for a whole one.
#include "engine/trim/swap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

TSwapRecord SampleRecord() {
  TSwapRecord record;
  record.Original = {"", true, 2049, 131073, 16777216, 1765000000, 123456789};
  record.Trimmed = {"", true, 2049, 131074, 4194304, 1765000100, 5};
  return record;
}

TEST(SwapRecord, ReadsBackWhatItWrote) {
  TSwapRecord parsed;
  ASSERT_TRUE(ParseSwapRecord(FormatSwapRecord(SampleRecord()), parsed));
  const TSwapRecord expected = SampleRecord();
  for (const auto& [a, b] : {std::pair{parsed.Original, expected.Original},
                             std::pair{parsed.Trimmed, expected.Trimmed}}) {
    EXPECT_TRUE(SameStamp(a, b));
    EXPECT_EQ(a.Device, b.Device);
    EXPECT_EQ(a.Inode, b.Inode);
  }
}

TEST(SwapRecord, ACutOrForeignRecordIsNoRecord) {
  const std::string whole = FormatSwapRecord(SampleRecord());
  TSwapRecord parsed;
  // Every length a kill can leave, the empty marker of an older run included.
  for (size_t length = 0; length < whole.size(); ++length)
    EXPECT_FALSE(ParseSwapRecord(whole.substr(0, length), parsed)) << length;
  const std::vector<std::string> foreign = {
      whole + "x\n",
      "pelmor swap record 2\n" + whole.substr(whole.find('\n') + 1),
      [&] {
        std::string t = whole;
        t.replace(t.find("trimmed"), 7, "trimmee");
        return t;
      }(),
      [&] {
        std::string t = whole;
        t.replace(t.find(" 4194304 "), 9, " -4194304 ");
        return t;
      }(),
      [&] {
        std::string t = whole;
        t.insert(t.find('\n', t.find("original")), " 7");
        return t;
      }(),
  };
  for (const auto& text : foreign) EXPECT_FALSE(ParseSwapRecord(text, parsed)) << text;
}

TEST(SwapRecord, AFileTooLargeOrMissingIsNoRecord) {
  test::TTempDir dir;
  TSwapRecord parsed;
  EXPECT_FALSE(ReadSwapRecord(dir / "missing", parsed));
  std::string text = FormatSwapRecord(SampleRecord());
  test::WriteFileBytes(dir / "record", std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_TRUE(ReadSwapRecord(dir / "record", parsed));
  text += std::string(5000, ' ');
  test::WriteFileBytes(dir / "big", std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_FALSE(ReadSwapRecord(dir / "big", parsed));
}

// A file at a record's name is deleted as ours only when it is one of our records (or the
// empty file a kill leaves between making a record and writing it).
TEST(SwapRecord, OnlyOurOwnRecordsMayGo) {
  test::TTempDir dir;
  const std::string swap = FormatSwapRecord(SampleRecord());
  TRunRecordContent named;
  named.Named = true;
  named.Device = 2049;
  named.Inode = 77;
  const std::string run = FormatRunRecord(named);
  const std::string pending = FormatRunRecord({});
  struct TRow {
    const char* name;
    std::string text;  // "<folder>" a folder, "<link>" a link to a whole swap record
    bool asSwap;
    bool asRun;
  };
  const std::vector<TRow> rows = {
      {"a swap record", swap, true, false},
      {"a run record naming its copy", run, false, true},
      {"a run record naming nothing yet", pending, false, true},
      {"an empty file", "", true, true},
      {"a user's notes", "my notes\n", false, false},
      {"a swap record cut short", swap.substr(0, swap.size() - 2), false, false},
      {"a run record with more after it", run + "my notes\n", false, false},
      {"a folder", "<folder>", false, false},
      {"a link to a record", "<link>", false, false},
  };
  test::WriteFileBytes(dir / "target", std::vector<uint8_t>(swap.begin(), swap.end()));
  EXPECT_TRUE(IsOwnRecordFile(dir / "missing", false));
  EXPECT_TRUE(IsOwnRecordFile(dir / "missing", true));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir / "record";
    std::filesystem::remove_all(path);
    if (row.text == "<folder>")
      std::filesystem::create_directory(path);
    else if (row.text == "<link>")
      std::filesystem::create_symlink(dir / "target", path);
    else
      test::WriteFileBytes(path, std::vector<uint8_t>(row.text.begin(), row.text.end()));
    EXPECT_EQ(IsOwnRecordFile(path, false), row.asSwap);
    EXPECT_EQ(IsOwnRecordFile(path, true), row.asRun);
    EXPECT_TRUE(PathExists(path));  // asking deletes nothing
  }
}

// A file of someone's at the swap record's name, met when the swap is about to begin: it
// is kept, the destination is untouched, and the trimmed copy is kept when replacing (the
// copy over an output deletes it).
TEST(SwapOneFile, ASwapRecordNameTakenByAnotherFileStopsTheSwap) {
  const std::vector<uint8_t> notes = {'m', 'y', ' ', 'n', 'o', 't', 'e', 's'};
  for (const bool replacing : {true, false}) {
    SCOPED_TRACE(replacing ? "replacing" : "copy over an output");
    test::TTempDir dir;
    const std::string disk = dir / "d.img";
    test::WriteFileBytes(disk, {1, 2, 3});
    test::WriteFileBytes(disk + ".pelmor-tmp", {4, 5});
    test::WriteFileBytes(disk + ".pelmor-swap", notes);
    try {
      (void)SwapOneFile(disk, StampOf(disk), replacing, {});
      ADD_FAILURE() << "swapped";
    } catch (const EPmrError& e) {
      EXPECT_EQ(e.Reason(), TReasonKind::rkInTheWay);
      EXPECT_EQ(e.Message().rfind(disk + ".pelmor-swap is in the way and is not a record of ours", 0),
                0u)
          << e.Message();
    }
    EXPECT_EQ(test::ReadFileBytes(disk + ".pelmor-swap"), notes);
    EXPECT_EQ(test::ReadFileBytes(disk), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(PathExists(disk + ".pelmor-tmp"), replacing);
    EXPECT_FALSE(PathExists(disk + ".pelmor-old"));
  }
}

}  // namespace
}  // namespace pelmor
