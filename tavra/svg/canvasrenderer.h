#pragma once
// The SVG renderer that draws on a canvas: paths are forwarded and recorded (a canvas
// consumes its path on every fill, stroke or clip, and SVG paints the same outline more
// than once), gradient and pattern paint servers, clips, masks and groups, text runs, and
// pictures named by href. Pictures that are SVG themselves get renderers of their own; the
// nesting of such pictures is counted across renderers and stops at kMaxSvgPictureDepth,
// and nested pictures spend the element budget of the drawing that contains them.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavra/host/canvas.h"
#include "tavra/svg/rendererbase.h"

namespace tavra {

// SVG pictures drawn inside SVG pictures (image, mask or pattern hrefs) nest at most this deep.
constexpr int32_t kMaxSvgPictureDepth = 4;
constexpr int32_t kMaxSvgPatternDepth = 3;
// Pattern tiles drawn one by one, and the side of an off-screen tile in pixels.
constexpr int64_t kMaxSvgPatternTiles = 100000;
constexpr float kMaxSvgPatternTilePixels = 4096;
// Dash periods along one stroke; a longer dashed stroke is drawn solid, as each dash costs
// the canvas a piece of outline.
constexpr int64_t kMaxSvgDashes = 100000;
// Data URIs longer than this are keyed by their length and two hashes.
constexpr size_t kLongDataUriKey = 256;

// The image cache key of an href: long data URIs "data:LEN:FNV1A:DJB2", others themselves.
std::string SvgImageKey(const std::string& href);
// A colour whose alpha is scaled by an opacity (clamped to 0..1), rounded halves to even.
TTavraWebColor SvgOpacityColor(TTavraWebColor color, float opacity);
// The tiles of size `size` laid from `origin` that cover [start, start + length) along one
// axis: the index of the first (a whole number, kept as a double) and how many, the count
// capped at limit + 1 in floating point before it becomes an integer. False when nothing
// is covered or a value is not finite.
bool SvgTileRange(double start, double length, double origin, double size, int64_t limit, double& first,
                  int64_t& count);

class TTavraSvgCanvasRenderer : public TTavraSvgRendererBase {
 public:
  explicit TTavraSvgCanvasRenderer(TTavraCanvas* canvas);
  ~TTavraSvgCanvasRenderer() override;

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
  void ClearImages() override;
  void Clear() override;

  // Draws the loaded picture into the rectangle, fitted uniformly and centred. The canvas
  // state is as it was afterwards.
  void Draw(float x, float y, float width, float height);

  // Relative hrefs of pictures are read from here (the folder of the file this picture
  // came from); empty: the current directory.
  void SetBaseDirectory(const std::string& directory) { BaseDirectory = directory; }

  // Pattern fills.
  void FillPattern(const TTavraSvgState& state, bool evenOdd);
  void DrawPatternContent(const TDOMElement* pattern);
  static void InverseBounds(const TTavraMatrix& m, float& x, float& y, float& width, float& height);

  // The image of an href (cached per key), or 0.
  TTavraImageHandle GetImage(const std::string& href);
  TTavraWebColor FirstStopColor(const std::string& url);

  // How deep SVG pictures are being drawn inside one another right now.
  static int32_t PictureDepth();

  TTavraCanvas* Canvas = nullptr;
  TTavraFontHandle Font = 0;
  TTavraFontMetrics FontMetrics;
  std::string CachedFamily;
  float CachedSize = 0;
  int32_t CachedWeight = 0;
  bool CachedItalic = false;
  float BoundsMinX = 0, BoundsMinY = 0, BoundsMaxX = 0, BoundsMaxY = 0;
  bool HasBounds = false;
  std::unique_ptr<std::unordered_map<std::string, TTavraImageHandle>> Images;
  std::vector<bool> MaskStack;
  int32_t MaskCount = 0;

  enum class TPathOp : uint8_t { poMoveTo, poLineTo, poCurveTo, poClosePath };
  struct TPathEntry {
    TPathOp Op = TPathOp::poMoveTo;
    float Points[6] = {0, 0, 0, 0, 0, 0};
  };
  std::vector<TPathEntry> Path;
  std::string BaseDirectory;
  int64_t ImagePixels = 0;  // of the pictures in Images

 private:
  void UpdateBounds(float x, float y);
  void ResetBounds();
  void ReplayPath();
  void StrokeStep(const TTavraSvgState& state, bool gradientStroke);
  // Length of the recorded path (curves estimated), and whether the dashes would repeat
  // more than kMaxSvgDashes times along it.
  double RecordedPathLength() const;
  bool TooManyDashes(const TTavraSingleArray& dashes) const;
  void FillGradient(const TTavraSvgState& state, bool evenOdd);
  void StrokeGradient(const TTavraSvgState& state);
  void EnsureFont(const TTavraSvgState& state);
  void DrawTextPiece(const std::string& piece, bool fill, bool stroke, bool strokeFirst, TTavraWebColor fillColor,
                     TTavraWebColor strokeColor, float strokeWidth, float x, float y);
  TTavraImageHandle LoadHref(const std::string& href);
};

// Gradient stops into a layer, alphas scaled by the opacity, offsets never decreasing.
void AddSvgStops(TTavraGradientBase& layer, const TTavraSvgGradient& g, float opacity);
// The stops of a linear gradient from p1 to p2, and its spread method. A repeat or reflect
// gradient is sent as its one period, which the canvas repeats, so its stops reach the
// canvas once however many periods the shape holds; a line of no length is padded.
void AddSvgSpreadStops(TTavraLinearGradientLayer& layer, const TTavraSvgGradient& g, TTavraPointF p1,
                       TTavraPointF p2, float opacity);
// The layer's spread for a gradient: repeat or reflect when it gave one and has two stops
// to repeat, else pad.
uint8_t SvgSpread(const TTavraSvgGradient& g);

}  // namespace tavra
