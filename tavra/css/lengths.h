#pragma once
// CSS lengths: the one small value record that carries every length, percentage and size
// from a declaration through computed style into layout and painting. A length is a number
// with a unit, a keyword of its property, a calc() sum of a pixel part and a percentage
// part, or a min(), max() or clamp() of up to three such sums. Units become pixels in two
// steps: whoever knows the fonts and the viewport converts units (ConvertUnitToPx), and
// Resolve applies percentages against a base. Nothing here raises; every resolved value is
// limited to +-10,000,000 pixels and NaN becomes 0.
#include <cstdint>
#include <string_view>
#include <vector>

#include "tavra/css/csstokens.h"

namespace tavra {

enum TTavraCssUnits : uint8_t {
  cssUnitsNone,
  cssUnitsPercentage,
  cssUnitsIn,
  cssUnitsCm,
  cssUnitsMm,
  cssUnitsEm,
  cssUnitsEx,
  cssUnitsPt,
  cssUnitsPc,
  cssUnitsPx,
  cssUnitsVw,
  cssUnitsVh,
  cssUnitsVmin,
  cssUnitsVmax,
  cssUnitsRem,
  cssUnitsCh,
  cssUnitsFr,
  cssUnitsCqw,
  cssUnitsCqh,
  cssUnitsCqi,
  cssUnitsCqb,
  cssUnitsCqmin,
  cssUnitsCqmax,
  cssUnitsCalc,
};

// A unit's position in this list plus one is its TTavraCssUnits value.
constexpr std::string_view kCssUnitList = "%;in;cm;mm;em;ex;pt;pc;px;vw;vh;vmin;vmax;rem;ch;fr;cqw;cqh;cqi;cqb;cqmin;cqmax";
// The unit of a dimension's or percentage's text (ASCII case ignored), or -1.
int32_t CssUnitFromText(std::string_view unit);

enum TTavraMathKind : uint8_t { mkNone, mkMin, mkMax, mkClamp };

// Keyword index reserved for a minmax() pair in grid track lists.
constexpr int32_t kMinMaxKeyword = 32766;

struct TTavraCssLength {
  float Value = 0;    // the number; for cssUnitsCalc the pixel part of the sum or first argument
  float Percent = 0;  // percentage part of a calc() sum or of the first math argument
  int32_t Keyword = 0;
  TTavraCssUnits Units = cssUnitsNone;
  bool HasKeyword = false;
  TTavraMathKind MathKind = mkNone;
  int8_t ArgCount = 0;  // 1 to 3 with a math function, else 0 (a byte: a style holds dozens of lengths)
  float ArgValues[2] = {0, 0};    // pixel parts of math arguments 2 and 3
  float ArgPercents[2] = {0, 0};  // percentage parts of math arguments 2 and 3

  // Keyword keeps its old content.
  void Init(float value, TTavraCssUnits unit);
  // Value and Units keep their old content.
  void InitKeyword(int32_t index);

  bool IsKeyword() const { return HasKeyword; }
  int32_t KeywordValue() const { return HasKeyword ? Keyword : 0; }
  float NumberValue() const { return HasKeyword ? 0 : Value; }
  float PercentValue() const { return Percent; }
  TTavraCssUnits UnitKind() const { return Units; }
  bool IsCalc() const { return Units == cssUnitsCalc && MathKind == mkNone; }
  bool HasMathFunction() const { return MathKind != mkNone; }
  bool DependsOnBase() const {
    if (HasKeyword) return false;
    if (MathKind != mkNone) return Percent != 0 || ArgPercents[0] != 0 || ArgPercents[1] != 0;
    return Units == cssUnitsPercentage || (Units == cssUnitsCalc && Percent != 0);
  }
  // Pixels against a percentage base; units other than % and calc are not converted.
  float Resolve(float base) const;
};

struct TTavraCssSize {
  TTavraCssLength X;
  TTavraCssLength Y;
};

using TTavraCssLengthList = std::vector<TTavraCssLength>;
using TTavraCssSizeList = std::vector<TTavraCssSize>;

TTavraCssLength MakeCssLength(TTavraCssUnits unit, float value);
// 0px, a percentage or a calc() sum, whichever the two parts call for.
TTavraCssLength MakeCalcLength(float px, float percent);
// n = pixelParts.size() = percentParts.size(), 1 to 3; anything else gives 0px.
TTavraCssLength MakeMathLength(TTavraMathKind kind, const std::vector<float>& pixelParts,
                               const std::vector<float>& percentParts);
TTavraCssLength MakeKeywordLength(int32_t index);
inline TTavraCssSize MakeCssSize(const TTavraCssLength& x, const TTavraCssLength& y) { return {x, y}; }

// NaN gives 0; the result lies in -10,000,000 .. 10,000,000.
float ClampCssValue(float x);
// in, cm, mm, pt and pc at 96 pixels per inch; false (px 0) for any other unit.
bool AbsoluteUnitToPx(TTavraCssUnits unit, float& px, float value);

// What a unit is measured against, for ConvertUnitToPx.
struct TTavraUnitBasis {
  float PercentBase = 0;
  float FontSize = 0;      // 1em
  float XHeight = 0;       // 1ex
  float ChWidth = 0;       // 1ch
  float RootFontSize = 16; // 1rem
  float ViewportWidth = 0;
  float ViewportHeight = 0;
};
// Pixels for a value of a unit, by the unit table; fr is returned unchanged, and a calc or
// math length goes through Resolve against the percentage base.
float ConvertUnitToPx(TTavraCssUnits unit, float value, const TTavraUnitBasis& basis);
float LengthToPx(const TTavraCssLength& length, const TTavraUnitBasis& basis);

// The sizes that font- and viewport-relative units inside calc() need; exists only while
// deferred values are parsed again.
struct TTavraCalcContext {
  float FontSize = 0;
  float RootFontSize = 0;
  float ExSize = 0;  // 0: the font gives none, and ex fails
  float ChSize = 0;  // 0: ch fails
  float ViewportWidth = 0;
  float ViewportHeight = 0;
};

// The calc context in force, or null.
const TTavraCalcContext* CurrentCalcContext();
// Puts a context in force for its lifetime and restores the previous one after, also when
// an exception passes.
class TTavraCalcContextScope {
 public:
  explicit TTavraCalcContextScope(const TTavraCalcContext* context);
  ~TTavraCalcContextScope();
  TTavraCalcContextScope(const TTavraCalcContextScope&) = delete;
  TTavraCalcContextScope& operator=(const TTavraCalcContextScope&) = delete;

 private:
  const TTavraCalcContext* previous_;
};

// Blocks nested deeper than this inside one calc() make it fail.
constexpr int32_t kMaxCalcNesting = 32;

// The argument tokens of calc() (nested component values; white space anywhere). False
// leaves length untouched.
bool ParseCalc(const TTavraCssTokenList& tokens, bool nonNegative, bool numbersAllowed, TTavraCssLength& length);
bool IsMathFunctionName(std::string_view name);
// The argument tokens of min(), max() or clamp(). False leaves length untouched.
bool ParseMathFunction(std::string_view name, const TTavraCssTokenList& tokens, TTavraCssLength& length);

}  // namespace tavra
