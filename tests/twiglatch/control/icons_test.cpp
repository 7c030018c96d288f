// The drawn icons: every name there with its size, the cache's slots, the check numbers and
// the renderer's placement on an image surface.
#include "twiglatch/control/icons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace {

using namespace twiglatch;

// Counts pixels that are more than half opaque. Expects an image surface with four bytes per pixel
// and alpha in the last one, as cairo's ARGB32 has on little-endian machines.
int OpaquePixels(cairo_surface_t* s) {
  // Pending drawing has to reach the memory before the pixels are read directly.
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  // Rows are addressed by the stride, which may be larger than four times the width.
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) n += data[y * stride + x * 4 + 3] > 128 ? 1 : 0;
  return n;
}

TEST(TwigIcons, EveryNameExistsWithItsSizeAndIsDrawn) {
  const auto all = AllIconResources();
  // Pins the size of the table, so adding or removing an icon means changing this number too.
  ASSERT_EQ(all.size(), 608u);
  for (const auto& entry : all) {
    TSurfacePtr picture = LoadIconResource(entry.Name);
    ASSERT_TRUE(picture) << entry.Name;
    EXPECT_EQ(cairo_image_surface_get_width(picture.get()), entry.Size) << entry.Name;
    EXPECT_EQ(cairo_image_surface_get_height(picture.get()), entry.Size) << entry.Name;
    EXPECT_GT(OpaquePixels(picture.get()), 0) << entry.Name;
  }
  // A size or check number that is not in the table throws, while check number 0 means no picture
  // and gives null.
  EXPECT_THROW(LoadIconResource("TL_WINPLUS_NORMAL_LIGHT_10"), EResourceNotFound);
  EXPECT_THROW(LoadIconResource("TL_CHECK_25_LIGHT_16"), EResourceNotFound);
  EXPECT_EQ(LoadCheckIcon(0, TThemeMode::tmLight, 16), nullptr);
}

TEST(TwigIcons, ThemesAndStatesDiffer) {
  // Compares raw pixels using the stride and height of the first picture for both, so the two
  // names must have the same size.
  auto differ = [](const std::string& a, const std::string& b) {
    TSurfacePtr x = LoadIconResource(a), y = LoadIconResource(b);
    const int stride = cairo_image_surface_get_stride(x.get());
    const int h = cairo_image_surface_get_height(x.get());
    return std::memcmp(cairo_image_surface_get_data(x.get()), cairo_image_surface_get_data(y.get()),
                       static_cast<size_t>(stride * h)) != 0;
  };
  EXPECT_TRUE(differ("TL_WINPLUS_NORMAL_LIGHT_17", "TL_WINPLUS_NORMAL_DARK_17"));
  EXPECT_TRUE(differ("TL_WINPLUS_NORMAL_LIGHT_17", "TL_WINMINUS_NORMAL_LIGHT_17"));
  EXPECT_TRUE(differ("TL_TRI_COLLAPSED_NORMAL_LIGHT_17", "TL_TRI_EXPANDED_NORMAL_LIGHT_17"));
  EXPECT_TRUE(differ("TL_SORT_ASC_LIGHT_16", "TL_SORT_DESC_LIGHT_16"));
  // Collects the bytes of the 24 check pictures; the set has 24 entries only if no two pictures
  // are alike. The length is passed explicitly because pixel data contains zero bytes.
  std::set<std::string> seen;
  for (int n = 1; n <= 24; ++n) {
    TSurfacePtr p = LoadCheckIcon(n, TThemeMode::tmLight, 16);
    const unsigned char* d = cairo_image_surface_get_data(p.get());
    seen.insert(std::string(reinterpret_cast<const char*>(d), cairo_image_surface_get_stride(p.get()) * 16));
  }
  EXPECT_EQ(seen.size(), 24u);
}

// A requested size is mapped to one of the drawn sizes, and the slot belongs to that drawn size,
// the icon and the theme. The pointers stay the cache's own and are not destroyed here.
TEST(TwigIcons, CacheLoadsEachSlotOnce) {
  TIconCache cache;
  EXPECT_EQ(cache.LoadedCount(), 0u);
  cairo_surface_t* a = cache.GetIcon(TIconType::itWindowsPlusNormal, TThemeMode::tmLight, 8);
  EXPECT_EQ(cairo_image_surface_get_width(a), 9);
  // Sizes 8 and 9 both map to the 9 pixel picture and so share one slot.
  EXPECT_EQ(cache.GetIcon(TIconType::itWindowsPlusNormal, TThemeMode::tmLight, 9), a);
  EXPECT_EQ(cairo_image_surface_get_width(cache.GetIcon(TIconType::itWindowsPlusNormal, TThemeMode::tmLight, 50)), 49);
  EXPECT_EQ(cairo_image_surface_get_width(cache.GetIcon(TIconType::itWindowsPlusNormal, TThemeMode::tmLight, 20)), 19);
  EXPECT_NE(cache.GetIcon(TIconType::itWindowsPlusNormal, TThemeMode::tmDark, 9), a);
  EXPECT_EQ(cairo_image_surface_get_width(cache.GetIcon(TIconType::itSortAscending, TThemeMode::tmDark, 11)), 16);
  EXPECT_EQ(cairo_image_surface_get_width(cache.GetIcon(TIconType::itDropMarkRight, TThemeMode::tmDark, 48)), 48);
  // Seven requests but six slots, because the first two were the same.
  EXPECT_EQ(cache.LoadedCount(), 6u);
}

// Numbers run in groups of four, in the order normal, hot, pressed, disabled. Check boxes start at
// 1 unchecked, 5 checked and 9 mixed, radio buttons at 13 and 17. A pressed mixed box is 9 + 2 =
// 11, a disabled checked radio button 17 + 3 = 20.
TEST(TwigIcons, CheckImageNumbers) {
  using CS = TCheckState;
  struct Case {
    TCheckType Type;
    CS State;
    bool Enabled, Hot;
    int Expected;
  } cases[] = {
      {TCheckType::ctNone, CS::csCheckedNormal, true, false, 0},
      {TCheckType::ctCheckBox, CS::csUncheckedNormal, true, false, 1},
      {TCheckType::ctCheckBox, CS::csUncheckedNormal, true, true, 2},
      {TCheckType::ctCheckBox, CS::csUncheckedPressed, true, true, 3},
      {TCheckType::ctCheckBox, CS::csUncheckedNormal, false, true, 4},
      {TCheckType::ctTriStateCheckBox, CS::csCheckedNormal, true, false, 5},
      {TCheckType::ctTriStateCheckBox, CS::csMixedPressed, true, false, 11},
      {TCheckType::ctRadioButton, CS::csUncheckedNormal, true, false, 13},
      {TCheckType::ctRadioButton, CS::csCheckedNormal, false, false, 20},
  };
  // Pressed and disabled take precedence over hot: the rows expecting 3 and 4 both have the hot
  // flag set.
  for (const auto& c : cases) EXPECT_EQ(CheckImageNumber(c.Type, c.State, c.Enabled, c.Hot), c.Expected) << c.Expected;
  EXPECT_EQ(GetCheckImageList(TCheckImageKind::ckSystem), nullptr);
  TCheckImageList* light = GetCheckImageList(TCheckImageKind::ckLight);
  ASSERT_NE(light, nullptr);
  // The list is created once per kind, so a second request returns the same pointer.
  EXPECT_EQ(GetCheckImageList(TCheckImageKind::ckLight), light);
  EXPECT_NE(GetCheckImageList(TCheckImageKind::ckDark), light);
  // Image 0 stands for no check mark and is fully transparent, so it can be drawn without effect.
  EXPECT_EQ(OpaquePixels(light->Image(0, 16)), 0);
  EXPECT_EQ(cairo_image_surface_get_width(light->Image(5, 20)), 24);
  EXPECT_EQ(cairo_image_surface_get_width(light->Image(5, 100)), 48);
}

// Draws into a white surface and returns the bounding box of the changed pixels.
TTwigRect InkBox(const std::function<void(cairo_t*)>& draw) {
  TSurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 120, 60));
  cairo_t* cr = cairo_create(s.get());
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  const auto* d = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s.get()));
  // Starts inverted, so the first changed pixel sets all four edges. If nothing was drawn, Right
  // stays -1, which the alpha blend test checks for.
  TTwigRect box{1000, 1000, -1, -1};
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 120; ++x)
      if ((d[y * stride / 4 + x] & 0xffffff) != 0xffffff) {
        // Right and Bottom are exclusive, hence the + 1. The top byte of an RGB24 pixel is unused
        // and masked out of the comparison.
        box.Left = std::min(box.Left, x);
        box.Top = std::min(box.Top, y);
        box.Right = std::max(box.Right, x + 1);
        box.Bottom = std::max(box.Bottom, y + 1);
      }
  return box;
}

TEST(TwigIcons, RendererPlacesItsPictures) {
  TTreeRenderer renderer;
  // The sort glyph stays inside its 11 x 11 square, one pixel above an 11 x 9 rectangle.
  TTwigRect glyph = InkBox([&](cairo_t* cr) { renderer.DrawSortGlyph(cr, {50, 20, 61, 29}, false); });
  EXPECT_GE(glyph.Left, 50);
  EXPECT_LE(glyph.Right, 61);
  EXPECT_GE(glyph.Top, 19);
  EXPECT_LE(glyph.Bottom, 30);
  // An untouched box has a Top of 1000 and would pass the four checks above; this one proves that
  // something was drawn.
  EXPECT_LT(glyph.Top, 25);
  TTwigRect button = InkBox([&](cairo_t* cr) { renderer.DrawButton(cr, {10, 10, 27, 27}, false, false); });
  EXPECT_GE(button.Left, 10);
  EXPECT_LE(button.Right, 27);
  EXPECT_GT(button.Right, button.Left);
  TTwigRect bar = InkBox([&](cairo_t* cr) { renderer.DrawDropMarkBar(cr, {0, 10, 100, 30}, true, 0x0000ff); });
  // The bar is inset by 2 on the left and right and is 6 high at the top of the rectangle, whose
  // own height is 20.
  EXPECT_EQ(bar, (TTwigRect{2, 10, 98, 16}));
  // Dark theme: drop marks come from the light set all the same.
  renderer.SetThemeMode(TThemeMode::tmDark);
  renderer.DrawDropMarkIcon(nullptr, {0, 0, 0, 0}, true);  // no cairo context: nothing drawn
  TTwigRect mark = InkBox([&](cairo_t* cr) { renderer.DrawDropMarkIcon(cr, {10, 0, 110, 30}, true); });
  // The mark starts 2 pixels inside the left edge and is 24 wide, so it has to lie within 12..36.
  EXPECT_GE(mark.Left, 12);
  EXPECT_LE(mark.Right, 36);
  TIconCache& icons = renderer.Icons();
  const size_t before = icons.LoadedCount();
  icons.GetIcon(TIconType::itDropMarkLeft, TThemeMode::tmLight, 24);
  // Had the dark picture been used for drawing, this request would have filled a new slot and
  // raised the count.
  EXPECT_EQ(icons.LoadedCount(), before);  // already loaded from the light set
}

// Mode 2 draws nothing, and neither does mode 3 on a rectangle of zero width. With a real
// rectangle mode 3 covers exactly that area, edges included.
TEST(TwigIcons, AlphaBlendOnlyInConstantMode) {
  EXPECT_EQ(InkBox([](cairo_t* cr) { AlphaBlendRect(cr, {5, 5, 20, 20}, 2, 128, 0xff0000); }).Right, -1);
  EXPECT_EQ(InkBox([](cairo_t* cr) { AlphaBlendRect(cr, {5, 5, 5, 20}, 3, 128, 0xff0000); }).Right, -1);
  EXPECT_EQ(InkBox([](cairo_t* cr) { AlphaBlendRect(cr, {5, 5, 20, 20}, 3, 128, 0xff0000); }),
            (TTwigRect{5, 5, 20, 20}));
}

}  // namespace
