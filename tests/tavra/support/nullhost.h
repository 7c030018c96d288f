/*
 * Supplies a stateless base for test hosts: no override reads its arguments or keeps anything
 * between calls, so calls may come in any order. Answers go back as fixed return values or through
 * reference parameters, and some of those parameters are left exactly as the caller passed them.
 * TTestHost builds on it by replacing the font, text width and media answers.
 */
#pragma once
// A host container that does nothing: every operation the host must supply is here with a
// neutral answer (no fonts, no pictures, zero widths, points as pixels, a 800 x 600
// viewport, default font "serif" at 16 px). Test hosts derive from it and override only
// what a test looks at.
#include <string>

#include "tavra/host/container.h"

namespace tavra::testing {

class TNullHost : public TTavraContainer {
 public:
  // Leaves the metrics argument unwritten and gives every font the same handle, 0, so a test that
  // needs line heights or distinct fonts must override this, as TTestHost does.
  TTavraFontHandle CreateFont(const TTavraFontDescription&, TTavraDocument*, TTavraFontMetrics&) override { return 0; }
  void DeleteFont(TTavraFontHandle) override {}
  float TextWidth(std::string_view, TTavraFontHandle) override { return 0; }
  void DrawText(TTavraDeviceContext, std::string_view, TTavraFontHandle, TTavraWebColor, float, float, float,
                float) override {}
  // One to one, so 12 points give 12 px; TTestHost scales by 96/72 and gives 16.
  float PtToPx(float points) override { return points; }
  float GetDefaultFontSize() override { return 16; }
  void GetDefaultFontName(std::string& name) override { name = "serif"; }
  void DrawListMarker(TTavraDeviceContext, const TTavraListMarker&) override {}
  TTavraImageHandle LoadImage(const std::string&, const std::string&, bool) override { return 0; }
  // The size keeps the caller's value; it is not reset to zero here.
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
  // Neither the text nor the base URL is written, so an import adds no rules of its own.
  void ImportCss(std::string&, const std::string&, std::string&) override {}
  void SetClip(const TTavraBorderRadii&, float, float, float, float) override {}
  void DelClip() override {}
  void SaveState() override {}
  void RestoreState() override {}
  void ApplyTransform(float, float, float, float, float, float) override {}
  // Goes with the empty ApplyTransform above: a host that handles transforms has to override both.
  bool SupportsTransform() override { return false; }
  void GetViewport(TTavraPosition& position) override { position = MakePosition(0, 0, 800, 600); }
  // Only clears, so the 800 x 600 of GetViewport is not carried into the media features.
  void GetMediaFeatures(TTavraMediaFeatures& media) override { media.Clear(); }
  void GetLanguage(std::string& language, std::string& culture) override {
    language = "en";
    culture = "en";
  }
  // Null for every tag; an override returns a new element just for the tags it wants to replace.
  TTavraElement* CreateElement(const std::string&, const TTavraAttributeMap&, TTavraDocument*) override {
    return nullptr;
  }
};

}  // namespace tavra::testing
