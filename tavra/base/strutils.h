#pragma once
// String helpers for attribute and CSS value handling. Positions are 1-based byte
// positions, as the rest of the engine counts them. Lower-casing is ASCII only (A to Z);
// every other byte, UTF-8 included, is kept. None of them raises on bad input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavra {

// The text without leading and trailing bytes that occur in chars.
std::string TrimSet(std::string_view text, std::string_view chars);
std::string LowerCaseAscii(std::string_view text);
inline char LowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool SameTextAscii(std::string_view a, std::string_view b);
// word is already lower case.
bool SameAsLowerAscii(std::string_view text, std::string_view word);
// 0-based index of the first item of the delimited list equal to word; default when word
// or list is empty or nothing matches (an empty item never matches).
int32_t KeywordIndex(std::string_view word, std::string_view list, int32_t defaultIndex, char delimiter);
inline bool InKeywordList(std::string_view word, std::string_view list, char delimiter) {
  return KeywordIndex(word, list, -1, delimiter) >= 0;
}
// Position of the close character that balances the open character at position; 0 when
// the text ends first.
int64_t FindClosing(std::string_view text, int64_t position, char open, char close);
// Appends the tokens of text to list: delimiters separate and are dropped, kept characters
// separate and become tokens of their own, group characters ("(", "[", "{" to their
// balancing close, anything else, a quote, to its next occurrence) stay inside the token.
void SplitTokens(std::string_view text, std::vector<std::string>& list, std::string_view delimiters,
                 std::string_view kept, std::string_view groups);
std::string DigitPrefix(std::string_view text);
std::string NumericPrefix(std::string_view text);
// A legacy colour attribute as CSS: three or six hex digits get a "#" (three widened to
// "0d" pairs); anything else comes back trimmed for the colour parser.
std::string LegacyColorToCss(std::string_view value);

}  // namespace tavra
