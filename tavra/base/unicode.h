#pragma once
// UTF-8 and character classes for the whole engine. Text is held as UTF-8 byte strings;
// positions are 1-based byte positions.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavra {

// Decodes the character at pos and moves pos past it. Each maximal ill-formed subsequence
// gives one U+FFFD; the byte that broke a sequence is left for the next call. Overlong
// forms, surrogates and values above U+10FFFF are refused. Past the end: 0, pos unchanged.
int32_t Utf8Decode(std::string_view s, int64_t& pos);
// Appends nothing for a surrogate or a value above U+10FFFF.
void AppendUtf8(std::string& s, int32_t codePoint);

// 1 L, 2 V, 3 T, 4 LV, 5 LVT, 6 tone mark, 0 anything else.
int32_t HangulType(int32_t codePoint);
// True when no word boundary falls between the two.
bool HangulJoins(int32_t previous, int32_t next);
// 0 ordinary, 1 ideographic (a piece of its own), 2 Hangul.
int32_t ScriptBreakClass(int32_t codePoint);
// As ScriptBreakClass, plus class 1 for a few break opportunities of other scripts.
int32_t LineBreakClass(int32_t codePoint);

}  // namespace tavra
