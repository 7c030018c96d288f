/*
 * Checks the table that maps names to integer ids and back. Built-in names have fixed ids that
 * must agree with the psid_ constants, and later names take the next free id. The table outlives
 * each test, so the tests that count names read NameCount() first and compare against that instead
 * of a fixed total.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavra/base/stringid.h"

namespace tavra {
namespace {

TEST(InternedNames, FixedIdsOfTheBuiltInNames) {
  struct Case {
    const char* name;
    int32_t id;
  };
  const Case cases[] = {
      {"a", 0},          {"div", 37},   {"annotation-xml", 151}, {"-tag-before", 152}, {"-tag-after", 153},
      {"before", 154},   {"root", 156}, {"hover", 171},          {"focus-within", 176}, {"empty", 177},
      {"background", 178}, {"-tavra-border-spacing-x", 196}, {"color", 268}, {"counter-increment", 338},
      {"deg", 339},      {"monochrome", 380},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringToId(c.name), c.id) << c.name;
    EXPECT_EQ(IdToString(c.id), c.name);
  }
  EXPECT_EQ(psid_div, 37);
  EXPECT_EQ(psid__tavra_border_spacing_x, 196);
  // Built-in ids run from 0 to 380 (monochrome), so the count 381 is also the first id after them,
  // which EmptyNameId takes.
  EXPECT_EQ(psid_BuiltInCount, 381);
  EXPECT_EQ(EmptyNameId, 381);
  EXPECT_EQ(UniversalNameId, 382);
  EXPECT_EQ(BuiltInName(psid_focus_within), "focus-within");
}

TEST(InternedNames, CaseFoldingAndCustomProperties) {
  EXPECT_EQ(StringToId("DIV"), 37);
  EXPECT_EQ(StringToId("div"), 37);
  const int32_t mixed = StringToId("--Main-Color");
  const int32_t lower = StringToId("--main-color");
  EXPECT_NE(mixed, lower);
  EXPECT_EQ(IdToString(mixed), "--Main-Color");
  // Two characters are no custom property: folded like any other name.
  EXPECT_FALSE(IsCssPropertyName("--"));
  EXPECT_EQ(IdToString(StringToId("-X")), "-x");
  // Only ASCII letters fold: B becomes b, while the bytes of Ä stay as they are.
  EXPECT_EQ(StringToId("ÄB"), StringToId("Äb"));
  EXPECT_EQ(IdToString(StringToId("ÄB")), "Äb");
}

TEST(InternedNames, NewNamesGetTheNextIdAndOutOfRangeIdsAreEmpty) {
  // The name below must be new to the table, or InternName would return its old id and the count
  // would not rise.
  const int32_t before = NameCount();
  const int32_t id = InternName("a-name-never-seen-before");
  EXPECT_EQ(id, before);
  EXPECT_EQ(InternName("a-name-never-seen-before"), id);
  EXPECT_EQ(NameCount(), before + 1);
  EXPECT_EQ(IdToString(-1), "");
  // Valid ids end at NameCount() - 1, so the count itself is the first one out of range.
  EXPECT_EQ(IdToString(NameCount()), "");
}

// Past several growths of the table, every name keeps its id, the built-in ones too, and
// names that differ only late or only in case stay apart.
TEST(InternedNames, ThousandsOfNewNamesKeepTheirIds) {
  const int32_t first = NameCount();
  constexpr int kNames = 40000;
  std::vector<int32_t> ids;
  for (int i = 0; i < kNames; ++i) ids.push_back(InternName("grow-" + std::to_string(i) + (i % 2 ? "A" : "a")));
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "grow-" + std::to_string(i) + (i % 2 ? "A" : "a");
    // ASSERT stops at the first wrong id instead of reporting up to 40000 failures.
    ASSERT_EQ(ids[static_cast<size_t>(i)], first + i) << name;
    ASSERT_EQ(InternName(name), first + i) << name;
    ASSERT_EQ(IdToString(first + i), name);
  }
  EXPECT_EQ(NameCount(), first + kNames);
  // The loop interned grow-1A (odd numbers end in A), but grow-1a is new here and adds an entry,
  // so this must follow the count check.
  EXPECT_NE(InternName("grow-1a"), InternName("grow-1A"));
  EXPECT_EQ(StringToId("DIV"), psid_div);
  EXPECT_TRUE(IsCssPropertyName("Color"));
}

TEST(InternedNames, PropertyNames) {
  EXPECT_TRUE(IsCssPropertyName("COLOR"));
  EXPECT_TRUE(IsCssPropertyName("--x"));
  // The ids of div (37) and deg (339) lie on either side of color (268).
  EXPECT_FALSE(IsCssPropertyName("deg"));
  EXPECT_FALSE(IsCssPropertyName("div"));
  const int32_t count = NameCount();
  EXPECT_FALSE(IsCssPropertyName("not-a-property-at-all"));
  EXPECT_EQ(NameCount(), count);  // asking does not intern
}

}  // namespace
}  // namespace tavra
