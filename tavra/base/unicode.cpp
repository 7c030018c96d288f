/*
 * Converts between UTF-8 bytes and code points, then sorts code points into classes for finding
 * word and line breaks. The decoder advances a caller-held position, so repeated calls walk a
 * string. The classifiers build on each other: the Hangul types feed the joining rule and the
 * script class, and the line class extends the script class.
 */
#include "tavra/base/unicode.h"


namespace tavra {

namespace {
constexpr int32_t kReplacement = 0xFFFD;
}

int32_t Utf8Decode(std::string_view s, int64_t& pos) {
  const auto length = static_cast<int64_t>(s.size());
  if (pos > length || pos < 1) return 0;
  const auto b = static_cast<uint8_t>(s[static_cast<size_t>(pos - 1)]);
  ++pos;
  if (b < 0x80) return b;
  int needed = 0;
  int32_t value = 0;
  // These bounds apply to the first continuation byte only. E0 and F0 raise the lower one to shut
  // out overlong forms, ED lowers the upper one to shut out surrogates, and F4 to stay within
  // U+10FFFF.
  uint8_t lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    needed = 1;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    needed = 2;
    value = b & 0x0F;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    needed = 3;
    value = b & 0x07;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    return kReplacement;
  }
  for (int i = 0; i < needed; ++i) {
    if (pos > length) return kReplacement;
    const auto c = static_cast<uint8_t>(s[static_cast<size_t>(pos - 1)]);
    // pos still points at the offending byte, so E2 82 41 gives one U+FFFD and the next call
    // returns 41.
    if (c < lower || c > upper) return kReplacement;
    // E2 82 AC builds up as 2, then 130, then 8364, which is U+20AC.
    value = (value << 6) | (c & 0x3F);
    ++pos;
    lower = 0x80;
    upper = 0xBF;
  }
  return value;
}

void AppendUtf8(std::string& s, int32_t cp) {
  if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int32_t HangulType(int32_t cp) {
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0xA960 && cp <= 0xA97C)) return 1;
  if ((cp >= 0x1160 && cp <= 0x11A7) || (cp >= 0xD7B0 && cp <= 0xD7C6)) return 2;
  if ((cp >= 0x11A8 && cp <= 0x11FF) || (cp >= 0xD7CB && cp <= 0xD7FB)) return 3;
  // Each LV syllable is followed by its 27 LVT forms, so AC00 gives 4 and AC01 gives 5.
  if (cp >= 0xAC00 && cp <= 0xD7A3) return (cp - 0xAC00) % 28 == 0 ? 4 : 5;
  if (cp == 0x302E || cp == 0x302F) return 6;
  return 0;
}

// The order of the arguments matters: L joins a following V, but V does not join a following L.
bool HangulJoins(int32_t previous, int32_t next) {
  const int32_t p = HangulType(previous), n = HangulType(next);
  switch (p) {
    case 1: return n == 1 || n == 2 || n == 4 || n == 5;
    case 2:
    case 4: return n == 2 || n == 3 || n == 6;
    case 3:
    case 5: return n == 3 || n == 6;
    default: return false;
  }
}

int32_t ScriptBreakClass(int32_t cp) {
  if (cp < 0x1100) return 0;
  if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x3040 && cp <= 0x30FF) ||
      (cp >= 0xFF01 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6))
    return 1;
  if (HangulType(cp) != 0 || (cp >= 0x3130 && cp <= 0x318F) || (cp >= 0xFFA0 && cp <= 0xFFDC)) return 2;
  return 0;
}

int32_t LineBreakClass(int32_t cp) {
  // The script class wins, so Hangul keeps class 2 and only code points of class 0 reach the extra
  // ranges.
  const int32_t script = ScriptBreakClass(cp);
  if (script != 0) return script;
  if (cp == 0x200B || cp == 0x3000 || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF66 && cp <= 0xFF9F) ||
      (cp >= 0x20000 && cp <= 0x3FFFF))
    return 1;
  return 0;
}

}  // namespace tavra
