#include "tavra/style/stylecompute.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "tavra/css/fonts.h"
#include "tavra/css/keywords.h"
#include "tavra/css/style.h"
#include "tavra/css/transforms.h"
#include "tavra/dom/element.h"
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/host/container.h"

namespace tavra {

namespace {

constexpr float kDefaultFontSize = 16;
constexpr float kMonospaceBase = 13;
constexpr float kMaxFontSize = 10000;

// Rows by the rounded base size 9 to 16, columns xx-small to xx-large.
constexpr int kFontSizeTable[8][7] = {
    {9, 9, 9, 9, 11, 14, 18},   {9, 9, 9, 10, 12, 15, 20},  {9, 9, 9, 11, 13, 17, 22},  {9, 9, 10, 12, 14, 18, 24},
    {9, 9, 10, 13, 16, 20, 26}, {9, 9, 11, 14, 17, 21, 28}, {9, 10, 12, 15, 17, 23, 30}, {9, 10, 13, 16, 18, 24, 32},
};

TTavraCssLength Px(float value) { return MakeCssLength(cssUnitsPx, value); }
TTavraCssLength Zero() { return MakeCssLength(cssUnitsNone, 0); }
TTavraCssLength Auto() { return MakeKeywordLength(0); }

const TTavraCssProperties* ParentCss(const TTavraHtmlTag& element) {
  return element.GetParent() ? &element.GetParent()->GetCss() : nullptr;
}

float HostDefaultFontSize(TTavraContainer* container) {
  if (!container) return kDefaultFontSize;
  const float size = container->GetDefaultFontSize();
  return std::isfinite(size) && size > 0 ? size : kDefaultFontSize;
}

// A declared value of a kind the caller reads itself, with inherit and inheritance handled
// through a reader of the parent's field.
template <typename T, typename FromValue, typename FromParent>
T ReadDeclared(const TTavraHtmlTag& element, int32_t id, TTavraValueKind kind, bool inherited, const T& initial,
               FromValue fromValue, FromParent fromParent) {
  const TTavraPropertyValue& v = element.Declarations.GetProperty(id);
  if (v.Kind == kind) return fromValue(v);
  const TTavraCssProperties* parent = ParentCss(element);
  if ((inherited || v.Kind == vkInherit) && parent) return fromParent(*parent);
  return initial;
}

TTavraCssLength ReadSideLength(const TTavraHtmlTag& element, int32_t id, const TTavraCssLength& initial,
                               TTavraCssBorder TTavraCssProperties::*side) {
  return ReadDeclared<TTavraCssLength>(
      element, id, vkLength, false, initial, [](const TTavraPropertyValue& v) { return v.Length; },
      [side](const TTavraCssProperties& p) { return (p.*side).Width; });
}

uint8_t ReadSideStyle(const TTavraHtmlTag& element, int32_t id, TTavraCssBorder TTavraCssProperties::*side) {
  return ReadDeclared<uint8_t>(
      element, id, vkKeyword, false, 0, [](const TTavraPropertyValue& v) { return static_cast<uint8_t>(v.Keyword); },
      [side](const TTavraCssProperties& p) { return (p.*side).Style; });
}

TTavraWebColor ReadSideColor(const TTavraHtmlTag& element, int32_t id, TTavraCssBorder TTavraCssProperties::*side) {
  const TTavraWebColor own = element.GetCss().Color;
  TTavraWebColor c = ReadDeclared<TTavraWebColor>(
      element, id, vkColor, false, own, [](const TTavraPropertyValue& v) { return v.Color; },
      [side](const TTavraCssProperties& p) { return (p.*side).Color; });
  if (c.IsCurrentColor) c = own;
  return c;
}

uint32_t ReadBits(const TTavraHtmlTag& element, int32_t id, bool inherited, uint32_t TTavraCssProperties::*field) {
  return ReadDeclared<uint32_t>(
      element, id, vkKeyword, inherited, 0u,
      [](const TTavraPropertyValue& v) { return static_cast<uint32_t>(v.Keyword); },
      [field](const TTavraCssProperties& p) { return p.*field; });
}

template <typename E>
E ReadEnum(const TTavraHtmlTag& element, int32_t id, E TTavraCssProperties::*field) {
  return ReadDeclared<E>(
      element, id, vkKeyword, false, E{}, [](const TTavraPropertyValue& v) { return static_cast<E>(v.Keyword); },
      [field](const TTavraCssProperties& p) { return p.*field; });
}

// The length property, read and resolved against the element's own font metrics.
TTavraCssLength ResolvedLength(TTavraHtmlTag& element, int32_t id, bool inherited, const TTavraCssLength& initial,
                               TTavraCssLength TTavraCssProperties::*field, const TTavraLengthContext& context) {
  TTavraCssLength l = element.GetLengthProperty(id, inherited, initial, field);
  ResolveLengthInPlace(l, element.GetCss().FontMetrics, context);
  return l;
}

bool IsFlexDisplay(uint8_t display) { return display == kDisplayFlex || display == kDisplayInlineFlex; }
bool IsGridDisplay(uint8_t display) { return display == kDisplayGrid || display == kDisplayInlineGrid; }

// Display table-caption through table-row-group.
bool IsTablePartDisplay(uint8_t display) {
  return display >= kDisplayTableCaption && display <= kDisplayTableRowGroup;
}

// Items of flex and grid containers are blockified.
uint8_t Blockify(uint8_t display, bool grid) {
  switch (display) {
    case kDisplayInline:
    case kDisplayInlineBlock: return kDisplayBlock;
    case kDisplayInlineTable: return kDisplayTable;
    case kDisplayInlineFlex: return kDisplayFlex;
    case kDisplayInlineGrid: return grid ? static_cast<uint8_t>(kDisplayGrid) : display;
    default: return display;
  }
}

float RoundHalfEven(float x) { return std::nearbyint(x); }

// The container width cq units resolve against.
float ContainerQueryWidth(const TTavraHtmlTag& element, const TTavraLengthContext& context) {
  for (const TTavraElement* a = element.GetParent(); a; a = a->GetParent()) {
    const TTavraCssProperties& css = a->GetCss();
    float width = -1;
    if (!css.Width.IsKeyword() && css.Width.Units == cssUnitsPx) width = css.Width.Value;
    else if (!css.MaxWidth.IsKeyword() && css.MaxWidth.Units == cssUnitsPx && css.MaxWidth.Value > 0)
      width = css.MaxWidth.Value;
    if (width >= 0) return width > 0 ? width : context.Media.Width;
  }
  return context.Media.Width;
}

}  // namespace

void InitLengthContext(const TTavraHtmlTag& element, TTavraLengthContext& context) {
  context.Container = element.GetContainer();
  const TTavraElement* root = &element;
  while (root->GetParent()) root = root->GetParent();
  const float rootSize = root->GetCss().FontSize();
  if (root != &element && rootSize > 0) context.RootFontSize = rootSize;
  else context.RootFontSize = HostDefaultFontSize(context.Container);
  context.Media.Clear();
  if (context.Container) context.Container->GetMediaFeatures(context.Media);
}

float LengthToPx(const TTavraCssLength& length, const TTavraFontMetrics& metrics, const TTavraLengthContext& context) {
  if (length.IsKeyword()) return 0;
  const float v = length.Value;
  const float w = context.Media.Width, h = context.Media.Height;
  float px = v;
  switch (length.Units) {
    case cssUnitsIn:
    case cssUnitsCm:
    case cssUnitsMm:
    case cssUnitsPt:
    case cssUnitsPc: AbsoluteUnitToPx(length.Units, px, v); break;
    case cssUnitsEm: px = v * metrics.FontSize; break;
    case cssUnitsEx: px = v * metrics.XHeight; break;
    case cssUnitsCh: px = v * metrics.ChWidth; break;
    case cssUnitsRem: px = v * context.RootFontSize; break;
    case cssUnitsVw:
    case cssUnitsCqw:
    case cssUnitsCqi: px = v / 100 * w; break;
    case cssUnitsVh:
    case cssUnitsCqh:
    case cssUnitsCqb: px = v / 100 * h; break;
    case cssUnitsVmin:
    case cssUnitsCqmin: px = v / 100 * std::min(w, h); break;
    case cssUnitsVmax:
    case cssUnitsCqmax: px = v / 100 * std::max(w, h); break;
    default: break;  // none, %, px, fr, calc: the number itself
  }
  return ClampCssValue(px);
}

void ResolveLengthInPlace(TTavraCssLength& length, const TTavraFontMetrics& metrics,
                          const TTavraLengthContext& context) {
  if (length.IsKeyword()) return;
  switch (length.Units) {
    case cssUnitsPx: length.Value = ClampCssValue(length.Value); return;
    case cssUnitsNone:
    case cssUnitsPercentage:
    case cssUnitsFr:
    case cssUnitsCalc: return;
    default: length = Px(LengthToPx(length, metrics, context)); return;
  }
}

void SnapBorderWidth(TTavraCssLength& width, const TTavraHtmlTag& element) {
  if (width.IsKeyword() || width.Units == cssUnitsPercentage) return;
  TTavraLengthContext context;
  InitLengthContext(element, context);
  const float px = LengthToPx(width, element.GetCss().FontMetrics, context);
  width = Px(px > 0 && px < 1 ? 1 : std::floor(px));
}

TTavraWebColor GetResolvedColor(const TTavraHtmlTag& element, int32_t id, bool inherited,
                                const TTavraWebColor& defaultValue, TTavraWebColor TTavraCssProperties::*field) {
  TTavraWebColor c = element.GetColorProperty(id, inherited, defaultValue, field);
  if (c.IsCurrentColor) c = element.GetCss().Color;
  return c;
}

float FontSizeForKeyword(int32_t keyword, float baseSize, float parentSize) {
  const float rowValue = RoundHalfEven(baseSize - 9);
  if (rowValue >= 0 && rowValue <= 7) {
    if (keyword >= kFsXxSmall && keyword <= kFsXxLarge) return kFontSizeTable[static_cast<int>(rowValue)][keyword];
  } else {
    switch (keyword) {
      case kFsXxSmall: return baseSize * 3 / 5;
      case kFsXSmall: return baseSize * 3 / 4;
      case kFsSmall: return baseSize * 8 / 9;
      case kFsMedium: return baseSize;
      case kFsLarge: return baseSize * 6 / 5;
      case kFsXLarge: return baseSize * 3 / 2;
      case kFsXxLarge: return baseSize * 2;
      default: break;
    }
  }
  if (keyword == kFsSmaller) return parentSize / 1.2f;
  if (keyword == kFsLarger) return parentSize * 1.2f;
  return parentSize;
}

void TTavraCssProperties::ComputeFont(TTavraHtmlTag& e, TTavraDocument* document) {
  const TTavraLengthContext& context = *ComputeContext;
  const TTavraCssProperties* parent = ParentCss(e);
  TTavraContainer* container = context.Container;

  const float defaultSize = HostDefaultFontSize(container);
  const float parentSize = parent ? parent->FontSize() : defaultSize;

  // A font shorthand or font-size waiting for a calc context is read against the parent's
  // font before anything of the font is taken; each keeps its own declaration order.
  if (e.Declarations.GetProperty(psid_font).DeferredCalc || e.Declarations.GetProperty(psid_font_size).DeferredCalc) {
    TTavraCalcContext calc;
    calc.FontSize = parentSize;
    calc.RootFontSize = context.RootFontSize;
    if (parent) {
      calc.ExSize = parent->FontMetrics.XHeight;
      calc.ChSize = parent->FontMetrics.ChWidth;
    }
    calc.ViewportWidth = context.Media.Width;
    calc.ViewportHeight = context.Media.Height;
    e.Declarations.ResolveDeferredCalc(psid_font, calc);
    e.Declarations.ResolveDeferredCalc(psid_font_size, calc);
  }

  std::string defaultFamily = "serif";
  if (container) container->GetDefaultFontName(defaultFamily);
  FontFamily = e.GetStringProperty(psid_font_family, true, defaultFamily, &TTavraCssProperties::FontFamily);

  const TTavraCssLength sizeLength =
      e.GetLengthProperty(psid_font_size, true, MakeKeywordLength(kFontSizeMedium), &TTavraCssProperties::FontSizeLength);
  const bool ownMonospace = IsMonospaceFamily(FontFamily);
  float size;
  const bool fromKeyword = sizeLength.IsKeyword();
  if (fromKeyword) {
    const float base = ownMonospace ? kMonospaceBase : defaultSize;
    size = FontSizeForKeyword(sizeLength.KeywordValue(), base, parentSize);
  } else if (sizeLength.Units == cssUnitsPercentage || sizeLength.Units == cssUnitsCalc) {
    size = sizeLength.Resolve(parentSize);
  } else if (sizeLength.Units >= cssUnitsCqw && sizeLength.Units <= cssUnitsCqmax) {
    const float width = ContainerQueryWidth(e, context);
    const float height = context.Media.Height;
    switch (sizeLength.Units) {
      case cssUnitsCqw:
      case cssUnitsCqi: size = width * sizeLength.Value / 100; break;
      case cssUnitsCqh:
      case cssUnitsCqb: size = height * sizeLength.Value / 100; break;
      case cssUnitsCqmin: size = std::min(width, height) * sizeLength.Value / 100; break;
      default: size = std::max(width, height) * sizeLength.Value / 100; break;
    }
  } else {
    TTavraFontMetrics parentMetrics{};
    parentMetrics.FontSize = parentSize;
    parentMetrics.XHeight = parentSize;
    size = LengthToPx(sizeLength, parentMetrics, context);
  }
  if (parent && !fromKeyword && e.Declarations.GetProperty(psid_font_size).Kind != vkLength) {
    const bool parentMonospace = IsMonospaceFamily(parent->FontFamily);
    if (ownMonospace && !parentMonospace) size = size * 13 / 16;
    else if (!ownMonospace && parentMonospace) size = size * 16 / 13;
  }
  if (std::isnan(size) || size < 0) size = 0;
  if (size > kMaxFontSize) size = kMaxFontSize;
  SetFontSize(size);

  FontWeight = e.GetLengthProperty(psid_font_weight, true, MakeKeywordLength(kFwNormal), &TTavraCssProperties::FontWeight);
  FontStyle = static_cast<uint8_t>(
      e.GetIntProperty(psid_font_style, true, kFontStyleNormal, &TTavraCssProperties::FontStyle));
  FontVariant = static_cast<uint8_t>(
      e.GetIntProperty(psid_font_variant, true, kFontVariantNormal, &TTavraCssProperties::FontVariant));

  const bool propagate = Display != kDisplayInlineBlock && Display != kDisplayInlineTable &&
                         Display != kDisplayInlineFlex && Float == TTavraElementFloat::efNone &&
                         Position != kPositionAbsolute && Position != kPositionFixed;
  TextDecorationLine = ReadBits(e, psid_text_decoration_line, propagate, &TTavraCssProperties::TextDecorationLine);
  if (propagate && parent) TextDecorationLine |= parent->TextDecorationLine;
  if (TextDecorationLine != 0) {
    TextDecorationThickness = e.GetLengthProperty(psid_text_decoration_thickness, propagate, Auto(),
                                                  &TTavraCssProperties::TextDecorationThickness);
    TextDecorationStyle = static_cast<uint8_t>(
        e.GetIntProperty(psid_text_decoration_style, propagate, kTextDecorationStyleSolid,
                         &TTavraCssProperties::TextDecorationStyle));
    TextDecorationColor = GetResolvedColor(e, psid_text_decoration_color, propagate, CurrentColorValue(),
                                           &TTavraCssProperties::TextDecorationColor);
  } else {
    TextDecorationThickness = Auto();
    TextDecorationColor = CurrentColorValue();
  }

  TextEmphasisStyle =
      e.GetStringProperty(psid_text_emphasis_style, true, std::string(), &TTavraCssProperties::TextEmphasisStyle);
  TextEmphasisPosition = ReadBits(e, psid_text_emphasis_position, true, &TTavraCssProperties::TextEmphasisPosition);
  TextEmphasisColor = GetResolvedColor(e, psid_text_emphasis_color, true, CurrentColorValue(),
                                       &TTavraCssProperties::TextEmphasisColor);
  if (parent) {
    if (TextEmphasisStyle.empty() || TextEmphasisStyle == "initial" || TextEmphasisStyle == "unset")
      TextEmphasisStyle = parent->TextEmphasisStyle;
    TextEmphasisPosition |= parent->TextEmphasisPosition;
  }

  if (FontWeight.IsKeyword()) {
    const float parentWeight = parent ? RoundHalfEven(parent->FontWeight.NumberValue()) : 400;
    float weight = 400;
    switch (FontWeight.KeywordValue()) {
      case kFwBold: weight = 700; break;
      case kFwBolder: weight = parentWeight < 400 ? 400 : parentWeight > 599 ? 900 : 700; break;
      case kFwLighter: weight = parentWeight < 600 ? 100 : parentWeight > 799 ? 700 : 400; break;
      default: break;
    }
    FontWeight = MakeCssLength(cssUnitsNone, weight);
  }

  TTavraFontDescription description;
  InitFontDescription(description);
  description.Family = FontFamily;
  description.Size = static_cast<int32_t>(RoundHalfEven(size));
  description.Style = FontStyle;
  description.Variant = FontVariant;
  description.Weight = static_cast<int32_t>(std::clamp(RoundHalfEven(FontWeight.NumberValue()), 1.0f, 1000.0f));
  description.DecorationLine = TextDecorationLine;
  description.DecorationThickness = TextDecorationThickness;
  description.DecorationStyle = TextDecorationStyle;
  description.DecorationColor = TextDecorationColor;
  description.EmphasisStyle = TextEmphasisStyle;
  description.EmphasisColor = TextEmphasisColor;
  description.EmphasisPosition = TextEmphasisPosition;

  const auto& services = DocumentServices();
  if (document && services.GetFont) {
    Font = services.GetFont(document, description, FontMetrics);
  } else {
    Font = 0;
    FontMetrics = TTavraFontMetrics{};
    FontMetrics.FontSize = size;
    FontMetrics.Height = size;
    FontMetrics.XHeight = size / 2;
    FontMetrics.ChWidth = size / 2;
  }
}

void TTavraCssProperties::ComputeFlex(TTavraHtmlTag& e) {
  const TTavraLengthContext& context = *ComputeContext;
  if (IsFlexDisplay(Display)) {
    FlexDirection = static_cast<uint8_t>(
        e.GetIntProperty(psid_flex_direction, false, kFlexDirectionRow, &TTavraCssProperties::FlexDirection));
    FlexWrap =
        static_cast<uint8_t>(e.GetIntProperty(psid_flex_wrap, false, kFlexWrapNowrap, &TTavraCssProperties::FlexWrap));
    JustifyContent =
        static_cast<uint8_t>(e.GetIntProperty(psid_justify_content, false, kJustifyContentFlexStart,
                                              &TTavraCssProperties::JustifyContent));
    AlignItems = e.GetIntProperty(psid_align_items, false, kAlignNormal, &TTavraCssProperties::AlignItems);
    AlignContent =
        static_cast<uint8_t>(e.GetIntProperty(psid_align_content, false, kAlignContentStretch,
                                              &TTavraCssProperties::AlignContent));
    RowGap = ResolvedLength(e, psid_row_gap, false, Zero(), &TTavraCssProperties::RowGap, context);
    ColumnGap = ResolvedLength(e, psid_column_gap, false, Zero(), &TTavraCssProperties::ColumnGap, context);
  }
  AlignSelf = e.GetIntProperty(psid_align_self, false, kAlignAuto, &TTavraCssProperties::AlignSelf);
  const TTavraCssProperties* parent = ParentCss(e);
  if (parent && IsFlexDisplay(parent->Display)) {
    FlexGrow = e.GetNumberProperty(psid_flex_grow, false, 0, &TTavraCssProperties::FlexGrow);
    FlexShrink = e.GetNumberProperty(psid_flex_shrink, false, 1, &TTavraCssProperties::FlexShrink);
    FlexBasis = e.GetLengthProperty(psid_flex_basis, false, Auto(), &TTavraCssProperties::FlexBasis);
    if (!FlexBasis.IsKeyword() && FlexBasis.Units == cssUnitsNone && FlexBasis.Value != 0) FlexBasis = Auto();
    ResolveLengthInPlace(FlexBasis, FontMetrics, context);
    Display = Blockify(Display, false);
  }
}

void TTavraCssProperties::ComputeGrid(TTavraHtmlTag& e) {
  const TTavraLengthContext& context = *ComputeContext;
  // A restyle computes the track lists afresh: none (or no declaration) clears what an
  // earlier style left.
  const bool grid = IsGridDisplay(Display);
  for (auto [id, list] : {std::pair{psid_grid_template_columns, &GridTemplateColumns},
                          std::pair{psid_grid_template_rows, &GridTemplateRows}}) {
    const TTavraCssLengthList* declared = grid ? e.GetLengthListProperty(id, nullptr) : nullptr;
    if (!declared) {
      list->reset();
      continue;
    }
    auto fresh = std::make_unique<TTavraCssLengthList>(*declared);
    for (TTavraCssLength& l : *fresh) ResolveLengthInPlace(l, FontMetrics, context);
    *list = std::move(fresh);
  }
  if (grid) {
    JustifyItems = e.GetIntProperty(psid_justify_items, false, kAlignNormal, &TTavraCssProperties::JustifyItems);
    AlignItems = e.GetIntProperty(psid_align_items, false, kAlignNormal, &TTavraCssProperties::AlignItems);
    AlignContent =
        static_cast<uint8_t>(e.GetIntProperty(psid_align_content, false, kAlignContentStretch,
                                              &TTavraCssProperties::AlignContent));
    JustifyContent =
        static_cast<uint8_t>(e.GetIntProperty(psid_justify_content, false, kJustifyContentFlexStart,
                                              &TTavraCssProperties::JustifyContent));
    RowGap = ResolvedLength(e, psid_row_gap, false, Zero(), &TTavraCssProperties::RowGap, context);
    ColumnGap = ResolvedLength(e, psid_column_gap, false, Zero(), &TTavraCssProperties::ColumnGap, context);
  }
  const TTavraCssProperties* parent = ParentCss(e);
  if (parent && IsGridDisplay(parent->Display)) {
    GridColumnStart = e.GetLengthProperty(psid_grid_column_start, false, Auto(), &TTavraCssProperties::GridColumnStart);
    GridColumnEnd = e.GetLengthProperty(psid_grid_column_end, false, Auto(), &TTavraCssProperties::GridColumnEnd);
    GridRowStart = e.GetLengthProperty(psid_grid_row_start, false, Auto(), &TTavraCssProperties::GridRowStart);
    GridRowEnd = e.GetLengthProperty(psid_grid_row_end, false, Auto(), &TTavraCssProperties::GridRowEnd);
    AlignSelf = e.GetIntProperty(psid_align_self, false, kAlignAuto, &TTavraCssProperties::AlignSelf);
    JustifySelf = e.GetIntProperty(psid_justify_self, false, kAlignAuto, &TTavraCssProperties::JustifySelf);
    Display = Blockify(Display, true);
  }
}

void TTavraCssProperties::Compute(TTavraHtmlTag& e, TTavraDocument* document) {
  TTavraLengthContext context;
  InitLengthContext(e, context);
  ComputeContext = &context;
  struct TResetContext {
    const TTavraLengthContext*& ref;
    ~TResetContext() { ref = nullptr; }
  } reset{ComputeContext};
  const TTavraCssProperties* parent = ParentCss(e);
  using P = TTavraCssProperties;
  auto keyword = [&e](int32_t id, bool inherited, int32_t initial, uint8_t P::*field) {
    return static_cast<uint8_t>(e.GetIntProperty(id, inherited, initial, field));
  };

  Color = e.GetColorProperty(psid_color, true, BlackColor(), &P::Color);
  if (Color.IsCurrentColor) Color = parent ? parent->Color : BlackColor();

  Position = keyword(psid_position, false, kPositionStatic, &P::Position);
  Display = keyword(psid_display, false, kDisplayInline, &P::Display);
  Visibility = keyword(psid_visibility, true, kVisibilityVisible, &P::Visibility);
  UserSelect = keyword(psid_user_select, true, kUserSelectAuto, &P::UserSelect);
  Float = ReadEnum(e, psid_float, &P::Float);
  Clear = ReadEnum(e, psid_clear, &P::Clear);
  Appearance = keyword(psid_appearance, false, kAppearanceNone, &P::Appearance);
  BoxSizing = keyword(psid_box_sizing, false, kBoxSizingContentBox, &P::BoxSizing);
  Overflow = keyword(psid_overflow, false, kOverflowVisible, &P::Overflow);
  OverflowX = keyword(psid_overflow_x, false, Overflow, &P::OverflowX);
  TextAlign = keyword(psid_text_align, true, kTextAlignLeft, &P::TextAlign);
  VerticalAlign = keyword(psid_vertical_align, false, kVerticalAlignBaseline, &P::VerticalAlign);
  TextTransform = keyword(psid_text_transform, true, kTextTransformNone, &P::TextTransform);
  WhiteSpace = keyword(psid_white_space, true, kWhiteSpaceNormal, &P::WhiteSpace);
  OverflowWrap = keyword(psid_overflow_wrap, true, kOverflowWrapNormal, &P::OverflowWrap);
  CaptionSide = keyword(psid_caption_side, true, kCaptionSideTop, &P::CaptionSide);

  if (Display == kDisplayNone) {
    Float = TTavraElementFloat::efNone;
  } else {
    const bool blockish = Display == kDisplayInline || Display == kDisplayInlineBlock || IsTablePartDisplay(Display);
    if (Position == kPositionAbsolute || Position == kPositionFixed) {
      Float = TTavraElementFloat::efNone;
      if (Display == kDisplayInlineTable) Display = kDisplayTable;
      else if (blockish) Display = kDisplayBlock;
    } else if (Float != TTavraElementFloat::efNone) {
      if (Display == kDisplayInlineTable) Display = kDisplayTable;
      else if (blockish) Display = kDisplayBlock;
    } else if (!parent) {
      if (Display == kDisplayInlineTable) Display = kDisplayTable;
      else if (blockish || Display == kDisplayListItem) Display = kDisplayBlock;
    } else if (Display == kDisplayInline && e.IsReplaced()) {
      Display = kDisplayInlineBlock;
    }
  }

  ComputeFont(e, document);

  if (e.Declarations.HasDeferredCalc()) {
    TTavraCalcContext calc;
    calc.FontSize = FontSize();
    calc.RootFontSize = context.RootFontSize;
    calc.ExSize = FontMetrics.XHeight;
    calc.ChSize = FontMetrics.ChWidth;
    calc.ViewportWidth = context.Media.Width;
    calc.ViewportHeight = context.Media.Height;
    e.Declarations.ResolveAllDeferredCalc(calc);
  }

  auto length = [&](int32_t id, bool inherited, const TTavraCssLength& initial, TTavraCssLength P::*field) {
    return ResolvedLength(e, id, inherited, initial, field, context);
  };
  Width = length(psid_width, false, Auto(), &P::Width);
  Height = length(psid_height, false, Auto(), &P::Height);
  MinWidth = length(psid_min_width, false, Auto(), &P::MinWidth);
  MinHeight = length(psid_min_height, false, Auto(), &P::MinHeight);
  MaxWidth = length(psid_max_width, false, Auto(), &P::MaxWidth);
  MaxHeight = length(psid_max_height, false, Auto(), &P::MaxHeight);
  MarginLeft = length(psid_margin_left, false, Zero(), &P::MarginLeft);
  MarginRight = length(psid_margin_right, false, Zero(), &P::MarginRight);
  MarginTop = length(psid_margin_top, false, Zero(), &P::MarginTop);
  MarginBottom = length(psid_margin_bottom, false, Zero(), &P::MarginBottom);
  PaddingLeft = length(psid_padding_left, false, Zero(), &P::PaddingLeft);
  PaddingRight = length(psid_padding_right, false, Zero(), &P::PaddingRight);
  PaddingTop = length(psid_padding_top, false, Zero(), &P::PaddingTop);
  PaddingBottom = length(psid_padding_bottom, false, Zero(), &P::PaddingBottom);

  struct TSide {
    TTavraCssBorder P::*Side;
    int32_t ColorId, StyleId, WidthId;
  };
  const TSide sides[4] = {
      {&P::BorderLeft, psid_border_left_color, psid_border_left_style, psid_border_left_width},
      {&P::BorderRight, psid_border_right_color, psid_border_right_style, psid_border_right_width},
      {&P::BorderTop, psid_border_top_color, psid_border_top_style, psid_border_top_width},
      {&P::BorderBottom, psid_border_bottom_color, psid_border_bottom_style, psid_border_bottom_width},
  };
  for (const TSide& s : sides) (this->*s.Side).Color = ReadSideColor(e, s.ColorId, s.Side);
  for (const TSide& s : sides) (this->*s.Side).Style = ReadSideStyle(e, s.StyleId, s.Side);
  for (const TSide& s : sides) {
    TTavraCssBorder& side = this->*s.Side;
    side.Width = ReadSideLength(e, s.WidthId, Px(3), s.Side);
    if (side.Style <= kBorderStyleHidden) side.Width = Zero();
  }
  for (const TSide& s : sides) SnapBorderWidth((this->*s.Side).Width, e);

  RadiusTopLeftX = length(psid_border_top_left_radius_x, false, Zero(), &P::RadiusTopLeftX);
  RadiusTopLeftY = length(psid_border_top_left_radius_y, false, Zero(), &P::RadiusTopLeftY);
  RadiusTopRightX = length(psid_border_top_right_radius_x, false, Zero(), &P::RadiusTopRightX);
  RadiusTopRightY = length(psid_border_top_right_radius_y, false, Zero(), &P::RadiusTopRightY);
  RadiusBottomRightX = length(psid_border_bottom_right_radius_x, false, Zero(), &P::RadiusBottomRightX);
  RadiusBottomRightY = length(psid_border_bottom_right_radius_y, false, Zero(), &P::RadiusBottomRightY);
  RadiusBottomLeftX = length(psid_border_bottom_left_radius_x, false, Zero(), &P::RadiusBottomLeftX);
  RadiusBottomLeftY = length(psid_border_bottom_left_radius_y, false, Zero(), &P::RadiusBottomLeftY);

  OutlineStyle = keyword(psid_outline_style, false, kBorderStyleNone, &P::OutlineStyle);
  if (OutlineStyle > kBorderStyleHidden) {
    const TTavraPropertyValue& declared = e.Declarations.GetProperty(psid_outline_width);
    if (declared.Kind == vkInherit && parent) {
      OutlineWidth = parent->OutlineWidth;
    } else {
      TTavraCssLength w = declared.Kind == vkLength ? declared.Length : Px(3);
      ResolveLengthInPlace(w, FontMetrics, context);
      OutlineWidth = w.NumberValue();
    }
  } else {
    OutlineWidth = 0;
  }
  OutlineColor = GetResolvedColor(e, psid_outline_color, false, Color, &P::OutlineColor);

  BorderCollapse = keyword(psid_border_collapse, true, kBorderCollapseSeparate, &P::BorderCollapse);
  TableLayout = keyword(psid_table_layout, false, kTableLayoutAuto, &P::TableLayout);
  BorderSpacingX = length(psid__tavra_border_spacing_x, true, Zero(), &P::BorderSpacingX);
  BorderSpacingY = length(psid__tavra_border_spacing_y, true, Zero(), &P::BorderSpacingY);
  Left = length(psid_left, false, Auto(), &P::Left);
  Right = length(psid_right, false, Auto(), &P::Right);
  Top = length(psid_top, false, Auto(), &P::Top);
  Bottom = length(psid_bottom, false, Auto(), &P::Bottom);
  ZIndexLength = e.GetLengthProperty(psid_z_index, false, Auto(), &P::ZIndexLength);
  Content = e.GetStringProperty(psid_content, false, std::string(), &P::Content);
  Cursor = e.GetStringProperty(psid_cursor, true, "auto", &P::Cursor);

  // The text and the parsed list are the declaration's (or the parent's, for inherit).
  const TTavraPropertyValue& transform = e.Declarations.GetProperty(psid_transform);
  TransformOps.reset();
  if (transform.Kind == vkString) {
    Transform = transform.Text;
    TransformOps = transform.TransformOps;
    if (!TransformOps && !Transform.empty()) {
      auto ops = std::make_shared<TTavraTransformOps>();
      ParseTransformList(Transform, *ops);
      TransformOps = std::move(ops);
    }
  } else if (transform.Kind == vkInherit && parent) {
    Transform = parent->Transform;
    TransformOps = parent->TransformOps;
  } else {
    Transform = TTavraSharedText();
  }
  if (TransformOps && TransformOps->empty()) TransformOps.reset();
  TransformOrigin = e.GetStringProperty(psid_transform_origin, false, std::string(), &P::TransformOrigin);
  ParseTransformOrigin(TransformOrigin, TransformOriginX, TransformOriginY);

  TextIndent = length(psid_text_indent, true, Zero(), &P::TextIndent);

  LineHeight = e.GetLengthProperty(psid_line_height, true, MakeKeywordLength(0), &P::LineHeight);
  const float size = FontSize();
  if (LineHeight.IsKeyword()) {
    LineHeightPx = FontMetrics.Height;
  } else if (LineHeight.Units == cssUnitsNone) {
    LineHeightPx = ClampCssValue(LineHeight.Value * size);
  } else {
    LineHeightPx = LineHeight.Units == cssUnitsPercentage || LineHeight.Units == cssUnitsCalc
                       ? ClampCssValue(LineHeight.Resolve(size))
                       : LengthToPx(LineHeight, FontMetrics, context);
    LineHeight = Px(LineHeightPx);
  }

  ListStyleType = keyword(psid_list_style_type, true, kListDisc, &P::ListStyleType);
  ListStylePosition = keyword(psid_list_style_position, true, kListStylePositionOutside, &P::ListStylePosition);
  ListStyleImage = e.GetStringProperty(psid_list_style_image, true, std::string(), &P::ListStyleImage);
  if (!ListStyleImage.empty()) {
    ListStyleImageBaseUrl =
        e.GetStringProperty(psid_list_style_image_baseurl, true, std::string(), &P::ListStyleImageBaseUrl);
    if (context.Container) context.Container->LoadImage(ListStyleImage, ListStyleImageBaseUrl, true);
  }

  Order = e.GetIntProperty(psid_order, false, 0, &P::Order);
  Opacity = e.GetNumberProperty(psid_opacity, false, 1, &P::Opacity);
  AspectRatio = e.GetNumberProperty(psid_aspect_ratio, false, 0, &P::AspectRatio);
  if (!(AspectRatio > 0)) AspectRatio = 0;
  else AspectRatio = std::clamp(AspectRatio, 0.001f, 1000.0f);

  FillBackground(*this, e, context);

  ComputeFlex(e);
  ComputeGrid(e);
}

}  // namespace tavra
