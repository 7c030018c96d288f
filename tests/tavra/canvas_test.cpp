/*
 * Checks what TTavraCanvas builds on its abstract operations: text measuring and caching, tiling,
 * gradient fills along paths, animation frames, picture files and the BMP and PNG writers. A
 * recording subclass takes the place of a drawing backend. It logs calls as text, counts the
 * expensive ones and tracks which image handles are alive, so a test calls a base class method and
 * compares what reached the overrides. Written pictures are read back by Pillow in a Python
 * process and compared as JSON, so those tests need python3 with Pillow installed.
 */
#include "tavra/host/canvas.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tavra/base/unicode.h"
#include "tests/tavra/support/python.h"

namespace tavra {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A canvas that records what reaches the abstract operations. Text is 10 px a character
// (combining marks U+0300..U+036F 0 px), in any font.
class TRecordingCanvas : public TTavraCanvas {
 public:
  std::vector<std::string> Log;
  int64_t TextWidthCalls = 0;
  int64_t DrawImageCalls = 0;
  std::vector<std::array<float, 5>> Draws;  // image, x, y, width, height (outside off-screen)
  // Switched off where about a million draws are expected, so that the counter grows but the list
  // does not.
  bool RecordDraws = true;
  // Set to false, it makes BeginOffscreen refuse, which sends tiling down its path without a
  // super-tile.
  bool Offscreen = true;
  int32_t OffscreenDepth = 0;
  int64_t OffscreenDraws = 0;
  // CreateImage and EndOffscreen share this counter, so handles run 1, 2, 3 in order of creation.
  // 0 means no image.
  TTavraImageHandle NextImage = 1;
  TTavraImageHandle FailImage = 0;  // CreateImage fails when it would hand out this handle
  // Handles handed out and not yet deleted. Tests of failure paths expect it to be empty
  // afterwards, which shows that no image leaked.
  std::set<TTavraImageHandle> Live;
  std::vector<std::vector<uint8_t>> Created;  // pixels of each created image
  std::vector<TTavraFontHandle> DeletedFonts;

  // Utf8Decode takes a 1-based position and moves it past the character it reads, which is what
  // ends the loop. An "a" followed by U+0301 is three bytes and measures 10 + 0 = 10.
  static float Width(std::string_view text) {
    float w = 0;
    for (int64_t pos = 1; pos <= static_cast<int64_t>(text.size());) {
      const int32_t c = Utf8Decode(text, pos);
      w += (c >= 0x300 && c <= 0x36f) ? 0 : 10;
    }
    return w;
  }

  // A cached width and a fresh one are equal, so the call count is what tells a cache hit from a
  // new measurement.
  float TextWidth(std::string_view text, TTavraFontHandle) override {
    ++TextWidthCalls;
    return Width(text);
  }
  void DeleteFont(TTavraFontHandle font) override { DeletedFonts.push_back(font); }
  void BeginPaint(TTavraDeviceContext) override {}
  void EndPaint() override {}
  void SaveState() override { Log.push_back("save"); }
  void RestoreState() override { Log.push_back("restore"); }
  void ClipBox(const TTavraBorderRadii&, float, float, float, float) override {}
  void FillRect(TTavraWebColor, float, float, float, float) override {}
  void FillRoundRect(const TTavraBorderRadii& r, TTavraWebColor, float x, float y, float w, float h) override {
    Log.push_back(Format("roundrect %g %g %g %g r %g %g", x, y, w, h, r.TopLeftX, r.BottomLeftY));
  }
  void FillLinearGradient(const TTavraBorderRadii&, const TTavraLinearGradientLayer&, float, float, float,
                          float) override {}
  void FillRadialGradient(const TTavraBorderRadii&, const TTavraRadialGradientLayer&, float, float, float,
                          float) override {}
  void FillConicGradient(const TTavraBorderRadii&, const TTavraConicGradientLayer&, float, float, float,
                         float) override {}
  void DrawBorders(const TTavraBorders&, bool, float, float, float, float) override {}
  // Only the path begin and clip are logged (below); the rest is not what these tests look at.
  void MoveTo(float, float) override {}
  void LineTo(float, float) override {}
  void CurveTo(float, float, float, float, float, float) override {}
  void ClosePath() override {}
  void FillPath(TTavraWebColor, int32_t) override {}
  void StrokePath(TTavraWebColor, float) override {}
  void FillStrokePath(TTavraWebColor, TTavraWebColor, int32_t, float) override {}

  TTavraFontHandle CreateFont(const TTavraFontDescription&, TTavraFontMetrics&) override { return 1; }
  void DrawText(std::string_view text, TTavraFontHandle font, TTavraWebColor, float x, float y, float w,
                float h) override {
    Log.push_back(Format("text %s font %d at %g %g size %g %g", std::string(text).c_str(), int(font), x, y, w, h));
  }
  // Drops the fraction: 10 points are 13.33 px and give 13.
  float PtToPx(float points) override { return std::trunc(points * 96 / 72); }
  TTavraImageHandle LoadImageFile(const std::string&) override { return 0; }
  TTavraImageHandle CreateImage(int32_t width, int32_t height, const uint8_t* pixels, int64_t stride) override {
    // The handle is used up although the creation fails. With FailImage = 2 the second creation
    // returns 0 and the next one gets 3. The default 0 matches nothing, as handles start at 1.
    if (NextImage == FailImage) {
      ++NextImage;
      return 0;
    }
    std::vector<uint8_t> copy;
    // Copies width * 4 bytes from each row and skips the rest of the stride, so tests compare
    // pixels without row padding.
    for (int32_t y = 0; y < height; ++y) copy.insert(copy.end(), pixels + y * stride, pixels + y * stride + width * 4);
    Created.push_back(copy);
    Live.insert(NextImage);
    return NextImage++;
  }
  void DeleteImage(TTavraImageHandle image) override {
    Log.push_back(Format("delete %d", int(image)));
    Live.erase(image);
  }
  void GetImageSize(TTavraImageHandle, float& w, float& h) override { w = h = 0; }
  void DrawImage(TTavraImageHandle image, float x, float y, float w, float h) override {
    ++DrawImageCalls;
    // Draws into an off-screen picture are counted apart and kept out of Draws, which therefore
    // lists what landed on the canvas itself.
    if (OffscreenDepth > 0) {
      ++OffscreenDraws;
      return;
    }
    if (RecordDraws) Draws.push_back({float(image), x, y, w, h});
  }
  bool BeginOffscreen(int32_t width, int32_t height) override {
    if (!Offscreen) return false;
    Log.push_back(Format("offscreen %d %d", width, height));
    ++OffscreenDepth;
    return true;
  }
  TTavraImageHandle EndOffscreen() override {
    --OffscreenDepth;
    // The handle is taken when the off-screen drawing ends, not when it begins, so an image
    // created in between would get the lower number.
    const TTavraImageHandle h = NextImage++;
    Live.insert(h);
    Log.push_back(Format("endoffscreen %d", int(h)));
    return h;
  }
  void BeginBitmap(int32_t, int32_t, TTavraWebColor) override {}
  void EndBitmap() override {}
  // Both save methods pass the fixed 2 x 1 picture in BitmapPixels, 8 bytes a row, to the base
  // class writers. The file helpers can then be tested without drawing anything.
  void SaveBitmapPng(std::ostream& stream) override { WritePng(stream, BitmapPixels.data(), 2, 1, 8); }
  void SaveBitmapBmp(std::ostream& stream) override { WriteBmp(stream, BitmapPixels.data(), 2, 1, 8); }
  void FillEllipse(TTavraWebColor, float, float, float, float) override {}
  void StrokeEllipse(TTavraWebColor, float, float, float, float, float) override {}
  void StrokeRect(TTavraWebColor, float, float, float, float, float) override {}
  void DrawLine(TTavraWebColor, uint8_t, float, float, float, float, float) override {}
  void DrawPolyline(const std::vector<float>&, TTavraWebColor, float) override {}
  void ClipPath(int32_t rule) override { Log.push_back(Format("clippath %d", rule)); }
  void BeginPath() override { Log.push_back("beginpath"); }
  void Transform(float a, float b, float c, float d, float e, float f) override {
    Log.push_back(Format("transform %g %g %g %g %g %g", a, b, c, d, e, f));
  }

  // Bytes are blue, green, red, alpha, with the colour already multiplied by alpha. The second
  // pixel holds 64 at alpha 128, which the PNG test expects back as 128.
  std::vector<uint8_t> BitmapPixels = {10, 20, 30, 255, 64, 64, 64, 128};

  template <typename... A>
  static std::string Format(const char* f, A... a) {
    // Text past 511 characters is cut off. Arguments go to snprintf as they are, so strings must
    // be passed as C strings and types must match the format.
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, f, a...);
    return buffer;
  }
};

TEST(Canvas, TextWidthCacheMeasuresOnceAndForgetsReleasedFonts) {
  TRecordingCanvas canvas;
  EXPECT_EQ(canvas.MeasureText("hello", 7), 50);
  EXPECT_EQ(canvas.MeasureText("hello", 7), 50);
  EXPECT_EQ(canvas.TextWidthCalls, 1);
  EXPECT_EQ(canvas.MeasureText("hello", 8), 50);  // another font, another entry
  EXPECT_EQ(canvas.TextWidthCalls, 2);
  // Releasing must do two things: pass the font to DeleteFont and drop its widths. If the widths
  // stayed, a new font given the handle 7 would be measured with those of the old one. Font 8
  // keeps its entry.
  canvas.ReleaseFont(7);
  EXPECT_EQ(canvas.DeletedFonts, std::vector<TTavraFontHandle>{7});
  EXPECT_EQ(canvas.CachedTextCount(7), 0u);
  EXPECT_EQ(canvas.CachedTextCount(8), 1u);
  canvas.MeasureText("hello", 7);
  EXPECT_EQ(canvas.TextWidthCalls, 3);
  canvas.ClearTextWidthCache();
  EXPECT_EQ(canvas.CachedTextCount(8), 0u);
}

TEST(Canvas, TextWidthCacheIsBoundedPerFont) {
  TRecordingCanvas canvas;
  // Three times the limit in distinct texts forces the cache to drop entries. It may not exceed
  // the limit, but must not end up empty either.
  for (int i = 0; i < 3 * int(kTextWidthCacheLimit); ++i) canvas.MeasureText("w" + std::to_string(i), 1);
  EXPECT_LE(canvas.CachedTextCount(1), kTextWidthCacheLimit);
  EXPECT_GT(canvas.CachedTextCount(1), 0u);
  // One byte over the longest text that is cached: the width is still right, but no entry is kept.
  const std::string longText(kMaxCachedTextBytes + 1, 'x');
  EXPECT_EQ(canvas.MeasureText(longText, 2), 10.0f * longText.size());
  EXPECT_EQ(canvas.CachedTextCount(2), 0u);
}

TEST(Canvas, CaretSearchInAHugeWordCachesNothing) {
  TRecordingCanvas canvas;
  const std::string word(200000, 'a');
  // Each character is 10 px wide, so 12344 is 4 px past boundary 1234, and 12346 is 4 px short of
  // boundary 1235. A position far past the end gives the full length.
  EXPECT_EQ(canvas.CaretIndexAtX(word, 1, 12344.0f), 1234);
  EXPECT_EQ(canvas.CaretIndexAtX(word, 1, 12346.0f), 1235);
  EXPECT_EQ(canvas.CaretIndexAtX(word, 1, 1e9f), 200000);
  // Three searches may take 40 measurements each, where a scan of every boundary would take
  // 200,000. The prefixes tried must not enter the width cache, which they would fill with texts
  // of no further use.
  EXPECT_LE(canvas.TextWidthCalls, 3 * 40);
  EXPECT_EQ(canvas.CachedTextCount(1), 0u);
}

// The straightforward scan over every boundary, as the reference for the search.
int64_t LinearIndexAtX(std::string_view text, float distance) {
  // Index 0 is the first candidate, at a gap of the whole distance, so empty text and negative
  // distances give 0.
  int64_t best = 0;
  float bestGap = std::fabs(distance);
  for (int64_t pos = 1; pos <= static_cast<int64_t>(text.size());) {
    Utf8Decode(text, pos);
    // After decoding, pos stands on the next character, so pos - 1 is the byte length of the
    // prefix that ends here.
    const float gap = std::fabs(distance - TRecordingCanvas::Width(text.substr(0, pos - 1)));
    // The strict comparison keeps the earlier boundary on a tie. For "a" at 5 both gaps are 5 and
    // the result is 0. Combining marks add no width, so the boundary before them wins over the one
    // after, and the search has to agree.
    if (gap < bestGap) {
      bestGap = gap;
      best = pos - 1;
    }
  }
  return best;
}

TEST(Canvas, PrefixSearchAgreesWithTheScan) {
  // Covers empty text, characters of two and three bytes, runs of combining marks, and bytes that
  // are not valid UTF-8.
  const std::string texts[] = {"", "a", "abc", "h\xc3\xa9llo", "a\xcc\x81\xcc\x82" "b", "\xe4\xb8\x80\xe4\xba\x8cxy",
                               "x\xcc\x81\xcc\x81\xcc\x81\xcc\x81y", "\xff\xfe" "ab"};
  // Many of these lie on or just beside a midpoint between two boundaries, such as 4.9, 5 and 5.1,
  // where a wrong tie or rounding rule would show.
  const float distances[] = {-5, 0, 1, 4.9f, 5, 5.1f, 9, 10, 11, 15, 20, 25, 29, 31, 44.9f, 45, 1000};
  for (const std::string& text : texts)
    for (float d : distances)
      EXPECT_EQ(PrefixIndexAtX(text, d, TRecordingCanvas::Width), LinearIndexAtX(text, d)) << text << " at " << d;
}

TEST(Canvas, TextAtBaselineDrawsFromTheTop) {
  TRecordingCanvas canvas;
  TTavraFontMetrics metrics;
  metrics.Ascent = 12;
  metrics.Height = 18;
  canvas.DrawTextAtBaseline("run one", 3, metrics, BlackColor(), 5, 40);
  canvas.DrawTextAtBaseline("two", 3, metrics, BlackColor(), 75, 40);
  // The top is the baseline minus the ascent, 40 - 12 = 28, and the box height is the font's 18.
  // The width is a fixed million, not a measured one.
  EXPECT_EQ(canvas.Log, (std::vector<std::string>{"text run one font 3 at 5 28 size 1e+06 18",
                                                  "text two font 3 at 75 28 size 1e+06 18"}));
}

// One draw per cell would mean a million draws. The super-tile needs 65,536 small ones off-screen
// and 16 on the canvas.
TEST(Canvas, TilingATinyPictureGoesThroughOneSuperTile) {
  TRecordingCanvas canvas;
  canvas.DrawImageTiled(42, 0, 0, 1, 1, 0, 0, 1000, 1000);
  // 256 x 256 cells drawn once off-screen, then the super-tile tiles the area.
  EXPECT_EQ(canvas.OffscreenDraws, 256 * 256);
  ASSERT_GE(canvas.Log.size(), 3u);
  EXPECT_EQ(canvas.Log[0], "offscreen 256 256");
  EXPECT_EQ(canvas.Log[1], "transform 1 0 0 1 0 0");
  EXPECT_EQ(canvas.Log[2], "endoffscreen 1");
  // The super-tile is a temporary image that the tiling owns, so it has to be deleted after its
  // last use.
  EXPECT_EQ(canvas.Log.back(), "delete 1");
  EXPECT_TRUE(canvas.Live.empty());
  ASSERT_EQ(canvas.Draws.size(), 16u);  // ceil(1000 / 256) = 4 a direction
  for (const auto& d : canvas.Draws) {
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[3], 256);
    EXPECT_EQ(d[4], 256);
  }
  // The fourth tile in each direction starts at 3 * 256 = 768 and reaches to 1024, past the end of
  // the area.
  EXPECT_EQ(canvas.Draws.back()[1], 768);
  EXPECT_EQ(canvas.Draws.back()[2], 768);

  // Without off-screen support the cells are stretched to about 1000 a direction.
  TRecordingCanvas plain;
  plain.Offscreen = false;
  plain.RecordDraws = false;
  plain.DrawImageTiled(42, 0, 0, 1, 1, 0, 0, 1000, 1000);
  // The bounds allow from 998 to 1000 cells a direction, which leaves room for rounding in the
  // stretched cell size.
  EXPECT_GE(plain.DrawImageCalls, 998 * 998);
  EXPECT_LE(plain.DrawImageCalls, 1000 * 1000);
}

TEST(Canvas, TilingCoversTheAreaFromItsLeftEdge) {
  struct Case {
    float ox, oy;
    size_t cells;
    float firstX, firstY;
  };
  // Cells are 100 x 100 and the area is 10 x 10 at (0, 0). The first cell is found by stepping
  // from the origin in whole cells: 250 goes back to 50 and then -50, and that cell ends at 50,
  // beyond the area, so one is enough. From -1000 an edge falls exactly on 0, while the vertical
  // origin 3 gives rows at -97 and 3.
  const Case cases[] = {
      {0, 0, 1, 0, 0},            // the area lies inside one cell
      {5, 0, 2, -95, 0},          // the cell edge crosses the area
      {250, 250, 1, -50, -50},    // origin right of and below the area
      {-1000, 3, 2, 0, -97},      // one column, two rows
  };
  for (const Case& c : cases) {
    TRecordingCanvas canvas;
    canvas.DrawImageTiled(9, c.ox, c.oy, 100, 100, 0, 0, 10, 10);
    ASSERT_EQ(canvas.Draws.size(), c.cells) << c.ox;
    EXPECT_FLOAT_EQ(canvas.Draws[0][1], c.firstX) << c.ox;
    EXPECT_FLOAT_EQ(canvas.Draws[0][2], c.firstY) << c.ox;
    // A first cell starting right of 0 would leave a bare strip at the left edge.
    EXPECT_LE(canvas.Draws[0][1], 0);
  }
  TRecordingCanvas nothing;
  // No image, a cell without width, an area of negative width and a NaN cell size must each draw
  // nothing. NaN needs its own care, because every ordering comparison with it is false and a
  // plain test for "zero or less" lets it through.
  nothing.DrawImageTiled(0, 0, 0, 1, 1, 0, 0, 10, 10);
  nothing.DrawImageTiled(9, 0, 0, 0, 1, 0, 0, 10, 10);
  nothing.DrawImageTiled(9, 0, 0, 1, 1, 0, 0, -1, 10);
  nothing.DrawImageTiled(9, 0, 0, std::numeric_limits<float>::quiet_NaN(), 1, 0, 0, 10, 10);
  EXPECT_EQ(nothing.DrawImageCalls, 0);
}

// The path fills pass the layer itself to the gradient fill, in the box the layer's matrix
// asks for.
class TGradientCanvas : public TRecordingCanvas {
 public:
  // Holds the address of the layer last received, which shows whether the caller's own object
  // arrived or a copy. It is valid as long as that layer lives.
  const TTavraGradientBase* Filled = nullptr;
  void FillLinearGradient(const TTavraBorderRadii& r, const TTavraLinearGradientLayer& layer, float x, float y,
                          float w, float h) override {
    Filled = &layer;
    Log.push_back(Format("linear %g %g %g %g r %g", x, y, w, h, r.TopLeftX));
  }
  void FillRadialGradient(const TTavraBorderRadii&, const TTavraRadialGradientLayer& layer, float x, float y, float w,
                          float h) override {
    Filled = &layer;
    Log.push_back(Format("radial %g %g %g %g", x, y, w, h));
  }
};

TEST(Canvas, PathGradientFillsUseTheLayersMatrix) {
  TGradientCanvas canvas;
  TTavraLinearGradientLayer linear;
  // With a matrix the fill box is -1 -1 3 3, the unit square with a margin of one unit on every
  // side, and the matrix maps it onto the canvas. The radial layer keeps its defaults and gets no
  // transform, but a box reaching a million units each way.
  linear.UseMatrix = true;
  linear.Matrix = {2, 0, 0, 3, 10, 20};
  canvas.FillPathLinearGradient(linear, 1);
  TTavraRadialGradientLayer radial;
  canvas.FillPathRadialGradient(radial, 0);
  EXPECT_EQ(canvas.Filled, &radial);
  // Each fill is enclosed in save and restore, so neither the clip nor the matrix carries over to
  // later drawing. The number after clippath is the rule given by the caller.
  EXPECT_EQ(canvas.Log, (std::vector<std::string>{"save", "clippath 1", "transform 2 0 0 3 10 20",
                                                  "linear -1 -1 3 3 r 0", "restore", "save", "clippath 0",
                                                  "radial -1e+06 -1e+06 2e+06 2e+06", "restore"}));
}

TEST(Canvas, PathGradientAndDefaults) {
  TRecordingCanvas canvas;
  TTavraMatrix m{2, 0, 0, 3, 10, 20};
  std::vector<std::string> fills;
  auto fill = [&](float x, float y, float w, float h) {
    fills.push_back(TRecordingCanvas::Format("%g %g %g %g", x, y, w, h));
  };
  // The clip is expected before the transform, since the matrix is meant for the gradient box and
  // not for the outline. A null matrix skips the transform and selects the huge box.
  canvas.FillPathGradient(1, &m, fill);
  canvas.FillPathGradient(0, nullptr, fill);
  EXPECT_EQ(canvas.Log, (std::vector<std::string>{"save", "clippath 1", "transform 2 0 0 3 10 20", "restore", "save",
                                                  "clippath 0", "restore"}));
  EXPECT_EQ(fills, (std::vector<std::string>{"-1 -1 3 3", "-1e+06 -1e+06 2e+06 2e+06"}));

  canvas.Log.clear();
  canvas.FillRoundRectUniform(BlackColor(), 1, 2, 3, 4, 5);
  canvas.DiscardPath();
  // The uniform variant ends in the general FillRoundRect with 5 for both logged radii, and
  // discarding a path is done by beginning a new one.
  EXPECT_EQ(canvas.Log, (std::vector<std::string>{"roundrect 1 2 3 4 r 5 5", "beginpath"}));

  canvas.SetDashPattern({3, 2}, 1.5f);
  EXPECT_EQ(canvas.Dashes(), (std::vector<float>{3, 2}));
  canvas.ClearDashPattern();
  EXPECT_TRUE(canvas.Dashes().empty());
  EXPECT_EQ(canvas.DashOffset(), 0);
  canvas.SetLineCapJoin(1, 2);
  EXPECT_EQ(canvas.LineJoin(), 2);
  canvas.SetScale(2);
  EXPECT_EQ(canvas.Scale(), 2);
  // The ratio starts at 9, and the font handle below at 5, to show that a call returning false
  // still resets its output to 0.
  float sx = 0, sy = 0, ratio = 9;
  canvas.GetDeviceScale(sx, sy);
  // The device scale stays 1 although SetScale(2) was called before: the two are separate values.
  EXPECT_EQ(sx, 1);
  EXPECT_FALSE(canvas.GetImageAspectRatio(1, ratio));
  EXPECT_EQ(ratio, 0);
  uint64_t handle = 5;
  EXPECT_FALSE(canvas.LoadFontData("x", 1, handle));
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(canvas.SetBlendMode(1));
  EXPECT_TRUE(canvas.SupportsTransform());
  EXPECT_EQ(canvas.LoadImageStream("\x89PNG"), 0u);
}

TEST(Canvas, AnimationFramesArePremultipliedBeforeTheCanvas) {
  TRecordingCanvas canvas;
  std::vector<TTavraDecodedFrame> decoded(2);
  decoded[0] = {1, 1, {200, 100, 50, 128}, 10};
  decoded[1] = {2, 1, {1, 2, 3, 255, 9, 9, 9, 0}, 70};
  std::vector<TTavraCanvasFrame> frames;
  ASSERT_TRUE(canvas.CreateAnimationFrames(decoded, frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Delay, 10);
  EXPECT_EQ(frames[1].Delay, 70);
  // Each colour is multiplied by alpha / 255: 200 * 128 / 255 is 100.4 and becomes 100. In the
  // second frame, alpha 255 leaves the colours as they are and alpha 0 clears them.
  EXPECT_EQ(canvas.Created[0], (std::vector<uint8_t>{100, 50, 25, 128}));
  EXPECT_EQ(canvas.Created[1], (std::vector<uint8_t>{1, 2, 3, 255, 0, 0, 0, 0}));
  EXPECT_TRUE(decoded[0].Pixels.empty());  // released once its image exists

  // The second frame cannot become an image: nothing is left behind.
  TRecordingCanvas failing;
  // The first frame does become image 1 here, so the failure of the second must delete it again.
  // The list still holds the frames of the call above and has to be emptied too.
  failing.FailImage = 2;
  std::vector<TTavraDecodedFrame> three(3, TTavraDecodedFrame{1, 1, {1, 1, 1, 255}, 5});
  EXPECT_FALSE(failing.CreateAnimationFrames(three, frames));
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(failing.Live.empty());
  // A frame shorter than its size claims is refused the same way.
  std::vector<TTavraDecodedFrame> shortFrame{{1, 1, {1, 1, 1, 255}, 5}, {4, 4, {1, 2, 3}, 5}};
  // The second frame claims 4 x 4 pixels, 64 bytes, but holds 3, so copying it would read past its
  // data. Handle 2 is already used up, so this refusal does not come from FailImage.
  EXPECT_FALSE(failing.CreateAnimationFrames(shortFrame, frames));
  EXPECT_TRUE(failing.Live.empty());
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the path must be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/tavra-canvas-XXXXXX";
    dir_ = mkdtemp(path);
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Prints the pixels as one flat list, row by row from the top, so the pixel at x, y is entry y *
// width + x. Channels come in Pillow's order, red first, while the canvas keeps blue first.
const char* kReadBack = R"(
import sys, json
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
print(json.dumps({"format": im.format, "mode": im.mode, "size": list(im.size),
                  "pixels": [list(p) for p in im.getdata()]}))
)";

TEST(Canvas, BmpReadBackByPillow) {
  TempDir dir;
  // Two rows, so that the bottom-up order shows.
  const std::vector<uint8_t> pixels = {10, 20, 30, 255, 40, 50, 60, 255, 0, 0, 0, 0,
                                       70, 80, 90, 255, 1, 2, 3, 255, 0, 0, 0, 0};
  std::ostringstream out;
  TTavraCanvas::WriteBmp(out, pixels.data(), 2, 2, 12);
  const std::string bmp = out.str();
  // The 54 header bytes and four pixels of 4 bytes. Rows are 12 bytes apart in memory, and the 4
  // padding bytes of each must not reach the file.
  ASSERT_EQ(bmp.size(), 54u + 16u);
  std::ofstream(dir / "a.bmp", std::ios::binary) << bmp;
  const std::string text = test::RunPythonOnFile(kReadBack, dir / "a.bmp");
  ASSERT_FALSE(text.empty()) << "python3-pil did not run";
  const json j = json::parse(text);
  EXPECT_EQ(j["format"], "BMP");
  EXPECT_EQ(j["size"], json({2, 2}));
  // The file holds the rows bottom-up; Pillow shows memory row 0 on top (alpha is not
  // necessarily read from a 32-bit BMP).
  EXPECT_EQ(j["pixels"][0][0], 30);
  EXPECT_EQ(j["pixels"][0][1], 20);
  EXPECT_EQ(j["pixels"][0][2], 10);
  EXPECT_EQ(j["pixels"][3][0], 3);
  EXPECT_EQ(j["pixels"][2][2], 70);

  // The 2 x 1 bitmap of the canvas: 62 bytes, the size field says so.
  TRecordingCanvas canvas;
  canvas.SaveBitmapBmpFile(dir / "b.bmp");
  std::ifstream in(dir / "b.bmp", std::ios::binary);
  // The extra parentheses keep this from being read as the declaration of a function.
  const std::string small((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(small.size(), 62u);
  EXPECT_EQ(small.substr(0, 2), "BM");
  // Puts the 4-byte little-endian size field together. The last check finds the offset of the
  // pixel data, right after the 54 header bytes.
  EXPECT_EQ(uint8_t(small[2]) | uint8_t(small[3]) << 8 | uint8_t(small[4]) << 16 | uint8_t(small[5]) << 24, 62);
  EXPECT_EQ(uint8_t(small[10]), 54);
}

TEST(Canvas, BmpRefusesSizesItsFieldsCannotHold) {
  // 40,000 x 40,000 x 4 bytes is 6.4 GB: the writer raises before writing (or reading) a
  // byte instead of wrapping the 32-bit size fields.
  const uint8_t pixel[4] = {};
  std::ostringstream out;
  EXPECT_THROW(TTavraCanvas::WriteBmp(out, pixel, 40000, 40000, 160000), ETavraCanvasError);
  EXPECT_TRUE(out.str().empty());
  // Here the byte count is close to 2 to the power of 64, too large even for a signed 64-bit
  // number, so the size check itself must not overflow.
  EXPECT_THROW(TTavraCanvas::WriteBmp(out, pixel, INT32_MAX, INT32_MAX, int64_t(INT32_MAX) * 4), ETavraCanvasError);
  EXPECT_THROW(TTavraCanvas::WriteBmp(out, pixel, 2, 1, 4), ETavraCanvasError);  // rows overlap
  // Null pixels or a width of 0 is not an error: the call returns and writes nothing.
  TTavraCanvas::WriteBmp(out, nullptr, 2, 2, 8);
  TTavraCanvas::WriteBmp(out, pixel, 0, 2, 8);
  EXPECT_TRUE(out.str().empty());
  // A stream that fails is an error, not a short file reported as written.
  std::ofstream closed;
  EXPECT_THROW(TTavraCanvas::WriteBmp(closed, pixel, 1, 1, 4), ETavraCanvasError);
}

TEST(Canvas, PngReadBackByPillow) {
  TempDir dir;
  TRecordingCanvas canvas;
  canvas.SaveBitmapPngFile(dir / "a.png");
  std::string text = test::RunPythonOnFile(kReadBack, dir / "a.png");
  ASSERT_FALSE(text.empty()) << "python3-pil did not run";
  json j = json::parse(text);
  EXPECT_EQ(j["format"], "PNG");
  EXPECT_EQ(j["mode"], "RGBA");
  EXPECT_EQ(j["pixels"], json({{30, 20, 10, 255}, {128, 128, 128, 128}}));  // un-premultiplied

  // A larger picture spans several compressed chunks.
  const int32_t w = 300, h = 200;
  // 300 x 200 pixels make 240,000 bytes, followed by 40 spare ones.
  std::vector<uint8_t> pixels(size_t(w) * h * 4 + 40);
  uint32_t seed = 1;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = pixels.data() + (y * (w * 4 + 0)) + x * 4;
      // A fixed seed gives the same noise on every run, and unsigned overflow simply wraps. Noise
      // compresses badly, which keeps the output large.
      seed = seed * 1103515245 + 12345;
      // Alpha goes through 255, 0 and 200 along the diagonals, so opaque, empty and translucent
      // pixels all occur. Colours are scaled by alpha below, so none exceeds it.
      const uint8_t a = (x + y) % 3 == 0 ? 255 : (x + y) % 3 == 1 ? 0 : 200;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(((seed >> (8 * c)) & 0xff) * a / 255);
      p[3] = a;
    }
  {
    // The block closes the file, so its data is flushed before Python opens it.
    std::ofstream file(dir / "b.png", std::ios::binary);
    TTavraCanvas::WritePng(file, pixels.data(), w, h, w * 4);
  }
  text = test::RunPythonOnFile(kReadBack, dir / "b.png");
  ASSERT_FALSE(text.empty());
  j = json::parse(text);
  ASSERT_EQ(j["size"], json({w, h}));
  // Samples 619 of the 60,000 pixels. 97 shares no factor with the width 300, so the samples
  // spread over the columns.
  for (int32_t i = 0; i < w * h; i += 97) {
    const uint8_t* p = pixels.data() + size_t(i) * 4;
    const uint8_t a = p[3];
    // Undoes the multiplication, rounding to nearest: 100 at alpha 200 gives (25500 + 100) / 200 =
    // 128. Alpha 0 is left out to avoid dividing by zero.
    auto un = [&](uint8_t c) { return a == 0 || a == 255 ? c : std::min(255, (c * 255 + a / 2) / a); };
    EXPECT_EQ(j["pixels"][i], json({un(p[2]), un(p[1]), un(p[0]), a})) << i;
  }
  EXPECT_THROW(canvas.SaveBitmapPngFile(dir / "missing/x.png"), ETavraCanvasError);
}

TEST(Canvas, LocalPicturesAreRegularFilesOfBoundedSize) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big";
  {
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, int64_t(1) << 40), 0);  // a terabyte, sparse
    close(fd);
  }
  const std::string small = dir / "small.webp";
  // These 12 bytes are the opening signature of a WebP file without any picture data. That is
  // enough, as the decoder below is a stub comparing the text.
  std::ofstream(small, std::ios::binary) << "RIFFxxxxWEBP";
  fs::create_directory(dir / "folder");

  std::string bytes;
  struct Case {
    std::string path;
    bool readable;
  };
  // The readable file has to stay last, because the check after the loop expects its content in
  // bytes.
  const Case cases[] = {{fifo, false},        {"/dev/zero", false},     {big, false},
                        {dir / "folder", false}, {dir / "none", false}, {small, true}};
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadLocalPicture(c.path, bytes), c.readable) << c.path;
    // A guard against a hang, generous enough for a loaded sanitizer build; not a speed figure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.path;
  }
  EXPECT_EQ(bytes, "RIFFxxxxWEBP");
  EXPECT_FALSE(ReadLocalPicture(small, bytes, 4));  // over a smaller cap

  // LoadWebPFile: the decoder sees only what a regular file held.
  TRecordingCanvas canvas;
  int decoded = 0;
  TTavraPictureDecoders decoders;
  decoders.WebP = [&](std::string_view data, int32_t& w, int32_t& h, std::vector<uint8_t>& pixels) {
    ++decoded;
    if (data != "RIFFxxxxWEBP") return false;
    w = 1;
    h = 1;
    pixels = {5, 6, 7, 255};
    return true;
  };
  canvas.SetPictureDecoders(decoders);
  // Each of these must be refused while reading, before the decoder is called, which the unchanged
  // counter confirms.
  for (const std::string& path : {fifo, std::string("/dev/zero"), big}) EXPECT_EQ(canvas.LoadWebPFile(path), 0u);
  EXPECT_EQ(decoded, 0);
  EXPECT_EQ(canvas.LoadWebPFile(small), 1u);
  EXPECT_EQ(canvas.Created.at(0), (std::vector<uint8_t>{5, 6, 7, 255}));
  // Without a WebP decoder, even a readable file gives no image.
  TRecordingCanvas noDecoder;
  EXPECT_EQ(noDecoder.LoadWebPFile(small), 0u);
}

}  // namespace
}  // namespace tavra

namespace tavra {
namespace {

// A two-frame GIF (red, then green; 30 ms and 50 ms; three loops) written by Pillow.
std::string TwoFrameGif() {
  char path[] = "/tmp/tavra-gif-XXXXXX";
  // mkstemp creates the file to reserve a unique name. The descriptor is closed at once, as Pillow
  // writes to the path itself, and the format is named because the path has no extension.
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  const std::string command = std::string("/usr/bin/python3 -c \"from PIL import Image\n"
                                          "a = Image.new('RGB', (4, 3), (255, 0, 0))\n"
                                          "b = Image.new('RGB', (4, 3), (0, 255, 0))\n"
                                          "a.save('") + path +
                              "', format='GIF', save_all=True, append_images=[b], duration=[30, 50], loop=3)\"";
  std::string bytes;
  // If Python or Pillow fails, bytes stays empty and the caller reports it. The temporary file is
  // removed either way.
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  unlink(path);
  return bytes;
}

TEST(Canvas, LoadAnimationDecodesThroughTheEngineAndLeavesNothingOnFailure) {
  const std::string gif = TwoFrameGif();
  ASSERT_FALSE(gif.empty()) << "python3-pil did not write the GIF";
  TRecordingCanvas canvas;
  TTavraMemoryStream stream(gif.data(), gif.size());
  auto animation = canvas.LoadAnimation(&stream);
  ASSERT_TRUE(animation);
  EXPECT_EQ(animation->Width, 4);
  EXPECT_EQ(animation->Height, 3);
  ASSERT_EQ(animation->FrameCount(), 2);
  EXPECT_EQ(animation->GetFrame(0).Delay, 30);
  EXPECT_EQ(animation->GetFrame(1).Delay, 50);
  ASSERT_EQ(canvas.Created.size(), 2u);
  EXPECT_EQ(canvas.Created[1][0], 0);    // blue
  EXPECT_EQ(canvas.Created[1][1], 255);  // green
  // Both frames stay alive as images while the animation is in use.
  EXPECT_EQ(canvas.Live.size(), 2u);

  TRecordingCanvas failing;
  // Decoding succeeds here and the second image fails, so the whole load fails and the first image
  // must be deleted again.
  failing.FailImage = 2;
  TTavraMemoryStream again(gif.data(), gif.size());
  EXPECT_FALSE(failing.LoadAnimation(&again));
  EXPECT_TRUE(failing.Live.empty());

  TTavraMemoryStream garbage("not a picture", 13);
  EXPECT_FALSE(canvas.LoadAnimation(&garbage));
  // A null stream gives no animation, just as undecodable data does.
  EXPECT_FALSE(canvas.LoadAnimation(nullptr));
}

}  // namespace
}  // namespace tavra
