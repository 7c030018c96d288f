/*
 * Checks two ways of cleaning up text of unknown encoding. ValidUtf8 puts U+FFFD in place of
 * malformed input, while PrintableText keeps the information by writing control characters and
 * malformed bytes as visible escapes.
 */
#include "engine/core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmor {
namespace {

TEST(Utf8, MalformedSequencesBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A correct start that breaks off counts once: E2 82 gives one replacement. Where the second
  // byte is already impossible, every byte counts alone: E0 80 AF gives three.
  const struct {
    const char* what;
    // Some literals are split, as in "a\x80" "b", because a hex escape would otherwise take the
    // following letter as another digit.
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "label", "label"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80" "b", "a" + fffd + "b"},
      {"truncated at the end", "a\xE2\x82", "a" + fffd},
      {"truncated before ASCII", "\xE2\x82" "A", fffd + "A"},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"invalid lead bytes", "\xFE\xFF", fffd + fffd},
      {"Latin-1 label", "caf\xE9", "caf" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ValidUtf8(c.in), c.out);
  }
}

TEST(Utf8, PrintableTextEscapesControlsAndMalformedBytes) {
  const struct {
    const char* what;
    // The row with a NUL passes its length of 5, since a plain literal would end at the NUL.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "Data disk \xC3\xA9", "Data disk \xC3\xA9"},
      {"escape sequence", "\x1B[2J\x1B]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"line end and NUL", std::string("a\nb\0c", 5), "a\\x0ab\\x00c"},
      {"DEL", "x\x7Fy", "x\\x7fy"},
      {"C1 CSI", "\xC2\x9B" "31m", "\\u009b31m"},
      {"malformed", "caf\xE9!", "caf\\xe9!"},
      {"truncated", "\xE2\x82", "\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PrintableText(c.in), c.out);
  }
}

}  // namespace
}  // namespace pelmor
