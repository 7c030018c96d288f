#pragma once
// A host for documents in tests and developer programs: fixed default font (16 px "serif"
// unless set), fonts whose metrics follow from their size (height 1.2 em rounded up,
// x-height and digit advance half an em), a viewport of 800 x 600, the base class's word
// splitting, and counters of the fonts made and deleted.
#include <cmath>
#include <string>

#include "tavra/css/fonts.h"
#include "tavra/view/container.h"

namespace tavra::testing {

class TTestHost : public TTavraContainer {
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
  void DrawText(TTavraDeviceContext, std::string_view, TTavraFontHandle, TTavraWebColor, float, float, float,
                float) override {}
  float PtToPx(float points) override { return points * 96 / 72; }
  float GetDefaultFontSize() override { return DefaultSize; }
  void GetDefaultFontName(std::string& name) override { name = DefaultFont; }
  void DrawListMarker(TTavraDeviceContext, const TTavraListMarker&) override {}
  TTavraImageHandle LoadImage(const std::string&, const std::string&, bool) override { return 0; }
  void GetImageSize(const std::string&, const std::string&, TTavraSizeF&) override {}
  void DrawImage(TTavraDeviceContext, const TTavraBackgroundPaint&, const std::string&, const std::string&,
                 TTavraImageHandle) override {}
  void DrawSolidFill(TTavraDeviceContext, const TTavraBackgroundPaint&, TTavraWebColor) override {}
  void DrawLinearGradient(TTavraDeviceContext, const TTavraBackgroundPaint&, const TTavraLinearGradientLayer&) override {}
  void DrawRadialGradient(TTavraDeviceContext, const TTavraBackgroundPaint&, const TTavraRadialGradientLayer&) override {}
  void DrawConicGradient(TTavraDeviceContext, const TTavraBackgroundPaint&, const TTavraConicGradientLayer&) override {}
  void DrawBorders(TTavraDeviceContext, const TTavraBorders&, bool, float, float, float, float) override {}
  void SetCaption(const std::string&) override {}
  void SetBaseUrl(const std::string&) override {}
  void HandleLink(TTavraDocument*, TTavraElement*) override {}
  void AnchorClicked(const std::string&, TTavraElement*) override {}
  void ElementMouseEvent(TTavraElement*, int32_t) override {}
  void SetCursor(const std::string&) override {}
  void TransformText(std::string&, int32_t) override {}
  void ImportCss(std::string&, const std::string&, std::string&) override {}
  void SetClip(const TTavraBorderRadii&, float, float, float, float) override {}
  void DelClip() override {}
  void SaveState() override {}
  void RestoreState() override {}
  void ApplyTransform(float, float, float, float, float, float) override {}
  bool SupportsTransform() override { return false; }
  void GetViewport(TTavraPosition& position) override { position = MakePosition(0, 0, 800, 600); }
  void GetMediaFeatures(TTavraMediaFeatures& media) override {
    media.Clear();
    media.Width = 800;
    media.Height = 600;
    media.DeviceWidth = 800;
    media.DeviceHeight = 600;
    media.Color = 8;
    media.Resolution = 96;
  }
  void GetLanguage(std::string& language, std::string& culture) override {
    language = "en";
    culture = "en";
  }
  TTavraElement* CreateElement(const std::string& tagName, const TTavraAttributeMap&,
                               TTavraDocument* document) override {
    return MakeElement ? MakeElement(tagName, document) : nullptr;
  }
};

}  // namespace tavra::testing
