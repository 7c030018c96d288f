/*
 * Reads CSS tokens into keyword indexes, lengths, angles, colours, urls and font names, and keeps
 * the keyword row of each property id. Single-token readers such as ParseKeyword and ParseLength
 * do the basic work; the readers for up to four values, pairs, positions and track sizes are built
 * on them. Values for four sides go on through SetFourSides into a TTavraStyle. A keyword is
 * stored as its place in its row, so row order is part of the meaning, and compile-time checks tie
 * the rows to the named constants. The one shared state is the table of rows, built on first use
 * and not changed afterwards.
 */
#include "tavra/css/keywords.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <utility>

#include "tavra/css/computed.h"
#include "tavra/css/cssparser.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

// In this row and those below, a word's place, counted from 0, is the value a style stores for it.
// Moving a word changes the meaning of that number wherever the named constant is used.
constexpr std::string_view kBorderStyleRow = kBorderStyleKeywords;
// Serves both overflow and overflow-x, so a word added here is accepted by both.
constexpr std::string_view kOverflowRow = "visible;hidden;scroll;auto;no-display;no-content";
// Shared by background-clip and background-origin. Here border-box is 0 and content-box is 2,
// whereas box-sizing has its own row with content-box 0 and border-box 1, so the two numberings
// must not be mixed.
constexpr std::string_view kBoxRow = kBoxKeywords;
// Adjacent literals are joined without a separator, so each piece but the last must end in a
// semicolon. Without it "table-column" and "table-column-group" would fuse into one word and later
// indexes would shift.
constexpr std::string_view kDisplayRow =
    "none;block;inline;inline-block;inline-table;list-item;table;table-caption;table-cell;table-column;"
    "table-column-group;table-footer-group;table-header-group;table-row;table-row-group;inline-text;flex;"
    "inline-flex;grid;inline-grid;flow-root";
constexpr std::string_view kVisibilityRow = "visible;hidden;collapse";
constexpr std::string_view kUserSelectRow = "auto;text;none;all";
constexpr std::string_view kPositionRow = "static;relative;absolute;fixed;sticky";
constexpr std::string_view kFloatRow = "none;left;right";
constexpr std::string_view kClearRow = "none;left;right;both";
constexpr std::string_view kAppearanceRow =
    "none;auto;menulist-button;textfield;button;checkbox;listbox;menulist;meter;progress-bar;push-button;"
    "radio;searchfield;slider-horizontal;square-button;textarea";
constexpr std::string_view kBoxSizingRow = "content-box;border-box";
constexpr std::string_view kTextAlignRow = "left;right;center;justify;-webkit-center;-webkit-left;-webkit-right";
constexpr std::string_view kVerticalAlignRow = "baseline;sub;super;top;text-top;middle;bottom;text-bottom";
constexpr std::string_view kTextTransformRow = "none;capitalize;uppercase;lowercase";
constexpr std::string_view kWhiteSpaceRow = "normal;nowrap;pre;pre-line;pre-wrap";
// A word missing from a row is not a keyword for its property: "oblique" has no place here and is
// not found.
constexpr std::string_view kFontStyleRow = "normal;italic";
constexpr std::string_view kListStyleTypeRow =
    "none;circle;disc;square;armenian;cjk-ideographic;decimal;decimal-leading-zero;georgian;hebrew;hiragana;"
    "hiragana-iroha;katakana;katakana-iroha;lower-alpha;lower-greek;lower-latin;lower-roman;upper-alpha;"
    "upper-latin;upper-roman";
constexpr std::string_view kListStylePositionRow = "inside;outside";
constexpr std::string_view kBorderCollapseRow = "collapse;separate";
constexpr std::string_view kTableLayoutRow = "auto;fixed";
constexpr std::string_view kBackgroundAttachmentRow = "scroll;fixed";
constexpr std::string_view kBackgroundRepeatRow = "repeat;repeat-x;repeat-y;no-repeat";
constexpr std::string_view kDirectionRow = "row;row-reverse;column;column-reverse";
constexpr std::string_view kFlexWrapRow = "nowrap;wrap;wrap-reverse";
// The order differs from the align-content row below: "center" is 3 here and 4 there, "start" is 6
// here and 1 there. An index from one row means something else in the other.
constexpr std::string_view kJustifyContentRow =
    "normal;flex-start;flex-end;center;space-between;space-around;start;end;left;right;space-evenly;stretch";
constexpr std::string_view kAlignContentRow =
    "flex-start;start;flex-end;end;center;space-between;space-around;stretch;space-evenly";
constexpr std::string_view kCaptionSideRow = "top;bottom";
constexpr std::string_view kOverflowWrapRow = "normal;break-word;anywhere";

// The named values of a keyword field (computed.h, types.h) against the row they index:
// the n-th name must be the n-th keyword and the row must hold no more keywords, so a row
// reordered, lengthened or shortened without its names fails to compile.
struct TKeywordName {
  // The template takes plain and scoped enums alike, which the float and clear checks need. It is
  // not explicit because the braced pairs in the checks below convert through it.
  template <typename E>
  constexpr TKeywordName(E value, std::string_view word) : Value(static_cast<int32_t>(value)), Word(word) {}
  int32_t Value;
  std::string_view Word;
};

// Walks row and names side by side at compile time. For "top;bottom" the first word ends at 3 and
// the next starts at 4; the second has no semicolon after it, so the result is whether two names
// were given. N comes from the braced list, so no count has to be kept by hand.
template <size_t N>
constexpr bool NamesMatchRow(std::string_view row, const TKeywordName (&names)[N]) {
  size_t start = 0;
  for (size_t i = 0; i < N; ++i) {
    const size_t end = row.find(';', start);
    // For the last word npos is passed on as the length, which takes the rest of the row.
    const std::string_view word = row.substr(start, end == std::string_view::npos ? end : end - start);
    // The value is compared as well as the word, so a renumbered constant fails even when the
    // words still agree.
    if (names[i].Value != static_cast<int32_t>(i) || word != names[i].Word) return false;
    // The row ends here; names left over mean that it is too short.
    if (end == std::string_view::npos) return i + 1 == N;
    start = end + 1;
  }
  // Reached when the names run out while the row still has words.
  return false;
}

using EFloat = TTavraElementFloat;
using EClear = TTavraElementClear;
// To add a display value, put the constant, the word in the row and the pair here at the same
// place. A word added in the middle moves the values after it, so those constants must be
// renumbered too.
static_assert(NamesMatchRow(kDisplayRow,
                            {{kDisplayNone, "none"},
                             {kDisplayBlock, "block"},
                             {kDisplayInline, "inline"},
                             {kDisplayInlineBlock, "inline-block"},
                             {kDisplayInlineTable, "inline-table"},
                             {kDisplayListItem, "list-item"},
                             {kDisplayTable, "table"},
                             {kDisplayTableCaption, "table-caption"},
                             {kDisplayTableCell, "table-cell"},
                             {kDisplayTableColumn, "table-column"},
                             {kDisplayTableColumnGroup, "table-column-group"},
                             {kDisplayTableFooterGroup, "table-footer-group"},
                             {kDisplayTableHeaderGroup, "table-header-group"},
                             {kDisplayTableRow, "table-row"},
                             {kDisplayTableRowGroup, "table-row-group"},
                             {kDisplayInlineText, "inline-text"},
                             {kDisplayFlex, "flex"},
                             {kDisplayInlineFlex, "inline-flex"},
                             {kDisplayGrid, "grid"},
                             {kDisplayInlineGrid, "inline-grid"},
                             {kDisplayFlowRoot, "flow-root"}}));
static_assert(NamesMatchRow(kVisibilityRow,
                            {{kVisibilityVisible, "visible"}, {kVisibilityHidden, "hidden"},
                             {kVisibilityCollapse, "collapse"}}));
static_assert(NamesMatchRow(kUserSelectRow, {{kUserSelectAuto, "auto"}, {kUserSelectText, "text"},
                                             {kUserSelectNone, "none"}, {kUserSelectAll, "all"}}));
static_assert(NamesMatchRow(kPositionRow, {{kPositionStatic, "static"}, {kPositionRelative, "relative"},
                                           {kPositionAbsolute, "absolute"}, {kPositionFixed, "fixed"},
                                           {kPositionSticky, "sticky"}}));
// Float and clear use scoped enums, whose values do not turn into integers by themselves;
// TKeywordName casts them.
static_assert(NamesMatchRow(kFloatRow,
                            {{EFloat::efNone, "none"}, {EFloat::efLeft, "left"}, {EFloat::efRight, "right"}}));
static_assert(NamesMatchRow(kClearRow, {{EClear::ecNone, "none"}, {EClear::ecLeft, "left"}, {EClear::ecRight, "right"},
                                        {EClear::ecBoth, "both"}}));
static_assert(NamesMatchRow(kOverflowRow, {{kOverflowVisible, "visible"}, {kOverflowHidden, "hidden"},
                                           {kOverflowScroll, "scroll"}, {kOverflowAuto, "auto"},
                                           {kOverflowNoDisplay, "no-display"}, {kOverflowNoContent, "no-content"}}));
static_assert(NamesMatchRow(kAppearanceRow,
                            {{kAppearanceNone, "none"},
                             {kAppearanceAuto, "auto"},
                             {kAppearanceMenulistButton, "menulist-button"},
                             {kAppearanceTextfield, "textfield"},
                             {kAppearanceButton, "button"},
                             {kAppearanceCheckbox, "checkbox"},
                             {kAppearanceListbox, "listbox"},
                             {kAppearanceMenulist, "menulist"},
                             {kAppearanceMeter, "meter"},
                             {kAppearanceProgressBar, "progress-bar"},
                             {kAppearancePushButton, "push-button"},
                             {kAppearanceRadio, "radio"},
                             {kAppearanceSearchfield, "searchfield"},
                             {kAppearanceSliderHorizontal, "slider-horizontal"},
                             {kAppearanceSquareButton, "square-button"},
                             {kAppearanceTextarea, "textarea"}}));
static_assert(NamesMatchRow(kBoxSizingRow,
                            {{kBoxSizingContentBox, "content-box"}, {kBoxSizingBorderBox, "border-box"}}));
static_assert(NamesMatchRow(kTextAlignRow, {{kTextAlignLeft, "left"},
                                            {kTextAlignRight, "right"},
                                            {kTextAlignCenter, "center"},
                                            {kTextAlignJustify, "justify"},
                                            {kTextAlignWebkitCenter, "-webkit-center"},
                                            {kTextAlignWebkitLeft, "-webkit-left"},
                                            {kTextAlignWebkitRight, "-webkit-right"}}));
static_assert(NamesMatchRow(kVerticalAlignRow, {{kVerticalAlignBaseline, "baseline"},
                                                {kVerticalAlignSub, "sub"},
                                                {kVerticalAlignSuper, "super"},
                                                {kVerticalAlignTop, "top"},
                                                {kVerticalAlignTextTop, "text-top"},
                                                {kVerticalAlignMiddle, "middle"},
                                                {kVerticalAlignBottom, "bottom"},
                                                {kVerticalAlignTextBottom, "text-bottom"}}));
static_assert(NamesMatchRow(kTextTransformRow, {{kTextTransformNone, "none"}, {kTextTransformCapitalize, "capitalize"},
                                                {kTextTransformUppercase, "uppercase"},
                                                {kTextTransformLowercase, "lowercase"}}));
static_assert(NamesMatchRow(kWhiteSpaceRow, {{kWhiteSpaceNormal, "normal"}, {kWhiteSpaceNowrap, "nowrap"},
                                             {kWhiteSpacePre, "pre"}, {kWhiteSpacePreLine, "pre-line"},
                                             {kWhiteSpacePreWrap, "pre-wrap"}}));
static_assert(NamesMatchRow(kFontStyleRow, {{kFontStyleNormal, "normal"}, {kFontStyleItalic, "italic"}}));
// The row itself is a shared constant that the table below also uses, so this check covers the
// list under which font-variant is looked up.
static_assert(NamesMatchRow(kFontVariantKeywords, {{kFontVariantNormal, "normal"},
                                                   {kFontVariantSmallCaps, "small-caps"},
                                                   {kFontVariantAllSmallCaps, "all-small-caps"},
                                                   {kFontVariantPetiteCaps, "petite-caps"},
                                                   {kFontVariantAllPetiteCaps, "all-petite-caps"},
                                                   {kFontVariantUnicase, "unicase"},
                                                   {kFontVariantTitlingCaps, "titling-caps"}}));
static_assert(NamesMatchRow(kFontWeightKeywords, {{kFwNormal, "normal"}, {kFwBold, "bold"}, {kFwBolder, "bolder"},
                                                  {kFwLighter, "lighter"}}));
static_assert(NamesMatchRow(kFontSizeKeywords, {{kFsXxSmall, "xx-small"},
                                                {kFsXSmall, "x-small"},
                                                {kFsSmall, "small"},
                                                {kFsMedium, "medium"},
                                                {kFsLarge, "large"},
                                                {kFsXLarge, "x-large"},
                                                {kFsXxLarge, "xx-large"},
                                                {kFsSmaller, "smaller"},
                                                {kFsLarger, "larger"}}));
// Two constants name the same size. The check above fixes kFsMedium at 3, and this line holds
// kFontSizeMedium to it.
static_assert(kFontSizeMedium == kFsMedium);
static_assert(NamesMatchRow(kListStyleTypeRow, {{kListNone, "none"},
                                                {kListCircle, "circle"},
                                                {kListDisc, "disc"},
                                                {kListSquare, "square"},
                                                {kListArmenian, "armenian"},
                                                {kListCjkIdeographic, "cjk-ideographic"},
                                                {kListDecimal, "decimal"},
                                                {kListDecimalLeadingZero, "decimal-leading-zero"},
                                                {kListGeorgian, "georgian"},
                                                {kListHebrew, "hebrew"},
                                                {kListHiragana, "hiragana"},
                                                {kListHiraganaIroha, "hiragana-iroha"},
                                                {kListKatakana, "katakana"},
                                                {kListKatakanaIroha, "katakana-iroha"},
                                                {kListLowerAlpha, "lower-alpha"},
                                                {kListLowerGreek, "lower-greek"},
                                                {kListLowerLatin, "lower-latin"},
                                                {kListLowerRoman, "lower-roman"},
                                                {kListUpperAlpha, "upper-alpha"},
                                                {kListUpperLatin, "upper-latin"},
                                                {kListUpperRoman, "upper-roman"}}));
static_assert(NamesMatchRow(kListStylePositionRow,
                            {{kListStylePositionInside, "inside"}, {kListStylePositionOutside, "outside"}}));
// The row is an alias of kBorderStyleKeywords, so a change to that shared list is caught here,
// before the four border side properties use it.
static_assert(NamesMatchRow(kBorderStyleRow, {{kBorderStyleNone, "none"},
                                              {kBorderStyleHidden, "hidden"},
                                              {kBorderStyleDotted, "dotted"},
                                              {kBorderStyleDashed, "dashed"},
                                              {kBorderStyleSolid, "solid"},
                                              {kBorderStyleDouble, "double"},
                                              {kBorderStyleGroove, "groove"},
                                              {kBorderStyleRidge, "ridge"},
                                              {kBorderStyleInset, "inset"},
                                              {kBorderStyleOutset, "outset"}}));
static_assert(NamesMatchRow(kBorderCollapseRow,
                            {{kBorderCollapseCollapse, "collapse"}, {kBorderCollapseSeparate, "separate"}}));
static_assert(NamesMatchRow(kTableLayoutRow, {{kTableLayoutAuto, "auto"}, {kTableLayoutFixed, "fixed"}}));
static_assert(NamesMatchRow(kBackgroundAttachmentRow,
                            {{kBackgroundAttachmentScroll, "scroll"}, {kBackgroundAttachmentFixed, "fixed"}}));
static_assert(NamesMatchRow(kBackgroundRepeatRow, {{kBackgroundRepeatRepeat, "repeat"},
                                                   {kBackgroundRepeatRepeatX, "repeat-x"},
                                                   {kBackgroundRepeatRepeatY, "repeat-y"},
                                                   {kBackgroundRepeatNoRepeat, "no-repeat"}}));
static_assert(NamesMatchRow(kBoxRow, {{kBoxBorderBox, "border-box"}, {kBoxPaddingBox, "padding-box"},
                                      {kBoxContentBox, "content-box"}}));
static_assert(NamesMatchRow(kDirectionRow, {{kFlexDirectionRow, "row"}, {kFlexDirectionRowReverse, "row-reverse"},
                                            {kFlexDirectionColumn, "column"},
                                            {kFlexDirectionColumnReverse, "column-reverse"}}));
static_assert(NamesMatchRow(kFlexWrapRow, {{kFlexWrapNowrap, "nowrap"}, {kFlexWrapWrap, "wrap"},
                                           {kFlexWrapWrapReverse, "wrap-reverse"}}));
static_assert(NamesMatchRow(kJustifyContentRow, {{kJustifyContentNormal, "normal"},
                                                 {kJustifyContentFlexStart, "flex-start"},
                                                 {kJustifyContentFlexEnd, "flex-end"},
                                                 {kJustifyContentCenter, "center"},
                                                 {kJustifyContentSpaceBetween, "space-between"},
                                                 {kJustifyContentSpaceAround, "space-around"},
                                                 {kJustifyContentStart, "start"},
                                                 {kJustifyContentEnd, "end"},
                                                 {kJustifyContentLeft, "left"},
                                                 {kJustifyContentRight, "right"},
                                                 {kJustifyContentSpaceEvenly, "space-evenly"},
                                                 {kJustifyContentStretch, "stretch"}}));
static_assert(NamesMatchRow(kAlignContentRow, {{kAlignContentFlexStart, "flex-start"},
                                               {kAlignContentStart, "start"},
                                               {kAlignContentFlexEnd, "flex-end"},
                                               {kAlignContentEnd, "end"},
                                               {kAlignContentCenter, "center"},
                                               {kAlignContentSpaceBetween, "space-between"},
                                               {kAlignContentSpaceAround, "space-around"},
                                               {kAlignContentStretch, "stretch"},
                                               {kAlignContentSpaceEvenly, "space-evenly"}}));
static_assert(NamesMatchRow(kAlignmentKeywords, {{kAlignAuto, "auto"},
                                                 {kAlignNormal, "normal"},
                                                 {kAlignStretch, "stretch"},
                                                 {kAlignBaseline, "baseline"},
                                                 {kAlignCenter, "center"},
                                                 {kAlignStart, "start"},
                                                 {kAlignEnd, "end"},
                                                 {kAlignSelfStart, "self-start"},
                                                 {kAlignSelfEnd, "self-end"},
                                                 {kAlignFlexStart, "flex-start"},
                                                 {kAlignFlexEnd, "flex-end"}}));
static_assert(NamesMatchRow(kCaptionSideRow, {{kCaptionSideTop, "top"}, {kCaptionSideBottom, "bottom"}}));
static_assert(NamesMatchRow(kOverflowWrapRow, {{kOverflowWrapNormal, "normal"}, {kOverflowWrapBreakWord, "break-word"},
                                               {kOverflowWrapAnywhere, "anywhere"}}));
static_assert(NamesMatchRow(kDecorationStyleKeywords, {{kTextDecorationStyleSolid, "solid"},
                                                       {kTextDecorationStyleDouble, "double"},
                                                       {kTextDecorationStyleDotted, "dotted"},
                                                       {kTextDecorationStyleDashed, "dashed"},
                                                       {kTextDecorationStyleWavy, "wavy"}}));

// Maps a property id to its row. The views own no text; they point at constants that last as long
// as the program.
struct TKeywordTable {
  std::unordered_map<int32_t, std::string_view> Lists;
};

// Builds the map on the first call. The language makes initialising a local static safe between
// threads, and later calls only read it.
const TKeywordTable& Table() {
  static const TKeywordTable table = [] {
    TKeywordTable t;
    // Properties with the same keywords share one row under several ids, as the four border side
    // styles and the four align and justify properties for items and self do. A new keyword
    // property needs an entry here before KeywordListOf can find it.
    const std::pair<int32_t, std::string_view> rows[] = {
        {psid_display, kDisplayRow},
        {psid_visibility, kVisibilityRow},
        {psid_user_select, kUserSelectRow},
        {psid_position, kPositionRow},
        {psid_float, kFloatRow},
        {psid_clear, kClearRow},
        {psid_overflow, kOverflowRow},
        {psid_overflow_x, kOverflowRow},
        {psid_appearance, kAppearanceRow},
        {psid_box_sizing, kBoxSizingRow},
        {psid_text_align, kTextAlignRow},
        {psid_vertical_align, kVerticalAlignRow},
        {psid_text_transform, kTextTransformRow},
        {psid_white_space, kWhiteSpaceRow},
        {psid_font_style, kFontStyleRow},
        {psid_font_variant, kFontVariantKeywords},
        {psid_font_weight, kFontWeightKeywords},
        {psid_list_style_type, kListStyleTypeRow},
        {psid_list_style_position, kListStylePositionRow},
        {psid_border_left_style, kBorderStyleRow},
        {psid_border_right_style, kBorderStyleRow},
        {psid_border_top_style, kBorderStyleRow},
        {psid_border_bottom_style, kBorderStyleRow},
        {psid_border_collapse, kBorderCollapseRow},
        {psid_table_layout, kTableLayoutRow},
        {psid_background_attachment, kBackgroundAttachmentRow},
        {psid_background_repeat, kBackgroundRepeatRow},
        {psid_background_clip, kBoxRow},
        {psid_background_origin, kBoxRow},
        {psid_flex_direction, kDirectionRow},
        {psid_flex_wrap, kFlexWrapRow},
        {psid_justify_content, kJustifyContentRow},
        {psid_align_content, kAlignContentRow},
        {psid_align_items, kAlignmentKeywords},
        {psid_align_self, kAlignmentKeywords},
        {psid_justify_items, kAlignmentKeywords},
        {psid_justify_self, kAlignmentKeywords},
        {psid_caption_side, kCaptionSideRow},
        {psid_overflow_wrap, kOverflowWrapRow},
        {psid_text_decoration_style, kDecorationStyleKeywords},
        {psid_text_emphasis_position, "over;under;left;right"},
    };
    // emplace keeps the first row for an id, so a second entry for the same id would have no
    // effect.
    for (const auto& [id, list] : rows) t.Lists.emplace(id, list);
    return t;
  }();
  return table;
}

// Goes by the token's number type, not its value. ParseLength asks this when kLengthIntegers is
// set.
bool IsInteger(const TTavraCssToken& t) { return t.NumberType == 0; }

// NaN needs its own test because its comparisons are false, so clamp would hand it back unchanged.
// Infinities end at the limit, as does 1e12 with a limit of 1e7.
float ClampFinite(float x, float limit) {
  if (std::isnan(x)) return 0;
  return std::clamp(x, -limit, limit);
}

// The keyword index of a length, or -1 when it is not a keyword.
int32_t KeywordOf(const TTavraCssLength& l) { return l.HasKeyword ? l.Keyword : -1; }

// Position keywords: left 0, right 1, top 2, bottom 3, center 4.
enum { kPosLeft, kPosRight, kPosTop, kPosBottom, kPosCenter };

// Left and top become 0%, right and bottom 100%, center 50%. Lengths and percentages have no
// keyword index and come back as they are.
TTavraCssLength PositionPercentage(const TTavraCssLength& l) {
  static constexpr float kPercent[] = {0, 100, 0, 100, 50};
  const int32_t k = KeywordOf(l);
  if (k < 0 || k > kPosCenter) return l;
  return MakeCssLength(cssUnitsPercentage, kPercent[k]);
}

// Reads one to four values with the given reader and returns how many, or 0 when the list is
// empty, too long or holds a value the reader refuses. Entries of out beyond the count are not
// written.
template <typename T, typename Read>
int32_t ParseUpToFour(const TTavraCssTokenRefs& tokens, T (&out)[4], Read read) {
  const size_t n = tokens.size();
  if (n == 0 || n > 4) return 0;
  // Values are gathered here first, so a list that fails at its third token leaves out as it was.
  T values[4];
  for (size_t i = 0; i < n; ++i)
    if (!read(tokens[i], values[i])) return 0;
  for (size_t i = 0; i < n; ++i) out[i] = values[i];
  return static_cast<int32_t>(n);
}

// Spreads one to four values over four properties. Their ids must follow one another from first,
// in the side order of FourSidesSource. A count of 0, as a failed list reader returns, stores
// nothing.
template <typename T, typename Make>
void StoreFourSides(TTavraStyle& style, int32_t first, const T (&values)[4], int32_t count, bool important,
                    Make make) {
  if (count < 1 || count > 4) return;
  for (int32_t side = 0; side < 4; ++side)
    style.AddValue(first + side, make(values[FourSidesSource(side, count)], important));
}

}  // namespace

// Builds the table ahead of time. Skipping this call is harmless, since the first lookup builds
// it.
void InitKeywordTables() { (void)Table(); }

// Counts property ids, not rows, so a row shared by four properties counts four times.
int32_t KeywordTableSize() { return static_cast<int32_t>(Table().Lists.size()); }

// An id without a row gives an empty view, which ParseLength takes to mean that no keywords are
// allowed.
std::string_view KeywordListOf(int32_t id) {
  const auto& lists = Table().Lists;
  const auto it = lists.find(id);
  return it == lists.end() ? std::string_view() : it->second;
}

// Identifiers pass through LowerIdent before they are compared with the rows; other tokens keep
// their text as written, and null gives an empty string.
std::string TokenText(const TTavraCssToken* token) {
  if (!token) return "";
  if (token->Kind == kCssIdent) return LowerIdent(*token);
  return token->Value;
}

// Kinds 1 to 127 are the character itself, which is why ParseTrackSize can compare a kind with
// ','. Null and other kinds give 0.
char DelimiterChar(const TTavraCssToken* token) {
  if (!token || token->Kind < 1 || token->Kind > 127) return 0;
  return static_cast<char>(token->Kind);
}

// The signed index lets callers probe beyond either end of the list, as ParsePosition does with
// index + 1; they get null there, which the token parsers refuse.
const TTavraCssToken* RefAt(const TTavraCssTokenRefs& tokens, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(tokens.size())) return nullptr;
  return tokens[static_cast<size_t>(index)];
}

// On failure index keeps its old value, so a default the caller put there survives.
bool ParseKeyword(const TTavraCssToken* token, int32_t& index, std::string_view list, int32_t base) {
  // A string, function, hash or block spelled like a keyword is not one.
  if (!token || token->Kind != kCssIdent) return false;
  // The -1 marks a word that is not in the list. The base is added only after that test: "ellipse"
  // in "circle;ellipse" is at 1 and becomes 2 with base 1.
  const int32_t position = KeywordIndex(TokenText(token), list, -1, ';');
  if (position < 0) return false;
  index = base + position;
  return true;
}

// The token's kind picks the branch and the flags decide whether that kind is allowed. Without a
// list no identifier passes, so keywords are open only to callers that supply one. The result for
// a keyword is its place in that list, which means nothing without the same list.
bool ParseLength(const TTavraCssToken* token, TTavraCssLength& length, int32_t flags, std::string_view list) {
  if (!token) return false;
  const TTavraCssToken& t = *token;
  const bool nonNegative = (flags & kLengthNonNegative) != 0;
  switch (t.Kind) {
    case kCssIdent: {
      if (list.empty()) return false;
      const int32_t position = KeywordIndex(TokenText(token), list, -1, ';');
      if (position < 0) return false;
      length = MakeKeywordLength(position);
      return true;
    }
    case kCssNumber:
      if (nonNegative && t.Number < 0) return false;
      if ((flags & kLengthIntegers) && !IsInteger(t)) return false;
      // A plain zero needs no unit, so it passes even when numbers are not allowed and is stored
      // as 0px. A caller that allows numbers therefore also gets pixels, not a unitless value, for
      // 0.
      if (t.Number == 0) {
        length = MakeCssLength(cssUnitsPx, 0);
        return true;
      }
      // Any other plain number needs a flag: "5" is refused where only dimensions and percentages
      // are allowed.
      if (!(flags & (kLengthNumbers | kLengthIntegers))) return false;
      // Plain numbers may reach 1e9, while percentages and dimensions stop at 1e7.
      length = MakeCssLength(cssUnitsNone, ClampFinite(t.Number, 1e9f));
      return true;
    case kCssPercentage:
      if (!(flags & kLengthPercentages)) return false;
      if (nonNegative && t.Number < 0) return false;
      length = MakeCssLength(cssUnitsPercentage, ClampFinite(t.Number, 1e7f));
      return true;
    case kCssDimension: {
      if (!(flags & kLengthDimensions)) return false;
      if (nonNegative && t.Number < 0) return false;
      // An unknown unit gives a negative result and refuses the token.
      const int32_t unit = CssUnitFromText(t.Value);
      if (unit < 0) return false;
      length = MakeCssLength(static_cast<TTavraCssUnits>(unit), ClampFinite(t.Number, 1e7f));
      return true;
    }
    case kCssFunctionBlock:
      // Functions are tried only where dimensions or percentages are allowed, so a caller that
      // accepts plain numbers alone gets no calc.
      if (!(flags & (kLengthDimensions | kLengthPercentages))) return false;
      if (SameTextAscii(t.Value, "calc"))
        return ParseCalc(t.Children, nonNegative, (flags & (kLengthNumbers | kLengthIntegers)) != 0, length);
      if (IsMathFunctionName(t.Value)) return ParseMathFunction(t.Value, t.Children, length);
      return false;
    default:
      return false;
  }
}

// Gives degrees without wrapping them, so 450deg stays 450. A quarter turn can be written as
// 90deg, 100grad, 0.25turn or, where allowed, 25%. Functions, calc among them, are refused.
bool ParseAngle(const TTavraCssToken* token, float& degrees, bool percentageAllowed) {
  if (!token) return false;
  const TTavraCssToken& t = *token;
  if (t.Kind == kCssPercentage) {
    if (!percentageAllowed) return false;
    // Worked out in double and narrowed once at the end, as are the unit conversions below.
    degrees = static_cast<float>(static_cast<double>(t.Number) / 100.0 * 360.0);
    return true;
  }
  if (t.Kind == kCssDimension) {
    const std::string unit = LowerCaseAscii(t.Value);
    const double v = t.Number;
    if (unit == "deg") degrees = t.Number;
    else if (unit == "grad") degrees = static_cast<float>(v * 0.9);
    else if (unit == "rad") degrees = static_cast<float>(v * 180.0 / std::numbers::pi);
    else if (unit == "turn") degrees = static_cast<float>(v * 360.0);
    else return false;
    return true;
  }
  // Zero is the one number accepted without a unit.
  if (t.Kind == kCssNumber && t.Number == 0) {
    degrees = 0;
    return true;
  }
  return false;
}

bool ParseColor(const TTavraCssToken* token, TTavraWebColor& color) {
  return token && ParseColorToken(*token, color);
}

// Tries a real colour first. Each word of kDecorationColorKeywords then gives the same result, the
// current colour value, so the word itself is not kept.
bool ParseDecorationColor(const TTavraCssToken* token, TTavraWebColor& color) {
  if (ParseColor(token, color)) return true;
  if (!token || token->Kind != kCssIdent || !InKeywordList(TokenText(token), kDecorationColorKeywords, ';'))
    return false;
  color = CurrentColorValue();
  return true;
}

// Accepts a url token, or a url or src function whose single child is a string. Extra children
// make it fail. White space around the address is removed in both forms, and text is cleared
// first, so it is empty after a failure.
bool ParseUrlToken(const TTavraCssToken* token, std::string& text) {
  static constexpr std::string_view kUrlSpace = " \t\n\r\f";
  text.clear();
  if (!token) return false;
  if (token->Kind == kCssUrl) {
    text = TrimSet(token->Value, kUrlSpace);
    return true;
  }
  if (token->Kind == kCssFunctionBlock && (SameTextAscii(token->Value, "url") || SameTextAscii(token->Value, "src")) &&
      token->Children.size() == 1 && token->Children[0]->Kind == kCssString) {
    text = TrimSet(token->Children[0]->Value, kUrlSpace);
    return true;
  }
  return false;
}

// "none" succeeds with empty text, the same result as an empty url, so a caller cannot tell the
// two apart.
bool ParseListStyleImage(const TTavraCssToken* token, std::string& text) {
  if (token && token->Kind == kCssIdent && TokenText(token) == "none") {
    text.clear();
    return true;
  }
  return ParseUrlToken(token, text);
}

// Accepts dimensions, zero and width keywords but no percentage token, and turns keywords into
// pixels at once, so the result is not in keyword form. length is written only on success.
bool ParseBorderWidth(const TTavraCssToken* token, TTavraCssLength& length) {
  TTavraCssLength l;
  if (!ParseLength(token, l, kLengthDimensions | kLengthNonNegative, kBorderWidthKeywords)) return false;
  if (l.HasKeyword) {
    static constexpr float kWidths[] = {1, 3, 5};
    // Keywords 0, 1 and 2 become 1, 3 and 5 pixels. The clamp keeps the index inside the array
    // whatever the keyword list holds.
    l = MakeCssLength(cssUnitsPx, kWidths[std::clamp(l.Keyword, 0, 2)]);
  }
  length = l;
  return true;
}

// A word stays a keyword index, since bolder and lighter depend on the inherited weight. A number
// from 1 to 1000 is kept without a unit and not rounded; 0 and 1001 are refused.
bool ParseFontWeight(const TTavraCssToken* token, TTavraCssLength& length) {
  if (!token) return false;
  if (token->Kind == kCssIdent) {
    const int32_t position = KeywordIndex(TokenText(token), kFontWeightKeywords, -1, ';');
    if (position < 0) return false;
    length = MakeKeywordLength(position);
    return true;
  }
  if (token->Kind == kCssNumber && token->Number >= 1 && token->Number <= 1000) {
    length.Init(token->Number, cssUnitsNone);
    return true;
  }
  return false;
}

// These words have a meaning of their own in CSS, so they cannot be part of an unquoted name, in
// any letter case. A quoted name does not pass through this test.
bool IsFamilyIdent(const TTavraCssToken* token) {
  if (!token || token->Kind != kCssIdent) return false;
  const std::string word = LowerCaseAscii(token->Value);
  return word != "default" && word != "initial" && word != "inherit" && word != "unset";
}

// Joins the families from token first onward into one comma-separated text, quoting names where a
// comma or quote would make the text ambiguous. Times New Roman, serif becomes "Times New
// Roman,serif". One bad family fails the whole list and leaves text unchanged.
bool ParseFontFamily(const TTavraCssTokenRefs& tokens, int64_t first, std::string& text) {
  TTavraCssTokenRefs rest;
  for (int64_t i = std::max<int64_t>(first, 0); i < static_cast<int64_t>(tokens.size()); ++i)
    rest.push_back(tokens[static_cast<size_t>(i)]);
  std::string result;
  bool firstFamily = true;
  for (const TTavraCssTokenRefs& group : SplitTokensAtCommas(rest)) {
    std::string family;
    // A string must stand alone in its group; next to other words it reaches the identifier test
    // below and fails.
    if (group.size() == 1 && group[0]->Kind == kCssString) {
      family = group[0]->Value;
    } else {
      bool any = false;
      for (const TTavraCssToken* t : group) {
        if (t->Kind == kCssWhitespace) continue;
        if (!IsFamilyIdent(t)) return false;
        // Words are joined by one space however much white space stood between them.
        if (any) family += ' ';
        family += t->Value;
        any = true;
      }
      // A group without a word, such as one holding only white space, is no family name.
      if (!any) return false;
    }
    if (!firstFamily) result += ',';
    firstFamily = false;
    if (family.empty()) {
      // An empty quoted name is written as a pair of quotes so that it keeps its place in the
      // list.
      result += "\"\"";
    } else if (family.find_first_of(",\"") != std::string::npos) {
      // Such a name is put in quotes, with inner quotes doubled: a"b becomes "a""b". The comma in
      // "A, B" can then be told from one between families.
      result += '"';
      for (char c : family) {
        if (c == '"') result += '"';
        result += c;
      }
      result += '"';
    } else {
      result += family;
    }
  }
  // Each group adds at least a pair of quotes, so an empty result means there was no group at all.
  if (result.empty()) return false;
  text = std::move(result);
  return true;
}

// Reads one to four lengths under the same flags and keyword list. The returned count tells how
// many entries are filled and is the count SetFourSides expects.
int32_t ParseLengths(const TTavraCssTokenRefs& tokens, TTavraCssLength (&lengths)[4], int32_t flags,
                     std::string_view list) {
  return ParseUpToFour(tokens, lengths, [&](const TTavraCssToken* t, TTavraCssLength& l) {
    return ParseLength(t, l, flags, list);
  });
}

// One word outside the list fails the whole set and returns 0, leaving indexes as they were.
int32_t ParseKeywords(const TTavraCssTokenRefs& tokens, int32_t (&indexes)[4], std::string_view list) {
  return ParseUpToFour(tokens, indexes, [&](const TTavraCssToken* t, int32_t& k) { return ParseKeyword(t, k, list); });
}

// Each colour must be a single token; a fifth colour or one that does not parse gives 0.
int32_t ParseColors(const TTavraCssTokenRefs& tokens, TTavraWebColor (&colors)[4]) {
  return ParseUpToFour(tokens, colors, [](const TTavraCssToken* t, TTavraWebColor& c) { return ParseColor(t, c); });
}

// Goes through ParseBorderWidth and not ParseLengths, so the width keywords arrive as pixels.
int32_t ParseBorderWidths(const TTavraCssTokenRefs& tokens, TTavraCssLength (&lengths)[4]) {
  return ParseUpToFour(tokens, lengths,
                       [](const TTavraCssToken* t, TTavraCssLength& l) { return ParseBorderWidth(t, l); });
}

// Reads one or two lengths; a single one counts for both, so "10px" gives 10px and 10px. No
// keyword list is passed on, so words are refused. Both outputs are written only when the whole
// list has parsed.
bool ParseLengthPair(const TTavraCssTokenRefs& tokens, TTavraCssLength& first, TTavraCssLength& second,
                     int32_t flags) {
  if (tokens.empty() || tokens.size() > 2) return false;
  TTavraCssLength a, b;
  if (!ParseLength(tokens[0], a, flags)) return false;
  b = a;
  if (tokens.size() == 2 && !ParseLength(tokens[1], b, flags)) return false;
  first = a;
  second = b;
  return true;
}

// Reads one or two tokens at index as a horizontal and a vertical value. Index, x and y change
// only on success, and index then stands on the first token that is not part of the position. With
// keywordsToPercentages false the keywords stay, which gradients need to set their flag bits.
bool ParsePosition(const TTavraCssTokenRefs& tokens, int64_t& index, TTavraCssLength& x, TTavraCssLength& y,
                   bool keywordsToPercentages) {
  constexpr int32_t kFlags = kLengthDimensions | kLengthPercentages;
  TTavraCssLength first, second;
  if (!ParseLength(RefAt(tokens, index), first, kFlags, kPositionKeywords)) return false;
  int64_t consumed = 1;
  // A second token that is no position value is not an error; it belongs to whatever follows.
  if (ParseLength(RefAt(tokens, index + 1), second, kFlags, kPositionKeywords)) {
    const int32_t a = KeywordOf(first), b = KeywordOf(second);
    // Two keywords may come in either order: "top left" becomes left, top and "center left"
    // becomes left, center. A keyword next to a length is not swapped.
    if (((a == kPosTop || a == kPosBottom) && b >= 0) || (a >= 0 && (b == kPosLeft || b == kPosRight)))
      std::swap(first, second);
    const int32_t fa = KeywordOf(first), sb = KeywordOf(second);
    // Catches what the swap could not put right: "top 20px" and "20px left" mix a length with a
    // keyword on the wrong axis, and "left right" names one axis twice.
    if (fa == kPosTop || fa == kPosBottom || sb == kPosLeft || sb == kPosRight) return false;
    consumed = 2;
  } else {
    // One value leaves the other axis centred: "20px" means 20px center, and "top" moves to the
    // vertical place to give center top.
    second = MakeKeywordLength(kPosCenter);
    const int32_t a = KeywordOf(first);
    if (a == kPosTop || a == kPosBottom) {
      second = first;
      first = MakeKeywordLength(kPosCenter);
    }
  }
  if (keywordsToPercentages) {
    first = PositionPercentage(first);
    second = PositionPercentage(second);
  }
  index += consumed;
  x = first;
  y = second;
  return true;
}

// Reads one or two tokens and moves index past them. Negative sizes are refused, and size and
// index stay as they were when the first token fails.
bool ParseBackgroundSize(const TTavraCssTokenRefs& tokens, int64_t& index, TTavraCssSize& size) {
  constexpr int32_t kFlags = kLengthDimensions | kLengthPercentages | kLengthNonNegative;
  TTavraCssLength x, y;
  if (!ParseLength(RefAt(tokens, index), x, kFlags, kBackgroundSizeKeywords)) return false;
  // These two keywords set both axes by themselves, so a token after them is left for the caller.
  if (x.HasKeyword && (x.Keyword == 1 || x.Keyword == 2)) {
    size = MakeCssSize(x, x);
    index += 1;
    return true;
  }
  if (ParseLength(RefAt(tokens, index + 1), y, kFlags, kAutoKeyword)) {
    index += 2;
  } else {
    // A missing height is stored as keyword 0, the same as the first word of kAutoKeyword would
    // give, so "50%" and "50%" followed by that word end up equal.
    y = MakeKeywordLength(0);
    index += 1;
  }
  size = MakeCssSize(x, y);
  return true;
}

// Appends one entry for a plain size, or three for minmax: a marker keyword, the minimum and the
// maximum. minmax(100px, 200px) adds the marker, 100px and 200px, so a reader that meets the
// marker must take the next two entries with it.
bool ParseTrackSize(const TTavraCssToken* token, TTavraCssLengthList& lengths) {
  constexpr int32_t kFlags = kLengthDimensions | kLengthPercentages | kLengthNonNegative;
  if (!token) return false;
  if (token->Kind == kCssFunctionBlock && LowerCaseAscii(token->Value) == "minmax") {
    const TTavraCssTokenList& args = token->Children;
    size_t comma = 0;
    while (comma < args.size() && args[comma]->Kind != ',') ++comma;
    // Refuses a comma that is first, last or absent; when absent, comma equals the size of the
    // list.
    if (comma == 0 || comma + 1 >= args.size()) return false;
    TTavraCssLength minimum, maximum;
    // Both bounds are parsed before anything is added, so a bad bound cannot leave half an entry
    // in lengths.
    if (!ParseLength(args[0].get(), minimum, kFlags, kTrackSizeKeywords) ||
        !ParseLength(args[comma + 1].get(), maximum, kFlags, kTrackSizeKeywords))
      return false;
    lengths.push_back(MakeKeywordLength(kMinMaxKeyword));
    lengths.push_back(minimum);
    lengths.push_back(maximum);
    return true;
  }
  TTavraCssLength l;
  if (!ParseLength(token, l, kFlags, kTrackSizeKeywords)) return false;
  lengths.push_back(l);
  return true;
}

// Gives the index of the value that a side uses, by the CSS rule for one to four values. Integer
// division picks it: with two values the sides use 0, 1, 0, 1, with three 0, 1, 2, 1, and with
// four 0, 1, 2, 3. One value serves all sides.
int32_t FourSidesSource(int32_t side, int32_t count) {
  switch (side) {
    case 0: return 0;
    case 1: return count > 1 ? 1 : 0;
    // count / 3 is 0 for one or two values and 1 for three or four, so the result is 0 or 2.
    case 2: return (count / 3) * 2;
    // Counts 1 to 4 give 0, 1, 1 and 3: the last side copies the second value until a fourth is
    // given.
    default: return count / 2 + count / 4;
  }
}

// The three overloads differ only in the kind of value they wrap. first is the id of the first
// side's property, and the next three ids must be the other sides.
void SetFourSides(TTavraStyle& style, int32_t first, const TTavraCssLength (&values)[4], int32_t count,
                  bool important) {
  StoreFourSides(style, first, values, count, important, MakeLengthValue);
}

// The values are keyword indexes, so they must come from the row that belongs to the four
// properties.
void SetFourSides(TTavraStyle& style, int32_t first, const int32_t (&values)[4], int32_t count, bool important) {
  StoreFourSides(style, first, values, count, important, MakeKeywordValue);
}

void SetFourSides(TTavraStyle& style, int32_t first, const TTavraWebColor (&values)[4], int32_t count,
                  bool important) {
  StoreFourSides(style, first, values, count, important, MakeColorValue);
}

}  // namespace tavra
