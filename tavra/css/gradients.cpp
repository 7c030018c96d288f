/*
 * Turns one CSS value token into an image: none, a url or a gradient. ParseCssImage tries these in
 * that order and hands function tokens to ParseGradient, which splits the arguments at commas. The
 * first group is tried as a prelude for the gradient's family; if it is none, the same group is
 * read as the first colour stop. The small parsers share an index by reference and move it past
 * what they read, and a prelude counts only when the index ends at the group's size. The prelude
 * parsers write to the gradient only after that check.
 */
#include "tavra/css/gradients.h"

#include <utility>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tavra/css/cssparser.h"
#include "tavra/css/keywords.h"

namespace tavra {

namespace {

using TGroup = TTavraCssTokenRefs;

// Stops and hints may lie before the start of the line, so negative lengths pass here; radii add
// kLengthNonNegative.
constexpr int32_t kStopFlags = kLengthDimensions | kLengthPercentages;
constexpr int32_t kRadiusFlags = kLengthDimensions | kLengthPercentages | kLengthNonNegative;

// Gives an empty string past the end or for a token that is no identifier, so callers can compare
// words without a bounds check.
std::string Keyword(const TGroup& tokens, size_t index) {
  const TTavraCssToken* t = index < tokens.size() ? tokens[index] : nullptr;
  if (!t || t->Kind != kCssIdent) return "";
  return LowerCaseAscii(t->Value);
}

// The null returned past the end is refused by ParseKeyword, ParseLength and ParseAngle, which
// lets the parsers look ahead freely.
const TTavraCssToken* At(const TGroup& tokens, size_t index) { return index < tokens.size() ? tokens[index] : nullptr; }

// Reads "in <space>" and, for spaces 12 and up, an optional "<method> hue". "in hsl longer hue"
// gives space 12, hue 2 and moves index by 4. On failure index stays, but space and hue are
// already reset to 8 (oklab) and 1 (shorter).
bool ParseInterpolationMethod(const TGroup& tokens, size_t& index, uint8_t& space, uint8_t& hue) {
  space = 8;
  hue = 1;
  int32_t value = 0;
  if (Keyword(tokens, index) != "in" || !ParseKeyword(At(tokens, index + 1), value, kGradientColorSpaces, 1))
    return false;
  space = static_cast<uint8_t>(value);
  index += 2;
  int32_t method = 0;
  // A method without the word "hue" is left unread, so the caller's end check then rejects the
  // prelude.
  if (space >= 12 && ParseKeyword(At(tokens, index), method, kGradientHueMethods, 1) &&
      Keyword(tokens, index + 1) == "hue") {
    hue = static_cast<uint8_t>(method);
    index += 2;
  }
  return true;
}

// Reads an angle, "to" a side or "to" a corner. A side becomes an angle; a corner sets two flag
// bits and leaves angle alone, as "to top left" gives 1 | 4 = 5. Index moves only on success.
bool ParseLinearDirection(const TGroup& tokens, size_t& index, float& angle, uint32_t& flags) {
  flags = 0;
  float degrees = 0;
  if (ParseAngle(At(tokens, index), degrees, false)) {
    angle = degrees;
    index += 1;
    return true;
  }
  auto side = [](const std::string& k) { return k == "left" || k == "right" || k == "top" || k == "bottom"; };
  std::string first = Keyword(tokens, index + 1);
  if (Keyword(tokens, index) != "to" || !side(first)) return false;
  std::string second = Keyword(tokens, index + 2);
  // The word after one side may begin an interpolation method, so it is left for the caller.
  if (!side(second)) {
    angle = first == "top" ? 0 : first == "bottom" ? 180 : first == "left" ? 270 : 90;
    index += 2;
    return true;
  }
  // Puts the horizontal word first, so both word orders share one check. "to left right" and "to
  // top bottom" still fail it.
  if (first == "top" || first == "bottom") std::swap(first, second);
  if ((first != "left" && first != "right") || (second != "top" && second != "bottom")) return false;
  flags = (first == "left" ? kGradientLeft : kGradientRight) | (second == "top" ? kGradientTop : kGradientBottom);
  index += 3;
  return true;
}

// Direction and interpolation method may come in either order, and one of them is enough. With a
// method alone the angle stays 180.
bool ParseLinearPrelude(const TGroup& tokens, TTavraGradient& g) {
  float angle = 180;
  uint32_t flags = 0;
  uint8_t space = 8, hue = 1;
  size_t index = 0;
  if (ParseLinearDirection(tokens, index, angle, flags)) {
    size_t after = index;
    if (ParseInterpolationMethod(tokens, after, space, hue)) index = after;
  } else if (ParseInterpolationMethod(tokens, index, space, hue)) {
    size_t after = index;
    if (ParseLinearDirection(tokens, after, angle, flags)) index = after;
  } else {
    return false;
  }
  if (index != tokens.size()) return false;
  g.Angle = angle;
  g.Flags = flags;
  g.ColorSpace = space;
  g.HueMethod = hue;
  return true;
}

// Records each axis as a flag: keywords as a side or centre bit, anything else as a length bit
// plus the stored length. "left 20px" gives 1 | 128 = 129 with PositionY 20px. The flags replace
// those already in g.
bool ParseGradientPosition(const TGroup& tokens, size_t& index, TTavraGradient& g) {
  int64_t i = static_cast<int64_t>(index);
  TTavraCssLength x, y;
  if (!ParsePosition(tokens, i, x, y, false)) return false;
  uint32_t flags = 0;
  g.PositionX = MakeKeywordLength(0);
  g.PositionY = MakeKeywordLength(0);
  if (x.IsKeyword()) {
    flags |= x.Keyword == 0 ? kGradientLeft : x.Keyword == 1 ? kGradientRight : kGradientCenterX;
  } else {
    flags |= kGradientLengthX;
    g.PositionX = x;
  }
  if (y.IsKeyword()) {
    flags |= y.Keyword == 2 ? kGradientTop : y.Keyword == 3 ? kGradientBottom : kGradientCenterY;
  } else {
    flags |= kGradientLengthY;
    g.PositionY = y;
  }
  g.Flags = flags;
  index = static_cast<size_t>(i);
  return true;
}

// Serves conic preludes too. Index stays on "at" when the position fails, so the caller's end
// check refuses the group.
bool ParseRadialAt(const TGroup& tokens, size_t& index, TTavraGradient& g) {
  if (Keyword(tokens, index) != "at") return false;
  size_t after = index + 1;
  if (!ParseGradientPosition(tokens, after, g)) return false;
  index = after;
  return true;
}

bool ParseRadialShape(const TGroup& tokens, size_t& index, TTavraGradient& g) {
  int32_t shape = 0;
  if (!ParseKeyword(At(tokens, index), shape, "circle;ellipse", 1)) return false;
  g.Shape = static_cast<uint8_t>(shape);
  index += 1;
  return true;
}

// Takes a size keyword, two radii or one radius. Explicit radii set Size to 0, and a single one
// leaves RadiusY in its keyword form, which ParseRadialPrelude reads as not given.
bool ParseRadialSize(const TGroup& tokens, size_t& index, TTavraGradient& g) {
  int32_t size = 0;
  if (ParseKeyword(At(tokens, index), size, "closest-corner;closest-side;farthest-corner;farthest-side", 1)) {
    g.Size = static_cast<uint8_t>(size);
    index += 1;
    return true;
  }
  TTavraCssLength rx, ry;
  // Two radii are tried before one, or the second of "40px 20px" would be left over.
  if (ParseLength(At(tokens, index), rx, kRadiusFlags) && ParseLength(At(tokens, index + 1), ry, kRadiusFlags)) {
    g.Size = 0;
    g.RadiusX = rx;
    g.RadiusY = ry;
    index += 2;
    return true;
  }
  if (ParseLength(At(tokens, index), rx, kLengthDimensions | kLengthNonNegative)) {
    g.Size = 0;
    g.RadiusX = rx;
    index += 1;
    return true;
  }
  return false;
}

// Shape and size may come in either order, and the second of them may be missing, so its result is
// not checked.
bool ParseRadialShapeAndSize(const TGroup& tokens, size_t& index, TTavraGradient& g) {
  const size_t start = index;
  if (ParseRadialShape(tokens, index, g)) {
    ParseRadialSize(tokens, index, g);
    return true;
  }
  index = start;
  if (ParseRadialSize(tokens, index, g)) {
    ParseRadialShape(tokens, index, g);
    return true;
  }
  index = start;
  return false;
}

bool ParseRadialPrelude(const TGroup& tokens, TTavraGradient& g) {
  if (tokens.empty()) return false;
  TTavraGradient scratch(g.Kind);
  // Zero means no shape was written, which the default of 2 could not show; the shape is then
  // worked out from the radii below.
  scratch.Shape = 0;
  scratch.Flags = 0;
  bool positioned = false;
  size_t index = 0;
  uint8_t space = 8, hue = 1;
  auto shapeSizeAt = [&](size_t& i) {
    ParseRadialShapeAndSize(tokens, i, scratch);
    positioned = ParseRadialAt(tokens, i, scratch);
  };
  if (ParseInterpolationMethod(tokens, index, space, hue)) {
    shapeSizeAt(index);
  } else {
    index = 0;
    shapeSizeAt(index);
    size_t after = index;
    if (ParseInterpolationMethod(tokens, after, space, hue)) index = after;
  }
  if (index != tokens.size()) return false;
  const bool hasX = !scratch.RadiusX.IsKeyword(), hasY = !scratch.RadiusY.IsKeyword();
  // An ellipse needs both radii or none, while a circle takes one radius and no percentage.
  if (scratch.Shape == 2 && hasX && !hasY) return false;
  if (scratch.Shape == 1 && hasY) return false;
  if (scratch.Shape == 1 && hasX && scratch.RadiusX.Units == cssUnitsPercentage) return false;
  // "40px" alone makes a circle; "40px 20px", a size keyword or no size makes an ellipse.
  if (scratch.Shape == 0) scratch.Shape = hasX && !hasY ? 1 : 2;
  g.Shape = scratch.Shape;
  g.Size = scratch.Size;
  g.RadiusX = scratch.RadiusX;
  g.RadiusY = scratch.RadiusY;
  g.Flags = positioned ? scratch.Flags : 0;
  g.PositionX = scratch.PositionX;
  g.PositionY = scratch.PositionY;
  g.ColorSpace = space;
  g.HueMethod = hue;
  return true;
}

// Both parts are optional, so nothing is returned. A "from" without a valid angle stays unread and
// fails the caller's end check.
void ParseConicFromAt(const TGroup& tokens, size_t& index, TTavraGradient& g) {
  float angle = 0;
  if (Keyword(tokens, index) == "from" && ParseAngle(At(tokens, index + 1), angle, false)) {
    g.FromAngle = angle;
    index += 2;
  }
  ParseRadialAt(tokens, index, g);
}

bool ParseConicPrelude(const TGroup& tokens, TTavraGradient& g) {
  if (tokens.empty()) return false;
  // Scratch copy: a failed prelude leaves the gradient as it was.
  TTavraGradient scratch(g.Kind);
  // Carries over the centre bits set by ParseGradient, so a prelude without "at" stays centred.
  scratch.Flags = g.Flags;
  size_t index = 0;
  uint8_t space = 8, hue = 1;
  if (ParseInterpolationMethod(tokens, index, space, hue)) {
    ParseConicFromAt(tokens, index, scratch);
  } else {
    index = 0;
    ParseConicFromAt(tokens, index, scratch);
    size_t after = index;
    if (ParseInterpolationMethod(tokens, after, space, hue)) index = after;
  }
  if (index != tokens.size()) return false;
  g.FromAngle = scratch.FromAngle;
  g.Flags = scratch.Flags;
  g.PositionX = scratch.PositionX;
  g.PositionY = scratch.PositionY;
  g.ColorSpace = space;
  g.HueMethod = hue;
  return true;
}

// Reads a colour and up to two positions. "red 10% 30%" adds two red stops, at 10% and 30%. Stops
// are added after the whole group has parsed, so a refused group adds none.
bool ParseColorStop(const TGroup& group, TTavraGradient& g, bool conic) {
  if (group.empty() || group.size() > 3) return false;
  TTavraWebColor color;
  if (!ParseColor(group[0], color)) return false;
  auto position = [&](const TTavraCssToken* t, TTavraGradientColorStop& stop) {
    if (conic) {
      if (!ParseAngle(t, stop.Angle, true)) return false;
      stop.HasAngle = true;
    } else {
      if (!ParseLength(t, stop.Length, kStopFlags)) return false;
      stop.HasLength = true;
    }
    return true;
  };
  TTavraGradientColorStop first, second;
  first.Color = second.Color = color;
  if (group.size() >= 2 && !position(group[1], first)) return false;
  if (group.size() == 3 && !position(group[2], second)) return false;
  g.Stops.push_back(first);
  if (group.size() == 3) g.Stops.push_back(second);
  return true;
}

bool ParseColorHint(const TGroup& group, TTavraGradient& g, bool conic) {
  if (group.size() != 1) return false;
  TTavraGradientColorStop hint;
  hint.IsHint = true;
  if (conic) {
    if (!ParseAngle(group[0], hint.Angle, true)) return false;
    hint.HasAngle = true;
  } else {
    if (!ParseLength(group[0], hint.Length, kStopFlags)) return false;
    hint.HasLength = true;
  }
  g.Stops.push_back(hint);
  return true;
}

// Needs a stop at both ends and a stop after each hint: "red, 30%, blue" passes, "red, 30%" and
// two hints in a row fail. A failure can leave earlier stops in g, which ParseGradient then
// discards.
bool ParseColorStopList(const std::vector<TGroup>& groups, size_t first, TTavraGradient& g) {
  const bool conic = g.IsConic();
  if (groups.size() < first + 2) return false;
  if (!ParseColorStop(groups[first], g, conic)) return false;
  for (size_t i = first + 1; i < groups.size(); ++i) {
    if (ParseColorHint(groups[i], g, conic)) {
      if (++i >= groups.size()) return false;
    }
    if (!ParseColorStop(groups[i], g, conic)) return false;
  }
  return true;
}

}  // namespace

TTavraGradient::TTavraGradient(int32_t kind)
    : Kind(kind), PositionX(MakeKeywordLength(0)), PositionY(MakeKeywordLength(0)),
      RadiusX(MakeKeywordLength(0)), RadiusY(MakeKeywordLength(0)) {}

bool TTavraGradient::IsLinear() const {
  return Kind == psid_linear_gradient || Kind == psid_repeating_linear_gradient;
}
bool TTavraGradient::IsRadial() const {
  return Kind == psid_radial_gradient || Kind == psid_repeating_radial_gradient;
}
bool TTavraGradient::IsConic() const { return Kind == psid_conic_gradient || Kind == psid_repeating_conic_gradient; }

// A url image with empty text and a gradient without stops also count as none.
bool TTavraImage::IsNone() const {
  if (Kind == ikUrl) return Url.empty();
  if (Kind == ikGradient) return !Gradient || Gradient->IsEmpty();
  return true;
}

std::unique_ptr<TTavraGradient> ParseGradient(const TTavraCssToken* token) {
  if (!token || token->Kind != kCssFunctionBlock) return nullptr;
  const int32_t kind = StringToId(LowerCaseAscii(token->Value));
  auto g = std::make_unique<TTavraGradient>(kind);
  if (!g->IsLinear() && !g->IsRadial() && !g->IsConic()) return nullptr;
  // Radial and conic gradients start out centred, which holds when there is no prelude.
  if (!g->IsLinear()) g->Flags = kGradientCenterX | kGradientCenterY;
  const std::vector<TGroup> groups = SplitTokensAtCommas(token->Children);
  if (groups.empty()) return nullptr;
  bool prelude = false;
  if (g->IsLinear()) prelude = ParseLinearPrelude(groups[0], *g);
  else if (g->IsRadial()) prelude = ParseRadialPrelude(groups[0], *g);
  else prelude = ParseConicPrelude(groups[0], *g);
  // Without a prelude the first group must itself be a colour stop, so a misspelt prelude makes
  // the whole gradient fail here.
  if (!ParseColorStopList(groups, prelude ? 1 : 0, *g)) return nullptr;
  return g;
}

std::unique_ptr<TTavraImage> ParseCssImage(const TTavraCssToken* token) {
  if (!token) return nullptr;
  auto image = std::make_unique<TTavraImage>();
  if (token->Kind == kCssIdent && token->Value.size() == 4 && SameTextAscii(token->Value, "none")) return image;
  std::string url;
  if (ParseUrlToken(token, url)) {
    image->Kind = TTavraImage::ikUrl;
    image->Url = std::move(url);
    return image;
  }
  if (auto g = ParseGradient(token)) {
    image->Kind = TTavraImage::ikGradient;
    image->Gradient = std::move(g);
    return image;
  }
  return nullptr;
}

}  // namespace tavra
