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

// The computed form of one border side; the four sides of a style are read as a block in
// the order left, top, right, bottom.
struct TTavraCssBorder {
  TTavraCssLength Width;
  uint8_t Style = 0;  // none 0, hidden 1, dotted 2, dashed 3, solid 4, double 5, groove 6, ridge 7, inset 8, outset 9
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
  // ListStylePosition outside, JustifyContent 1, AlignItems 2, AlignContent 7,
  // JustifyItems 1, Opacity 1, FlexShrink 1; the initial keyword lengths (auto, none,
  // normal), 3 px borders, "auto" cursor, 50 % transform origin and opaque black colour.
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

  uint8_t Position = 0;
  uint8_t Display = 2;
  uint8_t Visibility = 0;
  uint8_t UserSelect = 0;
  uint8_t TextAlign = 0;
  uint8_t Overflow = 0;
  uint8_t OverflowX = 0;
  uint8_t WhiteSpace = 0;
  uint8_t Appearance = 0;
  uint8_t BoxSizing = 0;
  uint8_t VerticalAlign = 0;
  TTavraElementFloat Float = TTavraElementFloat::efNone;
  TTavraElementClear Clear = TTavraElementClear::ecNone;
  uint8_t TextTransform = 0;
  uint8_t OverflowWrap = 0;
  uint8_t BorderCollapse = 1;
  uint8_t TableLayout = 0;
  uint8_t CaptionSide = 0;
  uint8_t ListStyleType = 0;
  uint8_t ListStylePosition = 1;
  uint8_t FontStyle = 0;
  uint8_t FontVariant = 0;
  uint8_t FlexDirection = 0;
  uint8_t FlexWrap = 0;
  uint8_t JustifyContent = 1;
  // The four alignments: a keyword index, plus 256 (first) or 512 (last baseline), 1024 (unsafe) or 2048 (safe).
  int32_t AlignItems = 2;
  int32_t AlignSelf = 0;
  uint8_t AlignContent = 7;
  int32_t JustifyItems = 1;
  int32_t JustifySelf = 0;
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
  uint8_t OutlineStyle = 0;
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
  uint8_t TextDecorationStyle = 0;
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

// Display values.
enum : uint8_t {
  kDisplayNone = 0, kDisplayBlock, kDisplayInline, kDisplayInlineBlock, kDisplayInlineTable, kDisplayListItem,
  kDisplayTable, kDisplayTableCaption, kDisplayTableCell, kDisplayTableColumn, kDisplayTableColumnGroup,
  kDisplayTableFooterGroup, kDisplayTableHeaderGroup, kDisplayTableRow, kDisplayTableRowGroup, kDisplayInlineText,
  kDisplayFlex, kDisplayInlineFlex, kDisplayGrid, kDisplayInlineGrid, kDisplayFlowRoot
};
// Position values.
enum : uint8_t { kPositionStatic = 0, kPositionRelative, kPositionAbsolute, kPositionFixed, kPositionSticky };

}  // namespace tavra
