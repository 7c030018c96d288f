#pragma once
// The abstract drawing surface. Layout, painting, SVG, form controls and the view draw only
// through it; the back end implements the abstract operations with the platform's drawing
// library. The base keeps what every back end shares (device scale, line cap and join, dash
// pattern, a bounded text-width cache) and gives default bodies where a portable answer
// exists: text at a baseline, image tiling through off-screen super-tiles, WebP files
// through the engine's decoder, animation frames made premultiplied canvas images, and
// BMP and PNG writers for off-screen bitmaps.
//
// Handles are opaque 64-bit values made and freed only by the canvas; 0 is no handle, is
// valid everywhere and draws nothing. Colours are passed by value; filling or stroking with
// alpha 0 draws nothing. Coordinates are float pixels in the current user space. Drawing
// problems never raise; the bitmap writers raise ETavraCanvasError when a file cannot be
// created, written, or hold the bitmap.
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavra/css/colors.h"
#include "tavra/css/gradientlayers.h"
#include "tavra/css/radii.h"
#include "tavra/base/matrix.h"
#include "tavra/base/types.h"
#include "tavra/images/frames.h"
#include "tavra/images/stream.h"

namespace tavra {


struct TTavraBorders;
struct TTavraFontDescription;

class ETavraCanvasError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pictures named by a document and read from local files: at most this many bytes.
constexpr int64_t kMaxPictureFileBytes = int64_t(64) << 20;
// The text-width cache keeps at most this many texts per font (the font's texts are
// dropped and measured afresh when it is full) and never texts longer than this.
constexpr size_t kTextWidthCacheLimit = 4096;
constexpr size_t kMaxCachedTextBytes = 1024;
// Off-screen tiling.
constexpr double kSuperTileCells = 256;
constexpr double kSuperTilePixels = 4096;

// One decoded animation frame: straight-alpha pixels, bytes blue, green, red, alpha, rows
// top to bottom without gaps; the delay in milliseconds.
struct TTavraDecodedFrame {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Pixels;
  int32_t Delay = 0;
};

struct TTavraCanvasFrame {
  TTavraImageHandle Image = 0;
  int32_t Delay = 0;
};

// The engine's own picture decoders, passed in by whoever builds the canvas. An empty
// decoder decodes nothing.
struct TTavraPictureDecoders {
  // A still WebP file in memory into premultiplied pixels (width x 4 bytes a row).
  std::function<bool(std::string_view bytes, int32_t& width, int32_t& height, std::vector<uint8_t>& pixels)> WebP;
};

// Reads a local picture file whole: only a regular file of at most maxBytes (a FIFO, a
// device or a directory is never read, and opening never waits). False for anything else.
bool ReadLocalPicture(const std::string& path, std::string& bytes, int64_t maxBytes = kMaxPictureFileBytes);

// Where a pointer at distance pixels falls in a text: the byte length of the prefix whose
// width is nearest (ties to the shorter; 0 for a distance of 0 or less). Prefix widths are
// taken to grow with the prefix, so it searches with O(log n) measurements, never caching.
int64_t PrefixIndexAtX(std::string_view text, float distance,
                       const std::function<float(std::string_view prefix)>& prefixWidth);

class TTavraCanvas {
 public:
  // The decoders start as the engine's own (still WebP through DecodeWebPPremultiplied).
  TTavraCanvas();
  virtual ~TTavraCanvas();
  TTavraCanvas(const TTavraCanvas&) = delete;
  TTavraCanvas& operator=(const TTavraCanvas&) = delete;

  virtual float TextWidth(std::string_view text, TTavraFontHandle font) = 0;
  virtual void DeleteFont(TTavraFontHandle font) = 0;
  virtual void BeginPaint(TTavraDeviceContext deviceContext) = 0;
  virtual void EndPaint() = 0;
  virtual void SaveState() = 0;
  virtual void RestoreState() = 0;
  virtual void PushOpacity(float alpha);
  virtual void PopOpacity();
  virtual void PushMask(TTavraImageHandle image, float x, float y, float width, float height);
  virtual void PopMask();
  virtual bool SetBlendMode(int32_t mode);
  virtual void ResetBlendMode();
  virtual void SetLineCapJoin(uint8_t cap, uint8_t join);
  virtual void SetDashPattern(const std::vector<float>& dashes, float offset);
  virtual void ClearDashPattern();
  virtual void ClipBox(const TTavraBorderRadii& radii, float x, float y, float width, float height) = 0;
  virtual void FillRect(TTavraWebColor color, float x, float y, float width, float height) = 0;
  virtual void FillRoundRect(const TTavraBorderRadii& radii, TTavraWebColor color, float x, float y, float width,
                             float height) = 0;
  virtual void FillLinearGradient(const TTavraBorderRadii& radii, const TTavraLinearGradientLayer& layer, float x,
                                  float y, float width, float height) = 0;
  virtual void FillRadialGradient(const TTavraBorderRadii& radii, const TTavraRadialGradientLayer& layer, float x,
                                  float y, float width, float height) = 0;
  virtual void FillConicGradient(const TTavraBorderRadii& radii, const TTavraConicGradientLayer& layer, float x,
                                 float y, float width, float height) = 0;
  virtual void DrawBorders(const TTavraBorders& borders, bool flag, float x, float y, float width, float height) = 0;
  virtual TTavraFontHandle CreateFont(const TTavraFontDescription& description, TTavraFontMetrics& metrics) = 0;
  virtual bool LoadFontData(const void* data, int64_t size, uint64_t& handle);
  virtual void UnloadFontData(uint64_t handle);
  virtual void DrawText(std::string_view text, TTavraFontHandle font, TTavraWebColor color, float x, float y,
                        float width, float height) = 0;
  virtual void DrawTextAtBaseline(std::string_view text, TTavraFontHandle font, const TTavraFontMetrics& metrics,
                                  TTavraWebColor color, float x, float y);
  virtual void StrokeText(std::string_view text, TTavraFontHandle font, const TTavraFontMetrics& metrics,
                          TTavraWebColor color, float lineWidth, float x, float y);
  virtual float PtToPx(float points) = 0;
  virtual TTavraImageHandle LoadImageFile(const std::string& fileName) = 0;
  // Pixels premultiplied, bytes blue, green, red, alpha; rows stride bytes apart; copied.
  virtual TTavraImageHandle CreateImage(int32_t width, int32_t height, const uint8_t* pixels, int64_t stride) = 0;
  virtual void DeleteImage(TTavraImageHandle image) = 0;
  virtual void GetImageSize(TTavraImageHandle image, float& width, float& height) = 0;
  virtual bool GetImageAspectRatio(TTavraImageHandle image, float& ratio);
  virtual void DrawImage(TTavraImageHandle image, float x, float y, float width, float height) = 0;
  virtual void DrawImageTiled(TTavraImageHandle image, float originX, float originY, float tileWidth, float tileHeight,
                              float areaX, float areaY, float areaWidth, float areaHeight);
  // 0: the platform does not decode this picture, and the engine's decoders are tried.
  virtual TTavraImageHandle LoadImageStream(std::string_view bytes);
  virtual TTavraImageHandle LoadWebPFile(const std::string& fileName);
  // A picture in memory as one still image, when the stream holds one the canvas can
  // read: here still WebP and the first frame of a GIF, APNG or animated WebP; back ends
  // add what their platform decodes. 0 for anything else.
  virtual TTavraImageHandle DecodeRasterImage(std::string_view bytes);
  // A GIF, APNG or animated WebP (the first decoder that recognises the stream) as canvas
  // images, premultiplied; null for a stream no decoder takes, no frames, or a frame
  // whose image cannot be made (no image handle is then left behind).
  std::unique_ptr<TTavraAnimatedImage> LoadAnimation(TTavraStream* stream);
  virtual TTavraImageHandle LoadSvgData(const char* text, int64_t length);
  virtual bool BeginOffscreen(int32_t width, int32_t height);
  virtual TTavraImageHandle EndOffscreen();
  virtual void GetDeviceScale(float& scaleX, float& scaleY);
  virtual void BeginBitmap(int32_t width, int32_t height, TTavraWebColor color) = 0;
  virtual void EndBitmap() = 0;
  virtual void SaveBitmapPng(std::ostream& stream) = 0;
  virtual void SaveBitmapPngFile(const std::string& fileName);
  virtual void SaveBitmapBmp(std::ostream& stream) = 0;
  virtual void SaveBitmapBmpFile(const std::string& fileName);
  virtual void FillEllipse(TTavraWebColor color, float x, float y, float width, float height) = 0;
  virtual void StrokeEllipse(TTavraWebColor color, float x, float y, float width, float height, float lineWidth) = 0;
  virtual void StrokeRect(TTavraWebColor color, float x, float y, float width, float height, float lineWidth) = 0;
  virtual void DrawLine(TTavraWebColor color, uint8_t style, float x1, float y1, float x2, float y2,
                        float lineWidth) = 0;
  // x0, y0, x1, y1 ...
  virtual void DrawPolyline(const std::vector<float>& points, TTavraWebColor color, float lineWidth) = 0;
  // Paths: every back end draws them (a missing one would lose SVG shapes without a word).
  virtual void BeginPath() = 0;
  virtual void MoveTo(float x, float y) = 0;
  virtual void LineTo(float x, float y) = 0;
  virtual void CurveTo(float x1, float y1, float x2, float y2, float x3, float y3) = 0;
  virtual void ClosePath() = 0;
  virtual void FillPath(TTavraWebColor color, int32_t fillRule) = 0;
  virtual void StrokePath(TTavraWebColor color, float lineWidth) = 0;
  virtual void FillStrokePath(TTavraWebColor fillColor, TTavraWebColor strokeColor, int32_t fillRule,
                              float lineWidth) = 0;
  virtual void DiscardPath();
  virtual void ClipPath(int32_t fillRule) = 0;
  // Clip to the path, then fill with the layer: the unit box under its matrix when it has
  // one, else a box of two million pixels (zero radii). The path is consumed.
  virtual void FillPathLinearGradient(const TTavraLinearGradientLayer& layer, int32_t fillRule);
  virtual void FillPathRadialGradient(const TTavraRadialGradientLayer& layer, int32_t fillRule);
  virtual void StrokePathLinearGradient(const TTavraLinearGradientLayer& layer, float lineWidth);
  virtual void StrokePathRadialGradient(const TTavraRadialGradientLayer& layer, float lineWidth);
  virtual void Transform(float a, float b, float c, float d, float e, float f);
  virtual bool SupportsTransform();
  virtual void SetViewportSize(int32_t width, int32_t height);
  virtual void SetScale(float scale);

  // The cached width of a text in a font; every text measurement of the engine goes here.
  float MeasureText(std::string_view text, TTavraFontHandle font);
  // Forgets the font's cached widths, then deletes it.
  void ReleaseFont(TTavraFontHandle font);
  void ClearTextWidthCache();
  // How many widths are cached for a font.
  size_t CachedTextCount(TTavraFontHandle font) const;
  // The caret position nearest to a distance into a text (see PrefixIndexAtX); the
  // prefixes are measured with TextWidth and never enter the cache.
  int64_t CaretIndexAtX(std::string_view text, TTavraFontHandle font, float distance);
  void FillRoundRectUniform(TTavraWebColor color, float x, float y, float width, float height, float radius);
  // Clips to the path, then fills a box through fill: the unit box (-1, -1, 3, 3) under
  // the gradient's transform when it has one, else a box of two million pixels. The body
  // of the path-gradient fills.
  void FillPathGradient(int32_t fillRule, const TTavraMatrix* transform,
                        const std::function<void(float x, float y, float width, float height)>& fill);
  // Makes a canvas image of every frame, premultiplying its pixels first and releasing
  // each frame's buffer once its image exists. When a frame is malformed or its image
  // cannot be made, every image made so far is deleted and the result is false (frames
  // empty).
  bool CreateAnimationFrames(std::vector<TTavraDecodedFrame>& decoded, std::vector<TTavraCanvasFrame>& frames);

  void SetPictureDecoders(TTavraPictureDecoders decoders) { decoders_ = std::move(decoders); }

  float Scale() const { return scale_; }
  uint8_t LineCap() const { return lineCap_; }
  uint8_t LineJoin() const { return lineJoin_; }
  const std::vector<float>& Dashes() const { return dashes_; }
  float DashOffset() const { return dashOffset_; }

  // 32-bit bottom-up BMP and PNG with alpha of premultiplied pixels (bytes blue, green,
  // red, alpha; rows stride bytes apart). Nothing for no pixels or a size of 0 or less.
  // Raise when the bitmap does not fit the format or the stream fails.
  static void WriteBmp(std::ostream& stream, const uint8_t* pixels, int32_t width, int32_t height, int64_t stride);
  static void WritePng(std::ostream& stream, const uint8_t* pixels, int32_t width, int32_t height, int64_t stride);

 protected:
  float scale_ = 1.0f;
  uint8_t lineCap_ = 0;
  uint8_t lineJoin_ = 0;
  std::vector<float> dashes_;
  float dashOffset_ = 0;

 private:
  std::unordered_map<TTavraFontHandle, std::unordered_map<std::string, float>> textWidthCache_;
  TTavraPictureDecoders decoders_;
};

}  // namespace tavra
