#pragma once
// Transform lists: the declared texts of transform and transform-origin (kept as text by
// their property readers) turned into a list of 2D operations and an origin point when
// style is computed. 3D functions are reduced to what a flat canvas can show: rotate3d
// about the z axis becomes a rotation, rotatex/rotatey become the projected scale, and
// matrix3d keeps its 2D part. Nothing raises: an unknown function or one with too few
// arguments is skipped, an unreadable number counts as 0 (or 0px), an unreadable origin
// keeps its defaults. Every loop is linear in the text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/lengths.h"

namespace tavra {

enum TTavraTransformKind : uint8_t { tkTranslate, tkScale, tkRotate, tkSkew, tkMatrix };

struct TTavraTransformOp {
  TTavraTransformKind Kind = tkTranslate;
  TTavraCssLength TranslateX;  // translate only
  TTavraCssLength TranslateY;
  float A = 0;  // scale: x factor; rotate: degrees; skew: x degrees; matrix: a
  float B = 0;  // scale: y factor; skew: y degrees; matrix: b
  float C = 0, D = 0, E = 0, F = 0;  // matrix
};
using TTavraTransformOps = std::vector<TTavraTransformOp>;
using TTavraArgArray = std::vector<std::string>;

// The CSS transform property; SVG's transform attribute, which takes unitless numbers and
// becomes one matrix, has its own reader (tavra/svg/geometry.h, ParseTransform).
void ParseTransformList(std::string_view text, TTavraTransformOps& ops);
// Both start at 50%.
void ParseTransformOrigin(std::string_view text, TTavraCssLength& x, TTavraCssLength& y);

// The whole text (trimmed) as a number; ".5", "-.5" accepted. Limited to +-1e30.
bool ParseCssNumber(std::string_view text, float& value);
// Sign, digits and dots, an exponent only when digits follow the "e"; the unit is the rest,
// trimmed and lower-cased.
void SplitNumberAndUnit(std::string_view text, std::string& number, std::string& unit);
// 0px unless the number reads; no unit or an unknown one means px.
TTavraCssLength ParseTransformLength(std::string_view text);
float ParseNumberOrZero(std::string_view text);
// deg (or none, or unknown), rad, turn, grad; 0 when the number does not read.
float ParseAngleDegrees(std::string_view text);
// Cut at commas outside parentheses; pieces trimmed, empty ones dropped.
void SplitTransformArgs(std::string_view text, TTavraArgArray& args);
// left/top 0%, right/bottom 100%, center 50%, else a length.
TTavraCssLength ParseOriginKeyword(std::string_view word);

// The readers of transform and transform-origin: the value tokens written back as text
// with single spaces, stored as a string value.
void RegisterTransformReaders();

}  // namespace tavra
