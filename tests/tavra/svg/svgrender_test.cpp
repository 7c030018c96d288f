// The renderer's entry points: loading, intrinsic size, current colour and the root walk.
#include <climits>
#include <cstring>
#include <cmath>
#include <limits>
#include <string>

#include "tests/tavra/svg/svgtest.h"

namespace tavra {
namespace {

using svgtest::Draw;

// Loads a bare root per row and checks the size, the explicit flag and the view box together. A
// missing side comes from the view box ratio: width 50 at a ratio of 2 gives height 25, and height
// 10 gives width 20. A width alone without a view box gives a square, and 2in becomes 192 at 96
// units to the inch.
TEST(SvgRenderTest, IntrinsicSize) {
  struct TCase {
    const char* Text;
    float Width, Height;
    // True in the rows where both sides are usable absolute lengths; percentages, a single side,
    // negative and zero sizes leave it false.
    bool Explicit;
    float Aspect;
    float VbWidth, VbHeight;
  };
  const TCase cases[] = {
      {"<svg width='100%' height='100%' viewBox='0 0 40 20'/>", 40, 20, false, 2, 40, 20},
      {"<svg width='50' viewBox='0 0 40 20'/>", 50, 25, false, 2, 40, 20},
      {"<svg height='10' viewBox='0 0 40 20'/>", 20, 10, false, 2, 40, 20},
      {"<svg width='50'/>", 50, 50, false, 1, 50, 50},
      {"<svg/>", 300, 150, false, 2, 300, 150},
      {"<svg width='2in' height='48'/>", 192, 48, true, 4, 192, 48},
      {"<svg width='-5' height='0' viewBox='0 0 0 10'/>", 10, 10, false, 1, 10, 10},
      // Hostile sizes are clamped before anything rounds them into 32 bits.
      {"<svg width='1e12' height='1e30'/>", kMaxSvgIntrinsicSize, kMaxSvgIntrinsicSize, true, 1, kMaxSvgIntrinsicSize,
       kMaxSvgIntrinsicSize},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TTavraSvgRendererBase r;
    // Starting at -1 makes an output that the load did not write fail the comparison below.
    float w = -1, h = -1;
    ASSERT_TRUE(r.LoadFromText(c.Text, static_cast<int64_t>(std::strlen(c.Text)), w, h));
    EXPECT_FLOAT_EQ(w, c.Width);
    EXPECT_FLOAT_EQ(h, c.Height);
    EXPECT_EQ(r.HasExplicitSize(), c.Explicit);
    EXPECT_FLOAT_EQ(r.ViewBoxAspectRatio(), c.Aspect);
    EXPECT_FLOAT_EQ(r.ViewBoxWidth, c.VbWidth);
    EXPECT_FLOAT_EQ(r.ViewBoxHeight, c.VbHeight);
    EXPECT_LE(SvgPixelSize(w), 16777216);
  }
}

// Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. The clamp has to come first,
// because converting an out-of-range float or a NaN to int32_t is undefined in C++.
TEST(SvgRenderTest, PixelSizesAreClampedBeforeRounding) {
  struct TCase {
    float Value;
    int32_t Pixels;
  };
  const TCase cases[] = {{2.5f, 2},
                         {3.5f, 4},
                         {-4, 0},
                         {1e12f, 16777216},
                         {std::numeric_limits<float>::infinity(), 16777216},
                         {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const TCase& c : cases) EXPECT_EQ(SvgPixelSize(c.Value), c.Pixels) << c.Value;
}

TEST(SvgRenderTest, RefusedTextLeavesNothing) {
  const char* const texts[] = {"", "plain words and no markup", "   "};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    TTavraSvgRendererBase r;
    // The non-zero start shows that a refused load writes 0 to both outputs.
    float w = 1, h = 1;
    EXPECT_FALSE(r.LoadFromText(t, static_cast<int64_t>(std::strlen(t)), w, h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(r.Root, nullptr);
  }
  TTavraSvgRendererBase r;
  float w = 1, h = 1;
  EXPECT_FALSE(r.LoadFromText(nullptr, 5, w, h));
  // A failed load after a good one leaves the renderer empty.
  const std::string good = "<svg/>";
  ASSERT_TRUE(r.LoadFromText(good.data(), 6, w, h));
  EXPECT_FALSE(r.LoadFromText("words", 5, w, h));
  EXPECT_EQ(r.Root, nullptr);
}

// The root here is a plain group. Its transform and opacity leave no entry in the log, while its
// red fill still reaches the rect by inheritance.
TEST(SvgRenderTest, AnyRootDrawsItsChildrenWithoutAFrame) {
  const svgtest::TDrawn d =
      Draw("<g transform='scale(3)' opacity='0.5' fill='red'><rect width='1' height='2'/></g>");
  ASSERT_TRUE(d.Loaded);
  const std::vector<std::string> expected = {"save", "fill #ff0000 nonzero: M 0 0 L 1 0 L 1 2 L 0 2 Z", "restore"};
  EXPECT_EQ(d.Lines, expected);
}

// The ">" inside the subset's comment must not end the doctype, or the rest would spill into the
// document. The entity declared there still has to expand, which gives the 7 in the path.
TEST(SvgRenderTest, DoctypeWithBracketsIsRemovedWhole) {
  const svgtest::TDrawn d = Draw(
      "<!DOCTYPE svg [ <!ENTITY w \"7\"> <!-- > --> ]><svg><rect width='&w;' height='1'/></svg>");
  ASSERT_TRUE(d.Loaded);
  EXPECT_EQ(d.Count("fill #000000 nonzero: M 0 0 L 7 0 L 7 1 L 0 1 Z"), 1u) << d.Text();
}

TEST(SvgRenderTest, SetCurrentColor) {
  TTavraRecordingCanvas canvas;
  TTavraSvgRecordingRenderer r(canvas);
  const std::string text = "<svg><rect width='1' height='1' fill='currentColor'/></svg>";
  float w, h;
  ASSERT_TRUE(r.LoadFromText(text.data(), static_cast<int64_t>(text.size()), w, h));
  TTavraWebColor green;
  green.Green = 128;
  green.Alpha = 255;
  r.SetCurrentColor(green);
  r.RenderRoot();
  EXPECT_EQ(canvas.Log[1], "fill #008000 nonzero: M 0 0 L 1 0 L 1 1 L 0 1 Z");
  // The same colour again recomputes nothing: a state changed behind its back stays.
  r.State.StrokeWidth = 9;
  r.SetCurrentColor(green);
  EXPECT_EQ(r.State.StrokeWidth, 9);
  TTavraWebColor blue;
  blue.Blue = 255;
  blue.Alpha = 255;
  r.SetCurrentColor(blue);
  // Clearing the log lets index 1 name the paint of the second walk, which runs without loading
  // the document again.
  canvas.Log.clear();
  r.RenderRoot();
  EXPECT_EQ(canvas.Log[1], "fill #0000ff nonzero: M 0 0 L 1 0 L 1 1 L 0 1 Z");
}

}  // namespace
}  // namespace tavra
