// Inline svg written back out as SVG text: read back by Python's xml.etree (well formed,
// the SVG namespace present), presentation properties from rules and style attributes
// copied, attributes and text escaped, and without a native host nothing is loaded.
#include "tavra/document/elsvg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavra/document/document.h"
#include "tavra/host/recordingcanvas.h"
#include "tests/tavra/support/layoutdump.h"
#include "tests/tavra/support/paintlog.h"
#include "tests/tavra/support/python.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

TTavraElSvg* FirstSvg(const TTavraDocument& document) {
  for (const auto& e : document.Elements)
    if (auto* svg = dynamic_cast<TTavraElSvg*>(e.get())) return svg;
  return nullptr;
}

// Parses the text with xml.etree and prints every element in document order as
// "tag attr=value ... |text|", tags with their namespace in braces.
const char* const kEtreeScript =
    "import sys, xml.etree.ElementTree as ET\n"
    "root = ET.parse(sys.argv[1]).getroot()\n"
    "for e in root.iter():\n"
    "    attrs = \" \".join(k + \"=\" + v for k, v in sorted(e.attrib.items()))\n"
    "    print(e.tag, attrs, \"|\" + (e.text or \"\") + \"|\")\n";

TEST(InlineSvg, SerialisedTextParsesBackWithItsNamespace) {
  TLaidOutDocument laid(
      "<style>rect{stroke:blue} circle{fill:green}</style><body style=\"--c:red\">"
      "<p style=\"fill:purple\"><svg viewBox=\"0 0 10 10\" style=\"fill:red\">"
      "<g fill=\"yellow\" stroke-width=\"var(--w, 3)\">"
      "<rect width=5 height=5 data-x='a&amp;\"b&lt;' fill-rule=evenodd />"
      "<text>a &lt; b &amp; c</text>"
      "<circle r=2 fill=\"orange\"/><ellipse rx=1 style=\"fill:var(--c)\"/><line x2=1 /></g><!-- hidden --></svg>");
  TTavraElSvg* svg = FirstSvg(*laid.Document);
  ASSERT_NE(svg, nullptr);
  const std::string text = InlineSvgText(svg);
  const std::string ns = "{http://www.w3.org/2000/svg}";
  const std::string expected =
      // The style attribute's fill is written as an attribute.
      ns + "svg fill=red style=fill:red viewBox=0 0 10 10 ||\n" +
      // var() in an attribute is substituted.
      ns + "g fill=yellow stroke-width= 3 ||\n" +
      // A matching rule's stroke is copied; the inherited fill is not.
      ns + "rect data-x=a&\"b< fill-rule=evenodd height=5 stroke=blue width=5 ||\n" +
      ns + "text  |a < b & c|\n" +
      // The fill attribute wins over a rule's fill.
      ns + "circle fill=orange r=2 ||\n" +
      ns + "ellipse fill=red rx=1 style=fill:red ||\n" +
      ns + "line x2=1 ||\n";
  EXPECT_EQ(test::RunPython(kEtreeScript, text), expected) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

TEST(InlineSvg, NamespaceIsAddedOnlyWhenMissing) {
  struct TCase {
    const char* Html;
    const char* Text;
  };
  const TCase cases[] = {
      {"<svg width=1></svg>", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\"/>"},
      {"<svg></svg>", "<svg/>"},  // no "<svg ": nothing to insert after
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=1></svg>",
       "<svg width=\"1\" xmlns=\"http://www.w3.org/2000/svg\"/>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Html);
    TLaidOutDocument laid(c.Html);
    TTavraElSvg* svg = FirstSvg(*laid.Document);
    ASSERT_NE(svg, nullptr);
    EXPECT_EQ(InlineSvgText(svg), c.Text);
  }
}

TEST(InlineSvg, XmlEscapeTable) {
  EXPECT_EQ(XmlEscape("a\"b&c<d>e'f"), "a&quot;b&amp;c&lt;d&gt;e'f");
  EXPECT_EQ(XmlEscape(""), "");
}

TEST(InlineSvg, DeepSubtreeIsWrittenWithoutRecursion) {
  // Far deeper than a call stack of recursive writers would like; the document's own depth
  // limit keeps the tree itself bounded.
  std::string html = "<svg width=1>";
  for (int i = 0; i < 900; ++i) html += "<g>";
  TLaidOutDocument laid(html);
  TTavraElSvg* svg = FirstSvg(*laid.Document);
  ASSERT_NE(svg, nullptr);
  const std::string text = InlineSvgText(svg);
  size_t opened = 0;
  for (size_t p = text.find("<g"); p != std::string::npos; p = text.find("<g", p + 1)) ++opened;
  EXPECT_GT(opened, 400u);  // the parser keeps some 500 levels of the 900
  EXPECT_EQ(test::RunPython("import sys, xml.etree.ElementTree as ET\nET.parse(sys.argv[1])\nprint(\"ok\")\n", text),
            "ok\n");
}

TEST(InlineSvg, WithoutANativeHostNothingIsLoadedOrDrawn) {
  TLaidOutDocument laid("<body style=\"margin:0\"><svg width=20 height=10><rect width=5 height=5 /></svg>");
  TTavraElSvg* svg = FirstSvg(*laid.Document);
  ASSERT_NE(svg, nullptr);
  EXPECT_TRUE(svg->SvgLoaded);
  EXPECT_EQ(svg->Renderer, nullptr);
  // Laid out as a replaced box of no size, its children without boxes.
  EXPECT_NE(laid.Dump().find("svg x=0 y=0 w=0 h=0\n"), std::string::npos) << laid.Dump();
  EXPECT_EQ(laid.Dump().find("rect"), std::string::npos) << laid.Dump();
}

// A renderer that records what it is asked; LoadResult decides whether loading works.
struct TFakeSvgLog {
  std::vector<std::string> Calls;
  bool LoadResult = true;
};
TFakeSvgLog fakeLog;

class TFakeSvgRenderer : public TTavraInlineSvgRenderer {
 public:
  bool LoadFromText(const std::string& text, float& width, float& height) override {
    fakeLog.Calls.push_back("load " + text);
    width = 7;
    height = 3;
    return fakeLog.LoadResult;
  }
  void SetCurrentColor(const TTavraWebColor& color) override {
    fakeLog.Calls.push_back("color " + TTavraRecordingCanvas::Color(color));
  }
  void Draw(float x, float y, float width, float height) override {
    fakeLog.Calls.push_back("draw " + testing::PaintRect(MakePosition(x, y, width, height)));
  }
};

std::unique_ptr<TTavraInlineSvgRenderer> CreateFakeSvg(TTavraContainer*) {
  return std::make_unique<TFakeSvgRenderer>();
}

TEST(InlineSvg, DrawnOnceLoadedIntoTheRoundedContentBox) {
  RegisterInlineSvgFactory(&CreateFakeSvg);
  fakeLog = TFakeSvgLog();
  testing::TPaintedDocument doc(
      "<body style=\"margin:0;color:#123456\"><div style=\"height:0.4px\"></div>"
      "<svg style=\"padding:2px\"><rect/></svg>");
  const std::vector<std::string> expected = {
      "load <svg xmlns=\"http://www.w3.org/2000/svg\" style=\"padding:2px\"><rect/></svg>",
      "color #123456", "draw 2,2,7,3"};
  EXPECT_EQ(fakeLog.Calls, expected);
  // Out of the clip: nothing drawn; drawing again never loads again.
  const TTavraPosition far = MakePosition(500, 500, 10, 10);
  doc.Repaint(&far);
  doc.Repaint();
  EXPECT_EQ(fakeLog.Calls.size(), 5u);
  EXPECT_EQ(fakeLog.Calls.back(), "draw 2,2,7,3");
  RegisterInlineSvgFactory(nullptr);
}

TEST(InlineSvg, RefusedTextLeavesNoRendererAndItsReportedSize) {
  RegisterInlineSvgFactory(&CreateFakeSvg);
  fakeLog = TFakeSvgLog();
  fakeLog.LoadResult = false;
  testing::TPaintedDocument doc("<body style=\"margin:0\"><svg><rect/></svg>");
  TTavraElSvg* svg = FirstSvg(*doc.Document);
  ASSERT_NE(svg, nullptr);
  EXPECT_EQ(svg->Renderer, nullptr);
  EXPECT_EQ(doc.Boxes().find("svg x=0 y=0 w=7 h=3\n") != std::string::npos, true) << doc.Boxes();
  EXPECT_EQ(fakeLog.Calls.size(), 1u);  // loaded once, never drawn, not retried
  RegisterInlineSvgFactory(nullptr);
}

}  // namespace
}  // namespace tavra
