#pragma once
// Small value records that cross the whole HTML engine: rectangles, edge widths, font
// metrics, media features and the containing block handed down the layout. Plain values,
// copied freely; lengths are single-precision pixels.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavra {

// Opaque handles made and freed by the canvas; 0 names none.
using TTavraFontHandle = uint64_t;
using TTavraImageHandle = uint64_t;
using TTavraDeviceContext = uintptr_t;

struct TTavraPointF {
  float X = 0, Y = 0;
};
struct TTavraSizeF {
  float Width = 0, Height = 0;
};
inline TTavraPointF MakePointF(float x, float y) { return {x, y}; }
inline TTavraSizeF MakeSizeF(float width, float height) { return {width, height}; }

struct TTavraMargins {
  float Left = 0, Right = 0, Top = 0, Bottom = 0;
  float Width() const { return Left + Right; }
  float Height() const { return Top + Bottom; }
  void Clear() { *this = {}; }
};

struct TTavraPosition {
  float X = 0, Y = 0, Width = 0, Height = 0;

  float Right() const { return X + Width; }
  float Bottom() const { return Y + Height; }
  void MoveTo(float x, float y) {
    X = x;
    Y = y;
  }
  void Clear() { *this = {}; }
  // Left and top edges inside, right and bottom edges outside.
  bool Contains(float px, float py) const { return X <= px && px < Right() && Y <= py && py < Bottom(); }
  // Touching edges count as intersecting.
  bool Intersects(float x, float y, float width, float height) const {
    return X <= x + width && Right() >= x && Bottom() >= y && Y <= y + height;
  }
  // Snaps the edges (not the size) to whole pixels, halves to even.
  void RoundToPixels();
  void Grow(const TTavraMargins& m) {
    X -= m.Left;
    Y -= m.Top;
    Width += m.Left + m.Right;
    Height += m.Top + m.Bottom;
  }
  void Shrink(const TTavraMargins& m) {
    X += m.Left;
    Y += m.Top;
    Width -= m.Left + m.Right;
    Height -= m.Top + m.Bottom;
  }
};
inline TTavraPosition MakePosition(float x, float y, float width, float height) { return {x, y, width, height}; }

struct TTavraFontMetrics {
  float FontSize = 0;
  float Height = 0;  // line height of the font
  float Ascent = 0;
  float Descent = 0;
  float XHeight = 0;
  float ChWidth = 0;  // advance of the digit zero
  float Offset25 = 0;
  float Offset35 = 0;
  bool DrawSpaces = false;

  float BaselineOffset() const { return Descent; }
  void SetScriptShifts() {
    Offset25 = 0.25f * Ascent;
    Offset35 = 0.35f * Ascent;
  }
};

struct TTavraMediaFeatures {
  uint8_t MediaType = 0;
  float Width = 0, Height = 0;              // viewport
  float DeviceWidth = 0, DeviceHeight = 0;  // screen
  int32_t Color = 0;                        // bits per colour component
  int32_t ColorIndex = 0;
  int32_t Monochrome = 0;
  float Resolution = 0;     // dots per inch
  uint8_t ColorScheme = 0;  // 0 light, 1 dark
  void Clear() { *this = {}; }
};

// Kinds of a containing-block size: a fixed length, one with a percentage part, auto (no
// value given), none (no limit).
enum : int32_t { skFixed = 0, skPercent = 1, skAuto = 2, skNone = 3 };

struct TTavraSizeValue {
  float Value = 0;
  int32_t Kind = 0;  // skFixed ... skNone
};

struct TTavraContainingBlock {
  TTavraSizeValue Width, RenderWidth, MinWidth, MaxWidth, Height, MinHeight, MaxHeight;
  int32_t Depth = 0;      // nesting depth of containing blocks; floats are filed by it
  uint32_t SizeMode = 0;  // 1 width imposed, 2 height imposed, 4 measuring pass, and kGeometryOnly, kWidthOnly

  // What a block's caller uses of a layout: only the geometry (the returned width is
  // ignored), or only the returned width (the subtree is laid out again at its settled
  // width afterwards). Neither is carried to a derived block: a container sets them for
  // the children it knows about.
  static constexpr uint32_t kGeometryOnly = 8;
  static constexpr uint32_t kWidthOnly = 16;
  // Measures a box as if its width were auto: its content's own size, not its width's.
  static constexpr uint32_t kContentWidth = 32;
  // The same for the height.
  static constexpr uint32_t kContentHeight = 64;
  // Measures a flex item's content at the width given, whatever its flex basis makes of its
  // width: what the item asks of a box sized to its content.
  static constexpr uint32_t kBasisIgnored = 128;
  // Only the box's size is read of this layout: its container lays it out again for its
  // geometry (a flex item it stretches). A box whose width and height are both imposed
  // then lays out nothing inside.
  static constexpr uint32_t kSizeOnly = 256;

  static constexpr uint32_t kCarriedFlags = 4;

  void Init();
  // A copy with a new width; the difference between Width and RenderWidth is kept, and of
  // the old flags only bit value 4 survives next to the given ones.
  TTavraContainingBlock WithWidth(uint32_t flags, float width) const;
  TTavraContainingBlock WithSize(uint32_t flags, float width, float height) const;
};

struct TTavraCachedPair {
  float Value1 = 0, Value2 = 0;
  bool Valid = false, Valid2 = false;
  void Clear() { *this = {}; }
  void Invalidate() { Valid = Valid2 = false; }
  void Store(float a, float b) {
    Value1 = a;
    Value2 = b;
    Valid = true;
  }
};

class TTavraTypedSingle {
 public:
  void Clear() { value_ = 0, kind_ = 0; }
  void Init(float value, uint8_t kind) { value_ = value, kind_ = kind; }
  void InitKind1(float value) { value_ = value, kind_ = 1; }
  void SetValue(float value) { value_ = value, kind_ = 0; }
  float Value() const { return value_; }
  uint8_t Kind() const { return kind_; }
  // Kind 1 is the value itself; kinds 0 and 2 measure from the far end of the extent.
  float Resolve(float extent) const { return kind_ == 1 ? value_ : extent - value_; }
  void Update(float a, float b) {
    if (kind_ == 1) value_ = -a;
    else if (kind_ == 2) value_ = b;
  }
  void ClampToMax(float& size) const {
    if (kind_ == 0 && size > value_) size = value_;
  }

 private:
  float value_ = 0;
  uint8_t kind_ = 0;
};

enum class TTavraElementFloat : uint8_t { efNone, efLeft, efRight };
enum class TTavraElementClear : uint8_t { ecNone, ecLeft, ecRight, ecBoth };
enum class TTavraColorScheme : uint8_t { pcsAuto, pcsLight, pcsDark };

class TTavraRenderItem;

struct TTavraFloatedBox {
  TTavraPosition Box;
  TTavraElementFloat Float = TTavraElementFloat::efNone;
  TTavraElementClear Clear = TTavraElementClear::ecNone;
  TTavraRenderItem* Item = nullptr;  // not owned
  int32_t Depth = 0;    // depth of the containing block the float was placed in
  float UsedWidth = 0;  // outer width of the float's first layout
};

// Raised by the view when a page's text looks binary.
class ETavraBinaryContent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when one of the first 4,096 bytes is 0 to 8 or 14 to 31.
bool IsBinaryContent(std::string_view text);

}  // namespace tavra
