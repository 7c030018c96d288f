/*
 * Checks the small value records used for layout (rectangles, containing blocks, typed lengths)
 * and the string helpers. Each test builds its own values and compares exact results, many of them
 * chosen at a boundary such as an edge, a tie or a missing match.
 */
#include <gtest/gtest.h>

#include "tavra/base/strutils.h"
#include "tavra/base/types.h"

namespace tavra {
namespace {

TEST(TavraRecords, RectangleEdgesAndRounding) {
  const auto r = MakePosition(10, 20, 30, 40);
  EXPECT_TRUE(r.Contains(10, 20));
  // The rectangle covers x from 10 up to but not including 10 + 30 = 40.
  EXPECT_FALSE(r.Contains(40, 20));
  EXPECT_FALSE(r.Contains(10, 60));
  EXPECT_TRUE(r.Intersects(40, 20, 5, 5));  // shares an edge
  EXPECT_FALSE(r.Intersects(41, 20, 5, 5));
  TTavraPosition p = MakePosition(0.5f, 2.5f, 1.0f, 1.0f);
  // Edges are rounded, not sizes, and ties go to the even number: 0.5 becomes 0 and 1.5 becomes 2,
  // so the width grows from 1 to 2.
  p.RoundToPixels();
  EXPECT_EQ(p.X, 0.0f);
  EXPECT_EQ(p.Width, 2.0f);  // 1.5 rounds to 2
  EXPECT_EQ(p.Y, 2.0f);
  EXPECT_EQ(p.Height, 2.0f);  // 3.5 rounds to 4
  TTavraPosition g = r;
  // The first two amounts are horizontal, the last two vertical: 30 + 1 + 2 = 33 and 40 + 3 + 4 =
  // 47.
  g.Grow({1, 2, 3, 4});
  EXPECT_EQ(g.X, 9);
  EXPECT_EQ(g.Width, 33);
  EXPECT_EQ(g.Height, 47);
  g.Shrink({1, 2, 3, 4});
  EXPECT_EQ(g.Y, 20);
  EXPECT_EQ(g.Width, 30);
}

TEST(TavraRecords, ContainingBlockKeepsTheRenderWidthDifference) {
  TTavraContainingBlock cb;
  cb.Init();
  EXPECT_EQ(cb.Width.Kind, 2);
  EXPECT_EQ(cb.MaxHeight.Kind, 3);
  cb.Width.Value = 800;
  cb.RenderWidth.Value = 780;
  cb.SizeMode = 4 | 1;
  const auto narrow = cb.WithWidth(8, 600);
  // The difference 780 - 800 = -20 is carried over to the new width: 600 - 20 = 580.
  EXPECT_EQ(narrow.RenderWidth.Value, 580);
  // Bit 4 survives, bit 1 is replaced by the 8 passed in.
  EXPECT_EQ(narrow.SizeMode, 8u | 4u);
  const auto sized = cb.WithSize(0, 500, 90);
  EXPECT_EQ(sized.Height.Value, 90);
  EXPECT_EQ(sized.Width.Kind, 2);
}

TEST(TavraRecords, TypedSingleResolvesFromEitherEnd) {
  TTavraTypedSingle t;
  t.InitKind1(5);
  EXPECT_EQ(t.Resolve(100), 5);
  t.Update(7, 9);
  EXPECT_EQ(t.Value(), -7);
  t.Init(10, 2);
  // Measured from the far end: 100 - 10.
  EXPECT_EQ(t.Resolve(100), 90);
  t.Update(7, 9);
  EXPECT_EQ(t.Value(), 9);
  float size = 50;
  t.SetValue(30);
  // Lowers the argument from 50 to 30; t itself is the limit.
  t.ClampToMax(size);
  EXPECT_EQ(size, 30);
}

TEST(TavraRecords, BinaryContentLooksOnlyAtTheFirst4096Bytes) {
  std::string text(5000, 'a');
  text[4500] = '\0';
  EXPECT_FALSE(IsBinaryContent(text));
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  EXPECT_TRUE(IsBinaryContent(std::string("\0abc", 4)));
  EXPECT_FALSE(IsBinaryContent("a\tb\nc\rd\ve\ff"));
  EXPECT_TRUE(IsBinaryContent("a\x1b[31m"));
}

TEST(TavraStrings, SplitTokensKeepsGroupsInsideTokens) {
  std::vector<std::string> list;
  SplitTokens("a b \"c d\"", list, " \n\r\t\f", "", "\"");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "\"c d\""}));
  list.clear();
  SplitTokens("f(a, b) c", list, " ", "", "(");
  EXPECT_EQ(list, (std::vector<std::string>{"f(a, b)", "c"}));
  list.clear();
  SplitTokens("x (unterminated y", list, " ", "", "(");
  EXPECT_EQ(list, (std::vector<std::string>{"x", "(unterminated y"}));
  list.clear();
  // Characters of the fourth argument separate tokens but are kept as tokens themselves, unlike
  // those of the third.
  SplitTokens("a,b;c", list, ",", ";", "");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", ";", "c"}));
}

TEST(TavraStrings, KeywordsMatchingAndColours) {
  EXPECT_EQ(KeywordIndex("disc", "none;circle;disc", -1, ';'), 2);
  EXPECT_EQ(KeywordIndex("", "none;circle;disc", 7, ';'), 7);
  // The empty entry counts, so x has index 2.
  EXPECT_EQ(KeywordIndex("x", "a;;x", -1, ';'), 2);
  // The search starts after the opening parenthesis and returns the position behind its partner at
  // 7; 0 means there is none.
  EXPECT_EQ(FindClosing("f(a(b)c)d", 2, '(', ')'), 8);
  EXPECT_EQ(FindClosing("f(a(b", 2, '(', ')'), 0);
  EXPECT_EQ(LegacyColorToCss("abc"), "#0a0b0c");
  EXPECT_EQ(LegacyColorToCss(" ff0000 "), "#ff0000");
  EXPECT_EQ(LegacyColorToCss("red"), "red");
  EXPECT_EQ(LegacyColorToCss("#abc"), "#abc");
  EXPECT_EQ(TrimSet("xxaxx", "x"), "a");
  EXPECT_EQ(TrimSet("xx", "x"), "");
  EXPECT_TRUE(SameAsLowerAscii("DiV", "div"));
  EXPECT_EQ(DigitPrefix("12.5px"), "12");
  EXPECT_EQ(NumericPrefix("12.5px"), "12.5");
}

}  // namespace
}  // namespace tavra
