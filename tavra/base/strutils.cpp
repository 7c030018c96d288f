/*
 * Compares, trims, searches and splits strings without changing its input; results are new
 * strings, numbers or items appended to the caller's vector. Case-insensitive work folds both
 * sides byte by byte, or just one when the other is known to be lower case. The splitter leans on
 * the bracket matcher to step over nested groups, and both count positions from 1, so 0 is free to
 * mean "not found".
 */
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Byte at 1-based position p.
char At(std::string_view text, int64_t p) { return text[static_cast<size_t>(p - 1)]; }

}  // namespace

std::string TrimSet(std::string_view text, std::string_view chars) {
  size_t first = 0, last = text.size();
  while (first < last && chars.find(text[first]) != std::string_view::npos) ++first;
  while (last > first && chars.find(text[last - 1]) != std::string_view::npos) --last;
  // Text made up wholly of trimmed bytes leaves first equal to last, which gives an empty string.
  return std::string(text.substr(first, last - first));
}

std::string LowerCaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAsciiChar(c);
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAsciiChar(a[i]) != LowerAsciiChar(b[i])) return false;
  return true;
}

bool SameAsLowerAscii(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  // Only text is folded, so an upper-case letter in word can never match.
  for (size_t i = 0; i < text.size(); ++i)
    if (LowerAsciiChar(text[i]) != word[i]) return false;
  return true;
}

int32_t KeywordIndex(std::string_view word, std::string_view list, int32_t defaultIndex, char delimiter) {
  if (word.empty() || list.empty()) return defaultIndex;
  int32_t index = 0;
  size_t start = 0;
  // Empty items are skipped as matches but still counted: in "a,,b" with a comma, b has index 2.
  // The word must match an item exactly, case and spaces included.
  while (start <= list.size()) {
    size_t end = list.find(delimiter, start);
    if (end == std::string_view::npos) end = list.size();
    const auto item = list.substr(start, end - start);
    if (!item.empty() && item == word) return index;
    ++index;
    start = end + 1;
  }
  return defaultIndex;
}

// The scan starts on the open character itself, which raises depth to 1, so position must point at
// it. For "(a(b)c)" from 1, depth reaches 2 at 3, falls back to 1 at 5, and 7 is returned.
int64_t FindClosing(std::string_view text, int64_t position, char open, char close) {
  const auto length = static_cast<int64_t>(text.size());
  if (position < 1) return 0;
  int64_t depth = 0;
  for (int64_t p = position; p <= length; ++p) {
    const char c = At(text, p);
    if (c == open && open != close) {
      ++depth;
    } else if (c == close) {
      // With identical marks the one at position can only be the opener; the next one closes it.
      if (open == close && p == position) {
        ++depth;
        continue;
      }
      if (depth == 1) return p;
      --depth;
    }
  }
  return 0;
}

void SplitTokens(std::string_view text, std::vector<std::string>& list, std::string_view delimiters,
                 std::string_view kept, std::string_view groups) {
  if (text.empty() || (delimiters.empty() && kept.empty())) return;
  const auto length = static_cast<int64_t>(text.size());
  std::string all(delimiters);
  all.append(kept).append(groups);
  auto in = [](std::string_view set, char c) { return set.find(c) != std::string_view::npos; };
  auto findFrom = [&](int64_t from) {
    for (int64_t p = from; p <= length; ++p)
      if (in(all, At(text, p))) return p;
    return length + 1;
  };
  auto groupEnd = [&](int64_t p) -> int64_t {
    const char c = At(text, p);
    switch (c) {
      case '(': return FindClosing(text, p, '(', ')');
      case '[': return FindClosing(text, p, '[', ']');
      case '{': return FindClosing(text, p, '{', '}');
      default: {
        for (int64_t q = p + 1; q <= length; ++q)
          if (At(text, q) == c) return q;
        return 0;
      }
    }
  };
  int64_t start = 1;
  int64_t p = findFrom(1);
  for (;;) {
    // start stays put while groups are skipped, so the group text remains in the current token.
    // "a(b,c),d" split at commas with "(" as group gives "a(b,c)" and "d". An unclosed group takes
    // the rest of the text into the token.
    while (p <= length && in(groups, At(text, p))) {
      const int64_t end = groupEnd(p);
      p = end == 0 ? length + 1 : findFrom(end + 1);
    }
    // Neighbouring separators leave a zero length here, so no empty tokens are added.
    if (p - start >= 1) list.emplace_back(text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(p - start)));
    if (p <= length && in(kept, At(text, p))) list.emplace_back(1, At(text, p));
    if (p > length) return;
    start = p + 1;
    if (start > length) return;
    p = findFrom(start);
  }
}

std::string DigitPrefix(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return std::string(text.substr(0, n));
}

// Takes no sign and does not limit the dots: "1.2.3px" gives "1.2.3" and "-5" gives an empty
// string.
std::string NumericPrefix(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  return std::string(text.substr(0, n));
}

std::string LegacyColorToCss(std::string_view value) {
  std::string trimmed = TrimSet(value, " \n\r\t\f");
  if (trimmed.size() != 3 && trimmed.size() != 6) return trimmed;
  // Length alone is not enough: "red" has three characters but r is no hex digit, so it is
  // returned as a name.
  for (char c : trimmed)
    if (!IsHexDigit(c)) return trimmed;
  if (trimmed.size() == 3) return std::string{'#', '0', trimmed[0], '0', trimmed[1], '0', trimmed[2]};
  return "#" + trimmed;
}

}  // namespace tavra
