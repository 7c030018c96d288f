#pragma once
// An SVG renderer that hands its primitives to any canvas through the canvas's path, state,
// group and text operations: with the recording canvas it shows what the renderer draws.
// Paint servers are painted with their first stop colour (patterns with the fill colour);
// images and image masks are loaded by their href as written.
#include <map>
#include <string>
#include <tuple>

#include "tavra/host/canvas.h"
#include "tavra/svg/rendererbase.h"

namespace tavra {

class TTavraSvgRecordingRenderer : public TTavraSvgRendererBase {
 public:
  explicit TTavraSvgRecordingRenderer(TTavraCanvas& canvas) : canvas_(canvas) {}

  void MoveTo(float x, float y) override;
  void LineTo(float x, float y) override;
  void CurveTo(float x1, float y1, float x2, float y2, float x, float y) override;
  void ClosePath() override;
  void SaveState() override;
  void RestoreState() override;
  void Transform(const TTavraMatrix& matrix) override;
  void PaintPath(const TTavraSvgState& state) override;
  void PushOpacity(float opacity) override;
  void PopOpacity() override;
  void ClipPath(bool evenOdd) override;
  void PushMask(const std::string& href, float x, float y, float width, float height) override;
  void PopMask() override;
  void DrawText(const std::string& text, const TTavraSvgState& state, float x, float y) override;
  float TextWidth(const std::string& text, const TTavraSvgState& state) override;
  void DrawImage(const std::string& href, float x, float y, float width, float height) override;

 private:
  TTavraFontHandle Font(const TTavraSvgState& state);
  TTavraWebColor PaintColor(const std::string& url, const TTavraWebColor& color, float opacity);
  void StartPath();

  TTavraCanvas& canvas_;
  bool pathOpen_ = false;
  std::map<std::tuple<std::string, float, int32_t, bool>, TTavraFontHandle> fonts_;
};

}  // namespace tavra
