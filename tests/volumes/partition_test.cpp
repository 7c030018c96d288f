/*
 * Checks the rules for adding partitions to a disk layout and the texts shown for their types.
 * Entry builds one partition and AddAll feeds a list of them to AddPartition, so a table case
 * states a whole layout and the error expected from it. Parents are named by the 1-based number an
 * earlier entry received, with 0 for none, so the order of entries within a case matters.
 */
#include "engine/volumes/partition.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/errors.h"

namespace pelmor {
namespace {

// The parent and virtual flag are set after InitPartition, so nothing it writes can replace them.
TPartition Entry(int64_t start, int64_t length, int32_t parent = 0, bool isVirtual = false) {
  TPartition p;
  InitPartition(p, start, length);
  p.Parent = parent;
  p.Virtual = isVirtual;
  return p;
}

// Adds the entries in order; returns the message and class of the first error, or "".
std::string AddAll(TDiskLayout& layout, std::vector<TPartition> entries, std::string* kind = nullptr) {
  try {
    // A throw leaves the loop, so entries after the refused one are not tried. On success kind is
    // left untouched, which is why callers expect it to stay empty.
    for (TPartition& p : entries) AddPartition(layout, p);
  } catch (const EDeclined& e) {
    if (kind) *kind = "declined/" + std::to_string(static_cast<int>(e.Reason()));
    return e.Message();
  } catch (const EParseError& e) {
    if (kind) *kind = "parse";
    return e.Message();
  } catch (const EPmrError& e) {
    // Handlers are tried in order, so this one gets just the errors that the two above did not
    // match.
    if (kind) *kind = "other";
    return e.Message();
  }
  return "";
}

// Ranges are half-open: 512+512 ends at 1024, where the next primary may start. In the GPT case
// entry 3 starts at 11776 while entry 2 ends at 12288, so they share 512 bytes. The overflow case
// starts 5 bytes inside entry 1, whose start plus length exceeds INT64_MAX, so the overlap has to
// be found without trusting that sum.
TEST(AddPartition, TableOfLayouts) {
  // The cases keep c_str() pointers into this string, so it must outlive the table.
  const std::string declinedDamaged =
      "declined/" + std::to_string(static_cast<int>(TReasonKind::rkDamaged));
  struct Case {
    const char* what;
    TPartitionScheme scheme;
    std::vector<TPartition> entries;
    const char* kind;
    const char* message;
  } cases[] = {
      {"touching primaries", TPartitionScheme::psMbr, {Entry(512, 512), Entry(1024, 512)}, "", ""},
      {"overlap by one sector", TPartitionScheme::psGpt,
       {Entry(0, 4096), Entry(8192, 4096), Entry(8192 + 4096 - 512, 1024)}, declinedDamaged.c_str(),
       "GPT partitions 2 and 3 overlap"},
      {"same start", TPartitionScheme::psMbr, {Entry(512, 512), Entry(512, 1)},
       declinedDamaged.c_str(), "MBR partitions 1 and 2 overlap"},
      {"LVM pieces inside their parent", TPartitionScheme::psMbr,
       {Entry(0, 1000), Entry(0, 500, 1), Entry(500, 500, 1)}, "", ""},
      {"overlapping pieces of one parent", TPartitionScheme::psMbr,
       {Entry(0, 1000), Entry(0, 500, 1), Entry(499, 10, 1)}, declinedDamaged.c_str(),
       "MBR partitions 2 and 3 overlap"},
      {"pieces of different parents are no siblings", TPartitionScheme::psMbr,
       {Entry(0, 1000), Entry(1000, 1000), Entry(0, 1000, 1), Entry(1000, 1000, 2)}, "", ""},
      {"piece outside its parent", TPartitionScheme::psMbr,
       {Entry(0, 1000), Entry(900, 200, 1)}, "parse", "Volume 2 lies outside partition 1"},
      {"thin volume larger than its pool", TPartitionScheme::psMbr,
       {Entry(0, 1000), Entry(0, 1 << 30, 1, true), Entry(0, 1 << 30, 1, true)}, "", ""},
      {"virtual volume without parent", TPartitionScheme::psMbr, {Entry(0, 10, 0, true)}, "other",
       "Virtual volume 1 nests in nothing"},
      {"parent that does not exist", TPartitionScheme::psMbr, {Entry(0, 10), Entry(0, 5, 2)},
       "other", "Partition 2 nests in a partition that does not exist"},
      {"negative parent", TPartitionScheme::psMbr, {Entry(0, 5, -1)}, "other",
       "Partition 1 nests in a partition that does not exist"},
      {"range whose end overflows", TPartitionScheme::psGpt,
       {Entry(INT64_MAX - 10, INT64_MAX), Entry(INT64_MAX - 5, 1)}, declinedDamaged.c_str(),
       "GPT partitions 1 and 2 overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDiskLayout layout;
    layout.Scheme = c.scheme;
    std::string kind;
    // AddAll takes the entries by value, so numbers assigned by AddPartition do not reach the case
    // table.
    EXPECT_EQ(AddAll(layout, c.entries, &kind), c.message);
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(AddPartition, NumbersEntriesAndCapsTheListAt1024) {
  TDiskLayout layout;
  layout.Scheme = TPartitionScheme::psGpt;
  for (int i = 0; i < MaxPartitions; ++i) {
    // Entry i starts where entry i-1 ends, so no overlap can stop the loop early.
    TPartition p = Entry(i * 512LL, 512);
    AddPartition(layout, p);
    // AddPartition writes the assigned number back into the caller's partition.
    ASSERT_EQ(p.Index, i + 1);
  }
  EXPECT_EQ(layout.Partitions.back().Index, 1024);
  // The 1024 entries end at byte 524288, far below 1 << 30, so the cap is the one reason left to
  // refuse this entry.
  TPartition extra = Entry(1 << 30, 512);
  try {
    AddPartition(layout, extra);
    FAIL() << "1025th entry accepted";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), "More than 1024 partitions");
  }
  // A refused entry must leave the list as it was.
  EXPECT_EQ(layout.Partitions.size(), 1024u);
}

TEST(PartitionTypeText, SchemePrefixOnlyForTableEntries) {
  TPartition bare = Entry(0, 1);
  bare.TypeText = "Volume without partition table";
  EXPECT_EQ(PartitionTypeText(bare), "Volume without partition table");

  TPartition mbr = Entry(0, 1);
  mbr.Scheme = TPartitionScheme::psMbr;
  mbr.TypeText = MbrTypeName(0x07);
  EXPECT_EQ(PartitionTypeText(mbr), "MBR: Basic data");
  mbr.TypeText = MbrTypeName(0x9C);
  EXPECT_EQ(PartitionTypeText(mbr), "MBR: Unknown (0x9C)");
  mbr.TypeText = MbrTypeName(0x83);
  EXPECT_EQ(PartitionTypeText(mbr), "MBR: Linux");
  EXPECT_EQ(MbrTypeName(0x0F), "Extended");
  // Unknown types print as two upper-case hex digits, so 0x0A keeps its leading zero.
  EXPECT_EQ(MbrTypeName(0x0A), "Unknown (0x0A)");

  TPartition gpt = Entry(0, 1);
  gpt.Scheme = TPartitionScheme::psGpt;
  // 0FC63DAF-8483-4772-8E79-3D69D8477DE4
  gpt.TypeText = GptTypeName(TGuid{0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}});
  EXPECT_EQ(PartitionTypeText(gpt), "GPT: Linux");
  EXPECT_EQ(GptTypeName(TGuid{0x48465300, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}}),
            "Apple HFS+");
  // The first two bytes of D4 form the fourth group, 0102, and the other six form the last.
  EXPECT_EQ(GptTypeName(TGuid{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}),
            "Unknown {12345678-9ABC-DEF0-0102-030405060708}");
}

TEST(IsExtendedType, ThreeTypes) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int t = 0; t < 256; ++t)
    EXPECT_EQ(IsExtendedType(static_cast<uint8_t>(t)), t == 0x05 || t == 0x0F || t == 0x85) << t;
}

}  // namespace
}  // namespace pelmor
