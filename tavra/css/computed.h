#pragma once
// The computed style of one element: one field per supported property, filled from the
// element's declarations and its parent's computed style, then read field by field by
// layout and painting. Keyword fields hold the index of the keyword in the property's
// list; lengths are TTavraCssLength values that are keywords, numbers, percentages, fr,
// calc or pixels once computed.
//
// Background (the computed background, created by the background unit) is a shared pointer
// to an incomplete type so that this header does not depend on that unit; it stays null
// until backgrounds are computed. TransformOps is the parsed transform list (null: no
// transform functions), and ComputeContext is a plain reference that exists only while a
// computation runs. ComputeCssProperties (tavra/style/stylecompute.h) fills every field from
// an element's declarations and its parent's computed style.
#include <cstdint>
#include <memory>
#include <string>

#include "tavra/base/sharedtext.h"
#include "tavra/css/colors.h"
#include "tavra/css/lengths.h"
#include "tavra/css/transforms.h"
#include "tavra/base/types.h"

namespace tavra {

class TTavraBackground;
class TTavraContainer;
class TTavraDocument;
class TTavraHtmlTag;

// Display values.
enum : uint8_t {
  kDisplayNone = 0, kDisplayBlock, kDisplayInline, kDisplayInlineBlock, kDisplayInlineTable, kDisplayListItem,
  kDisplayTable, kDisplayTableCaption, kDisplayTableCell, kDisplayTableColumn, kDisplayTableColumnGroup,
  kDisplayTableFooterGroup, kDisplayTableHeaderGroup, kDisplayTableRow, kDisplayTableRowGroup, kDisplayInlineText,
  kDisplayFlex, kDisplayInlineFlex, kDisplayGrid, kDisplayInlineGrid, kDisplayFlowRoot
};
// Whether a box of this display sits on a line among text: inline boxes, text runs and the
// atomic inline-level boxes (inline-block, -table, -flex, -grid).
bool IsInlineLevelDisplay(uint8_t display);
// Position values.
enum : uint8_t { kPositionStatic = 0, kPositionRelative, kPositionAbsolute, kPositionFixed, kPositionSticky };
// The other keyword fields, each in its keyword list's order (keywords.cpp checks them
// against the lists when it compiles).
enum : uint8_t { kVisibilityVisible = 0, kVisibilityHidden, kVisibilityCollapse };
enum : uint8_t { kUserSelectAuto = 0, kUserSelectText, kUserSelectNone, kUserSelectAll };
// Overflow and OverflowX.
enum : uint8_t {
  kOverflowVisible = 0, kOverflowHidden, kOverflowScroll, kOverflowAuto, kOverflowNoDisplay, kOverflowNoContent
};
enum : uint8_t {
  kAppearanceNone = 0, kAppearanceAuto, kAppearanceMenulistButton, kAppearanceTextfield, kAppearanceButton,
  kAppearanceCheckbox, kAppearanceListbox, kAppearanceMenulist, kAppearanceMeter, kAppearanceProgressBar,
  kAppearancePushButton, kAppearanceRadio, kAppearanceSearchfield, kAppearanceSliderHorizontal,
  kAppearanceSquareButton, kAppearanceTextarea
};
enum : uint8_t { kBoxSizingContentBox = 0, kBoxSizingBorderBox };
enum : uint8_t {
  kTextAlignLeft = 0, kTextAlignRight, kTextAlignCenter, kTextAlignJustify, kTextAlignWebkitCenter,
  kTextAlignWebkitLeft, kTextAlignWebkitRight
};
enum : uint8_t {
  kVerticalAlignBaseline = 0, kVerticalAlignSub, kVerticalAlignSuper, kVerticalAlignTop, kVerticalAlignTextTop,
  kVerticalAlignMiddle, kVerticalAlignBottom, kVerticalAlignTextBottom
};
enum : uint8_t { kTextTransformNone = 0, kTextTransformCapitalize, kTextTransformUppercase, kTextTransformLowercase };
enum : uint8_t {
  kWhiteSpaceNormal = 0, kWhiteSpaceNowrap, kWhiteSpacePre, kWhiteSpacePreLine, kWhiteSpacePreWrap
};
enum : uint8_t { kFontStyleNormal = 0, kFontStyleItalic };
enum : uint8_t {
  kFontVariantNormal = 0, kFontVariantSmallCaps, kFontVariantAllSmallCaps, kFontVariantPetiteCaps,
  kFontVariantAllPetiteCaps, kFontVariantUnicase, kFontVariantTitlingCaps
};
enum : uint8_t { kListStylePositionInside = 0, kListStylePositionOutside };
// Border sides' Style and OutlineStyle.
enum : uint8_t {
  kBorderStyleNone = 0, kBorderStyleHidden, kBorderStyleDotted, kBorderStyleDashed, kBorderStyleSolid,
  kBorderStyleDouble, kBorderStyleGroove, kBorderStyleRidge, kBorderStyleInset, kBorderStyleOutset
};
enum : uint8_t { kBorderCollapseCollapse = 0, kBorderCollapseSeparate };
enum : uint8_t { kTableLayoutAuto = 0, kTableLayoutFixed };
enum : uint8_t { kCaptionSideTop = 0, kCaptionSideBottom };
enum : uint8_t { kOverflowWrapNormal = 0, kOverflowWrapBreakWord, kOverflowWrapAnywhere };
enum : uint8_t {
  kTextDecorationStyleSolid = 0, kTextDecorationStyleDouble, kTextDecorationStyleDotted, kTextDecorationStyleDashed,
  kTextDecorationStyleWavy
};
enum : uint8_t { kFlexDirectionRow = 0, kFlexDirectionRowReverse, kFlexDirectionColumn, kFlexDirectionColumnReverse };
enum : uint8_t { kFlexWrapNowrap = 0, kFlexWrapWrap, kFlexWrapWrapReverse };
enum : uint8_t {
  kJustifyContentNormal = 0, kJustifyContentFlexStart, kJustifyContentFlexEnd, kJustifyContentCenter,
  kJustifyContentSpaceBetween, kJustifyContentSpaceAround, kJustifyContentStart, kJustifyContentEnd,
  kJustifyContentLeft, kJustifyContentRight, kJustifyContentSpaceEvenly, kJustifyContentStretch
};
enum : uint8_t {
  kAlignContentFlexStart = 0, kAlignContentStart, kAlignContentFlexEnd, kAlignContentEnd, kAlignContentCenter,
  kAlignContentSpaceBetween, kAlignContentSpaceAround, kAlignContentStretch, kAlignContentSpaceEvenly
};
// Alignment keywords of align-items, align-self, justify-items and justify-self (the low
// byte of those fields).
enum : int32_t {
  kAlignAuto = 0, kAlignNormal, kAlignStretch, kAlignBaseline, kAlignCenter, kAlignStart, kAlignEnd,
  kAlignSelfStart, kAlignSelfEnd, kAlignFlexStart, kAlignFlexEnd
};
// Keyword lengths of FontSizeLength and FontWeight.
enum : int32_t {
  kFsXxSmall = 0, kFsXSmall, kFsSmall, kFsMedium, kFsLarge, kFsXLarge, kFsXxLarge, kFsSmaller, kFsLarger
};
enum : int32_t { kFwNormal = 0, kFwBold, kFwBolder, kFwLighter };
// Background layers' attachment, repeat, clip and origin.
enum : uint8_t { kBackgroundAttachmentScroll = 0, kBackgroundAttachmentFixed };
enum : uint8_t {
  kBackgroundRepeatRepeat = 0, kBackgroundRepeatRepeatX, kBackgroundRepeatRepeatY, kBackgroundRepeatNoRepeat
};
// Background clip and origin.
enum : uint8_t { kBoxBorderBox = 0, kBoxPaddingBox, kBoxContentBox };
enum : uint8_t {
  kListNone = 0, kListCircle, kListDisc, kListSquare, kListArmenian, kListCjkIdeographic, kListDecimal,
  kListDecimalLeadingZero, kListGeorgian, kListHebrew, kListHiragana, kListHiraganaIroha, kListKatakana,
  kListKatakanaIroha, kListLowerAlpha, kListLowerGreek, kListLowerLatin, kListLowerRoman, kListUpperAlpha,
  kListUpperLatin, kListUpperRoman
};


// The computed form of one border side; the four sides of a style are read as a block in
// the order left, top, right, bottom.
struct TTavraCssBorder {
  TTavraCssLength Width;
  uint8_t Style = kBorderStyleNone;
  TTavraWebColor Color;
};

// What a computation resolves font- and viewport-relative units against.
struct TTavraLengthContext {
  TTavraContainer* Container = nullptr;
  float RootFontSize = 16;
  TTavraMediaFeatures Media{};
};

class TTavraCssProperties {
 public:
  // The fields that start other than zero: Display inline, BorderCollapse separate,
  // ListStylePosition outside, JustifyContent flex-start, AlignItems stretch, AlignContent
  // stretch, JustifyItems normal, Opacity 1, FlexShrink 1; the initial keyword lengths (auto,
  // none, normal), 3 px borders, "auto" cursor, 50 % transform origin and opaque black colour.
  TTavraCssProperties();
  ~TTavraCssProperties();
  // A copy for copy on write: elements share one computed style until one must change.
  TTavraCssProperties(const TTavraCssProperties&) = default;
  TTavraCssProperties& operator=(const TTavraCssProperties&) = delete;

  bool HasTransform() const;
  // The z-index as an integer: auto 0; saturates at 2147483647 and -2147483647; rounded
  // half to even.
  int32_t ZIndex() const;
  float FontSize() const { return FontSizeLength.NumberValue(); }
  void SetFontSize(float pixels) { FontSizeLength = MakeCssLength(cssUnitsNone, pixels); }
  float UsedLineHeight() const { return FontMetrics.Height > LineHeightPx ? FontMetrics.Height : LineHeightPx; }

  uint8_t Position = kPositionStatic;
  uint8_t Display = kDisplayInline;
  uint8_t Visibility = kVisibilityVisible;
  uint8_t UserSelect = kUserSelectAuto;
  uint8_t TextAlign = kTextAlignLeft;
  uint8_t Overflow = kOverflowVisible;
  uint8_t OverflowX = kOverflowVisible;
  uint8_t WhiteSpace = kWhiteSpaceNormal;
  uint8_t Appearance = kAppearanceNone;
  uint8_t BoxSizing = kBoxSizingContentBox;
  uint8_t VerticalAlign = kVerticalAlignBaseline;
  TTavraElementFloat Float = TTavraElementFloat::efNone;
  TTavraElementClear Clear = TTavraElementClear::ecNone;
  uint8_t TextTransform = kTextTransformNone;
  uint8_t OverflowWrap = kOverflowWrapNormal;
  uint8_t BorderCollapse = kBorderCollapseSeparate;
  uint8_t TableLayout = kTableLayoutAuto;
  uint8_t CaptionSide = kCaptionSideTop;
  uint8_t ListStyleType = kListNone;
  uint8_t ListStylePosition = kListStylePositionOutside;
  uint8_t FontStyle = kFontStyleNormal;
  uint8_t FontVariant = kFontVariantNormal;
  uint8_t FlexDirection = kFlexDirectionRow;
  uint8_t FlexWrap = kFlexWrapNowrap;
  uint8_t JustifyContent = kJustifyContentFlexStart;
  // An absolutely positioned or fixed box that was inline-level before it was made a block:
  // its static place is where it stood in its line.
  bool PlacedFromInline = false;
  // The four alignments: a keyword index, plus 256 (first) or 512 (last baseline), 1024 (unsafe) or 2048 (safe).
  int32_t AlignItems = kAlignStretch;
  int32_t AlignSelf = kAlignAuto;
  uint8_t AlignContent = kAlignContentStretch;
  int32_t JustifyItems = kAlignNormal;
  int32_t JustifySelf = kAlignAuto;
  TTavraCssLength Width, Height, MinWidth, MinHeight, MaxWidth, MaxHeight;
  TTavraCssLength TextIndent;
  TTavraCssLength BorderSpacingX, BorderSpacingY;
  TTavraCssLength FontSizeLength;
  TTavraCssLength FontWeight;
  TTavraCssLength TextDecorationThickness;
  TTavraCssLength ZIndexLength;
  TTavraCssLength FlexBasis;
  TTavraCssLength RowGap, ColumnGap;
  std::shared_ptr<const TTavraCssLengthList> GridTemplateColumns;  // none until a grid container declares it
  std::shared_ptr<const TTavraCssLengthList> GridTemplateRows;
  TTavraCssLength GridColumnStart, GridColumnEnd, GridRowStart, GridRowEnd;
  TTavraCssLength MarginLeft, MarginRight, MarginTop, MarginBottom;
  TTavraCssLength PaddingLeft, PaddingRight, PaddingTop, PaddingBottom;
  TTavraCssBorder BorderLeft, BorderTop, BorderRight, BorderBottom;
  TTavraCssLength RadiusTopLeftX, RadiusTopLeftY;
  TTavraCssLength RadiusTopRightX, RadiusTopRightY;
  TTavraCssLength RadiusBottomRightX, RadiusBottomRightY;
  TTavraCssLength RadiusBottomLeftX, RadiusBottomLeftY;
  TTavraCssLength Left, Top, Right, Bottom;
  float OutlineWidth = 0;
  uint8_t OutlineStyle = kBorderStyleNone;
  TTavraWebColor OutlineColor;
  TTavraWebColor Color;
  TTavraWebColor TextDecorationColor;
  TTavraWebColor TextEmphasisColor;
  float Opacity = 1;
  float FlexGrow = 0;
  float FlexShrink = 1;
  float AspectRatio = 0;
  uint32_t TextDecorationLine = 0;  // underline 1, overline 2, line-through 4
  int32_t Order = 0;
  TTavraFontHandle Font = 0;  // owned by the document's font cache
  std::string FontFamily;
  TTavraFontMetrics FontMetrics{};
  uint8_t TextDecorationStyle = kTextDecorationStyleSolid;
  std::string TextEmphasisStyle;
  uint32_t TextEmphasisPosition = 0;
  std::shared_ptr<TTavraBackground> Background;
  std::string ListStyleImage;
  std::string ListStyleImageBaseUrl;
  std::string Content;
  std::string Cursor = "auto";
  TTavraSharedText Transform;  // shared with the declaration
  std::string TransformOrigin;
  std::shared_ptr<const TTavraTransformOps> TransformOps;  // null: no transform functions; shared with the declaration
  TTavraCssLength TransformOriginX, TransformOriginY;
  TTavraCssLength LineHeight;
  float LineHeightPx = 0;
  const TTavraLengthContext* ComputeContext = nullptr;
};

}  // namespace tavra
