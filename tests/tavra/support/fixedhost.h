#pragma once
// The fixed-metric host of layout tests and tavra-layout: every font advances 0.5 em per
// byte, has ascent 0.9 em, descent 0.3 em and line height 1.2 em (no rounding); the default
// font is 16 px; the viewport is Width x Height and the media type is screen, so expected
// boxes can be worked out by hand.
#include <map>
#include <string>

#include "tavra/css/fonts.h"
#include "tavra/css/media.h"
#include "tavra/host/container.h"
#include "tests/tavra/support/nullhost.h"

namespace tavra::testing {

class TFixedMetricHost : public TNullHost {
 public:
  TFixedMetricHost(float width = 800, float height = 600) : Width(width), Height(height) {}

  float Width, Height;
  float DefaultSize = 16;

  TTavraFontHandle CreateFont(const TTavraFontDescription& description, TTavraDocument*,
                              TTavraFontMetrics& metrics) override {
    const float size = static_cast<float>(description.Size);
    metrics = TTavraFontMetrics{};
    metrics.FontSize = size;
    metrics.Height = size * 1.2f;
    metrics.Ascent = size * 0.9f;
    metrics.Descent = size * 0.3f;
    metrics.XHeight = size / 2;
    metrics.ChWidth = size / 2;
    metrics.SetScriptShifts();
    const TTavraFontHandle handle = static_cast<TTavraFontHandle>(sizes_.size() + 1);
    sizes_[handle] = size;
    return handle;
  }
  float TextWidth(std::string_view text, TTavraFontHandle font) override {
    const auto found = sizes_.find(font);
    const float size = found == sizes_.end() ? DefaultSize : found->second;
    return static_cast<float>(text.size()) * size * 0.5f;
  }
  float PtToPx(float points) override { return points * 96 / 72; }
  float GetDefaultFontSize() override { return DefaultSize; }
  void GetViewport(TTavraPosition& position) override { position = MakePosition(0, 0, Width, Height); }
  void GetMediaFeatures(TTavraMediaFeatures& media) override {
    media.Clear();
    media.MediaType = kMediaTypeScreen;
    media.Width = Width;
    media.Height = Height;
    media.DeviceWidth = Width;
    media.DeviceHeight = Height;
    media.Color = 8;
    media.Resolution = 96;
  }

 private:
  std::map<TTavraFontHandle, float> sizes_;
};

}  // namespace tavra::testing
