// Inline svg elements on the native container: measured as the SVG renderer reports and
// drawn by it on the container's canvas (a recording canvas here, so the calls are read
// back), currentColor following the CSS colour, loaded once only.
#include <gtest/gtest.h>

#include <string>

#include "tavra/cairo/nativecontainer.h"
#include "tavra/document/document.h"
#include "tavra/document/elsvg.h"
#include "tavra/host/recordingcanvas.h"
#include "tavra/paint/paintorder.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

struct TSvgPage {
  explicit TSvgPage(const std::string& html) : Host(&Canvas) {
    Document = TTavraDocument::CreateFromHtml(html, &Host, "", "");
    Document->Layout(800);
  }
  std::string Paint() {
    Canvas.Log.clear();
    Painter.PaintTree(Document->GetRootRenderItem(), Host, 0, nullptr, 0, 0);
    return Canvas.Text();
  }
  TTavraElSvg* Svg() const {
    for (const auto& e : Document->Elements)
      if (auto* svg = dynamic_cast<TTavraElSvg*>(e.get())) return svg;
    return nullptr;
  }
  std::string SvgBox() const {
    const std::string dump = testing::DumpLayout(Document->GetRootRenderItem());
    const size_t at = dump.find("svg ");
    return at == std::string::npos ? "(none)" : dump.substr(at, dump.find('\n', at) - at);
  }

  TTavraRecordingCanvas Canvas;
  TTavraNativeContainer Host;
  std::unique_ptr<TTavraDocument> Document;
  TTavraPainter Painter;
};

TEST(InlineSvgDrawing, MeasuredAsTheRendererReports) {
  struct TCase {
    const char* Svg;
    const char* Box;
  };
  const TCase cases[] = {
      {"<svg width=20 height=10></svg>", "svg x=0 y=0 w=20 h=10"},
      // A viewBox alone, or nothing: the renderer's default size rules.
      {"<svg viewBox=\"0 0 40 20\"></svg>", "svg x=0 y=0 w=40 h=20"},
      {"<svg></svg>", "svg x=0 y=0 w=300 h=150"},
      // CSS size wins over the picture's.
      {"<svg width=20 height=10 style=\"width:40px;height:30px\"></svg>", "svg x=0 y=0 w=40 h=30"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Svg);
    TSvgPage page(std::string("<body style=\"margin:0\">") + c.Svg);
    ASSERT_NE(page.Svg(), nullptr);
    EXPECT_NE(page.Svg()->Renderer, nullptr);
    EXPECT_EQ(page.SvgBox(), c.Box);
  }
}

TEST(InlineSvgDrawing, DrawsThroughTheRendererOnTheCanvas) {
  TSvgPage page(
      "<body style=\"margin:0;color:#00ff00\"><div style=\"height:7px\"></div>"
      "<svg width=20 height=10 style=\"fill:#ff0000\"><rect x=1 y=2 width=5 height=4 />"
      "<rect x=10 width=2 height=2 fill=\"currentColor\"/></svg>");
  const std::string log = page.Paint();
  // The picture's own rectangle, moved to the box at (0, 7), filled with the copied fill;
  // currentColor is the CSS colour.
  EXPECT_NE(log.find("transform 1 0 0 1 0 7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("fill #ff0000 nonzero: M 1 9 L 6 9 L 6 13 L 1 13 Z\n"), std::string::npos) << log;
  EXPECT_NE(log.find("fill #00ff00 nonzero: M 10 7 L 12 7 L 12 9 L 10 9 Z\n"), std::string::npos) << log;
}

TEST(InlineSvgDrawing, LoadedOnceOnly) {
  TSvgPage page("<body style=\"margin:0\"><svg width=20 height=10><rect width=5 height=4 fill=\"#ff0000\"/></svg>");
  const std::string first = page.Paint();
  ASSERT_NE(first.find("#ff0000"), std::string::npos) << first;
  // A later change of the subtree's attributes is not picked up.
  TTavraElement* rect = page.Svg()->GetChildren().at(0);
  rect->SetAttr("fill", "#0000ff");
  page.Svg()->SetAttr("width", "50");
  page.Document->Layout(800);
  EXPECT_EQ(page.Paint(), first);
  EXPECT_EQ(page.SvgBox(), "svg x=0 y=0 w=20 h=10");
}

}  // namespace
}  // namespace tavra
