#pragma once
// Property keyword tables and the small value readers. A keyword-valued property is stored
// as the zero-based position of its keyword in the property's fixed list below, and every
// consumer reads the stored number through the same list. The readers turn one component
// value (or a short run of them) into a typed value; each reports success and writes its
// output only on success (ParseUrlToken clears its output first). Identifiers are compared
// ASCII-lower-cased, except names starting with "--". Nothing here raises on content.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavra/css/colors.h"
#include "tavra/css/csstokens.h"
#include "tavra/css/lengths.h"
#include "tavra/css/style.h"

namespace tavra {

// Lists that are not a property's own row of the keyword table.
constexpr std::string_view kBorderStyleKeywords = "none;hidden;dotted;dashed;solid;double;groove;ridge;inset;outset";
constexpr std::string_view kSizeKeywords = "auto;fit-content;min-content;max-content";
// Their indexes, as a width's keyword holds them.
enum : int32_t { kSizeAuto = 0, kSizeFitContent, kSizeMinContent, kSizeMaxContent };
constexpr std::string_view kMaxSizeKeywords = "none;fit-content;min-content;max-content";
constexpr std::string_view kFlexBasisKeywords = "auto;content;fit-content;min-content;max-content";
constexpr std::string_view kFontSizeKeywords = "xx-small;x-small;small;medium;large;x-large;xx-large;smaller;larger";
constexpr std::string_view kFontWeightKeywords = "normal;bold;bolder;lighter";
constexpr std::string_view kFontVariantKeywords =
    "normal;small-caps;all-small-caps;petite-caps;all-petite-caps;unicase;titling-caps";
constexpr std::string_view kNormalKeyword = "normal";
constexpr std::string_view kAutoKeyword = "auto";
constexpr std::string_view kDecorationThicknessKeywords = "auto;from-font";
constexpr std::string_view kBorderWidthKeywords = "thin;medium;thick";
constexpr std::string_view kPositionKeywords = "left;right;top;bottom;center";
constexpr std::string_view kBackgroundSizeKeywords = "auto;cover;contain";
constexpr std::string_view kTrackSizeKeywords = "auto;min-content;max-content";
constexpr std::string_view kDecorationLineKeywords = "none;underline;overline;line-through";
constexpr std::string_view kSystemFontKeywords = "caption;icon;menu;message-box;small-caption;status-bar";
constexpr std::string_view kDecorationColorKeywords = "auto;currentcolor";
constexpr std::string_view kDecorationStyleKeywords = "solid;double;dotted;dashed;wavy";
constexpr std::string_view kAlignmentKeywords =
    "auto;normal;stretch;baseline;center;start;end;self-start;self-end;flex-start;flex-end";
constexpr std::string_view kOverflowPositionKeywords = "center;start;end;self-start;self-end;flex-start;flex-end";
constexpr std::string_view kGradientFunctions =
    "linear-gradient;repeating-linear-gradient;radial-gradient;repeating-radial-gradient;conic-gradient;"
    "repeating-conic-gradient";
constexpr std::string_view kBoxKeywords = "border-box;padding-box;content-box";

// Index of medium in the font-size list; the keyword length a font shorthand starts from.
constexpr int32_t kFontSizeMedium = 3;

// ParseLength flags.
enum : int32_t {
  kLengthDimensions = 1,
  kLengthPercentages = 2,
  kLengthNumbers = 4,
  kLengthIntegers = 8,
  kLengthNonNegative = 16,
};

// Builds the keyword table (41 rows); calling it again does nothing. KeywordListOf builds
// it on first use as well, so a forgotten call loses nothing.
void InitKeywordTables();
int32_t KeywordTableSize();
// The property's keyword list, or empty.
std::string_view KeywordListOf(int32_t id);

// Token helpers. A null token is "no token".
std::string TokenText(const TTavraCssToken* token);
char DelimiterChar(const TTavraCssToken* token);
inline bool IsDelimiter(const TTavraCssToken* token, char c) { return c != 0 && DelimiterChar(token) == c; }
const TTavraCssToken* RefAt(const TTavraCssTokenRefs& tokens, int64_t index);

// Readers of one token; a null token fails.
bool ParseKeyword(const TTavraCssToken* token, int32_t& index, std::string_view list, int32_t base = 0);
// An empty list means no keywords.
bool ParseLength(const TTavraCssToken* token, TTavraCssLength& length, int32_t flags, std::string_view list = {});
bool ParseAngle(const TTavraCssToken* token, float& degrees, bool percentageAllowed);
bool ParseColor(const TTavraCssToken* token, TTavraWebColor& color);
// ParseColor, then auto or currentcolor as the current colour.
bool ParseDecorationColor(const TTavraCssToken* token, TTavraWebColor& color);
bool ParseUrlToken(const TTavraCssToken* token, std::string& text);
// none gives an empty text.
bool ParseListStyleImage(const TTavraCssToken* token, std::string& text);
// thin, medium and thick are 1, 3 and 5 pixels.
bool ParseBorderWidth(const TTavraCssToken* token, TTavraCssLength& length);
// A keyword length of "normal;bold;bolder;lighter", or a number 1 to 1000 with unit none.
bool ParseFontWeight(const TTavraCssToken* token, TTavraCssLength& length);
bool IsFamilyIdent(const TTavraCssToken* token);

// Readers of a token run.
// Families joined by ","; a family holding "," or a double quote is quoted (quotes doubled).
bool ParseFontFamily(const TTavraCssTokenRefs& tokens, int64_t first, std::string& text);
// One to four values; the count, or 0 (outputs untouched) when none, more than four, or
// one fails.
int32_t ParseLengths(const TTavraCssTokenRefs& tokens, TTavraCssLength (&lengths)[4], int32_t flags,
                     std::string_view list = {});
int32_t ParseKeywords(const TTavraCssTokenRefs& tokens, int32_t (&indexes)[4], std::string_view list);
int32_t ParseColors(const TTavraCssTokenRefs& tokens, TTavraWebColor (&colors)[4]);
int32_t ParseBorderWidths(const TTavraCssTokenRefs& tokens, TTavraCssLength (&lengths)[4]);
// One or two lengths without keywords; one gives both.
bool ParseLengthPair(const TTavraCssTokenRefs& tokens, TTavraCssLength& first, TTavraCssLength& second,
                     int32_t flags);
// One background position of one or two tokens from index; index moves past them.
bool ParsePosition(const TTavraCssTokenRefs& tokens, int64_t& index, TTavraCssLength& x, TTavraCssLength& y,
                   bool keywordsToPercentages);
bool ParseBackgroundSize(const TTavraCssTokenRefs& tokens, int64_t& index, TTavraCssSize& size);
// Appends one track size, or three lengths (the kMinMaxKeyword marker, minimum, maximum)
// for minmax().
bool ParseTrackSize(const TTavraCssToken* token, TTavraCssLengthList& lengths);

// Storing.
// Stores count (1 to 4) values under first .. first + 3 by the CSS rule (1: all; 2:
// vertical/horizontal; 3: top, horizontal, bottom; 4: in order), four consecutive orders.
void SetFourSides(TTavraStyle& style, int32_t first, const TTavraCssLength (&values)[4], int32_t count,
                  bool important);
void SetFourSides(TTavraStyle& style, int32_t first, const int32_t (&values)[4], int32_t count, bool important);
void SetFourSides(TTavraStyle& style, int32_t first, const TTavraWebColor (&values)[4], int32_t count,
                  bool important);
// The value index SetFourSides gives side 0 to 3 from count values.
int32_t FourSidesSource(int32_t side, int32_t count);

}  // namespace tavra
