// Background layers: the lists the computed style fills and the layout of one layer on a
// box (positioning area, tile size and place, clip box), with the worked numbers of the
// CSS background model.
#include "tavra/css/background.h"

#include <gtest/gtest.h>

#include <string>

#include "tavra/css/computed.h"
#include "tests/tavra/support/documenttest.h"

namespace tavra {
namespace {

using testing::TStyledDocument;

// Gives a box as "x,y WxH" so that expectations can be plain strings. %g drops trailing zeros, so
// 100.0 prints as 100.
std::string Rect(const TTavraPosition& p) {
  char buf[120];
  std::snprintf(buf, sizeof buf, "%g,%g %gx%g", p.X, p.Y, p.Width, p.Height);
  return buf;
}

// If the element has no background the failure is recorded with its id, and a shared empty
// background is returned so that the caller can go on without a null pointer.
const TTavraBackground& BackgroundOf(const TStyledDocument& d, const char* id) {
  const auto& bg = d.Css(id).Background;
  EXPECT_TRUE(bg) << id;
  static const TTavraBackground none;
  return bg ? *bg : none;
}

// Image layers come first, in list order, and the colour is the last layer. An image of none keeps
// its place, so the element with three images and a colour has 4 layers.
TEST(Backgrounds, ComputedListsAndLayerCounts) {
  TStyledDocument d(
      "<div id=a style='background-color: red'></div>"
      "<div id=b style='background-color: rgba(255,0,0,0)'></div>"
      "<div id=c style='background-image: url(x.png), linear-gradient(red, blue), none;"
      " background-repeat: repeat-x, no-repeat; background-clip: content-box, padding-box; color: lime;"
      " background-color: currentcolor'></div>"
      "<div id=d style='background: radial-gradient(1em, red, blue); font-size: 20px'></div>"
      "<p id=e style='background-color: blue'><span id=f style='background-color: inherit'></span></p>",
      " ");
  const TTavraBackground& a = BackgroundOf(d, "a");
  EXPECT_EQ(a.LayerCount(), 1);
  EXPECT_EQ(a.LayerKind(0), lkColor);
  EXPECT_FALSE(a.IsEmpty());
  const TTavraBackground& b = BackgroundOf(d, "b");
  EXPECT_EQ(b.LayerCount(), 1);  // a colour layer, even with alpha 0
  EXPECT_TRUE(b.IsEmpty());
  const TTavraBackground& c = BackgroundOf(d, "c");
  EXPECT_EQ(c.LayerCount(), 4);
  EXPECT_EQ(c.LayerKind(0), lkImage);
  EXPECT_EQ(c.LayerKind(1), lkLinear);
  EXPECT_EQ(c.LayerKind(2), lkNone);
  EXPECT_EQ(c.LayerKind(3), lkColor);
  // An index past the last layer gives lkNone rather than an error.
  EXPECT_EQ(c.LayerKind(4), lkNone);
  EXPECT_EQ(c.Color.Green, 255);  // currentcolor is the element's colour
  EXPECT_EQ(c.Color.IsCurrentColor, 0);
  const TTavraBackground& bd = BackgroundOf(d, "d");
  ASSERT_EQ(bd.ImageCount(), 1);
  EXPECT_EQ(bd.Images[0]->Gradient->RadiusX.Units, cssUnitsPx);  // em turned into pixels
  // The radius of 1em is resolved against the element's own font size of 20px, although font-size
  // comes later in the declaration.
  EXPECT_FLOAT_EQ(bd.Images[0]->Gradient->RadiusX.Value, 20);
  EXPECT_EQ(BackgroundOf(d, "f").Color.Blue, 255);

  TTavraBackgroundBox box;
  TTavraBackgroundPaint p;
  const TTavraPosition content = MakePosition(10, 10, 100, 100);
  box.Paddings = {5, 5, 5, 5};
  box.Borders = {1, 1, 1, 1};
  // Layer 2 repeats the first repeat value; the colour layer takes the bottom image's clip
  // entry, (3 - 1) mod 2 = 0: content box.
  ASSERT_TRUE(c.PrepareLayer(2, box, p, nullptr, content));
  // The list has two entries, so layer 2 takes entry 2 mod 2 = 0, which is repeat-x.
  EXPECT_EQ(p.Repeat, 1);
  ASSERT_TRUE(c.PrepareLayer(3, box, p, nullptr, content));
  EXPECT_EQ(Rect(p.ClipBox), "10,10 100x100");
  // A colour layer has no tile; it is described by its clip box alone.
  EXPECT_EQ(Rect(p.TileRect), "0,0 0x0");
  // The content box grows by 5 of padding and 1 of border on each side: 10 - 6 = 4 and 100 + 2 * 6
  // = 112.
  EXPECT_EQ(Rect(p.BorderBox), "4,4 112x112");
  // A value that no earlier call set here, so a write by the refused call would show.
  p.Repeat = 7;
  EXPECT_FALSE(c.PrepareLayer(4, box, p, nullptr, content));
  EXPECT_EQ(p.Repeat, 7);  // untouched
}

// Every case has a 200x200 padding box at 0,0. For a 100x50 image, cover scales by max(2, 4) = 4
// to 400x200, and contain by min(2, 4) = 2 to 200x100. Centring the cover tile gives (200 - 400) *
// 50% = -100. With an auto width, a height of 20 gives 20 * 100 / 50 = 40. An image with only a
// ratio of 2 fills the width, so its height is 200 / 2 = 100.
TEST(Backgrounds, TileSizesAndPlaces) {
  struct TCase {
    const char* Style;
    float ImageW, ImageH;  // 0 x 0: unknown size; ImageH < 0: only a ratio of ImageW
    const char* Tile;
    const char* Clip;
  };
  const TCase cases[] = {
      {"background-image: url(i)", 100, 50, "0,0 100x50", "0,0 200x200"},
      {"background-image: url(i); background-size: cover", 100, 50, "0,0 400x200", "0,0 200x200"},
      {"background-image: url(i); background-size: cover; background-position: 50% 50%", 100, 50, "-100,0 400x200",
       "0,0 200x200"},
      {"background-image: url(i); background-size: contain", 100, 50, "0,0 200x100", "0,0 200x200"},
      {"background-image: url(i); background-size: auto 20px", 100, 50, "0,0 40x20", "0,0 200x200"},
      {"background-image: url(i); background-size: 50% auto", 100, 50, "0,0 100x50", "0,0 200x200"},
      {"background-image: url(i)", 2, -1, "0,0 200x100", "0,0 200x200"},
      {"background-image: url(i)", 0, 0, "0,0 200x200", "0,0 200x200"},
      {"background-image: url(i); background-position: right bottom", 100, 50, "100,150 100x50", "0,0 200x200"},
      {"background-image: linear-gradient(red, blue)", 0, 0, "0,0 200x200", "0,0 200x200"},
      {"background-image: linear-gradient(red, blue); background-size: 50% 20px", 0, 0, "0,0 100x20", "0,0 200x200"},
      {"background-image: linear-gradient(red, blue); background-origin: content-box; background-clip: "
       "padding-box; padding: 10px",
       0, 0, "10,10 180x180", "0,0 200x200"},
      {"background-image: linear-gradient(red, blue); background-attachment: fixed", 0, 0, "0,0 200x200",
       "0,0 200x200"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Style);
    TStyledDocument d(std::string("<div id=x style='") + c.Style + "'></div>", " ");
    const TTavraBackground& bg = BackgroundOf(d, "x");
    ASSERT_GE(bg.ImageCount(), 1);
    const TTavraCssProperties& css = d.Css("x");
    TTavraBackgroundBox box;
    box.Css = &css;
    // The cases use equal padding on all sides, so the left value serves for all four. Shrinking
    // the content box by it below keeps the padding box at 200x200: with 10px the content box is
    // 10,10 180x180.
    const float pad = css.PaddingLeft.Value;
    box.Paddings = {pad, pad, pad, pad};
    // Stands in for the image loader. It reports either only a ratio or a size, and a size of 0x0
    // makes the tile fall back to the whole positioning area.
    box.ImageSize = [&](const std::string& url, const std::string&, TTavraSizeF& size, bool& ratioOnly,
                        float& ratio) {
      EXPECT_EQ(url, "i");
      if (c.ImageH < 0) {
        ratioOnly = true;
        ratio = c.ImageW;
        return;
      }
      size = {c.ImageW, c.ImageH};
    };
    TTavraBackgroundPaint p;
    const TTavraPosition content = MakePosition(pad, pad, 200 - 2 * pad, 200 - 2 * pad);
    // Different from the element's box in every number, so the fixed-attachment case would fail if
    // an element that is not the root were placed by it.
    const TTavraPosition fixed = MakePosition(-50, -50, 800, 600);
    ASSERT_TRUE(bg.PrepareLayer(0, box, p, &fixed, content));
    EXPECT_EQ(Rect(p.TileRect), c.Tile);
    EXPECT_EQ(Rect(p.ClipBox), c.Clip);
  }
}

// Attachment 1 is fixed. No ImageSize callback is set, so the image's size is unknown and the tile
// shows the positioning area itself. The root is placed in the fixed area, starting at y = 300;
// any other box keeps its own area, whether or not a fixed one is passed. The same paint object is
// used throughout, so each call has to overwrite the tile left by the one before.
TEST(Backgrounds, FixedAttachmentOnTheRootUsesTheFixedArea) {
  TTavraBackground bg;
  auto image = std::make_unique<TTavraImage>();
  image->Kind = TTavraImage::ikUrl;
  image->Url = "i";
  bg.Images.push_back(std::move(image));
  bg.Attachments = {1};
  TTavraBackgroundBox box;
  TTavraBackgroundPaint p;
  const TTavraPosition fixed = MakePosition(0, 300, 800, 600);
  box.IsRoot = true;
  ASSERT_TRUE(bg.PrepareLayer(0, box, p, &fixed, MakePosition(0, 0, 100, 100)));
  EXPECT_EQ(Rect(p.TileRect), "0,300 800x600");
  box.IsRoot = false;
  ASSERT_TRUE(bg.PrepareLayer(0, box, p, &fixed, MakePosition(0, 0, 100, 100)));
  EXPECT_EQ(Rect(p.TileRect), "0,0 100x100");
  ASSERT_TRUE(bg.PrepareLayer(0, box, p, nullptr, MakePosition(0, 0, 100, 100)));
  EXPECT_EQ(Rect(p.TileRect), "0,0 100x100");
}

}  // namespace
}  // namespace tavra
