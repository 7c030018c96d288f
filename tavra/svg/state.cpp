/*
 * Works out the presentation state of one element from its parent's state, its style declarations
 * and its attributes. ComputeState copies the parent and then overwrites only what the element
 * sets, which is how inheritance comes about. It refills the shared Declarations map on each call,
 * so the map describes only the element computed last. The order of its steps matters: color comes
 * before the paints that may refer to it, shorthands before their longhands, and font size before
 * the baseline shift measured in it. ApplyPaint and ParseFontShorthand write straight into the
 * state being built.
 */
#include "tavra/svg/state.h"

#include <algorithm>

#include "tavra/base/strutils.h"
#include "tavra/svg/rendererbase.h"

namespace tavra {

namespace {

bool StartsWithDigit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }
// Looks anywhere in the token, so "12px/1.5" counts as having a unit.
bool HasUnitText(std::string_view s) {
  return s.find("px") != std::string_view::npos || s.find("pt") != std::string_view::npos ||
         s.find("em") != std::string_view::npos;
}
float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The position in this table is the number stored in BlendMode, so the order must not change.
constexpr const char* kBlendModes[] = {"normal",      "multiply",   "screen",     "overlay",    "darken",
                                       "lighten",     "color-dodge", "color-burn", "hard-light", "soft-light",
                                       "difference",  "exclusion",  "hue",        "saturation", "color",
                                       "luminosity"};

}  // namespace

// Words before the size set style and weight, the first size ends that part, and all text after it
// is the family. "bold 12px/1.5 Open Sans" gives weight 700, a size from "12px" and a family taken
// from "Open Sans".
void ParseFontShorthand(std::string_view value, TTavraSvgState& state) {
  bool sizeSeen = false;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = value.find(' ', i);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view token = value.substr(i, end - i);
    if (sizeSeen) {
      // Uses the rest of the whole value and not just this token, because a family name can
      // contain spaces.
      const std::string family = FirstFontFamily(TrimSvg(value.substr(i)));
      if (!family.empty()) state.FontFamily = family;
      return;
    }
    if (token == "italic" || token == "oblique") {
      state.Italic = true;
    } else if (token == "small-caps") {
    } else if (token == "bold" || token == "bolder") {
      state.FontWeight = 700;
    } else if (token == "lighter") {
      state.FontWeight = 300;
    } else if (token == "normal") {
      state.Italic = false;
      state.FontWeight = 400;
    } else if (StartsWithDigit(token) && !HasUnitText(token) && token.find('/') == std::string_view::npos) {
      // A number with neither unit nor slash is a weight, such as 600. "12/1.5" does not come
      // here: the slash marks it as a size.
      float weight;
      if (TryParseLength(token, weight)) state.FontWeight = RoundHalfEven(weight);
    } else if (StartsWithDigit(token) || HasUnitText(token)) {
      std::string_view size = token;
      // Drops the line height after the slash.
      if (StartsWithDigit(token)) size = size.substr(0, size.find('/'));
      state.FontSize = ParseFontSize(size, state.FontSize);
      sizeSeen = true;
    }
    i = end;
  }
}

namespace {

// Fill or stroke by the paint rules.
struct TPaintFields {
  // References into the state, so one function can serve both fill and stroke and write the result
  // in place.
  TTavraWebColor& Color;
  bool& Has;
  std::string& Url;
};

// Starts from the inherited paint and changes it only when the value is understood. An empty
// value, "inherit" or an unknown colour leaves all three fields as they were.
void ApplyPaint(const TTavraSvgRendererBase& r, const std::string& v, const TTavraWebColor& currentColor,
                TPaintFields f) {
  if (v.empty()) return;
  if (v == "none") {
    f.Has = false;
    f.Url.clear();
    return;
  }
  const std::string lower = LowerCaseAscii(v);
  const size_t url = lower.find("url(");
  if (url != std::string::npos) {
    f.Url = ExtractUrlId(v);
    f.Has = true;
    const size_t close = v.find(')');
    // Text after the closing bracket is used only when the id is not found. For "url(#g) red" the
    // paint is g if that element exists and plain red if not; a fallback that is no colour, such
    // as "none", switches the paint off.
    const std::string_view fallback = close == std::string::npos ? std::string_view() : TrimSvg(std::string_view(v).substr(close + 1));
    if (!fallback.empty() && !r.FindById(f.Url)) {
      f.Url.clear();
      TTavraWebColor color;
      if (ParseSvgColor(fallback, color)) f.Color = color;
      else f.Has = false;
    }
    return;
  }
  if (lower == "currentcolor") {
    // Takes the element's own color, which ComputeState has already updated by now.
    f.Color = currentColor;
    f.Has = true;
    f.Url.clear();
    return;
  }
  // The keyword has a meaning only while a marker is drawn for a shape with a plain stroke colour.
  // Otherwise it falls through to the colour parser below.
  if (r.HasContextStroke && lower == "context-stroke") {
    f.Color = r.ContextStroke;
    f.Has = true;
    f.Url.clear();
    return;
  }
  if (r.HasContextFill && lower == "context-fill") {
    f.Color = r.ContextFill;
    f.Has = true;
    f.Url.clear();
    return;
  }
  if (v == "inherit") return;
  TTavraWebColor color;
  if (ParseSvgColor(v, color)) {
    f.Color = color;
    f.Has = true;
    f.Url.clear();
  }
}

}  // namespace

void TTavraSvgRendererBase::ComputeState(const TTavraSvgState& parent, const TDOMElement* element,
                                         TTavraSvgState& state) {
  state = parent;
  // Opacity and blending act on the element as a group and are not inherited. Keeping the parent's
  // values would apply them again on each child.
  state.Opacity = 1;
  state.BlendMode = 0;
  // Cleared before the null check, so that a call without an element does not leave the previous
  // element's declarations behind.
  Declarations.clear();
  if (!element) return;
  ParseDeclarations(Declarations, CollectElementStyle(element));
  // A style declaration wins over the attribute of the same name; an empty declaration counts as
  // not given.
  auto value = [&](const char* name) -> std::string {
    auto it = Declarations.find(name);
    if (it != Declarations.end() && !it->second.empty()) return it->second;
    return element->GetAttribute(name);
  };
  std::string v;
  float number = 0;

  v = value("color");
  if (!v.empty() && v != "inherit") {
    TTavraWebColor color;
    if (ParseSvgColor(v, color)) state.Color = color;
  }
  ApplyPaint(*this, value("fill"), state.Color, {state.Fill, state.HasFill, state.FillUrl});
  ApplyPaint(*this, value("stroke"), state.Color, {state.Stroke, state.HasStroke, state.StrokeUrl});
  // Here and below, a value that does not parse leaves the inherited one in place.
  if (TryParseLength(value("stroke-width"), number)) state.StrokeWidth = number;
  v = value("visibility");
  if (v == "visible") state.Hidden = false;
  else if (v == "hidden" || v == "collapse") state.Hidden = true;
  v = value("stroke-linecap");
  if (v == "round") state.LineCap = 1;
  else if (v == "square") state.LineCap = 2;
  else if (v == "butt") state.LineCap = 0;
  v = value("stroke-linejoin");
  if (v == "round") state.LineJoin = 1;
  else if (v == "bevel") state.LineJoin = 2;
  else if (v == "miter") state.LineJoin = 0;
  v = std::string(TrimSvg(value("stroke-dasharray")));
  if (v == "none" || v == "inherit") state.DashArray.clear();
  else if (!v.empty()) ParseDashArray(v, state.DashArray);
  if (TryParseLength(value("stroke-dashoffset"), number)) state.DashOffset = number;
  if (TryParseLength(value("opacity"), number)) state.Opacity = Clamp01(number);
  if (TryParseLength(value("fill-opacity"), number)) state.FillOpacity = Clamp01(number);
  if (TryParseLength(value("stroke-opacity"), number)) state.StrokeOpacity = Clamp01(number);
  // Read from the declarations alone: font has no attribute form here, unlike the properties
  // fetched with value.
  v = GetDeclaration(Declarations, "font");
  if (!v.empty()) ParseFontShorthand(v, state);
  v = value("font-family");
  if (!v.empty()) state.FontFamily = FirstFontFamily(v);
  v = value("font-size");
  if (!v.empty()) state.FontSize = ParseFontSize(v, state.FontSize);
  v = value("font-weight");
  if (v == "bold") state.FontWeight = 700;
  else if (v == "normal") state.FontWeight = 400;
  else if (TryParseLength(v, number)) state.FontWeight = RoundHalfEven(number);
  v = value("font-style");
  if (!v.empty()) state.Italic = v == "italic" || v == "oblique";
  v = value("letter-spacing");
  if (v == "normal") state.LetterSpacing = 0;
  else if (TryParseLength(v, number)) state.LetterSpacing = number;
  v = LowerCaseAscii(value("baseline-shift"));
  if (!v.empty()) {
    // Negative moves up, so the sign of the written value is turned round. At font size 20,
    // "super" gives -8, "sub" gives 4 and "50%" gives -10.
    if (v == "super") state.BaselineShift = -0.4f * state.FontSize;
    else if (v == "sub") state.BaselineShift = 0.2f * state.FontSize;
    else if (v.size() > 1 && v.back() == '%')
      state.BaselineShift = static_cast<float>(-static_cast<double>(ParseLength(std::string_view(v).substr(0, v.size() - 1))) / 100.0 * state.FontSize);
    else if (v != "baseline") state.BaselineShift = -ParseLength(v);
  }
  v = LowerCaseAscii(value("dominant-baseline"));
  if (!v.empty()) {
    // Numbers the keywords for the text code; an unknown keyword resets to 0 instead of keeping
    // the inherited value.
    if (v == "hanging") state.DominantBaseline = 1;
    else if (v == "middle") state.DominantBaseline = 2;
    else if (v == "central") state.DominantBaseline = 3;
    else if (v == "mathematical") state.DominantBaseline = 4;
    else if (v == "ideographic") state.DominantBaseline = 5;
    else if (v == "text-before-edge" || v == "text-top") state.DominantBaseline = 6;
    else if (v == "text-after-edge" || v == "text-bottom") state.DominantBaseline = 7;
    else state.DominantBaseline = 0;
  }
  v = value("text-anchor");
  if (v == "middle") state.TextAnchor = 2;
  else if (v == "end") state.TextAnchor = 1;
  else if (v == "start") state.TextAnchor = 0;
  v = LowerCaseAscii(value("text-decoration"));
  if (!v.empty()) {
    // Several lines can be combined: "underline overline" gives 3. The set replaces the inherited
    // one, and "none" clears it.
    int32_t bits = 0;
    if (v != "none") {
      if (v.find("underline") != std::string::npos) bits |= 1;
      if (v.find("overline") != std::string::npos) bits |= 2;
      if (v.find("line-through") != std::string::npos) bits |= 4;
    }
    state.Decorations = bits;
  }
  v = value("fill-rule");
  if (v == "evenodd") state.EvenOdd = true;
  else if (v == "nonzero") state.EvenOdd = false;
  v = LowerCaseAscii(TrimSvg(value("paint-order")));
  if (!v.empty()) {
    if (v == "normal") {
      state.StrokeFirst = false;
    } else {
      const size_t stroke = v.find("stroke"), fill = v.find("fill");
      // The stroke goes first if it is named before fill or without it. "stroke" gives true, while
      // "fill stroke" and "markers" give false.
      state.StrokeFirst = stroke != std::string::npos && (fill == std::string::npos || stroke < fill);
    }
  }
  // Sets all three markers at once; the single properties below can then replace or clear each
  // one.
  v = value("marker");
  if (v == "none") state.MarkerStart.clear(), state.MarkerMid.clear(), state.MarkerEnd.clear();
  else if (!v.empty()) state.MarkerStart = state.MarkerMid = state.MarkerEnd = v;
  auto marker = [&](const char* name, std::string& field) {
    const std::string m = value(name);
    if (m == "none") field.clear();
    else if (!m.empty()) field = m;
  };
  marker("marker-start", state.MarkerStart);
  marker("marker-mid", state.MarkerMid);
  marker("marker-end", state.MarkerEnd);
  v = element->GetAttribute("space");
  if (v == "preserve") state.PreserveSpace = true;
  else if (v == "default") state.PreserveSpace = false;
  // An unknown mode matches nothing and leaves the 0 set at the top, which is normal.
  v = value("mix-blend-mode");
  for (uint8_t k = 0; k < 16; ++k)
    if (v == kBlendModes[k]) state.BlendMode = k;
}

}  // namespace tavra
