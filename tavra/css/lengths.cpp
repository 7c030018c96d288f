/*
 * Builds CSS lengths and reduces them to pixels. A length is a keyword, a plain number with a
 * unit, or a calc value holding a pixel part plus a percentage part, optionally with up to three
 * such pairs for a math function. LengthToPx sends calc values to Resolve and other numeric units
 * to ConvertUnitToPx; both end in ClampCssValue, so results are finite and bounded. Keywords
 * reduce to 0, so callers must test HasKeyword first where the keyword matters.
 */
#include "tavra/css/lengths.h"

#include <algorithm>
#include <cmath>

#include "tavra/base/strutils.h"

namespace tavra {

int32_t CssUnitFromText(std::string_view unit) {
  // The shift by one means 0 is never returned: the first listed unit gives 1, and an unknown one
  // gives -1.
  const int32_t index = KeywordIndex(LowerCaseAscii(unit), kCssUnitList, -1, ';');
  return index < 0 ? -1 : index + 1;
}

void TTavraCssLength::Init(float value, TTavraCssUnits unit) {
  Value = value;
  Percent = 0;
  HasKeyword = false;
  Units = unit;
  MathKind = mkNone;
  ArgCount = 0;
}

// Units keeps its earlier value here, so HasKeyword has to be tested before Units.
void TTavraCssLength::InitKeyword(int32_t index) {
  Keyword = index;
  Percent = 0;
  HasKeyword = true;
  MathKind = mkNone;
  ArgCount = 0;
}

float TTavraCssLength::Resolve(float base) const {
  if (HasKeyword) return 0;
  float result;
  if (MathKind != mkNone) {
    auto argument = [&](int i) {
      // The first argument lives in Value and Percent, later ones in the arrays at i - 1. With
      // base 200, 10px plus 50% gives 110.
      const double px = i == 0 ? Value : ArgValues[i - 1];
      const double pct = i == 0 ? Percent : ArgPercents[i - 1];
      return static_cast<float>(static_cast<double>(base) * pct / 100.0 + px);
    };
    const int32_t count = std::clamp<int32_t>(ArgCount, 1, 3);
    if (MathKind == mkClamp) {
      // Arguments are minimum, preferred, maximum. The outer max lets the minimum win a conflict:
      // 300, 250, 200 gives 300.
      result = std::max(argument(0), std::min(argument(1), argument(2)));
    } else {
      result = argument(0);
      for (int32_t i = 1; i < count; ++i)
        result = MathKind == mkMin ? std::min(result, argument(i)) : std::max(result, argument(i));
    }
  } else if (Units == cssUnitsCalc) {
    result = static_cast<float>(static_cast<double>(base) * Percent / 100.0 + Value);
  } else if (Units == cssUnitsPercentage) {
    result = static_cast<float>(static_cast<double>(base) * Value / 100.0);
  } else {
    // Font and viewport units are not converted here, so 2em yields 2; LengthToPx handles those.
    result = Value;
  }
  return ClampCssValue(result);
}

TTavraCssLength MakeCssLength(TTavraCssUnits unit, float value) {
  TTavraCssLength l;
  l.Value = value;
  l.Units = unit;
  return l;
}

TTavraCssLength MakeCalcLength(float px, float percent) {
  // Collapses to a plain unit when one part is zero; with both zero the result is 0px.
  if (percent == 0) return MakeCssLength(cssUnitsPx, px);
  if (px == 0) return MakeCssLength(cssUnitsPercentage, percent);
  TTavraCssLength l;
  l.Units = cssUnitsCalc;
  l.Value = px;
  l.Percent = percent;
  return l;
}

TTavraCssLength MakeMathLength(TTavraMathKind kind, const std::vector<float>& pixelParts,
                               const std::vector<float>& percentParts) {
  const size_t n = pixelParts.size();
  if (n < 1 || n > 3 || percentParts.size() != n) return MakeCssLength(cssUnitsPx, 0);
  TTavraCssLength l;
  // The calc unit is what makes LengthToPx pass this value to Resolve, where MathKind is examined.
  l.Units = cssUnitsCalc;
  l.MathKind = kind;
  l.ArgCount = static_cast<int8_t>(n);
  l.Value = pixelParts[0];
  l.Percent = percentParts[0];
  for (size_t i = 1; i < n; ++i) {
    l.ArgValues[i - 1] = pixelParts[i];
    l.ArgPercents[i - 1] = percentParts[i];
  }
  return l;
}

TTavraCssLength MakeKeywordLength(int32_t index) {
  TTavraCssLength l;
  l.HasKeyword = true;
  l.Keyword = index;
  return l;
}

float ClampCssValue(float x) {
  // std::clamp would let NaN through, since every comparison with it is false.
  if (std::isnan(x)) return 0;
  return std::clamp(x, -10000000.0f, 10000000.0f);
}

bool AbsoluteUnitToPx(TTavraCssUnits unit, float& px, float value) {
  const float inches = value * 96.0f;
  switch (unit) {
    case cssUnitsIn: px = inches; return true;
    case cssUnitsCm: px = static_cast<float>(static_cast<double>(inches) / 2.54); return true;
    case cssUnitsMm: px = static_cast<float>(static_cast<double>(inches) / 25.4); return true;
    case cssUnitsPt: px = inches / 72.0f; return true;
    case cssUnitsPc: px = inches / 6.0f; return true;
    // Fails for px as well as for relative units, and overwrites px with 0.
    default: px = 0; return false;
  }
}

float ConvertUnitToPx(TTavraCssUnits unit, float value, const TTavraUnitBasis& basis) {
  const double v = value;
  const double vw = basis.ViewportWidth, vh = basis.ViewportHeight;
  double px;
  switch (unit) {
    case cssUnitsPercentage: px = basis.PercentBase * v / 100.0; break;
    case cssUnitsIn: px = v * 96.0; break;
    case cssUnitsCm: px = v * 96.0 / 2.54; break;
    case cssUnitsMm: px = v * 96.0 / 25.4; break;
    case cssUnitsPt: px = v * 96.0 / 72.0; break;
    case cssUnitsPc: px = v * 16.0; break;
    case cssUnitsEm: px = v * basis.FontSize; break;
    case cssUnitsEx: px = v * basis.XHeight; break;
    case cssUnitsCh: px = v * basis.ChWidth; break;
    case cssUnitsRem: px = v * basis.RootFontSize; break;
    case cssUnitsVw:
    case cssUnitsCqw:
    case cssUnitsCqi: px = v * vw / 100.0; break;
    case cssUnitsVh:
    case cssUnitsCqh:
    case cssUnitsCqb: px = v * vh / 100.0; break;
    case cssUnitsVmin:
    // Container units use the viewport size too: in 800 by 600, 10cqmin is 60.
    case cssUnitsCqmin: px = v * std::min(vw, vh) / 100.0; break;
    case cssUnitsVmax:
    case cssUnitsCqmax: px = v * std::max(vw, vh) / 100.0; break;
    default: px = v; break;  // none, px, fr (handed to track sizing unchanged)
  }
  return ClampCssValue(static_cast<float>(px));
}

float LengthToPx(const TTavraCssLength& length, const TTavraUnitBasis& basis) {
  if (length.HasKeyword) return 0;
  // Must precede the conversion, whose default case would return Value alone and lose the
  // percentage.
  if (length.Units == cssUnitsCalc) return length.Resolve(basis.PercentBase);
  return ConvertUnitToPx(length.Units, length.Value, basis);
}

}  // namespace tavra
