// The SVG canvas renderer: what it asks a canvas to do (through the recording canvas) and
// the pixels it leaves on the cairo canvas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tavra/cairo/canvas.h"
#include "tavra/host/recordingcanvas.h"
#include "tavra/svg/canvasrenderer.h"
#include "tests/tavra/cairo/cairotest.h"

namespace tavra {
namespace {

using cairotest::Near;
using cairotest::PixelAt;
using cairotest::TRgba;
using cairotest::kWhite;

// Exercises the SVG renderer at two levels: a recording canvas logs each drawing request as a line
// of text, so tests can check calls and their order, and the cairo canvas gives real pixels. This
// helper wraps shapes in a root element; Record draws the result and returns the log, while Paint
// draws it on a white bitmap and leaves that open, so a test reads its pixels before it calls
// EndBitmap. Canvas subclasses count or capture calls and then pass them on to their base. Some
// tests go past the markup and call the renderer's helpers directly.
std::string Svg(const std::string& body, const std::string& attrs = R"x(width="100" height="100")x") {
  return R"x(<svg xmlns="http://www.w3.org/2000/svg" )x" + attrs + ">" + body + "</svg>";
}

// Holds copies of what the canvas logged, since the canvas itself is gone when Record returns.
struct TRecorded {
  std::vector<std::string> Lines;
  int64_t Calls = 0;
  // Elements charged to the draw, taken as the budget given minus the budget left.
  int32_t Spent = 0;
  // Matching is by prefix, so how much of a line a test spells out decides how strict it is:
  // "stroke #000000 width 1:" with its colon does not match a width of 10.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines)
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }
  // Index of the first line starting with the prefix, or -1.
  int Index(const std::string& prefix) const {
    for (size_t i = 0; i < Lines.size(); ++i)
      if (Lines[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    return -1;
  }
};

TRecorded Record(const std::string& text, int32_t budget = kSvgElementBudget) {
  TTavraRecordingCanvas canvas;
  // Tests count log lines, so this limit has to stay above what the longest of them logs.
  canvas.MaxLogLines = 20000;
  TRecorded out;
  {
    TTavraSvgCanvasRenderer r(&canvas);
    r.BudgetPerDraw = budget;
    float w = 0, h = 0;
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. The
    // size found here is passed to Draw, so the picture is drawn at its own size and logged
    // coordinates equal those in the markup.
    EXPECT_TRUE(r.LoadFromText(text.data(), static_cast<int64_t>(text.size()), w, h));
    r.Draw(0, 0, w, h);
    out.Spent = budget - r.ElementBudget;
  }
  // Read after the renderer's scope has closed, so whatever it does to the canvas on destruction
  // is in the log too.
  out.Lines = canvas.Log;
  out.Calls = canvas.Calls;
  return out;
}

// Draws on a white bitmap of width x height; the canvas stays open for reading pixels.
void Paint(TTavraCairoCanvas& canvas, const std::string& text, int32_t width, int32_t height) {
  TTavraSvgCanvasRenderer r(&canvas);
  float w = 0, h = 0;
  // ASSERT leaves only Paint and not the calling test, and it is the reason Paint returns void.
  ASSERT_TRUE(r.LoadFromText(text.data(), static_cast<int64_t>(text.size()), w, h));
  canvas.BeginBitmap(width, height, MakeWebColor(255, 255, 255, 255));
  // The target is the whole bitmap and not the picture's own size, which lets tests check how a
  // viewBox is fitted.
  r.Draw(0, 0, static_cast<float>(width), static_cast<float>(height));
  // Every state saved during the draw must have been restored by its end.
  EXPECT_EQ(canvas.StateCount(), 0);
}


// --- paths, paint order and colours -------------------------------------------------------

TEST(SvgCanvasRenderer, GradientFillThenTheSameOutlineStroked) {
  const TRecorded r = Record(Svg(R"x(<defs><linearGradient id="g"><stop offset="0" stop-color="red"/>
      <stop offset="1" stop-color="blue"/></linearGradient></defs>
      <rect x="10" y="10" width="50" height="20" fill="url(#g)" stroke="black" stroke-width="3"/>)x"));
  // A gradient fill is a clip to the outline followed by a gradient layer; the stroke then uses
  // the same outline. The positions of the three lines in the log prove the order.
  const int clip = r.Index("clip nonzero: M 10 10 L 60 10 L 60 30 L 10 30 Z");
  const int gradient = r.Index("linear gradient");
  const int stroke = r.Index("stroke #000000 width 3: M 10 10 L 60 10 L 60 30 L 10 30 Z");
  // Index gives -1 for a line that is not there, and any position is greater than that, so the
  // first one must be known to exist before the others are compared with it.
  ASSERT_GE(clip, 0);
  EXPECT_GT(gradient, clip);
  EXPECT_GT(stroke, gradient);
}

TEST(SvgCanvasRenderer, PaintOrderDecidesWhetherTheStrokeGoesFirst) {
  const TRecorded normal = Record(Svg(R"x(<rect width="10" height="10" fill="red" stroke="blue"/>)x"));
  // In the normal order, fill and stroke go to the canvas as one combined call. With the stroke
  // first they have to be two calls, which is why the second half looks for separate lines.
  EXPECT_EQ(normal.With("fill #ff0000 nonzero stroke #0000ff width 1").size(), 1u);
  const TRecorded first = Record(Svg(R"x(<rect width="10" height="10" fill="red" stroke="blue" paint-order="stroke"/>)x"));
  const int stroke = first.Index("stroke #0000ff width 1: M 0 0");
  const int fill = first.Index("fill #ff0000 nonzero: M 0 0");
  ASSERT_GE(stroke, 0);
  EXPECT_GT(fill, stroke);
}

TEST(SvgCanvasRenderer, OpacityScalesAlphaRoundingHalvesToEven) {
  // Halves go to the even neighbour: 255 x 0.5 = 127.5 gives 128, 51 x 0.5 = 25.5 gives 26, 5 x
  // 0.5 = 2.5 gives 2 and 3 x 0.5 = 1.5 gives 2. Opacity is held to 0..1 first, and NaN counts as
  // 0.
  struct {
    int Alpha;
    float Opacity;
    int Expected;
  } cases[] = {{255, 0.5f, 128}, {255, 1, 255}, {255, 0, 0}, {255, 2, 255}, {255, -1, 0},
               {255, std::nanf(""), 0}, {51, 0.5f, 26}, {5, 0.5f, 2}, {3, 0.5f, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(SvgOpacityColor(MakeWebColor(1, 2, 3, c.Alpha), c.Opacity).Alpha, c.Expected)
        << c.Alpha << " x " << c.Opacity;
  const TRecorded r = Record(Svg(R"x(<rect width="10" height="10" fill="#00ff00" fill-opacity="0.5"/>)x"));
  // The alpha of 128 shows as the trailing 80 in the logged colour.
  EXPECT_EQ(r.With("fill #00ff0080 nonzero").size(), 1u);
}

TEST(SvgCanvasRenderer, GradientsWithOneStopNoStopsOrNoArea) {
  // The line has a box with no height, so a gradient measured in fractions of that box has nothing
  // to map onto.
  const TRecorded r = Record(Svg(R"x(<defs>
      <linearGradient id="one"><stop offset="0.3" stop-color="#123456"/></linearGradient>
      <linearGradient id="none"/>
      <linearGradient id="two"><stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue"/></linearGradient></defs>
      <rect width="10" height="10" fill="url(#one)" fill-opacity="0.5"/>
      <rect x="20" width="10" height="10" fill="url(#none)"/>
      <line x1="0" y1="50" x2="90" y2="50" fill="url(#two)"/>)x"));
  // One stop means one colour: it is filled directly with its alpha halved to 80, and needs
  // neither a clip nor a gradient layer.
  EXPECT_EQ(r.With("fill #12345680 nonzero: M 0 0").size(), 1u);
  // Neither the stop-less gradient nor the bounding-box gradient on a flat line paints.
  EXPECT_EQ(r.With("fill").size(), 1u);
  EXPECT_EQ(r.With("linear gradient").size(), 0u);
  EXPECT_EQ(r.With("clip").size(), 0u);
}

// The colour points and spread of each gradient layer a fill or stroke hands the canvas.
class TSpreadCapture : public TTavraRecordingCanvas {
 public:
  using TLayers = std::vector<std::pair<size_t, uint8_t>>;
  // Fills and strokes go into the same list, split only by kind of gradient, so an element painted
  // in both ways can be checked with two comparisons.
  TLayers Linear, Radial;
  void FillLinearGradient(const TTavraBorderRadii& radii, const TTavraLinearGradientLayer& layer, float x, float y,
                          float w, float h) override {
    // Noted before the base class is called, which still logs the layer as usual.
    Linear.push_back({layer.ColorPoints.size(), layer.Spread});
    TTavraRecordingCanvas::FillLinearGradient(radii, layer, x, y, w, h);
  }
  void FillRadialGradient(const TTavraBorderRadii& radii, const TTavraRadialGradientLayer& layer, float x, float y,
                          float w, float h) override {
    Radial.push_back({layer.ColorPoints.size(), layer.Spread});
    TTavraRecordingCanvas::FillRadialGradient(radii, layer, x, y, w, h);
  }
  void StrokePathLinearGradient(const TTavraLinearGradientLayer& layer, float width) override {
    Linear.push_back({layer.ColorPoints.size(), layer.Spread});
    TTavraRecordingCanvas::StrokePathLinearGradient(layer, width);
  }
  void StrokePathRadialGradient(const TTavraRadialGradientLayer& layer, float width) override {
    Radial.push_back({layer.ColorPoints.size(), layer.Spread});
    TTavraRecordingCanvas::StrokePathRadialGradient(layer, width);
  }
};

// A repeat or reflect gradient reaches the canvas as its one period with its spread: the
// stops sent stay those of the gradient however many periods the box holds, so a fill
// costs what a padded one of the same stops costs.
TEST(SvgCanvasRenderer, SpreadGradientsSendOnePeriod) {
  // Method 1 is repeat and 2 is reflect. The layer is left at spread 0 when the gradient sets no
  // method of its own, when the method is 0, and when the line is too short or not finite: a
  // length of 1e-4 still spreads, 1e-5 does not.
  const struct {
    size_t Stops;
    bool HasSpread;
    uint8_t SpreadMethod;
    TTavraPointF P2;
    uint8_t Spread;
  } cases[] = {
      {2, true, 1, {10, 0}, 1},      {2, true, 2, {10, 0}, 2},     {1000, true, 1, {1e-4f, 0}, 1},
      {10000, true, 2, {1e-4f, 0}, 2}, {2, true, 0, {10, 0}, 0},    {2, false, 1, {10, 0}, 0},
      {2, true, 1, {1e-5f, 0}, 0},   {2, true, 1, {std::numeric_limits<float>::infinity(), 0}, 0},
  };
  for (const auto& c : cases) {
    TTavraSvgGradient g;
    g.HasSpread = c.HasSpread;
    g.SpreadMethod = c.SpreadMethod;
    // Offsets run evenly from 0 to 1, and only the first stop has any red, so the check on the
    // front colour point also shows that the stops kept their order.
    for (size_t k = 0; k < c.Stops; ++k)
      g.Stops.push_back({static_cast<float>(k) / static_cast<float>(c.Stops - 1),
                         MakeWebColor(static_cast<uint8_t>(k == 0 ? 255 : 0), 0, 0, 255)});
    TTavraLinearGradientLayer layer;
    // The last argument is the opacity: 255 x 0.5 rounds to the alpha of 128 expected below.
    AddSvgSpreadStops(layer, g, {0, 0}, c.P2, 0.5f);
    EXPECT_EQ(layer.ColorPoints.size(), c.Stops) << c.Stops << " " << c.P2.X;
    EXPECT_EQ(layer.Spread, c.Spread) << c.Stops << " " << c.P2.X;
    EXPECT_FLOAT_EQ(layer.StartPoint.X, 0);
    // The end point comes through unchanged, even an infinite one; the line is not lengthened to
    // cover more periods.
    EXPECT_EQ(layer.EndPoint.X, c.P2.X);
    EXPECT_EQ(layer.ColorPoints.front().Color.Alpha, 128);
    EXPECT_EQ(layer.ColorPoints.front().Color.Red, 255);
  }

  // Through the renderer: a thousand periods of a thousand stops, linear and radial.
  std::string stops;
  for (int k = 0; k < 1000; ++k) stops += "<stop offset='" + std::to_string(k / 999.0) + "' stop-color='#0f0'/>";
  TSpreadCapture capture;
  TTavraSvgCanvasRenderer renderer(&capture);
  // Gradient lengths are fractions of the shape's box by default, so 0.001 of 1000 is a period of
  // one pixel and the box holds a thousand of them.
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='1000' height='1000'><defs>"
                          "<linearGradient id='l' x2='0.001' spreadMethod='repeat'>" + stops + "</linearGradient>"
                          "<radialGradient id='r' r='0.001' spreadMethod='reflect'>" + stops + "</radialGradient></defs>"
                          "<rect width='1000' height='1000' fill='url(#l)' stroke='url(#r)'/></svg>";
  float w = 0, h = 0;
  ASSERT_TRUE(renderer.LoadFromText(svg.data(), static_cast<int64_t>(svg.size()), w, h));
  renderer.Draw(0, 0, 1000, 1000);
  // One layer with a thousand points each for fill and stroke; writing out every period would have
  // made about a million.
  EXPECT_EQ(capture.Linear, (TSpreadCapture::TLayers{{1000, 1}}));
  EXPECT_EQ(capture.Radial, (TSpreadCapture::TLayers{{1000, 2}}));
}

// Each dash is a piece of outline for the canvas: past 100,000 dash periods along the path
// the stroke is drawn solid.
TEST(SvgCanvasRenderer, DashesAreBoundedByThePathLength) {
  std::string zigzag = "0,0";
  // Each step crosses 100 units and goes down by one, so 3000 of them make a path about 300,000
  // long inside a narrow box. The bound has to follow the path's length and not its extent.
  for (int i = 1; i <= 3000; ++i) zigzag += " " + std::to_string(i % 2 ? 100 : 0) + "," + std::to_string(i);
  // A single dash value is also the gap, so 0.01 has a period of 0.02 and the bound lies at 2000
  // units. A line of 1000 stays dashed and one of 2001 does not. The triangle is 1400 long without
  // its closing side and about 2477 with it. The circles measure about 6283 and 628. With 10 5 the
  // period is 15, so a million units are only some 66,667 periods.
  const struct {
    const char* Name;
    std::string Shape;
    bool Dashed;
  } cases[] = {
      {"a million pixels", R"x(<path d="M0 0 H1000000" stroke="black" fill="none" stroke-dasharray="0.01"/>)x", false},
      {"a thousand pixels", R"x(<path d="M0 0 H1000" stroke="black" fill="none" stroke-dasharray="0.01"/>)x", true},
      {"just past the bound", R"x(<path d="M0 0 H2001" stroke="black" fill="none" stroke-dasharray="0.01"/>)x", false},
      {"closed subpaths count their closing side",
       R"x(<path d="M0 0 H1000 V400 Z" stroke="black" fill="none" stroke-dasharray="0.01"/>)x", false},
      {"a long polyline", "<polyline points='" + zigzag + "' stroke='black' fill='none' stroke-dasharray='0.01'/>",
       false},
      {"curves: a large circle", R"x(<circle r="1000" stroke="black" fill="none" stroke-dasharray="0.01"/>)x", false},
      {"curves: a small circle", R"x(<circle r="100" stroke="black" fill="none" stroke-dasharray="0.01"/>)x", true},
      {"long dashes on a long path", R"x(<path d="M0 0 H1000000" stroke="black" fill="none" stroke-dasharray="10 5"/>)x", true},
  };
  for (const auto& c : cases) {
    const TRecorded r = Record(Svg(c.Shape));
    EXPECT_EQ(r.With("dash").size(), c.Dashed ? 1u : 0u) << c.Name;
    // The stroke is drawn once in either case; only the dash setting before it is dropped.
    EXPECT_EQ(r.With("stroke #000000 width 1:").size(), 1u) << c.Name;
  }
}

// A 2 x 2 PNG: red, white / white, red.
const char* kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nAXBAQEAAACCIPs/mmAqgjov7Ab79sYXpQAAAABJRU5ErkJggg==";

TEST(SvgCanvasRenderer, MasksPopInOrderEvenWithoutAnImage) {
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(10, 10, MakeWebColor(255, 255, 255, 255));
  {
    TTavraSvgCanvasRenderer r(&canvas);
    // A mask whose picture fails to load still takes a place in the renderer's own stack, so that
    // each later PopMask pairs with its own push.
    r.PushMask("/nonexistent/mask.png", 0, 0, 10, 10);
    r.PushMask(kPng, 0, 0, 10, 10);
    r.PushMask("/nonexistent/other.png", 0, 0, 10, 10);
    EXPECT_EQ(r.MaskCount, 3);
    EXPECT_EQ(canvas.MaskCount(), 1);  // only the picture that loaded became a canvas mask
    // Takes off the last push, which never reached the canvas, so the canvas count stays at 1.
    r.PopMask();
    EXPECT_EQ(canvas.MaskCount(), 1);
    // This one belongs to the picture that loaded, so the canvas mask goes with it.
    r.PopMask();
    EXPECT_EQ(canvas.MaskCount(), 0);
    r.PopMask();
    r.PopMask();  // one too many: nothing
    EXPECT_EQ(r.MaskCount, 0);
    EXPECT_EQ(canvas.MaskCount(), 0);
  }
  canvas.EndBitmap();
}

// --- the drawing entry and text -----------------------------------------------------------

TEST(SvgCanvasRenderer, DrawFitsTheViewBoxUniformlyAndCentred) {
  TTavraCairoCanvas canvas;
  Paint(canvas, Svg(R"x(<rect width="100" height="50" fill="#ff0000"/>)x", R"x(viewBox="0 0 100 50")x"), 200, 200);
  // Scale 2, moved down by 50: the picture fills rows 50 to 149.
  EXPECT_TRUE(Near(PixelAt(canvas, 100, 49), kWhite, 0));
  // The scale is whole, so edges fall between pixels and colours must match exactly. Together with
  // 199,149, the last pixel drawn, this pins the picture's corners.
  EXPECT_TRUE(Near(PixelAt(canvas, 100, 50), TRgba{255, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 199, 149), TRgba{255, 0, 0, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 100, 150), kWhite, 0));
  canvas.EndBitmap();
}

TEST(SvgCanvasRenderer, OverflowHiddenClipsToTheViewBox) {
  for (const bool hidden : {false, true}) {
    TTavraCairoCanvas canvas;
    // At scale 2 the viewBox covers columns 10 to 29, and the rect, from -5 to 15 in its own
    // units, covers 0 to 39. Column 5 is therefore inside the rect but outside the viewBox, and
    // column 15 is inside both.
    const std::string attrs = std::string(R"x(viewBox="0 0 10 10")x") + (hidden ? R"x( overflow="hidden")x" : "");
    Paint(canvas, Svg(R"x(<rect x="-5" y="0" width="20" height="10" fill="#0000ff"/>)x", attrs), 40, 20);
    // The picture is 20 x 20 in the middle of 40 x 20; the rect pokes out 10 pixels left.
    EXPECT_TRUE(Near(PixelAt(canvas, 5, 10), hidden ? kWhite : TRgba{0, 0, 255, 255}, 0)) << hidden;
    EXPECT_TRUE(Near(PixelAt(canvas, 15, 10), TRgba{0, 0, 255, 255}, 0));
    canvas.EndBitmap();
  }
}

TEST(SvgCanvasRenderer, SimpleShapesHaveAnalyticPixels) {
  TTavraCairoCanvas canvas;
  Paint(canvas, Svg(R"x(<rect x="10" y="10" width="30" height="20" fill="#336699"/>
      <circle cx="70" cy="70" r="20" fill="#ff8000"/>
      <defs><linearGradient id="g" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="100" y2="0">
      <stop offset="0" stop-color="#ff0000"/><stop offset="1" stop-color="#0000ff"/></linearGradient></defs>
      <rect x="0" y="90" width="100" height="10" fill="url(#g)"/>)x"), 100, 100);
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 10), TRgba{0x33, 0x66, 0x99, 255}, 0));
  // The rect ends at x = 40 and y = 30, so 39,29 is its last pixel and 40,30 the first one past
  // its corner.
  EXPECT_TRUE(Near(PixelAt(canvas, 39, 29), TRgba{0x33, 0x66, 0x99, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 40, 30), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 70, 70), TRgba{255, 128, 0, 255}, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 70, 51), TRgba{255, 128, 0, 255}, 0));
  // The pixel's centre is 15.5 across and 14.5 up from the circle's centre, about 21.2 away and so
  // beyond the radius of 20.
  EXPECT_TRUE(Near(PixelAt(canvas, 85, 55), kWhite, 0));  // outside the circle, inside its box
  // Half way along the gradient line: half red, half blue.
  EXPECT_TRUE(Near(PixelAt(canvas, 50, 95), TRgba{127, 0, 128, 255}, 3));
  // The first pixel's centre lies at t = 0.005 and not at 0, so a trace of blue is already mixed
  // in.
  EXPECT_TRUE(Near(PixelAt(canvas, 0, 95), TRgba{253, 0, 2, 255}, 3));
  canvas.EndBitmap();
}

// Each period of a repeat or reflect gradient holds its end colours before its first stop
// and after its last, with a sharp seam where a repeat starts over; pad holds them past
// the line's ends. Pixels sampled at their centres along 20-pixel periods (linear: t =
// (x + 0.5) / 20) and 10-pixel rings (radial about (50, 50): t = distance / 10).
TEST(SvgCanvasRenderer, SpreadGradientsHaveAnalyticPixels) {
  const TRgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  // The stops sit at 0.25 and 0.75. Column 90 of the repeat has t = 90.5 / 20 = 4.525, which is
  // 0.525 into its period and 0.55 of the way from red to blue: 115 red, 140 blue. Column 30 of
  // the reflect has t = 1.525, mirrored to 0.475, which is 0.45 of the way and gives the same two
  // numbers swapped.
  const struct {
    const char* Gradient;
    int X, Y;
    TRgba Expected;
  } cases[] = {
      {"linearGradient x2='20' spreadMethod='repeat'", 1, 5, red},
      {"linearGradient x2='20' spreadMethod='repeat'", 19, 5, blue},
      {"linearGradient x2='20' spreadMethod='repeat'", 20, 5, red},  // the seam
      {"linearGradient x2='20' spreadMethod='repeat'", 90, 5, {115, 0, 140, 255}},
      {"linearGradient x2='20' spreadMethod='repeat'", 99, 5, blue},
      {"linearGradient x2='20' spreadMethod='reflect'", 21, 5, blue},
      {"linearGradient x2='20' spreadMethod='reflect'", 30, 5, {140, 0, 115, 255}},
      {"linearGradient x2='20' spreadMethod='reflect'", 39, 5, red},
      {"linearGradient x2='20' spreadMethod='reflect'", 41, 5, red},
      {"linearGradient x2='20'", 90, 5, blue},
      {"radialGradient cx='50' cy='50' r='10' spreadMethod='repeat'", 51, 50, red},
      {"radialGradient cx='50' cy='50' r='10' spreadMethod='repeat'", 50, 58, blue},
      {"radialGradient cx='50' cy='50' r='10' spreadMethod='repeat'", 50, 60, red},  // the seam
      {"radialGradient cx='50' cy='50' r='10' spreadMethod='repeat'", 50, 88, blue},
      {"radialGradient cx='50' cy='50' r='10' spreadMethod='reflect'", 50, 60, blue},
      {"radialGradient cx='50' cy='50' r='10' spreadMethod='reflect'", 50, 69, red},
      {"radialGradient cx='50' cy='50' r='10' spreadMethod='reflect'", 50, 78, blue},
      {"radialGradient cx='50' cy='50' r='10'", 50, 60, blue},
  };
  for (const auto& c : cases) {
    // The string holds the element's name and its attributes; the closing tag needs only the part
    // before the first space.
    const std::string tag = std::string(c.Gradient).substr(0, std::string(c.Gradient).find(' '));
    TTavraCairoCanvas canvas;
    // userSpaceOnUse makes 20 and 10 plain pixels here; by default they would be multiples of the
    // box.
    Paint(canvas, Svg(std::string("<defs><") + c.Gradient + " id='g' gradientUnits='userSpaceOnUse'>" +
                      "<stop offset='0.25' stop-color='red'/><stop offset='0.75' stop-color='blue'/></" + tag +
                      "></defs><rect width='100' height='100' fill='url(#g)'/>"),
          100, 100);
    const TRgba got = PixelAt(canvas, c.X, c.Y);
    EXPECT_TRUE(Near(got, c.Expected, 3)) << c.Gradient << " at " << c.X << "," << c.Y << ": " << got.R << " "
                                          << got.G << " " << got.B;
    canvas.EndBitmap();
  }
}

TEST(SvgCanvasRenderer, DominantBaselineMovesTheBaseline) {
  // The recording canvas's font: ascent 0.9 em, descent 0.3 em, line height 1.2 em; the
  // text box it logs starts at baseline - ascent.
  struct {
    const char* Value;
    float Top;
  } cases[] = {{"auto", 50 - 18},       {"hanging", 50 + 14.4f - 18}, {"central", 50 + 18 - 12 - 18},
               {"mathematical", 50 + 9 - 18}, {"ideographic", 50 - 6 - 18}, {"text-before-edge", 50}};
  for (const auto& c : cases) {
    const TRecorded r = Record(Svg(std::string(R"x(<text x="10" y="50" font-size="20" dominant-baseline=")x") +
                                   c.Value + R"x(">Hi</text>)x"));
    const std::vector<std::string> texts = r.With("text \"Hi\"");
    ASSERT_EQ(texts.size(), 1u) << c.Value;
    // The space after the number keeps 32 from matching a longer number such as 32.4.
    EXPECT_NE(texts[0].find("at 10 " + TTavraRecordingCanvas::Num(c.Top) + " "), std::string::npos)
        << c.Value << ": " << texts[0];
  }
}

TEST(SvgCanvasRenderer, LetterSpacingDrawsEachLetterAndWidensTheRun) {
  TTavraRecordingCanvas canvas;
  TTavraSvgCanvasRenderer r(&canvas);
  TTavraSvgState s;
  s.FontSize = 20;
  const float plain = r.TextWidth("abc", s);
  s.LetterSpacing = 2;
  // Spacing goes between letters and not after the last: three letters have two gaps, so 2 x 2 = 4
  // is added.
  EXPECT_FLOAT_EQ(r.TextWidth("abc", s), plain + 4);
  // The expression comes to 10, half the font size of 20: a single letter has no gap to widen.
  EXPECT_FLOAT_EQ(r.TextWidth("a", s), r.TextWidth("a", TTavraSvgState{}) * 0 + 10);
  // Drops anything logged so far, so that only the output of DrawText is counted.
  canvas.Log.clear();
  // The value 1 asks for an underline, which is the one line expected below.
  s.Decorations = 1;
  r.DrawText("abc", s, 0, 40);
  std::vector<std::string> texts, lines;
  for (const std::string& l : canvas.Log) {
    if (l.rfind("text ", 0) == 0) texts.push_back(l);
    if (l.rfind("line ", 0) == 0) lines.push_back(l);
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[1].find("\"b\""), std::string::npos);
  EXPECT_NE(texts[1].find("at 12 "), std::string::npos);  // 10 wide, then 2 of spacing
  EXPECT_NE(texts[2].find("at 24 "), std::string::npos);
  // Underline: 0.05 em wide, 0.15 em below the baseline, as long as the run.
  ASSERT_EQ(lines.size(), 1u);
  // The run is 3 x 10 + 2 x 2 = 34 long, and the line lies at 40 + 0.15 x 20 = 43 with a width of
  // 0.05 x 20 = 1.
  EXPECT_EQ(lines[0], "line #000000 0 43 34 43 width 1");
}

TEST(SvgCanvasRenderer, TextPaintedWithAServerUsesItsFirstStopOrThePlainFill) {
  const TRecorded r = Record(Svg(R"x(<defs><linearGradient id="g"><stop offset="0" stop-color="#00ff00"/>
      <stop offset="1" stop-color="#0000ff"/></linearGradient>
      <pattern id="p" width="4" height="4"><rect width="2" height="2"/></pattern></defs>
      <text x="0" y="20" fill="url(#g)">G</text>
      <g fill="#ff0000"><text x="0" y="40" fill="url(#p)">P</text></g>)x"));
  ASSERT_EQ(r.With("text \"G\"").size(), 1u);
  EXPECT_NE(r.With("text \"G\"")[0].find("#00ff00"), std::string::npos);
  ASSERT_EQ(r.With("text \"P\"").size(), 1u);
  // The pattern reference leaves the colour inherited from the group in place, and the text is
  // drawn with that.
  EXPECT_NE(r.With("text \"P\"")[0].find("#ff0000"), std::string::npos) << r.With("text \"P\"")[0];
}

// --- pattern fills ------------------------------------------------------------------------

// The cairo canvas, counting the off-screen tiles and the canvas-tiled fills.
class TCountingCanvas : public TTavraCairoCanvas {
 public:
  bool BeginOffscreen(int32_t width, int32_t height) override {
    const bool ok = TTavraCairoCanvas::BeginOffscreen(width, height);
    // Only tiles that were really started count; a refused one adds 0.
    Offscreens += ok;
    return ok;
  }
  void DrawImageTiled(TTavraImageHandle image, float ox, float oy, float tw, float th, float ax, float ay, float aw,
                      float ah) override {
    ++Tiled;
    TTavraCairoCanvas::DrawImageTiled(image, ox, oy, tw, th, ax, ay, aw, ah);
  }
  void ClipPath(int32_t rule) override {
    ++Clips;
    TTavraCairoCanvas::ClipPath(rule);
  }
  TTavraImageHandle DecodeRasterImage(std::string_view bytes) override {
    // Counts requests to decode, whether they succeed or not, so a repeated attempt would show.
    ++Decodes;
    return TTavraCairoCanvas::DecodeRasterImage(bytes);
  }
  TTavraImageHandle LoadSvgData(const char* text, int64_t length) override {
    ++SvgLoads;
    return TTavraCairoCanvas::LoadSvgData(text, length);
  }
  int Offscreens = 0, Tiled = 0, Clips = 0, Decodes = 0, SvgLoads = 0;
};

// Only the top left quarter of each 10 x 10 tile is painted; the rest stays clear and lets the
// white bitmap through.
const char* kCheckerPattern = R"x(<defs><pattern id="p" width="10" height="10" patternUnits="userSpaceOnUse">
    <rect width="5" height="5" fill="#ff0000"/></pattern></defs>)x";

TEST(SvgCanvasPattern, ManyTilesGoThroughOneOffscreenTileFewAreClippedCopies) {
  {
    TCountingCanvas canvas;
    // The box holds 10 x 10 = 100 tiles, enough for one tile to be drawn off screen and then
    // repeated by the canvas in a single call.
    Paint(canvas, Svg(std::string(kCheckerPattern) + R"x(<rect width="100" height="100" fill="url(#p)"/>)x"), 100, 100);
    EXPECT_EQ(canvas.Offscreens, 1);
    EXPECT_EQ(canvas.Tiled, 1);
    // A point is red when both coordinates are below 5 within their tile: 52,12 is 2,2 in its tile
    // and red, 97,97 is 7,7 and white. The points at 92 and 97 lie in the last tile, so the repeat
    // must reach the far corner.
    for (const auto& [x, y, red] : std::vector<std::tuple<int, int, bool>>{
             {2, 2, true}, {7, 2, false}, {7, 7, false}, {92, 92, true}, {97, 97, false}, {52, 12, true}})
      EXPECT_TRUE(Near(PixelAt(canvas, x, y), red ? TRgba{255, 0, 0, 255} : kWhite, 2)) << x << "," << y;
    canvas.EndBitmap();
  }
  {
    TCountingCanvas canvas;
    // A box of 15 touches two tiles each way, the outer ones only in part. Four copies are drawn
    // directly, each clipped to its tile and all of them clipped to the shape.
    Paint(canvas, Svg(std::string(kCheckerPattern) + R"x(<rect width="15" height="15" fill="url(#p)"/>)x"), 100, 100);
    EXPECT_EQ(canvas.Offscreens, 0);
    EXPECT_EQ(canvas.Tiled, 0);
    EXPECT_EQ(canvas.Clips, 1 + 4);  // the shape, then each of the four tiles
    EXPECT_TRUE(Near(PixelAt(canvas, 12, 12), TRgba{255, 0, 0, 255}, 0));
    EXPECT_TRUE(Near(PixelAt(canvas, 17, 12), kWhite, 0));
    canvas.EndBitmap();
  }
}

TEST(SvgCanvasPattern, BoundingBoxUnitsViewBoxAndOpacity) {
  TCountingCanvas canvas;
  Paint(canvas, Svg(R"x(<defs><pattern id="q" width="0.5" height="0.5" viewBox="0 0 1 1">
      <rect width="0.5" height="1" fill="#0000ff"/></pattern></defs>
      <rect width="80" height="40" fill="url(#q)" fill-opacity="0.5"/>)x"),
        100, 100);
  // Four tiles of 40 x 20; the viewBox stretches the content to each: the left half of
  // every tile is blue at half opacity.
  EXPECT_EQ(canvas.Clips, 1 + 4);
  // Row 30 is in the second row of tiles, so the copies below the first are checked as well. Half
  // opacity over white leaves 255 - 128 = 127 in red and green.
  for (const auto& [x, blue] : std::vector<std::pair<int, bool>>{{5, true}, {25, false}, {45, true}, {65, false}})
    EXPECT_TRUE(Near(PixelAt(canvas, x, 30), blue ? TRgba{127, 127, 255, 255} : kWhite, 1)) << x;
  canvas.EndBitmap();
}

TEST(SvgCanvasPattern, ImagePatternsAreTiledByTheCanvasAndDecodedOnce) {
  TCountingCanvas canvas;
  // The 2 x 2 picture fills its tile, so each of its pixels covers 5 x 5: 1,1 and 38,38 fall on
  // the two red ones and 8,1 on a white one. The second pattern places the same picture at 2 to 6
  // within the tile.
  Paint(canvas, Svg(R"x(<defs><pattern id="i" width="10" height="10" patternUnits="userSpaceOnUse">
      <image href=")x" + std::string(kPng) + R"x(" width="10" height="10"/></pattern>
      <pattern id="s" width="10" height="10" patternUnits="userSpaceOnUse">
      <image href=")x" + kPng + R"x(" x="2" y="2" width="4" height="4"/></pattern></defs>
      <rect width="40" height="40" fill="url(#i)"/><rect y="50" width="30" height="30" fill="url(#s)"/>)x"),
        100, 100);
  EXPECT_EQ(canvas.Tiled, 2);
  EXPECT_EQ(canvas.Decodes, 1);  // one picture, decoded once for both patterns
  EXPECT_TRUE(Near(PixelAt(canvas, 1, 1), TRgba{255, 0, 0, 255}, 40));
  EXPECT_TRUE(Near(PixelAt(canvas, 38, 38), TRgba{255, 0, 0, 255}, 40));
  EXPECT_TRUE(Near(PixelAt(canvas, 8, 1), kWhite, 40));
  // The shape starts at y = 50, on a tile boundary, so this point is 1,1 in its tile and short of
  // the picture's corner at 2,2.
  EXPECT_TRUE(Near(PixelAt(canvas, 1, 51), kWhite, 0));  // outside the smaller picture
  canvas.EndBitmap();
}

TEST(SvgCanvasPattern, TileRangesNeverWrapAndStayFinite) {
  struct {
    double Start, Length, Origin, Size;
    bool Ok;
    // A tile index as a double, because a far start over a tiny tile gives 1e60, which no 64-bit
    // integer holds. It is negative for a box that starts before the origin: from -5 to 5 with
    // tiles of 10 the first is -1 and there are 2.
    double First;
    // Stops at one more than the limit, so a caller can see that there are too many tiles without
    // the number ever overflowing. It is 0 when the range is refused.
    int64_t Count;
  } cases[] = {
      {0, 100, 0, 10, true, 0, 10},
      {0, 15, 0, 10, true, 0, 2},
      {-5, 10, 0, 10, true, -1, 2},
      {0, 1, 0, std::ldexp(1.0, -32), true, 0, kMaxSvgPatternTiles + 1},  // 2^32 tiles a side
      {1e30, 1e30, 0, 1e-30, true, 1e60, kMaxSvgPatternTiles + 1},
      {0, 10, 0, 0, false, 0, 0},
      {0, 10, 0, -1, false, 0, 0},
      {0, 10, 0, std::nan(""), false, 0, 0},
      {0, INFINITY, 0, 1, false, 0, 0},
  };
  for (const auto& c : cases) {
    double first = 0;
    int64_t count = 0;
    EXPECT_EQ(SvgTileRange(c.Start, c.Length, c.Origin, c.Size, kMaxSvgPatternTiles, first, count), c.Ok)
        << c.Start << " " << c.Size;
    EXPECT_EQ(count, c.Count) << c.Start << " " << c.Size;
    // A refused range has no first tile to compare; only its count of 0 is checked.
    if (c.Ok) {
      EXPECT_DOUBLE_EQ(first, c.First);
    }
  }
}

TEST(SvgCanvasPattern, TinyTilesDrawBoundedWork) {
  // Tiles of 2^-32 over a box of 1 would be 2^64 tiles: the direct loop never starts, and
  // the off-screen tile is one pixel.
  const std::string text = Svg(R"x(<defs><pattern id="t" width="2.3283064e-10" height="2.3283064e-10"
      patternUnits="userSpaceOnUse"><rect width="1" height="1" fill="red"/></pattern></defs>
      <rect width="1" height="1" fill="url(#t)"/>)x");
  const TRecorded r = Record(text);
  EXPECT_LT(r.Calls, 100);
  // The recording canvas offers no off-screen drawing and there are too many tiles for direct
  // copies, so the pattern paints nothing at all.
  EXPECT_EQ(r.With("fill #ff0000").size(), 0u);
  TCountingCanvas canvas;
  Paint(canvas, text, 10, 10);
  EXPECT_LE(canvas.Offscreens, 1);
  canvas.EndBitmap();
}

TEST(SvgCanvasPattern, ContentIsChargedToTheElementBudget) {
  // 100 tiles drawn one by one (the recording canvas has no off-screen drawing), each
  // with two shapes: the budget pays for every copy, and stops the tiles when spent.
  const std::string text = Svg(R"x(<defs><pattern id="p" width="10" height="10" patternUnits="userSpaceOnUse">
      <rect width="5" height="5" fill="red"/><rect x="5" y="5" width="5" height="5" fill="blue"/></pattern></defs>
      <rect width="100" height="100" fill="url(#p)"/>)x");
  const TRecorded full = Record(text);
  // One red fill for each of the 10 x 10 tiles shows that the default budget covers the whole
  // pattern.
  EXPECT_EQ(full.With("fill #ff0000").size(), 100u);
  EXPECT_GE(full.Spent, 200);
  const TRecorded limited = Record(text, 40);
  // The two colours are added up because the budget is shared by all the content: 40 elements
  // allow at most 40 fills, whichever shapes they come from.
  EXPECT_LE(limited.With("fill #ff0000").size() + limited.With("fill #0000ff").size(), 40u);
  // Spent to the last element and not beyond: the count stops at zero instead of going below it.
  EXPECT_EQ(limited.Spent, 40);
}

TEST(SvgCanvasPattern, PatternsNestAtMostThreeDeep) {
  // The pattern's content is filled with the pattern itself.
  const TRecorded r = Record(Svg(R"x(<defs><pattern id="p" width="50" height="50" patternUnits="userSpaceOnUse">
      <rect width="50" height="50" fill="url(#p)"/></pattern></defs>
      <rect width="100" height="100" fill="url(#p)"/>)x"));
  // The shape and its 4 tiles; in each tile a shape of one tile, twice more; the fourth
  // level of content is not drawn.
  EXPECT_EQ(r.With("clip").size(), 1u + 4 + 4 * 2 + 4 * 2);
}

TEST(SvgCanvasPattern, InverseBoundsMapsTheBoxBack) {
  float x = 0, y = 0, w = 10, h = 20;
  // The box goes in and comes out through the same four variables. It is divided by the scale: 10
  // / 2 and 20 / 4 are both 5.
  TTavraSvgCanvasRenderer::InverseBounds(MatrixScale(2, 4), x, y, w, h);
  EXPECT_FLOAT_EQ(w, 5);
  EXPECT_FLOAT_EQ(h, 5);
  x = 0, y = 0, w = 10, h = 20;
  // Turned back by 90 degrees, a point x,y lands on y,-x, so the 10 x 20 box becomes 20 x 10 with
  // its top at -10. The comparison allows a small error because the cosine of 90 degrees is not
  // exactly 0 in floating point.
  TTavraSvgCanvasRenderer::InverseBounds(MatrixRotate(90), x, y, w, h);
  EXPECT_NEAR(x, 0, 1e-4);
  EXPECT_NEAR(y, -10, 1e-4);
  EXPECT_NEAR(w, 20, 1e-4);
  EXPECT_NEAR(h, 10, 1e-4);
  x = 1, y = 2, w = 3, h = 4;
  // A scale of 0 flattens the x axis, so there is no way back and the inputs have to survive as
  // they were.
  TTavraSvgCanvasRenderer::InverseBounds(MatrixScale(0, 1), x, y, w, h);  // singular: unchanged
  EXPECT_FLOAT_EQ(x, 1);
  EXPECT_FLOAT_EQ(w, 3);
}

}  // namespace
}  // namespace tavra
