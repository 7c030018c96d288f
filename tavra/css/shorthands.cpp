/*
 * Turns shorthand declarations such as border, font, flex or background into the longhand values a
 * style stores. RegisterShorthandReaders is the way in: it sets up the keyword tables, records
 * which longhands belong to which shorthands, then ties a reader to each property id. A reader
 * receives the style and one declaration, sorts its tokens into local variables, and returns false
 * when they do not fit. Most readers store only after the whole declaration has parsed, so a
 * rejected one leaves the style as it was. Longhands the author left out usually get a default,
 * which resets earlier values. Factories such as SideLengths and BorderLine build readers that
 * differ only in ids and flags.
 */
#include "tavra/css/shorthands.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tavra/css/computed.h"
#include "tavra/css/cssparser.h"
#include "tavra/css/keywords.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

using TInput = TTavraDeclarationInput;

// Ties one reader to several ids, which suits a reader that looks at the declaration's id to
// decide what to store.
void Register(std::initializer_list<int32_t> ids, const TTavraPropertyReader& reader) {
  for (int32_t id : ids) RegisterPropertyReader(id, reader);
}

// Accepts a null token and answers false, so callers can pass the result of a lookup that found
// nothing.
bool IsIdent(const TTavraCssToken* t, std::string_view word) {
  return t && t->Kind == kCssIdent && TokenText(t) == word;
}

// Takes the half-open range [begin, end) and needs begin <= end <= tokens.size(). begin equal to
// the size is valid and gives an empty slice, as happens when a slash is the last token. Only the
// pointers are copied, so the slice must not outlive the list that owns the tokens.
TTavraCssTokenRefs Slice(const TTavraCssTokenRefs& tokens, size_t begin, size_t end) {
  return TTavraCssTokenRefs(tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                            tokens.begin() + static_cast<std::ptrdiff_t>(end));
}

// Position of the first top-level delimiter c, or the size when there is none.
size_t FindDelimiter(const TTavraCssTokenRefs& tokens, char c) {
  size_t i = 0;
  while (i < tokens.size() && !IsDelimiter(tokens[i], c)) ++i;
  return i;
}

// Makes tokens the caller owns out of borrowed ones, for when part of a declaration has to be
// handed on as a list of its own.
TTavraCssTokenList CopyRefs(const TTavraCssTokenRefs& tokens) {
  TTavraCssTokenList copy;
  copy.reserve(tokens.size());
  for (const TTavraCssToken* t : tokens) copy.push_back(CopyCssToken(t));
  return copy;
}

// Box sides: 1 to 4 values to four consecutive ids.

TTavraPropertyReader SideLengths(int32_t first, int32_t flags, std::string_view list) {
  // The lambda keeps list as a string_view, which does not own its characters, so the keyword text
  // passed in has to live as long as the registered reader.
  return [first, flags, list](TTavraStyle& style, const TInput& in) {
    TTavraCssLength values[4];
    const int32_t count = ParseLengths(RefsOf(in.Tokens), values, flags, list);
    if (count == 0) return false;
    // Only the first id is passed, so the ids of the four sides must stay next to each other. The
    // count goes along because one to four values may have been written and the rest of the array
    // is not input.
    SetFourSides(style, first, values, count, in.Important);
    return true;
  };
}

bool ReadBorderWidths(TTavraStyle& style, const TInput& in) {
  TTavraCssLength values[4];
  const int32_t count = ParseBorderWidths(RefsOf(in.Tokens), values);
  if (count == 0) return false;
  SetFourSides(style, psid_border_top_width, values, count, in.Important);
  return true;
}

bool ReadBorderStyles(TTavraStyle& style, const TInput& in) {
  int32_t values[4];
  const int32_t count = ParseKeywords(RefsOf(in.Tokens), values, kBorderStyleKeywords);
  if (count == 0) return false;
  SetFourSides(style, psid_border_top_style, values, count, in.Important);
  return true;
}

bool ReadBorderColors(TTavraStyle& style, const TInput& in) {
  TTavraWebColor values[4];
  const int32_t count = ParseColors(RefsOf(in.Tokens), values);
  if (count == 0) return false;
  // Widths, styles and colours are three separate runs of four ids, each addressed through its top
  // side.
  SetFourSides(style, psid_border_top_color, values, count, in.Important);
  return true;
}

// Border lines: a width, a style and a colour in any order, each at most once.
struct TBorderParts {
  // These defaults stand in for whatever the declaration omits: "border: solid" still gets a width
  // of 3px and the current colour. Style 0 is an index into kBorderStyleKeywords.
  TTavraCssLength Width = MakeCssLength(cssUnitsPx, 3);
  int32_t Style = 0;
  TTavraWebColor Color = CurrentColorValue();
};

bool ParseBorderParts(const TTavraCssTokenList& tokens, TBorderParts& parts) {
  // Parsing goes into a local copy so that parts stays untouched when a later token is rejected.
  TBorderParts read;
  bool haveWidth = false, haveStyle = false, haveColor = false;
  for (const auto& t : tokens) {
    // Each token takes the first free slot that accepts it. With "solid 1px", solid fails as a
    // width and becomes the style, then 1px becomes the width. In "1px 2px" the width slot is
    // already taken when 2px arrives, neither other slot accepts it, and the declaration fails. An
    // empty list passes and yields the defaults.
    if (!haveWidth && ParseBorderWidth(t.get(), read.Width)) haveWidth = true;
    else if (!haveStyle && ParseKeyword(t.get(), read.Style, kBorderStyleKeywords)) haveStyle = true;
    else if (!haveColor && ParseColor(t.get(), read.Color)) haveColor = true;
    else return false;
  }
  parts = read;
  return true;
}

bool ReadBorder(TTavraStyle& style, const TInput& in) {
  TBorderParts parts;
  if (!ParseBorderParts(in.Tokens, parts)) return false;
  const bool imp = in.Important;
  // All twelve longhands are written even if only one part was given, so "border: red" also resets
  // the widths and styles of every side.
  for (int32_t id : {psid_border_left_width, psid_border_right_width, psid_border_top_width, psid_border_bottom_width})
    style.AddValue(id, MakeLengthValue(parts.Width, imp));
  for (int32_t id : {psid_border_left_style, psid_border_right_style, psid_border_top_style, psid_border_bottom_style})
    style.AddValue(id, MakeKeywordValue(parts.Style, imp));
  for (int32_t id : {psid_border_left_color, psid_border_right_color, psid_border_top_color, psid_border_bottom_color})
    style.AddValue(id, MakeColorValue(parts.Color, imp));
  return true;
}

// Builds the reader for a single line, used for each border side and for the outline. The three
// ids are passed one by one because width, style and colour of one side are not neighbours in the
// id order.
TTavraPropertyReader BorderLine(int32_t widthId, int32_t styleId, int32_t colorId) {
  return [widthId, styleId, colorId](TTavraStyle& style, const TInput& in) {
    TBorderParts parts;
    if (!ParseBorderParts(in.Tokens, parts)) return false;
    style.AddValue(widthId, MakeLengthValue(parts.Width, in.Important));
    style.AddValue(styleId, MakeKeywordValue(parts.Style, in.Important));
    style.AddValue(colorId, MakeColorValue(parts.Color, in.Important));
    return true;
  };
}

// Corner radii.

constexpr int32_t kRadiusFlags = kLengthDimensions | kLengthPercentages | kLengthNonNegative;

// Reads horizontal radii before an optional slash and vertical radii after it. The two halves are
// counted and spread over the corners independently: "10px 20px / 5px" gives xCount 2 and yCount
// 1.
bool ReadBorderRadius(TTavraStyle& style, const TInput& in) {
  const TTavraCssTokenRefs tokens = RefsOf(in.Tokens);
  const size_t slash = FindDelimiter(tokens, '/');
  TTavraCssLength x[4], y[4];
  int32_t xCount, yCount;
  if (slash == tokens.size()) {
    xCount = ParseLengths(tokens, x, kRadiusFlags);
    if (xCount == 0) return false;
    // Without a slash the corners are circular, so the vertical radii take the same values and the
    // same count.
    std::copy(std::begin(x), std::end(x), std::begin(y));
    yCount = xCount;
  } else {
    xCount = ParseLengths(Slice(tokens, 0, slash), x, kRadiusFlags);
    yCount = ParseLengths(Slice(tokens, slash + 1, tokens.size()), y, kRadiusFlags);
    // Both halves are checked before either is stored, so a bad vertical half cannot leave only
    // the horizontal radii changed.
    if (xCount == 0 || yCount == 0) return false;
  }
  SetFourSides(style, psid_border_top_left_radius_x, x, xCount, in.Important);
  SetFourSides(style, psid_border_top_left_radius_y, y, yCount, in.Important);
  return true;
}

// Builds a reader for properties made of a horizontal and a vertical length, stored under two ids.
// Corner radii and border spacing use it with different flags.
TTavraPropertyReader LengthPair(int32_t xId, int32_t yId, int32_t flags) {
  return [xId, yId, flags](TTavraStyle& style, const TInput& in) {
    TTavraCssLength x, y;
    if (!ParseLengthPair(RefsOf(in.Tokens), x, y, flags)) return false;
    style.AddValue(xId, MakeLengthValue(x, in.Important));
    style.AddValue(yId, MakeLengthValue(y, in.Important));
    return true;
  };
}

// list-style: a type, a position and an image in any order, with none counted apart.
bool ReadListStyle(TTavraStyle& style, const TInput& in) {
  const std::string_view typeList = KeywordListOf(psid_list_style_type);
  const std::string_view positionList = KeywordListOf(psid_list_style_position);
  // type and position start as indexes into their keyword lists and are stored as they stand if
  // the declaration does not name them.
  int32_t type = 2, position = 1, nones = 0;
  std::string image;
  bool haveType = false, havePosition = false, haveImage = false;
  for (const auto& token : in.Tokens) {
    const TTavraCssToken* t = token.get();
    // The word none could mean the type or the image, so it is only counted here and settled after
    // the loop, once it is known which of the two was given. The test has to come before the type
    // keywords, or none would be taken as a type at once.
    if (IsIdent(t, "none")) ++nones;
    else if (!haveType && ParseKeyword(t, type, typeList)) haveType = true;
    else if (!havePosition && ParseKeyword(t, position, positionList)) havePosition = true;
    else if (!haveImage && ParseListStyleImage(t, image)) haveImage = true;
    else return false;
  }
  // A single none goes to the type if no type was named, so "none url(a.png)" keeps the image and
  // has type 0. In "none square" the type is taken, so none refers to the image, which is already
  // empty. With both a type and an image present nothing is left for none to describe, and the
  // declaration fails.
  if (nones == 1) {
    if (!haveType) type = 0;
    else if (haveImage) return false;
  } else if (nones == 2) {
    // Two nones cover both type and image, so neither may also be given explicitly.
    if (haveType || haveImage) return false;
    type = 0;
  } else if (nones > 2) {
    return false;
  }
  style.AddValue(psid_list_style_type, MakeKeywordValue(type, in.Important));
  style.AddValue(psid_list_style_position, MakeKeywordValue(position, in.Important));
  style.AddValue(psid_list_style_image, MakeStringValue(std::move(image), in.Important));
  // The base URL of the declaration is stored next to the image, as a longhand of its own.
  style.AddValue(psid_list_style_image_baseurl, MakeStringValue(in.BaseUrl, in.Important));
  return true;
}

// font: [style || variant || weight]{0,3} size [/ line-height] family, or a system font.
bool ReadFont(TTavraStyle& style, const TInput& in) {
  int32_t fontStyle = 0, variant = 0;
  // Everything before the size is optional, and all six longhands are stored at the end, so these
  // values reset whatever the declaration does not mention. "12px serif" therefore also resets
  // style, variant, weight and line height.
  TTavraCssLength weight = MakeKeywordLength(0);
  TTavraCssLength size = MakeKeywordLength(kFontSizeMedium);
  TTavraCssLength lineHeight = MakeKeywordLength(0);
  std::string family;
  const TTavraCssTokenRefs tokens = RefsOf(in.Tokens);
  const TTavraCssToken* only = tokens.size() == 1 ? tokens[0] : nullptr;
  // A lone identifier or string that names a system font goes into the family as written, and the
  // other five longhands keep their defaults. Any other single token goes through the normal path.
  if (only && (only->Kind == kCssIdent || only->Kind == kCssString) &&
      InKeywordList(only->Value, kSystemFontKeywords, ';')) {
    family = only->Value;
  } else {
    size_t i = 0;
    bool haveStyle = false, haveVariant = false, haveWeight = false;
    // Walks over at most three leading words and stops at the first that is none of them, leaving
    // i on the size. For the tokens italic, bold, 12px, /, 1.5, serif it stops at i = 2, the slash
    // is found at 3, the line height at 4, and the family starts at 5.
    for (; i < 3 && i < tokens.size(); ++i) {
      const TTavraCssToken* t = tokens[i];
      // normal is valid for style, variant and weight alike and equals their defaults, so it uses
      // up one of the three places without marking any of them as given.
      if (IsIdent(t, "normal")) continue;
      if (!haveStyle && (IsIdent(t, "italic") || IsIdent(t, "oblique"))) {
        // italic and oblique are stored as the same value.
        fontStyle = 1;
        haveStyle = true;
      } else if (!haveVariant && ParseKeyword(t, variant, kFontVariantKeywords)) {
        // Keyword indexes above 1 collapse to 1, so the stored variant is either 0 or 1.
        variant = std::min(variant, 1);
        haveVariant = true;
      } else if (!haveWeight && ParseFontWeight(t, weight)) {
        haveWeight = true;
      } else {
        break;
      }
    }
    // i may equal the token count by now, for instance when all tokens were leading words, so this
    // and the next lookups go through RefAt instead of indexing directly.
    if (!ParseLength(RefAt(tokens, static_cast<int64_t>(i)), size,
                     kLengthDimensions | kLengthPercentages | kLengthNonNegative, kFontSizeKeywords))
      return false;
    ++i;
    if (IsDelimiter(RefAt(tokens, static_cast<int64_t>(i)), '/')) {
      // Unlike the size, a line height may be a plain number such as 1.5, and it may be negative
      // as far as these flags go. Once a slash is present a valid line height must follow it.
      if (!ParseLength(RefAt(tokens, static_cast<int64_t>(i) + 1), lineHeight,
                       kLengthDimensions | kLengthPercentages | kLengthNumbers, kNormalKeyword))
        return false;
      i += 2;
    }
    // The family is required and takes the rest of the list, starting at i.
    if (!ParseFontFamily(tokens, static_cast<int64_t>(i), family)) return false;
  }
  const bool imp = in.Important;
  style.AddValue(psid_font_style, MakeKeywordValue(fontStyle, imp));
  style.AddValue(psid_font_variant, MakeKeywordValue(variant, imp));
  style.AddValue(psid_font_weight, MakeLengthValue(weight, imp));
  style.AddValue(psid_font_size, MakeLengthValue(size, imp));
  style.AddValue(psid_line_height, MakeLengthValue(lineHeight, imp));
  style.AddValue(psid_font_family, MakeStringValue(std::move(family), imp));
  return true;
}

// text-decoration stores as it reads; what it did not read falls back after the line.
bool ReadTextDecoration(TTavraStyle& style, const TInput& in) {
  const bool imp = in.Important;
  // Stored before any token is read, so a declaration that names no line, such as
  // "text-decoration: red", still clears an earlier one.
  style.AddValue(psid_text_decoration_line, MakeKeywordValue(0, imp));
  bool haveColor = false, haveThickness = false, haveStyle = false, lineGiven = false, anyLineToken = false;
  int32_t bits = 0;
  for (const auto& token : in.Tokens) {
    const TTavraCssToken* t = token.get();
    TTavraWebColor color;
    TTavraCssLength thickness;
    int32_t decorationStyle;
    // The order of the tests decides the meaning: whatever is not a colour, a thickness or a
    // decoration style counts as a line token. There is no check for repeats, so a second colour
    // is simply stored again.
    if (ParseDecorationColor(t, color)) {
      style.AddValue(psid_text_decoration_color, MakeColorValue(color, imp));
      haveColor = true;
    } else if (ParseLength(t, thickness, kLengthDimensions | kLengthPercentages | kLengthNonNegative,
                           kDecorationThicknessKeywords)) {
      style.AddValue(psid_text_decoration_thickness, MakeLengthValue(thickness, imp));
      haveThickness = true;
    } else if (t->Kind == kCssIdent && ParseKeyword(t, decorationStyle, kDecorationStyleKeywords)) {
      style.AddValue(psid_text_decoration_style, MakeKeywordValue(decorationStyle, imp));
      haveStyle = true;
    } else {
      // Set even for tokens that turn out to name no line, which makes the line value be stored
      // once more after the loop with whatever bits were collected.
      anyLineToken = true;
      if (t->Kind != kCssIdent) continue;
      const int32_t p = KeywordIndex(TokenText(t), kDecorationLineKeywords, -1, ';');
      // Index 0 of the line keywords and unknown words (-1) add no bit. Index p sets bit p - 1, so
      // indexes 1 and 3 together give 1 | 4 = 5.
      if (p > 0) {
        bits |= 1 << (p - 1);
        lineGiven = true;
      }
    }
  }
  if (anyLineToken) style.AddValue(psid_text_decoration_line, MakeKeywordValue(bits, imp));
  // Parts that were not given depend on the line: if a line keyword was found they are reset to
  // their defaults (current colour, thickness keyword 0, solid), otherwise they are set to
  // inherit.
  if (!haveColor)
    style.AddValue(psid_text_decoration_color,
                   lineGiven ? MakeColorValue(CurrentColorValue(), imp) : MakeInheritValue(imp));
  if (!haveThickness)
    style.AddValue(psid_text_decoration_thickness,
                   lineGiven ? MakeLengthValue(MakeKeywordLength(0), imp) : MakeInheritValue(imp));
  if (!haveStyle)
    style.AddValue(psid_text_decoration_style,
                   lineGiven ? MakeKeywordValue(kTextDecorationStyleSolid, imp) : MakeInheritValue(imp));
  return true;
}

// Separates colours from everything else. The remaining words are joined with single spaces into
// one string, so "filled red dot" stores the colour red and the style "filled dot". A part that
// does not occur is not stored, and its earlier value is left alone.
bool ReadTextEmphasis(TTavraStyle& style, const TInput& in) {
  std::string words;
  bool any = false;
  for (const auto& token : in.Tokens) {
    TTavraWebColor color;
    if (ParseDecorationColor(token.get(), color)) {
      style.AddValue(psid_text_emphasis_color, MakeColorValue(color, in.Important));
    } else if (token->Kind != kCssWhitespace) {
      if (any) words += ' ';
      words += token->Value;
      any = true;
    }
  }
  if (any) style.AddValue(psid_text_emphasis_style, MakeStringValue(std::move(words), in.Important));
  return true;
}

// flex: grow, shrink and basis from one to three tokens.
bool ReadFlex(TTavraStyle& style, const TInput& in) {
  const TTavraCssTokenRefs t = RefsOf(in.Tokens);
  auto number = [&](size_t i, float& out) {
    // Written as !(x >= 0) so that NaN is refused along with negative numbers.
    if (t[i]->Kind != kCssNumber || !(t[i]->Number >= 0)) return false;
    out = t[i]->Number;
    return true;
  };
  auto basisAt = [&](size_t i, TTavraCssLength& out) {
    return ParseLength(t[i], out, kLengthDimensions | kLengthPercentages | kLengthNonNegative, kFlexBasisKeywords);
  };
  // These are the values for parts left out of a numeric or length form: "flex: 2" becomes 2 1 0%
  // and "flex: 10px" becomes 1 1 10px. a, b and l are scratch variables, since a form may match
  // its first token and then fail on the second. The results are assigned only when a whole form
  // fits.
  float grow = 1, shrink = 1, a = 0, b = 0;
  TTavraCssLength basis = MakeCssLength(cssUnitsPercentage, 0), l;
  const TTavraCssLength autoBasis = MakeKeywordLength(0);
  switch (t.size()) {
    case 1:
      // The keywords set all three parts: initial gives 0 1 auto, auto gives 1 1 auto, and none
      // gives 0 0 auto. They are tested before numbers and lengths.
      if (IsIdent(t[0], "initial")) grow = 0, basis = autoBasis;
      else if (IsIdent(t[0], "auto")) basis = autoBasis;
      else if (IsIdent(t[0], "none")) grow = 0, shrink = 0, basis = autoBasis;
      else if (number(0, a)) grow = a;
      else if (basisAt(0, l)) basis = l;
      else return false;
      break;
    case 2:
      // Two numbers are grow and shrink. With one number and one length the number is grow in
      // either order, and shrink stays 1.
      if (number(0, a) && number(1, b)) grow = a, shrink = b;
      else if (number(0, a) && basisAt(1, l)) grow = a, basis = l;
      else if (basisAt(0, l) && number(1, a)) basis = l, grow = a;
      else return false;
      break;
    case 3:
      // The basis may come first or last but not between the numbers, and the first number is
      // always grow.
      if (number(0, a) && number(1, b) && basisAt(2, l)) grow = a, shrink = b, basis = l;
      else if (basisAt(0, l) && number(1, a) && number(2, b)) basis = l, grow = a, shrink = b;
      else return false;
      break;
    default:
      return false;
  }
  style.AddValue(psid_flex_grow, MakeNumberValue(grow, in.Important));
  style.AddValue(psid_flex_shrink, MakeNumberValue(shrink, in.Important));
  style.AddValue(psid_flex_basis, MakeLengthValue(basis, in.Important));
  return true;
}

bool ReadFlexFlow(TTavraStyle& style, const TInput& in) {
  int32_t direction = 0, wrap = 0;
  bool haveDirection = false, haveWrap = false;
  for (const auto& token : in.Tokens) {
    // Direction and wrap may come in either order. A repeated or unknown word finds no free slot
    // and fails the declaration, and an omitted part is stored as keyword index 0.
    if (!haveDirection && ParseKeyword(token.get(), direction, KeywordListOf(psid_flex_direction)))
      haveDirection = true;
    else if (!haveWrap && ParseKeyword(token.get(), wrap, KeywordListOf(psid_flex_wrap)))
      haveWrap = true;
    else return false;
  }
  style.AddValue(psid_flex_direction, MakeKeywordValue(direction, in.Important));
  style.AddValue(psid_flex_wrap, MakeKeywordValue(wrap, in.Important));
  return true;
}

bool ReadGap(TTavraStyle& style, const TInput& in) {
  TTavraCssLength values[4];
  const int32_t count = ParseLengths(RefsOf(in.Tokens), values,
                                     kLengthDimensions | kLengthPercentages | kLengthNonNegative, kNormalKeyword);
  if (count == 0) return false;
  style.AddValue(psid_row_gap, MakeLengthValue(values[0], in.Important));
  // The row gap is written first. With a single value both gaps use it, because values[1] was not
  // filled.
  style.AddValue(psid_column_gap, MakeLengthValue(values[count > 1 ? 1 : 0], in.Important));
  return true;
}

// grid-column and grid-row hand their halves to the longhand readers.
TTavraPropertyReader GridLines(int32_t startId, int32_t endId) {
  return [startId, endId](TTavraStyle& style, const TInput& in) {
    const TTavraCssTokenRefs tokens = RefsOf(in.Tokens);
    const size_t slash = FindDelimiter(tokens, '/');
    if (slash == tokens.size()) {
      style.AddProperty(startId, in.Tokens, "", in.Important);
      // Without a slash the whole list describes the start line, and the end line is reset to
      // keyword index 0.
      style.AddValue(endId, MakeLengthValue(MakeKeywordLength(0), in.Important));
      return true;
    }
    // A slash needs tokens on both sides, so "/ 3" and "2 /" are refused. For "1 / 3" the slash is
    // at index 1, the start gets 1 and the end gets 3.
    if (slash == 0 || slash + 1 >= tokens.size()) return false;
    style.AddProperty(startId, CopyRefs(Slice(tokens, 0, slash)), "", in.Important);
    style.AddProperty(endId, CopyRefs(Slice(tokens, slash + 1, tokens.size())), "", in.Important);
    return true;
  };
}

// Background layer properties: one entry per comma-separated layer.

bool ReadBackgroundImage(TTavraStyle& style, const TInput& in) {
  TTavraCssTokenList images;
  for (const TTavraCssTokenRefs& layer : SplitTokensAtCommas(in.Tokens)) {
    // An image is exactly one token, since a url or a gradient with its arguments forms a single
    // token. An empty layer fails here as well.
    if (layer.size() != 1) return false;
    images.push_back(CopyCssToken(layer[0]));
  }
  style.AddValue(psid_background_image, MakeTokensValue(std::move(images), in.Important, false));
  style.AddValue(psid_background_image_baseurl, MakeStringValue(in.BaseUrl, in.Important));
  return true;
}

// Serves several properties at once: in.Id selects both the keyword list to match against and the
// longhand that receives the indexes. One bad layer rejects the whole declaration.
bool ReadBackgroundKeywords(TTavraStyle& style, const TInput& in) {
  const std::string_view list = KeywordListOf(in.Id);
  std::vector<int32_t> indexes;
  for (const TTavraCssTokenRefs& layer : SplitTokensAtCommas(in.Tokens)) {
    int32_t index;
    if (layer.size() != 1 || layer[0]->Kind != kCssIdent || !ParseKeyword(layer[0], index, list)) return false;
    indexes.push_back(index);
  }
  style.AddValue(in.Id, MakeIntListValue(std::move(indexes), in.Important));
  return true;
}

bool ReadBackgroundPosition(TTavraStyle& style, const TInput& in) {
  TTavraCssLengthList xs, ys;
  for (const TTavraCssTokenRefs& layer : SplitTokensAtCommas(in.Tokens)) {
    int64_t index = 0;
    TTavraCssLength x, y;
    // ParsePosition moves index past what it used, so index has to end at the layer's size.
    // Otherwise there are leftover tokens and the layer is invalid.
    if (!ParsePosition(layer, index, x, y, true) || index != static_cast<int64_t>(layer.size())) return false;
    xs.push_back(x);
    ys.push_back(y);
  }
  // Both axes get one entry per layer, so entry n of either list belongs to the same layer.
  style.AddValue(psid_background_position_x, MakeLengthListValue(std::move(xs), in.Important));
  style.AddValue(psid_background_position_y, MakeLengthListValue(std::move(ys), in.Important));
  return true;
}

bool ReadBackgroundSize(TTavraStyle& style, const TInput& in) {
  TTavraCssSizeList sizes;
  for (const TTavraCssTokenRefs& layer : SplitTokensAtCommas(in.Tokens)) {
    int64_t index = 0;
    TTavraCssSize size;
    if (!ParseBackgroundSize(layer, index, size) || index != static_cast<int64_t>(layer.size())) return false;
    sizes.push_back(size);
  }
  style.AddValue(psid_background_size, MakeSizeListValue(std::move(sizes), in.Important));
  return true;
}

// Expects a non-null token, as the last test reads it directly. Function names are lower-cased
// first, so gradients match in any letter case.
bool IsBackgroundImage(const TTavraCssToken* t) {
  if (IsIdent(t, "none")) return true;
  std::string url;
  if (ParseUrlToken(t, url)) return true;
  return t->Kind == kCssFunctionBlock && InKeywordList(LowerCaseAscii(t->Value), kGradientFunctions, ';');
}

bool ReadBackground(TTavraStyle& style, const TInput& in) {
  const std::vector<TTavraCssTokenRefs> layers = SplitTokensAtCommas(in.Tokens);
  const std::string_view repeatList = KeywordListOf(psid_background_repeat);
  const std::string_view attachmentList = KeywordListOf(psid_background_attachment);
  // A background without a colour stores transparent, so "background: url(a.png)" also removes an
  // earlier background colour.
  TTavraWebColor color = TransparentColor();
  bool haveColor = false;
  TTavraCssTokenList images;
  TTavraCssLengthList xs, ys;
  TTavraCssSizeList sizes;
  std::vector<int32_t> repeats, attachments, origins, clips;
  for (size_t li = 0; li < layers.size(); ++li) {
    const TTavraCssTokenRefs& layer = layers[li];
    const bool last = li + 1 == layers.size();
    // Each layer starts from fresh defaults, so nothing carries over from the layer before it.
    TTavraCssLength x = MakeCssLength(cssUnitsPercentage, 0), y = x;
    TTavraCssSize size = MakeCssSize(MakeKeywordLength(0), MakeKeywordLength(0));
    int32_t repeat = 0, attachment = 0, origin = 1, clip = 0, boxes = 0;
    TTavraCssTokenPtr image;
    bool havePosition = false, haveRepeat = false, haveAttachment = false;
    int64_t i = 0;
    while (i < static_cast<int64_t>(layer.size())) {
      const TTavraCssToken* t = layer[static_cast<size_t>(i)];
      int32_t box;
      // A colour is accepted only in the last layer. In an earlier one it falls through the other
      // tests and the declaration fails.
      if (last && !haveColor && ParseColor(t, color)) {
        haveColor = true;
        ++i;
      } else if (!image && IsBackgroundImage(t)) {
        image = CopyCssToken(t);
        ++i;
      } else if (!havePosition && ParsePosition(layer, i, x, y, true)) {
        havePosition = true;
        // A size is recognised only right after a position and a slash, as in "0 0 / 50%". After
        // the slash a valid size is required.
        if (IsDelimiter(RefAt(layer, i), '/')) {
          ++i;
          if (!ParseBackgroundSize(layer, i, size)) return false;
        }
      } else if (!haveRepeat && ParseKeyword(t, repeat, repeatList)) {
        haveRepeat = true;
        ++i;
      } else if (!haveAttachment && ParseKeyword(t, attachment, attachmentList)) {
        haveAttachment = true;
        ++i;
      } else if (boxes < 2 && ParseKeyword(t, box, kBoxKeywords)) {
        // One box keyword sets both origin and clip. A second one changes only the clip:
        // "padding-box content-box" ends with origin padding-box and clip content-box.
        if (boxes == 0) origin = box;
        clip = box;
        ++boxes;
        ++i;
      } else {
        return false;
      }
    }
    // Every list must gain one entry per layer, or the layers of the different longhands would no
    // longer line up. For "url(a.png), red" the second layer has only a colour, so it gets a none
    // image and each list has two entries.
    if (!image) image = TTavraCssToken::CreateText(kCssIdent, "none");
    // An identifier without source text gets its value as source, which covers the none token
    // created just above.
    if (image->Source.empty() && image->Kind == kCssIdent) image->Source = image->Value;
    images.push_back(std::move(image));
    xs.push_back(x);
    ys.push_back(y);
    sizes.push_back(size);
    repeats.push_back(repeat);
    attachments.push_back(attachment);
    origins.push_back(origin);
    clips.push_back(clip);
  }
  const bool imp = in.Important;
  style.AddValue(psid_background_color, MakeColorValue(color, imp));
  style.AddValue(psid_background_image, MakeTokensValue(std::move(images), imp, false));
  style.AddValue(psid_background_image_baseurl, MakeStringValue(in.BaseUrl, imp));
  style.AddValue(psid_background_position_x, MakeLengthListValue(std::move(xs), imp));
  style.AddValue(psid_background_position_y, MakeLengthListValue(std::move(ys), imp));
  style.AddValue(psid_background_size, MakeSizeListValue(std::move(sizes), imp));
  style.AddValue(psid_background_repeat, MakeIntListValue(std::move(repeats), imp));
  style.AddValue(psid_background_attachment, MakeIntListValue(std::move(attachments), imp));
  style.AddValue(psid_background_origin, MakeIntListValue(std::move(origins), imp));
  style.AddValue(psid_background_clip, MakeIntListValue(std::move(clips), imp));
  return true;
}

// Records which longhands each shorthand stands for and parses nothing. It is kept apart from the
// readers, so a longhand added to a reader does not show up here by itself.
void RegisterShorthandTable() {
  RegisterShorthand(psid_font, {psid_font_style, psid_font_variant, psid_font_weight, psid_font_size, psid_line_height,
                                psid_font_family});
  RegisterShorthand(psid_background,
                    {psid_background_color, psid_background_position_x, psid_background_position_y,
                     psid_background_repeat, psid_background_attachment, psid_background_image, psid_background_size,
                     psid_background_origin, psid_background_clip});
  RegisterShorthand(psid_list_style, {psid_list_style_image, psid_list_style_image_baseurl, psid_list_style_position,
                                      psid_list_style_type});
  RegisterShorthand(psid_margin, {psid_margin_top, psid_margin_right, psid_margin_bottom, psid_margin_left});
  RegisterShorthand(psid_padding, {psid_padding_top, psid_padding_right, psid_padding_bottom, psid_padding_left});
  RegisterShorthand(psid_border_width, {psid_border_top_width, psid_border_right_width, psid_border_bottom_width,
                                        psid_border_left_width});
  RegisterShorthand(psid_border_style, {psid_border_top_style, psid_border_right_style, psid_border_bottom_style,
                                        psid_border_left_style});
  RegisterShorthand(psid_border_color, {psid_border_top_color, psid_border_right_color, psid_border_bottom_color,
                                        psid_border_left_color});
  RegisterShorthand(psid_border_top, {psid_border_top_width, psid_border_top_style, psid_border_top_color});
  RegisterShorthand(psid_border_right, {psid_border_right_width, psid_border_right_style, psid_border_right_color});
  RegisterShorthand(psid_border_bottom,
                    {psid_border_bottom_width, psid_border_bottom_style, psid_border_bottom_color});
  RegisterShorthand(psid_border_left, {psid_border_left_width, psid_border_left_style, psid_border_left_color});
  RegisterShorthand(psid_border,
                    {psid_border_top_width, psid_border_right_width, psid_border_bottom_width, psid_border_left_width,
                     psid_border_top_style, psid_border_right_style, psid_border_bottom_style, psid_border_left_style,
                     psid_border_top_color, psid_border_right_color, psid_border_bottom_color, psid_border_left_color});
  RegisterShorthand(psid_flex, {psid_flex_grow, psid_flex_shrink, psid_flex_basis});
  RegisterShorthand(psid_flex_flow, {psid_flex_direction, psid_flex_wrap});
  RegisterShorthand(psid_gap, {psid_row_gap, psid_column_gap});
  RegisterShorthand(psid_grid_column, {psid_grid_column_start, psid_grid_column_end});
  RegisterShorthand(psid_grid_row, {psid_grid_row_start, psid_grid_row_end});
  RegisterShorthand(psid_outline, {psid_outline_width, psid_outline_style, psid_outline_color});
  RegisterShorthand(psid_text_decoration, {psid_text_decoration_color, psid_text_decoration_line,
                                           psid_text_decoration_style, psid_text_decoration_thickness});
  RegisterShorthand(psid_text_emphasis, {psid_text_emphasis_style, psid_text_emphasis_color});
}

}  // namespace

// Sets up the keyword tables before any reader is registered, so call this before reading
// declarations that use these properties.
void RegisterShorthandReaders() {
  InitKeywordTables();
  RegisterShorthandTable();

  constexpr int32_t kDimPct = kLengthDimensions | kLengthPercentages;
  // Margins may be negative or auto. Padding shares the same reader but refuses negative values
  // and takes no keywords.
  Register({psid_margin}, SideLengths(psid_margin_top, kDimPct, kAutoKeyword));
  Register({psid_padding}, SideLengths(psid_padding_top, kDimPct | kLengthNonNegative, {}));
  Register({psid_border_width}, ReadBorderWidths);
  Register({psid_border_style}, ReadBorderStyles);
  Register({psid_border_color}, ReadBorderColors);
  // These two set one axis of all four corners, while border-radius sets both axes together.
  Register({psid_border_radius_x}, SideLengths(psid_border_top_left_radius_x, kRadiusFlags, {}));
  Register({psid_border_radius_y}, SideLengths(psid_border_top_left_radius_y, kRadiusFlags, {}));

  Register({psid_border}, ReadBorder);
  Register({psid_border_top}, BorderLine(psid_border_top_width, psid_border_top_style, psid_border_top_color));
  Register({psid_border_right}, BorderLine(psid_border_right_width, psid_border_right_style, psid_border_right_color));
  Register({psid_border_bottom},
           BorderLine(psid_border_bottom_width, psid_border_bottom_style, psid_border_bottom_color));
  Register({psid_border_left}, BorderLine(psid_border_left_width, psid_border_left_style, psid_border_left_color));
  Register({psid_outline}, BorderLine(psid_outline_width, psid_outline_style, psid_outline_color));

  Register({psid_border_radius}, ReadBorderRadius);
  Register({psid_border_top_left_radius},
           LengthPair(psid_border_top_left_radius_x, psid_border_top_left_radius_y, kRadiusFlags));
  Register({psid_border_top_right_radius},
           LengthPair(psid_border_top_right_radius_x, psid_border_top_right_radius_y, kRadiusFlags));
  Register({psid_border_bottom_right_radius},
           LengthPair(psid_border_bottom_right_radius_x, psid_border_bottom_right_radius_y, kRadiusFlags));
  Register({psid_border_bottom_left_radius},
           LengthPair(psid_border_bottom_left_radius_x, psid_border_bottom_left_radius_y, kRadiusFlags));
  // Spacing takes no percentages, unlike the corner radii above.
  Register({psid_border_spacing}, LengthPair(psid__tavra_border_spacing_x, psid__tavra_border_spacing_y,
                                             kLengthDimensions | kLengthNonNegative));

  Register({psid_list_style}, ReadListStyle);
  Register({psid_font}, ReadFont);
  Register({psid_text_decoration}, ReadTextDecoration);
  Register({psid_text_emphasis}, ReadTextEmphasis);
  Register({psid_flex}, ReadFlex);
  Register({psid_flex_flow}, ReadFlexFlow);
  Register({psid_gap}, ReadGap);
  Register({psid_grid_column}, GridLines(psid_grid_column_start, psid_grid_column_end));
  Register({psid_grid_row}, GridLines(psid_grid_row_start, psid_grid_row_end));

  Register({psid_background_image}, ReadBackgroundImage);
  // These four differ only in their keyword list and target, and the reader takes both from the
  // declaration's id.
  Register({psid_background_repeat, psid_background_attachment, psid_background_origin, psid_background_clip},
           ReadBackgroundKeywords);
  Register({psid_background_position}, ReadBackgroundPosition);
  Register({psid_background_size}, ReadBackgroundSize);
  Register({psid_background}, ReadBackground);
}

}  // namespace tavra
