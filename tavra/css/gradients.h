#pragma once
// CSS image values: none, a url, or one of the six gradient functions with its prelude
// (direction, shape, size, position, start angle, interpolation method) and its colour
// stops and hints. Parsing reads the component values of one token whose white space the
// declaration parser already removed; a value that does not parse gives no image.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavra/css/colors.h"
#include "tavra/css/csstokens.h"
#include "tavra/css/lengths.h"

namespace tavra {

// Flags bits: a "to" corner of a linear gradient, the "at" position of the others.
enum : uint32_t {
  kGradientLeft = 1,
  kGradientRight = 2,
  kGradientTop = 4,
  kGradientBottom = 8,
  kGradientCenterX = 16,
  kGradientCenterY = 32,
  kGradientLengthX = 64,
  kGradientLengthY = 128,
};

// Interpolation colour spaces, position in this list plus one; 12 and up take a hue method.
constexpr const char* kGradientColorSpaces =
    "srgb;srgb-linear;display-p3;a98-rgb;prophoto-rgb;rec2020;lab;oklab;xyz;xyz-d50;xyz-d65;hsl;hwb;lch;oklch";
constexpr const char* kGradientHueMethods = "shorter;longer;increasing;decreasing";

struct TTavraGradientColorStop {
  bool IsHint = false;
  TTavraWebColor Color;
  TTavraCssLength Length;
  bool HasLength = false;
  float Angle = 0;  // conic: degrees (a percentage p is p / 100 * 360)
  bool HasAngle = false;
};

class TTavraGradient {
 public:
  explicit TTavraGradient(int32_t kind = 0);

  bool IsEmpty() const { return Kind == 0 || Stops.empty(); }
  bool IsLinear() const;
  bool IsRadial() const;
  bool IsConic() const;

  int32_t Kind;  // string id of the function name
  uint32_t Flags = 0;
  float Angle = 180;
  std::vector<TTavraGradientColorStop> Stops;
  TTavraCssLength PositionX, PositionY;  // keyword form until given
  uint8_t Shape = 2;                     // 1 circle, 2 ellipse
  uint8_t Size = 3;  // 0 explicit, 1 closest-corner, 2 closest-side, 3 farthest-corner, 4 farthest-side
  TTavraCssLength RadiusX, RadiusY;  // keyword form: not given
  float FromAngle = 0;
  uint8_t ColorSpace = 8;
  uint8_t HueMethod = 1;
};

class TTavraImage {
 public:
  enum : uint8_t { ikNone = 0, ikUrl = 1, ikGradient = 2 };
  bool IsNone() const;

  uint8_t Kind = ikNone;
  std::string Url;
  std::unique_ptr<TTavraGradient> Gradient;
};

// Null when the token is no image value.
std::unique_ptr<TTavraImage> ParseCssImage(const TTavraCssToken* token);
std::unique_ptr<TTavraGradient> ParseGradient(const TTavraCssToken* token);

}  // namespace tavra
