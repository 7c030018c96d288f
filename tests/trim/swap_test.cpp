// The swap record: what the recovery reads to tell the disk in place from a stranger. A
// record cut short by a kill, or not ours, must never pass for a whole one.
#include "engine/trim/swap.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace pelmor
