#pragma once
// UTF-8 checks for text that comes from an image (labels, partition and file names): such
// text may hold any bytes, and must reach a JSON report only as valid UTF-8 and a terminal
// only without control characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor {

inline constexpr char32_t ReplacementCharacter = 0xFFFD;

// Decodes the character at text[pos] and moves pos past it. A malformed sequence (a stray
// continuation byte, a truncated or overlong form, a surrogate, a value above U+10FFFF)
// gives -1 and moves pos past its longest valid start, at least one byte.
int32_t DecodeUtf8(std::string_view text, size_t& pos);

// Appends code point c as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// The text with each malformed sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// The text as it may be shown on a terminal: valid characters as they are, control
// characters (U+0000..U+001F, U+007F) as "\xNN", the C1 controls U+0080..U+009F as
// "\u00NN", and each byte of a malformed sequence as "\xNN".
std::string PrintableText(std::string_view text);

}  // namespace pelmor
