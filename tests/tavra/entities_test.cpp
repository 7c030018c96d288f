/*
 * Checks character references at three levels: the generated name table, the remapping of numeric
 * references, and the tokenizer call that consumes a reference from its input. The last also
 * covers how far the input position moves, found by reading the remaining bytes back as text.
 */
#include <gtest/gtest.h>

#include "tavra/dom/htmlentities.h"
#include "tavra/dom/tokenizer.h"

namespace tavra {
namespace {

TEST(CharacterReferences, GeneratedTableHasTheShapeOfTheStandardList) {
  EXPECT_EQ(EntityRowCount(), 2125);
  EXPECT_EQ(LegacyEntityCount(), 106);
  int twoCodePoints = 0;
  size_t longest = 0;
  for (int32_t i = 0; i < EntityRowCount(); ++i) {
    // In the table a second code point of 0 means there is none; the tokenizer's result uses -1
    // for that instead.
    if (EntityRowData(i).CodePoint2 != 0) ++twoCodePoints;
    longest = std::max(longest, EntityRowName(i).size());
    if (i > 0) {
      // Strictly ascending order also rules out duplicate names.
      EXPECT_LT(EntityRowName(i - 1), EntityRowName(i));
    }
  }
  EXPECT_EQ(twoCodePoints, 93);
  EXPECT_EQ(longest, 31u);
  TTavraEntityData data;
  ASSERT_TRUE(LookupEntity("NotEqualTilde", data));
  EXPECT_EQ(data.CodePoint1, 0x2242);
  EXPECT_EQ(data.CodePoint2, 0x338);
  EXPECT_TRUE(IsLegacyEntity("yuml"));
  EXPECT_FALSE(IsLegacyEntity("notin"));
}

// Values from 0x80 to 0x9F follow windows-1252 where it has a character, so 0x81 stays as it is.
// Zero, surrogates and values above 0x10FFFF become U+FFFD.
TEST(CharacterReferences, NumericRemapping) {
  EXPECT_EQ(MapNumericReference(0x80), 0x20AC);
  EXPECT_EQ(MapNumericReference(0x81), 0x81);
  EXPECT_EQ(MapNumericReference(0x9F), 0x178);
  EXPECT_EQ(MapNumericReference(0), 0xFFFD);
  EXPECT_EQ(MapNumericReference(0xD800), 0xFFFD);
  EXPECT_EQ(MapNumericReference(0x110000), 0xFFFD);
  EXPECT_EQ(MapNumericReference(13), 13);
}

// A first of -1 means no reference was recognised, and then consumed must be 0.
struct RefCase {
  const char* afterAmpersand;
  bool inAttribute;
  int32_t first, second;
  int consumed;  // bytes after the "&"
};

// Without a full match the longest legacy prefix counts: "notit;" yields the not sign and leaves
// "it;". In an attribute, a letter or "=" after an unterminated name cancels the match. The
// eleven-digit number exceeds 32 bits and must still give U+FFFD.
TEST(CharacterReferences, ConsumedInOneCall) {
  const RefCase cases[] = {
      {"amp;", false, '&', -1, 4},       {"AMP;", false, '&', -1, 4},
      {"amp", false, '&', -1, 3},        {"Amp;", false, -1, -1, 0},
      {"notin;", false, 0x2209, -1, 6},  {"notit;", false, 0xAC, -1, 3},
      {"notin", false, 0xAC, -1, 3},     {"ampx", false, '&', -1, 3},
      {"ampx", true, -1, -1, 0},         {"amp=", true, -1, -1, 0},
      {"amp;x", true, '&', -1, 4},       {"#65;", false, 'A', -1, 4},
      {"#x41", false, 'A', -1, 4},       {"#X41;", false, 'A', -1, 5},
      {"#;", false, -1, -1, 0},          {"#x;", false, -1, -1, 0},
      {"#xg", false, -1, -1, 0},         {"#0;", false, 0xFFFD, -1, 3},
      {"#xD800;", false, 0xFFFD, -1, 7}, {"#x110000;", false, 0xFFFD, -1, 9},
      {"#99999999999;", false, 0xFFFD, -1, 13}, {"#128;", false, 0x20AC, -1, 5},
      {"#x81;", false, 0x81, -1, 5},     {"#13;", false, 13, -1, 4},
      {"fjlig;", false, 'f', 'j', 6},    {" x", false, -1, -1, 0},
      {";", false, -1, -1, 0},           {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", false, -1, -1, 0},
      {"CounterClockwiseContourIntegral;", false, 0x2233, -1, 32},
  };
  for (const auto& c : cases) {
    // A marker byte after the reference shows how much was consumed.
    TTavraTokenizer tokenizer(std::string(c.afterAmpersand) + "\x01");
    auto result = tokenizer.ConsumeCharacterReference(-1, c.inAttribute);
    EXPECT_EQ(result.first, c.first) << c.afterAmpersand;
    EXPECT_EQ(result.second, c.second) << c.afterAmpersand;
    // Read the rest as text to see where the position was left.
    int consumed = 0;
    std::string rest = std::string(c.afterAmpersand) + "\x01";
    std::string seen;
    for (;;) {
      auto t = tokenizer.NextToken();
      if (t.Kind == TTavraTokenKind::tkEndOfFile) break;
      seen += t.Data;
    }
    // For "notit;" the input is 7 bytes with the marker and 4 are read back, so 3 were consumed.
    // This holds because no leftover contains "<" or "&", which would not come back as plain text.
    consumed = static_cast<int>(rest.size() - seen.size());
    EXPECT_EQ(consumed, c.consumed) << c.afterAmpersand << " left " << seen;
  }
}

}  // namespace
}  // namespace tavra
