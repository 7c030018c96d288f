/*
 * Checks the helpers that turn plain text into HTML: escaping alone, escaping with line breaks and
 * spacing kept, and filling a format string with bold arguments. Expected strings are written by
 * hand, except where Python supplies one through a pipe.
 */
#include "tavra/base/htmltext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

namespace tavra {
namespace {

TEST(HtmlText, EscapeAndTextToHtml) {
  EXPECT_EQ(EscapeHtml("&lt;"), "&amp;lt;");
  EXPECT_EQ(EscapeHtml("a\"b'c"), "a&quot;b'c");
  // A tab becomes four columns, alternating plain and non-breaking spaces so that they do not
  // collapse.
  EXPECT_EQ(TextToHtml("a\tb"), "a &nbsp; &nbsp;b");
  // A carriage return and line feed together make one break; either alone makes one as well.
  EXPECT_EQ(TextToHtml("x\r\ny"), "x<br>y");
  EXPECT_EQ(TextToHtml("x\ry\nz"), "x<br>y<br>z");
  EXPECT_EQ(TextToHtml("<&>"), "&lt;&amp;&gt;");
  EXPECT_EQ(TextToHtml("a   b"), "a &nbsp; b");
}

// A file name holding control bytes must not make the page binary.
TEST(HtmlText, ControlBytesBecomeReplacementCharacters) {
  EXPECT_EQ(EscapeHtml("disk\x01name\x1b.vhdx\x7f"), "disk\xEF\xBF\xBDname\xEF\xBF\xBD.vhdx\xEF\xBF\xBD");
  // The explicit length keeps the zero byte, which would otherwise end the string.
  const std::string html = TextToHtml(std::string("a\0b", 3));
  for (char c : html) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r');
}

// The same escaping as Python's html.escape(quote=True) but for the single quote, which
// stays as it is.
TEST(HtmlText, AgreesWithPythonOnPrintableText) {
  const std::string sample = "Tom & \"Jerry\" <b>'x'</b> ü";
  FILE* pipe = popen("python3 -c 'import html,sys; sys.stdout.write(html.escape(sys.stdin.read()))' <<'EOF'\n"
                     "Tom & \"Jerry\" <b>'x'</b> ü\nEOF", "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  const size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  std::string expected(buffer, n);
  // The here-document adds a final newline that the sample lacks.
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  for (size_t at; (at = expected.find("&#x27;")) != std::string::npos;) expected.replace(at, 6, "'");
  EXPECT_EQ(EscapeHtml(sample), expected);
}

TEST(HtmlText, FormatHtmlMakesArgumentsBold) {
  EXPECT_EQ(FormatHtml("Saved %s in %d files", {"a<b", "3"}), "Saved <b>a&lt;b</b> in <b>3</b> files");
  // Positions count from zero, so %1 takes "b".
  EXPECT_EQ(FormatHtml("%1:s %0:s", {"a", "b"}), "<b>b</b> <b>a</b>");
  EXPECT_EQ(FormatHtml("100%%", {}), "100%");
  // The precision cuts the argument to three characters before it is made bold.
  EXPECT_EQ(FormatHtml("%.3s!", {"abcdef"}), "<b>abc</b>!");
  EXPECT_THROW(FormatHtml("50%", {}), std::invalid_argument);
  EXPECT_THROW(FormatHtml("%s and %s", {"one"}), std::invalid_argument);
}

}  // namespace
}  // namespace tavra
