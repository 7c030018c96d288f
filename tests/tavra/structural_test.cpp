// Structural elements: legacy attributes as declarations, what the page tells the host
// (once each, sources as written, nothing opened by the page), and numbers that saturate.
#include "tavra/document/structural.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavra/css/background.h"
#include "tests/tavra/support/paintlog.h"

namespace tavra {
namespace {

using testing::TPaintedDocument;

const TTavraCssProperties& CssOf(const TPaintedDocument& d, const std::string& id) {
  for (const auto& e : d.Document->Elements) {
    std::string value;
    e->GetAttr(value, "id", "");
    if (value == id) return e->GetCss();
  }
  ADD_FAILURE() << "no element " << id;
  static const TTavraCssProperties none;
  return none;
}

TEST(StructuralElements, LegacyFontSizes) {
  struct TCase {
    const char* Size;
    int32_t Keyword;
  };
  const TCase cases[] = {{"+2", 5}, {"-2", 1}, {"7", 6}, {"x", 3}, {"+x", 3}, {"1", 1}, {"0", 1}, {"4", 4},
                         {"+99999999999999999999", 6}, {"-99999999999999999999", 1}, {"99999999999999999999", 6},
                         {"+2147483647", 6}, {"-2147483648", 1}, {"", 3}};
  for (const TCase& c : cases) EXPECT_EQ(LegacyFontSizeKeyword(c.Size), c.Keyword) << c.Size;
  // Through the document: x-large is 24 px at the 16 px default, xx-large 32 px.
  const TPaintedDocument d("<font id=a size=+2>a</font><font id=b size=+99999999999999>b</font>"
                           "<font id=c color=red face='Courier New'>c</font>");
  EXPECT_EQ(CssOf(d, "a").FontSize(), 24);
  EXPECT_EQ(CssOf(d, "b").FontSize(), 32);
  EXPECT_EQ(CssOf(d, "c").Color.Red, 255);
  EXPECT_EQ(CssOf(d, "c").FontFamily, "Courier New");
}

TEST(StructuralElements, ListTypesAlignAndBody) {
  const TPaintedDocument d(
      "<body id=body bgcolor=#00ff00 text=red style='overflow:hidden'>"
      "<ol id=A type=A></ol><ol id=a type=a></ol><ol id=i type=i></ol><ol id=I type=I></ol><ol id=disc type=disc>"
      "</ol><ul id=sq type=SQUARE></ul><ul id=x type=1></ul><div id=c align=center></div><p id=r align=right></p>");
  struct TCase {
    const char* Id;
    uint8_t Type;
  };
  const TCase cases[] = {{"A", 18}, {"a", 14}, {"i", 17}, {"I", 20}, {"disc", 6}, {"sq", 3}, {"x", 2}};
  for (const TCase& c : cases) EXPECT_EQ(CssOf(d, c.Id).ListStyleType, c.Type) << c.Id;
  EXPECT_EQ(CssOf(d, "c").TextAlign, 4);  // -webkit-center
  EXPECT_EQ(CssOf(d, "r").TextAlign, 6);  // -webkit-right
  const TTavraCssProperties& body = CssOf(d, "body");
  ASSERT_TRUE(body.Background);
  EXPECT_EQ(body.Background->Color.Green, 255);
  EXPECT_EQ(body.Color.Red, 255);
  EXPECT_EQ(body.Overflow, 0);  // moved to the viewport: the root's overflow is visible
  const TPaintedDocument hidden("<html style='overflow:hidden'><body id=body style='overflow:hidden'>");
  EXPECT_EQ(CssOf(hidden, "body").Overflow, 1);
}

TEST(StructuralElements, HorizontalRules) {
  struct TCase {
    const char* Attributes;
    const char* Height;  // "auto" when no height was declared
    uint8_t BottomStyle;
    float BottomWidth;
    uint8_t BackgroundRed;
  };
  const TCase cases[] = {
      {"size=1 noshade", "0px", 4, 0, 0},  {"size=5", "3px", 8, 1, 0},   {"size=0", "auto", 8, 1, 0},
      {"size=x", "auto", 8, 1, 0},         {"color=red", "auto", 4, 1, 255}, {"size=1", "0px", 8, 1, 0},
      {"size=99999999999999999", "10000000px", 8, 1, 0},  // saturated, then held to the length limit
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Attributes);
    const TPaintedDocument d(std::string("<hr id=h ") + c.Attributes + ">");
    const TTavraCssProperties& css = CssOf(d, "h");
    if (std::string(c.Height) == "auto") {
      EXPECT_TRUE(css.Height.IsKeyword());
    } else {
      EXPECT_FALSE(css.Height.IsKeyword());
      EXPECT_EQ(testing::LayoutNumber(css.Height.Value) + "px", c.Height);
    }
    EXPECT_EQ(css.BorderBottom.Style, c.BottomStyle);
    EXPECT_EQ(css.BorderBottom.Width.NumberValue(), c.BottomWidth);
    EXPECT_EQ(css.Background ? css.Background->Color.Red : 0, c.BackgroundRed);
  }
}

// The page hands sources to the host as written, once each, and never opens them.
TEST(StructuralElements, HostRequestsOnceEachAsWritten) {
  TPaintedDocument d(
      "<html><head><title>First</title><title>Second</title><base href='../base/'>"
      "<link rel=STYLESHEET href='../x.css' media=screen><link rel=icon href='i.ico'>"
      "<link rel=stylesheet href='/etc/passwd'></head>"
      "<body><div style='background-image: url(\"../a.png\"), url(/dev/zero), linear-gradient(red, blue)'>x</div>",
      800, 600, "div { color: red }");
  const std::vector<std::string> expected = {
      "caption \"First\"",        "base url \"../base/\"",   "import css \"../x.css\"", "link \"i.ico\"",
      "import css \"/etc/passwd\"", "load image \"../a.png\" base \"\"", "load image \"/dev/zero\" base \"\""};
  EXPECT_EQ(d.Host.Requests, expected);
  // The imported text took part in the cascade.
  for (const auto& e : d.Document->Elements) {
    std::string name;
    e->GetTagName(name);
    if (name == "div") {
      EXPECT_EQ(e->GetCss().Color.Red, 255);
    }
  }
  // Laying out, painting and computing the styles again ask nothing more.
  d.Host.Requests.clear();
  d.Document->Layout(500);
  d.Repaint();
  d.Document->Root->ComputeStyles(true);
  EXPECT_TRUE(d.Host.Requests.empty()) << d.Host.Requests.front();
  // A sheet the host cannot give (empty text) is handed over as a link.
  const TPaintedDocument empty("<link rel=stylesheet href=missing.css>");
  EXPECT_EQ(empty.Host.Requests, (std::vector<std::string>{"import css \"missing.css\"", "link \"missing.css\""}));
}

// List numbers saturate at the 32-bit limit instead of wrapping (run under UBSan).
TEST(StructuralElements, ListNumbersSaturate) {
  const TPaintedDocument d("<body style='margin:0'><ol start=2147483647><li>a<li>b<li>c</ol>"
                           "<ol start=-2147483648 style='list-style-type:lower-roman'><li>a<li>b</ol>");
  std::vector<std::string> numbers;
  for (const std::string& line : d.Host.Log)
    if (line.compare(0, 6, "text \"") == 0 && line.find(".\"") != std::string::npos)
      numbers.push_back(line.substr(6, line.find('"', 6) - 6));
  EXPECT_EQ(numbers, (std::vector<std::string>{"2147483647.", "2147483647.", "2147483647.", "-2147483648.",
                                               "-2147483647."}));
}

}  // namespace
}  // namespace tavra
