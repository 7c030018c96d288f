/*
 * Declares a canvas whose output is a list of strings plus two counters, all public, so that a
 * caller can run a paint and then read them. The private part holds what is needed to word the
 * lines: the current matrix with its saved copies, the path being built, and the fonts and images
 * handed out so far. Nothing here clears the log, the counters or the handle lists between paints,
 * so logs meant to be compared are best taken from fresh objects.
 */
#pragma once
// A canvas that draws nothing and logs every call it gets, one line a call, with the
// points of paths and texts mapped through its own current matrix (the device
// coordinates a real canvas would draw at). Developer tools and tests compare the logs.
// Text is measured with fixed metrics: 0.5 em a byte.
#include <cstdint>
#include <string>
#include <vector>

#include "tavra/base/matrix.h"
#include "tavra/host/canvas.h"

namespace tavra {

class TTavraRecordingCanvas : public TTavraCanvas {
 public:
  TTavraRecordingCanvas();
  ~TTavraRecordingCanvas() override;

  // Open to the caller, who may read or clear it between calls; clearing it makes room again under
  // MaxLogLines but leaves the counters as they are.
  std::vector<std::string> Log;
  int64_t Calls = 0;         // every call, logged or not
  size_t MaxLogLines = 1000000;  // later calls are only counted
  int64_t DrawCalls = 0;     // fills, strokes, texts and images

  // The log joined with line feeds, each line ended.
  std::string Text() const;
  // Numbers as the log writes them: at most two decimals, no trailing zeros.
  static std::string Num(double value);
  // Writes #rrggbb when alpha is 255 and #rrggbbaa otherwise, so half-transparent red is
  // #ff000080.
  static std::string Color(const TTavraWebColor& color);

  // Depends only on the byte count and the font size. A character that takes two bytes in UTF-8
  // counts twice.
  float TextWidth(std::string_view text, TTavraFontHandle font) override;
  void DeleteFont(TTavraFontHandle font) override;
  void BeginPaint(TTavraDeviceContext deviceContext) override;
  void EndPaint() override;
  void SaveState() override;
  void RestoreState() override;
  void PushOpacity(float alpha) override;
  void PopOpacity() override;
  void PushMask(TTavraImageHandle image, float x, float y, float width, float height) override;
  void PopMask() override;
  void SetLineCapJoin(uint8_t cap, uint8_t join) override;
  void SetDashPattern(const std::vector<float>& dashes, float offset) override;
  void ClipBox(const TTavraBorderRadii& radii, float x, float y, float width, float height) override;
  void FillRect(TTavraWebColor color, float x, float y, float width, float height) override;
  void FillRoundRect(const TTavraBorderRadii& radii, TTavraWebColor color, float x, float y, float width,
                     float height) override;
  void FillLinearGradient(const TTavraBorderRadii& radii, const TTavraLinearGradientLayer& layer, float x, float y,
                          float width, float height) override;
  void FillRadialGradient(const TTavraBorderRadii& radii, const TTavraRadialGradientLayer& layer, float x, float y,
                          float width, float height) override;
  void FillConicGradient(const TTavraBorderRadii& radii, const TTavraConicGradientLayer& layer, float x, float y,
                         float width, float height) override;
  void DrawBorders(const TTavraBorders& borders, bool flag, float x, float y, float width, float height) override;
  // Fills metrics on both paths, for a new font and for one already known.
  TTavraFontHandle CreateFont(const TTavraFontDescription& description, TTavraFontMetrics& metrics) override;
  void DrawText(std::string_view text, TTavraFontHandle font, TTavraWebColor color, float x, float y, float width,
                float height) override;
  // Uses 96 pixels and 72 points to the inch, so 12 points give 16 pixels.
  float PtToPx(float points) override;
  TTavraImageHandle LoadImageFile(const std::string& fileName) override;
  TTavraImageHandle CreateImage(int32_t width, int32_t height, const uint8_t* pixels, int64_t stride) override;
  void DeleteImage(TTavraImageHandle image) override;
  void GetImageSize(TTavraImageHandle image, float& width, float& height) override;
  void DrawImage(TTavraImageHandle image, float x, float y, float width, float height) override;
  void BeginBitmap(int32_t width, int32_t height, TTavraWebColor color) override;
  void EndBitmap() override;
  void SaveBitmapPng(std::ostream& stream) override;
  void SaveBitmapBmp(std::ostream& stream) override;
  void FillEllipse(TTavraWebColor color, float x, float y, float width, float height) override;
  void StrokeEllipse(TTavraWebColor color, float x, float y, float width, float height, float lineWidth) override;
  void StrokeRect(TTavraWebColor color, float x, float y, float width, float height, float lineWidth) override;
  void DrawLine(TTavraWebColor color, uint8_t style, float x1, float y1, float x2, float y2, float lineWidth) override;
  void DrawPolyline(const std::vector<float>& points, TTavraWebColor color, float lineWidth) override;
  void BeginPath() override;
  void MoveTo(float x, float y) override;
  void LineTo(float x, float y) override;
  void CurveTo(float x1, float y1, float x2, float y2, float x3, float y3) override;
  void ClosePath() override;
  // A fillRule of 0 is logged as nonzero and any other value as evenodd, here and in the other
  // path methods that take a rule.
  void FillPath(TTavraWebColor color, int32_t fillRule) override;
  void StrokePath(TTavraWebColor color, float lineWidth) override;
  void FillStrokePath(TTavraWebColor fillColor, TTavraWebColor strokeColor, int32_t fillRule, float lineWidth) override;
  // Drops the gathered path without logging it, so its segments leave no trace except in Calls.
  void DiscardPath() override;
  void ClipPath(int32_t fillRule) override;
  void Transform(float a, float b, float c, float d, float e, float f) override;
  bool SupportsTransform() override;

 private:
  // The one place that appends to Log; methods that skip it raise Calls themselves if they count
  // at all.
  void Add(std::string line);
  std::string Point(float x, float y) const;
  std::string Box(float x, float y, float width, float height) const;

  // Maps the caller's coordinates to the logged ones.
  TTavraMatrix matrix_;
  // Last in, first out; the back entry belongs to the innermost open SaveState.
  std::vector<TTavraMatrix> saved_;
  // Segments as M, L, C and Z with their points already mapped, which is why the matrix may change
  // while a path is open.
  std::string path_;
  // The attributes that decide whether two requests mean the same font.
  struct TFont {
    std::string Family;
    float Size;
    int32_t Weight;
    bool Italic;
  };
  // Grows only, because a handle is an index plus 1 and must go on naming the same entry.
  std::vector<TFont> fonts_;
  // File names by handle minus 1, empty for images made from pixels.
  std::vector<std::string> images_;
};

}  // namespace tavra
