// Which picture size an image is drawn from and how much room it takes, by the width
// setting, the font's pixels per inch and the display's scale.
#include "twiglatch/imagelist.h"

#include <gtest/gtest.h>

#include "twiglatch/stringtree.h"

namespace {

using namespace twiglatch;

// Checks how a logical image width becomes a choice of picture, first through ImageSizeFor alone,
// then through a tree's settings, and last through Assign. The width is the setting, or the list's
// own when that is 0, grown by pixels per inch / 96 only for a scaled list. Multiplied by the
// display scale it gives the device width, which picks an exact size, else the narrowest wider
// one, else the widest. A Resolution of -1 means the list's own size; other values index
// Resolutions.
TEST(TwigImageList, PicksThePictureSizeForWidthSettingPixelsPerInchAndScale) {
  TTwigImageListInfo list;  // 16 x 16 of its own, also 32, 24 and 48 (in that order)
  list.Count = 3;
  list.Resolutions = {{32, 32}, {24, 24}, {48, 48}};
  TTwigImageListInfo scaled = list;
  scaled.Scaled = true;
  TTwigImageListInfo wide{16, 8, 1};  // one size only, twice as wide as high
  TTwigImageListInfo broken = list;
  // Neither entry has both sides above zero, so at scale 2 the list's own 16 px are drawn 32 wide,
  // although an entry claims that width.
  broken.Resolutions = {{0, 0}, {32, -1}};
  struct Case {
    const char* Name;
    const TTwigImageListInfo* List;
    int32_t Setting;
    int Ppi;
    double Scale;
    int32_t Resolution, SourceWidth, Width, Height, DeviceWidth;
  } cases[] = {
      {"own size", &list, 0, 96, 1, -1, 16, 16, 16, 16},
      {"scale 2: the 32-px pictures", &list, 0, 96, 2, 0, 32, 16, 16, 32},
      {"scale 1.5: the 24-px pictures", &list, 0, 96, 1.5, 1, 24, 16, 16, 24},
      {"no exact size: the narrowest wider", &list, 0, 96, 1.25, 1, 24, 16, 16, 20},
      {"nothing wide enough: the widest", &list, 0, 96, 4, 2, 48, 16, 16, 64},
      {"a width setting", &list, 20, 96, 2, 2, 48, 20, 20, 40},
      {"a width setting that exists", &list, 24, 96, 1, 1, 24, 24, 24, 24},
      {"not scaled: pixels per inch do not count", &list, 0, 144, 1, -1, 16, 16, 16, 16},
      {"scaled at 144 dpi", &scaled, 0, 144, 1, 1, 24, 24, 24, 24},
      {"scaled at 144 dpi and scale 2", &scaled, 0, 144, 2, 2, 48, 24, 24, 48},
      {"scaled width setting at 120 dpi", &scaled, 32, 120, 1, 2, 48, 40, 40, 40},
      {"the height keeps the proportions", &wide, 32, 96, 1, -1, 16, 32, 16, 32},
      {"sizes of no pixels are never picked", &broken, 0, 96, 2, -1, 16, 16, 16, 32},
  };
  // Take the scaled setting of 32 at 120 dpi: 32 * 120 / 96 = 40 logical pixels. No picture is 40
  // wide, so the 48-px one at index 2 is drawn at 40.
  for (const Case& c : cases) {
    const TTwigImageSize s = ImageSizeFor(*c.List, c.Setting, c.Ppi, c.Scale);
    EXPECT_EQ(s.Resolution, c.Resolution) << c.Name;
    EXPECT_EQ(s.Source.Width, c.SourceWidth) << c.Name;
    EXPECT_EQ(s.Width, c.Width) << c.Name;
    EXPECT_EQ(s.Height, c.Height) << c.Name;
    EXPECT_EQ(s.DeviceWidth, c.DeviceWidth) << c.Name;
  }
  // Out-of-range inputs stay bounded: no scale below 1, no width beyond 4096 logical pixels.
  EXPECT_EQ(ImageSizeFor(list, 0, 96, 0).DeviceWidth, 16);
  EXPECT_EQ(ImageSizeFor(list, 1 << 30, 96, 1).Width, 4096);
  // The scale has an upper bound of 16 too, so the device width ends at 65536 however large the
  // scale.
  EXPECT_EQ(ImageSizeFor(list, 1 << 30, 96, 1e12).DeviceWidth, 4096 * 16);
  // The limit must hold after the dpi factor as well, where the plain product would not fit 32
  // bits.
  EXPECT_EQ(ImageSizeFor(scaled, 1 << 30, 1 << 30, 1).Width, 4096);
  // The lower bound is one pixel, even for a negative setting at 1 pixel per inch.
  EXPECT_EQ(ImageSizeFor(scaled, -5, 1, 1).Width, 1);
}

// A tree that counts its repaints.
struct TCountingTree : TCustomTwigStringTree {
  int Invalidated = 0;
  // Counts the call without passing it on to the base class.
  void Invalidate() override { ++Invalidated; }
};

TEST(TwigImageList, TheTreesWidthSettingsPickTheSizeAndRepaintOnlyOnChange) {
  TCountingTree tree;
  // Assigning from braces replaces the whole list, including its Resolutions, so the extra sizes
  // have to be set afterwards.
  tree.Images = {16, 16, 2};
  tree.Images.Resolutions = {{32, 32}};
  tree.StateImages = {10, 10, 1};
  tree.StateImages.Resolutions = {{20, 20}};
  const TTwigImageListInfo other{12, 12, 4};
  EXPECT_EQ(tree.ImagesWidth(), 0);
  EXPECT_EQ(tree.StateImagesWidth(), 0);
  // 16 logical pixels now need 32 on the device, which is the extra picture at index 0. The
  // logical width of the state images stays 10.
  tree.SetPixelScale(2);
  EXPECT_EQ(tree.ImageSize(TTwigImageKind::ikNormal).Resolution, 0);
  EXPECT_EQ(tree.ImageSize(TTwigImageKind::ikState).Width, 10);
  tree.SetStateImagesWidth(20);
  // Only the width setter has counted; the scale change before it did not go through Invalidate.
  EXPECT_EQ(tree.Invalidated, 1);
  tree.SetStateImagesWidth(20);
  EXPECT_EQ(tree.Invalidated, 1);
  // State images follow StateImagesWidth; every other kind, from any list, ImagesWidth.
  EXPECT_EQ(tree.ImageSize(TTwigImageKind::ikState).Width, 20);
  // 20 at scale 2 needs 40 device pixels. Nothing is that wide, so the widest picture, 20, is
  // used.
  EXPECT_EQ(tree.ImageSize(TTwigImageKind::ikState).Resolution, 0);
  tree.SetImagesWidth(24);
  EXPECT_EQ(tree.Invalidated, 2);
  EXPECT_EQ(tree.ImageSize(TTwigImageKind::ikSelected).Width, 24);
  // A list passed in supplies the pictures but not the width: 24 comes from ImagesWidth, not from
  // the list's own 12. With no extra sizes, its own picture is stretched.
  EXPECT_EQ(tree.ImageSize(TTwigImageKind::ikOverlay, &other).Width, 24);
  EXPECT_EQ(tree.ImageSize(TTwigImageKind::ikOverlay, &other).Resolution, -1);
  // The check box: the check list's 16 px at any scale, grown with the font's pixels per inch.
  EXPECT_EQ(tree.CheckBoxWidth(), 16);
  tree.SetPixelScale(3);
  EXPECT_EQ(tree.CheckBoxWidth(), 16);
  // 16 * 144 / 96 = 24.
  tree.SetFontPixelsPerInch(144);
  EXPECT_EQ(tree.CheckBoxWidth(), 24);
  // Zero is no resolution of its own; it brings back 96.
  tree.SetFontPixelsPerInch(0);
  EXPECT_EQ(tree.FontPixelsPerInch(), 96);
}

}  // namespace

namespace {

TEST(TwigImageList, AssignCopiesTheListsAndTheirWidthSettingsUnlessReadOnly) {
  TCustomTwigStringTree from, to;
  from.Images = {16, 16, 3};
  from.Images.Resolutions = {{32, 32}};
  from.StateImages = {10, 10, 2};
  from.SetImagesWidth(24);
  from.SetStateImagesWidth(20);
  from.SetIndent(30);
  from.SetEmptyListMessage("Nothing");
  from.SetStringOptions({TTwigStringOption::toShowStaticText});
  from.SetRootNodeCount(4);
  from.Header().Columns().Add().SetText("Name");
  from.Header().SetImagesWidth(12);
  TCustomTwigStringTree readOnly;
  // The option that matters is the target's: Assign leaves a read-only tree without the widths,
  // nodes or columns of the source.
  readOnly.SetMiscOptions(readOnly.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toReadOnly});
  readOnly.Assign(from);
  EXPECT_EQ(readOnly.ImagesWidth(), 0);
  EXPECT_EQ(readOnly.RootNodeCount(), 0u);
  EXPECT_EQ(readOnly.Header().Columns().Count(), 0);
  to.Assign(from);
  EXPECT_EQ(to.Images.Count, 3);
  // Compares the sizes by value and in order, which matters because Resolution is an index into
  // them.
  EXPECT_EQ(to.Images.Resolutions, from.Images.Resolutions);
  EXPECT_EQ(to.StateImages.Width, 10);
  EXPECT_EQ(to.ImagesWidth(), 24);
  EXPECT_EQ(to.StateImagesWidth(), 20);
  EXPECT_EQ(to.ImageSize(TTwigImageKind::ikNormal), from.ImageSize(TTwigImageKind::ikNormal));
  EXPECT_EQ(to.IndentValue(), 30u);
  EXPECT_EQ(to.EmptyListMessage(), "Nothing");
  EXPECT_TRUE(to.StringOptions().Contains(TTwigStringOption::toShowStaticText));
  EXPECT_EQ(to.RootNodeCount(), 4u);
  // Stops here if the column was not copied, since the next line indexes it.
  ASSERT_EQ(to.Header().Columns().Count(), 1);
  EXPECT_EQ(to.Header().Columns()[0].Text(), "Name");
  // The header has a width setting of its own, 12 here against the tree's 24, and both must arrive
  // unmixed.
  EXPECT_EQ(to.Header().ImagesWidth(), 12);
}

}  // namespace
