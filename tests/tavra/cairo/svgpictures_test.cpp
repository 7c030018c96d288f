// Canvas pictures: SVG pictures drawn by their renderer, pictures recognised by content,
// sizes past the pixel cap, and SVG pictures that name themselves or each other.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavra/cairo/canvas.h"
#include "tavra/svg/canvasrenderer.h"
#include "tests/tavra/cairo/cairotest.h"

namespace tavra {
namespace {

namespace fs = std::filesystem;
using cairotest::Near;
using cairotest::PixelAt;
using cairotest::TRgba;
using cairotest::kWhite;
using cairotest::kRed;


class SvgPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavra-svgpictures-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
};

// The cairo canvas, noting how deep SVG pictures were drawn and how many were loaded.
class TNestingCanvas : public TTavraCairoCanvas {
 public:
  void DrawImage(TTavraImageHandle image, float x, float y, float width, float height) override {
    ++Draws;
    MaxDepth = std::max(MaxDepth, TTavraSvgCanvasRenderer::PictureDepth());
    TTavraCairoCanvas::DrawImage(image, x, y, width, height);
  }
  void PushMask(TTavraImageHandle image, float x, float y, float width, float height) override {
    MaxDepth = std::max(MaxDepth, TTavraSvgCanvasRenderer::PictureDepth());
    TTavraCairoCanvas::PushMask(image, x, y, width, height);
  }
  TTavraImageHandle LoadSvgData(const char* text, int64_t length) override {
    ++SvgLoads;
    return TTavraCairoCanvas::LoadSvgData(text, length);
  }
  int32_t MaxDepth = 0;
  int64_t Draws = 0, SvgLoads = 0;
};

const char* kRedSquare = R"x(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">
    <rect width="10" height="10" fill="#ff0000"/></svg>)x";

TEST_F(SvgPictures, SvgPicturesReportSizeAndRatioAndDrawFittedAtAnySize) {
  TTavraCairoCanvas canvas;
  const TTavraImageHandle ratioOnly = canvas.LoadImageFile(Write("square.svg", kRedSquare));
  ASSERT_NE(ratioOnly, 0u);
  float ratio = 0, w = 0, h = 0;
  EXPECT_TRUE(canvas.GetImageAspectRatio(ratioOnly, ratio));
  EXPECT_FLOAT_EQ(ratio, 1);
  canvas.GetImageSize(ratioOnly, w, h);
  EXPECT_EQ(w, 10);
  const std::string sized = R"x(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"/>)x";
  const TTavraImageHandle explicitSize = canvas.LoadSvgData(sized.data(), static_cast<int64_t>(sized.size()));
  ASSERT_NE(explicitSize, 0u);
  EXPECT_FALSE(canvas.GetImageAspectRatio(explicitSize, ratio));
  canvas.GetImageSize(explicitSize, w, h);
  EXPECT_EQ(w, 20);
  EXPECT_EQ(h, 10);

  // Into 20 x 40: fitted uniformly, centred vertically (rows 10 to 29).
  canvas.BeginBitmap(20, 40, MakeWebColor(255, 255, 255, 255));
  canvas.DrawImage(ratioOnly, 0, 0, 20, 40);
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 9), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 0, 10), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 19, 29), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 10, 30), kWhite, 0));
  EXPECT_EQ(canvas.StateCount(), 0);
  canvas.EndBitmap();

  // Tiled: copies of 5 x 5 from (0, 0) with gaps of white drawn by a checker SVG.
  const std::string half = R"x(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 2">
      <rect width="1" height="1" fill="#ff0000"/></svg>)x";
  const TTavraImageHandle checker = canvas.LoadSvgData(half.data(), static_cast<int64_t>(half.size()));
  canvas.BeginBitmap(20, 20, MakeWebColor(255, 255, 255, 255));
  canvas.DrawImageTiled(checker, 0, 0, 10, 10, 0, 0, 20, 20);
  for (const auto& [x, y, red] : std::vector<std::tuple<int, int, bool>>{
           {2, 2, true}, {7, 2, false}, {12, 12, true}, {17, 17, false}, {12, 2, true}})
    EXPECT_TRUE(Near(PixelAt(canvas, x, y), red ? kRed : kWhite, 2)) << x << "," << y;
  canvas.EndBitmap();
  canvas.DeleteImage(ratioOnly);
  canvas.DeleteImage(explicitSize);
  canvas.DeleteImage(checker);
}

TEST_F(SvgPictures, PicturesAreRecognisedByContentWhateverTheirName) {
  TTavraCairoCanvas canvas;
  // A GIF named .png: cairo refuses it, its content decides. A tiny GIF, 1 x 1, red.
  const std::string gif(
      "\x47\x49\x46\x38\x37\x61\x01\x00\x01\x00\x81\x00\x00\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2c\x00"
      "\x00\x00\x00\x01\x00\x01\x00\x00\x08\x04\x00\x01\x04\x04\x00\x3b",
      43);
  for (const char* name : {"gif.png", "gif.PNG", "gif.bin"}) {
    const TTavraImageHandle image = canvas.LoadImageFile(Write(name, gif));
    ASSERT_NE(image, 0u) << name;
    canvas.BeginBitmap(4, 4, MakeWebColor(255, 255, 255, 255));
    canvas.DrawImage(image, 0, 0, 4, 4);
    EXPECT_TRUE(Near(PixelAt(canvas, 2, 2), kRed, 0)) << name;
    canvas.EndBitmap();
    canvas.DeleteImage(image);
  }
  EXPECT_EQ(canvas.LoadImageFile((dir_ / "missing.svg").string()), 0u);
  EXPECT_EQ(canvas.LoadImageFile(Write("empty.svg", "")), 0u);
  EXPECT_EQ(canvas.LoadImageFile(Write("text.svg", "not a picture")), 0u);
  // Neither a folder nor a FIFO without a writer is read (nor waited on).
  fs::create_directories(dir_ / "folder.svg");
  EXPECT_EQ(canvas.LoadImageFile((dir_ / "folder.svg").string()), 0u);
  const std::string fifo = (dir_ / "fifo.png").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(canvas.LoadImageFile(fifo), 0u);
}

TEST_F(SvgPictures, SizesPastThePixelCapAreNone) {
  TTavraCairoCanvas canvas;
  struct {
    const char* Attrs;
    bool Made;
  } cases[] = {
      {R"x(width="1e12" height="1e12")x", false},
      {R"x(width="1e12" height="1")x", false},
      {R"x(viewBox="0 0 1e12 1e12")x", false},
      {R"x(width="20000" height="20000")x", false},  // 4e8 pixels: past the cap
      {R"x(width="16384" height="16384")x", true},   // exactly at it
      {R"x(width="0.2" height="0.2")x", true},       // rounds to nothing: one pixel
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"x(<svg xmlns="http://www.w3.org/2000/svg" )x") + c.Attrs + "/>";
    const TTavraImageHandle image = canvas.LoadSvgData(text.data(), static_cast<int64_t>(text.size()));
    EXPECT_EQ(image != 0, c.Made) << c.Attrs;
    canvas.DeleteImage(image);
  }
  // A data-URI PNG whose header declares 25000 x 25000 pixels: none, before any allocation,
  // and the picture that names it draws the rest of itself.
  std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x61\xa8\x00\x00\x61\xa8\x08\x06\x00\x00\x00", 29);
  png += std::string(4, '\0');
  EXPECT_EQ(canvas.DecodeRasterImage(png), 0u);
  std::string uri = "data:image/png,";
  for (unsigned char c : png) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    uri += buf;
  }
  const std::string svg = R"x(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">
      <image href=")x" + uri + R"x(" width="10" height="10"/><rect x="5" width="5" height="10" fill="#ff0000"/></svg>)x";
  TTavraSvgCanvasRenderer r(&canvas);
  float w = 0, h = 0;
  ASSERT_TRUE(r.LoadFromText(svg.data(), static_cast<int64_t>(svg.size()), w, h));
  canvas.BeginBitmap(10, 10, MakeWebColor(255, 255, 255, 255));
  r.Draw(0, 0, 10, 10);
  EXPECT_EQ(r.GetImage(uri), 0u);
  EXPECT_TRUE(Near(PixelAt(canvas, 2, 2), kWhite, 0));
  EXPECT_TRUE(Near(PixelAt(canvas, 7, 2), kRed, 0));
  canvas.EndBitmap();
}

TEST_F(SvgPictures, DataUrisAreDecodedOnceAndMayHoldSvg) {
  TTavraCairoCanvas canvas;
  // 300 bytes and more: keyed by length and hashes, not by text.
  std::string uri = "data:image/svg+xml,";
  for (char c : std::string(kRedSquare)) {
    if (c == '#') uri += "%23";
    else if (c == '"') uri += "%22";
    else if (c == '<') uri += "%3C";
    else if (c == '>') uri += "%3E";
    else if (c == '\n') uri += "%0A";
    else uri += c;
  }
  while (uri.size() < 300) uri += "%20";
  const std::string key = SvgImageKey(uri);
  EXPECT_EQ(key.rfind("data:" + std::to_string(uri.size()) + ":", 0), 0u) << key;
  EXPECT_EQ(key.size(), 5 + std::to_string(uri.size()).size() + 1 + 16);
  EXPECT_EQ(SvgImageKey("data:short"), "data:short");
  EXPECT_NE(SvgImageKey(uri), SvgImageKey(uri + "%20"));

  TNestingCanvas counting;
  TTavraSvgCanvasRenderer r(&counting);
  const std::string svg = R"x(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10">
      <image href=")x" + uri + R"x(" width="10" height="10"/><image href=")x" + uri +
                          R"x(" x="10" width="10" height="10"/></svg>)x";
  float w = 0, h = 0;
  ASSERT_TRUE(r.LoadFromText(svg.data(), static_cast<int64_t>(svg.size()), w, h));
  counting.BeginBitmap(20, 10, MakeWebColor(255, 255, 255, 255));
  r.Draw(0, 0, 20, 10);
  r.Draw(0, 0, 20, 10);
  EXPECT_EQ(counting.SvgLoads, 1);
  EXPECT_EQ(counting.Draws, 4);
  EXPECT_TRUE(Near(PixelAt(counting, 3, 3), kRed, 0));
  EXPECT_TRUE(Near(PixelAt(counting, 17, 7), kRed, 0));
  counting.EndBitmap();
  (void)canvas;
}

// An SVG file showing itself (by image, mask or pattern) or a pair showing each other:
// each level is a renderer of its own, and drawing stops at the fourth level.
TEST_F(SvgPictures, PicturesIncludingThemselvesStopAtFourLevels) {
  const std::string head = R"x(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">)x";
  struct {
    const char* Name;
    std::string Main, Other;
  } cases[] = {
      {"self by image", head + R"x(<rect width="40" height="20" fill="#ff0000"/>
           <image href="main.svg" y="20" width="40" height="20"/></svg>)x", ""},
      {"pair by image", head + R"x(<image href="other.svg" width="40" height="40"/></svg>)x",
       head + R"x(<rect width="10" height="10"/><image href="main.svg" x="10" width="30" height="30"/></svg>)x"},
      {"self by mask", head + R"x(<defs><mask id="m"><image href="main.svg" width="40" height="40"/></mask></defs>
           <rect width="40" height="40" fill="#ff0000" mask="url(#m)"/></svg>)x", ""},
      {"self by pattern", head + R"x(<defs><pattern id="p" width="20" height="20" patternUnits="userSpaceOnUse">
           <image href="main.svg" width="20" height="20"/></pattern></defs>
           <rect width="40" height="40" fill="url(#p)"/><rect width="5" height="5" fill="#ff0000"/></svg>)x", ""},
  };
  for (const auto& c : cases) {
    const std::string main = Write("main.svg", c.Main);
    if (!c.Other.empty()) Write("other.svg", c.Other);
    TNestingCanvas canvas;
    const TTavraImageHandle image = canvas.LoadImageFile(main);
    ASSERT_NE(image, 0u) << c.Name;
    canvas.BeginBitmap(40, 40, MakeWebColor(255, 255, 255, 255));
    canvas.DrawImage(image, 0, 0, 40, 40);
    EXPECT_EQ(canvas.MaxDepth, kMaxSvgPictureDepth) << c.Name;
    // The picture drawn, one renderer loaded per level plus the fifth that is not drawn.
    EXPECT_LE(canvas.SvgLoads, kMaxSvgPictureDepth + 1) << c.Name;
    EXPECT_EQ(canvas.StateCount(), 0) << c.Name;
    EXPECT_EQ(canvas.MaskCount(), 0) << c.Name;
    EXPECT_EQ(TTavraSvgCanvasRenderer::PictureDepth(), 0) << c.Name;
    canvas.EndBitmap();
    canvas.DeleteImage(image);
    fs::remove(dir_ / "other.svg");
  }
}

TEST_F(SvgPictures, NestedPicturesSpendTheBudgetOfTheDrawingHoldingThem) {
  // Ten copies of itself on every level would be 10^4 pictures at the fourth: the element
  // budget of the outermost drawing pays for all of them.
  std::string text = R"x(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="10">)x";
  for (int i = 0; i < 10; ++i)
    text += R"x(<image href="bomb.svg" x=")x" + std::to_string(i * 10) + R"x(" width="10" height="10"/>)x";
  text += "</svg>";
  const std::string file = Write("bomb.svg", text);
  for (const int32_t budget : {kSvgElementBudget, 500}) {
    TNestingCanvas canvas;
    TTavraSvgCanvasRenderer r(&canvas);
    r.BudgetPerDraw = budget;
    r.SetBaseDirectory(dir_.string());
    float w = 0, h = 0;
    ASSERT_TRUE(r.LoadFromText(text.data(), static_cast<int64_t>(text.size()), w, h));
    canvas.BeginBitmap(100, 10, MakeWebColor(255, 255, 255, 255));
    r.Draw(0, 0, 100, 10);
    canvas.EndBitmap();
    // Each picture drawn costs a unit; its own ten image elements are free, so at most ten
    // images are asked for per unit.
    EXPECT_LE(canvas.Draws, int64_t(budget) * 10 + 10) << budget;
    EXPECT_LE(canvas.SvgLoads, kMaxSvgPictureDepth) << budget;
    EXPECT_EQ(r.BudgetPerDraw, budget);
    if (budget == 500) {
      EXPECT_EQ(r.ElementBudget, 0);
    }
  }
  (void)file;
}

}  // namespace
}  // namespace tavra
