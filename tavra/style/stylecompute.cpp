/*
 * Turns the declarations gathered on a tag into its computed style: keywords, px lengths, resolved
 * colors, a font with its metrics, and a px line height. ComputeCssProperties drives the work in
 * an order that later steps lean on: color first, then display, float and position, then
 * ComputeFont, then the waiting calc values, then boxes, borders and text, with flex and grid at
 * the end. Em, ex and ch lengths need the metrics ComputeFont leaves, and currentcolor needs the
 * color. Inherited values are read from the parent's computed style, so a parent has to be
 * computed before its children. One length context, with the root font size and the media
 * features, is shared through css.ComputeContext while the call runs.
 */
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

// Used when there is no host container, or when its default size is not a finite positive number.
constexpr float kDefaultFontSize = 16;
// Base for size keywords in a monospace family: medium gives 13px there, against 16px in other
// families when the host default is 16.
constexpr float kMonospaceBase = 13;
// Upper bound for a computed size, so that em or percentage sizes nested many levels deep cannot
// grow without end.
constexpr float kMaxFontSize = 10000;

// Rows by the rounded base size 9 to 16, columns xx-small to xx-large.
constexpr int kFontSizeTable[8][7] = {
    {9, 9, 9, 9, 11, 14, 18},   {9, 9, 9, 10, 12, 15, 20},  {9, 9, 9, 11, 13, 17, 22},  {9, 9, 10, 12, 14, 18, 24},
    {9, 9, 10, 13, 16, 20, 26}, {9, 9, 11, 14, 17, 21, 28}, {9, 10, 12, 15, 17, 23, 30}, {9, 10, 13, 16, 18, 24, 32},
};

TTavraCssLength Px(float value) { return MakeCssLength(cssUnitsPx, value); }
// A zero without a unit. ResolveLengthInPlace leaves it as it is, so it stays a plain 0.
TTavraCssLength Zero() { return MakeCssLength(cssUnitsNone, 0); }
// Keyword 0 is the default for sizes, offsets and the like. It survives ResolveLengthInPlace
// untouched, so later code can still tell auto from a length of 0.
TTavraCssLength Auto() { return MakeKeywordLength(0); }

// Null at the root, so callers need a fallback of their own for that case.
const TTavraCssProperties* ParentCss(const TTavraHtmlTag& element) {
  return element.GetParent() ? &element.GetParent()->GetCss() : nullptr;
}

// The result is a factor in rem and percentage sizes, so NaN, infinity, zero and negative values
// from the host are replaced by 16.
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
  // The tag's own declaration of the expected kind wins. Otherwise the parent's computed value is
  // taken if the property inherits or says inherit, and the initial value if not. At the root,
  // inherit therefore ends in the initial value. A declaration of some other kind counts as none.
  const TTavraPropertyValue& v = element.Declarations.GetProperty(id);
  if (v.Kind == kind) return fromValue(v);
  const TTavraCssProperties* parent = ParentCss(element);
  if ((inherited || v.Kind == vkInherit) && parent) return fromParent(*parent);
  return initial;
}

// The member pointer picks the border side, so one reader serves all four. With inherit the
// parent's computed width is taken, whatever unit it was declared in.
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

// The tag's own Color must be computed before this runs: it is both the initial border color and
// what currentcolor stands for.
TTavraWebColor ReadSideColor(const TTavraHtmlTag& element, int32_t id, TTavraCssBorder TTavraCssProperties::*side) {
  const TTavraWebColor own = element.GetCss().Color;
  TTavraWebColor c = ReadDeclared<TTavraWebColor>(
      element, id, vkColor, false, own, [](const TTavraPropertyValue& v) { return v.Color; },
      [side](const TTavraCssProperties& p) { return (p.*side).Color; });
  if (c.IsCurrentColor) c = own;
  return c;
}

// The keyword number is taken as a set of bits, with 0 for none set, so callers can combine it
// with the parent's bits.
uint32_t ReadBits(const TTavraHtmlTag& element, int32_t id, bool inherited, uint32_t TTavraCssProperties::*field) {
  return ReadDeclared<uint32_t>(
      element, id, vkKeyword, inherited, 0u,
      [](const TTavraPropertyValue& v) { return static_cast<uint32_t>(v.Keyword); },
      [field](const TTavraCssProperties& p) { return p.*field; });
}

// The initial value is the enumerator equal to 0, so this suits an enum only if its zero is the
// property's initial value.
template <typename E>
E ReadEnum(const TTavraHtmlTag& element, int32_t id, E TTavraCssProperties::*field) {
  return ReadDeclared<E>(
      element, id, vkKeyword, false, E{}, [](const TTavraPropertyValue& v) { return static_cast<E>(v.Keyword); },
      [field](const TTavraCssProperties& p) { return p.*field; });
}

// The length property, read and resolved against the element's own font metrics.
TTavraCssLength ResolvedLength(TTavraHtmlTag& element, int32_t id, bool inherited, const TTavraCssLength& initial,
                               TTavraCssLength TTavraCssProperties::*field, const TTavraLengthContext& context) {
  // Needs the tag's own FontMetrics, so it may run only after ComputeFont. A value inherited in px
  // passes through again with no change of unit.
  TTavraCssLength l = element.GetLengthProperty(id, inherited, initial, field);
  ResolveLengthInPlace(l, element.GetCss().FontMetrics, context);
  return l;
}

bool IsFlexDisplay(uint8_t display) { return display == kDisplayFlex || display == kDisplayInlineFlex; }
bool IsGridDisplay(uint8_t display) { return display == kDisplayGrid || display == kDisplayInlineGrid; }

// Display table-caption through table-row-group.
bool IsTablePartDisplay(uint8_t display) {
  // Relies on the table part enumerators staying next to each other in this order; a new display
  // value put between them would count as a table part.
  return display >= kDisplayTableCaption && display <= kDisplayTableRowGroup;
}

// Items of flex and grid containers are blockified.
uint8_t Blockify(uint8_t display, bool grid) {
  // Display values without a case here pass unchanged, so an item with display none stays hidden
  // and a block stays a block.
  switch (display) {
    case kDisplayInline:
    case kDisplayInlineBlock: return kDisplayBlock;
    case kDisplayInlineTable: return kDisplayTable;
    case kDisplayInlineFlex: return kDisplayFlex;
    case kDisplayInlineGrid: return grid ? static_cast<uint8_t>(kDisplayGrid) : display;
    default: return display;
  }
}

// Under the default rounding mode ties go to the even neighbour: 12.5 gives 12 and 13.5 gives 14.
// The result follows the floating-point rounding mode in force.
float RoundHalfEven(float x) { return std::nearbyint(x); }

// The container width cq units resolve against.
float ContainerQueryWidth(const TTavraHtmlTag& element, const TTavraLengthContext& context) {
  // Takes the nearest ancestor with a px width or, failing that, a positive px max-width.
  // Ancestors sized by auto or a percentage are passed over. With an auto parent inside a box of
  // max-width 600px, 5cqw is 30px.
  for (const TTavraElement* a = element.GetParent(); a; a = a->GetParent()) {
    const TTavraCssProperties& css = a->GetCss();
    // Stays at -1 when this ancestor offers no px width, which sends the walk on to the next one.
    float width = -1;
    if (!css.Width.IsKeyword() && css.Width.Units == cssUnitsPx) width = css.Width.Value;
    else if (!css.MaxWidth.IsKeyword() && css.MaxWidth.Units == cssUnitsPx && css.MaxWidth.Value > 0)
      width = css.MaxWidth.Value;
    // A width of 0px ends the walk too, but gives the viewport width instead of 0.
    if (width >= 0) return width > 0 ? width : context.Media.Width;
  }
  return context.Media.Width;
}

}  // namespace

void InitLengthContext(const TTavraHtmlTag& element, TTavraLengthContext& context) {
  context.Container = element.GetContainer();
  // Climbs to the topmost ancestor; its computed font size is what rem counts from.
  const TTavraElement* root = &element;
  while (root->GetParent()) root = root->GetParent();
  const float rootSize = root->GetCss().FontSize();
  // While the root itself is being computed its font size is not settled yet, so rem there counts
  // from the host default. The same fallback covers a root whose size is 0.
  if (root != &element && rootSize > 0) context.RootFontSize = rootSize;
  else context.RootFontSize = HostDefaultFontSize(context.Container);
  // Cleared first, so that a reused context keeps no features from an earlier call when there is
  // no container to fill them in.
  context.Media.Clear();
  if (context.Container) context.Container->GetMediaFeatures(context.Media);
}

// Gives a plain px number: 2em at a font size of 16 is 32, and 10vw in a viewport 800 wide is 80.
// Keywords give 0. A percentage comes back as its bare number, 50 for 50%, so a caller that has a
// base must resolve it before coming here.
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
    // Container units are measured against the viewport here; the search for a container width is
    // made in ComputeFont, for font-size alone.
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

// Font and viewport units become px, so 1.5em at a font size of 20 turns into 30px. Percentages,
// fr and calc keep their unit because the space they divide is not known here, and a bare number
// stays a number. A second call on the result converts nothing further.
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

// Builds its own length context from the tag, so it does not depend on css.ComputeContext, but the
// tag's font metrics must already be in place for em widths.
void SnapBorderWidth(TTavraCssLength& width, const TTavraHtmlTag& element) {
  if (width.IsKeyword() || width.Units == cssUnitsPercentage) return;
  TTavraLengthContext context;
  InitLengthContext(element, context);
  const float px = LengthToPx(width, element.GetCss().FontMetrics, context);
  // Widths go down to whole pixels, except that a line thinner than one pixel is kept visible: 0.4
  // becomes 1, 2.7 becomes 2 and 0 stays 0.
  width = Px(px > 0 && px < 1 ? 1 : std::floor(px));
}

TTavraWebColor GetResolvedColor(const TTavraHtmlTag& element, int32_t id, bool inherited,
                                const TTavraWebColor& defaultValue, TTavraWebColor TTavraCssProperties::*field) {
  // A default of currentcolor ends here as the tag's own Color, which must therefore be computed
  // first. The stored result is a concrete color, and that is what a child inherits.
  TTavraWebColor c = element.GetColorProperty(id, inherited, defaultValue, field);
  if (c.IsCurrentColor) c = element.GetCss().Color;
  return c;
}

float FontSizeForKeyword(int32_t keyword, float baseSize, float parentSize) {
  // The table covers bases that round to 9 through 16. A base of 16 gives row 7, where x-large is
  // 24; a base of 20 gives 11 and goes to the ratios below, where x-large is 30.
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
  // Smaller and larger count from the parent's size, not from the base: larger under a 10px parent
  // is 12px. Inside the table range they drop through to here because they name no column. Any
  // other keyword keeps the parent's size.
  if (keyword == kFsSmaller) return parentSize / 1.2f;
  if (keyword == kFsLarger) return parentSize * 1.2f;
  return parentSize;
}

// Reads css.Display, Float and Position to decide how decorations spread, and css.Color for
// currentcolor, so those must be final before the call; css.ComputeContext must be set as well. It
// leaves css.Font and css.FontMetrics ready for the lengths that follow.
void ComputeFont(TTavraCssProperties& css, TTavraHtmlTag& e, TTavraDocument* document) {
  const TTavraLengthContext& context = *css.ComputeContext;
  const TTavraCssProperties* parent = ParentCss(e);
  TTavraContainer* container = context.Container;

  const float defaultSize = HostDefaultFontSize(container);
  const float parentSize = parent ? parent->FontSize() : defaultSize;

  // A font shorthand or font-size waiting for a calc context is read against the parent's
  // font before anything of the font is taken; each keeps its own declaration order.
  if (e.Declarations.GetProperty(psid_font).DeferredCalc || e.Declarations.GetProperty(psid_font_size).DeferredCalc) {
    TTavraCalcContext calc;
    // An em inside font-size means the parent's size: calc(1em + 2px) under a 20px parent is 22px.
    // Other properties get their calc context later, with the tag's own size.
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

  // Serif is the fallback when there is no container to name a default family.
  std::string defaultFamily = "serif";
  if (container) container->GetDefaultFontName(defaultFamily);
  css.FontFamily = e.GetStringProperty(psid_font_family, true, defaultFamily, &TTavraCssProperties::FontFamily);

  const TTavraCssLength sizeLength =
      e.GetLengthProperty(psid_font_size, true, MakeKeywordLength(kFontSizeMedium), &TTavraCssProperties::FontSizeLength);
  // Judged from the family just stored, which is why the family is read before the size.
  const bool ownMonospace = IsMonospaceFamily(css.FontFamily);
  float size;
  const bool fromKeyword = sizeLength.IsKeyword();
  if (fromKeyword) {
    // This base is for the absolute keywords; smaller and larger use parentSize instead.
    const float base = ownMonospace ? kMonospaceBase : defaultSize;
    size = FontSizeForKeyword(sizeLength.KeywordValue(), base, parentSize);
  } else if (sizeLength.Units == cssUnitsPercentage || sizeLength.Units == cssUnitsCalc) {
    // Percentages need their base here, since LengthToPx would return the bare number: 150% under
    // a 20px parent is 30px.
    size = sizeLength.Resolve(parentSize);
  } else if (sizeLength.Units >= cssUnitsCqw && sizeLength.Units <= cssUnitsCqmax) {
    // This range test counts on the container units being contiguous from cqw to cqmax.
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
    // Em is taken from the parent here, as the tag's own size is the very thing being worked out:
    // 2em under a 16px parent is 32px.
    TTavraFontMetrics parentMetrics{};
    parentMetrics.FontSize = parentSize;
    parentMetrics.XHeight = parentSize;
    size = LengthToPx(sizeLength, parentMetrics, context);
  }
  // A numeric size that came by inheritance is rescaled when the family changes between monospace
  // and other kinds: 16 becomes 13 going in, and 13 becomes 16 coming back out. A length declared
  // on the tag is taken as written, and keyword sizes already had the right base.
  if (parent && !fromKeyword && e.Declarations.GetProperty(psid_font_size).Kind != vkLength) {
    const bool parentMonospace = IsMonospaceFamily(parent->FontFamily);
    if (ownMonospace && !parentMonospace) size = size * 13 / 16;
    else if (!ownMonospace && parentMonospace) size = size * 16 / 13;
  }
  // NaN has its own test because it fails both comparisons; the stored size then lies between 0
  // and 10000.
  if (std::isnan(size) || size < 0) size = 0;
  if (size > kMaxFontSize) size = kMaxFontSize;
  css.SetFontSize(size);

  css.FontWeight = e.GetLengthProperty(psid_font_weight, true, MakeKeywordLength(kFwNormal), &TTavraCssProperties::FontWeight);
  css.FontStyle = static_cast<uint8_t>(
      e.GetIntProperty(psid_font_style, true, kFontStyleNormal, &TTavraCssProperties::FontStyle));
  css.FontVariant = static_cast<uint8_t>(
      e.GetIntProperty(psid_font_variant, true, kFontVariantNormal, &TTavraCssProperties::FontVariant));

  // An ancestor's decoration lines run on into ordinary content, but not into inline-block,
  // inline-table or inline-flex boxes, floats, or absolutely or fixed positioned boxes.
  const bool propagate = css.Display != kDisplayInlineBlock && css.Display != kDisplayInlineTable &&
                         css.Display != kDisplayInlineFlex && css.Float == TTavraElementFloat::efNone &&
                         css.Position != kPositionAbsolute && css.Position != kPositionFixed;
  css.TextDecorationLine = ReadBits(e, psid_text_decoration_line, propagate, &TTavraCssProperties::TextDecorationLine);
  // The tag's own lines are added to the parent's instead of replacing them, so a line-through
  // inside underlined text shows both.
  if (propagate && parent) css.TextDecorationLine |= parent->TextDecorationLine;
  if (css.TextDecorationLine != 0) {
    css.TextDecorationThickness = e.GetLengthProperty(psid_text_decoration_thickness, propagate, Auto(),
                                                  &TTavraCssProperties::TextDecorationThickness);
    css.TextDecorationStyle = static_cast<uint8_t>(
        e.GetIntProperty(psid_text_decoration_style, propagate, kTextDecorationStyleSolid,
                         &TTavraCssProperties::TextDecorationStyle));
    css.TextDecorationColor = GetResolvedColor(e, psid_text_decoration_color, propagate, CurrentColorValue(),
                                           &TTavraCssProperties::TextDecorationColor);
  } else {
    // With no line, thickness and color go back to their defaults. A child that starts its own
    // line then inherits currentcolor from here and resolves it to its own color.
    css.TextDecorationThickness = Auto();
    css.TextDecorationColor = CurrentColorValue();
  }

  css.TextEmphasisStyle =
      e.GetStringProperty(psid_text_emphasis_style, true, std::string(), &TTavraCssProperties::TextEmphasisStyle);
  css.TextEmphasisPosition = ReadBits(e, psid_text_emphasis_position, true, &TTavraCssProperties::TextEmphasisPosition);
  css.TextEmphasisColor = GetResolvedColor(e, psid_text_emphasis_color, true, CurrentColorValue(),
                                       &TTavraCssProperties::TextEmphasisColor);
  if (parent) {
    if (css.TextEmphasisStyle.empty() || css.TextEmphasisStyle == "initial" || css.TextEmphasisStyle == "unset")
      css.TextEmphasisStyle = parent->TextEmphasisStyle;
    css.TextEmphasisPosition |= parent->TextEmphasisPosition;
  }

  // Keyword weights become numbers, so children inherit a number and parentWeight can be compared.
  // Bolder under 400 gives 700 and under 700 gives 900; lighter under 700 gives 400 and under 400
  // gives 100. At the root the parent counts as 400.
  if (css.FontWeight.IsKeyword()) {
    const float parentWeight = parent ? RoundHalfEven(parent->FontWeight.NumberValue()) : 400;
    float weight = 400;
    switch (css.FontWeight.KeywordValue()) {
      case kFwBold: weight = 700; break;
      case kFwBolder: weight = parentWeight < 400 ? 400 : parentWeight > 599 ? 900 : 700; break;
      case kFwLighter: weight = parentWeight < 600 ? 100 : parentWeight > 799 ? 700 : 400; break;
      default: break;
    }
    css.FontWeight = MakeCssLength(cssUnitsNone, weight);
  }

  // The decoration and emphasis values are part of the font request, so they have to be settled
  // before this point.
  TTavraFontDescription description;
  InitFontDescription(description);
  description.Family = css.FontFamily;
  // The font is requested in whole pixels while css keeps the exact size: a computed 12.5 asks for
  // 12.
  description.Size = static_cast<int32_t>(RoundHalfEven(size));
  description.Style = css.FontStyle;
  description.Variant = css.FontVariant;
  description.Weight = static_cast<int32_t>(std::clamp(RoundHalfEven(css.FontWeight.NumberValue()), 1.0f, 1000.0f));
  description.DecorationLine = css.TextDecorationLine;
  description.DecorationThickness = css.TextDecorationThickness;
  description.DecorationStyle = css.TextDecorationStyle;
  description.DecorationColor = css.TextDecorationColor;
  description.EmphasisStyle = css.TextEmphasisStyle;
  description.EmphasisColor = css.TextEmphasisColor;
  description.EmphasisPosition = css.TextEmphasisPosition;

  const auto& services = DocumentServices();
  if (document && services.GetFont) {
    // The metrics come back through the last argument, and lengths in em, ex and ch are resolved
    // from them afterwards.
    css.Font = services.GetFont(document, description, css.FontMetrics);
  } else {
    // With no document or no font service, rough metrics stand in so that font-relative lengths
    // still work: at 20px the line is 20 high, and ex and ch are 10 each.
    css.Font = 0;
    css.FontMetrics = TTavraFontMetrics{};
    css.FontMetrics.FontSize = size;
    css.FontMetrics.Height = size;
    css.FontMetrics.XHeight = size / 2;
    css.FontMetrics.ChWidth = size / 2;
  }
}

// Handles two independent roles: the tag as a flex container, and the tag as an item of a flex
// parent. A nested flex box takes both paths.
void ComputeFlex(TTavraCssProperties& css, TTavraHtmlTag& e) {
  const TTavraLengthContext& context = *css.ComputeContext;
  if (IsFlexDisplay(css.Display)) {
    css.FlexDirection = static_cast<uint8_t>(
        e.GetIntProperty(psid_flex_direction, false, kFlexDirectionRow, &TTavraCssProperties::FlexDirection));
    css.FlexWrap =
        static_cast<uint8_t>(e.GetIntProperty(psid_flex_wrap, false, kFlexWrapNowrap, &TTavraCssProperties::FlexWrap));
    css.JustifyContent =
        static_cast<uint8_t>(e.GetIntProperty(psid_justify_content, false, kJustifyContentFlexStart,
                                              &TTavraCssProperties::JustifyContent));
    css.AlignItems = e.GetIntProperty(psid_align_items, false, kAlignNormal, &TTavraCssProperties::AlignItems);
    css.AlignContent =
        static_cast<uint8_t>(e.GetIntProperty(psid_align_content, false, kAlignContentStretch,
                                              &TTavraCssProperties::AlignContent));
    css.RowGap = ResolvedLength(e, psid_row_gap, false, Zero(), &TTavraCssProperties::RowGap, context);
    css.ColumnGap = ResolvedLength(e, psid_column_gap, false, Zero(), &TTavraCssProperties::ColumnGap, context);
  }
  css.AlignSelf = e.GetIntProperty(psid_align_self, false, kAlignAuto, &TTavraCssProperties::AlignSelf);
  const TTavraCssProperties* parent = ParentCss(e);
  // Tests the parent's computed Display, so the parent must have been through its own computation
  // first.
  if (parent && IsFlexDisplay(parent->Display)) {
    css.FlexGrow = e.GetNumberProperty(psid_flex_grow, false, 0, &TTavraCssProperties::FlexGrow);
    css.FlexShrink = e.GetNumberProperty(psid_flex_shrink, false, 1, &TTavraCssProperties::FlexShrink);
    css.FlexBasis = e.GetLengthProperty(psid_flex_basis, false, Auto(), &TTavraCssProperties::FlexBasis);
    // A bare number other than 0 is no valid basis and falls back to auto: flex-basis 5 becomes
    // auto, while 0 stays 0.
    if (!css.FlexBasis.IsKeyword() && css.FlexBasis.Units == cssUnitsNone && css.FlexBasis.Value != 0) css.FlexBasis = Auto();
    ResolveLengthInPlace(css.FlexBasis, css.FontMetrics, context);
    // Comes after the container part, which is not upset by it: inline-flex turns into flex, and
    // both count as flex containers.
    css.Display = Blockify(css.Display, false);
  }
}

void ComputeGrid(TTavraCssProperties& css, TTavraHtmlTag& e) {
  const TTavraLengthContext& context = *css.ComputeContext;
  // A restyle computes the track lists afresh: none (or no declaration) clears what an
  // earlier style left.
  const bool grid = IsGridDisplay(css.Display);
  for (auto [id, list] : {std::pair{psid_grid_template_columns, &css.GridTemplateColumns},
                          std::pair{psid_grid_template_rows, &css.GridTemplateRows}}) {
    // A tag that is no grid container gets no lists even if it declares tracks, so a change of
    // display away from grid drops the old ones.
    const TTavraCssLengthList* declared = grid ? e.GetLengthListProperty(id, nullptr) : nullptr;
    if (!declared) {
      list->reset();
      continue;
    }
    // Works on a copy because the declared list must keep its own units for the next restyle. At a
    // font size of 16, the tracks 1fr 2em become 1fr 32px.
    auto fresh = std::make_unique<TTavraCssLengthList>(*declared);
    for (TTavraCssLength& l : *fresh) ResolveLengthInPlace(l, css.FontMetrics, context);
    *list = std::move(fresh);
  }
  // Shares alignment and gap fields with ComputeFlex. A display value is either flex or grid, so
  // just one of the two writes them for a given tag.
  if (grid) {
    css.JustifyItems = e.GetIntProperty(psid_justify_items, false, kAlignNormal, &TTavraCssProperties::JustifyItems);
    css.AlignItems = e.GetIntProperty(psid_align_items, false, kAlignNormal, &TTavraCssProperties::AlignItems);
    css.AlignContent =
        static_cast<uint8_t>(e.GetIntProperty(psid_align_content, false, kAlignContentStretch,
                                              &TTavraCssProperties::AlignContent));
    css.JustifyContent =
        static_cast<uint8_t>(e.GetIntProperty(psid_justify_content, false, kJustifyContentFlexStart,
                                              &TTavraCssProperties::JustifyContent));
    css.RowGap = ResolvedLength(e, psid_row_gap, false, Zero(), &TTavraCssProperties::RowGap, context);
    css.ColumnGap = ResolvedLength(e, psid_column_gap, false, Zero(), &TTavraCssProperties::ColumnGap, context);
  }
  const TTavraCssProperties* parent = ParentCss(e);
  if (parent && IsGridDisplay(parent->Display)) {
    // Placement values are stored as declared, with no conversion to px.
    css.GridColumnStart = e.GetLengthProperty(psid_grid_column_start, false, Auto(), &TTavraCssProperties::GridColumnStart);
    css.GridColumnEnd = e.GetLengthProperty(psid_grid_column_end, false, Auto(), &TTavraCssProperties::GridColumnEnd);
    css.GridRowStart = e.GetLengthProperty(psid_grid_row_start, false, Auto(), &TTavraCssProperties::GridRowStart);
    css.GridRowEnd = e.GetLengthProperty(psid_grid_row_end, false, Auto(), &TTavraCssProperties::GridRowEnd);
    css.AlignSelf = e.GetIntProperty(psid_align_self, false, kAlignAuto, &TTavraCssProperties::AlignSelf);
    css.JustifySelf = e.GetIntProperty(psid_justify_self, false, kAlignAuto, &TTavraCssProperties::JustifySelf);
    css.Display = Blockify(css.Display, true);
  }
}

// css has to be the style that e.GetCss() returns, because the helpers read Color and FontMetrics
// back through the tag. document may be null; ComputeFont then makes up its metrics.
void ComputeCssProperties(TTavraCssProperties& css, TTavraHtmlTag& e, TTavraDocument* document) {
  TTavraLengthContext context;
  InitLengthContext(e, context);
  css.ComputeContext = &context;
  // ComputeContext points at a local variable, so it must be cleared on every way out, exceptions
  // included, or the style would keep a dangling pointer. Being declared after context, the guard
  // is destroyed before it.
  struct TResetContext {
    const TTavraLengthContext*& ref;
    ~TResetContext() { ref = nullptr; }
  } reset{css.ComputeContext};
  const TTavraCssProperties* parent = ParentCss(e);
  using P = TTavraCssProperties;
  // The keyword is narrowed to 8 bits, so use this only for properties whose keyword numbers stay
  // below 256.
  auto keyword = [&e](int32_t id, bool inherited, int32_t initial, uint8_t P::*field) {
    return static_cast<uint8_t>(e.GetIntProperty(id, inherited, initial, field));
  };

  css.Color = e.GetColorProperty(psid_color, true, BlackColor(), &P::Color);
  // For color itself, currentcolor means the parent's color, and black at the root. From here on
  // Color is concrete and the other colors can be resolved against it.
  if (css.Color.IsCurrentColor) css.Color = parent ? parent->Color : BlackColor();

  css.Position = keyword(psid_position, false, kPositionStatic, &P::Position);
  css.Display = keyword(psid_display, false, kDisplayInline, &P::Display);
  css.Visibility = keyword(psid_visibility, true, kVisibilityVisible, &P::Visibility);
  css.UserSelect = keyword(psid_user_select, true, kUserSelectAuto, &P::UserSelect);
  css.Float = ReadEnum(e, psid_float, &P::Float);
  css.Clear = ReadEnum(e, psid_clear, &P::Clear);
  css.Appearance = keyword(psid_appearance, false, kAppearanceNone, &P::Appearance);
  css.BoxSizing = keyword(psid_box_sizing, false, kBoxSizingContentBox, &P::BoxSizing);
  css.Overflow = keyword(psid_overflow, false, kOverflowVisible, &P::Overflow);
  // The overflow value just read serves as the initial value, so overflow hidden alone also sets
  // OverflowX. The two lines must stay in this order.
  css.OverflowX = keyword(psid_overflow_x, false, css.Overflow, &P::OverflowX);
  css.TextAlign = keyword(psid_text_align, true, kTextAlignLeft, &P::TextAlign);
  css.VerticalAlign = keyword(psid_vertical_align, false, kVerticalAlignBaseline, &P::VerticalAlign);
  css.TextTransform = keyword(psid_text_transform, true, kTextTransformNone, &P::TextTransform);
  css.WhiteSpace = keyword(psid_white_space, true, kWhiteSpaceNormal, &P::WhiteSpace);
  css.OverflowWrap = keyword(psid_overflow_wrap, true, kOverflowWrapNormal, &P::OverflowWrap);
  css.CaptionSide = keyword(psid_caption_side, true, kCaptionSideTop, &P::CaptionSide);

  // Cleared on each computation, so a tag that is no longer absolutely or fixed positioned does
  // not keep the mark from an earlier style.
  css.PlacedFromInline = false;
  if (css.Display == kDisplayNone) {
    css.Float = TTavraElementFloat::efNone;
  } else {
    // The branches below are tried in order of strength: absolute or fixed position first, then
    // float, then being the root, then being replaced content. Display values outside this set,
    // other than inline-table and a root list-item, pass through unchanged.
    const bool blockish = css.Display == kDisplayInline || css.Display == kDisplayInlineBlock || IsTablePartDisplay(css.Display);
    if (css.Position == kPositionAbsolute || css.Position == kPositionFixed) {
      css.Float = TTavraElementFloat::efNone;
      // Has to be taken before the next lines overwrite Display: an absolutely positioned span
      // becomes a block, and this records that it came from inline content.
      css.PlacedFromInline = IsInlineLevelDisplay(css.Display);
      if (css.Display == kDisplayInlineTable) css.Display = kDisplayTable;
      else if (blockish) css.Display = kDisplayBlock;
    } else if (css.Float != TTavraElementFloat::efNone) {
      if (css.Display == kDisplayInlineTable) css.Display = kDisplayTable;
      else if (blockish) css.Display = kDisplayBlock;
    } else if (!parent) {
      // The root is always a block-level box here, and unlike floats and positioned tags it gives
      // up list-item as well.
      if (css.Display == kDisplayInlineTable) css.Display = kDisplayTable;
      else if (blockish || css.Display == kDisplayListItem) css.Display = kDisplayBlock;
    } else if (css.Display == kDisplayInline && e.IsReplaced()) {
      css.Display = kDisplayInlineBlock;
    }
  }

  // Must follow the display and float adjustments above, which it tests, and come before the first
  // length that may be in em.
  ComputeFont(css, e, document);

  // The calc values still waiting are resolved against the tag's own font, unlike those in
  // font-size: calc(2em + 1px) at 20px is 41px. This must happen before the reads below, which
  // expect finished declarations.
  if (e.Declarations.HasDeferredCalc()) {
    TTavraCalcContext calc;
    calc.FontSize = css.FontSize();
    calc.RootFontSize = context.RootFontSize;
    calc.ExSize = css.FontMetrics.XHeight;
    calc.ChSize = css.FontMetrics.ChWidth;
    calc.ViewportWidth = context.Media.Width;
    calc.ViewportHeight = context.Media.Height;
    e.Declarations.ResolveAllDeferredCalc(calc);
  }

  auto length = [&](int32_t id, bool inherited, const TTavraCssLength& initial, TTavraCssLength P::*field) {
    return ResolvedLength(e, id, inherited, initial, field, context);
  };
  // Percentages stay percentages in these fields: at a font size of 16, a width of 10em is stored
  // as 160px but 50% remains 50%.
  css.Width = length(psid_width, false, Auto(), &P::Width);
  css.Height = length(psid_height, false, Auto(), &P::Height);
  css.MinWidth = length(psid_min_width, false, Auto(), &P::MinWidth);
  css.MinHeight = length(psid_min_height, false, Auto(), &P::MinHeight);
  css.MaxWidth = length(psid_max_width, false, Auto(), &P::MaxWidth);
  css.MaxHeight = length(psid_max_height, false, Auto(), &P::MaxHeight);
  css.MarginLeft = length(psid_margin_left, false, Zero(), &P::MarginLeft);
  css.MarginRight = length(psid_margin_right, false, Zero(), &P::MarginRight);
  css.MarginTop = length(psid_margin_top, false, Zero(), &P::MarginTop);
  css.MarginBottom = length(psid_margin_bottom, false, Zero(), &P::MarginBottom);
  css.PaddingLeft = length(psid_padding_left, false, Zero(), &P::PaddingLeft);
  css.PaddingRight = length(psid_padding_right, false, Zero(), &P::PaddingRight);
  css.PaddingTop = length(psid_padding_top, false, Zero(), &P::PaddingTop);
  css.PaddingBottom = length(psid_padding_bottom, false, Zero(), &P::PaddingBottom);

  // Ties a border member to its three property ids, so the loops below treat the four sides alike.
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
  for (const TSide& s : sides) (css.*s.Side).Color = ReadSideColor(e, s.ColorId, s.Side);
  for (const TSide& s : sides) (css.*s.Side).Style = ReadSideStyle(e, s.StyleId, s.Side);
  for (const TSide& s : sides) {
    TTavraCssBorder& side = css.*s.Side;
    // A side with no declared width gets 3px, the medium width, provided its style is visible.
    side.Width = ReadSideLength(e, s.WidthId, Px(3), s.Side);
    // Styles must be read before widths: a side with style none or hidden has no width even if 5px
    // was declared. The comparison needs those two to stay the lowest style numbers.
    if (side.Style <= kBorderStyleHidden) side.Width = Zero();
  }
  // Runs after the zeroing above, and a zero width remains zero.
  for (const TSide& s : sides) SnapBorderWidth((css.*s.Side).Width, e);

  css.RadiusTopLeftX = length(psid_border_top_left_radius_x, false, Zero(), &P::RadiusTopLeftX);
  css.RadiusTopLeftY = length(psid_border_top_left_radius_y, false, Zero(), &P::RadiusTopLeftY);
  css.RadiusTopRightX = length(psid_border_top_right_radius_x, false, Zero(), &P::RadiusTopRightX);
  css.RadiusTopRightY = length(psid_border_top_right_radius_y, false, Zero(), &P::RadiusTopRightY);
  css.RadiusBottomRightX = length(psid_border_bottom_right_radius_x, false, Zero(), &P::RadiusBottomRightX);
  css.RadiusBottomRightY = length(psid_border_bottom_right_radius_y, false, Zero(), &P::RadiusBottomRightY);
  css.RadiusBottomLeftX = length(psid_border_bottom_left_radius_x, false, Zero(), &P::RadiusBottomLeftX);
  css.RadiusBottomLeftY = length(psid_border_bottom_left_radius_y, false, Zero(), &P::RadiusBottomLeftY);

  css.OutlineStyle = keyword(psid_outline_style, false, kBorderStyleNone, &P::OutlineStyle);
  // The outline has width only with a visible style, and 3px if none is declared. It is not
  // snapped to whole pixels as borders are, so 1.5px stays 1.5.
  if (css.OutlineStyle > kBorderStyleHidden) {
    const TTavraPropertyValue& declared = e.Declarations.GetProperty(psid_outline_width);
    if (declared.Kind == vkInherit && parent) {
      css.OutlineWidth = parent->OutlineWidth;
    } else {
      TTavraCssLength w = declared.Kind == vkLength ? declared.Length : Px(3);
      ResolveLengthInPlace(w, css.FontMetrics, context);
      css.OutlineWidth = w.NumberValue();
    }
  } else {
    css.OutlineWidth = 0;
  }
  css.OutlineColor = GetResolvedColor(e, psid_outline_color, false, css.Color, &P::OutlineColor);

  css.BorderCollapse = keyword(psid_border_collapse, true, kBorderCollapseSeparate, &P::BorderCollapse);
  css.TableLayout = keyword(psid_table_layout, false, kTableLayoutAuto, &P::TableLayout);
  css.BorderSpacingX = length(psid__tavra_border_spacing_x, true, Zero(), &P::BorderSpacingX);
  css.BorderSpacingY = length(psid__tavra_border_spacing_y, true, Zero(), &P::BorderSpacingY);
  css.Left = length(psid_left, false, Auto(), &P::Left);
  css.Right = length(psid_right, false, Auto(), &P::Right);
  css.Top = length(psid_top, false, Auto(), &P::Top);
  css.Bottom = length(psid_bottom, false, Auto(), &P::Bottom);
  // Read as a length so that one field can hold either auto or a number; nothing is converted to
  // px.
  css.ZIndexLength = e.GetLengthProperty(psid_z_index, false, Auto(), &P::ZIndexLength);
  css.Content = e.GetStringProperty(psid_content, false, std::string(), &P::Content);
  css.Cursor = e.GetStringProperty(psid_cursor, true, "auto", &P::Cursor);

  // The text and the parsed list are the declaration's (or the parent's, for inherit).
  const TTavraPropertyValue& transform = e.Declarations.GetProperty(psid_transform);
  // Dropped first, so that a restyle without a transform does not keep the old list.
  css.TransformOps.reset();
  if (transform.Kind == vkString) {
    css.Transform = transform.Text;
    css.TransformOps = transform.TransformOps;
    // The parsed list is shared with the declaration when it has one. Otherwise the text is parsed
    // into a new list that belongs to this style, and the declaration is left as it was.
    if (!css.TransformOps && !css.Transform.empty()) {
      auto ops = std::make_shared<TTavraTransformOps>();
      ParseTransformList(css.Transform, *ops);
      css.TransformOps = std::move(ops);
    }
  } else if (transform.Kind == vkInherit && parent) {
    css.Transform = parent->Transform;
    css.TransformOps = parent->TransformOps;
  } else {
    css.Transform = TTavraSharedText();
  }
  // An empty list is turned into null, so later code can test the pointer alone to know whether
  // there is anything to apply.
  if (css.TransformOps && css.TransformOps->empty()) css.TransformOps.reset();
  css.TransformOrigin = e.GetStringProperty(psid_transform_origin, false, std::string(), &P::TransformOrigin);
  ParseTransformOrigin(css.TransformOrigin, css.TransformOriginX, css.TransformOriginY);

  css.TextIndent = length(psid_text_indent, true, Zero(), &P::TextIndent);

  css.LineHeight = e.GetLengthProperty(psid_line_height, true, MakeKeywordLength(0), &P::LineHeight);
  const float size = css.FontSize();
  // A normal line height follows the font's own Height and stays a keyword, so a child works it
  // out from its own font.
  if (css.LineHeight.IsKeyword()) {
    css.LineHeightPx = css.FontMetrics.Height;
  } else if (css.LineHeight.Units == cssUnitsNone) {
    // A bare number is kept in LineHeight so that children multiply it by their own size: 1.5 is
    // 30px at a size of 20, and 15px in a child at 10.
    css.LineHeightPx = ClampCssValue(css.LineHeight.Value * size);
  } else {
    // Percentages and calc need the font size as a base, which LengthToPx would not apply.
    css.LineHeightPx = css.LineHeight.Units == cssUnitsPercentage || css.LineHeight.Units == cssUnitsCalc
                       ? ClampCssValue(css.LineHeight.Resolve(size))
                       : LengthToPx(css.LineHeight, css.FontMetrics, context);
    // Fixed in px so that children inherit the result and not the factor: 150% at 20px is 30px,
    // and a child at 10px still gets 30px.
    css.LineHeight = Px(css.LineHeightPx);
  }

  css.ListStyleType = keyword(psid_list_style_type, true, kListDisc, &P::ListStyleType);
  css.ListStylePosition = keyword(psid_list_style_position, true, kListStylePositionOutside, &P::ListStylePosition);
  css.ListStyleImage = e.GetStringProperty(psid_list_style_image, true, std::string(), &P::ListStyleImage);
  if (!css.ListStyleImage.empty()) {
    // The base is inherited like the image itself, so a tag that takes both from its parent asks
    // for the same image. The request is made again each time the style is computed.
    css.ListStyleImageBaseUrl =
        e.GetStringProperty(psid_list_style_image_baseurl, true, std::string(), &P::ListStyleImageBaseUrl);
    if (context.Container) context.Container->LoadImage(css.ListStyleImage, css.ListStyleImageBaseUrl, true);
  }

  css.Order = e.GetIntProperty(psid_order, false, 0, &P::Order);
  css.Opacity = e.GetNumberProperty(psid_opacity, false, 1, &P::Opacity);
  css.AspectRatio = e.GetNumberProperty(psid_aspect_ratio, false, 0, &P::AspectRatio);
  // Written as a negation so that NaN is caught along with zero and negative numbers; all of them
  // become 0. Other ratios are held between 0.001 and 1000.
  if (!(css.AspectRatio > 0)) css.AspectRatio = 0;
  else css.AspectRatio = std::clamp(css.AspectRatio, 0.001f, 1000.0f);

  FillBackground(css, e, context);

  // Both may still change Display for items of a flex or grid parent, and their gaps, basis and
  // tracks need the font metrics and finished calc values.
  ComputeFlex(css, e);
  ComputeGrid(css, e);
}

}  // namespace tavra
