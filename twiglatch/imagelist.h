#pragma once
// An image list as the tree sees it: its own picture size, the further sizes its pictures
// exist in, and which of them an image is drawn from for a width setting, the font's pixels
// per inch and the display's scale. The pictures themselves live with the window control.
#include <cstdint>
#include <vector>

namespace twiglatch {

struct TTwigImageResolution {
  int32_t Width = 0, Height = 0;
  friend bool operator==(const TTwigImageResolution&, const TTwigImageResolution&) = default;
};

struct TTwigPictures;
struct TTwigImageListInfo {
  int32_t Width = 16, Height = 16;  // the list's own size
  int32_t Count = 0;
  const TTwigPictures* Pictures = nullptr;
  // Further sizes, in pixels, every picture of the list also exists in.
  std::vector<TTwigImageResolution> Resolutions = {};
  // The width follows the font's pixels per inch (a list drawn for 96 dpi otherwise).
  bool Scaled = false;
};

// One image as drawn: the picture size it is taken from and the room it takes.
struct TTwigImageSize {
  int32_t Resolution = -1;  // index into Resolutions; -1 the list's own size
  TTwigImageResolution Source;  // pixels of the picture drawn
  int32_t Width = 0, Height = 0;  // logical pixels
  int32_t DeviceWidth = 0, DeviceHeight = 0;  // pixels on the display
  friend bool operator==(const TTwigImageSize&, const TTwigImageSize&) = default;
};

// widthSetting 0 (or less) asks for the list's own width. The width asked for, scaled by the
// font's pixels per inch when the list is Scaled, is what the image takes; on the display
// that is width x scale pixels, taken from the picture of exactly that width, else the
// narrowest wider one (drawn smaller), else the widest. The height keeps the picture's
// proportions.
TTwigImageSize ImageSizeFor(const TTwigImageListInfo& list, int32_t widthSetting, int pixelsPerInch, double scale);

}  // namespace twiglatch
