/*
 * Checks the parsed tokens of one declaration and stores the typed value in a style, for the
 * properties that are not shorthands. RegisterLonghandReaders ties each property id to a reader; a
 * reader gets the style and the declaration, returns false before storing when it refuses the
 * value, and otherwise adds the value with the declaration's importance flag. Many properties
 * share a reader and differ only in the flags or the keyword list it is given. Some readers pack
 * several facts into one stored integer or length, so code that reads those values back has to
 * know the encoding described at the reader.
 */
#include "tavra/css/longhands.h"

#include <algorithm>
#include <cmath>
#include <climits>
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

// The value's only token; null when it has more than one.
const TTavraCssToken* OnlyToken(const TInput& in) { return in.Tokens.size() == 1 ? in.Tokens[0].get() : nullptr; }

// Each id gets its own registration of the same reader, so a shared reader has to look at in.Id to
// know which property it is storing.
void Register(std::initializer_list<int32_t> ids, const TTavraPropertyReader& reader) {
  for (int32_t id : ids) RegisterPropertyReader(id, reader);
}

// Takes null, so the result of OnlyToken can be passed in unchecked.
bool IsIntegerNumber(const TTavraCssToken* t) { return t && t->Kind == kCssNumber && t->NumberType == 0; }

// Integers stored in lengths (grid lines) keep to the range a length's float holds exactly
// enough and any later conversion to a 32-bit integer survives.
constexpr double kMaxLengthInteger = 1e9;

// Stores the word's position in the property's keyword list. The order of that list is therefore
// part of the stored value, and reordering it changes what stored indexes mean.
bool ReadKeywordProperty(TTavraStyle& style, const TInput& in) {
  const std::string_view list = KeywordListOf(in.Id);
  const TTavraCssToken* only = OnlyToken(in);
  if (!only || only->Kind != kCssIdent) return false;  // "none", none() and #none are no keywords
  const std::string word = TokenText(only);
  int32_t index = KeywordIndex(word, list, -1, ';');
  if (index < 0) {
    // A word missing from the list can still be accepted as another one: oblique is stored as
    // italic, and initial on display or visibility as inline or visible.
    if (in.Id == psid_font_style && word == "oblique") {
      index = kFontStyleItalic;
    } else if (word == "initial" && (in.Id == psid_display || in.Id == psid_visibility)) {
      index = in.Id == psid_display ? int32_t{kDisplayInline} : int32_t{kVisibilityVisible};
    } else {
      return false;
    }
  }
  // Later entries of the list are accepted but collapse to small-caps, so no higher index is ever
  // stored for this property.
  if (in.Id == psid_font_variant && index > kFontVariantSmallCaps) index = kFontVariantSmallCaps;
  style.AddValue(in.Id, MakeKeywordValue(index, in.Important));
  return true;
}

// The psid_overflow slot doubles as the vertical value: "overflow: hidden scroll" stores hidden
// under psid_overflow_x and scroll under psid_overflow.
bool ReadOverflow(TTavraStyle& style, const TInput& in) {
  const std::string_view list = KeywordListOf(psid_overflow);
  // The reader can also run for a declaration made under another property name. Then only
  // psid_overflow is written, the horizontal value is left alone, and the two-word form is
  // refused.
  const bool declaredOverflow = in.DeclaredId == psid_overflow;
  for (const auto& t : in.Tokens)
    if (t->Kind != kCssIdent) return false;
  if (in.Tokens.size() == 1) {
    const int32_t index = KeywordIndex(TokenText(in.Tokens[0].get()), list, -1, ';');
    if (index < 0) return false;
    if (declaredOverflow) style.AddValue(psid_overflow_x, MakeKeywordValue(index, in.Important));
    style.AddValue(psid_overflow, MakeKeywordValue(index, in.Important));
    return true;
  }
  if (in.Tokens.size() == 2 && declaredOverflow) {
    const int32_t x = KeywordIndex(TokenText(in.Tokens[0].get()), list, -1, ';');
    const int32_t y = KeywordIndex(TokenText(in.Tokens[1].get()), list, -1, ';');
    // Both words are checked before either is stored, so a bad second word cannot leave half a
    // value behind.
    if (x < 0 || y < 0) return false;
    style.AddValue(psid_overflow_x, MakeKeywordValue(x, in.Important));
    style.AddValue(psid_overflow, MakeKeywordValue(y, in.Important));
    return true;
  }
  return false;
}

// Builds a reader around a flag set and a keyword list. The closure keeps the view and not a copy
// of the text, so the list must outlive the registration; an empty list means that no keywords are
// offered.
TTavraPropertyReader LengthReader(int32_t flags, std::string_view list) {
  return [flags, list](TTavraStyle& style, const TInput& in) {
    TTavraCssLength l;
    if (!ParseLength(OnlyToken(in), l, flags, list)) return false;
    style.AddValue(in.Id, MakeLengthValue(l, in.Important));
    return true;
  };
}

bool ReadColor(TTavraStyle& style, const TInput& in) {
  const TTavraCssToken* t = OnlyToken(in);
  // A color that refers to the current color would refer to itself, so on this property the word
  // is recorded as inheritance. The other properties using this reader leave the word to
  // ParseColor.
  if (in.Id == psid_color && t && t->Kind == kCssIdent && TokenText(t) == "currentcolor") {
    style.SetInherit(psid_color, in.Important);
    return true;
  }
  TTavraWebColor c;
  if (!ParseColor(t, c)) return false;
  style.AddValue(in.Id, MakeColorValue(c, in.Important));
  return true;
}

bool ReadDecorationColor(TTavraStyle& style, const TInput& in) {
  TTavraWebColor c;
  if (!ParseDecorationColor(OnlyToken(in), c)) return false;
  style.AddValue(in.Id, MakeColorValue(c, in.Important));
  return true;
}

bool ReadBorderWidth(TTavraStyle& style, const TInput& in) {
  TTavraCssLength l;
  if (!ParseBorderWidth(OnlyToken(in), l)) return false;
  style.AddValue(in.Id, MakeLengthValue(l, in.Important));
  return true;
}

bool ReadOutlineStyle(TTavraStyle& style, const TInput& in) {
  int32_t index;
  if (!ParseKeyword(OnlyToken(in), index, kBorderStyleKeywords)) return false;
  style.AddValue(in.Id, MakeKeywordValue(index, in.Important));
  return true;
}

bool ReadFontFamily(TTavraStyle& style, const TInput& in) {
  std::string text;
  if (!ParseFontFamily(RefsOf(in.Tokens), 0, text)) return false;
  style.AddValue(in.Id, MakeStringValue(std::move(text), in.Important));
  return true;
}

bool ReadFontWeight(TTavraStyle& style, const TInput& in) {
  TTavraCssLength l;
  if (!ParseFontWeight(OnlyToken(in), l)) return false;
  style.AddValue(in.Id, MakeLengthValue(l, in.Important));
  return true;
}

// The declaration's base URL is stored beside the image with the same importance, so an override
// of the image by a later declaration brings its own base along.
bool ReadListStyleImage(TTavraStyle& style, const TInput& in) {
  std::string url;
  if (!ParseListStyleImage(OnlyToken(in), url)) return false;
  style.AddValue(psid_list_style_image, MakeStringValue(std::move(url), in.Important));
  style.AddValue(psid_list_style_image_baseurl, MakeStringValue(in.BaseUrl, in.Important));
  return true;
}

bool ReadOpacity(TTavraStyle& style, const TInput& in) {
  const TTavraCssToken* t = OnlyToken(in);
  // NaN has to be refused before the clamp, because std::clamp compares and would hand NaN through
  // unchanged.
  if (!t || std::isnan(t->Number)) return false;
  float value;
  // Both forms end up in 0 to 1: the number 1.7 is stored as 1, and 45% as 0.45. The percentage is
  // limited before the division.
  if (t->Kind == kCssNumber) value = std::clamp(t->Number, 0.0f, 1.0f);
  else if (t->Kind == kCssPercentage) value = std::clamp(t->Number, 0.0f, 100.0f) / 100.0f;
  else return false;
  style.AddValue(in.Id, MakeNumberValue(value, in.Important));
  return true;
}

bool ReadFlexFactor(TTavraStyle& style, const TInput& in) {
  const TTavraCssToken* t = OnlyToken(in);
  // Written as a negated >= so that NaN is refused along with the negative numbers.
  if (!t || t->Kind != kCssNumber || !(t->Number >= 0)) return false;
  style.AddValue(in.Id, MakeNumberValue(t->Number, in.Important));
  return true;
}

// The integer travels in a keyword value, so whoever reads it back must take the index as a signed
// number. Huge numbers saturate at the 32-bit limits in RoundToInt32.
bool ReadOrder(TTavraStyle& style, const TInput& in) {
  const TTavraCssToken* t = OnlyToken(in);
  if (!IsIntegerNumber(t)) return false;
  style.AddValue(in.Id, MakeKeywordValue(RoundToInt32(t->Number), in.Important));
  return true;
}

bool ReadAspectRatio(TTavraStyle& style, const TInput& in) {
  TTavraCssTokenRefs tokens = RefsOf(in.Tokens);
  // An auto at either end is dropped and not recorded: "auto 16 / 9" stores the same number as "16
  // / 9". With auto alone nothing is removed, and the value is refused below.
  if (tokens.size() >= 2) {
    if (tokens.front()->Kind == kCssIdent && TokenText(tokens.front()) == "auto") tokens.erase(tokens.begin());
    else if (tokens.back()->Kind == kCssIdent && TokenText(tokens.back()) == "auto") tokens.pop_back();
  }
  double ratio;
  if (tokens.size() == 1 && tokens[0]->Kind == kCssNumber) {
    ratio = tokens[0]->Number;
  } else if (tokens.size() == 3 && tokens[0]->Kind == kCssNumber && tokens[0]->Number > 0 &&
             IsDelimiter(tokens[1], '/') && tokens[2]->Kind == kCssNumber && tokens[2]->Number > 0) {
    ratio = static_cast<double>(tokens[0]->Number) / static_cast<double>(tokens[2]->Number);
  } else {
    return false;
  }
  // Catches zero, negative and NaN values of the single-number form; the two-number form has
  // already required both parts to be positive.
  if (!(ratio > 0)) return false;
  // The limits keep the stored float finite and above zero, even for ratios such as 1e30 / 1, so
  // that dividing by it later stays meaningful.
  style.AddValue(in.Id, MakeNumberValue(static_cast<float>(std::clamp(ratio, 1e-7, 1e7)), in.Important));
  return true;
}

// Stores a position in the alignment list, plus one flag for a two-word value: 256 for first and
// 512 for last baseline, 2048 for safe and 1024 for unsafe. A reader of the value must separate
// the flag from the position.
bool ReadAlignment(TTavraStyle& style, const TInput& in) {
  const size_t n = in.Tokens.size();
  if (n < 1 || n > 2) return false;
  for (const auto& t : in.Tokens)
    if (t->Kind != kCssIdent) return false;
  std::string first = TokenText(in.Tokens[0].get());
  // This word is refused for align-items alone; the other three properties pass it on to the
  // shared list.
  if (in.Id == psid_align_items && first == "auto") return false;
  int32_t index;
  if (n == 1) {
    index = KeywordIndex(first, kAlignmentKeywords, -1, ';');
    if (index < 0) return false;
  } else {
    std::string second = TokenText(in.Tokens[1].get());
    // The swap lets baseline stand on either side, so "baseline last" is read like "last baseline"
    // and gives 3 + 512 = 515. For safe and unsafe the order is fixed: they must come first.
    if (first == "baseline") std::swap(first, second);
    if (second == "baseline" && (first == "first" || first == "last")) {
      index = 3 + (first == "first" ? 256 : 512);
    } else {
      if (!InKeywordList(second, kOverflowPositionKeywords, ';')) return false;
      if (first != "safe" && first != "unsafe") return false;
      index = KeywordIndex(second, kAlignmentKeywords, -1, ';') + (first == "safe" ? 2048 : 1024);
    }
  }
  style.AddValue(in.Id, MakeKeywordValue(index, in.Important));
  return true;
}

// Collects the lines as a bit set: list index 1 sets bit 0 and index 3 sets bit 2, while index 0
// sets nothing. Repeated words change nothing because the bits are combined with or.
bool ReadDecorationLine(TTavraStyle& style, const TInput& in) {
  int32_t bits = 0;
  for (const auto& t : in.Tokens) {
    if (t->Kind != kCssIdent) continue;
    const int32_t p = KeywordIndex(TokenText(t.get()), kDecorationLineKeywords, -1, ';');
    if (p > 0) bits |= 1 << (p - 1);
  }
  style.AddValue(in.Id, MakeKeywordValue(bits, in.Important));
  return true;
}

bool ReadEmphasisPosition(TTavraStyle& style, const TInput& in) {
  uint32_t bits = 0;
  for (const auto& t : in.Tokens) {
    if (t->Kind != kCssIdent) continue;
    const int32_t p = KeywordIndex(TokenText(t.get()), KeywordListOf(psid_text_emphasis_position), -1, ';');
    // The index is shifted down by one modulo 32: index 1 gives bit 0, and index 0 wraps round to
    // bit 31. The set is built unsigned because of that top bit.
    if (p >= 0) bits |= 1u << ((p + 31) % 32);
  }
  style.AddValue(in.Id, MakeKeywordValue(static_cast<int32_t>(bits), in.Important));
  return true;
}

bool ReadGridLine(TTavraStyle& style, const TInput& in) {
  TTavraCssLength line;
  const size_t n = in.Tokens.size();
  const TTavraCssToken* a = TokenAt(in.Tokens, 0);
  if (n == 1 && a->Kind == kCssIdent && TokenText(a) == "auto") {
    line = MakeKeywordLength(0);
  } else if (n == 1 && IsIntegerNumber(a) && a->Number != 0) {
    const float number = static_cast<float>(std::clamp<double>(a->Number, -kMaxLengthInteger, kMaxLengthInteger));
    line = MakeCssLength(number > 0 ? cssUnitsNone : cssUnitsFr, number);
  } else if (n == 2 && a->Kind == kCssIdent && TokenText(a) == "span" && IsIntegerNumber(in.Tokens[1].get()) &&
             in.Tokens[1]->Number > 0) {
    line = MakeCssLength(cssUnitsNone,
                         -static_cast<float>(std::min<double>(in.Tokens[1]->Number, kMaxLengthInteger)));
  } else {
    return false;
  }
  style.AddValue(in.Id, MakeLengthValue(line, in.Important));
  return true;
}

// A track list under construction: lengths, where a minmax() track takes three, and the
// number of tracks, which stops growing at the cap.
struct TTrackList {
  // Flat storage: a minmax() track occupies three consecutive entries, so an index into this
  // vector is not a track number.
  TTavraCssLengthList Lengths;
  int32_t Tracks = 0;

  void Append(const TTavraCssLengthList& track) {
    // A track past the cap is dropped whole, which keeps the three entries of a minmax() together.
    if (Tracks >= kMaxGridTracks) return;
    Lengths.insert(Lengths.end(), track.begin(), track.end());
    ++Tracks;
  }
};

// One repeat(): the tracks after the first comma, n times in all (n capped like the whole
// list). False when the repeat or one of its track sizes is not readable.
bool AppendRepeat(const TTavraCssToken& repeat, TTrackList& list) {
  const TTavraCssTokenList& args = repeat.Children;
  size_t comma = 0;
  while (comma < args.size() && args[comma]->Kind != ',') ++comma;
  // Refuses a repeat() with nothing before its first comma, with no comma at all, or with nothing
  // after it.
  if (comma == 0 || comma + 1 >= args.size()) return false;
  const TTavraCssToken* count = args[0].get();
  if (!IsIntegerNumber(count) || count->Number < 1) return false;
  // The count is capped while it is still a double, since converting something like 1e30 to an
  // integer would be undefined.
  const int64_t times = static_cast<int64_t>(std::min<double>(count->Number, kMaxGridTracks));
  // The sizes are parsed once into a separate run and replayed afterwards, so a bad size returns
  // before the list has been touched.
  std::vector<TTavraCssLengthList> run;
  for (size_t i = comma + 1; i < args.size(); ++i) {
    TTavraCssLengthList track;
    if (!ParseTrackSize(args[i].get(), track)) return false;
    run.push_back(std::move(track));
  }
  // "repeat(3, 1fr 2fr)" adds six tracks. The test on list.Tracks ends the repetition early once
  // Append would only discard.
  for (int64_t k = 0; k < times && list.Tracks < kMaxGridTracks; ++k)
    for (const TTavraCssLengthList& track : run) list.Append(track);
  return true;
}

bool ReadGridTemplate(TTavraStyle& style, const TInput& in) {
  const TTavraCssToken* only = OnlyToken(in);
  // none is stored as a single keyword length and not as an empty list, so code reading the
  // property has to expect either type of value.
  if (only && only->Kind == kCssIdent && TokenText(only) == "none") {
    style.AddValue(in.Id, MakeLengthValue(MakeKeywordLength(0), in.Important));
    return true;
  }
  // Every token is read even past the cap, so a bad one still refuses the value.
  TTrackList list;
  for (const auto& t : in.Tokens) {
    if (t->Kind == kCssFunctionBlock && LowerCaseAscii(t->Value) == "repeat") {
      if (!AppendRepeat(*t, list)) return false;
    } else {
      TTavraCssLengthList track;
      if (!ParseTrackSize(t.get(), track)) return false;
      list.Append(track);
    }
  }
  if (list.Lengths.empty()) return false;
  style.AddValue(in.Id, MakeLengthListValue(std::move(list.Lengths), in.Important));
  return true;
}

// Accepts any tokens and keeps them as text, so checking the content is left to whoever uses the
// property.
bool ReadText(TTavraStyle& style, const TInput& in) {
  style.AddValue(in.Id, MakeStringValue(CssTokensToText(in.Tokens, 0, -1, true), in.Important));
  return true;
}

// Makes one entry per token and does not pair names with numbers: "chapter 2" is stored as the two
// entries "chapter" and "2".
bool ReadCounterList(TTavraStyle& style, const TInput& in) {
  std::vector<std::string> entries;
  entries.reserve(in.Tokens.size());
  for (const auto& t : in.Tokens) entries.push_back(CssTokenToText(*t, true));
  style.AddValue(in.Id, MakeStringListValue(std::move(entries), in.Important));
  return true;
}

}  // namespace

int32_t RoundToInt32(double number) {
  if (std::isnan(number)) return 0;
  // Both limits are exact as doubles, so the cast below stays in range. In the default rounding
  // mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  const double clamped = std::clamp(number, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
  return static_cast<int32_t>(std::nearbyint(clamped));
}

// This is the table of which property accepts what. A property belongs in one group only, because
// a later registration replaces an earlier one.
void RegisterLonghandReaders() {
  InitKeywordTables();
  Register({psid_display, psid_visibility, psid_user_select, psid_position, psid_float, psid_clear, psid_appearance,
            psid_box_sizing, psid_overflow_x, psid_text_align, psid_vertical_align, psid_text_transform,
            psid_white_space, psid_font_style, psid_font_variant, psid_text_decoration_style, psid_list_style_type,
            psid_list_style_position, psid_border_top_style, psid_border_right_style, psid_border_bottom_style,
            psid_border_left_style, psid_border_collapse, psid_table_layout, psid_flex_direction, psid_flex_wrap,
            psid_justify_content, psid_align_content, psid_caption_side, psid_overflow_wrap},
           ReadKeywordProperty);
  Register({psid_overflow}, ReadOverflow);

  // Neither set includes plain numbers, so a property that takes them, such as line-height, has to
  // add that flag itself.
  constexpr int32_t kDimPct = kLengthDimensions | kLengthPercentages;
  constexpr int32_t kDimPctPositive = kDimPct | kLengthNonNegative;
  Register({psid_z_index}, LengthReader(kLengthIntegers, kAutoKeyword));
  Register({psid_text_indent}, LengthReader(kDimPct, {}));
  Register({psid_padding_top, psid_padding_right, psid_padding_bottom, psid_padding_left},
           LengthReader(kDimPctPositive, {}));
  // Margins and offsets use the signed set because negative values are meaningful there; padding,
  // sizes and gaps use the non-negative one.
  Register({psid_margin_top, psid_margin_right, psid_margin_bottom, psid_margin_left, psid_top, psid_right,
            psid_bottom, psid_left},
           LengthReader(kDimPct, kAutoKeyword));
  Register({psid_width, psid_height, psid_min_width, psid_min_height}, LengthReader(kDimPctPositive, kSizeKeywords));
  Register({psid_max_width, psid_max_height}, LengthReader(kDimPctPositive, kMaxSizeKeywords));
  Register({psid_line_height}, LengthReader(kDimPctPositive | kLengthNumbers, kNormalKeyword));
  Register({psid_font_size}, LengthReader(kDimPctPositive, kFontSizeKeywords));
  Register({psid_text_decoration_thickness}, LengthReader(kDimPctPositive, kDecorationThicknessKeywords));
  Register({psid_flex_basis}, LengthReader(kDimPctPositive, kFlexBasisKeywords));
  Register({psid_row_gap, psid_column_gap}, LengthReader(kDimPctPositive, kNormalKeyword));

  Register({psid_color, psid_background_color, psid_outline_color, psid_border_top_color, psid_border_right_color,
            psid_border_bottom_color, psid_border_left_color},
           ReadColor);
  Register({psid_text_decoration_color, psid_text_emphasis_color}, ReadDecorationColor);

  Register({psid_border_top_width, psid_border_right_width, psid_border_bottom_width, psid_border_left_width,
            psid_outline_width},
           ReadBorderWidth);
  Register({psid_outline_style}, ReadOutlineStyle);

  Register({psid_font_family}, ReadFontFamily);
  Register({psid_font_weight}, ReadFontWeight);
  Register({psid_list_style_image}, ReadListStyleImage);

  Register({psid_opacity}, ReadOpacity);
  Register({psid_flex_grow, psid_flex_shrink}, ReadFlexFactor);
  Register({psid_order}, ReadOrder);
  Register({psid_aspect_ratio}, ReadAspectRatio);

  Register({psid_align_items, psid_align_self, psid_justify_items, psid_justify_self}, ReadAlignment);
  Register({psid_text_decoration_line}, ReadDecorationLine);
  Register({psid_text_emphasis_position}, ReadEmphasisPosition);

  Register({psid_grid_column_start, psid_grid_column_end, psid_grid_row_start, psid_grid_row_end}, ReadGridLine);
  Register({psid_grid_template_columns, psid_grid_template_rows}, ReadGridTemplate);

  Register({psid_cursor, psid_content, psid_transform, psid_transform_origin, psid_fill, psid_stroke,
            psid_stroke_width, psid_fill_opacity, psid_stroke_opacity, psid_fill_rule, psid_text_emphasis_style},
           ReadText);
  Register({psid_counter_reset, psid_counter_increment}, ReadCounterList);
}

}  // namespace tavra
