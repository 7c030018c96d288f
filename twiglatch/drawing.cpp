// Icon names and buckets, glyph placement, the theme test and the caption text helpers.
#include "twiglatch/drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "toolkit/luminance.h"

namespace twiglatch {

namespace {

// Computes names, sizes, positions and caption texts for drawing, without painting anything.
// Resource names are built from a kind, a theme and a size, and AllIconResources runs through the
// same builders and size lists that describe single icons. The glyph functions return plain
// rectangles and points. The text helpers learn widths solely through the measure callback, so
// they depend on no font. This table is indexed by TIconType and must keep the order of that enum.
constexpr const char* kIconNameParts[kIconTypeCount] = {
    "WINPLUS_NORMAL",       "WINPLUS_HOT",      "WINMINUS_NORMAL",     "WINMINUS_HOT",
    "TRI_COLLAPSED_NORMAL", "TRI_COLLAPSED_HOT", "TRI_EXPANDED_NORMAL", "TRI_EXPANDED_HOT",
    "SORT_ASC",             "SORT_DESC",        "DROP_LEFT",           "DROP_RIGHT"};

}  // namespace

const char* IconNamePart(TIconType kind) { return kIconNameParts[static_cast<int>(kind)]; }

const char* ThemeNamePart(TThemeMode theme) { return theme == TThemeMode::tmDark ? "DARK" : "LIGHT"; }

// Relies on the enum order: the eight button kinds stand before itSortAscending.
bool IsButtonIcon(TIconType kind) { return kind < TIconType::itSortAscending; }

std::string IconResourceName(TIconType kind, TThemeMode theme, int size) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "TL_%s_%s_%d", IconNamePart(kind), ThemeNamePart(theme), size);
  return buffer;
}

std::string CheckResourceName(int number, TThemeMode theme, int size) {
  char buffer[64];
  // The number is padded to two digits: 3, dark, size 16 gives "TL_CHECK_03_DARK_16".
  std::snprintf(buffer, sizeof buffer, "TL_CHECK_%2.2d_%s_%d", number, ThemeNamePart(theme), size);
  return buffer;
}

std::vector<int> IconSizesPresent(TIconType kind) {
  std::vector<int> sizes;
  if (IsButtonIcon(kind)) {
    // The odd sizes 9, 11 and so on to 49. IconSlotSize rounds to this same set, so the two must
    // change together.
    for (int s = 9; s <= 49; s += 2) sizes.push_back(s);
  } else {
    sizes = {16, 24, 32, 48};
  }
  return sizes;
}

const std::vector<int>& CheckImageSizes() {
  static const std::vector<int> sizes = {16, 24, 32, 40, 48};
  return sizes;
}

std::vector<TIconResourceEntry> AllIconResources() {
  std::vector<TIconResourceEntry> all;
  for (int k = 0; k < kIconTypeCount; ++k)
    for (TThemeMode theme : {TThemeMode::tmLight, TThemeMode::tmDark})
      for (int size : IconSizesPresent(static_cast<TIconType>(k)))
        all.push_back({IconResourceName(static_cast<TIconType>(k), theme, size), size});
  // Check images are numbered from 1, unlike the icon kinds, which start at 0.
  for (int n = 1; n <= kCheckImageCount; ++n)
    for (TThemeMode theme : {TThemeMode::tmLight, TThemeMode::tmDark})
      for (int size : CheckImageSizes()) all.push_back({CheckResourceName(n, theme, size), size});
  return all;
}

// nearbyint follows the current rounding mode; under the default one 2.5 gives 2 and 3.5 gives 4.
int32_t RoundEven(double value) { return static_cast<int32_t>(std::nearbyint(value)); }

int SortGlyphSize(int n, double scale) {
  // Size 16 at scale 1.25 gives 20 and bucket 16, at 1.5 it gives 24 and bucket 24, and at 2.6 it
  // gives 42 and bucket 48.
  const int32_t m = RoundEven(n * scale);
  if (m <= 20) return 16;
  if (m <= 28) return 24;
  if (m > 40) return 48;
  return 32;
}

int IconSlotSize(TIconType kind, int size) {
  if (!IsButtonIcon(kind)) return SortGlyphSize(size, 1);
  // Clamping comes first, so stepping an even size down cannot fall below 9: 8 gives 9, 24 gives
  // 23, 60 gives 49.
  size = std::clamp(size, 9, 49);
  if (size % 2 == 0) --size;
  return size;
}

TIconType ButtonIconKind(TTwigButtonStyle style, bool expanded, bool hot) {
  if (style == TTwigButtonStyle::bsTriangle) {
    if (expanded) return hot ? TIconType::itTriangleExpandedHot : TIconType::itTriangleExpandedNormal;
    return hot ? TIconType::itTriangleCollapsedHot : TIconType::itTriangleCollapsedNormal;
  }
  if (expanded) return hot ? TIconType::itWindowsMinusHot : TIconType::itWindowsMinusNormal;
  return hot ? TIconType::itWindowsPlusHot : TIconType::itWindowsPlusNormal;
}

TThemeMode ThemeModeOfColor(uint8_t r, uint8_t g, uint8_t b) {
  return pelmor::toolkit::IsDarkColor(r, g, b) ? TThemeMode::tmDark : TThemeMode::tmLight;
}

TTwigRect SortGlyphRect(const TTwigRect& r) {
  // An odd leftover pixel goes to the right: width 20 leaves 4 pixels before the glyph and 5 after
  // it.
  const int32_t left = r.Left + (r.Width() - 11) / 2;
  const int32_t top = r.Top + (r.Height() - 11) / 2;
  return {left, top, left + 11, top + 11};
}

TTwigRect DropMarkIconRect(const TTwigRect& r, bool left) {
  // Both sides keep a gap of 2 pixels: from 0 to 100 the icon spans 2 to 26 on the left, or 74 to
  // 98 on the right.
  const int32_t x = left ? r.Left + 2 : r.Right - 26;
  const int32_t y = r.Top + (r.Height() - 24) / 2;
  return {x, y, x + 24, y + 24};
}

std::vector<TTwigPoint> DropMarkBarPolygon(const TTwigRect& r, bool above) {
  const int32_t L = r.Left, T = r.Top, R = r.Right, B = r.Bottom;
  if (above) return {{L + 2, T}, {R - 2, T}, {R - 2, T + 6}, {R - 6, T + 2}, {L + 6, T + 2}, {L + 2, T + 6}};
  // Right and Bottom lie just outside the rectangle, so the lower bar starts at B - 1. Its ends
  // point up into the node, while those of the upper bar point down.
  return {{L + 2, B - 1}, {R - 2, B - 1}, {R - 2, B - 8}, {R - 7, B - 3}, {L + 7, B - 3}, {L + 2, B - 8}};
}

// Accepts the corners in either order, so the result has no negative width or height.
TTwigRect OrderRect(const TTwigRect& r) {
  return {std::min(r.Left, r.Right), std::min(r.Top, r.Bottom), std::max(r.Left, r.Right),
          std::max(r.Top, r.Bottom)};
}

// Sorts by pointer value, not by position in the tree. Both bounds are inclusive, so an empty
// vector needs high = -1, which skips the loop.
void QuickSortNodes(std::vector<PTwigNode>& nodes, int64_t low, int64_t high) {
  // Recursion only into the smaller part, so the depth stays logarithmic.
  while (low < high) {
    const PTwigNode pivot = nodes[static_cast<size_t>(low + (high - low) / 2)];
    int64_t i = low, j = high;
    while (i <= j) {
      while (nodes[static_cast<size_t>(i)] < pivot) ++i;
      while (pivot < nodes[static_cast<size_t>(j)]) --j;
      // Pointers equal to the pivot are swapped too, so both indexes advance and the loop ends
      // even when all elements are equal.
      if (i <= j) std::swap(nodes[static_cast<size_t>(i++)], nodes[static_cast<size_t>(j--)]);
    }
    if (j - low < high - i) {
      QuickSortNodes(nodes, low, j);
      low = i;
    } else {
      QuickSortNodes(nodes, i, high);
      high = j;
    }
  }
}

size_t Utf8Length(const std::string& text) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes, so a two-byte letter counts once.
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string Utf8Prefix(const std::string& text, size_t characters) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      // Cuts just before the first byte of the next character, so no character is split. A text
      // with fewer characters comes back whole.
      if (seen == characters) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string ShortenString(const TTextWidthFunc& measure, const std::string& text, int32_t width,
                          int32_t ellipsisWidth) {
  const size_t n = Utf8Length(text);
  if (n == 0 || width <= 0) return "";
  // An ellipsisWidth of 0 means that the width is measured here.
  const int32_t e = ellipsisWidth != 0 ? ellipsisWidth : measure("...");
  if (e >= width) return "";
  // At least one character is always dropped, so call this only for a text that is already too
  // wide. With 10 pixels a character, an ellipsis of 12 and width 50, "Captions" tries 4 (52, too
  // wide), 2 (32) and 3 (42), and gives "Cap...".
  size_t lo = 0, hi = n - 1;
  while (lo < hi) {
    // Rounded up, because with hi = lo + 1 a mid equal to lo would repeat forever.
    const size_t mid = (lo + hi + 1) / 2;
    if (e + measure(Utf8Prefix(text, mid)) > width)
      hi = mid - 1;
    else
      lo = mid;
  }
  return Utf8Prefix(text, lo) + "...";
}

namespace {

bool IsTrimmed(unsigned char c) { return c <= ' '; }

}  // namespace

std::string WrapString(const TTextWidthFunc& measure, const std::string& text, int32_t width, bool rightToLeft) {
  size_t first = 0, last = text.size();
  while (first < last && IsTrimmed(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && IsTrimmed(static_cast<unsigned char>(text[last - 1]))) --last;
  if (first == last) return "";
  std::vector<std::string> words;
  size_t start = first;
  for (size_t i = first; i <= last; ++i) {
    // Only spaces separate words, and i == last closes the final one. Two spaces in a row produce
    // an empty word, which keeps the extra space inside a line.
    if (i == last || text[i] == ' ') {
      words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Lines are then filled from the end of the text, each word going in front: "abc def ghi" with
  // room for two words gives "def ghi", then "abc".
  if (rightToLeft) std::reverse(words.begin(), words.end());
  auto fits = [&](const std::string& s) { return measure(s) <= width; };

  std::vector<std::string> lines;
  std::string line;
  size_t w = 0;
  std::string word = words.empty() ? std::string() : words[0];
  bool pending = !words.empty();
  while (pending) {
    if (line.empty()) {
      // Words of one or two bytes are taken even when too wide, which also keeps k below from
      // starting under 2.
      if (fits(word) || word.size() <= 2) {
        line = word;
      } else {
        // Cut the word: the longest part of 2..length-1 bytes that fits, else one byte.
        size_t take = 1;
        for (size_t k = word.size() - 1; k >= 2; --k) {
          const std::string part = rightToLeft ? word.substr(word.size() - k) : word.substr(0, k);
          if (fits(part)) {
            take = k;
            break;
          }
        }
        if (rightToLeft) {
          lines.push_back(word.substr(word.size() - take));
          word.resize(word.size() - take);
        } else {
          lines.push_back(word.substr(0, take));
          word.erase(0, take);
        }
        // The rest of the word is tried again on an empty line. Each cut removes at least one
        // byte, so this ends: at 10 pixels a byte and width 30, "abcdefg" becomes "abc", "def" and
        // "g".
        continue;
      }
    } else {
      const std::string candidate = rightToLeft ? word + " " + line : line + " " + word;
      if (!fits(candidate)) {
        lines.push_back(line);
        line.clear();
        // w has not moved, so the same word is retried as the start of the next line.
        continue;
      }
      line = candidate;
    }
    if (++w < words.size())
      word = words[w];
    else
      pending = false;
  }
  if (!line.empty()) lines.push_back(line);
  std::string result;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line breaks go between lines only, so the result has none at its end.
    if (i) result += '\n';
    result += lines[i];
  }
  return result;
}

}  // namespace twiglatch
