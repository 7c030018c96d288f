/*
 * Draws small shapes, images, masks and groups through the canvas and compares single pixels with
 * colours worked out by hand, exactly or within one step a channel. A test opens a bitmap or a
 * paint before it draws, and reads a bitmap's pixels before closing it, since closing drops the
 * context. State, opacity and mask calls come in pairs whose counts are checked. The cairo context
 * is examined directly as well: a cairo error is sticky and silently stops later drawing, so a
 * good status is part of the result.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <limits>
#include <sstream>
#include <vector>

#include "tests/tavra/cairo/cairotest.h"

namespace tavra {
namespace {

using cairotest::Near;
using cairotest::PixelAt;
using cairotest::Rgb;
using cairotest::TRgba;
using cairotest::kWhite;
using cairotest::kRed;


// Whole coordinates must fill whole pixels: 10 + 20 covers columns 10 to 29, so 9 and 30 stay
// white without a blended edge.
TEST(CairoCanvas, FilledRectangleHasExactEdges) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(40, 40, Rgb(255, 255, 255));
  canvas.FillRect(Rgb(255, 0, 0), 10, 10, 20, 20);
  // Half a pixel past the right edge: that column is half covered.
  canvas.FillRect(Rgb(0, 0, 255), 0, 35, 10.5f, 2);
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 10), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 29, 29), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 9, 10), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 30, 29), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 30), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 9, 35), TRgba{0, 0, 255, 255}, 0));
  // Half blue over white leaves 255 / 2 in red and green, and the tolerance of 1 allows either
  // rounding.
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 35), TRgba{128, 128, 255, 255}, 1));
  EXPECT_TRUE(Near(PixelAt(canvas, 11, 35), kWhite, 0));
  // Alpha 0 draws nothing.
  canvas.FillRect(Rgb(0, 0, 0, 0), 0, 0, 40, 40);
  EXPECT_TRUE(Near(PixelAt(canvas, 0, 0), kWhite, 0));
  canvas.EndBitmap();
  EXPECT_EQ(canvas.Context(), nullptr);
}

// No bitmap or paint is open, so there is nothing to draw on. The calls must neither crash nor
// leave counts behind, and the queries must still answer with defaults: scale 1 and a viewport of
// 800 x 600.
TEST(CairoCanvas, EveryOperationWithoutAContextDoesNothing) {
  TTavraCairoCanvas canvas;
  canvas.SaveState();
  canvas.ClipBox({}, 0, 0, 1, 1);
  canvas.PushOpacity(0.5f);
  canvas.PushMask(0, 0, 0, 1, 1);
  canvas.FillRect(Rgb(1, 2, 3), 0, 0, 1, 1);
  canvas.FillEllipse(Rgb(1, 2, 3), 0, 0, 1, 1);
  canvas.BeginPath();
  canvas.MoveTo(0, 0);
  canvas.LineTo(1, 1);
  canvas.StrokePath(Rgb(1, 2, 3), 1);
  canvas.Transform(2, 0, 0, 2, 0, 0);
  canvas.PopMask();
  canvas.PopOpacity();
  canvas.RestoreState();
  EXPECT_FALSE(canvas.SetBlendMode(1));
  float sx = 0, sy = 0;
  canvas.GetDeviceScale(sx, sy);
  EXPECT_EQ(sx, 1);
  EXPECT_EQ(sy, 1);
  EXPECT_EQ(canvas.StateCount(), 0);
  EXPECT_EQ(canvas.OpacityCount(), 0);
  EXPECT_EQ(canvas.MaskCount(), 0);
  EXPECT_EQ(canvas.ViewportWidth(), 800);
  EXPECT_EQ(canvas.ViewportHeight(), 600);
}

// Counted clips: RestoreState undoes both clips and its own save, no more and no less.
TEST(CairoCanvas, RestoreStateUndoesItsClipsAndOnlyThose) {
  // The line width serves as a marker, because cairo saves it with the graphics state: 7 belongs
  // to the outer state and 3 to the canvas's. After RestoreState, 3 would mean too few restores
  // and cairo's default of 2 one too many.
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
  cairo_t* cr = canvas.Context();
  // A save made behind the canvas's back, which the canvas's own restores must not undo.
  cairo_save(cr);
  cairo_set_line_width(cr, 7);
  canvas.SaveState();
  cairo_set_line_width(cr, 3);
  canvas.ClipBox({}, 0, 0, 10, 10);
  TTavraBorderRadii round;
  round.TopLeftX = round.TopLeftY = 2;
  // The clips intersect to 5..10 in both directions: pixel 7 is in both, 2 is just in the first
  // and 12 just in the second.
  canvas.ClipBox(round, 5, 5, 10, 10);
  canvas.FillRect(Rgb(255, 0, 0), 0, 0, 20, 20);
  EXPECT_TRUE(Near(PixelAt(canvas, 7, 7), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 2, 2), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 12, 12), kWhite, 0));
  canvas.RestoreState();
  EXPECT_EQ(cairo_get_line_width(cr), 7);
  // With no open SaveState a RestoreState does nothing.
  canvas.RestoreState();
  EXPECT_EQ(cairo_get_line_width(cr), 7);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  // Pixel 18 lay outside both clips, so blue there shows that they are gone.
  canvas.FillRect(Rgb(0, 0, 255), 0, 0, 20, 20);
  EXPECT_TRUE(Near(PixelAt(canvas, 18, 18), TRgba{0, 0, 255, 255}, 0));
  // If the canvas had already undone this save, cairo would report an invalid restore in the
  // status checked next.
  cairo_restore(cr);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  canvas.EndBitmap();
}

// Groups multiply: red at 0.5 over white leaves 128 in green and blue, and 0.5 inside 0.5 covers a
// quarter, leaving 191.
TEST(CairoCanvas, OpacityGroupsBlendAndStopAtSixteen) {
  struct TCase {
    const char* Name;
    std::vector<float> Alphas;  // outermost first
    TRgba Expected;
  };
  const TCase cases[] = {
      {"half", {0.5f}, {255, 128, 128, 255}},
      {"negative is zero", {-0.5f}, kWhite},
      {"nested multiply", {0.5f, 0.5f}, {255, 191, 191, 255}},
      // The seventeenth level is no group: its alpha 0 has no effect.
      {"seventeenth draws straight through",
       {0.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
       {255, 128, 128, 255}},
      {"sixteenth still composites", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, kWhite},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTavraCairoCanvas canvas;
    canvas.BeginBitmap(4, 4, Rgb(255, 255, 255));
    for (float a : c.Alphas) canvas.PushOpacity(a);
    // Levels past the sixteenth are counted although they make no group; otherwise their pops
    // would close groups that belong to outer levels.
    EXPECT_EQ(canvas.OpacityCount(), static_cast<int32_t>(c.Alphas.size()));
    canvas.FillRect(Rgb(255, 0, 0), 0, 0, 4, 4);
    for (size_t i = 0; i < c.Alphas.size(); ++i) canvas.PopOpacity();
    canvas.PopOpacity();  // one too many: nothing
    EXPECT_EQ(cairo_status(canvas.Context()), CAIRO_STATUS_SUCCESS);
    EXPECT_TRUE(Near(PixelAt(canvas, 1, 1), c.Expected, 1));
    canvas.EndBitmap();
  }
}

// Builds tightly packed rows of four bytes a pixel in the order blue, green, red, alpha. The size
// is widened before multiplying, so it is not computed in int.
std::vector<uint8_t> Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (size_t i = 0; i < p.size(); i += 4) {
    p[i] = b;
    p[i + 1] = g;
    p[i + 2] = r;
    p[i + 3] = a;
  }
  return p;
}

// The blue image is fully opaque and still hides the drawing, which tells a mask by red from a
// mask by alpha.
TEST(CairoCanvas, MaskTakesTheRedChannelOfItsImage) {
  TTavraCairoCanvas canvas;
  const auto white = Solid(4, 4, 255, 255, 255, 255);
  const auto blue = Solid(4, 4, 255, 0, 0, 255);
  // Left half red 255, right half red 0.
  auto half = Solid(4, 4, 0, 0, 0, 255);
  // Offset 2 is the red byte of a pixel, and x below 2 is the left half.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) half[(y * 4 + x) * 4 + 2] = 255;
  struct TCase {
    const char* Name;
    const std::vector<uint8_t>* Pixels;
    TRgba Left, Right;
  };
  const TCase cases[] = {{"white shows", &white, kRed, kRed},
                         {"blue hides", &blue, kWhite, kWhite},
                         {"red channel per pixel, scaled to the target", &half, kRed, kWhite}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The stride is in bytes: 4 pixels of 4 bytes make 16.
    const TTavraImageHandle image = canvas.CreateImage(4, 4, c.Pixels->data(), 16);
    ASSERT_NE(image, 0u);
    canvas.BeginBitmap(40, 40, Rgb(255, 255, 255));
    // Stretching 4 pixels over 40 gives each mask pixel 10 columns, so the samples at 12 and 28
    // fall on either side of the middle at 20.
    canvas.PushMask(image, 0, 0, 40, 40);
    EXPECT_EQ(canvas.MaskCount(), 1);
    // Drawing between the push and the pop is what the mask acts on; the pixels are read after the
    // pop, when the result has reached the bitmap.
    canvas.FillRect(Rgb(255, 0, 0), 0, 0, 40, 40);
    canvas.PopMask();
    EXPECT_EQ(canvas.MaskCount(), 0);
    // Inside the image: the mask's filter meets nothing outside it there.
    EXPECT_TRUE(Near(PixelAt(canvas, 12, 20), c.Left, 1));
    EXPECT_TRUE(Near(PixelAt(canvas, 28, 20), c.Right, 1));
    canvas.EndBitmap();
    canvas.DeleteImage(image);
  }
}

TEST(CairoCanvas, MasksPastSixteenOrWithoutAnImageAreInert) {
  TTavraCairoCanvas canvas;
  const auto blue = Solid(2, 2, 255, 0, 0, 255);
  const TTavraImageHandle image = canvas.CreateImage(2, 2, blue.data(), 8);
  canvas.BeginBitmap(4, 4, Rgb(255, 255, 255));
  // No image: no effect.
  canvas.PushMask(0, 0, 0, 4, 4);
  canvas.FillRect(Rgb(255, 0, 0), 0, 0, 4, 4);
  // A push that had no effect still needs its pop, like the counted level seventeen below.
  canvas.PopMask();
  EXPECT_TRUE(Near(PixelAt(canvas, 1, 1), kRed, 0));
  // Sixteen masks that show everything, then a hiding one that is never made.
  const auto white = Solid(2, 2, 255, 255, 255, 255);
  const TTavraImageHandle show = canvas.CreateImage(2, 2, white.data(), 8);
  for (int i = 0; i < 16; ++i) canvas.PushMask(show, 0, 0, 4, 4);
  // This image has no red, so it would hide the fill if it were applied. Blue in the result shows
  // that the seventeenth level was passed over.
  canvas.PushMask(image, 0, 0, 4, 4);
  EXPECT_EQ(canvas.MaskCount(), 17);
  canvas.FillRect(Rgb(0, 0, 255), 0, 0, 4, 4);
  // Seventeen pops for seventeen pushes, of which sixteen made a mask. An unbalanced close would
  // show in cairo's status.
  for (int i = 0; i < 17; ++i) canvas.PopMask();
  EXPECT_EQ(cairo_status(canvas.Context()), CAIRO_STATUS_SUCCESS);
  EXPECT_TRUE(Near(PixelAt(canvas, 1, 1), TRgba{0, 0, 255, 255}, 1));
  canvas.EndBitmap();
  canvas.DeleteImage(image);
  canvas.DeleteImage(show);
}

// Mode 99 is accepted like the others and draws as mode 0 does, plain red over the background, so
// an unknown mode is not a failure while a context is open.
TEST(CairoCanvas, BlendModesMapToCairoOperators) {
  struct TCase {
    int32_t Mode;
    TRgba Expected;  // red drawn over (0, 255, 128)
  };
  const TCase cases[] = {{0, {255, 0, 0, 255}},     {1, {0, 0, 0, 255}},     {2, {255, 255, 128, 255}},
                         {4, {0, 0, 0, 255}},       {5, {255, 255, 128, 255}}, {10, {255, 255, 128, 255}},
                         {99, {255, 0, 0, 255}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mode);
    TTavraCairoCanvas canvas;
    canvas.BeginBitmap(2, 2, Rgb(0, 255, 128));
    EXPECT_TRUE(canvas.SetBlendMode(c.Mode));
    canvas.FillRect(Rgb(255, 0, 0), 0, 0, 2, 2);
    canvas.ResetBlendMode();
    // Resetting must bring back cairo's default operator, or later drawing would go on blending.
    EXPECT_EQ(cairo_get_operator(canvas.Context()), CAIRO_OPERATOR_OVER);
    EXPECT_TRUE(Near(PixelAt(canvas, 0, 0), c.Expected, 1));
    canvas.EndBitmap();
  }
}

// cairo puts a context into a lasting error state when given a matrix that cannot be inverted. The
// canvas therefore has to hide the drawing instead, and the status must still be good afterwards.
TEST(CairoCanvas, TransformAppliesOrClipsEverythingAwayUntilRestore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct TCase {
    const char* Name;
    float M[6];
    bool Draws;
  };
  // The translation moves the square from 0..4 to 2..6, so pixel 5 is red and pixel 1 stays white.
  // The singular matrix has no zero entry among its four factors, but 1 x 4 - 2 x 2 = 0.
  const TCase cases[] = {{"translate", {1, 0, 0, 1, 2, 2}, true},
                         {"all zero", {0, 0, 0, 0, 0, 0}, false},
                         {"singular", {1, 2, 2, 4, 0, 0}, false},
                         {"NaN", {1, 0, 0, nan, 0, 0}, false},
                         {"infinite offset", {1, 0, 0, 1, inf, 0}, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTavraCairoCanvas canvas;
    canvas.BeginBitmap(10, 10, Rgb(255, 255, 255));
    // Without this save there would be nothing to undo the transform or the clip that stands in
    // for it.
    canvas.SaveState();
    canvas.Transform(c.M[0], c.M[1], c.M[2], c.M[3], c.M[4], c.M[5]);
    canvas.FillRect(Rgb(255, 0, 0), 0, 0, 4, 4);
    EXPECT_TRUE(Near(PixelAt(canvas, 5, 5), c.Draws ? kRed : kWhite, 0));
    EXPECT_TRUE(Near(PixelAt(canvas, 1, 1), kWhite, 0));
    canvas.RestoreState();
    EXPECT_EQ(cairo_status(canvas.Context()), CAIRO_STATUS_SUCCESS);
    // Pixel 1 stayed white in the five cases, so turning blue shows that drawing works again and
    // at its old place.
    canvas.FillRect(Rgb(0, 0, 255), 0, 0, 2, 2);
    EXPECT_TRUE(Near(PixelAt(canvas, 1, 1), TRgba{0, 0, 255, 255}, 0));
    canvas.EndBitmap();
  }
}

// The scale is read per axis from the matrix, and the offset of 5 must not affect it.
TEST(CairoCanvas, DeviceScaleFollowsTheMatrix) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(4, 4, Rgb(0, 0, 0));
  canvas.Transform(2, 0, 0, 3, 5, 5);
  float sx = 0, sy = 0;
  canvas.GetDeviceScale(sx, sy);
  EXPECT_FLOAT_EQ(sx, 2);
  EXPECT_FLOAT_EQ(sy, 3);
  canvas.EndBitmap();
}

TEST(CairoCanvas, RoundRectCornersFollowTheirRadii) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(40, 40, Rgb(255, 255, 255));
  canvas.FillRoundRect({}, Rgb(255, 0, 0), 0, 0, 20, 20);  // all radii 0: a plain rectangle
  TTavraBorderRadii r;
  r.TopLeftX = r.TopLeftY = 8;
  // A corner needs both radii to be round; with just one of them it stays square, and pixel 39, 20
  // is filled to the edge.
  r.TopRightX = 8;  // y radius 0: sharp
  r.BottomRightX = r.BottomRightY = 8;
  r.BottomLeftX = r.BottomLeftY = 8;
  canvas.FillRoundRect(r, Rgb(255, 0, 0), 20, 20, 20, 20);
  EXPECT_TRUE(Near(PixelAt(canvas, 0, 0), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 19, 0), kRed, 0));
  // The corner's circle is centred at 28, 28. The nearest point of pixel 20, 20 is 21, 21, about
  // 9.9 away and beyond the radius of 8, so the pixel is purely white.
  EXPECT_TRUE(Near(PixelAt(canvas, 20, 20), kWhite, 0));  // rounded
  EXPECT_TRUE(Near(PixelAt(canvas, 39, 20), kRed, 0));    // sharp
  EXPECT_TRUE(Near(PixelAt(canvas, 39, 39), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 30, 30), kRed, 0));
  canvas.EndBitmap();
}

// The covered share of a row or column of pixels, in pixels, from their alpha against white.
double Coverage(TTavraCairoCanvas& canvas, int x0, int y0, int dx, int dy, int n) {
  // For black on white, a pixel's missing green is its covered share: 255 counts 0 and 0 counts 1.
  // The sum gives a line's thickness even where smoothing spreads it over several pixels.
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += (255 - PixelAt(canvas, x0 + i * dx, y0 + i * dy).G) / 255.0;
  return sum;
}

// The pen is squeezed with the ellipse: a line of 2 is 2 thick at the left and right ends, but 2 x
// 50 / 100 = 1 at the top of this 100 x 50 shape.
TEST(CairoCanvas, EllipseStrokeIsTheLineWidthAcrossAndScaledDown) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(120, 70, Rgb(255, 255, 255));
  canvas.StrokeEllipse(Rgb(0, 0, 0), 10, 10, 100, 50, 2);
  EXPECT_NEAR(Coverage(canvas, 0, 35, 1, 0, 30), 2.0, 0.1);  // left end
  EXPECT_NEAR(Coverage(canvas, 90, 35, 1, 0, 30), 2.0, 0.1);  // right end
  EXPECT_NEAR(Coverage(canvas, 60, 0, 0, 1, 20), 1.0, 0.1);   // top
  canvas.FillEllipse(Rgb(0, 0, 0), 10, 10, 0, 50);             // empty: nothing
  // Filled after the stroke was measured, because it would cover the lines that Coverage reads.
  canvas.FillEllipse(Rgb(0, 0, 0), 10, 10, 100, 50);
  EXPECT_TRUE(Near(PixelAt(canvas, 60, 35), TRgba{0, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 12, 12), kWhite, 0));
  canvas.EndBitmap();
}

// The on/off runs of a horizontal line at y 10 (2 px wide), as a string of '#' and '.'.
std::string Runs(TTavraCairoCanvas& canvas, int n) {
  std::string s;
  for (int x = 0; x < n; ++x) {
    const TRgba p = PixelAt(canvas, x, 10);
    s += p.G < 64 ? '#' : p.G > 192 ? '.' : '?';
  }
  return s;
}

// cairo reports an error for a negative entry or for entries that are all zero, and such an error
// would stop later drawing. The canvas must catch both and stroke a solid line.
TEST(CairoCanvas, DashPatternsGiveTheirRuns) {
  struct TCase {
    const char* Name;
    std::vector<float> Dashes;
    float Offset;
    const char* Expected;
  };
  const TCase cases[] = {
      {"four on four off", {4, 4}, 0, "####....####....####"},
      {"offset", {4, 4}, 2, "##....####....####.."},
      {"negative entry strokes solid", {4, -1}, 0, "####################"},
      {"zero total strokes solid", {0, 0}, 0, "####################"},
      {"none", {}, 0, "####################"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTavraCairoCanvas canvas;
    canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
    // An offset of 2 starts two pixels into the first dash of four, which leaves "##" before the
    // first gap.
    canvas.SetDashPattern(c.Dashes, c.Offset);
    canvas.BeginPath();
    canvas.MoveTo(0, 10);
    canvas.LineTo(20, 10);
    canvas.StrokePath(Rgb(0, 0, 0), 2);
    EXPECT_EQ(Runs(canvas, 20), c.Expected);
    // The context's dash is cleared after the stroke.
    EXPECT_EQ(cairo_get_dash_count(canvas.Context()), 0);
    canvas.EndBitmap();
  }
}

// With a width of 2, style 2 repeats 2 on and 4 off, and style 3 repeats 6 on and 4 off; the
// line's end at 20 cuts the last gap short.
TEST(CairoCanvas, DrawLineStylesAndPolylines) {
  struct TCase {
    uint8_t Style;
    const char* Expected;
  };
  // Dotted: (w, 2w); dashed: (3w, 2w); anything else solid.
  const TCase cases[] = {{2, "##....##....##....##"}, {3, "######....######...."}, {4, "####################"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Style));
    TTavraCairoCanvas canvas;
    canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
    canvas.DrawLine(Rgb(0, 0, 0), c.Style, 0, 10, 20, 10, 2);
    EXPECT_EQ(Runs(canvas, 20), c.Expected);
    EXPECT_EQ(cairo_get_dash_count(canvas.Context()), 0);
    canvas.EndBitmap();
  }
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
  // Coordinates come as a flat list of x and y, so three numbers make one whole point and a
  // leftover.
  canvas.DrawPolyline({2, 10, 18}, Rgb(0, 0, 0), 4);  // one point: nothing
  EXPECT_EQ(Runs(canvas, 20), "....................");
  // The line runs from 2 to 18 and each cap adds half the width, 1 px, so columns 1 to 18 are
  // dark. The outermost columns are left out of the comparison.
  canvas.DrawPolyline({2, 10, 18, 10}, Rgb(0, 0, 0), 2);
  // Round caps reach one pixel past each end.
  EXPECT_EQ(Runs(canvas, 20).substr(1, 18), "##################");
  // The round cap must not leak into the next stroke, which counts on cairo's default.
  EXPECT_EQ(cairo_get_line_cap(canvas.Context()), CAIRO_LINE_CAP_BUTT);
  canvas.EndBitmap();
}

TEST(CairoCanvas, FillRulesFillsAndClipsOfPaths) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(30, 30, Rgb(255, 255, 255));
  // Two squares in the same direction, 0..30 and 10..20. The middle is enclosed twice: an even
  // count leaves it open under one rule, while a count other than zero fills it under the other.
  // The path is rebuilt before each use.
  auto squares = [&] {
    canvas.BeginPath();
    for (float s : {0.0f, 10.0f}) {
      canvas.MoveTo(s, s);
      canvas.LineTo(30 - s, s);
      canvas.LineTo(30 - s, 30 - s);
      canvas.LineTo(s, 30 - s);
      canvas.ClosePath();
    }
  };
  squares();
  canvas.FillPath(Rgb(255, 0, 0), 1);  // even-odd: a hole
  EXPECT_TRUE(Near(PixelAt(canvas, 5, 5), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 15, 15), kWhite, 0));
  squares();
  canvas.FillPath(Rgb(0, 0, 255), 0);  // non-zero: filled through
  EXPECT_TRUE(Near(PixelAt(canvas, 15, 15), TRgba{0, 0, 255, 255}, 0));
  // A clip to the even-odd ring, then a fill of everything.
  canvas.SaveState();
  squares();
  // The clip takes a fill rule as well. The middle keeps the blue of the previous fill because the
  // ring leaves it out.
  canvas.ClipPath(1);
  canvas.FillRect(Rgb(0, 255, 0), 0, 0, 30, 30);
  canvas.RestoreState();
  EXPECT_TRUE(Near(PixelAt(canvas, 5, 5), TRgba{0, 255, 0, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 15, 15), TRgba{0, 0, 255, 255}, 0));
  // Fill and stroke in one, with a transparent stroke: fill only, path gone.
  canvas.BeginPath();
  canvas.MoveTo(12, 12);
  canvas.LineTo(18, 12);
  canvas.LineTo(18, 18);
  canvas.ClosePath();
  // Even though the stroke has nothing to draw, the path must be used up; otherwise the next path
  // would be joined to it.
  canvas.FillStrokePath(Rgb(0, 0, 0), Rgb(0, 0, 0, 0), 0, 4);
  EXPECT_FALSE(cairo_has_current_point(canvas.Context()));
  EXPECT_TRUE(Near(PixelAt(canvas, 17, 13), TRgba{0, 0, 0, 255}, 0));
  canvas.EndBitmap();
}

// A paint on the widget's context: drawing lands on its surface, under its matrix and
// clip, scaled by the device scale.
TEST(CairoCanvasPaint, DrawsOnTheWidgetsSurfaceUnderItsMatrixAndClip) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
  cairo_t* widget = cairo_create(surface);
  // The caller's matrix and clip are set before the paint begins, as a widget's would be, and the
  // canvas has to work within them.
  cairo_translate(widget, 10, 0);
  cairo_rectangle(widget, 0, 0, 20, 40);  // device x 10..30
  cairo_clip(widget);
  TTavraCairoCanvas canvas;
  // Set before BeginPaint. With it, user x 0..20 becomes device 10 + 2 x 0 = 10 to 10 + 2 x 20 =
  // 50.
  canvas.SetScale(2);
  canvas.BeginPaint(reinterpret_cast<TTavraDeviceContext>(widget));
  ASSERT_NE(canvas.Context(), nullptr);
  // The canvas draws with a context of its own on the same surface, so the caller's is not the one
  // it changes.
  EXPECT_NE(canvas.Context(), widget);
  float sx = 0, sy = 0;
  canvas.GetDeviceScale(sx, sy);
  EXPECT_FLOAT_EQ(sx, 2);
  canvas.FillRect(Rgb(255, 0, 0), 0, 0, 20, 5);  // device 10..50 x 0..10, clipped to 10..30
  // A bitmap in the middle of a paint gives the paint its context back.
  canvas.BeginBitmap(2, 2, Rgb(0, 0, 0));
  canvas.EndBitmap();
  ASSERT_NE(canvas.Context(), nullptr);
  // User rows 10..15 double to device rows 20..30. This fill lands on the widget, not on the
  // bitmap that was just closed.
  canvas.FillRect(Rgb(0, 0, 255), 0, 10, 20, 5);  // device rows 20..30
  canvas.EndPaint();
  EXPECT_EQ(canvas.Context(), nullptr);
  // cairo requires a flush before a surface's memory is read directly.
  cairo_surface_flush(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // The bytes are blue, green, red, alpha, and colours are stored multiplied by alpha. The samples
  // are either opaque or empty, so no division is needed.
  auto pixel = [&](int x, int y) {
    const uint8_t* p = data + y * stride + x * 4;
    return TRgba{p[2], p[1], p[0], p[3]};
  };
  EXPECT_TRUE(Near(pixel(9, 5), TRgba{0, 0, 0, 0}, 0));
  EXPECT_TRUE(Near(pixel(10, 9), kRed, 0));
  EXPECT_TRUE(Near(pixel(29, 5), kRed, 0));
  EXPECT_TRUE(Near(pixel(30, 5), TRgba{0, 0, 0, 0}, 0));
  EXPECT_TRUE(Near(pixel(10, 10), TRgba{0, 0, 0, 0}, 0));
  EXPECT_TRUE(Near(pixel(20, 25), TRgba{0, 0, 255, 255}, 0));
  cairo_destroy(widget);
  cairo_surface_destroy(surface);
}

// A clip belongs to the state in force when it is set. Made outside a pair, it must survive a
// later pair and a surplus RestoreState alike.
TEST(CairoCanvas, AClipWithoutSaveStateLastsToTheEndOfTheContext) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(10, 10, Rgb(255, 255, 255));
  canvas.ClipBox({}, 0, 0, 5, 10);
  canvas.SaveState();
  canvas.RestoreState();
  canvas.RestoreState();
  canvas.FillRect(Rgb(255, 0, 0), 0, 0, 10, 10);
  EXPECT_TRUE(Near(PixelAt(canvas, 2, 2), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 7, 2), kWhite, 0));
  canvas.EndBitmap();
}

// A 4 x 1 picture, two red pixels then two blue ones (so that the filter of a scaled
// copy finds pure colours between pixel centres).
TTavraImageHandle RedBlue(TTavraCairoCanvas& canvas) {
  // Four bytes a pixel with blue first: 0, 0, 255, 255 is opaque red and 255, 0, 0, 255 opaque
  // blue.
  const uint8_t pixels[16] = {0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  return canvas.CreateImage(4, 1, pixels, 16);
}

TEST(CairoCanvasImages, DrawnScaledAndTiledFromTheTileOrigin) {
  TTavraCairoCanvas canvas;
  const TTavraImageHandle image = RedBlue(canvas);
  ASSERT_NE(image, 0u);
  float w = 0, h = 0;
  canvas.GetImageSize(image, w, h);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 1);
  // Starts at 1 to show that the call writes 0 when it returns false.
  float ratio = 1;
  EXPECT_FALSE(canvas.GetImageAspectRatio(image, ratio));
  EXPECT_EQ(ratio, 0);
  canvas.BeginBitmap(40, 20, Rgb(255, 255, 255));
  // Each picture pixel becomes 5 wide, so red covers 0..10 and blue 10..20; the samples at 4 and
  // 15 stay away from the blended middle.
  canvas.DrawImage(image, 0, 0, 20, 5);
  EXPECT_TRUE(Near(PixelAt(canvas, 4, 2), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 15, 2), TRgba{0, 0, 255, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 25, 2), kWhite, 0));  // nothing outside the target
  canvas.DrawImage(image, 0, 0, 0, 5);                    // empty target: nothing
  // Tiles 10 wide from x = 5, repeating both ways: a copy covers -5..5.
  canvas.DrawImageTiled(image, 5, 5, 10, 10, 0, 10, 40, 10);
  // In the copy at -5..5 the red half lies left of the edge and the blue half covers 0..5. The
  // next copy starts at 5 with red, and so on in bands of five.
  const char* expected = "BRBRB";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The third pixel of each band, away from the blended borders between colours.
    const int x = 2 + i * 5;
    EXPECT_TRUE(Near(PixelAt(canvas, x, 15), expected[i] == 'R' ? kRed : TRgba{0, 0, 255, 255}, 1));
  }
  canvas.EndBitmap();
  canvas.DeleteImage(image);
  // Handle 0 stands for no image, and deleting it must be harmless.
  canvas.DeleteImage(0);
}

TEST(CairoCanvasImages, PngFilesLoadByExtensionAndTheirDeclaredSize) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tavra-cairo-" + std::to_string(getpid()));
  fs::create_directories(dir);
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(3, 2, Rgb(0, 128, 255));
  // The upper-case extension shows that the loader does not depend on the case of the letters.
  const std::string upper = (dir / "PICTURE.PNG").string();
  canvas.SaveBitmapPngFile(upper);
  canvas.EndBitmap();
  const TTavraImageHandle image = canvas.LoadImageFile(upper);
  ASSERT_NE(image, 0u);
  float w = 0, h = 0;
  canvas.GetImageSize(image, w, h);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  canvas.BeginBitmap(3, 2, Rgb(0, 0, 0));
  canvas.DrawImage(image, 0, 0, 3, 2);
  EXPECT_TRUE(Near(PixelAt(canvas, 2, 1), TRgba{0, 128, 255, 255}, 0));
  canvas.EndBitmap();
  canvas.DeleteImage(image);
  EXPECT_EQ(canvas.LoadImageFile((dir / "missing.png").string()), 0u);
  // A header that declares 25000 x 25000 pixels is refused before anything is allocated.
  std::string bytes;
  {
    std::ifstream in(upper, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The patch below writes up to byte 23, so the file must be longer than the header it changes.
  ASSERT_GT(bytes.size(), 24u);
  // In a PNG the width is at byte 16 and the height at byte 20, four bytes each with the highest
  // first. 25000 is 97 x 256 + 168, so the last two bytes become 97 and 168.
  for (size_t at : {16u, 20u}) {
    bytes[at] = 0;
    bytes[at + 1] = 0;
    bytes[at + 2] = char(25000 >> 8);
    bytes[at + 3] = char(25000 & 0xff);
  }
  const std::string huge = (dir / "huge.png").string();
  std::ofstream(huge, std::ios::binary) << bytes;
  EXPECT_EQ(canvas.LoadImageFile(huge), 0u);
  fs::remove_all(dir);
}

// Pixel sizes are computed in 64 bits and capped: the products that wrapped in 32 bits
// (65536 x 4 x 65536 is 0 there) are refused, never allocated or read.
TEST(CairoCanvasPixelCap, SizesAtAndPastTheCap) {
  struct TCase {
    int32_t Width, Height;
    bool Ok;
  };
  // 16384 x 16384 and 32768 x 8192 have the same product and both fit, so the cap is on the pixel
  // count and not on a side. One more row is refused, as are zero and negative sizes.
  const TCase cases[] = {{16384, 16384, true},  {32768, 8192, true},          {16384, 16385, false},
                         {65536, 65536, false}, {INT32_MAX, INT32_MAX, false}, {0, 5, false},
                         {-1, 5, false},        {1, kMaxCanvasPixels, true},  {2, int32_t(kMaxCanvasPixels / 2 + 1), false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height));
    // Starts at -1 so that a refusal is seen to write 0 and not to leave the old value.
    int64_t bytes = -1;
    EXPECT_EQ(CanvasPixelBytes(c.Width, c.Height, bytes), c.Ok);
    EXPECT_EQ(bytes, c.Ok ? int64_t(c.Width) * c.Height * 4 : 0);
  }
}

TEST(CairoCanvasPixelCap, ImagesBitmapsAndOffscreenGroupsPastTheCapAreRefused) {
  TTavraCairoCanvas canvas;
  // A tiny buffer: a refused size must never be read.
  const std::vector<uint8_t> tiny(16, 0xff);
  // The stride is correct for the width, 65536 x 4, so it is the size that has to cause the
  // refusal.
  EXPECT_EQ(canvas.CreateImage(65536, 65536, tiny.data(), 262144), 0u);
  EXPECT_EQ(canvas.CreateImage(16384, 16385, tiny.data(), 65536), 0u);
  EXPECT_EQ(canvas.CreateImage(2, 2, tiny.data(), 4), 0u);  // rows shorter than the width
  EXPECT_EQ(canvas.CreateImage(0, 2, tiny.data(), 8), 0u);
  EXPECT_EQ(canvas.CreateImage(2, 2, nullptr, 8), 0u);
  // A bitmap that is refused leaves neither a surface nor a context, so drawing after it does
  // nothing.
  canvas.BeginBitmap(65536, 65536, Rgb(0, 0, 0));
  EXPECT_EQ(canvas.BitmapSurface(), nullptr);
  EXPECT_EQ(canvas.Context(), nullptr);
  canvas.BeginBitmap(10, 10, Rgb(0, 0, 0));
  cairo_t* context = canvas.Context();
  // A refused group differs from a refused bitmap: the open bitmap's context must stay in use.
  EXPECT_FALSE(canvas.BeginOffscreen(65536, 65536));
  EXPECT_FALSE(canvas.BeginOffscreen(16384, 16385));
  EXPECT_EQ(canvas.Context(), context);
  canvas.EndBitmap();
}

TEST(CairoCanvasPixelCap, AnOffscreenGroupExactlyAtTheCapIsMade) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(4, 4, Rgb(0, 0, 0));
  // cairo's pixels start as untouched zero pages: the group costs no memory until drawn on.
  ASSERT_TRUE(canvas.BeginOffscreen(16384, 16384));
  // While a group is open, the viewport is the group's size and not the bitmap's.
  EXPECT_EQ(canvas.ViewportWidth(), 16384);
  EXPECT_EQ(canvas.ViewportHeight(), 16384);
  // Left open: the canvas ends it with itself, without copying it.
}

// cairo never returns null for a surface: a size it cannot make (over 32767 a side) comes
// back as a surface in an error state, which must count as failure.
TEST(CairoCanvasOffscreen, ASurfaceCairoCannotMakeIsAFailure) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(10, 10, Rgb(255, 255, 255));
  cairo_t* context = canvas.Context();
  // 400,000 pixels are well under the cap, so the canvas's own size check passes and the failure
  // has to be read from cairo's surface status.
  EXPECT_FALSE(canvas.BeginOffscreen(40000, 10));
  EXPECT_EQ(canvas.Context(), context);
  EXPECT_EQ(canvas.ViewportWidth(), 10);
  EXPECT_EQ(canvas.EndOffscreen(), 0u);  // none open: none, and the context stays
  EXPECT_EQ(canvas.Context(), context);
  canvas.BeginBitmap(40000, 10, Rgb(0, 0, 0));
  EXPECT_EQ(canvas.BitmapSurface(), nullptr);
}

TEST(CairoCanvasOffscreen, AGroupBecomesAnImageAndKeepsOuterStates) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(20, 20, Rgb(255, 255, 255));
  canvas.SaveState();
  ASSERT_TRUE(canvas.BeginOffscreen(4, 4));
  // A second group is refused while one is open, and the first goes on undisturbed.
  EXPECT_FALSE(canvas.BeginOffscreen(4, 4));  // no nesting
  EXPECT_EQ(canvas.ViewportWidth(), 4);
  // The state count is 1 from outside the group. Undoing it here would act on the wrong context
  // and leave the outer save without its restore.
  canvas.RestoreState();  // cannot reach the state saved outside
  EXPECT_EQ(canvas.StateCount(), 1);
  canvas.FillRect(Rgb(255, 0, 0), 0, 0, 2, 4);
  const TTavraImageHandle image = canvas.EndOffscreen();
  ASSERT_NE(image, 0u);
  EXPECT_EQ(canvas.ViewportWidth(), 20);
  // The group is 4 wide with its left 2 filled, so at 5 times the size red covers 0..10. The rest
  // of it was never drawn on and stays transparent, which lets the white show at 15.
  canvas.DrawImage(image, 0, 0, 20, 20);  // scaled by 5
  EXPECT_TRUE(Near(PixelAt(canvas, 5, 10), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 15, 10), kWhite, 0));
  canvas.RestoreState();
  EXPECT_EQ(canvas.StateCount(), 0);
  canvas.DeleteImage(image);
  canvas.EndBitmap();
}

TEST(CairoCanvasBitmap, SavedAsPngAndBmp) {
  TTavraCairoCanvas canvas;
  std::ostringstream none;
  canvas.SaveBitmapPng(none);  // no bitmap: nothing
  EXPECT_TRUE(none.str().empty());
  canvas.BeginBitmap(2, 1, Rgb(10, 20, 30));
  std::ostringstream bmp;
  canvas.SaveBitmapBmp(bmp);
  // 14 + 40 bytes of headers and 8 bytes for the single row of pixels.
  ASSERT_EQ(bmp.str().size(), 62u);
  EXPECT_EQ(uint8_t(bmp.str()[54]), 30);  // blue first
  std::ostringstream png;
  canvas.SaveBitmapPng(png);
  // A PNG file starts with one byte that is not text, followed by these three letters.
  EXPECT_EQ(png.str().substr(1, 3), "PNG");
  // A file that cannot be opened is reported by an exception, whereas saving with no bitmap open
  // is silently ignored.
  EXPECT_THROW(canvas.SaveBitmapPngFile("/nonexistent-folder/x.png"), ETavraCanvasError);
  canvas.EndBitmap();
}

}  // namespace
}  // namespace tavra
