#pragma once
// A host for documents in tests and developer programs: fixed default font (16 px "serif"
// unless set), fonts whose metrics follow from their size (height 1.2 em rounded up,
// x-height and digit advance half an em), a viewport of 800 x 600, the base class's word
// splitting, and counters of the fonts made and deleted.
#include <cmath>
#include <string>

#include "tavra/css/fonts.h"
#include "tavra/host/container.h"
#include "tests/tavra/support/nullhost.h"

namespace tavra::testing {

class TTestHost : public TNullHost {
 public:
  float DefaultSize = 16;
  std::string DefaultFont = "serif";
  int32_t FontsCreated = 0;
  int32_t FontsDeleted = 0;
  TTavraElement* (*MakeElement)(const std::string& tagName, TTavraDocument* document) = nullptr;

  TTavraFontHandle CreateFont(const TTavraFontDescription& description, TTavraDocument*,
                              TTavraFontMetrics& metrics) override {
    ++FontsCreated;
    const float size = static_cast<float>(description.Size);
    metrics = TTavraFontMetrics{};
    metrics.FontSize = size;
    metrics.Height = std::ceil(size * 1.2f);
    metrics.Ascent = std::ceil(size * 0.9f);
    metrics.Descent = metrics.Height - metrics.Ascent;
    metrics.XHeight = size / 2;
    metrics.ChWidth = size / 2;
    return static_cast<TTavraFontHandle>(FontsCreated);
  }
  void DeleteFont(TTavraFontHandle) override { ++FontsDeleted; }
  float TextWidth(std::string_view text, TTavraFontHandle) override { return static_cast<float>(text.size()) * 8; }
  float PtToPx(float points) override { return points * 96 / 72; }
  float GetDefaultFontSize() override { return DefaultSize; }
  void GetDefaultFontName(std::string& name) override { name = DefaultFont; }
  void GetMediaFeatures(TTavraMediaFeatures& media) override {
    media.Clear();
    media.Width = 800;
    media.Height = 600;
    media.DeviceWidth = 800;
    media.DeviceHeight = 600;
    media.Color = 8;
    media.Resolution = 96;
  }
  TTavraElement* CreateElement(const std::string& tagName, const TTavraAttributeMap&,
                               TTavraDocument* document) override {
    return MakeElement ? MakeElement(tagName, document) : nullptr;
  }
};

}  // namespace tavra::testing
