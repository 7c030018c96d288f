#pragma once
// The computed background of one element: image layers (url images, gradients or none)
// with their per-layer attachment, position, size, repeat, clip and origin lists, and a
// colour that forms one more layer at the bottom. PrepareLayer lays one layer out for a
// box (border box, radii, clip box, first tile); the painting layer then hands it to the
// host. The gradient builders turn a gradient layer's tile into the geometry and colour
// points the canvas fills with.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavra/base/types.h"
#include "tavra/css/colors.h"
#include "tavra/css/computed.h"
#include "tavra/css/gradientlayers.h"
#include "tavra/css/gradients.h"
#include "tavra/css/lengths.h"
#include "tavra/css/radii.h"

namespace tavra {

class TTavraCssProperties;

struct TTavraBackgroundPaint {
  TTavraPosition BorderBox;
  TTavraBorderRadii Radii;
  TTavraPosition ClipBox;
  TTavraPosition TileRect;  // empty for the colour layer
  uint8_t Attachment = kBackgroundAttachmentScroll;
  uint8_t Repeat = kBackgroundRepeatRepeat;
  bool IsRoot = false;
};
void InitBackgroundPaint(TTavraBackgroundPaint& paint);

// An image's size as the host reports it: size 0 x 0 when unknown; ratioOnly with ratio
// when only the aspect ratio is known.
using TTavraImageSizeQuery = std::function<void(const std::string& url, const std::string& baseUrl,
                                                TTavraSizeF& size, bool& ratioOnly, float& ratio)>;

// What PrepareLayer needs of the box besides its content box.
struct TTavraBackgroundBox {
  const TTavraCssProperties* Css = nullptr;  // radii; null: square corners
  TTavraMargins Paddings, Borders;
  bool IsRoot = false;
  TTavraImageSizeQuery ImageSize;  // may be empty: url images are laid out as unknown
};

enum : uint8_t { lkNone = 0, lkColor, lkImage, lkLinear, lkRadial, lkConic };

class TTavraBackground {
 public:
  int32_t LayerCount() const;
  bool IsEmpty() const;
  uint8_t LayerKind(int32_t index) const;
  bool HasColorLayer() const;
  int32_t ImageCount() const { return static_cast<int32_t>(Images.size()); }
  void Clear();

  // False (paint untouched) for an index outside the layers.
  bool PrepareLayer(int32_t index, const TTavraBackgroundBox& box, TTavraBackgroundPaint& paint,
                    const TTavraPosition* fixedRect, const TTavraPosition& contentBox) const;

  // Null for an index that is no gradient layer of the family, or stops without colours.
  std::unique_ptr<TTavraLinearGradientLayer> BuildLinearLayer(int32_t index, const TTavraBackgroundPaint& paint,
                                                              TTavraWebColor currentColor) const;
  std::unique_ptr<TTavraRadialGradientLayer> BuildRadialLayer(int32_t index, const TTavraBackgroundPaint& paint,
                                                              TTavraWebColor currentColor) const;
  std::unique_ptr<TTavraConicGradientLayer> BuildConicLayer(int32_t index, const TTavraBackgroundPaint& paint,
                                                            TTavraWebColor currentColor) const;

  std::vector<std::unique_ptr<TTavraImage>> Images;  // first is the top layer
  std::string BaseUrl;
  TTavraWebColor Color;
  std::vector<int32_t> Attachments;
  TTavraCssLengthList PositionsX, PositionsY;
  TTavraCssSizeList Sizes;
  std::vector<int32_t> Repeats;
  std::vector<int32_t> Clips;
  std::vector<int32_t> Origins;

 private:
  const TTavraGradient* GradientAt(int32_t index) const;
};

// Gradient geometry helpers, in the tile's coordinates.
void LinearGradientEndpoints(float angle, float width, float height, TTavraPointF& start, TTavraPointF& end);
TTavraPointF GradientCenter(const TTavraGradient& gradient, const TTavraPosition& tile);
float PointDistance(TTavraPointF a, TTavraPointF b);

}  // namespace tavra
