#pragma once
// What the tree's drawing needs without a window: icon kinds and their resource names, the
// size buckets of the icons, the theme test, where glyphs and drop marks go, and the text
// helpers that shorten and wrap captions through a measuring function.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "twiglatch/node.h"

namespace twiglatch {

struct TTwigRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  friend bool operator==(const TTwigRect&, const TTwigRect&) = default;
};

struct TTwigPoint {
  int32_t X = 0, Y = 0;
  friend bool operator==(const TTwigPoint&, const TTwigPoint&) = default;
};

enum class TThemeMode : uint8_t { tmLight, tmDark };
enum class TTwigButtonStyle : uint8_t { bsRectangle, bsTriangle };
enum class TCheckImageKind : uint8_t { ckLight, ckDark, ckSystem };

enum class TIconType : uint8_t {
  itWindowsPlusNormal, itWindowsPlusHot, itWindowsMinusNormal, itWindowsMinusHot,
  itTriangleCollapsedNormal, itTriangleCollapsedHot, itTriangleExpandedNormal, itTriangleExpandedHot,
  itSortAscending, itSortDescending, itDropMarkLeft, itDropMarkRight
};
constexpr int kIconTypeCount = 12;
constexpr int kCheckImageCount = 24;

const char* IconNamePart(TIconType kind);
const char* ThemeNamePart(TThemeMode theme);
bool IsButtonIcon(TIconType kind);
// "TL_%s_%s_%d" and "TL_CHECK_%2.2d_%s_%d".
std::string IconResourceName(TIconType kind, TThemeMode theme, int size);
std::string CheckResourceName(int number, TThemeMode theme, int size);
// The pixel sizes a kind exists in.
std::vector<int> IconSizesPresent(TIconType kind);
const std::vector<int>& CheckImageSizes();
// Every icon and check resource name the drawing can ask for, with its pixel size.
struct TIconResourceEntry {
  std::string Name;
  int Size;
};
std::vector<TIconResourceEntry> AllIconResources();

// Rounding to the nearest integer, ties to the even one.
int32_t RoundEven(double value);
// The bucket (16, 24, 32, 48) of a glyph of logical size n at a scale.
int SortGlyphSize(int n, double scale);
// The size slot a request for a kind lands in.
int IconSlotSize(TIconType kind, int size);
TIconType ButtonIconKind(TTwigButtonStyle style, bool expanded, bool hot);

// tmDark when the window colour is dark (toolkit/luminance.h).
TThemeMode ThemeModeOfColor(uint8_t r, uint8_t g, uint8_t b);

// The 11 x 11 square a sort glyph is drawn into, centred in the rectangle.
TTwigRect SortGlyphRect(const TTwigRect& r);
// The 24 x 24 square of a drop-mark icon.
TTwigRect DropMarkIconRect(const TTwigRect& r, bool left);
// The six points of the drop bar above or below a node.
std::vector<TTwigPoint> DropMarkBarPolygon(const TTwigRect& r, bool above);

TTwigRect OrderRect(const TTwigRect& r);
void QuickSortNodes(std::vector<PTwigNode>& nodes, int64_t low, int64_t high);

// Width in pixels of a UTF-8 text in the font in use.
using TTextWidthFunc = std::function<int32_t(const std::string& text)>;
size_t Utf8Length(const std::string& text);
std::string Utf8Prefix(const std::string& text, size_t characters);
// The longest prefix that fits with an ellipsis, followed by "..."; empty when nothing fits.
std::string ShortenString(const TTextWidthFunc& measure, const std::string& text, int32_t width,
                          int32_t ellipsisWidth);
// Greedy word wrap into lines no wider than the width; over-long words are cut by bytes.
std::string WrapString(const TTextWidthFunc& measure, const std::string& text, int32_t width, bool rightToLeft);

}  // namespace twiglatch
