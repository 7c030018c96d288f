#pragma once
// The canvas on cairo and Pango: the one back end of the abstract canvas. It draws on one
// cairo context at a time: the widget's while the view paints, an image surface while an
// off-screen group or a bitmap is drawn. Nothing here raises; without a context every
// drawing operation does nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavra/css/borders.h"
#include "tavra/host/canvas.h"
#include "tavra/svg/canvasrenderer.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoContext PangoContext;
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoLayout PangoLayout;

namespace tavra {

// No picture, bitmap, off-screen group or mask on the canvas has more pixels than this.
constexpr int64_t kMaxCanvasPixels = int64_t(1) << 28;
// Nested opacity and mask groups beyond this depth draw straight through.
constexpr int32_t kMaxCanvasGroups = 16;

// Bytes of width x height premultiplied pixels, 4 a pixel, in 64 bits. False for a size of
// 0 or less or past the pixel cap.
bool CanvasPixelBytes(int32_t width, int32_t height, int64_t& bytes);

// The colour of a conic gradient at t (0..1 clockwise from its start angle): the stops
// mixed channel by channel, the end stops' colours before and after them.
TTavraWebColor ConicColorAt(const std::vector<TTavraColorPoint>& stops, double t);
// The length of a rounded rectangle's outline, each corner a quarter ellipse (Ramanujan's
// approximation).
double RoundedRectPerimeter(const TTavraBorderRadii& radii, double width, double height);

class TTavraCairoFont {
 public:
  ~TTavraCairoFont();
  PangoFontDescription* Description = nullptr;
  TTavraFontMetrics Metrics;
  int32_t Decoration = 0;
};

class TTavraCairoImage {
 public:
  ~TTavraCairoImage();
  cairo_surface_t* Surface = nullptr;
  std::unique_ptr<uint8_t[]> Pixels;  // what Surface was made on, when it was made on ours
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t Stride = 0;
  bool RatioOnly = false;
  float AspectRatio = 0;
  // Vector content, drawn anew at every size (an image has a surface or this).
  std::unique_ptr<TTavraSvgCanvasRenderer> Svg;
};

class TTavraCairoCanvas : public TTavraCanvas {
 public:
  TTavraCairoCanvas();
  ~TTavraCairoCanvas() override;

  float TextWidth(std::string_view text, TTavraFontHandle font) override;
  void DeleteFont(TTavraFontHandle font) override;
  // The device context is the widget's cairo context (cairo_t*) for this paint.
  void BeginPaint(TTavraDeviceContext deviceContext) override;
  void EndPaint() override;
  void SaveState() override;
  void RestoreState() override;
  void PushOpacity(float alpha) override;
  void PopOpacity() override;
  void PushMask(TTavraImageHandle image, float x, float y, float width, float height) override;
  void PopMask() override;
  bool SetBlendMode(int32_t mode) override;
  void ResetBlendMode() override;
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
  TTavraFontHandle CreateFont(const TTavraFontDescription& description, TTavraFontMetrics& metrics) override;
  void DrawText(std::string_view text, TTavraFontHandle font, TTavraWebColor color, float x, float y, float width,
                float height) override;
  void StrokeText(std::string_view text, TTavraFontHandle font, const TTavraFontMetrics& metrics,
                  TTavraWebColor color, float lineWidth, float x, float y) override;
  float PtToPx(float points) override;
  // By the extension: ".svg" through the SVG renderer, ".png" through cairo, anything else
  // (and a PNG cairo cannot read) by its content.
  TTavraImageHandle LoadImageFile(const std::string& fileName) override;
  // PNG through cairo (its declared size checked first), else as the base decodes it.
  TTavraImageHandle DecodeRasterImage(std::string_view bytes) override;
  // An SVG picture: its renderer draws it at any size. None when the text holds no SVG
  // root or its intrinsic size in whole pixels passes the pixel cap.
  TTavraImageHandle LoadSvgData(const char* text, int64_t length) override;
  TTavraImageHandle CreateImage(int32_t width, int32_t height, const uint8_t* pixels, int64_t stride) override;
  void DeleteImage(TTavraImageHandle image) override;
  void GetImageSize(TTavraImageHandle image, float& width, float& height) override;
  bool GetImageAspectRatio(TTavraImageHandle image, float& ratio) override;
  void DrawImage(TTavraImageHandle image, float x, float y, float width, float height) override;
  void DrawImageTiled(TTavraImageHandle image, float originX, float originY, float tileWidth, float tileHeight,
                      float areaX, float areaY, float areaWidth, float areaHeight) override;
  bool BeginOffscreen(int32_t width, int32_t height) override;
  TTavraImageHandle EndOffscreen() override;
  void GetDeviceScale(float& scaleX, float& scaleY) override;
  void BeginBitmap(int32_t width, int32_t height, TTavraWebColor color) override;
  void EndBitmap() override;
  void SaveBitmapPng(std::ostream& stream) override;
  void SaveBitmapPngFile(const std::string& fileName) override;
  void SaveBitmapBmp(std::ostream& stream) override;
  void FillEllipse(TTavraWebColor color, float x, float y, float width, float height) override;
  void StrokeEllipse(TTavraWebColor color, float x, float y, float width, float height, float lineWidth) override;
  void StrokeRect(TTavraWebColor color, float x, float y, float width, float height, float lineWidth) override;
  void DrawLine(TTavraWebColor color, uint8_t style, float x1, float y1, float x2, float y2,
                float lineWidth) override;
  void DrawPolyline(const std::vector<float>& points, TTavraWebColor color, float lineWidth) override;
  void BeginPath() override;
  void MoveTo(float x, float y) override;
  void LineTo(float x, float y) override;
  void CurveTo(float x1, float y1, float x2, float y2, float x3, float y3) override;
  void ClosePath() override;
  void FillPath(TTavraWebColor color, int32_t fillRule) override;
  void StrokePath(TTavraWebColor color, float lineWidth) override;
  void FillStrokePath(TTavraWebColor fillColor, TTavraWebColor strokeColor, int32_t fillRule,
                      float lineWidth) override;
  void DiscardPath() override;
  void ClipPath(int32_t fillRule) override;
  void StrokePathLinearGradient(const TTavraLinearGradientLayer& layer, float lineWidth) override;
  void StrokePathRadialGradient(const TTavraRadialGradientLayer& layer, float lineWidth) override;
  void Transform(float a, float b, float c, float d, float e, float f) override;
  void SetViewportSize(int32_t width, int32_t height) override;

  // Draws one picture (an SVG) by draw on a surface of its own covering the part of the box
  // that shows, then onto the canvas. A picture cairo fails on leaves its own context in an
  // error state, never the canvas's or its target: it is left out and the page goes on.
  void DrawPicture(float x, float y, float width, float height, const std::function<void()>& draw);

  // What tests and the view look at.
  cairo_t* Context() const { return context_; }
  cairo_surface_t* BitmapSurface() const { return bitmapSurface_; }
  int32_t ViewportWidth() const { return viewportWidth_; }
  int32_t ViewportHeight() const { return viewportHeight_; }
  int32_t StateCount() const { return static_cast<int32_t>(stateStack_.size()); }
  int32_t OpacityCount() const { return static_cast<int32_t>(opacityStack_.size()); }
  int32_t MaskCount() const { return static_cast<int32_t>(maskStack_.size()); }
  // The bitmap's pixel at (x, y) as premultiplied B, G, R, A packed little-endian into one
  // word (cairo's ARGB32); 0 outside the bitmap or without one.
  uint32_t BitmapPixel(int32_t x, int32_t y);

 private:
  struct TSavedState {
    int32_t ClipCount = 0;
  };
  struct TMaskEntry {
    cairo_surface_t* Surface = nullptr;
    std::unique_ptr<uint8_t[]> Pixels;
    float X = 0, Y = 0, Width = 0, Height = 0;
    int32_t ImageWidth = 0, ImageHeight = 0;
  };
  struct TOffscreenSaved {
    cairo_t* Context = nullptr;
    PangoContext* LayoutContext = nullptr;
    double Matrix[6] = {1, 0, 0, 1, 0, 0};
    int32_t StateCount = 0, StateFloor = 0, OpacityCount = 0, MaskCount = 0;
    int32_t ViewportWidth = 0, ViewportHeight = 0;
  };

  void ResetCanvasStacks();
  // Drawing moves to a context on another surface and back (off-screen groups, SVG
  // pictures made raster for masks).
  void EnterSurface(cairo_t* context, int32_t width, int32_t height, TOffscreenSaved& saved);
  void LeaveSurface(TOffscreenSaved& saved);
  TTavraImageHandle LoadSvgImageFile(const std::string& fileName);
  // An SVG picture drawn at its own size onto a new ARGB32 surface; null when it cannot.
  cairo_surface_t* RasterizeSvg(TTavraCairoImage* image);
  void TruncateMaskStack(size_t count);
  void UpdateTextContext();
  void SetSourceWebColor(TTavraWebColor color);
  void RoundedRectPath(const TTavraBorderRadii& radii, double x, double y, double width, double height,
                       bool newPath = true);
  void BoxPath(const TTavraBorderRadii& radii, double x, double y, double width, double height);
  void ApplyDashPattern();
  void ClearDashPatternOnContext();
  void StrokeWithStoredCapJoin(float lineWidth);
  PangoLayout* CreateTextLayout();
  // Border painting (the general painter and its helpers).
  void DrawSolidBorders(const TTavraBorders& borders, float x, float y, float width, float height);
  bool InsetBorderBox(const TTavraBorders& borders, float f, double& x, double& y, double& width, double& height,
                      TTavraBorderRadii& radii);
  void FillBorderBand(const TTavraBorders& borders, TTavraWebColor color, float x, float y, float width, float height,
                      float u, float t);
  void ClipToBorderRing(const TTavraBorders& borders, float x, float y, float width, float height);
  void DrawBorderSideLine(const TTavraBorderSide& side, double x1, double y1, double x2, double y2);
  void StrokeRoundedBorder(const TTavraBorders& borders, const TTavraBorderSide& side, float x, float y, float width,
                           float height);

  cairo_t* context_ = nullptr;
  PangoContext* pangoContext_ = nullptr;
  PangoContext* layoutContext_ = nullptr;
  int32_t viewportWidth_ = 800;
  int32_t viewportHeight_ = 600;
  double cachedMatrix_[6] = {1, 0, 0, 1, 0, 0};
  std::vector<TSavedState> stateStack_;
  int32_t stateFloor_ = 0;
  std::vector<float> opacityStack_;
  std::vector<TMaskEntry> maskStack_;
  cairo_surface_t* offscreenSurface_ = nullptr;
  TOffscreenSaved offscreenSaved_;
  cairo_surface_t* bitmapSurface_ = nullptr;
  // The context a bitmap replaced (a paint in progress), given back when the bitmap ends.
  cairo_t* bitmapReplaced_ = nullptr;
};

}  // namespace tavra
