/*
 * Decodes UTF-8 strictly, one code point per call, and builds two text filters on that. Both loop
 * on DecodeUtf8, which moves the position forward on good and malformed input alike, so they end.
 * Well-formed sequences they keep are copied from the source; malformed ones become a replacement
 * character or hexadecimal escapes.
 */
#include "engine/core/utf8.h"

#include <cstdio>

namespace pelmor {

namespace {

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

}  // namespace

// The caller must keep pos below text.size(): the first byte is read unchecked.
int32_t DecodeUtf8(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = byte(pos);
  if (first < 0x80) {
    ++pos;
    return first;
  }
  int32_t length = 0;
  uint32_t value = 0;
  // The range of the second byte rules out overlong forms, surrogates and values past
  // U+10FFFF in one test.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    value = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    value = first & 0x0F;
    if (first == 0xE0) low = 0xA0;
    // ED A0 80 would decode to the surrogate U+D800.
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    value = first & 0x07;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above: skipped alone.
    ++pos;
    return -1;
  }
  size_t i = pos + 1;
  for (int32_t k = 1; k < length; ++k, ++i) {
    const bool inRange = i < text.size() && (k == 1 ? byte(i) >= low && byte(i) <= high
                                                    : IsContinuation(byte(i)));
    if (!inRange) {
      // The byte that broke the sequence is not consumed: E2 82 41 gives one error, then the
      // letter A.
      pos = i;  // the valid start read so far counts as one malformed sequence
      return -1;
    }
    // E2 82 AC: 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return static_cast<int32_t>(value);
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t from = pos;
    const int32_t c = DecodeUtf8(text, pos);
    if (c < 0)
      AppendUtf8(out, ReplacementCharacter);
    else
      out.append(text.substr(from, pos - from));
  }
  return out;
}

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t from = pos;
    const int32_t c = DecodeUtf8(text, pos);
    if (c < 0) {
      // Each malformed byte gets its own escape, so its value stays readable.
      for (size_t i = from; i < pos; ++i)
        AppendEscape(out, "\\x%02x", static_cast<uint8_t>(text[i]));
    } else if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, "\\x%02x", static_cast<unsigned>(c));
    } else if (c >= 0x80 && c <= 0x9F) {
      AppendEscape(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(from, pos - from));
    }
  }
  return out;
}

}  // namespace pelmor
