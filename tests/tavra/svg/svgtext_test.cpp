// Text layout: white space, anchors, tspans and positioned glyphs. The recording canvas
// measures 0.5 em a byte, so at the default 16 px every byte is 8 px wide.
#include <string>

#include "tests/tavra/svg/svgtest.h"

namespace tavra {
namespace {

using svgtest::Draw;
using svgtest::Svg;

// The text runs drawn, as "text" at x y.
std::vector<std::string> Runs(const std::string& content) {
  const svgtest::TDrawn d = Draw(Svg(content));
  std::vector<std::string> out;
  for (const std::string& l : d.With("text ")) {
    // The opening quote sits at index 5, so the search from 6 finds the closing one and q - 4
    // characters take in both: for "ab" the quotes are at 5 and 8, giving four. The first match
    // counts here and for " at ", so a case's text must contain neither.
    const size_t q = l.find('"', 6);
    const size_t at = l.find(" at ");
    out.push_back(l.substr(5, q - 4) + l.substr(at, l.find(" size") - at));
  }
  return out;
}

// Without preserve, line breaks vanish instead of turning into spaces, so "\n\n" becomes empty,
// while a tab counts as a space; runs collapse to one space, and a space at either end stays. With
// preserve, each tab or line break becomes one space and runs are kept.
TEST(SvgTextTest, NormalizeSpace) {
  struct TCase {
    const char* In;
    bool Preserve;
    const char* Out;
  };
  const TCase cases[] = {{"a  b", false, "a b"},       {"a\n\tb", false, "a b"},  {"\n a \r\n", false, " a "},
                         {"a\t\tb", false, "a b"},     {"a  b", true, "a  b"},    {"a\nb\tc\r", true, "a b c "},
                         {"", false, ""},              {"\n\n", false, ""}};
  for (const TCase& c : cases) EXPECT_EQ(NormalizeSpace(c.In, c.Preserve), c.Out) << c.In;
}

TEST(SvgTextTest, Layout) {
  struct TCase {
    const char* Name;
    const char* Content;
    std::vector<std::string> Runs;
  };
  // At 8 px a byte, "one " is 32 px wide, so "two" starts at 32 and " three" at 56. A middle
  // anchor moves "abcd" back by half its 32 px, from 100 to 84. A new x starts a separately
  // anchored stretch: "cd" at x 10 moves to 2, and "ef" just follows its end at 18. A single dx or
  // dy applies to each placed glyph from its own base, so dy 2 puts both glyphs at 2.
  const TCase cases[] = {
      {"only white space draws nothing", "<text x='1' y='1'>   </text>", {}},
      {"only a title draws nothing", "<text><title>t</title></text>", {}},
      {"two spaces become one", "<text x='1' y='2'>a  b</text>", {"\"a b\" at 1 2"}},
      {"preserved spaces and line breaks", "<text xml:space='preserve'>a  b\nc</text>", {"\"a  b c\" at 0 0"}},
      {"spaces around a tspan stay, the outer ones go",
       "<text> one <tspan>two</tspan> three </text>",
       {"\"one \" at 0 0", "\"two\" at 32 0", "\" three\" at 56 0"}},
      {"a lone space before a positioned tspan goes", "<text>a<tspan>b</tspan> <tspan x='50'>c</tspan></text>",
       {"\"a\" at 0 0", "\"b\" at 8 0", "\"c\" at 50 0"}},
      {"a space ending more text before a positioned tspan stays", "<text>a <tspan x='50'>b</tspan></text>",
       {"\"a \" at 0 0", "\"b\" at 50 0"}},
      {"middle anchor centres a single run", "<text x='100' text-anchor='middle'>abcd</text>",
       {"\"abcd\" at 84 0"}},
      {"end anchor", "<text x='100' y='5' text-anchor='end'>ab</text>", {"\"ab\" at 84 5"}},
      {"only the text before a positioned tspan is centred",
       "<text x='100' text-anchor='middle'>ab<tspan x='10'>cd</tspan>ef</text>",
       {"\"ab\" at 92 0", "\"cd\" at 2 0", "\"ef\" at 18 0"}},
      {"x list places glyphs, the rest follows the last", "<text><tspan x='10 20 30'>abcd</tspan></text>",
       {"\"a\" at 10 0", "\"b\" at 20 0", "\"c\" at 30 0", "\"d\" at 38 0"}},
      {"one y for every glyph", "<text y='3'><tspan x='10 20 30' y='7'>abc</tspan>d</text>",
       {"\"a\" at 10 7", "\"b\" at 20 7", "\"c\" at 30 7", "\"d\" at 38 7"}},
      {"dx and dy on glyphs", "<text><tspan x='10 20' dx='1' dy='2'>ab</tspan></text>",
       {"\"a\" at 11 2", "\"b\" at 21 2"}},
      {"dy persists after the tspan", "<text y='10'>a<tspan dy='5'>b</tspan>c</text>",
       {"\"a\" at 0 10", "\"b\" at 8 15", "\"c\" at 16 15"}},
      {"baseline shift raises the tspan only", "<text y='10'>a<tspan baseline-shift='4'>b</tspan>c</text>",
       {"\"a\" at 0 10", "\"b\" at 8 6", "\"c\" at 16 10"}},
      {"a hidden tspan leaves a gap", "<text>a<tspan visibility='hidden'>bb</tspan>c</text>",
       {"\"a\" at 0 0", "\"c\" at 24 0"}},
      {"em and percentage positions use the font size", "<text x='2em' y='50%' dx='1' font-size='10'>a</text>",
       {"\"a\" at 21 5"}},
      {"text in a hidden group may be visible again",
       "<g visibility='hidden'><text>a<tspan visibility='visible'>b</tspan></text></g>", {"\"b\" at 8 0"}},
      {"tspan y without x moves the pen", "<text y='10'>a<tspan y='30'>b</tspan></text>",
       {"\"a\" at 0 10", "\"b\" at 8 30"}},
      {"a tspan with one x value is anchored on its own",
       "<text text-anchor='end' x='50'>ab<tspan x='100' text-anchor='middle'>cd</tspan></text>",
       {"\"ab\" at 34 0", "\"cd\" at 92 0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The whole lists are compared, so an extra run or a different order fails as well, and an
    // empty list demands that nothing is drawn.
    EXPECT_EQ(Runs(c.Content), c.Runs);
  }
}

// Besides the desc and title content, the lone space before the inner tspan and the newline after
// the outer one must be missing from the result.
TEST(SvgTextTest, CollectTextLeavesOutDescriptions) {
  TTavraSvgRendererBase r;
  const std::string text = "<text>a<desc>d</desc><tspan>b<title>t</title> <tspan>c</tspan></tspan>\n</text>";
  float w, h;
  ASSERT_TRUE(r.LoadFromText(text.data(), static_cast<int64_t>(text.size()), w, h));
  EXPECT_EQ(TTavraSvgRendererBase::CollectText(r.Root), "abc");
}

TEST(SvgTextTest, DeepTspansStayBounded) {
  std::string open, close;
  // The svg root and the text element take two of the kMaxXmlDepth levels, and the tspans fill the
  // rest. Each holds one byte and a dx of its own, so the runs cannot merge into one.
  for (int i = 0; i < kMaxXmlDepth - 2; ++i) open += "<tspan dx='1'>x", close += "</tspan>";
  const svgtest::TDrawn d = Draw("<svg><text text-anchor='middle'>" + open + close + "</text></svg>");
  EXPECT_GT(d.Count("text "), 200u);
  EXPECT_EQ(d.DepthAfter, 0);
}

}  // namespace
}  // namespace tavra
