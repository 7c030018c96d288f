// Icon names and buckets, glyph placement, the theme test and the caption text helpers.
#include "twiglatch/drawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using namespace twiglatch;

// Ten pixels a byte: widths are worked out by hand.
int32_t TenPerByte(const std::string& s) { return static_cast<int32_t>(s.size()) * 10; }

TEST(TwigDrawing, ResourceNamesAndCount) {
  EXPECT_EQ(IconResourceName(TIconType::itTriangleExpandedHot, TThemeMode::tmDark, 17), "TL_TRI_EXPANDED_HOT_DARK_17");
  EXPECT_EQ(CheckResourceName(7, TThemeMode::tmLight, 32), "TL_CHECK_07_LIGHT_32");
  const auto all = AllIconResources();
  EXPECT_EQ(all.size(), 608u);
  std::set<std::string> names;
  for (const auto& e : all) names.insert(e.Name);
  EXPECT_EQ(names.size(), 608u);
}

TEST(TwigDrawing, IconSlotSizes) {
  struct Case {
    TIconType Kind;
    int Size, Expected;
  } cases[] = {
      {TIconType::itWindowsPlusNormal, 8, 9},   {TIconType::itWindowsPlusNormal, 50, 49},
      {TIconType::itTriangleExpandedHot, 20, 19}, {TIconType::itTriangleExpandedHot, 49, 49},
      {TIconType::itWindowsMinusHot, 10, 9},    {TIconType::itWindowsMinusHot, 48, 47},
      {TIconType::itSortAscending, 11, 16},     {TIconType::itDropMarkLeft, 24, 24},
      {TIconType::itSortDescending, 41, 48},
  };
  for (const auto& c : cases) EXPECT_EQ(IconSlotSize(c.Kind, c.Size), c.Expected) << c.Size;
}

TEST(TwigDrawing, SortGlyphBuckets) {
  EXPECT_EQ(SortGlyphSize(11, 1), 16);
  EXPECT_EQ(SortGlyphSize(11, 2), 24);
  EXPECT_EQ(SortGlyphSize(11, 3), 32);
  EXPECT_EQ(SortGlyphSize(24, 2), 48);
  EXPECT_EQ(SortGlyphSize(20, 1), 16);
  EXPECT_EQ(SortGlyphSize(40, 1), 32);
  // 10.5 rounds to 10, 28.5 to 28: ties go to the even neighbour.
  EXPECT_EQ(SortGlyphSize(21, 0.5), 16);
  EXPECT_EQ(SortGlyphSize(57, 0.5), 24);
}

TEST(TwigDrawing, ButtonKinds) {
  EXPECT_EQ(ButtonIconKind(TTwigButtonStyle::bsTriangle, true, true), TIconType::itTriangleExpandedHot);
  EXPECT_EQ(ButtonIconKind(TTwigButtonStyle::bsTriangle, false, false), TIconType::itTriangleCollapsedNormal);
  EXPECT_EQ(ButtonIconKind(TTwigButtonStyle::bsRectangle, true, false), TIconType::itWindowsMinusNormal);
  EXPECT_EQ(ButtonIconKind(TTwigButtonStyle::bsRectangle, false, true), TIconType::itWindowsPlusHot);
}

TEST(TwigDrawing, ThemeOfWindowColour) {
  EXPECT_EQ(ThemeModeOfColor(255, 255, 255), TThemeMode::tmLight);
  EXPECT_EQ(ThemeModeOfColor(40, 40, 40), TThemeMode::tmDark);
  EXPECT_EQ(ThemeModeOfColor(128, 128, 128), TThemeMode::tmLight);
  EXPECT_EQ(ThemeModeOfColor(127, 127, 127), TThemeMode::tmDark);
  // The program's one rule: a green-grey that other weightings call dark is light.
  EXPECT_EQ(ThemeModeOfColor(100, 140, 100), TThemeMode::tmLight);
}

TEST(TwigDrawing, GlyphAndDropMarkPlacement) {
  // An 11 x 9 rectangle: the square sits one pixel above it.
  EXPECT_EQ(SortGlyphRect({100, 50, 111, 59}), (TTwigRect{100, 49, 111, 60}));
  // Odd differences truncate towards zero, also when negative.
  EXPECT_EQ(SortGlyphRect({0, 0, 20, 4}), (TTwigRect{4, -3, 15, 8}));
  EXPECT_EQ(DropMarkIconRect({10, 0, 110, 30}, true), (TTwigRect{12, 3, 36, 27}));
  EXPECT_EQ(DropMarkIconRect({10, 0, 110, 30}, false), (TTwigRect{84, 3, 108, 27}));
  const auto above = DropMarkBarPolygon({0, 10, 100, 30}, true);
  const std::vector<TTwigPoint> expectAbove = {{2, 10}, {98, 10}, {98, 16}, {94, 12}, {6, 12}, {2, 16}};
  EXPECT_EQ(above, expectAbove);
  const auto below = DropMarkBarPolygon({0, 10, 100, 30}, false);
  const std::vector<TTwigPoint> expectBelow = {{2, 29}, {98, 29}, {98, 22}, {93, 27}, {7, 27}, {2, 22}};
  EXPECT_EQ(below, expectBelow);
}

TEST(TwigDrawing, OrderRect) {
  EXPECT_EQ(OrderRect({10, 20, 0, 5}), (TTwigRect{0, 5, 10, 20}));
  EXPECT_EQ(OrderRect({0, 5, 10, 20}), (TTwigRect{0, 5, 10, 20}));
}

TEST(TwigDrawing, QuickSortNodesSortsByAddress) {
  std::vector<TTwigNode> store(500);
  std::vector<PTwigNode> nodes;
  for (auto& n : store) nodes.push_back(&n);
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(nodes.begin(), nodes.end(), random);
    if (round % 3 == 0) nodes[10] = nodes[20];  // duplicates
    std::vector<PTwigNode> expected = nodes;
    std::sort(expected.begin(), expected.end());
    QuickSortNodes(nodes, 0, static_cast<int64_t>(nodes.size()) - 1);
    EXPECT_EQ(nodes, expected);
    nodes.clear();
    for (auto& n : store) nodes.push_back(&n);
  }
  std::vector<PTwigNode> empty;
  QuickSortNodes(empty, 0, -1);
}

TEST(TwigDrawing, ShortenString) {
  struct Case {
    std::string Text;
    int32_t Width, Ellipsis;
    std::string Expected;
  } cases[] = {
      {"abcdef", 60, 30, "abc..."},  // three letters and the ellipsis
      {"abcdef", 65, 30, "abc..."},
      {"abcdef", 25, 30, ""},        // narrower than the ellipsis
      {"abcdef", 30, 30, ""},
      {"", 100, 30, ""},
      {"abcdef", 0, 30, ""},
      {"abcdef", 1000, 30, "abcde..."},  // never the whole text
      {"abcdef", 60, 0, "abc..."},       // ellipsis measured: 30
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenString(TenPerByte, c.Text, c.Width, c.Ellipsis), c.Expected) << c.Width;
  // Characters, not bytes: a two-byte letter is never cut in half.
  const std::string umlauts = "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4";  // each 20 px wide here
  EXPECT_EQ(ShortenString(TenPerByte, umlauts, 75, 30), "\xc3\xa4\xc3\xb6...");
}

TEST(TwigDrawing, WrapString) {
  struct Case {
    std::string Text;
    int32_t Width;
    bool RightToLeft;
    std::string Expected;
  } cases[] = {
      {"a bb ccc", 40, false, "a bb\nccc"},
      {"  a bb ccc \t", 40, false, "a bb\nccc"},
      {"abcdefghij", 40, false, "abcd\nefgh\nij"},      // a long word over several lines
      {"abcdefghij", 5, false, "a\nb\nc\nd\ne\nf\ng\nh\nij"},  // not even 2 bytes fit: 1 byte each
      {"a bb ccc", 40, true, "ccc\na bb"},  // filled from the last word; lines in the order filled
      {"a bb ccc", 60, true, "bb ccc\na"},
      {"abcdefghij", 40, true, "ghij\ncdef\nab"},
      {"", 40, false, ""},
      {"   ", 40, false, ""},
      {"a  b", 40, false, "a  b"},  // an empty word between two spaces
  };
  for (const auto& c : cases) EXPECT_EQ(WrapString(TenPerByte, c.Text, c.Width, c.RightToLeft), c.Expected) << c.Text;
}

}  // namespace
