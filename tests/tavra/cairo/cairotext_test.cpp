/*
 * Tests the cairo canvas's text functions against measures taken elsewhere: font metrics that
 * Pillow reads from the same files, widths of one family against another, and ink read back from a
 * bitmap. A test describes a font, has the canvas create it, measures or draws with the returned
 * handle and then deletes it. Drawing tests also open a bitmap first and read its pixels before
 * closing it. The expected numbers hold only where the DejaVu fonts are installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tavra/css/fonts.h"
#include "tests/tavra/cairo/cairotest.h"
#include "tests/tavra/support/python.h"

namespace tavra {
namespace {

using cairotest::PixelAt;
using cairotest::Rgb;

constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu/";

// The description is initialised first, so the fields not set here hold their defaults.
TTavraFontDescription Describe(const std::string& family, int32_t size, int32_t weight = 400, uint8_t style = 0) {
  TTavraFontDescription d;
  InitFontDescription(d);
  d.Family = family;
  d.Size = size;
  d.Weight = weight;
  d.Style = style;
  return d;
}

// Pango's metrics and widths against the same DejaVu file measured by FreeType through
// Pillow: ascent, descent and advance within a pixel.
TEST(CairoText, MetricsAndWidthsMatchFreeType) {
  // Family is the CSS family list given to the canvas, File the font file Pillow opens directly.
  // The sans-serif and monospace rows therefore also check which installed font a generic name
  // leads to.
  struct TCase {
    const char* Family;
    int32_t Weight;
    const char* File;
    int32_t Size;
    const char* Text;
  };
  const TCase cases[] = {{"DejaVu Sans", 400, "DejaVuSans.ttf", 16, "Hello, world"},
                         {"sans-serif", 400, "DejaVuSans.ttf", 11, "The quick brown fox"},
                         {"'DejaVu Serif'", 700, "DejaVuSerif-Bold.ttf", 24, "Borders & gradients"},
                         {"monospace", 400, "DejaVuSansMono.ttf", 13, "0123456789"},
                         {"DejaVu Sans", 700, "DejaVuSans-Bold.ttf", 40, "Wg"}};
  // A non-zero status covers both an absent Python and an absent Pillow. With CI set in the
  // environment this is a failure, so the comparison cannot drop out there as a mere skip.
  if (std::system("/usr/bin/python3 -c 'from PIL import ImageFont' >/dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "Pillow is missing (Debian package python3-pil)";
    GTEST_SKIP() << "Pillow is missing (Debian package python3-pil)";
  }
  TTavraCairoCanvas canvas;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Family) + " " + std::to_string(c.Size));
    const std::string path = std::string(kFontDir) + c.File;
    // The script prints ascent, descent and advance on one line, in the order they are read below.
    // The case's text is pasted into a Python string literal, so it must hold no double quote or
    // backslash.
    const std::string script = "import sys\nfrom PIL import ImageFont\nf = ImageFont.truetype(\"" + path + "\", " +
                               std::to_string(c.Size) + ")\na, d = f.getmetrics()\nprint(a, d, f.getlength(\"" +
                               c.Text + "\"))\n";
    std::istringstream out(test::RunPython("import sys; exec(open(sys.argv[1]).read())", script));
    double ascent = 0, descent = 0, advance = 0;
    // Extraction fails when Python printed no numbers, which stops the test before the zeros above
    // are taken for metrics.
    ASSERT_TRUE(out >> ascent >> descent >> advance) << "python3-pil gave no metrics";
    TTavraFontMetrics m;
    const TTavraFontHandle font = canvas.CreateFont(Describe(c.Family, c.Size, c.Weight), m);
    ASSERT_NE(font, 0u);
    EXPECT_NEAR(m.Ascent, ascent, 1.0);
    EXPECT_NEAR(m.Descent, descent, 1.0);
    EXPECT_EQ(m.Ascent, std::ceil(m.Ascent));  // whole pixels, rounded up
    EXPECT_EQ(m.Descent, std::ceil(m.Descent));
    EXPECT_EQ(m.Height, m.Ascent + m.Descent);
    // The x-height and ch width are fixed shares of the font size, not measured: size 16 gives 8
    // and 9.6.
    EXPECT_FLOAT_EQ(m.XHeight, c.Size * 0.5f);
    EXPECT_FLOAT_EQ(m.ChWidth, c.Size * 0.6f);
    EXPECT_FLOAT_EQ(m.Offset25, 0.25f * m.Ascent);
    EXPECT_TRUE(m.DrawSpaces);
    EXPECT_NEAR(canvas.TextWidth(c.Text, font), advance, 1.0);
    canvas.DeleteFont(font);
  }
}

TEST(CairoText, FamiliesResolveToInstalledOnes) {
  TTavraCairoCanvas canvas;
  TTavraFontMetrics m;
  auto width = [&](const std::string& family) {
    const TTavraFontHandle font = canvas.CreateFont(Describe(family, 20), m);
    const float w = canvas.TextWidth("Resolution of families", font);
    canvas.DeleteFont(font);
    return w;
  };
  // The three widths have to differ, or the comparisons below could not tell which family was
  // chosen.
  const float sans = width("DejaVu Sans"), serif = width("DejaVu Serif"), mono = width("DejaVu Sans Mono");
  EXPECT_NE(sans, serif);
  EXPECT_NE(sans, mono);
  // A missing family is passed over for the next; fontconfig's stand-in does not count.
  EXPECT_EQ(width("\"No Such Family\", serif"), serif);
  // When no listed family is installed, the text comes out as wide as in DejaVu Sans.
  EXPECT_EQ(width("nosuch1, nosuch2"), sans);
  EXPECT_EQ(width("MONOSPACE"), mono);
}

TEST(CairoText, WidthsOfEmptyAndMultiLineTexts) {
  TTavraCairoCanvas canvas;
  TTavraFontMetrics m;
  const TTavraFontHandle font = canvas.CreateFont(Describe("DejaVu Sans", 16), m);
  EXPECT_EQ(canvas.TextWidth("", font), 0);
  EXPECT_EQ(canvas.TextWidth("abc", 0), 0);
  // The widest line counts, not the sum of the lines or the first one.
  EXPECT_FLOAT_EQ(canvas.TextWidth("ab\nwide line", font), canvas.TextWidth("wide line", font));
  EXPECT_GT(canvas.TextWidth("ab\nwide line", font), canvas.TextWidth("ab", font));
  canvas.DeleteFont(font);
  // Handle 0 stands for no font: it measures as 0 above and can be passed to DeleteFont.
  canvas.DeleteFont(0);
}

TEST(CairoText, PointsToWholePixels) {
  TTavraCairoCanvas canvas;
  // A point is 96/72 pixel and the result is cut, not rounded: 7.4 points are 9.87 pixels and give
  // 9.
  const std::pair<float, float> cases[] = {{12, 16}, {10, 13}, {7.4f, 9}, {0, 0}, {72, 96}};
  for (const auto& [points, pixels] : cases) EXPECT_EQ(canvas.PtToPx(points), pixels) << points;
}

// The inked rows of the bitmap: first and last row with a dark pixel.
void InkRows(TTavraCairoCanvas& canvas, int w, int h, int& top, int& bottom) {
  // Both stay -1 when no pixel is dark enough, which is how a caller recognises an empty bitmap.
  top = -1;
  bottom = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (PixelAt(canvas, x, y).G < 128) {
        if (top < 0) top = y;
        bottom = y;
      }
}

TEST(CairoText, TextSitsOnItsBaseline) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(80, 60, Rgb(255, 255, 255));
  TTavraFontMetrics m;
  const TTavraFontHandle font = canvas.CreateFont(Describe("DejaVu Sans", 30), m);
  canvas.DrawTextAtBaseline("HE", font, m, Rgb(0, 0, 0), 5, 40);
  int top = 0, bottom = 0;
  InkRows(canvas, 80, 60, top, bottom);
  // Capitals stand on the baseline and are 0.73 em tall in DejaVu Sans.
  EXPECT_NEAR(bottom, 39, 1);
  // The capitals reach 0.729 * 30 = 21.87 pixels above the baseline at 40, so the top row is near
  // 18.
  EXPECT_NEAR(top, 40 - 0.729 * 30, 1.5);
  canvas.EndBitmap();
  canvas.DeleteFont(font);
}

TEST(CairoText, OnlyStyleOneIsItalic) {
  TTavraCairoCanvas canvas;
  // Returns the 40 x 40 bitmap as 1600 characters, row by row, so comparing two strings compares
  // the drawn shapes pixel by pixel.
  auto draw = [&](uint8_t style) {
    canvas.BeginBitmap(40, 40, Rgb(255, 255, 255));
    TTavraFontMetrics m;
    const TTavraFontHandle font = canvas.CreateFont(Describe("DejaVu Sans", 30, 400, style), m);
    canvas.DrawText("l", font, Rgb(0, 0, 0), 10, 0, 0, 0);
    std::string ink;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) ink += PixelAt(canvas, x, y).G < 128 ? '#' : '.';
    canvas.EndBitmap();
    canvas.DeleteFont(font);
    return ink;
  };
  const std::string upright = draw(0);
  EXPECT_NE(upright.find('#'), std::string::npos);
  // Style 2 has to draw exactly what style 0 draws; only style 1 may change the shape.
  EXPECT_EQ(draw(2), upright);
  EXPECT_NE(draw(1), upright);
}

TEST(CairoText, StrokedTextNeedsAPen) {
  TTavraCairoCanvas canvas;
  TTavraFontMetrics m;
  canvas.BeginBitmap(60, 40, Rgb(255, 255, 255));
  const TTavraFontHandle font = canvas.CreateFont(Describe("DejaVu Sans", 30), m);
  int top = 0, bottom = 0;
  // A pen of width 0 leaves no ink, so InkRows reports -1.
  canvas.StrokeText("O", font, m, Rgb(0, 0, 0), 0, 5, 30);
  InkRows(canvas, 60, 40, top, bottom);
  EXPECT_EQ(top, -1);
  canvas.StrokeText("O", font, m, Rgb(0, 0, 0), 1.5f, 5, 30);
  InkRows(canvas, 60, 40, top, bottom);
  EXPECT_NEAR(bottom, 30, 1);  // y is the baseline
  // An outline: the middle of the O stays white.
  EXPECT_GT(PixelAt(canvas, 5 + int(canvas.TextWidth("O", font) / 2), 19).G, 200);
  canvas.EndBitmap();
  canvas.DeleteFont(font);
}

}  // namespace
}  // namespace tavra
